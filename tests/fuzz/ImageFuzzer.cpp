// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform fuzzer on the shipped image, run in the emulator: a fresh copy of the image per
// input, loaded from the file once and reloaded in memory for each platform.
// Coverage comes from the image itself: each pair of consecutive blocks it executes counts in
// libFuzzer's extra counters, counted by the emulator (a copy's first block pairs with RVA 0).
#include "emulator/ImageModule.h"
#include "tests/fuzz/FuzzPlatform.h"

namespace {

constexpr size_t COUNTERS = 1 << 14;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t ImageEdges[COUNTERS];

// The one image of the process: its platforms come and go, so it is never destroyed.
emulator::ImageModule &ImageOn(sim::Platform &On, bool ShadowStack) {
  static emulator::ImageModule *Image = nullptr;
  if (Image == nullptr) {
    Image = new emulator::ImageModule(On, BOARDSMM_IMAGE_PATH, ShadowStack);
    Image->CountEdges(ImageEdges, COUNTERS);
  } else {
    Image->Reload(On, ShadowStack);
  }
  return *Image;
}

class EmulatedModule : public fuzz::FuzzModule {
 public:
  EmulatedModule(sim::Platform &On, bool ShadowStack) : Image_(ImageOn(On, ShadowStack)) {}
  EFI_STATUS Load(sim::Platform &On) override {
    try {
      return Image_.Load(On);
    } catch (const emulator::ImageFault &Fault) {
      fuzz::Fail(Fault.what());
    }
  }
  const VOID *RangeTable() const override {
    return *static_cast<const VOID *const *>(Image_.Address("SMRAM_RANGE_TABLE"));
  }

 private:
  emulator::ImageModule &Image_;
};

std::unique_ptr<fuzz::FuzzModule> Make(sim::Platform &On, const sim::Board &Board) {
  return std::make_unique<EmulatedModule>(On, Board.ShadowStack);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  return fuzz::RunPlatformInput(Data, Size, Make);
}

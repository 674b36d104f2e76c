// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image tests' module: a shipped image in the emulator, with or without a shadow stack.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/ImageModule.h"
#include "tests/InfPatches.h"
#include "tests/ModuleUnderTest.h"

namespace {

// Read once: BOARDSMM_MODULE=image (the default), image-shstk (with a shadow stack) or
// image-debug (the DEBUG image).
struct ImageKind {
  const char *Path;
  bool ShadowStack;
};
const ImageKind &Asked() {
  static const ImageKind Kind = [] {
    const char *Name = std::getenv("BOARDSMM_MODULE");
    if (Name == nullptr || std::strcmp(Name, "image") == 0)
      return ImageKind{BOARDSMM_IMAGE_PATH, false};
    if (std::strcmp(Name, "image-shstk") == 0) return ImageKind{BOARDSMM_IMAGE_PATH, true};
    if (std::strcmp(Name, "image-debug") == 0) return ImageKind{BOARDSMM_DEBUG_IMAGE_PATH, false};
    std::fprintf(stderr,
                 "boardsmm_tests runs BOARDSMM_MODULE=image, image-shstk or image-debug, not %s\n",
                 Name);
    std::abort();  // a test run set up wrong: nothing of it could mean anything
  }();
  return Kind;
}

emulator::ImageModule &Image(const sim::Module &Module) {
  return dynamic_cast<emulator::ImageModule &>(Module.Copy());
}

}  // namespace

sim::Module ModuleUnderTest() { return ModuleUnderTest(BoardPcdValues{}); }

sim::Module ModuleUnderTest(const BoardPcdValues &Values) {
  return {sim::ModuleKind::Image, std::make_unique<emulator::ImageModule>(
                                      sim::Platform::Current(), Asked().Path, Asked().ShadowStack,
                                      InfPatches(BOARDSMM_PACKAGE_DIR, Values))};
}

bool HostModuleUnderTest() { return false; }

UINT64 ImageRoundTrip(const sim::Module &Module, JUMP_CONTEXT *Context, UINT32 Mxcsr,
                      const char *Resumer, const std::vector<UINT64> &Arguments) {
  emulator::ImageModule &On = Image(Module);
  const auto Recorded = emulator::PreservedRegisters::Patterns(1, Mxcsr);
  const auto Deeper = emulator::PreservedRegisters::Patterns(2, 0x1F80);
  UINT64 RecordedRsp = 0;
  EXPECT_EQ(On.Run(reinterpret_cast<UINT64>(On.Address("SaveJumpContext")),
                   {reinterpret_cast<UINT64>(Context)}, {Recorded, Recorded, 0, 0, &RecordedRsp}),
            0u);
  return On.Run(reinterpret_cast<UINT64>(On.Address(Resumer)), Arguments,
                {Deeper, Recorded, 2560, RecordedRsp, nullptr, 600});
}

UINT64 ImageRecordedSsp(const sim::Module &Module) {
  return Image(Module).ShadowStack() ? emulator::ImageModule::SHADOW_STACK_TOP : 0;
}

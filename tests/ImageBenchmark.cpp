// SPDX-License-Identifier: BSD-2-Clause-Patent
// Figures measured on the shipped image in the emulator, held against their budgets. The counts
// are exact: the same image on the same platform always gives the same figures.
#include <gtest/gtest.h>

#include <cstdio>

#include "emulator/ImageModule.h"
#include "tests/InfPatches.h"
#include "tests/OtherBoard.h"

namespace {

constexpr UINT64 LOAD_BUDGET = 640;         // instructions, SPI absent
constexpr UINT64 SPI_LOAD_BUDGET = 3600;    // instructions, SPI responsive, PM-timer reads apart
constexpr UINT64 SOFT_OFF_SMI_BUDGET = 6;   // instructions, entry to return
constexpr UINT64 LOAD_STACK_BUDGET = 2480;  // bytes, the 2,208-byte variable buffer among them

struct Measured {
  emulator::ImageFigures Load, SoftOff;
  EFI_STATUS Status;
};

struct Mode {
  bool ShadowStack;
  bool OtherBoard;  // the image patched with another board's values, on that board
};

// One load on the default platform (in SMM, the SMM runtime table third of three entries, the
// first two differing from its GUID in the last byte only), then one S5 entry.
Measured Measure(bool WithSpi, const Mode &M) {
  sim::Platform Platform;
  if (M.OtherBoard) Platform.SetLayout(OTHER_LAYOUT);
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH, M.ShadowStack,
                              M.OtherBoard ? InfPatches(BOARDSMM_PACKAGE_DIR, OTHER_BOARD)
                                           : std::vector<emulator::FilePatch>{});
  if (WithSpi) Platform.AttachSpiController(M.OtherBoard ? OTHER_DEVICE : 0x4B2B);
  Measured Figures{};
  Figures.Status = Image.Load(Platform);
  Figures.Load = Image.Figures();
  Image.ResetFigures();
  Platform.EnterSleepState(SxS5, SxEntry);
  Figures.SoftOff = Image.Figures();
  return Figures;
}

}  // namespace

// Without and with a shadow stack (the jump context's unwinding is the only difference), on the
// reference board and on another.
class ImageFigures : public ::testing::TestWithParam<Mode> {};

TEST_P(ImageFigures, WithinTheirBudgets) {
  const Measured Absent = Measure(false, GetParam());
  const Measured Spi = Measure(true, GetParam());
  std::printf("%s, %s\n", GetParam().ShadowStack ? "with a shadow stack" : "without a shadow stack",
              GetParam().OtherBoard ? "another board's values" : "the reference board's values");
  ASSERT_EQ(Absent.Status, EFI_SUCCESS);
  ASSERT_EQ(Spi.Status, EFI_SUCCESS);
  std::printf("load, SPI absent:      %llu instructions (budget %llu)\n", Absent.Load.Instructions,
              LOAD_BUDGET);
  const UINT64 SpiWork = Spi.Load.Instructions - Spi.Load.PortReads;
  std::printf(
      "load, SPI responsive:  %llu instructions, of them %llu PM-timer readings; %llu"
      " without them (budget %llu)\n",
      Spi.Load.Instructions, Spi.Load.PortReads, SpiWork, SPI_LOAD_BUDGET);
  std::printf("one S5 SMI:            %llu instructions (budget %llu)\n",
              Absent.SoftOff.Instructions, SOFT_OFF_SMI_BUDGET);
  std::printf("peak stack of a load:  %llu bytes (budget %llu), SPI responsive %llu bytes\n",
              Absent.Load.PeakStack, LOAD_STACK_BUDGET, Spi.Load.PeakStack);
  EXPECT_LE(Absent.Load.Instructions, LOAD_BUDGET);
  EXPECT_LE(SpiWork, SPI_LOAD_BUDGET);
  EXPECT_LE(Absent.SoftOff.Instructions, SOFT_OFF_SMI_BUDGET);
  EXPECT_LE(Absent.Load.PeakStack, LOAD_STACK_BUDGET);
  EXPECT_LE(Spi.Load.PeakStack, LOAD_STACK_BUDGET);
}

INSTANTIATE_TEST_SUITE_P(Modes, ImageFigures,
                         ::testing::Values(Mode{false, false}, Mode{true, false}, Mode{false, true},
                                           Mode{true, true}),
                         [](const auto &Info) {
                           const Mode &M = Info.param;
                           if (!M.ShadowStack && !M.OtherBoard) return std::string("Plain");
                           return std::string(M.OtherBoard ? "OtherBoard" : "") +
                                  (M.ShadowStack ? "ShadowStack" : "");
                         });

// SPDX-License-Identifier: BSD-2-Clause-Patent
// Figures measured on the shipped image in the emulator, held against their budgets. The counts
// are exact: the same image on the same platform always gives the same figures.
#include <gtest/gtest.h>

#include <cstdio>

#include "emulator/ImageModule.h"

namespace {

constexpr UINT64 LOAD_BUDGET = 640;         // instructions, SPI absent
constexpr UINT64 SPI_LOAD_BUDGET = 3600;    // instructions, SPI responsive, PM-timer reads apart
constexpr UINT64 SOFT_OFF_SMI_BUDGET = 7;   // instructions, entry to return
constexpr UINT64 LOAD_STACK_BUDGET = 2480;  // bytes, the 2,208-byte variable buffer among them

struct Measured {
  emulator::ImageFigures Load, SoftOff;
  EFI_STATUS Status;
};

// One load on the default platform (in SMM, the SMM runtime table third of three entries, the
// first two differing from its GUID in the last byte only), then one S5 entry.
Measured Measure(bool WithSpi, bool ShadowStack) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH, ShadowStack);
  if (WithSpi) Platform.AttachSpiController();
  Measured M{};
  M.Status = Image.Load(Platform);
  M.Load = Image.Figures();
  Image.ResetFigures();
  Platform.EnterSleepState(SxS5, SxEntry);
  M.SoftOff = Image.Figures();
  return M;
}

}  // namespace

// Without and with a shadow stack: the jump context's unwinding is the only difference.
class ImageFigures : public ::testing::TestWithParam<bool> {};

TEST_P(ImageFigures, WithinTheirBudgets) {
  const Measured Absent = Measure(false, GetParam());
  const Measured Spi = Measure(true, GetParam());
  std::printf("%s\n", GetParam() ? "with a shadow stack" : "without a shadow stack");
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

INSTANTIATE_TEST_SUITE_P(Modes, ImageFigures, ::testing::Bool(),
                         [](const auto &Info) { return Info.param ? "ShadowStack" : "Plain"; });

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's values, as a platform's DSC sets them: on a board whose devices lie elsewhere the
// module does there what it does on the reference board, and a value it cannot use safely fails
// the load before any hardware access.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "tests/OtherBoard.h"
#include "tests/Scenario.h"

namespace {

// The reference board's trace as the other board would show it: each access moved to the
// device's place there, the pad's values its own.
sim::Event OnTheOtherBoard(sim::Event E) {
  using Spi = sim::SpiHostController;
  if (E.IsCall) return E;
  if (E.Kind == sim::Access::PortIn && E.Address == sim::PM_TIMER_PORT) E.Address = OTHER_TIMER;
  if (E.Kind != sim::Access::MemRead && E.Kind != sim::Access::MemWrite) return E;
  if (E.Address == sim::PAD_REGISTER) {
    E.Address = OTHER_PAD;
    E.Value = E.Value == sim::PAD_HIGH ? OTHER_HIGH : OTHER_LOW;
  } else if (E.Address - Spi::REGISTER_BASE < Spi::WINDOW) {
    E.Address += OTHER_SPI - Spi::REGISTER_BASE;
  } else if (E.Address - Spi::CONFIG_MIRROR < Spi::WINDOW) {
    E.Address += OTHER_MIRROR - Spi::CONFIG_MIRROR;
    if (E.Value == 0x4B2B) E.Value = OTHER_DEVICE;
  }
  return E;
}

struct BoardRun {
  EFI_STATUS Status;
  std::vector<std::string> Trace;
};

// A load, then an S5 entry, on a board: the reference one, or the other one with its values.
BoardRun RunBoard(bool Other, const std::function<void(sim::Platform &)> &Arrange) {
  sim::Platform Platform;
  std::vector<UINT8> Setup(PCH_SETUP_SIZE, 0);
  Setup[Other ? OTHER_OPTION : PCH_SETUP_OPTION_OFFSET] = 1;
  Platform.SetVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR, 0x7, Setup);
  if (Other) Platform.SetLayout(OTHER_LAYOUT);
  Arrange(Platform);
  sim::Module Module = Other ? ModuleUnderTest(OTHER_BOARD) : ModuleUnderTest();
  BoardRun Run{Module.Load(Platform), {}};
  Platform.EnterSleepState(SxS5, SxEntry);
  for (const sim::Event &E : Platform.Log.Events()) {
    Run.Trace.push_back((Other ? E : OnTheOtherBoard(E)).Text());
  }
  return Run;
}

struct OtherBoardCase {
  const char *Name;
  std::function<void(sim::Platform &)> Arrange;  // the same on both boards
  UINT16 DeviceId;                               // what the controller answers, if attached
  EFI_STATUS Status;
  friend void PrintTo(const OtherBoardCase &C, std::ostream *Out) { *Out << C.Name; }
};

class OtherBoard : public ::testing::TestWithParam<OtherBoardCase> {};

}  // namespace

// The same calls and accesses in the same order, each at the other board's place: the option
// from its offset (the reference offset holds 0 there), the pad's own values, the controller
// found by its own identifier, the stalls on its own timer.
TEST_P(OtherBoard, DoesWhatTheReferenceBoardDoesAtItsPlaces) {
  const OtherBoardCase &C = GetParam();
  auto Arrange = [&](bool Other) {
    return [&, Other](sim::Platform &P) {
      if (C.DeviceId != 0) P.AttachSpiController(Other ? OTHER_DEVICE : C.DeviceId);
      if (C.Arrange) C.Arrange(P);
    };
  };
  const BoardRun Reference = RunBoard(false, Arrange(false));
  const BoardRun Moved = RunBoard(true, Arrange(true));
  EXPECT_EQ(Reference.Status, C.Status);
  EXPECT_EQ(Moved.Status, C.Status);
  EXPECT_EQ(Moved.Trace, Reference.Trace);
  if (C.Status == EFI_SUCCESS) {
    ASSERT_FALSE(Moved.Trace.empty());
    EXPECT_EQ(Moved.Trace.back(), "MemWrite32 0xfd6d0a40 = 0x40000201");
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, OtherBoard,
                         ::testing::Values(OtherBoardCase{"SpiPresent", nullptr, 0x4B2B,
                                                          EFI_SUCCESS},
                                           OtherBoardCase{"SpiAbsent", nullptr, 0, EFI_SUCCESS},
                                           OtherBoardCase{"FailedLoad",
                                                          [](sim::Platform &P) {
                                                            P.Fail(sim::Service::SxRegister,
                                                                   EFI_OUT_OF_RESOURCES);
                                                          },
                                                          0x4B2B, EFI_OUT_OF_RESOURCES}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A value the module cannot use safely: the load fails with EFI_INVALID_PARAMETER once it has
// the SMRAM ranges, before any hardware access and any registration, and gives the range table
// back. Values just inside the bounds load.
namespace {

struct ValueCase {
  const char *Name;
  const char *Pcd;
  UINT64 Value;
  EFI_STATUS Status;
  friend void PrintTo(const ValueCase &C, std::ostream *Out) { *Out << C.Name; }
};

class BoardValue : public ::testing::TestWithParam<ValueCase> {};

// The SMRAM range the platform reports, below 4 GiB as a TSEG is: the values are 32 bits wide.
constexpr UINT64 TSEG = 0x7F000000, TSEG_SIZE = 0x1000000;
UINT64 Smram(long long Offset) { return TSEG + Offset; }

}  // namespace

TEST_P(BoardValue, IsCheckedBeforeAnyHardwareAccess) {
  const ValueCase &C = GetParam();
  sim::Platform Platform;
  Platform.SmramDescriptors = {{TSEG, TSEG, TSEG_SIZE, 0}};
  std::vector<UINT8> Setup(PCH_SETUP_SIZE, 0);
  Setup[PCH_SETUP_SIZE - 1] = 1;  // the last byte, where the edge case takes the option from
  Platform.SetVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR, 0x7, Setup);
  const UINT64 Value = C.Value;
  if (C.Status == EFI_SUCCESS) {  // the board's device is where the value it loads with says
    sim::DeviceLayout Layout;
    const std::string Pcd = C.Pcd;
    if (Pcd == "PcdSoftOffPadRegister") Layout.PadRegister = Value;
    if (Pcd == "PcdSpiConfigMirror") Layout.SpiConfigMirror = Value;
    if (Pcd == "PcdSpiRegisterBase") Layout.SpiRegisterBase = Value;
    Platform.SetLayout(Layout);
  }
  sim::Module Module = ModuleUnderTest({{C.Pcd, Value}});
  EXPECT_EQ(Module.Load(Platform), C.Status);
  if (C.Status != EFI_INVALID_PARAMETER) return;
  for (const sim::Event &E : Platform.Log.Events()) EXPECT_TRUE(E.IsCall) << E.Text();
  EXPECT_TRUE(Platform.SleepHandlers().empty());
  EXPECT_EQ(NotificationsInto(Platform, Module), 0u);
  EXPECT_TRUE(Platform.HeldBuffers().empty());
  ASSERT_FALSE(Platform.Log.Events().empty());
  EXPECT_EQ(Platform.Log.Events().back().Text(), "SmmFreePool() = 0");
  // The host build and the DEBUG image say which value, on the UART.
  const char *Kind = std::getenv("BOARDSMM_MODULE");
  if (!Module.Native() && (Kind == nullptr || std::string(Kind) != "image-debug")) return;
  char Line[96];
  std::snprintf(Line, sizeof(Line), "BoardSmm: invalid %s 0x%llX", C.Pcd,
                static_cast<unsigned long long>(Value));
  bool Said = false;
  for (const auto &L : Platform.Uart().Output.Lines()) Said = Said || L.Text == Line;
  EXPECT_TRUE(Said) << "no line " << Line;
}

INSTANTIATE_TEST_SUITE_P(
    Values, BoardValue,
    ::testing::Values(
        ValueCase{"OptionPastTheBuffer", "PcdSoftOffPadOptionOffset", PCH_SETUP_SIZE,
                  EFI_INVALID_PARAMETER},
        ValueCase{"OptionInTheLastByte", "PcdSoftOffPadOptionOffset", PCH_SETUP_SIZE - 1,
                  EFI_SUCCESS},
        ValueCase{"PadUnaligned", "PcdSoftOffPadRegister", sim::PAD_REGISTER + 2,
                  EFI_INVALID_PARAMETER},
        ValueCase{"PadInSmram", "PcdSoftOffPadRegister", Smram(0x100), EFI_INVALID_PARAMETER},
        ValueCase{"SpiBaseUnaligned", "PcdSpiRegisterBase", 0xFE032001, EFI_INVALID_PARAMETER},
        ValueCase{"SpiBaseAllOnes", "PcdSpiRegisterBase", 0xFFFFFFFF, EFI_INVALID_PARAMETER},
        ValueCase{"SpiRegistersReachSmram", "PcdSpiRegisterBase", Smram(-0x200),
                  EFI_INVALID_PARAMETER},
        ValueCase{"SpiRegistersEndBelowSmram", "PcdSpiRegisterBase", Smram(-0x204), EFI_SUCCESS},
        ValueCase{"MirrorInSmram", "PcdSpiConfigMirror", Smram(TSEG_SIZE - 4),
                  EFI_INVALID_PARAMETER},
        // The range's top edge, for every register the check covers: a span that starts at
        // the first address past the range loads; one whose bytes reach its last byte does not.
        ValueCase{"PadJustPastSmram", "PcdSoftOffPadRegister", Smram(TSEG_SIZE), EFI_SUCCESS},
        ValueCase{"PadInSmramsLastDword", "PcdSoftOffPadRegister", Smram(TSEG_SIZE - 4),
                  EFI_INVALID_PARAMETER},
        ValueCase{"MirrorJustPastSmram", "PcdSpiConfigMirror", Smram(TSEG_SIZE), EFI_SUCCESS},
        ValueCase{"SpiBaseJustPastSmram", "PcdSpiRegisterBase", Smram(TSEG_SIZE), EFI_SUCCESS},
        ValueCase{"SpiBaseInSmramsLastDword", "PcdSpiRegisterBase", Smram(TSEG_SIZE - 4),
                  EFI_INVALID_PARAMETER},
        ValueCase{"MirrorUnaligned", "PcdSpiConfigMirror", 0xFE033002, EFI_INVALID_PARAMETER},
        ValueCase{"TimerPortZero", "PcdPmTimerPort", 0, EFI_INVALID_PARAMETER},
        ValueCase{"TimerPortUnaligned", "PcdPmTimerPort", 0x1809, EFI_INVALID_PARAMETER}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Every value the check refuses is named in the one failed load, so that an integrator mends
// them all after one boot; the status stays EFI_INVALID_PARAMETER.
TEST(BoardValues, EveryRefusedValueIsNamedInOneLoad) {
  sim::Platform Platform;
  Platform.SmramDescriptors = {{TSEG, TSEG, TSEG_SIZE, 0}};
  sim::Module Module = ModuleUnderTest({{"PcdSoftOffPadOptionOffset", 0x900},
                                        {"PcdPmTimerPort", 0},
                                        {"PcdSoftOffPadRegister", 0xFD6E0802},
                                        {"PcdSpiConfigMirror", Smram(0x40)}});
  EXPECT_EQ(Module.Load(Platform), EFI_INVALID_PARAMETER);
  for (const sim::Event &E : Platform.Log.Events()) EXPECT_TRUE(E.IsCall) << E.Text();
  if (!WritesDebugLog(Module)) return;
  std::vector<std::string> Refused;
  for (const std::string &L : DebugLines(Platform)) {
    if (L.rfind("invalid ", 0) == 0) Refused.push_back(L);
  }
  EXPECT_EQ(Refused, (std::vector<std::string>{"invalid PcdSoftOffPadOptionOffset 0x900",
                                               "invalid PcdPmTimerPort 0x0",
                                               "invalid PcdSoftOffPadRegister 0xFD6E0802",
                                               "invalid PcdSpiConfigMirror 0x7F000040"}));
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// SPI peripheral bring-up at load, against a scripted SPI host controller 1.
#include <cstdio>

#include "board/SpiPeripheral.h"
#include "tests/Scenario.h"

using sim::Access;
using Spi = sim::SpiHostController;

namespace {

constexpr UINT16 FRAMES[] = {0x0700, 0x0401, 0x0307, 0x020E, 0x01FF};
constexpr UINT64 DEVICE_ID = Spi::CONFIG_MIRROR + 2;

// Consecutive accesses of one kind to one register, folded into one run.
struct Run {
  Access Kind;
  UINT64 Address;
  unsigned Count;
  UINT64 Value;  // of the first access: the value written, for writes
  bool operator==(const Run &O) const {
    return Kind == O.Kind && Address == O.Address && Count == O.Count &&
           (Kind != Access::MemWrite || Value == O.Value);
  }
  friend std::ostream &operator<<(std::ostream &Out, const Run &R) {
    Out << (R.Kind == Access::MemWrite ? "write " : "read ") << std::hex << R.Address;
    if (R.Kind == Access::MemWrite) Out << " = " << R.Value;
    return Out << std::dec << " x" << R.Count;
  }
};

// The controller's accesses in order, as runs (the PM timer's readings left out).
std::vector<Run> ControllerRuns(const sim::Trace &Log) {
  std::vector<Run> Runs;
  for (const sim::Event *E : Log.AccessesIn(Spi::REGISTER_BASE, Spi::CONFIG_MIRROR + Spi::WINDOW)) {
    if (!Runs.empty() && Runs.back().Kind == E->Kind && Runs.back().Address == E->Address &&
        E->Kind != Access::MemWrite) {
      ++Runs.back().Count;
    } else {
      Runs.push_back({E->Kind, E->Address, 1, E->Value});
    }
  }
  return Runs;
}

// How many reads each poll of a bring-up takes on a given controller.
struct PollReads {
  unsigned Register0C;  // the poll of register 0x0C, after the single read before it
  unsigned StatusIdle;  // the two polls before register 0x48 (busy clear, then ready)
  unsigned Register48;
  unsigned StatusBefore;  // the busy poll before the frames
  unsigned FrameStatus;   // the ready poll after each frame is written
  unsigned StatusAfter;   // the two polls after the frames
};

Run Read(UINT64 Offset, unsigned Count = 1) {
  return {Access::MemRead, Spi::REGISTER_BASE + Offset, Count, 0};
}
Run Write(UINT64 Offset, UINT32 Value) {
  return {Access::MemWrite, Spi::REGISTER_BASE + Offset, 1, Value};
}

// The whole bring-up, from the identifier read to the last status poll.
std::vector<Run> BringUp(const PollReads &P, const std::vector<UINT32> &DividerWrites) {
  std::vector<Run> Runs = {{Access::MemRead, DEVICE_ID, 1, 0},
                           Read(Spi::CONTROL0),
                           Write(Spi::CONTROL0, 0x00C0008F),
                           Write(Spi::CONTROL1, 0),
                           Read(Spi::CLOCK_DIVIDER)};
  for (size_t i = 0; i < DividerWrites.size(); ++i) {
    if (i > 0) Runs.push_back(Read(Spi::CLOCK_DIVIDER));
    Runs.push_back(Write(Spi::CLOCK_DIVIDER, DividerWrites[i]));
  }
  Runs.push_back(Read(Spi::REGISTER_0C, 1 + P.Register0C));
  Runs.push_back(Read(Spi::STATUS, P.StatusIdle));
  Runs.push_back(Read(Spi::REGISTER_48, P.Register48));
  Runs.push_back(Read(Spi::STATUS, P.StatusBefore));
  for (UINT16 Frame : FRAMES) {
    Runs.push_back(Write(Spi::DATA, Frame));
    Runs.push_back(Read(Spi::STATUS, P.FrameStatus));
    Runs.push_back(Read(Spi::DATA));
  }
  Runs.push_back(Read(Spi::STATUS, P.StatusAfter));
  return Runs;
}

const std::vector<UINT32> DIVIDER_FROM_ZERO = {0x00000001, 0x00640003, 0x00640003, 0x80640003};
constexpr PollReads RESPONSIVE = {2, 2, 1, 1, 1, 2};

struct BringUpCase {
  const char *Name;
  std::function<void(Spi &)> Arrange;
  PollReads Reads;
  std::vector<UINT32> DividerWrites;
  friend void PrintTo(const BringUpCase &C, std::ostream *Out) { *Out << C.Name; }
};

class SpiBringUp : public Scenario, public ::testing::WithParamInterface<BringUpCase> {};

// The stall after each frame: the port readings between a frame's data write and its data read.
std::vector<std::vector<UINT32>> FrameStalls(const sim::Trace &Log) {
  std::vector<std::vector<UINT32>> Stalls;
  bool InFrame = false;
  for (const sim::Event &E : Log.Events()) {
    if (E.IsCall || E.Kind == Access::Spin) continue;
    const bool Data = E.Address == Spi::REGISTER_BASE + Spi::DATA;
    if (Data && E.Kind == Access::MemWrite) {
      Stalls.emplace_back();
      InFrame = true;
    } else if (Data && E.Kind == Access::MemRead) {
      InFrame = false;
    } else if (InFrame && E.Kind == Access::PortIn) {
      Stalls.back().push_back(static_cast<UINT32>(E.Value));
    }
  }
  return Stalls;
}

}  // namespace

TEST_P(SpiBringUp, MakesEveryAccessInOrder) {
  Spi &Controller = Platform.AttachSpiController();
  GetParam().Arrange(Controller);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(ControllerRuns(Platform.Log), BringUp(GetParam().Reads, GetParam().DividerWrites));

  // Every frame stalls, and its data is read only once the timer has moved 36 counts on.
  const auto Stalls = FrameStalls(Platform.Log);
  ASSERT_EQ(Stalls.size(), 5u);
  for (const auto &Readings : Stalls) {
    ASSERT_GE(Readings.size(), 2u);
    EXPECT_GE((Readings.back() - Readings.front()) & 0xFFFFFF, 36u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, SpiBringUp,
    ::testing::Values(BringUpCase{"Responsive", [](Spi &) {}, RESPONSIVE, DIVIDER_FROM_ZERO},
                      BringUpCase{"DividerAlreadySet",
                                  [](Spi &C) { C.At(Spi::CLOCK_DIVIDER).Value = 0x00640003; },
                                  RESPONSIVE,
                                  {}},
                      BringUpCase{"DividerUpdatePending",
                                  [](Spi &C) { C.At(Spi::CLOCK_DIVIDER).Value = 0x80640003; },
                                  RESPONSIVE, DIVIDER_FROM_ZERO},
                      BringUpCase{"StatusStuckBusy",
                                  [](Spi &C) { C.At(Spi::STATUS).Value = 0x10; },
                                  {2, 34, 1, 17, 17, 18},
                                  DIVIDER_FROM_ZERO},
                      BringUpCase{"Register48StuckNonZero",
                                  [](Spi &C) { C.At(Spi::REGISTER_48).Value = 1; },
                                  {2, 2, 33, 1, 1, 2},
                                  DIVIDER_FROM_ZERO},
                      BringUpCase{"Register0CPending",
                                  [](Spi &C) { C.At(Spi::REGISTER_0C).Value = 0x20; },
                                  {17, 2, 1, 1, 1, 2},
                                  DIVIDER_FROM_ZERO},
                      BringUpCase{"Register0CClearThenSet",
                                  [](Spi &C) {
                                    // After the single read before the poll: clear, then set, in
                                    // every round.
                                    C.At(Spi::REGISTER_0C).Script = [](unsigned i) {
                                      return i % 2 ? 0u : 0x20u;
                                    };
                                  },
                                  {34, 2, 1, 1, 1, 2},
                                  DIVIDER_FROM_ZERO},
                      BringUpCase{"ReceiveDataPendingWhileBusy",
                                  [](Spi &C) { C.At(Spi::STATUS).Value = 0x1C; },
                                  {2, 34, 1, 17, 17, 34},
                                  DIVIDER_FROM_ZERO}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct AbsentCase {
  const char *Name;
  std::function<void(sim::Platform &)> Arrange;
  std::vector<UINT64> Touched;
  friend void PrintTo(const AbsentCase &C, std::ostream *Out) { *Out << C.Name; }
};

class SpiNotBroughtUp : public Scenario, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(SpiNotBroughtUp, TouchesNothingFurther) {
  GetParam().Arrange(Platform);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  std::vector<UINT64> Touched;
  for (const sim::Event *E :
       Platform.Log.AccessesIn(Spi::REGISTER_BASE, Spi::CONFIG_MIRROR + Spi::WINDOW)) {
    EXPECT_EQ(E->Kind, Access::MemRead);
    Touched.push_back(E->Address);
  }
  EXPECT_EQ(Touched, GetParam().Touched);
  EXPECT_EQ(Platform.Timer().Readings, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, SpiNotBroughtUp,
    ::testing::Values(AbsentCase{"NothingDecodes", [](sim::Platform &) {}, {DEVICE_ID}},
                      AbsentCase{"AnotherDevice",
                                 [](sim::Platform &P) { P.AttachSpiController(0x4B2C); },
                                 {DEVICE_ID}},
                      AbsentCase{"Control0AllOnes",
                                 [](sim::Platform &P) {
                                   P.AttachSpiController().At(Spi::CONTROL0).Value = 0xFFFFFFFF;
                                 },
                                 {DEVICE_ID, Spi::REGISTER_BASE + Spi::CONTROL0}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Measured: the bring-up's bus accesses, and its span on the PM timer beside the least the
// sequence allows (five stalls of 36 counts).
TEST_F(Scenario, BringUpCostOnAResponsiveController) {
  Platform.AttachSpiController();
  ASSERT_EQ(Load(), EFI_SUCCESS);
  unsigned Memory = 0, Port = 0;
  UINT32 First = 0, Last = 0;
  for (const sim::Event &E : Platform.Log.Events()) {
    if (E.IsCall || E.Kind == Access::Spin) continue;
    if (E.Kind == Access::PortIn) {
      if (Port++ == 0) First = static_cast<UINT32>(E.Value);
      Last = static_cast<UINT32>(E.Value);
    } else if (E.Address >= Spi::REGISTER_BASE && E.Address < Spi::CONFIG_MIRROR + Spi::WINDOW) {
      ++Memory;
    }
  }
  const UINT32 Span = (Last - First) & 0xFFFFFF, Least = 5 * 36;
  std::printf(
      "SPI bring-up: %u bus accesses (%u controller, %u PM timer), PM-timer span %u counts"
      " (least %u)\n",
      Memory + Port, Memory, Port, Span, Least);
  EXPECT_GE(Span, Least);
}

// One frame on its own: written zero-extended, and the word read back is what the data register
// held.
TEST_F(Scenario, SendFrameReturnsTheWordReadBack) {
  Spi &Controller = Platform.AttachSpiController();
  Controller.At(Spi::DATA).Script = [](unsigned) { return 0x12345678u; };
  EXPECT_EQ(MODULE_FUNCTION(Module, SpiSendFrame)(Spi::REGISTER_BASE, 0x8001), 0x12345678u);
  EXPECT_EQ(Controller.At(Spi::DATA).Writes, std::vector<UINT32>{0x00008001});
}

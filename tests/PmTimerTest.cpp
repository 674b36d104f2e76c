// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PM-timer stall against the simulated ACPI timer.
#include <regex>

#include "emulator/ImageModule.h"
#include "services/PmTimer.h"
#include "tests/Scenario.h"

namespace {

// The stall's port readings, split into its waits: a wait begins with a start reading that
// follows no spin hint and is followed by a reading with no spin hint between.
std::vector<std::vector<UINT32>> Waits(const sim::Trace &Log) {
  std::vector<std::vector<UINT32>> Result;
  bool AfterSpin = false, AfterStart = false;
  for (const sim::Event &E : Log.Events()) {
    if (E.IsCall) continue;
    if (E.Kind == sim::Access::Spin) {
      AfterSpin = true;
      continue;
    }
    if (E.Kind != sim::Access::PortIn) continue;
    const bool Starts = !AfterSpin && !AfterStart;
    if (Starts) Result.emplace_back();
    Result.back().push_back(static_cast<UINT32>(E.Value));
    AfterStart = Starts;
    AfterSpin = false;
  }
  return Result;
}

UINT32 Advance(UINT32 From, UINT32 To) { return (To - From) & 0xFFFFFF; }

// The stall's hardware accesses as letters: I a port reading, S a spin hint.
std::string Shape(const sim::Trace &Log) {
  std::string Letters;
  for (const sim::Event &E : Log.Events()) {
    if (!E.IsCall) Letters += E.Kind == sim::Access::Spin ? 'S' : 'I';
  }
  return Letters;
}

// Whether the accesses are one or more waits, each a start reading, straight away the first
// loop reading, then a spin hint before each further reading: (II(SI)*)+.
bool WaitShaped(const std::string &Letters) {
  size_t i = 0;
  while (i < Letters.size()) {
    if (Letters.compare(i, 2, "II") != 0) return false;
    for (i += 2; Letters.compare(i, 2, "SI") == 0;) i += 2;
  }
  return !Letters.empty();
}

// A timer whose Nth reading is Script(N).
void Script(sim::Platform &P, std::function<UINT32(unsigned)> Readings) {
  P.Timer().Script = std::move(Readings);
}

struct StallCase {
  const char *Name;
  UINT32 Ticks;
  UINT32 Start;
  UINT32 Step;
  UINT8 HighBits;
  std::vector<UINT32> Advances;  // per wait: counts from its start reading to its last reading
  std::function<UINT32(unsigned)> Readings = {};  // a scripted timer instead of Start and Step
  friend void PrintTo(const StallCase &C, std::ostream *Out) { *Out << C.Name; }
};

class Stall : public Scenario, public ::testing::WithParamInterface<StallCase> {};

}  // namespace

TEST_P(Stall, WaitsUntilTheTimerPassesTheTarget) {
  const StallCase &C = GetParam();
  Platform.Timer().Count = C.Start;
  Platform.Timer().Step = C.Step;
  Platform.Timer().HighBits = C.HighBits;
  if (C.Readings) Script(Platform, C.Readings);
  MODULE_FUNCTION(Module, PmTimerStall)(C.Ticks);

  EXPECT_TRUE(WaitShaped(Shape(Platform.Log)));
  const auto W = Waits(Platform.Log);
  ASSERT_EQ(W.size(), C.Advances.size());
  for (size_t i = 0; i < W.size(); ++i) {
    ASSERT_GE(W[i].size(), 2u) << "wait " << i;
    EXPECT_EQ(Advance(W[i].front(), W[i].back()), C.Advances[i]) << "wait " << i;
    // Each reading before the last still fell short of the target.
    EXPECT_LT(Advance(W[i].front(), W[i][W[i].size() - 2]), C.Advances[i]) << "wait " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Stall,
    ::testing::Values(StallCase{"Ticks35", 35, 0x000100, 1, 0, {36}},
                      StallCase{"Ticks35HighBitsIgnored", 35, 0x000100, 1, 0xA5, {36}},
                      StallCase{"Ticks35AcrossTheWrap", 35, 0xFFFFF0, 1, 0, {36}},
                      StallCase{"Ticks0", 0, 0x123456, 1, 0, {1}},
                      StallCase{"Ticks3FFFFFOneWait", 0x3FFFFF, 0x000010, 0x1000, 0, {0x400000}},
                      StallCase{
                          "Ticks400000TwoWaits", 0x400000, 0x000010, 0x1000, 0, {0x1000, 0x401000}},
                      // A reading more than 2^22 counts past the target still ends the wait.
                      StallCase{"FarPastTheTarget",
                                35,
                                0,
                                0,
                                0,
                                {0x400024},
                                [](unsigned i) { return i == 0 ? 0x100u : 0x100u + 0x400024; }},
                      // Each count shown twice: never still for long, though half the readings
                      // repeat the one before; more of them in all than the still bound.
                      StallCase{"EachCountTwice",
                                0x3FFFFF,
                                0,
                                0,
                                0,
                                {0x400000},
                                [](unsigned i) { return 0x10u + (i / 2) * 0x100; }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The bounds in readings, as a reader checks them against the hardware: a timer that stands
// still is given up after 4,096 readings past the start (about 4 ms at a microsecond a port
// read, where 35 counts take 10 us), one that moves without arriving after 16 readings more a
// count asked (a reading takes far less than a count's 279 ns only on no real PCH).
constexpr unsigned STILL_BOUND = 1 + 4096;
constexpr unsigned MOVING_BOUND = 1 + 4096 + 35 * 16;

TEST_F(Scenario, StallOnAStoppedTimerEndsAtTheBound) {
  Platform.Timer().Count = 0x345678;
  Platform.Timer().Step = 0;
  MODULE_FUNCTION(Module, PmTimerStall)(0x400023);  // two waits requested; the first never ends
  const auto W = Waits(Platform.Log);
  ASSERT_EQ(W.size(), 1u);
  EXPECT_EQ(W[0].size(), STILL_BOUND);
}

// Timers that keep the stall from arriving, and the readings after which it gives up: a still
// count (bits 24 to 31 do not count), or a count that moves but never reaches the target.
struct BrokenTimerCase {
  const char *Name;
  std::function<UINT32(unsigned)> Readings;
  unsigned Expected;
  friend void PrintTo(const BrokenTimerCase &C, std::ostream *Out) { *Out << C.Name; }
};

class BrokenTimer : public Scenario, public ::testing::WithParamInterface<BrokenTimerCase> {};

TEST_P(BrokenTimer, StallGivesUpAtItsBound) {
  Script(Platform, GetParam().Readings);
  MODULE_FUNCTION(Module, PmTimerStall)(0x400023);  // two waits requested; the first never ends
  EXPECT_TRUE(WaitShaped(Shape(Platform.Log)));
  EXPECT_EQ(Platform.Timer().Readings, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, BrokenTimer,
    ::testing::Values(
        BrokenTimerCase{"HighBitsChangeCountStill",
                        [](unsigned i) { return (i & 0xFFu) << 24 | 0x345678; }, STILL_BOUND},
        BrokenTimerCase{"FlickersBetweenTwoCounts", [](unsigned i) { return 0x345678u + (i & 1); },
                        MOVING_BOUND},
        BrokenTimerCase{"CountsBackwards", [](unsigned i) { return (0x345678u - i) & 0xFFFFFF; },
                        MOVING_BOUND},
        BrokenTimerCase{"RandomButShort",
                        [](unsigned i) { return 0x345678u + (i * 2654435761u >> 27); },
                        MOVING_BOUND}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A wait that never ends stops the scenario with a message, not an exhausted memory: on the
// image a fault of the call, which the emulator can stop; on the host build, which nothing else
// can stop, the end of the process.
TEST(PlatformBound, AScenarioPastItsAccessLimitStopsWithAMessage) {
  const char *Message =
      "more than 100 hardware accesses in one scenario, the last a (port read|spin hint)";
  auto Stall = [] {
    sim::Platform Platform;
    sim::Module Module = ModuleUnderTest();
    Platform.Hardware.AccessLimit = 100;
    Platform.Timer().Step = 0;
    MODULE_FUNCTION(Module, PmTimerStall)(35);
  };
  if (HostModuleUnderTest()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Stall(), Message);
    return;
  }
  try {
    Stall();
    FAIL() << "the stall returned";
  } catch (const emulator::ImageFault &E) {
    EXPECT_TRUE(std::regex_search(E.what(), std::regex(Message))) << E.what();
  }
}

TEST_F(Scenario, StallOnATimerThatStopsPartWayEndsAtTheBound) {
  // Five readings still advance the count; the bound counts the unchanged readings after them.
  Platform.Timer().StopAfterReadings = 5;
  MODULE_FUNCTION(Module, PmTimerStall)(35);
  const auto W = Waits(Platform.Log);
  ASSERT_EQ(W.size(), 1u);
  EXPECT_EQ(W[0].size(), 5u + STILL_BOUND);
}

// The PM-timer stall against the simulated ACPI timer.
#include "../services/PmTimer.h"
#include "Scenario.h"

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

struct StallCase {
  const char *Name;
  UINT32 Ticks;
  UINT32 Start;
  UINT32 Step;
  UINT8 HighBits;
  std::vector<UINT32> Advances;  // per wait: counts from its start reading to its last reading
  friend void PrintTo(const StallCase &C, std::ostream *Out) { *Out << C.Name; }
};

class Stall : public Scenario, public ::testing::WithParamInterface<StallCase> {};

}  // namespace

TEST_P(Stall, WaitsUntilTheTimerPassesTheTarget) {
  const StallCase &C = GetParam();
  Platform.Timer().Count = C.Start;
  Platform.Timer().Step = C.Step;
  Platform.Timer().HighBits = C.HighBits;
  MODULE_FUNCTION(Module, PmTimerStall)(C.Ticks);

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
                      StallCase{"Ticks400000TwoWaits", 0x400000, 0x000010, 0x1000, 0,
                                {0x1000, 0x401000}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Scenario, StallOnAStoppedTimerEndsAtTheBound) {
  Platform.Timer().Count = 0x345678;
  Platform.Timer().Step = 0;
  MODULE_FUNCTION(Module, PmTimerStall)(0x400023);  // two waits requested; the first never ends
  const auto W = Waits(Platform.Log);
  ASSERT_EQ(W.size(), 1u);
  EXPECT_EQ(W[0].size(), 1u + PM_TIMER_STILL_READINGS);
}

TEST_F(Scenario, StallOnATimerThatStopsPartWayEndsAtTheBound) {
  // Five readings still advance the count; the bound counts the unchanged readings after them.
  Platform.Timer().StopAfterReadings = 5;
  MODULE_FUNCTION(Module, PmTimerStall)(35);
  const auto W = Waits(Platform.Log);
  ASSERT_EQ(W.size(), 1u);
  EXPECT_EQ(W[0].size(), 1u + 5u + PM_TIMER_STILL_READINGS);
}

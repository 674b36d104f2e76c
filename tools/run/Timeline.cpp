// SPDX-License-Identifier: BSD-2-Clause-Patent
// The trace, timed and cut into slices and instants.
#include "tools/run/Timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/Pch.h"
#include "tools/run/Report.h"

namespace run {

namespace {

constexpr int PID = 1;
constexpr unsigned LOG_TRACK = 4;

using sim::InStall;
using sim::PM_TIMER_COUNT_MASK;
using sim::TimerReading;
bool PollRead(const sim::Event &A, const sim::Event &B) {
  return !A.IsCall && !B.IsCall && A.Kind == sim::Access::MemRead &&
         B.Kind == sim::Access::MemRead && A.Address == B.Address && A.Width == B.Width;
}

// Each event's time in whole nanoseconds (the clock's resolution): instructions since the event
// before, and for a port read its I/O cycle, except between two readings of one stall where the
// timer moved forward, where its step counts instead. A timer that stands still, or steps back,
// leaves the instructions' and the reads' time.
std::vector<int64_t> Times(const std::vector<sim::Event> &Events, UINT64 Start, UINT16 Port) {
  constexpr UINT32 HALF_COUNT = (PM_TIMER_COUNT_MASK + 1) / 2;
  std::vector<int64_t> T(Events.size());
  double Now = 0;
  UINT64 Clock = Start;
  const sim::Event *LastReading = nullptr;
  for (size_t i = 0; i < Events.size(); ++i) {
    const sim::Event &E = Events[i];
    const double Read = !E.IsCall && E.Kind == sim::Access::PortIn ? NS_PER_PORT_READ : 0;
    if (TimerReading(E, Port) && LastReading != nullptr) {
      const UINT32 Step = static_cast<UINT32>(E.Value - LastReading->Value) & PM_TIMER_COUNT_MASK;
      Now += Step != 0 && Step < HALF_COUNT
                 ? Step * 1000 / PM_TIMER_MHZ
                 : (E.Clock - LastReading->Clock) * NS_PER_INSTRUCTION + Read;
    } else if (!InStall(E, Port) || LastReading == nullptr) {
      Now += (E.Clock - Clock) * NS_PER_INSTRUCTION + Read;
    }
    Clock = E.Clock;
    if (TimerReading(E, Port)) LastReading = &E;
    if (!InStall(E, Port)) LastReading = nullptr;
    T[i] = std::llround(Now);
  }
  return T;
}

// Microseconds, as the format has them, from whole nanoseconds.
double Us(int64_t Ns) { return static_cast<double>(Ns) / 1000; }

nlohmann::json Event(const char *Phase, const std::string &Name, unsigned Track, int64_t Ns) {
  return {{"ph", Phase}, {"name", Name}, {"pid", PID}, {"tid", Track}, {"ts", Us(Ns)}};
}

}  // namespace

nlohmann::json Timeline(const sim::Trace &Log, const std::vector<Phase> &Phases,
                        const std::vector<sim::ConsoleLine> &Lines, const std::string &Title,
                        UINT16 TimerPort) {
  const std::vector<sim::Event> &Events = Log.Events();
  const UINT64 Start = Phases.empty() ? 0 : Phases.front().StartClock;
  const std::vector<int64_t> T = Times(Events, Start, TimerPort);
  nlohmann::json Out = nlohmann::json::array();
  Out.push_back({{"ph", "M"}, {"name", "process_name"}, {"pid", PID}, {"args", {{"name", Title}}}});
  const char *const Tracks[] = {"", "load", "S5 entries", "exit-boot-services notification", "log"};
  for (unsigned Track = 1; Track <= LOG_TRACK; ++Track) {
    Out.push_back({{"ph", "M"},
                   {"name", "thread_name"},
                   {"pid", PID},
                   {"tid", Track},
                   {"args", {{"name", Tracks[Track]}}}});
  }
  // A phase's edges: from the last event before it, on at one nanosecond an instruction.
  auto At = [&](size_t Before, UINT64 Clock) -> int64_t {
    if (Before == 0) return std::llround((Clock - Start) * NS_PER_INSTRUCTION);
    return T[Before - 1] + std::llround((Clock - Events[Before - 1].Clock) * NS_PER_INSTRUCTION);
  };
  size_t Drawn = 0, Omitted = 0;  // events within the parts and log lines, and those left out
  int64_t Last = 0;               // the run's end
  for (const Phase &P : Phases) {
    const int64_t Begin = At(P.From, P.StartClock), End = At(P.To, P.EndClock);
    Last = std::max(Last, End);
    nlohmann::json Slice = Event("X", P.Name, P.Track, Begin);
    Slice["dur"] = Us(End - Begin);
    Slice["args"] = {{"status", P.Status}};
    Out.push_back(Slice);
    for (size_t i = P.From; i < P.To;) {
      size_t j = i + 1;
      const sim::Event &E = Events[i];
      if (Drawn == MAX_TIMELINE_EVENTS) {
        Omitted += P.To - i;
        break;
      }
      ++Drawn;
      if (InStall(E, TimerPort)) {
        const sim::Stall S = sim::StallAt(Events, i, P.To, TimerPort);
        j = S.End;
        nlohmann::json Stall = Event("X", "stall", P.Track, T[i]);
        Stall["dur"] = Us(T[j - 1] - T[i]);
        Stall["args"] = {{"counts", S.Counts},
                         {"readings", S.Readings},
                         {"ended", S.OnBound ? "on the module's bound" : "at its count"}};
        Out.push_back(Stall);
      } else if (j < P.To && PollRead(E, Events[j])) {
        while (j < P.To && PollRead(E, Events[j])) ++j;
        nlohmann::json Poll = Event("X", "poll " + Hex(E.Address), P.Track, T[i]);
        Poll["dur"] = Us(T[j - 1] - T[i]);
        Poll["args"] = {{"reads", j - i}, {"last", Hex(Events[j - 1].Value)}};
        Out.push_back(Poll);
      } else {
        nlohmann::json Instant = Event("i", ItemText(EventItem(E)), P.Track, T[i]);
        Instant["s"] = "t";
        Out.push_back(Instant);
      }
      i = j;
    }
  }
  // A line at its clock: after the last event at or before it, on at one nanosecond an
  // instruction. The lines come in the order of their clocks.
  size_t Before = 0;
  for (const sim::ConsoleLine &L : Lines) {
    if (Drawn == MAX_TIMELINE_EVENTS) {
      ++Omitted;
      continue;
    }
    ++Drawn;
    while (Before < Events.size() && Events[Before].Clock <= L.Clock) ++Before;
    nlohmann::json Instant = Event("i", L.Text, LOG_TRACK, At(Before, L.Clock));
    Instant["s"] = "t";
    Out.push_back(Instant);
  }
  if (Omitted != 0) {
    nlohmann::json Note = Event("i", "... " + std::to_string(Omitted) + " more events, not drawn",
                                Phases.empty() ? 1 : Phases.back().Track, Last);
    Note["s"] = "g";
    Out.push_back(Note);
  }
  return {{"traceEvents", Out}, {"displayTimeUnit", "ns"}};
}

}  // namespace run

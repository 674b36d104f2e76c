// SPDX-License-Identifier: BSD-2-Clause-Patent
// The run on a time axis, as Trace Event Format JSON (what Perfetto's UI and chrome://tracing
// open): the load, each S5 entry and the notification as slices on tracks of their own, within
// them each firmware call and hardware access as an instant, each stall and poll as a slice; a
// DEBUG image's log lines as instants on a track of their own.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/Console.h"
#include "sim/Pch.h"

namespace run {

// A part of the run: its events [From, To) of the trace, and the clock (image instructions)
// when it began and ended.
struct Phase {
  std::string Name;
  unsigned Track;  // 1 the load, 2 the S5 entries, 3 the notification
  size_t From, To;
  UINT64 StartClock, EndClock;
  std::string Status;
};

// Time comes from the emulated PM timer (3.579545 MHz) within a stall, its readings' forward
// steps; elsewhere, from instructions executed, at one nanosecond each.
constexpr double PM_TIMER_MHZ = 3.579545;
constexpr double NS_PER_INSTRUCTION = 1.0;
// A port read where the time comes from instructions: an I/O cycle out to the PCH (a PM-timer
// read) takes about a microsecond on real hardware, far more than its instruction.
constexpr double NS_PER_PORT_READ = 1000.0;

// The most events a timeline draws, besides its tracks' names and its parts' slices: far more
// than any load makes. Past them one instant at the end of the run says how many it left out, so
// that a timeline stays small (about 25 MB at most) whatever the image does.
constexpr size_t MAX_TIMELINE_EVENTS = 100000;

// The PM timer's readings are those of TimerPort.
nlohmann::json Timeline(const sim::Trace &Log, const std::vector<Phase> &Phases,
                        const std::vector<sim::ConsoleLine> &Lines, const std::string &Title,
                        UINT16 TimerPort = sim::PM_TIMER_PORT);

}  // namespace run

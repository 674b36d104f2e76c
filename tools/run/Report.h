// SPDX-License-Identifier: BSD-2-Clause-Patent
// The trace as boardsmm-run reports it, in its text and JSON and on its timeline: statuses by
// name, each firmware call and hardware access an item, a stall's PM-timer readings one item.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "sim/Pch.h"

namespace run {

std::string Hex(UINT64 Value);
// Text from the user or the image (a path, a symbol, a log line) as a report line shows it: each
// control character escaped (\x0a), so that none starts a line or reaches the terminal raw.
std::string Shown(const std::string &Text);
// A status by its name (EFI_NOT_FOUND), or in hex when it has none.
std::string StatusText(EFI_STATUS Status);
// One firmware call or hardware access (not a stall's reading) as an item.
nlohmann::json EventItem(const sim::Event &E);
// The most items a trace shows: far more than any load makes; past them one item says how many
// events it leaves out ({"omitted": N}), so that a report stays small whatever the image does.
constexpr size_t MAX_TRACE_ITEMS = 10000;
// Events [From, To), the readings of the PM timer at TimerPort and spin hints folded into stalls.
nlohmann::json TraceItems(const sim::Trace &Log, size_t From, size_t To,
                          UINT16 TimerPort = sim::PM_TIMER_PORT);
// An item as a line: "SmmLocateProtocol(SxDispatch2) = EFI_NOT_FOUND", "read16 0xfe033002 =
// 0x4b2b", "stall of 36 counts (37 PM-timer readings)".
std::string ItemText(const nlohmann::json &Item);

}  // namespace run

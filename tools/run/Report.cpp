// SPDX-License-Identifier: BSD-2-Clause-Patent
// The trace's items and their lines.
#include "tools/run/Report.h"

#include <cstdio>

#include "sim/Pch.h"
#include "tools/run/Board.h"

namespace run {

std::string Hex(UINT64 Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "%#llx", Value);
  return Text;
}

std::string Shown(const std::string &Text) {
  std::string Out;
  for (const unsigned char C : Text) {
    char Escaped[8];
    std::snprintf(Escaped, sizeof(Escaped), "\\x%02x", C);
    Out += C < 0x20 || C == 0x7F ? std::string(Escaped) : std::string(1, static_cast<char>(C));
  }
  return Out;
}

std::string StatusText(EFI_STATUS Status) {
  const char *Name = StatusName(Status);
  return Name != nullptr ? Name : Hex(Status);
}

nlohmann::json EventItem(const sim::Event &E) {
  if (E.IsCall) {
    return {{"call", sim::ServiceName(E.Which)},
            {"detail", std::string(E.Detail)},
            {"status", StatusText(E.Status)},
            {"failed", EFI_ERROR(E.Status)}};
  }
  static const char *const Kinds[] = {"read", "write", "in", "spin hint"};
  return {{"access", Kinds[static_cast<int>(E.Kind)]},
          {"width", E.Width},
          {"address", Hex(E.Address)},
          {"value", Hex(E.Value)}};
}

nlohmann::json TraceItems(const sim::Trace &Log, size_t From, size_t To, UINT16 TimerPort) {
  nlohmann::json Items = nlohmann::json::array();
  const auto &Events = Log.Events();
  for (size_t i = From; i < To; ++i) {
    if (Items.size() == MAX_TRACE_ITEMS) {
      Items.push_back({{"omitted", To - i}});
      break;
    }
    if (!sim::InStall(Events[i], TimerPort)) {
      Items.push_back(EventItem(Events[i]));
      continue;
    }
    const sim::Stall S = sim::StallAt(Events, i, To, TimerPort);
    Items.push_back({{"stall",
                      {{"counts", S.Counts},
                       {"readings", S.Readings},
                       {"ended", S.OnBound ? "on the module's bound" : "at its count"}}}});
    i = S.End - 1;
  }
  return Items;
}

std::string ItemText(const nlohmann::json &Item) {
  if (Item.contains("omitted")) {
    return "... " + std::to_string(Item["omitted"].get<UINT64>()) + " more events, not shown";
  }
  if (Item.contains("call")) {
    return Item["call"].get<std::string>() + "(" + Item["detail"].get<std::string>() +
           ") = " + Item["status"].get<std::string>();
  }
  if (Item.contains("stall")) {
    const auto &S = Item["stall"];
    return "stall of " + std::to_string(S["counts"].get<UINT64>()) + " counts (" +
           std::to_string(S["readings"].get<UINT64>()) + " PM-timer readings" +
           (S["ended"] == "on the module's bound"
                ? ", ended on the module's bound: the timer did not move)"
                : ")");
  }
  return Item["access"].get<std::string>() + std::to_string(Item["width"].get<unsigned>()) + " " +
         Item["address"].get<std::string>() + " = " + Item["value"].get<std::string>();
}

}  // namespace run

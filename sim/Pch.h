// SPDX-License-Identifier: BSD-2-Clause-Patent
// PCH devices of the simulated platform that the module reaches over the bus.
#pragma once
#include "sim/Bus.h"

namespace sim {

// The GPIO pad's configuration register, and the two values the module writes there on S5
// entry: output low or high, input buffer off, receive trigger off.
constexpr UINT64 PAD_REGISTER = 0xFD6E0800;
constexpr UINT32 PAD_LOW = 0x04000200, PAD_HIGH = 0x04000201;

// The ACPI PM timer's I/O port, and its count's 24 bits.
constexpr UINT16 PM_TIMER_PORT = 0x1808;
constexpr UINT32 PM_TIMER_COUNT_MASK = 0xFFFFFF;

// A stall as the trace shows one: readings of the timer at Port, spin hints between them.
inline bool TimerReading(const Event &E, UINT16 Port = PM_TIMER_PORT) {
  return !E.IsCall && E.Kind == Access::PortIn && E.Address == Port;
}
inline bool InStall(const Event &E, UINT16 Port = PM_TIMER_PORT) {
  return TimerReading(E, Port) || (!E.IsCall && E.Kind == Access::Spin);
}

// The stall that starts at From: where it ends (the first event past it, at most To), its
// readings, the counts from its first reading to its last, and whether it ended on the module's
// bound: a wait ends at its count only on a reading that differs from the one before it, so a
// last reading equal to the one before is the bound giving up on a timer that did not move.
struct Stall {
  size_t End;
  UINT64 Readings, Counts;
  bool OnBound;
};
inline Stall StallAt(const std::vector<Event> &Events, size_t From, size_t To,
                     UINT16 Port = PM_TIMER_PORT) {
  Stall S{From, 0, 0, false};
  UINT64 First = 0, Previous = 0;
  for (; S.End < To && InStall(Events[S.End], Port); ++S.End) {
    if (!TimerReading(Events[S.End], Port)) continue;
    const UINT64 Reading = Events[S.End].Value;
    if (S.Readings++ == 0) First = Reading;
    S.OnBound = S.Readings > 1 && Reading == Previous;
    S.Counts = (Reading - First) & PM_TIMER_COUNT_MASK;
    Previous = Reading;
  }
  return S;
}

// SPI host controller 1: its configuration mirror (device identifier at offset 2) and its
// register block. Registers read from their scripts; writes are recorded.
struct SpiHostController {
  static constexpr UINT64 REGISTER_BASE = 0xFE032000;
  static constexpr UINT64 CONFIG_MIRROR = 0xFE033000;
  static constexpr UINT64 WINDOW = 0x1000;
  static constexpr UINT64 CONTROL0 = 0x000, CONTROL1 = 0x004, STATUS = 0x008, REGISTER_0C = 0x00C,
                          DATA = 0x010, REGISTER_48 = 0x048, CLOCK_DIVIDER = 0x200;

  std::shared_ptr<RegisterBlock> Config = std::make_shared<RegisterBlock>();
  std::shared_ptr<RegisterBlock> Registers = std::make_shared<RegisterBlock>();

  // A responsive controller: idle, transmit FIFO not full, nothing pending.
  explicit SpiHostController(UINT16 DeviceId) {
    Config->At(2).Value = DeviceId;
    Registers->At(STATUS).Value = 0x04;
    Registers->At(DATA).Value = 0x0000A55A;
  }
  Register &At(UINT64 Offset) { return Registers->At(Offset); }
};

// Where a board's devices are: the reference board's by default. A board whose values (the
// module's patchable PCDs) place them elsewhere has them there.
struct DeviceLayout {
  UINT64 PadRegister = PAD_REGISTER;
  UINT64 SpiRegisterBase = SpiHostController::REGISTER_BASE;
  UINT64 SpiConfigMirror = SpiHostController::CONFIG_MIRROR;
  UINT16 PmTimerPort = PM_TIMER_PORT;
};

}  // namespace sim

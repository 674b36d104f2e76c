// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's debug outputs: a 16550-compatible UART and QEMU's debug console port. Their
// accesses are counted by the bus but kept out of the trace (they are the module's log, not its
// work): each device keeps the lines written to it instead, with the trace's clock at each end.
#pragma once
#include <string>
#include <vector>

#include "sim/Bus.h"

namespace sim {

constexpr UINT16 UART_BASE = 0x3F8;  // COM1, where boards and QEMU have their first UART
constexpr UINT16 UART_PORTS = 8;
constexpr UINT16 DEBUG_CONSOLE_PORT = 0x402;  // QEMU's isa-debugcon, as OVMF uses it
constexpr UINT8 DEBUG_CONSOLE_READBACK = 0xE9;  // what QEMU's debug console reads as

struct ConsoleLine {
  std::string Text;
  UINT64 Clock;  // the trace's clock when its line end was written
};

// Bytes written to an output, split into lines at line feeds (the CR of a CR LF dropped).
class ConsoleOutput {
 public:
  explicit ConsoleOutput(const Trace &Log) : Log_(Log) {}
  void Put(UINT8 Byte);
  const std::vector<ConsoleLine> &Lines() const { return Lines_; }
  const std::string &Partial() const { return Partial_; }
  unsigned Bytes() const { return Bytes_; }

 private:
  const Trace &Log_;
  std::vector<ConsoleLine> Lines_;
  std::string Partial_;
  bool PendingCr_ = false;  // a CR whose LF may follow
  unsigned Bytes_ = 0;
};

// The UART's transmit side: the line status register (offset 5) reports the holding register
// empty except for BusyReads readings after each byte written to it (offset 0), as a serial line
// takes time to send it. One whose transmitter never gets ready (NeverReady) reports it busy for
// good. A byte written while it is busy is lost, as on a real UART. Other registers read 0. A
// glitch: the status reading numbered GlitchAt (from 1; 0: none) reads all ones, as an absent
// UART's would, once.
class Uart16550 : public Device {
 public:
  static constexpr UINT64 TRANSMIT = 0, LINE_STATUS = 5;
  static constexpr UINT8 TRANSMIT_EMPTY = 0x20, TRANSMITTER_IDLE = 0x40;
  explicit Uart16550(const Trace &Log) : Output(Log) {}
  unsigned BusyReads = 2;
  bool NeverReady = false;
  unsigned GlitchAt = 0;
  unsigned StatusReads = 0, Lost = 0;
  ConsoleOutput Output;
  UINT32 Read(UINT64 Offset, unsigned Width) override;
  void Write(UINT64 Offset, unsigned Width, UINT32 Value) override;

 private:
  unsigned Busy_ = 0;
};

// QEMU's debug console: every byte written is output at once; it reads as 0xE9.
class DebugConsole : public Device {
 public:
  explicit DebugConsole(const Trace &Log) : Output(Log) {}
  ConsoleOutput Output;
  UINT32 Read(UINT64, unsigned) override { return DEBUG_CONSOLE_READBACK; }
  void Write(UINT64, unsigned, UINT32 Value) override { Output.Put(static_cast<UINT8>(Value)); }
};

}  // namespace sim

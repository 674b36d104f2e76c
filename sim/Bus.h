// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated hardware: a memory and an I/O-port bus that record every access in the trace
// and pass it to the device model mapped there. Nothing mapped reads as all ones.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/Trace.h"

namespace sim {

class Device {
 public:
  virtual ~Device() = default;
  virtual UINT32 Read(UINT64 Offset, unsigned Width) = 0;
  virtual void Write(UINT64 Offset, unsigned Width, UINT32 Value) = 0;
};

// One register: reads return its value, or what its script gives for the Nth read (from 0),
// a sequence or any rule; writes are recorded and latched into the value.
struct Register {
  UINT32 Value = 0;
  std::function<UINT32(unsigned ReadIndex)> Script;
  unsigned Reads = 0;
  std::vector<UINT32> Writes;
};

// A block of registers at fixed offsets; offsets without a register read as 0.
class RegisterBlock : public Device {
 public:
  Register &At(UINT64 Offset) { return Registers_[Offset]; }
  UINT32 Read(UINT64 Offset, unsigned Width) override;
  void Write(UINT64 Offset, unsigned Width, UINT32 Value) override;

 private:
  std::map<UINT64, Register> Registers_;
};

// The ACPI PM timer: a 24-bit count that wraps, advancing by Step after every reading; bits 24
// to 31 of a reading carry HighBits, which are no part of the count. A timer given
// StopAfterReadings stops advancing after that many readings. A Script, when set, gives the
// whole 32-bit Nth reading (from 0) instead, for timers that misbehave.
class PmTimer : public Device {
 public:
  UINT32 Count = 0;
  UINT32 Step = 1;
  UINT8 HighBits = 0;
  unsigned StopAfterReadings = 0;
  std::function<UINT32(unsigned ReadIndex)> Script;
  unsigned Readings = 0;
  UINT32 Read(UINT64 Offset, unsigned Width) override;
  void Write(UINT64, unsigned, UINT32) override {}
};

// Hardware accesses one scenario may make before it stops as a wait that never ends: far above
// any bounded load (a few thousand), far below what would exhaust memory.
constexpr unsigned DEFAULT_ACCESS_LIMIT = 1u << 20;

class Bus {
 public:
  explicit Bus(Trace &Log) : Log_(Log) {}
  // Past this many accesses the scenario is stuck in a wait. The module kind that can stop the
  // code it runs (the emulator) sets OnLimit, which is told once, with a message naming the last
  // access; every later access then reads all ones and reaches no device and no trace. Without
  // OnLimit nothing else can stop the code, and the process ends with that message.
  unsigned AccessLimit = DEFAULT_ACCESS_LIMIT;
  std::function<void(const std::string &Message)> OnLimit;
  unsigned Accesses() const { return Accesses_; }
  void MapMemory(UINT64 Base, UINT64 Size, std::shared_ptr<Device> Model);
  void UnmapMemory(UINT64 Base) { Memory_.erase(Base); }
  void MapPort(UINT16 Port, std::shared_ptr<Device> Model) { MapPorts(Port, 1, std::move(Model)); }
  // Count ports from Base, the device seeing offsets from Base. Untraced ports' accesses count
  // toward the limit but stay out of the trace: the device keeps its own record.
  void MapPorts(UINT16 Base, UINT16 Count, std::shared_ptr<Device> Model, bool Traced = true);
  void UnmapPorts(UINT16 Base, UINT16 Count);
  bool HasPort(UINT16 Port) const { return FindPort(Port) != nullptr; }

  UINT32 MemRead(unsigned Width, UINT64 Address);
  void MemWrite(unsigned Width, UINT64 Address, UINT32 Value);
  UINT32 PortIn(unsigned Width, UINT16 Port);
  void PortOut(unsigned Width, UINT16 Port, UINT32 Value);
  void Spin();

 private:
  struct Window {
    UINT64 Size;
    std::shared_ptr<Device> Model;
  };
  struct PortWindow {
    UINT16 Base, Count;
    std::shared_ptr<Device> Model;
    bool Traced;
  };
  // A handful of windows, looked at in turn: a port read is the commonest access of all.
  const PortWindow *FindPort(UINT16 Port) const;
  Device *Find(UINT64 Address, UINT64 *Offset);
  // False once the limit is passed: the access is not made.
  bool Count(const char *What, UINT64 Address);
  // The limit just passed: told, or the end of the process. Apart, so that the count stays cheap.
  [[gnu::noinline]] bool Exceeded(const char *What, UINT64 Address);

  Trace &Log_;
  std::map<UINT64, Window> Memory_;
  std::vector<PortWindow> Ports_;
  unsigned Accesses_ = 0;
};

}  // namespace sim

// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/Bus.h"

#include <cstdio>
#include <cstdlib>

#include "sim/Platform.h"

namespace sim {

namespace {
UINT32 Mask(unsigned Width) { return Width >= 32 ? 0xFFFFFFFFu : (1u << Width) - 1; }
}  // namespace

UINT32 RegisterBlock::Read(UINT64 Offset, unsigned Width) {
  auto Found = Registers_.find(Offset);
  if (Found == Registers_.end()) return 0;
  Register &R = Found->second;
  UINT32 Value = R.Script ? R.Script(R.Reads) : R.Value;
  ++R.Reads;
  return Value & Mask(Width);
}

void RegisterBlock::Write(UINT64 Offset, unsigned, UINT32 Value) {
  Register &R = Registers_[Offset];
  R.Writes.push_back(Value);
  R.Value = Value;
}

UINT32 PmTimer::Read(UINT64, unsigned) {
  if (Script) return Script(Readings++);
  UINT32 Reading = (Count & 0xFFFFFF) | (static_cast<UINT32>(HighBits) << 24);
  ++Readings;
  if (StopAfterReadings == 0 || Readings <= StopAfterReadings) Count = (Count + Step) & 0xFFFFFF;
  return Reading;
}

void Bus::MapMemory(UINT64 Base, UINT64 Size, std::shared_ptr<Device> Model) {
  Memory_[Base] = Window{Size, std::move(Model)};
}

void Bus::MapPorts(UINT16 Base, UINT16 Count, std::shared_ptr<Device> Model, bool Traced) {
  UnmapPorts(Base, Count);
  Ports_.push_back({Base, Count, std::move(Model), Traced});
}

// Every window that overlaps [Base, Base + Count) goes.
void Bus::UnmapPorts(UINT16 Base, UINT16 Count) {
  std::erase_if(Ports_, [&](const PortWindow &W) {
    return W.Base < Base + Count && Base < W.Base + W.Count;
  });
}

const Bus::PortWindow *Bus::FindPort(UINT16 Port) const {
  for (const PortWindow &W : Ports_) {
    if (Port >= W.Base && Port - W.Base < W.Count) return &W;
  }
  return nullptr;
}

Device *Bus::Find(UINT64 Address, UINT64 *Offset) {
  auto Above = Memory_.upper_bound(Address);
  if (Above == Memory_.begin()) return nullptr;
  --Above;
  if (Address - Above->first >= Above->second.Size) return nullptr;
  *Offset = Address - Above->first;
  return Above->second.Model.get();
}

// A scenario whose accesses pass the limit is stuck in a wait: it stops here, before its trace
// fills the memory, and the test or run that made it fails with this message.
bool Bus::Count(const char *What, UINT64 Address) {
  if (Accesses_ > AccessLimit) return false;  // past it already, and told
  if (++Accesses_ <= AccessLimit) return true;
  return Exceeded(What, Address);
}

bool Bus::Exceeded(const char *What, UINT64 Address) {
  char Message[160];
  std::snprintf(Message, sizeof(Message),
                "more than %u hardware accesses in one scenario, the last a %s at %#llx: a wait "
                "that never ends",
                AccessLimit, What, static_cast<unsigned long long>(Address));
  if (OnLimit) {
    OnLimit(Message);
    return false;
  }
  std::fprintf(stderr, "sim: %s\n", Message);
  std::fflush(stderr);
  std::abort();
}

UINT32 Bus::MemRead(unsigned Width, UINT64 Address) {
  if (!Count("memory read", Address)) return Mask(Width);
  UINT64 Offset = 0;
  Device *Model = Find(Address, &Offset);
  UINT32 Value = Model != nullptr ? Model->Read(Offset, Width) : Mask(Width);
  Log_.Hardware(Access::MemRead, Width, Address, Value);
  return Value;
}

void Bus::MemWrite(unsigned Width, UINT64 Address, UINT32 Value) {
  if (!Count("memory write", Address)) return;
  Log_.Hardware(Access::MemWrite, Width, Address, Value);
  UINT64 Offset = 0;
  if (Device *Model = Find(Address, &Offset)) Model->Write(Offset, Width, Value);
}

UINT32 Bus::PortIn(unsigned Width, UINT16 Port) {
  if (!Count("port read", Port)) return Mask(Width);
  const PortWindow *W = FindPort(Port);
  if (W == nullptr) {
    Log_.Hardware(Access::PortIn, Width, Port, Mask(Width));
    return Mask(Width);
  }
  const UINT32 Value = W->Model->Read(Port - W->Base, Width) & Mask(Width);
  if (W->Traced) Log_.Hardware(Access::PortIn, Width, Port, Value);
  return Value;
}

void Bus::PortOut(unsigned Width, UINT16 Port, UINT32 Value) {
  if (!Count("port write", Port)) return;
  const PortWindow *W = FindPort(Port);
  if (W == nullptr || W->Traced) Log_.Hardware(Access::PortOut, Width, Port, Value);
  if (W != nullptr) W->Model->Write(Port - W->Base, Width, Value);
}

void Bus::Spin() {
  if (!Count("spin hint", 0)) return;
  Log_.Hardware(Access::Spin, 0, 0, 0);
}

}  // namespace sim

// The module's hardware access helpers, answered by the current platform's bus.
extern "C" {
void SpinHint() { sim::Platform::Current().Hardware.Spin(); }
UINT32 PortIn32(UINT16 Port) { return sim::Platform::Current().Hardware.PortIn(32, Port); }
UINT8 PortIn8(UINT16 Port) {
  return static_cast<UINT8>(sim::Platform::Current().Hardware.PortIn(8, Port));
}
void PortOut8(UINT16 Port, UINT8 Value) { sim::Platform::Current().Hardware.PortOut(8, Port, Value); }
UINT16 MemRead16(UINTN Address) {
  return static_cast<UINT16>(sim::Platform::Current().Hardware.MemRead(16, Address));
}
UINT32 MemRead32(UINTN Address) { return sim::Platform::Current().Hardware.MemRead(32, Address); }
void MemWrite32(UINTN Address, UINT32 Value) {
  sim::Platform::Current().Hardware.MemWrite(32, Address, Value);
}
}

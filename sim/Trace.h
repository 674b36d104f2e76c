// SPDX-License-Identifier: BSD-2-Clause-Patent
// One ordered record of every firmware call and hardware access the module makes.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "include/Base.h"

namespace sim {

enum class Service {
  LocateProtocol,
  FreePool,
  GetVariable,     // through the system table's runtime services
  SmmGetVariable,  // through the SMM copy of the runtime services
  InSmm,
  GetSmstLocation,
  SmmLocateProtocol,
  SmmRegisterProtocolNotify,
  SmmAllocatePool,
  SmmFreePool,
  GetCapabilities,
  SxRegister,
};
const char *ServiceName(Service Which);
// The service of that name, as ServiceName gives it.
std::optional<Service> ServiceByName(const std::string &Name);
// The platform's own GUID comparison, independent of the module's.
bool SameGuid(const EFI_GUID *A, const EFI_GUID *B);
std::string GuidName(const EFI_GUID &Guid);

enum class Access { MemRead, MemWrite, PortIn, PortOut, Spin };

// Plain data, so that a trace of many thousand accesses grows cheaply: the trace appends each
// event unfilled (no zeroing, no copy) and sets its fields in place.
struct Event {
  static constexpr size_t DETAIL = 48;
  Event() {}

  bool IsCall;
  // A firmware call.
  Service Which;
  char Detail[DETAIL];  // what it was asked, NUL-terminated
  EFI_STATUS Status;
  // A hardware access.
  Access Kind;
  unsigned Width;
  UINT64 Address;
  UINT64 Value;
  UINT64 Clock;  // the trace's clock when it happened: for an emulated image, instructions

  std::string Text() const;
};

// The most events one scenario's trace keeps, about 120 MB of them: every hardware access the
// bus allows (DEFAULT_ACCESS_LIMIT) and 65,536 firmware calls, where a load makes a few dozen.
constexpr size_t TRACE_EVENT_LIMIT = (size_t{1} << 20) + (size_t{1} << 16);

class Trace {
 public:
  void Call(Service Which, std::string Detail);
  void SetLastStatus(EFI_STATUS Status);
  void Hardware(Access Kind, unsigned Width, UINT64 Address, UINT64 Value);
  // The counter each event records as its Clock; none: 0.
  const UINT64 *Clock = nullptr;
  UINT64 Now() const { return Clock != nullptr ? *Clock : 0; }

  // Past TRACE_EVENT_LIMIT events are counted, not kept: OnLimit is told once, with a message
  // naming the event (the emulator ends the run with it); without OnLimit the process ends.
  std::function<void(const std::string &Message)> OnLimit;
  size_t Dropped() const { return Dropped_; }

  const std::vector<Event> &Events() const { return Events_; }
  std::vector<const Event *> Calls() const;
  // Accesses (spin hints left out) whose address lies in [Low, High).
  std::vector<const Event *> AccessesIn(UINT64 Low, UINT64 High) const;
  void Clear() {
    Events_.clear();
    Dropped_ = 0;
  }
  // Hands the event storage over, and takes one back, so that a long series of scenarios reuses
  // one allocation.
  std::vector<Event> TakeStorage() { return std::move(Events_); }
  void UseStorage(std::vector<Event> Storage) {
    Events_ = std::move(Storage);
    Events_.clear();
    Dropped_ = 0;
  }

 private:
  Event &Append(bool IsCall);
  [[gnu::cold]] Event &Drop(bool IsCall);
  std::vector<Event> Events_;
  size_t Dropped_ = 0;
  Event Scratch_;  // where an event past the limit is built, and forgotten
  std::vector<size_t> OpenCalls_;
};

}  // namespace sim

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

// Plain data, so that a trace of many thousand accesses grows cheaply; each event is built in
// place, never copied in.
struct Event {
  static constexpr size_t DETAIL = 48;
  // A firmware call, its status filled in when it returns.
  Event(Service Which, const std::string &Detail, UINT64 Clock);
  // A hardware access.
  Event(Access Kind, unsigned Width, UINT64 Address, UINT64 Value, UINT64 Clock)
      : IsCall(false), Which(Service::LocateProtocol), Status(0), Kind(Kind), Width(Width),
        Address(Address), Value(Value), Clock(Clock) {
    Detail[0] = '\0';
  }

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

class Trace {
 public:
  void Call(Service Which, std::string Detail);
  void SetLastStatus(EFI_STATUS Status);
  void Hardware(Access Kind, unsigned Width, UINT64 Address, UINT64 Value);
  // What each event records as its Clock; none: 0.
  std::function<UINT64()> Clock;

  const std::vector<Event> &Events() const { return Events_; }
  std::vector<const Event *> Calls() const;
  // Accesses (spin hints left out) whose address lies in [Low, High).
  std::vector<const Event *> AccessesIn(UINT64 Low, UINT64 High) const;
  void Clear() { Events_.clear(); }
  // Hands the event storage over, and takes one back, so that a long series of scenarios reuses
  // one allocation.
  std::vector<Event> TakeStorage() { return std::move(Events_); }
  void UseStorage(std::vector<Event> Storage) {
    Events_ = std::move(Storage);
    Events_.clear();
  }

 private:
  std::vector<Event> Events_;
  std::vector<size_t> OpenCalls_;
};

}  // namespace sim

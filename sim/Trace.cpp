// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/Trace.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/Guids.h"

namespace sim {

namespace {

// Every service by the name the trace, the board files and the reports give it.
constexpr std::pair<Service, const char *> SERVICE_NAMES[] = {
    {Service::LocateProtocol, "LocateProtocol"},
    {Service::FreePool, "FreePool"},
    {Service::GetVariable, "GetVariable"},
    {Service::SmmGetVariable, "SmmGetVariable"},
    {Service::InSmm, "InSmm"},
    {Service::GetSmstLocation, "GetSmstLocation"},
    {Service::SmmLocateProtocol, "SmmLocateProtocol"},
    {Service::SmmRegisterProtocolNotify, "SmmRegisterProtocolNotify"},
    {Service::SmmAllocatePool, "SmmAllocatePool"},
    {Service::SmmFreePool, "SmmFreePool"},
    {Service::GetCapabilities, "GetCapabilities"},
    {Service::SxRegister, "SxRegister"},
};

}  // namespace

const char *ServiceName(Service Which) {
  for (const auto &[Known, Name] : SERVICE_NAMES) {
    if (Known == Which) return Name;
  }
  return "?";
}

std::optional<Service> ServiceByName(const std::string &Name) {
  for (const auto &[Known, Text] : SERVICE_NAMES) {
    if (Name == Text) return Known;
  }
  return std::nullopt;
}

bool SameGuid(const EFI_GUID *A, const EFI_GUID *B) {
  return std::memcmp(A, B, sizeof(EFI_GUID)) == 0;
}

std::string GuidName(const EFI_GUID &Guid) {
  static const struct {
    const EFI_GUID *Guid;
    const char *Name;
  } Known[] = {
      {&sim::guids::SMM_BASE2, "SmmBase2"},
      {&sim::guids::SMM_ACCESS2, "SmmAccess2"},
      {&sim::guids::SMM_SX_DISPATCH2, "SxDispatch2"},
      {&sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, "ExitBootServicesNotify"},
      {&sim::guids::SMM_RUNTIME_TABLE, "SmmRuntimeTable"},
      {&sim::guids::SUPPORT_SERVICE, "SupportService"},
      {&sim::guids::PCH_SETUP_VENDOR, "PchSetupVendor"},
  };
  for (const auto &Entry : Known) {
    if (SameGuid(Entry.Guid, &Guid)) return Entry.Name;
  }
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X", Guid.Data1, Guid.Data2, Guid.Data3,
                Guid.Data4[0], Guid.Data4[1]);
  return Text;
}

std::string Event::Text() const {
  char Buffer[96];
  if (IsCall) {
    std::snprintf(Buffer, sizeof(Buffer), "%s(%s) = %#llx", ServiceName(Which), Detail, Status);
    return Buffer;
  }
  static const char *const Names[] = {"MemRead", "MemWrite", "PortIn", "PortOut", "SpinHint"};
  if (Kind == Access::Spin) return Names[4];
  std::snprintf(Buffer, sizeof(Buffer), "%s%u %#llx = %#llx", Names[static_cast<int>(Kind)], Width,
                Address, Value);
  return Buffer;
}

// An event at the end of the trace, every field set: built in place, with no zeroing and no copy.
Event &Trace::Append(bool IsCall) {
  if (Events_.size() >= TRACE_EVENT_LIMIT) return Drop(IsCall);
  // Grown by doubling up to the limit and no further: the trace's memory stays within it.
  if (Events_.size() == Events_.capacity())
    Events_.reserve(std::min(TRACE_EVENT_LIMIT, std::max<size_t>(64, 2 * Events_.capacity())));
  Event &E = Events_.emplace_back();
  E.IsCall = IsCall;
  E.Which = Service::LocateProtocol;
  E.Detail[0] = '\0';
  E.Status = EFI_SUCCESS;
  E.Kind = Access::MemRead;
  E.Width = 0;
  E.Address = E.Value = 0;
  E.Clock = Now();
  return E;
}

// An event past the limit: counted, told once, built where it is forgotten.
Event &Trace::Drop(bool IsCall) {
  if (Dropped_++ == 0) {
    char Message[160];
    std::snprintf(Message, sizeof(Message),
                  "more than %zu events in one scenario's trace, the next a %s: a loop that never "
                  "ends",
                  TRACE_EVENT_LIMIT, IsCall ? "firmware call" : "hardware access");
    if (!OnLimit) {
      std::fprintf(stderr, "sim: %s\n", Message);
      std::fflush(stderr);
      std::abort();
    }
    OnLimit(Message);
  }
  Scratch_.IsCall = IsCall;
  return Scratch_;
}

void Trace::Call(Service Which, std::string Detail) {
  OpenCalls_.push_back(Events_.size() < TRACE_EVENT_LIMIT ? Events_.size() : SIZE_MAX);
  Event &E = Append(true);
  E.Which = Which;
  std::snprintf(E.Detail, sizeof(E.Detail), "%s", Detail.c_str());
}

void Trace::SetLastStatus(EFI_STATUS Status) {
  if (OpenCalls_.back() != SIZE_MAX) Events_[OpenCalls_.back()].Status = Status;
  OpenCalls_.pop_back();
}

void Trace::Hardware(Access Kind, unsigned Width, UINT64 Address, UINT64 Value) {
  Event &E = Append(false);
  E.Kind = Kind;
  E.Width = Width;
  E.Address = Address;
  E.Value = Value;
}

std::vector<const Event *> Trace::Calls() const {
  std::vector<const Event *> Result;
  for (const Event &E : Events_) {
    if (E.IsCall) Result.push_back(&E);
  }
  return Result;
}

std::vector<const Event *> Trace::AccessesIn(UINT64 Low, UINT64 High) const {
  std::vector<const Event *> Result;
  for (const Event &E : Events_) {
    if (!E.IsCall && E.Kind != Access::Spin && E.Address >= Low && E.Address < High) {
      Result.push_back(&E);
    }
  }
  return Result;
}

}  // namespace sim

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The emulator's bridge to the platform's firmware services: which addresses are services, and
// a call of one with its own type on the arguments an emulated caller passed.
#include "emulator/ServiceBridge.h"

#include <cstring>
#include <vector>

namespace emulator {

namespace {
// An argument in the MS x64 order, as the pointer type a service takes.
template <class T>
T *Ptr(UINT64 Value) {
  return reinterpret_cast<T *>(Value);
}

struct ServiceCall {
  const void *Function;
  UINT64 (*Call)(const UINT64 *Arguments);
  const char *Name;
  std::vector<Reach> Reaches;  // in the order they are checked: a size before what it sizes
};

// The pointer arguments' reaches, as each service touches them: read only, or written (Out).
Reach Fixed(unsigned Argument, const char *Name, UINT64 Size) {
  return {Argument, Name, Reach::Fixed, Size, 0, false};
}
Reach Out(unsigned Argument, const char *Name, UINT64 Size) {
  return {Argument, Name, Reach::Fixed, Size, 0, true};
}
Reach Text(unsigned Argument, const char *Name) {
  return {Argument, Name, Reach::Text16, 0, 0, false};
}
Reach OutSizedBy(unsigned Argument, const char *Name, unsigned SizeArgument) {
  return {Argument, Name, Reach::SizedBy, 0, SizeArgument, true};
}
constexpr UINT64 GUID = sizeof(EFI_GUID), POINTER = sizeof(VOID *), UINTN_SIZE = sizeof(UINTN);

// GetVariable's, in the runtime services and in SMM alike.
std::vector<Reach> VariableReaches() {
  return {Text(0, "VariableName"), Fixed(1, "VendorGuid", GUID),
          Out(2, "Attributes", sizeof(UINT32)), Out(3, "DataSize", UINTN_SIZE),
          OutSizedBy(4, "Data", 3)};
}

// Every firmware service, once: its address in the tables, and a call of it with its own type.
const std::vector<ServiceCall> &ServiceCalls() {
  using P = Platform;
  static const std::vector<ServiceCall> Calls = {
      {reinterpret_cast<const void *>(P::LocateProtocol),
       [](const UINT64 *A) -> UINT64 {
         return P::LocateProtocol(Ptr<const EFI_GUID>(A[0]), Ptr<VOID>(A[1]), Ptr<VOID *>(A[2]));
       },
       "LocateProtocol",
       {Fixed(0, "Protocol", GUID), Out(2, "Interface", POINTER)}},
      {reinterpret_cast<const void *>(P::SmmLocateProtocol),
       [](const UINT64 *A) -> UINT64 {
         return P::SmmLocateProtocol(Ptr<const EFI_GUID>(A[0]), Ptr<VOID>(A[1]), Ptr<VOID *>(A[2]));
       },
       "SmmLocateProtocol",
       {Fixed(0, "Protocol", GUID), Out(2, "Interface", POINTER)}},
      {reinterpret_cast<const void *>(P::FreePool),
       [](const UINT64 *A) -> UINT64 { return P::FreePool(Ptr<VOID>(A[0])); },
       "FreePool",
       {}},
      {reinterpret_cast<const void *>(P::SmmFreePool),
       [](const UINT64 *A) -> UINT64 { return P::SmmFreePool(Ptr<VOID>(A[0])); },
       "SmmFreePool",
       {}},
      {reinterpret_cast<const void *>(P::GetVariable),
       [](const UINT64 *A) -> UINT64 {
         return P::GetVariable(Ptr<const CHAR16>(A[0]), Ptr<const EFI_GUID>(A[1]),
                               Ptr<UINT32>(A[2]), Ptr<UINTN>(A[3]), Ptr<VOID>(A[4]));
       },
       "GetVariable", VariableReaches()},
      {reinterpret_cast<const void *>(P::SmmGetVariable),
       [](const UINT64 *A) -> UINT64 {
         return P::SmmGetVariable(Ptr<const CHAR16>(A[0]), Ptr<const EFI_GUID>(A[1]),
                                  Ptr<UINT32>(A[2]), Ptr<UINTN>(A[3]), Ptr<VOID>(A[4]));
       },
       "SmmGetVariable", VariableReaches()},
      {reinterpret_cast<const void *>(P::InSmmService),
       [](const UINT64 *A) -> UINT64 {
         return P::InSmmService(Ptr<const EFI_SMM_BASE2_PROTOCOL>(A[0]), Ptr<BOOLEAN>(A[1]));
       },
       "InSmm",
       {Fixed(0, "This", sizeof(EFI_SMM_BASE2_PROTOCOL)), Out(1, "InSmram", sizeof(BOOLEAN))}},
      {reinterpret_cast<const void *>(P::GetSmstLocation),
       [](const UINT64 *A) -> UINT64 {
         return P::GetSmstLocation(Ptr<const EFI_SMM_BASE2_PROTOCOL>(A[0]),
                                   Ptr<EFI_SMM_SYSTEM_TABLE2 *>(A[1]));
       },
       "GetSmstLocation",
       {Fixed(0, "This", sizeof(EFI_SMM_BASE2_PROTOCOL)), Out(1, "Smst", POINTER)}},
      {reinterpret_cast<const void *>(P::SmmRegisterProtocolNotify),
       [](const UINT64 *A) -> UINT64 {
         return P::SmmRegisterProtocolNotify(Ptr<const EFI_GUID>(A[0]),
                                             reinterpret_cast<EFI_SMM_NOTIFY_FN>(A[1]),
                                             Ptr<VOID *>(A[2]));
       },
       "SmmRegisterProtocolNotify",
       {Fixed(0, "Protocol", GUID), Out(2, "Registration", POINTER)}},
      {reinterpret_cast<const void *>(P::SmmAllocatePool),
       [](const UINT64 *A) -> UINT64 {
         return P::SmmAllocatePool(static_cast<UINT32>(A[0]), A[1], Ptr<VOID *>(A[2]));
       },
       "SmmAllocatePool",
       {Out(2, "Buffer", POINTER)}},
      {reinterpret_cast<const void *>(P::GetCapabilities),
       [](const UINT64 *A) -> UINT64 {
         return P::GetCapabilities(Ptr<const EFI_SMM_ACCESS2_PROTOCOL>(A[0]), Ptr<UINTN>(A[1]),
                                   Ptr<EFI_SMRAM_DESCRIPTOR>(A[2]));
       },
       "GetCapabilities",
       {Fixed(0, "This", sizeof(EFI_SMM_ACCESS2_PROTOCOL)), Out(1, "SmramMapSize", UINTN_SIZE),
        OutSizedBy(2, "SmramMap", 1)}},
      {reinterpret_cast<const void *>(P::SxRegister),
       [](const UINT64 *A) -> UINT64 {
         return P::SxRegister(Ptr<const EFI_SMM_SX_DISPATCH2_PROTOCOL>(A[0]),
                              reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(A[1]),
                              Ptr<const EFI_SMM_SX_REGISTER_CONTEXT>(A[2]), Ptr<EFI_HANDLE>(A[3]));
       },
       "SxRegister",
       {Fixed(0, "This", sizeof(EFI_SMM_SX_DISPATCH2_PROTOCOL)),
        Fixed(2, "RegisterContext", sizeof(EFI_SMM_SX_REGISTER_CONTEXT)),
        Out(3, "DispatchHandle", sizeof(EFI_HANDLE))}},
  };
  return Calls;
}

}  // namespace

bool IsService(const void *Function) { return ServiceName(Function) != nullptr; }

const char *ServiceName(const void *Function) {
  for (const ServiceCall &S : ServiceCalls()) {
    if (S.Function == Function) return S.Name;
  }
  return nullptr;
}

std::vector<const void *> Services() {
  std::vector<const void *> All;
  for (const ServiceCall &S : ServiceCalls()) All.push_back(S.Function);
  return All;
}

std::optional<std::string> StrayArgument(const void *Service, const UINT64 Arguments[6],
                                         const Given &Inside, const Place &Name) {
  for (const ServiceCall &S : ServiceCalls()) {
    if (S.Function != Service) continue;
    for (const Reach &R : S.Reaches) {
      const UINT64 At = Arguments[R.Argument];
      if (At == 0) continue;  // NULL is the service's own to refuse
      UINT64 Size = R.Size;
      if (R.How == Reach::SizedBy) {
        const UINT64 SizeAt = Arguments[R.SizeArgument];
        if (SizeAt == 0) continue;
        std::memcpy(&Size, reinterpret_cast<const void *>(SizeAt), sizeof(Size));
      } else if (R.How == Reach::Text16) {
        // Up to its NUL, each character inside: the service reads it whole.
        for (Size = 2; Inside(At, Size, false); Size += 2) {
          UINT16 Char;
          std::memcpy(&Char, reinterpret_cast<const void *>(At + Size - 2), sizeof(Char));
          if (Char == 0) break;
        }
      }
      const bool Reached = Inside(At, Size, false);
      if (Reached && (!R.Writes || Inside(At, Size, true))) continue;
      return std::string("the call of ") + S.Name + " passes " + R.Name + " (argument " +
             std::to_string(R.Argument + 1) + ") at " + Name(At) +
             (R.How == Reach::Text16 ? ", a string that runs"
                                     : " for " + std::to_string(Size) + " bytes,") +
             (Reached ? " for the service to write, into memory the image may not write"
                      : " outside the memory the platform gave the module");
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<UINT64> CallService(const void *Service, const UINT64 Arguments[6]) {
  for (const ServiceCall &S : ServiceCalls()) {
    if (S.Function == Service) return S.Call(Arguments);
  }
  return std::nullopt;
}

}  // namespace emulator

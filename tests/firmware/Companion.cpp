// SPDX-License-Identifier: BSD-2-Clause-Patent
// A test-only SMM driver that gives OVMF's SMM core what BoardSmm needs and OVMF lacks: the
// support-service protocol, an SMM runtime table whose GetVariable returns a 2,208-byte
// PchSetup with the option COMPANION_OPTION, and a sleep-state dispatch protocol. OVMF raises
// no SMI on S5, so a root SMI handler runs the registered S5-entry handlers when port 0xB2 was
// written with S5_TRIGGER.
#include "firmware/Smm.h"
#include "sim/Guids.h"

namespace {

constexpr UINT8 S5_TRIGGER = 0x5A;
constexpr UINT16 APM_CONTROL_PORT = 0xB2;
constexpr UINTN PCH_SETUP_SIZE = 2208, OPTION_OFFSET = 2205;
constexpr UINT32 EFI_NATIVE_INTERFACE = 0;

// SMST members past the ones the module declares, at their x64 offsets.
typedef EFI_STATUS(EFIAPI *SMM_INSTALL_CONFIGURATION_TABLE)(const EFI_SMM_SYSTEM_TABLE2 *Smst,
                                                            const EFI_GUID *Guid, VOID *Table,
                                                            UINTN Size);
typedef EFI_STATUS(EFIAPI *SMM_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           UINT32 InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *SMI_HANDLER_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                 const EFI_GUID *HandlerType, EFI_HANDLE *Handle);
constexpr UINTN SMST_INSTALL_CONFIGURATION_TABLE = 0x28;
constexpr UINTN SMST_INSTALL_PROTOCOL_INTERFACE = 0xA8;
constexpr UINTN SMST_SMI_HANDLER_REGISTER = 0xE0;

template <class T>
T Member(EFI_SMM_SYSTEM_TABLE2 *Smst, UINTN Offset) {
  return *reinterpret_cast<T *>(reinterpret_cast<UINT8 *>(Smst) + Offset);
}

UINT8 PortIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %%dx, %%al" : "=a"(Value) : "d"(Port));
  return Value;
}

struct Registered {
  EFI_SMM_HANDLER_ENTRY_POINT2 Function;
  EFI_SMM_SX_REGISTER_CONTEXT Context;
};
Registered Handlers[4];
UINTN HandlerCount;
bool Fired;
UINT64 SupportService;

bool SameGuid(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *a = reinterpret_cast<const UINT8 *>(A), *b = reinterpret_cast<const UINT8 *>(B);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool IsPchSetup(const CHAR16 *Name) {
  const CHAR16 Expected[] = u"PchSetup";
  for (UINTN i = 0; i < sizeof(Expected) / sizeof(CHAR16); ++i) {
    if (Name[i] != Expected[i]) return false;
  }
  return true;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 *Attributes,
                              UINTN *DataSize, VOID *Data) {
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsPchSetup(Name) || !SameGuid(Vendor, &sim::guids::PCH_SETUP_VENDOR)) return EFI_NOT_FOUND;
  if (*DataSize < PCH_SETUP_SIZE) {
    *DataSize = PCH_SETUP_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  volatile UINT8 *Bytes = static_cast<UINT8 *>(Data);
  for (UINTN i = 0; i < PCH_SETUP_SIZE; ++i) Bytes[i] = 0;
  Bytes[OPTION_OFFSET] = COMPANION_OPTION;
  *DataSize = PCH_SETUP_SIZE;
  if (Attributes != nullptr) *Attributes = 7;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *,
                             EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                             const EFI_SMM_SX_REGISTER_CONTEXT *Context, EFI_HANDLE *Handle) {
  if (Function == nullptr || Context == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  if (HandlerCount == sizeof(Handlers) / sizeof(Handlers[0])) return EFI_OUT_OF_RESOURCES;
  Handlers[HandlerCount] = {Function, *Context};
  *Handle = &Handlers[HandlerCount++];
  return EFI_SUCCESS;
}

// Every SMI: when port 0xB2 holds the trigger, once per write, the S5-entry handlers run.
EFI_STATUS EFIAPI OnSmi(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  if (PortIn8(APM_CONTROL_PORT) != S5_TRIGGER) {
    Fired = false;
    return EFI_SUCCESS;
  }
  if (Fired) return EFI_SUCCESS;
  Fired = true;
  for (UINTN i = 0; i < HandlerCount; ++i) {
    if (Handlers[i].Context.Type == SxS5 && Handlers[i].Context.Phase == SxEntry) {
      (void)Handlers[i].Function(&Handlers[i], &Handlers[i].Context, nullptr, nullptr);
    }
  }
  return EFI_SUCCESS;
}

EFI_RUNTIME_SERVICES Runtime;
EFI_SMM_SX_DISPATCH2_PROTOCOL SxDispatch;

}  // namespace

extern "C" EFI_STATUS EFIAPI CompanionEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(
      &sim::guids::SMM_BASE2, nullptr, reinterpret_cast<VOID **>(&SmmBase2));
  if (EFI_ERROR(Status)) return Status;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status)) return Status;

  Runtime.Hdr.Signature = 0x56524553544e5552ULL;  // "RUNTSERV"
  Runtime.GetVariable = GetVariable;
  Status = Member<SMM_INSTALL_CONFIGURATION_TABLE>(Smst, SMST_INSTALL_CONFIGURATION_TABLE)(
      Smst, &sim::guids::SMM_RUNTIME_TABLE, &Runtime, sizeof(Runtime));
  if (EFI_ERROR(Status)) return Status;
  SxDispatch.Register = SxRegister;
  EFI_HANDLE Handle = nullptr;
  Status = Member<SMM_INSTALL_PROTOCOL_INTERFACE>(Smst, SMST_INSTALL_PROTOCOL_INTERFACE)(
      &Handle, &sim::guids::SMM_SX_DISPATCH2, EFI_NATIVE_INTERFACE, &SxDispatch);
  if (EFI_ERROR(Status)) return Status;
  Handle = nullptr;
  Status = Member<SMM_INSTALL_PROTOCOL_INTERFACE>(Smst, SMST_INSTALL_PROTOCOL_INTERFACE)(
      &Handle, &sim::guids::SUPPORT_SERVICE, EFI_NATIVE_INTERFACE, &SupportService);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Dispatch = nullptr;
  return Member<SMI_HANDLER_REGISTER>(Smst, SMST_SMI_HANDLER_REGISTER)(OnSmi, nullptr, &Dispatch);
}

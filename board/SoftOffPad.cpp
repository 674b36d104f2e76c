// SPDX-License-Identifier: BSD-2-Clause-Patent
// Soft-off pad control: the driver entry that reads the option and the S5-entry handler.
#include "board/SoftOffPad.h"

#include "include/Guids.h"
#include "include/Hardware.h"
#include "services/DebugLog.h"
#include "services/DriverServices.h"

UINT8 SoftOffPadOption;

namespace {

// PCH private configuration space: a window of 64 KiB ports; the pad's first configuration
// dword is at offset 0x0800 of the GPIO community on port 0x6E.
constexpr UINTN PCH_PRIVATE_CONFIG_WINDOW = 0xFD000000;
constexpr UINTN PCH_PRIVATE_CONFIG_ADDRESS(UINTN Port, UINTN Offset) {
  return PCH_PRIVATE_CONFIG_WINDOW + (Port << 16) + Offset;
}
constexpr UINTN SOFT_OFF_PAD_REGISTER = PCH_PRIVATE_CONFIG_ADDRESS(0x6E, 0x0800);
static_assert(SOFT_OFF_PAD_REGISTER == 0xFD6E0800);

// Pad configuration dword 0: bit 0 the output level, bit 8 output buffer disabled (clear here),
// bit 9 input buffer disabled, bits 10 to 12 the pad mode (0: GPIO), bits 25 and 26 the receive
// trigger (2: off).
constexpr UINT32 PAD_OUTPUT_HIGH = 1u << 0;
constexpr UINT32 PAD_INPUT_BUFFER_DISABLED = 1u << 9;
constexpr UINT32 PAD_MODE_GPIO = 0u << 10;
constexpr UINT32 PAD_RECEIVE_TRIGGER_OFF = 2u << 25;
constexpr UINT32 SOFT_OFF_PAD_LOW =
    PAD_RECEIVE_TRIGGER_OFF | PAD_MODE_GPIO | PAD_INPUT_BUFFER_DISABLED;
constexpr UINT32 SOFT_OFF_PAD_HIGH = SOFT_OFF_PAD_LOW | PAD_OUTPUT_HIGH;
static_assert(SOFT_OFF_PAD_LOW == 0x04000200 && SOFT_OFF_PAD_HIGH == 0x04000201);

constexpr CHAR16 PCH_SETUP_NAME[] = u"PchSetup";
constexpr UINTN PCH_SETUP_SIZE = 0x8A0;
constexpr UINTN SOFT_OFF_PAD_OPTION_OFFSET = 0x89D;

// Reads PchSetup and stores the option byte. The buffer lives on this function's own frame, so
// that the SMM stack is free of it again before the handler is registered.
[[nodiscard]] __attribute__((noinline)) EFI_STATUS ReadSoftOffPadOption() {
  UINT8 Setup[PCH_SETUP_SIZE];
  UINTN Size = sizeof(Setup);
  const EFI_STATUS Status = DRIVER_SERVICES.RuntimeServices->GetVariable(
      PCH_SETUP_NAME, &PCH_SETUP_VENDOR_GUID, nullptr, &Size, Setup);
  if (EFI_ERROR(Status)) {
    Log("PchSetup not read, status", Status);
    return Status;
  }
  // A shorter variable does not reach the option; the buffer beyond it was never written.
  SoftOffPadOption = Size > SOFT_OFF_PAD_OPTION_OFFSET ? Setup[SOFT_OFF_PAD_OPTION_OFFSET] : 0;
  Log(SoftOffPadOption != 0 ? "PchSetup option, pad high at S5:" : "PchSetup option, pad low at S5:",
      SoftOffPadOption);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI SoftOffPadEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const EFI_STATUS Status = InitDriverServices(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    Log("driver services not ready, status", Status);
    return Status;
  }
  if (EFI_ERROR(ReadSoftOffPadOption())) return EFI_NOT_FOUND;
  return RunWhenInSmm(ImageHandle, SystemTable, RegisterSoftOffHandler);
}

EFI_STATUS EFIAPI RegisterSoftOffHandler(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = DRIVER_SERVICES.BootServices->LocateProtocol(
      &EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&SmmBase2));
  Status = LocatedInterface(Status, SmmBase2);
  if (EFI_ERROR(Status)) return Status;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status)) return Status;
  EFI_SMM_SX_DISPATCH2_PROTOCOL *SxDispatch = nullptr;
  Status = Smst->SmmLocateProtocol(&EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID, nullptr,
                                   reinterpret_cast<VOID **>(&SxDispatch));
  Status = LocatedInterface(Status, SxDispatch);
  if (EFI_ERROR(Status)) return Status;
  const EFI_SMM_SX_REGISTER_CONTEXT Context = {SxS5, SxEntry};
  EFI_HANDLE DispatchHandle = nullptr;
  Status = SxDispatch->Register(SxDispatch, SoftOffHandler, &Context, &DispatchHandle);
  Log("S5 handler registered, status", Status);
  return Status;
}

EFI_STATUS EFIAPI SoftOffHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  MemWrite32(SOFT_OFF_PAD_REGISTER, SoftOffPadOption != 0 ? SOFT_OFF_PAD_HIGH : SOFT_OFF_PAD_LOW);
  // The level once more, for the log alone, so that the store keeps its line of its own.
  Log("S5 wrote pad 0xFD6E0800:", SoftOffPadOption != 0 ? SOFT_OFF_PAD_HIGH : SOFT_OFF_PAD_LOW);
  return EFI_SUCCESS;
}
}

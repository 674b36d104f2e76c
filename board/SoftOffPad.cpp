#include "SoftOffPad.h"
#include "../include/Guids.h"
#include "../include/Hardware.h"
#include "../services/DriverServices.h"

UINT8 SoftOffPadOption;

namespace {

// PCH private configuration space, port 0x6E, offset 0x0800: the pad's first configuration dword.
constexpr UINTN SOFT_OFF_PAD_REGISTER = 0xFD6E0800;
// GPIO mode, output buffer on, input buffer off; bit 0 is the output level.
constexpr UINT32 SOFT_OFF_PAD_LOW = 0x04000200;
constexpr UINT32 SOFT_OFF_PAD_HIGH = 0x04000201;

constexpr CHAR16 PCH_SETUP_NAME[] = u"PchSetup";
constexpr UINTN PCH_SETUP_SIZE = 0x8A0;
constexpr UINTN SOFT_OFF_PAD_OPTION_OFFSET = 0x89D;

}  // namespace

extern "C" {

EFI_STATUS EFIAPI SoftOffPadEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = InitDriverServices(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;

  UINT8 Setup[PCH_SETUP_SIZE];
  UINTN Size = sizeof(Setup);
  Status = DRIVER_SERVICES.RuntimeServices->GetVariable(PCH_SETUP_NAME, &PCH_SETUP_VENDOR_GUID,
                                                       nullptr, &Size, Setup);
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  // A shorter variable does not reach the option; the buffer beyond it was never written.
  SoftOffPadOption = Size > SOFT_OFF_PAD_OPTION_OFFSET ? Setup[SOFT_OFF_PAD_OPTION_OFFSET] : 0;

  return RunWhenInSmm(ImageHandle, SystemTable, RegisterSoftOffHandler);
}

EFI_STATUS EFIAPI RegisterSoftOffHandler(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = DRIVER_SERVICES.BootServices->LocateProtocol(
      &EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&SmmBase2));
  if (EFI_ERROR(Status)) return Status;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status)) return Status;
  EFI_SMM_SX_DISPATCH2_PROTOCOL *SxDispatch = nullptr;
  Status = Smst->SmmLocateProtocol(&EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID, nullptr,
                                   reinterpret_cast<VOID **>(&SxDispatch));
  if (EFI_ERROR(Status)) return Status;
  const EFI_SMM_SX_REGISTER_CONTEXT Context = {SxS5, SxEntry};
  EFI_HANDLE DispatchHandle = nullptr;
  return SxDispatch->Register(SxDispatch, SoftOffHandler, &Context, &DispatchHandle);
}

EFI_STATUS EFIAPI SoftOffHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  MemWrite32(SOFT_OFF_PAD_REGISTER, SoftOffPadOption != 0 ? SOFT_OFF_PAD_HIGH : SOFT_OFF_PAD_LOW);
  return EFI_SUCCESS;
}

}

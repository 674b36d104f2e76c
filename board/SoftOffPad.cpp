// SPDX-License-Identifier: BSD-2-Clause-Patent
// Soft-off pad control: the driver entry that reads the option and the S5-entry handler.
#include "board/SoftOffPad.h"

#include "include/BoardPcds.h"
#include "include/Guids.h"
#include "include/Hardware.h"
#include "services/DebugLog.h"
#include "services/DriverServices.h"

UINT8 SoftOffPadOption;
BOARDSMM_PATCHABLE UINT32 *SoftOffPadLevel;

namespace {

constexpr CHAR16 PCH_SETUP_NAME[] = u"PchSetup";
// The board's pad register, as the image holds it.
constexpr BOARDSMM_PATCHABLE UINT32 &SOFT_OFF_PAD_REGISTER =
    _gPcd_BinaryPatch_PcdSoftOffPadRegister;

// Reads PchSetup and stores the option byte. The buffer lives on this function's own frame, so
// that the SMM stack is free of it again before the handler is registered.
[[nodiscard]] __attribute__((noinline)) EFI_STATUS ReadSoftOffPadOption() {
  UINT8 Setup[PCH_SETUP_READ_SIZE];
  UINTN Size = sizeof(Setup);
  const EFI_STATUS Status = DRIVER_SERVICES.RuntimeServices->GetVariable(
      PCH_SETUP_NAME, &PCH_SETUP_VENDOR_GUID, nullptr, &Size, Setup);
  if (EFI_ERROR(Status)) {
    Log("PchSetup not read, status", Status);
    return Status;
  }
  // A shorter variable does not reach the option; the buffer beyond it was never written. The
  // load refuses an offset beyond the buffer; this read never goes there either.
  const UINTN Offset = _gPcd_BinaryPatch_PcdSoftOffPadOptionOffset;
  if (Size <= Offset) LogPair("PchSetup shorter than the option: size", Size, ", offset", Offset);
  SoftOffPadOption = Size > Offset && Offset < sizeof(Setup) ? Setup[Offset] : 0;
  SoftOffPadLevel = SoftOffPadOption != 0 ? &_gPcd_BinaryPatch_PcdSoftOffPadHigh
                                          : &_gPcd_BinaryPatch_PcdSoftOffPadLow;
  Log(SoftOffPadOption != 0 ? "PchSetup option, pad high at S5:"
                            : "PchSetup option, pad low at S5:",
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
  if (!Located(Status, SmmBase2)) return Status;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status)) return Status;
  EFI_SMM_SX_DISPATCH2_PROTOCOL *SxDispatch = nullptr;
  Status = Smst->SmmLocateProtocol(&EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID, nullptr,
                                   reinterpret_cast<VOID **>(&SxDispatch));
  if (!Located(Status, SxDispatch)) return Status;
  const EFI_SMM_SX_REGISTER_CONTEXT Context = {SxS5, SxEntry};
  EFI_HANDLE DispatchHandle = nullptr;
  Status = SxDispatch->Register(SxDispatch, SoftOffHandler, &Context, &DispatchHandle);
  Log("S5 handler registered, status", Status);
  return Status;
}

EFI_STATUS EFIAPI SoftOffHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  MemWrite32(SOFT_OFF_PAD_REGISTER, *SoftOffPadLevel);
  // Both once more, for the log alone, so that the store keeps its line of its own.
  if constexpr (DEBUG_LOG) LogPair("S5 wrote pad", SOFT_OFF_PAD_REGISTER, ":", *SoftOffPadLevel);
  return EFI_SUCCESS;
}
}

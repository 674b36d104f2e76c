// SPDX-License-Identifier: BSD-2-Clause-Patent
// Registration and cancellation of the SMM exit-boot-services notification.
#include "entry/ExitBootServicesNotify.h"

#include "include/Guids.h"
#include "services/DebugLog.h"

extern "C" {

EXIT_BOOT_SERVICES_NOTIFY ExitBootServicesNotify;

// Uses references of its own, not those of LOAD_SERVICES; an InSmm that fails counts as FALSE.
EFI_STATUS RegisterExitBootServicesNotify(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(
      &EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&SmmBase2));
  if (!Located(Status, SmmBase2)) return EFI_SUCCESS;
  BOOLEAN InSmram = FALSE;
  (void)SmmBase2->InSmm(SmmBase2, &InSmram);
  if (!InSmram) return EFI_SUCCESS;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status) || Smst == nullptr) return EFI_SUCCESS;
  VOID *Registration = nullptr;
  Status = Smst->SmmRegisterProtocolNotify(&EXIT_BOOT_SERVICES_SMM_NOTIFY_GUID,
                                           OnSmmExitBootServices, &Registration);
  if (!EFI_ERROR(Status)) ExitBootServicesNotify = {Smst, Registration};
  Log("exit-boot-services notification, status", Status);
  return EFI_SUCCESS;
}

// A NULL function cancels the registration it is given.
void CancelExitBootServicesNotify(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (ExitBootServicesNotify.Registration == nullptr) return;
  (void)ExitBootServicesNotify.Smst->SmmRegisterProtocolNotify(
      &EXIT_BOOT_SERVICES_SMM_NOTIFY_GUID, nullptr, &ExitBootServicesNotify.Registration);
  ExitBootServicesNotify = {};
}

EFI_STATUS EFIAPI OnSmmExitBootServices(const EFI_GUID *, VOID *, EFI_HANDLE) {
  return EFI_SUCCESS;
}
}

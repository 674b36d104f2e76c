// SPDX-License-Identifier: BSD-2-Clause-Patent
// The load-time captures of the boot services and the SMST.
#include "services/LoadServices.h"

#include "include/Guids.h"
#include "services/DebugLog.h"

extern "C" {

LOAD_SERVICES_RECORD LOAD_SERVICES;

EFI_STATUS CaptureBootServices(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  LOAD_SERVICES.BootServices = SystemTable->BootServices;
  return EFI_SUCCESS;
}

// Statuses are not examined; a protocol that was not found leaves the SMST NULL.
EFI_STATUS CaptureSmst(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  (void)LOAD_SERVICES.BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<VOID **>(&SmmBase2));
  if (SmmBase2 != nullptr) (void)SmmBase2->GetSmstLocation(SmmBase2, &LOAD_SERVICES.Smst);
  Log(LOAD_SERVICES.Smst != nullptr ? "SMST found" : "SMST not found");
  return EFI_SUCCESS;
}
}

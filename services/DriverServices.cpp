// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver-library bootstrap: system table, SMM base, SMST, SMM runtime services, support
// service.
#include "services/DriverServices.h"

#include "include/Guids.h"

DRIVER_SERVICES_RECORD DRIVER_SERVICES;

namespace {

// The first system table given to the library is kept for good.
void CaptureSystemTable(EFI_SYSTEM_TABLE *SystemTable) {
  if (DRIVER_SERVICES.SystemTable != nullptr) return;
  DRIVER_SERVICES.SystemTable = SystemTable;
  DRIVER_SERVICES.BootServices = SystemTable->BootServices;
  DRIVER_SERVICES.RuntimeServices = SystemTable->RuntimeServices;
}

// Whether the SMM base was found; Status says how it went.
[[nodiscard]] bool LocateSmmBase(EFI_STATUS &Status) {
  Status = DRIVER_SERVICES.BootServices->LocateProtocol(
      &EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&DRIVER_SERVICES.SmmBase2));
  return Located(Status, DRIVER_SERVICES.SmmBase2);
}

// An InSmm that fails to answer counts as outside SMM.
bool InSmm() {
  BOOLEAN InSmram = FALSE;
  (void)DRIVER_SERVICES.SmmBase2->InSmm(DRIVER_SERVICES.SmmBase2, &InSmram);
  return InSmram != FALSE;
}

[[nodiscard]] EFI_STATUS LocateSupportService() {
  if (DRIVER_SERVICES.SupportService != nullptr) return EFI_SUCCESS;
  EFI_STATUS Status = DRIVER_SERVICES.Smst->SmmLocateProtocol(
      &SUPPORT_SERVICE_PROTOCOL_GUID, nullptr, &DRIVER_SERVICES.SupportService);
  if (EFI_ERROR(Status)) DRIVER_SERVICES.SupportService = nullptr;
  return Status;
}

// Inside SMM: the SMST, then the SMM copy of the runtime services when one is published.
[[nodiscard]] EFI_STATUS AttachSmst() {
  EFI_STATUS Status =
      DRIVER_SERVICES.SmmBase2->GetSmstLocation(DRIVER_SERVICES.SmmBase2, &DRIVER_SERVICES.Smst);
  if (EFI_ERROR(Status)) return Status;
  if (EFI_RUNTIME_SERVICES *SmmRuntime = FindSmmRuntimeServices()) {
    DRIVER_SERVICES.RuntimeServices = SmmRuntime;
  }
  return EFI_SUCCESS;
}

// The bootstrap of both entries: the SMM base once (without Function) or anew, then inside SMM
// the SMST and the support service, and last Function, whose status is the result; without
// Function the support service's status is.
EFI_STATUS Bootstrap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                     EFI_IMAGE_ENTRY_POINT Function) {
  CaptureSystemTable(SystemTable);
  EFI_STATUS Status = EFI_SUCCESS;
  if ((Function != nullptr || DRIVER_SERVICES.SmmBase2 == nullptr) && !LocateSmmBase(Status))
    return Status;
  if (!InSmm()) return Status;
  Status = AttachSmst();
  if (EFI_ERROR(Status)) return Status;
  Status = LocateSupportService();
  if (Function == nullptr) return Status;
  return Function(ImageHandle, SystemTable);
}

}  // namespace

extern "C" {

EFI_STATUS InitDriverServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return Bootstrap(ImageHandle, SystemTable, nullptr);
}

EFI_STATUS RunWhenInSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                        EFI_IMAGE_ENTRY_POINT Function) {
  return Bootstrap(ImageHandle, SystemTable, Function);
}

EFI_RUNTIME_SERVICES *FindSmmRuntimeServices() {
  const EFI_SMM_SYSTEM_TABLE2 *Smst = DRIVER_SERVICES.Smst;
  if (Smst == nullptr) return nullptr;
  for (UINTN i = 0; i < Smst->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &Entry = Smst->SmmConfigurationTable[i];
    if (GuidEquals(&Entry.VendorGuid, &SMM_RUNTIME_TABLE_GUID)) {
      return static_cast<EFI_RUNTIME_SERVICES *>(Entry.VendorTable);
    }
  }
  return nullptr;
}
}

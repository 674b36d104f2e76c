// The driver library's references to the firmware, bootstrapped in SMM.
#pragma once
#include "../framework/Entry.h"

struct DRIVER_SERVICES_RECORD {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  VOID *SupportService;
};

extern "C" {
extern DRIVER_SERVICES_RECORD DRIVER_SERVICES;

EFI_STATUS InitDriverServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RunWhenInSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                        EFI_IMAGE_ENTRY_POINT Function);
EFI_RUNTIME_SERVICES *FindSmmRuntimeServices();
}

// Image entry, load-time initialisers and finalisers, and the module's exit rule.
#pragma once
#include "../firmware/Smm.h"
#include "JumpContext.h"

// Service references captured by the load-time initialisers.
struct LOAD_SERVICES_RECORD {
  EFI_BOOT_SERVICES *BootServices;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
};

// The exit-boot-services notification, kept so that a failed load can cancel it.
struct EXIT_BOOT_SERVICES_NOTIFY {
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  VOID *Registration;
};

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);

extern "C" {
extern LOAD_SERVICES_RECORD LOAD_SERVICES;
extern EXIT_BOOT_SERVICES_NOTIFY ExitBootServicesNotify;
extern EFI_STATUS OverallStatus;
extern JUMP_CONTEXT EntryContext;

EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[noreturn]] void EndDriverEntry(EFI_STATUS Status);
void RunLoadInitializers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void RunLoadFinalizers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI OnSmmExitBootServices(const EFI_GUID *Protocol, VOID *Interface,
                                        EFI_HANDLE Handle);
}

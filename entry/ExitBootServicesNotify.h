// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMM exit-boot-services notification: registered at load, cancelled if the load fails.
#pragma once
#include "firmware/Smm.h"

// The registration, kept so that a failed load can cancel it.
struct EXIT_BOOT_SERVICES_NOTIFY {
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  VOID *Registration;
};

extern "C" {
extern EXIT_BOOT_SERVICES_NOTIFY ExitBootServicesNotify;

// The ExitBootServicesNotify stage: registers OnSmmExitBootServices, in SMM only, with
// references of its own. Always EFI_SUCCESS: the load goes on without the notification.
EFI_STATUS RegisterExitBootServicesNotify(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Its undo: cancels the registration, so no callback stays registered into a freed image.
void CancelExitBootServicesNotify(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The notification itself does nothing.
EFI_STATUS EFIAPI OnSmmExitBootServices(const EFI_GUID *Protocol, VOID *Interface,
                                        EFI_HANDLE Handle);
}

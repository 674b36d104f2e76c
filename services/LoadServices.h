// SPDX-License-Identifier: BSD-2-Clause-Patent
// Service references captured by the first two load-time initialisers, for the SMRAM-aware pool.
#pragma once
#include "firmware/Smm.h"

struct LOAD_SERVICES_RECORD {
  EFI_BOOT_SERVICES *BootServices;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
};

extern "C" {
extern LOAD_SERVICES_RECORD LOAD_SERVICES;

// The CaptureBootServices stage: the boot services of the entry point's system table. Always
// EFI_SUCCESS.
EFI_STATUS CaptureBootServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The CaptureSmst stage: the SMST, through the SMM base protocol; NULL when either cannot be had.
// Always EFI_SUCCESS.
EFI_STATUS CaptureSmst(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// Soft-off pad control: on every S5 entry, drive one PCH GPIO pad to the level set up in PchSetup.
#pragma once
#include "firmware/Smm.h"
#include "include/BoardPcds.h"

extern "C" {
// The option byte of PchSetup: non-zero drives the pad high.
extern UINT8 SoftOffPadOption;
// The pad value the handler writes, chosen by the option once it is read: the board's low or high
// value, read from the image at every S5 entry.
extern BOARDSMM_PATCHABLE UINT32 *SoftOffPadLevel;

// The driver entry: bootstrap, read the option, register the handler in SMM.
[[nodiscard]] EFI_STATUS EFIAPI SoftOffPadEntry(EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE *SystemTable);
// Registers SoftOffHandler for the entry phase of S5; run through RunWhenInSmm.
[[nodiscard]] EFI_STATUS EFIAPI RegisterSoftOffHandler(EFI_HANDLE ImageHandle,
                                                       EFI_SYSTEM_TABLE *SystemTable);
// The S5-entry handler: one write of the pad's configuration register.
EFI_STATUS EFIAPI SoftOffHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                 UINTN *CommBufferSize);
}

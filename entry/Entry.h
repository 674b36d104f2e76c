// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image entry point, the module's exit rule and the steps it runs around the driver entry.
#pragma once
#include "entry/JumpContext.h"
#include "firmware/SystemTable.h"

extern "C" {
extern EFI_STATUS OverallStatus;
extern JUMP_CONTEXT EntryContext;

// Called once by the SMM core: initialisers, the driver entry, finalisers when it failed.
[[nodiscard]] EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable);
// Applies the exit rule to the driver entry's status and resumes the entry point.
[[noreturn]] void EndDriverEntry(EFI_STATUS Status);

// The module's composition, in entry/LoadOrder.cpp: the initialisers in order, stopping at
// the first that fails, with its status; the undo of those that ran, in reverse.
[[nodiscard]] EFI_STATUS RunLoadInitializers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void RunLoadFinalizers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS RunDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

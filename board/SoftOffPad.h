// Soft-off pad control: on every S5 entry, drive one PCH GPIO pad to the level set up in PchSetup.
#pragma once
#include "../firmware/Smm.h"

extern "C" {
extern UINT8 SoftOffPadOption;

EFI_STATUS EFIAPI SoftOffPadEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI RegisterSoftOffHandler(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SoftOffHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                 UINTN *CommBufferSize);
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image entry point and the exit rule that forms the module's status.
#include "entry/Entry.h"

#include "services/DebugLog.h"

namespace {
constexpr UINTN RESUME_VALUE = ~static_cast<UINTN>(0);
}  // namespace

extern "C" {

EFI_STATUS OverallStatus;
JUMP_CONTEXT EntryContext;

// A success or warning replaces the overall status, and so does any status while it is an error.
void EndDriverEntry(EFI_STATUS Status) {
  Log("driver entry status", Status);
  if (!EFI_ERROR(Status) || EFI_ERROR(OverallStatus)) OverallStatus = Status;
  ResumeJumpContext(&EntryContext, RESUME_VALUE);
}

EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if constexpr (DEBUG_LOG) DebugLogIdentity();
  // A failed initialiser ends the load with its status, before the driver entry.
  OverallStatus = RunLoadInitializers(ImageHandle, SystemTable);
  if (!EFI_ERROR(OverallStatus)) {
    OverallStatus = EFI_LOAD_ERROR;
    if (SaveJumpContext(&EntryContext) == 0) {
      EndDriverEntry(RunDriverEntry(ImageHandle, SystemTable));
    }
  }
  const EFI_STATUS Result = OverallStatus;
  if (EFI_ERROR(Result)) RunLoadFinalizers(ImageHandle, SystemTable);
  Log("load status", Result);
  return Result;
}
}

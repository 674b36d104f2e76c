// SPDX-License-Identifier: BSD-2-Clause-Patent
// The module's composition: its load-time steps in order, each with its undo, and its driver entry.
#include "board/SoftOffPad.h"
#include "board/SpiPeripheral.h"
#include "framework/Entry.h"
#include "framework/ExitBootServicesNotify.h"
#include "services/DebugLog.h"
#include "services/LoadServices.h"
#include "services/SmramPool.h"

namespace {

typedef void (*LOAD_STEP)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// An initialiser, and what a failed load runs to undo it (NULL: nothing).
struct LOAD_STAGE {
  LOAD_STEP Initialize;
  LOAD_STEP Undo;
};

void SmramRanges(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  LoadSmramRanges();
  Log("SMRAM ranges", SMRAM_RANGE_TABLE.Count);
}
void ReleaseSmramRanges(EFI_HANDLE, EFI_SYSTEM_TABLE *) { FreeSmramRanges(); }
void SpiPeripheral(EFI_HANDLE, EFI_SYSTEM_TABLE *) { SpiDeviceCheck(); }

// The load-time initialisers, in the order they run; a failed load undoes them in reverse.
constexpr LOAD_STAGE LoadStages[] = {
    {CaptureBootServices, nullptr},
    {CaptureSmst, nullptr},
    {SmramRanges, ReleaseSmramRanges},
    {SpiPeripheral, nullptr},
    {RegisterExitBootServicesNotify, CancelExitBootServicesNotify},
};
constexpr UINTN STAGE_COUNT = sizeof(LoadStages) / sizeof(LoadStages[0]);
// What the DEBUG image's log calls each stage.
constexpr const char *LoadStageNames[] = {"CaptureBootServices", "CaptureSmst", "SmramRanges",
                                          "SpiPeripheral", "ExitBootServicesNotify"};
static_assert(sizeof(LoadStageNames) / sizeof(LoadStageNames[0]) == STAGE_COUNT);

}  // namespace

extern "C" {

void RunLoadInitializers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN i = 0; i < STAGE_COUNT; ++i) {
    LogName("init", LoadStageNames[i]);
    LoadStages[i].Initialize(ImageHandle, SystemTable);
  }
}

void RunLoadFinalizers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN i = STAGE_COUNT; i-- != 0;) {
    if (LoadStages[i].Undo == nullptr) continue;
    LogName("undo", LoadStageNames[i]);
    LoadStages[i].Undo(ImageHandle, SystemTable);
  }
}

EFI_STATUS RunDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Log("driver entry");
  return SoftOffPadEntry(ImageHandle, SystemTable);
}
}

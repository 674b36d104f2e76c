// SPDX-License-Identifier: BSD-2-Clause-Patent
// The module's composition: its load-time steps in order, each with its undo, and its driver entry.
#include "board/BoardCheck.h"
#include "board/SoftOffPad.h"
#include "board/SpiPeripheral.h"
#include "entry/Entry.h"
#include "entry/ExitBootServicesNotify.h"
#include "services/DebugLog.h"
#include "services/LoadServices.h"
#include "services/SmramPool.h"

namespace {

typedef EFI_STATUS (*LOAD_STEP)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef void (*UNDO_STEP)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// An initialiser, what a failed load runs to undo it (NULL: nothing), and, in the DEBUG image
// alone, what its log calls the stage: the RELEASE image, which logs nothing, holds no name.
struct LOAD_STAGE {
  LOAD_STEP Initialize;
  UNDO_STEP Undo;
#if defined(BOARDSMM_DEBUG_LOG)
  const char *Name;
#endif
};
#if defined(BOARDSMM_DEBUG_LOG)
#define STAGE(Initialize, Undo, Name) \
  { Initialize, Undo, Name }
constexpr const char *StageName(const LOAD_STAGE &Stage) { return Stage.Name; }
#else
#define STAGE(Initialize, Undo, Name) \
  { Initialize, Undo }
constexpr const char *StageName(const LOAD_STAGE &) { return nullptr; }
#endif

// The SMRAM ranges, which the board check and every pool release read.
EFI_STATUS SmramRanges(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  LoadSmramRanges();
  Log("SMRAM ranges", SMRAM_RANGE_TABLE.Count);
  return EFI_SUCCESS;
}

// The board's values, checked against the ranges before the first hardware access: a value the
// module cannot use fails the load here, and so do ranges the platform reported that the table
// could not take, against which nothing can be checked.
EFI_STATUS BoardPcds(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return CheckBoardPcds(); }
void ReleaseSmramRanges(EFI_HANDLE, EFI_SYSTEM_TABLE *) { FreeSmramRanges(); }
EFI_STATUS SpiPeripheral(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  SpiDeviceCheck();
  return EFI_SUCCESS;
}

// The load-time initialisers, in the order they run; a failed load undoes them in reverse.
constexpr LOAD_STAGE LoadStages[] = {
    STAGE(CaptureBootServices, nullptr, "CaptureBootServices"),
    STAGE(CaptureSmst, nullptr, "CaptureSmst"),
    STAGE(SmramRanges, ReleaseSmramRanges, "SmramRanges"),
    STAGE(BoardPcds, nullptr, "BoardPcds"),
    STAGE(SpiPeripheral, nullptr, "SpiPeripheral"),
    STAGE(RegisterExitBootServicesNotify, CancelExitBootServicesNotify, "ExitBootServicesNotify"),
};
#undef STAGE
constexpr UINTN STAGE_COUNT = sizeof(LoadStages) / sizeof(LoadStages[0]);

// How many stages have run, the one that failed among them, so that a load stopped part-way
// undoes only those.
UINTN StagesRun;

}  // namespace

extern "C" {

EFI_STATUS RunLoadInitializers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const LOAD_STAGE *Stage = LoadStages;
  EFI_STATUS Status;
  do {
    LogName("init", StageName(*Stage));
    Status = (Stage++)->Initialize(ImageHandle, SystemTable);
  } while (!EFI_ERROR(Status) && Stage != LoadStages + STAGE_COUNT);
  StagesRun = Stage - LoadStages;
  return Status;
}

void RunLoadFinalizers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN i = StagesRun; i-- != 0;) {
    if (LoadStages[i].Undo == nullptr) continue;
    LogName("undo", StageName(LoadStages[i]));
    LoadStages[i].Undo(ImageHandle, SystemTable);
  }
}

EFI_STATUS RunDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Log("driver entry");
  return SoftOffPadEntry(ImageHandle, SystemTable);
}
}

#include "Entry.h"
#include "../board/SoftOffPad.h"
#include "../board/SpiPeripheral.h"
#include "../include/Guids.h"
#include "../services/SmramPool.h"

extern "C" {
LOAD_SERVICES_RECORD LOAD_SERVICES;
EXIT_BOOT_SERVICES_NOTIFY ExitBootServicesNotify;
EFI_STATUS OverallStatus;
JUMP_CONTEXT EntryContext;
}

namespace {

typedef void (*LOAD_STEP)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

constexpr UINTN RESUME_VALUE = ~static_cast<UINTN>(0);

void CaptureBootServices(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  LOAD_SERVICES.BootServices = SystemTable->BootServices;
}

// Statuses are not examined; a protocol that was not found leaves the SMST NULL.
void CaptureSmst(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  LOAD_SERVICES.BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr,
                                             reinterpret_cast<VOID **>(&SmmBase2));
  if (SmmBase2 != nullptr) SmmBase2->GetSmstLocation(SmmBase2, &LOAD_SERVICES.Smst);
}

// Uses references of its own, not those of LOAD_SERVICES.
void RegisterExitBootServicesNotify(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(
      &EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&SmmBase2));
  if (EFI_ERROR(Status) || SmmBase2 == nullptr) return;
  BOOLEAN InSmram = FALSE;
  SmmBase2->InSmm(SmmBase2, &InSmram);
  if (!InSmram) return;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status) || Smst == nullptr) return;
  VOID *Registration = nullptr;
  Status = Smst->SmmRegisterProtocolNotify(&EXIT_BOOT_SERVICES_SMM_NOTIFY_GUID,
                                           OnSmmExitBootServices, &Registration);
  if (!EFI_ERROR(Status)) ExitBootServicesNotify = {Smst, Registration};
}

// A failed load must leave no callback registered into the image the SMM core frees.
void CancelExitBootServicesNotify(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (ExitBootServicesNotify.Registration == nullptr) return;
  ExitBootServicesNotify.Smst->SmmRegisterProtocolNotify(&EXIT_BOOT_SERVICES_SMM_NOTIFY_GUID,
                                                         nullptr,
                                                         &ExitBootServicesNotify.Registration);
  ExitBootServicesNotify = {};
}

// The load-time initialisers, in the order they run.
constexpr LOAD_STEP LoadInitializers[] = {
    CaptureBootServices,
    CaptureSmst,
    [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { LoadSmramRanges(); },
    [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { SpiDeviceCheck(); },
    RegisterExitBootServicesNotify,
};

// The finalisers, run only when the load fails.
constexpr LOAD_STEP LoadFinalizers[] = {
    CancelExitBootServicesNotify,
    [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { FreeSmramRanges(); },
};

template <UINTN N>
void RunSteps(const LOAD_STEP (&Steps)[N], EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (LOAD_STEP Step : Steps) Step(ImageHandle, SystemTable);
}

}  // namespace

extern "C" {

void RunLoadInitializers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunSteps(LoadInitializers, ImageHandle, SystemTable);
}

void RunLoadFinalizers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunSteps(LoadFinalizers, ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI OnSmmExitBootServices(const EFI_GUID *, VOID *, EFI_HANDLE) {
  return EFI_SUCCESS;
}

// A success or warning replaces the overall status, and so does any status while it is an error.
void EndDriverEntry(EFI_STATUS Status) {
  if (!EFI_ERROR(Status) || EFI_ERROR(OverallStatus)) OverallStatus = Status;
  ResumeJumpContext(&EntryContext, RESUME_VALUE);
}

EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunLoadInitializers(ImageHandle, SystemTable);
  OverallStatus = EFI_LOAD_ERROR;
  if (SaveJumpContext(&EntryContext) == 0) {
    EndDriverEntry(SoftOffPadEntry(ImageHandle, SystemTable));
  }
  EFI_STATUS Result = OverallStatus;
  if (EFI_ERROR(Result)) RunLoadFinalizers(ImageHandle, SystemTable);
  return Result;
}

}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMRAM range table and the release of pool buffers by origin.
#include "services/SmramPool.h"

#include "include/Guids.h"
#include "services/DebugLog.h"
#include "services/LoadServices.h"

SMRAM_RANGE_TABLE_RECORD SMRAM_RANGE_TABLE;

namespace {

// Size bytes from the SMM pool into Buffer, NULL on any failure; the pool's status, or
// EFI_INVALID_PARAMETER without an SMST to ask.
EFI_STATUS AllocateFromSmmPool(UINTN Size, VOID **Buffer) {
  *Buffer = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *Smst = LOAD_SERVICES.Smst;
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS Status = Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, Buffer);
  if (EFI_ERROR(Status)) *Buffer = nullptr;
  return Status;
}

// The platform reported ranges the table does not hold: why, as an error status.
void RangesNotHeld(const char *Why, EFI_STATUS Status) {
  Log(Why, Status);
  SMRAM_RANGE_TABLE.Unheld = EFI_ERROR(Status) ? Status : EFI_INVALID_PARAMETER;
}

}  // namespace

extern "C" {

// Without the access protocol, or with no range reported, the table stays empty and that is
// all there is to know; so it does without an SMST, which PI gives only in SMM: outside it there
// is no SMM pool, and SMRAM is closed to the CPU. A fill that fails leaves no descriptors to
// trust, and a reported size beyond the buffer is cut to it.
void LoadSmramRanges() {
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  (void)LOAD_SERVICES.BootServices->LocateProtocol(&EFI_SMM_ACCESS2_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<VOID **>(&Access));
  if (Access == nullptr) return;
  UINTN Size = 0;
  (void)Access->GetCapabilities(Access, &Size, nullptr);  // stores the size it needs
  if (Size == 0 || LOAD_SERVICES.Smst == nullptr) return;
  VOID *Buffer;
  EFI_STATUS Status = AllocateFromSmmPool(Size, &Buffer);
  if (Buffer == nullptr) return RangesNotHeld("SMRAM table not allocated, status", Status);
  auto *Descriptors = static_cast<EFI_SMRAM_DESCRIPTOR *>(Buffer);
  SMRAM_RANGE_TABLE.Descriptors = Descriptors;
  const UINTN Capacity = Size;
  Status = Access->GetCapabilities(Access, &Size, Descriptors);
  if (!EFI_ERROR(Status))
    SMRAM_RANGE_TABLE.Count = (Size < Capacity ? Size : Capacity) / sizeof(EFI_SMRAM_DESCRIPTOR);
  if (SMRAM_RANGE_TABLE.Count == 0) RangesNotHeld("SMRAM ranges not filled, status", Status);
}

VOID *AllocateSmmPoolBuffer(UINTN Size) {
  VOID *Buffer;
  (void)AllocateFromSmmPool(Size, &Buffer);
  return Buffer;
}

// CpuStart <= Address < CpuStart + PhysicalSize, without overflow at the top of the space.
BOOLEAN IsSmramAddress(UINT64 Address) {
  for (UINTN i = 0; i < SMRAM_RANGE_TABLE.Count; ++i) {
    const EFI_SMRAM_DESCRIPTOR &Range = SMRAM_RANGE_TABLE.Descriptors[i];
    if (Address >= Range.CpuStart && Address - Range.CpuStart < Range.PhysicalSize) return TRUE;
  }
  return FALSE;
}

// A NULL buffer is nothing to release.
void ReleasePoolBuffer(VOID *Buffer) {
  if (Buffer == nullptr) return;
  if (IsSmramAddress(reinterpret_cast<UINTN>(Buffer))) {
    (void)LOAD_SERVICES.Smst->SmmFreePool(Buffer);
  } else {
    (void)LOAD_SERVICES.BootServices->FreePool(Buffer);
  }
}

// The table always comes from the SMM pool, whether or not the ranges it holds cover it.
void FreeSmramRanges() {
  if (SMRAM_RANGE_TABLE.Descriptors != nullptr) {
    (void)LOAD_SERVICES.Smst->SmmFreePool(SMRAM_RANGE_TABLE.Descriptors);
  }
  SMRAM_RANGE_TABLE = {};
}
}

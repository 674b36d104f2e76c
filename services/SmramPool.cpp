#include "SmramPool.h"

#include "../framework/Entry.h"
#include "Guids.h"

SMRAM_RANGE_TABLE_RECORD SMRAM_RANGE_TABLE;

extern "C" {

// Without the access protocol, an SMST or a buffer, the table stays empty. A fill that fails
// leaves no descriptors to trust, and a reported size beyond the buffer is cut to it.
void LoadSmramRanges() {
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  LOAD_SERVICES.BootServices->LocateProtocol(&EFI_SMM_ACCESS2_PROTOCOL_GUID, nullptr,
                                             reinterpret_cast<VOID **>(&Access));
  if (Access == nullptr) return;
  UINTN Size = 0;
  Access->GetCapabilities(Access, &Size, nullptr);
  if (Size == 0) return;
  auto *Descriptors = static_cast<EFI_SMRAM_DESCRIPTOR *>(AllocateSmmPoolBuffer(Size));
  if (Descriptors == nullptr) return;
  SMRAM_RANGE_TABLE.Descriptors = Descriptors;
  const UINTN Capacity = Size;
  if (EFI_ERROR(Access->GetCapabilities(Access, &Size, Descriptors))) return;
  SMRAM_RANGE_TABLE.Count = (Size < Capacity ? Size : Capacity) / sizeof(EFI_SMRAM_DESCRIPTOR);
}

VOID *AllocateSmmPoolBuffer(UINTN Size) {
  EFI_SMM_SYSTEM_TABLE2 *Smst = LOAD_SERVICES.Smst;
  VOID *Buffer = nullptr;
  if (Smst == nullptr || EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) {
    return nullptr;
  }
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
    LOAD_SERVICES.Smst->SmmFreePool(Buffer);
  } else {
    LOAD_SERVICES.BootServices->FreePool(Buffer);
  }
}

void FreeSmramRanges() {
  ReleasePoolBuffer(SMRAM_RANGE_TABLE.Descriptors);
  SMRAM_RANGE_TABLE = {};
}

}

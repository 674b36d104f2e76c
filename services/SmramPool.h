// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's SMRAM ranges, fetched once at load, so that a pool buffer goes back to the
// pool its address belongs to.
#pragma once
#include "firmware/Smm.h"

struct SMRAM_RANGE_TABLE_RECORD {
  EFI_SMRAM_DESCRIPTOR *Descriptors;  // in SMM pool memory, or NULL
  UINTN Count;                        // never more than Descriptors holds
  // EFI_SUCCESS when the table holds the ranges the platform reported (none included); else why
  // it holds none of them: the pool's or the fill's error, or EFI_INVALID_PARAMETER.
  EFI_STATUS Unheld;
};

// Whether any of the Size bytes (at least one) from Address lies in Range's CPU range: either
// starts inside the other, without overflow at the top of the space.
inline bool SmramRangeMeets(const EFI_SMRAM_DESCRIPTOR &Range, UINT64 Address, UINT64 Size) {
  return Address >= Range.CpuStart ? Address - Range.CpuStart < Range.PhysicalSize
                                   : Range.CpuStart - Address < Size;
}

extern "C" {
extern SMRAM_RANGE_TABLE_RECORD SMRAM_RANGE_TABLE;

// The SmramRanges stage: the descriptors GetCapabilities reports, in a buffer from the SMM pool.
void LoadSmramRanges();
// Size bytes from the SMM pool, or NULL.
VOID *AllocateSmmPoolBuffer(UINTN Size);
// Whether a descriptor of the table covers Address, by its CPU range.
BOOLEAN IsSmramAddress(UINT64 Address);
// Returns a buffer to the SMM pool when SMRAM holds it, otherwise to the boot pool.
void ReleasePoolBuffer(VOID *Buffer);
// The undo of the SmramRanges stage: the table goes back to the SMM pool it came from.
void FreeSmramRanges();
}

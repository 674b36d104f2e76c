// The platform's SMRAM ranges, fetched once at load, so that a pool buffer goes back to the
// pool its address belongs to.
#pragma once
#include "../firmware/Smm.h"

struct SMRAM_RANGE_TABLE_RECORD {
  EFI_SMRAM_DESCRIPTOR *Descriptors;  // in SMM pool memory, or NULL
  UINTN Count;                        // never more than Descriptors holds
};

extern "C" {
extern SMRAM_RANGE_TABLE_RECORD SMRAM_RANGE_TABLE;

void LoadSmramRanges();
VOID *AllocateSmmPoolBuffer(UINTN Size);
BOOLEAN IsSmramAddress(UINT64 Address);
void ReleasePoolBuffer(VOID *Buffer);
void FreeSmramRanges();
}

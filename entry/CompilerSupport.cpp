// SPDX-License-Identifier: BSD-2-Clause-Patent
// The freestanding image has no C runtime: these are the routines the compiler may call on its own.
#include "include/Base.h"

extern "C" {

void *memset(void *Destination, int Value, UINTN Count) {
  volatile UINT8 *d = static_cast<UINT8 *>(Destination);  // volatile: not turned back into memset
  while (Count-- != 0) *d++ = static_cast<UINT8>(Value);
  return Destination;
}

void *memcpy(void *Destination, const void *Source, UINTN Count) {
  volatile UINT8 *d = static_cast<UINT8 *>(Destination);
  const UINT8 *s = static_cast<const UINT8 *>(Source);
  while (Count-- != 0) *d++ = *s++;
  return Destination;
}
}

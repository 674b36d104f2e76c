// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the image module's own files share: the addresses it reserves and small helpers. Not for
// the module's users.
#pragma once
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulator/ImageModule.h"

namespace emulator {

// Where a call into the image returns to: an address no host memory has, in the upper half.
inline constexpr UINT64 RETURN_SENTINEL = 0xFFFFFFFFFFFFF000ULL;
inline constexpr UINT64 PAGE = 0x1000;

inline std::string Hex(UINT64 Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "%#llx", Value);
  return Text;
}

inline UINT64 RoundUp(UINT64 Value, UINT64 To) { return (Value + To - 1) & ~(To - 1); }

inline void *PageAlloc(UINT64 Size) {
  void *Memory = std::aligned_alloc(PAGE, RoundUp(Size, PAGE));
  if (Memory == nullptr) throw ImageFileError("out of host memory");
  std::memset(Memory, 0, RoundUp(Size, PAGE));
  return Memory;
}

inline void Check(uc_err Err, const std::string &What) {
  if (Err != UC_ERR_OK) throw ImageFileError(What + ": " + uc_strerror(Err));
}

}  // namespace emulator

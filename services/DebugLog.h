// SPDX-License-Identifier: BSD-2-Clause-Patent
// The DEBUG image's log: one line per call, "BoardSmm: " then the text, a name and a value in
// hex when given. The output (a 16550 UART or QEMU's debug console) is the build's choice; a
// build without BOARDSMM_DEBUG_LOG, the RELEASE image, compiles every call to nothing.
#pragma once
#include "include/Base.h"

#if defined(BOARDSMM_DEBUG_LOG)
inline constexpr bool DEBUG_LOG = true;
#else
inline constexpr bool DEBUG_LOG = false;
#endif

// Characters of a line after its prefix, at most; the rest of a longer line is dropped.
constexpr UINTN DEBUG_LOG_LINE_LIMIT = 72;

extern "C" {
// Writes one line: Text, then " Name" when Name is not NULL, then " 0x..." when HasValue.
// Allocates nothing, waits a bounded time for the output at most, and faults on nothing.
void DebugLogLine(const char *Text, const char *Name, UINT64 Value, BOOLEAN HasValue);
// Writes one line of two values: Text " 0x..." Between " 0x...".
void DebugLogPair(const char *Text, UINT64 First, const char *Between, UINT64 Second);
// The version, the build target and the image's own CodeView GUID, the one its PDB carries
// (lld-link derives it from the build's contents, so it tells builds apart).
void DebugLogIdentity();
}

inline void Log(const char *Text) {
  if constexpr (DEBUG_LOG) DebugLogLine(Text, nullptr, 0, FALSE);
}
inline void Log(const char *Text, UINT64 Value) {
  if constexpr (DEBUG_LOG) DebugLogLine(Text, nullptr, Value, TRUE);
}
inline void LogPair(const char *Text, UINT64 First, const char *Between, UINT64 Second) {
  if constexpr (DEBUG_LOG) DebugLogPair(Text, First, Between, Second);
}
inline void LogName(const char *Text, const char *Name) {
  if constexpr (DEBUG_LOG) DebugLogLine(Text, Name, 0, FALSE);
}
inline void LogName(const char *Text, const char *Name, UINT64 Value) {
  if constexpr (DEBUG_LOG) DebugLogLine(Text, Name, Value, TRUE);
}

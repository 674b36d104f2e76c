// SPDX-License-Identifier: BSD-2-Clause-Patent
// The DEBUG image's log lines and their output.
#include "services/DebugLog.h"

#include "include/Hardware.h"

namespace {

constexpr char PREFIX[] = "BoardSmm: ";
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// The output, named by the build: BOARDSMM_DEBUG_UART (the UART's I/O base) or
// BOARDSMM_DEBUG_CONSOLE (QEMU's debug console port).
#if defined(BOARDSMM_DEBUG_UART)
constexpr UINT16 UART_TRANSMIT = BOARDSMM_DEBUG_UART;
constexpr UINT16 UART_LINE_STATUS = BOARDSMM_DEBUG_UART + 5;
constexpr UINT8 UART_TRANSMIT_EMPTY = 0x20;
constexpr UINT8 UART_ABSENT = 0xFF;  // what a port with nothing behind it reads
// Line-status readings one byte may wait: a byte takes 87 us at 115,200 baud and about 1 ms at
// 9,600, a reading about 1 us. A line's text may wait UART_LINE_READINGS in all (its 82 bytes at
// 115,200 baud take about 7,000); its CR LF then up to a byte's bound each; and the whole log,
// every line of the load and of the S5 entries, UART_LOG_READINGS (about 0.1 s).
constexpr UINT32 UART_READY_READINGS = 10000;
constexpr UINT32 UART_LINE_READINGS = 20000;
constexpr UINT32 UART_LOG_READINGS = 100000;

// A UART that reads as absent, or that does not take a line's text within the bounds, silences
// the log for good: no later line waits for it.
bool Silenced;
bool Absent;  // a status of all ones where the log had to stop: no UART, not even for a line's end
UINT32 LineReadings;  // spent by the line being written
UINT32 LogReadings;   // spent by the whole log

// Waits for the transmitter at most Limit readings for the line (LineReadings) and LogLimit for
// the log (LogReadings), and writes Byte; false, and nothing written, when it does not get ready
// in them. A status of all ones is no UART: at a line's start (OnAbsent true) or its end it ends
// the wait at once; inside a line's text it counts as not ready, a glitch the UART may recover
// from within the bound.
bool PutByteWithin(UINT8 Byte, UINT32 Limit, UINT32 LogLimit, bool OnAbsent) {
  UINT32 Allowed = LineReadings < Limit ? Limit - LineReadings : 0;
  const UINT32 LogLeft = LogReadings < LogLimit ? LogLimit - LogReadings : 0;
  if (Allowed > LogLeft) Allowed = LogLeft;
  if (Allowed > UART_READY_READINGS) Allowed = UART_READY_READINGS;
  for (UINT32 Reading = 0; Reading < Allowed; ++Reading) {
    const UINT8 Status = PortIn8(UART_LINE_STATUS);
    const bool Gone = Status == UART_ABSENT;
    if ((Gone && OnAbsent) || (!Gone && (Status & UART_TRANSMIT_EMPTY) != 0)) {
      LineReadings += Reading + 1;
      LogReadings += Reading + 1;
      Absent = Gone;
      if (Absent) return false;
      PortOut8(UART_TRANSMIT, Byte);
      return true;
    }
  }
  LineReadings += Allowed;
  LogReadings += Allowed;
  return false;
}

// A line starts only while the log has readings left; a line that has started may end past them
// by its CR LF's own bound.
UINTN LineBytes;  // of the line being written

bool StartLine() {
  LineReadings = 0;
  LineBytes = 0;
  if (LogReadings >= UART_LOG_READINGS) Silenced = true;
  return !Silenced;
}

void PutByte(UINT8 Byte) {
  if (Silenced) return;
  if (!PutByteWithin(Byte, UART_LINE_READINGS, UART_LOG_READINGS, LineBytes == 0))
    Silenced = true;
  ++LineBytes;
}

// The line's end, even for a line the UART cut short: CR LF within a byte's bound each, so that
// the firmware's next output starts on a line of its own. None where no UART answers: a line
// whose first reading was all ones wrote nothing, and the log is silent from its start.
void EndLine() {
  if (Absent) return;
  LineReadings = 0;
  constexpr UINT32 END = 2 * UART_READY_READINGS;
  if (!PutByteWithin('\r', END, UART_LOG_READINGS + END, true) ||
      !PutByteWithin('\n', END, UART_LOG_READINGS + END, true))
    Silenced = true;
}
#elif defined(BOARDSMM_DEBUG_CONSOLE)
// QEMU's debug console answers a read with 0xE9; a port that does not is no debug console, and
// the log stays silent rather than write to whatever is there.
constexpr UINT8 DEBUG_CONSOLE_ANSWER = 0xE9;
enum : UINT8 { UNPROBED, PRESENT, MISSING } Console;

bool StartLine() {
  if (Console == UNPROBED)
    Console = PortIn8(BOARDSMM_DEBUG_CONSOLE) == DEBUG_CONSOLE_ANSWER ? PRESENT : MISSING;
  return Console == PRESENT;
}
void PutByte(UINT8 Byte) {
  if (Console == PRESENT) PortOut8(BOARDSMM_DEBUG_CONSOLE, Byte);
}
void EndLine() {
  PutByte('\r');
  PutByte('\n');
}
#else
bool StartLine() { return false; }
void PutByte(UINT8) {}
void EndLine() {}
#endif

// A line under construction, cut at DEBUG_LOG_LINE_LIMIT characters.
struct LINE {
  char Text[DEBUG_LOG_LINE_LIMIT];
  UINTN Length;
};

void Append(LINE &Line, const char *Text) {
  for (; *Text != '\0' && Line.Length < DEBUG_LOG_LINE_LIMIT; ++Text)
    Line.Text[Line.Length++] = *Text;
}

void AppendHex(LINE &Line, UINT64 Value, UINTN Digits) {
  for (UINTN i = Digits; i-- != 0 && Line.Length < DEBUG_LOG_LINE_LIMIT;) {
    Line.Text[Line.Length++] = HEX_DIGITS[(Value >> (4 * i)) & 0xF];
  }
}

// The digits of Value without leading zeros, at least one.
UINTN HexDigits(UINT64 Value) {
  UINTN Digits = 1;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) ++Digits;
  return Digits;
}

void AppendValue(LINE &Line, UINT64 Value) {
  Append(Line, " 0x");
  AppendHex(Line, Value, HexDigits(Value));
}

// A line: the prefix, the text, CR LF. One the UART cuts short still ends with CR LF where the
// UART takes them; a log silenced before the line starts writes nothing of it.
void Emit(const LINE &Line) {
  if (!StartLine()) return;
  for (const char *P = PREFIX; *P != '\0'; ++P) PutByte(static_cast<UINT8>(*P));
  for (UINTN i = 0; i < Line.Length; ++i) PutByte(static_cast<UINT8>(Line.Text[i]));
  EndLine();
}

// The image's CodeView GUID, from its own headers as loaded; false when they are not as the
// linker wrote them. Every read stays inside the image. The host build has no image headers.
#if defined(BOARDSMM_HARDWARE_INSTRUCTIONS)
extern "C" const UINT8 __ImageBase[];
template <class T>
T At(UINTN Offset) {
  T Value;
  __builtin_memcpy(&Value, __ImageBase + Offset, sizeof(Value));
  return Value;
}
constexpr UINTN DOS_NEW_HEADER = 0x3C, OPTIONAL_HEADER = 24, IMAGE_SIZE = 56;
constexpr UINTN DEBUG_DIRECTORY = 112 + 6 * 8, DEBUG_ENTRY = 28, CODEVIEW_RECORD = 24;
constexpr UINT16 PE32_PLUS = 0x20B;
constexpr UINT32 PE_SIGNATURE = 0x00004550, RSDS = 0x53445352, DEBUG_TYPE_CODEVIEW = 2;

bool ImageGuid(EFI_GUID *Guid) {
  if (At<UINT16>(0) != 0x5A4D) return false;
  const UINT32 Pe = At<UINT32>(DOS_NEW_HEADER);
  if (Pe > 0x1000 || At<UINT32>(Pe) != PE_SIGNATURE) return false;
  const UINTN Optional = Pe + OPTIONAL_HEADER;
  if (At<UINT16>(Optional) != PE32_PLUS) return false;
  const UINT32 Size = At<UINT32>(Optional + IMAGE_SIZE);
  const UINT32 Entries = At<UINT32>(Optional + DEBUG_DIRECTORY);
  const UINT32 EntriesSize = At<UINT32>(Optional + DEBUG_DIRECTORY + 4);
  if (Entries > Size || EntriesSize > Size - Entries) return false;
  for (UINT32 Entry = Entries; EntriesSize - (Entry - Entries) >= DEBUG_ENTRY;
       Entry += DEBUG_ENTRY) {
    if (At<UINT32>(Entry + 12) != DEBUG_TYPE_CODEVIEW) continue;
    const UINT32 Record = At<UINT32>(Entry + 20);
    if (Record > Size || Size - Record < CODEVIEW_RECORD || At<UINT32>(Record) != RSDS)
      return false;
    *Guid = At<EFI_GUID>(Record + 4);
    return true;
  }
  return false;
}
#else
bool ImageGuid(EFI_GUID *) { return false; }
#endif

}  // namespace

extern "C" {

void DebugLogLine(const char *Text, const char *Name, UINT64 Value, BOOLEAN HasValue) {
  LINE Line;
  Line.Length = 0;
  Append(Line, Text);
  if (Name != nullptr) {
    Append(Line, " ");
    Append(Line, Name);
  }
  if (HasValue) AppendValue(Line, Value);
  Emit(Line);
}

void DebugLogPair(const char *Text, UINT64 First, const char *Between, UINT64 Second) {
  LINE Line;
  Line.Length = 0;
  Append(Line, Text);
  AppendValue(Line, First);
  Append(Line, Between);
  AppendValue(Line, Second);
  Emit(Line);
}

void DebugLogIdentity() {
  LINE Line;
  Line.Length = 0;
#if defined(BOARDSMM_VERSION)
#define BOARDSMM_TEXT_OF(Token) #Token
#define BOARDSMM_TEXT(Token) BOARDSMM_TEXT_OF(Token)
  Append(Line, BOARDSMM_TEXT(BOARDSMM_VERSION) " DEBUG, image ");
#endif
  EFI_GUID Guid;
  if (!ImageGuid(&Guid)) {
    Append(Line, "GUID unknown");
  } else {
    // GCOVR_EXCL_START: only the image carries a CodeView record (DebugImage.* hold this part)
    AppendHex(Line, Guid.Data1, 8);
    Append(Line, "-");
    AppendHex(Line, Guid.Data2, 4);
    Append(Line, "-");
    AppendHex(Line, Guid.Data3, 4);
    Append(Line, "-");
    for (UINTN i = 0; i < 8; ++i) {
      if (i == 2) Append(Line, "-");
      AppendHex(Line, Guid.Data4[i], 2);
    }
    // GCOVR_EXCL_STOP
  }
  Emit(Line);
}
}

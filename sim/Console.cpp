// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/Console.h"

#include <utility>

namespace sim {

// A line ends at LF, or at CR LF; a CR anywhere else stays in the line, where a check of its
// characters sees it.
void ConsoleOutput::Put(UINT8 Byte) {
  ++Bytes_;
  const bool AfterCr = std::exchange(PendingCr_, false);
  if (Byte == '\n') {
    Lines_.push_back({std::move(Partial_), Log_.Now()});
    Partial_.clear();
    return;
  }
  if (AfterCr) Partial_.push_back('\r');
  if (Byte == '\r') {
    PendingCr_ = true;
    return;
  }
  Partial_.push_back(static_cast<char>(Byte));
}

UINT32 Uart16550::Read(UINT64 Offset, unsigned) {
  if (Offset != LINE_STATUS) return 0;
  ++StatusReads;
  if (StatusReads == GlitchAt) return 0xFF;
  if (NeverReady) return 0;
  if (Busy_ > 0) {
    --Busy_;
    return 0;
  }
  return TRANSMIT_EMPTY | TRANSMITTER_IDLE;
}

void Uart16550::Write(UINT64 Offset, unsigned, UINT32 Value) {
  if (Offset != TRANSMIT) return;
  if (NeverReady || Busy_ > 0) {
    ++Lost;
    return;
  }
  Output.Put(static_cast<UINT8>(Value));
  Busy_ = BusyReads;
}

}  // namespace sim

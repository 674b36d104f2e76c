// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PM-timer stall: waits of at most 2^22 counts each, bounded on any timer behaviour.
#include "services/PmTimer.h"

#include "include/BoardPcds.h"
#include "include/Hardware.h"

namespace {

constexpr UINT32 PM_TIMER_COUNT_MASK = 0xFFFFFF;  // a 24-bit counter; bits 24 to 31 carry no count
constexpr UINT32 PM_TIMER_WAIT_BIT = 1u << 23;
constexpr UINT32 PM_TIMER_CHUNK_SHIFT = 22;  // no single wait exceeds 2^22 counts
constexpr UINT32 PM_TIMER_CHUNK_MASK = (1u << PM_TIMER_CHUNK_SHIFT) - 1;
static_assert(PM_TIMER_STILL_READINGS +
                      (UINT64{PM_TIMER_READINGS_PER_COUNT} << PM_TIMER_CHUNK_SHIFT) <=
                  0xFFFFFFFFu,
              "the reading bound of a whole chunk fits in 32 bits");

// Waits until the timer has passed Chunk counts beyond a start reading; false when it stopped or
// took more readings than any running timer would. The timer's port is the board's, read once a
// wait.
bool WaitPmTimer(UINT32 Chunk) {
  const UINT16 Port = _gPcd_BinaryPatch_PcdPmTimerPort;
  UINT32 Last = PortIn32(Port);
  const UINT32 Target = (Last & PM_TIMER_COUNT_MASK) + Chunk;
  UINT32 Budget = PM_TIMER_STILL_READINGS + Chunk * PM_TIMER_READINGS_PER_COUNT;
  UINT32 Still = 0;
  for (UINT32 Reading = PortIn32(Port); ((Target - Reading) & PM_TIMER_WAIT_BIT) == 0;
       Reading = PortIn32(Port)) {
    Still = ((Reading ^ Last) & PM_TIMER_COUNT_MASK) == 0 ? Still + 1 : 0;
    if (Still == PM_TIMER_STILL_READINGS || --Budget == 0) return false;
    Last = Reading;
    SpinHint();
  }
  return true;
}

}  // namespace

// A timer that failed one wait fails the next as well: the whole stall ends.
extern "C" void PmTimerStall(UINT32 Ticks) {
  UINT32 Repeat = Ticks >> PM_TIMER_CHUNK_SHIFT;
  UINT32 Chunk = Ticks & PM_TIMER_CHUNK_MASK;
  while (WaitPmTimer(Chunk) && Repeat-- != 0) Chunk = 1u << PM_TIMER_CHUNK_SHIFT;
}

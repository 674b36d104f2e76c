// A busy-wait on the ACPI power-management timer.
#pragma once
#include "Base.h"

extern "C" {
// Returns once the timer has advanced by at least Ticks counts, or once it has shown no change
// for PM_TIMER_STILL_READINGS readings in a row.
void PmTimerStall(UINT32 Ticks);
}

// Consecutive unchanged readings after which the timer counts as stopped. The count changes
// every 0.28 us, faster than one port read, so a running timer never gets near this.
constexpr UINT32 PM_TIMER_STILL_READINGS = 4096;

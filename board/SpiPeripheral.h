// SPDX-License-Identifier: BSD-2-Clause-Patent
// SPI peripheral bring-up: program PCH SPI host controller 1 and send the device its frames.
#pragma once
#include "include/Base.h"

// The bytes the bring-up reaches from the register base: control 0 up to the clock divider's
// last; and from the configuration mirror: up to the device identifier's last.
constexpr UINT32 SPI_REGISTER_SPAN = 0x204;
constexpr UINT32 SPI_MIRROR_SPAN = 0x4;

// Every poll of the controller evaluates its condition at most SPI_POLL_LIMIT + 1 times.
constexpr UINT32 SPI_POLL_LIMIT = 16;

extern "C" {
// The load-time device check: brings the controller up when it identifies as expected. The
// controller, its identifier and the stall's timer are the board's (include/BoardPcds.h).
void SpiDeviceCheck();
// Programs the controller and sends it the five frames; reports nothing.
void SpiPeripheralBringUp();
// Sends one frame, stalls, and returns the word read back from the data register.
UINT32 SpiSendFrame(UINTN Base, UINT16 Frame);
}

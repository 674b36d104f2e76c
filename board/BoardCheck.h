// SPDX-License-Identifier: BSD-2-Clause-Patent
// The load's check of the board's values: what the module cannot use safely fails the load.
#pragma once
#include "include/Base.h"

extern "C" {
// The SMRAM table's own error when it lacks the ranges the platform reported. Otherwise
// EFI_INVALID_PARAMETER, naming every such value in the DEBUG log, when the option's offset lies
// outside the buffer read, a register the module reaches is not dword-aligned or meets an SMRAM
// range of the table, or the PM timer's port is 0 or not a multiple of 4; EFI_SUCCESS otherwise.
// Makes no firmware call and no hardware access.
[[nodiscard]] EFI_STATUS CheckBoardPcds();
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's values at their defaults, where EDK2's build patches them, and their check at load.
#include "board/BoardPcds.h"

#include "board/SpiPeripheral.h"
#include "include/BoardPcds.h"
#include "services/DebugLog.h"
#include "services/SmramPool.h"

// In the order of the package's table, four-byte values first: each at its natural alignment.
extern "C" {
BOARDSMM_PATCHABLE_PLACE BOARDSMM_PATCHABLE UINT32 _gPcd_BinaryPatch_PcdSoftOffPadRegister =
    SOFT_OFF_PAD_REGISTER_DEFAULT;
BOARDSMM_PATCHABLE_PLACE BOARDSMM_PATCHABLE UINT32 _gPcd_BinaryPatch_PcdSoftOffPadLow =
    SOFT_OFF_PAD_LOW_DEFAULT;
BOARDSMM_PATCHABLE_PLACE BOARDSMM_PATCHABLE UINT32 _gPcd_BinaryPatch_PcdSoftOffPadHigh =
    SOFT_OFF_PAD_HIGH_DEFAULT;
BOARDSMM_PATCHABLE_PLACE BOARDSMM_PATCHABLE UINT32 _gPcd_BinaryPatch_PcdSpiRegisterBase =
    SPI_CONTROLLER_DEFAULT.RegisterBase;
BOARDSMM_PATCHABLE_PLACE BOARDSMM_PATCHABLE UINT32 _gPcd_BinaryPatch_PcdSpiConfigMirror =
    SPI_CONTROLLER_DEFAULT.ConfigMirror;
BOARDSMM_PATCHABLE_PLACE BOARDSMM_PATCHABLE UINT16 _gPcd_BinaryPatch_PcdSoftOffPadOptionOffset =
    SOFT_OFF_PAD_OPTION_OFFSET_DEFAULT;
BOARDSMM_PATCHABLE_PLACE BOARDSMM_PATCHABLE UINT16 _gPcd_BinaryPatch_PcdSpiDeviceId =
    SPI_DEVICE_ID_DEFAULT;
BOARDSMM_PATCHABLE_PLACE BOARDSMM_PATCHABLE UINT16 _gPcd_BinaryPatch_PcdPmTimerPort =
    PM_TIMER_PORT_DEFAULT;
}

namespace {

constexpr UINT64 REGISTER_ALIGNMENT = 4;  // every register access is a dword's or within one

EFI_STATUS Refuse(const char *Name, UINT64 Value) {
  LogName("invalid", Name, Value);
  return EFI_INVALID_PARAMETER;
}

}  // namespace

// The alignments first, then each register window against each SMRAM range of the table, in one
// pass.
extern "C" EFI_STATUS CheckBoardPcds() {
  const UINT64 Offset = _gPcd_BinaryPatch_PcdSoftOffPadOptionOffset;
  if (Offset >= PCH_SETUP_READ_SIZE) return Refuse("PcdSoftOffPadOptionOffset", Offset);
  const UINT64 Port = _gPcd_BinaryPatch_PcdPmTimerPort;
  if (Port == 0 || Port % sizeof(UINT32) != 0) return Refuse("PcdPmTimerPort", Port);
  const UINT64 Pad = _gPcd_BinaryPatch_PcdSoftOffPadRegister;
  const UINT64 Mirror = _gPcd_BinaryPatch_PcdSpiConfigMirror;
  const UINT64 Base = _gPcd_BinaryPatch_PcdSpiRegisterBase;
  if ((Pad | Mirror | Base) % REGISTER_ALIGNMENT != 0) {
    if (Pad % REGISTER_ALIGNMENT != 0) return Refuse("PcdSoftOffPadRegister", Pad);
    if (Mirror % REGISTER_ALIGNMENT != 0) return Refuse("PcdSpiConfigMirror", Mirror);
    return Refuse("PcdSpiRegisterBase", Base);
  }
  for (UINTN i = 0; i < SMRAM_RANGE_TABLE.Count; ++i) {
    const EFI_SMRAM_DESCRIPTOR &Range = SMRAM_RANGE_TABLE.Descriptors[i];
    if (SmramRangeMeets(Range, Pad, sizeof(UINT32))) return Refuse("PcdSoftOffPadRegister", Pad);
    if (SmramRangeMeets(Range, Mirror, SPI_MIRROR_SPAN))
      return Refuse("PcdSpiConfigMirror", Mirror);
    if (SmramRangeMeets(Range, Base, SPI_REGISTER_SPAN)) return Refuse("PcdSpiRegisterBase", Base);
  }
  return EFI_SUCCESS;
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's values checked at load: what the module cannot use safely fails the load.
#include "board/BoardCheck.h"

#include "board/SpiPeripheral.h"
#include "include/BoardPcds.h"
#include "services/DebugLog.h"
#include "services/SmramPool.h"

namespace {

constexpr UINT64 REGISTER_ALIGNMENT = 4;  // every register access is a dword's or within one

// The rules, each stated once. Everything here is inlined into CheckBoardPcds, which stays the one
// function of this object in both images.
#define INLINE [[gnu::always_inline]] inline
INLINE bool OffsetRefused(UINT64 Offset) { return Offset >= PCH_SETUP_READ_SIZE; }
INLINE bool PortRefused(UINT64 Port) { return Port == 0 || Port % sizeof(UINT32) != 0; }
INLINE bool Unaligned(UINT64 Address) { return Address % REGISTER_ALIGNMENT != 0; }
INLINE bool MeetsSmram(UINT64 Address, UINT64 Span) {
  for (UINTN i = 0; i < SMRAM_RANGE_TABLE.Count; ++i) {
    if (SmramRangeMeets(SMRAM_RANGE_TABLE.Descriptors[i], Address, Span)) return true;
  }
  return false;
}

INLINE void NameIfRefused(bool Refused, const char *Name, UINT64 Value) {
  if (Refused) LogName("invalid", Name, Value);
}

// A failed check: the DEBUG log names every value refused, so that one load names them all; the
// table's own error, when it lacks ranges, is the status.
[[maybe_unused]] INLINE void NameRefused() {
  const UINT64 Offset = _gPcd_BinaryPatch_PcdSoftOffPadOptionOffset;
  const UINT64 Port = _gPcd_BinaryPatch_PcdPmTimerPort;
  const UINT64 Pad = _gPcd_BinaryPatch_PcdSoftOffPadRegister;
  const UINT64 Mirror = _gPcd_BinaryPatch_PcdSpiConfigMirror;
  const UINT64 Base = _gPcd_BinaryPatch_PcdSpiRegisterBase;
  NameIfRefused(OffsetRefused(Offset), "PcdSoftOffPadOptionOffset", Offset);
  NameIfRefused(PortRefused(Port), "PcdPmTimerPort", Port);
  NameIfRefused(Unaligned(Pad) || MeetsSmram(Pad, sizeof(UINT32)), "PcdSoftOffPadRegister", Pad);
  NameIfRefused(Unaligned(Mirror) || MeetsSmram(Mirror, SPI_MIRROR_SPAN), "PcdSpiConfigMirror",
                Mirror);
  NameIfRefused(Unaligned(Base) || MeetsSmram(Base, SPI_REGISTER_SPAN), "PcdSpiRegisterBase", Base);
}

INLINE EFI_STATUS Refuse() {
  if constexpr (DEBUG_LOG) NameRefused();  // the RELEASE image reads no value again
  const EFI_STATUS Unheld = SMRAM_RANGE_TABLE.Unheld;
  return EFI_ERROR(Unheld) ? Unheld : EFI_INVALID_PARAMETER;
}

#undef INLINE

}  // namespace

// The alignments at once, then each register window against each SMRAM range of the table, in
// one pass that ends at the first refusal. A table without the ranges the platform reported
// fails the check with its reason.
extern "C" EFI_STATUS CheckBoardPcds() {
  const UINT64 Pad = _gPcd_BinaryPatch_PcdSoftOffPadRegister;
  const UINT64 Mirror = _gPcd_BinaryPatch_PcdSpiConfigMirror;
  const UINT64 Base = _gPcd_BinaryPatch_PcdSpiRegisterBase;
  if (OffsetRefused(_gPcd_BinaryPatch_PcdSoftOffPadOptionOffset) ||
      PortRefused(_gPcd_BinaryPatch_PcdPmTimerPort) || Unaligned(Pad | Mirror | Base))
    return Refuse();
  for (UINTN i = 0; i < SMRAM_RANGE_TABLE.Count; ++i) {
    const EFI_SMRAM_DESCRIPTOR &Range = SMRAM_RANGE_TABLE.Descriptors[i];
    if (SmramRangeMeets(Range, Pad, sizeof(UINT32)) ||
        SmramRangeMeets(Range, Mirror, SPI_MIRROR_SPAN) ||
        SmramRangeMeets(Range, Base, SPI_REGISTER_SPAN))
      return Refuse();
  }
  if (EFI_ERROR(SMRAM_RANGE_TABLE.Unheld)) return Refuse();
  return EFI_SUCCESS;
}

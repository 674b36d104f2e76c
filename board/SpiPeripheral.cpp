// SPDX-License-Identifier: BSD-2-Clause-Patent
// SPI peripheral bring-up: controller set-up, bounded polls and the five frames.
#include "board/SpiPeripheral.h"

#include "include/BoardPcds.h"
#include "include/Hardware.h"
#include "services/DebugLog.h"
#include "services/PmTimer.h"

namespace {

constexpr UINTN CONFIG_DEVICE_ID = 0x02;
static_assert(CONFIG_DEVICE_ID + sizeof(UINT16) == SPI_MIRROR_SPAN);

// Controller registers, offsets from the register base.
constexpr UINTN SPI_CONTROL0 = 0x000;
constexpr UINTN SPI_CONTROL1 = 0x004;
constexpr UINTN SPI_STATUS = 0x008;
constexpr UINTN SPI_REGISTER_0C = 0x00C;  // polled until bits 5 to 7 clear
constexpr UINTN SPI_DATA = 0x010;
constexpr UINTN SPI_REGISTER_48 = 0x048;  // drained until it reads 0
constexpr UINTN SPI_CLOCK_DIVIDER = 0x200;
static_assert(SPI_CLOCK_DIVIDER + sizeof(UINT32) == SPI_REGISTER_SPAN);

// Control 0: bits 0 to 3 the frame size less one, bits 4 and 5 the frame format (0: Motorola
// SPI), bit 7 port enable, bits 8 to 19 the serial clock rate (0 here), bits 22 and 23 the
// receive-overrun and transmit-underrun interrupt masks.
constexpr UINT32 CONTROL0_FRAME_BITS(UINT32 Bits) { return Bits - 1; }
constexpr UINT32 CONTROL0_FORMAT_MOTOROLA = 0u << 4;
constexpr UINT32 CONTROL0_PORT_ENABLE = 1u << 7;
constexpr UINT32 CONTROL0_RX_OVERRUN_MASKED = 1u << 22;
constexpr UINT32 CONTROL0_TX_UNDERRUN_MASKED = 1u << 23;
constexpr UINT32 SPI_CONTROL0_VALUE = CONTROL0_FRAME_BITS(16) | CONTROL0_FORMAT_MOTOROLA |
                                      CONTROL0_PORT_ENABLE | CONTROL0_RX_OVERRUN_MASKED |
                                      CONTROL0_TX_UNDERRUN_MASKED;
static_assert(SPI_CONTROL0_VALUE == 0x00C0008F);
constexpr UINT32 SPI_NOT_DECODING = 0xFFFFFFFF;  // what a register, or an unset base, reads then

// Clock divider: bit 0 clock enable, bits 1 to 15 M, bits 16 to 30 N, bit 31 update.
constexpr UINT32 DIVIDER_ENABLE = 1u << 0;
constexpr UINT32 DIVIDER_M(UINT32 M) { return M << 1; }
constexpr UINT32 DIVIDER_N(UINT32 N) { return N << 16; }
constexpr UINT32 DIVIDER_UPDATE = 1u << 31;
constexpr UINT32 SPI_DIVIDER_M_N = DIVIDER_M(1) | DIVIDER_N(100);
constexpr UINT32 SPI_DIVIDER_TARGET = DIVIDER_ENABLE | SPI_DIVIDER_M_N;
static_assert(SPI_DIVIDER_M_N == 0x00640002 && SPI_DIVIDER_TARGET == 0x00640003);

constexpr UINT32 SPI_STATUS_TX_NOT_FULL = 0x04;
constexpr UINT32 SPI_STATUS_RX_NOT_EMPTY = 0x08;
constexpr UINT32 SPI_STATUS_BUSY = 0x10;
constexpr UINT32 SPI_REGISTER_0C_PENDING = 0xE0;  // bits 5 to 7; their meaning is not documented

constexpr UINT16 SPI_FRAMES[] = {0x0700, 0x0401, 0x0307, 0x020E, 0x01FF};
constexpr UINT32 SPI_FRAME_STALL_TICKS = 35;  // about 10 us

UINT32 Read(UINTN Base, UINTN Offset) { return MemRead32(Base + Offset); }
void Write(UINTN Base, UINTN Offset, UINT32 Value) { MemWrite32(Base + Offset, Value); }

typedef bool (*SPI_CONDITION)(UINTN Base);
typedef void (*SPI_ACTION)(UINTN Base);

// Polls of the bring-up that ended on their bound, for the DEBUG image's log alone: it says
// what it saw, not what it asked for.
UINT32 SpiPollsTimedOut;

// Evaluates Holds until it does, at most SPI_POLL_LIMIT + 1 times; gives up silently (but for
// the DEBUG image's count). Between runs after each failed evaluation but the last.
void SpiPoll(UINTN Base, SPI_CONDITION Holds, SPI_ACTION Between = nullptr) {
  bool Held;
  for (UINT32 Counter = 0; !(Held = Holds(Base)) && Counter < SPI_POLL_LIMIT; ++Counter) {
    if (Between != nullptr) Between(Base);
  }
  if constexpr (DEBUG_LOG) SpiPollsTimedOut += Held ? 0 : 1;
}

bool Register0CClear(UINTN Base) {
  if ((Read(Base, SPI_REGISTER_0C) & SPI_REGISTER_0C_PENDING) != 0) return false;
  return (Read(Base, SPI_REGISTER_0C) & SPI_REGISTER_0C_PENDING) == 0;
}

bool NotBusy(UINTN Base) { return (Read(Base, SPI_STATUS) & SPI_STATUS_BUSY) == 0; }

bool TransmitReady(UINTN Base) {
  return (Read(Base, SPI_STATUS) & (SPI_STATUS_TX_NOT_FULL | SPI_STATUS_BUSY)) ==
         SPI_STATUS_TX_NOT_FULL;
}

bool NotBusyWithReceiveData(UINTN Base) {
  constexpr UINT32 Both = SPI_STATUS_BUSY | SPI_STATUS_RX_NOT_EMPTY;
  return (Read(Base, SPI_STATUS) & Both) != Both;
}

bool Register48Zero(UINTN Base) { return Read(Base, SPI_REGISTER_48) == 0; }
void ReadRegister48(UINTN Base) { (void)Read(Base, SPI_REGISTER_48); }

void ProgramClockDivider(UINTN Base) {
  if (Read(Base, SPI_CLOCK_DIVIDER) == SPI_DIVIDER_TARGET) return;
  Write(Base, SPI_CLOCK_DIVIDER, DIVIDER_ENABLE);
  Write(Base, SPI_CLOCK_DIVIDER, Read(Base, SPI_CLOCK_DIVIDER) | SPI_DIVIDER_M_N);
  Write(Base, SPI_CLOCK_DIVIDER, Read(Base, SPI_CLOCK_DIVIDER) & ~DIVIDER_UPDATE);
  Write(Base, SPI_CLOCK_DIVIDER, Read(Base, SPI_CLOCK_DIVIDER) | DIVIDER_UPDATE);
}

}  // namespace

extern "C" {

void SpiDeviceCheck() {
  const UINTN Mirror = _gPcd_BinaryPatch_PcdSpiConfigMirror;
  if (MemRead16(Mirror + CONFIG_DEVICE_ID) != _gPcd_BinaryPatch_PcdSpiDeviceId) {
    Log("SPI controller 1 absent");
    return;
  }
  Log("SPI controller 1 found");
  SpiPeripheralBringUp();
}

void SpiPeripheralBringUp() {
  const UINTN Base = _gPcd_BinaryPatch_PcdSpiRegisterBase;
  if (Base == 0 || Base == SPI_NOT_DECODING || Read(Base, SPI_CONTROL0) == SPI_NOT_DECODING) {
    Log("SPI controller 1 not decoding");
    return;
  }

  Write(Base, SPI_CONTROL0, SPI_CONTROL0_VALUE);
  Write(Base, SPI_CONTROL1, 0);
  ProgramClockDivider(Base);
  (void)Read(Base, SPI_REGISTER_0C);  // one read, value discarded
  SpiPoll(Base, Register0CClear);
  SpiPoll(Base, NotBusy);
  SpiPoll(Base, TransmitReady);
  SpiPoll(Base, Register48Zero, ReadRegister48);
  SpiPoll(Base, NotBusy);
  for (UINT16 Frame : SPI_FRAMES) (void)SpiSendFrame(Base, Frame);  // words read back unused
  SpiPoll(Base, NotBusyWithReceiveData);
  SpiPoll(Base, NotBusy);
  if (SpiPollsTimedOut == 0) {
    Log("SPI frames sent:", sizeof(SPI_FRAMES) / sizeof(SPI_FRAMES[0]));
  } else {
    LogPair("SPI frames written:", sizeof(SPI_FRAMES) / sizeof(SPI_FRAMES[0]),
            ", polls timed out:", SpiPollsTimedOut);
  }
}

UINT32 SpiSendFrame(UINTN Base, UINT16 Frame) {
  Write(Base, SPI_DATA, Frame);
  SpiPoll(Base, TransmitReady);
  PmTimerStall(SPI_FRAME_STALL_TICKS);
  return Read(Base, SPI_DATA);
}
}

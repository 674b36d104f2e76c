#include "SpiPeripheral.h"

#include "../services/PmTimer.h"
#include "Hardware.h"

namespace {

constexpr UINTN SPI_CONTROLLER = 1;
constexpr UINT16 SPI_DEVICE_ID = 0x4B2B;
constexpr UINTN CONFIG_DEVICE_ID = 0x02;

// Controller registers, offsets from the register base.
constexpr UINTN SPI_CONTROL0 = 0x000;
constexpr UINTN SPI_CONTROL1 = 0x004;
constexpr UINTN SPI_STATUS = 0x008;
constexpr UINTN SPI_REGISTER_0C = 0x00C;
constexpr UINTN SPI_DATA = 0x010;
constexpr UINTN SPI_REGISTER_48 = 0x048;
constexpr UINTN SPI_CLOCK_DIVIDER = 0x200;

// 16-bit Motorola frames, port enabled, receive-overrun and transmit-underrun interrupts masked.
constexpr UINT32 SPI_CONTROL0_VALUE = 0x00C0008F;
constexpr UINT32 SPI_DIVIDER_TARGET = 0x00640003;  // clock enabled, M = 1, N = 100
constexpr UINT32 SPI_DIVIDER_ENABLE = 0x00000001;
constexpr UINT32 SPI_DIVIDER_M_N = 0x00640002;
constexpr UINT32 SPI_DIVIDER_UPDATE = 0x80000000;

constexpr UINT32 SPI_STATUS_TX_NOT_FULL = 0x04;
constexpr UINT32 SPI_STATUS_RX_NOT_EMPTY = 0x08;
constexpr UINT32 SPI_STATUS_BUSY = 0x10;
constexpr UINT32 SPI_REGISTER_0C_PENDING = 0xE0;

constexpr UINT16 SPI_FRAMES[] = {0x0700, 0x0401, 0x0307, 0x020E, 0x01FF};
constexpr UINT32 SPI_FRAME_STALL_TICKS = 35;  // about 10 us

UINT32 Read(UINTN Base, UINTN Offset) { return MemRead32(Base + Offset); }
void Write(UINTN Base, UINTN Offset, UINT32 Value) { MemWrite32(Base + Offset, Value); }

typedef bool (*SPI_CONDITION)(UINTN Base);
typedef void (*SPI_ACTION)(UINTN Base);

// Evaluates Holds until it does, at most SPI_POLL_LIMIT + 1 times; gives up silently. Between
// runs after each failed evaluation but the last.
void SpiPoll(UINTN Base, SPI_CONDITION Holds, SPI_ACTION Between = nullptr) {
  for (UINT32 Counter = 0; !Holds(Base) && Counter < SPI_POLL_LIMIT; ++Counter) {
    if (Between != nullptr) Between(Base);
  }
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
void ReadRegister48(UINTN Base) { Read(Base, SPI_REGISTER_48); }

void ProgramClockDivider(UINTN Base) {
  if (Read(Base, SPI_CLOCK_DIVIDER) == SPI_DIVIDER_TARGET) return;
  Write(Base, SPI_CLOCK_DIVIDER, SPI_DIVIDER_ENABLE);
  Write(Base, SPI_CLOCK_DIVIDER, Read(Base, SPI_CLOCK_DIVIDER) | SPI_DIVIDER_M_N);
  Write(Base, SPI_CLOCK_DIVIDER, Read(Base, SPI_CLOCK_DIVIDER) & ~SPI_DIVIDER_UPDATE);
  Write(Base, SPI_CLOCK_DIVIDER, Read(Base, SPI_CLOCK_DIVIDER) | SPI_DIVIDER_UPDATE);
}

}  // namespace

extern "C" {

void SpiDeviceCheck() {
  const UINTN Mirror = SERIAL_SPI_BARS[SPI_CONTROLLER].ConfigMirror;
  if (MemRead16(Mirror + CONFIG_DEVICE_ID) == SPI_DEVICE_ID) SpiPeripheralBringUp();
}

void SpiPeripheralBringUp() {
  const UINTN Base = SERIAL_SPI_BARS[SPI_CONTROLLER].RegisterBase;
  if (Base == 0 || Base == 0xFFFFFFFF) return;
  if (Read(Base, SPI_CONTROL0) == 0xFFFFFFFF) return;  // not decoding

  Write(Base, SPI_CONTROL0, SPI_CONTROL0_VALUE);
  Write(Base, SPI_CONTROL1, 0);
  ProgramClockDivider(Base);
  Read(Base, SPI_REGISTER_0C);
  SpiPoll(Base, Register0CClear);
  SpiPoll(Base, NotBusy);
  SpiPoll(Base, TransmitReady);
  SpiPoll(Base, Register48Zero, ReadRegister48);
  SpiPoll(Base, NotBusy);
  for (UINT16 Frame : SPI_FRAMES) SpiSendFrame(Base, Frame);
  SpiPoll(Base, NotBusyWithReceiveData);
  SpiPoll(Base, NotBusy);
}

UINT32 SpiSendFrame(UINTN Base, UINT16 Frame) {
  Write(Base, SPI_DATA, Frame);
  SpiPoll(Base, TransmitReady);
  PmTimerStall(SPI_FRAME_STALL_TICKS);
  return Read(Base, SPI_DATA);
}

}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's values, as patchable PCDs: a platform sets them in its DSC, and EDK2's build
// patches them into this binary while it packs it. The module reads each from the image, on
// every use, under EDK2's own name for such a value (_gPcd_BinaryPatch_<Name>).
#pragma once
#include "include/Base.h"

// The defaults: this family's reference board.

// PCH private configuration space: a window of 64 KiB ports; the pad's first configuration
// dword is at offset 0x0800 of the GPIO community on port 0x6E.
constexpr UINT32 PCH_PRIVATE_CONFIG_WINDOW = 0xFD000000;
constexpr UINT32 PCH_PRIVATE_CONFIG_ADDRESS(UINT32 Port, UINT32 Offset) {
  return PCH_PRIVATE_CONFIG_WINDOW + (Port << 16) + Offset;
}
constexpr UINT32 SOFT_OFF_PAD_REGISTER_DEFAULT = PCH_PRIVATE_CONFIG_ADDRESS(0x6E, 0x0800);
static_assert(SOFT_OFF_PAD_REGISTER_DEFAULT == 0xFD6E0800);

// Pad configuration dword 0: bit 0 the output level, bit 8 output buffer disabled (clear here),
// bit 9 input buffer disabled, bits 10 to 12 the pad mode (0: GPIO), bits 25 and 26 the receive
// trigger (2: off).
constexpr UINT32 PAD_OUTPUT_HIGH = 1u << 0;
constexpr UINT32 PAD_INPUT_BUFFER_DISABLED = 1u << 9;
constexpr UINT32 PAD_MODE_GPIO = 0u << 10;
constexpr UINT32 PAD_RECEIVE_TRIGGER_OFF = 2u << 25;
constexpr UINT32 SOFT_OFF_PAD_LOW_DEFAULT =
    PAD_RECEIVE_TRIGGER_OFF | PAD_MODE_GPIO | PAD_INPUT_BUFFER_DISABLED;
constexpr UINT32 SOFT_OFF_PAD_HIGH_DEFAULT = SOFT_OFF_PAD_LOW_DEFAULT | PAD_OUTPUT_HIGH;
static_assert(SOFT_OFF_PAD_LOW_DEFAULT == 0x04000200 && SOFT_OFF_PAD_HIGH_DEFAULT == 0x04000201);

// PchSetup is read into a buffer of PCH_SETUP_READ_SIZE bytes, a constant: the buffer lives on
// the load's stack, whose budget it sets. The option's offset in it is the board's.
constexpr UINT32 PCH_SETUP_READ_SIZE = 0x8A0;
constexpr UINT16 SOFT_OFF_PAD_OPTION_OFFSET_DEFAULT = 0x89D;

// The SPI host controllers of this PCH, one row each: the register base, and the configuration
// mirror (a memory-mapped copy of the controller's PCI configuration space). The module drives
// one controller, row 1 by default.
struct SERIAL_SPI_BAR {
  UINT32 RegisterBase;
  UINT32 ConfigMirror;
};
inline constexpr SERIAL_SPI_BAR SERIAL_SPI_BARS[] = {
    {0xFE030000, 0xFE031000},
    {0xFE032000, 0xFE033000},
    {0xFE034000, 0xFE035000},
};
constexpr SERIAL_SPI_BAR SPI_CONTROLLER_DEFAULT = SERIAL_SPI_BARS[1];
constexpr UINT16 SPI_DEVICE_ID_DEFAULT = 0x4B2B;

constexpr UINT16 PM_TIMER_PORT_DEFAULT = 0x1808;

// Volatile, as EDK2 declares such values, so that no use is folded into a constant. In the image
// they open its code section (services/BoardPcds.cpp, which defines them, is the first object
// linked): one file offset in every build target, so that one line of the INF serves them all,
// and read-only once loaded. In the host build they are data that a test sets, as EDK2's build
// would patch them.
#if defined(BOARDSMM_IMAGE_BUILD)
#define BOARDSMM_PATCHABLE const volatile
#define BOARDSMM_PATCHABLE_PLACE __attribute__((section(".text")))
#else
#define BOARDSMM_PATCHABLE volatile
#define BOARDSMM_PATCHABLE_PLACE
#endif

// Every board value once, as X(name, datum type, default, DEC token, what the package says of
// it), in the order the image holds them: four-byte values first, each at its natural alignment
// (held below). The declarations, the definitions and the package's table all follow from it.
#define BOARDSMM_PCD_LIST(X)                                                           \
  X(PcdSoftOffPadRegister, UINT32, SOFT_OFF_PAD_REGISTER_DEFAULT, 0x00000001,          \
    "The PCH GPIO pad configuration register (dword 0) the S5-entry handler writes.")  \
  X(PcdSoftOffPadLow, UINT32, SOFT_OFF_PAD_LOW_DEFAULT, 0x00000002,                    \
    "What the handler writes there when the PchSetup option is 0.")                    \
  X(PcdSoftOffPadHigh, UINT32, SOFT_OFF_PAD_HIGH_DEFAULT, 0x00000003,                  \
    "What the handler writes there when the PchSetup option is not 0.")                \
  X(PcdSpiRegisterBase, UINT32, SPI_CONTROLLER_DEFAULT.RegisterBase, 0x00000004,       \
    "The SPI host controller's register base (0: none, no bring-up).")                 \
  X(PcdSpiConfigMirror, UINT32, SPI_CONTROLLER_DEFAULT.ConfigMirror, 0x00000005,       \
    "The controller's configuration mirror, whose device identifier is at offset 2.")  \
  X(PcdSoftOffPadOptionOffset, UINT16, SOFT_OFF_PAD_OPTION_OFFSET_DEFAULT, 0x00000006, \
    "The option byte's offset in PchSetup, below 2208 (0x8A0), the size read.")        \
  X(PcdSpiDeviceId, UINT16, SPI_DEVICE_ID_DEFAULT, 0x00000007,                         \
    "The device identifier that the controller's mirror shows when it is there.")      \
  X(PcdPmTimerPort, UINT16, PM_TIMER_PORT_DEFAULT, 0x00000008,                         \
    "The ACPI PM timer's I/O port (32-bit reads), not 0, a multiple of 4.")

extern "C" {
#define BOARDSMM_PCD_DECLARATION(Name, Type, Default, Token, What) \
  extern BOARDSMM_PATCHABLE Type _gPcd_BinaryPatch_##Name;
BOARDSMM_PCD_LIST(BOARDSMM_PCD_DECLARATION)
#undef BOARDSMM_PCD_DECLARATION
}

// What the package says of each value: its name, EDK2 datum type, default and DEC token.
struct BOARD_PCD {
  const char *Name;
  const char *DatumType;
  UINT8 Size;  // bytes
  UINT32 Default;
  UINT32 Token;
  const char *What;
};
#define BOARDSMM_PCD_ROW(Name, Type, Default, Token, What) \
  {#Name, #Type, sizeof(Type), Default, Token, What},
inline constexpr BOARD_PCD BOARD_PCDS[] = {BOARDSMM_PCD_LIST(BOARDSMM_PCD_ROW)};
#undef BOARDSMM_PCD_ROW

// The order the list promises: no value wider than the one before it, so that each, laid out
// one after the other from an aligned start, lies at its natural alignment.
constexpr bool WidestFirst() {
  for (UINTN i = 1; i < sizeof(BOARD_PCDS) / sizeof(BOARD_PCDS[0]); ++i) {
    if (BOARD_PCDS[i].Size > BOARD_PCDS[i - 1].Size) return false;
  }
  return true;
}
static_assert(WidestFirst(), "the board values' list holds the wider values first");

// The token space of these PCDs, generated once for this package.
inline constexpr EFI_GUID BOARDSMM_TOKEN_SPACE_GUID = {
    0xACF77364, 0xFE46, 0x4CD5, {0x87, 0x17, 0x5C, 0x03, 0xB8, 0xCA, 0x07, 0xC5}};
inline constexpr char BOARDSMM_TOKEN_SPACE_NAME[] = "gBoardSmmTokenSpaceGuid";

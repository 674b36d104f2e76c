// SPDX-License-Identifier: BSD-2-Clause-Patent
// Another board of the family, in the tests' own words: every value moved, and its devices there.
#pragma once
#include "sim/Pch.h"
#include "tests/ModuleUnderTest.h"

constexpr UINT64 OTHER_PAD = 0xFD6D0A40, OTHER_SPI = 0xFE042000, OTHER_MIRROR = 0xFE045000;
constexpr UINT32 OTHER_LOW = 0x40000200, OTHER_HIGH = 0x40000201;
constexpr UINT16 OTHER_OPTION = 0x100, OTHER_DEVICE = 0x51FB, OTHER_TIMER = 0x408;
inline const BoardPcdValues OTHER_BOARD = {
    {"PcdSoftOffPadRegister", OTHER_PAD}, {"PcdSoftOffPadLow", OTHER_LOW},
    {"PcdSoftOffPadHigh", OTHER_HIGH},    {"PcdSoftOffPadOptionOffset", OTHER_OPTION},
    {"PcdSpiRegisterBase", OTHER_SPI},    {"PcdSpiConfigMirror", OTHER_MIRROR},
    {"PcdSpiDeviceId", OTHER_DEVICE},     {"PcdPmTimerPort", OTHER_TIMER},
};
inline const sim::DeviceLayout OTHER_LAYOUT = {OTHER_PAD, OTHER_SPI, OTHER_MIRROR, OTHER_TIMER};

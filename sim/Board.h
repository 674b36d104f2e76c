// SPDX-License-Identifier: BSD-2-Clause-Patent
// A description of one whole platform: the firmware's protocols, tables and variable store, its
// careless habits, SMRAM, the SPI controller, the PM timer, calls that fail, and the CPU. The
// runner reads one from a board file, the fuzzers from their input bytes; Apply sets up a
// platform as it says.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace sim {

// The setup variable: the size the module reads at most, and the option's place in it.
constexpr UINTN PCH_SETUP_SIZE = 2208;
constexpr UINTN PCH_SETUP_OPTION_OFFSET = 2205;

// A protocol installed, not installed, or installed with a NULL interface (a tag GUID).
enum class Presence { Present, Absent, NullInterface };

struct ServiceFailure {
  Service Which;
  EFI_STATUS Status;
  unsigned Nth = 0;  // 0: every call; N: only the Nth
};

// How the PM timer reads: counting by its step, flickering between two counts, counting
// backwards, random, or stopping after some readings.
enum class TimerKind { Counting, Flickering, Backwards, Random, StopsPartWay };

struct Board {
  bool InSmm = true;
  std::vector<bool> InSmmAnswers;  // what InSmm answers, call after call; empty: InSmm
  bool SmstOutsideSmm = false;     // GetSmstLocation answers outside SMM too
  bool CarelessLocate = false;     // a failed locate leaves the slot as it was
  Presence SmmBase = Presence::Present, SmmAccess = Presence::Present;
  Presence SupportService = Presence::Present, SxDispatch = Presence::Present;
  unsigned Decoys = 2;  // configuration entries before the SMM runtime table
  bool RuntimeTable = true;
  std::optional<std::vector<UINT8>> PchSetup = std::vector<UINT8>(PCH_SETUP_SIZE, 0);
  std::optional<std::vector<EFI_SMRAM_DESCRIPTOR>> Smram;  // the platform's own when unset
  std::optional<UINTN> ReportedSize;                       // what GetCapabilities reports
  std::optional<EFI_STATUS> FillStatus;                    // and the status of its fill
  std::vector<ServiceFailure> Failures;
  bool Spi = true;  // SPI host controller 1 present and responsive
  UINT16 SpiDeviceId = 0x4B2B;
  std::map<UINT64, std::vector<UINT32>> SpiRegisters;  // a value, or a sequence read in turn
  UINT32 TimerStart = 0, TimerStep = 1;
  UINT8 TimerHighBits = 0;
  TimerKind Timer = TimerKind::Counting;
  unsigned TimerStopAfter = 0;  // readings, for StopsPartWay
  UINT32 TimerSeed = 0;         // for Random
  bool ShadowStack = false;     // the CPU runs the image with CET shadow stacks
  bool DebugConsole = true;     // QEMU's debug console at port 0x402; absent, it reads all ones
  DeviceLayout Layout;          // where the pad, the SPI controller and the PM timer are
};

void Apply(const Board &B, Platform &P);
// One line that says what the board is, for a report.
std::string Describe(const Board &B);

}  // namespace sim

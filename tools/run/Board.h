// SPDX-License-Identifier: BSD-2-Clause-Patent
// A board for boardsmm-run: the platform's description, read from a TOML file or built in.
#pragma once
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Board.h"

namespace run {

// A board file that cannot be read: the message names the line.
struct BoardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A board file's platform, and the name the report gives it.
struct Board {
  std::string Name = "built-in default board";
  sim::Board Platform;
  // The module's values the board sets ([pcd], --pcd), by PCD name: the image runs patched with
  // them, and the devices they place are there.
  std::map<std::string, UINT64> Pcds;
  // PchSetup made of a size, a fill and the option, which goes where the option's offset says;
  // none: a file's bytes, or no variable.
  struct MadeSetup {
    size_t Size;
    UINT8 Fill, Option;
  };
  std::optional<MadeSetup> Setup = MadeSetup{sim::PCH_SETUP_SIZE, 0, 1};
  bool DeviceIdGiven = false;  // [spi] device_id: the controller answers it, whatever the PCD
  std::string SetupFile;       // the [pch_setup] file read, when one is
};

// The built-in default: in SMM, every protocol present, PchSetup of 2,208 bytes with option 1,
// SPI controller responsive.
Board DefaultBoard();
// Reads a board file (a regular file of at most 1 MiB); a relative PchSetup file is found beside
// it.
Board ReadBoard(const std::string &Path);
// The same from a board file's text, Name for the report, Dir where its PchSetup file lies.
Board ReadBoardText(const std::string &Text, const std::string &Name, const std::string &Dir);

// Sets one of the module's values from NAME=VALUE: a PCD of the package and a number its datum
// type holds; BoardError otherwise, saying what there is.
void SetPcd(Board &B, const std::string &Assignment);
// The platform as the board's values place it: the devices where they say, the option of a made
// PchSetup at its offset, the controller answering the identifier the module expects. Run once
// every value is set; again after a change.
void Settle(Board &B);

const char *StatusName(EFI_STATUS Status);
std::optional<EFI_STATUS> StatusByName(const std::string &Name);

}  // namespace run

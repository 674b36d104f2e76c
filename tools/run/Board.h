// A board for boardsmm-run: what a scenario sets up on the simulated platform, read from a TOML
// file or built in, and applied to a platform before the load.
#pragma once
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace run {

// A board file that cannot be read: the message names the line.
struct BoardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Failure {
  sim::Service Which;
  EFI_STATUS Status;
  unsigned Nth = 0;
};

struct Board {
  std::string Name = "built-in default board";
  bool InSmm = true;
  bool ShadowStack = false;  // the CPU runs the image with CET shadow stacks enabled
  bool SmmBase = true, SmmAccess = true, SupportService = true, SxDispatch = true;
  unsigned Decoys = 2;
  bool RuntimeTable = true;
  std::optional<std::vector<UINT8>> PchSetup = std::vector<UINT8>(2208, 0);  // absent: nullopt
  std::optional<std::vector<EFI_SMRAM_DESCRIPTOR>> Smram;  // the platform's own when unset
  enum class Spi { Absent, Responsive } SpiController = Spi::Responsive;
  UINT16 SpiDeviceId = 0x4B2B;
  std::map<UINT64, std::vector<UINT32>> SpiRegisters;  // a value, or a sequence read in turn
  UINT32 TimerStart = 0, TimerStep = 1;
  std::vector<Failure> Failures;
};

// The built-in default: in SMM, every protocol present, PchSetup of 2,208 bytes with option 1,
// SPI controller responsive.
Board DefaultBoard();
// Reads a board file; a relative PchSetup file is found beside it.
Board ReadBoard(const std::string &Path);
void Apply(const Board &B, sim::Platform &P);

const char *StatusName(EFI_STATUS Status);
std::optional<EFI_STATUS> StatusByName(const std::string &Name);
std::optional<sim::Service> ServiceByName(const std::string &Name);

}  // namespace run

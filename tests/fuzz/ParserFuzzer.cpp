// SPDX-License-Identifier: BSD-2-Clause-Patent
// The parsers a user can feed, each a libFuzzer target of its own, chosen at build time by
// BOARDSMM_PARSER: the flash-volume insertion, the PE reader, the PDB identity and the board
// file. Every input either parses or is refused with the parser's own error; nothing else may
// escape, and what a parser reports lies within what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/FlashInsert.h"
#include "formats/Pdb.h"
#include "formats/PeImage.h"
#include "include/ModuleFile.h"
#include "sim/Board.h"
#include "tools/run/Board.h"

namespace {

void Require(bool Holds) {
  if (!Holds) std::abort();
}

// A flash image: the files go into its SMM core's volume, or it is refused; the result is a
// flash image of the same size.
[[maybe_unused]] void Flash(const formats::Bytes &Input) {
  static const formats::Bytes File =
      formats::FirmwareFile({BOARDSMM_FILE_GUID,
                             formats::FILE_TYPE_SMM,
                             {formats::Section(formats::SECTION_PE32, {1, 2, 3})}});
  try {
    Require(formats::InsertIntoSmmVolume(Input, {File}).size() == Input.size());
  } catch (const formats::Error &) {
  }
}

// An image: its sections' data and its directories' data, where a section holds them, lie in
// the file.
[[maybe_unused]] void Pe(const formats::Bytes &Input) {
  try {
    const formats::PeImage I = formats::ReadPe32Plus(Input);
    for (const formats::PeSection &S : I.Sections)
      Require(uint64_t{S.RawOffset} + S.RawSize <= Input.size());
    for (const auto &[Rva, Size] : I.Directories) {
      try {
        Require(I.FileOffset(Rva, Size) + Size <= Input.size());
      } catch (const formats::Error &) {
      }
    }
  } catch (const formats::Error &) {
  }
}

// A PDB, and the same bytes as an image with a CodeView record.
[[maybe_unused]] void Pdb(const formats::Bytes &Input) {
  try {
    Require(formats::ReadPdbIdentity(Input).GuidOffset + sizeof(EFI_GUID) <= Input.size());
  } catch (const formats::Error &) {
  }
  try {
    Require(formats::ReadCodeView(Input).GuidOffset + sizeof(EFI_GUID) <= Input.size());
  } catch (const formats::Error &) {
  }
}

// A board file: read, then applied to a platform.
[[maybe_unused]] void BoardFile(const formats::Bytes &Input) {
  try {
    const run::Board B =
        run::ReadBoardText(std::string(Input.begin(), Input.end()), "fuzz", "/nonexistent");
    sim::Platform Platform;
    sim::Apply(B.Platform, Platform);
  } catch (const run::BoardError &) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  BOARDSMM_PARSER(formats::Bytes(Data, Data + Size));
  return 0;
}

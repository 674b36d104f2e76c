// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug twin of the image: its CodeView record, and a COFF symbol table from the map.
#include "formats/DebugFile.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "formats/Pdb.h"
#include "formats/PeImage.h"

namespace formats {

namespace {

constexpr size_t SYMBOL_SIZE = 18;
constexpr uint16_t SYMBOL_TYPE_FUNCTION = 0x20;
constexpr uint8_t SYMBOL_CLASS_EXTERNAL = 2;
constexpr size_t SHORT_NAME = 8;

// Uninitialised data (a section with a virtual size and no raw data, as .bss merged into
// .data is) gets zeros in the file, as the loader gives it: gdb maps a symbol only into a
// section with contents, so without them it names no global and finds no CU for its address.
// The zeros go at the end of Twin, each block at the file alignment.
void GiveZeroFillContents(Bytes &Twin, const formats::PeImage &Pe, size_t Coff) {
  const size_t Optional = Coff + 20;
  const uint32_t FileAlignment = ReadAt<uint32_t>(Twin, Optional + 36, "the file alignment");
  if (FileAlignment == 0 || (FileAlignment & (FileAlignment - 1)) != 0)
    throw Error("the debug file's file alignment is not a power of two");
  const size_t Headers = Optional + ReadAt<uint16_t>(Twin, Coff + 16, "the optional header size");
  for (size_t i = 0; i < Pe.Sections.size(); ++i) {
    const formats::PeSection &S = Pe.Sections[i];
    if (S.RawSize != 0 || S.VirtualSize == 0) continue;
    const size_t At = (Twin.size() + FileAlignment - 1) & ~size_t{FileAlignment - 1};
    const size_t Size = (size_t{S.VirtualSize} + FileAlignment - 1) & ~size_t{FileAlignment - 1};
    Twin.resize(At + Size, 0);
    WriteAt<uint32_t>(Twin, Headers + 40 * i + 16, static_cast<uint32_t>(Size));
    WriteAt<uint32_t>(Twin, Headers + 40 * i + 20, static_cast<uint32_t>(At));
  }
}

}  // namespace

void MakeDebugTwin(const Bytes &Image, Bytes &Twin, const std::vector<MapSymbol> &Symbols) {
  const CodeViewRecord Own = ReadCodeView(Image), Other = ReadCodeView(Twin);
  if (Own.Rva != Other.Rva || Own.PdbName != Other.PdbName)
    throw Error("the two images' CodeView records differ in place or PDB name");
  std::memcpy(&Twin[Other.GuidOffset], &Image[Own.GuidOffset], sizeof(EFI_GUID) + 4);

  const formats::PeImage Pe = formats::ReadPe32Plus(Twin);
  const size_t Coff = ReadAt<uint32_t>(Twin, 0x3C) + 4;
  if (ReadAt<uint32_t>(Twin, Coff + 12) != 0) throw Error("the debug file has symbols already");
  // The string table that holds the long section names, at the end of the file (up to the file
  // alignment's padding), or a new one.
  const size_t Table = ReadAt<uint32_t>(Twin, Coff + 8);
  Bytes Strings(4, 0);
  if (Table != 0) {
    const uint32_t Size = ReadAt<uint32_t>(Twin, Table);
    if (Size < 4 || Size > Twin.size() - Table ||
        std::any_of(Twin.begin() + static_cast<long>(Table + Size), Twin.end(),
                    [](uint8_t Byte) { return Byte != 0; }))
      throw Error("the debug file's string table is not at its end");
    Strings.assign(Twin.begin() + static_cast<long>(Table),
                   Twin.begin() + static_cast<long>(Table + Size));
  }
  Bytes Records;
  for (const MapSymbol &S : Symbols) {
    if (S.Section == 0 || S.Section > Pe.Sections.size()) continue;
    Bytes R(SYMBOL_SIZE, 0);
    if (S.Name.size() <= SHORT_NAME) {
      std::memcpy(R.data(), S.Name.data(), S.Name.size());
    } else {
      WriteAt<uint32_t>(R, 4, static_cast<uint32_t>(Strings.size()));
      Strings.insert(Strings.end(), S.Name.begin(), S.Name.end());
      Strings.push_back(0);
    }
    WriteAt<uint32_t>(R, 8, S.Offset);
    WriteAt<uint16_t>(R, 12, S.Section);
    const bool Code = (Pe.Sections[S.Section - 1].Characteristics & formats::PE_SCN_EXECUTE) != 0;
    WriteAt<uint16_t>(R, 14, Code ? SYMBOL_TYPE_FUNCTION : 0);
    R[16] = SYMBOL_CLASS_EXTERNAL;
    Records.insert(Records.end(), R.begin(), R.end());
  }
  WriteAt<uint32_t>(Strings, 0, static_cast<uint32_t>(Strings.size()));
  Twin.resize(Table != 0 ? Table : Twin.size());
  GiveZeroFillContents(Twin, Pe, Coff);
  const size_t At = Twin.size();
  Twin.insert(Twin.end(), Records.begin(), Records.end());
  Twin.insert(Twin.end(), Strings.begin(), Strings.end());
  WriteAt<uint32_t>(Twin, Coff + 8, static_cast<uint32_t>(At));
  WriteAt<uint32_t>(Twin, Coff + 12, static_cast<uint32_t>(Records.size() / SYMBOL_SIZE));
}

}  // namespace formats

// SPDX-License-Identifier: BSD-2-Clause-Patent
// Loading a PE32+ image as a PI SMM core does, and reading its linker map.
#include "formats/PeLoad.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace formats {

namespace {

constexpr uint16_t RELOCATION_ABSOLUTE = 0, RELOCATION_DIR64 = 10;

uint64_t RoundUp(uint64_t Value, uint64_t To) { return (Value + To - 1) & ~(To - 1); }

bool IsHex(const std::string &Text) {
  return !Text.empty() && Text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

uint64_t LoadedSize(const PeImage &Pe, const Bytes &File) {
  const uint64_t Size = RoundUp(Pe.SizeOfImage, LOAD_PAGE);
  if (Size == 0 || Size > MAX_LOADED_IMAGE || Pe.SizeOfHeaders > LOAD_PAGE ||
      Pe.SizeOfHeaders > File.size())
    throw Error("an image size or header size that cannot be");
  for (const PeSection &S : Pe.Sections) {
    if (S.VirtualAddress % LOAD_PAGE != 0 ||
        uint64_t{S.VirtualAddress} + RoundUp(S.VirtualSize, LOAD_PAGE) > Size)
      throw Error("a section outside the image or not page-aligned");
    if (S.VirtualAddress < LOAD_PAGE) throw Error("a section over the headers");
    if ((S.Characteristics & PE_SCN_WRITE) && (S.Characteristics & PE_SCN_EXECUTE))
      throw Error("a section both writable and executable");
  }
  return Size;
}

void CheckLoadable(const PeImage &Pe, const Bytes &File) {
  std::vector<uint8_t> Memory(LoadedSize(Pe, File));
  LoadImage(Pe, File, Memory.data(), Pe.ImageBase + (uint64_t{1} << 32));
}

void LoadImage(const PeImage &Pe, const Bytes &File, uint8_t *Memory, uint64_t Base) {
  const uint64_t Size = LoadedSize(Pe, File);
  std::memcpy(Memory, File.data(), Pe.SizeOfHeaders);
  for (const PeSection &S : Pe.Sections) {
    std::memcpy(Memory + S.VirtualAddress, File.data() + S.RawOffset,
                std::min<uint64_t>(S.RawSize, S.VirtualSize));
  }
  const auto [RelocRva, RelocSize] = Pe.Directory(PE_DIRECTORY_BASE_RELOCATION);
  const uint64_t End = uint64_t{RelocRva} + RelocSize;
  if (End > Size) throw Error("relocations outside the image");
  const uint64_t Delta = Base - Pe.ImageBase;
  for (uint64_t Block = RelocRva; Block + 8 <= End;) {
    uint32_t PageRva, BlockSize;
    std::memcpy(&PageRva, Memory + Block, 4);
    std::memcpy(&BlockSize, Memory + Block + 4, 4);
    if (BlockSize < 8 || Block + BlockSize > End) throw Error("a relocation block of a bad size");
    for (uint64_t e = Block + 8; e + 2 <= Block + BlockSize; e += 2) {
      uint16_t Entry;
      std::memcpy(&Entry, Memory + e, 2);
      const uint16_t Type = Entry >> 12;
      const uint64_t Target = uint64_t{PageRva} + (Entry & 0xFFF);
      if (Type == RELOCATION_ABSOLUTE) continue;
      if (Type != RELOCATION_DIR64 || Target + 8 > Size) {
        throw Error("a relocation of type " + std::to_string(Type) + " at " + Hex(Target) +
                    ", which an x64 image does not have");
      }
      uint64_t Value;
      std::memcpy(&Value, Memory + Target, 8);
      Value += Delta;
      std::memcpy(Memory + Target, &Value, 8);
    }
    Block += BlockSize;
  }
}

std::vector<MapSymbol> ReadMapSymbols(const std::string &Map) {
  std::vector<MapSymbol> Symbols;
  std::istringstream Lines(Map);
  for (std::string Line; std::getline(Lines, Line);) {
    std::istringstream Fields(Line);
    std::string Place, Name, Address;
    if (!(Fields >> Place >> Name >> Address) || Place.size() != 13 || Place[4] != ':' ||
        !IsHex(Place.substr(0, 4)) || !IsHex(Place.substr(5)) || Address.size() != 16 ||
        !IsHex(Address))
      continue;
    Symbols.push_back({Name, static_cast<uint16_t>(std::stoul(Place.substr(0, 4), nullptr, 16)),
                       static_cast<uint32_t>(std::stoul(Place.substr(5), nullptr, 16)),
                       std::stoull(Address, nullptr, 16)});
  }
  return Symbols;
}

}  // namespace formats

// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading the PE32+ headers, bounds checked.
#include "formats/PeImage.h"

#include <cstdlib>
#include <cstring>

namespace formats {

namespace {

constexpr uint16_t DOS_MAGIC = 0x5A4D, PE32_PLUS = 0x20B, MACHINE_X64 = 0x8664;
constexpr uint32_t PE_SIGNATURE = 0x00004550;
constexpr size_t COFF_HEADER_SIZE = 20, PE_SECTION_HEADER_SIZE = 40;
constexpr size_t OPTIONAL_DIRECTORIES = 112;  // where the data directories begin

}  // namespace

std::pair<uint32_t, uint32_t> PeImage::Directory(size_t Index) const {
  return Index < Directories.size() ? Directories[Index] : std::pair<uint32_t, uint32_t>{0, 0};
}

size_t PeImage::FileOffset(uint32_t Rva, size_t Size) const {
  for (const PeSection &S : Sections) {
    const uint64_t Into = uint64_t{Rva} - S.VirtualAddress;
    if (Rva >= S.VirtualAddress && Into < S.RawSize && Size <= S.RawSize - Into)
      return S.RawOffset + Into;
  }
  throw Error("an RVA outside every section's data");
}

PeImage ReadPe32Plus(const Bytes &File) {
  if (File.size() < 0x40 || ReadAt<uint16_t>(File, 0, "the DOS header") != DOS_MAGIC)
    throw Error("not a PE image: no MZ header");
  const uint64_t Pe = ReadAt<uint32_t>(File, 0x3C, "the PE header offset");
  if (ReadAt<uint32_t>(File, Pe, "the PE signature") != PE_SIGNATURE)
    throw Error("not a PE image: no PE signature");
  const uint64_t Coff = Pe + 4;
  PeImage I{};
  I.Machine = ReadAt<uint16_t>(File, Coff, "the machine");
  if (I.Machine != MACHINE_X64) throw Error("not an x64 image");
  const uint16_t SectionCount = ReadAt<uint16_t>(File, Coff + 2, "the section count");
  const uint64_t Symbols = ReadAt<uint32_t>(File, Coff + 8, "the symbol table");
  const uint64_t Strings =
      Symbols + 18 * uint64_t{ReadAt<uint32_t>(File, Coff + 12, "the symbols")};
  const uint16_t OptionalSize = ReadAt<uint16_t>(File, Coff + 16, "the optional header size");
  I.Characteristics = ReadAt<uint16_t>(File, Coff + 18, "the characteristics");
  const uint64_t Optional = Coff + COFF_HEADER_SIZE;
  if (ReadAt<uint16_t>(File, Optional, "the optional header") != PE32_PLUS)
    throw Error("not a PE32+ image");
  if (OptionalSize < OPTIONAL_DIRECTORIES) throw Error("an optional header too short for PE32+");
  ReadAt<uint8_t>(File, Optional + OptionalSize - 1, "the optional header");
  I.EntryPoint = ReadAt<uint32_t>(File, Optional + 16, "the entry point");
  I.ImageBase = ReadAt<uint64_t>(File, Optional + 24, "the image base");
  I.SectionAlignment = ReadAt<uint32_t>(File, Optional + 32, "the section alignment");
  I.MajorImageVersion = ReadAt<uint16_t>(File, Optional + 44, "the image version");
  I.MinorImageVersion = ReadAt<uint16_t>(File, Optional + 46, "the image version");
  I.SizeOfImage = ReadAt<uint32_t>(File, Optional + 56, "the image size");
  I.SizeOfHeaders = ReadAt<uint32_t>(File, Optional + 60, "the header size");
  I.Subsystem = ReadAt<uint16_t>(File, Optional + 68, "the subsystem");
  I.DllCharacteristics = ReadAt<uint16_t>(File, Optional + 70, "the DLL characteristics");
  const uint32_t Directories = ReadAt<uint32_t>(File, Optional + 108, "the directory count");
  if (uint64_t{Directories} * 8 > OptionalSize - OPTIONAL_DIRECTORIES)
    throw Error("more data directories than the optional header holds");
  for (uint32_t d = 0; d < Directories; ++d) {
    const uint64_t Entry = Optional + OPTIONAL_DIRECTORIES + 8 * d;
    I.Directories.push_back({ReadAt<uint32_t>(File, Entry, "a data directory"),
                             ReadAt<uint32_t>(File, Entry + 4, "a data directory")});
  }
  if (I.SizeOfHeaders == 0 || I.SizeOfHeaders > File.size())
    throw Error("truncated: the headers lie past the end");
  const uint64_t Table = Optional + OptionalSize;
  for (uint16_t s = 0; s < SectionCount; ++s) {
    const uint64_t H = Table + PE_SECTION_HEADER_SIZE * s;
    PeSection S{};
    ReadAt<uint8_t>(File, H + PE_SECTION_HEADER_SIZE - 1, "a section header");
    S.Name.assign(reinterpret_cast<const char *>(&File[H]),
                  strnlen(reinterpret_cast<const char *>(&File[H]), 8));
    if (S.Name.size() > 1 && S.Name[0] == '/' && Symbols != 0) {  // "/N": N into the strings
      const uint64_t Name = Strings + std::strtoull(S.Name.c_str() + 1, nullptr, 10);
      S.Name.clear();
      for (uint64_t c = Name; ReadAt<char>(File, c, "a section name") != 0; ++c) {
        if (S.Name.size() == MAX_SECTION_NAME)
          throw Error("a section name longer than " + std::to_string(MAX_SECTION_NAME) +
                      " characters");
        S.Name += File[c];
      }
    }
    S.VirtualSize = ReadAt<uint32_t>(File, H + 8, "a section header");
    S.VirtualAddress = ReadAt<uint32_t>(File, H + 12, "a section header");
    S.RawSize = ReadAt<uint32_t>(File, H + 16, "a section header");
    S.RawOffset = ReadAt<uint32_t>(File, H + 20, "a section header");
    S.Characteristics = ReadAt<uint32_t>(File, H + 36, "a section header");
    if (uint64_t{S.RawOffset} + S.RawSize > File.size())
      throw Error("truncated: a section's data lies past the end");
    I.Sections.push_back(S);
  }
  return I;
}

CodeView ReadCodeView(const PeImage &Pe, const Bytes &File) {
  constexpr uint32_t CODEVIEW_SIGNATURE = 0x53445352;  // "RSDS"
  constexpr uint32_t DEBUG_TYPE_CODEVIEW = 2;
  constexpr size_t DEBUG_ENTRY_SIZE = 28, RECORD_HEADER = 24;
  const auto [Rva, Size] = Pe.Directory(PE_DIRECTORY_DEBUG);
  if (Rva == 0 || Size == 0) throw Error("no debug directory");
  const size_t Directory = Pe.FileOffset(Rva, Size);
  for (size_t e = 0; e + DEBUG_ENTRY_SIZE <= Size; e += DEBUG_ENTRY_SIZE) {
    if (ReadAt<uint32_t>(File, Directory + e + 12) != DEBUG_TYPE_CODEVIEW) continue;
    const size_t Record = ReadAt<uint32_t>(File, Directory + e + 24);
    const uint32_t RecordSize = ReadAt<uint32_t>(File, Directory + e + 16);
    if (ReadAt<uint32_t>(File, Record) != CODEVIEW_SIGNATURE || RecordSize < RECORD_HEADER + 1)
      throw Error("the CodeView record is not RSDS");
    CodeView C{{}, ReadAt<uint32_t>(File, Record + 20), {}, Record + 4,
               ReadAt<uint32_t>(File, Directory + e + 20)};
    for (size_t i = 0; i < C.Guid.size(); ++i) C.Guid[i] = ReadAt<uint8_t>(File, Record + 4 + i);
    for (size_t i = Record + RECORD_HEADER; i < Record + RecordSize && ReadAt<char>(File, i) != 0;
         ++i)
      C.PdbName += ReadAt<char>(File, i);
    return C;
  }
  throw Error("no CodeView debug record");
}

}  // namespace formats

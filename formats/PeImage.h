// SPDX-License-Identifier: BSD-2-Clause-Patent
// A PE32+ image for x64 as a loader reads it: headers, data directories and section table,
// with the headers and every section's raw data checked to lie inside the file.
#pragma once
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "formats/Bytes.h"

namespace formats {

struct PeSection {
  std::string Name;
  uint32_t VirtualSize, VirtualAddress, RawSize, RawOffset, Characteristics;
};

constexpr size_t PE_DIRECTORY_IMPORT = 1;
constexpr size_t PE_DIRECTORY_BASE_RELOCATION = 5;
constexpr size_t PE_DIRECTORY_DEBUG = 6;
constexpr size_t PE_DIRECTORY_IAT = 12;
// The longest section name read from the string table ("/N"): far past any linker's.
constexpr size_t MAX_SECTION_NAME = 255;
constexpr uint32_t PE_SCN_EXECUTE = 0x20000000, PE_SCN_READ = 0x40000000, PE_SCN_WRITE = 0x80000000;

struct PeImage {
  uint16_t Machine, Characteristics, Subsystem, DllCharacteristics;
  uint16_t MajorImageVersion, MinorImageVersion;
  uint32_t EntryPoint, SectionAlignment, SizeOfImage, SizeOfHeaders;
  uint64_t ImageBase;
  std::vector<std::pair<uint32_t, uint32_t>> Directories;  // RVA and size of each
  std::vector<PeSection> Sections;

  // A data directory's RVA and size; both 0 for one the image does not have.
  std::pair<uint32_t, uint32_t> Directory(size_t Index) const;
  // The file offset of Size bytes at Rva, all in one section's raw data; throws otherwise.
  size_t FileOffset(uint32_t Rva, size_t Size) const;
};

// The image's CodeView (RSDS) debug record: the GUID and age a debugger matches against the
// PDB, the PDB's name, where the GUID lies in the file, and the record's RVA.
struct CodeView {
  std::array<uint8_t, 16> Guid;
  uint32_t Age;
  std::string PdbName;
  size_t GuidOffset;
  uint32_t Rva;
};
// Error when the image has no debug directory, no CodeView record, or one that is not RSDS.
CodeView ReadCodeView(const PeImage &Pe, const Bytes &File);

// Reads File as a PE32+ image for x64; throws Error saying what it is not: "not a PE image: ...",
// "not an x64 image", "not a PE32+ image", or "truncated: ..." when headers or section data
// pass the end of the file.
PeImage ReadPe32Plus(const Bytes &File);

}  // namespace formats

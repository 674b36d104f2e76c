// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PI firmware-file formats the packer writes: dependency expressions, sections, FFS files
// and a minimal firmware volume to hold them.
#pragma once
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/Bytes.h"
#include "include/Base.h"

namespace formats {

// Section types.
constexpr uint8_t SECTION_PE32 = 0x10;
constexpr uint8_t SECTION_VERSION = 0x14;
constexpr uint8_t SECTION_USER_INTERFACE = 0x15;
constexpr uint8_t SECTION_SMM_DEPEX = 0x1C;
// File types and attributes.
constexpr uint8_t FILE_TYPE_SMM = 0x0A;  // EFI_FV_FILETYPE_SMM
constexpr uint8_t FFS_ATTRIB_CHECKSUM = 0x40;
constexpr uint8_t FFS_FIXED_CHECKSUM = 0xAA;  // the file checksum without FFS_ATTRIB_CHECKSUM
// File state bits: header under construction, header valid, data valid. A stand-alone file
// carries them as they are (EDK2's GenFfs writes the same); a volume of erase polarity 1 stores
// them inverted, as every volume tool places a file.
constexpr uint8_t FILE_STATE_VALID = 0x07;
constexpr uint32_t FVB2_ERASE_POLARITY = 0x800;
constexpr size_t FILE_HEADER_SIZE = 24;
constexpr size_t SECTION_HEADER_SIZE = 4;
constexpr size_t MAX_SIZE_24 = 0xFFFFFF;
// Dependency-expression opcodes.
constexpr uint8_t DEPEX_PUSH = 0x02;
constexpr uint8_t DEPEX_AND = 0x03;
constexpr uint8_t DEPEX_TRUE = 0x06;
constexpr uint8_t DEPEX_END = 0x08;

// PUSH every GUID, AND them together, END; with no GUIDs, TRUE END.
Bytes DependencyExpression(const std::vector<EFI_GUID> &AllOf);
// A common section: 24-bit size (header included), type, data.
Bytes Section(uint8_t Type, const Bytes &Data);
// Text as UTF-16LE with its terminating NUL, as the user-interface and version sections hold it.
Bytes Utf16(const std::string &Text);
Bytes VersionSection(uint16_t BuildNumber, const std::string &Version);

struct FileLayout {
  EFI_GUID Name;
  uint8_t Type;
  std::vector<Bytes> Sections;  // in order; each placed 4-byte aligned
};
// A stand-alone FFS file: header with both checksums, state FILE_STATE_VALID.
Bytes FirmwareFile(const FileLayout &Layout);

// A file's state byte as a volume of the given erase polarity stores it.
uint8_t StateInVolume(uint8_t State, bool ErasePolarity);
// The byte erased flash reads as.
inline uint8_t ErasedByte(bool ErasePolarity) { return ErasePolarity ? 0xFF : 0x00; }

// A firmware volume of Size bytes (the FFS2 file system, one block map entry) holding the
// stand-alone Files, each 8-byte aligned and placed with its state as the polarity stores it;
// the rest erased.
Bytes FirmwareVolume(const std::vector<Bytes> &Files, size_t Size, bool ErasePolarity = true);

// 8- and 16-bit sums, the PI checksums' arithmetic.
uint8_t Sum8(const uint8_t *Data, size_t Size);
uint16_t Sum16(const uint8_t *Data, size_t Size);

std::string GuidText(const EFI_GUID &Guid);
EFI_GUID ParseGuid(const std::string &Text);

}  // namespace formats

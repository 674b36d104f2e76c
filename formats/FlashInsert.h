// SPDX-License-Identifier: BSD-2-Clause-Patent
// Putting firmware files into an OVMF flash image: into the firmware volume that holds the SMM
// core, inside the LZMA-compressed volume image of the flash volume, everything else kept.
#pragma once
#include "formats/FirmwareFile.h"

namespace formats {

constexpr uint8_t FILE_TYPE_SMM_CORE = 0x0D;      // EFI_FV_FILETYPE_SMM_CORE
constexpr uint8_t FILE_TYPE_VOLUME_IMAGE = 0x0B;  // EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE
constexpr uint8_t FILE_TYPE_PAD = 0xF0;           // EFI_FV_FILETYPE_FFS_PAD
constexpr uint8_t SECTION_GUID_DEFINED = 0x02;
constexpr uint8_t SECTION_VOLUME_IMAGE = 0x17;  // EFI_SECTION_FIRMWARE_VOLUME_IMAGE
extern const EFI_GUID LZMA_SECTION_GUID;        // EE4E5898-3914-4259-9D6E-DC7BD79403CF

// One firmware file found in a volume: where it starts, its size and type.
struct FoundFile {
  size_t Offset;
  size_t Size;
  uint8_t Type;
};

// The files of the volume at Offset, up to its free space; throws on a volume that is not one.
std::vector<FoundFile> VolumeFiles(const Bytes &Data, size_t Offset);
// Whether the 16-bit sum of a volume's header is 0.
bool VolumeHeaderValid(const Bytes &Data, size_t Offset);

// LZMA in the .lzma format (13-byte header, the uncompressed size in it), as the firmware's
// decompressor reads it; compressed at liblzma's level 9, extreme, unless told otherwise.
constexpr uint32_t LZMA_PRESET_SMALLEST = 9u | 0x80000000u;
Bytes LzmaDecompress(const Bytes &Compressed);
Bytes LzmaCompress(const Bytes &Plain, uint32_t Preset = LZMA_PRESET_SMALLEST);

// Throws, naming the reason, unless F is a stand-alone FFS file of state 0x07 as a volume tool
// takes one.
void CheckFileToInsert(const Bytes &F);

// Returns Flash with Files added to the volume that holds the SMM core, every other file kept
// where it was: a pad file fills what a shorter recompressed section leaves before the next
// file. Throws, naming the reason, when Flash has no such volume, the volume has no room, the
// recompressed section does not fit where the old one was, or the result would not hold every
// file it had and those added.
Bytes InsertIntoSmmVolume(const Bytes &Flash, const std::vector<Bytes> &Files);

}  // namespace formats

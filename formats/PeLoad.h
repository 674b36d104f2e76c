// SPDX-License-Identifier: BSD-2-Clause-Patent
// A PE32+ image loaded as a PI SMM core loads one, and the symbols of its linker map: format
// work, apart from the CPU that runs the image.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "formats/PeImage.h"

namespace formats {

// The largest image loaded: far more than any SMM driver, and a bound on the memory its size
// can ask for.
constexpr uint64_t MAX_LOADED_IMAGE = 16u << 20;
constexpr uint64_t LOAD_PAGE = 0x1000;

// The memory the image takes: SizeOfImage rounded up to whole pages. Error unless it is within
// MAX_LOADED_IMAGE, the headers fit in their page and the file, and every section starts on a
// page of its own after the headers, ends, in whole pages, within the image, and is not both
// writable and executable (which an SMM core's memory protection refuses). Checked before
// anything is sized by those fields.
uint64_t LoadedSize(const PeImage &Pe, const Bytes &File);

// Error unless File loads as LoadImage loads it: what every tool that takes an image refuses.
void CheckLoadable(const PeImage &Pe, const Bytes &File);

// Loads File into Memory (LoadedSize bytes, zeroed) as an SMM core does: the headers and each
// section's raw data at their RVAs, the rest left zero, and the base relocations applied for
// Base, where Memory will be seen. Error for a relocation block or entry an x64 image cannot
// have, or one outside the image.
void LoadImage(const PeImage &Pe, const Bytes &File, uint8_t *Memory, uint64_t Base);

// A symbol of an lld-link map ("0001:0000022d  Name  000000014000122d  Object"): its section
// (from 1), its offset in it, and its address at the image's preferred base.
struct MapSymbol {
  std::string Name;
  uint16_t Section;
  uint32_t Offset;
  uint64_t Address;
};
std::vector<MapSymbol> ReadMapSymbols(const std::string &Map);

}  // namespace formats

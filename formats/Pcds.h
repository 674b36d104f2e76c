// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's values in a built image, where EDK2's build patches them: each PatchableInModule
// PCD's file offset, read from the linker map and the section table, as EDK2's GenPatchPcdTable
// reads them.
#pragma once
#include <string>
#include <vector>

#include "formats/DebugFile.h"
#include "include/BoardPcds.h"

namespace formats {

// EDK2's name for the variable that holds a PatchableInModule PCD in a binary.
inline constexpr char PATCH_PCD_PREFIX[] = "_gPcd_BinaryPatch_";

struct PatchPcd {
  const BOARD_PCD *Pcd;
  uint32_t FileOffset;  // of its bytes in the image file
};

// Every value of BOARD_PCDS in the image, in that order: its symbol in the map, at a file offset
// of the section that holds it. Throws naming the PCD when one is missing, lies outside its
// section's data, is not at its natural alignment, or (AtDefaults) holds bytes other than its
// default: a platform's build may have patched an image the runner reads.
std::vector<PatchPcd> FindPatchPcds(const Bytes &Image, const std::vector<MapSymbol> &Symbols,
                                    bool AtDefaults = true);
// Throws naming the first PCD whose file offset differs between two images' values.
void SameOffsets(const std::vector<PatchPcd> &A, const std::vector<PatchPcd> &B);
// The PCD of that name, or NULL.
const BOARD_PCD *FindBoardPcd(const std::string &Name);
// The largest value its datum type holds.
uint64_t PcdMax(const BOARD_PCD &Pcd);
// Value as its datum type's bytes, little-endian: throws unless the type holds it.
Bytes PcdBytes(const BOARD_PCD &Pcd, uint64_t Value);

}  // namespace formats

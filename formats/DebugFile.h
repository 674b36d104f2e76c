// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug file gdb reads: the image linked again from objects with DWARF, given the image's
// CodeView record and a COFF symbol table of the linker map's symbols (lld-link writes none, and
// DWARF names no assembly function).
#pragma once
#include <string>
#include <vector>

#include "formats/FirmwareFile.h"
#include "formats/PeLoad.h"

namespace formats {

// Gives Twin the image's CodeView record (its GUID and age, the one place two links of the same
// code differ) and the symbols, as a COFF symbol table before its string table; throws unless
// both records name the same PDB at the same RVA and Twin has no symbols yet.
void MakeDebugTwin(const Bytes &Image, Bytes &Twin, const std::vector<MapSymbol> &Symbols);

}  // namespace formats

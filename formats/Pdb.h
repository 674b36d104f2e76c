// SPDX-License-Identifier: BSD-2-Clause-Patent
// The link between an image and its PDB: the CodeView record's GUID and age, which a debugger
// matches against the PDB's information stream. lld-link derives the GUID from the PDB's
// contents.
#pragma once
#include "formats/FirmwareFile.h"

namespace formats {

struct CodeViewRecord {
  EFI_GUID Guid;
  uint32_t Age;
  std::string PdbName;
  size_t GuidOffset;  // in the image file
  uint32_t Rva;       // of the record, in the loaded image
};

// The image's CodeView (RSDS) debug record; throws when it has none.
CodeViewRecord ReadCodeView(const Bytes &Image);
// The GUID and age of the PDB's information stream, and where its GUID lies in the file.
struct PdbIdentity {
  EFI_GUID Guid;
  uint32_t Age;
  size_t GuidOffset;
};
PdbIdentity ReadPdbIdentity(const Bytes &Pdb);

}  // namespace formats

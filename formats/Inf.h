// SPDX-License-Identifier: BSD-2-Clause-Patent
// The EDK2 package that lets a platform build list the prebuilt module: its binary module INF
// and the DEC that declares the GUIDs MdePkg does not.
#pragma once
#include <string>
#include <vector>

#include "formats/Pcds.h"
#include "include/Base.h"

namespace formats {

struct InfFields {
  std::string Name;
  EFI_GUID FileGuid;
  std::string Version;
  std::string Image, Depex, Pdb;   // file names beside the INF; no Pdb: none listed
  std::vector<EFI_GUID> Requires;  // what the dependency expression ANDs, in order
  std::vector<PatchPcd> Pcds;      // the board's values, where the image holds them
};

// The as-built binary module INF (EDK II INF format 1.27).
std::string Inf(const InfFields &Fields);
// The package's DEC (EDK II DEC format 1.27).
std::string Dec(const std::string &Version);

// The integration text, as files of the package a platform's DSC and FDF can !include, or copy
// from: the DSC's line, the FDF's line and the FDF's rules.
struct IntegrationFile {
  std::string Name, Text;
};
std::vector<IntegrationFile> IntegrationFiles();
// The C name EDK2 knows a GUID by, from MdePkg or from our DEC; throws for any other GUID.
std::string GuidCName(const EFI_GUID &Guid);
// A GUID as a DEC writes its value: { 0x12345678, 0x1234, 0x1234, { 0x12, ... }}.
std::string GuidCFormat(const EFI_GUID &Guid);

}  // namespace formats

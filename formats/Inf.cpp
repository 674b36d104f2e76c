// SPDX-License-Identifier: BSD-2-Clause-Patent
// The binary module INF and the package DEC: defines, the binaries, what the module consumes,
// and the two GUIDs only this package declares.
#include "formats/Inf.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "formats/FirmwareFile.h"
#include "include/Guids.h"
#include "include/ModuleFile.h"

namespace formats {

namespace {

constexpr char INF_VERSION[] = "0x0001001B";               // EDK II INF format 1.27
constexpr char DEC_SPECIFICATION[] = "0x0001001B";         // EDK II DEC format 1.27
constexpr char PI_SPECIFICATION_VERSION[] = "0x0001000A";  // PI 1.10

// Every protocol the module names, under the C name its package declares it by.
struct KnownProtocol {
  const EFI_GUID *Guid;
  const char *CName;
  bool OurDec;        // declared by our DEC, not by MdePkg
  const char *Usage;  // the INF's usage comment
  const char *What;   // the DEC's comment
};
constexpr KnownProtocol PROTOCOLS[] = {
    {&EFI_SMM_BASE2_PROTOCOL_GUID, "gEfiSmmBase2ProtocolGuid", false, "CONSUMES", ""},
    {&EFI_SMM_ACCESS2_PROTOCOL_GUID, "gEfiSmmAccess2ProtocolGuid", false, "CONSUMES", ""},
    {&EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID, "gEfiSmmSxDispatch2ProtocolGuid", false, "CONSUMES", ""},
    {&SUPPORT_SERVICE_PROTOCOL_GUID, "gSupportServiceProtocolGuid", true, "CONSUMES",
     "The SMM support-service protocol, which the module needs installed in SMM."},
    {&EXIT_BOOT_SERVICES_SMM_NOTIFY_GUID, "gExitBootServicesSmmNotifyGuid", true, "NOTIFY",
     "Installed in SMM when the boot services end; the module registers a notification."},
};

// The build targets the INF names binaries for, and the folder of the image each takes.
constexpr std::pair<const char *, const char *> BINARY_TARGETS[] = {
    {"RELEASE", "RELEASE"}, {"DEBUG", "DEBUG"}, {"NOOPT", "DEBUG"}};

std::string Padded(const std::string &Text, size_t Width) {
  return Text.size() >= Width ? Text + " " : Text + std::string(Width - Text.size(), ' ');
}

// EDK2's file header: the title, then the licence.
std::string Header(const std::string &Title) {
  return "## @file\n#  " + Title + "\n#\n#  SPDX-License-Identifier: BSD-2-Clause-Patent\n##\n\n";
}

}  // namespace

std::string GuidCName(const EFI_GUID &Guid) {
  for (const KnownProtocol &P : PROTOCOLS) {
    if (std::memcmp(P.Guid, &Guid, sizeof(Guid)) == 0) return P.CName;
  }
  throw Error("no package declares " + GuidText(Guid) + " under a C name");
}

std::string GuidCFormat(const EFI_GUID &G) {
  char Text[96];
  std::snprintf(Text, sizeof(Text),
                "{ 0x%08X, 0x%04X, 0x%04X, { 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, "
                "0x%02X, 0x%02X }}",
                G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3],
                G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::string Inf(const InfFields &S) {
  std::string T = Header(S.Name +
                         ": an SMM driver, prebuilt. On S5 entry it drives one PCH GPIO pad to\n"
                         "#  the level the PchSetup option asks for; at load it brings up PCH SPI "
                         "host controller 1.");
  T += "[Defines]\n";
  T += "  INF_VERSION                = " + std::string(INF_VERSION) + "\n";
  T += "  BASE_NAME                  = " + S.Name + "\n";
  T += "  FILE_GUID                  = " + GuidText(S.FileGuid) + "\n";
  T += "  MODULE_TYPE                = DXE_SMM_DRIVER\n";
  T += "  VERSION_STRING             = " + S.Version + "\n";
  T += "  PI_SPECIFICATION_VERSION   = " + std::string(PI_SPECIFICATION_VERSION) + "\n\n";
  T += "[Packages]\n";
  T += "  MdePkg/MdePkg.dec\n";
  T += "  " + std::string(BOARDSMM_PACKAGE_NAME) + "/" + BOARDSMM_PACKAGE_NAME + ".dec\n\n";
  // Each build target's image and PDB in the folder named by it: a platform's DEBUG build takes
  // the DEBUG image, its RELEASE build the RELEASE one, a NOOPT build the DEBUG one too.
  T += "[Binaries.X64]\n";
  for (const auto &[Target, Folder] : BINARY_TARGETS) {
    T += "  PE32|" + std::string(Folder) + "/" + S.Image + "|" + Target + "\n";
    if (!S.Pdb.empty())
      T += "  DISPOSABLE|" + std::string(Folder) + "/" + S.Pdb + "|" + Target + "\n";
  }
  T += "  SMM_DEPEX|" + S.Depex + "|*\n";
  // As-built: each patchable value with its default and the file offset of its bytes, one offset
  // for every build target's image (the packer checks that they agree).
  if (!S.Pcds.empty()) {
    T += "\n[PatchPcd.X64]\n";
    for (const PatchPcd &P : S.Pcds) {
      char Line[160];
      std::snprintf(Line, sizeof(Line), "  %s.%s|0x%0*X|0x%08X\n", BOARDSMM_TOKEN_SPACE_NAME,
                    P.Pcd->Name, 2 * P.Pcd->Size, P.Pcd->Default, P.FileOffset);
      T += Line;
    }
  }
  T += "\n[Protocols]\n";
  for (const KnownProtocol &P : PROTOCOLS) T += "  " + Padded(P.CName, 34) + "## " + P.Usage + "\n";
  T += "\n[Guids]\n";
  T += "  # SMM runtime services table        " + GuidText(SMM_RUNTIME_TABLE_GUID) +
       "  ## SOMETIMES_CONSUMES (SMST configuration table)\n";
  T += "  # PchSetup variable vendor          " + GuidText(PCH_SETUP_VENDOR_GUID) +
       "  ## CONSUMES (variable PchSetup)\n\n";
  // As-built: the dependency expression of the SMM_DEPEX binary, as a comment.
  T += "[Depex.X64]\n#  ";
  for (size_t i = 0; i < S.Requires.size(); ++i)
    T += (i == 0 ? "" : " AND ") + GuidCName(S.Requires[i]);
  if (S.Requires.empty()) T += "TRUE";
  T += "\n";
  return T;
}

std::string Dec(const std::string &Version) {
  std::string T = Header(std::string(BOARDSMM_PACKAGE_NAME) +
                         ": BoardSmm, prebuilt: the GUIDs its INF names that MdePkg does "
                         "not declare,\n#  and the board's values it takes as PCDs.");
  T += "[Defines]\n";
  T += "  DEC_SPECIFICATION          = " + std::string(DEC_SPECIFICATION) + "\n";
  T += "  PACKAGE_NAME               = " + std::string(BOARDSMM_PACKAGE_NAME) + "\n";
  T += "  PACKAGE_GUID               = " + GuidText(BOARDSMM_PACKAGE_GUID) + "\n";
  // The DEC's version is a number: a build between releases gives the number it leads to.
  T += "  PACKAGE_VERSION            = " + Version.substr(0, Version.find('-')) + "\n\n";
  T += "[Protocols]\n";
  for (const KnownProtocol &P : PROTOCOLS) {
    if (!P.OurDec) continue;
    T += "  ## " + std::string(P.What) + "\n";
    T += "  " + std::string(P.CName) + " = " + GuidCFormat(*P.Guid) + "\n";
  }
  T += "\n[Guids]\n";
  T += "  ## The token space of BoardSmm's PCDs.\n";
  T += "  " + std::string(BOARDSMM_TOKEN_SPACE_NAME) + " = " +
       GuidCFormat(BOARDSMM_TOKEN_SPACE_GUID) + "\n";
  // The board's values: a platform sets them in its DSC, and EDK2's build patches the binary.
  T += "\n[PcdsPatchableInModule]\n";
  for (const BOARD_PCD &P : BOARD_PCDS) {
    char Line[160];
    std::snprintf(Line, sizeof(Line), "  %s.%s|0x%0*X|%s|0x%08X\n", BOARDSMM_TOKEN_SPACE_NAME,
                  P.Name, 2 * P.Size, P.Default, P.DatumType, P.Token);
    T += "  ## " + std::string(P.What) + "\n" + Line;
  }
  return T;
}

std::vector<IntegrationFile> IntegrationFiles() {
  const std::string Inf = std::string(BOARDSMM_PACKAGE_NAME) + "/" + BOARDSMM_NAME + ".inf";
  // A rule of BoardSmm's own, which its INF line names: it applies to no other driver, so that
  // the file is safe to include in any FDF, whatever rules the platform has.
  const std::string Rules =
      std::string("[Rule.Common.DXE_SMM_DRIVER.") + BOARDSMM_RULE_NAME +
      "]\n"
      "  FILE SMM = $(NAMED_GUID) {\n"
      "    SMM_DEPEX SMM_DEPEX Optional |.depex\n"
      "    PE32      PE32                |.efi\n"
      "    UI        STRING=\"$(MODULE_NAME)\" Optional\n"
      "    VERSION   STRING=\"$(INF_VERSION)\" Optional BUILD_NUM=$(BUILD_NUMBER)\n"
      "  }\n";
  // EDK2's FDF parser takes an include directive even in a comment of an included file: the
  // headers say "include" alone.
  return {
      {"BoardSmm.dsc.inc",
       Header("BoardSmm among a platform's X64 components: the DSC includes this file inside its\n"
              "#  [Components.X64] (or the [Components] of a platform built for X64 alone), or "
              "copies its line there.") +
           "  " + Inf + "\n"},
      {"BoardSmm.fdf.inc",
       Header("BoardSmm in a platform's FDF: the FDF includes this file in the volume that holds "
              "the SMM\n#  core (PiSmmCore.inf), or copies its line there. $(TARGET)_*_X64 takes "
              "the binaries of the\n#  platform's build target alone; RuleOverride names "
              "BoardSmm's own rule (BoardSmmRules.fdf.inc).") +
           "  INF RuleOverride = " + BOARDSMM_RULE_NAME + " $(TARGET)_*_X64 " + Inf + "\n"},
      {"BoardSmmRules.fdf.inc",
       Header("The rule EDK2's GenFds packs BoardSmm by, which BoardSmm's INF line names and no "
              "other\n#  driver uses: any FDF includes this file at its end, whatever rules of "
              "its own it has.") +
           Rules},
  };
}

}  // namespace formats

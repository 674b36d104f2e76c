// The binary module INF: defines, the two binaries, and what the module consumes.
#include "tools/pack/Inf.h"

#include "include/Guids.h"
#include "tools/pack/FirmwareFile.h"

namespace pack {

namespace {
constexpr char PI_SPECIFICATION_VERSION[] = "0x0001000A";  // PI 1.10
}  // namespace

std::string Inf(const InfFields &S) {
  std::string T;
  T += "## @file\n";
  T +=
      "#  " + S.Name + ": an SMM driver, prebuilt. On S5 entry it drives one PCH GPIO pad to the\n";
  T += "#  level the PchSetup option asks for; at load it brings up PCH SPI host controller 1.\n";
  T += "##\n\n";
  T += "[Defines]\n";
  T += "  INF_VERSION                = 0x00010005\n";
  T += "  BASE_NAME                  = " + S.Name + "\n";
  T += "  FILE_GUID                  = " + GuidText(S.FileGuid) + "\n";
  T += "  MODULE_TYPE                = DXE_SMM_DRIVER\n";
  T += "  VERSION_STRING             = " + S.Version + "\n";
  T += "  PI_SPECIFICATION_VERSION   = " + std::string(PI_SPECIFICATION_VERSION) + "\n\n";
  T += "[Packages]\n";
  T += "  MdePkg/MdePkg.dec\n\n";
  T += "[Binaries.X64]\n";
  T += "  PE32|" + S.Image + "|*\n";
  T += "  SMM_DEPEX|" + S.Depex + "|*\n\n";
  T += "[Protocols]\n";
  T += "  gEfiSmmBase2ProtocolGuid          ## CONSUMES\n";
  T += "  gEfiSmmAccess2ProtocolGuid        ## CONSUMES\n";
  T += "  gEfiSmmSxDispatch2ProtocolGuid    ## CONSUMES\n";
  T += "  # Not declared by MdePkg; a platform that lists them declares them in its own DEC:\n";
  T += "  #   SMM support-service protocol    " + GuidText(SUPPORT_SERVICE_PROTOCOL_GUID) +
       "  ## CONSUMES (in the dependency expression)\n";
  T += "  #   exit-boot-services notification " + GuidText(EXIT_BOOT_SERVICES_SMM_NOTIFY_GUID) +
       "  ## NOTIFY\n\n";
  T += "[Guids]\n";
  T += "  # SMM runtime services table        " + GuidText(SMM_RUNTIME_TABLE_GUID) +
       "  ## SOMETIMES_CONSUMES (SMST configuration table)\n";
  T += "  # PchSetup variable vendor          " + GuidText(PCH_SETUP_VENDOR_GUID) +
       "  ## CONSUMES (variable PchSetup)\n";
  return T;
}

}  // namespace pack

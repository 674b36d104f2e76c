// boardsmm-pack: wraps a built SMM driver image into an SMM firmware file, and writes its
// dependency expression and an EDK2-style binary module INF beside it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "include/ModuleFile.h"
#include "tools/pack/FirmwareFile.h"
#include "tools/pack/Inf.h"

namespace {

const char USAGE[] =
    "usage: boardsmm-pack IMAGE --ffs FILE [--depex FILE] [--inf FILE]\n"
    "                     [--name NAME] [--guid GUID] [--requires GUID[,GUID...]|none]\n"
    "  IMAGE      the PE32+ SMM driver image\n"
    "  --ffs      the SMM firmware file to write\n"
    "  --depex    the dependency expression alone, as a binary file for the INF\n"
    "  --inf      the binary module INF (it names IMAGE and the --depex file)\n"
    "  --name     the user-interface name (default BoardSmm)\n"
    "  --guid     the file GUID (default BoardSmm's own)\n"
    "  --requires the SMM protocols the file depends on (default the module's own list;\n"
    "             none: TRUE, dispatched as soon as the SMM core runs)\n";

struct Options {
  std::string Image, Ffs, Depex, Inf;
  std::string Name = BOARDSMM_NAME;
  EFI_GUID Guid = BOARDSMM_FILE_GUID;
  std::vector<EFI_GUID> Requires;
};

pack::Bytes ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) throw pack::Error("cannot read " + Path);
  return pack::Bytes(std::istreambuf_iterator<char>(File), {});
}

void WriteFile(const std::string &Path, const void *Data, size_t Size) {
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(static_cast<const char *>(Data), static_cast<std::streamsize>(Size));
  if (!File) throw pack::Error("cannot write " + Path);
}

std::vector<EFI_GUID> ParseRequires(const std::string &List) {
  std::vector<EFI_GUID> Guids;
  if (List == "none") return Guids;
  std::istringstream Items(List);
  for (std::string Item; std::getline(Items, Item, ',');) Guids.push_back(pack::ParseGuid(Item));
  return Guids;
}

std::string BaseName(const std::string &Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

Options Parse(int Argc, char **Argv) {
  Options O;
  for (const EFI_GUID *G : BOARDSMM_DEPENDENCIES) O.Requires.push_back(*G);
  for (int i = 1; i < Argc; ++i) {
    const std::string Arg = Argv[i];
    auto Value = [&]() -> std::string {
      if (i + 1 >= Argc) throw pack::Error(Arg + " needs a value");
      return Argv[++i];
    };
    if (Arg == "--ffs")
      O.Ffs = Value();
    else if (Arg == "--depex")
      O.Depex = Value();
    else if (Arg == "--inf")
      O.Inf = Value();
    else if (Arg == "--name")
      O.Name = Value();
    else if (Arg == "--guid")
      O.Guid = pack::ParseGuid(Value());
    else if (Arg == "--requires")
      O.Requires = ParseRequires(Value());
    else if (!Arg.empty() && Arg[0] != '-' && O.Image.empty())
      O.Image = Arg;
    else
      throw pack::Error("unknown argument " + Arg);
  }
  if (O.Image.empty() || O.Ffs.empty()) throw pack::Error("IMAGE and --ffs are needed");
  if (!O.Inf.empty() && O.Depex.empty()) throw pack::Error("--inf needs --depex to name");
  return O;
}

}  // namespace

int main(int Argc, char **Argv) {
  Options O;
  try {
    O = Parse(Argc, Argv);
  } catch (const pack::Error &E) {
    std::fprintf(stderr, "boardsmm-pack: %s\n%s", E.what(), USAGE);
    return 2;
  }
  try {
    const pack::Bytes Image = ReadFile(O.Image);
    pack::CheckPe32Plus(Image);
    const pack::Bytes Depex = pack::DependencyExpression(O.Requires);
    const pack::Bytes File = pack::FirmwareFile(
        {O.Guid,
         pack::FILE_TYPE_SMM,
         {pack::Section(pack::SECTION_SMM_DEPEX, Depex), pack::Section(pack::SECTION_PE32, Image),
          pack::Section(pack::SECTION_USER_INTERFACE, pack::Utf16(O.Name)),
          pack::VersionSection(0, BOARDSMM_VERSION)}});
    WriteFile(O.Ffs, File.data(), File.size());
    if (!O.Depex.empty()) WriteFile(O.Depex, Depex.data(), Depex.size());
    if (!O.Inf.empty()) {
      const std::string Text =
          pack::Inf({O.Name, O.Guid, BOARDSMM_VERSION, BaseName(O.Image), BaseName(O.Depex)});
      WriteFile(O.Inf, Text.data(), Text.size());
    }
  } catch (const pack::Error &E) {
    std::fprintf(stderr, "boardsmm-pack: %s: %s\n", O.Image.c_str(), E.what());
    return 1;
  }
  return 0;
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// boardsmm-pack: wraps a built SMM driver image into an SMM firmware file, and writes its
// dependency expression, an EDK2 binary module INF and the package's DEC.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "formats/DebugFile.h"
#include "formats/File.h"
#include "formats/FirmwareFile.h"
#include "formats/Inf.h"
#include "formats/Pdb.h"
#include "formats/PeImage.h"
#include "formats/PeLoad.h"
#include "include/ModuleFile.h"
#include "tools/pack/Command.h"

namespace {

const char USAGE[] =
    "usage: boardsmm-pack IMAGE --module-version VERSION --ffs FILE [--depex FILE]\n"
    "                     [--inf FILE --map MAP [--debug-image IMAGE --debug-map MAP]]\n"
    "                     [--dec FILE] [--name NAME] [--guid GUID]\n"
    "                     [--requires GUID[,GUID...]|none]\n"
    "  IMAGE      the PE32+ SMM driver image\n"
    "  --module-version  the module's version, for the version section, the INF and the DEC\n"
    "  --ffs      the SMM firmware file to write\n"
    "  --depex    the dependency expression alone, as a binary file for the INF\n"
    "  --inf      the binary module INF (it names IMAGE, the --depex file and the PDB the\n"
    "             image names, all beside it), with the file offset of each of the board's\n"
    "             values (PatchableInModule PCDs) in IMAGE, read from MAP, its linker map;\n"
    "             beside it the integration text a platform's DSC and FDF !include\n"
    "             (BoardSmm.dsc.inc, BoardSmm.fdf.inc, BoardSmmRules.fdf.inc)\n"
    "  --debug-image, --debug-map  the DEBUG image the INF names too, and its map: each value\n"
    "             must lie at the same file offset in both, as one INF line serves both\n"
    "  --dec      the package's DEC, which declares the GUIDs MdePkg does not\n"
    "usage: boardsmm-pack IMAGE --twin FILE --map MAP\n"
    "  --twin     the image linked again from objects with DWARF: it gets the image's CodeView\n"
    "             record, so that its code and data are the image's byte for byte, and a COFF\n"
    "             symbol table of the symbols in MAP, the image's linker map; FILE is rewritten\n"
    "             in place, whole or not at all. Every file the tool writes replaces its target\n"
    "             whole (a symlink written through), or leaves it as it was\n"
    "  --name     the user-interface name and the INF's BASE_NAME (default BoardSmm): a letter,\n"
    "             then letters, digits, _ or -\n"
    "  --guid     the file GUID (default BoardSmm's own)\n"
    "  --requires the SMM protocols the file depends on (default the module's own list;\n"
    "             none: TRUE, dispatched as soon as the SMM core runs)\n"
    "usage: boardsmm-pack --version | --help\n"
    "Exit status: 0 when every file is written, 1 for an input it cannot pack or a file it cannot\n"
    "read or write (the message names it), 2 for bad usage.\n";

struct Options {
  std::string Image, Version, Ffs, Depex, Inf, Dec, Twin, Map, DebugImage, DebugMap;
  std::string Name = BOARDSMM_NAME;
  EFI_GUID Guid = BOARDSMM_FILE_GUID;
  std::vector<EFI_GUID> Requires;
};

// Runs Step; an Error of its names Path, the file at fault.
template <class F>
auto About(const std::string &Path, F Step) {
  try {
    return Step();
  } catch (const formats::Error &E) {
    throw formats::Error(Path + ": " + E.what());
  }
}

using formats::WriteFile;  // each output whole or not at all

std::vector<EFI_GUID> ParseRequires(const std::string &List) {
  std::vector<EFI_GUID> Guids;
  if (List == "none") return Guids;
  std::istringstream Items(List);
  for (std::string Item; std::getline(Items, Item, ',');) Guids.push_back(formats::ParseGuid(Item));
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
      if (i + 1 >= Argc) throw formats::Error(Arg + " needs a value");
      return Argv[++i];
    };
    if (Arg == "--module-version")
      O.Version = Value();
    else if (Arg == "--ffs")
      O.Ffs = Value();
    else if (Arg == "--depex")
      O.Depex = Value();
    else if (Arg == "--inf")
      O.Inf = Value();
    else if (Arg == "--dec")
      O.Dec = Value();
    else if (Arg == "--twin")
      O.Twin = Value();
    else if (Arg == "--map")
      O.Map = Value();
    else if (Arg == "--debug-image")
      O.DebugImage = Value();
    else if (Arg == "--debug-map")
      O.DebugMap = Value();
    else if (Arg == "--name")
      O.Name = Value();
    else if (Arg == "--guid")
      O.Guid = formats::ParseGuid(Value());
    else if (Arg == "--requires")
      O.Requires = ParseRequires(Value());
    else if (!Arg.empty() && Arg[0] != '-' && O.Image.empty())
      O.Image = Arg;
    else
      throw formats::Error("unknown argument " + Arg);
  }
  if (!O.Twin.empty()) {
    if (O.Image.empty() || O.Map.empty() || !O.Ffs.empty())
      throw formats::Error("--twin goes with IMAGE and --map alone");
    return O;
  }
  if (O.Image.empty() || O.Ffs.empty() || O.Version.empty())
    throw formats::Error("IMAGE, --module-version and --ffs are needed");
  // The INF's BASE_NAME and the user-interface section: a letter, then letters, digits, _ or -.
  const char *const NAME_CHARACTERS =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  if (O.Name.empty() || !std::isalpha(static_cast<unsigned char>(O.Name[0])) ||
      O.Name.find_first_not_of(NAME_CHARACTERS) != std::string::npos)
    throw formats::Error("--name is a letter, then letters, digits, _ or -: not \"" + O.Name +
                         "\"");
  // Numbers between dots, then for a build between releases a pre-release word (1.2-dev).
  const std::string Number = O.Version.substr(0, O.Version.find('-'));
  const std::string Word =
      Number.size() < O.Version.size() ? O.Version.substr(Number.size() + 1) : "a";
  if (Number.empty() || Number.find_first_not_of("0123456789.") != std::string::npos ||
      Number[0] == '.' || Number.back() == '.' || Number.find("..") != std::string::npos ||
      Word.empty() || !std::islower(static_cast<unsigned char>(Word[0])) ||
      Word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
    throw formats::Error(
        "a version is numbers between dots, as 1.0, then for a build between "
        "releases a word such as -dev: not " +
        O.Version);
  if (!O.Inf.empty() && O.Depex.empty()) throw formats::Error("--inf needs --depex to name");
  if (O.Inf.empty() != O.Map.empty()) throw formats::Error("--inf and --map go together");
  if (O.DebugImage.empty() != O.DebugMap.empty() || (!O.DebugImage.empty() && O.Inf.empty()))
    throw formats::Error("--debug-image and --debug-map go together, with --inf");
  return O;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (pack::AnswerVersionOrHelp(Argc, Argv, "boardsmm-pack", USAGE)) return 0;
  Options O;
  try {
    O = Parse(Argc, Argv);
  } catch (const formats::Error &E) {
    std::fprintf(stderr, "boardsmm-pack: %s\n%s", E.what(), USAGE);
    return 2;
  }
  try {
    std::vector<formats::NamedFile> Outputs = {{"--twin " + O.Twin, O.Twin},
                                               {"--ffs " + O.Ffs, O.Ffs},
                                               {"--depex " + O.Depex, O.Depex},
                                               {"--inf " + O.Inf, O.Inf},
                                               {"--dec " + O.Dec, O.Dec}};
    if (!O.Inf.empty()) {
      const std::string Folder = O.Inf.substr(0, O.Inf.size() - BaseName(O.Inf).size());
      for (const formats::IntegrationFile &F : formats::IntegrationFiles())
        Outputs.push_back({F.Name + " beside --inf", Folder + F.Name});
    }
    formats::RefuseSameFiles({{"IMAGE " + O.Image, O.Image},
                              {"--map " + O.Map, O.Map},
                              {"--debug-image " + O.DebugImage, O.DebugImage},
                              {"--debug-map " + O.DebugMap, O.DebugMap}},
                             Outputs);
  } catch (const formats::Error &E) {
    std::fprintf(stderr, "boardsmm-pack: %s\n%s", E.what(), USAGE);
    return 2;
  }
  try {
    const formats::Bytes Image = formats::ReadFile(O.Image);
    // The headers and every section inside the file, and an image that loads as the SMM core
    // (and boardsmm-run) loads it.
    About(O.Image, [&] { formats::CheckLoadable(formats::ReadPe32Plus(Image), Image); });
    // The board's values in an image, by its map: where the INF says EDK2 patches them.
    auto PatchPcds = [](const std::string &ImagePath, const formats::Bytes &Bytes,
                        const std::string &MapPath) {
      const formats::Bytes Map = formats::ReadFile(MapPath);
      const auto Symbols = About(
          MapPath, [&] { return formats::ReadMapSymbols(std::string(Map.begin(), Map.end())); });
      return About(ImagePath, [&] { return formats::FindPatchPcds(Bytes, Symbols); });
    };
    if (!O.Twin.empty()) {
      formats::Bytes Twin = formats::ReadFile(O.Twin);
      const formats::Bytes Map = formats::ReadFile(O.Map);
      const auto Symbols = About(
          O.Map, [&] { return formats::ReadMapSymbols(std::string(Map.begin(), Map.end())); });
      About(O.Twin, [&] { formats::MakeDebugTwin(Image, Twin, Symbols); });
      WriteFile(O.Twin, Twin.data(), Twin.size());
      return 0;
    }
    const formats::Bytes Depex = formats::DependencyExpression(O.Requires);
    const formats::Bytes File = formats::FirmwareFile(
        {O.Guid,
         formats::FILE_TYPE_SMM,
         {formats::Section(formats::SECTION_SMM_DEPEX, Depex),
          formats::Section(formats::SECTION_PE32, Image),
          formats::Section(formats::SECTION_USER_INTERFACE, formats::Utf16(O.Name)),
          formats::VersionSection(0, O.Version)}});
    std::string Inf, Dec;
    if (!O.Inf.empty()) {
      const std::vector<formats::PatchPcd> Pcds = PatchPcds(O.Image, Image, O.Map);
      if (!O.DebugImage.empty()) {
        const formats::Bytes Debug = formats::ReadFile(O.DebugImage);
        const std::vector<formats::PatchPcd> DebugPcds = PatchPcds(O.DebugImage, Debug, O.DebugMap);
        About(O.DebugImage, [&] { formats::SameOffsets(Pcds, DebugPcds); });
      }
      std::string Pdb;
      try {
        Pdb = formats::ReadCodeView(Image).PdbName;
      } catch (const formats::Error &) {
        // an image without a CodeView record names no PDB
      }
      Inf = formats::Inf(
          {O.Name, O.Guid, O.Version, BaseName(O.Image), BaseName(O.Depex), Pdb, O.Requires, Pcds});
    }
    if (!O.Dec.empty()) Dec = formats::Dec(O.Version);
    WriteFile(O.Ffs, File.data(), File.size());
    if (!O.Depex.empty()) WriteFile(O.Depex, Depex.data(), Depex.size());
    if (!O.Inf.empty()) {
      WriteFile(O.Inf, Inf.data(), Inf.size());
      // The integration text beside the INF.
      const std::string Folder = O.Inf.substr(0, O.Inf.size() - BaseName(O.Inf).size());
      for (const formats::IntegrationFile &F : formats::IntegrationFiles())
        WriteFile(Folder + F.Name, F.Text.data(), F.Text.size());
    }
    if (!O.Dec.empty()) WriteFile(O.Dec, Dec.data(), Dec.size());
  } catch (const std::exception &E) {
    std::fprintf(stderr, "boardsmm-pack: %s\n", E.what());
    return 1;
  }
  return 0;
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The built image and its package: the PE32+ properties an SMM core relies on, its size against
// the budget, its symbols, and the firmware file, dependency file and INF an integrator takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/File.h"
#include "formats/FirmwareFile.h"
#include "formats/Pdb.h"
#include "formats/PeImage.h"
#include "include/ModuleFile.h"
#include "sim/Guids.h"
#include "tests/Command.h"
#include "tests/Scratch.h"

namespace {

const std::string IMAGE_DIR = BOARDSMM_IMAGE_DIR;
const std::string PACKAGE_DIR = IMAGE_DIR + "/BoardSmmPkg";

std::string Command(const std::string &Line) { return RunCommand(Line).Output; }

constexpr uint16_t MACHINE_X64 = 0x8664;
constexpr uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr uint16_t FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr uint32_t PAGE = 0x1000;
constexpr uint16_t DLL_DYNAMIC_BASE = 0x0040;
constexpr uint16_t DLL_NX_COMPAT = 0x0100;
constexpr uint32_t DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20;
constexpr uint32_t DLL_EX_CET_COMPAT = 0x0001;

constexpr size_t FILE_BUDGET = 4096;
constexpr uint32_t SIZE_OF_IMAGE_BUDGET = 16 * 1024;

// The built image's bytes and its headers, through the one PE reader.
struct Image : formats::PeImage {
  formats::Bytes Bytes;
  template <class T>
  T At(size_t Offset) const {
    return formats::ReadAt<T>(Bytes, Offset);
  }
};

Image ReadImage() {
  Image I;
  I.Bytes = formats::ReadFile(IMAGE_DIR + "/BoardSmm.efi");
  static_cast<formats::PeImage &>(I) = formats::ReadPe32Plus(I.Bytes);
  return I;
}

// The address the linker gave a symbol, from its map ("name  Rva+Base  object").
uint64_t MapAddress(const std::string &Symbol) {
  std::ifstream Map(IMAGE_DIR + "/BoardSmm.map");
  std::string Line;
  while (std::getline(Map, Line)) {
    std::istringstream Fields(Line);
    std::string Place, Name, Address;
    if (Fields >> Place >> Name >> Address && Name == Symbol)
      return std::stoull(Address, nullptr, 16);
  }
  return 0;
}

// The functions of the image, by address, from the linker map's entries in the code section
// ("0001:..."), up to its read-only data (merged into it); the end of the code maps to "".
std::map<uint64_t, std::string> MapFunctions() {
  std::ifstream Map(IMAGE_DIR + "/BoardSmm.map");
  std::map<uint64_t, std::string> Functions;
  uint64_t DataStart = ~uint64_t{0};
  std::string Line;
  while (std::getline(Map, Line)) {
    std::istringstream Fields(Line);
    std::string Place, Name, Address;
    if (!(Fields >> Place >> Name >> Address) || Place.rfind("0001:", 0) != 0) continue;
    if (Address == ".rdata") DataStart = std::stoull(Place.substr(5), nullptr, 16);
    if (Address.size() != 16 || Address.find_first_not_of("0123456789abcdef") != std::string::npos)
      continue;
    const uint64_t Offset = std::stoull(Place.substr(5), nullptr, 16);
    const uint64_t Value = std::stoull(Address, nullptr, 16);
    if (Offset < DataStart) {
      // The board's values open the code section: data, not code.
      Functions[Value] = Name.rfind("_gPcd_BinaryPatch_", 0) == 0 ? "" : Name;
    } else {
      Functions.emplace(Value - Offset + DataStart, "");  // where the read-only data begins
    }
  }
  return Functions;
}

uint32_t Directory(const Image &I, size_t Index) { return I.Directory(Index).second; }

// The extended DLL characteristics, from their entry in the debug directory; 0 without one.
uint32_t ExtendedDllCharacteristics(const Image &I) {
  const auto [Rva, Size] = I.Directory(formats::PE_DIRECTORY_DEBUG);
  const size_t Directory = I.FileOffset(Rva, Size);
  for (size_t e = 0; e + 28 <= Size; e += 28) {
    if (I.At<uint32_t>(Directory + e + 12) == DEBUG_TYPE_EX_DLLCHARACTERISTICS)
      return I.At<uint32_t>(I.At<uint32_t>(Directory + e + 24));
  }
  return 0;
}

}  // namespace

TEST(Image, IsAnX64BootServiceDriverWithRelocationsAndNoImports) {
  const Image I = ReadImage();
  ASSERT_FALSE(I.Bytes.empty()) << "no image in " << IMAGE_DIR;
  EXPECT_EQ(I.Machine, MACHINE_X64);  // and a PE32+ optional header, or the reader throws
  EXPECT_EQ(I.Subsystem, SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_TRUE(I.Characteristics & FILE_EXECUTABLE_IMAGE);
  EXPECT_FALSE(I.Characteristics & FILE_RELOCS_STRIPPED);
  EXPECT_EQ(Directory(I, formats::PE_DIRECTORY_IMPORT), 0u);
  EXPECT_EQ(Directory(I, formats::PE_DIRECTORY_IAT), 0u);
  EXPECT_GT(Directory(I, formats::PE_DIRECTORY_BASE_RELOCATION), 0u);

  const uint64_t Entry = MapAddress("DriverImageEntry");
  ASSERT_NE(Entry, 0u) << "DriverImageEntry is not in the linker map";
  EXPECT_EQ(I.EntryPoint, Entry - I.ImageBase);
}

// Relocatable, with data never executed, and compatible with CET shadow stacks.
TEST(Image, AllowsRelocationNoExecuteAndShadowStacks) {
  const Image I = ReadImage();
  EXPECT_TRUE(I.DllCharacteristics & DLL_DYNAMIC_BASE);
  EXPECT_TRUE(I.DllCharacteristics & DLL_NX_COMPAT);
  EXPECT_TRUE(ExtendedDllCharacteristics(I) & DLL_EX_CET_COMPAT);
}

// No SSE or x87 instruction outside the jump context, which saves and restores XMM6 to XMM15
// and MXCSR as the convention asks: code that runs at SMI time interrupts the operating system,
// and the load's own code has no use for them either.
TEST(Image, NoSseOrX87OutsideTheJumpContext) {
  if (Command("command -v llvm-objdump-14").empty())
    GTEST_SKIP() << "llvm-objdump-14 not found; install Debian's llvm-14";
  const auto Functions = MapFunctions();
  ASSERT_FALSE(Functions.empty());
  std::istringstream Listing(
      Command("llvm-objdump-14 -d --no-show-raw-insn " + IMAGE_DIR + "/BoardSmm.efi"));
  const std::regex Instruction(R"(^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$)");
  const std::regex Floating(R"(%[xyz]?mm|%st|mxcsr)");
  std::map<std::string, size_t> Seen;  // instructions per function
  std::vector<std::string> Offenders;
  for (std::string Line; std::getline(Listing, Line);) {
    std::smatch M;
    if (!std::regex_match(Line, M, Instruction)) continue;
    const uint64_t Address = std::stoull(M[1], nullptr, 16);
    auto In = Functions.upper_bound(Address);
    if (In == Functions.begin()) continue;
    const std::string &Function = (--In)->second;
    if (Function.empty()) continue;  // read-only data
    ++Seen[Function];
    const bool X87 = M[2].str()[0] == 'f';
    if ((X87 || std::regex_search(M[3].str(), Floating) ||
         std::regex_search(M[2].str(), Floating)) &&
        Function != "SaveJumpContext" && Function != "ResumeJumpContext") {
      Offenders.push_back(Function + ": " + M[2].str() + " " + M[3].str());
    }
  }
  EXPECT_GT(Seen["SoftOffHandler"], 0u);
  EXPECT_GT(Seen["OnSmmExitBootServices"], 0u);
  EXPECT_GT(Seen["SaveJumpContext"], 10u);  // the check sees the registers it saves
  for (const std::string &O : Offenders) ADD_FAILURE() << O;
}

TEST(Image, SectionsArePageAlignedAndNeverWritableAndExecutable) {
  const Image I = ReadImage();
  EXPECT_EQ(I.SectionAlignment, PAGE);
  ASSERT_FALSE(I.Sections.empty());
  for (const formats::PeSection &S : I.Sections) {
    EXPECT_EQ(S.VirtualAddress % PAGE, 0u) << S.Name;
    EXPECT_NE(S.Characteristics & (formats::PE_SCN_EXECUTE | formats::PE_SCN_WRITE),
              formats::PE_SCN_EXECUTE | formats::PE_SCN_WRITE)
        << S.Name;
  }
}

TEST(Image, SizeWithinBudget) {
  const Image I = ReadImage();
  std::printf("BoardSmm.efi: file %zu bytes (budget %zu), SizeOfImage %u bytes (budget %u)\n",
              I.Bytes.size(), FILE_BUDGET, I.SizeOfImage, SIZE_OF_IMAGE_BUDGET);
  for (const formats::PeSection &S : I.Sections) {
    std::printf("  %-8s virtual %5u bytes, file %5u bytes\n", S.Name.c_str(), S.VirtualSize,
                S.RawSize);
  }
  EXPECT_LE(I.Bytes.size(), FILE_BUDGET);
  EXPECT_LE(I.SizeOfImage, SIZE_OF_IMAGE_BUDGET);
}

// The debug file holds the image's sections at the same RVAs with the same bytes, but for the
// file offsets the debug directory's entries hold (the debug file has more section headers, so
// its sections lie further into the file), and DWARF besides.
TEST(DebugFile, HoldsTheImagesSectionsAndDwarf) {
  const Image I = ReadImage();
  const formats::Bytes Twin = formats::ReadFile(IMAGE_DIR + "/BoardSmm.debug");
  const formats::PeImage T = formats::ReadPe32Plus(Twin);
  std::map<std::string, const formats::PeSection *> Named;
  for (const formats::PeSection &S : T.Sections) Named[S.Name] = &S;
  const auto [DebugRva, DebugSize] = I.Directory(formats::PE_DIRECTORY_DEBUG);
  for (const formats::PeSection &S : I.Sections) {
    ASSERT_TRUE(Named.count(S.Name)) << S.Name;
    const formats::PeSection &O = *Named[S.Name];
    EXPECT_EQ(O.VirtualAddress, S.VirtualAddress) << S.Name;
    EXPECT_EQ(O.VirtualSize, S.VirtualSize) << S.Name;
    const uint32_t Length = std::min(S.RawSize, S.VirtualSize);
    ASSERT_GE(O.RawSize, Length) << S.Name;
    formats::Bytes Own(I.Bytes.begin() + S.RawOffset, I.Bytes.begin() + S.RawOffset + Length);
    formats::Bytes Other(Twin.begin() + O.RawOffset, Twin.begin() + O.RawOffset + Length);
    for (uint32_t e = 0; e + 28 <= DebugSize; e += 28) {  // PointerToRawData, 24 bytes in
      const uint64_t At = uint64_t{DebugRva} + e + 24 - S.VirtualAddress;
      if (DebugRva + e >= S.VirtualAddress && At + 4 <= Length) {
        std::fill_n(Own.begin() + At, 4, 0);
        std::fill_n(Other.begin() + At, 4, 0);
      }
    }
    EXPECT_TRUE(Own == Other) << S.Name << " differs";
  }
  EXPECT_TRUE(Named.count(".debug_info"));
  EXPECT_TRUE(Named.count(".debug_line"));
  EXPECT_EQ(formats::GuidText(formats::ReadCodeView(Twin).Guid),
            formats::GuidText(formats::ReadCodeView(I.Bytes).Guid));
}

// gdb, given the debug file at a base of the image's, names the function and the source line of
// each address, C++ and assembly alike.
TEST(DebugFile, GdbNamesFunctionAndLine) {
  if (Command("command -v gdb").empty()) GTEST_SKIP() << "gdb not found; install Debian's gdb";
  constexpr uint64_t BASE = 0x7E650000;
  const Image I = ReadImage();
  const struct {
    const char *Function, *File;
  } Expected[] = {{"SoftOffHandler", "BoardSmm/board/SoftOffPad.cpp"},
                  {"SpiPeripheralBringUp", "BoardSmm/board/SpiPeripheral.cpp"},
                  {"ResumeJumpContext", "BoardSmm/entry/JumpContext.S"}};
  char Text[160];
  std::snprintf(Text, sizeof(Text), "%#llx", static_cast<unsigned long long>(BASE - I.ImageBase));
  std::string Line =
      "gdb -nx -batch -ex 'add-symbol-file " + IMAGE_DIR + "/BoardSmm.debug -o " + Text + "'";
  for (const auto &E : Expected) {
    const auto Address =
        static_cast<unsigned long long>(BASE + MapAddress(E.Function) - I.ImageBase);
    std::snprintf(Text, sizeof(Text), " -ex 'info symbol %#llx' -ex 'info line *%#llx'", Address,
                  Address);
    Line += Text;
  }
  std::istringstream Answers(Command(Line + " 2>&1"));
  std::vector<std::string> Symbols, Lines;
  for (std::string A; std::getline(Answers, A);) {
    if (A.find(" in section .text") != std::string::npos) Symbols.push_back(A);
    if (A.rfind("Line ", 0) == 0) Lines.push_back(A);
  }
  ASSERT_EQ(Symbols.size(), 3u);
  ASSERT_EQ(Lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Symbols[i].rfind(Expected[i].Function, 0), 0u) << Symbols[i];
    EXPECT_NE(Lines[i].find(std::string("of \"") + Expected[i].File + "\" starts at"),
              std::string::npos)
        << Lines[i];
  }
}

// gdb knows the module's data as it knows its code: a global's address prints with its name and
// no warning, info symbol names it, and its bytes are the zeros the loader gives them.
TEST(DebugFile, GdbNamesDataWithoutAWarning) {
  if (Command("command -v gdb").empty()) GTEST_SKIP() << "gdb not found; install Debian's gdb";
  const std::string Answers =
      Command("gdb -nx -batch -ex 'file " + IMAGE_DIR +
              "/BoardSmm.debug' -ex 'print &SoftOffPadOption'"
              " -ex 'info symbol &SoftOffPadOption' -ex 'print SoftOffPadOption'"
              " -ex 'x/2i DriverImageEntry' 2>&1");
  EXPECT_EQ(Answers.find("warning"), std::string::npos) << Answers;
  EXPECT_NE(Answers.find("<SoftOffPadOption>"), std::string::npos) << Answers;
  EXPECT_NE(Answers.find("SoftOffPadOption in section .data"), std::string::npos) << Answers;
  EXPECT_NE(Answers.find("= 0 '\\000'"), std::string::npos) << Answers;
}

// The image names its PDB by file name alone, and the two carry one GUID.
TEST(Image, NamesItsPdbByFileNameAndMatchesIt) {
  const formats::Bytes Image = formats::ReadFile(IMAGE_DIR + "/BoardSmm.efi");
  const formats::CodeViewRecord Record = formats::ReadCodeView(Image);
  const formats::PdbIdentity Pdb =
      formats::ReadPdbIdentity(formats::ReadFile(IMAGE_DIR + "/BoardSmm.pdb"));
  EXPECT_EQ(Record.PdbName, "BoardSmm.pdb");
  EXPECT_EQ(formats::GuidText(Record.Guid), formats::GuidText(Pdb.Guid));
  EXPECT_EQ(Record.Age, Pdb.Age);
  const std::string Text(Image.begin(), Image.end());
  EXPECT_EQ(Text.find(PROJECT_SOURCE_DIR), std::string::npos);
  EXPECT_EQ(Text.find(IMAGE_DIR), std::string::npos);
}

// The sections of a stand-alone firmware file, by type, in order.
std::vector<std::pair<uint8_t, formats::Bytes>> FileSections(const formats::Bytes &File) {
  std::vector<std::pair<uint8_t, formats::Bytes>> Sections;
  for (size_t At = 24; At + 4 <= File.size();) {
    const size_t Size = File[At] | File[At + 1] << 8 | File[At + 2] << 16;
    if (Size < 4 || At + Size > File.size()) return {};
    Sections.push_back(
        {File[At + 3], formats::Bytes(File.begin() + At + 4, File.begin() + At + Size)});
    At = (At + Size + 3) & ~size_t{3};
  }
  return Sections;
}

// The firmware file stands alone as EDK2's GenFfs writes one (state 0x07: header under
// construction, header valid, data valid) and holds the dependency expression, the image itself,
// the name and the version, in order; the package's dependency file is the same expression.
TEST(Package, FirmwareFileHoldsTheExpressionTheImageTheNameAndTheVersion) {
  const formats::Bytes File = formats::ReadFile(IMAGE_DIR + "/BoardSmm.ffs");
  const formats::Bytes Image = formats::ReadFile(IMAGE_DIR + "/BoardSmm.efi");
  std::vector<EFI_GUID> Needs;
  for (const EFI_GUID *G : BOARDSMM_DEPENDENCIES) Needs.push_back(*G);
  const formats::Bytes Expression = formats::DependencyExpression(Needs);
  EXPECT_EQ(formats::ReadFile(PACKAGE_DIR + "/BoardSmm.depex"), Expression);
  ASSERT_GT(File.size(), 24u);
  EXPECT_EQ(std::memcmp(File.data(), &BOARDSMM_FILE_GUID, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(File[23], 0x07);
  const auto Sections = FileSections(File);
  ASSERT_EQ(Sections.size(), 4u);
  EXPECT_EQ(Sections[0], std::make_pair(formats::SECTION_SMM_DEPEX, Expression));
  EXPECT_EQ(Sections[1], std::make_pair(formats::SECTION_PE32, Image));
  EXPECT_EQ(Sections[2],
            std::make_pair(formats::SECTION_USER_INTERFACE, formats::Utf16("BoardSmm")));
  formats::Bytes Version{0, 0};  // build number 0, then the text
  const formats::Bytes Text = formats::Utf16(BOARDSMM_VERSION);
  Version.insert(Version.end(), Text.begin(), Text.end());
  EXPECT_EQ(Sections[3], std::make_pair(formats::SECTION_VERSION, Version));
}

namespace {

// An INF or DEC file as EDK2's parsers read it: its sections in order, each with its statements
// (comments and blank lines dropped) and its comment lines apart.
struct MetaSection {
  std::string Name;
  std::vector<std::string> Statements, Comments;
};

std::string Trim(const std::string &Text) {
  const size_t First = Text.find_first_not_of(" \t\r");
  if (First == std::string::npos) return "";
  return Text.substr(First, Text.find_last_not_of(" \t\r") - First + 1);
}

std::vector<MetaSection> ReadMetaFile(const std::string &Path) {
  std::ifstream In(Path);
  std::vector<MetaSection> Sections;
  for (std::string Line; std::getline(In, Line);) {
    const size_t Hash = Line.find('#');
    const std::string Statement = Trim(Line.substr(0, Hash));
    if (Statement.empty()) {
      if (Hash != std::string::npos && !Sections.empty())
        Sections.back().Comments.push_back(Trim(Line.substr(Hash + 1)));
      continue;
    }
    if (Statement.front() == '[' && Statement.back() == ']') {
      Sections.push_back({Statement.substr(1, Statement.size() - 2), {}, {}});
    } else {
      if (Sections.empty()) Sections.push_back({"(none)", {}, {}});
      Sections.back().Statements.push_back(Statement);
    }
  }
  return Sections;
}

const MetaSection *Find(const std::vector<MetaSection> &Sections, const std::string &Name) {
  for (const MetaSection &S : Sections) {
    if (S.Name == Name) return &S;
  }
  return nullptr;
}

// The KEY = VALUE statements of a [Defines] section.
std::map<std::string, std::string> Defines(const MetaSection &S) {
  std::map<std::string, std::string> Values;
  for (const std::string &Statement : S.Statements) {
    const size_t Equals = Statement.find('=');
    if (Equals != std::string::npos)
      Values[Trim(Statement.substr(0, Equals))] = Trim(Statement.substr(Equals + 1));
  }
  return Values;
}

// A DEC's GUID value in C format: { 0x12345678, 0x1234, 0x1234, { 0x12, ... 0x12 }}.
bool ParseCFormatGuid(const std::string &Text, EFI_GUID &Guid) {
  unsigned D[8];
  int Used = 0;
  const int Fields =
      std::sscanf(Text.c_str(),
                  "{ 0x%8x, 0x%4hx, 0x%4hx, { 0x%2x, 0x%2x, 0x%2x, 0x%2x, 0x%2x, 0x%2x, 0x%2x, "
                  "0x%2x }}%n",
                  &Guid.Data1, &Guid.Data2, &Guid.Data3, &D[0], &D[1], &D[2], &D[3], &D[4], &D[5],
                  &D[6], &D[7], &Used);
  for (int i = 0; i < 8; ++i) Guid.Data4[i] = static_cast<uint8_t>(D[i]);
  return Fields == 11 && static_cast<size_t>(Used) == Text.size();
}

// The protocols the module names, by the C names EDK2 knows them under: MdePkg's own three, and
// the two our DEC must declare.
struct NamedProtocol {
  const char *CName;
  const EFI_GUID *Guid;
  bool InOurDec;
};
const NamedProtocol NAMED_PROTOCOLS[] = {
    {"gEfiSmmBase2ProtocolGuid", &sim::guids::SMM_BASE2, false},
    {"gEfiSmmAccess2ProtocolGuid", &sim::guids::SMM_ACCESS2, false},
    {"gEfiSmmSxDispatch2ProtocolGuid", &sim::guids::SMM_SX_DISPATCH2, false},
    {"gSupportServiceProtocolGuid", &sim::guids::SUPPORT_SERVICE, true},
    {"gExitBootServicesSmmNotifyGuid", &sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, true},
};

}  // namespace

// The INF, held to the EDK II INF format: the sections a binary DXE_SMM_DRIVER has, its defines,
// the binaries beside it, every protocol the module names, and the as-built dependency
// expression as a comment that says what the binary one does.
TEST(Package, InfFollowsTheInfSpecification) {
  const auto Inf = ReadMetaFile(PACKAGE_DIR + "/BoardSmm.inf");
  std::vector<std::string> Names;
  for (const MetaSection &S : Inf) Names.push_back(S.Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"Defines", "Packages", "Binaries.X64", "PatchPcd.X64",
                                             "Protocols", "Guids", "Depex.X64"}));
  ASSERT_NE(Find(Inf, "Defines"), nullptr);
  const auto D = Defines(*Find(Inf, "Defines"));
  const std::map<std::string, std::string> Expected = {
      {"INF_VERSION", "0x0001001B"},
      {"BASE_NAME", "BoardSmm"},
      {"FILE_GUID", formats::GuidText(BOARDSMM_FILE_GUID)},
      {"MODULE_TYPE", "DXE_SMM_DRIVER"},
      {"VERSION_STRING", BOARDSMM_VERSION},
      {"PI_SPECIFICATION_VERSION", "0x0001000A"}};
  EXPECT_EQ(D, Expected);

  ASSERT_NE(Find(Inf, "Packages"), nullptr);
  EXPECT_EQ(Find(Inf, "Packages")->Statements,
            (std::vector<std::string>{"MdePkg/MdePkg.dec", "BoardSmmPkg/BoardSmmPkg.dec"}));
  ASSERT_NE(Find(Inf, "Binaries.X64"), nullptr);
  const auto &Binaries = Find(Inf, "Binaries.X64")->Statements;
  // The EDK II INF format's binaries: FileType|Path|Target, a target's image in its own folder.
  EXPECT_EQ(Binaries,
            (std::vector<std::string>{
                "PE32|RELEASE/BoardSmm.efi|RELEASE", "DISPOSABLE|RELEASE/BoardSmm.pdb|RELEASE",
                "PE32|DEBUG/BoardSmm.efi|DEBUG", "DISPOSABLE|DEBUG/BoardSmm.pdb|DEBUG",
                "PE32|DEBUG/BoardSmm.efi|NOOPT", "DISPOSABLE|DEBUG/BoardSmm.pdb|NOOPT",
                "SMM_DEPEX|BoardSmm.depex|*"}));
  for (const std::string &B : Binaries) {
    const std::string File = B.substr(B.find('|') + 1, B.rfind('|') - B.find('|') - 1);
    EXPECT_FALSE(formats::ReadFile(PACKAGE_DIR + "/" + File).empty()) << File << " beside the INF";
  }
  for (const char *Name : {"BoardSmm.efi", "BoardSmm.pdb"}) {
    EXPECT_EQ(formats::ReadFile(PACKAGE_DIR + "/RELEASE/" + Name),
              formats::ReadFile(IMAGE_DIR + "/" + Name));
    EXPECT_EQ(formats::ReadFile(PACKAGE_DIR + "/DEBUG/" + Name),
              formats::ReadFile(IMAGE_DIR + "/DEBUG/" + Name));
  }

  ASSERT_NE(Find(Inf, "Protocols"), nullptr);
  std::vector<std::string> Protocols;
  for (const std::string &P : Find(Inf, "Protocols")->Statements) Protocols.push_back(P);
  std::vector<std::string> Named;
  for (const NamedProtocol &P : NAMED_PROTOCOLS) Named.push_back(P.CName);
  EXPECT_EQ(Protocols, Named);
  EXPECT_TRUE(Find(Inf, "Guids")->Statements.empty());  // not declared anywhere: comments only

  // The as-built expression: the C names ANDed, in the binary expression's order.
  ASSERT_NE(Find(Inf, "Depex.X64"), nullptr);
  EXPECT_TRUE(Find(Inf, "Depex.X64")->Statements.empty());
  ASSERT_EQ(Find(Inf, "Depex.X64")->Comments.size(), 1u);
  std::istringstream Words(Find(Inf, "Depex.X64")->Comments[0]);
  std::vector<EFI_GUID> Pushed;
  std::string Word;
  for (bool Operand = true; Words >> Word; Operand = !Operand) {
    if (!Operand) {
      EXPECT_EQ(Word, "AND");
      continue;
    }
    bool Known = false;
    for (const NamedProtocol &P : NAMED_PROTOCOLS) {
      if (Word == P.CName) Pushed.push_back(*P.Guid), Known = true;
    }
    EXPECT_TRUE(Known) << Word;
  }
  EXPECT_EQ(formats::DependencyExpression(Pushed),
            formats::ReadFile(PACKAGE_DIR + "/BoardSmm.depex"));
}

// The board's values, in this test's own words: each PCD's datum size and default.
struct BoardValue {
  const char *Name;
  size_t Size;
  uint64_t Default;
};
constexpr BoardValue BOARD_VALUES[] = {
    {"PcdSoftOffPadRegister", 4, 0xFD6E0800},
    {"PcdSoftOffPadLow", 4, 0x04000200},
    {"PcdSoftOffPadHigh", 4, 0x04000201},
    {"PcdSpiRegisterBase", 4, 0xFE032000},
    {"PcdSpiConfigMirror", 4, 0xFE033000},
    {"PcdSoftOffPadOptionOffset", 2, 2205},
    {"PcdSpiDeviceId", 2, 0x4B2B},
    {"PcdPmTimerPort", 2, 0x1808},
};

uint64_t LittleEndian(const formats::Bytes &File, uint64_t Offset, size_t Size) {
  uint64_t Value = 0;
  for (size_t i = 0; i < Size; ++i) Value |= uint64_t{File.at(Offset + i)} << (8 * i);
  return Value;
}

// The as-built INF's patchable values, as EDK2's GenFds takes them: Name|Value|Offset, where
// Offset holds Value's bytes in every image the INF names, the RELEASE and the DEBUG one alike.
TEST(Package, InfNamesWhereEachImageHoldsTheBoardsValues) {
  const auto Inf = ReadMetaFile(PACKAGE_DIR + "/BoardSmm.inf");
  ASSERT_NE(Find(Inf, "PatchPcd.X64"), nullptr);
  const auto &Lines = Find(Inf, "PatchPcd.X64")->Statements;
  ASSERT_EQ(Lines.size(), std::size(BOARD_VALUES));
  const formats::Bytes Release = formats::ReadFile(PACKAGE_DIR + "/RELEASE/BoardSmm.efi");
  const formats::Bytes Debug = formats::ReadFile(PACKAGE_DIR + "/DEBUG/BoardSmm.efi");
  for (size_t i = 0; i < Lines.size(); ++i) {
    const BoardValue &V = BOARD_VALUES[i];
    const std::regex Form(R"(gBoardSmmTokenSpaceGuid\.(\w+)\|(0x[0-9A-F]+)\|(0x[0-9A-F]{8}))");
    std::smatch M;
    ASSERT_TRUE(std::regex_match(Lines[i], M, Form)) << Lines[i];
    EXPECT_EQ(M[1].str(), V.Name);
    EXPECT_EQ(std::stoull(M[2].str(), nullptr, 16), V.Default) << Lines[i];
    const uint64_t Offset = std::stoull(M[3].str(), nullptr, 16);
    EXPECT_EQ(Offset % V.Size, 0u) << Lines[i];
    EXPECT_EQ(LittleEndian(Release, Offset, V.Size), V.Default) << "RELEASE: " << Lines[i];
    EXPECT_EQ(LittleEndian(Debug, Offset, V.Size), V.Default) << "DEBUG: " << Lines[i];
  }
}

// The DEC, held to the EDK II DEC format: it declares exactly the protocols MdePkg does not, with
// the specifications' values (sim/Guids.h), the PCDs' token space and each PCD.
namespace {
// The version's number alone (1.2 of 1.2-dev), as the PE header and the DEC hold it.
std::string VersionNumber() {
  const std::string Version = BOARDSMM_VERSION;
  return Version.substr(0, Version.find('-'));
}
}  // namespace

TEST(Package, DecDeclaresWhatMdePkgDoesNot) {
  const auto Dec = ReadMetaFile(PACKAGE_DIR + "/BoardSmmPkg.dec");
  ASSERT_EQ(Dec.size(), 4u);
  EXPECT_EQ(Dec[0].Name, "Defines");
  const auto D = Defines(Dec[0]);
  EXPECT_EQ(D.at("DEC_SPECIFICATION"), "0x0001001B");
  EXPECT_EQ(D.at("PACKAGE_NAME"), "BoardSmmPkg");
  EXPECT_EQ(D.at("PACKAGE_GUID"), formats::GuidText(formats::ParseGuid(D.at("PACKAGE_GUID"))));
  EXPECT_EQ(D.at("PACKAGE_VERSION"), VersionNumber());
  EXPECT_EQ(Dec[1].Name, "Protocols");
  std::map<std::string, std::string> Declared;
  for (const std::string &S : Dec[1].Statements) {
    const size_t Equals = S.find(" = ");
    ASSERT_NE(Equals, std::string::npos) << S;
    EFI_GUID Guid;
    ASSERT_TRUE(ParseCFormatGuid(S.substr(Equals + 3), Guid)) << S;
    Declared[S.substr(0, Equals)] = formats::GuidText(Guid);
  }
  std::map<std::string, std::string> Expected;
  for (const NamedProtocol &P : NAMED_PROTOCOLS) {
    if (P.InOurDec) Expected[P.CName] = formats::GuidText(*P.Guid);
  }
  EXPECT_EQ(Declared, Expected);

  EXPECT_EQ(Dec[2].Name, "Guids");
  ASSERT_EQ(Dec[2].Statements.size(), 1u);
  const std::string &Space = Dec[2].Statements[0];
  ASSERT_EQ(Space.rfind("gBoardSmmTokenSpaceGuid = ", 0), 0u) << Space;
  EFI_GUID SpaceGuid;
  EXPECT_TRUE(ParseCFormatGuid(Space.substr(Space.find(" = ") + 3), SpaceGuid)) << Space;
  // TokenSpace.Name|Default|DatumType|Token, each token once.
  EXPECT_EQ(Dec[3].Name, "PcdsPatchableInModule");
  ASSERT_EQ(Dec[3].Statements.size(), std::size(BOARD_VALUES));
  std::set<std::string> Tokens;
  for (size_t i = 0; i < Dec[3].Statements.size(); ++i) {
    const std::string &S = Dec[3].Statements[i];
    const BoardValue &V = BOARD_VALUES[i];
    const std::regex Form(
        R"(gBoardSmmTokenSpaceGuid\.(\w+)\|(0x[0-9A-F]+)\|(UINT\d+)\|(0x[0-9A-F]{8}))");
    std::smatch M;
    ASSERT_TRUE(std::regex_match(S, M, Form)) << S;
    EXPECT_EQ(M[1].str(), V.Name);
    EXPECT_EQ(std::stoull(M[2].str(), nullptr, 16), V.Default) << S;
    EXPECT_EQ(M[3].str(), "UINT" + std::to_string(8 * V.Size)) << S;
    EXPECT_TRUE(Tokens.insert(M[4].str()).second) << "a token used twice: " << S;
  }
}

// One version everywhere: the PE header's image version, the version section, the INF and the
// DEC all say the project's; printed with the digest of every shipped file.
TEST(Package, OneVersionAndTheDigestOfEachFile) {
  const Image I = ReadImage();
  const std::string PeVersion =
      std::to_string(I.MajorImageVersion) + "." + std::to_string(I.MinorImageVersion);
  EXPECT_EQ(PeVersion, VersionNumber());
  std::printf("BoardSmm version %s\n", BOARDSMM_VERSION);
  for (const char *Name :
       {"BoardSmm.efi", "BoardSmm.ffs", "BoardSmm.pdb", "BoardSmm.debug", "BoardSmm.map",
        "BoardSmmPkg/BoardSmm.inf", "BoardSmmPkg/BoardSmmPkg.dec", "BoardSmmPkg/BoardSmm.depex"}) {
    const std::string Digest = Command("sha256sum " + IMAGE_DIR + "/" + Name);
    ASSERT_GE(Digest.size(), 64u) << Digest;
    std::printf("%-28s sha256 %s\n", Name, Digest.substr(0, 64).c_str());
  }
}

// UEFIExtract, as an integrator would run it, over the file in a minimal firmware volume; a
// flipped byte shows that it does check the checksums.
TEST(Package, UefiExtractFindsTheSmmModuleWithoutChecksumErrors) {
  if (Command("command -v UEFIExtract").empty()) {
    GTEST_SKIP() << "UEFIExtract not found; install Debian's uefitool-cli";
  }
  const formats::Bytes File = formats::ReadFile(IMAGE_DIR + "/BoardSmm.ffs");
  auto Extract = [](const formats::Bytes &Ffs, const std::string &Name) {
    const std::string Volume = ScratchPath(Name + ".fv");
    const formats::Bytes Fv = formats::FirmwareVolume({Ffs}, 0x10000);
    std::ofstream(Volume, std::ios::binary)
        .write(reinterpret_cast<const char *>(Fv.data()), static_cast<std::streamsize>(Fv.size()));
    std::string Output = Command("UEFIExtract " + Volume + " report");
    std::ifstream Report(Volume + ".report.txt");
    Output += std::string(std::istreambuf_iterator<char>(Report), {});
    return Output;
  };
  const std::string Good = Extract(File, "BoardSmm");
  const std::string Guid = formats::GuidText(BOARDSMM_FILE_GUID);
  EXPECT_NE(Good.find("SMM module"), std::string::npos) << Good;
  EXPECT_NE(Good.find(Guid + " | BoardSmm"), std::string::npos) << Good;
  EXPECT_NE(Good.find("MM dependency"), std::string::npos) << Good;
  EXPECT_NE(Good.find("PE32 image"), std::string::npos) << Good;
  EXPECT_EQ(Good.find("checksum"), std::string::npos) << Good;

  // As EDK2's GenFfs writes it, the file carries no data checksum; its header checksum still
  // catches a changed header.
  EXPECT_EQ(File[19], 0x00);
  formats::Bytes Flipped = File;
  Flipped[4] ^= 0x01;
  const std::string Bad = Extract(Flipped, "Flipped");
  EXPECT_NE(Bad.find("invalid header checksum"), std::string::npos) << Bad;
}

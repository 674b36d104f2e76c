// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware-file packer: its bytes against the PI format, and what it does with bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "formats/File.h"
#include "formats/FirmwareFile.h"
#include "formats/PeImage.h"
#include "include/ModuleFile.h"
#include "sim/Guids.h"
#include "tests/Command.h"
#include "tests/Scratch.h"

using formats::Bytes;

namespace {

uint32_t Size24(const Bytes &B, size_t At) { return B[At] | B[At + 1] << 8 | B[At + 2] << 16; }

Bytes Filled(size_t Size, uint8_t First) {
  Bytes B(Size);
  for (size_t i = 0; i < Size; ++i) B[i] = static_cast<uint8_t>(First + i * 7);
  return B;
}

struct FileCase {
  const char *Name;
  std::vector<size_t> SectionData;  // the data size of each section, in order
  friend void PrintTo(const FileCase &C, std::ostream *Out) { *Out << C.Name; }
};

class FirmwareFile : public ::testing::TestWithParam<FileCase> {};

}  // namespace

// The header: name, type, the checksum attribute, a 24-bit size, both checksums and the state of
// a stand-alone file; then every section 4-byte aligned with its own size.
TEST_P(FirmwareFile, FollowsTheFormat) {
  std::vector<Bytes> Sections;
  for (size_t i = 0; i < GetParam().SectionData.size(); ++i) {
    Sections.push_back(
        formats::Section(static_cast<uint8_t>(0x10 + i),
                         Filled(GetParam().SectionData[i], static_cast<uint8_t>(i))));
  }
  const Bytes File = formats::FirmwareFile({BOARDSMM_FILE_GUID, formats::FILE_TYPE_SMM, Sections});

  ASSERT_GE(File.size(), 24u);
  EXPECT_EQ(std::memcmp(File.data(), &BOARDSMM_FILE_GUID, 16), 0);
  EXPECT_EQ(File[18], 0x0A);  // EFI_FV_FILETYPE_SMM
  EXPECT_EQ(File[19], 0x00);  // no attributes: no data checksum
  EXPECT_EQ(File[17], 0xAA);  // the fixed file checksum of a file without one
  EXPECT_EQ(Size24(File, 20), File.size());
  EXPECT_EQ(File[23], 0x07);  // header under construction, header valid, data valid
  Bytes Header(File.begin(), File.begin() + 24);
  Header[17] = 0;
  Header[23] = 0;
  uint8_t HeaderSum = 0;
  for (uint8_t B : Header) HeaderSum = static_cast<uint8_t>(HeaderSum + B);
  EXPECT_EQ(HeaderSum, 0);

  size_t At = 24;
  for (size_t i = 0; i < GetParam().SectionData.size(); ++i) {
    while (At % 4 != 0) EXPECT_EQ(File[At++], 0) << "padding before section " << i;
    ASSERT_LE(At + 4, File.size());
    EXPECT_EQ(Size24(File, At), 4 + GetParam().SectionData[i]) << "section " << i;
    EXPECT_EQ(File[At + 3], 0x10 + i) << "section " << i;
    EXPECT_EQ(Bytes(File.begin() + At + 4, File.begin() + At + 4 + GetParam().SectionData[i]),
              Filled(GetParam().SectionData[i], static_cast<uint8_t>(i)));
    At += Size24(File, At);
  }
  EXPECT_EQ(At, File.size());
}

INSTANTIATE_TEST_SUITE_P(Sections, FirmwareFile,
                         ::testing::Values(FileCase{"None", {}}, FileCase{"OneAligned", {12}},
                                           FileCase{"OneUnaligned", {13}},
                                           FileCase{"EachNeedsPadding", {35, 1, 2, 3}},
                                           FileCase{"EmptySections", {0, 0, 5}},
                                           FileCase{"LargerThan64KiB", {0x12345, 7}}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(FirmwareFileLimits, SizesBeyond24BitsAreRefused) {
  EXPECT_THROW(formats::Section(formats::SECTION_PE32, Bytes(0x1000000)), formats::Error);
}

TEST(DependencyExpression, PushesEachGuidAndAndsThem) {
  std::vector<EFI_GUID> Needs;
  for (const EFI_GUID *G : BOARDSMM_DEPENDENCIES) Needs.push_back(*G);
  const Bytes Expression = formats::DependencyExpression(Needs);
  Bytes Expected = {0x02};
  Expected.insert(Expected.end(), reinterpret_cast<const uint8_t *>(&sim::guids::SUPPORT_SERVICE),
                  reinterpret_cast<const uint8_t *>(&sim::guids::SUPPORT_SERVICE) + 16);
  Expected.push_back(0x02);
  Expected.insert(Expected.end(), reinterpret_cast<const uint8_t *>(&sim::guids::SMM_SX_DISPATCH2),
                  reinterpret_cast<const uint8_t *>(&sim::guids::SMM_SX_DISPATCH2) + 16);
  Expected.push_back(0x03);  // AND
  Expected.push_back(0x08);  // END
  EXPECT_EQ(Expression, Expected);
  EXPECT_EQ(formats::DependencyExpression({}), (Bytes{0x06, 0x08}));  // TRUE END
}

TEST(Utf16, NamesEndInANul) {
  EXPECT_EQ(formats::Utf16("Bs"), (Bytes{'B', 0, 's', 0, 0, 0}));
  EXPECT_THROW(formats::Utf16("\xC3\xA9"), formats::Error);
}

TEST(FirmwareVolume, HeaderSumsToZeroAndFilesAreEightByteAligned) {
  const Bytes A(13, 0x11), B(5, 0x22);
  const Bytes Volume = formats::FirmwareVolume({A, B}, 0x2000);
  ASSERT_EQ(Volume.size(), 0x2000u);
  EXPECT_EQ(formats::Sum16(Volume.data(), 72), 0);
  EXPECT_EQ(std::memcmp(&Volume[40], "_FVH", 4), 0);
  EXPECT_EQ(Volume[72], 0x11);
  EXPECT_EQ(Volume[72 + 13], 0xFF);  // erased up to the next 8-byte boundary
  EXPECT_EQ(Volume[88], 0x22);
  EXPECT_EQ(Volume.back(), 0xFF);
  EXPECT_THROW(formats::FirmwareVolume({Bytes(0x2000)}, 0x2000), formats::Error);
}

// A file placed in a volume carries its state as the volume's erase polarity stores it, and the
// attributes and erased bytes follow the polarity.
TEST(FirmwareVolume, PlacesFilesForItsErasePolarity) {
  const Bytes File = formats::FirmwareFile({BOARDSMM_FILE_GUID, formats::FILE_TYPE_SMM, {}});
  for (bool Polarity : {true, false}) {
    const Bytes Volume = formats::FirmwareVolume({File}, 0x1000, Polarity);
    uint32_t Attributes;
    std::memcpy(&Attributes, &Volume[44], 4);
    EXPECT_EQ((Attributes & 0x800) != 0, Polarity);  // EFI_FVB2_ERASE_POLARITY
    EXPECT_EQ(Volume[72 + 23], Polarity ? 0xF8 : 0x07);
    EXPECT_EQ(Volume.back(), Polarity ? 0xFF : 0x00);
    EXPECT_EQ(formats::Sum16(Volume.data(), 72), 0);
  }
}

namespace {

CommandResult Pack(const std::string &Arguments) {
  return RunCommand(std::string(BOARDSMM_PACK_PATH) + " " + Arguments);
}

struct BadInputCase {
  const char *Name;
  Bytes Image;  // empty: no file at all
  int Status;
  const char *Message;
  friend void PrintTo(const BadInputCase &C, std::ostream *Out) { *Out << C.Name; }
};

class PackerInput : public ::testing::TestWithParam<BadInputCase> {};

// A PE header of the given machine and optional-header magic, nothing else.
Bytes PeHeader(uint16_t Machine, uint16_t Magic) {
  Bytes B(0x200, 0);
  B[0] = 'M', B[1] = 'Z', B[0x3C] = 0x80;
  std::memcpy(&B[0x80], "PE\0\0", 4);
  std::memcpy(&B[0x84], &Machine, 2);
  std::memcpy(&B[0x98], &Magic, 2);
  return B;
}

}  // namespace

TEST_P(PackerInput, StopsWithAClearMessageAndWritesNothing) {
  const std::string Image = ScratchPath(std::string("input-") + GetParam().Name + ".efi");
  const std::string Out = ScratchPath(std::string("output-") + GetParam().Name + ".ffs");
  std::remove(Image.c_str());
  std::remove(Out.c_str());
  if (!GetParam().Image.empty()) {
    std::ofstream(Image, std::ios::binary)
        .write(reinterpret_cast<const char *>(GetParam().Image.data()),
               static_cast<std::streamsize>(GetParam().Image.size()));
  }
  const CommandResult R = Pack(Image + " --module-version 1.0 --ffs " + Out);
  EXPECT_EQ(R.Status, GetParam().Status) << R.Output;
  EXPECT_NE(R.Output.find(GetParam().Message), std::string::npos) << R.Output;
  EXPECT_FALSE(std::ifstream(Out).good());
}

// The first 300 bytes of the built image: headers whose sections lie past the end.
Bytes TruncatedImage() {
  std::ifstream In(std::string(BOARDSMM_IMAGE_DIR) + "/BoardSmm.efi", std::ios::binary);
  Bytes Image((std::istreambuf_iterator<char>(In)), {});
  Image.resize(300);
  return Image;
}

// The built image with its code section made writable, which boardsmm-run refuses too.
Bytes WritableCodeImage() {
  std::ifstream In(std::string(BOARDSMM_IMAGE_DIR) + "/BoardSmm.efi", std::ios::binary);
  Bytes Image((std::istreambuf_iterator<char>(In)), {});
  uint32_t Pe, Flags;
  uint16_t Optional;
  std::memcpy(&Pe, &Image[0x3C], 4);
  std::memcpy(&Optional, &Image[Pe + 20], 2);
  const size_t Text = Pe + 24 + Optional + 36;
  std::memcpy(&Flags, &Image[Text], 4);
  Flags |= 0x80000000u;
  std::memcpy(&Image[Text], &Flags, 4);
  return Image;
}

INSTANTIATE_TEST_SUITE_P(
    Images, PackerInput,
    ::testing::Values(BadInputCase{"Missing", {}, 1, "cannot read"},
                      BadInputCase{"WritableCode", WritableCodeImage(), 1,
                                   "a section both writable and executable"},
                      BadInputCase{"Truncated", TruncatedImage(), 1, "truncated: "},
                      BadInputCase{"NotPe", Bytes(0x100, 0x90), 1, "not a PE image"},
                      BadInputCase{"Pe32", PeHeader(0x8664, 0x10B), 1, "not a PE32+ image"},
                      BadInputCase{"NotX64", PeHeader(0xAA64, 0x20B), 1, "not an x64 image"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A path that is no regular file, given to either tool where it reads a file: exit 1, and the
// message names that path and why, whichever argument it was.
struct PathCase {
  const char *Name;
  std::function<std::string(const std::string &Path)> Arguments;
  std::string Tool;
};

class NotARegularFile : public ::testing::TestWithParam<PathCase> {};

TEST_P(NotARegularFile, IsRefusedNamingIt) {
  for (const std::string Path : {"/tmp", "/dev/zero"}) {
    const CommandResult R = RunCommand(GetParam().Tool + " " + GetParam().Arguments(Path));
    EXPECT_EQ(R.Status, 1) << R.Output;
    EXPECT_NE(R.Output.find(": cannot read " + Path + ": not a regular file"), std::string::npos)
        << R.Output;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, NotARegularFile,
                         ::testing::Values(PathCase{"PackImage",
                                                    [](const std::string &P) {
                                                      return P +
                                                             " --module-version 1.0 --ffs x.ffs";
                                                    },
                                                    BOARDSMM_PACK_PATH},
                                           PathCase{"InsertFlash",
                                                    [](const std::string &P) {
                                                      return P + " " + ScratchPath("out.fd") + " " +
                                                             BOARDSMM_IMAGE_DIR + "/BoardSmm.ffs";
                                                    },
                                                    BOARDSMM_INSERT_PATH},
                                           PathCase{"InsertFile",
                                                    [](const std::string &P) {
                                                      return std::string(BOARDSMM_IMAGE_DIR) +
                                                             "/BoardSmm.ffs " +
                                                             ScratchPath("out.fd") + " " + P;
                                                    },
                                                    BOARDSMM_INSERT_PATH}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// An output that is no regular file is refused, whichever it is, and nothing is written.
TEST(PackerOutput, ADeviceIsRefused) {
  const CommandResult R =
      Pack(std::string(BOARDSMM_IMAGE_DIR) + "/BoardSmm.efi " + "--module-version 1.0 --ffs " +
           ScratchPath("dev.ffs") + " --depex /dev/full");
  EXPECT_EQ(R.Status, 1) << R.Output;
  EXPECT_NE(R.Output.find("cannot write /dev/full: not a regular file"), std::string::npos)
      << R.Output;
}

// Bad usage: exit 2 with the reason and the usage text.
struct UsageCase {
  const char *Name;
  const char *Arguments;
  const char *Message;
  friend void PrintTo(const UsageCase &C, std::ostream *Out) { *Out << C.Name; }
};

class PackerUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(PackerUsage, IsRefusedWithTheUsage) {
  const CommandResult R = Pack(GetParam().Arguments);
  EXPECT_EQ(R.Status, 2);
  EXPECT_NE(R.Output.find(GetParam().Message), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("usage:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, PackerUsage,
    ::testing::Values(
        UsageCase{"UnknownArgument", "x.efi --module-version 1.0 --ffs y.ffs --frobnicate",
                  "unknown argument --frobnicate"},
        UsageCase{"NoVersion", "x.efi --ffs y.ffs", "--module-version"},
        UsageCase{"BadVersion", "x.efi --module-version 1..0 --ffs y.ffs",
                  "a version is numbers between dots"},
        // A name goes into the INF's BASE_NAME line: nothing that could start another line.
        UsageCase{"NameWithALineEnd",
                  "x.efi --module-version 1.0 --ffs y.ffs --name \"$(printf 'A\\nFILE_GUID=0')\"",
                  "--name is a letter, then letters, digits, _ or -"},
        UsageCase{"InfWithoutDepex", "x.efi --module-version 1.0 --ffs y.ffs --inf z.inf",
                  "--inf needs --depex"},
        UsageCase{"InfWithoutMap", "x.efi --module-version 1.0 --ffs y.ffs --inf z.inf --depex d",
                  "--inf and --map go together"},
        UsageCase{"DebugImageAlone",
                  "x.efi --module-version 1.0 --ffs y.ffs --inf z.inf --depex d "
                  "--map m --debug-image w.efi",
                  "--debug-image and --debug-map go together"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The board's values in the INF: the packer takes their offsets from each image's map, and
// refuses to pack when a value is missing, is not at its default, or lies at another file offset
// in the DEBUG image than in the RELEASE one, naming the value; it then writes no file at all.
namespace {

std::string ReadText(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), {});
}

void WriteText(const std::string &Path, const std::string &Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

// Text with the map line of Symbol given another section offset.
std::string MovedSymbol(std::string Map, const std::string &Symbol, const char *Offset) {
  const size_t At = Map.find(" " + Symbol + " ");
  const size_t Line = Map.rfind('\n', At) + 1;
  Map.replace(Line + 6, 8, Offset);  // " 0001:XXXXXXXX"
  return Map;
}

struct PcdPackCase {
  const char *Name;
  // The DEBUG image and its map, from the built ones.
  std::function<void(Bytes &Debug, std::string &DebugMap)> Spoil;
  const char *Message;
  friend void PrintTo(const PcdPackCase &C, std::ostream *Out) { *Out << C.Name; }
};

class PcdPacking : public ::testing::TestWithParam<PcdPackCase> {};

}  // namespace

TEST_P(PcdPacking, IsRefusedNamingTheValue) {
  const std::string Dir = BOARDSMM_IMAGE_DIR;
  Bytes Debug = formats::ReadFile(Dir + "/DEBUG/BoardSmm.efi");
  std::string DebugMap = ReadText(Dir + "/DEBUG/BoardSmm.map");
  GetParam().Spoil(Debug, DebugMap);
  const std::string Image = ScratchPath("pcd-debug.efi"), Map = ScratchPath("pcd-debug.map");
  const std::string Inf = ScratchPath("pcd.inf"), Ffs = ScratchPath("pcd.ffs");
  std::ofstream(Image, std::ios::binary)
      .write(reinterpret_cast<const char *>(Debug.data()),
             static_cast<std::streamsize>(Debug.size()));
  WriteText(Map, DebugMap);
  std::remove(Inf.c_str());
  std::remove(Ffs.c_str());
  const CommandResult R =
      Pack(Dir + "/BoardSmm.efi --module-version 1.0 --ffs " + Ffs + " --depex " +
           ScratchPath("pcd.depex") + " --inf " + Inf + " --map " + Dir + "/BoardSmm.map" +
           " --debug-image " + Image + " --debug-map " + Map);
  EXPECT_EQ(R.Status, 1) << R.Output;
  EXPECT_NE(R.Output.find(GetParam().Message), std::string::npos) << R.Output;
  EXPECT_FALSE(std::ifstream(Inf).good());
  EXPECT_FALSE(std::ifstream(Ffs).good());
}

INSTANTIATE_TEST_SUITE_P(
    Values, PcdPacking,
    ::testing::Values(
        PcdPackCase{"NotInTheMap",
                    [](Bytes &, std::string &Map) {
                      const size_t At = Map.find("_gPcd_BinaryPatch_PcdPmTimerPort");
                      Map.replace(At, 5, "_gXcd");
                    },
                    "PcdPmTimerPort: no _gPcd_BinaryPatch_PcdPmTimerPort in the map"},
        PcdPackCase{"NotItsDefault",
                    [](Bytes &Debug, std::string &) {
                      // The pad register's low byte, at the start of the code section (0x200).
                      Debug[0x200] ^= 0x04;
                    },
                    "PcdSoftOffPadRegister: the image holds 0xFD6E0804 at 0x200, not its "
                    "default 0xFD6E0800"},
        // The low pad value's default placed in the code section's padding, where the map says
        // it is: a true value, at an offset the RELEASE image does not have it at.
        PcdPackCase{"ElsewhereInTheDebugImage",
                    [](Bytes &Debug, std::string &Map) {
                      const formats::PeImage Pe = formats::ReadPe32Plus(Debug);
                      const formats::PeSection &Text = Pe.Sections.at(0);
                      const uint32_t Into = (Text.VirtualSize + 3) & ~3u;
                      ASSERT_LE(Into + 4, Text.RawSize) << "no padding to put a value in";
                      formats::WriteAt<uint32_t>(Debug, Text.RawOffset + Into, 0x04000200);
                      char Offset[9];
                      std::snprintf(Offset, sizeof(Offset), "%08x", Into);
                      Map = MovedSymbol(Map, "_gPcd_BinaryPatch_PcdSoftOffPadLow", Offset);
                    },
                    "PcdSoftOffPadLow lies at file offset 0x204 in one image and "}),
    [](const auto &Info) { return std::string(Info.param.Name); });

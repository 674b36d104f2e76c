// SPDX-License-Identifier: BSD-2-Clause-Patent
// Putting firmware files into the SMM core's volume of a flash image: into OVMF's own flash
// image, checked by walking it again and by UEFIExtract, and refusals of what cannot be done.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "formats/File.h"
#include "formats/FlashInsert.h"
#include "include/ModuleFile.h"
#include "tests/Command.h"
#include "tests/Scratch.h"

using formats::Bytes;

namespace {

constexpr char OVMF_CODE[] = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd";
constexpr EFI_GUID SMM_CORE_GUID = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
// A file beside BoardSmm's, of a name no other file has.
constexpr EFI_GUID OTHER_FILE_GUID = {
    0x5D2A7C11, 0x3B94, 0x4E0F, {0x9A, 0x61, 0x2C, 0x7E, 0x84, 0x1B, 0xD3, 0x50}};

// The file's bytes; none when it cannot be read (a missing OVMF skips its test).
Bytes ReadFile(const std::string &Path) {
  try {
    return formats::ReadFile(Path);
  } catch (const formats::Error &) {
    return {};
  }
}

Bytes SmmFile(const EFI_GUID &Name, size_t Payload, uint8_t Type = formats::FILE_TYPE_SMM) {
  Bytes Data(Payload);
  for (size_t i = 0; i < Payload; ++i) Data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return formats::FirmwareFile({Name, Type, {formats::Section(formats::SECTION_PE32, Data)}});
}

// Text-like bytes: words of a small alphabet, which LZMA's stronger presets pack tighter than
// its fastest.
Bytes Words(size_t Size) {
  uint32_t X = 1;
  auto Next = [&X] { return (X = X * 1103515245u + 12345u) >> 16; };
  std::vector<Bytes> Dictionary(300);
  for (Bytes &W : Dictionary) {
    W.resize(2 + Next() % 7);
    for (uint8_t &C : W) C = static_cast<uint8_t>('a' + Next() % 16);
  }
  Bytes Text;
  while (Text.size() < Size) {
    const Bytes &W = Dictionary[Next() % Dictionary.size()];
    Text.insert(Text.end(), W.begin(), W.end());
    Text.push_back(' ');
  }
  Text.resize(Size);
  return Text;
}

// A small flash image shaped like OVMF's: a volume whose first file is an LZMA-compressed
// volume image holding a volume with an SMM core, and After bytes of another file behind it;
// every volume of the given erase polarity; the volume image compressed at Preset, its SMM core
// of 100 random bytes or, given CoreText, of that many bytes of text.
Bytes SmallFlash(size_t InnerSize, size_t After, bool ErasePolarity = true,
                 const std::function<void(Bytes &)> &Tamper = {},
                 uint32_t Preset = formats::LZMA_PRESET_SMALLEST, size_t CoreText = 0) {
  const Bytes Core =
      CoreText == 0
          ? SmmFile(SMM_CORE_GUID, 100, formats::FILE_TYPE_SMM_CORE)
          : formats::FirmwareFile({SMM_CORE_GUID,
                                   formats::FILE_TYPE_SMM_CORE,
                                   {formats::Section(formats::SECTION_PE32, Words(CoreText))}});
  const Bytes Inner = formats::FirmwareVolume({Core}, InnerSize, ErasePolarity);
  const Bytes Stream = formats::Section(formats::SECTION_VOLUME_IMAGE, Inner);
  Bytes Header(20, 0);
  std::memcpy(Header.data(), &formats::LZMA_SECTION_GUID, 16);
  Header[16] = 24;  // data offset, from the section's start
  Header[18] = 1;   // processing required
  Bytes Data = Header;
  Bytes Compressed = formats::LzmaCompress(Stream, Preset);
  if (Tamper) Tamper(Compressed);
  Data.insert(Data.end(), Compressed.begin(), Compressed.end());
  const Bytes Image =
      formats::FirmwareFile({BOARDSMM_FILE_GUID,
                             formats::FILE_TYPE_VOLUME_IMAGE,
                             {formats::Section(formats::SECTION_GUID_DEFINED, Data)}});
  std::vector<Bytes> Files{Image};
  if (After != 0) Files.push_back(SmmFile(SMM_CORE_GUID, After));
  return formats::FirmwareVolume(Files, 0x20000, ErasePolarity);
}

// A 4 KiB volume whose one file ends in a GUID-defined section of a bare 4-byte header, at the
// very end of the image.
Bytes GuidSectionAtTheEnd() {
  const size_t FileSize = 0x1000 - 72;
  const Bytes Padding = formats::Section(0x19, Bytes(FileSize - 24 - 2 * 4));  // a raw section
  const Bytes File =
      formats::FirmwareFile({BOARDSMM_FILE_GUID,
                             formats::FILE_TYPE_VOLUME_IMAGE,
                             {Padding, formats::Section(formats::SECTION_GUID_DEFINED, {})}});
  return formats::FirmwareVolume({File}, 0x1000);
}

// A 12 KiB flash image whose volume claims a length within 4 KiB of 2^64.
// The volume header's checksum at Offset made to hold again, after a change to its fields.
void FixHeaderChecksum(Bytes &Flash, size_t Offset) {
  uint16_t Length, Sum = 0;
  std::memcpy(&Length, &Flash[Offset + 48], 2);
  Flash[Offset + 50] = Flash[Offset + 51] = 0;
  for (size_t i = 0; i < Length; i += 2)
    Sum = static_cast<uint16_t>(Sum + (Flash[Offset + i] | Flash[Offset + i + 1] << 8));
  const uint16_t Checksum = static_cast<uint16_t>(-Sum);
  std::memcpy(&Flash[Offset + 50], &Checksum, 2);
}

Bytes VolumeOfWrappingLength() {
  Bytes Flash = formats::FirmwareVolume({}, 0x3000);
  const uint64_t Length = ~uint64_t{0} - 0x7FF;
  std::memcpy(&Flash[32], &Length, sizeof(Length));
  FixHeaderChecksum(Flash, 0);
  return Flash;
}

// Writes Data to a scratch file, returning its path.
std::string Written(const std::string &Name, const Bytes &Data) {
  const std::string Path = ScratchPath(Name);
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Data.data()),
             static_cast<std::streamsize>(Data.size()));
  return Path;
}

std::string Command(const std::string &Line) { return RunCommand(Line).Output; }

// A stand-alone file as a volume of erase polarity 1 holds it, or the file found at F.
Bytes InVolume(const Bytes &File) {
  Bytes Placed = File;
  Placed[23] = formats::StateInVolume(File[23], true);
  return Placed;
}
Bytes InVolume(const Bytes &Plain, const formats::FoundFile &F) {
  return Bytes(Plain.begin() + F.Offset, Plain.begin() + F.Offset + F.Size);
}

// The files of the SMM core's volume inside a flash image built as above or by OVMF.
std::vector<formats::FoundFile> SmmVolumeFiles(const Bytes &Flash, Bytes &Plain, size_t &Volume) {
  for (const formats::FoundFile &F : formats::VolumeFiles(Flash, 0)) {
    if (F.Type != formats::FILE_TYPE_VOLUME_IMAGE) continue;
    const size_t Section = F.Offset + 24;
    const uint16_t DataOffset = Flash[Section + 20] | Flash[Section + 21] << 8;
    Plain = formats::LzmaDecompress(
        Bytes(Flash.begin() + Section + DataOffset, Flash.begin() + F.Offset + F.Size));
    for (size_t At = 0; At + 4 < Plain.size();) {
      const size_t Size = Plain[At] | Plain[At + 1] << 8 | Plain[At + 2] << 16;
      if (Plain[At + 3] == formats::SECTION_VOLUME_IMAGE) {
        auto Files = formats::VolumeFiles(Plain, At + 4);
        for (const auto &Inner : Files) {
          if (Inner.Type == formats::FILE_TYPE_SMM_CORE) {
            Volume = At + 4;
            return Files;
          }
        }
      }
      At = (At + Size + 3) & ~size_t{3};
    }
  }
  return {};
}

}  // namespace

// A volume tool's placement: the shipped stand-alone file (state 0x07) lands with its state as
// the volume's erase polarity stores it (0xF8 for polarity 1), and UEFIExtract lists it. (It does
// not check states, and it reports the erased space of a polarity-0 volume as bad file headers.)
class FlashPolarity : public ::testing::TestWithParam<bool> {};

TEST_P(FlashPolarity, PlacesTheFileAsTheVolumeStoresIt) {
  const Bytes File = ReadFile(std::string(BOARDSMM_IMAGE_DIR) + "/BoardSmm.ffs");
  ASSERT_GT(File.size(), 24u);
  ASSERT_EQ(File[23], formats::FILE_STATE_VALID);
  const Bytes Out = formats::InsertIntoSmmVolume(SmallFlash(0x8000, 0, GetParam()), {File});
  Bytes Plain;
  size_t Volume = 0;
  const auto Files = SmmVolumeFiles(Out, Plain, Volume);
  ASSERT_EQ(Files.size(), 2u);
  EXPECT_EQ(Plain[Files[1].Offset + 23], GetParam() ? 0xF8 : 0x07);
  Bytes Placed(Plain.begin() + Files[1].Offset, Plain.begin() + Files[1].Offset + File.size());
  Placed[23] = File[23];
  EXPECT_EQ(Placed, File);
  EXPECT_EQ(Plain[Files[1].Offset + File.size()], GetParam() ? 0xFF : 0x00);  // erased behind it

  if (Command("command -v UEFIExtract").empty())
    GTEST_SKIP() << "UEFIExtract not found; install Debian's uefitool-cli";
  const std::string Path = Written(GetParam() ? "polarity-1.fd" : "polarity-0.fd", Out);
  const std::string Messages = Command("UEFIExtract " + Path + " report");
  std::ifstream Report(Path + ".report.txt");
  const std::string Text(std::istreambuf_iterator<char>(Report), {});
  EXPECT_EQ(Messages.find("checksum"), std::string::npos) << Messages;
  const size_t Listed = Text.find(formats::GuidText(BOARDSMM_FILE_GUID) + " | BoardSmm");
  ASSERT_NE(Listed, std::string::npos) << Text;
  EXPECT_NE(Text.substr(Text.rfind('\n', Listed) + 1, 40).find("File            | SMM module"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FlashPolarity, ::testing::Bool(), [](const auto &Info) {
  return Info.param ? "ErasePolarity1" : "ErasePolarity0";
});

TEST(FlashInsert, AddsTheFilesBehindTheSmmCore) {
  const Bytes Flash = SmallFlash(0x8000, 0);
  const Bytes A = SmmFile(BOARDSMM_FILE_GUID, 301), B = SmmFile(OTHER_FILE_GUID, 77);
  const Bytes Out = formats::InsertIntoSmmVolume(Flash, {A, B});
  ASSERT_EQ(Out.size(), Flash.size());
  Bytes Plain;
  size_t Volume = 0;
  const auto Files = SmmVolumeFiles(Out, Plain, Volume);
  ASSERT_EQ(Files.size(), 3u);
  EXPECT_EQ(Files[1].Offset % 8, Volume % 8);
  EXPECT_EQ(InVolume(Plain, Files[1]), InVolume(A));
  EXPECT_EQ(InVolume(Plain, Files[2]), InVolume(B));
  EXPECT_TRUE(formats::VolumeHeaderValid(Plain, Volume));
  EXPECT_EQ(formats::VolumeFiles(Out, 0).size(), 1u);
  EXPECT_EQ(Bytes(Out.begin(), Out.begin() + 72), Bytes(Flash.begin(), Flash.begin() + 72));
}

// A volume image compressed less tightly than the tool compresses comes out shorter: the file
// behind it keeps its place and bytes, with a pad file over the gap, and volume walkers (ours,
// UEFIExtract) still find it.
TEST(FlashInsert, KeepsTheFileBehindAShorterVolumeImage) {
  const Bytes Flash = SmallFlash(0x8000, 300, true, {}, 0, 20000);
  const auto Before = formats::VolumeFiles(Flash, 0);
  ASSERT_EQ(Before.size(), 2u);
  const Bytes Out = formats::InsertIntoSmmVolume(Flash, {SmmFile(BOARDSMM_FILE_GUID, 16)});
  const auto After = formats::VolumeFiles(Out, 0);
  ASSERT_EQ(After.size(), 3u);
  EXPECT_LT(After[0].Size, Before[0].Size);
  EXPECT_EQ(After[1].Type, formats::FILE_TYPE_PAD);
  EXPECT_EQ(After[1].Offset + After[1].Size, After[2].Offset);
  EXPECT_EQ(After[2].Offset, Before[1].Offset);
  EXPECT_EQ(InVolume(Out, After[2]), InVolume(Flash, Before[1]));
  Bytes Plain;
  size_t Volume = 0;
  EXPECT_EQ(SmmVolumeFiles(Out, Plain, Volume).size(), 2u);  // the SMM core and the file added

  if (Command("command -v UEFIExtract").empty())
    GTEST_SKIP() << "UEFIExtract not found; install Debian's uefitool-cli";
  const std::string Path = Written("file-behind.fd", Out);
  const std::string Messages = Command("UEFIExtract " + Path + " report");
  std::ifstream Report(Path + ".report.txt");
  const std::string Text(std::istreambuf_iterator<char>(Report), {});
  EXPECT_EQ(Messages.find("checksum"), std::string::npos) << Messages;
  EXPECT_NE(Text.find("File            | Pad "), std::string::npos) << Text;
  EXPECT_NE(Text.find("| -- " + formats::GuidText(SMM_CORE_GUID) + "\n"), std::string::npos)
      << Text;
}

// The pad file over the gap behind a shorter volume image is stored as the volume's erase
// polarity has it: its state bits and the erased bytes after its header, for both polarities.
TEST_P(FlashPolarity, PadsTheGapAsTheVolumeStoresIt) {
  const bool Polarity = GetParam();
  const Bytes Flash = SmallFlash(0x8000, 300, Polarity, {}, 0, 20000);
  const Bytes Out = formats::InsertIntoSmmVolume(Flash, {SmmFile(BOARDSMM_FILE_GUID, 16)});
  const auto After = formats::VolumeFiles(Out, 0);
  ASSERT_EQ(After.size(), 3u);
  ASSERT_EQ(After[1].Type, formats::FILE_TYPE_PAD);
  EXPECT_EQ(Out[After[1].Offset + 23], formats::StateInVolume(formats::FILE_STATE_VALID, Polarity));
  const uint8_t Erased = Polarity ? 0xFF : 0x00;
  EXPECT_TRUE(std::all_of(Out.begin() + After[1].Offset + 24,
                          Out.begin() + After[1].Offset + After[1].Size,
                          [&](uint8_t Byte) { return Byte == Erased; }));
}

struct RefusalCase {
  const char *Name;
  std::function<Bytes()> Flash;
  std::function<std::vector<Bytes>()> Files;
  const char *Message;
  friend void PrintTo(const RefusalCase &C, std::ostream *Out) { *Out << C.Name; }
};

class FlashRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FlashRefusal, NamesTheReason) {
  try {
    formats::InsertIntoSmmVolume(GetParam().Flash(), GetParam().Files());
    FAIL() << "inserted";
  } catch (const formats::Error &E) {
    EXPECT_NE(std::string(E.what()).find(GetParam().Message), std::string::npos) << E.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FlashRefusal,
    ::testing::Values(
        RefusalCase{"NoSuchVolume",
                    [] { return formats::FirmwareVolume({SmmFile(SMM_CORE_GUID, 10)}, 0x4000); },
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 10)}; },
                    "no LZMA-compressed volume image holding the SMM core"},
        RefusalCase{"NoRoom", [] { return SmallFlash(0x1000, 0); },
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 0x2000)}; },
                    "has no room for the files"},
        RefusalCase{"SectionDoesNotFit", [] { return SmallFlash(0x8000, 64); },
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 0x6000)}; },
                    "does not fit where the old one was"},
        RefusalCase{"NotAFirmwareFile", [] { return SmallFlash(0x8000, 0); },
                    [] { return std::vector<Bytes>{Bytes(40, 0x11)}; }, "not an FFS file"},
        RefusalCase{"StateAsInAVolume", [] { return SmallFlash(0x8000, 0); },
                    [] {
                      Bytes F = SmmFile(BOARDSMM_FILE_GUID, 10);
                      F[23] = 0xF8;
                      return std::vector<Bytes>{F};
                    },
                    "not that of a complete stand-alone file"},
        RefusalCase{"VolumeOfWrappingLength", VolumeOfWrappingLength,
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 10)}; },
                    "passes the end of its image"},
        RefusalCase{"LzmaDictionaryOfGigabytes",
                    [] {
                      return SmallFlash(0x8000, 0, true, [](Bytes &Lzma) {
                        std::memset(&Lzma[1], 0xFF, 4);  // the .lzma header's dictionary size
                      });
                    },
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 10)}; },
                    "whose decoder needs more than 128 MiB"},
        RefusalCase{"GuidSectionAtTheEnd", GuidSectionAtTheEnd,
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 10)}; },
                    "no LZMA-compressed volume image holding the SMM core"},
        // Damage is refused, never carried on or hidden by a recomputed checksum.
        RefusalCase{"OuterVolumeChecksum",
                    [] {
                      Bytes F = SmallFlash(0x8000, 0);
                      F[50] ^= 1;  // the volume header's checksum
                      return F;
                    },
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 10)}; },
                    "the volume at 0x0 has a bad header checksum"},
        RefusalCase{"VolumeImageFileChecksum",
                    [] {
                      Bytes F = SmallFlash(0x8000, 0);
                      F[0x48 + 16] ^= 1;  // the first file's header checksum
                      return F;
                    },
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 10)}; },
                    "the file 16384EE6-C85D-4690-A38F-AA22E6D3A25D at 0x48 of the volume at 0x0 "
                    "has a bad checksum"},
        RefusalCase{"FileChecksum", [] { return SmallFlash(0x8000, 0); },
                    [] {
                      Bytes F = SmmFile(BOARDSMM_FILE_GUID, 10);
                      F[16] ^= 1;
                      return std::vector<Bytes>{F};
                    },
                    "a file to insert whose checksums do not hold"},
        RefusalCase{"SameFileTwice", [] { return SmallFlash(0x8000, 0); },
                    [] {
                      return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 10),
                                                SmmFile(BOARDSMM_FILE_GUID, 10)};
                    },
                    "is in the SMM core's volume already, or given twice"},
        RefusalCase{"NameOfAFileThere", [] { return SmallFlash(0x8000, 0); },
                    [] { return std::vector<Bytes>{SmmFile(SMM_CORE_GUID, 10)}; }, "a file named"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// OVMF's own flash image: the file lands in the volume with PiSmmCore, and UEFIExtract parses
// the result without a complaint and lists it.
TEST(FlashInsert, IntoOvmfsFlashImage) {
  const Bytes Flash = ReadFile(OVMF_CODE);
  if (Flash.empty()) GTEST_SKIP() << OVMF_CODE << " not found; install Debian's ovmf";
  const Bytes File = ReadFile(std::string(BOARDSMM_IMAGE_DIR) + "/BoardSmm.ffs");
  ASSERT_FALSE(File.empty());
  const Bytes Out = formats::InsertIntoSmmVolume(Flash, {File});
  ASSERT_EQ(Out.size(), Flash.size());
  Bytes Plain;
  size_t Volume = 0;
  const auto Files = SmmVolumeFiles(Out, Plain, Volume);
  ASSERT_FALSE(Files.empty());
  EXPECT_EQ(InVolume(Plain, Files.back()), InVolume(File));
  // Only the compressed file and the erased space behind it changed.
  const auto Before = formats::VolumeFiles(Flash, 0);
  const size_t Start = Before[0].Offset, End = Before[0].Offset + Before[0].Size;
  EXPECT_EQ(Bytes(Out.begin(), Out.begin() + Start), Bytes(Flash.begin(), Flash.begin() + Start));
  const size_t Tail =
      std::max(End, formats::VolumeFiles(Out, 0)[0].Offset + formats::VolumeFiles(Out, 0)[0].Size);
  EXPECT_EQ(Bytes(Out.begin() + Tail, Out.end()), Bytes(Flash.begin() + Tail, Flash.end()));

  if (Command("command -v UEFIExtract").empty())
    GTEST_SKIP() << "UEFIExtract not found; install Debian's uefitool-cli";
  const std::string Path = ScratchPath("ovmf-with-file.fd");
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Out.data()), static_cast<std::streamsize>(Out.size()));
  const std::string Messages = Command("UEFIExtract " + Path + " report");
  std::ifstream Report(Path + ".report.txt");
  const std::string Text(std::istreambuf_iterator<char>(Report), {});
  EXPECT_EQ(Messages, "") << Messages;
  const size_t Listed = Text.find(formats::GuidText(BOARDSMM_FILE_GUID) + " | BoardSmm");
  ASSERT_NE(Listed, std::string::npos) << Text.substr(0, 2000);
  const size_t Line = Text.rfind('\n', Listed) + 1;
  EXPECT_NE(Text.substr(Line, 40).find("File            | SMM module"), std::string::npos)
      << Text.substr(Line, 100);
}

// OVMF's flash image with its SMM core's header checksum damaged inside the compressed volume
// image, recompressed, and the volume-image file's own sizes and checksums made to hold.
Bytes WithSmmCoreDamaged(const Bytes &Flash) {
  Bytes Plain;
  size_t Volume = 0;
  const auto Inner = SmmVolumeFiles(Flash, Plain, Volume);
  for (const auto &F : Inner) {
    if (F.Type == formats::FILE_TYPE_SMM_CORE) Plain[F.Offset + 16] ^= 1;
  }
  const formats::FoundFile Image = formats::VolumeFiles(Flash, 0)[0];
  const size_t Section = Image.Offset + 24;
  const uint16_t DataOffset = Flash[Section + 20] | Flash[Section + 21] << 8;
  const Bytes Compressed = formats::LzmaCompress(Plain);
  const size_t SectionSize = DataOffset + Compressed.size();
  EXPECT_LE(24 + SectionSize, Image.Size);
  Bytes Out = Flash;
  std::fill(Out.begin() + Image.Offset + 24, Out.begin() + Image.Offset + Image.Size, 0xFF);
  std::copy(Flash.begin() + Section, Flash.begin() + Section + DataOffset, Out.begin() + Section);
  std::copy(Compressed.begin(), Compressed.end(), Out.begin() + Section + DataOffset);
  for (int i = 0; i < 3; ++i) {
    Out[Section + i] = static_cast<uint8_t>(SectionSize >> (8 * i));
    Out[Image.Offset + 20 + i] = static_cast<uint8_t>((24 + SectionSize) >> (8 * i));
  }
  const uint8_t State = Out[Image.Offset + 23];
  Out[Image.Offset + 16] = Out[Image.Offset + 17] = Out[Image.Offset + 23] = 0;
  Out[Image.Offset + 16] = static_cast<uint8_t>(-formats::Sum8(&Out[Image.Offset], 24));
  Out[Image.Offset + 17] = 0xAA;  // no data checksum asked for
  Out[Image.Offset + 23] = State;
  return Out;
}

// Damage anywhere in OVMF's own flash image is refused before anything is written, never carried
// on: a volume's header checksum, a file's outside the compressed volume image, a file's inside
// it (the image recompressed with the damage, its own checksums made to hold).
TEST(FlashInsert, RefusesDamageAnywhereInOvmfsFlashImage) {
  const Bytes Flash = ReadFile(OVMF_CODE);
  if (Flash.empty()) GTEST_SKIP() << OVMF_CODE << " not found; install Debian's ovmf";
  const Bytes File = ReadFile(std::string(BOARDSMM_IMAGE_DIR) + "/BoardSmm.ffs");
  // The volumes: FVMAIN_COMPACT first, SECFV last, where the SEC core is.
  std::vector<size_t> Volumes;
  for (size_t At = 0; At + 0x1000 <= Flash.size(); At += 0x1000) {
    if (std::memcmp(&Flash[At + 40], "_FVH", 4) == 0) Volumes.push_back(At);
  }
  ASSERT_GE(Volumes.size(), 2u);
  const size_t Secfv = Volumes.back();
  const auto SecFiles = formats::VolumeFiles(Flash, Secfv);
  const auto SecCore = std::find_if(SecFiles.begin(), SecFiles.end(),
                                    [](const formats::FoundFile &F) { return F.Type == 0x03; });
  ASSERT_NE(SecCore, SecFiles.end());
  Bytes Plain;
  size_t SmmVolume = 0;
  ASSERT_FALSE(SmmVolumeFiles(Flash, Plain, SmmVolume).empty());
  const struct {
    const char *Name;
    std::function<Bytes()> Damaged;
    std::string Message;
  } Cases[] = {
      {"SECFV's header checksum",
       [&] {
         Bytes F = Flash;
         F[Secfv + 50] ^= 1;
         return F;
       },
       "the volume at " + formats::Hex(Secfv) + " has a bad header checksum"},
      {"the SEC core's header checksum",
       [&] {
         Bytes F = Flash;
         F[SecCore->Offset + 16] ^= 1;
         return F;
       },
       "at " + formats::Hex(SecCore->Offset - Secfv) + " of the volume at " + formats::Hex(Secfv) +
           " has a bad checksum"},
      {"the SMM core's header checksum inside the compressed volume image",
       [&] { return WithSmmCoreDamaged(Flash); }, "of the compressed volume at"},
  };
  for (const auto &C : Cases) {
    try {
      formats::InsertIntoSmmVolume(C.Damaged(), {File});
      ADD_FAILURE() << C.Name << ": inserted";
    } catch (const formats::Error &E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos)
          << C.Name << ": " << E.what();
    }
  }
}

// The tool keeps what it is given: a failed run leaves an existing OUT, and FLASH when OUT is
// FLASH, as they were; a good run replaces OUT and leaves no temporary file behind.
struct ToolCase {
  const char *Name;
  bool OutIsFlash;
  bool GoodFile;
  friend void PrintTo(const ToolCase &C, std::ostream *Out) { *Out << C.Name; }
};

class InsertTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(InsertTool, ReplacesOutOnlyOnSuccess) {
  const Bytes Flash = SmallFlash(0x8000, 0);
  const std::string FlashPath = Written(std::string(GetParam().Name) + ".fd", Flash);
  const std::string Out = GetParam().OutIsFlash ? FlashPath : Written("out.fd", Bytes(10, 0x5A));
  const Bytes Before = ReadFile(Out);
  const std::string File =
      Written("file.ffs", GetParam().GoodFile ? SmmFile(BOARDSMM_FILE_GUID, 300) : Bytes(40, 0x11));
  const CommandResult R =
      RunCommand(std::string(BOARDSMM_INSERT_PATH) + " " + FlashPath + " " + Out + " " + File);
  const std::string Listing = Command("ls " + Out.substr(0, Out.rfind('/')));
  EXPECT_EQ(Listing.find(Out.substr(Out.rfind('/') + 1) + "."), std::string::npos) << Listing;
  if (!GetParam().GoodFile) {
    EXPECT_EQ(R.Status, 1) << R.Output;
    EXPECT_NE(R.Output.find(File + ": a file to insert that is not an FFS file"), std::string::npos)
        << R.Output;
    EXPECT_EQ(ReadFile(Out), Before);
    return;
  }
  EXPECT_EQ(R.Status, 0) << R.Output;
  EXPECT_EQ(ReadFile(Out), formats::InsertIntoSmmVolume(Flash, {SmmFile(BOARDSMM_FILE_GUID, 300)}));
}

INSTANTIATE_TEST_SUITE_P(Runs, InsertTool,
                         ::testing::Values(ToolCase{"FailureKeepsOut", false, false},
                                           ToolCase{"FailureKeepsFlashAsOut", true, false},
                                           ToolCase{"SuccessReplacesOut", false, true},
                                           ToolCase{"SuccessReplacesFlashAsOut", true, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A recompressed volume image that leaves a gap too small for a pad file before the next file is
// refused, naming the gap: the first of a deterministic series of core sizes whose volume image,
// compressed at LZMA's fastest setting, recompresses to leave such a gap.
TEST(FlashInsert, RefusesAGapTooSmallForAPadFile) {
  for (size_t Text = 900; Text < 6000; Text += 4) {  // 948 with Debian 12's liblzma
    const Bytes Flash = SmallFlash(0x8000, 300, true, {}, 0, Text);
    try {
      formats::InsertIntoSmmVolume(Flash, {SmmFile(BOARDSMM_FILE_GUID, 16)});
    } catch (const formats::Error &E) {
      const std::string What = E.what();
      if (What.find("too few for a pad file") == std::string::npos) continue;
      std::printf("core of %zu bytes of text: %s\n", Text, What.c_str());
      EXPECT_NE(What.find(" bytes before the next file"), std::string::npos) << What;
      return;
    }
  }
  FAIL() << "no core size left a gap too small for a pad file";
}

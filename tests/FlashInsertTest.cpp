// Putting firmware files into the SMM core's volume of a flash image: into OVMF's own flash
// image, checked by walking it again and by UEFIExtract, and refusals of what cannot be done.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "include/ModuleFile.h"
#include "tests/Command.h"
#include "tests/Scratch.h"
#include "tools/pack/FlashInsert.h"

using pack::Bytes;

namespace {

constexpr char OVMF_CODE[] = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd";
constexpr EFI_GUID SMM_CORE_GUID = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};

Bytes ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(File), {});
}

Bytes SmmFile(const EFI_GUID &Name, size_t Payload, uint8_t Type = pack::FILE_TYPE_SMM) {
  Bytes Data(Payload);
  for (size_t i = 0; i < Payload; ++i) Data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return pack::FirmwareFile({Name, Type, {pack::Section(pack::SECTION_PE32, Data)}});
}

// A small flash image shaped like OVMF's: a volume whose first file is an LZMA-compressed
// volume image holding a volume with an SMM core, and After bytes of another file behind it.
Bytes SmallFlash(size_t InnerSize, size_t After) {
  const Bytes Inner =
      pack::FirmwareVolume({SmmFile(SMM_CORE_GUID, 100, pack::FILE_TYPE_SMM_CORE)}, InnerSize);
  const Bytes Stream = pack::Section(pack::SECTION_VOLUME_IMAGE, Inner);
  Bytes Header(20, 0);
  std::memcpy(Header.data(), &pack::LZMA_SECTION_GUID, 16);
  Header[16] = 24;  // data offset, from the section's start
  Header[18] = 1;   // processing required
  Bytes Data = Header;
  const Bytes Compressed = pack::LzmaCompress(Stream);
  Data.insert(Data.end(), Compressed.begin(), Compressed.end());
  const Bytes Image = pack::FirmwareFile({BOARDSMM_FILE_GUID,
                                          pack::FILE_TYPE_VOLUME_IMAGE,
                                          {pack::Section(pack::SECTION_GUID_DEFINED, Data)}});
  std::vector<Bytes> Files{Image};
  if (After != 0) Files.push_back(SmmFile(SMM_CORE_GUID, After));
  return pack::FirmwareVolume(Files, 0x20000);
}

std::string Command(const std::string &Line) { return RunCommand(Line).Output; }

// The files of the SMM core's volume inside a flash image built as above or by OVMF.
std::vector<pack::FoundFile> SmmVolumeFiles(const Bytes &Flash, Bytes &Plain, size_t &Volume) {
  for (const pack::FoundFile &F : pack::VolumeFiles(Flash, 0)) {
    if (F.Type != pack::FILE_TYPE_VOLUME_IMAGE) continue;
    const size_t Section = F.Offset + 24;
    const uint16_t DataOffset = Flash[Section + 20] | Flash[Section + 21] << 8;
    Plain = pack::LzmaDecompress(
        Bytes(Flash.begin() + Section + DataOffset, Flash.begin() + F.Offset + F.Size));
    for (size_t At = 0; At + 4 < Plain.size();) {
      const size_t Size = Plain[At] | Plain[At + 1] << 8 | Plain[At + 2] << 16;
      if (Plain[At + 3] == pack::SECTION_VOLUME_IMAGE) {
        auto Files = pack::VolumeFiles(Plain, At + 4);
        for (const auto &Inner : Files) {
          if (Inner.Type == pack::FILE_TYPE_SMM_CORE) {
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

TEST(FlashInsert, AddsTheFilesBehindTheSmmCore) {
  const Bytes Flash = SmallFlash(0x8000, 0);
  const Bytes A = SmmFile(BOARDSMM_FILE_GUID, 301), B = SmmFile(SMM_CORE_GUID, 77);
  const Bytes Out = pack::InsertIntoSmmVolume(Flash, {A, B});
  ASSERT_EQ(Out.size(), Flash.size());
  Bytes Plain;
  size_t Volume = 0;
  const auto Files = SmmVolumeFiles(Out, Plain, Volume);
  ASSERT_EQ(Files.size(), 3u);
  EXPECT_EQ(Files[1].Offset % 8, Volume % 8);
  EXPECT_EQ(Bytes(Plain.begin() + Files[1].Offset, Plain.begin() + Files[1].Offset + A.size()), A);
  EXPECT_EQ(Bytes(Plain.begin() + Files[2].Offset, Plain.begin() + Files[2].Offset + B.size()), B);
  EXPECT_TRUE(pack::VolumeHeaderValid(Plain, Volume));
  EXPECT_EQ(pack::VolumeFiles(Out, 0).size(), 1u);
  EXPECT_EQ(Bytes(Out.begin(), Out.begin() + 72), Bytes(Flash.begin(), Flash.begin() + 72));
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
    pack::InsertIntoSmmVolume(GetParam().Flash(), GetParam().Files());
    FAIL() << "inserted";
  } catch (const pack::Error &E) {
    EXPECT_NE(std::string(E.what()).find(GetParam().Message), std::string::npos) << E.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FlashRefusal,
    ::testing::Values(
        RefusalCase{"NoSuchVolume",
                    [] { return pack::FirmwareVolume({SmmFile(SMM_CORE_GUID, 10)}, 0x4000); },
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 10)}; },
                    "no LZMA-compressed volume image holding the SMM core"},
        RefusalCase{"NoRoom", [] { return SmallFlash(0x1000, 0); },
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 0x2000)}; },
                    "has no room for the files"},
        RefusalCase{"SectionDoesNotFit", [] { return SmallFlash(0x8000, 64); },
                    [] { return std::vector<Bytes>{SmmFile(BOARDSMM_FILE_GUID, 0x6000)}; },
                    "does not fit where the old one was"},
        RefusalCase{"NotAFirmwareFile", [] { return SmallFlash(0x8000, 0); },
                    [] { return std::vector<Bytes>{Bytes(40, 0x11)}; }, "not an FFS file"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// OVMF's own flash image: the file lands in the volume with PiSmmCore, and UEFIExtract parses
// the result without a complaint and lists it.
TEST(FlashInsert, IntoOvmfsFlashImage) {
  const Bytes Flash = ReadFile(OVMF_CODE);
  if (Flash.empty()) GTEST_SKIP() << OVMF_CODE << " not found; install Debian's ovmf";
  const Bytes File = ReadFile(std::string(BOARDSMM_IMAGE_DIR) + "/BoardSmm.ffs");
  ASSERT_FALSE(File.empty());
  const Bytes Out = pack::InsertIntoSmmVolume(Flash, {File});
  ASSERT_EQ(Out.size(), Flash.size());
  Bytes Plain;
  size_t Volume = 0;
  const auto Files = SmmVolumeFiles(Out, Plain, Volume);
  ASSERT_FALSE(Files.empty());
  EXPECT_EQ(
      Bytes(Plain.begin() + Files.back().Offset, Plain.begin() + Files.back().Offset + File.size()),
      File);
  // Only the compressed file and the erased space behind it changed.
  const auto Before = pack::VolumeFiles(Flash, 0);
  const size_t Start = Before[0].Offset, End = Before[0].Offset + Before[0].Size;
  EXPECT_EQ(Bytes(Out.begin(), Out.begin() + Start), Bytes(Flash.begin(), Flash.begin() + Start));
  const size_t Tail =
      std::max(End, pack::VolumeFiles(Out, 0)[0].Offset + pack::VolumeFiles(Out, 0)[0].Size);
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
  const size_t Listed = Text.find(pack::GuidText(BOARDSMM_FILE_GUID) + " | BoardSmm");
  ASSERT_NE(Listed, std::string::npos) << Text.substr(0, 2000);
  const size_t Line = Text.rfind('\n', Listed) + 1;
  EXPECT_NE(Text.substr(Line, 40).find("File            | SMM module"), std::string::npos)
      << Text.substr(Line, 100);
}

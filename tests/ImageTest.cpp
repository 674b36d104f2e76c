// The built image: the PE32+ properties an SMM core relies on, and its size against the budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint16_t MACHINE_X64 = 0x8664;
constexpr uint16_t PE32_PLUS = 0x20B;
constexpr uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr uint16_t FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr uint32_t SECTION_EXECUTE = 0x20000000;
constexpr uint32_t SECTION_WRITE = 0x80000000;
constexpr uint32_t PAGE = 0x1000;
constexpr size_t DIRECTORY_IMPORT = 1;
constexpr size_t DIRECTORY_BASE_RELOCATION = 5;
constexpr size_t DIRECTORY_IAT = 12;

constexpr size_t FILE_BUDGET = 4096;
constexpr uint32_t SIZE_OF_IMAGE_BUDGET = 16 * 1024;

struct Section {
  std::string Name;
  uint32_t VirtualSize, VirtualAddress, RawSize, Characteristics;
};

struct Image {
  std::vector<uint8_t> Bytes;
  uint16_t Machine = 0, Characteristics = 0, Magic = 0, Subsystem = 0;
  uint32_t EntryPoint = 0, SectionAlignment = 0, SizeOfImage = 0;
  uint64_t ImageBase = 0;
  std::vector<std::pair<uint32_t, uint32_t>> Directories;
  std::vector<Section> Sections;

  template <class T>
  T At(size_t Offset) const {
    T Value{};
    if (Offset + sizeof(T) <= Bytes.size()) std::memcpy(&Value, &Bytes[Offset], sizeof(T));
    return Value;
  }
};

Image ReadImage() {
  Image I;
  std::ifstream File(BOARDSMM_IMAGE_PATH, std::ios::binary);
  I.Bytes.assign(std::istreambuf_iterator<char>(File), {});
  if (I.Bytes.size() < 0x40 || I.At<uint16_t>(0) != 0x5A4D) return I;  // "MZ"
  const uint32_t Pe = I.At<uint32_t>(0x3C);
  if (I.At<uint32_t>(Pe) != 0x00004550) return I;  // "PE\0\0"
  const size_t Coff = Pe + 4;
  I.Machine = I.At<uint16_t>(Coff);
  const uint16_t SectionCount = I.At<uint16_t>(Coff + 2);
  const uint16_t OptionalSize = I.At<uint16_t>(Coff + 16);
  I.Characteristics = I.At<uint16_t>(Coff + 18);
  const size_t Opt = Coff + 20;
  I.Magic = I.At<uint16_t>(Opt);
  I.EntryPoint = I.At<uint32_t>(Opt + 16);
  I.ImageBase = I.At<uint64_t>(Opt + 24);
  I.SectionAlignment = I.At<uint32_t>(Opt + 32);
  I.SizeOfImage = I.At<uint32_t>(Opt + 56);
  I.Subsystem = I.At<uint16_t>(Opt + 68);
  const uint32_t DirectoryCount = I.At<uint32_t>(Opt + 108);
  for (uint32_t d = 0; d < DirectoryCount; ++d) {
    I.Directories.push_back({I.At<uint32_t>(Opt + 112 + 8 * d), I.At<uint32_t>(Opt + 116 + 8 * d)});
  }
  for (uint16_t s = 0; s < SectionCount; ++s) {
    const size_t Header = Opt + OptionalSize + 40 * s;
    Section S;
    S.Name.assign(reinterpret_cast<const char *>(&I.Bytes[Header]), strnlen(reinterpret_cast<const char *>(&I.Bytes[Header]), 8));
    S.VirtualSize = I.At<uint32_t>(Header + 8);
    S.VirtualAddress = I.At<uint32_t>(Header + 12);
    S.RawSize = I.At<uint32_t>(Header + 16);
    S.Characteristics = I.At<uint32_t>(Header + 36);
    I.Sections.push_back(S);
  }
  return I;
}

// The address the linker gave a symbol, from its map ("name  Rva+Base  object").
uint64_t MapAddress(const std::string &Symbol) {
  std::ifstream Map(BOARDSMM_MAP_PATH);
  std::string Line;
  while (std::getline(Map, Line)) {
    std::istringstream Fields(Line);
    std::string Place, Name, Address;
    if (Fields >> Place >> Name >> Address && Name == Symbol) return std::stoull(Address, nullptr, 16);
  }
  return 0;
}

uint32_t Directory(const Image &I, size_t Index) {
  return Index < I.Directories.size() ? I.Directories[Index].second : 0;
}

}  // namespace

TEST(Image, IsAnX64BootServiceDriverWithRelocationsAndNoImports) {
  const Image I = ReadImage();
  ASSERT_FALSE(I.Bytes.empty()) << "no image at " << BOARDSMM_IMAGE_PATH;
  EXPECT_EQ(I.Machine, MACHINE_X64);
  EXPECT_EQ(I.Magic, PE32_PLUS);
  EXPECT_EQ(I.Subsystem, SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_TRUE(I.Characteristics & FILE_EXECUTABLE_IMAGE);
  EXPECT_FALSE(I.Characteristics & FILE_RELOCS_STRIPPED);
  EXPECT_EQ(Directory(I, DIRECTORY_IMPORT), 0u);
  EXPECT_EQ(Directory(I, DIRECTORY_IAT), 0u);
  EXPECT_GT(Directory(I, DIRECTORY_BASE_RELOCATION), 0u);

  const uint64_t Entry = MapAddress("DriverImageEntry");
  ASSERT_NE(Entry, 0u) << "DriverImageEntry is not in " << BOARDSMM_MAP_PATH;
  EXPECT_EQ(I.EntryPoint, Entry - I.ImageBase);
}

TEST(Image, SectionsArePageAlignedAndNeverWritableAndExecutable) {
  const Image I = ReadImage();
  EXPECT_EQ(I.SectionAlignment, PAGE);
  ASSERT_FALSE(I.Sections.empty());
  for (const Section &S : I.Sections) {
    EXPECT_EQ(S.VirtualAddress % PAGE, 0u) << S.Name;
    EXPECT_NE(S.Characteristics & (SECTION_EXECUTE | SECTION_WRITE),
              SECTION_EXECUTE | SECTION_WRITE)
        << S.Name;
  }
}

TEST(Image, SizeWithinBudget) {
  const Image I = ReadImage();
  std::printf("BoardSmm.efi: file %zu bytes (budget %zu), SizeOfImage %u bytes (budget %u)\n",
              I.Bytes.size(), FILE_BUDGET, I.SizeOfImage, SIZE_OF_IMAGE_BUDGET);
  for (const Section &S : I.Sections) {
    std::printf("  %-8s virtual %5u bytes, file %5u bytes\n", S.Name.c_str(), S.VirtualSize,
                S.RawSize);
  }
  EXPECT_LE(I.Bytes.size(), FILE_BUDGET);
  EXPECT_LE(I.SizeOfImage, SIZE_OF_IMAGE_BUDGET);
}

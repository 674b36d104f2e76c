// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PI firmware-file formats: byte layouts and checksums.
#include "formats/FirmwareFile.h"

#include <cstdio>
#include <cstring>

namespace formats {

namespace {

constexpr EFI_GUID FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr uint32_t FV_SIGNATURE = 0x4856465F;  // "_FVH"
// Memory mapped, read, write and lock capabilities and status, 16-byte alignment; the erase
// polarity bit as asked.
constexpr uint32_t FV_ATTRIBUTES = 0x0004FEFF & ~FVB2_ERASE_POLARITY;
constexpr uint8_t FV_REVISION = 2;
constexpr size_t FV_HEADER_SIZE = 56 + 2 * 8;  // the fixed part, one block-map entry, terminator
constexpr uint32_t FV_BLOCK_SIZE = 0x1000;

void Append(Bytes &To, const void *Data, size_t Size) {
  const size_t At = To.size();
  To.resize(At + Size);
  if (Size != 0) std::memcpy(&To[At], Data, Size);
}
template <class T>
void AppendValue(Bytes &To, T Value) {
  Append(To, &Value, sizeof(Value));
}
void Append24(Bytes &To, size_t Value, const char *What) {
  if (Value > MAX_SIZE_24)
    throw Error(std::string(What) + " of " + std::to_string(Value) +
                " bytes does not fit a 24-bit size");
  To.push_back(static_cast<uint8_t>(Value));
  To.push_back(static_cast<uint8_t>(Value >> 8));
  To.push_back(static_cast<uint8_t>(Value >> 16));
}
void Align(Bytes &To, size_t Alignment, uint8_t Fill) {
  while (To.size() % Alignment != 0) To.push_back(Fill);
}
}  // namespace

uint8_t Sum8(const uint8_t *Data, size_t Size) {
  uint8_t Sum = 0;
  for (size_t i = 0; i < Size; ++i) Sum = static_cast<uint8_t>(Sum + Data[i]);
  return Sum;
}

uint16_t Sum16(const uint8_t *Data, size_t Size) {
  uint16_t Sum = 0;
  for (size_t i = 0; i + 1 < Size; i += 2)
    Sum = static_cast<uint16_t>(Sum + (Data[i] | Data[i + 1] << 8));
  return Sum;
}

Bytes DependencyExpression(const std::vector<EFI_GUID> &AllOf) {
  Bytes Expression;
  if (AllOf.empty()) Expression.push_back(DEPEX_TRUE);
  for (size_t i = 0; i < AllOf.size(); ++i) {
    Expression.push_back(DEPEX_PUSH);
    AppendValue(Expression, AllOf[i]);
    if (i > 0) Expression.push_back(DEPEX_AND);
  }
  Expression.push_back(DEPEX_END);
  return Expression;
}

Bytes Section(uint8_t Type, const Bytes &Data) {
  Bytes S;
  Append24(S, SECTION_HEADER_SIZE + Data.size(), "a section");
  S.push_back(Type);
  Append(S, Data.data(), Data.size());
  return S;
}

Bytes Utf16(const std::string &Text) {
  Bytes Wide;
  for (unsigned char C : Text) {
    if (C >= 0x80) throw Error("names and versions are ASCII: \"" + Text + "\"");
    Wide.push_back(C);
    Wide.push_back(0);
  }
  Wide.push_back(0);
  Wide.push_back(0);
  return Wide;
}

Bytes VersionSection(uint16_t BuildNumber, const std::string &Version) {
  Bytes Data;
  AppendValue(Data, BuildNumber);
  const Bytes Text = Utf16(Version);
  Append(Data, Text.data(), Text.size());
  return Section(SECTION_VERSION, Data);
}

// As EDK2's GenFfs writes a file: no attributes, so no data checksum but the fixed one; the
// header checksum makes the header sum to 0 with State and the file checksum taken as 0.
Bytes FirmwareFile(const FileLayout &Layout) {
  Bytes Data;
  for (const Bytes &S : Layout.Sections) {
    Align(Data, 4, 0);
    Append(Data, S.data(), S.size());
  }
  Bytes File;
  AppendValue(File, Layout.Name);
  File.push_back(0);  // header checksum, below
  File.push_back(0);  // file checksum, below
  File.push_back(Layout.Type);
  File.push_back(0);  // attributes
  Append24(File, FILE_HEADER_SIZE + Data.size(), "a firmware file");
  File.push_back(0);  // state, below
  File[16] = static_cast<uint8_t>(-Sum8(File.data(), FILE_HEADER_SIZE));
  File[17] = FFS_FIXED_CHECKSUM;
  File[23] = FILE_STATE_VALID;
  Append(File, Data.data(), Data.size());
  return File;
}

uint8_t StateInVolume(uint8_t State, bool ErasePolarity) {
  return ErasePolarity ? static_cast<uint8_t>(~State) : State;
}

Bytes FirmwareVolume(const std::vector<Bytes> &Files, size_t Size, bool ErasePolarity) {
  if (Size % FV_BLOCK_SIZE != 0 || Size < FV_BLOCK_SIZE) {
    throw Error("a volume size must be a whole number of 4 KiB blocks");
  }
  Bytes Volume(16, 0);  // the zero vector
  AppendValue(Volume, FIRMWARE_FILE_SYSTEM2_GUID);
  AppendValue(Volume, static_cast<uint64_t>(Size));
  AppendValue(Volume, FV_SIGNATURE);
  AppendValue(Volume, FV_ATTRIBUTES | (ErasePolarity ? FVB2_ERASE_POLARITY : 0));
  AppendValue(Volume, static_cast<uint16_t>(FV_HEADER_SIZE));
  AppendValue(Volume, static_cast<uint16_t>(0));  // checksum, below
  AppendValue(Volume, static_cast<uint16_t>(0));  // no extended header
  Volume.push_back(0);
  Volume.push_back(FV_REVISION);
  AppendValue(Volume, static_cast<uint32_t>(Size / FV_BLOCK_SIZE));
  AppendValue(Volume, FV_BLOCK_SIZE);
  AppendValue(Volume, static_cast<uint64_t>(0));
  const uint16_t Checksum = static_cast<uint16_t>(-Sum16(Volume.data(), FV_HEADER_SIZE));
  std::memcpy(&Volume[50], &Checksum, sizeof(Checksum));
  const uint8_t Erased = ErasedByte(ErasePolarity);
  for (const Bytes &F : Files) {
    Align(Volume, 8, Erased);
    const size_t At = Volume.size();
    Append(Volume, F.data(), F.size());
    if (F.size() >= FILE_HEADER_SIZE) Volume[At + 23] = StateInVolume(F[23], ErasePolarity);
  }
  if (Volume.size() > Size) throw Error("the files do not fit the volume");
  Volume.resize(Size, Erased);
  return Volume;
}

std::string GuidText(const EFI_GUID &G) {
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1,
                G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

EFI_GUID ParseGuid(const std::string &Text) {
  EFI_GUID G{};
  unsigned D[8];
  int Used = 0;
  if (Text.size() != 36 ||
      std::sscanf(Text.c_str(), "%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &G.Data1, &G.Data2,
                  &G.Data3, &D[0], &D[1], &D[2], &D[3], &D[4], &D[5], &D[6], &D[7], &Used) != 11 ||
      Used != 36) {
    throw Error("not a GUID: \"" + Text + "\"");
  }
  for (int i = 0; i < 8; ++i) G.Data4[i] = static_cast<uint8_t>(D[i]);
  return G;
}

}  // namespace formats

// SPDX-License-Identifier: BSD-2-Clause-Patent
// Finding the board's values in an image by their map symbols, and checking they hold defaults.
#include "formats/Pcds.h"

#include <cstdio>

#include "formats/PeImage.h"

namespace formats {

namespace {

// A value as EDK2's meta-data files write one: 0x and upper-case hex digits.
std::string UpperHex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

uint64_t ReadValue(const Bytes &Image, uint32_t Offset, uint8_t Size) {
  uint64_t Value = 0;
  for (uint8_t i = 0; i < Size; ++i)
    Value |= uint64_t{ReadAt<uint8_t>(Image, Offset + i)} << (8 * i);
  return Value;
}

}  // namespace

const BOARD_PCD *FindBoardPcd(const std::string &Name) {
  for (const BOARD_PCD &P : BOARD_PCDS) {
    if (Name == P.Name) return &P;
  }
  return nullptr;
}

uint64_t PcdMax(const BOARD_PCD &Pcd) {
  return Pcd.Size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * Pcd.Size)) - 1;
}

Bytes PcdBytes(const BOARD_PCD &Pcd, uint64_t Value) {
  if (Value > PcdMax(Pcd))
    throw Error(std::string(Pcd.Name) + " is " + Pcd.DatumType + ": " + UpperHex(Value) +
                " does not fit");
  Bytes B(Pcd.Size);
  for (uint8_t i = 0; i < Pcd.Size; ++i) B[i] = static_cast<uint8_t>(Value >> (8 * i));
  return B;
}

std::vector<PatchPcd> FindPatchPcds(const Bytes &Image, const std::vector<MapSymbol> &Symbols,
                                    bool AtDefaults) {
  const formats::PeImage Pe = formats::ReadPe32Plus(Image);
  std::vector<PatchPcd> Found;
  for (const BOARD_PCD &P : BOARD_PCDS) {
    const std::string Symbol = std::string(PATCH_PCD_PREFIX) + P.Name;
    const MapSymbol *At = nullptr;
    for (const MapSymbol &S : Symbols) {
      if (S.Name == Symbol) At = &S;
    }
    if (At == nullptr) throw Error(std::string(P.Name) + ": no " + Symbol + " in the map");
    if (At->Section == 0 || At->Section > Pe.Sections.size())
      throw Error(std::string(P.Name) + ": its map section is not in the image");
    const formats::PeSection &S = Pe.Sections[At->Section - 1];
    if (At->Offset > S.RawSize || P.Size > S.RawSize - At->Offset)
      throw Error(std::string(P.Name) + ": its bytes lie outside the section's data");
    const uint32_t Offset = S.RawOffset + At->Offset;
    if (Offset % P.Size != 0)
      throw Error(std::string(P.Name) + ": at file offset " + UpperHex(Offset) + ", not aligned");
    const uint64_t Value = ReadValue(Image, Offset, P.Size);
    if (AtDefaults && Value != P.Default)
      throw Error(std::string(P.Name) + ": the image holds " + UpperHex(Value) + " at " +
                  UpperHex(Offset) + ", not its default " + UpperHex(P.Default));
    Found.push_back({&P, Offset});
  }
  return Found;
}

void SameOffsets(const std::vector<PatchPcd> &A, const std::vector<PatchPcd> &B) {
  for (size_t i = 0; i < A.size() && i < B.size(); ++i) {
    if (A[i].FileOffset != B[i].FileOffset)
      throw Error(std::string(A[i].Pcd->Name) + " lies at file offset " +
                  UpperHex(A[i].FileOffset) + " in one image and " + UpperHex(B[i].FileOffset) +
                  " in the other: one INF line cannot serve both");
  }
  if (A.size() != B.size()) throw Error("the two images hold different sets of PCDs");
}

}  // namespace formats

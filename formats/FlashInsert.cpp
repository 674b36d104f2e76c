// SPDX-License-Identifier: BSD-2-Clause-Patent
// Walking firmware volumes, files and sections of a flash image, and rebuilding the one
// compressed section that changes.
#include "formats/FlashInsert.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

namespace formats {

const EFI_GUID LZMA_SECTION_GUID = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

namespace {

constexpr uint32_t FV_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr size_t FV_BOUNDARY = 0x1000;
constexpr size_t GUID_DEFINED_HEADER = 16 + 2 + 2;  // GUID, data offset, attributes
// Bounds of what one compressed section may ask: OVMF's volume image decompresses to about
// 10 MiB with a dictionary of a few MiB.
constexpr uint64_t LZMA_MEMORY_LIMIT = 128u << 20;
constexpr size_t LZMA_OUTPUT_LIMIT = 128u << 20;

uint32_t Get24(const Bytes &B, size_t At) {
  return ReadAt<uint8_t>(B, At) | ReadAt<uint8_t>(B, At + 1) << 8 |
         ReadAt<uint8_t>(B, At + 2) << 16;
}
void Put24(Bytes &B, size_t At, size_t V) {
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
  B[At + 2] = static_cast<uint8_t>(V >> 16);
}
size_t Align(size_t Value, size_t To) { return (Value + To - 1) & ~(To - 1); }
// Whether Size bytes from At stay within End, without wrapping.
bool Fits(size_t At, uint64_t Size, size_t End) { return At <= End && Size <= End - At; }

struct SectionAt {
  size_t Offset, HeaderSize, Size;
  uint8_t Type;
};

// The sections in [From, To), each 4-byte aligned from Base.
std::vector<SectionAt> Sections(const Bytes &B, size_t Base, size_t From, size_t To) {
  std::vector<SectionAt> Found;
  for (size_t At = From; At + 4 <= To; At = Base + Align(At + Found.back().Size - Base, 4)) {
    size_t Size = Get24(B, At), Header = 4;
    if (Size == 0xFFFFFF) {
      Size = ReadAt<uint32_t>(B, At + 4);
      Header = 8;
    }
    if (Size < Header || !Fits(At, Size, To)) throw Error("a section whose size passes its file");
    Found.push_back({At, Header, Size, ReadAt<uint8_t>(B, At + 3)});
  }
  return Found;
}

// A file's header: 24 bytes, or 32 for a large file (EFI_FFS_FILE_HEADER2).
size_t HeaderSizeOf(const Bytes &B, size_t Offset) {
  return (B[Offset + 19] & FFS_ATTRIB_LARGE_FILE) ? FILE_HEADER_SIZE + 8 : FILE_HEADER_SIZE;
}

// The checksums of the file at Offset, for its current bytes: the header's with the state and
// the file checksum taken as zero, the data's where the attributes ask for one.
void Checksum(Bytes &B, size_t Offset, size_t Size) {
  const size_t Header = HeaderSizeOf(B, Offset);
  const uint8_t State = B[Offset + 23];
  B[Offset + 16] = B[Offset + 17] = B[Offset + 23] = 0;
  B[Offset + 16] = static_cast<uint8_t>(-Sum8(&B[Offset], Header));
  B[Offset + 17] = (B[Offset + 19] & FFS_ATTRIB_CHECKSUM)
                       ? static_cast<uint8_t>(-Sum8(&B[Offset + Header], Size - Header))
                       : FFS_FIXED_CHECKSUM;
  B[Offset + 23] = State;
}

// Whether the file of Size bytes at Offset carries the checksums its bytes give.
bool ChecksumsHold(const Bytes &B, size_t Offset, size_t Size) {
  Bytes Copy(B.begin() + static_cast<long>(Offset), B.begin() + static_cast<long>(Offset + Size));
  Checksum(Copy, 0, Size);
  return Copy[16] == B[Offset + 16] && Copy[17] == B[Offset + 17];
}

EFI_GUID NameOf(const Bytes &B, size_t Offset) {
  EFI_GUID Guid;
  std::memcpy(&Guid, &B[Offset], sizeof(Guid));
  return Guid;
}

// The volumes of a flash image, each at a 4 KiB boundary; one whose length passes the image
// ends the search.
std::vector<size_t> Volumes(const Bytes &Flash) {
  std::vector<size_t> Found;
  for (size_t At = 0; At + 56 <= Flash.size();) {
    size_t Step = FV_BOUNDARY;
    if (ReadAt<uint32_t>(Flash, At + 40) == FV_SIGNATURE) {
      Found.push_back(At);
      const uint64_t Length = ReadAt<uint64_t>(Flash, At + 32);
      if (!Fits(At, Length, Flash.size())) break;
      Step = std::max(FV_BOUNDARY, Align(static_cast<size_t>(Length), FV_BOUNDARY));
    }
    if (Step > Flash.size() - At) break;
    At += Step;
  }
  return Found;
}

bool ErasePolarity(const Bytes &Data, size_t Volume) {
  return (ReadAt<uint32_t>(Data, Volume + 44) & FVB2_ERASE_POLARITY) != 0;
}

// Runs the coder over In; LZMA_BUF_ERROR once Out would pass Limit bytes.
lzma_ret Code(lzma_stream &S, const Bytes &In, Bytes &Out, size_t Limit = SIZE_MAX) {
  S.next_in = In.data();
  S.avail_in = In.size();
  lzma_ret R = LZMA_OK;
  uint8_t Buffer[1 << 16];
  while (R == LZMA_OK) {
    S.next_out = Buffer;
    S.avail_out = sizeof(Buffer);
    R = lzma_code(&S, LZMA_FINISH);
    const size_t Made = sizeof(Buffer) - S.avail_out;
    if (Made > Limit - Out.size()) {
      R = LZMA_BUF_ERROR;
      break;
    }
    Out.insert(Out.end(), Buffer, Buffer + Made);
  }
  lzma_end(&S);
  return R;
}

// The data offset of G when it is an LZMA-compressed GUID-defined section, else 0.
uint16_t LzmaDataOffset(const Bytes &B, const SectionAt &G) {
  if (G.Type != SECTION_GUID_DEFINED || G.Size < G.HeaderSize + GUID_DEFINED_HEADER ||
      std::memcmp(&B[G.Offset + G.HeaderSize], &LZMA_SECTION_GUID, 16) != 0)
    return 0;
  const uint16_t DataOffset = ReadAt<uint16_t>(B, G.Offset + G.HeaderSize + 16);
  if (DataOffset > G.Size) throw Error("a GUID-defined section whose data offset passes its end");
  return DataOffset;
}

size_t NonPadFiles(const Bytes &Data, size_t Volume) {
  const std::vector<FoundFile> Files = VolumeFiles(Data, Volume);
  return static_cast<size_t>(std::count_if(
      Files.begin(), Files.end(), [](const FoundFile &F) { return F.Type != FILE_TYPE_PAD; }));
}

// A pad file over [From aligned to 8 from Volume, To), where the next file starts; none where
// nothing is left between them.
void Pad(Bytes &B, size_t Volume, size_t From, size_t To, bool Polarity) {
  const size_t At = Volume + Align(From - Volume, 8);
  if (At >= To) return;
  if (To - At < FILE_HEADER_SIZE) {
    throw Error("the recompressed section leaves " + std::to_string(To - At) +
                " bytes before the next file, too few for a pad file");
  }
  std::fill(B.begin() + At, B.begin() + To, ErasedByte(Polarity));
  std::fill(B.begin() + At, B.begin() + At + FILE_HEADER_SIZE, 0);  // its name is all zero
  B[At + 18] = FILE_TYPE_PAD;
  Put24(B, At + 20, To - At);
  B[At + 23] = StateInVolume(FILE_STATE_VALID, Polarity);
  Checksum(B, At, To - At);
}

// The files of the volumes of Flash, pad files not counted, those inside volume images neither.
size_t OuterFiles(const Bytes &Flash) {
  size_t Count = 0;
  for (size_t Volume : Volumes(Flash)) Count += NonPadFiles(Flash, Volume);
  return Count;
}

// Every checksum of the volume at Offset of Data, and of the volumes its volume-image files
// hold uncompressed, before anything is written: the volume header's, each file's header's and
// data's. Where names the volume in a message.
constexpr unsigned MAX_NESTING = 4;
void VerifyVolume(const Bytes &Data, size_t Offset, const std::string &Where, unsigned Depth = 0) {
  if (Depth > MAX_NESTING)
    throw Error(Where + " nests volumes deeper than " + std::to_string(MAX_NESTING));
  if (!VolumeHeaderValid(Data, Offset)) throw Error(Where + " has a bad header checksum");
  for (const FoundFile &F : VolumeFiles(Data, Offset)) {
    if (!ChecksumsHold(Data, F.Offset, F.Size)) {
      throw Error("the file " + GuidText(NameOf(Data, F.Offset)) + " at " +
                  formats::Hex(F.Offset - Offset) + " of " + Where + " has a bad checksum");
    }
    if (F.Type != FILE_TYPE_VOLUME_IMAGE) continue;
    const size_t Header = HeaderSizeOf(Data, F.Offset);
    for (const SectionAt &S :
         Sections(Data, F.Offset + Header, F.Offset + Header, F.Offset + F.Size)) {
      if (S.Type == SECTION_VOLUME_IMAGE)
        VerifyVolume(Data, S.Offset + S.HeaderSize,
                     "the volume in " + GuidText(NameOf(Data, F.Offset)) + " of " + Where,
                     Depth + 1);
    }
  }
}

}  // namespace

bool VolumeHeaderValid(const Bytes &Data, size_t Offset) {
  const uint16_t Length = ReadAt<uint16_t>(Data, Offset + 48);
  return Offset + Length <= Data.size() && Sum16(&Data[Offset], Length) == 0;
}

std::vector<FoundFile> VolumeFiles(const Bytes &Data, size_t Offset) {
  if (ReadAt<uint32_t>(Data, Offset + 40) != FV_SIGNATURE) throw Error("no firmware volume there");
  const uint64_t Length = ReadAt<uint64_t>(Data, Offset + 32);
  if (!Fits(Offset, Length, Data.size()))
    throw Error("a firmware volume that passes the end of its image");
  const size_t End = Offset + static_cast<size_t>(Length);
  const uint16_t Ext = ReadAt<uint16_t>(Data, Offset + 52);
  uint64_t Start = ReadAt<uint16_t>(Data, Offset + 48);
  if (Ext != 0) Start = uint64_t{Ext} + ReadAt<uint32_t>(Data, Offset + Ext + 16);
  if (Start > Length) throw Error("a volume whose files start past its end");
  const uint8_t Erased = ErasedByte(ErasePolarity(Data, Offset));
  std::vector<FoundFile> Files;
  for (size_t At = Offset + Align(static_cast<size_t>(Start), 8);
       Fits(At, FILE_HEADER_SIZE, End);) {
    bool Free = true;
    for (size_t i = 0; i < FILE_HEADER_SIZE; ++i) Free &= Data[At + i] == Erased;
    if (Free) break;
    uint64_t Size = Get24(Data, At + 20);
    if ((Data[At + 19] & FFS_ATTRIB_LARGE_FILE) && Size == 0)
      Size = ReadAt<uint64_t>(Data, At + 24);
    if (Size < FILE_HEADER_SIZE || !Fits(At, Size, End))
      throw Error("a file whose size passes its volume");
    Files.push_back({At, static_cast<size_t>(Size), Data[At + 18]});
    At += static_cast<size_t>(Size);
    if (Align(At - Offset, 8) > Length) break;
    At = Offset + Align(At - Offset, 8);
  }
  return Files;
}

Bytes LzmaDecompress(const Bytes &Compressed) {
  lzma_stream S = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&S, LZMA_MEMORY_LIMIT) != LZMA_OK)
    throw Error("cannot start the LZMA decoder");
  Bytes Plain;
  switch (Code(S, Compressed, Plain, LZMA_OUTPUT_LIMIT)) {
    case LZMA_STREAM_END:
      return Plain;
    case LZMA_MEMLIMIT_ERROR:
      throw Error("an LZMA section whose decoder needs more than 128 MiB");
    case LZMA_BUF_ERROR:
      throw Error("an LZMA section that decompresses to more than 128 MiB");
    default:
      throw Error("an LZMA section that does not decompress");
  }
}

// The .lzma header holds the uncompressed size, which the firmware's decompressor needs; the
// encoder writes "unknown", so the size is put in afterwards.
Bytes LzmaCompress(const Bytes &Plain, uint32_t Preset) {
  static_assert(LZMA_PRESET_SMALLEST == (9 | LZMA_PRESET_EXTREME));
  lzma_options_lzma Options;
  if (lzma_lzma_preset(&Options, Preset)) throw Error("no LZMA preset");
  lzma_stream S = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&S, &Options) != LZMA_OK) throw Error("cannot start the LZMA encoder");
  Bytes Compressed;
  if (Code(S, Plain, Compressed) != LZMA_STREAM_END || Compressed.size() < 13) {
    throw Error("LZMA compression failed");
  }
  const uint64_t Size = Plain.size();
  std::memcpy(&Compressed[5], &Size, sizeof(Size));
  return Compressed;
}

void CheckFileToInsert(const Bytes &F) {
  if (F.size() < FILE_HEADER_SIZE || Get24(F, 20) != F.size())
    throw Error("a file to insert that is not an FFS file");
  if (F[23] != FILE_STATE_VALID) {
    throw Error("a file to insert whose state is not that of a complete stand-alone file " +
                std::string("(0x07)"));
  }
  if (!ChecksumsHold(F, 0, F.size())) throw Error("a file to insert whose checksums do not hold");
}

Bytes InsertIntoSmmVolume(const Bytes &Flash, const std::vector<Bytes> &Files) {
  for (const Bytes &F : Files) CheckFileToInsert(F);
  // What is read is read as it is, checksums and all: damage is refused, not carried on.
  for (size_t Volume : Volumes(Flash))
    VerifyVolume(Flash, Volume, "the volume at " + formats::Hex(Volume));
  for (size_t Volume : Volumes(Flash)) {
    const std::vector<FoundFile> Outer = VolumeFiles(Flash, Volume);
    for (size_t f = 0; f < Outer.size(); ++f) {
      const FoundFile &Image = Outer[f];
      if (Image.Type != FILE_TYPE_VOLUME_IMAGE) continue;
      // What is rewritten is read as it is, checksums and all: damage is refused, not hidden.
      if (!VolumeHeaderValid(Flash, Volume))
        throw Error("the volume at " + formats::Hex(Volume) + " has a bad header checksum");
      if (!ChecksumsHold(Flash, Image.Offset, Image.Size))
        throw Error("the volume-image file at " + formats::Hex(Image.Offset) +
                    " has bad checksums");
      for (const SectionAt &G : Sections(Flash, Image.Offset, Image.Offset + FILE_HEADER_SIZE,
                                         Image.Offset + Image.Size)) {
        const uint16_t DataOffset = LzmaDataOffset(Flash, G);
        if (DataOffset == 0) continue;
        Bytes Plain = LzmaDecompress(
            Bytes(Flash.begin() + G.Offset + DataOffset, Flash.begin() + G.Offset + G.Size));
        for (const SectionAt &V : Sections(Plain, 0, 0, Plain.size())) {
          if (V.Type == SECTION_VOLUME_IMAGE)
            VerifyVolume(Plain, V.Offset + V.HeaderSize,
                         "the compressed volume at " + formats::Hex(V.Offset + V.HeaderSize) +
                             " of the volume-image file at " + formats::Hex(Image.Offset));
        }

        // The volume inside that holds the SMM core, and the end of its last file.
        size_t Target = SIZE_MAX, End = 0;
        for (const SectionAt &V : Sections(Plain, 0, 0, Plain.size())) {
          if (V.Type != SECTION_VOLUME_IMAGE) continue;
          const std::vector<FoundFile> Inner = VolumeFiles(Plain, V.Offset + V.HeaderSize);
          for (const FoundFile &F : Inner) {
            if (F.Type == FILE_TYPE_SMM_CORE) Target = V.Offset + V.HeaderSize;
          }
          if (Target == V.Offset + V.HeaderSize && !Inner.empty())
            End = Inner.back().Offset + Inner.back().Size;
          if (Target != SIZE_MAX) break;
        }
        if (Target == SIZE_MAX) continue;
        const size_t InnerBefore = NonPadFiles(Plain, Target);
        // One file of a name in a volume: none of the files is there already, nor given twice.
        std::vector<EFI_GUID> Names;
        for (const FoundFile &F : VolumeFiles(Plain, Target)) {
          if (F.Type != FILE_TYPE_PAD) Names.push_back(NameOf(Plain, F.Offset));
        }
        for (const Bytes &F : Files) {
          const EFI_GUID Name = NameOf(F, 0);
          for (const EFI_GUID &Other : Names) {
            if (std::memcmp(&Other, &Name, sizeof(Name)) == 0)
              throw Error("a file named " + GuidText(Name) +
                          " is in the SMM core's volume already, or given twice");
          }
          Names.push_back(Name);
        }
        const size_t TargetEnd = Target + static_cast<size_t>(ReadAt<uint64_t>(Plain, Target + 32));
        const bool Polarity = ErasePolarity(Plain, Target);
        for (const Bytes &F : Files) {
          const size_t At = Target + Align(End - Target, 8);
          if (!Fits(At, F.size(), TargetEnd))
            throw Error("the SMM core's volume has no room for the files");
          for (size_t i = End; i < At + F.size(); ++i) {
            if (Plain[i] != ErasedByte(Polarity))
              throw Error("the SMM core's volume is not erased after its last file");
          }
          std::memcpy(&Plain[At], F.data(), F.size());
          Plain[At + 23] = StateInVolume(F[23], Polarity);
          End = At + F.size();
        }
        if (!VolumeHeaderValid(Plain, Target))
          throw Error("the SMM core's volume has a bad header checksum");

        // The section and the file around the recompressed data, written back in place.
        const Bytes Compressed = LzmaCompress(Plain);
        Bytes Guided(Flash.begin() + G.Offset, Flash.begin() + G.Offset + DataOffset);
        Guided.insert(Guided.end(), Compressed.begin(), Compressed.end());
        if (G.HeaderSize != 4 || Guided.size() > MAX_SIZE_24)
          throw Error("the recompressed section needs a larger size field");
        Put24(Guided, 0, Guided.size());
        Bytes File(Flash.begin() + Image.Offset, Flash.begin() + G.Offset);
        File.insert(File.end(), Guided.begin(), Guided.end());
        if (G.Offset + G.Size != Image.Offset + Image.Size) {
          throw Error("sections after the compressed one, which this tool does not move");
        }
        const size_t Limit = f + 1 < Outer.size() ? Outer[f + 1].Offset
                                                  : Volume + ReadAt<uint64_t>(Flash, Volume + 32);
        if (Image.Offset + File.size() > Limit)
          throw Error("the recompressed section does not fit where the old one was");
        if ((Flash[Image.Offset + 19] & FFS_ATTRIB_LARGE_FILE) != 0)
          throw Error("a large file, which this tool does not rewrite");
        Put24(File, 20, File.size());
        Bytes Out = Flash;
        std::memcpy(&Out[Image.Offset], File.data(), File.size());
        const bool OuterPolarity = ErasePolarity(Flash, Volume);
        for (size_t i = Image.Offset + File.size(); i < Image.Offset + Image.Size; ++i)
          Out[i] = ErasedByte(OuterPolarity);
        Checksum(Out, Image.Offset, File.size());
        if (f + 1 < Outer.size())
          Pad(Out, Volume, Image.Offset + File.size(), Limit, OuterPolarity);
        // Every file it had, and those added: the volumes' own files read from the result, the
        // SMM core's volume's from the bytes compressed into it.
        const size_t Had = OuterFiles(Flash) + InnerBefore;
        const size_t Has = OuterFiles(Out) + NonPadFiles(Plain, Target);
        if (Has != Had + Files.size()) {
          throw Error("the result would hold " + std::to_string(Has) + " files, not the " +
                      std::to_string(Had) + " it had and the " + std::to_string(Files.size()) +
                      " added");
        }
        return Out;
      }
    }
  }
  throw Error("no LZMA-compressed volume image holding the SMM core in this flash image");
}

}  // namespace formats

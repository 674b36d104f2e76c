// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading the image's CodeView record and the PDB's information stream.
#include "formats/Pdb.h"

#include <cstring>

#include "formats/PeImage.h"

namespace formats {

namespace {

constexpr char MSF_MAGIC[] =
    "Microsoft C/C++ MSF 7.00\r\n\x1a"
    "DS\0\0";
constexpr size_t MSF_MAGIC_SIZE = 32;
constexpr uint32_t PDB_INFO_STREAM = 1;

}  // namespace

CodeViewRecord ReadCodeView(const Bytes &Image) {
  const formats::CodeView C = formats::ReadCodeView(formats::ReadPe32Plus(Image), Image);
  CodeViewRecord R{{}, C.Age, C.PdbName, C.GuidOffset, C.Rva};
  std::memcpy(&R.Guid, C.Guid.data(), sizeof(R.Guid));
  return R;
}

// The MSF super block names the blocks of the stream directory; the directory names the
// blocks of every stream. The information stream: version, signature, age, GUID.
PdbIdentity ReadPdbIdentity(const Bytes &Pdb) {
  if (Pdb.size() < MSF_MAGIC_SIZE || std::memcmp(Pdb.data(), MSF_MAGIC, MSF_MAGIC_SIZE) != 0) {
    throw Error("not an MSF 7.00 PDB");
  }
  const uint32_t BlockSize = ReadAt<uint32_t>(Pdb, 32);
  const uint32_t DirectoryBytes = ReadAt<uint32_t>(Pdb, 44);
  const uint32_t BlockMap = ReadAt<uint32_t>(Pdb, 52);
  if (BlockSize == 0 || BlockSize % 512 != 0) throw Error("an MSF block size that is not one");
  Bytes Directory;
  for (uint32_t b = 0; b * BlockSize < DirectoryBytes; ++b) {
    const size_t Block =
        static_cast<size_t>(ReadAt<uint32_t>(Pdb, size_t{BlockMap} * BlockSize + 4 * b));
    const size_t Start = Block * BlockSize;
    ReadAt<uint8_t>(Pdb, Start + BlockSize - 1);
    Directory.insert(Directory.end(), Pdb.begin() + static_cast<long>(Start),
                     Pdb.begin() + static_cast<long>(Start + BlockSize));
  }
  const uint32_t Streams = ReadAt<uint32_t>(Directory, 0);
  if (Streams <= PDB_INFO_STREAM) throw Error("a PDB without an information stream");
  size_t BlockList = 4 + 4 * size_t{Streams};
  for (uint32_t s = 0; s < PDB_INFO_STREAM; ++s) {
    const uint32_t Size = ReadAt<uint32_t>(Directory, 4 + 4 * s);
    BlockList += 4 * ((Size + BlockSize - 1) / BlockSize);
  }
  if (ReadAt<uint32_t>(Directory, 4 + 4 * PDB_INFO_STREAM) < 28)
    throw Error("a short information stream");
  const size_t Info = size_t{ReadAt<uint32_t>(Directory, BlockList)} * BlockSize;
  return PdbIdentity{ReadAt<EFI_GUID>(Pdb, Info + 12), ReadAt<uint32_t>(Pdb, Info + 8), Info + 12};
}

}  // namespace formats

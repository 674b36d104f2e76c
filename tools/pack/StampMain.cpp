// boardsmm-stamp-pdb IMAGE PDB: gives an image and its PDB one GUID derived from the image's
// bytes, so the same sources give the same image from any build directory.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tools/pack/Pdb.h"

namespace {

pack::Bytes ReadFile(const char *Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) throw pack::Error(std::string("cannot read ") + Path);
  return pack::Bytes(std::istreambuf_iterator<char>(File), {});
}

void WriteFile(const char *Path, const pack::Bytes &Data) {
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char *>(Data.data()),
             static_cast<std::streamsize>(Data.size()));
  if (!File) throw pack::Error(std::string("cannot write ") + Path);
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: boardsmm-stamp-pdb IMAGE PDB\n");
    return 2;
  }
  try {
    pack::Bytes Image = ReadFile(Argv[1]);
    pack::Bytes Pdb = ReadFile(Argv[2]);
    pack::StampPdbGuid(Image, Pdb);
    WriteFile(Argv[1], Image);
    WriteFile(Argv[2], Pdb);
  } catch (const pack::Error &E) {
    std::fprintf(stderr, "boardsmm-stamp-pdb: %s: %s\n", Argv[1], E.what());
    return 1;
  }
  return 0;
}

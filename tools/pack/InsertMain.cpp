// boardsmm-ovmf-insert FLASH OUT FILE.ffs...: writes OUT, a copy of the OVMF flash image FLASH
// with the firmware files added to the volume that holds the SMM core. Bad input writes nothing.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tools/pack/FlashInsert.h"

namespace {

pack::Bytes ReadFile(const char *Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) throw pack::Error(std::string("cannot read ") + Path);
  return pack::Bytes(std::istreambuf_iterator<char>(File), {});
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc < 4) {
    std::fprintf(stderr, "usage: boardsmm-ovmf-insert FLASH.fd OUT.fd FILE.ffs...\n");
    return 2;
  }
  try {
    std::vector<pack::Bytes> Files;
    for (int i = 3; i < Argc; ++i) Files.push_back(ReadFile(Argv[i]));
    const pack::Bytes Out = pack::InsertIntoSmmVolume(ReadFile(Argv[1]), Files);
    std::ofstream File(Argv[2], std::ios::binary | std::ios::trunc);
    File.write(reinterpret_cast<const char *>(Out.data()),
               static_cast<std::streamsize>(Out.size()));
    if (!File) throw pack::Error(std::string("cannot write ") + Argv[2]);
  } catch (const pack::Error &E) {
    std::fprintf(stderr, "boardsmm-ovmf-insert: %s: %s\n", Argv[1], E.what());
    std::remove(Argv[2]);
    return 1;
  }
  return 0;
}

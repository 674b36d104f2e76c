// SPDX-License-Identifier: BSD-2-Clause-Patent
// boardsmm-ovmf-insert FLASH OUT FILE.ffs...: writes OUT, a copy of the OVMF flash image FLASH
// with the firmware files added to the volume that holds the SMM core. The result replaces OUT
// whole (formats::WriteFile): a failed run leaves every file as it was, OUT and FLASH included,
// even when they are the same.
#include <cstdio>

#include "formats/File.h"
#include "formats/FlashInsert.h"
#include "tools/pack/Command.h"

const char USAGE[] =
    "usage: boardsmm-ovmf-insert FLASH.fd OUT.fd FILE.ffs...\n"
    "  writes OUT.fd, a copy of the OVMF flash image FLASH.fd with the firmware files added to\n"
    "  the volume that holds the SMM core (inside its LZMA-compressed volume image); OUT.fd may\n"
    "  be FLASH.fd, and is replaced only when the whole result is written\n"
    "usage: boardsmm-ovmf-insert --version | --help\n"
    "Exit status: 0 when OUT.fd is written, 1 for a file it cannot read, insert or write (the\n"
    "message names it), 2 for bad usage.\n";

int main(int Argc, char **Argv) {
  if (pack::AnswerVersionOrHelp(Argc, Argv, "boardsmm-ovmf-insert", USAGE)) return 0;
  if (Argc < 4) {
    std::fprintf(stderr, "%s", USAGE);
    return 2;
  }
  // Every message names the file at fault: a file to insert, FLASH, or OUT.
  try {
    std::vector<formats::Bytes> Files;
    for (int i = 3; i < Argc; ++i) {
      Files.push_back(formats::ReadFile(Argv[i]));
      try {
        formats::CheckFileToInsert(Files.back());
      } catch (const formats::Error &E) {
        throw formats::Error(std::string(Argv[i]) + ": " + E.what());
      }
    }
    const formats::Bytes Flash = formats::ReadFile(Argv[1]);
    formats::Bytes Out;
    try {
      Out = formats::InsertIntoSmmVolume(Flash, Files);
    } catch (const formats::Error &E) {
      throw formats::Error(std::string(Argv[1]) + ": " + E.what());
    }
    formats::WriteFile(Argv[2], Out.data(), Out.size());
  } catch (const std::exception &E) {
    std::fprintf(stderr, "boardsmm-ovmf-insert: %s\n", E.what());
    return 1;
  }
  return 0;
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The one way the host tools read a file they are given: whole, a regular file only, bounded.
#pragma once
#include <string>
#include <vector>

#include "formats/Bytes.h"

namespace formats {

// The largest image, flash image or PDB a tool reads; OVMF's flash images are 4 MiB.
constexpr uint64_t MAX_INPUT_FILE = 16u << 20;

// The whole of the regular file at Path, of at most Limit bytes. Error naming Path and the
// reason otherwise: it cannot be opened (with the system's reason), it is not a regular file
// (a directory, a device, a pipe), or it is larger than Limit.
Bytes ReadFile(const std::string &Path, uint64_t Limit = MAX_INPUT_FILE);

// The one way the host tools write a file: whole or not at all. The bytes go to a new file beside
// Path (unnamed until complete, so that a killed run leaves none), written in full, synced and
// given Path's mode (a new file's otherwise), then renamed over Path. A symlink at Path is
// written through, to its target; a Path that is a directory, a device or a FIFO is refused.
// Error naming Path and the reason on any failure, with Path as it was. A file a killed write
// could leave beside Path is named Path.incomplete.PID.N; each write of Path first removes those
// whose writer no longer runs.
void WriteFile(const std::string &Path, const void *Data, size_t Size);

// A file a run names, and what the run calls it in a message ("--ffs out.ffs").
struct NamedFile {
  std::string What, Path;
};
// Error when an output is one of the inputs or another output of the same run, so that no tool
// writes over what it reads or writes twice: by device and inode where the file is there (a
// second path or a link to it is caught too), by its folder's real path and its name where it
// is not yet. Empty paths are left out.
void RefuseSameFiles(const std::vector<NamedFile> &Inputs, const std::vector<NamedFile> &Outputs);

}  // namespace formats

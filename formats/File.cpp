// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading a whole regular file through its descriptor, so that what is checked is what is read.
#include "formats/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace formats {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
  int Fd;
  ~Descriptor() {
    if (Fd >= 0) close(Fd);
  }
};

[[noreturn]] void Fail(const std::string &Path, const std::string &Why) {
  throw Error("cannot write " + Path + ": " + Why);
}

// A new file in Folder that has no name yet (O_TMPFILE), or, where the file system has none, one
// under a fresh name: its descriptor, and that name.
int NewFileIn(const std::string &Folder, const std::string &Beside, std::string &Name) {
  const int Fd = open(Folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (Fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return Fd;
  Name = Beside + ".XXXXXX";
  return mkstemp(Name.data());
}

}  // namespace

void WriteFile(const std::string &Path, const void *Data, size_t Size) {
  // The file to replace: a symlink's target, which must be a regular file where it exists.
  char Resolved[PATH_MAX];
  std::string Target = Path;
  struct stat Info;
  const bool Exists = stat(Path.c_str(), &Info) == 0;
  if (Exists && !S_ISREG(Info.st_mode)) Fail(Path, "not a regular file");
  if (Exists && realpath(Path.c_str(), Resolved) != nullptr) Target = Resolved;
  if (!Exists && lstat(Path.c_str(), &Info) == 0) Fail(Path, "a symlink to nothing");
  const size_t Slash = Target.find_last_of('/');
  const std::string Folder = Slash == std::string::npos ? "." : Target.substr(0, Slash + 1);
  mode_t Mode = 0666;
  if (Exists) {
    Mode = Info.st_mode & 07777;
  } else {
    const mode_t Mask = umask(0);
    umask(Mask);
    Mode &= ~Mask;
  }
  std::string Named;
  Descriptor File{NewFileIn(Folder, Target, Named)};
  if (File.Fd < 0) Fail(Path, std::strerror(errno));
  const auto Abandon = [&](const std::string &Why) {
    if (!Named.empty()) unlink(Named.c_str());
    Fail(Path, Why);
  };
  for (size_t Done = 0; Done < Size;) {
    const ssize_t Put = write(File.Fd, static_cast<const char *>(Data) + Done, Size - Done);
    if (Put < 0 && errno == EINTR) continue;
    if (Put <= 0) Abandon(Put < 0 ? std::strerror(errno) : "nothing written");
    Done += static_cast<size_t>(Put);
  }
  if (fchmod(File.Fd, Mode) != 0 || fsync(File.Fd) != 0) Abandon(std::strerror(errno));
  if (Named.empty()) {
    // Named now, beside the target, then renamed over it.
    const std::string Link = "/proc/self/fd/" + std::to_string(File.Fd);
    for (unsigned Try = 0; Named.empty() && Try < 100; ++Try) {
      const std::string Name = Target + "." + std::to_string(getpid()) + "." + std::to_string(Try);
      if (linkat(AT_FDCWD, Link.c_str(), AT_FDCWD, Name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        Named = Name;
      else if (errno != EEXIST)
        Abandon(std::strerror(errno));
    }
    if (Named.empty()) Abandon("no free name beside it");
  }
  const int Closed = close(File.Fd);
  File.Fd = -1;
  if (Closed != 0) Abandon(std::strerror(errno));
  if (std::rename(Named.c_str(), Target.c_str()) != 0) Abandon(std::strerror(errno));
}

Bytes ReadFile(const std::string &Path, uint64_t Limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it can be refused.
  Descriptor File{open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (File.Fd < 0) throw Error("cannot read " + Path + ": " + std::strerror(errno));
  struct stat Info;
  if (fstat(File.Fd, &Info) != 0) throw Error("cannot read " + Path + ": " + std::strerror(errno));
  if (!S_ISREG(Info.st_mode)) throw Error("cannot read " + Path + ": not a regular file");
  const std::string TooLarge =
      "cannot read " + Path + ": larger than " + std::to_string(Limit) + " bytes";
  if (static_cast<uint64_t>(Info.st_size) > Limit) throw Error(TooLarge);
  // Read to the end, not to st_size: a file that grew since fstat is still held to the limit.
  Bytes Data(static_cast<size_t>(Info.st_size) + 1);
  size_t Done = 0;
  for (;;) {
    if (Done == Data.size()) {
      if (Done > Limit) throw Error(TooLarge);
      Data.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{Data.size()} * 2, Limit + 1)));
    }
    const ssize_t Got = read(File.Fd, Data.data() + Done, Data.size() - Done);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) throw Error("cannot read " + Path + ": " + std::strerror(errno));
    if (Got == 0) break;
    Done += static_cast<size_t>(Got);
  }
  Data.resize(Done);
  return Data;
}

}  // namespace formats

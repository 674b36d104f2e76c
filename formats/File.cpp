// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading a whole regular file through its descriptor, so that what is checked is what is read.
#include "formats/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

// What a write of Target names its new file while it works, when it must name it before it is
// complete: Target.incomplete.PID.N, so that one a killed run left is seen for what it is.
constexpr char INCOMPLETE[] = ".incomplete.";
std::string IncompleteName(const std::string &Target, const std::string &Rest) {
  return Target + INCOMPLETE + std::to_string(getpid()) + "." + Rest;
}

// Removes what earlier writes of Target left when they were killed: files named so whose writer
// no longer runs. A writer that still runs keeps its file.
void RemoveLeftovers(const std::string &Folder, const std::string &Target) {
  const size_t Slash = Target.find_last_of('/');
  const std::string Prefix =
      (Slash == std::string::npos ? Target : Target.substr(Slash + 1)) + INCOMPLETE;
  DIR *Dir = opendir(Folder.c_str());
  if (Dir == nullptr) return;
  while (const dirent *Entry = readdir(Dir)) {
    const std::string Name = Entry->d_name;
    if (Name.compare(0, Prefix.size(), Prefix) != 0) continue;
    char *End = nullptr;
    const long Pid = std::strtol(Name.c_str() + Prefix.size(), &End, 10);
    if (Pid <= 0 || *End != '.') continue;
    if (kill(static_cast<pid_t>(Pid), 0) != 0 && errno == ESRCH)
      unlinkat(dirfd(Dir), Name.c_str(), 0);
  }
  closedir(Dir);
}

// A new file in Folder that has no name yet (O_TMPFILE), or, where the file system has none, one
// under a fresh name: its descriptor, and that name.
int NewFileIn(const std::string &Folder, const std::string &Beside, std::string &Name) {
  const int Fd = open(Folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (Fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return Fd;
  Name = IncompleteName(Beside, "XXXXXX");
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
  RemoveLeftovers(Folder, Target);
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
      const std::string Name = IncompleteName(Target, std::to_string(Try));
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

namespace {

// A file's identity: its device and inode, or, where it is not there yet, its folder's real path
// and its name.
std::string Identity(const std::string &Path) {
  struct stat Info;
  if (stat(Path.c_str(), &Info) == 0)
    return std::to_string(Info.st_dev) + ":" + std::to_string(Info.st_ino);
  const size_t Slash = Path.find_last_of('/');
  const std::string Folder = Slash == std::string::npos ? "." : Path.substr(0, Slash + 1);
  char Resolved[PATH_MAX];
  const std::string Real = realpath(Folder.c_str(), Resolved) != nullptr ? Resolved : Folder;
  return "path:" + Real + "/" + (Slash == std::string::npos ? Path : Path.substr(Slash + 1));
}

}  // namespace

void RefuseSameFiles(const std::vector<NamedFile> &Inputs, const std::vector<NamedFile> &Outputs) {
  std::vector<std::pair<std::string, const NamedFile *>> Seen;
  for (const NamedFile &F : Inputs) {
    if (!F.Path.empty()) Seen.push_back({Identity(F.Path), &F});
  }
  const size_t InputCount = Seen.size();
  for (const NamedFile &F : Outputs) {
    if (F.Path.empty()) continue;
    const std::string Id = Identity(F.Path);
    for (size_t i = 0; i < Seen.size(); ++i) {
      if (Seen[i].first != Id) continue;
      throw Error(F.What + " is the same file as " + Seen[i].second->What +
                  (i < InputCount ? ", which the run reads: " : ", which the run writes too: ") +
                  "give another");
    }
    Seen.push_back({Id, &F});
  }
}

}  // namespace formats

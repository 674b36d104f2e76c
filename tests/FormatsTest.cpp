// SPDX-License-Identifier: BSD-2-Clause-Patent
// The formats beneath the tools: the bounded file reader, the whole-or-nothing writer and SHA-256.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "formats/File.h"
#include "formats/PeLoad.h"
#include "formats/Sha256.h"
#include "tests/Command.h"
#include "tests/Scratch.h"

namespace {

std::string Written(const std::string &Name, size_t Size) {
  const std::string Path = ScratchPath(Name);
  std::ofstream(Path, std::ios::binary) << std::string(Size, 'x');
  return Path;
}

}  // namespace

struct RefusedCase {
  const char *Name;
  std::function<std::string()> Path;
  uint64_t Limit;
  const char *Reason;
};

class ReadFileRefusal : public ::testing::TestWithParam<RefusedCase> {};

// Anything but a regular file within the limit is refused, naming the path and why; a FIFO
// with no writer is refused at once, not waited on.
TEST_P(ReadFileRefusal, NamesThePathAndTheReason) {
  const std::string Path = GetParam().Path();
  try {
    formats::ReadFile(Path, GetParam().Limit);
    FAIL() << "read " << Path;
  } catch (const formats::Error &E) {
    EXPECT_EQ(std::string(E.what()), "cannot read " + Path + ": " + GetParam().Reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReadFileRefusal,
    ::testing::Values(
        RefusedCase{"Missing", [] { return ScratchPath("none"); }, 10, "No such file or directory"},
        RefusedCase{"Directory", [] { return std::string("/tmp"); }, 10, "not a regular file"},
        RefusedCase{"Device", [] { return std::string("/dev/zero"); }, 10, "not a regular file"},
        RefusedCase{"Fifo",
                    [] {
                      const std::string Path = ScratchPath("fifo");
                      mkfifo(Path.c_str(), 0600);
                      return Path;
                    },
                    10, "not a regular file"},
        RefusedCase{"OneByteTooMany", [] { return Written("eleven", 11); }, 10,
                    "larger than 10 bytes"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ReadFile, ReadsAFileOfExactlyTheLimit) {
  EXPECT_EQ(formats::ReadFile(Written("ten", 10), 10), formats::Bytes(10, 'x'));
  EXPECT_TRUE(formats::ReadFile(Written("empty", 0), 10).empty());
}

// The writer replaces a file whole or leaves it as it was: each case sets up a target (Path, in a
// folder of its own), writes "new" over it, and is held to the result: written or refused with
// the reason, the target's bytes and mode, and nothing else left in its folder.
struct WriteCase {
  const char *Name;
  std::function<std::string(const std::string &Folder)> Target;  // the path written to
  const char *Refusal;                                           // nullptr: written
  std::function<void(const std::string &Folder)> Check;
};

class WriteFile : public ::testing::TestWithParam<WriteCase> {};

namespace {
std::string Text(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), {});
}
unsigned Mode(const std::string &Path) {
  struct stat Info;
  return stat(Path.c_str(), &Info) == 0 ? Info.st_mode & 07777 : 0;
}
std::string Old(const std::string &Folder, mode_t Mode = 0644) {
  const std::string Path = Folder + "/out";
  std::ofstream(Path) << "old";
  chmod(Path.c_str(), Mode);
  return Path;
}
size_t Entries(const std::string &Folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(Folder), {}));
}
}  // namespace

TEST_P(WriteFile, IsWholeOrNothing) {
  static unsigned Count = 0;
  const std::string Folder = ScratchPath("write-" + std::to_string(++Count));
  std::filesystem::create_directory(Folder);
  const std::string Path = GetParam().Target(Folder);
  try {
    formats::WriteFile(Path, "new", 3);
    EXPECT_EQ(GetParam().Refusal, nullptr) << "written";
  } catch (const formats::Error &E) {
    ASSERT_NE(GetParam().Refusal, nullptr) << E.what();
    EXPECT_EQ(std::string(E.what()), "cannot write " + Path + ": " + GetParam().Refusal);
  }
  GetParam().Check(Folder);
  chmod(Folder.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WriteFile,
    ::testing::Values(
        WriteCase{"New", [](const std::string &F) { return F + "/out"; }, nullptr,
                  [](const std::string &F) {
                    EXPECT_EQ(Text(F + "/out"), "new");
                    const mode_t Mask = umask(0);
                    umask(Mask);
                    EXPECT_EQ(Mode(F + "/out"), 0666u & ~Mask);
                    EXPECT_EQ(Entries(F), 1u);
                  }},
        WriteCase{"KeepsTheMode", [](const std::string &F) { return Old(F, 0600); }, nullptr,
                  [](const std::string &F) {
                    EXPECT_EQ(Text(F + "/out"), "new");
                    EXPECT_EQ(Mode(F + "/out"), 0600u);
                    EXPECT_EQ(Entries(F), 1u);
                  }},
        WriteCase{"ThroughASymlink",
                  [](const std::string &F) {
                    Old(F);
                    std::filesystem::create_symlink(F + "/out", F + "/link");
                    return F + "/link";
                  },
                  nullptr,
                  [](const std::string &F) {
                    EXPECT_TRUE(std::filesystem::is_symlink(F + "/link"));
                    EXPECT_EQ(Text(F + "/out"), "new");
                    EXPECT_EQ(Entries(F), 2u);
                  }},
        WriteCase{"ASymlinkToNothing",
                  [](const std::string &F) {
                    std::filesystem::create_symlink(F + "/none", F + "/link");
                    return F + "/link";
                  },
                  "a symlink to nothing", [](const std::string &F) { EXPECT_EQ(Entries(F), 1u); }},
        WriteCase{"ADirectory",
                  [](const std::string &F) {
                    std::filesystem::create_directory(F + "/out");
                    return F + "/out";
                  },
                  "not a regular file", [](const std::string &F) { EXPECT_EQ(Entries(F), 1u); }},
        WriteCase{"AFifo",
                  [](const std::string &F) {
                    mkfifo((F + "/out").c_str(), 0600);
                    return F + "/out";
                  },
                  "not a regular file", [](const std::string &F) { EXPECT_EQ(Entries(F), 1u); }},
        WriteCase{"ADevice", [](const std::string &) { return std::string("/dev/full"); },
                  "not a regular file", [](const std::string &) {}},
        WriteCase{"AFolderNoneMayWriteIn",
                  [](const std::string &F) {
                    const std::string Path = Old(F);
                    chmod(F.c_str(), 0555);
                    return Path;
                  },
                  geteuid() == 0 ? nullptr : "Permission denied",
                  [](const std::string &F) {
                    EXPECT_EQ(Text(F + "/out"), geteuid() == 0 ? "new" : "old");
                    EXPECT_EQ(Entries(F), 1u);
                  }},
        // A disk that fills: the file-size limit stops the write part-way (EFBIG).
        WriteCase{"AFullDisk",
                  [](const std::string &F) {
                    const std::string Path = Old(F);
                    std::signal(SIGXFSZ, SIG_IGN);
                    const rlimit Limit{2, RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &Limit);
                    return Path;
                  },
                  "File too large",
                  [](const std::string &F) {
                    const rlimit None{RLIM_INFINITY, RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &None);
                    EXPECT_EQ(Text(F + "/out"), "old");
                    EXPECT_EQ(Entries(F), 1u);
                  }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The built image loaded as an SMM core loads it, at two bases: each section's bytes at its RVA,
// the rest zero, and the copies differ only in the DIR64 slots, each by the bases' difference; its
// map's symbols give section, offset and address alike.
TEST(LoadImage, PlacesSectionsAndRelocatesForTheBase) {
  const formats::Bytes File = formats::ReadFile(BOARDSMM_IMAGE_PATH);
  const formats::PeImage Pe = formats::ReadPe32Plus(File);
  const uint64_t Size = formats::LoadedSize(Pe, File);
  std::vector<uint8_t> A(Size), B(Size);
  // At its preferred base, and 4 GiB above it: a slot's value changes in its byte 4 alone, so
  // each differing byte marks a slot 4 bytes before it.
  formats::LoadImage(Pe, File, A.data(), Pe.ImageBase);
  formats::LoadImage(Pe, File, B.data(), Pe.ImageBase + (uint64_t{1} << 32));
  for (const formats::PeSection &S : Pe.Sections) {
    const uint64_t Raw = std::min(S.RawSize, S.VirtualSize);
    EXPECT_TRUE(std::equal(A.begin() + S.VirtualAddress, A.begin() + S.VirtualAddress + Raw,
                           File.begin() + S.RawOffset))
        << S.Name;
    EXPECT_TRUE(std::all_of(A.begin() + S.VirtualAddress + Raw,
                            A.begin() + S.VirtualAddress + S.VirtualSize,
                            [](uint8_t Byte) { return Byte == 0; }))
        << S.Name;
  }
  unsigned Slots = 0;
  for (uint64_t i = 4; i < Size; ++i) {
    if (A[i] == B[i]) continue;
    uint64_t X, Y;
    std::memcpy(&X, &A[i - 4], 8);
    std::memcpy(&Y, &B[i - 4], 8);
    EXPECT_EQ(Y - X, uint64_t{1} << 32) << "at " << i - 4;
    ++Slots;
  }
  EXPECT_GT(Slots, 0u);
  const std::string MapPath = std::string(BOARDSMM_IMAGE_PATH)
                                  .replace(std::string(BOARDSMM_IMAGE_PATH).size() - 3, 3, "map");
  const formats::Bytes Map = formats::ReadFile(MapPath);
  const std::vector<formats::MapSymbol> Symbols =
      formats::ReadMapSymbols(std::string(Map.begin(), Map.end()));
  const auto Entry = std::find_if(Symbols.begin(), Symbols.end(), [&](const auto &S) {
    return S.Address - Pe.ImageBase == Pe.EntryPoint;
  });
  ASSERT_NE(Entry, Symbols.end());
  EXPECT_EQ(Pe.Sections[Entry->Section - 1].VirtualAddress + Entry->Offset, Pe.EntryPoint);
}

// FIPS 180-4's examples, a message that fills a padding block exactly, and coreutils' sha256sum
// on a file of every byte value.
TEST(Sha256, MatchesTheStandardsExamplesAndSha256sum) {
  auto Of = [](const std::string &Text) {
    return formats::Sha256Hex(formats::Bytes(Text.begin(), Text.end()));
  };
  EXPECT_EQ(Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  formats::Bytes Every;
  for (int Round = 0; Round < 3; ++Round)
    for (int B = 0; B < 256; ++B) Every.push_back(static_cast<uint8_t>(B));
  const std::string Path = ScratchPath("every-byte");
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Every.data()),
             static_cast<std::streamsize>(Every.size()));
  EXPECT_EQ(formats::Sha256Hex(Every) + "  -\n", RunCommand("sha256sum < " + Path).Output);
}

// A writer killed outright (SIGKILL) part-way leaves the target as it was or whole, and no
// file of its own beside it: the new file has no name until it is complete.
TEST(WriteFileKilled, LeavesTheTargetWholeAndNothingBeside) {
  const std::string Folder = ScratchPath("killed");
  std::filesystem::create_directory(Folder);
  const std::string Target = Old(Folder);
  const std::vector<char> Big(64u << 20, 'n');
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    try {
      formats::WriteFile(Target, Big.data(), Big.size());
    } catch (...) {
    }
    _exit(0);
  }
  usleep(20000);
  kill(Child, SIGKILL);
  int Status = 0;
  waitpid(Child, &Status, 0);
  const uintmax_t Size = std::filesystem::file_size(Target);
  EXPECT_TRUE(Size == 3 || Size == Big.size()) << Size;
  if (Size == 3) {
    EXPECT_EQ(Text(Target), "old");
  }
  EXPECT_EQ(Entries(Folder), 1u);
}

// What a killed write left beside a target is named for what it is, and the next write of that
// target removes it; a file of a writer that still runs stays.
TEST(WriteFileKilled, TheNextWriteRemovesWhatItLeft) {
  const std::string Folder = ScratchPath("leftovers");
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directory(Folder);
  const std::string Target = Old(Folder);
  const pid_t Gone = fork();  // a pid that no longer runs
  ASSERT_GE(Gone, 0);
  if (Gone == 0) _exit(0);
  waitpid(Gone, nullptr, 0);
  const std::string Left = Target + ".incomplete." + std::to_string(Gone) + ".0";
  const std::string Running = Target + ".incomplete." + std::to_string(getpid()) + ".7";
  const std::string Other = Folder + "/other.incomplete." + std::to_string(Gone) + ".0";
  for (const std::string &P : {Left, Running, Other}) std::ofstream(P) << "partial";
  formats::WriteFile(Target, "new", 3);
  EXPECT_EQ(Text(Target), "new");
  EXPECT_FALSE(std::filesystem::exists(Left));
  EXPECT_TRUE(std::filesystem::exists(Running));
  EXPECT_TRUE(std::filesystem::exists(Other));
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// boardsmm-run as a firmware engineer uses it: the default board, board files, JSON, bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "formats/File.h"
#include "formats/PeImage.h"
#include "formats/Sha256.h"
#include "tests/Command.h"
#include "tests/Scratch.h"

namespace {

using Result = CommandResult;

Result RunTool(const std::string &Arguments) {
  return RunCommand(std::string(BOARDSMM_RUN_PATH) + " " + Arguments);
}

std::string Board(const std::string &Name, const std::string &Text) {
  const std::string Path = ScratchPath(Name + ".toml");
  std::ofstream(Path) << Text;
  return Path;
}

// The first half of the built image.
std::string TruncatedImage() {
  std::ifstream In(BOARDSMM_IMAGE_PATH, std::ios::binary);
  std::string Bytes((std::istreambuf_iterator<char>(In)), {});
  const std::string Path = ScratchPath("truncated.efi");
  std::ofstream(Path, std::ios::binary) << Bytes.substr(0, Bytes.size() / 2);
  return Path;
}

// A copy of the built image, and its map, whose function Name begins with Code.
std::string PatchedImage(const std::string &Name, const formats::Bytes &Code) {
  formats::Bytes Image = formats::ReadFile(BOARDSMM_IMAGE_PATH);
  const std::string MapPath =
      std::string(BOARDSMM_IMAGE_PATH).substr(0, std::string(BOARDSMM_IMAGE_PATH).size() - 4) +
      ".map";
  const formats::Bytes Map = formats::ReadFile(MapPath);
  const formats::PeImage Pe = formats::ReadPe32Plus(Image);
  std::istringstream Lines(std::string(Map.begin(), Map.end()));
  std::string Line;
  while (std::getline(Lines, Line)) {
    std::istringstream Fields(Line);
    std::string Place, Symbol, Address;
    if (!(Fields >> Place >> Symbol >> Address) || Symbol != Name) continue;
    const uint64_t Rva = std::stoull(Address, nullptr, 16) - Pe.ImageBase;
    std::copy(
        Code.begin(), Code.end(),
        Image.begin() + static_cast<long>(Pe.FileOffset(static_cast<uint32_t>(Rva), Code.size())));
  }
  const std::string Path = ScratchPath("patched.efi");
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Image.data()),
             static_cast<std::streamsize>(Image.size()));
  std::ofstream(ScratchPath("patched.map"), std::ios::binary)
      .write(reinterpret_cast<const char *>(Map.data()), static_cast<std::streamsize>(Map.size()));
  return Path;
}

// A copy of the built image with no linker map beside it.
std::string ImageWithoutItsMap() {
  const formats::Bytes Image = formats::ReadFile(BOARDSMM_IMAGE_PATH);
  const std::string Path = ScratchPath("no-map.efi");
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Image.data()),
             static_cast<std::streamsize>(Image.size()));
  std::remove(ScratchPath("no-map.map").c_str());
  return Path;
}

bool Has(const Result &R, const std::string &Text) {
  return R.Output.find(Text) != std::string::npos;
}

}  // namespace

TEST(Runner, DefaultBoardLoadsAndDrivesThePadHighOnS5) {
  const Result R = RunTool("");
  EXPECT_EQ(R.Status, 0) << R.Output;
  EXPECT_TRUE(Has(R, "load      EFI_SUCCESS")) << R.Output;
  EXPECT_TRUE(Has(R, "SxRegister(S5 entry) = EFI_SUCCESS")) << R.Output;
  EXPECT_TRUE(Has(R, "stall of 36 counts (37 PM-timer readings)")) << R.Output;
  EXPECT_TRUE(Has(R, "S5 entry: SoftOffHandler")) << R.Output;
  EXPECT_TRUE(Has(R, "S5 entry 1: write32 0xfd6e0800 = 0x4000201; returned EFI_SUCCESS"))
      << R.Output;
  EXPECT_TRUE(Has(R, "S5 SMI 6 instructions")) << R.Output;
}

// An S5 handler that spins on the spin hint for ever passes the bound on hardware accesses long
// before the bound on instructions: a fault of the run, reported with its trace, exit 1.
TEST(Runner, ASpinningHandlerIsAFaultOfTheRun) {
  const Result R = RunTool(PatchedImage("SoftOffHandler", {0xF3, 0x90, 0xEB, 0xFC}) + " --json");
  EXPECT_EQ(R.Status, 1) << R.Output.substr(0, 2000);
  const nlohmann::json Report = nlohmann::json::parse(R.Output.substr(R.Output.find('{')));
  EXPECT_NE(Report["fault"].get<std::string>().find(
                "more than 1048576 hardware accesses in one scenario, the last a spin hint"),
            std::string::npos)
      << Report["fault"];
  EXPECT_NE(Report["fault"].get<std::string>().find("SoftOffHandler"), std::string::npos)
      << Report["fault"];
  EXPECT_EQ(Report["load"], "EFI_SUCCESS");
  EXPECT_GT(Report["trace"].size(), 20u);
}

struct BoardCase {
  const char *Name;
  const char *Toml;
  const char *Arguments;
  int Status;
  std::vector<const char *> Shown;
  friend void PrintTo(const BoardCase &C, std::ostream *Out) { *Out << C.Name; }
};

class RunnerBoard : public ::testing::TestWithParam<BoardCase> {};

TEST_P(RunnerBoard, ShowsWhatTheImageDoes) {
  const Result R =
      RunTool("--board " + Board(GetParam().Name, GetParam().Toml) + " " + GetParam().Arguments);
  EXPECT_EQ(R.Status, GetParam().Status) << R.Output;
  for (const char *Text : GetParam().Shown) EXPECT_TRUE(Has(R, Text)) << Text << "\n" << R.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, RunnerBoard,
    ::testing::Values(
        BoardCase{"OptionZeroThreeEntries",
                  "[pch_setup]\noption = 0\n[spi]\ncontroller = \"absent\"\n",
                  "--sleep s5:3",
                  0,
                  {"read16 0xfe033002 = 0xffff", "S5 entry 3: write32 0xfd6e0800 = 0x4000200"}},
        BoardCase{"NoPchSetup",
                  "[pch_setup]\nabsent = true\n",
                  "",
                  1,
                  {"load      EFI_NOT_FOUND", "handlers\n  none", "SmmFreePool() = EFI_SUCCESS",
                   "cause     SmmGetVariable(PchSetup, PchSetupVendor) = EFI_NOT_FOUND (firmware "
                   "call 15 of 17 in the load)",
                   "undone    SmmRegisterProtocolNotify(ExitBootServicesNotify, cancel) = "
                   "EFI_SUCCESS\n          SmmFreePool() = EFI_SUCCESS\n",
                   "exit-boot-services notification: none registered"}},
        BoardCase{
            "RegisterFails",
            "[[fail]]\nservice = \"SxRegister\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\n",
            "",
            1,
            {"SxRegister(S5 entry) = EFI_OUT_OF_RESOURCES", "load      EFI_OUT_OF_RESOURCES",
             "cause     SxRegister(S5 entry) = EFI_OUT_OF_RESOURCES (firmware call 22 of 24 in the "
             "load)"}},
        BoardCase{"SxDispatchAbsent",
                  "[protocols]\nsx_dispatch = false\n",
                  "",
                  1,
                  {"cause     SmmLocateProtocol(SxDispatch2) = EFI_NOT_FOUND (firmware call 21 of "
                   "23 in the load)"}},
        BoardCase{
            "OutsideSmm",
            "smm = false\n",
            "",
            0,
            {"GetVariable(PchSetup, PchSetupVendor) = EFI_SUCCESS", "S5 entry 1: no handler"}},
        BoardCase{"ShadowStacks",
                  "cet = true\n",
                  "",
                  0,
                  {"cpu       shadow stacks on", "load      EFI_SUCCESS", "S5 SMI 6 instructions"}},
        BoardCase{"ShadowStacksFailedLoad",
                  "cet = true\n[pch_setup]\nabsent = true\n",
                  "",
                  1,
                  {"cpu       shadow stacks on", "load      EFI_NOT_FOUND"}},
        BoardCase{"SmmBaseOfANullInterface",
                  "[protocols]\nsmm_base = \"null\"\n",
                  "",
                  1,
                  {"load      EFI_NOT_FOUND", "handlers\n  none"}},
        BoardCase{"BusySpiAndAStoppedTimer",
                  "[spi.registers]\n\"0x008\" = 0x10\n[pm_timer]\nstart = 0x100\nstep = 0\n",
                  "",
                  0,
                  {"stall of 0 counts (4097 PM-timer readings, ended on the module's bound: the "
                   "timer did not "
                   "move)",
                   "read32 0xfe032008 = 0x10"}},
        // The module's values, from the board file and then the command line: the image runs
        // patched, the devices where the values place them, the option at its offset.
        BoardCase{"PcdsFromTheFileAndTheCommandLine",
                  "[pcd]\nPcdSoftOffPadRegister = 0xFD6D0A40\nPcdPmTimerPort = 0x408\n",
                  "--pcd PcdSoftOffPadHigh=0x40000201 --pcd PcdPmTimerPort=0x40C "
                  "--pcd PcdSoftOffPadOptionOffset=2204",
                  0,
                  {"pcd       PcdPmTimerPort = 0x40c", "stall of 36 counts (37 PM-timer readings)",
                   "S5 entry 1: write32 0xfd6d0a40 = 0x40000201"}},
        BoardCase{
            "APcdTheModuleRefuses",
            "[spi]\ncontroller = \"absent\"\n",
            "--pcd PcdSoftOffPadRegister=0xFD6E0802",
            1,
            {"load      EFI_INVALID_PARAMETER",
             "cause     no firmware call failed: the module refused one of the board's values",
             "undone    SmmFreePool() = EFI_SUCCESS", "handlers\n  none"}},
        // In SMM the module reads PchSetup through SmmGetVariable: a [[fail]] of GetVariable
        // meets no call, and the runner says so after the report, with exit 2.
        BoardCase{
            "AFailureNoCallMeets",
            "[[fail]]\nservice = \"GetVariable\"\nstatus = \"EFI_NOT_FOUND\"\n"
            "[[fail]]\nservice = \"SxRegister\"\nstatus = \"0x8000000000000009\"\nnth = 2\n",
            "",
            2,
            {"load      EFI_SUCCESS",
             "unmet     [[fail]] of GetVariable: no call met it (the run called GetVariable 0 "
             "times)\n",
             "unmet     [[fail]] of SxRegister, nth = 2: no call met it (the run called "
             "SxRegister 1 times)\n"}},
        // A board file's controller answers its own identifier, whatever the module expects.
        BoardCase{"ADeviceIdThatDiffersFromThePcd",
                  "[pcd]\nPcdSpiDeviceId = 0x51FB\n[spi]\ndevice_id = 0x4B2B\n",
                  "",
                  0,
                  {"read16 0xfe033002 = 0x4b2b\n  LocateProtocol(SmmBase2)"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(Runner, JsonGivesTheSameReport) {
  const Result R = RunTool("--json --sleep s5:2");
  ASSERT_EQ(R.Status, 0) << R.Output;
  const auto Report = nlohmann::json::parse(R.Output);
  EXPECT_EQ(Report["load"], "EFI_SUCCESS");
  EXPECT_TRUE(Report["fault"].is_null());
  ASSERT_EQ(Report["sleep"].size(), 2u);
  EXPECT_EQ(Report["sleep"][1]["trace"][0]["value"], "0x4000201");
  EXPECT_EQ(Report["sleep"][1]["trace"][0]["address"], "0xfd6e0800");
  EXPECT_EQ(Report["figures"]["s5_instructions"], 6);
  EXPECT_GT(Report["trace"].size(), 20u);
}

// The boards in examples/boards/ do what their comments say.
struct ExampleCase {
  const char *Name;
  int Status;
  std::vector<const char *> Shown;
  friend void PrintTo(const ExampleCase &C, std::ostream *Out) { *Out << C.Name; }
};

class ExampleBoard : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleBoard, DoesWhatItsCommentSays) {
  const std::string Path =
      std::string(BOARDSMM_SOURCE_DIR) + "/examples/boards/" + GetParam().Name + ".toml";
  const Result R = RunTool("--board " + Path);
  EXPECT_EQ(R.Status, GetParam().Status) << R.Output;
  for (const char *Text : GetParam().Shown) EXPECT_TRUE(Has(R, Text)) << Text << "\n" << R.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleBoard,
    ::testing::Values(
        ExampleCase{"default", 0, {"S5 entry 1: write32 0xfd6e0800 = 0x4000201"}},
        ExampleCase{"spi-absent",
                    0,
                    {"read16 0xfe033002 = 0xffff\n  LocateProtocol(SmmBase2)",
                     "S5 entry 1: write32 0xfd6e0800 = 0x4000201"}},
        ExampleCase{"option-0", 0, {"S5 entry 1: write32 0xfd6e0800 = 0x4000200"}},
        ExampleCase{"failed-call",
                    1,
                    {"load      EFI_OUT_OF_RESOURCES",
                     "cause     SxRegister(S5 entry) = "
                     "EFI_OUT_OF_RESOURCES",
                     "          SmmFreePool() = EFI_SUCCESS", "handlers\n  none"}},
        ExampleCase{"timer-stops",
                    0,
                    {"stall of 0 counts (4097 PM-timer readings, ended on the module's bound",
                     "load      EFI_SUCCESS"}},
        ExampleCase{"shadow-stacks", 0, {"cpu       shadow stacks on", "load      EFI_SUCCESS"}},
        ExampleCase{"other-board",
                    0,
                    {"read16 0xfe043002 = 0x4b2b", "write32 0xfe042010 = 0x700",
                     "stall of 36 counts (37 PM-timer readings)",
                     "S5 entry 1: write32 0xfd6d0a40 = 0x40000201"}}),
    [](const auto &Info) {
      std::string Name = Info.param.Name;
      Name.erase(std::remove(Name.begin(), Name.end(), '-'), Name.end());
      return Name;
    });

// The tools' reference's board file, which shows every key, runs as it says: its [[fail]] fails
// the load.
TEST(ExampleBoards, TheReferencesBoardFailsTheLoadAsItSays) {
  const formats::Bytes Readme =
      formats::ReadFile(std::string(BOARDSMM_SOURCE_DIR) + "/docs/tools.md");
  const std::string Text(Readme.begin(), Readme.end());
  const size_t Intro = Text.find("A board file (TOML;");
  ASSERT_NE(Intro, std::string::npos);
  const size_t From = Text.find("```toml\n", Intro) + 8;
  const std::string Toml = Text.substr(From, Text.find("```\n", From) - From);
  const Result R = RunTool("--board " + Board("readme", Toml));
  EXPECT_EQ(R.Status, 1) << R.Output;
  EXPECT_TRUE(Has(R, "load      EFI_OUT_OF_RESOURCES")) << R.Output;
  EXPECT_NE(Text.find("its `[[fail]]` makes\nthe load fail with `EFI_OUT_OF_RESOURCES`"),
            std::string::npos);
}

// The default example is the built-in default board, written out.
TEST(ExampleBoards, DefaultIsTheBuiltInBoard) {
  const std::string Built = RunTool("").Output;
  std::string Written =
      RunTool("--board " + std::string(BOARDSMM_SOURCE_DIR) + "/examples/boards/default.toml")
          .Output;
  const size_t Line = Written.find("board     ");
  ASSERT_NE(Line, std::string::npos);
  Written.replace(Line, Written.find('\n', Line) - Line, "board     built-in default board");
  EXPECT_EQ(Written, Built);
}

// Two runs of the same image on the same board print the same bytes: no host address, the
// image named by its digest; and an output option changes the output only, not what runs.
TEST(Runner, SameRunSameOutputWhateverIsWritten) {
  const Result First = RunTool("--json"), Second = RunTool("--json");
  ASSERT_EQ(First.Status, 0) << First.Output;
  EXPECT_EQ(First.Output, Second.Output);
  const nlohmann::json Report = nlohmann::json::parse(First.Output);
  EXPECT_EQ(Report["image"]["sha256"], formats::Sha256Hex(formats::ReadFile(BOARDSMM_IMAGE_PATH)));
  const Result Timed = RunTool("--json --timeline " + ScratchPath("same.json"));
  EXPECT_EQ(Timed.Output, First.Output);
  EXPECT_EQ(Report["notification"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(RunTool("").Output, RunTool("").Output);
}

// No tool writes over what it reads, or writes one file twice: an output that is an input or
// another output of the same run, by any path or link, is refused with exit 2, and the file stays
// as it was.
TEST(Tools, NeverWriteOverTheirInputs) {
  const std::string Folder = ScratchPath("same-files");
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directory(Folder);
  const std::string Image = Folder + "/img.efi", Map = Folder + "/img.map";
  std::filesystem::copy_file(BOARDSMM_IMAGE_PATH, Image);
  std::filesystem::copy_file(std::string(BOARDSMM_IMAGE_PATH)
                                 .replace(std::string(BOARDSMM_IMAGE_PATH).size() - 4, 4, ".map"),
                             Map);
  std::filesystem::create_hard_link(Image, Folder + "/hard.efi");
  std::filesystem::create_symlink(Image, Folder + "/soft.efi");
  const formats::Bytes Before = formats::ReadFile(Image);
  const std::string Pack = std::string(BOARDSMM_PACK_PATH) + " " + Image + " --module-version 1.0";
  const struct {
    std::string Command, Message;
  } Cases[] = {
      {Pack + " --ffs " + Image,
       "--ffs " + Image + " is the same file as IMAGE " + Image + ", which the run reads"},
      {Pack + " --ffs " + Folder + "/hard.efi", "is the same file as IMAGE"},
      {Pack + " --ffs " + Folder + "/soft.efi", "is the same file as IMAGE"},
      {Pack + " --ffs " + Folder + "/out.ffs --depex " + Folder + "/out.ffs",
       "--depex " + Folder + "/out.ffs is the same file as --ffs " + Folder +
           "/out.ffs, which the run writes too"},
      {Pack + " --ffs " + Folder + "/x.ffs --depex " + Folder + "/x.depex --inf " + Map +
           " --map " + Map,
       "--inf " + Map + " is the same file as --map " + Map},
      {std::string(BOARDSMM_PACK_PATH) + " " + Image + " --twin " + Folder + "/hard.efi --map " +
           Map,
       "--twin " + Folder + "/hard.efi is the same file as IMAGE"},
      {std::string(BOARDSMM_RUN_PATH) + " " + Image + " --timeline " + Image,
       "--timeline " + Image + " is the same file as the image " + Image},
      {std::string(BOARDSMM_RUN_PATH) + " " + Image + " --timeline " + Folder + "/soft.efi",
       "is the same file as the image"},
      {std::string(BOARDSMM_RUN_PATH) + " " + Image + " --timeline " + Map,
       "is the same file as its map"},
  };
  for (const auto &C : Cases) {
    const Result R = RunCommand(C.Command);
    EXPECT_EQ(R.Status, 2) << C.Command << "\n" << R.Output;
    EXPECT_TRUE(Has(R, C.Message)) << C.Command << "\n" << R.Output;
  }
  EXPECT_EQ(formats::ReadFile(Image), Before);
  EXPECT_FALSE(std::filesystem::exists(Folder + "/out.ffs"));
}

// The report opens with the values the image runs with, each with where it came from: the
// image's bytes (its default, or a platform build's patch), the board file's [pcd], or --pcd.
TEST(Runner, ShowsTheBoardValuesInEffect) {
  const std::string Folder = ScratchPath("values");
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directory(Folder);
  // The image as a platform's build patched it: the pad register 0xFD6D0A40, at its INF offset.
  const std::string Image = Folder + "/BoardSmm.efi";
  std::filesystem::copy_file(BOARDSMM_IMAGE_PATH, Image);
  std::filesystem::copy_file(std::string(BOARDSMM_IMAGE_PATH)
                                 .replace(std::string(BOARDSMM_IMAGE_PATH).size() - 4, 4, ".map"),
                             Folder + "/BoardSmm.map");
  const std::string Dir = std::filesystem::path(BOARDSMM_IMAGE_PATH).parent_path();
  const formats::Bytes Inf = formats::ReadFile(Dir + "/BoardSmmPkg/BoardSmm.inf");
  std::smatch Offset;
  const std::string InfText(Inf.begin(), Inf.end());
  ASSERT_TRUE(std::regex_search(InfText, Offset,
                                std::regex(R"(PcdSoftOffPadRegister\|[^|]*\|(0x[0-9A-F]+))")));
  formats::Bytes Bytes = formats::ReadFile(Image);
  formats::WriteAt<uint32_t>(Bytes, std::stoul(Offset[1], nullptr, 16), 0xFD6D0A40);
  formats::WriteFile(Image, Bytes.data(), Bytes.size());
  const std::string File =
      Board("values", "[pcd]\nPcdSpiDeviceId = 0x51FB\nPcdPmTimerPort = 0x404\n");
  const Result R = RunTool(Image + " --board " + File + " --pcd PcdPmTimerPort=0x408");
  for (const char *Line : {"value     PcdPmTimerPort = 0x408 (--pcd)",
                           "value     PcdSpiDeviceId = 0x51fb (the board file)",
                           "value     PcdSoftOffPadRegister = 0xfd6d0a40 (the image)",
                           "value     PcdSoftOffPadOptionOffset = 0x89d (the image)"})
    EXPECT_TRUE(Has(R, Line)) << Line << "\n" << R.Output.substr(0, 1500);
  EXPECT_LT(R.Output.find("value     "), R.Output.find("trace\n"));
  const auto Json = nlohmann::json::parse(
      RunTool(Image + " --board " + File + " --pcd PcdPmTimerPort=0x408 --json").Output);
  EXPECT_EQ(Json["values"].size(), 8u);
  EXPECT_EQ(Json["values"]["PcdPmTimerPort"],
            (nlohmann::json{{"value", "0x408"}, {"from", "--pcd"}}));
  EXPECT_EQ(Json["values"]["PcdSoftOffPadRegister"]["value"], "0xfd6d0a40");
}

// Every tool names itself and the project's version.
// Every command the documents name, scripts too, answers --version and --help alike: exit 0, its
// name and the project's version, or its usage.
TEST(Tools, AnswerVersionAndHelpAlike) {
  const std::string Source = BOARDSMM_SOURCE_DIR;
  for (const std::string Tool :
       {std::string(BOARDSMM_RUN_PATH), std::string(BOARDSMM_PACK_PATH),
        std::string(BOARDSMM_INSERT_PATH), "python3 " + Source + "/tools/run/timeline-svg.py",
        "bash " + Source + "/tools/gdb/boardsmm-ovmf.sh", "bash " + Source + "/tools/edk2/ovmf.sh",
        "python3 " + Source + "/tools/edk2/integrate.py",
        "python3 " + Source + "/tools/edk2/check.py", "bash " + Source + "/build.sh"}) {
    SCOPED_TRACE(Tool);
    const Result Version = RunCommand(Tool + " --version");
    EXPECT_EQ(Version.Status, 0);
    EXPECT_EQ(Version.Output, Tool.substr(Tool.rfind('/') + 1) + " " + BOARDSMM_VERSION + "\n");
    const Result Help = RunCommand(Tool + " --help");
    EXPECT_EQ(Help.Status, 0) << Help.Output;
    std::string Lower = Help.Output;
    std::transform(Lower.begin(), Lower.end(), Lower.begin(), ::tolower);
    EXPECT_NE(Lower.find("usage"), std::string::npos) << Help.Output;
  }
}

// The gdb script answers --help with its options and exit 0, bad usage with exit 2, and an OVMF
// it cannot find with the Debian package to install, on standard error, and exit 77.
TEST(Tools, TheGdbScriptSaysHowToUseIt) {
  const std::string Script =
      "bash " + std::string(BOARDSMM_SOURCE_DIR) + "/tools/gdb/boardsmm-ovmf.sh";
  const Result Help = RunCommand(Script + " --help");
  EXPECT_EQ(Help.Status, 0) << Help.Output;
  for (const char *Option : {"--with WHAT", "--ovmf DIR", "--console FILE", "--work DIR",
                             "--batch SCRIPT", "BOARDSMM_OVMF"})
    EXPECT_TRUE(Has(Help, Option)) << Option << "\n" << Help.Output;
  const Result Bad = RunCommand(Script + " --frobnicate");
  EXPECT_EQ(Bad.Status, 2) << Bad.Output;
  EXPECT_TRUE(Has(Bad, "unknown argument --frobnicate (see --help)")) << Bad.Output;
  // Its standard error alone: the message must be there. An --ovmf folder given says what it
  // lacks; Debian's OVMF missing says which package to install.
  const Result NoOvmf = RunCommand("(" + Script + " --ovmf /nonexistent 2>&1 >/dev/null)");
  const Result NoDebianOvmf =
      RunCommand("(BOARDSMM_OVMF=/nonexistent " + Script + " 2>&1 >/dev/null)");
  if (RunCommand("command -v qemu-system-x86_64 && command -v gdb").Status != 0)
    GTEST_SKIP() << "qemu-system-x86_64 not found; install Debian's qemu-system-x86";
  EXPECT_EQ(NoOvmf.Status, 2) << NoOvmf.Output;
  EXPECT_TRUE(Has(NoOvmf, "--ovmf /nonexistent holds no OVMF_CODE.fd with OVMF_VARS.fd"))
      << NoOvmf.Output;
  EXPECT_EQ(NoDebianOvmf.Status, 77) << NoDebianOvmf.Output;
  EXPECT_TRUE(Has(NoDebianOvmf, "not found; install Debian's ovmf")) << NoDebianOvmf.Output;
}

struct BadInputCase {
  const char *Name;
  std::string Arguments;
  const char *Message;
  friend void PrintTo(const BadInputCase &C, std::ostream *Out) { *Out << C.Name; }
};

class RunnerInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(RunnerInput, IsRefusedWithAClearMessage) {
  const Result R = RunTool(GetParam().Arguments);
  EXPECT_EQ(R.Status, 2) << R.Output;
  EXPECT_TRUE(Has(R, GetParam().Message)) << R.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Bad, RunnerInput,
    ::testing::Values(
        BadInputCase{"MissingImage", "/nonexistent/BoardSmm.efi",
                     "cannot read /nonexistent/BoardSmm.efi: No such file or directory"},
        BadInputCase{"NotPe", "/etc/hostname", "/etc/hostname: not a PE image"},
        BadInputCase{"Truncated", TruncatedImage(), "truncated: "},
        BadInputCase{"UnknownKey", "--board " + Board("unknown", "smm = true\n\nspeed = 3\n"),
                     "line 3: unknown key \"speed\" in the board"},
        BadInputCase{"WrongType", "--board " + Board("type", "[protocols]\nsmm_base = \"yes\"\n"),
                     "line 2: smm_base must be true, false or \"null\""},
        BadInputCase{"NotToml", "--board " + Board("syntax", "[spi\n"), "line 1:"},
        BadInputCase{"UnknownService",
                     "--board " + Board("service", "[[fail]]\nservice = \"Frob\"\nstatus = 1\n"),
                     "line 2: no service called \"Frob\""},
        BadInputCase{"SetupFileADirectory",
                     "--board " + Board("directory", "\n[pch_setup]\nfile = \"/tmp\"\n"),
                     "line 3: cannot read /tmp: not a regular file"},
        BadInputCase{"SetupFileEndless",
                     "--board " + Board("endless", "[pch_setup]\nfile = \"/dev/zero\"\n"),
                     "line 2: cannot read /dev/zero: not a regular file"},
        BadInputCase{"SetupFileMissing",
                     "--board " + Board("missing", "[pch_setup]\nfile = \"no-such.bin\"\n"),
                     "line 2: cannot read"},
        BadInputCase{"BoardADirectory", "--board /tmp", "cannot read /tmp: not a regular file"},
        BadInputCase{"BoardEndless", "--board /dev/zero",
                     "cannot read /dev/zero: not a regular file"},
        BadInputCase{"ImageADirectory", "/tmp", "cannot read /tmp: not a regular file"},
        BadInputCase{"ImageEndless", "/dev/zero", "cannot read /dev/zero: not a regular file"},
        BadInputCase{"BadSleep", "--sleep s3", "--sleep is s5 or s5:N, N from 0 to 99999"},
        BadInputCase{"TooManySleeps", "--sleep s5:100000",
                     "--sleep is s5 or s5:N, N from 0 to 99999"},
        BadInputCase{
            "UnknownStatusName",
            "--board " + Board("oops", "[[fail]]\nservice = \"FreePool\"\nstatus = \"EFI_OOPS\"\n"),
            "line 3: status is a number (in a string of hex digits where TOML"},
        BadInputCase{"OptionTooLarge", "--board " + Board("option", "[pch_setup]\noption = 300\n"),
                     "line 2: option is too large: at most 255"},
        BadInputCase{"AbsentWithASize",
                     "--board " + Board("absent", "[pch_setup]\nabsent = true\nsize = 16\n"),
                     "line 3: size describes a variable that absent = true says is not there"},
        BadInputCase{"UnknownOption", "--frobnicate", "--frobnicate"},
        BadInputCase{"ANumberInAString",
                     "--board " + Board("string", "[pch_setup]\nsize = \"2208\"\n"),
                     "line 2: size must be a number, as 0x1808 or 6152: not a string"},
        BadInputCase{
            "AStatusInAString",
            "--board " + Board("status", "[[fail]]\nservice = \"FreePool\"\nstatus = \"-1\"\n"),
            "or one of EFI_SUCCESS, EFI_LOAD_ERROR,"},
        BadInputCase{
            "ANegativeStart",
            "--board " + Board("negative", "[[smram]]\ncpu_start = -4096\nsize = 0x1000\n"),
            "line 2: cpu_start must not be negative"},
        BadInputCase{"UnknownPcd", "--pcd PcdFrob=1",
                     "--pcd: no PCD called \"PcdFrob\": one of PcdSoftOffPadRegister,"},
        BadInputCase{"PcdTooLarge", "--pcd PcdPmTimerPort=0x10000",
                     "--pcd: PcdPmTimerPort is UINT16: at most 65535"},
        BadInputCase{"PcdNotANumber", "--pcd PcdSpiDeviceId=0x4B2G",
                     "--pcd: PcdSpiDeviceId takes a number"},
        BadInputCase{"UnknownPcdInTheFile", "--board " + Board("pcd", "[pcd]\nPcdFrob = 1\n"),
                     "line 2: no PCD called \"PcdFrob\" in [pcd]"},
        BadInputCase{"PcdWithoutAMap", ImageWithoutItsMap() + " --pcd PcdPmTimerPort=0x408",
                     "(the board's values are found through the image's linker map)"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Reads the timeline of a run on a board, after checking the run's status.
nlohmann::json TimelineOf(const std::string &Arguments, int Status) {
  const std::string Path = ScratchPath("timeline-of.json");
  const Result R = RunTool(Arguments + " --timeline " + Path);
  EXPECT_EQ(R.Status, Status) << R.Output;
  std::ifstream In(Path);
  return nlohmann::json::parse(In)["traceEvents"];
}

// On a timer that never moves, time still passes on the timeline, by the instructions run: the
// load lasts as long as its instructions, each stall as long as its readings took, and each
// stall says it ended on the module's bound. Instants name statuses as the report does.
TEST(Runner, TimelineOfAStoppedTimerShowsTheStallsAndTheirBound) {
  const auto Events = TimelineOf(
      "--board " + std::string(BOARDSMM_SOURCE_DIR) + "/examples/boards/timer-stops.toml", 0);
  double Load = 0, Stalls = 0;
  size_t Bound = 0;
  bool Named = false;
  for (const auto &E : Events) {
    if (E["ph"] == "X" && E["name"] == "load") Load = E["dur"];
    if (E["ph"] == "X" && E["name"] == "stall") {
      Stalls += E["dur"].get<double>();
      // 4,097 readings at a microsecond each: the I/O cycles, not their dozen instructions.
      EXPECT_GT(E["dur"].get<double>(), 4000) << E;
      Bound += E["args"]["ended"] == "on the module's bound";
    }
    if (E["ph"] == "i" && E["name"] == "GetCapabilities(size) = EFI_BUFFER_TOO_SMALL") Named = true;
  }
  EXPECT_GT(Load, 5 * 4000);  // microseconds: five stalls of 4,097 readings
  EXPECT_GT(Stalls, 0.9 * Load);
  EXPECT_EQ(Bound, 5u);
  EXPECT_TRUE(Named);
}

namespace {
// The labels of a picture that meet another on its baseline: each <text>'s box from its x, anchor
// and font size (a character about 0.61 of the size wide, as the drawing counts it), "A | B".
std::vector<std::string> OverlappingLabels(const std::string &Svg) {
  struct Label {
    double Y, From, To, Size;
    std::string Text;
  };
  std::vector<Label> Labels;
  const std::regex Text(
      R"re(<text x="([\d.]+)" y="(\d+)" text-anchor="(\w+)" fill="[^"]*" font-size="(\d+)">([^<]*)</text>)re");
  for (auto It = std::sregex_iterator(Svg.begin(), Svg.end(), Text); It != std::sregex_iterator();
       ++It) {
    const double X = std::stod((*It)[1]), Size = std::stod((*It)[4]);
    const std::string Words = (*It)[5];
    const double Width = Words.size() * 0.61 * Size;
    const double From = (*It)[3] == "start" ? X : (*It)[3] == "middle" ? X - Width / 2 : X - Width;
    Labels.push_back({std::stod((*It)[2]), From, From + Width, Size, Words});
  }
  std::vector<std::string> Overlaps;
  for (size_t i = 0; i < Labels.size(); ++i) {
    for (size_t j = i + 1; j < Labels.size(); ++j) {
      const Label &A = Labels[i], &B = Labels[j];
      if (std::abs(A.Y - B.Y) < std::min(A.Size, B.Size) && A.From < B.To && B.From < A.To)
        Overlaps.push_back(A.Text + " | " + B.Text);
    }
  }
  return Overlaps;
}
}  // namespace

// timeline-svg.py draws a run as a picture a person can read without tooltips: a time axis,
// the load's status, a label for every part of the run however short; rsvg-convert renders it.
// A file that is no timeline is refused with a message.
TEST(Runner, TimelinePictureHasItsAxisStatusAndLabels) {
  const std::string Script = std::string(BOARDSMM_SOURCE_DIR) + "/tools/run/timeline-svg.py";
  const struct {
    const char *Board, *Status, *S5;
  } Boards[] = {{"default", "load EFI_SUCCESS", "S5 entry 1: EFI_SUCCESS"},
                {"failed-call", "load EFI_OUT_OF_RESOURCES", "S5 entry 1: no handler"}};
  const bool Renders = !RunCommand("command -v rsvg-convert").Output.empty();
  for (const auto &B : Boards) {
    const std::string Json = ScratchPath(std::string(B.Board) + ".json");
    const std::string Svg = ScratchPath(std::string(B.Board) + ".svg");
    RunTool("--board " + std::string(BOARDSMM_SOURCE_DIR) + "/examples/boards/" + B.Board +
            ".toml --timeline " + Json);
    const Result Drawn = RunCommand("python3 " + Script + " " + Json + " " + Svg);
    ASSERT_EQ(Drawn.Status, 0) << Drawn.Output;
    const formats::Bytes Bytes = formats::ReadFile(Svg);
    const std::string Text(Bytes.begin(), Bytes.end());
    for (const std::string Expected :
         {std::string(">0 us</text>"), std::string(">10 us</text>"), std::string(B.Status),
          std::string(B.S5), std::string("exit-boot-services notification: "),
          std::string(">stall: 10.1 us</text>")})
      EXPECT_NE(Text.find(Expected), std::string::npos) << B.Board << ": " << Expected;
    // The load's many instants are numbered, their labels in the legend, as text of the picture;
    // neighbours too close to part share a number, and no two labels meet.
    EXPECT_TRUE(std::regex_search(
        Text,
        std::regex(R"(>1 LocateProtocol\(SmmBase2\) = EFI_SUCCESS  [^ ]+  2 GetSmstLocation)")))
        << B.Board;
    EXPECT_TRUE(std::regex_search(Text, std::regex(R"(font-size="7">1-\d+</text>)"))) << B.Board;
    const std::vector<std::string> Overlaps = OverlappingLabels(Text);
    EXPECT_TRUE(Overlaps.empty()) << B.Board << ": " << Overlaps.size() << " labels meet, as "
                                  << Overlaps.front();
    if (!Renders) continue;
    const std::string Png = ScratchPath(std::string(B.Board) + ".png");
    const Result R = RunCommand("rsvg-convert " + Svg + " -o " + Png);
    EXPECT_EQ(R.Status, 0) << R.Output;
    const formats::Bytes Picture = formats::ReadFile(Png);
    ASSERT_GT(Picture.size(), 24u);
    EXPECT_EQ(std::string(Picture.begin() + 1, Picture.begin() + 4), "PNG");
    EXPECT_EQ(formats::ReadAt<uint8_t>(Picture, 18) << 8 | formats::ReadAt<uint8_t>(Picture, 19),
              1000);
  }
  // The documents' pictures read so too.
  for (const char *Picture : {"timeline-default-board.svg", "timeline-failed-call.svg"}) {
    const formats::Bytes Drawn =
        formats::ReadFile(std::string(BOARDSMM_SOURCE_DIR) + "/docs/" + Picture);
    const std::vector<std::string> Overlaps =
        OverlappingLabels(std::string(Drawn.begin(), Drawn.end()));
    EXPECT_TRUE(Overlaps.empty()) << Picture << ": " << Overlaps.size() << " labels meet, as "
                                  << Overlaps.front();
  }
  // The DEBUG image's log lines, ticks on their own track, are labelled so too.
  const std::string Json = ScratchPath("debug.json"), Svg = ScratchPath("debug.svg");
  RunTool(std::string(BOARDSMM_DEBUG_IMAGE_PATH) + " --timeline " + Json);
  ASSERT_EQ(RunCommand("python3 " + Script + " " + Json + " " + Svg).Status, 0);
  const formats::Bytes Debug = formats::ReadFile(Svg);
  EXPECT_TRUE(std::regex_search(std::string(Debug.begin(), Debug.end()),
                                std::regex(R"(>[^<]*\d+ BoardSmm: load status 0x0)")));
  const Result Bad = RunCommand("python3 " + Script + " " + Board("not-a-timeline", "x") + " " +
                                ScratchPath("bad.svg"));
  EXPECT_EQ(Bad.Status, 1) << Bad.Output;
  EXPECT_NE(Bad.Output.find("is not a boardsmm-run timeline"), std::string::npos) << Bad.Output;
  if (!Renders) GTEST_SKIP() << "rsvg-convert not found; install Debian's librsvg2-bin";
}

// timeline-svg.py holds to the C++ tools' rules: what it cannot read or write is refused with
// one line and exit 1, never a traceback, and leaves the target as it was; what a killed
// drawing left beside its target, the next drawing of it removes.
TEST(Runner, TimelinePictureRefusesWhatTheToolsRefuse) {
  const std::string Script = std::string(BOARDSMM_SOURCE_DIR) + "/tools/run/timeline-svg.py";
  const std::string Good = ScratchPath("svg-input.json");
  ASSERT_EQ(RunTool("--timeline " + Good).Status, 0);
  const std::string Deep = ScratchPath("svg-deep.json");
  std::ofstream(Deep) << std::string(100000, '[') << std::string(100000, ']');
  const std::string Dangling = ScratchPath("svg-dangling.svg");
  std::remove(Dangling.c_str());
  symlink("no-such-folder/x.svg", Dangling.c_str());
  const std::string Fifo = ScratchPath("svg-fifo.json");
  std::remove(Fifo.c_str());
  mkfifo(Fifo.c_str(), 0600);
  const struct {
    std::string Input, Output, Message;
  } Cases[] = {
      {Deep, ScratchPath("svg-deep.svg"), "nested deeper than a timeline's JSON is"},
      {Good, Dangling, "cannot write " + Dangling + ": a symlink to nothing"},
      {Good, ScratchPath(""), "not a regular file"},
      {Fifo, ScratchPath("svg-fifo.svg"), "not a regular file"},
      {Good, Good, "is the timeline it reads"},
  };
  for (const auto &C : Cases) {
    const Result R = RunCommand("timeout 60 python3 " + Script + " " + C.Input + " " + C.Output);
    EXPECT_EQ(R.Status, 1) << C.Message << ": " << R.Output;
    EXPECT_NE(R.Output.find(C.Message), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("Traceback"), std::string::npos) << R.Output;
  }
  EXPECT_FALSE(std::filesystem::exists(Dangling));  // through the link: nothing made there
  EXPECT_EQ(RunCommand("python3 " + Script + " " + Good + " " + ScratchPath("svg-again.svg")).Status,
            0);  // the timeline it read is the timeline still
  const std::string Svg = ScratchPath("svg-left.svg");
  const pid_t Gone = fork();
  ASSERT_GE(Gone, 0);
  if (Gone == 0) _exit(0);
  waitpid(Gone, nullptr, 0);
  const std::string Left = Svg + ".incomplete." + std::to_string(Gone) + ".x1y2";
  std::ofstream(Left) << "partial";
  ASSERT_EQ(RunCommand("python3 " + Script + " " + Good + " " + Svg).Status, 0);
  EXPECT_FALSE(std::filesystem::exists(Left));
}

// --timeline writes the run as the Trace Event Format has it: every event a known phase with its
// fields, the times of each track in order, the slices of a track nested or apart, every
// instant within its part of the run, and each stall as long as its PM-timer span.
TEST(Runner, TimelineFollowsTheTraceEventFormat) {
  const std::string Path = ScratchPath("timeline.json");
  const Result R = RunTool("--sleep s5:2 --timeline " + Path);
  ASSERT_EQ(R.Status, 0) << R.Output;
  std::ifstream In(Path);
  const auto Timeline = nlohmann::json::parse(In);
  ASSERT_TRUE(Timeline["traceEvents"].is_array());
  struct Slice {
    double Begin, End;
  };
  std::map<int, std::vector<Slice>> Slices;
  std::map<int, double> Last;
  std::vector<std::pair<int, double>> Instants;
  std::map<std::string, int> Names;
  size_t Stalls = 0;
  for (const auto &E : Timeline["traceEvents"]) {
    const std::string Ph = E.at("ph");
    ASSERT_TRUE(Ph == "X" || Ph == "i" || Ph == "M") << E;
    ASSERT_TRUE(E.at("name").is_string() && E.at("pid").is_number_integer()) << E;
    if (Ph == "M") continue;
    const int Tid = E.at("tid");
    const double Ts = E.at("ts");
    EXPECT_GE(Ts, 0) << E;
    EXPECT_GE(Ts, Last[Tid]) << "times in order within track " << Tid << ": " << E;
    Last[Tid] = Ts;
    if (Ph == "i") {
      EXPECT_EQ(E.at("s"), "t") << E;
      Instants.push_back({Tid, Ts});
      continue;
    }
    const double Dur = E.at("dur");
    EXPECT_GE(Dur, 0) << E;
    Slices[Tid].push_back({Ts, Ts + Dur});
    ++Names[E.at("name")];
    if (E.at("name") == "stall") {
      ++Stalls;
      EXPECT_NEAR(Dur, E.at("args").at("counts").get<double>() / 3.579545, 1e-3) << E;
      EXPECT_EQ(E.at("args").at("ended"), "at its count") << E;
    }
    // Whole nanoseconds, the clock's resolution: no float noise.
    for (const char *Field : {"ts", "dur"}) {
      const double Ns = E.at(Field).get<double>() * 1000;
      EXPECT_NEAR(Ns, std::round(Ns), 1e-6) << E;
    }
  }
  EXPECT_EQ(Stalls, 5u);
  EXPECT_EQ(Names["load"], 1);
  EXPECT_EQ(Names["S5 entry 1"] + Names["S5 entry 2"], 2);
  EXPECT_EQ(Names["exit-boot-services notification"], 1);
  EXPECT_EQ(Slices.size(), 3u);  // the load, the S5 entries and the notification, apart
  constexpr double Slack = 1e-9;
  for (const auto &[Tid, List] : Slices) {
    for (const Slice &A : List) {
      for (const Slice &B : List) {
        const bool Apart = A.End <= B.Begin + Slack || B.End <= A.Begin + Slack;
        const bool Nested = (A.Begin >= B.Begin - Slack && A.End <= B.End + Slack) ||
                            (B.Begin >= A.Begin - Slack && B.End <= A.End + Slack);
        EXPECT_TRUE(Apart || Nested) << "track " << Tid;
      }
    }
  }
  for (const auto &[Tid, Ts] : Instants) {
    const bool Within = std::any_of(Slices[Tid].begin(), Slices[Tid].end(), [&](const Slice &S) {
      return Ts >= S.Begin - Slack && Ts <= S.End + Slack;
    });
    EXPECT_TRUE(Within) << "an instant at " << Ts << " outside every slice of track " << Tid;
  }
}

// The DEBUG image's lines: in the report, in its JSON with the instruction each ended at, and on
// the timeline's log track, within the run; the RELEASE image has none.
TEST(Runner, ShowsTheDebugImagesLines) {
  const Result Text = RunTool(BOARDSMM_DEBUG_IMAGE_PATH);
  EXPECT_EQ(Text.Status, 0) << Text.Output;
  EXPECT_TRUE(Has(Text, "log (the image's own lines)")) << Text.Output;
  EXPECT_TRUE(Has(Text, "  BoardSmm: load status 0x0")) << Text.Output;
  EXPECT_TRUE(Has(Text, "  BoardSmm: S5 wrote pad 0xFD6E0800: 0x4000201")) << Text.Output;
  EXPECT_FALSE(Has(RunTool(""), "log (the image's own lines)"));

  const auto Json =
      nlohmann::json::parse(RunTool(std::string(BOARDSMM_DEBUG_IMAGE_PATH) + " --json").Output);
  ASSERT_GE(Json["log"].size(), 2u);
  EXPECT_EQ(Json["log"].back()["text"], "BoardSmm: S5 wrote pad 0xFD6E0800: 0x4000201");
  EXPECT_LT(Json["log"][0]["instruction"].get<uint64_t>(),
            Json["log"].back()["instruction"].get<uint64_t>());

  double End = 0;
  std::vector<std::string> Logged;
  for (const auto &E : TimelineOf(BOARDSMM_DEBUG_IMAGE_PATH, 0)) {
    if (E["ph"] == "X") End = std::max(End, E["ts"].get<double>() + E["dur"].get<double>());
    if (E["ph"] == "i" && E["tid"] == 4) {
      Logged.push_back(E["name"]);
      EXPECT_LE(E["ts"].get<double>(), End + 1) << E;
    }
  }
  ASSERT_EQ(Logged.size(), Json["log"].size());
  EXPECT_EQ(Logged.back(), "BoardSmm: S5 wrote pad 0xFD6E0800: 0x4000201");
}

// Whatever an image does, a run ends within a stated memory: under an address-space limit of
// 1.5 GiB (Unicorn reserves 1 GiB for its translations; the trace keeps at most
// sim::TRACE_EVENT_LIMIT events) each hostile image ends with its fault or refusal and its
// documented exit status, never an allocation failure.
struct HostileImageCase {
  const char *Name;
  std::function<std::string()> Image;
  int Status;
  const char *Message;
  friend void PrintTo(const HostileImageCase &C, std::ostream *Out) { *Out << C.Name; }
};

class HostileImage : public ::testing::TestWithParam<HostileImageCase> {};

namespace {
// A copy of the built image with the header field at Offset (from the optional header) set.
std::string ImageWithHeader(const std::string &Name, size_t Offset, uint32_t Value) {
  formats::Bytes Image = formats::ReadFile(BOARDSMM_IMAGE_PATH);
  formats::WriteAt<uint32_t>(Image, formats::ReadAt<uint32_t>(Image, 0x3C) + 24 + Offset, Value);
  const std::string Path = ScratchPath(Name + ".efi");
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Image.data()),
             static_cast<std::streamsize>(Image.size()));
  return Path;
}
}  // namespace

TEST_P(HostileImage, EndsWithinTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  const Result R = RunCommand("bash -c 'ulimit -v 1572864; exec " + std::string(BOARDSMM_RUN_PATH) +
                              " " + GetParam().Image() + "'");
  EXPECT_EQ(R.Status, GetParam().Status) << R.Output;
  EXPECT_TRUE(Has(R, GetParam().Message)) << R.Output;
  EXPECT_FALSE(Has(R, "bad_alloc")) << R.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Images, HostileImage,
    ::testing::Values(
        // The load calls FreePool(NULL) for ever: mov %rdx, %rbx; mov 0x60(%rbx), %rax;
        // mov 0x48(%rax), %rsi; sub $0x28, %rsp; 1: xor %ecx, %ecx; call *%rsi; jmp 1b
        HostileImageCase{"CallsFreePoolForEver",
                         [] {
                           return PatchedImage(
                               "DriverImageEntry",
                               {0x48, 0x89, 0xD3, 0x48, 0x8B, 0x43, 0x60, 0x48, 0x8B, 0x70, 0x48,
                                0x48, 0x83, 0xEC, 0x28, 0x31, 0xC9, 0xFF, 0xD6, 0xEB, 0xFA});
                         },
                         1, "events in one scenario's trace, the next a firmware call: a loop"},
        HostileImageCase{"SizeOfImage256MiB",
                         [] { return ImageWithHeader("image-256mib", 56, 0x10000000); }, 2,
                         "an image size or header size that cannot be"},
        HostileImageCase{"SizeOfImage4GiB",
                         [] { return ImageWithHeader("image-4gib", 56, 0xFFFFFFFF); }, 2,
                         "an image size or header size that cannot be"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A timeline of an image that reads a port for ever keeps at most its bound of events and says
// how many it left out, within the same memory bound as the run: never an allocation failure.
TEST(Runner, TimelineOfAnEndlessLoopStaysBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  // The load reads port 0x80 for ever: 1: in $0x80, %al; jmp 1b
  const std::string Image = PatchedImage("DriverImageEntry", {0xE4, 0x80, 0xEB, 0xFC});
  const std::string Timeline = ScratchPath("endless-timeline.json");
  const Result R = RunCommand("bash -c 'ulimit -v 1572864; exec " + std::string(BOARDSMM_RUN_PATH) +
                              " " + Image + " --timeline " + Timeline + "'");
  EXPECT_EQ(R.Status, 1) << R.Output.substr(0, 2000);
  EXPECT_TRUE(Has(R, "more than 1048576 hardware accesses")) << R.Output.substr(0, 2000);
  EXPECT_FALSE(Has(R, "bad_alloc")) << R.Output.substr(0, 2000);
  std::ifstream In(Timeline);
  const auto Events = nlohmann::json::parse(In)["traceEvents"];
  EXPECT_LE(Events.size(), 100020u);
  ASSERT_FALSE(Events.empty());
  const std::string Last = Events.back()["name"];
  EXPECT_EQ(Last.rfind("... ", 0), 0u) << Last;
  EXPECT_NE(Last.find(" more events, not drawn"), std::string::npos) << Last;
  EXPECT_GT(std::stoul(Last.substr(4)), 900000u) << Last;
}

// What comes from the user reaches the report escaped: an image path with a newline cannot
// write a line of its own.
TEST(Runner, EscapesAPathInItsReport) {
  const std::string Path = ScratchPath("line\nfault     forged.efi");
  std::ofstream(Path, std::ios::binary)
      << std::ifstream(BOARDSMM_IMAGE_PATH, std::ios::binary).rdbuf();
  const Result R =
      RunCommand("bash -c '" + std::string(BOARDSMM_RUN_PATH) + " \"$0\"' '" + Path + "'");
  EXPECT_EQ(R.Status, 0) << R.Output;
  EXPECT_TRUE(Has(R, "line\\x0afault     forged.efi")) << R.Output;
  EXPECT_EQ(R.Output.find("\nfault"), std::string::npos) << R.Output;
}

// Past the file-size limit a write fails and the run says which file, with exit 2: never a
// death by SIGXFSZ without a word.
TEST(Runner, SaysWhichWriteTheFileSizeLimitStopped) {
  const std::string Timeline = ScratchPath("limited-timeline.json");
  const std::string Report = ScratchPath("limited-report.txt");
  std::remove(Timeline.c_str());
  const Result T = RunCommand("bash -c 'ulimit -f 1; exec " + std::string(BOARDSMM_RUN_PATH) +
                              " --timeline " + Timeline + "'");
  EXPECT_EQ(T.Status, 2) << T.Output.substr(0, 2000);
  EXPECT_TRUE(Has(T, "cannot write " + Timeline + ": File too large")) << T.Output.substr(0, 2000);
  const Result Out = RunCommand("bash -c 'ulimit -f 1; exec " + std::string(BOARDSMM_RUN_PATH) +
                                " > " + Report + "'");
  EXPECT_EQ(Out.Status, 2) << Out.Output;
  EXPECT_TRUE(Has(Out, "cannot write the report to " + Report + ": File too large")) << Out.Output;
}

// The runner's outputs are written whole or the run says so, with exit 2; a board file's values
// keep one spelling each; control characters from a file never reach the terminal raw.
struct OutputCase {
  const char *Name;
  std::function<std::string()> Arguments;
  const char *Message;
  friend void PrintTo(const OutputCase &C, std::ostream *Out) { *Out << C.Name; }
};

class RunnerOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(RunnerOutput, FailsWithItsReason) {
  const Result R =
      RunCommand("bash -c '" + std::string(BOARDSMM_RUN_PATH) + " " + GetParam().Arguments() + "'");
  EXPECT_EQ(R.Status, 2) << R.Output;
  EXPECT_TRUE(Has(R, GetParam().Message)) << R.Output;
  EXPECT_EQ(R.Output.find('\x1b'), std::string::npos) << R.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RunnerOutput,
    ::testing::Values(
        // Standard error to the test, standard output to a device that is always full.
        OutputCase{"ReportToAFullDevice", [] { return std::string("--json 2>&1 >/dev/full"); },
                   "cannot write the report to /dev/full: No space left on device"},
        OutputCase{"TextReportToAFullDevice", [] { return std::string("2>&1 >/dev/full"); },
                   "cannot write the report to /dev/full: No space left on device"},
        OutputCase{"TimelineToADevice", [] { return std::string("--timeline /dev/full"); },
                   "cannot write /dev/full: not a regular file"},
        OutputCase{"RegisterGivenTwice",
                   [] {
                     return "--board " + Board("twice",
                                               "[spi]\n[spi.registers]\n\"512\" = 1\n"
                                               "\"0x200\" = 2\n");
                   },
                   "register offset 512 given twice"},
        OutputCase{"EscapeInAServiceName",
                   [] {
                     return "--board " +
                            Board("escape", "[[fail]]\nservice = \"\\u001b[31mX\"\nstatus = 1\n");
                   },
                   "no service called \"\\x1b[31mX\""}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// SPDX-License-Identifier: BSD-2-Clause-Patent
// boardsmm-run: runs a built image on the simulated platform, set up as a board file describes,
// and shows what it does: the load's status, every firmware call and hardware access in order,
// what it registered, what each S5 entry wrote, and the figures measured on the way.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "emulator/ImageModule.h"
#include "formats/File.h"
#include "formats/Pcds.h"
#include "sim/Guids.h"
#include "sim/Pch.h"
#include "tools/run/Board.h"
#include "tools/run/Report.h"
#include "tools/run/Timeline.h"

namespace {

constexpr int EXIT_LOADED = 0, EXIT_LOAD_FAILED = 1, EXIT_BAD_INPUT = 2;
constexpr unsigned long long MAX_SLEEP_ENTRIES = 99999;  // S5 entries one run may make

bool Exists(const std::string &Path) {
  struct stat S;
  return stat(Path.c_str(), &S) == 0;
}

// Why a load failed: the last firmware call that failed before the calls that undid the load
// (the notification cancelled, the range table freed), its place among the load's calls, and
// those calls. No failed call: the module failed the load by its own rule. The size query of
// GetCapabilities answers EFI_BUFFER_TOO_SMALL by design: no failure.
bool Undoes(const nlohmann::json &Call) {
  const std::string Service = Call["call"];
  return Service == "SmmFreePool" || Service == "FreePool" ||
         (Service == "SmmRegisterProtocolNotify" &&
          Call["detail"].get<std::string>().find("cancel") != std::string::npos);
}

nlohmann::json FailedLoad(const nlohmann::json &Trace) {
  std::vector<nlohmann::json> Calls;
  for (const auto &Item : Trace) {
    if (Item.contains("call")) Calls.push_back(Item);
  }
  size_t Undo = Calls.size();
  while (Undo > 0 && Undoes(Calls[Undo - 1])) --Undo;
  nlohmann::json F = {{"cause", nullptr}, {"undone", nlohmann::json::array()}};
  for (size_t c = Undo; c-- > 0;) {
    if (!Calls[c]["failed"].get<bool>()) continue;
    if (Calls[c]["call"] == "GetCapabilities" && Calls[c]["detail"] == "size" &&
        Calls[c]["status"] == "EFI_BUFFER_TOO_SMALL")
      continue;
    F["cause"] = {{"call", run::ItemText(Calls[c])}, {"number", c + 1}, {"of", Calls.size()}};
    break;
  }
  for (size_t c = Undo; c < Calls.size(); ++c) F["undone"].push_back(run::ItemText(Calls[c]));
  return F;
}

void PrintFailedLoad(const nlohmann::json &F, const nlohmann::json &R) {
  if (F["cause"].is_null() && R["load"] == "EFI_INVALID_PARAMETER" && !R["pcds"].empty()) {
    std::printf(
        "cause     no firmware call failed: the module refused one of the board's values "
        "(the DEBUG image's log names it)\n");
  } else if (F["cause"].is_null()) {
    std::printf("cause     no firmware call failed: the module's own rule failed the load\n");
  } else {
    std::printf("cause     %s (firmware call %zu of %zu in the load)\n",
                run::Shown(F["cause"]["call"]).c_str(), F["cause"]["number"].get<size_t>(),
                F["cause"]["of"].get<size_t>());
  }
  if (F["undone"].empty()) std::printf("undone    nothing\n");
  for (size_t i = 0; i < F["undone"].size(); ++i)
    std::printf("%s%s\n", i == 0 ? "undone    " : "          ", run::Shown(F["undone"][i]).c_str());
}

// Each board value of an image: where its bytes lie in the file, found through the linker map
// beside the image (which the runner reads for its names too), in the image's own checked bytes.
std::vector<formats::PatchPcd> ImagePcds(const std::string &Image, formats::Bytes &Bytes) {
  const size_t Dot = Image.rfind('.');
  const std::string Map = (Dot == std::string::npos ? Image : Image.substr(0, Dot)) + ".map";
  formats::Bytes MapBytes;
  try {
    Bytes = formats::ReadFile(Image);
    MapBytes = formats::ReadFile(Map);
  } catch (const formats::Error &E) {
    throw formats::Error(std::string(E.what()) +
                         " (the board's values are found through the image's linker map)");
  }
  try {
    // Any values: the image may be one a platform's build patched.
    return formats::FindPatchPcds(
        Bytes, formats::ReadMapSymbols({MapBytes.begin(), MapBytes.end()}), false);
  } catch (const formats::Error &E) {
    throw formats::Error(Image + " and " + Map + ": " + E.what());
  }
}

// Every board value the run's image holds, and where it came from: --pcd, the board file's
// [pcd], or the image's own bytes (its default, or what a platform's build patched there).
nlohmann::json ValuesInEffect(const std::string &Image, const std::map<std::string, UINT64> &Set,
                              const std::set<std::string> &FromOptions) {
  nlohmann::json Values = nlohmann::json::object();
  formats::Bytes Bytes;
  std::vector<formats::PatchPcd> Found;
  try {
    Found = ImagePcds(Image, Bytes);
  } catch (const formats::Error &) {
    return Values;  // no map beside the image: its values cannot be read (and none was set)
  }
  for (const formats::PatchPcd &P : Found) {
    UINT64 Value = 0;
    std::memcpy(&Value, &Bytes[P.FileOffset], P.Pcd->Size);
    const char *From = "the image";
    if (const auto It = Set.find(P.Pcd->Name); It != Set.end()) {
      Value = It->second;
      From = FromOptions.count(P.Pcd->Name) ? "--pcd" : "the board file";
    }
    Values[P.Pcd->Name] = {{"value", run::Hex(Value)}, {"from", From}};
  }
  return Values;
}

// The image patched with the board's values, as EDK2's build patches it: at each value's file
// offset.
std::vector<emulator::FilePatch> PcdPatches(const std::string &Image,
                                            const std::map<std::string, UINT64> &Values) {
  std::vector<emulator::FilePatch> Patches;
  if (Values.empty()) return Patches;
  formats::Bytes Bytes;
  const std::vector<formats::PatchPcd> Found = ImagePcds(Image, Bytes);
  for (const formats::PatchPcd &P : Found) {
    const auto Value = Values.find(P.Pcd->Name);
    if (Value != Values.end())
      Patches.push_back({P.FileOffset, formats::PcdBytes(*P.Pcd, Value->second)});
  }
  return Patches;
}

// A message on standard error, its control characters (from a board file or a path) escaped so
// that none reaches the terminal.
void Say(const std::string &What) {
  std::fprintf(stderr, "boardsmm-run: %s\n", run::Shown(What).c_str());
}

// What standard output is, for a message: the file it writes, when it is one.
std::string StandardOutput() {
  char Target[PATH_MAX];
  const ssize_t Length = readlink("/proc/self/fd/1", Target, sizeof(Target) - 1);
  if (Length <= 0 || Target[0] != '/') return "standard output";
  return std::string(Target, static_cast<size_t>(Length));
}

// A string of the report, escaped for its line.
std::string Text(const nlohmann::json &Value) { return run::Shown(Value.get<std::string>()); }

void PrintText(const nlohmann::json &R) {
  std::printf("image     %s (sha256 %s)\n", Text(R["image"]["path"]).c_str(),
              Text(R["image"]["sha256"]).c_str());
  std::printf("board     %s\n", Text(R["board"]).c_str());
  std::printf("cpu       shadow stacks %s\n", R["shadow_stack"].get<bool>() ? "on" : "off");
  for (const auto &[Name, Value] : R["pcds"].items()) {
    std::printf("pcd       %s = %s\n", run::Shown(Name).c_str(), Text(Value).c_str());
  }
  // The values the image runs with: the PM timer's port, the option's offset, the registers.
  for (const auto &[Name, Value] : R["values"].items()) {
    std::printf("value     %s = %s (%s)\n", Name.c_str(), Text(Value["value"]).c_str(),
                Text(Value["from"]).c_str());
  }
  if (R["values"].empty()) std::printf("value     unknown: no linker map beside the image\n");
  if (R.contains("load")) std::printf("load      %s\n", Text(R["load"]).c_str());
  if (R.contains("failed_load")) PrintFailedLoad(R["failed_load"], R);
  std::printf("trace\n");
  for (const auto &Item : R["trace"])
    std::printf("  %s\n", run::Shown(run::ItemText(Item)).c_str());
  if (!R["log"].empty()) {
    std::printf("log (the image's own lines)\n");
    for (const auto &L : R["log"]) std::printf("  %s\n", Text(L["text"]).c_str());
  }
  std::printf("handlers\n");
  if (R["handlers"].empty()) std::printf("  none\n");
  for (const auto &H : R["handlers"]) {
    std::printf("  %s: %s\n", Text(H["for"]).c_str(), Text(H["function"]).c_str());
  }
  for (const auto &S : R["sleep"]) {
    std::printf("S5 entry %u:", S["entry"].get<unsigned>());
    if (S["status"] == "no handler") {
      std::printf(" no handler\n");
      continue;
    }
    if (S["trace"].empty()) std::printf(" nothing;");
    for (const auto &Item : S["trace"])
      std::printf(" %s;", run::Shown(run::ItemText(Item)).c_str());
    std::printf(" returned %s\n", Text(S["status"]).c_str());
  }
  if (R.contains("notification")) {
    const auto &N = R["notification"];
    if (N["status"] == "no notification") {
      std::printf("exit-boot-services notification: none registered\n");
    } else {
      std::printf("exit-boot-services notification:");
      if (N["trace"].empty()) std::printf(" nothing;");
      for (const auto &Item : N["trace"])
        std::printf(" %s;", run::Shown(run::ItemText(Item)).c_str());
      std::printf(" returned %s\n", Text(N["status"]).c_str());
    }
  }
  const auto &F = R["figures"];
  std::printf("figures   load %llu instructions (%llu of them port reads), peak stack %llu bytes",
              F["load_instructions"].get<unsigned long long>(),
              F["load_port_reads"].get<unsigned long long>(),
              F["load_peak_stack"].get<unsigned long long>());
  if (F.contains("s5_instructions")) {
    std::printf("; S5 SMI %llu instructions", F["s5_instructions"].get<unsigned long long>());
  }
  std::printf("\n");
  if (!R["fault"].is_null()) std::printf("fault     %s\n", Text(R["fault"]).c_str());
  for (const auto &U : R["unmet_failures"]) {
    const std::string Which = U["service"], Nth = std::to_string(U["nth"].get<unsigned>());
    std::printf("unmet     [[fail]] of %s%s: no call met it (the run called %s %u times)\n",
                Which.c_str(), U["nth"] == 0 ? "" : (", nth = " + Nth).c_str(), Which.c_str(),
                U["calls"].get<unsigned>());
  }
}

// What the command line asks for.
struct Options {
  std::string Image, BoardFile, Sleep = "s5", TimelineFile;
  std::vector<std::string> Pcds;
  bool Json = false;
  unsigned Entries = 1;  // S5 entries after the load
};

// The command line read into O; an exit status when the run ends here (help, version, misuse).
std::optional<int> ParseOptions(int Argc, char **Argv, Options &O) {
  CLI::App App{"Runs a built BoardSmm image on a simulated board and shows what it does."};
  App.set_version_flag("--version", std::string("boardsmm-run ") + BOARDSMM_VERSION);
  App.footer(
      "The report opens with the board values the image runs with, each with where it came from "
      "(value lines; \"values\" in --json): the image's own bytes (its default, or what a "
      "platform's build patched), the board file's [pcd], or --pcd.\n"
      "Exit status: 0 when the load succeeded, 1 when it failed or the image faulted, 2 for bad "
      "usage, a bad image or a bad board file (a [[fail]] that no call met among them, after the "
      "report).");
  App.add_option("IMAGE", O.Image, "the image (default build/image/BoardSmm.efi)");
  App.add_option("--board", O.BoardFile,
                 "a board file (TOML); without one the built-in default board");
  App.add_option("--pcd", O.Pcds,
                 "NAME=VALUE: one of the module's values (a PCD of BoardSmmPkg), as a platform's "
                 "DSC sets it: the image runs patched with it, on the board with its device "
                 "there; after the board file's [pcd], and again for each value");
  App.add_option("--sleep", O.Sleep, "S5 entries after the load: s5 (one) or s5:N")
      ->check([](const std::string &V) {
        if (V == "s5") return std::string();
        if (V.rfind("s5:", 0) == 0 && V.size() > 3 &&
            V.find_first_not_of("0123456789", 3) == std::string::npos && V.size() < 12 &&
            std::stoull(V.substr(3)) <= MAX_SLEEP_ENTRIES) {
          return std::string();
        }
        return "--sleep is s5 or s5:N, N from 0 to " + std::to_string(MAX_SLEEP_ENTRIES);
      });
  App.add_flag("--json", O.Json, "the same report as JSON");
  App.add_option("--timeline", O.TimelineFile,
                 "also write the run on a time axis, as Trace Event Format JSON (Perfetto, "
                 "chrome://tracing)");
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &E) {
    const int Code = App.exit(E);
    return Code == 0 ? 0 : EXIT_BAD_INPUT;
  }
  if (O.Image.empty())
    O.Image = Exists("build/image/BoardSmm.efi") ? "build/image/BoardSmm.efi" : BOARDSMM_IMAGE_PATH;
  O.Entries = O.Sleep == "s5" ? 1 : static_cast<unsigned>(std::stoul(O.Sleep.substr(3)));
  return std::nullopt;
}

// The board file (or the default board) with the --pcd values over it, settled; the names
// --pcd set go to PcdOptions. False once it has said why it cannot.
bool ReadBoard(const Options &O, run::Board &Board, std::set<std::string> &PcdOptions) {
  try {
    Board = O.BoardFile.empty() ? run::DefaultBoard() : run::ReadBoard(O.BoardFile);
  } catch (const run::BoardError &E) {
    Say(O.BoardFile + ": " + E.what());
    return false;
  }
  for (const std::string &P : O.Pcds) PcdOptions.insert(P.substr(0, P.find('=')));
  try {
    for (const std::string &P : O.Pcds) run::SetPcd(Board, P);
  } catch (const run::BoardError &E) {
    Say(std::string("--pcd: ") + E.what());
    return false;
  }
  run::Settle(Board);
  return true;
}

// No output over an input: false once it has said which.
bool OutputsApart(const Options &O, const run::Board &Board) {
  try {
    const size_t Dot = O.Image.rfind('.');
    const std::string Map = (Dot == std::string::npos ? O.Image : O.Image.substr(0, Dot)) + ".map";
    formats::RefuseSameFiles({{"the image " + O.Image, O.Image},
                              {"its map " + Map, Exists(Map) ? Map : ""},
                              {"--board " + O.BoardFile, O.BoardFile},
                              {"the board's PchSetup file " + Board.SetupFile, Board.SetupFile}},
                             {{"--timeline " + O.TimelineFile, O.TimelineFile}});
  } catch (const formats::Error &E) {
    Say(E.what());
    return false;
  }
  return true;
}

// One run of the image on the board: the load, the S5 entries and the exit-boot-services
// notification, each a part of the timeline; the report's fields, and the exit status the
// load gives.
struct Scenario {
  nlohmann::json R;
  std::vector<run::Phase> Phases;
  int Exit = EXIT_LOAD_FAILED;
};

Scenario RunScenario(const Options &O, const run::Board &Board, sim::Platform &Platform,
                     emulator::ImageModule &Module) {
  Scenario S;
  nlohmann::json &R = S.R;
  const UINT16 TimerPort = Board.Platform.Layout.PmTimerPort;
  R["fault"] = nullptr;
  R["sleep"] = nlohmann::json::array();
  R["handlers"] = nlohmann::json::array();
  // Runs one part of the run, noting its events and clock for the timeline.
  auto Part = [&](const std::string &Name, unsigned Track,
                  const std::function<std::string()> &Run) {
    run::Phase P{Name, Track, Platform.Log.Events().size(), 0, Module.Executed(), 0, ""};
    try {
      P.Status = Run();
    } catch (const emulator::ImageFault &E) {
      R["fault"] = E.what();
      P.Status = "fault";
    }
    P.To = Platform.Log.Events().size();
    P.EndClock = Module.Executed();
    S.Phases.push_back(P);
  };
  Part("load", 1, [&] {
    const EFI_STATUS Status = Module.Load(Platform);
    R["load"] = run::StatusText(Status);
    if (!EFI_ERROR(Status)) S.Exit = EXIT_LOADED;
    return run::StatusText(Status);
  });
  R["trace"] = run::TraceItems(Platform.Log, 0, Platform.Log.Events().size(), TimerPort);
  if (S.Exit == EXIT_LOAD_FAILED && R["fault"].is_null()) R["failed_load"] = FailedLoad(R["trace"]);
  R["figures"] = {{"load_instructions", Module.Figures().Instructions},
                  {"load_port_reads", Module.Figures().PortReads},
                  {"load_peak_stack", Module.Figures().PeakStack}};
  for (const sim::SleepHandler &H : Platform.SleepHandlers()) {
    R["handlers"].push_back({{"for", "S" + std::to_string(H.Context.Type) +
                                         (H.Context.Phase == SxEntry ? " entry" : " exit")},
                             {"function", Module.Describe(reinterpret_cast<UINT64>(H.Function))}});
  }
  for (const sim::Notification &N : Platform.ActiveNotifications()) {
    R["handlers"].push_back({{"for", "notification of " + sim::GuidName(N.Protocol)},
                             {"function", Module.Describe(reinterpret_cast<UINT64>(N.Function))}});
  }
  for (unsigned Entry = 1; Entry <= O.Entries && R["fault"].is_null(); ++Entry) {
    const size_t From = Platform.Log.Events().size();
    Module.ResetFigures();
    Part("S5 entry " + std::to_string(Entry), 2, [&] {
      const std::vector<EFI_STATUS> Statuses = Platform.EnterSleepState(SxS5, SxEntry);
      const std::string Status = Statuses.empty() ? "no handler" : run::StatusText(Statuses[0]);
      R["sleep"].push_back({{"entry", Entry},
                            {"status", Status},
                            {"trace", run::TraceItems(Platform.Log, From,
                                                      Platform.Log.Events().size(), TimerPort)}});
      R["figures"]["s5_instructions"] = Module.Figures().Instructions;
      return Status;
    });
  }
  // The boot services end: the notification runs, if the load left one registered.
  if (R["fault"].is_null()) {
    Part("exit-boot-services notification", 3, [&] {
      const size_t From = Platform.Log.Events().size();
      const std::vector<EFI_STATUS> Statuses =
          Platform.InstallSmmProtocol(sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, nullptr);
      const std::string Status =
          Statuses.empty() ? std::string("no notification") : run::StatusText(Statuses[0]);
      R["notification"] = {
          {"status", Status},
          {"trace", run::TraceItems(Platform.Log, From, Platform.Log.Events().size(), TimerPort)}};
      return Status;
    });
  }
  if (!R["fault"].is_null()) S.Exit = EXIT_LOAD_FAILED;
  return S;
}

// A DEBUG image's lines, from both debug outputs, in the order they ended.
std::vector<sim::ConsoleLine> DebugLines(sim::Platform &Platform) {
  std::vector<sim::ConsoleLine> Lines = Platform.Uart().Output.Lines();
  for (const sim::ConsoleLine &L : Platform.DebugCon().Output.Lines()) Lines.push_back(L);
  std::stable_sort(Lines.begin(), Lines.end(),
                   [](const auto &A, const auto &B) { return A.Clock < B.Clock; });
  return Lines;
}

// The report, whole or with a line saying it was not: whether it was.
bool Report(const nlohmann::json &R, bool Json) {
  if (Json) {
    std::cout << R.dump(2) << "\n";
  } else {
    PrintText(R);
  }
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Say("cannot write the report to " + StandardOutput() + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

int Run(int Argc, char **Argv) {
  Options O;
  if (const std::optional<int> Ended = ParseOptions(Argc, Argv, O)) return *Ended;
  run::Board Board;
  std::set<std::string> PcdOptions;  // the values --pcd set
  if (!ReadBoard(O, Board, PcdOptions) || !OutputsApart(O, Board)) return EXIT_BAD_INPUT;

  sim::Platform Platform;
  std::unique_ptr<emulator::ImageModule> Module;
  try {
    Module = std::make_unique<emulator::ImageModule>(Platform, O.Image, Board.Platform.ShadowStack,
                                                     PcdPatches(O.Image, Board.Pcds));
  } catch (const std::runtime_error &E) {  // the image, its map or a value
    Say(E.what());
    return EXIT_BAD_INPUT;
  }
  sim::Apply(Board.Platform, Platform);
  Platform.Log.Clear();

  Scenario S = RunScenario(O, Board, Platform, *Module);
  nlohmann::json &R = S.R;
  R["image"] = {{"path", O.Image}, {"sha256", Module->FileDigest()}};
  R["board"] = Board.Name;
  R["shadow_stack"] = Board.Platform.ShadowStack;
  R["pcds"] = nlohmann::json::object();
  for (const auto &[Name, Value] : Board.Pcds) R["pcds"][Name] = run::Hex(Value);
  R["values"] = ValuesInEffect(O.Image, Board.Pcds, PcdOptions);
  const std::vector<sim::ConsoleLine> Lines = DebugLines(Platform);
  R["log"] = nlohmann::json::array();
  for (const sim::ConsoleLine &L : Lines)
    R["log"].push_back({{"text", L.Text}, {"instruction", L.Clock}});
  if (!O.TimelineFile.empty()) {
    const std::string Text =
        run::Timeline(Platform.Log, S.Phases, Lines, "BoardSmm on " + Board.Name,
                      Board.Platform.Layout.PmTimerPort)
            .dump(1) +
        "\n";
    formats::WriteFile(O.TimelineFile, Text.data(), Text.size());
  }
  // A [[fail]] of the board that no call met is a board file that says what did not happen.
  R["unmet_failures"] = nlohmann::json::array();
  for (const sim::Platform::UnmetFailure &U : Platform.UnmetFailures()) {
    R["unmet_failures"].push_back(
        {{"service", sim::ServiceName(U.Which)}, {"nth", U.Nth}, {"calls", U.Calls}});
    S.Exit = EXIT_BAD_INPUT;
  }
  return Report(R, O.Json) ? S.Exit : EXIT_BAD_INPUT;
}

}  // namespace

// Whatever escapes the run is the input's fault or the machine's: a message and exit 2.
int main(int Argc, char **Argv) {
  // A write past the file-size limit fails with EFBIG and is said, rather than killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return Run(Argc, Argv);
  } catch (const std::exception &E) {
    Say(E.what());
    return EXIT_BAD_INPUT;
  }
}

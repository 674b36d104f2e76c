// SPDX-License-Identifier: BSD-2-Clause-Patent
// Board files: TOML read strictly (unknown keys and wrong types are errors that name the line).
#include "tools/run/Board.h"

#include <toml++/toml.h>

#include <cstring>
#include <set>

#include "formats/File.h"
#include "formats/Pcds.h"
#include "include/BoardPcds.h"

namespace run {

namespace {

constexpr UINT64 MAX_VARIABLE_SIZE = 0x100000;    // of PchSetup, from a size or a file
constexpr UINT64 MAX_BOARD_FILE_SIZE = 0x100000;  // a board file is a page of TOML
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;

const std::pair<const char *, EFI_STATUS> STATUS_NAMES[] = {
    {"EFI_SUCCESS", EFI_SUCCESS},
    {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
    {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
    {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
    {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
    {"EFI_NOT_FOUND", EFI_NOT_FOUND},
    {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
    {"EFI_WARN_BUFFER_TOO_SMALL", 4},
};

[[noreturn]] void Bad(const toml::node &Node, const std::string &What) {
  throw BoardError("line " + std::to_string(Node.source().begin.line) + ": " + What);
}

// A table whose keys must all be among Known.
const toml::table &Table(const toml::node &Node, const std::string &Where,
                         const std::set<std::string> &Known) {
  const toml::table *T = Node.as_table();
  if (T == nullptr) Bad(Node, Where + " must be a table");
  for (const auto &[Key, Value] : *T) {
    if (Known.count(std::string(Key.str())) == 0) {
      throw BoardError("line " + std::to_string(Key.source().begin.line) + ": unknown key \"" +
                       std::string(Key.str()) + "\" in " + Where);
    }
  }
  return *T;
}

// true, false, or "null": installed with a NULL interface.
sim::Presence Installed(const toml::node &Node, const std::string &Key) {
  if (const auto *S = Node.as_string(); S != nullptr && S->get() == "null")
    return sim::Presence::NullInterface;
  if (!Node.is_boolean()) Bad(Node, Key + " must be true, false or \"null\"");
  return Node.as_boolean()->get() ? sim::Presence::Present : sim::Presence::Absent;
}

bool Boolean(const toml::node &Node, const std::string &Key) {
  if (!Node.is_boolean()) Bad(Node, Key + " must be true or false");
  return Node.as_boolean()->get();
}

// A TOML integer (0x1808, 6152, 0o14010 alike) within [0, Max]; a string is no number.
UINT64 Unsigned(const toml::node &Node, const std::string &Key, UINT64 Max) {
  const auto *I = Node.as_integer();
  if (I == nullptr) {
    Bad(Node, Key + " must be a number, as 0x1808 or 6152" +
                  (Node.is_string() ? std::string(": not a string") : std::string()));
  }
  if (I->get() < 0) Bad(Node, Key + " must not be negative");
  const UINT64 Value = static_cast<UINT64>(I->get());
  if (Value > Max) Bad(Node, Key + " is too large: at most " + std::to_string(Max));
  return Value;
}

// A status by name, or any number; a string that is neither names the names there are.
EFI_STATUS Status(const toml::node &Node, const std::string &Key) {
  if (const auto *S = Node.as_string()) {
    if (auto Named = StatusByName(S->get())) return *Named;
    // An error status has its top bit set, past TOML's integers: it is written as a string of
    // hex digits, "0x8000000000000009", unsigned.
    const std::string &Text = S->get();
    if (Text.size() > 2 && Text.size() <= 18 && Text.rfind("0x", 0) == 0 &&
        Text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos)
      return std::stoull(Text, nullptr, 16);
    std::string Names;
    for (const auto &[Name, Value] : STATUS_NAMES)
      Names += (Names.empty() ? "" : ", ") + std::string(Name);
    Bad(Node, Key +
                  " is a number (in a string of hex digits where TOML's integers cannot hold it, "
                  "\"0x8000000000000009\") or one of " +
                  Names + ": not \"" + S->get() + "\"");
  }
  return Unsigned(Node, Key + " (a status name or number)", ~UINT64{0});
}

// A PchSetup file: a regular file of at most MAX_VARIABLE_SIZE bytes, as a size may be.
std::vector<UINT8> ReadBytes(const std::string &Path, const toml::node &Node) {
  try {
    return formats::ReadFile(Path, MAX_VARIABLE_SIZE);
  } catch (const formats::Error &E) {
    Bad(Node, E.what());
  }
}

}  // namespace

const char *StatusName(EFI_STATUS Status) {
  for (const auto &[Name, Value] : STATUS_NAMES) {
    if (Value == Status) return Name;
  }
  return nullptr;
}

std::optional<EFI_STATUS> StatusByName(const std::string &Name) {
  for (const auto &[Known, Value] : STATUS_NAMES) {
    if (Name == Known) return Value;
  }
  return std::nullopt;
}

namespace {

std::string PcdNames() {
  std::string Names;
  for (const BOARD_PCD &P : BOARD_PCDS) Names += (Names.empty() ? "" : ", ") + std::string(P.Name);
  return Names;
}

UINT64 PcdOr(const Board &B, const char *Name, UINT64 Default) {
  const auto Found = B.Pcds.find(Name);
  return Found == B.Pcds.end() ? Default : Found->second;
}

}  // namespace

void SetPcd(Board &B, const std::string &Assignment) {
  const size_t Equals = Assignment.find('=');
  const std::string Name = Assignment.substr(0, Equals);
  const BOARD_PCD *P = formats::FindBoardPcd(Name);
  if (P == nullptr) throw BoardError("no PCD called \"" + Name + "\": one of " + PcdNames());
  const std::string Text = Equals == std::string::npos ? "" : Assignment.substr(Equals + 1);
  size_t Used = 0;
  UINT64 Value = 0;
  try {
    Value = std::stoull(Text, &Used, 0);
  } catch (const std::exception &) {
    Used = 0;
  }
  if (Text.empty() || Text[0] == '-' || Used != Text.size())
    throw BoardError(Name + " takes a number, as " + Name + "=0x1234");
  if (Value > formats::PcdMax(*P))
    throw BoardError(Name + " is " + P->DatumType + ": at most " +
                     std::to_string(formats::PcdMax(*P)));
  B.Pcds[Name] = Value;
}

void Settle(Board &B) {
  sim::Board &P = B.Platform;
  P.Layout = sim::DeviceLayout{};
  P.Layout.PadRegister = PcdOr(B, "PcdSoftOffPadRegister", P.Layout.PadRegister);
  P.Layout.SpiRegisterBase = PcdOr(B, "PcdSpiRegisterBase", P.Layout.SpiRegisterBase);
  P.Layout.SpiConfigMirror = PcdOr(B, "PcdSpiConfigMirror", P.Layout.SpiConfigMirror);
  P.Layout.PmTimerPort = static_cast<UINT16>(PcdOr(B, "PcdPmTimerPort", P.Layout.PmTimerPort));
  if (!B.DeviceIdGiven)
    P.SpiDeviceId = static_cast<UINT16>(PcdOr(B, "PcdSpiDeviceId", sim::Board{}.SpiDeviceId));
  if (B.Setup) {
    const size_t Offset = PcdOr(B, "PcdSoftOffPadOptionOffset", sim::PCH_SETUP_OPTION_OFFSET);
    P.PchSetup = std::vector<UINT8>(B.Setup->Size, B.Setup->Fill);
    if (B.Setup->Size > Offset) (*P.PchSetup)[Offset] = B.Setup->Option;
  }
}

Board DefaultBoard() {
  Board B;
  Settle(B);
  return B;
}

Board ReadBoard(const std::string &Path) {
  formats::Bytes Bytes;
  try {
    Bytes = formats::ReadFile(Path, MAX_BOARD_FILE_SIZE);
  } catch (const formats::Error &E) {
    throw BoardError(E.what());
  }
  return ReadBoardText(std::string(Bytes.begin(), Bytes.end()), Path,
                       Path.find('/') == std::string::npos ? "." : Path.substr(0, Path.rfind('/')));
}

Board ReadBoardText(const std::string &Text, const std::string &Name, const std::string &Dir) {
  toml::table Root;
  try {
    Root = toml::parse(Text, Name);
  } catch (const toml::parse_error &E) {
    throw BoardError("line " + std::to_string(E.source().begin.line) + ": " +
                     std::string(E.description()));
  }
  Board B = DefaultBoard();
  B.Name = Name;
  sim::Board &P = B.Platform;
  Table(Root, "the board",
        {"smm", "cet", "debug_console", "protocols", "smm_configuration", "pch_setup", "smram",
         "spi", "pm_timer", "fail", "pcd"});
  if (const auto *N = Root.get("pcd")) {
    const toml::table *T = N->as_table();
    if (T == nullptr) Bad(*N, "[pcd] must be a table of PcdName = value");
    for (const auto &[Key, Value] : *T) {
      const std::string Name(Key.str());
      const BOARD_PCD *P = formats::FindBoardPcd(Name);
      if (P == nullptr) {
        throw BoardError("line " + std::to_string(Key.source().begin.line) + ": no PCD called \"" +
                         Name + "\" in [pcd]: one of " + PcdNames());
      }
      B.Pcds[Name] = Unsigned(Value, Name, formats::PcdMax(*P));
    }
  }
  if (const auto *N = Root.get("smm")) P.InSmm = Boolean(*N, "smm");
  if (const auto *N = Root.get("cet")) P.ShadowStack = Boolean(*N, "cet");
  if (const auto *N = Root.get("debug_console")) P.DebugConsole = Boolean(*N, "debug_console");
  if (const auto *N = Root.get("protocols")) {
    const auto &T =
        Table(*N, "[protocols]", {"smm_base", "smm_access", "support_service", "sx_dispatch"});
    if (const auto *V = T.get("smm_base")) P.SmmBase = Installed(*V, "smm_base");
    if (const auto *V = T.get("smm_access")) P.SmmAccess = Installed(*V, "smm_access");
    if (const auto *V = T.get("support_service"))
      P.SupportService = Installed(*V, "support_service");
    if (const auto *V = T.get("sx_dispatch")) P.SxDispatch = Installed(*V, "sx_dispatch");
  }
  if (const auto *N = Root.get("smm_configuration")) {
    const auto &T = Table(*N, "[smm_configuration]", {"decoys", "runtime_table"});
    if (const auto *V = T.get("decoys"))
      P.Decoys = static_cast<unsigned>(Unsigned(*V, "decoys", 16));
    if (const auto *V = T.get("runtime_table")) P.RuntimeTable = Boolean(*V, "runtime_table");
  }
  if (const auto *N = Root.get("pch_setup")) {
    const auto &T = Table(*N, "[pch_setup]", {"absent", "size", "option", "fill", "file"});
    // An absent variable has no bytes: a key that gives it some contradicts it.
    if (const auto *V = T.get("absent"); V != nullptr && Boolean(*V, "absent")) {
      for (const char *Key : {"size", "option", "fill", "file"}) {
        if (T.get(Key))
          Bad(*T.get(Key),
              std::string(Key) + " describes a variable that absent = true says is not there");
      }
    }
    if (const auto *V = T.get("file")) {
      if (!V->is_string()) Bad(*V, "file must be a path");
      const std::string File = V->as_string()->get();
      B.SetupFile = File.empty() || File[0] == '/' ? File : Dir + "/" + File;
      P.PchSetup = ReadBytes(B.SetupFile, *V);
      B.Setup.reset();
    } else {
      const UINT8 Fill =
          T.get("fill") ? static_cast<UINT8>(Unsigned(*T.get("fill"), "fill", 0xFF)) : 0;
      const size_t Size =
          T.get("size") ? Unsigned(*T.get("size"), "size", MAX_VARIABLE_SIZE) : sim::PCH_SETUP_SIZE;
      const UINT8 Option =
          T.get("option") ? static_cast<UINT8>(Unsigned(*T.get("option"), "option", 0xFF)) : 1;
      B.Setup = Board::MadeSetup{Size, Fill, Option};
    }
    if (const auto *V = T.get("absent"); V != nullptr && Boolean(*V, "absent")) {
      P.PchSetup.reset();
      B.Setup.reset();
    }
  }
  if (const auto *N = Root.get("smram")) {
    const toml::array *A = N->as_array();
    if (A == nullptr) Bad(*N, "smram must be an array of tables ([[smram]])");
    P.Smram.emplace();
    for (const toml::node &E : *A) {
      const auto &T = Table(E, "[[smram]]", {"physical_start", "cpu_start", "size", "state"});
      EFI_SMRAM_DESCRIPTOR D{};
      if (!T.get("cpu_start") || !T.get("size")) Bad(E, "[[smram]] needs cpu_start and size");
      D.CpuStart = Unsigned(*T.get("cpu_start"), "cpu_start", ~UINT64{0});
      D.PhysicalStart = T.get("physical_start")
                            ? Unsigned(*T.get("physical_start"), "physical_start", ~UINT64{0})
                            : D.CpuStart;
      D.PhysicalSize = Unsigned(*T.get("size"), "size", ~UINT64{0});
      D.RegionState = T.get("state") ? Unsigned(*T.get("state"), "state", ~UINT64{0}) : 0;
      P.Smram->push_back(D);
    }
  }
  if (const auto *N = Root.get("spi")) {
    const auto &T = Table(*N, "[spi]", {"controller", "device_id", "registers"});
    if (const auto *V = T.get("controller")) {
      const auto *S = V->as_string();
      if (S == nullptr || (S->get() != "absent" && S->get() != "responsive")) {
        Bad(*V, "controller must be \"absent\" or \"responsive\"");
      }
      P.Spi = S->get() == "responsive";
    }
    if (const auto *V = T.get("device_id")) {
      P.SpiDeviceId = static_cast<UINT16>(Unsigned(*V, "device_id", 0xFFFF));
      B.DeviceIdGiven = true;
    }
    if (const auto *V = T.get("registers")) {
      const toml::table *R = V->as_table();
      if (R == nullptr) Bad(*V, "[spi.registers] must be a table of offset = value or [values]");
      for (const auto &[Key, Value] : *R) {
        size_t Used = 0;
        UINT64 Offset = 0;
        try {
          Offset = std::stoull(std::string(Key.str()), &Used, 0);
        } catch (const std::exception &) {
          Used = 0;
        }
        if (Used == 0 || Used != Key.str().size() || Offset >= 0x1000 || Offset % 4 != 0) {
          throw BoardError("line " + std::to_string(Key.source().begin.line) +
                           ": a register offset is a multiple of 4 below 0x1000, as \"0x008\"");
        }
        if (P.SpiRegisters.count(Offset) != 0) {
          throw BoardError("line " + std::to_string(Key.source().begin.line) +
                           ": register offset " + std::to_string(Offset) +
                           " given twice, in two spellings");
        }
        std::vector<UINT32> Values;
        if (const toml::array *Sequence = Value.as_array()) {
          for (const toml::node &E : *Sequence)
            Values.push_back(static_cast<UINT32>(Unsigned(E, "a register value", 0xFFFFFFFF)));
          if (Values.empty()) Bad(Value, "a register sequence needs a value");
        } else {
          Values.push_back(static_cast<UINT32>(Unsigned(Value, "a register value", 0xFFFFFFFF)));
        }
        P.SpiRegisters[Offset] = Values;
      }
    }
  }
  if (const auto *N = Root.get("pm_timer")) {
    const auto &T = Table(*N, "[pm_timer]", {"start", "step"});
    if (const auto *V = T.get("start"))
      P.TimerStart = static_cast<UINT32>(Unsigned(*V, "start", 0xFFFFFF));
    if (const auto *V = T.get("step"))
      P.TimerStep = static_cast<UINT32>(Unsigned(*V, "step", 0xFFFFFF));
  }
  if (const auto *N = Root.get("fail")) {
    const toml::array *A = N->as_array();
    if (A == nullptr) Bad(*N, "fail must be an array of tables ([[fail]])");
    for (const toml::node &E : *A) {
      const auto &T = Table(E, "[[fail]]", {"service", "status", "nth"});
      const auto *S = T.get("service");
      if (S == nullptr || !S->is_string()) Bad(E, "[[fail]] needs a service name");
      const auto Which = sim::ServiceByName(S->as_string()->get());
      if (!Which) Bad(*S, "no service called \"" + S->as_string()->get() + "\"");
      if (T.get("status") == nullptr) Bad(E, "[[fail]] needs a status");
      P.Failures.push_back(
          {*Which, Status(*T.get("status"), "status"),
           T.get("nth") ? static_cast<unsigned>(Unsigned(*T.get("nth"), "nth", 1u << 20)) : 0});
    }
  }
  Settle(B);
  return B;
}

}  // namespace run

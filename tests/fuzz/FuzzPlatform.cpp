// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform fuzzers' shared part: an input describes one whole platform (firmware, variable
// store, SMRAM, SPI controller and PM timer, any call failing with any status). Each input runs
// one fresh load, S5 entries and the exit-boot-services notification, and checks what holds on
// every platform, whichever kind of module runs.
#include "tests/fuzz/FuzzPlatform.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "services/PmTimer.h"
#include "sim/Board.h"
#include "sim/Guids.h"

namespace {

using sim::Service;

constexpr UINT64 SPI_BASE = 0xFE032000, SPI_MIRROR = 0xFE033000;
constexpr UINT64 SPI_REGISTERS[] = {0x000, 0x004, 0x008, 0x00C, 0x010, 0x048, 0x200};
constexpr UINT16 PM_TIMER_PORT = 0x1808;
constexpr unsigned SERVICES = 12;
// Bounds of the module's waits: a poll reads its register at most 17 times (twice per round for
// register 0x0C, with the read before it; once more per round for register 0x48), a stall of
// 35 ticks reads the timer at most once, then 4,096 readings plus 16 per tick.
constexpr size_t POLL_READS = 1 + 2 * 17;
// In readings: the start, 4,096 unchanged ones at most, and 16 more a count of the 35 asked.
constexpr size_t STALL_READINGS = 1 + 4096 + 35 * 16;
constexpr size_t LOAD_ACCESSES = 64 + 12 * POLL_READS + 5 * (2 * STALL_READINGS + POLL_READS);

const EFI_STATUS STATUSES[] = {EFI_LOAD_ERROR,
                               EFI_INVALID_PARAMETER,
                               EFI_UNSUPPORTED,
                               EFI_BUFFER_TOO_SMALL,
                               EFI_ERROR_BIT | 7,
                               EFI_OUT_OF_RESOURCES,
                               EFI_NOT_FOUND,
                               EFI_ERROR_BIT | 15,
                               1,
                               2,
                               3,
                               4,
                               7};  // warnings last

const sim::Board *Current = nullptr;  // the current input's platform, for the report

[[noreturn]] void Broken(const std::string &Invariant) {
  std::fprintf(stderr, "invariant broken: %s\non the platform: %s\n", Invariant.c_str(),
               Current != nullptr ? sim::Describe(*Current).c_str() : "?");
  std::abort();
}
void Require(bool Holds, const char *Invariant) {
  if (!Holds) Broken(Invariant);
}

// One input: the platform it describes, and the S5 entries after the load.
struct Input {
  sim::Board Board;
  unsigned SleepEntries = 1;
};

sim::Presence Presence(bool Absent) {
  return Absent ? sim::Presence::Absent : sim::Presence::Present;
}

// Every choice 0 gives the typical platform. Choices added later are drawn last, so that the
// seeds keep what they describe.
Input Decode(FuzzedDataProvider &In, const sim::Platform &P) {
  Input I;
  sim::Board &B = I.Board;
  B.InSmm = !In.ConsumeBool();
  if (In.ConsumeBool()) {
    for (unsigned i = In.ConsumeIntegralInRange(1, 6); i-- != 0;)
      B.InSmmAnswers.push_back(In.ConsumeBool());
  }
  B.SmstOutsideSmm = In.ConsumeBool();
  B.CarelessLocate = In.ConsumeBool();
  B.SmmBase = Presence(In.ConsumeBool());
  B.SmmAccess = Presence(In.ConsumeBool());
  B.SupportService = Presence(In.ConsumeBool());
  B.SxDispatch = Presence(In.ConsumeBool());
  B.Decoys = (2 + In.ConsumeIntegralInRange(0, 4)) % 5;
  B.RuntimeTable = !In.ConsumeBool();
  const bool PchSetup = !In.ConsumeBool();
  const size_t Size =
      In.ConsumeBool() ? In.ConsumeIntegralInRange<size_t>(0, 3000) : sim::PCH_SETUP_SIZE;
  std::vector<UINT8> Setup(Size, In.ConsumeIntegral<UINT8>());
  if (Size > sim::PCH_SETUP_OPTION_OFFSET)
    Setup[sim::PCH_SETUP_OPTION_OFFSET] = In.ConsumeIntegral<UINT8>();
  B.PchSetup = PchSetup ? std::optional(Setup) : std::nullopt;
  if (In.ConsumeBool()) {
    B.Smram.emplace();
    for (unsigned i = In.ConsumeIntegralInRange(0, 4); i-- != 0;) {
      const bool Covering = In.ConsumeBool();
      const UINT64 Start = Covering ? P.SmramBase() - In.ConsumeIntegralInRange<UINT64>(0, 64)
                                    : In.ConsumeIntegral<UINT64>();
      B.Smram->push_back({In.ConsumeIntegral<UINT64>(), Start,
                          Covering ? P.SmramSize() + 64 : In.ConsumeIntegral<UINT64>(), 0});
    }
  }
  if (In.ConsumeBool()) B.ReportedSize = In.ConsumeIntegralInRange<UINTN>(0, 0x20000);
  if (In.ConsumeBool()) B.FillStatus = In.PickValueInArray(STATUSES);
  for (unsigned i = In.ConsumeIntegralInRange(0, 3); i-- != 0;) {
    const Service Which =
        static_cast<Service>(In.ConsumeIntegralInRange<unsigned>(0, SERVICES - 1));
    const EFI_STATUS Status =
        In.ConsumeBool() ? In.ConsumeIntegral<UINT64>() : In.PickValueInArray(STATUSES);
    B.Failures.push_back(
        {Which, Status == 0 ? EFI_LOAD_ERROR : Status, In.ConsumeIntegralInRange(0u, 6u)});
  }
  B.Spi = !In.ConsumeBool();
  if (In.ConsumeBool()) B.SpiDeviceId = In.ConsumeIntegral<UINT16>();
  for (unsigned i = In.ConsumeIntegralInRange(0, 5); i-- != 0;) {
    const UINT64 Offset = In.PickValueInArray(SPI_REGISTERS);
    std::vector<UINT32> &Values = B.SpiRegisters[Offset];
    for (unsigned v = In.ConsumeIntegralInRange(1, 4); v-- != 0;)
      Values.push_back(In.ConsumeIntegral<UINT32>());
  }
  B.TimerStart = In.ConsumeIntegral<UINT32>() & 0xFFFFFF;
  B.TimerStep = In.ConsumeBool() ? In.ConsumeIntegralInRange<UINT32>(0, 0x1000) : 1;
  B.TimerHighBits = In.ConsumeIntegral<UINT8>();
  B.Timer = static_cast<sim::TimerKind>(In.ConsumeIntegralInRange(0, 4));
  B.TimerStopAfter = In.ConsumeIntegralInRange(1, 200);
  B.TimerSeed = In.ConsumeIntegral<UINT32>();
  I.SleepEntries = 1 + In.ConsumeIntegralInRange(0, 2);
  // A protocol installed with a NULL interface, and a CPU with shadow stacks.
  for (sim::Presence *Protocol : {&B.SmmBase, &B.SmmAccess, &B.SupportService, &B.SxDispatch}) {
    if (*Protocol == sim::Presence::Present && In.ConsumeBool())
      *Protocol = sim::Presence::NullInterface;
  }
  B.ShadowStack = In.ConsumeBool();
  return I;
}

// The load's status by the module's rules, worked out on the description of the platform alone.
class Oracle {
 public:
  // The platform's SMRAM descriptors, the board's own or the platform's.
  Oracle(const sim::Board &S, const std::vector<EFI_SMRAM_DESCRIPTOR> &Smram)
      : S_(S), Smram_(Smram) {}

  EFI_STATUS Load() {
    // Initialisers: their calls count; only the range table they fetch changes the status: when
    // a register the module reaches lies in one of its ranges, or when the platform reported
    // ranges (and an SMST, in SMM) that the table could not take.
    bool HaveBase = Locate(Service::LocateProtocol, S_.SmmBase) == EFI_SUCCESS;
    const bool HaveSmst = HaveBase && !EFI_ERROR(SmstLocation());
    UINTN Ranges = 0;  // how many of the descriptors the module's table holds
    EFI_STATUS Unheld = EFI_SUCCESS;
    if (Locate(Service::LocateProtocol, S_.SmmAccess) == EFI_SUCCESS) {
      Call(Service::GetCapabilities, EFI_BUFFER_TOO_SMALL);  // an injected error leaves the size 0
      const UINTN Size = Injected_ ? 0 : Needed();
      if (Size != 0 && HaveSmst) {
        const EFI_STATUS Pool = Call(Service::SmmAllocatePool, EFI_SUCCESS);
        if (EFI_ERROR(Pool)) {
          Unheld = Pool;
        } else {
          // A fill that answers without filling leaves the size as it was and a table of zeros,
          // which meets nothing; one that fails leaves no table.
          const EFI_STATUS Fill =
              Call(Service::GetCapabilities, S_.FillStatus.value_or(EFI_SUCCESS));
          const UINTN Count = EFI_ERROR(Fill) ? 0
                              : S_.FillStatus ? Size / 32
                                              : std::min(S_.ReportedSize.value_or(Size), Size) / 32;
          if (Count == 0) Unheld = EFI_ERROR(Fill) ? Fill : EFI_INVALID_PARAMETER;
          if (!S_.FillStatus) Ranges = Count;
        }
      }
    }
    if (EFI_ERROR(Unheld)) return Unheld;
    for (UINTN i = 0; i < Ranges; ++i) {
      if (InRange(Smram_[i], sim::PAD_REGISTER, 4) || InRange(Smram_[i], SPI_MIRROR, 4) ||
          InRange(Smram_[i], SPI_BASE, 0x204))
        return EFI_INVALID_PARAMETER;
    }
    HaveBase = Locate(Service::LocateProtocol, S_.SmmBase) == EFI_SUCCESS;
    if (HaveBase && InSmmAnswer() && !EFI_ERROR(SmstLocation())) {
      Call(Service::SmmRegisterProtocolNotify, EFI_SUCCESS);
    }
    return DriverEntry();
  }

 private:
  UINTN Needed() const { return Smram_.size() * sizeof(EFI_SMRAM_DESCRIPTOR); }
  // Whether any of Size bytes at Address lies in the descriptor's CPU range.
  static bool InRange(const EFI_SMRAM_DESCRIPTOR &D, UINT64 Address, UINT64 Size) {
    using Wide = unsigned __int128;
    return Wide{Address} < Wide{D.CpuStart} + D.PhysicalSize && D.CpuStart < Wide{Address} + Size;
  }

  // A call's status: an injected error fails it, an injected warning replaces its success;
  // Work is what the service itself answers.
  EFI_STATUS Call(Service Which, EFI_STATUS Work) {
    const unsigned N = ++Count_[Which];
    Injected_ = false;
    for (const sim::ServiceFailure &F : S_.Failures) {
      if (F.Which != Which || (F.Nth != 0 && F.Nth != N)) continue;
      Injected_ = EFI_ERROR(F.Status);
      if (EFI_ERROR(F.Status)) return F.Status;
      return Work == EFI_SUCCESS ? F.Status : Work;
    }
    return Work;
  }
  // A locate's status as the module takes it: a NULL interface is a protocol not found, where
  // the module calls through it.
  EFI_STATUS LocateStatus(Service Which, sim::Presence How, bool CallsThrough = true) {
    const EFI_STATUS S = Call(Which, How == sim::Presence::Absent ? EFI_NOT_FOUND : EFI_SUCCESS);
    if (!EFI_ERROR(S) && How == sim::Presence::NullInterface && CallsThrough) return EFI_NOT_FOUND;
    return S;
  }
  EFI_STATUS Locate(Service Which, sim::Presence How) {
    const EFI_STATUS S = LocateStatus(Which, How);
    return EFI_ERROR(S) ? S : EFI_SUCCESS;
  }
  bool InSmmAnswer() {
    const EFI_STATUS St = Call(Service::InSmm, EFI_SUCCESS);
    if (EFI_ERROR(St)) return false;
    if (S_.InSmmAnswers.empty()) return S_.InSmm;
    return S_.InSmmAnswers[(Count_[Service::InSmm] - 1) % S_.InSmmAnswers.size()];
  }
  EFI_STATUS SmstLocation() {
    return Call(Service::GetSmstLocation,
                S_.InSmm || S_.SmstOutsideSmm ? EFI_SUCCESS : EFI_UNSUPPORTED);
  }

  // From the driver-library bootstrap to the handler's registration.
  EFI_STATUS DriverEntry() {
    bool SmmCopy = false, HaveSupport = false;
    EFI_STATUS St = LocateStatus(Service::LocateProtocol, S_.SmmBase);
    if (EFI_ERROR(St)) return St;
    if (InSmmAnswer()) {
      St = SmstLocation();
      if (EFI_ERROR(St)) return St;
      SmmCopy = S_.RuntimeTable;
      St = LocateStatus(Service::SmmLocateProtocol, S_.SupportService, false);
      if (EFI_ERROR(St)) return St;
      HaveSupport = S_.SupportService == sim::Presence::Present;  // a NULL one is not kept
    }
    const bool Fits = S_.PchSetup && S_.PchSetup->size() <= sim::PCH_SETUP_SIZE;
    const EFI_STATUS Read = Call(SmmCopy ? Service::SmmGetVariable : Service::GetVariable,
                                 !S_.PchSetup ? EFI_NOT_FOUND
                                 : Fits       ? EFI_SUCCESS
                                              : EFI_BUFFER_TOO_SMALL);
    if (EFI_ERROR(Read)) return EFI_NOT_FOUND;
    Option_ = S_.PchSetup->size() > sim::PCH_SETUP_OPTION_OFFSET
                  ? (*S_.PchSetup)[sim::PCH_SETUP_OPTION_OFFSET]
                  : 0;

    St = LocateStatus(Service::LocateProtocol, S_.SmmBase);
    if (EFI_ERROR(St)) return St;
    if (!InSmmAnswer()) return St;
    const EFI_STATUS Smst = SmstLocation();
    if (EFI_ERROR(Smst)) return Smst;
    if (!HaveSupport) LocateStatus(Service::SmmLocateProtocol, S_.SupportService, false);
    St = LocateStatus(Service::LocateProtocol, S_.SmmBase);
    if (EFI_ERROR(St)) return St;
    St = SmstLocation();
    if (EFI_ERROR(St)) return St;
    St = LocateStatus(Service::SmmLocateProtocol, S_.SxDispatch);
    if (EFI_ERROR(St)) return St;
    Registered_ = true;
    const EFI_STATUS Register = Call(Service::SxRegister, EFI_SUCCESS);
    if (EFI_ERROR(Register)) Registered_ = false;
    return Register;
  }

  const sim::Board &S_;
  const std::vector<EFI_SMRAM_DESCRIPTOR> &Smram_;
  std::map<Service, unsigned> Count_;
  bool Injected_ = false;  // whether the last call failed by injection

 public:
  UINT8 Option_ = 0;
  bool Registered_ = false;
};

bool Allowed(const sim::Event &E) {
  if (E.Kind == sim::Access::Spin) return true;
  if (E.Kind == sim::Access::PortIn) return E.Address == PM_TIMER_PORT && E.Width == 32;
  if (E.Address == SPI_MIRROR + 2) return E.Kind == sim::Access::MemRead && E.Width == 16;
  for (UINT64 Offset : SPI_REGISTERS) {
    if (E.Address == SPI_BASE + Offset) return E.Width == 32;
  }
  return false;
}

// The load's hardware accesses: only the module's registers, every wait within its bound.
void CheckLoadAccesses(const sim::Trace &Log) {
  size_t Accesses = 0, Run = 0, TimerRun = 0;
  const sim::Event *Last = nullptr;
  for (const sim::Event &E : Log.Events()) {
    if (E.IsCall) continue;
    ++Accesses;
    if (!Allowed(E)) Broken("a load touches only the module's registers: " + E.Text());
    if (E.Kind == sim::Access::PortIn || E.Kind == sim::Access::Spin) {
      if (E.Kind == sim::Access::PortIn)
        Require(++TimerRun <= STALL_READINGS, "a stall ends within its bound");
      continue;
    }
    TimerRun = 0;
    const bool Same = Last != nullptr && Last->Address == E.Address && Last->Kind == E.Kind &&
                      E.Kind == sim::Access::MemRead;
    Run = Same ? Run + 1 : 1;
    Require(Run <= POLL_READS, "a poll ends within its bound");
    Last = &E;
  }
  Require(Accesses <= LOAD_ACCESSES, "a load's accesses stay within the bound of its waits");
}

}  // namespace

namespace fuzz {

[[noreturn]] void Fail(const std::string &Invariant) { Broken(Invariant); }

int RunPlatformInput(const uint8_t *Data, size_t Size, MakeModule Make) {
  static std::vector<sim::Event> Storage;  // one trace allocation for every input
  FuzzedDataProvider In(Data, Size);
  sim::Platform Platform;
  Platform.Log.UseStorage(std::move(Storage));
  struct GiveBack {
    sim::Platform &P;
    ~GiveBack() { Storage = P.Log.TakeStorage(); }
  } Keep{Platform};
  Platform.Hardware.AccessLimit = 4 * LOAD_ACCESSES;
  const Input I = Decode(In, Platform);
  Current = &I.Board;
  sim::Apply(I.Board, Platform);
  const std::unique_ptr<FuzzModule> Module = Make(Platform, I.Board);
  const EFI_STATUS Status = Module->Load(Platform);
  Oracle Expected(I.Board, Platform.SmramDescriptors);
  const EFI_STATUS Want = Expected.Load();
  // BOARDSMM_FUZZ_DESCRIBE=1: one line per input, to choose seeds or read a crash; =2: and the
  // load's trace, each event after its clock.
  static const char *const Tell = std::getenv("BOARDSMM_FUZZ_DESCRIBE");
  if (Tell != nullptr) {
    std::printf("load %#llx, %zu accesses: %s\n", Status, Platform.Log.Events().size(),
                sim::Describe(I.Board).c_str());
    if (std::strcmp(Tell, "2") == 0) {
      for (const sim::Event &E : Platform.Log.Events())
        std::printf("  %llu %s\n", E.Clock, E.Text().c_str());
    }
    std::fflush(stdout);  // before a broken invariant aborts
  }
  if (Status != Want) {
    char Text[96];
    std::snprintf(Text, sizeof(Text), "the load returns %#llx, the rules give %#llx", Status, Want);
    Broken(Text);
  }
  CheckLoadAccesses(Platform.Log);

  // Pools: each buffer handed back once, to its own pool, when the load failed (a release the
  // firmware fails keeps its buffer); only the range table held when it succeeded.
  Require(Platform.PoolFaults.empty(), "no release to the wrong pool, and none twice");
  const auto Held = Platform.HeldBuffers();
  size_t Releases = 0, Refused = 0;
  bool CancelRefused = false;  // a notification the firmware would not cancel
  for (const sim::Event &E : Platform.Log.Events()) {
    if (!E.IsCall) continue;
    if (E.Which == Service::FreePool || E.Which == Service::SmmFreePool) {
      ++Releases;
      if (EFI_ERROR(E.Status)) ++Refused;
    }
    CancelRefused |= E.Which == Service::SmmRegisterProtocolNotify &&
                     std::strstr(E.Detail, "cancel") != nullptr && EFI_ERROR(E.Status);
  }
  if (EFI_ERROR(Status)) {
    Require(Releases == Platform.PoolBuffers().size(), "a failed load hands each buffer back");
    Require(Held.size() == Refused, "a failed load holds only what the firmware refused");
    for (const auto &[Address, Buffer] : Platform.PoolBuffers()) {
      Require(Buffer.Releases.empty() || Buffer.Releases == std::vector<sim::Pool>{Buffer.Origin},
              "each buffer back once, to its pool");
    }
    Require(Platform.SleepHandlers().empty(), "a failed load leaves no handler");
    // Unless the firmware refused to cancel it: then nothing more is in the module's power.
    Require(CancelRefused || Platform.ActiveNotifications().empty(),
            "a failed load leaves no notification");
  } else {
    Require(Held.size() <= 1, "a successful load holds at most the range table");
    if (!Held.empty()) Require(Held[0] == Module->RangeTable(), "what it holds is the range table");
  }
  Require(Platform.SleepHandlers().size() == (Expected.Registered_ && !EFI_ERROR(Status) ? 1u : 0u),
          "the handler is registered exactly when the rules say");

  // S5: one write of one of the two pad values, to the pad register alone, on every entry.
  for (unsigned Entry = 0; Entry < I.SleepEntries; ++Entry) {
    Platform.Log.Clear();
    const auto Statuses = Platform.EnterSleepState(SxS5, SxEntry);
    Require(Statuses.size() == Platform.SleepHandlers().size(), "each handler runs");
    if (Statuses.empty()) {
      Require(Platform.Log.Events().empty(), "no handler, no access");
      continue;
    }
    Require(Statuses[0] == EFI_SUCCESS, "the handler returns EFI_SUCCESS");
    Require(Platform.Log.Events().size() == 1, "the handler makes one access");
    const sim::Event &W = Platform.Log.Events()[0];
    Require(!W.IsCall && W.Kind == sim::Access::MemWrite && W.Width == 32 &&
                W.Address == sim::PAD_REGISTER,
            "the handler writes the pad register, 32 bits");
    Require(W.Value == (Expected.Option_ != 0 ? sim::PAD_HIGH : sim::PAD_LOW),
            "the pad value follows the option");
  }

  Platform.Log.Clear();
  for (EFI_STATUS N :
       Platform.InstallSmmProtocol(sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, nullptr)) {
    Require(N == EFI_SUCCESS, "the notification returns EFI_SUCCESS");
  }
  Require(Platform.Log.Events().empty(), "the notification does nothing");
  return 0;
}

}  // namespace fuzz

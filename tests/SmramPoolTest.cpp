// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMRAM range table, pool release by origin, and every firmware call of a load failing in turn.
#include <algorithm>

#include "entry/Entry.h"
#include "services/SmramPool.h"
#include "tests/Scenario.h"

using sim::Pool;
using sim::Service;

namespace {

constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr UINT64 RANGE_A = 0x7F000000, RANGE_B = 0x7F800000, RANGE_SIZE = 0x100000;
constexpr UINTN DESCRIPTOR = sizeof(EFI_SMRAM_DESCRIPTOR);

struct RangeCase {
  const char *Name;
  std::vector<EFI_SMRAM_DESCRIPTOR> Descriptors;
  std::optional<UINTN> ReportedSize;
  UINT64 Address;
  bool Inside;
  friend void PrintTo(const RangeCase &C, std::ostream *Out) { *Out << C.Name; }
};

class SmramAddress : public Scenario, public ::testing::WithParamInterface<RangeCase> {};

const EFI_SMRAM_DESCRIPTOR A = {RANGE_A, RANGE_A, RANGE_SIZE, 0};
const EFI_SMRAM_DESCRIPTOR B = {RANGE_B, RANGE_B, RANGE_SIZE, 0};
const EFI_SMRAM_DESCRIPTOR ElsewhereInPhysical = {0x1000, RANGE_A, RANGE_SIZE, 0};

}  // namespace

TEST_P(SmramAddress, IsInsideOnlyWithinACpuRange) {
  Platform.SmramDescriptors = GetParam().Descriptors;
  Platform.CapabilitiesReportedSize = GetParam().ReportedSize;
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(MODULE_FUNCTION(Module, IsSmramAddress)(GetParam().Address), GetParam().Inside);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, SmramAddress,
    ::testing::Values(RangeCase{"AtCpuStart", {A}, {}, RANGE_A, true},
                      RangeCase{"LastByte", {A}, {}, RANGE_A + RANGE_SIZE - 1, true},
                      RangeCase{"AtCpuStartPlusSize", {A}, {}, RANGE_A + RANGE_SIZE, false},
                      RangeCase{"BelowCpuStart", {A}, {}, RANGE_A - 1, false},
                      RangeCase{"InTheSecondOnly", {A, B}, {}, RANGE_B + 0x10, true},
                      RangeCase{"MatchedOnCpuStart", {ElsewhereInPhysical}, {}, RANGE_A, true},
                      RangeCase{"NotOnPhysicalStart", {ElsewhereInPhysical}, {}, 0x1000, false},
                      RangeCase{
                          "ReportedSizeRoundsDown", {A, B}, 2 * DESCRIPTOR - 1, RANGE_B, false},
                      RangeCase{"NoDescriptors", {}, {}, RANGE_A, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct TableCase {
  const char *Name;
  std::function<void(sim::Platform &)> Arrange;
  UINTN Count;
  bool HasBuffer;
  friend void PrintTo(const TableCase &C, std::ostream *Out) { *Out << C.Name; }
};

class RangeTable : public Scenario, public ::testing::WithParamInterface<TableCase> {};

// What the table holds after a load, whatever the firmware got wrong.
TEST_P(RangeTable, NeverHoldsMoreThanItsBuffer) {
  Platform.SmramDescriptors = {A, B};
  GetParam().Arrange(Platform);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const auto &Table = MODULE_VARIABLE(Module, SMRAM_RANGE_TABLE);
  EXPECT_EQ(Table.Count, GetParam().Count);
  EXPECT_EQ(Table.Descriptors != nullptr, GetParam().HasBuffer);
  for (UINTN i = 0; i < Table.Count; ++i) {
    EXPECT_EQ(Table.Descriptors[i].CpuStart, Platform.SmramDescriptors[i].CpuStart);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, RangeTable,
    ::testing::Values(
        TableCase{"AsReported", [](sim::Platform &) {}, 2, true},
        TableCase{"ReportsMoreThanTheBuffer",
                  [](sim::Platform &P) { P.CapabilitiesReportedSize = 8 * DESCRIPTOR; }, 2, true},
        TableCase{"AccessProtocolAbsent",
                  [](sim::Platform &P) { P.WithdrawBootProtocol(sim::guids::SMM_ACCESS2); }, 0,
                  false},
        TableCase{"NoSmstCaptured",
                  [](sim::Platform &P) { P.Fail(Service::GetSmstLocation, EFI_DEVICE_ERROR, 1); },
                  0, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Ranges the platform reported that the table could not take leave nothing to check the board's
// values against: the load fails with the reason's status before any hardware access or
// registration, even where a range lies over the pad register, and the table goes back to its
// pool. Where no range is reported there is nothing to check, and the load goes on.
namespace {

struct UnheldCase {
  const char *Name;
  std::function<void(sim::Platform &)> Arrange;
  EFI_STATUS Status;
  const char *Line;  // what the DEBUG log says of it
  friend void PrintTo(const UnheldCase &C, std::ostream *Out) { *Out << C.Name; }
};

class UnheldRanges : public Scenario, public ::testing::WithParamInterface<UnheldCase> {};

// A range over the PCH's private configuration window, which holds the pad register.
const EFI_SMRAM_DESCRIPTOR OverThePad = {0xFD000000, 0xFD000000, 0x1000000, 0};

}  // namespace

TEST_P(UnheldRanges, FailTheLoadBeforeAnyHardwareAccess) {
  Platform.SmramDescriptors = {OverThePad};
  Platform.AttachSpiController();
  GetParam().Arrange(Platform);
  ASSERT_EQ(Load(), GetParam().Status);
  Platform.EnterSleepState(SxS5, SxEntry);
  for (const sim::Event &E : Platform.Log.Events()) EXPECT_TRUE(E.IsCall) << E.Text();
  EXPECT_EQ(SleepHandlersIntoModule(), 0u);
  EXPECT_EQ(NotificationsIntoModule(), 0u);
  EXPECT_TRUE(Platform.HeldBuffers().empty());
  EXPECT_TRUE(Platform.PoolFaults.empty()) << Platform.PoolFaults.front();
  if (!WritesDebugLog(Module)) return;
  const std::vector<std::string> Lines = DebugLines(Platform);
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), GetParam().Line), Lines.end())
      << "no line " << GetParam().Line;
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, UnheldRanges,
    ::testing::Values(
        UnheldCase{
            "PoolEmpty",
            [](sim::Platform &P) { P.Fail(Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES, 1); },
            EFI_OUT_OF_RESOURCES, "SMRAM table not allocated, status 0x8000000000000009"},
        UnheldCase{"FillFails",
                   [](sim::Platform &P) { P.Fail(Service::GetCapabilities, EFI_DEVICE_ERROR, 2); },
                   EFI_DEVICE_ERROR, "SMRAM ranges not filled, status 0x8000000000000007"},
        UnheldCase{"FillReportsNothing", [](sim::Platform &P) { P.CapabilitiesReportedSize = 0; },
                   EFI_INVALID_PARAMETER, "SMRAM ranges not filled, status 0x0"},
        UnheldCase{"FillReportsLessThanADescriptor",
                   [](sim::Platform &P) { P.CapabilitiesReportedSize = DESCRIPTOR - 1; },
                   EFI_INVALID_PARAMETER, "SMRAM ranges not filled, status 0x0"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Nothing reported, or no SMST (PI gives one only in SMM): no range to check against.
TEST_F(Scenario, NoRangeReportedLeavesNothingToCheck) {
  for (const bool NoSmst : {false, true}) {
    sim::Platform On;
    sim::Module Copy = ModuleUnderTest();
    On.SmramDescriptors = NoSmst ? std::vector<EFI_SMRAM_DESCRIPTOR>{OverThePad}
                                 : std::vector<EFI_SMRAM_DESCRIPTOR>{};
    if (NoSmst) On.Fail(Service::GetSmstLocation, EFI_UNSUPPORTED, 1);
    EXPECT_EQ(Copy.Load(On), EFI_SUCCESS) << (NoSmst ? "no SMST" : "no range");
    EXPECT_EQ(CallsOf(On.Log, Service::SmmAllocatePool), 0u);
  }
}

TEST_F(Scenario, ReleaseGoesToThePoolOfTheAddress) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  VOID *Boot = Platform.AllocateBootBuffer(64);
  VOID *Smm = MODULE_FUNCTION(Module, AllocateSmmPoolBuffer)(64);
  ASSERT_NE(Smm, nullptr);
  MODULE_FUNCTION(Module, ReleasePoolBuffer)(Boot);
  MODULE_FUNCTION(Module, ReleasePoolBuffer)(Smm);
  MODULE_FUNCTION(Module, ReleasePoolBuffer)(nullptr);
  EXPECT_EQ(Platform.PoolBuffers().at(Boot).Releases, std::vector<Pool>{Pool::Boot});
  EXPECT_EQ(Platform.PoolBuffers().at(Smm).Releases, std::vector<Pool>{Pool::Smm});
  EXPECT_TRUE(Platform.PoolFaults.empty()) << Platform.PoolFaults.front();
}

// Two things going wrong in one load: something in the range table's set-up, then the driver
// entry. Whatever the table came to hold, it goes back to the SMM pool it came from, once, and
// nothing stays registered into the module.
struct TwoFaultsCase {
  const char *Name;
  std::function<void(sim::Platform &)> TableFault;
  std::function<void(sim::Platform &)> EntryFault;
  EFI_STATUS Status;
  friend void PrintTo(const TwoFaultsCase &C, std::ostream *Out) { *Out << C.Name; }
};

class TwoFaults : public Scenario, public ::testing::WithParamInterface<TwoFaultsCase> {};

TEST_P(TwoFaults, FailedLoadReleasesTheTableToItsPoolOnce) {
  GetParam().TableFault(Platform);
  GetParam().EntryFault(Platform);
  ASSERT_EQ(Load(), GetParam().Status);
  EXPECT_TRUE(Platform.PoolFaults.empty()) << Platform.PoolFaults.front();
  for (const auto &[Address, Buffer] : Platform.PoolBuffers()) {
    EXPECT_EQ(Buffer.Origin, Pool::Smm) << Address;
    EXPECT_EQ(Buffer.Releases, std::vector<Pool>{Pool::Smm}) << Address;
  }
  EXPECT_TRUE(Platform.HeldBuffers().empty());
  EXPECT_EQ(MODULE_VARIABLE(Module, SMRAM_RANGE_TABLE).Descriptors, nullptr);
  EXPECT_EQ(SleepHandlersIntoModule(), 0u);
  EXPECT_EQ(NotificationsIntoModule(), 0u);
}

const auto NoPchSetup = [](sim::Platform &P) {
  P.RemoveVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR);
};
const auto RegisterFails = [](sim::Platform &P) { P.Fail(Service::SxRegister, EFI_DEVICE_ERROR); };
const auto NoSupportService = [](sim::Platform &P) {
  P.WithdrawSmmProtocol(sim::guids::SUPPORT_SERVICE);
};

INSTANTIATE_TEST_SUITE_P(
    Pairs, TwoFaults,
    ::testing::Values(
        TwoFaultsCase{"NoFaultThenNoPchSetup", [](sim::Platform &) {}, NoPchSetup, EFI_NOT_FOUND},
        TwoFaultsCase{"FillFailsThenNoPchSetup",
                      [](sim::Platform &P) { P.CapabilitiesFillStatus = EFI_DEVICE_ERROR; },
                      NoPchSetup, EFI_DEVICE_ERROR},
        TwoFaultsCase{"FillFailsThenRegisterFails",
                      [](sim::Platform &P) { P.CapabilitiesFillStatus = EFI_DEVICE_ERROR; },
                      RegisterFails, EFI_DEVICE_ERROR},
        TwoFaultsCase{"RangesMissTheTableThenNoPchSetup",
                      [](sim::Platform &P) { P.SmramDescriptors = {A}; }, NoPchSetup,
                      EFI_NOT_FOUND},
        TwoFaultsCase{"RangesMissTheTableThenNoSupportService",
                      [](sim::Platform &P) {
                        P.SmramDescriptors = {A, B};
                      },
                      NoSupportService, EFI_NOT_FOUND},
        TwoFaultsCase{"FillReportsNothingThenRegisterFails",
                      [](sim::Platform &P) { P.CapabilitiesReportedSize = 0; }, RegisterFails,
                      EFI_INVALID_PARAMETER},
        TwoFaultsCase{
            "PoolEmptyThenNoPchSetup",
            [](sim::Platform &P) { P.Fail(Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES); },
            NoPchSetup, EFI_OUT_OF_RESOURCES}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Scenario, SuccessfulLoadKeepsTheTable) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const auto &Table = MODULE_VARIABLE(Module, SMRAM_RANGE_TABLE);
  EXPECT_EQ(Platform.HeldBuffers(), std::vector<const VOID *>{Table.Descriptors});
  EXPECT_EQ(Table.Count, 1u);
}

namespace {

// One firmware call of a load: the service and which of its calls it was (from 1).
struct CallSite {
  Service Which;
  unsigned Nth;
  std::string Text;
};

std::vector<CallSite> CallSites(const sim::Trace &Log) {
  std::vector<CallSite> Sites;
  std::map<Service, unsigned> Seen;
  for (const sim::Event *E : Log.Calls()) Sites.push_back({E->Which, ++Seen[E->Which], E->Text()});
  return Sites;
}

// What a load returns when one call fails: initialisers go on whatever fails in them, but for
// the range table's pool and fill, without which the SMRAM ranges reported stay unknown; in the
// driver entry a failed variable read gives EFI_NOT_FOUND, an InSmm that does not answer counts
// as outside SMM, and every other error comes back unchanged.
EFI_STATUS ExpectedStatus(const CallSite &Failed, bool InInitializers, EFI_STATUS Injected) {
  const bool TableLost = Failed.Which == Service::SmmAllocatePool ||
                         (Failed.Which == Service::GetCapabilities && Failed.Nth == 2);
  if (InInitializers) return TableLost ? Injected : EFI_SUCCESS;
  if (Failed.Which == Service::InSmm) return EFI_SUCCESS;
  if (Failed.Which == Service::GetVariable || Failed.Which == Service::SmmGetVariable) {
    return EFI_NOT_FOUND;
  }
  return Injected;
}

// Careless: a failed protocol lookup leaves the caller's slot as it was.
void EveryCallFailingInTurn(bool InSmm, bool Careless = false) {
  // The calls of a successful load, and how many of them the initialisers make.
  std::vector<CallSite> Sites;
  size_t InitializerCalls = 0;
  {
    sim::Platform Platform;
    Platform.InSmm = InSmm;
    sim::Module Module = ModuleUnderTest();
    MODULE_FUNCTION(Module, RunLoadInitializers)(Platform.ImageHandle(), Platform.SystemTable());
    InitializerCalls = Platform.Log.Calls().size();
  }
  {
    sim::Platform Platform;
    Platform.InSmm = InSmm;
    sim::Module Module = ModuleUnderTest();
    ASSERT_EQ(Module.Load(Platform), EFI_SUCCESS);
    Sites = CallSites(Platform.Log);
  }
  ASSERT_GT(Sites.size(), InitializerCalls);

  for (size_t i = 0; i < Sites.size(); ++i) {
    const CallSite &Site = Sites[i];
    SCOPED_TRACE("failing call " + std::to_string(i) + ": " + Site.Text);
    sim::Platform Platform;
    Platform.InSmm = InSmm;
    Platform.LocateFailureLeavesSlot = Careless;
    sim::Module Module = ModuleUnderTest();
    Platform.Fail(Site.Which, EFI_DEVICE_ERROR, Site.Nth);
    const EFI_STATUS Status = Module.Load(Platform);
    EXPECT_EQ(Status, ExpectedStatus(Site, i < InitializerCalls, EFI_DEVICE_ERROR));

    EXPECT_TRUE(Platform.PoolFaults.empty()) << Platform.PoolFaults.front();
    const auto &Table = MODULE_VARIABLE(Module, SMRAM_RANGE_TABLE);
    if (EFI_ERROR(Status)) {
      for (const auto &[Address, Buffer] : Platform.PoolBuffers()) {
        EXPECT_EQ(Buffer.Releases, std::vector<Pool>{Buffer.Origin}) << Address;
      }
      EXPECT_EQ(SleepHandlersInto(Platform, Module), 0u);
      EXPECT_EQ(NotificationsInto(Platform, Module), 0u);
    } else {
      const auto Held = Platform.HeldBuffers();
      EXPECT_LE(Held.size(), 1u);
      if (!Held.empty()) {
        EXPECT_EQ(Held[0], Table.Descriptors);
      }
    }
  }
}

}  // namespace

TEST(FailingCalls, EveryCallOfALoadInSmm) { EveryCallFailingInTurn(true); }
TEST(FailingCalls, EveryCallOfALoadOutsideSmm) { EveryCallFailingInTurn(false); }
TEST(FailingCalls, EveryCallOfALoadInSmmOnACarelessFirmware) { EveryCallFailingInTurn(true, true); }

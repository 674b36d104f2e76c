// SPDX-License-Identifier: BSD-2-Clause-Patent
// The load path on the simulated platform: from the image entry to the soft-off handler.
#include <algorithm>

#include "board/SoftOffPad.h"
#include "entry/Entry.h"
#include "services/DriverServices.h"
#include "tests/Scenario.h"

using sim::Service;

namespace {

std::vector<std::string> EventTexts(const sim::Trace &Log) {
  std::vector<std::string> Texts;
  for (const sim::Event &E : Log.Events()) Texts.push_back(E.Text());
  return Texts;
}

}  // namespace

TEST_F(Scenario, LoadInSmmMakesTheCallsInOrder) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(EventTexts(Platform.Log),
            (std::vector<std::string>{
                // SMST capture
                "LocateProtocol(SmmBase2) = 0",
                "GetSmstLocation() = 0",
                // SMRAM range table: the size, then the descriptors into an SMM pool buffer
                "LocateProtocol(SmmAccess2) = 0",
                "GetCapabilities(size) = 0x8000000000000005",
                "SmmAllocatePool(32) = 0",
                "GetCapabilities(fill) = 0",
                // SPI device check: nothing decodes the configuration mirror
                "MemRead16 0xfe033002 = 0xffff",
                // exit-boot-services notification
                "LocateProtocol(SmmBase2) = 0",
                "InSmm() = 0",
                "GetSmstLocation() = 0",
                "SmmRegisterProtocolNotify(ExitBootServicesNotify) = 0",
                // driver-library bootstrap
                "LocateProtocol(SmmBase2) = 0",
                "InSmm() = 0",
                "GetSmstLocation() = 0",
                "SmmLocateProtocol(SupportService) = 0",
                // the option, through the SMM copy of the runtime services
                "SmmGetVariable(PchSetup, PchSetupVendor) = 0",
                // the handler, registered in SMM
                "LocateProtocol(SmmBase2) = 0",
                "InSmm() = 0",
                "GetSmstLocation() = 0",
                "LocateProtocol(SmmBase2) = 0",
                "GetSmstLocation() = 0",
                "SmmLocateProtocol(SxDispatch2) = 0",
                "SxRegister(S5 entry) = 0",
            }));
  ASSERT_EQ(Platform.SleepHandlers().size(), 1u);
  EXPECT_EQ(Platform.SleepHandlers()[0].Context.Type, SxS5);
  EXPECT_EQ(Platform.SleepHandlers()[0].Context.Phase, SxEntry);
  EXPECT_EQ(SleepHandlersIntoModule(), 1u);
  EXPECT_EQ(NotificationsIntoModule(), 1u);
}

// A failed load undoes its initialisers in reverse: the notification is cancelled before the
// range table goes back to the SMM pool, and nothing follows.
TEST_F(Scenario, FailedLoadUndoesInReverseOrder) {
  Platform.RemoveVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR);
  ASSERT_EQ(Load(), EFI_NOT_FOUND);
  const std::vector<std::string> Texts = EventTexts(Platform.Log);
  const auto Read = std::find(Texts.begin(), Texts.end(),
                              "SmmGetVariable(PchSetup, PchSetupVendor) = 0x800000000000000e");
  ASSERT_NE(Read, Texts.end());
  EXPECT_EQ(std::vector<std::string>(Read + 1, Texts.end()),
            (std::vector<std::string>{
                "SmmRegisterProtocolNotify(ExitBootServicesNotify, cancel) = 0",
                "SmmFreePool() = 0",
            }));
}

// The ExitBootServicesNotify stage registers only when InSmm answers TRUE, even where the firmware
// would hand out an SMST anyway.
struct NotifyCase {
  const char *Name;
  std::function<void(sim::Platform &)> Arrange;
  friend void PrintTo(const NotifyCase &C, std::ostream *Out) { *Out << C.Name; }
};

class NoExitBootServicesNotify : public Scenario,
                                 public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NoExitBootServicesNotify, WhenNotInSmm) {
  GetParam().Arrange(Platform);
  MODULE_FUNCTION(Module, RunLoadInitializers)(Platform.ImageHandle(), Platform.SystemTable());
  EXPECT_EQ(CallsOf(Platform.Log, Service::SmmRegisterProtocolNotify), 0u);
  EXPECT_EQ(NotificationsIntoModule(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    InSmm, NoExitBootServicesNotify,
    ::testing::Values(NotifyCase{"AnswersFalse",
                                 [](sim::Platform &P) {
                                   P.InSmm = false;
                                   P.SmstOutsideSmm = true;
                                 }},
                      NotifyCase{"Fails",
                                 [](sim::Platform &P) { P.Fail(Service::InSmm, EFI_UNSUPPORTED); }},
                      // A protocol installed with a NULL interface, as a tag GUID may be.
                      NotifyCase{"SmmBaseWithoutInterface",
                                 [](sim::Platform &P) {
                                   P.WithdrawBootProtocol(sim::guids::SMM_BASE2);
                                   P.PublishBootProtocol(sim::guids::SMM_BASE2, nullptr);
                                 }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Scenario, ExitBootServicesNotificationDoesNothing) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Platform.Log.Clear();
  EXPECT_EQ(Platform.InstallSmmProtocol(sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, nullptr),
            std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_TRUE(Platform.Log.Events().empty());
  EXPECT_EQ(NotificationsIntoModule(), 1u);
}

// A debug output whose transmitter never gets ready holds up nothing: the load and the S5 entry
// do their work, and no line is written (the DEBUG log waits one byte's bound, then is silent).
TEST_F(Scenario, AnOutputThatNeverTakesAByteHoldsNothingUp) {
  Platform.Uart().NeverReady = true;
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Platform.Log.Clear();
  EXPECT_EQ(Platform.EnterSleepState(SxS5, SxEntry), std::vector<EFI_STATUS>{EFI_SUCCESS});
  ASSERT_EQ(Platform.Log.Events().size(), 1u);
  EXPECT_EQ(Platform.Log.Events()[0].Address, PAD_REGISTER);
  EXPECT_TRUE(Platform.Uart().Output.Lines().empty());
  EXPECT_LE(Platform.Uart().StatusReads, 20000u);  // a byte's bound, then its line end's
}

struct PadCase {
  UINT8 Option;
  UINT32 Written;
  friend void PrintTo(const PadCase &C, std::ostream *Out) { *Out << int(C.Option); }
};

class SoftOffPad : public Scenario, public ::testing::WithParamInterface<PadCase> {};

TEST_P(SoftOffPad, EverySoftOffEntryWritesThePadOnceWithoutReadingIt) {
  SetPchSetup(PCH_SETUP_SIZE, GetParam().Option);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  for (int Entry = 0; Entry < 3; ++Entry) {
    Platform.Log.Clear();
    EXPECT_EQ(Platform.EnterSleepState(SxS5, SxEntry), std::vector<EFI_STATUS>{EFI_SUCCESS});
    ASSERT_EQ(Platform.Log.Events().size(), 1u);
    const sim::Event &Write = Platform.Log.Events()[0];
    EXPECT_EQ(Write.Kind, sim::Access::MemWrite);
    EXPECT_EQ(Write.Width, 32u);
    EXPECT_EQ(Write.Address, PAD_REGISTER);
    EXPECT_EQ(Write.Value, GetParam().Written);
  }
  // No other sleep state or phase reaches the handler.
  Platform.Log.Clear();
  EXPECT_TRUE(Platform.EnterSleepState(SxS5, SxExit).empty());
  EXPECT_TRUE(Platform.EnterSleepState(SxS3, SxEntry).empty());
  EXPECT_TRUE(Platform.Log.Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Options, SoftOffPad,
                         ::testing::Values(PadCase{0x00, 0x04000200}, PadCase{0x01, 0x04000201},
                                           PadCase{0xFF, 0x04000201}),
                         [](const auto &Info) {
                           return "Option" + std::to_string(Info.param.Option);
                         });

struct SetupSizeCase {
  UINTN Size;
  UINT8 Option;
  UINT32 Written;
  friend void PrintTo(const SetupSizeCase &C, std::ostream *Out) { *Out << C.Size; }
};

class PchSetupSize : public Scenario, public ::testing::WithParamInterface<SetupSizeCase> {};

// A variable that stops short of the option byte leaves it 0, whatever the buffer held: the
// platform fills the buffer beyond the variable's data with 0x01.
TEST_P(PchSetupSize, OptionComesOnlyFromTheVariable) {
  SetPchSetup(GetParam().Size, GetParam().Option);
  Platform.VariableBufferFill = 0x01;
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(MODULE_VARIABLE(Module, SoftOffPadOption), GetParam().Option);
  Platform.Log.Clear();
  Platform.EnterSleepState(SxS5, SxEntry);
  ASSERT_EQ(Platform.Log.Events().size(), 1u);
  EXPECT_EQ(Platform.Log.Events()[0].Value, GetParam().Written);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PchSetupSize,
    ::testing::Values(SetupSizeCase{2208, 0x5A, 0x04000201}, SetupSizeCase{2206, 0x01, 0x04000201},
                      SetupSizeCase{2206, 0x00, 0x04000200}, SetupSizeCase{2205, 0x00, 0x04000200},
                      SetupSizeCase{16, 0x00, 0x04000200}, SetupSizeCase{0, 0x00, 0x04000200}),
    [](const auto &Info) {
      return "Bytes" + std::to_string(Info.param.Size) + "Option" +
             std::to_string(Info.param.Option);
    });

struct VariablePathCase {
  unsigned Fillers;
  bool WithRuntimeTable;
  Service Used;
  friend void PrintTo(const VariablePathCase &C, std::ostream *Out) { *Out << C.Fillers; }
};

class VariablePath : public Scenario, public ::testing::WithParamInterface<VariablePathCase> {};

TEST_P(VariablePath, ReadsThroughTheSmmCopyWhenPublished) {
  Platform.SetSmmConfiguration(GetParam().Fillers, GetParam().WithRuntimeTable);
  SetPchSetup(PCH_SETUP_SIZE, 1);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Service Other =
      GetParam().Used == Service::GetVariable ? Service::SmmGetVariable : Service::GetVariable;
  EXPECT_EQ(CallsOf(Platform.Log, GetParam().Used), 1u);
  EXPECT_EQ(CallsOf(Platform.Log, Other), 0u);
  EXPECT_EQ(MODULE_VARIABLE(Module, DRIVER_SERVICES).RuntimeServices,
            GetParam().Used == Service::GetVariable ? Platform.SystemTable()->RuntimeServices
                                                    : Platform.SmmRuntimeServices());
  EXPECT_EQ(MODULE_VARIABLE(Module, SoftOffPadOption), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, VariablePath,
    ::testing::Values(VariablePathCase{2, true, Service::SmmGetVariable},
                      VariablePathCase{0, true, Service::SmmGetVariable},
                      // decoys differ from the runtime table's GUID in the last byte only
                      VariablePathCase{3, false, Service::GetVariable},
                      VariablePathCase{0, false, Service::GetVariable}),
    [](const auto &Info) {
      return std::to_string(Info.param.Fillers) + "Others" +
             (Info.param.WithRuntimeTable ? "ThenSmmRuntime" : "Only");
    });

// Of several entries under the runtime table's GUID, the first is the SMM runtime services.
TEST_F(Scenario, FirstSmmRuntimeTableWins) {
  EFI_RUNTIME_SERVICES Later = *Platform.SmmRuntimeServices();
  Platform.SetSmmConfiguration({{sim::Platform::DecoyGuid(0), Platform.DecoyRuntimeServices()},
                                {sim::guids::SMM_RUNTIME_TABLE, Platform.SmmRuntimeServices()},
                                {sim::guids::SMM_RUNTIME_TABLE, &Later}});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(MODULE_FUNCTION(Module, FindSmmRuntimeServices)(), Platform.SmmRuntimeServices());
  EXPECT_EQ(MODULE_VARIABLE(Module, DRIVER_SERVICES).RuntimeServices,
            Platform.SmmRuntimeServices());
}

TEST_F(Scenario, NoSmmRuntimeServicesBeforeTheBootstrap) {
  EXPECT_EQ(MODULE_FUNCTION(Module, FindSmmRuntimeServices)(), nullptr);
  EXPECT_TRUE(Platform.Log.Events().empty());
}

// A PchSetup that ends before the option's offset reads fine and gives option 0 (the pad low);
// the DEBUG log says so, with the variable's size and the offset.
TEST_F(Scenario, ShortPchSetupGivesOptionZeroAndSaysSo) {
  Platform.VariableBufferFill = 0x5A;  // what the buffer past the data would give
  SetPchSetup(100, 0, 1);
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(MODULE_VARIABLE(Module, SoftOffPadOption), 0);
  Platform.EnterSleepState(SxS5, SxEntry);
  EXPECT_EQ(Platform.Log.Events().back().Text(), "MemWrite32 0xfd6e0800 = 0x4000200");
  if (!WritesDebugLog(Module)) return;
  const std::vector<std::string> Lines = DebugLines(Platform);
  EXPECT_NE(std::find(Lines.begin(), Lines.end(),
                      "PchSetup shorter than the option: size 0x64, offset 0x89D"),
            Lines.end());
}

TEST_F(Scenario, OutsideSmmStoresTheOptionOnly) {
  Platform.InSmm = false;
  SetPchSetup(PCH_SETUP_SIZE, 1);
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(MODULE_VARIABLE(Module, SoftOffPadOption), 1);
  EXPECT_EQ(CallsOf(Platform.Log, Service::GetVariable), 1u);
  EXPECT_EQ(CallsOf(Platform.Log, Service::SmmLocateProtocol), 0u);
  EXPECT_TRUE(Platform.SleepHandlers().empty());
  EXPECT_TRUE(Platform.ActiveNotifications().empty());
}

struct FailedLoadCase {
  const char *Name;
  std::function<void(sim::Platform &)> Arrange;
  EFI_STATUS Status;
  bool VariableRead;
  friend void PrintTo(const FailedLoadCase &C, std::ostream *Out) { *Out << C.Name; }
};

class FailedLoad : public Scenario, public ::testing::WithParamInterface<FailedLoadCase> {};

// The module returns the driver entry's status; on an error nothing stays registered into it.
// A warning is a success: the handler registered with it stays.
TEST_P(FailedLoad, ReturnsTheStatusAndLeavesNothingRegistered) {
  GetParam().Arrange(Platform);
  EXPECT_EQ(Load(), GetParam().Status);
  EXPECT_EQ(CallsOf(Platform.Log, Service::SmmGetVariable) > 0, GetParam().VariableRead);
  const bool Failed = EFI_ERROR(GetParam().Status);
  EXPECT_EQ(SleepHandlersIntoModule(), Failed ? 0u : 1u);
  EXPECT_EQ(NotificationsIntoModule(), Failed ? 0u : 1u);
}

constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedLoad,
    ::testing::Values(
        FailedLoadCase{
            "PchSetupAbsent",
            [](sim::Platform &P) { P.RemoveVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR); },
            EFI_NOT_FOUND, true},
        FailedLoadCase{"PchSetupTooLarge",
                       [](sim::Platform &P) {
                         P.SetVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR, 7,
                                       std::vector<UINT8>(2209, 1));
                       },
                       EFI_NOT_FOUND, true},
        FailedLoadCase{"VariableReadFails",
                       [](sim::Platform &P) { P.Fail(Service::SmmGetVariable, EFI_DEVICE_ERROR); },
                       EFI_NOT_FOUND, true},
        FailedLoadCase{"SupportServiceAbsent",
                       [](sim::Platform &P) { P.WithdrawSmmProtocol(sim::guids::SUPPORT_SERVICE); },
                       EFI_NOT_FOUND, false},
        FailedLoadCase{
            "SxDispatchAbsent",
            [](sim::Platform &P) { P.WithdrawSmmProtocol(sim::guids::SMM_SX_DISPATCH2); },
            EFI_NOT_FOUND, true},
        FailedLoadCase{"RegisterFails",
                       [](sim::Platform &P) { P.Fail(Service::SxRegister, EFI_OUT_OF_RESOURCES); },
                       EFI_OUT_OF_RESOURCES, true},
        FailedLoadCase{
            "RegisterWarns",
            [](sim::Platform &P) { P.Fail(Service::SxRegister, EFI_WARN_BUFFER_TOO_SMALL); },
            EFI_WARN_BUFFER_TOO_SMALL, true},
        FailedLoadCase{"SmmBaseAbsent",
                       [](sim::Platform &P) { P.WithdrawBootProtocol(sim::guids::SMM_BASE2); },
                       EFI_NOT_FOUND, false},
        FailedLoadCase{"SmmBaseOfANullInterface",
                       [](sim::Platform &P) {
                         P.WithdrawBootProtocol(sim::guids::SMM_BASE2);
                         P.PublishBootProtocol(sim::guids::SMM_BASE2, nullptr);
                       },
                       EFI_NOT_FOUND, false},
        FailedLoadCase{"SxDispatchOfANullInterface",
                       [](sim::Platform &P) {
                         P.WithdrawSmmProtocol(sim::guids::SMM_SX_DISPATCH2);
                         P.InstallSmmProtocol(sim::guids::SMM_SX_DISPATCH2, nullptr);
                       },
                       EFI_NOT_FOUND, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The driver library on its own: what it keeps, and what it looks up again. A second system
// table, with service tables of its own, replaces none of the first one's references.
class DriverLibrary : public Scenario, public ::testing::WithParamInterface<bool> {};

TEST_P(DriverLibrary, KeepsTheFirstSystemTable) {
  Platform.InSmm = GetParam();
  auto Init = MODULE_FUNCTION(Module, InitDriverServices);
  auto &Services = MODULE_VARIABLE(Module, DRIVER_SERVICES);
  EFI_BOOT_SERVICES OtherBoot = *Platform.SystemTable()->BootServices;
  EFI_RUNTIME_SERVICES OtherRuntime = *Platform.SystemTable()->RuntimeServices;
  EFI_SYSTEM_TABLE Other = *Platform.SystemTable();
  Other.BootServices = &OtherBoot;
  Other.RuntimeServices = &OtherRuntime;
  ASSERT_EQ(Init(Platform.ImageHandle(), Platform.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(Init(Platform.ImageHandle(), &Other), EFI_SUCCESS);
  EXPECT_EQ(Services.SystemTable, Platform.SystemTable());
  EXPECT_EQ(Services.BootServices, Platform.SystemTable()->BootServices);
  EXPECT_EQ(Services.RuntimeServices,
            GetParam() ? Platform.SmmRuntimeServices() : Platform.SystemTable()->RuntimeServices);
  EXPECT_EQ(Services.Smst, GetParam() ? Platform.Smst() : nullptr);
  EXPECT_EQ(CallsOf(Platform.Log, Service::LocateProtocol), 1u);  // SmmBase2 is kept
  EXPECT_EQ(CallsOf(Platform.Log, Service::SmmLocateProtocol),
            GetParam() ? 1u : 0u);  // and so is the service
}

INSTANTIATE_TEST_SUITE_P(Smm, DriverLibrary, ::testing::Bool(),
                         [](const auto &Info) { return Info.param ? "InSmm" : "OutsideSmm"; });

TEST_F(Scenario, DriverLibraryOutsideSmmSetsUpNothingElse) {
  Platform.InSmm = false;
  auto &Services = MODULE_VARIABLE(Module, DRIVER_SERVICES);
  EXPECT_EQ(MODULE_FUNCTION(Module, InitDriverServices)(nullptr, Platform.SystemTable()),
            EFI_SUCCESS);
  EXPECT_NE(Services.SmmBase2, nullptr);
  EXPECT_EQ(Services.Smst, nullptr);
  EXPECT_EQ(Services.SupportService, nullptr);
  EXPECT_EQ(Services.RuntimeServices, Platform.SystemTable()->RuntimeServices);
}

TEST_F(Scenario, DriverLibraryRetriesAMissingSupportService) {
  Platform.WithdrawSmmProtocol(sim::guids::SUPPORT_SERVICE);
  auto Init = MODULE_FUNCTION(Module, InitDriverServices);
  auto &Services = MODULE_VARIABLE(Module, DRIVER_SERVICES);
  EXPECT_EQ(Init(nullptr, Platform.SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(Services.SupportService, nullptr);
  EXPECT_EQ(Init(nullptr, Platform.SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(CallsOf(Platform.Log, Service::SmmLocateProtocol), 2u);
}

namespace {
int FunctionRuns = 0;
EFI_STATUS EFIAPI CountRun(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ++FunctionRuns;
  return EFI_SUCCESS;
}
}  // namespace

TEST_F(Scenario, RunWhenInSmmLocatesTheSmmBaseAnew) {
  auto Init = MODULE_FUNCTION(Module, InitDriverServices);
  auto Run = MODULE_FUNCTION(Module, RunWhenInSmm);
  FunctionRuns = 0;
  ASSERT_EQ(Init(nullptr, Platform.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Run(nullptr, Platform.SystemTable(), CountRun), EFI_SUCCESS);
  EXPECT_EQ(FunctionRuns, 1);
  EXPECT_EQ(CallsOf(Platform.Log, Service::LocateProtocol), 2u);
  Platform.InSmm = false;
  EXPECT_EQ(Run(nullptr, Platform.SystemTable(), CountRun), EFI_SUCCESS);
  EXPECT_EQ(FunctionRuns, 1);
  Platform.InSmm = true;
  Platform.Fail(Service::LocateProtocol, EFI_NOT_FOUND);
  EXPECT_EQ(Run(nullptr, Platform.SystemTable(), CountRun), EFI_NOT_FOUND);
  EXPECT_EQ(FunctionRuns, 1);
}

// Every place that calls through a located interface: a NULL one (a tag GUID's installation)
// counts as the protocol not found, and nothing calls through it.
struct NullInterfaceCase {
  const char *Name;
  std::function<void(sim::Platform &)> MakeNull;  // after the driver library's first bootstrap
  std::function<EFI_STATUS(const sim::Module &, sim::Platform &)> Call;
  friend void PrintTo(const NullInterfaceCase &C, std::ostream *Out) { *Out << C.Name; }
};

class NullInterface : public Scenario, public ::testing::WithParamInterface<NullInterfaceCase> {};

namespace {
void NullSmmBase(sim::Platform &P) {
  P.WithdrawBootProtocol(sim::guids::SMM_BASE2);
  P.PublishBootProtocol(sim::guids::SMM_BASE2, nullptr);
}
}  // namespace

TEST_P(NullInterface, CountsAsTheProtocolNotFound) {
  auto &Services = MODULE_VARIABLE(Module, DRIVER_SERVICES);
  ASSERT_EQ(MODULE_FUNCTION(Module, InitDriverServices)(nullptr, Platform.SystemTable()),
            EFI_SUCCESS);
  GetParam().MakeNull(Platform);
  Services.SmmBase2 = nullptr;  // so that InitDriverServices locates it again
  FunctionRuns = 0;
  EXPECT_EQ(GetParam().Call(Module, Platform), EFI_NOT_FOUND);
  EXPECT_EQ(FunctionRuns, 0);
  EXPECT_EQ(SleepHandlersIntoModule(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Places, NullInterface,
    ::testing::Values(NullInterfaceCase{"InitDriverServices", NullSmmBase,
                                        [](const sim::Module &M, sim::Platform &P) {
                                          return MODULE_FUNCTION(M, InitDriverServices)(
                                              nullptr, P.SystemTable());
                                        }},
                      NullInterfaceCase{"RunWhenInSmm", NullSmmBase,
                                        [](const sim::Module &M, sim::Platform &P) {
                                          return MODULE_FUNCTION(M, RunWhenInSmm)(
                                              nullptr, P.SystemTable(), CountRun);
                                        }},
                      NullInterfaceCase{"RegisterSoftOffHandlerSmmBase", NullSmmBase,
                                        [](const sim::Module &M, sim::Platform &P) {
                                          return MODULE_FUNCTION(M, RegisterSoftOffHandler)(
                                              nullptr, P.SystemTable());
                                        }},
                      NullInterfaceCase{"RegisterSoftOffHandlerSxDispatch",
                                        [](sim::Platform &P) {
                                          P.WithdrawSmmProtocol(sim::guids::SMM_SX_DISPATCH2);
                                          P.InstallSmmProtocol(sim::guids::SMM_SX_DISPATCH2,
                                                               nullptr);
                                        },
                                        [](const sim::Module &M, sim::Platform &P) {
                                          return MODULE_FUNCTION(M, RegisterSoftOffHandler)(
                                              nullptr, P.SystemTable());
                                        }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

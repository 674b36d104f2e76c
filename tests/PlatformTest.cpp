// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated platform itself, where it stands in for firmware behaviour the module meets:
// pool releases, failed protocol lookups, notification handles and injected warnings.
#include <gtest/gtest.h>

#include "sim/Console.h"
#include "sim/Guids.h"
#include "sim/Platform.h"

using sim::Pool;
using sim::Service;

namespace {
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
}  // namespace

// As a PI core: a buffer released to the other pool, or twice, is refused and stays held.
TEST(PlatformPools, RefuseAWrongOrSecondRelease) {
  sim::Platform P;
  VOID *Boot = P.AllocateBootBuffer(32);
  VOID *Smm = nullptr;
  ASSERT_EQ(P.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 32, &Smm), EFI_SUCCESS);
  EXPECT_EQ(P.Smst()->SmmFreePool(Boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.SystemTable()->BootServices->FreePool(Smm), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.HeldBuffers().size(), 2u);
  EXPECT_EQ(P.PoolFaults.size(), 2u);
  EXPECT_EQ(P.Smst()->SmmFreePool(Smm), EFI_SUCCESS);
  EXPECT_EQ(P.Smst()->SmmFreePool(Smm), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.PoolBuffers().at(Smm).Releases, std::vector<Pool>{Pool::Smm});
  EXPECT_EQ(P.PoolFaults.size(), 3u);
}

// A failed lookup empties the slot, as a PI core does; a careless firmware leaves it.
TEST(PlatformLookups, FailedLookupEmptiesTheSlotUnlessCareless) {
  for (bool Careless : {false, true}) {
    sim::Platform P;
    P.LocateFailureLeavesSlot = Careless;
    P.Fail(Service::LocateProtocol, EFI_DEVICE_ERROR);
    P.Fail(Service::SmmLocateProtocol, EFI_DEVICE_ERROR);
    VOID *Boot = &P, *Smm = &P;
    EXPECT_EQ(
        P.SystemTable()->BootServices->LocateProtocol(&sim::guids::SMM_BASE2, nullptr, &Boot),
        EFI_DEVICE_ERROR);
    EXPECT_EQ(P.Smst()->SmmLocateProtocol(&sim::guids::SUPPORT_SERVICE, nullptr, &Smm),
              EFI_DEVICE_ERROR);
    EXPECT_EQ(Boot, Careless ? static_cast<VOID *>(&P) : nullptr) << Careless;
    EXPECT_EQ(Smm, Careless ? static_cast<VOID *>(&P) : nullptr) << Careless;
  }
}

namespace {
std::vector<EFI_HANDLE> Handles;
EFI_STATUS EFIAPI Note(const EFI_GUID *, VOID *, EFI_HANDLE Handle) {
  Handles.push_back(Handle);
  return EFI_SUCCESS;
}
}  // namespace

// A notification gets the handle the protocol was installed on, a new one per installation.
TEST(PlatformNotifications, GetTheHandleOfTheInstallation) {
  sim::Platform P;
  VOID *Registration = nullptr;
  ASSERT_EQ(
      P.Smst()->SmmRegisterProtocolNotify(&sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, Note, &Registration),
      EFI_SUCCESS);
  Handles.clear();
  P.InstallSmmProtocol(sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, nullptr);
  P.InstallSmmProtocol(sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, nullptr);
  ASSERT_EQ(Handles.size(), 2u);
  EXPECT_NE(Handles[0], nullptr);
  EXPECT_NE(Handles[0], Handles[1]);
}

// An injected warning lets the service do its work; an injected error stops it.
TEST(PlatformFailures, AWarningStillDoesTheWork) {
  sim::Platform P;
  P.Fail(Service::SmmAllocatePool, EFI_WARN_WRITE_FAILURE, 1);
  P.Fail(Service::SmmAllocatePool, EFI_DEVICE_ERROR, 2);
  VOID *First = nullptr, *Second = nullptr;
  EXPECT_EQ(P.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &First), EFI_WARN_WRITE_FAILURE);
  EXPECT_NE(First, nullptr);
  EXPECT_EQ(P.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Second), EFI_DEVICE_ERROR);
  EXPECT_EQ(Second, nullptr);
  EXPECT_EQ(P.PoolBuffers().size(), 1u);
}

// A console line ends at CR LF (or LF alone); a CR anywhere else is kept in the line, so that
// a check of the line's characters sees a stray one.
TEST(PlatformConsole, KeepsAStrayCarriageReturn) {
  sim::Trace Log;
  sim::ConsoleOutput Out(Log);
  for (char C : std::string("ab\rc\r\nnext\n")) Out.Put(static_cast<UINT8>(C));
  ASSERT_EQ(Out.Lines().size(), 2u);
  EXPECT_EQ(Out.Lines()[0].Text, "ab\rc");
  EXPECT_EQ(Out.Lines()[1].Text, "next");
}

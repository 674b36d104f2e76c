// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated platform: the firmware and hardware the module meets in an SMM core, on the host.
// One instance is current at a time; the module's firmware calls and hardware accesses reach it.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/Smm.h"
#include "sim/Bus.h"
#include "sim/Console.h"
#include "sim/Pch.h"
#include "sim/Trace.h"

namespace sim {

enum class Pool { Smm, Boot };

// Every pool buffer handed out, where it came from and the releases its pool accepted.
struct PoolBuffer {
  Pool Origin;
  UINTN Size;
  std::vector<Pool> Releases;
};

struct SleepHandler {
  EFI_SMM_HANDLER_ENTRY_POINT2 Function;
  EFI_SMM_SX_REGISTER_CONTEXT Context;
};

struct Notification {
  EFI_GUID Protocol;
  EFI_SMM_NOTIFY_FN Function;
};

// A range of host memory the platform hands the module, at the same address for an emulated
// image.
struct MemoryRange {
  UINT64 Base;
  UINT64 Size;
  const char *Name;  // what a message calls it
};

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  static Platform &Current();

  // Where the module's code may reach: the firmware tables and protocols, the two pools (all
  // page-aligned host memory), and the windows of the devices on the bus.
  std::vector<MemoryRange> MemoryForModule() const;
  // The pages of the devices the module's registers lie in, as the layout places them: the pad's,
  // and SPI host controller 1's registers and configuration mirror. Accesses there reach the bus.
  std::vector<MemoryRange> DeviceWindows() const;
  // A copy of Value in firmware memory, where an emulated module can read it too.
  template <class T>
  T *FirmwareCopy(const T &Value) {
    auto *Copy = static_cast<T *>(FirmwareAllocate(sizeof(T), alignof(T)));
    *Copy = Value;
    return Copy;
  }
  // Runs code of the module that the platform calls back (handlers, notifications), named by
  // What: set by an emulated module, which runs every such call itself (a function outside its
  // image is a fault of the run, never a native call). Unset: the host module's, called natively.
  std::function<UINT64(const char *What, const void *Function,
                       const std::vector<UINT64> &Arguments)>
      CallIntoModule;

  // Firmware tables handed to the module.
  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_HANDLE ImageHandle() { return reinterpret_cast<EFI_HANDLE>(0x1AC0DE); }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return &Smst_; }
  EFI_RUNTIME_SERVICES *SmmRuntimeServices() { return &SmmRuntime_; }
  // What the decoy configuration entries point to: runtime services that are neither of the two.
  EFI_RUNTIME_SERVICES *DecoyRuntimeServices() { return &DecoyRuntime_; }

  // What the scenario sets up before the load.
  bool InSmm = true;
  // What InSmm answers on its Nth call (from 1), when set; InSmm itself otherwise.
  std::function<bool(unsigned Call)> InSmmAnswers;
  // A careless firmware: GetSmstLocation answers outside SMM too.
  bool SmstOutsideSmm = false;
  // A careless firmware: a failed (Smm)LocateProtocol leaves the slot as it was, where a PI core
  // sets it to NULL.
  bool LocateFailureLeavesSlot = false;
  // When set, GetVariable first fills the caller's whole buffer with this byte, so that a read
  // of the buffer beyond the data shows up.
  std::optional<UINT8> VariableBufferFill;
  void SetVariable(const std::u16string &Name, const EFI_GUID &Vendor, UINT32 Attributes,
                   std::vector<UINT8> Data);
  void RemoveVariable(const std::u16string &Name, const EFI_GUID &Vendor);
  void PublishBootProtocol(const EFI_GUID &Guid, VOID *Interface);
  void WithdrawBootProtocol(const EFI_GUID &Guid);
  // Installs an SMM protocol on a new handle; registered notifications for it run at once with
  // that handle. Returns their statuses.
  std::vector<EFI_STATUS> InstallSmmProtocol(const EFI_GUID &Guid, VOID *Interface);
  void WithdrawSmmProtocol(const EFI_GUID &Guid);
  // The SMST configuration table: Fillers decoy entries (GUIDs that differ from the SMM runtime
  // table's in the last byte only), then the SMM runtime table when WithRuntimeTable; or any
  // entries at all.
  void SetSmmConfiguration(unsigned Fillers, bool WithRuntimeTable);
  void SetSmmConfiguration(std::vector<EFI_CONFIGURATION_TABLE> Entries);
  static EFI_GUID DecoyGuid(unsigned Index);

  // The SMRAM ranges the access protocol reports, and what it reports for them.
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramDescriptors;
  std::optional<UINTN> CapabilitiesReportedSize;     // a size other than the descriptors' own
  std::optional<EFI_STATUS> CapabilitiesFillStatus;  // a status for the call with a buffer
  UINT64 SmramBase() const;
  UINT64 SmramSize() const;
  EFI_SMRAM_DESCRIPTOR WholeSmram() const;
  // A boot-services pool buffer, as another driver might hand one to the module.
  VOID *AllocateBootBuffer(UINTN Size);

  // The ACPI PM timer, and SPI host controller 1 (absent until attached: nothing decodes).
  PmTimer &Timer() { return *Timer_; }
  SpiHostController &AttachSpiController(UINT16 DeviceId = 0x4B2B);
  // Moves the pad, the PM timer and SPI host controller 1 (attached or not) to a board's places.
  void SetLayout(const DeviceLayout &Layout);
  const DeviceLayout &Layout() const { return Layout_; }
  // The debug outputs: the UART at UART_BASE and QEMU's debug console. A board without the UART
  // (RemoveUart) decodes nothing there: its ports read all ones.
  Uart16550 &Uart() { return *Uart_; }
  DebugConsole &DebugCon() { return *DebugCon_; }
  void RemoveUart();
  void RemoveDebugConsole();  // likewise: its port reads all ones

  // Makes a firmware service fail with Status: every call, or only its Nth call (from 1). An
  // error fails the call; a warning is returned once the service has done its work.
  void Fail(Service Which, EFI_STATUS Status, unsigned Nth = 0);
  // The failures asked for that no call met: the service never called, or not that often, or
  // an earlier failure of the same call taking its place. Each with how often it was called.
  struct UnmetFailure {
    Service Which;
    unsigned Nth, Calls;
  };
  std::vector<UnmetFailure> UnmetFailures() const;

  // Runs the handlers registered for a sleep state and phase; returns their statuses.
  std::vector<EFI_STATUS> EnterSleepState(EFI_SLEEP_TYPE Type, EFI_SLEEP_PHASE Phase);

  // The firmware services, as the tables point to them (the emulator calls them through
  // emulator/ServiceBridge.h).
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Vendor,
                                       UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  static EFI_STATUS EFIAPI SmmGetVariable(const CHAR16 *Name, const EFI_GUID *Vendor,
                                          UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  static EFI_STATUS EFIAPI InSmmService(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This,
                                           EFI_SMM_SYSTEM_TABLE2 **Smst);
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                             VOID **Interface);
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *Protocol,
                                                     EFI_SMM_NOTIFY_FN Function,
                                                     VOID **Registration);
  static EFI_STATUS EFIAPI SmmAllocatePool(UINT32 PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *Size,
                                           EFI_SMRAM_DESCRIPTOR *Map);
  static EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                                      const EFI_SMM_SX_REGISTER_CONTEXT *Context,
                                      EFI_HANDLE *DispatchHandle);

  // What the platform saw.
  Trace Log;
  Bus Hardware{Log};
  const std::vector<SleepHandler> &SleepHandlers() const { return SleepHandlers_; }
  std::vector<Notification> ActiveNotifications() const;
  const std::map<const VOID *, PoolBuffer> &PoolBuffers() const { return PoolBuffers_; }
  // Double releases, wrong pools, unknown buffers: the first MAX_POOL_FAULTS of them, and how
  // many there were in all (a loop of bad releases keeps no more).
  static constexpr size_t MAX_POOL_FAULTS = 64;
  std::vector<std::string> PoolFaults;
  size_t PoolFaultCount = 0;
  std::vector<const VOID *> HeldBuffers() const;

 private:
  struct Variable {
    UINT32 Attributes;
    std::vector<UINT8> Data;
  };
  struct NotifyRegistration {
    EFI_GUID Protocol;
    EFI_SMM_NOTIFY_FN Function;  // NULL once cancelled
  };
  struct Arena;
  struct FirmwareMemory;
  VOID *FirmwareAllocate(UINTN Size, UINTN Alignment);
  void NotePoolFault(const char *Text);
  void MapLayout();
  EFI_STATUS RunSleepHandler(const SleepHandler &H, EFI_HANDLE Handle);
  EFI_STATUS RunNotification(EFI_SMM_NOTIFY_FN Function, const EFI_GUID *Protocol, VOID *Interface,
                             EFI_HANDLE Handle);

  EFI_STATUS Begin(Service Which,
                   std::string Detail);  // records the call, returns an injected status
  EFI_STATUS End(EFI_STATUS Status);     // fills in the status of the last call

  static Platform *Current_;

  EFI_STATUS Locate(Service Which, const std::vector<std::pair<EFI_GUID, VOID *>> &Database,
                    const EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS ReadVariable(Service Which, const CHAR16 *Name, const EFI_GUID *Vendor,
                          UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  EFI_STATUS Release(VOID *Buffer, Pool To);

  // The tables and protocol interfaces live in page-aligned firmware memory of their own.
  std::unique_ptr<FirmwareMemory> Firmware_;
  EFI_SYSTEM_TABLE &SystemTable_;
  EFI_BOOT_SERVICES &BootServices_;
  EFI_RUNTIME_SERVICES &Runtime_;
  EFI_RUNTIME_SERVICES &SmmRuntime_;
  EFI_RUNTIME_SERVICES &DecoyRuntime_;
  EFI_SMM_SYSTEM_TABLE2 &Smst_;
  EFI_SMM_BASE2_PROTOCOL &SmmBase2_;
  EFI_SMM_ACCESS2_PROTOCOL &SmmAccess2_;
  EFI_SMM_SX_DISPATCH2_PROTOCOL &SxDispatch_;
  UINT64 &SupportService_;

  std::map<std::pair<std::u16string, std::string>, Variable> Variables_;
  std::vector<std::pair<EFI_GUID, VOID *>> BootProtocols_;
  std::vector<std::pair<EFI_GUID, VOID *>> SmmProtocols_;
  std::vector<std::unique_ptr<NotifyRegistration>> Notifications_;
  std::vector<SleepHandler> SleepHandlers_;
  UINTN Handles_ = 0;
  std::map<const VOID *, PoolBuffer> PoolBuffers_;
  std::shared_ptr<PmTimer> Timer_ = std::make_shared<PmTimer>();
  std::shared_ptr<Uart16550> Uart_ = std::make_shared<Uart16550>(Log);
  std::shared_ptr<DebugConsole> DebugCon_ = std::make_shared<DebugConsole>(Log);
  std::unique_ptr<SpiHostController> Spi_;
  DeviceLayout Layout_;
  std::shared_ptr<RegisterBlock> Pad_ = std::make_shared<RegisterBlock>();
  std::unique_ptr<Arena> Smram_;
  std::unique_ptr<Arena> BootPool_;

  struct Failure {
    Service Which;
    EFI_STATUS Status;
    unsigned Nth;
    unsigned Met = 0;  // calls it failed
  };
  std::vector<Failure> Failures_;
  std::map<Service, unsigned> CallCounts_;
  std::vector<EFI_STATUS> Warnings_;  // for each call in progress, the warning it is to return
};

}  // namespace sim

// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/Platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/Guids.h"

namespace sim {

namespace {

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;  // "IBI SYST"
constexpr UINT64 SMM_SYSTEM_TABLE_SIGNATURE = 0x5453594D4D53ULL;      // "SMMST"
constexpr UINT32 VARIABLE_ATTRIBUTES = 0x7;  // non-volatile, boot-service and runtime access
constexpr UINTN PCH_SETUP_DEFAULT_SIZE = 0x8A0;

// Holds the GUID's raw bytes so that it can be part of a std::map key. The length is passed
// explicitly because a GUID may contain zero bytes, which would otherwise end the string early.
std::string GuidKey(const EFI_GUID &Guid) {
  return std::string(reinterpret_cast<const char *>(&Guid), sizeof(Guid));
}

// Serves log text only: each character is cut to its low byte, and a null name gives an empty
// string, so ReadVariable can build its log entry before it checks its arguments. Lookups use the
// full 16-bit name.
std::string Narrow(const CHAR16 *Name) {
  std::string Text;
  for (; Name != nullptr && *Name != 0; ++Name) Text += static_cast<char>(*Name);
  return Text;
}

const char *PoolName(Pool Which) { return Which == Pool::Smm ? "the SMM pool" : "the boot pool"; }

// The blocks a platform's firmware memory and pools live in are handed on to the next platform
// when one goes, zeroed as fresh memory would be: platforms one after another then lie at the
// same addresses, which an emulated image keeps mapped.
template <class T>
struct Recycled {
  // Each T has its own list, so a block taken from it always has the right size and alignment for
  // that T, and operator new needs no size check on reuse.
  static std::vector<void *> &Free() {
    static auto *Blocks = new std::vector<void *>;  // kept to the end: blocks stay reachable
    return *Blocks;
  }
  static void *operator new(size_t Size, std::align_val_t Alignment) {
    void *Block = nullptr;
    // The list is last in, first out. A platform's members are destroyed in reverse order, so
    // BootPool_ gives its block back before Smram_; the next platform builds Smram_ first and pops
    // the former SMRAM block, then the former boot pool. Changing the declaration order of the
    // two, or taking from the front, would change which address serves which pool.
    if (!Free().empty()) {
      Block = Free().back();
      Free().pop_back();
    } else {
      // aligned_alloc wants a size that is a multiple of the alignment; sizeof a type is always a
      // multiple of its alignof, so the class types allocated here meet that.
      Block = std::aligned_alloc(static_cast<size_t>(Alignment), Size);
      if (Block == nullptr) throw std::bad_alloc();
    }
    return std::memset(Block, 0, Size);
  }
  static void operator delete(void *Block, std::align_val_t) { Free().push_back(Block); }
};

}  // namespace

// A block of host memory that a pool hands out from, front to back.
struct Platform::Arena : Recycled<Platform::Arena> {
  static constexpr UINTN Size = 0x10000;
  alignas(4096) UINT8 Bytes[Size];
  UINTN Used = 0;

  // Bump allocation: nothing is ever given back to the arena, so a released buffer's address is
  // not handed out again while the platform lives. Release depends on that to recognise a second
  // release.
  VOID *Take(UINTN Length) {
    // Rounds up to 16 so that every buffer starts 16-byte aligned: 1 becomes 16, 16 stays 16 and
    // 20 becomes 32.
    UINTN Rounded = (Length + 15) & ~static_cast<UINTN>(15);
    if (Rounded > Size - Used) return nullptr;
    VOID *Buffer = Bytes + Used;
    // A zero-length request still moves on by 16 bytes, so the next buffer gets an address of its
    // own. PoolBuffers_ is keyed by address, and two buffers at one address would share an entry.
    Used += Rounded == 0 ? 16 : Rounded;
    return Buffer;
  }
  UINT64 Base() const { return reinterpret_cast<UINT64>(Bytes); }
};

// Firmware memory: the tables and interfaces, the SMST configuration table, and room for the
// copies a test makes.
struct Platform::FirmwareMemory : Recycled<Platform::FirmwareMemory> {
  static constexpr UINTN CONFIGURATION_ENTRIES = 32;
  static constexpr UINTN SPARE = 0x2000;
  alignas(4096) EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES Runtime{};
  EFI_RUNTIME_SERVICES SmmRuntime{};
  EFI_RUNTIME_SERVICES DecoyRuntime{};
  EFI_SMM_SYSTEM_TABLE2 Smst{};
  EFI_SMM_BASE2_PROTOCOL SmmBase2{};
  EFI_SMM_ACCESS2_PROTOCOL SmmAccess2{};
  EFI_SMM_SX_DISPATCH2_PROTOCOL SxDispatch{};
  UINT64 SupportService = 0;
  EFI_CONFIGURATION_TABLE Configuration[CONFIGURATION_ENTRIES]{};
  alignas(16) UINT8 Spare[SPARE]{};
  UINTN SpareUsed = 0;
};

Platform *Platform::Current_ = nullptr;

EFI_GUID Platform::DecoyGuid(unsigned Index) {
  EFI_GUID Guid = sim::guids::SMM_RUNTIME_TABLE;
  Guid.Data4[7] ^= static_cast<UINT8>(Index + 1);
  return Guid;
}

// The firmware services are static functions with no platform argument, so this is how each finds
// its state. Aborting names the cause at once, where a null reference would fail somewhere later.
Platform &Platform::Current() {
  if (Current_ == nullptr) {
    std::fprintf(stderr, "sim: the module ran with no platform in place\n");
    std::abort();
  }
  return *Current_;
}

Platform::Platform()
    : Firmware_(new FirmwareMemory),
      SystemTable_(Firmware_->SystemTable),
      BootServices_(Firmware_->BootServices),
      Runtime_(Firmware_->Runtime),
      SmmRuntime_(Firmware_->SmmRuntime),
      DecoyRuntime_(Firmware_->DecoyRuntime),
      Smst_(Firmware_->Smst),
      SmmBase2_(Firmware_->SmmBase2),
      SmmAccess2_(Firmware_->SmmAccess2),
      SxDispatch_(Firmware_->SxDispatch),
      SupportService_(Firmware_->SupportService),
      Smram_(new Arena),
      BootPool_(new Arena) {
  Current_ = this;

  BootServices_.LocateProtocol = LocateProtocol;
  BootServices_.FreePool = FreePool;
  Runtime_.GetVariable = GetVariable;
  SmmRuntime_.GetVariable = SmmGetVariable;
  DecoyRuntime_.GetVariable = GetVariable;
  SystemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &Runtime_;

  SmmBase2_.InSmm = InSmmService;
  SmmBase2_.GetSmstLocation = GetSmstLocation;
  SmmAccess2_.GetCapabilities = GetCapabilities;
  SxDispatch_.Register = SxRegister;
  Smst_.Hdr.Signature = SMM_SYSTEM_TABLE_SIGNATURE;
  Smst_.SmmAllocatePool = SmmAllocatePool;
  Smst_.SmmFreePool = SmmFreePool;
  Smst_.SmmLocateProtocol = SmmLocateProtocol;
  Smst_.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;

  // A typical SMM platform: every protocol the module looks for, the SMM runtime table third.
  PublishBootProtocol(sim::guids::SMM_BASE2, &SmmBase2_);
  PublishBootProtocol(sim::guids::SMM_ACCESS2, &SmmAccess2_);
  InstallSmmProtocol(sim::guids::SMM_SX_DISPATCH2, &SxDispatch_);
  InstallSmmProtocol(sim::guids::SUPPORT_SERVICE, &SupportService_);
  SetSmmConfiguration(2, true);
  SmramDescriptors = {WholeSmram()};
  SetVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR, VARIABLE_ATTRIBUTES,
              std::vector<UINT8>(PCH_SETUP_DEFAULT_SIZE, 0));

  MapLayout();
  Hardware.MapPorts(UART_BASE, UART_PORTS, Uart_, false);
  Hardware.MapPorts(DEBUG_CONSOLE_PORT, 1, DebugCon_, false);
}

void Platform::RemoveUart() { Hardware.UnmapPorts(UART_BASE, UART_PORTS); }
void Platform::RemoveDebugConsole() { Hardware.UnmapPorts(DEBUG_CONSOLE_PORT, 1); }

SpiHostController &Platform::AttachSpiController(UINT16 DeviceId) {
  Spi_ = std::make_unique<SpiHostController>(DeviceId);
  MapLayout();
  return *Spi_;
}

void Platform::SetLayout(const DeviceLayout &Layout) {
  Hardware.UnmapMemory(Layout_.PadRegister);
  Hardware.UnmapPorts(Layout_.PmTimerPort, 1);
  Hardware.UnmapMemory(Layout_.SpiConfigMirror);
  Hardware.UnmapMemory(Layout_.SpiRegisterBase);
  Layout_ = Layout;
  MapLayout();
}

// The pad and the PM timer, and SPI host controller 1 once attached, where the layout has them.
void Platform::MapLayout() {
  Hardware.MapMemory(Layout_.PadRegister, 4, Pad_);
  Hardware.MapPort(Layout_.PmTimerPort, Timer_);
  if (!Spi_) return;
  Hardware.MapMemory(Layout_.SpiConfigMirror, SpiHostController::WINDOW, Spi_->Config);
  Hardware.MapMemory(Layout_.SpiRegisterBase, SpiHostController::WINDOW, Spi_->Registers);
}

Platform::~Platform() {
  // Clears the pointer only if it is still this platform's, so destroying an older platform leaves
  // a newer one current. An older platform does not become current again when the newer one goes.
  if (Current_ == this) Current_ = nullptr;
}

// Replaces an existing variable of the same name and vendor. The same name under another vendor
// GUID is a separate variable.
void Platform::SetVariable(const std::u16string &Name, const EFI_GUID &Vendor, UINT32 Attributes,
                           std::vector<UINT8> Data) {
  Variables_[{Name, GuidKey(Vendor)}] = Variable{Attributes, std::move(Data)};
}

void Platform::RemoveVariable(const std::u16string &Name, const EFI_GUID &Vendor) {
  Variables_.erase({Name, GuidKey(Vendor)});
}

// Does not check for duplicates. Locate scans from the front, so the earliest entry for a GUID
// wins; to swap an interface, withdraw the GUID first.
void Platform::PublishBootProtocol(const EFI_GUID &Guid, VOID *Interface) {
  BootProtocols_.push_back({Guid, Interface});
}

// Removes every entry with this GUID, duplicates included.
void Platform::WithdrawBootProtocol(const EFI_GUID &Guid) {
  std::erase_if(BootProtocols_, [&](const auto &P) { return SameGuid(&P.first, &Guid); });
}

std::vector<EFI_STATUS> Platform::InstallSmmProtocol(const EFI_GUID &Guid, VOID *Interface) {
  // The protocol goes into the database before the notifications run, so a notification that
  // locates it finds it.
  SmmProtocols_.push_back({Guid, Interface});
  // Gives each installation a distinct, made-up handle value. The constructor's two installations
  // take 0x4A0D1E10 and 0x4A0D1E20, so a scenario's first one gets 0x4A0D1E30.
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(0x4A0D1E00 + 0x10 * ++Handles_);
  std::vector<EFI_STATUS> Statuses;
  for (const auto &R : Notifications_) {
    if (SameGuid(&R->Protocol, &Guid)) {
      Statuses.push_back(RunNotification(R->Function, &R->Protocol, Interface, Handle));
    }
  }
  return Statuses;
}

void Platform::WithdrawSmmProtocol(const EFI_GUID &Guid) {
  std::erase_if(SmmProtocols_, [&](const auto &P) { return SameGuid(&P.first, &Guid); });
}

void Platform::SetSmmConfiguration(unsigned Fillers, bool WithRuntimeTable) {
  std::vector<EFI_CONFIGURATION_TABLE> Entries;
  for (unsigned i = 0; i < Fillers; ++i) Entries.push_back({DecoyGuid(i), &DecoyRuntime_});
  if (WithRuntimeTable) Entries.push_back({sim::guids::SMM_RUNTIME_TABLE, &SmmRuntime_});
  SetSmmConfiguration(std::move(Entries));
}

void Platform::SetSmmConfiguration(std::vector<EFI_CONFIGURATION_TABLE> Entries) {
  // The array has a fixed 32 places: 31 fillers and the runtime table just fit, 32 fillers and the
  // table abort.
  if (Entries.size() > FirmwareMemory::CONFIGURATION_ENTRIES) {
    std::fprintf(stderr, "sim: more SMST configuration entries than the platform holds\n");
    std::abort();
  }
  std::copy(Entries.begin(), Entries.end(), Firmware_->Configuration);
  // Entries left over from an earlier, longer table stay in the array; the count is what ends the
  // table for a reader.
  Smst_.NumberOfTableEntries = Entries.size();
  Smst_.SmmConfigurationTable = Entries.empty() ? nullptr : Firmware_->Configuration;
}

// Hands out pieces of Spare that last as long as the platform and are never freed singly.
// Alignment must be a power of two for the mask to work. Only the offset is rounded, and Spare
// itself is aligned to 16, so 16 is the largest alignment this ensures. With 5 bytes used, a
// request aligned to 8 starts at offset 8.
VOID *Platform::FirmwareAllocate(UINTN Size, UINTN Alignment) {
  UINTN &Used = Firmware_->SpareUsed;
  const UINTN At = (Used + Alignment - 1) & ~(Alignment - 1);
  if (At + Size > FirmwareMemory::SPARE) {
    std::fprintf(stderr, "sim: firmware memory for copies is exhausted\n");
    std::abort();
  }
  Used = At + Size;
  return Firmware_->Spare + At;
}

std::vector<MemoryRange> Platform::MemoryForModule() const {
  return {{reinterpret_cast<UINT64>(Firmware_.get()), sizeof(FirmwareMemory), "firmware tables"},
          {Smram_->Base(), Arena::Size, "SMRAM pool"},
          {BootPool_->Base(), Arena::Size, "boot pool"}};
}

// Whole pages, each once, in order of address.
std::vector<MemoryRange> Platform::DeviceWindows() const {
  constexpr UINT64 PAGE = 0x1000;
  std::map<UINT64, UINT64> Pages;  // first page, end
  auto Add = [&](UINT64 Base, UINT64 Size) {
    const UINT64 First = Base & ~(PAGE - 1), End = (Base + Size + PAGE - 1) & ~(PAGE - 1);
    for (UINT64 Page = First; Page != End; Page += PAGE) Pages[Page] = Page + PAGE;
  };
  Add(Layout_.PadRegister, 4);
  Add(Layout_.SpiRegisterBase, SpiHostController::WINDOW);
  Add(Layout_.SpiConfigMirror, SpiHostController::WINDOW);
  std::vector<MemoryRange> Windows;
  for (const auto &[Page, End] : Pages) {
    if (!Windows.empty() && Windows.back().Base + Windows.back().Size == Page) {
      Windows.back().Size += End - Page;
    } else {
      Windows.push_back({Page, End - Page, "device window"});
    }
  }
  return Windows;
}

// Through the emulator for an emulated image, natively for the host module alone.
EFI_STATUS Platform::RunSleepHandler(const SleepHandler &H, EFI_HANDLE Handle) {
  if (CallIntoModule) {
    return CallIntoModule(
        "the S5 handler", reinterpret_cast<const void *>(H.Function),
        {reinterpret_cast<UINT64>(Handle), reinterpret_cast<UINT64>(&H.Context), 0, 0});
  }
  return H.Function(Handle, &H.Context, nullptr, nullptr);
}

EFI_STATUS Platform::RunNotification(EFI_SMM_NOTIFY_FN Function, const EFI_GUID *Protocol,
                                     VOID *Interface, EFI_HANDLE Handle) {
  if (CallIntoModule) {
    return CallIntoModule("the notification", reinterpret_cast<const void *>(Function),
                          {reinterpret_cast<UINT64>(Protocol), reinterpret_cast<UINT64>(Interface),
                           reinterpret_cast<UINT64>(Handle)});
  }
  return Function(Protocol, Interface, Handle);
}

UINT64 Platform::SmramBase() const { return Smram_->Base(); }
UINT64 Platform::SmramSize() const { return Arena::Size; }

// The physical and CPU addresses are the same, and the range spans the whole arena, handed out or
// not.
EFI_SMRAM_DESCRIPTOR Platform::WholeSmram() const {
  return EFI_SMRAM_DESCRIPTOR{SmramBase(), SmramBase(), SmramSize(), 0};
}

// Bypasses Begin and End, so the buffer appears in no trace, counts as no service call and cannot
// be made to fail by Fail. It is recorded as a boot buffer, so only FreePool may release it.
// Returns null when the arena has no room.
VOID *Platform::AllocateBootBuffer(UINTN Size) {
  VOID *Taken = BootPool_->Take(Size);
  if (Taken != nullptr) PoolBuffers_[Taken] = PoolBuffer{Pool::Boot, Size, {}};
  return Taken;
}

// Rules are kept in the order they were added, and Begin applies the first that matches, so an
// earlier rule hides a later one for the same call.
void Platform::Fail(Service Which, EFI_STATUS Status, unsigned Nth) {
  Failures_.push_back({Which, Status, Nth});
}

std::vector<Platform::UnmetFailure> Platform::UnmetFailures() const {
  std::vector<UnmetFailure> Unmet;
  for (const Failure &F : Failures_) {
    const auto Calls = CallCounts_.find(F.Which);
    if (F.Met == 0)
      Unmet.push_back({F.Which, F.Nth, Calls == CallCounts_.end() ? 0 : Calls->second});
  }
  return Unmet;
}

// Runs matching handlers in the order they were registered; the result has no entries for the
// others, so it can be shorter than the list of handlers.
std::vector<EFI_STATUS> Platform::EnterSleepState(EFI_SLEEP_TYPE Type, EFI_SLEEP_PHASE Phase) {
  std::vector<EFI_STATUS> Statuses;
  for (size_t i = 0; i < SleepHandlers_.size(); ++i) {
    const SleepHandler &H = SleepHandlers_[i];
    if (H.Context.Type != Type || H.Context.Phase != Phase) continue;
    // The same value SxRegister gave out: the handler at index 0 was registered with handle 1.
    // This holds because handlers are never removed.
    EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(i + 1);
    Statuses.push_back(RunSleepHandler(H, Handle));
  }
  return Statuses;
}

// Returns copies. Cancelled registrations are absent, since cancelling erases them.
std::vector<Notification> Platform::ActiveNotifications() const {
  std::vector<Notification> Active;
  for (const auto &R : Notifications_) Active.push_back({R->Protocol, R->Function});
  return Active;
}

// Released buffers keep their entry in PoolBuffers_, so an empty release list is what marks one as
// still held. A rejected release adds nothing to that list, and the buffer still counts as held.
std::vector<const VOID *> Platform::HeldBuffers() const {
  std::vector<const VOID *> Held;
  for (const auto &[Address, Buffer] : PoolBuffers_) {
    if (Buffer.Releases.empty()) Held.push_back(Address);
  }
  return Held;
}

// An injected error fails the call at once; an injected warning lets the service do its work
// and comes back in place of its success, as a firmware's warning does.
EFI_STATUS Platform::Begin(Service Which, std::string Detail) {
  Log.Call(Which, std::move(Detail));
  unsigned Count = ++CallCounts_[Which];
  EFI_STATUS Injected = EFI_SUCCESS;
  for (Failure &F : Failures_) {
    if (F.Which == Which && (F.Nth == 0 || F.Nth == Count)) {
      Injected = F.Status;
      ++F.Met;
      break;
    }
  }
  Warnings_.push_back(EFI_ERROR(Injected) ? EFI_SUCCESS : Injected);
  return EFI_ERROR(Injected) ? Injected : EFI_SUCCESS;
}

EFI_STATUS Platform::End(EFI_STATUS Status) {
  const EFI_STATUS Warning = Warnings_.back();
  Warnings_.pop_back();
  // The warning replaces a success only; a real failure of the service keeps its own status.
  if (Status == EFI_SUCCESS) Status = Warning;
  Log.SetLastStatus(Status);
  return Status;
}

EFI_STATUS Platform::Locate(Service Which, const std::vector<std::pair<EFI_GUID, VOID *>> &Database,
                            const EFI_GUID *Protocol, VOID **Interface) {
  const EFI_STATUS Injected = Begin(Which, Protocol ? GuidName(*Protocol) : "NULL");
  if (Protocol == nullptr || Interface == nullptr) return End(EFI_INVALID_PARAMETER);
  // Clears the caller's slot before the search, so a lookup that finds nothing leaves null there
  // whatever the flag says. Only an injected error, with LocateFailureLeavesSlot set, leaves the
  // old value.
  if (!LocateFailureLeavesSlot || Injected == EFI_SUCCESS) *Interface = nullptr;
  if (Injected != EFI_SUCCESS) return End(Injected);
  for (const auto &[Guid, Found] : Database) {
    if (SameGuid(&Guid, Protocol)) {
      *Interface = Found;
      return End(EFI_SUCCESS);
    }
  }
  return End(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI Platform::LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  Platform &P = Current();
  return P.Locate(Service::LocateProtocol, P.BootProtocols_, Protocol, Interface);
}

// Searches the SMM database only: a protocol published for boot services is not found here, nor
// the other way round.
EFI_STATUS EFIAPI Platform::SmmLocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  Platform &P = Current();
  return P.Locate(Service::SmmLocateProtocol, P.SmmProtocols_, Protocol, Interface);
}

void Platform::NotePoolFault(const char *Text) {
  if (PoolFaultCount++ < MAX_POOL_FAULTS) PoolFaults.push_back(Text);
}

EFI_STATUS Platform::Release(VOID *Buffer, Pool To) {
  char Text[128];
  auto Found = PoolBuffers_.find(Buffer);
  if (Found == PoolBuffers_.end()) {
    std::snprintf(Text, sizeof(Text), "%p, no pool buffer, released to %s", Buffer, PoolName(To));
    NotePoolFault(Text);
    return EFI_INVALID_PARAMETER;
  }
  // As a PI core: a buffer released twice or to another pool is rejected (and leaks).
  PoolBuffer &B = Found->second;
  if (!B.Releases.empty()) {
    std::snprintf(Text, sizeof(Text), "%p released again, to %s", Buffer, PoolName(To));
    NotePoolFault(Text);
    return EFI_INVALID_PARAMETER;
  }
  if (B.Origin != To) {
    std::snprintf(Text, sizeof(Text), "%p from %s released to %s", Buffer, PoolName(B.Origin),
                  PoolName(To));
    NotePoolFault(Text);
    return EFI_INVALID_PARAMETER;
  }
  B.Releases.push_back(To);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Platform::FreePool(VOID *Buffer) {
  Platform &P = Current();
  // An injected error returns before Release, so the buffer stays held and no pool fault is
  // recorded. Begin returns zero for an injected warning, so in that case the release goes ahead.
  if (EFI_STATUS S = P.Begin(Service::FreePool, "")) return P.End(S);
  return P.End(P.Release(Buffer, Pool::Boot));
}

EFI_STATUS EFIAPI Platform::SmmFreePool(VOID *Buffer) {
  Platform &P = Current();
  if (EFI_STATUS S = P.Begin(Service::SmmFreePool, "")) return P.End(S);
  return P.End(P.Release(Buffer, Pool::Smm));
}

EFI_STATUS EFIAPI Platform::SmmAllocatePool(UINT32 PoolType, UINTN Size, VOID **Buffer) {
  Platform &P = Current();
  if (EFI_STATUS S = P.Begin(Service::SmmAllocatePool, std::to_string(Size))) return P.End(S);
  // Only one memory type is accepted. Any other is refused before the arena is touched, and on
  // every failure path *Buffer is left as it was.
  if (Buffer == nullptr || PoolType != EfiRuntimeServicesData) {
    return P.End(EFI_INVALID_PARAMETER);
  }
  VOID *Taken = P.Smram_->Take(Size);
  if (Taken == nullptr) return P.End(EFI_OUT_OF_RESOURCES);
  P.PoolBuffers_[Taken] = PoolBuffer{Pool::Smm, Size, {}};
  *Buffer = Taken;
  return P.End(EFI_SUCCESS);
}

EFI_STATUS Platform::ReadVariable(Service Which, const CHAR16 *Name, const EFI_GUID *Vendor,
                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  std::string Detail = Narrow(Name) + ", " + (Vendor ? GuidName(*Vendor) : "NULL");
  if (EFI_STATUS S = Begin(Which, Detail)) return End(S);
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr)
    return End(EFI_INVALID_PARAMETER);
  auto Found = Variables_.find({std::u16string(Name), GuidKey(*Vendor)});
  if (Found == Variables_.end()) return End(EFI_NOT_FOUND);
  const Variable &V = Found->second;
  // Too small a buffer gets the needed size and no data, even when Data is null. That permits the
  // usual two calls: asking for the default PchSetup with size 0 returns 0x8A0, and a second call
  // with that size reads it.
  if (*DataSize < V.Data.size()) {
    *DataSize = V.Data.size();
    return End(EFI_BUFFER_TOO_SMALL);
  }
  if (Data == nullptr) return End(EFI_INVALID_PARAMETER);
  // Must come before the copy and before *DataSize is overwritten, since it still holds the
  // caller's capacity here. With a capacity of 16 and 4 bytes of data, bytes 4 to 15 keep the fill
  // value.
  if (VariableBufferFill) std::memset(Data, *VariableBufferFill, *DataSize);
  if (!V.Data.empty()) std::memcpy(Data, V.Data.data(), V.Data.size());
  *DataSize = V.Data.size();
  if (Attributes != nullptr) *Attributes = V.Attributes;
  return End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Platform::GetVariable(const CHAR16 *Name, const EFI_GUID *Vendor,
                                        UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  return Current().ReadVariable(Service::GetVariable, Name, Vendor, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI Platform::SmmGetVariable(const CHAR16 *Name, const EFI_GUID *Vendor,
                                           UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  return Current().ReadVariable(Service::SmmGetVariable, Name, Vendor, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI Platform::InSmmService(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  Platform &P = Current();
  if (EFI_STATUS S = P.Begin(Service::InSmm, "")) return P.End(S);
  if (This == nullptr || InSmram == nullptr) return P.End(EFI_INVALID_PARAMETER);
  // Begin has already counted this call, so the function sees 1 on the first one.
  const bool Answer = P.InSmmAnswers ? P.InSmmAnswers(P.CallCounts_[Service::InSmm]) : P.InSmm;
  *InSmram = Answer ? TRUE : FALSE;
  return P.End(EFI_SUCCESS);
}

// As in the PI SMM base protocol: the SMST can only be had inside SMM.
EFI_STATUS EFIAPI Platform::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This,
                                            EFI_SMM_SYSTEM_TABLE2 **Smst) {
  Platform &P = Current();
  if (EFI_STATUS S = P.Begin(Service::GetSmstLocation, "")) return P.End(S);
  if (This == nullptr || Smst == nullptr) return P.End(EFI_INVALID_PARAMETER);
  // Looks at the InSmm flag alone; answers scripted through InSmmAnswers have no effect here.
  if (!P.InSmm && !P.SmstOutsideSmm) return P.End(EFI_UNSUPPORTED);
  *Smst = &P.Smst_;
  return P.End(EFI_SUCCESS);
}

// A NULL function cancels the registration it is given, as PI defines.
EFI_STATUS EFIAPI Platform::SmmRegisterProtocolNotify(const EFI_GUID *Protocol,
                                                      EFI_SMM_NOTIFY_FN Function,
                                                      VOID **Registration) {
  Platform &P = Current();
  std::string Detail = (Protocol ? GuidName(*Protocol) : "NULL") + (Function ? "" : ", cancel");
  if (EFI_STATUS S = P.Begin(Service::SmmRegisterProtocolNotify, Detail)) return P.End(S);
  if (Protocol == nullptr || Registration == nullptr) return P.End(EFI_INVALID_PARAMETER);
  if (Function == nullptr) {
    for (auto R = P.Notifications_.begin(); R != P.Notifications_.end(); ++R) {
      // Both the registration pointer and the GUID must match; a right pointer with the wrong
      // protocol is reported as not found.
      if (R->get() == *Registration && SameGuid(&(*R)->Protocol, Protocol)) {
        P.Notifications_.erase(R);
        return P.End(EFI_SUCCESS);
      }
    }
    return P.End(EFI_NOT_FOUND);
  }
  // Each registration is allocated on its own, so its address stays the same when the vector
  // grows. That address is the token the caller gets back and later cancels with. Protocols
  // already installed do not trigger the new notification; only later installations do.
  P.Notifications_.push_back(
      std::make_unique<NotifyRegistration>(NotifyRegistration{*Protocol, Function}));
  *Registration = P.Notifications_.back().get();
  return P.End(EFI_SUCCESS);
}

// The size query reports what the descriptors need; the fill copies them, unless the scenario
// has the call report another size or status.
EFI_STATUS EFIAPI Platform::GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *Size,
                                            EFI_SMRAM_DESCRIPTOR *Map) {
  Platform &P = Current();
  if (EFI_STATUS S = P.Begin(Service::GetCapabilities, Map ? "fill" : "size")) return P.End(S);
  if (This == nullptr || Size == nullptr) return P.End(EFI_INVALID_PARAMETER);
  const UINTN Needed = P.SmramDescriptors.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  // Applies only to calls with a buffer, so the size query still works. The caller's size and
  // buffer are left untouched.
  if (Map != nullptr && P.CapabilitiesFillStatus) return P.End(*P.CapabilitiesFillStatus);
  // The size override also affects only calls with a buffer, so a scenario can make the two calls
  // disagree: the query gives the true size and the fill another one.
  const UINTN Reported = Map != nullptr ? P.CapabilitiesReportedSize.value_or(Needed) : Needed;
  if (*Size < Needed || Map == nullptr) {
    *Size = Reported;
    return P.End(EFI_BUFFER_TOO_SMALL);
  }
  // Copies what the descriptors really take, whatever size is reported, and the check above
  // ensures the caller's buffer has that much room.
  std::memcpy(Map, P.SmramDescriptors.data(), Needed);
  *Size = Reported;
  return P.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Platform::SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                       EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                                       const EFI_SMM_SX_REGISTER_CONTEXT *Context,
                                       EFI_HANDLE *DispatchHandle) {
  Platform &P = Current();
  // Built before the arguments are checked, so rejected registrations also show in the trace; a
  // null context is logged as NULL.
  std::string Detail = Context ? "S" + std::to_string(Context->Type) +
                                     (Context->Phase == SxEntry ? " entry" : " exit")
                               : "NULL";
  if (EFI_STATUS S = P.Begin(Service::SxRegister, Detail)) return P.End(S);
  if (This == nullptr || Function == nullptr || Context == nullptr || DispatchHandle == nullptr ||
      Context->Type >= EfiMaximumSleepType || Context->Phase >= EfiMaximumPhase) {
    return P.End(EFI_INVALID_PARAMETER);
  }
  // Stores the context by value, so the caller's own may go away after the call. The handle is the
  // new handler's position counted from 1, which keeps it from ever being null.
  P.SleepHandlers_.push_back({Function, *Context});
  *DispatchHandle = reinterpret_cast<EFI_HANDLE>(P.SleepHandlers_.size());
  return P.End(EFI_SUCCESS);
}

}  // namespace sim

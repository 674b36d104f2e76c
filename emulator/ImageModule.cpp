// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "emulator/ImageModule.h"

#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "emulator/ServiceBridge.h"
#include "emulator/X86.h"
#include "formats/File.h"
#include "formats/PeImage.h"
#include "formats/PeLoad.h"
#include "formats/Sha256.h"

namespace emulator {

namespace {

// Where a call into the image returns to: an address no host memory has, in the upper half.
constexpr UINT64 RETURN_SENTINEL = 0xFFFFFFFFFFFFF000ULL;
constexpr UINT64 PAGE = 0x1000;
constexpr UINT64 CALLER_FRAME = 64;  // what a caller's frame keeps above the arguments it passes
constexpr UINT32 MXCSR_DEFAULT = 0x1F80;     // what firmware hands a driver: every exception masked
constexpr UINT64 RFLAGS_START = 0x202;       // reserved bit 1, interrupts enabled, DF clear
constexpr UINT64 RFLAGS_ARITHMETIC = 0x8D5;  // CF, PF, AF, ZF, SF, OF
constexpr UINT64 HOME_SPACE = 32;
constexpr UINT64 CALLEE_SCRATCH = 512;  // of the stack below a call, a callee's frame at most
constexpr int VOLATILE_XMMS = 6;        // XMM0 to XMM5

UINT64 Pattern(unsigned Seed, unsigned Index) {
  return 0x5A5A000000000000ULL | (UINT64{Seed & 0xFFFF} << 32) | (0x11111111ULL * (Index + 1));
}

std::string Hex(UINT64 Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "%#llx", Value);
  return Text;
}

UINT64 RoundUp(UINT64 Value, UINT64 To) { return (Value + To - 1) & ~(To - 1); }

void *PageAlloc(UINT64 Size) {
  void *Memory = std::aligned_alloc(PAGE, RoundUp(Size, PAGE));
  if (Memory == nullptr) throw ImageFileError("out of host memory");
  std::memset(Memory, 0, RoundUp(Size, PAGE));
  return Memory;
}

void Check(uc_err Err, const std::string &What) {
  if (Err != UC_ERR_OK) throw ImageFileError(What + ": " + uc_strerror(Err));
}

}  // namespace

// The emulator's hooks, each handed the module as its user data.
struct ImageHooks {
  static ImageModule &Of(void *User) { return *static_cast<ImageModule *>(User); }

  // Every block of image code as it starts: the shadow stack told of the call or return that
  // led here, its instructions counted (the emulator runs a block whole, so its count is known
  // before it runs), the bounds held; the fuzzer told.
  static void Block(uc_engine *Uc, uint64_t Address, uint32_t Size, void *User) {
    ImageModule &M = Of(User);
    if (!M.SettleFlow(Address)) {
      uc_emu_stop(Uc);
      return;
    }
    ImageModule::BlockInfo &B = M.BlockAt(Address);
    // The count is the block's as first read: the block run must be that very block.
    if (B.Instructions != 0 && Size != B.Size) {
      M.Record("a block of " + std::to_string(Size) + " bytes where the emulator read one of " +
                   std::to_string(B.Size),
               Address);
      uc_emu_stop(Uc);
      return;
    }
    if (M.ShadowStack_ && B.Reading == ImageModule::BlockInfo::Unread) {
      M.HookUnreadBlock(Address, B);
      SetReg(Uc, UC_X86_REG_RIP, Address);  // run again, translated with its hooks
      return;
    }
    const UINT64 Count = B.Instructions;
    M.Figures_.Instructions += Count;
    M.Executed_ += Count;
    if (Count == 0 || !M.WithinBounds(Address, Count)) {
      uc_emu_stop(Uc);
      return;
    }
    if (M.EdgeCounters_ != nullptr) {  // a quieted spin hint ends a block, as the CPU's does
      M.CountEdge(Address - M.Base_);
      if (B.SpinAt != 0) M.CountEdge(Address - M.Base_ + B.SpinEnd);
    }
    M.CurrentBlock_ = Address;
    if (B.SpinAt != 0) M.SpinIn(B, Count);
    if (M.ShadowStack_ && B.Tail != ImageModule::Transfer::None)
      M.Pending_ = {B.Tail, Address + B.TailOffset, Address + B.Size};
  }

  // Memory the image writes, plain host memory the emulator reaches as a device: its writes to
  // memory it maps as RAM take a slow path that allocates on every store (over a microsecond
  // each under the sanitizers), where a device's take a call. On the stack, the deepest write so
  // far marks the stack the image used.
  static uint64_t DeviceRead(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
    const auto &D = *static_cast<const ImageModule::HostDevice *>(User);
    uint64_t Value = 0;
    if (Offset + Size <= D.Size) std::memcpy(&Value, D.Bytes + Offset, Size);
    return Value;
  }
  static void DeviceWrite(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
    auto &D = *static_cast<ImageModule::HostDevice *>(User);
    if (Offset + Size > D.Size) return;
    std::memcpy(D.Bytes + Offset, &Value, Size);
    if (D.Lowest != nullptr)
      *D.Lowest = std::min(*D.Lowest, ImageModule::ToAddress(D.Bytes + Offset));
  }

  // An instruction a CPU treats apart, hooked where it could start (found in the image once, at
  // load): a spin hint reaches the bus; the shadow stack follows RDSSP and INCSSP, and the calls
  // and returns of a block the decoder could not read.
  static void Flow(uc_engine *Uc, uint64_t Address, uint32_t Size, void *User) {
    ImageModule &M = Of(User);
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Address);
    if (Size == 2 && Bytes[0] == 0xF3 && Bytes[1] == 0x90) {  // PAUSE: reaches the bus, and is
      M.On_->Hardware.Spin();                                 // done here, a no-op to the CPU
      M.QuietSpin(Address);
      SetReg(Uc, UC_X86_REG_RIP, Address + Size);
      return;
    }
    if (!M.FollowShadowStack(Address, Bytes, Size)) uc_emu_stop(Uc);
  }

  // Code on a service's page: the return sentinel ends the call; a service runs here, its
  // return the next instruction; a test's own callback runs once the emulator has stopped.
  static void Service(uc_engine *Uc, uint64_t Address, uint32_t, void *User) {
    ImageModule &M = Of(User);
    if (!M.SettleFlow(Address)) {
      uc_emu_stop(Uc);
      return;
    }
    if (Address == RETURN_SENTINEL) {
      M.Stop_ = ImageModule::Stop::Return;
    } else if (IsService(reinterpret_cast<const void *>(Address))) {
      try {
        SetReg(Uc, UC_X86_REG_RIP, M.ServiceInHook(Address));
        if (M.Fault_.empty()) return;
      } catch (...) {
        M.Thrown_ = std::current_exception();
      }
    } else if (M.HostFunctions_.count(Address) != 0) {
      M.Stop_ = ImageModule::Stop::Service;
      M.StopAddress_ = Address;
    } else {
      M.Record("a fetch at " + M.Describe(Address) + ", outside the image and no platform service" +
                   M.CalledFrom(Uc),
               Address);
    }
    uc_emu_stop(Uc);
  }

  static uint32_t PortIn(uc_engine *, uint32_t Port, int Size, void *User) {
    ImageModule &M = Of(User);
    ++M.Figures_.PortReads;
    return M.On_->Hardware.PortIn(static_cast<unsigned>(Size) * 8, static_cast<UINT16>(Port));
  }

  // A write reaches the device mapped at its port; a write where the platform has none is a
  // fault: the image has no business there.
  static void PortOut(uc_engine *Uc, uint32_t Port, int Size, uint32_t Value, void *User) {
    ImageModule &M = Of(User);
    if (!M.On_->Hardware.HasPort(static_cast<UINT16>(Port))) {
      M.Record("a port write to " + Hex(Port), Reg(Uc, UC_X86_REG_RIP));
      uc_emu_stop(Uc);
      return;
    }
    ++M.Figures_.PortWrites;
    M.On_->Hardware.PortOut(static_cast<unsigned>(Size) * 8, static_cast<UINT16>(Port), Value);
  }

  // A fetch outside the image ends a call (the return sentinel) or calls a service; anything
  // else unmapped is a fault.
  static bool Unmapped(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size, int64_t,
                       void *User) {
    ImageModule &M = Of(User);
    if (Type == UC_MEM_FETCH_UNMAPPED) {
      if (!M.SettleFlow(Address)) return false;
      if (Address == RETURN_SENTINEL) {
        M.Stop_ = ImageModule::Stop::Return;
      } else if (IsService(reinterpret_cast<const void *>(Address)) ||
                 M.HostFunctions_.count(Address) != 0) {
        M.Stop_ = ImageModule::Stop::Service;
        M.StopAddress_ = Address;
      } else {
        M.Record("a fetch at " + M.Describe(Address) +
                     ", outside the image and no platform service" + M.CalledFrom(Uc),
                 Reg(Uc, UC_X86_REG_RIP));
      }
      return false;
    }
    const UINT64 Bottom = ImageModule::ToAddress(M.Stack_);
    const bool Overrun = Address < Bottom && Bottom - Address <= ImageModule::STACK_SIZE;
    M.Record(std::string(Type == UC_MEM_WRITE_UNMAPPED ? "a write" : "a read") + " of " +
                 std::to_string(Size) + " bytes at " + M.Describe(Address) +
                 (Overrun ? ", below the bottom of the stack: a stack overrun"
                          : ", memory the platform never gave the module"),
             Reg(Uc, UC_X86_REG_RIP));
    return false;
  }

  static bool Protection(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size,
                         int64_t Value, void *User) {
    ImageModule &M = Of(User);
    if (Type != UC_MEM_FETCH_PROT && M.OnServicePage(Address))  // as if it were not mapped
      return Unmapped(Uc, Type == UC_MEM_WRITE_PROT ? UC_MEM_WRITE_UNMAPPED : UC_MEM_READ_UNMAPPED,
                      Address, Size, Value, User);
    if (Type == UC_MEM_FETCH_PROT && !M.SettleFlow(Address)) return false;
    const bool InImage = Address >= M.Base_ && Address - M.Base_ < M.Size_;
    const char *What = Type == UC_MEM_WRITE_PROT
                           ? (InImage ? "a write to the image's code or headers at "
                                      : "a write to read-only memory at ")
                       : Type == UC_MEM_FETCH_PROT ? "a fetch from memory that is not code at "
                                                   : "a read of unreadable memory at ";
    M.Record(What + M.Describe(Address) + (Type == UC_MEM_FETCH_PROT ? M.CalledFrom(Uc) : ""),
             Reg(Uc, UC_X86_REG_RIP));
    return false;
  }

  static void Interrupt(uc_engine *Uc, uint32_t Number, void *User) {
    Of(User).Record("CPU exception or interrupt " + std::to_string(Number),
                    Reg(Uc, UC_X86_REG_RIP));
    uc_emu_stop(Uc);
  }

  static bool Invalid(uc_engine *Uc, void *User) {
    Of(User).Record("an invalid instruction", Reg(Uc, UC_X86_REG_RIP));
    return false;
  }

  static uint64_t MmioRead(uc_engine *, uint64_t Offset, unsigned Size, void *Window) {
    const UINT64 Address = *static_cast<const UINT64 *>(Window) + Offset;
    return Platform::Current().Hardware.MemRead(Size * 8, Address);
  }

  static void MmioWrite(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *Window) {
    const UINT64 Address = *static_cast<const UINT64 *>(Window) + Offset;
    Platform::Current().Hardware.MemWrite(Size * 8, Address, static_cast<UINT32>(Value));
  }
};

PreservedRegisters PreservedRegisters::Patterns(unsigned Seed, UINT32 Mxcsr) {
  PreservedRegisters R{};
  for (unsigned i = 0; i < 8; ++i) R.Gpr[i] = Pattern(Seed, i);
  for (unsigned i = 0; i < 10; ++i) {
    R.Xmm[i][0] = Pattern(Seed, 16 + i);
    R.Xmm[i][1] = ~Pattern(Seed, 32 + i);
  }
  R.Mxcsr = Mxcsr;
  return R;
}

ImageModule::ImageModule(Platform &On, const std::string &Path, bool ShadowStack,
                         const std::vector<FilePatch> &Patches)
    : On_(&On), ShadowStack_(ShadowStack) {
  LoadFile(Path, Patches);
  Loaded_.assign(Image_, Image_ + Size_);
  const size_t Dot = Path.rfind('.');
  ReadMap((Dot == std::string::npos ? Path : Path.substr(0, Dot)) + ".map");
  Check(uc_open(UC_ARCH_X86, UC_MODE_64, &Uc_), "cannot open the emulator");
  Engine_.reset(Uc_);
  MapMemory();
  InstallHooks();
  AttachPlatform(On);
}

void ImageModule::Reload(Platform &On, bool ShadowStack) {
  std::memcpy(Image_, Loaded_.data(), Size_);
  std::memset(Stack_, 0, STACK_SIZE);
  const std::vector<MemoryRange> Memory = On.MemoryForModule();
  const bool Moved = Memory.size() != PlatformMemory_.size() ||
                     !std::equal(Memory.begin(), Memory.end(), PlatformMemory_.begin(),
                                 [](const MemoryRange &A, const MemoryRange &B) {
                                   return A.Base == B.Base && A.Size == B.Size;
                                 });
  if (Moved) {
    for (const MemoryRange &R : PlatformMemory_) uc_mem_unmap(Uc_, R.Base, R.Size);
    PlatformMemory_.clear();
  }
  Shadow_.clear();
  Pending_ = {};
  HookedBlocks_ = 0;
  Figures_ = {};
  Fault_.clear();
  Thrown_ = nullptr;
  PreviousRva_ = 0;
  Calls_ = 0;
  Scrambles_ = 0;
  Executed_ = 0;
  Starts_ = 0;
  ShadowStack_ = ShadowStack;
  AttachPlatform(On);
}

// The platform's memory at the same addresses as on the host (unless it is mapped there
// already), and its calls into the image.
void ImageModule::AttachPlatform(Platform &On) {
  On_ = &On;
  if (PlatformMemory_.empty()) {
    PlatformMemory_ = On.MemoryForModule();
    for (const MemoryRange &R : PlatformMemory_) {
      Check(uc_mem_map_ptr(Uc_, R.Base, R.Size, UC_PROT_READ | UC_PROT_WRITE,
                           reinterpret_cast<void *>(R.Base)),
            "cannot map the platform's memory");
    }
  }
  LastProgress_ = Progress();
  On.Log.Clock = &Executed_;
  // A loop that keeps touching hardware passes the bus's bound: a fault of the call, here.
  On.Hardware.OnLimit = [this](const std::string &Message) {
    Record(Message, Reg(Uc_, UC_X86_REG_RIP));
    uc_emu_stop(Uc_);
  };
  // So does a loop of firmware calls, past what the trace keeps: when the call returns.
  On.Log.OnLimit = [this](const std::string &Message) {
    UINT64 Return = 0;
    ReadMemory(Reg(Uc_, UC_X86_REG_RSP), &Return, 8);
    Record(Message + ", at the call that returns to " + Describe(Return), 0);
  };
  On.CallIntoModule = [this](const char *What, const void *Function,
                             const std::vector<UINT64> &Arguments) -> UINT64 {
    if (!Contains(Function))
      Fail(std::string(What) + " the image registered is at " + Describe(ToAddress(Function)) +
           ", outside the image: the platform calls nothing there");
    return Run(ToAddress(Function), Arguments);
  };
}

// What the emulator itself reads and writes of the image's memory: on its stack directly, so
// that none of it counts as the image's own stack use; elsewhere as the emulator maps it, where
// what is not mapped is neither read nor written.
UINT8 *ImageModule::OnStack(UINT64 Address, UINT64 Size) const {
  const UINT64 Bottom = ToAddress(Stack_);
  if (Address < Bottom || Address - Bottom > STACK_SIZE || Size > STACK_SIZE - (Address - Bottom))
    return nullptr;
  return Stack_ + (Address - Bottom);
}

bool ImageModule::ReadMemory(UINT64 Address, void *To, UINT64 Size) const {
  if (const UINT8 *From = OnStack(Address, Size)) {
    std::memcpy(To, From, Size);
    return true;
  }
  return uc_mem_read(Uc_, Address, To, Size) == UC_ERR_OK;
}

void ImageModule::WriteMemory(UINT64 Address, const void *From, UINT64 Size) {
  if (UINT8 *To = OnStack(Address, Size)) {
    std::memcpy(To, From, Size);
    return;
  }
  (void)uc_mem_write(Uc_, Address, From, Size);
}

// Whether [At, At + Size) lies in one piece of memory the platform gave the module: its image,
// its stack, the platform's tables and pools. For Writes, within the image, one section the
// image may write itself: its headers and code are read-only to a service too.
bool ImageModule::Given(UINT64 At, UINT64 Size, bool Writes) const {
  const auto In = [&](UINT64 Base, UINT64 Length) {
    return At >= Base && At - Base <= Length && Size <= Length - (At - Base);
  };
  if (In(Base_, Size_)) {
    if (!Writes) return true;
    for (const formats::PeSection &S : Sections_) {
      if ((S.Characteristics & formats::PE_SCN_WRITE) != 0 &&
          In(Base_ + S.VirtualAddress, RoundUp(S.VirtualSize, PAGE)))
        return true;
    }
    return false;
  }
  if (In(ToAddress(Stack_), STACK_SIZE)) return true;
  for (const MemoryRange &R : PlatformMemory_) {
    if (In(R.Base, R.Size)) return true;
  }
  return false;
}

// Where a fetch that went astray came from, taking it for a call: the return address on top of
// the stack.
std::string ImageModule::CalledFrom(uc_engine *Uc) const {
  UINT64 Return = 0;
  ReadMemory(Reg(Uc, UC_X86_REG_RSP), &Return, 8);
  return ", called from " + Describe(Return - 1);
}

void ImageModule::FreeMemory::operator()(UINT8 *P) const { std::free(P); }
void ImageModule::CloseEmulator::operator()(uc_struct *Uc) const { uc_close(Uc); }

// The platform may outlive the image: a callback it still holds is then a fault, never a call.
ImageModule::~ImageModule() {
  On_->CallIntoModule = [Base = Base_](const char *What, const void *Function,
                                       const std::vector<UINT64> &) -> UINT64 {
    throw ImageFault(std::string("image fault: ") + What + " at image+" +
                     Hex(ToAddress(Function) - Base) +
                     " belongs to an image no longer loaded: the platform calls nothing there");
  };
  On_->Log.Clock = nullptr;
  On_->Hardware.OnLimit = nullptr;
  On_->Log.OnLimit = nullptr;
}

// As an SMM core loads it: headers and sections at their RVAs, the rest zero, and the base
// relocations applied for where it landed, which is never its preferred base.
void ImageModule::LoadFile(const std::string &Path, const std::vector<FilePatch> &Patches) {
  formats::Bytes File;
  try {
    File = formats::ReadFile(Path);
  } catch (const formats::Error &E) {
    throw ImageFileError(E.what());
  }
  for (const FilePatch &P : Patches) {
    if (P.Offset > File.size() || P.Bytes.size() > File.size() - P.Offset)
      throw ImageFileError(Path + ": a patch at " + Hex(P.Offset) + " lies past the file's end");
    std::copy(P.Bytes.begin(), P.Bytes.end(), File.begin() + static_cast<long>(P.Offset));
  }
  formats::PeImage Pe;
  try {
    Pe = formats::ReadPe32Plus(File);
  } catch (const formats::Error &E) {
    throw ImageFileError(Path + ": " + E.what());
  }
  Entry_ = Pe.EntryPoint;
  PreferredBase_ = Pe.ImageBase;
  FileDigest_ = formats::Sha256Hex(File);
  // Every field that sizes memory is checked before it sizes any (formats::LoadedSize).
  try {
    Size_ = formats::LoadedSize(Pe, File);
  } catch (const formats::Error &E) {
    throw ImageFileError(Path + ": " + E.what());
  }
  for (const formats::PeSection &S : Pe.Sections) {
    if (S.Characteristics & formats::PE_SCN_EXECUTE)
      CodeEnd_ = std::max<UINT64>(CodeEnd_, S.VirtualAddress + S.VirtualSize);
  }
  Blocks_.assign(Size_, BlockInfo{});
  CallReturnHooked_.assign(Size_, false);
  Image_ = static_cast<UINT8 *>(PageAlloc(Size_));
  ImageMemory_.reset(Image_);
  Base_ = ToAddress(Image_);
  Sections_ = Pe.Sections;
  try {
    formats::LoadImage(Pe, File, Image_, Base_);
  } catch (const formats::Error &E) {
    throw ImageFileError(Path + ": " + E.what());
  }
  Code_ = static_cast<UINT8 *>(PageAlloc(Size_));
  CodeMemory_.reset(Code_);
  std::memcpy(Code_, Image_, Size_);
}

// The linker map beside the image, for the names of places; an image without one has none.
void ImageModule::ReadMap(const std::string &Path) {
  if (access(Path.c_str(), F_OK) != 0) return;
  formats::Bytes Text;
  try {
    Text = formats::ReadFile(Path);
  } catch (const formats::Error &E) {
    throw ImageFileError(E.what());
  }
  for (const formats::MapSymbol &S : formats::ReadMapSymbols({Text.begin(), Text.end()})) {
    if (S.Address >= PreferredBase_ && S.Address - PreferredBase_ < Size_)
      Symbols_[S.Name] = S.Address - PreferredBase_;
  }
}

// The image with its sections' own permissions, its stack and the device windows through the
// bus; with the platform's memory (AttachPlatform), nothing else.
void ImageModule::MapMemory() {
  Check(uc_mem_map_ptr(Uc_, Base_, PAGE, UC_PROT_READ, Image_), "cannot map the image's headers");
  for (const formats::PeSection &S : Sections_) {
    if (S.VirtualSize == 0) continue;  // a section of no size maps nothing
    const UINT64 Length = RoundUp(S.VirtualSize, PAGE);
    const uint32_t Perms = ((S.Characteristics & formats::PE_SCN_READ) ? UC_PROT_READ : 0) |
                           ((S.Characteristics & formats::PE_SCN_WRITE) ? UC_PROT_WRITE : 0) |
                           ((S.Characteristics & formats::PE_SCN_EXECUTE) ? UC_PROT_EXEC : 0);
    if (Perms == (UC_PROT_READ | UC_PROT_WRITE)) {
      MapHostDevice(Image_ + S.VirtualAddress, Length, nullptr);
      continue;
    }
    UINT8 *Host = ((Perms & UC_PROT_EXEC) ? Code_ : Image_) + S.VirtualAddress;
    Check(uc_mem_map_ptr(Uc_, Base_ + S.VirtualAddress, Length, Perms, Host),
          "cannot map a section");
  }
  Stack_ = static_cast<UINT8 *>(PageAlloc(STACK_SIZE));
  StackMemory_.reset(Stack_);
  MapHostDevice(Stack_, STACK_SIZE, &LowestStack_);
  MapDeviceWindows(*On_);
  MapServicePages();
}

void ImageModule::MapServicePages() {
  HaltMemory_.reset(static_cast<UINT8 *>(PageAlloc(PAGE)));
  std::memset(HaltMemory_.get(), 0xF4, PAGE);  // HLT
  ServicePages_.insert(RETURN_SENTINEL);
  for (const void *S : Services()) ServicePages_.insert(ToAddress(S) & ~(PAGE - 1));
  for (UINT64 Page : ServicePages_) {
    Check(uc_mem_map_ptr(Uc_, Page, PAGE, UC_PROT_EXEC, HaltMemory_.get()),
          "cannot map a service's page");
    uc_hook Hook;
    Check(uc_hook_add(Uc_, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(ImageHooks::Service), this,
                      Page, Page + PAGE - 1),
          "cannot hook a service's page");
  }
}

bool ImageModule::OnServicePage(UINT64 Address) const {
  return ServicePages_.count(Address & ~(PAGE - 1)) != 0;
}

// A service the image called, run from the hook: where the call returns to.
UINT64 ImageModule::ServiceInHook(UINT64 Service) {
  InServiceHook_ = true;
  struct Leave {
    bool &Flag;
    ~Leave() { Flag = false; }
  } Left{InServiceHook_};
  return CallService(Service);
}

void ImageModule::QuietSpin(UINT64 Address) {
  UINT64 At = CurrentBlock_;
  while (At < Address) {
    const auto *Bytes = reinterpret_cast<const UINT8 *>(At);
    const uint32_t Length = InstructionLength(Bytes, static_cast<uint32_t>(Address - At));
    if (Length == 0 || !RegisterMove(Bytes, Length)) return;
    At += Length;
  }
  if (At != Address) return;
  const UINT64 Rva = Address - Base_;
  Code_[Rva] = 0x66;  // NOP, two bytes as PAUSE is
  Code_[Rva + 1] = 0x90;
  SpinsQuieted_.insert(Address);
  const auto Hook = FlowHooks_.find(Address);
  if (Hook != FlowHooks_.end()) {
    uc_hook_del(Uc_, Hook->second);
    FlowHooks_.erase(Hook);
  }
  uc_ctl_remove_cache(Uc_, Address, Address + 2);
  Blocks_[CurrentBlock_ - Base_] = {};  // read again, with what follows
}

void ImageModule::SpinIn(const BlockInfo &Block, UINT64 Count) {
  const UINT64 After = Count - Block.SpinAt;
  Executed_ -= After;
  On_->Hardware.Spin();
  Executed_ += After;
}

void ImageModule::MapDeviceWindows(const Platform &On) {
  std::vector<MemoryRange> Windows = On.DeviceWindows();
  const bool Same = Windows.size() == DeviceWindows_.size() &&
                    std::equal(Windows.begin(), Windows.end(), DeviceWindows_.begin(),
                               [](const MemoryRange &A, const MemoryRange &B) {
                                 return A.Base == B.Base && A.Size == B.Size;
                               });
  if (Same) return;
  for (const MemoryRange &W : DeviceWindows_) {
    if (W.Size != 0) uc_mem_unmap(Uc_, W.Base, W.Size);
  }
  DeviceWindows_ = std::move(Windows);  // the hooks hold the address of each window's base
  // A window over memory the module was given (a board value pointing into SMRAM, which the
  // module refuses) stays that memory: size 0 marks it unmapped.
  for (MemoryRange &W : DeviceWindows_) {
    if (uc_mmio_map(Uc_, W.Base, W.Size, ImageHooks::MmioRead, &W.Base, ImageHooks::MmioWrite,
                    &W.Base) != UC_ERR_OK)
      W.Size = 0;
  }
}

void ImageModule::MapHostDevice(UINT8 *Bytes, UINT64 Size, UINT64 *Lowest) {
  HostDevice &D =
      *HostDevices_.emplace_back(std::make_unique<HostDevice>(HostDevice{Bytes, Size, Lowest}));
  Check(uc_mmio_map(Uc_, ToAddress(Bytes), Size, ImageHooks::DeviceRead, &D,
                    ImageHooks::DeviceWrite, &D),
        "cannot map the image's writable memory");
}

void ImageModule::InstallHooks() {
  uc_hook Hook;
  Check(uc_hook_add(Uc_, &Hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(ImageHooks::Block), this,
                    Base_, Base_ + Size_ - 1),
        "cannot hook the code");
  for (const formats::PeSection &S : Sections_) {
    if ((S.Characteristics & formats::PE_SCN_EXECUTE) == 0) continue;
    HookFlowInstructions(Base_ + S.VirtualAddress, Base_ + S.VirtualAddress + S.VirtualSize, false);
  }
  Check(uc_hook_add(Uc_, &Hook, UC_HOOK_INSN, reinterpret_cast<void *>(ImageHooks::PortIn), this, 1,
                    0, UC_X86_INS_IN),
        "cannot hook port reads");
  Check(uc_hook_add(Uc_, &Hook, UC_HOOK_INSN, reinterpret_cast<void *>(ImageHooks::PortOut), this,
                    1, 0, UC_X86_INS_OUT),
        "cannot hook port writes");
  Check(uc_hook_add(Uc_, &Hook, UC_HOOK_MEM_UNMAPPED,
                    reinterpret_cast<void *>(ImageHooks::Unmapped), this, 1, 0),
        "cannot hook unmapped accesses");
  Check(uc_hook_add(Uc_, &Hook, UC_HOOK_MEM_PROT, reinterpret_cast<void *>(ImageHooks::Protection),
                    this, 1, 0),
        "cannot hook protection faults");
  Check(uc_hook_add(Uc_, &Hook, UC_HOOK_INTR, reinterpret_cast<void *>(ImageHooks::Interrupt), this,
                    1, 0),
        "cannot hook interrupts");
  Check(uc_hook_add(Uc_, &Hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(ImageHooks::Invalid),
                    this, 1, 0),
        "cannot hook invalid instructions");
}

// Every offset of [Start, End) where a spin hint, RDSSP or INCSSP (INCSSP faults without
// shadow stacks), and with CallsAndReturns a call or a return, could start, whether or not one
// does: a hook fires only where an instruction starts, so it runs for exactly those
// instructions, and the offsets where none starts cost nothing in the code they run.
void ImageModule::HookFlowInstructions(UINT64 Start, UINT64 End, bool CallsAndReturns) {
  for (UINT64 At = Start; At < End; ++At) {
    const auto *Bytes = reinterpret_cast<const UINT8 *>(At);
    const uint32_t Left = static_cast<uint32_t>(std::min<UINT64>(End - At, 15));
    const bool Pause = Left >= 2 && Bytes[0] == 0xF3 && Bytes[1] == 0x90;
    const Flow Kind = DecodeFlow(Bytes, Left).Kind;
    const bool CallOrReturn = Kind == Flow::Call || Kind == Flow::Return;
    if (!Pause && (Kind == Flow::Other || (CallOrReturn && !CallsAndReturns))) continue;
    if (CallOrReturn) CallReturnHooked_[At - Base_] = true;
    if (FlowHooks_.count(At) != 0 || SpinsQuieted_.count(At) != 0) continue;
    uc_hook Hook;
    Check(uc_hook_add(Uc_, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(ImageHooks::Flow), this,
                      At, At),
          "cannot hook the code");
    FlowHooks_[At] = Hook;
  }
}

// A block left unread (ReadBlocks false): its calls and returns followed by hooks, as it is
// translated afresh.
void ImageModule::HookUnreadBlock(UINT64 Address, BlockInfo &Block) {
  HookFlowInstructions(Address, Address + Block.Size, true);
  uc_ctl_remove_cache(Uc_, Address, Address + Block.Size);
  // A block read before that ends inside these bytes leaves its call or return to the hook.
  for (UINT64 Rva = 0; Rva < Blocks_.size(); ++Rva) {
    BlockInfo &B = Blocks_[Rva];
    if (B.Tail != Transfer::None && CallReturnHooked_[Rva + B.TailOffset]) B.Tail = Transfer::None;
  }
  Block.Reading = BlockInfo::Hooked;
  ++HookedBlocks_;
  Block.Tail = Transfer::None;
}

void ImageModule::CodeWritten(UINT64 Address, UINT64 Size) {
  std::memcpy(Code_ + (Address - Base_), Image_ + (Address - Base_), Size);
  for (UINT64 At = Address; At < Address + Size; ++At) SpinsQuieted_.erase(At);
  uc_ctl_remove_cache(Uc_, Address, Address + Size);
  std::fill(Blocks_.begin(), Blocks_.end(), BlockInfo{});
  HookFlowInstructions(Address, Address + Size, false);
}

void *ImageModule::Address(const char *Name) const {
  auto Found = Symbols_.find(Name);
  if (Found == Symbols_.end()) {
    throw ImageFault(std::string("the image's map has no symbol ") + Name);
  }
  return reinterpret_cast<void *>(Base_ + Found->second);
}

bool ImageModule::Contains(const void *Address) const {
  const UINT64 A = ToAddress(Address);
  return A >= Base_ && A - Base_ < Size_;
}

std::string ImageModule::Describe(UINT64 Address) const {
  if (Address < Base_ || Address - Base_ >= Size_) return Place(Address);
  const UINT64 Rva = Address - Base_;
  const std::pair<const std::string, UINT64> *Best = nullptr;
  for (const auto &S : Symbols_) {  // a place in the code by its function, data by its offset
    if (S.second <= Rva && Rva < CodeEnd_ && (Best == nullptr || S.second > Best->second))
      Best = &S;
  }
  if (Best == nullptr) return "image+" + Hex(Rva);
  // A function of a file's own (MSVC-decorated, "?Name@..."), by its name alone.
  const std::string &Symbol = Best->first;
  const std::string Name = Symbol[0] == '?' ? Symbol.substr(1, Symbol.find('@') - 1) : Symbol;
  return Rva == Best->second ? Name : Name + "+" + Hex(Rva - Best->second);
}

// Host memory by what it is to the image (its stack, the platform's tables and pools, a
// service), the rest by its distance from the image's base when near it: a message shows no
// host address, and reads the same from run to run. An address of the image's own making that
// is near nothing stays as it is.
std::string ImageModule::Place(UINT64 Address) const {
  const UINT64 Bottom = ToAddress(Stack_);
  if (Address >= Bottom && Address - Bottom <= STACK_SIZE) return "stack+" + Hex(Address - Bottom);
  if (Address < Bottom && Bottom - Address <= STACK_SIZE) return "stack-" + Hex(Bottom - Address);
  for (const MemoryRange &R : PlatformMemory_) {
    if (Address >= R.Base && Address - R.Base < R.Size)
      return std::string(R.Name) + "+" + Hex(Address - R.Base);
  }
  if (const char *Service = ServiceName(reinterpret_cast<const void *>(Address))) return Service;
  constexpr UINT64 NEAR = UINT64{1} << 32;
  if (Address >= Base_ && Address - Base_ < NEAR) return "image+" + Hex(Address - Base_);
  if (Address < Base_ && Base_ - Address < NEAR) return "image-" + Hex(Base_ - Address);
  return Hex(Address);
}

void ImageModule::Record(const std::string &What, UINT64 Rip) {
  if (!Fault_.empty()) return;
  if (Rip == 0) {  // the fault names its place itself
    Fault_ = What;
    return;
  }
  std::string Bytes;
  if (Rip >= Base_ && Rip - Base_ + 8 <= Size_) {
    char Hexes[4];
    for (int i = 0; i < 8; ++i) {
      std::snprintf(Hexes, sizeof(Hexes), "%02x ", Image_[Rip - Base_ + i]);
      Bytes += Hexes;
    }
    Bytes = ", bytes " + Bytes.substr(0, Bytes.size() - 1);
  }
  Fault_ = What + ", by the instruction at " + Describe(Rip) + Bytes;
}

void ImageModule::Fail(const std::string &What) {
  const std::string Message = "image fault: " + What;
  Fault_.clear();
  throw ImageFault(Message);
}

EFI_STATUS ImageModule::Load(Platform &On) {
  return Run(Base_ + Entry_, {ToAddress(On.ImageHandle()), ToAddress(On.SystemTable())});
}

UINT64 ImageModule::Call(const char *Name, const std::vector<UINT64> &Arguments) {
  return Run(ToAddress(Address(Name)), Arguments);
}

// A call into the image as the convention has it: the first four arguments in RCX, RDX, R8
// and R9, the rest above 32 bytes of home space, the return address below them, RSP 16-byte
// aligned before that push. The preserved registers start as patterns checked on return.
UINT64 ImageModule::Run(UINT64 Target, const std::vector<UINT64> &Arguments) {
  CallFrame Frame;
  Frame.Start = Frame.Expect = PreservedRegisters::Patterns(++Calls_, MXCSR_DEFAULT);
  return Run(Target, Arguments, Frame);
}

UINT64 ImageModule::Run(UINT64 Target, const std::vector<UINT64> &Arguments,
                        const CallFrame &Frame) {
  if (InServiceHook_) Fail("a service called into the image while the image called it");
  uc_context *Outer = nullptr;
  if (Depth_ > 0) {
    uc_context_alloc(Uc_, &Outer);
    uc_context_save(Uc_, Outer);
  } else {
    MapDeviceWindows(Platform::Current());  // where the platform has its devices now
  }
  // Below the caller's frame: the stack's top, or below the frame of the call in progress.
  const UINT64 StackTop = Depth_ == 0 ? ToAddress(Stack_) + STACK_SIZE - CALLER_FRAME
                                      : (Reg(Uc_, UC_X86_REG_RSP) - CALLER_FRAME) & ~UINT64{15};
  const size_t StackArguments = Arguments.size() > 4 ? Arguments.size() - 4 : 0;
  UINT64 Rsp = (StackTop - Frame.Below - 8 * RoundUp(StackArguments, 2)) - 32;
  for (size_t i = 0; i < StackArguments; ++i) {
    WriteMemory(Rsp + 32 + 8 * i, &Arguments[4 + i], 8);
  }
  Rsp -= 8;
  WriteMemory(Rsp, &RETURN_SENTINEL, 8);
  const size_t ShadowDepth = Shadow_.size();
  const size_t ExpectedShadow = ShadowDepth + (Frame.ExpectedRsp != 0 ? 0 : Frame.ShadowBelow);
  if (ShadowStack_) {
    for (unsigned i = 0; i < Frame.ShadowBelow; ++i) Shadow_.push_back(RETURN_SENTINEL - 16 - i);
    Shadow_.push_back(RETURN_SENTINEL);
  }
  if (Depth_ == 0) {
    OutermostRsp_ = Rsp + 8;
    LowestStack_ = Rsp;
    RunInstructions_ = 0;
  }
  Idle_ = 0;
  const UINT64 ExpectedRsp = Frame.ExpectedRsp != 0 ? Frame.ExpectedRsp : Rsp + 8;
  if (Frame.EntryRsp != nullptr) *Frame.EntryRsp = Rsp + 8;
  SetReg(Uc_, UC_X86_REG_RSP, Rsp);
  for (size_t i = 0; i < 4; ++i)
    SetReg(Uc_, ARGUMENT_REGISTERS[i], i < Arguments.size() ? Arguments[i] : 0);
  for (unsigned i = 0; i < 8; ++i) SetReg(Uc_, PRESERVED_GPRS[i].Register, Frame.Start.Gpr[i]);
  for (int i = 0; i < 10; ++i) {
    UINT64 Xmm[2] = {Frame.Start.Xmm[i][0], Frame.Start.Xmm[i][1]};
    uc_reg_write(Uc_, PRESERVED_XMM_FIRST + i, Xmm);
  }
  UINT64 Mxcsr = Frame.Start.Mxcsr;
  uc_reg_write(Uc_, UC_X86_REG_MXCSR, &Mxcsr);
  SetReg(Uc_, UC_X86_REG_RFLAGS, RFLAGS_START);

  ++Depth_;
  const PendingFlow OuterPending = std::exchange(Pending_, {});
  UINT64 Rip = Target;
  UINT64 Result = 0;
  try {
    for (;;) {
      Stop_ = Stop::None;
      ++Starts_;
      const uc_err Err = uc_emu_start(Uc_, Rip, 0, 0, 0);
      if (Thrown_) std::rethrow_exception(std::exchange(Thrown_, nullptr));
      if (!Fault_.empty()) Fail(Fault_);
      if (Stop_ == Stop::Return) {
        CheckPreserved(Target, Frame, ExpectedRsp);
        if (ShadowStack_ && Shadow_.size() != ExpectedShadow) {
          Fail("#CP at the caller's next return: " + Describe(Target) + " left the shadow " +
               "stack " + std::to_string(Shadow_.size()) + " entries deep, not " +
               std::to_string(ExpectedShadow));
        }
        Shadow_.resize(ShadowDepth);
        Result = Reg(Uc_, UC_X86_REG_RAX);
        break;
      }
      if (Stop_ != Stop::Service) {
        Fail(std::string("the emulation stopped (") + uc_strerror(Err) + ") at " +
             Describe(Reg(Uc_, UC_X86_REG_RIP)));
      }
      Rip = CallService(StopAddress_);
      if (!Fault_.empty()) Fail(Fault_);
    }
  } catch (...) {
    --Depth_;
    Pending_ = OuterPending;
    Shadow_.resize(ShadowDepth);
    if (Outer != nullptr) {
      uc_context_restore(Uc_, Outer);
      uc_context_free(Outer);
    }
    throw;
  }
  --Depth_;
  Pending_ = OuterPending;
  if (Depth_ == 0) Figures_.PeakStack = std::max(Figures_.PeakStack, OutermostRsp_ - LowestStack_);
  if (Outer != nullptr) {
    uc_context_restore(Uc_, Outer);
    uc_context_free(Outer);
  }
  return Result;
}

// A call the image made to the platform: checked against the convention, run natively with
// the arguments the image passed, its result in RAX; everything a callee may change comes back
// changed.
UINT64 ImageModule::CallService(UINT64 Service) {
  const UINT64 Rsp = Reg(Uc_, UC_X86_REG_RSP);
  UINT64 Return = 0, Fifth = 0, Sixth = 0;
  if (!ReadMemory(Rsp, &Return, 8)) {
    Fail("a call with its stack outside the stack, RSP " + Describe(Rsp));
  }
  // Slots the service may not use can lie past the top of the stack: those read as 0.
  if (!ReadMemory(Rsp + 40, &Fifth, 8)) Fifth = 0;
  if (!ReadMemory(Rsp + 48, &Sixth, 8)) Sixth = 0;
  const auto Caller = [&] {
    return "the call of " + Describe(Service) + " from " + Describe(Return - 1);
  };
  if ((Rsp + 8) % 16 != 0)
    Fail("RSP not 16-byte aligned at " + Caller() + ", RSP " + Describe(Rsp + 8));
  if (Reg(Uc_, UC_X86_REG_RFLAGS) & RFLAGS_DF) Fail("the direction flag set at " + Caller());
  if (Rsp - 8 < LowestStack_) LowestStack_ = Rsp - 8;
  ++CallsOut_;

  const UINT64 Arguments[6] = {Reg(Uc_, UC_X86_REG_RCX),
                               Reg(Uc_, UC_X86_REG_RDX),
                               Reg(Uc_, UC_X86_REG_R8),
                               Reg(Uc_, UC_X86_REG_R9),
                               Fifth,
                               Sixth};
  const void *Function = reinterpret_cast<const void *>(Service);
  if (const std::optional<std::string> Stray = StrayArgument(
          Function, Arguments,
          [this](UINT64 At, UINT64 Size, bool Writes) { return Given(At, Size, Writes); },
          [this](UINT64 At) { return Describe(At); }))
    Fail(*Stray + ", from " + Describe(Return - 1));
  UINT64 Result;
  if (const std::optional<UINT64> Done = emulator::CallService(Function, Arguments)) {
    Result = *Done;
  } else {
    // A test's own callback, of a type the emulator does not know: integers and pointers in the
    // MS x64 convention, whose caller passes four in registers and owns the stack slots.
    typedef UINT64(EFIAPI * CALLBACK)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);
    Result = reinterpret_cast<CALLBACK>(Service)(Arguments[0], Arguments[1], Arguments[2],
                                                 Arguments[3], Arguments[4], Arguments[5]);
  }

  SetReg(Uc_, UC_X86_REG_RAX, Result);
  ScrambleAfterCall(Rsp);
  SetReg(Uc_, UC_X86_REG_RSP, Rsp + 8);
  if (ShadowStack_ && !PopShadowStack(Return, Service)) Fail(Fault_);
  return Return;
}

// What any callee may leave behind, with Rsp at the return address: its 32 bytes of home space
// above that and the stack below it written over, the volatile registers (RCX, RDX, R8 to R11,
// XMM0 to XMM5) and the arithmetic flags changed. A new pattern each call.
void ImageModule::ScrambleAfterCall(UINT64 Rsp) {
  const UINT64 Pattern = 0xBADC0FFEE0DDF00DULL ^ (0x0101010101010101ULL * (++Scrambles_ & 0xFF));
  const std::vector<UINT64> Fill(CALLEE_SCRATCH / 8, Pattern);
  WriteMemory(Rsp + 8, Fill.data(), HOME_SPACE);
  const UINT64 Bottom = ToAddress(Stack_);
  if (Rsp > Bottom && Rsp - Bottom <= STACK_SIZE) {
    const UINT64 Below = std::min<UINT64>(CALLEE_SCRATCH, Rsp - Bottom);
    WriteMemory(Rsp - Below, Fill.data(), Below);
  }
  for (int Register : VOLATILE_GPRS) SetReg(Uc_, Register, Pattern);
  for (int i = 0; i < VOLATILE_XMMS; ++i) {
    const UINT64 Xmm[2] = {Pattern + i, ~Pattern - i};
    uc_reg_write(Uc_, UC_X86_REG_XMM0 + i, Xmm);
  }
  SetReg(Uc_, UC_X86_REG_RFLAGS,
         (Reg(Uc_, UC_X86_REG_RFLAGS) & ~RFLAGS_ARITHMETIC) | (Pattern & RFLAGS_ARITHMETIC));
}

}  // namespace emulator

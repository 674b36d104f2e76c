// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image module's hooks, where the emulator hands control back to it: each block as it
// starts, the instructions a CPU treats apart, ports, services' pages, devices, faults.
#include <algorithm>
#include <string>

#include "emulator/ImageModule.h"
#include "emulator/ImageParts.h"
#include "emulator/ServiceBridge.h"
#include "emulator/X86.h"

namespace emulator {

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
      if (M.Fault_.empty()) SetReg(Uc, UC_X86_REG_RIP, Address + Size);  // else the stop holds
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
        const UINT64 Return = M.ServiceInHook(Address);
        // A write of RIP would restart the emulator and lose a stop: a fault stops it at once.
        if (M.Fault_.empty()) {
          SetReg(Uc, UC_X86_REG_RIP, Return);
          return;
        }
      } catch (...) {
        M.Thrown_ = std::current_exception();
      }
    } else {
      CallbackOrStray(Uc, M, Address);
    }
    uc_emu_stop(Uc);
  }

  // A fetch at no service: a test's own callback, which runs once the emulator has stopped, or
  // a fault naming where it came from.
  static void CallbackOrStray(uc_engine *Uc, ImageModule &M, uint64_t Address) {
    if (M.HostFunctions_.count(Address) != 0) {
      M.Stop_ = ImageModule::Stop::Service;
      M.StopAddress_ = Address;
      return;
    }
    M.Record("a fetch at " + M.Describe(Address) + ", outside the image and no platform service" +
                 M.CalledFrom(Uc),
             Address);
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

  // A fetch from unmapped memory calls a test's own callback, once the emulator has stopped;
  // anything else unmapped is a fault.
  static bool Unmapped(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size, int64_t,
                       void *User) {
    ImageModule &M = Of(User);
    if (Type == UC_MEM_FETCH_UNMAPPED) {
      if (M.SettleFlow(Address)) CallbackOrStray(Uc, M, Address);  // services have pages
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

  static bool Protection(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                         void *User) {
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

}  // namespace emulator

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image module's calls: into the image as the convention has them, and out of it to the
// platform's services, each held to the convention on its way back; its copies and faults.
#include "emulator/ImageModule.h"

#include <algorithm>
#include <utility>

#include "emulator/ImageParts.h"
#include "emulator/ServiceBridge.h"
#include "emulator/X86.h"

namespace emulator {

namespace {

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

}  // namespace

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

// A service the image called, run from the hook: where the call returns to.
UINT64 ImageModule::ServiceInHook(UINT64 Service) {
  InServiceHook_ = true;
  struct Leave {
    bool &Flag;
    ~Leave() { Flag = false; }
  } Left{InServiceHook_};
  return CallService(Service);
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

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The shipped image, BoardSmm.efi, loaded as an SMM core loads it and run in the Unicorn CPU
// emulator on the simulated platform: firmware calls reach the platform's own services, port
// and memory-mapped accesses reach its bus, and anything else the image does is a fault.
#pragma once
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "formats/PeImage.h"
#include "sim/Module.h"

struct uc_struct;

namespace emulator {

using sim::MemoryRange;
using sim::ModuleCopy;
using sim::Platform;

// What the emulator counted while image code ran, since the copy was made or last reset.
struct ImageFigures {
  UINT64 Instructions = 0;  // image instructions executed, port reads included
  UINT64 PortReads = 0;     // of them, port reads (the PM timer; a DEBUG image's UART too)
  UINT64 PortWrites = 0;    // and port writes (a DEBUG image's log output)
  UINT64 PeakStack = 0;     // deepest stack use below the stack pointer of the outermost call
};

// Something the image did that an SMM core or the convention forbids.
struct ImageFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file that cannot be loaded as the image.
struct ImageFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bytes written over the image file before it is loaded, as EDK2's build patches a module's
// PatchableInModule PCDs into the binary it packs.
struct FilePatch {
  UINT64 Offset;
  std::vector<UINT8> Bytes;
};

// The registers the MS x64 convention preserves across a call: RBX, RBP, RDI, RSI, R12 to R15,
// XMM6 to XMM15, and the control bits of MXCSR.
struct PreservedRegisters {
  UINT64 Gpr[8];
  UINT64 Xmm[10][2];
  UINT32 Mxcsr;
  static PreservedRegisters Patterns(unsigned Seed, UINT32 Mxcsr);
};

// How one call into the image starts and what it must leave: by default it starts from
// patterns and must return them, with RSP where the call left it.
struct CallFrame {
  PreservedRegisters Start;
  PreservedRegisters Expect;
  UINT64 Below = 0;        // bytes of stack the call starts below the usual place
  UINT64 ExpectedRsp = 0;  // 0: RSP as the call left it
  UINT64 *EntryRsp =
      nullptr;  // where to note the RSP the call began with, before its return address
  // With a shadow stack: entries of deeper frames it holds when the call starts, which a call
  // that resumes a recorded point (ExpectedRsp set) must unwind.
  unsigned ShadowBelow = 0;
};

class ImageModule : public ModuleCopy {
 public:
  // Loads the image (and the linker map beside it, when there is one) onto the platform. With
  // ShadowStack, the emulator keeps a shadow stack as a CPU with CET shadow stacks enabled does.
  // Patches change the file's bytes first; each must lie inside the file.
  ImageModule(Platform &On, const std::string &Path, bool ShadowStack = false,
              const std::vector<FilePatch> &Patches = {});
  ~ImageModule() override;
  // A fresh copy on another platform, as a new ImageModule would be, without reading the file or
  // opening the emulator again: the image as loaded, a zeroed stack, the new platform's memory.
  void Reload(Platform &On, bool ShadowStack);
  ImageModule(const ImageModule &) = delete;
  ImageModule &operator=(const ImageModule &) = delete;

  void *Address(const char *Name) const override;
  bool Contains(const void *Address) const override;
  EFI_STATUS Load(Platform &On) override;
  UINT64 Call(const char *Name, const std::vector<UINT64> &Arguments) override;
  void AllowHostFunction(const void *Function) override {
    HostFunctions_.insert(ToAddress(Function));
  }
  bool Native() const override { return false; }

  // Runs image code at Target with the arguments, from the platform or a test.
  UINT64 Run(UINT64 Target, const std::vector<UINT64> &Arguments);
  UINT64 Run(UINT64 Target, const std::vector<UINT64> &Arguments, const CallFrame &Frame);

  // Code written into the loaded image (a test's fragment): translated afresh, and its
  // instructions of interest hooked.
  void CodeWritten(UINT64 Address, UINT64 Size);

  // A fuzzer's coverage, when set: each pair of consecutive blocks of image code run adds one to
  // a counter chosen by their RVAs, (previous * 31 ^ this) modulo Count, a power of two; the
  // first block of a copy pairs with RVA 0.
  void CountEdges(UINT8 *Counters, UINT64 Count) {
    EdgeCounters_ = Counters;
    EdgeMask_ = Count - 1;
  }

  // With shadow stacks, each block is read once for the call or return that ends it, followed
  // when the block has run (a block whose reading disagrees with the emulator's translation is a
  // fault, whatever this says). False: every block has its calls and returns hooked instead (a
  // check on reading).
  bool ReadBlocks = true;
  // Blocks hooked so, since the copy was made.
  unsigned HookedBlocks() const { return HookedBlocks_; }

  // Every loop of the module reads the PM timer or a controller register each time round, and
  // its straight-line code between two accesses or calls is a few hundred instructions: a run
  // that goes IDLE_LIMIT instructions without one is a loop that never ends. InstructionLimit
  // caps one call from the platform: the longest stall a test asks for, 2^22 counts read twice
  // each at a dozen instructions a reading, stays below the default.
  static constexpr UINT64 IDLE_LIMIT = 1u << 16;
  static constexpr UINT64 DEFAULT_INSTRUCTION_LIMIT = UINT64{1} << 28;
  UINT64 InstructionLimit = DEFAULT_INSTRUCTION_LIMIT;

  const ImageFigures &Figures() const { return Figures_; }
  // Image instructions executed since the copy was made, never reset; the platform's trace
  // records it as each event's clock.
  UINT64 Executed() const { return Executed_; }
  void ResetFigures() { Figures_ = {}; }
  // Times the emulator was started since the copy was made: once a call into the image, and
  // once more after each of a test's own callbacks the image called (a service runs inside it).
  UINT64 Starts() const { return Starts_; }
  UINT64 Base() const { return Base_; }
  UINT64 Size() const { return Size_; }
  UINT64 PreferredBase() const { return PreferredBase_; }
  // The SHA-256 of the image file, as sha256sum prints it.
  const std::string &FileDigest() const { return FileDigest_; }
  bool ShadowStack() const { return ShadowStack_; }
  UINT64 StackBottom() const { return ToAddress(Stack_); }  // the lowest address of the stack
  size_t ShadowStackDepth() const { return Shadow_.size(); }
  // An address as "Function+0x12" from the linker map, or as an offset into the image; outside
  // it, as what it is to the image ("stack+0x3f8", "SMRAM pool+0x40", "FreePool"), never as a
  // host address.
  std::string Describe(UINT64 Address) const;

  // The stack the image runs on, as large as a typical SMM stack.
  static constexpr UINT64 STACK_SIZE = 0x4000;
  // What the shadow-stack pointer reads with an empty shadow stack: the top of its (unmapped)
  // memory, which grows down 8 bytes an entry.
  static constexpr UINT64 SHADOW_STACK_TOP = 0x00007FFFFFFF0000ULL;

 private:
  static UINT64 ToAddress(const void *P) { return reinterpret_cast<UINT64>(P); }
  void LoadFile(const std::string &Path, const std::vector<FilePatch> &Patches);
  void ReadMap(const std::string &Path);
  void MapMemory();
  // Host memory the image writes, mapped as a device (see ImageHooks::DeviceWrite); Lowest, when
  // set, follows the lowest address written.
  struct HostDevice {
    UINT8 *Bytes;
    UINT64 Size;
    UINT64 *Lowest;
  };
  void MapHostDevice(UINT8 *Bytes, UINT64 Size, UINT64 *Lowest);
  // The platform's device windows, where the image's accesses reach its bus; mapped anew when a
  // platform places its devices elsewhere.
  void MapDeviceWindows(const Platform &On);
  void AttachPlatform(Platform &On);
  void InstallHooks();
  UINT8 *OnStack(UINT64 Address, UINT64 Size) const;
  bool Given(UINT64 At, UINT64 Size, bool Writes) const;
  std::string Place(UINT64 Address) const;
  std::string CalledFrom(uc_struct *Uc) const;
  bool ReadMemory(UINT64 Address, void *To, UINT64 Size) const;
  void WriteMemory(UINT64 Address, const void *From, UINT64 Size);
  UINT64 CallService(UINT64 Service);
  void CheckPreserved(UINT64 Target, const CallFrame &Frame, UINT64 ExpectedRsp);
  // Counts a block's instructions, since the last hardware access (traced or not: a DEBUG
  // image's UART counts) or call out, and since the outermost call began.
  bool WithinBounds(UINT64 Address, UINT64 Count) {
    const UINT64 Now = Progress();
    if (Now != LastProgress_) {
      LastProgress_ = Now;
      Idle_ = 0;
    }
    Idle_ += Count;
    RunInstructions_ += Count;
    return (Idle_ <= IDLE_LIMIT && RunInstructions_ <= InstructionLimit) || OutOfBounds(Address);
  }
  [[gnu::cold, gnu::noinline]] bool OutOfBounds(UINT64 Address);  // records which bound, false
  void HookFlowInstructions(UINT64 Start, UINT64 End, bool CallsAndReturns);
  // A block's last instruction, where the shadow stack follows it: a call or a return.
  enum class Transfer : UINT8 { None, Call, Return };
  // What the emulator learnt of a block of image code at its first run.
  struct BlockInfo {
    UINT32 Instructions = 0;  // 0: not run yet, or the emulator gave no block (a fault)
    UINT32 Size = 0;
    UINT32 TailOffset = 0;           // where its last instruction starts
    Transfer Tail = Transfer::None;  // that instruction, to follow after it
    // Whether its calls and returns are followed from the reading, or take hooks (with shadow
    // stacks on and ReadBlocks false).
    enum : UINT8 { Read, Unread, Hooked } Reading = Read;
    UINT16 SpinAt = 0;   // a quieted spin hint in it: its instructions up to and with it; or 0
    UINT16 SpinEnd = 0;  // and the offset of the instruction after it
  };
  BlockInfo &BlockAt(UINT64 Address) {
    BlockInfo &Known = Blocks_[Address - Base_];
    return Known.Instructions != 0 ? Known : ReadBlock(Address);
  }
  [[gnu::noinline]] BlockInfo &ReadBlock(UINT64 Address);
  void HookUnreadBlock(UINT64 Address, BlockInfo &Block);
  // A spin hint run for the first time, when only register moves precede it in its block: the
  // emulator's copy of it becomes a NOP (a CPU's PAUSE makes the emulator leave its loop) and
  // its hook goes; the block, one with what follows, reports it as it starts (SpinIn). The
  // image's own bytes stay as they are.
  void QuietSpin(UINT64 Address);
  // A block's quieted spin hint reaches the bus, at the clock it runs at: before anything after
  // it, and nothing before it in the block reaches anything.
  void SpinIn(const BlockInfo &Block, UINT64 Count);
  // The pages of the platform's services, and the return sentinel's, as execute-only pages of
  // HLT: a hook calls the service where the image calls it, without stopping the emulator.
  void MapServicePages();
  bool OnServicePage(UINT64 Address) const;
  void CountEdge(UINT64 Rva) {
    ++EdgeCounters_[(PreviousRva_ * 31 ^ Rva) & EdgeMask_];
    PreviousRva_ = Rva;
  }
  UINT64 ServiceInHook(UINT64 Service);
  // A call or return that ended the block last run, followed once the next block starts.
  struct PendingFlow {
    Transfer Kind = Transfer::None;
    UINT64 At = 0;    // its address
    UINT64 Next = 0;  // the address after it, the end of its block
  };
  bool SettleFlow(UINT64 Target) { return Pending_.Kind == Transfer::None || Settle(Target); }
  bool Settle(UINT64 Target);
  void ScrambleAfterCall(UINT64 Rsp);
  bool FollowShadowStack(UINT64 Address, const UINT8 *Bytes, uint32_t Size);
  bool PopShadowStack(UINT64 Return, UINT64 Rip);
  [[noreturn]] void Fail(const std::string &What);

  friend struct ImageHooks;  // the emulator's hooks
  void Record(const std::string &What, UINT64 Address);

  // Owned pieces, released even when the constructor stops half-way.
  struct FreeMemory {
    void operator()(UINT8 *P) const;
  };
  struct CloseEmulator {
    void operator()(uc_struct *Uc) const;
  };

  Platform *On_;
  std::vector<UINT8> Loaded_;  // the image as loaded and relocated, for Reload
  std::vector<MemoryRange> PlatformMemory_;
  std::vector<MemoryRange> DeviceWindows_;
  std::unique_ptr<uc_struct, CloseEmulator> Engine_;
  std::unique_ptr<UINT8, FreeMemory> ImageMemory_, StackMemory_, CodeMemory_, HaltMemory_;
  uc_struct *Uc_ = nullptr;
  UINT8 *Image_ = nullptr;
  UINT8 *Code_ = nullptr;  // the emulator's copy of the image, whose code sections it runs
  UINT8 *Stack_ = nullptr;
  UINT64 Base_ = 0, Size_ = 0, PreferredBase_ = 0, Entry_ = 0, CodeEnd_ = 0;
  std::vector<formats::PeSection> Sections_;
  std::string FileDigest_;
  std::vector<std::unique_ptr<HostDevice>> HostDevices_;
  std::vector<BlockInfo> Blocks_;       // by RVA of their start, filled as blocks first run
  std::map<UINT64, size_t> FlowHooks_;  // where the flow hook is added already: its handle
  std::set<UINT64> SpinsQuieted_;       // spin hints the emulator runs as NOPs
  UINT64 CurrentBlock_ = 0;             // the block of image code running
  // By RVA: the calls and returns the flow hook follows, which a block's end then leaves alone.
  std::vector<bool> CallReturnHooked_;
  PendingFlow Pending_;
  unsigned HookedBlocks_ = 0;
  std::map<std::string, UINT64> Symbols_;  // name: RVA
  std::set<UINT64> HostFunctions_;         // a test's own callbacks the image may call

  enum class Stop { None, Return, Service };
  Stop Stop_ = Stop::None;
  UINT64 StopAddress_ = 0;
  std::string Fault_;
  std::exception_ptr Thrown_;  // what a service run in a hook threw, thrown once the emulator stops
  bool InServiceHook_ = false;
  UINT8 *EdgeCounters_ = nullptr;
  UINT64 EdgeMask_ = 0, PreviousRva_ = 0;
  std::set<UINT64> ServicePages_;
  unsigned Depth_ = 0;
  unsigned Calls_ = 0;
  UINT64 RunInstructions_ = 0;  // of the outermost call in progress
  UINT64 Scrambles_ = 0;
  UINT64 Executed_ = 0;
  UINT64 Starts_ = 0;
  UINT64 Idle_ = 0;      // instructions since the last access, call or return
  UINT64 CallsOut_ = 0;  // calls the image made to the platform or a test
  // Calls out and hardware accesses so far: what Idle_ was last reset at.
  UINT64 Progress() const { return CallsOut_ + On_->Hardware.Accesses(); }
  UINT64 LastProgress_ = 0;
  UINT64 OutermostRsp_ = 0;
  UINT64 LowestStack_ = 0;  // the deepest the stack reached: a write there, or RSP at a call out
  ImageFigures Figures_;
  bool ShadowStack_ = false;
  std::vector<UINT64> Shadow_;  // the shadow stack's return addresses, oldest first
};

}  // namespace emulator

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The CPU's rules the image is held to as it runs: every run ends, the shadow stack a CET CPU
// keeps, and the registers the convention preserves across a call.
#include <unicorn/unicorn.h>

#include <utility>

#include "emulator/ImageModule.h"
#include "emulator/X86.h"

namespace emulator {

// A block the emulator has not run before, as it translated it: its instruction count, and its
// last instruction read from the block's start. The reading must land on the block's end in
// exactly the emulator's count of instructions: a block it cannot read so is a fault, since an
// instruction it misread could hide one the emulator does not model. A call or a return ends a
// block, so that last instruction is the only one of them the block can hold.
ImageModule::BlockInfo &ImageModule::ReadBlock(UINT64 Address) {
  BlockInfo &B = Blocks_[Address - Base_];
  uc_tb Block{};
  if (uc_ctl_request_cache(Uc_, Address, &Block) != UC_ERR_OK || Block.icount == 0) {
    Record("the emulator gives no block", Address);
    return B;
  }
  const UINT64 End = Address + Block.size;
  UINT64 At = Address, Last = Address;
  unsigned Read = 0, SpinAt = 0, SpinEnd = 0;
  for (; At < End && Read < Block.icount; ++Read) {
    const uint32_t Length =
        InstructionLength(reinterpret_cast<const UINT8 *>(At), static_cast<uint32_t>(End - At));
    if (Length == 0) break;
    if (const char *Name = UnmodelledInstruction(reinterpret_cast<const UINT8 *>(At), Length)) {
      Record(std::string("an instruction the module never runs and the emulator does not ") +
                 "model: " + Name,
             At);
      return B;  // no count: the block hook ends the run with the fault
    }
    if (SpinsQuieted_.count(At) != 0) {
      SpinAt = Read + 1;
      SpinEnd = static_cast<unsigned>(At + Length - Address);
    }
    Last = At;
    At += Length;
  }
  if (At != End || Read != Block.icount) {
    Record("a block the decoder reads as " + std::to_string(Read) + " instructions of " +
               std::to_string(At - Address) + " bytes where the emulator translated " +
               std::to_string(Block.icount) + " of " + std::to_string(Block.size) +
               ": not run, as an instruction it misreads could be one the emulator does not model",
           Address);
    return B;  // no count: the block hook ends the run with the fault
  }
  B.Size = Block.size;
  B.SpinAt = static_cast<UINT16>(SpinAt);
  B.SpinEnd = static_cast<UINT16>(SpinEnd);
  B.Reading = ReadBlocks ? BlockInfo::Read : BlockInfo::Unread;
  const Flow Kind =
      DecodeFlow(reinterpret_cast<const UINT8 *>(Last), static_cast<uint32_t>(End - Last)).Kind;
  const bool Followed = (Kind == Flow::Call || Kind == Flow::Return) &&
                        B.Reading == BlockInfo::Read && !CallReturnHooked_[Last - Base_];
  B.Tail = !Followed ? Transfer::None : Kind == Flow::Call ? Transfer::Call : Transfer::Return;
  B.TailOffset = static_cast<UINT32>(Last - Address);
  B.Instructions = Block.icount;
  return B;
}

bool ImageModule::OutOfBounds(UINT64 Address) {
  if (Idle_ > IDLE_LIMIT) {
    Record("no end: " + std::to_string(IDLE_LIMIT) + " instructions without a hardware access " +
               "or a firmware call",
           Address);
  } else {
    Record("no end: " + std::to_string(InstructionLimit) + " instructions in one call", Address);
  }
  return false;
}

// A shadow stack as a CPU keeps one: every call pushes its return address, every return pops
// and compares (#CP on a mismatch), RDSSP reads the pointer and INCSSP pops. With the mode off,
// RDSSP is the no-op it is on such a CPU and INCSSP is #UD. False when the instruction faults.
bool ImageModule::FollowShadowStack(UINT64 Address, const UINT8 *Bytes, uint32_t Size) {
  const FlowInstruction I = DecodeFlow(Bytes, Size);
  if (!ShadowStack_ && I.Kind != Flow::IncSsp) return true;
  const int Register = GPRS_BY_NUMBER[I.Register];
  switch (I.Kind) {
    case Flow::Call:
      Shadow_.push_back(Address + Size);
      return true;
    case Flow::Return: {
      UINT64 Return = 0;
      ReadMemory(Reg(Uc_, UC_X86_REG_RSP), &Return, 8);
      return PopShadowStack(Return, Address);
    }
    case Flow::ReadSsp: {
      const UINT64 Ssp = SHADOW_STACK_TOP - 8 * Shadow_.size();
      SetReg(Uc_, Register, I.Wide ? Ssp : Ssp & 0xFFFFFFFF);
      break;
    }
    case Flow::IncSsp: {
      if (!ShadowStack_) {
        Record("#UD: INCSSP with shadow stacks off", Address);
        return false;
      }
      const UINT64 Count = Reg(Uc_, Register) & 0xFF;
      if (Count > Shadow_.size()) {
        Record("#PF: INCSSP of " + std::to_string(Count) + " entries past the bottom of the " +
                   "shadow stack, which holds " + std::to_string(Shadow_.size()),
               Address);
        return false;
      }
      Shadow_.resize(Shadow_.size() - Count);
      break;
    }
    case Flow::Other:
      break;
  }
  // The emulator's CPU, without CET, then runs RDSSP as a hint NOP and INCSSP as LFENCE: the
  // register written here stays, and the block runs on.
  return true;
}

// The call or return that ended the last block, once the next one starts at Target: a call
// pushes the address after it, a return pops and compares with where it went. False on #CP.
bool ImageModule::Settle(UINT64 Target) {
  const PendingFlow Done = std::exchange(Pending_, {});
  if (Done.Kind == Transfer::Call) Shadow_.push_back(Done.Next);
  if (Done.Kind == Transfer::Return) return PopShadowStack(Target, Done.At);
  return true;
}

// A return to Return by the instruction at Rip: the shadow stack's top must hold it.
bool ImageModule::PopShadowStack(UINT64 Return, UINT64 Rip) {
  if (Shadow_.empty() || Shadow_.back() != Return) {
    Record("#CP: a return to " + Describe(Return) + " where the shadow stack holds " +
               (Shadow_.empty() ? std::string("nothing") : Describe(Shadow_.back())),
           Rip);
    return false;
  }
  Shadow_.pop_back();
  return true;
}

void ImageModule::CheckPreserved(UINT64 Target, const CallFrame &Frame, UINT64 ExpectedRsp) {
  const auto Function = [&] { return Describe(Target); };  // named only in a failure
  for (unsigned i = 0; i < 8; ++i) {
    if (Reg(Uc_, PRESERVED_GPRS[i].Register) != Frame.Expect.Gpr[i]) {
      Fail(std::string(PRESERVED_GPRS[i].Name) + " not preserved by " + Function());
    }
  }
  for (int i = 0; i < 10; ++i) {
    UINT64 Xmm[2] = {};
    uc_reg_read(Uc_, PRESERVED_XMM_FIRST + i, Xmm);
    if (Xmm[0] != Frame.Expect.Xmm[i][0] || Xmm[1] != Frame.Expect.Xmm[i][1]) {
      Fail("XMM" + std::to_string(6 + i) + " not preserved by " + Function());
    }
  }
  UINT64 Mxcsr = 0;
  uc_reg_read(Uc_, UC_X86_REG_MXCSR, &Mxcsr);
  if ((Mxcsr & 0xFFC0) != (Frame.Expect.Mxcsr & 0xFFC0))
    Fail("MXCSR not preserved by " + Function());
  if (Reg(Uc_, UC_X86_REG_RSP) != ExpectedRsp) Fail("RSP not restored by " + Function());
  if (Reg(Uc_, UC_X86_REG_RFLAGS) & RFLAGS_DF)
    Fail("the direction flag set on return from " + Function());
}

}  // namespace emulator

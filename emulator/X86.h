// SPDX-License-Identifier: BSD-2-Clause-Patent
// The x86-64 details the emulator holds the image to: the registers of the MS x64 convention,
// and the control-flow instructions a shadow stack follows, decoded from their bytes.
#pragma once
#include <unicorn/unicorn.h>

#include <cstdint>

#include "include/Base.h"

namespace emulator {

// The registers the MS x64 convention preserves across a call, and what they start as.
struct Preserved {
  int Register;
  const char *Name;
};
inline constexpr Preserved PRESERVED_GPRS[] = {{UC_X86_REG_RBX, "RBX"}, {UC_X86_REG_RBP, "RBP"},
                                               {UC_X86_REG_RDI, "RDI"}, {UC_X86_REG_RSI, "RSI"},
                                               {UC_X86_REG_R12, "R12"}, {UC_X86_REG_R13, "R13"},
                                               {UC_X86_REG_R14, "R14"}, {UC_X86_REG_R15, "R15"}};
inline constexpr int PRESERVED_XMM_FIRST = UC_X86_REG_XMM6;
inline constexpr int VOLATILE_GPRS[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                                        UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11};
inline constexpr int ARGUMENT_REGISTERS[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                                             UC_X86_REG_R9};

// The instructions a shadow stack follows, decoded from their bytes: near calls (E8, FF /2),
// near returns (C3, C2) and the shadow-stack pointer's own RDSSP and INCSSP (F3 0F 1E /1 and
// F3 0F AE /5, register forms).
enum class Flow { Other, Call, Return, ReadSsp, IncSsp };
struct FlowInstruction {
  Flow Kind = Flow::Other;
  int Register = 0;   // RDSSP's and INCSSP's operand
  bool Wide = false;  // REX.W: the 64-bit form
};

inline constexpr int GPRS_BY_NUMBER[] = {
    UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX, UC_X86_REG_RSP, UC_X86_REG_RBP,
    UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
    UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

FlowInstruction DecodeFlow(const UINT8 *Bytes, uint32_t Size);
// The length of the instruction at Bytes in 64-bit mode, of at most Size bytes; 0 for one it
// does not know. Its user checks it against the emulator's own translation.
uint32_t InstructionLength(const UINT8 *Bytes, uint32_t Size);

// Whether the instruction of Length bytes at Bytes moves a register to a register (MOV with a
// register as its ModRM operand, REX or not): it touches no memory and cannot fault.
bool RegisterMove(const UINT8 *Bytes, uint32_t Length);

// The name of the instruction at Bytes when it is one the module never runs and the emulator
// does not model as an SMM CPU would (system calls, MSR, control and descriptor registers,
// caches, interrupts' flag, CPUID, the time-stamp and random-number readers), or nullptr.
const char *UnmodelledInstruction(const UINT8 *Bytes, uint32_t Size);

// RFLAGS' direction flag.
inline constexpr UINT64 RFLAGS_DF = 1u << 10;

inline UINT64 Reg(uc_engine *Uc, int Register) {
  UINT64 Value = 0;
  uc_reg_read(Uc, Register, &Value);
  return Value;
}

inline void SetReg(uc_engine *Uc, int Register, UINT64 Value) {
  uc_reg_write(Uc, Register, &Value);
}

}  // namespace emulator

// SPDX-License-Identifier: BSD-2-Clause-Patent
// Decoding the control-flow instructions a shadow stack follows.
#include "emulator/X86.h"

namespace emulator {

namespace {

bool IsLegacyPrefix(UINT8 Byte) {
  switch (Byte) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF2:
    case 0xF3:
      return true;
    default:
      return false;
  }
}

// What follows an opcode byte: a ModRM byte (with its SIB and displacement), and an immediate.
enum : UINT8 {
  MODRM = 1 << 0,
  IMM8 = 1 << 1,
  IMM16 = 1 << 2,
  IMMZ = 1 << 3,    // 2 bytes with an operand-size prefix, 4 otherwise
  IMMV = 1 << 4,    // as IMMZ, or 8 with REX.W: MOV r64, imm64
  MOFFS = 1 << 5,   // an 8-byte address, 4 with an address-size prefix
  GROUP3 = 1 << 6,  // F6, F7: TEST (/0, /1) takes an immediate
  BAD = 1 << 7,     // no instruction in 64-bit mode, or one this decoder leaves to the fallback
};

// The one-byte opcodes, by row of 16. Prefixes and escapes (0F, VEX, EVEX) are taken apart.
constexpr UINT8 M = MODRM, I1 = IMM8, IZ = IMMZ, MI1 = MODRM | IMM8, MIZ = MODRM | IMMZ;
constexpr UINT8 IV = IMMV, MO = MOFFS, MG = MODRM | GROUP3, I3 = IMM16 | IMM8, I2 = IMM16;
// clang-format off
constexpr UINT8 ONE_BYTE[256] = {
    M,   M,   M,   M,   I1,  IZ,  BAD, BAD, M,   M,   M,   M,   I1,  IZ,  BAD, 0,    // 00
    M,   M,   M,   M,   I1,  IZ,  BAD, BAD, M,   M,   M,   M,   I1,  IZ,  BAD, BAD,  // 10
    M,   M,   M,   M,   I1,  IZ,  0,   BAD, M,   M,   M,   M,   I1,  IZ,  0,   BAD,  // 20
    M,   M,   M,   M,   I1,  IZ,  0,   BAD, M,   M,   M,   M,   I1,  IZ,  0,   BAD,  // 30
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 40
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 50
    BAD, BAD, 0,   M,   0,   0,   0,   0,   IZ,  MIZ, I1,  MI1, 0,   0,   0,   0,    // 60
    I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,   // 70
    MI1, MIZ, BAD, MI1, M,   M,   M,   M,   M,   M,   M,   M,   M,   M,   M,   M,    // 80
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   BAD, 0,   0,   0,   0,   0,    // 90
    MO,  MO,  MO,  MO,  0,   0,   0,   0,   I1,  IZ,  0,   0,   0,   0,   0,   0,    // A0
    I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  IV,  IV,  IV,  IV,  IV,  IV,  IV,  IV,   // B0
    MI1, MI1, I2,  0,   0,   0,   MI1, MIZ, I3,  0,   I2,  0,   0,   I1,  BAD, 0,    // C0
    M,   M,   M,   M,   BAD, BAD, BAD, 0,   M,   M,   M,   M,   M,   M,   M,   M,    // D0
    I1,  I1,  I1,  I1,  I1,  I1,  I1,  I1,  IZ,  IZ,  BAD, I1,  0,   0,   0,   0,    // E0
    0,   0,   0,   0,   0,   0,   MG,  MG,  0,   0,   0,   0,   0,   0,   M,   M,    // F0
};
// clang-format on
// Rows of 0F xx, the two-byte opcodes, without a ModRM byte; and those with an 8-bit immediate.
bool TwoByteHasModRm(UINT8 Op) {
  switch (Op) {
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0B:
    case 0x0E:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x34:
    case 0x35:
    case 0x37:
    case 0x77:
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA8:
    case 0xA9:
    case 0xAA:
      return false;
    default:
      return !(Op >= 0x80 && Op <= 0x8F) && !(Op >= 0xC8 && Op <= 0xCF);
  }
}
bool TwoByteHasImm8(UINT8 Op) {
  return (Op >= 0x70 && Op <= 0x73) || Op == 0xA4 || Op == 0xAC || Op == 0xBA || Op == 0xC2 ||
         (Op >= 0xC4 && Op <= 0xC6);
}

// The ModRM byte at Bytes[0] with its SIB byte and displacement, 32- and 64-bit addressing.
uint32_t ModRmLength(const UINT8 *Bytes, uint32_t Left) {
  if (Left < 1) return 0;
  const UINT8 Mod = Bytes[0] >> 6, Rm = Bytes[0] & 7;
  if (Mod == 3) return 1;
  uint32_t Length = 1;
  if (Rm == 4) {
    if (Left < 2) return 0;
    if (Mod == 0 && (Bytes[1] & 7) == 5) Length += 4;
    ++Length;
  }
  if (Mod == 0 && Rm == 5) Length += 4;
  if (Mod == 1) Length += 1;
  if (Mod == 2) Length += 4;
  return Length;
}

// A VEX- (C4, C5) or EVEX-encoded (62) instruction after its prefixes: the payload, the opcode,
// a ModRM byte (VZEROUPPER and VZEROALL alone have none), an immediate in the 0F3A map.
uint32_t VectorLength(const UINT8 *Bytes, uint32_t Left) {
  const uint32_t Payload = Bytes[0] == 0xC5 ? 1 : Bytes[0] == 0xC4 ? 2 : 3;
  if (Left < Payload + 2) return 0;
  const UINT8 Map = Payload == 1 ? 1 : Bytes[1] & (Payload == 2 ? 0x1F : 0x03);
  const UINT8 Op = Bytes[Payload + 1];
  uint32_t Length = Payload + 2;
  if (Map == 1 && Op == 0x77) return Length;
  const uint32_t ModRm = ModRmLength(Bytes + Length, Left - Length);
  if (ModRm == 0 || Map < 1 || Map > 3) return 0;
  Length += ModRm;
  if (Map == 3 || (Map == 1 && TwoByteHasImm8(Op))) ++Length;
  return Length;
}

}  // namespace

bool RegisterMove(const UINT8 *Bytes, uint32_t Length) {
  const uint32_t Rex = (Bytes[0] & 0xF0) == 0x40 ? 1 : 0;
  return Length == Rex + 2 && (Bytes[Rex] == 0x89 || Bytes[Rex] == 0x8B) && Bytes[Rex + 1] >= 0xC0;
}

uint32_t InstructionLength(const UINT8 *Bytes, uint32_t Size) {
  constexpr uint32_t LONGEST = 15;
  const uint32_t Left = Size < LONGEST ? Size : LONGEST;
  uint32_t i = 0;
  bool OperandSize = false, AddressSize = false;
  UINT8 Rex = 0;
  for (; i < Left; ++i) {
    if ((Bytes[i] & 0xF0) == 0x40) {
      Rex = Bytes[i];
      continue;
    }
    if (!IsLegacyPrefix(Bytes[i]) && Bytes[i] != 0xF0) break;
    OperandSize |= Bytes[i] == 0x66;
    AddressSize |= Bytes[i] == 0x67;
    Rex = 0;  // a REX prefix counts only right before the opcode
  }
  if (i >= Left) return 0;
  const UINT8 Op = Bytes[i];
  uint32_t Length = 0;
  if (Op == 0xC4 || Op == 0xC5 || Op == 0x62) {
    Length = VectorLength(Bytes + i, Left - i);
    return Length == 0 || i + Length > Left ? 0 : i + Length;
  }
  UINT8 Form = 0;
  ++i;
  if (Op != 0x0F) {
    Form = ONE_BYTE[Op];
    // Relative calls and jumps take their 4-byte offset whatever the operand size.
    if ((Op == 0xE8 || Op == 0xE9) && OperandSize) return 0;
  } else {
    if (i >= Left) return 0;
    const UINT8 Second = Bytes[i++];
    if (Second == 0x38 || Second == 0x3A) {
      if (i >= Left) return 0;
      ++i;
      Form = MODRM | (Second == 0x3A ? IMM8 : 0);
    } else if (Second >= 0x80 && Second <= 0x8F) {
      Form = IMMZ;  // Jcc rel32
      if (OperandSize) return 0;
    } else {
      Form = (TwoByteHasModRm(Second) ? MODRM : 0) | (TwoByteHasImm8(Second) ? IMM8 : 0) |
             (Second == 0x0F ? MODRM | IMM8 : 0);  // 3DNow!: its opcode comes last
    }
  }
  if (Form & BAD) return 0;
  Length = i;
  UINT8 Reg = 0;
  if (Form & MODRM) {
    if (Length >= Left) return 0;
    Reg = (Bytes[Length] >> 3) & 7;
    const uint32_t ModRm = ModRmLength(Bytes + Length, Left - Length);
    if (ModRm == 0) return 0;
    Length += ModRm;
  }
  // The operand-size prefix halves an immediate, unless REX.W makes the operand 64 bits wide.
  const uint32_t Z = OperandSize && (Rex & 8) == 0 ? 2 : 4;
  if (Form & IMM8) Length += 1;
  if (Form & IMM16) Length += 2;
  if (Form & IMMZ) Length += Z;
  if (Form & IMMV) Length += (Rex & 8) ? 8 : Z;
  if (Form & MOFFS) Length += AddressSize ? 4 : 8;
  if ((Form & GROUP3) && Reg < 2) Length += Op == 0xF6 ? 1 : Z;
  return Length <= Left ? Length : 0;
}

FlowInstruction DecodeFlow(const UINT8 *Bytes, uint32_t Size) {
  uint32_t i = 0;
  bool Repeat = false;
  while (i < Size && IsLegacyPrefix(Bytes[i])) Repeat |= Bytes[i++] == 0xF3;
  UINT8 Rex = 0;
  if (i < Size && (Bytes[i] & 0xF0) == 0x40) Rex = Bytes[i++];
  if (i >= Size) return {};
  const UINT8 Op = Bytes[i];
  if (Op == 0xE8) return {Flow::Call};
  if (Op == 0xC3 || Op == 0xC2) return {Flow::Return};
  if (i + 1 >= Size) return {};
  const UINT8 ModRm = Bytes[i + 1];
  if (Op == 0xFF && ((ModRm >> 3) & 7) == 2) return {Flow::Call};
  if (Op != 0x0F || !Repeat || i + 2 >= Size) return {};
  const UINT8 Operand = Bytes[i + 2];
  const int Register = (Operand & 7) | ((Rex & 1) << 3);
  const bool Wide = (Rex & 8) != 0;
  if (ModRm == 0x1E && (Operand & 0xF8) == 0xC8) return {Flow::ReadSsp, Register, Wide};
  if (ModRm == 0xAE && (Operand & 0xF8) == 0xE8) return {Flow::IncSsp, Register, Wide};
  return {};
}

const char *UnmodelledInstruction(const UINT8 *Bytes, uint32_t Size) {
  uint32_t At = 0;
  while (At < Size && (IsLegacyPrefix(Bytes[At]) || Bytes[At] == 0xF0)) ++At;
  if (At < Size && (Bytes[At] & 0xF0) == 0x40) ++At;  // REX
  if (At >= Size) return nullptr;
  switch (Bytes[At]) {
    case 0xFA: return "cli";
    case 0xFB: return "sti";
    case 0xCF: return "iret";
    case 0x0F: break;
    default: return nullptr;
  }
  if (At + 1 >= Size) return nullptr;
  const UINT8 Second = Bytes[At + 1];
  const UINT8 Reg = At + 2 < Size ? (Bytes[At + 2] >> 3) & 7 : 0;
  const bool RegisterForm = At + 2 < Size && Bytes[At + 2] >= 0xC0;
  switch (Second) {
    case 0x00: return "a descriptor-table instruction (0F 00)";
    case 0x01:  // system instructions: LGDT, LIDT, INVLPG, SWAPGS, XSETBV, MONITOR, RDTSCP...
      // but not the shadow stack's SETSSBSY, SAVEPREVSSP and RSTORSSP (F3 0F 01 /5, E8, EA)
      if (Bytes[0] == 0xF3 && (Reg == 5)) return nullptr;
      return "a system instruction (0F 01)";
    case 0x05: return "syscall";
    case 0x06: return "clts";
    case 0x07: return "sysret";
    case 0x08: return "invd";
    case 0x09: return "wbinvd";
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
      return "a move to or from a control or debug register";
    case 0x30: return "wrmsr";
    case 0x31: return "rdtsc";
    case 0x32: return "rdmsr";
    case 0x33: return "rdpmc";
    case 0x34: return "sysenter";
    case 0x35: return "sysexit";
    case 0x78:
    case 0x79:
      return "a VMX instruction";
    case 0xA2: return "cpuid";
    case 0xAA: return "rsm";
    case 0xC7:
      if (RegisterForm && Reg == 6) return "rdrand";
      if (RegisterForm && Reg == 7) return "rdseed";
      return nullptr;
    default: return nullptr;
  }
}

}  // namespace emulator

// SPDX-License-Identifier: BSD-2-Clause-Patent
// Hardware access helpers: each call is exactly one access of its width, in program order.
// In the image each is one instruction; on the host the simulated platform answers them.
#pragma once
#include "include/Base.h"

// The image build defines BOARDSMM_HARDWARE_INSTRUCTIONS; the host build links the simulated bus.
#if defined(BOARDSMM_HARDWARE_INSTRUCTIONS)

inline void SpinHint() { __asm__ __volatile__("pause" ::: "memory"); }

inline UINT32 PortIn32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %%dx, %%eax" : "=a"(Value) : "d"(Port) : "memory");
  return Value;
}

inline UINT8 PortIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %%dx, %%al" : "=a"(Value) : "d"(Port) : "memory");
  return Value;
}

inline void PortOut8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %%al, %%dx" : : "a"(Value), "d"(Port) : "memory");
}

inline UINT16 MemRead16(UINTN Address) {
  UINT16 Value;
  __asm__ __volatile__("movw (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

inline UINT32 MemRead32(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("movl (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

inline void MemWrite32(UINTN Address, UINT32 Value) {
  __asm__ __volatile__("movl %0, (%1)" : : "r"(Value), "r"(Address) : "memory");
}

#else

extern "C" {
void SpinHint();
UINT32 PortIn32(UINT16 Port);
UINT8 PortIn8(UINT16 Port);
void PortOut8(UINT16 Port, UINT8 Value);
UINT16 MemRead16(UINTN Address);
UINT32 MemRead32(UINTN Address);
void MemWrite32(UINTN Address, UINT32 Value);
}

#endif

// SPDX-License-Identifier: BSD-2-Clause-Patent
// Non-local exit: a recorded point that a deeper call can resume, as the x64 UEFI
// convention's preserved registers stood there.
#pragma once
#include "include/Base.h"

struct JUMP_CONTEXT {
  UINT64 Rbx, Rsp, Rbp, Rdi, Rsi, R12, R13, R14, R15;
  UINT64 Rip;
  UINT64 MxCsr;
  UINT64 Xmm[10][2];  // XMM6 to XMM15, low quadword first
  UINT64 Ssp;         // shadow-stack pointer once SaveJumpContext has returned; 0 without one
};
static_assert(__builtin_offsetof(JUMP_CONTEXT, Rip) == 72, "Rip offset");
static_assert(__builtin_offsetof(JUMP_CONTEXT, MxCsr) == 80, "MxCsr offset");
static_assert(__builtin_offsetof(JUMP_CONTEXT, Xmm) == 88, "Xmm offset");
static_assert(__builtin_offsetof(JUMP_CONTEXT, Ssp) == 248, "Ssp offset");

extern "C" {
// Returns 0 when recording, and again the resume value when the context is resumed.
__attribute__((returns_twice)) UINTN EFIAPI SaveJumpContext(JUMP_CONTEXT *Context);
[[noreturn]] void EFIAPI ResumeJumpContext(JUMP_CONTEXT *Context, UINTN Value);
}

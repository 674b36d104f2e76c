// SPDX-License-Identifier: BSD-2-Clause-Patent
// SaveJumpContext / ResumeJumpContext, MS x64 convention: the context in RCX, the value in RDX.
// Field offsets follow JUMP_CONTEXT in JumpContext.h. Where CET shadow stacks are on, the
// resume unwinds the shadow stack to the recorded point, so the returns after it match.

#if defined(__ELF__)
#define FUNCTION(Name) .globl Name; .type Name, @function; Name:
#else
#define FUNCTION(Name) .globl Name; Name:
#endif

  .text

FUNCTION(SaveJumpContext)
  movq %rbx, 0(%rcx)
  leaq 8(%rsp), %rax          // the stack pointer once this call has returned
  movq %rax, 8(%rcx)
  movq %rbp, 16(%rcx)
  movq %rdi, 24(%rcx)
  movq %rsi, 32(%rcx)
  movq %r12, 40(%rcx)
  movq %r13, 48(%rcx)
  movq %r14, 56(%rcx)
  movq %r15, 64(%rcx)
  movq (%rsp), %rax           // the return address is the resume address
  movq %rax, 72(%rcx)
  movq $0, 80(%rcx)
  stmxcsr 80(%rcx)
  movdqu %xmm6, 88(%rcx)
  movdqu %xmm7, 104(%rcx)
  movdqu %xmm8, 120(%rcx)
  movdqu %xmm9, 136(%rcx)
  movdqu %xmm10, 152(%rcx)
  movdqu %xmm11, 168(%rcx)
  movdqu %xmm12, 184(%rcx)
  movdqu %xmm13, 200(%rcx)
  movdqu %xmm14, 216(%rcx)
  movdqu %xmm15, 232(%rcx)
  xorl %eax, %eax
  rdsspq %rax                 // a no-op where shadow stacks are off: RAX stays 0
  testq %rax, %rax
  jz 1f
  addq $8, %rax               // the shadow-stack pointer once this call has returned
1:
  movq %rax, 248(%rcx)
  xorl %eax, %eax
  ret

FUNCTION(ResumeJumpContext)
  movq 248(%rcx), %r8         // no shadow stack recorded: no shadow-stack instruction at all,
  testq %r8, %r8              // as INCSSP is #UD where shadow stacks are off
  jz 2f
  rdsspq %r9
  subq %r9, %r8
  shrq $3, %r8                // the entries between here and the recorded point
  movl $255, %r9d             // INCSSP pops at most 255 at a time
1:
  movq %r8, %rax
  cmpq %r9, %rax
  cmovaq %r9, %rax
  incsspq %rax
  subq %rax, %r8
  jnz 1b
2:
  movq 0(%rcx), %rbx
  movq 16(%rcx), %rbp
  movq 24(%rcx), %rdi
  movq 32(%rcx), %rsi
  movq 40(%rcx), %r12
  movq 48(%rcx), %r13
  movq 56(%rcx), %r14
  movq 64(%rcx), %r15
  ldmxcsr 80(%rcx)
  movdqu 88(%rcx), %xmm6
  movdqu 104(%rcx), %xmm7
  movdqu 120(%rcx), %xmm8
  movdqu 136(%rcx), %xmm9
  movdqu 152(%rcx), %xmm10
  movdqu 168(%rcx), %xmm11
  movdqu 184(%rcx), %xmm12
  movdqu 200(%rcx), %xmm13
  movdqu 216(%rcx), %xmm14
  movdqu 232(%rcx), %xmm15
  movq 8(%rcx), %rsp
  movq %rdx, %rax
  jmpq *72(%rcx)

#if defined(__ELF__)
  .section .note.GNU-stack, "", @progbits
#endif

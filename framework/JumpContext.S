// SaveJumpContext / ResumeJumpContext, MS x64 convention: the context in RCX, the value in RDX.
// Field offsets follow JUMP_CONTEXT in JumpContext.h.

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
  movq $0, 248(%rcx)
  xorl %eax, %eax
  ret

FUNCTION(ResumeJumpContext)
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

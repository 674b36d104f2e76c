// SPDX-License-Identifier: BSD-2-Clause-Patent
// The non-local exit: a context recorded, then resumed from deeper calls.
#include <cstring>

#include "entry/Entry.h"
#include "entry/JumpContext.h"
#include "tests/Scenario.h"

namespace {

struct JUMP_PROBE {
  UINT64 Value;
  UINT64 RspBefore;
  UINT64 RspAfter;
  UINT64 Gpr[8];  // RBX, RBP, RDI, RSI, R12 to R15
  UINT64 MxCsr;
  UINT64 Xmm[10][2];
};
static_assert(__builtin_offsetof(JUMP_PROBE, Xmm) == 96);

typedef UINTN(EFIAPI *SAVE_FN)(JUMP_CONTEXT *);
typedef void(EFIAPI *DEEPER_FN)(JUMP_CONTEXT *);

extern "C" void JumpRoundTrip(JUMP_CONTEXT *Context, JUMP_PROBE *Out, const JUMP_PROBE *Pattern,
                              SAVE_FN Save, DEEPER_FN Deeper);

decltype(&ResumeJumpContext) Resume;

__attribute__((noinline)) void Descend(JUMP_CONTEXT *Context, int Depth) {
  volatile UINT8 Frame[512];
  Frame[0] = static_cast<UINT8>(Depth);
  if (Depth == 0) {
    Resume(Context, ~static_cast<UINTN>(0));
  } else {
    Descend(Context, Depth - 1);
  }
  Frame[1] = Frame[0];
}

__attribute__((noinline)) void EFIAPI Deeper(JUMP_CONTEXT *Context) { Descend(Context, 4); }

}  // namespace

// On the host module a native probe records, descends five frames and resumes. On the image the
// emulator does the same: it records with one set of preserved registers, resumes from deeper
// down with another, and must come back from the first call with the first set.
TEST_F(Scenario, ResumedContextContinuesWithTheValueAndThePreservedRegisters) {
  if (!Module.Native()) {
    auto *Context = Platform.FirmwareCopy(JUMP_CONTEXT{});
    EXPECT_EQ(ImageRoundTrip(Module, Context, 0x5F80, "ResumeJumpContext",
                             {reinterpret_cast<UINT64>(Context), ~0ULL}),
              ~0ULL);
    EXPECT_EQ(Context->MxCsr, 0x5F80u);
    EXPECT_EQ(Context->Ssp, ImageRecordedSsp(Module));
    return;
  }
  Resume = MODULE_NATIVE_FUNCTION(Module, ResumeJumpContext);
  JUMP_PROBE Pattern{};
  for (int i = 0; i < 8; ++i) Pattern.Gpr[i] = 0x0101010101010101ULL * (i + 1) + 0x10;
  Pattern.MxCsr = 0x5F80;  // every exception masked, round toward plus infinity
  for (int i = 0; i < 10; ++i) {
    Pattern.Xmm[i][0] = 0x1111111111111111ULL * (i + 1);
    Pattern.Xmm[i][1] = ~Pattern.Xmm[i][0] ^ i;
  }
  JUMP_CONTEXT Context;
  std::memset(&Context, 0xCC, sizeof(Context));
  JUMP_PROBE Out{};
  JumpRoundTrip(&Context, &Out, &Pattern, MODULE_NATIVE_FUNCTION(Module, SaveJumpContext), Deeper);

  EXPECT_EQ(Out.Value, ~static_cast<UINT64>(0));
  EXPECT_EQ(Out.RspAfter, Out.RspBefore);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Out.Gpr[i], Pattern.Gpr[i]) << "register " << i;
  EXPECT_EQ(Out.MxCsr, Pattern.MxCsr);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Out.Xmm[i][0], Pattern.Xmm[i][0]) << "XMM" << i + 6;
    EXPECT_EQ(Out.Xmm[i][1], Pattern.Xmm[i][1]) << "XMM" << i + 6;
  }
  EXPECT_EQ(Context.MxCsr, Pattern.MxCsr);
  EXPECT_EQ(Context.Ssp, 0u);
}

// The exit rule: the driver entry's status replaces the overall status when it is a success or
// a warning, or while the overall status is an error; EndDriverEntry then resumes the entry
// point's context.
struct ExitRuleCase {
  const char *Name;
  EFI_STATUS Before, Status, After;
  friend void PrintTo(const ExitRuleCase &C, std::ostream *Out) { *Out << C.Name; }
};

class ExitRule : public Scenario, public ::testing::WithParamInterface<ExitRuleCase> {};

namespace {
decltype(&EndDriverEntry) End;
EFI_STATUS EndStatus;
__attribute__((noinline)) void EFIAPI EndFromDeeper(JUMP_CONTEXT *) { End(EndStatus); }
}  // namespace

TEST_P(ExitRule, FormsTheOverallStatusAndResumesTheEntry) {
  auto &Overall = MODULE_VARIABLE(Module, OverallStatus);
  auto &Entry = MODULE_VARIABLE(Module, EntryContext);
  Overall = GetParam().Before;
  if (Module.Native()) {
    End = MODULE_NATIVE_FUNCTION(Module, EndDriverEntry);
    EndStatus = GetParam().Status;
    JUMP_PROBE Pattern{}, Out{};
    Pattern.MxCsr = 0x1F80;
    JumpRoundTrip(&Entry, &Out, &Pattern, MODULE_NATIVE_FUNCTION(Module, SaveJumpContext),
                  EndFromDeeper);
    EXPECT_EQ(Out.Value, ~0ULL);
  } else {
    EXPECT_EQ(ImageRoundTrip(Module, &Entry, 0x1F80, "EndDriverEntry", {GetParam().Status}), ~0ULL);
  }
  EXPECT_EQ(Overall, GetParam().After);
}

constexpr EFI_STATUS WARNING = 4;

INSTANTIATE_TEST_SUITE_P(
    Statuses, ExitRule,
    ::testing::Values(
        ExitRuleCase{"SuccessReplacesLoadError", EFI_LOAD_ERROR, EFI_SUCCESS, EFI_SUCCESS},
        ExitRuleCase{"ErrorReplacesLoadError", EFI_LOAD_ERROR, EFI_NOT_FOUND, EFI_NOT_FOUND},
        ExitRuleCase{"WarningReplacesLoadError", EFI_LOAD_ERROR, WARNING, WARNING},
        ExitRuleCase{"ErrorKeepsASuccess", EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS},
        ExitRuleCase{"ErrorKeepsAWarning", WARNING, EFI_NOT_FOUND, WARNING},
        ExitRuleCase{"WarningReplacesASuccess", EFI_SUCCESS, WARNING, WARNING}),
    [](const auto &Info) { return std::string(Info.param.Name); });

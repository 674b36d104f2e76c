// SPDX-License-Identifier: BSD-2-Clause-Patent
// Setting up the simulated platform as a board describes it.
#include "sim/Board.h"

#include <cstdio>

#include "sim/Guids.h"

namespace sim {

namespace {

void Install(Platform &P, const EFI_GUID &Guid, Presence How, bool Smm) {
  if (How == Presence::Present) return;
  if (Smm) {
    P.WithdrawSmmProtocol(Guid);
    if (How == Presence::NullInterface) P.InstallSmmProtocol(Guid, nullptr);
  } else {
    P.WithdrawBootProtocol(Guid);
    if (How == Presence::NullInterface) P.PublishBootProtocol(Guid, nullptr);
  }
}

const char *Name(Presence How) {
  return How == Presence::Present ? "present" : How == Presence::Absent ? "absent" : "NULL";
}

}  // namespace

void Apply(const Board &B, Platform &P) {
  P.InSmm = B.InSmm;
  if (!B.InSmmAnswers.empty()) {
    const std::vector<bool> Answers = B.InSmmAnswers;
    P.InSmmAnswers = [Answers](unsigned Call) { return Answers[(Call - 1) % Answers.size()]; };
  }
  P.SmstOutsideSmm = B.SmstOutsideSmm;
  P.LocateFailureLeavesSlot = B.CarelessLocate;
  Install(P, sim::guids::SMM_BASE2, B.SmmBase, false);
  Install(P, sim::guids::SMM_ACCESS2, B.SmmAccess, false);
  Install(P, sim::guids::SUPPORT_SERVICE, B.SupportService, true);
  Install(P, sim::guids::SMM_SX_DISPATCH2, B.SxDispatch, true);
  P.SetSmmConfiguration(B.Decoys, B.RuntimeTable);
  if (B.PchSetup) {
    P.SetVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR, 0x7, *B.PchSetup);
  } else {
    P.RemoveVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR);
  }
  if (B.Smram) P.SmramDescriptors = *B.Smram;
  P.CapabilitiesReportedSize = B.ReportedSize;
  P.CapabilitiesFillStatus = B.FillStatus;
  for (const ServiceFailure &F : B.Failures) P.Fail(F.Which, F.Status, F.Nth);
  P.SetLayout(B.Layout);
  if (!B.DebugConsole) P.RemoveDebugConsole();
  if (B.Spi) {
    SpiHostController &Spi = P.AttachSpiController(B.SpiDeviceId);
    for (const auto &[Offset, Values] : B.SpiRegisters) {
      if (Values.size() == 1) {
        Spi.At(Offset).Value = Values[0];
      } else {
        Spi.At(Offset).Script = [Sequence = Values](unsigned i) {
          return Sequence[i % Sequence.size()];
        };
      }
    }
  }
  PmTimer &T = P.Timer();
  T.Count = B.TimerStart;
  T.Step = B.TimerStep;
  T.HighBits = B.TimerHighBits;
  const UINT32 Start = B.TimerStart, Seed = B.TimerSeed;
  const UINT32 High = static_cast<UINT32>(B.TimerHighBits) << 24;
  switch (B.Timer) {
    case TimerKind::Counting:
      break;
    case TimerKind::Flickering:
      T.Script = [=](unsigned i) { return High | ((Start + (i & 1)) & 0xFFFFFF); };
      break;
    case TimerKind::Backwards:
      T.Script = [=](unsigned i) { return High | ((Start - i) & 0xFFFFFF); };
      break;
    case TimerKind::Random:
      T.Script = [=](unsigned i) { return (i * 2654435761u) ^ Seed; };
      break;
    case TimerKind::StopsPartWay:
      T.StopAfterReadings = B.TimerStopAfter;
      break;
  }
}

std::string Describe(const Board &B) {
  char T[512];
  std::snprintf(
      T, sizeof(T),
      "in SMM %d (answers %zu), SMST outside %d, careless %d, base %s access %s support %s"
      " sx %s, decoys %u runtime %d, PchSetup %d of %zu bytes, own SMRAM %d (%zu),"
      " reported %lld fill %llx, SPI %d id %04x (%zu registers), timer %x+%u kind %d,"
      " shadow stack %d",
      B.InSmm, B.InSmmAnswers.size(), B.SmstOutsideSmm, B.CarelessLocate, Name(B.SmmBase),
      Name(B.SmmAccess), Name(B.SupportService), Name(B.SxDispatch), B.Decoys, B.RuntimeTable,
      B.PchSetup.has_value(), B.PchSetup ? B.PchSetup->size() : 0, !B.Smram.has_value(),
      B.Smram ? B.Smram->size() : 0,
      B.ReportedSize ? static_cast<long long>(*B.ReportedSize) : -1LL,
      B.FillStatus ? *B.FillStatus : 0ULL, B.Spi, B.SpiDeviceId, B.SpiRegisters.size(),
      B.TimerStart, B.TimerStep, static_cast<int>(B.Timer), B.ShadowStack);
  std::string Text = T;
  for (const ServiceFailure &F : B.Failures) {
    std::snprintf(T, sizeof(T), "; %s call %u fails %#llx", ServiceName(F.Which), F.Nth, F.Status);
    Text += T;
  }
  return Text;
}

}  // namespace sim

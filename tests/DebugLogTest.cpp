// SPDX-License-Identifier: BSD-2-Clause-Patent
// The DEBUG image: the lines it prints on the platform's UART, the same work as the RELEASE
// image in the same order, and an output that never holds up a load.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>

#include "emulator/ImageModule.h"
#include "formats/File.h"
#include "sim/Board.h"
#include "sim/Guids.h"
#include "formats/Pdb.h"

namespace {

struct ImageRun {
  EFI_STATUS Status;
  std::vector<std::string> Trace, Lines;
  emulator::ImageFigures S5;  // what the S5 entry cost
  unsigned UartReads;
};

// Loads Path on a platform set up by Setup, with the SPI controller attached, then enters S5.
ImageRun RunImage(const char *Path, const std::function<void(sim::Platform &)> &Setup = nullptr) {
  sim::Platform Platform;
  Platform.AttachSpiController();
  if (Setup) Setup(Platform);
  emulator::ImageModule Image(Platform, Path);
  ImageRun R{Image.Load(Platform), {}, {}, {}, 0};
  Image.ResetFigures();
  Platform.EnterSleepState(SxS5, SxEntry);
  R.S5 = Image.Figures();
  for (const sim::Event &E : Platform.Log.Events()) R.Trace.push_back(E.Text());
  for (const sim::ConsoleLine &L : Platform.Uart().Output.Lines()) R.Lines.push_back(L.Text);
  R.UartReads = Platform.Uart().StatusReads;
  return R;
}

std::string Identity() {
  const EFI_GUID G = formats::ReadCodeView(formats::ReadFile(BOARDSMM_DEBUG_IMAGE_PATH)).Guid;
  char Text[80];
  std::snprintf(Text, sizeof(Text),
                "BoardSmm: %s DEBUG, image %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                BOARDSMM_VERSION, G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2],
                G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

void NoPchSetup(sim::Platform &P) { P.RemoveVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR); }

}  // namespace

TEST(DebugImage, SaysWhatALoadDidAndWhatTheS5HandlerWrote) {
  const ImageRun R = RunImage(BOARDSMM_DEBUG_IMAGE_PATH, [](sim::Platform &P) {
    std::vector<UINT8> Setup(sim::PCH_SETUP_SIZE, 0);
    Setup[sim::PCH_SETUP_OPTION_OFFSET] = 1;
    P.SetVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR, 0x7, Setup);
  });
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Lines, (std::vector<std::string>{Identity(),
                                               "BoardSmm: init CaptureBootServices",
                                               "BoardSmm: init CaptureSmst",
                                               "BoardSmm: SMST found",
                                               "BoardSmm: init SmramRanges",
                                               "BoardSmm: SMRAM ranges 0x1",
                                               "BoardSmm: init BoardPcds",
                                               "BoardSmm: init SpiPeripheral",
                                               "BoardSmm: SPI controller 1 found",
                                               "BoardSmm: SPI frames sent: 0x5",
                                               "BoardSmm: init ExitBootServicesNotify",
                                               "BoardSmm: exit-boot-services notification, status 0x0",
                                               "BoardSmm: driver entry",
                                               "BoardSmm: PchSetup option, pad high at S5: 0x1",
                                               "BoardSmm: S5 handler registered, status 0x0",
                                               "BoardSmm: driver entry status 0x0",
                                               "BoardSmm: load status 0x0",
                                               "BoardSmm: S5 wrote pad 0xFD6E0800: 0x4000201"}));
}

TEST(DebugImage, SaysWhyALoadFailedAndWhatItUndid) {
  const ImageRun R = RunImage(BOARDSMM_DEBUG_IMAGE_PATH, NoPchSetup);
  ASSERT_EQ(R.Status, EFI_NOT_FOUND);
  ASSERT_GE(R.Lines.size(), 6u);
  // The last lines: no S5 handler was left, so nothing follows the load's status.
  EXPECT_EQ(std::vector<std::string>(R.Lines.end() - 6, R.Lines.end()),
            (std::vector<std::string>{"BoardSmm: driver entry",
                                      "BoardSmm: PchSetup not read, status 0x800000000000000E",
                                      "BoardSmm: driver entry status 0x800000000000000E",
                                      "BoardSmm: undo ExitBootServicesNotify",
                                      "BoardSmm: undo SmramRanges",
                                      "BoardSmm: load status 0x800000000000000E"}));
}

// Every line is plain printable ASCII, within the bound, after the prefix.
TEST(DebugImage, LinesArePlainAsciiAndBounded) {
  for (const auto &Setup : std::vector<std::function<void(sim::Platform &)>>{
           nullptr, NoPchSetup, [](sim::Platform &P) { P.Fail(sim::Service::SxRegister, EFI_OUT_OF_RESOURCES); }}) {
    for (const std::string &Line : RunImage(BOARDSMM_DEBUG_IMAGE_PATH, Setup).Lines) {
      EXPECT_EQ(Line.rfind("BoardSmm: ", 0), 0u) << Line;
      EXPECT_LE(Line.size(), 10u + 72u) << Line;
      for (char C : Line) EXPECT_TRUE(C >= 0x20 && C < 0x7F) << Line;
    }
  }
}

// The DEBUG image does what the RELEASE image does, call for call and access for access, on
// each platform: its own UART accesses are no part of the trace.
TEST(DebugImage, SameTraceAsTheReleaseImage) {
  const std::vector<std::pair<const char *, std::function<void(sim::Platform &)>>> Platforms = {
      {"a successful load", nullptr},
      {"no PchSetup", NoPchSetup},
      {"a failed registration", [](sim::Platform &P) { P.Fail(sim::Service::SxRegister, EFI_OUT_OF_RESOURCES); }},
      {"no SMM access protocol", [](sim::Platform &P) { P.Fail(sim::Service::GetCapabilities, EFI_UNSUPPORTED); }},
      {"a stopped timer", [](sim::Platform &P) { P.Timer().Step = 0; }},
  };
  for (const auto &[Name, Setup] : Platforms) {
    const ImageRun Release = RunImage(BOARDSMM_IMAGE_PATH, Setup), Debug = RunImage(BOARDSMM_DEBUG_IMAGE_PATH, Setup);
    EXPECT_EQ(Debug.Status, Release.Status) << Name;
    EXPECT_EQ(Debug.Trace, Release.Trace) << Name;
    EXPECT_FALSE(Debug.Lines.empty()) << Name;
    EXPECT_TRUE(Release.Lines.empty() && Release.UartReads == 0) << Name;
  }
}

// A UART whose transmitter never gets ready, or no UART at all (its ports read all ones): the
// load and the S5 entry do as the RELEASE image does, and the log waits once, boundedly (a
// byte's bound, then as long again for the line's end), then stays silent; with no UART it
// never writes.
TEST(DebugImage, AnOutputThatNeverTakesABytePassesNothingOn) {
  const ImageRun Release = RunImage(BOARDSMM_IMAGE_PATH);
  const ImageRun Stuck = RunImage(BOARDSMM_DEBUG_IMAGE_PATH, [](sim::Platform &P) { P.Uart().NeverReady = true; });
  EXPECT_EQ(Stuck.Status, Release.Status);
  EXPECT_EQ(Stuck.Trace, Release.Trace);
  EXPECT_TRUE(Stuck.Lines.empty());
  EXPECT_EQ(Stuck.UartReads, 20000u);  // one byte's bound, the line end's, then silence
  const ImageRun Absent = RunImage(BOARDSMM_DEBUG_IMAGE_PATH, [](sim::Platform &P) { P.RemoveUart(); });
  EXPECT_EQ(Absent.Status, Release.Status);  // a write to a port with nothing there would fault
  EXPECT_EQ(Absent.Trace.size(), Release.Trace.size() + 1);  // the one all-ones status reading
  EXPECT_EQ(Absent.S5.PortWrites, 0u);
}

// What a line costs at SMI time: the S5 entry's instructions and port accesses, beside the
// RELEASE image's.
TEST(DebugImage, FiguresOfTheS5Entry) {
  const ImageRun Release = RunImage(BOARDSMM_IMAGE_PATH), Debug = RunImage(BOARDSMM_DEBUG_IMAGE_PATH);
  ASSERT_EQ(Debug.Lines.back(), "BoardSmm: S5 wrote pad 0xFD6E0800: 0x4000200");
  const size_t Bytes = Debug.Lines.back().size() + 2;
  std::printf("S5 entry: RELEASE %llu instructions; DEBUG %llu instructions, %llu port writes "
              "(%zu bytes of one line), %llu port reads; the line costs %llu instructions\n",
              static_cast<unsigned long long>(Release.S5.Instructions),
              static_cast<unsigned long long>(Debug.S5.Instructions),
              static_cast<unsigned long long>(Debug.S5.PortWrites), Bytes,
              static_cast<unsigned long long>(Debug.S5.PortReads),
              static_cast<unsigned long long>(Debug.S5.Instructions - Release.S5.Instructions));
  EXPECT_EQ(Release.S5.Instructions, 6u);
  EXPECT_EQ(Debug.S5.PortWrites, Bytes);
}

// A line longer than its bound is cut at DEBUG_LOG_LINE_LIMIT (72) characters after its prefix
// and still ends the line: the next one starts on its own. (Without the bound the line buffer on
// the stack overruns.)
TEST(DebugImage, ALongLineIsCutAtItsBound) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_DEBUG_IMAGE_PATH);
  std::array<char, 101> Long{};
  for (size_t i = 0; i + 1 < Long.size(); ++i) Long[i] = static_cast<char>('a' + i % 26);
  const std::array<char, 5> Name{'N', 'a', 'm', 'e', 0}, Short{'n', 'e', 'x', 't', 0};
  const auto At = [](const auto *P) { return reinterpret_cast<UINT64>(P); };
  Image.Call("DebugLogLine", {At(Platform.FirmwareCopy(Long)->data()),
                              At(Platform.FirmwareCopy(Name)->data()), 0x1234, 1});
  Image.Call("DebugLogLine", {At(Platform.FirmwareCopy(Short)->data()), 0, 0, 0});
  const auto &Lines = Platform.Uart().Output.Lines();
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0].Text, "BoardSmm: " + std::string(Long.data(), 72));
  EXPECT_EQ(Lines[1].Text, "BoardSmm: next");
}

// A UART that gets ready just inside a byte's bound, each byte: a line's text waits at most
// 20,000 readings in all, so the first line is cut after a few bytes, still ends with CR LF (its
// two bytes within a byte's bound each), and the log is silent after it. The whole load's log
// waits at most 40,000 readings, where the per-byte bound alone allowed 460,000 for one line.
TEST(DebugImage, ASlowUartCutsALineAndEndsIt) {
  const ImageRun Release = RunImage(BOARDSMM_IMAGE_PATH);
  const ImageRun Slow =
      RunImage(BOARDSMM_DEBUG_IMAGE_PATH, [](sim::Platform &P) { P.Uart().BusyReads = 9998; });
  EXPECT_EQ(Slow.Status, Release.Status);
  EXPECT_EQ(Slow.Trace, Release.Trace);
  ASSERT_EQ(Slow.Lines.size(), 1u);
  EXPECT_EQ(std::string("BoardSmm: ").rfind(Slow.Lines[0], 0), 0u) << Slow.Lines[0];
  EXPECT_FALSE(Slow.Lines[0].empty());
  EXPECT_LE(Slow.UartReads, 40000u);
}

// A SPI controller whose status reads busy throughout: every poll ends on its bound, and the
// DEBUG image says so rather than that the frames went out.
TEST(DebugImage, SaysWhenTheSpiPollsTimedOut) {
  const ImageRun Busy = RunImage(BOARDSMM_DEBUG_IMAGE_PATH, [](sim::Platform &P) {
    P.AttachSpiController().At(sim::SpiHostController::STATUS).Value = 0x14;  // busy
  });
  EXPECT_EQ(Busy.Status, EFI_SUCCESS);
  const auto Has = [&](const std::string &Line) {
    return std::find(Busy.Lines.begin(), Busy.Lines.end(), Line) != Busy.Lines.end();
  };
  EXPECT_FALSE(Has("BoardSmm: SPI frames sent: 0x5"));
  bool Said = false;
  for (const std::string &L : Busy.Lines)
    Said |= L.rfind("BoardSmm: SPI frames written: 0x5, polls timed out: 0x", 0) == 0;
  EXPECT_TRUE(Said);
  const ImageRun Idle = RunImage(BOARDSMM_DEBUG_IMAGE_PATH);
  EXPECT_NE(std::find(Idle.Lines.begin(), Idle.Lines.end(), "BoardSmm: SPI frames sent: 0x5"),
            Idle.Lines.end());
}

// A UART slow enough that each line keeps within its own bound, but the whole log would not: the
// log waits at most 100,000 readings for its text (and a line's end its own 20,000 past them),
// then is silent; each line it wrote is the full log's, the last perhaps cut short.
TEST(DebugImage, TheWholeLogHasItsBound) {
  const ImageRun Full = RunImage(BOARDSMM_DEBUG_IMAGE_PATH);
  const ImageRun Slow =
      RunImage(BOARDSMM_DEBUG_IMAGE_PATH, [](sim::Platform &P) { P.Uart().BusyReads = 300; });
  EXPECT_EQ(Slow.Trace, Full.Trace);
  ASSERT_FALSE(Slow.Lines.empty());
  ASSERT_LT(Slow.Lines.size(), Full.Lines.size());
  for (size_t i = 0; i + 1 < Slow.Lines.size(); ++i) EXPECT_EQ(Slow.Lines[i], Full.Lines[i]);
  EXPECT_EQ(Full.Lines[Slow.Lines.size() - 1].rfind(Slow.Lines.back(), 0), 0u);
  EXPECT_LE(Slow.UartReads, 120000u);
  EXPECT_GE(Slow.UartReads, 100000u);
}

// A single status reading of all ones inside a line is a glitch the UART recovers from: the log
// goes on, every line whole. The same reading at a line's start is no UART there: nothing of
// that line or any later one is written.
TEST(DebugImage, AStatusOfAllOnesInsideALineIsAGlitch) {
  const ImageRun Full = RunImage(BOARDSMM_DEBUG_IMAGE_PATH);
  const ImageRun Glitch =
      RunImage(BOARDSMM_DEBUG_IMAGE_PATH, [](sim::Platform &P) { P.Uart().GlitchAt = 16; });
  EXPECT_EQ(Glitch.Lines, Full.Lines);
  const ImageRun AtTheStart =
      RunImage(BOARDSMM_DEBUG_IMAGE_PATH, [](sim::Platform &P) { P.Uart().GlitchAt = 1; });
  EXPECT_TRUE(AtTheStart.Lines.empty());
  EXPECT_EQ(AtTheStart.UartReads, 1u);
  EXPECT_EQ(AtTheStart.Trace, Full.Trace);
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image module itself: it loads the shipped file as an SMM core does and refuses what an
// SMM core would, and it turns what the image may not do into a fault that names the place.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "emulator/ImageModule.h"
#include "emulator/X86.h"
#include "formats/File.h"
#include "formats/PeImage.h"
#include "sim/Guids.h"
#include "tests/Command.h"
#include "tests/Scratch.h"

namespace {

using Bytes = std::vector<UINT8>;

// A copy of the shipped image, changed by Edit, with the linker map beside it.
std::string BrokenImage(const std::string &Name, const std::function<void(Bytes &)> &Edit) {
  Bytes Image = formats::ReadFile(BOARDSMM_IMAGE_PATH);
  Edit(Image);
  const std::string Base = ScratchPath(Name);
  std::ofstream(Base + ".efi", std::ios::binary)
      .write(reinterpret_cast<const char *>(Image.data()),
             static_cast<std::streamsize>(Image.size()));
  std::string Map = BOARDSMM_IMAGE_PATH;
  Map.replace(Map.size() - 4, 4, ".map");
  std::ofstream(Base + ".map") << std::ifstream(Map).rdbuf();
  return Base + ".efi";
}

using formats::ReadAt;
using formats::WriteAt;

size_t OptionalHeader(const Bytes &B) { return ReadAt<uint32_t>(B, 0x3C) + 24; }
size_t SectionTable(const Bytes &B) {
  return OptionalHeader(B) + ReadAt<uint16_t>(B, ReadAt<uint32_t>(B, 0x3C) + 20);
}

// The file offsets of the DIR64 entries of the base-relocation table.
std::vector<size_t> RelocationEntries(const Bytes &B) {
  const formats::PeImage Pe = formats::ReadPe32Plus(B);
  const auto [Rva, Size] = Pe.Directory(formats::PE_DIRECTORY_BASE_RELOCATION);
  const size_t File = Pe.FileOffset(Rva, Size);
  std::vector<size_t> Entries;
  for (size_t Block = File; Block < File + Size;) {
    const uint32_t BlockSize = ReadAt<uint32_t>(B, Block + 4);
    for (size_t e = Block + 8; e < Block + BlockSize; e += 2) {
      if (ReadAt<uint16_t>(B, e) >> 12 == 10) Entries.push_back(e);
    }
    Block += BlockSize;
  }
  return Entries;
}

// What one pass over the module's paths shows: a successful load with the SPI controller, an
// S5 entry and the exit-boot-services notification, then a failed load.
std::string Exercise(const std::string &Path) {
  std::string Seen;
  for (bool Fails : {false, true}) {
    sim::Platform Platform;
    emulator::ImageModule Image(Platform, Path);
    Platform.AttachSpiController();
    if (Fails) Platform.RemoveVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR);
    Seen += std::to_string(Image.Load(Platform)) + ";";
    Platform.EnterSleepState(SxS5, SxEntry);
    Platform.InstallSmmProtocol(sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, nullptr);
    for (const sim::Event &E : Platform.Log.Events()) Seen += E.Text() + ";";
  }
  return Seen;
}

// Whether a message names no host address of the run: none in or next to the image, its stack
// or the platform's memory, where the message should name the place instead.
bool ShowsNoHostAddress(const std::string &What, const emulator::ImageModule &Image,
                        const sim::Platform &Platform) {
  std::vector<sim::MemoryRange> Host = Platform.MemoryForModule();
  Host.push_back({Image.Base(), Image.Size() + 0x1000, "image"});
  Host.push_back({Image.StackBottom() - emulator::ImageModule::STACK_SIZE,
                  3 * emulator::ImageModule::STACK_SIZE, "stack"});
  for (size_t At = What.find("0x"); At != std::string::npos; At = What.find("0x", At + 2)) {
    const UINT64 Value = std::strtoull(What.c_str() + At, nullptr, 16);
    for (const sim::MemoryRange &R : Host) {
      if (Value >= R.Base && Value - R.Base < R.Size) return false;
    }
  }
  return true;
}

}  // namespace

TEST(ImageLoad, LandsAwayFromItsPreferredBase) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  EXPECT_NE(Image.Base(), Image.PreferredBase());
  EXPECT_EQ(Image.Base() % 0x1000, 0u);
  EXPECT_EQ(Image.Load(Platform), EFI_SUCCESS);
}

// Every base relocation matters: with any one of them left out, some path of the module
// faults or does something else.
TEST(ImageLoad, EveryRelocationIsNeeded) {
  const std::string Intact = Exercise(BOARDSMM_IMAGE_PATH);
  const Bytes Image = formats::ReadFile(BOARDSMM_IMAGE_PATH);
  const std::vector<size_t> Entries = RelocationEntries(Image);
  ASSERT_FALSE(Entries.empty());
  for (size_t i = 0; i < Entries.size(); ++i) {
    const std::string Path = BrokenImage("relocation-" + std::to_string(i), [&](Bytes &B) {
      WriteAt<uint16_t>(B, Entries[i],
                        ReadAt<uint16_t>(B, Entries[i]) & 0x0FFF);  // now ABSOLUTE: skipped
    });
    std::string Seen;
    try {
      Seen = Exercise(Path);
    } catch (const emulator::ImageFault &Fault) {
      continue;
    }
    EXPECT_NE(Seen, Intact) << "dropping relocation " << i << " changes nothing";
  }
}

struct BadFileCase {
  const char *Name;
  std::function<void(Bytes &)> Edit;
  const char *Message;
  friend void PrintTo(const BadFileCase &C, std::ostream *Out) { *Out << C.Name; }
};

class ImageFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(ImageFile, IsRefusedWithAClearMessage) {
  const std::string Path = BrokenImage(GetParam().Name, GetParam().Edit);
  sim::Platform Platform;
  try {
    emulator::ImageModule Image(Platform, Path);
    FAIL() << "loaded";
  } catch (const emulator::ImageFileError &E) {
    EXPECT_NE(std::string(E.what()).find(GetParam().Message), std::string::npos) << E.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Broken, ImageFile,
    ::testing::Values(
        BadFileCase{"Empty", [](Bytes &B) { B.clear(); }, "not a PE image"},
        BadFileCase{"NotPe", [](Bytes &B) { B[0] = 'X'; }, "not a PE image"},
        BadFileCase{"Truncated", [](Bytes &B) { B.resize(B.size() / 2); }, "truncated: "},
        BadFileCase{"HeadersOnly", [](Bytes &B) { B.resize(0x180); }, "truncated: "},
        BadFileCase{"Pe32", [](Bytes &B) { WriteAt<uint16_t>(B, OptionalHeader(B), 0x10B); },
                    "not a PE32+ image"},
        BadFileCase{"UnknownRelocation",
                    [](Bytes &B) {
                      const size_t E = RelocationEntries(B).front();
                      WriteAt<uint16_t>(
                          B, E, static_cast<uint16_t>(3 << 12 | (ReadAt<uint16_t>(B, E) & 0xFFF)));
                    },
                    "a relocation of type 3"},
        BadFileCase{"WritableCode",
                    [](Bytes &B) {
                      const size_t Table =
                          OptionalHeader(B) + ReadAt<uint16_t>(B, ReadAt<uint32_t>(B, 0x3C) + 20);
                      WriteAt<uint32_t>(B, Table + 36,
                                        ReadAt<uint32_t>(B, Table + 36) | 0x80000000u);
                    },
                    "both writable and executable"},
        // Fields that size memory, refused before they size any.
        BadFileCase{"ImageOfFourGiB",
                    [](Bytes &B) { WriteAt<uint32_t>(B, OptionalHeader(B) + 56, 0xFFFFFFFFu); },
                    "an image size or header size that cannot be"},
        BadFileCase{"SectionPastTheImagesEnd",
                    [](Bytes &B) {
                      const size_t Reloc = SectionTable(B) + 80;
                      WriteAt<uint32_t>(B, Reloc + 12, ReadAt<uint32_t>(B, OptionalHeader(B) + 56));
                    },
                    "a section outside the image"},
        BadFileCase{"SectionNameWithoutAnEnd",
                    [](Bytes &B) {
                      // "/0": the name at the string table's start, 300 letters.
                      const uint32_t Coff = ReadAt<uint32_t>(B, 0x3C) + 4;
                      WriteAt<uint32_t>(B, Coff + 8, static_cast<uint32_t>(B.size()));
                      WriteAt<uint32_t>(B, Coff + 12, 0);
                      std::memcpy(&B[SectionTable(B)], "/0\0\0\0\0\0\0", 8);
                      B.insert(B.end(), 300, 'A');
                      B.push_back(0);
                    },
                    "a section name longer than 255 characters"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// What the image may not do, done on purpose through its own functions.
struct FaultCase {
  const char *Name;
  const char *Function;
  std::function<std::vector<UINT64>(sim::Platform &, emulator::ImageModule &)> Arguments;
  const char *Message;
  const char *Place = nullptr;  // the function the message names, when not the one called
  friend void PrintTo(const FaultCase &C, std::ostream *Out) { *Out << C.Name; }
};

class ImageFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ImageFaults, FailTheScenarioNamingThePlace) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  try {
    Image.Call(GetParam().Function, GetParam().Arguments(Platform, Image));
    FAIL() << "no fault";
  } catch (const emulator::ImageFault &E) {
    EXPECT_NE(std::string(E.what()).find(GetParam().Message), std::string::npos) << E.what();
    const char *Place = GetParam().Place != nullptr ? GetParam().Place : GetParam().Function;
    EXPECT_NE(std::string(E.what()).find(Place), std::string::npos) << E.what();
    EXPECT_TRUE(ShowsNoHostAddress(E.what(), Image, Platform)) << E.what();
  }
}

namespace {
UINT64 HostHeapBuffer[64];
}

INSTANTIATE_TEST_SUITE_P(
    Made, ImageFaults,
    ::testing::Values(
        FaultCase{"WriteToItsCode", "SaveJumpContext",
                  [](sim::Platform &, emulator::ImageModule &I) {
                    return std::vector<UINT64>{
                        reinterpret_cast<UINT64>(I.Address("SoftOffHandler"))};
                  },
                  "a write to the image's code or headers"},
        FaultCase{"WriteToHostMemory", "SaveJumpContext",
                  [](sim::Platform &, emulator::ImageModule &) {
                    return std::vector<UINT64>{reinterpret_cast<UINT64>(HostHeapBuffer)};
                  },
                  "memory the platform never gave the module"},
        // A service's code, which the emulator runs as a page of its own, is no memory either.
        FaultCase{
            "WriteToAServicesCode", "SaveJumpContext",
            [](sim::Platform &, emulator::ImageModule &) {
              return std::vector<UINT64>{reinterpret_cast<UINT64>(&sim::Platform::LocateProtocol)};
            },
            "a write of 8 bytes at LocateProtocol, memory the platform never gave the module"},
        FaultCase{"CallOfNoService", "RunWhenInSmm",
                  [](sim::Platform &P, emulator::ImageModule &) {
                    return std::vector<UINT64>{0, reinterpret_cast<UINT64>(P.SystemTable()),
                                               reinterpret_cast<UINT64>(HostHeapBuffer)};
                  },
                  "outside the image and no platform service", "called from Bootstrap+0x"},
        FaultCase{"WriteBelowTheStack", "SaveJumpContext",
                  [](sim::Platform &, emulator::ImageModule &I) {
                    return std::vector<UINT64>{I.StackBottom() - 256};
                  },
                  "below the bottom of the stack: a stack overrun"},
        FaultCase{"CallIntoTheStack", "RunWhenInSmm",
                  [](sim::Platform &P, emulator::ImageModule &I) {
                    return std::vector<UINT64>{0, reinterpret_cast<UINT64>(P.SystemTable()),
                                               I.StackBottom() + 0x100};
                  },
                  "a fetch from memory that is not code", "called from Bootstrap+0x"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The same platform gives the same trace on both kinds of module, call for call and access for
// access: the load, an S5 entry and the exit-boot-services notification.
struct SameTraceCase {
  const char *Name;
  std::function<void(sim::Platform &)> Arrange;
  friend void PrintTo(const SameTraceCase &C, std::ostream *Out) { *Out << C.Name; }
};

class BothKinds : public ::testing::TestWithParam<SameTraceCase> {};

namespace {
using MakeCopy = std::function<std::unique_ptr<sim::ModuleCopy>(sim::Platform &)>;
std::vector<std::string> TraceOn(const MakeCopy &Make, const SameTraceCase &C) {
  sim::Platform Platform;
  const std::unique_ptr<sim::ModuleCopy> Module = Make(Platform);
  C.Arrange(Platform);
  std::vector<std::string> Texts{"load " + std::to_string(Module->Load(Platform))};
  for (EFI_STATUS S : Platform.EnterSleepState(SxS5, SxEntry))
    Texts.push_back("S5 " + std::to_string(S));
  for (EFI_STATUS S :
       Platform.InstallSmmProtocol(sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, nullptr)) {
    Texts.push_back("notify " + std::to_string(S));
  }
  for (const sim::Event &E : Platform.Log.Events()) Texts.push_back(E.Text());
  return Texts;
}
MakeCopy ImageWith(bool ShadowStack) {
  return [ShadowStack](sim::Platform &P) {
    return std::make_unique<emulator::ImageModule>(P, BOARDSMM_IMAGE_PATH, ShadowStack);
  };
}
}  // namespace

// The host build, the image, and the image with a shadow stack.
TEST_P(BothKinds, GiveTheSameTrace) {
  const auto Host = TraceOn([](sim::Platform &) { return sim::MakeHostModule(); }, GetParam());
  EXPECT_GT(Host.size(), 1u);
  EXPECT_EQ(Host, TraceOn(ImageWith(false), GetParam()));
  EXPECT_EQ(Host, TraceOn(ImageWith(true), GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, BothKinds,
    ::testing::Values(
        SameTraceCase{"Default", [](sim::Platform &) {}},
        SameTraceCase{"SpiResponsive", [](sim::Platform &P) { P.AttachSpiController(); }},
        SameTraceCase{"SpiStuckBusy",
                      [](sim::Platform &P) {
                        P.AttachSpiController().At(sim::SpiHostController::STATUS).Value = 0x10;
                      }},
        SameTraceCase{"SpiWithAStoppedTimer",
                      [](sim::Platform &P) {
                        P.AttachSpiController();
                        P.Timer().Step = 0;
                      }},
        SameTraceCase{"OutsideSmm", [](sim::Platform &P) { P.InSmm = false; }},
        SameTraceCase{
            "NoPchSetup",
            [](sim::Platform &P) { P.RemoveVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR); }},
        SameTraceCase{"NoSupportService",
                      [](sim::Platform &P) { P.WithdrawSmmProtocol(sim::guids::SUPPORT_SERVICE); }},
        SameTraceCase{"FillFailsThenRegisterFails",
                      [](sim::Platform &P) {
                        P.CapabilitiesFillStatus = EFI_ERROR_BIT | 7;
                        P.Fail(sim::Service::SxRegister, EFI_OUT_OF_RESOURCES);
                      }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

namespace {
// Code written over a function the image never runs in these tests; its address.
UINT64 WriteFragment(emulator::ImageModule &Image, const Bytes &Code) {
  auto *Target = static_cast<UINT8 *>(Image.Address("SpiPeripheralBringUp"));
  std::memcpy(Target, Code.data(), Code.size());
  Image.CodeWritten(reinterpret_cast<UINT64>(Target), Code.size());
  return reinterpret_cast<UINT64>(Target);
}
}  // namespace

// The emulated shadow stack itself, on small fragments written over a function the image never
// runs here: a return to a forged address is #CP, INCSSP past the bottom faults (and is #UD with
// the mode off), RDSSP reads the pointer (and leaves its register alone with the mode off).
struct ShadowStackCase {
  const char *Name;
  bool ShadowStack;
  std::function<Bytes(emulator::ImageModule &)> Fragment;
  std::optional<UINT64> Result;  // what the fragment returns, or none: it faults with Message
  const char *Message;
  friend void PrintTo(const ShadowStackCase &C, std::ostream *Out) { *Out << C.Name; }
};

class ShadowStack : public ::testing::TestWithParam<ShadowStackCase> {};

namespace {
Bytes ReturnTo(emulator::ImageModule &I,
               const char *Function) {  // movabs $Function, %rax; push; ret
  Bytes Code{0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0xC3};
  WriteAt<UINT64>(Code, 2, reinterpret_cast<UINT64>(I.Address(Function)));
  return Code;
}
const Bytes INCSSP_2 = {0xB8, 2, 0, 0, 0, 0xF3, 0x48, 0x0F, 0xAE, 0xE8, 0xC3};
const Bytes RDSSP_OVER_0X1234 = {0xB8, 0x34, 0x12, 0, 0, 0xF3, 0x48, 0x0F, 0x1E, 0xC8, 0xC3};
}  // namespace

// Each fragment both ways: its blocks read for the calls and returns that end them, and hooked.
TEST_P(ShadowStack, FollowsCallsReturnsAndItsOwnInstructions) {
  for (const bool Read : {true, false}) {
    SCOPED_TRACE(Read ? "blocks read" : "blocks hooked");
    sim::Platform Platform;
    emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH, GetParam().ShadowStack);
    Image.ReadBlocks = Read;
    const Bytes Code = GetParam().Fragment(Image);
    const UINT64 Target = WriteFragment(Image, Code);
    try {
      const UINT64 Result = Image.Run(Target, {});
      ASSERT_TRUE(GetParam().Result.has_value()) << "no fault";
      EXPECT_EQ(Result, *GetParam().Result);
    } catch (const emulator::ImageFault &E) {
      ASSERT_FALSE(GetParam().Result.has_value()) << E.what();
      EXPECT_NE(std::string(E.what()).find(GetParam().Message), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find("SpiPeripheralBringUp+0x"), std::string::npos)
          << E.what();
    }
    EXPECT_EQ(Image.ShadowStackDepth(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fragments, ShadowStack,
    ::testing::Values(
        ShadowStackCase{
            "ForgedReturn", true,
            [](emulator::ImageModule &I) { return ReturnTo(I, "OnSmmExitBootServices"); },
            std::nullopt,
            "#CP: a return to OnSmmExitBootServices where the shadow stack holds "
            "0xfffffffffffff000"},
        ShadowStackCase{
            "ForgedReturnModeOff", false,
            [](emulator::ImageModule &I) { return ReturnTo(I, "OnSmmExitBootServices"); },
            EFI_SUCCESS, ""},
        ShadowStackCase{"IncsspPastTheBottom", true,
                        [](emulator::ImageModule &) { return INCSSP_2; }, std::nullopt,
                        "#PF: INCSSP of 2 entries past the bottom of the shadow stack, which "
                        "holds 1"},
        ShadowStackCase{"IncsspModeOff", false, [](emulator::ImageModule &) { return INCSSP_2; },
                        std::nullopt, "#UD: INCSSP with shadow stacks off"},
        ShadowStackCase{"Rdssp", true, [](emulator::ImageModule &) { return RDSSP_OVER_0X1234; },
                        emulator::ImageModule::SHADOW_STACK_TOP - 8, ""},
        ShadowStackCase{"RdsspModeOff", false,
                        [](emulator::ImageModule &) { return RDSSP_OVER_0X1234; }, 0x1234, ""}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The blocks' reading follows the shadow stack as hooks on every call and return do: the same
// trace, instructions and depth through a load, an S5 entry and the notification, and not one
// block of the shipped image the decoder reads otherwise than the emulator translates it.
TEST(BlockReading, FollowsTheShadowStackAsHooksDo) {
  std::string Seen[2];
  for (const bool Read : {true, false}) {
    sim::Platform Platform;
    emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH, true);
    Image.ReadBlocks = Read;
    Platform.AttachSpiController();
    std::string &Out = Seen[Read];
    Out += std::to_string(Image.Load(Platform)) + ";";
    Platform.EnterSleepState(SxS5, SxEntry);
    Platform.InstallSmmProtocol(sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, nullptr);
    for (const sim::Event &E : Platform.Log.Events())
      Out += E.Text() + "@" + std::to_string(E.Clock) + ";";
    Out += std::to_string(Image.Executed()) + " " + std::to_string(Image.ShadowStackDepth());
    if (Read) EXPECT_EQ(Image.HookedBlocks(), 0u);
    if (!Read) EXPECT_GT(Image.HookedBlocks(), 0u);
  }
  EXPECT_EQ(Seen[true], Seen[false]);
}

// The decoder's lengths, an encoding of each form it reads; 0 for what it leaves to the hooks.
TEST(InstructionLength, OfEachFormItReads) {
  const struct {
    const char *Name;
    Bytes Code;
    uint32_t Length;
  } Cases[] = {
      {"ret", {0xC3}, 1},
      {"ret imm16", {0xC2, 0x08, 0x00}, 3},
      {"call rel32", {0xE8, 0, 0, 0, 0}, 5},
      {"call [rax+disp8]", {0xFF, 0x50, 0x08}, 3},
      {"call [rip+disp32]", {0xFF, 0x15, 0, 0, 0, 0}, 6},
      {"call [rsp+disp32]", {0xFF, 0x94, 0x24, 0, 1, 0, 0}, 7},
      {"mov eax, [disp32] by SIB", {0x8B, 0x04, 0x25, 0, 0x10, 0, 0}, 7},
      {"movabs rax, imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10},
      {"mov eax, imm32", {0xB8, 1, 2, 3, 4}, 5},
      {"mov ax, imm16", {0x66, 0xB8, 1, 2}, 4},
      {"add eax, imm32", {0x81, 0xC0, 1, 2, 3, 4}, 6},
      {"add ax, imm16", {0x66, 0x81, 0xC0, 1, 2}, 5},
      {"test byte [rax], imm8", {0xF6, 0x00, 0x01}, 3},
      {"test eax, imm32 (F7 /0)", {0xF7, 0xC0, 1, 2, 3, 4}, 6},
      {"not eax (F7 /2)", {0xF7, 0xD0}, 2},
      {"enter", {0xC8, 0x10, 0x00, 0x00}, 4},
      {"mov al, moffs64", {0xA0, 1, 2, 3, 4, 5, 6, 7, 8}, 9},
      {"mov al, moffs32", {0x67, 0xA0, 1, 2, 3, 4}, 6},
      {"jz rel8", {0x74, 0x05}, 2},
      {"jz rel32", {0x0F, 0x84, 1, 2, 3, 4}, 6},
      {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, 4},
      {"rdsspq rax", {0xF3, 0x48, 0x0F, 0x1E, 0xC8}, 5},
      {"pshufd", {0x66, 0x0F, 0x70, 0xC1, 0x1B}, 5},
      {"pshufb (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5},
      {"palignr (0F 3A)", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6},
      {"vzeroupper", {0xC5, 0xF8, 0x77}, 3},
      {"vpalignr (VEX 0F3A)", {0xC4, 0xE3, 0x71, 0x0F, 0xC2, 0x08}, 6},
      {"in eax, dx", {0xED}, 1},
      {"pause", {0xF3, 0x90}, 2},
      {"lock cmpxchg", {0xF0, 0x0F, 0xB1, 0x0A}, 4},
      {"push es (none in 64-bit mode)", {0x06}, 0},
      {"call rel16", {0x66, 0xE8, 0, 0}, 0},
      {"cut short", {0xE8, 0, 0}, 0},
      {"prefixes past 15 bytes", Bytes(15, 0x66), 0},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(emulator::InstructionLength(C.Code.data(), static_cast<uint32_t>(C.Code.size())),
              C.Length)
        << C.Name;
  }
}

// The prefix rules, each length held to LLVM's own disassembler: the operand-size prefix (66)
// halves an immediate unless REX.W widens the operand, the address-size prefix (67) shortens a
// memory offset, F2 and F3 change no length, in every order. (A REX before a legacy prefix, which
// the CPU ignores, LLVM and the emulator keep: BlockReading.DisagreeingWithTheEmulatorIsAFault.)
// Each case gets a 32-byte slot filled with INT3, so that llvm-objdump's next instruction in the
// slot starts where the case's ends.
TEST(InstructionLength, AgreesWithLlvmOnThePrefixRules) {
  const std::vector<Bytes> Cases = {
      {0x05, 1, 2, 3, 4},                          // add eax, imm32
      {0x66, 0x05, 1, 2},                          // add ax, imm16
      {0x48, 0x05, 1, 2, 3, 4},                    // add rax, imm32
      {0x66, 0x48, 0x05, 1, 2, 3, 4},              // REX.W wins over 66
      {0x66, 0x48, 0x81, 0xC0, 1, 2, 3, 4},        // add rax, imm32 (81 /0)
      {0x66, 0x81, 0xC0, 1, 2},                    // add ax, imm16
      {0x66, 0x48, 0xC7, 0xC0, 1, 2, 3, 4},        // mov rax, imm32
      {0x66, 0xC7, 0x00, 1, 2},                    // mov word [rax], imm16
      {0x66, 0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8},  // mov rax, imm64
      {0x66, 0xB8, 1, 2},                          // mov ax, imm16
      {0x66, 0x48, 0xF7, 0xC0, 1, 2, 3, 4},        // test rax, imm32
      {0x66, 0xF7, 0xC0, 1, 2},                    // test ax, imm16
      {0x66, 0x68, 1, 2},                          // push imm16
      {0x66, 0x6B, 0xC0, 1},                       // imul ax, ax, imm8
      {0x66, 0x48, 0x69, 0xC0, 1, 2, 3, 4},        // imul rax, rax, imm32
      {0x66, 0x69, 0xC0, 1, 2},                    // imul ax, ax, imm16
      {0x67, 0xA0, 1, 2, 3, 4},                    // mov al, [moffs32]
      {0x67, 0x48, 0xA1, 1, 2, 3, 4},              // mov rax, [moffs32]
      {0x66, 0xA1, 1, 2, 3, 4, 5, 6, 7, 8},        // mov ax, [moffs64]
      {0x67, 0x8B, 0x04, 0x25, 0, 0x10, 0, 0},     // mov eax, [disp32], 32-bit addressing
      {0x67, 0x66, 0x48, 0x8B, 0x44, 0x24, 0x08},  // mov rax, [esp+8]
      {0xF3, 0x48, 0x0F, 0xB8, 0xC0},              // popcnt rax, rax
      {0xF2, 0x0F, 0x10, 0xC1},                    // movsd xmm0, xmm1
      {0xF3, 0x66, 0x48, 0x05, 1, 2, 3, 4},        // F3 before 66 and REX.W
      {0x66, 0xF2, 0x05, 1, 2},                    // 66 before F2
      {0xF2, 0x66, 0x48, 0x81, 0xC0, 1, 2, 3, 4},  // F2, 66, REX.W
      {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08},        // palignr
      {0x66, 0x48, 0x0F, 0xBA, 0xE0, 0x05},        // bt rax, 5
  };
  const char *Objcopy = "llvm-objcopy-14", *Objdump = "llvm-objdump-14";
  if (RunCommand(std::string("command -v ") + Objdump + " && command -v " + Objcopy).Status != 0)
    GTEST_SKIP() << "llvm-objdump-14 not found; install Debian's llvm-14";
  constexpr size_t SLOT = 32;
  Bytes Code(Cases.size() * SLOT, 0xCC);
  for (size_t i = 0; i < Cases.size(); ++i)
    std::copy(Cases[i].begin(), Cases[i].end(), Code.begin() + static_cast<long>(i * SLOT));
  const std::string Bin = ScratchPath("prefixes.bin"), Object = ScratchPath("prefixes.o");
  std::ofstream(Bin, std::ios::binary)
      .write(reinterpret_cast<const char *>(Code.data()),
             static_cast<std::streamsize>(Code.size()));
  const CommandResult Dump =
      RunCommand(std::string(Objcopy) + " -I binary -O elf64-x86-64 --rename-section=.data=.text," +
                 "code " + Bin + " " + Object + " && " + Objdump + " -d " + Object);
  ASSERT_EQ(Dump.Status, 0) << Dump.Output;
  std::vector<size_t> Starts;  // where llvm-objdump starts each instruction
  std::istringstream Lines(Dump.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos || Line.find_first_not_of(' ') == Colon) continue;
    const std::string Offset = Line.substr(0, Colon);
    if (Offset.find_first_not_of(" 0123456789abcdef") == std::string::npos)
      Starts.push_back(std::stoul(Offset, nullptr, 16));
  }
  for (size_t i = 0; i < Cases.size(); ++i) {
    const auto Next = std::upper_bound(Starts.begin(), Starts.end(), i * SLOT);
    ASSERT_NE(Next, Starts.end());
    EXPECT_EQ(emulator::InstructionLength(Cases[i].data(), static_cast<uint32_t>(Cases[i].size())),
              *Next - i * SLOT)
        << "case " << i << " (" << Cases[i].size() << " bytes)";
  }
}

// Every call into the image ends: a loop that touches nothing, or one that reads the PM timer
// for ever, fails the scenario naming the place.
struct EndlessCase {
  const char *Name;
  Bytes Fragment;
  const char *Message;
  UINT64 InstructionLimit;
  friend void PrintTo(const EndlessCase &C, std::ostream *Out) { *Out << C.Name; }
};

class Endless : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(Endless, LoopFailsTheScenario) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  Image.InstructionLimit = GetParam().InstructionLimit;
  const UINT64 Target = WriteFragment(Image, GetParam().Fragment);
  try {
    Image.Run(Target, {});
    FAIL() << "returned";
  } catch (const emulator::ImageFault &E) {
    EXPECT_NE(std::string(E.what()).find(GetParam().Message), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("SpiPeripheralBringUp"), std::string::npos) << E.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, Endless,
    ::testing::Values(EndlessCase{"JumpToItself",
                                  {0xEB, 0xFE},
                                  "no end: 65536 instructions without a hardware access",
                                  200000},
                      // mov $0x1808, %dx; 1: in (%dx), %eax; jmp 1b
                      EndlessCase{"ReadsTheTimerForEver",
                                  {0x66, 0xBA, 0x08, 0x18, 0xED, 0xEB, 0xFD},
                                  "no end: 200000 instructions in one call",
                                  200000},
                      // 1: pause; jmp 1b, under the default instruction bound: the bus's
                      // bound on accesses ends it first, as a fault of the run
                      EndlessCase{"SpinsForEver",
                                  {0xF3, 0x90, 0xEB, 0xFC},
                                  "more than 1048576 hardware accesses in one scenario, the last "
                                  "a spin hint",
                                  emulator::ImageModule::DEFAULT_INSTRUCTION_LIMIT}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A spin hint runs as the CPU runs it from its first time on, though the emulator stops
// translating it as PAUSE after that: a stall on the same platform, once with the hint as the
// image has it and once as the emulator then runs it, gives the same trace, clocks and count.
TEST(SpinHint, RunsTheSameOnceTheEmulatorQuietsIt) {
  std::vector<std::string> Stalls[2];
  sim::Platform First, Platforms[2];  // outlive the image, which leaves each its last word
  emulator::ImageModule Image(First, BOARDSMM_IMAGE_PATH);
  for (int Run = 0; Run < 2; ++Run) {
    std::vector<std::string> &Seen = Stalls[Run];
    sim::Platform &Platform = Platforms[Run];
    Image.Reload(Platform, false);
    Image.Call("PmTimerStall", {35});
    for (const sim::Event &E : Platform.Log.Events())
      Seen.push_back(E.Text() + " @" + std::to_string(E.Clock));
    Seen.push_back(std::to_string(Image.Executed()) + " instructions");
  }
  EXPECT_EQ(Stalls[1], Stalls[0]);
  // The reference board's timer moves a count every other reading: a spin after each reading
  // that saw no count go by.
  const auto Spins = std::count_if(Stalls[0].begin(), Stalls[0].end(), [](const std::string &S) {
    return S.rfind("SpinHint", 0) == 0;
  });
  EXPECT_GT(Spins, 10);
}

// A firmware call runs inside the emulator's run: a whole load, a dozen calls and more, starts
// the emulator once.
TEST(FirmwareCalls, RunWithoutStoppingTheEmulator) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  ASSERT_EQ(Image.Load(Platform), EFI_SUCCESS);
  size_t Calls = 0;
  for (const sim::Event &E : Platform.Log.Events()) Calls += E.IsCall ? 1 : 0;
  EXPECT_GE(Calls, 12u);
  EXPECT_EQ(Image.Starts(), 1u);
}

// A loop of firmware calls stops where the trace's bound of 1,114,112 events ends it: three
// instructions a call, about 3.3 million in all, far from the call's own bound of 2^28.
TEST(FirmwareCalls, ForEverStopAtTheTracesBound) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  // mov 0x60(%rdx), %rax; mov 0x48(%rax), %rsi (FreePool); sub $0x28, %rsp;
  // 1: xor %ecx, %ecx; call *%rsi; jmp 1b
  const UINT64 Target =
      WriteFragment(Image, {0x48, 0x8B, 0x42, 0x60, 0x48, 0x8B, 0x70, 0x48, 0x48, 0x83, 0xEC, 0x28,
                            0x31, 0xC9, 0xFF, 0xD6, 0xEB, 0xFA});
  try {
    Image.Run(Target, {0, reinterpret_cast<UINT64>(Platform.SystemTable())});
    FAIL() << "returned";
  } catch (const emulator::ImageFault &E) {
    EXPECT_NE(
        std::string(E.what()).find("events in one scenario's trace, the next a firmware call"),
        std::string::npos)
        << E.what();
  }
  EXPECT_LT(Image.Executed(), 4000000u);
}

// A call to the firmware leaves nothing of the caller's where the callee may write: a value kept
// in the callee's home space, below the return address, in XMM0 or in the flags is gone after it.
struct CalleeScratchCase {
  const char *Name;
  Bytes Keep, Fetch;  // before and after the call of FreePool(NULL), within a 0x28-byte frame
  UINT64 Kept;
  friend void PrintTo(const CalleeScratchCase &C, std::ostream *Out) { *Out << C.Name; }
};

class CalleeScratch : public ::testing::TestWithParam<CalleeScratchCase> {};

TEST_P(CalleeScratch, IsChangedByTheCall) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  Bytes Code{0x48, 0x83, 0xEC, 0x28};  // sub $0x28, %rsp
  Code.insert(Code.end(), GetParam().Keep.begin(), GetParam().Keep.end());
  // movabs $FreePool, %rax; mov $0, %ecx (flags untouched); call *%rax
  const Bytes Call{0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xB9, 0, 0, 0, 0, 0xFF, 0xD0};
  Code.insert(Code.end(), Call.begin(), Call.end());
  WriteAt<UINT64>(Code, Code.size() - 15,
                  reinterpret_cast<UINT64>(Platform.SystemTable()->BootServices->FreePool));
  Code.insert(Code.end(), GetParam().Fetch.begin(), GetParam().Fetch.end());
  const Bytes Return{0x48, 0x83, 0xC4, 0x28, 0xC3};  // add $0x28, %rsp; ret
  Code.insert(Code.end(), Return.begin(), Return.end());
  EXPECT_NE(Image.Run(WriteFragment(Image, Code), {}), GetParam().Kept);
}

INSTANTIATE_TEST_SUITE_P(
    Places, CalleeScratch,
    ::testing::Values(
        CalleeScratchCase{"HomeSpace",
                          {0x48, 0xC7, 0x04, 0x24, 0x34, 0x12, 0, 0},  // movq $0x1234, (%rsp)
                          {0x48, 0x8B, 0x04, 0x24},                    // mov (%rsp), %rax
                          0x1234},
        CalleeScratchCase{"BelowTheReturnAddress",
                          {0x48, 0xC7, 0x44, 0x24, 0xF0, 0x34, 0x12, 0, 0},  // -0x10(%rsp)
                          {0x48, 0x8B, 0x44, 0x24, 0xF0},
                          0x1234},
        CalleeScratchCase{"Xmm0",
                          {0x48, 0xC7, 0xC0, 0x34, 0x12, 0, 0, 0x66, 0x48, 0x0F, 0x6E, 0xC0},
                          {0x66, 0x48, 0x0F, 0x7E, 0xC0},  // movq %xmm0, %rax
                          0x1234},
        // push $0x8D7; popfq (every arithmetic flag set) ... pushfq; pop %rax; and $0x8D5, %eax
        CalleeScratchCase{"ArithmeticFlags",
                          {0x68, 0xD7, 0x08, 0, 0, 0x9D},
                          {0x9C, 0x58, 0x25, 0xD5, 0x08, 0, 0},
                          0x8D5}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A service called with a pointer that reaches outside the memory the platform gave the module
// (its image, its stack, the tables and pools) is a fault of the run, named by the service, the
// argument and the caller, before the service runs: never a host access.
struct StrayPointerCase {
  const char *Name;
  // The service and its arguments, made on the platform and image of the run.
  std::function<std::pair<const void *, std::vector<UINT64>>(sim::Platform &,
                                                             emulator::ImageModule &)>
      Call;
  const char *Message;
  friend void PrintTo(const StrayPointerCase &C, std::ostream *Out) { *Out << C.Name; }
};

class StrayPointer : public ::testing::TestWithParam<StrayPointerCase> {};

namespace {
// Calls Service with up to five arguments (the fifth on the stack) from a fragment.
UINT64 CallFromFragment(emulator::ImageModule &Image, const void *Service,
                        const std::vector<UINT64> &Arguments) {
  // sub $0x38, %rsp; movabs $fifth, %rax; mov %rax, 0x20(%rsp); movabs $service, %rax;
  // call *%rax; add $0x38, %rsp; ret
  Bytes Code{0x48, 0x83, 0xEC, 0x38, 0x48, 0xB8, 0,    0,    0,    0,    0,    0,
             0,    0,    0x48, 0x89, 0x44, 0x24, 0x20, 0x48, 0xB8, 0,    0,    0,
             0,    0,    0,    0,    0,    0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x38, 0xC3};
  WriteAt<UINT64>(Code, 6, Arguments.size() > 4 ? Arguments[4] : 0);
  WriteAt<UINT64>(Code, 21, reinterpret_cast<UINT64>(Service));
  const std::vector<UINT64> InRegisters(Arguments.begin(),
                                        Arguments.begin() + std::min<size_t>(4, Arguments.size()));
  return Image.Run(WriteFragment(Image, Code), InRegisters);
}

template <class T>
UINT64 Given(sim::Platform &P, const T &Value) {
  return reinterpret_cast<UINT64>(P.FirmwareCopy(Value));
}
UINT64 StackTop(emulator::ImageModule &I, UINT64 Below) {
  return I.StackBottom() + emulator::ImageModule::STACK_SIZE - Below;
}
using Call = std::pair<const void *, std::vector<UINT64>>;
const void *Service(auto Function) { return reinterpret_cast<const void *>(Function); }
}  // namespace

TEST_P(StrayPointer, IsAFaultBeforeTheServiceRuns) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  const auto [Function, Arguments] = GetParam().Call(Platform, Image);
  const size_t Events = Platform.Log.Events().size();
  try {
    CallFromFragment(Image, Function, Arguments);
    FAIL() << "no fault";
  } catch (const emulator::ImageFault &E) {
    const std::string What = E.what();
    EXPECT_NE(What.find(GetParam().Message), std::string::npos) << What;
    const bool Why = What.find(
                         "outside the memory the platform gave the module, from "
                         "SpiPeripheralBringUp+0x") != std::string::npos ||
                     What.find(
                         "into memory the image may not write, from "
                         "SpiPeripheralBringUp+0x") != std::string::npos;
    EXPECT_TRUE(Why) << What;
    EXPECT_TRUE(ShowsNoHostAddress(What, Image, Platform)) << What;
  }
  EXPECT_EQ(Platform.Log.Events().size(), Events) << "the service ran";
}

INSTANTIATE_TEST_SUITE_P(
    Services, StrayPointer,
    ::testing::Values(
        StrayPointerCase{"LocateProtocolInterfaceAtAnAddressOfNothing",
                         [](sim::Platform &P, emulator::ImageModule &) {
                           return Call{Service(P.SystemTable()->BootServices->LocateProtocol),
                                       {Given(P, sim::guids::SMM_BASE2), 0, 0x10}};
                         },
                         "the call of LocateProtocol passes Interface (argument 3) at 0x10 for 8 "
                         "bytes"},
        StrayPointerCase{"LocateProtocolGuidInHostMemory",
                         [](sim::Platform &P, emulator::ImageModule &) {
                           return Call{
                               Service(P.SystemTable()->BootServices->LocateProtocol),
                               {reinterpret_cast<UINT64>(HostHeapBuffer), 0, Given(P, UINT64{0})}};
                         },
                         "passes Protocol (argument 1)"},
        StrayPointerCase{"SmmLocateProtocolInterfacePastTheStackTop",
                         [](sim::Platform &P, emulator::ImageModule &I) {
                           return Call{Service(P.Smst()->SmmLocateProtocol),
                                       {Given(P, sim::guids::SMM_SX_DISPATCH2), 0, StackTop(I, 4)}};
                         },
                         "the call of SmmLocateProtocol passes Interface (argument 3)"},
        StrayPointerCase{"SmmGetVariableDataRunsPastTheStackTop",
                         [](sim::Platform &P, emulator::ImageModule &I) {
                           const std::array<CHAR16, 9> Name{u'P', u'c', u'h', u'S', u'e',
                                                            u't', u'u', u'p', 0};
                           return Call{Service(P.SmmRuntimeServices()->GetVariable),
                                       {Given(P, Name), Given(P, sim::guids::PCH_SETUP_VENDOR), 0,
                                        Given(P, UINTN{2208}), StackTop(I, 16)}};
                         },
                         "the call of SmmGetVariable passes Data (argument 5) at stack+0x"},
        StrayPointerCase{"GetVariableNameWithoutItsEnd",
                         [](sim::Platform &P, emulator::ImageModule &I) {
                           const UINT64 End = I.Base() + I.Size();
                           std::memset(reinterpret_cast<void *>(End - 6), 'A', 6);
                           return Call{Service(P.SystemTable()->RuntimeServices->GetVariable),
                                       {End - 6, Given(P, sim::guids::PCH_SETUP_VENDOR), 0,
                                        Given(P, UINTN{0}), 0}};
                         },
                         "passes VariableName (argument 1) at image+0x"},
        StrayPointerCase{"GetCapabilitiesMapLargerThanItsMemory",
                         [](sim::Platform &P, emulator::ImageModule &) {
                           return Call{Service(sim::Platform::GetCapabilities),
                                       {Given(P, EFI_SMM_ACCESS2_PROTOCOL{}),
                                        Given(P, UINTN{1} << 30), Given(P, UINT64{0})}};
                         },
                         "passes SmramMap (argument 3) at firmware tables+0x"},
        StrayPointerCase{"InSmmAnswerAtAnAddressOfNothing",
                         [](sim::Platform &P, emulator::ImageModule &) {
                           return Call{Service(sim::Platform::InSmmService),
                                       {Given(P, EFI_SMM_BASE2_PROTOCOL{}), 0x10}};
                         },
                         "the call of InSmm passes InSmram (argument 2) at 0x10 for 1 bytes"},
        StrayPointerCase{"GetSmstLocationIntoHostMemory",
                         [](sim::Platform &P, emulator::ImageModule &) {
                           return Call{Service(sim::Platform::GetSmstLocation),
                                       {Given(P, EFI_SMM_BASE2_PROTOCOL{}),
                                        reinterpret_cast<UINT64>(HostHeapBuffer)}};
                         },
                         "passes Smst (argument 2)"},
        StrayPointerCase{"RegisterProtocolNotifyRegistrationAtNothing",
                         [](sim::Platform &P, emulator::ImageModule &I) {
                           return Call{
                               Service(P.Smst()->SmmRegisterProtocolNotify),
                               {Given(P, sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY),
                                reinterpret_cast<UINT64>(I.Address("SoftOffHandler")), 0x10}};
                         },
                         "passes Registration (argument 3)"},
        StrayPointerCase{
            "SmmAllocatePoolBufferAtNothing",
            [](sim::Platform &P, emulator::ImageModule &) {
              return Call{Service(P.Smst()->SmmAllocatePool), {EfiRuntimeServicesData, 16, 0x10}};
            },
            "passes Buffer (argument 3)"},
        // A service writes only where the image's own stores may: never its code or headers.
        StrayPointerCase{"GetVariableDataIntoTheImagesCode",
                         [](sim::Platform &P, emulator::ImageModule &I) {
                           const std::array<CHAR16, 9> Name{u'P', u'c', u'h', u'S', u'e',
                                                            u't', u'u', u'p', 0};
                           return Call{Service(P.SystemTable()->RuntimeServices->GetVariable),
                                       {Given(P, Name), Given(P, sim::guids::PCH_SETUP_VENDOR), 0,
                                        Given(P, UINTN{16}),
                                        reinterpret_cast<UINT64>(I.Address("SoftOffHandler"))}};
                         },
                         "the call of GetVariable passes Data (argument 5) at SoftOffHandler for "
                         "16 bytes, for the service to write"},
        StrayPointerCase{"LocateProtocolInterfaceIntoTheHeaders",
                         [](sim::Platform &P, emulator::ImageModule &I) {
                           return Call{Service(P.SystemTable()->BootServices->LocateProtocol),
                                       {Given(P, sim::guids::SMM_BASE2), 0, I.Base() + 0x40}};
                         },
                         "passes Interface (argument 3) at __ImageBase+0x40 for 8 bytes, for the "
                         "service to write"},
        StrayPointerCase{"SxRegisterContextAtNothing",
                         [](sim::Platform &P, emulator::ImageModule &I) {
                           return Call{Service(sim::Platform::SxRegister),
                                       {Given(P, EFI_SMM_SX_DISPATCH2_PROTOCOL{}),
                                        reinterpret_cast<UINT64>(I.Address("SoftOffHandler")), 0x10,
                                        Given(P, UINT64{0})}};
                         },
                         "passes RegisterContext (argument 3)"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A section of no size at the image's end maps nothing: a store there is a fault, never a
// write past the image's memory.
TEST(ImageLoad, ASectionOfNoSizeAtTheEndMapsNothing) {
  const std::string Path = BrokenImage("EmptyAtTheEnd", [](Bytes &B) {
    const size_t Reloc = SectionTable(B) + 80;
    WriteAt<uint32_t>(B, Reloc + 8, 0);
    WriteAt<uint32_t>(B, Reloc + 12, ReadAt<uint32_t>(B, OptionalHeader(B) + 56));
    WriteAt<uint32_t>(B, OptionalHeader(B) + 112 + 8 * 5 + 4, 0);  // no relocations
  });
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, Path);
  // movabs $end, %rax; movl $1, (%rax); ret
  Bytes Code{0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xC7, 0x00, 1, 0, 0, 0, 0xC3};
  WriteAt<UINT64>(Code, 2, Image.Base() + Image.Size());
  try {
    Image.Run(WriteFragment(Image, Code), {});
    FAIL() << "the store went through";
  } catch (const emulator::ImageFault &E) {
    // Unmapped: named by its place after the image, or below the stack where that lies next.
    const std::string What = E.what();
    char After[48];
    std::snprintf(After, sizeof(After), "a write of 4 bytes at image+%#llx, ",
                  static_cast<unsigned long long>(Image.Size()));
    const bool Named = What.find(After) != std::string::npos ||
                       What.find("a write of 4 bytes at stack-0x") != std::string::npos;
    EXPECT_TRUE(Named) << What;
  }
}

// An instruction the module never runs and the emulator does not model as an SMM CPU would is a
// fault of the run, named, as HLT, UD2 and INT3 are: never a silent no-op.
struct UnmodelledCase {
  const char *Name;
  Bytes Fragment;
  const char *Message;
  friend void PrintTo(const UnmodelledCase &C, std::ostream *Out) { *Out << C.Name; }
};

class Unmodelled : public ::testing::TestWithParam<UnmodelledCase> {};

TEST_P(Unmodelled, IsAFaultNamingIt) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  try {
    Image.Run(WriteFragment(Image, GetParam().Fragment), {});
    FAIL() << "ran";
  } catch (const emulator::ImageFault &E) {
    const std::string What = E.what();
    EXPECT_NE(What.find(std::string("the emulator does not model: ") + GetParam().Message),
              std::string::npos)
        << What;
    EXPECT_NE(What.find("SpiPeripheralBringUp"), std::string::npos) << What;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Instructions, Unmodelled,
    ::testing::Values(UnmodelledCase{"Syscall", {0x0F, 0x05, 0xC3}, "syscall"},
                      UnmodelledCase{"Wrmsr", {0x31, 0xC0, 0x0F, 0x30, 0xC3}, "wrmsr"},
                      UnmodelledCase{"Rdmsr", {0x0F, 0x32, 0xC3}, "rdmsr"},
                      UnmodelledCase{"Cpuid", {0x0F, 0xA2, 0xC3}, "cpuid"},
                      UnmodelledCase{"Rdtsc", {0x0F, 0x31, 0xC3}, "rdtsc"},
                      UnmodelledCase{"Cli", {0xFA, 0xC3}, "cli"},
                      UnmodelledCase{"MoveToCr3", {0x0F, 0x22, 0xD8, 0xC3}, "a move to or from"},
                      UnmodelledCase{"Lgdt", {0x0F, 0x01, 0x10, 0xC3}, "a system instruction"},
                      UnmodelledCase{"Wbinvd", {0x0F, 0x09, 0xC3}, "wbinvd"},
                      UnmodelledCase{"RdrandWithRex", {0x48, 0x0F, 0xC7, 0xF0, 0xC3}, "rdrand"},
                      // add rax, imm32 with an operand-size prefix, then rdtsc
                      UnmodelledCase{"RdtscAfterAWideImmediate",
                                     {0x66, 0x48, 0x05, 1, 2, 3, 4, 0x0F, 0x31, 0xC3},
                                     "rdtsc"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A callback the image registers outside itself (an address of nothing, or a host function it
// read from the tables) is a fault of the run when the platform comes to call it, named by its
// place: never a native call, which would crash the run or run host code with the image's
// arguments.
struct StrayCallbackCase {
  const char *Name;
  bool Notification;  // the exit-boot-services notification, or the S5 handler
  std::function<UINT64(sim::Platform &)> Target;
  const char *Message;
  friend void PrintTo(const StrayCallbackCase &C, std::ostream *Out) { *Out << C.Name; }
};

class StrayCallback : public ::testing::TestWithParam<StrayCallbackCase> {};

TEST_P(StrayCallback, IsAFaultNeverANativeCall) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  const UINT64 Target = GetParam().Target(Platform);
  if (GetParam().Notification) {
    CallFromFragment(Image, Service(Platform.Smst()->SmmRegisterProtocolNotify),
                     {Given(Platform, sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY), Target,
                      Given(Platform, UINT64{0})});
  } else {
    CallFromFragment(Image, Service(sim::Platform::SxRegister),
                     {Given(Platform, EFI_SMM_SX_DISPATCH2_PROTOCOL{}), Target,
                      Given(Platform, EFI_SMM_SX_REGISTER_CONTEXT{SxS5, SxEntry}),
                      Given(Platform, EFI_HANDLE{})});
  }
  const size_t Events = Platform.Log.Events().size();
  try {
    if (GetParam().Notification) {
      Platform.InstallSmmProtocol(sim::guids::EXIT_BOOT_SERVICES_SMM_NOTIFY, nullptr);
    } else {
      Platform.EnterSleepState(SxS5, SxEntry);
    }
    FAIL() << "no fault";
  } catch (const emulator::ImageFault &E) {
    EXPECT_NE(std::string(E.what()).find(GetParam().Message), std::string::npos) << E.what();
    EXPECT_TRUE(ShowsNoHostAddress(E.what(), Image, Platform)) << E.what();
  }
  EXPECT_EQ(Platform.Log.Events().size(), Events) << "the callback ran";
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, StrayCallback,
    ::testing::Values(
        StrayCallbackCase{"S5HandlerAtNothing", false,
                          [](sim::Platform &) { return UINT64{0x0000414141414141}; },
                          "the S5 handler the image registered is at 0x414141414141, outside "
                          "the image: the platform calls nothing there"},
        StrayCallbackCase{"S5HandlerAtAHostFunction", false,
                          [](sim::Platform &P) {
                            return reinterpret_cast<UINT64>(
                                P.SystemTable()->BootServices->FreePool);
                          },
                          "the S5 handler the image registered is at FreePool, outside the image"},
        StrayCallbackCase{"NotificationAtNothing", true,
                          [](sim::Platform &) { return UINT64{0x0000414141414141}; },
                          "the notification the image registered is at 0x414141414141"},
        StrayCallbackCase{"NotificationAtAHostFunction", true,
                          [](sim::Platform &P) {
                            return reinterpret_cast<UINT64>(
                                P.SystemTable()->BootServices->FreePool);
                          },
                          "the notification the image registered is at FreePool"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A platform that outlives its image calls none of the image's callbacks natively either.
TEST(StrayCallbacks, OfAnImageNoLongerLoadedAreFaults) {
  sim::Platform Platform;
  {
    emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
    ASSERT_EQ(Image.Load(Platform), EFI_SUCCESS);
  }
  const size_t Events = Platform.Log.Events().size();
  try {
    Platform.EnterSleepState(SxS5, SxEntry);
    FAIL() << "no fault";
  } catch (const emulator::ImageFault &E) {
    EXPECT_NE(std::string(E.what()).find("belongs to an image no longer loaded"), std::string::npos)
        << E.what();
  }
  EXPECT_EQ(Platform.Log.Events().size(), Events);
}

// Where the decoder reads a block otherwise than the emulator translated it, the block does not
// run: a misread instruction could hide one the emulator does not model. Here a REX before an
// operand-size prefix, which the CPU ignores and the emulator keeps.
TEST(BlockReading, DisagreeingWithTheEmulatorIsAFault) {
  sim::Platform Platform;
  emulator::ImageModule Image(Platform, BOARDSMM_IMAGE_PATH);
  try {
    Image.Run(WriteFragment(Image, {0x48, 0x66, 0x05, 1, 2, 0xC3, 0x90, 0x90, 0xC3}), {});
    FAIL() << "ran";
  } catch (const emulator::ImageFault &E) {
    EXPECT_NE(std::string(E.what()).find("a block the decoder reads as 3 instructions of 7 bytes "
                                         "where the emulator translated 3 of 9: not run"),
              std::string::npos)
        << E.what();
  }
}

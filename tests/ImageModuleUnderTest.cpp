// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image tests' module: a shipped image in the emulator, with or without a shadow stack.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emulator/ImageModule.h"
#include "tests/ModuleUnderTest.h"

namespace {

// Read once: BOARDSMM_MODULE=image (the default), image-shstk (with a shadow stack) or
// image-debug (the DEBUG image).
struct ImageKind {
  const char *Path;
  bool ShadowStack;
};
const ImageKind &Asked() {
  static const ImageKind Kind = [] {
    const char *Name = std::getenv("BOARDSMM_MODULE");
    if (Name == nullptr || std::strcmp(Name, "image") == 0) return ImageKind{BOARDSMM_IMAGE_PATH, false};
    if (std::strcmp(Name, "image-shstk") == 0) return ImageKind{BOARDSMM_IMAGE_PATH, true};
    if (std::strcmp(Name, "image-debug") == 0) return ImageKind{BOARDSMM_DEBUG_IMAGE_PATH, false};
    std::fprintf(stderr, "boardsmm_tests runs BOARDSMM_MODULE=image, image-shstk or image-debug, not %s\n",
                 Name);
    std::abort();  // a test run set up wrong: nothing of it could mean anything
  }();
  return Kind;
}

// The statements of one section of an EDK2 meta-data file, comments and blanks left out.
std::vector<std::string> SectionOf(const std::string &Path, const std::string &Section) {
  std::ifstream In(Path);
  EXPECT_TRUE(In.good()) << "cannot read " << Path;
  std::vector<std::string> Statements;
  bool Inside = false;
  for (std::string Line; std::getline(In, Line);) {
    Line = Line.substr(0, Line.find('#'));
    Line.erase(0, Line.find_first_not_of(" \t"));
    Line.erase(Line.find_last_not_of(" \t\r") + 1);
    if (Line.empty()) continue;
    if (Line.front() == '[') {
      Inside = Line == "[" + Section + "]";
    } else if (Inside) {
      Statements.push_back(Line);
    }
  }
  return Statements;
}

// Name|Value|Offset (the INF) or Name|Default|Type|Token (the DEC): the PCD's name, and field N.
std::pair<std::string, std::string> Field(const std::string &Statement, size_t N) {
  std::vector<std::string> Fields;
  std::istringstream Parts(Statement);
  for (std::string Part; std::getline(Parts, Part, '|');) Fields.push_back(Part);
  EXPECT_GT(Fields.size(), N) << Statement;
  if (Fields.size() <= N) return {};
  return {Fields[0].substr(Fields[0].find('.') + 1), Fields[N]};
}

// The patches EDK2's GenFds makes: each value at its INF offset, as wide as its DEC type.
std::vector<emulator::FilePatch> InfPatches(const BoardPcdValues &Values) {
  std::map<std::string, UINT64> Offsets, Sizes;
  for (const std::string &S : SectionOf(BOARDSMM_PACKAGE_DIR "/BoardSmm.inf", "PatchPcd.X64")) {
    const auto [Name, Offset] = Field(S, 2);
    Offsets[Name] = std::stoull(Offset, nullptr, 0);
  }
  for (const std::string &S :
       SectionOf(BOARDSMM_PACKAGE_DIR "/BoardSmmPkg.dec", "PcdsPatchableInModule")) {
    const auto [Name, Type] = Field(S, 2);
    Sizes[Name] = std::stoull(Type.substr(4)) / 8;  // UINTnn
  }
  std::vector<emulator::FilePatch> Patches;
  for (const auto &[Name, Value] : Values) {
    if (Offsets.count(Name) == 0 || Sizes.count(Name) == 0) {
      ADD_FAILURE() << Name << " is not in the package's INF and DEC";
      continue;
    }
    std::vector<UINT8> Bytes(Sizes[Name]);
    for (size_t i = 0; i < Bytes.size(); ++i) Bytes[i] = static_cast<UINT8>(Value >> (8 * i));
    Patches.push_back({Offsets[Name], Bytes});
  }
  return Patches;
}

emulator::ImageModule &Image(const sim::Module &Module) {
  return dynamic_cast<emulator::ImageModule &>(Module.Copy());
}

}  // namespace

sim::Module ModuleUnderTest() { return ModuleUnderTest(BoardPcdValues{}); }

sim::Module ModuleUnderTest(const BoardPcdValues &Values) {
  return {sim::ModuleKind::Image,
          std::make_unique<emulator::ImageModule>(sim::Platform::Current(), Asked().Path,
                                                  Asked().ShadowStack, InfPatches(Values))};
}

bool HostModuleUnderTest() { return false; }

UINT64 ImageRoundTrip(const sim::Module &Module, JUMP_CONTEXT *Context, UINT32 Mxcsr,
                      const char *Resumer, const std::vector<UINT64> &Arguments) {
  emulator::ImageModule &On = Image(Module);
  const auto Recorded = emulator::PreservedRegisters::Patterns(1, Mxcsr);
  const auto Deeper = emulator::PreservedRegisters::Patterns(2, 0x1F80);
  UINT64 RecordedRsp = 0;
  EXPECT_EQ(On.Run(reinterpret_cast<UINT64>(On.Address("SaveJumpContext")),
                   {reinterpret_cast<UINT64>(Context)}, {Recorded, Recorded, 0, 0, &RecordedRsp}),
            0u);
  return On.Run(reinterpret_cast<UINT64>(On.Address(Resumer)), Arguments,
                {Deeper, Recorded, 2560, RecordedRsp, nullptr, 600});
}

UINT64 ImageRecordedSsp(const sim::Module &Module) {
  return Image(Module).ShadowStack() ? emulator::ImageModule::SHADOW_STACK_TOP : 0;
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
// A board's values patched into the shipped image where its package's INF says, as EDK2's build
// patches them.
#include "tests/InfPatches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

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

}  // namespace

std::vector<emulator::FilePatch> InfPatches(const std::string &Package,
                                            const BoardPcdValues &Values) {
  std::map<std::string, UINT64> Offsets, Sizes;
  for (const std::string &S : SectionOf(Package + "/BoardSmm.inf", "PatchPcd.X64")) {
    const auto [Name, Offset] = Field(S, 2);
    Offsets[Name] = std::stoull(Offset, nullptr, 0);
  }
  for (const std::string &S : SectionOf(Package + "/BoardSmmPkg.dec", "PcdsPatchableInModule")) {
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

// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host tests' module: the host build, run natively; no emulator in this binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/BoardPcds.h"
#include "tests/ModuleUnderTest.h"

sim::Module ModuleUnderTest(const BoardPcdValues &Values) {
  sim::Module Module = ModuleUnderTest();
  for (const auto &[Name, Value] : Values) {
    const BOARD_PCD *Pcd = nullptr;
    for (const BOARD_PCD &P : BOARD_PCDS) {
      if (Name == P.Name) Pcd = &P;
    }
    if (Pcd == nullptr) {
      ADD_FAILURE() << "no board value " << Name;
      continue;
    }
    std::memcpy(Module.Copy().Address(("_gPcd_BinaryPatch_" + Name).c_str()), &Value, Pcd->Size);
  }
  return Module;
}

sim::Module ModuleUnderTest() {
  const char *Kind = std::getenv("BOARDSMM_MODULE");
  if (Kind != nullptr && std::strcmp(Kind, "host") != 0) {
    std::fprintf(stderr, "boardsmm_host_tests runs the host module only, not %s\n", Kind);
    std::abort();  // a test run set up wrong: nothing of it could mean anything
  }
  return {sim::ModuleKind::Host, sim::MakeHostModule()};
}

bool HostModuleUnderTest() { return true; }

// The scenarios take these on the image only; here every module is native.
UINT64 ImageRoundTrip(const sim::Module &, JUMP_CONTEXT *, UINT32, const char *,
                      const std::vector<UINT64> &) {
  ADD_FAILURE() << "an image round trip asked of the host tests' binary";
  return 0;
}
UINT64 ImageRecordedSsp(const sim::Module &) {
  ADD_FAILURE() << "an image shadow stack asked of the host tests' binary";
  return 0;
}

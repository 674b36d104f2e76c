// SPDX-License-Identifier: BSD-2-Clause-Patent
// The module copy a scenario runs on. The scenarios build into two binaries: the host tests'
// (boardsmm_host_tests), which have the host build of the module alone and load no emulator,
// and the image tests' (boardsmm_tests), which run the shipped image in the emulator, with or
// without a shadow stack as BOARDSMM_MODULE says (image, the default, or image-shstk).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "entry/JumpContext.h"
#include "sim/Module.h"

// A fresh copy of this binary's kind, its state all zero, on the current platform.
sim::Module ModuleUnderTest();
// A board's values, by PCD name, as a platform's DSC sets them.
using BoardPcdValues = std::map<std::string, UINT64>;
// The same with those values: the host build's variables set, or the shipped image patched at
// the file offsets its package's INF gives, each value as wide as the DEC's datum type says, as
// EDK2's build patches it.
sim::Module ModuleUnderTest(const BoardPcdValues &Values);
// Whether this binary runs the host build, whose functions the tests call natively.
bool HostModuleUnderTest();

// On the image only: records Context with one set of preserved registers (MXCSR as given),
// then runs Resumer 2,560 bytes deeper down with another set (and, with a shadow stack, 600
// entries deeper, more than one INCSSP pops). The first call must come back with the first set
// and the shadow stack as it was; returns what it returned the second time.
UINT64 ImageRoundTrip(const sim::Module &Module, JUMP_CONTEXT *Context, UINT32 Mxcsr,
                      const char *Resumer, const std::vector<UINT64> &Arguments);
// On the image only: the shadow-stack pointer a context records, 0 without shadow stacks.
UINT64 ImageRecordedSsp(const sim::Module &Module);

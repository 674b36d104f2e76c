// SPDX-License-Identifier: BSD-2-Clause-Patent
// A board's values as the patches EDK2's build makes in the shipped image.
#pragma once
#include <string>
#include <vector>

#include "emulator/ImageModule.h"
#include "tests/ModuleUnderTest.h"

// The patches GenFds makes from Package's INF and DEC: each value at its INF offset, as wide as
// its DEC type. A value the package does not name is a test failure.
std::vector<emulator::FilePatch> InfPatches(const std::string &Package,
                                            const BoardPcdValues &Values);

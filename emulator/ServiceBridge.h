// SPDX-License-Identifier: BSD-2-Clause-Patent
// The emulator's bridge to the platform's firmware services.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace emulator {

using sim::Platform;

// Whether Function is one of the firmware services the tables point to, which code running on
// the platform may call.
bool IsService(const void *Function);
// Its name (LocateProtocol), or nullptr for none of them.
const char *ServiceName(const void *Function);
// Every one of them, by address.
std::vector<const void *> Services();
// Where a service's pointer argument reaches, as the service touches it: a fixed size, a
// NUL-terminated string of 16-bit characters, or the size another argument points to.
struct Reach {
  unsigned Argument;  // from 0, in the MS x64 order
  const char *Name;
  enum Kind { Fixed, Text16, SizedBy } How;
  UINT64 Size;            // Fixed
  unsigned SizeArgument;  // SizedBy: the argument that points to the UINTN size
  bool Writes;            // the service writes there (an out or in-out argument)
};
// Whether [Address, Address + Size) lies in memory the platform gave the module, and, for
// Writes, memory the module's own stores may write.
using Given = std::function<bool(UINT64 Address, UINT64 Size, bool Writes)>;
// An address as a message names it: where it lies, never a host address.
using Place = std::function<std::string(UINT64 Address)>;
// The first pointer argument of Service that reaches outside what Inside allows, described;
// nothing when every one lies inside (or Service is none of the services).
std::optional<std::string> StrayArgument(const void *Service, const UINT64 Arguments[6],
                                         const Given &Inside, const Place &Name);
// Calls one of them, with its own type, on arguments in the MS x64 order; nothing when Service
// is none of them.
std::optional<UINT64> CallService(const void *Service, const UINT64 Arguments[6]);

}  // namespace emulator

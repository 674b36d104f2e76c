// One ordered record of every firmware call and hardware access the module makes.
#pragma once
#include <string>
#include <vector>

#include "include/Base.h"

namespace sim {

enum class Service {
  LocateProtocol,
  FreePool,
  GetVariable,     // through the system table's runtime services
  SmmGetVariable,  // through the SMM copy of the runtime services
  InSmm,
  GetSmstLocation,
  SmmLocateProtocol,
  SmmRegisterProtocolNotify,
  SmmAllocatePool,
  SmmFreePool,
  GetCapabilities,
  SxRegister,
};
const char *ServiceName(Service Which);
// The platform's own GUID comparison, independent of the module's.
bool SameGuid(const EFI_GUID *A, const EFI_GUID *B);
std::string GuidName(const EFI_GUID &Guid);

enum class Access { MemRead, MemWrite, PortIn, Spin };

struct Event {
  bool IsCall;
  // A firmware call.
  Service Which;
  std::string Detail;
  EFI_STATUS Status;
  // A hardware access.
  Access Kind;
  unsigned Width;
  UINT64 Address;
  UINT64 Value;

  std::string Text() const;
};

class Trace {
 public:
  void Call(Service Which, std::string Detail);
  void SetLastStatus(EFI_STATUS Status);
  void Hardware(Access Kind, unsigned Width, UINT64 Address, UINT64 Value);

  const std::vector<Event> &Events() const { return Events_; }
  std::vector<const Event *> Calls() const;
  // Accesses (spin hints left out) whose address lies in [Low, High).
  std::vector<const Event *> AccessesIn(UINT64 Low, UINT64 High) const;
  void Clear() { Events_.clear(); }

 private:
  std::vector<Event> Events_;
  std::vector<size_t> OpenCalls_;
};

}  // namespace sim

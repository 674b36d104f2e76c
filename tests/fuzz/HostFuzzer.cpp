// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform fuzzer on the module's sources, linked in: the module's whole state is reset
// before each input, as the SMM core leaves it.
#include <cstring>

#include "board/SoftOffPad.h"
#include "entry/Entry.h"
#include "entry/ExitBootServicesNotify.h"
#include "services/DriverServices.h"
#include "services/LoadServices.h"
#include "services/SmramPool.h"
#include "tests/fuzz/FuzzPlatform.h"

namespace {

class HostModule : public fuzz::FuzzModule {
 public:
  // Everything the module keeps, zero.
  HostModule() {
    LOAD_SERVICES = {};
    ExitBootServicesNotify = {};
    OverallStatus = 0;
    std::memset(&EntryContext, 0, sizeof(EntryContext));
    DRIVER_SERVICES = {};
    SMRAM_RANGE_TABLE = {};
    SoftOffPadOption = 0;
    SoftOffPadLevel = nullptr;
  }
  EFI_STATUS Load(sim::Platform &On) override {
    return DriverImageEntry(On.ImageHandle(), On.SystemTable());
  }
  const VOID *RangeTable() const override { return SMRAM_RANGE_TABLE.Descriptors; }
};

std::unique_ptr<fuzz::FuzzModule> Make(sim::Platform &, const sim::Board &) {
  return std::make_unique<HostModule>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  return fuzz::RunPlatformInput(Data, Size, Make);
}

// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/Module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "entry/Entry.h"

namespace sim {

namespace {

[[noreturn]] void Die(const std::string &What) {
  std::fprintf(stderr, "sim: %s\n", What.c_str());
  std::abort();
}

// The host build of the module: a shared library, loaded once per path, so each copy comes
// from a file of its own.
class HostModule : public ModuleCopy {
 public:
  HostModule() {
    char Path[] = "/tmp/boardsmm-module-XXXXXX";
    int Fd = mkstemp(Path);
    if (Fd < 0) Die("cannot create a module copy");
    close(Fd);
    {
      std::ifstream From(BOARDSMM_MODULE_PATH, std::ios::binary);
      std::ofstream To(Path, std::ios::binary | std::ios::trunc);
      To << From.rdbuf();
      if (!From || !To) Die(std::string("cannot copy ") + BOARDSMM_MODULE_PATH);
    }
    Handle_ = dlopen(Path, RTLD_NOW | RTLD_LOCAL);
    unlink(Path);
    if (Handle_ == nullptr) Die(dlerror());
    Dl_info Info{};
    if (dladdr(Address("DriverImageEntry"), &Info) == 0) Die("cannot place the module copy");
    Base_ = Info.dli_fbase;
  }
  ~HostModule() override { dlclose(Handle_); }

  void *Address(const char *Name) const override {
    void *Found = dlsym(Handle_, Name);
    if (Found == nullptr) Die(std::string("the module has no symbol ") + Name);
    return Found;
  }

  bool Contains(const void *Address) const override {
    Dl_info Info{};
    return Address != nullptr && dladdr(Address, &Info) != 0 && Info.dli_fbase == Base_;
  }

  EFI_STATUS Load(Platform &On) override {
    auto *Entry = reinterpret_cast<decltype(&DriverImageEntry)>(Address("DriverImageEntry"));
    return Entry(On.ImageHandle(), On.SystemTable());
  }

  UINT64 Call(const char *Name, const std::vector<UINT64> &) override {
    Die(std::string("a host module is called natively, not through Call: ") + Name);
  }
  void AllowHostFunction(const void *) override {}
  bool Native() const override { return true; }

 private:
  void *Handle_ = nullptr;
  const void *Base_ = nullptr;
};

}  // namespace

std::unique_ptr<ModuleCopy> MakeHostModule() { return std::make_unique<HostModule>(); }

}  // namespace sim

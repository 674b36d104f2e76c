#include "sim/Module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "framework/Entry.h"

namespace sim {

namespace {
[[noreturn]] void Die(const std::string &What) {
  std::fprintf(stderr, "sim: %s\n", What.c_str());
  std::abort();
}
}  // namespace

// A library is loaded once per path, so each copy comes from a file of its own.
Module::Module() {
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

Module::~Module() { dlclose(Handle_); }

void *Module::Address(const char *Name) const {
  void *Found = dlsym(Handle_, Name);
  if (Found == nullptr) Die(std::string("the module has no symbol ") + Name);
  return Found;
}

bool Module::Contains(const void *Address) const {
  Dl_info Info{};
  return Address != nullptr && dladdr(Address, &Info) != 0 && Info.dli_fbase == Base_;
}

EFI_STATUS Module::Load(Platform &On) const {
  return MODULE_FUNCTION(*this, DriverImageEntry)(On.ImageHandle(), On.SystemTable());
}

}  // namespace sim

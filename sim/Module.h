// A freshly loaded copy of the module, its state all zero as the SMM core leaves it.
// Each copy is the host build of the module's sources, loaded from its own file.
#pragma once
#include <string>

#include "sim/Platform.h"

namespace sim {

class Module {
 public:
  Module();
  ~Module();
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  void *Address(const char *Name) const;
  template <class T>
  T *Symbol(const char *Name) const {
    return reinterpret_cast<T *>(Address(Name));
  }
  // Whether an address lies in this copy's code or data.
  bool Contains(const void *Address) const;

  // The SMM core's call of the image entry point.
  EFI_STATUS Load(Platform &On) const;

 private:
  void *Handle_ = nullptr;
  const void *Base_ = nullptr;
};

}  // namespace sim

// A module function or variable of this copy, with the type the module declares for it.
#define MODULE_FUNCTION(Copy, Name) ((Copy).Symbol<decltype(Name)>(#Name))
#define MODULE_VARIABLE(Copy, Name) (*(Copy).Symbol<decltype(Name)>(#Name))

// The EDK2-style binary module INF that lets a platform build list the prebuilt module.
#pragma once
#include <string>

#include "include/Base.h"

namespace pack {

struct InfFields {
  std::string Name;
  EFI_GUID FileGuid;
  std::string Version;
  std::string Image;  // file names beside the INF
  std::string Depex;
};

std::string Inf(const InfFields &Fields);

}  // namespace pack

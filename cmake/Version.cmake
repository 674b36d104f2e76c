# SPDX-License-Identifier: BSD-2-Clause-Patent
# The one version: MAJOR.MINOR, 16 bits each, which the PE header's image version and the DEC
# hold, and for a build between releases a pre-release word after it (1.2-dev), which the
# version section, the INF and the tools repeat: a version the PE header cannot hold whole is
# refused, not cut. Included with VERSION set, or run alone:
#   cmake -DVERSION=1.0 -P cmake/Version.cmake
if(NOT VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[a-z][a-z0-9]*)?$" OR CMAKE_MATCH_1 GREATER 65535
   OR CMAKE_MATCH_2 GREATER 65535)
  message(FATAL_ERROR "The version is MAJOR.MINOR, each at most 65535, as the PE header's image "
                      "version holds it and the firmware file and the INF repeat it, then for a "
                      "build between releases a word such as -dev: not '${VERSION}'")
endif()

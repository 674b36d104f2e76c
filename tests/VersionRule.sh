#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The build takes only a version every place can hold whole: MAJOR.MINOR, each of 16 bits, and a
# pre-release word after it between releases.
set -uo pipefail
rule=${1:?usage: VersionRule.sh SOURCE_DIR}/cmake/Version.cmake
failures=0
for case in 1.0:ok 2.17:ok 65535.65535:ok 1.2-dev:ok 1.0-rc1:ok 1.0.1:refused 1:refused 65536.0:refused \
    01.0:refused 1.0-:refused 1.0-Dev:refused "1.0 dev":refused 1.0-dev-2:refused; do
  version=${case%%:*} want=${case#*:}
  cmake -DVERSION="$version" -P "$rule" > /dev/null 2>&1 && got=ok || got=refused
  [ "$got" = "$want" ] && echo "ok   $version $got" || { echo "FAIL $version $got, not $want"; failures=1; }
done
exit $failures

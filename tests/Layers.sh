#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The include arrows run one way. The module: include/ <- firmware/ <- services/ <- board/ <-
# entry/, a file including only headers of its own layer or of those before it. The host
# side: formats/ at the bottom, then sim/ (the simulated platform), then emulator/, then the
# tools; tools/pack/ stands on formats/ alone.
set -euo pipefail
cd "${1:?usage: Layers.sh SOURCE_DIR}"
layers=(include firmware services board entry)
status=0
for i in "${!layers[@]}"; do
  for later in "${layers[@]:$((i + 1))}"; do
    if grep -Hn "#include \"$later/" "${layers[$i]}"/* 2>/dev/null; then
      echo "${layers[$i]}/ includes $later/, a layer after it"; status=1
    fi
  done
done
# Each host folder, and what it must not include.
forbidden=(
  "formats:include firmware services board entry sim emulator tools tests"
  "sim:emulator tools tests"
  "emulator:tools tests"
  "tools/pack:sim emulator tools/run tests"
  "tools/run:tests"
)
for rule in "${forbidden[@]}"; do
  folder=${rule%%:*}
  for other in ${rule#*:}; do
    if grep -Hn "#include \"$other/" "$folder"/*.h "$folder"/*.cpp 2>/dev/null; then
      echo "$folder/ includes $other/, which stands on it or beside it"; status=1
    fi
  done
done
[ $status -eq 0 ] && echo "the include arrows run one way: ${layers[*]}; formats sim emulator tools"
exit $status

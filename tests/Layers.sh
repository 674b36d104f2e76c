#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The include arrows run one way, in every file of a folder and of the folders within it. The
# module: include/ <- firmware/ <- services/ <- board/ <- entry/, a file including only headers
# of its own layer or of those before it. The host side: formats/ at the bottom (beside the
# module's include/, whose types, GUIDs and values the files it writes name), then sim/ (the
# simulated platform), then emulator/, then the tools; tools/pack/ stands on formats/ and include/ alone.
set -euo pipefail
cd "${1:?usage: Layers.sh SOURCE_DIR}"
# The #include lines of the C, C++ and assembly files under a folder, naming a folder given.
includes() {
  grep -rHn --include='*.h' --include='*.cpp' --include='*.S' "#include \"$2/" "$1" 2>/dev/null
}
layers=(include firmware services board entry)
status=0
for i in "${!layers[@]}"; do
  for later in "${layers[@]:$((i + 1))}"; do
    if includes "${layers[$i]}" "$later"; then
      echo "${layers[$i]}/ includes $later/, a layer after it"; status=1
    fi
  done
done
# Each host folder, and what it must not include.
forbidden=(
  "formats:firmware services board entry sim emulator tools tests"
  "sim:emulator tools tests"
  "emulator:tools tests"
  "tools/pack:firmware services board entry sim emulator tools/run tests"
  "tools/run:tests"
)
for rule in "${forbidden[@]}"; do
  folder=${rule%%:*}
  for other in ${rule#*:}; do
    if includes "$folder" "$other"; then
      echo "$folder/ includes $other/, which stands on it or beside it"; status=1
    fi
  done
done
[ $status -eq 0 ] && echo "the include arrows run one way: ${layers[*]}; formats sim emulator tools"
exit $status

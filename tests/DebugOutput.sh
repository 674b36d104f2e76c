#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# DebugOutput.sh SOURCE_DIR RUN: the DEBUG image built for each output the build offers, run by
# boardsmm-run on the simulated board (a UART at 0x3F8, QEMU's debug console at 0x402): built
# for the debug console, its lines arrive there, and on a board without one (its port reads all
# ones, not QEMU's 0xE9) it writes nothing; built for a UART at 0x2F8, where the board has
# none, it writes nothing and loads all the same; a port that is not one is refused.
set -uo pipefail
source=${1:?usage: DebugOutput.sh SOURCE_DIR RUN}; run=${2:?}
scratch=$(mktemp -d /tmp/boardsmm-debug-output.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
configure() {  # NAME OPTIONS...: configures an image build, its log beside it
  local name=$1; shift
  cmake -S "$source" -B "$scratch/$name" -G Ninja -DBOARDSMM_IMAGE=ON \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/UefiImage.cmake" "$@" > "$scratch/$name.log" 2>&1
}
build() {
  configure "$@" && cmake --build "$scratch/$1" --target boardsmm_image >> "$scratch/$1.log" 2>&1 ||
    { cat "$scratch/$1.log"; exit 1; }
}
build debugcon -DBOARDSMM_DEBUG_OUTPUT=debugcon &
build uart2f8 -DBOARDSMM_DEBUG_OUTPUT=uart -DBOARDSMM_DEBUG_PORT=0x2F8 &
wait
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }
"$run" "$scratch/debugcon/DEBUG/BoardSmm.efi" --json > "$scratch/debugcon.json"
check "built for the debug console: it loads, and its lines arrive there" \
  'python3 -c "import json,sys; r=json.load(open(sys.argv[1])); sys.exit(not (r[\"load\"] == \"EFI_SUCCESS\" and r[\"log\"][-1][\"text\"] == \"BoardSmm: S5 wrote pad 0xFD6E0800: 0x4000201\"))" "$scratch/debugcon.json"'
# On a board with no debug console the port reads all ones, not 0xE9: the image writes nothing.
printf 'debug_console = false\n' > "$scratch/no-console.toml"
"$run" "$scratch/debugcon/DEBUG/BoardSmm.efi" --board "$scratch/no-console.toml" --json > "$scratch/no-console.json"
check "built for the debug console, on a board without one: it loads, writes no port, prints nothing" \
  'python3 -c "import json,sys; r=json.load(open(sys.argv[1])); sys.exit(not (r[\"load\"] == \"EFI_SUCCESS\" and r[\"log\"] == [] and r[\"fault\"] is None))" "$scratch/no-console.json"'
"$run" "$scratch/uart2f8/DEBUG/BoardSmm.efi" --json > "$scratch/uart2f8.json"
check "built for a UART the board lacks: it loads, writes no port, prints nothing" \
  'python3 -c "import json,sys; r=json.load(open(sys.argv[1])); sys.exit(not (r[\"load\"] == \"EFI_SUCCESS\" and r[\"log\"] == [] and r[\"fault\"] is None))" "$scratch/uart2f8.json"'
check "a port that is not one is refused at configure time" \
  '! configure bad -DBOARDSMM_DEBUG_PORT=1016 && grep -q "BOARDSMM_DEBUG_PORT is an I/O port in hex" "$scratch/bad.log"'
check "an output that is not one is refused at configure time" \
  '! configure bad2 -DBOARDSMM_DEBUG_OUTPUT=lpt && grep -q "BOARDSMM_DEBUG_OUTPUT is uart or debugcon" "$scratch/bad2.log"'
[ $failures -eq 0 ]

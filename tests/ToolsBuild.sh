#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# ToolsBuild.sh SOURCE_DIR: the tools build (./build.sh tools, the tools workflow) from a fresh
# clone of the committed sources: it configures without the test framework, and makes the
# runner, the packers, the companion's test package and the gdb session's inputs, which work.
set -uo pipefail
source=${1:?usage: ToolsBuild.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone --quiet "$source" "$work/clone" || { echo "FAIL: cannot clone $source"; exit 1; }
cd "$work/clone"
start=$(date +%s)
cmake --workflow --preset tools > "$work/build.log" 2>&1 || { echo "FAIL: the tools workflow:"; tail -n 20 "$work/build.log"; exit 1; }
echo "measured: the tools build from a fresh clone in $(($(date +%s) - start)) s on $(nproc) cores"
failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }
check "it configured without GoogleTest" '! grep -qi "gtest" build/tools/CMakeCache.txt'
for f in boardsmm-run tools/boardsmm-pack tools/boardsmm-ovmf-insert image/BoardSmm.efi \
         image/DEBUG/BoardSmm.debug image/BoardSmm.debug image/BoardSmmPkg/BoardSmm.inf \
         image/BoardSmmTestPkg/BoardSmmCompanion.inf image/Companion1.ffs image/ExitBootServicesApp.efi; do
  check "it made build/tools/$f" "[ -s build/tools/$f ]"
done
check "boardsmm-run loads the image it built" 'build/tools/boardsmm-run build/tools/image/BoardSmm.efi > "$work/run.txt"'
exit $failures

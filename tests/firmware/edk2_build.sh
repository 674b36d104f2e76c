#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# edk2_build.sh IMAGE_DIR OUT_DIR: EDK2's OVMF built from Debian's edk2 sources with BoardSmmPkg
# by the README's integration text (OUT_DIR/alone), again with the companion's test package too
# (OUT_DIR/companion), for the firmware.edk2 scenarios, and as a RELEASE build (OUT_DIR/release). Then EDK2's own output is held to
# what we ship: the file its build packed from BoardSmmPkg is BoardSmm.ffs, byte for byte; its
# VolInfo lists the file with its dependency expression; the integration is the worked example.
# Exit 77 (skipped) without Debian's ovmf.
set -uo pipefail
images=${1:?usage: edk2_build.sh IMAGE_DIR OUT_DIR}; out=${2:?}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
ovmf=$root/tools/edk2/ovmf.sh

build() {
  local name=$1; shift
  local start=$(date +%s)
  rm -rf "$out/$name"
  bash "$ovmf" --out "$out/$name" "$@"
  local status=$?
  [ $status -eq 77 ] && { echo "skipped: Debian's ovmf is not installed"; exit 77; }
  [ $status -eq 0 ] || { echo "FAIL: building OVMF ($name) ended with $status"; exit 1; }
  echo "measured: OVMF with $name in $(($(date +%s) - start)) s on $(nproc) cores"
}
build alone "$images/BoardSmmPkg"
build companion "$images/BoardSmmPkg" "$images/BoardSmmTestPkg"
build release --target RELEASE "$images/BoardSmmPkg"

failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }
guid=16384EE6-C85D-4690-A38F-AA22E6D3A25D
check "EDK2's DEBUG build takes the DEBUG image and packs BoardSmmPkg into its BoardSmm.ffs, byte for byte" \
  'cmp "$out/alone/Ffs/$guid.ffs" "$images/DEBUG/BoardSmm.ffs"'
check "EDK2's RELEASE build takes the RELEASE image: BoardSmm.ffs, byte for byte" \
  'cmp "$out/release/Ffs/$guid.ffs" "$images/BoardSmm.ffs"'
check "the integration is the worked example in examples/edk2-ovmf/" \
  'diff "$root/examples/edk2-ovmf/integration.diff" "$out/alone/integration.diff"'
tools=$(bash "$ovmf" --basetools)
(cd "$out/alone" && "$tools/VolInfo" DXEFV.Fv > volinfo.txt 2>&1)
check "VolInfo reads the volume without an error" '! grep -q ERROR "$out/alone/volinfo.txt"'
listed=$(awk -v g="$guid" '$0 ~ "File Name: *" g {f=1} f && /^=====/ {exit} f' "$out/alone/volinfo.txt" | tr '\n' ' ' | tr -s ' ')
check "VolInfo lists BoardSmm as an SMM file with its dependency expression, its name and version" \
  '[[ $listed =~ "File Type: 0x0A EFI_FV_FILETYPE_MM".*"EFI_SECTION_MM_DEPEX".*"PUSH 441FFA18-8714-421E-8C95-587080796FEE PUSH 456D2859-A84B-4E47-A2EE-3276D886997D AND END DEPEX".*"String: BoardSmm".*"Version String: 1.0" ]]'
[ $failures -eq 0 ] || { echo "--- VolInfo of BoardSmm: $listed"; exit 1; }

#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# edk2_build.sh IMAGE_DIR OUT_DIR [SUITE]: EDK2's OVMF built from Debian's edk2 sources (the installed
# ovmf's, or those of the Debian suite SUITE, with ovmf.sh --edk2) with BoardSmmPkg
# by the package's integration files (OUT_DIR/alone), again with the companion's test package too
# (OUT_DIR/companion), for the firmware.edk2 scenarios, and as a RELEASE build (OUT_DIR/release);
# then with the companion and BoardSmm's values set in the DSC, valid (OUT_DIR/pcd) and invalid
# (OUT_DIR/pcd-invalid). Then EDK2's own output is held to what we ship: the file its build packed
# from BoardSmmPkg is BoardSmm.ffs, byte for byte, and with the DSC's values it differs from it in
# exactly the values' bytes; its VolInfo lists the file with its dependency expression; the
# integration is the worked example; EDK2's own reading of each image's map (GenPatchPcdTable)
# puts each value where the INF says. Another suite's build makes no RELEASE build and is not
# held to the worked example, which is of the installed ovmf's DSC and FDF.
# Exit 77 (skipped) without Debian's ovmf.
set -uo pipefail
images=${1:?usage: edk2_build.sh IMAGE_DIR OUT_DIR [SUITE]}; out=${2:?}; suite=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
ovmf=$root/tools/edk2/ovmf.sh

build() {
  local name=$1; shift
  local start=$(date +%s)
  rm -rf "$out/$name"
  bash "$ovmf" --out "$out/$name" ${suite:+--edk2 "$suite"} "$@"
  local status=$?
  [ $status -eq 77 ] && { echo "skipped: Debian's ovmf is not installed"; exit 77; }
  [ $status -eq 0 ] || { echo "FAIL: building OVMF ($name) ended with $status"; exit 1; }
  echo "measured: OVMF with $name in $(($(date +%s) - start)) s on $(nproc) cores"
}
build alone "$images/BoardSmmPkg"
build companion "$images/BoardSmmPkg" "$images/BoardSmmTestPkg"
[ -n "$suite" ] || build release --target RELEASE "$images/BoardSmmPkg"
# Another board's values, as an integrator writes them: the pad register moved, and the option
# read from the byte after the companion's (which holds 0: the pad goes low). Then a pad register
# that is not dword-aligned, which the module refuses.
mkdir -p "$out"
printf '%s\n' '[PcdsPatchableInModule]' \
  '  gBoardSmmTokenSpaceGuid.PcdSoftOffPadRegister|0xFD6E0900' \
  '  gBoardSmmTokenSpaceGuid.PcdSoftOffPadOptionOffset|0x89E' > "$out/pcd.dsc"
printf '%s\n' '[PcdsPatchableInModule]' \
  '  gBoardSmmTokenSpaceGuid.PcdSoftOffPadRegister|0xFD6E0902' > "$out/pcd-invalid.dsc"
build pcd --dsc-lines "$out/pcd.dsc" "$images/BoardSmmPkg" "$images/BoardSmmTestPkg"
# A ported board under gdb: the pad register and the SPI configuration mirror moved, which the
# boardsmm command must watch where the DSC put them.
printf '%s\n' '[PcdsPatchableInModule]' \
  '  gBoardSmmTokenSpaceGuid.PcdSoftOffPadRegister|0xFD6E0900' \
  '  gBoardSmmTokenSpaceGuid.PcdSpiConfigMirror|0xFE035000' > "$out/ported.dsc"
build ported --dsc-lines "$out/ported.dsc" "$images/BoardSmmPkg" "$images/BoardSmmTestPkg"
build pcd-invalid --dsc-lines "$out/pcd-invalid.dsc" "$images/BoardSmmPkg" "$images/BoardSmmTestPkg"

version=$(head -n 1 "$root/VERSION")
failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }
guid=16384EE6-C85D-4690-A38F-AA22E6D3A25D
check "EDK2's DEBUG build takes the DEBUG image and packs BoardSmmPkg into its BoardSmm.ffs, byte for byte" \
  'cmp "$out/alone/Ffs/$guid.ffs" "$images/DEBUG/BoardSmm.ffs"'
[ -n "$suite" ] || check "EDK2's RELEASE build takes the RELEASE image: BoardSmm.ffs, byte for byte" \
  'cmp "$out/release/Ffs/$guid.ffs" "$images/BoardSmm.ffs"'
# The patched file: the PE32 section's data starts 4 bytes into the section, after the depex
# section (its header and 36 bytes of expression, 4-byte aligned) and the file's 24-byte header.
inf_offset() { sed -nE "s/^ *gBoardSmmTokenSpaceGuid\.$1\|[^|]*\|(0x[0-9A-F]+)/\1/p" "$images/BoardSmmPkg/BoardSmm.inf"; }
pe32=$((24 + 40 + 4))
pad=$(($(inf_offset PcdSoftOffPadRegister) + pe32)) option=$(($(inf_offset PcdSoftOffPadOptionOffset) + pe32))
expected=$(printf '%s\n' "$((pad + 2)) 10 11" "$((option + 1)) 235 236")
differs=$(cmp -l "$images/DEBUG/BoardSmm.ffs" "$out/pcd/Ffs/$guid.ffs" | awk '{print $1, $2, $3}')
check "with the DSC's values EDK2 packs the DEBUG image changed in exactly their bytes" \
  '[ "$differs" = "$expected" ]'
[ "$differs" = "$expected" ] || echo "--- cmp -l (1-based offset, octal bytes): $differs; expected $expected"
[ -n "$suite" ] || check "the integration is the worked example in examples/edk2-ovmf/" \
  'diff "$root/examples/edk2-ovmf/integration.diff" "$out/alone/integration.diff"'
tools=$(bash "$ovmf" ${suite:+--edk2 "$suite"} --basetools)
# EDK2's own reading of a map: GenPatchPcdTable, as its build runs it for modules built from
# source, on each image and its map; every value at the INF's offset.
src=$(dirname "$(dirname "$(dirname "$(dirname "$tools")")")")  # $src/BaseTools/Source/C/bin
for target in RELEASE DEBUG; do
  dir=$images; [ $target = DEBUG ] && dir=$images/DEBUG
  PYTHONPATH="$src/BaseTools/Source/Python" python3 \
    "$src/BaseTools/Source/Python/GenPatchPcdTable/GenPatchPcdTable.py" \
    -m "$dir/BoardSmm.map" -e "$dir/BoardSmm.efi" -o "$out/$target.pcds.txt" > "$out/$target.pcds.log" 2>&1
  edk2=$(tail -n +2 "$out/$target.pcds.txt" 2>/dev/null | tr -d '\r' |
         while read -r name offset _; do printf '%s %08X\n' "$name" "$offset"; done | sort)
  ours=$(sed -nE 's/^ *gBoardSmmTokenSpaceGuid\.(\w+)\|[^|]*\|0x([0-9A-F]+)/\1 \2/p' "$images/BoardSmmPkg/BoardSmm.inf" | sort)
  check "EDK2's GenPatchPcdTable puts the $target image's $(echo "$edk2" | grep -c .) values where the INF does" \
    '[ -n "$ours" ] && [ "$edk2" = "$ours" ]'
  [ "$edk2" = "$ours" ] || { echo "--- GenPatchPcdTable: $edk2"; echo "--- the INF: $ours"; cat "$out/$target.pcds.log"; }
done
# check.py on OVMF's builds, from each one's report and volume: good with the companion, and
# without it the protocol nothing installs named.
checked() { python3 "$root/tools/edk2/check.py" "$out/$1/report.txt" --fv-dir "$out/$1" --package "$images/BoardSmmPkg"; }
check "check.py finds OVMF's build with the companion good" \
  'checked companion | grep -q "^check.py: BoardSmm is integrated"'
refused=$(checked pcd-invalid)
check "check.py names the DSC's pad register that the module refuses, and says the SMRAM rule is checked at load" \
  '[[ $refused == "check.py: PcdSoftOffPadRegister = 0xFD6E0902 in the DSC: BoardSmm refuses a register not dword-aligned"* ]] && [[ $refused == *"checked only at load"* ]]'
check "check.py says that nothing in OVMF alone names the support-service protocol" \
  '[ "$(checked alone)" = "check.py: nothing in the volumes names gSupportServiceProtocolGuid (441FFA18-8714-421E-8C95-587080796FEE), which BoardSmm'"'"'s dependency expression waits for: add the driver that installs it to the SMM core'"'"'s volume" ]'
# The integration text changes no other driver: every other file of DXEFV, by its GUID and digest,
# is the same in the build with BoardSmm alone and in the one with the companion too (whose
# line, like BoardSmm's, names BoardSmm's own rule), and each SMM file holds one PE32.
others() {
  python3 - "$root/tools/edk2" "$out/$1/DXEFV.Fv" <<'PY'
import hashlib, sys
sys.path.insert(0, sys.argv[1])
import check  # noqa: E402  (tools/edk2/check.py: its volume and section readers)
ours = {"16384EE6-C85D-4690-A38F-AA22E6D3A25D", "1E13A126-70AB-473D-B88B-CC27E91417CA"}
with open(sys.argv[2], "rb") as f:
    volume = memoryview(f.read())
for guid, kind, data in check.files(volume, "DXEFV"):
    if str(guid).upper() not in ours and kind != 0xF0:
        pe32 = sum(k == 0x10 for k, _ in check.sections(data)) if kind == 0x0A else 1
        print(str(guid).upper(), hashlib.sha256(bytes(data)).hexdigest(), pe32)
PY
}
alone_others=$(others alone) companion_others=$(others companion)
check "no other driver's file changes with the companion's line and rule: $(echo "$alone_others" | grep -c .) files of DXEFV the same" \
  '[ -n "$alone_others" ] && [ "$alone_others" = "$companion_others" ]'
check "each SMM file of OVMF's DXEFV holds one PE32 section" '! echo "$alone_others" | grep -qv " 1$"'
(cd "$out/alone" && "$tools/VolInfo" DXEFV.Fv > volinfo.txt 2>&1)
check "VolInfo reads the volume without an error" '! grep -q ERROR "$out/alone/volinfo.txt"'
listed=$(awk -v g="$guid" '$0 ~ "File Name: *" g {f=1} f && /^=====/ {exit} f' "$out/alone/volinfo.txt" | tr '\n' ' ' | tr -s ' ')
check "VolInfo lists BoardSmm as an SMM file with its dependency expression, its name and version" \
  '[[ $listed =~ "File Type: 0x0A EFI_FV_FILETYPE_MM".*"EFI_SECTION_MM_DEPEX".*"PUSH 441FFA18-8714-421E-8C95-587080796FEE PUSH 456D2859-A84B-4E47-A2EE-3276D886997D AND END DEPEX".*"String: BoardSmm".*"Version String: $version" ]]'
[ $failures -eq 0 ] || { echo "--- VolInfo of BoardSmm: $listed"; exit 1; }

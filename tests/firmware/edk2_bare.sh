#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# edk2_bare.sh IMAGE_DIR EDK2_OUT [SUITE]: a platform of two volumes and no SMM rule of its own
# (tests/firmware/BarePkg), built by EDK2's build (the installed ovmf's sources, or SUITE's) with
# BoardSmmPkg and the companion's package as integrators write them, and with each integration
# mistake; tools/edk2/check.py reads each build's report and volumes and names the mistake. The
# SMM core in the platform's volume is the one OVMF's build made (EDK2_OUT/alone, from
# edk2_build.sh). Exit 77 (skipped) without it.
set -uo pipefail
images=$(realpath "${1:?usage: edk2_bare.sh IMAGE_DIR EDK2_OUT [SUITE]}"); out=$(realpath -m "${2:?}"); suite=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ -f "$out/alone/PiSmmCore.efi" ] || { echo "skipped: no OVMF built by EDK2 in $out/alone (firmware.edk2.build)"; exit 77; }
tools=$(bash "$root/tools/edk2/ovmf.sh" ${suite:+--edk2 "$suite"} --basetools) || exit 1
src=$(dirname "$(dirname "$(dirname "$(dirname "$tools")")")")  # $src/BaseTools/Source/C/bin
guid=16384EE6-C85D-4690-A38F-AA22E6D3A25D companion_guid=1E13A126-70AB-473D-B88B-CC27E91417CA
work=$out/bare
rm -rf "$work" && mkdir -p "$work"

# bare VARIANT: the platform built with BoardSmm's integration files !included where each belongs
# and the companion beside it, but for the variant's change; its log, status, report, volumes and
# BoardSmm's file kept in $work/VARIANT.
bare() {
  local v=$1 line='!include BoardSmmPkg/BoardSmm.fdf.inc'
  rm -rf "$src/BarePkg" "$src/Build/Bare" "$src/BoardSmmPkg" "$src/BoardSmmTestPkg"
  cp -r "$here/BarePkg" "$images/BoardSmmPkg" "$images/BoardSmmTestPkg" "$src/"
  cp "$out/alone/PiSmmCore.efi" "$src/BarePkg/"
  { [ "$v" = no-dsc-line ] || echo "  !include BoardSmmPkg/BoardSmm.dsc.inc"
    echo "  BoardSmmTestPkg/BoardSmmCompanion.inf"; } >> "$src/BarePkg/Bare.dsc"
  case $v in
    plain-inf-line) line='INF RuleOverride = BOARDSMM BoardSmmPkg/BoardSmm.inf' ;;
    release-in-debug) line='INF RuleOverride = BOARDSMM RELEASE_*_X64 BoardSmmPkg/BoardSmm.inf' ;;
  esac
  if [ "$v" = other-volume ]; then
    sed -i "s|^  # OTHERFV's files|  $line|" "$src/BarePkg/Bare.fdf"
  else
    echo "  $line" >> "$src/BarePkg/Bare.fdf"
  fi
  # The companion by BoardSmm's own rule too.
  local companion="INF RuleOverride = BOARDSMM BoardSmmTestPkg/BoardSmmCompanion.inf"
  { [ "$v" = no-companion ] || echo "  $companion"; echo
    echo "!include BoardSmmPkg/BoardSmmRules.fdf.inc"
    # A platform's own SMM rules, as OVMF's FDF has them for the drivers it builds from source.
    [ "$v" = own-smm-rule ] && printf '%s\n' "" "[Rule.Common.DXE_SMM_DRIVER]" \
      "  FILE SMM = \$(NAMED_GUID) {" "    SMM_DEPEX SMM_DEPEX Optional \$(INF_OUTPUT)/\$(MODULE_NAME).depex" \
      "    PE32      PE32                \$(INF_OUTPUT)/\$(MODULE_NAME).efi" "  }"
  } >> "$src/BarePkg/Bare.fdf"
  mkdir -p "$work/$v"
  (export PYTHON_COMMAND=/usr/bin/python3; unset WORKSPACE EDK_TOOLS_PATH CONF_PATH PACKAGES_PATH
   set --  # edksetup.sh reads the caller's arguments as its own
   cd "$src" && set +u && . ./edksetup.sh > /dev/null &&
   command build -a X64 -t GCC5 -b DEBUG -p BarePkg/Bare.dsc -n "$(nproc)" -y "$work/$v/report.txt") \
    > "$work/$v/build.log" 2>&1
  echo $? > "$work/$v/status"
  cp "$src/Build/Bare/DEBUG_GCC5/FV/"*.Fv "$work/$v/" 2>/dev/null
  cp "$src/Build/Bare/DEBUG_GCC5/FV/Ffs/${guid}BoardSmm/$guid.ffs" "$work/$v/BoardSmm.ffs" 2>/dev/null
  cp "$src/Build/Bare/DEBUG_GCC5/FV/Ffs/${companion_guid}BoardSmmCompanion/$companion_guid.ffs" \
    "$work/$v/Companion.ffs" 2>/dev/null
  python3 "$root/tools/edk2/check.py" "$work/$v/report.txt" --fv-dir "$work/$v" --package "$src/BoardSmmPkg" \
    > "$work/$v/check.txt" 2>&1
  echo $? > "$work/$v/check.status"
}
variants=(integrated own-smm-rule no-dsc-line other-volume plain-inf-line release-in-debug no-companion)
(
  flock 9
  for v in "${variants[@]}"; do bare "$v"; done
  rm -rf "$src/BarePkg" "$src/Build/Bare"
) 9>"$(dirname "$src").lock"

failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }
status() { cat "$work/$1/$2"; }
check "a platform with no SMM rule of its own builds with the package's integration files !included, and packs BoardSmm as we do" \
  '[ "$(status integrated status)" = 0 ] && cmp -s "$work/integrated/BoardSmm.ffs" "$images/DEBUG/BoardSmm.ffs"'
check "with a plain SMM rule of the platform's own beside the package's, BoardSmm and the companion are packed byte for byte as without it" \
  '[ "$(status own-smm-rule status)" = 0 ] && cmp -s "$work/own-smm-rule/BoardSmm.ffs" "$images/DEBUG/BoardSmm.ffs" && cmp -s "$work/own-smm-rule/Companion.ffs" "$work/integrated/Companion.ffs" && [ "$(status own-smm-rule check.status)" = 0 ]'
check "check.py finds the integrated build good, in one line" \
  '[ "$(status integrated check.status)" = 0 ] && [ "$(grep -c . "$work/integrated/check.txt")" = 1 ] && grep -q "^check.py: BoardSmm is integrated" "$work/integrated/check.txt"'
# Each mistake builds without a word from EDK2; check.py names it, and it alone.
named() {  # VARIANT PATTERN LINES
  v=$1 pattern=$2 lines=$3
  check "$v: EDK2's build succeeds, and check.py names the mistake in $lines line(s): $pattern" \
    '[ "$(status $v status)" = 0 ] && [ "$(status $v check.status)" = 1 ] && [ "$(grep -c . "$work/$v/check.txt")" = $lines ] && grep -qE "$pattern" "$work/$v/check.txt"'
}
named no-dsc-line "BoardSmm is not among the DSC's X64 components: add BoardSmmPkg/BoardSmm.inf to \[Components.X64\]" 1
named other-volume "BoardSmm is in OTHERFV, and the SMM core in BAREFV, the only volume it dispatches from: move" 1
named plain-inf-line 'holds 3 PE32 sections, one for each build target: write its INF line as INF \$\(TARGET\)_\*_X64' 1
named release-in-debug "BoardSmm's PE32 is its RELEASE image in a DEBUG build" 1
# (The SMM core names gEfiSmmSxDispatch2ProtocolGuid, the other protocol BoardSmm waits for.)
named no-companion "nothing in the volumes names gSupportServiceProtocolGuid \(441FFA18-8714-421E-8C95-587080796FEE\)" 1
for v in "${variants[@]}"; do  # what check.py said of each build that was made
  [ "$(status $v status)" = 0 ] && sed "s|^|$v: |" "$work/$v/check.txt"
done
[ $failures -eq 0 ] || { tail -n 5 "$work"/*/build.log; exit 1; }

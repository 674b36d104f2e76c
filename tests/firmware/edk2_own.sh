#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# ovmf.sh on the real cache that firmware.edk2.build filled: a package named as a folder of
# EDK2's own (MdePkg, which Maintainers.txt names on a line that ends in CR LF) is refused with
# exit 2, and the cache's own MdePkg stays as it was, file for file.
# usage: edk2_own.sh IMAGE_DIR [SUITE]
set -uo pipefail
image=${1:?usage: edk2_own.sh IMAGE_DIR [SUITE]}
suite=${2:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
version=$(dpkg-query -W -f='${source:Version}' ovmf 2>/dev/null) ||
  { echo "skipped: ovmf not found; install Debian's ovmf"; exit 77; }
cache=${BOARDSMM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/boardsmm}
src=$cache/edk2-${suite:-$version}/src
[ -f "$src/Maintainers.txt" ] && [ -d "$src/MdePkg" ] ||
  { echo "FAIL the cache holds no EDK2 sources at $src (firmware.edk2.build makes them)"; exit 1; }
grep -q $'^F: MdePkg/\r$' "$src/Maintainers.txt" ||
  { echo "FAIL $src/Maintainers.txt names MdePkg/ on no line that ends in CR LF"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/MdePkg"
printf '[Defines]\n  FILE_GUID = 9E7C8D3A-0B0A-4C42-9B8E-3A7D1C0E5F11\n' > "$work/MdePkg/Fake.inf"
listing() { (cd "$src/MdePkg" && find . -type f -printf '%p %s %T@\n' | sort | sha256sum); }
before=$(listing)
args=()
[ -z "$suite" ] || args=(--edk2 "$suite")
said=$(bash "$root/tools/edk2/ovmf.sh" --out "$work/out" "${args[@]}" "$work/MdePkg" \
  "$image/BoardSmmPkg" 2>&1)
status=$?
failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }
check "a package named MdePkg is refused with exit 2 ($status)" '[ $status -eq 2 ]'
check "the refusal says why: $said" '[[ $said == *"MdePkg is the name of a folder of EDK2'"'"'s own"* ]]'
check "the cache's MdePkg is as it was" '[ "$(listing)" = "$before" ]'
check "nothing was written to --out" '[ ! -e "$work/out" ]'
exit $((failures != 0))

#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The module's layers hold at link time too: every symbol an object of the image takes from
# another is defined in its own layer or in one before it (include/ <- firmware/ <- services/ <-
# board/ <- entry/), as the include arrows say. Symbols no object of the module defines (the
# linker's own) are no layer's.
# usage: SymbolLayers.sh OBJECT_DIR SOURCE...  (the objects OBJECT_DIR/SOURCE.obj, as linked)
set -euo pipefail
objects=${1:?usage: SymbolLayers.sh OBJECT_DIR SOURCE...}
shift
nm=$(command -v llvm-nm-14 || command -v llvm-nm || true)
[ -n "$nm" ] || { echo "llvm-nm-14 not found; install Debian's llvm-14"; exit 1; }
layers=(include firmware services board entry)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo "SymbolLayers.sh: $1 is no layer of the module" >&2; exit 1
}
declare -A defined_in
for source in "$@"; do
  object=$objects/$source.obj
  [ -f "$object" ] || { echo "SymbolLayers.sh: no object $object"; exit 1; }
  while read -r symbol; do defined_in[$symbol]=$source; done < <("$nm" --defined-only --extern-only --format=just-symbols "$object")
done
status=0 checked=0
for source in "$@"; do
  own=$(rank "${source%%/*}")
  while read -r symbol; do
    provider=${defined_in[$symbol]:-}
    [ -n "$provider" ] || continue
    checked=$((checked + 1))
    if [ "$(rank "${provider%%/*}")" -gt "$own" ]; then
      echo "$source takes $symbol from $provider, a layer after its own"; status=1
    fi
  done < <("$nm" --undefined-only --format=just-symbols "$objects/$source.obj")
done
[ $status -eq 0 ] && echo "$checked symbols the image's objects take from one another, each from its own layer or one before it"
exit $status

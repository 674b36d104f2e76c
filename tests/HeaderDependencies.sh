#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The image build's header dependencies, as ninja sees them: a no-op build compiles nothing, and
# a newer include/Hardware.h recompiles exactly the sources that include it, directly or through
# another header (each image source twice: with CodeView and with DWARF). The header's time is
# put back afterwards.
set -uo pipefail
image=${1:?usage: HeaderDependencies.sh IMAGE_BUILD_DIR SOURCE_DIR}
cd "${2:?}"
header=include/Hardware.h
compiled() {  # the sources a dry run would compile, one line each, sorted
  ninja -C "$image" -n | sed -nE 's/.*Compiling ([^ ]+) \((obj|obj-dwarf)\).*/\1 \2/p;
    s/.*Building (CXX|ASM) object CMakeFiles\/[^/]+\.dir\/(.+)\.obj$/\2 own/p' | sort
}
failures=0
before=$(compiled)
[ -z "$before" ] && echo "a no-op build compiles nothing" ||
  { echo "FAIL: a no-op build compiles:"; echo "$before"; failures=1; }

# The headers that reach Hardware.h, then the sources that include one of them.
reaching=("$header") grown=1
while [ $grown -eq 1 ]; do
  grown=0
  for h in include/*.h firmware/*.h services/*.h board/*.h entry/*.h; do
    [[ " ${reaching[*]} " == *" $h "* ]] && continue
    for r in "${reaching[@]}"; do
      grep -q "#include \"$r\"" "$h" && { reaching+=("$h"); grown=1; break; }
    done
  done
done
expected=$(for s in entry/*.cpp entry/*.S services/*.cpp board/*.cpp tests/firmware/*.cpp; do
  for r in "${reaching[@]}"; do
    if grep -q "#include \"$r\"" "$s"; then
      case $s in tests/*) echo "$s own" ;; *) echo "$s obj"; echo "$s obj-dwarf" ;; esac
      break
    fi
  done
done | sort)

reference=$(mktemp)
touch -r "$header" "$reference"
trap 'touch -r "$reference" "$header"; rm -f "$reference"' EXIT
touch "$header"
after=$(compiled)
if [ "$after" = "$expected" ]; then
  echo "a newer $header recompiles its $(echo "$expected" | wc -l) includers' objects, and nothing else"
else
  echo "FAIL: a newer $header recompiles:"; echo "$after"; echo "where its includers are:"; echo "$expected"
  failures=1
fi
exit $failures

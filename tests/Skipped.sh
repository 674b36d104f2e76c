#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Lists the tests that the last CTest run of each build directory skipped, with the package each
# lacked: every skip in the tests says "X not found; install Debian's Y".
found=0
for dir in "$@"; do
  log="$dir/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || continue
  while IFS= read -r line; do
    [ $found -eq 0 ] && echo "skipped tests, each for a package this machine lacks:"
    found=1
    echo "  $line"
  done < <(awk -v dir="$dir" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3 }
    /not found; install Debian.s/ { sub(/^skipped: /, ""); print dir ": " name ": " $0 }
  ' "$log" | sort -u)
done
[ $found -eq 0 ] && echo "no test skipped for a missing package"
exit 0

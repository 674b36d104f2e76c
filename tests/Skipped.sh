#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Lists every test that the last CTest run of each build directory skipped, with why: a script's
# "skipped: ..." line (one for a missing package says "X not found; install Debian's Y") or the
# reason GoogleTest's GTEST_SKIP gave (the line after "...: Skipped").
found=0
for dir in "$@"; do
  log="$dir/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || continue
  while IFS= read -r line; do
    [ $found -eq 0 ] && echo "skipped tests, each with why (a package this machine lacks, or a reason of the test's):"
    found=1
    echo "  $line"
  done < <(awk -v dir="$dir" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; next_is_reason = 0 }
    next_is_reason { print dir ": " name ": " $0; next_is_reason = 0; next }
    /^skipped: / { sub(/^skipped: /, ""); print dir ": " name ": " $0 }
    /: Skipped$/ { next_is_reason = 1 }
  ' "$log" | sort -u)
done
[ $found -eq 0 ] && echo "no test skipped"
exit 0

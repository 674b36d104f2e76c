#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# IoInstructions.sh IMAGE_DIR: the I/O instructions in the code of each build target's objects
# (the code sections only: the image merges its constant data into .text, where a disassembler
# would read strings as instructions; and the board's values, _gPcd_BinaryPatch_*, are data that
# opens the code section, left out by their symbols). RELEASE: the PM timer's 32-bit reads and nothing else, and
# no log text in the image; DEBUG: those, and the log's 8-bit reads and writes of its port.
set -uo pipefail
images=${1:?usage: IoInstructions.sh IMAGE_DIR}
objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump) || { echo "skipped: llvm-objdump not found; install Debian's llvm-14"; exit 77; }
failures=0
io() { find "$1" -name '*.obj' -print0 | xargs -0 "$objdump" -d --no-show-raw-insn |
       awk '/^[0-9a-f]+ <.*>:$/ { data = $0 ~ /<_gPcd_BinaryPatch_/ } !data' |
       grep -oE $'\t(in|out|ins|outs)[bwl]?\t.*' | tr '\t' ' ' | sed 's/^ //' | sort | uniq -c; }
check() {
  local target=$1 dir=$2 allowed=$3 found
  found=$(io "$dir")
  echo "$target: $(echo "$found" | tr -s ' ' | paste -sd ';')"
  if [ -z "$found" ] || echo "$found" | grep -vqE "^ *[0-9]+ ($allowed)\$"; then
    echo "FAIL $target objects hold I/O instructions other than $allowed"; failures=$((failures + 1))
  fi
}
check RELEASE "$images/obj" 'inl %dx, %eax'
check DEBUG "$images/DEBUG/obj" 'inl %dx, %eax|inb %dx, %al|outb %al, %dx'
if grep -qa "BoardSmm: " "$images/BoardSmm.efi"; then echo "FAIL the RELEASE image holds log text"; failures=$((failures + 1)); fi
grep -qa "BoardSmm: " "$images/DEBUG/BoardSmm.efi" || { echo "FAIL the DEBUG image holds no log text"; failures=$((failures + 1)); }
[ $failures -eq 0 ]

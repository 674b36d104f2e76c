#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# interactive.sh IMAGE_DIR TOOLS_DIR [OVMF_DIR]: tools/gdb/boardsmm-ovmf.sh at its prompt, as a
# person uses it, with the commands on standard input: the first stop shows its function and
# source line, gdb names the module's data without a warning, and quitting while the machine runs
# prints nothing of the script's and leaves no QEMU behind; the console is kept as plain text.
# With OVMF_DIR, an OVMF that EDK2's DEBUG build made with BoardSmm and the companion, booted by
# the guide's command as written (no --target): the command takes the DEBUG image's debug file,
# by the GUID the image in SMRAM carries. Exit 77 (skipped) without QEMU, OVMF or gdb.
set -uo pipefail
images=${1:?usage: interactive.sh IMAGE_DIR TOOLS_DIR [OVMF_DIR]}
tools=${2:?}
built=()
if [ -n "${3:-}" ]; then
  [ -r "$3/OVMF_CODE.fd" ] || { echo "skipped: no OVMF built by EDK2 in $3 (firmware.edk2.build)"; exit 77; }
  built=(--with built --ovmf "$3" --debug-log "$(mktemp)")
fi
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# On EDK2's DEBUG build, the RELEASE debug file alone: the command names the GUID it found.
other=()
[ ${#built[@]} -eq 0 ] || other=("boardsmm $images/BoardSmm.debug")
printf '%s\n' 'info symbol &SoftOffPadOption' 'print &SoftOffPadOption' 'x/2i $pc' "${other[@]}" \
  'continue &' 'shell sleep 2' 'quit' > "$work/commands"
bash "$here/../../tools/gdb/boardsmm-ovmf.sh" "${built[@]}" --images "$images" --tools "$tools" \
  --work "$work/run" --console "$work/console.txt" < "$work/commands" > "$work/out" 2>&1
status=$?
if [ $status -eq 77 ]; then echo "skipped: $(grep -m 1 "not found; install" "$work/out")"; exit 77; fi
sleep 0.5  # anything left running would still print now
failures=0
want() { if grep -qE "$1" "$work/out"; then echo "ok   $2"; else echo "FAIL $2"; failures=1; fi; }
never() { if grep -qE "$1" "$work/out"; then echo "FAIL $2"; failures=1; else echo "ok   $2"; fi; }
want "^#0  SpiDeviceCheck \(\) at BoardSmm/board/SpiPeripheral.cpp:[0-9]+$" "the first stop shows its function and source line"
debug_file=$images/BoardSmm.debug
[ ${#built[@]} -eq 0 ] || debug_file=$images/DEBUG/BoardSmm.debug
want "^BoardSmm at 0x[0-9a-f]+: symbols from $debug_file, " "the command takes the debug file of the image in SMRAM: $debug_file"
[ ${#built[@]} -eq 0 ] || want "BoardSmm at 0x[0-9a-f]+ carries the CodeView GUID [0-9A-F-]{36}, which no debug file tried carries: $images/BoardSmm.debug \([0-9A-F-]{36}\)" \
  "given the other target's debug file, the command says which GUID the image carries and what it tried"
want "SoftOffPadOption in section \.data" "info symbol names a global"
want "= \(UINT8 \*\) 0x[0-9a-f]+ <SoftOffPadOption>" "print names the global at its address"
never "warning: \(Internal error|warning: \(Error" "gdb gives no warning on the module's data"
never "grep:|No such file" "quitting while the machine runs prints nothing of the script's"
never "Quit anyway" "quit ends the session without a question"
if pgrep -f "$work/run" > /dev/null; then echo "FAIL a process of the run is left"; failures=1; else echo "ok   no process of the run is left"; fi
# The machine may have printed little before the quit: the file must be there, and plain.
if [ -f "$work/console.txt" ] && ! grep -q $'[\r\x1b]' "$work/console.txt"; then
  echo "ok   the console is kept as plain text"
else
  echo "FAIL the console is not kept as plain text"; failures=1
fi
[ $failures -eq 0 ] || { echo "--- the session:"; tail -n 40 "$work/out"; }
exit $failures

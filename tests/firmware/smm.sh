#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# smm.sh SCENARIO IMAGE_DIR TOOLS_DIR [EDK2_DIR]: boots OVMF's SMM build under QEMU with BoardSmm's firmware
# file put into the volume that holds OVMF's SMM core, and follows the image with gdb.
#   failure:   BoardSmm packed to depend on nothing, OVMF alone: the load fails in SMM.
#   success-0, success-1: with the companion driver (PchSetup option 0 or 1) and an S5 trigger.
#   absent:    the shipped file, OVMF alone: its dependencies never appear, it is not dispatched.
#   source-line: as success-1, through gdb as an integrator uses it: a breakpoint at the source
#              line of the pad write, bt and list, and the write that follows.
#   late-attach: as success-1, the boardsmm command run only once the image is in SMRAM and the
#              CPU in SMM outside it: it finds the image there.
#   not-found: as absent, through the boardsmm command: it says BoardSmm was not found.
#   debug-failure: as failure, with the DEBUG image, whose lines the serial console shows.
#   edk2-absent, edk2-success, edk2-late-attach, edk2-source-line: as absent, success-1,
#              late-attach and source-line, on the OVMF that EDK2's build made with BoardSmmPkg
#              (EDK2_DIR/alone) and with the companion's package too (EDK2_DIR/companion), with
#              the SMM core's own DEBUG log; EDK2's DEBUG build takes the DEBUG image, whose
#              lines the console shows.
#   edk2-pcd:  as edk2-success, on the OVMF built with BoardSmm's values set in the DSC
#              (EDK2_DIR/pcd): the pad register moved, the option read from a byte that holds 0.
#   edk2-attach-shell: as edk2-success, with gdb attached only once the shell runs, as to a
#              machine booted with -gdb: the boardsmm command waits for the S5 pad write.
#   edk2-pcd-invalid: the same with a pad register that is not dword-aligned (EDK2_DIR/pcd-invalid):
#              the load fails before any hardware access, naming the value.
# Each ends with a UEFI application calling ExitBootServices. Exit 77 (skipped) without QEMU,
# OVMF, gdb or UEFIExtract.
set -uo pipefail
scenario=${1:?usage: smm.sh SCENARIO IMAGE_DIR TOOLS_DIR [EDK2_DIR]}
images=${2:?}; tools=${3:?}; edk2=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
# QEMU, OVMF and gdb are boardsmm-ovmf.sh's to look for.
command -v UEFIExtract >/dev/null || { echo "skipped: UEFIExtract not found; install Debian's uefitool-cli"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
firmware=() built= target=RELEASE attach=()
case $scenario in
  failure|success-0|success-1|absent) with=$scenario watcher=$here/smm_watch.py ;;
  source-line) with=success-1 watcher=$here/source_line.py ;;
  spaces) with=success-1 watcher=$here/source_line.py ;;
  late-attach) with=success-1 watcher=$here/late_attach.py ;;
  not-found) with=absent watcher=$here/not_found.py ;;
  debug-failure) with=failure watcher=$here/smm_watch.py target=DEBUG ;;
  edk2-absent) with=absent watcher=$here/smm_watch.py built=alone ;;
  edk2-success) with=success-1 watcher=$here/smm_watch.py built=companion ;;
  edk2-late-attach) with=success-1 watcher=$here/late_attach.py built=companion ;;
  edk2-source-line) with=success-1 watcher=$here/source_line.py built=companion ;;
  edk2-pcd) with=success-1 watcher=$here/smm_watch.py built=pcd ;;
  edk2-pcd-invalid) with=success-1 watcher=$here/smm_watch.py built=pcd-invalid ;;
  edk2-attach-shell) with=success-1 watcher=$here/attach_shell.py built=companion attach=(--attach shell) ;;
  edk2-ported-source-line) with=success-1 watcher=$here/source_line.py built=ported ;;
  edk2-ported-attach-shell) with=success-1 watcher=$here/attach_shell.py built=ported attach=(--attach shell) ;;
  *) echo "unknown scenario $scenario"; exit 2 ;;
esac
checks=${scenario#edk2-}
checks=${checks#debug-}
checks=${checks#ported-}
[ "$checks" = success ] && checks=success-1
[ "$checks" = spaces ] && checks=source-line
# Where the S5 handler writes and what, as the line says it: the reference board's, or the
# values the pcd build's DSC set.
pad=0xfd6e0800 high=1
[ "$checks" = pcd ] && pad=0xfd6e0900 high=0
[ "$built" = ported ] && pad=0xfd6e0900
if [ -n "$built" ]; then
  target=DEBUG
  [ -r "$edk2/$built/OVMF_CODE.fd" ] || { echo "skipped: no OVMF built by EDK2 in $edk2/$built (firmware.edk2.build)"; exit 77; }
  firmware=(--ovmf "$edk2/$built" --debug-log "$work/debug.log")
  scenario_with=built
else
  scenario_with=$with
fi
# spaces: every path the command takes has a space and a quote in it, the checkout's own too
# (reached through a link of such a name), and so has the folder it works in.
script=$here/../../tools/gdb/boardsmm-ovmf.sh
if [ "$scenario" = spaces ]; then
  spaced="$work/it's a folder"
  mkdir -p "$spaced"
  ln -s "$(cd "$here/../.." && pwd)" "$spaced/the checkout"
  ln -s "$(cd "$images" && pwd)" "$spaced/the images"
  ln -s "$(cd "$tools" && pwd)" "$spaced/the tools"
  script="$spaced/the checkout/tools/gdb/boardsmm-ovmf.sh"
  watcher="$spaced/the checkout/tests/firmware/source_line.py"
  images="$spaced/the images" tools="$spaced/the tools"
  work="$spaced/work" && mkdir -p "$work"
fi
# The same command an integrator runs, with a gdb script in place of the prompt.
bash "$script" --with "$scenario_with" --target $target "${firmware[@]}" "${attach[@]}" --images "$images" \
  --tools "$tools" --work "$work" --console "$work/console.txt" --batch "$watcher" > "$work/gdb.log" 2>&1
[ $? -eq 77 ] && { echo "skipped: $(grep -m 1 "not found; install" "$work/gdb.log")"; exit 77; }
qemu_status=$(cat "$work/qemu.status" 2>/dev/null || echo none)
report=$(cd "$work" && UEFIExtract code.fd report 2>&1)
guid=16384EE6-C85D-4690-A38F-AA22E6D3A25D
if [ -n "$report" ] || ! grep -q "SMM module .*$guid | BoardSmm" "$work/code.fd.report.txt"; then
  echo "FAIL: UEFIExtract on the flash image: ${report:-BoardSmm not listed}"; exit 1
fi
echo "observed: UEFIExtract parses the flash image without a message and lists BoardSmm as an SMM module"
grep -E "^(observed|FAIL|dispatched|pad writes|BoardSmm at)" "$work/gdb.log"

failures=0
want() { if grep -qE "$2" "$work/$1"; then echo "ok   $3"; else echo "FAIL $3"; failures=$((failures + 1)); fi; }
never() { if grep -qE "$2" "$work/$1"; then echo "FAIL $3"; failures=$((failures + 1)); else echo "ok   $3"; fi; }
never gdb.log "^FAIL" "no observation failed"
never gdb.log "^Traceback" "no error in the gdb script"
never serial.log "X64 Exception Type" "no CPU exception"
want console.txt "^BdsDxe: " "the console is kept as plain text, a line each"
never console.txt $'[\r\x1b]' "the kept console holds no carriage return or terminal escape"
if [ "$checks" != attach-shell ]; then  # that run is stopped from gdb at its second S5 entry
  want serial.log "=== calling ExitBootServices" "the boot reached the shell and the application"
  [ $qemu_status -eq 99 ] && echo "ok   the virtual machine ended from the application after ExitBootServices" ||
    { echo "FAIL QEMU ended with $qemu_status, not from the application"; failures=$((failures + 1)); }
fi
case $checks in
  failure)
    want gdb.log "^dispatched: yes" "the SMM core dispatched the image"
    want gdb.log "in SMM: yes\$" "it ran in SMM"
    want gdb.log "driver entry ended with status 0x800000000000000e" "the load failed with EFI_NOT_FOUND"
    want gdb.log "cancel finaliser ran with registration 0x[0-9a-f]*[1-9a-f]" "the notification had been registered, and was cancelled"
    want gdb.log "notification was cancelled before the range table" "cancelled before the range table went back"
    want gdb.log "went to SmmFreePool" "the range table went back to the SMM pool"
    never gdb.log "OnSmmExitBootServices ran" "nothing called into the freed image" ;;
  success-0|success-1|pcd)
    value=0x0400020${checks#success-}
    [ "$checks" = pcd ] && value=0x04000200
    want gdb.log "^dispatched: yes" "the SMM core dispatched the image after the companion"
    want gdb.log "driver entry ended with status 0x0, in SMM: yes" "the load returned EFI_SUCCESS in SMM"
    never gdb.log "cancel finaliser" "no finaliser ran"
    want gdb.log "SoftOffHandler ran for sleep type 5, phase 0" "the handler is registered for S5 entry and ran on the trigger"
    want gdb.log "^pad writes: 1\$" "one pad write"
    want gdb.log "wrote $value to $pad, 32 bits" "the pad write is $value, to $pad"
    want gdb.log "OnSmmExitBootServices ran at ExitBootServices, in SMM: yes" "the notification ran at ExitBootServices" ;;
  absent)
    want gdb.log "^dispatched: no" "the shipped file waits for the support service: not dispatched" ;;
  pcd-invalid)
    never gdb.log "^pad writes: [1-9]" "no pad write" ;;
  source-line)
    line=$(grep -n "MemWrite32(SOFT_OFF_PAD_REGISTER" "$here/../../board/SoftOffPad.cpp" | cut -d: -f1)
    want gdb.log "^BoardSmm at 0x[0-9a-f]+: symbols from" "the boardsmm command found the image and loaded its debug file"
    want gdb.log "^observed: stopped: #0 .*SoftOffHandler.* at .*board/SoftOffPad.cpp:$line\$" "bt names SoftOffHandler at SoftOffPad.cpp:$line"
    want gdb.log "^observed: list: $line.*MemWrite32\(SOFT_OFF_PAD_REGISTER" "list shows the source line"
    want gdb.log "the pad write that follows: 0x04000201 to $pad, 32 bits" "the pad write that follows is 0x04000201, to $pad"
    [ "$built" = ported ] && want gdb.log "continuing until it reads its SPI device identifier at 0xfe035002 .* pad register at $pad .*, from the board's values of .*16384EE6-C85D-4690-A38F-AA22E6D3A25D.ffs" \
      "the boardsmm command watches the ported board's mirror and pad register, from the image EDK2 built" ;;
  not-found)
    want gdb.log "^observed: the boardsmm command: BoardSmm not found: the virtual machine stopped, and while gdb watched, no image with the GUID of .* read its SPI device identifier or wrote its pad register" "the boardsmm command says BoardSmm was not found" ;;
  late-attach)
    want gdb.log "^observed: stopped at 0x[0-9a-f]+, in SMM: yes, in the image: no" "stopped in SMM outside the image, after it was put in SMRAM"
    want gdb.log "^BoardSmm at 0x[0-9a-f]+: symbols from" "the boardsmm command found the image in SMRAM"
    want gdb.log "^its pad register $pad, its SPI controller at 0xfe032000 \(mirror 0xfe033000\)\$" "the boardsmm command reads the board's values from the image in SMRAM"
    want gdb.log "^observed: stopped: #0 .*SoftOffHandler.* at .*board/SoftOffPad.cpp:[0-9]+\$" "a breakpoint at SoftOffHandler stops the S5 entry, with its source line" ;;
  attach-shell)
    want gdb.log "^observed: attached, in SMM: " "gdb attached to the running machine"
    want gdb.log "^observed: the boardsmm command (waited for the image's pad write|found the image at once)" "the boardsmm command waited for the S5 pad write (or found the image in an SMI)"
    want gdb.log "^observed: stopped: #0 .*SoftOffHandler.* at .*board/SoftOffPad.cpp:[0-9]+\$" "a breakpoint at SoftOffHandler then stops the next S5 entry, with its source line" ;;
esac
# The DEBUG image's own account, on the serial console.
if [ $target = DEBUG ] && [ "$checks" != absent ]; then
  want console.txt "^BoardSmm: $(head -n 1 "$here/../../VERSION") DEBUG, image [0-9A-F-]{36}\$" "the DEBUG image's first line: its version and CodeView GUID"
  [ "$checks" = pcd-invalid ] ||
    want console.txt "^BoardSmm: init ExitBootServicesNotify\$" "the DEBUG image's line of its last initialiser"
  if [ "$checks" = pcd-invalid ]; then
    want console.txt "^BoardSmm: invalid PcdSoftOffPadRegister 0xFD6E0902\$" "the DEBUG image names the value it refuses"
    never console.txt "^BoardSmm: init SpiPeripheral" "nothing after the check: no hardware access"
    want console.txt "^BoardSmm: undo SmramRanges\$" "the DEBUG image gives the range table back"
    want console.txt "^BoardSmm: load status 0x8000000000000002\$" "the load fails with EFI_INVALID_PARAMETER"
  elif [ "$checks" = failure ]; then
    want console.txt "^BoardSmm: driver services not ready, status 0x800000000000000E\$" "the DEBUG image says why: OVMF has no support service"
    want console.txt "^BoardSmm: undo ExitBootServicesNotify\$" "the DEBUG image says what it undid"
    want console.txt "^BoardSmm: load status 0x800000000000000E\$" "the DEBUG image says the load failed"
  else
    level=high; [ $high = 0 ] && level=low
    want console.txt "^BoardSmm: PchSetup option, pad $level at S5: 0x$high\$" "the DEBUG image says the option and the pad level"
    want console.txt "^BoardSmm: load status 0x0\$" "the DEBUG image says the load succeeded"
    digits=${pad#0x}
    want console.txt "^BoardSmm: S5 wrote pad 0x${digits^^}: 0x400020$high\$" "the DEBUG image says what the S5 handler wrote"
  fi
fi
# On EDK2's DEBUG build, the SMM core's own account of the module.
if [ -n "$built" ]; then
  loaded=$(grep -aoE "Loading SMM driver at 0x[0-9A-F]+ EntryPoint=0x[0-9A-F]+ BoardSmm.efi" "$work/debug.log")
  if [ "$built" = alone ]; then
    want debug.log "^SMM Driver $guid was discovered but not loaded!!" "the SMM core's log: BoardSmm discovered, its dependency expression false, not loaded"
    never debug.log "BoardSmm.efi" "the SMM core's log: BoardSmm never loaded"
  else
    if [ -n "$loaded" ]; then echo "ok   the SMM core's log: $loaded"; else echo "FAIL the SMM core's log names no BoardSmm load"; failures=$((failures + 1)); fi
    address=$(echo "$loaded" | sed -nE 's/.* at 0x0*([0-9A-F]+) .*/\1/p')
    [ "$checks" = attach-shell ] && want gdb.log "^BoardSmm at 0x${address,,}: symbols from" "the boardsmm command found the image where the SMM core loaded it"
    if [ "$checks" = pcd-invalid ]; then
      want debug.log "SMM image at 0*${address:-none} start failed: Invalid Parameter" "the SMM core's log: BoardSmm's start failed with EFI_INVALID_PARAMETER"
    else
      never debug.log "SMM image at 0*${address:-none} start failed" "the SMM core's log: no start failure of BoardSmm"
    fi
    never debug.log "^SMM Driver $guid was discovered but not loaded" "the SMM core's log: BoardSmm is not among the drivers it discovered and did not load"
  fi
fi
if [ $failures -ne 0 ]; then
  echo "--- gdb:"; tail -n 30 "$work/gdb.log"
  echo "--- the serial console:"; tail -n 30 "$work/serial.log" | cut -c1-200
  exit 1
fi

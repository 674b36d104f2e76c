#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# boardsmm-ovmf.sh: OVMF's SMM build under QEMU with BoardSmm in the firmware volume its SMM
# core dispatches from, and gdb on it with the boardsmm command run. --help says how.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

usage() {
  cat <<USAGE
usage: tools/gdb/boardsmm-ovmf.sh [--with WHAT] [--target T] [--ovmf DIR] [--attach WHEN]
                                  [--console FILE] [--debug-log FILE] [--work DIR]
                                  [--images DIR] [--tools DIR] [--batch SCRIPT]

Boots OVMF's SMM build under QEMU with BoardSmm in the firmware volume its SMM core dispatches
from, and opens gdb on QEMU's gdb stub with the boardsmm command run: gdb stops in SMM at
BoardSmm's load with its symbols and sources, at a prompt where break, list and bt work. The
shell then calls ExitBootServices from an application and powers off. Quit gdb to end it all.

  --with WHAT     what goes into the volume (default success-1):
                    success-1, success-0  the companion SMM driver of the tests (it provides
                                  what OVMF lacks, PchSetup with option 1 or 0, and S5 entries
                                  when the shell writes 0x5A to port 0xB2) and BoardSmm
                    failure       BoardSmm packed to depend on nothing, alone: its load fails
                    absent        the shipped file alone: OVMF never dispatches it, and gdb
                                  waits until the machine powers off
                    built         nothing: DIR is an OVMF built with BoardSmm (and, for the
                                  success path, the companion) by tools/edk2/ovmf.sh, and its
                                  Shell.efi boots from the disk, as its boot manager does not
                                  start the shell in its flash; the S5 trigger is written
  --target T      the image to put in: RELEASE (default), or DEBUG, which prints its lines
                  on the serial port (the console); with --with built the one EDK2's build
                  packed is there already. At the prompt the boardsmm command takes the debug
                  file, RELEASE or DEBUG, whose GUID the image in SMRAM carries
  --ovmf DIR      the OVMF build to boot (default \$BOARDSMM_OVMF, else /usr/share/OVMF):
                  OVMF_CODE_4M.secboot.fd and OVMF_VARS_4M.fd, or OVMF_CODE.fd and
                  OVMF_VARS.fd as EDK2's build names them; an SMM build (SMM_REQUIRE)
  --attach WHEN   when gdb attaches: reset (the default; QEMU waits for it at the first
                  instruction) or shell (QEMU boots alone, and gdb attaches once the shell
                  runs, as to a machine booted with -gdb: the image is in SMRAM by then, and
                  the shell writes the S5 trigger once a second for a minute before it goes on)
  --console FILE  keep the firmware's console (the serial port) there as plain text
  --debug-log FILE  keep the firmware's debug console (port 0x402, where a DEBUG build of
                  OVMF prints) there
  --work DIR      where the flash image, the raw console and gdb's socket go (default a
                  temporary folder, removed at the end)
  --images DIR    the image build with the test files (default build/test/image, or
                  build/tools/image after ./build.sh tools alone)
  --tools DIR     where boardsmm-ovmf-insert is (default build/test/tools, or build/tools/tools)
  --batch SCRIPT  gdb runs SCRIPT (Python) instead of a prompt, with BOARDSMM_GDB naming a JSON
                  description of the run, QEMU and gdb each under a time limit; exits with
                  gdb's status
  --help          this text
  --version       the project's version

A path with a comma, which QEMU's options cannot take, is refused before QEMU starts. Killed,
even outright (SIGKILL), the script takes QEMU and gdb with it; a work folder of its own making
then stays behind (a temporary one under /tmp).

Needs QEMU (Debian's qemu-system-x86), gdb and an OVMF SMM build (Debian's ovmf), and the test
build (./build.sh test) for the companion, the application and boardsmm-ovmf-insert. Exits 77
when QEMU, gdb or OVMF is missing, 2 for bad usage or a missing build file.
USAGE
}

# The test build's files, or the tools build's (./build.sh tools).
build=$root/build/test
[ -d "$build/image" ] || [ ! -d "$root/build/tools/image" ] || build=$root/build/tools
with=success-1 images=$build/image tools=$build/tools work= batch= console=
debug_log= target=RELEASE attach=reset
ovmf=${BOARDSMM_OVMF:-/usr/share/OVMF} ovmf_given=
while [ $# -gt 0 ]; do
  case $1 in
    --help) usage; exit 0 ;;
    --version) echo "boardsmm-ovmf.sh $(head -n 1 "$root/VERSION")"; exit 0 ;;
    --with|--target|--ovmf|--console|--debug-log|--work|--images|--tools|--batch|--attach)
      [ $# -ge 2 ] || { echo "boardsmm-ovmf.sh: $1 needs a value (see --help)" >&2; exit 2; }
      case $1 in
        --with) with=$2 ;; --ovmf) ovmf=$2 ovmf_given=yes ;; --console) console=$2 ;; --work) work=$2 ;;
        --debug-log) debug_log=$2 ;; --target) target=$2 ;;
        --images) images=$2 ;; --tools) tools=$2 ;; --batch) batch=$2 ;; --attach) attach=$2 ;;
      esac
      shift 2 ;;
    *) echo "boardsmm-ovmf.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

missing() { echo "boardsmm-ovmf.sh: $1 not found; install Debian's $2" >&2; exit 77; }
# A path as one argument of a gdb command that splits its arguments (gdb.string_to_argv): every
# space, quote and backslash escaped.
gdb_argument() { printf '%s' "$1" | sed -e 's/[\\ "'"'"']/\\&/g'; }
command -v qemu-system-x86_64 >/dev/null || missing qemu-system-x86_64 qemu-system-x86
command -v gdb >/dev/null || missing gdb gdb
# The firmware: Debian's, or an OVMF folder given: ovmf.sh's output, or EDK2's build folder as it
# is (Build/<Platform>/<TARGET>_<TOOLCHAIN>, its images in FV/ and X64/).
code= vars=
for dir in "$ovmf" "$ovmf/FV"; do
  for pair in OVMF_CODE_4M.secboot.fd:OVMF_VARS_4M.fd OVMF_CODE.fd:OVMF_VARS.fd; do
    if [ -z "$code" ] && [ -r "$dir/${pair%%:*}" ] && [ -r "$dir/${pair#*:}" ]; then
      code=$dir/${pair%%:*} vars=$dir/${pair#*:}
    fi
  done
done
if [ -z "$code" ]; then
  [ "$ovmf_given" = yes ] && { echo "boardsmm-ovmf.sh: --ovmf $ovmf holds no OVMF_CODE.fd with OVMF_VARS.fd (nor FV/ of them, as EDK2's build folder has them)" >&2; exit 2; }
  missing "an OVMF build in $ovmf (OVMF_CODE_4M.secboot.fd or OVMF_CODE.fd)" ovmf
fi
shell_efi=$ovmf/Shell.efi
[ -r "$shell_efi" ] || shell_efi=$ovmf/X64/Shell.efi
# The firmware file EDK2's build packed BoardSmm into, its board values patched in: the
# boardsmm command watches the addresses they name.
packed=
for f in "$ovmf/Ffs/16384EE6-C85D-4690-A38F-AA22E6D3A25D.ffs" \
         "$ovmf/FV/Ffs/16384EE6-C85D-4690-A38F-AA22E6D3A25DBoardSmm/16384EE6-C85D-4690-A38F-AA22E6D3A25D.ffs"; do
  [ -n "$packed" ] || [ ! -r "$f" ] || packed=$f
done
case $attach in reset|shell) ;; *) echo "boardsmm-ovmf.sh: --attach is reset or shell" >&2; exit 2 ;; esac
case $target in
  RELEASE) module=$images ;;
  DEBUG) module=$images/DEBUG ;;
  *) echo "boardsmm-ovmf.sh: --target is RELEASE or DEBUG" >&2; exit 2 ;;
esac
trigger=
case $with in
  failure) files=("$module/BoardSmm-true.ffs") ;;
  success-0|success-1) files=("$images/Companion${with#success-}.ffs" "$module/BoardSmm.ffs")
                       trigger="mm B2 5A -IO -w 1 -n" ;;
  absent) files=("$module/BoardSmm.ffs") ;;
  built) files=() trigger="mm B2 5A -IO -w 1 -n" ;;
  *) echo "boardsmm-ovmf.sh: --with is success-1, success-0, failure, absent or built" >&2; exit 2 ;;
esac
# EDK2's X64 DEBUG build asserts in PEI with S3 on and SMM (S3 resume is not supported there).
machine=()
[ "$with" = built ] && machine=(-global ICH9-LPC.disable_s3=1)
[ "$with" = built ] && [ ! -r "$shell_efi" ] && { echo "boardsmm-ovmf.sh: --ovmf $ovmf holds no Shell.efi (nor X64/Shell.efi): --with built takes what tools/edk2/ovmf.sh wrote, or EDK2's build folder" >&2; exit 2; }
[ "$with" = built ] || packed=
for f in "${files[@]}" "$images/ExitBootServicesApp.efi" "$module/BoardSmm.debug" "$tools/boardsmm-ovmf-insert"; do
  [ -r "$f" ] || { echo "boardsmm-ovmf.sh: $f not found: build the tests first (./build.sh test)" >&2; exit 2; }
done

# Paths that go into QEMU's options, checked before anything starts: QEMU splits its options at
# commas, and a path with one would fail only once QEMU runs.
for path in "$work" "$debug_log" "$ovmf"; do
  case $path in
    *,*) echo "boardsmm-ovmf.sh: $path holds a comma, which QEMU's options cannot take: name another" >&2; exit 2 ;;
  esac
done
temporary=
[ -n "$work" ] || { work=$(mktemp -d); temporary=$work; }
mkdir -p "$work/fat"
qemu_pid= watcher_pid=
# At the end, whichever way: QEMU and the console watcher stopped and waited for, the console
# kept as asked, the temporary folder gone; nothing printed.
# QEMU 7.2 can hang on SIGTERM when gdb left it running (a quit without an interrupt): after a
# second it is killed outright.
stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 10); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
finish() {
  [ -n "$watcher_pid" ] && stop "$watcher_pid"
  [ -n "$qemu_pid" ] && stop "$qemu_pid"
  [ -f "$work/serial.raw" ] && tr -d '\r' < "$work/serial.raw" | sed 's/\x1b\[[0-9;=?]*[a-zA-Z]//g' > "$work/serial.log"
  [ -n "$console" ] && [ -f "$work/serial.log" ] && cp "$work/serial.log" "$console"
  [ -n "$temporary" ] && rm -rf "$temporary"
}
trap finish EXIT
shell_runs="=== the shell runs"
cp "$images/ExitBootServicesApp.efi" "$work/fat/"
if [ "$with" = built ]; then mkdir -p "$work/fat/EFI/BOOT"; cp "$shell_efi" "$work/fat/EFI/BOOT/BOOTX64.EFI"; fi
{
  echo "@echo -off"
  echo "fs0:"
  if [ "$attach" = shell ]; then
    echo "echo \"$shell_runs\""
    [ -n "$trigger" ] && printf '%s\n' "for %a run (1 60)" "  stall 1000000" "  $trigger" "endfor"
  elif [ -n "$trigger" ]; then
    echo "echo \"=== S5 trigger\""; echo "$trigger"
  fi
  echo "ExitBootServicesApp.efi"
  echo "echo \"=== the application returned\""
  echo "reset -s"
} > "$work/fat/startup.nsh"
if [ ${#files[@]} -eq 0 ]; then cp "$code" "$work/code.fd"
else "$tools/boardsmm-ovmf-insert" "$code" "$work/code.fd" "${files[@]}" || exit 1; fi
debugcon=()
[ -n "$debug_log" ] && debugcon=(-debugcon file:"$debug_log" -global isa-debugcon.iobase=0x402)
cp "$vars" "$work/vars.fd"

# QEMU runs as long as the session at a prompt; a batch run has a time limit. Each process this
# script starts dies with it, even when it is killed outright (SIGKILL): no QEMU is left behind.
orphaned=(setpriv --pdeathsig KILL --)
limit=("${orphaned[@]}")
[ -n "$batch" ] && limit=("${orphaned[@]}" timeout 200 "${orphaned[@]}")
tseg_mib=16 ram_mib=256
rm -f "$work/gdb.socket"
# QEMU in a session and process group of its own: a Ctrl-C at gdb's terminal reaches gdb alone,
# which stops the guest, and QEMU runs on; the session ends it.
"${limit[@]}" setsid qemu-system-x86_64 -machine q35,smm=on -m $ram_mib -global mch.extended-tseg-mbytes=$tseg_mib \
  -global driver=cfi.pflash01,property=secure,value=on "${machine[@]}" "${debugcon[@]}" \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$work/code.fd" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -drive format=raw,file=fat:rw:"$work/fat" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -nographic -no-reboot -net none -gdb unix:"$work/gdb.socket",server=on,wait=off \
  $([ "$attach" = reset ] && echo -S) </dev/null > "$work/serial.raw" 2>&1 &
qemu_pid=$!
# A CPU exception dump on the console ends the run at once.
( while kill -0 $qemu_pid 2>/dev/null; do
    grep -aqs "X64 Exception Type" "$work/serial.raw" && { kill $qemu_pid 2>/dev/null; break; }
    sleep 0.2
  done ) &
watcher_pid=$!
for _ in $(seq 100); do [ -S "$work/gdb.socket" ] && break; sleep 0.1; done
tseg_low=$(((ram_mib - tseg_mib) << 20)) tseg_high=$((ram_mib << 20))
# The session's facts for a batch script, each path as JSON writes it (quotes and all).
python3 -c 'import json, sys; keys = ("socket", "image", "map", "debug", "sources", "packed")
facts = dict(zip(keys, sys.argv[1:7])); facts["tseg"] = [int(sys.argv[7]), int(sys.argv[8])]
print(json.dumps(facts))' "$work/gdb.socket" "$module/BoardSmm.efi" "$module/BoardSmm.map" \
  "$module/BoardSmm.debug" "$root" "$packed" $tseg_low $tseg_high > "$work/gdb.json"
if [ "$attach" = shell ]; then
  echo "boardsmm-ovmf.sh: OVMF boots alone; gdb attaches once the shell runs" >&2
  until grep -aqs "$shell_runs" "$work/serial.raw"; do
    kill -0 $qemu_pid 2>/dev/null || { echo "boardsmm-ovmf.sh: the machine ended before its shell ran" >&2; exit 1; }
    sleep 0.2
  done
fi
if [ -n "$batch" ]; then
  BOARDSMM_GDB="$work/gdb.json" "${orphaned[@]}" timeout 190 "${orphaned[@]}" gdb -nx -q -batch -x "$here/boardsmm.py" -x "$batch"
  status=$?
  wait $qemu_pid; qemu_status=$?
  qemu_pid=
  echo "$qemu_status" > "$work/qemu.status"
else
  echo "boardsmm-ovmf.sh: OVMF with BoardSmm ($with) under QEMU; the console is in $work/serial.raw"
  # target remote takes the rest of its line as the path; boardsmm splits its arguments as a
  # shell does, so each is quoted for it.
  "${orphaned[@]}" gdb -nx -q -iex "set confirm off" -x "$here/boardsmm.py" -ex "target remote $work/gdb.socket" \
    -ex "boardsmm $(gdb_argument "$images") $(gdb_argument "$root")${packed:+ $(gdb_argument "$packed")}"
  status=$?
fi
exit $status

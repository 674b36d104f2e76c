#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# killed.sh IMAGE_DIR TOOLS_DIR: tools/gdb/boardsmm-ovmf.sh killed outright (SIGKILL) while QEMU
# and gdb run leaves neither behind. Exit 77 (skipped) without QEMU, gdb or OVMF.
set -uo pipefail
images=${1:?usage: killed.sh IMAGE_DIR TOOLS_DIR}; tools=${2:?}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/boardsmm-killed.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "import time; time.sleep(120)" > "$work/wait.py"
bash "$here/../../tools/gdb/boardsmm-ovmf.sh" --images "$images" --tools "$tools" --work "$work/run" \
  --batch "$work/wait.py" > "$work/out" 2>&1 &
script=$!
for _ in $(seq 100); do
  pgrep -f "qemu-system-x86_64.*$work/run" > /dev/null && pgrep -f "gdb .*$work/wait.py" > /dev/null && break
  kill -0 $script 2>/dev/null || break
  sleep 0.1
done
wait_status=
if ! kill -0 $script 2>/dev/null; then
  wait $script; wait_status=$?
  [ "$wait_status" = 77 ] && { echo "skipped: $(grep -m 1 "not found; install" "$work/out")"; exit 77; }
  echo "FAIL the script ended before QEMU and gdb ran ($wait_status)"; cat "$work/out"; exit 1
fi
pgrep -f "qemu-system-x86_64.*$work/run" > /dev/null || { echo "FAIL QEMU never started"; cat "$work/out"; exit 1; }
echo "observed: QEMU and gdb run"
kill -KILL $script
wait $script 2>/dev/null
for _ in $(seq 50); do
  pgrep -f "qemu-system-x86_64.*$work/run|gdb .*$work/wait.py" > /dev/null || break
  sleep 0.1
done
if pgrep -af "qemu-system-x86_64.*$work/run|gdb .*$work/wait.py"; then
  echo "FAIL a process of the killed run is left"; pkill -KILL -f "$work/" ; exit 1
fi
echo "ok   killed outright, the script leaves no QEMU and no gdb behind"

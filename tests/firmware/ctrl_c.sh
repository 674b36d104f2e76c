#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# ctrl_c.sh IMAGE_DIR TOOLS_DIR: tools/gdb/boardsmm-ovmf.sh at its prompt in a terminal (tmux),
# driven as a person drives it: a Ctrl-C while the boardsmm command watches stops the guest under
# gdb and leaves QEMU running; boardsmm again then finds the image; quit ends QEMU with the
# session. Exit 77 (skipped) without tmux, QEMU, OVMF or gdb.
set -uo pipefail
images=${1:?usage: ctrl_c.sh IMAGE_DIR TOOLS_DIR}
tools=${2:?}
command -v tmux >/dev/null || { echo "skipped: tmux not found; install Debian's tmux"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=boardsmm-ctrl-c-$$
trap 'tmux -L "$server" kill-server 2>/dev/null; rm -rf "$work"' EXIT
tmux -L "$server" new-session -d -x 220 -y 60 \
  "bash '$here/../../tools/gdb/boardsmm-ovmf.sh' --with success-1 --images '$images' --tools '$tools' --work '$work/run' --console '$work/console.txt'; echo \"session ended \$?\"; sleep 60"
screen() { tmux -L "$server" capture-pane -p -J -S -2000; }
# Waits up to $2 s for the screen to show $1; false if it never does.
await() {
  for _ in $(seq $(($2 * 5))); do screen | grep -qE "$1" && return 0; sleep 0.2; done
  return 1
}
failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }
qemu_runs() { pgrep -f "$work/run/code.fd" > /dev/null; }
if screen | grep -q "not found; install"; then echo "skipped: $(screen | grep -m 1 'not found; install')"; exit 77; fi
check "the boardsmm command watches for the image" 'await "BoardSmm is not in view; continuing until" 60'
tmux -L "$server" send-keys C-c
check "a Ctrl-C stops the guest under gdb, and the command says so" 'await "stopped before BoardSmm read its SPI device identifier" 30'
check "QEMU runs on after the Ctrl-C" 'qemu_runs'
check "gdb's connection to QEMU stands" '! screen | grep -q "Remote communication error"'
tmux -L "$server" send-keys "boardsmm" Enter
check "boardsmm again finds the image" 'await "^BoardSmm at 0x[0-9a-f]+: symbols from" 90'
tmux -L "$server" send-keys "quit" Enter
check "quit ends the session" 'await "^session ended" 30'
sleep 0.5
check "no QEMU is left once the session ended" '! qemu_runs'
[ $failures -eq 0 ] || { echo "--- the terminal:"; screen | tail -n 40; }
exit $((failures != 0))

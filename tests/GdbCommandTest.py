#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The gdb command given debug files that are not: each is refused in one line, within a bounded
time and memory, never with a traceback, before any target is needed.

usage: GdbCommandTest.py SOURCE_DIR DEBUG_FILE    (exit 77 without gdb)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def main(source, debug):
    if shutil.which("gdb") is None:
        print("skipped: gdb not found; install Debian's gdb")
        return 77
    with open(debug, "rb") as f:
        good = f.read()
    pe = struct.unpack_from("<I", good, 0x3C)[0]
    # The debug directory's size made 0xFFFFFFF0: the search must not ask for 4 GiB.
    huge = bytearray(good)
    struct.pack_into("<I", huge, pe + 24 + 112 + 6 * 8 + 4, 0xFFFFFFF0)
    work = tempfile.mkdtemp()
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    large = os.path.join(work, "large")
    with open(large, "wb") as f:
        f.truncate(17 << 20)
    # 400,000 symbols whose long names run into a string table of 6 MB with no NUL: refused in
    # one line, in time linear in the file.
    count, table = 400000, len(good)
    endless = bytearray(good)
    struct.pack_into("<II", endless, pe + 12, table, count)
    for i in range(count):
        endless += struct.pack("<4sIIhHBB", bytes(4), 4 + 16 * i, 0, 1, 0, 2, 0)
    endless += struct.pack("<I", 4 + 16 * count) + b"A" * (16 * count)
    files = {"empty": b"", "short": good[:10], "headers-only": good[:512], "huge-directory": bytes(huge),
             "names-without-end": bytes(endless)}
    cases = [(fifo, "is not a regular file"), ("/dev/zero", "is not a regular file"),
             (large, "is larger than 16 MiB"), (os.path.join(work, "none"), "cannot read")]
    for name, data in files.items():
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        cases.append((path, "has no CodeView record" if name == "huge-directory" else
                      "a symbol's name has no end in its string table" if name == "names-without-end"
                      else "is not a PE debug file: its headers are cut short or damaged"))
    failures = 0
    command = os.path.join(source, "tools", "gdb", "boardsmm.py")
    for path, expected in cases:
        try:
            run = subprocess.run(["gdb", "-nx", "-q", "-batch", "-x", command, "-ex", "boardsmm " + path],
                                 capture_output=True, text=True, timeout=30)
            said = (run.stdout + run.stderr).strip()
        except subprocess.TimeoutExpired:
            said = "no answer within 30 s"
        ok = expected in said and "Traceback" not in said and len(said.splitlines()) == 1
        print("%s %s: %s" % ("ok  " if ok else "FAIL", os.path.basename(path), said))
        failures += not ok
    shutil.rmtree(work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs inside gdb through tools/gdb/boardsmm-ovmf.sh, as an integrator would at its prompt: the
# boardsmm command finds the image in SMRAM and loads its debug file, then a breakpoint at the
# source line of SoftOffHandler's pad write stops the S5 entry; gdb must name the file and line
# in bt and list, and the pad write that follows must be the option's value. One line per
# observation, "FAIL" lines for what must not happen.
import os
import re
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from observe import CONFIG, attach, boardsmm, fail, finish, register, resume, say  # noqa: E402

SOURCE = os.path.join(CONFIG["sources"], "board", "SoftOffPad.cpp")

attach()
print(boardsmm().strip())

line = next(n for n, text in enumerate(open(SOURCE), 1) if "MemWrite32(SOFT_OFF_PAD_REGISTER" in text)
gdb.execute("break SoftOffPad.cpp:%d" % line)
if not resume():
    fail("the virtual machine ended before the breakpoint")
    finish()
frame = gdb.execute("bt 1", to_string=True).strip().splitlines()[0]
say("stopped: " + frame)
if not re.search(r"SoftOffHandler.* at .*board/SoftOffPad\.cpp:%d$" % line, frame):
    fail("bt does not name SoftOffHandler at SoftOffPad.cpp:%d" % line)
# The whole backtrace ends at the module's caller in the firmware, named as such: no zeros or junk.
trace = gdb.execute("bt", to_string=True).strip().splitlines()
say("bt: " + " | ".join(trace))
if len(trace) != 2 or "BoardSmm's caller in the firmware" not in trace[-1]:
    fail("bt does not end at BoardSmm's caller, named as such, right after SoftOffHandler")
listing = gdb.execute("list %d,%d" % (line, line), to_string=True)
say("list: " + listing.strip())
if "MemWrite32(SOFT_OFF_PAD_REGISTER" not in listing:
    fail("list does not show the source line")

pc = register("pc")
store = None
for insn in gdb.selected_frame().architecture().disassemble(pc, count=8):
    match = re.match(r"mov\s+%(e\w\w|r\d+d),\(%(\w+)\)", insn["asm"])
    if match:
        store = insn["addr"], match.group(1), match.group(2)
        break
if store is None:
    fail("no 32-bit store follows the line")
else:
    # The line's own breakpoint goes first, so that only the store can stop the run.
    gdb.execute("delete")
    gdb.execute("tbreak *%#x" % store[0])
    resume()
    if register("pc") != store[0]:
        fail("stopped at %#x, not at the store %#x" % (register("pc"), store[0]))
    say("the pad write that follows: %#010x to %#x, 32 bits" % (register(store[1]) & 0xFFFFFFFF,
                                                                  register(store[2])))
gdb.execute("delete")
resume()
say("the virtual machine ended")
finish()

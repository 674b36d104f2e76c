# Runs inside gdb through tools/gdb/boardsmm-ovmf.sh, as an integrator would at its prompt: the
# boardsmm command finds the image in SMRAM and loads its debug file, then a breakpoint at the
# source line of SoftOffHandler's pad write stops the S5 entry; gdb must name the file and line
# in bt and list, and the pad write that follows must be the option's value. One line per
# observation, "FAIL" lines for what must not happen.
import json
import os
import re
import time

import gdb

CONFIG = json.load(open(os.environ["BOARDSMM_GDB"]))
SOURCE = os.path.join(CONFIG["sources"], "board", "SoftOffPad.cpp")
failures = []


def say(text):
    print("observed: " + text, flush=True)


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFFFFFFFFFF


gdb.execute("set pagination off")
gdb.execute("set confirm off")
for attempt in range(100):  # QEMU may not listen yet
    try:
        gdb.execute("target remote %s" % CONFIG["socket"])
        break
    except gdb.error:
        time.sleep(0.1)
print(gdb.execute("boardsmm %s %s" % (CONFIG["debug"], CONFIG["sources"]), to_string=True).strip())

line = next(n for n, text in enumerate(open(SOURCE), 1) if "MemWrite32(SOFT_OFF_PAD_REGISTER" in text)
gdb.execute("break SoftOffPad.cpp:%d" % line)
try:
    gdb.execute("continue", to_string=True)
except gdb.error:
    fail("the virtual machine ended before the breakpoint")
    gdb.execute("quit 1")
frame = gdb.execute("bt 1", to_string=True).strip().splitlines()[0]
say("stopped: " + frame)
if not re.search(r"SoftOffHandler.* at .*board/SoftOffPad\.cpp:%d$" % line, frame):
    fail("bt does not name SoftOffHandler at SoftOffPad.cpp:%d" % line)
listing = gdb.execute("list %d,%d" % (line, line), to_string=True)
say("list: " + listing.strip())
if "MemWrite32(SOFT_OFF_PAD_REGISTER" not in listing:
    fail("list does not show the source line")

pc = register("pc")
store = None
for insn in gdb.selected_frame().architecture().disassemble(pc, count=8):
    match = re.match(r"mov\s+%(e\w\w),\(%(\w+)\)", insn["asm"])
    if match:
        store = insn["addr"], match.group(1), match.group(2)
        break
if store is None:
    fail("no 32-bit store follows the line")
else:
    gdb.execute("tbreak *%#x" % store[0])
    gdb.execute("continue", to_string=True)
    say("the pad write that follows: %#010x to %#x, 32 bits" % (register(store[1]) & 0xFFFFFFFF,
                                                                  register(store[2])))
try:
    gdb.execute("delete")
    gdb.execute("continue", to_string=True)
except gdb.error:
    pass
say("the virtual machine ended")
gdb.execute("quit %d" % (1 if failures else 0))

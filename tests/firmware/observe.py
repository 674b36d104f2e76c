# SPDX-License-Identifier: BSD-2-Clause-Patent
# What the firmware tests' gdb scripts share: the run's description (BOARDSMM_GDB), the stub to
# attach to, and observations a line each: "observed: ..." and "FAIL: ..." for what must not
# happen.
import json
import os
import re
import time

import gdb

CONFIG = json.load(open(os.environ["BOARDSMM_GDB"]))
failures = []


def boardsmm():
    """The boardsmm command on the run's debug file and sources (and the image EDK2's build
    packed, when there is one), each path quoted as gdb splits a command's arguments: what it
    printed."""
    keys = ("debug", "sources", "packed") if CONFIG.get("packed") else ("debug", "sources")
    quoted = [re.sub(r"""([\\ "'])""", r"\\\1", CONFIG[key]) for key in keys]
    return gdb.execute("boardsmm " + " ".join(quoted), to_string=True)


def say(text):
    print("observed: " + text, flush=True)


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def finish():
    gdb.execute("quit %d" % (1 if failures else 0))


def register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFFFFFFFFFF


# Single steps tried before an instruction that does not move the PC (a REP iteration, a jump
# to itself) is left to gdb's own step-over.
STEP_TRIES = 64


def breakpoint_addresses():
    return {loc.address for b in gdb.breakpoints() if b.enabled and b.type == gdb.BP_BREAKPOINT
            for loc in b.locations if loc.enabled}


def step_off():
    """One instruction executed with every breakpoint out of the way; True when it lands on one.

    gdb leaves a breakpoint by stepping over it and continuing. QEMU's stub can answer that step
    without executing anything when the CPU loop is kicked (a timer, the console), and gdb then
    continues into the same breakpoint: it reports a second stop there, though the code ran once.
    So the step is ours, repeated until the PC has moved."""
    start = register("pc")
    if start not in breakpoint_addresses():
        return False
    held = [b for b in gdb.breakpoints() if b.enabled]
    for b in held:
        b.enabled = False
    try:
        for _ in range(STEP_TRIES):
            gdb.execute("stepi", to_string=True)
            if register("pc") != start:
                break
    finally:
        for b in held:
            if b.is_valid():
                b.enabled = True
    return register("pc") in breakpoint_addresses()


def resume():
    """Runs to the next stop; False once the virtual machine has gone."""
    try:
        if not step_off():
            gdb.execute("continue", to_string=True)
        return True
    except gdb.error:
        return False


def attach():
    """Attaches to QEMU's gdb stub, which may not listen yet."""
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    for attempt in range(100):
        try:
            gdb.execute("target remote %s" % CONFIG["socket"])
            return
        except gdb.error:
            time.sleep(0.1)
    fail("cannot reach QEMU's gdb stub")
    finish()


PREFERRED_BASE = 0x140000000


def map_symbols(path):
    """The image's symbols by name, as RVAs, from its linker map."""
    found = {}
    for line in open(path):
        fields = line.split()
        if len(fields) >= 3 and re.fullmatch(r"[0-9a-f]{4}:[0-9a-f]{8}", fields[0]) and \
                re.fullmatch(r"[0-9a-f]{16}", fields[2]):
            found[fields[1]] = int(fields[2], 16) - PREFERRED_BASE
    return found


def stop_at_soft_off_handler():
    """As an integrator would: a breakpoint at SoftOffHandler, run to the next S5 entry, and bt
    there naming the function with its source line; the breakpoint stays."""
    gdb.execute("break SoftOffHandler")
    if not resume():
        fail("the virtual machine ended before the S5 entry")
        finish()
    frame = gdb.execute("bt 1", to_string=True).strip().splitlines()[0]
    say("stopped: " + frame)
    if not re.search(r"SoftOffHandler.* at .*board/SoftOffPad\.cpp:\d+$", frame):
        fail("bt does not name SoftOffHandler with its source line")

# What the firmware tests' gdb scripts share: the run's description (BOARDSMM_GDB), the stub to
# attach to, and observations a line each: "observed: ..." and "FAIL: ..." for what must not
# happen.
import json
import os
import time

import gdb

CONFIG = json.load(open(os.environ["BOARDSMM_GDB"]))
failures = []


def say(text):
    print("observed: " + text, flush=True)


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def finish():
    gdb.execute("quit %d" % (1 if failures else 0))


def register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFFFFFFFFFF


def resume():
    """Continues; False once the virtual machine has gone."""
    try:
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

# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs inside gdb through tools/gdb/boardsmm-ovmf.sh, as a session that attaches when the image
# is in SMRAM already: it lets the load run to the SMM core's SmmRegisterProtocolNotify (called
# by the image's fifth load step; the CPU in SMM, outside the image), and only then runs the
# boardsmm command, which must find the image in SMRAM by its headers. Then, as an integrator
# would, a breakpoint at SoftOffHandler and the pad write of the S5 entry.
import os
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from observe import (CONFIG, attach, boardsmm, fail, finish, map_symbols, register, resume, say,  # noqa: E402
                     stop_at_soft_off_handler)

DEVICE_CHECK = 0xFE033002
SMST_REGISTER_PROTOCOL_NOTIFY = 0xC0


def u64(address):
    return int.from_bytes(bytes(gdb.selected_inferior().read_memory(address, 8)), "little")


attach()
names = map_symbols(CONFIG["map"])
gdb.execute("rwatch *(unsigned short *)%#x" % DEVICE_CHECK)
if not resume():
    fail("the virtual machine ended before the image's load")
    finish()
base = (register("pc") - names["SpiDeviceCheck"]) & ~0xFFF
notify = u64(u64(base + names["LOAD_SERVICES"] + 8) + SMST_REGISTER_PROTOCOL_NOTIFY)
gdb.execute("delete")
gdb.execute("break *%#x" % notify)
resume()
gdb.execute("delete")
pc = register("pc")
say("stopped at %#x, in SMM: %s, in the image: %s" % (
    pc, "yes" if "SMM=1" in gdb.execute("monitor info registers", to_string=True) else "no",
    "yes" if base <= pc < base + 0x10000 else "no"))
if base <= pc < base + 0x10000:
    fail("the stop is inside the image: the search in SMRAM is not what finds it")

found = boardsmm()
print(found.strip(), flush=True)
if "BoardSmm at %#x:" % base not in found:
    fail("boardsmm did not find the image at %#x" % base)
if "continuing until" in found:
    fail("boardsmm ran the machine on instead of finding the image in SMRAM")

stop_at_soft_off_handler()
gdb.execute("delete")
resume()
say("the virtual machine ended")
finish()

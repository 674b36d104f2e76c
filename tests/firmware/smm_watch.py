# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs inside gdb, attached to QEMU's gdb stub before OVMF starts. It waits for BoardSmm's first
# hardware access (the SPI device check, a 16-bit read of 0xFE033002), checks that the CPU is
# in SMM and that the image found there is the file's, then follows the image through
# breakpoints at its functions until the virtual machine ends. One line per observation;
# "FAIL" lines for what must not happen. Configuration comes from BOARDSMM_GDB (JSON).
import os
import re
import struct
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from observe import CONFIG, attach, fail, finish, map_symbols, register, resume, say  # noqa: E402

DEVICE_ID = 0xFE033002
SMST_FREE_POOL = 0x58


def file_bytes_at(image, rva, size):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count = struct.unpack_from("<H", image, pe + 6)[0]
    table = pe + 24 + struct.unpack_from("<H", image, pe + 20)[0]
    for s in range(count):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", image, table + 40 * s + 8)
        if vaddr <= rva < vaddr + rawsize:
            return image[rawptr + rva - vaddr:rawptr + rva - vaddr + size]
    return b""


def memory(address, size):
    return bytes(gdb.selected_inferior().read_memory(address, size))


def u64(address):
    return struct.unpack("<Q", memory(address, 8))[0]


def in_smm():
    return "SMM=1" in gdb.execute("monitor info registers", to_string=True)


attach()
gdb.execute("rwatch *(unsigned short *)%#x" % DEVICE_ID)

names = map_symbols(CONFIG["map"])
image = open(CONFIG["image"], "rb").read()
if not resume():
    say("the virtual machine ended and nothing read %#x: the image was not dispatched" % DEVICE_ID)
    print("dispatched: no", flush=True)
    finish()

rip = register("pc")
base = (rip - names["SpiDeviceCheck"]) & ~0xFFF
smm = in_smm()
tseg = CONFIG["tseg"]
say("the SPI device check read %#x at RIP %#x with the CPU in SMM: %s" % (DEVICE_ID, rip, "yes" if smm else "no"))
if not smm:
    fail("the image ran outside SMM")
if not tseg[0] <= base < tseg[1]:
    fail("image base %#x outside SMRAM [%#x, %#x)" % (base, tseg[0], tseg[1]))
handler = names["SoftOffHandler"]
handler_size = min(v for v in names.values() if v > handler) - handler
if memory(base, 64) == image[:64] and memory(base + handler, handler_size) == file_bytes_at(image, handler, handler_size):
    say("image at %#x inside SMRAM [%#x, %#x): its headers and SoftOffHandler match the file" % (base, tseg[0], tseg[1]))
else:
    fail("the bytes at %#x are not the image's" % base)
print("dispatched: yes", flush=True)
gdb.execute("delete")

breaks = {}
for name in ("EndDriverEntry", "RegisterExitBootServicesNotify", "CancelExitBootServicesNotify",
             "FreeSmramRanges", "OnSmmExitBootServices", "SoftOffHandler"):
    if name not in names:
        say("the image has no %s" % name)
        continue
    gdb.execute("break *%#x" % (base + names[name]))
    breaks[base + names[name]] = name
notify = base + names["ExitBootServicesNotify"]
load_failed = False
store = None
store_register = None
pad_writes = []

while resume():
    pc = register("pc")
    name = breaks.get(pc)
    if name == "EndDriverEntry":
        status = register("rcx")
        load_failed = status >> 63 == 1
        say("the driver entry ended with status %#x, in SMM: %s" % (status, "yes" if in_smm() else "no"))
    elif name == "RegisterExitBootServicesNotify":
        say("the ExitBootServicesNotify stage ran")
    elif name == "CancelExitBootServicesNotify":
        registration = u64(notify + 8)
        say("the cancel finaliser ran with registration %#x" % registration)
        if registration == 0:
            fail("no registration to cancel")
    elif name == "FreeSmramRanges":
        if u64(notify) != 0 or u64(notify + 8) != 0:
            fail("the notification was still registered when the range table was released")
        else:
            say("the notification was cancelled before the range table was released")
        table = u64(base + names["SMRAM_RANGE_TABLE"])
        free_pool = u64(u64(base + names["LOAD_SERVICES"] + 8) + SMST_FREE_POOL)
        gdb.execute("tbreak *%#x if $rcx == %#x" % (free_pool, table))
        breaks[free_pool] = "SmmFreePool"
    elif name == "SmmFreePool":
        say("the range table %#x went to SmmFreePool at %#x, in SMM: %s" % (register("rcx"), pc, "yes" if in_smm() else "no"))
        # The SMM core frees the image next and may reuse its pages: only a call of the
        # notification into the image's own bytes still means something.
        gdb.execute("delete")
        callback = base + names["OnSmmExitBootServices"]
        gdb.execute("break *%#x" % callback)
        breaks = {callback: "OnSmmExitBootServices"}
    elif name == "OnSmmExitBootServices":
        ours = memory(pc, 8) == file_bytes_at(image, pc - base, 8)
        if load_failed and ours:
            fail("the SMM core called OnSmmExitBootServices in the freed image")
        elif not load_failed:
            say("OnSmmExitBootServices ran at ExitBootServices, in SMM: %s" % ("yes" if in_smm() else "no"))
    elif name == "SoftOffHandler":
        context = struct.unpack("<II", memory(register("rdx"), 8))
        say("SoftOffHandler ran for sleep type %d, phase %d" % context)
        if store is None:
            for insn in gdb.selected_frame().architecture().disassemble(pc, count=16):
                match = re.match(r"mov\s+%(e\w\w|r\d+d),\(%(\w+)\)", insn["asm"])
                if match:
                    store, store_register = insn["addr"], match.group(1)
                    gdb.execute("break *%#x" % store)
                    breaks[store] = "store"
                    break
    elif name == "store":
        target = register(gdb.selected_frame().architecture().disassemble(pc)[0]["asm"].split("(%")[1].rstrip(")"))
        value = register(store_register) & 0xFFFFFFFF
        pad_writes.append((target, value))
        say("the handler wrote %#010x to %#x, 32 bits" % (value, target))
    else:
        fail("stopped at %#x, which no breakpoint names" % pc)
        break

say("the virtual machine ended")
print("pad writes: %d" % len(pad_writes), flush=True)
finish()

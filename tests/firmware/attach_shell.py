# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs inside gdb through tools/gdb/boardsmm-ovmf.sh --attach shell: gdb attaches to a machine
# that booted alone and runs its shell, which writes the S5 trigger once a second. The boardsmm
# command, outside SMM, waits for the image's pad write and finds the image there (or at once,
# the rare time the attach falls inside an SMI). Then, as an integrator would, a breakpoint at
# SoftOffHandler stops the next S5 entry with its source line; the machine is then stopped.
import os
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from observe import attach, boardsmm, fail, finish, say, stop_at_soft_off_handler  # noqa: E402

attach()
in_smm = "SMM=1" in gdb.execute("monitor info registers", to_string=True)
say("attached, in SMM: %s" % ("yes" if in_smm else "no"))
try:
    found = boardsmm()
except gdb.error as error:
    fail("the boardsmm command: %s" % error)
    finish()
print(found.strip(), flush=True)
if "continuing until" in found:
    say("the boardsmm command waited for the image's pad write")
elif in_smm:
    say("the boardsmm command found the image at once: the attach fell inside an SMI")
else:
    fail("attached outside SMM, the boardsmm command found the image without waiting")
stop_at_soft_off_handler()
try:
    gdb.execute("kill")
except gdb.error as error:
    # QEMU ends at the kill, and may close the connection before gdb has read its answer.
    if "Remote communication error" not in str(error):
        fail("the kill: %s" % error)
finish()

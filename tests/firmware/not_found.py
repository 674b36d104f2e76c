# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs inside gdb through tools/gdb/boardsmm-ovmf.sh on OVMF alone with the shipped file, which
# the SMM core never dispatches: the boardsmm command waits for the image, and once the machine
# has powered off it says BoardSmm was not found, as an error of the command.
import os
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from observe import attach, boardsmm, fail, finish, say  # noqa: E402

attach()
try:
    found = boardsmm()
    fail("the boardsmm command found an image that never loaded: " + found.strip())
except gdb.error as error:
    say("the boardsmm command: " + str(error))
finish()

# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a write that was killed leaves beside its target, for the Python tools as for the C++
writer: the new file is named TARGET.incomplete.PID.* while it is written, and the next write of
the target removes those whose writer no longer runs."""
import os

INCOMPLETE = ".incomplete."


def incomplete_prefix(name):
    """The name a write of NAME gives its new file, up to what makes it unique."""
    return "%s%s%d." % (name, INCOMPLETE, os.getpid())


def remove_leftovers(folder, name):
    """Removes the files NAME.incomplete.PID.* in folder whose writer no longer runs."""
    prefix = name + INCOMPLETE
    for entry in os.listdir(folder):
        pid = entry[len(prefix):].split(".", 1)[0] if entry.startswith(prefix) else ""
        if not pid.isdigit() or int(pid) <= 0:
            continue
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            os.unlink(os.path.join(folder, entry))
        except OSError:
            pass

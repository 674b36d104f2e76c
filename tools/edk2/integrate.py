#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Applies BoardSmm's EDK2 integration text to a platform's DSC and FDF.

usage: integrate.py PACKAGE DSC FDF INF...

Each INF (as the DSC names it, PkgName/Module.inf, relative to the workspace) goes into the DSC's
X64 components ([Components.X64], or [Components] where the DSC has no X64 section of its own),
and into the FDF's volume that holds the SMM core, on the line after the core's (or after the
!include line that brings the core's line in), naming BoardSmm's own rule (an INF line of an
earlier form takes the package's); the FDF gets that rule, which no other driver uses, unless it
has it. The text comes from the files of PACKAGE, BoardSmmPkg, that a platform can also
!include or copy from as they are: BoardSmm.dsc.inc, BoardSmm.fdf.inc and BoardSmmRules.fdf.inc,
with BoardSmm's INF path replaced by each INF's.

Both files change or neither: each is written to a new file beside it (FILE.incomplete.PID.*), then
both are renamed over them, the renames listed first in DSC.integrate-journal, from which a run
killed between them is finished by the next. A pipe or a device is refused. A symlink is written through, to its target; each keeps its mode, line ends and byte-order
mark. A file that is not writable, a DSC that is the FDF, an absolute INF path or a DSC without X64
components is refused. A second run changes nothing. Exit 0 done, 1 a file it cannot read, write or
place the text in, 2 bad usage. --version prints the project's version.
"""
import os
import json
import re
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from leftovers import INCOMPLETE, incomplete_prefix, remove_leftovers  # noqa: E402  (tools/leftovers.py)

PACKAGE_INF = "BoardSmmPkg/BoardSmm.inf"
FRAGMENTS = {"dsc": "BoardSmm.dsc.inc", "fdf": "BoardSmm.fdf.inc", "fdf-rules": "BoardSmmRules.fdf.inc"}
SMM_CORE = re.compile(r"^\s*INF\s+(RuleOverride\s*=\s*\S+\s+)?(\S+\s+)?"
                      r"MdeModulePkg/Core/PiSmmCore/PiSmmCore\.inf\s*(#.*)?$", re.I)
INCLUDE = re.compile(r"^\s*!include\s+(\S+)\s*(#.*)?$", re.I)
MAX_INCLUDE_DEPTH = 8
MAX_FILE = 16 << 20  # far more than any DSC or FDF
BOM = "\ufeff"
JOURNAL = ".integrate-journal"  # beside the DSC: the renames of a change under way


class Failure(Exception):
    pass


class Text:
    """A file's lines, each with its own line end, and its byte-order mark."""

    def __init__(self, path):
        self.path = path
        raw = read_text(path)
        self.original = raw
        self.bom = raw.startswith(BOM)
        raw = raw[1:] if self.bom else raw
        self.lines = [line.rstrip("\r\n") for line in raw.splitlines(True)]
        self.ends = [line[len(line.rstrip("\r\n")):] for line in raw.splitlines(True)]
        # New lines take the end most lines have (EDK2's own files use CRLF).
        self.end = "\r\n" if self.ends.count("\r\n") > len(self.ends) / 2 else "\n"

    def insert(self, index, line):
        self.lines.insert(index, line)
        self.ends.insert(index, self.end)

    def text(self):
        ends = [end or self.end for end in self.ends]
        return (BOM if self.bom else "") + "".join(l + e for l, e in zip(self.lines, ends))


def read_text(path):
    """A regular file's text, of at most MAX_FILE bytes: a pipe or a device is refused, without
    waiting for a writer (O_NONBLOCK) or reading without end."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise Failure("cannot read %s: not a regular file" % path)
            if info.st_size > MAX_FILE:
                raise Failure("cannot read %s: larger than %d MiB" % (path, MAX_FILE >> 20))
            data = os.read(fd, MAX_FILE + 1)
        finally:
            os.close(fd)
        if len(data) > MAX_FILE:
            raise Failure("cannot read %s: larger than %d MiB" % (path, MAX_FILE >> 20))
        return data.decode("utf-8")
    except OSError as e:
        raise Failure("cannot read %s: %s" % (path, e.strerror or e))
    except UnicodeDecodeError as e:
        raise Failure("cannot read %s: %s" % (path, e))


def fragments(package):
    """Each integration file of the package, as its lines without the comments around them."""
    found = {}
    for name, file in FRAGMENTS.items():
        path = os.path.join(package, file)
        if not os.path.isfile(path):
            raise Failure("%s has no %s: give the folder of BoardSmmPkg" % (package, file))
        lines = [line for line in Text(path).lines if not line.lstrip().startswith("#")]
        while lines and not lines[0].strip():
            lines.pop(0)
        found[name] = lines
    return found


def sections_of(line):
    """The names of the sections a header line opens, lower case ([A.X64, B] opens two); or None."""
    match = re.match(r"^\s*\[([^\]]+)\]", line)
    if not match:
        return None
    return [name.strip().lower() for name in match.group(1).split(",")]


def statement(line):
    return line.split("#", 1)[0].split()


def x64_components(dsc):
    """The name of the DSC's X64 components section, and the index of each line inside one."""
    names = {name for line in dsc.lines for name in (sections_of(line) or [])}
    wanted = "components.x64" if "components.x64" in names else "components"
    if wanted not in names:
        raise Failure("the DSC has neither [Components.X64] nor [Components]: no X64 components")
    inside, current = [], False
    for i, line in enumerate(dsc.lines):
        names = sections_of(line)
        if names is not None:
            current = wanted in names
        elif current:
            inside.append(i)
    return wanted, inside


def add_components(dsc, block, inf):
    """The INF line under the X64 components, unless one of them names it already."""
    entry = block[0].replace(PACKAGE_INF, inf)
    wanted, inside = x64_components(dsc)
    if any(statement(dsc.lines[i]) == statement(entry) for i in inside):
        return
    # A section of its own for X64 first, one shared with other architectures otherwise.
    headers = [i for i, line in enumerate(dsc.lines) if wanted in (sections_of(line) or [])]
    own = [i for i in headers if sections_of(dsc.lines[i]) == [wanted]]
    dsc.insert((own or headers)[0] + 1, entry)


def resolve_include(name, fdf_path):
    """The file an FDF's !include names: beside the FDF, or below one of its folders (the
    workspace); None for a name with a macro or no such file."""
    if "$(" in name:
        return None
    folder = os.path.dirname(os.path.abspath(fdf_path))
    while True:
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def names_smm_core(path, fdf_path, depth=0):
    """Whether the file, or one it includes, names the SMM core."""
    if depth > MAX_INCLUDE_DEPTH:
        raise Failure("%s: !include nested more than %d deep" % (path, MAX_INCLUDE_DEPTH))
    for line in Text(path).lines:
        if SMM_CORE.match(line):
            return True
        match = INCLUDE.match(line)
        included = match and resolve_include(match.group(1), fdf_path)
        if included and names_smm_core(included, fdf_path, depth + 1):
            return True
    return False


def add_to_smm_volume(fdf, block, inf):
    entry = block[0].replace(PACKAGE_INF, inf)
    for i, line in enumerate(fdf.lines):
        words = statement(line)
        if words[:1] == ["INF"] and words[-1:] == [inf]:
            if words != statement(entry):  # an earlier form of the package's line takes its own
                fdf.lines[i] = entry
            return
    for i, line in enumerate(fdf.lines):
        match = INCLUDE.match(line)
        included = match and resolve_include(match.group(1), fdf.path)
        if SMM_CORE.match(line) or (included and names_smm_core(included, fdf.path)):
            fdf.insert(i + 1, entry)
            return
    raise Failure("the FDF names no MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf in a volume, "
                  "nor does a file it includes")


def add_rules(fdf, block):
    """Each rule of the block whose section the FDF lacks, at the end."""
    present = {name for line in fdf.lines for name in (sections_of(line) or [])}
    rules, current = [], None
    for line in block:
        if sections_of(line) is not None:
            current = [line]
            rules.append(current)
        elif current is not None:
            current.append(line)
    for rule in rules:
        while rule[-1].strip() == "":
            rule.pop()
        if sections_of(rule[0])[0] not in present:
            for line in [""] + rule:
                fdf.insert(len(fdf.lines), line)


def writable_target(path):
    """The file a path names, through a symlink; refused unless its mode lets it be written."""
    target = os.path.realpath(path)
    mode = os.stat(target).st_mode
    if not mode & 0o222 or not os.access(target, os.W_OK):
        raise Failure("%s is read-only (mode %04o): make it writable first" % (path, mode & 0o7777))
    return target, mode & 0o7777


def remove_leftovers_of(target):
    """What earlier runs killed while they wrote left beside target."""
    remove_leftovers(os.path.dirname(target), os.path.basename(target))


def finish_half_done(dsc_path, fdf_path):
    """A change an earlier run left half done (killed between its renames): the journal beside the
    DSC names each new file and its target; those not renamed yet are, so that both files change.
    The journal is taken only where it names these two files. True when there was one."""
    journal = os.path.realpath(dsc_path) + JOURNAL
    if not os.path.lexists(journal):
        return False
    targets = {os.path.realpath(dsc_path), os.path.realpath(fdf_path)}
    try:
        renames = json.loads(read_text(journal))
        if not isinstance(renames, list) or not all(
                isinstance(r, list) and len(r) == 2 and r[1] in targets and isinstance(r[0], str)
                and r[0].startswith(r[1] + INCOMPLETE) and "/" not in r[0][len(r[1]):]
                for r in renames):
            raise ValueError("it names other files")
        for temporary, target in renames:
            if os.path.exists(temporary):
                os.replace(temporary, target)
        os.unlink(journal)
    except (Failure, ValueError, OSError) as e:
        raise Failure("%s holds an earlier run's change half done and cannot be finished (%s): "
                      "compare the DSC and FDF with their backups and remove it" % (journal, e))
    return True


def write_all(texts, journal):
    """Each changed text to a new file beside its target, synced; then the renames, listed in a
    journal first, so that a run killed between them leaves what the next run finishes. A failure
    before the journal leaves every file as it was."""
    changed = [t for t in texts if t.text() != t.original]
    targets = [writable_target(t.path) for t in changed]  # every refusal before any write
    if not changed:
        return
    staged = []
    try:
        for t, (target, mode) in zip(changed, targets):
            handle, temporary = tempfile.mkstemp(dir=os.path.dirname(target),
                                                 prefix=incomplete_prefix(os.path.basename(target)))
            staged.append(temporary)
            with os.fdopen(handle, "w", encoding="utf-8", newline="") as f:
                f.write(t.text())
                f.flush()
                os.fsync(f.fileno())
            os.chmod(temporary, mode)
        listed = journal + INCOMPLETE + str(os.getpid())
        with open(listed, "w", encoding="utf-8") as f:
            json.dump([[temporary, target] for temporary, (target, _) in zip(staged, targets)], f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(listed, journal)
    except OSError as e:
        for temporary in staged:
            os.unlink(temporary)
        raise Failure("cannot write beside %s: %s" % (t.path, e.strerror or e))
    try:
        for temporary, (target, _) in zip(staged, targets):
            os.replace(temporary, target)
        os.unlink(journal)
    except OSError as e:
        raise Failure("cannot finish the change (%s): the next run finishes it from %s"
                      % (e.strerror or e, journal))


def version():
    """The project's version, from the checkout this script is part of."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        with open(os.path.join(root, "VERSION")) as f:
            return f.readline().strip() or "unknown"
    except OSError:
        return "unknown"


def main(argv):
    if argv[1:2] in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if argv[1:] == ["--version"]:
        print("integrate.py %s" % version())
        return 0
    if len(argv) < 5 or any(a.startswith("-") for a in argv[1:]):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    package, dsc_path, fdf_path, infs = argv[1], argv[2], argv[3], argv[4:]
    try:
        for inf in infs:
            if os.path.isabs(inf):
                raise Failure("%s is an absolute path: name the INF as the DSC does, relative to "
                              "the workspace (PkgName/Module.inf)" % inf)
        if os.path.exists(dsc_path) and os.path.exists(fdf_path) and \
                os.path.samefile(dsc_path, fdf_path):
            raise Failure("%s and %s are one file: give the DSC and the FDF" % (dsc_path, fdf_path))
        if finish_half_done(dsc_path, fdf_path):
            print("integrate.py: finished the change an earlier run left half done", file=sys.stderr)
        for path in (dsc_path, fdf_path, dsc_path + JOURNAL):
            if os.path.exists(os.path.dirname(os.path.realpath(path))):
                remove_leftovers_of(os.path.realpath(path))
        text = fragments(package)
        dsc, fdf = Text(dsc_path), Text(fdf_path)
        for inf in reversed(infs):  # each goes first, so they end in the order given
            add_components(dsc, text["dsc"], inf)
            add_to_smm_volume(fdf, text["fdf"], inf)
        add_rules(fdf, text["fdf-rules"])
        write_all([dsc, fdf], os.path.realpath(dsc_path) + JOURNAL)
    except Failure as e:
        print("integrate.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The documents' examples and figures, held to what the build does now.

usage: DocsTest.py SOURCE_DIR

- Every example block that opens with a command line ("$ build/test/...") is that command's
  output: the command runs from SOURCE_DIR, and each of the block's other lines (a line "...",
  indented or not, skips any number) appears in its output, in order; the block ends with the
  command's exit status as a shell shows it ("$ echo $?", then the number).
- Every figure in FIGURES is the one the test or tool named beside it prints.
- Every source line a gdb example shows is that line of the source, and every breakpoint's line
  the one gdb reads from the debug file; every address after "BoardSmm at BASE" is BASE plus
  the map's (or gdb's) RVA, and no session shows a path of one machine.
Each mismatch is a line naming the document, the example or figure, and what the build said.
"""
import glob
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1])
LOAD_FIGURES = "build/test/image_module_tests --gtest_filter=Modes/ImageFigures.WithinTheirBudgets/Plain"
S5_FIGURES = "build/test/image_module_tests --gtest_filter=DebugImage.FiguresOfTheS5Entry"
RUNNER = "build/test/boardsmm-run build/test/image/BoardSmm.efi"
# (document, its figure with the number as a group, the command, its output's number as a group)
FIGURES = [
    ("docs/integrators-guide.md", r"Stack at load: ([\d,]+) bytes", LOAD_FIGURES, r"peak stack of a load: +(\d+) bytes"),
    ("docs/integrators-guide.md", r"an S5 SMI runs (\d+) instructions", LOAD_FIGURES, r"one S5 SMI: +(\d+) instructions"),
    ("docs/integrators-guide.md", r"handler's line is (\d+) port writes", S5_FIGURES, r"(\d+) port writes"),
    ("docs/integrators-guide.md", r"about ([\d,]+) instructions beside the RELEASE", S5_FIGURES, r"the line costs (\d+) instructions"),
    ("docs/integrators-guide.md", r"RELEASE\s+handler's (\d+)", S5_FIGURES, r"RELEASE (\d+) instructions"),
    ("docs/integrators-guide.md", r"shows `stall of (\d+) counts`", RUNNER, r"stall of (\d+) counts"),
    ("docs/tools.md", r"five stalls of (\d+) counts", RUNNER, r"stall of (\d+) counts"),
]


def run(command, status=None):
    done = subprocess.run(command, shell=True, cwd=ROOT, capture_output=True, text=True, timeout=300)
    if status is not None:
        status.append(done.returncode)
    return done.stdout + done.stderr


def blocks(text):
    """Each fenced block whose first line is a command: (command, its other lines)."""
    for body in re.findall(r"^```[a-z]*\n(.*?)^```$", text, re.M | re.S):
        lines = body.rstrip("\n").split("\n")
        if lines[0].startswith("$ build/"):
            yield lines[0][2:], lines[1:]


def missing(expected, output):
    """The first expected line not found in order in output, or None."""
    lines, at = output.split("\n"), 0
    for line in expected:
        if line.strip() == "...":
            continue
        try:
            at = lines.index(line, at) + 1
        except ValueError:
            return line
    return None


def source_lines(text):
    """Each gdb source line a document shows ("N<tab>code" after "at BoardSmm/FILE:N"), against
    that line of FILE; and each "Breakpoint N at ...: file F, line L." of "break FUNC", against
    gdb's own reading of the debug file. The mismatches."""
    wrong, at = [], None
    lines = text.split("\n")
    for i, line in enumerate(lines):
        m = re.search(r" at BoardSmm/(\S+):(\d+)$", line)
        if m:
            at = m.groups()
            continue
        m = re.match(r"^(\d+)\t(.*)$", line)
        if m and at and m.group(1) == at[1]:
            with open(os.path.join(ROOT, at[0]), encoding="utf-8") as f:
                source = f.read().split("\n")
            number = int(at[1])
            if number > len(source) or source[number - 1] != m.group(2):
                wrong.append("%s:%s is not `%s`" % (at[0], at[1], m.group(2)))
        m = re.match(r"^\(gdb\) break (\w+)$", line)
        if m and i + 1 < len(lines):
            said = re.search(r"file (\S+), line (\d+)\.$", lines[i + 1])
            gdb = run("gdb -nx -batch build/test/image/BoardSmm.debug -ex 'break %s'" % m.group(1))
            now = re.search(r"file (\S+), line (\d+)\.", gdb)
            if not said or not now or said.groups() != now.groups():
                wrong.append("break %s: gdb says %s" % (m.group(1), now.group(0) if now else gdb.strip()))
    return wrong


def map_rvas():
    """Each symbol's RVA in the image's linker map."""
    with open(os.path.join(ROOT, "build/test/image/BoardSmm.map"), encoding="utf-8") as f:
        found = re.findall(r"^ \w{4}:\w{8} +(\S+) +([0-9a-f]{16}) ", f.read(), re.M)
    return {name: int(address, 16) - 0x140000000 for name, address in found}


def addresses(text):
    """Each address a gdb session shows after "BoardSmm at BASE": a variable printed and a
    breakpoint set, against BASE plus the map's RVA (gdb's own, for a breakpoint). The
    mismatches; and no session may show a path of a machine ("/work", "/root", "/home")."""
    wrong, base, rvas, function = [], None, None, None
    for line in text.split("\n"):
        m = re.match(r"^\(gdb\) break (\w+)$", line)
        function = m.group(1) if m else function
        m = re.match(r"^BoardSmm at (0x[0-9a-f]+): symbols from \S+, sources from (\S+)$", line)
        if m:
            base = int(m.group(1), 16)
            if re.match(r"/(work|root|home)/", m.group(2)):
                wrong.append("the session shows a path of one machine: %s" % m.group(2))
            continue
        if base is None:
            continue
        rvas = rvas or map_rvas()
        m = re.match(r"^\$\d+ = \([^)]*\) (0x[0-9a-f]+) <(\w+)>", line)
        if m and int(m.group(1), 16) - base != rvas.get(m.group(2)):
            wrong.append("%s at %s, where the map has RVA %#x" % (m.group(2), m.group(1), rvas.get(m.group(2), 0)))
        m = re.match(r"^Breakpoint \d+ at (0x[0-9a-f]+): file", line)
        if m and function:
            gdb = run("gdb -nx -batch build/test/image/BoardSmm.debug -ex 'break %s'" % function)
            now = re.search(r"Breakpoint 1 at (0x[0-9a-f]+):", gdb)
            if not now or int(m.group(1), 16) - base != int(now.group(1), 16) - 0x140000000:
                wrong.append("a breakpoint at %s, where the debug file puts it at RVA %s"
                             % (m.group(1), hex(int(now.group(1), 16) - 0x140000000) if now else "?"))
    return wrong


def default_board_keys():
    """The board keys tools.md's full example sets that the built-in default board has (top-level
    switches, the protocols, the configuration table, the timer, the controller) missing from
    examples/boards/default.toml, which says it writes every key out."""
    import tomllib
    with open(os.path.join(ROOT, "docs/tools.md"), encoding="utf-8") as f:
        text = f.read()
    example = tomllib.loads(re.search(r"```toml\n(.*?)```", text, re.S).group(1))
    with open(os.path.join(ROOT, "examples/boards/default.toml"), "rb") as f:
        written = tomllib.load(f)
    missing = [k for k, v in example.items() if not isinstance(v, (dict, list)) and k not in written]
    for table in ("protocols", "smm_configuration", "pm_timer"):
        missing += ["[%s] %s" % (table, k) for k in example.get(table, {}) if k not in written.get(table, {})]
    return missing


def close(value):
    """A document's figure as a number: 2,416 and about 2,000 (a round figure) alike."""
    return int(value.replace(",", ""))


def main():
    failures = checked = 0
    documents = ["README.md", "CONTRIBUTING.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))
    for document in documents:
        with open(os.path.join(ROOT, document), encoding="utf-8") as f:
            text = f.read()
        for command, expected in blocks(text):
            checked += 1
            # Each example ends with its exit status, as a shell shows it: "$ echo $?", then N.
            said = expected[-1] if len(expected) >= 2 and expected[-2] == "$ echo $?" else None
            status = []
            line = missing(expected[:-2] if said else expected, run(command, status))
            if said is None or said != str(status[0]):
                failures += 1
                print("FAIL %s: the example of `%s` %s, and it exits %d" % (
                    document, command, "says exit %s" % said if said else "ends with no exit status ($ echo $?)", status[0]))
            elif line is not None:
                failures += 1
                print("FAIL %s: the example of `%s` shows a line its output lacks: %s" % (document, command, line))
            else:
                print("ok   %s: the example of `%s`" % (document, command))
        for wrong in source_lines(text):
            failures += 1
            print("FAIL %s: a gdb example's source line: %s" % (document, wrong))
        for wrong in addresses(text):
            failures += 1
            print("FAIL %s: a gdb example's address: %s" % (document, wrong))
        checked += 1
    checked += 1
    missing_keys = default_board_keys()
    if missing_keys:
        failures += 1
        print("FAIL examples/boards/default.toml lacks keys the full example sets: %s" % ", ".join(missing_keys))
    else:
        print("ok   examples/boards/default.toml writes out every key of the default board")
    outputs = {}
    for document, figure, command, printed in FIGURES:
        checked += 1
        with open(os.path.join(ROOT, document), encoding="utf-8") as f:
            found = re.search(figure, f.read())
        output = outputs.setdefault(command, run(command))
        measured = re.search(printed, output)
        if not found or not measured:
            failures += 1
            print("FAIL %s: %s" % (document, "no figure /%s/" % figure if not found else
                                   "`%s` printed no /%s/" % (command, printed)))
            continue
        said, now = close(found.group(1)), int(measured.group(1))
        quoted = " ".join(found.group(0).split())
        # A round figure ("about 2,000") may differ from the measured one by 10%.
        rounded = quoted.startswith("about") or said % 1000 == 0
        if said == now or (rounded and abs(said - now) <= now / 10):
            print("ok   %s: %s, as `%s` prints" % (document, quoted, command))
        else:
            failures += 1
            print("FAIL %s: says %s, and `%s` prints %d" % (document, quoted, command, now))
    print("%d examples and figures checked" % checked)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Applies the README's EDK2 integration text to a platform's DSC and FDF, in place.

usage: integrate.py README DSC FDF INF...

Each INF (as the DSC names it, PkgName/Module.inf) goes into the DSC's X64 components and into
the FDF's volume that holds the SMM core, on the line after the core's; the FDF gets the
README's rules that it does not have yet. The text comes from the README's blocks marked
<!-- edk2: dsc -->, <!-- edk2: fdf --> and <!-- edk2: fdf-rules -->, with the README's INF path
replaced by each INF's. A second run changes nothing. Exit 0 done, 1 a file it cannot read,
write or place the text in, 2 bad usage.
"""
import os
import re
import sys

README_INF = "BoardSmmPkg/BoardSmm.inf"
SMM_CORE = re.compile(r"^\s*INF\s+(RuleOverride\s*=\s*\S+\s+)?MdeModulePkg/Core/PiSmmCore/PiSmmCore\.inf\s*$", re.I)


class Failure(Exception):
    pass


def blocks(readme):
    """The fenced block after each <!-- edk2: NAME --> marker, as a list of lines."""
    found = {}
    for name, body in re.findall(r"<!-- edk2: ([\w-]+) -->\n```\n(.*?)```\n", readme, re.S):
        found[name] = body.rstrip("\n").split("\n")
    for name in ("dsc", "fdf", "fdf-rules"):
        if name not in found:
            raise Failure("the README has no block marked <!-- edk2: %s -->" % name)
    return found


def section_of(line):
    match = re.match(r"^\s*\[([^\]]+)\]", line)
    return match.group(1).strip().lower() if match else None


def has_line(lines, wanted):
    return any(line.strip().split() == wanted.strip().split() for line in lines)


def add_components(dsc, block, inf):
    """The INF line under [Components.X64], or [Components] where the DSC has no X64 one."""
    header, entry = section_of(block[0]), block[1].replace(README_INF, inf)
    if has_line(dsc, entry):
        return dsc
    for name in (header, "components"):
        for i, line in enumerate(dsc):
            if section_of(line) == name:
                return dsc[:i + 1] + [entry] + dsc[i + 1:]
    raise Failure("the DSC has neither [Components.X64] nor [Components]")


def add_to_smm_volume(fdf, block, inf):
    entry = block[0].replace(README_INF, inf)
    if has_line(fdf, entry):
        return fdf
    for i, line in enumerate(fdf):
        if SMM_CORE.match(line):
            return fdf[:i + 1] + [entry] + fdf[i + 1:]
    raise Failure("the FDF names no MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf in a volume")


def add_rules(fdf, block):
    """Each rule of the block whose section the FDF lacks, at the end."""
    present = {section_of(line) for line in fdf}
    rules, current = [], None
    for line in block:
        if section_of(line) is not None:
            current = [line]
            rules.append(current)
        elif current is not None:
            current.append(line)
    added = [line for rule in rules if section_of(rule[0]) not in present for line in [""] + rule]
    return fdf + added


def read_lines(path):
    """The file's lines without their ends, and the line end it uses (EDK2's files use CRLF)."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise Failure("cannot read %s: %s" % (path, e))
    end = "\r\n" if "\r\n" in text else "\n"
    lines = text.split(end)
    if lines and lines[-1] == "":
        lines.pop()
    return lines, end


def write_lines(path, lines, end):
    # Written beside the file and renamed over it, so a failure leaves the old one whole.
    temporary = path + ".integrate"
    try:
        with open(temporary, "w", encoding="utf-8", newline="") as f:
            f.write(end.join(lines) + end)
        os.replace(temporary, path)
    except OSError as e:
        raise Failure("cannot write %s: %s" % (path, e))


def main(argv):
    if len(argv) < 5 or any(a.startswith("-") for a in argv[1:]):
        print(__doc__.strip(), file=sys.stderr if argv[1:2] != ["--help"] else sys.stdout)
        return 0 if argv[1:2] == ["--help"] else 2
    readme, dsc_path, fdf_path, infs = argv[1], argv[2], argv[3], argv[4:]
    try:
        text = blocks("\n".join(read_lines(readme)[0]) + "\n")
        (dsc, dsc_end), (fdf, fdf_end) = read_lines(dsc_path), read_lines(fdf_path)
        for inf in reversed(infs):  # each goes first, so they end in the order given
            dsc = add_components(dsc, text["dsc"], inf)
            fdf = add_to_smm_volume(fdf, text["fdf"], inf)
        fdf = add_rules(fdf, text["fdf-rules"])
        write_lines(dsc_path, dsc, dsc_end)
        write_lines(fdf_path, fdf, fdf_end)
    except Failure as e:
        print("integrate.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

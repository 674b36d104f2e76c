#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Says whether a platform's EDK2 build integrated BoardSmm as it must.

usage: check.py REPORT [--fv-dir DIR] [--package DIR]

REPORT is EDK2's build report, made by the build with -y REPORT. From it come the DSC's modules
and the build's output folder; the volumes are that folder's FV/*.Fv (or DIR's). BoardSmmPkg is
found beside the platform's DSC or in a folder above it (or is DIR). One line each says what is
wrong and how to mend it:
  - BoardSmm is not among the DSC's X64 components;
  - it is in no volume, or not in the one that holds the SMM core;
  - its file holds more than one PE32 section, or a PE32 of another build target than the build's;
  - a protocol its dependency expression waits for is named by no other file of the volumes, so
    nothing there can install it (a file that names it may only use it: this check cannot tell);
  - any SMM file of the volumes holds two PE32 or two dependency sections, which a rule of the
    FDF given twice makes, whatever put it there;
  - each of BoardSmm's values in the DSC (the report's PCD section) that its load refuses: an
    option offset of 2208 or more, a register not dword-aligned, a PM-timer port of 0 or not a
    multiple of 4, all of them (that no register lies in SMRAM is checked only at load).
A good build gets one line saying so. Exit 0 good, 1 something to mend, 2 bad usage or a report
or volume it cannot read. --version prints the project's version.
"""
import os
import re
import struct
import sys
import uuid

BOARDSMM = uuid.UUID("16384EE6-C85D-4690-A38F-AA22E6D3A25D")
PACKAGE_INF = "BoardSmmPkg/BoardSmm.inf"
DEPEX_NAMES = {
    uuid.UUID("441FFA18-8714-421E-8C95-587080796FEE"): "gSupportServiceProtocolGuid",
    uuid.UUID("456D2859-A84B-4E47-A2EE-3276D886997D"): "gEfiSmmSxDispatch2ProtocolGuid",
}
FILE_SMM, FILE_COMBINED_SMM_DXE, FILE_SMM_CORE = 0x0A, 0x0C, 0x0D
SECTION_PE32, SECTION_DXE_DEPEX, SECTION_UI = 0x10, 0x13, 0x15
SECTION_SMM_DEPEX, SECTION_FV_IMAGE = 0x1C, 0x17
DEPEX_PUSH = 0x02
MAX_VOLUME = 16 << 20  # the most it reads of a volume or a report: more than OVMF's 14.5 MiB
MAX_NESTING = 4


class Unreadable(Exception):
    pass


def read_report(path):
    """The report's platform facts and each module's (name, arch, INF path, GUID)."""
    try:
        if not os.path.isfile(path):
            raise Unreadable("the build report %s is not a file" % path)
        if os.path.getsize(path) > MAX_VOLUME:
            raise Unreadable("the build report %s is larger than %d MiB" % (path, MAX_VOLUME >> 20))
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read(MAX_VOLUME)
    except OSError as e:
        raise Unreadable("cannot read the build report %s: %s" % (path, e.strerror))
    facts = dict(re.findall(r"^(Platform DSC Path|Output Path|Target|Tool Chain):\s*(.*?)\s*$", text, re.M))
    if len(facts) != 4:
        raise Unreadable("%s is not an EDK2 build report (made with build -y FILE)" % path)
    modules, pcds = [], None
    for block in text.split("Module Summary")[1:]:
        field = dict(re.findall(r"^(Module Arch|Module INF Path|File GUID):\s*(.*?)\s*$", block, re.M))
        if len(field) == 3:
            modules.append((field["Module Arch"], field["Module INF Path"].replace("\\", "/"),
                            field["File GUID"].upper()))
            if field["File GUID"].upper() == str(BOARDSMM).upper() and field["Module Arch"] == "X64":
                pcds = board_values(block)
    facts["BoardSmm PCDs"] = pcds
    return facts, modules


def board_values(block):
    """{name: value} of BoardSmm's PCDs, as the report's PCD section of its module has them."""
    return {name: int(value, 16) for name, value in re.findall(
        r"^ (?:\*[A-Z]|  )\s*(Pcd\w+)\s*:\s*PATCH\s+\(\w+\)\s*=\s*(0x[0-9A-Fa-f]+)", block, re.M)}


def sections(data):
    """Each (type, body) of a run of sections; compressed and GUID-defined ones are not opened."""
    offset = 0
    while offset + 4 <= len(data):
        size = int.from_bytes(data[offset:offset + 3], "little")
        kind, header = data[offset + 3], 4
        if size == 0xFFFFFF:
            if offset + 8 > len(data):
                raise Unreadable("a section's extended size lies past its file")
            size, header = struct.unpack_from("<I", data, offset + 4)[0], 8
        if size < header or offset + size > len(data):
            raise Unreadable("a section of %d bytes lies past its file" % size)
        yield kind, data[offset + header:offset + size]
        offset = (offset + size + 3) & ~3


def files(volume, name, depth=0):
    """Each (GUID, type, data) of a firmware volume, and of the volumes its files hold."""
    if depth > MAX_NESTING:
        raise Unreadable("%s nests volumes deeper than %d" % (name, MAX_NESTING))
    if len(volume) < 0x48 or volume[40:44] != b"_FVH":
        raise Unreadable("%s is not a firmware volume" % name)
    length, _, attributes, header_length, _, ext_offset = struct.unpack_from("<QIIHHH", volume, 32)
    erased = 0xFF if attributes & 0x800 else 0x00  # EFI_FVB2_ERASE_POLARITY
    if length > len(volume) or header_length > length:
        raise Unreadable("%s says %d bytes, and holds %d" % (name, length, len(volume)))
    offset = header_length
    if ext_offset:
        if ext_offset + 20 > length:
            raise Unreadable("%s's extended header lies past its end" % name)
        offset = ext_offset + struct.unpack_from("<I", volume, ext_offset + 16)[0]
    while True:
        offset = (offset + 7) & ~7
        if offset + 24 > length or volume[offset:offset + 24] == bytes([erased]) * 24:
            return
        guid = uuid.UUID(bytes_le=bytes(volume[offset:offset + 16]))
        kind, attributes = volume[offset + 18], volume[offset + 19]
        size, header = int.from_bytes(volume[offset + 20:offset + 23], "little"), 24
        if attributes & 0x01:  # a large file: its size follows the header
            size, header = struct.unpack_from("<Q", volume, offset + 24)[0], 32
        if size < header or offset + size > length:
            raise Unreadable("a file of %s (%s) lies past its end" % (name, str(guid).upper()))
        data = volume[offset + header:offset + size]
        yield guid, kind, data
        if kind not in (0xF0, 0x01):  # padding and raw files hold no sections
            for section, body in sections(data):
                if section == SECTION_FV_IMAGE:
                    yield from files(body, "%s in %s" % (str(guid).upper(), name), depth + 1)
        offset += size


def volumes(folder):
    """{name: [(GUID, type, data)]} of each volume in the folder."""
    found = {}
    try:
        names = sorted(n for n in os.listdir(folder) if n.endswith(".Fv"))
    except OSError as e:
        raise Unreadable("cannot read the volumes' folder %s: %s" % (folder, e.strerror))
    for n in names:
        path = os.path.join(folder, n)
        if not os.path.isfile(path) or os.path.getsize(path) > MAX_VOLUME:
            raise Unreadable("%s is not a volume file of at most %d MiB" % (path, MAX_VOLUME >> 20))
        with open(path, "rb") as f:
            volume = memoryview(f.read())
        found[n[:-3]] = list(files(volume, n))
    if not found:
        raise Unreadable("no volume (*.Fv) in %s" % folder)
    return found


def codeview_guid(image):
    """The GUID of a PE32+ image's CodeView record, which tells each build of it apart."""
    try:
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
            return None
        count, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
        rva, size = struct.unpack_from("<II", image, pe + 24 + 112 + 6 * 8)  # the debug directory
        for i in range(min(count, 96)):
            vsize, vaddr, _, raw = struct.unpack_from("<IIII", image, pe + 24 + optional_size + 40 * i + 8)
            if vaddr <= rva < vaddr + vsize:
                entry = raw + rva - vaddr
                for d in range(entry, entry + min(size, 28 * 16), 28):
                    kind, pointer = struct.unpack_from("<I", image, d + 12)[0], struct.unpack_from("<I", image, d + 24)[0]
                    if kind == 2 and image[pointer:pointer + 4] == b"RSDS":
                        record = bytes(image[pointer + 4:pointer + 20])
                        return uuid.UUID(bytes_le=record) if len(record) == 16 else None
    except struct.error:
        return None
    return None


def find_package(dsc, given):
    if given:
        return given
    folder = os.path.dirname(dsc)
    while True:
        if os.path.isfile(os.path.join(folder, PACKAGE_INF)):
            return os.path.join(folder, os.path.dirname(PACKAGE_INF))
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def package_images(package):
    """{CodeView GUID: build target} of the package's images, from its INF's PE32 lines."""
    targets = {}
    inf = os.path.join(package, os.path.basename(PACKAGE_INF))
    try:
        if not os.path.isfile(inf):
            return targets
        with open(inf, encoding="utf-8") as f:
            lines = f.read(1 << 20).splitlines()
    except (OSError, UnicodeDecodeError):
        return targets
    for line in lines:
        m = re.match(r"\s*PE32\|([^|#\s]+)\|(\w+)", line)
        if m:
            image = os.path.join(package, m.group(1))
            try:
                if not os.path.isfile(image):
                    continue
                with open(image, "rb") as f:
                    guid = codeview_guid(f.read(MAX_VOLUME))
            except OSError:
                continue
            if guid:
                targets.setdefault(guid, m.group(2))
    return targets


def depex_guids(depex):
    """The GUIDs a dependency expression pushes."""
    guids, i = [], 0
    while i < len(depex):
        if depex[i] == DEPEX_PUSH and i + 17 <= len(depex):
            guids.append(uuid.UUID(bytes_le=bytes(depex[i + 1:i + 17])))
            i += 17
        else:
            i += 1
    return guids


def dsc_mistakes(modules):
    """BoardSmm among the DSC's X64 components, from the report's modules."""
    arches = sorted({arch for arch, _, guid in modules if guid == str(BOARDSMM).upper()})
    if "X64" in arches:
        return []
    where = " (it is there for %s)" % ", ".join(arches) if arches else ""
    return ["BoardSmm is not among the DSC's X64 components%s: add %s to [Components.X64], "
            "as BoardSmm.dsc.inc does" % (where, PACKAGE_INF)]


def volume_mistakes(found):
    """BoardSmm in the volume that holds the SMM core; its file's data, or None when in none."""
    holding = sorted(n for n, fs in found.items() if any(g == BOARDSMM for g, _, _ in fs))
    cores = sorted(n for n, fs in found.items() if any(k == FILE_SMM_CORE for _, k, _ in fs))
    wrong = []
    if not cores:
        wrong.append("no volume holds an SMM core (a file of type SMM_CORE, PiSmmCore.inf), which "
                     "dispatches BoardSmm: build the platform with SMM (OVMF: -D SMM_REQUIRE=TRUE)")
    if not holding:
        wrong.append("BoardSmm is in no volume: put its INF line (BoardSmm.fdf.inc) in the volume "
                     "that holds the SMM core%s" % (", " + " or ".join(cores) if cores else ""))
        return wrong, None
    if cores and not set(holding) & set(cores):
        wrong.append("BoardSmm is in %s, and the SMM core in %s, the only volume it dispatches from: "
                     "move BoardSmm's INF line there" % (", ".join(holding), " or ".join(cores)))
    return wrong, next(d for fs in found.values() for g, _, d in fs if g == BOARDSMM)


def file_mistakes(ours, target, package):
    """BoardSmm's file: one PE32 section, of the build's target."""
    pe32 = [body for kind, body in ours if kind == SECTION_PE32]
    wrong = []
    if len(pe32) > 1:
        wrong.append("BoardSmm's file holds %d PE32 sections, one for each build target: write its INF "
                     "line as INF $(TARGET)_*_X64 %s (BoardSmm.fdf.inc)" % (len(pe32), PACKAGE_INF))
    images = package_images(package) if package else {}
    guid = codeview_guid(pe32[0]) if pe32 and images else None
    if pe32 and images and guid is None:
        raise Unreadable("BoardSmm's PE32 in the volumes has no whole CodeView record: which "
                         "build target it is cannot be told")
    packed = images.get(guid)
    if packed and packed != target:
        wrong.append("BoardSmm's PE32 is its %s image in a %s build: take $(TARGET)_*_X64 in its INF "
                     "line, not another target" % (packed, target))
    return wrong


def depex_mistakes(ours, found):
    """Each protocol BoardSmm's dependency expression waits for, named by another file."""
    named = bytes().join(bytes(d) for fs in found.values() for g, _, d in fs if g != BOARDSMM)
    return ["nothing in the volumes names %s (%s), which BoardSmm's dependency expression waits "
            "for: add the driver that installs it to the SMM core's volume"
            % (DEPEX_NAMES.get(guid, "a protocol"), str(guid).upper())
            for kind, body in ours if kind == SECTION_SMM_DEPEX
            for guid in depex_guids(body) if guid.bytes_le not in named]


def doubled_mistakes(found):
    """Each SMM file whose sections a rule packed twice: two PE32 or two dependency sections.
    BoardSmm's PE32 sections have a cause of their own (file_mistakes)."""
    wrong = []
    for name, fs in sorted(found.items()):
        for guid, kind, data in fs:
            if kind not in (FILE_SMM, FILE_COMBINED_SMM_DXE, FILE_SMM_CORE):
                continue
            kinds = [k for k, _ in sections(data)]
            ui = [bytes(b).decode("utf-16-le", "replace").rstrip("\0") for k, b in sections(data)
                  if k == SECTION_UI]
            what = "%s (%s)" % (ui[0], str(guid).upper()) if ui else str(guid).upper()
            for section, label in ((SECTION_PE32, "PE32"),
                                   ((SECTION_SMM_DEPEX, SECTION_DXE_DEPEX), "dependency")):
                count = sum(k in (section if isinstance(section, tuple) else (section,))
                            for k in kinds)
                if count > 1 and not (guid == BOARDSMM and label == "PE32"):
                    wrong.append("the SMM file %s in %s holds %d %s sections: a rule every SMM "
                                 "driver uses is given twice in the FDF (as the rules of another "
                                 "file !included can give it): keep one" % (what, name, count, label))
    return wrong


# BoardSmm's rules for its values, as its load applies them (but the one no build can check: that
# no register it reaches lies in SMRAM, which only the platform at load knows).
SMRAM_RULE = "that no register lies in SMRAM is checked only at load"
VALUE_RULES = (
    ("PcdSoftOffPadOptionOffset", lambda v: v >= 2208, "an option offset of 2208 or more, past the "
     "PchSetup bytes read"),
    ("PcdSoftOffPadRegister", lambda v: v % 4 != 0, "a register not dword-aligned"),
    ("PcdSpiRegisterBase", lambda v: v % 4 != 0, "a register not dword-aligned"),
    ("PcdSpiConfigMirror", lambda v: v % 4 != 0, "a register not dword-aligned"),
    ("PcdPmTimerPort", lambda v: v == 0 or v % 4 != 0, "a PM-timer port of 0 or not a multiple of 4"),
)


def value_mistakes(pcds):
    """Each of BoardSmm's values in the DSC that its load refuses, every one of them."""
    if not pcds:
        return ["the build report lists none of BoardSmm's values (its PCD section: make it with "
                "build -y FILE and the PCD report): the values cannot be checked"]
    return ["%s = 0x%X in the DSC: BoardSmm refuses %s and fails its load (the platform boots "
            "without it): mend the DSC's line" % (name, pcds[name], why)
            for name, refused, why in VALUE_RULES if name in pcds and refused(pcds[name])]


def check(facts, modules, found, package):
    """The lines that say what is wrong, or none."""
    wrong = dsc_mistakes(modules) + doubled_mistakes(found)
    if not wrong or facts["BoardSmm PCDs"] is not None:
        wrong += value_mistakes(facts["BoardSmm PCDs"])
    placed, data = volume_mistakes(found)
    wrong += placed
    if data is None:
        return wrong
    ours = list(sections(data))
    return wrong + file_mistakes(ours, facts["Target"], package) + depex_mistakes(ours, found)


def main(argv):
    if argv[1:] in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if argv[1:] == ["--version"]:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        with open(os.path.join(root, "VERSION"), encoding="utf-8") as f:
            print("check.py " + f.readline().strip())
        return 0
    args, options = [], {"--fv-dir": None, "--package": None}
    rest = argv[1:]
    while rest:
        a = rest.pop(0)
        if a in options and rest:
            options[a] = rest.pop(0)
        elif a.startswith("-"):
            print("check.py: unknown or incomplete argument %s (see --help)" % a, file=sys.stderr)
            return 2
        else:
            args.append(a)
    if len(args) != 1:
        print("usage: check.py REPORT [--fv-dir DIR] [--package DIR] (see --help)", file=sys.stderr)
        return 2
    try:
        facts, modules = read_report(args[0])
        output = os.path.join(facts["Output Path"], "%s_%s" % (facts["Target"], facts["Tool Chain"]))
        found = volumes(options["--fv-dir"] or os.path.join(output, "FV"))
        wrong = check(facts, modules, found, find_package(facts["Platform DSC Path"], options["--package"]))
    except Unreadable as e:
        print("check.py: %s" % e, file=sys.stderr)
        return 2
    for line in wrong:
        print("check.py: " + line)
    if any(line.startswith("Pcd") for line in wrong):
        print("check.py: (of BoardSmm's values, %s)" % SMRAM_RULE)
    if not wrong:
        print("check.py: BoardSmm is integrated: an X64 component, in the SMM core's volume with one "
              "PE32 of the build's target, every protocol it waits for named in the volumes, no SMM "
              "file packed twice, and its values in the DSC as its load takes them (%s)" % SMRAM_RULE)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""check.py on what no EDK2 build makes: reports and volumes that are damaged or hostile. Each is
refused with one line and exit 2, within a bounded time, never a traceback. (Real builds, good
and mistaken, are tests/firmware/edk2_bare.sh's.)

usage: Edk2CheckTest.py SOURCE_DIR
"""
import os
import struct
import subprocess
import sys
import tempfile
import uuid

BOARDSMM = uuid.UUID("16384EE6-C85D-4690-A38F-AA22E6D3A25D")
REPORT = """Platform Summary
Platform Name:        Bare
Platform DSC Path:    {root}/BarePkg/Bare.dsc
Architectures:        X64
Tool Chain:           GCC5
Target:               DEBUG
Output Path:          {root}/Build/Bare
>=====<
Module Summary
Module Name:          BoardSmm
Module Arch:          X64
Module INF Path:      BoardSmmPkg/BoardSmm.inf
File GUID:            16384EE6-C85D-4690-A38F-AA22E6D3A25D
>-----<
PCD
-------
gBoardSmmTokenSpaceGuid
    PcdPmTimerPort                              :  PATCH   (UINT16) = {port} (6152)
    PcdSoftOffPadOptionOffset                   :  PATCH   (UINT16) = {offset} (2205)
 *M PcdSoftOffPadRegister                       :  PATCH   (UINT32) = {pad} (4251846656)
                                                        DEC DEFAULT = 0xFD6E0800 (4251846656)
    PcdSpiConfigMirror                          :  PATCH   (UINT32) = 0xFE033000 (4261621760)
    PcdSpiRegisterBase                          :  PATCH   (UINT32) = 0xFE032000 (4261617664)
<-----
"""
GOOD_VALUES = {"port": "0x1808", "offset": "0x089D", "pad": "0xFD6E0800"}


def section(kind, body):
    return (len(body) + 4).to_bytes(3, "little") + bytes([kind]) + body


def ffs(guid, kind, body, size=None):
    size = len(body) + 24 if size is None else size
    return guid.bytes_le + b"\0\0" + bytes([kind, 0]) + size.to_bytes(3, "little") + b"\x07" + body


def volume(files, length=None):
    body = b"".join(f + b"\xff" * (-len(f) % 8) for f in files)
    header_length = 0x48
    length = header_length + len(body) if length is None else length
    header = (bytes(16) + uuid.uuid4().bytes + struct.pack("<QIIHHHBB", length, 0x4856465F, 0x800,
              header_length, 0, 0, 0, 2) + struct.pack("<IIII", 1, length, 0, 0))
    return header + body


def pe32_image(guid, cut=False):
    """A PE32+ image whose debug directory holds a CodeView record: whole, or cut short at the
    image's end."""
    pe, optional = 0x40, 0xF0
    image = bytearray(0x400)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, pe)
    image[pe:pe + 4] = b"PE\0\0"
    struct.pack_into("<HH", image, pe + 4, 0x8664, 1)
    struct.pack_into("<H", image, pe + 20, optional)
    struct.pack_into("<H", image, pe + 24, 0x20B)
    struct.pack_into("<II", image, pe + 24 + 112 + 6 * 8, 0x1000, 28)  # the debug directory
    struct.pack_into("<IIII", image, pe + 24 + optional + 8, 0x1000, 0x1000, 0x200, 0x200)
    record = len(image) - 4 if cut else 0x240
    struct.pack_into("<III", image, 0x200 + 12, 2, 24, 0)
    struct.pack_into("<I", image, 0x200 + 24, record)
    image[record:record + 4] = b"RSDS"
    if not cut:
        image[record + 4:record + 20] = guid.bytes_le
    return bytes(image)


def doubled(check):
    """A volume whose other SMM driver a rule given twice packed with two PE32 and two dependency
    sections: check.py names it, by its name and GUID, with exit 1."""
    other = uuid.UUID("A56897A1-A77F-4600-84DB-22B0A801FA9A")
    ui = section(0x15, "CpuIo2Smm\0".encode("utf-16-le"))
    twice = section(0x1C, bytes(4)) + section(0x10, b"MZ" + bytes(62))
    files = [ffs(uuid.uuid4(), 0x0D, section(0x10, b"MZ" + bytes(62))),
             ffs(BOARDSMM, 0x0A, section(0x10, b"MZ" + bytes(62))),
             ffs(other, 0x0A, twice + twice + ui)]
    with tempfile.TemporaryDirectory() as case:
        report = os.path.join(case, "report.txt")
        with open(report, "w") as f:
            f.write(REPORT.format(root=case, **GOOD_VALUES))
        with open(os.path.join(case, "X.Fv"), "wb") as f:
            f.write(volume(files))
        run = subprocess.run([sys.executable, check, report, "--fv-dir", case],
                             capture_output=True, text=True, timeout=60)
    said = run.stdout + run.stderr
    ok = run.returncode == 1 and all(
        "the SMM file CpuIo2Smm (A56897A1-A77F-4600-84DB-22B0A801FA9A) in X holds 2 %s sections" % kind
        in said for kind in ("PE32", "dependency"))
    print("%s an SMM file packed twice: exit %d, %s" % ("ok  " if ok else "FAIL", run.returncode,
                                                        said.strip().replace("\n", " | ")))
    return 0 if ok else 1


def bad_values(check):
    """Three values in the DSC that BoardSmm's load refuses: check.py names each in one run, exit 1,
    and says that the SMRAM rule is checked only at load."""
    with tempfile.TemporaryDirectory() as case:
        report = os.path.join(case, "report.txt")
        with open(report, "w") as f:
            f.write(REPORT.format(root=case, port="0x0000", offset="0x08A0", pad="0xFD6E0902"))
        core = ffs(uuid.uuid4(), 0x0D, section(0x10, b"MZ" + bytes(62)))
        with open(os.path.join(case, "X.Fv"), "wb") as f:
            f.write(volume([core, ffs(BOARDSMM, 0x0A, section(0x10, b"MZ" + bytes(62)))]))
        run = subprocess.run([sys.executable, check, report, "--fv-dir", case],
                             capture_output=True, text=True, timeout=60)
    said = run.stdout + run.stderr
    ok = run.returncode == 1 and all(text in said for text in (
        "PcdSoftOffPadOptionOffset = 0x8A0 in the DSC: BoardSmm refuses an option offset of 2208",
        "PcdSoftOffPadRegister = 0xFD6E0902 in the DSC: BoardSmm refuses a register not dword-aligned",
        "PcdPmTimerPort = 0x0 in the DSC: BoardSmm refuses a PM-timer port of 0",
        "that no register lies in SMRAM is checked only at load"))
    print("%s three values the load refuses: exit %d, %s" % ("ok  " if ok else "FAIL", run.returncode,
                                                              said.strip().replace("\n", " | ")))
    return 0 if ok else 1


def main(source):
    check = os.path.join(source, "tools/edk2/check.py")
    pe32 = section(0x10, b"MZ" + bytes(62))
    good = ffs(BOARDSMM, 0x0A, pe32)
    nested = volume([good])
    for _ in range(6):  # each volume inside a file of the one around it
        nested = volume([ffs(uuid.uuid4(), 0x0B, section(0x17, nested))])
    cases = [
        ("a report that is not EDK2's", {"report": "hello\n"}, "is not an EDK2 build report"),
        ("a report that is a folder", {"report": None}, "is not a file"),
        ("no volume in the folder", {}, "no volume (*.Fv)"),
        ("a volume without a signature", {"fv": bytes(0x48)}, "is not a firmware volume"),
        ("a volume shorter than its header", {"fv": b"\0" * 20}, "is not a firmware volume"),
        ("a volume that says it is longer than it is", {"fv": volume([good], length=1 << 30)},
         "says 1073741824 bytes"),
        ("a file past the volume's end", {"fv": volume([ffs(BOARDSMM, 0x0A, pe32, size=0xFFFFF0)])},
         "lies past its end"),
        ("a file smaller than its header", {"fv": volume([ffs(BOARDSMM, 0x0A, b"", size=3)])},
         "lies past its end"),
        ("a section past its file's end", {"fv": volume([ffs(BOARDSMM, 0x0A, b"\xf0\xff\x00\x10")])},
         "lies past its file"),
        ("an extended section size with no room for it",
         {"fv": volume([ffs(BOARDSMM, 0x0A, b"\xff\xff\xff\x10")])}, "extended size lies past"),
        ("volumes nested deeper than a platform's", {"fv": nested}, "nests volumes deeper than"),
        ("a PE32 whose CodeView record ends at the image's end",
         {"fv": volume([ffs(BOARDSMM, 0x0A, section(0x10, pe32_image(None, cut=True)))]),
          "package": pe32_image(uuid.uuid4())}, "has no whole CodeView record"),
        ("a report larger than 16 MiB", {"report": "x" * (17 << 20)}, "is larger than 16 MiB"),
    ]
    failures = doubled(check) + bad_values(check)
    with tempfile.TemporaryDirectory() as work:
        for name, given, expected in cases:
            case = tempfile.mkdtemp(dir=work)
            report = os.path.join(case, "report.txt")
            if "report" in given and given["report"] is None:
                os.mkdir(report)
            else:
                with open(report, "w") as f:
                    f.write(given.get("report", REPORT.format(root=case, **GOOD_VALUES)))
            fv_dir = os.path.join(case, "fv")
            os.mkdir(fv_dir)
            if "fv" in given:
                with open(os.path.join(fv_dir, "X.Fv"), "wb") as f:
                    f.write(given["fv"])
            package = []
            if "package" in given:
                os.makedirs(os.path.join(case, "pkg", "RELEASE"))
                with open(os.path.join(case, "pkg", "BoardSmm.inf"), "w") as f:
                    f.write("[Binaries.X64]\n  PE32|RELEASE/BoardSmm.efi|RELEASE\n")
                with open(os.path.join(case, "pkg", "RELEASE", "BoardSmm.efi"), "wb") as f:
                    f.write(given["package"])
                package = ["--package", os.path.join(case, "pkg")]
            run = subprocess.run([sys.executable, check, report, "--fv-dir", fv_dir] + package,
                                 capture_output=True, text=True, timeout=60)
            said = (run.stdout + run.stderr).strip()
            ok = (run.returncode == 2 and expected in said and "Traceback" not in said
                  and len(said.splitlines()) == 1)
            print("%s %s: exit %d, %s" % ("ok  " if ok else "FAIL", name, run.returncode, said))
            failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

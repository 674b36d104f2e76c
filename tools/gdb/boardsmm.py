# SPDX-License-Identifier: BSD-2-Clause-Patent
# gdb command "boardsmm": finds BoardSmm in SMRAM and loads its debug file at that base, so that
# break, list and bt work with source lines.
#
#   (gdb) source tools/gdb/boardsmm.py
#   (gdb) target remote ...            # QEMU's gdb stub, OVMF's SMM build
#   (gdb) boardsmm [DEBUG_FILE [SOURCE_DIR [IMAGE]]]
#
# Where it looks, in turn:
# - stopped anywhere in the image, the image there;
# - stopped in SMM, SMRAM around the CPU's RIP (SMRAM_SPAN either way: QEMU's TSEG is at most
#   16 MiB, the SMM core and its drivers all inside it), for a page that starts with the image's
#   headers;
# - otherwise, or when SMRAM holds no such image, it continues until the image shows itself: at
#   its load, its SPI device check (a 16-bit read of the identifier in the controller's
#   configuration mirror, which only BoardSmm makes); once loaded, its S5 handler's pad write. The
#   two addresses are the board's values (PCDs) as IMAGE holds them: the image the platform's
#   build packed, which patched them in; without IMAGE, as the debug file holds them, the build's
#   own. The virtual machine ending first means there is no BoardSmm to find, and the command
#   says so.
# An image is taken by its own headers: the MZ and PE signatures on a page boundary, and in the
# debug directory the CodeView GUID of the debug file. The headers, not the SMM core's records,
# because every PI SMM core loads a PE image with its headers at its base, while its own records
# of the images it loads differ from core to core and version to version; and the GUID ties the
# image found to this very debug file.
import os
import struct

import gdb

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
PCD_PREFIX = "_gPcd_BinaryPatch_"  # EDK2's name for a patchable value in a binary
CONFIG_DEVICE_ID = 2  # the identifier's offset in the SPI controller's configuration mirror
PAGE = 0x1000
MAX_IMAGE_PAGES = 64
SMRAM_SPAN = 32 << 20
CHUNK = 1 << 20


def _pe_headers(data):
    """The image base, the section table and the data directories of a PE32+ file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise gdb.GdbError("not a PE image")
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional = pe + 24
    table = optional + struct.unpack_from("<H", data, pe + 20)[0]
    base = struct.unpack_from("<Q", data, optional + 24)[0]
    directories = struct.unpack_from("<I", data, optional + 108)[0]
    dirs = [struct.unpack_from("<II", data, optional + 112 + 8 * d) for d in range(directories)]
    sections = [struct.unpack_from("<IIII", data, table + 40 * s + 8) for s in range(count)]
    return base, sections, dirs


def _codeview_guid(read, dirs):
    """The CodeView (RSDS) GUID, through read(rva, size), or None."""
    if len(dirs) <= 6 or dirs[6][1] == 0:
        return None
    rva, size = dirs[6]
    entries = read(rva, size)
    for e in range(0, size - 27, 28):
        kind, length, address = struct.unpack_from("<III", entries, e + 12)
        if kind == 2 and length >= 24:
            record = read(address, 20)
            if record[:4] == b"RSDS":
                return record[4:20]
    return None


def _coff_symbols(data):
    """Name to RVA of each symbol in a PE file's COFF symbol table (the debug file's)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    table, count = struct.unpack_from("<II", data, pe + 12)
    _, sections, _ = _pe_headers(data)
    strings = table + 18 * count
    symbols = {}
    for i in range(count if table else 0):
        raw, value, section = struct.unpack_from("<8sIh", data, table + 18 * i)
        if raw[:4] == b"\0\0\0\0":
            start = strings + struct.unpack_from("<I", raw, 4)[0]
            raw = data[start:data.index(b"\0", start)]
        if 0 < section <= len(sections):
            symbols[raw.rstrip(b"\0").decode("ascii", "replace")] = sections[section - 1][1] + value
    return symbols


class _DebugFile:
    """The debug file: its preferred base, its CodeView GUID and its symbols' RVAs."""

    def __init__(self, path):
        data = open(path, "rb").read()
        self.base, sections, dirs = _pe_headers(data)

        def read(rva, size):
            for vsize, vaddr, rawsize, rawptr in sections:
                if vaddr <= rva < vaddr + rawsize:
                    return data[rawptr + rva - vaddr:rawptr + rva - vaddr + size]
            return b""

        self.read = read
        self.guid = _codeview_guid(read, dirs)
        self.symbols = _coff_symbols(data)

    def value(self, name, read=None):
        """A board value (a PCD, 32 bits), through read(rva, size): the debug file's own bytes by
        default, or an image's."""
        rva = self.symbols.get(PCD_PREFIX + name)
        if rva is None:
            raise gdb.GdbError("the debug file has no %s%s" % (PCD_PREFIX, name))
        return struct.unpack("<I", (read or self.read)(rva, 4))[0]


def _file_reader(path):
    """read(rva, size) over an image file, by its section table."""
    data = open(path, "rb").read()
    _, sections, _ = _pe_headers(data)

    def read(rva, size):
        for vsize, vaddr, rawsize, rawptr in sections:
            if vaddr <= rva < vaddr + rawsize:
                return data[rawptr + rva - vaddr:rawptr + rva - vaddr + size]
        return b"\0" * size
    return read


def _memory(address, size):
    return bytes(gdb.selected_inferior().read_memory(address, size))


def _ours(image, page):
    """Whether the page at page starts the loaded image that carries image's GUID."""
    try:
        if _memory(page, 2) != b"MZ":
            return False
        _, _, dirs = _pe_headers(_memory(page, PAGE))
        return _codeview_guid(lambda rva, size: _memory(page + rva, size), dirs) == image.guid
    except (gdb.error, gdb.MemoryError, gdb.GdbError, struct.error):
        return False


def _loaded_base(image, rip):
    """The base of the loaded image that holds rip and carries image's GUID, or None."""
    page = rip & ~(PAGE - 1)
    for _ in range(min(MAX_IMAGE_PAGES, page // PAGE + 1)):
        if _ours(image, page):
            return page
        page -= PAGE
    return None


def _in_smm():
    try:
        return "SMM=1" in gdb.execute("monitor info registers", to_string=True)
    except gdb.error:
        return False


def _smram_base(image, rip):
    """The image's base in SMRAM around rip, read a chunk at a time, or None."""
    low = max(0, (rip & ~(CHUNK - 1)) - SMRAM_SPAN)
    for start in range(low, (rip & ~(CHUNK - 1)) + SMRAM_SPAN, CHUNK):
        try:
            chunk = _memory(start, CHUNK)
        except (gdb.error, gdb.MemoryError):
            continue
        for offset in range(0, CHUNK, PAGE):
            if chunk[offset:offset + 2] == b"MZ" and _ours(image, start + offset):
                return start + offset
    return None


def _current_pc():
    return int(gdb.parse_and_eval("$pc")) & 0xFFFFFFFFFFFFFFFF


def _wait_for_image(image, values):
    """Continues to the image's device check or pad write, at the addresses values(name) gives;
    its base, or None if the VM ends."""
    device_check = values("PcdSpiConfigMirror") + CONFIG_DEVICE_ID
    watches = [gdb.Breakpoint("*(unsigned short *)%#x" % device_check, gdb.BP_WATCHPOINT,
                              gdb.WP_READ, internal=True),
               gdb.Breakpoint("*(unsigned int *)%#x" % values("PcdSoftOffPadRegister"),
                              gdb.BP_WATCHPOINT, gdb.WP_WRITE, internal=True)]
    try:
        gdb.execute("continue", to_string=True)
    except gdb.error:
        return None
    finally:
        for w in watches:
            if w.is_valid():
                w.delete()
    if gdb.selected_inferior().pid == 0:
        return None
    return _loaded_base(image, _current_pc())


class BoardSmm(gdb.Command):
    """boardsmm [DEBUG_FILE [SOURCE_DIR [IMAGE]]]: finds BoardSmm in SMRAM and loads its symbols there.

DEBUG_FILE defaults to build/image/BoardSmm.debug, SOURCE_DIR (where /BoardSmm in the debug
information is) to the checkout this command comes from. IMAGE: the image the platform's build
packed, with the board's values it patched in, whose SPI mirror and pad register the command
watches while it waits for the image; by default the debug file's own values."""

    def __init__(self):
        super().__init__("boardsmm", gdb.COMMAND_USER, gdb.COMPLETE_FILENAME)

    def invoke(self, argument, from_tty):
        args = gdb.string_to_argv(argument)
        path = args[0] if args else os.path.join(SOURCE_ROOT, "build", "image", "BoardSmm.debug")
        sources = args[1] if len(args) > 1 else SOURCE_ROOT
        image = _DebugFile(path)
        if image.guid is None:
            raise gdb.GdbError("%s has no CodeView record" % path)
        packed = _file_reader(args[2]) if len(args) > 2 else None
        if gdb.selected_inferior().pid == 0 or gdb.selected_thread() is None:
            raise gdb.GdbError("no target: connect to QEMU's gdb stub first (target remote ...)")
        base = _loaded_base(image, _current_pc())
        if base is None and _in_smm():
            base = _smram_base(image, _current_pc())
        if base is None:
            values = lambda name: image.value(name, packed)  # noqa: E731
            print("BoardSmm is not in view; continuing until it reads its SPI device identifier "
                  "at %#x (at its load) or writes its pad register at %#x (at S5 entry)"
                  % (values("PcdSpiConfigMirror") + CONFIG_DEVICE_ID,
                     values("PcdSoftOffPadRegister")), flush=True)
            base = _wait_for_image(image, values)
        if base is None:
            raise gdb.GdbError("BoardSmm not found: the image with the GUID of %s neither loaded "
                               "nor ran its S5 handler before the virtual machine stopped" % path)
        offset = (base - image.base) & 0xFFFFFFFFFFFFFFFF
        gdb.execute("add-symbol-file %s -o %#x" % (path, offset), to_string=True)
        # The sources are BoardSmm/... from the compilation directory /.
        for prefix in ("BoardSmm", "/BoardSmm"):
            gdb.execute("set substitute-path %s %s" % (prefix, sources))
        print("BoardSmm at %#x: symbols from %s, sources from %s" % (base, path, sources))
        # The board's values as the image in SMRAM holds them: the platform's, once patched.
        loaded = lambda rva, size: _memory(base + rva, size)  # noqa: E731
        print("its pad register %#x, its SPI controller at %#x (mirror %#x)"
              % (image.value("PcdSoftOffPadRegister", loaded),
                 image.value("PcdSpiRegisterBase", loaded),
                 image.value("PcdSpiConfigMirror", loaded)))
        # The stop again, now with its function and source line.
        gdb.execute("frame")


BoardSmm()

# SPDX-License-Identifier: BSD-2-Clause-Patent
# gdb command "boardsmm": finds BoardSmm in SMRAM and loads its debug file at that base, so that
# break, list and bt work with source lines.
#
#   (gdb) source tools/gdb/boardsmm.py
#   (gdb) target remote ...            # QEMU's gdb stub, OVMF's SMM build
#   (gdb) boardsmm [DEBUG [SOURCE_DIR [IMAGE]]]
#
# DEBUG is a debug file, or a folder of them (the build's build/image, or a package): then the
# one whose CodeView GUID the image in SMRAM carries, RELEASE (BoardSmm.debug) or DEBUG
# (DEBUG/BoardSmm.debug), whichever the platform packed.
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
import re
import stat
import struct
import uuid

import gdb
from gdb.FrameDecorator import FrameDecorator

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
PCD_PREFIX = "_gPcd_BinaryPatch_"  # EDK2's name for a patchable value in a binary
CONFIG_DEVICE_ID = 2  # the identifier's offset in the SPI controller's configuration mirror
PAGE = 0x1000
MAX_IMAGE_PAGES = 64
MAX_DEBUG_ENTRIES = 16
MAX_FILE = 16 << 20  # a debug file or image read whole: far more than BoardSmm's
SMRAM_SPAN = 32 << 20
CHUNK = 1 << 20


def _pe_headers(data):
    """The image base, the section table and the data directories of a PE32+ file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise gdb.GdbError("not a PE image")
    count = min(struct.unpack_from("<H", data, pe + 6)[0], 96)
    optional = pe + 24
    table = optional + struct.unpack_from("<H", data, pe + 20)[0]
    base = struct.unpack_from("<Q", data, optional + 24)[0]
    directories = min(struct.unpack_from("<I", data, optional + 108)[0], 16)
    dirs = [struct.unpack_from("<II", data, optional + 112 + 8 * d) for d in range(directories)]
    sections = [struct.unpack_from("<IIII", data, table + 40 * s + 8) for s in range(count)]
    return base, sections, dirs


def _codeview(read, dirs):
    """The CodeView (RSDS) record's GUID and PDB name, through read(rva, size), or None. A debug
    directory larger than a few entries, or past an SMM driver's size, is none of ours."""
    if len(dirs) <= 6 or dirs[6][1] == 0:
        return None
    rva, size = dirs[6]
    if size > MAX_DEBUG_ENTRIES * 28 or rva + size > MAX_IMAGE_PAGES * PAGE:
        return None
    entries = read(rva, size)
    for e in range(0, size - 27, 28):
        kind, length, address = struct.unpack_from("<III", entries, e + 12)
        if kind == 2 and 24 <= length <= PAGE:
            record = read(address, length)
            if record[:4] == b"RSDS":
                return record[4:20], record[24:].split(b"\0")[0].decode("ascii", "replace")
    return None


def _codeview_guid(read, dirs):
    found = _codeview(read, dirs)
    return found[0] if found else None


def _guid_text(guid):
    return str(uuid.UUID(bytes_le=guid)).upper()


MAX_NAME = 4096  # the longest symbol name read; the map's are far shorter


class _NameWithoutEnd(ValueError):
    pass


def _coff_symbols(data):
    """Name to RVA of each symbol in a PE file's COFF symbol table (the debug file's). The string
    table is split once, so that reading it is linear in its size whatever its names are."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    table, count = struct.unpack_from("<II", data, pe + 12)
    _, sections, _ = _pe_headers(data)
    if not table:
        return {}
    if table + 18 * count + 4 > len(data):
        raise ValueError("the symbol table passes the file's end")
    strings = table + 18 * count
    size = struct.unpack_from("<I", data, strings)[0]
    region = data[strings:strings + min(size, len(data) - strings)]
    names, at = {}, 4  # each whole name of the string table, by its offset
    for part in region[4:].split(b"\0")[:-1]:
        names[at] = part
        at += len(part) + 1
    symbols = {}
    for i in range(count):
        raw, value, section = struct.unpack_from("<8sIh", data, table + 18 * i)
        if raw[:4] == b"\0\0\0\0":
            offset = struct.unpack_from("<I", raw, 4)[0]
            raw = names.get(offset)
            if raw is None:  # inside another name, or in none
                end = region.find(b"\0", offset, offset + MAX_NAME)
                if end < 0 or offset < 4:
                    raise _NameWithoutEnd()
                raw = region[offset:end]
        if 0 < section <= len(sections):
            symbols[raw.rstrip(b"\0").decode("ascii", "replace")] = sections[section - 1][1] + value
    return symbols


def _argument(path):
    """A path as one argument of a gdb command that splits its arguments as a shell does: every
    space, quote and backslash escaped."""
    return re.sub(r"""([\\ "'])""", r"\\\1", path)


def _read_file(path):
    """The bytes of a regular file of at most MAX_FILE bytes; one line of error otherwise."""
    try:
        info = os.stat(path)
        if not stat.S_ISREG(info.st_mode):
            raise gdb.GdbError("%s is not a regular file" % path)
        if info.st_size > MAX_FILE:
            raise gdb.GdbError("%s is larger than %d MiB: not a debug file" % (path, MAX_FILE >> 20))
        with open(path, "rb") as f:
            return f.read(MAX_FILE + 1)
    except OSError as e:
        raise gdb.GdbError("cannot read %s: %s" % (path, e.strerror))


class _DebugFile:
    """The debug file: its preferred base, its CodeView GUID and its symbols' RVAs."""

    def __init__(self, path):
        data = _read_file(path)
        try:
            self._parse(data)
        except _NameWithoutEnd as e:
            raise gdb.GdbError("%s is not a PE debug file: a symbol's name has no end in its "
                               "string table" % path) from e
        except (struct.error, IndexError, ValueError) as e:
            raise gdb.GdbError("%s is not a PE debug file: its headers are cut short or damaged"
                               % path) from e

    def _parse(self, data):
        self.base, sections, dirs = _pe_headers(data)
        self.size = max((vaddr + vsize for vsize, vaddr, _, _ in sections), default=0)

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


def _pe32_of_file(data):
    """The PE32 section's image of a firmware file (a .ffs, as EDK2's build packs a module, its
    board values patched in), or the data as it is when it is no firmware file."""
    if data[:2] == b"MZ" or len(data) < 24 or int.from_bytes(data[20:23], "little") != len(data):
        return data
    at = 24
    while at + 4 <= len(data):
        size = int.from_bytes(data[at:at + 3], "little")
        if size < 4 or at + size > len(data):
            break
        if data[at + 3] == 0x10:  # EFI_SECTION_PE32
            return data[at + 4:at + size]
        at = (at + size + 3) & ~3
    return data


def _file_reader(path):
    """read(rva, size) over an image file, by its section table; a firmware file's PE32."""
    data = _pe32_of_file(_read_file(path))
    try:
        _, sections, _ = _pe_headers(data)
    except (struct.error, IndexError, ValueError) as e:
        raise gdb.GdbError("%s is not a PE image: its headers are cut short or damaged" % path) from e

    def read(rva, size):
        for vsize, vaddr, rawsize, rawptr in sections:
            if vaddr <= rva < vaddr + rawsize:
                return data[rawptr + rva - vaddr:rawptr + rva - vaddr + size]
        return b"\0" * size
    return read


def _memory(address, size):
    return bytes(gdb.selected_inferior().read_memory(address, size))


# A BoardSmm image found whose GUID no debug file tried carries: its base and GUID.
_strangers = []


def _ours(images, page):
    """The debug file of images whose GUID the loaded image at page carries, or None. An image
    that names BoardSmm's PDB with another GUID is noted in _strangers."""
    try:
        if _memory(page, 2) != b"MZ":
            return None
        _, _, dirs = _pe_headers(_memory(page, PAGE))
        found = _codeview(lambda rva, size: _memory(page + rva, size), dirs)
    except (gdb.error, gdb.MemoryError, gdb.GdbError, struct.error, IndexError, ValueError):
        return None
    if found is None:
        return None
    for image in images:
        if found[0] == image.guid:
            return image
    if found[1].endswith("BoardSmm.pdb"):
        _strangers.append((page, found[0]))
    return None


def _loaded_base(images, rip):
    """The base of the loaded image that holds rip, and its debug file among images; or None."""
    page = rip & ~(PAGE - 1)
    for _ in range(min(MAX_IMAGE_PAGES, page // PAGE + 1)):
        image = _ours(images, page)
        if image is not None:
            return page, image
        page -= PAGE
    return None


def _in_smm():
    try:
        return "SMM=1" in gdb.execute("monitor info registers", to_string=True)
    except gdb.error:
        return False


def _smram_base(images, rip):
    """An image's base in SMRAM around rip, read a chunk at a time, and its debug file; or None."""
    low = max(0, (rip & ~(CHUNK - 1)) - SMRAM_SPAN)
    for start in range(low, (rip & ~(CHUNK - 1)) + SMRAM_SPAN, CHUNK):
        for page in _mz_pages(start):
            image = _ours(images, page)
            if image is not None:
                return page, image
    return None


def _mz_pages(start):
    """The pages of the chunk at start that begin with MZ. A chunk that holds a page gdb cannot
    read (EDK2 2025.02's SMM page table leaves some unmapped) is read a page at a time."""
    try:
        chunk = _memory(start, CHUNK)
        return [start + o for o in range(0, CHUNK, PAGE) if chunk[o:o + 2] == b"MZ"]
    except (gdb.error, gdb.MemoryError):
        pass
    pages = []
    for page in range(start, start + CHUNK, PAGE):
        try:
            if _memory(page, 2) == b"MZ":
                pages.append(page)
        except (gdb.error, gdb.MemoryError):
            continue
    return pages


def _current_pc():
    return int(gdb.parse_and_eval("$pc")) & 0xFFFFFFFFFFFFFFFF


def _wait_for_image(images, values):
    """Continues to the image's device check or pad write, at the addresses values(name) gives;
    (its base and debug file, or None) and why the machine stopped: "found", "ended" or
    "interrupted". The pad write is watched as an access: gdb stops for a write watchpoint only
    when the value it reads there changes, and a register that reads back alike never does."""
    device_check = values("PcdSpiConfigMirror") + CONFIG_DEVICE_ID
    watches = [gdb.Breakpoint("*(unsigned short *)%#x" % device_check, gdb.BP_WATCHPOINT,
                              gdb.WP_READ, internal=True),
               gdb.Breakpoint("*(unsigned int *)%#x" % values("PcdSoftOffPadRegister"),
                              gdb.BP_WATCHPOINT, gdb.WP_ACCESS, internal=True)]
    stops = []
    noted = stops.append
    gdb.events.stop.connect(noted)
    try:
        gdb.execute("continue", to_string=True)
    except gdb.error:
        return None, "ended"
    finally:
        gdb.events.stop.disconnect(noted)
        for w in watches:
            if w.is_valid():
                w.delete()
    if gdb.selected_inferior().pid == 0:
        return None, "ended"
    ours = [w for stop in stops if isinstance(stop, gdb.BreakpointEvent) for w in stop.breakpoints]
    if not any(w in watches for w in ours):
        return None, "interrupted"
    return _loaded_base(images, _current_pc()), "found"


def _debug_files(path):
    """The debug files a path names: itself, or those of a build folder or package."""
    if not os.path.isdir(path):
        return [path]
    found = [os.path.join(path, *p) for p in (("BoardSmm.debug",), ("DEBUG", "BoardSmm.debug"))]
    found = [f for f in found if os.path.isfile(f)]
    if not found:
        raise gdb.GdbError("%s holds no BoardSmm.debug nor DEBUG/BoardSmm.debug" % path)
    return found


# Where the module lies in SMRAM once the command found it: [start, end), for the backtrace.
_module = []


class _CallerFrame(FrameDecorator):
    """The frame that called into the module from outside it: the SMM core or a dispatcher of
    its handlers, named as such."""

    def function(self):
        return ("BoardSmm's caller in the firmware: the SMM core, or the driver that dispatches "
                "its S5 handler (for its symbols, add-symbol-file that driver's .debug from the "
                "platform's build, at the base of the image this address lies in)")

    def filename(self):
        return None

    def frame_args(self):
        return None

    def frame_locals(self):
        return None


class _EndAtTheModule:
    """A backtrace through BoardSmm ends at its caller in the firmware: past it gdb has no unwind
    information and walks into zeros or junk."""

    def __init__(self):
        self.name, self.priority, self.enabled = "boardsmm", 100, True
        gdb.frame_filters[self.name] = self

    def filter(self, frames):
        return self._frames(frames)

    @staticmethod
    def _frames(frames):
        inside = False
        for frame in frames:
            pc = frame.inferior_frame().pc()
            if _module and _module[0] <= pc < _module[1]:
                inside = True
            elif inside:
                yield _CallerFrame(frame)
                return
            yield frame


_EndAtTheModule()


class BoardSmm(gdb.Command):
    """boardsmm [DEBUG [SOURCE_DIR [IMAGE]]]: finds BoardSmm in SMRAM and loads its symbols there.

DEBUG: a debug file, or a folder of them (default build/image): its BoardSmm.debug and
DEBUG/BoardSmm.debug, of which the command takes the one whose CodeView GUID the image in SMRAM
carries. SOURCE_DIR (where /BoardSmm in the debug information is) defaults to the checkout this
command comes from. IMAGE: the image the platform's build packed, with the board's values it
patched in (its .efi, or the firmware file, .ffs, EDK2 packed it into), whose SPI mirror and pad
register the command watches while it waits for the image; by default the debug files' own
values. With no argument, those of its last run in the session,
so that after a Ctrl-C "boardsmm" alone goes on as before."""

    def __init__(self):
        super().__init__("boardsmm", gdb.COMMAND_USER, gdb.COMPLETE_FILENAME)
        self.last = []

    def invoke(self, argument, from_tty):
        args = gdb.string_to_argv(argument) or self.last
        self.last = args
        paths = _debug_files(args[0] if args else os.path.join(SOURCE_ROOT, "build", "image"))
        sources = args[1] if len(args) > 1 else SOURCE_ROOT
        images = [_DebugFile(p) for p in paths]
        for path, image in zip(paths, images):
            image.path = path
            if image.guid is None:
                raise gdb.GdbError("%s has no CodeView record" % path)
        packed = _file_reader(args[2]) if len(args) > 2 else None
        if gdb.selected_inferior().pid == 0 or gdb.selected_thread() is None:
            raise gdb.GdbError("no target: connect to QEMU's gdb stub first (target remote ...)")
        del _strangers[:]
        found = _loaded_base(images, _current_pc())
        if found is None and _in_smm():
            found = _smram_base(images, _current_pc())
        source = ("the board's values of %s" % args[2] if packed else
                  "the debug file's defaults (give the image the platform's build packed, its "
                  "values patched in, as boardsmm's third argument)")
        watched = ""
        if found is None and not _strangers:
            values = lambda name: images[0].value(name, packed)  # noqa: E731
            watched = ("its SPI device identifier at %#x and its pad register at %#x, from %s"
                       % (values("PcdSpiConfigMirror") + CONFIG_DEVICE_ID,
                          values("PcdSoftOffPadRegister"), source))
            print("BoardSmm is not in view; continuing until it reads its SPI device identifier "
                  "at %#x (at its load) or writes its pad register at %#x (at S5 entry), from %s"
                  % (values("PcdSpiConfigMirror") + CONFIG_DEVICE_ID,
                     values("PcdSoftOffPadRegister"), source), flush=True)
            found, why = _wait_for_image(images, values)
            if why == "interrupted":
                raise gdb.GdbError("stopped before BoardSmm read its SPI device identifier or "
                                   "wrote its pad register: run boardsmm again to go on waiting")
        tried = ", ".join("%s (%s)" % (i.path, _guid_text(i.guid)) for i in images)
        if found is None and _strangers:
            base, guid = _strangers[0]
            raise gdb.GdbError("BoardSmm at %#x carries the CodeView GUID %s, which no debug file "
                               "tried carries: %s" % (base, _guid_text(guid), tried))
        if found is None:
            raise gdb.GdbError("BoardSmm not found: the virtual machine stopped, and while gdb "
                               "watched, no image with the GUID of %s read its SPI device "
                               "identifier or wrote its pad register (watched: %s)"
                               % (tried, watched or "nothing"))
        base, image = found
        offset = (base - image.base) & 0xFFFFFFFFFFFFFFFF
        _module[:] = [base, base + image.size]
        gdb.execute("add-symbol-file %s -o %#x" % (_argument(image.path), offset), to_string=True)
        # The sources are BoardSmm/... from the compilation directory /.
        for prefix in ("BoardSmm", "/BoardSmm"):
            gdb.execute("set substitute-path %s %s" % (prefix, _argument(sources)))
        print("BoardSmm at %#x: symbols from %s, sources from %s" % (base, image.path, sources))
        # The board's values as the image in SMRAM holds them: the platform's, once patched.
        loaded = lambda rva, size: _memory(base + rva, size)  # noqa: E731
        print("its pad register %#x, its SPI controller at %#x (mirror %#x)"
              % (image.value("PcdSoftOffPadRegister", loaded),
                 image.value("PcdSpiRegisterBase", loaded),
                 image.value("PcdSpiConfigMirror", loaded)))
        # The stop again, now with its function and source line.
        gdb.execute("frame")


BoardSmm()

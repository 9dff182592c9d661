"""Disc images: ISO 9660 in 2,048-byte or raw 2,352-byte sectors (a .cue
names its first data file).  Finds the boot executable that SYSTEM.CNF names
and the boot serial derived from its file name."""

import os
import re
import stat
import struct

from .errors import CodegenError

RAW_SECTOR = 2352
SYNC = b"\x00" + b"\xff" * 10 + b"\x00"
MAX_FILE = 8 * 1024 * 1024
# A directory extent larger than this is not from a real disc (the runtime's
# reader lists none larger either).
MAX_DIRECTORY = 1024 * 2048
# ISO 9660 nests directories at most 8 levels deep, the root being the first.
MAX_PATH_PARTS = 8


def open_regular(path, what):
    """A binary stream of path, which must be a regular file: opening a FIFO
    would wait for a writer for good, and a device may never end."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOCTTY", 0))
    except OSError as e:
        raise CodegenError("cannot open %s %s: %s" % (what, path, e.strerror)) from None
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        regular = False
    if not regular:
        os.close(fd)
        raise CodegenError("cannot open %s %s: not a regular file" % (what, path))
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb")


class Disc:
    def __init__(self, path):
        self.path = path
        self.image_path = image_of(path)
        self.f = open_regular(self.image_path, "disc image")
        try:
            self._read_volume()
        except BaseException:
            self.f.close()
            raise

    def _read_volume(self):
        self.size = os.fstat(self.f.fileno()).st_size
        self.directories = {}
        first = self.f.read(16)
        if self.size % RAW_SECTOR == 0 and first[:12] == SYNC:
            # Raw sectors are read as the runtime reads them: Mode 2 Form 1
            # user data at offset 24. A Mode 1 image has none there.
            self.raw = True
            self.data_offset = 24
            self.sectors = self.size // RAW_SECTOR
        else:
            self.raw = False
            self.data_offset = 0
            self.sectors = self.size // 2048
        pvd = self.sector(16)
        if pvd[0:6] != b"\x01CD001" or (self.raw and self._raw_mode(16) != 2):
            raise CodegenError("%s: no ISO 9660 volume descriptor at sector 16" % self.image_path)
        self.root = _dir_record(pvd, 156)

    def _raw_mode(self, lba):
        """The mode byte of a raw sector's header."""
        self.f.seek(lba * RAW_SECTOR + 15)
        mode = self.f.read(1)
        return mode[0] if mode else -1

    def close(self):
        self.f.close()

    def sector(self, lba):
        if lba >= self.sectors:
            raise CodegenError("%s: sector %d lies past the end of the image" % (self.image_path, lba))
        if self.raw:
            self.f.seek(lba * RAW_SECTOR + self.data_offset)
        else:
            self.f.seek(lba * 2048)
        data = self.f.read(2048)
        if len(data) != 2048:
            raise CodegenError("%s: sector %d is short" % (self.image_path, lba))
        return data

    def read_extent(self, lba, size):
        if size > MAX_FILE:
            raise CodegenError("%s: file of %d bytes is too large" % (self.image_path, size))
        out = bytearray()
        n = 0
        while len(out) < size:
            out += self.sector(lba + n)
            n += 1
        return bytes(out[:size])

    def list_dir(self, record):
        """The (name, record) entries of a directory, each directory read and
        parsed once however often a lookup passes it."""
        lba, size = record[0], record[1]
        key = (lba, size)
        if key not in self.directories:
            self.directories[key] = self._parse_dir(lba, size)
        return self.directories[key]

    def _parse_dir(self, lba, size):
        if size > MAX_DIRECTORY:
            raise CodegenError("%s: directory at sector %d of %d bytes is larger than %d bytes"
                               % (self.image_path, lba, size, MAX_DIRECTORY))
        data = self.read_extent(lba, size)
        entries = []
        pos = 0
        while pos < len(data):
            length = data[pos]
            if length == 0:
                pos = (pos // 2048 + 1) * 2048   # records do not cross sectors
                continue
            if pos + 33 > len(data) or length < 34:
                break
            name_len = data[pos + 32]
            name = data[pos + 33:pos + 33 + name_len]
            rec = _dir_record(data, pos)
            if name not in (b"\x00", b"\x01"):
                text = name.decode("latin-1").split(";")[0].upper()
                entries.append((text, rec))
            pos += length
        return entries

    def find(self, path):
        """A file by its path ('EXE\\MAIN.EXE' or 'SYSTEM.CNF'): bytes or None."""
        parts = [p for p in re.split(r"[\\/]", path) if p]
        if len(parts) > MAX_PATH_PARTS:
            raise CodegenError("%s: path %s is nested deeper than %d levels"
                               % (self.image_path, path, MAX_PATH_PARTS))
        record = self.root
        for n, part in enumerate(parts):
            hit = None
            for name, rec in self.list_dir(record):
                if name == part.upper():
                    hit = rec
                    break
            if hit is None:
                return None
            is_dir = bool(hit[2] & 2)
            if n < len(parts) - 1:
                if not is_dir:
                    return None
                record = hit
            else:
                if is_dir:
                    return None
                return self.read_extent(hit[0], hit[1])
        return None


def _dir_record(data, pos):
    lba = struct.unpack_from("<I", data, pos + 2)[0]
    size = struct.unpack_from("<I", data, pos + 10)[0]
    flags = data[pos + 25]
    return lba, size, flags


def image_of(path):
    """The data file of a disc: the image itself, or the first FILE of a cue sheet."""
    if not path.lower().endswith(".cue"):
        return path
    try:
        with open_regular(path, "cue sheet") as f:
            text = f.read().decode("utf-8", errors="replace")
    except OSError as e:
        raise CodegenError("cannot read cue sheet %s: %s" % (path, e.strerror)) from None
    for line in text.splitlines():
        m = re.match(r'\s*FILE\s+"?([^"]+?)"?\s+\w+\s*$', line)
        if m:
            return os.path.join(os.path.dirname(path), m.group(1))
    raise CodegenError("%s: the cue sheet names no FILE" % path)


def boot_path(system_cnf):
    """The boot file path of SYSTEM.CNF, without the device and version."""
    text = system_cnf[:2047].decode("latin-1")
    for line in text.splitlines():
        m = re.match(r"\s*BOOT\s*=\s*(.*)", line, re.I)
        if not m:
            continue
        value = m.group(1).strip()
        m2 = re.match(r"cdrom\d?:[\\/]*(.*)", value, re.I)
        if not m2:
            raise CodegenError("SYSTEM.CNF: BOOT value '%s' is not a cdrom: path" % value)
        return re.split(r"[;\s]", m2.group(1))[0]
    raise CodegenError("SYSTEM.CNF has no BOOT line")


def serial_of(path):
    """'SLUS_123.45' -> 'SLUS-12345'; None when the name is not of that form."""
    name = re.split(r"[\\/]", path)[-1]
    m = re.match(r"^([A-Z]{4})[_-]?(\d{3})\.?(\d{2})$", name.upper())
    if not m:
        return None
    return "%s-%s%s" % m.groups()


def read_boot_exe(path):
    """(exe bytes, boot file path, serial or None) of a disc image."""
    disc = Disc(path)
    try:
        cnf = disc.find("SYSTEM.CNF")
        if cnf is None:
            raise CodegenError("%s: no SYSTEM.CNF in the root directory" % path)
        boot = boot_path(cnf)
        exe = disc.find(boot)
        if exe is None:
            raise CodegenError("%s: SYSTEM.CNF boots %s, which is not on the disc" % (path, boot))
        return exe, boot, serial_of(boot)
    finally:
        disc.close()

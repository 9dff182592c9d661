"""Guest code images: a PS-X EXE or a 512 KiB BIOS ROM with its relocated
kernel and shell stretches.

An image is a list of regions; each maps run-time addresses (the addresses
guest code computes) to its bytes and to image addresses (where the bytes sit
in the file's own address space, KSEG1 0xBFCxxxxx for the BIOS).  Every code
address the finder and the emitter handle is canonical: the run-time address
in its region's own segment.
"""

import hashlib
import struct
import zlib

from .errors import CodegenError

EXE_HEADER_SIZE = 2048
BIOS_SIZE = 512 * 1024
ROM_PHYS = 0x1FC00000
ROM_KSEG1 = 0xBFC00000


class Region:
    def __init__(self, name, run_base, image_base, data):
        self.name = name
        self.run_base = run_base & 0xFFFFFFFF
        self.image_base = image_base & 0xFFFFFFFF
        self.data = data

    @property
    def size(self):
        return len(self.data)


class Image:
    """Base: regions plus the translation between the address spaces."""

    kind = None

    def __init__(self):
        self.regions = []

    def region_of(self, address):
        """Canonical (region, offset) of a run-time address, or None."""
        raise NotImplementedError

    def canonical(self, address):
        hit = self.region_of(address)
        if hit is None:
            return None
        region, off = hit
        return region.run_base + off

    def contains(self, address):
        return (address & 3) == 0 and self.region_of(address) is not None

    def word(self, address):
        region, off = self.region_of(address)
        return struct.unpack_from("<I", region.data, off)[0]

    def image_address(self, address):
        region, off = self.region_of(address)
        return (region.image_base + off) & 0xFFFFFFFF

    def name_address(self, address):
        """Address in generated names and dispatch keys."""
        raise NotImplementedError


class ExeImage(Image):
    """A PS-X EXE: one text region loaded at its destination address."""

    kind = "exe"

    def __init__(self, data, label="EXE"):
        super().__init__()
        if len(data) < EXE_HEADER_SIZE:
            raise CodegenError("%s: shorter than the 2,048-byte PS-X EXE header" % label)
        if data[:8] != b"PS-X EXE":
            raise CodegenError("%s: not a PS-X EXE (magic \"PS-X EXE\" missing)" % label)
        (self.entry_pc, self.gp, self.load_address, self.text_size) = struct.unpack_from("<4I", data, 0x10)
        self.stack_base, self.stack_size = struct.unpack_from("<2I", data, 0x30)
        if self.text_size == 0 or self.text_size % 4:
            raise CodegenError("%s: text size 0x%X is not a non-zero multiple of 4" % (label, self.text_size))
        if self.text_size > len(data) - EXE_HEADER_SIZE:
            raise CodegenError("%s: text size 0x%X runs past the end of the file (%d bytes)"
                               % (label, self.text_size, len(data)))
        phys = self.load_address & 0x1FFFFFFF
        if self.load_address & 3 or phys >= 0x200000 or phys + self.text_size > 0x200000:
            raise CodegenError("%s: load address 0x%08X / size 0x%X is not inside the 2 MiB RAM"
                               % (label, self.load_address, self.text_size))
        # Canonical form is KSEG0, the segment games run in.
        self.base = 0x80000000 | phys
        text = bytes(data[EXE_HEADER_SIZE:EXE_HEADER_SIZE + self.text_size])
        self.regions.append(Region("text", self.base, self.base, text))

    def region_of(self, address):
        phys = address & 0x1FFFFFFF
        if phys >= 0x800000:
            return None
        off = (phys & 0x1FFFFF) - (self.base & 0x1FFFFF)
        region = self.regions[0]
        if 0 <= off < region.size:
            return region, off
        return None

    def name_address(self, address):
        return 0x80000000 | (address & 0x1FFFFFFF)

    def text_pages(self):
        """Physical 8 KiB page window [lo, lo + span) of the text."""
        lo = (self.base & 0x1FFFFFFF) & ~0x1FFF
        hi = ((self.base & 0x1FFFFFFF) + self.regions[0].size + 0x1FFF) & ~0x1FFF
        return lo, hi - lo


class Window:
    """A stretch of the ROM that the BIOS copies to RAM and runs there."""

    def __init__(self, rom_off, run_base, size):
        self.rom_off = rom_off
        self.run_base = run_base & 0xFFFFFFFF
        self.size = size

    @property
    def ram_lo(self):
        return self.run_base & 0x1FFFFF


class BiosImage(Image):
    """A 512 KiB BIOS ROM with optional kernel and shell windows."""

    kind = "bios"

    def __init__(self, data, kernel=None, shell=None, label="BIOS"):
        super().__init__()
        if len(data) != BIOS_SIZE:
            raise CodegenError("%s: a BIOS ROM image is 524,288 bytes, this one is %d" % (label, len(data)))
        self.data = bytes(data)
        self.kernel = kernel
        self.shell = shell
        self.rom = Region("rom", ROM_KSEG1, ROM_KSEG1, self.data)
        self.regions.append(self.rom)
        self.kernel_region = self.shell_region = None
        for name, w in (("kernel", kernel), ("shell", shell)):
            if w is None or w.size == 0:
                continue
            if w.rom_off % 4 or w.size % 4 or w.rom_off + w.size > BIOS_SIZE:
                raise CodegenError("%s: %s window ROM 0x%X size 0x%X is not inside the ROM"
                                   % (label, name, w.rom_off, w.size))
            if (w.run_base & 0x1FFFFFFF) >= 0x200000 or w.ram_lo + w.size > 0x200000:
                raise CodegenError("%s: %s window run address 0x%08X is not in RAM" % (label, name, w.run_base))
            region = Region(name, w.run_base, ROM_KSEG1 + w.rom_off,
                            self.data[w.rom_off:w.rom_off + w.size])
            self.regions.append(region)
            if name == "kernel":
                self.kernel_region = region
            else:
                self.shell_region = region

    def _window_hit(self, window, region, rom_off=None, ram_off=None):
        if region is None:
            return None
        if rom_off is not None:
            off = rom_off - window.rom_off
        else:
            off = ram_off - window.ram_lo
        if 0 <= off < window.size:
            return region, off
        return None

    def region_of(self, address):
        phys = address & 0x1FFFFFFF
        if ROM_PHYS <= phys < ROM_PHYS + BIOS_SIZE:
            rom_off = phys - ROM_PHYS
            for w, r in ((self.kernel, self.kernel_region), (self.shell, self.shell_region)):
                hit = self._window_hit(w, r, rom_off=rom_off)
                if hit:
                    return hit
            return self.rom, rom_off
        if phys < 0x800000:
            ram_off = address & 0x1FFFFF
            for w, r in ((self.kernel, self.kernel_region), (self.shell, self.shell_region)):
                hit = self._window_hit(w, r, ram_off=ram_off)
                if hit:
                    return hit
        return None

    def name_address(self, address):
        """Dispatch key: kernel code by RAM offset, shell and ROM code by ROM
        physical address."""
        region, off = self.region_of(address)
        if region is self.kernel_region:
            return (region.run_base & 0x1FFFFF) + off
        return (region.image_base + off) & 0x1FFFFFFF

    # Image description of the backend record.
    def crc32(self):
        return zlib.crc32(self.data) & 0xFFFFFFFF

    def word_sum(self):
        return sum(struct.unpack("<%dI" % (BIOS_SIZE // 4), self.data)) & 0xFFFFFFFF

    def sha256(self):
        return hashlib.sha256(self.data).hexdigest()

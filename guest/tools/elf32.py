"""Minimal reader of 32-bit little-endian MIPS ELF files: sections (with
their load addresses) and symbols.  Used by the image and side-file tools
of the guest build."""

import struct

SHT_PROGBITS, SHT_SYMTAB, SHT_NOBITS = 1, 2, 8
SHF_ALLOC = 0x2
STT_FUNC = 2


class ElfError(Exception):
    pass


class Section:
    def __init__(self, name, type_, flags, addr, offset, size, data):
        self.name, self.type, self.flags = name, type_, flags
        self.addr, self.offset, self.size = addr, offset, size
        self.data = data
        self.lma = addr

    @property
    def loaded(self):
        return bool(self.flags & SHF_ALLOC) and self.type != SHT_NOBITS and self.size > 0


class Symbol:
    def __init__(self, name, value, size, kind, section):
        self.name, self.value, self.size, self.kind, self.section = name, value, size, kind, section


class Elf:
    def __init__(self, data, label="ELF"):
        if len(data) < 52 or data[:4] != b"\x7fELF":
            raise ElfError("%s: not an ELF file" % label)
        if data[4] != 1 or data[5] != 1:
            raise ElfError("%s: not a 32-bit little-endian ELF file" % label)
        (self.entry, phoff, shoff) = struct.unpack_from("<3I", data, 24)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from("<5H", data, 42)
        segs = []
        for i in range(phnum):
            p_type, p_off, p_vaddr, p_paddr, p_filesz, p_memsz = struct.unpack_from("<6I", data, phoff + i * phentsize)
            if p_type == 1:
                segs.append((p_vaddr, p_paddr, p_memsz))
        raw = []
        for i in range(shnum):
            f = struct.unpack_from("<10I", data, shoff + i * shentsize)
            raw.append(f)
        strtab = raw[shstrndx]

        def name_at(table, off):
            start = table[4] + off
            end = data.index(b"\0", start)
            return data[start:end].decode("ascii", "replace")

        self.sections = []
        for f in raw:
            name = name_at(strtab, f[0])
            body = data[f[4]:f[4] + f[5]] if f[1] != SHT_NOBITS else b""
            sec = Section(name, f[1], f[2], f[3], f[4], f[5], body)
            for vaddr, paddr, memsz in segs:
                if vaddr <= sec.addr < vaddr + memsz and sec.flags & SHF_ALLOC:
                    sec.lma = (paddr + sec.addr - vaddr) & 0xFFFFFFFF
                    break
            self.sections.append(sec)
        self.symbols = []
        for f in raw:
            if f[1] != SHT_SYMTAB:
                continue
            link = raw[f[6]]
            for off in range(f[4], f[4] + f[5], 16):
                st_name, st_value, st_size, st_info, _other, st_shndx = struct.unpack_from("<3IBBH", data, off)
                if not st_name:
                    continue
                sec = self.sections[st_shndx] if 0 < st_shndx < len(self.sections) else None
                self.symbols.append(Symbol(name_at(link, st_name), st_value, st_size, st_info & 0xF, sec))

    def symbol(self, name):
        for s in self.symbols:
            if s.name == name:
                return s
        return None

    def functions(self):
        """Function symbols, sorted by address, one per address."""
        seen = {}
        for s in self.symbols:
            if s.kind == STT_FUNC and s.section is not None and s.section.loaded:
                seen.setdefault(s.value, s)
        return [seen[a] for a in sorted(seen)]

    def lma_of(self, address):
        for sec in self.sections:
            if sec.loaded and sec.addr <= address < sec.addr + sec.size:
                return (sec.lma + address - sec.addr) & 0xFFFFFFFF
        return None


def load(path):
    with open(path, "rb") as f:
        return Elf(f.read(), path)

#!/usr/bin/env python3
"""PS-X EXE writer for the guest build.

  psx_exe.py elf PROGRAM.elf -o PROGRAM.exe [--stack ADDR] [--region TEXT]
  psx_exe.py raw TEXT.bin -o PROGRAM.exe --load ADDR --pc ADDR [--gp ADDR] [--stack ADDR]

The 2,048-byte header: "PS-X EXE" at 0, initial PC at 0x10, GP at 0x14,
text (destination) address at 0x18, text size at 0x1C (a multiple of
2,048; the text is zero-padded to it), BSS address and size at 0x28/0x2C,
stack base at 0x30, and the region text from 0x4C.  From an ELF, the text
is every loaded section from the lowest to the highest address, the PC is
the ELF entry, GP the symbol _gp (0 when absent) and the BSS the span
__bss_start..__bss_end when both symbols exist.
"""

import argparse
import struct
import sys

import elf32

HEADER_SIZE = 2048
MAGIC = b"PS-X EXE"
DEFAULT_STACK = 0x801FFF00
DEFAULT_REGION = "Sony Computer Entertainment Inc. for North America area"


def build_exe(text, load, pc, gp=0, stack=DEFAULT_STACK, bss=(0, 0), region=DEFAULT_REGION):
    """Returns the bytes of a PS-X EXE holding text loaded at load."""
    if load & 3 or pc & 3:
        raise ValueError("load address 0x%08X and PC 0x%08X must be word-aligned" % (load, pc))
    phys = load & 0x1FFFFFFF
    size = (len(text) + HEADER_SIZE - 1) // HEADER_SIZE * HEADER_SIZE
    if size == 0:
        raise ValueError("empty text")
    if phys + size > 0x200000:
        raise ValueError("text 0x%08X + 0x%X does not fit the 2 MiB RAM" % (load, size))
    region_bytes = region.encode("ascii")
    if 0x4C + len(region_bytes) >= HEADER_SIZE:
        raise ValueError("region text too long")
    header = bytearray(HEADER_SIZE)
    header[0:8] = MAGIC
    struct.pack_into("<4I", header, 0x10, pc, gp, load, size)
    struct.pack_into("<2I", header, 0x28, bss[0], bss[1])
    struct.pack_into("<2I", header, 0x30, stack, 0)
    header[0x4C:0x4C + len(region_bytes)] = region_bytes
    return bytes(header) + bytes(text) + bytes(size - len(text))


def text_of_elf(elf):
    """(load address, bytes) spanning the loaded sections of an ELF."""
    secs = [s for s in elf.sections if s.loaded]
    if not secs:
        raise ValueError("no loaded sections")
    lo = min(s.addr for s in secs)
    hi = max(s.addr + s.size for s in secs)
    image = bytearray(hi - lo)
    for s in secs:
        image[s.addr - lo:s.addr - lo + s.size] = s.data
    return lo, bytes(image)


def exe_from_elf(elf, stack=DEFAULT_STACK, region=DEFAULT_REGION):
    load, text = text_of_elf(elf)
    gp = elf.symbol("_gp")
    b0, b1 = elf.symbol("__bss_start"), elf.symbol("__bss_end")
    bss = (b0.value, b1.value - b0.value) if b0 and b1 and b1.value > b0.value else (0, 0)
    return build_exe(text, load, elf.entry, gp.value if gp else 0, stack, bss, region)


def _num(text):
    return int(text, 0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    e = sub.add_parser("elf")
    e.add_argument("input")
    r = sub.add_parser("raw")
    r.add_argument("input")
    r.add_argument("--load", type=_num, required=True)
    r.add_argument("--pc", type=_num, required=True)
    r.add_argument("--gp", type=_num, default=0)
    for p in (e, r):
        p.add_argument("-o", "--output", required=True)
        p.add_argument("--stack", type=_num, default=DEFAULT_STACK)
        p.add_argument("--region", default=DEFAULT_REGION)
    args = parser.parse_args(argv)
    try:
        if args.mode == "elf":
            data = exe_from_elf(elf32.load(args.input), args.stack, args.region)
        else:
            with open(args.input, "rb") as f:
                data = build_exe(f.read(), args.load, args.pc, args.gp, args.stack, region=args.region)
    except (OSError, ValueError, elf32.ElfError) as err:
        sys.stderr.write("psx_exe: %s\n" % err)
        return 1
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

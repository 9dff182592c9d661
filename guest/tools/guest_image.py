#!/usr/bin/env python3
"""Images and side files of the guest build.

  guest_image.py rom --elf bios.elf [--exe PROGRAM.exe] -o bios.bin
      the 512 KiB BIOS ROM from the ELF's load addresses, with the EXE (if
      any) in the ROM's EXE slot
  guest_image.py embed --bios bios.bin --exe PROGRAM.exe -o out.bin
      a copy of a BIOS ROM with the EXE slot filled
  guest_image.py bios-side --elf bios.elf -o bios_entries.txt
      the code generator's side file of the BIOS: layout directives and one
      entry line per function ("entry 0xRUNADDR  # name rom 0xROMADDR")
  guest_image.py exe-side --elf PROGRAM.elf -o PROGRAM_entries.txt
      the side file of a program: one entry line per function
  guest_image.py bios-symbols --elf bios.elf -o openbios_test_symbols.h
      a C header with the guest addresses host-side tests look at
  guest_image.py fill-symbols --elf PROGRAM.elf --template game.toml.in -o game.toml
      the template with every "@sym:NAME@" replaced by the symbol's address
      as eight hexadecimal digits
"""

import argparse
import re
import sys

import bios_layout as L
import elf32


class ImageError(Exception):
    pass


def rom_from_elf(elf):
    rom = bytearray(L.ROM_SIZE)
    for sec in elf.sections:
        if not sec.loaded:
            continue
        off = sec.lma - L.ROM_BASE
        if not 0 <= off <= L.ROM_SIZE - sec.size:
            raise ImageError("section %s (load address 0x%08X, 0x%X bytes) is outside the ROM"
                             % (sec.name, sec.lma, sec.size))
        rom[off:off + sec.size] = sec.data
    return rom


def embed(rom, exe):
    if len(rom) != L.ROM_SIZE:
        raise ImageError("a BIOS ROM is %d bytes, this one is %d" % (L.ROM_SIZE, len(rom)))
    if exe[:8] != b"PS-X EXE":
        raise ImageError("not a PS-X EXE")
    if len(exe) > L.ROM_EXE_SLOT_SIZE:
        raise ImageError("EXE of %d bytes does not fit the %d-byte slot" % (len(exe), L.ROM_EXE_SLOT_SIZE))
    out = bytearray(rom)
    slot = L.ROM_EXE_SLOT_OFF
    out[slot:slot + L.ROM_EXE_SLOT_SIZE] = bytes(exe) + bytes(L.ROM_EXE_SLOT_SIZE - len(exe))
    return out


def bios_side(elf):
    def need(name):
        sym = elf.symbol(name)
        if sym is None:
            raise ImageError("symbol %s missing from the BIOS" % name)
        return sym.value

    lines = [
        "# Test BIOS: layout and entry points for the code generator.",
        "image_id %s" % L.IMAGE_ID,
        "bundled 1",
        "kernel 0x%X 0x%08X 0x%X" % (L.ROM_KERNEL_OFF, L.KERNEL_RUN, L.KERNEL_WINDOW_SIZE),
        "shell 0x%X 0x%08X 0x%X" % (L.ROM_SHELL_OFF, L.SHELL_RUN, L.SHELL_WINDOW_SIZE),
        "shell_entry 0x%X" % (need("shell_entry") & 0x1FFFFFFF),
        "deliver_event_ret 0x%08X" % need("deliver_event_ret"),
    ]
    for fn in elf.functions():
        lines.append("entry 0x%08X  # %s rom 0x%08X" % (fn.value, fn.name, elf.lma_of(fn.value)))
    return "\n".join(lines) + "\n"


# Guest addresses of the BIOS that host-side tests read or compare with.
HEADER_SYMBOLS = (
    ("shell_run_count", "OPENBIOS_TEST_SHELL_RUN_COUNT", "u32 counting the shell's runs (0 after a boot skip)"),
    ("shell_entry", "OPENBIOS_TEST_SHELL_ENTRY", "shell entry (run address)"),
    ("deliver_event_ret", "OPENBIOS_TEST_DELIVER_EVENT_RET", "return address of event callbacks"),
    ("kexc_handler", "OPENBIOS_TEST_EXCEPTION_HANDLER", "kernel exception handler"),
    ("kernel_return_from_exception", "OPENBIOS_TEST_RETURN_FROM_EXCEPTION", "resumes the current TCB"),
    ("k_deliver_event", "OPENBIOS_TEST_DELIVER_EVENT", "B0:07 in the kernel"),
    ("k_open_event", "OPENBIOS_TEST_OPEN_EVENT", "B0:08 in the kernel"),
)


def bios_symbols(elf):
    lines = ["/* Guest addresses of the test BIOS, written by guest/tools/guest_image.py",
             " * from the BIOS ELF at build time. */",
             "#ifndef OPENBIOS_TEST_SYMBOLS_H", "#define OPENBIOS_TEST_SYMBOLS_H", ""]
    for sym_name, macro, what in HEADER_SYMBOLS:
        sym = elf.symbol(sym_name)
        if sym is None:
            raise ImageError("symbol %s missing from the BIOS" % sym_name)
        lines.append("#define %-40s 0x%08Xu /* %s */" % (macro, sym.value, what))
    lines += ["", "#endif"]
    return "\n".join(lines) + "\n"


def exe_side(elf):
    lines = ["# Entry points of a guest test program for the code generator."]
    for fn in elf.functions():
        lines.append("entry 0x%08X  # %s" % (fn.value, fn.name))
    return "\n".join(lines) + "\n"


def fill_symbols(elf, text):
    def address(match):
        sym = elf.symbol(match.group(1))
        if sym is None:
            raise ImageError("symbol %s missing from the program" % match.group(1))
        return "%08X" % sym.value
    return re.sub(r"@sym:([A-Za-z_][A-Za-z0-9_]*)@", address, text)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("rom")
    r.add_argument("--elf", required=True)
    r.add_argument("--exe")
    e = sub.add_parser("embed")
    e.add_argument("--bios", required=True)
    e.add_argument("--exe", required=True)
    b = sub.add_parser("bios-side")
    b.add_argument("--elf", required=True)
    x = sub.add_parser("exe-side")
    x.add_argument("--elf", required=True)
    h = sub.add_parser("bios-symbols")
    h.add_argument("--elf", required=True)
    f = sub.add_parser("fill-symbols")
    f.add_argument("--elf", required=True)
    f.add_argument("--template", required=True)
    for p in (r, e, b, x, h, f):
        p.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)
    try:
        if args.mode == "rom":
            out = rom_from_elf(elf32.load(args.elf))
            if args.exe:
                out = embed(out, _read(args.exe))
        elif args.mode == "embed":
            out = embed(_read(args.bios), _read(args.exe))
        elif args.mode == "bios-side":
            out = bios_side(elf32.load(args.elf)).encode()
        elif args.mode == "bios-symbols":
            out = bios_symbols(elf32.load(args.elf)).encode()
        elif args.mode == "fill-symbols":
            out = fill_symbols(elf32.load(args.elf), _read(args.template).decode()).encode()
        else:
            out = exe_side(elf32.load(args.elf)).encode()
    except (OSError, ImageError, elf32.ElfError) as err:
        sys.stderr.write("guest_image: %s\n" % err)
        return 1
    with open(args.output, "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

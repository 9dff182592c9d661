#!/usr/bin/env python3
"""Static checks of the built guest images: the test BIOS's layout, vectors,
trampolines and kernel-call targets, what its code may and may not touch,
and the PS-X EXEs of the test programs with the BIOS images that boot
them.  Paths come from the environment set by ctest."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.environ["GUEST_TOOLS"])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

import bios_layout as L  # noqa: E402
import elf32  # noqa: E402


def _paths(var):
    return [p for p in os.environ.get(var, "").split(",") if p]


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def word(data, off):
    return struct.unpack_from("<I", data, off)[0]


def sext16(v):
    return v - 0x10000 if v & 0x8000 else v


BIOS = _read(os.environ["GUEST_BIOS_BIN"])
BIOS_ELF = elf32.load(os.environ["GUEST_BIOS_ELF"])
EXES = _paths("GUEST_TEST_EXES")
TEST_BIOSES = _paths("GUEST_TEST_BIOSES")
TEST_ELFS = _paths("GUEST_TEST_ELFS")


def sym(name, elf=BIOS_ELF):
    s = elf.symbol(name)
    assert s is not None, "symbol %s missing" % name
    return s.value


def section(name, elf=BIOS_ELF):
    for s in elf.sections:
        if s.name == name:
            return s
    raise AssertionError("section %s missing" % name)


def rom_word(address):
    return word(BIOS, (address & 0x1FFFFFFF) - 0x1FC00000)


def function_words(elf):
    """(address, word) of every instruction inside a function symbol's range."""
    out = []
    for fn in elf.functions():
        sec = fn.section
        for a in range(fn.value, fn.value + fn.size, 4):
            out.append((a, word(sec.data, a - sec.addr)))
    return out


# Instruction fields.
def op(w):
    return w >> 26


def rs(w):
    return (w >> 21) & 31


def rt(w):
    return (w >> 16) & 31


def funct(w):
    return w & 63


LOADS = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26}
STORES = {0x28, 0x29, 0x2A, 0x2B, 0x2E}


def not_mips1(w):
    """Name of a non-MIPS-I (or non-R3000A) form, else None."""
    o = op(w)
    if o in (0x14, 0x15, 0x16, 0x17):
        return "branch-likely"
    if o in (0x30, 0x38):
        return "LL/SC"
    if o == 0x1C:
        return "SPECIAL2"
    if o in (0x35, 0x3D, 0x31, 0x39):
        return "COP1 load/store"
    if o == 0 and funct(w) in (0x0A, 0x0B, 0x0F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x36):
        return "MOVZ/MOVN/SYNC/trap"
    if o == 1 and rt(w) in (0x02, 0x03, 0x12, 0x13, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0E):
        return "REGIMM likely/trap"
    return None


def reads(w):
    """General registers an instruction reads (approximate, conservative)."""
    o = op(w)
    if o == 0:
        f = funct(w)
        if f in (0x00, 0x02, 0x03):
            return {rt(w)}
        if f in (0x10, 0x12, 0x0C, 0x0D):
            return set()
        if f in (0x08, 0x09, 0x11, 0x13):
            return {rs(w)}
        return {rs(w), rt(w)}
    if o == 1:
        return {rs(w)}
    if o in (2, 3, 0x0F):
        return set()
    if o in (0x04, 0x05) or o in STORES or o in (0x22, 0x26):
        return {rs(w), rt(w)}
    if o == 0x10 and rs(w) == 4:
        return {rt(w)}
    if o in (0x10, 0x12):
        return set()
    return {rs(w)}


class BiosLayoutTest(unittest.TestCase):
    def test_image_size_of_every_bios(self):
        for path in [os.environ["GUEST_BIOS_BIN"]] + TEST_BIOSES:
            with self.subTest(path=path):
                self.assertEqual(os.path.getsize(path), 524288)

    def test_reset_vector_starts_the_boot_code(self):
        self.assertEqual(BIOS_ELF.entry, L.ROM_BASE)
        self.assertEqual(sym("_start"), L.ROM_BASE)
        self.assertNotEqual(word(BIOS, 0), 0)
        target = sym("rom_reset")
        jumps = [word(BIOS, i * 4) for i in range(8) if op(word(BIOS, i * 4)) == 2]
        self.assertIn(target, [(L.ROM_BASE & 0xF0000000) | ((w & 0x3FFFFFF) << 2) for w in jumps])

    def test_stretches_are_stored_where_they_are_copied_from(self):
        for name, rom_off, run, window in ((".kernel", L.ROM_KERNEL_OFF, L.KERNEL_RUN, L.KERNEL_WINDOW_SIZE),
                                           (".shell", L.ROM_SHELL_OFF, L.SHELL_RUN, L.SHELL_WINDOW_SIZE)):
            with self.subTest(stretch=name):
                sec = section(name)
                self.assertEqual(sec.addr, run)
                self.assertEqual(sec.lma, L.ROM_BASE + rom_off)
                self.assertLessEqual(sec.size, window)
                self.assertGreater(sec.size, 0)
                self.assertEqual(BIOS[rom_off:rom_off + sec.size], sec.data)

    def test_kernel_and_shell_code_lie_in_their_windows(self):
        for fn in BIOS_ELF.functions():
            with self.subTest(function=fn.name):
                a = fn.value
                in_rom = L.ROM_BASE <= a < L.ROM_BASE + L.ROM_SIZE
                in_kernel = L.KERNEL_RUN <= a and a + fn.size <= L.KERNEL_RUN + L.KERNEL_WINDOW_SIZE
                in_shell = L.SHELL_RUN <= a and a + fn.size <= L.SHELL_RUN + L.SHELL_WINDOW_SIZE
                self.assertTrue(in_rom or in_kernel or in_shell, "0x%08X" % a)
        self.assertEqual(sym("shell_entry"), L.SHELL_RUN)

    def test_exe_slot_of_the_base_image_is_empty(self):
        slot = BIOS[L.ROM_EXE_SLOT_OFF:L.ROM_EXE_SLOT_OFF + L.ROM_EXE_SLOT_SIZE]
        self.assertEqual(slot, bytes(len(slot)))


class VectorTest(unittest.TestCase):
    """The low-RAM vectors as the boot code copies them from the ROM."""

    def setUp(self):
        self.base = sym("__lowvec_rom")
        self.assertEqual(sym("__lowvec_size"), 0x50)
        self.assertEqual(section(".lowvec").addr, 0x80000080)

    def ram_word(self, address):
        return rom_word(self.base + address - 0x80)

    def decode(self, address, reg):
        w0, w1, w2, w3 = (self.ram_word(address + 4 * i) for i in range(4))
        self.assertEqual(w0 >> 16, 0x3C00 | reg, "LUI of register %d at 0x%X" % (reg, address))
        self.assertEqual(w1 >> 16, 0x2400 | (reg << 5) | reg, "ADDIU of register %d at 0x%X" % (reg, address))
        self.assertEqual(w2, (reg << 21) | 8, "JR at 0x%X" % (address + 8))
        self.assertEqual(w3, 0, "NOP at 0x%X" % (address + 12))
        return ((w0 << 16) + sext16(w1 & 0xFFFF)) & 0xFFFFFFFF

    def test_kernel_call_trampolines(self):
        # The three vectors use t0 (r8), in the form the runtime emulates.
        for address, target in ((0xA0, "kcall_a0"), (0xB0, "kcall_b0"), (0xC0, "kcall_c0")):
            with self.subTest(vector=hex(address)):
                self.assertEqual(self.decode(address, 8), sym(target))
                self.assertTrue(L.KERNEL_RUN <= sym(target) < L.KERNEL_RUN + L.KERNEL_WINDOW_SIZE)

    def test_exception_vector(self):
        handler = self.decode(0x80, 26)
        self.assertEqual(handler, sym("kexc_handler"))
        self.assertTrue(L.KERNEL_RUN <= handler < L.KERNEL_RUN + L.KERNEL_WINDOW_SIZE)
        self.assertEqual((self.ram_word(0x84) >> 16) & 31, 26)   # the register the runtime sets

    def test_rom_vector_reaches_the_same_handler(self):
        w0, w1 = rom_word(0xBFC00180), rom_word(0xBFC00184)
        self.assertEqual(((w0 << 16) + sext16(w1 & 0xFFFF)) & 0xFFFFFFFF, sym("kexc_handler"))

    def test_b0_table_targets(self):
        table = sym("kernel_b0_table")
        rom = BIOS_ELF.lma_of(table)
        want = {0x07: "k_deliver_event", 0x08: "k_open_event", 0x09: "k_close_event", 0x0B: "k_test_event",
                0x0C: "k_enable_event", 0x0D: "k_disable_event", 0x0E: "k_open_thread",
                0x0F: "k_close_thread", 0x10: "k_change_thread", 0x17: "kernel_return_from_exception"}
        for number, name in want.items():
            with self.subTest(function=hex(number)):
                self.assertEqual(rom_word(rom + 4 * number), sym(name))


class WhatTheCodeTouchesTest(unittest.TestCase):
    def code(self):
        return function_words(BIOS_ELF)

    def test_only_mips1_instructions(self):
        elfs = [BIOS_ELF] + [elf32.load(p) for p in TEST_ELFS]
        for elf in elfs:
            for a, w in function_words(elf):
                bad = not_mips1(w)
                if bad:
                    self.fail("%s at 0x%08X (0x%08X)" % (bad, a, w))

    def test_direct_calls_reach_function_entries(self):
        # A JAL or J to an address that is no function start (a data buffer,
        # the middle of a routine) is code the generator cannot find.
        for elf in [BIOS_ELF] + [elf32.load(p) for p in TEST_ELFS]:
            starts = {fn.value for fn in elf.functions()}
            for fn in elf.functions():
                sec = fn.section
                for a in range(fn.value, fn.value + fn.size, 4):
                    w = word(sec.data, a - sec.addr)
                    if op(w) == 3:
                        target = ((a + 4) & 0xF0000000) | ((w & 0x3FFFFFF) << 2)
                        self.assertIn(target, starts, "JAL at 0x%08X" % a)

    def test_event_calls_leave_the_callers_stack_alone(self):
        # The runtime may carry these calls out itself; the kernel's own code
        # must leave the same RAM behind, so it never touches the stack.
        for name in ("k_deliver_event", "k_open_event", "k_close_event", "k_test_event",
                     "k_enable_event", "k_disable_event", "kcall_b0"):
            fn = BIOS_ELF.symbol(name)
            with self.subTest(function=name):
                for a in range(fn.value, fn.value + fn.size, 4):
                    w = word(fn.section.data, a - fn.section.addr)
                    uses_sp = (op(w) in LOADS | STORES and rs(w) == 29) or \
                              (op(w) in (0x08, 0x09) and rt(w) == 29) or (op(w) == 0 and (w >> 11) & 31 == 29)
                    self.assertFalse(uses_sp, "0x%08X" % a)

    def test_load_delay_slots_are_respected(self):
        for elf in [BIOS_ELF] + [elf32.load(p) for p in TEST_ELFS]:
            words = dict(function_words(elf))
            for a, w in words.items():
                if op(w) not in LOADS or rt(w) == 0 or (a + 4) not in words:
                    continue
                nxt = words[a + 4]
                if op(w) in (0x22, 0x26) and op(nxt) in (0x22, 0x26) and rt(nxt) == rt(w):
                    continue                      # LWL/LWR pairs merge into one register
                self.assertNotIn(rt(w), reads(nxt), "load at 0x%08X used by the next instruction" % a)

    def test_nothing_is_stored_at_0x48(self):
        # No loaded section covers the sentinel word, and no store's address
        # resolves to it through a LUI-set base or r0.
        for sec in BIOS_ELF.sections:
            if sec.flags & elf32.SHF_ALLOC:
                lo, hi = sec.addr & 0x1FFFFFFF, (sec.addr & 0x1FFFFFFF) + sec.size
                self.assertFalse(lo <= 0x48 < hi, sec.name)
        known = {0: 0}
        for a, w in self.code():
            o = op(w)
            if o in STORES and rs(w) in known:
                ea = (known[rs(w)] + sext16(w & 0xFFFF)) & 0x1FFFFFFF
                self.assertNotEqual(ea & (0x1FFFFF if ea < 0x800000 else 0x1FFFFFFF), 0x48,
                                    "store at 0x%08X" % a)
            if o == 0x0F:
                known[rt(w)] = (w & 0xFFFF) << 16
            elif o in (0x09, 0x0D) and rs(w) == rt(w) and rt(w) in known:
                known[rt(w)] = (known[rt(w)] + sext16(w & 0xFFFF)) if o == 9 else (known[rt(w)] | (w & 0xFFFF))
            elif o in LOADS or o in (0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E):
                known.pop(rt(w), None)
            elif o == 0:
                known.pop((w >> 11) & 31, None)
            known[0] = 0

    def test_no_code_at_store_filter_pcs(self):
        ranges = [(BIOS_ELF.lma_of(fn.value), fn.size, fn.name) for fn in BIOS_ELF.functions()]
        for image_path in [os.environ["GUEST_BIOS_BIN"]] + TEST_BIOSES:
            image = _read(image_path)
            for pc in L.STORE_FILTER_ROM_PCS:
                with self.subTest(image=os.path.basename(image_path), pc=hex(pc)):
                    self.assertEqual(word(image, pc - L.ROM_BASE), 0)
                    for lo, size, name in ranges:
                        self.assertFalse(lo <= pc < lo + size, "inside %s" % name)
        for path in TEST_ELFS:
            for fn in elf32.load(path).functions():
                for pc in L.STORE_FILTER_RAM_PCS:
                    self.assertFalse(fn.value <= pc < fn.value + fn.size, "%s: %s" % (path, fn.name))


class SideFileTest(unittest.TestCase):
    def setUp(self):
        try:
            from sdk.codegen import sidefile
        except ImportError:
            self.skipTest("code generator sources not present")
        with open(os.environ["GUEST_BIOS_ENTRIES"], encoding="utf-8") as f:
            self.side = sidefile.parse(f.read())

    def test_layout_directives(self):
        s = self.side
        self.assertEqual((s.kernel.rom_off, s.kernel.run_base, s.kernel.size),
                         (L.ROM_KERNEL_OFF, L.KERNEL_RUN, L.KERNEL_WINDOW_SIZE))
        self.assertEqual((s.shell.rom_off, s.shell.run_base, s.shell.size),
                         (L.ROM_SHELL_OFF, L.SHELL_RUN, L.SHELL_WINDOW_SIZE))
        self.assertEqual(s.shell_entry_phys, 0x30000)
        self.assertEqual(s.image_id, "OPENBIOS")
        self.assertTrue(s.bundled)

    def test_deliver_event_ret_follows_the_callback_call(self):
        ret = self.side.deliver_event_ret
        fn = BIOS_ELF.symbol("k_deliver_event")
        self.assertTrue(fn.value < ret < fn.value + fn.size)
        jalr = rom_word(BIOS_ELF.lma_of(ret - 8))
        self.assertEqual((op(jalr), funct(jalr), (jalr >> 11) & 31), (0, 0x09, 31))

    def test_every_function_is_an_entry(self):
        self.assertEqual(sorted(self.side.entries), [fn.value for fn in BIOS_ELF.functions()])
        for name in ("_start", "rom_exception_vector", "kexc_handler", "shell_entry", "k_open_event"):
            self.assertIn(sym(name), self.side.entries)


class ProgramImageTest(unittest.TestCase):
    def test_exe_headers(self):
        self.assertEqual(len(EXES), len(TEST_ELFS))
        for exe_path, elf_path in zip(EXES, TEST_ELFS):
            with self.subTest(program=os.path.basename(exe_path)):
                exe, elf = _read(exe_path), elf32.load(elf_path)
                self.assertEqual(exe[:8], b"PS-X EXE")
                pc, gp, load, size = struct.unpack_from("<4I", exe, 0x10)
                self.assertEqual(pc, elf.entry)
                # Programs load at 0x80010000; the straight run, too large for
                # the space below the BIOS shell's window, above it.
                large = os.path.basename(exe_path) == "long_run.exe"
                self.assertEqual(load, 0x80050000 if large else 0x80010000)
                self.assertEqual(gp, 0)
                self.assertEqual(size % 2048, 0)
                self.assertEqual(len(exe), 2048 + size)
                self.assertTrue(load <= pc < load + size)
                bss_addr, bss_size = struct.unpack_from("<2I", exe, 0x28)
                span = sym("__bss_end", elf) - sym("__bss_start", elf)
                self.assertEqual((bss_addr, bss_size), (sym("__bss_start", elf), span) if span else (0, 0))
                self.assertEqual(struct.unpack_from("<I", exe, 0x30)[0], 0x801FFF00)
                self.assertTrue(exe[0x4C:].startswith(b"Sony Computer Entertainment Inc. for"))
                text = section(".text", elf)
                self.assertEqual(exe[2048 + text.addr - load:2048 + text.addr - load + text.size], text.data)
                if not large:
                    self.assertLessEqual(len(exe), L.ROM_EXE_SLOT_SIZE)

    def test_program_bios_differs_from_the_base_only_in_the_slot(self):
        self.assertEqual(len(TEST_BIOSES), len(EXES))
        lo, hi = L.ROM_EXE_SLOT_OFF, L.ROM_EXE_SLOT_OFF + L.ROM_EXE_SLOT_SIZE
        for bios_path, exe_path in zip(TEST_BIOSES, EXES):
            with self.subTest(program=os.path.basename(exe_path)):
                image, exe = _read(bios_path), _read(exe_path)
                if len(exe) > L.ROM_EXE_SLOT_SIZE:
                    # Boots from its disc: the BIOS with the slot left empty.
                    self.assertEqual(image, BIOS)
                    continue
                self.assertEqual(image[:lo], BIOS[:lo])
                self.assertEqual(image[hi:], BIOS[hi:])
                self.assertEqual(image[lo:lo + len(exe)], exe)
                self.assertEqual(image[lo + len(exe):hi], bytes(hi - lo - len(exe)))


if __name__ == "__main__":
    unittest.main()

"""Generated units compile with gcc -Wall -Werror and with tcc, and the
compiled code computes what the MIPS code computes: a guest program is
translated, linked with a stub runtime and run, and its mailbox is read."""

import os
import shutil
import subprocess
import tempfile
import unittest

from gen_support import A, HERE, ROOT, bios_files, game_files, generator

HARNESS = os.path.join(HERE, "harness")
MAILBOX = 0x80020000
GCC = shutil.which("gcc")
TCC = shutil.which("tcc")
WARN = ["-std=c11", "-Wall", "-Wextra", "-Werror"]


def compile_c(compiler, sources, out, extra=()):
    cmd = [compiler] + (WARN if "gcc" in compiler else ["-Wall", "-Werror"]) + \
        ["-I" + ROOT, "-I" + HARNESS] + list(extra) + ["-o", out] + sources
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (" ".join(cmd), res.stderr[-4000:]))


def guest_program():
    """Mailbox words and the values the R3000A leaves in them."""
    a = A.Asm()
    expect = []

    def store(reg):
        a.emit(A.sw(reg, 4 * len(expect), "s0"))

    def check(reg, value):
        store(reg)
        expect.append(value & 0xFFFFFFFF)

    a.emit(A.addiu("sp", "sp", -16), A.sw("ra", 12, "sp"), A.lui("s0", MAILBOX >> 16))
    # A call and a counted loop.
    a.emit(A.addiu("a0", "zero", 10))
    a.jal("sum")
    a.emit(A.NOP)
    check("v0", 55)
    # Division edge cases and multiplication.
    a.emit(A.addiu("t0", "zero", -5), A.div("t0", "zero"), A.mflo("t1"))
    check("t1", 1)
    a.emit(A.mfhi("t1"))
    check("t1", -5)
    a.emit(A.lui("t0", 0x8000), A.addiu("t1", "zero", -1), A.div("t0", "t1"), A.mflo("t2"))
    check("t2", 0x80000000)
    a.emit(A.mfhi("t2"))
    check("t2", 0)
    a.emit(A.divu("t0", "zero"), A.mflo("t2"))
    check("t2", 0xFFFFFFFF)
    a.emit(A.addiu("t0", "zero", -3), A.addiu("t1", "zero", 7), A.mult("t0", "t1"), A.mflo("t2"))
    check("t2", -21)
    a.emit(A.mfhi("t2"))
    check("t2", 0xFFFFFFFF)
    a.emit(A.multu("t0", "t1"), A.mfhi("t2"))
    check("t2", 6)
    # Unaligned words through LWL/LWR and SWL/SWR.
    a.emit(A.lui("t0", 0x4433), A.ori("t0", "t0", 0x2211), A.sw("t0", 0x100, "s0"),
           A.lui("t0", 0x8877), A.ori("t0", "t0", 0x6655), A.sw("t0", 0x104, "s0"),
           A.lwl("t3", 0x104, "s0"), A.lwr("t3", 0x101, "s0"))
    check("t3", 0x55443322)
    a.emit(A.lui("t4", 0xAABB), A.ori("t4", "t4", 0xCCDD), A.swl("t4", 0x106, "s0"), A.swr("t4", 0x103, "s0"),
           A.lw("t5", 0x100, "s0"))
    check("t5", 0xDD332211)
    a.emit(A.lw("t5", 0x104, "s0"))
    check("t5", 0x88AABBCC)
    # Byte and halfword loads extend.
    a.emit(A.lb("t6", 0x107, "s0"))
    check("t6", -120)
    a.emit(A.lhu("t6", 0x106, "s0"))
    check("t6", 0x88AA)
    a.emit(A.sh("t4", 0x108, "s0"), A.sb("t4", 0x10A, "s0"), A.lw("t6", 0x108, "s0"))
    check("t6", 0x00DDCCDD)
    # Shifts and compares.
    a.emit(A.lui("t0", 0x8000), A.sra("t1", "t0", 4))
    check("t1", 0xF8000000)
    a.emit(A.srl("t1", "t0", 4))
    check("t1", 0x08000000)
    a.emit(A.addiu("t2", "zero", 33), A.sllv("t1", "t0", "t2"))
    check("t1", 0)
    a.emit(A.slt("t1", "t0", "zero"))
    check("t1", 1)
    a.emit(A.sltu("t1", "t0", "zero"))
    check("t1", 0)
    a.emit(A.sltiu("t1", "zero", -1))
    check("t1", 1)
    # Branch in a delay-slot order: the branch reads t7 before its slot changes it.
    a.emit(A.addiu("t7", "zero", 1), A.addiu("t8", "zero", 0))
    a.branch(A.bne, "t7", "zero", "taken")
    a.emit(A.addiu("t7", "zero", 0))
    a.emit(A.addiu("t8", "zero", 99))            # skipped
    a.label("taken")
    a.emit(A.addiu("t8", "t8", 5))
    check("t8", 5)
    check("t7", 0)
    # BLTZAL links even when not taken; JALR calls through a register.
    a.emit(A.addiu("t0", "zero", 1))
    a.branch(A.bltzal, "t0", "sum")
    a.emit(A.NOP)
    a.emit(A.addiu("a0", "zero", 3))
    a.la("t9", "sum")
    a.emit(A.jalr("ra", "t9"), A.NOP)
    check("v0", 6)
    # RFE pops the interrupt/kernel stack and keeps bits 4 and 5.
    a.emit(A.addiu("t0", "zero", 0x3C), A.mtc0("t0", 12), A.rfe(), A.mfc0("t1", 12))
    check("t1", 0x3F)
    # JAL into a routine that falls into the next entry.
    a.jal("falls")
    a.emit(A.addiu("v1", "zero", 0))
    check("v1", 7)
    a.emit(A.lw("ra", 12, "sp"), A.addiu("sp", "sp", 16), A.jr("ra"), A.NOP)
    a.label("sum")
    a.emit(A.or_("v0", "zero", "zero"))
    a.label("sum_loop")
    a.emit(A.addu("v0", "v0", "a0"), A.addiu("a0", "a0", -1))
    a.branch(A.bgtz, "a0", "sum_loop")
    a.emit(A.NOP)
    a.emit(A.jr("ra"), A.NOP)
    a.label("falls")
    a.emit(A.addiu("v1", "v1", 3))
    a.label("next_entry")
    a.emit(A.addiu("v1", "v1", 4), A.jr("ra"), A.NOP)
    side = "entry 0x%08X\n" % a.labels["next_entry"]
    return a.words(), side, expect


class RunGeneratedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sdk-run-")
        words, side, cls.expect = guest_program()
        files, _ = game_files(words, side, units=2)
        generator.write_files(cls.tmp, files)
        cls.sources = [os.path.join(cls.tmp, n) for n in sorted(files)]
        cls.exe = os.path.join(cls.tmp, "guest.exe")
        with open(cls.exe, "wb") as f:
            f.write(A.make_exe(words))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_guest(self, compiler, flags):
        binary = os.path.join(self.tmp, "run-" + os.path.basename(compiler))
        compile_c(compiler, self.sources + [os.path.join(HARNESS, "stub_runtime.c"),
                                            os.path.join(HARNESS, "run_main.c")], binary, flags)
        res = subprocess.run([binary, self.exe, hex(MAILBOX), str(len(self.expect))],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        values = dict(line.split("=") for line in res.stdout.split())
        return values

    def check_mailbox(self, values):
        got = [int(values["m%d" % i], 16) for i in range(len(self.expect))]
        for i, (g, e) in enumerate(zip(got, self.expect)):
            self.assertEqual(g, e, "mailbox word %d: 0x%08X, expected 0x%08X" % (i, g, e))
        self.assertEqual(values["defer"], "0")
        self.assertGreater(int(values["cycles"]), 100)

    @unittest.skipUnless(GCC, "gcc missing")
    def test_gcc_build_computes_the_guest_results(self):
        self.check_mailbox(self.run_guest(GCC, ["-O2"]))

    @unittest.skipUnless(TCC, "tcc missing")
    def test_tcc_build_computes_the_guest_results(self):
        self.check_mailbox(self.run_guest(TCC, []))


class RunBiosTest(unittest.TestCase):
    """Relocated BIOS code runs at its RAM address and returns through the
    continuation entries keyed in both address spaces."""

    PLACEMENTS = {
        0x0: [A.lui("sp", 0x801F), A.ori("sp", "sp", 0xFF00), A.lui("s0", MAILBOX >> 16),
              A.lui("t9", 0x8000), A.ori("t9", "t9", 0x0540), A.jalr("ra", "t9"), A.NOP,
              A.sw("v0", 0, "s0"),
              A.lui("t9", 0x8003), A.jalr("ra", "t9"), A.NOP,
              A.sw("v0", 4, "s0"),
              A.jal(0xBFC00100), A.NOP,
              A.sw("v0", 8, "s0"),
              A.jr("zero"), A.NOP],
        0x100: [A.addiu("v0", "zero", 77), A.jr("ra"), A.NOP],
        0x1E514: [A.addiu("sp", "sp", -8), A.sw("ra", 4, "sp"), A.addiu("a0", "zero", 5), A.jal(0x80000580),
                  A.NOP, A.lw("ra", 4, "sp"), A.addiu("sp", "sp", 8), A.jr("ra"), A.NOP],
        0x1E554: [A.or_("v0", "zero", "zero"), A.addu("v0", "v0", "a0"), A.addiu("a0", "a0", -1),
                  A.bgtz("a0", -3), A.NOP, A.jr("ra"), A.NOP],
        0xA500: [A.ori("v0", "zero", 0x1234), A.jr("ra"), A.addiu("v0", "v0", 1)],
    }
    SIDE = "kernel 0x1E4D4 0x80000500 0x46A0\nshell 0xA500 0x80030000 0x13D44\nentry 0x80000540 0x80030000\n"

    @unittest.skipUnless(GCC, "gcc missing")
    def test_kernel_shell_and_rom_calls_return_to_their_callers(self):
        tmp = tempfile.mkdtemp(prefix="sdk-bios-")
        try:
            files, _ = bios_files(self.PLACEMENTS, self.SIDE, units=2)
            generator.write_files(tmp, files)
            binary = os.path.join(tmp, "bios_run")
            compile_c(GCC, [os.path.join(tmp, n) for n in sorted(files)] +
                      [os.path.join(HARNESS, "stub_runtime.c"), os.path.join(HARNESS, "bios_main.c")],
                      binary, ["-O1"])
            res = subprocess.run([binary, hex(MAILBOX), "3"], capture_output=True, text=True, timeout=60)
            self.assertEqual(res.returncode, 0, res.stderr)
            values = dict(line.split("=") for line in res.stdout.split())
            self.assertEqual([values["m0"], values["m1"], values["m2"]], ["0000000F", "00001235", "0000004D"])
            self.assertEqual(values["r29"], "801FFF00")
            self.assertEqual(values["defer"], "0")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


# Limits that split every function of the test programs into parts of a few
# blocks, spread over the units.
TINY_SPLIT = {"max_function_lines": 40, "part_lines": 20}


class SplitRunTest(unittest.TestCase):
    """A function split into parts at its block heads runs as the whole
    function does: the same registers, memory and cycles, with its
    continuation points resumed through the dispatcher."""

    def run_files(self, tmp, files, exe, count, main="run_main.c", flags=("-O1",)):
        generator.write_files(tmp, files)
        binary = os.path.join(tmp, "run")
        compile_c(GCC, [os.path.join(tmp, n) for n in sorted(files)] +
                  [os.path.join(HARNESS, "stub_runtime.c"), os.path.join(HARNESS, main)], binary, list(flags))
        args = [binary, exe, hex(MAILBOX), str(count)] if exe else [binary, hex(MAILBOX), str(count)]
        res = subprocess.run(args, capture_output=True, text=True, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        return dict(line.split("=") for line in res.stdout.split())

    @unittest.skipUnless(GCC, "gcc missing")
    def test_split_game_functions_run_as_whole_ones(self):
        words, side, expect = guest_program()
        whole, _ = game_files(words, side, units=2)
        split, _ = game_files(words, side, units=3, **TINY_SPLIT)
        text = "\n".join(v for k, v in split.items() if "_unit_" in k)
        self.assertIn("func_80010000_part_0003(", text)
        self.assertNotIn("_part_", "\n".join(v for k, v in whole.items() if "_unit_" in k))
        # Parts of the long routine land in more than one unit.
        self.assertGreater(sum("uint32_t func_80010000_part_0000(CPUState *ctx, uint32_t at)\n{" in v or
                               "uint32_t func_80010000_part_0004(CPUState *ctx, uint32_t at)\n{" in v
                               for k, v in split.items() if "_unit_" in k), 1)
        tmp = tempfile.mkdtemp(prefix="sdk-split-")
        try:
            exe = os.path.join(tmp, "guest.exe")
            with open(exe, "wb") as f:
                f.write(A.make_exe(words))
            a = self.run_files(os.path.join(tmp, "whole"), whole, exe, len(expect))
            b = self.run_files(os.path.join(tmp, "split"), split, exe, len(expect))
            self.assertEqual(a, b)
            self.assertEqual([int(b["m%d" % i], 16) for i in range(len(expect))], expect)
            self.assertEqual(b["defer"], "0")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    @unittest.skipUnless(GCC, "gcc missing")
    def test_split_bios_functions_run_as_whole_ones(self):
        placements, side = RunBiosTest.PLACEMENTS, RunBiosTest.SIDE
        whole, _ = bios_files(placements, side, units=2)
        split, _ = bios_files(placements, side, units=2, max_function_lines=8, part_lines=4)
        self.assertIn("_part_0001(", "\n".join(v for k, v in split.items() if "_unit_" in k))
        tmp = tempfile.mkdtemp(prefix="sdk-split-bios-")
        try:
            a = self.run_files(os.path.join(tmp, "whole"), whole, None, 3, "bios_main.c")
            b = self.run_files(os.path.join(tmp, "split"), split, None, 3, "bios_main.c")
            self.assertEqual(a, b)
            self.assertEqual([b["m0"], b["m1"], b["m2"]], ["0000000F", "00001235", "0000004D"])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    @unittest.skipUnless(GCC or TCC, "no C compiler")
    def test_split_units_compile_warning_free(self):
        from test_fixture_agreement import GAME_SIDE, game_image_words
        files, _ = game_files(game_image_words(), GAME_SIDE, units=3, **TINY_SPLIT)
        self.assertIn("psx_alias_body_", "\n".join(files.values()))
        CompileTest.compile_all(self, files)


class CompileTest(unittest.TestCase):
    """The BIOS units and the dispatch units compile warning-free too."""

    def compile_all(self, files):
        tmp = tempfile.mkdtemp(prefix="sdk-cc-")
        try:
            generator.write_files(tmp, files)
            for name in sorted(files):
                for cc in filter(None, (GCC, TCC)):
                    with self.subTest(name=name, compiler=cc):
                        compile_c(cc, [os.path.join(tmp, name)], os.path.join(tmp, name + ".o"), ["-c"])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    @unittest.skipUnless(GCC or TCC, "no C compiler")
    def test_bios_units_compile(self):
        words = [A.add("v0", "a0", "a1"), A.lw("t0", 0, "a0"), A.sh("t0", 2, "a0"), A.syscall(0), A.rfe(),
                 A.mfc0("k0", 14), A.brk(1)]
        files, _ = bios_files({0: [A.jal(0xBFC00100), A.NOP, A.jr("ra"), A.NOP],
                               0x100: words + [A.jr("ra"), A.NOP],
                               0x1E514: [A.addi("t0", "t0", 1), A.jr("ra"), A.NOP]},
                              "kernel 0x1E4D4 0x80000500 0x46A0\nentry 0x80000540\nstub 0x80000600\n")
        self.compile_all(files)

    @unittest.skipUnless(GCC or TCC, "no C compiler")
    def test_game_units_with_alias_bodies_and_stubs_compile(self):
        from test_fixture_agreement import GAME_SIDE, game_image_words
        files, _ = game_files(game_image_words(), GAME_SIDE, units=3)
        self.compile_all(files)


@unittest.skipUnless(shutil.which("mips-linux-gnu-as") and shutil.which("mips-linux-gnu-ld") and GCC,
                     "MIPS binutils missing")
class AssembledInputTest(unittest.TestCase):
    """An input built by the MIPS assembler translates, compiles and runs."""

    SOURCE = """
        .set noreorder
        .text
        .globl _start
_start: addiu $sp, $sp, -8
        sw    $ra, 4($sp)
        li    $a0, 100
        jal   triangle
        nop
        lui   $t0, 0x8002
        sw    $v0, 0($t0)
        lw    $ra, 4($sp)
        jr    $ra
        addiu $sp, $sp, 8
triangle:
        move  $v0, $zero
1:      addu  $v0, $v0, $a0
        addiu $a0, $a0, -1
        bnez  $a0, 1b
        nop
        jr    $ra
        nop
"""

    def test_assembled_program_runs(self):
        tmp = tempfile.mkdtemp(prefix="sdk-as-")
        try:
            src, obj, elf, binf = (os.path.join(tmp, n) for n in ("t.s", "t.o", "t.elf", "t.bin"))
            with open(src, "w") as f:
                f.write(self.SOURCE)
            for cmd in (["mips-linux-gnu-as", "-EL", "-march=r3000", "-mabi=32", "-o", obj, src],
                        ["mips-linux-gnu-ld", "-EL", "-Ttext=0x80010000", "-e", "_start", "-o", elf, obj],
                        ["mips-linux-gnu-objcopy", "-O", "binary", "-j", ".text", elf, binf]):
                subprocess.run(cmd, check=True, capture_output=True)
            with open(binf, "rb") as f:
                text = f.read()
            exe = os.path.join(tmp, "t.exe")
            with open(exe, "wb") as f:
                f.write(A.make_exe(None, text=text))
            out = os.path.join(tmp, "gen")
            res = subprocess.run(["python3", os.path.join(ROOT, "sdk", "tarvel_cli.py"), "translate", "--kind",
                                  "exe", "--input", exe, "--out-dir", out, "--stem", "t", "--units", "1"],
                                 capture_output=True, text=True)
            self.assertEqual(res.returncode, 0, res.stderr)
            sources = [os.path.join(out, n) for n in sorted(os.listdir(out))]
            binary = os.path.join(tmp, "run")
            compile_c(GCC, sources + [os.path.join(HARNESS, "stub_runtime.c"),
                                      os.path.join(HARNESS, "run_main.c")], binary, ["-O1"])
            res = subprocess.run([binary, exe, hex(MAILBOX), "1"], capture_output=True, text=True, timeout=60)
            self.assertEqual(res.returncode, 0, res.stderr)
            self.assertIn("m0=000013BA", res.stdout.split())
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


@unittest.skipUnless(shutil.which("mips-linux-gnu-gcc") and shutil.which("mips-linux-gnu-ld") and GCC,
                     "MIPS compiler missing")
class CompiledSwitchTest(unittest.TestCase):
    """A C switch compiled to a jump table: its case targets become entries
    and the translated program computes the C result."""

    SOURCE = """
__attribute__((noinline)) int classify(int x, int y)
{
    switch (x) {
    case 0: return y * 3 + 1;
    case 1: return y + 7;
    case 2: return y << 4;
    case 3: return y ^ 0x55;
    case 4: return y - 100;
    case 5: return y * y;
    case 6: return 9;
    default: return -1;
    }
}
void _start(void)
{
    volatile int *m = (int *)0x80020000;
    int s = 0;
    for (int i = 0; i < 9; i++)
        s += classify(i, i + 2);
    m[0] = s;
}
"""
    LINK = ("SECTIONS { . = 0x80010000; .text : { *(.text*) } .rodata : { *(.rodata*) } "
            "/DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) } }")

    def test_switch_jump_table_runs(self):
        tmp = tempfile.mkdtemp(prefix="sdk-cc-switch-")
        try:
            src, obj, elf, binf, ld = (os.path.join(tmp, n) for n in ("t.c", "t.o", "t.elf", "t.bin", "t.ld"))
            with open(src, "w") as f:
                f.write(self.SOURCE)
            with open(ld, "w") as f:
                f.write(self.LINK)
            for cmd in (["mips-linux-gnu-gcc", "-O2", "-march=r3000", "-mabi=32", "-EL", "-msoft-float",
                         "-mno-abicalls", "-fno-pic", "-G0", "-nostdlib", "-ffreestanding", "-c", src, "-o", obj],
                        ["mips-linux-gnu-ld", "-EL", "-T", ld, "-e", "_start", "-o", elf, obj],
                        ["mips-linux-gnu-objcopy", "-O", "binary", elf, binf]):
                subprocess.run(cmd, check=True, capture_output=True)
            with open(binf, "rb") as f:
                text = f.read()
            with open(elf, "rb") as f:
                entry = int.from_bytes(f.read()[0x18:0x1C], "little")   # e_entry
            exe_data = A.make_exe(None, entry=entry, text=text)
            files, program = generator.build_exe_files(exe_data, None, "sw", 1, "sw_dispatch.c")
            self.assertGreaterEqual(len(program.functions), 8)     # classify, _start and the cases
            generator.write_files(tmp, files)
            exe = os.path.join(tmp, "t.exe")
            with open(exe, "wb") as f:
                f.write(exe_data)
            binary = os.path.join(tmp, "run")
            compile_c(GCC, [os.path.join(tmp, n) for n in sorted(files)] +
                      [os.path.join(HARNESS, "stub_runtime.c"), os.path.join(HARNESS, "run_main.c")],
                      binary, ["-O1"])
            res = subprocess.run([binary, exe, hex(MAILBOX), "1"], capture_output=True, text=True, timeout=60)
            self.assertEqual(res.returncode, 0, res.stderr)
            self.assertIn("m0=0000007B", res.stdout.split())
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

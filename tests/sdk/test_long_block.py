"""A block without any branch is cut into parts inside as well: a straight
run far longer than a part builds as bounded functions in bounded units and
computes what the uncut translation computes."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from gen_support import A, HERE, all_units, game_files, generator
from codegen import emit

HARNESS = os.path.join(HERE, "harness")
ROOT = os.path.dirname(os.path.dirname(HERE))
TCC = shutil.which("tcc")
MAILBOX = 0x80180000
BUFFER = 0x80100000


def straight_run(steps):
    """One function: set-up, steps times ten instructions without a branch
    (eight ALU steps, a store, a pointer step), results into the mailbox."""
    a = A.Asm()
    a.emit(A.lui("a0", BUFFER >> 16), A.lui("a1", MAILBOX >> 16))
    for _ in range(steps):
        a.emit(A.addiu("t0", "t0", 3), A.xor("t1", "t1", "t0"), A.sll("t2", "t1", 1), A.addu("t3", "t3", "t2"),
               A.srl("t4", "t3", 3), A.xor("t5", "t5", "t4"), A.addiu("t6", "t6", 7), A.subu("t7", "t7", "t6"),
               A.sw("t3", 0, "a0"), A.addiu("a0", "a0", 4))
    a.emit(A.sw("t3", 0, "a1"), A.sw("t5", 4, "a1"), A.sw("t7", 8, "a1"), A.jr("ra"), A.NOP)
    return a.words()


def definitions(text):
    out = {}
    for m in re.finditer(r"^(?:__attribute__\(\(noinline\)\) uint32_t|void) (\w+)\(CPUState \*ctx[^)]*\)\n\{",
                         text, re.M):
        end = text.index("\n}\n", m.end())
        out[m.group(1)] = text[m.start():end + 3].splitlines()
    return out


class InnerCutTest(unittest.TestCase):
    def test_a_straight_run_is_cut_between_two_instructions(self):
        words = [A.addiu("t0", "t0", 1), A.addiu("t0", "t0", 2), A.addiu("t0", "t0", 3), A.addiu("t0", "t0", 4),
                 A.addiu("t0", "t0", 5), A.jr("ra"), A.NOP]
        files, _ = game_files(words, max_function_lines=8, part_lines=4, inner_slack=2)
        defs = definitions(all_units(files))
        self.assertEqual(sorted(defs), ["func_80010000", "func_80010000_part_0000", "func_80010000_part_0001",
                                        "func_80010000_part_0002", "func_80010000_part_0003"])
        # The first part holds the block head's work and ends as soon as
        # part_lines + inner_slack lines of C are reached, before the next
        # instruction.
        self.assertEqual(defs["func_80010000_part_0000"], [
            '__attribute__((noinline)) uint32_t func_80010000_part_0000(CPUState *ctx, uint32_t at)',
            '{',
            '    (void)at;',
            '    if (g_psx_precise_slice && psx_slice_block_impl(ctx, 0x80010000u, 7u, 0) != 0)',
            '        return 0u;',
            '    psx_inl_icache_fetch(ctx, 0x80010000u);',
            '    /* 80010000: addiu t0,t0,1 */',
            '    psx_cyc_step(ctx, 0x00000100u);',
            '    ctx->r[8] = ctx->r[8] + 0x00000001u;',
            '    return 0x80010004u;',
            '}',
        ])
        # A part that begins inside the block has no block-head work and no
        # case of its own: it is entered at its top.  The steps are those of
        # the uncut block (the load-delay state lives in the context).
        self.assertEqual(defs["func_80010000_part_0001"], [
            '__attribute__((noinline)) uint32_t func_80010000_part_0001(CPUState *ctx, uint32_t at)',
            '{',
            '    (void)at;',
            '    /* 80010004: addiu t0,t0,2 */',
            '    psx_cyc_step(ctx, 0x00000100u);',
            '    ctx->r[8] = ctx->r[8] + 0x00000002u;',
            '    /* 80010008: addiu t0,t0,3 */',
            '    psx_inl_step_spend(ctx, 0x00000100u);',
            '    ctx->r[8] = ctx->r[8] + 0x00000003u;',
            '    return 0x8001000Cu;',
            '}',
        ])
        # Together the parts do what the uncut body does, statement for
        # statement, up to its epilogue.
        def statements(lines):
            return [l.strip() for l in lines if l.strip().startswith(("psx_", "ctx->", "target ="))]
        uncut, _ = game_files(words)
        body = definitions(all_units(uncut))["func_80010000"]
        body = body[:body.index("epilogue:")]
        parts = [l for n in sorted(defs) if "_part_" in n for l in defs[n]]
        self.assertEqual(statements(parts), statements(body))
        outer = "\n".join(defs["func_80010000"])
        self.assertIn("if (at < 0x80010004u)", outer)
        self.assertIn("if (at < 0x80010014u)", outer)

    def test_without_inner_slack_only_block_heads_cut(self):
        files, _ = game_files(straight_run(40), max_function_lines=100, part_lines=50, inner_slack=None)
        self.assertNotIn("_part_", all_units(files))

    def test_ordinary_blocks_are_cut_as_before(self):
        # Short blocks never reach the slack: parts end at block heads only.
        a = A.Asm()
        for n in range(60):
            a.emit(A.addiu("t0", "t0", n), A.bne("t0", "zero", 1), A.NOP)
        a.emit(A.jr("ra"), A.NOP)
        with_slack, _ = game_files(a.words(), max_function_lines=80, part_lines=40)
        heads_only, _ = game_files(a.words(), max_function_lines=80, part_lines=40, inner_slack=None)
        self.assertIn("_part_0001", all_units(with_slack))
        self.assertEqual(with_slack, heads_only)


class LongRunTest(unittest.TestCase):
    STEPS = 7000  # 70,000 instructions in one block

    @classmethod
    def setUpClass(cls):
        cls.words = straight_run(cls.STEPS)
        cls.cut, _ = game_files(cls.words, units=None)

    def test_every_function_and_unit_stays_bounded(self):
        units = {k: v for k, v in self.cut.items() if "_unit_" in k}
        self.assertGreater(len(units), 5)
        for name, text in units.items():
            self.assertLessEqual(len(text), emit.UNIT_BYTES, name)
        defs = {}
        for text in units.values():
            defs.update(definitions(text))
        parts = [n for n in defs if "_part_" in n]
        self.assertGreater(len(parts), 100)
        longest = max(len(lines) for lines in defs.values())
        # A part ends before the instruction after part_lines + inner_slack
        # lines of C; one instruction is a few lines more at most.
        self.assertLessEqual(longest, emit.PART_LINES + emit.INNER_SLACK + 16)

    @unittest.skipUnless(TCC, "tcc missing")
    def test_the_cut_translation_computes_what_the_whole_one_computes(self):
        # tcc builds the uncut 70,000-instruction function in seconds, which
        # gcc -O2 cannot; both run on the stub runtime.
        whole, _ = game_files(self.words, units=None, inner_slack=None)
        self.assertNotIn("_part_", all_units(whole))
        tmp = tempfile.mkdtemp(prefix="sdk-long-")
        try:
            exe = os.path.join(tmp, "guest.exe")
            with open(exe, "wb") as f:
                f.write(A.make_exe(self.words))
            runs = []
            for label, files in (("whole", whole), ("cut", self.cut)):
                out = os.path.join(tmp, label)
                generator.write_files(out, files)
                binary = os.path.join(out, "run")
                sources = [os.path.join(out, n) for n in sorted(files)] + [
                    os.path.join(HARNESS, "stub_runtime.c"), os.path.join(HARNESS, "run_main.c")]
                res = subprocess.run([TCC, "-I" + ROOT, "-I" + HARNESS, "-o", binary] + sources,
                                     capture_output=True, text=True, timeout=240)
                self.assertEqual(res.returncode, 0, res.stderr[-2000:])
                res = subprocess.run([binary, exe, hex(MAILBOX), "3"], capture_output=True, text=True, timeout=120)
                self.assertEqual(res.returncode, 0, res.stderr)
                runs.append(dict(line.split("=") for line in res.stdout.split()))
            self.assertEqual(runs[0], runs[1])
            t0 = t1 = t3 = t5 = t6 = t7 = 0
            for _ in range(self.STEPS):
                t0 = (t0 + 3) & 0xFFFFFFFF
                t1 ^= t0
                t3 = (t3 + (t1 << 1)) & 0xFFFFFFFF
                t5 ^= t3 >> 3
                t6 = (t6 + 7) & 0xFFFFFFFF
                t7 = (t7 - t6) & 0xFFFFFFFF
            self.assertEqual([int(runs[1]["m%d" % i], 16) for i in range(3)], [t3, t5, t7])
            self.assertEqual(runs[1]["defer"], "0")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class UnitCountTest(unittest.TestCase):
    def test_a_named_count_too_small_for_the_unit_size_is_refused(self):
        words = straight_run(400)
        with self.assertRaisesRegex(Exception, "ask for [0-9]+ or more units"):
            game_files(words, units=1, unit_bytes=64 * 1024)
        files, _ = game_files(words, units=None, unit_bytes=64 * 1024)
        self.assertGreater(sum("_unit_" in k for k in files), 1)

    def test_stale_units_of_an_earlier_translation_are_removed(self):
        tmp = tempfile.mkdtemp(prefix="sdk-stale-")
        try:
            for n in range(4):
                with open(os.path.join(tmp, "T_unit_%02d.c" % n), "w") as f:
                    f.write("stale")
            with open(os.path.join(tmp, "other_unit_09.c"), "w") as f:
                f.write("kept")
            files, _ = game_files(straight_run(4), units=None)
            generator.write_files(tmp, files)
            self.assertEqual(sorted(os.listdir(tmp)), sorted(list(files) + ["other_unit_09.c"]))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

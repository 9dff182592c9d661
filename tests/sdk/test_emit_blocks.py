"""Block heads, block ends and function forms: interrupt checks and
continuation points at branches and calls, delay-slot order, fall-through,
the instruction-cache lines, the precise-slice force flag, alias bodies,
entry stubs and BIOS continuation entries."""

import re
import unittest

from gen_support import A, all_units, bios_files, function_text, game_files

BASE = 0x80010000


def lines(text):
    """Statements of a body, without comments and local declarations."""
    return [l.strip() for l in text.splitlines()
            if l.strip() and not l.strip().startswith("/*") and l.strip() not in ("int taken;", "uint32_t target;")]


def before_epilogue(body):
    return body[:body.index("epilogue:")]


def game_fn(words, name="func_80010000", side=""):
    files, program = game_files(words, side)
    return lines(function_text(all_units(files), name)), files, program


def after(seq, first, count):
    i = seq.index(first)
    return seq[i:i + count]


class BranchTest(unittest.TestCase):
    def test_branch_inside_the_function_checks_interrupts_on_both_paths(self):
        # 0: bne a0,zero,+2 (-> 0x0C)  4: addiu a0,a0,-1 (slot)  8: nop  C: jr ra  10: nop
        body, files, _ = game_fn([A.bne("a0", "zero", 2), A.addiu("a0", "a0", -1), A.NOP, A.jr("ra"), A.NOP])
        self.assertEqual(after(body, "taken = (ctx->r[4] != 0u) ? 1 : 0;", 11), [
            "taken = (ctx->r[4] != 0u) ? 1 : 0;",
            "psx_cyc_step(ctx, 0x00000010u);",          # the delay slot runs after the condition
            "ctx->r[4] = ctx->r[4] + 0xFFFFFFFFu;",
            "psx_cyc_batch_flush();",
            "if (taken) {",
            "psx_check_interrupts_at(ctx, 0x8001000Cu);",
            "goto L_8001000C;",
            "}",
            "psx_check_interrupts_at(ctx, 0x80010008u);",
            "L_80010008:",
            "if (g_psx_precise_slice && psx_slice_block_impl(ctx, 0x80010008u, 1u, 0) != 0)",
        ])
        # Both resume points are continuation points of the function.
        self.assertIn("case 0x80010008u: goto L_80010008;", body)
        self.assertIn("case 0x8001000Cu: goto L_8001000C;", body)
        self.assertIn("{0x8001000Cu, 0x8001000Cu, 0u, 1u, func_80010000},", files["T_dispatch.c"])

    def test_branch_to_another_entry_leaves_the_function(self):
        words = [A.beq("a0", "zero", 3), A.NOP, A.jr("ra"), A.NOP, A.jr("ra"), A.NOP]
        body, _, _ = game_fn(words, side="entry 0x80010010")
        self.assertEqual(after(body, "if (taken) {", 5), [
            "if (taken) {", "psx_check_interrupts_at(ctx, 0x80010010u);", "ctx->pc = 0x80010010u;",
            "goto epilogue;", "}"])

    def test_an_always_taken_branch_has_no_fall_through(self):
        # The text is exactly 2,048 bytes and ends with the branch back to 0
        # and its delay slot: nothing past them is code.
        for name, branch in (("beq rX, rX", A.beq("a0", "a0", -511)), ("bgez r0", A.bgez("zero", -511))):
            with self.subTest(name):
                body, _, program = game_fn([A.addiu("a0", "a0", 1)] + [A.NOP] * 509 + [branch, A.NOP])
                self.assertEqual(program.function_at(BASE).body[-1], 0x800107FC)
                self.assertFalse(any(l.startswith("taken = ") for l in body))
                self.assertEqual(after(body, "psx_cyc_batch_flush();", 3), [
                    "psx_cyc_batch_flush();", "psx_check_interrupts_at(ctx, 0x80010000u);", "goto L_80010000;"])

    def test_bltzal_links_before_its_delay_slot_and_calls_when_taken(self):
        words = [A.bltzal("a0", 3), A.or_("a1", "ra", "zero"), A.jr("ra"), A.NOP, A.jr("ra"), A.NOP]
        body, _, prog = game_fn(words)
        self.assertEqual(after(body, "taken = ((int32_t)ctx->r[4] < 0) ? 1 : 0;", 4), [
            "taken = ((int32_t)ctx->r[4] < 0) ? 1 : 0;", "ctx->r[31] = 0x80010008u;",
            "psx_cyc_step(ctx, 0x80000020u);", "ctx->r[5] = ctx->r[31];"])
        self.assertIn(0x80010010, prog.entry_owner)   # the call target became an entry


class JumpTest(unittest.TestCase):
    def test_jal_links_leaves_and_resumes_at_the_return_address(self):
        words = [A.jal(0x80010010), A.addiu("a0", "zero", 1), A.jr("ra"), A.NOP, A.jr("ra"), A.NOP]
        body, files, _ = game_fn(words)
        self.assertEqual(body[:3], ["g_psx_cyc_bb_defer += 1;", "if (ctx->pc != 0) {",
                                    "const uint32_t resume = ctx->pc;"])
        self.assertEqual(after(body, "ctx->r[31] = 0x80010008u;", 7), [
            "ctx->r[31] = 0x80010008u;", "psx_cyc_step(ctx, 0x00000010u);", "ctx->r[4] = 0x00000001u;",
            "psx_cyc_batch_flush();", "psx_check_interrupts_at(ctx, 0x80010010u);", "ctx->pc = 0x80010010u;",
            "goto epilogue;"])
        self.assertIn("{0x80010008u, 0x80010008u, 0u, 1u, func_80010000},", files["T_dispatch.c"])

    def test_jr_takes_its_target_before_the_delay_slot(self):
        body, _, _ = game_fn([A.jr("ra"), A.addiu("ra", "zero", 0)])
        self.assertEqual(after(body, "target = ctx->r[31];", 6), [
            "target = ctx->r[31];", "psx_cyc_step(ctx, 0x80000000u);", "ctx->r[31] = 0x00000000u;",
            "psx_cyc_batch_flush();", "psx_check_interrupts_at(ctx, target);", "ctx->pc = target;"])

    def test_jalr_into_r0_links_nothing_and_has_no_return_point(self):
        body, files, _ = game_fn([A.jalr("zero", "t9"), A.NOP])
        self.assertFalse([l for l in body if l.startswith("ctx->r[0]")])
        self.assertNotIn("case ", "\n".join(body))
        self.assertNotIn("0x80010008u", files["T_dispatch.c"])

    def test_jalr_reads_its_target_before_linking_into_the_same_register(self):
        body, _, _ = game_fn([A.jalr("t9", "t9"), A.NOP, A.jr("ra"), A.NOP])
        self.assertEqual(after(body, "target = ctx->r[25];", 2), ["target = ctx->r[25];", "ctx->r[25] = 0x80010008u;"])

    def test_j_inside_the_function_is_a_block_end(self):
        body, _, _ = game_fn([A.j(0x80010008), A.NOP, A.jr("ra"), A.NOP])
        self.assertEqual(after(body, "psx_cyc_batch_flush();", 3), [
            "psx_cyc_batch_flush();", "psx_check_interrupts_at(ctx, 0x80010008u);", "goto L_80010008;"])


class FallThroughTest(unittest.TestCase):
    def test_game_function_calls_the_next_entry_when_its_code_is_unchanged(self):
        body, _, _ = game_fn([A.addiu("v0", "zero", 1), A.jr("ra"), A.NOP], side="entry 0x80010004")
        self.assertEqual(before_epilogue(body)[-5:], ["if (psx_game_text_native_ok(0x80010004u) != 0)",
                                                      "func_80010004(ctx);", "else", "ctx->pc = 0x80010004u;",
                                                      "goto epilogue;"])

    def test_game_fall_into_a_stub_goes_to_unknown_dispatch(self):
        files, _ = game_files([A.NOP, A.NOP], "stub 0x80010004")
        text = all_units(files)
        body = lines(function_text(text, "func_80010000"))
        self.assertIn("psx_unknown_dispatch(ctx, 0x80010004u, 0x00010004u);", body)
        self.assertEqual(lines(function_text(text, "func_80010004")),
                         ["psx_unknown_dispatch(ctx, 0x80010004u, 0x00010004u);"])
        self.assertNotIn("func_80010004}", files["T_dispatch.c"].replace(" ", ""))

    def test_bios_function_checks_interrupts_and_hands_over_the_image_address(self):
        files, _ = bios_files({0: [A.addiu("v0", "zero", 1), A.jr("ra"), A.NOP]}, "entry 0xBFC00004")
        body = lines(function_text(all_units(files), "TestBIOS_func_1FC00000"))
        self.assertEqual(before_epilogue(body)[-4:], ["psx_cyc_batch_flush();", "psx_check_interrupts_at(ctx, 0xBFC00004u);",
                                       "ctx->pc = 0xBFC00004u;", "goto epilogue;"])


class BlockHeadTest(unittest.TestCase):
    def test_every_new_16_byte_line_is_fetched(self):
        body, _, _ = game_fn([A.NOP] * 6 + [A.jr("ra"), A.NOP])
        self.assertEqual([l for l in body if l.startswith("psx_inl_icache_fetch")],
                         ["psx_inl_icache_fetch(ctx, 0x80010000u);", "psx_inl_icache_fetch(ctx, 0x80010010u);"])

    def test_a_block_that_writes_cop0_forces_the_precise_slice(self):
        body, _, _ = game_fn([A.mtc0("t0", 12), A.jr("ra"), A.NOP])
        self.assertIn("if (g_psx_precise_slice && psx_slice_block_impl(ctx, 0x80010000u, 3u, 1) != 0)", body)

    def test_bios_blocks_have_no_precise_slice(self):
        files, _ = bios_files({0: [A.jr("ra"), A.NOP]})
        self.assertNotIn("psx_slice_block_impl", all_units(files))

    def test_bios_sets_the_entry_before_the_resume_check_and_game_after(self):
        files, _ = bios_files({0: [A.jal(0xBFC00010), A.NOP, A.jr("ra"), A.NOP, A.jr("ra"), A.NOP]})
        body = lines(function_text(all_units(files), "TestBIOS_func_1FC00000"))
        self.assertEqual(body[:3], ["g_psx_cyc_bb_defer += 1;", "g_psx_last_fn_entry = 0x1FC00000u;",
                                    "if (ctx->pc != 0) {"])
        gbody, _, _ = game_fn([A.jal(0x80010010), A.NOP, A.jr("ra"), A.NOP, A.jr("ra"), A.NOP])
        i = gbody.index("g_psx_last_fn_entry = 0x80010000u;")
        self.assertEqual(gbody[i - 1], "}")


class FunctionFormTest(unittest.TestCase):
    def test_alias_entries_share_one_body(self):
        words = [A.jr("t0"), A.NOP, A.addiu("v0", "zero", 1), A.jr("ra"), A.NOP, A.addiu("v0", "zero", 2),
                 A.jr("ra"), A.NOP]
        files, _ = game_files(words, "alias 0x80010000 0x80010008 0x80010014")
        text = all_units(files)
        self.assertEqual(lines(function_text(text, "func_80010008")),
                         ["g_psx_last_fn_entry = 0x80010008u;", "psx_alias_body_80010000(ctx, 0x80010008u);"])
        body = lines(function_text(text, "psx_alias_body_80010000"))
        self.assertEqual(body[:4], ["switch (entry) {", "case 0x80010008u: goto L_80010008;",
                                    "case 0x80010014u: goto L_80010014;", "default: return;"])
        self.assertNotIn("g_psx_cyc_bb_defer", "\n".join(body))
        ranges = re.findall(r"\{(0x[0-9A-F]+u), (0x[0-9A-F]+u)\},", files["T_dispatch.c"])
        self.assertEqual(ranges, [("0x80010000u", "0x00000020u")] * 3)

    def test_bios_continuation_entries_set_the_image_address(self):
        files, _ = bios_files({0: [A.jal(0xBFC00010), A.NOP, A.jr("ra"), A.NOP, A.jr("ra"), A.NOP]})
        text = all_units(files)
        self.assertEqual(lines(function_text(text, "TestBIOS_func_1FC00000_cont_BFC00008")),
                         ["ctx->pc = 0xBFC00008u;", "TestBIOS_func_1FC00000(ctx);"])
        self.assertIn("{0x1FC00008u, 0u, TestBIOS_func_1FC00000_cont_BFC00008},", files["TestBIOS_dispatch.c"])

    def test_bios_stub_dispatches_with_image_address_and_key(self):
        files, _ = bios_files({0: [A.jr("ra"), A.NOP]}, "kernel 0x1E4D4 0x80000500 0x46A0\nstub 0x80000600")
        self.assertEqual(lines(function_text(all_units(files), "TestBIOS_func_00000600")),
                         ["psx_unknown_dispatch(ctx, 0xBFC1E5D4u, 0x00000600u);"])
        self.assertIn("{0x00000600u, 0x00000600u, 0x00000600u},", files["TestBIOS_dispatch.c"])


class CheaperStepTest(unittest.TestCase):
    """Where the instructions before leave no load pending and the last step
    retired nothing, the retire half of the step is a no-op: the generator
    emits the spend half alone. Everything else gets the whole step."""

    def steps(self, words):
        body = before_epilogue(function_text(all_units(game_files(words)[0]), "func_80010000"))
        return ["spend" if m == "psx_inl_step_spend" else "step"
                for m in re.findall(r"\b(psx_cyc_step|psx_inl_step_spend)\(", body)]

    def test_the_spend_half_follows_two_whole_steps_without_a_load(self):
        cases = [
            ("a straight run", [A.addiu("t0", "t0", 1)] * 4 + [A.jr("ra"), A.NOP],
             ["step", "step", "spend", "spend", "spend", "spend"]),
            ("a load starts over", [A.addiu("t0", "t0", 1)] * 2 + [A.lw("t1", 0, "a0")] +
             [A.addiu("t0", "t0", 1)] * 3 + [A.jr("ra"), A.NOP],
             ["step", "step", "step", "step", "spend", "spend", "spend"]),
            ("stores and multiplies keep it", [A.addiu("t0", "t0", 1)] * 2 +
             [A.sw("t0", 0, "a0"), A.mult("t0", "t0"), A.mflo("t2"), A.jr("ra"), A.NOP],
             ["step", "step", "spend", "spend", "spend", "spend", "spend"]),
            ("a coprocessor read starts over", [A.addiu("t0", "t0", 1)] * 2 +
             [A.mfc0("t1", 12)] + [A.addiu("t0", "t0", 1)] * 3 + [A.jr("ra"), A.NOP],
             ["step", "step", "spend", "step", "step", "spend", "spend", "spend"]),
            ("a block head starts over", [A.addiu("t0", "t0", 1)] * 3 +
             [A.bne("a0", "zero", -2), A.NOP, A.jr("ra"), A.NOP],
             ["step", "step", "step", "step", "spend", "step", "step"]),
        ]
        for name, words, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.steps(words), expected)


def split_program(calls):
    """A routine of calls to a leaf (each return address a continuation
    point), then the leaf."""
    a = A.Asm()
    a.emit(A.addiu("sp", "sp", -8), A.sw("ra", 4, "sp"))
    for n in range(calls):
        a.emit(A.addiu("s1", "s1", n), A.xor("s2", "s2", "s1"), A.lw("t0", 0, "s0"), A.sw("s2", 4, "s0"))
        a.jal("leaf")
        a.emit(A.NOP)
    a.emit(A.lw("ra", 4, "sp"), A.jr("ra"), A.addiu("sp", "sp", 8))
    a.label("leaf")
    a.emit(A.jr("ra"), A.NOP)
    return a.words()


def definitions(text):
    """{name: lines} of every function defined in a unit's text."""
    out = {}
    for m in re.finditer(r"^(?:__attribute__\(\(noinline\)\) uint32_t|void) (\w+)\(CPUState \*ctx[^)]*\)\n\{\n",
                         text, re.M):
        end = text.index("\n}\n", m.end())
        out[m.group(1)] = text[m.start():end + 3].splitlines()
    return out


class SplitTest(unittest.TestCase):
    """A long body is cut at block heads into parts run by its function."""

    def test_long_function_runs_its_parts_from_the_resume_check(self):
        a = A.Asm()
        a.emit(A.addiu("sp", "sp", -8), A.sw("ra", 4, "sp"))
        a.jal("leaf")
        a.emit(A.NOP)
        a.jal("leaf")
        a.emit(A.NOP)
        a.emit(A.lw("ra", 4, "sp"), A.jr("ra"), A.addiu("sp", "sp", 8))
        a.label("leaf")
        a.emit(A.jr("ra"), A.NOP)
        files, _ = game_files(a.words(), max_function_lines=10, part_lines=5)
        defs = definitions(all_units(files))
        self.assertEqual(sorted(defs), ["func_80010000", "func_80010000_part_0000", "func_80010000_part_0001",
                                        "func_80010000_part_0002", "func_80010024"])
        self.assertEqual(defs["func_80010000"], [
            'void func_80010000(CPUState *ctx)',
            '{',
            '    uint32_t at = 0;',
            '    g_psx_cyc_bb_defer += 1;',
            '    if (ctx->pc != 0) {',
            '        const uint32_t resume = ctx->pc;',
            '        ctx->pc = 0;',
            '        switch (resume) {',
            '        case 0x80010010u:',
            '        case 0x80010018u:',
            '            at = resume;',
            '            break;',
            '        default: break;',
            '        }',
            '    }',
            '    if (at == 0)',
            '        g_psx_last_fn_entry = 0x80010000u;',
            '    do {',
            '        if (at < 0x80010010u) {',
            '            at = func_80010000_part_0000(ctx, at);',
            '        } else {',
            '            if (at < 0x80010018u) {',
            '                at = func_80010000_part_0001(ctx, at);',
            '            } else {',
            '                at = func_80010000_part_0002(ctx, at);',
            '            }',
            '        }',
            '    } while (at != 0);',
            '    {',
            '        int32_t depth = g_psx_cyc_bb_defer;',
            '        if (depth > 0) {',
            '            g_psx_cyc_bb_defer = --depth;',
            '            if (depth == 0)',
            '                psx_cyc_batch_flush();',
            '        }',
            '    }',
            '}',
        ])
        self.assertEqual(defs["func_80010000_part_0001"], [
            '__attribute__((noinline)) uint32_t func_80010000_part_0001(CPUState *ctx, uint32_t at)',
            '{',
            '    (void)at;',
            '    if (g_psx_precise_slice && psx_slice_block_impl(ctx, 0x80010010u, 2u, 0) != 0)',
            '        return 0u;',
            '    psx_inl_icache_fetch(ctx, 0x80010010u);',
            '    /* 80010010: jal 0x80010024 */',
            '    psx_cyc_step(ctx, 0x80000000u);',
            '    ctx->r[31] = 0x80010018u;',
            '    /* 80010014: nop (delay slot) */',
            '    psx_cyc_step(ctx, 0x00000000u);',
            '    psx_cyc_batch_flush();',
            '    psx_check_interrupts_at(ctx, 0x80010024u);',
            '    ctx->pc = 0x80010024u;',
            '    return 0u;',
            '}',
        ])
        # The short leaf keeps the whole-function form.
        self.assertIn("goto epilogue;", [l.strip() for l in defs["func_80010024"]])

    def test_short_functions_are_not_split(self):
        files, _ = game_files(split_program(20))
        self.assertNotIn("_part_", all_units(files))

    def test_parts_and_units_stay_bounded(self):
        files, _ = game_files(split_program(400), units=4, max_function_lines=400, part_lines=200)
        units = [v for k, v in sorted(files.items()) if "_unit_" in k]
        defs = {}
        for text in units:
            defs.update(definitions(text))
        parts = [n for n in defs if "_part_" in n]
        self.assertGreater(len(parts), 10)
        # A part ends at the first block head after part_lines lines.
        self.assertLessEqual(max(len(defs[n]) for n in parts), 200 + 40)
        # The parts of the one long routine spread evenly over the units.
        total = sum(len(t) for t in units)
        self.assertLessEqual(max(len(t) for t in units), total * 0.3)
        # Every continuation point of the routine is a case of its resume check.
        outer = "\n".join(defs["func_80010000"])
        self.assertEqual(outer.count("        case 0x"), 400)


if __name__ == "__main__":
    unittest.main()

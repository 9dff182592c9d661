"""The generator's output for the code listed in the hand-written fixture
units of the dispatcher tests agrees with those units: the same functions,
the same runtime calls with the same constant arguments in the same order,
and the same dispatch, code-range and kernel-body tables."""

import os
import re
import unittest

from gen_support import A, ROOT, all_units, bios_files, game_files, function_text

FIXTURES = os.path.join(ROOT, "tests", "core", "fixtures")

GAME_WORDS = {
    0x80010000: [A.addiu("sp", "sp", -8), A.sw("ra", 4, "sp"), A.jal(0x80010220), A.addiu("a0", "zero", 5),
                 A.lw("ra", 4, "sp"), A.syscall(0x12), A.jr("ra"), A.addiu("sp", "sp", 8)],
    0x80010100: [A.jalr("zero", "t9"), A.addiu("a1", "zero", 9)],
    0x80010200: [A.sll("t0", "a1", 5), A.lui("t1", 0x8001), A.ori("t1", "t1", 0x220), A.addu("t0", "t0", "t1"),
                 A.jr("t0"), A.NOP],
    0x80010220: [A.addiu("sp", "sp", -8), A.sw("ra", 0, "sp"), A.jal(0x80010400), A.addiu("v0", "a0", 1),
                 A.lw("ra", 0, "sp"), A.addiu("v0", "v0", 0x10), A.jr("ra"), A.addiu("sp", "sp", 8)],
    0x80010240: [A.addiu("v0", "zero", 0x22), A.jr("ra"), A.NOP],
    0x80010400: [A.addiu("v1", "v1", 3), A.NOP, A.jr("ra"), A.addiu("v1", "v1", 4)],
}
GAME_SIDE = """entry 0x80010100
entry 0x80010408
alias 0x80010200 0x80010220 0x80010240
stub 0x80010300
"""

BIOS_WORDS = {
    0x1E514: [A.addiu("sp", "sp", -8), A.sw("ra", 4, "sp"), A.jal(0x80000580), A.addiu("v0", "zero", 1),
              A.lw("ra", 4, "sp"), A.addiu("v0", "v0", 2), A.jr("ra"), A.addiu("sp", "sp", 8)],
    0x1E554: [A.addiu("v1", "v1", 1), A.jr("ra"), A.NOP],
    0xA564: [A.ori("a0", "zero", 0x64), A.jr("ra"), A.NOP],
    0x100: [A.ori("v0", "zero", 0xBEEF), A.addiu("v1", "zero", 7), A.jr("ra"), A.NOP],
}
BIOS_SIDE = """kernel 0x1E4D4 0x80000500 0x46A0
shell 0xA500 0x80030000 0x13D44
shell_entry 0x30000
image_id FIXTURE
entry 0x80000540
entry 0x80030064
entry 0xBFC00100
entry 0xBFC00108
stub 0x80000600
"""


def game_image_words():
    words = [0] * (0x410 // 4)
    for addr, ws in GAME_WORDS.items():
        off = (addr - 0x80010000) // 4
        words[off:off + len(ws)] = ws
    return words


def _literal(text):
    t = text.strip()
    m = re.fullmatch(r"(0x[0-9A-Fa-f]+|\d+)u?", t)
    return int(m.group(1), 0) if m else "*"


CALL = re.compile(r"\b((?:psx|gte)_\w+|func_\w+|\w+_func_\w+|ctx->(?:write|read)_\w+)\s*"
                  r"\(((?:[^()]|\([^()]*\))*)\)")
ASSIGN = re.compile(r"(ctx->pc|g_psx_last_fn_entry|g_debug_last_store_pc|ctx->r\[\d+\]|ctx->(?:hi|lo)\b|"
                    r"ctx->cop0\[\d+\]|ctx->gte_(?:data|ctrl)\[\d+\])\s*=(?!=)\s*([^;]*)")
GOTO = re.compile(r"goto (?:block_|L_)([0-9A-F]{8})")


def events(body):
    """The runtime calls, state writes and block jumps of a function body."""
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    body = body.split("epilogue:")[0]
    body = re.sub(r"if \(g_psx_cyc_bb_defer > 0\)\s*\{[^}]*\}", "", body)
    out = []
    for stmt in re.split(r"[;{}]", body):
        for m in CALL.finditer(stmt):
            args = [a for a in re.split(r",(?![^()]*\))", m.group(2)) if a.strip()]
            # The cheaper step the generator emits where no load is pending
            # is the same instruction step.
            name = "psx_cyc_step" if m.group(1) == "psx_inl_step_spend" else m.group(1)
            out.append((name, tuple(_literal(a) for a in args[1:] if a.strip() != "ctx")))
        for m in ASSIGN.finditer(stmt):
            value = m.group(2)
            if CALL.search(value):
                value = "*"
            out.append((m.group(1), _literal(value) if value != "*" else "*"))
        for m in GOTO.finditer(stmt):
            out.append(("goto", int(m.group(1), 16)))
    return out


def rows(text, table):
    m = re.search(r"%s\[\] = \{(.*?)\n\};" % re.escape(table), text, re.S)
    assert m, table
    return [tuple(_literal(x) if re.match(r"\s*(0x|\d)", x) else x.strip() for x in row.split(","))
            for row in re.findall(r"\{([^{}]*)\}", m.group(1))]


def read_fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


@unittest.skipUnless(os.path.isfile(os.path.join(FIXTURES, "fixture_game_unit.c")), "fixture units not present")
class FixtureAgreementTest(unittest.TestCase):
    def test_game_unit_and_dispatch_unit_agree(self):
        files, _ = game_files(game_image_words(), GAME_SIDE)
        mine = all_units(files)
        fixture = read_fixture("fixture_game_unit.c")
        names = re.findall(r"^void (\w+)\(CPUState \*ctx", fixture, re.M)
        self.assertTrue(names)
        for name in names:
            if name == "func_80010400":
                continue   # its listing leaves out the word at 0x80010404 (see below)
            with self.subTest(name):
                self.assertEqual(events(function_text(mine, name)), events(function_text(fixture, name)))
        self.assertEqual(sorted(set(re.findall(r"^void (\w+)\(CPUState \*ctx", mine, re.M))), sorted(set(names)))
        disp_f = read_fixture("fixture_game_dispatch.c")
        disp_m = files["T_dispatch.c"]
        self.assertEqual(rows(disp_m, "k_psx_game_dispatch"), rows(disp_f, "k_psx_game_dispatch"))
        self.assertEqual(rows(disp_m, "k_psx_game_code_ranges"), rows(disp_f, "k_psx_game_code_ranges"))

    def test_bios_unit_and_dispatch_unit_agree(self):
        files, _ = bios_files(BIOS_WORDS, BIOS_SIDE)
        mine = all_units(files).replace("TestBIOS_", "FixtureBIOS_")
        fixture = read_fixture("fixture_bios_unit.c")
        names = re.findall(r"^void (\w+)\(CPUState \*ctx", fixture, re.M)
        for name in names:
            with self.subTest(name):
                self.assertEqual(events(function_text(mine, name)), events(function_text(fixture, name)))
        disp_f = read_fixture("fixture_bios_dispatch.c")
        disp_m = files["TestBIOS_dispatch.c"].replace("TestBIOS_", "FixtureBIOS_")
        # The generator also translates the reset entry, which the fixture leaves out.
        mine_rows = [r for r in rows(disp_m, "dispatch_table") if r[0] != 0x1FC00000]
        self.assertEqual(mine_rows, rows(disp_f, "dispatch_table"))
        self.assertEqual(rows(disp_m, "kernel_bodies"), rows(disp_f, "kernel_bodies"))
        layout = re.compile(r"#define (PSX_BIOS_(?!IMAGE_(?:CRC32|WORDSUM|SHA256))\w+) (.*)")
        self.assertEqual(layout.findall(disp_m), layout.findall(disp_f))


if __name__ == "__main__":
    unittest.main()

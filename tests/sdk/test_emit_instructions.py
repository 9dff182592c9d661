"""Exact C of each instruction class, in game units and in BIOS units."""

import unittest

from gen_support import A, all_units, bios_files, game_files, instruction_c

BASE = 0x80010000


def game_c(word, extra=()):
    files, _ = game_files([word] + list(extra) + [A.jr("ra"), A.NOP])
    return instruction_c(all_units(files), BASE)


def bios_c(word):
    files, _ = bios_files({0: [word, A.jr("ra"), A.NOP]})
    return instruction_c(all_units(files), 0xBFC00000)


GAME_CASES = [
    # ALU and shifts: direct on r, r0 as the constant 0.
    ("addu", A.addu("v0", "a0", "a1"), ["psx_cyc_step(ctx, 0x00000034u);", "ctx->r[2] = ctx->r[4] + ctx->r[5];"]),
    ("add has no overflow test", A.add("v0", "a0", "a1"),
     ["psx_cyc_step(ctx, 0x00000034u);", "ctx->r[2] = ctx->r[4] + ctx->r[5];"]),
    ("subu", A.subu("t0", "t1", "zero"), ["psx_cyc_step(ctx, 0x00000300u);", "ctx->r[8] = ctx->r[9] - 0u;"]),
    ("nor", A.nor("t0", "t1", "t2"), ["psx_cyc_step(ctx, 0x00000700u);", "ctx->r[8] = ~(ctx->r[9] | ctx->r[10]);"]),
    ("slt", A.slt("v0", "a0", "a1"),
     ["psx_cyc_step(ctx, 0x00000034u);", "ctx->r[2] = ((int32_t)ctx->r[4] < (int32_t)ctx->r[5]) ? 1u : 0u;"]),
    ("sltu", A.sltu("v0", "a0", "a1"),
     ["psx_cyc_step(ctx, 0x00000034u);", "ctx->r[2] = (ctx->r[4] < ctx->r[5]) ? 1u : 0u;"]),
    ("addiu negative", A.addiu("sp", "sp", -24),
     ["psx_cyc_step(ctx, 0x20000000u);", "ctx->r[29] = ctx->r[29] + 0xFFFFFFE8u;"]),
    ("slti signed", A.slti("t0", "t1", -5),
     ["psx_cyc_step(ctx, 0x00000300u);", "ctx->r[8] = ((int32_t)ctx->r[9] < -5) ? 1u : 0u;"]),
    ("sltiu sign-extends then compares unsigned", A.sltiu("t0", "t1", -1),
     ["psx_cyc_step(ctx, 0x00000300u);", "ctx->r[8] = (ctx->r[9] < 0xFFFFFFFFu) ? 1u : 0u;"]),
    ("andi zero-extends", A.andi("t0", "t1", 0x8001),
     ["psx_cyc_step(ctx, 0x00000300u);", "ctx->r[8] = ctx->r[9] & 0x00008001u;"]),
    ("lui", A.lui("t1", 0x8001), ["psx_cyc_step(ctx, 0x00000200u);", "ctx->r[9] = 0x80010000u;"]),
    ("write to r0 is dropped", A.addiu("zero", "t1", 1), ["psx_cyc_step(ctx, 0x00000200u);"]),
    ("sra", A.sra("t0", "t1", 3), ["psx_cyc_step(ctx, 0x00000300u);", "ctx->r[8] = (uint32_t)((int32_t)ctx->r[9] >> 3);"]),
    ("srav", A.srav("t0", "t1", "t2"),
     ["psx_cyc_step(ctx, 0x00000700u);", "ctx->r[8] = (uint32_t)((int32_t)ctx->r[9] >> (ctx->r[10] & 31u));"]),
    # HI/LO.
    ("mult", A.mult("a0", "a1"), [
        "psx_cyc_step(ctx, 0x00000030u);", "{",
        "const int64_t product = (int64_t)(int32_t)ctx->r[4] * (int64_t)(int32_t)ctx->r[5];",
        "const uint32_t latency = psx_mult_latency_s((int32_t)ctx->r[4]);",
        "ctx->lo = (uint32_t)product;", "ctx->hi = (uint32_t)((uint64_t)product >> 32);",
        "psx_muldiv_set(ctx, latency);", "}"]),
    ("multu", A.multu("a0", "a1"), [
        "psx_cyc_step(ctx, 0x00000030u);", "{",
        "const uint64_t product = (uint64_t)ctx->r[4] * (uint64_t)ctx->r[5];",
        "const uint32_t latency = psx_mult_latency_u(ctx->r[4]);",
        "ctx->lo = (uint32_t)product;", "ctx->hi = (uint32_t)(product >> 32);",
        "psx_muldiv_set(ctx, latency);", "}"]),
    ("div", A.div("a0", "a1"), [
        "psx_cyc_step(ctx, 0x00000030u);", "{",
        "const int32_t n = (int32_t)ctx->r[4], d = (int32_t)ctx->r[5];",
        "if (d == 0) {", "ctx->lo = n >= 0 ? 0xFFFFFFFFu : 1u;", "ctx->hi = (uint32_t)n;",
        "} else if (n == INT32_MIN && d == -1) {", "ctx->lo = 0x80000000u;", "ctx->hi = 0u;",
        "} else {", "ctx->lo = (uint32_t)(n / d);", "ctx->hi = (uint32_t)(n % d);", "}",
        "psx_muldiv_set(ctx, 37u);", "}"]),
    ("divu", A.divu("a0", "a1"), [
        "psx_cyc_step(ctx, 0x00000030u);", "{", "const uint32_t n = ctx->r[4], d = ctx->r[5];",
        "ctx->lo = d != 0 ? n / d : 0xFFFFFFFFu;", "ctx->hi = d != 0 ? n % d : n;",
        "psx_muldiv_set(ctx, 37u);", "}"]),
    ("mfhi steps with the destination, then stalls", A.mfhi("v1"),
     ["psx_cyc_step(ctx, 0x00000008u);", "ctx->r[3] = ctx->hi;", "psx_muldiv_stall(ctx);"]),
    ("mflo into r0 still stalls", A.mflo("zero"), ["psx_cyc_step(ctx, 0x00000000u);", "psx_muldiv_stall(ctx);"]),
    ("mthi", A.mthi("a0"), ["psx_cyc_step(ctx, 0x00000010u);", "ctx->hi = ctx->r[4];"]),
    # Loads: charged, mask of the base register only, extended.
    ("lw", A.lw("t0", 8, "sp"), [
        "{", "const uint32_t address = ctx->r[29] + 0x00000008u;",
        "ctx->r[8] = psx_cyc_load_word(ctx, address, 8u, 0x20000000u);", "}"]),
    ("lh sign-extends", A.lh("t0", -2, "a0"), [
        "{", "const uint32_t address = ctx->r[4] + 0xFFFFFFFEu;",
        "ctx->r[8] = (uint32_t)(int32_t)(int16_t)psx_cyc_load_half(ctx, address, 8u, 0x00000010u);", "}"]),
    ("lhu zero-extends", A.lhu("t0", 0, "a0"), [
        "{", "const uint32_t address = ctx->r[4];",
        "ctx->r[8] = (uint32_t)psx_cyc_load_half(ctx, address, 8u, 0x00000010u);", "}"]),
    ("lb", A.lb("t0", 1, "a0"), [
        "{", "const uint32_t address = ctx->r[4] + 0x00000001u;",
        "ctx->r[8] = (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(ctx, address, 8u, 0x00000010u);", "}"]),
    ("lbu", A.lbu("t0", 1, "a0"), [
        "{", "const uint32_t address = ctx->r[4] + 0x00000001u;",
        "ctx->r[8] = (uint32_t)psx_cyc_load_byte(ctx, address, 8u, 0x00000010u);", "}"]),
    ("lw into r0 is charged, not stored", A.lw("zero", 0, "a0"), [
        "{", "const uint32_t address = ctx->r[4];",
        "(void)psx_cyc_load_word(ctx, address, 0u, 0x00000010u);", "}"]),
    ("lwl merges with the old value", A.lwl("t3", 3, "a0"), [
        "{", "const uint32_t address = ctx->r[4] + 0x00000003u;",
        "ctx->r[11] = psx_lwl(ctx, address, ctx->r[11], 11u, 0x00000010u);", "}"]),
    ("lwr", A.lwr("t3", 0, "a0"), [
        "{", "const uint32_t address = ctx->r[4];",
        "ctx->r[11] = psx_lwr(ctx, address, ctx->r[11], 11u, 0x00000010u);", "}"]),
    # Stores: step with base and source, store PC, accessor.
    ("sw", A.sw("ra", 16, "sp"), [
        "psx_cyc_step(ctx, 0xA0000000u);", "{", "const uint32_t address = ctx->r[29] + 0x00000010u;",
        "g_debug_last_store_pc = 0x80010000u;", "ctx->write_word(address, ctx->r[31]);", "}"]),
    ("sh low 16 bits", A.sh("t0", 2, "a0"), [
        "psx_cyc_step(ctx, 0x00000110u);", "{", "const uint32_t address = ctx->r[4] + 0x00000002u;",
        "g_debug_last_store_pc = 0x80010000u;", "ctx->write_half(address, (uint16_t)ctx->r[8]);", "}"]),
    ("sb of r0", A.sb("zero", 0, "a0"), [
        "psx_cyc_step(ctx, 0x00000010u);", "{", "const uint32_t address = ctx->r[4];",
        "g_debug_last_store_pc = 0x80010000u;", "ctx->write_byte(address, (uint8_t)0u);", "}"]),
    ("swl", A.swl("t3", 7, "a0"), [
        "psx_cyc_step(ctx, 0x00000810u);", "{", "const uint32_t address = ctx->r[4] + 0x00000007u;",
        "g_debug_last_store_pc = 0x80010000u;", "psx_swl(ctx, address, ctx->r[11]);", "}"]),
    ("swr", A.swr("t3", 4, "a0"), [
        "psx_cyc_step(ctx, 0x00000810u);", "{", "const uint32_t address = ctx->r[4] + 0x00000004u;",
        "g_debug_last_store_pc = 0x80010000u;", "psx_swr(ctx, address, ctx->r[11]);", "}"]),
    # COP0.
    ("mfc0 behaves as a load with no credit", A.mfc0("t0", 12), [
        "psx_cyc_step(ctx, 0x00000000u);", "ctx->r[8] = ctx->cop0[12];",
        "ctx->ld_pending_credit = 0;", "ctx->ld_pending_reg = 8;"]),
    ("mtc0", A.mtc0("t0", 12), ["psx_cyc_step(ctx, 0x00000000u);", "ctx->cop0[12] = ctx->r[8];"]),
    ("rfe pops the stack and marks the escape", A.rfe(), [
        "psx_cyc_step(ctx, 0x00000000u);",
        "ctx->cop0[12] = (ctx->cop0[12] & ~0xFu) | ((ctx->cop0[12] >> 2) & 0xFu);",
        "psx_rfe_mark_escape();"]),
    # COP2: the register split.
    ("mtc2 VXY0 direct", A.mtc2("v0", 0),
     ["psx_cyc_step(ctx, 0x00000000u);", "psx_gte_stall(ctx);", "ctx->gte_data[0] = ctx->r[2];"]),
    ("mtc2 VZ0 through the GTE", A.mtc2("v0", 1),
     ["psx_cyc_step(ctx, 0x00000000u);", "psx_gte_stall(ctx);", "gte_write_data(ctx, 1, ctx->r[2]);"]),
    ("ctc2 rotation direct", A.ctc2("v0", 0),
     ["psx_cyc_step(ctx, 0x00000000u);", "psx_gte_stall(ctx);", "ctx->gte_ctrl[0] = ctx->r[2];"]),
    ("ctc2 R33 through the GTE", A.ctc2("v0", 4),
     ["psx_cyc_step(ctx, 0x00000000u);", "psx_gte_stall(ctx);", "gte_write_ctrl(ctx, 4, ctx->r[2]);"]),
    ("mfc2 SXY0 direct", A.mfc2("v1", 12),
     ["psx_cyc_step(ctx, 0x00000000u);", "psx_gte_read(ctx, 3u);", "ctx->r[3] = ctx->gte_data[12];"]),
    ("mfc2 IR1 through the GTE", A.mfc2("v1", 9),
     ["psx_cyc_step(ctx, 0x00000000u);", "psx_gte_read(ctx, 3u);", "ctx->r[3] = gte_read_data(ctx, 9);"]),
    ("cfc2 FLAG through the GTE", A.cfc2("v1", 31),
     ["psx_cyc_step(ctx, 0x00000000u);", "psx_gte_read(ctx, 3u);", "ctx->r[3] = gte_read_ctrl(ctx, 31);"]),
    ("lwc2", A.lwc2(1, 4, "a0"), [
        "psx_cyc_step(ctx, 0x00000000u);", "psx_gte_stall(ctx);", "{",
        "const uint32_t address = ctx->r[4] + 0x00000004u;",
        "const uint32_t value = psx_cyc_lwc2_read(ctx, address);", "gte_write_data(ctx, 1, value);", "}"]),
    ("swc2", A.swc2(14, 0, "a0"), [
        "psx_cyc_step(ctx, 0x00000000u);", "psx_gte_stall(ctx);", "{", "const uint32_t address = ctx->r[4];",
        "const uint32_t value = ctx->gte_data[14];", "g_debug_last_store_pc = 0x80010000u;",
        "ctx->write_word(address, value);", "gte_precision_store_word(address, 14);", "}"]),
    ("gte command", A.cop2(0x0180001), ["psx_cyc_step(ctx, 0x00000000u);", "gte_execute(ctx, 0x00180001u);"]),
    # Traps.
    ("syscall: pc holds the SYSCALL for EPC, result ignored", A.syscall(0x12), [
        "psx_cyc_step(ctx, 0x00000000u);", "ctx->pc = 0x80010000u;", "(void)psx_syscall(ctx, 0x00000012u);",
        "ctx->pc = 0;"]),
    ("sync", 0x0000000F, ["psx_cyc_step(ctx, 0x00000000u);"]),
]

RESERVED = [
    "psx_cyc_step(ctx, 0x00000000u);",
    "/* reserved instruction: exception code 10 */",
    "ctx->cop0[14] = 0x%08Xu;",
    "ctx->cop0[13] = (ctx->cop0[13] & 0x7FFFFF83u) | 0x28u;",
    "ctx->pc = (ctx->cop0[12] & 0x400000u) ? 0xBFC00180u : 0x80000080u;",
    "ctx->cop0[12] = (ctx->cop0[12] & ~0x3Fu) | ((ctx->cop0[12] & 0xFu) << 2);",
    "goto epilogue;",
]


class GameInstructionTest(unittest.TestCase):
    def test_instruction_classes(self):
        for name, word, expected in GAME_CASES:
            with self.subTest(name):
                self.assertEqual(game_c(word), expected)

    def test_reserved_instructions_raise_the_exception_inline(self):
        for word in (0xFC000000, 0x4C000000, 0x0000003F, 0x04050000):  # op 0x3F, COP3, funct 0x3F, REGIMM 5
            with self.subTest(hex(word)):
                expected = [line.replace("%08X", "80010000") if "%" in line else line for line in RESERVED]
                self.assertEqual(game_c(word), expected)

    def test_break_stops_with_code_and_pc(self):
        self.assertEqual(game_c(A.brk(7))[:2], ["psx_cyc_step(ctx, 0x00000000u);",
                                            "psx_break(ctx, 0x00000007u, 0x80010000u);"])


BIOS_CASES = [
    ("add tests overflow in 64 bits", A.add("v0", "a0", "a1"), [
        "psx_cyc_step(ctx, 0x00000034u);", "{",
        "const int64_t sum = (int64_t)(int32_t)ctx->r[4] + (int64_t)(int32_t)ctx->r[5];",
        "if (sum < INT32_MIN || sum > INT32_MAX)", "psx_arith_overflow(ctx);",
        "ctx->r[2] = (uint32_t)sum;", "}"]),
    ("sub", A.sub("v0", "a0", "a1"), [
        "psx_cyc_step(ctx, 0x00000034u);", "{",
        "const int64_t sum = (int64_t)(int32_t)ctx->r[4] - (int64_t)(int32_t)ctx->r[5];",
        "if (sum < INT32_MIN || sum > INT32_MAX)", "psx_arith_overflow(ctx);",
        "ctx->r[2] = (uint32_t)sum;", "}"]),
    ("addi", A.addi("t0", "t1", -4), [
        "psx_cyc_step(ctx, 0x00000300u);", "{",
        "const int64_t sum = (int64_t)(int32_t)ctx->r[9] + (int64_t)-4;",
        "if (sum < INT32_MIN || sum > INT32_MAX)", "psx_arith_overflow(ctx);",
        "ctx->r[8] = (uint32_t)sum;", "}"]),
    ("addiu has no test", A.addiu("t0", "t1", -4),
     ["psx_cyc_step(ctx, 0x00000300u);", "ctx->r[8] = ctx->r[9] + 0xFFFFFFFCu;"]),
    ("lw tests alignment and reports the image PC", A.lw("t0", 0, "a0"), [
        "{", "const uint32_t address = ctx->r[4];", "if ((address & 3u) != 0) {",
        "psx_unaligned_access(ctx, address, 0xBFC00000u);", "goto epilogue;", "}",
        "ctx->r[8] = psx_cyc_load_word(ctx, address, 8u, 0x00000010u);", "}"]),
    ("lhu", A.lhu("t0", 0, "a0"), [
        "{", "const uint32_t address = ctx->r[4];", "if ((address & 1u) != 0) {",
        "psx_unaligned_access(ctx, address, 0xBFC00000u);", "goto epilogue;", "}",
        "ctx->r[8] = (uint32_t)psx_cyc_load_half(ctx, address, 8u, 0x00000010u);", "}"]),
    ("lb has no test", A.lb("t0", 0, "a0"), [
        "{", "const uint32_t address = ctx->r[4];",
        "ctx->r[8] = (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(ctx, address, 8u, 0x00000010u);", "}"]),
    ("sh", A.sh("t0", 0, "a0"), [
        "psx_cyc_step(ctx, 0x00000110u);", "{", "const uint32_t address = ctx->r[4];",
        "if ((address & 1u) != 0) {", "psx_unaligned_access(ctx, address, 0xBFC00000u);", "goto epilogue;", "}",
        "g_debug_last_store_pc = 0xBFC00000u;", "ctx->write_half(address, (uint16_t)ctx->r[8]);", "}"]),
    ("swl has no test", A.swl("t0", 1, "a0"), [
        "psx_cyc_step(ctx, 0x00000110u);", "{", "const uint32_t address = ctx->r[4] + 0x00000001u;",
        "g_debug_last_store_pc = 0xBFC00000u;", "psx_swl(ctx, address, ctx->r[8]);", "}"]),
    ("syscall passes r2 and leaves on a non-zero result", A.syscall(0), [
        "psx_cyc_step(ctx, 0x00000000u);", "ctx->pc = 0xBFC00000u;",
        "if (psx_syscall(ctx, ctx->r[2]) != 0)", "goto epilogue;"]),
    ("break", A.brk(0x401), ["psx_cyc_step(ctx, 0x00000000u);", "psx_break(ctx, 0x00000401u, 0xBFC00000u);"]),
]


class BiosInstructionTest(unittest.TestCase):
    def test_instruction_classes(self):
        for name, word, expected in BIOS_CASES:
            with self.subTest(name):
                got = bios_c(word)
                if word == A.brk(0x401):
                    got = got[:2]      # nothing follows a BREAK but the epilogue
                self.assertEqual(got, expected)

    def test_kernel_code_reports_image_addresses_and_fetches_run_time_ones(self):
        # lw at kernel RAM 0x540 = ROM image 0xBFC1E514.
        files, _ = bios_files({0: [A.jr("ra"), A.NOP],
                               0x1E514: [A.lw("t0", 0, "a0"), A.jr("ra"), A.NOP]},
                              "kernel 0x1E4D4 0x80000500 0x46A0\nentry 0x80000540")
        text = all_units(files)
        self.assertIn("void TestBIOS_func_00000540(CPUState *ctx)", text)
        self.assertIn("psx_inl_icache_fetch(ctx, 0x80000540u);", text)
        self.assertIn("psx_unaligned_access(ctx, address, 0xBFC1E514u);", text)
        self.assertIn("/* BFC1E514: lw t0,0(a0) */", text)


if __name__ == "__main__":
    unittest.main()

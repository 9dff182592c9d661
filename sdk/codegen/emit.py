"""C emission of generated game and BIOS units.

Turns the finder's functions into C of the generated form: the resume
check, block heads (precise-slice test and instruction-cache fetch), one
cycle step per instruction, the instruction's effect, and block ends with
the batch flush and the interrupt check.  BIOS units use image addresses for
the values they hand the dispatcher (pc, resume cases, trap PCs) and run-time
addresses for everything the guest computes.

Sections: [NAMES] [EFFECTS] [TRANSFERS] [FUNCTIONS] [UNITS]
"""

import re

from . import mips
from .errors import CodegenError, TranslateError

# GTE registers moved with a plain 32-bit access; every other register goes
# through the GTE's read and write routines.
GTE_DATA_DIRECT_WRITE = frozenset((0, 2, 4))
GTE_CTRL_DIRECT_WRITE = frozenset((0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 24, 25, 28))
GTE_DATA_DIRECT_READ = frozenset((12, 13, 14, 24, 25, 26, 27))
GTE_CTRL_DIRECT_READ = frozenset()

HEADER_INCLUDE = '#include "psx-runtime/core/psx_runtime.h"'

# Instructions whose effect leaves the load-delay state as their step left
# it: no load issued, no runtime call that reads or writes that state beyond
# the credits of ld_credit_reg.
LD_STATE_KEEPING = frozenset((mips.ALU, mips.SHIFT, mips.MULDIV, mips.HILO, mips.STORE,
                              mips.NOP_SYNC))

# What the emitter knows of the load-delay state before the next step.
LD_UNKNOWN = 0      # anything may be pending
LD_NO_PENDING = 1   # no load pending (the last step retired; its effect issued none)
LD_IDLE = 2         # nothing pending and the last step retired nothing: a retire is a no-op


# Compile cost of one C function grows faster than its length (the resume
# switch jumps to every continuation label of one control-flow graph), so a
# body longer than MAX_FUNCTION_LINES is cut at block heads into parts of
# about PART_LINES lines each.  Where one block runs on for INNER_SLACK lines
# past a part's length (a long straight run), the part ends inside it,
# before the next instruction.
MAX_FUNCTION_LINES = 3000
PART_LINES = 1500
INNER_SLACK = 750

# Units of C are filled up to about UNIT_BYTES each when their number is
# left to the generator.
UNIT_BYTES = 1 << 20

# Body markers: a block head, and the place before an instruction inside a
# block where a part may begin.  Neither is C; finish() resolves both.
HEAD_MARK = "@LABEL "
INNER_MARK = "@POS "

GOTO_LABEL = re.compile(r"goto L_([0-9A-F]{8});$")


def hx(v):
    return "0x%08Xu" % (v & 0xFFFFFFFF)


# =========================================================================
# [NAMES]
# =========================================================================

class Namer:
    """Names of generated functions for one kind of unit."""

    def __init__(self, image, prefix=None):
        self.image = image
        self.bios = image.kind == "bios"
        self.prefix = prefix or ""

    def func(self, address):
        n = self.image.name_address(address)
        if self.bios:
            return "%s_func_%08X" % (self.prefix, n)
        return "func_%08X" % n

    def alias_body(self, owner):
        return "psx_alias_body_%08X" % self.image.name_address(owner)

    def cont(self, owner, address):
        return "%s_cont_%08X" % (self.func(owner), self.image.image_address(address))


# =========================================================================
# [EFFECTS] one instruction
# =========================================================================

class FunctionEmitter:
    """Emits one function (or alias body) as C lines."""

    def __init__(self, unit, fn):
        self.unit = unit
        self.image = unit.image
        self.bios = unit.bios
        self.fn = fn
        self.lines = []
        self.used_labels = set()
        self.uses_taken = False
        self.uses_target = False
        self.uses_epilogue = False
        self.refs = set()
        self.ld_state = LD_UNKNOWN
        self.body_from = 0
        self.parts = []     # (name, C text, lines) of a split body

    # Helpers -------------------------------------------------------------
    def out(self, text, indent=1):
        self.lines.append("    " * indent + text)

    def R(self, n):
        return "0u" if n == 0 else "ctx->r[%d]" % n

    def set_reg(self, n, expr, indent=1):
        if n != 0:
            self.out("ctx->r[%d] = %s;" % (n, expr), indent)

    def img(self, pc):
        return self.image.image_address(pc)

    def trap_pc(self, pc):
        return self.img(pc) if self.bios else pc

    def step(self, insn, indent=1, mask=None):
        m = insn.mask() if mask is None else mask
        if self.ld_state == LD_IDLE:
            # The retire half of the step would change nothing: spend only.
            self.out("psx_inl_step_spend(ctx, %s);" % hx(m), indent)
        else:
            self.out("psx_cyc_step(ctx, %s);" % hx(m), indent)
        self.ld_state = LD_IDLE if self.ld_state != LD_UNKNOWN else LD_NO_PENDING

    def goto_epilogue(self, indent=1):
        self.uses_epilogue = True
        self.out("goto epilogue;", indent)

    def label(self, pc):
        return "L_%08X" % self.img(pc)

    def addr_expr(self, insn):
        base = self.R(insn.rs)
        if insn.simm == 0:
            return base
        return "%s + %s" % (base, hx(insn.simm))

    def effect(self, pc, insn, indent=1):
        """Cycle step and effect of a non-transfer instruction.  Returns
        False when the instruction ends the path (exception, BREAK)."""
        k = insn.kind
        i = indent
        rs, rt, rd = insn.rs, insn.rt, insn.rd
        R = self.R
        if k == mips.ALU:
            self.step(insn, i)
            self.alu(insn, i)
        elif k == mips.SHIFT:
            self.step(insn, i)
            f = insn.funct
            amount = str(insn.sa) if f in (0, 2, 3) else "(%s & 31u)" % R(rs)
            if f in (0x00, 0x04):
                expr = "%s << %s" % (R(rt), amount)
            elif f in (0x02, 0x06):
                expr = "%s >> %s" % (R(rt), amount)
            else:
                expr = "(uint32_t)((int32_t)%s >> %s)" % (R(rt), amount)
            self.set_reg(rd, expr, i)
        elif k == mips.MULDIV:
            self.step(insn, i)
            self.muldiv(insn, i)
        elif k == mips.HILO:
            f = insn.funct
            if f in (0x10, 0x12):
                self.step(insn, i, mask=(1 << rd) & ~1)
                self.set_reg(rd, "ctx->hi" if f == 0x10 else "ctx->lo", i)
                self.out("psx_muldiv_stall(ctx);", i)
            else:
                self.step(insn, i)
                self.out("ctx->%s = %s;" % ("hi" if f == 0x11 else "lo", R(rs)), i)
        elif k == mips.LOAD:
            self.load(pc, insn, i)
        elif k == mips.STORE:
            self.store(pc, insn, i)
        elif k == mips.COP0:
            self.step(insn, i)
            if insn.rs in (0, 2):
                self.set_reg(rt, "ctx->cop0[%d]" % rd, i)
                self.out("ctx->ld_pending_credit = 0;", i)
                self.out("ctx->ld_pending_reg = %d;" % rt, i)
            else:
                self.out("ctx->cop0[%d] = %s;" % (rd, R(rt)), i)
        elif k == mips.RFE:
            self.step(insn, i)
            self.out("ctx->cop0[12] = (ctx->cop0[12] & ~0xFu) | ((ctx->cop0[12] >> 2) & 0xFu);", i)
            self.out("psx_rfe_mark_escape();", i)
        elif k == mips.COP2_MOVE:
            self.cop2_move(insn, i)
        elif k == mips.COP2_MEM:
            self.cop2_mem(pc, insn, i)
        elif k == mips.COP2_CMD:
            self.step(insn, i)
            self.out("gte_execute(ctx, %s);" % hx(insn.word & 0x1FFFFFF), i)
        elif k == mips.SYSCALL:
            self.step(insn, i)
            if self.bios:
                self.out("ctx->pc = %s;" % hx(self.img(pc)), i)
                self.out("if (psx_syscall(ctx, ctx->r[2]) != 0)", i)
                self.goto_epilogue(i + 1)
            else:
                # The exception's EPC is taken from pc; the result is ignored
                # and the body goes on with pc back at 0.
                self.out("ctx->pc = %s;" % hx(pc), i)
                self.out("(void)psx_syscall(ctx, %s);" % hx(insn.code20), i)
                self.out("ctx->pc = 0;", i)
        elif k == mips.BREAK:
            self.step(insn, i)
            self.out("psx_break(ctx, %s, %s);" % (hx(insn.code20), hx(self.trap_pc(pc))), i)
            self.ld_state = LD_UNKNOWN
            return False
        elif k == mips.NOP_SYNC:
            self.step(insn, i)
        elif k == mips.RESERVED:
            self.step(insn, i)
            self.out("/* reserved instruction: exception code 10 */", i)
            self.out("ctx->cop0[14] = %s;" % hx(self.trap_pc(pc)), i)
            self.out("ctx->cop0[13] = (ctx->cop0[13] & 0x7FFFFF83u) | 0x28u;", i)
            self.out("ctx->pc = (ctx->cop0[12] & 0x400000u) ? 0xBFC00180u : 0x80000080u;", i)
            self.out("ctx->cop0[12] = (ctx->cop0[12] & ~0x3Fu) | ((ctx->cop0[12] & 0xFu) << 2);", i)
            self.goto_epilogue(i)
            self.ld_state = LD_UNKNOWN
            return False
        else:
            raise TranslateError(pc, "no translation for %s" % insn.name)
        if k not in LD_STATE_KEEPING:
            self.ld_state = LD_UNKNOWN
        return True

    def alu(self, insn, i):
        R = self.R
        rs, rt, rd = insn.rs, insn.rt, insn.rd
        name = insn.name
        imm = insn.imm
        simm = hx(insn.simm)
        if self.bios and name in ("add", "addi", "sub"):
            # Overflow trap: the 64-bit result of the sign-extended operands
            # must fit in 32 signed bits, else nothing is written.
            if name == "addi":
                expr = "(int64_t)(int32_t)%s + (int64_t)%d" % (R(rs), insn.simm)
                dest = rt
            else:
                op = "+" if name == "add" else "-"
                expr = "(int64_t)(int32_t)%s %s (int64_t)(int32_t)%s" % (R(rs), op, R(rt))
                dest = rd
            self.out("{", i)
            self.out("const int64_t sum = %s;" % expr, i + 1)
            self.out("if (sum < INT32_MIN || sum > INT32_MAX)", i + 1)
            self.out("psx_arith_overflow(ctx);", i + 2)
            self.set_reg(dest, "(uint32_t)sum", i + 1)
            self.out("}", i)
            return
        if name in ("addiu", "addi", "ori", "xori") and rs == 0:
            # Constants loaded from r0 fold into one literal.
            value = insn.simm if name in ("addiu", "addi") else imm
            self.set_reg(rt, hx(value), i)
            return
        if name == "sltu" and rt == 0:
            self.set_reg(rd, "0u", i)      # nothing is below 0
            return
        if name in ("addu", "add", "or", "xor") and (rs == 0 or rt == 0):
            self.set_reg(rd, R(rt) if rs == 0 else R(rs), i)
            return
        table = {
            "add": (rd, "%s + %s" % (R(rs), R(rt))),
            "addu": (rd, "%s + %s" % (R(rs), R(rt))),
            "sub": (rd, "%s - %s" % (R(rs), R(rt))),
            "subu": (rd, "%s - %s" % (R(rs), R(rt))),
            "and": (rd, "%s & %s" % (R(rs), R(rt))),
            "or": (rd, "%s | %s" % (R(rs), R(rt))),
            "xor": (rd, "%s ^ %s" % (R(rs), R(rt))),
            "nor": (rd, "~(%s | %s)" % (R(rs), R(rt))),
            "slt": (rd, "((int32_t)%s < (int32_t)%s) ? 1u : 0u" % (R(rs), R(rt))),
            "sltu": (rd, "(%s < %s) ? 1u : 0u" % (R(rs), R(rt))),
            "addi": (rt, "%s + %s" % (R(rs), simm)),
            "addiu": (rt, "%s + %s" % (R(rs), simm)),
            "slti": (rt, "((int32_t)%s < %d) ? 1u : 0u" % (R(rs), insn.simm)),
            "sltiu": (rt, "(%s < %s) ? 1u : 0u" % (R(rs), simm)),
            "andi": (rt, "%s & %s" % (R(rs), hx(imm))),
            "ori": (rt, "%s | %s" % (R(rs), hx(imm))),
            "xori": (rt, "%s ^ %s" % (R(rs), hx(imm))),
            "lui": (rt, hx(imm << 16)),
        }
        dest, expr = table[name]
        # Nothing is below 0 unsigned: emit the constant result, which also
        # keeps the unit free of always-false comparisons under -Werror.
        if (name == "sltiu" and imm == 0) or (name == "sltu" and rt == 0):
            expr = "0u"
        self.set_reg(dest, expr, i)

    def muldiv(self, insn, i):
        R = self.R
        a, b = R(insn.rs), R(insn.rt)
        name = insn.name
        self.out("{", i)
        j = i + 1
        if name == "mult":
            self.out("const int64_t product = (int64_t)(int32_t)%s * (int64_t)(int32_t)%s;" % (a, b), j)
            self.out("const uint32_t latency = psx_mult_latency_s((int32_t)%s);" % a, j)
            self.out("ctx->lo = (uint32_t)product;", j)
            self.out("ctx->hi = (uint32_t)((uint64_t)product >> 32);", j)
            self.out("psx_muldiv_set(ctx, latency);", j)
        elif name == "multu":
            self.out("const uint64_t product = (uint64_t)%s * (uint64_t)%s;" % (a, b), j)
            self.out("const uint32_t latency = psx_mult_latency_u(%s);" % a, j)
            self.out("ctx->lo = (uint32_t)product;", j)
            self.out("ctx->hi = (uint32_t)(product >> 32);", j)
            self.out("psx_muldiv_set(ctx, latency);", j)
        elif name in ("div", "divu") and insn.rt == 0:
            # Division by r0: the by-zero results, with no host division.
            if name == "div":
                self.out("const int32_t n = (int32_t)%s;" % a, j)
                self.out("ctx->lo = n >= 0 ? 0xFFFFFFFFu : 1u;", j)
                self.out("ctx->hi = (uint32_t)n;", j)
            else:
                self.out("ctx->lo = 0xFFFFFFFFu;", j)
                self.out("ctx->hi = %s;" % a, j)
            self.out("psx_muldiv_set(ctx, 37u);", j)
        elif name == "div":
            self.out("const int32_t n = (int32_t)%s, d = (int32_t)%s;" % (a, b), j)
            self.out("if (d == 0) {", j)
            self.out("ctx->lo = n >= 0 ? 0xFFFFFFFFu : 1u;", j + 1)
            self.out("ctx->hi = (uint32_t)n;", j + 1)
            self.out("} else if (n == INT32_MIN && d == -1) {", j)
            self.out("ctx->lo = 0x80000000u;", j + 1)
            self.out("ctx->hi = 0u;", j + 1)
            self.out("} else {", j)
            self.out("ctx->lo = (uint32_t)(n / d);", j + 1)
            self.out("ctx->hi = (uint32_t)(n % d);", j + 1)
            self.out("}", j)
            self.out("psx_muldiv_set(ctx, 37u);", j)
        else:
            self.out("const uint32_t n = %s, d = %s;" % (a, b), j)
            self.out("ctx->lo = d != 0 ? n / d : 0xFFFFFFFFu;", j)
            self.out("ctx->hi = d != 0 ? n % d : n;", j)
            self.out("psx_muldiv_set(ctx, 37u);", j)
        self.out("}", i)

    def align_check(self, pc, size, i):
        """BIOS units: a misaligned LW, LH, LHU, SW or SH is reported and the
        function leaves without the access."""
        self.out("if ((address & %du) != 0) {" % (size - 1), i)
        self.out("psx_unaligned_access(ctx, address, %s);" % hx(self.img(pc)), i + 1)
        self.goto_epilogue(i + 1)
        self.out("}", i)

    def load(self, pc, insn, i):
        name, rt = insn.name, insn.rt
        mask = hx(insn.mask())
        self.out("{", i)
        j = i + 1
        self.out("const uint32_t address = %s;" % self.addr_expr(insn), j)
        if self.bios and name in ("lw", "lh", "lhu"):
            self.align_check(pc, 4 if name == "lw" else 2, j)
        if name == "lw":
            call = "psx_cyc_load_word(ctx, address, %du, %s)" % (rt, mask)
            value = call
        elif name in ("lh", "lhu"):
            call = "psx_cyc_load_half(ctx, address, %du, %s)" % (rt, mask)
            value = "(uint32_t)(int32_t)(int16_t)" + call if name == "lh" else "(uint32_t)" + call
        elif name in ("lb", "lbu"):
            call = "psx_cyc_load_byte(ctx, address, %du, %s)" % (rt, mask)
            value = "(uint32_t)(int32_t)(int8_t)" + call if name == "lb" else "(uint32_t)" + call
        else:
            fn = "psx_lwl" if name == "lwl" else "psx_lwr"
            call = "%s(ctx, address, %s, %du, %s)" % (fn, self.R(rt), rt, mask)
            value = call
        if rt == 0:
            self.out("(void)%s;" % call, j)
        else:
            self.out("ctx->r[%d] = %s;" % (rt, value), j)
        self.out("}", i)

    def store(self, pc, insn, i):
        name = insn.name
        self.step(insn, i)
        self.out("{", i)
        j = i + 1
        self.out("const uint32_t address = %s;" % self.addr_expr(insn), j)
        if self.bios and name in ("sw", "sh"):
            self.align_check(pc, 4 if name == "sw" else 2, j)
        self.out("g_debug_last_store_pc = %s;" % hx(self.trap_pc(pc)), j)
        v = self.R(insn.rt)
        if name == "sw":
            self.out("ctx->write_word(address, %s);" % v, j)
        elif name == "sh":
            self.out("ctx->write_half(address, (uint16_t)%s);" % v, j)
        elif name == "sb":
            self.out("ctx->write_byte(address, (uint8_t)%s);" % v, j)
        elif name == "swl":
            self.out("psx_swl(ctx, address, %s);" % v, j)
        else:
            self.out("psx_swr(ctx, address, %s);" % v, j)
        self.out("}", i)

    def gte_read_expr(self, n, ctrl):
        if ctrl:
            if n in GTE_CTRL_DIRECT_READ:
                return "ctx->gte_ctrl[%d]" % n
            return "gte_read_ctrl(ctx, %d)" % n
        if n in GTE_DATA_DIRECT_READ:
            return "ctx->gte_data[%d]" % n
        return "gte_read_data(ctx, %d)" % n

    def gte_write(self, n, ctrl, value, i):
        if ctrl:
            if n in GTE_CTRL_DIRECT_WRITE:
                self.out("ctx->gte_ctrl[%d] = %s;" % (n, value), i)
            else:
                self.out("gte_write_ctrl(ctx, %d, %s);" % (n, value), i)
        elif n in GTE_DATA_DIRECT_WRITE:
            self.out("ctx->gte_data[%d] = %s;" % (n, value), i)
        else:
            self.out("gte_write_data(ctx, %d, %s);" % (n, value), i)

    def cop2_move(self, insn, i):
        rt, rd = insn.rt, insn.rd
        ctrl = insn.rs in (2, 6)
        self.step(insn, i)
        if insn.rs in (0, 2):
            self.out("psx_gte_read(ctx, %du);" % rt, i)
            expr = self.gte_read_expr(rd, ctrl)
            if rt != 0:
                self.out("ctx->r[%d] = %s;" % (rt, expr), i)
            elif "(" in expr:
                self.out("(void)%s;" % expr, i)
        else:
            self.out("psx_gte_stall(ctx);", i)
            self.gte_write(rd, ctrl, self.R(rt), i)

    def cop2_mem(self, pc, insn, i):
        self.step(insn, i)
        self.out("psx_gte_stall(ctx);", i)
        self.out("{", i)
        j = i + 1
        self.out("const uint32_t address = %s;" % self.addr_expr(insn), j)
        if insn.name == "lwc2":
            self.out("const uint32_t value = psx_cyc_lwc2_read(ctx, address);", j)
            self.gte_write(insn.rt, False, "value", j)
        else:
            self.out("const uint32_t value = %s;" % self.gte_read_expr(insn.rt, False), j)
            self.out("g_debug_last_store_pc = %s;" % hx(self.trap_pc(pc)), j)
            self.out("ctx->write_word(address, value);", j)
            self.out("gte_precision_store_word(address, %d);" % insn.rt, j)
        self.out("}", i)

    # =====================================================================
    # [TRANSFERS]
    # =====================================================================

    def in_body(self, address):
        c = self.image.canonical(address) if (address & 3) == 0 else None
        return c is not None and c in self.fn.heads and c in self.body_set, c

    def leave_to(self, target_expr, i):
        self.out("psx_check_interrupts_at(ctx, %s);" % target_expr, i)
        self.out("ctx->pc = %s;" % target_expr, i)
        self.goto_epilogue(i)

    def go_to(self, target, i):
        """Branch or jump to a constant target (flush already done)."""
        inside, c = self.in_body(target)
        if inside:
            self.out("psx_check_interrupts_at(ctx, %s);" % hx(target), i)
            self.used_labels.add(c)
            self.out("goto %s;" % self.label(c), i)
        else:
            self.leave_to(hx(target), i)

    def fall_into_entry(self, nxt, i, checked):
        """Execution runs on into the next entry's code."""
        owner = self.unit.program.function_at(nxt)
        if owner is None:
            raise TranslateError(nxt, "execution runs into code that belongs to no function")
        if self.bios:
            if not checked:
                self.out("psx_cyc_batch_flush();", i)
                self.out("psx_check_interrupts_at(ctx, %s);" % hx(nxt), i)
            self.out("ctx->pc = %s;" % hx(self.img(nxt)), i)
        elif owner.stub:
            self.out("psx_unknown_dispatch(ctx, %s, %s);" % (hx(nxt), hx(nxt & 0x1FFFFFFF)), i)
        else:
            name = self.unit.namer.func(nxt)
            self.refs.add(name)
            self.out("if (psx_game_text_native_ok(%s) != 0)" % hx(nxt), i)
            self.out("%s(ctx);" % name, i + 1)
            self.out("else", i)
            self.out("ctx->pc = %s;" % hx(nxt), i + 1)
        self.goto_epilogue(i)

    def sequential(self, nxt, next_emitted, i, checked=False):
        """Continue at nxt after the current instruction."""
        c = self.image.canonical(nxt)
        if c is not None and c in self.body_set:
            if c != next_emitted:
                if not checked:
                    raise TranslateError(nxt, "internal: body is not contiguous")
                self.used_labels.add(c)
                self.out("goto %s;" % self.label(c), i)
            return
        if c is None:
            raise TranslateError(nxt, "execution runs past the end of the image")
        self.fall_into_entry(c, i, checked)

    def transfer(self, pc, insn, next_emitted, i=1):
        k = insn.kind
        R = self.R
        slot = pc + 4
        self.step(insn, i)
        always = insn.is_always_taken()          # no condition, no fall-through
        if k == mips.BRANCH and not always:
            cond = {
                "beq": "%s == %s" % (R(insn.rs), R(insn.rt)),
                "bne": "%s != %s" % (R(insn.rs), R(insn.rt)),
                "blez": "(int32_t)%s <= 0" % R(insn.rs),
                "bgtz": "(int32_t)%s > 0" % R(insn.rs),
                "bltz": "(int32_t)%s < 0" % R(insn.rs),
                "bgez": "(int32_t)%s >= 0" % R(insn.rs),
                "bltzal": "(int32_t)%s < 0" % R(insn.rs),
                "bgezal": "(int32_t)%s >= 0" % R(insn.rs),
            }[insn.name]
            self.uses_taken = True
            self.out("taken = (%s) ? 1 : 0;" % cond, i)
            if insn.is_link():
                self.out("ctx->r[31] = %s;" % hx(pc + 8), i)
        elif k == mips.JUMP:
            if insn.is_link():
                self.out("ctx->r[31] = %s;" % hx(pc + 8), i)
        elif k == mips.JUMP_REG:
            self.uses_target = True
            self.out("target = %s;" % R(insn.rs), i)
            if insn.is_link() and insn.rd != 0:
                self.out("ctx->r[%d] = %s;" % (insn.rd, hx(pc + 8)), i)
        # Delay slot, after the transfer has taken its condition and target.
        dinsn = self.fn.insns[slot]
        self.out("/* %08X: %s (delay slot) */" % (self.img(slot), mips.disasm(dinsn, slot)), i)
        if self.img(slot) & 0xF == 0:
            self.out("psx_inl_icache_fetch(ctx, %s);" % hx(slot), i)
        self.effect(slot, dinsn, i)
        self.ld_state = LD_UNKNOWN  # what follows is another block
        self.out("psx_cyc_batch_flush();", i)
        if always:
            self.go_to(insn.branch_target(pc), i)
        elif k == mips.BRANCH:
            target = insn.branch_target(pc)
            self.out("if (taken) {", i)
            if insn.is_link():
                self.leave_to(hx(target), i + 1)
            else:
                self.go_to(target, i + 1)
            self.out("}", i)
            self.out("psx_check_interrupts_at(ctx, %s);" % hx(pc + 8), i)
            self.sequential(pc + 8, next_emitted, i, checked=True)
        elif k == mips.JUMP:
            target = insn.jump_target(pc)
            if insn.is_link():
                self.leave_to(hx(target), i)
            else:
                self.go_to(target, i)
        else:
            self.leave_to("target", i)

    # =====================================================================
    # [FUNCTIONS]
    # =====================================================================

    def block_length(self, start, body_iter_from):
        """Instructions of the block starting at body index body_iter_from."""
        body = self.fn.body
        n = 0
        idx = body_iter_from
        while idx < len(body):
            pc = body[idx]
            if pc in self.fn.delay_slots:
                idx += 1
                continue
            if n > 0 and pc in self.fn.heads:
                break
            insn = self.fn.insns[pc]
            if insn.is_transfer():
                return n + 2
            n += 1
            if insn.kind in (mips.BREAK, mips.RESERVED):
                break
            if idx + 1 >= len(body) or body[idx + 1] != pc + 4:
                break
            idx += 1
        return n

    def emit_body(self):
        fn = self.fn
        self.body_set = set(fn.body)
        order = [pc for pc in fn.body if pc not in fn.delay_slots]
        body_index = {pc: n for n, pc in enumerate(fn.body)}
        for n, pc in enumerate(order):
            nxt = order[n + 1] if n + 1 < len(order) else None
            insn = fn.insns[pc]
            if pc in fn.heads:
                self.ld_state = LD_UNKNOWN  # reached from elsewhere too
                self.lines.append(HEAD_MARK + "%08X" % pc)
                count = self.block_length(pc, body_index[pc])
                if not self.bios:
                    force = 1 if self.block_writes_cop0(pc, body_index[pc]) else 0
                    self.out("if (g_psx_precise_slice && psx_slice_block_impl(ctx, %s, %du, %d) != 0)"
                             % (hx(pc), count, force))
                    self.goto_epilogue(2)
                self.out("psx_inl_icache_fetch(ctx, %s);" % hx(pc))
            else:
                self.lines.append(INNER_MARK + "%08X" % pc)
                if self.img(pc) & 0xF == 0:
                    self.out("psx_inl_icache_fetch(ctx, %s);" % hx(pc))
            self.out("/* %08X: %s */" % (self.img(pc), mips.disasm(insn, pc)))
            if insn.is_transfer():
                self.transfer(pc, insn, nxt)
            elif self.effect(pc, insn):
                self.sequential(pc + 4, nxt, 1)

    def block_writes_cop0(self, start, idx):
        body = self.fn.body
        first = True
        while idx < len(body):
            pc = body[idx]
            if not first and pc in self.fn.heads:
                return False
            first = False
            insn = self.fn.insns[pc]
            if insn.writes_cop0():
                return True
            if insn.is_transfer():
                return self.fn.insns[pc + 4].writes_cop0()
            if idx + 1 >= len(body) or body[idx + 1] != pc + 4:
                return False
            idx += 1
        return False

    def resume_check(self, conts, indent=1):
        if not conts:
            return
        i = indent
        self.out("if (ctx->pc != 0) {", i)
        self.out("const uint32_t resume = ctx->pc;", i + 1)
        self.out("ctx->pc = 0;", i + 1)
        self.out("switch (resume) {", i + 1)
        for c in conts:
            self.used_labels.add(c)
            self.out("case %s: goto %s;" % (hx(self.img(c)), self.label(c)), i + 1)
        self.out("default: break;", i + 1)
        self.out("}", i + 1)
        self.out("}", i)

    def finish(self, header, epilogue):
        """Resolve labels and locals into the final text."""
        text = [header, "{"]
        if self.uses_taken:
            text.append("    int taken;")
        if self.uses_target:
            text.append("    uint32_t target;")
        for line in self.lines:
            if line.startswith(HEAD_MARK):
                pc = int(line[len(HEAD_MARK):], 16)
                if pc in self.used_labels:
                    text.append("%s:" % self.label(pc))
                continue
            if line.startswith(INNER_MARK):
                continue
            text.append(line)
        if self.uses_epilogue:
            text.append("epilogue:")
        text.extend(epilogue)
        text.append("}")
        return "\n".join(text) + "\n"

    def emit_function(self):
        fn = self.fn
        name = self.unit.namer.func(fn.entry)
        entry_key = self.image.name_address(fn.entry)
        self.out("g_psx_cyc_bb_defer += 1;")
        if self.bios:
            self.out("g_psx_last_fn_entry = %s;" % hx(entry_key))
        self.resume_check(fn.conts)
        if not self.bios:
            self.out("g_psx_last_fn_entry = %s;" % hx(entry_key))
        self.body_from = len(self.lines)
        self.emit_body()
        epilogue = [
            "    {",
            "        int32_t depth = g_psx_cyc_bb_defer;",
            "        if (depth > 0) {",
            "            g_psx_cyc_bb_defer = --depth;",
            "            if (depth == 0)",
            "                psx_cyc_batch_flush();",
            "        }",
            "    }",
        ]
        header = "void %s(CPUState *ctx)" % name
        if self.should_split():
            pre = ["    g_psx_cyc_bb_defer += 1;"]
            if self.bios:
                pre.append("    g_psx_last_fn_entry = %s;" % hx(entry_key))
            pre += self.split_resume_check(fn.conts)
            if not self.bios:
                pre.append("    if (at == 0)")
                pre.append("        g_psx_last_fn_entry = %s;" % hx(entry_key))
            return self.finish_split(header, name, pre, epilogue)
        return self.finish(header, epilogue)

    def emit_alias_body(self):
        fn = self.fn
        self.resume_check(fn.conts)
        self.out("switch (entry) {")
        for e in fn.entries:
            self.used_labels.add(e)
            self.out("case %s: goto %s;" % (hx(e), self.label(e)))
        self.out("default: return;")
        self.out("}")
        self.body_from = len(self.lines)
        self.emit_body()
        name = self.unit.namer.alias_body(fn.alias_owner)
        header = "void %s(CPUState *ctx, uint32_t entry)" % name
        if self.should_split():
            pre = self.split_resume_check(fn.conts)
            pre.append("    if (at == 0) {")
            pre.append("        switch (entry) {")
            for e in fn.entries:
                pre.append("        case %s:" % hx(e))
            pre.append("            at = entry;")
            pre.append("            break;")
            pre.append("        default: return;")
            pre.append("        }")
            pre.append("    }")
            return self.finish_split(header, name, pre, ["    return;"])
        return self.finish(header, ["    return;"])

    # Split bodies -------------------------------------------------------
    # A split function keeps its name, prologue, resume check and epilogue;
    # its body runs as a sequence of part functions, each entered at one of
    # its labels and returning the label at which execution goes on (0 for
    # the epilogue).  Every guest-visible step stays where it was: the parts
    # only replace the gotos between them by returns to the caller's loop,
    # so the host stack does not grow with the number of parts.

    def body_code_lines(self):
        """Lines of C in the body (markers do not count)."""
        return sum(1 for l in self.lines[self.body_from:] if not l.startswith(INNER_MARK))

    def should_split(self):
        limit = self.unit.max_function_lines
        if not limit or self.body_code_lines() <= limit:
            return False
        inner = self.unit.inner_slack is not None
        starts = [self.img(int(l.split(" ", 1)[1], 16)) for l in self.lines[self.body_from:]
                  if l.startswith(HEAD_MARK) or (inner and l.startswith(INNER_MARK))]
        # Parts are found by address ranges of where they begin.
        return all(a < b for a, b in zip(starts, starts[1:])) and len(starts) > 1

    def split_resume_check(self, conts):
        pre = []
        if not conts:
            return pre
        pre.append("    if (ctx->pc != 0) {")
        pre.append("        const uint32_t resume = ctx->pc;")
        pre.append("        ctx->pc = 0;")
        pre.append("        switch (resume) {")
        for c in conts:
            pre.append("        case %s:" % hx(self.img(c)))
        pre.append("            at = resume;")
        pre.append("            break;")
        pre.append("        default: break;")
        pre.append("        }")
        pre.append("    }")
        return pre

    def finish_split(self, header, name, prologue, epilogue):
        """Text of the outer function; the parts go to self.parts as
        (name, text, lines)."""
        body = self.lines[self.body_from:]
        # A part ends at the first block head after part_lines lines; inside
        # a block that runs on inner_slack lines past that, before the next
        # instruction.  Only the C lines count (and the head marks, as
        # always).
        part_lines = self.unit.part_lines
        inner_limit = None if self.unit.inner_slack is None else part_lines + self.unit.inner_slack
        chunks = [[]]
        length = 0
        for line in body:
            if line.startswith(INNER_MARK):
                if inner_limit is not None and length >= inner_limit:
                    chunks.append([line])
                    length = 0
                elif chunks[-1]:
                    chunks[-1].append(line)
                continue
            if line.startswith(HEAD_MARK) and length >= part_lines:
                chunks.append([])
                length = 0
            chunks[-1].append(line)
            length += 1
        part_of = {}
        starts = []
        for n, chunk in enumerate(chunks):
            first = True
            for line in chunk:
                if line.startswith(HEAD_MARK) or (first and line.startswith(INNER_MARK)):
                    a = self.img(int(line.split(" ", 1)[1], 16))
                    part_of[a] = n
                    if first and n > 0:
                        starts.append(a)
                first = False
        # Labels entered from outside their part: continuation points, alias
        # entries and targets of gotos in other parts.
        entered = [set() for _ in chunks]
        for c in list(self.fn.conts) + (list(self.fn.entries) if self.fn.is_alias else []):
            a = self.img(c)
            if a in part_of:
                entered[part_of[a]].add(a)
        for n, chunk in enumerate(chunks):
            for line in chunk:
                m = GOTO_LABEL.search(line)
                if m and part_of[int(m.group(1), 16)] != n:
                    entered[part_of[int(m.group(1), 16)]].add(int(m.group(1), 16))
        names = ["%s_part_%04d" % (name, n) for n in range(len(chunks))]
        self.parts = []
        for n, chunk in enumerate(chunks):
            nxt = starts[n] if n < len(starts) else 0
            self.parts.append((names[n], self.part_text(names[n], chunk, n, part_of, entered[n], nxt),
                               len(chunk)))
        text = [header, "{", "    uint32_t at = 0;"] + prologue + ["    do {"]
        text += self.part_tree(names, [0] + starts, 0, len(chunks), 2)
        text += ["    } while (at != 0);"] + epilogue + ["}"]
        return "\n".join(text) + "\n"

    def part_tree(self, names, starts, lo, hi, indent):
        pad = "    " * indent
        if hi - lo == 1:
            return [pad + "at = %s(ctx, at);" % names[lo]]
        mid = (lo + hi) // 2
        return ([pad + "if (at < %s) {" % hx(starts[mid])] + self.part_tree(names, starts, lo, mid, indent + 1)
                + [pad + "} else {"] + self.part_tree(names, starts, mid, hi, indent + 1) + [pad + "}"])

    def part_text(self, name, chunk, n, part_of, entered, nxt):
        start = None
        if chunk and (chunk[0].startswith(HEAD_MARK) or chunk[0].startswith(INNER_MARK)):
            start = self.img(int(chunk[0].split(" ", 1)[1], 16))
        cases = sorted(a for a in entered if a != start)
        out = []
        local = set(cases)
        for line in chunk:
            if line.startswith(INNER_MARK):
                # A part that begins inside a block is entered only at its
                # top: the cycle batch and the pending load live in the
                # context, so nothing is carried over but the return.
                continue
            if line.startswith(HEAD_MARK):
                out.append(line)
                continue
            stripped = line.lstrip()
            pad = line[:len(line) - len(stripped)]
            if stripped == "goto epilogue;":
                line = pad + "return 0u;"
            else:
                m = GOTO_LABEL.search(line)
                if m:
                    a = int(m.group(1), 16)
                    if part_of[a] != n:
                        line = pad + "return %s;" % hx(a)
                    else:
                        local.add(a)
            out.append(line)
        text = ["__attribute__((noinline)) uint32_t %s(CPUState *ctx, uint32_t at)" % name, "{"]
        joined = "\n".join(out)
        if "taken = " in joined:
            text.append("    int taken;")
        if "target = " in joined:
            text.append("    uint32_t target;")
        if cases:
            text.append("    switch (at) {")
            for a in cases:
                text.append("    case %s: goto L_%08X;" % (hx(a), a))
            text.append("    default: break;")
            text.append("    }")
        else:
            text.append("    (void)at;")
        for line in out:
            if line.startswith(HEAD_MARK):
                a = self.img(int(line[len(HEAD_MARK):], 16))
                if a in local:
                    text.append("L_%08X:" % a)
                continue
            text.append(line)
        # A part that does not end in a leave runs on into the next part.
        if not (text[-1].startswith("    return ") and text[-1][4] != " "):
            text.append("    return %s;" % (hx(nxt) if nxt else "0u"))
        text.append("}")
        return "\n".join(text) + "\n"


# =========================================================================
# [UNITS]
# =========================================================================

class UnitSet:
    """Every generated unit of one image."""

    def __init__(self, program, prefix=None, source_label="", max_function_lines=MAX_FUNCTION_LINES,
                 part_lines=PART_LINES, inner_slack=INNER_SLACK, unit_bytes=UNIT_BYTES):
        self.program = program
        self.max_function_lines = max_function_lines
        self.part_lines = part_lines
        self.inner_slack = inner_slack
        self.unit_bytes = unit_bytes
        self.image = program.image
        self.bios = self.image.kind == "bios"
        if self.bios and not prefix:
            raise ValueError("BIOS units need a prefix")
        self.prefix = prefix
        self.namer = Namer(self.image, prefix)
        self.source_label = source_label
        self.cont_owner = self._assign_conts()

    def _assign_conts(self):
        """Continuation key -> owning function; entries take precedence and
        the first function in address order keeps a shared key."""
        keys = set(self.image.name_address(e) for f in self.program.functions for e in f.entries)
        owner = {}
        for f in self.program.functions:
            for c in f.conts:
                k = self.image.name_address(c)
                if k in keys or k in owner:
                    continue
                owner[k] = (f, c)
        return owner

    def function_texts(self, fn):
        """Pieces (C text, referenced names, defined names, weight) of one
        function."""
        names = []
        if fn.stub:
            return [(self._stub(fn), set(), [self.namer.func(fn.entry)], max(1, len(fn.body)))]
        if fn.is_alias:
            if self.bios:
                raise TranslateError(fn.entry, "alias bodies exist only in game units")
            fe = FunctionEmitter(self, fn)
            parts = [fe.emit_alias_body()]
            body_name = self.namer.alias_body(fn.alias_owner)
            names.append(body_name)
            for e in fn.entries:
                n = self.namer.func(e)
                names.append(n)
                parts.append("void %s(CPUState *ctx)\n{\n    g_psx_last_fn_entry = %s;\n    %s(ctx, %s);\n}\n"
                             % (n, hx(e), body_name, hx(e)))
            return self._pieces(fn, fe, "\n".join(parts), names)
        fe = FunctionEmitter(self, fn)
        parts = [fe.emit_function()]
        own = self.namer.func(fn.entry)
        names.append(own)
        if self.bios:
            for c in fn.conts:
                k = self.image.name_address(c)
                if self.cont_owner.get(k, (None,))[0] is not fn:
                    continue
                cn = self.namer.cont(fn.entry, c)
                names.append(cn)
                parts.append("void %s(CPUState *ctx)\n{\n    ctx->pc = %s;\n    %s(ctx);\n}\n"
                             % (cn, hx(self.image.image_address(c)), own))
        return self._pieces(fn, fe, "\n".join(parts), names)

    def _pieces(self, fn, fe, text, names):
        """Pieces of one function for the units: (C text, referenced names,
        defined names, weight).  A split body gives one piece per part, so
        that the parts of a long routine spread over the units."""
        weight = max(1, len(fn.body))
        if not fe.parts:
            return [(text, fe.refs, names, weight)]
        part_names = [p[0] for p in fe.parts]
        total = max(1, sum(p[2] for p in fe.parts))
        pieces = [(p[1], fe.refs, [p[0]], max(1, weight * p[2] // total)) for p in fe.parts]
        pieces.append((text, set(part_names), names, 1))
        return pieces

    def _stub(self, fn):
        e = fn.entry
        if self.bios:
            v, k = self.image.image_address(e), self.image.name_address(e)
        else:
            v, k = e, e & 0x1FFFFFFF
        return ("void %s(CPUState *ctx)\n{\n    psx_unknown_dispatch(ctx, %s, %s);\n}\n"
                % (self.namer.func(e), hx(v), hx(k)))

    def units(self, count=None):
        """Split the functions over units; returns a list of C texts.  With a
        count, over that many units of about equal size, each of at most
        unit_bytes (else the count is refused); without one, over as many
        units as the C needs, each filled up to about unit_bytes."""
        pieces = [p for f in self.program.functions for p in self.function_texts(f)]
        if count:
            total = sum(p[3] for p in pieces)
            groups = [[] for _ in range(count)]
            acc = 0
            for p in pieces:
                idx = min(count - 1, acc * count // max(1, total))
                groups[idx].append(p)
                acc += p[3]
        else:
            groups = [[]]
            size = 0
            for p in pieces:
                if groups[-1] and size + len(p[0]) > self.unit_bytes:
                    groups.append([])
                    size = 0
                groups[-1].append(p)
                size += len(p[0])
        texts = [self._unit_text(group, n, len(groups)) for n, group in enumerate(groups)]
        if count and self.unit_bytes:
            largest = max(len(t) for t in texts)
            if largest > self.unit_bytes:
                need = -(-sum(len(p[0]) for p in pieces) // self.unit_bytes)
                raise CodegenError("%d units of generated C would hold up to %d bytes each, over the unit size "
                                   "of %d bytes: ask for %d or more units, or leave their number to the "
                                   "generator" % (count, largest, self.unit_bytes, max(need, count + 1)))
        return texts

    def _unit_text(self, group, n, count):
        bodies, refs, defined = [], set(), []
        for text, r, names, _ in group:
            bodies.append(text)
            refs |= r
            defined.extend(names)
        protos = sorted(set(defined) | refs)
        head = [self._banner("unit %d of %d" % (n + 1, count)), HEADER_INCLUDE, ""]
        decl = []
        for p in protos:
            if "_part_" in p:
                decl.append("uint32_t %s(CPUState *ctx, uint32_t at);" % p)
            elif p.startswith("psx_alias_body_"):
                decl.append("void %s(CPUState *ctx, uint32_t entry);" % p)
            else:
                decl.append("void %s(CPUState *ctx);" % p)
        return "\n".join(head + decl) + ("\n\n" if decl else "\n") + "\n".join(bodies)

    def _banner(self, what):
        kind = "BIOS" if self.bios else "game"
        src = (" from %s" % self.source_label) if self.source_label else ""
        return ("/* Generated %s code%s, %s.\n * Written by the code generator at build time; do not edit. */"
                % (kind, src, what))

"""R3000A instruction decoding for the code generator.

Splits an instruction word into its fields, classifies it into the kinds the
emitter translates, gives the register mask of its cycle step and a short
disassembly for the comment above its C.
"""

REG_NAMES = (
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
    "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
    "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
)

# Kinds of instruction the emitter knows.
ALU = "alu"            # register result from registers / immediates
SHIFT = "shift"
MULDIV = "muldiv"
HILO = "hilo"          # MFHI, MFLO, MTHI, MTLO
LOAD = "load"
STORE = "store"
BRANCH = "branch"      # conditional, PC-relative
JUMP = "jump"          # J, JAL
JUMP_REG = "jump_reg"  # JR, JALR
SYSCALL = "syscall"
BREAK = "break"
COP0 = "cop0"          # MFC0, CFC0, MTC0, CTC0
RFE = "rfe"
COP2_MOVE = "cop2_move"  # MFC2, CFC2, MTC2, CTC2
COP2_CMD = "cop2_cmd"
COP2_MEM = "cop2_mem"  # LWC2, SWC2
NOP_SYNC = "sync"
RESERVED = "reserved"


class Insn:
    """One decoded instruction word."""

    __slots__ = ("word", "op", "rs", "rt", "rd", "sa", "funct", "imm", "simm",
                 "target26", "code20", "kind", "name")

    def __init__(self, word):
        word &= 0xFFFFFFFF
        self.word = word
        self.op = word >> 26
        self.rs = (word >> 21) & 31
        self.rt = (word >> 16) & 31
        self.rd = (word >> 11) & 31
        self.sa = (word >> 6) & 31
        self.funct = word & 63
        self.imm = word & 0xFFFF
        self.simm = self.imm - 0x10000 if self.imm & 0x8000 else self.imm
        self.target26 = word & 0x3FFFFFF
        self.code20 = (word >> 6) & 0xFFFFF
        self.kind, self.name = _classify(self)

    # Control transfer properties.
    def is_transfer(self):
        return self.kind in (BRANCH, JUMP, JUMP_REG)

    def is_link(self):
        if self.kind == JUMP:
            return self.op == 0x03
        if self.kind == JUMP_REG:
            return self.funct == 0x09
        if self.kind == BRANCH:
            return self.op == 0x01 and self.rt in (0x10, 0x11)
        return False

    def is_always_taken(self):
        """A branch whose condition cannot fail (the assembler's B: BEQ rX, rX
        or BGEZ r0), so it has no fall-through path."""
        return self.kind == BRANCH and ((self.name == "beq" and self.rs == self.rt) or
                                        (self.name == "bgez" and self.rs == 0))

    def branch_target(self, pc):
        return (pc + 4 + (self.simm << 2)) & 0xFFFFFFFF

    def jump_target(self, pc):
        return ((pc + 4) & 0xF0000000) | (self.target26 << 2)

    def writes_cop0(self):
        return self.kind == RFE or (self.kind == COP0 and self.rs in (4, 6))

    def mask(self):
        """Register mask of the cycle step: every register the instruction
        names by its roles (rs 1, rt 2, rd 4, r31 8), r0 dropped."""
        roles = _roles(self)
        m = 0
        if roles & 1:
            m |= 1 << self.rs
        if roles & 2:
            m |= 1 << self.rt
        if roles & 4:
            m |= 1 << self.rd
        if roles & 8:
            m |= 1 << 31
        return m & ~1


_SPECIAL = {
    0x00: (SHIFT, "sll"), 0x02: (SHIFT, "srl"), 0x03: (SHIFT, "sra"),
    0x04: (SHIFT, "sllv"), 0x06: (SHIFT, "srlv"), 0x07: (SHIFT, "srav"),
    0x08: (JUMP_REG, "jr"), 0x09: (JUMP_REG, "jalr"),
    0x0C: (SYSCALL, "syscall"), 0x0D: (BREAK, "break"), 0x0F: (NOP_SYNC, "sync"),
    0x10: (HILO, "mfhi"), 0x11: (HILO, "mthi"), 0x12: (HILO, "mflo"), 0x13: (HILO, "mtlo"),
    0x18: (MULDIV, "mult"), 0x19: (MULDIV, "multu"), 0x1A: (MULDIV, "div"), 0x1B: (MULDIV, "divu"),
    0x20: (ALU, "add"), 0x21: (ALU, "addu"), 0x22: (ALU, "sub"), 0x23: (ALU, "subu"),
    0x24: (ALU, "and"), 0x25: (ALU, "or"), 0x26: (ALU, "xor"), 0x27: (ALU, "nor"),
    0x2A: (ALU, "slt"), 0x2B: (ALU, "sltu"),
}

_PRIMARY = {
    0x02: (JUMP, "j"), 0x03: (JUMP, "jal"),
    0x04: (BRANCH, "beq"), 0x05: (BRANCH, "bne"), 0x06: (BRANCH, "blez"), 0x07: (BRANCH, "bgtz"),
    0x08: (ALU, "addi"), 0x09: (ALU, "addiu"), 0x0A: (ALU, "slti"), 0x0B: (ALU, "sltiu"),
    0x0C: (ALU, "andi"), 0x0D: (ALU, "ori"), 0x0E: (ALU, "xori"), 0x0F: (ALU, "lui"),
    0x20: (LOAD, "lb"), 0x21: (LOAD, "lh"), 0x22: (LOAD, "lwl"), 0x23: (LOAD, "lw"),
    0x24: (LOAD, "lbu"), 0x25: (LOAD, "lhu"), 0x26: (LOAD, "lwr"),
    0x28: (STORE, "sb"), 0x29: (STORE, "sh"), 0x2A: (STORE, "swl"), 0x2B: (STORE, "sw"),
    0x2E: (STORE, "swr"),
    0x32: (COP2_MEM, "lwc2"), 0x3A: (COP2_MEM, "swc2"),
}

_REGIMM = {0x00: "bltz", 0x01: "bgez", 0x10: "bltzal", 0x11: "bgezal"}


def _classify(i):
    if i.op == 0x00:
        return _SPECIAL.get(i.funct, (RESERVED, "reserved"))
    if i.op == 0x01:
        name = _REGIMM.get(i.rt)
        return (BRANCH, name) if name else (RESERVED, "reserved")
    if i.op == 0x10:
        if i.rs in (0, 2):
            return COP0, "mfc0" if i.rs == 0 else "cfc0"
        if i.rs in (4, 6):
            return COP0, "mtc0" if i.rs == 4 else "ctc0"
        if i.rs == 16 and i.funct == 0x10:
            return RFE, "rfe"
        return RESERVED, "reserved"
    if i.op == 0x12:
        if i.rs in (0, 2, 4, 6):
            return COP2_MOVE, {0: "mfc2", 2: "cfc2", 4: "mtc2", 6: "ctc2"}[i.rs]
        if i.rs >= 16:
            return COP2_CMD, "cop2"
        return RESERVED, "reserved"
    return _PRIMARY.get(i.op, (RESERVED, "reserved"))


def _roles(i):
    """Register roles of the cycle step, as the interpreter's table has them."""
    op = i.op
    if op == 0x00:
        f = i.funct
        if f in (0x00, 0x02, 0x03):
            return 2 | 4
        if f in (0x04, 0x06, 0x07):
            return 1 | 2 | 4
        if f in (0x08, 0x09):
            return 1 | 4
        if f in (0x10, 0x12):
            return 4
        if f in (0x11, 0x13):
            return 1
        if 0x18 <= f <= 0x1B:
            return 1 | 2
        if 0x20 <= f <= 0x27 or f in (0x2A, 0x2B):
            return 1 | 2 | 4
        return 0
    if op == 0x01:
        return 1 | (8 if i.rt in (0x10, 0x11) else 0)
    if op == 0x03:
        return 8
    if op in (0x04, 0x05):
        return 1 | 2
    if op in (0x06, 0x07):
        return 1
    if 0x08 <= op <= 0x0E:
        return 1 | 2
    if op == 0x0F:
        return 2
    if 0x20 <= op <= 0x26:
        return 1
    if 0x28 <= op <= 0x2B or op == 0x2E:
        return 1 | 2
    return 0


def disasm(i, pc):
    """Short assembler text of an instruction at pc (for comments)."""
    r = REG_NAMES
    k, n = i.kind, i.name
    if i.word == 0:
        return "nop"
    if k == ALU:
        if i.op == 0:
            return "%s %s,%s,%s" % (n, r[i.rd], r[i.rs], r[i.rt])
        if i.op == 0x0F:
            return "lui %s,0x%04x" % (r[i.rt], i.imm)
        if i.op in (0x0C, 0x0D, 0x0E):
            return "%s %s,%s,0x%04x" % (n, r[i.rt], r[i.rs], i.imm)
        return "%s %s,%s,%d" % (n, r[i.rt], r[i.rs], i.simm)
    if k == SHIFT:
        if i.funct in (0x04, 0x06, 0x07):
            return "%s %s,%s,%s" % (n, r[i.rd], r[i.rt], r[i.rs])
        return "%s %s,%s,%d" % (n, r[i.rd], r[i.rt], i.sa)
    if k == MULDIV:
        return "%s %s,%s" % (n, r[i.rs], r[i.rt])
    if k == HILO:
        return "%s %s" % (n, r[i.rd] if i.funct in (0x10, 0x12) else r[i.rs])
    if k in (LOAD, STORE):
        return "%s %s,%d(%s)" % (n, r[i.rt], i.simm, r[i.rs])
    if k == COP2_MEM:
        return "%s $%d,%d(%s)" % (n, i.rt, i.simm, r[i.rs])
    if k == BRANCH:
        t = i.branch_target(pc)
        if i.op in (0x04, 0x05):
            return "%s %s,%s,0x%08x" % (n, r[i.rs], r[i.rt], t)
        return "%s %s,0x%08x" % (n, r[i.rs], t)
    if k == JUMP:
        return "%s 0x%08x" % (n, i.jump_target(pc))
    if k == JUMP_REG:
        if i.funct == 0x09:
            return "jalr %s,%s" % (r[i.rd], r[i.rs])
        return "jr %s" % r[i.rs]
    if k in (SYSCALL, BREAK):
        return "%s 0x%x" % (n, i.code20)
    if k in (COP0, COP2_MOVE):
        return "%s %s,$%d" % (n, r[i.rt], i.rd)
    if k == COP2_CMD:
        return "cop2 0x%07x" % (i.word & 0x1FFFFFF)
    if k == RFE:
        return "rfe"
    if k == NOP_SYNC:
        return "sync"
    return ".word 0x%08x" % i.word

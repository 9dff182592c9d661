"""Hand assembly of R3000A words and tiny input images for the generator's
tests: a PS-X EXE around a word list, a BIOS ROM with words placed at ROM
offsets."""

import struct

R = {n: i for i, n in enumerate((
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
    "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
    "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"))}


def _r(x):
    return R[x] if isinstance(x, str) else x


def rtype(funct, rs=0, rt=0, rd=0, sa=0):
    return (_r(rs) << 21) | (_r(rt) << 16) | (_r(rd) << 11) | (sa << 6) | funct


def itype(op, rs, rt, imm):
    return (op << 26) | (_r(rs) << 21) | (_r(rt) << 16) | (imm & 0xFFFF)


def jtype(op, target):
    return (op << 26) | ((target >> 2) & 0x3FFFFFF)


NOP = 0


def sll(rd, rt, sa): return rtype(0x00, 0, rt, rd, sa)
def srl(rd, rt, sa): return rtype(0x02, 0, rt, rd, sa)
def sra(rd, rt, sa): return rtype(0x03, 0, rt, rd, sa)
def sllv(rd, rt, rs): return rtype(0x04, rs, rt, rd)
def srav(rd, rt, rs): return rtype(0x07, rs, rt, rd)
def jr(rs): return rtype(0x08, rs)
def jalr(rd, rs): return rtype(0x09, rs, 0, rd)
def syscall(code=0): return (code << 6) | 0x0C
def brk(code=0): return (code << 6) | 0x0D
def mfhi(rd): return rtype(0x10, 0, 0, rd)
def mthi(rs): return rtype(0x11, rs)
def mflo(rd): return rtype(0x12, 0, 0, rd)
def mult(rs, rt): return rtype(0x18, rs, rt)
def multu(rs, rt): return rtype(0x19, rs, rt)
def div(rs, rt): return rtype(0x1A, rs, rt)
def divu(rs, rt): return rtype(0x1B, rs, rt)
def add(rd, rs, rt): return rtype(0x20, rs, rt, rd)
def addu(rd, rs, rt): return rtype(0x21, rs, rt, rd)
def sub(rd, rs, rt): return rtype(0x22, rs, rt, rd)
def subu(rd, rs, rt): return rtype(0x23, rs, rt, rd)
def and_(rd, rs, rt): return rtype(0x24, rs, rt, rd)
def or_(rd, rs, rt): return rtype(0x25, rs, rt, rd)
def xor(rd, rs, rt): return rtype(0x26, rs, rt, rd)
def nor(rd, rs, rt): return rtype(0x27, rs, rt, rd)
def slt(rd, rs, rt): return rtype(0x2A, rs, rt, rd)
def sltu(rd, rs, rt): return rtype(0x2B, rs, rt, rd)
def bltz(rs, off): return itype(0x01, rs, 0, off)
def bgez(rs, off): return itype(0x01, rs, 1, off)
def bltzal(rs, off): return itype(0x01, rs, 0x10, off)
def bgezal(rs, off): return itype(0x01, rs, 0x11, off)
def j(target): return jtype(0x02, target)
def jal(target): return jtype(0x03, target)
def beq(rs, rt, off): return itype(0x04, rs, rt, off)
def bne(rs, rt, off): return itype(0x05, rs, rt, off)
def blez(rs, off): return itype(0x06, rs, 0, off)
def bgtz(rs, off): return itype(0x07, rs, 0, off)
def addi(rt, rs, imm): return itype(0x08, rs, rt, imm)
def addiu(rt, rs, imm): return itype(0x09, rs, rt, imm)
def slti(rt, rs, imm): return itype(0x0A, rs, rt, imm)
def sltiu(rt, rs, imm): return itype(0x0B, rs, rt, imm)
def andi(rt, rs, imm): return itype(0x0C, rs, rt, imm)
def ori(rt, rs, imm): return itype(0x0D, rs, rt, imm)
def xori(rt, rs, imm): return itype(0x0E, rs, rt, imm)
def lui(rt, imm): return itype(0x0F, 0, rt, imm)
def mfc0(rt, rd): return (0x10 << 26) | (_r(rt) << 16) | (rd << 11)
def mtc0(rt, rd): return (0x10 << 26) | (4 << 21) | (_r(rt) << 16) | (rd << 11)
def rfe(): return 0x42000010
def mfc2(rt, rd): return (0x12 << 26) | (_r(rt) << 16) | (rd << 11)
def cfc2(rt, rd): return (0x12 << 26) | (2 << 21) | (_r(rt) << 16) | (rd << 11)
def mtc2(rt, rd): return (0x12 << 26) | (4 << 21) | (_r(rt) << 16) | (rd << 11)
def ctc2(rt, rd): return (0x12 << 26) | (6 << 21) | (_r(rt) << 16) | (rd << 11)
def cop2(cmd): return (0x12 << 26) | (1 << 25) | (cmd & 0x1FFFFFF)
def lb(rt, off, base): return itype(0x20, base, rt, off)
def lh(rt, off, base): return itype(0x21, base, rt, off)
def lwl(rt, off, base): return itype(0x22, base, rt, off)
def lw(rt, off, base): return itype(0x23, base, rt, off)
def lbu(rt, off, base): return itype(0x24, base, rt, off)
def lhu(rt, off, base): return itype(0x25, base, rt, off)
def lwr(rt, off, base): return itype(0x26, base, rt, off)
def sb(rt, off, base): return itype(0x28, base, rt, off)
def sh(rt, off, base): return itype(0x29, base, rt, off)
def swl(rt, off, base): return itype(0x2A, base, rt, off)
def sw(rt, off, base): return itype(0x2B, base, rt, off)
def swr(rt, off, base): return itype(0x2E, base, rt, off)
def lwc2(rt, off, base): return itype(0x32, base, rt, off)
def swc2(rt, off, base): return itype(0x3A, base, rt, off)


def words_bytes(words):
    return b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)


def make_exe(words, base=0x80010000, entry=None, text=None):
    """A PS-X EXE whose text is the words (or raw bytes) loaded at base."""
    body = text if text is not None else words_bytes(words)
    body += b"\0" * ((-len(body)) % 2048)
    head = bytearray(2048)
    head[0:8] = b"PS-X EXE"
    struct.pack_into("<4I", head, 0x10, entry if entry is not None else base, 0, base, len(body))
    struct.pack_into("<2I", head, 0x30, 0x801FFFF0, 0)
    return bytes(head) + body


def place(image, offset, words):
    image[offset:offset + 4 * len(words)] = words_bytes(words)


def make_bios(placements):
    """A 512 KiB ROM with word lists placed at ROM offsets."""
    rom = bytearray(512 * 1024)
    for offset, words in placements.items():
        place(rom, offset, words)
    return bytes(rom)


class Asm:
    """Two-pass assembly with labels: emit words, or callables of
    (pc, labels) for branches and jumps resolved at the end."""

    def __init__(self, base=0x80010000):
        self.base = base
        self.items = []
        self.labels = {}

    @property
    def pc(self):
        return self.base + 4 * len(self.items)

    def label(self, name):
        self.labels[name] = self.pc

    def emit(self, *words):
        self.items.extend(words)

    def branch(self, fn, *args):
        """fn(*regs, offset) with the last argument a label."""
        regs, target = args[:-1], args[-1]
        self.items.append(lambda pc, L: fn(*regs, (L[target] - pc - 4) >> 2))

    def jal(self, target):
        self.items.append(lambda pc, L: jal(L[target]))

    def j(self, target):
        self.items.append(lambda pc, L: j(L[target]))

    def la(self, reg, target):
        self.items.append(lambda pc, L: lui(reg, L[target] >> 16))
        self.items.append(lambda pc, L: ori(reg, reg, L[target] & 0xFFFF))

    def words(self):
        out = []
        for n, item in enumerate(self.items):
            pc = self.base + 4 * n
            out.append(item(pc, self.labels) if callable(item) else item)
        return out

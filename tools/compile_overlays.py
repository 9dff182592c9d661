#!/usr/bin/env python3
"""Compile command for native overlays: captures in, shards out.

Reads a capture file (the runtime's "tarvel overlay capture v2" JSON), and
for every dispatch entry translates the routine that starts there into C
against the shard ABI header, when it keeps to a small MIPS subset: ALU and
shift operations, LUI, loads (through the shard callback table) and stores
(through the CPU context's bus entries), branches inside the routine and a
return through JR RA. Other code is skipped. Each shard is built with tcc
(or gcc) under a temporary name in the shard folder, its ".ranges" manifest
written beside it, moved into place and announced on standard output:

    PSX_SHARD_PUBLISHED <path of the .so>
    PSX_SHARD_RESULT ok=N failed=N skipped=N

Captures are untrusted input: every size is bounded, every address checked
against the bytes the capture holds, and nothing read from a capture ever
reaches a command line: file names and C text are made from numbers only.
"""

import argparse
import base64
import binascii
import json
import os
import subprocess
import sys
import tempfile

MAX_CAPTURE_BYTES = 64 << 20
MAX_ELEMENTS = 512
MAX_ENTRIES = 4096
MAX_ROUTINE_WORDS = 1024
RAM_BYTES = 0x200000

# The guest context as the generated-code form lays it out (offsets fixed by
# the runtime's static assertions).
CONTEXT_C = """
typedef struct ShardContext {
  uint32_t r[32];
  uint32_t pc, hi, lo;
  uint32_t cop0[32], gte_data[32], gte_ctrl[32];
  uint32_t pad;
  uint32_t (*read_word)(uint32_t address);
  void (*write_word)(uint32_t address, uint32_t value);
  uint16_t (*read_half)(uint32_t address);
  void (*write_half)(uint32_t address, uint16_t value);
  uint8_t (*read_byte)(uint32_t address);
  void (*write_byte)(uint32_t address, uint8_t value);
} ShardContext;
"""


class Skip(Exception):
    """The routine leaves the subset this command translates."""


def s16(v):
    return v - 0x10000 if v & 0x8000 else v


def reg(n):
    return "0u" if n == 0 else "r[%d]" % n


def assign(rd, expr):
    return "" if rd == 0 else "r[%d] = (uint32_t)(%s);" % (rd, expr)


def translate_simple(word):
    """C text of a non-branch instruction, or raises Skip."""
    op = word >> 26
    rs, rt, rd = (word >> 21) & 31, (word >> 16) & 31, (word >> 11) & 31
    sa, funct, imm = (word >> 6) & 31, word & 63, word & 0xFFFF
    simm = s16(imm)
    if op == 0:
        if funct == 0x00:
            return assign(rd, "%s << %d" % (reg(rt), sa))
        if funct == 0x02:
            return assign(rd, "%s >> %d" % (reg(rt), sa))
        if funct == 0x03:
            return assign(rd, "(uint32_t)((int32_t)%s >> %d)" % (reg(rt), sa))
        if funct == 0x04:
            return assign(rd, "%s << (%s & 31)" % (reg(rt), reg(rs)))
        if funct == 0x06:
            return assign(rd, "%s >> (%s & 31)" % (reg(rt), reg(rs)))
        if funct == 0x07:
            return assign(rd, "(uint32_t)((int32_t)%s >> (%s & 31))" % (reg(rt), reg(rs)))
        binary = {0x21: "+", 0x23: "-", 0x24: "&", 0x25: "|", 0x26: "^"}
        if funct in binary:
            return assign(rd, "%s %s %s" % (reg(rs), binary[funct], reg(rt)))
        if funct == 0x27:
            return assign(rd, "~(%s | %s)" % (reg(rs), reg(rt)))
        if funct == 0x2A:
            return assign(rd, "(int32_t)%s < (int32_t)%s" % (reg(rs), reg(rt)))
        if funct == 0x2B:
            return assign(rd, "%s < %s" % (reg(rs), reg(rt)))
        raise Skip()
    if op == 0x09:
        return assign(rt, "%s + 0x%08Xu" % (reg(rs), simm & 0xFFFFFFFF))
    if op == 0x0A:
        return assign(rt, "(int32_t)%s < %d" % (reg(rs), simm))
    if op == 0x0B:
        return assign(rt, "%s < 0x%08Xu" % (reg(rs), simm & 0xFFFFFFFF))
    if op == 0x0C:
        return assign(rt, "%s & 0x%04Xu" % (reg(rs), imm))
    if op == 0x0D:
        return assign(rt, "%s | 0x%04Xu" % (reg(rs), imm))
    if op == 0x0E:
        return assign(rt, "%s ^ 0x%04Xu" % (reg(rs), imm))
    if op == 0x0F:
        return assign(rt, "0x%08Xu" % (imm << 16))
    address = "%s + 0x%08Xu" % (reg(rs), simm & 0xFFFFFFFF)
    loads = {
        0x23: "g_cb->psx_cyc_load_word_slow(ctx, %s, %d, 0)",
        0x25: "g_cb->psx_cyc_load_half_slow(ctx, %s, %d, 0) & 0xFFFFu",
        0x21: "(uint32_t)(int32_t)(int16_t)(g_cb->psx_cyc_load_half_slow(ctx, %s, %d, 0) & 0xFFFFu)",
        0x24: "g_cb->psx_cyc_load_byte(ctx, %s, %d, 0) & 0xFFu",
        0x20: "(uint32_t)(int32_t)(int8_t)(g_cb->psx_cyc_load_byte(ctx, %s, %d, 0) & 0xFFu)",
    }
    if op in loads:
        text = loads[op] % (address, rt)
        return assign(rt, text) if rt else "(void)(%s);" % text
    stores = {0x2B: "c->write_word(%s, %s);", 0x29: "c->write_half(%s, (uint16_t)%s);",
              0x28: "c->write_byte(%s, (uint8_t)%s);"}
    if op in stores:
        return stores[op] % (address, reg(rt))
    raise Skip()


def branch_of(word, pc):
    """(condition C text, target) of a conditional branch, None when not one."""
    op = word >> 26
    rs, rt = (word >> 21) & 31, (word >> 16) & 31
    target = (pc + 4 + (s16(word & 0xFFFF) << 2)) & 0xFFFFFFFF
    if op == 0x04:
        return "%s == %s" % (reg(rs), reg(rt)), target
    if op == 0x05:
        return "%s != %s" % (reg(rs), reg(rt)), target
    if op == 0x06:
        return "(int32_t)%s <= 0" % reg(rs), target
    if op == 0x07:
        return "(int32_t)%s > 0" % reg(rs), target
    if op == 0x01 and rt in (0, 1):
        return "(int32_t)%s %s 0" % (reg(rs), "<" if rt == 0 else ">="), target
    return None


def is_jr_ra(word):
    return word == 0x03E00008


def is_control(word):
    op = word >> 26
    return op in (0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07) or (op == 0 and (word & 63) in (8, 9, 12, 13))


class Element:
    def __init__(self, raw):
        if not isinstance(raw, dict) or raw.get("schema") != "tarvel overlay capture v2":
            raise ValueError("not a capture element")
        load = int(raw["load_addr"], 16)
        data = base64.b64decode(raw["bytes_b64"], validate=True)
        if len(data) != raw["size"] or len(data) > RAM_BYTES:
            raise ValueError("size does not match the bytes")
        self.base = load & 0x1FFFFFFF
        if self.base + len(data) > RAM_BYTES or self.base & 0xFFF:
            raise ValueError("element outside RAM")
        self.data = data
        self.entries = []
        for pc in raw.get("dispatch_entry_pcs", [])[:MAX_ENTRIES]:
            value = int(pc, 16) if isinstance(pc, str) else -1
            if value >= 0 and not value & 3 and self.holds(value & 0x1FFFFFFF, 4):
                self.entries.append(value)

    def holds(self, physical, size):
        return self.base <= physical and physical + size <= self.base + len(self.data)

    def word(self, pc):
        physical = pc & 0x1FFFFFFF
        if pc & 3 or not self.holds(physical, 4):
            raise Skip()
        off = physical - self.base
        return int.from_bytes(self.data[off:off + 4], "little")


def routine_words(element, entry):
    """The routine at entry: ({pc: word} of the instructions reached in
    order, {pc: word} of the delay slots of its branches and returns)."""
    normal, delay = {}, {}
    work = [entry]
    while work:
        pc = work.pop()
        while pc not in normal:
            if len(normal) + len(delay) >= MAX_ROUTINE_WORDS:
                raise Skip()
            word = element.word(pc)
            normal[pc] = word
            if is_jr_ra(word):
                delay[pc + 4] = element.word(pc + 4)
                break
            branch = branch_of(word, pc)
            if branch:
                work.append(branch[1])
                delay[pc + 4] = element.word(pc + 4)
                pc += 8
                continue
            if is_control(word):
                raise Skip()
            pc += 4
    if set(normal) & set(delay):
        raise Skip()  # a jump into a delay slot
    return normal, delay


def routine_c(element, entry):
    normal, delay = routine_words(element, entry)
    lines = ["void func_%08X(struct CPUState *ctx) {" % entry,
             "  ShardContext *c = (ShardContext *)ctx;", "  uint32_t *r = c->r;", "  uint32_t cycles = 0;",
             "  goto L_%08X;" % entry]
    for pc in sorted(normal):
        word = normal[pc]
        lines.append(" L_%08X:;" % pc)
        if is_jr_ra(word) or branch_of(word, pc):
            slot = delay[pc + 4]
            if is_control(slot):
                raise Skip()
            if is_jr_ra(word):
                lines.append("  { uint32_t ret = r[31]; %s cycles += 2; g_cb->psx_advance_cycles(cycles);"
                             " c->pc = ret; return; }" % translate_simple(slot))
            else:
                condition, target = branch_of(word, pc)
                lines.append("  { int taken = %s; %s cycles += 2; if (taken) goto L_%08X; goto L_%08X; }"
                             % (condition, translate_simple(slot), target, pc + 8))
            continue
        lines.append("  %s cycles++;" % translate_simple(word))
        if pc + 4 not in normal:
            raise Skip()  # runs off the routine's end
    lines.append("}")
    start = min(min(normal), min(delay))
    end = max(max(normal), max(delay)) + 4
    return "\n".join(lines) + "\n", start, end


def shard_source(functions):
    return ("#include <stdint.h>\n#include \"psx-runtime/overlays/overlay_abi.h\"\n" + CONTEXT_C +
            "static const OverlayCallbacks *g_cb;\n"
            "int32_t overlay_abi(void) { return OVERLAY_ABI_VERSION; }\n"
            "void overlay_init(const OverlayCallbacks *cb) { g_cb = cb; }\n"
            "void overlay_flush_cycles(void) {}\n" + functions)


def build(compiler, include, source_path, out_path):
    if compiler == "gcc":
        argv = ["gcc", "-shared", "-fPIC", "-O1", "-I", include, "-o", out_path, source_path]
    else:
        argv = [compiler, "-shared", "-I", include, "-o", out_path, source_path]
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, check=False)
    if done.returncode != 0:
        sys.stdout.write(done.stdout.decode("utf-8", "replace"))
    return done.returncode == 0


def publish(folder, entry, text, start, end, region_bytes, compiler, include):
    crc = binascii.crc32(region_bytes) & 0xFFFFFFFF
    stem = "%08X_%08X" % (entry & 0x1FFFFFFF, crc)
    final = os.path.join(folder, stem + ".so")
    if os.path.exists(final):
        return None
    manifest = "F %08X %08X\nR %08X %X\n" % (entry, crc, start, end - start)
    fd, tmp_ranges = tempfile.mkstemp(prefix=".tmp-", suffix=".ranges", dir=folder)
    with os.fdopen(fd, "w") as f:
        f.write(manifest)
        f.flush()
        os.fsync(f.fileno())
    fd, tmp_c = tempfile.mkstemp(prefix=".tmp-", suffix=".c", dir=folder)
    with os.fdopen(fd, "w") as f:
        f.write(shard_source(text))
    tmp_so = tmp_c[:-2] + ".so"
    try:
        if not build(compiler, include, tmp_c, tmp_so):
            os.unlink(tmp_ranges)
            return False
        with open(tmp_so, "rb+") as f:
            os.fsync(f.fileno())
        os.replace(tmp_ranges, os.path.join(folder, stem + ".ranges"))
        os.replace(tmp_so, final)
    finally:
        for leftover in (tmp_c, tmp_so, tmp_ranges):
            if os.path.exists(leftover):
                os.unlink(leftover)
    return final


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--captures", default=os.environ.get("PSX_OVERLAY_CAPTURES", ""))
    parser.add_argument("--out-dir", default=os.environ.get("PSX_OVERLAY_CACHE_DIR", ""))
    parser.add_argument("--shard-dir", default="", help="the shard folder (default: from --out-dir and --game)")
    parser.add_argument("--game", default="")
    parser.add_argument("--config-hash", default="0")
    parser.add_argument("--compiler", default="tcc")
    parser.add_argument("--tcc", default="tcc")
    parser.add_argument("--runtime-include", default="")
    # Options of the bundled toolchain's command line, accepted and unused.
    for unused in ("--game-toml", "--recompiler", "--project-root"):
        parser.add_argument(unused, default="")
    parser.add_argument("--cps", action="store_true")
    args = parser.parse_args(argv)

    folder = args.shard_dir
    if not folder:
        tier = "gcc" if args.compiler == "gcc" else "tcc"
        folder = os.path.join(args.out_dir, args.game, tier, "linux-x64",
                              "cg10_ea3d3259_gc%08x_f0" % int(args.config_hash, 0))
    compiler = "gcc" if args.compiler == "gcc" else args.tcc
    include = args.runtime_include or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    os.umask(0o077)
    os.makedirs(folder, mode=0o700, exist_ok=True)

    ok = failed = skipped = 0
    try:
        if os.path.getsize(args.captures) > MAX_CAPTURE_BYTES:
            raise ValueError("capture file too large")
        with open(args.captures, "rb") as f:
            elements = json.loads(f.read().decode("utf-8"))
        if not isinstance(elements, list):
            raise ValueError("not a capture list")
    except (OSError, ValueError, UnicodeDecodeError) as e:
        print("compile_overlays: cannot read captures: %s" % e)
        print("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    for raw in elements[:MAX_ELEMENTS]:
        try:
            element = Element(raw)
        except (KeyError, TypeError, ValueError, binascii.Error):
            skipped += 1
            continue
        for entry in element.entries:
            try:
                text, start, end = routine_c(element, entry)
            except Skip:
                skipped += 1
                continue
            region = element.data[(start & 0x1FFFFFFF) - element.base:(end & 0x1FFFFFFF) - element.base]
            result = publish(folder, entry, text, start, end, region, compiler, include)
            if result is None:
                skipped += 1
            elif result is False:
                failed += 1
            else:
                ok += 1
                print("PSX_SHARD_PUBLISHED %s" % result, flush=True)
    print("PSX_SHARD_RESULT ok=%d failed=%d skipped=%d" % (ok, failed, skipped), flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

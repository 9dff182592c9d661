#!/usr/bin/env python3
"""Writes the benchmark's guest program: a CPU-bound loop of ALU work, loads,
stores, branches and a call every sixteenth iteration, returning to 0.
Usage: bench_loop.py OUT.exe"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mipsasm as A  # noqa: E402

ITERATIONS = 0x10000


def program():
    a = A.Asm()
    a.emit(A.addiu("sp", "sp", -16), A.sw("ra", 12, "sp"), A.lui("s0", 0x8002),
           A.lui("s1", ITERATIONS >> 16), A.or_("s2", "zero", "zero"))
    a.label("loop")
    a.emit(A.lw("t0", 0, "s0"), A.addu("t0", "t0", "s1"), A.sw("t0", 0, "s0"), A.lw("t1", 4, "s0"),
           A.xor("t1", "t1", "t0"), A.sll("t2", "t1", 3), A.srl("t3", "t1", 5), A.addu("s2", "s2", "t2"),
           A.subu("s2", "s2", "t3"), A.sw("t1", 4, "s0"), A.andi("t4", "s1", 0xF))
    a.branch(A.bne, "t4", "zero", "skip")
    a.emit(A.NOP)
    a.jal("leaf")
    a.emit(A.or_("a0", "s2", "zero"), A.or_("s2", "v0", "zero"))
    a.label("skip")
    a.emit(A.addiu("s1", "s1", -1))
    a.branch(A.bne, "s1", "zero", "loop")
    a.emit(A.NOP)
    a.emit(A.sw("s2", 8, "s0"), A.lw("ra", 12, "sp"), A.addiu("sp", "sp", 16), A.jr("ra"), A.NOP)
    a.label("leaf")
    a.emit(A.addiu("v0", "a0", 1), A.jr("ra"), A.NOP)
    return a.words()


if __name__ == "__main__":
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[1])), exist_ok=True)
    with open(sys.argv[1], "wb") as f:
        f.write(A.make_exe(program()))

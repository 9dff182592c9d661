#!/usr/bin/env python3
"""Writes a tiny BIOS ROM and its side file for the build-time generation
check: reset code in ROM calling a kernel routine run from RAM.
Usage: sample_bios.py OUT.bin OUT.side"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mipsasm as A  # noqa: E402

ROM = {
    0x0: [A.lui("t9", 0x8000), A.ori("t9", "t9", 0x0540), A.jalr("ra", "t9"), A.NOP, A.jr("zero"), A.NOP],
    0x1E514: [A.add("v0", "a0", "a1"), A.sw("v0", 0, "a2"), A.jr("ra"), A.NOP],
}
SIDE = "kernel 0x1E4D4 0x80000500 0x46A0\nentry 0x80000540\nimage_id SAMPLE\n"

if __name__ == "__main__":
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[1])), exist_ok=True)
    with open(sys.argv[1], "wb") as f:
        f.write(A.make_bios(ROM))
    with open(sys.argv[2], "w") as f:
        f.write(SIDE)

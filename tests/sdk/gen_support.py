"""Shared helpers of the generator tests: run the generator on hand-made
inputs and cut single instructions out of the emitted C."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "sdk"))
sys.path.insert(0, HERE)

from codegen import generator, sidefile  # noqa: E402
import mipsasm as A  # noqa: E402

KERNEL_SIDE = "kernel 0x1E4D4 0x80000500 0x46A0\nshell 0xA500 0x80030000 0x13D44\n"


def side(text=""):
    return sidefile.parse(text)


def game_files(words, side_text="", units=1, base=0x80010000, **split):
    files, program = generator.build_exe_files(A.make_exe(words, base), side(side_text), "T", units,
                                               "T_dispatch.c", **split)
    return files, program


def bios_files(placements, side_text="", units=1, **split):
    files, program = generator.build_bios_files(A.make_bios(placements), side(side_text), "TestBIOS", units,
                                                **split)
    return files, program


def all_units(files):
    return "\n".join(v for k, v in sorted(files.items()) if "_unit_" in k)


def function_text(text, name):
    """The body of one function's definition in a unit's text."""
    for m in re.finditer(r"^void %s\(CPUState \*ctx[^)]*\)\s*\{" % re.escape(name), text, re.M):
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        return text[m.end():i - 1]
    raise AssertionError("function %s not emitted" % name)


def instruction_c(text, address):
    """Stripped C lines of the instruction whose comment names address,
    up to the next instruction comment, block label or icache fetch."""
    lines = text.splitlines()
    tag = "/* %08X: " % address
    for n, line in enumerate(lines):
        if line.strip().startswith(tag):
            out = []
            for follow in lines[n + 1:]:
                s = follow.strip()
                if s.startswith("/* ") and re.match(r"/\* [0-9A-F]{8}: ", s):
                    break
                if re.match(r"^L_[0-9A-F]{8}:$", s) or s == "epilogue:":
                    break
                if s.startswith("psx_inl_icache_fetch("):
                    break
                out.append(s)
            return out
    raise AssertionError("no instruction at %08X" % address)

#!/usr/bin/env python3
"""Build cost of generated code: translates synthetic guest programs with
the stand-in generator, compiles every emitted game unit the way the build
does and reports compile seconds and peak compiler memory per megabyte of C
and per unit.

Two shapes of program:
- ordinary (--sizes, KiB of MIPS code): one long routine of ALU work, loads
  and stores, and a call to a leaf routine every sixteen instructions, so
  every return address is a continuation point of the long routine;
- straight (--straight, instructions): one block without any branch, eight
  ALU steps and a store per ten instructions, which the generator cuts
  inside; it is measured beside an ordinary program of about the same size
  of C.
Units compile in parallel (--jobs), as in the build; the figures are the sum
of the units' compile seconds, the mean seconds of one unit and the largest
peak resident size of one compiler run.  The generator chooses the number of
units (about 1 MB of C each) unless --units names it.  --sample N compiles
only N evenly spaced units and scales their seconds to the whole program.

Run by hand, not part of the test run:
  bench/codegen_build_time.py [--sizes 64,256,1024] [--straight 70000]
                              [--flags "-O2 -g"] [--jobs 4] [--timeout 900]
                              [--keep DIR] [--units N] [--sample N]
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "sdk"))
import mipsasm as A  # noqa: E402

# The flags of a generated unit in the default (RelWithDebInfo) build; the
# build adds -g0 unless debug information for generated code is asked for.
DEFAULT_FLAGS = "-O2 -DNDEBUG -g0"
BASE_FLAGS = ["-std=c11", "-Wall", "-Wextra", "-Werror"]


def program(code_bytes):
    """Words of a straight-line routine of about code_bytes bytes and its leaf."""
    a = A.Asm()
    a.emit(A.addiu("sp", "sp", -16), A.sw("ra", 12, "sp"), A.lui("s0", 0x8020))
    pattern = [
        A.lw("t0", 0, "s0"), A.addu("t1", "t0", "s1"), A.sw("t1", 4, "s0"), A.xor("t2", "t1", "t0"),
        A.sll("t3", "t2", 3), A.srl("t4", "t2", 5), A.addu("s2", "s2", "t3"), A.subu("s2", "s2", "t4"),
        A.lw("t5", 8, "s0"), A.andi("t6", "t5", 0xFF), A.or_("s3", "s3", "t6"), A.addiu("s1", "s1", 7),
        A.sh("s2", 12, "s0"),
    ]
    while 4 * len(a.items) + 4 * (len(pattern) + 3) + 32 <= code_bytes:
        a.emit(*pattern)
        a.jal("leaf")
        a.emit(A.or_("a0", "s2", "zero"), A.or_("s2", "v0", "zero"))
    a.emit(A.lw("ra", 12, "sp"), A.addiu("sp", "sp", 16), A.jr("ra"), A.NOP)
    a.label("leaf")
    a.emit(A.addiu("v0", "a0", 1), A.jr("ra"), A.NOP)
    return a.words()


def compile_unit(cc, flags, path, timeout):
    cmd = ["/usr/bin/time", "-v", cc] + BASE_FLAGS + flags + ["-I", ROOT, "-c", path, "-o", path + ".o"]
    start = time.monotonic()
    # A session of its own, so that a timeout ends the compiler too and not
    # only the time wrapper.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        _, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None, None, "timed out after %d s" % timeout
    res = subprocess.CompletedProcess(cmd, proc.returncode, "", stderr)
    seconds = time.monotonic() - start
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", res.stderr)
    peak_mb = int(m.group(1)) / 1024.0 if m else float("nan")
    if res.returncode != 0:
        return seconds, peak_mb, "failed: " + res.stderr.strip().splitlines()[0]
    return seconds, peak_mb, None


def straight_program(instructions):
    """Words of one routine whose body is a single block of about
    instructions instructions (no branch until its return)."""
    a = A.Asm()
    a.emit(A.lui("a0", 0x8010), A.lui("a1", 0x8018))
    for _ in range(max(1, instructions // 10)):
        a.emit(A.addiu("t0", "t0", 3), A.xor("t1", "t1", "t0"), A.sll("t2", "t1", 1), A.addu("t3", "t3", "t2"),
               A.srl("t4", "t3", 3), A.xor("t5", "t5", "t4"), A.addiu("t6", "t6", 7), A.subu("t7", "t7", "t6"),
               A.sw("t3", 0, "a0"), A.addiu("a0", "a0", 4))
    a.emit(A.sw("t3", 0, "a1"), A.jr("ra"), A.NOP)
    return a.words()


def translate(words, out, args):
    os.makedirs(out, exist_ok=True)
    exe = os.path.join(out, "straight.exe")
    with open(exe, "wb") as f:
        f.write(A.make_exe(words))
    gen = [sys.executable, os.path.join(ROOT, "sdk", "tarvel_cli.py"), "translate", "--kind", "exe",
           "--input", exe, "--stem", "straight", "--dispatch", "straight_dispatch.c",
           "--units", str(args.units) if args.units else "auto", "--out-dir", out]
    subprocess.run(gen, check=True)
    return sorted(os.path.join(out, n) for n in os.listdir(out) if re.match(r"straight_unit_\d+\.c$", n))


def measure(label, units, args):
    c_bytes = sum(os.path.getsize(u) for u in units)
    largest = max(os.path.getsize(u) for u in units)
    flags = args.flags.split()
    chosen = units
    if args.sample and args.sample < len(units):
        chosen = [units[i * (len(units) - 1) // (args.sample - 1)] for i in range(args.sample)] \
            if args.sample > 1 else [units[len(units) // 2]]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda u: compile_unit(args.cc, flags, u, args.timeout), chosen))
    errors = [e for _, _, e in results if e]
    done = [s for s, _, _ in results if s is not None]
    secs = sum(done) * c_bytes / max(1, sum(os.path.getsize(u) for u in chosen))
    per_unit = sum(done) / max(1, len(done))
    peak = max(p for _, p, _ in results if p is not None) if any(p is not None for _, p, _ in results) else 0.0
    mb = c_bytes / 1e6
    # Memory is a property of one compiler run: per megabyte of the largest
    # compiled unit.
    unit_mb = max(os.path.getsize(u) for u in chosen) / 1e6
    line = ("%-22s %2d units, %7.2f MB of C (largest unit %.2f MB): compile %8.1f s, %7.1f s/MB, "
            "%6.1f s per unit; peak %7.0f MB, %7.0f MB per MB of the unit's C"
            % (label + ":", len(units), mb, largest / 1e6, secs, secs / mb, per_unit, peak, peak / unit_mb))
    if chosen is not units:
        line += "  [%d of the units compiled]" % len(chosen)
    if errors:
        line += "  [" + "; ".join(sorted(set(errors))) + "]"
    print(line, flush=True)
    return c_bytes


def run_size(kib, args, work):
    units = translate(program(kib * 1024), os.path.join(work, "p%d" % kib), args)
    measure("%d KiB MIPS" % kib, units, args)


def run_straight(instructions, args, work):
    """The straight run beside an ordinary program of about its size of C."""
    straight = translate(straight_program(instructions), os.path.join(work, "s%d" % instructions), args)
    c_bytes = measure("straight %d insns" % instructions, straight, args)
    probe = translate(program(64 * 1024), os.path.join(work, "probe"), args)
    per_code_byte = sum(os.path.getsize(u) for u in probe) / (64.0 * 1024)
    ordinary = translate(program(int(c_bytes / per_code_byte)), os.path.join(work, "o%d" % instructions), args)
    measure("ordinary, same C", ordinary, args)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="64,256,1024", help="ordinary program sizes in KiB of MIPS code ('' for none)")
    p.add_argument("--straight", type=int, default=70000, help="instructions of the straight run (0: none)")
    p.add_argument("--flags", default=DEFAULT_FLAGS, help="optimisation and debug flags of the units")
    p.add_argument("--units", type=int, default=0, help="generator --units (default: as the C needs)")
    p.add_argument("--sample", type=int, default=0, help="compile only this many units")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--cc", default=os.environ.get("CC", "cc"))
    p.add_argument("--timeout", type=int, default=900, help="seconds per unit")
    p.add_argument("--keep", help="work directory to keep (default: a temporary one)")
    args = p.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix="codegen_bench_")
    print("flags: %s; jobs: %d" % (args.flags, args.jobs), flush=True)
    try:
        for kib in (int(s) for s in args.sizes.split(",") if s):
            run_size(kib, args, work)
        if args.straight:
            run_straight(args.straight, args, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

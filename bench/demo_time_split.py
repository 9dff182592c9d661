#!/usr/bin/env python3
"""Where the host time of the demo's attract run goes.

Runs demo_bench (the compiled attract run, or the interpreted one with
--interpreted) under `perf record`, then sorts the samples by function into
the parts of the machine and prints each part's share of the samples, as the
four headline groups (CPU, GPU, SPU, rest) and in detail.

    bench/demo_time_split.py [--build build] [--interpreted]

Needs Linux perf (package linux-perf); without it the script says so and
exits 2.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# (detail, headline group, pattern on the symbol), first match wins.
PARTS = [
    ("guest code (compiled and BIOS)", "CPU", r"^(func_|OpenBIOS_func|psx_bios_dispatch|psx_game_)"),
    ("interpreter", "CPU", r"interp|psx_interp"),
    ("GTE", "CPU", r"GTE|gte_"),
    ("memory and cycle bookkeeping", "CPU", r"^psx_(read|write|cyc|icache|inl|mmio)|^mmio_|dirty_ram|memory_|fntrace"),
    ("interrupts, timers, device scheduling", "CPU",
     r"interrupt|psx_check|timers_|next_event|advance_devices|devices_service|devices_mmio"),
    ("GPU (GP0, rasteriser, scan-out)", "GPU", r"sw_core|gpu_core|^gpu_|sw_fill|^gr_|raster"),
    ("SPU", "SPU", r"spu_|psx_spu|reverb|audio_trace|all_pass|comb|sweep_env|rate_step"),
    ("CD-ROM", "rest", r"cdrom"),
    ("DMA", "rest", r"^dma_"),
    ("MDEC and SIO", "rest", r"mdec|^sio_|memcard|card_"),
    ("kernel", "rest", r"\[k\]"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--interpreted", action="store_true", help="the interpreted run instead of the compiled one")
    args = ap.parse_args()
    if not shutil.which("perf"):
        print("demo_time_split: perf is not installed (package linux-perf)", file=sys.stderr)
        return 2
    bench = os.path.join(args.build, "bench", "demo_bench")
    if not os.path.exists(bench):
        print(f"demo_time_split: {bench} is not built", file=sys.stderr)
        return 2
    which = "Interpreted" if args.interpreted else "Compiled"
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        run = subprocess.run(["perf", "record", "-q", "-o", data, "--", bench, f"--benchmark_filter={which}"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stderr, file=sys.stderr)
            return 1
        for line in run.stdout.splitlines():
            if line.startswith("BM_"):
                print(line)
        report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "sym", "--stdio"],
                                capture_output=True, text=True, check=True).stdout
    shares = {}
    groups = {}
    for line in report.splitlines():
        m = re.match(r"\s+([\d.]+)%\s+(.*)", line)
        if not m:
            continue
        share, symbol = float(m.group(1)), m.group(2)
        name = re.sub(r"^\[[.k]\]\s+", "", symbol)
        detail, group = "other", "rest"
        for d, g, pattern in PARTS:
            if re.search(pattern, name if pattern != r"\[k\]" else symbol):
                detail, group = d, g
                break
        shares[detail] = shares.get(detail, 0.0) + share
        groups[group] = groups.get(group, 0.0) + share
    print(f"\nhost time of the {which.lower()} attract run, share of samples:")
    for g in ("CPU", "GPU", "SPU", "rest"):
        print(f"  {g:5} {groups.get(g, 0.0):5.1f} %")
    print("in detail:")
    for d, s in sorted(shares.items(), key=lambda kv: -kv[1]):
        print(f"  {s:5.1f} %  {d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

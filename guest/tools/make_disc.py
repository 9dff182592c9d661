#!/usr/bin/env python3
"""Makes a small PlayStation-style data disc of one boot executable: an
ISO 9660 image (genisoimage) holding SYSTEM.CNF and the EXE under a serial
name, written as raw 2,352-byte Mode 2 Form 1 sectors (sync, BCD address,
subheader, user data; EDC/ECC left zero) with a one-track cue sheet.

    make_disc.py --exe prog.exe --serial SLUS_900.01 --cue out/prog.cue
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def raw_from_cooked(cooked):
    out = bytearray()
    sync = b"\x00" + b"\xff" * 10 + b"\x00"
    for s in range(len(cooked) // 2048):
        a = s + 150
        header = bytes([bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 2])
        sub = bytes([0, 0, 0x08, 0]) * 2
        out += sync + header + sub + cooked[s * 2048:(s + 1) * 2048] + bytes(280)
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--serial", required=True, help="boot file name, e.g. SLUS_900.01")
    ap.add_argument("--cue", required=True, help="cue sheet to write; the .bin goes beside it")
    args = ap.parse_args()
    cue = os.path.abspath(args.cue)
    base = os.path.splitext(cue)[0]
    bin_path = base + ".bin"
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        shutil.copyfile(args.exe, os.path.join(tree, args.serial))
        with open(os.path.join(tree, "SYSTEM.CNF"), "w", newline="\r\n") as f:
            f.write("BOOT = cdrom:\\%s;1\nTCB = 4\nEVENT = 16\nSTACK = 801FFFF0\n" % args.serial)
        iso = os.path.join(work, "disc.iso")
        r = subprocess.run(["genisoimage", "-quiet", "-V", "VOR_TEST", "-o", iso, tree],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            sys.stderr.write("make_disc: genisoimage failed: %s\n" % r.stdout.decode(errors="replace"))
            return 1
        with open(iso, "rb") as f:
            cooked = f.read()
    with open(bin_path, "wb") as f:
        f.write(raw_from_cooked(cooked))
    with open(cue, "w") as f:
        f.write('FILE "%s" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n' % os.path.basename(bin_path))
    return 0


if __name__ == "__main__":
    sys.exit(main())

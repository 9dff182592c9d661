#!/usr/bin/env python3
"""Makes a small PlayStation-style data disc of one boot executable: an
ISO 9660 image (genisoimage) holding SYSTEM.CNF and the EXE under a serial
name, written as raw 2,352-byte Mode 2 Form 1 sectors (sync, BCD address,
subheader, user data; EDC/ECC left zero) with a one-track cue sheet.

    make_disc.py --exe prog.exe --serial SLUS_900.01 --cue out/prog.cue

For the CD-audio tests it can add, after the file system, an XA-ADPCM
stream at a fixed LBA (--xa-lba): two channels of real-time Mode 2 Form 2
audio sectors (37,800 Hz mono, file 1, a tone per channel) interleaved
sector by sector, each channel's last sector marked end of file; and a
CD-DA track 2 (--cdda-sectors, a stereo tone after a 2-second pregap) in a
second track file. --file NAME=PATH (repeatable) adds a data file to the
root directory.
"""
import argparse
import math
import os
import shutil
import struct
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


# ---- XA-ADPCM: a small encoder ---------------------------------------------------
XA_K0 = (0, 60, 115, 98)
XA_K1 = (0, 0, -52, -55)
XA_RATE = 37800
XA_TONES = (441.0, 882.0)  # channel 0, channel 1 (Hz)
CDDA_TONE = 1378.125       # 44,100 / 32: a 32-frame period


def encode_unit(x, hist):
    """Chooses the filter (0, 1) and range with the least squared error for
    28 samples, simulating the decoder; returns (parameter, nibbles)."""
    best = None
    for f in (0, 1):
        k0, k1 = XA_K0[f], XA_K1[f]
        for r in range(13):
            shift = 12 - r
            h1, h2 = hist
            err = 0
            nib = []
            for v in x:
                pred = (h1 * k0 + h2 * k1 + 32) >> 6
                q = int(round((v - pred) / float(1 << shift)))
                q = -8 if q < -8 else 7 if q > 7 else q
                s = q * (1 << shift) + pred
                s = -32768 if s < -32768 else 32767 if s > 32767 else s
                err += (v - s) * (v - s)
                nib.append(q & 15)
                h2, h1 = h1, s
            if best is None or err < best[0]:
                best = (err, f << 4 | r, nib, (h1, h2))
    hist[0], hist[1] = best[3]
    return best[1], best[2]


def xa_sector(lba, channel, submode, pcm, hist):
    """One raw 2,352-byte Mode 2 Form 2 sector of 4,032 mono samples."""
    a = lba + 150
    sub = bytes([1, channel, submode, 0]) * 2
    data = bytearray(18 * 128)
    for g in range(18):
        grp = memoryview(data)[g * 128:(g + 1) * 128]
        for u in range(8):
            x = pcm[(g * 8 + u) * 28:(g * 8 + u + 1) * 28]
            param, nib = encode_unit(x, hist)
            grp[4 + u] = param
            for k in range(28):
                grp[16 + 4 * k + (u >> 1)] |= nib[k] << ((u & 1) * 4)
        grp[0:4] = bytes(grp[4:8])     # the parameters' copies: 0..3 before them,
        grp[12:16] = bytes(grp[8:12])  # 4..7 after them
    sync = b"\x00" + b"\xff" * 10 + b"\x00"
    header = bytes([bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 2])
    return sync + header + sub + bytes(data) + bytes(2352 - 24 - len(data))


def xa_stream(first_lba, per_channel):
    """2 x per_channel sectors: channel 0 at even, channel 1 at odd offsets."""
    out = bytearray()
    hist = ([0, 0], [0, 0])
    for i in range(per_channel * 2):
        ch = i & 1
        n = i >> 1
        pcm = [int(round(12000 * math.sin(2 * math.pi * XA_TONES[ch] * (n * 4032 + k) / XA_RATE)))
               for k in range(4032)]
        submode = 0x64 | (0x80 if n == per_channel - 1 else 0)  # real-time, Form 2, audio (+ end of file)
        out += xa_sector(first_lba + i, ch, submode, pcm, hist[ch])
    return bytes(out)


def cdda_track(sectors):
    """150 silent pregap sectors, then a stereo tone (left, right opposite)."""
    out = bytearray(150 * 2352)
    for i in range(sectors * 588):
        v = int(round(16000 * math.sin(2 * math.pi * CDDA_TONE * i / 44100)))
        out += struct.pack("<hh", v, -v)
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--serial", required=True, help="boot file name, e.g. SLUS_900.01")
    ap.add_argument("--cue", required=True, help="cue sheet to write; the .bin goes beside it")
    ap.add_argument("--xa-lba", type=int, default=0, help="LBA of an XA stream after the file system (0: none)")
    ap.add_argument("--xa-sectors", type=int, default=16, help="XA sectors per channel")
    ap.add_argument("--cdda-sectors", type=int, default=0, help="sectors of a CD-DA track 2 (0: none)")
    ap.add_argument("--file", action="append", default=[], metavar="NAME=PATH",
                    help="a data file of the root directory")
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
        for item in args.file:
            name, sep, path = item.partition("=")
            if not sep or not name or os.sep in name:
                sys.stderr.write("make_disc: --file wants NAME=PATH: %s\n" % item)
                return 1
            shutil.copyfile(path, os.path.join(tree, name))
        iso = os.path.join(work, "disc.iso")
        r = subprocess.run(["genisoimage", "-quiet", "-V", "VOR_TEST", "-o", iso, tree],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            sys.stderr.write("make_disc: genisoimage failed: %s\n" % r.stdout.decode(errors="replace"))
            return 1
        with open(iso, "rb") as f:
            cooked = f.read()
    raw = raw_from_cooked(cooked)
    if args.xa_lba:
        have = len(raw) // 2352
        if have > args.xa_lba:
            sys.stderr.write("make_disc: the file system (%d sectors) reaches past --xa-lba %d\n" % (have, args.xa_lba))
            return 1
        raw += raw_from_cooked(bytes((args.xa_lba - have) * 2048))
        raw += xa_stream(args.xa_lba, args.xa_sectors)
    with open(bin_path, "wb") as f:
        f.write(raw)
    with open(cue, "w") as f:
        f.write('FILE "%s" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n' % os.path.basename(bin_path))
        if args.cdda_sectors:
            audio_path = base + "_audio.bin"
            with open(audio_path, "wb") as a:
                a.write(cdda_track(args.cdda_sectors))
            f.write('FILE "%s" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n'
                    % os.path.basename(audio_path))
    return 0


if __name__ == "__main__":
    sys.exit(main())

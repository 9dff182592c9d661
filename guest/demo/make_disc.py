#!/usr/bin/env python3
"""Makes the demo game's disc: an ISO 9660 image (genisoimage) of SYSTEM.CNF,
the boot EXE, the data file the game loads at run time and an XA file,
written as raw 2,352-byte sectors (Mode 2 Form 1 for the file system and the
data, Mode 2 Form 2 XA-ADPCM audio sectors for the XA file) followed by one
CD-DA track, with its cue sheet.  Python 3 standard library; genisoimage is
started as a program.

  make_disc.py --exe DEMO.EXE --out DIR

writes DIR/demo.bin and DIR/demo.cue (DIR/work holds the ISO's tree).
"""
import argparse
import math
import os
import shutil
import struct
import subprocess
import sys

BOOT_NAME = "VORD_000.01"
SYSTEM_CNF = "BOOT = cdrom:\\%s;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFF00\r\n" % BOOT_NAME
CDDA_SECONDS = 2
PREGAP_FRAMES = 150

# ---- EDC and ECC of Mode 2 sectors (ECMA-130 annex A and B)
EDC_TABLE = []
for i in range(256):
    e = i
    for _ in range(8):
        e = (e >> 1) ^ (0xD8018001 if e & 1 else 0)
    EDC_TABLE.append(e)
ECC_F = [0] * 256
ECC_B = [0] * 256
for i in range(256):
    j = ((i << 1) ^ (0x11D if i & 0x80 else 0)) & 0xFF
    ECC_F[i] = j
    ECC_B[i ^ j] = i


def edc(data):
    e = 0
    for b in data:
        e = (e >> 8) ^ EDC_TABLE[(e ^ b) & 0xFF]
    return e


def ecc_part(src, major_count, minor_count, major_mult, minor_inc):
    size = major_count * minor_count
    out = bytearray(2 * major_count)
    for major in range(major_count):
        index = (major >> 1) * major_mult + (major & 1)
        a = b = 0
        for _ in range(minor_count):
            t = src[index]
            index += minor_inc
            if index >= size:
                index -= size
            a ^= t
            b ^= t
            a = ECC_F[a]
        a = ECC_B[ECC_F[a] ^ b]
        out[major] = a
        out[major + major_count] = a ^ b
    return out


def msf(lba):
    lba += 150
    bcd = lambda v: (v // 10) << 4 | v % 10
    return bytes([bcd(lba // 4500), bcd(lba // 75 % 60), bcd(lba % 75)])


SYNC = b"\x00" + b"\xFF" * 10 + b"\x00"


def form1(lba, data, submode=0x08):
    assert len(data) == 2048
    sub = bytes([0, 0, submode, 0]) * 2
    s = bytearray(SYNC + msf(lba) + b"\x02" + sub + data + bytes(280))
    struct.pack_into("<I", s, 0x818, edc(s[0x10:0x818]))
    # ECC is computed with the header zeroed in Mode 2.
    tmp = bytearray(s)
    tmp[12:16] = bytes(4)
    p = ecc_part(tmp[12:], 86, 24, 2, 86)
    tmp[0x81C:0x81C + 172] = p
    q = ecc_part(tmp[12:], 52, 43, 86, 88)
    s[0x81C:0x81C + 172] = p
    s[0x8C8:0x8C8 + 104] = q
    return bytes(s)


def form2(lba, data, sub):
    assert len(data) == 2324
    s = bytearray(SYNC + msf(lba) + b"\x02" + bytes(sub) * 2 + data + bytes(4))
    struct.pack_into("<I", s, 0x92C, edc(s[0x10:0x92C]))
    return bytes(s)


# ---- XA-ADPCM music: one file of XA_CHANNELS interleaved channels (file
# XA_FILE), each a tune of 37,800 Hz stereo 4-bit sectors.  Read at double
# speed (150 sectors a second) a stereo sector's 2,016 frames last 8 sector
# times, so the channels take turns sector by sector: sector k of the file
# belongs to channel k % 8 (1/8 interleave).  The last sector of each
# channel ends its record and file (submode EOR + EOF).
XA_FILE = 1
XA_CHANNELS = 8
XA_CHANNEL_SECTORS = 48
XA_SECTORS = XA_CHANNELS * XA_CHANNEL_SECTORS
XA_CODING = 0x01                  # stereo, 37,800 Hz, 4-bit samples
XA_RATE = 37800
XA_FRAMES = 2016                  # stereo frames a sector: 18 groups x 4 unit pairs x 28
XA_AMPLITUDE = 8000
XA_NOTE_SECTORS = 6               # a note lasts six of the channel's sectors (0.32 s)
# Each channel's tune: semitones above its root, one a note, repeated.
XA_TUNE = [0, 4, 7, 12, 7, 4, 0, -5]
# Channel c's root: 441 Hz for channel 0 (the attract run's tune), then two
# semitones higher for each further channel.
XA_ROOT_HZ = 441.0


def xa_note_hz(channel, note):
    return XA_ROOT_HZ * 2.0 ** ((2 * channel + XA_TUNE[note % len(XA_TUNE)]) / 12.0)


def xa_unit(samples):
    """One sound unit of 28 samples with filter 0 (no prediction): the
    smallest shift that fits every sample in a nibble, then the nibbles,
    rounded (the decoder gives nibble << (12 - range))."""
    peak = max(max(samples), -min(samples))
    shift = min(12, max(0, peak.bit_length() - 3))
    half = (1 << shift) >> 1
    return 12 - shift, [min(7, max(-8, (v + half) >> shift)) for v in samples]


def xa_channel_pcm(channel, k):
    """Sector k's 2,016 frames of a channel's tune (left, right): sine notes
    with a short fade at each note's start and end."""
    note = k // XA_NOTE_SECTORS
    w = 2 * math.pi * xa_note_hz(channel, note) / XA_RATE
    note_frames = XA_NOTE_SECTORS * XA_FRAMES
    first = (k % XA_NOTE_SECTORS) * XA_FRAMES  # position in the note
    left = []
    for n in range(first, first + XA_FRAMES):
        edge = min(1.0, n / 300.0, (note_frames - n) / 300.0)
        left.append(int(math.sin(w * n) * edge * XA_AMPLITUDE))
    return left, [v * 3 // 4 for v in left]


def xa_sector_data(channel, k):
    """Sector k of a channel: its 2,016 stereo frames as 18 sound groups,
    units 2j left and 2j + 1 right (28 frames each), then 20 zero bytes."""
    left, right = xa_channel_pcm(channel, k)
    groups = bytearray()
    for g in range(18):
        head = bytearray(16)
        body = bytearray(112)
        for j in range(4):
            base = (g * 4 + j) * 28
            for unit, pcm in ((2 * j, left), (2 * j + 1, right)):
                param, nibbles = xa_unit(pcm[base:base + 28])
                head[4 + unit] = param
                at, shift = unit // 2, 4 * (unit & 1)
                for i, nib in enumerate(nibbles):
                    body[i * 4 + at] |= (nib & 0xF) << shift
        head[0:4] = head[4:8]
        head[12:16] = head[8:12]
        groups += head + body
    return bytes(groups) + bytes(20)


def cdda_frames(seconds):
    """A chord of three sine tones, 16-bit stereo at 44,100 Hz."""
    out = bytearray()
    n = seconds * 44100
    for i in range(n):
        t = i / 44100.0
        env = min(1.0, i / 2000.0) * min(1.0, (n - i) / 4000.0)
        v = env * (math.sin(2 * math.pi * 220 * t) + 0.6 * math.sin(2 * math.pi * 277.2 * t)
                   + 0.5 * math.sin(2 * math.pi * 329.6 * t))
        left = int(v * 7000)
        right = int(v * 6000)
        out += struct.pack("<hh", left, right)
    pad = (-len(out)) % 2352
    return bytes(out) + bytes(pad)


def data_file():
    """The file the game reads at run time: "VORDATA" and a zero, then the
    title screen's subtitle in 32 bytes (guest/demo/demo.h)."""
    b = b"VORDATA\0" + b"LOADED FROM DISC".ljust(32, b"\0")
    return b + bytes(2048 - len(b))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--genisoimage", default="genisoimage")
    args = ap.parse_args()

    work = os.path.join(args.out, "work")
    tree = os.path.join(work, "tree")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(tree)
    with open(args.exe, "rb") as f:
        exe = f.read()
    files = {"SYSTEM.CNF": SYSTEM_CNF.encode(), BOOT_NAME: exe, "DATA.BIN": data_file(),
             "MUSIC.XA": bytes(XA_SECTORS * 2048)}
    for name, content in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(content)
    iso = os.path.join(work, "demo.iso")
    subprocess.run([args.genisoimage, "-quiet", "-o", iso, "-V", "VORDEMO", "-sysid", "PLAYSTATION",
                    "-iso-level", "1", "-sort", "/dev/null", tree], check=True)
    with open(iso, "rb") as f:
        image = f.read()
    if len(image) % 2048:
        sys.exit("make_disc: ISO size is not whole sectors")

    # The XA file's extent from the root directory (ISO 9660 directory records).
    pvd = image[16 * 2048:17 * 2048]
    root_lba, root_size = struct.unpack_from("<I", pvd, 156 + 2)[0], struct.unpack_from("<I", pvd, 156 + 10)[0]
    extents = {}
    d = image[root_lba * 2048:root_lba * 2048 + root_size]
    off = 0
    while off < len(d):
        n = d[off]
        if n == 0:
            off = (off // 2048 + 1) * 2048
            continue
        lba, size = struct.unpack_from("<I", d, off + 2)[0], struct.unpack_from("<I", d, off + 10)[0]
        name = d[off + 33:off + 33 + d[off + 32]].decode("ascii", "replace").split(";")[0]
        extents[name] = (lba, size)
        off += n
    if "MUSIC.XA" not in extents:
        sys.exit("make_disc: MUSIC.XA not in the root directory")
    xa_lba = extents["MUSIC.XA"][0]

    sectors = len(image) // 2048
    with open(os.path.join(args.out, "demo.bin"), "wb") as out:
        for lba in range(sectors):
            if xa_lba <= lba < xa_lba + XA_SECTORS:
                channel, k = (lba - xa_lba) % XA_CHANNELS, (lba - xa_lba) // XA_CHANNELS
                # Audio, Form 2, real time; a channel's last sector: EOR + EOF.
                submode = 0x64 | (0x81 if k == XA_CHANNEL_SECTORS - 1 else 0)
                out.write(form2(lba, xa_sector_data(channel, k), [XA_FILE, channel, submode, XA_CODING]))
            else:
                last = lba == sectors - 1
                out.write(form1(lba, image[lba * 2048:(lba + 1) * 2048], 0x89 if last else 0x08))
        out.write(bytes(2352 * PREGAP_FRAMES))
        out.write(cdda_frames(CDDA_SECONDS))
    pregap = sectors
    start = sectors + PREGAP_FRAMES
    t = lambda lba: "%02d:%02d:%02d" % (lba // 4500, lba // 75 % 60, lba % 75)
    with open(os.path.join(args.out, "demo.cue"), "w") as cue:
        cue.write('FILE "demo.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
                  '  TRACK 02 AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n' % (t(pregap), t(start)))


if __name__ == "__main__":
    main()

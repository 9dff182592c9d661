#!/usr/bin/env python3
"""Converts a raw disc dump of 2,448-byte sectors (2,352 bytes of sector data
followed by 96 bytes of subchannel data) into a MODE2/2352 image the player
mounts: <out-dir>/<stem>.bin with the sector data only, and a one-track
<out-dir>/<stem>.cue naming it.

The launcher's disc conversion starts it as
    python3 tools/prepare_disc.py <dump> --out-dir <folder>
Exit status 0 on success, 2 when the dump is not made of 2,448-byte sectors,
1 when it cannot be read or the output cannot be written."""

import argparse
import os
import sys

RAW_SECTOR = 2448
DATA_SECTOR = 2352
CHUNK_SECTORS = 2048  # sectors converted per read


def main(argv):
    parser = argparse.ArgumentParser(description="Convert a 2448-byte/sector dump to MODE2/2352 .bin/.cue")
    parser.add_argument("source")
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args(argv)

    try:
        size = os.stat(args.source).st_size
    except OSError as e:
        print(f"prepare_disc: cannot read {args.source}: {e.strerror}", file=sys.stderr)
        return 1
    if size == 0 or size % RAW_SECTOR != 0:
        print(f"prepare_disc: {args.source} is {size} bytes, not a whole number of {RAW_SECTOR}-byte sectors; "
              "only 2448-byte/sector dumps are converted", file=sys.stderr)
        return 2

    stem = os.path.splitext(os.path.basename(args.source))[0]
    os.makedirs(args.out_dir, exist_ok=True)
    bin_path = os.path.join(args.out_dir, stem + ".bin")
    cue_path = os.path.join(args.out_dir, stem + ".cue")
    try:
        with open(args.source, "rb") as src, open(bin_path + ".tmp", "wb") as dst:
            while True:
                chunk = src.read(RAW_SECTOR * CHUNK_SECTORS)
                if not chunk:
                    break
                if len(chunk) % RAW_SECTOR != 0:
                    raise OSError(0, "the dump changed size while it was read")
                dst.write(b"".join(chunk[i:i + DATA_SECTOR] for i in range(0, len(chunk), RAW_SECTOR)))
        os.replace(bin_path + ".tmp", bin_path)
        with open(cue_path + ".tmp", "w", newline="\n") as cue:
            cue.write(f'FILE "{stem}.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
        os.replace(cue_path + ".tmp", cue_path)
    except OSError as e:
        print(f"prepare_disc: cannot convert {args.source}: {e.strerror or e}", file=sys.stderr)
        return 1
    print(f"prepare_disc: wrote {cue_path} ({size // RAW_SECTOR} sectors)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

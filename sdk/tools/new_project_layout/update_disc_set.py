#!/usr/bin/env python3
"""Records a multi-disc set in a game configuration: the [game] table's
discs array becomes the given disc paths, in the given order (the first is
the boot disc). The rest of the file is kept as it is; the file is replaced
whole, so a failure leaves the old one.

    update_disc_set.py --game-toml game.toml DISC [DISC...]

Exit codes: 0 written, 1 the file could not be read or written, 2 bad
arguments."""

import argparse
import os
import sys
import tempfile


def _quoted(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _array_end(lines, start):
    """The index of the line that closes the discs array opened on start."""
    depth = 0
    for i in range(start, len(lines)):
        in_string = False
        escaped = False
        for c in lines[i]:
            if in_string:
                if escaped:
                    escaped = False
                elif c == "\\":
                    escaped = True
                elif c == '"':
                    in_string = False
                continue
            if c == '"':
                in_string = True
            elif c == "#":
                break
            elif c == "[":
                depth += 1
            elif c == "]":
                depth -= 1
                if depth == 0:
                    return i
    return len(lines) - 1


def update(text, discs):
    lines = text.splitlines(keepends=True)
    entry = "discs = [" + ", ".join(_quoted(d) for d in discs) + "]\n"
    in_game = False
    game_at = None
    for i, line in enumerate(lines):
        s = line.strip()
        if s.startswith("["):
            in_game = s.split("#", 1)[0].strip() == "[game]"
            if in_game:
                game_at = i
            continue
        if in_game and s.startswith("discs") and s[5:].lstrip().startswith("="):
            end = _array_end(lines, i)
            return "".join(lines[:i] + [entry] + lines[end + 1:])
    if game_at is None:
        sep = "" if not text or text.endswith("\n") else "\n"
        return text + sep + "\n[game]\n" + entry
    return "".join(lines[:game_at + 1] + [entry] + lines[game_at + 1:])


def main(argv=None):
    parser = argparse.ArgumentParser(prog="update_disc_set.py")
    parser.add_argument("--game-toml", required=True)
    parser.add_argument("discs", nargs="+")
    args = parser.parse_args(argv)
    if any(not d or "\n" in d for d in args.discs):
        print("update_disc_set: a disc path is empty or holds a line break", file=sys.stderr)
        return 2
    try:
        with open(args.game_toml, encoding="utf-8") as f:
            text = f.read()
        folder = os.path.dirname(os.path.abspath(args.game_toml))
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".game.toml.")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(update(text, args.discs))
                f.flush()
                os.fsync(f.fileno())
            os.chmod(tmp, os.stat(args.game_toml).st_mode & 0o777)
            os.replace(tmp, args.game_toml)
        except BaseException:
            os.unlink(tmp)
            raise
    except OSError as e:
        print("update_disc_set: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

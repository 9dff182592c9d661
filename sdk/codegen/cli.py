"""Command line of the code generator.

  translate   one input (PS-X EXE, BIOS ROM or disc image) into units; used
              by the build
  generate    the setup host's command: the player's disc (and BIOS) into the
              project's generated sources, with JSON progress lines
  ensure-toolchain
              0 when a healthy portable toolchain pack is active for the
              project, else 1 with a message (the rebuild helper's check)
  rebuild     the project's generated units into the player, with the
              active pack and the player libraries the build exports

Exit codes: 0 done, 2 input or code the generator refuses, 3 a disc that
fails verification against the game configuration, 1 anything else.
"""

import argparse
import hashlib
import json
import os
import struct
import sys
import traceback
import zlib

from . import disc, generator, rebuild, sidefile
from .emit import UNIT_BYTES
from .errors import CodegenError, TranslateError, VerificationError

EXIT_OK, EXIT_FAILED, EXIT_REFUSED, EXIT_VERIFY = 0, 1, 2, 3
# Units of generated C: as many as the C needs, each of about UNIT_BYTES,
# unless --units names their number.
DEFAULT_UNITS = "auto"


def _unit_count(text):
    """--units: "auto" (None) or a number of at least 1."""
    if text == "auto":
        return None
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("--units takes a number or 'auto': %r" % text)
    if n < 1:
        raise argparse.ArgumentTypeError("--units must be at least 1")
    return n


class Reporter:
    """Progress as JSON lines on standard output, or plain lines on stderr."""

    def __init__(self, json_lines):
        self.json_lines = json_lines
        if json_lines and hasattr(sys.stdout, "reconfigure"):
            sys.stdout.reconfigure(encoding="utf-8")

    def emit(self, event, **fields):
        if self.json_lines:
            record = {"event": event}
            record.update(fields)
            # Compact: the setup host finds each key as "key": with its value right after.
            sys.stdout.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")
            sys.stdout.flush()
        elif event in ("phase", "log", "error"):
            sys.stderr.write("tarvel-codegen: %s\n" % (fields.get("message") or fields.get("phase", "")))

    def phase(self, phase, pct, message):
        self.emit("phase", phase=phase, pct=pct, message=message)

    def log(self, message):
        self.emit("log", message=message)

    def error(self, message):
        self.emit("error", message=message)


def _read(path, what):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise CodegenError("cannot read %s %s: %s" % (what, path, e.strerror)) from None


def _sides(paths):
    side = sidefile.SideFile()
    for p in paths or ():
        side.merge(sidefile.load(p))
    return side


def _stem_of(marker):
    base = os.path.basename(marker)
    return base[:-len("_dispatch.c")] if base.endswith("_dispatch.c") else os.path.splitext(base)[0]


def cmd_translate(args):
    side = _sides(args.side)
    if args.kind == "bios":
        if not args.prefix:
            raise CodegenError("translate --kind bios needs --prefix")
        files, program = generator.build_bios_files(_read(args.input, "BIOS image"), side, args.prefix,
                                                    args.units, args.input, unit_bytes=args.unit_bytes)
    else:
        if args.kind == "disc":
            data, boot, serial = disc.read_boot_exe(args.input)
            label = boot
        else:
            data, serial, label = _read(args.input, "executable"), None, args.input
        dispatch_name = args.dispatch or ("%s_dispatch.c" % (serial or args.stem or "game"))
        stem = args.stem or _stem_of(dispatch_name)
        files, program = generator.build_exe_files(data, side, stem, args.units, dispatch_name,
                                                   args.gen_marker, label, unit_bytes=args.unit_bytes)
    generator.write_files(args.out_dir, files)
    if args.list:
        for name in sorted(files):
            print(os.path.join(args.out_dir, name))
    return EXIT_OK


def _load_config(path):
    try:
        import tomllib
    except ImportError:                                   # Python before 3.11
        raise CodegenError("reading %s needs Python 3.11 or newer (tomllib)" % path) from None
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except OSError as e:
        raise CodegenError("cannot read game configuration %s: %s" % (path, e.strerror)) from None
    except tomllib.TOMLDecodeError as e:
        raise CodegenError("TOML syntax error in %s: %s" % (path, e)) from None


_TOML_TYPES = ((bool, "a boolean"), (int, "an integer"), (float, "a float"), (str, "a string"),
               (list, "an array"), (dict, "a table"))


def _toml_type(value):
    for kind, name in _TOML_TYPES:
        if isinstance(value, kind):
            return name
    return "a date or time"


def _field(table, key, kind, field, default=None):
    """table[key] when it has the TOML type kind (str, list, dict), default
    when absent; another type is refused with the field's name."""
    if key not in table:
        return default
    value = table[key]
    if not isinstance(value, kind) or isinstance(value, bool) != (kind is bool):
        want = next(name for k, name in _TOML_TYPES if k is kind)
        raise CodegenError("config field '%s': expected %s, got %s" % (field, want, _toml_type(value)))
    return value


def _string_list(table, key, field):
    values = _field(table, key, list, field, [])
    for n, value in enumerate(values):
        if not isinstance(value, str):
            raise CodegenError("config field '%s[%d]': expected a string, got %s" % (field, n, _toml_type(value)))
    return values


def _hex(value, field):
    try:
        return int(str(value), 16) & 0xFFFFFFFF
    except ValueError:
        raise CodegenError("config field '%s': expected hex string, got '%s'" % (field, value)) from None


def _verify_disc(game, image_path, serial, report):
    # Whole serials only: a list entry is never matched as a part of one.
    serials = _string_list(game, "disc_serials", "game.disc_serials")
    if serials and serial not in serials:
        raise VerificationError("the disc boots %s, which is none of the game's serials (%s)"
                                % (serial or "an unnamed executable", ", ".join(serials)))
    want_crc = game.get("disc_crc")
    want_sha1 = game.get("disc_sha1")
    if want_crc is None and not want_sha1:
        return
    report.phase("verify", 0.1, "Checking the disc image…")
    crc, sha1 = 0, hashlib.sha1()
    with open(image_path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            crc = zlib.crc32(chunk, crc)
            sha1.update(chunk)
    if want_crc is not None and (crc & 0xFFFFFFFF) != _hex(want_crc, "game.disc_crc"):
        raise VerificationError("disc CRC-32 %08X does not match the expected %08X"
                                % (crc & 0xFFFFFFFF, _hex(want_crc, "game.disc_crc")))
    if want_sha1 and sha1.hexdigest() != str(want_sha1).lower():
        raise VerificationError("disc SHA-1 %s does not match the expected %s" % (sha1.hexdigest(), want_sha1))


def _apply_patches(exe, patches):
    """Instruction patches of the configuration; a word that differs from
    the expected one means the disc is not the described one."""
    if not patches:
        return exe
    data = bytearray(exe)
    load = struct.unpack_from("<I", data, 0x18)[0] & 0x1FFFFFFF
    size = len(data) - 2048
    for n, p in enumerate(patches):
        if not isinstance(p, dict):
            raise CodegenError("config field 'recompiler.patch[%d]': expected a table, got %s" % (n, _toml_type(p)))
        addr = _hex(p.get("address", ""), "recompiler.patch.address")
        expected = _hex(p.get("expected", ""), "recompiler.patch.expected")
        replacement = _hex(p.get("replacement", ""), "recompiler.patch.replacement")
        off = (addr & 0x1FFFFFFF) - load
        if addr % 4 or not 0 <= off < size:
            raise CodegenError("recompiler patch '%s' address 0x%08X is not in the executable"
                               % (p.get("id", ""), addr))
        found = struct.unpack_from("<I", data, 2048 + off)[0]
        if found != expected:
            raise VerificationError("recompiler patch '%s': found 0x%08X at 0x%08X, expected 0x%08X"
                                    % (p.get("id", ""), found, addr, expected))
        struct.pack_into("<I", data, 2048 + off, replacement)
    return bytes(data)


def cmd_generate(args, report):
    root = os.path.abspath(args.project_root)

    def project_path(p):
        return p if os.path.isabs(p) else os.path.join(root, p)

    report.phase("config", 0.02, "Reading %s" % os.path.basename(args.config))
    config = _load_config(project_path(args.config))
    game = _field(config, "game", dict, "game") or _field(config, "program", dict, "program") or {}
    if "recompiler" not in config:
        raise CodegenError("%s: missing [recompiler] block" % args.config)
    rec = _field(config, "recompiler", dict, "recompiler")
    if "seeds" not in rec:
        raise CodegenError("%s: [recompiler] missing 'seeds' field" % args.config)
    # Every value this command reads is checked for its type before use.
    seeds_path = _field(rec, "seeds", str, "recompiler.seeds")
    out_dir = project_path(_field(rec, "out_dir", str, "recompiler.out_dir", "generated"))
    out_stem = _field(rec, "out_stem", str, "recompiler.out_stem")
    discovery = _field(rec, "discovery", str, "recompiler.discovery", "whole-image")
    bios_config = _field(rec, "bios_config", str, "recompiler.bios_config")
    patches = _field(rec, "patch", list, "recompiler.patch")
    seeds = sidefile.load(project_path(seeds_path))

    report.phase("disc", 0.05, "Reading the disc")
    exe, boot, serial = disc.read_boot_exe(args.disc)
    _verify_disc(game, disc.image_of(args.disc), serial, report)
    exe = _apply_patches(exe, patches)
    report.log("boot executable %s (serial %s)" % (boot, serial or "none"))

    marker = os.path.basename(args.gen_marker)
    stem = out_stem or _stem_of(marker)
    report.phase("game", 0.2, "Translating the game executable")
    if discovery not in ("whole-image", "reachable"):
        raise CodegenError("%s: [recompiler].discovery must be 'whole-image' or 'reachable'" % args.config)
    files, program = generator.build_exe_files(exe, seeds, stem, args.units, marker, "generated/" + marker,
                                               boot, whole_image=discovery == "whole-image",
                                               unit_bytes=args.unit_bytes)
    for address, why in getattr(program, "dropped", ()):
        report.log("guessed entry 0x%08X left out: %s" % (address, why.reason))
    generator.write_files(out_dir, files)
    report.log("game: %d functions into %d files" % (len(program.functions), len(files)))

    if args.bios:
        report.phase("bios", 0.6, "Translating the BIOS")
        side = sidefile.load(project_path(bios_config)) if bios_config else sidefile.SideFile()
        side.bundled = False
        bfiles, bprog = generator.build_bios_files(_read(args.bios, "BIOS image"), side, args.bios_prefix,
                                                   args.units, args.bios, unit_bytes=args.unit_bytes)
        generator.write_files(os.path.join(root, "tarvel", "generated"), bfiles)
        report.log("BIOS: %d functions into %d files" % (len(bprog.functions), len(bfiles)))

    report.phase("done", 1.0, "Sources generated")
    report.emit("result", ok=True, message="generated %s" % os.path.join(out_dir, marker))
    return EXIT_OK


def cmd_ensure_toolchain(args):
    root = os.path.abspath(args.project_root)
    try:
        print("toolchain: %s" % rebuild.find_pack(root, cmake_runs=True))
        return EXIT_OK
    except CodegenError:
        pass
    print("No healthy portable toolchain is active for %s: none of OMBREL_TOOLCHAIN_DIR, TARVEL_TOOLCHAIN_DIR "
          "or %s holds a bin/cmake that runs and a bin/clang." % (root, os.path.join(root, "toolchain")),
          file=sys.stderr)
    return EXIT_FAILED


def build_parser():
    parser = argparse.ArgumentParser(prog="tarvel_cli.py", description="MIPS R3000A to C code generator")
    sub = parser.add_subparsers(dest="command", required=True)

    t = sub.add_parser("translate", help="translate one input into generated units")
    t.add_argument("--kind", choices=("exe", "bios", "disc"), required=True)
    t.add_argument("--input", required=True)
    t.add_argument("--side", action="append", help="side file of entries and BIOS layout (repeatable)")
    t.add_argument("--prefix", help="name prefix of BIOS units (OpenBIOS)")
    t.add_argument("--stem", help="stem of the game unit file names")
    t.add_argument("--dispatch", help="file name of the game dispatch unit")
    t.add_argument("--gen-marker", help="generation marker text of the game's generator texts")
    t.add_argument("--units", type=_unit_count, default=DEFAULT_UNITS)
    t.add_argument("--unit-bytes", type=int, default=UNIT_BYTES, help="size of one unit of C (default 1 MiB)")
    t.add_argument("--out-dir", required=True)
    t.add_argument("--list", action="store_true", help="print the files written")

    g = sub.add_parser("generate", help="generate the project's sources from a disc (setup host)")
    g.add_argument("--project-root", required=True)
    g.add_argument("--config", required=True)
    g.add_argument("--disc", required=True)
    g.add_argument("--bios")
    g.add_argument("--bios-prefix", default="SCPH1001")
    g.add_argument("--gen-marker", required=True)
    g.add_argument("--json-progress", action="store_true")
    g.add_argument("--units", type=_unit_count, default=DEFAULT_UNITS)
    g.add_argument("--unit-bytes", type=int, default=UNIT_BYTES, help="size of one unit of C (default 1 MiB)")

    e = sub.add_parser("ensure-toolchain", help="check that a healthy portable toolchain is active (rebuild helper)")
    e.add_argument("--project-root", required=True)

    rebuild.add_parser(sub)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    report = Reporter(getattr(args, "json_progress", False))
    if getattr(args, "unit_bytes", UNIT_BYTES) < 4096:
        report.error("--unit-bytes must be at least 4096")
        return EXIT_REFUSED
    try:
        if args.command == "translate":
            return cmd_translate(args)
        if args.command == "ensure-toolchain":
            return cmd_ensure_toolchain(args)
        if args.command == "rebuild":
            return rebuild.cmd_rebuild(args)
        return cmd_generate(args, report)
    except VerificationError as e:
        report.error("Disc verification failed: %s" % e)
        return EXIT_VERIFY
    except (TranslateError, CodegenError) as e:
        report.error("error: %s" % e)
        return EXIT_REFUSED
    except Exception as e:                                # a fault of the generator itself
        traceback.print_exc()
        report.error("error: the generator failed: %s: %s" % (type(e).__name__, e))
        return EXIT_FAILED

"""The generator's command line: translate for the build, generate for the
setup host (JSON progress lines, exit code 3 for a disc that fails
verification), and disc images in 2,048- and 2,352-byte sectors."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from gen_support import A, ROOT
from codegen import disc

CLI = os.path.join(ROOT, "sdk", "tarvel_cli.py")
GENISO = shutil.which("genisoimage")
PROGRAM = [A.addiu("v0", "zero", 1), A.jr("ra"), A.NOP]


def run_cli(*args, cwd=None, timeout=120):
    return subprocess.run([sys.executable, CLI] + list(args), capture_output=True, text=True, cwd=cwd,
                          timeout=timeout)


def make_iso(folder, files, name="disc.iso"):
    tree = os.path.join(folder, "tree")
    for path, data in files.items():
        full = os.path.join(tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    iso = os.path.join(folder, name)
    subprocess.run([GENISO, "-quiet", "-o", iso, tree], check=True, capture_output=True)
    return iso


def to_raw(iso, raw):
    """2,048-byte sectors into MODE2/2352 sectors (form 1 subheaders)."""
    with open(iso, "rb") as f:
        data = f.read()
    with open(raw, "wb") as out:
        for n in range(len(data) // 2048):
            out.write(disc.SYNC + bytes([0, 2, 0, 2]) + bytes(8) + data[n * 2048:(n + 1) * 2048] + bytes(280))
    return raw


def dir_record(name, lba, size, flags=0):
    """One ISO 9660 directory record (both-endian fields, even length)."""
    body = struct.pack("<IIII", lba, int.from_bytes(lba.to_bytes(4, "little"), "big"),
                       size, int.from_bytes(size.to_bytes(4, "little"), "big"))
    rec = bytes(2) + body + bytes(7) + bytes([flags, 0, 0]) + b"\x01\x00\x00\x01" + bytes([len(name)]) + name
    rec += bytes(len(rec) % 2)
    return bytes([len(rec)]) + rec[1:]


def tiny_iso(path, root_entries, files, sectors=24):
    """A hand-made ISO 9660 image: the volume descriptor at sector 16, the
    root directory at 18 holding root_entries (name, lba, size, flags), and
    files as {lba: bytes}."""
    image = bytearray(sectors * 2048)
    pvd = bytearray(2048)
    pvd[0:7] = b"\x01CD001\x01"
    root = dir_record(b"\x00", 18, 2048, 2)
    pvd[156:156 + len(root)] = root
    image[16 * 2048:17 * 2048] = pvd
    listing = dir_record(b"\x00", 18, 2048, 2) + dir_record(b"\x01", 18, 2048, 2)
    for name, lba, size, flags in root_entries:
        listing += dir_record(name, lba, size, flags)
    image[18 * 2048:18 * 2048 + len(listing)] = listing
    for lba, data in files.items():
        image[lba * 2048:lba * 2048 + len(data)] = data
    with open(path, "wb") as f:
        f.write(image)
    return path


class DiscInputTest(unittest.TestCase):
    """Disc images the generator must refuse, quickly and with a message."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sdk-disc-input-")
        self.exe = A.make_exe(PROGRAM)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def refusal(self, image):
        with self.assertRaises(disc.CodegenError) as caught:
            disc.read_boot_exe(image)
        return str(caught.exception)

    def test_a_fifo_as_cue_sheet_or_image_is_refused_without_blocking(self):
        pipe = os.path.join(self.tmp, "pipe.bin")
        os.mkfifo(pipe)
        os.mkfifo(os.path.join(self.tmp, "pipe.cue"))
        cue = os.path.join(self.tmp, "disc.cue")
        with open(cue, "w") as f:
            f.write('FILE "pipe.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
        for path, what in ((os.path.join(self.tmp, "pipe.cue"), "cue sheet"), (cue, "disc image"), (pipe, "disc image")):
            with self.subTest(os.path.basename(path)):
                res = run_cli("translate", "--kind", "disc", "--input", path, "--out-dir", self.tmp, timeout=30)
                self.assertEqual(res.returncode, 2, res.stderr)
                self.assertIn("cannot open %s " % what, res.stderr)
                self.assertIn("not a regular file", res.stderr)

    def test_raw_mode_1_sectors_are_refused_like_a_disc_without_a_volume_descriptor(self):
        # The runtime reads Mode 2 Form 1 user data (offset 24) from raw
        # sectors, where a Mode 1 image (user data at 16) has none.
        iso = tiny_iso(os.path.join(self.tmp, "t.iso"), [(b"SYSTEM.CNF;1", 19, 30, 0)],
                       {19: b"BOOT = cdrom:\\SLUS_123.45;1\r\n"})
        with open(iso, "rb") as f:
            data = f.read()
        for mode, offset in ((1, 16), (2, 24)):
            raw = os.path.join(self.tmp, "mode%d.bin" % mode)
            with open(raw, "wb") as out:
                for n in range(len(data) // 2048):
                    sector = bytearray(2352)
                    sector[0:16] = disc.SYNC + bytes([0, 2, 0, mode])
                    if mode == 2:
                        sector[16:24] = bytes([0, 0, 8, 0]) * 2   # Form 1 subheader
                    sector[offset:offset + 2048] = data[n * 2048:(n + 1) * 2048]
                    out.write(sector)
            with self.subTest(mode=mode):
                if mode == 1:
                    self.assertEqual(self.refusal(raw), "%s: no ISO 9660 volume descriptor at sector 16" % raw)
                else:
                    self.assertIn("SLUS_123.45, which is not on the disc", self.refusal(raw))

    def test_directory_lookups_are_bounded_in_depth_and_size_and_read_each_directory_once(self):
        # "LOOP" is the root itself; "BIG" claims a 4 MiB extent.
        cnf = b"BOOT = cdrom:\\" + b"LOOP\\" * 7 + b"SLUS_123.45;1\r\n"
        iso = tiny_iso(os.path.join(self.tmp, "t.iso"),
                       [(b"BIG", 20, 4 << 20, 2), (b"LOOP", 18, 2048, 2), (b"SLUS_123.45;1", 21, len(self.exe), 0),
                        (b"SYSTEM.CNF;1", 19, len(cnf), 0)],
                       {19: cnf, 21: self.exe}, sectors=21 + len(self.exe) // 2048 + 1)
        d = disc.Disc(iso)
        reads = []
        sector = d.sector
        d.sector = lambda lba: reads.append(lba) or sector(lba)
        try:
            # Eight parts through the loop: the root is read once.
            self.assertEqual(d.find("\\".join(["LOOP"] * 7 + ["SLUS_123.45"])), self.exe)
            self.assertEqual(reads.count(18), 1)
            with self.assertRaisesRegex(disc.CodegenError, "path .* is nested deeper than 8 levels"):
                d.find("/".join(["LOOP"] * 8 + ["SLUS_123.45"]))
            with self.assertRaisesRegex(disc.CodegenError, "directory at sector 20 of 4194304 bytes is larger"):
                d.find("BIG/X")
        finally:
            d.close()
        self.assertEqual(disc.read_boot_exe(iso)[0], self.exe)
        # A boot path of a thousand parts is refused before any of them is listed.
        with open(iso, "r+b") as f:
            long_cnf = b"BOOT = cdrom:\\" + b"LOOP\\" * 1000 + b"X;1\r\n"
            f.seek(19 * 2048)
            f.write(long_cnf[:2048])
            f.seek(18 * 2048)
            listing = f.read(2048)
            at = listing.index(b"SYSTEM.CNF;1") - 33
            f.seek(18 * 2048 + at + 10)
            f.write(struct.pack("<I", 2047))
        self.assertIn("is nested deeper than 8 levels", self.refusal(iso))


@unittest.skipUnless(GENISO, "genisoimage missing")
class DiscTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sdk-disc-")
        self.exe = A.make_exe(PROGRAM)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_system_cnf_names_the_boot_executable_in_both_sector_sizes(self):
        iso = make_iso(self.tmp, {"SYSTEM.CNF": b"BOOT = cdrom:\\EXE\\SLUS_123.45;1\r\nTCB = 4\r\n",
                                  "EXE/SLUS_123.45": self.exe})
        raw = to_raw(iso, os.path.join(self.tmp, "disc.bin"))
        cue = os.path.join(self.tmp, "disc.cue")
        with open(cue, "w") as f:
            f.write('FILE "disc.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
        for path in (iso, raw, cue):
            with self.subTest(os.path.basename(path)):
                exe, boot, serial = disc.read_boot_exe(path)
                self.assertEqual(exe[:len(self.exe)], self.exe)
                self.assertEqual((boot, serial), ("EXE\\SLUS_123.45", "SLUS-12345"))

    def test_missing_boot_file_is_a_clear_error(self):
        iso = make_iso(self.tmp, {"SYSTEM.CNF": b"BOOT = cdrom:\\SLUS_999.99;1\r\n"})
        res = run_cli("translate", "--kind", "disc", "--input", iso, "--out-dir", os.path.join(self.tmp, "o"))
        self.assertEqual(res.returncode, 2)
        self.assertIn("SLUS_999.99, which is not on the disc", res.stderr)

    def test_translate_a_disc_names_the_dispatch_unit_after_the_serial(self):
        iso = make_iso(self.tmp, {"SYSTEM.CNF": b"BOOT=cdrom:SLES_101.01;1\n", "SLES_101.01": self.exe})
        out = os.path.join(self.tmp, "o")
        res = run_cli("translate", "--kind", "disc", "--input", iso, "--out-dir", out, "--units", "1", "--list")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["SLES-10101_dispatch.c", "SLES-10101_unit_00.c"])


@unittest.skipUnless(GENISO, "genisoimage missing")
class GenerateTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sdk-gen-")
        self.iso = make_iso(self.root, {"SYSTEM.CNF": b"BOOT = cdrom:\\SLUS_123.45;1\r\n",
                                        "SLUS_123.45": A.make_exe(PROGRAM)})
        with open(os.path.join(self.root, "seeds.txt"), "w") as f:
            f.write("# no extra entries\n")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_config(self, extra_game="", extra_rec=""):
        with open(os.path.join(self.root, "game.toml"), "w") as f:
            f.write('[game]\nname = "Test"\nexe = "SLUS_123.45"\n%s\n[recompiler]\nseeds = "seeds.txt"\n%s\n'
                    % (extra_game, extra_rec))

    def generate(self, *extra):
        return run_cli("generate", "--project-root", self.root, "--config", "game.toml", "--disc", self.iso,
                       "--gen-marker", "SLUS-12345_dispatch.c", "--json-progress", *extra, cwd=self.root)

    @staticmethod
    def events(res):
        return [json.loads(line) for line in res.stdout.splitlines() if line.startswith("{")]

    def test_generate_writes_the_game_sources_with_progress_lines(self):
        self.write_config()
        res = self.generate()
        self.assertEqual(res.returncode, 0, res.stderr + res.stdout)
        events = self.events(res)
        self.assertEqual(len(events), len(res.stdout.splitlines()))   # every output line is JSON
        phases = [e for e in events if e["event"] == "phase"]
        self.assertTrue(phases and all(isinstance(e["pct"], float) and e["message"] for e in phases))
        self.assertEqual([e["pct"] for e in phases], sorted(e["pct"] for e in phases))
        self.assertEqual(events[-1]["event"], "result")
        dispatch = os.path.join(self.root, "generated", "SLUS-12345_dispatch.c")
        with open(dispatch) as f:
            self.assertIn('"generated/SLUS-12345_dispatch.c",', f.read())
        self.assertTrue(os.path.isfile(os.path.join(self.root, "generated", "SLUS-12345_unit_00.c")))

    def test_a_disc_that_fails_verification_exits_with_3(self):
        with open(self.iso, "rb") as f:
            crc = zlib.crc32(f.read())
        for name, game in (("crc", 'disc_crc = "%08X"' % (crc ^ 1)), ("sha1", 'disc_sha1 = "%s"' % ("0" * 40)),
                           ("serial", 'disc_serials = ["SLES-00000"]')):
            with self.subTest(name):
                self.write_config(game)
                res = self.generate()
                self.assertEqual(res.returncode, 3)
                errors = [e for e in self.events(res) if e["event"] == "error"]
                self.assertTrue(errors and "verification" in errors[-1]["message"])
        self.write_config('disc_crc = "%08X"' % crc)
        self.assertEqual(self.generate().returncode, 0)

    def test_a_patch_whose_word_differs_fails_verification(self):
        self.write_config(extra_rec='[[recompiler.patch]]\nid = "p"\naddress = "80010000"\n'
                                    'expected = "12345678"\nreplacement = "00000000"\n')
        self.assertEqual(self.generate().returncode, 3)

    def test_refused_code_exits_with_2_and_names_the_address(self):
        with open(os.path.join(self.root, "seeds.txt"), "w") as f:
            f.write("entry 0x80100000\n")
        self.write_config()
        res = self.generate()
        self.assertEqual(res.returncode, 2)
        self.assertIn("0x80100000", self.events(res)[-1]["message"])

    def test_a_bios_goes_to_its_own_backend_sources(self):
        bios = os.path.join(self.root, "scph.bin")
        with open(bios, "wb") as f:
            f.write(A.make_bios({0: [A.jr("ra"), A.NOP]}))
        self.write_config()
        res = self.generate("--bios", bios)
        self.assertEqual(res.returncode, 0, res.stdout)
        with open(os.path.join(self.root, "tarvel", "generated", "SCPH1001_dispatch.c")) as f:
            text = f.read()
        self.assertIn("#define PSX_BIOS_BUNDLED 0u", text)
        self.assertIn("#define PSX_BIOS_IMAGE_SIZE 0x00080000u", text)

    def test_wrong_typed_config_values_are_error_events(self):
        cases = (
            ("game", 'game = 5\n[recompiler]\nseeds = "seeds.txt"\n'),
            ("recompiler", '[game]\nname = "T"\n[[recompiler]]\nseeds = "seeds.txt"\n'),
            ("recompiler.seeds", '[recompiler]\nseeds = 5\n'),
            ("recompiler.out_dir", '[recompiler]\nseeds = "seeds.txt"\nout_dir = ["a"]\n'),
            ("recompiler.out_stem", '[recompiler]\nseeds = "seeds.txt"\nout_stem = 1\n'),
            ("recompiler.discovery", '[recompiler]\nseeds = "seeds.txt"\ndiscovery = true\n'),
            ("recompiler.bios_config", '[recompiler]\nseeds = "seeds.txt"\nbios_config = 1.5\n'),
            ("recompiler.patch", '[recompiler]\nseeds = "seeds.txt"\npatch = "p"\n'),
            ("recompiler.patch[0]", '[recompiler]\nseeds = "seeds.txt"\npatch = [1]\n'),
            # A text was matched as a substring of the serial; only a list is a list of serials.
            ("game.disc_serials", '[game]\ndisc_serials = "xxSLUS-12345xx"\n[recompiler]\nseeds = "seeds.txt"\n'),
            ("game.disc_serials[1]", '[game]\ndisc_serials = ["SLUS-12345", 7]\n[recompiler]\nseeds = "seeds.txt"\n'),
        )
        for field, text in cases:
            with self.subTest(field):
                with open(os.path.join(self.root, "game.toml"), "w") as f:
                    f.write(text)
                res = self.generate()
                self.assertEqual(res.returncode, 2, res.stderr)
                self.assertNotIn("Traceback", res.stderr)
                events = self.events(res)
                self.assertEqual(len(events), len(res.stdout.splitlines()))
                self.assertEqual(events[-1]["event"], "error")
                self.assertIn("config field '%s': expected" % field, events[-1]["message"])

    def test_disc_serials_match_whole_serials_only(self):
        for serials, code in (('["SLUS-123456", "LUS-12345", "SLUS-1234"]', 3), ('["SLES-00000", "SLUS-12345"]', 0)):
            with self.subTest(serials):
                self.write_config("disc_serials = %s" % serials)
                self.assertEqual(self.generate().returncode, code)

    def test_a_config_without_recompiler_block_is_refused(self):
        with open(os.path.join(self.root, "game.toml"), "w") as f:
            f.write('[game]\nname = "Test"\n')
        res = self.generate()
        self.assertEqual(res.returncode, 2)
        self.assertIn("missing [recompiler] block", self.events(res)[-1]["message"])


class EnsureToolchainTest(unittest.TestCase):
    """ensure-toolchain: 0 with a healthy active pack, else 1 and a message."""

    def pack(self, folder, cmake_exit=0, clang=True):
        b = os.path.join(folder, "bin")
        os.makedirs(b, exist_ok=True)
        for name, body in (("cmake", "exit %d" % cmake_exit), ("clang", "exit 0") if clang else (None, None)):
            if name:
                path = os.path.join(b, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n%s\n" % body)
                os.chmod(path, 0o755)
        return b

    def run_ensure(self, root, env):
        base = {k: v for k, v in os.environ.items() if k not in ("OMBREL_TOOLCHAIN_DIR", "TARVEL_TOOLCHAIN_DIR")}
        base.update(env)
        return subprocess.run([sys.executable, CLI, "ensure-toolchain", "--project-root", root], capture_output=True,
                              text=True, env=base, timeout=60)

    def test_rows(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "proj")
            os.makedirs(root)
            good = os.path.join(tmp, "good")
            self.pack(good)
            self.pack(os.path.join(tmp, "cmake_fails"), cmake_exit=1)
            self.pack(os.path.join(tmp, "no_clang"), clang=False)
            rows = [
                ("pack root in the variable", {"OMBREL_TOOLCHAIN_DIR": good}, 0),
                ("bin folder in the other variable", {"TARVEL_TOOLCHAIN_DIR": os.path.join(good, "bin")}, 0),
                ("cmake that fails", {"OMBREL_TOOLCHAIN_DIR": os.path.join(tmp, "cmake_fails")}, 1),
                ("no clang", {"OMBREL_TOOLCHAIN_DIR": os.path.join(tmp, "no_clang")}, 1),
                ("nothing active", {}, 1),
            ]
            for name, env, want in rows:
                r = self.run_ensure(root, env)
                self.assertEqual(r.returncode, want, name)
                if want:
                    self.assertIn("No healthy portable toolchain is active for %s" % root, r.stderr, name)
            os.symlink(good, os.path.join(root, "toolchain"))
            self.assertEqual(self.run_ensure(root, {}).returncode, 0, "the project's toolchain link")


class UpdateDiscSetTest(unittest.TestCase):
    """update_disc_set.py: the [game] discs array becomes the given set."""

    TOOL = os.path.join(ROOT, "sdk", "tools", "new_project_layout", "update_disc_set.py")

    def test_rows(self):
        two = 'discs = ["a.cue", "b \\"2\\".cue"]\n'
        rows = [
            ("one line", '[game]\nname = "x"\ndiscs = ["old.cue"]  # boot\n[other]\nk = 1\n',
             '[game]\nname = "x"\n' + two + '[other]\nk = 1\n'),
            ("spread over lines with comments and a bracket in a path",
             '[game]\ndiscs = [\n  "x].cue",  # first\n  "y.cue",\n]\nserial = "S"\n',
             '[game]\n' + two + 'serial = "S"\n'),
            ("another table's discs stay", '[other]\ndiscs = ["keep"]\n[game]\nname = "x"\n',
             '[other]\ndiscs = ["keep"]\n[game]\n' + two + 'name = "x"\n'),
            ("no [game] table", 'k = 1', 'k = 1\n\n[game]\n' + two),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            toml = os.path.join(tmp, "game.toml")
            for name, before, after in rows:
                with open(toml, "w") as f:
                    f.write(before)
                r = subprocess.run([sys.executable, self.TOOL, "--game-toml", toml, "a.cue", 'b "2".cue'],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, name + r.stderr)
                with open(toml) as f:
                    self.assertEqual(f.read(), after, name)
            self.assertEqual(sorted(os.listdir(tmp)), ["game.toml"])
            r = subprocess.run([sys.executable, self.TOOL, "--game-toml", os.path.join(tmp, "none.toml"), "a"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    unittest.main()

"""The generator's command line: translate for the build, generate for the
setup host (JSON progress lines, exit code 3 for a disc that fails
verification), and disc images in 2,048- and 2,352-byte sectors."""

import json
import os
import shutil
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


def run_cli(*args, cwd=None):
    return subprocess.run([sys.executable, CLI] + list(args), capture_output=True, text=True, cwd=cwd, timeout=120)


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

    def test_a_config_without_recompiler_block_is_refused(self):
        with open(os.path.join(self.root, "game.toml"), "w") as f:
            f.write('[game]\nname = "Test"\n')
        res = self.generate()
        self.assertEqual(res.returncode, 2)
        self.assertIn("missing [recompiler] block", self.events(res)[-1]["message"])


if __name__ == "__main__":
    unittest.main()

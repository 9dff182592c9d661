"""The rebuild command against a stand-in pack: its cmake logs every call,
writes the program and its lib/ when asked to build, and the program logs
how it was started (the training run). The plain form configures, builds,
publishes the player folder and prunes its intermediates; the profile-guided
form builds instrumented, trains on the disc in the project root and builds
again with the profiles; the refusals start nothing."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from gen_support import ROOT
from codegen import rebuild
from codegen.errors import CodegenError

CLI = os.path.join(ROOT, "sdk", "tarvel_cli.py")

# The stand-in cmake. Configure (-S/-B) records the player kit's file list
# in the build folder; --build writes the program (which logs its argv and
# folder, and leaves a profile when STANDIN_PROFILE is set) and lib/.
CMAKE = r'''#!%(python)s
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.log"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
a = sys.argv[1:]
if "-B" in a:
    b = a[a.index("-B") + 1]
    os.makedirs(b, exist_ok=True)
    open(os.path.join(b, "CMakeCache.txt"), "w").close()
    with open(os.path.join(b, "player_files.txt"), "w") as f:
        f.write(os.environ["STANDIN_ASSETS"] + "\n" + os.environ["STANDIN_BIOS"] + "\n")
elif "--build" in a:
    b = a[a.index("--build") + 1]
    exe = os.path.join(b, os.environ["STANDIN_EXE"])
    with open(exe, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"run $* in $(pwd)\" >> '%(log)s'\n"
                "if [ -n \"$STANDIN_PROFILE\" ]; then : > \"$(dirname \"$0\")/unit.gcda\"; fi\n")
    os.chmod(exe, 0o755)
    os.makedirs(os.path.join(b, "lib"), exist_ok=True)
    open(os.path.join(b, "lib", "libSDL3.so.0"), "w").close()
'''


class RebuildTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        self.root = os.path.join(t, "proj 'a' $x")
        self.build_dir = os.path.join(self.root, "build-release")
        for folder, names in ((os.path.join(self.root, "generated"), ["demo_dispatch.c", "demo_unit_00.c"]),
                              (os.path.join(self.root, "tarvel", "generated"), ["OpenBIOS_dispatch.c"])):
            os.makedirs(folder)
            for n in names:
                open(os.path.join(folder, n), "w").close()
        with open(os.path.join(self.root, "game.toml"), "w") as f:
            f.write('[game]\nname = "x"\n[recompiler]\nout_dir = "generated"\n')
        self.disc = os.path.join(self.root, "disc.cue")
        open(self.disc, "w").close()
        self.pack = os.path.join(t, "pack", "bin")
        os.makedirs(self.pack)
        self.calls = os.path.join(self.pack, "calls.log")
        with open(os.path.join(self.pack, "cmake"), "w") as f:
            f.write(CMAKE % {"python": sys.executable, "log": self.calls})
        with open(os.path.join(self.pack, "clang"), "w") as f:
            f.write("#!/bin/sh\necho 'gcc (Debian 12.2.0-14) 12.2.0'\n")
        for n in ("cmake", "clang"):
            os.chmod(os.path.join(self.pack, n), 0o755)
        self.kit = os.path.join(self.build_dir, "player_kit")
        os.makedirs(self.kit)
        open(os.path.join(self.kit, "VorPlayerConfig.cmake"), "w").close()
        self.assets = os.path.join(t, "assets")
        os.makedirs(os.path.join(self.assets, "fonts"))
        open(os.path.join(self.assets, "fonts", "a.ttf"), "w").close()
        self.bios = os.path.join(t, "openbios.bin")
        open(self.bios, "wb").close()

    def tearDown(self):
        self.tmp.cleanup()

    def run_rebuild(self, *flags, env=None):
        e = {k: v for k, v in os.environ.items() if k not in ("OMBREL_TOOLCHAIN_DIR", "TARVEL_TOOLCHAIN_DIR",
                                                              "TARVEL_PLAYER_KIT")}
        e.update({"OMBREL_TOOLCHAIN_DIR": os.path.dirname(self.pack), "STANDIN_EXE": "Game_Player",
                  "STANDIN_ASSETS": self.assets, "STANDIN_BIOS": self.bios, "TARVEL_BUILD_JOBS": "3",
                  "TARVEL_PGO_TRAIN_SECONDS": "30"})
        e.update(env or {})
        args = [sys.executable, CLI, "rebuild", "--project-root", self.root, "--config",
                os.path.join(self.root, "game.toml"), "--build-dir", self.build_dir, "--target", "psx-runtime",
                "--exe-basename", "Game_Player"] + list(flags)
        return subprocess.run(args, capture_output=True, text=True, env=e, timeout=120)

    def calls_made(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [line.rstrip("\n") for line in f]

    def test_plain_rebuild_publishes_the_player_folder_and_prunes(self):
        # A build folder left by an earlier run is configured afresh.
        work = os.path.join(self.build_dir, "tarvel-rebuild-psx-runtime")
        os.makedirs(os.path.join(work, "build"))
        open(os.path.join(work, "build", "CMakeCache.txt"), "w").close()
        r = self.run_rebuild("--no-pgo", "--prune-after", "build-intermediates")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        calls = [json.loads(c) for c in self.calls_made()]
        self.assertEqual(len(calls), 2)
        self.assertEqual(calls[0][:4], ["-S", os.path.join(work, "src"), "-B", os.path.join(work, "build")])
        self.assertIn("-DCMAKE_C_COMPILER=" + os.path.join(self.pack, "clang"), calls[0])
        self.assertIn("-DTARVEL_PGO_FLAGS=", calls[0])
        self.assertEqual(calls[1], ["--build", os.path.join(work, "build"), "--parallel", "3"])
        exe = os.path.join(self.build_dir, "Game_Player")
        self.assertTrue(os.access(exe, os.X_OK))
        with open(os.path.join(self.build_dir, "tarvel_exe_name-psx-runtime.txt")) as f:
            self.assertEqual(f.read(), "Game_Player\n")
        for rel in ("lib/libSDL3.so.0", "assets/fonts/a.ttf", "bios/openbios.bin"):
            self.assertTrue(os.path.isfile(os.path.join(self.build_dir, rel)), rel)
        self.assertFalse(os.path.exists(work), "intermediates pruned")
        self.assertFalse(os.path.exists(exe + ".tarvel-new"))

    def test_description_lists_every_unit_quoted(self):
        r = self.run_rebuild("--no-pgo")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(self.build_dir, "tarvel-rebuild-psx-runtime", "src", "CMakeLists.txt")) as f:
            text = f.read()
        quoted = self.root.replace("$", "\\$")
        for rel in ("generated/demo_dispatch.c", "generated/demo_unit_00.c", "tarvel/generated/OpenBIOS_dispatch.c"):
            self.assertIn('  "%s/%s"\n' % (quoted, rel), text)
        self.assertIn('find_package(VorPlayer REQUIRED CONFIG PATHS "%s/build-release/player_kit" NO_DEFAULT_PATH)'
                      % quoted, text)
        self.assertIn("OUTPUT_NAME \"Game_Player\"", text)
        rows = [("blank and quote", 'a "b" c', '"a \\"b\\" c"'), ("backslash and dollar", "a\\$b", '"a\\\\\\$b"')]
        for name, value, want in rows:
            self.assertEqual(rebuild.cmake_text(value), want, name)
        for bad in ("a;b", "a\nb"):
            with self.assertRaises(CodegenError):
                rebuild.cmake_text(bad)

    def test_profile_guided_rebuild_trains_on_the_disc_between_two_builds(self):
        r = self.run_rebuild("--disc", self.disc, "--force-pgo", "--pgo-video", env={"STANDIN_PROFILE": "1"})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        calls = self.calls_made()
        work = os.path.join(self.build_dir, "tarvel-rebuild-psx-runtime")
        program = os.path.join(work, "build", "Game_Player")
        self.assertEqual(len(calls), 5, calls)
        self.assertIn("-DTARVEL_PGO_FLAGS=-fprofile-generate -fprofile-update=atomic", json.loads(calls[0]))
        self.assertEqual(json.loads(calls[1])[0], "--build")
        self.assertEqual(calls[2], "run --headless %s in %s" % (self.disc, self.root))
        self.assertIn("-DTARVEL_PGO_FLAGS=-fprofile-use -fprofile-partial-training -Wno-missing-profile",
                      json.loads(calls[3]))
        self.assertEqual(json.loads(calls[4])[0], "--build")
        self.assertTrue(os.path.isfile(program), "the build folder is kept with its profiles")
        self.assertTrue(os.access(os.path.join(self.build_dir, "Game_Player"), os.X_OK))

    def test_a_training_run_without_profiles_publishes_nothing(self):
        r = self.run_rebuild("--disc", self.disc, "--force-pgo", "--pgo-video")
        self.assertEqual(r.returncode, 2)
        self.assertIn("the training run wrote no profile", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.build_dir, "Game_Player")))

    def test_refusals_start_nothing(self):
        def remove(*rel):
            return lambda t: os.remove(os.path.join(getattr(t, rel[0]), *rel[1:])) or {}

        rows = [
            ("no pack", lambda t: {"OMBREL_TOOLCHAIN_DIR": os.path.join(t.tmp.name, "none")}, ["--no-pgo"],
             "no portable toolchain is active"),
            ("no kit", remove("kit", "VorPlayerConfig.cmake"), ["--no-pgo"], "the player libraries are not exported"),
            ("no game dispatch unit", remove("root", "generated", "demo_dispatch.c"), ["--no-pgo"],
             "no game dispatch unit"),
            ("no BIOS dispatch unit", remove("root", "tarvel", "generated", "OpenBIOS_dispatch.c"), ["--no-pgo"],
             "no BIOS dispatch unit"),
            ("profile-guided without a disc", lambda t: {}, ["--force-pgo", "--pgo-video"], "needs --disc"),
        ]
        for name, prepare, flags, text in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                r = self.run_rebuild(*flags, env=prepare(self))
                self.assertEqual(r.returncode, 2, name + r.stderr)
                self.assertIn(text, r.stderr, name)
                self.assertEqual(self.calls_made(), [], name)
        r = subprocess.run([sys.executable, CLI, "rebuild", "--project-root", self.root, "--config", "game.toml",
                            "--build-dir", "build-release", "--target", "t", "--exe-basename", "a/b"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--exe-basename must be a file name", r.stderr)


if __name__ == "__main__":
    unittest.main()

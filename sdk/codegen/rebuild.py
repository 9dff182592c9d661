"""The rebuild command: the project's generated game units (the game's
out_dir) and BIOS units (tarvel/generated) compiled by a small CMake build
with the active pack's cmake and compiler, linked against the player
libraries the project's build exports (its player kit, VorPlayerConfig.cmake),
and published as a player folder in the build folder: the program under the
given base name, its shared libraries in lib/, the launcher's assets and the
bundled BIOS image, and tarvel_exe_name-<target>.txt naming the program.

The profile-guided form builds an instrumented program, trains it on the
player's disc (a headless run from boot, which plays the intro video, ended
by the program itself or after the training span) and builds again with the
profiles, in the same build folder so every unit finds its own profile.
"""

import os
import shutil
import signal
import subprocess
import tomllib

from .errors import CodegenError

KIT_CONFIG = "VorPlayerConfig.cmake"
# Seconds of a training run before it is stopped.
DEFAULT_TRAIN_SECONDS = 240


def _say(text):
    print(text, flush=True)


def pack_bins(root):
    """The bin folders an active pack may be in, in the setup host's order."""
    for var in ("OMBREL_TOOLCHAIN_DIR", "TARVEL_TOOLCHAIN_DIR"):
        value = os.environ.get(var)
        if value:
            yield value
            yield os.path.join(value, "bin")
    yield os.path.join(root, "toolchain", "bin")


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def _runs(program):
    if not _executable(program):
        return False
    try:
        return subprocess.run([program, "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def find_pack(root, cmake_runs=False):
    """The active pack's bin folder holding cmake and clang, or an error;
    with cmake_runs, only a pack whose cmake answers --version."""
    healthy = _runs if cmake_runs else _executable
    for b in pack_bins(root):
        if healthy(os.path.join(b, "cmake")) and _executable(os.path.join(b, "clang")):
            return os.path.abspath(b)
    raise CodegenError("no portable toolchain is active: set OMBREL_TOOLCHAIN_DIR or link %s"
                       % os.path.join(root, "toolchain"))


def find_kit(build_dir, given):
    """The player kit: --player-kit, TARVEL_PLAYER_KIT, else BUILD_DIR/player_kit."""
    for folder in (given, os.environ.get("TARVEL_PLAYER_KIT"), os.path.join(build_dir, "player_kit")):
        if folder and os.path.isfile(os.path.join(folder, KIT_CONFIG)):
            return os.path.abspath(folder)
    raise CodegenError("the player libraries are not exported: no %s in --player-kit, TARVEL_PLAYER_KIT or %s"
                       % (KIT_CONFIG, os.path.join(build_dir, "player_kit")))


def _units(folder, what):
    try:
        names = sorted(n for n in os.listdir(folder) if n.endswith(".c"))
    except OSError as e:
        raise CodegenError("cannot list the %s in %s: %s" % (what, folder, e.strerror)) from None
    return [os.path.join(folder, n) for n in names]


def collect_sources(root, config_path):
    """The game's units (its out_dir) and the BIOS units; both must hold a
    dispatch unit."""
    try:
        with open(config_path, "rb") as f:
            config = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise CodegenError("cannot read %s: %s" % (config_path, e)) from None
    rec = config.get("recompiler", {})
    out_dir = rec.get("out_dir", "generated") if isinstance(rec, dict) else "generated"
    if not isinstance(out_dir, str) or not out_dir:
        raise CodegenError("%s: [recompiler].out_dir must be a text" % config_path)
    game_dir = out_dir if os.path.isabs(out_dir) else os.path.join(root, out_dir)
    game = _units(game_dir, "generated game units")
    bios = _units(os.path.join(root, "tarvel", "generated"), "generated BIOS units")
    if not any(p.endswith("_dispatch.c") for p in game):
        raise CodegenError("no game dispatch unit in %s: run generate first" % game_dir)
    if not any(p.endswith("_dispatch.c") for p in bios):
        raise CodegenError("no BIOS dispatch unit in %s: run generate first" % os.path.join(root, "tarvel", "generated"))
    return game, bios


def cmake_text(value):
    """A CMake quoted argument holding value; no list separator or line break."""
    if any(c in value for c in ";\n\r"):
        raise CodegenError("a path holding ';' or a line break cannot be built: %r" % value)
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def description(kit, exe_name, game, bios):
    """The build description: one program of the units, linked with the kit."""
    lines = [
        "# Written by tarvel rebuild; rewritten on every rebuild.",
        "cmake_minimum_required(VERSION 3.25)",
        "project(TarvelRebuild LANGUAGES C)",
        "find_package(VorPlayer REQUIRED CONFIG PATHS %s NO_DEFAULT_PATH)" % cmake_text(kit),
        "set(TARVEL_PGO_FLAGS \"\" CACHE STRING \"profile flags of the units and the link\")",
        "add_executable(tarvel_player",
    ]
    lines += ["  %s" % cmake_text(p) for p in game + bios]
    lines += [
        ")",
        "# The player's folder layout: shared libraries in lib/ beside the program.",
        "set_target_properties(tarvel_player PROPERTIES OUTPUT_NAME %s C_STANDARD 11 C_STANDARD_REQUIRED ON"
        % cmake_text(exe_name),
        "  LINKER_LANGUAGE C BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH \"\\$ORIGIN/lib\")",
        "target_include_directories(tarvel_player PRIVATE ${VOR_PLAYER_INCLUDE_DIR})",
        "separate_arguments(tarvel_pgo UNIX_COMMAND \"${TARVEL_PGO_FLAGS}\")",
        "target_compile_options(tarvel_player PRIVATE -g0 -Wall ${tarvel_pgo})",
        "target_link_options(tarvel_player PRIVATE -fuse-ld=lld ${tarvel_pgo})",
        "# The units and the player's core call each other: the kit's group.",
        "target_link_libraries(tarvel_player PRIVATE ${VOR_PLAYER_LINK_LIBRARIES})",
        "add_custom_command(TARGET tarvel_player POST_BUILD",
        "  COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:tarvel_player> -DDEST=$<TARGET_FILE_DIR:tarvel_player>/lib",
        "    -DDIRS=${VOR_PLAYER_RUNTIME_LIB_DIRS} -P ${VOR_PLAYER_COPY_RUNTIME_LIBS}",
        "  VERBATIM)",
        "file(WRITE ${CMAKE_BINARY_DIR}/player_files.txt \"${VOR_PLAYER_ASSETS_DIR}\\n${VOR_PLAYER_BIOS}\\n\")",
    ]
    return "\n".join(lines) + "\n"


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def _jobs():
    value = os.environ.get("TARVEL_BUILD_JOBS", "")
    if value.isdigit() and int(value) > 0:
        return int(value)
    return os.cpu_count() or 1


def _run(argv, env, what, cwd=None):
    _say("+ " + " ".join(argv))
    try:
        code = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL).returncode
    except OSError as e:
        raise CodegenError("%s could not start: %s" % (what, e.strerror)) from None
    if code != 0:
        raise CodegenError("%s failed (exit %d)" % (what, code))


def _compiler_is_clang(clang, env):
    try:
        out = subprocess.run([clang, "--version"], capture_output=True, text=True, env=env, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return False
    return "clang" in out.lower()


class Build:
    """One CMake build folder of the description, configured with the pack."""

    def __init__(self, pack, work, env):
        self.pack, self.work, self.env = pack, work, env
        self.src = os.path.join(work, "src")
        self.bin = os.path.join(work, "build")

    def configure(self, pgo_flags):
        cmake = os.path.join(self.pack, "cmake")
        # Generated units build as in the project's own build: -O2, no
        # debug information.
        argv = [cmake, "-S", self.src, "-B", self.bin, "-DCMAKE_BUILD_TYPE=Release",
                "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG", "-DCMAKE_C_COMPILER=" + os.path.join(self.pack, "clang"),
                "-DTARVEL_PGO_FLAGS=" + pgo_flags]
        ninja = os.path.join(self.pack, "ninja")
        if _executable(ninja):
            argv += ["-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja]
        elif shutil.which("ninja", path=self.env.get("PATH")):
            argv += ["-G", "Ninja"]
        else:
            argv += ["-G", "Unix Makefiles"]
        if os.path.isfile(os.path.join(self.bin, "CMakeCache.txt")):  # the profile-guided second pass
            argv = [cmake, "-S", self.src, "-B", self.bin, "-DTARVEL_PGO_FLAGS=" + pgo_flags]
        _run(argv, self.env, "cmake configure")

    def build(self):
        _run([os.path.join(self.pack, "cmake"), "--build", self.bin, "--parallel", str(_jobs())], self.env,
             "cmake build")

    def program(self, exe_name):
        return os.path.join(self.bin, exe_name)

    def player_files(self):
        try:
            with open(os.path.join(self.bin, "player_files.txt"), encoding="utf-8") as f:
                assets, bios = (f.read().split("\n") + ["", ""])[:2]
        except OSError:
            assets, bios = "", ""
        return assets, bios


def _gcda_files(folder):
    for base, _dirs, names in os.walk(folder):
        for n in names:
            if n.endswith(".gcda"):
                yield os.path.join(base, n)


def _has_profiles(folder):
    return next(_gcda_files(folder), None) is not None


def _copy_tree(src, dest):
    if os.path.isdir(dest) and not os.path.islink(dest):
        shutil.rmtree(dest)
    elif os.path.lexists(dest):
        os.remove(dest)
    shutil.copytree(src, dest, symlinks=True)


def publish(build, build_dir, exe_name, target):
    """The built program and its folder's files into the build folder; the
    program last and by rename, so a reader never finds half of it."""
    program = build.program(exe_name)
    if not os.path.isfile(program):
        raise CodegenError("the build made no %s" % program)
    os.makedirs(build_dir, exist_ok=True)
    lib = os.path.join(build.bin, "lib")
    if os.path.isdir(lib):
        _copy_tree(lib, os.path.join(build_dir, "lib"))
    assets, bios = build.player_files()
    if assets and os.path.isdir(assets):
        _copy_tree(assets, os.path.join(build_dir, "assets"))
    if bios and os.path.isfile(bios):
        os.makedirs(os.path.join(build_dir, "bios"), exist_ok=True)
        shutil.copy2(bios, os.path.join(build_dir, "bios", os.path.basename(bios)))
    final = os.path.join(build_dir, exe_name)
    tmp = final + ".tarvel-new"
    shutil.copy2(program, tmp)
    os.replace(tmp, final)
    _write(os.path.join(build_dir, "tarvel_exe_name-%s.txt" % target), exe_name + "\n")
    _say("published %s" % final)


def train(program, root, disc, env, seconds):
    """One training run: the instrumented player headless on the disc in the
    project root, until it ends or the span is over (then an orderly stop,
    so the profiles are written)."""
    _say("training on %s" % disc)
    try:
        p = subprocess.Popen([program, "--headless", disc], cwd=root, env=env, stdin=subprocess.DEVNULL)
    except OSError as e:
        raise CodegenError("the training run could not start: %s" % e.strerror) from None
    try:
        p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise CodegenError("the training run did not stop") from None


def cmd_rebuild(args):
    root = os.path.abspath(args.project_root)
    build_dir = os.path.abspath(args.build_dir if os.path.isabs(args.build_dir)
                                else os.path.join(root, args.build_dir))
    config = args.config if os.path.isabs(args.config) else os.path.join(root, args.config)
    exe_name = args.exe_basename
    if not exe_name or os.sep in exe_name or exe_name in (".", ".."):
        raise CodegenError("--exe-basename must be a file name: %r" % exe_name)
    pgo = args.force_pgo and not args.no_pgo
    if pgo and not (args.disc and os.path.isfile(args.disc)):
        raise CodegenError("a profile-guided rebuild needs --disc with a disc image")

    pack = find_pack(root)
    kit = find_kit(build_dir, args.player_kit)
    game, bios = collect_sources(root, config)
    _say("rebuild: %d game units, %d BIOS units, toolchain %s" % (len(game), len(bios), pack))

    env = dict(os.environ)
    env["PATH"] = pack + os.pathsep + env.get("PATH", "")
    work = os.path.join(build_dir, "tarvel-rebuild-%s" % args.target)
    build = Build(pack, work, env)
    _write(os.path.join(build.src, "CMakeLists.txt"), description(kit, exe_name, game, bios))
    # A build folder left by an earlier run may hold another pack's compiler.
    shutil.rmtree(build.bin, ignore_errors=True)

    if pgo:
        # The profiles: GCC writes each unit's beside its object file (and
        # reads it back from there), Clang's runtime where LLVM_PROFILE_FILE
        # says, merged afterwards.
        profiles = os.path.join(work, "profiles")
        if os.path.isdir(profiles):
            shutil.rmtree(profiles)
        os.makedirs(profiles)
        clang = _compiler_is_clang(os.path.join(pack, "clang"), env)
        _say("PGO: instrumented build")
        build.configure("-fprofile-generate -fprofile-update=atomic")
        build.build()
        train_env = dict(env)
        train_env["LLVM_PROFILE_FILE"] = os.path.join(profiles, "tarvel-%p.profraw")
        seconds = int(os.environ.get("TARVEL_PGO_TRAIN_SECONDS", DEFAULT_TRAIN_SECONDS))
        train(build.program(exe_name), root, os.path.abspath(args.disc), train_env, seconds)
        if clang:
            merged = os.path.join(profiles, "merged.profdata")
            raws = sorted(os.path.join(profiles, n) for n in os.listdir(profiles) if n.endswith(".profraw"))
            if not raws:
                raise CodegenError("the training run wrote no profile")
            _run([os.path.join(pack, "llvm-profdata"), "merge", "-o", merged] + raws, env, "llvm-profdata")
            use = "-fprofile-use=%s -Wno-profile-instr-unprofiled" % merged
        else:
            if not _has_profiles(build.bin):
                raise CodegenError("the training run wrote no profile")
            use = "-fprofile-use -fprofile-partial-training -Wno-missing-profile"
        _say("PGO: optimized build")
        build.configure(use)
        build.build()
    else:
        build.configure("")
        build.build()
    publish(build, build_dir, exe_name, args.target)
    if args.prune_after == "build-intermediates" and not pgo:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def add_parser(sub):
    r = sub.add_parser("rebuild", help="compile the generated units into the player (rebuild helper)")
    r.add_argument("--project-root", required=True)
    r.add_argument("--config", required=True)
    r.add_argument("--build-dir", required=True)
    r.add_argument("--target", required=True)
    r.add_argument("--exe-basename", required=True)
    r.add_argument("--player-kit", help="folder of the exported player libraries (VorPlayerConfig.cmake)")
    r.add_argument("--no-pgo", action="store_true")
    r.add_argument("--force-pgo", action="store_true")
    r.add_argument("--pgo-video", action="store_true", help="train on the intro video (a headless run from boot)")
    r.add_argument("--disc", help="the player's disc, for training")
    r.add_argument("--prune-after", choices=("build-intermediates", "none"), default="none")
    return r

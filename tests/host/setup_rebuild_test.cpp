// The rebuild helper script and the relaunch: a child process of the test
// plays the player (it writes the script and starts it detached, then
// exits), and the script runs under sh against a stand-in SDK that logs its
// argument vectors and a stand-in player that logs how it was started.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/setup_host.h"
#include "psx-runtime/core/psx_runtime.h"
#include "platform/platform.h"
#include "tests/host/setup_fixture.h"

namespace {

namespace fs = std::filesystem;
using setup_fixture::make_pack;
using setup_fixture::read_text;
using setup_fixture::write_script;
using setup_fixture::write_text;
using namespace vor_setup;

// The stand-in SDK: each run appends its arguments (one a line), its time
// and its working folder to sdk.log beside its own folder. "rebuild" makes
// the player named in publish.txt (else EXE_BASE), and exits with build.code.
constexpr const char* kStandInCli =
    "import os, sys, time\n"
    "here = os.path.dirname(os.path.abspath(__file__))\n"
    "root = os.path.dirname(here)\n"
    "with open(os.path.join(root, 'sdk.log'), 'a') as f:\n"
    "    f.write('\\n'.join(sys.argv[1:]) + '\\n')\n"
    "    f.write('cwd=%s\\ntime=%.3f\\n--\\n' % (os.getcwd(), time.time()))\n"
    "def code(name):\n"
    "    p = os.path.join(root, name)\n"
    "    return int(open(p).read()) if os.path.exists(p) else 0\n"
    "if sys.argv[1] == 'ensure-toolchain':\n"
    "    sys.exit(code('ensure.code'))\n"
    "a = sys.argv\n"
    "build = a[a.index('--build-dir') + 1]\n"
    "name = a[a.index('--exe-basename') + 1]\n"
    "pub = os.path.join(root, 'publish.txt')\n"
    "if os.path.exists(pub):\n"
    "    name = open(pub).read().strip()\n"
    "    open(os.path.join(build, 'tarvel_exe_name-' + a[a.index('--target') + 1] + '.txt'), 'w').write(name + '\\r\\n')\n"
    "if code('build.code') == 0:\n"
    "    os.makedirs(build, exist_ok=True)\n"
    "    p = os.path.join(build, name)\n"
    "    open(p, 'w').write(open(os.path.join(root, 'player.sh')).read())\n"
    "    os.chmod(p, 0o755)\n"
    "sys.exit(code('build.code'))\n";

// The stand-in player: logs its arguments and working folder.
constexpr const char* kStandInPlayer =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\" \"$@\" \"cwd=$(pwd)\" > \"$(dirname \"$0\")/started.log\"\n";

// Fixture for the rebuild tests. A test calls make() first, because proj is empty until then and
// the path helpers below build on it. The host's globals are filled by hand, so the callbacks see
// a configured project without the setup having run.
struct SetupRebuild : setup_fixture::SetupTest {
  void make(const std::string& folder_name) {
    setup_host_reset();
    proj = root / folder_name;
    // Table tests call make() once per row with the same folder name. Without this removal an old
    // log would satisfy wait_for_script() at once, and an old publish.txt or started.log would
    // decide the next row's outcome.
    fs::remove_all(proj);
    write_text(proj / "game.toml", "[game]\n");
    // The script takes the folder above its own as its root. Placed in tarvel/, it therefore reads
    // build.code, ensure.code, publish.txt and player.sh from proj and writes sdk.log there.
    write_text(proj / "tarvel/tarvel_cli.py", kStandInCli);
    write_text(proj / "player.sh", kStandInPlayer);
    write_text(proj / "disc/game.cue", "cue");
    write_text(proj / "generated/game_dispatch.c", "");
    write_text(proj / "tarvel/generated/OpenBIOS_dispatch.c", "");
    make_pack(root / "home/.local/share/ombrel/toolchains/cmake-clang-v1/1.0.15");
    setenv("OMBREL_PYTHON", VOR_PYTHON3, 1);
    copy_text(g_project_root, sizeof g_project_root, proj.c_str());
    copy_text(g_cli_path, sizeof g_cli_path, (proj / "tarvel/tarvel_cli.py").c_str());
    copy_text(g_game_toml, sizeof g_game_toml, (proj / "game.toml").c_str());
    copy_text(g_build_dir, sizeof g_build_dir, (proj / "build-release").c_str());
    // Nothing exists at this path yet. The player appears only when the "rebuild" command copies
    // player.sh into the build folder, so a started.log there proves that the new build was run.
    copy_text(g_exe_path, sizeof g_exe_path, (proj / "build-release/Game_Player").c_str());
    copy_text(g_cmake_target, sizeof g_cmake_target, "psx-runtime");
    copy_text(g_exe_basename, sizeof g_exe_basename, "Game_Player");
    copy_text(g_display, sizeof g_display, "Varoth Orvane");
    // g_cfg is left pointing into this fixture object, so it is good only as long as the running
    // test. The next test has to call make() before it uses the host.
    g_cfg = texts;
    g_ready = true;
  }
  fs::path script() const { return proj / "build-release/recomp_deferred_rebuild.sh"; }
  fs::path log() const { return proj / "build-release/recomp_deferred_rebuild.log"; }
  std::string sdk_log() const { return fs::exists(proj / "sdk.log") ? read_text(proj / "sdk.log") : ""; }

  // The player's part in a child process: the rebuild callback, the
  // detached start of the script, a little more life, then exit. Returns
  // the wall time (ms) the child was reaped, or -1 when the callback failed.
  int64_t play_player(bool pgo, const char* disc) {
    // A real process is needed because the script waits for the player to be gone. The child works
    // on a copy of the globals set by make(), so what the callback changes there does not reach
    // the test. It leaves through _exit, which skips the exit handlers and the stdio buffers
    // inherited from the test program.
    const pid_t pid = fork();
    if (pid == 0) {
      char out[512], error[256];
      if (!host_rebuild_game_ex(disc, pgo, out, sizeof out, error, sizeof error, nullptr, nullptr)) _exit(2);
      // The callback writes the path to start into out, and relaunch_start() takes it from there.
      // Codes 2 and 3 tell the two failures apart in the child, but the caller sees -1 for both.
      if (relaunch_start(out) != 0) _exit(3);
      // Staying alive for 1.5 s gives the script something to wait for. A script that went ahead
      // at once would stamp its first SDK run well before the time returned here.
      plat_sleep_ms(1500);
      _exit(0);
    }
    int status = 0;
    // Reaping matters as well as waiting: an exited child keeps its process id as a zombie until
    // its parent collects it. The time is taken straight afterwards, so it is slightly later than
    // the real exit.
    waitpid(pid, &status, 0);
    const int64_t gone = plat_wall_ms();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? gone : -1;
  }
  // Waits for the script's last word in its log.
  bool wait_for_script(const char* word, int seconds = 30) {
    // Looks ten times a second, so the default of 30 seconds means 300 looks. A log that is still
    // being written simply lacks the word and is read again on the next round.
    for (int i = 0; i < seconds * 10; i++) {
      if (fs::exists(log()) && read_text(log()).find(word) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool wait_for_file(const fs::path& p) {
    // Gives up after 300 looks of 100 ms, about 30 seconds. The check after the loop decides the
    // result, so a file that appears during the last sleep still counts.
    for (int i = 0; i < 300 && !fs::exists(p); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fs::exists(p);
  }

  // Entries 9 and 10 repeat the target and the base name that make() copies into g_cmake_target
  // and g_exe_basename. Keep the two places equal, since the expected argument vectors are spelled
  // with these values.
  const char* texts[14] = {"Game", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, "psx-runtime", "Game_Player", nullptr, nullptr, nullptr};
  fs::path proj;
};

// Splits sdk.log into one text per run, ending a run at its "--" line. For example
// "rebuild\ncwd=/r\ntime=1.500\n--\n" gives the run "rebuild\ncwd=/r\n" and, if times is given,
// 1.5. The time is kept out of the text so that runs can be compared exactly. A last run without
// its "--" is dropped.
std::vector<std::string> sdk_runs(const std::string& log, std::vector<double>* times = nullptr) {
  std::vector<std::string> runs;
  std::string cur;
  size_t at = 0;
  while (at < log.size()) {
    const size_t nl = log.find('\n', at);
    // Relies on every line ending in a newline, as the SDK script writes them.
    const std::string line = log.substr(at, nl - at);
    at = nl + 1;
    if (line == "--") {
      runs.push_back(cur);
      cur.clear();
    } else if (line.rfind("time=", 0) == 0) {
      if (times) times->push_back(std::stod(line.substr(5)));
    } else {
      cur += line + "\n";
    }
  }
  return runs;
}

// Builds the same form that sdk_runs() returns and that the player's printf writes: one item a
// line, the last one ended by a newline too.
std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

TEST_F(SetupRebuild, the_script_waits_then_builds_in_an_awkward_root_and_starts_the_new_player) {
  // Blank, %, ', $, ` and \ in the root, and what a careless quoting would run.
  make("pro j%done'$(touch p1)`touch p2`\\x");
  const std::string r = proj.string();
  // The disc is passed although pgo is off, so the later check that the script holds no "DISC="
  // has something it could catch.
  const int64_t gone = play_player(false, (proj / "disc/game.cue").c_str());
  ASSERT_GT(gone, 0);
  ASSERT_TRUE(wait_for_script("Starting Varoth Orvane...")) << (fs::exists(log()) ? read_text(log()) : "no log");
  // The log line comes from the script and started.log from the player, which are separate
  // processes, so each needs its own wait.
  ASSERT_TRUE(wait_for_file(proj / "build-release/started.log"));

  std::vector<double> times;
  const auto runs = sdk_runs(sdk_log(), &times);
  const std::string cli = (proj / "tarvel/tarvel_cli.py").string();
  ASSERT_EQ(runs.size(), 2u) << sdk_log();
  // The SDK script logs sys.argv[1:], so its own path is not in the expected text. The order is
  // part of the check: the toolchain is ensured first, then the build runs.
  EXPECT_EQ(runs[0], lines({"ensure-toolchain", "--project-root", r, "cwd=" + r}));
  EXPECT_EQ(runs[1], lines({"rebuild", "--project-root", r, "--config", r + "/game.toml", "--build-dir",
                            r + "/build-release", "--target", "psx-runtime", "--exe-basename", "Game_Player", "--no-pgo",
                            "--prune-after", "build-intermediates", "cwd=" + r}));
  // The build waited for the player's process to be gone.
  ASSERT_EQ(times.size(), 2u);
  // The log has seconds and gone is in milliseconds. The 200 ms allow for the gap between the
  // child's exit and its reaping: with gone at 10000, a run at 9.8 s passes, while a script that
  // had not waited would show about 8.5 s.
  EXPECT_GE(times[0] * 1000.0, (double)gone - 200.0);
  EXPECT_EQ(read_text(proj / "build-release/started.log"),
            lines({r + "/build-release/Game_Player", "--launcher", "cwd=" + r}));
  // Nothing else ran: no word of the root was taken as a command.
  for (const fs::path& p : {root / "p1", root / "p2", proj / "p1", proj / "p2", proj / "build-release/p1"})
    EXPECT_FALSE(fs::exists(p)) << p;

  // The script itself: sh, LF only, owner-only mode, the values single-quoted.
  const std::string text = read_text(script());
  EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // perms::all also covers the set-id and sticky bits, so equality with owner_all demands exactly
  // mode 0700.
  EXPECT_EQ(fs::status(script()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Inside single quotes sh expands nothing, but a quote cannot appear there. It is written as
  // '\'': close the string, add an escaped quote, open it again. So done'$( becomes done'\''$(
  // while the blank, %, backticks and the final \x stay as they are.
  EXPECT_NE(text.find("ROOT='" + root.string() + "/pro j%done'\\''$(touch p1)`touch p2`\\x'\n"), std::string::npos);
  EXPECT_EQ(text.find("DISC="), std::string::npos);  // the plain rebuild never names the disc
  EXPECT_NE(text.find("GEN_MARKER='" + root.string() +
                      "/pro j%done'\\''$(touch p1)`touch p2`\\x/generated/game_dispatch.c'\n"),
            std::string::npos);
}

TEST_F(SetupRebuild, script_outcomes) {
  const struct {
    const char* name;
    bool pgo;
    const char* disc;  // relative to the project
    int ensure_code, build_code;
    const char* publish;   // name the build publishes, or null
    bool drop_marker;      // the build left no generated marker
    const char* last;      // the script's last word in its log
    const char* started;   // the player that was started, or null
    // One run means the script stopped after ensure-toolchain; two means that the rebuild command
    // was reached, whether or not it succeeded.
    size_t sdk_runs;
  } rows[] = {
      {"the toolchain is missing", false, nullptr, 1, 0, nullptr, false,
       "OMBREL_TOOLCHAIN_DIR / pass --toolchain-zip on rebuild.", nullptr, 1},
      {"the build fails", false, nullptr, 0, 1, nullptr, false,
       "Build failed. Fix the errors above, then rebuild manually.", nullptr, 2},
      {"a published name is started", false, nullptr, 0, 0, "Other_Player", false, "Starting Varoth Orvane...",
       "Other_Player", 2},
      {"the marker is gone after the build", false, nullptr, 0, 0, nullptr, true,
       "game.toml disagrees with GEN_MARKER in CMakeLists.txt.", nullptr, 2},
      {"the profile-guided build", true, "disc/game.cue", 0, 0, nullptr, false, "Starting Varoth Orvane...",
       "Game_Player", 2},
  };
  for (const auto& row : rows) {
    make("proj");
    write_text(proj / "ensure.code", std::to_string(row.ensure_code));
    write_text(proj / "build.code", std::to_string(row.build_code));
    // The SDK script writes this name to tarvel_exe_name-psx-runtime.txt with a CR LF ending. The
    // expected path ends in plain Other_Player, so the row also proves that the CR does not get
    // into the started path.
    if (row.publish) write_text(proj / "publish.txt", row.publish);
    // The marker is removed before the player runs, not by the build. This works only with the
    // plain rebuild, because the profile-guided one is refused when the generated sources are
    // missing.
    if (row.drop_marker) fs::remove(proj / "generated/game_dispatch.c");
    const std::string disc = row.disc ? (proj / row.disc).string() : "";
    ASSERT_GT(play_player(row.pgo, disc.c_str()), 0) << row.name;
    ASSERT_TRUE(wait_for_script(row.last)) << row.name << "\n" << (fs::exists(log()) ? read_text(log()) : "");
    const auto runs = sdk_runs(sdk_log());
    EXPECT_EQ(runs.size(), row.sdk_runs) << row.name;
    if (row.started) {
      const fs::path started = proj / "build-release/started.log";
      ASSERT_TRUE(wait_for_file(started)) << row.name;
      // The first line of started.log is the player's $0, which tells which executable was
      // launched.
      EXPECT_EQ(read_text(started).substr(0, read_text(started).find('\n')),
                (proj / "build-release" / row.started).string())
          << row.name;
    } else {
      // There is no event to wait for when nothing should start, so a wrongly started player gets
      // 300 ms to write its file before the check.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(fs::exists(proj / "build-release/started.log")) << row.name;
    }
    // With pgo the disc, --force-pgo and --pgo-video take the place of --no-pgo and --prune-after
    // build-intermediates.
    if (row.pgo) {
      const std::string r = proj.string();
      ASSERT_EQ(runs.size(), 2u);
      EXPECT_EQ(runs[1], lines({"rebuild", "--project-root", r, "--config", r + "/game.toml", "--build-dir",
                                r + "/build-release", "--target", "psx-runtime", "--exe-basename", "Game_Player",
                                "--disc", disc, "--force-pgo", "--pgo-video", "cwd=" + r}))
          << row.name;
    }
  }
}

TEST_F(SetupRebuild, callback_refusals) {
  char out[512], error[256];
  const struct {
    const char* name;
    bool pgo;
    // Spoils one thing in a freshly made project. The fixture comes in as an argument, so a row
    // can reach proj without capturing anything.
    std::function<void(SetupRebuild&)> prepare;
    std::string disc;
    // The last row spells out root / "proj" because the table is built before the first make(),
    // when proj is still empty. Its line break goes only into the project root, so the script path
    // in the message stays whole.
    std::string error;
  } rows[] = {
      {"not a project", false, [](SetupRebuild&) { g_ready = false; }, "",
       "CMake build environment is not available."},
      {"no build folder", false, [](SetupRebuild&) { g_build_dir[0] = '\0'; }, "",
       "CMake build environment is not available."},
      {"profile-guided without sources", true, [](SetupRebuild& t) { fs::remove_all(t.proj / "generated"); },
       "disc/game.cue", "Generated game C is missing \xE2\x80\x94 finish Generate & rebuild in the setup wizard first."},
      {"profile-guided with a folder for a disc", true, [](SetupRebuild&) {}, "disc",
       "Select a playable disc image before optimizing FMV."},
      {"profile-guided without a disc", true, [](SetupRebuild&) {}, "", "Select a playable disc image before optimizing FMV."},
      {"a line break in the root", false,
       [](SetupRebuild&) { std::strcat(g_project_root, "\nx"); }, "",
       "Failed to write rebuild helper: " + (root / "proj/build-release/recomp_deferred_rebuild.sh").string()},
  };
  for (const auto& row : rows) {
    make("proj");
    row.prepare(*this);
    const std::string disc = row.disc.empty() ? "" : (proj / row.disc).string();
    // Set beforehand so that the check below shows the refusal clearing it, and not merely a flag
    // that was false all along.
    g_relaunch_is_helper = true;
    EXPECT_EQ(host_rebuild_game_ex(disc.c_str(), row.pgo, out, sizeof out, error, sizeof error, nullptr, nullptr), 0)
        << row.name;
    EXPECT_EQ(std::string(error), row.error) << row.name;
    EXPECT_FALSE(g_relaunch_is_helper) << row.name;
    EXPECT_FALSE(fs::exists(script())) << row.name;
  }
}

TEST_F(SetupRebuild, a_relaunch_without_a_rebuild_starts_the_player_with_launcher) {
  make("proj");
  write_script(proj / "bin/player", "printf '%s\\n' \"$@\" \"cwd=$(pwd)\" > \"$(dirname \"$0\")/started.log\"");
  // No rebuild came before, so the path is taken as the player itself. It must be started in the
  // project root, not in the bin folder that holds it.
  ASSERT_EQ(relaunch_start((proj / "bin/player").c_str()), 0);
  ASSERT_TRUE(wait_for_file(proj / "bin/started.log"));
  // The shell creates started.log for the redirection before printf fills it, so the file's
  // existence alone does not mean its text is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(read_text(proj / "bin/started.log"), lines({"--launcher", "cwd=" + proj.string()}));
  EXPECT_NE(relaunch_start((proj / "bin/none").c_str()), 0);
}

TEST(SetupRelaunch, a_relaunch_without_a_path_exits_1) {
  // A death test runs the call in a child process, so the exit does not end the test program. The
  // text is matched against the child's stderr.
  EXPECT_EXIT(tarvel_codegen_host_relaunch_or_exit("x.cue"), testing::ExitedWithCode(1),
              "tarvel-codegen: relaunch requested but no path");
}

// The detached start: a new session, stdin at /dev/null, output appended to
// the log, no descriptor of ours left open.
TEST_F(SetupRebuild, a_detached_start_keeps_nothing_of_the_parent) {
  const fs::path out = root / "detached.log";
  write_text(out, "before\n");
  const int fd = ::open(out.c_str(), O_RDONLY);  // a descriptor without close-on-exec
  ASSERT_GE(fd, 0);
  // Field 6 of /proc/PID/stat is the session id, and $$ is the started shell itself. ls lists its
  // own descriptors, which shows what it inherited through that shell. cwd= is printed last, so
  // the loop below can use it as the sign that all is written.
  const char* argv[] = {"/bin/sh", "-c",
                        "echo sid=$(cut -d' ' -f6 /proc/$$/stat); ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; "
                        "readlink /proc/self/fd/0; echo cwd=$(pwd)",
                        nullptr};
  char err[256];
  ASSERT_EQ(plat_spawn_detached(argv, root.c_str(), out.c_str(), err, sizeof err), 0) << err;
  ::close(fd);
  for (int i = 0; i < 100 && read_text(out).find("cwd=") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string text = read_text(out);
  ASSERT_NE(text.find("cwd=" + root.string()), std::string::npos) << text;
  EXPECT_EQ(text.rfind("before\n", 0), 0u);  // appended
  const size_t s = text.find("sid=");
  ASSERT_NE(s, std::string::npos);
  // stol stops at the end of the line. An id equal to the test's own session would mean that the
  // process was not detached.
  EXPECT_NE(std::stol(text.substr(s + 4)), (long)getsid(0)) << text;
  // 0, 1, 2 and the folder ls itself opens for the listing.
  EXPECT_NE(text.find("\n0 1 2 3 \n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n/dev/null\n"), std::string::npos) << text;

  // Though the process is detached, a program that cannot be run or a folder that cannot be
  // entered must still come back to the caller as -1. The null folder and log are accepted values.
  const char* missing[] = {"/no/such/program", nullptr};
  EXPECT_EQ(plat_spawn_detached(missing, nullptr, nullptr, err, sizeof err), -1);
  const char* sh[] = {"/bin/sh", "-c", "true", nullptr};
  EXPECT_EQ(plat_spawn_detached(sh, "/no/such/folder", nullptr, err, sizeof err), -1);
}

}  // namespace

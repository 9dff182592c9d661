// The player with --launcher and a scripted launcher, session headless: the
// host's start-up runs in process in a copy of this test program placed in a
// temporary install folder (its executable folder is where settings.toml,
// disc.cfg and bios.cfg live), with a stand-in window and a script in place
// of the views. What each launcher result does to the run, its output and
// the files beside the executable.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "host/host_osd.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

constexpr const char* kChildEnv = "VOR_LAUNCHER_SCRIPT";
constexpr const char* kCopyEnv = "VOR_LAUNCHER_DISC_COPY";

// ---- The child: host_main with the scripted launcher ------------------------------------

std::string s_script;

int open_window(LauncherPlatform* p, const char*, int, int) {
  std::memset(p, 0, sizeof *p);
  return s_script == "no-window" ? 0 : 1;
}

// What the scripted player does in the launcher, and what it saw there.
int scripted_views(LauncherPlatform*, LauncherModel* m, const LauncherTheme*) {
  std::printf("SEEN enable2=%d renderer=%d volume=%d rom=%s\n", m->settings.enable2, m->settings.renderer,
              m->settings.volume, m->rom_path);
  if (s_script == "play") {
    const char* copy = std::getenv(kCopyEnv);
    launcher_model_set_rom(m, copy);
    std::printf("SEEN verdict=%d\n", m->disc_verdict);
    m->settings.renderer = 0;  // "Software"
    m->settings.volume = 40;
    m->settings.enable2 = 0;   // card 2 removed
    m->result = 1;
  } else if (s_script == "relaunch") {
    std::snprintf(m->relaunch_exe, sizeof m->relaunch_exe, "%s", "/nowhere/rebuild.sh");
    m->result = 3;
  } else {
    m->result = 2;  // the window closed
  }
  return m->result;
}

int run_child(const char* script) {
  s_script = script;
  const LauncherShellHooks hooks = {open_window, nullptr, nullptr, scripted_views, nullptr};
  launcher_shell_set_hooks(&hooks);
  std::vector<std::string> words = {"Varoth_Orvane_Recompiled", "--launcher", "--headless", "--memcard-dir", "cards"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  const int rc = vor_host::host_main((int)argv.size(), argv.data());
  std::printf("CHILD mount=%s volume=%d rc=%d\n", vor_host::host_state().mount_path.c_str(), host_volume_get(), rc);
  std::fflush(stdout);
  return rc;
}

// ---- The parent ----------------------------------------------------------------------------

struct ChildRun {
  int code = -1;
  std::string out, err;
};

// The install folder: this program under another name, the BIOS, the
// demo's game.toml with its EXE and disc, and a settings.toml with a line
// the block does not carry.
struct Install {
  TempDir dir;
  fs::path exe, copy;
  Install() {
    char self[4096];
    EXPECT_EQ(plat_executable_dir(self, sizeof self), 0);
    const fs::path program = fs::path(self) / "host_launcher_run_test";
    exe = dir / "Varoth_Orvane_Recompiled";
    std::error_code ec;
    fs::create_hard_link(program, exe, ec);
    if (ec) fs::copy_file(program, exe);
    fs::create_directories(dir / "bios");
    fs::copy_file(VOR_HOST_BUNDLED_BIOS, dir / "bios/openbios.bin");
    // The demo's game.toml names its EXE and disc relative to its folder.
    const fs::path player_folder = fs::path(VOR_HOST_GAME_TOML).parent_path();
    for (const char* item : {"game.toml", ".gitignore", "DEMO.EXE", "disc"})
      fs::copy(player_folder / item, dir / item, fs::copy_options::recursive);
    fs::create_directories(dir / "cards");
    write_file(dir / "settings.toml", "[video]\nvsync = \"adaptive\"\n");
    // A copy of the demo disc somewhere else.
    const fs::path disc = fs::path(VOR_HOST_GAME_TOML).parent_path() / "disc";
    fs::create_directories(dir / "elsewhere");
    fs::copy_file(disc / "demo.cue", dir / "elsewhere/demo.cue");
    fs::copy_file(disc / "demo.bin", dir / "elsewhere/demo.bin");
    copy = dir / "elsewhere/demo.cue";
  }
  std::string text(const std::string& leaf) const {
    std::string t;
    plat_file_read_string((dir / leaf).string(), 1 << 20, t);
    return t;
  }
  ChildRun run(const char* script) const {
    setenv(kChildEnv, script, 1);
    setenv(kCopyEnv, copy.c_str(), 1);
    setenv("SDL_VIDEO_DRIVER", "dummy", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    const std::string out_path = (dir / "child.out").string(), err_path = (dir / "child.err").string();
    PlatSpawnOptions opt{};
    opt.cwd = dir.path.c_str();
    opt.stdout_path = out_path.c_str();
    opt.stderr_path = err_path.c_str();
    opt.stdin_null = 1;
    const char* argv[] = {exe.c_str(), nullptr};
    char error[256] = "";
    PlatProcess* child = plat_spawn(argv, &opt, error, sizeof error);
    unsetenv(kChildEnv);
    ChildRun r;
    EXPECT_NE(child, nullptr) << error;
    if (!child) return r;
    if (plat_process_wait(child, 240000, &r.code) != 1) ADD_FAILURE() << "the player did not end in time";
    plat_process_close(child);
    r.out = text("child.out");
    r.err = text("child.err");
    return r;
  }
};

TEST(HostLauncherRun, play_applies_the_choices_and_keeps_them_for_the_next_start) {
  Install in;
  const ChildRun play = in.run("play");
  ASSERT_EQ(play.code, 0) << play.out << play.err;
  EXPECT_NE(play.out.find("SEEN enable2=1 renderer=1 volume=100 rom="), std::string::npos) << play.out;
  EXPECT_NE(play.out.find("SEEN verdict=1\n"), std::string::npos) << play.out;
  EXPECT_NE(play.out.find("tarvel: renderer backend requested: software\n"), std::string::npos) << play.out;
  EXPECT_NE(play.out.find("CHILD mount=" + in.copy.string() + " volume=40 rc=0\n"), std::string::npos) << play.out;
  EXPECT_NE(play.out.find("tarvel runtime: execution completed"), std::string::npos);
  EXPECT_TRUE(fs::exists(in.dir / "cards/card1.mcd"));
  EXPECT_FALSE(fs::exists(in.dir / "cards/card2.mcd")) << "card 2 was removed";

  const std::string settings = in.text("settings.toml");
  EXPECT_NE(settings.find("vsync             = \"adaptive\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("renderer          = \"software\""), std::string::npos) << settings;
  EXPECT_NE(settings.find(in.copy.string()), std::string::npos) << settings;
  EXPECT_EQ(in.text("disc.cfg"), in.copy.string() + "\n");
  EXPECT_EQ(in.text("bios.cfg"), "\n");

  // The next start: the launcher receives what was chosen.
  const ChildRun next = in.run("close");
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("SEEN enable2=0 renderer=0 volume=100 rom=" + in.copy.string() + "\n"), std::string::npos)
      << next.out;
}

TEST(HostLauncherRun, closed_window_exits_0_and_writes_nothing) {
  Install in;
  const ChildRun r = in.run("close");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("tarvel: launcher closed; exiting.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tarvel runtime: loading BIOS"), std::string::npos);
  EXPECT_EQ(in.text("settings.toml"), "[video]\nvsync = \"adaptive\"\n");
  EXPECT_FALSE(fs::exists(in.dir / "disc.cfg"));
  EXPECT_FALSE(fs::exists(in.dir / "bios.cfg"));
}

TEST(HostLauncherRun, no_window_runs_as_if_the_launcher_was_skipped) {
  Install in;
  const ChildRun r = in.run("no-window");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const fs::path configured = in.dir / "disc/demo.cue";
  EXPECT_NE(r.out.find("CHILD mount=" + configured.string() + " volume=100 rc=0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SEEN"), std::string::npos) << "the views never ran";
  EXPECT_EQ(in.text("settings.toml"), "[video]\nvsync = \"adaptive\"\n");
  EXPECT_FALSE(fs::exists(in.dir / "disc.cfg"));
}

TEST(HostLauncherRun, relaunch_hands_over_and_ends_with_1_while_no_setup_host_relaunches) {
  Install in;
  const ChildRun r = in.run("relaunch");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("tarvel: relaunch after generate/rebuild\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tarvel runtime: loading BIOS"), std::string::npos);
  EXPECT_EQ(in.text("settings.toml"), "[video]\nvsync = \"adaptive\"\n");
}

}  // namespace

// The copy started by the tests above runs the player instead of the tests.
int main(int argc, char** argv) {
  if (const char* script = std::getenv(kChildEnv)) return run_child(script);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

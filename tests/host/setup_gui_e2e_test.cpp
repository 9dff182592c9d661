// The setup flow end to end through the player's own setup wizard, under a
// private Xvfb: the player sits in the project tree R (its folder as
// shipped, the SDK as tarvel/, no generated code) and starts with --launcher
// and the demo's disc on its command line, driven by LNG_SCRIPT. Its wizard
// downloads the toolchain from the local release server ("Next"), then
// "Generate & rebuild…" generates the sources and writes the rebuild helper
// (launcher result 3), and the player relaunches: the helper waits for it to
// be gone, rebuilds in R/build-release and starts the new player there with
// --launcher. That player inherits the environment, the script included:
// its first shot, taken before any click, shows the launcher without the
// wizard, where the first player's showed the wizard.
//
// Where to click comes from the same views laid out in this process over the
// same host record, with the three jobs answered at once as the real ones
// answer. Every step's screenshot stays in the test's folder under the build
// tree (shots/first, shots/relaunched). Processes started here or by the
// helper are ended by pid.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host/host_launcher.h"
#include "launcher/recomp_launcher.h"
#include "platform/platform.h"
#include "tests/host/launcher_player_script.h"
#include "tests/host/setup_e2e_tree.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/support/xvfb.h"

namespace {

using namespace setup_fixture;
using SetupGuiEndToEnd = SetupTreeTest;

// The whole run stays within five minutes, set-up included.
constexpr uint64_t kBudgetMs = 285000;

// The jobs of the in-process layout, answered at once with what the real
// ones hand back: the toolchain ready, the disc generated, the helper's path.
int toolchain_ready(int, const char*, char*, int, RecompLauncherCProgressFn, void*) { return 1; }
int generated(const char* disc, char* out, int out_size, char*, int, RecompLauncherCProgressFn, void*) {
  std::snprintf(out, (size_t)out_size, "%s", disc);
  return 1;
}
int helper_written(const char*, char* out, int out_size, char*, int, RecompLauncherCProgressFn, void*) {
  std::snprintf(out, (size_t)out_size, "recomp_deferred_rebuild.sh");
  return 1;
}

// The files below `folder`, recursively.
std::set<fs::path> files_under(const fs::path& folder) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path());
  return out;
}

// Ends, by pid, what the rebuild helper started and the test did not: the
// helper's shell with its build (its process group) and the new player.
struct HelperProcesses {
  std::string script;
  fs::path player;
  ~HelperProcesses() {
    if (const int sh = find_process_running(script)) {
      const pid_t group = getpgid(sh);
      if (group > 1) kill(-group, SIGKILL);
      kill(sh, SIGKILL);
    }
    if (const int p = find_process(player)) kill(p, SIGKILL);
  }
};

TEST_F(SetupGuiEndToEnd, the_wizard_downloads_generates_and_rebuilds_and_the_new_player_starts_without_it) {
  const uint64_t deadline = plat_mono_ms() + kBudgetMs;
  vor_test::PrivateXvfb xvfb("1280x1024x24");
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  make_tree(true);
  publish_pack();
  ASSERT_FALSE(HasFatalFailure());
  ReleaseServer server(root / "www", root / "server.log");
  ASSERT_TRUE(server.usable());
  point_setup_at(server);
  unsetenv("RECOMP_DISC_HINT");
  unsetenv("RECOMP_APPIMAGE_PATH");
  const fs::path published = build_dir / kPlayerExe;
  const fs::path script_path = build_dir / "recomp_deferred_rebuild.sh";
  HelperProcesses helper{script_path.string(), published};
  const std::string disc = (r / "disc/demo.cue").string();
  const fs::path shots = root / "shots";
  fs::create_directories(shots);
  const auto shot = [&](const char* name) { return "shot:" + (shots / name).string(); };

  // ---- The same record and views in this process: where to click. The
  // player runs in R, so this process does too.
  fs::current_path(r);
  vor_test::HostLauncherRecord host;
  host.values.disc_path = disc;
  ASSERT_TRUE(host.build(r, r / "game.toml"));
  vor_host::LauncherRecords& records = host.records;
  ASSERT_FALSE(records.initial_disc.empty()) << "the disc on the command line is the player's";
  vor_host::launcher_setup_checks(records);
  RecompLauncherCConfig& config = records.config;
  ASSERT_EQ(config.codegen_present, 1);
  ASSERT_EQ(config.first_run_setup, 1) << "no generated code: the player starts in its setup wizard";
  ASSERT_TRUE(config.ensure_toolchain && config.generate && config.rebuild && config.build_after_generate &&
              config.relaunch_after_build);
  config.ensure_toolchain = toolchain_ready;
  config.generate = generated;
  config.rebuild = helper_written;
  const std::set<fs::path> before = files_under(r);
  const std::string settings = read_text(r / "settings.toml");

  vor_test::ScriptedViews v("size:1280x1000;wait:30;" + shot("01_build_tools.png") + ";wait:90");
  vor_test::ViewDriver& d = v.d;
  // The download, its checks and the probe build run in the player while it
  // waits this many frames (at most 60 a second) before the next shot.
  const std::string job_wait = "wait:900";
  v.steps.push_back([&](LauncherModel*) {
    const vor_test::RecordedItem* next = v.find("##tc_next");
    if (!next || next->disabled || !d.shows("Download latest portable toolchain"))
      v.failure = "no build-tools step with Next enabled: " + d.last_text;
    else
      v.click_item(next, "Next");
    v.command(job_wait + ";" + shot("02_bios_and_disc.png") + ";wait:10");
  });
  v.steps.push_back([&](LauncherModel* m) {
    const vor_test::RecordedItem* generate = v.find("##setup_generate");
    if (!m->toolchain_ok || !generate || generate->disabled ||
        generate->label.rfind("Generate & rebuild\xE2\x80\xA6", 0) != 0)
      v.failure = "no enabled Generate & rebuild after the build tools: " + d.last_text;
    else
      v.click_item(generate, "Generate & rebuild");
    // The progress modal, while the job runs: a generate that ends within
    // these frames leaves no such shot.
    v.command(shot("03_generating.png") + ";wait:100000");
  });
  const int rc = vor_test::run_views(v, records);
  ASSERT_TRUE(v.failure.empty()) << v.failure;
  ASSERT_EQ(rc, RECOMP_LAUNCHER_RELAUNCH) << "in process: the chained rebuild did not end in a relaunch";
  // What the in-process jobs persisted goes: the player meets R as it was.
  for (const fs::path& p : files_under(r))
    if (!before.count(p)) fs::remove_all(p);
  write_text(r / "settings.toml", settings);
  ASSERT_FALSE(fs::exists(published));

  // ---- The player itself, driven by the same clicks: it ends by itself
  // with the relaunch.
  const uint64_t left = deadline - plat_mono_ms();
  ASSERT_GT(left, 120000u) << "the set-up took the time the players need";
  const vor_test::PlayerRun first = vor_test::run_player(
      r, {"--launcher", "--disc", disc}, {"LNG_SCRIPT=" + v.script, "LNG_FORCE_USABLE_BOUNDS=1280x1024"}, nullptr,
      left - 90000);
  const int64_t gone_ns = now_ns();  // reaped: its pid is gone from here on
  ASSERT_TRUE(first.spawned) << first.out;
  write_text(root / "first_player.out", first.out);
  // Its shots move aside before the new player, running the same script,
  // takes its own.
  fs::create_directories(shots / "first");
  for (const char* name : {"01_build_tools.png", "02_bios_and_disc.png", "03_generating.png"})
    if (fs::exists(shots / name)) fs::rename(shots / name, shots / "first" / name);
  ASSERT_TRUE(first.ended) << "the first player did not end\n" << first.out;
  EXPECT_EQ(first.code, 0) << first.out;
  EXPECT_TRUE(contains(first.out, "tarvel: relaunch after generate/rebuild")) << "launcher result 3\n" << first.out;
  EXPECT_TRUE(contains(server.log(), "GET /dl/" + std::string(kPackArchive) + "\n")) << "Next downloads the pack\n"
                                                                                 << server.log();
  EXPECT_TRUE(fs::is_regular_file(r / "generated/demo_dispatch.c"));
  EXPECT_TRUE(fs::is_regular_file(script_path));
  for (const char* name : {"01_build_tools.png", "02_bios_and_disc.png"})
    EXPECT_TRUE(fs::exists(shots / "first" / name)) << name << "\n" << first.out;

  // ---- The helper rebuilds and starts the new player, whose first shot
  // comes before any click; then it is ended by pid.
  const fs::path helper_log = build_dir / "recomp_deferred_rebuild.log";
  const fs::path relaunched_shot = shots / "01_build_tools.png";
  int player = 0;
  while (plat_mono_ms() < deadline) {
    const std::string log = read_text(helper_log);
    if (contains(log, "Build failed") || contains(log, "missing")) break;
    if (!player && contains(log, "Starting ")) player = find_process(published);
    if (player && contains(log, "[dbg] shot -> " + relaunched_shot.string())) break;
    plat_sleep_ms(50);
  }
  const std::string log = read_text(helper_log);
  ASSERT_NE(player, 0) << "no new player\n" << log;
  EXPECT_EQ(command_line(player), published.string() + " --launcher");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(player) / "cwd", ec), r);
  kill(player, SIGKILL);
  ASSERT_TRUE(contains(log, "[dbg] shot -> " + relaunched_shot.string())) << "the new player took no shot\n" << log;
  fs::create_directories(shots / "relaunched");
  fs::rename(relaunched_shot, shots / "relaunched/01_first_shot.png");
  expect_sdk_calls(gone_ns);

  // The first player's first shot shows the wizard, the new player's the
  // launcher without it.
  vor_test::RgbImage wizard, launcher;
  ASSERT_TRUE(vor_test::load_png((shots / "first/01_build_tools.png").string(), wizard));
  ASSERT_TRUE(vor_test::load_png((shots / "relaunched/01_first_shot.png").string(), launcher));
  vor_test::expect_golden(wizard, "setup_gui_first_run_wizard");
  vor_test::expect_golden(launcher, "setup_gui_relaunched_launcher");
}

}  // namespace

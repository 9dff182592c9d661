// The setup flow end to end, headless, on a project tree R below the build
// folder: the demo's game.toml, disc, BIOS and seeds as shipped beside the
// player, the SDK as tarvel/ (its entry logs its argv), the OpenBIOS backend
// translated into tarvel/generated at set-up, an empty generated/, and the
// build's player kit as the project build's export. A local release server
// serves a toolchain pack whose cmake, clang, ld.lld and python3 log their
// command lines and hand over to the build's own tools.
//
// A child program (setup_e2e_child) applies the code-generation host and
// runs the launcher's jobs: the toolchain download, generate on the demo's
// disc, the chained rebuild (launcher result 3) and the relaunch, which
// starts the rebuild helper detached and exits 0. The helper waits for the
// child to be gone, runs ensure-toolchain and rebuild, and starts the new
// player in R with --launcher (under a private X server, where its launcher
// window waits; the test finds it by its program and ends it by pid). The
// new player then plays the demo to its end headless in R.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/host/setup_e2e_tree.h"
#include "tests/support/xvfb.h"

namespace {

using namespace setup_fixture;
using SetupEndToEnd = SetupTreeTest;
constexpr const char* kExe = kPlayerExe;

TEST_F(SetupEndToEnd, a_tree_without_generated_code_becomes_a_rebuilt_player_that_plays_the_demo) {
  make_tree();
  publish_pack();
  ASSERT_FALSE(HasFatalFailure());
  ReleaseServer server(root / "www", root / "server.log");
  ASSERT_TRUE(server.usable());
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  point_setup_at(server);
  const fs::path published = build_dir / kExe;
  ASSERT_FALSE(fs::exists(published));

  // The first process, in a folder of its own.
  const fs::path cwd = root / "cwd";
  fs::create_directories(cwd);
  const std::string disc = (r / "disc/demo.cue").string();
  const std::string child_out = (root / "child.out").string();
  const std::string child_err = (root / "child.err").string();
  const char* argv[] = {VOR_SETUP_E2E_CHILD, disc.c_str(), nullptr};
  PlatSpawnOptions opt{};
  opt.cwd = cwd.c_str();
  opt.stdin_null = 1;
  opt.stdout_path = child_out.c_str();
  opt.stderr_path = child_err.c_str();
  char err[256] = "";
  PlatProcess* child = plat_spawn(argv, &opt, err, sizeof err);
  ASSERT_NE(child, nullptr) << err;
  int code = -1;
  const uint64_t child_until = plat_mono_ms() + 400000;
  while (!plat_process_wait(child, 20, &code) && plat_mono_ms() < child_until) {
  }
  // Reaped: from here on the child's pid is gone.
  const int64_t reaped_ns = now_ns();
  plat_process_close(child);
  const std::string out = read_text(child_out);
  ASSERT_EQ(code, 0) << out << read_text(child_err);

  // Apply, the toolchain with download, generate in order, the chained
  // rebuild's relaunch result.
  EXPECT_TRUE(contains(out, "apply 1\nsetup 1 generate 1 rebuild 1 chain 1 relaunch 1\n")) << out;
  EXPECT_TRUE(contains(out, "ensure mode 1\nensure 1 \n")) << out;
  std::vector<float> fractions;
  std::vector<std::string> texts;
  for (const std::string& line : lines_of(out))
    if (line.rfind("progress ", 0) == 0) {
      fractions.push_back(std::strtof(line.c_str() + 9, nullptr));
      texts.push_back(line.substr(14));
    }
  ASSERT_GE(fractions.size(), 3u) << out;
  EXPECT_FLOAT_EQ(fractions.front(), 0.02f);
  EXPECT_EQ(texts.front(), "Starting tarvel generate\xE2\x80\xA6");
  EXPECT_FLOAT_EQ(fractions.back(), 1.0f);
  EXPECT_EQ(texts.back(), "Generate complete");
  float last = 0;
  for (size_t i = 0; i < fractions.size(); i++) {
    if (fractions[i] < 0) continue;  // a log line: no fraction
    EXPECT_GE(fractions[i], last) << texts[i];
    last = fractions[i];
  }
  EXPECT_TRUE(contains(out, "generate 1 " + disc)) << out;
  EXPECT_TRUE(contains(out, "result 3 relaunch " + (build_dir / "recomp_deferred_rebuild.sh").string())) << out;
  EXPECT_TRUE(fs::is_regular_file(r / "generated/demo_dispatch.c"));
  EXPECT_TRUE(fs::is_regular_file(r / ".tarvel_last_generate"));
  for (const fs::path& folder : {r, cwd, build_dir}) EXPECT_EQ(read_text(folder / "disc.cfg"), disc + "\n") << folder;

  // The helper: ensure-toolchain, rebuild, then the new player.
  const fs::path helper_log = build_dir / "recomp_deferred_rebuild.log";
  int player = 0;
  const uint64_t until = plat_mono_ms() + 600000;
  while (plat_mono_ms() < until && !player) {
    const std::string log = read_text(helper_log);
    if (contains(log, "Build failed") || contains(log, "missing") || contains(log, "Toolchain missing")) break;
    if (contains(log, "Starting ")) player = find_process(published);
    if (!player) plat_sleep_ms(100);
  }
  const std::string log = read_text(helper_log);
  ASSERT_NE(player, 0) << log;
  // Under the private X server the launcher window waits: the player's own
  // command line and folder, then it is ended by pid.
  EXPECT_EQ(command_line(player), published.string() + " --launcher");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(player) / "cwd", ec), r);
  kill(player, SIGKILL);

  expect_sdk_calls(reaped_ns);

  // The pack's clang compiled every unit; its linker made the player.
  const std::string pack = read_text(pack_log);
  std::vector<fs::path> units;
  for (const fs::path& folder : {r / "generated", r / "tarvel/generated"})
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".c") units.push_back(e.path());
  ASSERT_GE(units.size(), 4u);
  for (const fs::path& unit : units) {
    bool compiled = false;
    for (const std::string& line : lines_of(pack))
      compiled = compiled || (line.rfind("clang ", 0) == 0 && contains(line, " -c ") && contains(line, unit.string()));
    EXPECT_TRUE(compiled) << unit;
  }
  bool linked = false;
  for (const std::string& line : lines_of(pack))
    linked = linked || (line.rfind("ld.lld ", 0) == 0 && contains(line, " -o " + std::string(kExe) + " "));
  EXPECT_TRUE(linked) << pack;
  EXPECT_TRUE(fs::is_regular_file(published));
  EXPECT_EQ(read_text(build_dir / "tarvel_exe_name-psx-runtime.txt"), std::string(kExe) + "\n");
  EXPECT_FALSE(fs::exists(build_dir / "tarvel-rebuild-psx-runtime")) << "intermediates pruned";

  // The new player plays the demo to its end, headless, in R.
  const std::string played = (root / "played.out").string();
  const std::string exe = published.string();
  const char* play[] = {exe.c_str(), "--headless", nullptr};
  PlatSpawnOptions popt{};
  popt.cwd = r.c_str();
  popt.stdin_null = 1;
  popt.stdout_path = played.c_str();
  const std::string played_err = (root / "played.err").string();
  popt.stderr_path = played_err.c_str();
  PlatProcess* p = plat_spawn(play, &popt, err, sizeof err);
  ASSERT_NE(p, nullptr) << err;
  code = -1;
  const uint64_t play_until = plat_mono_ms() + 300000;
  while (!plat_process_wait(p, 50, &code) && plat_mono_ms() < play_until) {
  }
  if (code == -1) plat_process_kill(p);
  plat_process_close(p);
  EXPECT_EQ(code, 0) << read_text(played) << read_text(played_err);
  EXPECT_TRUE(contains(read_text(played), "tarvel runtime: execution completed")) << read_text(played);
}

}  // namespace

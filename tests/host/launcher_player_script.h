// The player's own launcher driven by LNG_SCRIPT, with the places to click
// worked out from the same views laid out in this process over the same
// host record: the record the player builds at start-up from its folder,
// a script that clicks the centres of recorded items, and a run of the
// player that ends when it exits or when what the test waits for is there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "platform/platform.h"
#include "tests/launcher/support/scripted_views.h"

namespace vor_test {

// What the player's start-up gives its launcher, built here for the player
// folder `dir` and its game description `game_toml`.
struct HostLauncherRecord {
  vor_host::StartupValues values;
  vor_host::LauncherRecords records;
  bool build(const std::filesystem::path& dir, const std::filesystem::path& game_toml) {
    vor_host::host_state_reset();
    vor_host::HostState& h = vor_host::host_state();
    h.exe_dir = dir.string();
    h.settings_path = (dir / "settings.toml").string();
    values.game_path = game_toml.string();
    testing::internal::CaptureStdout();
    const bool loaded = vor_host::load_and_apply_game_config(values);
    vor_host::apply_user_settings(values);
    testing::internal::GetCapturedStdout();
    if (!loaded) return false;
    vor_host::launcher_build_snapshot(values, records);
    vor_host::launcher_fill_settings_block(records);
    vor_host::launcher_fill_config(records);
    return true;
  }
};

// The views of this process over the player's records, in the window the
// player tests give the player: 1280 x 1000 on a 1280 x 1024 desktop.
inline int run_views(ScriptedViews& v, vor_host::LauncherRecords& records) {
  return v.run("1280x1024", "1280x1000", &records.block, &records.config, records.initial_disc.c_str());
}

struct PlayerRun {
  bool spawned = false;
  bool ended = false;  // exited by itself (else stopped: `done` held or the time ran out)
  bool done = false;   // `done` held before the end
  int code = -1;
  std::string out;     // standard output and error
};

// Runs the player in `dir` with `args` and the extra environment `env`
// ("NAME=value"); polls `done` (when given) while it runs and stops it once
// it holds, or after `timeout_ms`.
inline PlayerRun run_player(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::function<bool()>& done,
                            uint64_t timeout_ms) {
  PlayerRun r;
  const std::string exe = (dir / "Varoth_Orvane_Recompiled").string();
  std::vector<const char*> argv = {exe.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> env_set;
  for (const std::string& e : env) env_set.push_back(e.c_str());
  env_set.push_back(nullptr);
  PlatSpawnOptions opt{};
  const std::string cwd = dir.string();
  opt.cwd = cwd.c_str();
  opt.capture_output = 1;
  opt.stdin_null = 1;
  opt.env_set = env_set.data();
  char err[256] = "";
  PlatProcess* p = plat_spawn(argv.data(), &opt, err, sizeof err);
  if (!p) {
    r.out = err;
    return r;
  }
  r.spawned = true;
  const uint64_t start = plat_mono_ms();
  while (plat_mono_ms() - start < timeout_ms) {
    char buf[4096];
    const int64_t n = plat_process_read(p, buf, sizeof buf, 200);
    if (n > 0) r.out.append(buf, (size_t)n);
    if (done && done()) {
      r.done = true;
      break;
    }
    if (plat_process_wait(p, 0, &r.code) == 1) {
      r.ended = true;
      break;
    }
  }
  if (r.ended) {
    // What the player wrote before it ended.
    for (;;) {
      char buf[4096];
      const int64_t n = plat_process_read(p, buf, sizeof buf, 50);
      if (n <= 0) break;
      r.out.append(buf, (size_t)n);
    }
  } else {
    plat_process_kill(p);
  }
  plat_process_close(p);
  return r;
}

}  // namespace vor_test

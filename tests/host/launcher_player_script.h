// The player's own launcher driven by LNG_SCRIPT, with the places to click
// worked out from the same views laid out in this process over the same
// host record: the record the player builds at start-up from its folder,
// a script that clicks the centres of recorded items, and a run of the
// player that ends when it exits or when what the test waits for is there.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "platform/platform.h"
#include "tests/launcher/support/view_driver.h"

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

// The script command that clicks the centre of an item.
inline std::string click_command(const RecordedItem& i) {
  char s[64];
  std::snprintf(s, sizeof s, "click:%d,%d", (int)i.cx(), (int)i.cy());
  return s;
}

// Steps run one at a time on the views of this process, each once the
// clicks before it are done; every click is also added to `script` for the
// player. A step that finds nothing to click sets `failure`, which ends the run.
struct ScriptedViews {
  ViewDriver d;
  std::string script;
  std::string failure;
  std::vector<std::function<void(LauncherModel*)>> steps;
  // After the steps, called in the same rhythm until it returns false (by
  // default the run ends once the model's result leaves 0, or a few frames on).
  std::function<bool(LauncherModel*)> then;

  explicit ScriptedViews(std::string start) : script(std::move(start)) { d.capture_text = true; }

  const RecordedItem* find(const std::string& shown, int nth = 0) const { return d.find_shown(shown, nth); }
  // The first item whose label starts with `prefix`.
  const RecordedItem* find_prefix(const std::string& prefix) const {
    for (const RecordedItem& i : d.last_items)
      if (i.label.rfind(prefix, 0) == 0) return &i;
    return nullptr;
  }
  bool click(const std::string& shown, int nth = 0) { return click_item(find(shown, nth), shown); }
  bool click_item(const RecordedItem* i, const std::string& what) {
    if (!i) {
      std::string seen;
      for (const RecordedItem& it : d.last_items) seen += "[" + it.label + "]";
      if (failure.empty()) failure = "no " + what + " among " + seen;
      return false;
    }
    click_at(i->cx(), i->cy());
    return true;
  }
  void click_at(float x, float y) {
    d.click(x, y);
    script += ";" + click_command(RecordedItem{0, "", x, y, x, y, false}) + ";wait:4";
  }
  // A key (the UI library's key here, SDL's key name for the player) and typed text.
  void key(ImGuiKey k, const std::string& sdl_name) {
    d.key(k);
    script += ";key:" + sdl_name + ";wait:2";
  }
  void type(const std::string& text) {
    d.text(text);
    script += ";text:" + text + ";wait:2";
  }
  // A command for the player only.
  void command(const std::string& cmd) { script += ";" + cmd; }

  // Runs the launcher here through the steps and `then`; the entry point's result.
  int run(vor_host::LauncherRecords& records) {
    size_t next = 0;
    int wait = 3, after = 0;
    d.step = [&](int, LauncherModel* m) {
      if (!d.idle()) return true;
      if (wait > 0) {
        wait--;
        return true;
      }
      wait = 2;
      if (!failure.empty()) return false;
      if (next < steps.size()) {
        steps[next++](m);
        return true;
      }
      return then ? then(m) : m->result == 0 && after++ < 3;
    };
    return d.run(&records.block, &records.config, records.initial_disc.c_str());
  }
};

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

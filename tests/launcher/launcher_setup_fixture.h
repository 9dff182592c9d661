// A launcher model with the setup side switched on (BIOS choice, the
// code-generation host's flags) on temporary folders: the setup files go to
// folders of the test's own, a game file exists on disk, and the host's
// BIOS verifier answers from a script the test writes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_setup.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"

namespace setup_fixture {

namespace fs = std::filesystem;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

// The host's BIOS verdicts by path; a path not in the script is rejected.
struct BiosAnswer {
  int result = 1;
  int ok = 0;
  int needs_regen = 0;
  std::string message;
};
struct BiosScript {
  std::map<std::string, BiosAnswer> answers;
  std::vector<std::string> calls;
};
inline BiosScript*& bios_script() {
  static BiosScript* script = nullptr;
  return script;
}
inline int scripted_verify_bios(const char* path, RecompLauncherCBiosVerify* out) {
  BiosScript* s = bios_script();
  s->calls.push_back(path);
  const auto it = s->answers.find(path);
  const BiosAnswer a = it == s->answers.end() ? BiosAnswer{1, 0, 0, "Not a BIOS."} : it->second;
  out->ok = a.ok;
  out->needs_regen = a.needs_regen;
  // A text as long as the field is written without a terminator.
  if (a.message.size() >= sizeof out->message)
    std::memcpy(out->message, a.message.data(), sizeof out->message);
  else
    std::snprintf(out->message, sizeof out->message, "%s", a.message.c_str());
  return a.result;
}

// The host's disc verdict for every game file.
inline RecompLauncherCDiscVerify& disc_answer() {
  static RecompLauncherCDiscVerify answer{};
  return answer;
}
inline int fixed_verify_disc(const char* path, RecompLauncherCDiscVerify* out) {
  (void)path;
  *out = disc_answer();
  return 1;
}

// The persist callbacks' calls, one text each.
inline std::vector<std::string>& persist_calls() {
  static std::vector<std::string> calls;
  return calls;
}
inline void record_persist(void* user, const char* game, const char* bios) {
  persist_calls().push_back(std::string(user ? "user " : "") + "game=" + game + " bios=" + bios);
}
inline void record_persist_discs(void* user, const char* const* discs, int count, const char* bios) {
  std::string text = std::string(user ? "user " : "") + "discs=" + std::to_string(count);
  for (int i = 0; i < count; i++) text += std::string(" ") + discs[i];
  persist_calls().push_back(text + " bios=" + bios);
}

inline int no_job(const char*, char*, int, char*, int, RecompLauncherCProgressFn, void*) { return 0; }

inline std::string slurp(const fs::path& p) {
  std::string text;
  if (plat_file_read_string(p.string(), 1 << 20, text) != PLAT_FILE_OK) return "<none>";
  return text;
}

inline bool make_fifo(const fs::path& path) {
  const char* argv[] = {"mkfifo", path.c_str(), nullptr};
  int code = -1;
  char out[256];
  return plat_run_capture(argv, nullptr, 5000, &code, out, sizeof out) == 1 && code == 0;
}

struct SetupRig {
  TempDir dir;
  fs::path cwd, exe, game;
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  BiosScript script;
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();

  SetupRig() {
    cwd = dir / "cwd";
    exe = dir / "exe";
    fs::create_directories(cwd);
    fs::create_directories(exe);
    vor_launcher::setup_files_set_folders(cwd.c_str(), exe.c_str());
    game = dir / "game.cue";
    write_file(game, std::string(4096, 'g'));
    config.system_title = "PLAYSTATION";
    config.offer_bios_choice = 1;
    config.verify_bios = scripted_verify_bios;
    config.verify_disc = fixed_verify_disc;
    bios_script() = &script;
    disc_answer() = RecompLauncherCDiscVerify{};
    disc_answer().verdict = 1;
    disc_answer().netplay_ok = 1;
    std::snprintf(disc_answer().fingerprint, sizeof disc_answer().fingerprint, "%s", "toc-fp");
    persist_calls().clear();
    block.rewind_depth = 50;
    block.rewind_interval = 15;
  }
  ~SetupRig() {
    vor_launcher::setup_files_set_folders(nullptr, nullptr);
    bios_script() = nullptr;
  }
  // The code-generation host's flags (the callbacks stay the test's).
  void codegen() {
    config.codegen_present = 1;
    config.offer_bios_regen = 1;
  }
  LauncherModel& build(const char* game_file = nullptr) {
    launcher_model_init(model.get(), &block, &config, game_file);
    return *model;
  }
  LauncherModel& build_with_game() { return build(game.c_str()); }
  void answer(const std::string& path, int ok, int needs_regen, const std::string& message = "", int result = 1) {
    script.answers[path] = BiosAnswer{result, ok, needs_regen, message};
  }
};

}  // namespace setup_fixture

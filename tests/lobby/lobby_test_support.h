// Shared by the lobby tests: the fake online client's record, a temporary
// current folder (the state file lives in the current folder), fake BIOS
// lookups over files in a folder beside a fake executable, and a clock the
// test sets.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "psx-runtime/lobby/lobby.h"

namespace fake_online {

struct State {
  std::string display_name;
  std::string player_id;
  int in_lobby = 0;
  int leaves = 0;
  int offers = 0;
  int list_requests = 0;
  PsxLobbyBiosOffer offer{};
};
State& state();
void reset();

}  // namespace fake_online

namespace lobby_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh folder under the temporary folder, made the current folder while
// the object lives.
class TempCwd {
 public:
  TempCwd() : old_(fs::current_path()) {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("lobby_test_" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  ~TempCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path file() const { return dir_ / "netplay_lan_lobby.txt"; }

 private:
  fs::path old_;
  fs::path dir_;
};

// BIOS lookups over a folder: a file whose text is "RETAIL" is a retail
// dump; bios.cfg beside the executable names the remembered path;
// bios/SCPH1001.BIN is what the search near the executable finds.
struct FakeBios {
  static inline bool builtin = true;
  static inline bool selectable = true;

  static fs::path folder_of(const char* argv0) { return fs::path(argv0 ? argv0 : "").parent_path(); }

  static std::string resolve(const std::string& text, const char* argv0) {
    const fs::path p = fs::path(text).is_absolute() ? fs::path(text) : folder_of(argv0) / text;
    std::error_code ec;
    return fs::exists(p, ec) ? p.string() : std::string();
  }
  static bool retail(const std::string& path) { return read_text(path) == "RETAIL"; }
  static std::string cached(const char* argv0, const std::string& name) {
    std::string line = read_text(folder_of(argv0) / name);
    return line.substr(0, line.find('\n'));
  }
  static std::string near(const char* argv0) {
    const fs::path p = folder_of(argv0) / "bios" / "SCPH1001.BIN";
    return retail(p.string()) ? p.string() : std::string();
  }
  static bool has_builtin() { return builtin; }
  static bool has_selectable() { return selectable; }

  // Installs the lookups with the executable at exe_dir/player.
  static void install(const fs::path& exe_dir, bool openbios_allowed = true) {
    static const ZqLobbyBiosHooks hooks = {resolve, retail, cached, near, has_builtin, has_selectable};
    builtin = selectable = true;
    zq_np_set_bios_hooks(&hooks);
    zq_np_set_host_values((exe_dir / "player").string().c_str(), "Demo", openbios_allowed);
  }
};

// The lobby state as this process sees it; it must read.
inline ZqLanLobbyState read_state() {
  ZqLanLobbyState s;
  EXPECT_TRUE(zq_np_read_lan_state(&s));
  return s;
}

// A clock the test moves.
inline uint32_t& fake_now() {
  static uint32_t now = 1000;
  return now;
}
inline uint32_t fake_clock() { return fake_now(); }

// Module state, fake client and hooks back to their start-up values.
inline void reset_all() {
  zq_np_lan_reset();
  zq_np_set_bios_hooks(nullptr);
  fake_online::reset();
}

}  // namespace lobby_test

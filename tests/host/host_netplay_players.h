// Players of a netplay test as child processes on 127.0.0.1: a player
// folder of their own (the demo's game.toml, EXE and disc beside the
// built-in BIOS, cards in a folder of their own), and the start of one seat
// (seat 0 binds the host's endpoint, seat 1 names it as its peer).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace netplay_players {

inline std::filesystem::path make_home(const std::filesystem::path& root, int seat) {
  namespace fs = std::filesystem;
  const fs::path home = root / ("seat" + std::to_string(seat));
  const fs::path player_folder = std::string(VOR_BINARY_DIR) + "/host";
  fs::create_directories(home / "bios");
  fs::copy_file(player_folder / "bios/openbios.bin", home / "bios/openbios.bin");
  // The demo's game.toml names its EXE and disc relative to its folder.
  for (const char* item : {"game.toml", ".gitignore", "DEMO.EXE", "disc"})
    fs::copy(player_folder / item, home / item, fs::copy_options::recursive);
  return home;
}

// Starts exe headless for the seat, in home, with extra options after the
// netplay ones; null with the reason in error when it cannot start.
inline PlatProcess* spawn_seat(const std::string& exe, const std::filesystem::path& home, int seat,
                               const std::string& host_end, const std::vector<std::string>& extra,
                               std::string& error) {
  const std::string cards = (home / "cards").string();
  const std::string bind = seat == 0 ? host_end : "127.0.0.1:0";
  const std::string slot = std::to_string(seat);
  std::vector<const char*> argv = {exe.c_str(), "--headless",   "--netplay",   "--net-slot", slot.c_str(),
                                   "--net-bind", bind.c_str(),  "--memcard-dir", cards.c_str()};
  for (const std::string& e : extra) argv.push_back(e.c_str());
  if (seat == 1) {
    argv.push_back("--net-peer");
    argv.push_back(host_end.c_str());
  }
  argv.push_back(nullptr);
  PlatSpawnOptions opt{};
  const std::string cwd = home.string();
  opt.cwd = cwd.c_str();
  opt.capture_output = 1;
  opt.stdin_null = 1;
  char err[256] = {0};
  PlatProcess* p = plat_spawn(argv.data(), &opt, err, sizeof err);
  if (!p) error = err;
  return p;
}

}  // namespace netplay_players

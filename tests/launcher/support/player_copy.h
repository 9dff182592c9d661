// A copy of the built player folder, whole (the program, lib/, game.toml,
// .gitignore, the BIOS, the demo's disc and the assets), with a
// settings.toml that assigns no controller, for tests that run the player.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace vor_test {

inline void copy_player_folder(const std::filesystem::path& into) {
  namespace fs = std::filesystem;
  const fs::path built = fs::path(VOR_BINARY_DIR) / "host";
  fs::create_directories(into);
  for (const char* item : {"Varoth_Orvane_Recompiled", "lib", "bios", "disc", "DEMO.EXE", "game.toml", ".gitignore",
                           "assets", "demo_entries.txt"})
    if (fs::exists(built / item))
      fs::copy(built / item, into / item, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::ofstream(into / "settings.toml") << "[controller]\np1_device = \"none\"\np2_device = \"none\"\n";
}

// A player copy in a temporary folder named by this process and `tag`,
// removed afterwards.
struct TempPlayer {
  std::filesystem::path dir;
  explicit TempPlayer(const std::string& tag = "") {
    dir = std::filesystem::temp_directory_path() / ("vor_shot_" + std::to_string(plat_self_pid()) + tag);
    std::filesystem::remove_all(dir);
    copy_player_folder(dir);
  }
  ~TempPlayer() { std::filesystem::remove_all(dir); }
  TempPlayer(const TempPlayer&) = delete;
  TempPlayer& operator=(const TempPlayer&) = delete;
};

}  // namespace vor_test

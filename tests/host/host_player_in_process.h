// The player's host_main in this process, headless on the demo's game.toml,
// with the given folder as the working folder and its "cards" folder for the
// memory cards: the tests that start the player with a mods folder beside
// their executable share it. The including target defines VOR_HOST_GAME_TOML.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/host_internal.h"

namespace vor_test {

struct InProcessRun {
  int rc = -1;
  std::string out, err;
};

inline InProcessRun run_player_in_process(const std::filesystem::path& dir) {
  std::filesystem::current_path(dir);
  vor_host::host_state_reset();
  std::vector<std::string> words = {"Varoth_Orvane_Recompiled", "--headless", "--game", VOR_HOST_GAME_TOML,
                                    "--memcard-dir", (dir / "cards").string()};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  InProcessRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.rc = vor_host::host_main((int)argv.size(), argv.data());
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  std::filesystem::current_path(dir.parent_path());
  return r;
}

}  // namespace vor_test

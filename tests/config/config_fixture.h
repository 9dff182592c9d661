// Small helpers of the configuration tests: a temporary folder that removes
// itself, file writing and reading, and a project with game.toml one folder
// below its root whose load gives the record or the refusal's message.
#ifndef TESTS_CONFIG_FIXTURE_H
#define TESTS_CONFIG_FIXTURE_H

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "psx-runtime/config/config.h"

namespace cfgtest {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vor-cfg-" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline const std::string kGame =
    "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\ntext_size = \"2000\"\n"
    "entry_pc = \"80010000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = \"seeds.txt\"\n";

struct Project {
  TempDir dir;
  fs::path root = dir.path / "proj";
  fs::path config = root / "cfg" / "game.toml";
  Project() { fs::create_directories(root / ".git"); }
  TarvelV4::GameConfig load(const std::string& extra) {
    write(config, kGame + extra);
    return TarvelV4::load_game_config(config);
  }
  std::string refusal(const std::string& extra) {
    try {
      load(extra);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(accepted)";
  }
};

}  // namespace cfgtest

#endif

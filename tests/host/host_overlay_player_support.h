// What the player-folder tests of native overlays share: a temporary folder
// whose path holds a blank, a whole-file read, the tcc tier's shard folder of
// a game.toml and the [runtime] table that names the stand-in compile
// command for it, and a headless run of the
// player in a folder E (working folder E, standard input empty, umask 002,
// extra environment entries for the child only) with its standard output
// and error together.
#pragma once

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/config/game_config.h"

namespace overlay_player {

namespace fs = std::filesystem;

struct Temp {
  fs::path path = fs::temp_directory_path() / ("overlay player " + std::to_string(std::random_device{}()));
  Temp() { fs::create_directories(path); }
  ~Temp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline std::string read(const fs::path& p) {
  std::string s;
  plat_file_read_string(p.string(), 64u << 20, s);
  return s;
}

// E/cache/<game>/tcc/linux-x64/<tag>, the tag from the game.toml's code
// generator settings.
inline fs::path tcc_shard_folder(const fs::path& E, const std::string& game_id, const fs::path& game_toml) {
  const uint32_t hash = TarvelV4::overlay_codegen_config_hash(TarvelV4::load_game_config(game_toml.string()));
  char tag[64];
  std::snprintf(tag, sizeof tag, "cg10_ea3d3259_gc%08x_f0", hash);
  return E / "cache" / game_id / "tcc" / "linux-x64" / tag;
}

// The overlay cache on, the tcc tier, and tools/compile_overlays.py as its
// compile command writing into `shards`.
inline std::string stand_in_runtime_table(const fs::path& shards) {
  return "\n[runtime]\noverlay_cache = true\noverlay_backend = \"tcc\"\noverlay_autocompile_cmd_tcc = \"python3 \\\"" +
         std::string(VOR_SOURCE_DIR) + "/tools/compile_overlays.py\\\" --shard-dir \\\"" + shards.string() +
         "\\\" --runtime-include \\\"" + std::string(VOR_SOURCE_DIR) + "\\\"\"\n";
}

struct PlayerRun {
  int code = -1;  // -2: still running after timeout_ms (then killed)
  std::string out;
};

inline PlayerRun run_player(const fs::path& E, const std::vector<std::string>& extra,
                            const std::vector<std::string>& env = {}, int timeout_ms = 240000) {
  std::vector<std::string> words = {(E / "Varoth_Orvane_Recompiled").string(), "--headless"};
  words.insert(words.end(), extra.begin(), extra.end());
  std::vector<const char*> argv, env_set;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  for (const std::string& e : env) env_set.push_back(e.c_str());
  env_set.push_back(nullptr);
  const fs::path log = E / "run.log", errors = E / "run.err";
  PlatSpawnOptions opt{};
  opt.cwd = E.c_str();
  opt.stdout_path = log.c_str();
  opt.stderr_path = errors.c_str();
  opt.stdin_null = 1;
  opt.env_set = env_set.data();
  opt.set_umask = 1;
  opt.umask = 002;
  char err[512] = "";
  PlayerRun r;
  PlatProcess* p = plat_spawn(argv.data(), &opt, err, sizeof err);
  if (!p) {
    r.out = err;
    return r;
  }
  if (plat_process_wait(p, timeout_ms, &r.code) != 1) {
    plat_process_terminate(p);
    plat_process_wait(p, 10000, &r.code);
    r.code = -2;
  }
  plat_process_close(p);
  r.out = read(log) + read(errors);
  return r;
}

}  // namespace overlay_player

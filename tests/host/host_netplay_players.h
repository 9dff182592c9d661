// Players of a netplay test as child processes on 127.0.0.1: a player
// folder of their own (the demo's game.toml, EXE and disc beside the
// built-in BIOS, cards in a folder of their own), and the start of one seat
// (seat 0 binds the host's endpoint, seat 1 names it as its peer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rnet/rnet.h"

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

// Starts argv in home with its output captured and no input; null with the
// reason in error when it cannot start.
inline PlatProcess* spawn_in(const std::filesystem::path& home, const char* const* argv, std::string& error) {
  PlatSpawnOptions opt{};
  const std::string cwd = home.string();
  opt.cwd = cwd.c_str();
  opt.capture_output = 1;
  opt.stdin_null = 1;
  char err[256] = {0};
  PlatProcess* p = plat_spawn(argv, &opt, err, sizeof err);
  if (!p) error = err;
  return p;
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
  return spawn_in(home, argv.data(), error);
}

// A player as a child process with its output collected; killed when it
// is still running at the end.
struct Child {
  PlatProcess* process = nullptr;
  std::string out;
  int code = -1;
  bool exited = false;
  void read() {
    char buf[4096];
    int64_t n;
    while (process && (n = plat_process_read(process, buf, sizeof buf, 0)) > 0) out.append(buf, (size_t)n);
  }
  bool poll() {
    read();
    if (!exited && plat_process_wait(process, 0, &code) == 1) {
      exited = true;
      read();  // what it wrote before it ended
    }
    return exited;
  }
  ~Child() {
    if (process) {
      if (!exited) plat_process_kill(process);
      plat_process_close(process);
    }
  }
};

// Polls every child (reading what each wrote, so none blocks on a full
// pipe); whether all have ended.
template <size_t N>
bool poll_all(Child (&children)[N]) {
  bool all = true;
  for (Child& c : children) all = c.poll() && all;
  return all;
}

// "127.0.0.1:<a free UDP port>" for the host seat.
inline std::string host_endpoint() {
  const int port = rnet_udp_find_free_port(44000 + plat_self_pid() % 9000, 256);
  return "127.0.0.1:" + std::to_string(port);
}

// A twin's trace: tick -> the line's other columns (the last line for a
// tick finished again), one map per stretch between "# resync" lines.
inline std::vector<std::map<uint32_t, std::vector<std::string>>> read_trace_segments(
    const std::filesystem::path& path) {
  std::vector<std::map<uint32_t, std::vector<std::string>>> segments(1);
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("# resync", 0) == 0) {
      segments.emplace_back();
      continue;
    }
    std::istringstream in(line);
    uint32_t tick;
    if (!(in >> tick)) continue;
    std::vector<std::string> cols;
    for (std::string c; in >> c;) cols.push_back(c);
    segments.back()[tick] = cols;
  }
  return segments;
}

}  // namespace netplay_players

// The local release server of the setup tests (release_server.py on
// 127.0.0.1, port 0): started with a folder to serve and a request log,
// killed by pid at the end. Needs VOR_PYTHON3 and VOR_RELEASE_SERVER.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "tests/host/setup_fixture.h"

namespace setup_fixture {

// The release server, killed by pid at the end.
class ReleaseServer {
 public:
  ReleaseServer(const fs::path& www, const fs::path& log, bool silent = false) : log_(log) {
    fs::create_directories(www);
    const std::string out = (log.parent_path() / "server.out").string();
    std::vector<std::string> args = {VOR_PYTHON3, VOR_RELEASE_SERVER, "--root", www.string(), "--log", log.string()};
    if (silent) args.push_back("--silent");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    PlatSpawnOptions opt{};
    opt.stdin_null = 1;
    opt.stdout_path = out.c_str();
    opt.stderr_path = out.c_str();
    char err[256] = "";
    process_ = plat_spawn(argv.data(), &opt, err, sizeof err);
    const uint64_t until = plat_mono_ms() + 10000;
    while (process_ && plat_mono_ms() < until) {
      const std::string text = read_text(out);
      const size_t at = text.find("port ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 5);
        return;
      }
      plat_sleep_ms(5);
    }
  }
  ~ReleaseServer() {
    if (process_) {
      plat_process_kill(process_);
      plat_process_close(process_);
    }
  }
  bool usable() const { return port_ > 0; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string log() const { return read_text(log_); }

 private:
  fs::path log_;
  PlatProcess* process_ = nullptr;
  int port_ = 0;
};

// The digest text of a published file: lower-case hex SHA-256.
inline std::string sha256_hex(const std::string& data) {
  uint8_t digest[32];
  psx_sha256_compute(data.data(), data.size(), digest);
  char hex[65];
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

}  // namespace setup_fixture

// A private X server for window and OpenGL tests: starts Xvfb on a free
// display (it picks the number itself through -displayfd), points DISPLAY at
// it for this process, and stops it when the object goes away. Two servers
// starting at once can pick the same number; the loser exits with "server
// already running", so a start that reports no display is tried again.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace vor_test {

class PrivateXvfb {
 public:
  // screen: the screen's width x height x depth.
  explicit PrivateXvfb(const char* screen = "1280x800x24") : screen_(screen) {
    for (int attempt = 0; attempt < 5 && !process_; attempt++) {
      if (attempt) plat_sleep_ms(50.0 * attempt);
      start();
    }
  }

  ~PrivateXvfb() {
    if (process_) {
      plat_process_kill(process_);
      plat_process_close(process_);
    }
  }

  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool ok() const { return process_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

 private:
  void start() {
    const char* argv[] = {"Xvfb", "-displayfd", "1", "-screen", "0", screen_.c_str(),
                          "-nolisten", "tcp", "-noreset", "+extension", "GLX", nullptr};
    PlatSpawnOptions opt{};
    opt.capture_output = 1;
    opt.stdin_null = 1;
    char err[256];
    process_ = plat_spawn(argv, &opt, err, sizeof err);
    if (!process_) {
      error_ = err;
      return;
    }
    // Xvfb writes its display number and a newline once it accepts clients;
    // warnings may come first on the same stream, so the number is the first
    // line made of digits only.
    std::string out, number;
    uint64_t deadline = plat_mono_ms() + 10000;
    char buf[256];
    size_t scanned = 0;
    while (plat_mono_ms() < deadline && number.empty()) {
      int64_t n = plat_process_read(process_, buf, sizeof buf, 200);
      if (n == 0) break;
      if (n > 0) out.append(buf, (size_t)n);
      size_t nl;
      while (number.empty() && (nl = out.find('\n', scanned)) != std::string::npos) {
        std::string line = out.substr(scanned, nl - scanned);
        scanned = nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number = line;
      }
    }
    if (number.empty()) {
      error_ = "Xvfb did not report a display: " + out;
      plat_process_close(process_);
      process_ = nullptr;
      return;
    }
    display_ = ":" + number;
    error_.clear();
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }

  PlatProcess* process_ = nullptr;
  std::string display_;
  std::string screen_;
  std::string error_;
};

}  // namespace vor_test

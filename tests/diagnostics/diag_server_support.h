// What the debug server's tests share: a free TCP port on 127.0.0.1 (the
// system's pick for a bind to port 0, released again) to start it on, a
// client that sends one request and reads the whole answer, and a stand-in
// for the emulation thread's poll points.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/platform.h"
#include "platform/socket.h"
#include "psx-runtime/diagnostics/diag_server.h"
#include "psx-runtime/diagnostics/diagnostics.h"

inline int debug_test_free_port() {
  PlatSocket s = plat_sock_tcp_open();
  PlatSockAddr4 a{};
  plat_sock_resolve_ipv4("127.0.0.1", 0, &a);
  plat_sock_bind(s, &a);
  PlatSockAddr4 bound{};
  plat_sock_local_addr(s, &bound);
  plat_sock_close(s);
  return (uint16_t)(bound.port_be >> 8 | bound.port_be << 8);  // network order to host order
}

namespace debug_test {

// The reply text of one request through the server's hand-off (a started
// server's harness); the harness's answer in *rc when given.
inline std::string ask(const std::string& request, int* rc = nullptr) {
  char* reply = nullptr;
  size_t len = 0;
  const int result = debug_server_harness_request(request.c_str(), &reply, &len);
  if (rc) *rc = result;
  std::string out = result == 0 && reply ? std::string(reply, len) : std::string();
  std::free(reply);
  return out;
}

// A fresh folder under the system's temporary folder, made the working
// folder (the dump folder's parent) until leave(), which removes it.
class ScratchCwd {
 public:
  void enter(const std::string& prefix) {
    dir_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void leave() {
    if (dir_.empty()) return;
    std::filesystem::current_path(dir_.parent_path());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Sends bytes on a new connection to port (closing it at once when
// close_early) and reads until the server closes it.
inline std::string talk(int port, const std::string& bytes, bool close_early = false) {
  PlatSocket c = plat_sock_tcp_open();
  PlatSockAddr4 a{};
  plat_sock_resolve_ipv4("127.0.0.1", (uint16_t)port, &a);
  if (plat_sock_connect(c, &a) != 0) {
    plat_sock_close(c);
    return "<no connection>";
  }
  for (size_t sent = 0; sent < bytes.size();) {
    const int n = plat_sock_send(c, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) break;
    sent += (size_t)n;
  }
  std::string reply;
  if (!close_early) {
    const uint64_t deadline = plat_mono_ms() + 60000;
    char buf[65536];
    while (plat_mono_ms() < deadline) {
      if (plat_sock_poll_readable(c, 100) <= 0) continue;
      const int n = plat_sock_recv(c, buf, sizeof buf, nullptr);
      if (n <= 0) break;
      reply.append(buf, (size_t)n);
    }
  }
  plat_sock_close(c);
  return reply;
}

// The emulation thread's poll points, every millisecond while it runs.
class PollLoop {
 public:
  PollLoop()
      : thread_([this] {
          while (!stop_.load()) {
            debug_server_poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~PollLoop() {
    stop_ = true;
    thread_.join();
  }
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace debug_test

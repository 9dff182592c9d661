// Shared by the online lobby client's tests: the stand-in lobby server
// (tests/lobby/lobby_server.py, lobby or raw mode) and STUN server
// (tests/lobby/stun_responder.py) started on 127.0.0.1 with logs of their
// own, a pump loop with a deadline, a fake clock pair, a tap of
// the texts handed to the dispatcher, and a connected TCP pair whose client
// end the client adopts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lobby_test_support.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "psx-runtime/lobby/lobby.h"
#include "psx-runtime/lobby/online_internal.h"
#include "rnet/rnet.h"
#include "tests/support/tcp_loopback.h"

namespace online_test {

namespace fs = std::filesystem;

using lobby_test::read_text;
using lobby_test::write_text;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A fresh folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("online_lobby_" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// A stand-in server script (Python 3) that prints "port N" once it listens,
// with a log of its own. usable() is false, with the reason in why(), when
// it did not print its port within 10 s.
class ScriptServer {
 public:
  ScriptServer(const char* script, const std::vector<std::string>& args, const char* what) : what_(what) {
    log_ = (dir_.path() / "server.log").string();
    out_ = dir_.path() / "server.out";
    std::vector<std::string> all = {LOBBY_PYTHON, script};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--log");
    all.push_back(log_);
    std::vector<const char*> argv;
    for (const std::string& a : all) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    PlatSpawnOptions opt{};
    opt.stdin_null = 1;
    const std::string out = out_.string();
    opt.stdout_path = out.c_str();
    opt.stderr_path = out.c_str();
    char err[256] = "";
    process_ = plat_spawn(argv.data(), &opt, err, sizeof err);
    if (!process_) {
      why_ = what_ + " did not start: " + err;
      return;
    }
    const uint64_t until = plat_mono_ms() + 10000;
    while (plat_mono_ms() < until) {
      const std::string text = read_text(out_);
      const size_t at = text.find("port ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 5);
        return;
      }
      int code = 0;
      if (plat_process_wait(process_, 0, &code) == 1) {
        why_ = what_ + " exited (" + std::to_string(code) + "):\n" + text;
        plat_process_close(process_);
        process_ = nullptr;
        return;
      }
      plat_sleep_ms(5);
    }
    why_ = what_ + " printed no port:\n" + read_text(out_);
  }
  ~ScriptServer() {
    if (process_) {
      plat_process_kill(process_);
      plat_process_close(process_);
    }
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;
  bool usable() const { return process_ && port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  std::string log() const { return read_text(log_); }
  std::string output() const { return read_text(out_); }
  const fs::path& dir() const { return dir_.path(); }
  // Waits until the log holds text (at most ms).
  bool log_has(const std::string& text, int ms = 5000) const {
    const uint64_t until = plat_mono_ms() + (uint64_t)ms;
    do {
      if (log().find(text) != std::string::npos) return true;
      plat_sleep_ms(2);
    } while (plat_mono_ms() < until);
    return false;
  }

 private:
  std::string what_;
  TempDir dir_;
  std::string log_;
  fs::path out_;
  PlatProcess* process_ = nullptr;
  int port_ = 0;
  std::string why_;
};

// The stand-in lobby server (tests/lobby/lobby_server.py).
class LobbyServer : public ScriptServer {
 public:
  explicit LobbyServer(const std::vector<std::string>& args, const std::string& address = "127.0.0.1")
      : ScriptServer(LOBBY_SERVER_PY, with_listen(args, address), "the lobby server"), address_(address) {}
  std::string url(const std::string& path = "") const {
    return "ws://" + address_ + ":" + std::to_string(port()) + path;
  }

 private:
  static std::vector<std::string> with_listen(std::vector<std::string> args, const std::string& address) {
    if (!args.empty() && args[0] == "lobby") {
      args.push_back("--listen");
      args.push_back(address);
    }
    return args;
  }
  std::string address_;
};

// The stand-in STUN server (tests/lobby/stun_responder.py): maps to
// `mapped`, or to a private address for the first private_first
// transactions; each request is a log line "req SRC -> MAPPED".
class StunResponder : public ScriptServer {
 public:
  StunResponder(const std::string& mapped, int private_first, const std::vector<std::string>& extra = {},
                const std::string& address = "127.0.0.1")
      : ScriptServer(STUN_RESPONDER_PY, args_of(mapped, private_first, extra, address), "the STUN responder") {}
  int requests() const {
    int n = 0;
    for (const std::string& line : lines_of(log())) n += line.rfind("req ", 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  static std::vector<std::string> args_of(const std::string& mapped, int private_first,
                                          const std::vector<std::string>& extra, const std::string& address) {
    std::vector<std::string> a = {"--map", mapped, "--private-first", std::to_string(private_first), "--listen",
                                  address};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// No test reaches a STUN server off this machine: the default server is a
// closed loopback port unless a test points it at a stand-in.
inline void stun_default_on_loopback() { rnet_stun_set_default_server("127.0.0.1:9"); }
inline const bool kStunDefaultOnLoopback = (stun_default_on_loopback(), true);

// Pumps the client until done() holds or ms pass; whether it held.
inline bool pump_until(const std::function<bool()>& done, int ms = 5000) {
  const uint64_t until = plat_mono_ms() + (uint64_t)ms;
  for (;;) {
    psx_lobby_pump();
    if (done()) return true;
    if (plat_mono_ms() >= until) return false;
    plat_sleep_ms(1);
  }
}

// The texts handed to the dispatcher.
struct TextTap {
  std::vector<std::string> texts;
  TextTap() { lobby_online_set_text_tap(&TextTap::record, this); }
  ~TextTap() { lobby_online_set_text_tap(nullptr, nullptr); }
  static void record(const char* text, size_t length, void* user) {
    static_cast<TextTap*>(user)->texts.emplace_back(text, length);
  }
};

// Clocks the test sets.
struct FakeClocks {
  static inline uint64_t mono = 1000;
  static inline int64_t wall = 1700000000;
  FakeClocks() { lobby_online_set_clocks([] { return mono; }, [] { return wall; }); }
  ~FakeClocks() { lobby_online_set_clocks(nullptr, nullptr); }
};

// A connected loopback pair: the client end is adopted by the lobby client
// (open when asked), the server end stays blocking for the test to read.
class AdoptedPair {
 public:
  explicit AdoptedPair(bool open) {
    PlatSockAddr4 addr{};
    listener_ = test_support::tcp_loopback_listener(4, &addr);
    PlatSocket client = plat_sock_tcp_open();
    plat_sock_set_nonblocking(client);
    EXPECT_EQ(plat_sock_connect_timed(client, &addr, 2000), 0);
    server_ = plat_sock_accept(listener_, nullptr);
    EXPECT_NE(server_, PLAT_SOCKET_INVALID);
    plat_sock_set_blocking(server_);
    lobby_client_adopt(client, "dGhlIHNhbXBsZSBub25jZQ==");
    g_lc.ws_open = open ? 1 : 0;
  }
  ~AdoptedPair() {
    plat_sock_close(server_);
    plat_sock_close(listener_);
  }
  PlatSocket server() const { return server_; }
  // The next text the client wrote (empty on a failed read).
  std::string next_text() {
    static char buf[70000];
    int closed = 0;
    if (plat_sock_poll_readable(server_, 2000) != 1) return std::string();
    const int n = rnet_ws_read_text(server_, buf, sizeof buf, &closed);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
  }

 private:
  PlatSocket listener_ = PLAT_SOCKET_INVALID;
  PlatSocket server_ = PLAT_SOCKET_INVALID;
};

// The texts waiting in the send queue.
inline std::vector<std::string> queued_texts() {
  std::vector<std::string> out;
  for (int i = 0; i < g_lc.send_count; i++) out.emplace_back(g_lc.send_queue[i]);
  return out;
}

inline void dispatch(const std::string& text) { lobby_dispatch_reply(text.c_str(), text.size()); }

}  // namespace online_test

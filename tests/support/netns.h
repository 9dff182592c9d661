// Network namespaces for tests that need a network of their own: one
// namespace with its loopback up, or two joined by a veth pair, each end with
// an address of a private test-only /24 and a default route (without a route
// a send to 255.255.255.255 fails with "Network is unreachable"). Programs
// run inside through `ip netns exec`. The names carry this process's id, so
// parallel test runs never meet; the namespaces go when the fixture does,
// and those a killed run left behind go at the next run's start.
//
// Making namespaces needs root (CI runs as root); `usable` says why not.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"

namespace vor_netns {

// The test-only network between the two namespaces.
constexpr const char* kSubnet = "10.199.77";

inline bool running_as_root() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned real = 1, effective = 1;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) return effective == 0;
  }
  return false;
}

// Runs `ip` with the arguments; true when it exited with 0 (output in *out).
inline bool ip(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<const char*> argv{"ip"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int code = -1;
  char text[4096] = {0};
  const int rc = plat_run_capture(argv.data(), nullptr, 20000, &code, text, sizeof text);
  if (out) *out = text;
  return rc == 1 && code == 0;
}

class Namespaces {
 public:
  // count 1: one namespace; count 2: a veth pair between two.
  explicit Namespaces(int count) : count_(count) {
    static int serial = 0;
    std::error_code ec;
    const std::string pid = std::filesystem::read_symlink("/proc/self", ec).string();
    prefix_ = "vorlan-" + pid + "-" + std::to_string(serial++);
    if (!running_as_root()) {
      why_ = "needs root to make network namespaces";
      return;
    }
    remove_stale();
    ok_ = make();
    if (!ok_) remove();
  }
  ~Namespaces() { remove(); }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  bool usable() const { return ok_; }
  const std::string& why() const { return why_; }
  // Namespace 0 or 1, and the address of its veth end.
  std::string name(int side) const { return prefix_ + (side == 0 ? "-a" : "-b"); }
  static std::string address(int side) { return std::string(kSubnet) + (side == 0 ? ".1" : ".2"); }

  // Starts program inside the namespace with extra environment entries
  // ("K=V") and its output in out_path. Null with the reason in *err.
  PlatProcess* spawn(int side, const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& out_path, std::string* err) const {
    std::vector<std::string> words{"ip", "netns", "exec", name(side), "env"};
    words.insert(words.end(), env.begin(), env.end());
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    PlatSpawnOptions options{};
    options.stdout_path = out_path.c_str();
    options.stderr_path = out_path.c_str();
    options.stdin_null = 1;
    char text[256] = {0};
    PlatProcess* p = plat_spawn(argv.data(), &options, text, sizeof text);
    if (!p && err) *err = text;
    return p;
  }

  // spawn for a stand-in server that prints "port N" once it listens: waits
  // up to 10 s for that line and sets *port. Null with the reason (the
  // server's output) in *err, the server stopped.
  PlatProcess* spawn_listening(int side, const std::string& program, const std::vector<std::string>& args,
                               const std::string& out_path, int* port, std::string* err) const {
    PlatProcess* p = spawn(side, program, args, {}, out_path, err);
    if (!p) return nullptr;
    std::string text;
    for (const uint64_t until = plat_mono_ms() + 10000; plat_mono_ms() < until; plat_sleep_ms(10)) {
      plat_file_read_string(out_path, 1 << 20, text);
      const size_t at = text.find("port ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos &&
          std::sscanf(text.c_str() + at, "port %d", port) == 1)
        return p;
    }
    plat_process_kill(p);
    plat_process_close(p);
    if (err) *err = "the server did not start: " + text;
    return nullptr;
  }

 private:
  bool fail(const std::string& what, const std::string& out) {
    why_ = what + ": " + out;
    return false;
  }

  bool make() {
    std::string out;
    for (int side = 0; side < count_; side++) {
      made_.push_back(name(side));
      if (!ip({"netns", "add", name(side)}, &out)) return fail("ip netns add " + name(side), out);
      if (!ip({"-n", name(side), "link", "set", "lo", "up"}, &out)) return fail("loopback up", out);
    }
    if (count_ < 2) return true;
    // Each end is made inside its namespace, so the fixed name never meets
    // another run's.
    if (!ip({"link", "add", "veth0", "netns", name(0), "type", "veth", "peer", "name", "veth0", "netns", name(1)},
            &out))
      return fail("veth pair", out);
    for (int side = 0; side < 2; side++) {
      if (!ip({"-n", name(side), "addr", "add", address(side) + "/24", "dev", "veth0"}, &out))
        return fail("veth address", out);
      if (!ip({"-n", name(side), "link", "set", "veth0", "up"}, &out)) return fail("veth up", out);
      if (!ip({"-n", name(side), "route", "add", "default", "dev", "veth0"}, &out)) return fail("default route", out);
    }
    return true;
  }

  void remove() {
    for (const std::string& n : made_) ip({"netns", "del", n});
    made_.clear();
  }

  // Namespaces of earlier runs whose process is gone.
  static void remove_stale() {
    std::string list;
    if (!ip({"netns", "list"}, &list)) return;
    size_t pos = 0;
    while (pos < list.size()) {
      const size_t end = list.find('\n', pos);
      const std::string line = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? list.size() : end + 1;
      int pid = 0;
      if (std::sscanf(line.c_str(), "vorlan-%d-", &pid) != 1 || pid <= 0) continue;
      if (std::filesystem::exists("/proc/" + std::to_string(pid))) continue;
      ip({"netns", "del", line.substr(0, line.find(' '))});
    }
  }

  int count_;
  bool ok_ = false;
  std::string prefix_;
  std::string why_;
  std::vector<std::string> made_;
};

}  // namespace vor_netns

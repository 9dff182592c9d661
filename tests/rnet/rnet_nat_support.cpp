// coturn for the relay tests: a free port on the given address (loopback
// unless told), a temporary folder with
// the configuration, the log and the database, and a bounded wait until it
// answers a STUN Binding request.
#include "rnet_nat_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace rnet_test {

namespace {

bool find_turnserver(std::string* path) {
  for (const char* p : {"/usr/bin/turnserver", "/usr/sbin/turnserver"}) {
    if (std::filesystem::exists(p)) {
      *path = p;
      return true;
    }
  }
  return false;
}

}  // namespace

Coturn::Coturn(const std::string& address) : address_(address) {
  std::string exe;
  if (!find_turnserver(&exe)) {
    why_ = "coturn (turnserver) is not installed";
    return;
  }
  installed_ = true;
  char tmpl[] = "/tmp/vor_coturn_XXXXXX";
  if (!mkdtemp(tmpl)) {
    why_ = "no temporary folder";
    return;
  }
  dir_ = tmpl;
  const int port = rnet_udp_find_free_port(34000 + (int)(plat_mono_ms() % 8000) , 64);
  if (port <= 0) {
    why_ = "no free UDP port";
    return;
  }
  const int relay_lo = port + 100 <= 65000 ? port + 100 : 50000;
  const std::string conf = dir_ + "/turnserver.conf";
  {
    std::ofstream f(conf);
    f << "listening-ip=" << address_ << "\nrelay-ip=" << address_ << "\nlistening-port=" << port << "\n"
      << "min-port=" << relay_lo << "\nmax-port=" << relay_lo + 200 << "\n"
      << "fingerprint\nlt-cred-mech\nrealm=vor.test\nuser=" << user() << ":" << password() << "\n"
      << "no-tls\nno-dtls\nno-tcp\nno-cli\nallow-loopback-peers\nno-software-attribute\n"
      << "userdb=" << dir_ << "/turndb\npidfile=" << dir_ << "/turnserver.pid\n"
      << "log-file=" << dir_ << "/turnserver.log\nsimple-log\n";
  }
  const std::string conf_arg = conf;
  // -c names the only configuration file read (/etc/turnserver.conf is not).
  const char* argv[] = {exe.c_str(), "-c", conf_arg.c_str(), nullptr};
  PlatSpawnOptions opt{};
  opt.stdin_null = 1;
  const std::string out = dir_ + "/stdout.log";
  opt.stdout_path = out.c_str();
  opt.stderr_path = out.c_str();
  char err[256];
  process_ = plat_spawn(argv, &opt, err, sizeof err);
  if (!process_) {
    why_ = std::string("turnserver did not start: ") + err;
    return;
  }
  port_ = port;
  // Ready once it answers a Binding request; at most 5 s.
  const uint64_t until = plat_mono_ms() + 5000;
  RNetExternalIpv4Config cfg{address_.c_str(), (uint16_t)port, 200};
  char text[32];
  while (plat_mono_ms() < until) {
    if (rnet_external_ipv4_discover(&cfg, text, sizeof text) == 0) return;
  }
  why_ = "turnserver did not answer on " + address_ + ":" + std::to_string(port);
  plat_process_kill(process_);
  plat_process_close(process_);
  process_ = nullptr;
  port_ = 0;
}

Coturn::~Coturn() {
  if (process_) {
    plat_process_kill(process_);
    plat_process_close(process_);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace rnet_test

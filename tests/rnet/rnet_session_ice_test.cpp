// Sessions over ICE on 127.0.0.1. Two processes (this program starts a copy
// of itself as the guest, and the two carry their signals through files)
// run 600 lockstep ticks over the host path and through a local coturn.
// In one process: an 8 MiB state transfer under 10 % loss with the link's
// figures in the statistics, the relay fallback end to end, its limits from
// the environment, and the rule for a direct path that stays silent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rnet/rnet_ice_internal.h"
#include "rnet_nat_support.h"
#include "rnet_session_util.h"

using namespace sess_test;
using rnet_test::Coturn;

namespace {

struct SessionDeleter {
  void operator()(RNetSession* s) const { rnet_session_destroy(s); }
};
using SessionPtr = std::unique_ptr<RNetSession, SessionDeleter>;

// A player whose session's signals wait here for the test to carry them.
struct IcePlayer : Player {
  std::vector<RNetSignal> out;
  std::function<void(const RNetSignal&)> sink;  // set: signals go there instead
  static void on_signal(const RNetSignal* s, void* user) {
    IcePlayer* p = static_cast<IcePlayer*>(static_cast<Player*>(user));
    if (p->sink)
      p->sink(*s);
    else
      p->out.push_back(*s);
  }
};

SessionPtr make_ice(IcePlayer* p, uint8_t local, uint8_t delay = kSoakDelay) {
  RNetSessionConfig c = config(2, local, delay);
  RNetSessionCallbacks cb = callbacks(p);
  cb.on_signal = IcePlayer::on_signal;
  return SessionPtr(rnet_session_create(&c, &cb));
}

// What one side emits is what the other is handed: its local description
// and candidates become the remote ones.
RNetSignal as_remote(RNetSignal s) {
  if (s.kind == RNET_SIGNAL_LOCAL_DESCRIPTION) s.kind = RNET_SIGNAL_REMOTE_DESCRIPTION;
  if (s.kind == RNET_SIGNAL_LOCAL_CANDIDATE) s.kind = RNET_SIGNAL_REMOTE_CANDIDATE;
  return s;
}

void carry(IcePlayer& from, RNetSession* to) {
  std::vector<RNetSignal> batch;
  batch.swap(from.out);
  for (const RNetSignal& s : batch) {
    const RNetSignal r = as_remote(s);
    rnet_session_push_signal(to, &r);
  }
}

RNetIceConfig host_path(bool controlling) {
  RNetIceConfig c{};
  c.bind_address = "127.0.0.1";
  c.controlling = controlling ? 1 : 0;
  return c;
}

RNetIceConfig with_turn(bool controlling, uint16_t port, bool force_relay) {
  RNetIceConfig c = host_path(controlling);
  c.turn_host = "127.0.0.1";
  c.turn_port = port;
  c.turn_user = Coturn::user();
  c.turn_pass = Coturn::password();
  c.force_relay = force_relay ? 1 : 0;
  return c;
}

// One lockstep frame: pump, then admit every tick that can be.
void frame(RNetSession* s) {
  rnet_session_pump(s);
  if (!rnet_session_is_running(s)) return;
  for (int i = 0; i < 64 && rnet_session_try_admit(s, rnet_session_sim_tick(s)); i++)
    rnet_session_advance(s);
}

std::string path_of(RNetSession* s) {
  RNetSessionStats st;
  rnet_session_get_stats(s, &st);
  return st.path_type;
}

void clear_relay_env() {
  for (const char* v : {"RNET_ICE_NO_RELAY_FALLBACK", "RNET_ICE_RELAY_FALLBACK_MS",
                        "RNET_ICE_RELAY_PRIVATE_MS", "RNET_ICE_RELAY_DEAD_MS"})
    unsetenv(v);
}

// ---- signals between processes --------------------------------------------------
// One signal a line, "kind flag hex-of-text", appended to the sender's file
// and read by the other side from where it left off; only whole lines count.

struct SignalWriter {
  std::string path;
  void operator()(const RNetSignal& s) const {
    FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return;
    std::string line = std::to_string(s.kind) + " " + std::to_string(s.flag) + " ";
    static const char kHex[] = "0123456789abcdef";
    for (const char* p = s.text; *p; ++p) {
      line += kHex[(uint8_t)*p >> 4];
      line += kHex[(uint8_t)*p & 15];
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
};

struct SignalReader {
  std::string path;
  long offset = 0;
  std::vector<RNetSignal> poll() {
    std::vector<RNetSignal> got;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return got;
    std::string data;
    if (std::fseek(f, offset, SEEK_SET) == 0) {
      char buf[8192];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    }
    std::fclose(f);
    size_t start = 0, eol;
    while ((eol = data.find('\n', start)) != std::string::npos) {
      const std::string line = data.substr(start, eol - start);
      start = eol + 1;
      RNetSignal s{};
      unsigned kind = 0, flag = 0;
      int used = 0;
      if (std::sscanf(line.c_str(), "%u %u %n", &kind, &flag, &used) < 2) continue;
      s.kind = kind;
      s.flag = (uint8_t)flag;
      size_t k = 0;
      for (size_t i = (size_t)used; i + 1 < line.size() && k + 1 < sizeof s.text; i += 2)
        s.text[k++] = (char)std::strtol(line.substr(i, 2).c_str(), nullptr, 16);
      got.push_back(s);
    }
    offset += (long)start;
    return got;
  }
};

constexpr const char* kDirEnv = "RNET_ICE_E2E_DIR";
constexpr const char* kTurnEnv = "RNET_ICE_E2E_TURN_PORT";
constexpr uint32_t kTicks = 600;
constexpr uint64_t kRunLimitMs = 60000;
constexpr uint64_t kLingerMs = 5000;

// One side of the two-process match: carries the peer's signals in every
// frame; see play_side.
void run_side(RNetSession* s, Player* p, SignalReader* in, const std::function<bool()>& stop) {
  play_side(s, *p, kTicks, kRunLimitMs, kLingerMs, [&] {
    for (const RNetSignal& sig : in->poll()) {
      const RNetSignal r = as_remote(sig);
      rnet_session_push_signal(s, &r);
    }
    frame(s);
    rnet_session_wait_recv(s, 1);
  }, stop);
}

RNetIceConfig config_for(bool controlling, const char* turn_port) {
  if (!turn_port || !turn_port[0]) return host_path(controlling);
  return with_turn(controlling, (uint16_t)std::atoi(turn_port), true);
}

// The host test's run: starts the guest copy, plays slot 0, and compares the
// guest's confirmed inputs and path with its own.
void two_processes(const char* turn_port, const char* want_path) {
  clear_sim_env();
  clear_relay_env();
  char tmpl[] = "/tmp/vor_rnet_ice_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  IcePlayer hp;
  hp.sink = SignalWriter{dir + "/to_guest"};
  SignalReader in{dir + "/to_host"};
  SessionPtr host = make_ice(&hp, 0);
  RNetIceConfig hc = config_for(true, turn_port);
  ASSERT_EQ(rnet_session_start_ice(host.get(), &hc), 0);
  char exe_dir[4096];
  ASSERT_EQ(plat_executable_dir(exe_dir, sizeof exe_dir), 0);
  const std::string exe = std::string(exe_dir) + "/rnet_session_ice_test";
  setenv(kDirEnv, dir.c_str(), 1);
  if (turn_port) setenv(kTurnEnv, turn_port, 1);
  const char* argv[] = {exe.c_str(), "--gtest_filter=RnetSessionIceE2E.GuestSide", nullptr};
  PlatSpawnOptions opt{};
  const std::string out_path = dir + "/guest.txt";
  opt.stdout_path = out_path.c_str();
  opt.stdin_null = 1;
  char err[256] = {0};
  PlatProcess* child = plat_spawn(argv, &opt, err, sizeof err);
  unsetenv(kDirEnv);
  unsetenv(kTurnEnv);
  ASSERT_NE(child, nullptr) << err;
  int code = -1;
  bool exited = false;
  run_side(host.get(), &hp, &in, [&] {
    exited = exited || plat_process_wait(child, 0, &code) == 1;
    return exited;
  });
  if (!exited) exited = plat_process_wait(child, 15000, &code) == 1;
  if (!exited) plat_process_kill(child);
  plat_process_close(child);
  const std::string host_path_type = path_of(host.get());
  ASSERT_TRUE(exited);
  EXPECT_EQ(code, 0);
  ASSERT_GE(hp.published.size(), kTicks);
  EXPECT_TRUE(rows_plausible(hp, kTicks));
  EXPECT_EQ(host_path_type, want_path);
  FILE* f = std::fopen(out_path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512];
  unsigned rows = 0, digest = 0;
  char path[32] = "";
  bool found = false;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "ICE rows=%u digest=%x path=%31s", &rows, &digest, path) == 3)
      found = true;
  std::fclose(f);
  ASSERT_TRUE(found);
  EXPECT_GE(rows, kTicks);
  EXPECT_EQ(digest, rows_digest(hp, kTicks));
  EXPECT_STREQ(path, want_path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// The guest side, run only inside the copy the host test starts.
TEST(RnetSessionIceE2E, GuestSide) {
  const char* dir = std::getenv(kDirEnv);
  if (!dir || !dir[0]) GTEST_SKIP() << "runs only as the host test's child";
  IcePlayer gp;
  gp.slot = 1;
  gp.sink = SignalWriter{std::string(dir) + "/to_host"};
  SignalReader in{std::string(dir) + "/to_guest"};
  SessionPtr guest = make_ice(&gp, 1);
  RNetIceConfig gc = config_for(false, std::getenv(kTurnEnv));
  ASSERT_EQ(rnet_session_start_ice(guest.get(), &gc), 0);
  run_side(guest.get(), &gp, &in, [] { return false; });
  std::printf("ICE rows=%u digest=%08x path=%s\n", (unsigned)gp.published.size(),
              rows_digest(gp, kTicks), path_of(guest.get()).c_str());
  std::fflush(stdout);
}

TEST(RnetSessionIceE2E, TwoProcessesRunOverTheHostPathWithIdenticalInputs) {
  two_processes(nullptr, "host");
}

TEST(RnetSessionIceE2E, TwoProcessesRunThroughTheRelayWithIdenticalInputs) {
  Coturn turn;
  ASSERT_TRUE(turn.usable()) << turn.why();
  const std::string port = std::to_string(turn.port());
  two_processes(port.c_str(), "relay");
}

// ---- one process --------------------------------------------------------------------

namespace {

// Two sessions of this process over ICE: the host controls, the test
// carries the signals, and both are pumped until running.
struct IcePair {
  IcePlayer hp, gp;
  SessionPtr host, guest;
  IcePair(const RNetIceConfig& hc, const RNetIceConfig& gc) {
    gp.slot = 1;
    host = make_ice(&hp, 0, 2);
    guest = make_ice(&gp, 1, 2);
    EXPECT_EQ(rnet_session_start_ice(host.get(), &hc), 0);
    EXPECT_EQ(rnet_session_start_ice(guest.get(), &gc), 0);
  }
  void pump() {
    rnet_session_pump(host.get());
    rnet_session_pump(guest.get());
    carry(hp, guest.get());
    carry(gp, host.get());
  }
  bool run_until(const std::function<bool()>& done, uint64_t budget_ms) {
    const uint64_t until = rnet_os_monotonic_ms() + budget_ms;
    while (rnet_os_monotonic_ms() < until) {
      pump();
      if (done()) return true;
      rnet_os_sleep_micros(1000);
    }
    return false;
  }
  bool running() const {
    return rnet_session_is_running(host.get()) && rnet_session_is_running(guest.get());
  }
};

}  // namespace

TEST(RnetSessionIce, EightMiBUnderTenPercentLossCompletesAndTheStatsShowTheLink) {
  clear_sim_env();
  clear_relay_env();
  setenv("RNET_SIM_LOSS_PCT", "10", 1);
  setenv("RNET_SIM_SEED", "48", 1);
  IcePair p(host_path(true), host_path(false));
  // Gathering started: the controlling side emitted its description at once.
  ASSERT_FALSE(p.hp.out.empty());
  EXPECT_EQ(p.hp.out.front().kind, (uint32_t)RNET_SIGNAL_LOCAL_DESCRIPTION);
  EXPECT_TRUE(p.gp.out.empty());
  RNetSessionStats st;
  rnet_session_get_stats(p.host.get(), &st);
  EXPECT_STREQ(st.path_type, "pending");
  EXPECT_EQ(p.host->phase, 0);
  EXPECT_EQ(rnet_session_peer_disconnected(p.host.get(), 1), 0);  // still waiting for the link
  ASSERT_TRUE(p.run_until([&] { return p.running(); }, 15000));
  rnet_session_get_stats(p.host.get(), &st);
  EXPECT_EQ(st.ice_state, 4u);
  EXPECT_EQ(rnet_session_ice_state(p.host.get()), 4);
  EXPECT_STREQ(st.path_type, "host");
  EXPECT_EQ(std::string(st.local_address).rfind("127.0.0.1:", 0), 0u) << st.local_address;
  EXPECT_EQ(std::string(st.remote_address).rfind("127.0.0.1:", 0), 0u) << st.remote_address;

  const std::vector<uint8_t> blob = [] {
    std::vector<uint8_t> b(RNET_STATE_BLOB_MAX);
    uint32_t x = 48;
    for (uint8_t& v : b) v = (uint8_t)((x = x * 1664525u + 1013904223u) >> 24);
    return b;
  }();
  testing::internal::CaptureStderr();
  ASSERT_EQ(rnet_session_state_begin(p.host.get(), 1, 2, blob.data(), (uint32_t)blob.size()), 0);
  bool done = false;
  const uint64_t until = rnet_os_monotonic_ms() + 90000;
  while (!done && rnet_os_monotonic_ms() < until) {
    rnet_session_pump(p.host.get());
    rnet_session_pump(p.guest.get());
    done = rnet_session_state_take_ready(p.host.get(), nullptr, nullptr, nullptr, nullptr) &&
           rnet_session_state_take_ready(p.guest.get(), nullptr, nullptr, nullptr, nullptr);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  clear_sim_env();
  ASSERT_TRUE(done);
  EXPECT_NE(err.find(" (ice)\n"), std::string::npos);
  uint8_t op = 0, arg = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(rnet_session_state_take_ready(p.guest.get(), &op, &arg, &data, &size), 1);
  EXPECT_EQ(op, 1);
  EXPECT_EQ(arg, 2);
  ASSERT_EQ(size, blob.size());
  EXPECT_EQ(std::memcmp(data, blob.data(), size), 0);
}

// Neither side's first agent hears anything from the other (the test drops
// every signal until the emitting agent fell back), so both stall; after
// the stall limit each restarts relay-only through coturn and the two then
// connect over the relay and play.
TEST(RnetSessionIce, BothSidesFallBackToTheRelayAfterAStallAndThenPlay) {
  Coturn turn;
  ASSERT_TRUE(turn.usable()) << turn.why();
  clear_sim_env();
  clear_relay_env();
  setenv("RNET_ICE_RELAY_FALLBACK_MS", "2000", 1);
  testing::internal::CaptureStderr();
  const uint64_t t0 = rnet_os_monotonic_ms();
  IcePair p(with_turn(true, turn.port(), false), with_turn(false, turn.port(), false));
  std::vector<RNetSignal> to_guest, to_host;
  auto fell_back = [](RNetSession* s) { return rnet_ice_agent_relay_fallback_done(s->ice) != 0; };
  // Signals of a first agent are lost; those of a relay-only one wait until
  // the other side has fallen back too.
  p.hp.sink = [&](const RNetSignal& s) {
    if (fell_back(p.host.get())) to_guest.push_back(s);
  };
  p.gp.sink = [&](const RNetSignal& s) {
    if (fell_back(p.guest.get())) to_host.push_back(s);
  };
  auto deliver = [](std::vector<RNetSignal>& q, RNetSession* to) {
    if (!rnet_ice_agent_relay_fallback_done(to->ice)) return;
    std::vector<RNetSignal> batch;
    batch.swap(q);
    for (const RNetSignal& s : batch) {
      const RNetSignal r = as_remote(s);
      rnet_session_push_signal(to, &r);
    }
  };
  const uint64_t until = t0 + 20000;
  uint64_t fallback_ms = 0;
  while (rnet_os_monotonic_ms() < until &&
         (p.hp.published.size() < 60 || p.gp.published.size() < 60)) {
    frame(p.host.get());
    frame(p.guest.get());
    deliver(to_guest, p.guest.get());
    deliver(to_host, p.host.get());
    if (!fallback_ms && fell_back(p.host.get())) fallback_ms = rnet_os_monotonic_ms() - t0;
    rnet_os_sleep_micros(1000);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  clear_relay_env();
  EXPECT_GE(fallback_ms, 2000u);
  const std::string line = "rnet_ice: TURN fallback after host/STUN stall (2000ms) — restarting force_relay\n";
  const size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  const size_t second = err.find(line, first + 1);
  EXPECT_NE(second, std::string::npos) << "both sides fall back";
  EXPECT_EQ(err.find(line, second + 1), std::string::npos) << "each only once";
  EXPECT_EQ(err.find(Coturn::password()), std::string::npos);
  ASSERT_GE(p.hp.published.size(), 60u) << err;
  ASSERT_GE(p.gp.published.size(), 60u);
  for (size_t t = 0; t < 60; t++) EXPECT_EQ(p.hp.published[t], p.gp.published[t]) << t;
  EXPECT_EQ(path_of(p.host.get()), "relay");
  EXPECT_EQ(path_of(p.guest.get()), "relay");
}

// When the fallback fires, on the session clock: the stall limit for a link
// that is not up, the early limit when every remote candidate is private,
// each from the environment within its range, never with the switch off.
TEST(RnetSessionIce, RelayFallbackLimitsFollowTheEnvironment) {
  struct Case {
    const char* name;
    const char* fallback_ms;
    const char* private_ms;
    const char* off;
    bool private_remote;
    uint64_t fires_at;  // ms after the start; 0: never
    const char* line;
  };
  const char* kStall = "rnet_ice: TURN fallback after host/STUN stall (%llums) — restarting force_relay\n";
  const char* kEarly =
      "rnet_ice: TURN fallback with RFC1918-only remotes so far — restarting force_relay so both "
      "sides can gather typ relay (early=%llums stall=%llums)\n";
  const Case cases[] = {
      {"defaults", nullptr, nullptr, nullptr, false, 5000, kStall},
      {"stall out of range", "1000", nullptr, nullptr, false, 5000, kStall},
      {"stall 2000", "2000", nullptr, nullptr, false, 2000, kStall},
      {"stall not a number", "2s", nullptr, nullptr, false, 5000, kStall},
      {"private remotes, defaults", nullptr, nullptr, nullptr, true, 2500, kEarly},
      {"early capped by the stall", nullptr, "20000", nullptr, true, 5000, kEarly},
      {"early 1200, stall 3000", "3000", "1200", nullptr, true, 1200, kEarly},
      {"early below its range", nullptr, "999", nullptr, true, 2500, kEarly},
      {"switched off", nullptr, nullptr, "1", true, 0, kStall},
      {"switch beginning with 0", nullptr, nullptr, "0", false, 5000, kStall},
      {"switch empty", nullptr, nullptr, "", false, 5000, kStall},
  };
  clear_sim_env();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_relay_env();
    if (c.fallback_ms) setenv("RNET_ICE_RELAY_FALLBACK_MS", c.fallback_ms, 1);
    if (c.private_ms) setenv("RNET_ICE_RELAY_PRIVATE_MS", c.private_ms, 1);
    if (c.off) setenv("RNET_ICE_NO_RELAY_FALLBACK", c.off, 1);
    FakeClock clock;
    IcePlayer p;
    p.clock = &clock;
    p.slot = 1;
    SessionPtr s = make_ice(&p, 1, 2);
    // The waiting side: it gathers only on a description that never comes,
    // so its link is never up; the TURN server is never contacted.
    RNetIceConfig cfg = host_path(false);
    cfg.turn_host = "127.0.0.1";
    cfg.turn_port = 9;
    cfg.turn_user = "u";
    cfg.turn_pass = "p";
    const uint64_t start = clock.ms;
    ASSERT_EQ(rnet_session_start_ice(s.get(), &cfg), 0);
    if (c.private_remote) {
      RNetSignal cand{};
      cand.kind = RNET_SIGNAL_REMOTE_CANDIDATE;
      std::snprintf(cand.text, sizeof cand.text, "a=candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host");
      rnet_session_push_signal(s.get(), &cand);
    }
    testing::internal::CaptureStderr();
    const uint64_t before = c.fires_at ? c.fires_at - 1 : 61000;
    clock.ms = start + before;
    rnet_session_pump(s.get());
    const bool early = rnet_ice_agent_relay_fallback_done(s->ice) != 0;
    clock.ms = start + (c.fires_at ? c.fires_at : 120000);
    rnet_session_pump(s.get());
    const bool fired = rnet_ice_agent_relay_fallback_done(s->ice) != 0;
    clock.ms += 100000;
    rnet_session_pump(s.get());
    const std::string err = testing::internal::GetCapturedStderr();
    const uint64_t stall = c.fallback_ms && std::strcmp(c.fallback_ms, "2000") == 0   ? 2000
                           : c.fallback_ms && std::strcmp(c.fallback_ms, "3000") == 0 ? 3000
                                                                                      : 5000;
    char want[512];
    if (c.line == kEarly)
      std::snprintf(want, sizeof want, kEarly, (unsigned long long)c.fires_at,
                    (unsigned long long)stall);
    else
      std::snprintf(want, sizeof want, kStall, (unsigned long long)stall);
    EXPECT_FALSE(early);
    EXPECT_EQ(fired, c.fires_at != 0);
    if (c.fires_at) {
      const size_t at = err.find(want);
      EXPECT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find("rnet_ice: TURN fallback", at + 1), std::string::npos) << "only once";
      EXPECT_EQ(s->phase, 0);
      EXPECT_EQ(s->ice_start_ms, start + c.fires_at);
      EXPECT_EQ(rnet_ice_agent_is_force_relay(s->ice), 1);
    } else {
      EXPECT_EQ(err.find("TURN fallback"), std::string::npos) << err;
    }
  }
  clear_relay_env();

  // Without a TURN server, or relay-only from the start, there is nothing
  // to fall back to.
  for (bool turn : {false, true}) {
    FakeClock clock;
    IcePlayer p;
    p.clock = &clock;
    SessionPtr s = make_ice(&p, 1, 2);
    RNetIceConfig cfg = host_path(false);
    if (turn) {
      cfg.turn_host = "127.0.0.1";
      cfg.turn_port = 9;
      cfg.turn_user = "u";
      cfg.turn_pass = "p";
      cfg.force_relay = 1;
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(rnet_session_start_ice(s.get(), &cfg), 0);
    clock.ms += 120000;
    rnet_session_pump(s.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("TURN fallback"), std::string::npos) << err;
  }
}

// A link that came up over a direct path but never carried a datagram of
// the session restarts relay-only once the dead limit has passed since it
// came up; one that carried anything stays.
TEST(RnetSessionIce, ASilentDirectPathFallsBackAfterTheDeadLimit) {
  clear_sim_env();
  clear_relay_env();
  setenv("RNET_ICE_RELAY_DEAD_MS", "3000", 1);
  for (bool heard : {false, true}) {
    SCOPED_TRACE(heard ? "heard" : "silent");
    FakeClock clock;
    IcePlayer p;
    p.clock = &clock;
    SessionPtr s = make_ice(&p, 0, 2);
    RNetIceConfig cfg = host_path(true);
    cfg.turn_host = "127.0.0.1";
    cfg.turn_port = 9;  // gathers no relay candidate: the path is direct
    cfg.turn_user = "u";
    cfg.turn_pass = "p";
    ASSERT_EQ(rnet_session_start_ice(s.get(), &cfg), 0);
    // The far end is a bare agent: it answers connectivity checks and,
    // unless heard, never sends a datagram.
    rnet_test::SignalBox box;
    RNetIceConfig fc = host_path(false);
    RNetIceAgent* far = rnet_ice_agent_create(&fc, rnet_test::SignalBox::emit, &box);
    ASSERT_NE(far, nullptr);
    ASSERT_EQ(rnet_ice_agent_start_gathering(far), 0);
    auto exchange = [&] {
      rnet_session_pump(s.get());
      std::vector<RNetSignal> batch;
      batch.swap(p.out);
      for (const RNetSignal& sig : batch) {
        const RNetSignal r = as_remote(sig);
        rnet_ice_agent_push_signal(far, &r);
      }
      rnet_ice_agent_poll(far);
      batch.clear();
      batch.swap(box.pending);
      for (const RNetSignal& sig : batch) {
        const RNetSignal r = as_remote(sig);
        rnet_session_push_signal(s.get(), &r);
      }
    };
    uint64_t until = rnet_os_monotonic_ms() + 10000;
    while (rnet_os_monotonic_ms() < until && s->phase == 0) {
      exchange();
      rnet_os_sleep_micros(2000);
    }
    ASSERT_EQ(s->phase, 1);
    ASSERT_EQ(s->ice_connected_ms, clock.ms);
    if (heard) {
      const Bytes h = hello(1, 2, 2);
      until = rnet_os_monotonic_ms() + 5000;
      while (rnet_os_monotonic_ms() < until && s->last_valid_ms == 0) {
        rnet_ice_agent_send(far, h.data(), h.size());
        exchange();
        rnet_os_sleep_micros(2000);
      }
      ASSERT_NE(s->last_valid_ms, 0u);
    }
    testing::internal::CaptureStderr();
    clock.ms += 2999;
    rnet_session_pump(s.get());
    const bool before = rnet_ice_agent_relay_fallback_done(s->ice) != 0;
    clock.ms += 1;
    rnet_session_pump(s.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(before);
    EXPECT_EQ(rnet_ice_agent_relay_fallback_done(s->ice) != 0, !heard);
    EXPECT_EQ(err.find("TURN fallback") != std::string::npos, !heard) << err;
    if (!heard) {
      EXPECT_EQ(s->phase, 0);
      EXPECT_EQ(s->ice_connected_ms, 0u);
      EXPECT_EQ(path_of(s.get()), "pending");
    }
    rnet_ice_agent_destroy(far);
  }
  clear_relay_env();
}

// Link simulator: engagement and clamps from the environment, seeded loss,
// latency, the hold queue's overflow, and a transport receiving through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/socket.h"
#include "rnet/rnet.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Drives the link simulator through its four RNET_SIM_* environment variables and checks what it
// does by return codes, stderr lines and the clock. An Env value describes one environment, with a
// null field meaning the variable is absent, and set_env must apply it before the simulator is
// created. The tests then push datagrams in with rnet_netsim_hold and pull them out with
// rnet_netsim_due, while the last test lets a transport do both. Stderr capture has to span the
// destroy call wherever the closing counters are checked.
struct Env {
  const char* latency;
  const char* jitter;
  const char* loss;
  const char* seed;
};

void set_env(const Env& e) {
  auto put = [](const char* name, const char* v) {
    // Only null unsets; an empty string is still exported, so the table can test "set but empty"
    // apart from "not set".
    if (v)
      setenv(name, v, 1);
    else
      unsetenv(name);
  };
  put("RNET_SIM_LATENCY_MS", e.latency);
  put("RNET_SIM_JITTER_MS", e.jitter);
  put("RNET_SIM_LOSS_PCT", e.loss);
  put("RNET_SIM_SEED", e.seed);
}

class RnetSimTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so a configured latency or loss can't leak into later tests
  // of the process.
  void TearDown() override { set_env({nullptr, nullptr, nullptr, nullptr}); }
};

TEST_F(RnetSimTest, EngagementAndClampsFromTheEnvironment) {
  struct Row {
    Env env;
    bool engaged;
    // Substrings expected on stderr. An empty list is stricter: stderr must then be completely
    // silent.
    std::vector<std::string> lines;
  } rows[] = {
      {{nullptr, nullptr, nullptr, nullptr}, false, {}},
      {{"", "", "", ""}, false, {}},
      {{"abc", nullptr, "0", nullptr}, false, {}},
      {{nullptr, "50", nullptr, nullptr}, false, {}},  // jitter alone engages nothing
      {{"2000", nullptr, nullptr, nullptr},
       true,
       {"rnet: *** LINK SIMULATOR ENGAGED *** +2000ms recv delay, +/-0ms jitter, 0% loss (this "
        "side only; peer adds its own). held=0 dropped=0 overflow=0 queue=0/256\n"}},
      {{"2001", nullptr, nullptr, nullptr},
       false,
       {"rnet: RNET_SIM_LATENCY_MS=2001 exceeds the 2000 ms ceiling — refusing to engage (a hold "
        "that long is indistinguishable from a hung link)\n"}},
      {{nullptr, nullptr, "95", nullptr},
       true,
       {"rnet: RNET_SIM_LOSS_PCT=95 clamped to 90 — above that the handshakes never complete and "
        "the run measures nothing\n",
        "+0ms recv delay, +/-0ms jitter, 90% loss"}},
      {{"20", "50", nullptr, nullptr},
       true,
       {"rnet: RNET_SIM_JITTER_MS=50 clamped to the 20 ms latency (a wider spread would need "
        "negative delay)\n",
        "+20ms recv delay, +/-20ms jitter, 0% loss"}},
      {{"15ms", nullptr, nullptr, nullptr}, true, {"+15ms recv delay"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.env.latency ? r.env.latency : "-") + "/" +
                 (r.env.jitter ? r.env.jitter : "-") + "/" + (r.env.loss ? r.env.loss : "-"));
    set_env(r.env);
    CaptureStderr();
    RNetNetsim* sim = rnet_netsim_create();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(sim != nullptr, r.engaged);
    if (r.lines.empty()) {
      EXPECT_EQ(err, "");
    }
    for (const std::string& line : r.lines) EXPECT_THAT(err, HasSubstr(line));
    // GoogleTest allows one stderr capture at a time, so the creation output was collected before
    // this one starts. Destroy also runs for rows that did not engage, with a null pointer.
    CaptureStderr();
    rnet_netsim_destroy(sim);
    err = GetCapturedStderr();
    if (sim) {
      EXPECT_THAT(err, HasSubstr("rnet: link simulator released — held=0"));
    }
  }
}

// Which of n datagrams a simulator with loss and this seed drops.
std::vector<int> drop_pattern(const char* seed, int n) {
  set_env({nullptr, nullptr, "50", seed});
  CaptureStderr();
  RNetNetsim* sim = rnet_netsim_create();
  std::vector<int> taken;
  uint8_t d[20] = {1};
  uint8_t out[64];
  // If creation failed, the loop is skipped and the vector stays empty, which the caller's size
  // check of 200 reports.
  for (int i = 0; i < n && sim; i++) {
    // Without latency a kept datagram is held for 0 ms and due at once.
    int held = rnet_netsim_hold(sim, d, sizeof d, nullptr);
    int due = rnet_netsim_due(sim, out, sizeof out, nullptr);
    // Hold returns 1 for a dropped datagram as well as a queued one, so the due call tells them
    // apart: 0 means nothing was queued. It also empties the queue for the next round.
    taken.push_back(held && due == 0 ? 1 : 0);
  }
  rnet_netsim_destroy(sim);
  GetCapturedStderr();
  return taken;
}

// The specified generator: 32-bit xorshift 13/17/5, one step per draw.
std::vector<int> expected_drops(uint32_t x, int n, uint32_t pct) {
  std::vector<int> out;
  for (int i = 0; i < n; i++) {
    // Unsigned 32-bit arithmetic discards the bits shifted out. From seed 1234 the first step ends
    // at 332584831, whose remainder 31 is below 50, so the first datagram counts as dropped.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(x % 100 < pct ? 1 : 0);
  }
  return out;
}

TEST_F(RnetSimTest, LossFollowsTheSeed) {
  auto a = drop_pattern("1234", 200);
  ASSERT_EQ(a.size(), 200u);
  EXPECT_EQ(a, drop_pattern("1234", 200));
  EXPECT_EQ(a, expected_drops(1234, 200, 50));
  int dropped = 0;
  for (int x : a) dropped += x;
  // Wide bounds around the mean of 100. The seed is fixed, so the count is the same on every run.
  EXPECT_GT(dropped, 60);
  EXPECT_LT(dropped, 140);
  EXPECT_NE(a, drop_pattern("99", 200));
  // Seed 0 or a text without digits falls back to 0x5EED1234.
  auto fallback = expected_drops(0x5EED1234u, 200, 50);
  // Xorshift maps 0 to 0 forever, and 0 % 100 is below any nonzero percentage, so an unreplaced
  // zero seed would drop everything.
  EXPECT_EQ(drop_pattern("0", 200), fallback);
  EXPECT_EQ(drop_pattern("seed", 200), fallback);
  EXPECT_EQ(drop_pattern(nullptr, 200), fallback);
}

TEST_F(RnetSimTest, LatencyHoldsUntilDueAndKeepsTheSource) {
  set_env({"60", nullptr, nullptr, nullptr});
  CaptureStderr();
  RNetNetsim* sim = rnet_netsim_create();
  ASSERT_NE(sim, nullptr);
  RNetEndpoint src{};
  src.family = PLAT_AF_INET4;
  src.port_be = 0x3412;
  src.addr_be = 0x0100007F;
  uint8_t d[30];
  for (int i = 0; i < 30; i++) d[i] = (uint8_t)i;
  uint8_t out[RNET_DATAGRAM_MAX];
  RNetEndpoint got{};
  EXPECT_EQ(rnet_netsim_hold(sim, d, 0, &src), 0);     // empty: deliver now
  // The buffer has only 30 bytes, so this relies on the size being refused before anything is
  // copied.
  EXPECT_EQ(rnet_netsim_hold(sim, d, 1201, &src), 0);  // oversized: deliver now
  uint64_t t0 = plat_mono_ns();
  ASSERT_EQ(rnet_netsim_hold(sim, d, sizeof d, &src), 1);
  EXPECT_EQ(rnet_netsim_due(sim, out, sizeof out, &got), 0);
  int n = 0;
  // The two-second limit turns a datagram that never comes due into a failure instead of a hang.
  while ((n = rnet_netsim_due(sim, out, sizeof out, &got)) == 0 && plat_mono_ns() - t0 < 2000000000u)
    plat_sleep_ms(1);
  uint64_t waited = plat_mono_ns() - t0;
  ASSERT_EQ(n, 30);
  // One millisecond of slack below the configured 60; the upper bound is loose to tolerate a busy
  // machine.
  EXPECT_GE(waited, 59000000u);
  EXPECT_LT(waited, 1000000000u);
  EXPECT_EQ(0, std::memcmp(out, d, sizeof d));
  EXPECT_EQ(got.port_be, src.port_be);
  EXPECT_EQ(got.addr_be, src.addr_be);

  // A due datagram larger than the caller's buffer is lost with a line.
  ASSERT_EQ(rnet_netsim_hold(sim, d, sizeof d, nullptr), 1);
  plat_sleep_ms(65);
  EXPECT_EQ(rnet_netsim_due(sim, out, 10, nullptr), 0);
  EXPECT_EQ(rnet_netsim_due(sim, out, sizeof out, nullptr), 0);  // it is gone
  rnet_netsim_destroy(sim);
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("rnet: link simulator dropping a 30-byte datagram into a 10-byte "
                             "buffer — this is a caller bug, not simulated loss\n"));
  // The two refused datagrams are not counted as held, and the one lost to the small buffer is not
  // counted as dropped. The peak stays 1 because the first left before the second entered.
  EXPECT_THAT(err, HasSubstr("held=2 dropped=0 overflow=0 peak queue=1\n"));
}

TEST_F(RnetSimTest, FullQueueDeliversAtOnceWithAnOverflowLine) {
  set_env({"1000", nullptr, nullptr, nullptr});
  CaptureStderr();
  RNetNetsim* sim = rnet_netsim_create();
  ASSERT_NE(sim, nullptr);
  uint8_t d[8] = {};
  // Nothing calls rnet_netsim_due here, so the queue only fills; datagram 257 is the first to
  // overflow.
  for (int i = 0; i < RNET_NETSIM_SLOTS; i++) ASSERT_EQ(rnet_netsim_hold(sim, d, sizeof d, nullptr), 1);
  for (int i = 0; i < 50; i++) EXPECT_EQ(rnet_netsim_hold(sim, d, sizeof d, nullptr), 0);
  rnet_netsim_destroy(sim);
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("rnet: LINK SIMULATOR OVERFLOW — hold queue full at 256, delivering "
                             "undelayed (total 1). Timings in this run are NOT the configured "
                             "ones.\n"));
  // The overflow line is caused by received traffic and is rate-limited.
  size_t lines = 0;
  // Stepping one past each hit keeps find from returning the same match again.
  for (size_t at = 0; (at = err.find("LINK SIMULATOR OVERFLOW", at)) != std::string::npos; at++)
    lines++;
  EXPECT_LE(lines, 5u);
  // Rate limiting affects only the printed lines; the closing counter still shows all 50
  // overflows.
  EXPECT_THAT(err, HasSubstr("held=256 dropped=0 overflow=50 peak queue=256\n"));
}

TEST_F(RnetSimTest, TransportReceivesThroughTheSimulator) {
  set_env({"40", nullptr, nullptr, nullptr});
  CaptureStderr();
  RNetTransport t;
  rnet_transport_init(&t);
  // Port 0 lets the system choose a free port, which is why the bound address is read back below.
  ASSERT_EQ(rnet_transport_start_lan(&t, "127.0.0.1:0", nullptr), 0);
  PlatSockAddr4 local{};
  ASSERT_EQ(plat_sock_local_addr(t.socket, &local), 0);
  RNetEndpoint self;
  // Copies raw bytes, so both address structs must keep the same layout.
  std::memcpy(&self, &local, sizeof self);

  RNetSocket peer = rnet_os_socket_create_dgram();
  RNetEndpoint any;
  ASSERT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", 0, &any), 0);
  ASSERT_EQ(rnet_os_bind(peer, &any), 0);
  uint8_t d[18];
  int len = rnet_proto_encode_ready(d, sizeof d, 0x524E4554u, 5, 1);
  ASSERT_EQ(len, 18);
  uint64_t t0 = plat_mono_ns();
  ASSERT_EQ(rnet_os_sendto(peer, d, (size_t)len, &self), len);
  // Waits until the datagram has reached the socket; otherwise the 0 from the first receive could
  // mean "not arrived" rather than "held".
  ASSERT_EQ(rnet_os_poll_recv(t.socket, 2000), 1);

  uint8_t buf[RNET_DATAGRAM_MAX];
  EXPECT_EQ(rnet_transport_recv(&t, buf, sizeof buf), 0);  // held
  EXPECT_NE(t.sim, nullptr);
  int n = 0;
  while ((n = rnet_transport_recv(&t, buf, sizeof buf)) == 0 && plat_mono_ns() - t0 < 2000000000u)
    plat_sleep_ms(1);
  ASSERT_EQ(n, len);
  EXPECT_GE(plat_mono_ns() - t0, 39000000u);
  EXPECT_EQ(0, std::memcmp(buf, d, (size_t)len));
  // The held datagram kept its source, so the learning peer can be accepted.
  ASSERT_TRUE(t.pending_valid);
  rnet_transport_accept_pending_peer(&t);
  EXPECT_TRUE(t.peer_known);

  // Shutdown must come before the capture is read, since the release line is printed when the
  // transport's simulator goes away.
  rnet_transport_shutdown(&t);
  EXPECT_EQ(t.sim, nullptr);
  EXPECT_FALSE(t.sim_created);
  rnet_os_socket_destroy(&peer);
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("LINK SIMULATOR ENGAGED *** +40ms"));
  EXPECT_THAT(err, HasSubstr("link simulator released — held=1"));
}

}  // namespace

// ICE agent and ICE latency link: two agents in one process on 127.0.0.1
// (host candidates, and relay-only through a local coturn), the agent's
// queues and signal handling, description stripping, remote candidate
// classification and the limits on what a peer's signals may carry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rnet/rnet.h"
#include "rnet/rnet_ice_internal.h"
#include "rnet_nat_support.h"

namespace {

using rnet_test::Coturn;
using rnet_test::SignalBox;

// Runs ICE agents and latency links without a signalling server: whatever one side emits collects
// in a SignalBox, and the test relabels it and pushes it into the other side. A pair is created,
// started, and then polled and forwarded in turn until both report a connected state, after which
// datagrams can flow. Single-agent tests instead inject datagrams and candidates through the
// rnet_ice_test_ hooks, or push handmade signals, to reach limits that a real peer would rarely
// hit. Waiting loops end at a monotonic deadline, so a broken connection fails instead of hanging.
// The relay tests are skipped where coturn is not installed.
RNetIceConfig host_only(bool controlling) {
  RNetIceConfig c{};
  c.bind_address = "127.0.0.1";
  c.controlling = controlling ? 1 : 0;
  return c;
}

// Text longer than the signal's array is cut by snprintf without notice, so a test that depends on
// a long text has to check its length first.
RNetSignal signal_of(uint32_t kind, const char* text, uint8_t flag = 0) {
  RNetSignal s{};
  s.kind = kind;
  s.flag = flag;
  std::snprintf(s.text, sizeof s.text, "%s", text);
  return s;
}

// Hands every signal an agent emitted to the other one: local description
// becomes remote description, local candidate becomes remote candidate.
void forward(SignalBox& from, RNetIceAgent* to) {
  std::vector<RNetSignal> batch;
  // Swapping empties the box, so each signal is delivered only once however often this is called.
  batch.swap(from.pending);
  for (RNetSignal s : batch) {
    // The loop works on copies, so the kind can be changed before the push. Other kinds pass
    // through as they are.
    if (s.kind == RNET_SIGNAL_LOCAL_DESCRIPTION) s.kind = RNET_SIGNAL_REMOTE_DESCRIPTION;
    else if (s.kind == RNET_SIGNAL_LOCAL_CANDIDATE) s.kind = RNET_SIGNAL_REMOTE_CANDIDATE;
    rnet_ice_agent_push_signal(to, &s);
  }
}

bool connected(RNetIceAgent* a) {
  // States 3 and 4 are "connected" and "completed" in the name table checked further down; both
  // count as up.
  const int s = rnet_ice_agent_state(a);
  return s == 3 || s == 4;
}

// Pumps both agents until both are connected (bounded).
bool connect_pair(RNetIceAgent* a, SignalBox& box_a, RNetIceAgent* b, SignalBox& box_b, uint64_t budget_ms) {
  const uint64_t until = rnet_os_monotonic_ms() + budget_ms;
  while (rnet_os_monotonic_ms() < until) {
    // Polling comes before forwarding because local candidates wait in the agent's queue until a
    // poll hands them to the callback. This way they reach the other side in the same round.
    rnet_ice_agent_poll(a);
    rnet_ice_agent_poll(b);
    forward(box_a, b);
    forward(box_b, a);
    if (connected(a) && connected(b)) return true;
    rnet_os_sleep_micros(5000);
  }
  return false;
}

bool wait_datagram(RNetIceAgent* a, char* buf, size_t cap, size_t* n, uint64_t budget_ms) {
  const uint64_t until = rnet_os_monotonic_ms() + budget_ms;
  while (rnet_os_monotonic_ms() < until) {
    // Zero means a datagram was taken; an empty queue gives -1, so the loop sleeps briefly and
    // tries again.
    if (rnet_ice_agent_recv(a, buf, cap, n) == 0) return true;
    rnet_os_sleep_micros(2000);
  }
  return false;
}

// The transport's ICE seam, as a session wires it to its agent.
int seam_send(void* ctx, const void* data, size_t length) {
  // The context pointer handed to rnet_transport_start_ice comes back here, so it must be the
  // agent itself.
  return rnet_ice_agent_send(static_cast<RNetIceAgent*>(ctx), data, length);
}
int seam_recv(void* ctx, void* buf, size_t cap, size_t* out_length) {
  // Reports success as 0 and the size through out_length, unlike rnet_transport_recv, which
  // returns the size.
  return rnet_ice_agent_recv(static_cast<RNetIceAgent*>(ctx), buf, cap, out_length);
}

TEST(RnetIceAgent, TwoHostAgentsConnectAndEchoThroughTheTransportSeam) {
  SignalBox box_a, box_b;
  RNetIceConfig ca = host_only(true), cb = host_only(false);
  RNetIceAgent* a = rnet_ice_agent_create(&ca, SignalBox::emit, &box_a);
  RNetIceAgent* b = rnet_ice_agent_create(&cb, SignalBox::emit, &box_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  ASSERT_EQ(rnet_ice_agent_start_gathering(b), 0);
  // The controlling side emits its description at once; the other waits.
  ASSERT_FALSE(box_a.pending.empty());
  EXPECT_EQ(box_a.pending.front().kind, (uint32_t)RNET_SIGNAL_LOCAL_DESCRIPTION);
  EXPECT_TRUE(box_b.pending.empty());
  // The description checked above is still in box_a. The first forward delivers it to the waiting
  // agent, which can only then begin to gather.
  ASSERT_TRUE(connect_pair(a, box_a, b, box_b, 10000)) << rnet_ice_agent_state(a) << " " << rnet_ice_agent_state(b);

  char type[16], local[64], remote[64];
  ASSERT_EQ(rnet_ice_agent_selected_info(a, type, sizeof type, local, sizeof local, remote, sizeof remote), 0);
  EXPECT_STREQ(type, "host");
  // A match of rfind at position 0 means the text begins with the prefix; the port after it varies
  // from run to run.
  EXPECT_EQ(std::string(local).rfind("127.0.0.1:", 0), 0u) << local;
  EXPECT_EQ(std::string(remote).rfind("127.0.0.1:", 0), 0u) << remote;

  RNetTransport ta, tb;
  rnet_transport_init(&ta);
  rnet_transport_init(&tb);
  ASSERT_EQ(rnet_transport_start_ice(&ta, seam_send, seam_recv, a), 0);
  ASSERT_EQ(rnet_transport_start_ice(&tb, seam_send, seam_recv, b), 0);
  const char hello[] = "hello over ice";
  // The size includes the terminator, 15 bytes for 14 characters, so the received buffer can be
  // compared as a string.
  ASSERT_EQ(rnet_transport_send(&ta, hello, sizeof hello), (int)sizeof hello);
  char buf[64];
  int n = 0;
  for (uint64_t until = rnet_os_monotonic_ms() + 3000; n <= 0 && rnet_os_monotonic_ms() < until;) {
    n = rnet_transport_recv(&tb, buf, sizeof buf);
    if (n <= 0) rnet_os_sleep_micros(2000);
  }
  ASSERT_EQ(n, (int)sizeof hello);
  EXPECT_STREQ(buf, hello);
  ASSERT_EQ(rnet_transport_send(&tb, buf, (size_t)n), n);  // echo back
  size_t got = 0;
  // The echo is read straight from the agent, which shows that the transport adds no framing of
  // its own to the datagram.
  ASSERT_TRUE(wait_datagram(a, buf, sizeof buf, &got, 3000));
  EXPECT_EQ(got, sizeof hello);
  EXPECT_STREQ(buf, hello);
  // The transports go first because their seam still points at the agents.
  rnet_transport_shutdown(&ta);
  rnet_transport_shutdown(&tb);
  rnet_ice_agent_destroy(a);
  rnet_ice_agent_destroy(b);
}

TEST(RnetIceAgent, RelayOnlyAgentsThroughLocalCoturnSelectARelayPairAndNeverLogThePassword) {
  Coturn turn;
  // A missing coturn skips the test, but one that is installed and does not work is a failure.
  if (!turn.installed()) GTEST_SKIP() << turn.why();
  ASSERT_TRUE(turn.usable()) << turn.why();
  RNetIceConfig c{};
  c.turn_host = "127.0.0.1";
  c.turn_port = turn.port();
  c.turn_user = Coturn::user();
  c.turn_pass = Coturn::password();
  c.bind_address = "127.0.0.1";
  c.force_relay = 1;
  SignalBox box_a, box_b;
  // Capture starts before the agents exist, so the password search also covers what creation and
  // gathering log.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  RNetIceConfig ca = c, cb = c;
  ca.controlling = 1;
  RNetIceAgent* a = rnet_ice_agent_create(&ca, SignalBox::emit, &box_a);
  RNetIceAgent* b = rnet_ice_agent_create(&cb, SignalBox::emit, &box_b);
  // The outcome is kept rather than asserted here, since a failed ASSERT would return with both
  // output streams still captured.
  bool ok = a && b && rnet_ice_agent_start_gathering(a) == 0 && rnet_ice_agent_start_gathering(b) == 0;
  // Every local signal of a relay-only agent is free of non-relay candidates.
  bool only_relay = true;
  auto check_box = [&](const SignalBox& box) {
    for (const RNetSignal& s : box.pending) {
      if (s.kind == RNET_SIGNAL_LOCAL_CANDIDATE && !std::strstr(s.text, " typ relay")) only_relay = false;
      if (s.kind == RNET_SIGNAL_LOCAL_DESCRIPTION) {
        // Starting one character past each hit lets the search move on to the next candidate. The
        // last line may lack a newline, in which case it runs to the end of the text.
        for (const char* p = s.text; (p = std::strstr(p, "candidate:")) != nullptr; ++p) {
          const char* eol = std::strchr(p, '\n');
          std::string line(p, eol ? (size_t)(eol - p) : std::strlen(p));
          if (line.find(" typ relay") == std::string::npos) only_relay = false;
        }
      }
    }
  };
  bool up = false;
  if (ok) {
    const uint64_t until = rnet_os_monotonic_ms() + 15000;
    while (rnet_os_monotonic_ms() < until && !up) {
      rnet_ice_agent_poll(a);
      rnet_ice_agent_poll(b);
      // The boxes must be checked before they are forwarded, because forwarding empties them.
      check_box(box_a);
      check_box(box_b);
      forward(box_a, b);
      forward(box_b, a);
      up = connected(a) && connected(b);
      if (!up) rnet_os_sleep_micros(5000);
    }
  }
  char type[16] = "", local[64] = "";
  if (up) rnet_ice_agent_selected_info(a, type, sizeof type, local, sizeof local, nullptr, 0);
  // Both captures end before the first assertion, so a failure message can reach the console.
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  EXPECT_NE(err.find("rnet_ice: force_relay — strip non-relay from SDP/trickle"), std::string::npos) << err;
  EXPECT_EQ(err.find(Coturn::password()), std::string::npos);
  EXPECT_EQ(out.find(Coturn::password()), std::string::npos);
  EXPECT_TRUE(only_relay);
  ASSERT_TRUE(up) << err;
  EXPECT_STREQ(type, "relay");
  EXPECT_TRUE(rnet_ice_agent_has_turn(a));
  const char ping[] = "via relay";
  ASSERT_EQ(rnet_ice_agent_send(a, ping, sizeof ping), (int)sizeof ping);
  char buf[32];
  size_t n = 0;
  ASSERT_TRUE(wait_datagram(b, buf, sizeof buf, &n, 3000));
  EXPECT_STREQ(buf, ping);
  rnet_ice_agent_destroy(a);
  rnet_ice_agent_destroy(b);
}

TEST(RnetIceAgent, LatencyLinksMeasureOverHostPathAndReportThePath) {
  SignalBox box_a, box_b;
  RNetIceConfig ca = host_only(true), cb = host_only(false);
  RNetIceRtt* a = nullptr;
  RNetIceRtt* b = nullptr;
  ASSERT_EQ(rnet_ice_rtt_open(&a, &ca, SignalBox::emit, &box_a), 0);
  ASSERT_EQ(rnet_ice_rtt_open(&b, &cb, SignalBox::emit, &box_b), 0);
  char path[16];
  // Before any pumping the link has no selected pair, so the path reads "pending" and the latency
  // is -1.
  rnet_ice_rtt_selected_path(a, path, sizeof path);
  EXPECT_STREQ(path, "pending");
  EXPECT_EQ(rnet_ice_rtt_ms(a), -1);
  // Does the same relabelling as forward(), but pushes into a latency link instead of an agent.
  auto carry = [](SignalBox& from, RNetIceRtt* to) {
    std::vector<RNetSignal> batch;
    batch.swap(from.pending);
    for (RNetSignal s : batch) {
      if (s.kind == RNET_SIGNAL_LOCAL_DESCRIPTION) s.kind = RNET_SIGNAL_REMOTE_DESCRIPTION;
      else if (s.kind == RNET_SIGNAL_LOCAL_CANDIDATE) s.kind = RNET_SIGNAL_REMOTE_CANDIDATE;
      rnet_ice_rtt_push_signal(to, &s);
    }
  };
  const uint64_t until = rnet_os_monotonic_ms() + 10000;
  // Each link measures for itself, so the loop runs until neither reports the -1 that means no
  // result yet. Zero is a valid latency on loopback.
  while (rnet_os_monotonic_ms() < until && (rnet_ice_rtt_ms(a) < 0 || rnet_ice_rtt_ms(b) < 0)) {
    rnet_ice_rtt_pump(a);
    rnet_ice_rtt_pump(b);
    carry(box_a, b);
    carry(box_b, a);
    rnet_os_sleep_micros(3000);
  }
  EXPECT_GE(rnet_ice_rtt_ms(a), 0);
  EXPECT_GE(rnet_ice_rtt_ms(b), 0);
  EXPECT_LT(rnet_ice_rtt_ms(a), 500);
  rnet_ice_rtt_selected_path(a, path, sizeof path);
  EXPECT_STREQ(path, "host");
  // Closing takes the address of the pointer and sets it to null, and a null link then reads as
  // "none".
  rnet_ice_rtt_close(&a);
  rnet_ice_rtt_close(&b);
  EXPECT_EQ(a, nullptr);
  rnet_ice_rtt_selected_path(nullptr, path, sizeof path);
  EXPECT_STREQ(path, "none");
}

TEST(RnetIceAgent, QueuesDropTheirOldestEntryAndRefuseOversizeDatagrams) {
  RNetIceConfig c = host_only(false);
  SignalBox box;
  RNetIceAgent* a = rnet_ice_agent_create(&c, SignalBox::emit, &box);
  ASSERT_NE(a, nullptr);
  // The first byte numbers each datagram. The queue holds 64, so the 65th pushes out number 0 and
  // number 1 becomes the oldest.
  for (int i = 0; i < 65; ++i) {
    uint8_t d[4] = {(uint8_t)i, 1, 2, 3};
    rnet_ice_test_deliver(a, d, sizeof d);
  }
  std::vector<uint8_t> big(2049, 7);
  // One byte over the accepted size of 2048. Had it been queued, it would have pushed out number 1
  // as well, and the next read would return 2.
  rnet_ice_test_deliver(a, big.data(), big.size());
  uint8_t buf[4];
  size_t n = 99;
  ASSERT_EQ(rnet_ice_agent_recv(a, buf, sizeof buf, &n), 0);
  EXPECT_EQ(buf[0], 1);  // the first of 65 was discarded
  int left = 1;
  // A read into two bytes still consumes the whole four-byte datagram. One was read above and 63
  // are left, which makes 64.
  while (rnet_ice_agent_recv(a, buf, 2, &n) == 0) {
    EXPECT_EQ(n, 2u);  // cut to the capacity
    ++left;
  }
  EXPECT_EQ(left, 64);
  // The read that found the queue empty also reset the length.
  EXPECT_EQ(n, 0u);

  // Candidates have a smaller queue of 32, so number 0 of these 33 is lost.
  for (int i = 0; i < 33; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "a=candidate:%d 1 UDP 1 127.0.0.1 %d typ host", i, 4000 + i);
    rnet_ice_test_local_candidate(a, line);
  }
  rnet_ice_agent_poll(a);
  ASSERT_EQ(box.pending.size(), 32u);
  // The space after the number keeps candidate 10 and its like from matching.
  EXPECT_NE(std::strstr(box.pending.front().text, "candidate:1 "), nullptr);
  rnet_ice_agent_destroy(a);
}

TEST(RnetIceAgent, SendOutsideConnectedStatesFailsAndStateNamesAreFixed) {
  RNetIceConfig c = host_only(true);
  RNetIceAgent* a = rnet_ice_agent_create(&c, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rnet_ice_agent_send(a, "x", 1), -1);
  EXPECT_EQ(rnet_ice_agent_start_gathering(a), 0);  // a null callback drops signals
  EXPECT_EQ(rnet_ice_agent_send(a, "x", 1), -1);
  // Filled beforehand to show that the failing call still overwrites the buffer with "unknown".
  char type[16] = "x";
  EXPECT_LT(rnet_ice_agent_selected_info(a, type, sizeof type, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(type, "unknown");
  EXPECT_EQ(rnet_ice_agent_restart_force_relay(a), -1);  // no TURN server
  rnet_ice_agent_destroy(a);
  const char* names[] = {"idle", "gathering", "connecting", "connected", "completed", "failed", "unknown"};
  // Index 6 is one past the last real state and must give the fallback name.
  for (int i = 0; i <= 6; ++i) EXPECT_STREQ(rnet_ice_state_name(i), names[i]);
  EXPECT_EQ(rnet_ice_agent_state(nullptr), 0);
  EXPECT_EQ(rnet_ice_agent_create(nullptr, nullptr, nullptr), nullptr);
}

TEST(RnetIceAgent, StrippingKeepsRelayCandidatesAndNormalisesLineEnds) {
  const char* in =
      "v=0\r\na=ice-ufrag:abcd\r\na=candidate:1 1 UDP 1 10.0.0.2 5000 typ host\r\n"
      "  candidate:2 1 UDP 1 203.0.113.9 6000 typ relay raddr 0.0.0.0 rport 0\r\n"
      "\r\na=candidate:3 1 UDP 1 198.51.100.1 7000 typ srflx\r\na=end typ relay\r\n";
  char out[4096];
  ASSERT_EQ(rnet_ice_sdp_strip_non_relay(in, out, sizeof out), 0);
  // The host and srflx lines go. The relay line stays with its indent although it has no "a=", and
  // the last line stays because it is no candidate at all. The empty line survives, and each CRLF
  // becomes a single newline.
  EXPECT_STREQ(out,
               "v=0\na=ice-ufrag:abcd\n  candidate:2 1 UDP 1 203.0.113.9 6000 typ relay raddr 0.0.0.0 rport 0\n"
               "\na=end typ relay\n");
  // 5000 characters cannot fit the 4096-byte output, and the call fails instead of returning a cut
  // description.
  std::string huge(5000, 'x');
  EXPECT_EQ(rnet_ice_sdp_strip_non_relay(huge.c_str(), out, sizeof out), -1);
}

TEST(RnetIceAgent, RemoteCandidatesAreClassifiedAndBounded) {
  RNetIceConfig c = host_only(true);
  RNetIceAgent* a = rnet_ice_agent_create(&c, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  // With no remote candidate seen yet the answer is 0, so "only private" needs at least one
  // candidate.
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 0);
  for (const char* ip : {"10.0.0.5", "172.31.1.1", "192.168.1.9"}) {
    char line[128];
    std::snprintf(line, sizeof line, "a=candidate:1 1 UDP 2015363327 %s 40000 typ host", ip);
    RNetSignal s = signal_of(RNET_SIGNAL_REMOTE_CANDIDATE, line);
    rnet_ice_agent_push_signal(a, &s);
  }
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 1);
  RNetSignal named = signal_of(RNET_SIGNAL_REMOTE_CANDIDATE, "candidate:1 1 UDP 1 peer.example 40000 typ host");
  rnet_ice_agent_push_signal(a, &named);
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 1);  // a host name is never public
  // Shared address space counts as not private here, so a single such candidate turns the answer
  // back to 0.
  RNetSignal cgnat = signal_of(RNET_SIGNAL_REMOTE_CANDIDATE, "candidate:1 1 UDP 1 100.64.0.1 40000 typ host");
  rnet_ice_agent_push_signal(a, &cgnat);
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 0);
  rnet_ice_agent_destroy(a);

  // A peer cannot hand the library overlong lines, endless candidates, or
  // text without an end.
  a = rnet_ice_agent_create(&c, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  std::string longline = "candidate:1 1 UDP 1 10.0.0.1 40000 typ host " + std::string(300, 'x');
  RNetSignal lng = signal_of(RNET_SIGNAL_REMOTE_CANDIDATE, longline.c_str());
  rnet_ice_agent_push_signal(a, &lng);
  // The address in the overlong line is private, so counting it would have given 1.
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 0);  // not even counted
  // These 40 use up the agent's allowance. The public candidate that follows would turn the answer
  // to 0 if it were taken.
  for (int i = 0; i < 40; ++i) {
    RNetSignal s = signal_of(RNET_SIGNAL_REMOTE_CANDIDATE, "candidate:1 1 UDP 1 10.0.0.7 40000 typ host");
    rnet_ice_agent_push_signal(a, &s);
  }
  RNetSignal pub = signal_of(RNET_SIGNAL_REMOTE_CANDIDATE, "candidate:1 1 UDP 1 203.0.113.7 40000 typ host");
  rnet_ice_agent_push_signal(a, &pub);
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 1);  // the 41st was refused
  RNetSignal unterminated{};
  unterminated.kind = RNET_SIGNAL_REMOTE_DESCRIPTION;
  // No byte of the text is zero, so reading it must be bounded by the array size.
  std::memset(unterminated.text, 'v', sizeof unterminated.text);
  rnet_ice_agent_push_signal(a, &unterminated);
  rnet_ice_agent_destroy(a);

  // A description with more candidate lines than an agent takes is refused
  // whole: the waiting agent does not gather on it.
  SignalBox box;
  RNetIceConfig waiting = host_only(false);
  a = rnet_ice_agent_create(&waiting, SignalBox::emit, &box);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  std::string desc = "m=application 0 ICE/SDP\nc=IN IP4 0.0.0.0\na=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n";
  for (int i = 0; i < 33; ++i) desc += "a=candidate:" + std::to_string(i) + " 1 UDP 1 10.0.0.1 " + std::to_string(5000 + i) + " typ host\n";
  // Makes sure signal_of does not cut the text, which would reduce the number of candidate lines
  // and test something else.
  ASSERT_LT(desc.size(), sizeof(RNetSignal::text));
  RNetSignal many = signal_of(RNET_SIGNAL_REMOTE_DESCRIPTION, desc.c_str());
  rnet_ice_agent_push_signal(a, &many);
  // A waiting agent that accepts a description gathers and emits its own, so an empty box shows
  // the refusal.
  EXPECT_TRUE(box.pending.empty());
  rnet_ice_agent_destroy(a);
}

TEST(RnetIceAgent, SecondRemoteDescriptionAdoptsRelayOnlyOnceAndIsRateLimited) {
  // Relay settings are needed because an agent without a TURN server cannot switch to relay-only.
  RNetIceConfig c = host_only(false);
  c.turn_host = "127.0.0.1";
  c.turn_port = 9;  // never contacted by this test's assertions
  c.turn_user = "u";
  c.turn_pass = "p";
  SignalBox box_peer, box;
  RNetIceConfig pc = host_only(true);
  RNetIceAgent* peer = rnet_ice_agent_create(&pc, SignalBox::emit, &box_peer);
  RNetIceAgent* a = rnet_ice_agent_create(&c, SignalBox::emit, &box);
  ASSERT_NE(peer, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(rnet_ice_agent_start_gathering(peer), 0);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  ASSERT_FALSE(box_peer.pending.empty());
  // The peer's one description is replayed three times: first as the offer to answer, then as a
  // restart, then as a repeat that comes too soon.
  RNetSignal desc = box_peer.pending.front();
  desc.kind = RNET_SIGNAL_REMOTE_DESCRIPTION;
  rnet_ice_agent_push_signal(a, &desc);
  ASSERT_EQ(box.pending.size(), 1u);  // gathered on the remote description
  EXPECT_EQ(rnet_ice_agent_is_force_relay(a), 0);
  // Leaves a datagram in the receive ring so that the restart can be seen to discard it.
  rnet_ice_test_deliver(a, "z", 1);

  testing::internal::CaptureStderr();
  // An agent that has already applied a description takes another one as the peer's ICE restart,
  // and with TURN configured it goes relay-only.
  rnet_ice_agent_push_signal(a, &desc);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet_ice: peer ICE restart — adopting force_relay"), std::string::npos) << err;
  EXPECT_EQ(rnet_ice_agent_is_force_relay(a), 1);
  EXPECT_EQ(rnet_ice_agent_relay_fallback_done(a), 1);
  char b1[4];
  size_t n = 0;
  EXPECT_EQ(rnet_ice_agent_recv(a, b1, sizeof b1, &n), -1);  // the ring was emptied
  EXPECT_EQ(box.pending.size(), 2u);  // the new description was applied and answered

  // An immediate third description is throttled: nothing is re-created.
  testing::internal::CaptureStderr();
  rnet_ice_agent_push_signal(a, &desc);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(box.pending.size(), 2u);
  EXPECT_NE(err.find("description ignored"), std::string::npos) << err;
  EXPECT_EQ(err.find("adopting"), std::string::npos);
  // Adopting relay after the peer's restart used up the single fallback, so asking for it locally
  // is refused too.
  EXPECT_EQ(rnet_ice_agent_restart_force_relay(a), -1);  // the fallback was used
  rnet_ice_agent_destroy(a);
  rnet_ice_agent_destroy(peer);
}

TEST(RnetIceAgent, LatencyLinkFallsBackToRelayOnceAfterThreeAndAHalfSeconds) {
  Coturn turn;
  if (!turn.installed()) GTEST_SKIP() << turn.why();
  ASSERT_TRUE(turn.usable()) << turn.why();
  RNetIceConfig with_turn = host_only(true);
  with_turn.turn_host = "127.0.0.1";
  with_turn.turn_port = turn.port();
  with_turn.turn_user = Coturn::user();
  with_turn.turn_pass = Coturn::password();
  // Two links that must not restart run beside the eligible one: this one is relay-only from the
  // start, and the next has no TURN server.
  RNetIceConfig already_relay = with_turn;
  already_relay.force_relay = 1;
  RNetIceConfig no_turn = host_only(true);
  SignalBox b1, b2, b3;  // nobody answers: no link ever connects
  RNetIceRtt *a = nullptr, *r = nullptr, *n = nullptr;
  testing::internal::CaptureStderr();
  ASSERT_EQ(rnet_ice_rtt_open(&a, &with_turn, SignalBox::emit, &b1), 0);
  ASSERT_EQ(rnet_ice_rtt_open(&r, &already_relay, SignalBox::emit, &b2), 0);
  ASSERT_EQ(rnet_ice_rtt_open(&n, &no_turn, SignalBox::emit, &b3), 0);
  const uint64_t start = rnet_os_monotonic_ms();
  size_t descriptions_before = 0;
  // The comparison adds 1 for a description and 0 for other signals.
  for (const RNetSignal& s : b1.pending) descriptions_before += s.kind == RNET_SIGNAL_LOCAL_DESCRIPTION;
  std::string before_deadline;
  while (rnet_os_monotonic_ms() - start < 4200) {
    rnet_ice_rtt_pump(a);
    rnet_ice_rtt_pump(r);
    rnet_ice_rtt_pump(n);
    // Sampling stops 200 ms short of the 3.5-second deadline so that a slow pump cannot blur the
    // result. The first path other than "pending" is kept for the check at the end.
    if (rnet_os_monotonic_ms() - start < 3300 && before_deadline.empty()) {
      char path[16];
      rnet_ice_rtt_selected_path(a, path, sizeof path);
      if (std::strcmp(path, "pending") != 0) before_deadline = path;
    }
    rnet_os_sleep_micros(20000);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string marker = "auto TURN fallback";
  const size_t first = err.find(marker);
  ASSERT_NE(first, std::string::npos) << err;
  // All three links log to the same captured stream, so a second marker from any of them would be
  // found here.
  EXPECT_EQ(err.find(marker, first + 1), std::string::npos) << "only one restart, only on the link with TURN";
  EXPECT_EQ(err.find(Coturn::password()), std::string::npos);
  size_t descriptions_after = 0;
  for (const RNetSignal& s : b1.pending) descriptions_after += s.kind == RNET_SIGNAL_LOCAL_DESCRIPTION;
  EXPECT_EQ(descriptions_after, descriptions_before + 1);  // the relay-only agent gathered again
  bool relay_only = true;
  bool after_restart = false;
  for (const RNetSignal& s : b1.pending) {
    // Counts down the descriptions from before the restart. With one of them, the first compares 1
    // with 0 and leaves 0, and the second matches and sets the flag. The count is used up here, so
    // it has to be compared with descriptions_after first.
    if (s.kind == RNET_SIGNAL_LOCAL_DESCRIPTION && descriptions_before-- == 0) after_restart = true;
    // Host candidates emitted before the restart are legitimate, so only those after the new
    // description are checked.
    if (after_restart && s.kind == RNET_SIGNAL_LOCAL_CANDIDATE && !std::strstr(s.text, " typ relay")) relay_only = false;
  }
  EXPECT_TRUE(relay_only);
  char path[16];
  rnet_ice_rtt_selected_path(a, path, sizeof path);
  EXPECT_STREQ(path, "pending");
  // Falling back does not invent a result: with no peer the link still has no measurement.
  EXPECT_EQ(rnet_ice_rtt_ms(a), -1);
  EXPECT_TRUE(before_deadline.empty()) << before_deadline;
  rnet_ice_rtt_close(&a);
  rnet_ice_rtt_close(&r);
  rnet_ice_rtt_close(&n);
}

}  // namespace

// UDP latency probe: a measurement against a responder in the test that
// delays its reply by 100 ms, two probes answering each other and adopting
// their first pinging sender, reply parsing (future and old timestamps,
// malformed and oversize datagrams) and the one-shot measurement.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "rnet/rnet.h"

namespace {

// These tests talk to a latency probe over loopback with hand-written datagrams. A ping carries a
// timestamp, the other side sends it back in a pong, and the round trip is the time passed since
// that stamp. A plain socket plays the remote side, and a responder thread adds a known delay. The
// probe does its receiving and answering inside the pump calls, so each test sends, waits briefly
// and then pumps.
uint16_t port_of(RNetSocket s) {
  PlatSockAddr4 a;
  plat_sock_local_addr(s, &a);
  return (uint16_t)((a.port_be >> 8) | (a.port_be << 8));
}

// A raw socket on 127.0.0.1 the tests speak to the probe through.
struct Raw {
  RNetSocket sock = rnet_os_socket_create_dgram();
  uint16_t port = 0;
  // The bind to port 0 must come before port_of, since the system assigns the port at that moment.
  Raw() {
    RNetEndpoint ep;
    rnet_os_resolve_sockaddr("127.0.0.1", 0, &ep);
    rnet_os_bind(sock, &ep);
    port = port_of(sock);
  }
  ~Raw() { rnet_os_socket_destroy(&sock); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
  void send_to(uint16_t to_port, const std::string& text) {
    RNetEndpoint to;
    rnet_os_resolve_sockaddr("127.0.0.1", to_port, &to);
    rnet_os_sendto(sock, text.data(), text.size(), &to);
  }
  // Returns an empty string on a timeout, an error or an empty datagram alike, and leaves from
  // unwritten on a timeout. The socket is a blocking one, so polling first is what bounds the
  // wait.
  std::string receive(int wait_ms, RNetEndpoint* from = nullptr) {
    if (rnet_os_poll_recv(sock, wait_ms) != 1) return "";
    char buf[600];
    RNetEndpoint f;
    int n = rnet_os_recvfrom(sock, buf, sizeof buf, &f, nullptr);
    if (from) *from = f;
    return n > 0 ? std::string(buf, (size_t)n) : "";
  }
};

// Answers each ping after 100 ms, for a bounded time.
class DelayedResponder {
 public:
  DelayedResponder() : thread_([this] { run(); }) {}
  // The loop notices the flag after its current 10 ms wait or 100 ms reply. Joining here ends the
  // thread before the socket and the flag it uses are destroyed.
  ~DelayedResponder() {
    stop_ = true;
    thread_.join();
  }
  std::string endpoint() const { return raw_.endpoint(); }

 private:
  void run() {
    const uint64_t until = rnet_os_monotonic_ms() + 5000;
    while (!stop_ && rnet_os_monotonic_ms() < until) {
      RNetEndpoint from;
      std::string ping = raw_.receive(10, &from);
      // With a start position of 0, rfind tests just the beginning of the datagram. This also
      // skips the empty string returned on a timeout.
      if (ping.rfind("RNETDJ1\nPING\n", 0) != 0) continue;
      rnet_os_sleep_micros(100000);
      // The two header lines take 8 + 5 = 13 bytes, so everything after them, the timestamp line,
      // goes back unchanged.
      std::string reply = "RNETDJ1\nPONG\n" + ping.substr(13);
      rnet_os_sendto(raw_.sock, reply.data(), reply.size(), &from);
    }
  }
  Raw raw_;
  std::atomic<bool> stop_{false};
  // Must stay the last member: members are built in declaration order, and the thread starts using
  // raw_ and stop_ as soon as it exists.
  std::thread thread_;
};

TEST(RnetRttProbe, MeasuresAboutOneHundredMillisecondsAgainstADelayedResponder) {
  DelayedResponder responder;
  RNetRttProbe* p = nullptr;
  ASSERT_EQ(rnet_rtt_probe_open(&p, "127.0.0.1:0"), -1);  // a bound probe needs a port
  const int port = rnet_udp_find_free_port(44000 + (int)(rnet_os_monotonic_ms() % 8000), 64);
  ASSERT_GT(port, 0);
  ASSERT_EQ(rnet_rtt_probe_open(&p, ("127.0.0.1:" + std::to_string(port)).c_str()), 0);
  EXPECT_EQ(rnet_rtt_probe_ping(p), -1);  // no peer yet
  ASSERT_EQ(rnet_rtt_probe_set_peer(p, responder.endpoint().c_str()), 0);
  EXPECT_EQ(rnet_rtt_probe_peer_known(p), 1);
  uint64_t ts = 0;
  ASSERT_EQ(rnet_rtt_probe_ping_ts(p, &ts), 0);
  int rtt = -1;
  uint64_t echoed = 0;
  const uint64_t until = rnet_os_monotonic_ms() + 2000;
  int got = 0;
  // The pump does not wait for a reply, so it is called about every millisecond for up to 2 s. A
  // negative result also ends the loop and then fails the check below.
  while (!got && rnet_os_monotonic_ms() < until) {
    got = rnet_rtt_probe_pump_ex(p, &rtt, &echoed);
    if (!got) rnet_os_sleep_micros(1000);
  }
  ASSERT_EQ(got, 1);
  // The echoed stamp ties the reply to the ping just sent.
  EXPECT_EQ(echoed, ts);
  // The responder sleeps for at least 100 ms, which sets the lower bound; the upper one allows 150
  // ms for scheduling.
  EXPECT_GE(rtt, 100);
  EXPECT_LT(rtt, 250);

  int once = -1;
  // The one-shot call needs no open probe: it takes the endpoint, a timeout of 1000 ms and the
  // output, and returns 1 when a reply was measured.
  ASSERT_EQ(rnet_rtt_probe_once(responder.endpoint().c_str(), 1000, &once), 1);
  EXPECT_GE(once, 100);
  EXPECT_LT(once, 250);
  rnet_rtt_probe_close(&p);
  EXPECT_EQ(p, nullptr);
}

TEST(RnetRttProbe, AnswersPingsAndAdoptsOnlyTheFirstSender) {
  RNetRttProbe* p = nullptr;
  const int port = rnet_udp_find_free_port(45000 + (int)(rnet_os_monotonic_ms() % 8000), 64);
  ASSERT_GT(port, 0);
  ASSERT_EQ(rnet_rtt_probe_open(&p, ("127.0.0.1:" + std::to_string(port)).c_str()), 0);
  Raw first, second;
  first.send_to((uint16_t)port, "RNETDJ1\nPING\n");  // no third line: payload 0
  // Gives the datagram time to arrive, because the pump handles just what is already queued.
  rnet_os_sleep_micros(5000);
  // The result counts measurements and not datagrams: answering a ping gives 0, although the pong
  // was sent and the sender adopted.
  EXPECT_EQ(rnet_rtt_probe_pump(p, nullptr), 0);
  EXPECT_EQ(first.receive(500), "RNETDJ1\nPONG\n0\n");
  EXPECT_EQ(rnet_rtt_probe_peer_known(p), 1);
  // A second sender is answered too, with plain line feeds even though it used CR LF. It does not
  // replace the adopted peer, as the next ping shows.
  second.send_to((uint16_t)port, "RNETDJ1\r\nPING\r\n12345\r\n");
  rnet_os_sleep_micros(5000);
  EXPECT_EQ(rnet_rtt_probe_pump(p, nullptr), 0);
  EXPECT_EQ(second.receive(500), "RNETDJ1\nPONG\n12345\n");
  ASSERT_EQ(rnet_rtt_probe_ping(p), 0);  // goes to the first sender
  EXPECT_EQ(first.receive(500).rfind("RNETDJ1\nPING\n", 0), 0u);
  EXPECT_EQ(second.receive(50), "");
  // An oversize payload is not echoed; junk is ignored.
  second.send_to((uint16_t)port, "RNETDJ1\nPING\n" + std::string(241, '7') + "\n");
  second.send_to((uint16_t)port, "RNETDJ2\nPING\n1\n");
  second.send_to((uint16_t)port, "RNETDJ1\n\n1\n");
  second.send_to((uint16_t)port, "RNETDJ1\nPING\n%s%n\n");
  rnet_os_sleep_micros(5000);
  // One pump works through all four datagrams. The first three get no reply, so the first thing
  // the second sender receives is the answer to the last one.
  EXPECT_EQ(rnet_rtt_probe_pump(p, nullptr), 0);
  EXPECT_EQ(second.receive(200), "RNETDJ1\nPONG\n%s%n\n");  // echoed as text only
  EXPECT_EQ(second.receive(50), "");
  rnet_rtt_probe_close(&p);
}

TEST(RnetRttProbe, RepliesYieldClampedTimesAndFutureStampsAreIgnored) {
  RNetRttProbe* p = nullptr;
  const int port = rnet_udp_find_free_port(46000 + (int)(rnet_os_monotonic_ms() % 8000), 64);
  ASSERT_GT(port, 0);
  ASSERT_EQ(rnet_rtt_probe_open(&p, ("127.0.0.1:" + std::to_string(port)).c_str()), 0);
  Raw peer;
  const uint64_t now = rnet_os_monotonic_ms();
  // This stamp lies 100 s ahead and would give a negative round trip. It and the unreadable "12x"
  // are passed over, and the same pump goes on to the third reply.
  peer.send_to((uint16_t)port, "RNETDJ1\nPONG\n" + std::to_string(now + 100000) + "\n");
  peer.send_to((uint16_t)port, "RNETDJ1\nPONG\n12x\n");
  // A stamp 70 s old gives about 70010 ms, which is clamped to 60000. If the clock has not reached
  // 70000 yet, 0 is sent to keep the unsigned subtraction from wrapping, and the clamp is not
  // checked.
  peer.send_to((uint16_t)port, "RNETDJ1\nPONG\n" + std::to_string(now > 70000 ? now - 70000 : 0) + "\n");
  rnet_os_sleep_micros(10000);
  int rtt = -1;
  uint64_t echoed = 0;
  ASSERT_EQ(rnet_rtt_probe_pump_ex(p, &rtt, &echoed), 1);
  if (now > 70000) {
    EXPECT_EQ(rtt, 60000);
  }
  // Without a round-trip output every reply is read and the last stamp kept.
  peer.send_to((uint16_t)port, "RNETDJ1\nPONG\n11\n");
  peer.send_to((uint16_t)port, "RNETDJ1\nPONG\n22\n");
  rnet_os_sleep_micros(10000);
  // With no place for a round trip the result is 0 even though two replies were read; 22 is left
  // because it came last.
  EXPECT_EQ(rnet_rtt_probe_pump_ex(p, nullptr, &echoed), 0);
  EXPECT_EQ(echoed, 22u);
  EXPECT_EQ(rnet_rtt_probe_set_peer(p, ":7000"), -1);
  EXPECT_EQ(rnet_rtt_probe_set_peer(p, "127.0.0.1:0"), -1);
  // Still unknown after several pongs and two refused endpoints, so receiving a reply does not
  // adopt its sender the way a ping does.
  EXPECT_EQ(rnet_rtt_probe_peer_known(p), 0);
  EXPECT_EQ(rnet_rtt_probe_set_peer(p, ""), 0);
  rnet_rtt_probe_close(&p);
  EXPECT_EQ(rnet_rtt_probe_pump(nullptr, &rtt), -1);
  EXPECT_EQ(rnet_rtt_probe_peer_known(nullptr), 0);
}

TEST(RnetRttProbe, OneShotWithoutAnAnswerGivesUpAtItsTimeout) {
  // Bound but not answering, so the ping reaches an open port and nothing comes back.
  Raw silent;
  int rtt = -1;
  uint64_t t0 = rnet_os_monotonic_ms();
  EXPECT_EQ(rnet_rtt_probe_once(silent.endpoint().c_str(), 0, &rtt), 0);
  EXPECT_LT(rnet_os_monotonic_ms() - t0, 150u);
  t0 = rnet_os_monotonic_ms();
  EXPECT_EQ(rnet_rtt_probe_once(silent.endpoint().c_str(), 120, &rtt), 0);
  const uint64_t took = rnet_os_monotonic_ms() - t0;
  // The lower bound is 5 ms under the timeout to allow for clock rounding.
  EXPECT_GE(took, 115u);
  EXPECT_LT(took, 300u);
  // An empty endpoint or a null output gives the same 0 as a missing reply.
  EXPECT_EQ(rnet_rtt_probe_once("", 100, &rtt), 0);
  EXPECT_EQ(rnet_rtt_probe_once(silent.endpoint().c_str(), 100, nullptr), 0);
}

}  // namespace

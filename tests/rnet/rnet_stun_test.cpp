// STUN client: the Binding response parser table, and whole transactions
// against responders in the test on 127.0.0.1 (answer, another transaction,
// another source, malformed, silence, a flood of foreign datagrams) and
// against the local coturn.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "rnet/rnet.h"
#include "rnet_nat_support.h"
#include "tests/support/fuzz_seeds.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Twelve distinct, non-zero bytes, so neither an all-zero id nor one in a different byte order can
// match by accident.
const uint8_t kTx[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// High byte first, the network order STUN uses: 0x2112 goes out as 0x21, 0x12.
void put16(Bytes& b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
// High half first, so all four bytes come out in network order.
void put32(Bytes& b, uint32_t v) {
  put16(b, (uint16_t)(v >> 16));
  put16(b, (uint16_t)v);
}

// Builds a host-order address with the first octet in the top byte: ip(203, 0, 113, 7) is
// 0xCB007107. The parser's address output is compared with this form directly.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// An address attribute; xor applies the magic cookie as XOR-MAPPED-ADDRESS does.
Bytes addr_attr(bool xor_mapped, uint8_t family, uint32_t addr, uint16_t port) {
  // The length of 8 covers the zero byte, the family, the port and four address bytes, so a whole
  // attribute takes 12 bytes. With XOR, port 4000 (0x0FA0) is written as 0x0FA0 ^ 0x2112 = 0x2EB2.
  // Family 2 changes only the family byte: the value keeps its four-byte address.
  Bytes a;
  put16(a, xor_mapped ? 0x0020 : 0x0001);
  put16(a, 8);
  a.push_back(0);
  a.push_back(family);
  put16(a, xor_mapped ? (uint16_t)(port ^ 0x2112) : port);
  put32(a, xor_mapped ? addr ^ 0x2112A442u : addr);
  return a;
}

// Joins ready-made attributes behind a 20-byte header. The length field counts the attributes
// alone, so one address attribute gives length 12 and a datagram of 32 bytes. No padding is added
// here: each attribute passed in must already fill a multiple of four bytes.
Bytes response(const uint8_t* tx, const std::vector<Bytes>& attrs, uint16_t type = 0x0101) {
  Bytes body;
  for (const Bytes& a : attrs) body.insert(body.end(), a.begin(), a.end());
  Bytes m;
  put16(m, type);
  put16(m, (uint16_t)body.size());
  put32(m, 0x2112A442u);
  m.insert(m.end(), tx, tx + 12);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Seeds of rnet_stun_fuzz: Binding responses as a STUN server writes them,
// under the all-zero transaction id the target parses with first.
TEST(RnetStunParse, FuzzSeedsAreResponsesTheParserTakes) {
  const uint8_t zero_tx[12] = {0};
  const uint8_t other_tx[12] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  Bytes software;
  put16(software, 0x8022);
  // The length counts the five letters but not the three zero bytes that pad the value to eight.
  put16(software, 5);
  software.insert(software.end(), {'c', 'o', 't', 'u', 'r', 0, 0, 0});
  test_support::Seeds fresh;
  fresh["xor_mapped.bin"] = response(zero_tx, {addr_attr(true, 1, ip(203, 0, 113, 7), 4000)});
  fresh["mapped_only.bin"] = response(zero_tx, {addr_attr(false, 1, ip(198, 51, 100, 2), 5000)});
  fresh["software_then_both.bin"] = response(
      zero_tx, {software, addr_attr(false, 1, ip(198, 51, 100, 2), 5000), addr_attr(true, 1, ip(203, 0, 113, 8), 4001)});
  // Under the all-zero id this seed takes the mismatch path; under the id it carries it parses
  // like the others.
  fresh["another_transaction.bin"] = response(other_tx, {addr_attr(true, 1, ip(203, 0, 113, 9), 4002)});
  const test_support::Seeds seeds = test_support::committed_fuzz_seeds("rnet_stun_fuzz", fresh);
  ASSERT_EQ(seeds.size(), fresh.size()) << "VOR_UPDATE_FUZZ_SEEDS=1 writes them";
  for (const auto& [name, bytes] : seeds) {
    // Fatal on purpose: the call below passes bytes 8 to 19 as the transaction id, so a shorter
    // seed would be read past its end.
    ASSERT_GE(bytes.size(), 20u) << name;
    uint32_t addr = 0;
    uint16_t port = 0;
    // Each seed is parsed with its own id, which is why the one from another transaction must also
    // return 0.
    EXPECT_EQ(rnet_stun_parse_binding_response_ex(bytes.data(), bytes.size(), bytes.data() + 8, &addr, &port), 0)
        << name;
    EXPECT_NE(port, 0) << name;
  }
}

TEST(RnetStunParse, Table) {
  const uint8_t other_tx[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  Bytes software;  // an unknown attribute with padding
  put16(software, 0x8022);
  // Length 3 with one pad byte: the parser has to round 3 up to 4 to land on the attribute that
  // follows, as the row with this attribute between two addresses requires.
  put16(software, 3);
  software.insert(software.end(), {'a', 'b', 'c', 0});
  Bytes truncated = response(kTx, {addr_attr(true, 1, ip(203, 0, 113, 7), 4000)});
  // Leaves 30 bytes while the header still announces 12 after its own 20.
  truncated.resize(truncated.size() - 2);
  Bytes bad_len = response(kTx, {addr_attr(true, 1, ip(203, 0, 113, 7), 4000)});
  // Byte 3 is the low byte of the length field, so it now claims 16 attribute bytes where 12
  // follow.
  bad_len[3] += 4;
  Bytes ipv6_v = addr_attr(true, 2, ip(203, 0, 113, 7), 4000);
  // The return codes are 0 for an accepted response, 1 for a well-formed one of another
  // transaction and -1 for a refusal. The address and port are compared only when rc is 0.
  struct Row {
    const char* what;
    Bytes datagram;
    int rc;
    uint32_t addr;
    uint16_t port;
  } rows[] = {
      {"xor-mapped", response(kTx, {addr_attr(true, 1, ip(203, 0, 113, 7), 4000)}), 0, ip(203, 0, 113, 7), 4000},
      {"mapped only", response(kTx, {addr_attr(false, 1, ip(198, 51, 100, 2), 5000)}), 0, ip(198, 51, 100, 2), 5000},
      {"xor-mapped wins over a later mapped",
       response(kTx, {addr_attr(true, 1, ip(203, 0, 113, 7), 4000), addr_attr(false, 1, ip(198, 51, 100, 2), 5000)}),
       0, ip(203, 0, 113, 7), 4000},
      {"xor-mapped wins over an earlier mapped",
       response(kTx, {addr_attr(false, 1, ip(198, 51, 100, 2), 5000), software, addr_attr(true, 1, ip(203, 0, 113, 8), 4001)}),
       0, ip(203, 0, 113, 8), 4001},
      {"ipv6 family refuses the whole response",
       response(kTx, {ipv6_v, addr_attr(false, 1, ip(198, 51, 100, 2), 5000)}), -1, 0, 0},
      {"224.x refused", response(kTx, {addr_attr(true, 1, ip(224, 0, 0, 1), 4000)}), -1, 0, 0},
      {"0.x refused", response(kTx, {addr_attr(false, 1, ip(0, 1, 2, 3), 4000)}), -1, 0, 0},
      {"port 0 refused", response(kTx, {addr_attr(true, 1, ip(203, 0, 113, 7), 0)}), -1, 0, 0},
      {"another transaction", response(other_tx, {addr_attr(true, 1, ip(203, 0, 113, 7), 4000)}), 1, 0, 0},
      {"no attributes", response(kTx, {}), -1, 0, 0},
      {"only unknown attributes", response(kTx, {software}), -1, 0, 0},
      {"binding request, not a response", response(kTx, {addr_attr(true, 1, ip(203, 0, 113, 7), 4000)}, 0x0001), -1, 0, 0},
      {"error response", response(kTx, {addr_attr(true, 1, ip(203, 0, 113, 7), 4000)}, 0x0111), -1, 0, 0},
      {"truncated attribute", truncated, -1, 0, 0},
      {"length field disagrees", bad_len, -1, 0, 0},
      {"short", Bytes(19, 0), -1, 0, 0},
  };
  for (const Row& r : rows) {
    uint32_t addr = 0;
    uint16_t port = 0;
    EXPECT_EQ(rnet_stun_parse_binding_response_ex(r.datagram.data(), r.datagram.size(), kTx, &addr, &port), r.rc)
        << r.what;
    if (r.rc == 0) {
      EXPECT_EQ(addr, r.addr) << r.what;
      EXPECT_EQ(port, r.port) << r.what;
      uint32_t only = 0;
      EXPECT_EQ(rnet_stun_parse_binding_response(r.datagram.data(), r.datagram.size(), kTx, &only), 0);
      EXPECT_EQ(only, r.addr);
    }
  }
  // A size of 40 is above the 20-byte header, so a minimum-size check alone would not refuse this
  // call.
  uint32_t addr;
  EXPECT_EQ(rnet_stun_parse_binding_response_ex(nullptr, 40, kTx, &addr, nullptr), -1);
}

// A UDP responder on 127.0.0.1 that reads Binding requests for a bounded
// time and answers each with what reply() builds (nothing when empty),
// optionally from a second socket (another source).
class Responder {
 public:
  using ReplyFn = std::vector<Bytes> (*)(const uint8_t* tx, int request_index);
  // Both sockets are bound before the thread starts, so port() is valid once the constructor
  // returns, and a request sent before run() gets going waits in the socket's queue. The thread
  // comes last because run() reads the sockets and from_other_.
  Responder(ReplyFn reply, int delay_ms = 0, bool from_other_socket = false) : reply_(reply), delay_ms_(delay_ms) {
    sock_ = rnet_os_socket_create_dgram();
    other_ = rnet_os_socket_create_dgram();
    RNetEndpoint ep;
    rnet_os_resolve_sockaddr("127.0.0.1", 0, &ep);
    rnet_os_bind(sock_, &ep);
    rnet_os_bind(other_, &ep);
    PlatSockAddr4 local;
    plat_sock_local_addr(sock_, &local);
    // Swaps the network-order port into host order on a little-endian machine: port 4000 is read
    // as 0xA00F and becomes 0x0FA0.
    port_ = (uint16_t)((local.port_be >> 8) | (local.port_be << 8));
    from_other_ = from_other_socket;
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the sockets are destroyed, since run() may still be polling
  // or sending on them.
  ~Responder() {
    stop_ = true;
    thread_.join();
    rnet_os_socket_destroy(&sock_);
    rnet_os_socket_destroy(&other_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void run() {
    // The thread ends by itself after 5 s even if nobody sets stop_.
    const uint64_t until = rnet_os_monotonic_ms() + 5000;
    while (!stop_ && rnet_os_monotonic_ms() < until) {
      // The short poll bounds how long the destructor waits for an idle thread to notice stop_.
      if (rnet_os_poll_recv(sock_, 10) != 1) continue;
      uint8_t buf[64];
      RNetEndpoint from;
      int n = rnet_os_recvfrom(sock_, buf, sizeof buf, &from, nullptr);
      // A Binding request without attributes is just the 20-byte header; a datagram of another
      // size is neither counted nor answered.
      if (n != 20) continue;
      // The count before the increment is the index, so the first request is 0 and a reply
      // function can tell a retransmission from it.
      const int index = requests_++;
      if (delay_ms_) rnet_os_sleep_micros((uint32_t)delay_ms_ * 1000u);
      // The id starts at byte 8, after two bytes of type, two of length and four of cookie.
      for (const Bytes& d : reply_(buf + 8, index))
        rnet_os_sendto(from_other_ ? other_ : sock_, d.data(), d.size(), &from);
    }
  }
  ReplyFn reply_;
  int delay_ms_;
  bool from_other_ = false;
  RNetSocket sock_, other_;
  uint16_t port_ = 0;
  // Atomic because the test thread reads the count while run() may still be raising it.
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<Bytes> answer_good(const uint8_t* tx, int) {
  const uint8_t other[12] = {0};
  return {response(other, {addr_attr(true, 1, ip(198, 51, 100, 1), 1)}),  // another transaction first
          response(tx, {addr_attr(true, 1, ip(203, 0, 113, 200), 40123)})};
}
// The id matches but the family is 2, so the parser returns -1 rather than 1. Discovery then ends
// with -5 instead of the -4 it gives for silence.
std::vector<Bytes> answer_malformed(const uint8_t* tx, int) {
  return {response(tx, {addr_attr(true, 2, ip(203, 0, 113, 200), 1)})};
}
std::vector<Bytes> answer_nothing(const uint8_t*, int) { return {}; }
// Staying silent on index 0 means that only a retransmission can succeed. The answer uses the
// plain mapped attribute, so discovery is also tested without the XOR form.
std::vector<Bytes> answer_second_request(const uint8_t* tx, int index) {
  if (index == 0) return {};
  return {response(tx, {addr_attr(false, 1, ip(203, 0, 113, 9), 777)})};
}

// Defaults are filled in first and then overridden. The host is a string literal, so the pointer
// stays valid after the config is returned by value.
RNetExternalIpv4Config config_for(uint16_t port, int timeout_ms) {
  RNetExternalIpv4Config c;
  rnet_external_ipv4_config_init(&c);
  c.server_host = "127.0.0.1";
  c.server_port = port;
  c.timeout_ms = timeout_ms;
  return c;
}

TEST(RnetStunDiscover, AnswerAfterAnotherTransactionIsAcceptedAndFormatted) {
  Responder r(answer_good);
  RNetExternalIpv4Config c = config_for(r.port(), 500);
  char out[32];
  ASSERT_EQ(rnet_external_ipv4_discover(&c, out, sizeof out), 0);
  EXPECT_STREQ(out, "203.0.113.200");
  // The old contents show that a failed call clears the buffer instead of leaving stale text in
  // it.
  char small[13] = "junk";
  EXPECT_EQ(rnet_external_ipv4_discover(&c, small, sizeof small), -1);  // 13 characters need 14 bytes
  EXPECT_STREQ(small, "");
  // The clock moves the start of the search between 30000 and 34999, so runs close together are
  // less likely to want the same port.
  const int port = rnet_udp_find_free_port(30000 + (int)(rnet_os_monotonic_ms() % 5000), 64);
  ASSERT_GT(port, 0);
  const std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(rnet_external_udp_endpoint_discover(&c, local.c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "203.0.113.200:40123");
  EXPECT_EQ(rnet_external_udp_endpoint_discover(&c, "127.0.0.1:0", out, sizeof out), -1);
  EXPECT_EQ(rnet_external_udp_endpoint_discover(&c, "", out, sizeof out), -1);
}

TEST(RnetStunDiscover, RetransmitsThenGivesUpWithinTheTimeout) {
  {
    Responder r(answer_second_request);
    RNetExternalIpv4Config c = config_for(r.port(), 750);
    char out[32];
    const uint64_t t0 = rnet_os_monotonic_ms();
    ASSERT_EQ(rnet_external_ipv4_discover(&c, out, sizeof out), 0);  // the 250 ms retransmission is answered
    const uint64_t took = rnet_os_monotonic_ms() - t0;
    // The lower bound sits just under 250 ms to allow for millisecond rounding. The upper one is
    // below the 750 ms time-out, so the answer, not the deadline, ended the wait.
    EXPECT_GE(took, 240u);
    EXPECT_LT(took, 700u);
    EXPECT_STREQ(out, "203.0.113.9");
  }
  {
    Responder r(answer_nothing);
    RNetExternalIpv4Config c = config_for(r.port(), 0);  // 0 means 750 ms: sends at 0 and 250
    char out[32];
    const uint64_t t0 = rnet_os_monotonic_ms();
    EXPECT_EQ(rnet_external_ipv4_discover(&c, out, sizeof out), -4);
    const uint64_t took = rnet_os_monotonic_ms() - t0;
    EXPECT_GE(took, 740u);
    EXPECT_LT(took, 1100u);
    // The third send would fall at 750 ms, which is already the deadline.
    EXPECT_EQ(r.requests(), 2);
  }
  {
    Responder r(answer_malformed);
    RNetExternalIpv4Config c = config_for(r.port(), 5000);  // cut to 1000 ms: sends at 0, 250, 750
    char out[32];
    const uint64_t t0 = rnet_os_monotonic_ms();
    // A malformed answer does not end the call: the client keeps sending until the deadline, and
    // only the final code differs from silence.
    EXPECT_EQ(rnet_external_ipv4_discover(&c, out, sizeof out), -5);
    const uint64_t took = rnet_os_monotonic_ms() - t0;
    EXPECT_GE(took, 990u);
    EXPECT_LT(took, 1400u);
    EXPECT_EQ(r.requests(), 3);
  }
}

TEST(RnetStunDiscover, AnswersFromAnotherSourceAndForeignFloodsDoNotExtendTheWait) {
  {
    Responder r(answer_good, 0, /*from_other_socket=*/true);
    RNetExternalIpv4Config c = config_for(r.port(), 300);
    char out[32];
    // The replies are well formed, yet coming from another port they count as silence, so the code
    // is -4 and not -5.
    EXPECT_EQ(rnet_external_ipv4_discover(&c, out, sizeof out), -4);
  }
  // A stranger sends to the client's port every 10 ms while the server stays
  // silent: the call still ends at its time-out.
  Responder silent(answer_nothing);
  const int port = rnet_udp_find_free_port(35000 + (int)(rnet_os_monotonic_ms() % 5000), 64);
  // Checked before the thread exists, because a fatal assertion that returned past a running
  // std::thread would terminate the process.
  ASSERT_GT(port, 0);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    RNetSocket s = rnet_os_socket_create_dgram();
    RNetEndpoint to;
    rnet_os_resolve_sockaddr("127.0.0.1", (uint16_t)port, &to);
    const uint64_t until = rnet_os_monotonic_ms() + 3000;
    while (!stop && rnet_os_monotonic_ms() < until) {
      rnet_os_sendto(s, "noise", 5, &to);
      rnet_os_sleep_micros(10000);
    }
    rnet_os_socket_destroy(&s);
  });
  RNetExternalIpv4Config c = config_for(silent.port(), 400);
  const std::string local = "127.0.0.1:" + std::to_string(port);
  char out[32];
  const uint64_t t0 = rnet_os_monotonic_ms();
  // The variant with a local endpoint is needed here, since the flood must know which port the
  // client will listen on.
  const int rc = rnet_external_udp_endpoint_discover(&c, local.c_str(), out, sizeof out);
  const uint64_t took = rnet_os_monotonic_ms() - t0;
  stop = true;
  // Joined before the checks below, as the thread holds references to stop and port on this stack
  // frame.
  flood.join();
  EXPECT_EQ(rc, -4);
  EXPECT_LT(took, 900u);  // a wait restarted per datagram would last the whole 3 s flood
  // The noise must not end the wait early either.
  EXPECT_GE(took, 390u);
}

TEST(RnetStunDiscover, ConfigDefaultsAndTheLocalCoturn) {
  RNetExternalIpv4Config c;
  rnet_external_ipv4_config_init(&c);
  EXPECT_EQ(c.server_port, 19302);
  EXPECT_EQ(c.timeout_ms, 750);
  ASSERT_NE(c.server_host, nullptr);
  EXPECT_NE(c.server_host[0], 0);
  char out[32] = "x";
  EXPECT_EQ(rnet_external_ipv4_discover(&c, nullptr, 0), -1);
  EXPECT_EQ(rnet_external_udp_endpoint_discover(&c, nullptr, out, sizeof out), -1);

  rnet_test::Coturn turn;
  // A machine without coturn skips the rest, while one where it is installed but not usable fails.
  if (!turn.installed()) GTEST_SKIP() << turn.why();
  ASSERT_TRUE(turn.usable()) << turn.why();
  RNetExternalIpv4Config real = config_for(turn.port(), 500);
  const int port = rnet_udp_find_free_port(36000 + (int)(rnet_os_monotonic_ms() % 5000), 64);
  ASSERT_GT(port, 0);
  const std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(rnet_external_udp_endpoint_discover(&real, local.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), local);  // no NAT on loopback: the mapping is the socket itself
}

TEST(RnetStunDiscover, TheDefaultServerIsASettingWithAnOptionalPort) {
  // The local coturn stands in for the default server; a config made before
  // the setting changed follows it, one naming its own server does not.
  rnet_test::Coturn turn;
  ASSERT_TRUE(turn.usable()) << turn.why();
  // Filled in before the setting changes, to show below that a default config looks the server up
  // when it is used.
  RNetExternalIpv4Config before;
  rnet_external_ipv4_config_init(&before);
  struct Row {
    std::string setting;
    std::string host;
    uint16_t port;
  };
  // A port is split off only when it is usable: "::1" and "h:0" stay whole as host names and get
  // the default port 19302.
  const Row rows[] = {{"127.0.0.1:" + std::to_string(turn.port()), "127.0.0.1", turn.port()},
                      {"stun.example.test", "stun.example.test", 19302},
                      {"::1", "::1", 19302},
                      {"h:0", "h:0", 19302},
                      {"", "stun.l.google.com", 19302}};
  for (const Row& r : rows) {
    rnet_stun_set_default_server(r.setting.c_str());
    char host[64];
    EXPECT_EQ(rnet_stun_default_server(host, sizeof host), r.port) << r.setting;
    EXPECT_EQ(std::string(host), r.host) << r.setting;
  }
  // The loop left the setting on its last row, so it is pointed at the local coturn again before
  // anything is sent.
  rnet_stun_set_default_server(("127.0.0.1:" + std::to_string(turn.port())).c_str());
  char out[32];
  EXPECT_EQ(rnet_external_ipv4_discover(&before, out, sizeof out), 0) << "the default as it is now";
  EXPECT_EQ(std::string(out), "127.0.0.1");
  EXPECT_EQ(rnet_external_ipv4_discover(nullptr, out, sizeof out), 0);
  // The -4 also shows that there is no fallback to the default server, which would have answered.
  RNetExternalIpv4Config own = config_for(1, 200);  // a server of its own: nobody answers
  EXPECT_EQ(rnet_external_ipv4_discover(&own, out, sizeof out), -4);
  // The setting outlives this test, so null puts the built-in server back for whatever runs next
  // in the process.
  rnet_stun_set_default_server(nullptr);
  char host[64];
  rnet_stun_default_server(host, sizeof host);
  EXPECT_STREQ(host, "stun.l.google.com");
}

}  // namespace

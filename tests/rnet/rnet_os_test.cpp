// OS layer: endpoint text parsing and resolution, a loopback UDP socket pair
// with would-block receive and readiness polling, clocks, sleeps and random
// bytes. All traffic stays on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/socket.h"
#include "rnet/rnet.h"

namespace {

// These tests run the socket, address, clock and random-byte wrappers against the real system.
// Parsing and resolving are checked on their own first, and the socket tests then build on them
// through a pair of bound sockets whose addresses are read back from the system. Ports and
// addresses are compared in network byte order or rebuilt byte by byte, so the checks do not
// depend on the machine's byte order.
uint16_t port_of(const RNetEndpoint& e) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&e.port_be);
  return (uint16_t)((p[0] << 8) | p[1]);
}

// Copying the four bytes keeps them in network order in memory, so the value compares directly
// with addr_be on any machine.
uint32_t loopback_be() {
  const uint8_t b[4] = {127, 0, 0, 1};
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

TEST(RnetOsParseHostport, Table) {
  struct Row {
    const char* text;
    int rc;
    const char* host;
    uint16_t port;
  } rows[] = {
      {"0.0.0.0:7777", 0, "0.0.0.0", 7777},
      {":7777", 0, "0.0.0.0", 7777},
      {"127.0.0.1:1", 0, "127.0.0.1", 1},
      {"host.lan:65535", 0, "host.lan", 65535},
      {"a:b:9", 0, "a:b", 9},  // the last colon separates
      {"x:0", 0, "x", 0},      // port 0 is the caller's to refuse
      {"127.0.0.1:", -1, nullptr, 0},
      {"127.0.0.1", -1, nullptr, 0},
      {"h:65536", -1, nullptr, 0},
      {"h:12x", -1, nullptr, 0},
      {"h:-1", -1, nullptr, 0},
      {"h: 80", -1, nullptr, 0},
      {"", -1, nullptr, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // The buffers start with values that no row expects, so a successful row passes only if the
    // parser wrote both outputs.
    char host[64] = "untouched";
    uint16_t port = 4242;
    ASSERT_EQ(rnet_os_parse_hostport(r.text, host, sizeof host, &port), r.rc);
    if (r.rc == 0) {
      EXPECT_STREQ(host, r.host);
      EXPECT_EQ(port, r.port);
    }
  }
  uint16_t port = 0;
  // A null text fails, and so does a null port even when the text is valid, while the host buffer
  // is optional.
  EXPECT_EQ(rnet_os_parse_hostport(nullptr, nullptr, 0, &port), -1);
  EXPECT_EQ(rnet_os_parse_hostport("h:1", nullptr, 0, nullptr), -1);
  // Without a host buffer only the port is parsed.
  EXPECT_EQ(rnet_os_parse_hostport("whatever:99", nullptr, 0, &port), 0);
  EXPECT_EQ(port, 99);
}

// An 8-byte buffer holds seven characters and the terminator. An eighth character makes the call
// fail; a shortened host could name a different machine.
TEST(RnetOsParseHostport, HostAsLongAsTheBufferFails) {
  char host[8];
  uint16_t port = 0;
  EXPECT_EQ(rnet_os_parse_hostport("1234567:5", host, sizeof host, &port), 0);
  EXPECT_STREQ(host, "1234567");
  EXPECT_EQ(rnet_os_parse_hostport("12345678:5", host, sizeof host, &port), -1);
  char tiny[4];
  EXPECT_EQ(rnet_os_parse_hostport(":5", tiny, sizeof tiny, &port), -1);  // "0.0.0.0" does not fit
}

TEST(RnetOsResolve, AnyLiteralAndLocalName) {
  RNetEndpoint e;
  for (const char* any : {"", "0.0.0.0"}) {
    // Filling the endpoint with 0xFF first shows that the resolver writes every field checked
    // below, including the padding bytes in zero.
    std::memset(&e, 0xFF, sizeof e);
    ASSERT_EQ(rnet_os_resolve_sockaddr(any, 7777, &e), 0);
    EXPECT_EQ(e.family, PLAT_AF_INET4);
    EXPECT_EQ(port_of(e), 7777);
    EXPECT_EQ(e.addr_be, 0u);
    for (uint8_t z : e.zero) EXPECT_EQ(z, 0);
  }
  // A null host means any address, just like the empty string.
  ASSERT_EQ(rnet_os_resolve_sockaddr(nullptr, 1, &e), 0);
  EXPECT_EQ(e.addr_be, 0u);
  ASSERT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", 4000, &e), 0);
  EXPECT_EQ(e.addr_be, loopback_be());
  EXPECT_EQ(port_of(e), 4000);
  ASSERT_EQ(rnet_os_resolve_sockaddr("localhost", 4001, &e), 0);
  EXPECT_EQ(e.addr_be, loopback_be());
  EXPECT_EQ(port_of(e), 4001);
  EXPECT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", 1, nullptr), -1);
}

// Two non-blocking sockets bound to ports the system picks on 127.0.0.1.
struct Pair {
  RNetSocket a = RNET_SOCKET_INVALID, b = RNET_SOCKET_INVALID;
  // After construction these hold the addresses actually bound, so a test can send to &p.eb and
  // compare a sender with p.ea.
  RNetEndpoint ea{}, eb{};
  // The checks are EXPECT and not ASSERT because a fatal assertion returns from the function,
  // which a constructor does not allow.
  Pair() {
    for (auto [s, e] : {std::pair{&a, &ea}, std::pair{&b, &eb}}) {
      *s = rnet_os_socket_create_dgram();
      EXPECT_TRUE(rnet_os_socket_valid(*s));
      // Port 0 leaves the choice to the system, so the real port is known only after the bind and
      // must be read back below.
      EXPECT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", 0, e), 0);
      EXPECT_EQ(rnet_os_bind(*s, e), 0);
      EXPECT_EQ(rnet_os_set_nonblocking(*s), 0);
      PlatSockAddr4 local;
      EXPECT_EQ(plat_sock_local_addr(*s, &local), 0);
      // Copies the raw bytes, which relies on both address structs having the same layout over the
      // size of RNetEndpoint.
      std::memcpy(e, &local, sizeof *e);
    }
  }
  ~Pair() {
    rnet_os_socket_destroy(&a);
    rnet_os_socket_destroy(&b);
  }
};

TEST(RnetOsSocket, LoopbackPairWithWouldBlock) {
  Pair p;
  ASSERT_NE(port_of(p.ea), port_of(p.eb));
  char buf[64];
  RNetEndpoint from;
  int would_block = 0;
  // On an empty non-blocking socket the receive fails with would_block set to 1, which is how a
  // caller tells "nothing yet" from a real error.
  EXPECT_EQ(rnet_os_recvfrom(p.b, buf, sizeof buf, &from, &would_block), -1);
  EXPECT_EQ(would_block, 1);
  EXPECT_EQ(rnet_os_poll_recv(p.b, 0), 0);
  // A negative wait returns at once, like zero; it does not mean waiting without limit as it does
  // for the system's poll.
  EXPECT_EQ(rnet_os_poll_recv(p.b, -5), 0);

  ASSERT_EQ(rnet_os_sendto(p.a, "hello", 5, &p.eb), 5);
  ASSERT_EQ(rnet_os_poll_recv(p.b, 2000), 1);
  // Cleared so that the sender fields compared below must come from this receive. It also has to
  // reset would_block, which is still 1 from the first attempt.
  std::memset(&from, 0, sizeof from);
  ASSERT_EQ(rnet_os_recvfrom(p.b, buf, sizeof buf, &from, &would_block), 5);
  EXPECT_EQ(would_block, 0);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(from.family, p.ea.family);
  EXPECT_EQ(from.port_be, p.ea.port_be);
  EXPECT_EQ(from.addr_be, loopback_be());
  // The sender may be left out.
  ASSERT_EQ(rnet_os_sendto(p.a, "x", 1, &p.eb), 1);
  ASSERT_EQ(rnet_os_poll_recv(p.b, 2000), 1);
  EXPECT_EQ(rnet_os_recvfrom(p.b, buf, sizeof buf, nullptr, nullptr), 1);

  // The on/off option accepts 7 as well as 1.
  EXPECT_EQ(rnet_os_setsockopt_reuseaddr(p.a, 7), 0);
  EXPECT_EQ(rnet_os_setsockopt_broadcast(p.a, 1), 0);
  EXPECT_EQ(rnet_os_setsockopt_recvbuf(p.a, 262144), 0);
}

TEST(RnetOsSocket, InvalidHandles) {
  RNetSocket s = rnet_os_socket_create_dgram();
  ASSERT_TRUE(rnet_os_socket_valid(s));
  rnet_os_socket_destroy(&s);
  EXPECT_EQ(s, RNET_SOCKET_INVALID);
  // The first destroy left the handle invalid, so a second one, or one on a null pointer, has no
  // effect.
  rnet_os_socket_destroy(&s);
  rnet_os_socket_destroy(nullptr);
  EXPECT_FALSE(rnet_os_socket_valid(RNET_SOCKET_INVALID));
  EXPECT_EQ(rnet_os_poll_recv(RNET_SOCKET_INVALID, 0), -1);
  EXPECT_EQ(rnet_os_setsockopt_reuseaddr(RNET_SOCKET_INVALID, 1), -1);
  EXPECT_EQ(rnet_os_set_nonblocking(RNET_SOCKET_INVALID), -1);
  char buf[4];
  // Starts at 7 to show that the call writes it: an invalid handle is an error, not a would-block,
  // so it must become 0.
  int wb = 7;
  EXPECT_EQ(rnet_os_recvfrom(RNET_SOCKET_INVALID, buf, sizeof buf, nullptr, &wb), -1);
  EXPECT_EQ(wb, 0);
}

TEST(RnetOsSocket, BindingATakenPortFailsWithAnErrorCode) {
  Pair p;
  RNetSocket s = rnet_os_socket_create_dgram();
  ASSERT_TRUE(rnet_os_socket_valid(s));
  // The pair's first socket still holds this port. The error code is read straight after the
  // failed bind, before another system call can replace it.
  EXPECT_EQ(rnet_os_bind(s, &p.ea), -1);
  EXPECT_NE(rnet_os_last_error(), 0);
  rnet_os_socket_destroy(&s);
}

TEST(RnetOsTime, ClocksSleepAndRandom) {
  EXPECT_GT(rnet_os_wall_ms(), 1577836800000ull);  // after 2020
  uint64_t t0 = rnet_os_monotonic_ms();
  uint64_t n0 = plat_mono_ns();
  rnet_os_sleep_micros(500);
  // Measured in nanoseconds because 500 microseconds is below the resolution of the millisecond
  // clock. The upper bound of 100 ms leaves room for a busy machine.
  uint64_t slept = plat_mono_ns() - n0;
  EXPECT_GE(slept, 500000u);
  EXPECT_LT(slept, 100000000u);
  rnet_os_sleep_micros(0);
  EXPECT_GE(rnet_os_monotonic_ms(), t0);

  // Asking for no bytes succeeds even without a buffer; asking for four does not.
  EXPECT_EQ(rnet_os_random_bytes(nullptr, 0), 0);
  EXPECT_EQ(rnet_os_random_bytes(nullptr, 4), -1);
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_EQ(rnet_os_random_bytes(a, sizeof a), 0);
  ASSERT_EQ(rnet_os_random_bytes(b, sizeof b), 0);
  // Both arrays start as zeros, so this fails if neither was filled. Two random 32-byte values are
  // equal with a chance of 1 in 2^256.
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
}

}  // namespace

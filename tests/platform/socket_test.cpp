// TCP client calls of the socket layer: stream name resolution, connecting
// within a time limit (connected, refused) and the peer's address.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/socket.h"
#include "tests/support/tcp_loopback.h"

namespace {

TEST(PlatformSocket, stream_resolution_gives_the_address_with_its_port) {
  PlatSockAddr4 out[4];
  ASSERT_GE(plat_sock_resolve_ipv4_stream("127.0.0.1", 8765, out, 4), 1);
  EXPECT_EQ(out[0].family, PLAT_AF_INET4);
  EXPECT_EQ(out[0].port_be, (uint16_t)((8765 >> 8) | ((8765 & 0xFF) << 8)));
  uint32_t loopback = 0;
  plat_sock_parse_ipv4("127.0.0.1", &loopback);
  EXPECT_EQ(out[0].addr_be, loopback);
  EXPECT_EQ(plat_sock_resolve_ipv4_stream("", 80, out, 4), -1);
  EXPECT_EQ(plat_sock_resolve_ipv4_stream("127.0.0.1", 80, out, 0), -1);
}

TEST(PlatformSocket, connect_within_a_limit_and_the_peer_address) {
  PlatSockAddr4 addr{};
  const PlatSocket listener = test_support::tcp_loopback_listener(2, &addr);
  ASSERT_NE(listener, PLAT_SOCKET_INVALID);
  PlatSocket c = plat_sock_tcp_open();
  ASSERT_EQ(plat_sock_set_nonblocking(c), 0);
  ASSERT_EQ(plat_sock_connect_timed(c, &addr, 2000), 0);
  PlatSockAddr4 peer{};
  ASSERT_EQ(plat_sock_peer_addr(c, &peer), 0);
  EXPECT_EQ(peer.addr_be, addr.addr_be);
  EXPECT_EQ(peer.port_be, addr.port_be);
  plat_sock_close(c);
  plat_sock_close(listener);

  // Nothing listens any more: refused at once, well inside the limit.
  PlatSocket r = plat_sock_tcp_open();
  plat_sock_set_nonblocking(r);
  const uint64_t t0 = plat_mono_ms();
  EXPECT_EQ(plat_sock_connect_timed(r, &addr, 3000), -1);
  EXPECT_LT(plat_mono_ms() - t0, 2000u);
  EXPECT_EQ(plat_sock_peer_addr(r, &peer), -1);
  plat_sock_close(r);
}

}  // namespace

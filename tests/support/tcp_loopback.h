// A TCP listener on 127.0.0.1 at a free port, for tests of stream code.
#pragma once

#include "platform/socket.h"

namespace test_support {

// Listens with the backlog given and writes the address with its port to
// *addr; PLAT_SOCKET_INVALID when no listener could be made.
inline PlatSocket tcp_loopback_listener(int backlog, PlatSockAddr4* addr) {
  PlatSockAddr4 a{};
  if (plat_sock_resolve_ipv4("127.0.0.1", 0, &a) != 0) return PLAT_SOCKET_INVALID;
  const PlatSocket s = plat_sock_tcp_open();
  if (s == PLAT_SOCKET_INVALID) return s;
  if (plat_sock_bind(s, &a) != 0 || plat_sock_listen(s, backlog) != 0 || plat_sock_local_addr(s, &a) != 0) {
    plat_sock_close(s);
    return PLAT_SOCKET_INVALID;
  }
  *addr = a;
  return s;
}

// The port of an address, in host order.
inline int port_of(const PlatSockAddr4& addr) { return ((addr.port_be & 0xFF) << 8) | (addr.port_be >> 8); }

}  // namespace test_support

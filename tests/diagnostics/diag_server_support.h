// What the debug server's tests share: a free TCP port on 127.0.0.1 (the
// system's pick for a bind to port 0, released again) to start it on.
#pragma once

#include <cstdint>

#include "platform/socket.h"

inline int debug_test_free_port() {
  PlatSocket s = plat_sock_tcp_open();
  PlatSockAddr4 a{};
  plat_sock_resolve_ipv4("127.0.0.1", 0, &a);
  plat_sock_bind(s, &a);
  PlatSockAddr4 bound{};
  plat_sock_local_addr(s, &bound);
  plat_sock_close(s);
  return (uint16_t)(bound.port_be >> 8 | bound.port_be << 8);  // network order to host order
}

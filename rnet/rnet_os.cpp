// The netplay library's only contact with the operating system: IPv4 UDP
// sockets, clocks, sleeps, random bytes and host:port endpoints, each a thin
// call into platform/. Used by the transports, the session clock and the link
// simulator.
#include <cstring>

#include "platform/platform.h"
#include "platform/socket.h"
#include "rnet/rnet.h"

// Moves endpoints between the library's type and the platform's by copying bytes, which works only
// while both share one 16-byte layout; handles pass through untranslated, so both sides must also
// agree on the invalid value. The build stops if either breaks. A caller parses "host:port",
// resolves it into an RNetEndpoint and hands that to bind or send, the port staying in network
// byte order all the way. No state is kept here between calls.
static_assert(sizeof(RNetEndpoint) == 16, "an endpoint is a 16-byte IPv4 socket address");
static_assert(sizeof(RNetEndpoint) == sizeof(PlatSockAddr4), "endpoint layout");
static_assert(RNET_SOCKET_INVALID == PLAT_SOCKET_INVALID, "invalid handle");

namespace {

PlatSockAddr4 to_plat(const RNetEndpoint* e) {
  PlatSockAddr4 a;
  std::memcpy(&a, e, sizeof a);
  return a;
}

void from_plat(const PlatSockAddr4& a, RNetEndpoint* e) { std::memcpy(e, &a, sizeof *e); }

// Lays the bytes out high first, so the result is in network order on a host of either endianness:
// port 7777 (0x1E61) is stored as 1E 61.
uint16_t to_be16(uint16_t v) {
  const uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
  uint16_t out;
  std::memcpy(&out, b, sizeof out);
  return out;
}

}  // namespace

extern "C" int rnet_os_startup(void) { return plat_sock_startup(); }

extern "C" int rnet_os_socket_valid(RNetSocket sock) { return sock != RNET_SOCKET_INVALID; }

extern "C" RNetSocket rnet_os_socket_create_dgram(void) {
  // Startup runs before each socket is made, so a caller need not have called it first.
  if (rnet_os_startup() != 0) return RNET_SOCKET_INVALID;
  return plat_sock_udp_open();
}

extern "C" void rnet_os_socket_destroy(RNetSocket* sock) {
  // The handle is overwritten after the close, so a second call on the same variable returns here.
  if (!sock || !rnet_os_socket_valid(*sock)) return;
  plat_sock_close(*sock);
  *sock = RNET_SOCKET_INVALID;
}

extern "C" int rnet_os_setsockopt_reuseaddr(RNetSocket sock, int on) {
  return plat_sock_set_reuseaddr(sock, on ? 1 : 0);
}

extern "C" int rnet_os_setsockopt_broadcast(RNetSocket sock, int on) {
  return plat_sock_set_broadcast(sock, on ? 1 : 0);
}

extern "C" int rnet_os_setsockopt_recvbuf(RNetSocket sock, int bytes) {
  return plat_sock_set_recvbuf(sock, bytes);
}

extern "C" int rnet_os_bind(RNetSocket sock, const RNetEndpoint* endpoint) {
  if (!endpoint) return -1;
  PlatSockAddr4 a = to_plat(endpoint);
  return plat_sock_bind(sock, &a);
}

extern "C" int rnet_os_bind_reusable(RNetSocket sock, const RNetEndpoint* endpoint) {
  if (!endpoint) return -1;
  // Port 0 asks the system for a free port, so reuse is requested only for a fixed one. Zero reads
  // the same in either byte order and needs no swap.
  if (endpoint->port_be != 0) rnet_os_setsockopt_reuseaddr(sock, 1);
  return rnet_os_bind(sock, endpoint);
}

extern "C" int rnet_os_set_nonblocking(RNetSocket sock) { return plat_sock_set_nonblocking(sock); }

extern "C" int rnet_os_recvfrom(RNetSocket sock, void* buf, size_t cap, RNetEndpoint* from,
                                int* would_block) {
  PlatSockAddr4 a;
  int n = plat_sock_recvfrom(sock, buf, cap, from ? &a : nullptr, would_block);
  // On failure the caller's endpoint stays as it was.
  if (n >= 0 && from) from_plat(a, from);
  return n;
}

extern "C" int rnet_os_sendto(RNetSocket sock, const void* data, size_t length,
                              const RNetEndpoint* to) {
  if (!to) return -1;
  PlatSockAddr4 a = to_plat(to);
  return plat_sock_sendto(sock, data, length, &a);
}

extern "C" uint64_t rnet_os_wall_ms(void) { return (uint64_t)plat_wall_ms(); }

extern "C" uint64_t rnet_os_monotonic_ms(void) { return plat_mono_ms(); }

extern "C" void rnet_os_sleep_micros(uint32_t us) {
  // Widened before multiplying: 5,000,000 us is 5,000,000,000 ns, more than 32 bits hold.
  if (us) plat_sleep_ns((uint64_t)us * 1000u);
}

extern "C" int rnet_os_poll_recv(RNetSocket sock, int timeout_ms) {
  if (!rnet_os_socket_valid(sock)) return -1;
  return plat_sock_poll_readable(sock, timeout_ms);
}

extern "C" int rnet_os_last_error(void) { return plat_sock_last_error(); }

extern "C" int rnet_os_random_bytes(void* buf, size_t count) {
  // An empty request succeeds even with a null buffer.
  if (count == 0) return 0;
  if (!buf) return -1;
  return plat_random_bytes(buf, count) == 0 ? 0 : -1;
}

extern "C" int rnet_os_parse_hostport(const char* text, char* host, size_t host_cap,
                                      uint16_t* port) {
  if (!text || !port) return -1;
  const char* colon = std::strrchr(text, ':');
  if (!colon) return -1;
  if (host && host_cap) {
    size_t host_len = (size_t)(colon - text);
    if (host_len >= host_cap) return -1;
    if (host_len == 0) {
      static const char kAny[] = "0.0.0.0";
      if (sizeof kAny > host_cap) return -1;
      std::memcpy(host, kAny, sizeof kAny);
    } else {
      std::memcpy(host, text, host_len);
      host[host_len] = '\0';
    }
  }
  const char* digits = colon + 1;
  // Only plain decimal digits: strtoul would also take signs and blanks.
  if (*digits == '\0') return -1;
  // The range is tested after each digit, so a long string cannot overflow: "70000" fails on its
  // fifth digit. The port is stored only once the whole text has passed.
  unsigned long value = 0;
  for (const char* p = digits; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (unsigned long)(*p - '0');
    if (value > 65535) return -1;
  }
  *port = (uint16_t)value;
  return 0;
}

extern "C" int rnet_os_resolve_sockaddr(const char* host, uint16_t port, RNetEndpoint* out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof *out);
  out->family = PLAT_AF_INET4;
  out->port_be = to_be16(port);
  if (!host || !host[0] || std::strcmp(host, "0.0.0.0") == 0) return 0;
  uint32_t addr = 0;
  // Nonzero means success here, unlike the resolver below. A dotted address therefore needs
  // neither startup nor a name lookup.
  if (plat_sock_parse_ipv4(host, &addr)) {
    out->addr_be = addr;
    return 0;
  }
  if (rnet_os_startup() != 0) return -1;
  PlatSockAddr4 a;
  if (plat_sock_resolve_ipv4(host, port, &a) != 0) return -1;
  from_plat(a, out);
  return 0;
}

// UDP port helpers of the launcher's netplay page: a bind test for a port,
// a search for a free port near a wanted one, the local bind address of a
// joining guest (7778 upward), and reading or rewriting the port of an
// endpoint text "host:port". Sockets go through platform/socket.h. Every
// failure is 0 or -1; nothing is printed.
#include <cstdio>
#include <cstring>

#include "launcher/launcher_debug.h"
#include "launcher/launcher_shell_internal.h"
#include "platform/socket.h"

namespace {

constexpr int32_t kDefaultPort = 7777;
constexpr int32_t kDefaultSearchCount = 32;
constexpr int32_t kGuestFirstPort = 7778;
constexpr int32_t kGuestPortCount = 32;
constexpr size_t kGuestBindMinCapacity = 16;  // "0.0.0.0:65535" and its NUL, with room
constexpr size_t kEndpointHostMax = 63;

bool port_in_range(long port) { return port >= 1 && port <= 65535; }

// Whether the socket layer has been started in this process; a failed start
// is tried again on the next call.
bool s_sockets_started = false;

}  // namespace

namespace vor_launcher {

int32_t find_free_port(int32_t start, int32_t count, PortProbe probe) {
  if (count < 1) count = kDefaultSearchCount;
  if (!port_in_range(start)) start = kDefaultPort;
  for (int32_t i = 0; i < count && start + i <= 65535; i++)
    if (probe(start + i)) return start + i;
  return -1;
}

int prepare_guest_bind(char* buf, size_t capacity, PortProbe probe) {
  int32_t port = -1;
  for (int32_t p = kGuestFirstPort; p < kGuestFirstPort + kGuestPortCount && port < 0; p++)
    if (probe(p)) port = p;
  if (port < 0 || !buf || capacity < kGuestBindMinCapacity) return -1;
  const int n = std::snprintf(buf, capacity, "0.0.0.0:%d", port);
  return n < 0 || (size_t)n >= capacity ? -1 : 0;
}

}  // namespace vor_launcher

extern "C" {

int launcher_udp_port_available(int32_t port) {
  if (!port_in_range(port)) return 0;
  if (!s_sockets_started) s_sockets_started = plat_sock_startup() == 0;
  if (!s_sockets_started) return 0;
  const PlatSocket sock = plat_sock_udp_open();
  if (sock == PLAT_SOCKET_INVALID) return 0;
  PlatSockAddr4 addr;
  std::memset(&addr, 0, sizeof addr);
  addr.family = PLAT_AF_INET4;
  addr.port_be = (uint16_t)(((port & 0xFF) << 8) | ((port >> 8) & 0xFF));
  addr.addr_be = 0;  // 0.0.0.0
  const bool bound = plat_sock_bind(sock, &addr) == 0;
  plat_sock_close(sock);
  return bound ? 1 : 0;
}

int32_t launcher_udp_find_free_port(int32_t start, int32_t count) {
  return vor_launcher::find_free_port(start, count, launcher_udp_port_available);
}

int launcher_udp_prepare_guest_bind(char* buf, size_t capacity) {
  return vor_launcher::prepare_guest_bind(buf, capacity, launcher_udp_port_available);
}

int32_t launcher_endpoint_port(const char* endpoint) {
  if (!endpoint || !endpoint[0]) return kDefaultPort;
  const char* colon = std::strrchr(endpoint, ':');
  if (!colon || !colon[1]) return kDefaultPort;
  // Leading digits count ("8000x" is 8000); a sign or no digit is no port.
  const char* digits = colon + 1;
  if (*digits < '0' || *digits > '9') return kDefaultPort;
  long port = 0;
  for (const char* p = digits; *p >= '0' && *p <= '9'; p++) {
    port = port * 10 + (*p - '0');
    if (port > 65535) return kDefaultPort;
  }
  return port_in_range(port) ? (int32_t)port : kDefaultPort;
}

int launcher_endpoint_set_port(char* text, size_t capacity, int32_t port) {
  if (capacity < 4 || !text || !port_in_range(port)) return -1;
  // Only the last ":" separates the port, so "[::1]:7777" keeps its brackets.
  char host[kEndpointHostMax + 1];
  const char* colon = std::strrchr(text, ':');
  const size_t host_len = colon ? (size_t)(colon - text) : std::strlen(text);
  const size_t kept = host_len < kEndpointHostMax ? host_len : kEndpointHostMax;
  std::memcpy(host, text, kept);
  host[kept] = '\0';
  char result[kEndpointHostMax + 8];
  const int n = std::snprintf(result, sizeof result, "%s:%d", host[0] ? host : "0.0.0.0", (int)port);
  if (n < 0 || (size_t)n >= capacity) return -1;
  std::memcpy(text, result, (size_t)n + 1);
  return 0;
}

}  // extern "C"

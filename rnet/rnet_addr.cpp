// Local IPv4 candidates and UDP ports: the machine's usable IPv4 addresses
// ranked for a host to offer (default route first, then private LAN, CGNAT,
// public, link-local, loopback), and small port helpers. Used by the netplay
// integration and the lobby client to choose a bind address.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/socket.h"
#include "rnet/rnet.h"

namespace {

// Any routable address serves to find the default route; nothing is sent.
constexpr uint8_t kRouteProbe[4] = {192, 0, 2, 1};
constexpr uint16_t kRouteProbePort = 53;
// The fallbacks give a search over 7777 to 7808.
constexpr int kDefaultPort = 7777;
constexpr int kDefaultTries = 32;

// Sort record for one usable address. addr is in host order, preferred is 0 or 1, and a lower rank
// is offered earlier.
struct Ranked {
  uint32_t addr;
  int preferred;
  int rank;
  char name[128];
};

int rank_class(uint32_t a) {
  const uint32_t o1 = a >> 24, o2 = (a >> 16) & 255;
  if (o1 == 10 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168)) return 0;
  if (o1 == 100 && o2 >= 64 && o2 <= 127) return 1;
  if (o1 == 169 && o2 == 254) return 3;
  if (o1 == 127) return 4;
  return 2;
}

// preferred and rank depend on the address alone, so equal addresses end up side by side, which
// the duplicate check after the sort relies on. The name comes last to make the surviving
// duplicate predictable.
bool ranked_candidate_compare(const Ranked& x, const Ranked& y) {
  if (x.preferred != y.preferred) return x.preferred > y.preferred;
  if (x.rank != y.rank) return x.rank < y.rank;
  if (x.addr != y.addr) return x.addr < y.addr;
  return std::strcmp(x.name, y.name) < 0;
}

// Works on the bytes in memory, so the result is the same on either host byte order.
uint32_t be_to_host(uint32_t be) {
  uint8_t b[4];
  std::memcpy(b, &be, 4);
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

// Connecting a UDP socket makes the system pick a route and a local address, which is then read
// back. Any failure gives 0, which the normaliser takes as no preference.
uint32_t default_route_address() {
  PlatSocket s = plat_sock_udp_open();
  if (s == PLAT_SOCKET_INVALID) return 0;
  PlatSockAddr4 to;
  std::memset(&to, 0, sizeof to);
  to.family = PLAT_AF_INET4;
  to.port_be = (uint16_t)((kRouteProbePort >> 8) | (kRouteProbePort << 8));
  std::memcpy(&to.addr_be, kRouteProbe, 4);
  PlatSockAddr4 local;
  uint32_t addr = 0;
  if (plat_sock_connect(s, &to) == 0 && plat_sock_local_addr(s, &local) == 0) addr = be_to_host(local.addr_be);
  plat_sock_close(s);
  return addr;
}

}  // namespace

// Returns the number of distinct usable addresses, which may exceed capacity; no more than
// capacity entries are written. Null entries with capacity 0 just counts them.
extern "C" int rnet_ipv4_normalize_candidates(const RNetIpv4RawEntry* raw, size_t count, uint32_t preferred,
                                              RNetIpv4Candidate* entries, size_t capacity) {
  if ((!raw && count) || count > 0x7fffffffu || (!entries && capacity)) return -1;
  if (count == 0) return 0;
  std::vector<Ranked> list;
  try {
    // Reserving up front means push_back below need not allocate, so no exception leaves this C
    // function.
    list.reserve(count);
  } catch (...) {
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint32_t a = raw[i].addr;
    // Drops 0.x.x.x and everything from 224 up (multicast and reserved), which a host cannot
    // offer.
    if ((a >> 24) == 0 || (a >> 24) >= 224) continue;
    Ranked r;
    r.addr = a;
    r.preferred = preferred != 0 && preferred == a;
    r.rank = rank_class(a);
    // Copies the full 128 bytes, so the raw name field must be at least that long; the next line
    // guarantees a terminator.
    std::memcpy(r.name, raw[i].name, sizeof r.name);
    r.name[sizeof r.name - 1] = 0;
    list.push_back(r);
  }
  std::sort(list.begin(), list.end(), ranked_candidate_compare);
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    // An address listed under two names keeps the name that sorts first.
    if (i > 0 && list[i].addr == list[i - 1].addr) continue;
    if (kept < capacity) {
      const uint32_t a = list[i].addr;
      std::snprintf(entries[kept].address, sizeof entries[kept].address, "%u.%u.%u.%u", a >> 24,
                    (a >> 16) & 255, (a >> 8) & 255, a & 255);
      std::snprintf(entries[kept].name, sizeof entries[kept].name, "%s",
                    list[i].name[0] ? list[i].name : "Unnamed interface");
    }
    ++kept;
  }
  return (int)kept;
}

extern "C" int rnet_ipv4_enumerate(RNetIpv4Candidate* entries, size_t capacity) {
  if (!entries && capacity) return -1;
  std::vector<PlatIpv4Adapter> adapters(16);
  int total = -1;
  // The interface list can change between two questions; ask at most three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    total = plat_net_ipv4_adapters(adapters.data(), adapters.size());
    if (total < 0) return -1;
    if ((size_t)total <= adapters.size()) break;
    // After the third answer that is still too large, settle for what the buffer holds, so the
    // loop below stays inside adapters.
    if (attempt == 2) { total = (int)adapters.size(); break; }
    adapters.resize((size_t)total);
  }
  std::vector<RNetIpv4RawEntry> raw((size_t)total);
  for (int i = 0; i < total; ++i) {
    raw[(size_t)i].addr = be_to_host(adapters[(size_t)i].addr_be);
    std::snprintf(raw[(size_t)i].name, sizeof raw[(size_t)i].name, "%s",
                  adapters[(size_t)i].name[0] ? adapters[(size_t)i].name : "Unnamed interface");
  }
  return rnet_ipv4_normalize_candidates(raw.data(), raw.size(), default_route_address(), entries, capacity);
}

// Tests by binding on all interfaces and closing again, so the answer describes that moment and
// reserves nothing.
extern "C" int rnet_udp_port_available(int port) {
  if (port <= 0 || port > 65535) return 0;
  rnet_os_startup();
  RNetSocket s = rnet_os_socket_create_dgram();
  if (!rnet_os_socket_valid(s)) return 0;
  RNetEndpoint ep;
  int ok = rnet_os_resolve_sockaddr("0.0.0.0", (uint16_t)port, &ep) == 0 && rnet_os_bind(s, &ep) == 0;
  rnet_os_socket_destroy(&s);
  return ok ? 1 : 0;
}

extern "C" int rnet_udp_find_free_port(int start, int tries) {
  if (start < 1 || start > 65535) start = kDefaultPort;
  if (tries < 1) tries = kDefaultTries;
  // Stops at the last valid port: start 65530 with 32 tries tests just six ports.
  for (int i = 0; i < tries && start + i <= 65535; ++i)
    if (rnet_udp_port_available(start + i)) return start + i;
  return -1;
}

// Rewrites the text in place, keeping the host and replacing the port. On -1 the text is
// unchanged.
extern "C" int rnet_endpoint_set_port(char* text, size_t capacity, int port) {
  if (!text || capacity < 4 || port < 1 || port > 65535) return -1;
  char host[64];
  uint16_t old_port = 0;
  if (rnet_os_parse_hostport(text, host, sizeof host, &old_port) != 0 || !host[0] ||
      (text[0] == ':' || !text[0])) {
    if (!text[0] || text[0] == ':') {
      std::snprintf(host, sizeof host, "0.0.0.0");
    } else {
      // The parser refused the text, so take what precedes the last colon, cut to the 63
      // characters host can hold.
      const char* colon = std::strrchr(text, ':');
      size_t n = colon ? (size_t)(colon - text) : std::strlen(text);
      if (n > 63) n = 63;
      std::memcpy(host, text, n);
      host[n] = 0;
      if (!host[0]) std::snprintf(host, sizeof host, "0.0.0.0");
    }
  }
  char result[96];
  int n = std::snprintf(result, sizeof result, "%s:%d", host, port);
  if (n < 0 || (size_t)n + 1 > capacity || (size_t)n >= sizeof result) return -1;
  std::memcpy(text, result, (size_t)n + 1);
  return 0;
}

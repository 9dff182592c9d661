// STUN Binding client (RFC 5389 over UDP): learns the public IPv4 address and
// port a local UDP endpoint is mapped to, for the lobby client that
// advertises a hosted match. Synchronous; one transaction per call, bounded
// by the configured time-out (1000 ms at most). Also offers the response
// parser on its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "rnet/rnet.h"

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442u;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// The built-in public STUN server, on port 19302; the default server is a
// setting (rnet_stun_set_default_server).
constexpr const char* kBuiltinServer = "stun.l.google.com";
constexpr uint16_t kDefaultPort = 19302;
constexpr int kDefaultTimeoutMs = 750;
constexpr int kMaxTimeoutMs = 1000;
constexpr int kFirstIntervalMs = 250;

uint16_t rd16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t rd32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Set at start-up, before any request; the lock keeps a late change whole.
std::mutex g_default_server_lock;
// The address of this buffer also has a meaning: settings_of compares a config's host pointer with
// it to recognise the default server. It must therefore be rewritten in place and not replaced by
// another buffer.
char g_default_server[256] = "stun.l.google.com";
uint16_t g_default_port = kDefaultPort;

std::string default_server(uint16_t* port) {
  std::lock_guard<std::mutex> hold(g_default_server_lock);
  *port = g_default_port;
  // The string is built from the buffer before the lock is released, so the caller gets a copy
  // whose host and port belong together.
  return g_default_server;
}

struct Settings {
  std::string host;
  uint16_t port;
  int timeout_ms;
};

Settings settings_of(const RNetExternalIpv4Config* config) {
  Settings s{std::string(), kDefaultPort, kDefaultTimeoutMs};
  s.host = default_server(&s.port);
  if (!config) return s;
  // A config made by rnet_external_ipv4_config_init names the default server
  // (host and port) as it is at the time of the request.
  if (config->server_host && config->server_host[0] && config->server_host != g_default_server) {
    s.host = config->server_host;
    s.port = config->server_port ? config->server_port : kDefaultPort;
  }
  // Zero or a negative time-out keeps the default of 750 ms; 5000 becomes 1000.
  if (config->timeout_ms > 0) s.timeout_ms = config->timeout_ms > kMaxTimeoutMs ? kMaxTimeoutMs : config->timeout_ms;
  return s;
}

bool same_source(const RNetEndpoint& a, const RNetEndpoint& b) {
  return a.family == b.family && a.port_be == b.port_be && a.addr_be == b.addr_be;
}

// One Binding transaction from a socket bound to local_endpoint (or an
// ephemeral port). Waits never extend past the time-out: foreign datagrams
// only shorten the remaining wait.
int stun_binding_discover(const RNetExternalIpv4Config* config, const char* local_endpoint,
                          uint32_t* out_addr, uint16_t* out_port) {
  *out_addr = 0;
  *out_port = 0;
  const Settings s = settings_of(config);
  rnet_os_startup();
  RNetEndpoint server;
  if (rnet_os_resolve_sockaddr(s.host.c_str(), s.port, &server) != 0 || server.addr_be == 0) return -2;

  uint8_t request[20];
  uint8_t txid[12];
  // Drawn before the socket exists, so a failure here has nothing to release. The parser later
  // matches the answer to this request by these 12 bytes.
  if (rnet_os_random_bytes(txid, sizeof txid) != 0) return -6;
  request[0] = 0;
  request[1] = kBindingRequest;
  // The length field counts the bytes after the 20-byte header; this request carries no
  // attributes, so it is 0.
  request[2] = request[3] = 0;
  // The bytes of kMagicCookie in network order; they must agree with the constant the parser
  // checks.
  request[4] = 0x21; request[5] = 0x12; request[6] = 0xA4; request[7] = 0x42;
  std::memcpy(request + 8, txid, 12);

  RNetSocket sock = rnet_os_socket_create_dgram();
  if (!rnet_os_socket_valid(sock)) return -3;
  rnet_os_set_nonblocking(sock);
  RNetEndpoint local;
  if (local_endpoint) {
    char host[128];
    uint16_t port = 0;
    // Port 0 is refused here because the caller asks about one particular local port, and an
    // ephemeral one would give the mapping of another.
    if (rnet_os_parse_hostport(local_endpoint, host, sizeof host, &port) != 0 || port == 0) {
      rnet_os_socket_destroy(&sock);
      return -1;
    }
    if (rnet_os_resolve_sockaddr(host[0] ? host : "0.0.0.0", port, &local) != 0) {
      rnet_os_socket_destroy(&sock);
      return -2;
    }
  } else if (rnet_os_resolve_sockaddr("0.0.0.0", 0, &local) != 0) {
    rnet_os_socket_destroy(&sock);
    return -2;
  }
  // The socket must be bound before the first send: the mapping that the server reports belongs to
  // the local port the request leaves from.
  if (rnet_os_bind_reusable(sock, &local) != 0) {
    rnet_os_socket_destroy(&sock);
    return -7;
  }

  const uint64_t start = rnet_os_monotonic_ms();
  const uint64_t deadline = start + (uint64_t)s.timeout_ms;
  int interval = kFirstIntervalMs;
  // Remembers that the server sent something unusable, so that giving up reports -5 and not the
  // plain -4 for silence.
  bool malformed = false;
  int result = 0;
  for (;;) {
    // Each round sends the same bytes with the same transaction id, so a late answer to an earlier
    // send is still accepted.
    if (rnet_os_sendto(sock, request, sizeof request, &server) != (int)sizeof request) {
      result = -3;
      break;
    }
    // This round's wait ends at the earlier of the next retransmission and
    // the deadline, however many foreign datagrams arrive meanwhile.
    const uint64_t sent_at = rnet_os_monotonic_ms();
    uint64_t round_end = sent_at + (uint64_t)interval;
    // With the default 750 ms the requests leave at about 0 and 250 ms, and the second wait is cut
    // at the deadline. With 1000 ms they leave at about 0, 250 and 750 ms.
    if (round_end > deadline) round_end = deadline;
    bool done = false;
    bool timed_out = false;
    for (;;) {
      const uint64_t now = rnet_os_monotonic_ms();
      // Recomputed for each datagram from the fixed end of the round. The test comes first because
      // the unsigned subtraction would wrap once now has passed round_end.
      const int wait = now >= round_end ? 0 : (int)(round_end - now);
      int ready = wait > 0 ? rnet_os_poll_recv(sock, wait) : 0;
      if (ready < 0) { result = -3; done = true; break; }
      if (ready == 0) break;  // this round ended without an answer
      uint8_t buf[2048];
      RNetEndpoint from;
      int would_block = 0;
      int n = rnet_os_recvfrom(sock, buf, sizeof buf, &from, &would_block);
      if (n < 0) {
        // Readiness without a datagram to read is no error; the wait resumes with whatever time is
        // left.
        if (would_block) continue;
        result = -3;
        done = true;
        break;
      }
      if (!same_source(from, server)) continue;
      uint32_t addr = 0;
      uint16_t port = 0;
      int parsed = rnet_stun_parse_binding_response_ex(buf, (size_t)n, txid, &addr, &port);
      if (parsed == 0) {
        *out_addr = addr;
        *out_port = port;
        result = 0;
        done = true;
        break;
      }
      // A bad answer does not end the transaction, since a good one may still follow. A positive
      // result means another transaction's id and is ignored without counting as malformed.
      if (parsed < 0) malformed = true;
      if (rnet_os_monotonic_ms() >= deadline) { timed_out = true; break; }
    }
    if (done) break;
    if (!timed_out) {
      // The interval doubles while it is below half the time-out, then becomes the whole time-out.
      // For 750 ms: 250 is below 375 and becomes 500, which is not and becomes 750.
      interval = interval < s.timeout_ms / 2 ? interval * 2 : s.timeout_ms;
      if (rnet_os_monotonic_ms() < deadline) continue;
    }
    result = malformed ? -5 : -4;
    break;
  }
  rnet_os_socket_destroy(&sock);
  return result;
}

}  // namespace

extern "C" void rnet_stun_set_default_server(const char* host) {
  std::lock_guard<std::mutex> hold(g_default_server_lock);
  // A null or empty host restores the built-in server. Text longer than 255 characters is cut to
  // fit the buffer.
  std::snprintf(g_default_server, sizeof g_default_server, "%s", host && host[0] ? host : kBuiltinServer);
  g_default_port = kDefaultPort;
  // "host:port" names another port; one ':' only, so an IPv6 text stays whole.
  char* colon = std::strchr(g_default_server, ':');
  if (colon && !std::strchr(colon + 1, ':')) {
    char* end = nullptr;
    const long port = std::strtol(colon + 1, &end, 10);
    // The text is split only if everything after the colon is a number from 1 to 65535.
    // "host:3478" gives host and port 3478; "host:99999" stays whole as the host name, with the
    // default port.
    if (end != colon + 1 && *end == 0 && port >= 1 && port <= 65535) {
      *colon = 0;
      g_default_port = (uint16_t)port;
    }
  }
}

extern "C" uint16_t rnet_stun_default_server(char* out, size_t cap) {
  uint16_t port = kDefaultPort;
  const std::string host = default_server(&port);
  // The host is cut to fit cap; with no buffer the call only reports the port, as the config
  // initialiser uses it.
  if (out && cap) std::snprintf(out, cap, "%s", host.c_str());
  return port;
}

extern "C" void rnet_external_ipv4_config_init(RNetExternalIpv4Config* config) {
  if (!config) return;
  // The config borrows this static buffer and owns no copy, so a later change of the default
  // server also reaches configs that were initialised before it.
  config->server_host = g_default_server;
  config->server_port = rnet_stun_default_server(nullptr, 0);
  config->timeout_ms = kDefaultTimeoutMs;
}

extern "C" int rnet_external_ipv4_discover(const RNetExternalIpv4Config* config, char* out, size_t cap) {
  if (!out || cap == 0) return -1;
  // Cleared first, so that each failure after this point leaves an empty string.
  out[0] = 0;
  uint32_t addr = 0;
  uint16_t port = 0;
  int rc = stun_binding_discover(config, nullptr, &addr, &port);
  if (rc != 0) return rc;
  // Room for the longest IPv4 text, 15 characters, and its terminator. The address has its first
  // octet in the top byte.
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255,
                        (addr >> 8) & 255, addr & 255);
  // The terminator counts too: a 15-character address needs a cap of 16. A result that does not
  // fit is refused, not cut.
  if (n < 0 || (size_t)n + 1 > cap) return -1;
  std::memcpy(out, text, (size_t)n + 1);
  return 0;
}

extern "C" int rnet_external_udp_endpoint_discover(const RNetExternalIpv4Config* config,
                                                   const char* local_endpoint, char* out, size_t cap) {
  // Unlike the address-only call, this one needs a local endpoint, because the port it reports has
  // meaning only for that socket address.
  if (!local_endpoint || !local_endpoint[0] || !out || cap == 0) return -1;
  out[0] = 0;
  uint32_t addr = 0;
  uint16_t port = 0;
  int rc = stun_binding_discover(config, local_endpoint, &addr, &port);
  if (rc != 0) return rc;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", addr >> 24, (addr >> 16) & 255,
                        (addr >> 8) & 255, addr & 255, (unsigned)port);
  if (n < 0 || (size_t)n + 1 > cap) return -1;
  std::memcpy(out, text, (size_t)n + 1);
  return 0;
}

extern "C" int rnet_stun_parse_binding_response_ex(const void* data, size_t length,
                                                   const uint8_t txid[12], uint32_t* out_addr,
                                                   uint16_t* out_port) {
  if (length < 20 || !data || !txid || !out_addr) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (rd16(p) != kBindingSuccess || rd32(p + 4) != kMagicCookie) return -1;
  // Returns 1, apart from the -1 for malformed data, so the caller can skip answers to other
  // requests. The id is compared before the length and the attributes are checked.
  if (std::memcmp(p + 8, txid, 12) != 0) return 1;
  const size_t body = rd16(p + 2);
  // The declared length must match the datagram exactly. A success response with no attributes is
  // refused as well, since it carries no address.
  if (body != length - 20 || body % 4 != 0 || length <= 20) return -1;
  bool have_xor = false, have_plain = false;
  uint32_t xor_addr = 0, plain_addr = 0;
  uint16_t xor_port = 0, plain_port = 0;
  size_t off = 20;
  while (off < length) {
    if (length - off < 4) return -1;
    const uint16_t type = rd16(p + off);
    const size_t vlen = rd16(p + off + 2);
    // Values are padded to 4 bytes and the length field leaves the padding out: a 5-byte value
    // takes 8. The offset therefore stays a multiple of 4.
    const size_t padded = (vlen + 3) & ~(size_t)3;
    // Comparing with the bytes that remain, and not adding to off, keeps the check free of
    // overflow; v is formed only after it has passed.
    if (length - off - 4 < padded) return -1;
    const uint8_t* v = p + off + 4;
    if (type == kAttrXorMappedAddress || type == kAttrMappedAddress) {
      // Only IPv4 is taken: 8 bytes, with a zero first byte and family 1. An address attribute of
      // another shape rejects the whole response, even when a usable one came before it.
      if (vlen != 8 || v[0] != 0 || v[1] != 1) return -1;
      uint16_t port = rd16(v + 2);
      uint32_t addr = rd32(v + 4);
      if (type == kAttrXorMappedAddress) {
        // The port is masked with the upper half of the cookie: 0x6A74 on the wire, XORed with
        // 0x2112, gives 0x4B66, which is 19302.
        port ^= (uint16_t)(kMagicCookie >> 16);
        addr ^= kMagicCookie;
      }
      const uint32_t first = addr >> 24;
      // Refuses a first octet of 0 or from 224 up, which covers multicast and reserved ranges, and
      // port 0; none of them can be a peer's public endpoint.
      if (first == 0 || first >= 224 || port == 0) return -1;
      if (type == kAttrXorMappedAddress) {
        have_xor = true; xor_addr = addr; xor_port = port;
      } else {
        have_plain = true; plain_addr = addr; plain_port = port;
      }
    }
    // Attributes of other types are stepped over unread, once their length has been checked.
    off += 4 + padded;
  }
  // The XOR form wins in whatever order the two arrive, because some NATs rewrite plain addresses
  // inside packets. If one type is repeated, its last value counts.
  if (have_xor) {
    *out_addr = xor_addr;
    if (out_port) *out_port = xor_port;
    return 0;
  }
  if (have_plain) {
    *out_addr = plain_addr;
    if (out_port) *out_port = plain_port;
    return 0;
  }
  return -1;
}

extern "C" int rnet_stun_parse_binding_response(const void* data, size_t length,
                                                const uint8_t txid[12], uint32_t* out_addr) {
  return rnet_stun_parse_binding_response_ex(data, length, txid, out_addr, nullptr);
}

// UDP latency probe ("RNETDJ1" PING/PONG) for the lobby client's ping column
// and room members: one socket, an optional known peer. Every probe answers
// pings, so one probe both measures and answers; an answering probe without a
// peer adopts its first pinging sender. Datagrams come from anyone on the
// network: lengths are bounded and the payload is only ever echoed as text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rnet/rnet.h"

// Times a round trip by sending the local monotonic clock as decimal text and subtracting the
// echoed value when the pong returns, so no record of outstanding pings is kept. A caller opens a
// probe, sets a peer, pings, then pumps until a result appears; the pump also answers incoming
// pings, so a probe that only answers must be pumped too. The peer field counts only while
// peer_known is nonzero. rnet_rtt_probe_once runs the whole sequence on a probe of its own.
struct RNetRttProbe {
  RNetSocket sock;
  RNetEndpoint peer;
  int peer_known;
};

namespace {

constexpr const char* kMagic = "RNETDJ1";
constexpr size_t kDatagramMax = 256;
// The longest reply is 7 + 1 + 4 + 1 + 240 + 1 = 254 bytes, which still fits the 256 bytes a
// receiving probe reads.
constexpr size_t kPayloadMax = 240;
constexpr uint64_t kRttClampMs = 60000;

// Cuts the next line at LF from *cursor, strips trailing CR/LF; null when no
// text is left.
char* next_line(char** cursor) {
  char* line = *cursor;
  // Null means the text has run out; a blank line in the middle comes back as an empty string
  // instead.
  if (!line || !*line) return nullptr;
  char* lf = std::strchr(line, '\n');
  if (lf) {
    *lf = 0;
    *cursor = lf + 1;
  } else {
    *cursor = line + std::strlen(line);
  }
  // Handles CRLF senders: "PING\r" becomes "PING" and then matches in strcmp.
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
  return line;
}

bool parse_u64(const char* s, uint64_t* out) {
  if (!s || !*s) return false;
  uint64_t v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    const uint64_t d = (uint64_t)(*s - '0');
    // Tests before multiplying, so the value cannot wrap. 18446744073709551615 passes, while the
    // same digits ending in 6 fail at the last step.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

extern "C" int rnet_rtt_probe_open(RNetRttProbe** out, const char* local_endpoint) {
  if (!out) return -1;
  *out = nullptr;
  rnet_os_startup();
  RNetEndpoint bind_to;
  // A given endpoint needs a nonzero port; without one the probe binds to any address on a port
  // the system picks.
  if (local_endpoint && local_endpoint[0]) {
    char host[128];
    uint16_t port = 0;
    if (rnet_os_parse_hostport(local_endpoint, host, sizeof host, &port) != 0 || port == 0) return -1;
    if (rnet_os_resolve_sockaddr(host[0] ? host : "0.0.0.0", port, &bind_to) != 0) return -1;
  } else if (rnet_os_resolve_sockaddr("0.0.0.0", 0, &bind_to) != 0) {
    return -1;
  }
  // Zeroed memory means the probe starts with no known peer.
  RNetRttProbe* p = static_cast<RNetRttProbe*>(std::calloc(1, sizeof(RNetRttProbe)));
  if (!p) return -1;
  p->sock = rnet_os_socket_create_dgram();
  if (!rnet_os_socket_valid(p->sock)) {
    std::free(p);
    return -1;
  }
  // The pump reads until the socket would block, so a blocking socket would hang it.
  if (rnet_os_set_nonblocking(p->sock) != 0 || rnet_os_bind_reusable(p->sock, &bind_to) != 0) {
    rnet_os_socket_destroy(&p->sock);
    std::free(p);
    return -1;
  }
  *out = p;
  return 0;
}

extern "C" void rnet_rtt_probe_close(RNetRttProbe** probe) {
  if (!probe || !*probe) return;
  rnet_os_socket_destroy(&(*probe)->sock);
  std::free(*probe);
  *probe = nullptr;
}

extern "C" int rnet_rtt_probe_set_peer(RNetRttProbe* probe, const char* peer) {
  if (!probe) return -1;
  // The old peer is dropped first, so a failed call leaves no peer. A null or empty string is the
  // way to clear it and returns 0.
  probe->peer_known = 0;
  std::memset(&probe->peer, 0, sizeof probe->peer);
  if (!peer || !peer[0]) return 0;
  char host[128];
  uint16_t port = 0;
  if (rnet_os_parse_hostport(peer, host, sizeof host, &port) != 0 || !host[0] || port == 0) return -1;
  // The OS layer turns an empty host into "0.0.0.0"; that is no peer.
  if (std::strcmp(host, "0.0.0.0") == 0 && peer[0] == ':') return -1;
  RNetEndpoint ep;
  if (rnet_os_resolve_sockaddr(host, port, &ep) != 0) return -1;
  probe->peer = ep;
  probe->peer_known = 1;
  return 0;
}

extern "C" int rnet_rtt_probe_peer_known(RNetRttProbe* probe) { return probe && probe->peer_known ? 1 : 0; }

extern "C" int rnet_rtt_probe_ping_ts(RNetRttProbe* probe, uint64_t* out_ts) {
  if (!probe || !probe->peer_known || !rnet_os_socket_valid(probe->sock)) return -1;
  // The same value is sent and handed back, so a caller can match a pong to its ping through the
  // echoed timestamp.
  const uint64_t ts = rnet_os_monotonic_ms();
  char text[64];
  int n = std::snprintf(text, sizeof text, "%s\nPING\n%llu\n", kMagic, (unsigned long long)ts);
  if (n <= 0 || (size_t)n >= sizeof text) return -1;
  if (rnet_os_sendto(probe->sock, text, (size_t)n, &probe->peer) != n) return -1;
  if (out_ts) *out_ts = ts;
  return 0;
}

extern "C" int rnet_rtt_probe_ping(RNetRttProbe* probe) { return rnet_rtt_probe_ping_ts(probe, nullptr); }

extern "C" int rnet_rtt_probe_pump_from(RNetRttProbe* probe, int* out_rtt_ms, uint64_t* out_echo_ts, char* out_from,
                                        size_t from_cap) {
  if (!probe || !rnet_os_socket_valid(probe->sock)) return -1;
  for (;;) {
    // One byte more than is read leaves room for the terminator.
    char buf[kDatagramMax + 1];
    RNetEndpoint from;
    int would_block = 0;
    int n = rnet_os_recvfrom(probe->sock, buf, kDatagramMax, &from, &would_block);
    // Returns 0 once the queue is empty, -1 on a socket error, and 1 below at the first measured
    // pong. Later datagrams stay queued for the next call.
    if (n < 0) return would_block ? 0 : -1;
    if (n == 0) continue;
    buf[n] = 0;
    char* cursor = buf;
    char* line1 = next_line(&cursor);
    if (!line1 || std::strcmp(line1, kMagic) != 0) continue;
    char* line2 = next_line(&cursor);
    if (!line2 || !line2[0]) continue;
    char* line3 = next_line(&cursor);
    if (std::strcmp(line2, "PING") == 0) {
      // A ping without a third line is still answered, with "0" as its payload.
      const char* payload = line3 ? line3 : "0";
      if (std::strlen(payload) <= kPayloadMax) {
        char reply[kDatagramMax + 32];
        int m = std::snprintf(reply, sizeof reply, "%s\nPONG\n%s\n", kMagic, payload);
        if (m > 0 && (size_t)m < sizeof reply) rnet_os_sendto(probe->sock, reply, (size_t)m, &from);
      }
      if (!probe->peer_known) {
        probe->peer = from;
        probe->peer_known = 1;
      }
    } else if (std::strcmp(line2, "PONG") == 0 && line3) {
      uint64_t ts = 0;
      if (!parse_u64(line3, &ts)) continue;
      // The echo and sender outputs are filled for a pong with a readable number, even if no round
      // trip follows.
      if (out_echo_ts) *out_echo_ts = ts;
      if (out_from && from_cap) {
        // Both fields are in network order, so reading them byte by byte gives the right text on
        // any host: 1E 61 prints as 7777.
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&from.addr_be);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&from.port_be);
        std::snprintf(out_from, from_cap, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], (unsigned)((p[0] << 8) | p[1]));
      }
      const uint64_t now = rnet_os_monotonic_ms();
      // A timestamp ahead of the clock would make the unsigned difference wrap. The clamp also
      // keeps the result within an int: an echoed 0 on a clock at 3,600,000 reports 60000.
      if (out_rtt_ms && now >= ts) {
        uint64_t rtt = now - ts;
        if (rtt > kRttClampMs) rtt = kRttClampMs;
        *out_rtt_ms = (int)rtt;
        return 1;
      }
    }
  }
}

extern "C" int rnet_rtt_probe_pump_ex(RNetRttProbe* probe, int* out_rtt_ms, uint64_t* out_echo_ts) {
  return rnet_rtt_probe_pump_from(probe, out_rtt_ms, out_echo_ts, nullptr, 0);
}

extern "C" int rnet_rtt_probe_pump(RNetRttProbe* probe, int* out_rtt_ms) {
  return rnet_rtt_probe_pump_ex(probe, out_rtt_ms, nullptr);
}

extern "C" int rnet_rtt_probe_once(const char* peer, int timeout_ms, int* out_rtt_ms) {
  // Returns 1 when measured and 0 on any failure, unlike the 0 and -1 of the calls it uses.
  if (!peer || !peer[0] || !out_rtt_ms) return 0;
  if (timeout_ms < 2) timeout_ms = 1;
  RNetRttProbe* probe = nullptr;
  if (rnet_rtt_probe_open(&probe, nullptr) != 0) return 0;
  int measured = 0;
  if (rnet_rtt_probe_set_peer(probe, peer) == 0 && rnet_rtt_probe_ping(probe) == 0) {
    const uint64_t deadline = rnet_os_monotonic_ms() + (uint64_t)timeout_ms;
    for (;;) {
      int rtt = 0;
      if (rnet_rtt_probe_pump(probe, &rtt) == 1) {
        *out_rtt_ms = rtt;
        measured = 1;
        break;
      }
      const uint64_t now = rnet_os_monotonic_ms();
      if (now >= deadline) break;
      const uint64_t left = deadline - now;
      // Waits at most 5 ms at a time and never past the deadline. The loop pumps before it tests
      // the time, so a pong arriving during the last wait still counts.
      rnet_os_poll_recv(probe->sock, left < 5 ? (int)left : 5);
    }
  }
  rnet_rtt_probe_close(&probe);
  return measured;
}

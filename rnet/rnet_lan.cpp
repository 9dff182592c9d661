// LAN room beacon: a hosting player's lobby client announces its room once a
// second by UDP broadcast ("RNETBC1" ANNOUNCE); listeners on the same LAN
// keep a table of the 32 rooms heard recently so the lobby can measure the
// host's private LAN endpoint directly. Announcements come from anyone on the
// LAN: every read is bounded, their texts are stored as data only (never
// used as a format, a path or a command) and endpoints must be private IPv4.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rnet/rnet.h"
#include "rnet/rnet_lan_internal.h"

namespace {

constexpr const char* kMagic = "RNETBC1";
constexpr int kTableSize = 32;
// Five announce intervals, so a few lost broadcasts do not make a room vanish.
constexpr uint64_t kFreshMs = 5000;
constexpr uint64_t kAnnounceIntervalMs = 1000;
// One byte less than the parse buffer, which leaves room for the terminating NUL.
constexpr size_t kReadMax = 511;

// One table slot. Expiry does not clear it: an old entry stays used, is filtered out by fresh(),
// and is overwritten by the same name or when the table is full.
struct HeardRoom {
  RNetLanRoom room;
  uint64_t heard_ms;
  int used;
};

}  // namespace

struct RNetLanBeacon {
  RNetSocket sock;
  int port;
  // Fixes the role for the beacon's lifetime: publish calls refuse a listener, and inject and pump
  // ignore a publisher.
  int publisher;
  // Starts as the limited broadcast address on the beacon port; rnet_lan_beacon_set_destination
  // can replace it.
  RNetEndpoint destination;
  RNetLanRoom published;
  int has_room;
  uint64_t next_announce_ms;  // 0: announce at the next tick
  HeardRoom table[kTableSize];
};

namespace {

// Copies at most max_chars characters and no more than dst_size - 1, then terminates. A null src
// gives an empty string; dst_size must be at least 1 because the terminator is written regardless.
void copy_cut(char* dst, size_t dst_size, const char* src, size_t max_chars) {
  size_t n = 0;
  if (src) {
    while (n < max_chars && n + 1 < dst_size && src[n]) ++n;
    std::memcpy(dst, src, n);
  }
  dst[n] = 0;
}

// "%u.%u.%u.%u:%d", every octet at most 255, port 1..65535, private address.
bool endpoint_looks_ok(const char* ep) {
  if (!ep) return false;
  const char* colon = std::strchr(ep, ':');
  const size_t len = std::strlen(ep);
  if (!colon || colon == ep || len == 0 || ep[len - 1] == ':') return false;
  unsigned a, b, c, d;
  int port, consumed = 0;
  if (std::sscanf(ep, "%u.%u.%u.%u:%d%n", &a, &b, &c, &d, &port, &consumed) != 5) return false;
  if ((size_t)consumed != len) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255 || port < 1 || port > 65535) return false;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// The listener identifies fields by line number, so a line break inside a text would shift every
// field after it.
void no_line_breaks(char* s) {
  for (; *s; ++s)
    if (*s == '\r' || *s == '\n') *s = ' ';
}

bool room_publishable(const RNetLanRoom& r) { return r.name[0] && endpoint_looks_ok(r.endpoint); }

}  // namespace

extern "C" int rnet_lan_beacon_open_bound(RNetLanBeacon** out, int port, int publisher, const char* bind_host) {
  if (!out) return -1;
  *out = nullptr;
  // Port 0 selects the default beacon port here, not a port picked by the system.
  if (port == 0) port = RNET_LAN_BEACON_PORT;
  if (port < 0 || port > 65535) return -1;
  rnet_os_startup();
  RNetLanBeacon* b = static_cast<RNetLanBeacon*>(std::calloc(1, sizeof(RNetLanBeacon)));
  if (!b) return -1;
  b->port = port;
  b->publisher = publisher;
  b->sock = rnet_os_socket_create_dgram();
  RNetEndpoint local;
  // The chain stops at the first failure. A publisher binds port 0 and gets a free port from the
  // system, since it only sends; a listener must bind the beacon port itself to hear broadcasts.
  bool ok = rnet_os_socket_valid(b->sock) &&
            rnet_os_resolve_sockaddr(bind_host, publisher ? 0 : (uint16_t)port, &local) == 0 &&
            rnet_os_resolve_sockaddr("255.255.255.255", (uint16_t)port, &b->destination) == 0;
  // Address reuse has to be set before bind to have an effect on it.
  if (ok && !publisher) ok = rnet_os_setsockopt_reuseaddr(b->sock, 1) == 0;
  ok = ok && rnet_os_setsockopt_broadcast(b->sock, 1) == 0 && rnet_os_set_nonblocking(b->sock) == 0 &&
       rnet_os_bind(b->sock, &local) == 0;
  if (!ok) {
    rnet_os_socket_destroy(&b->sock);
    std::free(b);
    return -1;
  }
  *out = b;
  return 0;
}

namespace {

// Heard at 10000, a room is fresh up to and including 15000. A now earlier than heard_ms also
// counts as fresh; the unsigned subtraction would otherwise wrap to a huge age.
bool fresh(const HeardRoom& h, uint64_t now) {
  return h.used && (now < h.heard_ms || now - h.heard_ms <= kFreshMs);
}

}  // namespace

extern "C" int rnet_lan_beacon_publish_open(RNetLanBeacon** out, int port) {
  return rnet_lan_beacon_open_bound(out, port, 1, "0.0.0.0");
}
extern "C" int rnet_lan_beacon_listen_open(RNetLanBeacon** out, int port) {
  return rnet_lan_beacon_open_bound(out, port, 0, "0.0.0.0");
}

extern "C" void rnet_lan_beacon_close(RNetLanBeacon** beacon) {
  if (!beacon || !*beacon) return;
  rnet_os_socket_destroy(&(*beacon)->sock);
  std::free(*beacon);
  *beacon = nullptr;
}

extern "C" int rnet_lan_beacon_set_destination(RNetLanBeacon* b, const RNetEndpoint* to) {
  if (!b || !to) return -1;
  b->destination = *to;
  return 0;
}

// An unusable room does more than fail: it withdraws the one being announced, and later ticks send
// nothing until a valid room is set.
extern "C" int rnet_lan_beacon_publish_set_room(RNetLanBeacon* b, const RNetLanRoom* room) {
  if (!b || !b->publisher) return -1;
  if (!room || !room_publishable(*room)) {
    std::memset(&b->published, 0, sizeof b->published);
    b->has_room = 0;
    return -1;
  }
  b->published = *room;
  b->published.name[sizeof b->published.name - 1] = 0;
  b->published.endpoint[sizeof b->published.endpoint - 1] = 0;
  b->published.text1[sizeof b->published.text1 - 1] = 0;
  b->published.text2[sizeof b->published.text2 - 1] = 0;
  b->published.text3[sizeof b->published.text3 - 1] = 0;
  b->has_room = 1;
  // Makes a changed room go out at the next tick instead of waiting for the rest of the interval.
  b->next_announce_ms = 0;
  return 0;
}

extern "C" int rnet_lan_beacon_publish_set(RNetLanBeacon* b, const char* name, const char* endpoint,
                                           const char* text1) {
  if (!b || !b->publisher) return -1;
  // Fields without a parameter stay zero, so this shorter form announces no password, 0 players,
  // max 0 and not started.
  RNetLanRoom room;
  std::memset(&room, 0, sizeof room);
  copy_cut(room.name, sizeof room.name, name, 39);
  copy_cut(room.endpoint, sizeof room.endpoint, endpoint, 63);
  copy_cut(room.text1, sizeof room.text1, text1, 63);
  return rnet_lan_beacon_publish_set_room(b, &room);
}

// Returns the text length without the NUL, or -1 for a null argument, an empty name, a refused
// endpoint or a result that does not fit. The line order here must match the indexes used in
// rnet_lan_beacon_listen_inject_at.
extern "C" int rnet_lan_beacon_format_announce(const RNetLanRoom* room, char* out, size_t cap) {
  if (!room || !out || cap < 32) return -1;
  char name[40], t1[64], t2[32], t3[64];
  copy_cut(name, sizeof name, room->name, 39);
  copy_cut(t1, sizeof t1, room->text1, 63);
  copy_cut(t2, sizeof t2, room->text2, 31);
  copy_cut(t3, sizeof t3, room->text3, 63);
  char endpoint[64];
  copy_cut(endpoint, sizeof endpoint, room->endpoint, 63);
  if (!name[0] || !endpoint_looks_ok(endpoint)) return -1;
  no_line_breaks(name);
  no_line_breaks(t1);
  no_line_breaks(t2);
  no_line_breaks(t3);
  // The longest result is 332 bytes, which fits both the 512-byte buffer of the tick and the
  // listener's 511-byte read limit. Longer fields would need both checked again.
  int n = std::snprintf(out, cap, "%s\nANNOUNCE\n%s\n%s\n%s\n%s\n%s\npw=%d players=%d max=%d started=%d\n",
                        kMagic, name, endpoint, t1, t2, t3, room->password ? 1 : 0, (int)room->players,
                        (int)room->max, room->started ? 1 : 0);
  if (n < 0 || (size_t)n >= cap) return -1;
  return n;
}

extern "C" int rnet_lan_beacon_publish_tick_at(RNetLanBeacon* b, uint64_t now) {
  if (!b || !b->publisher) return -1;
  if (!rnet_os_socket_valid(b->sock)) return -1;
  // Having nothing to announce is not an error; 0 is also returned while the interval is still
  // running.
  if (!b->has_room) return 0;
  if (b->next_announce_ms != 0 && now < b->next_announce_ms) return 0;
  char text[512];
  int n = rnet_lan_beacon_format_announce(&b->published, text, sizeof text);
  if (n < 0) return -1;
  if (rnet_os_sendto(b->sock, text, (size_t)n, &b->destination) != n) return -1;
  // Counted from now and not from the old deadline, so a late tick causes no burst of catch-up
  // sends. A failed send returns before this line and is retried at the next tick.
  b->next_announce_ms = now + kAnnounceIntervalMs;
  return 0;
}

extern "C" int rnet_lan_beacon_publish_tick(RNetLanBeacon* b) {
  return rnet_lan_beacon_publish_tick_at(b, rnet_os_monotonic_ms());
}

// Parses one datagram and stores its room; returns 1 when stored and 0 when ignored. Time is a
// parameter, so expiry can be driven without the real clock.
extern "C" int rnet_lan_beacon_listen_inject_at(RNetLanBeacon* b, const void* data, size_t length,
                                                uint64_t now) {
  if (!b || b->publisher || !data) return 0;
  char buf[kReadMax + 1];
  const size_t n = length < kReadMax ? length : kReadMax;
  std::memcpy(buf, data, n);
  buf[n] = 0;
  // Lines at LF with trailing CR/LF removed; only the first eight matter.
  const char* lines[8] = {};
  int count = 0;
  char* cursor = buf;
  // An empty line still starts with its LF, so it is counted and later fields keep their index. A
  // NUL byte inside the data ends the parsing.
  while (count < 8 && cursor && *cursor) {
    char* lf = std::strchr(cursor, '\n');
    if (lf) *lf = 0;
    size_t len = std::strlen(cursor);
    while (len > 0 && (cursor[len - 1] == '\r' || cursor[len - 1] == '\n')) cursor[--len] = 0;
    lines[count++] = cursor;
    cursor = lf ? lf + 1 : nullptr;
  }
  // Magic, command, name and endpoint are required; the texts and the status line may be missing
  // and then stay empty or zero.
  if (count < 4 || std::strcmp(lines[0], kMagic) != 0 || std::strcmp(lines[1], "ANNOUNCE") != 0 ||
      !lines[2][0] || !endpoint_looks_ok(lines[3]))
    return 0;
  RNetLanRoom room;
  std::memset(&room, 0, sizeof room);
  copy_cut(room.name, sizeof room.name, lines[2], 39);
  copy_cut(room.endpoint, sizeof room.endpoint, lines[3], 63);
  copy_cut(room.text1, sizeof room.text1, count > 4 ? lines[4] : "", 63);
  copy_cut(room.text2, sizeof room.text2, count > 5 ? lines[5] : "", 31);
  copy_cut(room.text3, sizeof room.text3, count > 6 ? lines[6] : "", 63);
  if (count > 7) {
    int pw, players, max, started, consumed = 0;
    // The whole line must match; otherwise all four values stay 0 and the room is still stored.
    if (std::sscanf(lines[7], "pw=%d players=%d max=%d started=%d%n", &pw, &players, &max, &started,
                    &consumed) == 4 &&
        (size_t)consumed == std::strlen(lines[7])) {
      room.password = pw ? 1 : 0;
      room.players = players;
      room.max = max;
      room.started = started ? 1 : 0;
    }
  }
  // A known name is updated in place, which keeps names unique in the table; only a new name takes
  // a free slot.
  int slot = -1;
  for (int i = 0; i < kTableSize && slot < 0; ++i)
    if (b->table[i].used && std::strcmp(b->table[i].room.name, room.name) == 0) slot = i;
  for (int i = 0; i < kTableSize && slot < 0; ++i)
    if (!b->table[i].used) slot = i;
  // With a full table the entry heard longest ago gives way: times 7000, 3000 and 5000 in the
  // first three slots make slot 1 the candidate. On a tie the lower slot is replaced.
  if (slot < 0) {
    slot = 0;
    for (int i = 1; i < kTableSize; ++i)
      if (b->table[i].heard_ms < b->table[slot].heard_ms) slot = i;
  }
  b->table[slot].room = room;
  b->table[slot].heard_ms = now;
  b->table[slot].used = 1;
  return 1;
}

extern "C" int rnet_lan_beacon_listen_inject(RNetLanBeacon* b, const void* data, size_t length) {
  return rnet_lan_beacon_listen_inject_at(b, data, length, rnet_os_monotonic_ms());
}

// Drains the socket and returns the number of announcements stored, not of rooms: two from the
// same room count as 2.
extern "C" int rnet_lan_beacon_listen_pump(RNetLanBeacon* b) {
  if (!b || b->publisher || !rnet_os_socket_valid(b->sock)) return 0;
  int stored = 0;
  for (;;) {
    char buf[kReadMax];
    RNetEndpoint from;
    int would_block = 0;
    int n = rnet_os_recvfrom(b->sock, buf, sizeof buf, &from, &would_block);
    if (n <= 0) break;
    stored += rnet_lan_beacon_listen_inject(b, buf, (size_t)n);
  }
  return stored;
}

extern "C" int rnet_lan_beacon_lookup_at(RNetLanBeacon* b, const char* name, char* out, size_t cap,
                                         uint64_t now) {
  if (!b || !name || !out || cap == 0 || !name[0]) return 0;
  out[0] = 0;
  for (int i = 0; i < kTableSize; ++i) {
    const HeardRoom& h = b->table[i];
    if (!h.used || std::strcmp(h.room.name, name) != 0) continue;
    // Names are unique in the table, so a stale match ends the search. out is already an empty
    // string by then.
    if (!fresh(h, now)) return 0;
    copy_cut(out, cap, h.room.endpoint, cap - 1);
    return out[0] ? 1 : 0;
  }
  return 0;
}

extern "C" int rnet_lan_beacon_lookup(RNetLanBeacon* b, const char* name, char* out, size_t cap) {
  return rnet_lan_beacon_lookup_at(b, name, out, cap, rnet_os_monotonic_ms());
}

extern "C" int rnet_lan_beacon_count_at(RNetLanBeacon* b, uint64_t now) {
  if (!b) return 0;
  int n = 0;
  // Expired entries are skipped here, not removed, so counting leaves the table unchanged.
  for (const HeardRoom& h : b->table) n += fresh(h, now) ? 1 : 0;
  return n;
}

extern "C" int rnet_lan_beacon_count(RNetLanBeacon* b) { return rnet_lan_beacon_count_at(b, rnet_os_monotonic_ms()); }

// The index counts fresh rooms in slot order: with slot 0 stale and slots 1 and 4 fresh, index 1
// yields slot 4. Each call reads the clock anew, so a room expiring between calls shifts the later
// ones, and an index below an earlier count can return 0.
extern "C" int rnet_lan_beacon_get(RNetLanBeacon* b, int index, RNetLanRoom* out) {
  if (!b || !out || index < 0) return 0;
  const uint64_t now = rnet_os_monotonic_ms();
  int seen = 0;
  for (const HeardRoom& h : b->table) {
    if (!fresh(h, now)) continue;
    if (seen++ == index) {
      *out = h.room;
      return 1;
    }
  }
  return 0;
}

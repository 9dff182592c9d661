// LAN lobby browser: a BROWSE broadcast to the 32 lobby ports, the beacons
// that answer it collected into a table of 16 discovered lobbies (keyed by
// endpoint, pruned after 8 s unseen), and the lobby of the state file of a
// second instance in the same folder, which no beacon reaches this process for.
#include <cstring>

#include "psx-runtime/lobby/lobby_internal.h"

// Finds LAN lobbies through a short-lived UDP socket and keeps them as table entries that callers
// read by index. zq_np_lan_browse_start broadcasts and returns at once; zq_np_lan_browse_pump must
// then be called repeatedly, since it receives the beacons, notices the deadline, prunes and
// closes the socket. A list request made while idle also sets a pending flag, so the state file's
// lobby is considered after the beacons, and an entry with a measured latency is kept in
// preference to the file's. Entries fill the table from the front, g_lnch_lan_discovered_n being
// their count.
ZqLanDiscoveredLobby g_lnch_lan_discovered[kZqLanMaxDiscovered];
int g_lnch_lan_discovered_n = 0;
PlatSocket g_lan_browse_sock = PLAT_SOCKET_INVALID;
// Taken just after the broadcasts go out; a beacon's arrival tick minus this is its latency.
uint32_t g_lan_browse_t0 = 0;
uint32_t g_lan_browse_deadline = 0;
bool g_lan_browse_file_pending = false;

namespace {

constexpr int kBrowseFirstPort = 7777;
constexpr int kBrowsePorts = 32;
constexpr uint32_t kPruneAfterMs = 8000;

void close_browse() {
  plat_sock_close(g_lan_browse_sock);
  g_lan_browse_sock = PLAT_SOCKET_INVALID;
  g_lan_browse_t0 = g_lan_browse_deadline = 0;
}

// An entry for a lobby read from a state file.
ZqLanDiscoveredLobby entry_from_state(const ZqLanLobbyState& s, int latency_ms, uint32_t now) {
  ZqLanDiscoveredLobby e{};
  lan_copy_field(e.endpoint, sizeof e.endpoint, s.host_endpoint);
  lan_copy_field(e.name, sizeof e.name, s.lobby_name.empty() ? "LAN Lobby" : s.lobby_name);
  lan_copy_field(e.game, sizeof e.game, s.game_name.empty() ? "PSX" : s.game_name);
  e.players = lan_named_seats(s);
  e.seats = s.slot_count < 2 ? 2 : s.slot_count;
  // The || binds tighter than the ?:, so either the flag or a non-empty password gives 1.
  e.has_password = s.has_password || !s.password.empty() ? 1 : 0;
  e.latency_ms = latency_ms;
  e.input_delay = g_lnch_lobby_input_delay;
  e.input_prediction = g_lnch_lobby_input_prediction;
  e.rollback = g_lnch_rollback;
  e.session_id = s.session_id ? s.session_id : 1;
  e.last_seen_ms = now;
  return e;
}

bool listed(const char* endpoint) {
  for (int i = 0; i < g_lnch_lan_discovered_n; i++)
    if (std::strcmp(g_lnch_lan_discovered[i].endpoint, endpoint) == 0) return true;
  return false;
}

void add_file_lobby_when_idle() {
  // The role is tested here, when the window ends, because the process may have hosted or joined
  // since the request.
  if (!g_lnch_hosting_lan && !g_lnch_joined_lan) zq_np_lan_file_promote_without_rtt();
}

}  // namespace

void lan_browse_reset() {
  close_browse();
  g_lan_browse_file_pending = false;
  g_lnch_lan_discovered_n = 0;
}

void lan_discovered_store(const ZqLanDiscoveredLobby& entry, uint32_t now) {
  if (!entry.endpoint[0]) return;
  for (int i = 0; i < g_lnch_lan_discovered_n; i++) {
    if (std::strcmp(g_lnch_lan_discovered[i].endpoint, entry.endpoint) == 0) {
      g_lnch_lan_discovered[i] = entry;
      return;
    }
  }
  if (g_lnch_lan_discovered_n < kZqLanMaxDiscovered) {
    g_lnch_lan_discovered[g_lnch_lan_discovered_n++] = entry;
    return;
  }
  // The least recently seen entry goes: the largest age, which stays right
  // across the wrap of the 32-bit tick.
  int oldest = 0;
  for (int i = 1; i < g_lnch_lan_discovered_n; i++)
    if (now - g_lnch_lan_discovered[i].last_seen_ms > now - g_lnch_lan_discovered[oldest].last_seen_ms) oldest = i;
  g_lnch_lan_discovered[oldest] = entry;
}

void lan_discovered_prune(uint32_t now) {
  int kept = 0;
  // Compacts in place: kept never passes i, so survivors slide down in order. The unsigned age
  // survives a tick wrap: seen at 0xFFFFFF00 and checked at 0x00000100, an entry is 512 ms old and
  // stays.
  for (int i = 0; i < g_lnch_lan_discovered_n; i++)
    if (now - g_lnch_lan_discovered[i].last_seen_ms <= kPruneAfterMs)
      g_lnch_lan_discovered[kept++] = g_lnch_lan_discovered[i];
  g_lnch_lan_discovered_n = kept;
}

void zq_np_lan_browse_start(uint32_t duration_ms) {
  // An open window keeps its deadline; a second start neither broadcasts again nor extends it.
  if (g_lan_browse_sock != PLAT_SOCKET_INVALID) return;
  PlatSocket sock = plat_sock_udp_open();
  if (sock == PLAT_SOCKET_INVALID) return;
  const PlatSockAddr4 any = lan_addr(0, 0);
  if (plat_sock_set_nonblocking(sock) != 0 || plat_sock_set_broadcast(sock, 1) != 0 ||
      plat_sock_bind(sock, &any) != 0) {
    plat_sock_close(sock);
    return;
  }
  for (int port = kBrowseFirstPort; port < kBrowseFirstPort + kBrowsePorts; port++)
    lan_send(sock, kLanBrowse, lan_addr(0xFFFFFFFFu, port));
  const uint32_t now = zq_np_lan_now_ms();
  // The globals are set last, so a failed open or bind leaves no window behind.
  g_lan_browse_sock = sock;
  g_lan_browse_t0 = now;
  g_lan_browse_deadline = now + duration_ms;
}

void zq_np_lan_browse_pump() {
  if (g_lan_browse_sock != PLAT_SOCKET_INVALID) {
    char buf[kLanBrowserRecv + 1];
    PlatSockAddr4 from{};
    std::string_view d;
    while (lan_receive(g_lan_browse_sock, buf, kLanBrowserRecv, &from, &d)) {
      ZqLanDiscoveredLobby e;
      if (!lan_has_prefix(d, "VESK1 BEACON\n", 13) || !lan_parse_beacon(d, from, &e)) continue;
      const uint32_t now = zq_np_lan_now_ms();
      e.latency_ms = (int)(now - g_lan_browse_t0);
      e.last_seen_ms = now;
      lan_discovered_store(e, now);
    }
    const uint32_t now = zq_np_lan_now_ms();
    // The signed difference holds across the tick wrap: deadline 0x00000010 at tick 0xFFFFFFF0
    // gives 32, so the window is still open.
    if ((int32_t)(g_lan_browse_deadline - now) <= 0) {
      close_browse();
      lan_discovered_prune(now);
      if (g_lan_browse_file_pending) {
        g_lan_browse_file_pending = false;
        add_file_lobby_when_idle();
      }
    }
  } else if (g_lan_browse_file_pending) {
    // No socket means no deadline to wait for, as when the start failed.
    g_lan_browse_file_pending = false;
    add_file_lobby_when_idle();
  }
}

void zq_np_lan_file_promote_without_rtt() {
  ZqLanLobbyState s;
  const bool read = lan_read_state_file(&s);
  g_lnch_lan_latency_ms = 0;
  if (!read || s.started || listed(s.host_endpoint.c_str())) return;
  const uint32_t now = zq_np_lan_now_ms();
  // Latency -1 marks an entry that no round trip was measured for.
  lan_discovered_store(entry_from_state(s, -1, now), now);
}

bool zq_np_lan_list_visible() {
  ZqLanLobbyState s;
  return lan_read_state_file(&s) && !s.started;
}

void zq_np_lan_request_list() {
  if (g_lnch_hosting_lan) {
    g_lnch_lan_latency_ms = 1;
    zq_np_lan_browse_start(200);
    ZqLanLobbyState s;
    if (lan_read_state_file(&s) && !s.started) {
      const uint32_t now = zq_np_lan_now_ms();
      lan_discovered_store(entry_from_state(s, 0, now), now);
    }
  } else if (!g_lnch_joined_lan) {
    g_lan_browse_file_pending = true;
    zq_np_lan_browse_start(300);
    // Pumping at once lets the file's lobby in during this call when no socket could be opened.
    zq_np_lan_browse_pump();
  }
  psx_lobby_request_list();
}

int zq_np_lan_discovered_count() {
  // Pruning shifts entries, so indices and pointers obtained before this call may refer to another
  // lobby.
  lan_discovered_prune(zq_np_lan_now_ms());
  return g_lnch_lan_discovered_n;
}

const ZqLanDiscoveredLobby* zq_np_lan_discovered_get(int index) {
  return index >= 0 && index < g_lnch_lan_discovered_n ? &g_lnch_lan_discovered[index] : nullptr;
}

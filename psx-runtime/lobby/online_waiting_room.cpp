// Waiting-room services of the online lobby client: while players sit in a
// lobby, and while they browse the lobby list, the client measures and
// advertises network paths so that a match starts on a working route and
// the launcher can show latencies. In every pump with the socket open, in
// this order:
//   1. the host's endpoint advertisement (the public endpoint through STUN,
//      then "set_host_endpoint");
//   2. LAN room beacons: the host publishes its lobby, everyone else listens;
//   3. the UDP latency probe between a guest and the host (a ping every
//      2,500 ms; guests report their time to the host as signal 102);
//   4. the ICE latency link to the other player, with path reports;
//   5. the answers of a lobby-list measurement.
// Nothing runs between an accepted launch and the return to the waiting
// room (rtt_paused). The tools are the netplay library's (rnet).
//
// [SECTION] Endpoint texts
// [SECTION] Host endpoint advertisement
// [SECTION] LAN room beacons
// [SECTION] UDP latency probe
// [SECTION] ICE latency link
// [SECTION] Lobby-list measurement
// [SECTION] Pump hooks and operations
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "psx-runtime/lobby/lobby_internal.h"
#include "psx-runtime/lobby/online_internal.h"
#include "rnet/rnet.h"

namespace {

constexpr uint64_t kAdvertiseWaitMs = 500;
constexpr uint64_t kPingIntervalMs = 2500;
constexpr uint64_t kIceLogIntervalMs = 3000;
constexpr uint64_t kPathReportRepeatMs = 10000;
constexpr uint64_t kListMeasureMs = 1500;
constexpr int kListPendingMax = 160;
constexpr int kListTargetsPerLobby = 5;
constexpr uint16_t kDefaultTurnPort = 3478;
constexpr size_t kHostEndpointTextMax = 383;

int32_t g_host_adv_state = 0;  // 0 idle, 1 armed, 2 done
uint64_t g_host_adv_deadline_ms = 0;
RNetLanBeacon* g_lan_beacon_pub = nullptr;
RNetLanBeacon* g_lan_beacon_listen = nullptr;
RNetRttProbe* g_rtt_probe = nullptr;
RNetIceRtt* g_ice_rtt = nullptr;
char g_ice_rtt_peer_id[40] = "";
int32_t g_ice_rtt_force_relay = 0;
uint64_t g_ice_rtt_last_log_ms = 0;
char g_ice_path_reported[16] = "";
uint64_t g_ice_path_report_ms = 0;
int32_t s_last_report = -1;  // last ICE time sent as signal 102

RNetRttProbe* g_list_rtt_probe = nullptr;
bool g_list_rtt_active = false;
int32_t g_list_rtt_pend_count = 0;
int32_t g_list_rtt_pend_active[kListPendingMax];
uint64_t g_list_rtt_sent_ts[kListPendingMax];
int32_t g_list_rtt_lobby_idx[kListPendingMax];
// Where each ping went: answers are matched by time stamp and sender, since
// pings to several lobbies leave within the same millisecond.
char g_list_rtt_target[kListPendingMax][64];
uint64_t g_list_rtt_deadline_ms = 0;
// The targets of the last measurement started, for tests.
std::vector<std::string> g_list_rtt_last_targets;
// Off only for the fuzz target, whose endpoints come from its input.
bool g_list_pings_sent = true;

// ---- [SECTION] Endpoint texts -----------------------------------------------------

// The decimal port after the last ':' (nothing else after it), or -1.
int32_t endpoint_port_strict(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= endpoint.size() || endpoint.size() - colon > 6) return -1;
  int32_t v = 0;
  for (char c : endpoint.substr(colon + 1)) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<uint32_t> parse_dotted(std::string_view text) {
  uint32_t addr = 0;
  int octets = 0;
  size_t i = 0;
  while (octets < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint32_t v = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      v = v * 10 + (uint32_t)(text[i] - '0');
      i++;
      digits++;
    }
    if (v > 255) return std::nullopt;
    addr = (addr << 8) | v;
    octets++;
    if (octets < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      i++;
    }
  }
  if (i != text.size()) return std::nullopt;
  return addr;
}

std::string dotted(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return text;
}

// "localhost", "::1", "127...", "::1:..." or "localhost:...".
bool endpoint_is_loopback(std::string_view ep) {
  return ep == "localhost" || ep == "::1" || ep.substr(0, 4) == "127." || ep.substr(0, 4) == "::1:" ||
         ep.substr(0, 10) == "localhost:";
}

bool endpoint_has_port(std::string_view ep) { return !ep.empty() && !endpoint_port_is_zero(ep); }

// The first member with a player id other than the local one (the first
// with any id while the local id is unknown), or -1.
int first_other_member() {
  for (int i = 0; i < g_lc.member_count; i++) {
    const char* id = g_lc.members[i].player_id;
    if (!id[0]) continue;
    if (g_lc.player_id[0] && std::strcmp(id, g_lc.player_id) == 0) continue;
    return i;
  }
  return -1;
}

// A round-trip time for the seat of the first other member: the seat keeps
// the largest time seen.
void record_latency(int ms) {
  const int i = first_other_member();
  if (i < 0 || ms < 0) return;
  const int32_t seat = g_lc.members[i].slot;
  if (seat < 0 || seat > 7) return;
  if (g_lc.member_latency_ms[seat] < ms) g_lc.member_latency_ms[seat] = ms;
}

void report_latency(int ms) { psx_lobby_send_signal(102, 0, std::to_string(ms).c_str()); }

}  // namespace

std::optional<uint32_t> lobby_endpoint_ipv4(std::string_view endpoint) {
  const int32_t port = endpoint_port_strict(endpoint);
  if (port < 1 || port > 65535) return std::nullopt;
  return parse_dotted(endpoint.substr(0, endpoint.rfind(':')));
}

bool lobby_ipv4_is_private(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

bool endpoint_is_public_ipv4(std::string_view endpoint) {
  const std::optional<uint32_t> addr = lobby_endpoint_ipv4(endpoint);
  if (!addr) return false;
  const uint32_t a = *addr, first = a >> 24;
  return first >= 1 && first <= 223 && first != 127 && !lobby_ipv4_is_private(a) && (a >> 16) != ((169u << 8) | 254u);
}

// ---- [SECTION] Host endpoint advertisement -----------------------------------------

namespace {

void rtt_ensure();

// Up to four STUN Binding requests: local_bind and then the any-address
// bind, first against the TURN credentials' STUN server (the default one
// without it), then against the default server. 0 and a public endpoint in
// out, or the last attempt's error (-1 when it mapped a private one).
int host_stun_public(char* out, size_t cap) {
  out[0] = '\0';
  const int32_t bind_port = endpoint_port_strict(g_lc.local_bind);
  const int port = bind_port >= 1 && bind_port <= 65535 ? bind_port : 7777;
  const std::string any = "0.0.0.0:" + std::to_string(port);
  const std::string first_bind = g_lc.local_bind[0] ? g_lc.local_bind : any;
  char default_host[256];
  const uint16_t default_port = rnet_stun_default_server(default_host, sizeof default_host);
  const PsxLobbyTurnCredentials* t = psx_lobby_turn_credentials();
  const bool own = t->valid && t->stun_host[0];
  const std::string own_host = own ? t->stun_host : default_host;
  const uint16_t own_port =
      own ? (uint16_t)(t->stun_port > 0 && t->stun_port <= 65535 ? t->stun_port : kDefaultTurnPort) : default_port;
  struct Attempt {
    const std::string* bind;
    const std::string* host;
    uint16_t port;
  };
  const std::string default_text = default_host;
  const Attempt attempts[4] = {{&first_bind, &own_host, own_port},
                               {&any, &own_host, own_port},
                               {&first_bind, &default_text, default_port},
                               {&any, &default_text, default_port}};
  int rc = -1;
  for (const Attempt& a : attempts) {
    const RNetExternalIpv4Config config{a.host->c_str(), a.port, 0};
    char mapped[64];
    rc = rnet_external_udp_endpoint_discover(&config, a.bind->c_str(), mapped, sizeof mapped);
    if (rc != 0) continue;
    if (endpoint_is_public_ipv4(mapped)) {
      lan_copy_field(out, cap, mapped);
      return 0;
    }
    std::printf(LOG_LOBBY "STUN mapped private %s (bind=%s stun=%s) — retrying\n", mapped, a.bind->c_str(),
                a.host->c_str());
    rc = -1;
  }
  return rc;
}

void beacon_publish_update();

void host_adv_service() {
  if (g_host_adv_state != 1) return;
  PsxLobbyJoinInfo& j = g_lc.join;
  if (!g_lc.is_host || !g_lc.in_lobby || g_lc.launch_pending) {
    g_host_adv_state = 0;
    g_host_adv_deadline_ms = 0;
    return;
  }
  if (using_server_input_relay()) {
    g_host_adv_state = 2;
    return;
  }
  if (!psx_lobby_turn_credentials()->valid && lobby_mono_ms() < g_host_adv_deadline_ms) return;
  if (!g_lc.local_bind[0]) {
    g_host_adv_state = 2;
    return;
  }
  if (!endpoint_is_loopback(j.host_endpoint)) {
    // The probe may hold the port to be mapped.
    rnet_rtt_probe_close(&g_rtt_probe);
    char endpoint[64];
    const int rc = host_stun_public(endpoint, sizeof endpoint);
    if (rc == 0 && endpoint[0]) {
      lan_copy_field(j.host_endpoint, sizeof j.host_endpoint, endpoint);
    } else {
      std::printf(LOG_LOBBY "STUN advertise failed (%d) — keeping %s%s\n", rc,
                  j.host_endpoint[0] ? j.host_endpoint : "(none)",
                  endpoint_is_public_ipv4(j.host_endpoint) ? "" : " (use LAN beacon for local list RTT)");
    }
    rtt_ensure();
  }
  beacon_publish_update();
  g_host_adv_state = 2;
  if (!j.host_endpoint[0]) return;
  const std::string text =
      "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"" + lobby_json_escape(j.host_endpoint) + "\"}";
  if (text.size() > kHostEndpointTextMax) return;
  lobby_queue_text(text);
  if (g_lc.ws_open) flush_pending();
  std::printf(LOG_LOBBY "advertised host_endpoint=%s (LAN via local beacon)\n", j.host_endpoint);
}

// ---- [SECTION] LAN room beacons -------------------------------------------------------

bool hosting_open_lobby() { return g_lc.is_host && g_lc.in_lobby && !g_lc.launch_pending; }

void beacon_publish_update() {
  if (!hosting_open_lobby() || !g_lc.join.lobby_id[0]) return;
  // local_bind must be a private IPv4 address (not 0.0.0.0) with a port.
  const std::string_view bind = g_lc.local_bind;
  const std::optional<uint32_t> addr = lobby_endpoint_ipv4(bind);
  if (!addr || !lobby_ipv4_is_private(*addr) || bind.rfind(':') > 127) {
    rnet_lan_beacon_close(&g_lan_beacon_pub);
    return;
  }
  if (!g_lan_beacon_pub && rnet_lan_beacon_publish_open(&g_lan_beacon_pub, RNET_LAN_BEACON_PORT) != 0) {
    g_lan_beacon_pub = nullptr;
    return;  // tried again at the next pump
  }
  const std::string endpoint = dotted(*addr) + ":" + std::to_string(endpoint_port_strict(bind));
  if (rnet_lan_beacon_publish_set(g_lan_beacon_pub, g_lc.join.lobby_id, endpoint.c_str(), g_lc.game_name) == 0)
    std::printf(LOG_LOBBY "LAN beacon publish %s → %s\n", g_lc.join.lobby_id, endpoint.c_str());
  else
    rnet_lan_beacon_close(&g_lan_beacon_pub);
}

bool list_has_unmeasured() {
  for (int i = 0; i < g_lc.list_count; i++)
    if (g_lc.lobbies[i].rtt_ms < 0) return true;
  return false;
}

void beacon_service() {
  if (hosting_open_lobby()) {
    if (!g_lan_beacon_pub)
      beacon_publish_update();
    else
      rnet_lan_beacon_publish_tick(g_lan_beacon_pub);
  } else {
    rnet_lan_beacon_close(&g_lan_beacon_pub);
  }
  if (g_lc.is_host && g_lc.in_lobby) return;
  if (!g_lan_beacon_listen && rnet_lan_beacon_listen_open(&g_lan_beacon_listen, RNET_LAN_BEACON_PORT) != 0) {
    g_lan_beacon_listen = nullptr;
    return;
  }
  if (rnet_lan_beacon_listen_pump(g_lan_beacon_listen) > 0 && g_lc.list_count > 0 && !g_list_rtt_active &&
      list_has_unmeasured())
    lobby_list_rtt_start(false);
}

// ---- [SECTION] UDP latency probe ---------------------------------------------------------

bool probe_may_run() {
  return g_lc.in_lobby && !g_lc.launch_pending && !g_lc.rtt_paused && !using_server_input_relay();
}

// Keeps the probe open with the right bind and peer, or closed.
void rtt_ensure() {
  if (!probe_may_run()) {
    rnet_rtt_probe_close(&g_rtt_probe);
    return;
  }
  const PsxLobbyJoinInfo& j = g_lc.join;
  if (!g_rtt_probe) {
    const bool bound = g_lc.local_bind[0] && (g_lc.is_host || j.max_slots < 3);
    if (rnet_rtt_probe_open(&g_rtt_probe, bound ? g_lc.local_bind : nullptr) != 0) {
      g_rtt_probe = nullptr;
      return;
    }
  }
  // Without a peer the probe learns it from the first PING it receives.
  if (endpoint_has_port(j.peer))
    rnet_rtt_probe_set_peer(g_rtt_probe, j.peer);
  else if (!g_lc.is_host && endpoint_has_port(j.host_endpoint))
    rnet_rtt_probe_set_peer(g_rtt_probe, j.host_endpoint);
}

void probe_service() {
  rtt_ensure();
  if (!g_rtt_probe) return;
  int ms = -1;
  if (rnet_rtt_probe_pump(g_rtt_probe, &ms) == 1) {
    record_latency(ms);
    if (!g_lc.is_host) report_latency(ms);
  }
  const uint64_t now = lobby_mono_ms();
  if (now >= g_lc.next_ping_ms && rnet_rtt_probe_peer_known(g_rtt_probe)) {
    rnet_rtt_probe_ping(g_rtt_probe);
    g_lc.next_ping_ms = now + kPingIntervalMs;
  }
}

// ---- [SECTION] ICE latency link ------------------------------------------------------------

void ice_rtt_emit(const RNetSignal* signal, void*) {
  psx_lobby_send_signal((int)signal->kind, signal->flag, signal->text);
}

const char* reported_path(const char* path) {
  if (!std::strcmp(path, "host") || !std::strcmp(path, "srflx") || !std::strcmp(path, "prflx")) return "direct";
  if (!std::strcmp(path, "relay")) return "relay";
  if (!std::strcmp(path, "failed")) return "fail";
  return nullptr;
}

bool ice_open(const PsxLobbyTurnCredentials& t, int32_t force_relay, const char* peer_id) {
  const bool turn = t.turn_host[0] && t.username[0] && t.password[0];
  if (!turn && force_relay) return false;
  char default_host[256];
  const uint16_t default_port = rnet_stun_default_server(default_host, sizeof default_host);
  RNetIpv4Candidate local[8];
  const int n = rnet_ipv4_enumerate(local, 8);
  RNetIceConfig config{};
  config.stun_host = t.stun_host[0] ? t.stun_host : default_host;
  config.stun_port = t.stun_host[0] ? (uint16_t)(t.stun_port > 0 ? t.stun_port : kDefaultTurnPort) : default_port;
  if (turn) {
    config.turn_host = t.turn_host;
    config.turn_port = (uint16_t)(t.turn_port > 0 ? t.turn_port : kDefaultTurnPort);
    config.turn_user = t.username;
    config.turn_pass = t.password;
  }
  config.bind_address = n > 0 ? local[0].address : nullptr;
  config.local_port = 0;
  config.controlling = g_lc.is_host ? 1 : 0;
  config.force_relay = force_relay ? 1 : 0;
  if (rnet_ice_rtt_open(&g_ice_rtt, &config, ice_rtt_emit, nullptr) != 0) {
    g_ice_rtt = nullptr;
    return false;
  }
  lan_copy_field(g_ice_rtt_peer_id, sizeof g_ice_rtt_peer_id, peer_id);
  g_ice_rtt_force_relay = force_relay;
  std::printf(LOG_LOBBY "ICE RTT probe start (controlling=%d force_relay=%d)\n", g_lc.is_host, force_relay);
  return true;
}

bool ice_link_wanted() {
  return g_lc.in_lobby && !g_lc.rtt_paused && !g_lc.launch_pending && g_lc.member_count >= 2;
}

void ice_service() {
  if (!ice_link_wanted()) {
    lobby_ice_rtt_close();
    return;
  }
  const PsxLobbyTurnCredentials& t = *psx_lobby_turn_credentials();
  if (!t.valid) {
    lobby_wr_accept_peer_signals();
    if (!g_lc.turn.requested && psx_lobby_connected() && lobby_queue_text("{\"op\":\"get_turn_credentials\"}") == 0)
      g_lc.turn.requested = 1;
    return;
  }
  const int32_t force_relay = g_lc.match_caps.valid && g_lc.match_caps.force_turn ? 1 : 0;
  const int other = first_other_member();
  if (other < 0) {
    lobby_ice_rtt_close();
    return;
  }
  const PsxLobbyMember& peer = g_lc.members[other];
  g_lc.sig_accept = 1;
  if (g_ice_rtt && (std::strcmp(g_ice_rtt_peer_id, peer.player_id) != 0 || g_ice_rtt_force_relay != force_relay)) {
    lobby_wr_ice_link_close();
    psx_lobby_clear_signals();
    g_lc.sig_accept = 1;
  }
  if (!g_ice_rtt && !ice_open(t, force_relay, peer.player_id)) return;  // tried again next pump
  int kind = 0, flag = 0;
  char text[kLcSignalText];
  while (psx_lobby_poll_signal(&kind, &flag, text, sizeof text)) {
    RNetSignal s{};
    // The other side's local description and candidates are our remote ones.
    s.kind = (uint32_t)(kind == RNET_SIGNAL_LOCAL_DESCRIPTION ? RNET_SIGNAL_REMOTE_DESCRIPTION
                        : kind == RNET_SIGNAL_LOCAL_CANDIDATE ? RNET_SIGNAL_REMOTE_CANDIDATE
                                                              : kind);
    s.flag = (uint8_t)flag;
    lan_copy_field(s.text, sizeof s.text, text);
    rnet_ice_rtt_push_signal(g_ice_rtt, &s);
  }
  rnet_ice_rtt_pump(g_ice_rtt);
  const int ms = rnet_ice_rtt_ms(g_ice_rtt);
  if (ms >= 0) {
    record_latency(ms);
    if (!g_lc.is_host && ms != s_last_report) {
      report_latency(ms);
      s_last_report = ms;
    }
  }
  char path[16];
  rnet_ice_rtt_selected_path(g_ice_rtt, path, sizeof path);
  const uint64_t now = lobby_mono_ms();
  if (g_ice_rtt_last_log_ms == 0 || now - g_ice_rtt_last_log_ms >= kIceLogIntervalMs) {
    std::printf(LOG_LOBBY "ICE RTT state=%s path=%s rtt=%d\n", rnet_ice_state_name(rnet_ice_rtt_state(g_ice_rtt)),
                path, ms);
    g_ice_rtt_last_log_ms = now ? now : 1;
  }
  const char* report = reported_path(path);
  if (!report || g_lc.member_count != 2) return;
  if (std::strcmp(report, g_ice_path_reported) == 0 && now - g_ice_path_report_ms < kPathReportRepeatMs) return;
  lobby_queue_text(std::string("{\"op\":\"path_report\",\"path\":\"") + report + "\"}");
  lan_copy_field(g_ice_path_reported, sizeof g_ice_path_reported, report);
  g_ice_path_report_ms = now ? now : 1;
  std::printf(LOG_LOBBY "path_report %s (telemetry)\n", report);
}

// ---- [SECTION] Lobby-list measurement -----------------------------------------------------

void list_rtt_clear() {
  rnet_rtt_probe_close(&g_list_rtt_probe);
  g_list_rtt_active = false;
  g_list_rtt_pend_count = 0;
}

// Up to eight private local addresses.
int local_private_addresses(uint32_t out[8]) {
  RNetIpv4Candidate local[16];
  const int n = rnet_ipv4_enumerate(local, 16);
  int kept = 0;
  for (int i = 0; i < n && kept < 8; i++) {
    const std::optional<uint32_t> a = parse_dotted(local[i].address);
    if (a && lobby_ipv4_is_private(*a)) out[kept++] = *a;
  }
  return kept;
}

void list_ping(const char* target, int lobby_index) {
  if (g_list_rtt_pend_count >= kListPendingMax || !g_list_pings_sent) return;
  if (rnet_rtt_probe_set_peer(g_list_rtt_probe, target) != 0) return;
  uint64_t ts = 0;
  if (rnet_rtt_probe_ping_ts(g_list_rtt_probe, &ts) != 0) return;
  const int k = g_list_rtt_pend_count++;
  g_list_rtt_pend_active[k] = 1;
  g_list_rtt_sent_ts[k] = ts;
  g_list_rtt_lobby_idx[k] = lobby_index;
  lan_copy_field(g_list_rtt_target[k], sizeof g_list_rtt_target[k], target);
  g_list_rtt_last_targets.emplace_back(target);
}

void list_collect_service() {
  if (!g_list_rtt_probe || !g_list_rtt_active) return;
  int ms = -1;
  uint64_t echo = 0;
  char from[64];
  while (rnet_rtt_probe_pump_from(g_list_rtt_probe, &ms, &echo, from, sizeof from) == 1) {
    int lobby = -1;
    for (int k = 0; k < g_list_rtt_pend_count && lobby < 0; k++) {
      if (!g_list_rtt_pend_active[k] || g_list_rtt_sent_ts[k] != echo) continue;
      // A target given by name matches on the time stamp alone.
      if (lobby_endpoint_ipv4(g_list_rtt_target[k]) && std::strcmp(g_list_rtt_target[k], from) != 0) continue;
      lobby = g_list_rtt_lobby_idx[k];
    }
    if (lobby < 0) continue;
    if (lobby < g_lc.list_count && g_lc.lobbies[lobby].rtt_ms < 0) g_lc.lobbies[lobby].rtt_ms = ms;
    for (int k = 0; k < g_list_rtt_pend_count; k++)
      if (g_list_rtt_lobby_idx[k] == lobby) g_list_rtt_pend_active[k] = 0;
  }
  bool waiting = false;
  for (int k = 0; k < g_list_rtt_pend_count; k++) waiting = waiting || g_list_rtt_pend_active[k];
  if (waiting && lobby_mono_ms() < g_list_rtt_deadline_ms) return;
  list_rtt_clear();
}

}  // namespace

void lobby_list_rtt_start(bool force) {
  list_rtt_clear();
  g_list_rtt_last_targets.clear();
  if (g_lc.list_count <= 0) return;
  if (!g_lan_beacon_listen && rnet_lan_beacon_listen_open(&g_lan_beacon_listen, RNET_LAN_BEACON_PORT) != 0)
    g_lan_beacon_listen = nullptr;
  if (g_lan_beacon_listen) rnet_lan_beacon_listen_pump(g_lan_beacon_listen);
  if (rnet_rtt_probe_open(&g_list_rtt_probe, nullptr) != 0) {
    g_list_rtt_probe = nullptr;
    return;
  }
  uint32_t local[8];
  const int local_count = local_private_addresses(local);
  for (int i = 0; i < g_lc.list_count; i++) {
    PsxLobbyListEntry& e = g_lc.lobbies[i];
    if (force)
      e.rtt_ms = -1;
    else if (e.rtt_ms >= 0)
      continue;
    std::string targets[kListTargetsPerLobby];
    int n = 0;
    auto add = [&](const std::string& ep) {
      if (n == kListTargetsPerLobby || ep.empty()) return;
      for (int k = 0; k < n; k++)
        if (targets[k] == ep) return;
      targets[n++] = ep;
    };
    char seen[64];
    if (g_lan_beacon_listen && e.lobby_id[0] &&
        rnet_lan_beacon_lookup(g_lan_beacon_listen, e.lobby_id, seen, sizeof seen) == 1 && endpoint_has_port(seen))
      add(seen);
    // LAN endpoints on a local /24 first, then the other private ones.
    for (int pass = 0; pass < 2; pass++) {
      for (int l = 0; l < e.lan_count && l < 4; l++) {
        const std::optional<uint32_t> a = lobby_endpoint_ipv4(e.lan_endpoints[l]);
        if (!a || !lobby_ipv4_is_private(*a)) continue;
        bool near = false;
        for (int k = 0; k < local_count; k++) near = near || (local[k] >> 8) == (*a >> 8);
        if (near == (pass == 0)) add(e.lan_endpoints[l]);
      }
    }
    if (endpoint_has_port(e.host_endpoint)) add(e.host_endpoint);
    for (int k = 0; k < n; k++) list_ping(targets[k].c_str(), i);
  }
  if (g_list_rtt_pend_count == 0) {
    list_rtt_clear();
    return;
  }
  g_list_rtt_active = true;
  g_list_rtt_deadline_ms = lobby_mono_ms() + kListMeasureMs;
}

bool lobby_list_rtt_active() { return g_list_rtt_active; }

// ---- [SECTION] Pump hooks and operations -----------------------------------------------------

void lobby_wr_services() {
  if (g_lc.rtt_paused) return;
  host_adv_service();
  beacon_service();
  probe_service();
  ice_service();
  list_collect_service();
}

void lobby_wr_ice_link_close() {
  rnet_ice_rtt_close(&g_ice_rtt);
  g_ice_rtt_peer_id[0] = '\0';
  g_ice_rtt_force_relay = 0;
  g_ice_rtt_last_log_ms = 0;
  g_ice_path_reported[0] = '\0';
  g_ice_path_report_ms = 0;
  s_last_report = -1;
}

void lobby_wr_rtt_probe_close() { rnet_rtt_probe_close(&g_rtt_probe); }

void lobby_wr_accept_peer_signals() {
  if (ice_link_wanted() && first_other_member() >= 0) g_lc.sig_accept = 1;
}

void lobby_wr_host_adv_arm() {
  g_host_adv_state = 1;
  g_host_adv_deadline_ms = lobby_mono_ms() + kAdvertiseWaitMs;
}

void lobby_wr_host_adv_stop() {
  g_host_adv_state = 0;
  g_host_adv_deadline_ms = 0;
}

void lobby_wr_beacon_update() { beacon_publish_update(); }

void lobby_wr_beacon_publisher_close() { rnet_lan_beacon_close(&g_lan_beacon_pub); }

void lobby_wr_stop_all() {
  lobby_wr_ice_link_close();
  lobby_wr_rtt_probe_close();
  list_rtt_clear();
  rnet_lan_beacon_close(&g_lan_beacon_pub);
  rnet_lan_beacon_close(&g_lan_beacon_listen);
  lobby_wr_host_adv_stop();
}

void lobby_wr_reset() {
  lobby_wr_stop_all();
  g_list_rtt_last_targets.clear();
  lobby_list_reset();
}

void lobby_wr_set_list_pings(bool on) { g_list_pings_sent = on; }

LobbyWrState lobby_wr_state() {
  LobbyWrState s;
  s.host_adv_state = g_host_adv_state;
  s.beacon_publisher = g_lan_beacon_pub != nullptr;
  s.beacon_listener = g_lan_beacon_listen != nullptr;
  s.rtt_probe = g_rtt_probe != nullptr;
  s.ice_link = g_ice_rtt != nullptr;
  s.list_probe = g_list_rtt_probe != nullptr;
  s.list_active = g_list_rtt_active;
  s.list_targets = g_list_rtt_last_targets;
  s.ice_peer_id = g_ice_rtt_peer_id;
  s.path_reported = g_ice_path_reported;
  return s;
}

extern "C" void psx_lobby_clear_launch_pending(void) {
  g_lc.launch_pending = 0;
  lobby_ice_rtt_close();
  lobby_wr_rtt_probe_close();
}

extern "C" void psx_lobby_resume_waiting_room_rtt(void) {
  g_lc.rtt_paused = 0;
  lobby_ice_rtt_close();
  lobby_wr_rtt_probe_close();
}

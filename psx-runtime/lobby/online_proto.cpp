// The online lobby protocol: the JSON texts the client sends (one object per
// text frame, its kind in "op"), the replies it understands and the lobby
// state they keep in g_lc, the signalling relay between lobby members, the
// TURN credentials, and the rules that turn a lobby's endpoints into the
// netplay session's bind and peer addresses. Replies are parsed whole; a
// reply that is not a JSON object is ignored, and a value of the wrong type
// reads as absent.
//
// [SECTION] Writing JSON
// [SECTION] Identity and inputs
// [SECTION] Operations
// [SECTION] Signals and TURN credentials
// [SECTION] State accessors
// [SECTION] Endpoint rules
// [SECTION] Reading replies
// [SECTION] Replies
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/socket.h"
#include "psx-runtime/lobby/lobby_internal.h"
#include "psx-runtime/lobby/online_internal.h"

using nlohmann::json;

namespace {

bool nonempty(const char* s) { return s && s[0]; }

void copy_field(char* field, size_t size, std::string_view text) { lan_copy_field(field, size, text); }

}  // namespace

// ---- [SECTION] Writing JSON -----------------------------------------------------------

std::string lobby_json_escape(std::string_view text, size_t max_out) {
  // The limit max_out counts the escaped output, not the input, and the copy ends at the first
  // piece that would pass it. A two-character escape or a multi-byte character is therefore never
  // split, and the result can be put between quotes as it stands.
  std::string out;
  out.reserve(std::min(text.size() + 8, max_out));
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = (unsigned char)text[i];
    const char* pair = nullptr;
    switch (c) {
      case '\t': pair = "\\t"; break;
      case '\n': pair = "\\n"; break;
      case '\r': pair = "\\r"; break;
      case '"': pair = "\\\""; break;
      case '\\': pair = "\\\\"; break;
      default: break;
    }
    if (pair) {
      if (out.size() + 2 > max_out) break;
      out += pair;
      continue;
    }
    if (c < 0x20) continue;  // other control characters are left out
    // A UTF-8 sequence goes whole or not at all: a text frame must stay
    // valid UTF-8, or the server ends the connection.
    size_t len = 1;
    // Bytes from 0xC0 up start a sequence, which takes in at most three continuation bytes
    // (10xxxxxx). For the two bytes C3 A9 len becomes 2, so with one byte of room left both are
    // dropped.
    if (c >= 0xC0) {
      while (i + len < text.size() && ((unsigned char)text[i + len] & 0xC0) == 0x80 && len < 4) len++;
    }
    if (out.size() + len > max_out) break;
    out.append(text.substr(i, len));
    // The loop adds one itself, so only the remaining bytes of the sequence are skipped here.
    i += len - 1;
  }
  return out;
}

namespace {

// "key":"escaped value"
std::string jstr(const char* key, std::string_view value) {
  // The value is escaped but the key is copied as it is, so keys have to be plain literals that
  // need no escaping.
  return std::string("\"") + key + "\":\"" + lobby_json_escape(value) + "\"";
}
std::string jint(const char* key, long long value) { return std::string("\"") + key + "\":" + std::to_string(value); }

}  // namespace

// ---- [SECTION] Identity and inputs -------------------------------------------------------

extern "C" void psx_lobby_set_game_identity(const char* game_name, const char* game_version) {
  copy_field(g_lc.game_name, sizeof g_lc.game_name, game_name ? game_name : "");
  // An empty or null version is stored as "0.1.0", while a null game name is stored as empty text;
  // the list code takes an empty name to mean no filter by game.
  copy_field(g_lc.game_version, sizeof g_lc.game_version, nonempty(game_version) ? game_version : "0.1.0");
}

extern "C" const char* psx_lobby_game_version(void) { return g_lc.game_version[0] ? g_lc.game_version : "0.1.0"; }

extern "C" void psx_lobby_set_disc_fp(const char* hex) {
  // The old fingerprint is cleared before any check, so a null, wrongly sized or non-hex input
  // leaves the field empty rather than keeping the one of an earlier disc.
  g_lc.disc_fp[0] = '\0';
  if (!hex || std::strlen(hex) != 64) return;
  char lower[65];
  // The digits are gathered in a local buffer and copied once all 64 have passed, so a bad
  // character near the end cannot leave half a fingerprint behind. Upper case is folded to lower,
  // which gives the same disc the same text whichever case the caller used.
  for (int i = 0; i < 64; i++) {
    char c = hex[i];
    if (c >= 'A' && c <= 'F') c = (char)(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return;
    lower[i] = c;
  }
  lower[64] = '\0';
  std::memcpy(g_lc.disc_fp, lower, sizeof lower);
}

extern "C" const char* psx_lobby_disc_fp(void) { return g_lc.disc_fp; }

// The value is held between 2 and 8, which matches the seat range 0..7 used elsewhere: 0 becomes 2
// and 12 becomes 8. It is read by the next create, and by on_created when the reply names no
// max_slots, so an existing lobby does not change.
extern "C" void psx_lobby_set_max_slots(int32_t slots) { g_lobby_max_slots = lan_clamp(slots, 2, 8); }

// ---- [SECTION] Operations ---------------------------------------------------------------

namespace {

// Longest text of each operation.
constexpr size_t kCreateMax = 1535;
constexpr size_t kJoinMax = 1023;
constexpr size_t kReadyMax = 383;
constexpr size_t kStartMax = 895;
constexpr size_t kSignalTextMax = 4094;  // the escaped signal text

// Closes everything the waiting room runs for a lobby (leave and its end).
void stop_lobby_services() {
  // lobby_ice_rtt_close looks at rtt_paused and launch_pending to decide whether signals stay
  // accepted, so what those two hold at this moment matters. Both callers clear rtt_paused first
  // and call clear_lobby_fields, which resets launch_pending, afterwards.
  lobby_ice_rtt_close();
  lobby_wr_rtt_probe_close();
  lobby_wr_host_adv_stop();
}

// The lobby fields leave and the lobby's end clear alike.
void clear_lobby_fields() {
  g_lc.in_lobby = g_lc.is_host = 0;
  g_lc.host_player_id[0] = '\0';
  g_lc.member_count = g_lc.local_ready = g_lc.all_ready = g_lc.launch_pending = 0;
  g_lc.match_caps = lobby_match_caps_reset_values();
  // A latency of -1 means not measured; 0 would read as a real and perfect time.
  for (int32_t& ms : g_lc.member_latency_ms) ms = -1;
  g_lc.next_ping_ms = 0;
}

}  // namespace

extern "C" int psx_lobby_create(const char* lobby_name, const char* game_name, const char* game_version,
                                const char* password, const char* host_bind, const PsxLobbyMatchCaps* caps) {
  // Returns -1 when not connected or when the text is too long, otherwise the result of
  // lobby_send_text. Success here does not mean the lobby exists: in_lobby and is_host are set
  // when the "created" reply reaches on_created.
  if (!psx_lobby_connected()) return -1;
  const std::string game = nonempty(game_name) ? game_name : g_lc.game_name[0] ? g_lc.game_name : "Game";
  const std::string version =
      nonempty(game_version) ? game_version : g_lc.game_version[0] ? g_lc.game_version : "0.1.0";
  if (nonempty(game_name)) psx_lobby_set_game_identity(game_name, game_version);
  // The bind address is stored before the text is built, and the text uses the stored copy. The
  // server is thus told the same address that fill_peer_bind_from_join later hands to the session
  // for a host outside the relay.
  copy_field(g_lc.local_bind, sizeof g_lc.local_bind, nonempty(host_bind) ? host_bind : "0.0.0.0:7777");
  g_lc.join.error[0] = '\0';
  std::string caps_member;
  if (caps && caps->valid) {
    g_lc.match_caps = *caps;
    caps_member = lobby_caps_member_json(*caps);
  }
  const std::string text = "{\"op\":\"create\"," + jstr("name", nonempty(lobby_name) ? lobby_name : "Lobby") + "," +
                           jstr("game_name", game) + "," + jstr("game_version", version) + "," +
                           jstr("password", password ? password : "") + "," + jint("max_slots", g_lobby_max_slots) +
                           "," + jstr("host_bind", g_lc.local_bind) + "," +
                           jstr("display_name", g_lc.display_name[0] ? g_lc.display_name : "Host") + "," +
                           jstr("disc_fp", g_lc.disc_fp) + caps_member + "}";
  // An oversized request is refused whole, since a cut text would no longer be valid JSON. The
  // stored bind address, the cleared error and any match caps taken above stay changed even then.
  if (text.size() > kCreateMax) return -1;
  return lobby_send_text(text);
}

extern "C" int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind) {
  if (!lobby_id || !psx_lobby_connected()) return -1;
  // The default guest port 7778 differs from the host's 7777, so a host and a guest on one machine
  // do not ask for the same port.
  copy_field(g_lc.local_bind, sizeof g_lc.local_bind, nonempty(guest_bind) ? guest_bind : "0.0.0.0:7778");
  g_lc.join.error[0] = '\0';
  const std::string text = "{\"op\":\"join\"," + jstr("lobby_id", lobby_id) + "," +
                           jstr("password", password ? password : "") + "," + jstr("guest_bind", g_lc.local_bind) +
                           "," + jstr("display_name", g_lc.display_name[0] ? g_lc.display_name : "Guest") + "," +
                           jstr("game_name", g_lc.game_name) + "," + jstr("game_version", psx_lobby_game_version()) +
                           "," + jstr("disc_fp", g_lc.disc_fp) + "}";
  if (text.size() > kJoinMax) return -1;
  return lobby_send_text(text);
}

// The local state is cleared at once, whether or not the text could be sent. The join record stays
// readable until the server's "left" reply arrives and lobby_end_membership resets it.
extern "C" int psx_lobby_leave(void) {
  lobby_send_text("{\"op\":\"leave\"}");
  g_lc.rtt_paused = 0;
  stop_lobby_services();
  clear_lobby_fields();
  psx_lobby_clear_signals();
  // This has to be explicit: if a launch was pending, launch_pending was still set while the
  // services stopped, and lobby_ice_rtt_close then leaves signals accepted.
  g_lc.sig_accept = 0;
  return 0;
}

extern "C" int psx_lobby_kick(uint32_t seat) {
  // Seats are numbered 0 to 7, and kick, move and start are refused locally unless this client is
  // the host. The member list is not touched here; it changes when the server sends its next
  // slots.
  if (seat > 7 || !psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
  return lobby_send_text("{\"op\":\"kick\"," + jint("slot", seat) + "}");
}

extern "C" int psx_lobby_move_member(uint32_t from_seat, uint32_t to_seat) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host || from_seat == to_seat || from_seat > 7 ||
      to_seat > 7)
    return -1;
  return lobby_send_text("{\"op\":\"move\"," + jint("from_slot", from_seat) + "," + jint("to_slot", to_seat) + "}");
}

extern "C" int psx_lobby_set_ready(int ready) {
  // local_ready is not set here. It follows the server, through the entry for this player that
  // parse_slots_array finds in the next reply.
  if (!psx_lobby_connected() || !g_lc.in_lobby) return -1;
  const std::string text = lobby_set_ready_text(ready);
  if (text.size() > kReadyMax) return -1;
  return lobby_send_text(text);
}

extern "C" int psx_lobby_request_start(const PsxLobbyMatchCaps* caps) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
  std::string caps_member;
  if (caps && caps->valid) {
    // Any settling is done on a copy, so the caller's struct stays as it was, and the caps kept in
    // g_lc are the very ones sent with the start. Caps that already name a session_bios are sent
    // unsettled.
    PsxLobbyMatchCaps copy = *caps;
    if (!copy.session_bios[0]) lobby_caps_settle_for_start(&copy);
    g_lc.match_caps = copy;
    caps_member = lobby_caps_member_json(copy);
  }
  const std::string text = "{\"op\":\"start\"" + caps_member + "}";
  if (text.size() > kStartMax) return -1;
  return lobby_send_text(text);
}

// ---- [SECTION] Signals and TURN credentials ----------------------------------------------

extern "C" int psx_lobby_send_signal(int kind, int flag, const char* text) {
  // The text is limited after escaping, so characters that need an escape count twice: a text of
  // 3000 newlines would grow to 6000 characters and is cut to 4094, which is 2047 newlines. Unlike
  // the operations above, a long text is shortened rather than refused.
  if (!psx_lobby_connected() || !g_lc.in_lobby) return -1;
  const std::string message = "{\"op\":\"signal\"," + jstr("lobby_id", g_lc.join.lobby_id) +
                              ",\"to_player_id\":\"\"," + jint("type", kind) + "," + jint("flag", flag) +
                              ",\"text\":\"" + lobby_json_escape(text ? text : "", kSignalTextMax) + "\"}";
  // With the socket open a signal goes out at once, ahead of the queue.
  if (g_lc.ws_open) return lobby_write_now(message);
  return lobby_queue_text(message);
}

namespace {

// The queue is a ring: sig_head is the oldest entry, sig_tail the next one to write, and sig_count
// tells full from empty, because head and tail are equal in both cases. While sig_accept is off,
// signals are dropped and not kept for later.
void enqueue_signal(int kind, int flag, std::string_view text) {
  if (!g_lc.sig_accept) return;
  if (g_lc.sig_count == kLcSignalSlots) {  // full: the oldest goes
    g_lc.sig_head = (g_lc.sig_head + 1) % kLcSignalSlots;
    g_lc.sig_count--;
  }
  LobbySignal& s = g_lc.sig_queue[g_lc.sig_tail];
  s.kind = kind;
  s.flag = flag;
  copy_field(s.text, sizeof s.text, text);
  g_lc.sig_tail = (g_lc.sig_tail + 1) % kLcSignalSlots;
  g_lc.sig_count++;
}

// valid alone is not enough: without a time of receipt and a lifetime the age checks below would
// have nothing to work with.
bool turn_held() { return g_lc.turn.valid && g_lc.turn.received_at > 0 && g_lc.turn.ttl_secs != 0; }

}  // namespace

extern "C" int psx_lobby_poll_signal(int* kind, int* flag, char* text, size_t cap) {
  // Returns 1 and removes the oldest signal, or 0 when none waits. Each output may be null, but
  // the signal is consumed all the same, and a text longer than cap is cut to fit. Callers drain
  // the queue by calling until it returns 0.
  if (g_lc.sig_count <= 0) return 0;
  const LobbySignal& s = g_lc.sig_queue[g_lc.sig_head];
  if (kind) *kind = s.kind;
  if (flag) *flag = s.flag;
  if (text && cap > 0) copy_field(text, cap, s.text);
  g_lc.sig_head = (g_lc.sig_head + 1) % kLcSignalSlots;
  g_lc.sig_count--;
  return 1;
}

extern "C" void psx_lobby_clear_signals(void) { g_lc.sig_head = g_lc.sig_tail = g_lc.sig_count = 0; }

extern "C" void psx_lobby_set_ice_signal_accept(int accept) { g_lc.sig_accept = accept != 0; }

extern "C" int psx_lobby_request_turn_credentials(void) {
  if (!psx_lobby_connected()) return -1;
  // A return of 0 means either that the held credentials will do or that a request was queued.
  // With ttl_secs 600 and receipt at second 1000, second 1539 still reuses them (539 + 60 is below
  // 600), while second 1540 asks again. A clock that was set back to before the receipt also
  // causes a new request.
  const int64_t now = lobby_wall_s();
  if (turn_held() && now >= g_lc.turn.received_at && (now - g_lc.turn.received_at + 60) < g_lc.turn.ttl_secs)
    return 0;  // good for at least another minute
  if (lobby_queue_text("{\"op\":\"get_turn_credentials\"}") != 0) return -1;
  g_lc.turn.requested = 1;
  return 0;
}

extern "C" const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void) {
  // Expired credentials are wiped on reading, as are ones that seem to come from the future after
  // the clock was set back. The pointer is never null, so callers have to look at valid. It refers
  // to shared state that a later reply or call overwrites, so it is no lasting copy.
  const int64_t now = lobby_wall_s();
  if (turn_held() && (now < g_lc.turn.received_at || now - g_lc.turn.received_at >= g_lc.turn.ttl_secs))
    g_lc.turn = PsxLobbyTurnCredentials{};
  return &g_lc.turn;
}

void lobby_ice_rtt_close() {
  lobby_wr_ice_link_close();
  // Signals stay accepted when measuring is paused or a launch is pending, because the coming
  // session then needs them. on_launch sets both flags before it calls this.
  if (!g_lc.rtt_paused && !g_lc.launch_pending) g_lc.sig_accept = 0;
}

// ---- [SECTION] State accessors -----------------------------------------------------------

extern "C" int psx_lobby_in_lobby(void) { return g_lc.in_lobby; }
extern "C" int psx_lobby_is_host(void) { return g_lc.is_host; }
extern "C" int psx_lobby_local_ready(void) { return g_lc.local_ready; }
extern "C" int psx_lobby_launch_pending(void) { return g_lc.launch_pending; }
// The server's all_ready flag is not enough by itself: a host alone in the lobby, with
// player_count 1, still reads as not ready.
extern "C" int psx_lobby_all_ready(void) { return g_lc.join.player_count > 1 && g_lc.in_lobby && g_lc.all_ready; }
extern "C" const char* psx_lobby_host_player_id(void) { return g_lc.host_player_id; }
extern "C" PsxLobbyJoinInfo* psx_lobby_join_info(void) { return &g_lc.join; }
extern "C" int psx_lobby_member_count(void) { return g_lc.member_count; }

extern "C" int psx_lobby_member_get(int index, PsxLobbyMember* out) {
  if (index < 0 || index >= g_lc.member_count || !out) return 0;
  *out = g_lc.members[index];
  return 1;
}

extern "C" int psx_lobby_member_is_host(const PsxLobbyMember* member) {
  return member && member->player_id[0] && g_lc.host_player_id[0] &&
         std::strcmp(member->player_id, g_lc.host_player_id) == 0;
}

extern "C" int psx_lobby_member_latency_ms(uint32_t seat) {
  if (seat > 7) return -1;
  // The player's own seat reads -1 whatever the table holds. While the server has not yet given a
  // player_id, the own seat cannot be told apart and the table value is returned.
  if (g_lc.player_id[0]) {
    for (int i = 0; i < g_lc.member_count; i++)
      if (std::strcmp(g_lc.members[i].player_id, g_lc.player_id) == 0) {
        if ((uint32_t)g_lc.members[i].slot == seat) return -1;
        break;
      }
  }
  return g_lc.member_latency_ms[seat];
}

// ---- [SECTION] Endpoint rules --------------------------------------------------------------

namespace {

// The port of an endpoint: the leading digits after the last ':', saturated.
int64_t endpoint_port(std::string_view endpoint) {
  // The last colon is used so that colons inside the host part do no harm. Text without a colon,
  // or without a digit right after it, gives 0, which callers treat as no usable port. The cap of
  // 2 to the 40th keeps a long run of digits from overflowing and stays far above 65535, so range
  // checks still reject it.
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return 0;
  int64_t v = 0;
  for (char c : endpoint.substr(colon + 1)) {
    if (c < '0' || c > '9') break;
    v = std::min<int64_t>(v * 10 + (c - '0'), 1LL << 40);
  }
  return v;
}

}  // namespace

bool endpoint_port_is_zero(std::string_view endpoint) { return endpoint_port(endpoint) == 0; }

bool lobby_host_is_private_ipv4(std::string_view host) {
  // Fifteen characters is the longest dotted IPv4 address. The copy into a string is needed
  // because a string_view need not end in a zero byte, which the parser's C string does.
  if (host.empty() || host.size() > 15) return false;
  const std::string text(host);
  uint32_t addr_be = 0;
  if (!plat_sock_parse_ipv4(text.c_str(), &addr_be)) return false;
  // The address is in network byte order, so reading it byte by byte gives the same number on any
  // machine: the bytes 10, 0, 0, 1 become 0x0A000001.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr_be);
  return lobby_ipv4_is_private(((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3]);
}

bool lobby_host_is_loopback(std::string_view host) {
  // This compares text and resolves nothing. The dot in "127." is part of the match, so a host
  // name that merely begins with 127 does not count, and "localhost" has to be in lower case.
  return host == "::1" || host.substr(0, 4) == "127." || host == "localhost";
}

PsxLobbyMatchCaps lobby_match_caps_reset_values() {
  // valid is not set here, so after a reset these values do not count as caps agreed with the
  // server, and using_server_input_relay does not look at force_input_relay.
  PsxLobbyMatchCaps caps{};
  caps.aspect_num = 4;
  caps.aspect_den = 3;
  caps.input_delay = 2;
  caps.input_prediction = 4;
  return caps;
}

bool using_server_input_relay() {
  if (g_lc.match_caps.valid && g_lc.match_caps.force_input_relay) return true;
  const std::string_view host = g_lc.join.host_endpoint, guest = g_lc.join.guest_endpoint;
  return !host.empty() && !guest.empty() && !endpoint_port_is_zero(host) && !endpoint_port_is_zero(guest) &&
         host == guest && (!g_lc.local_bind[0] || host != g_lc.local_bind);
}

void fill_peer_bind_from_join() {
  PsxLobbyJoinInfo& j = g_lc.join;
  // Reads the endpoints, the counts, match_caps, is_host and local_bind, so a reply handler has to
  // update those first. With fewer than two players the lobby's size stands in for the count: a
  // host alone gives n = 2 in a two-seat lobby and n = 4 in a four-seat one.
  const int n = j.player_count < 2 ? j.max_slots : j.player_count;
  j.bind[0] = j.peer[0] = '\0';
  if (using_server_input_relay()) {
    // Port 0 lets the system pick a free port; with the relay both sides only need to reach the
    // shared endpoint.
    copy_field(j.bind, sizeof j.bind, "0.0.0.0:0");
    if (!endpoint_port_is_zero(j.host_endpoint))
      copy_field(j.peer, sizeof j.peer, j.host_endpoint);
    else if (!endpoint_port_is_zero(j.guest_endpoint))
      copy_field(j.peer, sizeof j.peer, j.guest_endpoint);
  } else if (g_lc.is_host) {
    copy_field(j.bind, sizeof j.bind, g_lc.local_bind);
    // A host has a single peer only in a two-player game. With more players, or before the guest's
    // endpoint is known, peer stays empty, and launch_refusal does not ask a host for it.
    if (n <= 2 && !endpoint_port_is_zero(j.guest_endpoint)) copy_field(j.peer, sizeof j.peer, j.guest_endpoint);
  } else {
    copy_field(j.bind, sizeof j.bind, n <= 2 ? g_lc.local_bind : "0.0.0.0:0");
    copy_field(j.peer, sizeof j.peer, j.host_endpoint);
  }
}

int rewrite_relay_endpoint_to_lobby_host(char* endpoint, size_t size) {
  // Returns 1 when the endpoint was changed, 0 when it stays as it is, and -1 when the new text
  // would not fit, again with the endpoint untouched. A relay host that is already a private
  // address is kept.
  const std::string_view ep = endpoint;
  const size_t colon = ep.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  const int64_t port = endpoint_port(ep);
  if (port < 1 || port > 65535) return 0;
  const std::string_view relay_host = ep.substr(0, colon);
  if (lobby_host_is_private_ipv4(relay_host)) return 0;
  std::string_view replacement;
  // A private or loopback peer_addr means the lobby server is reached locally, so its relay is
  // tried at that address too. Otherwise a loopback relay host, which would point back at this
  // machine, is replaced by the configured server host. With peer_addr chosen, "relay:9000"
  // becomes that address followed by ":9000".
  if (lobby_host_is_private_ipv4(g_lc.peer_addr) || lobby_host_is_loopback(g_lc.peer_addr))
    replacement = g_lc.peer_addr;
  else if (lobby_host_is_loopback(relay_host) && g_lc.host[0] && !lobby_host_is_loopback(g_lc.host))
    replacement = g_lc.host;
  if (replacement.empty() || replacement == relay_host) return 0;
  // ep looks into the buffer about to be overwritten, so the new text is built separately before
  // it is copied back. The limit of 63 characters matches the 64-byte endpoint buffers in
  // on_launch.
  const std::string result = std::string(replacement) + std::string(ep.substr(colon));
  if (result.size() + 1 > size || result.size() > 63) return -1;
  std::memcpy(endpoint, result.c_str(), result.size() + 1);
  return 1;
}

// ---- [SECTION] Reading replies ----------------------------------------------------------------
// Values come from the reply object's own keys: a key of a nested object is
// never taken for one of the reply's, and braces or quotes inside a name are
// just characters of the name.

const json* lobby_json_find(const json& obj, const char* key) {
  // The pointer refers into obj and is good only as long as the parsed reply lives, which is the
  // length of one handler call. Handlers have to copy what they keep.
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string lobby_json_str(const json& obj, const char* key, size_t max) {
  const json* v = lobby_json_find(obj, key);
  if (!v || !v->is_string()) return std::string();
  return lan_cut(v->get_ref<const std::string&>(), max);
}

bool lobby_json_take_str(const json& obj, const char* key, char* field, size_t size) {
  const json* v = lobby_json_find(obj, key);
  const bool ok = v && v->is_string();
  // The field is written in every case: an absent or mistyped value empties it instead of leaving
  // the old text. Where the old value should survive, use the pattern of take_host_player_id.
  copy_field(field, size, ok ? std::string_view(v->get_ref<const std::string&>()) : std::string_view());
  return ok;
}

std::optional<int32_t> lobby_json_int(const json& obj, const char* key) {
  const json* v = lobby_json_find(obj, key);
  if (!v) return std::nullopt;
  // The unsigned test comes first because the library also reports unsigned numbers as integers,
  // and one above the int64 range would turn negative. Values are held to the int32 range, so
  // 3000000000 reads as 2147483647, while 1.5 or "5" reads as absent.
  if (v->is_number_unsigned())
    return (int32_t)std::min<uint64_t>(v->get<uint64_t>(), 0x7FFFFFFFu);
  if (v->is_number_integer())
    return (int32_t)std::clamp<int64_t>(v->get<int64_t>(), INT32_MIN, INT32_MAX);
  return std::nullopt;
}

std::optional<bool> lobby_json_bool(const json& obj, const char* key) {
  const json* v = lobby_json_find(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

namespace {

template <typename T>
void keep_or_take(const json& obj, const char* key, T* field) {
  // An absent number keeps the old value, unlike lobby_json_take_str, which empties its field.
  if (const auto v = lobby_json_int(obj, key)) *field = *v;
}

void take_match_caps(const json& reply) {
  if (const json* v = lobby_json_find(reply, "match_caps")) lobby_caps_ingest(*v);
}

// The lobby's seats from the reply's "slots" array. A member whose seat
// lies outside 0..7 is skipped: the seat indexes per-seat tables and makes
// seat masks.
void parse_slots_array(const json& reply) {
  // Both are reset before the array is looked for, so a reply without "slots" empties the member
  // list; on_created relies on this to notice that it must add the host itself.
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  const json* slots = lobby_json_find(reply, "slots");
  if (!slots || !slots->is_array()) return;
  int position = 0;
  for (const json& obj : *slots) {
    if (g_lc.member_count == kLcMaxMembers) break;
    if (!obj.is_object()) continue;
    PsxLobbyMember m{};
    // An entry without a seat takes its place among the objects, and skipped ones count too: for
    // no slot, slot 9, no slot, the result is seat 0, a skipped member, and seat 2.
    m.slot = lobby_json_int(obj, "slot").value_or(position);
    position++;
    if (m.slot < 0 || m.slot > 7) continue;
    lobby_json_take_str(obj, "player_id", m.player_id, sizeof m.player_id);
    lobby_json_take_str(obj, "display_name", m.display_name, sizeof m.display_name);
    m.ready = lobby_json_bool(obj, "ready").value_or(false);
    lobby_member_offer_read(obj, &m);
    // This player's own entry overrides the local_slot taken from the reply earlier, so a move by
    // the host reaches the client here. An empty player_id must not match a member that has none,
    // hence the first test.
    if (g_lc.player_id[0] && std::strcmp(m.player_id, g_lc.player_id) == 0) {
      g_lc.local_ready = m.ready;
      g_lc.join.local_slot = m.slot;
    }
    g_lc.members[g_lc.member_count++] = m;
  }
}

void reset_latencies() {
  for (int32_t& ms : g_lc.member_latency_ms) ms = -1;
  g_lc.next_ping_ms = 0;
}

// ---- [SECTION] Replies -------------------------------------------------------------------------

void on_welcome(const json& reply) {
  // This id has to be stored before any lobby reply is handled: it is how the client finds its own
  // entry in the slots and tells whether it is the host.
  lobby_json_take_str(reply, "player_id", g_lc.player_id, sizeof g_lc.player_id);
  if (g_lc.display_name[0])
    lobby_queue_text("{\"op\":\"hello\"," + jstr("display_name", g_lc.display_name) + "}");
  lobby_list_queue_request();
  if (psx_lobby_connected() && lobby_queue_text("{\"op\":\"get_turn_credentials\"}") == 0) g_lc.turn.requested = 1;
}

void on_turn_credentials(const json& reply) {
  PsxLobbyTurnCredentials& t = g_lc.turn;
  // Wiping the record first means that a failed or incomplete reply leaves no older credentials in
  // use, and it also clears the requested flag.
  t = PsxLobbyTurnCredentials{};
  if (!lobby_json_bool(reply, "ok").value_or(false)) {
    const std::string error = lobby_json_str(reply, "error", 63);
    std::printf(LOG_LOBBY "turn_credentials failed (%s) — online ICE requires Coturn (or PSX_NET_TURN_* / "
                          "PSX_NET_ALLOW_STUN_ONLY=1)\n",
                error.empty() ? "unknown" : error.c_str());
    return;
  }
  lobby_json_take_str(reply, "stun_host", t.stun_host, sizeof t.stun_host);
  lobby_json_take_str(reply, "turn_host", t.turn_host, sizeof t.turn_host);
  lobby_json_take_str(reply, "username", t.username, sizeof t.username);
  lobby_json_take_str(reply, "password", t.password, sizeof t.password);
  // 3478 is the standard port of STUN and TURN, and 86400 seconds is one day. A missing STUN host
  // does not make the credentials invalid; a missing TURN host, username or password does.
  t.stun_port = lobby_json_int(reply, "stun_port").value_or(3478);
  t.turn_port = lobby_json_int(reply, "turn_port").value_or(3478);
  t.ttl_secs = lobby_json_int(reply, "ttl_secs").value_or(86400);
  if (t.turn_host[0] && t.username[0] && t.password[0]) {
    t.valid = 1;
    t.received_at = lobby_wall_s();
    // The password is never logged.
    std::printf(LOG_LOBBY "turn_credentials ok stun=%s:%d turn=%s:%d user=%s ttl=%us\n",
                t.stun_host[0] ? t.stun_host : "(none)", t.stun_port, t.turn_host, t.turn_port, t.username,
                (unsigned)t.ttl_secs);
  } else {
    std::printf(LOG_LOBBY "turn_credentials ok but incomplete fields\n");
  }
}

// What created, joined and lobby_update share after their own fields.
void take_caps_endpoints_and_slots(const json& reply) {
  // The caps come first because fill_peer_bind_from_join reads force_input_relay from them.
  take_match_caps(reply);
  fill_peer_bind_from_join();
  parse_slots_array(reply);
}

void take_host_player_id(const json& reply) {
  const std::string id = lobby_json_str(reply, "host_player_id", 39);
  // A reply that does not name the host keeps the one already known.
  if (!id.empty()) copy_field(g_lc.host_player_id, sizeof g_lc.host_player_id, id);
}

// What created and joined share: the membership flags and the join record's
// identity, seat and endpoints.
void enter_lobby(const json& reply, int is_host, int32_t default_slot) {
  PsxLobbyJoinInfo& j = g_lc.join;
  g_lc.in_lobby = 1;
  g_lc.is_host = is_host;
  j.valid = 1;
  g_lc.all_ready = g_lc.launch_pending = 0;
  reset_latencies();
  lobby_json_take_str(reply, "lobby_id", j.lobby_id, sizeof j.lobby_id);
  j.session_id = lobby_json_int(reply, "session_id").value_or(1);
  j.local_slot = lobby_json_int(reply, "local_slot").value_or(default_slot);
  lobby_json_take_str(reply, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
  lobby_json_take_str(reply, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
  j.error[0] = '\0';
}

void on_created(const json& reply) {
  PsxLobbyJoinInfo& j = g_lc.join;
  enter_lobby(reply, 1, 0);
  j.player_count = 1;
  j.max_slots = lobby_json_int(reply, "max_slots").value_or(g_lobby_max_slots);
  // The creator is taken as host by default, and an id in the reply then overrides it.
  if (g_lc.player_id[0]) copy_field(g_lc.host_player_id, sizeof g_lc.host_player_id, g_lc.player_id);
  take_host_player_id(reply);
  take_caps_endpoints_and_slots(reply);
  // When the reply lists no members, the host is entered in seat 0 from local data, so that the
  // member list is not empty until the first lobby_update.
  if (g_lc.member_count == 0) {
    PsxLobbyMember& m = g_lc.members[0];
    m = PsxLobbyMember{};
    copy_field(m.player_id, sizeof m.player_id, g_lc.player_id);
    copy_field(m.display_name, sizeof m.display_name, g_lc.display_name);
    g_lc.member_count = 1;
    g_lc.local_ready = 0;
  }
  lobby_wr_host_adv_arm();
  lobby_wr_beacon_update();
}

void on_joined(const json& reply) {
  PsxLobbyJoinInfo& j = g_lc.join;
  enter_lobby(reply, 0, 1);
  j.player_count = lobby_json_int(reply, "player_count").value_or(2);
  j.max_slots = lobby_json_int(reply, "max_slots").value_or(2);
  take_host_player_id(reply);
  take_caps_endpoints_and_slots(reply);
  lobby_wr_accept_peer_signals();
}

void on_lobby_update(const json& reply) {
  PsxLobbyJoinInfo& j = g_lc.join;
  g_lc.in_lobby = 1;
  lobby_json_take_str(reply, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
  lobby_json_take_str(reply, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
  keep_or_take(reply, "player_count", &j.player_count);
  keep_or_take(reply, "max_slots", &j.max_slots);
  keep_or_take(reply, "session_id", &j.session_id);
  g_lc.all_ready = lobby_json_bool(reply, "all_ready").value_or(false);
  take_host_player_id(reply);
  // The host role is worked out anew from the ids, so it can pass to another player. With either
  // id unknown the former role stays. This has to precede the endpoint step below, which gives
  // host and guest different addresses.
  if (g_lc.host_player_id[0] && g_lc.player_id[0])
    g_lc.is_host = std::strcmp(g_lc.host_player_id, g_lc.player_id) == 0;
  take_caps_endpoints_and_slots(reply);
  lobby_wr_accept_peer_signals();
}

// Why a launch cannot be carried out, or null when it can.
const char* launch_refusal(const std::string& transport) {
  // Judges the peer that fill_peer_bind_from_join has just worked out, so it must run after it.
  // The relay case is decided first; a transport of "ice_p2p" is therefore refused only when no
  // relay is in use.
  const PsxLobbyJoinInfo& j = g_lc.join;
  const int n = j.player_count < 2 ? j.max_slots : j.player_count;
  if (using_server_input_relay()) return !j.peer[0] || endpoint_port_is_zero(j.peer) ? "missing_endpoints" : nullptr;
  if (transport == "ice_p2p") {
    std::printf(LOG_LOBBY "launch transport=ice_p2p refused — online lobbies require SFU (§108; upgrade lobby "
                          "server)\n");
    return "sfu_required";
  }
  if (!j.host_endpoint[0]) return "missing_endpoints";
  if (!g_lc.is_host && (!j.peer[0] || endpoint_port_is_zero(j.peer))) return "missing_endpoints";
  if (g_lc.is_host && n <= 2 && !j.guest_endpoint[0]) return "missing_endpoints";
  return nullptr;
}

void on_launch(const json& reply) {
  PsxLobbyJoinInfo& j = g_lc.join;
  lobby_json_take_str(reply, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
  lobby_json_take_str(reply, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
  char relay[64];
  lobby_json_take_str(reply, "relay_endpoint", relay, sizeof relay);
  keep_or_take(reply, "player_count", &j.player_count);
  keep_or_take(reply, "max_slots", &j.max_slots);
  keep_or_take(reply, "session_id", &j.session_id);
  take_match_caps(reply);
  // A relay with a real port replaces both endpoints and forces relay mode, so the calls below
  // choose it as the peer. Without one, a force flag still held in the caps is dropped, and the
  // launch is judged by its plain endpoints.
  if (relay[0] && !endpoint_port_is_zero(relay)) {
    char old[64];
    std::memcpy(old, relay, sizeof old);
    if (rewrite_relay_endpoint_to_lobby_host(relay, sizeof relay) == 1)
      std::printf(LOG_LOBBY "relay_endpoint %s → %s (WS peer/host)\n", old, relay);
    copy_field(j.host_endpoint, sizeof j.host_endpoint, relay);
    copy_field(j.guest_endpoint, sizeof j.guest_endpoint, relay);
    g_lc.match_caps.valid = 1;
    g_lc.match_caps.force_input_relay = 1;
  } else if (g_lc.match_caps.valid) {
    g_lc.match_caps.force_input_relay = 0;
  }
  fill_peer_bind_from_join();
  parse_slots_array(reply);
  const char* refusal = launch_refusal(lobby_json_str(reply, "transport", 23));
  if (refusal) {
    // A refused launch does not end the membership: the reason goes into join.error and the player
    // stays in the lobby.
    copy_field(j.error, sizeof j.error, refusal);
    g_lc.launch_pending = 0;
    return;
  }
  j.error[0] = '\0';
  g_lc.launch_pending = 1;
  // Set before the services are closed, because lobby_ice_rtt_close reads it together with
  // launch_pending. Signals left from the waiting room are then discarded before acceptance is
  // turned on, so the session starts with an empty queue.
  g_lc.rtt_paused = 1;
  lobby_ice_rtt_close();
  lobby_wr_rtt_probe_close();
  // From now on, signals for the coming session are queued.
  psx_lobby_clear_signals();
  g_lc.sig_accept = 1;
  lobby_wr_beacon_publisher_close();
  lobby_wr_host_adv_stop();
}

void on_signal(const json& reply) {
  const int32_t type = lobby_json_int(reply, "type").value_or(0);
  const int32_t flag = lobby_json_int(reply, "flag").value_or(0);
  const std::string text = lobby_json_str(reply, "text", kLcSignalText - 1);
  const std::string from = lobby_json_str(reply, "from_player_id", 39);
  // Types 100 and 101 end here and 102 is used up below, so none of the three reaches
  // psx_lobby_poll_signal.
  if (type == 100 || type == 101) return;
  if (type != 102) {
    enqueue_signal(type, flag, text);
    return;
  }
  // A guest's round-trip report: the largest time seen per seat.
  for (int i = 0; i < g_lc.member_count; i++) {
    const PsxLobbyMember& m = g_lc.members[i];
    // The report is credited to the seat of the member who sent it; one from an unknown sender has
    // no effect.
    if (from != m.player_id) continue;
    const int ms = lan_to_int(text);
    if (ms < 0 || ms > 60000 || m.slot < 0 || m.slot > 7) return;
    int32_t& seat = g_lc.member_latency_ms[m.slot];
    // Reports of 40, 55 and 30 leave the seat at 55. The value falls back to -1 when the lobby is
    // entered or left.
    if (seat < 0 || seat < ms) seat = ms;
    return;
  }
}

void on_error(const json& reply) {
  static const char* const kEndingCodes[] = {"bad_password",     "full",          "gone",
                                             "already_in_lobby", "lobby_limit",   "version_mismatch",
                                             "game_mismatch",    "disc_mismatch"};
  lobby_json_take_str(reply, "code", g_lc.join.error, sizeof g_lc.join.error);
  // An error received outside a lobby means that the create or join failed, so any code clears
  // join.valid. Inside a lobby only the codes listed above do so; another code is stored in
  // join.error and the join record stays valid.
  bool ends = !g_lc.in_lobby;
  for (const char* code : kEndingCodes) ends = ends || std::strcmp(g_lc.join.error, code) == 0;
  if (ends) g_lc.join.valid = 0;
}

void on_lobby_ended(const json&) { lobby_end_membership(); }
void on_nothing(const json&) {}

struct ReplyHandler {
  const char* op;
  void (*handle)(const json& reply);
};

// Names are compared exactly, and lobby_dispatch_reply cuts the received op to 31 characters, so a
// longer name added here would not match. An op that is not listed is ignored.
const ReplyHandler kReplyHandlers[] = {
    {"welcome", on_welcome},
    {"turn_credentials", on_turn_credentials},
    {"lobby_list", lobby_list_reply},
    {"created", on_created},
    {"joined", on_joined},
    {"lobby_update", on_lobby_update},
    {"host_endpoint_ok", on_nothing},
    {"launch", on_launch},
    {"signal", on_signal},
    {"error", on_error},
    {"lobby_closed", on_lobby_ended},
    {"left", on_lobby_ended},
    {"kicked", on_lobby_ended},
};

}  // namespace

void lobby_end_membership() {
  g_lc.rtt_paused = 0;
  // The services are stopped before the fields are cleared, because closing them still reads
  // launch_pending.
  stop_lobby_services();
  g_lc.join = PsxLobbyJoinInfo{};
  clear_lobby_fields();
}

void lobby_dispatch_reply(const char* text, size_t length) {
  if (!text) return;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next test. The length is passed on, so the text needs no closing zero byte.
  const json reply = json::parse(text, text + length, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return;
  const std::string op = lobby_json_str(reply, "op", 31);
  for (const ReplyHandler& h : kReplyHandlers) {
    if (op == h.op) {
      h.handle(reply);
      return;
    }
  }
}

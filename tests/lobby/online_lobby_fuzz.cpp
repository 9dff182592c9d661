// Fuzzes what the online lobby client reads from its server: the upgrade
// response, the frame stream, and reply texts to the dispatcher (the lobby
// list and match settings among them; the list measurement sends no pings
// here). The first
// byte picks the entry and the piece size: any bytes must leave the record
// within its bounds (member seats 0..7, queue and buffer counts, every text
// field terminated), and nothing may read or write outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/socket.h"
#include "psx-runtime/lobby/lobby.h"
#include "psx-runtime/lobby/online_internal.h"

namespace {

template <size_t N>
void check_text(const char (&field)[N]) {
  if (!std::memchr(field, '\0', N)) std::abort();
}

void check_record() {
  if (g_lc.member_count < 0 || g_lc.member_count > kLcMaxMembers) std::abort();
  for (int i = 0; i < g_lc.member_count; i++) {
    const PsxLobbyMember& m = g_lc.members[i];
    if (m.slot < 0 || m.slot > 7) std::abort();
    check_text(m.player_id);
    check_text(m.display_name);
  }
  if (g_lc.sig_count < 0 || g_lc.sig_count > kLcSignalSlots) std::abort();
  if (g_lc.sig_head < 0 || g_lc.sig_head >= kLcSignalSlots || g_lc.sig_tail < 0 || g_lc.sig_tail >= kLcSignalSlots)
    std::abort();
  for (const LobbySignal& s : g_lc.sig_queue) check_text(s.text);
  if (g_lc.send_count < 0 || g_lc.send_count > kLcSendSlots) std::abort();
  if (g_lc.rx_len > kLcBufSize || g_lc.handshake_len >= kLcBufSize) std::abort();
  const PsxLobbyJoinInfo& j = g_lc.join;
  check_text(j.lobby_id);
  check_text(j.host_endpoint);
  check_text(j.guest_endpoint);
  check_text(j.bind);
  check_text(j.peer);
  check_text(j.error);
  check_text(g_lc.player_id);
  check_text(g_lc.host_player_id);
  check_text(g_lc.turn.stun_host);
  check_text(g_lc.turn.turn_host);
  check_text(g_lc.turn.username);
  check_text(g_lc.turn.password);
  for (int i = 0; i < kLcMaxMembers; i++)
    if (g_lc.member_latency_ms[i] < -1 || g_lc.member_latency_ms[i] > 60000) std::abort();
  if (g_lc.list_count < 0 || g_lc.list_count > kLcListMax) std::abort();
  for (int i = 0; i < g_lc.list_count; i++) {
    const PsxLobbyListEntry& e = g_lc.lobbies[i];
    check_text(e.lobby_id);
    check_text(e.name);
    check_text(e.game_name);
    check_text(e.game_version);
    check_text(e.host_endpoint);
    if (e.lan_count < 0 || e.lan_count > 4 || e.rtt_ms != -1) std::abort();
    for (int l = 0; l < e.lan_count; l++) {
      check_text(e.lan_endpoints[l]);
      if (!e.lan_endpoints[l][0]) std::abort();
    }
  }
  const PsxLobbyMatchCaps& c = g_lc.match_caps;
  check_text(c.language);
  check_text(c.session_bios);
  if (c.session_bios[0] && std::strcmp(c.session_bios, "openbios") != 0 && std::strcmp(c.session_bios, "scph1001") != 0)
    std::abort();
  if (c.input_delay < 0 || c.input_delay > 20 || c.input_prediction < 2 || c.input_prediction > 16) std::abort();
}

// A socket the client can own: writes to it fail without a byte sent.
void adopt(bool open) {
  lobby_online_reset();
  std::strcpy(g_lc.player_id, "p1");  // the local player, as after a welcome
  psx_lobby_set_display_name("Fuzz");
  lobby_client_adopt(plat_sock_udp_open(), "dGhlIHNhbXBsZSBub25jZQ==");
  g_lc.ws_open = open ? 1 : 0;
  psx_lobby_set_ice_signal_accept(1);
  lobby_wr_set_list_pings(false);
}

// Frames arrive in pieces, as the pump's receive loop takes them.
void feed_frames(const uint8_t* data, size_t size, size_t piece) {
  while (size > 0 && psx_lobby_connected()) {
    if (g_lc.rx_len >= kLcBufSize) {
      psx_lobby_disconnect();
      break;
    }
    size_t n = piece < size ? piece : size;
    if (n > kLcBufSize - g_lc.rx_len) n = kLcBufSize - g_lc.rx_len;
    std::memcpy(g_lc.rx_buf + g_lc.rx_len, data, n);
    g_lc.rx_len += n;
    data += n;
    size -= n;
    drain_ws_pending();
    check_record();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  const size_t piece = (size_t)(data[0] / 3) * 32 + 1;
  data++;
  size--;
  if (mode == 0) {
    // The upgrade response, then frames after it.
    adopt(false);
    size_t used = 0;
    while (used < size && psx_lobby_connected() && !g_lc.ws_open) {
      const size_t n = piece < size - used ? piece : size - used;
      lobby_handshake_take(data + used, n);
      used += n;
      check_record();
    }
    if (g_lc.ws_open) feed_frames(data + used, size - used, piece);
  } else if (mode == 1) {
    adopt(true);
    feed_frames(data, size, piece);
  } else {
    // Reply texts, one a line, to the dispatcher.
    adopt(true);
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
      if (i == size || data[i] == '\n') {
        lobby_dispatch_reply(reinterpret_cast<const char*>(data + start), i - start);
        check_record();
        start = i + 1;
      }
    }
  }
  check_record();
  lobby_online_reset();
  return 0;
}

// LAN lobby guest: joining a host (through the state file when a second
// instance in the same folder hosts it, else over UDP with a PING probe and
// a JOIN), the network guest's per-frame service (JOIN pulse, roster, START,
// KICK), the same-machine guest's seat check, and leaving.
//
// [SECTION] Join
// [SECTION] Network guest service
// [SECTION] Same-machine guest
// [SECTION] Leave
#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "psx-runtime/lobby/lobby_internal.h"

namespace {

// Takes this process into and out of a lobby hosted by another one. zq_np_lan_join blocks while it
// probes the host, then either writes a seat into the shared state file or trades a JOIN for a
// roster over UDP. g_lnch_remote_lan records which route was taken: when it is set,
// zq_np_lan_guest_service applies the host's datagrams to g_lnch_remote_lan_state; when it is
// clear, zq_np_lan_file_guest_recheck rereads the file. Both keep g_lnch_lan_my_slot current and
// go idle once the seat is gone. zq_np_lan_leave undoes either route and also closes a lobby
// hosted here.
constexpr uint32_t kProbeMs = 750;
constexpr uint32_t kJoinWaitMs = 1000;
constexpr uint32_t kPulseMs = 400;
constexpr double kIdleSleepMs = 5.0;

void become_idle_after_failed_join() {
  lan_close_socket();
  g_lnch_joined_lan = false;
  g_lnch_remote_lan = false;
  lan_reset_mirror();
  g_lnch_lan_endpoint.clear();
}

// The host answers a PING from the endpoint's address and port.
bool probe(const PlatSockAddr4& host) {
  PlatSocket sock = plat_sock_udp_open();
  if (sock == PLAT_SOCKET_INVALID) return false;
  bool answered = false;
  if (plat_sock_set_nonblocking(sock) == 0) {
    // One PING is sent and not repeated; no PONG within kProbeMs counts as no host.
    lan_send(sock, kLanPing, host);
    const uint32_t t0 = zq_np_lan_now_ms();
    char buf[kLanPingRecv + 1];
    // The unsigned difference keeps the wait correct across a tick wrap. A datagram from
    // elsewhere, or one that is not a PONG, is dropped and the wait goes on.
    while (!answered && zq_np_lan_now_ms() - t0 < kProbeMs) {
      PlatSockAddr4 from{};
      std::string_view d;
      if (lan_receive(sock, buf, kLanPingRecv, &from, &d) && lan_same_addr_port(from, host) &&
          lan_has_prefix(d, "VESK1 PONG", 10)) {
        answered = true;
        break;
      }
      plat_sleep_ms(kIdleSleepMs);
    }
  }
  plat_sock_close(sock);
  return answered;
}

// Joining through the state file of a second instance on this machine.
int join_through_file(ZqLanLobbyState& s, const char* password) {
  // The caller comes here for a lobby whose file shows no password, so a typed one cannot match;
  // -2 is also the result of a bad password over UDP.
  if (password && password[0]) return -2;
  const int seat = zq_np_lan_seat_guest(s, zq_np_lan_local_player_id(), lan_local_display_name());
  if (seat < 0) return -1;
  s.started = false;
  zq_np_lan_sync_legacy_names(s);
  lan_reset_mirror();
  // The role globals change after the write has succeeded, so a failed write does not leave us
  // marked as joined without a seat in the file.
  if (!zq_np_write_lan_state(s)) return -1;
  g_lnch_hosting_lan = false;
  g_lnch_joined_lan = true;
  g_lnch_lan_my_slot = seat;
  g_lnch_lan_endpoint = s.host_endpoint;
  return 0;
}

// The non-host seat named like the local player (exactly, else as a prefix
// the host made unique with a suffix).
int seat_named_like_me(const ZqLanLobbyState& s, bool allow_prefix) {
  const std::string me = lan_local_display_name();
  const int exact = zq_np_lan_find_guest_slot_by_name(s, me);
  if (exact >= 0 || !allow_prefix) return exact;
  // With the local name "Ann" seated by the host as "Ann (2)", the exact search fails and the
  // first three characters match here.
  for (int i = 0; i < s.slot_count; i++)
    if (i != s.host_slot && !s.names[i].empty() && s.names[i].compare(0, me.size(), me) == 0) return i;
  return -1;
}

}  // namespace

// ---- [SECTION] Join -----------------------------------------------------------

int zq_np_lan_join(const char* endpoint_text, const char* password) {
  if (!endpoint_text || !endpoint_text[0]) return -1;
  const std::string endpoint = endpoint_text;
  if (psx_lobby_in_lobby()) psx_lobby_leave();
  // A lobby found by browsing brings its input settings along; an endpoint that is not in the
  // table leaves the current ones, which a START may still replace.
  for (int i = 0; i < g_lnch_lan_discovered_n; i++) {
    const ZqLanDiscoveredLobby& e = g_lnch_lan_discovered[i];
    if (endpoint != e.endpoint) continue;
    g_lnch_lobby_input_delay = e.input_delay;
    g_lnch_lobby_input_prediction = e.input_prediction;
    g_lnch_rollback = e.rollback;
    break;
  }
  PlatSockAddr4 host{};
  // An endpoint that does not parse or does not answer ends the join before the LAN socket and the
  // mirror are touched.
  if (!lan_endpoint_addr(endpoint, &host) || !probe(host)) return -3;

  // A second instance on this machine that hosts this endpoint without a
  // password seats us in its file; with a password its host checks it.
  ZqLanLobbyState file;
  if (lan_read_state_file(&file) && !g_lnch_hosting_lan && file.host_endpoint == endpoint && !file.has_password)
    return join_through_file(file, password);

  lan_close_socket();
  ZqLanLobbyState roster;
  roster.lobby_name = "Direct";
  roster.game_name = g_lnch_netplay_game_name.empty() ? "PSX" : g_lnch_netplay_game_name;
  roster.host_endpoint = endpoint;
  // The password stays in the roster because the JOIN pulse of zq_np_lan_guest_service reads it
  // from the mirror.
  roster.password = password ? password : "";
  if (!lan_open_socket(0)) {
    become_idle_after_failed_join();
    return -3;
  }
  const std::string my_id = zq_np_lan_local_player_id();
  lan_send(g_lnch_lan_udp, lan_format_join(my_id, lan_local_display_name(), roster.password), host);

  // -3 means both "still waiting" and "timed out", so running out of time needs no case of its
  // own. The others are 0 for seated, -1 for refused or absent from the roster, and -2 for a wrong
  // password.
  int result = -3, seat = -1;
  const uint32_t t0 = zq_np_lan_now_ms();
  char buf[kLanServiceRecv + 1];
  while (result == -3 && zq_np_lan_now_ms() - t0 < kJoinWaitMs) {
    PlatSockAddr4 from{};
    std::string_view d;
    if (!lan_receive(g_lnch_lan_udp, buf, kLanServiceRecv, &from, &d) || !lan_same_addr_port(from, host)) {
      plat_sleep_ms(kIdleSleepMs);
      continue;
    }
    if (lan_has_prefix(d, "VESK1 ERR\n", 10)) {
      // Comparing the 12 characters of "bad_password" ignores whatever follows them, such as a
      // line end.
      result = d.substr(10).substr(0, 12) == "bad_password" ? -2 : -1;
    } else if (lan_has_prefix(d, "VESK3 UPDATE\n", 13) && lan_parse_update3(d, &roster)) {
      roster.host_endpoint = endpoint;
      seat = zq_np_lan_find_slot_by_id(roster, my_id);
      result = seat >= 0 ? 0 : -1;
    } else if (lan_has_prefix(d, "VESK2 UPDATE\n", 13) && lan_parse_update2(d, &roster)) {
      roster.host_endpoint = endpoint;
      // This roster is searched by name rather than id, so the prefix is allowed: the host may
      // have added a suffix to ours.
      seat = seat_named_like_me(roster, true);
      result = seat >= 0 ? 0 : -1;
    } else if (lan_has_prefix(d, "VESK1 UPDATE\n", 13) && lan_parse_update1(d, &roster)) {
      roster.host_endpoint = endpoint;
      // With two seats the guest has the one the host does not: host_slot 0 gives seat 1, and 1
      // gives 0.
      seat = roster.guest_name == lan_local_display_name() ? 1 - roster.host_slot : -1;
      result = seat >= 0 ? 0 : -1;
    } else {
      plat_sleep_ms(kIdleSleepMs);
    }
  }
  if (result != 0) {
    become_idle_after_failed_join();
    return result;
  }
  g_lnch_remote_lan = true;
  zq_np_lan_sync_legacy_names(roster);
  g_lnch_remote_lan_state = roster;
  g_lnch_hosting_lan = false;
  g_lnch_joined_lan = true;
  g_lnch_lan_my_slot = seat;
  g_lnch_lan_endpoint = endpoint;
  // Starting the pulse clock here puts the next JOIN 400 ms away instead of in the next service
  // call.
  g_lnch_lan_join_pulse_ms = zq_np_lan_now_ms();
  return 0;
}

// ---- [SECTION] Network guest service ------------------------------------------

namespace {

// Back to idle; the mirror keeps the last roster.
void dropped() {
  g_lnch_joined_lan = false;
  g_lnch_remote_lan = false;
  g_lnch_lan_endpoint.clear();
  g_lnch_lan_my_slot = -1;
  lan_close_socket();
}

// Used for a KICK or an ERR. Unlike dropped(), which follows a roster without our seat, it resets
// the mirror too.
void removed_by_host() {
  g_lnch_joined_lan = false;
  g_lnch_remote_lan = false;
  g_lnch_lan_endpoint.clear();
  lan_reset_mirror();
  lan_close_socket();
}

// A roster for the mirror: the local seat by id; none drops the guest.
void take_roster(ZqLanLobbyState& roster, bool refresh_bios) {
  zq_np_lan_sync_legacy_names(roster);
  // Done before the seat search, since dropped() clears g_lnch_lan_endpoint.
  roster.host_endpoint = g_lnch_lan_endpoint;
  g_lnch_remote_lan_state = roster;
  const int seat = zq_np_lan_find_slot_by_id(roster, zq_np_lan_local_player_id());
  if (seat < 0) {
    dropped();
    return;
  }
  g_lnch_lan_my_slot = seat;
  // The VESK4 parser is handed the shared flag table, so our own entry is set again from the local
  // offer. This has to follow the seat assignment, because the sync writes to g_lnch_lan_my_slot.
  if (refresh_bios) zq_np_lan_sync_local_slot_bios();
}

void guest_datagram(std::string_view d) {
  // Parsing works on a copy of the mirror: fields that a parser does not set keep their last
  // value, and a failed parse leaves the mirror's roster as it was.
  ZqLanLobbyState roster = g_lnch_remote_lan_state;
  if (lan_has_prefix(d, "VESK4 UPDATE\n", 13)) {
    if (lan_parse_update4(d, &roster, g_lnch_lan_slot_bios)) take_roster(roster, true);
  } else if (lan_has_prefix(d, "VESK3 UPDATE\n", 13)) {
    if (lan_parse_update3(d, &roster)) take_roster(roster, false);
  } else if (lan_has_prefix(d, "VESK2 UPDATE\n", 13)) {
    if (!lan_parse_update2(d, &roster)) return;
    zq_np_lan_sync_legacy_names(roster);
    roster.host_endpoint = g_lnch_lan_endpoint;
    g_lnch_remote_lan_state = roster;
    int seat = g_lnch_lan_my_slot;
    // The current seat stands while it is in range and named, so a suffix added by the host does
    // not cost us the seat. Otherwise an exact name has to find a new one.
    if (seat < 0 || seat >= roster.slot_count || roster.names[seat].empty()) seat = seat_named_like_me(roster, false);
    if (seat < 0)
      dropped();
    else
      g_lnch_lan_my_slot = seat;
  } else if (lan_has_prefix(d, "VESK1 UPDATE\n", 13)) {
    if (!lan_parse_update1(d, &roster)) return;
    roster.host_endpoint = g_lnch_lan_endpoint;
    g_lnch_remote_lan_state = roster;
    if (roster.guest_name != lan_local_display_name())
      dropped();
    else
      g_lnch_lan_my_slot = 1 - roster.host_slot;
  } else if (lan_has_prefix(d, "VESK1 START\n", 12)) {
    LanStart start;
    lan_parse_start(d, &start);
    // START edits the mirror itself, not the copy above, since it brings no roster.
    ZqLanLobbyState& mirror = g_lnch_remote_lan_state;
    mirror.started = true;
    if (start.session_id) mirror.session_id = start.session_id;
    // A START without fields just marks the match started, with its session id if it has one; the
    // input settings and the BIOS token stay.
    if (!start.has_fields) return;
    if (start.has_delay) g_lnch_lobby_input_delay = start.input_delay;
    if (start.has_prediction) g_lnch_lobby_input_prediction = start.input_prediction;
    if (start.has_rollback) g_lnch_rollback = start.rollback;
    // The token is read back after being set, so the mirror holds the value that the setter
    // settled on.
    zq_np_set_session_bios_token(start.token.c_str());
    mirror.session_bios = zq_np_session_bios_token();
  } else if (lan_has_prefix(d, "VESK1 KICK\n", 11) || lan_has_prefix(d, "VESK1 ERR\n", 10)) {
    removed_by_host();
  }
}

}  // namespace

void zq_np_lan_guest_service() {
  if (!g_lnch_joined_lan || !g_lnch_remote_lan) return;
  // A socket closed since the join is reopened on port 0, a free port of the system's choice. The
  // next JOIN shows the host the new port.
  if (g_lnch_lan_udp == PLAT_SOCKET_INVALID && !lan_open_socket(0)) return;
  PlatSockAddr4 host{};
  const bool host_ok = lan_endpoint_addr(g_lnch_lan_endpoint, &host);
  const uint32_t now = zq_np_lan_now_ms();
  // The pulse keeps the seat's address current at the host, which answers an accepted JOIN with
  // the roster; an update lost on the way is thus made up for. The clock advances even when the
  // endpoint does not parse.
  if (now - g_lnch_lan_join_pulse_ms >= kPulseMs) {
    g_lnch_lan_join_pulse_ms = now;
    if (host_ok)
      lan_send(g_lnch_lan_udp,
               lan_format_join(zq_np_lan_local_player_id(), lan_local_display_name(),
                               g_lnch_remote_lan_state.password),
               host);
  }
  char buf[kLanServiceRecv + 1];
  // Both conditions are tested again after each datagram, because guest_datagram may drop the
  // guest and close the socket.
  while (g_lnch_joined_lan && g_lnch_lan_udp != PLAT_SOCKET_INVALID) {
    PlatSockAddr4 from{};
    std::string_view d;
    if (!lan_receive(g_lnch_lan_udp, buf, kLanServiceRecv, &from, &d)) break;
    if (host_ok && lan_same_addr_port(from, host)) guest_datagram(d);
  }
}

// ---- [SECTION] Same-machine guest ---------------------------------------------

void zq_np_lan_file_guest_recheck() {
  if (!g_lnch_joined_lan || g_lnch_remote_lan) return;
  ZqLanLobbyState s;
  int seat = -1;
  // An unreadable file leaves seat at -1, which ends the membership below just as a lost seat
  // does.
  if (zq_np_read_lan_state(&s)) {
    seat = zq_np_lan_find_slot_by_id(s, zq_np_lan_local_player_id());
    if (seat == s.host_slot) seat = -1;
    const int mine = g_lnch_lan_my_slot;
    // The id comes first, then the seat held so far if it is still named and not the host's, then
    // the exact name. A seat emptied by a kick fails this test.
    if (seat < 0 && mine >= 0 && mine < s.slot_count && mine != s.host_slot && !s.names[mine].empty()) seat = mine;
    if (seat < 0) seat = seat_named_like_me(s, false);
  }
  if (seat < 0) {
    g_lnch_joined_lan = false;
    g_lnch_lan_endpoint.clear();
    g_lnch_lan_my_slot = -1;
    return;
  }
  g_lnch_lan_my_slot = seat;
  // No START reaches a guest of the file: the host's settled token is in it.
  if (s.started && !s.session_bios.empty()) zq_np_set_session_bios_token(s.session_bios.c_str());
}

// ---- [SECTION] Leave ----------------------------------------------------------

int zq_np_lan_leave() {
  if (g_lnch_hosting_lan) {
    // The KICKs need the socket, so they go out before the common cleanup closes it.
    for (int i = 0; i < kZqLanMaxSeats; i++)
      if (g_lnch_lan_peer_ok[i]) lan_send(g_lnch_lan_udp, kLanKick, g_lnch_lan_peers[i]);
    std::error_code ec;
    // With an error_code the removal does not throw, and a file already gone is no error.
    std::filesystem::remove(zq_np_lan_file(), ec);
    g_lnch_hosting_lan = false;
    g_lnch_lan_password.clear();
  } else if (g_lnch_joined_lan && g_lnch_remote_lan) {
    PlatSockAddr4 host{};
    if (lan_endpoint_addr(g_lnch_lan_endpoint, &host))
      lan_send(g_lnch_lan_udp, lan_format_leave(zq_np_lan_local_player_id()), host);
  } else if (g_lnch_joined_lan) {
    ZqLanLobbyState s;
    if (zq_np_read_lan_state(&s)) {
      int seat = zq_np_lan_find_slot_by_id(s, zq_np_lan_local_player_id());
      const int mine = g_lnch_lan_my_slot;
      // Unlike in the recheck, the seat may be unnamed here: clearing an empty seat changes
      // nothing.
      if (seat < 0 && mine >= 0 && mine < s.slot_count && mine != s.host_slot) seat = mine;
      if (seat < 0) seat = seat_named_like_me(s, false);
      if (seat >= 0) {
        s.names[seat].clear();
        s.ids[seat].clear();
      }
      s.started = false;
      zq_np_lan_sync_legacy_names(s);
      zq_np_write_lan_state(s);
    }
  }
  // Common end of the three routes. It comes after them because the LEAVE needs both the socket
  // and the endpoint cleared here.
  lan_close_socket();
  g_lnch_joined_lan = false;
  g_lnch_remote_lan = false;
  lan_reset_mirror();
  g_lnch_lan_endpoint.clear();
  g_lnch_lan_my_slot = -1;
  lan_clear_pending_launch();
  return psx_lobby_leave();
}

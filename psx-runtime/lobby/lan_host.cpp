// LAN lobby host: seating and naming guests, creating the lobby, the host's
// per-frame service (beacons, PING, BROWSE, JOIN and LEAVE), the roster sent
// to every seated guest, kick, seat moves and the match start with its
// settled session BIOS. The hosting process keeps nothing of the lobby
// between calls: every operation reads the state file and writes it back.
//
// [SECTION] Seats
// [SECTION] Seat BIOS flags and the settled session BIOS
// [SECTION] Create
// [SECTION] Host service
// [SECTION] Kick, move and start
#include <cassert>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "psx-runtime/lobby/lobby_internal.h"

// ---- [SECTION] Seats ----------------------------------------------------------

namespace {

// Runs the host's side of a LAN lobby. Requests arrive as datagrams through zq_np_lan_host_service
// and host_datagram, or as direct kick, move and start calls. A change takes one path: read the
// state file, edit the copy, refresh the legacy names, write it back, then send the roster to the
// peers. Peer addresses and BIOS flags live beside the file in globals indexed by seat number, so
// code that empties or swaps a seat has to look after them too. slot_count comes from the file,
// hence this clamp before a loop indexes the seat arrays.
int seat_limit(const ZqLanLobbyState& s) { return lan_clamp(s.slot_count, 0, kZqLanMaxSeats); }

bool name_taken(const ZqLanLobbyState& s, const std::string& name, int skip_seat) {
  for (int i = 0; i < seat_limit(s); i++)
    if (i != skip_seat && s.names[i] == name) return true;
  return false;
}

bool same_bios(const ZqLanSeatBios& a, const ZqLanSeatBios& b) {
  return a.known == b.known && a.prefer_openbios == b.prefer_openbios && a.can_openbios == b.can_openbios &&
         a.can_scph1001 == b.can_scph1001;
}

}  // namespace

std::string zq_np_lan_unique_display_name(const ZqLanLobbyState& s, const std::string& name, int skip_seat) {
  const std::string base = name.empty() ? "Player" : name;
  if (!name_taken(s, base, skip_seat)) return base;
  // With "Ann" and "Ann (2)" seated, the next Ann becomes "Ann (3)". The loop ends because the
  // seats, and so the taken names, are limited in number. skip_seat leaves out a guest's own seat,
  // which would otherwise clash with itself.
  for (int n = 2;; n++) {
    const std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!name_taken(s, candidate, skip_seat)) return candidate;
  }
}

int zq_np_lan_find_slot_by_id(const ZqLanLobbyState& s, const std::string& player_id) {
  // Freed seats have an empty id, so an empty search would find one of them as if it were a
  // player.
  if (player_id.empty()) return -1;
  for (int i = 0; i < seat_limit(s); i++)
    if (s.ids[i] == player_id) return i;
  return -1;
}

int zq_np_lan_find_guest_slot_by_name(const ZqLanLobbyState& s, const std::string& name) {
  if (name.empty()) return -1;
  for (int i = 0; i < seat_limit(s); i++)
    if (i != s.host_slot && s.names[i] == name) return i;
  return -1;
}

int zq_np_lan_seat_guest(ZqLanLobbyState& s, const std::string& player_id, const std::string& display_name) {
  if (player_id.empty()) return -1;
  const int seated = zq_np_lan_find_slot_by_id(s, player_id);
  if (seated >= 0) {
    // A guest presenting the host's id is refused instead of renaming the host's seat.
    if (seated == s.host_slot) return -1;
    // A known id keeps its seat and just has its name refreshed, which makes a repeated JOIN
    // harmless.
    s.names[seated] = zq_np_lan_unique_display_name(s, display_name, seated);
    return seated;
  }
  for (int i = 0; i < seat_limit(s); i++) {
    // A seat counts as free by its empty name, not by its id; code that frees one must clear the
    // name.
    if (i == s.host_slot || !s.names[i].empty()) continue;
    s.names[i] = zq_np_lan_unique_display_name(s, display_name, -1);
    s.ids[i] = player_id;
    return i;
  }
  return -1;
}

std::string lan_local_display_name() {
  const char* name = psx_lobby_display_name();
  return name && name[0] ? std::string(name) : std::string("Player");
}

// ---- [SECTION] Seat BIOS flags and the settled session BIOS --------------------

void lan_set_seat_bios_from_offer(int seat, const PsxLobbyBiosOffer& offer) {
  if (seat < 0 || seat >= kZqLanMaxSeats || !offer.valid) return;
  ZqLanSeatBios b{1, offer.prefer_openbios ? 1 : 0, offer.can_openbios ? 1 : 0, offer.can_scph1001 ? 1 : 0};
  // An offer that can run neither BIOS is recorded as able to run OpenBIOS, so a known seat has at
  // least one choice.
  if (!b.can_openbios && !b.can_scph1001) b.can_openbios = 1;
  g_lnch_lan_slot_bios[seat] = b;
}

void zq_np_lan_sync_local_slot_bios() {
  const PsxLobbyBiosOffer offer = zq_np_refresh_bios_offer(nullptr);
  int seat = g_lnch_lan_my_slot;
  if (g_lnch_hosting_lan) {
    ZqLanLobbyState s;
    // A host takes its seat from the file; an unreadable file gives -1, which
    // lan_set_seat_bios_from_offer ignores.
    seat = zq_np_read_lan_state(&s) ? s.host_slot : -1;
  }
  lan_set_seat_bios_from_offer(seat, offer);
}

const char* zq_np_lan_settle_session_bios(const ZqLanLobbyState& s) {
  // scph1001 requires that each named seat is known to be able to run it; one unknown seat forces
  // openbios. When all can, a host that prefers scph1001 decides alone: host for it and guest for
  // openbios gives scph1001. With the preferences swapped, the one openbios vote wins.
  bool any_named = false, scph_blocked = false, openbios_vote = false, host_prefers_scph = false;
  for (int i = 0; i < seat_limit(s); i++) {
    if (s.names[i].empty()) continue;
    any_named = true;
    const ZqLanSeatBios& b = g_lnch_lan_slot_bios[i];
    if (!b.known || !b.can_scph1001) scph_blocked = true;
    if (b.prefer_openbios) openbios_vote = true;
    if (i == s.host_slot && b.known && !b.prefer_openbios && b.can_scph1001) host_prefers_scph = true;
  }
  if (!any_named || scph_blocked || (!host_prefers_scph && openbios_vote)) return "openbios";
  return "scph1001";
}

// ---- [SECTION] Create ---------------------------------------------------------

bool zq_np_udp_port_available(int port) {
  if (port < 1 || port > 65535) return false;
  PlatSocket sock = plat_sock_udp_open();
  if (sock == PLAT_SOCKET_INVALID) return false;
  const PlatSockAddr4 any = lan_addr(0, port);
  const bool bound = plat_sock_bind(sock, &any) == 0;
  // Closed at once, so that the lan_open_socket following in zq_np_lan_create can bind the same
  // port. The answer holds for this moment; nothing reserves the port.
  plat_sock_close(sock);
  return bound;
}

int zq_np_lan_create(const char* lobby_name, char* endpoint, size_t endpoint_size, const char* password) {
  if (psx_lobby_in_lobby()) psx_lobby_leave();
  lan_close_socket();
  g_lnch_remote_lan = false;
  lan_reset_mirror();
  g_lnch_lan_my_slot = 0;

  ZqLanLobbyState s;
  s.lobby_name = lobby_name && lobby_name[0] ? lobby_name : "LAN Lobby";
  s.game_name = g_lnch_netplay_game_name.empty() ? "PSX" : g_lnch_netplay_game_name;
  s.host_endpoint = endpoint && endpoint[0] ? endpoint : "0.0.0.0:7777";
  const char* display = psx_lobby_display_name();
  s.host_name = display && display[0] ? display : "Host";
  // The password goes out as a JOIN line, where a line break cannot travel.
  s.password = lan_line(password ? password : "");
  s.host_slot = 0;
  s.slot_count = 2;
  s.names[0] = s.host_name;
  s.ids[0] = zq_np_lan_local_player_id();

  const int port = lan_endpoint_port(s.host_endpoint);
  // The hosting flag decides whose password the file's reader fills in; it
  // is set only once the lobby exists.
  if (!zq_np_udp_port_available(port) || !lan_open_socket(port) || !zq_np_write_lan_state(s)) {
    // A socket opened before the file write failed is closed again, which releases the port.
    lan_close_socket();
    return -4;
  }
  g_lnch_hosting_lan = true;
  g_lnch_joined_lan = false;
  g_lnch_lan_endpoint = s.host_endpoint;
  g_lnch_lan_password = s.password;
  // Flags left from an earlier lobby would count in the BIOS settlement, so the table is cleared
  // before the sync below fills in the host's seat. That sync needs the hosting flag set and the
  // file written, as it looks up host_slot there.
  for (ZqLanSeatBios& b : g_lnch_lan_slot_bios) b = kZqLanSeatBiosUnknown;
  zq_np_set_session_bios_token(nullptr);
  zq_np_lan_sync_local_slot_bios();
  lan_register_atexit();
  // The caller gets the endpoint in use, which is the default when its buffer came in empty; at
  // most 96 bytes are written.
  if (endpoint && endpoint_size > 0) lan_copy_field(endpoint, endpoint_size < 96 ? endpoint_size : 96, s.host_endpoint);
  return 0;
}

// ---- [SECTION] Host service ---------------------------------------------------

void zq_np_lan_send_update_to_peers(const ZqLanLobbyState& state) {
  ZqLanLobbyState s = state;
  zq_np_lan_sync_legacy_names(s);
  // The host's own flags are renewed first, so the VESK4 roster formatted below carries its
  // current offer.
  if (g_lnch_hosting_lan) lan_set_seat_bios_from_offer(s.host_slot, zq_np_refresh_bios_offer(nullptr));
  const std::string update3 = lan_format_update3(s);
  const std::string update4 = lan_format_update4(s, g_lnch_lan_slot_bios);
  for (int i = 0; i < kZqLanMaxSeats; i++) {
    if (!g_lnch_lan_peer_ok[i]) continue;
    // Both versions are sent: a joining guest waits for VESK3 and has no case for VESK4, while
    // VESK4 is formatted with the seats' BIOS flags as well.
    lan_send(g_lnch_lan_udp, update3, g_lnch_lan_peers[i]);
    lan_send(g_lnch_lan_udp, update4, g_lnch_lan_peers[i]);
  }
}

namespace {

void host_join(const LanJoin& join, const PlatSockAddr4& from) {
  ZqLanLobbyState s;
  if (!zq_np_read_lan_state(&s)) return;
  // Checked before a seat is looked for, and on each pulse as well as on the first JOIN.
  if (join.password != s.password) {
    lan_send(g_lnch_lan_udp, kLanErrBadPassword, from);
    return;
  }
  // Ids reach every seat in the roster: a seat whose guest has an address
  // takes JOINs under its id only from that address (any port: a guest
  // reopens its socket after a match).
  const int claimed = zq_np_lan_find_slot_by_id(s, join.player_id);
  if (claimed >= 0 && g_lnch_lan_peer_ok[claimed] &&
      g_lnch_lan_peers[claimed].addr_be != from.addr_be) {
    lan_send(g_lnch_lan_udp, kLanErrFull, from);
    return;
  }
  // Saved now because zq_np_lan_seat_guest rewrites the seat's name, and the comparison below
  // needs the old one.
  const std::string name_before = claimed >= 0 ? s.names[claimed] : std::string();
  const int seat = zq_np_lan_seat_guest(s, join.player_id, join.name);
  if (seat < 0) {
    lan_send(g_lnch_lan_udp, kLanErrFull, from);
    return;
  }
  assert(seat < kZqLanMaxSeats);
  // A first JOIN has claimed at -1 and so counts as a change; a repeat counts as one when the
  // resulting name or the BIOS flags differ.
  const bool unchanged =
      claimed == seat && s.names[seat] == name_before && same_bios(g_lnch_lan_slot_bios[seat], join.bios);
  g_lnch_lan_slot_bios[seat] = join.bios;
  if (!unchanged) {
    // A re-JOIN that changes nothing is the guest's pulse: it leaves a
    // started match started (and the file as it is).
    s.started = false;
    zq_np_lan_sync_legacy_names(s);
    if (!zq_np_write_lan_state(s)) return;
  }
  // Stored on pulses too, since the guest's port may have changed. For a changed seat this comes
  // after the write, so a failed write registers no peer.
  g_lnch_lan_peers[seat] = from;
  g_lnch_lan_peer_ok[seat] = true;
  // A pulse is answered as well: the roster is what a joining guest waits for, and it makes up for
  // updates lost earlier.
  zq_np_lan_send_update_to_peers(s);
}

void host_leave(const std::string& field, bool by_id, const PlatSockAddr4& from) {
  ZqLanLobbyState s;
  if (!zq_np_read_lan_state(&s)) return;
  int seat = -1;
  // A LEAVE that names nobody is taken for the first named seat other than the host's, which in a
  // lobby of two is the one guest.
  if (field.empty()) {
    for (int i = 0; i < seat_limit(s) && seat < 0; i++)
      if (i != s.host_slot && !s.names[i].empty()) seat = i;
  } else if (by_id) {
    seat = zq_np_lan_find_slot_by_id(s, field);
    if (seat == s.host_slot) seat = -1;
  } else {
    seat = zq_np_lan_find_guest_slot_by_name(s, field);
  }
  // Only the guest's own address may free a seat that has one.
  if (seat >= 0 && g_lnch_lan_peer_ok[seat] && !lan_same_addr_port(g_lnch_lan_peers[seat], from))
    return;
  if (seat >= 0) {
    s.names[seat].clear();
    s.ids[seat].clear();
    g_lnch_lan_slot_bios[seat] = kZqLanSeatBiosUnknown;
  }
  s.started = false;
  zq_np_lan_sync_legacy_names(s);
  zq_np_write_lan_state(s);
  // Cleared before the roster goes out, so the guest that left is not sent one.
  if (seat >= 0) g_lnch_lan_peer_ok[seat] = false;
  zq_np_lan_send_update_to_peers(s);
}

void host_datagram(std::string_view d, const PlatSockAddr4& from) {
  if (lan_has_prefix(d, "VESK1 PING", 10)) {
    lan_send(g_lnch_lan_udp, kLanPong, from);
  } else if (lan_has_prefix(d, "VESK1 BROWSE", 12)) {
    ZqLanLobbyState s;
    // A started match is not offered to browsers; the request gets no answer.
    if (zq_np_read_lan_state(&s) && !s.started) lan_send(g_lnch_lan_udp, lan_format_beacon(s), from);
  } else if (lan_has_prefix(d, "VESK3 JOIN\n", 11)) {
    LanJoin join;
    if (lan_parse_join3(d, &join)) host_join(join, from);
  } else if (lan_has_prefix(d, "VESK1 JOIN\n", 11)) {
    LanJoin join;
    if (lan_parse_join1(d, from, &join)) host_join(join, from);
  } else if (lan_has_prefix(d, "VESK3 LEAVE\n", 12)) {
    // VESK3 identifies the leaving guest by id, VESK1 by display name; the flag tells host_leave
    // which search to use.
    host_leave(lan_parse_leave(d), true, from);
  } else if (lan_has_prefix(d, "VESK1 LEAVE\n", 12)) {
    host_leave(lan_parse_leave(d), false, from);
  }
}

}  // namespace

void zq_np_lan_host_service() {
  if (!g_lnch_hosting_lan) return;
  ZqLanLobbyState s;
  if (!zq_np_read_lan_state(&s)) return;
  const int port = lan_endpoint_port(s.host_endpoint);
  if (g_lnch_lan_udp == PLAT_SOCKET_INVALID && !lan_open_socket(port)) return;
  const uint32_t now = zq_np_lan_now_ms();
  // Zero stands for "not announced yet" and lets the first beacon out at once; later ones are at
  // least 2000 ms apart and stop while a match is started.
  if (!s.started && (g_lnch_lan_beacon_announce_ms == 0 || now - g_lnch_lan_beacon_announce_ms >= 2000)) {
    g_lnch_lan_beacon_announce_ms = now;
    // The system refuses a send to the broadcast address without this option. Setting it each time
    // also covers a socket reopened since the last beacon.
    plat_sock_set_broadcast(g_lnch_lan_udp, 1);
    lan_send(g_lnch_lan_udp, lan_format_beacon(s), lan_addr(0xFFFFFFFFu, port));
  }
  char buf[kLanServiceRecv + 1];
  PlatSockAddr4 from{};
  std::string_view d;
  // The handlers read the state file afresh, so the copy above does not go stale between two
  // datagrams of one pass.
  while (g_lnch_lan_udp != PLAT_SOCKET_INVALID && lan_receive(g_lnch_lan_udp, buf, kLanServiceRecv, &from, &d))
    host_datagram(d, from);
}

// ---- [SECTION] Kick, move and start -------------------------------------------

int zq_np_lan_kick(int seat) {
  ZqLanLobbyState s;
  if (!zq_np_read_lan_state(&s)) return -1;
  if (seat < 0 || seat >= seat_limit(s) || seat == s.host_slot || s.names[seat].empty()) return -1;
  s.names[seat].clear();
  s.ids[seat].clear();
  g_lnch_lan_slot_bios[seat] = kZqLanSeatBiosUnknown;
  s.started = false;
  zq_np_lan_sync_legacy_names(s);
  if (!zq_np_write_lan_state(s)) return -1;
  // The KICK follows the write, so a failed write leaves the guest seated and untold. The address
  // is dropped before the roster is sent to those who remain.
  if (g_lnch_lan_peer_ok[seat]) {
    lan_send(g_lnch_lan_udp, kLanKick, g_lnch_lan_peers[seat]);
    g_lnch_lan_peer_ok[seat] = false;
  }
  zq_np_lan_send_update_to_peers(s);
  return 0;
}

int zq_np_lan_move(int from_seat, int to_seat) {
  // Seat 0 can be neither source nor target, so whoever sits there stays.
  if (from_seat == to_seat || from_seat <= 0 || to_seat <= 0) return -1;
  ZqLanLobbyState s;
  if (!zq_np_read_lan_state(&s)) return -1;
  if (from_seat >= seat_limit(s) || to_seat >= seat_limit(s)) return -1;
  std::swap(s.names[from_seat], s.names[to_seat]);
  std::swap(s.ids[from_seat], s.ids[to_seat]);
  // The host role follows the player: with host_slot 1, a move from 1 to 3 makes it 3.
  if (s.host_slot == from_seat)
    s.host_slot = to_seat;
  else if (s.host_slot == to_seat)
    s.host_slot = from_seat;
  // Seat BIOS flags stay with the seat numbers; each guest's next JOIN
  // corrects them.
  std::swap(g_lnch_lan_peers[from_seat], g_lnch_lan_peers[to_seat]);
  std::swap(g_lnch_lan_peer_ok[from_seat], g_lnch_lan_peer_ok[to_seat]);
  s.started = false;
  zq_np_lan_sync_legacy_names(s);
  if (!zq_np_write_lan_state(s)) return -1;
  zq_np_lan_send_update_to_peers(s);
  return 0;
}

int zq_np_lan_start(const char* bios_path) {
  ZqLanLobbyState s;
  // A match needs two named seats, the host's included.
  if (!zq_np_read_lan_state(&s) || lan_named_seats(s) < 2) return -1;
  zq_np_refresh_bios_offer(bios_path && bios_path[0] ? bios_path : nullptr);
  const char* token = "openbios";
  ZqLanLobbyState again;
  // The host's flags are synced before the settlement, which reads them from the table. If this
  // second read fails, the token stays "openbios".
  if (zq_np_read_lan_state(&again)) {
    zq_np_lan_sync_local_slot_bios();
    token = zq_np_lan_settle_session_bios(again);
  }
  zq_np_set_session_bios_token(token);
  std::printf("tarvel: LAN settled session BIOS = %s\n", token);
  std::fflush(stdout);
  s.started = true;
  // The id steps by one, 41 to 42, and goes from 0xFFFFFFFF to 1: zero is skipped because guests
  // take a zero in START as no id.
  s.session_id = s.session_id >= 0xFFFFFFFFu ? 1 : s.session_id + 1;
  s.session_bios = token;
  // Written before anything is sent, so a failed write starts no guest. A guest on this machine
  // learns of the start and the token from the file.
  if (!zq_np_write_lan_state(s)) return -1;
  zq_np_lan_send_update_to_peers(s);
  const std::string start = lan_format_start(s, token);
  for (int i = 0; i < kZqLanMaxSeats; i++)
    if (g_lnch_lan_peer_ok[i]) lan_send(g_lnch_lan_udp, start, g_lnch_lan_peers[i]);
  return 0;
}

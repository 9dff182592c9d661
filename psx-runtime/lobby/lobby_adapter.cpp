// The launcher's netplay callbacks: each decides between the LAN lobby
// (while one is hosted or joined) and the online lobby client, and the
// launch record of an agreed match is built here from either.
#include "psx-runtime/lobby/lobby_adapter.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "psx-runtime/config/user_settings.h"
#include "psx-runtime/lobby/lobby_internal.h"

namespace {

// ---- Module values -------------------------------------------------------------------

std::string g_lnch_lobby_url;
std::string g_lnch_settings_path;
int g_lnch_game_players = 2;
int g_lnch_force_input_relay = 0;
int g_lnch_force_turn = 0;
int g_lnch_multitap_analog = 1;
bool s_force_digital_pads = false;
std::string (*s_disc_fp)() = nullptr;
// The BIOS offer that went out with the last ready message. The pump compares the fresh offer with
// it to decide whether the message must go again.
PsxLobbyBiosOffer s_last_offer{};

// Without a host function the fingerprint is an empty string, which the online client takes as "no
// fingerprint" and not as an error.
std::string session_disc_fp() { return s_disc_fp ? s_disc_fp() : std::string(); }

bool lan_active() { return g_lnch_hosting_lan || g_lnch_joined_lan; }
int flag(int v) { return v ? 1 : 0; }

// N is deduced from the destination array, so the size passed on cannot differ from the field's
// real size. A pointer does not compile here.
template <size_t N>
void copy_text(char (&field)[N], std::string_view text) {
  lan_copy_field(field, N, text);
}

// The match settings of an online lobby, when they are valid and no LAN
// lobby is active.
bool online_caps(PsxLobbyMatchCaps* out) {
  // During a LAN lobby the getters must show the local settings, so the online client's copy is
  // not consulted.
  if (lan_active()) return false;
  *out = psx_lobby_match_caps();
  return out->valid != 0;
}

// ---- Persisting the lobby URL and the player name ---------------------------------------

void persist(bool url, const std::string& value) {
  if (g_lnch_settings_path.empty()) return;
  // The file is read again just before the write and one setting is changed in it, so settings
  // saved elsewhere since start-up are kept.
  TarvelV4::UserSettings s = TarvelV4::load_user_settings(g_lnch_settings_path);
  if (s.parse_error) return;  // never overwrite a file the player must repair
  if (url)
    s.has_lobby_url = true, s.lobby_url = value;
  else
    s.has_player_name = true, s.player_name = value;
  TarvelV4::save_user_settings(g_lnch_settings_path, s);
}

// The LAN lobby is given up for an online one.
void drop_lan(bool delete_hosted_file) {
  // Must run before the flags below are cleared, because the hosting flag says whether the file
  // belongs to this process. The error code overload keeps a missing file from throwing.
  if (delete_hosted_file && g_lnch_hosting_lan) {
    std::error_code ec;
    std::filesystem::remove(zq_np_lan_file(), ec);
  }
  lan_close_socket();
  g_lnch_hosting_lan = false;
  g_lnch_joined_lan = false;
  g_lnch_remote_lan = false;
  lan_reset_mirror();
}

// ---- LAN rows and members ---------------------------------------------------------------

bool seat_taken(const ZqLanLobbyState& s, int seat) { return !s.names[seat].empty() || !s.ids[seat].empty(); }
// The clamp bounds the loops over names and ids: a seat count above 8 in a state would otherwise
// index past the arrays.
int seat_limit(const ZqLanLobbyState& s) { return lan_clamp(s.slot_count, 0, kZqLanMaxSeats); }

// Fills the text fields of a LAN row and zeroes the rest. The caller then adds players, seats,
// password flag and latency, so those must be set after this call.
void fill_lan_row(RecompLauncherCNetplayLobby* out, const std::string& endpoint, const std::string& name,
                  const std::string& game) {
  std::memset(out, 0, sizeof *out);
  // The "lan:" prefix is what zq_np_join tests to send the row's id to the LAN join, which then
  // gets the text after these four characters.
  copy_text(out->id, "lan:" + endpoint);
  char label[80];
  // "LAN - " and 63 name bytes with the terminator need 70 bytes, so the label fits its 80. The
  // copy that follows cuts it to the size of the row's own field.
  std::snprintf(label, sizeof label, "LAN - %s", name.empty() ? "Lobby" : lan_cut(name, 63).c_str());
  copy_text(out->name, label);
  copy_text(out->game, game.empty() ? "PSX" : game);
}

// The one row a state file gives when the browser table is empty.
bool file_row(RecompLauncherCNetplayLobby* out) {
  // Any browser entry hides the file row, so the same lobby is not listed twice. A null out asks
  // whether the row exists, which is how the list count uses it.
  if (zq_np_lan_discovered_count() > 0 || !zq_np_lan_list_visible()) return false;
  ZqLanLobbyState s;
  if (!lan_read_state_file(&s)) return false;
  if (out) {
    fill_lan_row(out, s.host_endpoint, s.lobby_name, s.game_name);
    out->players = lan_named_seats(s);
    out->max_players = 2;
    out->has_password = flag(s.has_password);
    out->latency_ms = g_lnch_lan_latency_ms || g_lnch_hosting_lan ? 0 : -1;
  }
  return true;
}

// ---- The LAN launch check -----------------------------------------------------------------

void lan_launch_check() {
  RecompLauncherCNetplayLaunch& p = g_lnch_pending_direct_launch;
  // The check is polled, and a record once built stays as it is until the launcher clears it.
  // Without this test each poll would build it again.
  if (p.pending || !lan_active()) return;
  // A guest seated through the state file gets no START: the settled token
  // is in the file, which its re-check reads.
  if (g_lnch_joined_lan && !g_lnch_remote_lan && !zq_np_session_bios_token()[0]) zq_np_lan_file_guest_recheck();
  ZqLanLobbyState s;
  // Up to here nothing has changed, so an unreadable state or a match that has not started simply
  // leaves the check for the next poll.
  if (!zq_np_read_lan_state(&s) || !s.started) return;
  if (!g_lnch_hosting_lan && !zq_np_session_bios_token()[0]) return;  // waits for the token
  // The host's session binds the port of the lobby endpoint, which the lobby socket may still
  // hold. It has to be closed before the record tells the session to bind there.
  lan_close_socket();
  std::memset(&p, 0, sizeof p);
  p.pending = 1;
  const bool host = g_lnch_hosting_lan;
  // A guest whose seat is not known (negative) is given seat 1, the first one beside a host in
  // seat 0.
  p.local_slot = host ? s.host_slot : (g_lnch_lan_my_slot < 0 ? 1 : g_lnch_lan_my_slot);
  p.input_player = -1;
  if (host) {
    const size_t colon = s.host_endpoint.rfind(':');
    copy_text(p.bind, colon == std::string::npos ? std::string("0.0.0.0:7777")
                                                 : "0.0.0.0:" + s.host_endpoint.substr(colon + 1));
  } else {
    // Port 0 lets the system choose a free port, so a guest on the host's own machine does not
    // collide with the host's port.
    copy_text(p.bind, "0.0.0.0:0");
    copy_text(p.peer, s.host_endpoint);
  }
  p.session_id = s.session_id ? s.session_id : 1;
  p.input_delay = g_lnch_lobby_input_delay;
  p.prediction = g_lnch_lobby_input_prediction;
  p.slots = 2;
  int count = lan_named_seats(s), highest = -1;
  uint32_t mask = 0;
  // The mask covers a seat with a name or an id, while the count starts from named seats alone.
  // The step after the loop brings the two into line.
  for (int i = 0; i < seat_limit(s); i++) {
    if (!seat_taken(s, i)) continue;
    mask |= 1u << i;
    highest = i;
  }
  // The player count must reach past the highest seat in use, even with gaps. With seats 0 and 3
  // taken the named count is 2, the highest seat is 3 and the count becomes 4, while the mask
  // stays 9 (bits 0 and 3).
  const int k = p.local_slot > highest ? p.local_slot : highest;
  if (k >= count) count = k + 1;
  p.player_count = count;
  // With no seat taken the mask is filled from the count, so 2 players give 3. The test for 32
  // avoids a shift by the full width of the type, which is undefined.
  p.slot_mask = mask ? mask : (count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1u);
  p.rollback = flag(g_lnch_rollback);
}

}  // namespace

// ---- [SECTION] Host values and the table -------------------------------------------------

void zq_np_adapter_set_host_values(const ZqNpAdapterHostValues& v) {
  g_lnch_lobby_url = v.lobby_url;
  g_lnch_settings_path = v.settings_path;
  g_lnch_netplay_game_name = v.game_name;
  g_lnch_game_players = v.game_players;
  // Forced digital pads override the multitap setting here and again in its getter and setter, so
  // the three must be changed together.
  g_lnch_multitap_analog = flag(v.multitap_analog && !v.force_digital_pads);
  s_force_digital_pads = v.force_digital_pads;
  s_disc_fp = v.disc_fp;
}

// Hands out the shared record itself, not a copy. Its contents change when the launch check runs
// or the record is cleared.
RecompLauncherCNetplayLaunch* zq_np_pending_direct_launch() { return &g_lnch_pending_direct_launch; }
void zq_np_clear_pending_direct_launch() { lan_clear_pending_launch(); }

std::string zq_np_lobby_endpoint() { return lan_active() ? g_lnch_lan_endpoint : std::string(); }

void zq_np_adapter_reset() {
  g_lnch_lobby_url.clear();
  g_lnch_settings_path.clear();
  g_lnch_game_players = 2;
  g_lnch_force_input_relay = g_lnch_force_turn = 0;
  g_lnch_multitap_analog = 1;
  s_force_digital_pads = false;
  s_disc_fp = nullptr;
  s_last_offer = PsxLobbyBiosOffer{};
  lan_clear_pending_launch();
  zq_np_set_ip_echo_host(nullptr);
}

// ---- [SECTION] Pieces the callbacks are made of ----------------------------------------------

PsxLobbyMatchCaps zq_np_adapter_match_caps(const RecompLauncherCSettings* settings) {
  // Fields not assigned below stay zero or empty. That includes the session BIOS, which
  // zq_np_request_start fills in once the offers are settled.
  PsxLobbyMatchCaps c{};
  c.valid = 1;
  const int aspect = settings ? settings->aspect_ratio : 0;
  // Setting 1 gives 16:9 and setting 2 gives 21:9. Any other value, and missing settings, give
  // 4:3.
  c.aspect_num = aspect == 1 ? 16 : aspect == 2 ? 21 : 4;
  c.aspect_den = aspect == 1 || aspect == 2 ? 9 : 3;
  c.turbo_loads = settings ? flag(settings->turbo_loads) : 0;
  c.auto_skip_fmv = settings ? flag(settings->auto_skip_fmv) : 0;
  // The same limits, 2 to 20 frames of delay and 2 to 16 of prediction, are used by the setters,
  // the getters and zq_np_push_match_caps. A change has to be made in all of them.
  c.input_delay = lan_clamp(g_lnch_lobby_input_delay, 2, 20);
  c.input_prediction = lan_clamp(g_lnch_lobby_input_prediction, 2, 16);
  c.force_input_relay = flag(g_lnch_force_input_relay);
  c.force_turn = flag(g_lnch_force_turn);
  c.rollback = flag(g_lnch_rollback);
  c.multitap_analog = settings ? flag(settings->multitap_analog) : flag(g_lnch_multitap_analog);
  return c;
}

void zq_np_push_match_caps() {
  // The setters call this without checking the role themselves. For a guest, or outside an online
  // lobby, the new value stays local and nothing is sent.
  if (!psx_lobby_in_lobby() || !psx_lobby_is_host()) return;
  // Starts from the lobby's current settings because the whole record is sent. Aspect ratio, turbo
  // loads and the other fields not set below would otherwise be lost.
  PsxLobbyMatchCaps c = psx_lobby_match_caps();
  if (!c.valid) {
    c = PsxLobbyMatchCaps{};
    c.aspect_num = 4, c.aspect_den = 3;
  }
  c.valid = 1;
  c.input_delay = lan_clamp(g_lnch_lobby_input_delay, 2, 20);
  c.input_prediction = lan_clamp(g_lnch_lobby_input_prediction, 2, 16);
  c.force_input_relay = flag(g_lnch_force_input_relay);
  c.force_turn = flag(g_lnch_force_turn);
  c.rollback = flag(g_lnch_rollback);
  c.multitap_analog = flag(g_lnch_multitap_analog);
  psx_lobby_set_match_caps(&c);
}

// ---- [SECTION] The callbacks ---------------------------------------------------------------------

extern "C" {

const char* zq_np_default_url(void*) {
  // The pointer can lead into the stored string, so it is good until the URL is next changed.
  // zq_np_connect takes its own copy for that reason.
  return g_lnch_lobby_url.empty() ? psx_lobby_default_url() : g_lnch_lobby_url.c_str();
}

void zq_np_set_lobby_url(void*, const char* url) {
  // An empty or null URL stores the default address as text, and that text is also what goes into
  // the settings file.
  g_lnch_lobby_url = url && url[0] ? url : psx_lobby_default_url();
  persist(true, g_lnch_lobby_url);
}

int zq_np_connect(void*) {
  // Gives the online client what create and join send. Game name and fingerprint are read at each
  // call, so a disc changed since the last connect is picked up.
  auto identity = [] {
    psx_lobby_set_game_identity(g_lnch_netplay_game_name.c_str(), psx_lobby_game_version());
    psx_lobby_set_disc_fp(session_disc_fp().c_str());
    psx_lobby_set_max_slots(g_lnch_game_players);
  };
  identity();
  const std::string url = zq_np_default_url(nullptr);
  const int rc = psx_lobby_connect(url.c_str());
  // Applied a second time because a disconnect keeps the name, version and fingerprint but not the
  // seat count. A teardown during the connect would otherwise lose that value.
  identity();
  return rc;
}

int zq_np_connected(void*) { return psx_lobby_connected(); }
int zq_np_connecting(void*) { return psx_lobby_connecting(); }

// One round of all lobby services. The online client and the browser are pumped even while a LAN
// lobby is active, so both lists keep moving.
void zq_np_pump(void*) {
  psx_lobby_pump();
  zq_np_lan_browse_pump();
  // Hosting comes first, and a guest seated through the state file gets neither service: it has no
  // network link to the host and follows the file instead.
  if (g_lnch_hosting_lan)
    zq_np_lan_host_service();
  else if (g_lnch_joined_lan && g_lnch_remote_lan)
    zq_np_lan_guest_service();
  // The local player of an online lobby is kept ready, and the ready
  // message goes again whenever the BIOS offer changes.
  if (lan_active() || !psx_lobby_in_lobby()) return;
  // The offer is computed again in each round, so a BIOS that appears or goes while waiting is
  // noticed without the player doing anything.
  zq_np_refresh_bios_offer(nullptr);
  const PsxLobbyBiosOffer offer = psx_lobby_bios_offer();
  if (s_last_offer.valid && offer.can_openbios == s_last_offer.can_openbios &&
      offer.can_scph1001 == s_last_offer.can_scph1001 && offer.prefer_openbios == s_last_offer.prefer_openbios &&
      psx_lobby_local_ready())
    return;
  // Reached when the offer differs from the remembered one, when none is remembered, or when the
  // client does not report the player ready, as can happen on entering another lobby.
  psx_lobby_set_ready(1);
  if (offer.valid) s_last_offer = offer;
}

void zq_np_set_player_name(void*, const char* name) {
  const bool given = name && name[0];
  // "Player" is used for the session when no name is given but is not saved, so a name already in
  // the settings file survives an empty input.
  psx_lobby_set_display_name(given ? name : "Player");
  if (given) persist(false, name);
}

const char* zq_np_player_name(void*) { return psx_lobby_display_name(); }

void zq_np_request_list(void*) { zq_np_lan_request_list(); }

int zq_np_list_count(void*) {
  const int lan = zq_np_lan_discovered_count();
  // The sum must match the order zq_np_list_get uses: online lobbies first, then LAN entries, or
  // the single file row when the browser table is empty.
  return psx_lobby_list_count() + (lan > 0 ? lan : file_row(nullptr) ? 1 : 0);
}

int zq_np_list_get(void*, int index, RecompLauncherCNetplayLobby* out) {
  if (!out || index < 0) return 0;
  const int online = psx_lobby_list_count();
  if (index < online) {
    PsxLobbyListEntry e;
    if (!psx_lobby_list_get(index, &e)) return 0;
    std::memset(out, 0, sizeof *out);
    copy_text(out->id, e.lobby_id);
    copy_text(out->name, e.name);
    copy_text(out->game, e.game_name);
    copy_text(out->version, e.game_version);
    out->players = e.player_count;
    out->max_players = e.max_slots;
    out->has_password = e.has_password;
    out->latency_ms = e.rtt_ms;
    return 1;
  }
  // The index now counts within the LAN part. With 3 online lobbies, row 4 becomes LAN entry 1.
  index -= online;
  // The file row stands in for an empty table at index 0 alone. If it has gone since the count was
  // taken, the result is 0 and the caller must skip the row.
  if (zq_np_lan_discovered_count() == 0) return index == 0 && file_row(out) ? 1 : 0;
  const ZqLanDiscoveredLobby* e = zq_np_lan_discovered_get(index);
  if (!e) return 0;
  fill_lan_row(out, e->endpoint, e->name, e->game);
  out->players = e->players;
  out->max_players = e->seats;
  out->has_password = e->has_password;
  out->latency_ms = e->latency_ms;
  return 1;
}

int zq_np_create(void*, const char* name, char* endpoint, const char* password, const RecompLauncherCSettings* settings,
                 int lan_only, int) {
  // The caller's endpoint buffer must hold 96 bytes, because the chosen endpoint is written back
  // into it. A null buffer is passed on with size 0.
  if (lan_only) return zq_np_lan_create(name, endpoint, endpoint ? 96 : 0, password);
  const PsxLobbyMatchCaps caps = zq_np_adapter_match_caps(settings);
  std::string text = endpoint && endpoint[0] ? std::string(endpoint, strnlen(endpoint, 95)) : "0.0.0.0:7777";
  const int start = lan_endpoint_port(text);
  int port = 0;
  // Tries up to 32 ports upwards and takes the first that can be bound: from 7777 that is 7777 to
  // 7808. The second limit ends the search at the highest valid port.
  for (int p = start; p < start + 32 && p <= 65535; p++) {
    if (zq_np_udp_port_available(p)) {
      port = p;
      break;
    }
  }
  if (port == 0) return -4;
  // The text is rebuilt only when the port moved; otherwise the caller's endpoint goes out as it
  // was given.
  if (port != start) {
    const size_t colon = text.rfind(':');
    std::string address = colon == std::string::npos ? "" : text.substr(0, colon);
    if (address.size() > 63) return -4;
    if (address.empty()) {
      if (!text.empty() && text[0] != ':') return -4;
      address = "0.0.0.0";
    }
    text = address + ":" + std::to_string(port);
    if (text.size() > 95) return -4;
  }
  // The caller sees the port really chosen, which may differ from the one it asked for.
  if (endpoint) lan_copy_field(endpoint, 96, text);
  // Comes after the port search, so a create that ends with -4 leaves a running LAN lobby as it
  // was.
  drop_lan(true);
  g_lnch_lan_password.clear();
  g_lnch_lan_endpoint.clear();
  // Replaces the seat count set at connect: zq_np_fill_launch describes an online match with two
  // seats, whatever number of players the game allows.
  psx_lobby_set_max_slots(2);
  psx_lobby_set_disc_fp(session_disc_fp().c_str());
  return psx_lobby_create(name && name[0] ? name : "Netplay Lobby", g_lnch_netplay_game_name.c_str(),
                          psx_lobby_game_version(), password ? password : "", text.c_str(), &caps);
}

int zq_np_join(void*, const char* lobby_id, const char* password, char* bind) {
  if (lobby_id && std::strncmp(lobby_id, "lan:", 4) == 0) return zq_np_lan_join(lobby_id + 4, password);
  static const char kDefaultBind[] = "0.0.0.0:7778";
  const char* use = kDefaultBind;
  if (bind) {
    // At most 63 bytes are read, so a buffer of 64 bytes without a terminator is not overrun.
    const std::string_view b(bind, strnlen(bind, 63));
    const size_t colon = b.rfind(':');
    const bool usable = colon != std::string_view::npos && colon + 1 < b.size() && lan_to_int(b.substr(colon + 1)) != 0;
    if (!usable) lan_copy_field(bind, 64, kDefaultBind);
    use = bind;
  }
  drop_lan(false);
  psx_lobby_set_disc_fp(session_disc_fp().c_str());
  return psx_lobby_join(lobby_id ? lobby_id : "", password ? password : "", use);
}

int zq_np_leave(void*) { return zq_np_lan_leave(); }

int zq_np_in_lobby(void*) {
  // Runs first because a lost seat drops the guest from the LAN lobby, and the tests below must
  // already see that.
  zq_np_lan_file_guest_recheck();
  if (g_lnch_hosting_lan) {
    ZqLanLobbyState s;
    // A host counts as being in its lobby only while the state can still be read, so deleting the
    // state file ends it here too.
    return flag(zq_np_read_lan_state(&s));
  }
  if (g_lnch_joined_lan) return 1;
  return psx_lobby_in_lobby();
}

int zq_np_is_host(void*) {
  if (g_lnch_hosting_lan) return 1;
  // Answered before the online client is asked, so a LAN guest is not taken for a host because of
  // an online lobby.
  if (g_lnch_joined_lan) return 0;
  return psx_lobby_is_host();
}

int zq_np_member_count(void*) {
  if (lan_active()) {
    ZqLanLobbyState s;
    // The local player is in the lobby even when the state cannot be read, so the count does not
    // fall below 1.
    if (!zq_np_read_lan_state(&s)) return 1;
    const int n = lan_named_seats(s);
    return n < 1 ? 1 : n;
  }
  const int n = psx_lobby_member_count();
  // Just after joining, the server's seat list may not have arrived yet. The local player is
  // counted until it does.
  return psx_lobby_in_lobby() && n < 1 ? 1 : n;
}

int zq_np_member_get(void*, int index, RecompLauncherCNetplayMember* out) {
  if (!out || index < 0) return 0;
  if (lan_active()) {
    ZqLanLobbyState s;
    if (!zq_np_read_lan_state(&s)) return 0;
    // The seat's BIOS flags are copied out below, so the local seat's are brought up to date
    // first.
    zq_np_lan_sync_local_slot_bios();
    for (int seat = 0, seen = 0; seat < seat_limit(s); seat++) {
      // The counter moves on for named seats alone, because an empty name ends the test before it.
      // With seats 0 and 3 named, index 1 gives seat 3.
      if (s.names[seat].empty() || seen++ != index) continue;
      std::memset(out, 0, sizeof *out);
      out->slot = seat;
      copy_text(out->name, s.names[seat]);
      // A LAN lobby has no ready step here: each seated player is reported ready, and the latency
      // is reported as unknown.
      out->ready = 1;
      out->is_host = flag(seat == s.host_slot);
      out->latency_ms = -1;
      out->is_local = flag(seat == g_lnch_lan_my_slot);
      const ZqLanSeatBios& b = g_lnch_lan_slot_bios[seat];
      out->bios_known = b.known;
      out->can_scph1001 = b.can_scph1001;
      out->prefer_openbios = b.prefer_openbios;
      return 1;
    }
    return 0;
  }
  PsxLobbyMember m;
  if (!psx_lobby_member_get(index, &m)) return 0;
  std::memset(out, 0, sizeof *out);
  out->slot = m.slot;
  copy_text(out->name, m.display_name);
  out->ready = m.ready;
  const char* host_id = psx_lobby_host_player_id();
  // The ids decide when both are known. Until then the member in seat 0 is shown as the host.
  out->is_host = m.player_id[0] && host_id && host_id[0] ? flag(std::strcmp(m.player_id, host_id) == 0)
                                                         : flag(m.slot == 0);
  const char* me = psx_lobby_player_id();
  // Both ids must be non-empty, otherwise two missing ids would compare equal and mark another
  // player as the local one.
  out->is_local = flag(m.player_id[0] && me && me[0] && std::strcmp(m.player_id, me) == 0);
  out->latency_ms = psx_lobby_member_latency_ms((uint32_t)m.slot);
  out->bios_known = m.offer_valid;
  out->can_scph1001 = m.can_scph1001;
  out->prefer_openbios = m.prefer_openbios;
  return 1;
}

int zq_np_move_member(void*, int from_slot, int to_slot) {
  // Seat 0 can be neither moved nor used as a target, and a negative seat stops here before the
  // conversion to unsigned would make it huge.
  if (from_slot == to_slot || from_slot <= 0 || to_slot <= 0) return -1;
  if (g_lnch_hosting_lan) return zq_np_lan_move(from_slot, to_slot);
  if (!g_lnch_joined_lan && psx_lobby_is_host()) return psx_lobby_move_member((uint32_t)from_slot, (uint32_t)to_slot);
  return -1;
}

int zq_np_kick_member(void*, int slot) {
  if (g_lnch_hosting_lan) return zq_np_lan_kick(slot);
  if (!g_lnch_joined_lan && psx_lobby_is_host() && slot >= 0) return psx_lobby_kick((uint32_t)slot);
  return -1;
}

int zq_np_local_ready(void*) { return psx_lobby_local_ready(); }
int zq_np_all_ready(void*) { return psx_lobby_all_ready(); }

int zq_np_set_ready(void*, int ready) {
  // The ready message carries the BIOS offer, so it is refreshed before the message is sent.
  // Taking ready back needs no new offer.
  if (ready) zq_np_refresh_bios_offer(nullptr);
  return psx_lobby_set_ready(ready);
}

int zq_np_request_start(void*, const RecompLauncherCSettings* settings) {
  // sizeof does not evaluate its operand, so null settings are fine here. The extra byte leaves
  // room for a terminator when the settings field is filled to its end.
  char bios[sizeof settings->bios + 1] = "";
  if (settings) std::snprintf(bios, sizeof bios, "%.*s", (int)sizeof settings->bios, settings->bios);
  if (g_lnch_hosting_lan) return zq_np_lan_start(bios);
  if (!psx_lobby_is_host()) return -1;
  // The order matters: the offer is refreshed, then sent with the ready message, and the BIOS is
  // settled over the members' offers after that.
  zq_np_refresh_bios_offer(bios[0] ? bios : nullptr);
  psx_lobby_set_ready(1);
  PsxLobbyMatchCaps caps = zq_np_adapter_match_caps(settings);
  psx_lobby_settle_session_bios(caps.session_bios, sizeof caps.session_bios);
  // The host keeps the same token it sends with the start request, so its own BIOS choice matches
  // the one the guests receive.
  zq_np_set_session_bios_token(caps.session_bios);
  std::printf("tarvel: lobby settled session BIOS = %s\n", caps.session_bios[0] ? caps.session_bios : "openbios");
  std::fflush(stdout);
  return psx_lobby_request_start(&caps);
}

int zq_np_launch_pending(void*) {
  // The LAN record is built by this poll and by nothing else here, so a launcher that stops asking
  // would not see a LAN match start.
  lan_launch_check();
  return flag(g_lnch_pending_direct_launch.pending || psx_lobby_launch_pending());
}

// Both sources are cleared, since the caller cannot tell from the pending flag whether the LAN or
// the online lobby raised it.
void zq_np_clear_launch_pending(void*) {
  lan_clear_pending_launch();
  psx_lobby_clear_launch_pending();
}

int zq_np_fill_launch(void*, RecompLauncherCNetplayLaunch* out) {
  if (!out) return 0;
  // A LAN record is complete when it is pending, so it is copied whole and the online state is not
  // looked at. It stays pending until it is cleared.
  if (g_lnch_pending_direct_launch.pending) {
    *out = g_lnch_pending_direct_launch;
    return 1;
  }
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  const PsxLobbyMatchCaps caps = psx_lobby_match_caps();
  // Both the join record and the match settings are needed. With either missing, the output is
  // left untouched.
  if (!j->valid || !caps.valid) return 0;
  std::memset(out, 0, sizeof *out);
  out->pending = 1;
  out->local_slot = j->local_slot;
  out->input_player = -1;
  copy_text(out->bind, j->bind);
  copy_text(out->peer, j->peer);
  out->session_id = (uint32_t)j->session_id;
  out->input_delay = caps.input_delay;
  out->prediction = lan_clamp(caps.input_prediction, 2, 16);
  out->slots = 2;
  out->player_count = 2;
  // The local seat is set even if the member list lacks it, and the range test keeps a negative or
  // large seat out of the shift. Local seat 1 with a member in seat 0 gives 2 | 1 = 3.
  uint32_t mask = j->local_slot >= 0 && j->local_slot < 2 ? 1u << j->local_slot : 0;
  for (int i = 0; i < psx_lobby_member_count(); i++) {
    PsxLobbyMember m;
    if (psx_lobby_member_get(i, &m) && m.slot >= 0 && m.slot < 2) mask |= 1u << m.slot;
  }
  out->slot_mask = mask ? mask : 3u;
  out->force_input_relay = flag(caps.force_input_relay);
  // Two players announced under one and the same endpoint cannot be told apart by address, so
  // inputs go through the relay even when the setting is off.
  if (!out->force_input_relay && j->host_endpoint[0] && std::strcmp(j->host_endpoint, j->guest_endpoint) == 0) {
    out->force_input_relay = 1;
    std::fprintf(stderr, "tarvel: launch force_input_relay inferred (host_endpoint==guest_endpoint=%s)\n",
                 j->host_endpoint);
  }
  out->force_turn = flag(caps.force_turn);
  out->rollback = flag(caps.rollback);
  // An empty token does not overwrite the one already held, which on the host was set when the
  // start was requested.
  if (caps.session_bios[0]) zq_np_set_session_bios_token(caps.session_bios);
  return 1;
}

const char* zq_np_last_error(void*) {
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  // Null, not an empty string, means no error. The text lives in the client's join record and
  // changes with it.
  return j->error[0] ? j->error : nullptr;
}

void zq_np_clear_last_error(void*) { psx_lobby_join_info()->error[0] = '\0'; }

int zq_np_input_delay_get(void*) {
  PsxLobbyMatchCaps c;
  // In an online lobby the host's agreed value is shown, so a guest sees what the match will use
  // and not its own stored preference.
  if (online_caps(&c)) return lan_clamp(c.input_delay, 2, 20);
  return g_lnch_lobby_input_delay;
}

int zq_np_input_delay_set(void*, int frames) {
  // The value is stored before the push, because zq_np_push_match_caps reads it from here. Each
  // setter below relies on the same order.
  g_lnch_lobby_input_delay = lan_clamp(frames, 2, 20);
  zq_np_push_match_caps();
  return 0;
}

int zq_np_force_input_relay_get(void*) {
  PsxLobbyMatchCaps c;
  return online_caps(&c) ? flag(c.force_input_relay) : g_lnch_force_input_relay;
}

int zq_np_force_input_relay_set(void*, int on) {
  g_lnch_force_input_relay = flag(on);
  zq_np_push_match_caps();
  return 0;
}

int zq_np_lobby_max_slots(void*) {
  if (lan_active()) {
    ZqLanLobbyState s;
    return zq_np_read_lan_state(&s) && s.slot_count > 1 ? s.slot_count : 2;
  }
  // 0 means no lobby at all. Inside one the answer is at least 2, even when the seat count is
  // missing or too small.
  if (!psx_lobby_in_lobby()) return 0;
  const int seats = psx_lobby_join_info()->max_slots;
  return seats > 1 ? seats : 2;
}

int zq_np_force_turn_get(void*) {
  PsxLobbyMatchCaps c;
  return online_caps(&c) ? flag(c.force_turn) : g_lnch_force_turn;
}

int zq_np_force_turn_set(void*, int on) {
  // Relay candidates belong to the online connection, so during a LAN lobby the request is
  // dropped, still with result 0, and the stored choice stays.
  if (lan_active()) return 0;
  g_lnch_force_turn = flag(on);
  zq_np_push_match_caps();
  return 0;
}

int zq_np_rollback_get(void*) {
  PsxLobbyMatchCaps c;
  return online_caps(&c) ? flag(c.rollback) : g_lnch_rollback;
}

int zq_np_rollback_set(void*, int on) {
  g_lnch_rollback = flag(on);
  zq_np_push_match_caps();
  return 0;
}

int zq_np_input_prediction_get(void*) {
  PsxLobbyMatchCaps c;
  if (online_caps(&c)) return lan_clamp(c.input_prediction, 2, 16);
  return g_lnch_lobby_input_prediction;
}

int zq_np_input_prediction_set(void*, int frames) {
  g_lnch_lobby_input_prediction = lan_clamp(frames, 2, 16);
  zq_np_push_match_caps();
  return 0;
}

int zq_np_multitap_analog_get(void*) {
  // Tested before the lobby's settings: with forced digital pads this machine reports 0 even if
  // the host's settings say otherwise.
  if (s_force_digital_pads) return 0;
  PsxLobbyMatchCaps c;
  return online_caps(&c) ? flag(c.multitap_analog) : g_lnch_multitap_analog;
}

int zq_np_multitap_analog_set(void*, int on) {
  g_lnch_multitap_analog = flag(on && !s_force_digital_pads);
  zq_np_push_match_caps();
  return 0;
}

}  // extern "C"

RecompLauncherCNetplayCallbacks* zq_np_launcher_callbacks() {
  // Built once, at the first call, and the same table is returned each time, so a change made
  // through the pointer is seen by all later callers.
  static RecompLauncherCNetplayCallbacks g_lnch_netplay_callbacks = [] {
    // The table starts zeroed, so a callback that is not assigned below is null.
    RecompLauncherCNetplayCallbacks t{};
    t.user = nullptr;
    t.default_url = zq_np_default_url;
    t.set_lobby_url = zq_np_set_lobby_url;
    t.connect = zq_np_connect;
    t.connected = zq_np_connected;
    t.pump = zq_np_pump;
    t.set_player_name = zq_np_set_player_name;
    t.player_name = zq_np_player_name;
    t.request_list = zq_np_request_list;
    t.list_count = zq_np_list_count;
    t.list_get = zq_np_list_get;
    t.local_ip = zq_np_local_ip;
    t.external_ip = zq_np_external_ip;
    t.create = zq_np_create;
    t.join = zq_np_join;
    t.leave = zq_np_leave;
    t.in_lobby = zq_np_in_lobby;
    t.is_host = zq_np_is_host;
    t.member_count = zq_np_member_count;
    t.member_get = zq_np_member_get;
    t.move_member = zq_np_move_member;
    t.local_ready = zq_np_local_ready;
    t.all_ready = zq_np_all_ready;
    t.set_ready = zq_np_set_ready;
    t.request_start = zq_np_request_start;
    t.launch_pending = zq_np_launch_pending;
    t.clear_launch_pending = zq_np_clear_launch_pending;
    t.fill_launch = zq_np_fill_launch;
    t.local_address_get = zq_np_local_address_get;
    t.kick_member = zq_np_kick_member;
    t.last_error = zq_np_last_error;
    t.clear_last_error = zq_np_clear_last_error;
    t.input_delay_get = zq_np_input_delay_get;
    t.input_delay_set = zq_np_input_delay_set;
    t.force_input_relay_get = zq_np_force_input_relay_get;
    t.force_input_relay_set = zq_np_force_input_relay_set;
    t.lobby_max_slots = zq_np_lobby_max_slots;
    t.force_turn_get = zq_np_force_turn_get;
    t.force_turn_set = zq_np_force_turn_set;
    t.rollback_get = zq_np_rollback_get;
    t.rollback_set = zq_np_rollback_set;
    t.input_prediction_get = zq_np_input_prediction_get;
    t.input_prediction_set = zq_np_input_prediction_set;
    t.multitap_analog_get = zq_np_multitap_analog_get;
    t.multitap_analog_set = zq_np_multitap_analog_set;
    t.connecting = zq_np_connecting;
    return t;
  }();
  return &g_lnch_netplay_callbacks;
}

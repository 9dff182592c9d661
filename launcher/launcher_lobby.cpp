// The launcher's Lobby page: the waiting room of a lobby the player hosts or
// joined. Every frame takes a fresh snapshot of the seats through the
// netplay callback table; the host moves anyone by drag and drop and kicks,
// guests ask for a seat or a swap; the page shows the lobby chat, the room's
// address, the match settings, and the host's PLAY in the footer. Nothing of
// the lobby is kept between frames.
//
// [SECTION] Helpers
// [SECTION] Snapshot and the page's operations
// [SECTION] Seat tables
// [SECTION] Seats panel, side panel and dialogs
// [SECTION] Page and footer
#include "launcher/launcher_lobby.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/recomp_launcher_mods.h"

namespace vor_launcher {

namespace {

// ---- [SECTION] Helpers --------------------------------------------------------------------------------

ImU32 u32(const float (&c)[4], float alpha = 1.0f) {
  // The alpha argument scales the colour's own alpha rather than replacing it: 0.35 on a theme
  // colour of alpha 1.0 gives 0.35, on one of alpha 0.5 it gives 0.175.
  return ImGui::ColorConvertFloat4ToU32(ImVec4(c[0], c[1], c[2], c[3] * alpha));
}

// A model without a profile, or a profile without an id, counts as not "psx". The memory card
// offer, its glyph and the BIOS line all hang on this test.
bool psx_profile(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0; }

// A member's name, read within its field.
struct Name {
  // One byte longer than the member field, so a name that fills its whole field still has room for
  // the terminator.
  char text[sizeof(RecompLauncherCNetplayMember::name) + 1];
  explicit Name(const RecompLauncherCNetplayMember& mem) { field_copy(text, mem.name); }
};

// State of the page that outlives a frame and also a lobby: lobby_leave does not touch it, and
// lobby_views_reset puts it back to these start values.
struct LobbyState {
  // On the ImGui clock, in seconds. The start value lies before any time that clock gives, so
  // lobby_declining is false until a swap has been turned down.
  double decline_until = -1.0;
  // Set before the lookup runs, so a failed lookup is remembered too and is not repeated every
  // frame the dialog is open.
  bool public_ip_asked = false;
  char public_ip[64] = "";
  LobbyViewStats stats;
};
LobbyState s_lobby;

// One seat table: its members, their occupied flags and its slot range.
struct SeatTable {
  // Both pointers lead into the LobbySnapshot the table was made from, so a table must not outlive
  // its snapshot. Index i of either array belongs to slot first_slot + i.
  const RecompLauncherCNetplayMember* members;
  const uint8_t* occupied;
  int count;
  int first_slot;
  bool spectator;
  const char* label;  // "P" or "S"
  // The range is half open: with first_slot 8 and count 4 it holds slots 8 to 11. A count of 0
  // holds no slot.
  bool holds(int slot) const { return slot >= first_slot && slot < first_slot + count; }
};

// Player slots start at 0, so for this table the array index and the slot number are the same.
SeatTable players_table(const LobbySnapshot& s) { return {s.seats, s.occupied, s.seat_count, 0, false, "P"}; }
SeatTable spectator_table(const LobbySnapshot& s) {
  return {s.spectators, s.spectator_occupied, s.spectator_count, s.spectator_base, true, "S"};
}

// The table whose range holds slot; null for none.
bool table_of(const LobbySnapshot& s, int slot, SeatTable* out) {
  // The player table is asked first, so a slot that lies in both ranges counts as a player seat.
  // When neither holds the slot, out is left as it was and the caller must not read it.
  const SeatTable p = players_table(s), q = spectator_table(s);
  if (p.holds(slot)) {
    *out = p;
    return true;
  }
  if (q.count > 0 && q.holds(slot)) {
    *out = q;
    return true;
  }
  return false;
}

}  // namespace

LobbyViewStats& lobby_view_stats() { return s_lobby.stats; }
// Assigns into the existing object, so a reference obtained earlier from lobby_view_stats stays
// valid and shows the cleared counters.
void lobby_views_reset() { s_lobby = LobbyState{}; }

// ---- [SECTION] Snapshot and the page's operations -----------------------------------------------------

void np_lobby_snapshot(LauncherModel* m, const RecompLauncherCNetplayCallbacks* np, LobbySnapshot* s) {
  std::memset(s, 0, sizeof *s);
  // Without a callback table the snapshot is two empty player seats. With seated at 0,
  // lobby_play_enabled is false for it.
  if (!np) {
    s->seat_count = 2;
    return;
  }
  s->local_is_host = yes(np->is_host, np->user) ? 1 : 0;
  const int members = np->member_count ? np->member_count(np->user) : 0;
  const int slots = np->lobby_max_slots ? np->lobby_max_slots(np->user) : 0;
  int raw;
  // The session's own slot count wins and is remembered in the model. If a later call reports 0 or
  // 1, the remembered count keeps the table from shrinking, and without one the model's
  // player_count decides. A player_count of 1 gives 2 seats, 4 gives 4, and 0 or less gives 2.
  if (slots > 1) {
    raw = slots;
    m->np_lobby_seats = slots;
  } else if (m->np_lobby_seats >= 1) {
    raw = m->np_lobby_seats;
  } else {
    raw = m->player_count <= 0 ? 2 : std::clamp(m->player_count, 2, 8);
  }
  // Bounds the seats to 2 to 8, matching the slots 0 to 7 accepted below. The unclamped raw is
  // kept for the linked-console test at the end.
  s->seat_count = std::clamp(raw, 2, 8);
  if (yes(np->spectators_enabled, np->user)) {
    s->spectator_count = np->max_spectators ? std::clamp(np->max_spectators(np->user), 0, 4) : 0;
    s->spectator_base = np->spectator_slot_base ? np->spectator_slot_base(np->user, 0) : 0;
    // A base below 1 would put the first spectator on slot 0, which is P1's, so the whole
    // spectator table is dropped. A missing base callback yields 0 and ends here too.
    if (s->spectator_base < 1) s->spectator_count = 0;
  }
  for (int i = 0; i < members && np->member_get; i++) {
    RecompLauncherCNetplayMember mem;
    // Cleared for each member, so a field the callback does not fill reads as zero and not as the
    // previous member's value.
    std::memset(&mem, 0, sizeof mem);
    if (!np->member_get(np->user, i, &mem)) continue;
    RecompLauncherCNetplayMember* seat = nullptr;
    uint8_t* occupied = nullptr;
    if (mem.spectator) {
      // Turns the session-wide slot into an index of the spectator table: with base 8, slot 10
      // becomes k = 2, shown as S3. A spectator outside the range is left out.
      const int k = mem.slot - s->spectator_base;
      if (s->spectator_count <= 0 || k < 0 || k >= s->spectator_count) continue;
      seat = &s->spectators[k];
      occupied = &s->spectator_occupied[k];
    } else {
      // Any slot from 0 to 7 is stored, even one at or past seat_count. Such a member is neither
      // counted nor listed, because the loops over the players end at seat_count.
      if (mem.slot < 0 || mem.slot >= 8) continue;
      seat = &s->seats[mem.slot];
      occupied = &s->occupied[mem.slot];
    }
    // A member without a name leaves the flag at 0 although its record was stored, so a later
    // member of the same slot may still replace it.
    if (*occupied) continue;  // two members in one seat: the first keeps it
    *seat = mem;
    *occupied = Name(mem).text[0] ? 1 : 0;
  }
  const int counted = std::min(std::max(raw, 2), 8);
  for (int i = 0; i < counted; i++) s->seated += s->occupied[i];
  size_t used = 0;
  for (int i = 0; i < s->seat_count; i++) {
    const RecompLauncherCNetplayMember& mem = s->seats[i];
    // The host is left out because its own ready state is set in lobby_play, just before the start
    // request. Spectators are not looked at, so they cannot hold up PLAY through this count.
    if (!s->occupied[i] || mem.ready || mem.is_host) continue;
    s->not_ready++;
    const Name name(mem);
    const int n = std::snprintf(s->not_ready_names + used, sizeof s->not_ready_names - used, "%s%s",
                                used ? ", " : "", name.text);
    // snprintf returns the length the text would have needed, which can exceed the space left.
    // Capping used at size - 1 keeps the next write inside the array with at least one byte for
    // the terminator; names that no longer fit are cut off. A negative result adds nothing.
    used = std::min(sizeof s->not_ready_names - 1, used + (size_t)std::max(n, 0));
  }
  // Needs at least four seats, since the page draws the second console from seats 2 and 3. A
  // lobby_kind of 1 settles it; with any other kind, or without that callback,
  // lobby_kind_available decides.
  if (raw > 3) {
    if (np->lobby_kind && np->lobby_kind(np->user) == 1)
      s->linked_consoles = 1;
    else
      s->linked_consoles = yes(np->lobby_kind_available, np->user) ? 1 : 0;
  }
}

bool lobby_memcard_eligible(const LauncherModel* m) {
  // A card switched on qualifies when it has no path, was not inspected, or
  // was found present; the model marks a slot inspected only when the
  // inspector found a card there, so every switched-on card qualifies.
  return m->settings.enable1 != 0;
}

// Picks the delay in frames from the highest peer latency in milliseconds; a negative latency
// counts as 0. Results run from 3 to 10 with rollback and from 4 to 20 without, so the clamp in
// lobby_play leaves them unchanged. kDelayHelp states the same numbers to the player and has to
// change with them.
int lobby_auto_delay(bool rollback, int latency) {
  latency = std::max(latency, 0);
  if (rollback) {
    // The bands are tested from the top down, so the first hit is the highest band reached: 100 ms
    // fails 120, passes 80 and gives 6.
    if (latency >= 260) return 10;
    if (latency >= 200) return 9;
    if (latency >= 160) return 8;
    if (latency >= 120) return 7;
    if (latency >= 80) return 6;
    if (latency >= 50) return 4;
    return 3;
  }
  // Handled apart because the formula below would give 3 for a latency of 0.
  if (latency == 0) return 4;
  // Adding 32 before dividing rounds up to whole steps of 33 ms: 33 ms gives 1 + 3 = 4, 34 ms
  // gives 2 + 3 = 5, 100 ms gives 4 + 3 = 7. The cap of 17 steps is reached at 529 ms, for 20
  // frames.
  return std::min((latency + 32) / 33, 17) + 3;
}

// A delay of 6 gives 10, a delay of 1 is raised to 2 and gives 6, and from a delay of 12 on the
// result stays at 16. kPredictionHelp describes the same rule.
int lobby_auto_prediction(int delay) { return std::min(std::max(delay, 2) + 4, 16); }

// Both numbers cover player seats alone, so a host with spectators but no second player cannot
// start.
bool lobby_play_enabled(const LobbySnapshot& s) { return s.seated >= 2 && s.not_ready == 0; }

// Starts the match as host. Rollback, delay and prediction are settled and handed to the session
// first, then the ready state, and the start is requested last, so the request goes out with the
// final values in place.
void lobby_play(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const bool rollback = m->np_rollback != 0;
  if (np->rollback_set) np->rollback_set(np->user, rollback ? 1 : 0);
  int latency = 0;
  const int members = np->member_count ? np->member_count(np->user) : 0;
  for (int i = 0; i < members && np->member_get; i++) {
    RecompLauncherCNetplayMember mem;
    std::memset(&mem, 0, sizeof mem);
    // The local player and members with a negative, unknown latency do not count. If nobody is
    // left the latency stays 0, which gives 3 frames with rollback and 4 without.
    if (!np->member_get(np->user, i, &mem) || mem.is_local || mem.latency_ms < 0) continue;
    latency = std::max(latency, mem.latency_ms);
  }
  // In automatic mode the computed delay overwrites the model's value, so the settings dialog can
  // show what was chosen. The clamp after it also covers a manual value.
  if (!m->lobby_manual_delay) m->np_input_delay = lobby_auto_delay(rollback, latency);
  m->np_input_delay = std::clamp(m->np_input_delay, 2, 20);
  if (np->input_delay_set) np->input_delay_set(np->user, m->np_input_delay);
  if (rollback) {
    // Works from the delay as clamped above, so it has to come after it: with rollback, 100 ms
    // gives a delay of 6 and a prediction of 10.
    if (!m->lobby_manual_prediction) m->np_input_prediction = lobby_auto_prediction(m->np_input_delay);
    m->np_input_prediction = std::clamp(m->np_input_prediction, 2, 16);
    if (np->input_prediction_set) np->input_prediction_set(np->user, m->np_input_prediction);
  }
  // Without the callback no mod counts as missing. A host that lacks mods reports itself not
  // ready, yet the start is still requested and the session's answer decides.
  const bool ready = !np->missing_mod_count || np->missing_mod_count(np->user) == 0;
  if (np->set_ready) np->set_ready(np->user, ready ? 1 : 0);
  // A missing request_start takes the same path as a refused one: the status line explains it and
  // nothing is launched.
  const int rc = np->request_start ? np->request_start(np->user, &m->settings) : -1;
  if (rc != 0) {
    set_status(m, "%s", T("Could not start lobby (need at least two players, or server rejected start)."));
    return;
  }
  m->netplay_status[0] = '\0';
  // The launch may already be pending when the request returns. If not, draw_lobby makes the same
  // test each frame and launches once it is.
  if (yes(np->launch_pending, np->user))
    np_try_launch(m);
  else
    set_status(m, "%s", T("Starting match…"));
}

// Carries out a dropped row. The host moves others directly through move_member; the local
// player's own row becomes a seat request when the target is free and a swap request when it is
// taken. Nothing is changed locally: the next snapshot shows what the session made of it.
void lobby_drop(LauncherModel* m, const LobbySnapshot& s, int from, int to) {
  if (!np_live(m) || from == to) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  SeatTable src, dst;
  if (!table_of(s, from, &src) || !table_of(s, to, &dst)) return;
  const int src_i = from - src.first_slot, dst_i = to - dst.first_slot;
  if (!src.occupied[src_i]) return;
  const RecompLauncherCNetplayMember& dragged = src.members[src_i];
  const bool self = dragged.is_local != 0;
  // True when either end is a spectator seat, so a move from one spectator seat to another also
  // takes the crossing rules.
  const bool crossing = src.spectator || dst.spectator;
  const bool target_taken = dst.occupied[dst_i] != 0;
  const bool host = s.local_is_host != 0;
  // The host's own row gets here solely for a move that touches the spectator table in a room that
  // permits it. Its move between player seats falls through to the request path that guests use.
  if (host && np->move_member && (!self || (crossing && yes(np->host_may_spectate, np->user)))) {
    if (np->move_member(np->user, from, to) != 0)
      set_status(m, T("Could not move %s to %s%d."), Name(dragged).text, dst.label, dst_i + 1);
    return;
  }
  auto refused = [&] { set_status(m, T("Could not move to %s%d (seat refused by the host)."), dst.label, dst_i + 1); };
  auto ask_swap = [&] {
    if (np->request_seat_swap(np->user, to) != 0)
      set_status(m, T("Could not ask %s to swap seats."), Name(dst.members[dst_i]).text);
  };
  if (self && crossing) {
    // Two ways would put the host among the spectators: the host drags itself there, or a watching
    // guest swaps onto the host's player seat. Both are refused before anything is asked unless
    // host_may_spectate agrees.
    const bool host_to_spectators = host && dst.spectator;
    const bool guest_onto_host = !host && src.spectator && target_taken && dst.members[dst_i].is_host;
    if ((host_to_spectators || guest_onto_host) && !yes(np->host_may_spectate, np->user)) {
      set_status(m, "%s", T("This room cannot run the match with the host in the spectator table."));
      return;
    }
    if (!target_taken) {
      if (!np->request_seat || np->request_seat(np->user, to) != 0) refused();
    } else if (np->request_seat_swap) {
      ask_swap();
    } else {
      set_status(m, T("%s%d is taken."), dst.label, dst_i + 1);
    }
    return;
  }
  // Reached with somebody else's row when the local player is not the host or the session has no
  // move_member: the drop does nothing.
  if (!self) return;
  if (target_taken) {
    if (np->request_seat_swap) ask_swap();
  } else if (!np->request_seat || np->request_seat(np->user, to) != 0) {
    refused();
  }
}

void lobby_leave(LauncherModel* m) {
  m->lobby_joined_lan = 0;
  m->lobby_info_open = m->lobby_mods_open = 0;
  // Forgets the remembered seat count; otherwise np_lobby_snapshot could size the next lobby by
  // this one.
  m->np_lobby_seats = 0;
  if (np_live(m) && m->netplay->leave) m->netplay->leave(m->netplay->user);
  launcher_model_set_view(m, 3);
  // Makes the settings dialog read the session's values again the next time it is drawn.
  router().lobby_settings_synced = false;
  m->netplay_online_started = 0;
}

// Copies the session's match settings into the model. A value without a getter keeps what the
// model holds, and delay and prediction are held to the same ranges as in lobby_play.
void lobby_read_match_settings(LauncherModel* m, bool lan) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (np->input_delay_get) m->np_input_delay = std::clamp(np->input_delay_get(np->user), 2, 20);
  if (np->input_prediction_get) m->np_input_prediction = std::clamp(np->input_prediction_get(np->user), 2, 16);
  if (np->rollback_get) m->np_rollback = np->rollback_get(np->user) ? 1 : 0;
  // Both switches are forced to 0 for a LAN lobby, whatever the session reports.
  m->lobby_force_relay = !lan && yes(np->force_input_relay_get, np->user) ? 1 : 0;
  m->lobby_force_turn = !lan && yes(np->force_turn_get, np->user) ? 1 : 0;
}

// Calls external_ip at most once until lobby_views_reset, and caches the outcome, "Unavailable"
// included. The call is made in place, so the first frame that shows the LAN address waits for it.
// The returned pointer is the model's own buffer, refreshed on each call.
const char* lobby_public_address(LauncherModel* m) {
  if (!s_lobby.public_ip_asked) {
    s_lobby.public_ip_asked = true;
    const RecompLauncherCNetplayCallbacks* np = m->netplay;
    char out[64] = "";
    bool ok = false;
    if (np && np->external_ip) {
      s_lobby.stats.public_ip_fetches++;
      ok = np->external_ip(np->user, out, (int)sizeof out) != 0;
      // Set regardless of what the callback wrote, so the text ends within the buffer.
      out[sizeof out - 1] = '\0';
    }
    std::snprintf(s_lobby.public_ip, sizeof s_lobby.public_ip, "%s", ok && out[0] ? out : T("Unavailable"));
  }
  std::snprintf(m->lobby_public_ip, sizeof m->lobby_public_ip, "%s", s_lobby.public_ip);
  m->lobby_public_ip_fetched = 1;
  return m->lobby_public_ip;
}

// Falls back from the session's default URL to the model's URL and then to a generic label, so the
// result is not empty as long as that label is not. The pointer belongs to whoever supplied the
// text; the dialog copies it before use.
const char* lobby_server_text(const LauncherModel* m) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const char* url = np && np->default_url ? np->default_url(np->user) : nullptr;
  if (url && url[0]) return url;
  if (m->np_lobby_url[0]) return m->np_lobby_url;
  return T("lobby server");
}

void lobby_lan_fields(const LauncherModel* m, char (&ip)[64], char (&port)[64]) {
  // Copies n characters but at most 63, and terminates after them, so an overlong part is
  // shortened rather than written past the field.
  auto cut = [](char (&out)[64], const char* text, size_t n) {
    n = std::min(n, sizeof out - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
  };
  ip[0] = '\0';
  // Set before the early returns, so a missing endpoint or one without a port still shows a port.
  cut(port, "7777", 4);
  if (!m->np_has_lobby_endpoint || !m->np_lobby_endpoint[0]) return;
  const char* e = m->np_lobby_endpoint;
  const size_t len = strnlen(e, sizeof m->np_lobby_endpoint);
  // Splits at the last colon: "host:7000" gives "host" and "7000", while "host" and "host:" both
  // keep the default port.
  const char* colon = std::strrchr(e, ':');
  if (!colon) {
    cut(ip, e, len);
    return;
  }
  cut(ip, e, (size_t)(colon - e));
  if (colon[1]) cut(port, colon + 1, len - (size_t)(colon + 1 - e));
}

// Keeps two states in step: the model's flag, which asks for the dialog, and ImGui's own popup
// state. On true the caller draws the content and must call ImGui::EndPopup; on false there is
// nothing left to end.
bool lobby_begin_modal(const char* name, uint8_t* flag, float width) {
  const bool popup = ImGui::IsPopupOpen(name);
  if (!*flag && !popup) return false;
  if (*flag && !popup) ImGui::OpenPopup(name);
  if (width > 0.0f) ImGui::SetNextWindowSize(ImVec2(width, 0));
  bool open = true;
  // False here means ImGui has already ended the popup, as after a press on the title bar's close
  // button. Clearing the flag keeps the next frame from opening it again.
  if (!ImGui::BeginPopupModal(name, &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    *flag = 0;
    return false;
  }
  if (!open) *flag = 0;
  // The flag was cleared from elsewhere while the popup was still open. ImGui closes the current
  // popup, so this has to happen between its begin and end.
  if (!*flag) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return false;
  }
  return true;
}

void lobby_decline_swaps(double now) { s_lobby.decline_until = now + 30.0; }
bool lobby_declining(double now) { return now < s_lobby.decline_until; }
// Cuts off the fraction and adds one, so 12.3 s left shows 13 and the last part of a second shows
// 1 instead of 0. It has meaning while lobby_declining is true.
int lobby_decline_seconds_left(double now) { return (int)(s_lobby.decline_until - now) + 1; }

// Works out the state of P2's card from seat index 1: whether it is in play, whether the local
// player may click it, and the one tooltip that explains why. Drawing and clicking both use it, so
// they agree on the rules.
LobbyP2Card lobby_p2_card(const LauncherModel* m, const LobbySnapshot& s) {
  LobbyP2Card c{};
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const RecompLauncherCNetplayMember& p2 = s.seats[1];
  // The host's permission defaults to yes when there is no callback to ask.
  const bool allowed = !np || !np->guest_memcards_allowed || np->guest_memcards_allowed(np->user) != 0;
  const bool can = p2.can_bring_memcard != 0, has = p2.has_slot1_memcard != 0, offered = p2.memcard_offered != 0;
  c.active = can && has && offered && allowed;
  const bool self = p2.is_local != 0;
  // P2 may toggle an offer as long as a card is there to bring. The host may allow cards that are
  // turned off, or turn off one in play, but cannot make the offer for P2.
  c.clickable = self ? can && has : s.local_is_host && (!allowed || c.active);
  const Name name(p2);
  // The first matching reason wins. The host's ban is tested together with can, so a P2 whose
  // launcher cannot bring a card is told that, even while guest cards are off.
  if (c.active) {
    std::snprintf(c.tooltip, sizeof c.tooltip,
                  T("P2's memory card is in: %s brings their slot-1 card and it becomes\nslot 2 for everyone this "
                    "match. The host's slot-2 card is not used.%s"),
                  name.text, c.clickable ? T("\nClick to turn it off.") : "");
  } else if (!allowed && can) {
    std::snprintf(c.tooltip, sizeof c.tooltip,
                  T("Guest memory cards are turned off by the host — the match uses the\nhost's slot choices only.%s"),
                  s.local_is_host ? T("\nClick to allow P2's card.") : "");
  } else if (!can) {
    std::snprintf(c.tooltip, sizeof c.tooltip, T("%s's launcher cannot bring a memory card (older build)."), name.text);
  } else if (!has) {
    if (self)
      std::snprintf(c.tooltip, sizeof c.tooltip, "%s",
                    T("No memory card enabled in your slot 1. Enable one on the\ndashboard to bring it to the match."));
    else
      std::snprintf(c.tooltip, sizeof c.tooltip, T("%s has no slot-1 memory card to bring."), name.text);
  } else if (self) {
    std::snprintf(c.tooltip, sizeof c.tooltip, "%s",
                  T("Bring your memory card: your slot-1 card becomes slot 2 for\neveryone this match (needed for "
                    "games like Yu-Gi-Oh! where each\nplayer duels from their own card). Click to turn it on."));
  } else {
    std::snprintf(c.tooltip, sizeof c.tooltip,
                  T("%s has a memory card but has not offered it. Only %s can turn\nthat on."), name.text, name.text);
  }
  return c;
}

// Works the card state out again rather than relying on the caller, so a call for a card that is
// not clickable does nothing.
void lobby_p2_card_click(LauncherModel* m, const LobbySnapshot& s) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const LobbyP2Card c = lobby_p2_card(m, s);
  if (!c.clickable) return;
  const RecompLauncherCNetplayMember& p2 = s.seats[1];
  // Tested before the host's branch, so a host sitting in seat P2 toggles its own offer and not
  // the permission for guests. The last argument is the opposite of the present offer.
  if (p2.is_local) {
    if (np->offer_memcard)
      np->offer_memcard(np->user, lobby_memcard_eligible(m) ? 1 : 0, p2.memcard_offered ? 0 : 1);
  } else if (np->set_guest_memcards_allowed) {
    // A card in play is turned off by withdrawing the permission; otherwise the card was clickable
    // because permission was missing, and this grants it.
    np->set_guest_memcards_allowed(np->user, c.active ? 0 : 1);
  }
}

// Chooses the BIOS notice: 0 none, 1 OpenBIOS by the host's choice, 2 SCPH-1001 for all, 3
// OpenBIOS because somebody cannot run SCPH-1001. Only player seats are searched for the host, so
// a host in the spectator table gives 0.
int lobby_bios_line(const LauncherModel* m, const LobbySnapshot& s) {
  if (!psx_profile(m)) return 0;
  const RecompLauncherCNetplayMember* host = nullptr;
  bool any = false, all_scph = true;
  for (int i = 0; i < s.seat_count; i++) {
    if (!s.occupied[i]) continue;
    any = true;
    if (s.seats[i].is_host) host = &s.seats[i];
    // A player whose BIOS is not known counts as lacking the SCPH-1001 dump, so one such player
    // turns 2 into 3.
    if (!s.seats[i].bios_known || !s.seats[i].can_scph1001) all_scph = false;
  }
  if (!any || !host) return 0;
  if (!host->bios_known || host->prefer_openbios) return 1;
  return all_scph ? 2 : 3;
}

// ---- [SECTION] Seat tables ------------------------------------------------------------------------------

namespace {

// The drag source and the drop target must use this same tag, or ImGui will not deliver the
// payload. What travels is a single int, the slot the row was dragged from.
constexpr const char* kPayload = "NETPLAY_MEMBER_SLOT";

const char* status_word(const RecompLauncherCNetplayMember& mem, bool spectator) {
  if (mem.is_host) return T("Host");
  return spectator ? T("Watching") : T("Connected");
}

// The host can drag any occupied row when move_member exists. Everyone else can drag just their
// own, and only if the session can take a seat or swap request for it.
bool draggable(const LauncherModel* m, const LobbySnapshot& s, const RecompLauncherCNetplayMember& mem, bool occupied) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (!occupied) return false;
  const bool self_asks = mem.is_local && (np->request_seat || np->request_seat_swap);
  if (s.local_is_host && np->move_member) return true;
  return self_asks;
}

void draw_card_glyph(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 colour, bool fill, ImU32 fill_colour) {
  const float w = b.x - a.x, h = b.y - a.y;
  const float r = 0.18f * h;
  if (fill) dl->AddRectFilled(a, b, fill_colour, r);
  dl->AddRect(a, b, colour, r, 0, 1.5f);
  dl->AddRectFilled(ImVec2(a.x + 0.16f * w, a.y + 0.24f * h), ImVec2(a.x + 0.84f * w, a.y + 0.50f * h), colour);
  dl->AddRectFilled(ImVec2(a.x + 0.16f * w, b.y - 0.18f * h), ImVec2(a.x + 0.58f * w, b.y - 2.0f), colour);
}

// A boot: shaft, foot and sole, drawn in the cell's box (the monochrome
// fonts have no boot glyph).
void draw_boot_glyph(ImDrawList* dl, ImVec2 centre, float size, ImU32 colour) {
  const float s = size;
  const ImVec2 o(centre.x - 0.5f * s, centre.y - 0.5f * s);
  auto p = [&](float x, float y) { return ImVec2(o.x + x * s, o.y + y * s); };
  const ImVec2 shaft[] = {p(0.22f, 0.08f), p(0.52f, 0.08f), p(0.52f, 0.55f), p(0.86f, 0.66f),
                          p(0.90f, 0.80f), p(0.20f, 0.80f)};
  dl->AddConvexPolyFilled(shaft, 6, colour);
  dl->AddRectFilled(p(0.18f, 0.84f), p(0.92f, 0.92f), colour, 0.02f * s);
}

void centred_y(float row_h) {
  // Moves the cursor down by half the spare height: a 16 pixel line in a 42 pixel row starts 13
  // pixels lower. Text taller than the row stays at the top instead of moving up.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (row_h - ImGui::GetTextLineHeight()) * 0.5f));
}

void draw_p2_card(LauncherModel* m, const LauncherTheme* t, const LobbySnapshot& s) {
  const LobbyP2Card c = lobby_p2_card(m, s);
  const RecompLauncherCNetplayMember& p2 = s.seats[1];
  ImGui::SameLine(0.0f, 8.0f);
  const float line = ImGui::GetTextLineHeight();
  // Centres the 18 pixel glyph on the text line beside it; with a 16 pixel line it starts 1 pixel
  // higher than the text.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (line - 18.0f) * 0.5f);
  ImGui::InvisibleButton("##p2_memcard", ImVec2(26, 18));
  const bool hovered = ImGui::IsItemHovered();
  if (ImGui::IsItemClicked() && c.clickable) lobby_p2_card_click(m, s);
  const bool allowed = !m->netplay->guest_memcards_allowed || m->netplay->guest_memcards_allowed(m->netplay->user);
  ImU32 colour;
  if (c.active)
    colour = u32(t->accent);
  else if (p2.can_bring_memcard && (p2.has_slot1_memcard || !allowed))
    colour = hovered && c.clickable ? u32(t->text) : u32(t->text_muted);
  else
    colour = u32(t->border);
  // The item rectangle still belongs to the invisible button, because no other item was submitted
  // since. The glyph is thus drawn exactly over the area that takes the click.
  draw_card_glyph(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), colour, c.active,
                  u32(t->accent, hovered ? 0.55f : 0.35f));
  if (hovered) ImGui::SetTooltip("%s", c.tooltip);
}

void draw_kick_cell(LauncherModel* m, const LauncherTheme* t, const LobbySnapshot& s,
                    const RecompLauncherCNetplayMember& mem, bool occupied, int slot, bool spectator, float row_y) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const float cell_w = ImGui::GetContentRegionAvail().x;
  // Centres the 34 pixel square across the column; 4 pixels above it also leave 4 below in a 42
  // pixel row.
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + std::max(0.0f, (cell_w - 34.0f) * 0.5f), row_y + 4.0f));
  const bool can_kick = s.local_is_host && occupied && !mem.is_host && np->kick_member;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (can_kick) {
    if (ImGui::Button("##kick", ImVec2(34, 34))) np->kick_member(np->user, slot);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    draw_boot_glyph(dl, ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f), 20.0f, ImGui::GetColorU32(ImGuiCol_Text));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Kick player"));
    return;
  }
  // Takes the same space as the button, so rows line up whether or not a kick is possible, and
  // gives the tooltip an item to test for hovering.
  ImGui::Dummy(ImVec2(34, 34));
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  dl->AddRect(a, b, u32(t->border), ImGui::GetStyle().FrameRounding);
  draw_boot_glyph(dl, ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f), 20.0f, ImGui::GetColorU32(ImGuiCol_TextDisabled));
  if (!ImGui::IsItemHovered()) return;
  const char* why;
  // Follows the conditions of can_kick, so the first one that failed is named; what remains is a
  // session without kick_member.
  if (!s.local_is_host)
    why = T("Only the host can kick");
  else if (!occupied)
    why = spectator ? T("Open seat") : T("Open slot");
  else if (mem.is_host)
    why = T("Cannot kick the host");
  else
    why = T("Kick unavailable");
  ImGui::SetTooltip("%s", why);
}

// Draws the rows first up to but not including last of one table. Labels and slots come from the
// index within the whole table, so the Console B table, drawn from 2 to 4, still shows P3 and P4.
void draw_lobby_seats(LauncherModel* m, const LauncherTheme* t, const LobbySnapshot& s, const char* id,
                      const char* title, const SeatTable& table, int first, int last) {
  constexpr float kRow = 42.0f;
  const ImVec4 dim = v4(t->text_muted), ok = v4(t->success);
  if (title) ImGui::TextColored(dim, "%s", title);
  if (!ImGui::BeginTable(id, 6,
                         ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH))
    return;
  ImGui::TableSetupColumn("##move", ImGuiTableColumnFlags_WidthFixed, 32);
  ImGui::TableSetupColumn(T("Slot"), ImGuiTableColumnFlags_WidthFixed, 40);
  ImGui::TableSetupColumn(table.spectator ? T("Spectator") : T("Player"), ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn(T("Status"), ImGuiTableColumnFlags_WidthFixed, 100);
  ImGui::TableSetupColumn(T("Latency"), ImGuiTableColumnFlags_WidthFixed, 72);
  ImGui::TableSetupColumn(T("Kick"), ImGuiTableColumnFlags_WidthFixed, 56);
  ImGui::TableHeadersRow();
  for (int i = first; i < last; i++) {
    const RecompLauncherCNetplayMember& mem = table.members[i];
    const bool occupied = table.occupied[i] != 0;
    const int slot = table.first_slot + i;
    char label[16];
    std::snprintf(label, sizeof label, "%s%d", table.label, i + 1);
    const Name name(mem);
    // Every row uses the same widget names, such as "##kick"; the slot on the ID stack keeps them
    // apart.
    ImGui::PushID(slot);
    ImGui::TableNextRow(0, kRow);
    ImGui::TableSetColumnIndex(0);
    const ImVec2 row_pos = ImGui::GetCursorPos();
    const float row_y = row_pos.y;
    // An invisible row-high item that makes the entire row a drop target. It comes first and
    // allows overlap, so the drag handle, the card glyph and the kick button laid over it still
    // receive the mouse.
    ImGui::Selectable("##member_row_drop", false,
                      ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowOverlap, ImVec2(0, kRow));
    if (ImGui::BeginDragDropTarget()) {
      if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload(kPayload)) {
        if (p->DataSize == (int)sizeof(int)) {
          int from;
          std::memcpy(&from, p->Data, sizeof from);
          // Acts at once, while the remaining rows are still drawn from the old snapshot; the new
          // seating appears with a later one.
          lobby_drop(m, s, from, slot);
        }
      }
      ImGui::EndDragDropTarget();
    }
    // Drag handle.
    ImGui::SetCursorPos(row_pos);
    const bool can_drag = draggable(m, s, mem, occupied);
    ImGui::InvisibleButton("##member_drag_handle", ImVec2(28, kRow));
    {
      const ImVec2 a = ImGui::GetItemRectMin();
      const float cx = a.x + 14.0f, cy = a.y + kRow * 0.5f;
      const ImU32 col = can_drag ? u32(t->text_muted) : u32(t->border);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      for (int k = -1; k <= 1; k++)
        dl->AddLine(ImVec2(cx - 7.0f, cy + 4.0f * k), ImVec2(cx + 7.0f, cy + 4.0f * k), col, 1.5f);
    }
    if (can_drag) {
      if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
        // ImGui copies the payload, so passing the address of a loop variable is fine although the
        // drag lasts many frames.
        ImGui::SetDragDropPayload(kPayload, &slot, sizeof slot);
        char shown[192];
        emoji_display(name.text, shown, sizeof shown);
        ImGui::TextColored(ok, "%s  %s  %s", label, shown, status_word(mem, table.spectator));
        ImGui::EndDragDropSource();
      }
    }
    ImGui::TableSetColumnIndex(1);
    ImGui::SetCursorPosY(row_y);
    centred_y(kRow);
    ImGui::TextUnformatted(label);
    ImGui::TableSetColumnIndex(2);
    ImGui::SetCursorPosY(row_y);
    centred_y(kRow);
    if (!occupied) {
      ImGui::TextColored(dim, "%s", table.spectator ? T("Open seat") : T("Open slot"));
    } else {
      char country[sizeof mem.country + 1], shown[192];
      field_copy(country, mem.country);
      // Saved because drawing the flag may shift the cursor; the name has to stay on the row's
      // centred line.
      const float text_y = ImGui::GetCursorPosY();
      np_draw_country_flag(t, country);
      ImGui::SetCursorPosY(text_y);
      emoji_display(name.text, shown, sizeof shown);
      ImGui::TextUnformatted(shown);
      const RecompLauncherCNetplayCallbacks* np = m->netplay;
      if (!table.spectator && slot == 1 && psx_profile(m) && np->offer_memcard) draw_p2_card(m, t, s);
    }
    ImGui::TableSetColumnIndex(3);
    ImGui::SetCursorPosY(row_y);
    centred_y(kRow);
    if (!occupied) {
      ImGui::TextColored(dim, "%s", T("Waiting"));
    } else {
      const bool watching = table.spectator && !mem.is_host;
      ImGui::TextColored(watching ? dim : ok, "%s", status_word(mem, table.spectator));
      if (ImGui::IsItemHovered()) {
        if (table.spectator)
          ImGui::SetTooltip("%s", T("Runs the match in sync. Its controllers do not reach the game."));
        else if (mem.bios_known)
          ImGui::SetTooltip(T("BIOS: %s%s"), mem.prefer_openbios ? "OpenBIOS" : "SCPH-1001",
                            mem.can_scph1001 ? "" : T(" (no SCPH dump)"));
      }
    }
    ImGui::TableSetColumnIndex(4);
    ImGui::SetCursorPosY(row_y);
    centred_y(kRow);
    // There is no latency to show for an empty seat, for the local player, or for a negative
    // value, which stands for unknown.
    if (!occupied || mem.is_local || mem.latency_ms < 0)
      ImGui::TextColored(dim, "%s", "—");
    else
      ImGui::Text("%d ms", mem.latency_ms);
    ImGui::TableSetColumnIndex(5);
    draw_kick_cell(m, t, s, mem, occupied, slot, table.spectator, row_y);
    ImGui::PopID();
  }
  ImGui::EndTable();
}

void wrapped_text(const ImVec4& colour, const char* text) {
  ImGui::PushTextWrapPos(0.0f);
  // The text goes through "%s", so a percent sign in a status message or a player's name is not
  // taken as a format. The wrap position 0 wraps at the edge of the window.
  ImGui::TextColored(colour, "%s", text);
  ImGui::PopTextWrapPos();
}

// ---- [SECTION] Seats panel, side panel and dialogs ---------------------------------------------------------

void draw_seats_panel(LauncherModel* m, const LauncherTheme* t, const LobbySnapshot& s) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const ImVec4 dim = v4(t->text_muted), warn = v4(t->warning), ok = v4(t->success);
  ImGui::TextColored(v4(t->link), "%s", T("PLAYERS"));
  ImGui::SameLine();
  ImGui::TextColored(dim, T("  %d / %d seated"), s.seated, s.seat_count);
  if (m->netplay_status[0]) wrapped_text(warn, m->netplay_status);
  const SeatTable players = players_table(s);
  const bool spectators = s.spectator_count > 0;
  if (s.linked_consoles) {
    ImGui::TextColored(v4(t->accent), "%s", T("VOR-Oruv lobby"));
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::TextColored(dim, "%s", T(" — two linked consoles, 2 players each"));
    draw_lobby_seats(m, t, s, "lobby_players_a", T("Console A — Players 1 & 2"), players, 0, 2);
    draw_lobby_seats(m, t, s, "lobby_players_b", T("Console B — Players 3 & 4"), players, 2,
                     std::min(4, s.seat_count));
    // Seat 3 is read only when the room has four seats or more. With both seats of Console B free,
    // the page says that the match starts as a standard one.
    const bool b_taken = s.occupied[2] || (s.seat_count > 3 && s.occupied[3]);
    if (!b_taken)
      ImGui::TextColored(dim, "%s", T("Console B is empty — the match will start as a standard 2-player race."));
  } else {
    draw_lobby_seats(m, t, s, "lobby_players", spectators ? T("Players") : nullptr, players, 0, s.seat_count);
  }
  if (psx_profile(m) && s.occupied[1] && np->offer_memcard) {
    const RecompLauncherCNetplayMember& p2 = s.seats[1];
    const bool allowed = !np->guest_memcards_allowed || np->guest_memcards_allowed(np->user) != 0;
    if (p2.can_bring_memcard && p2.has_slot1_memcard && p2.memcard_offered && allowed)
    {
      char line[192], shown[160];
      emoji_display(Name(p2).text, shown, sizeof shown);
      std::snprintf(line, sizeof line, T("P2 (%s) brings their memory card — it is slot 2 for everyone this match."),
                    shown);
      wrapped_text(dim, line);
    }
  }
  if (spectators) {
    const SeatTable table = spectator_table(s);
    draw_lobby_seats(m, t, s, "lobby_spectators", T("Spectators"), table, 0, s.spectator_count);
    // Looks for a host among the spectators in order to explain that role, and stops at the first
    // one found.
    for (int i = 0; i < s.spectator_count; i++) {
      if (!s.spectator_occupied[i] || !s.spectators[i].is_host) continue;
      wrapped_text(dim, s.local_is_host ? T("You are hosting from the spectator table: you keep save states and the "
                                            "host controls; your controller is not in the game.")
                                        : T("The host is spectating and still runs the match."));
      break;
    }
  }
  const char* note = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";
  char line[320];
  switch (lobby_bios_line(m, s)) {
    case 1:
      std::snprintf(line, sizeof line, "%s%s", T("Host has selected OpenBIOS for this session."), T(note));
      wrapped_text(ok, line);
      break;
    case 2:
      std::snprintf(line, sizeof line, "%s%s", T("All users agree on proprietary BIOS SCPH1001.bin for this session."),
                    T(note));
      wrapped_text(ok, line);
      break;
    case 3:
      std::snprintf(line, sizeof line, "%s%s",
                    T("1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead."), T(note));
      wrapped_text(warn, line);
      break;
    default: break;
  }
  if (np->swap_request_state) {
    // State 1 is a swap request still waiting and -1 a refusal, which stays on screen until the
    // player presses OK. State 2 is cleared at once without a message.
    const int st = np->swap_request_state(np->user);
    if (st == 1) {
      ImGui::TextColored(dim, "%s", T("Waiting for the other player to accept the seat swap…"));
    } else if (st == -1) {
      ImGui::TextColored(warn, "%s", T("That player kept their seat."));
      ImGui::SameLine();
      if (ImGui::SmallButton(T("OK##swapres")) && np->clear_swap_request_state)
        np->clear_swap_request_state(np->user);
    } else if (st == 2 && np->clear_swap_request_state) {
      np->clear_swap_request_state(np->user);
    }
  }
  const double now = ImGui::GetTime();
  if (lobby_declining(now))
    ImGui::TextColored(dim, T("Declining seat requests for another %d s."), lobby_decline_seconds_left(now));
  if (s.local_is_host && (np->move_member || np->kick_member))
    ImGui::TextColored(dim, "%s",
                       spectators ? T("Drag a row to move a player; drag between the tables to move somebody in or "
                                      "out of play.")
                                  : T("Drag a row to move a player to another seat."));
}

void draw_side_panel(LauncherModel* m, const LauncherTheme* t) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // The chat panel needs all three callbacks; if one is missing, a short notice takes its place.
  // The text being typed and the scroll bookkeeping are passed from the model, so they last
  // between frames.
  if (np->lobby_chat_send && np->lobby_chat_count && np->lobby_chat_get) {
    ChatPanelIo io;
    io.user = np->user;
    io.send = np->lobby_chat_send;
    io.count = np->lobby_chat_count;
    io.get = np->lobby_chat_get;
    draw_chat_panel(m, t, io, "lobby_chat", T("CHAT"), T("Say hello — everyone in the room sees this."),
                    T("Message the lobby…"), T("Chat is not available in this room."), m->lobby_chat_edit,
                    sizeof m->lobby_chat_edit, &m->lobby_chat_seen, &m->lobby_chat_refocus);
  } else {
    ImGui::TextColored(v4(t->link), "%s", T("CHAT"));
    wrapped_text(v4(t->text_muted), T("This build does not have lobby chat."));
  }
}

void draw_swap_prompt(LauncherModel* m, const LauncherTheme* t, const LobbySnapshot& s) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // The asker is kept in statics because the session is asked only while the popup is closed; the
  // popup then shows these copies for as long as it stays open.
  static char asker[65];
  static int asker_slot = -1;
  if (np->pending_swap_request && !ImGui::IsPopupOpen("Swap seats?")) {
    char name[65] = {};
    int slot = -1;
    if (np->pending_swap_request(np->user, name, &slot) != 0) {
      name[64] = '\0';
      // Within the 30 seconds after "Keep my seat", further requests are answered with a no and
      // the popup does not appear.
      if (lobby_declining(ImGui::GetTime())) {
        if (np->answer_swap_request) np->answer_swap_request(np->user, 0);
      } else {
        std::memcpy(asker, name, sizeof asker);
        asker_slot = slot;
        ImGui::OpenPopup("Swap seats?");
      }
    }
  }
  // No open flag is passed, so the popup has no close button and the player answers with one of
  // the two buttons below.
  if (!ImGui::BeginPopupModal("Swap seats?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  char shown[192];
  emoji_display(asker[0] ? asker : T("Another player"), shown, sizeof shown);
  ImGui::Text(T("%s wants to swap seats with you."), shown);
  if (asker_slot >= 0) {
    // Slots from the spectator base on are named as spectator seats: with base 8, slot 9 is S2.
    // Below the base, slot 2 is P3. A negative slot skips the line altogether.
    if (s.spectator_base > 0 && asker_slot >= s.spectator_base)
      ImGui::TextColored(v4(t->text_muted), T("They are watching from S%d; you would move there and they would take "
                                              "your seat."),
                         asker_slot - s.spectator_base + 1);
    else
      ImGui::TextColored(v4(t->text_muted), T("They are in P%d; you would move there."), asker_slot + 1);
  }
  if (ImGui::Button(T("Swap"), ImVec2(120, 0))) {
    if (np->answer_swap_request) np->answer_swap_request(np->user, 1);
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Keep my seat"), ImVec2(140, 0))) {
    if (np->answer_swap_request) np->answer_swap_request(np->user, 0);
    lobby_decline_swaps(ImGui::GetTime());
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace

void np_copyable_readonly_input(const char* id, char* text, size_t size, const LauncherTheme* t) {
  // Darkens the theme's control colour and leaves its alpha alone. The same shade serves for the
  // normal, hovered and active frame, so the field does not light up like an editable one.
  auto scaled = [&](float k) { return ImVec4(t->control_bg[0] * k, t->control_bg[1] * k, t->control_bg[2] * k, t->control_bg[3]); };
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t->text_muted));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, scaled(0.65f));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, scaled(0.65f));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, scaled(0.65f));
  ImGui::InputText(id, text, size, ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_AutoSelectAll);
  // Must match the four pushes above, or the style would leak into whatever is drawn next.
  ImGui::PopStyleColor(4);
}

namespace {

void help_button(const char* id, const char* text) {
  const float h = ImGui::GetFrameHeight();
  // The click result is ignored, as the button is there for its tooltip. Of an id such as
  // "?##input_delay_help" ImGui shows just the part before "##".
  ImGui::Button(id, ImVec2(h, h));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

const char* kDelayHelp =
    "Automatic input delay, set by the host at match start from the highest peer latency in the lobby.\n\n"
    "With rollback: 3 frames below 50 ms, 4 from 50 ms, 6 from 80 ms, 7 from 120 ms, 8 from 160 ms, 9 from "
    "200 ms and 10 from 260 ms.\nWithout rollback: the latency divided by 33 ms (rounded up, at most 17) plus 3 "
    "frames; 4 when no latency is known.";
const char* kPredictionHelp =
    "Automatic input prediction, set by the host at match start: the input delay (at least 2) plus 4 frames, "
    "at most 16.";

// Draws the room's address and the match settings. Host and guests share the layout; for guests
// the settings part is disabled and follows the session.
void draw_lobby_settings(LauncherModel* m, const LauncherTheme* t, bool host) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (!lobby_begin_modal("Lobby Settings", &m->lobby_info_open, 520.0f)) return;
  const bool lan = m->lobby_joined_lan != 0;
  // Guests read the settings on every frame, so they see the host's changes. The host reads them
  // once per opening, since the footer clears the flag; reading each frame could overwrite an edit
  // in progress.
  if (!host || !router().lobby_settings_synced) {
    lobby_read_match_settings(m, lan);
    router().lobby_settings_synced = true;
  }
  const ImVec4 dim = v4(t->text_muted), hi = v4(t->link);
  ImGui::TextColored(hi, "%s", T("ROOM"));
  if (lan) {
    char ip[64], port[64];
    lobby_lan_fields(m, ip, port);
    ImGui::TextColored(dim, "%s", T("LAN IP Address"));
    ImGui::SameLine(300.0f);
    ImGui::TextColored(dim, "%s", T("Port"));
    ImGui::SetNextItemWidth(260.0f);
    np_copyable_readonly_input("##lobby_ip", ip, sizeof ip, t);
    ImGui::SameLine(300.0f);
    ImGui::SetNextItemWidth(120.0f);
    np_copyable_readonly_input("##lobby_port", port, sizeof port, t);
    ImGui::TextColored(dim, "%s", T("Public IP Address"));
    char pub[64];
    // Copied into a local array because the input field takes a writable buffer, while the
    // function hands out a const pointer.
    std::snprintf(pub, sizeof pub, "%s", lobby_public_address(m));
    ImGui::SetNextItemWidth(260.0f);
    np_copyable_readonly_input("##lobby_public_ip", pub, sizeof pub, t);
    ImGui::SameLine();
    help_button("?##public_ip_help",
                T("Direct IP over the internet needs UDP port forwarding on your router.\n\n1. On your router, forward "
                  "the Port shown above (UDP) from the Public IP Address to this PC's LAN IP Address.\n2. Remote "
                  "friends Join Direct with your Public IP and that Port.\n3. Players on your local network can keep "
                  "using the LAN IP Address.\n\nRouter menus differ (Port Forwarding, Virtual Server, or NAT). Leave "
                  "the lobby open while they connect."));
  } else {
    ImGui::TextColored(dim, "%s", T("Lobby Server"));
    char server[256];
    std::snprintf(server, sizeof server, "%s", lobby_server_text(m));
    ImGui::SetNextItemWidth(-1.0f);
    np_copyable_readonly_input("##lobby_server", server, sizeof server, t);
  }
  ImGui::Spacing();
  ImGui::TextColored(hi, "%s", T("MATCH SETTINGS"));
  if (!host) {
    ImGui::SameLine();
    ImGui::TextColored(dim, "%s", T(" (set by the host)"));
  }
  // Disabled blocks nest: this one locks everything for guests, and the inner ones further lock a
  // frame value while its manual switch is off.
  ImGui::BeginDisabled(!host);
  ImGui::TextUnformatted(T("Manual Input Delay"));
  ImGui::SameLine();
  ImGui::TextColored(dim, "%s", T("(frames)"));
  bool manual = m->lobby_manual_delay != 0;
  if (ImGui::Checkbox("##manual_input_delay", &manual)) m->lobby_manual_delay = manual ? 1 : 0;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", T("Off (default): at match start the host sets input delay from the highest peer latency "
                              "in the lobby.\n\nOn: use the frame value to the right for every player."));
  ImGui::SameLine();
  ImGui::BeginDisabled(!manual);
  ImGui::SetNextItemWidth(120.0f);
  int d = m->np_input_delay;
  const bool changed = ImGui::InputInt("##lobby_input_delay", &d, 1);
  // Both a step and a finished edit end here. The value is clamped before it is stored and sent,
  // so typing 50 gives 20.
  if (changed || ImGui::IsItemDeactivatedAfterEdit()) {
    m->np_input_delay = std::clamp(d, 2, 20);
    if (np->input_delay_set) np->input_delay_set(np->user, m->np_input_delay);
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  help_button("?##input_delay_help", T(kDelayHelp));

  // Prediction applies to rollback alone, so the group is locked without it, matching lobby_play,
  // which sends no prediction in that case.
  ImGui::BeginDisabled(!m->np_rollback);
  ImGui::TextUnformatted(T("Manual Input Prediction"));
  ImGui::SameLine();
  ImGui::TextColored(dim, "%s", T("(frames)"));
  bool manual_p = m->lobby_manual_prediction != 0;
  if (ImGui::Checkbox("##manual_input_prediction", &manual_p)) m->lobby_manual_prediction = manual_p ? 1 : 0;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", T("Rollback invent runway P. Off (default): host sets P from peer RTT at match start. On: "
                              "use the frame value to the right.\n\nLocked when Disable Rollback is on (delay-sync)."));
  ImGui::SameLine();
  ImGui::BeginDisabled(!manual_p);
  ImGui::SetNextItemWidth(120.0f);
  int p = std::clamp(m->np_input_prediction, 2, 16);
  const bool changed_p = ImGui::InputInt("##lobby_input_prediction", &p, 1);
  if (changed_p || ImGui::IsItemDeactivatedAfterEdit()) {
    m->np_input_prediction = std::clamp(p, 2, 16);
    if (np->input_prediction_set) np->input_prediction_set(np->user, m->np_input_prediction);
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  help_button("?##input_prediction_help", T(kPredictionHelp));
  ImGui::EndDisabled();

  if (launcher_model_multitap_analog_available(m)) {
    // The session's value takes priority over the local setting; the local one is shown when there
    // is no getter. A change is written to both.
    bool analog = np->multitap_analog_get ? np->multitap_analog_get(np->user) != 0 : m->settings.multitap_analog != 0;
    if (ImGui::Checkbox(T("Multitap analog (hack)"), &analog)) {
      m->settings.multitap_analog = analog ? 1 : 0;
      if (np->multitap_analog_set) np->multitap_analog_set(np->user, analog ? 1 : 0);
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", T("Host-enforced DualShock sticks on multitap tap seats for this match "
                                "(match_caps.multitap_analog). Off = faithful digital taps. Peers apply the host "
                                "setting at launch."));
  }
  // Ends the outer disabled block before Close, so guests can still press that button.
  ImGui::EndDisabled();
  ImGui::Spacing();
  if (ImGui::Button(T("Close"), ImVec2(120, 0))) {
    m->lobby_info_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

bool in_lobby_now(const LauncherModel* m) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // Without the callback, the LAN flag that lobby_leave clears is the sole sign of being in a
  // lobby.
  return np->in_lobby ? np->in_lobby(np->user) != 0 : m->lobby_joined_lan != 0;
}

}  // namespace

// ---- [SECTION] Page and footer --------------------------------------------------------------------------

void draw_lobby(LauncherModel* m, const LauncherTheme* t) {
  // Draws one frame of the room. The session is serviced and a pending launch tried before the
  // snapshot is taken, so the page shows the state after that work. The popups come last, outside
  // the two child panels.
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  np_service(m);
  // Once a result is set the launcher is on its way out, so the page stops. The test is repeated
  // after the launch attempt for the same reason.
  if (m->result != 0) return;
  // Sent every frame so the session follows a card switched on or off in the settings. The last
  // argument is -1 here, whereas a click on the card passes 1 or 0.
  if (np->offer_memcard && psx_profile(m)) np->offer_memcard(np->user, lobby_memcard_eligible(m) ? 1 : 0, -1);
  if (yes(np->launch_pending, np->user)) np_try_launch(m);
  if (m->result != 0) return;
  if (!in_lobby_now(m)) {
    ImGui::TextColored(v4(t->text_muted), "%s", T("Leaving lobby…"));
    return;
  }
  LobbySnapshot s;
  np_lobby_snapshot(m, np, &s);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // From 920 pixels on the panels stand side by side. At 1000 pixels the seats get 600, a gap of
  // 20 follows, and the chat takes the remaining 380. Narrower pages stack them, with the seats as
  // high as their content and the chat fixed at 320.
  const bool wide = avail.x >= 920.0f;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (wide) {
    const ImVec2 top = ImGui::GetCursorPos();
    ImGui::BeginChild("lobby_seats", ImVec2(avail.x - 400.0f, avail.y));
    draw_seats_panel(m, t, s);
    ImGui::EndChild();
    ImGui::SetCursorPos(ImVec2(top.x + avail.x - 400.0f + 20.0f, top.y));
    ImGui::BeginChild("lobby_side", ImVec2(380.0f, avail.y));
    draw_side_panel(m, t);
    ImGui::EndChild();
  } else {
    ImGui::BeginChild("lobby_seats", ImVec2(avail.x, 0), ImGuiChildFlags_AutoResizeY);
    draw_seats_panel(m, t, s);
    ImGui::EndChild();
    ImGui::Dummy(ImVec2(0, 12));
    ImGui::BeginChild("lobby_side", ImVec2(avail.x, 320.0f));
    draw_side_panel(m, t);
    ImGui::EndChild();
  }
  ImGui::PopStyleColor();
  draw_swap_prompt(m, t, s);
  draw_lobby_settings(m, t, s.local_is_host != 0);
  if (m->mods) draw_lobby_mods(m, t);
}

void draw_lobby_footer(LauncherModel* m, const LauncherTheme* t) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // The footer takes its own snapshot, so PLAY is judged by the seats at the time it is drawn and
  // not by those the page drew.
  LobbySnapshot s;
  np_lobby_snapshot(m, np, &s);
  const bool host = s.local_is_host != 0;
  const ImVec2 at = ImGui::GetCursorPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.72f, 0.20f, 0.24f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.84f, 0.28f, 0.32f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.58f, 0.14f, 0.18f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  // Only noted here and acted on at the end, so the rest of the footer is drawn while the lobby it
  // describes still exists.
  const bool leave = ImGui::Button(T("Leave Lobby"), ImVec2(150, 46));
  ImGui::PopStyleColor(4);
  ImGui::SetCursorPos(ImVec2(at.x + 160.0f, at.y));
  if (ImGui::Button(host ? T("Settings") : T("Room Info"), ImVec2(130, 46))) {
    m->lobby_info_open = 1;
    // Has the dialog fetch the session's current values when it opens, also for the host, who
    // reads them only once.
    router().lobby_settings_synced = false;
  }
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", host ? T("Room address, match settings, and the mod plan")
                                 : T("Room address and the settings the host chose"));
  if (m->mods) {
    ImGui::SetCursorPos(ImVec2(at.x + 300.0f, at.y));
    if (ImGui::Button(host ? T("Mods") : T("View Mods"), ImVec2(130, 46))) m->lobby_mods_open = 1;
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", host ? T("Pick the mods everyone in this lobby will run")
                                   : T("See the mods the host has enabled for this lobby"));
  }
  ImGui::SetCursorPos(ImVec2(at.x + width - 210.0f, at.y));
  if (host) {
    const bool enabled = lobby_play_enabled(s);
    const bool pressed = neon_cta("##lobby_play", T("PLAY"), 210.0f, 46.0f, enabled);
    // A disabled item does not normally report hovering, hence the flag. With two or more seated,
    // a player who is not ready is the one remaining reason, and the tooltip names it.
    if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", s.seated < 2 ? T("Waiting for another player to join")
                                           : T("Waiting for every player to install this lobby's mods"));
    if (pressed) lobby_play(m);
  } else {
    // Right-aligned: the text is wider than PLAY's place.
    const char* waiting = T("Waiting for the host to start…");
    ImGui::SetCursorPos(ImVec2(at.x + width - ImGui::CalcTextSize(waiting).x,
                               at.y + (46.0f - ImGui::GetTextLineHeight()) * 0.5f));
    ImGui::TextColored(v4(t->text_muted), "%s", waiting);
  }
  if (leave) lobby_leave(m);
}

}  // namespace vor_launcher

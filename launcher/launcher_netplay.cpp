// The launcher's Netplay page: the lobby browser over the netplay callback
// table (online lobbies and LAN lobbies), the players online and the server
// chat when the table offers them, joining, the footer actions and the
// header's player-name button; and the netplay service step the Lobby page
// shares (pump, error codes, the launch hand-off to the host).
//
// [SECTION] Helpers
// [SECTION] Connecting, joining, errors and the launch
// [SECTION] Page body
// [SECTION] Header button and footer
#include "launcher/launcher_netplay.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_debug.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/recomp_launcher_mods.h"

namespace vor_launcher {

namespace {

// ---- [SECTION] Helpers --------------------------------------------------------------------------------

bool starts_with(const char* text, const char* prefix) {
  // A text shorter than the prefix differs at its terminator, so no length test is needed first.
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The game's player count within 2..8 (2 when it gives none).
int game_seats(const LauncherModel* m) { return m->player_count <= 0 ? 2 : std::clamp(m->player_count, 2, 8); }

// The status for a disc that is not ready for netplay.
void disc_not_ready(LauncherModel* m, const char* fallback) {
  // fallback is the untranslated English text, because T is applied here. The note goes through
  // "%s", so a percent sign in it is shown as it is and not read as a format.
  set_status(m, "%s", m->disc_note[0] ? m->disc_note : T(fallback));
}

// The joined-LAN state after a join of lobby id.
void joined(LauncherModel* m, const char* id, int record_max) {
  // The id itself carries the address of a LAN lobby: "lan:" is four characters, so id + 4 is the
  // bare endpoint, as in "lan:host:7777" giving "host:7777".
  if (starts_with(id, "lan:")) {
    m->lobby_joined_lan = m->np_has_lobby_endpoint = 1;
    std::snprintf(m->np_lobby_endpoint, sizeof m->np_lobby_endpoint, "%s", id + 4);
  } else {
    // Any other id drops the endpoint an earlier LAN join may have left, so the flags and the text
    // agree after either kind of join.
    m->lobby_joined_lan = m->np_has_lobby_endpoint = 0;
    m->np_lobby_endpoint[0] = '\0';
  }
  m->np_lobby_seats = np_seats_for(m, record_max);
}

// The selected lobby's record; false, with the status, when it is gone.
bool fetch_selected(LauncherModel* m, RecompLauncherCNetplayLobby* rec) {
  // The selection is an index into the table's list, and that list can change between the click
  // and this call. The record is therefore read again here and not remembered from the drawn row.
  // A table without list_get ends in the same status as a refused index.
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  std::memset(rec, 0, sizeof *rec);
  if (np->list_get && np->list_get(np->user, m->np_selected_lobby, rec)) return true;
  set_status(m, "%s", T("Selected lobby is no longer available."));
  return false;
}

// Kept per process and not in the model, so a second model finds the settings already loaded
// unless netplay_views_reset runs in between.
struct NetplayState {
  bool network_settings_loaded = false;
  NetplayViewStats stats;
};
NetplayState s_np;

// Pairs a code from the table's last_error with its English message. The message is translated
// when it is shown, so this table can stay constant.
struct ErrorText {
  const char* code;
  const char* message;
};
// np_ingest_last_error compares whole codes, so the order of entries has no effect as long as each
// code appears once. A code without an entry still reaches the player, as "Lobby error: " and the
// code.
constexpr ErrorText kErrorTexts[] = {
    {"password_invalid", "That password can't be used. Use a shorter one without control characters."},
    {"need_players", "Need two players before starting."},
    {"missing_endpoints", "Peer connection info missing — have guests rejoin, then retry Play."},
    {"relay_unavailable",
     "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
    {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
    {"not_host", "Only the host can start the match."},
    {"not_all_ready", "The lobby server is outdated (it has no ready check): retry Play, or update the lobby server."},
    {"connect_timeout_ice", "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
    {"connect_timeout_lan",
     "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
    {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
    {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
    {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
    {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
    {"version_mismatch", "Game version does not match the lobby."},
    {"game_mismatch", "This lobby is for a different game."},
    {"peer_needs_mods",
     "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
    {"need_mods", "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
    {"mod_offer_too_large", "Too many mods installed to announce to the lobby. Remove some and try again."},
};

}  // namespace

NetplayViewStats& netplay_view_stats() { return s_np.stats; }

// Assigning a fresh state also clears network_settings_loaded, so the next page frame reads the
// settings file again. The Host Lobby error line is kept outside s_np and has to be emptied
// separately.
void netplay_views_reset() {
  s_np = NetplayState{};
  np_host_create_status()[0] = '\0';
}

// ---- [SECTION] Connecting, joining, errors and the launch ------------------------------------------------

bool np_live(const LauncherModel* m) { return m && m->offer_netplay == 1 && m->netplay; }

// The port is found by a trial bind whose socket is closed again, so the text names a port that
// was free at that moment and holds nothing. Both join functions ask for it directly before the
// join call.
bool np_reserve_guest_bind(LauncherModel* m, char (&bind)[64]) {
  if (launcher_udp_prepare_guest_bind(bind, sizeof bind) == 0) return true;
  set_status(m, "%s", T("No free UDP port near 7778. Try again."));
  return false;
}

// A record's maximum of 0 or 1 counts as not given. With a game for 4 players, 0 gives 4, 6 stays
// 6 and 12 is cut to 8.
int np_seats_for(const LauncherModel* m, int record_max) {
  return record_max >= 2 ? std::min(record_max, 8) : game_seats(m);
}

// The name is handed over before the connect call. connected is read once, before connecting, so
// the status tells the state at the start of the call. The list is requested even while the
// connection is still being made.
void np_connect_and_list(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (m->settings.player_name[0] && np->set_player_name) np->set_player_name(np->user, m->settings.player_name);
  const bool connected = yes(np->connected, np->user);
  if (!connected && !yes(np->connecting, np->user) && np->connect) np->connect(np->user);
  if (np->request_list) np->request_list(np->user);
  // From here on np_page_begin no longer connects by itself on each frame.
  m->netplay_online_started = 1;
  if (!connected) set_status(m, "%s", T("Connecting to lobby server…"));
}

// The selection is a list position, and after a new list the same number could mean another lobby,
// so it is dropped.
void np_refresh(LauncherModel* m) {
  if (!np_live(m)) return;
  np_connect_and_list(m);
  m->np_selected_lobby = -1;
}

// Shared by the row's double click and its Join button. Both set np_selected_lobby first, because
// the lobby is not passed as an argument.
void np_join_selected(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (m->np_selected_lobby < 0) {
    set_status(m, "%s", T("Select a lobby from the server list."));
    return;
  }
  RecompLauncherCNetplayLobby rec;
  if (!fetch_selected(m, &rec)) return;
  // A locked lobby is not joined here. The flag makes draw_netplay_page open the password prompt,
  // whose Join button runs np_join_with_password on the same selection. The old password is wiped
  // so the prompt starts empty.
  if (rec.has_password) {
    m->np_lobby_password[0] = '\0';
    m->np_join_prompt_open = 1;
    return;
  }
  if (!np->join) return;
  char bind[64];
  if (!np_reserve_guest_bind(m, bind)) return;
  // field_copy takes an output exactly one byte larger than the field, and another size does not
  // compile. The extra byte holds the terminator when the id fills its field.
  char id[sizeof rec.id + 1];
  field_copy(id, rec.id);
  const int rc = np->join(np->user, id, "", bind);
  // -3 is told apart from the other failures because the remedy differs: an online host has to be
  // joined from the list. Any other non-zero result gets the general text.
  if (rc == -3) {
    set_status(m, "%s", T("No LAN/Direct IP lobby at that address. If the host is online, join from the server list."));
  } else if (rc != 0) {
    set_status(m, "%s", T("Could not join lobby."));
  } else {
    joined(m, id, rec.max_players);
  }
}

// The record is fetched again, since the lobby may have gone while the password was being typed.
// Each failure returns with the prompt still open, and the prompt draws the status line itself, so
// the player sees the reason and can try again.
void np_join_with_password(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  RecompLauncherCNetplayLobby rec;
  if (!fetch_selected(m, &rec)) return;
  if (!np->join) return;
  char bind[64];
  if (!np_reserve_guest_bind(m, bind)) return;
  char id[sizeof rec.id + 1];
  field_copy(id, rec.id);
  const int rc = np->join(np->user, id, m->np_lobby_password, bind);
  if (rc == -3) {
    // Unlike the join without a password, this one also gives -2 a text of its own, for a wrong
    // password.
    set_status(m, "%s", T("No LAN/Direct IP lobby at that address."));
  } else if (rc == -2) {
    set_status(m, "%s", T("Incorrect password."));
  } else if (rc != 0) {
    set_status(m, "%s", T("Could not join lobby."));
  } else {
    joined(m, id, rec.max_players);
    // Only a successful join closes the prompt from here. The status is emptied too, or the
    // message of an earlier failed try would stay on the page.
    m->np_join_prompt_open = 0;
    m->netplay_status[0] = '\0';
  }
}

// Two codes reopen the dialog where the player can correct the rejected text; the others become a
// status line. An empty or null error leaves everything as it was, including the current status.
void np_ingest_last_error(LauncherModel* m, const RecompLauncherCNetplayCallbacks* np) {
  if (!m || !np || !np->last_error) return;
  const char* raw = np->last_error(np->user);
  if (!raw || !raw[0]) return;
  // The code is copied before anything is changed, so the handling below does not depend on the
  // table's own text. A longer code is cut to 95 characters.
  char code[96];
  std::snprintf(code, sizeof code, "%s", raw);
  if (std::strcmp(code, "name_rejected") == 0) {
    // The rejected name is removed from the settings as well as from the edit field, so it is not
    // sent again by the next np_connect_and_list. Setting np_name_auto_opened keeps np_page_begin
    // from opening the dialog a second time once it is closed.
    m->settings.player_name[0] = '\0';
    m->np_player_name[0] = '\0';
    m->np_name_open = m->np_name_auto_opened = 1;
    std::snprintf(m->np_name_error, sizeof m->np_name_error, "%s",
                  T("That name can't be used. Please pick another one."));
  } else if (std::strcmp(code, "lobby_name_rejected") == 0) {
    m->np_host_open = 1;
    std::snprintf(m->np_lobby_name_error, sizeof m->np_lobby_name_error, "%s",
                  T("That lobby name can't be used. Please rename the lobby."));
  } else {
    const char* message = nullptr;
    for (const ErrorText& e : kErrorTexts)
      if (std::strcmp(code, e.code) == 0) message = e.message;
    // The unknown-code text is itself the format, so its translation must keep exactly one %s. The
    // known messages are passed as an argument and may contain anything.
    if (message)
      set_status(m, "%s", T(message));
    else
      set_status(m, T("Lobby error: %s"), code);
  }
  // Cleared after handling, whichever branch ran. Without this the same error would be taken again
  // on the next frame and would reopen a dialog the player had just closed.
  if (np->clear_last_error) np->clear_last_error(np->user);
}

// The steps run in a fixed order: take the launch record, apply the lobby's mods, then hand over.
// Nothing is written to the settings or the result until the mods are in place.
void np_try_launch(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (!np->fill_launch) return;
  RecompLauncherCNetplayLaunch rec;
  // Zeroed so that pending reads as 0 if the table does not fill it in.
  std::memset(&rec, 0, sizeof rec);
  if (!np->fill_launch(np->user, &rec) || !rec.pending) return;
  const RecompLauncherCModProvider* p = m->mods;
  // A missing provider or commit slot counts as nothing to apply. On failure the launch is not
  // cleared here, so np_service comes back to it while the table still reports it as pending.
  if (p && p->commit_netplay && !p->commit_netplay(p->user, m->rom_path)) {
    const char* err = p->error ? p->error(p->user) : nullptr;
    const bool has = err && err[0];
    std::snprintf(m->mods_status, sizeof m->mods_status, "%s", has ? err : T("The mod operation failed."));
    set_status(m, T("Cannot start: %s"), has ? err : T("this lobby's mods could not be applied on this machine."));
    return;
  }
  // The record must be stored before the result is set, because a non-zero result ends the page's
  // drawing and stands for the launch.
  m->settings.netplay = rec;
  if (np->clear_launch_pending) np->clear_launch_pending(np->user);
  m->result = 1;
}

// The pump comes first so that the errors and launches it brings in are handled in the same call.
// Errors are taken before the launch, so a failed mod step writes its status last and is the one
// shown.
void np_service(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (np->pump) np->pump(np->user);
  np_ingest_last_error(m, np);
  if (yes(np->launch_pending, np->user)) np_try_launch(m);
  if (yes(np->connected, np->user)) {
    if (starts_with(m->netplay_status, "Connecting")) m->netplay_status[0] = '\0';
  } else if (!yes(np->connecting, np->user) && m->netplay_online_started &&
             starts_with(m->netplay_status, "Connecting")) {
    set_status(m, "%s", T("Could not reach lobby server."));
  }
}

void np_page_begin(LauncherModel* m) {
  if (!np_live(m)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (!s_np.network_settings_loaded) {
    // Set before the read, so a missing file is not looked for again on each frame.
    s_np.network_settings_loaded = true;
    // The URL has to reach the table before the automatic connect further down. If the file gives
    // no URL, the call is skipped and the table keeps the one it has.
    if (np_read_network_settings(m, kNpNetworkSettingsPath) && np->set_lobby_url)
      np->set_lobby_url(np->user, m->np_lobby_url);
    np_refresh_host_ip(m);
  }
  // The dialog opens by itself once. A player who closes it without a name is not asked again on
  // the next frame, since np_name_auto_opened stays set.
  if (!m->settings.player_name[0] && !m->np_name_open && !m->np_name_auto_opened)
    m->np_name_open = m->np_name_auto_opened = 1;
  if (!m->netplay_online_started) {
    np_connect_and_list(m);
    m->np_selected_lobby = -1;
  }
}

// An empty name becomes "Unnamed lobby", and the tags follow the name: "Room" with a password
// gives "Room  [locked]".
void np_lobby_row_text(const RecompLauncherCNetplayLobby& rec, NpLobbyRowText* out) {
  char name[sizeof rec.name + 1];
  field_copy(out->country, rec.country);
  field_copy(name, rec.name);
  const char* tag = rec.kind == 1 ? (rec.has_password ? "  [VOR-Oruv] [locked]" : "  [VOR-Oruv]")
                                  : (rec.has_password ? "  [locked]" : "");
  std::snprintf(out->name, sizeof out->name, "%s%s", name[0] ? name : T("Unnamed lobby"), tag);
  std::snprintf(out->players, sizeof out->players, "%d/%d", rec.players, rec.max_players);
  // Both conditions are needed: a lobby that allows spectators but has room for 0 shows "No",
  // while one with 4 places and 1 taken shows "1/4".
  out->spectators_dim = !(rec.spectators_allowed && rec.max_spectators > 0);
  if (out->spectators_dim)
    std::snprintf(out->spectators, sizeof out->spectators, "%s", T("No"));
  else
    std::snprintf(out->spectators, sizeof out->spectators, "%d/%d", rec.spectator_count, rec.max_spectators);
  // Only a negative latency counts as unknown; 0 is a real value and shows as "0 ms".
  out->latency_dim = rec.latency_ms < 0;
  if (out->latency_dim)
    std::snprintf(out->latency, sizeof out->latency, "%s", "—");
  else
    std::snprintf(out->latency, sizeof out->latency, "%d ms", rec.latency_ms);
}

// The panel and its gap take 320, so from a width of 880 upward the lobby list keeps at least 560.
// draw_online_panel calls both slots without a null test and relies on this check.
bool np_players_panel_shown(const LauncherModel* m, float width) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  return np && np->online_player_count && np->online_player_get && width >= 880.0f;
}

// The three chat slots are tested here because the forwarding functions below call them unchecked.
// Unlike the players panel, the chat also needs a live connection.
bool np_chat_shown(const LauncherModel* m) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  return np && np->server_chat_send && np->server_chat_count && np->server_chat_get && np->connected &&
         np->connected(np->user);
}

// The chat's 230, the gap and 2 spare units are taken off. A height of 600 with spacing 8 gives
// 600 - 230 - 16 - 2 = 352. At 430 or less the list keeps the whole height, and draw_netplay_page
// leaves out the chat by the same limit, so the two must change together.
float np_lobby_panel_height(float height, float spacing_y, bool chat) {
  if (!chat || height <= 430.0f) return height;
  return height - 230.0f - std::max(10.0f, 2.0f * spacing_y) - 2.0f;
}

// ---- [SECTION] Page body ------------------------------------------------------------------------------

namespace {

// Moves the cursor down by half the free height: a 16 high line in a 32 high row starts 8 lower. A
// line taller than the row stays at the top. A null colour means the style's normal text colour.
void centred_text(float row_h, const ImVec4* colour, const char* text) {
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + std::max(0.0f, (row_h - ImGui::GetTextLineHeight()) * 0.5f));
  if (colour)
    ImGui::TextColored(*colour, "%s", text);
  else
    ImGui::TextUnformatted(text);
}

void draw_lobby_rows(LauncherModel* m, const LauncherTheme* t) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  constexpr float kRow = 32.0f;
  const ImVec4 dim = v4(t->text_muted);
  const int count = np->list_count ? np->list_count(np->user) : 0;
  if (count < 1) {
    ImGui::TableNextRow(0, kRow);
    ImGui::TableSetColumnIndex(0);
    centred_text(kRow, nullptr, T("No lobbies yet - host one."));
    for (int c = 1; c < 5; c++) ImGui::TableSetColumnIndex(c);
    return;
  }
  const bool disc_ok = launcher_model_netplay_disc_ok(m) != 0;
  for (int i = 0; i < count; i++) {
    RecompLauncherCNetplayLobby rec;
    std::memset(&rec, 0, sizeof rec);
    // A refused record leaves out its row but not its index, so i remains the list position that
    // the selection and the join use.
    if (!np->list_get || !np->list_get(np->user, i, &rec)) continue;
    ImGui::PushID(i);
    ImGui::TableNextRow(0, kRow);
    ImGui::TableSetColumnIndex(0);
    // Saved before the Selectable moves the cursor on; the name and the Join button are placed
    // from it.
    const float row_y = ImGui::GetCursorPosY();
    // The Selectable covers the whole row, and AllowOverlap lets the Join button drawn on top of
    // it later still receive the mouse. The id is the same text in each row and is made unique by
    // PushID.
    if (ImGui::Selectable("##lobby_row", m->np_selected_lobby == i,
                          ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowOverlap |
                              ImGuiSelectableFlags_AllowDoubleClick,
                          ImVec2(0, kRow))) {
      m->np_selected_lobby = i;
      // The old message is emptied before the join, which may write a new one.
      m->netplay_status[0] = '\0';
      if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) np_join_selected(m);
    }
    // Goes back onto the Selectable's line, so the flag and name are drawn over it.
    ImGui::SameLine(0.0f, 0.0f);
    NpLobbyRowText row;
    np_lobby_row_text(rec, &row);
    const float text_y = row_y + std::max(0.0f, (kRow - ImGui::GetTextLineHeight()) * 0.5f);
    ImGui::SetCursorPosY(text_y);
    np_draw_country_flag(t, row.country);
    // Set again so the name's height does not depend on where the flag drawing left the cursor.
    ImGui::SetCursorPosY(text_y);
    ImGui::TextUnformatted(row.name);
    ImGui::TableSetColumnIndex(1);
    centred_text(kRow, nullptr, row.players);
    ImGui::TableSetColumnIndex(2);
    centred_text(kRow, row.spectators_dim ? &dim : nullptr, row.spectators);
    ImGui::TableSetColumnIndex(3);
    centred_text(kRow, row.latency_dim ? &dim : nullptr, row.latency);
    ImGui::TableSetColumnIndex(4);
    const float cell_w = ImGui::GetContentRegionAvail().x;
    // Centres the 64 by 24 button: a cell 80 wide leaves 8 on each side, and the 32 high row
    // leaves 4 above and below.
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + std::max(0.0f, (cell_w - 64.0f) * 0.5f), row_y + 4.0f));
    ImGui::BeginDisabled(!disc_ok);
    if (ImGui::Button(T("Join"), ImVec2(64, 24))) {
      m->np_selected_lobby = i;
      m->netplay_status[0] = '\0';
      np_join_selected(m);
    }
    ImGui::EndDisabled();
    // A disabled button reports neither hover nor click by default. The flag restores the hover,
    // and the click is tested by hand, so the player learns why joining is not possible. This must
    // directly follow the button, as it asks about the last item.
    if (!disc_ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("%s", m->disc_note[0] ? m->disc_note : T("Mount the supported .cue dump before joining."));
      if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        m->np_selected_lobby = i;
        disc_not_ready(m, "Mount the supported .cue dump before joining.");
      }
    }
    ImGui::PopID();
  }
}

void draw_lobby_panel(LauncherModel* m, const LauncherTheme* t, float width, float height) {
  ImGui::BeginChild("netplay_lobbies", ImVec2(width, height));
  ImGui::TextColored(v4(t->link), "%s", T("LOBBIES"));
  if (m->netplay_status[0]) ImGui::TextColored(v4(t->warning), "%s", m->netplay_status);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(14, 3));
  // EndTable belongs only to a BeginTable that returned true, while PopStyleVar and EndChild have
  // to run either way.
  if (ImGui::BeginTable("netplay_lobby_table", 5,
                        ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH)) {
    ImGui::TableSetupColumn(T("Lobby"), ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn(T("Players"), ImGuiTableColumnFlags_WidthFixed, 64);
    ImGui::TableSetupColumn(T("Spectators"), ImGuiTableColumnFlags_WidthFixed, 82);
    ImGui::TableSetupColumn(T("Latency"), ImGuiTableColumnFlags_WidthFixed, 64);
    ImGui::TableSetupColumn(T("Join"), ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableHeadersRow();
    draw_lobby_rows(m, t);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

// May only be called when np_players_panel_shown is true. Its width of 300 and the 20 gap make up
// the 320 that draw_netplay_page takes from the lobby list.
void draw_online_panel(LauncherModel* m, const LauncherTheme* t, float height) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  constexpr float kRow = 26.0f;
  const ImVec4 dim = v4(t->text_muted);
  ImGui::BeginChild("netplay_online", ImVec2(300, height));
  ImGui::TextColored(v4(t->link), "%s", T("PLAYERS ONLINE"));
  const int count = np->online_player_count(np->user);
  ImGui::SameLine();
  ImGui::TextColored(dim, "%d", count);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Players on the lobby server for this game."));
  if (count < 1) {
    ImGui::TextColored(dim, "%s", T("Nobody else is online for this game."));
  } else {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
    if (ImGui::BeginTable("netplay_online_table", 2, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
      ImGui::TableSetupColumn(T("Player"), ImGuiTableColumnFlags_WidthStretch);
      ImGui::TableSetupColumn(T("Where"), ImGuiTableColumnFlags_WidthFixed, 72);
      for (int i = 0; i < count; i++) {
        RecompLauncherCNetplayOnlinePlayer rec;
        std::memset(&rec, 0, sizeof rec);
        if (!np->online_player_get(np->user, i, &rec)) continue;
        ImGui::PushID(i);
        ImGui::TableNextRow(0, kRow);
        ImGui::TableSetColumnIndex(0);
        // The name is first terminated in a buffer one byte wider than its field, then turned into
        // display text, which is limited to 96 bytes.
        char country[sizeof rec.country + 1], name_in[sizeof rec.name + 1], name[96];
        field_copy(country, rec.country);
        field_copy(name_in, rec.name);
        emoji_display(name_in[0] ? name_in : T("Player"), name, sizeof name);
        const float y = ImGui::GetCursorPosY() + std::max(0.0f, (kRow - ImGui::GetTextLineHeight()) * 0.5f);
        ImGui::SetCursorPosY(y);
        np_draw_country_flag(t, country);
        if (rec.is_self) {
          ImGui::TextColored(v4(t->link), "%s", name);
          ImGui::SameLine(0.0f, 4.0f);
          ImGui::TextColored(dim, "%s", T("(you)"));
        } else {
          ImGui::TextUnformatted(name);
        }
        ImGui::TableSetColumnIndex(1);
        if (!rec.in_lobby) {
          centred_text(kRow, &dim, T("Browsing"));
        } else {
          const ImVec4 colour = rec.hosting ? v4(t->success) : v4(t->text);
          centred_text(kRow, &colour, rec.hosting ? T("Hosting") : T("In lobby"));
          char lobby_in[sizeof rec.lobby_name + 1], lobby[96];
          field_copy(lobby_in, rec.lobby_name);
          // The hover test refers to the text centred_text has just drawn, so no other item may be
          // drawn in between.
          if (lobby_in[0] && ImGui::IsItemHovered()) {
            emoji_display(lobby_in, lobby, sizeof lobby);
            ImGui::SetTooltip("%s", lobby);
          }
        }
        ImGui::PopID();
      }
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  }
  ImGui::EndChild();
}

// The chat panel passes back its own user pointer, which here is the callback table itself. These
// three functions unwrap it and call the slot with the table's own user value.
int server_chat_send(void* u, const char* text) {
  const auto* np = static_cast<const RecompLauncherCNetplayCallbacks*>(u);
  return np->server_chat_send(np->user, text);
}
int server_chat_count(void* u) {
  const auto* np = static_cast<const RecompLauncherCNetplayCallbacks*>(u);
  return np->server_chat_count(np->user);
}
int server_chat_get(void* u, int index, RecompLauncherCNetplayChatMessage* out) {
  const auto* np = static_cast<const RecompLauncherCNetplayCallbacks*>(u);
  return np->server_chat_get(np->user, index, out);
}

}  // namespace

void draw_netplay_page(LauncherModel* m, const LauncherTheme* t) {
  if (!np_live(m)) return;
  np_page_begin(m);
  np_service(m);
  if (m->view != 3 || m->result != 0) return;  // the service joined a lobby or launched

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const bool players = np_players_panel_shown(m, avail.x);
  const bool chat = np_chat_shown(m);
  const float spacing_y = ImGui::GetStyle().ItemSpacing.y;
  const float lobby_h = np_lobby_panel_height(avail.y, spacing_y, chat);
  const float lobby_w = players ? avail.x - 320.0f : avail.x;
  NetplayViewStats& st = s_np.stats;
  st.players_panel = players;
  // np_chat_shown does not look at the height, so the limit of np_lobby_panel_height is applied
  // again here and where the chat is drawn.
  st.chat_panel = chat && avail.y > 430.0f;
  st.lobby_panel_h = lobby_h;

  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  const ImVec2 top = ImGui::GetCursorPos();
  draw_lobby_panel(m, t, lobby_w, lobby_h);
  if (players) {
    // Placed from the saved corner, because the lobby panel has left the cursor below itself.
    ImGui::SetCursorPos(ImVec2(top.x + lobby_w + 20.0f, top.y));
    draw_online_panel(m, t, lobby_h);
  }
  if (chat && avail.y > 430.0f) {
    ImGui::SetCursorPos(ImVec2(top.x, top.y + lobby_h));
    // ImGui adds one item spacing after the dummy, so that much is taken off here. With spacing 8
    // the dummy is 8 high and the whole gap 16, as np_lobby_panel_height reckoned.
    ImGui::Dummy(ImVec2(0, std::max(10.0f, 2.0f * spacing_y) - spacing_y));
    ImGui::BeginChild("netplay_server_chat", ImVec2(avail.x, 230));
    ChatPanelIo io;
    io.user = m->netplay;
    io.send = server_chat_send;
    io.count = server_chat_count;
    io.get = server_chat_get;
    draw_chat_panel(m, t, io, "server_chat", T("SERVER CHAT"), T("No messages yet. Say hello!"),
                    T("Message everyone online…"), T("Server chat is not available right now."), m->np_chat_edit,
                    sizeof m->np_chat_edit, &m->np_chat_seen, &m->np_chat_refocus);
    ImGui::EndChild();
  }
  // Popped before the password prompt, so the transparent background applies to the page's panels
  // alone.
  ImGui::PopStyleColor();

  // The Join Lobby password prompt.
  if (m->np_join_prompt_open && !ImGui::IsPopupOpen("Join Lobby")) {
    // np_join_prompt_open decides and the popup follows it: it is opened when the flag is set and
    // no such popup is open yet.
    ImGui::OpenPopup("Join Lobby");
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  }
  if (ImGui::BeginPopupModal("Join Lobby", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted(T("Password"));
    ImGui::InputText("##join_password", m->np_lobby_password, sizeof m->np_lobby_password,
                     ImGuiInputTextFlags_Password);
    if (m->netplay_status[0]) ImGui::TextColored(v4(t->warning), "%s", m->netplay_status);
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) m->np_join_prompt_open = 0;
    ImGui::SameLine();
    if (ImGui::Button(T("Join"), ImVec2(120, 0))) np_join_with_password(m);
    // Cancel and a successful join both just clear the flag, and this one line closes the popup
    // for either. It has to run between BeginPopupModal and EndPopup.
    if (!m->np_join_prompt_open) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}

// ---- [SECTION] Header button and footer ---------------------------------------------------------------

void draw_netplay_name_button(LauncherModel* m, const LauncherTheme*) {
  if (!np_live(m)) return;
  const char* label = m->settings.player_name[0] ? m->settings.player_name : T("Set player name");
  char id[96];
  std::snprintf(id, sizeof id, "%s###np_name_button", label);  // one id whatever the name
  if (ImGui::Button(id, ImVec2(170, 34))) np_open_player_name(m);
}

void draw_netplay_footer(LauncherModel* m, const LauncherTheme*) {
  if (!np_live(m)) return;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorPos();
  // The buttons only record the choice, and the switch at the end runs it. Both layouts share that
  // code, and no action runs inside the menu's popup or child window.
  int action = -1;  // 0 host, 1 network settings, 2 refresh, 3 join direct
  s_np.stats.footer_menu = width < 708.0f;
  // The three left buttons end at 380 + 120 = 500 and Join Direct needs 190 at the right edge. At
  // 708 it starts at 518, which leaves a gap of 18.
  if (width >= 708.0f) {
    if (ImGui::Button(T("Host Lobby"), ImVec2(190, 46))) action = 0;
    ImGui::SetCursorPos(ImVec2(at.x + 200.0f, at.y));
    if (ImGui::Button(T("Network Settings"), ImVec2(170, 46))) action = 1;
    ImGui::SetCursorPos(ImVec2(at.x + 380.0f, at.y));
    if (ImGui::Button(T("Refresh"), ImVec2(120, 46))) action = 2;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Reload server lobbies and rescan LAN/Direct IP"));
    ImGui::SetCursorPos(ImVec2(at.x + width - 190.0f, at.y));
    if (ImGui::Button(T("Join Direct"), ImVec2(190, 46))) action = 3;
  } else {
    if (ImGui::Button(T("Actions##np_footer"), ImVec2(160, 46))) ImGui::OpenPopup("##netplay_footer_menu");
    if (ImGui::BeginPopup("##netplay_footer_menu")) {
      ImGui::BeginChild("##np_footer_scroll", ImVec2(220, 168));
      if (ImGui::Selectable(T("Host Lobby"))) action = 0;
      if (ImGui::Selectable(T("Network Settings"))) action = 1;
      if (ImGui::Selectable(T("Refresh"))) action = 2;
      if (ImGui::Selectable(T("Join Direct"))) action = 3;
      ImGui::EndChild();
      // The entries sit in a child window, where a Selectable does not close the surrounding popup
      // by itself.
      if (action >= 0) ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
  }
  switch (action) {
    case 0: np_host_lobby_action(m); break;
    case 1: np_open_network_settings(m); break;
    case 2: np_refresh(m); break;
    case 3: m->np_direct_open = 1; break;
    default: break;
  }
}

}  // namespace vor_launcher

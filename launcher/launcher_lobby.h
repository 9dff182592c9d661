// Internal header of the launcher's Lobby page (the waiting room of a lobby
// the player hosts or joined) and its Lobby Mods dialog: the per-frame seat
// snapshot, the operations of its buttons and drops (each callable without
// a frame, so tests drive them directly) and the drawing functions the page
// router calls. Only launcher/ and tests/launcher/ include it. Launcher
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_model.h"
#include "launcher/recomp_launcher.h"

namespace vor_launcher {

// ---- Seats (launcher_lobby.cpp) -------------------------------------------------------------------------

// The lobby as one frame sees it: players' seats, spectator seats and who
// still has to get ready. Member names are terminated within their fields.
struct LobbySnapshot {
  RecompLauncherCNetplayMember seats[8];
  uint8_t occupied[8];
  RecompLauncherCNetplayMember spectators[4];
  uint8_t spectator_occupied[4];
  int seat_count;      // 2..8
  int spectator_count; // 0..4
  int spectator_base;  // slot number of spectator seat 0
  int seated;
  int not_ready;
  char not_ready_names[160];  // joined by ", "
  uint8_t local_is_host;
  uint8_t linked_consoles;  // a VOR-Oruv lobby (two linked consoles)
};

// Fills snap (zeroed first) from the table.
void np_lobby_snapshot(LauncherModel* model, const RecompLauncherCNetplayCallbacks* table, LobbySnapshot* snap);

// The local player may bring its slot-1 card: the card is switched on, and
// it has no path, was not inspected, or was found present.
bool lobby_memcard_eligible(const LauncherModel* model);

// The automatic input delay for the highest peer latency, and the rollback
// prediction that goes with a delay.
int lobby_auto_delay(bool rollback, int latency_ms);
int lobby_auto_prediction(int delay);

// The host's PLAY: enabled with two seated and nobody not ready; pressing
// pushes rollback, delay and prediction, readies and asks to start.
bool lobby_play_enabled(const LobbySnapshot& snap);
void lobby_play(LauncherModel* model);

// P2's memory-card toggle: whether P2's card is in for the match, who may
// click it, and its tooltip (the local player's view).
struct LobbyP2Card {
  bool active;
  bool clickable;
  char tooltip[400];
};
LobbyP2Card lobby_p2_card(const LauncherModel* model, const LobbySnapshot& snap);
void lobby_p2_card_click(LauncherModel* model, const LobbySnapshot& snap);
// The BIOS agreement line (0 none, 1 OpenBIOS chosen, 2 everyone has
// SCPH-1001, 3 someone lacks it).
int lobby_bios_line(const LauncherModel* model, const LobbySnapshot& snap);

// A seat row dropped on the row of slot target (the payload's source slot).
void lobby_drop(LauncherModel* model, const LobbySnapshot& snap, int source_slot, int target_slot);

// Leave Lobby: the lobby's view state cleared, leave called, back to the
// Netplay page.
void lobby_leave(LauncherModel* model);

// The match settings read from the adapter into the model (the host once
// per opening of Lobby Settings, guests every frame).
void lobby_read_match_settings(LauncherModel* model, bool lan);
// The public address of the room, asked once per process.
const char* lobby_public_address(LauncherModel* model);

// The Lobby Settings' room text for an online lobby: the default URL, the
// URL buffer, or "lobby server".
const char* lobby_server_text(const LauncherModel* model);
// The LAN address and port of the joined endpoint ("7777" without one).
void lobby_lan_fields(const LauncherModel* model, char (&ip)[64], char (&port)[64]);

// A read-only text field whose text can be selected and copied.
void np_copyable_readonly_input(const char* id, char* text, size_t size, const LauncherTheme* theme);

// Begins the modal while *open_flag is set (its close box clears the flag)
// and closes it once the flag clears; true when its body is to be drawn
// (then end it with ImGui::EndPopup). width 0: sized to the content.
bool lobby_begin_modal(const char* name, uint8_t* open_flag, float width);

// Swap requests: declined for 30 s after "Keep my seat".
void lobby_decline_swaps(double now);
bool lobby_declining(double now);
int lobby_decline_seconds_left(double now);

// What tests read of the page's frames, and the process-wide state they reset.
struct LobbyViewStats {
  int public_ip_fetches = 0;  // external_ip asked
};
LobbyViewStats& lobby_view_stats();
void lobby_views_reset();

// ---- Lobby Mods (launcher_lobby_mods.cpp) ------------------------------------------------------------

void draw_lobby_mods(LauncherModel* model, const LauncherTheme* theme);
// The host's tick of one feature: feature_enable, then announce_lobby_mods
// on success; the provider's error into the mods status otherwise.
void lobby_mods_set_feature(LauncherModel* model, const char* package_id, const char* feature_id, bool enabled);
// The guest's download of one plan item and of all missing ones.
void lobby_mods_download(LauncherModel* model, int index, const char* name);
void lobby_mods_download_all(LauncherModel* model);
// The row detail of a plan item: "download failed", the note, "not installed" or "".
const char* lobby_mod_detail(const RecompLauncherCNetplayModPlanItem& item, int progress);

}  // namespace vor_launcher

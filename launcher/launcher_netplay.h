// Internal header of the launcher's Netplay page, its dialogs, the network
// settings file and the emoji text of names and chat: the operations the
// page's buttons run (each callable without a frame, so tests drive them
// directly) and the drawing functions the page router calls. Only
// launcher/ and tests/launcher/ include it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "launcher/launcher_model.h"
#include "launcher/launcher_text.h"
#include "launcher/recomp_launcher.h"

struct ImGuiInputTextCallbackData;

namespace vor_launcher {

// A query slot of the netplay table: null counts as "no".
inline bool yes(int (*fn)(void*), void* user) { return fn && fn(user) != 0; }

// The netplay status line (the pages' and dialogs' one message).
inline void set_status(LauncherModel* m, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(m->netplay_status, sizeof m->netplay_status, fmt, ap);
  va_end(ap);
}

// A text field of a record another machine filled, read within its width
// (a name filling all its bytes has no terminator): copied into out, which
// holds N + 1 bytes.
template <size_t N>
void field_copy(char (&out)[N + 1], const char (&field)[N]) {
  const size_t n = strnlen(field, N);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// ---- Emoji text and the chat panel (launcher_emoji_text.cpp) ---------------------------------------

constexpr size_t kEmojiTextMax = 1023;  // restored text, without the terminator

// The inverse of emoji_display: glyph characters back to their sequences
// (at most 1023 bytes plus the terminator).
void emoji_restore(const char* text, char* out, size_t capacity);
// A field's text restored and converted again, and where the cursor lands
// (the text before it converted alike); false when nothing changes.
bool emoji_convert_edit(const char* buf, int cursor, char (&out)[1024], int* new_cursor);
// Edit events of a text field: typed or pasted emoji become glyphs.
int emoji_input_callback(ImGuiInputTextCallbackData* data);

struct ChatPanelIo {
  void* user = nullptr;
  int (*send)(void* user, const char* text) = nullptr;  // 0: accepted
  int (*count)(void* user) = nullptr;
  int (*get)(void* user, int index, RecompLauncherCNetplayChatMessage* out) = nullptr;  // non-zero: filled
};

// Sends the edit buffer: nothing for spaces only; otherwise the trailing
// spaces leave the buffer, the rest from its first non-space is restored
// and sent; 1 sent (buffer cleared), -1 refused (failure text in the
// status line), 0 nothing to send.
int chat_send(LauncherModel* model, const ChatPanelIo& io, const char* failure_text, char* edit, size_t edit_size);
void draw_chat_panel(LauncherModel* model, const LauncherTheme* theme, const ChatPanelIo& io, const char* id,
                     const char* title, const char* empty_text, const char* hint, const char* failure_text,
                     char* edit, size_t edit_size, uint32_t* last_seen, uint8_t* refocus);

// ---- The Netplay page (launcher_netplay.cpp) --------------------------------------------------------

// 1 when the page is live: netplay offered (mode 1) with a table.
bool np_live(const LauncherModel* model);
// A guest's local bind endpoint ("0.0.0.0:" and the first free port of
// 7778..7809); false, with the status, when none is free.
bool np_reserve_guest_bind(LauncherModel* model, char (&bind)[64]);
// Connect unless connected or connecting, ask for the list, set the
// auto-connect flag ("Connecting to lobby server…" while not connected).
void np_connect_and_list(LauncherModel* model);
// Refresh: the same, then no selection.
void np_refresh(LauncherModel* model);
void np_join_selected(LauncherModel* model);
// The Join Lobby prompt's Join, with the typed password.
void np_join_with_password(LauncherModel* model);
void np_ingest_last_error(LauncherModel* model, const RecompLauncherCNetplayCallbacks* table);
void np_try_launch(LauncherModel* model);
// Pump, error codes, launch hand-off and the status tidy (shared with the
// Lobby page).
void np_service(LauncherModel* model);
// The page's per-frame start: the first visit's file read and address
// refresh, the Player Name dialog for an empty name, the auto-connect.
void np_page_begin(LauncherModel* model);
// The lobby's maximum players from a record's maximum (below 2: the game's
// player count within 2..8).
int np_seats_for(const LauncherModel* model, int record_max);
// The texts of one lobby row: the name with its tags, players, spectators
// ("No" dimmed when none) and latency ("—" dimmed when unknown).
struct NpLobbyRowText {
  char country[5];
  char name[96];
  char players[24];
  char spectators[24];
  char latency[24];
  bool spectators_dim, latency_dim;
};
void np_lobby_row_text(const RecompLauncherCNetplayLobby& lobby, NpLobbyRowText* out);
// Layout decisions of the page body.
bool np_players_panel_shown(const LauncherModel* model, float available_width);
bool np_chat_shown(const LauncherModel* model);
float np_lobby_panel_height(float available_height, float item_spacing_y, bool chat);

// ---- Dialogs and the network settings file (launcher_netplay_dialogs.cpp) -------------------------

extern const char* const kNpNetworkSettingsPath;  // "saves/netplay/network settings"

// Reads the file at path into the model (the three keys only); 1 when it
// gave a non-empty lobby URL.
int np_read_network_settings(LauncherModel* model, const char* path);
// Writes the three keys to kNpNetworkSettingsPath (folders made); silent
// on failure.
void np_save_network_settings(LauncherModel* model);
void np_save_network_settings_to(LauncherModel* model, const char* path);
void np_refresh_host_ip(LauncherModel* model);

// 1 for a decimal port text from 1 to 65535.
bool np_port_text_valid(const char* text);
void np_open_player_name(LauncherModel* model);  // the header button
// Save of Player Name; true when the dialog closed.
bool np_player_name_save(LauncherModel* model);
void np_player_name_cancel(LauncherModel* model);
void np_host_lobby_action(LauncherModel* model);
bool np_create_enabled(const LauncherModel* model);
// Create Lobby; the dialog's error line goes to error (160 bytes).
void np_create_lobby(LauncherModel* model, char* error, size_t error_size);
void np_open_network_settings(LauncherModel* model);
void np_network_settings_save(LauncherModel* model);
void np_network_settings_cancel(LauncherModel* model);
bool np_join_direct_enabled(const LauncherModel* model);
void np_join_direct(LauncherModel* model);
// The Host Lobby dialog's error line (cleared while it is closed).
char* np_host_create_status();

// What tests read of the page's frames, and the process-wide state they
// reset.
struct NetplayViewStats {
  int chat_scrolls = 0;         // times a chat log scrolled to a new message
  bool players_panel = false;   // the last page frame showed players online
  bool chat_panel = false;      // and the server chat
  bool footer_menu = false;     // and the footer as the Actions menu
  float lobby_panel_h = 0.0f;   // the lobby panel's height
};
NetplayViewStats& netplay_view_stats();
void netplay_views_reset();

}  // namespace vor_launcher

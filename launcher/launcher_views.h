// Internal header of the launcher's views: the resources the frame loop
// owns and every page reads (theme, textures, connected gamepads), the
// asset path rule, the page router's entry points, and the drawing points
// of the pages and panels, each defined in its page's own file.
// Only launcher/ and tests/launcher/ include it.
#pragma once

#include <string>

#include "launcher/launcher_input.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"

namespace vor_launcher {

// ---- Shared view resources (launcher_frame.cpp) ---------------------------------------------------

struct ViewResources {
  const LauncherTheme* th = nullptr;  // the running window's theme
  LauncherTexture boxart{}, pad{}, pad_analog{}, pad_digital{}, brand{}, wordmark{};
  LauncherTexture cart[5]{};
  LauncherTexture verdict_ok{}, verdict_warn{}, verdict_bad{}, verdict_none{};
  LauncherTexture memcard{};
  LauncherPadInfo pads[8]{};
  int pad_count = 0;
  bool emoji_atlas_dirty = false;  // a chat sprite waits to be baked
};
ViewResources& views();

// The path for loading an asset: absolute paths (a leading slash or
// backslash, or a drive letter, colon and slash) with backslashes made
// slashes; anything else under the program's folder.
std::string asset(const char* relative);

// ---- Page router (launcher_router.cpp) --------------------------------------------------------------

// One whole frame of the window: backdrop, header, body, footer, modals.
void draw_ui(LauncherModel* model, const LauncherTheme* theme, float window_width, int unused);
// The glowing call-to-action button; true when pressed while enabled.
bool neon_cta(const char* id, const char* label, float width, float height, bool enabled);

struct RouterState {
  bool game_fill_h = false;
  bool save_fill_h = false;
  bool lobby_settings_synced = false;
  // What the last dashboard laid out (for tests): 1 stacked, 2 columns, and
  // the controller area's height in the three-player layout.
  int dashboard_columns = 0;
  float dash_ctrl_height = 0.0f;
};
RouterState& router();

// The first reason PLAY is disabled (the media word in place of %s), and the
// Lobby page's "Mods: ..." header text.
void play_disabled_reason(const LauncherModel* model, char* out, size_t capacity);
void lobby_mods_text(const LauncherModel* model, char* out, size_t capacity);

// ---- Pages and panels -------------------------------------------------------------------------------------

void panel_game_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_controller_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_identity_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_save_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_tpak_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_video_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_audio_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_input_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_system_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_solar_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_hotkeys_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_controller_config_draw(LauncherModel* model, const LauncherTheme* theme);

// Page bodies: Settings (1), Assist Tools (5), Credits (6), Netplay (3),
// Mods (4), Lobby (7).
void draw_settings_page(LauncherModel* model, const LauncherTheme* theme);
void draw_assist_page(LauncherModel* model, const LauncherTheme* theme);
void draw_credits_page(LauncherModel* model, const LauncherTheme* theme);
void draw_netplay_page(LauncherModel* model, const LauncherTheme* theme);
void draw_mods(LauncherModel* model, const LauncherTheme* theme);
void draw_lobby(LauncherModel* model, const LauncherTheme* theme);
// The Netplay page's player-name button in the header, its footer actions,
// the Lobby page's footer and the netplay dialogs.
void draw_netplay_name_button(LauncherModel* model, const LauncherTheme* theme);
void draw_netplay_footer(LauncherModel* model, const LauncherTheme* theme);
void draw_lobby_footer(LauncherModel* model, const LauncherTheme* theme);
void draw_netplay_dialogs(LauncherModel* model, const LauncherTheme* theme);
// The setup wizard with its progress modal, and the built-in file picker.
void draw_setup_wizard(LauncherModel* model, const LauncherTheme* theme);
void draw_builtin_picker(LauncherModel* model, const LauncherTheme* theme);
// A controller button's short name ("select" for the Back button).
const char* settings_pad_button_label(int button);
// UTF-8 text with emoji sequences turned into the atlas's glyph characters.
void emoji_display(const char* text, char* out, size_t capacity);

// Draws a two-letter country code: the flag (as regional indicators the
// emoji glyphs show) or "[XY]" dimmed.
void np_draw_country_flag(const LauncherTheme* theme, const char* code);
// What np_draw_country_flag draws: 0 nothing, 1 the flag's regional
// indicators (8 bytes), 2 "[XY]"; the text goes to out (at least 16 bytes).
int country_flag_text(const char* code, char* out, size_t capacity);

}  // namespace vor_launcher

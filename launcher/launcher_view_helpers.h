// Drawing helpers every launcher page shares (section headings, settings
// labels, marks, key/value rows, fitted images, text shortened at the
// left), the file-picker front that every "Browse" for a game, BIOS or
// toolchain goes through, and the launcher's own file browser for hosts
// without a desktop file dialog. Only launcher/ and tests/launcher/
// include it. Launcher thread only; the drawing functions run inside one
// UI frame.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "imgui.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_text.h"

namespace vor_launcher {

// A theme colour as ImGui takes it.
inline ImVec4 v4(const float (&c)[4]) { return ImVec4(c[0], c[1], c[2], c[3]); }

// ---- Shared drawing helpers (launcher_view_helpers.cpp) ---------------------------------------------

// A small section heading: an accent bar, then the translated text in
// letter-spaced capitals (plain ASCII), in the theme's highlight colour.
void eyebrow(const char* text);
// A settings label in text_dim aligned to the frame padding; the control
// then starts column_x pixels right of the label's start (column_x > 0), or
// follows the label after the theme's spacing.
void row_label(const char* label, const LauncherTheme* theme, float column_x);
// The text itself when it fits max_width; otherwise "…" and the longest
// tail that fits; "…" alone when none fits or the text has fewer than two
// characters. The result is cut to capacity; returns buf.
char* elide_left(const char* text, float max_width, char* buf, size_t capacity);
// A check mark (ok) or a cross one text line high, in ok or warn.
void state_mark(bool ok, const LauncherTheme* theme);
// One row of a three-column key/value table: the label in text_dim, the
// value untranslated, and a state_mark when show_mark.
void kv_row(const char* label, const char* value, const LauncherTheme* theme, bool show_mark, bool ok);
// Continues the line with the next item of the given width at the right
// edge of the available width (or right after the last item when it does
// not fit).
void same_line_right(float width);
// A texture fitted into max_w x max_h and centred in avail_w; an unusable
// texture reserves the whole box.
void image_fit_centered(const LauncherTexture& texture, float max_w, float max_h, float avail_w);

// ---- File-picker front (launcher_file_picker.cpp) ----------------------------------------------------

enum BuiltinPickerKind {
  kPickGameFile = 0,
  kPickBios = 1,
  kPickToolchainZip = 2,
  kPickDiscOfSet = 3,
};

// Lets the player choose a file and hands it to the model by kind: the
// desktop dialog first; when the platform has none (or it failed), the
// built-in picker opens (inline: inside the setup wizard).
void request_file_picker(LauncherModel* model, int kind, const char* title, const char* const* patterns,
                         int pattern_count, const char* pattern_label, bool wizard);

// ---- Built-in file picker (launcher_file_picker.cpp) -------------------------------------------------

constexpr size_t kPickerPathCapacity = 1024;  // the folder and file fields

struct RomPickerState {
  bool open = false;
  bool inline_in_wizard = false;
  bool focus_request = false;
  bool listed = false;  // the folder was listed since the last reset
  int kind = kPickGameFile;
  char title[96] = "Select game file";
  char folder[kPickerPathCapacity] = "";
  char file[kPickerPathCapacity] = "";
  char message[256] = "";
  std::vector<std::string> patterns;
  std::string pattern_label;
};
RomPickerState& rom_picker();
// The disc of the set a kind-3 pick goes to; -1 for none.
int& disc_slot_target();

struct PickerEntry {
  std::string path;  // the folder joined with the entry's name
  bool folder = false;
};

// Whether the path's file name matches the picker's patterns (ASCII case
// folded; "*", "*.*" and "" accept all; "*x" accepts names ending in x).
bool builtin_picker_matches(const char* path);
// The folder's rows: sub-folders (links followed), then the files the
// patterns accept, each group by lower-cased name. false when the folder
// cannot be opened (the list is then empty).
bool builtin_picker_list(const char* folder, std::vector<PickerEntry>& out);
// The picker's content in the current window; with modal, it closes the
// current popup when it finishes.
void draw_builtin_rom_picker_contents(LauncherModel* model, const LauncherTheme* theme, bool modal);

// ---- Dashboard pieces (launcher_dashboard.cpp) ---------------------------------------------------------

// The disc verdict with its icon, the disc-set chooser and the checklist,
// w wide.
void draw_verdict_block(LauncherModel* model, const LauncherTheme* theme, float w);
// The cartridge password and battery-save row.
void draw_save_row(LauncherModel* model, const LauncherTheme* theme);
// The content of one Transfer Pak tile.
void draw_tpak_tile(LauncherModel* model, const LauncherTheme* theme, int port);

// The Transfer Pak port whose tile was clicked (-1 none); the page router
// opens its dialog and resets it.
int& tpak_open_request();

// ---- Video panel and shader presets (launcher_video.cpp) ----------------------------------------------------

// Any optional display row is offered (the panel then grows with its rows).
bool video_panel_optional(const LauncherModel* model);
// The display rows of the video panel (the full or the compact arrangement).
void draw_display_controls(LauncherModel* model, const LauncherTheme* theme);
// The shader preset row; column_x as for row_label.
void draw_shader_row(LauncherModel* model, const LauncherTheme* theme, float column_x);

struct ShaderPresetEntry {
  std::string label;
  std::string path;
};
// The presets under assets/shaders (relative to the current folder), found
// afresh by refresh_shader_presets.
const std::vector<ShaderPresetEntry>& shader_presets();
void refresh_shader_presets();
// The label a preset file gets from its path relative to the shader folder:
// the extension dropped, "_", "-" and "/" as blanks, each word capitalised.
std::string shader_preset_label(const std::string& relative);

}  // namespace vor_launcher

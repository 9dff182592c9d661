// Internal helpers of the cartridge-console binding stores and their branches
// of the bindings layer. Only launcher/ includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/launcher_model.h"

namespace vor_other_binds {

// A scancode as the NES and generic files hold it: SDL's name, "None" for 0
// or a scancode SDL has no name for.
std::string scancode_name(int32_t scancode);

// Walks the lines of an INI text, each trimmed: empty lines and lines
// starting with "#" or ";" are skipped, a line starting with "[" names a
// section (up to "]"), and a line with "=" gives its key and value, both
// trimmed, to on_entry.
void scan_ini(std::string_view text, const std::function<void(const std::string& section)>& on_section,
              const std::function<void(const std::string& key, const std::string& value)>& on_entry);

// Sets each key = value in [section] of the INI file at path, keeping every
// other line (as launcher_ini_kv_write does for one key), and writes the
// file once. false, and said on the error stream, when it was not written.
using KeyValues = std::vector<std::pair<std::string, std::string>>;
bool ini_write_keys(const char* path, const char* section, const KeyValues& keys);

// Replaces the whole file at path with text unless a file that cannot be
// read is there; false, and said, when it was not written.
bool replace_file(const char* path, const std::string& text);

// The stores back to never loaded (test seam).
void n64_reset();
void nes_reset();
void genesis_reset();
void gb_reset();
void generic_reset();

}  // namespace vor_other_binds

namespace vor_launcher {

// The keybinds path launcher_binds_load was given ("" when none).
const char* binds_keybinds_path_given();

// The bindings layer's branches for every profile but "psx" (players 1 to 8).
void other_binds_load(LauncherModel* model);
void other_reload_player_display(LauncherModel* model, int player);
void other_set_button(LauncherModel* model, int player, int input, int32_t key);
void other_set_pad_button(LauncherModel* model, int player, int input, int kind, int sdl_index, int direction);
void other_reset_player(LauncherModel* model, int player);
int other_wants_pad_capture(const LauncherModel* model, int player);

}  // namespace vor_launcher

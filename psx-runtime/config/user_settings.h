// settings.toml: the user's own choices (display, audio, hot-keys, launcher,
// netplay identity, remembered paths, controllers, language, timing table).
// The reader never fails on content: bad keys are skipped one by one and a
// file that is not TOML comes back as the defaults with parse_error set. The
// writer lays the file out in a fixed order and replaces it whole.
#ifndef PSX_CONFIG_USER_SETTINGS_H
#define PSX_CONFIG_USER_SETTINGS_H

#include <cstdint>
#include <filesystem>
#include <string>

namespace TarvelV4 {

inline constexpr int kSettingsPlayers = 5;
inline constexpr const char* kDevKeys[kSettingsPlayers] = {"p1_device", "p2_device", "p3_device", "p4_device",
                                                           "p5_device"};
inline constexpr const char* kModeKeys[kSettingsPlayers] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
inline constexpr const char* kDzKeys[kSettingsPlayers] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone",
                                                          "p5_deadzone"};
inline constexpr const char* kAnalogKeys[kSettingsPlayers] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog",
                                                              "p5_analog"};

// Every value with its presence flag (has_ + the field name); the host copies
// only present values over the game.toml defaults.
struct UserSettings {
  bool parse_error = false;  // the file exists but is not readable TOML
  // [video]
  bool has_renderer = false;
  int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
  bool has_supersampling = false;
  int32_t supersampling = 1;
  bool has_window_width = false;
  int32_t window_width = 1280;
  bool has_antialiasing = false;
  bool antialiasing = true;
  bool has_texture_filtering = false;
  int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear
  bool has_fmv_filter = false;
  int32_t fmv_filter = 0;  // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
  bool has_geometry_correction = false;
  bool geometry_correction = false;
  bool has_perspective_texturing = false;
  bool perspective_texturing = false;
  bool has_crt_filter = false;
  int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
  bool has_scanlines = false;
  bool scanlines = false;
  bool has_scanline_strength = false;
  double scanline_strength = 0.5;
  bool has_auto_skip_fmv = false;
  bool auto_skip_fmv = false;
  bool has_turbo_loads = false;
  bool turbo_loads = false;  // obsolete: read, never written
  bool has_fast_boot = false;
  bool fast_boot = false;
  bool has_bios_hle = false;
  bool bios_hle = false;
  bool has_fullscreen = false;
  int32_t fullscreen = 0;  // 0 windowed, 1 borderless, 2 exclusive
  bool has_low_latency_input = false;
  bool low_latency_input = true;
  bool has_vsync = false;
  int32_t vsync = 1;  // 1 on, 0 immediate, -1 adaptive
  bool has_frame_interpolation = false;
  bool frame_interpolation = false;
  bool has_frame_interpolation_fps = false;
  int32_t frame_interpolation_fps = 0;
  // [launcher]
  bool has_skip_launcher = false;
  bool skip_launcher = false;
  // [netplay]
  bool has_player_name = false;
  std::string player_name;
  bool has_lobby_url = false;
  std::string lobby_url;
  // [video] again
  bool has_aspect_ratio = false;  // both halves
  int32_t aspect_num = 4;
  int32_t aspect_den = 3;
  bool has_adaptive_view = false;
  bool adaptive_view = false;
  bool has_rewind = false;
  bool rewind = false;
  bool has_rewind_depth = false;
  int32_t rewind_depth = 50;  // 50, 100, 150 or 200
  bool has_rewind_interval = false;
  int32_t rewind_interval = 15;  // 1, 4, 8, 12 or 15
  // [hotkeys]: controller binding codes, interpreted by the host
  bool has_rewind_pad = false;
  int32_t rewind_pad = 1272;
  bool has_save_state_menu_pad = false;
  int32_t save_state_menu_pad = 2040;
  bool has_fast_forward_pad = false;
  int32_t fast_forward_pad = 1528;
  // [audio]
  bool has_spu_hq = false;
  bool spu_hq = false;
  bool has_frequency = false;
  int32_t frequency = 44100;
  // [bios] [disc] [memcard]
  bool has_bios_path = false;
  std::filesystem::path bios_path;
  bool has_disc_path = false;
  std::filesystem::path disc_path;
  bool has_disc_selected = false;
  int32_t disc_selected = 1;  // 1-based
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;
  bool has_card1 = false;
  std::filesystem::path card1;
  bool has_card2 = false;
  std::filesystem::path card2;
  bool has_enable1 = false;
  bool enable1 = true;
  bool has_enable2 = false;
  bool enable2 = true;
  // [controller]
  bool has_device[kSettingsPlayers] = {};
  std::string device[kSettingsPlayers] = {"keyboard", "none", "none", "none", "none"};
  bool has_mode[kSettingsPlayers] = {};
  int32_t mode[kSettingsPlayers] = {1, 1, 1, 1, 1};  // 1 analog, 2 digital
  bool has_deadzone[kSettingsPlayers] = {};
  int32_t deadzone[kSettingsPlayers] = {3277, 3277, 3277, 3277, 3277};
  bool has_deadzone_all = false;
  int32_t deadzone_all = 3277;
  bool has_multitap = false;
  bool multitap = true;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  // [localization] [tuvolo_timing]
  bool has_language = false;
  std::string language = "en";
  bool has_timing_mode = false;
  std::string timing_mode = "stock";
  bool has_extra_early = false;
  int32_t extra_early = 0;
  bool has_extra_late = false;
  int32_t extra_late = 0;
};

// Reads settings.toml. A missing file gives the defaults; a file that is not
// TOML (or not a readable regular file) the defaults with parse_error set.
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes every present value in the fixed layout, replacing the file whole.
// False when the folder, the temporary or a write fails, or when a text is
// not UTF-8 (TOML cannot hold it); the old file is then left as it was.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings);

// Sets "key = true|false" in the [controller] table of game.toml, keeping
// the rest of the file as written. False for an empty key, for a file that
// exists but cannot be read, and when the write fails.
bool upsert_game_toml_controller_bool(const std::filesystem::path& game_toml, const std::string& key, bool value);

// "W:H" with both parts 1..99, no narrower than 4:3 and no wider than 32:9.
// The outputs are written only on success.
bool parse_aspect_ratio(const std::string& text, int32_t& num, int32_t& den);

// Pad modes, 1 analog and 2 digital, from lower-cased words. The game.toml
// form refuses "hybrid" (a mod policy); the settings form takes it as analog.
int32_t pad_mode_from_string(const std::string& text, int32_t fallback);
int32_t pad_mode_from_settings_string(const std::string& text, int32_t fallback);
const char* pad_mode_to_string(int32_t mode);

// Trimmed and lower-cased device name: "" and "none" mean no controller.
std::string normalize_launcher_device(const std::string& text);

}  // namespace TarvelV4

#endif

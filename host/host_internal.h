// Internal interface of the host front end: the start-up values main holds
// for the whole run, the command-line parser, the path helpers, the
// configuration layering, BIOS and disc resolution, the session loop and the
// bring-up record the tests compare. Only host/ and tests/host/ include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host_controller.h"
#include "host/host_handover.h"
#include "psx-runtime/cdrom/disc_identity.h"
#include "psx-runtime/config/runtime_config.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/netplay/netplay.h"

struct GpuHooks;
struct RecompLauncherCNetplayLaunch;

namespace TarvelV4 {
struct GameConfig;
}

namespace vor_host {

// ---- Netplay start-up record ---------------------------------------------------
// The parameter block (psx-runtime/netplay) with its defaults, before the
// environment, the command line and a lobby's launch record are layered on.
inline PsxNetplayConfig netplay_block_defaults() {
  PsxNetplayConfig c;
  psx_netplay_config_defaults(&c);
  return c;
}

// Before each start: refuses an empty bind (with its line), puts an input
// pad outside 0..1 on one of the host's own two ports and keeps slots at
// most 2. False when the block is refused.
bool netplay_block_ready(PsxNetplayConfig& np, const PortSettings& ports);

// ---- Command line ---------------------------------------------------------------
struct StartupValues {
  std::string bios_path = "bios/SCPH1001.BIN";
  bool bios_given = false;
  bool bios_word_taken = false;
  std::optional<std::string> game_path;
  std::optional<std::string> disc_path;
  std::optional<std::string> memcard_dir;
  std::optional<std::string> window_title;
  int32_t renderer_request = -1;
  bool force_launcher = false;
  bool skip_launcher = false;
  bool headless = false;
  PsxNetplayConfig netplay = netplay_block_defaults();
  // the launcher's lobby launch: netplay started from a lobby, and the
  // match's own BIOS (empty path: the bundled one) for this match only
  bool netplay_from_lobby = false;
  bool session_bios_override = false;
  std::string session_bios_override_path;
};

// Whether a file-system entry (any type) exists at a path; the parser asks it
// to join unquoted paths with blanks.
using ExistsFn = std::function<bool(const std::string&)>;
bool path_exists_any(const std::filesystem::path& path);  // any type, links not followed

// Parses argv[1..] into values (which start from their defaults or from the
// environment's netplay block). Joined values live in store, which must
// outlive the values' use.
void parse_command_line(int argc, char** argv, const ExistsFn& exists, std::vector<std::string>& store,
                        StartupValues& values);
// Returns the value of the option at *index and moves *index to the last
// word it consumed. At least one word follows the option.
std::string join_option_value(int argc, char** argv, int* index, const ExistsFn& exists,
                              std::vector<std::string>& store);
// PSX_HEADLESS set, not empty and not beginning with "0".
bool env_switch_on(const char* name);

// ---- Paths ------------------------------------------------------------------------
std::string exe_dir_from_argv(const char* argv0);
// The top of the install tree above an executable folder: the nearest of the
// folder and its seven closest ancestors holding ".git", ".gitignore" or
// "CMakeLists.txt"; the folder itself when none does. Upward searches stop there.
std::string install_tree_root(const std::string& exe_dir);
// The first folder from start up to top (inclusive) in which relative exists;
// empty when none. A top that is not start or one of its ancestors limits the
// search to start.
std::string find_upward(const std::string& start, const std::string& relative, const std::string& top);
std::string resolve_existing_runtime_path(const std::string& name, const char* argv0);
std::string sidecar_cfg_path(const char* argv0, const std::string& file_name);
std::string absolute_or_same(const std::string& path);
std::string weakly_canonical_or_absolute(const std::string& path);
std::string trim_copy(const std::string& text);
// The text with ASCII letters lower-cased.
std::string lower_copy(std::string text);
std::string upper_stem(const std::string& path);

// ---- Messages -------------------------------------------------------------------
// A start-up problem for the user: always the "%s: %s" line on the error
// stream; a box as well when not headless.
void host_message_box(const std::string& caption, const std::string& text, bool warning);

// ---- Host state (one record for the module-level globals of the host) --------------
struct HostState {
  // the two ports' [controller] settings (device, pad mode, dead zone)
  PortSettings ports;
  int32_t audio_freq = 44100;  // [audio] frequency asked of the output device
  // [video] picture settings given in settings.toml (absent: the video
  // set-up's own defaults)
  std::optional<int32_t> video_scale, video_texfilter, video_fmv_filter, video_fullscreen, video_win_w;
  std::optional<bool> video_aa;
  // precise geometry, scanlines and the screen-colour model (game.toml
  // defaults, then settings.toml)
  int32_t video_geometry_correction = 0;
  int32_t video_perspective_texturing = 0;
  int32_t video_pgxp_cpu_mode = 0;
  float video_pgxp_tolerance = 0.0f;
  int32_t video_screen = 0;  // 0 none, 1 crt, 2 composite, other trinitron
  int32_t video_scanlines = 0;
  double video_scanline_strength = 0.5;
  bool audio_spu_hq = false;  // the SPU's float shadow (session step)
  // [video] rewind switches
  bool rewind_enabled = false;
  int32_t rewind_depth = 50;
  int32_t rewind_interval = 15;
  bool headless = false;
  std::string argv0;
  std::string exe_dir;
  // game.toml
  std::string active_config_path;  // empty: none in use
  bool has_game_config = false;
  std::string game_name;
  std::string game_id;
  std::string region;
  int32_t players = 1;
  int32_t offline_pad_count = 1;
  std::string window_title = "Varoth Orvane";
  std::string program_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  bool has_image_crc = false;
  uint32_t image_crc = 0;
  std::vector<std::string> disc_roster;
  int32_t selected_disc = 1;
  std::map<std::string, std::string> disc_serials;     // upper-cased stem -> serial
  std::map<std::string, std::string> disc_netplay_fps; // upper-cased stem -> fingerprint
  TarvelV4::NetplayDiscExpect netplay_disc_expect;
  int32_t netplay_local_viewport = 0;
  int32_t netplay_local_viewport_aspect = 0;
  bool offer_vulkan = false;
  bool openbios_allowed = true;
  std::string picker_game_name = "Tarvel";
  std::string bundled_bios_rel = "bios/openbios.bin";
  // values the settings layer and the environment change
  int32_t video_renderer = 1;
  int32_t low_latency_input = 0;
  int32_t video_vsync = 1;
  int32_t smooth_60fps = 0;
  int32_t frame_interpolation = 0;
  int32_t frame_interpolation_fps = 0;
  int32_t auto_skip_fmv = 0;
  int32_t turbo_loads_enabled = 0;
  int32_t aspect_num = 4;
  int32_t aspect_den = 3;
  int32_t idle_skip_enabled = 0;
  int32_t bios_hle = 1;   // kernel-call emulation requested (the runtime block's default)
  int32_t fast_boot = 0;  // boot skip requested
  int32_t bios_hle_keep_intro = 0;
  std::string disc_speed;      // "4x", "2x", "instant", anything else 1x
  int32_t instant_budget = 0;  // sectors per frame, 0: the drive's own
  // discs and memory cards
  std::string configured_disc;
  std::string memcard_dir;
  std::string card1_path, card2_path;
  bool card1_enabled = true, card2_enabled = true;
  std::string writable_state_dir;
  bool settings_skip_launcher = false;
  std::string settings_path;
  int32_t hotkey_pad_rewind = 1272;
  int32_t hotkey_pad_save_state_menu = 2040;
  int32_t hotkey_pad_fast_forward = 1528;
  // controllers beyond the ports' own values
  int32_t global_deadzone = -1;  // -1: no override
  bool controller_modes_locked = false;
  bool controller_devices_locked = false;  // the second game.toml flag the launcher receives
  int32_t game_pad_mode[2] = {PAD_MODE_ANALOG, PAD_MODE_ANALOG};  // game.toml defaults
  bool force_digital_pads = false;
  bool multitap = true;
  bool multitap_analog = true;  // also the lobby adapter's copy
  // language, netplay identity, disc routes and the debug port
  std::string language = "en";
  std::vector<TarvelV4::RuntimeConfig::LanguageOption> languages;
  std::string player_name;
  std::string lobby_url;  // the lobby adapter's address
  std::vector<TarvelV4::RuntimeConfig::WarmCdRoute> warm_cd_routes;
  bool has_debug_port = false;
  uint16_t debug_port = 0;
  bool turbo_audio_sink_config_enabled = false;
  // what the start-up worker captures from game.toml
  StartupWorkerInputs worker;
  // resolution results
  std::string chosen_bios;
  std::string chosen_disc;
  std::string mount_path;
  uint32_t emu_session = 0;
};
HostState& host_state();
void host_state_reset();

// ---- Configuration layering -----------------------------------------------------
// Locates, loads and applies game.toml; false (message printed) when it fails to load.
bool load_and_apply_game_config(const StartupValues& values);
// Reads settings.toml (host_state().settings_path, by default beside the
// executable) and applies its present values.
void apply_user_settings(StartupValues& values);
void force_back_mod_owned_values();
// A pad hot-key code stays when the host knows it; else its default.
int32_t valid_pad_hotkey(int32_t code, int32_t fallback);
void apply_environment_switches();
// Settles the writable-state folder; false (message printed) when --memcard-dir fails.
bool settle_writable_state_dir(const StartupValues& values);
// Save states and rewind of a session (host_savestate.cpp).
void host_savestate_session_start(uint32_t bios_checksum, uint32_t entry_pc, bool netplay);
void host_savestate_session_end();
bool dev_any_input_enabled();
// Arms the persistent game options from game_options.toml beside the
// game.toml in use (nothing without one or when it lists no options).
void arm_game_options();

// ---- Widescreen (host_widescreen.cpp) -----------------------------------------------
// game.toml's widescreen values to the engine and the interpreter's sites.
void apply_game_widescreen(const TarvelV4::GameConfig& cfg);
// The netplay local viewport and its aspect for a netplay session (or off).
void apply_netplay_local_viewport_aspect(bool enable);
// The frame driver's widescreen step: ends the engagement once the game has
// started, and refreshes the projection unless it is still engaged.
void widescreen_frame_tick();

// ---- BIOS -------------------------------------------------------------------------
std::string read_cached_path(const char* argv0, const std::string& name);
void write_cached_path(const char* argv0, const std::string& name, const std::string& path);
std::string resolve_bios_path(const std::string& text, const char* argv0);
const PsxBiosBackend* bios_backend_for_file(const std::string& path, uint32_t* crc_out, uint64_t* length_out);
// The compiled-in backend of an image of that CRC-32 and size, or null.
const PsxBiosBackend* bios_backend_for_image(uint32_t crc, uint64_t length);
bool validate_bios_for_launch(const std::string& path);
std::string bios_accepted_images();
// A retail image near the executable (its folder up to the install tree's
// top, each with bios/, itself, system/, firmware/, ...); empty when none.
std::string discover_retail_bios_near(const char* argv0);
bool pick_runtime_file(const std::string& title, const std::string& option_name, std::string& path);
// The chosen BIOS, empty when none (message printed).
std::string resolve_bios_at_startup(const StartupValues& values);

// ---- Disc -------------------------------------------------------------------------
struct DiscCheck {
  bool mounted = false;
  bool header_found = false;
  bool serial_accepted = false;
  std::string message;
};
std::string normalize_disc_path_for_launch(const std::string& path);
std::string expected_serial_for_disc(const std::string& disc_path, const std::string& default_serial);
TarvelV4::NetplayDiscExpect netplay_expect_for_disc(const std::string& disc_path);
DiscCheck validate_disc_image(const std::string& disc_path, const std::string& game_serial);
bool validate_disc_for_launch(const std::string& disc_path, const std::string& game_serial);
// Fills host_state().chosen_disc; false when a game configuration is in use
// and no disc was chosen (message printed).
bool resolve_disc_at_startup(const StartupValues& values);
// The disc the mod plan is committed for before the disc is resolved: the
// command line's, else the configured one as the launch finds it (empty
// when neither is given).
std::string disc_path_for_mod_commit(const StartupValues& values);

// ---- Session --------------------------------------------------------------------
// Everything after the launcher hand-off: returns the process exit code.
int run_sessions(StartupValues& values);
// The mods of the next session (first or rematch): the plan cleared for
// netplay or committed for disc, the mods' switches back to neutral, the
// plugins activated, the netplay viewport and the plugins' choices applied.
// -1 to go on, else the exit code (message printed).
int prepare_session_mods(bool netplay, const std::string& disc, bool rematch);
void shutdown_runtime();
// The parity trace's settings from PSX_PARITY_TCB, PSX_PARITY_TRIGGER and
// PSX_PARITY_WATCH (up to six comma-separated words, empty items skipped),
// each with this game's default when unset or empty.
struct ParityTraceConfig {
  uint32_t tcb = 0;
  uint32_t trigger = 0;
  uint32_t watch[6] = {};
  int count = 0;
};
ParityTraceConfig parity_trace_from_env();
// The bring-up record: one name per step, in the order they ran this process.
void bringup_note(const char* step);
const std::vector<std::string>& bringup_order();
CPUState& session_cpu();
// The GPU's outside services as a session installs them.
::GpuHooks session_gpu_hooks();
// Registers the host's services with the diagnostics (host_diag_services.cpp).
void host_diag_services_register(uint64_t (*frame_count)(void));

// The whole start-up: main's body.
int host_main(int argc, char** argv);

}  // namespace vor_host

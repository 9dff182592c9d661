// Configuration layering: game.toml located and applied over the built-in
// defaults, then the user settings layer, the values mods own forced back,
// the environment switches, and the writable-state folder. Runs once on the
// main thread before the launcher would; nothing here is re-read during play.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_speedup.h"
#include "platform/platform.h"
#include "psx-runtime/config/game_config.h"
#include "psx-runtime/config/game_options.h"
#include "psx-runtime/config/user_settings.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"

namespace fs = std::filesystem;

namespace vor_host {

namespace {

// Remembers the PSX_DEV_INPUT answer. The first flag tells "not read yet" from "read and off".
struct ConfigState {
  bool dev_input_read = false;
  bool dev_input_on = false;
};
ConfigState s_config;

// The game.toml path: --game as given (relative ones looked up as runtime
// paths first), else "game.toml" looked up; empty when none is in use.
std::string locate_game_config(const StartupValues& v) {
  HostState& h = host_state();
  if (v.game_path) {
    const std::string& given = *v.game_path;
    if (plat_path_is_absolute(given.c_str())) return given;
    std::string found = resolve_existing_runtime_path(given, h.argv0.c_str());
    // A relative --game that is not found is passed on as given, so load_game_config receives the
    // bad name and the run does not silently go on without a configuration.
    return found.empty() ? given : found;
  }
  // Here an empty result is allowed and means that the built-in defaults apply.
  return resolve_existing_runtime_path("game.toml", h.argv0.c_str());
}

// Parses the overlay floor switch: decimal, 0x hexadecimal or 0 octal.
bool env_number(const char* name, uint32_t* out) {
  // An unset or empty variable leaves the output untouched. Base 0 reads "0x10000" as 65536 and
  // "010" as 8.
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  *out = (uint32_t)std::strtoul(v, nullptr, 0);
  return true;
}

// The game's picture, movie-skip and sound defaults (settings.toml may
// replace them later).
void apply_game_video_defaults(const TarvelV4::RuntimeConfig& rt) {
  HostState& h = host_state();
  h.video_scale = rt.supersampling;
  // A width of 0 or less keeps the width already in place.
  if (rt.window_width > 0) h.video_win_w = rt.window_width;
  h.video_aa = rt.antialiasing;
  h.video_texfilter = rt.texture_filtering;
  h.video_fmv_filter = rt.fmv_filter;
  h.video_geometry_correction = rt.geometry_correction;
  h.video_perspective_texturing = rt.perspective_texturing;
  h.video_pgxp_cpu_mode = rt.pgxp_cpu_mode;
  h.video_pgxp_tolerance = (float)rt.pgxp_tolerance;
  h.video_renderer = rt.renderer;
  h.video_screen = rt.crt_filter;
  h.video_scanlines = rt.scanlines;
  h.video_scanline_strength = rt.scanline_strength;
  h.aspect_num = rt.aspect_num;
  h.aspect_den = rt.aspect_den;
  h.low_latency_input = rt.low_latency_input;
  h.video_vsync = rt.vsync;
  h.frame_interpolation = rt.frame_interpolation;
  h.frame_interpolation_fps = rt.frame_interpolation_fps;
  // The movie-skip values live in the speed-up module's settings rather than in HostState, so they
  // are written through its pointer.
  HostSpeedupSettings* fmv = host_speedup_settings();
  fmv->fmv_skip_total_table = (uint32_t)rt.fmv_skip_total_table;
  fmv->fmv_skip_movie_id = (uint32_t)rt.fmv_skip_movie_id;
  // Zero means the key was not given and keeps the value already there; the table address and
  // movie id above are copied even when they are 0.
  if (rt.fmv_skip_end_total != 0) fmv->fmv_skip_end_total = (uint16_t)rt.fmv_skip_end_total;
  fmv->fmv_skip_no_xa = rt.fmv_skip_no_xa;
  fmv->fmv_skip_no_xa_hold = rt.fmv_skip_no_xa_hold;
  h.audio_spu_hq = rt.spu_hq;
  h.auto_skip_fmv = rt.auto_skip_fmv;
}

// The game's controller defaults: pad modes and devices, dead zones, the
// multitap and the legacy pad configuration.
void apply_game_controller_defaults(const TarvelV4::RuntimeConfig& rt) {
  HostState& h = host_state();
  if (rt.has_pad_modes) {
    // The second copy preserves the game's own modes. User settings may change ports.mode later,
    // and apply_controller_mode_lock restores it from game_pad_mode.
    h.ports.mode[0] = h.game_pad_mode[0] = rt.p1_mode;
    h.ports.mode[1] = h.game_pad_mode[1] = rt.p2_mode;
  }
  if (rt.has_p1_device) h.ports.device[0] = rt.p1_device;
  if (rt.has_p2_device) h.ports.device[1] = rt.p2_device;
  // One configured value serves both ports. Without it the ports start at 3277 while
  // global_deadzone becomes -1, so readers of global_deadzone must be ready for a negative value.
  if (rt.has_deadzone) {
    h.ports.deadzone[0] = h.ports.deadzone[1] = (int32_t)rt.deadzone;
    h.global_deadzone = (int32_t)rt.deadzone;
  } else {
    h.ports.deadzone[0] = h.ports.deadzone[1] = 3277;
    h.global_deadzone = -1;
  }
  if (rt.has_anti_deadzone) controller_state().controller_anti_deadzone = (int32_t)rt.anti_deadzone;
  h.controller_modes_locked = rt.lock_mode;
  h.controller_devices_locked = rt.lock_device;
  // The configuration counts ports from 1 and the serial code from 0: 2 becomes 1, and any other
  // value becomes 0.
  if (rt.has_multitap_port) sio_set_multitap_port(rt.multitap_port == 2 ? 1 : 0);
  // The host flag starts as true; the serial code is told only when the key is present.
  h.multitap_analog = true;
  if (rt.has_multitap_analog) {
    sio_set_multitap_analog(rt.multitap_analog ? 1 : 0);
    h.multitap_analog = rt.multitap_analog;
  }
  sio_set_legacy_cfg(rt.legacy_pad_config ? 1 : 0);
}

// Copies the parsed game.toml into HostState and the runtime's globals. It relies on
// active_config_path being set already, and it must run before the user settings, which replace
// single values on top of it.
void apply_game_config(const TarvelV4::GameConfig& cfg) {
  HostState& h = host_state();
  h.game_name = cfg.name;
  h.game_id = cfg.id;
  h.region = cfg.region;
  h.players = cfg.players;
  // Offline play uses one or two pads: a player count of 0 gives 1, and 4 gives 2.
  h.offline_pad_count = cfg.players < 1 ? 1 : cfg.players > 2 ? 2 : cfg.players;
  h.has_image_crc = cfg.has_disc_crc;
  h.image_crc = cfg.disc_crc;
  h.netplay_disc_expect = cfg.netplay_disc;
  h.netplay_local_viewport = cfg.local_viewport == "vertical_split" ? 1 : 0;
  const std::string& a = cfg.local_viewport_aspect;
  // An aspect text not listed here gives 0, the same as leaving it out.
  h.netplay_local_viewport_aspect = a == "16:9" ? 1 : a == "21:9" ? 2 : a == "adaptive" ? 3 : 0;

  // The lists are emptied first, so applying a configuration twice does not double the discs.
  h.disc_roster.clear();
  h.disc_serials.clear();
  h.disc_netplay_fps.clear();
  for (size_t i = 0; i < cfg.discs.size(); i++) {
    const std::string disc = cfg.discs[i].string();
    h.disc_roster.push_back(disc);
    // Serials and fingerprints are matched to discs by position and may be shorter lists, hence
    // the bounds tests. A missing or empty entry adds no key. Keys come from upper_stem, so two
    // discs with the same stem share one and the later value stays.
    if (i < cfg.disc_serials.size() && !cfg.disc_serials[i].empty())
      h.disc_serials[upper_stem(disc)] = cfg.disc_serials[i];
    if (i < cfg.required_disc_fps.size() && !cfg.required_disc_fps[i].empty())
      h.disc_netplay_fps[upper_stem(disc)] = cfg.required_disc_fps[i];
  }
  // The first disc is the default; the user settings or --disc may choose another.
  if (!h.disc_roster.empty()) h.configured_disc = h.disc_roster.front();
  const TarvelV4::RuntimeConfig& rt = cfg.runtime;
  if (rt.has_memcard_dir) h.memcard_dir = rt.memcard_dir.string();
  if (rt.has_window_title) h.window_title = rt.window_title;

  handover_text_xlate_init(cfg.project_root.string().c_str(), rt.language.c_str());
  h.language = rt.language;
  h.languages = rt.languages;
  h.warm_cd_routes = rt.warm_cd_routes;
  h.has_debug_port = rt.has_debug_port;
  h.debug_port = rt.debug_port;

  if (rt.has_turbo_loads || rt.has_offer_turbo_loads)
    std::printf(
        "tarvel: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless the player "
        "enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
        rt.has_turbo_loads ? "turbo_loads" : "", rt.has_turbo_loads && rt.has_offer_turbo_loads ? " / " : "",
        rt.has_offer_turbo_loads ? "offer_turbo_loads" : "");
  // The key can only switch the sink on; a false value leaves the current state alone.
  if (rt.turbo_audio_sink) {
    h.turbo_audio_sink_config_enabled = true;
    host_speedup_settings()->turbo_audio_sink_enabled = 1;
    std::printf("tarvel: turbo_audio_sink enabled (opt-in)\n");
  }
  const char* idle = std::getenv("PSX_IDLE_SKIP");
  // A set variable beats game.toml and counts as on only if it starts with '1', so both "true" and
  // an empty value switch idle skipping off.
  g_idle_skip_enabled = idle ? (idle[0] == '1') : rt.idle_skip;
  h.idle_skip_enabled = g_idle_skip_enabled;
  std::printf("tarvel: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled",
              idle ? " (environment override)" : "");
  psx_precise_slice_init_from_env();
  apply_game_video_defaults(rt);
  apply_game_widescreen(cfg);
  h.offer_vulkan = cfg.offer_vulkan;
  apply_game_controller_defaults(rt);

  h.entry_pc = cfg.entry_pc;
  h.load_address = cfg.load_address;
  h.text_size = cfg.text_size;
  h.program_path = cfg.program_path.string();
  h.fast_boot = rt.fast_boot;
  h.bios_hle = rt.bios_hle;
  h.bios_hle_keep_intro = rt.bios_hle_keep_intro;
  h.openbios_allowed = rt.openbios;
  h.disc_speed = rt.has_disc_speed ? rt.disc_speed : "";
  h.instant_budget = rt.has_instant_max_per_frame ? (int32_t)rt.instant_max_per_frame : 0;
  psx_hle_scheduler_set_default(rt.hle_scheduler);

  // Code above the game's text counts as loaded at run time.
  const uint32_t load = cfg.load_address & 0x1FFFFFFF;
  // The mask strips the segment bits and leaves the physical address: 0x80010000 plus a text size
  // of 0x50000 gives 0x60000.
  const uint32_t end = (cfg.load_address + cfg.text_size) & 0x1FFFFFFF;
  if (end > 0x10000) {
    g_overlay_region_floor = end;
    // The lower bound is set only for a load address above 0x10000. Text loaded at 0x80018000 sets
    // it to 0x18000, while 0x80010000 leaves it unchanged.
    if (load >= 0x10001 && load < g_overlay_region_floor) g_text_image_lo = load;
  }
  // A floor from game.toml replaces the computed one, and the environment value below replaces
  // both because it is applied last. Either is ignored if its masked value is under 0x10000.
  if (rt.has_overlay_region_floor && (rt.overlay_region_floor & 0x1FFFFFFF) >= 0x10000)
    g_overlay_region_floor = rt.overlay_region_floor & 0x1FFFFFFF;
  uint32_t floor_env = 0;
  if (env_number("PSX_OVERLAY_REGION_FLOOR", &floor_env) && (floor_env & 0x1FFFFFFF) >= 0x10000)
    g_overlay_region_floor = floor_env & 0x1FFFFFFF;
  std::printf("tarvel: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
              g_overlay_region_floor, g_text_image_lo);
  // Starts from a default block so that nothing from an earlier configuration remains. The inputs
  // are filled in only when the overlay cache is on.
  h.worker = StartupWorkerInputs{};
  if (rt.overlay_cache) {
    StartupWorkerInputs& w = h.worker;
    w.wanted = true;
    w.exe_dir = h.exe_dir;
    w.project_root = cfg.project_root.string();
    w.game_id = cfg.id;
    w.capture_history = rt.overlay_capture_history;
    w.capture_persist_dir = rt.overlay_capture_persist_dir;
    w.config_hash = TarvelV4::overlay_codegen_config_hash(cfg);
    w.native_block = rt.overlay_native_block;
    w.backend = rt.overlay_backend;
    w.game_toml_path = h.active_config_path.empty() ? "game.toml" : h.active_config_path;
    if (rt.has_overlay_autocompile_cmd) w.autocompile_cmd = rt.overlay_autocompile_cmd;
    if (rt.has_overlay_autocompile_cmd_tcc) w.autocompile_cmd_tcc = rt.overlay_autocompile_cmd_tcc;
  }
  std::printf("tarvel: loaded game config %s (%s, %s)\n", h.active_config_path.c_str(), cfg.name.c_str(),
              cfg.id.c_str());
  // The BIOS picker shows this name in its texts, so an empty one must not replace the default.
  if (!cfg.name.empty()) h.picker_game_name = cfg.name;
}

// The flag separates "set to 0" from "not set". An empty variable counts as present with value 0,
// unlike in env_number.
int32_t env_int(const char* name, bool* present) {
  const char* v = std::getenv(name);
  *present = v != nullptr;
  return v ? (int32_t)std::atoi(v) : 0;
}

}  // namespace

// Having no configuration is a success; only an exception gives false. The try block covers the
// applying step as well, so after a failure HostState may already hold some of the new values.
bool load_and_apply_game_config(const StartupValues& v) {
  HostState& h = host_state();
  const std::string path = locate_game_config(v);
  // Stored before applying, because apply_game_config reads it for the worker inputs and for its
  // log line.
  h.active_config_path = path;
  h.has_game_config = !path.empty();
  if (path.empty()) return true;  // no game configuration: built-in defaults
  try {
    const TarvelV4::GameConfig cfg = TarvelV4::load_game_config(path);
    apply_game_config(cfg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvel: failed to load --game %s: %s\n", path.c_str(), e.what());
    return false;
  }
  return true;
}

// Accepts 0, 1 to 26, 100 to 111 and everything above 1000. Other codes, such as 27 or 1000, give
// the fallback; 0 is kept as a valid choice.
int32_t valid_pad_hotkey(int32_t code, int32_t fallback) {
  const bool known = code == 0 || (code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > 1000;
  return known ? code : fallback;
}

namespace {

// A syntax error moves the file aside as ".bad" and ignores it for the run.
void set_settings_file_aside(const std::string& path) {
  const std::string bad = path + ".bad";
  std::error_code ec;
  // Removes an earlier ".bad" file, so only the latest broken settings are preserved.
  fs::remove(bad, ec);
  // The rename sets the error code anew, so the message below depends on the rename alone and not
  // on whether there was an old file to remove.
  fs::rename(path, bad, ec);
  const std::string where = ec ? "The broken file was left at:\n" + path : "The broken file was preserved as:\n" + bad;
  host_message_box("Settings file ignored",
                   "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, "
                   "BIOS/disc paths, everything).\n\n" +
                       where +
                       "\n\nFix the syntax error and restore the file, or set your options again from the launcher "
                       "(a fresh settings.toml will be written).",
                   true);
}

// Keeps the one-based disc number and the disc path in step. A stored number decides which roster
// disc is used; without one, the number is worked out from the path.
void apply_disc_settings(const TarvelV4::UserSettings& s, const StartupValues& v) {
  HostState& h = host_state();
  const int32_t roster = (int32_t)h.disc_roster.size();
  if (s.has_disc_selected) {
    // The number is held inside the roster: with three discs, 0 becomes 1 and 5 becomes 3. With no
    // roster it is 1.
    const int32_t sel = s.disc_selected < 2 ? 1 : s.disc_selected;
    h.selected_disc = roster > 0 ? (sel > roster ? roster : sel) : 1;
  }
  // The selected number above is still taken over; only the path stays as the command line gave
  // it.
  if (v.disc_path) return;  // --disc wins
  if (s.has_disc_path && !s.disc_path.empty()) h.configured_disc = normalize_disc_path_for_launch(s.disc_path.string());
  // With fewer than two discs there is nothing to match, and the index below needs a filled
  // roster.
  if (roster < 2) return;
  const std::string current = (s.has_disc_path && !s.disc_path.empty()) ? h.configured_disc : h.disc_roster.front();
  if (s.has_disc_selected) {
    const std::string& entry = h.disc_roster[(size_t)h.selected_disc - 1];
    // If the stored path has the same stem as the selected entry, the user's own location is kept.
    // Otherwise the roster entry replaces it.
    h.configured_disc = upper_stem(current) == upper_stem(entry) ? current : normalize_disc_path_for_launch(entry);
  } else {
    // The first roster entry with the same stem gives the number; without a match selected_disc
    // keeps its value.
    for (int32_t i = 0; i < roster; i++)
      if (upper_stem(h.disc_roster[(size_t)i]) == upper_stem(current)) {
        h.selected_disc = i + 1;
        break;
      }
  }
}

// A game that locks the pad modes keeps its own whatever the settings say;
// two digital pads are forced digital, multitap seats included.
void apply_controller_mode_lock() {
  HostState& h = host_state();
  h.force_digital_pads = false;
  if (!h.controller_modes_locked) return;
  h.ports.mode[0] = h.game_pad_mode[0];
  h.ports.mode[1] = h.game_pad_mode[1];
  // Tested after the game's modes are back in place, so a user setting cannot affect the result.
  if (h.ports.mode[0] == PAD_MODE_DIGITAL && h.ports.mode[1] == PAD_MODE_DIGITAL) {
    h.force_digital_pads = true;
    sio_set_multitap_analog(0);
    h.multitap_analog = false;
  }
}

}  // namespace

// Lays settings.toml over the values already in HostState. Most keys act only when their has_ flag
// is set, so a key missing from the file keeps what game.toml or the defaults supplied. The
// startup values change too, as the file may name a BIOS.
void apply_user_settings(StartupValues& v) {
  HostState& h = host_state();
  if (h.settings_path.empty()) h.settings_path = sidecar_cfg_path(h.argv0.c_str(), "settings.toml");
  TarvelV4::UserSettings s = TarvelV4::load_user_settings(h.settings_path);
  if (s.parse_error) {
    set_settings_file_aside(h.settings_path);
    // A fresh object replaces the parsed one, so nothing read from the broken file is applied.
    s = TarvelV4::UserSettings{};
  }
  // The current ports are passed in as the base, so the game's controller defaults must have been
  // applied by now.
  h.ports = port_settings_from(s, h.ports);
  if (s.has_frequency) h.audio_freq = s.frequency;
  if (s.has_spu_hq) h.audio_spu_hq = s.spu_hq;
  if (s.has_supersampling) h.video_scale = s.supersampling;
  if (s.has_antialiasing) h.video_aa = s.antialiasing;
  if (s.has_texture_filtering) h.video_texfilter = s.texture_filtering;
  if (s.has_fmv_filter) h.video_fmv_filter = s.fmv_filter;
  if (s.has_geometry_correction) h.video_geometry_correction = s.geometry_correction;
  if (s.has_perspective_texturing) h.video_perspective_texturing = s.perspective_texturing;
  if (s.has_crt_filter) h.video_screen = s.crt_filter;
  if (s.has_scanlines) h.video_scanlines = s.scanlines;
  if (s.has_scanline_strength) h.video_scanline_strength = s.scanline_strength;
  if (s.has_fullscreen) h.video_fullscreen = s.fullscreen;
  if (s.has_window_width && s.window_width > 0) h.video_win_w = s.window_width;
  if (s.has_rewind) h.rewind_enabled = s.rewind;
  if (s.has_rewind_depth) h.rewind_depth = s.rewind_depth;
  if (s.has_rewind_interval) h.rewind_interval = s.rewind_interval;
  if (s.has_renderer) {
    h.video_renderer = s.renderer;
    // Renderer 2 is Vulkan and 1 is OpenGL, the same numbers as --renderer uses. The test depends
    // on offer_vulkan, which apply_game_config sets.
    if (s.renderer == 2 && !h.offer_vulkan) {
      h.video_renderer = 1;
      std::printf(
          "tarvel: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using OpenGL.\n");
    }
  }
  if (s.has_auto_skip_fmv) h.auto_skip_fmv = s.auto_skip_fmv;
  if (s.has_turbo_loads && s.turbo_loads)
    std::printf(
        "tarvel: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast Loading "
        "(host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
  if (s.has_fast_boot) h.fast_boot = s.fast_boot;
  if (s.has_bios_hle) h.bios_hle = s.bios_hle;
  if (s.has_low_latency_input) h.low_latency_input = s.low_latency_input;
  if (s.has_vsync) h.video_vsync = s.vsync;
  if (s.has_frame_interpolation) h.frame_interpolation = s.frame_interpolation;
  if (s.has_frame_interpolation_fps) h.frame_interpolation_fps = s.frame_interpolation_fps;
  if (s.has_aspect_ratio) {
    h.aspect_num = s.aspect_num;
    h.aspect_den = s.aspect_den;
  }
  // A code outside the accepted ranges becomes the default for that action, so a damaged entry
  // does not leave it without a usable button.
  if (s.has_rewind_pad) h.hotkey_pad_rewind = valid_pad_hotkey(s.rewind_pad, 1272);
  if (s.has_save_state_menu_pad) h.hotkey_pad_save_state_menu = valid_pad_hotkey(s.save_state_menu_pad, 2040);
  if (s.has_fast_forward_pad) h.hotkey_pad_fast_forward = valid_pad_hotkey(s.fast_forward_pad, 1528);
  // Assigned without a condition: a missing key gives false.
  h.settings_skip_launcher = s.has_skip_launcher && s.skip_launcher;
  if (s.has_player_name && !s.player_name.empty()) h.player_name = s.player_name;
  if (s.has_lobby_url && !s.lobby_url.empty()) h.lobby_url = s.lobby_url;
  // A BIOS or disc given on the command line already wins over the file's.
  if (s.has_bios_path && !s.bios_path.empty() && !v.bios_word_taken) {
    // From here on the path is treated like one given on the command line, so
    // resolve_bios_at_startup prefers it to bios.cfg. bios_word_taken stays false, as no
    // command-line word supplied it.
    v.bios_path = s.bios_path.string();
    v.bios_given = true;
  }
  apply_disc_settings(s, v);
  if (s.has_memcard_dir) h.memcard_dir = s.memcard_dir.string();
  if (s.has_card1) h.card1_path = s.card1.string();
  if (s.has_card2) h.card2_path = s.card2.string();
  if (s.has_enable1) h.card1_enabled = s.enable1;
  if (s.has_enable2) h.card2_enabled = s.enable2;
  if (s.has_multitap) h.multitap = s.multitap;
  if (s.has_multitap_analog) {
    sio_set_multitap_analog(s.multitap_analog ? 1 : 0);
    h.multitap_analog = s.multitap_analog;
  }
  if (s.has_deadzone_all) h.global_deadzone = s.deadzone_all;
  if (s.has_language) h.language = s.language;
  h.offline_pad_count = h.players < 1 ? 1 : h.players > 2 ? 2 : h.players;
  // Must stay after the port and multitap settings above, because it overwrites both when the game
  // locks its pad modes.
  apply_controller_mode_lock();
}

// Resets values that game.toml or settings.toml may have filled, so it has to run after both have
// been applied. Each notice is printed only when a value really changes.
void force_back_mod_owned_values() {
  HostState& h = host_state();
  if (h.auto_skip_fmv) {
    h.auto_skip_fmv = 0;
    std::printf("tarvel: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
  }
  if (h.turbo_loads_enabled) {
    h.turbo_loads_enabled = 0;
    std::printf("tarvel: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
  }
  if (h.frame_interpolation || h.frame_interpolation_fps) {
    h.frame_interpolation = h.frame_interpolation_fps = 0;
    std::printf("tarvel: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
  }
  // Compares the two numbers themselves, not the ratio, so 8:6 is reset as well.
  if (!(h.aspect_num == 4 && h.aspect_den == 3)) {
    // Printed before the assignment so that the message still shows the refused aspect.
    std::printf("tarvel: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", h.aspect_num,
                h.aspect_den);
    h.aspect_num = 4;
    h.aspect_den = 3;
  }
}

// A variable that is not set changes nothing. PSX_VSYNC is stored as its number, while the on/off
// switches treat any non-zero number as on, so text without digits turns them off.
void apply_environment_switches() {
  HostState& h = host_state();
  bool set = false;
  int32_t n = env_int("PSX_LOW_LATENCY_INPUT", &set);
  if (set) h.low_latency_input = n != 0;
  n = env_int("PSX_VSYNC", &set);
  if (set) h.video_vsync = n;
  n = env_int("PSX_SMOOTH_60FPS", &set);
  if (set) h.smooth_60fps = n != 0;
  n = env_int("PSX_FRAME_INTERPOLATION", &set);
  if (set) h.frame_interpolation = n != 0;
  n = env_int("PSX_FRAME_INTERPOLATION_FPS", &set);
  // Accepts 0 or a rate from 90 up; a value such as 60 is ignored and the earlier rate stays.
  if (set && (n == 0 || n >= 90)) h.frame_interpolation_fps = n;
}

// The order of choice is --memcard-dir, then the configured memory card folder, then the
// executable's folder. Only a command-line folder that cannot be created makes this fail.
bool settle_writable_state_dir(const StartupValues& v) {
  HostState& h = host_state();
  if (v.memcard_dir) {
    fs::path dir = *v.memcard_dir;
    // A relative folder is taken from the executable's folder, so the result does not depend on
    // the working directory.
    if (!plat_path_is_absolute(v.memcard_dir->c_str())) dir = fs::path(h.exe_dir) / dir;
    dir = dir.lexically_normal();
    // Card files named in the settings are dropped, so their old paths do not outlive the new
    // folder choice.
    h.card1_path.clear();
    h.card2_path.clear();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A folder that already exists is not an error here.
    if (ec) {
      std::fprintf(stderr, "tarvel: cannot create --memcard-dir %s: %s\n", dir.string().c_str(),
                   ec.message().c_str());
      return false;
    }
    h.writable_state_dir = dir.string();
    std::printf("tarvel: CLI writable-state directory = %s\n", h.writable_state_dir.c_str());
  } else if (!h.memcard_dir.empty()) {
    h.writable_state_dir = h.memcard_dir;
  } else {
    h.writable_state_dir = h.exe_dir;
  }
  // Fills only an empty value; a memory card folder from the configuration is kept even when the
  // command line chose the state folder.
  if (h.memcard_dir.empty()) h.memcard_dir = h.writable_state_dir;
  return true;
}

// Needs the game configuration loaded and the writable-state folder settled, since the schema lies
// beside game.toml and the saved values go into that folder. A missing configuration, a schema
// that fails to load or an empty option list leaves persistence off.
void arm_game_options() {
  const HostState& h = host_state();
  if (!h.has_game_config) return;
  const fs::path schema = fs::path(h.active_config_path).parent_path() / "game_options.toml";
  TarvelV4::GameOptions options;
  try {
    options = TarvelV4::load_game_options(schema);
  } catch (const std::exception& e) {
    // Persistence is a convenience: a broken schema leaves it off for the run.
    std::fprintf(stderr, "tarvel: game options persistence not armed: %s\n", e.what());
    return;
  }
  if (options.options.empty()) return;
  const size_t n = options.options.size();
  std::vector<uint32_t> addrs(n);
  std::vector<uint8_t> sizes(n);
  // These pointers refer to strings inside the local options object, so they are valid only until
  // this function returns.
  std::vector<const char*> names(n);
  std::vector<int32_t> mins(n), maxs(n);
  for (size_t i = 0; i < n; i++) {
    const TarvelV4::GameOption& o = options.options[i];
    addrs[i] = o.addr;
    sizes[i] = (uint8_t)o.size;
    names[i] = o.name.c_str();
    // The schema's limits are 64-bit and are cut to the 32-bit range: a maximum of 5000000000
    // becomes 2147483647. An option without a range gets the full 32-bit span.
    mins[i] = o.has_range ? (int32_t)std::clamp<int64_t>(o.min, INT32_MIN, INT32_MAX) : INT32_MIN;
    maxs[i] = o.has_range ? (int32_t)std::clamp<int64_t>(o.max, INT32_MIN, INT32_MAX) : INT32_MAX;
  }
  // The file is named after the game id, so games sharing a folder keep separate files; an empty
  // id gives "game.options".
  const std::string path =
      (fs::path(h.writable_state_dir) / ((h.game_id.empty() ? std::string("game") : h.game_id) + ".options")).string();
  game_options_bind_core();
  game_options_configure(path.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(), (int32_t)n);
  // The held values reach guest RAM at each option's initialising store.
  std::vector<uint32_t> init_stores;
  // A zero address means that the option has no initialising store, so it is left out and this
  // list can be shorter than the option arrays.
  for (const TarvelV4::GameOption& o : options.options)
    if (o.init_store_pc != 0) init_stores.push_back(o.init_store_pc);
  game_options_arm_init_stores(init_stores.data(), (int32_t)init_stores.size());
  std::printf("tarvel: game options persistence armed (%d field(s)) -> %s\n", (int)n, path.c_str());
}

// Reads the variable on the first call only, so later changes to the environment have no effect.
// Blanks around the word and its case do not matter: " Yes " is on, while "2" is off.
bool dev_any_input_enabled() {
  if (!s_config.dev_input_read) {
    s_config.dev_input_read = true;
    const char* v = std::getenv("PSX_DEV_INPUT");
    std::string t = trim_copy(v ? v : "");
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : t) c = (char)std::tolower((unsigned char)c);
    s_config.dev_input_on = t == "1" || t == "on" || t == "yes" || t == "true";
  }
  return s_config.dev_input_on;
}

}  // namespace vor_host

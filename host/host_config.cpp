// Configuration layering: game.toml located and applied over the built-in
// defaults, then the user settings layer, the values mods own forced back,
// the environment switches, and the writable-state folder. Runs once on the
// main thread before the launcher would; nothing here is re-read during play.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "platform/platform.h"
#include "psx-runtime/config/game_config.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/scheduler.h"

namespace fs = std::filesystem;

namespace vor_host {

namespace {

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
    return found.empty() ? given : found;
  }
  return resolve_existing_runtime_path("game.toml", h.argv0.c_str());
}

// Parses the overlay floor switch: decimal, 0x hexadecimal or 0 octal.
bool env_number(const char* name, uint32_t* out) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  *out = (uint32_t)std::strtoul(v, nullptr, 0);
  return true;
}

void apply_game_config(const TarvelV4::GameConfig& cfg) {
  HostState& h = host_state();
  h.game_name = cfg.name;
  h.game_id = cfg.id;
  h.region = cfg.region;
  h.players = cfg.players;
  h.offline_pad_count = cfg.players < 1 ? 1 : cfg.players > 2 ? 2 : cfg.players;
  h.has_image_crc = cfg.has_disc_crc;
  h.image_crc = cfg.disc_crc;
  h.netplay_disc_expect = cfg.netplay_disc;
  h.netplay_local_viewport = cfg.local_viewport == "vertical_split" ? 1 : 0;
  const std::string& a = cfg.local_viewport_aspect;
  h.netplay_local_viewport_aspect = a == "16:9" ? 1 : a == "21:9" ? 2 : a == "adaptive" ? 3 : 0;

  h.disc_roster.clear();
  h.disc_serials.clear();
  h.disc_netplay_fps.clear();
  for (size_t i = 0; i < cfg.discs.size(); i++) {
    const std::string disc = cfg.discs[i].string();
    h.disc_roster.push_back(disc);
    if (i < cfg.disc_serials.size() && !cfg.disc_serials[i].empty())
      h.disc_serials[upper_stem(disc)] = cfg.disc_serials[i];
    if (i < cfg.required_disc_fps.size() && !cfg.required_disc_fps[i].empty())
      h.disc_netplay_fps[upper_stem(disc)] = cfg.required_disc_fps[i];
  }
  if (!h.disc_roster.empty()) h.configured_disc = h.disc_roster.front();
  handover_text_xlate_init(cfg.project_root.string().c_str(), "en");

  const char* idle = std::getenv("PSX_IDLE_SKIP");
  g_idle_skip_enabled = idle ? (idle[0] == '1') : 0;
  h.idle_skip_enabled = g_idle_skip_enabled;
  std::printf("tarvel: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled",
              idle ? " (environment override)" : "");
  psx_precise_slice_init_from_env();
  h.offer_vulkan = cfg.offer_vulkan;

  h.entry_pc = cfg.entry_pc;
  h.load_address = cfg.load_address;
  h.text_size = cfg.text_size;
  h.program_path = cfg.program_path.string();

  // Code above the game's text counts as loaded at run time.
  const uint32_t load = cfg.load_address & 0x1FFFFFFF;
  const uint32_t end = (cfg.load_address + cfg.text_size) & 0x1FFFFFFF;
  if (end > 0x10000) {
    g_overlay_region_floor = end;
    if (load >= 0x10001 && load < g_overlay_region_floor) g_text_image_lo = load;
  }
  uint32_t floor_env = 0;
  if (env_number("PSX_OVERLAY_REGION_FLOOR", &floor_env) && (floor_env & 0x1FFFFFFF) >= 0x10000)
    g_overlay_region_floor = floor_env & 0x1FFFFFFF;
  std::printf("tarvel: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
              g_overlay_region_floor, g_text_image_lo);
  std::printf("tarvel: loaded game config %s (%s, %s)\n", h.active_config_path.c_str(), cfg.name.c_str(),
              cfg.id.c_str());
  if (!cfg.name.empty()) h.picker_game_name = cfg.name;
}

int32_t env_int(const char* name, bool* present) {
  const char* v = std::getenv(name);
  *present = v != nullptr;
  return v ? (int32_t)std::atoi(v) : 0;
}

}  // namespace

bool load_and_apply_game_config(const StartupValues& v) {
  HostState& h = host_state();
  const std::string path = locate_game_config(v);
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

void apply_user_settings(const StartupValues& v) {
  HostState& h = host_state();
  const std::string path = sidecar_cfg_path(h.argv0.c_str(), "settings.toml");
  handover_load_user_settings(path.c_str());
  // A BIOS or disc given on the command line already wins over the file's.
  (void)v;
  h.offline_pad_count = h.players < 1 ? 1 : h.players > 2 ? 2 : h.players;
}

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
  if (!(h.aspect_num == 4 && h.aspect_den == 3)) {
    std::printf("tarvel: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", h.aspect_num,
                h.aspect_den);
    h.aspect_num = 4;
    h.aspect_den = 3;
  }
}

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
  if (set && (n == 0 || n >= 90)) h.frame_interpolation_fps = n;
}

bool settle_writable_state_dir(const StartupValues& v) {
  HostState& h = host_state();
  if (v.memcard_dir) {
    fs::path dir = *v.memcard_dir;
    if (!plat_path_is_absolute(v.memcard_dir->c_str())) dir = fs::path(h.exe_dir) / dir;
    dir = dir.lexically_normal();
    h.card1_path.clear();
    h.card2_path.clear();
    std::error_code ec;
    fs::create_directories(dir, ec);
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
  if (h.memcard_dir.empty()) h.memcard_dir = h.writable_state_dir;
  return true;
}

bool dev_any_input_enabled() {
  if (!s_config.dev_input_read) {
    s_config.dev_input_read = true;
    const char* v = std::getenv("PSX_DEV_INPUT");
    std::string t = trim_copy(v ? v : "");
    for (char& c : t) c = (char)std::tolower((unsigned char)c);
    s_config.dev_input_on = t == "1" || t == "on" || t == "yes" || t == "true";
  }
  return s_config.dev_input_on;
}

}  // namespace vor_host

// The launcher hand-off of the host: decides whether the launcher runs,
// builds the settings snapshot and the two records it receives, runs it on
// the main thread and acts on its result: exit, relaunch after a rebuild,
// or apply the player's choices (and a lobby's netplay launch) to the host
// state and to settings.toml. Runs once before the worker join and the
// first session (host_startup.cpp).
//
// [SECTION] Skip decision and snapshot
// [SECTION] Settings block and configuration record
// [SECTION] Setup checks
// [SECTION] Reading the returned block
// [SECTION] The hand-off
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "host/host_osd.h"
#include "host/host_setters.h"
#include "host/host_video_internal.h"
#include "platform/platform.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/lobby/lobby_adapter.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/savestate/savestate.h"

namespace fs = std::filesystem;

namespace vor_host {

namespace {

// Filled piecemeal: launcher_fill_settings_block stores multitap_analog, launcher_fill_config
// stores the disc identity and player values, and launcher_setup_checks sets the netplay game name
// again. Other code reaches it through launcher_adapter_values().
LauncherAdapterValues s_adapter;

// Indexed by the renderer code of the settings block. launcher_fill_config hides Vulkan by passing
// a count of 2 instead of 3, so Vulkan has to stay last.
constexpr const char* kRendererLabels[3] = {"Software", "OpenGL (Recommended)", "Vulkan"};
// Same order as shortcut_pads[0..2] in the settings block; reordering one without the other would
// attach a label to the wrong hot-key.
constexpr const char* kShortcutLabels[3] = {"Rewind", "Save states", "Fast-forward"};
// Fallbacks handed to valid_pad_hotkey in both directions, to and from the block, and used by
// apply_snapshot_to_host when the snapshot carries no value.
constexpr int32_t kDefaultPadRewind = 1272, kDefaultPadSaveStateMenu = 2040, kDefaultPadFastForward = 1528;

// snprintf always terminates the text and cuts it at cap - 1 characters, so an overlong path
// arrives shortened without an error.
void copy_field(char* dst, size_t cap, const std::string& text) { std::snprintf(dst, cap, "%s", text.c_str()); }
template <size_t N>
void copy_field(char (&dst)[N], const std::string& text) {
  // N is deduced from the destination array, so the capacity cannot drift from the field's real
  // size; a plain pointer does not match this overload.
  copy_field(dst, N, text);
}

// Compares the exact pair, not the ratio: 16:9 matches, while 32:18 does not.
bool aspect_is(const TarvelV4::UserSettings& s, int32_t num, int32_t den) {
  return s.aspect_num == num && s.aspect_den == den;
}

// Device kind of a [controller] device name: 0 none, 1 keyboard, 2 a gamepad.
int32_t device_kind(const std::string& name) {
  // The name is normalized before the comparison, and whatever is neither empty, "none" nor
  // "keyboard" counts as a gamepad, including the GUID of one particular pad.
  const std::string d = TarvelV4::normalize_launcher_device(name);
  if (d.empty() || d == "none") return 0;
  return d == "keyboard" ? 1 : 2;
}

// ---- [SECTION] Skip decision and snapshot ----------------------------------------------

// Step 2: the values the host carries, over settings.toml as it is.
void snapshot_host_values(LauncherSnapshot& snap) {
  // Values the host always has replace those of settings.toml. The optional ones replace them only
  // when the host has one set, so an unset value leaves the file's choice standing.
  const HostState& h = host_state();
  TarvelV4::UserSettings& s = snap.s;
  s.has_renderer = true, s.renderer = h.video_renderer;
  // The comma joins both assignments into one statement, so the if guards the flag and the value
  // together. Splitting them at a semicolon would set the value unconditionally.
  if (h.video_scale) s.has_supersampling = true, s.supersampling = *h.video_scale;
  if (h.video_aa) s.has_antialiasing = true, s.antialiasing = *h.video_aa;
  if (h.video_texfilter) s.has_texture_filtering = true, s.texture_filtering = *h.video_texfilter;
  if (h.video_fmv_filter) s.has_fmv_filter = true, s.fmv_filter = *h.video_fmv_filter;
  s.has_geometry_correction = true, s.geometry_correction = h.video_geometry_correction != 0;
  s.has_perspective_texturing = true, s.perspective_texturing = h.video_perspective_texturing != 0;
  s.has_crt_filter = true, s.crt_filter = h.video_screen;
  s.has_scanlines = true, s.scanlines = h.video_scanlines != 0;
  s.has_scanline_strength = true, s.scanline_strength = h.video_scanline_strength;
  s.has_fast_boot = true, s.fast_boot = h.fast_boot != 0;
  s.has_bios_hle = true, s.bios_hle = h.bios_hle != 0;
  if (h.video_fullscreen) s.has_fullscreen = true, s.fullscreen = *h.video_fullscreen;
  s.has_frame_interpolation = true, s.frame_interpolation = h.frame_interpolation != 0;
  s.has_frame_interpolation_fps = true, s.frame_interpolation_fps = h.frame_interpolation_fps;
  s.has_aspect_ratio = true, s.aspect_num = h.aspect_num, s.aspect_den = h.aspect_den;
  s.has_frequency = true, s.frequency = h.audio_freq;
  s.has_spu_hq = true, s.spu_hq = h.audio_spu_hq;
  s.has_rewind = true, s.rewind = h.rewind_enabled;
  s.has_rewind_depth = true, s.rewind_depth = h.rewind_depth;
  s.has_rewind_interval = true, s.rewind_interval = h.rewind_interval;
  s.has_rewind_pad = true, s.rewind_pad = h.hotkey_pad_rewind;
  s.has_save_state_menu_pad = true, s.save_state_menu_pad = h.hotkey_pad_save_state_menu;
  s.has_fast_forward_pad = true, s.fast_forward_pad = h.hotkey_pad_fast_forward;
  s.has_skip_launcher = true, s.skip_launcher = h.settings_skip_launcher;
  if (!h.player_name.empty()) s.has_player_name = true, s.player_name = h.player_name;
  if (!h.lobby_url.empty()) s.has_lobby_url = true, s.lobby_url = h.lobby_url;
  if (h.video_win_w) s.has_window_width = true, s.window_width = *h.video_win_w;
  // Copied but never written: both are mod-owned.
  s.auto_skip_fmv = h.auto_skip_fmv != 0, s.has_auto_skip_fmv = false;
  s.turbo_loads = h.turbo_loads_enabled != 0, s.has_turbo_loads = false;
}

// Step 3: the BIOS the launcher starts from.
void snapshot_bios(const StartupValues& v, LauncherRecords& r) {
  // Whatever bios_path settings.toml held is overwritten at the end: the BIOS comes from the
  // start-up values, then bios.cfg, then a search near the executable.
  const HostState& h = host_state();
  TarvelV4::UserSettings& s = r.snapshot.s;
  const char* argv0 = h.argv0.c_str();
  std::string path;
  // When no BIOS choice is offered the path stays empty, both branches below are skipped, and the
  // snapshot ends up without a BIOS.
  if (r.bios_offered) {
    if (v.bios_given && !v.bios_path.empty()) path = v.bios_path;
    // Read only when the start-up values gave no path, so an explicitly given BIOS wins over the
    // remembered one.
    if (path.empty()) path = read_cached_path(argv0, "bios.cfg");
  }
  if (!path.empty()) {
    const std::string resolved = resolve_bios_path(path, argv0);
    // A path that no longer resolves to an existing file becomes empty. It does not fall through
    // to the search below, because that branch belongs to a path that was empty from the start.
    path = !resolved.empty() && path_exists_any(resolved) ? weakly_canonical_or_absolute(resolved) : std::string();
  } else if (r.bios_offered && !path_exists_any(sidecar_cfg_path(argv0, "bios.cfg"))) {
    // The search needs bios.cfg to be absent. A bios.cfg that exists but yields no path blocks it,
    // so a retail BIOS is not adopted over a recorded state.
    path = discover_retail_bios_near(argv0);
    if (!path.empty()) {
      // Remembering the find creates the sidecar file, so the next start reads it there instead of
      // searching again.
      write_cached_path(argv0, "bios.cfg", path);
      std::fprintf(stderr, "tarvel: setup adopted retail BIOS %s\n", path.c_str());
    }
  }
  s.has_bios_path = !path.empty();
  s.bios_path = path;
}

// Step 4: discs, cards, controllers, language and window width.
void snapshot_session_values(LauncherSnapshot& snap) {
  // Runs after the settings file is loaded and overlays it. Paths are copied only when the host
  // has one, so an empty host path does not erase the file's disc or card.
  const HostState& h = host_state();
  TarvelV4::UserSettings& s = snap.s;
  if (!h.configured_disc.empty()) s.has_disc_path = true, s.disc_path = h.configured_disc;
  s.has_memcard_dir = true, s.memcard_dir = h.writable_state_dir;
  s.has_enable1 = true, s.enable1 = h.card1_enabled;
  s.has_enable2 = true, s.enable2 = h.card2_enabled;
  s.has_multitap = true, s.multitap = h.multitap;
  s.has_multitap_analog = true, s.multitap_analog = h.multitap_analog;
  if (!h.card1_path.empty()) s.has_card1 = true, s.card1 = h.card1_path;
  if (!h.card2_path.empty()) s.has_card2 = true, s.card2 = h.card2_path;
  s.has_language = true, s.language = h.language;
  for (int p = 0; p < 2; p++) {
    s.has_device[p] = true, s.device[p] = h.ports.device[p];
    s.has_mode[p] = true, s.mode[p] = h.ports.mode[p];
    s.has_deadzone[p] = true, s.deadzone[p] = h.ports.deadzone[p];
  }
  // The common dead zone is taken from port 0; launcher_read_devices keeps the same rule on the
  // way back.
  s.has_deadzone_all = true, s.deadzone_all = h.ports.deadzone[0];
}

// ---- [SECTION] Settings block and configuration record ---------------------------------

int32_t aspect_code(const TarvelV4::UserSettings& s) {
  // Cross-multiplying compares ratios without division, so reduced forms match too: 7:3 gives 7 *
  // 9 = 63 and 3 * 21 = 63, hence code 2. The 64-bit casts keep large terms from overflowing.
  if ((int64_t)s.aspect_num * 9 == (int64_t)s.aspect_den * 21) return 2;
  // Code 0 covers the remaining ratios, and read_video_and_audio turns it back into 4:3.
  return aspect_is(s, 16, 9) ? 1 : 0;
}

int32_t language_index(const std::string& code) {
  // The block carries a position in the host's language list, not a code. launcher_read_language
  // uses the same list to translate it back, so the list must not change while the launcher runs.
  const auto& list = host_state().languages;
  for (size_t i = 0; i < list.size(); i++)
    if (list[i].code == code) return (int32_t)i;
  // An unknown code falls back to the first language. With an empty list the result is 0 as well,
  // and launcher_read_language rejects that index by its range check.
  return 0;
}

}  // namespace

// Hands out a reference to the one shared object, so a change made through it is seen by the code
// here and the other way round.
LauncherAdapterValues& launcher_adapter_values() { return s_adapter; }

// Derives the label from the serial's leading letters, without regard to case: "slus-12345"
// becomes "SLUS-12345", its first four letters are SLUS, and the result is "(USA)". Unknown or too
// short serials give an empty string, which launcher_fill_config passes on as a null region.
std::string region_label_from_serial(const std::string& serial) {
  if (serial.size() <= 2) return {};
  std::string u = serial;
  // The cast to unsigned char is required: toupper has undefined behaviour for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : u) c = (char)std::toupper((unsigned char)c);
  // Three letters cannot hold one of the four-letter prefixes, so only LSP is tested for that
  // length.
  if (u.size() == 3) return u == "LSP" ? "(USA)" : "";
  const std::string four = u.substr(0, 4);
  if (four == "SCUS" || four == "SLUS" || u.compare(0, 3, "LSP") == 0) return "(USA)";
  if (four == "SCES" || four == "SLES") return "(Europe)";
  if (four == "SCPS" || four == "SLPS" || four == "SLPM") return "(Japan)";
  return {};
}

// The order sets the priority: force_launcher wins over the skip option, headless mode, the saved
// skip setting and the environment variable.
bool launcher_should_run(const StartupValues& v) {
  if (v.force_launcher) return true;
  if (v.skip_launcher || v.headless || host_state().settings_skip_launcher) return false;
  return std::getenv("PSX_NO_LAUNCHER") == nullptr;  // any value, also empty, skips
}

void launcher_build_snapshot(const StartupValues& v, LauncherRecords& r) {
  HostState& h = host_state();
  // The BIOS choice is offered when a selectable BIOS exists, and also when the registry is empty.
  // snapshot_bios reads this flag, so it has to be set before that call.
  r.bios_offered = psx_bios_has_selectable() != 0 || psx_bios_registry_count == 0;
  r.snapshot = LauncherSnapshot{};
  r.snapshot.s = TarvelV4::load_user_settings(h.settings_path);
  // A file that fails to parse is replaced as a whole by defaults, so half-read values do not mix
  // with the host's.
  if (r.snapshot.s.parse_error) r.snapshot.s = TarvelV4::UserSettings{};
  // Must be taken before snapshot_host_values, which sets has_renderer unconditionally.
  // launcher_fill_settings_block needs to know whether the file itself named a renderer.
  r.snapshot.renderer_from_file = r.snapshot.s.has_renderer;
  snapshot_host_values(r.snapshot);
  snapshot_bios(v, r);
  snapshot_session_values(r.snapshot);
  // The configured disc is the starting value; a disc in the start-up values replaces it only if
  // the normalized path exists, so a mistyped one leaves the configured disc in place.
  r.initial_disc = h.configured_disc;
  if (v.disc_path && !v.disc_path->empty()) {
    const std::string given = normalize_disc_path_for_launch(*v.disc_path);
    if (path_exists_any(given)) r.initial_disc = given;
  }
  r.title = (h.game_name.empty() ? std::string("PSX") : h.game_name) + " - Launcher";
}

void launcher_fill_settings_block(LauncherRecords& r) {
  // Translates the snapshot into the fixed-size record, so launcher_build_snapshot has to run
  // first. read_video_and_audio and the launcher_read functions perform the reverse translation
  // and must be kept in step with the encodings used here.
  const HostState& h = host_state();
  const TarvelV4::UserSettings& s = r.snapshot.s;
  RecompLauncherCSettings& b = r.block;
  // Zeroing gives the strings that are not copied below an empty value and leaves no netplay
  // launch pending, which launcher_read_netplay_launch tests after the run.
  std::memset(&b, 0, sizeof b);
  // A default-constructed settings object supplies the fallback width, so that default is not
  // repeated as a number here.
  const int32_t width = s.has_window_width ? s.window_width : TarvelV4::UserSettings{}.window_width;
  b.video_mode = 2;
  // Whole multiples of 320, held between 1 and 4: a width of 960 gives 3, 800 gives 2, 200 would
  // give 0 and becomes 1, and 1280 or more gives 4.
  b.window_scale = width >= 1280 ? 4 : (width / 320 < 1 ? 1 : width / 320);
  b.fullscreen = s.has_fullscreen ? s.fullscreen : 0;
  b.linear_filter = s.texture_filtering != 0 ? 1 : 0;
  b.widescreen = b.widescreen_host = aspect_is(s, 16, 9) ? 1 : 0;
  b.reserved_b = 1;
  b.frequency = s.frequency;
  b.volume = host_volume_get();
  for (int p = 0; p < 2; p++) {
    b.source[p] = device_kind(s.device[p]);
    // Turns the raw range 0..32767 into percent; adding 16383 rounds to the nearest step. 3932
    // gives 409583 / 32767 = 12, and launcher_read_devices turns 12 back into 3932. Without the
    // rounding it would become 11 and shrink with each pass.
    b.deadzone[p] = (int32_t)(((int64_t)s.deadzone[p] * 100 + 16383) / 32767);
    const std::string d = TarvelV4::normalize_launcher_device(s.device[p]);
    // Generic names leave pad_guid empty and only a particular pad is sent. launcher_read_devices
    // relies on this: a gamepad source with an empty GUID means no specific pad was picked.
    if (b.source[p] == 2 && d != "auto" && d != "gamepad" && d != "controller") copy_field(b.pad_guid[p], s.device[p]);
    b.pad_mode[p] = s.mode[p];
  }
  b.skip_launcher = s.skip_launcher ? 1 : 0;
  if (s.has_player_name) copy_field(b.player_name, s.player_name);
  b.aspect_ratio = aspect_code(s);
  b.window_width = width;
  // The renderer code: 0..1 (0..2 with Vulkan offered); software only when
  // settings.toml chose it.
  const int32_t max_renderer = h.offer_vulkan ? 2 : 1;
  int32_t renderer = s.renderer;
  // A code outside the offered range falls back to OpenGL. For example, a saved 2 becomes 1 when
  // Vulkan is not offered.
  if (renderer < 0 || renderer > max_renderer) renderer = 1;
  if (renderer == 0 && !r.snapshot.renderer_from_file) renderer = 1;
  b.renderer = renderer;
  b.supersampling = s.supersampling;
  b.antialiasing = s.antialiasing ? 1 : 0;
  b.texture_filtering = s.texture_filtering;
  b.screen_kind = s.crt_filter;
  b.frame_interpolation = s.frame_interpolation ? 1 : 0;
  b.frame_interpolation_fps = s.frame_interpolation_fps;
  b.spu_hq = s.spu_hq ? 1 : 0;
  b.auto_skip_fmv = s.auto_skip_fmv ? 1 : 0;
  b.turbo_loads = s.turbo_loads ? 1 : 0;
  b.language = language_index(s.language);
  // A snapshot without a BIOS leaves the field empty from the memset, and launcher_setup_checks
  // then takes its second verification path.
  if (s.has_bios_path) copy_field(b.bios, s.bios_path.string());
  const fs::path state_dir = h.writable_state_dir;
  // With no card path in the snapshot the launcher is shown card1.mcd in the writable state
  // directory. This name comes back in the block and is then stored as the card's path.
  copy_field(b.card1, s.has_card1 ? s.card1.string() : (state_dir / "card1.mcd").string());
  copy_field(b.card2, s.has_card2 ? s.card2.string() : (state_dir / "card2.mcd").string());
  // A removed card goes over as -1: the launcher reads 0 or more as inserted.
  b.enable1 = s.enable1 ? 1 : -1;
  b.enable2 = s.enable2 ? 1 : -1;
  // The block counts from 1: filters 0..3 travel as 1..4, and 4 or more is sent as 1. Filter 2
  // goes over as 3 and read_video_and_audio subtracts the 1 again.
  b.fmv_filter = s.fmv_filter >= 4 ? 1 : s.fmv_filter + 1;
  b.geometry_correction = s.geometry_correction ? 1 : 0;
  b.perspective_texturing = s.perspective_texturing ? 1 : 0;
  b.multitap = s.multitap ? 1 : 0;
  b.multitap_analog = s.multitap_analog ? 1 : 0;
  // The adapter gets the same value as the block, so both start the launcher in agreement.
  s_adapter.multitap_analog = s.multitap_analog;
  // Zero or negative depths and intervals become 50 and 15; the same fallbacks apply when the
  // block is read and when the host is updated.
  b.rewind_depth = s.rewind_depth > 0 ? s.rewind_depth : 50;
  b.rewind_interval = s.rewind_interval > 0 ? s.rewind_interval : 15;
  b.rewind = s.rewind ? 1 : 0;
  b.shortcut_pads[0] = valid_pad_hotkey(s.rewind_pad, kDefaultPadRewind);
  b.shortcut_pads[1] = valid_pad_hotkey(s.save_state_menu_pad, kDefaultPadSaveStateMenu);
  b.shortcut_pads[2] = valid_pad_hotkey(s.fast_forward_pad, kDefaultPadFastForward);
  b.disc_index = h.selected_disc;
}

void launcher_fill_config(LauncherRecords& r) {
  // The config holds raw pointers into the strings and vectors of the same LauncherRecords. That
  // object must stay alive and in place, and those members unchanged, until the launcher returns.
  const HostState& h = host_state();
  RecompLauncherCConfig& c = r.config;
  // Clears the whole record, so first_run_setup, start_in_lobby and lobby_endpoint have to be
  // written after this function.
  std::memset(&c, 0, sizeof c);
  r.game_name = h.game_name;
  // The game's own region text has priority; the label derived from its serial is used when there
  // is none.
  r.region = !h.region.empty() ? h.region : region_label_from_serial(h.game_id);
  r.config_ini = (fs::path(h.exe_dir) / "config.ini").string();
  r.keybinds_ini = (fs::path(h.exe_dir) / "keybinds.ini").string();
  r.icon = psx_window_icon_path(h.argv0.c_str());
  c.game_title = r.game_name.empty() ? nullptr : r.game_name.c_str();
  c.game_region = r.region.empty() ? nullptr : r.region.c_str();
  c.max_players = h.players;
  c.system_title = "PLAYSTATION";
  c.platform_key = "psx";
  c.media_word = "Disc";
  c.config_ini_path = r.config_ini.c_str();
  c.keybinds_ini_path = r.keybinds_ini.c_str();
  c.offer_pad_mode = 1;
  // Locked controller modes take the choice away here, and launcher_read_devices ignores the
  // returned mode in the same case.
  c.pad_mode_selectable = h.controller_modes_locked ? 0 : 1;
  c.fixed_pad_mode = h.game_pad_mode[0];
  c.hide_controller_panel = h.controller_devices_locked ? 1 : 0;
  c.offer_window = c.offer_renderer = c.offer_supersampling = c.offer_antialiasing = 1;
  c.offer_texture_filter = c.offer_screen_kind = c.offer_spu_hq = 1;
  c.offer_bios_choice = r.bios_offered ? 1 : 0;
  c.deadzone_steps = 1;
  c.offer_perspective = c.offer_rewind = c.offer_vsync = 1;
  c.offer_shortcuts = 1;
  c.offer_fmv_filter = 1;
  c.renderer_labels = kRendererLabels;
  c.renderer_label_count = h.offer_vulkan ? 3 : 2;
  c.shortcut_labels = kShortcutLabels;
  c.shortcut_count = 3;
  r.language_names.clear();
  // All names are stored before the first pointer is taken. Growing the vector can move its
  // strings, and pointers taken in the same loop would then dangle.
  for (const auto& lang : h.languages) r.language_names.push_back(lang.label);
  r.language_labels.clear();
  for (const std::string& name : r.language_names) r.language_labels.push_back(name.c_str());
  // data() is taken after the last push_back for the same reason; an empty list is passed as null
  // with a count of 0.
  c.language_labels = r.language_labels.empty() ? nullptr : r.language_labels.data();
  c.language_count = (int32_t)r.language_labels.size();
  c.verify_disc = zq_disc_verify;
  c.inspect_memcard = zq_memcard_inspect;
  c.verify_bios = zq_bios_verify;
  c.mods = handover_launcher_mod_provider();
  c.icon_path = r.icon.c_str();
  // Netplay is offered for games with exactly two players; for others the callbacks stay null,
  // which host_launcher_return_to_lobby checks before leaving the lobby.
  c.offer_netplay = h.players == 2 ? 1 : 0;
  c.netplay = c.offer_netplay ? handover_launcher_netplay_callbacks() : nullptr;
  r.roster_paths.clear();
  r.roster.clear();
  // A single-disc game gets no roster. apply_choices uses the same limit of two before it accepts
  // a disc index.
  if (h.disc_roster.size() >= 2) {
    // The paths are completed in a loop of their own because the roster entries below keep their
    // c_str() pointers. Entries are numbered from 1, so the second path becomes disc 2.
    for (const std::string& disc : h.disc_roster) r.roster_paths.push_back(normalize_disc_path_for_launch(disc));
    for (size_t i = 0; i < r.roster_paths.size(); i++)
      r.roster.push_back(RecompLauncherCDisc{(int32_t)i + 1, nullptr, r.roster_paths[i].c_str()});
    c.disc_roster = r.roster.data();
    c.disc_roster_count = (int32_t)r.roster.size();
  }

  // From here on, plain values are copied for the adapter. The game serial is the same one that
  // launcher_setup_checks passes to validate_disc_image.
  s_adapter.expected_serial = h.game_id;
  s_adapter.expected_crc = h.image_crc;
  s_adapter.has_crc = h.has_image_crc;
  s_adapter.argv0 = h.argv0;
  s_adapter.game_players = h.players;
  s_adapter.netplay_available = h.players == 2;
  s_adapter.netplay_game_name = h.game_name.empty() ? "PSX" : h.game_name;

  // Uses the stored executable directory, or derives one from argv0 when it is empty.
  const std::string exe_dir = h.exe_dir.empty() ? exe_dir_from_argv(h.argv0.c_str()) : h.exe_dir;
  // The conversion entry depends on the script being found from the executable's directory;
  // otherwise prepare_disc and its texts stay null from the memset.
  if (!find_upward(exe_dir, "tools/prepare_disc.py", install_tree_root(exe_dir)).empty()) {
    c.prepare_disc = zq_prepare_disc;
    c.generate_label = "Convert 2448-byte dump…";
    c.generate_help =
        "If you have a 2448-byte/sector Vesk ISO dump, convert it to a MODE2/2352 .bin/.cue under vesk/ (same as "
        "tools/prepare_disc.py).";
  }
}

// ---- [SECTION] Setup checks ----------------------------------------------------------------

void launcher_setup_checks(LauncherRecords& r) {
  // Decides whether the launcher opens in first-run setup. It works on the filled block and
  // config, may empty the BIOS and disc it finds unusable, and therefore has to run after both
  // fill functions and before the window.
  HostState& h = host_state();
  RecompLauncherCSettings& b = r.block;
  RecompLauncherCBiosVerify verdict{};
  r.bios_ready = false;
  if (b.bios[0]) {
    zq_bios_verify(b.bios, &verdict);
    if (verdict.ok) {
      const std::string resolved = resolve_bios_path(b.bios, h.argv0.c_str());
      // An accepted BIOS is rewritten as a full path when it resolves to an existing file;
      // otherwise the text stays as it was, still accepted.
      if (!resolved.empty() && path_exists_any(resolved)) copy_field(b.bios, weakly_canonical_or_absolute(resolved));
      r.bios_ready = true;
    } else {
      // A rejected BIOS is removed from the block, so the launcher does not start with it
      // selected.
      b.bios[0] = '\0';
    }
  }
  if (!b.bios[0]) {
    // Reached when the block named no BIOS or the one it named was just rejected. The verdict of
    // this second call alone then decides bios_ready.
    zq_bios_verify("", &verdict);
    r.bios_ready = verdict.ok != 0;
  }
  int32_t needs_setup = 0;
  if (r.initial_disc.empty()) {
    needs_setup = 1;
  } else {
    // The disc must exist, mount, have its header found and carry an accepted serial. One failure
    // is enough to ask for setup.
    const DiscCheck check = validate_disc_image(r.initial_disc, h.game_id);
    if (!path_exists_any(r.initial_disc) || !(check.mounted && check.header_found && check.serial_accepted)) {
      // Clearing the rejected disc keeps it from being passed to the launcher and from serving as
      // the fallback disc of a relaunch.
      r.initial_disc.clear();
      needs_setup = 1;
    } else {
      // With a good disc, the BIOS alone decides: setup is needed when bios_ready is false.
      needs_setup = r.bios_ready ? 0 : 1;
    }
  }
  r.config.first_run_setup = needs_setup;
  // codegen_present was zeroed by launcher_fill_config, so the test on the next line depends on
  // this call having run first.
  psx_game_codegen_setup_apply(&r.config);
  // read_bios tests the same flag later, so switching it on here also lets a BIOS path returned by
  // the launcher be kept.
  if (r.config.codegen_present) r.config.offer_bios_choice = 1;
  s_adapter.netplay_game_name = h.game_name.empty() ? "PSX" : h.game_name;
  // Held between 1 and 2: zero players gives 1, four gives 2. The lobby call below receives the
  // unclamped number.
  h.offline_pad_count = h.players < 1 ? 1 : h.players > 2 ? 2 : h.players;
  handover_lobby_set_max_slots(h.players);
  launcher_install_lobby_adapter(r);
  launcher_boot_timing_mark("host:setup_checks_done");
}

// ---- [SECTION] Reading the returned block ---------------------------------------------------

void launcher_read_devices(const RecompLauncherCSettings& b, LauncherSnapshot& snap) {
  // Turns the block's source, GUID, mode and percentage back into the device name, mode and raw
  // dead zone of each port.
  const HostState& h = host_state();
  const HostFrontendSwitches* sw = host_frontend_switches();
  TarvelV4::UserSettings& s = snap.s;
  for (int p = 0; p < 2; p++) {
    std::string& device = s.device[p];
    // The device from before the run matters in one case: a gamepad source without a GUID. Then
    // "auto" or a named pad is kept, while an empty name, "none" or "keyboard" becomes "gamepad".
    const std::string current = TarvelV4::normalize_launcher_device(device);
    // The extra byte guarantees a terminator even if the launcher filled the whole field.
    char guid[sizeof b.pad_guid[p] + 1];
    std::memcpy(guid, b.pad_guid[p], sizeof b.pad_guid[p]);
    guid[sizeof b.pad_guid[p]] = '\0';
    if (b.source[p] == 0)
      device = "none";
    else if (b.source[p] == 1)
      device = "keyboard";
    else if (guid[0])
      device = guid;
    else if (current.empty() || current == "none" || current == "keyboard")
      device = "gamepad";
    s.has_device[p] = true;
    // Three sources in order of priority: a mod's override of 0 or more, the game's own mode when
    // modes are locked, then the launcher's choice. A negative override means none.
    if (sw->mod_controller_mode_override[p] >= 0)
      s.mode[p] = sw->mod_controller_mode_override[p];
    else if (h.controller_modes_locked)
      s.mode[p] = h.game_pad_mode[p];
    else
      s.mode[p] = b.pad_mode[p];
    s.has_mode[p] = true;
    // Percent back to the raw range, rounding down: 12 gives 393204 / 100 = 3932 and 100 gives
    // 32767. The 64-bit product avoids overflow for large inputs.
    s.deadzone[p] = (int32_t)((int64_t)b.deadzone[p] * 32767 / 100);
    s.has_deadzone[p] = true;
  }
  s.has_deadzone_all = true, s.deadzone_all = s.deadzone[0];
}

void launcher_read_cards_and_multitap(const RecompLauncherCSettings& b, LauncherSnapshot& snap) {
  HostState& h = host_state();
  TarvelV4::UserSettings& s = snap.s;
  s.has_enable1 = true, s.enable1 = b.enable1 != 0;
  s.has_enable2 = true, s.enable2 = b.enable2 != 0;
  s.has_multitap = true, s.multitap = b.multitap != 0;
  // Forced digital pads veto analog multitap whatever the launcher returned.
  const bool analog = b.multitap_analog != 0 && !h.force_digital_pads;
  s.has_multitap_analog = true, s.multitap_analog = analog;
  // The serial device is told at once, while the host state receives the value later from the
  // snapshot in apply_session_values_and_save.
  sio_set_multitap_analog(analog ? 1 : 0);
  // The choice is also written to the game's config file. With forced digital pads this is
  // skipped, so a forced value does not replace the one stored there.
  if (h.has_game_config && !h.force_digital_pads)
    TarvelV4::upsert_game_toml_controller_bool(h.active_config_path, "multitap_analog", analog);
  char path[sizeof b.card1 + 1];
  // The precision limits reading to the field's size, so a field without a terminator is not
  // overrun. An empty result leaves the snapshot's earlier card path untouched.
  std::snprintf(path, sizeof path, "%.*s", (int)sizeof b.card1, b.card1);
  if (path[0]) s.has_card1 = true, s.card1 = path;
  std::snprintf(path, sizeof path, "%.*s", (int)sizeof b.card2, b.card2);
  if (path[0]) s.has_card2 = true, s.card2 = path;
}

void launcher_read_language(const RecompLauncherCSettings& b, LauncherSnapshot& snap) {
  const auto& list = host_state().languages;
  // An index outside the list leaves the snapshot's language as it was; the sign test has to come
  // before the conversion to size_t, which would turn -1 into a huge number.
  if (b.language >= 0 && (size_t)b.language < list.size()) {
    snap.s.has_language = true;
    snap.s.language = list[(size_t)b.language].code;
  }
}

// Returns -1 to carry on or an exit code of 0 or more to stop. The rematch flag changes the
// messages only. Run it after the aspect ratio, cards and language were read, because the match's
// values overwrite the player's in the snapshot.
int launcher_read_netplay_launch(RecompLauncherCSettings& b, LauncherSnapshot& snap, StartupValues& v, bool rematch) {
  HostState& h = host_state();
  TarvelV4::UserSettings& s = snap.s;
  RecompLauncherCNetplayLaunch& launch = b.netplay;
  // Without a pending launch the session does not come from the lobby; the flag is reset because v
  // may still hold true from an earlier match.
  if (!launch.pending) {
    v.netplay_from_lobby = false;
    return -1;
  }
  LobbyMatchSettings caps;
  // The match settings are used only when they were obtained and marked valid. Zero aspect terms
  // and empty texts leave the player's values in place.
  if (handover_lobby_match_caps(&caps) && caps.valid) {
    const bool analog = !h.force_digital_pads && caps.multitap_analog != 0;
    s.has_multitap_analog = true, s.multitap_analog = analog;
    sio_set_multitap_analog(analog ? 1 : 0);
    if (caps.aspect_num) s.aspect_num = caps.aspect_num;
    if (caps.aspect_den) s.aspect_den = caps.aspect_den;
    if (!caps.language.empty()) s.has_language = true, s.language = caps.language;
    // Has to be stored before the token is read back below, since that token decides which BIOS
    // the match needs.
    if (!caps.session_bios.empty()) handover_np_set_session_bios_token(caps.session_bios);
  }
  const std::string token = handover_np_session_bios_token();
  if (!token.empty()) {
    char block_bios[sizeof b.bios + 1];
    std::snprintf(block_bios, sizeof block_bios, "%.*s", (int)sizeof b.bios, b.bios);
    // Works out whether the match needs a BIOS other than the player's, from the snapshot's path
    // and the block's path. When nothing is overridden, the player's BIOS is used for the match.
    const SessionBiosChoice choice =
        handover_resolve_match_session_bios(s.has_bios_path ? s.bios_path.string() : "", block_bios, h.argv0.c_str());
    if (choice.overrides) {
      // The match demands this BIOS but no file was found for it. Starting with another one would
      // let the two sides diverge, so the launch is dropped instead.
      if (token == "scph1001" && choice.path.empty()) {
        if (rematch)
          std::fprintf(stderr, "tarvel: rematch session BIOS scph1001 required but no validated dump — aborting\n");
        else
          std::fprintf(stderr,
                       "tarvel: session BIOS scph1001 required but no validated dump found — aborting launch (mixed "
                       "OpenBIOS/SCPH would desync)\n");
        // The launch record, the pending direct launch and the BIOS token are all cleared, so no
        // trace of the dropped match can start it later. The worker is then joined before SDL
        // shuts down.
        std::memset(&launch, 0, sizeof launch);
        handover_np_clear_pending_direct_launch();
        handover_np_set_session_bios_token("");
        handover_startup_worker_join();
        SDL_Quit();
        return 1;
      }
      if (!choice.path.empty())
        std::printf(rematch ? "tarvel: rematch session BIOS = SCPH-1001 (%s; preference unchanged)\n"
                            : "tarvel: netplay session BIOS = SCPH-1001 (%s; match only; preference unchanged)\n",
                    choice.path.c_str());
      else
        std::printf(rematch ? "tarvel: rematch session BIOS = OpenBIOS (preference unchanged)\n"
                            : "tarvel: netplay session BIOS = OpenBIOS (match only; preference unchanged)\n");
      v.session_bios_override = true;
      // An empty path is meaningful: together with the override flag it tells apply_bios_choice to
      // use the bundled BIOS.
      v.session_bios_override_path = choice.path;
    }
  }
  // The launch reaches the netplay values only after the BIOS question is settled; the abort above
  // returns without touching them.
  psx_netplay_apply_launch(&v.netplay, &launch);
  v.netplay_from_lobby = true;
  std::printf("tarvel: launcher netplay slot=%d slots=%d mask=0x%x bind=%s peer=%s session=%u\n", v.netplay.local_slot,
              v.netplay.slots, v.netplay.slot_mask, v.netplay.bind, v.netplay.peer, v.netplay.session_id);
  std::fflush(stdout);
  return -1;
}

// ---- [SECTION] The hand-off ----------------------------------------------------------------------

namespace {

// Step 10.1 and 10.3: the picture, sound, rewind and hot-key values.
void read_video_and_audio(const RecompLauncherCSettings& b, LauncherSnapshot& snap) {
  // Reverses the encodings of launcher_fill_settings_block and marks the values as present, so
  // that the later save can write them. Scanlines, fast boot and BIOS emulation are not in this
  // list and keep their snapshot values.
  TarvelV4::UserSettings& s = snap.s;
  s.has_fullscreen = true, s.fullscreen = b.fullscreen;
  s.has_skip_launcher = true, s.skip_launcher = b.skip_launcher != 0;
  s.has_aspect_ratio = true;
  // Reverse of aspect_code: 2 is 21:9, 1 is 16:9, anything else 4:3. A netplay launch may replace
  // the result afterwards.
  if (b.aspect_ratio == 2)
    s.aspect_num = 21, s.aspect_den = 9;
  else if (b.aspect_ratio == 1)
    s.aspect_num = 16, s.aspect_den = 9;
  else
    s.aspect_num = 4, s.aspect_den = 3;
  // Texture filtering is the block's texture filter: the launcher's
  // "Texture filtering" choice edits that field.
  s.has_texture_filtering = true, s.texture_filtering = b.texture_filtering != 0 ? 1 : 0;
  s.has_window_width = true, s.window_width = b.window_width;
  s.has_renderer = true, s.renderer = b.renderer;
  s.has_supersampling = true, s.supersampling = b.supersampling;
  s.has_antialiasing = true, s.antialiasing = b.antialiasing != 0;
  s.has_geometry_correction = true, s.geometry_correction = b.geometry_correction != 0;
  s.has_perspective_texturing = true, s.perspective_texturing = b.perspective_texturing != 0;
  // Reverse of the shift by one: 1..4 become 0..3, and values outside that range become filter 0.
  s.has_fmv_filter = true, s.fmv_filter = b.fmv_filter >= 1 && b.fmv_filter <= 4 ? b.fmv_filter - 1 : 0;
  s.has_crt_filter = true, s.crt_filter = b.screen_kind;
  s.has_frame_interpolation = true, s.frame_interpolation = b.frame_interpolation != 0;
  s.has_frame_interpolation_fps = true, s.frame_interpolation_fps = b.frame_interpolation_fps;
  s.has_frequency = true, s.frequency = b.frequency;
  s.has_spu_hq = true, s.spu_hq = b.spu_hq != 0;
  s.has_rewind = true, s.rewind = b.rewind != 0;
  s.has_rewind_depth = true, s.rewind_depth = b.rewind_depth > 0 ? b.rewind_depth : 50;
  s.has_rewind_interval = true, s.rewind_interval = b.rewind_interval > 0 ? b.rewind_interval : 15;
  // Validated again on return, so a hot-key mask that valid_pad_hotkey does not accept falls back
  // instead of reaching the host.
  s.has_rewind_pad = true, s.rewind_pad = valid_pad_hotkey(b.shortcut_pads[0], kDefaultPadRewind);
  s.has_save_state_menu_pad = true;
  s.save_state_menu_pad = valid_pad_hotkey(b.shortcut_pads[1], kDefaultPadSaveStateMenu);
  s.has_fast_forward_pad = true, s.fast_forward_pad = valid_pad_hotkey(b.shortcut_pads[2], kDefaultPadFastForward);
  s.auto_skip_fmv = b.auto_skip_fmv != 0, s.has_auto_skip_fmv = false;
  s.turbo_loads = b.turbo_loads != 0, s.has_turbo_loads = false;
  // The volume goes straight to the host and is not placed in the snapshot.
  host_volume_set(b.volume);
}

// Step 10.4: the chosen BIOS, resolved when the choice is offered.
void read_bios(const RecompLauncherCSettings& b, const LauncherRecords& r, LauncherSnapshot& snap) {
  char text[sizeof b.bios + 1];
  std::snprintf(text, sizeof text, "%.*s", (int)sizeof b.bios, b.bios);
  TarvelV4::UserSettings& s = snap.s;
  // The flag is tested because the block may still carry text when no choice was offered; such
  // text is ignored.
  if (text[0] && r.config.offer_bios_choice) {
    const std::string resolved = resolve_bios_path(text, host_state().argv0.c_str());
    // A path that cannot be resolved is kept as typed rather than dropped, so the player's entry
    // survives.
    s.bios_path = !resolved.empty() && path_exists_any(resolved) ? weakly_canonical_or_absolute(resolved) : text;
    s.has_bios_path = true;
  } else {
    // Having no path is a real choice: apply_bios_choice then empties bios.cfg and returns to the
    // bundled BIOS.
    s.bios_path.clear();
    s.has_bios_path = false;
  }
}

// Step 10.9: the host's values from the snapshot.
void apply_snapshot_to_host(const LauncherSnapshot& snap) {
  // Copies the finished snapshot into the host state. Run it after all reading steps, since later
  // changes to the snapshot would not be seen here.
  HostState& h = host_state();
  const TarvelV4::UserSettings& s = snap.s;
  h.video_renderer = s.renderer;
  h.video_scale = s.supersampling;
  h.video_aa = s.antialiasing;
  h.video_texfilter = s.texture_filtering;
  h.video_fmv_filter = s.fmv_filter;
  h.video_geometry_correction = s.geometry_correction ? 1 : 0;
  h.video_perspective_texturing = s.perspective_texturing ? 1 : 0;
  h.video_screen = s.crt_filter;
  // The launcher's block has no scanline fields, so these values come from the snapshot as it was
  // before the window opened.
  if (s.has_scanlines) h.video_scanlines = s.scanlines ? 1 : 0;
  if (s.has_scanline_strength) h.video_scanline_strength = s.scanline_strength;
  // Called after both host values are set, so a change of one is passed on together with the
  // current value of the other.
  if (s.has_scanlines || s.has_scanline_strength)
    gl_renderer_set_scanlines(h.video_scanlines, (float)h.video_scanline_strength);
  // Both values are reset whatever the snapshot holds; the snapshot carried them so that the
  // launcher could show them.
  h.auto_skip_fmv = 0;  // mod-owned
  h.turbo_loads_enabled = 0;
  h.fast_boot = s.fast_boot ? 1 : 0;
  h.bios_hle = s.bios_hle ? 1 : 0;
  h.video_fullscreen = s.fullscreen;
  h.frame_interpolation = s.frame_interpolation ? 1 : 0;
  h.frame_interpolation_fps = s.frame_interpolation_fps;
  h.aspect_num = s.aspect_num;
  h.aspect_den = s.aspect_den;
  h.audio_freq = s.frequency;
  h.audio_spu_hq = s.spu_hq;
  h.rewind_enabled = s.has_rewind && s.rewind;
  // The fallbacks match those used for the block, so a missing or non-positive value gives the
  // same depth and interval on either path.
  h.rewind_depth = s.has_rewind_depth && s.rewind_depth > 0 ? s.rewind_depth : 50;
  h.rewind_interval = s.has_rewind_interval && s.rewind_interval > 0 ? s.rewind_interval : 15;
  h.hotkey_pad_rewind = s.has_rewind_pad ? s.rewind_pad : kDefaultPadRewind;
  h.hotkey_pad_save_state_menu = s.has_save_state_menu_pad ? s.save_state_menu_pad : kDefaultPadSaveStateMenu;
  h.hotkey_pad_fast_forward = s.has_fast_forward_pad ? s.fast_forward_pad : kDefaultPadFastForward;
  h.settings_skip_launcher = s.skip_launcher;
}

// The BIOS choice and its sidecar file; a match's BIOS for its session only
// (bios.cfg keeps the player's).
void apply_bios_choice(const LauncherSnapshot& snap, StartupValues& v) {
  HostState& h = host_state();
  const TarvelV4::UserSettings& s = snap.s;
  const char* argv0 = h.argv0.c_str();
  // Runs in two stages: the player's choice sets v and bios.cfg, then a match's BIOS may replace v
  // alone.
  if (s.has_bios_path && !s.bios_path.empty()) {
    v.bios_path = s.bios_path.string();
    v.bios_given = true;
    write_cached_path(argv0, "bios.cfg", v.bios_path);
  } else {
    write_cached_path(argv0, "bios.cfg", "");
    v.bios_path = h.bundled_bios_rel;
    // Marks the bundled BIOS as a default and not as a path somebody asked for.
    v.bios_given = false;
  }
  // Must stay below the write to bios.cfg; earlier, the match's BIOS would be stored as the
  // player's. The bundled BIOS also counts as given here, since the match requires it.
  if (v.session_bios_override) {
    v.bios_path = v.session_bios_override_path.empty() ? h.bundled_bios_rel : v.session_bios_override_path;
    v.bios_given = true;
  }
}

// Step 10.10: BIOS and disc, with their sidecar files.
void apply_bios_and_disc(const LauncherSnapshot& snap, StartupValues& v) {
  HostState& h = host_state();
  const TarvelV4::UserSettings& s = snap.s;
  apply_bios_choice(snap, v);
  // Without a disc in the snapshot, the configured disc and disc.cfg stay as they are.
  if (s.has_disc_path && !s.disc_path.empty()) {
    const std::string disc = normalize_disc_path_for_launch(s.disc_path.string());
    h.configured_disc = disc;
    if (v.disc_path) *v.disc_path = disc;  // the launcher's choice wins over --disc
    write_cached_path(h.argv0.c_str(), "disc.cfg", disc);
  }
  // Set by apply_choices when the game has a roster of at least two discs and the returned index
  // is above 0.
  if (s.has_disc_selected) h.selected_disc = s.disc_selected;
}

// Step 10.11: the session values back into the host, then settings.toml.
void apply_session_values_and_save(const LauncherSnapshot& snap) {
  // The last apply step: it completes the host state and then saves the snapshot.
  HostState& h = host_state();
  const TarvelV4::UserSettings& s = snap.s;
  h.card1_enabled = s.enable1;
  h.card2_enabled = s.enable2;
  // The host keeps its earlier card path when the snapshot has none.
  if (s.has_card1) h.card1_path = s.card1.string();
  if (s.has_card2) h.card2_path = s.card2.string();
  h.multitap = s.multitap;
  h.multitap_analog = s.multitap_analog;
  h.language = s.language;
  for (int p = 0; p < 2; p++) {
    h.ports.device[p] = s.device[p];
    h.ports.mode[p] = s.mode[p];
    h.ports.deadzone[p] = s.deadzone[p];
  }
  h.global_deadzone = s.deadzone_all;
  if (s.has_window_width) h.video_win_w = s.window_width;
  // A failed write is reported and not treated as an error, because the host state above already
  // holds the choices for this run.
  if (!TarvelV4::save_user_settings(h.settings_path, s))
    std::fprintf(stderr, "tarvel: cannot write %s; the choices apply to this run only\n", h.settings_path.c_str());
}

// Step 10: the player's choices, in order.
int apply_choices(LauncherRecords& r, const char* out_disc, StartupValues& v) {
  // First reads the block into the snapshot, then applies the snapshot to the host. Returns -1 to
  // start the session or the exit code of a dropped match.
  const HostState& h = host_state();
  RecompLauncherCSettings& b = r.block;
  LauncherSnapshot& snap = r.snapshot;
  TarvelV4::UserSettings& s = snap.s;
  char name[sizeof b.player_name + 1];
  // Bounded by the field's size, as the block's text may lack a terminator. An emptied name clears
  // the flag, so the name is marked as not set.
  std::snprintf(name, sizeof name, "%.*s", (int)sizeof b.player_name, b.player_name);
  s.has_player_name = name[0] != '\0', s.player_name = name;
  // An empty out_disc means no new disc came back, and the snapshot keeps the one it had.
  if (out_disc[0]) s.has_disc_path = true, s.disc_path = out_disc;
  // Disc numbers start at 1 as in the roster, so 0 means that no disc was picked.
  if (h.disc_roster.size() >= 2 && b.disc_index > 0) s.has_disc_selected = true, s.disc_selected = b.disc_index;
  read_video_and_audio(b, snap);
  launcher_read_devices(b, snap);
  read_bios(b, r, snap);
  launcher_read_cards_and_multitap(b, snap);
  launcher_read_language(b, snap);
  // Comes last among the reading steps because a match may replace the aspect ratio, language and
  // analog multitap that the steps above just set.
  const int rc = launcher_read_netplay_launch(b, snap, v);
  // A dropped match leaves before the three apply steps, so those write neither the sidecar files
  // nor settings.toml.
  if (rc >= 0) return rc;
  apply_snapshot_to_host(snap);
  apply_bios_and_disc(snap, v);
  apply_session_values_and_save(snap);
  return -1;
}

}  // namespace

// Returns -1 when start-up should go on, with or without the player's choices, and 0 or 1 as an
// exit code when the program should end.
int host_launcher_run(StartupValues& v) {
  if (!launcher_should_run(v)) return -1;
  launcher_boot_timing_mark("host:before_sdl_init");
  const bool sdl_up = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD);
  launcher_boot_timing_mark("host:after_sdl_init");
  if (!sdl_up) return -1;  // the launcher is skipped silently
  recomp_launcher_set_preserve_sdl(1);

  // Has to outlive the window call, because the config points into these records.
  LauncherRecords r;
  // The order is fixed: the block and the config are filled from the snapshot and host state, and
  // the checks then correct both.
  launcher_build_snapshot(v, r);
  launcher_fill_settings_block(r);
  launcher_fill_config(r);
  launcher_setup_checks(r);

  launcher_boot_timing_mark("host:before_run_window");
  // Zeroed so that it reads as an empty string when the launcher returns no disc.
  char out_disc[1024] = {0};
  const HostState& h = host_state();
  const int result = recomp_launcher_run_window(r.title.c_str(), &r.block, &r.config, h.exe_dir.c_str(),
                                                r.initial_disc.c_str(), out_disc, sizeof out_disc);
  launcher_boot_timing_mark("host:after_run_window");
  bringup_note("launcher");

  switch (result) {
    case RECOMP_LAUNCHER_RELAUNCH: {
      // The relaunch continues with the disc just picked, or with the one the launcher was opened
      // with.
      const std::string disc = out_disc[0] ? std::string(out_disc) : r.initial_disc;
      std::printf("tarvel: relaunch after generate/rebuild\n");
      std::fflush(stdout);
      // The worker is finished before the process is replaced or left; the SDL_Quit and return
      // below are reached only if the relaunch call comes back.
      handover_startup_worker_join();
      psx_game_codegen_relaunch_or_exit(disc.c_str());
      SDL_Quit();
      return 1;
    }
    case RECOMP_LAUNCHER_EXIT:
      std::printf("tarvel: launcher closed; exiting.\n");
      std::fflush(stdout);
      handover_startup_worker_join();
      SDL_Quit();
      return 0;
    case RECOMP_LAUNCHER_PLAY:
      return apply_choices(r, out_disc, v);
    default:
      return -1;  // no window: the values stay as if the launcher was skipped
  }
}

}  // namespace vor_host

// ---- [SECTION] The return to the lobby ------------------------------------------------------------

namespace vor_host {

namespace {

// A Play result of the launcher shown again after a match: the choices
// that apply to the next session, in order. -1 to start it, else the exit
// code.
int apply_rematch_choices(LauncherRecords& r, const char* out_disc, StartupValues& v) {
  HostState& h = host_state();
  RecompLauncherCSettings& b = r.block;
  LauncherSnapshot& snap = r.snapshot;
  TarvelV4::UserSettings& s = snap.s;
  // Remembered now because apply_snapshot_to_host overwrites the flag, and the comparison further
  // down needs the old state.
  const bool rewind_was_on = h.rewind_enabled;
  read_video_and_audio(b, snap);  // the volume first
  if (out_disc[0]) {
    // A mod-derived disc copy is not derived again for a rematch.
    const std::string disc = normalize_disc_path_for_launch(out_disc);
    s.has_disc_path = true, s.disc_path = disc;
    // Both the configured disc and the mount path are changed; updating only the first would leave
    // the session on the old disc, as the mount path is preferred below.
    h.configured_disc = disc;
    h.mount_path = disc;
  }
  launcher_read_devices(b, snap);
  launcher_read_cards_and_multitap(b, snap);
  launcher_read_language(b, snap);
  // Cleared before the launch is read, which can set the override but does not reset it. Otherwise
  // an offline session would keep the BIOS of the previous match.
  v.session_bios_override = false;
  v.session_bios_override_path.clear();
  const int rc = launcher_read_netplay_launch(b, snap, v, true);
  if (rc >= 0) return rc;
  if (!v.netplay_from_lobby) v.netplay.enabled = 0;  // Play without a match: the next session is offline
  read_bios(b, r, snap);
  apply_snapshot_to_host(snap);
  apply_session_values_and_save(snap);
  // Rewind is started or shut down only on a change. Switching it on also configures it with the
  // BIOS checksum and the game's entry address.
  if (h.rewind_enabled != rewind_was_on) {
    psx_rewind_set_enabled(h.rewind_enabled ? 1 : 0);
    if (h.rewind_enabled)
      psx_rewind_configure(memory_get_bios_checksum(), h.entry_pc);
    else
      psx_rewind_shutdown();
  }
  // Passed on every time, since depth and interval can change while rewind stays on.
  psx_rewind_set_depth(h.rewind_depth);
  psx_rewind_set_interval(h.rewind_interval);

  // The BIOS as the first session chooses it, from the same choices.
  apply_bios_choice(snap, v);
  // Reads the BIOS fields of v, so it must follow apply_bios_choice.
  h.chosen_bios = resolve_bios_at_startup(v);
  // An empty BIOS gives exit code 1 without preparing the mods. Otherwise the result of the
  // preparation decides: 0 or more ends the program, a negative value lets the session start.
  const int mods_rc = h.chosen_bios.empty()
                          ? 1
                          : prepare_session_mods(v.netplay_from_lobby,
                                                 h.mount_path.empty() ? h.configured_disc : h.mount_path, true);
  if (mods_rc >= 0) {
    SDL_Quit();
    return mods_rc;
  }
  std::printf("tarvel: rematch from lobby (netplay=%d)\n", v.netplay_from_lobby ? 1 : 0);
  std::fflush(stdout);
  return -1;
}

}  // namespace

// Shows the launcher again after a match with freshly built records. There is no skip decision
// here. Returns -1 to start another session, otherwise the exit code.
int host_launcher_return_to_lobby(StartupValues& v) {
  LauncherRecords r;
  launcher_build_snapshot(v, r);
  launcher_fill_settings_block(r);
  launcher_fill_config(r);
  launcher_setup_checks(r);
  // Kept in a local variable because the config borrows its characters until the window closes.
  const std::string endpoint = zq_np_lobby_endpoint();
  // Set after launcher_fill_config, whose memset would erase it.
  r.config.start_in_lobby = 1;
  r.config.lobby_endpoint = endpoint.empty() ? nullptr : endpoint.c_str();

  char out_disc[1024] = {0};
  recomp_launcher_set_preserve_sdl(1);
  const HostState& h = host_state();
  const int result = recomp_launcher_run_window(r.title.c_str(), &r.block, &r.config, h.exe_dir.c_str(),
                                                r.initial_disc.c_str(), out_disc, sizeof out_disc);
  switch (result) {
    case RECOMP_LAUNCHER_EXIT: {
      const RecompLauncherCNetplayCallbacks* np = r.config.netplay;
      // Leaves through the launcher's callback when there is one and directly otherwise; the
      // callbacks are null for games without netplay. Disconnecting comes after leaving, while the
      // connection can still carry it.
      if (np && np->leave)
        np->leave(np->user);
      else
        psx_lobby_leave();
      psx_lobby_disconnect();
      SDL_Quit();
      return 0;
    }
    case RECOMP_LAUNCHER_RELAUNCH: {
      const std::string disc = out_disc[0] ? std::string(out_disc) : r.initial_disc;
      std::printf("tarvel: relaunch after generate/rebuild\n");
      std::fflush(stdout);
      psx_game_codegen_relaunch_or_exit(disc.c_str());
      SDL_Quit();
      return 1;
    }
    case RECOMP_LAUNCHER_PLAY:
      return apply_rematch_choices(r, out_disc, v);
    // Unlike at first start, where such a result lets start-up go on, a missing window here
    // disconnects the lobby and ends the program with 0.
    default:
      psx_lobby_disconnect();
      SDL_Quit();
      return 0;
  }
}

}  // namespace vor_host

// Launcher model construction and commit: the PlayStation system profile,
// the copy of the host's configuration record into the model, the settings
// block's normalisations, the lobby view state, the initial binding labels,
// and the copy of the edited settings back out. Called by the entry point
// once per launcher call (launcher_entry.cpp).
//
// [SECTION] Profile
// [SECTION] Host inputs
// [SECTION] Settings normalisations
// [SECTION] Lobby view state and labels
// [SECTION] Init and commit
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_model.h"

namespace {

using vor_launcher::copy_text;
using vor_launcher::equals_ignore_case;
using vor_launcher::text_empty;

// ---- [SECTION] Profile -------------------------------------------------------------

constexpr LauncherButton kPsxButtons[RECOMP_LAUNCHER_BUTTONS] = {
    {0, "Up"},          {1, "Down"},         {2, "Left"},         {3, "Right"},         {4, "Triangle"},
    {5, "Circle"},      {6, "Cross"},        {7, "Square"},       {8, "L1"},            {9, "L2"},
    {10, "R1"},         {11, "R2"},          {12, "L3"},          {13, "R3"},           {14, "Start"},
    {15, "Select"},     {16, "L-Stick Up"},  {17, "L-Stick Down"}, {18, "L-Stick Left"}, {19, "L-Stick Right"},
    {20, "R-Stick Up"}, {21, "R-Stick Down"}, {22, "R-Stick Left"}, {23, "R-Stick Right"},
};
// The three page lists go into the profile without a count, so the closing nullptr marks their end
// and must stay last.
constexpr const char* kPsxDashboard[] = {"game", "controller", "save", nullptr};
constexpr const char* kPsxSettings[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
constexpr const char* kPsxController[] = {"controller_config", nullptr};
// Unlike the page lists this has no nullptr; the profile states its length as 3, which must change
// together with the list.
constexpr const char* kPsxPatterns[] = {"*.cue", "*.bin", "*.car"};

// The console profiles this program can select (only the PlayStation's).
const LauncherSystemProfile* const kProfiles[] = {&launcher_profile_psx};

// Player 1's default key names for the first twelve inputs.
constexpr const char* kDefaultKeyLabels[12] = {"Up", "Down", "Left", "Right", "X",     "Z",
                                               "S",  "A",    "D",    "C",     "Enter", "RShift"};
constexpr const char* kUnbound = "(unbound)";

// ---- [SECTION] Host inputs -------------------------------------------------------------

uint8_t flag(int32_t slot) { return slot != 0 ? 1 : 0; }

// lo is tested first and so wins if the limits cross. Callers passing count - 1 as hi first check
// that count is above 0.
int32_t clamp_i(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Step 2: every slot of the configuration record into the model.
void copy_host_inputs(LauncherModel* m, const RecompLauncherCConfig* c) {
  // Texts and lists are taken over as pointers, not copied, so the host's record contents must
  // stay alive as long as the model uses them. Missing texts get a fallback here where one exists;
  // the others stay null.
  m->game_title = c->game_title ? c->game_title : "Unknown Game";
  m->game_region = c->game_region ? c->game_region : "";
  m->system_title = c->system_title;
  m->media_word = c->media_word ? c->media_word : "ROM";
  m->msu1_info = c->msu1_info;
  m->msu1_patch_path = c->msu1_patch_path;
  m->sram_path = c->sram_path;
  m->boxart_path = c->boxart_path ? c->boxart_path : "assets/img/boxart.tga";
  m->password_text_path = c->password_text_path;
  m->password_aux_a = c->password_aux_a;
  m->password_record_path = c->password_record_path;
  m->password_aux_b = c->password_aux_b;
  m->password_file_min_size = c->password_file_min_size;
  m->password_record_offset = c->password_record_offset;
  m->assist_tools_text = c->assist_tools_text;
  m->credits_text = c->credits_text;
  m->identity_label = c->identity_label;
  m->patch_cache_dir = c->patch_cache_dir;
  m->patched_sha1_expected = c->patched_sha1_expected;
  m->language_labels = c->language_labels;
  // A count without its list becomes 0. Later code relies on this: a count above 0 means the list
  // may be indexed.
  m->language_count = c->language_labels ? c->language_count : 0;
  m->aspect_labels = c->aspect_labels;
  m->aspect_label_count = c->aspect_labels ? c->aspect_label_count : 0;
  m->aspect_extra = c->aspect_extra;
  m->audio_device_labels = c->audio_device_labels;
  m->audio_device_count = c->audio_device_labels ? c->audio_device_count : 0;
  m->renderer_labels = c->renderer_labels;
  m->renderer_label_count = c->renderer_labels ? c->renderer_label_count : 0;
  m->display_layout_labels = c->display_layout_labels;
  m->display_layout_count = c->display_layout_labels ? c->display_layout_count : 0;
  m->shortcut_labels = c->shortcut_labels;

  // 0 means the host gave no number and yields 2. Other values are limited: -1 gives 1 and 12
  // gives 8. The profile may lower the result further in launcher_model_init.
  m->player_count = c->max_players == 0 ? 2 : clamp_i(c->max_players, 1, 8);
  m->fixed_pad_mode = clamp_i(c->fixed_pad_mode, 0, 2);
  m->aspect_flags = c->aspect_flags;
  m->tpak_controller_count = clamp_i(c->tpak_controller_count, 0, 4);
  // This count bounds the loop over the shortcut arrays in normalize_from_config, so it may not
  // exceed their length.
  m->shortcut_count = clamp_i(c->shortcut_count, 0, RECOMP_LAUNCHER_SHORTCUTS);
  m->fast_forward_min = c->fast_forward_min <= 0 ? 2 : c->fast_forward_min;
  // Keeps the range from being reversed: min 4 with max 3 becomes 4 to 4. It uses the already
  // corrected minimum, so it has to come second.
  m->fast_forward_max = c->fast_forward_max < m->fast_forward_min ? m->fast_forward_min : c->fast_forward_max;
  m->rom_crc32 = c->rom_crc32;
  m->rom_crc32_known = flag(c->rom_crc32_known);
  m->rom_sha256 = c->rom_sha256;
  m->rom_sha256_count = c->rom_sha256 ? c->rom_sha256_count : 0;
  m->rom_sha1_expected = c->rom_sha1;
  m->rom_sha1_expected_count = c->rom_sha1 ? c->rom_sha1_count : 0;

  // Each offer is reduced to 0 or 1, whatever non-zero value the host used. The normalisations
  // below read these offers to decide which settings they touch.
  m->offer_widescreen = flag(c->offer_widescreen);
  m->offer_msu1 = flag(c->offer_msu1);
  m->offer_pad_mode = flag(c->offer_pad_mode);
  m->pad_mode_selectable = flag(c->pad_mode_selectable);
  m->hide_controller_panel = flag(c->hide_controller_panel);
  m->offer_window = flag(c->offer_window);
  m->offer_renderer = flag(c->offer_renderer);
  m->offer_supersampling = flag(c->offer_supersampling);
  m->offer_antialiasing = flag(c->offer_antialiasing);
  m->offer_texture_filter = flag(c->offer_texture_filter);
  m->offer_screen_kind = flag(c->offer_screen_kind);
  m->offer_frame_interpolation = flag(c->offer_frame_interpolation);
  m->offer_spu_hq = flag(c->offer_spu_hq);
  m->offer_skip_fmv = flag(c->offer_skip_fmv);
  m->offer_reserved = flag(c->offer_reserved);
  m->offer_bios_choice = flag(c->offer_bios_choice);
  m->deadzone_steps = flag(c->deadzone_steps);
  m->offer_controller_view_extra = flag(c->offer_controller_view_extra);
  m->offer_mouse = flag(c->offer_mouse);
  m->offer_integer_scale = flag(c->offer_integer_scale);
  m->offer_hdpack = flag(c->offer_hdpack);
  m->offer_light_gun = flag(c->offer_light_gun);
  m->offer_solar = flag(c->offer_solar);
  m->offer_adaptive_view = flag(c->offer_adaptive_view);
  m->start_in_lobby = flag(c->start_in_lobby);
  m->first_run_setup = flag(c->first_run_setup);
  m->offer_gyro = flag(c->offer_gyro);
  m->offer_scaling_filter = flag(c->offer_scaling_filter);
  m->offer_affine_filter = flag(c->offer_affine_filter);
  m->offer_perspective = flag(c->offer_perspective);
  m->offer_rewind = flag(c->offer_rewind);
  m->offer_vsync = flag(c->offer_vsync);
  m->offer_assist_tools = flag(c->offer_assist_tools);
  m->offer_shortcuts = flag(c->offer_shortcuts);
  m->offer_identity = flag(c->offer_identity);
  m->offer_shader = flag(c->offer_shader);
  m->offer_fmv_filter = flag(c->offer_fmv_filter);
  m->offer_rom_patch = flag(c->offer_rom_patch);
  m->offer_virtual_stylus = flag(c->offer_virtual_stylus);
  m->offer_frame_blend = flag(c->offer_frame_blend);

  // Copied in any case: the verify, inspect and persist callbacks, the
  // profile-guided build and the FMV timing job.
  m->verify_disc = c->verify_disc;
  m->inspect_memcard = c->inspect_memcard;
  m->verify_bios = c->verify_bios;
  m->tpak_verify = c->tpak_verify;
  m->rom_patch_apply = c->rom_patch_apply;
  m->persist_setup = c->persist_setup;
  m->persist_setup_discs = c->persist_setup_discs;
  m->persist_user = c->persist_user;
  m->pgo_optimize = c->pgo_optimize;
  m->pgo_status_text = c->pgo_status_text;
  m->pgo_done_text = c->pgo_done_text;
  m->fmv_timing_optimize = c->fmv_timing_optimize;
  m->fmv_timing_status_text = c->fmv_timing_status_text;
  m->fmv_timing_done_text = c->fmv_timing_done_text;
  m->views_extra_a = c->views_extra_a;
  m->views_extra_b = c->views_extra_b;
  m->mods = c->mods;
  m->netplay = c->netplay;
  // The offer holds only if the table exists too. reopen_lobby depends on this and uses the table
  // without a null check of its own.
  m->offer_netplay = c->offer_netplay != 0 && c->netplay != nullptr ? 1 : 0;

  // The setup slots only with a code-generation host; empty otherwise.
  m->codegen_present = flag(c->codegen_present);
  // Without a code-generation host these fields keep the zeros from the memset in
  // launcher_model_init, so their callbacks are null and their offers are off.
  if (m->codegen_present) {
    m->prepare_disc = c->prepare_disc;
    m->generate_label = c->generate_label;
    m->generate_help = c->generate_help;
    m->offer_bios_regen = flag(c->offer_bios_regen);
    m->bios_regen_label = c->bios_regen_label;
    m->prepare_status_text = c->prepare_status_text;
    m->prepare_done_text = c->prepare_done_text;
    m->generate = c->generate;
    m->rebuild = c->rebuild;
    m->build_after_generate = flag(c->build_after_generate);
    m->relaunch_after_build = flag(c->relaunch_after_build);
    m->rebuild_status_text = c->rebuild_status_text;
    m->rebuild_done_text = c->rebuild_done_text;
    m->setup_requires_generate = flag(c->setup_requires_generate);
    m->offer_toolchain_step = flag(c->offer_toolchain_step);
    m->toolchain_ready = c->toolchain_ready;
    m->ensure_toolchain = c->ensure_toolchain;
    m->toolchain_update_available = c->toolchain_update_available;
  }
  // Copied outside the block above; launcher_model_init takes it back when the toolchain step is
  // not offered.
  m->toolchain_repair_note = c->toolchain_repair_note;

  // The disc set: only leading entries with a path count, and only when the
  // first one has one.
  if (c->disc_roster && c->disc_roster_count > 0 && !text_empty(c->disc_roster[0].path)) {
    int32_t n = 0;
    // Counting stops at the first gap: paths "a", "", "c" give one disc. The roster pointer is set
    // only here, so a non-null roster also means that its first entry has a path.
    const int32_t limit = c->disc_roster_count < LAUNCHER_MAX_DISCS ? c->disc_roster_count : LAUNCHER_MAX_DISCS;
    while (n < limit && !text_empty(c->disc_roster[n].path)) n++;
    m->disc_roster = c->disc_roster;
    m->disc_count = n;
  }
}

// ---- [SECTION] Settings normalisations ---------------------------------------------------

bool in_list(int32_t v, std::initializer_list<int32_t> list) {
  for (int32_t x : list)
    if (v == x) return true;
  return false;
}

// The int32_t counterpart of flag, for fields of the settings block.
int32_t bool01(int32_t v) { return v != 0 ? 1 : 0; }

// Step 5: the rules that need only the configuration.
void normalize_from_config(LauncherModel* m, const RecompLauncherCConfig* c) {
  RecompLauncherCSettings& s = m->settings;
  // These two settings accept listed values only. Anything else falls back rather than going to
  // the nearest: a depth of 120 becomes 50, not 100.
  if (!in_list(s.rewind_depth, {50, 100, 150, 200})) s.rewind_depth = 50;
  if (!in_list(s.rewind_interval, {1, 4, 8, 12, 15})) s.rewind_interval = 15;
  if (m->offer_rom_patch) {
    // The patch stays on only if a path is stored with it; an enabled flag with an empty path is
    // switched off.
    s.rom_patch_enabled = s.rom_patch_enabled != 0 && s.rom_patch[0] ? 1 : 0;
  } else {
    s.rom_patch_enabled = 0;
    s.rom_patch[0] = '\0';
  }
  // Source and checksums are not carried over from the incoming settings, whether or not patches
  // are offered.
  s.rom_patch_source[0] = s.rom_patch_sha1[0] = s.rom_patch_crc32[0] = '\0';
  if (s.fast_forward_speed <= 0) s.fast_forward_speed = m->fast_forward_min;
  // Needs the limits that launcher_model_init has already put in the model. With 2 to 8, a speed
  // of 0 becomes 2 and 20 becomes 8.
  s.fast_forward_speed = clamp_i(s.fast_forward_speed, m->fast_forward_min, m->fast_forward_max);

  // Shortcut defaults: the host's blocks, else the block's own values.
  const int32_t* keys = c ? c->shortcut_default_keys : nullptr;
  const int32_t* pads = c ? c->shortcut_default_pads : nullptr;
  // Key defaults fill the first half of shortcut_defaults and pad defaults the second. The loop
  // covers all RECOMP_LAUNCHER_SHORTCUTS entries regardless of shortcut_count, so host blocks must
  // be that long.
  for (int i = 0; i < RECOMP_LAUNCHER_SHORTCUTS; i++) {
    m->shortcut_defaults[i] = keys ? keys[i] : s.shortcut_keys[i];
    m->shortcut_defaults[RECOMP_LAUNCHER_SHORTCUTS + i] = pads ? pads[i] : s.shortcut_pads[i];
  }
  // 0 means unbound here and takes the host's default, so a stored 0 does not survive when the
  // host supplies a default for that slot. Only the shortcuts the host counts are filled.
  for (int i = 0; i < m->shortcut_count; i++) {
    if (keys && s.shortcut_keys[i] == 0) s.shortcut_keys[i] = keys[i];
    if (pads && s.shortcut_pads[i] == 0) s.shortcut_pads[i] = pads[i];
  }

  if (m->offer_scaling_filter) {
    // The two filters exclude each other and linear wins: 1 and 1 becomes linear 1 and scaling 0.
    const int32_t was_linear = bool01(s.linear_filter);
    s.linear_filter = was_linear;
    s.scaling_filter = bool01(s.scaling_filter) && !was_linear ? 1 : 0;
  }
  if (m->offer_frame_blend) s.frame_blend = bool01(s.frame_blend);
  // The netplay block does not come from the stored settings; each launcher call starts it from
  // zero.
  std::memset(&s.netplay, 0, sizeof s.netplay);
  // A stored name takes precedence over the table's. This has to run before init_lobby_view, which
  // copies the name and builds the lobby title from it.
  if (!s.player_name[0] && m->netplay && m->netplay->player_name) {
    const char* name = m->netplay->player_name(m->netplay->user);
    if (name) copy_text(s.player_name, name);
  }
}

// Step 8: adaptive view and the memory-card enables (0 or more: inserted).
void normalize_late(LauncherModel* m) {
  RecompLauncherCSettings& s = m->settings;
  s.adaptive_view = m->offer_adaptive_view ? bool01(s.adaptive_view) : 0;
  s.enable1 = s.enable1 >= 0 ? 1 : 0;
  s.enable2 = s.enable2 >= 0 ? 1 : 0;
}

// Aspect: host labels bound the index; else the offered bits of the flags.
void normalize_aspect(LauncherModel* m) {
  RecompLauncherCSettings& s = m->settings;
  if (m->aspect_label_count > 0) {
    s.aspect_ratio = clamp_i(s.aspect_ratio, 0, m->aspect_label_count - 1);
  } else if (m->aspect_flags) {
    // Walks down to the nearest offered index. With flags 5, bits 0 and 2, index 2 stays and index
    // 1 becomes 0. The walk stops at 0 without testing bit 0.
    int32_t a = clamp_i(s.aspect_ratio, 0, 2);
    while (a > 0 && !(m->aspect_flags & (1 << a))) a--;
    s.aspect_ratio = a;
  }
}

// Renderer: without labels on/off; with labels an index past the list
// falls back to the first label naming OpenGL, else 0.
void normalize_renderer(LauncherModel* m) {
  RecompLauncherCSettings& s = m->settings;
  if (m->renderer_label_count <= 0) {
    s.renderer = bool01(s.renderer);
    return;
  }
  // A valid index is kept, whatever its label says; the search for OpenGL serves bad indexes only.
  // With "Software", "OpenGL A" and "OpenGL B", index 7 becomes 1.
  if (s.renderer >= 0 && s.renderer < m->renderer_label_count) return;
  s.renderer = 0;
  for (int32_t i = 0; i < m->renderer_label_count; i++)
    if (m->renderer_labels[i] && std::strstr(m->renderer_labels[i], "OpenGL")) {
      s.renderer = i;
      break;
    }
}

// Three cases: a fixed mode overwrites the mode of each player, a profile with its own list
// replaces unknown ids by the first entry, and otherwise the mode follows the input source.
void normalize_pad_modes(LauncherModel* m) {
  RecompLauncherCSettings& s = m->settings;
  if (!m->offer_pad_mode) return;
  if (!m->pad_mode_selectable) {
    for (int32_t& mode : s.pad_mode) mode = m->fixed_pad_mode;
    return;
  }
  const LauncherSystemProfile* p = m->profile;
  for (int i = 0; i < RECOMP_LAUNCHER_PLAYERS; i++) {
    if (p && p->pad_mode_count > 0) {
      bool known = false;
      for (int32_t k = 0; k < p->pad_mode_count; k++) known = known || p->pad_modes[k].id == s.pad_mode[i];
      if (!known) s.pad_mode[i] = p->pad_modes[0].id;
    } else {
      if (s.pad_mode[i] == 0) s.pad_mode[i] = 1;
      // Comes after the default so that it wins: source 1 forces mode 2 whatever was stored, while
      // for other sources a stored 0 becomes 1.
      if (s.source[i] == 1) s.pad_mode[i] = 2;
    }
  }
}

// Step 11: the rules that depend on the profile or on the offers.
void normalize_from_profile(LauncherModel* m) {
  RecompLauncherCSettings& s = m->settings;
  // The profile must be chosen before this step, but it may be null, so each use of it is guarded.
  normalize_pad_modes(m);
  normalize_aspect(m);
  s.display_layout = m->display_layout_count > 0 ? clamp_i(s.display_layout, 0, m->display_layout_count - 1) : 0;
  if (m->offer_window && !in_list(s.window_width, {960, 1280, 1600, 1920})) s.window_width = 960;
  // 0 is treated as unset and becomes 1; 9 becomes 4.
  if (m->offer_supersampling) s.supersampling = clamp_i(s.supersampling == 0 ? 1 : s.supersampling, 1, 4);
  if (m->offer_screen_kind) {
    // Without a list of its own the profile has the four screen models 0..3.
    const int32_t last = m->profile && m->profile->screen_kind_count > 0 ? m->profile->screen_kind_count - 1 : 3;
    s.screen_kind = clamp_i(s.screen_kind, 0, last);
  }
  if (m->offer_texture_filter) s.texture_filtering = bool01(s.texture_filtering);
  if (m->offer_fmv_filter && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
  if (m->offer_renderer) normalize_renderer(m);
  if (m->offer_frame_interpolation && !in_list(s.frame_interpolation_fps, {0, 90, 120, 144, 165, 240}))
    s.frame_interpolation_fps = 0;
  if (m->offer_vsync && !in_list(s.vsync, {1, 2, 3})) s.vsync = 1;
  if (m->language_count > 0) s.language = clamp_i(s.language, 0, m->language_count - 1);
  if (m->deadzone_steps) {
    // Integer division rounds down to a step of 5 before the limits apply: 17 becomes 15 and 53
    // becomes 50. Player 1's value is used for both entries.
    const int32_t dz = clamp_i(s.deadzone[0] / 5 * 5, 0, 50);
    s.deadzone[0] = s.deadzone[1] = dz;
  }
  if (m->offer_mouse) {
    // Written as a negated comparison so that NaN is caught along with 0 and negative values. Such
    // a sensitivity is taken to mean that the mouse was not set up, so the whole group of mouse
    // settings gets its defaults, not just this number.
    if (!(s.mouse_sensitivity > 0.0f)) {
      s.source[0] = 1;
      s.mouse_enabled = 1;
      s.mouse_sensitivity = 0.06f;
      s.mouse_invert_x = 0;
      s.mouse_invert_y = 1;
      s.mouse_binds[0] = 0;
      s.mouse_binds[1] = 2;
      s.mouse_binds[2] = -1;
    } else {
      // A usable sensitivity leaves the user's other mouse settings alone and is only limited: 0.8
      // becomes 0.5.
      s.mouse_sensitivity = std::fmin(std::fmax(s.mouse_sensitivity, 0.01f), 0.5f);
    }
  }
  if (m->offer_gyro)
    s.gyro_sensitivity = s.gyro_sensitivity > 0.0f ? std::fmin(std::fmax(s.gyro_sensitivity, 0.25f), 4.0f) : 1.0f;
  // 0 is unset and becomes 8; 40 becomes 16 and -3 becomes 1.
  if (m->profile && m->profile->widescreen_cells) s.ws_cells = s.ws_cells == 0 ? 8 : clamp_i(s.ws_cells, 1, 16);
}

// Step 9: system_title names the profile; without a match the offers decide.
const LauncherSystemProfile* select_profile(const LauncherModel* m) {
  // The title comparison ignores case. A title that matches no profile is no error; the choice
  // then falls to the offers, any one of which selects the PlayStation profile.
  if (!text_empty(m->system_title))
    for (const LauncherSystemProfile* p : kProfiles)
      if (equals_ignore_case(m->system_title, p->title)) return p;
  if (m->offer_pad_mode || m->offer_window || m->offer_renderer || m->offer_bios_choice || m->offer_supersampling)
    return &launcher_profile_psx;
  return nullptr;  // the SNES profile, which this program does not carry
}

// ---- [SECTION] Lobby view state and labels ----------------------------------------------

// Step 6.
void init_lobby_view(LauncherModel* m) {
  // The lobby page edits its own copy of the name, so this must follow the step that may fill the
  // name from the netplay table.
  copy_text(m->np_player_name, m->settings.player_name);
  if (m->netplay && m->netplay->default_url) {
    const char* url = m->netplay->default_url(m->netplay->user);
    copy_text(m->np_lobby_url, url);
  }
  // A player called P1 gets "P1's Lobby". Without a name the title stays empty from the memset.
  if (m->np_player_name[0]) std::snprintf(m->np_lobby_title, sizeof m->np_lobby_title, "%s's Lobby", m->np_player_name);
  copy_text(m->np_host_port, "7777");
  copy_text(m->np_host_address, "Detecting...");
  copy_text(m->np_direct_address, "127.0.0.1");
  copy_text(m->np_direct_port, "7777");
  // No row is selected; 0 would mean the first lobby in the list.
  m->np_selected_lobby = -1;
  m->np_input_delay = 6;
  m->np_second_count = 10;
  m->np_rollback = 1;
  // A lobby needs at least two seats, so a one-player game still starts at 2.
  m->np_lobby_seats = clamp_i(m->player_count, 2, 8);
}

// Step 14's lobby return: open the Netplay page when the table is in a lobby.
void reopen_lobby(LauncherModel* m, const RecompLauncherCConfig* c) {
  RecompLauncherCNetplayCallbacks* np = m->netplay;
  // The order matters: offer_netplay guarantees a table before np is read, and the callback is
  // tested before it is called. c must not be null, which the caller ensures.
  if (!m->start_in_lobby || !m->offer_netplay || !np->in_lobby || !np->in_lobby(np->user)) return;
  m->view = 3;
  m->netplay_online_started = 1;
  if (!text_empty(c->lobby_endpoint)) {
    copy_text(m->np_lobby_endpoint, c->lobby_endpoint);
    m->np_has_lobby_endpoint = 1;
  }
  // The lobby's own values replace the defaults from init_lobby_view, so this has to run after it.
  // Without the callback the default stays.
  if (np->rollback_get) m->np_rollback = np->rollback_get(np->user) ? 1 : 0;
  if (np->input_delay_get) {
    const int delay = np->input_delay_get(np->user);
    // Delays below 2 are not taken over but replaced by the default: 0 and 1 give 6, 3 stays 3.
    m->np_input_delay = delay < 2 ? 6 : delay;
  }
}

// Step 15: labels until the bindings are loaded.
void init_binding_labels(LauncherModel* m) {
  // At most 24 inputs get labels, even if a profile lists more; without a profile there are none.
  const int32_t inputs = m->profile ? (m->profile->button_count < 24 ? m->profile->button_count : 24) : 0;
  for (int32_t b = 0; b < inputs; b++) {
    // Default names go to the keyboard labels of the first player's first twelve inputs. The other
    // inputs, the second player and both pads start as unbound.
    copy_text(m->key_label[0][b], b < 12 ? kDefaultKeyLabels[b] : kUnbound);
    copy_text(m->key_label[1][b], kUnbound);
    copy_text(m->pad_label[0][b], kUnbound);
    copy_text(m->pad_label[1][b], kUnbound);
  }
  for (auto& label : m->hotkey_label) label[0] = '\0';
}

}  // namespace

// ---- [SECTION] Init and commit -------------------------------------------------------------

extern "C" {

// The values are matched to the fields by position, so a field added or moved in the struct needs
// the same change here. RECOMP_LAUNCHER_BUTTONS and 3 are the lengths of the button and pattern
// lists beside them.
const LauncherSystemProfile launcher_profile_psx = {
    "psx",
    "PLAYSTATION",
    "psx",
    "Disc",
    kPsxButtons,
    RECOMP_LAUNCHER_BUTTONS,
    "pad.tga",
    "pad_analog.tga",
    "pad_digital.tga",
    8,
    nullptr,
    0,
    {2, 2},
    0,
    1,
    nullptr,
    (1u << 0) | (1u << 4) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 14) | (1u << 15),
    kPsxDashboard,
    kPsxSettings,
    kPsxController,
    nullptr,
    0,
    kPsxPatterns,
    3,
    "PlayStation disc images (*.cue, *.bin, *.car)",
    "brand_psx.tga",
};

// Builds the whole model in a fixed order: host inputs, settings, the rules that need only the
// configuration, the lobby view, the profile, then the rules that need the profile. A null
// settings or config is allowed; a null m does nothing.
void launcher_model_init(LauncherModel* m, const RecompLauncherCSettings* settings,
                         const RecompLauncherCConfig* config, const char* game_file) {
  if (!m) return;
  // Whatever is not set below counts as 0, null or empty. The whole struct is cleared bytewise, so
  // its members must be plain data, without constructors.
  std::memset(m, 0, sizeof *m);
  if (config) {
    copy_host_inputs(m, config);
  } else {
    // Repeats the fallbacks of copy_host_inputs for a call without a configuration, so later steps
    // find usable texts and a valid fast-forward range.
    m->game_title = "Unknown Game";
    m->game_region = "";
    m->media_word = "ROM";
    m->player_count = 2;
    m->fast_forward_min = m->fast_forward_max = 2;
  }
  // Without settings the block stays zero, and the normalisations turn the zeros that are not
  // valid into defaults.
  if (settings) m->settings = *settings;
  if (m->disc_roster) {
    const int32_t index = m->settings.disc_index;
    // The stored disc number counts from 1, the selection from 0. With three discs, 2 selects 1, 9
    // selects the last one, 2, and 0 or less selects 0.
    m->disc_selected = index >= 1 ? (index < m->disc_count ? index : m->disc_count) - 1 : 0;
  } else {
    m->disc_selected = -1;
  }
  normalize_from_config(m, config);
  init_lobby_view(m);
  if (config && config->defaults) {
    // The host's defaults are kept as given; the normalisations change settings only. has_defaults
    // tells a default block of zeros from an absent one.
    m->defaults = *config->defaults;
    m->has_defaults = 1;
  }
  normalize_late(m);
  // Reads the system title and the offers, so it cannot come before copy_host_inputs. The result
  // may be null.
  m->profile = select_profile(m);
  if (m->profile && m->profile->max_players > 0) {
    if (m->player_count <= 0) m->player_count = 1;
    // Lowers the count but does not raise it to the profile's maximum. np_lobby_seats was set
    // earlier from the count before this cut.
    if (m->player_count > m->profile->max_players) m->player_count = m->profile->max_players;
  }
  normalize_from_profile(m);

  launcher_model_set_rom(m, game_file);
  launcher_model_password_reload(m);
  lm_inspect_memcard(m, 0);
  lm_inspect_memcard(m, 1);

  // Page and job state (the record is zero already: the non-zero values).
  m->setup_step = 1;
  m->job_progress = -1.0f;
  m->toolchain_download = 1;

  if (config) {
    // Without the step its callbacks are cleared, so code that tests a pointer sees no toolchain.
    // This also covers hosts without code generation, whose step flag is still 0.
    if (!m->offer_toolchain_step) {
      m->toolchain_ready = nullptr;
      m->ensure_toolchain = nullptr;
      m->toolchain_update_available = nullptr;
      m->toolchain_repair_note = nullptr;
    }
    launcher_model_refresh_bios_status(m);
    // Runs late on purpose: it overrides the view and the lobby defaults set above.
    reopen_lobby(m, config);
    launcher_model_setup_at_start(m);
  }
  // Outside the block above, so the labels exist without a configuration too. The profile must
  // have been chosen, as it supplies the number of inputs.
  init_binding_labels(m);
}

// Copies the complete settings block, so out also receives the corrections made by the
// normalisations, even if the user edited nothing. Lobby page fields such as np_player_name are
// outside that block and are not written back. With a null argument out stays untouched.
void launcher_model_commit(const LauncherModel* m, RecompLauncherCSettings* out) {
  if (!m || !out) return;
  std::memcpy(out, &m->settings, sizeof *out);
}

}  // extern "C"

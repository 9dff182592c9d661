// The settings operations behind the launcher's controls: page switch and
// restore defaults, the video, audio and system cycles, toggles and labels,
// the shader preset, view mode and aspect choices, the name tables of the
// views, and the setup-file writer the BIOS and job code use. Each cycle's
// value list is one table; a value not in the list goes to the table's
// fallback. Launcher thread only.
//
// [SECTION] Helpers
// [SECTION] Pages and defaults
// [SECTION] Video
// [SECTION] Shader, view mode and aspect
// [SECTION] Audio
// [SECTION] System
// [SECTION] Name tables and file helper
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_settings.h"
#include "platform/file.h"

namespace {

using vor_launcher::copy_text;

// ---- [SECTION] Helpers ---------------------------------------------------------------

template <size_t N>
struct Cycle {
  // The order here is the order of the steps, and each value should appear once: the search stops
  // at the first match, so a repeated value would send the cycle back to the same successor and
  // cut off what follows the second one.
  int32_t values[N];
  int32_t fallback;  // where a value outside the list goes
};

// Finds the value and returns the entry after it, with the modulo taking the last entry back to
// the first. With kScales, 6 sits at index 5, and (5 + 1) % 6 gives index 0, so the result is 1; a
// stored 9 matches nothing and also gives the fallback 1.
template <size_t N>
int32_t next_in(const Cycle<N>& c, int32_t v) {
  for (size_t i = 0; i < N; i++)
    if (c.values[i] == v) return c.values[(i + 1) % N];
  return c.fallback;
}

// Membership test without a step, for code that must replace or relabel a value outside the list
// and not advance it.
template <size_t N>
bool listed(const Cycle<N>& c, int32_t v) {
  for (int32_t x : c.values)
    if (x == v) return true;
  return false;
}

constexpr Cycle<6> kScales = {{1, 2, 3, 4, 5, 6}, 1};
// The fallback is the second entry, not the first: a stored width of 1000 goes to 1280, while 1920
// wraps to 960.
constexpr Cycle<4> kWindowWidths = {{960, 1280, 1600, 1920}, 1280};
constexpr Cycle<4> kSupersampling = {{1, 2, 3, 4}, 1};
constexpr Cycle<4> kAntialiasing = {{0, 2, 4, 8}, 0};
// The label operation shows any value outside 1 to 3 as Bicubic, the same as 4, so the fallback 1
// makes an unlisted value step exactly as 4 does.
constexpr Cycle<4> kFmvFilters = {{1, 2, 3, 4}, 1};
constexpr Cycle<6> kInterpRates = {{90, 120, 144, 165, 240, 0}, 90};
// The label reads 1 as On, 2 as Off and 3 as Adaptive, and anything else as On. The fallback 2
// therefore makes an unlisted value such as 0 move from On to Off, just as 1 does.
constexpr Cycle<3> kVsync = {{1, 2, 3}, 2};
// The list is not in ascending order: 32040 comes first, so 48000 wraps to 32040, while an
// unlisted rate goes to 32000.
constexpr Cycle<4> kFrequencies = {{32040, 32000, 44100, 48000}, 32000};
// The depth label shows an unlisted value as 50, so the fallback is 100, the step after 50. Keep
// the two in agreement, or a press will seem to skip or repeat a value.
constexpr Cycle<4> kRewindDepths = {{50, 100, 150, 200}, 100};
// Here the label shows an unlisted value as 15, and the fallback is again the step after it, 30.
constexpr Cycle<6> kRewindIntervals = {{1, 4, 8, 12, 15, 30}, 30};
// The intervals restore-defaults keeps (30 is not among them).
constexpr Cycle<5> kDefaultIntervals = {{1, 4, 8, 12, 15}, 15};

// The index is the stored aspect_ratio, and choices 1 and 2 are also the bit numbers tested in
// aspect_flags, so the order must not change.
constexpr const char* kAspectNames[3] = {"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"};
// Used when the profile brings no list of its own. The count 4 is repeated in the screen kind
// cycle and the limit 3 in its label, so a new name needs changes there too.
constexpr const char* kScreenKinds[4] = {"Raw", "CRT", "Composite", "Trinitron"};

// The low bound is tested first, so an empty range gives lo. Callers that index with the result
// check for a positive count beforehand.
int32_t clamp_i(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// Any nonzero value counts as on and becomes 0, so the result is 0 or 1 whatever was stored.
int32_t flipped(int32_t v) { return v != 0 ? 0 : 1; }
// Only exactly 1 counts as offered; another nonzero flag value leaves the control disabled.
bool offered(uint8_t flag) { return flag == 1; }

// (clamped index + 1) modulo the count; a negative index goes to 1.
int32_t next_index(int32_t index, int32_t count) { return (clamp_i(index, 0, count - 1) + 1) % count; }

// An entry of a host label list at the clamped index; null when missing.
const char* host_label(const char* const* labels, int32_t count, int32_t index) {
  // This test must come before the clamp: a count of 0 would give an upper bound of -1 and an
  // index outside the list. With three labels, an index of 7 reads entry 2.
  if (!labels || count <= 0) return nullptr;
  return labels[clamp_i(index, 0, count - 1)];
}

bool host_aspects(const LauncherModel* m) { return m->aspect_labels && m->aspect_label_count > 0; }
// The offer is checked as well as the setting, so a stored adaptive_view has no effect on the view
// and aspect logic when the host does not offer it.
bool adaptive_on(const LauncherModel* m) { return offered(m->offer_adaptive_view) && m->settings.adaptive_view != 0; }
// Without host labels the built-in 4:3 is offered only when 16:9 or 21:9 is.
bool has_aspect_choices(const LauncherModel* m) { return host_aspects(m) || m->aspect_flags != 0; }

}  // namespace

extern "C" {

// ---- [SECTION] Pages and defaults -------------------------------------------------------

void launcher_model_set_view(LauncherModel* m, int32_t page) {
  if (!m || page < 0 || page > 7) return;
  // Compares with the old page, so it has to run before view is overwritten. Choosing page 3 again
  // while already on it keeps the flag.
  if (m->view == 3 && page != 3) m->netplay_online_started = 0;
  m->view = page;
}

void launcher_model_open_config(LauncherModel* m, int32_t player) {
  if (!m) return;
  // An out-of-range player is brought to the nearest of 0 to 7, not rejected: -1 opens player 0
  // and 12 opens player 7.
  m->player = clamp_i(player, 0, 7);
  m->view = 2;
}

int launcher_model_can_restore_defaults(const LauncherModel* m) { return m ? m->has_defaults : 0; }

void launcher_model_request_restore_defaults(LauncherModel* m) {
  // The confirmation opens only when there are defaults to restore, so the dialog is not shown for
  // a request that could change nothing.
  if (m && m->has_defaults) m->restore_defaults_confirm_open = 1;
}

void launcher_model_cancel_restore_defaults(LauncherModel* m) {
  if (m) m->restore_defaults_confirm_open = 0;
}

// Last step of the confirmation: replaces the live settings with the stored defaults, corrects two
// rewind fields and closes the dialog.
void launcher_model_restore_defaults(LauncherModel* m) {
  if (!m) return;
  if (m->has_defaults) {
    // The whole block is assigned, so every current setting is replaced. The rewind corrections
    // must follow it, since they work on the copied values and leave the stored defaults
    // untouched.
    m->settings = m->defaults;
    RecompLauncherCSettings& s = m->settings;
    // The replacement is 50, the value the label shows for an unlisted depth, and not the cycle's
    // fallback of 100. A default of 120 becomes 50.
    if (!listed(kRewindDepths, s.rewind_depth)) s.rewind_depth = 50;
    // Tested against the shorter list, so a default of 30 becomes 15 even though the user can
    // reach 30 with the cycle.
    if (!listed(kDefaultIntervals, s.rewind_interval)) s.rewind_interval = 15;
  }
  // Outside the test above, so the dialog closes even when there was nothing to restore.
  m->restore_defaults_confirm_open = 0;
}

// ---- [SECTION] Video ----------------------------------------------------------------------

int32_t launcher_model_cycle_scale(LauncherModel* m) {
  if (!m) return 0;
  // The return value is the new scale, unlike the antialiasing cycle, which returns the old one.
  return m->settings.window_scale = next_in(kScales, m->settings.window_scale);
}

void launcher_model_toggle_filter(LauncherModel* m) {
  if (!m) return;
  m->settings.linear_filter = flipped(m->settings.linear_filter);
  // Switching linear on clears the sharp filter, because the label and the three-way cycle look at
  // scaling_filter first and would otherwise still treat the mode as sharp.
  if (m->settings.linear_filter && offered(m->offer_scaling_filter)) m->settings.scaling_filter = 0;
}

// Nearest, then Linear, then Sharp fractional, then Nearest.
void launcher_model_cycle_scaling_filter(LauncherModel* m) {
  if (!m || !offered(m->offer_scaling_filter)) return;
  RecompLauncherCSettings& s = m->settings;
  // Sharp is tested first, so if both fields are set the mode counts as sharp and both are cleared
  // on the way to Nearest.
  if (s.scaling_filter) {
    s.linear_filter = s.scaling_filter = 0;
  } else if (s.linear_filter) {
    s.linear_filter = 0;
    s.scaling_filter = 1;
  } else {
    s.linear_filter = 1;
  }
}

void launcher_model_toggle_affine_filter(LauncherModel* m) {
  if (m && offered(m->offer_affine_filter)) m->settings.affine_filter = flipped(m->settings.affine_filter);
}

void launcher_model_toggle_frame_blend(LauncherModel* m) {
  if (m && offered(m->offer_frame_blend)) m->settings.frame_blend = flipped(m->settings.frame_blend);
}

void launcher_model_toggle_integer_scale(LauncherModel* m) {
  if (m && offered(m->offer_integer_scale)) m->settings.integer_scale = flipped(m->settings.integer_scale);
}

int32_t launcher_model_cycle_window_size(LauncherModel* m) {
  if (!m) return 0;
  return m->settings.window_width = next_in(kWindowWidths, m->settings.window_width);
}

void launcher_model_toggle_renderer(LauncherModel* m) {
  if (!m) return;
  RecompLauncherCSettings& s = m->settings;
  if (m->renderer_labels && m->renderer_label_count > 0) {
    const int32_t n = m->renderer_label_count;
    // Adding n before the last modulo keeps the index from going negative, as the C++ remainder
    // takes the sign of the dividend. With n = 3, 2 gives (2 + 1 + 3) % 3 = 0, and -5 gives (-2 +
    // 1 + 3) % 3 = 2.
    s.renderer = ((s.renderer % n) + 1 + n) % n;
  } else {
    // Without host labels there are two renderers, 0 shown as Software and nonzero as OpenGL.
    s.renderer = flipped(s.renderer);
  }
}

void launcher_model_cycle_supersampling(LauncherModel* m) {
  if (!m) return;
  // 0 is shown as 1x, so it is treated as 1 and the first press gives 2. Passed on as 0, it would
  // go to the fallback 1 and the label would not change.
  const int32_t v = m->settings.supersampling == 0 ? 1 : m->settings.supersampling;
  m->settings.supersampling = next_in(kSupersampling, v);
}

int32_t launcher_model_cycle_aa(LauncherModel* m) {
  if (!m) return 0;
  const int32_t old = m->settings.antialiasing;
  // A stored 1, shown as On, is not in the list and goes to 0. A stored 2 becomes 4, and the
  // caller gets 2 back.
  m->settings.antialiasing = next_in(kAntialiasing, old);
  return old;
}

void launcher_model_toggle_texture_filter(LauncherModel* m) {
  if (m) m->settings.texture_filtering = flipped(m->settings.texture_filtering);
}

void launcher_model_cycle_fmv_filter(LauncherModel* m) {
  if (m && offered(m->offer_fmv_filter)) m->settings.fmv_filter = next_in(kFmvFilters, m->settings.fmv_filter);
}

void launcher_model_toggle_geometry_correction(LauncherModel* m) {
  if (m) m->settings.geometry_correction = flipped(m->settings.geometry_correction);
}

void launcher_model_toggle_perspective_texturing(LauncherModel* m) {
  if (m) m->settings.perspective_texturing = flipped(m->settings.perspective_texturing);
}

void launcher_model_cycle_screen_kind(LauncherModel* m) {
  if (!m) return;
  const LauncherSystemProfile* p = m->profile;
  // The same test as in the screen kind label, so both work on the same list. It also guarantees a
  // count of at least 1 for the modulo in next_index.
  const int32_t n = p && p->screen_kinds && p->screen_kind_count >= 1 ? p->screen_kind_count : 4;
  m->settings.screen_kind = next_index(m->settings.screen_kind, n);
}

void launcher_model_toggle_frame_interp(LauncherModel* m) {
  if (m) m->settings.frame_interpolation = flipped(m->settings.frame_interpolation);
}

void launcher_model_cycle_interp_fps(LauncherModel* m) {
  if (!m) return;
  // 0 (display refresh) ends the list; from there the cycle starts over at 90.
  const int32_t v = m->settings.frame_interpolation_fps;
  m->settings.frame_interpolation_fps = v == 0 ? 90 : next_in(kInterpRates, v);
}

void launcher_model_cycle_vsync(LauncherModel* m) {
  if (m && offered(m->offer_vsync)) m->settings.vsync = next_in(kVsync, m->settings.vsync);
}

void launcher_model_toggle_vsync(LauncherModel* m) {
  // Unlike the cycle this has two states: 2 turns to 1, and everything else, Adaptive included,
  // turns to 2.
  if (m && offered(m->offer_vsync)) m->settings.vsync = m->settings.vsync == 2 ? 1 : 2;
}

void launcher_model_cycle_fullscreen(LauncherModel* m) {
  if (!m) return;
  const int32_t v = m->settings.fullscreen;
  // Runs 0, 1, 2 and back to 0. A negative value counts as 0 and so goes to 1, and one above 2
  // counts as 2 and goes to 0, matching the clamp in the label.
  m->settings.fullscreen = v < 0 ? 1 : v >= 2 ? 0 : v + 1;
}

void launcher_model_toggle_fullscreen(LauncherModel* m) {
  // Does not reach 2: from Off it gives Borderless, and from either fullscreen kind it gives Off.
  if (m) m->settings.fullscreen = flipped(m->settings.fullscreen);
}

void launcher_model_cycle_display_layout(LauncherModel* m) {
  if (!m || !m->display_layout_labels || m->display_layout_count <= 0) return;
  m->settings.display_layout = next_index(m->settings.display_layout, m->display_layout_count);
}

void launcher_model_ws_cells_delta(LauncherModel* m, int32_t delta) {
  if (!m || !m->profile || !m->profile->widescreen_cells) return;
  // A stored 0 stands for the default of 8, so a delta of -1 gives 7. The sum is made in 64 bits
  // so that a large delta cannot overflow before the limits of 1 and 16 apply; 15 with a delta of
  // 4 ends at 16.
  const int64_t v = (m->settings.ws_cells == 0 ? 8 : m->settings.ws_cells) + (int64_t)delta;
  m->settings.ws_cells = v < 1 ? 1 : v > 16 ? 16 : (int32_t)v;
}

const char* launcher_model_scale_label(const LauncherModel* m) {
  // Eight bytes are exactly six digits, the x and the terminator, which is why the value is
  // limited below.
  static char buf[8];
  const int32_t v = m ? m->settings.window_scale : 1;
  // The buffer holds six digits: no scale has more.
  std::snprintf(buf, sizeof buf, "%dx", (int)(v < 2 ? 1 : v > 999999 ? 999999 : v));
  return buf;
}

const char* launcher_model_scaling_filter_label(const LauncherModel* m) {
  if (m && m->settings.scaling_filter) return "Sharp fractional";
  if (m && m->settings.linear_filter) return "Linear";
  return "Nearest";
}

const char* launcher_model_window_size_label(const LauncherModel* m) {
  static char buf[32];
  const int32_t raw = m ? m->settings.window_width : 0;
  const int32_t width = raw < 1 ? 960 : raw;
  const int32_t aspect = m ? m->settings.aspect_ratio : 0;
  // Multiplies before dividing, in 64 bits so that a large width does not overflow, and rounds
  // down. A width of 1280 gives 960 at 4:3, 720 at 16:9 and 548 at 21:9.
  const int64_t height = aspect <= 0 ? (int64_t)width * 3 / 4 : aspect == 1 ? (int64_t)width * 9 / 16
                                                                            : (int64_t)width * 9 / 21;
  // The two escaped bytes are the UTF-8 multiplication sign; the space after them also ends the
  // hex escape.
  std::snprintf(buf, sizeof buf, "%d \xC3\x97 %lld", (int)width, (long long)height);
  return buf;
}

const char* launcher_model_renderer_label(const LauncherModel* m) {
  if (!m) return "Software";
  const char* label = host_label(m->renderer_labels, m->renderer_label_count, m->settings.renderer);
  // Null here means no list or an empty entry at that index; both cases use the built-in names.
  if (label) return label;
  return m->settings.renderer != 0 ? "OpenGL" : "Software";
}

const char* launcher_model_supersampling_label(const LauncherModel* m) {
  static char buf[24];
  const int32_t v = m ? m->settings.supersampling : 1;
  if (v <= 1) return "1x";
  // Values above 4 are shown as 4x although the cycle takes them to 1.
  std::snprintf(buf, sizeof buf, "%dx", (int)(v > 4 ? 4 : v));
  return buf;
}

const char* launcher_model_aa_label(const LauncherModel* m) {
  // Indexed by the stored value itself, so the entries between the real steps are filled with On;
  // numbers outside the table read On as well.
  static const char* const kNames[9] = {"Off", "On", "2x", "On", "4x", "On", "On", "On", "8x"};
  const int32_t v = m ? m->settings.antialiasing : 0;
  return v >= 0 && v <= 8 ? kNames[v] : "On";
}

const char* launcher_model_texture_filter_label(const LauncherModel* m) {
  return m && m->settings.texture_filtering ? "Bilinear" : "Nearest";
}

const char* launcher_model_fmv_filter_label(const LauncherModel* m) {
  switch (m ? m->settings.fmv_filter : 0) {
    case 1: return "Nearest";
    case 2: return "Bilinear";
    case 3: return "Sharp";
    // Covers 4, values outside the list and a missing model, which is read as 0.
    default: return "Bicubic";
  }
}

const char* launcher_model_screen_kind_label(const LauncherModel* m) {
  const int32_t v = m ? m->settings.screen_kind : 0;
  const LauncherSystemProfile* p = m ? m->profile : nullptr;
  if (p && p->screen_kinds && p->screen_kind_count >= 1) {
    // The clamp keeps a setting saved under a longer list inside this profile's list; a null entry
    // becomes an empty text, so the caller gets a string either way.
    const char* name = p->screen_kinds[clamp_i(v, 0, p->screen_kind_count - 1)];
    return name ? name : "";
  }
  return kScreenKinds[clamp_i(v, 0, 3)];
}

const char* launcher_model_interp_fps_label(const LauncherModel* m) {
  static char buf[24];
  const int32_t v = m ? m->settings.frame_interpolation_fps : 0;
  if (v == 0) return "Display refresh";
  std::snprintf(buf, sizeof buf, "%d fps", (int)v);
  return buf;
}

const char* launcher_model_vsync_label(const LauncherModel* m) {
  const int32_t v = m ? m->settings.vsync : 1;
  return v == 2 ? "Off" : v == 3 ? "Adaptive" : "On";
}

const char* launcher_model_fullscreen_label(const LauncherModel* m) {
  static const char* const kNames[3] = {"Off", "Borderless", "Exclusive"};
  return kNames[clamp_i(m ? m->settings.fullscreen : 0, 0, 2)];
}

const char* launcher_model_display_layout_label(const LauncherModel* m) {
  const char* label = m ? host_label(m->display_layout_labels, m->display_layout_count, m->settings.display_layout)
                        : nullptr;
  return label ? label : "Default";
}

const char* launcher_model_ws_cells_label(const LauncherModel* m) {
  static char buf[16];
  const int32_t v = m ? m->settings.ws_cells : 0;
  std::snprintf(buf, sizeof buf, "%d cells", (int)(v == 0 ? 8 : clamp_i(v, 1, 16)));
  return buf;
}

int launcher_model_geometry_correction_inert(const LauncherModel* m) {
  return m && m->settings.geometry_correction != 0 && m->settings.supersampling < 2 ? 1 : 0;
}

// ---- [SECTION] Shader, view mode and aspect -------------------------------------------------

void launcher_model_set_shader_path(LauncherModel* m, const char* path) {
  if (!m || !offered(m->offer_shader)) return;
  copy_text(m->settings.shader_path, path);
  // Tests the stored copy after the write. An empty path only removes the preset and leaves video
  // mode and renderer as they are.
  if (m->settings.shader_path[0]) {
    m->settings.video_mode = 2;
    m->settings.renderer = 1;  // presets need the OpenGL renderer
  }
}

void launcher_model_clear_shader_path(LauncherModel* m) {
  // Only the path is emptied; the video mode and renderer that choosing a preset had set stay in
  // place.
  if (m && offered(m->offer_shader)) m->settings.shader_path[0] = '\0';
}

int launcher_model_aspect_offered(const LauncherModel* m, int32_t choice) {
  // Native 4:3 is always available, even without a model, so this comes before the null test.
  if (choice == 0) return 1;
  if (!m || (choice != 1 && choice != 2)) return 0;
  // Each choice is its own bit: flags of 4 offer choice 2 but not 1. The check above limits the
  // shift to 1 or 2.
  return (m->aspect_flags >> choice) & 1;
}

// One button walks a ring of modes: native first, then the wider choices, then Adaptive if
// offered, then native again. The position is held in adaptive_view together with either
// aspect_ratio or widescreen, depending on whether there are aspect choices, so each branch must
// update the field that its ring uses.
void launcher_model_cycle_view_mode(LauncherModel* m) {
  if (!m) return;
  RecompLauncherCSettings& s = m->settings;
  const bool adaptive_offered = offered(m->offer_adaptive_view);
  if (adaptive_on(m)) {
    // Adaptive is the last stop. Entering it left the wider choice stored, so that field is reset
    // here too; otherwise the ring would resume at its end and not at native.
    s.adaptive_view = 0;
    if (has_aspect_choices(m))
      s.aspect_ratio = 0;
    else
      s.widescreen = 0;
    return;
  }
  if (!has_aspect_choices(m)) {
    // Without aspect choices the ring is native, 16:9 fixed, Adaptive. If widescreen is not
    // offered, the step goes from native straight to Adaptive, or stays native when that is not
    // offered either.
    if (offered(m->offer_widescreen) && !s.widescreen) {
      s.widescreen = 1;
    } else {
      s.widescreen = 0;
      if (adaptive_offered) s.adaptive_view = 1;
    }
    return;
  }
  if (host_aspects(m)) {
    // All negative values count as -1, so the next index is 0. With three labels, 1 goes to 2, and
    // from 2 the next index 3 is past the end and leads to Adaptive or back to 0.
    const int32_t next = (s.aspect_ratio < 0 ? -1 : s.aspect_ratio) + 1;
    if (next < m->aspect_label_count)
      s.aspect_ratio = next;
    else if (adaptive_offered)
      s.adaptive_view = 1;
    else
      s.aspect_ratio = 0;
    return;
  }
  if (s.aspect_ratio < 0) {
    s.aspect_ratio = 0;
    return;
  }
  // Skips choices that are not offered: with flags of 4, a ratio of 0 passes over 1 and lands on
  // 2. From 2 upward the loop does not run and the end of the ring is handled below.
  for (int32_t k = s.aspect_ratio + 1; k <= 2; k++)
    if (launcher_model_aspect_offered(m, k)) {
      s.aspect_ratio = k;
      return;
    }
  // After the last offered choice.
  if (adaptive_offered)
    s.adaptive_view = 1;
  else
    s.aspect_ratio = 0;
}

const char* launcher_model_aspect_label(const LauncherModel* m) {
  if (!m) return kAspectNames[0];
  const char* label = host_aspects(m) ? host_label(m->aspect_labels, m->aspect_label_count, m->settings.aspect_ratio)
                                      : nullptr;
  if (label) return label;
  return kAspectNames[clamp_i(m->settings.aspect_ratio, 0, 2)];
}

const char* launcher_model_view_mode_label(const LauncherModel* m) {
  if (!m) return "Native";
  // Must be tested first, because aspect_ratio or widescreen can still hold the previous choice
  // while Adaptive is on.
  if (adaptive_on(m)) return "Adaptive";
  if (!has_aspect_choices(m)) return m->settings.widescreen ? "16:9 fixed" : "Native";
  return launcher_model_aspect_label(m);
}

void launcher_model_cycle_aspect(LauncherModel* m) {
  if (!m) return;
  RecompLauncherCSettings& s = m->settings;
  // With the adaptive view on in fullscreen the ratio stays as it is; in a window it can still be
  // changed, and the window size label computes its height from it.
  if (adaptive_on(m) && s.fullscreen != 0) return;
  if (host_aspects(m)) {
    // Wraps within the host's labels and, unlike the view mode cycle, leaves adaptive_view alone.
    s.aspect_ratio = next_index(s.aspect_ratio, m->aspect_label_count);
    return;
  }
  if (m->aspect_flags == 0) return;
  // The clamp makes a negative ratio count as 0, so the search starts at 1. When no wider choice
  // is left, the ratio returns to 0 below.
  for (int32_t k = clamp_i(s.aspect_ratio, 0, 2) + 1; k <= 2; k++)
    if (launcher_model_aspect_offered(m, k)) {
      s.aspect_ratio = k;
      return;
    }
  s.aspect_ratio = 0;
}

void launcher_model_toggle_widescreen(LauncherModel* m) {
  if (m && offered(m->offer_widescreen)) m->settings.widescreen = flipped(m->settings.widescreen);
}

void launcher_model_toggle_adaptive_view(LauncherModel* m) {
  if (m && offered(m->offer_adaptive_view)) m->settings.adaptive_view = flipped(m->settings.adaptive_view);
}

// ---- [SECTION] Audio ------------------------------------------------------------------------

void launcher_model_cycle_freq(LauncherModel* m) {
  if (m) m->settings.frequency = next_in(kFrequencies, m->settings.frequency);
}

const char* launcher_model_freq_label(const LauncherModel* m) {
  static char buf[16];
  std::snprintf(buf, sizeof buf, "%d Hz", (int)(m ? m->settings.frequency : 0));
  return buf;
}

void launcher_model_volume_delta(LauncherModel* m, int32_t delta) {
  if (!m) return;
  // Widened before adding so an extreme delta cannot overflow. A volume of 95 with a delta of 10
  // ends at 100.
  const int64_t v = (int64_t)m->settings.volume + delta;
  m->settings.volume = v < 0 ? 0 : v > 100 ? 100 : (int32_t)v;
}

void launcher_model_set_audio_device(LauncherModel* m, const char* name) {
  if (m) copy_text(m->settings.audio_device, name);
}

const char* launcher_model_audio_device_label(const LauncherModel* m) {
  // An empty name is the setting for the system's own device, so the label replaces it with a
  // readable text.
  return m && m->settings.audio_device[0] ? m->settings.audio_device : "(system default)";
}

void launcher_model_toggle_spu_hq(LauncherModel* m) {
  if (m) m->settings.spu_hq = flipped(m->settings.spu_hq);
}

void launcher_model_cycle_language(LauncherModel* m) {
  if (!m || m->language_count <= 0) return;
  const int32_t n = m->language_count;
  // The same wrap as for the renderer; the count test above keeps the modulo from dividing by
  // zero.
  m->settings.language = ((m->settings.language % n) + 1 + n) % n;
}

const char* launcher_model_language_label(const LauncherModel* m) {
  const char* label = m ? host_label(m->language_labels, m->language_count, m->settings.language) : nullptr;
  return label ? label : "";
}

// ---- [SECTION] System -------------------------------------------------------------------------

void launcher_model_toggle_rewind_enabled(LauncherModel* m) {
  if (m && offered(m->offer_rewind)) m->settings.rewind = flipped(m->settings.rewind);
}

void launcher_model_cycle_rewind_depth(LauncherModel* m) {
  if (m && offered(m->offer_rewind)) m->settings.rewind_depth = next_in(kRewindDepths, m->settings.rewind_depth);
}

const char* launcher_model_rewind_depth_label(const LauncherModel* m) {
  static char buf[16];
  const int32_t v = m ? m->settings.rewind_depth : 0;
  std::snprintf(buf, sizeof buf, "%d", (int)(listed(kRewindDepths, v) ? v : 50));
  return buf;
}

void launcher_model_cycle_rewind_interval(LauncherModel* m) {
  if (m && offered(m->offer_rewind))
    m->settings.rewind_interval = next_in(kRewindIntervals, m->settings.rewind_interval);
}

const char* launcher_model_rewind_interval_label(const LauncherModel* m) {
  static char buf[16];
  const int32_t v = m ? m->settings.rewind_interval : 0;
  std::snprintf(buf, sizeof buf, "%d", (int)(listed(kRewindIntervals, v) ? v : 15));
  return buf;
}

void launcher_model_toggle_skip_fmv(LauncherModel* m) {
  if (m) m->settings.auto_skip_fmv = flipped(m->settings.auto_skip_fmv);
}

void launcher_model_toggle_turbo_loads(LauncherModel* m) {
  if (m) m->settings.turbo_loads = flipped(m->settings.turbo_loads);
}

// Steps of 5 up to 50, then 0; player 2 shares player 1's dead zone.
void launcher_model_cycle_deadzone_pct(LauncherModel* m) {
  if (!m) return;
  // Integer division rounds down to a multiple of 5 before stepping, so 23 counts as 20 and
  // becomes 25, and 50 or more becomes 0.
  const int32_t v = clamp_i(m->settings.deadzone[0], 0, 50) / 5 * 5;
  const int32_t next = v >= 50 ? 0 : v + 5;
  m->settings.deadzone[0] = m->settings.deadzone[1] = next;
}

const char* launcher_model_deadzone_pct_label(const LauncherModel* m) {
  static char buf[8];
  // Limits the value but does not round it: a stored 23 reads 23% until the first step.
  std::snprintf(buf, sizeof buf, "%d%%", (int)clamp_i(m ? m->settings.deadzone[0] : 0, 0, 50));
  return buf;
}

void launcher_model_request_skip_toggle(LauncherModel* m) {
  if (!m) return;
  // Switching the skip off takes effect at once. Switching it on only opens the confirmation, and
  // the setting changes in launcher_model_skip_confirm.
  if (m->settings.skip_launcher)
    m->settings.skip_launcher = 0;
  else
    m->skip_launcher_confirm_open = 1;
}

void launcher_model_skip_confirm(LauncherModel* m) {
  if (!m) return;
  m->settings.skip_launcher = 1;
  m->skip_launcher_confirm_open = 0;
}

void launcher_model_skip_cancel(LauncherModel* m) {
  // The setting needs no undo, since the request did not change it.
  if (m) m->skip_launcher_confirm_open = 0;
}

// ---- [SECTION] Name tables and file helper -------------------------------------------------------

const char* launcher_button_name(int32_t i) {
  static const char* const kNames[12] = {"Up", "Down", "Left", "Right", "A", "B", "X", "Y", "L", "R", "Start", "Select"};
  return i >= 0 && i < 12 ? kNames[i] : "?";
}

const char* launcher_hotkey_name(int32_t i) {
  static const char* const kNames[16] = {
      "Fullscreen",    "Reset",          "Pause",          "Pause (dimmed)", "Fast-forward",     "Window bigger",
      "Window smaller", "Volume up",     "Volume down",    "FPS readout",    "Toggle renderer",  "Solar level up",
      "Solar level down", "Resume live solar", "Rewind",   "Save states menu"};
  return i >= 0 && i < 16 ? kNames[i] : "?";
}

const char* launcher_view_name(int32_t i) {
  // The position is the page number used by launcher_model_set_view, where 3 is Netplay, and by
  // launcher_model_open_config, which goes to 2. A new page needs a name here and a higher limit
  // there.
  static const char* const kNames[8] = {"Dashboard", "Settings", "Controller", "Netplay",
                                        "Mods",      "Assist Tools", "Credits", "Lobby"};
  return i >= 0 && i < 8 ? kNames[i] : "?";
}

// Turns the shared comparison's result into a plain 0 or 1 for callers in C.
int lps_streq_ci(const char* a, const char* b) { return vor_launcher::equals_ignore_case(a, b) ? 1 : 0; }

void lm_write_sidecar_in_dir(const char* folder, const char* name, const char* text) {
  // Without a name the path would be the folder itself, so nothing is attempted.
  if (!name || !name[0]) return;
  std::string path;
  if (folder && folder[0]) {
    path = folder;
    // Both separators are accepted as an ending, so a folder written in Windows style does not get
    // a second one. Reading the last character is valid because the folder is known not to be
    // empty.
    if (path.back() != '/' && path.back() != '\\') path += '/';
  }
  path += name;
  // Comes before the branch, so the limit holds for deleting as well as for writing; 1,099
  // characters is the longest path accepted.
  if (path.size() >= 1100) return;
  if (text && text[0]) {
    const std::string line = std::string(text) + "\n";
    // The length covers the text and its newline but not the terminating zero. The result is
    // dropped, so a caller cannot learn of a failed write.
    plat_file_write_atomic(path.c_str(), line.data(), line.size(), nullptr, 0);
  } else if (plat_file_probe(path.c_str(), nullptr) == PLAT_FILE_OK) {
    // Only a file (or a link to one) is removed, never a folder or a FIFO.
    std::remove(path.c_str());
  }
}

}  // extern "C"

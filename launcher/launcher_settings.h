/* The settings operations of the launcher's Settings, Controller and
 * Dashboard pages: one operation per control, each changing one field of
 * the model's live settings block (a cycle steps through a fixed list and
 * wraps, a toggle flips 0 and 1), and a label operation for the text to
 * show. Labels return constant texts or a small buffer owned by that label
 * operation, valid until it is called again. Also the page switch, the
 * restore-defaults and skip-launcher confirmations, the name tables of the
 * views and two small helpers. Launcher thread only. Compiles as C and C++. */
#ifndef VOR_LAUNCHER_SETTINGS_H
#define VOR_LAUNCHER_SETTINGS_H

#include <stdint.h>

#include "launcher/launcher_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Pages and defaults ------------------------------------------------------------- */

/* Pages 0 Dashboard .. 7 Lobby; others are ignored. */
void launcher_model_set_view(LauncherModel* model, int32_t page);
void launcher_model_open_config(LauncherModel* model, int32_t player);
int launcher_model_can_restore_defaults(const LauncherModel* model);
void launcher_model_request_restore_defaults(LauncherModel* model);
void launcher_model_cancel_restore_defaults(LauncherModel* model);
void launcher_model_restore_defaults(LauncherModel* model);

/* ---- Video --------------------------------------------------------------------------- */

int32_t launcher_model_cycle_scale(LauncherModel* model);
void launcher_model_toggle_filter(LauncherModel* model);
void launcher_model_cycle_scaling_filter(LauncherModel* model);
void launcher_model_toggle_affine_filter(LauncherModel* model);
void launcher_model_toggle_frame_blend(LauncherModel* model);
void launcher_model_toggle_integer_scale(LauncherModel* model);
int32_t launcher_model_cycle_window_size(LauncherModel* model);
void launcher_model_toggle_renderer(LauncherModel* model);
void launcher_model_cycle_supersampling(LauncherModel* model);
/* Returns the value before the step. */
int32_t launcher_model_cycle_aa(LauncherModel* model);
void launcher_model_toggle_texture_filter(LauncherModel* model);
void launcher_model_cycle_fmv_filter(LauncherModel* model);
void launcher_model_toggle_geometry_correction(LauncherModel* model);
void launcher_model_toggle_perspective_texturing(LauncherModel* model);
void launcher_model_cycle_screen_kind(LauncherModel* model);
void launcher_model_toggle_frame_interp(LauncherModel* model);
void launcher_model_cycle_interp_fps(LauncherModel* model);
void launcher_model_cycle_vsync(LauncherModel* model);
void launcher_model_toggle_vsync(LauncherModel* model);
void launcher_model_cycle_fullscreen(LauncherModel* model);
void launcher_model_toggle_fullscreen(LauncherModel* model);
void launcher_model_cycle_display_layout(LauncherModel* model);
void launcher_model_ws_cells_delta(LauncherModel* model, int32_t delta);

const char* launcher_model_scale_label(const LauncherModel* model);
const char* launcher_model_scaling_filter_label(const LauncherModel* model);
const char* launcher_model_window_size_label(const LauncherModel* model);
const char* launcher_model_renderer_label(const LauncherModel* model);
const char* launcher_model_supersampling_label(const LauncherModel* model);
const char* launcher_model_aa_label(const LauncherModel* model);
const char* launcher_model_texture_filter_label(const LauncherModel* model);
const char* launcher_model_fmv_filter_label(const LauncherModel* model);
const char* launcher_model_screen_kind_label(const LauncherModel* model);
const char* launcher_model_interp_fps_label(const LauncherModel* model);
const char* launcher_model_vsync_label(const LauncherModel* model);
const char* launcher_model_fullscreen_label(const LauncherModel* model);
const char* launcher_model_display_layout_label(const LauncherModel* model);
const char* launcher_model_ws_cells_label(const LauncherModel* model);
/* 1 when geometry correction is on but has no effect (supersampling below 2). */
int launcher_model_geometry_correction_inert(const LauncherModel* model);

/* ---- Shader preset, view mode and aspect ------------------------------------------------ */

void launcher_model_set_shader_path(LauncherModel* model, const char* path);
void launcher_model_clear_shader_path(LauncherModel* model);
void launcher_model_cycle_view_mode(LauncherModel* model);
const char* launcher_model_view_mode_label(const LauncherModel* model);
const char* launcher_model_aspect_label(const LauncherModel* model);
int launcher_model_aspect_offered(const LauncherModel* model, int32_t choice);
void launcher_model_cycle_aspect(LauncherModel* model);
void launcher_model_toggle_widescreen(LauncherModel* model);
void launcher_model_toggle_adaptive_view(LauncherModel* model);

/* ---- Audio ------------------------------------------------------------------------------ */

void launcher_model_cycle_freq(LauncherModel* model);
const char* launcher_model_freq_label(const LauncherModel* model);
void launcher_model_volume_delta(LauncherModel* model, int32_t delta);
void launcher_model_set_audio_device(LauncherModel* model, const char* name);
const char* launcher_model_audio_device_label(const LauncherModel* model);
void launcher_model_toggle_spu_hq(LauncherModel* model);
void launcher_model_cycle_language(LauncherModel* model);
const char* launcher_model_language_label(const LauncherModel* model);

/* ---- System ----------------------------------------------------------------------------- */

void launcher_model_toggle_rewind_enabled(LauncherModel* model);
void launcher_model_cycle_rewind_depth(LauncherModel* model);
const char* launcher_model_rewind_depth_label(const LauncherModel* model);
void launcher_model_cycle_rewind_interval(LauncherModel* model);
const char* launcher_model_rewind_interval_label(const LauncherModel* model);
void launcher_model_toggle_skip_fmv(LauncherModel* model);
void launcher_model_toggle_turbo_loads(LauncherModel* model);
void launcher_model_cycle_deadzone_pct(LauncherModel* model);
const char* launcher_model_deadzone_pct_label(const LauncherModel* model);
void launcher_model_request_skip_toggle(LauncherModel* model);
void launcher_model_skip_confirm(LauncherModel* model);
void launcher_model_skip_cancel(LauncherModel* model);

/* ---- Name tables ("?" outside) ------------------------------------------------------------ */

const char* launcher_button_name(int32_t index);
const char* launcher_hotkey_name(int32_t index);
const char* launcher_view_name(int32_t index);

/* ---- Helpers -------------------------------------------------------------------------------- */

/* 1 when the texts are equal ignoring the case of A to Z only; 0 when they
 * differ or either is missing. */
int lps_streq_ci(const char* a, const char* b);
/* Writes "<text>\n" to the file named by the folder and the name (a "/"
 * between them unless the folder ends in "/" or "\"; the name alone without
 * a folder); an empty or missing text deletes the file. Nothing for a
 * missing name or a path of 1,100 characters or more; failures are silent. */
void lm_write_sidecar_in_dir(const char* folder, const char* name, const char* text);

#ifdef __cplusplus
}
#endif

#endif

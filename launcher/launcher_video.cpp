// The Settings page's video panel: the display rows the model offers, in
// the full arrangement (hosts with the runtime's presentation options) or
// the compact one, and the shader preset chooser filled from a scan of
// assets/shaders on every draw.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "imgui.h"
#include "launcher/launcher_cart.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"

namespace fs = std::filesystem;

namespace vor_launcher {
namespace {

// The file dialog filter for the Browse button. draw_shader_row passes the number of entries as a
// literal 2, so a pattern added here needs that count changed too, and the scan in
// refresh_shader_presets needs the same extension.
constexpr const char* kShaderPatterns[] = {"*.glsl", "*.glslp"};

// The one preset list, created on first use and shared by the scan, shader_presets() and the
// chooser. The vector itself lives until exit, but its entries are replaced at each refresh.
std::vector<ShaderPresetEntry>& presets() {
  static std::vector<ShaderPresetEntry> s;
  return s;
}

// A relative path, so it resolves against the process's current directory, and the preset paths
// built from it begin with assets/shaders as well.
fs::path shader_root() { return fs::path("assets") / "shaders"; }

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// Draws the text unformatted, so a percent sign in a folder name is shown as it is. The text
// becomes the last item, which hd_row_full relies on for its tooltip.
void dim_text(const LauncherTheme* t, const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t->text_muted));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

// The part after "##" is not displayed but counts towards the widget's ID, so two buttons that
// both read "Off" stay distinct. A null label is treated as an empty one.
bool cycle_button(const char* id, const char* label, float w) {
  char text[160];
  std::snprintf(text, sizeof text, "%s##%s", T(label ? label : ""), id);
  return ImGui::Button(text, ImVec2(w, 30));
}

// Refers to the item submitted last, so call it directly after the control it explains. A disabled
// item does not count as hovered here.
void tooltip_delayed(const char* text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal)) ImGui::SetTooltip("%s", T(text));
}

// The box edits a local copy; the setting changes only when the caller reacts to the returned
// click. now receives the state after the click, so callers can use it in the same frame.
bool checkbox(const char* id, int32_t value, bool* now) {
  bool v = value != 0;
  const bool clicked = ImGui::Checkbox(id, &v);
  if (now) *now = v;
  return clicked;
}

// The text after the last "/" or "\" that something follows.
const char* last_component(const char* path) {
  // A separator at the very end does not start a new part: "packs/hd/" gives "hd/", not an empty
  // string.
  const char* out = path;
  for (const char* p = path; *p; p++)
    if ((*p == '/' || *p == '\\') && p[1]) out = p + 1;
  return out;
}

constexpr const char* kFrameBlendTip =
    "Average each frame with the previous one.\nSteadies alternate-frame flicker transparency\n(thrusters, explosions) "
    "as a CRT would; costs a\nlittle motion ghosting.";

// Shows the last folder name to save width and puts the whole path in the tooltip. The local flag
// is discarded after the click, since the toggle call works on the model.
void hd_row_full(LauncherModel* m, const LauncherTheme* t) {
  bool on = m->settings.hdpack != 0;
  if (ImGui::Checkbox(T("HD textures"), &on)) launcher_model_toggle_hdpack(m);
  ImGui::SameLine(0, 14.0f);
  const char* dir = m->settings.hdpack_dir;
  char shown[512];
  elide_left(dir[0] ? last_component(dir) : T("(none selected)"), ImGui::GetContentRegionAvail().x, shown, sizeof shown);
  dim_text(t, shown);
  if (dir[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", dir);
}

void hd_row_compact(LauncherModel* m, const LauncherTheme* t) {
  bool on = m->settings.hdpack != 0;
  if (ImGui::Checkbox(T("HD texture pack"), &on)) launcher_model_toggle_hdpack(m);
  ImGui::SameLine(0, 14.0f);
  const char* dir = m->settings.hdpack_dir;
  char shown[512];
  // Keeps room for the 78 wide Browse button and one gap, but at least 50 for the path. With 400
  // available and a gap of 8 the path gets 314; with 100 available the sum is 14 and the floor of
  // 50 applies.
  const float width = std::max(50.0f, ImGui::GetContentRegionAvail().x - 78.0f - t->gap_sm);
  elide_left(dir[0] ? dir : T("(not set)"), width, shown, sizeof shown);
  dim_text(t, shown);
  same_line_right(78.0f);
  if (ImGui::Button(T("Browse"), ImVec2(78, 30))) {
    char buf[512] = "";
    // Any result other than 1 leaves the stored folder as it was.
    if (launcher_pick_folder(T("Select HD pack folder (contains hires.txt)"), buf, sizeof buf) == 1)
      launcher_model_set_hdpack_dir(m, buf);
  }
}

// A row's label: in the full arrangement (column 0) the control follows
// the label; in the compact one it starts at the label column.
void row(const LauncherTheme* t, const char* label, float column = 0.0f) { row_label(label, t, column); }

// ---- Rows both arrangements show ------------------------------------------------------------------

void row_window_scale(LauncherModel* m, const LauncherTheme* t, float col) {
  row(t, "Window scale", col);
  if (cycle_button("window_scale", launcher_model_scale_label(m), 120)) launcher_model_cycle_scale(m);
}

void row_fullscreen_and_layout(LauncherModel* m, const LauncherTheme* t, float col) {
  row(t, "Fullscreen", col);
  if (cycle_button("fullscreen", launcher_model_fullscreen_label(m), 120)) launcher_model_cycle_fullscreen(m);
  // A host without display layouts gets no layout row at all.
  if (m->display_layout_count > 0) {
    row(t, "Screen layout", col);
    if (cycle_button("screen_layout", launcher_model_display_layout_label(m), 180))
      launcher_model_cycle_display_layout(m);
  }
}

void row_integer_scale(LauncherModel* m, const LauncherTheme* t, float col) {
  if (!m->offer_integer_scale) return;
  row(t, "Integer scaling", col);
  if (checkbox("##intscale", m->settings.integer_scale, nullptr)) launcher_model_toggle_integer_scale(m);
}

// The scaling filter when offered, else (full arrangement only) the texture
// filter when offered, else the linear filter box.
void row_filtering(LauncherModel* m, const LauncherTheme* t, float col, bool texture_choice) {
  // Exactly one of the three filter rows is drawn, so the scaling filter hides the other two even
  // when the texture filter is offered as well.
  if (m->offer_scaling_filter) {
    row(t, "Scaling filter", col);
    if (cycle_button("scaling_filter", launcher_model_scaling_filter_label(m), 180))
      launcher_model_cycle_scaling_filter(m);
  } else if (texture_choice && m->offer_texture_filter) {
    row(t, "Texture filtering", col);
    if (cycle_button("texture_filter", launcher_model_texture_filter_label(m), 120))
      launcher_model_toggle_texture_filter(m);
  } else {
    row(t, "Linear filtering", col);
    if (checkbox("##filter", m->settings.linear_filter, nullptr)) launcher_model_toggle_filter(m);
  }
}

void row_affine(LauncherModel* m, const LauncherTheme* t, float col) {
  if (!m->offer_affine_filter) return;
  row(t, "Affine background smoothing", col);
  if (checkbox("##affine_filter", m->settings.affine_filter, nullptr)) launcher_model_toggle_affine_filter(m);
}

void row_frame_blend(LauncherModel* m, const LauncherTheme* t, float col) {
  if (!m->offer_frame_blend) return;
  row(t, "Frame blending", col);
  if (checkbox("##frame_blend", m->settings.frame_blend, nullptr)) launcher_model_toggle_frame_blend(m);
  tooltip_delayed(kFrameBlendTip);
}

void draw_compact(LauncherModel* m, const LauncherTheme* t) {
  const RecompLauncherCSettings& s = m->settings;
  // The control column is the widest translated label plus 18. "Linear filtering" is the starting
  // width and each offered row may widen it: labels of 110 and 190 put the controls at 208. A row
  // added here with a longer label needs its own widen call, or its control would start too early.
  float col = ImGui::CalcTextSize(T("Linear filtering")).x;
  auto widen = [&](bool offered, const char* label) {
    if (offered) col = std::max(col, ImGui::CalcTextSize(T(label)).x);
  };
  widen(m->offer_scaling_filter, "Scaling filter");
  widen(m->offer_affine_filter, "Affine background smoothing");
  widen(m->offer_frame_blend, "Frame blending");
  widen(m->offer_shader, "Shader");
  widen(m->offer_integer_scale, "Integer scaling");
  col += 18.0f;

  row_window_scale(m, t, col);
  row_fullscreen_and_layout(m, t, col);
  row_integer_scale(m, t, col);
  // Passing false costs nothing here: draw_display_controls picks this arrangement only when no
  // texture filter is offered.
  row_filtering(m, t, col, false);
  row_affine(m, t, col);
  row_frame_blend(m, t, col);
  if (m->offer_vsync) {
    row(t, "VSync", col);
    // A two-state view of the setting: every value except 2 shows as ticked. The full arrangement
    // cycles through the model's labels instead.
    if (checkbox("##vsync", s.vsync != 2, nullptr)) launcher_model_toggle_vsync(m);
    // The escaped bytes E2 80 94 are an em dash in UTF-8. The space after them also ends the hex
    // escape; a following letter from a to f would be read as part of it.
    tooltip_delayed(
        "On: the swap waits for the panel \xE2\x80\x94 no tearing.\nOff: swap immediately \xE2\x80\x94 lowest display "
        "latency, may tear.\n\nThe runtime still paces frames to the console's own rate either way, so Off does not "
        "run the game fast.");
  }
  draw_shader_row(m, t, col);
  if (m->offer_hdpack) hd_row_compact(m, t);
}

}  // namespace

// ---- Shader presets ------------------------------------------------------------------------------

std::string shader_preset_label(const std::string& relative) {
  // Turns a path below the shader folder into a title: "crt/scan_lines-soft.glslp" loses its
  // extension, becomes "crt scan lines soft" and then "Crt Scan Lines Soft". Only the last
  // extension goes, so "a.b.glsl" gives "A.b".
  std::string label = fs::path(relative).replace_extension().string();
  for (char& c : label)
    if (c == '\\' || c == '/' || c == '_' || c == '-') c = ' ';
  bool word_start = true;
  for (char& c : label) {
    // Raises the first letter of a word and leaves the rest alone, so capitals already in the file
    // name survive.
    if (word_start && c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    word_start = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }
  return label;
}

// Hands out the shared list as the last refresh left it, without scanning. Do not keep references
// to its entries across refresh_shader_presets, which clears them.
const std::vector<ShaderPresetEntry>& shader_presets() { return presets(); }

void refresh_shader_presets() {
  std::vector<ShaderPresetEntry>& out = presets();
  // Cleared before the folder is checked, so a missing or unreadable folder gives an empty list
  // rather than stale entries.
  out.clear();
  const fs::path root = shader_root();
  std::error_code ec;
  const fs::file_status st = fs::status(root, ec);
  if (ec || !fs::exists(st)) return;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) return;
  // Stepping with an error code avoids exceptions. If a step fails the scan stops, and the presets
  // found so far are still sorted and kept.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code for each file, so one that cannot be examined is skipped without
    // ending the scan.
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;  // links followed
    const std::string ext = lower_ascii(it->path().extension().string());
    if (ext != ".glsl" && ext != ".glslp") continue;
    // Computed from the text of the two paths without touching the disk. The label and the hidden
    // check use this part, so the names of the root folders have no influence on them.
    const fs::path rel = it->path().lexically_relative(root);
    if (rel.empty()) continue;
    bool hidden = false;
    // Tests every part of the path, so a leading dot or underscore on a folder hides all presets
    // below it: "_common/blur.glsl" is left out just like "_blur.glsl".
    for (const fs::path& part : rel) {
      const std::string name = part.string();
      if (!name.empty() && (name[0] == '.' || name[0] == '_')) hidden = true;
    }
    if (hidden) continue;
    std::string path = it->path().string();
    // The chooser finds the current preset by comparing path text, so separators are stored in one
    // form on every platform.
    std::replace(path.begin(), path.end(), '\\', '/');
    out.push_back({shader_preset_label(rel.string()), std::move(path)});
  }
  // Directory order is unspecified, so sorting keeps the list from depending on it. Different
  // files can share a label, such as "a_b.glsl" and "a-b.glsl".
  std::sort(out.begin(), out.end(),
            [](const ShaderPresetEntry& a, const ShaderPresetEntry& b) { return a.label < b.label; });
}

void draw_shader_row(LauncherModel* m, const LauncherTheme* t, float column_x) {
  if (!m->offer_shader) return;
  row_label("Shader", t, column_x);
  refresh_shader_presets();
  const char* path = m->settings.shader_path;
  const bool set = path[0] != 0;
  // A path that matches no scanned preset, for example one picked with Browse from another folder,
  // keeps the "Custom" preview. The preview is built before the controls below run, so a new
  // choice shows in it from the next draw.
  std::string preview = set ? T("Custom") : T("None");
  for (const ShaderPresetEntry& p : shader_presets())
    if (set && p.path == path) {
      preview = p.label;
      break;
    }
  const float small = t->gap_sm;
  // Reserves the Browse, Folder and Clear buttons (78, 72 and 64) and the three gaps between the
  // four controls. With 500 available and a gap of 8 the chooser gets 262; it does not shrink
  // below 120.
  ImGui::SetNextItemWidth(std::max(120.0f, ImGui::GetContentRegionAvail().x - 78.0f - 72.0f - 64.0f - 3.0f * small));
  if (ImGui::BeginCombo("##shader_preset", preview.c_str())) {
    // Rebuilding the list here is harmless to the preview, which holds its own copy of the label.
    refresh_shader_presets();
    if (ImGui::Selectable(T("None"), !set)) launcher_model_clear_shader_path(m);
    bool matched = false;
    for (const ShaderPresetEntry& p : shader_presets()) {
      const bool sel = set && p.path == path;
      matched = matched || sel;
      // The path serves as the ID because two presets may have the same label.
      ImGui::PushID(p.path.c_str());
      if (ImGui::Selectable(p.label.c_str(), sel)) launcher_model_set_shader_path(m, p.path.c_str());
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal)) ImGui::SetTooltip("%s", p.path.c_str());
      ImGui::PopID();
    }
    // Lists an unmatched path as a selected but disabled row, so the open list still shows that a
    // shader is set.
    if (set && !matched) {
      ImGui::BeginDisabled();
      ImGui::Selectable(T("Custom"), true);
      ImGui::EndDisabled();
    }
    // Called only when BeginCombo returned true, as the UI library requires. The branch below
    // handles the closed chooser, where the last item is the chooser itself.
    ImGui::EndCombo();
  } else if (set && ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal)) {
    ImGui::SetTooltip("%s", path);
  }
  ImGui::SameLine(0, small);
  if (ImGui::Button(T("Browse"), ImVec2(78, 30))) {
    char buf[512] = "";
    if (launcher_pick_file(T("Select GLSL shader"), kShaderPatterns, 2, T("GLSL shader (.glsl .glslp)"), buf,
                           sizeof buf) == 1)
      launcher_model_set_shader_path(m, buf);
  }
  ImGui::SameLine(0, small);
  if (ImGui::Button(T("Folder"), ImVec2(72, 30))) {
    std::error_code ec;
    // Creates the folder first so that there is something to open. A failure is ignored, and the
    // open request is still made.
    fs::create_directories(shader_root(), ec);
    ImGuiPlatformIO& pio = ImGui::GetPlatformIO();
    // The hook may be unset, in which case the click opens nothing. The temporary path lives until
    // the call returns, so its pointer is valid for the length of the call.
    if (pio.Platform_OpenInShellFn) pio.Platform_OpenInShellFn(ImGui::GetCurrentContext(), shader_root().c_str());
  }
  tooltip_delayed("Open assets/shaders to add presets.");
  ImGui::SameLine(0, small);
  ImGui::BeginDisabled(!set);
  if (ImGui::Button(T("Clear"), ImVec2(64, 30))) launcher_model_clear_shader_path(m);
  ImGui::EndDisabled();
}

// ---- Display rows ----------------------------------------------------------------------------------

void draw_display_controls(LauncherModel* m, const LauncherTheme* t) {
  eyebrow("DISPLAY");
  const RecompLauncherCSettings& s = m->settings;
  // Picks the arrangement. An offered window size gives the full one with a size row; any option
  // in the list below gives the full one with a scale row; otherwise the compact one is drawn.
  // Options that both arrangements can show do not count, so a host offering just VSync gets the
  // compact rows. A new row that exists only in the full arrangement needs its flag in this
  // condition.
  if (m->offer_window) {
    row(t, "Window size");
    if (cycle_button("window_size", launcher_model_window_size_label(m), 150)) launcher_model_cycle_window_size(m);
  } else if (!(m->offer_renderer || m->offer_supersampling || m->offer_antialiasing || m->offer_texture_filter ||
               m->offer_screen_kind || m->offer_fmv_filter || m->offer_frame_interpolation || m->offer_skip_fmv ||
               m->offer_perspective || m->offer_rewind)) {
    draw_compact(m, t);
    return;
  } else {
    row_window_scale(m, t, 0.0f);
  }

  row_integer_scale(m, t, 0.0f);
  if (m->offer_renderer) {
    row(t, "Renderer");
    if (cycle_button("renderer", launcher_model_renderer_label(m), 220)) launcher_model_toggle_renderer(m);
  }
  if (m->offer_supersampling) {
    row(t, "Supersampling");
    if (cycle_button("supersampling", launcher_model_supersampling_label(m), 120)) launcher_model_cycle_supersampling(m);
    tooltip_delayed(
        "Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): present quality via GPU "
        "FBO;\nCPU VRAM authority stays at 1x for snaps/digests.");
  }
  row_fullscreen_and_layout(m, t, 0.0f);
  row_filtering(m, t, 0.0f, true);
  row_frame_blend(m, t, 0.0f);
  if (m->offer_antialiasing) {
    row(t, "Antialiasing");
    if (cycle_button("antialiasing", launcher_model_aa_label(m), 90)) launcher_model_cycle_aa(m);
  }
  if (m->offer_fmv_filter) {
    row(t, "FMV filtering");
    // With antialiasing offered but off, the row is locked to "Nearest". The button's result is
    // ignored and the stored filter is not touched, so the earlier choice returns once
    // antialiasing is on.
    if (m->offer_antialiasing && s.antialiasing == 0) {
      ImGui::BeginDisabled();
      cycle_button("fmv_filter", "Nearest", 120);
      ImGui::EndDisabled();
      // Without this flag a disabled button reports no hover, and the reason for the lock would
      // not be shown.
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", T("Antialiasing is off, so video is presented with hard pixels."));
    } else if (cycle_button("fmv_filter", launcher_model_fmv_filter_label(m), 120)) {
      launcher_model_cycle_fmv_filter(m);
    }
  }
  row_affine(m, t, 0.0f);
  draw_shader_row(m, t, 0.0f);
  if (m->offer_perspective) {
    row(t, "Perspective textures");
    if (checkbox("##persptex", s.perspective_texturing, nullptr)) launcher_model_toggle_perspective_texturing(m);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", T("Interpolates textures with perspective, which stops large floors and walls from "
                                "warping as the camera moves.\n\nApplied only to polygons the runtime can prove came "
                                "from the 3D pipeline, so 2D art and menus are left alone."));
  }
  if (m->offer_screen_kind) {
    row(t, "Screen model");
    if (cycle_button("screen_kind", launcher_model_screen_kind_label(m), 220)) launcher_model_cycle_screen_kind(m);
  }
  // Needs a non-zero renderer as well as the offer. s is a reference to the model's settings, so
  // this reads the value as it stands after the rows above have run.
  if (m->offer_frame_interpolation && s.renderer != 0) {
    row(t, "Frame interpolation");
    bool on = false;
    if (checkbox("##fi", s.frame_interpolation, &on)) launcher_model_toggle_frame_interp(m);
    // Uses the state after the click, so the target row appears or disappears in the frame in
    // which the box changes.
    if (on) {
      row(t, "Presentation target");
      if (cycle_button("interp_fps", launcher_model_interp_fps_label(m), 150)) launcher_model_cycle_interp_fps(m);
    }
  }
  if (m->offer_vsync) {
    row(t, "VSync");
    if (cycle_button("vsync", launcher_model_vsync_label(m), 120)) launcher_model_cycle_vsync(m);
    tooltip_delayed(
        "On: the swap waits for the panel \xE2\x80\x94 no tearing.\nOff: swap immediately \xE2\x80\x94 lowest display "
        "latency, may tear.\nAdaptive: vsync while the game keeps up, immediate when it drops below the refresh "
        "rate.\n\nThe runtime still paces frames to the console's own rate either way, so Off does not run the game "
        "fast.");
  }
  if (m->offer_skip_fmv) {
    row(t, "Skip FMVs");
    if (checkbox("##skipfmv", s.auto_skip_fmv, nullptr)) launcher_model_toggle_skip_fmv(m);
  }
  if (m->offer_rewind) {
    row(t, "Rewind");
    bool on = s.rewind != 0;
    // Overwrites on with the state after the click, so the two rows below are greyed or enabled in
    // the same frame.
    if (checkbox("##rewind_enabled", s.rewind, &on)) launcher_model_toggle_rewind_enabled(m);
    tooltip_delayed(
        "Rewind the last few seconds of play (F8, or Select+R3).\nOff by default: it keeps whole-machine snapshots in "
        "memory,\nwhich costs hundreds of MB and a capture every few frames.\nTurning it off frees that immediately.");
    // Depth and interval stay visible but cannot be changed while rewind is off, and their delayed
    // tooltips do not appear then. The matching EndDisabled is needed even when nothing was
    // disabled.
    ImGui::BeginDisabled(!on);
    row(t, "Rewind buffer");
    if (cycle_button("rewind_depth", launcher_model_rewind_depth_label(m), 100)) launcher_model_cycle_rewind_depth(m);
    tooltip_delayed(
        "How many local rewind snapshots to keep (50 / 100 / 150 / 200).\nEach one is a few MB of machine "
        "state.\nTakes effect on the next launch.");
    row(t, "Rewind interval");
    if (cycle_button("rewind_interval", launcher_model_rewind_interval_label(m), 100))
      launcher_model_cycle_rewind_interval(m);
    tooltip_delayed(
        "Frames between rewind snapshots (1 / 4 / 8 / 12 / 15).\nFMV still densifies toward 4 when this is "
        "sparser.\nTakes effect on the next launch.");
    ImGui::EndDisabled();
  }
  if (m->offer_hdpack) hd_row_full(m, t);
}

bool video_panel_optional(const LauncherModel* m) {
  // True when at least one row beyond the basic three can appear. When false, the panel holds just
  // window scale, fullscreen and linear filtering. The flag of a new optional row belongs here
  // too, or the panel may not grow to fit it.
  return m->offer_window || m->offer_renderer || m->offer_supersampling || m->offer_antialiasing ||
                        m->offer_texture_filter || m->offer_screen_kind || m->offer_fmv_filter ||
                        m->offer_frame_interpolation || m->offer_skip_fmv || m->offer_perspective || m->offer_rewind ||
                        m->offer_scaling_filter || m->offer_affine_filter || m->offer_frame_blend || m->offer_shader ||
                        m->offer_vsync || m->offer_integer_scale || m->offer_hdpack || m->display_layout_count != 0;
}

void panel_video_draw(LauncherModel* m, const LauncherTheme* t) {
  const bool optional = video_panel_optional(m);
  const ImVec2 size(ImGui::GetContentRegionAvail().x, 0);
  // With optional rows the panel's height follows its content. Without them the zero height takes
  // the space left in the parent, and scrolling is switched off.
  const bool open =
      optional ? ImGui::BeginChild("disp", size, ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)
               : ImGui::BeginChild("disp", size, ImGuiChildFlags_Borders,
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (open) draw_display_controls(m, t);
  // Unlike EndCombo, this must follow BeginChild even when it returned false.
  ImGui::EndChild();
}

}  // namespace vor_launcher

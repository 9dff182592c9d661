// The Settings page with its audio, input, system, solar and hotkey panels,
// and the Assist Tools and Credits pages. Every control changes the model
// through its launcher_model_ operation; captures started here are
// completed by the frame loop's event routing.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_cart.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_settings_views.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"

namespace vor_launcher {
namespace {

// The text goes to ImGui unformatted, so a percent sign in a path or device name is printed as it
// stands. It is not translated here either; callers pass it through T() first where that is
// wanted.
void colored(const float (&c)[4], const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}
// TextWrapped takes a format string, so the text is passed as an argument to "%s". A percent sign
// in host-supplied text would otherwise be read as a conversion.
void colored_wrapped(const float (&c)[4], const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
  ImGui::TextWrapped("%s", text);
  ImGui::PopStyleColor();
}

// A box showing the model's state; a click toggles only when it leaves the
// box in a state other than the model's.
void model_checkbox(const char* label, int enabled, void (*toggle)(LauncherModel*), LauncherModel* m) {
  // enabled may be any nonzero value, so it is reduced to a bool before it is compared. v lives
  // for one frame only: the next frame reads the model again, so if toggle leaves the model
  // unchanged the box falls back to the old state.
  bool v = enabled != 0;
  if (ImGui::Checkbox(label, &v) && v != (enabled != 0)) toggle(m);
}

// A missing profile or a profile without an id matches nothing, so callers then take their generic
// branch.
bool profile_is(const LauncherModel* m, const char* id) {
  return m->profile && m->profile->id && std::strcmp(m->profile->id, id) == 0;
}

// The system panel passes this array to the file picker with a literal count of 2; adding a
// pattern means changing that count as well.
constexpr const char* kBiosPatterns[] = {"*.bin", "*.rom"};

// The postal-code and country editors of the solar panel.
bool s_zip_editing = false;
// Edit text must outlive the frame, so it is kept at file scope together with its flag. The size
// includes the terminator: 15 bytes of postal code, and 7 for the country below.
char s_zip_buf[16] = "";
bool s_cc_editing = false;
char s_cc_buf[8] = "";

}  // namespace

// ---- Shared controls -----------------------------------------------------------------------------------

void stepper(const char* id, int value, const char* suffix, int* delta) {
  // The id scope keeps the "-" and "+" buttons of several steppers in one window apart, since
  // their labels are identical.
  ImGui::PushID(id);
  // delta may be null, in which case a click has no effect. The buttons report only a step of 5;
  // applying it is left to the caller.
  if (ImGui::Button("-", ImVec2(32, 30)) && delta) *delta = -5;
  ImGui::SameLine(0, 6);
  char text[48];
  std::snprintf(text, sizeof text, "%d%s", value, suffix ? suffix : "");
  // The number is centred in a slot 58 pixels wide that begins here. A text 28 pixels wide is
  // shifted by (58 - 28) / 2 = 15; one wider than the slot starts at its left edge instead of
  // moving over the "-" button.
  const ImVec2 at = ImGui::GetCursorPos();
  const float tw = ImGui::CalcTextSize(text).x;
  ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (58.0f - tw) * 0.5f), at.y));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  // The "+" button is placed from the start of the slot, not from the end of the text, so it stays
  // put when the value changes from 95 to 100.
  ImGui::SameLine(at.x + 58.0f + 6.0f);
  if (ImGui::Button("+", ImVec2(32, 30)) && delta) *delta = 5;
  ImGui::PopID();
}

// The text is built in a local buffer and copied at the end, so a small buf gets a shortened but
// terminated string. A null buf or zero capacity returns at once without writing. Zero, negative
// codes and an empty chord keep the preset "(unbound)".
char* settings_pad_label(int code, char* buf, size_t capacity) {
  if (!buf || capacity == 0) return buf;
  char out[48] = "(unbound)";
  // Buttons are stored one higher than their index so that 0 can stand for no binding: code 1 is
  // button 0.
  if (code >= 1 && code <= 99) {
    std::snprintf(out, sizeof out, "%s", settings_pad_button_label(code - 1));
  } else if (code >= 100 && code <= 999) {
    // Two codes share each axis and the odd one is the positive end. Code 103 gives axis (103 -
    // 100) / 2 = 1 with "+", and 102 gives the same axis with "-". An axis SDL has no name for is
    // shown as "axis".
    const int axis = (code - 100) / 2;
    const char* name = SDL_GetGamepadStringForAxis((SDL_GamepadAxis)axis);
    std::snprintf(out, sizeof out, "%s%c", name && name[0] ? name : "axis", (code & 1) ? '+' : '-');
  } else if (code >= 1000) {
    // The rest of the code is a bit mask of buttons held together: 1005 gives mask 5, which is
    // bits 0 and 2, so the labels of buttons 0 and 2 are joined by " + ".
    const uint32_t mask = (uint32_t)(code - 1000);
    char joined[96] = "";
    size_t used = 0;
    for (int b = 0; b < 32; b++) {
      if (!(mask & (1u << b))) continue;
      const int n = std::snprintf(joined + used, sizeof joined - used, "%s%s", used ? " + " : "",
                                  settings_pad_button_label(b));
      // snprintf returns the length it wanted, not the length it wrote. Adding that after a cut
      // would push used past the buffer and make the next remaining size wrap around, so the loop
      // ends here. used stays nonzero so that the shortened chord is still shown.
      if (n < 0 || (size_t)n >= sizeof joined - used) {
        used = sizeof joined - 1;
        break;
      }
      used += (size_t)n;
    }
    if (used) std::snprintf(out, sizeof out, "%s", joined);
  }
  std::snprintf(buf, capacity, "%s", out);
  return buf;
}

// The result is never a buffer of the caller's: it comes either from T() or from SDL, and must not
// be freed or written to. SDL returns an empty string for a scan code without a name, which is why
// the first character is tested too.
const char* settings_key_label(int code) {
  if (code < 1) return T("(unbound)");
  const char* name = SDL_GetScancodeName((SDL_Scancode)code);
  return name && name[0] ? name : T("(unbound)");
}

// ---- Audio -------------------------------------------------------------------------------------------------

void draw_audio_controls(LauncherModel* m, const LauncherTheme* t) {
  eyebrow("AUDIO");
  // The label column is measured from the translated texts, so the controls line up in each
  // language. The SPU label counts only when its row is offered.
  float col = ImGui::CalcTextSize(T("Sample rate")).x;
  if (m->offer_spu_hq) col = std::max(col, ImGui::CalcTextSize(T("High-quality SPU")).x);
  col += 18.0f;

  row_label("Sample rate", t, col);
  char label[160];
  // The part after "##" is not displayed but enters the widget's id, which keeps this button
  // distinct from another one showing the same text.
  std::snprintf(label, sizeof label, "%s##freq", T(launcher_model_freq_label(m)));
  if (ImGui::Button(label, ImVec2(120, 30))) launcher_model_cycle_freq(m);

  row_label("Volume", t, col);
  // stepper writes only on a click, so delta has to start at 0; a nonzero value afterwards means
  // that a button was pressed in this frame.
  int delta = 0;
  stepper("vol", m->settings.volume, "%", &delta);
  if (delta) launcher_model_volume_delta(m, delta);

  if (m->audio_device_count > 0 && m->audio_device_labels) {
    row_label("Output device", t, col);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    if (ImGui::BeginCombo("##audiodev", launcher_model_audio_device_label(m))) {
      const char* chosen = m->settings.audio_device;
      // The default device is stored as an empty name and chosen by passing null, so this entry is
      // highlighted while no device name is set.
      if (ImGui::Selectable(T("(system default)"), chosen[0] == '\0')) launcher_model_set_audio_device(m, nullptr);
      for (int32_t i = 0; i < m->audio_device_count; i++) {
        const char* name = m->audio_device_labels[i];
        // Entries without a name are skipped, but the id below is still the list index, so two
        // devices with the same name remain separate items.
        if (!name || !name[0]) continue;
        ImGui::PushID(i);
        if (ImGui::Selectable(name, std::strcmp(name, chosen) == 0)) launcher_model_set_audio_device(m, name);
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  }

  if (m->offer_spu_hq) {
    row_label("High-quality SPU", t, col);
    model_checkbox("##spuhq", m->settings.spu_hq, launcher_model_toggle_spu_hq, m);
  }

  if (m->offer_msu1) {
    model_checkbox(T("Enable MSU-1 music"), m->settings.msu1, launcher_model_toggle_msu1, m);
    if (m->msu1_info && m->msu1_info[0]) {
      ImGui::SameLine(0, 6);
      colored(t->accent, "(?)");
      // The hover test refers to the item drawn last, so it has to follow the "(?)" directly; a
      // widget placed in between would take over the tooltip.
      if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(360);
        ImGui::TextUnformatted(T(m->msu1_info));
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
      }
    }
    ImGui::SameLine(0, 14);
    char shown[512];
    // The path gets what is left beside the 78 pixel Browse button and a gap, but at least 50
    // pixels. With 400 pixels available and a gap of 8, that is 314.
    const float width = std::max(50.0f, ImGui::GetContentRegionAvail().x - 78.0f - t->gap_sm);
    elide_left(m->settings.msu1_dir[0] ? m->settings.msu1_dir : T("(not set)"), width, shown, sizeof shown);
    colored(t->text_muted, shown);
    same_line_right(78.0f);
    if (ImGui::Button(T("Browse"), ImVec2(78, 30))) {
      char buf[512] = "";
      // The folder is taken from buf only when the picker returns 1; with any other result the
      // stored folder stays as it was.
      if (launcher_pick_folder(T("Select MSU-1 music folder"), buf, sizeof buf) == 1)
        launcher_model_set_msu1_dir(m, buf);
    }
  }

  // label is reused from the sample rate button. That works because ImGui has finished with a
  // label by the time the button call returns.
  if (m->language_count >= 1) {
    ImGui::Dummy(ImVec2(0, 6));
    eyebrow("LOCALIZATION");
    row_label("Language", t, 0.0f);
    std::snprintf(label, sizeof label, "%s##language", T(launcher_model_language_label(m)));
    if (ImGui::Button(label, ImVec2(140, 30))) launcher_model_cycle_language(m);
  }
}

namespace {
// Both the audio panel and the column around it on the settings page choose between a fixed and a
// growing height by this test. Keeping it in one place makes the two switch together.
bool audio_panel_optional(const LauncherModel* m) {
  return m->offer_spu_hq || m->language_count > 0 || m->audio_device_count > 0;
}
}  // namespace

void panel_audio_draw(LauncherModel* m, const LauncherTheme* t) {
  // A height of 0 has two meanings here: with AutoResizeY the child fits its rows, without it the
  // child fills the height left in its parent, which on the settings page is the fixed 240 pixel
  // column.
  const ImVec2 size(ImGui::GetContentRegionAvail().x, 0);
  const bool open = audio_panel_optional(m)
                        ? ImGui::BeginChild("audio", size, ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)
                        : ImGui::BeginChild("audio", size, ImGuiChildFlags_Borders,
                                            ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (open) draw_audio_controls(m, t);
  // ImGui requires EndChild even when BeginChild returned false, so it stands outside the test
  // here and in the other panels.
  ImGui::EndChild();
}

// ---- Input ---------------------------------------------------------------------------------------------------

namespace {
// Applies to the item drawn just before the call and appears only after ImGui's normal hover
// delay. The text is translated here, so callers pass the untranslated string; wrap is in pixels.
void tooltip_wrapped(const char* text, float wrap) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal)) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(wrap);
  ImGui::TextUnformatted(T(text));
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}
}  // namespace

void panel_input_draw(LauncherModel* m, const LauncherTheme* t) {
  if (ImGui::BeginChild("input", ImVec2(ImGui::GetContentRegionAvail().x, 0),
                        ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    eyebrow("INPUT");
    bool any = false;
    // Any of the three controls may be absent, so each calls this before drawing. The first one
    // shown only sets the flag, and later ones get a space above them, whichever combination is
    // available.
    auto gap = [&] {
      if (any) ImGui::Dummy(ImVec2(0, t->gap_sm));
      any = true;
    };
    if (launcher_model_multitap_available(m)) {
      gap();
      model_checkbox(T("Multitap"), launcher_model_multitap_enabled(m), launcher_model_toggle_multitap, m);
      tooltip_wrapped("Enable SCPH-1070 multitap for 3+ player seats. Off limits Play Local to two native controller "
                      "ports. Netplay lobbies with 3 or more players always use multitap.",
                      320);
    }
    if (launcher_model_multitap_analog_available(m)) {
      gap();
      model_checkbox(T("Multitap analog (hack)"), launcher_model_multitap_analog_enabled(m),
                     launcher_model_toggle_multitap_analog, m);
      tooltip_wrapped("Allow DualShock sticks on multitap tap seats (not faithful \xE2\x80\x94 many titles expect "
                      "digital taps). Saved to game.toml / settings. Netplay hosts can enforce this for the lobby.",
                      320);
    }
    if (launcher_model_virtual_stylus_available(m)) {
      gap();
      model_checkbox(T("Virtual Stylus"), launcher_model_virtual_stylus_enabled(m),
                     launcher_model_toggle_virtual_stylus, m);
    }
  }
  ImGui::EndChild();
}

// ---- System --------------------------------------------------------------------------------------------------

namespace {
// A size text of "--" counts as no usable image even when a path is set. A running job also makes
// this false, so the button's tooltip has to check job_busy to name the right reason.
bool pgo_ready(const LauncherModel* m) {
  return m->rom_selected && m->rom_path[0] && std::strcmp(m->rom_size_text, "--") != 0 && !m->job_busy;
}
}  // namespace

void panel_system_draw(LauncherModel* m, const LauncherTheme* t) {
  // Pushed before the child opens and popped after it closes, so the pair stays balanced whether
  // or not the panel's contents are drawn.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, 8));
  if (ImGui::BeginChild("system", ImVec2(ImGui::GetContentRegionAvail().x, 0),
                        ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    eyebrow("SYSTEM");
    const bool gba = profile_is(m, "gba");
    const bool psx = profile_is(m, "psx");
    const bool has_path = m->settings.bios[0] != '\0';

    ImGui::AlignTextToFramePadding();
    colored(t->text_muted, T("BIOS"));
    ImGui::SameLine(0, t->gap_md);
    if (has_path) {
      char shown[512];
      elide_left(m->settings.bios, std::max(50.0f, ImGui::GetContentRegionAvail().x - 96.0f - t->gap_sm), shown,
                 sizeof shown);
      colored(t->text, shown);
    } else {
      colored(t->text_muted, T(gba ? "Retail GBA BIOS required" : "OpenBIOS"));
    }
    same_line_right(96.0f);
    // No result is read here: the click only files a request marked kPickBios, and this function
    // changes no BIOS setting itself.
    if (ImGui::Button(T("Browse##bios"), ImVec2(96, 34)))
      request_file_picker(m, kPickBios, gba ? "Select Game Boy Advance BIOS (gba_bios.bin)" : "Select BIOS file",
                          kBiosPatterns, 2, "BIOS image (.bin .rom)", false);

    // On psx this part is shown even without a path, because it also holds the optimization
    // button. On other profiles it holds only Clear, which needs a path to remove.
    if (has_path || psx) {
      // The indent equals the width of the "BIOS" label plus its gap, so the buttons start under
      // the value shown above them.
      const float indent = ImGui::CalcTextSize(T("BIOS")).x + t->gap_md;
      ImGui::Indent(indent);
      if (psx) {
        ImGui::BeginDisabled(!has_path);
        if (ImGui::Button(T("Use OpenBIOS"), ImVec2(0, 34))) launcher_model_request_bios_path(m, "");
        ImGui::EndDisabled();
        // ImGui does not report hover for disabled items unless this flag is given, and the
        // disabled state is exactly when the player needs the explanation.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
          ImGui::SetTooltip("%s", T(has_path ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected."));
        if (m->pgo_optimize) {
          ImGui::Dummy(ImVec2(0, 14));
          colored_wrapped(t->text_muted,
                          T("Train this PC on the intro FMV, then rebuild with profile-guided optimization. Safe for "
                            "rollback netplay \xE2\x80\x94 each peer may optimize independently."));
          ImGui::Dummy(ImVec2(0, 8));
          // Read once before the button, because the click may start a job. The disabled state and
          // the tooltips below then agree within the frame.
          const bool ready = pgo_ready(m);
          ImGui::BeginDisabled(!ready);
          if (ImGui::Button(T("Optimize FMV Playback"), ImVec2(0, 34))) launcher_model_request_pgo_optimize(m);
          ImGui::EndDisabled();
          if (!ready && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", T(m->job_busy ? "A build job is already running." : "Select a disc image first."));
          else if (ready && ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", T("Instrument \xE2\x86\x92 play intro (~3 min) \xE2\x86\x92 rebuild with PGO. Uses "
                                      "existing generated C (no setup wizard)."));
        }
      } else {
        // Reached only with a path set, since the outer condition lets non-psx profiles in for no
        // other reason. The empty path asks for the built-in BIOS.
        if (ImGui::Button(T("Clear##bios"), ImVec2(0, 34))) launcher_model_request_bios_path(m, "");
        if (ImGui::IsItemHovered())
          ImGui::SetTooltip("%s", T(gba ? "Remove this selection. A retail GBA BIOS is required before the game can "
                                          "launch."
                                        : "Stop using this BIOS and go back to the one included with this build."));
      }
      ImGui::Unindent(indent);
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

// ---- Solar -----------------------------------------------------------------------------------------------------

namespace {

// Ends with SameLine, so the caller's next widget lands beside the label. first leaves out the
// space that separates a row from the one above.
void solar_row(const LauncherTheme* t, const char* label, bool first) {
  if (!first) ImGui::Dummy(ImVec2(0, 4));
  ImGui::AlignTextToFramePadding();
  colored(t->text_muted, T(label));
  ImGui::SameLine(0, t->gap_md);
}

// One text editor row (postal code or country).
void solar_editor(LauncherModel* m, const LauncherTheme* t, const char* field_id, const char* suffix, bool& editing,
                  char* buf, size_t capacity, float min_width, const char* value, const char* empty_text,
                  bool empty_dim, void (*set)(LauncherModel*, const char*)) {
  // suffix carries a hidden id part, so the postal code and country rows, which share the words
  // Save, Cancel and Edit, do not collide when both are shown in the same mode.
  char save[32], cancel[32], edit[32];
  std::snprintf(save, sizeof save, "%s%s", T("Save"), suffix);
  std::snprintf(cancel, sizeof cancel, "%s%s", T("Cancel"), suffix);
  std::snprintf(edit, sizeof edit, "%s%s", T("Edit"), suffix);
  if (editing) {
    // The field leaves room for the two 78 pixel buttons (156) and the two gaps, but never becomes
    // narrower than min_width.
    ImGui::SetNextItemWidth(std::max(min_width, ImGui::GetContentRegionAvail().x - 156.0f - 2 * t->gap_sm));
    // With this flag the call returns true only when Enter is pressed. Typing changes buf alone;
    // the model gets the text on Enter or Save.
    const bool enter = ImGui::InputText(field_id, buf, capacity, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine(0, t->gap_sm);
    const bool saved = ImGui::Button(save, ImVec2(78, 28));
    ImGui::SameLine(0, t->gap_sm);
    // Both buttons are drawn before either result is acted on, so the row is complete in the frame
    // of the click. The cleared flag changes the row's look from the next frame.
    const bool cancelled = ImGui::Button(cancel, ImVec2(78, 28));
    if (enter || saved) {
      set(m, buf);
      editing = false;
    } else if (cancelled) {
      // buf keeps the abandoned text, which does no harm because Edit overwrites it from the
      // model.
      editing = false;
    }
    return;
  }
  // A stored value is shown as it is, while the placeholder for an empty one goes through T().
  if (value[0])
    colored(t->text, value);
  else
    colored(empty_dim ? t->text_muted : t->text, T(empty_text));
  same_line_right(78.0f);
  if (ImGui::Button(edit, ImVec2(78, 28))) {
    // Each edit starts from the stored value, cut to what buf can hold.
    std::snprintf(buf, capacity, "%s", value);
    editing = true;
  }
}

void draw_solar_controls(LauncherModel* m, const LauncherTheme* t) {
  RecompLauncherCSettings& s = m->settings;
  solar_row(t, "Light source", true);
  char live[32], fixed[32];
  // The tick follows the stored source: 0 is live and 1 is fixed. Any other number ticks neither
  // button and still shows the live rows below.
  std::snprintf(live, sizeof live, "%s%s##live", T("Live"), s.solar_source == 0 ? " \xE2\x9C\x93" : "");
  std::snprintf(fixed, sizeof fixed, "%s%s##fixed", T("Fixed"), s.solar_source == 1 ? " \xE2\x9C\x93" : "");
  same_line_right(96.0f * 2 + t->gap_sm);
  if (ImGui::Button(live, ImVec2(96, 28))) launcher_model_set_solar_source(m, 0);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Read the current sunlight where you are."));
  ImGui::SameLine(0, t->gap_sm);
  if (ImGui::Button(fixed, ImVec2(96, 28))) launcher_model_set_solar_source(m, 1);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Hold a chosen level. Makes no network request."));

  // A fixed level needs no location, so the remaining rows are skipped. An editor left open keeps
  // its flag and text, and reappears when the source is switched back to live.
  if (s.solar_source == 1) {
    solar_row(t, "Level", false);
    same_line_right(200.0f);
    ImGui::SetNextItemWidth(200);
    // The slider works on a copy, so the setting changes only through the model's operation and
    // only when the slider reports a change.
    int step = s.solar_manual_step;
    if (ImGui::SliderInt("##solarlevel", &step, 0, 8, "%d / 8")) launcher_model_set_solar_manual_step(m, step);
    return;
  }
  solar_row(t, "Postal code", false);
  solar_editor(m, t, "##solarzip", "", s_zip_editing, s_zip_buf, sizeof s_zip_buf, 80.0f, s.solar_zip,
               "(not set \xE2\x80\x94 sensor stays dark)", true, launcher_model_set_solar_zip);
  solar_row(t, "Country", false);
  solar_editor(m, t, "##solarcc", "##cc", s_cc_editing, s_cc_buf, sizeof s_cc_buf, 60.0f, s.solar_country, "us",
               true, launcher_model_set_solar_country);
  solar_row(t, "Full sun", false);
  same_line_right(200.0f);
  ImGui::SetNextItemWidth(200);
  // A stored value below 1 means none was chosen, and the slider then shows 900. That default is
  // not written to the model until the player moves the slider.
  int full = s.solar_full_sun < 1 ? 900 : s.solar_full_sun;
  if (ImGui::SliderInt("##solarfullsun", &full, 300, 1200, "%d W/m\xC2\xB2")) launcher_model_set_solar_full_sun(m, full);
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", T("Irradiance that reads as a full gauge. Lower it in winter or at high latitude."));
}

}  // namespace

void panel_solar_draw(LauncherModel* m, const LauncherTheme* t) {
  if (ImGui::BeginChild("solar", ImVec2(ImGui::GetContentRegionAvail().x, 0),
                        ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    eyebrow("SOLAR SENSOR");
    draw_solar_controls(m, t);
  }
  ImGui::EndChild();
}

// ---- Hotkeys ---------------------------------------------------------------------------------------------------

void panel_hotkeys_draw(LauncherModel* m, const LauncherTheme* t) {
  if (ImGui::BeginChild("hotkeys", ImVec2(ImGui::GetContentRegionAvail().x, 0),
                        ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    eyebrow("HOTKEYS");
    // Bit i shows hotkey i. Without a profile the mask is 2047, which is bits 0 to 10. The solar
    // panel adds bits 11 to 13 when it is available, whatever the profile's mask says.
    uint32_t mask = m->profile ? m->profile->hotkey_mask : 2047u;
    if (launcher_panel_available(launcher_panel_find("solar"), m)) mask |= (1u << 11) | (1u << 12) | (1u << 13);
    // A separate pass measures only the names that will be shown, so that all buttons can be lined
    // up behind the longest one.
    float widest = 0.0f;
    for (int i = 0; i < LAUNCHER_HOTKEYS; i++)
      if (mask & (1u << i)) widest = std::max(widest, ImGui::CalcTextSize(T(launcher_hotkey_name(i))).x);
    // One column per full 280 pixels, from 1 to 3: a width of 700 gives 2, 200 gives 1 instead of
    // 0, and 1200 gives 3 instead of 4.
    const int columns = std::clamp((int)(ImGui::GetContentRegionAvail().x / 280.0f), 1, 3);
    if (ImGui::BeginTable("hk", columns)) {
      for (int i = 0; i < LAUNCHER_HOTKEYS; i++) {
        // Skipped before moving to the next cell, so a hidden hotkey leaves no hole in the table.
        if (!(mask & (1u << i))) continue;
        ImGui::TableNextColumn();
        ImGui::PushID(i);
        const float start = ImGui::GetCursorPosX();
        ImGui::AlignTextToFramePadding();
        colored(t->text_muted, T(launcher_hotkey_name(i)));
        ImGui::SameLine(0, 0);
        ImGui::SetCursorPosX(start + widest + 16.0f);
        // Kept in a variable because the click below may change the capture state. The color push
        // and pop must both follow the value from before the button, or ImGui's style stack
        // becomes unbalanced.
        const bool capturing = m->hotkey_capture_active && m->hotkey_capture_slot == i;
        if (capturing) ImGui::PushStyleColor(ImGuiCol_Button, v4(t->accent));
        char label[96];
        std::snprintf(label, sizeof label, "%s##hk",
                      capturing ? T("[ press... ]") : m->hotkey_label[i][0] ? m->hotkey_label[i] : T("(unbound)"));
        if (ImGui::Button(label, ImVec2(130, 0))) launcher_model_begin_hk_capture(m, i);
        if (capturing) ImGui::PopStyleColor();
        ImGui::PopID();
      }
      ImGui::EndTable();
    }
  }
  ImGui::EndChild();
}

// ---- Settings page ---------------------------------------------------------------------------------------------

void draw_settings_page(LauncherModel* m, const LauncherTheme* t) {
  if (!m->profile) return;
  const char* const* list = m->profile->panels_settings;
  const float g = t->gap_md;
  const ImVec2 origin = ImGui::GetCursorPos();
  // Two equal columns with one gap between them: 1000 pixels and a gap of 20 give 490 each.
  const float c = (ImGui::GetContentRegionAvail().x - g) * 0.5f;
  float left_bottom = origin.y, right_bottom = origin.y;

  const LauncherPanelDef* video = launcher_panel_lookup(list, "video", m);
  if (video && video->draw) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    const bool grow = video_panel_optional(m);
    // The wrapper grows with its contents only when the video panel has optional rows; otherwise
    // its height is fixed at 240, as for the audio column.
    ImGui::BeginChild("set_l", ImVec2(c, grow ? 0.0f : 240.0f),
                      grow ? ImGuiChildFlags_AutoResizeY : ImGuiChildFlags_None);
    video->draw(m, t);
    ImGui::EndChild();
    ImGui::PopStyleColor();
    // Turns the child's bottom edge from screen coordinates into the window's cursor coordinates.
    // With the edge at 500, the window top at 100 and a scroll of 50, the result is 450. It must
    // come right after EndChild, while the child is still the last item.
    left_bottom = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
  }
  const bool psx = profile_is(m, "psx");
  const LauncherPanelDef* audio = launcher_panel_lookup(list, "audio", m);
  // Without a video panel the audio column moves to the left edge, and so do the panels stacked
  // under it.
  const float right_x = video ? origin.x + c + g : origin.x;
  if (audio && audio->draw) {
    ImGui::SetCursorPos(ImVec2(right_x, origin.y));
    const bool grow = audio_panel_optional(m);
    ImGui::BeginChild("set_r", ImVec2(c, grow ? 0.0f : 240.0f), grow ? ImGuiChildFlags_AutoResizeY : ImGuiChildFlags_None);
    audio->draw(m, t);
    ImGui::EndChild();
    right_bottom = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
  } else if (video) {
    // With no audio column, the panels that follow are drawn from here downwards at full width,
    // below the video panel.
    ImGui::SetCursorPos(ImVec2(origin.x, left_bottom + g));
  }

  bool stacked = false;
  for (const char* const* id = list; id && *id; id++) {
    if (!(*id)[0] || std::strcmp(*id, "video") == 0 || std::strcmp(*id, "audio") == 0) continue;
    const bool hotkeys = std::strcmp(*id, "hotkeys") == 0;
    // Hotkeys join the column only on psx. The other profiles get them at the end of the page,
    // below both columns.
    if (hotkeys && !psx) continue;
    const LauncherPanelDef* p = launcher_panel_lookup(list, *id, m);
    // This loop takes panels assigned to column 1; hotkeys are exempt from that test because their
    // place depends on the profile.
    if (!p || !p->draw || (p->column != 1 && !hotkeys)) continue;
    if (audio) {
      ImGui::SetCursorPos(ImVec2(right_x, right_bottom + g));
      char name[64];
      // The panel's id is part of the child name because children with the same name in one window
      // would share a single ImGui window.
      std::snprintf(name, sizeof name, "set_r_%s", *id);
      ImGui::BeginChild(name, ImVec2(c, 0), ImGuiChildFlags_AutoResizeY);
      p->draw(m, t);
      ImGui::EndChild();
      // Moves the lower edge down so that the next panel in the list goes below this one.
      right_bottom = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
      stacked = true;
    } else {
      p->draw(m, t);
    }
  }
  if (stacked || audio) {
    // Continues below the longer of the two columns, so nothing that follows overlaps either of
    // them.
    ImGui::SetCursorPos(ImVec2(origin.x, std::max(left_bottom, right_bottom) + g));
    ImGui::Dummy(ImVec2(0, 0));  // the body grows to the cursor
  }
  if (!psx) {
    const LauncherPanelDef* hk = launcher_panel_lookup(list, "hotkeys", m);
    if (hk && hk->draw) hk->draw(m, t);
  }
}

void draw_shortcut_rows(LauncherModel* m, int count, float button_width, const char* key_prompt,
                        const char* pad_prompt) {
  // The caller must have opened the three-column table and must keep count within the stored
  // binding arrays, since i indexes them unchecked.
  for (int i = 0; i < count; i++) {
    ImGui::PushID(i);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(T(m->shortcut_labels && m->shortcut_labels[i] ? m->shortcut_labels[i] : ""));
    // capture_button holds a row number only while capture_shortcut is set, so both flags are
    // tested before it is compared. capture_pad then decides which of the row's two buttons shows
    // the prompt.
    const bool row = m->capture_active && m->capture_shortcut && m->capture_button == i;
    char label[96];
    ImGui::TableNextColumn();
    std::snprintf(label, sizeof label, "%s##key",
                  row && !m->capture_pad ? T(key_prompt) : settings_key_label(m->settings.shortcut_keys[i]));
    if (ImGui::Button(label, ImVec2(button_width, 0))) launcher_model_begin_assist_capture(m, i, 0);
    ImGui::TableNextColumn();
    // Holds the label until snprintf has copied it; 48 bytes fit the longest text
    // settings_pad_label builds.
    char pad[48];
    std::snprintf(label, sizeof label, "%s##pad",
                  row && m->capture_pad ? T(pad_prompt) : settings_pad_label(m->settings.shortcut_pads[i], pad, sizeof pad));
    if (ImGui::Button(label, ImVec2(button_width, 0))) launcher_model_begin_assist_capture(m, i, 1);
    ImGui::PopID();
  }
}

// ---- Assist Tools and Credits ----------------------------------------------------------------------------------

void draw_assist_page(LauncherModel* m, const LauncherTheme* t) {
  if (ImGui::BeginChild("assist_tools_page", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    eyebrow("ASSIST TOOLS / CHEATS");
    // The lambda captures nothing, so it converts to the plain function pointer that
    // model_checkbox expects. It writes the setting directly, always as 0 or 1.
    model_checkbox(T("Enable Assist Tools / Cheats"), m->settings.assist_tools,
                   [](LauncherModel* mm) { mm->settings.assist_tools = mm->settings.assist_tools ? 0 : 1; }, m);
    ImGui::Dummy(ImVec2(0, 6));
    colored_wrapped(t->text_muted,
                    m->assist_tools_text && m->assist_tools_text[0]
                        ? T(m->assist_tools_text)
                        : T("This optional host mode enables game-specific convenience features. The game window "
                            "should disclose when it is active."));
    // Equal limits leave nothing to choose, so the slider is drawn only when the minimum is below
    // the maximum.
    if (m->fast_forward_min < m->fast_forward_max) {
      ImGui::Dummy(ImVec2(0, 8));
      colored(t->link, T("FAST-FORWARD SPEED"));
      colored(t->text_muted, T("Target emulation speed while Fast-forward is held or latched."));
      ImGui::SetNextItemWidth(360);
      int speed = m->settings.fast_forward_speed;
      if (ImGui::SliderInt("##assist_fast_forward_speed", &speed, m->fast_forward_min, m->fast_forward_max, "%dx"))
        m->settings.fast_forward_speed = speed;
    }
    // A negative count becomes 0 and a large one is cut to the size limit, which keeps
    // draw_shortcut_rows within the arrays.
    const int count = std::clamp<int32_t>(m->shortcut_count, 0, RECOMP_LAUNCHER_SHORTCUTS);
    if (m->offer_shortcuts) {
      ImGui::Dummy(ImVec2(0, 8));
      if (count >= 1 && m->shortcut_labels) {
        // Changes only the wording: the same rows and the same reset serve both cases.
        const bool mode = m->offer_assist_tools != 0;
        colored(t->link, T(mode ? "ASSIST CONTROLS" : "HOST SHORTCUTS"));
        colored(t->text_muted, T(mode ? "Global controls; they only operate while Assist Tools is enabled."
                                      : "Press a controller button or chord."));
        if (ImGui::BeginTable("assist_binds", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
          ImGui::TableSetupColumn(T("Action"), ImGuiTableColumnFlags_WidthFixed, 150);
          ImGui::TableSetupColumn(T("Keyboard"), ImGuiTableColumnFlags_WidthFixed, 180);
          ImGui::TableSetupColumn(T("Controller"), ImGuiTableColumnFlags_WidthFixed, 180);
          ImGui::TableHeadersRow();
          draw_shortcut_rows(m, count, 170.0f, "[ press a key... ]", "[ press a button... ]");
          ImGui::EndTable();
        }
        if (ImGui::Button(T(mode ? "Reset Assist Controls" : "Reset Host Shortcuts")))
          launcher_model_reset_assist_bindings(m);
      }
      // Stands outside the table, so the hint stays visible whichever row is being captured.
      if (m->capture_active && m->capture_shortcut) colored(t->warning, T("Listening... (Esc cancels)"));
    }
  }
  ImGui::EndChild();
}

void draw_credits_page(LauncherModel* m, const LauncherTheme* t) {
  if (ImGui::BeginChild("credits_page", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    eyebrow("CREDITS");
    // Supplied credits are shown exactly as given; only the fallback sentence is translated.
    colored_wrapped(t->text, m->credits_text && m->credits_text[0]
                                 ? m->credits_text
                                 : T("Credits have not been supplied for this title."));
  }
  ImGui::EndChild();
}

}  // namespace vor_launcher

// The Dashboard's controller tiles and the Controller page's configuration
// view: input sources with the known and connected gamepads, gamepad
// profiles, deadzone, the Transfer Pak slot, mouse and motion settings, the
// PlayStation binding tables with their capture flow, the light gun and
// the host's shortcuts. Captures started here are completed by the frame
// loop; the tables set the capture's map-all and wait-for-release flags in
// the model directly.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_cart.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_settings_views.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "launcher/recomp_launcher_mods.h"

namespace vor_launcher {
namespace {

// The draw list takes packed colours, so the theme's four floats are converted here. ImGui
// multiplies in the style's current alpha, so shapes drawn with it fade together with widgets
// inside a disabled block.
ImU32 u32(const float (&c)[4]) { return ImGui::GetColorU32(v4(c)); }

// Uses TextUnformatted, so a percent sign in a translated text or a pad name is printed as it is
// and not read as a format.
void colored(const float (&c)[4], const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

// A missing profile or a null id gives false, so code that branches on this falls through to the
// generic path without checking the profile itself.
bool profile_is(const LauncherModel* m, const char* id) {
  return m->profile && m->profile->id && std::strcmp(m->profile->id, id) == 0;
}

// The "Rename Gamepad" dialog and the saved-profile notices (UI seconds).
bool s_rename_open = false;
// Filled from the player's display name when the rename button is pressed, then edited in place by
// the dialog. It holds 63 characters and the terminator; a longer name is cut when it is copied
// in.
char s_rename_buf[64] = "";
bool s_snes_rename_open = false;
char s_snes_rename_buf[64] = "";
// The generic tables' automatic mapping: the step and the player (-1 idle).
int s_automap_i = -1;
// Kept in step with s_automap_i: both are set when a run starts and both go back to -1 when it
// ends. The generic table advances a run only while drawing the player stored here.
int s_automap_player = -1;
// Compared with ImGui::GetTime(), and set to that time plus 2.5 seconds on a save; 0.0 shows
// nothing. Pads and keyboard have separate deadlines, so saving one does not raise the notice over
// the other's table.
double s_profile_saved_until = 0.0;
double s_kb_profile_saved_until = 0.0;

// Keeps an outside player number usable as an index into the per-player arrays: -1 becomes 0, and
// a number past the end becomes the last player.
int clamp_player(int p) { return std::clamp(p, 0, RECOMP_LAUNCHER_PLAYERS - 1); }

// Returns "?" for a missing profile, an action out of range or an unnamed button. Callers rely on
// this: the PlayStation table measures names up to RECOMP_LAUNCHER_BUTTONS, whatever the profile's
// own count is.
const char* action_name(const LauncherModel* m, int action) {
  if (!m->profile || action < 0 || action >= m->profile->button_count) return "?";
  const char* n = m->profile->buttons[action].name;
  return n ? n : "?";
}

// A button drawn on the accent face while capturing.
bool capture_button(const LauncherTheme* t, bool capturing, const char* text, const char* id, float w, float h = 0) {
  // The push and the pop below test the same unchanged argument, so the style stack stays balanced
  // whether or not the button is pressed.
  if (capturing) ImGui::PushStyleColor(ImGuiCol_Button, v4(t->accent));
  // The part after ## is not drawn but belongs to the widget's ID. Text too long for the 128 bytes
  // is cut at the end, which removes the id first.
  char label[128];
  std::snprintf(label, sizeof label, "%s##%s", text, id);
  const bool pressed = ImGui::Button(label, ImVec2(w, h));
  if (capturing) ImGui::PopStyleColor();
  return pressed;
}

// ---- Netplay seat of the first tile ------------------------------------------------------------------

int netplay_seat(const LauncherModel* m) {
  // Finds the zero-based seat in three steps: the local slot of a pending launch, then the member
  // whose name equals the local player's, then 0. The callbacks are optional, so each is tested
  // before its use.
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  if (!np) return 0;
  if (np->fill_launch) {
    RecompLauncherCNetplayLaunch launch{};
    if (np->fill_launch(np->user, &launch) != 0 && launch.pending && launch.local_slot >= 0) return launch.local_slot;
  }
  // The name saved in the settings goes before the one the netplay callback reports; the callback
  // is asked only when the setting is empty.
  const char* name = m->settings.player_name[0] ? m->settings.player_name
                     : np->player_name                 ? np->player_name(np->user)
                                                       : nullptr;
  if (np->member_count && np->member_get && name && name[0]) {
    const int count = np->member_count(np->user);
    for (int i = 0; i < count; i++) {
      RecompLauncherCNetplayMember member{};
      // An entry that cannot be read is skipped and the search goes on. The first equal name wins;
      // if its slot is negative, the list position stands in, so a match at index 2 with slot -1
      // gives 2, which the tile shows as player 3.
      if (!np->member_get(np->user, i, &member)) continue;
      if (std::strcmp(member.name, name) == 0) return member.slot >= 0 ? member.slot : i;
    }
  }
  return 0;
}

// ---- Gamepad candidates of a source combo ------------------------------------------------------------

struct Candidate {
  // One row of the source combo. The texts are copies, so a row does not depend on the buffers it
  // was built from. The GUID is the row's identity: it decides duplicates, the current selection
  // and whether another player holds the pad.
  char guid[40];
  char label[64];
  int32_t instance;
  bool connected;
};

// Returns a pointer into the shared view resources, or null when the pad is not plugged in. An
// empty GUID matches nothing, and the first of several pads with an equal GUID is returned.
const LauncherPadInfo* connected_pad(const char* guid) {
  const ViewResources& v = views();
  for (int i = 0; i < v.pad_count && i < LAUNCHER_MAX_PADS; i++)
    if (guid[0] && std::strcmp(v.pads[i].guid, guid) == 0) return &v.pads[i];
  return nullptr;
}

// Collects rows from three places in a fixed order: the known PlayStation pads, the pad this
// player has selected, then the connected pads. The first place to offer a GUID decides its label,
// so changing the order changes the names shown.
int gather_candidates(LauncherModel* m, int p, Candidate* out, int capacity) {
  int n = 0;
  auto listed = [&](const char* guid) {
    for (int i = 0; i < n; i++)
      if (std::strcmp(out[i].guid, guid) == 0) return true;
    return false;
  };
  auto add = [&](const char* guid, const char* label, int32_t instance, bool connected) {
    // Drops a row when the list is full, the GUID is empty or the GUID is already there. This
    // check keeps n within capacity, and makes two connected pads with one GUID share a single
    // row.
    if (n >= capacity || !guid[0] || listed(guid)) return;
    Candidate& c = out[n++];
    std::snprintf(c.guid, sizeof c.guid, "%s", guid);
    std::snprintf(c.label, sizeof c.label, "%s", label ? label : "");
    c.instance = instance;
    c.connected = connected;
  };
  if (profile_is(m, "psx")) {
    const int known = launcher_binds_psx_known_count(m);
    for (int i = 0; i < known; i++) {
      char guid[40] = "", label[64] = "";
      if (!launcher_binds_psx_known_at(m, i, guid, sizeof guid, label, sizeof label)) continue;
      const LauncherPadInfo* pad = connected_pad(guid);
      // The live device name replaces the stored label, except where the user chose a custom name
      // or the device calls itself just "Gamepad", which would say less than the label already
      // held.
      if (pad && !launcher_binds_psx_name_is_custom(m, guid) && std::strcmp(pad->name, "Gamepad") != 0)
        std::snprintf(label, sizeof label, "%s", pad->name);
      add(guid, label, pad ? pad->instance_id : 0, pad != nullptr);
    }
  }
  // Source 2 means a gamepad. Adding the selected pad even when it is unplugged keeps the player's
  // present choice visible in the list, marked as disconnected, instead of letting it vanish.
  if (m->settings.source[p] == 2 && m->settings.pad_guid[p][0]) {
    const LauncherPadInfo* pad = connected_pad(m->settings.pad_guid[p]);
    add(m->settings.pad_guid[p], m->pad_display_name[p], pad ? pad->instance_id : m->pad_instance[p], pad != nullptr);
  }
  const ViewResources& v = views();
  for (int i = 0; i < v.pad_count && i < LAUNCHER_MAX_PADS; i++) add(v.pads[i].guid, v.pads[i].name, v.pads[i].instance_id, true);
  // Runs last, once the labels are settled: rows with an empty label or the bare word "Gamepad"
  // all read "Controller". The 64 is the size of the label field.
  for (int i = 0; i < n; i++)
    if (!out[i].label[0] || std::strcmp(out[i].label, "Gamepad") == 0) std::snprintf(out[i].label, 64, "Controller");
  return n;
}

// Looks only at players that are currently visible, so a pad still stored for a hidden player does
// not block its row. The count is held to at least 1 and at most the array size.
bool claimed_by_other(const LauncherModel* m, int p, const char* guid) {
  const int visible = std::clamp(launcher_model_visible_player_count(m), 1, RECOMP_LAUNCHER_PLAYERS);
  for (int q = 0; q < visible; q++)
    if (q != p && m->settings.source[q] == 2 && std::strcmp(m->settings.pad_guid[q], guid) == 0) return true;
  return false;
}

}  // namespace

// ---- Shared pieces ---------------------------------------------------------------------------------------------

float gyro_meter_output(float sensor, float sensitivity) {
  // Scales the rate in rad/s by -128 and the sensitivity, then limits it to the meter's range. 2
  // rad/s at sensitivity 1.5 gives -384; at sensitivity 1 the limit is reached at 12 rad/s. The
  // minus sign makes a positive reading move the needle left.
  return std::clamp(-128.0f * sensor * sensitivity, -1536.0f, 1536.0f);
}

// Fills an already open combo, for both the Dashboard tile and the Controller page. The source
// codes used here are 0 for none, 1 for keyboard and 2 for gamepad; a choice goes through the
// model's setters and takes effect at once.
void draw_source_selectables(LauncherModel* m, int player) {
  const int p = clamp_player(player);
  const bool psx = profile_is(m, "psx");
  const int32_t src = m->settings.source[p];
  if (ImGui::Selectable(T("None"), src == 0)) {
    launcher_model_set_source(m, p, 0, 0, nullptr, nullptr);
    if (psx) launcher_binds_refresh(m);
  }
  // The combined mouse entry exists only for player 1, and only when the mouse is offered. Other
  // players get the plain keyboard row.
  if (p != 0 || !m->offer_mouse) {
    if (ImGui::Selectable(T("Keyboard"), src == 1)) {
      launcher_model_set_source(m, p, 1, 0, nullptr, nullptr);
      if (psx) launcher_binds_refresh(m);
    }
  } else {
    // Both rows stand for source 1, so mouse_enabled alone tells which of the two is marked as
    // selected.
    if (ImGui::Selectable(T("Keyboard + Mouse"), src == 1 && m->settings.mouse_enabled))
      launcher_model_set_mouse_source(m, 1);
    if (ImGui::Selectable(T("Keyboard"), src == 1 && !m->settings.mouse_enabled)) launcher_model_set_mouse_source(m, 0);
  }
  Candidate list[32];
  const int n = gather_candidates(m, p, list, 32);
  for (int i = 0; i < n; i++) {
    const Candidate& c = list[i];
    char label[128];
    // The row index after ## keeps two pads with the same label apart; without it ImGui would give
    // both rows one ID.
    if (c.connected)
      std::snprintf(label, sizeof label, "%s##pad%d", c.label, i);
    else
      std::snprintf(label, sizeof label, "%s %s##pad%d", c.label, T("(disconnected)"), i);
    // A pad held by another visible player stays listed but greyed out, so two players cannot pick
    // the same one here. The test in the condition below repeats the block for the click itself.
    const bool disabled = claimed_by_other(m, p, c.guid);
    ImGui::BeginDisabled(disabled);
    if (ImGui::Selectable(label, src == 2 && std::strcmp(m->settings.pad_guid[p], c.guid) == 0) && !disabled) {
      // The source is set before the profile is applied, because the profile calls are given only
      // the player and not the pad. The PlayStation call takes the zero-based player, the SNES
      // call p + 1. The refresh comes last, after the bindings may have changed.
      launcher_model_set_source(m, p, 2, c.instance, c.label, c.guid);
      if (psx) {
        launcher_binds_apply_psx_pad_profile(m, p);
        launcher_binds_refresh(m);
      } else if (profile_is(m, "snes")) {
        launcher_binds_apply_snes_pad_profile(m, p + 1);
        launcher_binds_refresh(m);
      }
    }
    ImGui::EndDisabled();
  }
  if (n == 0) {
    ImGui::BeginDisabled();
    ImGui::Selectable(T("(no gamepad connected)"), false);
    ImGui::EndDisabled();
  }
}

// ---- Controller tiles ------------------------------------------------------------------------------------------

namespace {

// Draws one tile from top to bottom: heading, pad picture, mode buttons, source combo, then the
// Configure button with its status. Changes go through launcher_model calls, so the tile keeps no
// state of its own.
void draw_player_tile(LauncherModel* m, const LauncherTheme* t, int p) {
  char heading[64];
  if (p == 0 && m->offer_netplay)
    std::snprintf(heading, sizeof heading, "%s %d / %s", T("PLAYER"), netplay_seat(m) + 1, T("NETPLAY"));
  else
    std::snprintf(heading, sizeof heading, "%s %d", T("PLAYER"), p + 1);
  eyebrow(heading);

  const ViewResources& v = views();
  const int32_t src = m->settings.source[p];
  // The model stores player 1's mode and one mode for every other player:
  // each tile shows the slot its buttons change.
  const int32_t mode = m->settings.pad_mode[p == 0 ? 0 : 1];
  // The plain picture is the default. Only a profile with an analog image switches between the two
  // variants: mode 2 shows the digital pad and other modes the analog one, while a keyboard under
  // a profile without modes shows the digital pad.
  const LauncherTexture* picture = &v.pad;
  if (m->profile && m->profile->pad_image_analog) {
    if (src == 1 && m->profile->pad_mode_count == 0)
      picture = &v.pad_digital;
    else
      picture = mode == 2 ? &v.pad_digital : &v.pad_analog;
  }
  image_fit_centered(*picture, 120, 78, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(0, 6));

  if (m->offer_pad_mode && m->pad_mode_selectable) {
    static const LauncherPadMode kDefaults[2] = {{1, "Analog", 0}, {2, "D-Pad", 0}};
    // The profile's own mode list is used when it has entries, otherwise the built-in Analog and
    // D-Pad pair.
    const bool own = m->profile && m->profile->pad_modes && m->profile->pad_mode_count > 0;
    const LauncherPadMode* modes = own ? m->profile->pad_modes : kDefaults;
    const int count = own ? std::min<int32_t>(m->profile->pad_mode_count, 8) : 2;
    // Divides the row evenly after taking off the 4-pixel gaps: two modes in 300 pixels get (300 -
    // 4) / 2 = 148 each.
    const float w = (ImGui::GetContentRegionAvail().x - (count - 1) * 4.0f) / count;
    for (int i = 0; i < count; i++) {
      if (i) ImGui::SameLine(0, 4);
      ImGui::PushID(i);
      const bool selected = mode == modes[i].id;
      // With the built-in pair, a keyboard player cannot choose Analog, which has id 1. A profile
      // that brings its own modes is not restricted this way.
      const bool blocked = !own && src == 1 && modes[i].id == 1;
      // Four colours are pushed for each button and popped together after it; adding or removing a
      // push means changing the count in PopStyleColor. Giving the hovered face the accent too
      // keeps a selected mode from changing colour under the mouse.
      ImGui::PushStyleColor(ImGuiCol_Button, v4(selected ? t->accent : t->control_bg));
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(selected ? t->accent : t->control_hover));
      ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(t->accent));
      ImGui::PushStyleColor(ImGuiCol_Text, v4(blocked ? t->text_muted : selected ? t->on_accent : t->text));
      ImGui::BeginDisabled(blocked);
      if (ImGui::Button(T(modes[i].name ? modes[i].name : "?"), ImVec2(w, 28)))
        launcher_model_set_pad_mode(m, p, modes[i].id);
      ImGui::EndDisabled();
      ImGui::PopStyleColor(4);
      ImGui::PopID();
    }
    ImGui::Dummy(ImVec2(0, 6));
  }

  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  if (ImGui::BeginCombo("##src", launcher_model_player_src_label(m, p))) {
    draw_source_selectables(m, p);
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0, 4));

  const float half = (ImGui::GetContentRegionAvail().x - t->gap_sm) * 0.5f;
  if (ImGui::Button(T("Configure"), ImVec2(half, 32))) launcher_model_open_config(m, p);
  ImGui::SameLine(0, t->gap_sm);
  // The status follows the chosen source and not the presence of a device: a keyboard player reads
  // "connected" as well.
  const char* status = T(src != 0 ? "connected" : "not assigned");
  const float line = ImGui::GetTextLineHeight();
  // The content is a 10-pixel dot, an 8-pixel gap and the text. With a half width of 140 and a
  // text of 62 it is 80 wide, so it starts 30 pixels in. The 18 added for the text position below
  // is the same dot plus gap.
  const float content = 10.0f + 8.0f + ImGui::CalcTextSize(status).x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float x = at.x + std::max(0.0f, (half - content) * 0.5f);
  const float y = at.y + (32.0f - line) * 0.5f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 dot(x + 5.0f, y + line * 0.5f);
  if (src != 0)
    dl->AddCircleFilled(dot, 5.0f, u32(t->success));
  else
    dl->AddCircle(dot, 5.0f, u32(t->text_muted), 0, 1.5f);
  ImGui::SetCursorScreenPos(ImVec2(x + 18.0f, y));
  colored(src != 0 ? t->success : t->text_muted, status);
  // The dot and text were placed by hand. Going back to the start and reserving a box the size of
  // the button gives the tile the same height whatever the status text is.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(half, 32));
}

}  // namespace

// Lays the player tiles out in a grid that follows the window's width. At least one tile is drawn
// unless the whole panel is hidden.
void panel_controller_draw(LauncherModel* m, const LauncherTheme* t) {
  if (m->hide_controller_panel) return;
  const int n = std::clamp(launcher_model_visible_player_count(m), 1, RECOMP_LAUNCHER_PLAYERS);
  const float g = t->gap_md;
  const float W = ImGui::GetContentRegionAvail().x;
  // Fits as many tiles of at least 300 pixels as the width allows, but no more than there are
  // players. With W = 1000 and a gap of 12, 1012 / 312 gives 3 columns; two players would still
  // get 2.
  const int columns = std::min(n, std::max(1, (int)((W + g) / (300.0f + g))));
  float tile = (W - (columns - 1) * g) / columns;
  // In a very narrow window the gaps can use up the width, so the tile falls back to the full
  // width rather than a zero or negative one, which ImGui would read as a size relative to the
  // remaining space.
  if (tile < 1.0f) tile = W;
  for (int p = 0; p < n; p++) {
    // With 3 columns, tiles 1 and 2 continue the row of tile 0, and tile 3 starts a new row below
    // a vertical gap.
    if (p % columns != 0)
      ImGui::SameLine(0, g);
    else if (p > 0)
      ImGui::Dummy(ImVec2(0, g));
    char outer[16], inner[16];
    std::snprintf(outer, sizeof outer, "pc%d", p);
    std::snprintf(inner, sizeof inner, "player%d", p);
    // Only the outer child is transparent. ImGui reads the colour when the child begins, so it is
    // popped at once and the inner, bordered child gets the theme's background.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild(outer, ImVec2(tile, 0), ImGuiChildFlags_AutoResizeY);
    ImGui::PopStyleColor();
    if (ImGui::BeginChild(inner, ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
      ImGui::PushID(p);
      draw_player_tile(m, t, p);
      ImGui::PopID();
    }
    // ImGui requires EndChild after BeginChild whatever it returned, so both calls stand outside
    // the if.
    ImGui::EndChild();
    ImGui::EndChild();
  }
}

// ---- Configuration view ------------------------------------------------------------------------------------------

namespace {

// The rename dialog: "Rename Gamepad" for the PlayStation profile,
// "Rename Controller" for the SNES one.
void draw_rename_dialog(LauncherModel* m, int p, bool snes) {
  // The references pick one of the two sets of dialog state, so the code below serves both
  // profiles. The flag stays true from the button press until the dialog is closed.
  bool& open = snes ? s_snes_rename_open : s_rename_open;
  char* buf = snes ? s_snes_rename_buf : s_rename_buf;
  const size_t cap = snes ? sizeof s_snes_rename_buf : sizeof s_rename_buf;
  const char* title = T(snes ? "Rename Controller" : "Rename Gamepad");
  // The popup is opened here, next to BeginPopupModal, and not in the button's code, because ImGui
  // looks a popup up by its ID at the current level. While the flag is set a closed popup is
  // opened again, so each way out of the dialog must clear the flag.
  if (open && !ImGui::IsPopupOpen(title)) {
    ImGui::OpenPopup(title);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  }
  // ImGui clears this when the title bar's close button is used; the test at the end then drops
  // the request without renaming.
  bool keep = true;
  if (ImGui::BeginPopupModal(title, &keep, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted(T(snes ? "Display name for this controller:" : "Display name for this gamepad:"));
    ImGui::SetNextItemWidth(320);
    const bool enter = ImGui::InputText(snes ? "##snes_rename_pad" : "##rename_pad", buf, cap,
                                        ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::Spacing();
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
      open = false;
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(buf[0] == '\0');
    const bool ok = ImGui::Button(T("OK"), ImVec2(120, 0));
    ImGui::EndDisabled();
    // Enter in the text field does not pass through the disabled OK button, so the empty name is
    // refused here again. The rename calls count players from 1.
    if ((ok || enter) && buf[0]) {
      if (snes)
        launcher_binds_rename_snes_gamepad(m, p + 1, buf);
      else
        launcher_binds_rename_psx_gamepad(m, p + 1, buf);
      open = false;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  if (!keep) open = false;
}

// Holds the source combo, the profile buttons and the deadzone. The buttons depend on the profile:
// PlayStation has rename and delete, SNES also has save, and other profiles have none.
void draw_source_box(LauncherModel* m, const LauncherTheme* t, int p) {
  if (ImGui::BeginChild("cfg_src", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    char heading[64];
    std::snprintf(heading, sizeof heading, "%s %d", T("CONTROLLER - PLAYER"), p + 1);
    colored(t->link, heading);
    ImGui::Spacing();
    ImGui::AlignTextToFramePadding();
    colored(t->text_muted, T("Input source"));
    ImGui::SameLine(0, t->gap_md);
    ImGui::SetNextItemWidth(200);
    if (ImGui::BeginCombo("##csrc", launcher_model_player_src_label(m, p))) {
      draw_source_selectables(m, p);
      ImGui::EndCombo();
    }
    // Profile actions need a gamepad source and a stored GUID. Without both, the buttons remain
    // visible but disabled, so the layout does not jump when the source changes.
    const bool pad = m->settings.source[p] == 2 && m->settings.pad_guid[p][0];
    if (profile_is(m, "psx")) {
      ImGui::SameLine();
      ImGui::BeginDisabled(!pad);
      if (ImGui::Button(T("Rename Gamepad"))) {
        std::snprintf(s_rename_buf, sizeof s_rename_buf, "%s", m->pad_display_name[p]);
        s_rename_open = true;
      }
      same_line_right(130.0f);
      if (ImGui::Button(T("Delete Gamepad"), ImVec2(130, 0))) launcher_binds_delete_psx_gamepad(m, p + 1);
      ImGui::EndDisabled();
      // The dialog is drawn after EndDisabled, so its field and buttons do not inherit the
      // disabled state. It is called on each frame, since the popup lives only as long as it is
      // submitted.
      draw_rename_dialog(m, p, false);
    } else if (profile_is(m, "snes")) {
      ImGui::SameLine();
      ImGui::BeginDisabled(!pad);
      if (ImGui::Button(T("Save Profile##snes"))) launcher_binds_save_snes_gamepad(m, p + 1);
      if (pad && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", T("Store this controller's mapping, name and deadzone so it comes back next time it "
                                  "is selected"));
      ImGui::SameLine();
      if (ImGui::Button(T("Rename"))) {
        std::snprintf(s_snes_rename_buf, sizeof s_snes_rename_buf, "%s", m->pad_display_name[p]);
        s_snes_rename_open = true;
      }
      same_line_right(130.0f);
      if (ImGui::Button(T("Delete Profile"), ImVec2(130, 0))) launcher_binds_delete_snes_gamepad(m, p + 1);
      if (pad && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", T("Forget this controller's saved profile. The mapping in use is not changed."));
      ImGui::EndDisabled();
      draw_rename_dialog(m, p, true);
    }
    ImGui::AlignTextToFramePadding();
    colored(t->text_muted, T("Deadzone"));
    ImGui::SameLine(0, t->gap_md);
    // Stays 0 unless the stepper reports a press, so the model is touched only on a real change.
    int delta = 0;
    stepper("dz", m->settings.deadzone[p], "%", &delta);
    if (delta) launcher_model_deadzone_delta(m, p, delta);
  }
  ImGui::EndChild();
}

void draw_mouse_box(LauncherModel* m, const LauncherTheme* t) {
  if (!ImGui::BeginChild("cfg_mouse", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    ImGui::EndChild();
    return;
  }
  eyebrow("MOUSE");
  RecompLauncherCSettings& s = m->settings;
  row_label("Sensitivity", t, 0.0f);
  ImGui::SetNextItemWidth(200);
  // The slider and the checkboxes edit local copies; the model changes only through its own calls.
  // The checkbox calls are toggles that flip the stored value, so they must run just once per
  // click.
  float sens = s.mouse_sensitivity;
  if (ImGui::SliderFloat("##msens", &sens, 0.01f, 0.5f, "%.2f")) launcher_model_set_mouse_sensitivity(m, sens);
  bool ix = s.mouse_invert_x != 0, iy = s.mouse_invert_y != 0;
  if (ImGui::Checkbox(T("Invert X"), &ix)) launcher_model_toggle_mouse_invert_x(m);
  if (ImGui::Checkbox(T("Invert Y"), &iy)) launcher_model_toggle_mouse_invert_y(m);
  static const char* kRows[3] = {"Left click", "Right click", "Middle click"};
  const int count = m->profile ? m->profile->button_count : 0;
  for (int which = 0; which < 3; which++) {
    ImGui::PushID(which);
    row_label(kRows[which], t, 0.0f);
    // A negative bind means none. An index beyond the current profile's buttons is also shown as
    // "None", so a stored value that does not fit the profile never indexes its button list.
    const int32_t bind = s.mouse_binds[which];
    ImGui::SetNextItemWidth(200);
    if (ImGui::BeginCombo("##mbtn", bind < 0 || bind >= count ? T("None") : action_name(m, bind))) {
      if (ImGui::Selectable(T("None"), bind < 0)) launcher_model_set_mouse_bind(m, which, -1);
      for (int i = 0; i < count; i++) {
        ImGui::PushID(i);
        if (ImGui::Selectable(action_name(m, i), bind == i)) launcher_model_set_mouse_bind(m, which, i);
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::PopID();
  }
  ImGui::EndChild();
}

// Combines the sensitivity slider with a live meter, so the effect of the setting can be seen on
// the selected pad while it is being changed.
void draw_motion_box(LauncherModel* m, const LauncherTheme* t, int p) {
  if (!ImGui::BeginChild("cfg_motion", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    ImGui::EndChild();
    return;
  }
  eyebrow("MOTION");
  row_label("Gyro sensitivity", t, 0.0f);
  ImGui::SetNextItemWidth(200);
  float sens = m->settings.gyro_sensitivity;
  if (ImGui::SliderFloat("##gyrosens", &sens, 0.25f, 4.0f, "%.2fx")) launcher_model_set_gyro_sensitivity(m, sens);

  const ViewResources& v = views();
  const LauncherPadInfo* pad = nullptr;
  // Takes the first connected pad that matches the player's instance id or the stored GUID. The
  // GUID helps when the instance is 0 or no longer matches. A player on another source gets no
  // pad, and the meter rests at zero.
  if (m->settings.source[p] == 2)
    for (int i = 0; i < v.pad_count && i < LAUNCHER_MAX_PADS && !pad; i++)
      if ((m->pad_instance[p] != 0 && v.pads[i].instance_id == m->pad_instance[p]) ||
          (m->settings.pad_guid[p][0] && std::strcmp(v.pads[i].guid, m->settings.pad_guid[p]) == 0))
        pad = &v.pads[i];
  const bool gyro = pad && pad->gyro_valid;
  const float G = gyro ? pad->gyro : 0.0f;
  const float output = gyro_meter_output(G, m->settings.gyro_sensitivity);
  // Brings the output to the range -1 to 1; the clamp in gyro_meter_output guarantees those
  // limits, so the needle cannot leave the bar.
  const float mval = output / 1536.0f;
  ImGui::TextUnformatted(!pad ? T("No gyro controller detected") : gyro ? pad->name : T("Selected controller has no gyro sensor"));

  const float N = std::min(ImGui::GetContentRegionAvail().x, 360.0f);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  // Reserves the meter's area in the layout, as the shapes below go straight to the draw list and
  // take no space. The width is kept at 1 or more because ImGui does not accept a zero-sized
  // invisible button.
  ImGui::InvisibleButton("##gyro_meter", ImVec2(std::max(N, 1.0f), 26));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 b(a.x + N, a.y + 26);
  const float round = t->radius_small;
  dl->AddRectFilled(a, b, u32(t->control_bg), round);
  dl->AddRect(a, b, u32(t->border), round, 0, 1.0f);
  const float c = a.x + N * 0.5f;
  // The offsets are parts of the full width, so they mark 40 and 80 percent of each half. On a
  // 360-pixel bar they lie 72 and 144 pixels from the centre, at outputs of about 614 and 1229.
  for (float k : {-0.4f, -0.2f, 0.2f, 0.4f})
    dl->AddLine(ImVec2(c + k * N, a.y + 7), ImVec2(c + k * N, b.y - 7), u32(t->border), 1.0f);
  dl->AddLine(ImVec2(c, a.y + 7), ImVec2(c, b.y - 7), u32(t->text_muted), 2.0f);
  // Half the width stands for full scale: an output of -384 gives mval -0.25, which on a 360-pixel
  // bar puts the needle 45 pixels left of the centre.
  const float needle = c + 0.5f * N * mval;
  if (mval != 0.0f)
    dl->AddRectFilled(ImVec2(std::min(c, needle), a.y + 9), ImVec2(std::max(c, needle), b.y - 9), u32(t->accent), 3.0f);
  dl->AddLine(ImVec2(needle, a.y + 3), ImVec2(needle, b.y - 3), u32(gyro ? t->success : t->warning), 3.0f);
  ImGui::Text("Output %+.0f / 1536   Sensor %+.2f rad/s", output, G);
  ImGui::PushStyleColor(ImGuiCol_Text, v4(t->text_muted));
  ImGui::TextWrapped("%s", T("A compatible controller motion sensor is used automatically. Mouse drag remains available "
                             "as a fallback."));
  ImGui::PopStyleColor();
  ImGui::EndChild();
}

void draw_camera_box(LauncherModel* m, const LauncherTheme* t) {
  // The position in this list is the action number used for the capture and for camera_label, so
  // the order must agree with the model's. kPadDefaults runs in the same order and is only
  // displayed; those entries cannot be rebound here.
  static const char* kActionLabels[12] = {"Look up",   "Look down",       "Look left",      "Look right",
                                          "Roll left", "Roll right",      "Zoom in",        "Zoom out",
                                          "Sprites smaller", "Sprites larger", "Reset view", "Toggle Voxel 3D"};
  static const char* kPadDefaults[12] = {"Right stick up", "Right stick down", "Right stick left", "Right stick right",
                                         "-", "-", "-", "-", "-", "-", "-", "-"};
  const RecompLauncherCModProvider* mods = m->mods;
  // The box is left out when the mod provider or one of its two feature calls is absent. Below,
  // one enabled feature that takes camera input is enough to show it, and the search stops there.
  if (!mods || !mods->feature_count || !mods->feature_get) return;
  const int count = mods->feature_count(mods->user);
  bool active = false;
  for (int i = 0; i < count && !active; i++) {
    RecompLauncherCModFeature f{};
    if (mods->feature_get(mods->user, i, &f) && f.enabled && f.camera_input) active = true;
  }
  if (!active) return;
  // Placed after the early returns, so the camera labels are refreshed on each frame the box is
  // wanted and not otherwise.
  launcher_binds_refresh_camera(m);
  if (ImGui::BeginChild("cfg_camera", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    eyebrow("3D CAMERA");
    colored(t->text_muted, T("Active while the enabled Voxel mod is running. Right-stick look is the gamepad default; "
                             "keyboard actions use the numpad."));
    ImGui::Spacing();
    if (ImGui::BeginTable("camera_binds", 3, ImGuiTableFlags_RowBg)) {
      ImGui::TableSetupColumn(T("Action"), ImGuiTableColumnFlags_WidthStretch, 1.2f);
      ImGui::TableSetupColumn(T("Keyboard"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
      ImGui::TableSetupColumn(T("Gamepad default"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
      ImGui::TableHeadersRow();
      for (int a = 0; a < 12; a++) {
        ImGui::PushID(a);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(T(kActionLabels[a]));
        ImGui::TableNextColumn();
        // Camera captures have their own active flag and action, separate from the button captures
        // in the tables below.
        const bool cap = m->camera_capture_active && m->camera_capture_action == a;
        if (capture_button(t, cap, cap ? T("[ press a key... ]") : m->camera_label[a], "cam", -1.0f))
          launcher_model_begin_camera_capture(m, a);
        ImGui::TableNextColumn();
        colored(t->text_muted, T(kPadDefaults[a]));
        ImGui::PopID();
      }
      ImGui::EndTable();
    }
    ImGui::Spacing();
    if (ImGui::Button(T("Reset Camera Bindings"))) launcher_binds_reset_camera(m);
    if (m->camera_capture_active) colored(t->warning, T("Listening... (Esc cancels)"));
  }
  ImGui::EndChild();
}

// The pad capture rule of the PS1 table: a capture that starts while the
// player's pad still holds something waits for it to rest.
void wait_if_held(LauncherModel* m, int p) {
  // Must be called after the capture has begun, as it does nothing while none is active. Without
  // the wait, a button still held from before could be taken as the new binding. Instance 0 means
  // no open pad, so there is nothing to wait for.
  if (m->capture_active && m->pad_instance[p] != 0 && !launcher_input_gamepad_at_rest(m->pad_instance[p]))
    m->capture_wait_rest = 1;
}

void draw_psx_tables(LauncherModel* m, const LauncherTheme* t, int p) {
  // One function draws both tables. With a gamepad and its GUID it shows pad bindings, otherwise
  // keyboard bindings with their alternates.
  const bool pad_mode = m->settings.source[p] == 2 && m->settings.pad_guid[p][0];
  float widest = 0.0f;
  for (int a = 0; a < RECOMP_LAUNCHER_BUTTONS; a++) widest = std::max(widest, ImGui::CalcTextSize(action_name(m, a)).x);
  // The name column fits the longest action name plus 20 pixels, but is at least 90: a widest name
  // of 75 gives 95, one of 60 gives 90.
  const float P = std::max(90.0f, widest + 20.0f);
  char heading[64];
  std::snprintf(heading, sizeof heading, pad_mode ? "GAMEPAD BINDINGS - PLAYER %d" : "KEYBOARD BINDINGS - PLAYER %d", p + 1);
  colored(t->link, heading);
  if (!pad_mode) {
    ImGui::SameLine(0, 0);
    colored(t->text_muted, T("  (right-click a bind for an alternate)"));
  }
  // True only when the running capture is of the kind this table shows. Shortcut captures share
  // the same model fields and are excluded, otherwise a table cell would light up for them.
  const bool kind_capture = m->capture_active && !m->capture_shortcut && (m->capture_pad != 0) == pad_mode;
  if (ImGui::BeginTable(pad_mode ? "psx_pad_binds" : "psx_key_binds", 3, ImGuiTableFlags_SizingFixedFit)) {
    for (int c = 0; c < 3; c++) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, 140.0f + P + 16.0f);
    for (int r = 0; r < 8; r++) {
      ImGui::TableNextRow();
      for (int c = 0; c < 3; c++) {
        ImGui::TableNextColumn();
        // The order table is read column by column, 8 entries each: row 2 of column 1 is entry 1 *
        // 8 + 2 = 10. The action found there, and not the cell, serves as widget ID and index.
        const int a = kPsxGamepadBindOrder[c * 8 + r];
        ImGui::PushID(a);
        const float start = ImGui::GetCursorPosX();
        ImGui::AlignTextToFramePadding();
        colored(t->text_muted, action_name(m, a));
        ImGui::SameLine(0, 0);
        ImGui::SetCursorPosX(start + P);
        const bool cap = kind_capture && m->capture_button == a;
        if (pad_mode) {
          const char* text = cap ? (m->capture_wait_rest ? T("[ release button... ]") : T("[ press a button... ]"))
                             : m->pad_label[p][a][0] ? m->pad_label[p][a]
                                                     : T("(unbound)");
          if (capture_button(t, cap, text, "bind", 140)) {
            // Choosing a single binding ends a Map All run, so the capture does not move on to
            // further actions. The wait flag is cleared before the new capture begins, and
            // wait_if_held may then set it again.
            m->map_all_active = 0;
            m->capture_wait_rest = 0;
            launcher_model_begin_pad_capture(m, a);
            wait_if_held(m, p);
          }
        } else {
          const char* text = cap ? (m->capture_slot == 1 ? T("[ press an alt... ]") : T("[ press a key... ]"))
                             : m->key_label[p][a][0] ? m->key_label[p][a]
                                                     : T("(unbound)");
          if (capture_button(t, cap, text, "bind", 140)) {
            m->map_all_active = 0;
            launcher_model_begin_capture_slot(m, a, 0);
          }
          // An ImGui button reacts to the left mouse button, so the right click is tested
          // separately on the hovered item. It captures into slot 1, the alternate, while the left
          // click uses slot 0.
          if (ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
            m->map_all_active = 0;
            launcher_model_begin_capture_slot(m, a, 1);
          }
          const char* alt = m->key_alt_label[p][a];
          const bool has_alt = alt[0] && std::strcmp(alt, "(unbound)") != 0;
          if (!cap && has_alt) {
            // Marks a key that has an alternate with a dot in the button's upper right corner.
            // This must come before another widget is submitted, because the corner is taken from
            // the last item.
            const ImVec2 corner(ImGui::GetItemRectMax().x - 6.0f, ImGui::GetItemRectMin().y + 6.0f);
            ImGui::GetWindowDrawList()->AddCircleFilled(corner, 2.5f, u32(t->link));
          }
          if (ImGui::IsItemHovered()) {
            if (has_alt)
              ImGui::SetTooltip("Alternate: %s\nRight-click to rebind it (key or mouse button)", alt);
            else
              ImGui::SetTooltip("%s", T("No alternate bound\nRight-click to set one (key or mouse button)"));
          }
        }
        ImGui::PopID();
      }
    }
    ImGui::EndTable();
  }
  ImGui::Spacing();
  if (ImGui::Button(T("Map All Bindings"))) {
    launcher_model_begin_map_all(m);
    // The press that activated this button may have come from the pad itself, so the first step of
    // the run also waits for the pad to rest.
    if (pad_mode) wait_if_held(m, p);
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Reset to Defaults"))) launcher_binds_reset_player(m, p + 1);
  same_line_right(120.0f);
  if (ImGui::Button(T("Save Profile"), ImVec2(120, 0))) {
    if (pad_mode) {
      launcher_binds_save_psx_gamepad(m, p + 1);
      s_profile_saved_until = ImGui::GetTime() + 2.5;
    } else {
      launcher_binds_save_psx_keyboard(m, p + 1);
      s_kb_profile_saved_until = ImGui::GetTime() + 2.5;
    }
  }
  if (kind_capture) {
    const char* suffix = m->map_all_active ? " \xE2\x80\x94 Map All" : "";
    // The table has 24 actions, 0 to 23. A larger number gets "?" here, and action_name covers the
    // remaining cases.
    const char* name = m->capture_button > 23 ? "?" : action_name(m, m->capture_button);
    char status[192];
    if (pad_mode && m->capture_wait_rest)
      std::snprintf(status, sizeof status, "Release Button (Esc cancels)%s", suffix);
    else if (pad_mode)
      std::snprintf(status, sizeof status, "Map an input to %s (Esc cancels)%s", name, suffix);
    else
      std::snprintf(status, sizeof status, "Map %s to %s (Esc cancels)%s",
                    T(m->capture_slot == 1 ? "an alternate key / mouse button" : "a key"), name, suffix);
    colored(t->warning, status);
  }
  // Each table checks its own deadline, so the notice disappears by itself after 2.5 seconds with
  // no further state to reset.
  if (ImGui::GetTime() < (pad_mode ? s_profile_saved_until : s_kb_profile_saved_until))
    colored(t->link, T("Input Profile Saved!"));
}

// The binding table of the other profiles: one key per action (this
// program's profiles carry no key-slot count, two-source flag, layout or
// model-side tables), or the pad capture when the bindings layer asks for it.
void draw_generic_table(LauncherModel* m, const LauncherTheme* t, int p) {
  // Decides only the heading in this function. The buttons below start the same capture call in
  // both cases.
  const bool wants_pad = launcher_binds_wants_pad_capture(m, p + 1) != 0;
  char heading[64];
  if (wants_pad)
    std::snprintf(heading, sizeof heading, "%s", T("CONTROLLER BINDINGS"));
  else
    std::snprintf(heading, sizeof heading, "KEYBOARD BINDINGS - PLAYER %d", p + 1);
  colored(t->link, heading);
  const int count = std::clamp(launcher_model_active_button_count(m, p), 0, RECOMP_LAUNCHER_BUTTONS);
  float widest = 0.0f;
  for (int a = 0; a < count; a++) widest = std::max(widest, ImGui::CalcTextSize(action_name(m, a)).x);
  const float R = std::max(70.0f, widest + 20.0f);
  const float col_w = R + 16.0f + 160.0f;
  // With 900 pixels and a widest name of 80, R is 100 and a column takes 276, so 3 columns fit.
  // The lower limit of 1 matters in narrow windows, since a table needs at least one column.
  const int columns = std::clamp((int)(ImGui::GetContentRegionAvail().x / col_w), 1, 4);

  // The automatic mapping: Escape stops it; otherwise the next action is
  // captured once nothing is being captured.
  const bool running = s_automap_i >= 0 && s_automap_player == p;
  if (running) {
    // Ends the sequence only; a capture already under way is not changed here. The false turns off
    // key repeat, so one press counts once.
    if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
      s_automap_i = s_automap_player = -1;
    } else if (!m->capture_active) {
      // Reached after the last action's capture has finished, because the step was already raised
      // to count when that capture began.
      if (s_automap_i >= count) {
        s_automap_i = s_automap_player = -1;
      } else {
        // The step is raised right after the capture starts, so during a capture it is one more
        // than the action's index. The status line uses it directly as a count from 1.
        launcher_model_begin_capture(m, s_automap_i);
        s_automap_i++;
      }
    }
  }

  if (ImGui::BeginTable("binds", columns, ImGuiTableFlags_SizingFixedFit)) {
    for (int a = 0; a < count; a++) {
      ImGui::TableNextColumn();
      ImGui::PushID(a);
      const float start = ImGui::GetCursorPosX();
      ImGui::AlignTextToFramePadding();
      colored(t->text_muted, action_name(m, a));
      ImGui::SameLine(0, 0);
      ImGui::SetCursorPosX(start + R);
      const bool cap = m->capture_active && !m->capture_shortcut && m->capture_button == a;
      const char* text = cap ? T("[ press a key... ]") : m->key_label[p][a][0] ? m->key_label[p][a] : T("(unbound)");
      if (capture_button(t, cap, text, "key", 160)) launcher_model_begin_capture(m, a);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::Spacing();
  // Evaluated again because the block above may have just ended the run; the button's caption and
  // the status must follow the new state.
  const bool still = s_automap_i >= 0 && s_automap_player == p;
  if (ImGui::Button(T(still ? "Cancel Auto Map" : "Auto Map All"))) {
    if (still) {
      s_automap_i = s_automap_player = -1;
    } else {
      // Only arms the run. The first capture starts when the table is next drawn for this player,
      // as the stepping code lies above this button.
      s_automap_i = 0;
      s_automap_player = p;
    }
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Reset to Defaults"))) launcher_binds_reset_player(m, p + 1);
  // For the first of 12 actions this reads "Auto Map 1/12". A capture started by clicking a single
  // key gets the general listening text instead.
  if (still && m->capture_active) {
    char status[160];
    std::snprintf(status, sizeof status, "Auto Map %d/%d - press %s", s_automap_i, count,
                  action_name(m, m->capture_button));
    colored(t->accent, status);
  } else if (!still && m->capture_active) {
    colored(t->warning, T("Listening... (Esc cancels)"));
  }
}

void draw_zapper_box(LauncherModel* m, const LauncherTheme* t) {
  if (ImGui::BeginChild("cfg_zapper", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    colored(t->accent, T("ZAPPER (LIGHT GUN)"));
    ImGui::Spacing();
    colored(t->text_muted, T("The mouse is the Zapper: move to aim, left-click to fire."));
    ImGui::Dummy(ImVec2(0, 4));
    // The checkboxes work on copies and the model is flipped by its toggle calls, so the stored
    // flags remain the only state.
    bool mouse = m->light_gun_mouse != 0, cross = m->light_gun_crosshair != 0;
    if (ImGui::Checkbox(T("Mouse acts as the Zapper"), &mouse)) launcher_model_toggle_zapper_mouse(m);
    if (ImGui::Checkbox(T("Show crosshair (hides the OS cursor)"), &cross)) launcher_model_toggle_zapper_crosshair(m);
  }
  ImGui::EndChild();
}

void draw_shortcuts_box(LauncherModel* m, const LauncherTheme* t) {
  // The count is limited to the size of the model's shortcut arrays before it reaches the row
  // drawing. With no shortcuts or no labels the box is left out entirely.
  const int count = std::clamp<int32_t>(m->shortcut_count, 0, RECOMP_LAUNCHER_SHORTCUTS);
  if (count < 1 || !m->shortcut_labels) return;
  if (!ImGui::BeginChild("cfg_assist_binds", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    ImGui::EndChild();
    return;
  }
  const bool assist = m->offer_assist_tools != 0;
  colored(t->link, T(assist ? "ASSIST SHORTCUTS" : "HOST SHORTCUTS"));
  ImGui::SameLine();
  colored(t->text_muted, T(assist ? "(global; requires Assist Tools)" : "(keyboard and controller)"));
  if (ImGui::BeginTable("controller_assist_binds", 3, ImGuiTableFlags_RowBg)) {
    ImGui::TableSetupColumn(T("Action"), ImGuiTableColumnFlags_WidthStretch, 1.1f);
    ImGui::TableSetupColumn(T("Keyboard"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableSetupColumn(T("Controller"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableHeadersRow();
    draw_shortcut_rows(m, count, -1.0f, "[ key... ]", "[ button... ]");
    ImGui::EndTable();
  }
  // Shown only for shortcut captures. Captures of the binding tables use the same active flag and
  // report their status in their own box.
  if (m->capture_active && m->capture_shortcut) colored(t->warning, T("Listening... (Esc cancels)"));
  ImGui::EndChild();
}

}  // namespace

// Builds the page for the model's current player from independent boxes. Source, bindings and
// shortcuts are considered for each player, while motion and camera appear only for player 1, and
// the other boxes depend on what the game offers.
void draw_controller_config_view(LauncherModel* m, const LauncherTheme* t) {
  const int p = clamp_player(m->player);
  const bool psx = profile_is(m, "psx");
  // Loads the pad names only when the selected pad has none yet. It comes before the source box,
  // whose combo and rename button show that name. While the name stays empty, the call is repeated
  // on the next frame.
  if (psx && m->settings.source[p] == 2 && m->settings.pad_guid[p][0] && !m->pad_display_name[p][0])
    launcher_binds_hydrate_psx_pad_names(m);
  draw_source_box(m, t, p);
  // The first tpak_controller_count players have a Transfer Pak slot; with a count of 2, players 0
  // and 1 get the box.
  if (p < m->tpak_controller_count) {
    if (ImGui::BeginChild("cfg_tpak", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY))
      draw_tpak_tile(m, t, p);
    ImGui::EndChild();
  }
  // Appears only while the player's source is the keyboard, with or without the mouse enabled,
  // because both variants are stored as source 1.
  if (m->offer_mouse && m->settings.source[p] == 1) draw_mouse_box(m, t);
  if (p == 0 && m->offer_gyro) draw_motion_box(m, t, p);
  if (p == 0) draw_camera_box(m, t);
  if (ImGui::BeginChild("cfg_binds", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    if (psx)
      draw_psx_tables(m, t, p);
    else
      draw_generic_table(m, t, p);
  }
  ImGui::EndChild();
  if (m->offer_light_gun) draw_zapper_box(m, t);
  draw_shortcuts_box(m, t);
}

void panel_controller_config_draw(LauncherModel* m, const LauncherTheme* t) { draw_controller_config_view(m, t); }

// Gives code outside this file a view of the private step counter. A run is not idle during its
// last capture: the step then equals the action count, and returns to -1 only when the table is
// drawn again after that capture.
bool automap_idle() { return s_automap_i < 0; }

}  // namespace vor_launcher

// The page router: one whole launcher frame over the model. A backdrop, the
// header with the game's title and the page buttons, the body of the page
// (panels looked up through the profile's lists), the footer with PLAY,
// then the setup wizard and every modal. It keeps almost no state: the
// page, the dialogs and every choice live in the model and change only
// through launcher_model_ operations and the host's tables.
//
// [SECTION] Helpers
// [SECTION] Backdrop and lobby routing
// [SECTION] Header
// [SECTION] Body
// [SECTION] Footer and PLAY
// [SECTION] Modals
// [SECTION] Call-to-action button
#include <cmath>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_cart.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/recomp_launcher.h"
#include "launcher/recomp_launcher_mods.h"

namespace vor_launcher {
namespace {

// ---- [SECTION] Helpers --------------------------------------------------------------------------------

ImU32 u32(const float (&c)[4], float alpha_scale = 1.0f) {
  // The scale multiplies the theme colour's own alpha, and GetColorU32 then applies the style's
  // global alpha too. A theme alpha of 0.5 with a scale of 0.10 gives 0.05, before the style.
  return ImGui::GetColorU32(ImVec4(c[0], c[1], c[2], c[3] * alpha_scale));
}

// Returns a printable word in every case: a missing profile, a null word and an empty one fall
// back to "ROM". play_disabled_reason puts it into its "%s" messages.
const char* media_word(const LauncherModel* m) {
  if (m->profile && m->profile->media_word && m->profile->media_word[0]) return m->profile->media_word;
  return "ROM";
}

// The mods status line, from the provider's error text.
void mod_note_error(LauncherModel* m) {
  // Provider, callback and returned text may each be null; an empty text counts as no text, so the
  // status line always gets a sentence.
  const RecompLauncherCModProvider* p = m->mods;
  const char* text = p && p->error ? p->error(p->user) : nullptr;
  // Passed as an argument and not as the format, so a percent sign in the provider's text is
  // printed as it stands. Text longer than the status field is cut.
  std::snprintf(m->mods_status, sizeof m->mods_status, "%s",
                text && text[0] ? text : T("The mod operation failed."));
}

// Page changes made by buttons come through here. Entering or leaving page 7 drops the lobby sync
// flag; a move such as 1 to 0 leaves it alone. The test compares the old page with the new one, so
// it has to run before the model is switched.
void set_view(LauncherModel* m, int page) {
  if ((m->view == 7) != (page == 7)) router().lobby_settings_synced = false;
  launcher_model_set_view(m, page);
}

// Accepts null, so callers can hand over a lookup result unchecked: a panel that was not found, or
// has no draw function, leaves no trace in the layout.
void draw_panel(LauncherModel* m, const LauncherTheme* t, const LauncherPanelDef* panel) {
  if (panel && panel->draw) panel->draw(m, t);
}

// Without a profile there is no list to search; the null result is then skipped by draw_panel and
// also steers the layout choice in draw_dashboard.
const LauncherPanelDef* dash_panel(const LauncherModel* m, const char* id) {
  return m->profile ? launcher_panel_lookup(m->profile->panels_dashboard, id, m) : nullptr;
}

// ---- [SECTION] Backdrop and lobby routing ----------------------------------------------------------------

void draw_backdrop(const LauncherTheme* t) {
  // Draws into the viewport's background list, behind all windows, so it needs no current window
  // and can run before Begin.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  const ImVec2 a = vp->Pos, b = ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  // The gradient turns at 42% of the height: in a viewport 1000 high starting at 0, that is y =
  // 420. Both halves have surface_low at this line, so no seam shows.
  const float mid = a.y + vp->Size.y * 0.42f;
  // The four colours go clockwise from the upper left: two for the top edge, then two for the
  // bottom edge. Swapping the middle pair would turn the vertical fade into a diagonal one.
  bg->AddRectFilledMultiColor(a, ImVec2(b.x, mid), u32(t->window_bg), u32(t->window_bg), u32(t->surface_low),
                              u32(t->surface_low));
  bg->AddRectFilledMultiColor(ImVec2(a.x, mid), b, u32(t->surface_low), u32(t->surface_low), u32(t->window_bg),
                              u32(t->window_bg));
  // A 90 pixel band at the top, from a tenth of the accent's alpha down to nothing, laid over the
  // first gradient.
  bg->AddRectFilledMultiColor(a, ImVec2(b.x, a.y + 90.0f), u32(t->accent, 0.10f), u32(t->accent, 0.10f),
                              u32(t->accent, 0.0f), u32(t->accent, 0.0f));
  if (t->scanlines) {
    // The foreground list is painted after the windows, so the lines cover panels and modals as
    // well. Each is one pixel high in a step of three, which leaves two pixels clear between them.
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    for (float y = a.y; y < b.y; y += 3.0f) fg->AddRectFilled(ImVec2(a.x, y), ImVec2(b.x, y + 1.0f), u32(t->scanline));
  }
}

// Keeps the page in step with lobby membership, once a frame: being in a lobby forces page 7, and
// no longer being in one forces page 7 back to page 3. With netplay not offered it changes
// nothing.
void lobby_routing(LauncherModel* m) {
  if (!m->offer_netplay) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // The host's in_lobby callback decides when there is one; the LAN flag counts only without it. A
  // set flag therefore cannot hold page 7 open against a callback that returns 0.
  const bool in_lobby = np && np->in_lobby ? np->in_lobby(np->user) != 0 : m->lobby_joined_lan != 0;
  if (in_lobby && m->view != 7) {
    launcher_model_set_view(m, 7);
    router().lobby_settings_synced = false;
  } else if (!in_lobby && m->view == 7) {
    // The lobby's leftovers are cleared on the way out: the LAN flag, its two dialogs, the sync
    // flag and the online-started flag, so that none of them carries over into page 3 or the next
    // lobby.
    m->lobby_joined_lan = 0;
    m->lobby_info_open = m->lobby_mods_open = 0;
    router().lobby_settings_synced = false;
    launcher_model_set_view(m, 3);
    m->netplay_online_started = 0;
  }
}

}  // namespace

// ---- [SECTION] Header -------------------------------------------------------------------------------------

// "Mods: ..." of the Lobby page's header.
void lobby_mods_text(const LauncherModel* m, char* out, size_t cap) {
  // Writes one line into the caller's buffer, cut to cap. No provider at all gives the plain lobby
  // title, while a provider with no enabled feature gives the vanilla text.
  const RecompLauncherCModProvider* p = m->mods;
  if (!p) {
    std::snprintf(out, cap, "%s", T("LOBBY"));
    return;
  }
  int enabled = 0;
  char first[128] = "";
  // Both callbacks are needed; with either missing the count is 0 and the loop does not run.
  const int count = p->feature_count && p->feature_get ? p->feature_count(p->user) : 0;
  for (int i = 0; i < count; i++) {
    // One static buffer serves all calls, so this function must not run on two threads at once. It
    // is cleared before each read so that no field of the previous feature survives in this one.
    static RecompLauncherCModFeature f;
    std::memset(&f, 0, sizeof f);
    if (!p->feature_get(p->user, i, &f) || !f.enabled) continue;
    // Ends the name whatever the provider wrote, because the copy below reads up to a terminator.
    f.name[sizeof f.name - 1] = '\0';
    // The increment comes after the test, so just the first enabled feature stores its name while
    // later ones add to the count.
    if (enabled++ == 0) std::snprintf(first, sizeof first, "%s", f.name);
  }
  // Three enabled features, the first named A, give "Mods: A +2 more". The translated text is used
  // as the format here, so a translation must keep %s and %d, in that order.
  if (enabled == 0)
    std::snprintf(out, cap, "%s", T("Mods: vanilla match"));
  else if (enabled == 1)
    std::snprintf(out, cap, T("Mods: %s"), first);
  else
    std::snprintf(out, cap, T("Mods: %s +%d more"), first, enabled - 1);
}

namespace {

void draw_header(LauncherModel* m, const LauncherTheme* t) {
  ViewResources& r = views();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float line = ImGui::GetTextLineHeight();
  // Height of the title block: the enlarged title, one spacing and one normal line. With a line of
  // 20 and a spacing of 8 that is 31 + 8 + 20 = 59; the brand image is centred in it.
  const float title_h = line * 1.55f + style.ItemSpacing.y + line;
  const ImVec2 origin = ImGui::GetCursorPos();
  const float content_right = ImGui::GetWindowContentRegionMax().x;
  float x = origin.x;
  if (r.brand.id) {
    // The box the brand image must fit. An image named by the profile gets a box 32 high and as
    // wide as its proportions ask, up to 130; any other gets 44 by 33.
    float bw = 44.0f, bh = 33.0f;
    const bool named = m->profile && m->profile->brand_image && m->profile->brand_image[0];
    if (named && r.brand.height > 0) {
      bh = 32.0f;
      bw = std::fmin(130.0f, 32.0f * (float)r.brand.width / (float)r.brand.height);
    }
    // The smaller ratio wins, so the image keeps its proportions. A named image of 640 by 64 asks
    // for a width of 320, gets 130, and is drawn about 130 by 13 in the middle of its box.
    const float s = std::fmin(bw / (float)r.brand.width, bh / (float)(r.brand.height > 0 ? r.brand.height : 1));
    const float iw = (float)r.brand.width * s, ih = (float)r.brand.height * s;
    ImGui::SetCursorPos(ImVec2(x + (bw - iw) * 0.5f, origin.y + (title_h - ih) * 0.5f));
    ImGui::Image((ImTextureID)(intptr_t)r.brand.id, ImVec2(iw, ih));
    x += bw + 12.0f;
  }
  ImGui::SetCursorPos(ImVec2(x, origin.y));
  // Grouped so that the lines under the title start at the title's x, to the right of the brand
  // image, and not at the window's left edge.
  ImGui::BeginGroup();
  ImGui::PushFont(nullptr, ImGui::GetFontSize() * 1.55f);
  ImGui::TextUnformatted(m->game_title ? m->game_title : "(null)");
  ImGui::PopFont();
  if (r.wordmark.id) {
    ImGui::Dummy(ImVec2(0, 2.0f));
    // Fits the wordmark into 240 by 20 without distorting it. It takes the place of the system
    // title, which is the fallback for when no wordmark is loaded.
    const float s = std::fmin(240.0f / (float)r.wordmark.width, 20.0f / (float)(r.wordmark.height > 0 ? r.wordmark.height : 1));
    ImGui::Image((ImTextureID)(intptr_t)r.wordmark.id, ImVec2(r.wordmark.width * s, r.wordmark.height * s));
  } else if (m->system_title && m->system_title[0]) {
    ImGui::TextColored(v4(t->text_muted), "%s", m->system_title);
  }
  ImGui::EndGroup();
  // Read before the buttons move the cursor; the rule's position below depends on where the title
  // block ended.
  const float after_title = ImGui::GetCursorPosY();

  // Right-hand buttons, 34 high, ending at the content edge.
  const float by = origin.y + 6.0f;
  if (m->view == 0) {
    struct Btn {
      const char* label;
      int page;
    } buttons[4];
    // Settings is always there and the rest depend on what the host offers, so n runs from 1 to 4
    // and the array holds exactly the largest case.
    int n = 0;
    buttons[n++] = {"Settings", 1};
    if (m->mods) buttons[n++] = {"Mods", 4};
    if (m->offer_assist_tools) buttons[n++] = {"Assist Tools", 5};
    if (m->credits_text && m->credits_text[0]) buttons[n++] = {"Credits", 6};
    // Widths plus the gaps between them, counted back from the right edge: four buttons need 440 +
    // 18 = 458, one needs 110. The step of 116 below is one button and one gap.
    float bx = content_right - (110.0f * n + 6.0f * (n - 1));
    for (int i = 0; i < n; i++) {
      ImGui::SetCursorPos(ImVec2(bx, by));
      if (ImGui::Button(T(buttons[i].label), ImVec2(110, 34))) set_view(m, buttons[i].page);
      bx += 116.0f;
    }
  } else if (m->view == 7) {
    char text[192];
    lobby_mods_text(m, text, sizeof text);
    const ImVec2 size = ImGui::CalcTextSize(text);
    ImGui::SetCursorPos(ImVec2(content_right - size.x, by + (34.0f - size.y) * 0.5f));
    ImGui::TextColored(v4(t->link), "%s", text);
  } else {
    ImGui::SetCursorPos(ImVec2(content_right - 110.0f, by));
    if (ImGui::Button(T("< Back"), ImVec2(110, 34))) set_view(m, 0);
    if (m->view == 3 && m->offer_netplay) {
      // Leaves room for the Back button and a gap of 6; 170 is the width set aside for the name
      // button, whose left edge lies 286 from the content edge.
      ImGui::SetCursorPos(ImVec2(content_right - 110.0f - 6.0f - 170.0f, by));
      draw_netplay_name_button(m, t);
    }
  }

  // The rule under the header.
  const float header_bottom = std::fmax(after_title, by + 34.0f);
  ImGui::SetCursorPos(ImVec2(origin.x, header_bottom + 8.0f));
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Three nested glows around the left half of the rule, widest and faintest first. Where all
  // three overlap their alphas add up to roughly 0.1 of the link colour's.
  const float reach[3] = {6, 4, 2}, alpha[3] = {1.0f / 60, 1.0f / 30, 1.0f / 20};
  for (int i = 0; i < 3; i++)
    dl->AddRectFilled(ImVec2(p0.x - reach[i], p0.y - reach[i]), ImVec2(p0.x + width * 0.5f + reach[i], p0.y + 2 + reach[i]),
                      u32(t->link, alpha[i]), reach[i]);
  dl->AddRectFilledMultiColor(p0, ImVec2(p0.x + width, p0.y + 2.0f), u32(t->link, 0.9f), u32(t->link, 0.15f),
                              u32(t->link, 0.15f), u32(t->link, 0.9f));
  // Drawing into the draw list does not move the layout cursor, so this reserves the rule's space.
  ImGui::Dummy(ImVec2(width, 2.0f));
  // ImGui has already added one item spacing after the rule, so it is taken off here: at a spacing
  // of 8 this item is 4 high and ends 12 below the rule.
  ImGui::Dummy(ImVec2(0, 12.0f - ImGui::GetStyle().ItemSpacing.y));
}

// ---- [SECTION] Body ---------------------------------------------------------------------------------------

void draw_dashboard(LauncherModel* m, const LauncherTheme* t, float window_width) {
  // The layout depends on the window's width, on which panels the profile yields, and on the
  // player count. The values stored in the router state are set before the panels they concern are
  // drawn, so a panel that reads them sees this frame's layout.
  RouterState& rs = router();
  const LauncherPanelDef* game = dash_panel(m, "game");
  const LauncherPanelDef* controller = dash_panel(m, "controller");
  const LauncherPanelDef* identity = dash_panel(m, "identity");
  const LauncherPanelDef* save = dash_panel(m, "save");
  const LauncherPanelDef* tpak = dash_panel(m, "tpak");
  const float spacing = t->gap_md;
  rs.dashboard_columns = window_width < 820.0f ? 1 : 2;
  // Below 820 there is no room for the fixed 400 column and a useful second one, so the panels are
  // stacked in a fixed order and the body scrolls if they are too tall.
  if (window_width < 820.0f) {
    rs.game_fill_h = false;
    const LauncherPanelDef* order[5] = {game, controller, identity, save, tpak};
    for (const LauncherPanelDef* p : order) draw_panel(m, t, p);
    return;
  }
  const float left_w = 400.0f;
  if (save) {
    rs.game_fill_h = false;
    ImGui::BeginChild("dash_l", ImVec2(left_w, 0), ImGuiChildFlags_AutoResizeY);
    draw_panel(m, t, game);
    ImGui::EndChild();
    ImGui::SameLine(0, spacing);
    // Up to two players, the right column grows with its contents and the body does any scrolling.
    if (launcher_model_visible_player_count(m) < 3) {
      ImGui::BeginChild("dash_r", ImVec2(0, 0), ImGuiChildFlags_AutoResizeY);
      draw_panel(m, t, controller);
      if (identity) {
        ImGui::Dummy(ImVec2(0, spacing));
        draw_panel(m, t, identity);
      }
      ImGui::Dummy(ImVec2(0, spacing));
      draw_panel(m, t, save);
      ImGui::EndChild();
    } else {
      // From three players on, the column gets a fixed height, the rest of the body but at least
      // 80, and the controller panel scrolls inside its own child.
      const float h = std::fmax(80.0f, ImGui::GetContentRegionAvail().y);
      ImGui::BeginChild("dash_r", ImVec2(0, h), ImGuiChildFlags_None, ImGuiWindowFlags_NoScrollbar);
      // Keeps 300 and one gap for the identity and save panels. With 600 available and a gap of 12
      // the controller gets 288; in a short window it stops shrinking at 100.
      const float ctrl_h = std::fmax(100.0f, ImGui::GetContentRegionAvail().y - 300.0f - spacing);
      rs.dash_ctrl_height = ctrl_h;
      ImGui::BeginChild("dash_ctrl", ImVec2(0, ctrl_h));
      draw_panel(m, t, controller);
      ImGui::EndChild();
      draw_panel(m, t, identity);
      // Raised around this single draw and lowered at once, so that the save panel is not told to
      // fill the height in the other layouts.
      rs.save_fill_h = true;
      draw_panel(m, t, save);
      rs.save_fill_h = false;
      ImGui::EndChild();
    }
  } else {
    // Without a save panel, both columns fill the body's height. A tpak panel changes that: the
    // columns must then shrink to their contents, or they would take all the height and push it
    // out of view.
    rs.game_fill_h = !tpak;
    const ImGuiChildFlags fit = tpak ? ImGuiChildFlags_AutoResizeY : ImGuiChildFlags_None;
    ImGui::BeginChild("dash_l", ImVec2(left_w, 0), fit);
    draw_panel(m, t, game);
    ImGui::EndChild();
    ImGui::SameLine(0, spacing);
    ImGui::BeginChild("dash_r", ImVec2(0, 0), fit);
    draw_panel(m, t, controller);
    draw_panel(m, t, identity);
    ImGui::EndChild();
  }
  // Comes after the columns are closed and without SameLine, so it starts a new row across the
  // full width.
  if (tpak) {
    ImGui::Dummy(ImVec2(0, spacing));
    draw_panel(m, t, tpak);
  }
}

void draw_body(LauncherModel* m, const LauncherTheme* t, float window_width) {
  // Holds back 92 for the footer, whose buttons end 69.75 below its rule. With 700 left the body
  // gets 608; it never goes below 80, even if the footer then no longer fits.
  const float h = std::fmax(80.0f, ImGui::GetContentRegionAvail().y - 92.0f);
  // A transparent child background lets the backdrop show through. It stays pushed while the page
  // draws, so child windows inside inherit it unless they push their own.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("body", ImVec2(0, h));
  switch (m->view) {
    case 0: draw_dashboard(m, t, window_width); break;
    case 1: draw_settings_page(m, t); break;
    case 2:
      // Searches the profile's controller list, not the dashboard's; with no profile or no match
      // the page stays blank.
      if (m->profile) draw_panel(m, t, launcher_panel_lookup(m->profile->panels_controller, "controller_config", m));
      break;
    case 3: draw_netplay_page(m, t); break;
    case 4: draw_mods(m, t); break;
    case 5: draw_assist_page(m, t); break;
    case 6: draw_credits_page(m, t); break;
    case 7: draw_lobby(m, t); break;
    default: break;
  }
  // EndChild is due whatever BeginChild returned, and the pop must match the push above on every
  // path, which is why no case returns early.
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

// ---- [SECTION] Footer and PLAY ----------------------------------------------------------------------------

}  // namespace

// Explains a greyed PLAY with the first cause that matches, so the order is a priority: with no
// disc chosen and a job running, the user is told about the disc. The last branch catches causes
// not tested here.
void play_disabled_reason(const LauncherModel* m, char* out, size_t cap) {
  const char* media = media_word(m);
  if (m->offer_bios_choice && !m->bios_ok) {
    std::snprintf(out, cap, "%s", T("Select a valid BIOS first (or Use OpenBIOS when this build allows it)."));
  } else if (!m->rom_selected || std::strcmp(m->disc_serial, "--") == 0) {
    std::snprintf(out, cap, T("Select a valid %s first"), media);
  } else if (m->profile && m->profile->disc_based && (m->disc_verdict == 0 || m->disc_verdict == 3)) {
    std::snprintf(out, cap, T("Select a verified %s first"), media);
  } else if (m->job_busy) {
    std::snprintf(out, cap, "%s", T("Wait for the current setup job to finish"));
  } else {
    std::snprintf(out, cap, T("Select a valid %s first"), media);
  }
}

namespace {

// The steps run from BIOS to patch to mods, and any failure returns with result untouched, so the
// launcher stays open to the user. The result is set last, once nothing can refuse any more.
void press_play(LauncherModel* m) {
  if (launcher_model_bios_blocks_play(m)) {
    launcher_model_bios_play_prompt(m);
    return;
  }
  if (!launcher_model_prepare_rom_patch(m)) {
    // With patching offered and switched on, a failure leads to page 4; otherwise the page stays
    // as it is.
    if (m->offer_rom_patch && m->settings.rom_patch_enabled) set_view(m, 4);
    return;
  }
  const RecompLauncherCModProvider* p = m->mods;
  // Runs after the patch step because it is given the effective ROM path. A provider without
  // commit is passed over; one that returns 0 stops the launch and its error goes to the status
  // line.
  if (p && p->commit && !p->commit(p->user, launcher_model_effective_rom_path(m))) {
    mod_note_error(m);
    return;
  }
  m->result = 1;
}

void draw_footer(LauncherModel* m, const LauncherTheme* t) {
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float rule_y = ImGui::GetCursorPosY();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddRectFilledMultiColor(p0, ImVec2(p0.x + width, p0.y + 1.5f), u32(t->border, 0.2f),
                                                      u32(t->link, 0.7f), u32(t->link, 0.7f), u32(t->border, 0.2f));
  // Fixed once from the rule, since the parts below place themselves with SetCursorPos, and the
  // position must not depend on which of them were drawn before.
  const float footer_y = rule_y + 23.75f;
  const float left = ImGui::GetCursorPosX();
  const float right = left + width;
  if (m->view == 1 && launcher_model_can_restore_defaults(m)) {
    ImGui::SetCursorPos(ImVec2(left, footer_y + 6.0f));
    if (ImGui::Button(T("Restore Defaults"), ImVec2(150, 34))) launcher_model_request_restore_defaults(m);
  }
  if (m->view == 0) {
    ImGui::SetCursorPos(ImVec2(left, footer_y + (46.0f - ImGui::GetFrameHeight()) * 0.5f));
    // The checkbox edits a local copy. A click merely files a request with the model, and the box
    // shows the stored setting again next frame, so it does not flip until the model accepts the
    // change.
    bool skip = m->settings.skip_launcher != 0;
    if (ImGui::Checkbox(T("Skip launcher on boot"), &skip)) launcher_model_request_skip_toggle(m);
  }
  // Pages 3 and 7 bring their own footers and return here, so neither NETPLAY nor PLAY is drawn on
  // them.
  if (m->view == 3) {
    ImGui::SetCursorPos(ImVec2(left, footer_y));
    draw_netplay_footer(m, t);
    // An empty item after the cursor moves: ImGui extends a window's bounds by submitted items,
    // not by SetCursorPos alone.
    ImGui::Dummy(ImVec2(0, 0));
    return;
  }
  if (m->view == 7) {
    ImGui::SetCursorPos(ImVec2(left, footer_y));
    draw_lobby_footer(m, t);
    ImGui::Dummy(ImVec2(0, 0));
    return;
  }
  // Backspace moves on to the footer only while no text field is being
  // edited: there it deletes a character.
  const bool focus_next = ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) ||
                          ImGui::IsKeyPressed(ImGuiKey_GamepadStart, false) ||
                          (ImGui::IsKeyPressed(ImGuiKey_Backspace, false) && !ImGui::GetIO().WantTextInput);
  const bool netplay = m->offer_netplay && m->view <= 2;
  if (netplay) {
    ImGui::SetCursorPos(ImVec2(right - 210.0f - 12.0f - 170.0f, footer_y));
    // Focus goes to the next item submitted, so this has to stand directly before the button. When
    // NETPLAY is shown it takes the focus; otherwise the same test further down gives it to PLAY.
    if (focus_next) ImGui::SetKeyboardFocusHere();
    if (ImGui::Button(T("NETPLAY"), ImVec2(170, 46))) {
      m->netplay_online_started = 0;
      std::snprintf(m->netplay_status, sizeof m->netplay_status, "%s", T("Connecting to lobby server…"));
      set_view(m, 3);
    }
  }
  // PLAY also stays live when the BIOS is what blocks it, because press_play answers that case
  // with a prompt instead of a launch.
  const bool enabled = launcher_model_can_launch(m) || launcher_model_bios_blocks_play(m);
  ImGui::SetCursorPos(ImVec2(right - 210.0f, footer_y));
  if (focus_next && !netplay) ImGui::SetKeyboardFocusHere();
  const bool pressed = neon_cta("##play", T("PLAY"), 210.0f, 46.0f, enabled);
  // Refers to the last submitted item. That is still the button, since neon_cta submits nothing
  // after it and just paints; the hover test below relies on the same thing.
  ImGui::SetItemDefaultFocus();
  // A disabled item does not report hovering without this flag, and the reason is needed exactly
  // then.
  if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    char reason[160];
    play_disabled_reason(m, reason, sizeof reason);
    ImGui::SetTooltip("%s", reason);
    // The disabled button reports no press, so the mouse is read directly: a click on a greyed
    // PLAY opens the setup wizard if code generation is present.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && m->codegen_present) m->setup_active = 1;
  }
  if (pressed) press_play(m);
}

// ---- [SECTION] Modals ---------------------------------------------------------------------------------------

// Opens the popup while the flag is set and closes it once the flag clears.
bool begin_modal(const char* name, bool open, ImGuiWindowFlags extra = 0) {
  // Name is both the title and the popup's id, so it is not translated here. The open check keeps
  // OpenPopup from being called again on every frame the flag stays set.
  if (open && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // A false return needs no EndPopup, while a true one does; callers therefore call EndPopup
  // inside their if block and nowhere else.
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize | extra)) return false;
  // The flag was cleared since the last frame, by a button or elsewhere in the model. The popup
  // can be closed only from inside its Begin and End pair, hence the close at this point.
  if (!open) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return false;
  }
  return true;
}

void wrapped(float width, const float (*color)[4], const char* text) {
  // The wrap position is measured from the window's left edge, not from the cursor, so the
  // cursor's x is added to get a line of the wanted width.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  if (color) ImGui::PushStyleColor(ImGuiCol_Text, v4(*color));
  ImGui::TextUnformatted(text);
  if (color) ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
}

// "Generate & rebuild…" of the two BIOS modals.
bool generate_button(const LauncherModel* m) {
  // Either callback is enough to generate. The button also needs a selected ROM with a non-empty
  // path, and the tooltip names the missing callback before the missing disc.
  const bool callback = m->generate || m->prepare_disc;
  const bool enabled = callback && m->rom_selected && m->rom_path[0];
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(T("Generate & rebuild…"), ImVec2(200, 32));
  ImGui::EndDisabled();
  if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", callback ? T("Select a disc image first")
                                     : T("Generate is unavailable (project/SDK not found).\nLaunch from OmbreL, or run "
                                         "the game from its source tree (src/current)."));
  // Both BIOS modals act on this value, each with its own accept operation, so the press is all
  // that is reported.
  return pressed && enabled;
}

void bios_selection_lines(const LauncherModel* m, const LauncherTheme* t, const char* label, const char* path) {
  // A null or empty path is shown as OpenBIOS. The message line below is added in either case when
  // the model has one.
  if (path && path[0]) {
    ImGui::TextColored(v4(t->text_muted), "%s", T(label));
    ImGui::SameLine();
    ImGui::TextUnformatted(path);
  } else {
    char line[96];
    std::snprintf(line, sizeof line, "%s OpenBIOS", T(label));
    ImGui::TextColored(v4(t->text_muted), "%s", line);
  }
  if (m->bios_message[0]) ImGui::TextColored(v4(t->warning), "%s", m->bios_message);
}

void draw_modals(LauncherModel* m, const LauncherTheme* t) {
  // In all these blocks the buttons call model operations and do not close the popup themselves;
  // begin_modal closes it once the model has cleared the flag.
  if (begin_modal("Switch BIOS?", m->bios_confirm_open)) {
    wrapped(420, nullptr,
            T("This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its BIOS C "
              "and rebuild the game binary with your current disc and toolchain. OpenBIOS switches never need this — "
              "use Use OpenBIOS instead."));
    bios_selection_lines(m, t, "Selected:", m->bios_pending);
    if (generate_button(m)) launcher_model_bios_confirm_accept(m);
    ImGui::SameLine();
    if (ImGui::Button(T("Use OpenBIOS"), ImVec2(130, 32))) {
      // The pending choice is dropped before the new one is requested; in the other order the
      // cancel would run against the fresh request.
      launcher_model_bios_confirm_cancel(m);
      launcher_model_request_bios_path(m, "");
    }
    ImGui::SameLine();
    if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) launcher_model_bios_confirm_cancel(m);
    ImGui::EndPopup();
  }
  if (begin_modal("BIOS not ready to Play", m->bios_play_prompt_open)) {
    wrapped(440, nullptr,
            T("The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc and "
              "toolchain), switch to OpenBIOS to Play without rebuilding, or cancel and keep the current selection."));
    // Shows the BIOS stored in the settings, where the modal above shows the pending one that is
    // not yet accepted.
    bios_selection_lines(m, t, "Current selection:", m->settings.bios);
    if (generate_button(m)) launcher_model_bios_play_generate(m);
    ImGui::SameLine();
    if (ImGui::Button(T("Use OpenBIOS"), ImVec2(130, 32))) launcher_model_bios_play_use_openbios(m);
    ImGui::SameLine();
    if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) launcher_model_bios_play_cancel(m);
    ImGui::EndPopup();
  }
  if (begin_modal("Optimize FMV Playback?", m->pgo_confirm_open)) {
    wrapped(460, nullptr,
            T("This will rebuild an instrumented binary, run the intro FMV in PGO training mode (video window open — do "
              "not close or interact with it), then rebuild the game with those profiles. Existing generated C is "
              "reused; the setup wizard is not run."));
    wrapped(460, &t->warning,
            T("Expect several minutes. Keep this launcher open until training finishes, then the optimized binary "
              "relaunches."));
    wrapped(460, &t->text_muted, T("Each peer may run this independently for rollback netplay. Digests must still match."));
    if (ImGui::Button(T("Start training"), ImVec2(160, 32))) launcher_model_pgo_confirm_accept(m);
    ImGui::SameLine();
    if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) launcher_model_pgo_confirm_cancel(m);
    ImGui::EndPopup();
  }
  if (begin_modal("Apply FMV Timing Opt?", m->fmv_timing_confirm_open)) {
    wrapped(460, nullptr,
            T("This regenerates game C from game.toml (including load_charge_batch for VLC leaves), then rebuilds. It "
              "does not disable load-delay and does not run PGO training."));
    wrapped(460, &t->warning,
            T("Expect a few minutes for generate + rebuild. The launcher will relaunch the new binary when done."));
    wrapped(460, &t->text_muted, T("Both peers need the same load_charge_batch setting for matching rollback digests."));
    if (ImGui::Button(T("Generate & rebuild"), ImVec2(180, 32))) launcher_model_fmv_timing_confirm_accept(m);
    ImGui::SameLine();
    if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) launcher_model_fmv_timing_confirm_cancel(m);
    ImGui::EndPopup();
  }
  draw_builtin_picker(m, t);
  if (begin_modal("Skip the launcher on boot?", m->skip_launcher_confirm_open)) {
    // This program keeps the switch in settings.toml, not in a config.ini.
    ImGui::TextUnformatted(T("The launcher will no longer appear - the game boots straight in. Run with "
                             "\"--launcher\" or set skip_launcher = false under [launcher] in settings.toml to bring "
                             "it back."));
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) launcher_model_skip_cancel(m);
    ImGui::SameLine();
    if (ImGui::Button(T("Skip on Boot"), ImVec2(140, 0))) launcher_model_skip_confirm(m);
    ImGui::EndPopup();
  }
  draw_netplay_dialogs(m, t);
  // Restore Defaults in the footer just files a request; the reset itself is called from this
  // modal's second button.
  if (begin_modal("Restore default settings?", m->restore_defaults_confirm_open)) {
    ImGui::TextUnformatted(T("This resets display, audio, controller, and launcher choices. Your selected ROM, SRAM, "
                             "and save states are not changed."));
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) launcher_model_cancel_restore_defaults(m);
    ImGui::SameLine();
    if (ImGui::Button(T("Restore Defaults"), ImVec2(150, 0))) launcher_model_restore_defaults(m);
    ImGui::EndPopup();
  }
}

}  // namespace

// ---- [SECTION] Call-to-action button --------------------------------------------------------------------------

bool neon_cta(const char* id, const char* label, float width, float height, bool enabled) {
  // An invisible button handles input and everything visible is painted over its rectangle. The
  // item is submitted before the theme is checked, so without a theme the button still works but
  // is not drawn.
  const LauncherTheme* t = views().th;
  ImGui::BeginDisabled(!enabled);
  // InvisibleButton is left out of keyboard and gamepad navigation unless this flag is given;
  // without it the focus calls in draw_footer would have no effect on PLAY.
  const bool pressed = ImGui::InvisibleButton(id, ImVec2(width, height), ImGuiButtonFlags_EnableNav);
  const bool hovered = enabled && ImGui::IsItemHovered();
  // The ring is shown only while ImGui's navigation cursor is visible, so a mouse click alone does
  // not light it up. This field comes from imgui_internal.h.
  const bool focused = ImGui::IsItemFocused() && ImGui::GetCurrentContext()->NavCursorVisible;
  ImGui::EndDisabled();
  if (!t) return pressed && enabled;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float round = t->radius_small;
  // Peak alpha of the glow. The six layers go from reach 12 at a sixth of it to reach 2 at the
  // full value, and as they overlap the light builds up towards the button.
  const float e = hovered ? 0.16f : 0.10f;
  for (int n = 1; n <= 6; n++) {
    const float reach = 14.0f - 2.0f * n;  // 12 outermost .. 2 innermost
    dl->AddRectFilled(ImVec2(a.x - reach, a.y - reach), ImVec2(b.x + reach, b.y + reach), u32(t->accent, e * n / 6.0f),
                      round + reach);
  }
  dl->AddRectFilled(a, b, u32(t->accent_deep), round);
  dl->PushClipRect(a, b, true);
  dl->AddRectFilledMultiColor(a, b, u32(t->accent), u32(t->accent), u32(t->accent_deep), u32(t->accent_deep));
  dl->PopClipRect();
  dl->AddRect(a, b, u32(t->accent, hovered ? 0.9f : 0.5f), round, 0, 1.0f);
  if (focused)
    dl->AddRect(ImVec2(a.x - 2, a.y - 2), ImVec2(b.x + 2, b.y + 2), u32(t->focus), round + 2, 0, t->glow_width);
  // Measures without any "##" suffix, and the drawing below stops at the same place, so an id
  // hidden in the label neither shows nor shifts the centring.
  const ImVec2 ts = ImGui::CalcTextSize(label, nullptr, true);
  // Centres triangle and text as one piece; 21 is the 11 wide triangle plus a gap of 10. At width
  // 210 and text 39 wide, the piece starts 75 in.
  const float x = a.x + (width - (ts.x + 21.0f)) * 0.5f;
  const float cy = a.y + height * 0.5f;
  const ImU32 fg = u32(t->on_accent, enabled ? 1.0f : 0.5f);
  dl->AddTriangleFilled(ImVec2(x, cy - 6.05f), ImVec2(x, cy + 6.05f), ImVec2(x + 11.0f, cy), fg);
  dl->AddText(ImVec2(x + 21.0f, cy - ts.y * 0.5f), fg, label, ImGui::FindRenderedTextEnd(label));
  return pressed && enabled;
}

void draw_ui(LauncherModel* m, const LauncherTheme* t, float window_width, int unused) {
  (void)unused;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  // A window without a background of its own, since the backdrop lies behind it in the background
  // list.
  ImGui::SetNextWindowBgAlpha(0.0f);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                 ImGuiWindowFlags_NoSavedSettings;
  draw_backdrop(t);
  ImGui::Begin("##launcher", nullptr, flags);
  // Must come before the drawing, so that header, body and footer start the frame from the page
  // that matches the lobby state.
  lobby_routing(m);
  draw_header(m, t);
  draw_body(m, t, window_width);
  draw_footer(m, t);
  draw_setup_wizard(m, t);
  // Last, so that a dialog flag raised by a click in the header, body or footer can open its popup
  // in the same frame.
  draw_modals(m, t);
  ImGui::End();
}

}  // namespace vor_launcher

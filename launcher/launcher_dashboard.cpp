// The Dashboard's panels: the game (box art or a drawn case, the disc or
// cartridge verdict, the facts, the disc set, Browse, the setup message,
// the MSU-1 offer and the cartridge save row), the online identity, the
// saves (memory-card tiles, or the battery save and password) and the
// Transfer Pak tiles.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_cart.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "platform/file.h"

namespace vor_launcher {
namespace {

// ImGui::GetColorU32 multiplies in the current style alpha, so shapes drawn with this fade
// together with the widgets when a caller lowers ImGuiStyleVar_Alpha, as draw_memcard_slot does
// for a disabled card.
ImU32 u32(const float (&c)[4]) { return ImGui::GetColorU32(v4(c)); }

constexpr const char* kCardPatterns[] = {"*.mcd", "*.mcr", "*.mc"};
constexpr const char* kSramPatterns[] = {"*.srm", "*.sav"};
// Child window names indexed by port. kCid and kPid hold four entries each, which is why
// panel_tpak_draw caps its tile count at 4.
constexpr const char* kCid[4] = {"tpc0", "tpc1", "tpc2", "tpc3"};
constexpr const char* kPid[4] = {"tpp0", "tpp1", "tpp2", "tpp3"};
constexpr float kRed[4] = {0.945f, 0.322f, 0.322f, 1.0f};

// Shared by the import, Browse and New pickers. Each one empties it first and reads it only when
// the picker returns 1, so a cancelled choice cannot reuse the previous path.
char g_pick_buf[512];
// Kept between frames at file scope. draw_save_row is called by both the game panel and the save
// panel, so an edit begun in one is shown as an edit in the other too.
bool s_pw_editing = false;
char s_pw_buf[128];

void text_in(const float (&c)[4], const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

void wrapped_in(const float (&c)[4], const char* text, float width) {
  // The wrap position is measured in window coordinates, not from the text, so the cursor's x is
  // added to make width count from where the text starts.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text_in(c, text);
  ImGui::PopTextWrapPos();
}

const char* media_word(const LauncherModel* m) {
  if (m->profile && m->profile->media_word && m->profile->media_word[0]) return m->profile->media_word;
  return "ROM";
}

bool media_is_disc(const LauncherModel* m) { return m->profile && m->profile->disc_based; }
bool battery_save(const LauncherModel* m) { return !text_empty(m->sram_path); }

// The text after the last "/" or "\".
const char* last_component(const char* path) { return file_name_part(path ? path : ""); }

// The cartridge a Transfer Pak port's verdict names; the views lay the
// host's 152 bytes out as a kind (int32, 1 to 4) and a title.
struct TpakView {
  // The field sizes must add up to the 152 bytes that tpak_view copies: 4 for the kind and 148 for
  // the title.
  int32_t kind;
  char title[148];
};
TpakView tpak_view(const LauncherModel* m, int port) {
  TpakView v{};
  // Copying the raw bytes avoids alignment and aliasing trouble from casting them. The last title
  // byte is then forced to zero, so the title can be used as a C string whatever the bytes held.
  std::memcpy(&v, m->tpak_verdict[port].bytes, sizeof v);
  v.title[sizeof v.title - 1] = '\0';
  return v;
}

// ---- Game panel ---------------------------------------------------------------------------------

void draw_placeholder_case(const LauncherTheme* t, float art_h, float panel_w) {
  // The case is 0.72 times as wide as it is high, but no wider than the panel. With art_h 300 and
  // a 400 wide panel it is 216 wide and starts 92 from the left.
  const float cw = std::min(0.72f * art_h, panel_w);
  const ImVec2 cur = ImGui::GetCursorScreenPos();
  const float x0 = cur.x + std::max(0.0f, (panel_w - cw) * 0.5f);
  const ImVec2 a(x0, cur.y), b(x0 + cw, cur.y + art_h);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, u32(t->surface_high), 6.0f);
  dl->AddRect(a, b, u32(t->border), 6.0f);
  // All parts of the drawn cartridge are fractions of v, so it scales with the case. A 216 wide
  // case gives v of about 112, and a body v wide and 1.04 v high around the case's centre.
  const float v = 0.52f * cw;
  const ImVec2 c((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
  const ImVec2 la(c.x - v * 0.5f, c.y - 0.52f * v), lb(c.x + v * 0.5f, c.y + 0.52f * v);
  dl->AddRectFilled(la, lb, u32(t->accent_deep), 0.1f * v);
  // Three tabs, each 0.12 v wide, straddle the top edge of the body. The last one ends at 0.68 +
  // 0.12 = 0.80 v, which leaves the same 0.2 v margin on both sides.
  for (float off : {0.2f, 0.44f, 0.68f})
    dl->AddRectFilled(ImVec2(la.x + off * v, la.y - 0.052f * v), ImVec2(la.x + (off + 0.12f) * v, la.y + 0.104f * v),
                      u32(t->accent), 0.03f * v);
  dl->AddRectFilled(ImVec2(la.x + 0.16f * v, la.y + 0.312f * v), ImVec2(lb.x - 0.16f * v, lb.y - 0.1664f * v),
                    u32(t->panel_bg), 0.04f * v);
  // Draw-list shapes take no room in the layout, so this reserves the space that the next item
  // must start below.
  ImGui::Dummy(ImVec2(panel_w, art_h));
}

void draw_art(const LauncherTheme* t, float art_h, float panel_w) {
  const LauncherTexture& box = views().boxart;
  if (box.id && box.width > 0 && box.height > 0) {
    // The art takes the full height first and is scaled down by width only if it would overflow. A
    // 600x400 image at art_h 300 in a 360 wide panel starts as 450x300 and ends as 360x240.
    float h = art_h, w = art_h * (float)box.width / (float)box.height;
    if (w > panel_w) {
      w = panel_w;
      h = w * (float)box.height / (float)box.width;
    }
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (panel_w - w) * 0.5f);
    // The screen position has to be read after the cursor is moved, since it carries the centring
    // offset into the draw-list calls.
    const ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + w, a.y + h);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddImageRounded((ImTextureID)(intptr_t)box.id, a, b, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 4.0f);
    dl->AddRect(a, b, u32((views().th ? views().th : t)->border), 4.0f, 0, 1.0f);
    ImGui::Dummy(ImVec2(w, h));
  } else {
    draw_placeholder_case(t, art_h, panel_w);
  }
  ImGui::Dummy(ImVec2(0, 10));
}

void draw_cart_verdict(const LauncherModel* m, const LauncherTheme* t, float w) {
  const bool ok = m->rom_selected && launcher_model_rom_verified(m);
  char line[64];
  if (m->rom_selected)
    std::snprintf(line, sizeof line, T(ok ? "%s verified" : "%s not recognized"), media_word(m));
  else
    std::snprintf(line, sizeof line, T("No %s loaded"), media_word(m));
  const float s = ImGui::GetTextLineHeight();
  // The line is measured as a mark one text line wide, a 6 pixel gap and the text. When that
  // exceeds w, centring is skipped and the line starts at the left edge instead of at a negative
  // offset.
  const float total = s + 6.0f + ImGui::CalcTextSize(line).x;
  if (w > total) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - total) * 0.5f);
  state_mark(ok, t);
  ImGui::SameLine(0, 6.0f);
  text_in(ok ? t->success : t->warning, line);
  ImGui::Dummy(ImVec2(0, 10));
}

}  // namespace

void draw_verdict_block(LauncherModel* m, const LauncherTheme* t, float w) {
  const ViewResources& r = views();
  const bool loaded = m->rom_selected != 0;
  const char* status = "No disc selected";
  const LauncherTexture* icon = &r.verdict_none;
  // A pointer to the whole four-float array, so that the switch can change the colour without
  // copying and text_in still receives an array of the right size.
  const float(*color)[4] = &t->text_muted;
  if (loaded) {
    switch (m->disc_verdict) {
      case 1: status = "Disc verified", icon = &r.verdict_ok, color = &t->success; break;
      case 2: status = "Disc verified (warnings)", icon = &r.verdict_warn, color = &t->warning; break;
      case 3: status = "Disc verification failed", icon = &r.verdict_bad, color = &kRed; break;
      // A loaded disc with any verdict other than 1, 2 or 3 ends here, and shares its icon with
      // the state in which no disc is selected.
      default: status = "Disc not recognized", icon = &r.verdict_none, color = &t->warning; break;
    }
  }
  const char* text = T(status);
  const float ih = 1.35f * ImGui::GetTextLineHeight();
  // The icon keeps its texture's proportions. A height below 1 gives a square instead, which also
  // avoids dividing by zero when no texture is loaded.
  const float iw = icon->height >= 1 ? (float)icon->width / (float)icon->height * ih : ih;
  const float total = iw + 6.0f + ImGui::CalcTextSize(text).x;
  if (w > total) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - total) * 0.5f);
  if (icon->id) {
    ImGui::Image((ImTextureID)(intptr_t)icon->id, ImVec2(iw, ih));
  } else if (loaded) {
    // Without an icon texture only verdict 1 gets the positive mark, so a disc verified with
    // warnings is told apart from a clean one by its text and colour.
    state_mark(m->disc_verdict == 1, t);
  } else {
    ImGui::Dummy(ImVec2(iw, ih));
  }
  ImGui::SameLine(0, 6.0f);
  // Moves the text down by half the height difference to centre it on the icon. A line height of
  // 20 gives an icon of 27 and a shift of 3.5.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (ih - ImGui::GetTextLineHeight()) * 0.5f));
  text_in(*color, text);
  ImGui::Dummy(ImVec2(0, 8));

  const int32_t count = launcher_model_disc_count(m);
  if (count > 1) {
    text_in(t->text_muted, T("Disc Selection"));
    ImGui::Dummy(ImVec2(0, 4));
    const int32_t sel = launcher_model_disc_selected(m);
    ImGui::SetNextItemWidth(w);
    // A negative selection means that no disc is chosen, and the closed combo then shows an empty
    // preview rather than asking for a label with that index.
    if (ImGui::BeginCombo("##disc_selection", sel >= 0 ? launcher_model_disc_label(m, sel) : "")) {
      for (int32_t i = 0; i < count; i++) {
        // ImGui derives an item's identity from its label, so the index is pushed to keep two
        // discs with equal labels apart.
        ImGui::PushID((int)i);
        const bool is_sel = i == sel;
        if (ImGui::Selectable(launcher_model_disc_label(m, i), is_sel)) launcher_model_select_disc(m, i);
        if (is_sel) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::Dummy(ImVec2(0, 10));
  }

  if (ImGui::BeginTable("verdict_checklist", 3)) {
    // The label column fits the translated "ISO header" plus 18 pixels, and is at least 96 wide so
    // that short labels do not narrow it.
    const float k = std::max(96.0f, ImGui::CalcTextSize(T("ISO header")).x + 18.0f);
    ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, k);
    ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("m", ImGuiTableColumnFlags_WidthFixed, 28.0f);
    const char* dash = "\xE2\x80\x94";
    if (loaded) {
      const bool serial = m->disc_serial[0] != 0, region = m->disc_region[0] != 0;
      kv_row("Serial", serial ? m->disc_serial : dash, t, true, serial);
      kv_row("Region", region ? m->disc_region : dash, t, true, region);
      kv_row("ISO header", m->disc_identified ? "OK" : "Mismatch", t, true, m->disc_identified != 0);
      // The Tracks row matters only when netplay is offered. A positive count is shown as a
      // number, a missing count with a note as a dash, and with neither the row is left out.
      if (m->offer_netplay) {
        char n[16];
        std::snprintf(n, sizeof n, "%d", (int)m->disc_tracks);
        if (m->disc_tracks > 0)
          kv_row("Tracks", n, t, true, m->disc_netplay_ok != 0);
        else if (m->disc_note[0])
          kv_row("Tracks", dash, t, true, m->disc_netplay_ok != 0);
      }
    } else {
      for (const char* label : {"Serial", "Region", "ISO header"}) kv_row(label, dash, t, false, false);
    }
    ImGui::EndTable();
  }
  // The checklist has no room for the note's text, so it is written out below, and only when the
  // disc failed the netplay check.
  if (loaded && m->offer_netplay && m->disc_note[0] && !m->disc_netplay_ok) {
    ImGui::Dummy(ImVec2(0, 4));
    wrapped_in(t->warning, m->disc_note, w);
  }
}

// Draws up to two rows: the password row if either password path is set, then the battery save row
// if the model has an SRAM path. With none of these it draws nothing.
void draw_save_row(LauncherModel* m, const LauncherTheme* t) {
  const float small = t->gap_sm;
  if (!text_empty(m->password_text_path) || !text_empty(m->password_record_path)) {
    // The label is the first non-empty one of password_aux_a, password_aux_b and the plain word
    // "Password".
    const char* label = !text_empty(m->password_aux_a) ? m->password_aux_a
                        : !text_empty(m->password_aux_b) ? m->password_aux_b
                                                         : "Password";
    ImGui::AlignTextToFramePadding();
    text_in(t->text_muted, T(label));
    ImGui::SameLine(0, t->gap_lg);
    if (s_pw_editing) {
      // The field leaves room for two 84 wide buttons and the gaps before them, with a minimum of
      // 80. With 400 available and a gap of 8 it gets 400 - 168 - 16 = 216.
      ImGui::SetNextItemWidth(std::max(80.0f, ImGui::GetContentRegionAvail().x - 168.0f - 2.0f * small));
      ImGui::InputText("##pwedit", s_pw_buf, sizeof s_pw_buf);
      ImGui::SameLine(0, small);
      if (ImGui::Button(T("Save"), ImVec2(84, 30))) {
        // The model sees the typed text only here. Cancel just leaves edit mode, and the next Edit
        // overwrites the buffer with the displayed password.
        launcher_model_password_commit(m, s_pw_buf);
        s_pw_editing = false;
      }
      ImGui::SameLine(0, small);
      if (ImGui::Button(T("Cancel"), ImVec2(84, 30))) s_pw_editing = false;
    } else {
      if (m->password_display[0])
        ImGui::TextUnformatted(m->password_display);
      else
        text_in(t->text_muted, T("(Not set)"));
      same_line_right(84.0f);
      if (ImGui::Button(T("Edit"), ImVec2(84, 30))) {
        copy_text(s_pw_buf, m->password_display);
        s_pw_editing = true;
      }
    }
    // Returning before the spacer keeps a password row without a battery save from ending in an
    // empty gap. The same test after the block serves the case where no password row was drawn.
    if (!battery_save(m)) return;
    ImGui::Dummy(ImVec2(0, 4));
  }
  if (!battery_save(m)) return;
  uint64_t size = 0;
  // The save counts as present only if the probe succeeds and the file can also be opened. The
  // result picks between the file name and "no save yet", and enables Clear.
  const bool exists = plat_file_probe(m->sram_path, &size) == PLAT_FILE_OK && outside_file_opens(m->sram_path);
  const float row_x = ImGui::GetCursorPosX();
  ImGui::AlignTextToFramePadding();
  text_in(t->text_muted, T("Save"));
  // SameLine counts its offset from the window's edge, so row_x is added to put the value 76
  // pixels from the start of the row.
  ImGui::SameLine(row_x + 76.0f);
  if (exists) {
    char name[128];
    copy_text(name, last_component(m->sram_path));
    // What remains for the name after Import, Clear, the gap between them and a gap_md margin.
    // With 400 available, a small gap of 8 and gap_md 12 that is 400 - 176 - 12 = 212.
    const float d = ImGui::GetContentRegionAvail().x - (small + 168.0f) - t->gap_md;
    if (d > 0 && ImGui::CalcTextSize(name).x > d) {
      char shown[160];
      // A lone ellipsis is the fallback if not even the shortest candidate fits.
      std::snprintf(shown, sizeof shown, "%s", "\xE2\x80\xA6");
      // Shortens the name from its end until it fits together with the ellipsis. The full length
      // is known to be too wide, so "game.srm" is first tried as its first 7 bytes plus the
      // ellipsis.
      for (int keep = (int)std::strlen(name) - 1; keep >= 0; keep--) {
        char candidate[160];
        std::snprintf(candidate, sizeof candidate, "%.*s\xE2\x80\xA6", keep, name);
        if (ImGui::CalcTextSize(candidate).x <= d) {
          // Both buffers are 160 bytes, so the whole array can be copied; shown and candidate must
          // keep the same size.
          std::memcpy(shown, candidate, sizeof shown);
          break;
        }
      }
      ImGui::TextUnformatted(shown);
    } else {
      ImGui::TextUnformatted(name);
    }
  } else {
    text_in(t->text_muted, T("no save yet"));
  }
  same_line_right(168.0f + small);
  if (ImGui::Button("Import", ImVec2(84, 30))) {
    g_pick_buf[0] = '\0';
    if (launcher_pick_file(T("Import SRAM save"), kSramPatterns, 2, T("Battery save (.srm .sav)"), g_pick_buf,
                           sizeof g_pick_buf) == 1)
      launcher_model_import_sram(m, g_pick_buf);
  }
  ImGui::SameLine(0, small);
  // Only Clear depends on an existing save. Import stays usable without one, since that is how a
  // first save can be brought in.
  ImGui::BeginDisabled(!exists);
  if (ImGui::Button(T("Clear"), ImVec2(84, 30))) launcher_model_clear_sram(m);
  ImGui::EndDisabled();
}

void panel_game_draw(LauncherModel* m, const LauncherTheme* t) {
  const RouterState& rs = router();
  // With game_fill_h the child takes the remaining height; otherwise it grows with its content.
  // The AutoResizeY flag set here is also what the window search below tests for in the enclosing
  // windows.
  const ImGuiChildFlags flags = ImGuiChildFlags_Borders | (rs.game_fill_h ? 0 : ImGuiChildFlags_AutoResizeY);
  // The height available reaches down to the bottom of the nearest window
  // that does not grow with its content: inside a column that does, the
  // content region would follow the art itself from frame to frame.
  const ImGuiWindow* frame = ImGui::GetCurrentWindowRead();
  while (frame->ParentWindow && (frame->ChildFlags & ImGuiChildFlags_AutoResizeY)) frame = frame->ParentWindow;
  const float column_h =
      frame->InnerClipRect.Max.y - ImGui::GetCursorScreenPos().y - 2.0f * ImGui::GetStyle().WindowPadding.y;
  if (ImGui::BeginChild("game", ImVec2(ImGui::GetContentRegionAvail().x, 0), flags)) {
    const float w = ImGui::GetContentRegionAvail().x;
    const bool disc = media_is_disc(m);
    // An estimate of the height needed by everything below the art. A block added to this panel
    // needs its height added here under the same condition, or it pushes the content past the
    // column.
    float budget = disc ? 318.0f : 198.0f;
    if (launcher_model_disc_count(m) >= 2) budget += 62.0f;
    if (battery_save(m)) budget += 96.0f;
    if (!text_empty(m->password_text_path)) budget += 96.0f;
    if (m->msu1_patch_pending == 1) budget += 198.0f;
    // A disc game with two discs and a battery save reserves 318 + 62 + 96 = 476, so an 800 high
    // column leaves 324 for the art. The limits hold even if the content then exceeds the column.
    const float art_h = std::clamp(column_h - budget, 248.0f, 368.0f);
    draw_art(t, art_h, w);

    if (disc)
      draw_verdict_block(m, t, w);
    else
      draw_cart_verdict(m, t, w);
    if (disc) ImGui::Dummy(ImVec2(0, 10));

    if (ImGui::BeginTable("meta", 2)) {
      ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 76.0f);
      ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
      auto row = [&](const char* k, const char* v) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        text_in(t->text_muted, T(k));
        ImGui::TableSetColumnIndex(1);
        ImGui::TextUnformatted(v);
      };
      // Only cartridge games list the region here, because a disc's region is already in the
      // checklist of draw_verdict_block.
      if (!disc && !text_empty(m->game_region)) row("Region", m->game_region);
      row("File", m->rom_name[0] ? m->rom_name : "(none)");
      ImGui::EndTable();
    }
    ImGui::Dummy(ImVec2(0, 12));

    const int32_t count = launcher_model_disc_count(m);
    // Zero means that no number is shown. In a set of two or more, the button and the picker title
    // name the selected disc, such as "Browse For Disc 2" for the media word "Disc".
    const int32_t number = count >= 2 ? launcher_model_disc_number(m, launcher_model_disc_selected(m)) : 0;
    char label[48], title[96];
    if (number >= 1) {
      std::snprintf(label, sizeof label, "%s %s %d", T("Browse For"), T(media_word(m)), (int)number);
      std::snprintf(title, sizeof title, "%s %s %d", T("Select"), T(media_word(m)), (int)number);
    } else {
      std::snprintf(label, sizeof label, "%s %s", T("Browse For"), T(media_word(m)));
      std::snprintf(title, sizeof title, "%s %s", T("Select"), T(media_word(m)));
    }
    if (ImGui::Button(label, ImVec2(w, 34))) {
      const LauncherSystemProfile* p = m->profile;
      // The profile's patterns, their count and the filter text are passed together or not at all,
      // so the picker request does not get a count without a list.
      const bool pats = p && p->file_patterns && p->file_pattern_count > 0;
      request_file_picker(m, kPickGameFile, title, pats ? p->file_patterns : nullptr, pats ? p->file_pattern_count : 0,
                          pats ? p->file_filter_text : nullptr, false);
    }
    if (m->job_error[0]) wrapped_in(t->warning, m->job_error, w);

    if (m->msu1_patch_pending == 1) {
      ImGui::Dummy(ImVec2(0, 8));
      ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(t->surface_high));
      ImGui::PushStyleColor(ImGuiCol_Border, v4(t->warning));
      if (ImGui::BeginChild("msu1_patch_block", ImVec2(w, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY,
                            ImGuiWindowFlags_NoScrollbar)) {
        const float iw = ImGui::GetContentRegionAvail().x;
        text_in(t->warning, T("MSU-1 patch available"));
        wrapped_in(t->text_muted,
                   !text_empty(m->msu1_info) ? m->msu1_info
                                             : T("An MSU-1 patch exists for this game. Patch a copy beside your ROM "
                                                 "(the original is never modified)?"),
                   iw);
        ImGui::Dummy(ImVec2(0, 8));
        if (ImGui::Button(T("Patch ROM"), ImVec2(iw, 32))) launcher_model_apply_msu1_patch(m);
        ImGui::Dummy(ImVec2(0, t->gap_xs));
        if (ImGui::Button(T("Skip (Play Unpatched)"), ImVec2(iw, 32))) launcher_model_skip_msu1_patch(m);
      }
      ImGui::EndChild();
      ImGui::PopStyleColor(2);
    }

    // These are the same three conditions that draw_save_row tests, so the separator does not
    // appear above an empty area.
    if (battery_save(m) || !text_empty(m->password_text_path) || !text_empty(m->password_record_path)) {
      ImGui::Dummy(ImVec2(0, 8));
      ImGui::PushStyleColor(ImGuiCol_Separator, v4(t->border));
      ImGui::Separator();
      ImGui::PopStyleColor();
      ImGui::Dummy(ImVec2(0, 6));
      draw_save_row(m, t);
    }
  }
  // ImGui requires EndChild after each BeginChild, even one that returned false, so it stands
  // outside the if. The other panels follow the same rule.
  ImGui::EndChild();
}

// ---- Identity ---------------------------------------------------------------------------------------

void panel_identity_draw(LauncherModel* m, const LauncherTheme* t) {
  if (ImGui::BeginChild("identity", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    eyebrow("ONLINE");
    ImGui::TextUnformatted(T("Player name"));
    ImGui::SetNextItemWidth(-1);
    // ImGui edits the model's settings buffer in place, so there is no separate commit step, and
    // the array's own size limits the input.
    ImGui::InputTextWithHint("##identity_name", T("console default"), m->settings.identity,
                             sizeof m->settings.identity);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", T("The name other players see online (the console nickname). Leave empty for the default."));
    if (!text_empty(m->identity_label)) {
      ImGui::Dummy(ImVec2(0, 4));
      wrapped_in(t->text_muted, m->identity_label, ImGui::GetContentRegionAvail().x);
    }
  }
  ImGui::EndChild();
}

// ---- Saves ------------------------------------------------------------------------------------------

namespace {

// Slot 0 reads the first card's settings and any other slot the second's. With fill set, the image
// and the spacer above the buttons stretch to use the height of the tile.
void draw_memcard_slot(LauncherModel* m, const LauncherTheme* t, int slot, bool fill) {
  const float T_w = ImGui::GetContentRegionAvail().x;
  const float g = t->gap_sm;
  const bool enabled = (slot == 0 ? m->settings.enable1 : m->settings.enable2) != 0;
  const char* path = slot == 0 ? m->settings.card1 : m->settings.card2;
  // Bit j set means that block j is in use; the low 15 bits drive both the count and the row of
  // squares.
  const uint16_t mask = launcher_model_memcard_blocks_used(m, slot);

  float b = 108.0f;
  // The factor 1.1081 is the inverse of the 0.902439 aspect below, so the image aims at half the
  // tile's width. At T_w 276 that is about 153 high, if the height left after reserving 110 allows
  // it.
  if (fill) b = std::clamp(std::min(T_w * 0.5f * 1.1081f, ImGui::GetContentRegionAvail().y - 110.0f), 92.0f, 200.0f);
  const LauncherTexture& card = views().memcard;
  const float left = ImGui::GetCursorPosX();
  const float top = ImGui::GetCursorPosY();
  float img_w = b * 0.902439f;
  if (card.id && card.height > 0) {
    img_w = b * (float)card.width / (float)card.height;
    ImGui::Image((ImTextureID)(intptr_t)card.id, ImVec2(img_w, b));
  } else {
    ImGui::Dummy(ImVec2(img_w, b));
  }
  const float after_img = ImGui::GetCursorPosY();
  ImGui::SetCursorPos(ImVec2(left + img_w + 14.0f, top));
  // The checkbox flips only this copy; the model is changed through the toggle call. The rest of
  // the tile still uses the earlier enabled value, so its colours follow on a later frame.
  bool on = enabled;
  if (ImGui::Checkbox(T("Enabled"), &on)) launcher_model_toggle_memcard(m, slot);
  // ImGui has already added its item spacing after the checkbox. Subtracting it makes the gap
  // exactly 10 pixels whatever the style says.
  ImGui::SetCursorPos(ImVec2(left + img_w + 14.0f, ImGui::GetCursorPosY() + 10.0f - ImGui::GetStyle().ItemSpacing.y));
  char name[40];
  const char* part = last_component(path);
  if (part[0])
    std::snprintf(name, sizeof name, "%s", part);
  else
    std::snprintf(name, sizeof name, "%s %d", T("Memory Card"), slot + 1);
  text_in(enabled ? t->accent : t->text_muted, name);
  ImGui::SetCursorPos(ImVec2(left + img_w + 14.0f, ImGui::GetCursorPosY() + 6.0f - ImGui::GetStyle().ItemSpacing.y));
  char used[16];
  // Bit 15 is masked off so that the count cannot exceed 15. A mask of 0x8007 shows "3 / 15".
  std::snprintf(used, sizeof used, "%d / 15", __builtin_popcount(mask & 0x7FFFu));
  text_in(t->text_muted, used);

  // The text column may end above or below the image, so the squares start under whichever reaches
  // further down.
  ImGui::SetCursorPos(ImVec2(left, std::max(after_img, ImGui::GetCursorPosY()) + 14.0f));
  // This only dims the squares and buttons. Browse and New still respond while the card is
  // disabled, so a card can be picked before enabling it.
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * (enabled ? 1.0f : 0.4f));
  // Fifteen squares have 14 gaps of 4 pixels, hence the 56. A width of 276 gives squares of about
  // 14.7, while 400 would give 22.9 and is held to 18.
  const float q = std::min((T_w - 56.0f) / 15.0f, 18.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (int j = 0; j < 15; j++) {
    const ImVec2 a(p.x + (float)j * (q + 4.0f), p.y), c(a.x + q, a.y + q);
    dl->AddRectFilled(a, c, u32((mask >> j) & 1u ? t->accent : t->control_bg), 3.0f);
    dl->AddRect(a, c, u32(t->border), 3.0f, 0, 1.0f);
  }
  ImGui::Dummy(ImVec2(15.0f * q + 56.0f, std::max(q, 1.0f)));
  // In fill mode the spacer takes all the remaining height but the 32 of the buttons, which pushes
  // them to the bottom edge, with at least 16 pixels kept above them.
  ImGui::Dummy(ImVec2(0, fill ? std::max(16.0f, ImGui::GetContentRegionAvail().y - 32.0f) : 16.0f));
  const float bw = (T_w - g) * 0.5f;
  if (ImGui::Button(T("Browse"), ImVec2(bw, 32))) {
    g_pick_buf[0] = '\0';
    if (launcher_pick_file(T("Select memory card image"), kCardPatterns, 3, T("PS1 memory card (.mcd .mcr .mc)"),
                           g_pick_buf, sizeof g_pick_buf) == 1)
      launcher_model_set_memcard_path(m, slot, g_pick_buf);
  }
  ImGui::SameLine(0, g);
  if (ImGui::Button(T("New"), ImVec2(bw, 32))) {
    g_pick_buf[0] = '\0';
    if (launcher_pick_save_file(T("Create new memory card"), kCardPatterns, 3, T("PS1 memory card (.mcd)"), g_pick_buf,
                                sizeof g_pick_buf) == 1)
      launcher_model_new_memcard(m, slot, g_pick_buf);
  }
  ImGui::PopStyleVar();
}

}  // namespace

void panel_save_draw(LauncherModel* m, const LauncherTheme* t) {
  RouterState& rs = router();
  // The first save_slots value selects the memory card layout, and the second gives the number of
  // cards, with anything but 1 or 2 read as 2. Other profiles get the password and battery save
  // rows.
  if (m->profile && m->profile->save_slots[0] == 2) {
    const int n = m->profile->save_slots[1] == 1 || m->profile->save_slots[1] == 2 ? m->profile->save_slots[1] : 2;
    const float g = t->gap_sm;
    const float W = ImGui::GetContentRegionAvail().x;
    // k tiles need k tile widths and k - 1 gaps, so one gap is added to W before dividing. With a
    // gap of 8 and tiles of 300, W 620 gives 2 columns and W 600 gives 1. The result stays between
    // 1 and n.
    auto columns_for = [&](float tile) { return std::min(n, std::max(1, (int)std::floor((W + g) / (g + tile)))); };
    int cols = columns_for(300.0f);
    // A panel too narrow for one full tile shrinks the tile to its own width, so it does not run
    // over the edge.
    const float tile_w = cols == 1 && W < 300.0f ? W : 300.0f;
    cols = columns_for(tile_w);
    const bool fill = rs.save_fill_h && ImGui::GetContentRegionAvail().y > 180.0f;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    for (int i = 0; i < n; i++) {
      if (i % cols != 0)
        ImGui::SameLine(0, g);
      else if (i > 0)
        ImGui::Dummy(ImVec2(0, g));
      char outer[16], inner[16];
      std::snprintf(outer, sizeof outer, "mcc%d", i);
      std::snprintf(inner, sizeof inner, "mcp%d", i);
      const float h = fill ? ImGui::GetContentRegionAvail().y : 0.0f;
      ImGui::BeginChild(outer, ImVec2(tile_w, h), fill ? ImGuiChildFlags_None : ImGuiChildFlags_AutoResizeY);
      const ImGuiChildFlags inner_flags = ImGuiChildFlags_Borders | (fill ? 0 : ImGuiChildFlags_AutoResizeY);
      const ImGuiWindowFlags inner_win = fill ? ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse : 0;
      if (ImGui::BeginChild(inner, ImVec2(tile_w, fill ? ImGui::GetContentRegionAvail().y : 0.0f), inner_flags,
                            inner_win))
        draw_memcard_slot(m, t, i, fill);
      ImGui::EndChild();
      ImGui::EndChild();
    }
    ImGui::PopStyleColor();
    // The fill request lasts for one draw. Whoever wants the stretched layout has to set it again
    // before the next frame.
    rs.save_fill_h = false;
    return;
  }
  if (ImGui::BeginChild("save", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    eyebrow("SAVES");
    draw_save_row(m, t);
  }
  ImGui::EndChild();
}

// ---- Transfer Pak ------------------------------------------------------------------------------------

int& tpak_open_request() {
  // Holds the port whose cartridge dialog was asked for, or -1 while there is no request.
  // Returning a reference lets the tiles write it and other code read or clear it.
  static int s = -1;
  return s;
}

void draw_tpak_tile(LauncherModel* m, const LauncherTheme* t, int port) {
  char head[32];
  std::snprintf(head, sizeof head, "TRANSFER PAK %d", port + 1);
  eyebrow(head);
  const char* rom = m->settings.tpak_rom[port];
  const bool has_cart = rom[0] != 0;
  const TpakView v = tpak_view(m, port);
  const bool valid = m->tpak_verdict_valid[port] != 0;
  // The kind is used as an index into the cartridge pictures, so an empty port, an invalid verdict
  // or a kind outside 1 to 4 falls back to picture 0.
  const int k = has_cart && valid && v.kind >= 1 && v.kind <= 4 ? v.kind : 0;
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorPos();
  image_fit_centered(views().cart[k], 60.0f, 66.0f, w);
  // Going back to the saved position lays the invisible button over the picture, which makes the
  // picture clickable. The width is kept at 1 or more because ImGui does not accept a zero-sized
  // invisible button.
  ImGui::SetCursorPos(at);
  if (ImGui::InvisibleButton("cart_hit", ImVec2(std::max(w, 1.0f), 66.0f))) tpak_open_request() = port;
  // Falls back from the verdict's title to the file name, so a cartridge that was not identified
  // still shows which file is inserted.
  const char* name = !has_cart ? T("Empty") : valid && v.title[0] ? v.title : last_component(rom);
  const float nw = ImGui::CalcTextSize(name).x;
  if (w > nw) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - nw) * 0.5f);
  text_in(has_cart ? t->text : t->text_muted, name);
  ImGui::Dummy(ImVec2(0, 4));
  if (ImGui::Button(T(has_cart ? "Configure" : "Insert..."), ImVec2(w, 28))) tpak_open_request() = port;
}

void panel_tpak_draw(LauncherModel* m, const LauncherTheme* t) {
  const int n = std::min(m->tpak_controller_count, 4);
  if (n < 1) return;
  const float g = t->gap_sm;
  // The gaps are taken off before dividing. With 824 available, a gap of 8 and 4 ports, each tile
  // is (824 - 24) / 4 = 200 wide.
  const float tile = (ImGui::GetContentRegionAvail().x - (float)(n - 1) * g) / (float)n;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  for (int i = 0; i < n; i++) {
    if (i > 0) ImGui::SameLine(0, g);
    ImGui::BeginChild(kCid[i], ImVec2(tile, 0), ImGuiChildFlags_AutoResizeY);
    // The transparent background is meant for the outer child only. It is popped here so that the
    // bordered inner child gets the normal one.
    ImGui::PopStyleColor();
    if (ImGui::BeginChild(kPid[i], ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY))
      draw_tpak_tile(m, t, i);
    ImGui::EndChild();
    // Pushed again before the outer EndChild so that the colour stack is as deep as it was at
    // BeginChild. It also serves the next tile's outer child, and the last push is popped after
    // the loop.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::EndChild();
  }
  ImGui::PopStyleColor();
}

}  // namespace vor_launcher

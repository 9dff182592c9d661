// The in-game settings overlay drawn with Dear ImGui inside the host's UI
// frame: a centred window over the darkened display with the section list,
// the chosen section's items and their values, - and + buttons for ranges,
// a text field for text items, the hint line and "Resume". A keyboard-and-
// pad layout and a touch layout; the theme is the launcher's for the
// overlay's platform key. No state of its own: the selection, the text
// being edited and the status live in the overlay.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/recomp_launcher.h"
#include "launcher/recomp_runtime_ui.h"
#include "launcher/recomp_runtime_ui_internal.h"

namespace {

// alpha multiplies the theme colour's own alpha instead of replacing it, so a theme colour of
// alpha 0.5 drawn with 0.65 ends at 0.325.
ImVec4 colour(const float (&c)[4], float alpha = 1.0f) { return ImVec4(c[0], c[1], c[2], c[3] * alpha); }
ImU32 packed(const float (&c)[4], float alpha = 1.0f) { return ImGui::ColorConvertFloat4ToU32(colour(c, alpha)); }

// Sizes of one frame, in pixels.
struct Layout {
  bool touch;
  float margin;
  ImVec2 largest;
  float padding, spacing, window_rounding, rounding;
  float section_row;
  // Compared with the window's width, not the display's: from this width up, sections and items
  // stand side by side; below it they take turns in one column.
  float two_columns_from;
  float section_column;  // computed once the window's width is known
};

// The pointer layout has fixed sizes; the touch layout scales with the display's shorter side. q
// is the touch row height over the base height of 44: at 1920 x 1080, 0.085 x 1080 = 91.8 is
// raised to 92, so q is about 2.09, the rows are 92 high and the margin is 27.
Layout layout_for(bool touch, ImVec2 display) {
  const float o = std::min(display.x, display.y);
  // Both returns fill Layout by position, so a field added or moved in the struct has to be added
  // or moved in both lists as well.
  if (!touch) return {false, 24, ImVec2(780, 680), 24, 8, 14, 6, 44, 640, 190};
  const float q = std::clamp(0.085f * o, 92.0f, 124.0f) / 44.0f;
  return {true, std::max(0.025f * o, 20.0f), display, 24 * q, 8 * q, 14 * q, 6 * q, 44 * q, 900, 0};
}

// recomp_runtime_ui_adjust_current takes no item and works on the chosen one, so a click handler
// has to call this first or the change would land on the row chosen before.
void choose_item(RecompRuntimeUi* ui, size_t n) {
  ui->chosen_item = n;
  ui->in_section = 1;
}

// Pointer and keys share one selection: a section chosen by the pointer
// starts at its first item, as entering it does.
void choose_section(RecompRuntimeUi* ui, size_t section) {
  // Hovering calls this on every frame the pointer rests on a section; without the early return
  // the chosen item would be set back to the first one each time.
  if (ui->chosen_section == section) return;
  ui->chosen_section = section;
  ui->chosen_item = 0;
}

// enter is true in the one-column layout, where a click has to replace the list with the section's
// items. With two columns the items are already beside the list, so choosing is enough. The index
// as ID keeps rows with equal names apart.
void draw_sections(RecompRuntimeUi* ui, const LauncherTheme& th, bool enter) {
  for (size_t i = 0; i < ui->section_count; i++) {
    ImGui::PushID((int)i);
    if (ImGui::Selectable(ui->sections[i], ui->chosen_section == i, 0, ImVec2(0, th.row_height))) {
      choose_section(ui, i);
      if (enter) recomp_runtime_ui_enter_section(ui, i);
    }
    if (ImGui::IsItemHovered()) choose_section(ui, i);
    ImGui::PopID();
  }
}

// The text field of the text item being edited, over its row.
void draw_text_field(RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, const LauncherTheme& th, bool touch,
                     ImVec2 row, float row_w, float h) {
  // A touch row of 1000 pixels gives a field 420 wide; the limits keep it usable on narrow rows
  // and stop it covering the label on wide ones.
  const float width = touch ? std::clamp(0.42f * row_w, 240.0f, 520.0f) : 200.0f;
  const float frame_h = ImGui::GetFrameHeight();
  const float f = touch ? std::max(0.72f * h, frame_h) : frame_h;
  ImGui::SetCursorScreenPos(ImVec2(row.x + row_w - th.gap_md - width, row.y + (h - f) * 0.5f));
  // Focus goes to the next widget submitted, so this must stay ahead of the InputText. It is
  // requested just while no item is active, which lets the field take the keyboard without a click
  // and does not restart an edit in progress.
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(width);
  // A text field's height is its font size plus twice the vertical padding, so the padding is
  // derived from the wanted height: 66 with a 40-pixel font gives 13.
  const float pad_y = std::max(0.0f, (f - ImGui::GetFontSize()) * 0.5f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
  const bool entered = ImGui::InputText("##edit", ui->text, sizeof ui->text,
                                        ImGuiInputTextFlags_AutoSelectAll | ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::PopStyleVar();
  // Enter ends the field's activity too, so it is tested before the deactivation branch; the other
  // way round the text would be dropped. Editing ends whether or not the host accepts the text.
  if (entered) {
    recomp_runtime_ui_commit_text(ui, item, ui->text);
    ui->text_input = 0;
  } else if (ImGui::IsItemDeactivated()) {
    // Escape, or another item took the field's activity: nothing is stored.
    ui->text_input = 0;
  }
}

// Each row is one Selectable across the full width; label, value and description are painted over
// it through the draw list, which moves no cursor and adds no items. The buttons or the text field
// are then placed on top, and the cursor is put back below the row.
void draw_items(RecompRuntimeUi* ui, const LauncherTheme& th, bool touch) {
  const size_t count = recomp_runtime_ui_section_item_count(ui, ui->chosen_section);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float line_h = ImGui::GetTextLineHeight();
  for (size_t n = 0; n < count; n++) {
    const RecompRuntimeUiItem* item = recomp_runtime_ui_section_item(ui, ui->chosen_section, n);
    if (!item) break;
    ImGui::PushID((int)n);
    const bool enabled = recomp_runtime_ui_item_enabled(ui, item) != 0;
    const bool focused = ui->in_section && ui->chosen_item == n;
    const bool is_range = item->kind == RECOMP_RUNTIME_UI_RANGE;
    const bool is_text = item->kind == RECOMP_RUNTIME_UI_TEXT;
    const bool has_description = item->description && item->description[0];
    char value[128];
    // Read before the row handles its clicks, so a value changed in this frame is shown from the
    // next one.
    vor_runtime_ui::imgui_value_text(ui, *item, value, sizeof value);

    // enabled is read once per row and reused for EndDisabled, so the pair stays matched even if a
    // change made in between alters what the host reports.
    if (!enabled) ImGui::BeginDisabled();
    const float h = th.row_height + (has_description ? th.gap_sm : 0.0f);
    const float bw = touch ? std::max(0.9f * h, 76.0f) : 38.0f;
    const float gap = touch ? 12.0f : 6.0f;
    // Space kept free at the right edge for the two buttons, so that a range's value ends to the
    // left of them.
    const float reserve = is_range ? 2 * bw + gap + th.gap_sm : 0.0f;
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float row_w = ImGui::GetContentRegionAvail().x;
    // Overlap is allowed for ranges and texts because the row covers the area where their buttons
    // or field come later; otherwise it would take their clicks.
    if (ImGui::Selectable("##setting", focused, is_range || is_text ? ImGuiSelectableFlags_AllowOverlap : 0,
                          ImVec2(0, h))) {
      choose_item(ui, n);
      // Clicking a range's row merely selects it, since its value moves through the - and +
      // buttons; for the other kinds the click activates the item.
      if (!is_range) recomp_runtime_ui_adjust_current(ui, +1, 1, 0);
    }
    // Disabled rows can be chosen by hovering too, although they ignore clicks.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) choose_item(ui, n);
    const ImVec2 after = ImGui::GetCursorScreenPos();

    // Tests the selection again instead of using focused, which was taken before this row's click
    // and hover could change it.
    const bool editing = enabled && ui->in_section && ui->chosen_item == n && is_text && ui->text_input;
    dl->AddText(ImVec2(row.x + th.gap_md, row.y + th.gap_sm),
                enabled ? packed(th.text) : packed(th.text_muted, 0.65f), item->label ? item->label : "");
    if (!editing) {
      const float vw = ImGui::CalcTextSize(value).x;
      dl->AddText(ImVec2(row.x + row_w - th.gap_md - reserve - vw, row.y + th.gap_sm),
                  enabled && focused ? packed(th.link) : packed(th.text_muted), value);
    }
    if (has_description)
      dl->AddText(ImVec2(row.x + th.gap_md, row.y + th.gap_sm + line_h + 2), packed(th.text_muted),
                  item->description);

    if (editing) draw_text_field(ui, item, th, touch, row, row_w, h);
    if (is_range && enabled) {
      const float frame_h = ImGui::GetFrameHeight();
      const float bh = touch ? std::max(0.72f * h, frame_h) : frame_h;
      const float by = row.y + (h - bh) * 0.5f;
      // Worked from the right edge: with a row of 500, gap_sm 8, buttons of 38 and a gap of 6, "-"
      // starts at 410 and "+" at 454, ending at 492.
      const float minus_x = row.x + row_w - th.gap_sm - 2 * bw - gap;
      ImGui::SetCursorScreenPos(ImVec2(minus_x, by));
      if (ImGui::Button("-", ImVec2(bw, bh))) {
        choose_item(ui, n);
        recomp_runtime_ui_adjust_current(ui, -1, 1, 0);
      }
      ImGui::SetCursorScreenPos(ImVec2(minus_x + bw + gap, by));
      if (ImGui::Button("+", ImVec2(bw, bh))) {
        choose_item(ui, n);
        recomp_runtime_ui_adjust_current(ui, +1, 1, 0);
      }
    }
    // Back to the line after the row; set directly, as the row's own item
    // already accounts for the space (the library reports a cursor moved
    // with nothing submitted after it).
    ImGui::GetCurrentWindow()->DC.CursorPos = after;
    if (!enabled) ImGui::EndDisabled();
    ImGui::PopID();
  }
}

}  // namespace

namespace vor_runtime_ui {

// cap must be at least 1, as out[0] is read back for texts; longer results are cut to fit. A
// choice without labels falls through to the plain number, while a value that matches no label
// reads "Unavailable", like a failed read.
void imgui_value_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem& item, char* out, size_t cap) {
  if (item.kind == RECOMP_RUNTIME_UI_TEXT) {
    recomp_runtime_ui_current_text(ui, &item, out, cap);
    if (!out[0]) std::snprintf(out, cap, "(not set)");
    return;
  }
  if (item.kind == RECOMP_RUNTIME_UI_ACTION) {
    std::snprintf(out, cap, "OPEN");
    return;
  }
  int v = 0;
  if (!recomp_runtime_ui_current_value(ui, &item, &v)) {
    std::snprintf(out, cap, "Unavailable");
  } else if (item.kind == RECOMP_RUNTIME_UI_CHOICE && item.choice_labels) {
    const char* label = vor_runtime_ui::choice_label(item, v);
    std::snprintf(out, cap, "%s", label ? label : "Unavailable");
  } else if (item.kind == RECOMP_RUNTIME_UI_TOGGLE) {
    std::snprintf(out, cap, "%s", v ? "On" : "Off");
  } else if (item.id && std::strcmp(item.id, "input.gyro_sensitivity") == 0) {
    // This item's value is in hundredths: 150 is shown as "1.50x".
    std::snprintf(out, cap, "%.2fx", v / 100.0);
  } else {
    std::snprintf(out, cap, "%d", v);
  }
}

}  // namespace vor_runtime_ui

extern "C" void recomp_runtime_ui_render_imgui(RecompRuntimeUi* ui) {
  // The context test has to precede GetIO, which needs a current context.
  if (!ui || !ui->open || !ImGui::GetCurrentContext()) return;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (!(display.x > 0) || !(display.y > 0)) return;
  const bool touch = (ui->config.layout_flags & RECOMP_RUNTIME_UI_LAYOUT_TOUCH) != 0;

  LauncherTheme th{};
  launcher_theme_for_platform(ui->config.platform_key, &th);
  Layout lay = layout_for(touch, display);
  if (touch) {
    // Recovers the touch scale from the padding, which layout_for set to 24 x q, so the theme's
    // gaps and rows grow in step with the layout.
    const float q = lay.padding / 24.0f;
    th.gap_sm = 8 * q, th.gap_md = 16 * q, th.gap_lg = 24 * q;
    th.radius_small = 6 * q, th.radius_large = 14 * q, th.row_height = 44 * q;
  }

  // The background list is drawn behind all Dear ImGui windows, so this darkens the picture below
  // but not the overlay's own window.
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), display, IM_COL32(0, 0, 0, 150));
  // On a 1920 x 1080 display the pointer layout reaches its limit of 780 x 680; touch is held back
  // by its margins alone, giving 1866 x 1026.
  const ImVec2 size(std::min(display.x - 2 * lay.margin, lay.largest.x),
                    std::min(display.y - 2 * lay.margin, lay.largest.y));
  if (touch) lay.section_column = std::clamp(0.2f * size.x, 280.0f, 520.0f);
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);

  const ImGuiStyle& style = ImGui::GetStyle();
  const float bars = touch ? std::max(1.5f * lay.padding, 30.0f) : style.ScrollbarSize;
  const float grab = touch ? std::max(1.5f * lay.padding, 30.0f) : style.GrabMinSize;
  // Seven variables and eleven colours are pushed from here on; the counts popped at the end must
  // follow any change, or the host's style is left altered.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, lay.window_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, lay.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, lay.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(lay.padding, lay.padding));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(lay.spacing, lay.spacing));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, bars);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, grab);
  ImGui::PushStyleColor(ImGuiCol_Text, colour(th.text));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, colour(th.text_muted));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(th.window_bg, 0.98f));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, colour(th.panel_bg, 0.96f));
  ImGui::PushStyleColor(ImGuiCol_Border, colour(th.border));
  ImGui::PushStyleColor(ImGuiCol_Button, colour(th.control_bg));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour(th.control_hover));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour(th.accent_deep));
  ImGui::PushStyleColor(ImGuiCol_Header, colour(th.control_hover));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, colour(th.surface_high));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, colour(th.accent_deep));

  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoSavedSettings;
  // Touch text is about 3.6 % of the display's shorter side. The library
  // scales each window's text on its own, so the children get it too.
  float font_scale = 1.0f;
  if (touch) {
    // With a shorter side of 1080 the target is 38.88 pixels, so a base size of 20 is scaled by
    // 1.944. The scale never goes below 1, and a base of 0 leaves it at 1.
    const float target = std::clamp(0.036f * std::min(display.x, display.y), 34.0f, 48.0f);
    const float base = style.FontSizeBase * style.FontScaleMain * style.FontScaleDpi;
    if (base > 0) font_scale = std::clamp(target / base, 1.0f, 4.0f);
  }
  auto begin_child = [&](const char* id, ImVec2 child_size) {
    ImGui::BeginChild(id, child_size, ImGuiChildFlags_Borders);
    if (touch) ImGui::SetWindowFontScale(font_scale);
  };
  if (ImGui::Begin("##recomp-runtime-ui", nullptr, flags)) {
    if (touch) ImGui::SetWindowFontScale(font_scale);

    // Header.
    ImGui::TextColored(colour(th.link), "%s", ui->config.title ? ui->config.title : "Settings");
    const char* subtitle = ui->config.subtitle;
    if (subtitle && subtitle[0]) {
      ImGui::SameLine();
      ImGui::SetCursorPosX(ImGui::GetWindowWidth() - lay.padding - ImGui::CalcTextSize(subtitle).x);
      ImGui::TextDisabled("%s", subtitle);
    }
    ImGui::Separator();

    // Body, above the footer's reserve.
    const float button_h = touch ? std::max(0.82f * lay.section_row, ImGui::GetFrameHeight()) : 0.0f;
    // Height kept for the footer; without it the body would take all the space and push the hint
    // and "Resume" out of a window that has no scrollbar.
    const float reserve = touch ? 2 * lay.spacing + button_h : ImGui::GetTextLineHeightWithSpacing() + lay.padding + 2;
    const float body_h = ImGui::GetContentRegionAvail().y - reserve;
    const char* section_name = vor_runtime_ui::chosen_section_name(ui);
    // In the pointer layout a display 688 wide, less two margins of 24, is the narrowest to get
    // two columns.
    if (size.x >= lay.two_columns_from) {
      begin_child("##sections", ImVec2(lay.section_column, body_h));
      draw_sections(ui, th, false);
      ImGui::EndChild();
      ImGui::SameLine();
      begin_child("##items", ImVec2(0, body_h));
      if (section_name) {
        ImGui::TextColored(colour(th.link), "%s", section_name);
        ImGui::Separator();
        draw_items(ui, th, touch);
      }
      ImGui::EndChild();
    } else {
      begin_child("##content", ImVec2(0, body_h));
      // in_section decides which page the single column shows, so entering or leaving a section
      // changes the page from the next frame.
      if (!ui->in_section) {
        draw_sections(ui, th, true);
      } else {
        if (ImGui::SmallButton("< Back")) recomp_runtime_ui_leave_section(ui);
        ImGui::SameLine();
        ImGui::TextColored(colour(th.link), "%s", section_name ? section_name : "");
        ImGui::Separator();
        draw_items(ui, th, touch);
      }
      ImGui::EndChild();
    }

    // Footer: the hint, the status and "Resume".
    ImGui::Separator();
    if (touch)
      ImGui::TextDisabled("Tap a section or setting");
    else
      ImGui::TextDisabled("%s  Select    %s  Back    D-pad / Arrows  Navigate",
                          ui->config.confirm_name ? ui->config.confirm_name : "Select",
                          ui->config.back_name ? ui->config.back_name : "Back");
    if (ui->status_timer > 0 && ui->status_text) {
      ImGui::SameLine();
      ImGui::TextColored(colour(th.link), "%s", ui->status_text);
      // Counted in frames drawn, not in time: 90 frames last 1.5 seconds at 60 frames per second.
      ui->status_timer--;
    }
    ImGui::SameLine();
    float resume_w = 2 * lay.padding + ImGui::CalcTextSize("Resume").x;
    if (touch) resume_w = std::max(resume_w, 320.0f);
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - lay.padding - resume_w);
    // The last use of ui in this function; the calls below work on the library's state alone and
    // still have to run after closing.
    if (ImGui::Button("Resume", ImVec2(resume_w, button_h))) recomp_runtime_ui_close(ui);
  }
  // Needed whatever Begin returned, hence outside the if.
  ImGui::End();
  ImGui::PopStyleColor(11);
  ImGui::PopStyleVar(7);
}

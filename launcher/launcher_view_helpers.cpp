// The drawing helpers the launcher's pages share: section headings,
// settings labels, marks, key/value rows, fitted images and text shortened
// at its left end.
#include "launcher/launcher_view_helpers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_views.h"
#include "launcher/recomp_launcher.h"

namespace vor_launcher {
namespace {

// Draws small pieces of the launcher's pages at the current ImGui cursor. Colours come from the
// theme passed in or the one in the shared view resources, and from ImGui's own style when neither
// is set. Shapes put straight into the window's draw list do not move the cursor, so helpers that
// draw that way end with a Dummy item that claims the space. Labels go through the translation
// lookup, while values and shortened text are used as given.
constexpr const char* kEllipsis = "\xE2\x80\xA6";

ImU32 u32(const float (&c)[4]) { return ImGui::GetColorU32(ImVec4(c[0], c[1], c[2], c[3])); }

// The result is still null while the shared resources hold no theme, so callers test it before
// reading a colour.
const LauncherTheme* theme_or(const LauncherTheme* theme) { return theme ? theme : views().th; }

// The byte length of the UTF-8 character starting at s (1 for a stray byte).
size_t char_length(const char* s) {
  const unsigned char c = (unsigned char)s[0];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // The terminating NUL is not a continuation byte, so a sequence cut off by the end of the string
  // returns 1 here and nothing past the terminator is read.
  for (size_t i = 1; i < n; i++)
    if (((unsigned char)s[i] & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

void eyebrow(const char* text) {
  const LauncherTheme* t = views().th;
  const char* s = launcher_i18n_text(text);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float line = ImGui::GetTextLineHeight();
  const ImU32 col = t ? u32(t->link) : ImGui::GetColorU32(ImGuiCol_Text);
  dl->AddRectFilled(ImVec2(p.x, p.y + line * 0.12f), ImVec2(p.x + 3.0f, p.y + line * 0.9f), col, 1.5f);
  float x = p.x + 10.0f;
  // Goes byte by byte to put 2.2 pixels after each letter; a multi-byte character would be split,
  // so the translation has to stay plain ASCII.
  for (const char* c = s; *c; c++) {
    const char one[2] = {*c, '\0'};
    dl->AddText(ImVec2(x, p.y), col, one);
    x += ImGui::CalcTextSize(one).x + 2.2f;
  }
  ImGui::Dummy(ImVec2(x - p.x, line));
}

void row_label(const char* label, const LauncherTheme* theme, float column_x) {
  const LauncherTheme* t = theme_or(theme);
  // Taken before the label is drawn, because column_x counts from the label's left edge and not
  // from its end.
  const float start = ImGui::GetCursorPosX();
  ImGui::AlignTextToFramePadding();
  if (t) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(t->text_muted[0], t->text_muted[1], t->text_muted[2], t->text_muted[3]));
  ImGui::TextUnformatted(launcher_i18n_text(label));
  if (t) ImGui::PopStyleColor();
  // Without a theme, -1 makes SameLine use ImGui's own item spacing.
  if (column_x > 0.0f)
    ImGui::SameLine(start + column_x);
  else
    ImGui::SameLine(0.0f, t ? t->gap_md : -1.0f);
}

char* elide_left(const char* text, float max_width, char* buf, size_t capacity) {
  if (!buf || capacity == 0) return buf;
  const char* s = text ? text : "";
  if (ImGui::CalcTextSize(s).x <= max_width) {
    std::snprintf(buf, capacity, "%s", s);
    return buf;
  }
  char scratch[320];
  std::snprintf(scratch, sizeof scratch, "%s", kEllipsis);
  if (s[0] && s[char_length(s)]) {
    // Tails from the second character on, each a whole UTF-8 character.
    for (const char* tail = s + char_length(s); *tail; tail += char_length(tail)) {
      char candidate[320];
      std::snprintf(candidate, sizeof candidate, "%s%s", kEllipsis, tail);
      // Tails get shorter with each turn, so the first that fits is the longest: "abcd" tries
      // "bcd", "cd" and "d" behind the ellipsis. When none fits, scratch keeps the ellipsis alone.
      if (ImGui::CalcTextSize(candidate).x <= max_width) {
        std::memcpy(scratch, candidate, sizeof scratch);
        break;
      }
    }
  }
  std::snprintf(buf, capacity, "%s", scratch);
  return buf;
}

void state_mark(bool ok, const LauncherTheme* theme) {
  const LauncherTheme* t = theme_or(theme);
  const float s = ImGui::GetTextLineHeight();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The mark's points are fractions of the line height around this middle line: with s = 20 the
  // check runs from 3.2 right of x, down to (8, 5.2) and up to (16.8, -5.2).
  const float x = p.x, c = p.y + 0.5f * s;
  const ImU32 col = t ? u32(ok ? t->success : t->warning) : ImGui::GetColorU32(ImGuiCol_Text);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (ok) {
    const ImVec2 pts[3] = {ImVec2(x + 0.16f * s, c), ImVec2(x + 0.4f * s, c + 0.26f * s),
                           ImVec2(x + 0.84f * s, c - 0.26f * s)};
    dl->AddPolyline(pts, 3, col, ImDrawFlags_None, 2.0f);
  } else {
    dl->AddLine(ImVec2(x + 0.22f * s, c - 0.24f * s), ImVec2(x + 0.78f * s, c + 0.24f * s), col, 2.0f);
    dl->AddLine(ImVec2(x + 0.78f * s, c - 0.24f * s), ImVec2(x + 0.22f * s, c + 0.24f * s), col, 2.0f);
  }
  ImGui::Dummy(ImVec2(s, s));
}

void kv_row(const char* label, const char* value, const LauncherTheme* theme, bool show_mark, bool ok) {
  const LauncherTheme* t = theme_or(theme);
  // Needs an open table of at least three columns; the caller begins and ends it.
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  if (t) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(t->text_muted[0], t->text_muted[1], t->text_muted[2], t->text_muted[3]));
  ImGui::TextUnformatted(launcher_i18n_text(label));
  if (t) ImGui::PopStyleColor();
  ImGui::TableSetColumnIndex(1);
  ImGui::TextUnformatted(value ? value : "");
  ImGui::TableSetColumnIndex(2);
  if (show_mark) state_mark(ok, t);
}

void same_line_right(float width) {
  ImGui::SameLine();
  // With the cursor at 100, 300 pixels available and a width of 80 the item starts at 320. A width
  // of 350 would give 50, left of the cursor, so the cursor stays.
  const float x = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - width;
  if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
}

void image_fit_centered(const LauncherTexture& tex, float max_w, float max_h, float avail_w) {
  const bool usable = tex.id != 0 && tex.width >= 1 && tex.height >= 1;
  float w = max_w, h = max_h;
  if (usable) {
    // The smaller ratio keeps both sides inside the box: a 400 x 200 texture in 100 x 100 scales
    // by 0.25 to 100 x 50. Smaller textures are enlarged by the same rule.
    const float scale = std::min(max_w / (float)tex.width, max_h / (float)tex.height);
    w = scale * (float)tex.width;
    h = scale * (float)tex.height;
  }
  if (avail_w - w > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail_w - w) * 0.5f);
  if (usable)
    ImGui::Image((ImTextureID)(intptr_t)tex.id, ImVec2(w, h));
  else
    ImGui::Dummy(ImVec2(max_w, max_h));
}

}  // namespace vor_launcher

// Country codes drawn as flags: the pair's regional indicators when the
// flag sheet has it or the colour renderer can draw it, else "[XY]" dimmed.
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_views.h"
#include "launcher/recomp_emoji.h"

namespace vor_launcher {

int country_flag_text(const char* code, char* out, size_t capacity) {
  if (!out || capacity < 16) return 0;
  out[0] = '\0';
  if (!code || std::strlen(code) != 2) return 0;
  char up[2];
  for (int i = 0; i < 2; i++) {
    char c = code[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return 0;
    up[i] = c;
  }
  const bool renderer = recomp_emoji_backend_available() && std::strcmp(recomp_emoji_backend_name(), "directwrite") != 0;
  if (recomp_emoji_flags_has(up[0], up[1]) || renderer) {
    // U+1F1E6 + letter: F0 9F 87 (A6 + letter).
    for (int i = 0; i < 2; i++) {
      out[i * 4] = (char)0xF0, out[i * 4 + 1] = (char)0x9F, out[i * 4 + 2] = (char)0x87;
      out[i * 4 + 3] = (char)(0xA6 + (up[i] - 'A'));
    }
    out[8] = '\0';
    return 1;
  }
  std::snprintf(out, capacity, "[%c%c]", up[0], up[1]);
  return 2;
}

void np_draw_country_flag(const LauncherTheme* theme, const char* code) {
  char text[16];
  const int kind = country_flag_text(code, text, sizeof text);
  if (kind == 0) return;
  if (kind == 1) {
    char shown[32];
    emoji_display(text, shown, sizeof shown);
    ImGui::TextUnformatted(shown);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%c%c", code[0] & ~0x20, code[1] & ~0x20);
  } else if (theme) {
    const float* c = theme->text_muted;
    ImGui::TextColored(ImVec4(c[0], c[1], c[2], c[3]), "%s", text);
  } else {
    ImGui::TextUnformatted(text);
  }
  ImGui::SameLine(0, 6.0f);
}

}  // namespace vor_launcher

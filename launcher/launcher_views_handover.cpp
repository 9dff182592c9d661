// Hand-over points of the launcher's views: the pages and panels that arrive
// later each have their one drawing function here, drawing nothing until
// then (a page whose panels are all absent shows an empty body). Also the
// controller view's automatic mapping (never running without that view).
#include "imgui.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"

namespace vor_launcher {

void panel_controller_draw(LauncherModel*, const LauncherTheme*) {}
void panel_audio_draw(LauncherModel*, const LauncherTheme*) {}
void panel_input_draw(LauncherModel*, const LauncherTheme*) {}
void panel_system_draw(LauncherModel*, const LauncherTheme*) {}
void panel_solar_draw(LauncherModel*, const LauncherTheme*) {}
void panel_hotkeys_draw(LauncherModel*, const LauncherTheme*) {}
void panel_controller_config_draw(LauncherModel*, const LauncherTheme*) {}

// The Settings page shows its video column (the panels of the right column
// arrive with the page's own layout).
void draw_settings_page(LauncherModel* m, const LauncherTheme* t) {
  if (!m->profile) return;
  const LauncherPanelDef* video = launcher_panel_lookup(m->profile->panels_settings, "video", m);
  if (!video || !video->draw) return;
  const float c = (ImGui::GetContentRegionAvail().x - t->gap_md) * 0.5f;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("set_l", ImVec2(c, video_panel_optional(m) ? 0.0f : 240.0f),
                    video_panel_optional(m) ? ImGuiChildFlags_AutoResizeY : ImGuiChildFlags_None);
  video->draw(m, t);
  ImGui::EndChild();
  ImGui::PopStyleColor();
}
void draw_assist_page(LauncherModel*, const LauncherTheme*) {}
void draw_credits_page(LauncherModel*, const LauncherTheme*) {}
void draw_lobby(LauncherModel*, const LauncherTheme*) {}
void draw_lobby_footer(LauncherModel*, const LauncherTheme*) {}
void draw_setup_wizard(LauncherModel*, const LauncherTheme*) {}

bool automap_idle() { return true; }

}  // namespace vor_launcher

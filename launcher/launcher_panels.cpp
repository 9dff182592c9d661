// The panel registry: the one table of the launcher's panels, the lookups
// the pages use, and the availability rules of the optional panels.
#include <cstring>

#include "launcher/launcher_panels.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_views.h"

namespace {

// Keeps a constant table in which each row pairs a panel's id and place with a draw function and,
// for the optional panels, a predicate over the model. A caller passes an id list and the model to
// launcher_panel_lookup, which finds the row by id and then asks its predicate. The predicates
// only read the model, so an answer can change as the model does. Rows are handed out as pointers
// into the table.
int avail_identity(const LauncherModel* m) { return m->offer_identity ? 1 : 0; }

// Memory cards (save kind 2) always; a battery save (kind 1) when the host
// names one.
int avail_save(const LauncherModel* m) {
  // Only the first save slot decides; without a profile the panel stays hidden.
  if (!m->profile) return 0;
  if (m->profile->save_slots[0] == 2) return 1;
  if (m->profile->save_slots[0] == 1) return m->sram_path && m->sram_path[0] ? 1 : 0;
  return 0;
}

int avail_tpak(const LauncherModel* m) { return m->tpak_controller_count > 0 ? 1 : 0; }

// One panel holds three switches, so a single available one is enough to show it.
int avail_input(const LauncherModel* m) {
  return launcher_model_multitap_available(m) || launcher_model_multitap_analog_available(m) ||
                 launcher_model_virtual_stylus_available(m)
             ? 1
             : 0;
}

int avail_system(const LauncherModel* m) { return m->offer_bios_choice ? 1 : 0; }

int avail_solar(const LauncherModel* m) { return m->offer_solar ? 1 : 0; }

using namespace vor_launcher;

// Keep the rows and LAUNCHER_PANEL_COUNT in step: an extra row fails to compile, while a missing
// one would leave a null id for launcher_panel_find to compare.
constexpr LauncherPanelDef kPanelRegistry[LAUNCHER_PANEL_COUNT] = {
    {"game", 0, 0, nullptr, panel_game_draw},
    {"controller", 0, 1, nullptr, panel_controller_draw},
    {"identity", 0, 1, avail_identity, panel_identity_draw},
    {"save", 0, 2, avail_save, panel_save_draw},
    {"tpak", 0, 2, avail_tpak, panel_tpak_draw},
    {"video", 1, 0, nullptr, panel_video_draw},
    {"audio", 1, 1, nullptr, panel_audio_draw},
    {"input", 1, 1, avail_input, panel_input_draw},
    {"system", 1, 1, avail_system, panel_system_draw},
    {"solar", 1, 1, avail_solar, panel_solar_draw},
    {"hotkeys", 1, 2, nullptr, panel_hotkeys_draw},
    {"controller_config", 2, 2, nullptr, panel_controller_config_draw},
};

}  // namespace

extern "C" {

const LauncherPanelDef* launcher_panels_all(void) { return kPanelRegistry; }

const LauncherPanelDef* launcher_panel_find(const char* id) {
  if (!id) return nullptr;
  for (const LauncherPanelDef& row : kPanelRegistry)
    if (std::strcmp(row.id, id) == 0) return &row;
  return nullptr;
}

int launcher_panel_available(const LauncherPanelDef* panel, const LauncherModel* model) {
  if (!panel) return 0;
  if (!panel->available) return 1;
  return panel->available(model) ? 1 : 0;
}

const LauncherPanelDef* launcher_panel_lookup(const char* const* list, const char* id, const LauncherModel* model) {
  if (!list || !id) return nullptr;
  for (; *list; list++) {
    if (std::strcmp(*list, id) != 0) continue;
    const LauncherPanelDef* row = launcher_panel_find(id);
    // The first match settles the answer. A listed id without a registry row arrives here as null,
    // which counts as unavailable.
    return launcher_panel_available(row, model) ? row : nullptr;
  }
  return nullptr;
}

const char* launcher_backend_name(void) { return "Dear ImGui"; }

}  // extern "C"

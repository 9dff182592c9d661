// The panel registry (rows, exact lookups, availability, the profile-list
// lookup) and the asset path rule.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstring>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"

namespace {

// These tests check the launcher's panel table, the rules that decide whether a model may show a
// panel, how asset paths are resolved, and the short names of gamepad buttons. A panel found by id
// is compared by address with its row, so a lookup has to return a pointer into the table and not
// a copy. A profile's list names panels by id, and a lookup joins that list, the table and the
// state of the model. The path test changes an asset base that outlives it, so it has to undo that
// at its end.
TEST(LauncherPanels, the_registry_has_its_twelve_rows_and_finds_ids_exactly) {
  const LauncherPanelDef* all = launcher_panels_all();
  const char* ids[LAUNCHER_PANEL_COUNT] = {"game",  "controller", "identity", "save",   "tpak",    "video",
                                           "audio", "input",      "system",   "solar", "hotkeys", "controller_config"};
  const int pages[LAUNCHER_PANEL_COUNT] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2};
  // Ids and pages are matched by row number: row 5 must be video on page 1, row 11
  // controller_config on page 2. Moving a panel means changing both arrays in step.
  for (int i = 0; i < LAUNCHER_PANEL_COUNT; i++) {
    EXPECT_STREQ(all[i].id, ids[i]);
    EXPECT_EQ(all[i].page, pages[i]) << ids[i];
    EXPECT_NE(all[i].draw, nullptr) << ids[i];
    EXPECT_EQ(launcher_panel_find(ids[i]), &all[i]);
  }
  EXPECT_EQ(launcher_panel_find("Game"), nullptr) << "case-sensitive";
  // One of these ids is the start of the other, so a lookup that compared only a prefix could
  // return the wrong row.
  EXPECT_EQ(launcher_panel_find("controller")->page, 0);
  EXPECT_EQ(launcher_panel_find("controller_config")->page, 2);
  EXPECT_EQ(launcher_panel_find(nullptr), nullptr);
  EXPECT_EQ(launcher_panel_find(""), nullptr);
  EXPECT_STREQ(launcher_backend_name(), "Dear ImGui");
}

TEST(LauncherPanels, availability_follows_the_model) {
  LauncherModel m;
  // Without a config the model has no profile and no offers, so the panels that depend on one
  // start out unavailable and are switched on below one field at a time.
  launcher_model_init(&m, nullptr, nullptr, nullptr);
  EXPECT_EQ(launcher_panel_available(nullptr, &m), 0);
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("game"), &m), 1) << "no availability function";
  const char* tpak_list[] = {"game", "tpak", nullptr};
  // The list names tpak and the table has it, so only the port count of 0 can make this null.
  EXPECT_EQ(launcher_panel_lookup(tpak_list, "tpak", &m), nullptr) << "no Transfer Pak ports";
  m.tpak_controller_count = 2;
  EXPECT_EQ(launcher_panel_lookup(tpak_list, "tpak", &m), launcher_panel_find("tpak"));
  // Save: memory cards with the PlayStation profile, nothing without one.
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("save"), &m), 0);
  m.profile = &launcher_profile_psx;
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("save"), &m), 1);
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("identity"), &m), 0);
  m.offer_identity = 1;
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("identity"), &m), 1);
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("solar"), &m), 0);
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("system"), &m), 0);
  m.offer_bios_choice = 1;
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("system"), &m), 1);
  // Ids the list names but the registry lacks are skipped; ids the list
  // lacks are absent.
  const char* odd[] = {"nonesuch", "game", nullptr};
  EXPECT_EQ(launcher_panel_lookup(odd, "nonesuch", &m), nullptr);
  EXPECT_EQ(launcher_panel_lookup(odd, "game", &m), launcher_panel_find("game"));
  EXPECT_EQ(launcher_panel_lookup(odd, "save", &m), nullptr);
  EXPECT_EQ(launcher_panel_lookup(nullptr, "game", &m), nullptr);
  // The PlayStation profile's dashboard: game, controller, save.
  EXPECT_NE(launcher_panel_lookup(launcher_profile_psx.panels_dashboard, "save", &m), nullptr);
  // The identity panel is available by now, as offer_identity is 1. The null comes from the
  // profile's list, which doesn't name it.
  EXPECT_EQ(launcher_panel_lookup(launcher_profile_psx.panels_dashboard, "identity", &m), nullptr);
}

TEST(LauncherAsset, paths_resolve_under_the_program_folder_unless_absolute) {
  // SDL's base path ends in a separator, so the expected paths are joined without adding one.
  std::string base = SDL_GetBasePath() ? SDL_GetBasePath() : "";
  ASSERT_FALSE(base.empty());
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"/abs/file.png", "/abs/file.png"},
      {"C:/games/x.png", "C:/games/x.png"},
      {"c:\\games\\x.png", "c:/games/x.png"},
      {"\\share\\x.png", "/share/x.png"},
      {"assets\\img\\pad.tga", base + "assets/img/pad.tga"},
      {"assets/img/pad.tga", base + "assets/img/pad.tga"},
      {"C:", base + "C:"},
      {"", base},
  };
  // A drive letter counts as absolute only with a slash or backslash after it: "C:/games/x.png"
  // stays as it is, while "C:" alone goes under the base. Backslashes come out as slashes either
  // way.
  for (const Case& c : cases) EXPECT_EQ(vor_launcher::asset(c.in), c.out) << c.in;
  EXPECT_EQ(vor_launcher::asset(nullptr), base);
  vor_launcher::set_asset_base("/opt/base");
  EXPECT_EQ(vor_launcher::asset("a.png"), "/opt/base/a.png") << "a slash is added";
  EXPECT_EQ(vor_launcher::asset(""), "/opt/base") << "the base alone, no slash";
  // The base is shared state, and the null ends the override so that "/opt/base" doesn't reach
  // tests that run later in this process.
  vor_launcher::set_asset_base(nullptr);
}

TEST(LauncherPadButtons, short_names_of_gamepad_buttons) {
  EXPECT_STREQ(vor_launcher::settings_pad_button_label(SDL_GAMEPAD_BUTTON_BACK), "select");
  EXPECT_STREQ(vor_launcher::settings_pad_button_label(SDL_GAMEPAD_BUTTON_LEFT_STICK), "l3");
  EXPECT_STREQ(vor_launcher::settings_pad_button_label(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER), "r1");
  EXPECT_STREQ(vor_launcher::settings_pad_button_label(SDL_GAMEPAD_BUTTON_SOUTH), "a");
  // Values outside the known buttons get a generic word rather than null, so the result can be
  // printed without a check.
  EXPECT_STREQ(vor_launcher::settings_pad_button_label(-1), "button");
  EXPECT_STREQ(vor_launcher::settings_pad_button_label(99), "button");
}

}  // namespace

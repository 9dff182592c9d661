// The Lobby page drawn by the launcher's real views in this process under a
// private Xvfb, over the scripted lobby table and the fake mod provider: a
// four-seat linked-console lobby with spectators, chat with emoji and an
// incoming swap request; the host's and the guest's Lobby Mods; and a seat
// moved by dragging one row onto another.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "imgui.h"
#include "launcher/launcher_lobby.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_views_internal.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/launcher_view_fakes.h"
#include "tests/launcher/support/lobby_script.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/launcher/support/views_fixture.h"

namespace fs = std::filesystem;

namespace {

using vor_test::ScriptedLobby;

// A string literal can't be a template argument, so the size text sits in a named array with
// static storage that the fixture's base takes as its parameter.
constexpr char kLobbyBounds[] = "2560x1440";

class LobbyViews : public vor_test::ViewsTest<kLobbyBounds> {
 protected:
  void SetUp() override {
    vor_test::ViewsTest<kLobbyBounds>::SetUp();
    // Both resets run before each test, so page state left by an earlier test in this process
    // can't show up in the next picture.
    vor_launcher::netplay_views_reset();
    vor_launcher::lobby_views_reset();
    // The old directory is saved before the switch, because TearDown needs it to get back.
    old_ = fs::current_path();
    // The process id keeps test processes that run side by side apart, and remove_all clears
    // whatever an earlier process with the same id left there.
    dir_ = fs::temp_directory_path() / ("vor_lobbyv_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Step out of the directory before deleting it, or the process would be left with a working
    // directory that no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
    vor_test::ViewsTest<kLobbyBounds>::TearDown();
  }
  // One run on the Lobby page that ends with a shot checked against its golden.
  void shot_matches(ScriptedLobby& np, vor_test::FakeModProvider* mods, const char* golden, uint8_t mods_open) {
    // The golden's name also names the shot: "lobby_mods_host" is written to lobby_mods_host.png
    // in the test's own directory.
    const fs::path shot = dir_ / (std::string(golden) + ".png");
    SDL_setenv_unsafe("LNG_SCRIPT", ("wait:20;shot:" + shot.string() + ";quit").c_str(), 1);
    vor_test::ViewDriver d;
    d.frame_cap = 200;
    d.setup = [&](LauncherModel* m) {
      on_lobby_page(m, np);
      // Without a provider the model gets a null table; the address of a member must not be formed
      // from a null pointer.
      m->mods = mods ? &mods->table : nullptr;
      m->lobby_mods_open = mods_open;
    };
    d.run();
    // A failed ASSERT returns from this helper only, not from the test that called it, so the
    // tests call it last.
    ASSERT_TRUE(fs::exists(shot));
    vor_test::RgbImage actual;
    ASSERT_TRUE(vor_test::load_png(shot.string(), actual));
    vor_test::expect_golden(actual, golden);
  }
  // The model keeps a pointer to np's table, so np must live until run() has returned.
  static void on_lobby_page(LauncherModel* m, ScriptedLobby& np) {
    m->offer_netplay = 1;
    m->netplay = &np.table;
    m->view = 7;
    m->netplay_online_started = 1;
    m->profile = &launcher_profile_psx;
    // This name matches the member "Ana" that every scripted lobby here contains.
    std::snprintf(m->settings.player_name, sizeof m->settings.player_name, "%s", "Ana");
  }
  fs::path old_, dir_;
};

// Takes and returns the member by value, so it can wrap an element inside an initialiser list.
RecompLauncherCNetplayMember with_country(RecompLauncherCNetplayMember m, const char* country) {
  std::snprintf(m.country, sizeof m.country, "%s", country);
  return m;
}

TEST_F(LobbyViews, linked_consoles_spectators_chat_and_a_swap_request_golden) {
  ScriptedLobby np;
  np.max_slots = 4;
  np.kind = 1;
  np.spectators = 1;
  np.spectator_base = 4;
  np.max_spectators_answer = 2;
  // Di's number 4 equals spectator_base, just past the four player seats 0 to 3; seat 3 stays
  // empty.
  RecompLauncherCNetplayMember di = ScriptedLobby::member(4, "Di", 0, 0, 1, 40);
  di.spectator = 1;
  np.members = {with_country(ScriptedLobby::member(0, "Bo", 1, 0, 1, 35), "FR"),
                with_country(ScriptedLobby::member(1, "Ana", 0, 1, 1, -1), "DE"),
                ScriptedLobby::member(2, "Cy 🔥", 0, 0, 0, 120), di};
  for (RecompLauncherCNetplayMember& m : np.members) m.bios_known = m.can_scph1001 = 1;
  np.members[1].can_bring_memcard = np.members[1].has_slot1_memcard = np.members[1].memcard_offered = 1;
  np.lobby_chat = {ScriptedLobby::message("", "Cy joined", 1, 0, 1), ScriptedLobby::message("Bo", "ready? 🏁", 2),
                   ScriptedLobby::message("Ana", "sure 😀", 3, 1)};
  // The request's name and slot agree with the third member, Cy in seat 2.
  np.pending_swap = 1;
  np.pending_name = "Cy 🔥";
  np.pending_slot = 2;
  shot_matches(np, nullptr, "lobby_linked_consoles", 0);
}

TEST_F(LobbyViews, host_lobby_mods_golden) {
  ScriptedLobby np;
  np.host = 1;
  np.members = {ScriptedLobby::member(0, "Ana", 1, 1), ScriptedLobby::member(1, "Bo", 0, 0, 1, 30)};
  vor_test::FakeModProvider mods;
  vor_test::FakeModFeature tunes;
  tunes.name = "Arcade tunes";
  tunes.enabled = true;
  tunes.package_name = "Tune pack";
  vor_test::FakeModOption level;
  level.rec = RecompLauncherCModOption{};
  std::snprintf(level.rec.id, sizeof level.rec.id, "%s", "level");
  std::snprintf(level.rec.label, sizeof level.rec.label, "%s", "Volume");
  std::snprintf(level.rec.value, sizeof level.rec.value, "%s", "true");
  tunes.options = {level};
  vor_test::FakeModFeature skins;
  skins.name = "Night skins";
  skins.has_diagnostic = true;
  skins.status = "Conflicts with Day skins";
  // The features are copied here, so both must be complete by now, and rebuild() follows once the
  // list is set.
  mods.features = {tunes, skins};
  mods.rebuild();
  shot_matches(np, &mods, "lobby_mods_host", 1);
}

TEST_F(LobbyViews, guest_lobby_mods_golden) {
  ScriptedLobby np;
  np.members = {ScriptedLobby::member(0, "Bo", 1, 0, 1, 30), ScriptedLobby::member(1, "Ana", 0, 1)};
  np.plan = {ScriptedLobby::item("Arcade tunes", "1.1.0", 1), ScriptedLobby::item("Night skins", "2.0", 0),
             ScriptedLobby::item("Maps", "0.3", 1)};
  std::snprintf(np.plan[0].host_runs, sizeof np.plan[0].host_runs, "%s", "Arcade tunes 1.1.0\nVolume on");
  np.plan[2].builtin = 1;
  // One item is missing, which agrees with the single plan entry above whose last argument is 0,
  // "Night skins".
  np.missing = 1;
  np.item_progress[1] = -2;
  vor_test::FakeModProvider mods;
  shot_matches(np, &mods, "lobby_mods_guest", 1);
}

TEST_F(LobbyViews, the_host_drags_a_guest_to_another_seat) {
  ScriptedLobby np;
  np.host = 1;
  np.max_slots = 4;
  np.members = {ScriptedLobby::member(0, "Ana", 1, 1), ScriptedLobby::member(1, "Bo")};
  vor_test::ViewDriver d;
  int phase = 0;
  d.setup = [&](LauncherModel* m) { on_lobby_page(m, np); };
  d.step = [&](int frame, LauncherModel*) {
    // The views get a few frames to lay out their rows first. The phase guard lets the drag start
    // once only.
    if (frame == 6 && phase == 0) {
      const auto handles = d.find_all("##member_drag_handle");
      const auto rows = d.find_all("##member_row_drop");
      // Four handles are expected for two members, so empty seats count too.
      if (handles.size() == 4 && rows.size() == 4) {
        phase = 1;
        // Index 1 is Bo's seat and index 3 the fourth seat, which gives the expected call
        // "move_member 1 3".
        const float x0 = handles[1]->cx(), y0 = handles[1]->cy(), y1 = rows[3]->cy();
        // Press on Bo's handle, move in steps onto P4's row, release.
        d.hover(x0, y0);
        d.drag(x0, y0, x0 + 40, y1);
      }
    }
    return frame < 60;
  };
  d.run();
  // Checked first, so that rows which were not found are told apart from a drop that was not
  // reported.
  ASSERT_EQ(phase, 1) << "four seat rows with handles";
  EXPECT_TRUE(np.called("move_member 1 3")) << ::testing::PrintToString(np.calls_of({"move_member"}));
}

}  // namespace

// Launcher model construction: the host inputs and their fallbacks, the
// player count, the disc roster, the profile choice, every normalisation of
// the settings block, the lobby view state and a return to the lobby, the
// setup slots behind codegen_present, the initial labels, and the commit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/recomp_launcher.h"

namespace {

// Holds the inputs and the model of one test case. A test changes block and config first and then
// calls build(), since launcher_model_init reads them at that moment. The caller's block and the
// model's own settings are separate, which the settings test relies on.
struct Built {
  // The braces zero every field, so a test only sets the fields it is about, and any other value
  // in the model comes from the constructor below or from the initialisation.
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  Built() {
    // With this title the model gets the PlayStation profile even when no offer is set.
    config.system_title = "PLAYSTATION";
    // Depth 50 and interval 15 are values that normalisation leaves alone; they are also what it
    // puts in place of bad ones such as 75 and 30.
    block.rewind_depth = 50;
    block.rewind_interval = 15;
  }
  // The reference points into the model owned by this object, so it is valid only as long as the
  // Built lives.
  LauncherModel& build(const char* game_file = nullptr) {
    launcher_model_init(model.get(), &block, &config, game_file);
    return *model;
  }
};

// A netplay table whose answers the test sets.
struct FakeLobby {
  // A null name or address stands for a lobby that has no answer to give.
  const char* name = nullptr;
  const char* url = nullptr;
  int in_lobby = 0, rollback = 0, delay = 0;
};
// The table holds plain function pointers, and only lambdas without captures convert to those, so
// the answers are reached through this global. It must point to a live FakeLobby before a model is
// built with the table.
FakeLobby* s_lobby = nullptr;
RecompLauncherCNetplayCallbacks fake_table() {
  // Callbacks that are not assigned below stay null. The ones assigned ignore their context
  // argument and read s_lobby at each call, so a test can change the answers between two builds.
  RecompLauncherCNetplayCallbacks t{};
  t.player_name = [](void*) { return s_lobby->name; };
  t.default_url = [](void*) { return s_lobby->url; };
  t.in_lobby = [](void*) { return s_lobby->in_lobby; };
  t.rollback_get = [](void*) { return s_lobby->rollback; };
  t.input_delay_get = [](void*) { return s_lobby->delay; };
  return t;
}

TEST(LauncherModelInit, player_count_roster_and_disc_index) {
  // Zero means "not set" and gives 2 players, while other values are kept within 1 to 8: 12
  // becomes 8 and -3 becomes 1.
  const struct {
    int32_t max_players;
    int32_t expect;
  } players[] = {{0, 2}, {12, 8}, {1, 1}, {-3, 1}, {5, 5}};
  for (const auto& c : players) {
    Built b;
    b.config.max_players = c.max_players;
    EXPECT_EQ(b.build().player_count, c.expect) << c.max_players;
  }

  // The second entry has an empty path, so counting stops after the first, and the third is left
  // out although it has a path.
  const RecompLauncherCDisc roster[3] = {{1, nullptr, "/g/d1.cue"}, {2, nullptr, ""}, {3, nullptr, "/g/d3.cue"}};
  Built gap;
  gap.config.disc_roster = roster;
  gap.config.disc_roster_count = 3;
  EXPECT_EQ(gap.build().disc_count, 1) << "only leading entries with a path count";

  const RecompLauncherCDisc two[2] = {{1, nullptr, "/g/d1.cue"}, {2, nullptr, "/g/d2.cue"}};
  // The settings count discs from 1 and the model's selection counts from 0, so 2 selects entry 1.
  // Out of range values go to the nearest end: 5 selects the last entry, 0 and -4 the first.
  const struct {
    int32_t disc_index;
    int32_t selected;
  } index_cases[] = {{5, 1}, {0, 0}, {1, 0}, {2, 1}, {-4, 0}};
  for (const auto& c : index_cases) {
    Built b;
    b.config.disc_roster = two;
    b.config.disc_roster_count = 2;
    b.block.disc_index = c.disc_index;
    LauncherModel& m = b.build();
    EXPECT_EQ(m.disc_count, 2);
    EXPECT_EQ(m.disc_selected, c.selected) << c.disc_index;
  }

  // With an empty path in the first entry nothing counts, so the roster pointer is dropped and the
  // selection is -1, even though the second entry has a path.
  const RecompLauncherCDisc first_empty[2] = {{1, nullptr, ""}, {2, nullptr, "/g/d2.cue"}};
  Built none;
  none.config.disc_roster = first_empty;
  none.config.disc_roster_count = 2;
  LauncherModel& m = none.build();
  EXPECT_EQ(m.disc_roster, nullptr);
  EXPECT_EQ(m.disc_selected, -1);
}

TEST(LauncherModelInit, profile_comes_from_the_title_or_the_offers) {
  // The title is compared without regard to case. An offer such as offer_window also brings the
  // profile, whatever the title says: "SUPER NES" has none by itself but gets it with the offer.
  const struct {
    const char* title;
    int32_t offer_window;
    bool psx;
  } cases[] = {{"playstation", 0, true}, {"PLAYSTATION", 0, true}, {nullptr, 1, true},
               {"", 0, false},           {"SUPER NES", 0, false},  {"SUPER NES", 1, true}};
  for (const auto& c : cases) {
    Built b;
    b.config.system_title = c.title;
    b.config.offer_window = c.offer_window;
    EXPECT_EQ(b.build().profile, c.psx ? &launcher_profile_psx : nullptr) << (c.title ? c.title : "(null)");
  }
  // Buttons are addressed by position, in pad_label too, so a reordered table has to fail here.
  EXPECT_STREQ(launcher_profile_psx.buttons[23].name, "R-Stick Right");
  EXPECT_EQ(launcher_profile_psx.hotkey_mask, 0xC391u);
}

TEST(LauncherModelInit, host_texts_fall_back_and_setup_slots_need_a_codegen_host) {
  // One lambda without captures serves both job slots. It is never run; the test only looks at
  // whether the pointers reach the model.
  auto job = [](const char*, char*, int, char*, int, RecompLauncherCProgressFn, void*) { return 1; };
  Built b;
  b.config.generate = job;
  b.config.pgo_optimize = job;
  b.config.offer_toolchain_step = 1;
  b.config.toolchain_repair_note = [] { return (const char*)"note"; };
  // codegen_present is still 0 here, so the generate job and the build-tools step are both dropped
  // although the configuration sets them. The host texts were left null and take their fallbacks.
  LauncherModel& m = b.build();
  EXPECT_STREQ(m.game_title, "Unknown Game");
  EXPECT_STREQ(m.game_region, "");
  EXPECT_STREQ(m.media_word, "ROM");
  EXPECT_STREQ(m.boxart_path, "assets/img/boxart.tga");
  EXPECT_EQ(m.generate, nullptr);
  EXPECT_EQ(m.offer_toolchain_step, 0);
  EXPECT_NE(m.pgo_optimize, nullptr) << "the profile-guided job is copied in any case";
  EXPECT_EQ(m.toolchain_repair_note, nullptr) << "dropped without a build-tools step";

  Built c;
  // The same job and step as above now survive, because this flag is set; the texts given by the
  // host replace the fallbacks.
  c.config.codegen_present = 1;
  c.config.generate = job;
  c.config.offer_toolchain_step = 1;
  c.config.game_title = "Demo";
  c.config.media_word = "Disc";
  LauncherModel& n = c.build();
  EXPECT_NE(n.generate, nullptr);
  EXPECT_EQ(n.offer_toolchain_step, 1);
  EXPECT_STREQ(n.game_title, "Demo");
  EXPECT_STREQ(n.media_word, "Disc");
}

// Each row sets up one configuration and block, builds a fresh model and looks at the settings
// that come out. Most rows hold one rule, so a new rule can be added as a new row.
TEST(LauncherModelInit, settings_block_normalisations) {
  using Setup = std::function<void(RecompLauncherCConfig&, RecompLauncherCSettings&)>;
  using Check = std::function<void(const RecompLauncherCSettings&)>;
  // Index 1 is the fallback, not the nearest valid index: renderer 5 goes to 1 although the last
  // label is 2. Without labels 2 goes to 1 as well, and when the renderer is not offered even 5 is
  // left alone.
  static const char* const kLabels[3] = {"Software", "OpenGL (Recommended)", "Vulkan"};
  // Shared by the language and aspect rows. With two labels the highest index is 1, so language 9
  // and aspect 5 both end at 1.
  static const char* const kTwo[2] = {"a", "b"};
  // Eight defaults are supplied, but the row that uses them sets shortcut_count to 3, so 14 to 18
  // must not appear in the result.
  static const int32_t kKeys[8] = {11, 12, 13, 14, 15, 16, 17, 18};
  // Bad values are handled in two ways. Some go to the nearest limit, as supersampling 9 to 4;
  // others go to a fixed choice, as interpolation rate 60 to 0. A setting that isn't offered
  // differs too: the renderer keeps its value, while the adaptive view and the ROM patch are
  // cleared.
  const struct {
    const char* name;
    // Gets both inputs, because most rules depend on an offer in the configuration as well as on
    // the value. In the dead zone row deadzone_steps is 1, 13 is rounded down to 10, and the
    // second player's 40 is replaced by that same 10.
    Setup setup;
    // Sees the model's settings only. For the aspect rows without labels, aspect_flags works as a
    // bit set indexed by ratio: 2 allows ratio 1, so ratio 2 falls to 1; 4 allows ratio 2 but not
    // 1, so ratio 1 falls to 0.
    Check check;
  } cases[] = {
      {"rewind interval 30 becomes 15", [](auto&, auto& s) { s.rewind_interval = 30; },
       [](auto& s) { EXPECT_EQ(s.rewind_interval, 15); }},
      {"rewind depth 75 becomes 50", [](auto&, auto& s) { s.rewind_depth = 75; },
       [](auto& s) { EXPECT_EQ(s.rewind_depth, 50); }},
      {"card enables 0 and -1", [](auto&, auto& s) { s.enable1 = 0, s.enable2 = -1; },
       [](auto& s) { EXPECT_EQ(s.enable1, 1); EXPECT_EQ(s.enable2, 0); }},
      {"renderer 5 with three labels", [](auto& c, auto& s) { c.offer_renderer = 1, c.renderer_labels = kLabels,
                                                              c.renderer_label_count = 3, s.renderer = 5; },
       [](auto& s) { EXPECT_EQ(s.renderer, 1); }},
      {"renderer 2 without labels", [](auto& c, auto& s) { c.offer_renderer = 1, s.renderer = 2; },
       [](auto& s) { EXPECT_EQ(s.renderer, 1); }},
      {"renderer not offered", [](auto&, auto& s) { s.renderer = 5; }, [](auto& s) { EXPECT_EQ(s.renderer, 5); }},
      {"netplay launch block zeroed", [](auto&, auto& s) { s.netplay.pending = 1, s.netplay.bind[0] = 'x'; },
       [](auto& s) { EXPECT_EQ(s.netplay.pending, 0); EXPECT_EQ(s.netplay.bind[0], 0); }},
      {"FMV filter outside 1..4", [](auto& c, auto& s) { c.offer_fmv_filter = 1, s.fmv_filter = 5; },
       [](auto& s) { EXPECT_EQ(s.fmv_filter, 4); }},
      {"vsync 0 offered", [](auto& c, auto& s) { c.offer_vsync = 1, s.vsync = 0; },
       [](auto& s) { EXPECT_EQ(s.vsync, 1); }},
      {"window width 1000", [](auto& c, auto& s) { c.offer_window = 1, s.window_width = 1000; },
       [](auto& s) { EXPECT_EQ(s.window_width, 960); }},
      {"window width 1600 stays", [](auto& c, auto& s) { c.offer_window = 1, s.window_width = 1600; },
       [](auto& s) { EXPECT_EQ(s.window_width, 1600); }},
      {"supersampling 0 and 9", [](auto& c, auto& s) { c.offer_supersampling = 1, s.supersampling = 0; },
       [](auto& s) { EXPECT_EQ(s.supersampling, 1); }},
      {"supersampling 9", [](auto& c, auto& s) { c.offer_supersampling = 1, s.supersampling = 9; },
       [](auto& s) { EXPECT_EQ(s.supersampling, 4); }},
      {"screen kind 3 stays, 7 becomes 3", [](auto& c, auto& s) { c.offer_screen_kind = 1, s.screen_kind = 7; },
       [](auto& s) { EXPECT_EQ(s.screen_kind, 3); }},
      {"texture filtering 5", [](auto& c, auto& s) { c.offer_texture_filter = 1, s.texture_filtering = 5; },
       [](auto& s) { EXPECT_EQ(s.texture_filtering, 1); }},
      {"interpolation rate 60", [](auto& c, auto& s) { c.offer_frame_interpolation = 1,
                                                        s.frame_interpolation_fps = 60; },
       [](auto& s) { EXPECT_EQ(s.frame_interpolation_fps, 0); }},
      {"interpolation rate 144 stays", [](auto& c, auto& s) { c.offer_frame_interpolation = 1,
                                                              s.frame_interpolation_fps = 144; },
       [](auto& s) { EXPECT_EQ(s.frame_interpolation_fps, 144); }},
      {"language 9 of two", [](auto& c, auto& s) { c.language_labels = kTwo, c.language_count = 2, s.language = 9; },
       [](auto& s) { EXPECT_EQ(s.language, 1); }},
      {"dead zone in steps of 5, shared", [](auto& c, auto& s) { c.deadzone_steps = 1, s.deadzone[0] = 13,
                                                                 s.deadzone[1] = 40; },
       [](auto& s) { EXPECT_EQ(s.deadzone[0], 10); EXPECT_EQ(s.deadzone[1], 10); }},
      {"dead zone kept to 50", [](auto& c, auto& s) { c.deadzone_steps = 1, s.deadzone[0] = 77; },
       [](auto& s) { EXPECT_EQ(s.deadzone[0], 50); EXPECT_EQ(s.deadzone[1], 50); }},
      {"aspect within the host labels", [](auto& c, auto& s) { c.aspect_labels = kTwo, c.aspect_label_count = 2,
                                                               s.aspect_ratio = 5; },
       [](auto& s) { EXPECT_EQ(s.aspect_ratio, 1); }},
      {"aspect 21:9 not offered falls to 16:9", [](auto& c, auto& s) { c.aspect_flags = 2, s.aspect_ratio = 2; },
       [](auto& s) { EXPECT_EQ(s.aspect_ratio, 1); }},
      {"aspect 16:9 not offered falls to 4:3", [](auto& c, auto& s) { c.aspect_flags = 4, s.aspect_ratio = 1; },
       [](auto& s) { EXPECT_EQ(s.aspect_ratio, 0); }},
      {"aspect without labels or flags stays", [](auto&, auto& s) { s.aspect_ratio = 2; },
       [](auto& s) { EXPECT_EQ(s.aspect_ratio, 2); }},
      {"display layout without labels", [](auto&, auto& s) { s.display_layout = 3; },
       [](auto& s) { EXPECT_EQ(s.display_layout, 0); }},
      {"fast-forward 0 takes the minimum", [](auto& c, auto& s) { c.fast_forward_min = 3, s.fast_forward_speed = 0; },
       [](auto& s) { EXPECT_EQ(s.fast_forward_speed, 3); }},
      {"fast-forward kept to the maximum", [](auto& c, auto& s) { c.fast_forward_max = 4, s.fast_forward_speed = 9; },
       [](auto& s) { EXPECT_EQ(s.fast_forward_speed, 4); }},
      {"shortcut keys 0 take the defaults", [](auto& c, auto& s) { c.shortcut_default_keys = kKeys,
                                                                   c.shortcut_count = 3, s.shortcut_keys[1] = 99; },
       [](auto& s) {
         // Key 0 was 0 and takes its default 11, key 1 keeps the user's 99, and key 2 takes 13:
         // each default belongs to its own position.
         EXPECT_EQ(s.shortcut_keys[0], 11); EXPECT_EQ(s.shortcut_keys[1], 99); EXPECT_EQ(s.shortcut_keys[2], 13);
         // Index 3 lies past shortcut_count, so it stays 0 although a default exists for it.
         EXPECT_EQ(s.shortcut_keys[3], 0);
       }},
      {"adaptive view offered", [](auto& c, auto& s) { c.offer_adaptive_view = 1, s.adaptive_view = 3; },
       [](auto& s) { EXPECT_EQ(s.adaptive_view, 1); }},
      {"adaptive view not offered", [](auto&, auto& s) { s.adaptive_view = 1; },
       [](auto& s) { EXPECT_EQ(s.adaptive_view, 0); }},
      {"pad modes selectable", [](auto& c, auto& s) { c.offer_pad_mode = c.pad_mode_selectable = 1,
                                                      s.pad_mode[0] = 0, s.source[1] = 1, s.pad_mode[1] = 1; },
       [](auto& s) { EXPECT_EQ(s.pad_mode[0], 1); EXPECT_EQ(s.pad_mode[1], 2); }},
      {"pad modes fixed", [](auto& c, auto& s) { c.offer_pad_mode = 1, c.fixed_pad_mode = 7, s.pad_mode[3] = 1; },
       [](auto& s) { EXPECT_EQ(s.pad_mode[3], 2); EXPECT_EQ(s.pad_mode[7], 2); }},
      {"sharp scaling only without linear", [](auto& c, auto& s) { c.offer_scaling_filter = 1, s.linear_filter = 4,
                                                                   s.scaling_filter = 1; },
       [](auto& s) { EXPECT_EQ(s.linear_filter, 1); EXPECT_EQ(s.scaling_filter, 0); }},
      {"mouse reset to its defaults", [](auto& c, auto& s) { c.offer_mouse = 1, s.mouse_sensitivity = 0; },
       [](auto& s) {
         // A sensitivity of 0 resets the whole mouse group, including the first player's source
         // and the bindings, not just the sensitivity. A value that is merely too high, such as
         // 0.9, is only lowered to 0.5.
         EXPECT_EQ(s.source[0], 1); EXPECT_EQ(s.mouse_enabled, 1); EXPECT_FLOAT_EQ(s.mouse_sensitivity, 0.06f);
         EXPECT_EQ(s.mouse_invert_y, 1); EXPECT_EQ(s.mouse_binds[1], 2); EXPECT_EQ(s.mouse_binds[2], -1);
       }},
      {"mouse sensitivity kept to 0.5", [](auto& c, auto& s) { c.offer_mouse = 1, s.mouse_sensitivity = 0.9f; },
       [](auto& s) { EXPECT_FLOAT_EQ(s.mouse_sensitivity, 0.5f); }},
      {"gyro 0 and 9", [](auto& c, auto& s) { c.offer_gyro = 1, s.gyro_sensitivity = 9; },
       [](auto& s) { EXPECT_FLOAT_EQ(s.gyro_sensitivity, 4.0f); }},
      {"ROM patch not offered", [](auto&, auto& s) { s.rom_patch_enabled = 1, s.rom_patch[0] = 'p',
                                                     s.rom_patch_source[0] = 'x'; },
       [](auto& s) {
         // Without the offer, both texts are emptied along with the flag, so no old path stays
         // behind in the settings.
         EXPECT_EQ(s.rom_patch_enabled, 0); EXPECT_EQ(s.rom_patch[0], 0); EXPECT_EQ(s.rom_patch_source[0], 0);
       }},
      {"ROM patch offered without a path", [](auto& c, auto& s) { c.offer_rom_patch = 1, s.rom_patch_enabled = 5; },
       [](auto& s) { EXPECT_EQ(s.rom_patch_enabled, 0); }},
      {"frame blend offered", [](auto& c, auto& s) { c.offer_frame_blend = 1, s.frame_blend = 7; },
       [](auto& s) { EXPECT_EQ(s.frame_blend, 1); }},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, since all the checks run from this one loop.
    SCOPED_TRACE(c.name);
    Built b;
    c.setup(b.config, b.block);
    // The copy is taken after setup and before build, so it holds the row's bad values. The
    // comparison below then shows that they were corrected in the model alone.
    const RecompLauncherCSettings before = b.block;
    LauncherModel& m = b.build();
    c.check(m.settings);
    EXPECT_EQ(std::memcmp(&before, &b.block, sizeof before), 0) << "the caller's block is not changed";
  }
}

TEST(LauncherModelInit, player_name_and_lobby_view_state) {
  FakeLobby lobby;
  // Has to be set before build(), which asks the table for the name and address.
  s_lobby = &lobby;
  RecompLauncherCNetplayCallbacks table = fake_table();
  lobby.name = "Ana";
  lobby.url = "ws://lobby.example:9000";
  Built b;
  b.config.netplay = &table;
  // One player, and yet np_lobby_seats is expected to be 2 below: a lobby never starts with fewer
  // seats than that here.
  b.config.max_players = 1;
  LauncherModel& m = b.build();
  EXPECT_STREQ(m.settings.player_name, "Ana");
  EXPECT_STREQ(m.np_player_name, "Ana");
  // Derived from the player name that the table supplied, as the block's own name is empty.
  EXPECT_STREQ(m.np_lobby_title, "Ana's Lobby");
  EXPECT_STREQ(m.np_lobby_url, "ws://lobby.example:9000");
  EXPECT_STREQ(m.np_host_port, "7777");
  EXPECT_STREQ(m.np_host_address, "Detecting...");
  EXPECT_STREQ(m.np_direct_address, "127.0.0.1");
  EXPECT_EQ(m.np_selected_lobby, -1);
  // The fake answers 0 for both delay and rollback. The model shows its own starting values, 6 and
  // 1, because it isn't told to start in a lobby.
  EXPECT_EQ(m.np_input_delay, 6);
  EXPECT_EQ(m.np_second_count, 10);
  EXPECT_EQ(m.np_rollback, 1);
  EXPECT_EQ(m.np_lobby_seats, 2);
  EXPECT_EQ(m.offer_netplay, 0) << "not offered by the configuration";

  Built own;
  own.config.netplay = &table;
  // A name already in the block wins over the table's "Ana".
  std::snprintf(own.block.player_name, sizeof own.block.player_name, "%s", "Bo");
  EXPECT_STREQ(own.build().settings.player_name, "Bo");
  // The lobby is a local of this test, so the global must not keep pointing to it.
  s_lobby = nullptr;
}

TEST(LauncherModelInit, start_in_lobby_opens_the_netplay_page_only_inside_a_lobby) {
  FakeLobby lobby;
  s_lobby = &lobby;
  RecompLauncherCNetplayCallbacks table = fake_table();
  // Longer than the model's field on purpose, to show that a long endpoint is cut and not refused.
  const std::string endpoint(120, 'e');

  // Both flags are set, but without a table nothing can report a lobby, so the first page stays.
  Built no_table;
  no_table.config.start_in_lobby = 1;
  no_table.config.offer_netplay = 1;
  EXPECT_EQ(no_table.build().view, 0);

  // Outside a lobby the table's delay and rollback are ignored and 6 and 1 stand. Inside one, view
  // 3 opens and a delay of 4 with rollback 0 is taken over. In the last case a delay of 1 is not
  // accepted, so 6 stays while rollback follows the table.
  const struct {
    int in_lobby, delay, rollback;
    int32_t view, expect_delay;
    uint8_t expect_rollback;
  } cases[] = {{0, 4, 0, 0, 6, 1}, {1, 4, 0, 3, 4, 0}, {1, 1, 1, 3, 6, 1}};
  for (const auto& c : cases) {
    // The callbacks read these fields during build(), so one table serves all the cases.
    lobby.in_lobby = c.in_lobby, lobby.delay = c.delay, lobby.rollback = c.rollback;
    Built b;
    b.config.start_in_lobby = 1;
    b.config.offer_netplay = 1;
    b.config.netplay = &table;
    b.config.lobby_endpoint = endpoint.c_str();
    LauncherModel& m = b.build();
    EXPECT_EQ(m.view, c.view);
    EXPECT_EQ(m.np_input_delay, c.expect_delay);
    EXPECT_EQ(m.np_rollback, c.expect_rollback);
    // The endpoint and the online flag are checked only where the netplay page opened.
    if (c.view == 3) {
      EXPECT_EQ(m.netplay_online_started, 1);
      // 95 of the 120 characters are kept.
      EXPECT_EQ(std::string(m.np_lobby_endpoint), endpoint.substr(0, 95));
      EXPECT_EQ(m.np_has_lobby_endpoint, 1);
    }
  }
  s_lobby = nullptr;
}

TEST(LauncherModelInit, page_job_and_label_state_at_start) {
  Built b;
  // No roster is set, so there is nothing to limit this number against; it has to come through
  // unchanged while the selection is -1.
  b.block.disc_index = 3;
  LauncherModel& m = b.build();
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.setup_active, 0);
  EXPECT_EQ(m.setup_step, 1);
  // A negative value keeps "no progress known" apart from a job that stands at 0.
  EXPECT_FLOAT_EQ(m.job_progress, -1.0f);
  EXPECT_EQ(m.disc_selected, -1);
  EXPECT_EQ(m.settings.disc_index, 3) << "left alone without a disc set";
  EXPECT_STREQ(m.rom_name, "(none)");
  // The block holds no bindings, yet the first player has keyboard labels such as "Up". The second
  // player's keyboard and both pads read "(unbound)", whereas an empty hotkey label is an empty
  // text.
  EXPECT_STREQ(m.key_label[0][0], "Up");
  EXPECT_STREQ(m.key_label[0][11], "RShift");
  EXPECT_STREQ(m.key_label[0][12], "(unbound)");
  EXPECT_STREQ(m.key_label[1][0], "(unbound)");
  EXPECT_STREQ(m.pad_label[0][23], "(unbound)");
  EXPECT_STREQ(m.pad_label[1][5], "(unbound)");
  EXPECT_STREQ(m.hotkey_label[0], "");
}

TEST(LauncherModelCommit, copies_the_whole_block_out_and_keeps_the_defaults_apart) {
  Built b;
  // The defaults are a second block beside the settings: volume 100 must arrive in m.defaults and
  // not in the settings being edited.
  RecompLauncherCSettings defaults{};
  defaults.volume = 100;
  b.config.defaults = &defaults;
  LauncherModel& m = b.build();
  EXPECT_EQ(m.has_defaults, 1);
  EXPECT_EQ(m.defaults.volume, 100);
  // Edits go to the model only; out receives them when the commit copies the settings.
  m.settings.volume = 33;
  std::snprintf(m.settings.card2, sizeof m.settings.card2, "%s", "/c/2.mcd");
  RecompLauncherCSettings out{};
  launcher_model_commit(&m, &out);
  // Comparing all the bytes also covers fields that this test doesn't name, so a field left out of
  // the copy is noticed once its value is not zero.
  EXPECT_EQ(std::memcmp(&out, &m.settings, sizeof out), 0);
  launcher_model_commit(&m, nullptr);  // nothing happens
  // Initialises the same model again with every input null. m refers to that model too, so its
  // edits are replaced: the player count returns to 2, and the settings start from zeros and are
  // then normalised.
  launcher_model_init(b.model.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(b.model->player_count, 2);
  EXPECT_EQ(b.model->settings.enable1, 1) << "an all-zero block, normalised";
  EXPECT_EQ(b.model->settings.rewind_interval, 15);
}

}  // namespace

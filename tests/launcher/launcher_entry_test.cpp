// The launcher's entry point with a stand-in window and frame loop: what each
// model result hands back (result code, settings block, game file, relaunch
// executable), the window failure, the start-up timing switch and its lines,
// the theme for a platform key and the text lookup hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"
#include "launcher/recomp_launcher.h"

// C linkage, so the name matches a function compiled as C.
extern "C" int launcher_header_c_player_count(int max_players);

namespace {

// What the stand-in window and loop saw and do.
struct Stage {
  bool open_ok = true;
  std::string title;
  int width = 0, height = 0;
  // Differs from the "(null)" the hooks write for a null argument, so a hook that was never called
  // can be told from one called with null.
  std::string icon = "(not set)";
  std::string binds_config = "(not loaded)", binds_keybinds = "(not loaded)";
  bool loop_ran = false, closed = false;
  // Plays the user's part inside the loop: it may change the model and sets its result. Left
  // empty, the loop returns the result the model already had.
  std::function<void(LauncherModel*)> script;
};
// The hooks take no context argument, so they find the current test's stage here.
Stage* s_stage = nullptr;

// Records its arguments before answering, so they can be checked even when the window is told to
// fail.
int stage_open(LauncherPlatform* p, const char* title, int w, int h) {
  std::memset(p, 0, sizeof *p);
  s_stage->title = title ? title : "(null)";
  s_stage->width = w, s_stage->height = h;
  return s_stage->open_ok ? 1 : 0;
}
void stage_icon(LauncherPlatform*, const char* path) { s_stage->icon = path ? path : "(null)"; }
void stage_close(LauncherPlatform*) { s_stage->closed = true; }
int stage_run(LauncherPlatform*, LauncherModel* m, const LauncherTheme*) {
  s_stage->loop_ran = true;
  if (s_stage->script) s_stage->script(m);
  return m->result;
}
void stage_binds(LauncherModel*, const char* config, const char* keybinds) {
  s_stage->binds_config = config ? config : "(null)";
  s_stage->binds_keybinds = keybinds ? keybinds : "(null)";
}

class LauncherEntry : public ::testing::Test {
 protected:
  // The hooks use s_stage without a null check, so it is set before they are installed; TearDown
  // removes the hooks before clearing it.
  void SetUp() override {
    vor_launcher::entry_reset();
    s_stage = &stage;
    const LauncherShellHooks hooks = {stage_open, stage_icon, stage_close, stage_run, stage_binds};
    launcher_shell_set_hooks(&hooks);
    std::memset(&block, 0, sizeof block);
    block.volume = 70;
    block.rewind_interval = 15;
    block.rewind_depth = 50;
    config.system_title = "PLAYSTATION";
    config.platform_key = "psx";
    config.icon_path = "/x/icon.png";
    config.config_ini_path = "/x/config.ini";
    config.keybinds_ini_path = "/x/keybinds.ini";
  }
  void TearDown() override {
    launcher_shell_set_hooks(nullptr);
    s_stage = nullptr;
    vor_launcher::entry_reset();
  }
  int run(const char* game_file, size_t capacity = sizeof out) {
    // Ten bytes, the word with its terminator. Rewritten on every run so that an output left alone
    // is recognisable.
    std::memcpy(out, "untouched", 10);
    return recomp_launcher_run_window(nullptr, &block, &config, "/ignored/bios", game_file, out, capacity);
  }
  Stage stage;
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  char out[1024] = {};
};

TEST_F(LauncherEntry, each_model_result_maps_to_its_code_and_hand_back) {
  struct Case {
    const char* name;
    int model_result;
    // An empty text is not the same as null: it clears the host's file from the model, and the
    // output then falls back to that host file.
    const char* picked;     // game file selected in the loop; null: none picked
    const char* relaunch;   // the model's relaunch executable
    const char* game_file;  // the host's game file
    // Model result 1 gives 0 and 3 gives 3; the others tried here, 2 and 7, both give 1 and copy
    // nothing back.
    int code;
    bool copied;
    const char* out;
    // Follows the text and not the code: a relaunch with an empty executable still returns 3 but
    // reports none.
    int relaunch_known;
  };
  const Case cases[] = {
      {"play with a picked file", 1, "/d/picked.cue", "", "/d/host.cue", 0, true, "/d/picked.cue", 0},
      {"play, nothing selected", 1, "", "", "/d/host.cue", 0, true, "/d/host.cue", 0},
      {"play without any file", 1, "", "", nullptr, 0, true, "", 0},
      {"relaunch keeps its text", 3, "/d/picked.cue", "/b/rebuild.sh", "/d/host.cue", 3, true, "/d/picked.cue", 1},
      {"relaunch without a text", 3, nullptr, "", "/d/host.cue", 3, true, "/d/host.cue", 0},
      {"window closed", 2, "/d/picked.cue", "", "/d/host.cue", 1, false, "untouched", 0},
      {"any other result", 7, nullptr, "", "/d/host.cue", 1, false, "untouched", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    block.volume = 70;
    stage.script = [&](LauncherModel* m) {
      if (c.picked) launcher_model_set_rom(m, c.picked);
      std::snprintf(m->relaunch_exe, sizeof m->relaunch_exe, "%s", c.relaunch);
      // 40 against the block's 70 shows whether the settings were copied back.
      m->settings.volume = 40;
      m->result = c.model_result;
    };
    EXPECT_EQ(run(c.game_file), c.code);
    EXPECT_EQ(block.volume, c.copied ? 40 : 70);
    EXPECT_STREQ(out, c.out);
    char relaunch[512] = "";
    EXPECT_EQ(recomp_launcher_relaunch_exe(relaunch, sizeof relaunch), c.relaunch_known);
    if (c.relaunch_known) {
      EXPECT_STREQ(relaunch, c.relaunch);
    }
    EXPECT_TRUE(stage.closed);
  }
}

TEST_F(LauncherEntry, window_title_size_icon_and_binding_paths_come_from_the_call) {
  stage.script = [](LauncherModel* m) { m->result = 2; };
  recomp_launcher_run_window("Demo - Launcher", &block, &config, nullptr, nullptr, out, sizeof out);
  EXPECT_EQ(stage.title, "Demo - Launcher");
  EXPECT_EQ(stage.width, 1100);
  EXPECT_EQ(stage.height, 880);
  EXPECT_EQ(stage.icon, "/x/icon.png");
  EXPECT_EQ(stage.binds_config, "/x/config.ini");
  EXPECT_EQ(stage.binds_keybinds, "/x/keybinds.ini");

  // Without a title "Launcher"; without a configuration no icon file and no
  // binding paths, and the model has its built-in defaults.
  std::string title_seen;
  // The model is reached only from inside the loop, so its title is saved here for the check after
  // the call.
  stage.script = [&](LauncherModel* m) {
    title_seen = m->game_title;
    m->result = 1;
  };
  EXPECT_EQ(recomp_launcher_run_window(nullptr, &block, nullptr, nullptr, nullptr, out, sizeof out), 0);
  EXPECT_EQ(stage.title, "Launcher");
  EXPECT_EQ(stage.icon, "(null)");
  EXPECT_EQ(stage.binds_config, "(null)");
  EXPECT_EQ(title_seen, "Unknown Game");
}

TEST_F(LauncherEntry, failed_window_returns_2_and_nothing_else_happens) {
  stage.open_ok = false;
  // Would turn into code 0 if the loop ran despite the failed window, which the expected 2 rules
  // out.
  stage.script = [](LauncherModel* m) { m->result = 1; };
  block.volume = 70;
  EXPECT_EQ(run("/d/host.cue"), 2);
  EXPECT_FALSE(stage.loop_ran);
  // A window that did not open is not closed either.
  EXPECT_FALSE(stage.closed);
  EXPECT_EQ(block.volume, 70);
  EXPECT_STREQ(out, "untouched");
}

TEST_F(LauncherEntry, capacity_0_or_no_buffer_still_copies_the_block) {
  stage.script = [](LauncherModel* m) {
    m->settings.volume = 40;
    m->result = 1;
  };
  // Having no room for the path is no failure: the call still returns 0 and the settings still
  // come back.
  EXPECT_EQ(run("/d/host.cue", 0), 0);
  EXPECT_EQ(block.volume, 40);
  EXPECT_STREQ(out, "untouched");
  block.volume = 70;
  // A null buffer with a non-zero capacity must be accepted without a write.
  EXPECT_EQ(recomp_launcher_run_window(nullptr, &block, &config, nullptr, "/d/host.cue", nullptr, 1024), 0);
  EXPECT_EQ(block.volume, 40);
}

TEST_F(LauncherEntry, untouched_block_comes_back_normalised_and_the_path_cut_to_the_capacity) {
  // 30 is not kept and comes back as 15, and both zero switches come back as 1, although the
  // script changes no setting: the model corrects the block on the way in, and the copy back
  // carries that to the host.
  block.rewind_interval = 30;
  block.enable1 = block.enable2 = 0;
  stage.script = [](LauncherModel* m) { m->result = 1; };
  // Capacity 8 leaves seven characters and a terminator, "/d/a-lo".
  EXPECT_EQ(run("/d/a-long-name.cue", 8), 0);
  EXPECT_EQ(block.rewind_interval, 15);
  EXPECT_EQ(block.enable1, 1);
  EXPECT_EQ(block.enable2, 1);
  EXPECT_STREQ(out, "/d/a-lo");
}

TEST_F(LauncherEntry, relaunch_text_is_emptied_at_every_call_and_read_with_bounds) {
  stage.script = [](LauncherModel* m) {
    std::snprintf(m->relaunch_exe, sizeof m->relaunch_exe, "%s", "/b/rebuild.sh");
    m->result = 3;
  };
  EXPECT_EQ(run(nullptr), 3);
  char small[5] = "";
  // A short buffer still counts as success: five bytes hold "/b/r" and the terminator.
  EXPECT_EQ(recomp_launcher_relaunch_exe(small, sizeof small), 1);
  EXPECT_STREQ(small, "/b/r");
  EXPECT_EQ(recomp_launcher_relaunch_exe(nullptr, 10), 0);
  EXPECT_EQ(recomp_launcher_relaunch_exe(small, 0), 0);
  // This run sets no executable, so the text of the run before would show if it were not emptied.
  stage.script = [](LauncherModel* m) { m->result = 1; };
  EXPECT_EQ(run(nullptr), 0);
  EXPECT_EQ(recomp_launcher_relaunch_exe(small, sizeof small), 0);
}

// In {"0", "1"} the first variable decides and the second is not consulted; in {"", "1"} the empty
// one is passed over. Among the deciding values only "0" switches off, so "yes" and "2" switch on.
TEST(LauncherBootTiming, switch_follows_the_first_variable_that_is_set_and_not_empty) {
  const struct {
    const char *psx, *lng;
    bool on;
  } cases[] = {
      {nullptr, nullptr, false}, {"0", "1", false}, {"", "1", true}, {"1", nullptr, true},
      {"yes", "0", true},        {nullptr, "0", false}, {nullptr, "2", true},
  };
  // Null removes the variable, which is a different case from setting it to an empty text.
  auto put = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  const std::regex line(R"(\[boot-timing\] \+ *[0-9]+\.[0-9] ms  total *[0-9]+\.[0-9] ms  (host:x|\?)\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.psx ? c.psx : "(unset)") + " / " + (c.lng ? c.lng : "(unset)"));
    // Forgets the switch read in the case before; without this the first case would decide all of
    // them.
    vor_launcher::entry_reset();
    put("PSX_LAUNCHER_BOOT_TIMING", c.psx);
    put("LNG_BOOT_TIMING", c.lng);
    testing::internal::CaptureStderr();
    launcher_boot_timing_mark("host:x");
    // Read once per process: a later change of the environment counts for nothing.
    put("PSX_LAUNCHER_BOOT_TIMING", c.on ? "0" : "1");
    // A null label is printed as "?".
    launcher_boot_timing_mark(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.on) {
      // Stays silent even though the variable was changed to "1" after the first mark.
      EXPECT_EQ(err, "");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, line)) << err;
    // The first mark starts the clock, so both of its times are zero. Searching backwards from
    // position 0 makes this a test of how the output begins.
    EXPECT_EQ(err.rfind("[boot-timing] +    0.0 ms  total     0.0 ms  host:x\n", 0), 0u) << err;
    EXPECT_NE(err.find("ms  ?\n"), std::string::npos) << err;
  }
  // Leaves neither the variables nor the remembered switch behind for later tests in this process.
  unsetenv("PSX_LAUNCHER_BOOT_TIMING");
  unsetenv("LNG_BOOT_TIMING");
  vor_launcher::entry_reset();
}

TEST(LauncherTheme, platform_key_chooses_the_palette) {
  LauncherTheme psx{}, upper{}, other{}, none{}, unknown{};
  launcher_theme_for_platform("psx", &psx);
  launcher_theme_for_platform("PSX", &upper);
  launcher_theme_for_platform("gba", &other);
  launcher_theme_for_platform(nullptr, &none);
  launcher_theme_for_platform("xyz", &unknown);
  // Byte-for-byte equality shows that the case of the key does not matter for any field.
  EXPECT_EQ(std::memcmp(&psx, &upper, sizeof psx), 0);
  EXPECT_EQ(psx.scanlines, 0);
  EXPECT_FLOAT_EQ(psx.window_bg[0], 0.039f);
  EXPECT_FLOAT_EQ(psx.accent[2], 1.0f);
  EXPECT_EQ(std::memcmp(psx.link, psx.accent, sizeof psx.link), 0);
  EXPECT_FLOAT_EQ(psx.scanline[3], 0.18f);
  EXPECT_FLOAT_EQ(psx.row_height, 44.0f);
  EXPECT_FLOAT_EQ(psx.glow_width, 2.5f);
  EXPECT_EQ(other.scanlines, 0);
  // Scan lines are on only in the fallback palette, which a null or unknown key selects; a 0
  // therefore shows that a key was recognised.
  EXPECT_EQ(none.scanlines, 1);
  EXPECT_EQ(unknown.scanlines, 1);
  // A key of two characters or fewer compares what it has.
  LauncherTheme p{};
  launcher_theme_for_platform("P", &p);
  EXPECT_EQ(p.scanlines, 0);
}

TEST(LauncherText, lookup_hooks_hand_texts_back) {
  EXPECT_STREQ(launcher_i18n_language(), "en");
  const char* text = "Play";
  // Compares pointers: the very same text is handed back, not a copy, while null becomes an empty
  // string.
  EXPECT_EQ(launcher_i18n_text(text), text);
  EXPECT_STREQ(launcher_i18n_text(nullptr), "");
}

TEST(LauncherHeader, compiles_as_c_and_builds_a_model) {
  // The player count is held between 2 and 8: 12 is lowered to 8 and 0 raised to 2.
  EXPECT_EQ(launcher_header_c_player_count(12), 8);
  EXPECT_EQ(launcher_header_c_player_count(0), 2);
}

}  // namespace

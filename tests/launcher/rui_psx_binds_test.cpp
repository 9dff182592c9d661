// The launcher's keyboard store over keybinds.ini: load (missing, unusable,
// partial files), the one-key-per-player rule, reset, the written format,
// write failures that leave the file as it was, and hostile files.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <functional>
#include <string>

#include "launcher/launcher_binds.h"
#include "platform/file.h"
#include "tests/launcher/binds_test_folder.h"

namespace {

namespace fs = std::filesystem;

// Exercises the keyboard store from both sides: what its getters answer and what text lies in the
// ini file. The fixture gives a test its own folder and ini path, and a helper compares 5 players
// by 24 actions by 2 slots with the default keys. The store keeps its tables in module state, so a
// test calls rui_psx_binds_module_reset() before a second init to have the file loaded afresh.
class RuiPsxBinds : public ::testing::Test {
 protected:
  void SetUp() override {
    rui_psx_binds_module_reset();
    dir = vor_test::fresh_test_folder("vor_rui_kb_");
    path = (dir / "keybinds.ini").string();
  }
  void TearDown() override {
    // Zero disarms a sync failure that a test armed but did not use up, so it cannot strike the
    // next test in the same process.
    plat_file_fail_next_syncs(0);
    rui_psx_binds_module_reset();
    fs::remove_all(dir);
  }
  void write(const std::string& text) { vor_test::spit(path, text); }
  std::string read() { return vor_test::slurp(path); }
  int32_t get(int p, int a, int slot = 0) { return rui_psx_binds_get_slot(path.c_str(), p, a, slot); }
  // Every cell of every player against the defaults, but for the listed exceptions.
  void expect_defaults_except(std::function<bool(int p, int a, int slot, int32_t v)> exception = nullptr) {
    // SDL scancodes indexed by action: 82 at index 0 is the Up arrow, 27 at index 6 is X. Actions
    // 16 to 19 repeat the arrows of 0 to 3, so the defaults themselves share keys within one
    // player, and the last four are 0, unbound.
    static constexpr int32_t kDefaults[24] = {82, 81, 80, 79, 4, 22, 27, 29, 20, 8, 26, 21,
                                              23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0};
    for (int p = 0; p < 5; p++)
      for (int a = 0; a < 24; a++)
        for (int slot = 0; slot < 2; slot++) {
          const int32_t v = get(p, a, slot);
          // A callback that returns true claims the cell and has made its own check; on false the
          // default applies.
          if (exception && exception(p, a, slot, v)) continue;
          EXPECT_EQ(v, slot == 0 ? kDefaults[a] : 0) << "player " << p << " action " << a << " slot " << slot;
        }
  }
  fs::path dir;
  std::string path;
};

enum { UP = 0, CIRCLE = 5, CROSS = 6, L1 = 8 };

TEST_F(RuiPsxBinds, no_file_writes_the_defaults_that_read_back_equal) {
  rui_psx_binds_init(path.c_str());
  const std::string text = read();
  EXPECT_EQ(text.rfind("# Tarvel Keyboard Keybinds (keyboard -> DualShock).\n"
                       "# Written by the launcher (psx_keybinds-compatible format);\n",
                       0),
            0u);
  EXPECT_NE(text.find("# Use SDL key names, or \"None\" to leave an input unbound.\n\n[player1]\nup        = Up\n"),
            std::string::npos);
  EXPECT_NE(text.find("triangle  = A\n"), std::string::npos);
  EXPECT_NE(text.find("select    = Right Shift\n"), std::string::npos);
  EXPECT_NE(text.find("rs_right  = None\n\n[player5]\n"), std::string::npos);
  rui_psx_binds_module_reset();
  rui_psx_binds_init(path.c_str());
  expect_defaults_except();
  EXPECT_EQ(read(), text) << "a usable file is not rewritten";
}

TEST_F(RuiPsxBinds, loading_files) {
  struct Case {
    const char* name;
    std::string file;
    bool rewritten;
    std::function<bool(int, int, int, int32_t)> exception;  // cells that differ from the defaults, checked
  };
  // Cells that a case does not claim must still hold the defaults, so unlisted actions keep their
  // keys and loading leaves duplicates alone. With l1 = W, for example, player 1's action 10 still
  // has to read 26, which is also W.
  const Case cases[] = {
      {"only a d-pad line: unusable, reset", "[player1]\nup = W\n", true, nullptr},
      {"player 2's cross with a mouse button", "[player2]\ncross = Space, Mouse1\n", false,
       [](int p, int a, int slot, int32_t v) {
         if (p != 1 || a != CROSS) return false;
         // Mouse buttons read back as 512 plus the button number: Mouse1 is 513 here, and mouse3
         // gives 515 below.
         EXPECT_EQ(v, slot == 0 ? 44 : 513);
         return true;
       }},
      {"sections that select no player", "[player6]\ncross = Q\n[Player1]\ncircle = Q\n[player1]\nl1 = W\n", false,
       [](int p, int a, int slot, int32_t v) {
         // Both Q lines drop out: [player6] is past the five players and [Player1] has a capital.
         // Section names depend on case, while the next case shows action and key names ignoring
         // it.
         if (p != 0 || a != L1 || slot != 0) return false;
         EXPECT_EQ(v, SDL_SCANCODE_W);
         return true;
       }},
      {"key case and blanks", "[player1]\n  Cross  =  x ,  mouse3  \n", false,
       [](int p, int a, int slot, int32_t v) {
         if (p != 0 || a != CROSS) return false;
         EXPECT_EQ(v, slot == 0 ? 27 : 515);
         return true;
       }},
      {"an empty or unknown second key", "[player1]\ncross = Z,\ncircle = Q, Nonsense\n", false,
       [](int p, int a, int slot, int32_t v) {
         if (p != 0 || (a != CROSS && a != CIRCLE)) return false;
         EXPECT_EQ(v, slot == 0 ? (a == CROSS ? SDL_SCANCODE_Z : SDL_SCANCODE_Q) : 0);
         return true;
       }},
      {"an empty file", "", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rui_psx_binds_module_reset();
    write(c.file);
    rui_psx_binds_init(path.c_str());
    expect_defaults_except(c.exception);
    if (c.rewritten)
      EXPECT_NE(read().find("[player1]\nup        = Up\n"), std::string::npos);
    else
      EXPECT_EQ(read(), c.file);
  }
}

TEST_F(RuiPsxBinds, a_key_is_bound_once_per_player) {
  rui_psx_binds_init(path.c_str());
  // X is the default of the same player's cross, so giving it to circle must leave cross at 0.
  rui_psx_binds_set_slot(path.c_str(), 0, CIRCLE, 0, SDL_SCANCODE_X);
  EXPECT_EQ(get(0, CIRCLE), SDL_SCANCODE_X);
  EXPECT_EQ(get(0, CROSS), 0);
  EXPECT_EQ(get(1, CROSS), SDL_SCANCODE_X) << "other players keep the key";
  const std::string text = read();
  const size_t p2 = text.find("[player2]");
  // find() gives npos for missing text, which is larger than p2, so this one comparison proves
  // both that the line exists and that it stands in player 1's section.
  EXPECT_LT(text.find("cross     = None\n"), p2);
  EXPECT_NE(text.find("cross     = X\n", p2), std::string::npos);

  // The second slot takes the key off the same action's first slot.
  rui_psx_binds_set_slot(path.c_str(), 0, L1, 1, SDL_SCANCODE_Q);
  EXPECT_EQ(get(0, L1, 0), 0);
  EXPECT_EQ(get(0, L1, 1), SDL_SCANCODE_Q);
  // None holds the first place on the line; without it Q would read back as the first slot.
  EXPECT_NE(read().find("l1        = None, Q\n"), std::string::npos);
  // Unbinding clears the one slot only.
  rui_psx_binds_set_slot(path.c_str(), 0, UP, 0, 0);
  EXPECT_EQ(get(0, UP), 0);
  EXPECT_EQ(get(0, 16), SDL_SCANCODE_UP) << "the stick keeps the shared arrow key";
}

TEST_F(RuiPsxBinds, a_player_without_primary_keys_gets_the_defaults_back) {
  rui_psx_binds_init(path.c_str());
  rui_psx_binds_set_slot(path.c_str(), 2, CROSS, 1, SDL_SCANCODE_K);
  // The loop clears slot 0 alone, so K in cross's second slot stays. The reload then fills the
  // primaries from the defaults and leaves K, whereas rui_psx_binds_reset() clears that slot too.
  for (int a = 0; a < 24; a++) rui_psx_binds_set_slot(path.c_str(), 2, a, 0, 0);
  rui_psx_binds_module_reset();
  rui_psx_binds_init(path.c_str());
  EXPECT_EQ(get(2, UP), SDL_SCANCODE_UP);
  EXPECT_EQ(get(2, CROSS, 1), SDL_SCANCODE_K);
  rui_psx_binds_reset(path.c_str(), 2);
  EXPECT_EQ(get(2, CROSS, 1), 0);
}

TEST_F(RuiPsxBinds, out_of_range_changes_nothing) {
  rui_psx_binds_init(path.c_str());
  const std::string before = read();
  // Equal text would not reveal a rewrite with the same bytes; the modification time can.
  const fs::file_time_type stamp = fs::last_write_time(path);
  rui_psx_binds_set_slot(path.c_str(), 5, 0, 0, SDL_SCANCODE_K);
  rui_psx_binds_set_slot(path.c_str(), 0, 24, 0, SDL_SCANCODE_K);
  rui_psx_binds_set(path.c_str(), -1, 0, SDL_SCANCODE_K);
  rui_psx_binds_reset(path.c_str(), 5);
  EXPECT_EQ(get(5, 0), 0);
  EXPECT_EQ(get(0, 24), 0);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 0, -1), 0);
  EXPECT_EQ(read(), before);
  EXPECT_EQ(fs::last_write_time(path), stamp);
  EXPECT_EQ(psx_kb_name_to_scancode("Space"), 44);
  EXPECT_EQ(psx_kb_name_to_scancode(nullptr), 0);
}

TEST_F(RuiPsxBinds, a_failed_write_leaves_the_file_as_it_was) {
  rui_psx_binds_init(path.c_str());
  const std::string before = read();
  // The one armed failure is spent on the write of the next set_slot call, which is why the later
  // rui_psx_binds_save() succeeds and writes K from the tables.
  plat_file_fail_next_syncs(1);
  testing::internal::CaptureStderr();
  rui_psx_binds_set_slot(path.c_str(), 0, CROSS, 0, SDL_SCANCODE_K);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("launcher: cannot write " + path), std::string::npos) << err;
  EXPECT_EQ(read(), before);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(get(0, CROSS), SDL_SCANCODE_K) << "the tables keep the change";
  rui_psx_binds_save(path.c_str());
  EXPECT_NE(read().find("cross     = K\n"), std::string::npos);
}

TEST_F(RuiPsxBinds, hostile_files_are_bounded) {
  // 10 MB on one line: not read, kept, defaults for the run.
  write(std::string(10u << 20, 'x'));
  rui_psx_binds_init(path.c_str());
  expect_defaults_except();
  EXPECT_EQ(fs::file_size(path), 10u << 20);
  // NUL bytes and 300-character lines around one usable line.
  rui_psx_binds_module_reset();
  // The explicit length 22 (10 for the section line, 2 NULs, 10 for the cross line) is needed
  // because a plain C string would end at the first NUL.
  write(std::string("[player1]\n\0\0cross = Q\n", 22) + std::string(300, 'y') + "\n# " + std::string(300, ' ') +
        "circle = Q\nl1 = " + std::string(300, 'z') + "\nsquare = W\n");
  rui_psx_binds_init(path.c_str());
  // The circle = Q text is the tail of an overlong comment line and must not be taken for a line
  // of its own, so circle keeps its default S.
  EXPECT_EQ(get(0, CIRCLE), SDL_SCANCODE_S);
  // A 300-character key name leaves l1 unbound, not at its default Q.
  EXPECT_EQ(get(0, L1), 0);
  EXPECT_EQ(get(0, 7), SDL_SCANCODE_W);
  // A folder where the file should be: nothing written, nothing hangs.
  rui_psx_binds_module_reset();
  const std::string folder = (dir / "folder.ini").string();
  fs::create_directories(folder);
  rui_psx_binds_init(folder.c_str());
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace

// Keyboard binds: the file beside the program (path rules, the written
// format, a save/load round trip, the edge cases of reading it), key names,
// the per-frame answers and the accessors' player checks.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/host_keybinds.h"

namespace {

namespace fs = std::filesystem;

// Exercises the keyboard binds through their file and their per-frame answers. A test usually
// calls psx_keybinds_init with a program path, which finds keybinds.ini beside it and reads the
// file, or writes the defaults if there is none; the accessors then show what was loaded. The
// binds are shared by the whole process, so they are reset before and after each test. The folder
// is named after the process id and emptied first, so a file left by an earlier run cannot stand
// in for a missing one.
class HostKeybinds : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_keybinds_reset();
    dir = fs::temp_directory_path() / ("vor_keybinds_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    psx_keybinds_reset();
    fs::remove_all(dir);
  }
  void write(const std::string& text) { std::ofstream(dir / "keybinds.ini") << text; }
  // A missing file gives an empty string, so the text checks then fail instead of throwing.
  std::string read() {
    std::ifstream in(dir / "keybinds.ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The program itself is never created; only its path counts. The dot in "run.exe" marks the last
  // part as a file name, so the ini file lands in dir.
  std::string program() { return (dir / "run.exe").string(); }
  fs::path dir;
};

TEST_F(HostKeybinds, FileSitsBesideTheProgram) {
  fs::create_directories(dir / "game");
  fs::create_directories(dir / "v1.2");
  struct Case {
    std::string program, file;
  };
  const std::string d = dir.string();
  // Only a dot in the last path component makes it a file name to cut off. The third row resolves
  // to the file the first one already wrote, so it tests the path rule and not the writing.
  const Case cases[] = {
      {d + "/run.exe", d + "/keybinds.ini"},
      {d + "/game", d + "/game/keybinds.ini"},  // no dot: a folder
      {d + "/", d + "/keybinds.ini"},
      {d + "/v1.2/player", d + "/v1.2/player/keybinds.ini"},  // the dot is in a folder name
  };
  for (const Case& c : cases) {
    fs::create_directories(fs::path(c.file).parent_path());
    psx_keybinds_init(c.program.c_str());
    EXPECT_EQ(psx_keybinds_path(), c.file) << c.program;
    EXPECT_TRUE(fs::exists(c.file)) << c.program;
  }
}

TEST_F(HostKeybinds, MissingFileIsWrittenWithTheDefaults) {
  psx_keybinds_init(program().c_str());
  const std::string text = read();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("# Tarvel Keyboard Keybinds (keyboard -> DualShock).\n", 0), 0u);
  // Blank lines and padding are part of the expected text: names are filled to ten columns before
  // the equals sign.
  EXPECT_NE(text.find("# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n\n[player1]\n"
                      "up        = Up\ndown      = Down\n"),
            std::string::npos);
  EXPECT_NE(text.find("select    = Right Shift\nls_up     = Up\n"), std::string::npos);
  EXPECT_NE(text.find("rs_right  = None\n\n[player2]\n"), std::string::npos);
  EXPECT_NE(text.find("[player5]\n"), std::string::npos);
}

TEST_F(HostKeybinds, SaveAndLoadRoundTrip) {
  psx_keybinds_init(program().c_str());
  psx_keybinds_set_button(1, 4, SDL_SCANCODE_SPACE);
  psx_keybinds_set_button_alt(1, 4, KEYBINDS_MOUSE_FIRST);
  psx_keybinds_set_button(3, 20, SDL_SCANCODE_I);
  psx_keybinds_set_button_alt(5, 23, SDL_SCANCODE_KP_6);
  // Unbinds a single input. It must come back as 0 and not as its default, which works because
  // player 2 keeps other binds.
  psx_keybinds_set_button(2, 0, 0);
  // Players count from 1 but rows from 0, hence p - 1; the middle index is 0 for the primary key
  // and 1 for the alternate.
  int32_t saved[KEYBINDS_PLAYERS][2][KEYBINDS_INPUTS];
  for (int p = 1; p <= KEYBINDS_PLAYERS; p++)
    for (int i = 0; i < KEYBINDS_INPUTS; i++) {
      saved[p - 1][0][i] = psx_keybinds_get_button(p, i);
      saved[p - 1][1][i] = psx_keybinds_get_button_alt(p, i);
    }
  psx_keybinds_save();
  EXPECT_NE(read().find("cross     = Space, Mouse1\n"), std::string::npos);
  // Drops the binds in memory, so that the values compared below can come only from the saved
  // file.
  psx_keybinds_reset();
  psx_keybinds_init(program().c_str());
  for (int p = 1; p <= KEYBINDS_PLAYERS; p++)
    for (int i = 0; i < KEYBINDS_INPUTS; i++) {
      EXPECT_EQ(psx_keybinds_get_button(p, i), saved[p - 1][0][i]) << p << " " << i;
      EXPECT_EQ(psx_keybinds_get_button_alt(p, i), saved[p - 1][1][i]) << p << " " << i;
    }
}

TEST_F(HostKeybinds, ReadingEdgeCases) {
  std::string all_none;
  for (int i = 0; i < KEYBINDS_INPUTS; i++) all_none += std::string(psx_keybinds_button_name(i)) + " = None\n";
  // The keys differ from the defaults, so a line that was wrongly accepted or skipped shows up: K
  // under [Player2] would replace Down.
  write("up = W\n"  // before any section: ignored
        "[player1]\n"
        "  cross =  X , Mouse1  \n"
        "UP = I\n"
        "bogus = K\n"
        "[player3]\n"
        "up = None\n"
        "[player4]\n" + all_none +
        "[player7]\n"
        "down = K\n"
        "[Player2]\n"
        "down = K\n"
        "[player2\n"  // no closing bracket: still a section name
        "left = J\n");
  psx_keybinds_init(program().c_str());
  // Spaces around the names and the comma are trimmed; the first name is the primary key and the
  // second the alternate.
  EXPECT_EQ(psx_keybinds_get_button(1, 4), SDL_SCANCODE_X);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), KEYBINDS_MOUSE_FIRST);
  EXPECT_EQ(psx_keybinds_get_button(1, 0), SDL_SCANCODE_I);  // keys are lower-cased
  // An explicit None stays unbound as long as the player has any other bind; inputs the section
  // leaves out keep their defaults.
  EXPECT_EQ(psx_keybinds_get_button(3, 0), 0);
  EXPECT_EQ(psx_keybinds_get_button(3, 1), SDL_SCANCODE_DOWN);
  EXPECT_EQ(psx_keybinds_get_button(4, 0), SDL_SCANCODE_UP);  // all unbound: defaults back
  EXPECT_EQ(psx_keybinds_get_button(2, 1), SDL_SCANCODE_DOWN);  // "Player2" is no player section
  EXPECT_EQ(psx_keybinds_get_button(2, 2), SDL_SCANCODE_J);
}

TEST_F(HostKeybinds, KeyNames) {
  struct Case {
    const char* name;
    int32_t code;
  };
  // Mouse buttons are numbered from 513, above SDL's scancodes: Mouse5 is 513 + 4 = 517, and RMB
  // is the third button, 515. Case does not matter. Unknown names give 0 just like "None", so a
  // caller cannot tell the two apart.
  const Case cases[] = {
      {"", 0},           {"X", SDL_SCANCODE_X}, {"Right Shift", 229}, {"return", 40}, {"Enter", 40},
      {"lshift", 225},   {"RCTRL", 228},        {"esc", 41},          {"None", 0},    {"Mouse1", 513},
      {"mouse5", 517},   {"Mouse6", 0},         {"mouse12", 0},       {"RMB", 515},   {"mouse middle", 514},
      {"Mouse X2", 517}, {"nonsense", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(name_to_scancode(c.name), c.code) << c.name;
  EXPECT_EQ(name_to_scancode(nullptr), 0);
}

// Kept outside the test so that the mouse source below can be a lambda without captures and still
// see each new value.
uint32_t g_mouse = 0;

TEST_F(HostKeybinds, HeldKeysAndMouseButtonsMakeTheWordAndSticks) {
  bool keys[SDL_SCANCODE_COUNT] = {};
  psx_keybinds_set_button_alt(1, 4, KEYBINDS_MOUSE_FIRST);
  psx_keybinds_set_mouse_source([] { return g_mouse; });
  g_mouse = 1;  // left button
  // Bits are active low: a pressed button clears its bit, so Cross alone gives 0xBFFF.
  EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF & ~0x4000);
  // Released first, so that the cleared Cross bit in the next check comes from the X key and not
  // from the mouse.
  g_mouse = 0;
  keys[SDL_SCANCODE_X] = keys[SDL_SCANCODE_RETURN] = true;
  EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF & ~0x4000 & ~0x0008);
  EXPECT_EQ(psx_keybinds_pad_word(keys, 6), 0xFFFF);
  EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), 0xFFFF);
  // Four distinct starting values make it visible which bytes the call leaves alone.
  uint8_t sticks[4] = {1, 2, 3, 4};
  keys[SDL_SCANCODE_LEFT] = keys[SDL_SCANCODE_RIGHT] = true;  // both: right wins
  psx_keybinds_sticks(keys, 1, sticks);
  EXPECT_EQ(sticks[0], 0xFF);
  EXPECT_EQ(sticks[1], 2);  // released directions leave the byte as it was
  // Left and right clear both 0x0080 and 0x0020: the word keeps opposite directions together,
  // while the stick has to pick one.
  EXPECT_EQ(psx_keybinds_pad_word(keys, 1) & 0x00A0, 0);  // stick binds never touch the word...
  EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 1);        // ...but these keys are also d-pad keys
  keys[SDL_SCANCODE_LEFT] = keys[SDL_SCANCODE_RIGHT] = false;
  EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 0);
  EXPECT_EQ(psx_keybinds_dpad_active(keys, 0), 0);
}

TEST_F(HostKeybinds, AccessorsCheckPlayerAndIndex) {
  psx_keybinds_set_button_alt(1, 4, SDL_SCANCODE_K);
  EXPECT_EQ(psx_keybinds_get_button_alt(0, 4), SDL_SCANCODE_K);  // reads fall back to player 1
  // Out-of-range players and indices change nothing, alternate row included.
  psx_keybinds_set_button_alt(0, 4, SDL_SCANCODE_J);
  // Player 6 and input 24 are each one past the last valid value, while player 0 and input -1 lie
  // just below the first.
  psx_keybinds_set_button_alt(6, 4, SDL_SCANCODE_J);
  psx_keybinds_set_button_alt(1, 24, SDL_SCANCODE_J);
  psx_keybinds_set_button(0, 4, SDL_SCANCODE_J);
  psx_keybinds_set_button(1, -1, SDL_SCANCODE_J);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), SDL_SCANCODE_K);
  EXPECT_EQ(psx_keybinds_get_button(1, 4), SDL_SCANCODE_X);
  // Unlike the alternate getter, the primary one does not fall back to player 1 for player 0 but
  // answers 0.
  EXPECT_EQ(psx_keybinds_get_button(0, 4), 0);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 24), 0);
  EXPECT_STREQ(psx_keybinds_button_name(24), "?");
  EXPECT_STREQ(psx_keybinds_button_label(4), "Cross (X)");
  EXPECT_EQ(psx_keybinds_button_count(), 24);
  psx_keybinds_set_button(2, 4, 0);
  psx_keybinds_reset_player(2);
  EXPECT_EQ(psx_keybinds_get_button(2, 4), SDL_SCANCODE_X);
  psx_keybinds_reset_player(1);
  // A reset also clears the alternate row, so the K set at the start is gone.
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), 0);
}

}  // namespace

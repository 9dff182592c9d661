// The cartridge-console profiles' binding stores on temporary files (N64
// input.cfg, NES keybinds.ini, Genesis settings.ini, Game Boy
// runtime_prefs.ini, the generic keybinds.ini) and their branches of the
// bindings layer, reached through test profiles with those ids.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_cart.h"
#include "launcher/launcher_other_binds.h"
#include "platform/file.h"
#include "tests/launcher/binds_test_folder.h"
#include "tests/launcher/cart_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using vor_test::slurp;
using vor_test::spit;

// The newline that ends the text adds no extra entry, while blank lines inside it are kept as
// empty strings: "a\n\nb\n" gives three lines. Line counts below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class OtherStores : public ::testing::Test {
 protected:
  // The stores keep bindings in memory between calls, so they are reset on both sides of a test to
  // stop one test's keys from showing up in the next.
  void SetUp() override {
    rui_other_binds_module_reset();
    dir = vor_test::fresh_test_folder("vor_other_binds_");
  }
  void TearDown() override {
    rui_other_binds_module_reset();
    fs::remove_all(dir);
  }
  fs::path dir;
};

// A binding as the N64 store hands it out. By the label table further down, kind 1 is a key, 2 a
// gamepad button, 3 and 4 a gamepad axis towards plus and minus, 5 a joystick button, 6 and 7 a
// joystick axis; an unbound slot is {0, -1}.
struct N64Slot {
  int32_t kind, value;
  bool operator==(const N64Slot&) const = default;
};
// Device 0 is the keyboard ("kb." lines) and 1 the controller ("pad."). Inputs 0 to 3 are A, B, Z
// and START; slot 0 is the primary binding and slot 1 the secondary.
N64Slot n64(const std::string& path, int device, int input, int slot) {
  N64Slot s{};
  rui_n64_binds_get(path.c_str(), device, input, slot, &s.kind, &s.value);
  return s;
}

TEST_F(OtherStores, files_of_every_store) {
  const struct {
    const char* name;
    const char* file;     // the store's file in the test folder
    const char* content;  // null: no file
    // An ASSERT that fails in a check leaves only that lambda, so the loop still goes on to the
    // next case.
    std::function<void(const std::string& path)> check;
  } cases[] = {
      {"input.cfg: a secondary before its primary is dropped", "input.cfg", "kb.A.1=key:4\nkb.A.0=key:27\n",
       [](const std::string& p) {
         // Lines take effect from top to bottom, and setting a primary empties its secondary. So
         // key:4, read one line earlier, is gone and slot 1 reads as unbound.
         EXPECT_EQ(n64(p, 0, 0, 0), (N64Slot{1, 27}));
         EXPECT_EQ(n64(p, 0, 0, 1), (N64Slot{0, -1}));
       }},
      {"input.cfg: a secondary after its primary holds", "input.cfg", "kb.A.0=key:27\nkb.A.1=key:4\n",
       [](const std::string& p) { EXPECT_EQ(n64(p, 0, 0, 1), (N64Slot{1, 4})); }},
      {"input.cfg: malformed lines are ignored", "input.cfg",
       "kb.A.2=key:4\nkb.a.0=key:4\nkb.A.0=key 4\nkb.A.0 = key:4\npad.B.0=axis+:3\n",
       [](const std::string& p) {
         // 27 is the default: the four A lines fail on slot number 2, a lower-case name, a missing
         // colon and blanks around the equals sign. The valid pad line after them is still read.
         EXPECT_EQ(n64(p, 0, 0, 0), (N64Slot{1, 27}));
         EXPECT_EQ(n64(p, 1, 1, 0), (N64Slot{3, 3}));
       }},
      {"input.cfg: a cleared slot stays cleared after a reload", "input.cfg", nullptr,
       [](const std::string& p) {
         rui_n64_binds_set(p.c_str(), 1, 2, 1, 0, -1);  // Z's second controller slot, axis+ 5 by default
         rui_n64_binds_set(p.c_str(), 0, 3, 0, 5, 7);
         const std::string text = slurp(p);
         EXPECT_EQ(text.rfind("# ", 0), 0u);
         // A cleared slot needs a line of its own. If it were left out, the reload would bring
         // back the default, axis+ 5.
         EXPECT_NE(text.find("\npad.Z.1=none\n"), std::string::npos) << text;
         EXPECT_NE(text.find("\nkb.START.0=joybtn:7\n"), std::string::npos) << text;
         EXPECT_EQ(text.find("kb.A.1="), std::string::npos) << "a slot unbound by default writes no line";
         // Reads the file just written, so the checks that follow see what was saved and not what
         // was left in memory.
         rui_n64_binds_init(p.c_str());
         EXPECT_EQ(n64(p, 1, 2, 1).kind, 0);
         EXPECT_EQ(n64(p, 0, 3, 0), (N64Slot{5, 7}));
         EXPECT_EQ(n64(p, 0, 3, 1), (N64Slot{1, 88})) << "a secondary written after its primary";
         rui_n64_binds_reset_device(p.c_str(), 1);
         EXPECT_EQ(n64(p, 1, 2, 1), (N64Slot{3, 5}));
         EXPECT_EQ(n64(p, 0, 3, 0), (N64Slot{5, 7})) << "the other device keeps its bindings";
       }},
      {"NES: an old file gains all twelve camera keys", "keybinds.ini", "[player1]\nup = W\n",
       [](const std::string& p) {
         // Key numbers in these stores are SDL scancodes: 26 is W and 81 is the Down arrow.
         EXPECT_EQ(rui_nes_binds_get(p.c_str(), 0, 0), 26);
         EXPECT_EQ(rui_nes_binds_get(p.c_str(), 0, 1), 81) << "a key the file lacks keeps its default";
         const std::string text = slurp(p);
         // The two reads above are enough to make the store add the section to the file; no set
         // call is needed.
         EXPECT_NE(text.find("[camera]\nlook_up = Keypad 8\nlook_down = Keypad 2\n"), std::string::npos) << text;
         EXPECT_NE(text.find("toggle = Keypad 0\n"), std::string::npos) << text;
         EXPECT_EQ(text.rfind("[player1]\nup = W\n", 0), 0u) << "the rest of the file stays";
       }},
      {"NES: a file with one camera key gains the other eleven", "keybinds.ini",
       "[camera]\nlook_up = Keypad 5\n",
       [](const std::string& p) {
         // 93 is Keypad 5, so the user's own value survives when the rest of the section is filled
         // in.
         EXPECT_EQ(rui_nes_camera_bind_get(p.c_str(), 0), 93);
         const std::string text = slurp(p);
         EXPECT_EQ(count_of(text, "look_up"), 1u) << text;
         // One line kept and eleven added make twelve. The single look_up shows that the existing
         // key was not written a second time.
         EXPECT_EQ(count_of(text, " = Keypad "), 12u) << text;
       }},
      {"NES: light gun switches and key aliases", "keybinds.ini",
       "[zapper]\nmouse = YES\ncrosshair = on\n[player2]\na = lctrl\nb = Left Ctrl\nstart = ctrl\nSELECT = Enter\n",
       [](const std::string& p) {
         int mouse = -1, crosshair = -1;
         rui_nes_zapper_get(p.c_str(), &mouse, &crosshair);
         // "YES" counts as true in any case, but "on" isn't a word the switch knows, so crosshair
         // reads 0.
         EXPECT_EQ(mouse, 1);
         EXPECT_EQ(crosshair, 0);
         // Both spellings of left Ctrl give 224, while plain "ctrl" names no key and leaves start
         // unbound at 0. Index 6 is start and 7 is select, although the written file lists select
         // before start.
         EXPECT_EQ(rui_nes_binds_get(p.c_str(), 1, 4), 224);
         EXPECT_EQ(rui_nes_binds_get(p.c_str(), 1, 5), 224);
         EXPECT_EQ(rui_nes_binds_get(p.c_str(), 1, 6), 0);
         EXPECT_EQ(rui_nes_binds_get(p.c_str(), 1, 7), 40) << "keys are read ignoring case";
         // Any non-zero switch would do for true: the 5 is saved as the word and not as a number.
         rui_nes_zapper_set(p.c_str(), 0, 5);
         EXPECT_NE(slurp(p).find("[zapper]\nmouse = false\ncrosshair = true\n"), std::string::npos) << slurp(p);
       }},
      {"NES: a missing file is written whole", "keybinds.ini", nullptr,
       [](const std::string& p) {
         rui_nes_binds_set(p.c_str(), 0, 4, 4);  // player 1's a
         const std::string text = slurp(p);
         EXPECT_EQ(text.rfind("# NES Controller Keybinds\n", 0), 0u);
         // The set call changes only a, from its default to the A key; the other lines are
         // defaults written along with it.
         EXPECT_NE(text.find("[player1]\na = A\nb = X\nselect = \\\nstart = Return\nup = Up\n"),
                   std::string::npos)
             << text;
         EXPECT_NE(text.find("[gamepad2]\na = a,b\n"), std::string::npos);
         EXPECT_NE(text.find("mouse = true\n"), std::string::npos);
       }},
      {"Genesis: a player's section is appended", "settings.ini", "[video]\nscale = 2\n",
       [](const std::string& p) {
         rui_genesis_binds_set_key(p.c_str(), 1, 0, 4);
         const std::vector<std::string> lines = lines_of(slurp(p));
         ASSERT_EQ(lines.size(), 2u + 2u + 24u);
         EXPECT_EQ(lines[2], "");
         EXPECT_EQ(lines[3], "[input.p2]");
         EXPECT_EQ(lines[4], "key.Up = 4");
         EXPECT_EQ(lines[5], "key.Down = 14");
         EXPECT_EQ(lines[16], "pad.Up = button:11");
         EXPECT_EQ(lines[27], "pad.Mode = button:4");
       }},
      {"Genesis: a key is replaced in place, the others follow it", "settings.ini",
       "[input.p1]\nkey.Up = 82\n\n[input.p2]\nkey.Up = 12\n",
       [](const std::string& p) {
         // Kind 2 is an axis. Only the sign of the direction is kept: -200 is written as
         // "axis:3:-" and read back as -1.
         rui_genesis_binds_set_pad(p.c_str(), 0, 1, 2, 3, -200);
         rui_genesis_binds_set_key(p.c_str(), 0, 0, 26);
         const std::vector<std::string> lines = lines_of(slurp(p));
         // The header, 24 entries, the blank line and player 2's two lines. The full set is placed
         // straight after the existing key, so it can't land in the next section.
         ASSERT_EQ(lines.size(), 1u + 24u + 1u + 2u);
         EXPECT_EQ(lines[1], "key.Up = 26");
         EXPECT_EQ(lines[2], "key.Down = 81");
         EXPECT_EQ(lines[14], "pad.Down = axis:3:-");
         EXPECT_EQ(lines[25], "");
         EXPECT_EQ(lines[26], "[input.p2]");
         int kind = 0, index = 0, direction = 0;
         EXPECT_EQ(rui_genesis_binds_get_pad(p.c_str(), 0, 1, &kind, &index, &direction), -1);
         EXPECT_EQ(kind, 2);
         EXPECT_EQ(index, 3);
       }},
      {"Genesis: key and pad values read back", "settings.ini",
       "[input.p2]\nkey.Mode = 44\npad.A = axis:5:+\npad.B = joystick\npad.Nope = button:1\n[other]\nkey.Up = 1\n",
       [](const std::string& p) {
         EXPECT_EQ(rui_genesis_binds_get_key(p.c_str(), 1, 11), 44);
         EXPECT_EQ(rui_genesis_binds_get_key(p.c_str(), 1, 0), 12) << "another section's key is not the player's";
         int kind = 0, index = 0, direction = 0;
         // The axis direction comes back as the return value: 1 for the plus sign here and -1 for
         // the minus sign in the case above.
         EXPECT_EQ(rui_genesis_binds_get_pad(p.c_str(), 1, 4, &kind, &index, &direction), 1);
         EXPECT_EQ(kind, 2);
         EXPECT_EQ(index, 5);
         rui_genesis_binds_get_pad(p.c_str(), 1, 5, &kind, &index, &direction);
         EXPECT_EQ(kind, 0) << "an unknown value clears the binding";
         EXPECT_EQ(slurp(p).find("[input.p1]"), std::string::npos) << "reading writes nothing";
       }},
      {"Game Boy: an indented line is rewritten in place without blanks", "runtime_prefs.ini",
       "volume=5\n  keyboard.a.0 = key:4\nkeyboard.b.0=none\n",
       [](const std::string& p) {
         EXPECT_EQ(rui_gb_binds_get(p.c_str(), 4), 4);
         EXPECT_EQ(rui_gb_binds_get(p.c_str(), 5), 0);
         rui_gb_binds_set(p.c_str(), 0, 26);
         const std::vector<std::string> lines = lines_of(slurp(p));
         // Of the eight buttons a and b already have lines, so the six others are appended after
         // the three old lines, starting with up.
         ASSERT_EQ(lines.size(), 3u + 6u);
         EXPECT_EQ(lines[0], "volume=5");
         // The line keeps its place but is written in the store's own form, without the indent and
         // the blanks around the equals sign.
         EXPECT_EQ(lines[1], "keyboard.a.0=key:4");
         EXPECT_EQ(lines[2], "keyboard.b.0=none");
         EXPECT_EQ(lines[3], "keyboard.up.0=key:26");
       }},
      {"Generic: player numbers other than 2 address player 1", "keybinds.ini", nullptr,
       [](const std::string& p) {
         // Loading reports to standard output, so it is captured both to check the message and to
         // keep it out of the test log.
         testing::internal::CaptureStdout();
         ASSERT_EQ(launcher_generic_keybinds_init(p.c_str()), 1);
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Wrote " + p + "\n");
         launcher_generic_keybinds_set_button(1, 0, 4);
         // Player 0 reads the key just given to player 1, and player 2 still has its default, X
         // (27).
         EXPECT_EQ(launcher_generic_keybinds_get_button(0, 0), 4);
         EXPECT_EQ(launcher_generic_keybinds_get_button(1, 0), 4);
         EXPECT_EQ(launcher_generic_keybinds_get_button(2, 0), 27);
         // Button 16 is out of range: the key reads as 0 and the name as "?", with no access past
         // the table.
         EXPECT_EQ(launcher_generic_keybinds_get_button(1, 16), 0);
         EXPECT_STREQ(launcher_generic_keybinds_button_name(16), "?");
         const std::string text = slurp(p);
         EXPECT_EQ(text.rfind("# Controller Keybinds\n", 0), 0u);
         EXPECT_NE(text.find("[player2]\na       = X\nb       = Z\n"), std::string::npos) << text;
         EXPECT_NE(text.find("l3      = None\n"), std::string::npos) << text;
       }},
      {"Generic: a file is read over the current keys", "keybinds.ini",
       "[player2]\nStart = rshift\nup = Nonsense\n[player3]\na = B\n",
       [](const std::string& p) {
         testing::internal::CaptureStdout();
         // Only the folder of the argument counts. The file name is replaced by keybinds.ini, as
         // the message with the plain path shows.
         ASSERT_EQ(launcher_generic_keybinds_init((p + "-ignored-name").c_str()), 1);
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded " + p + "\n");
         EXPECT_EQ(launcher_generic_keybinds_get_button(2, 6), 229);
         // An unreadable key name unbinds the button, whereas a button without a line, such as a
         // below, keeps the key it had. Section player3 changes neither player.
         EXPECT_EQ(launcher_generic_keybinds_get_button(2, 8), 0);
         EXPECT_EQ(launcher_generic_keybinds_get_button(2, 0), 27);
         EXPECT_EQ(launcher_generic_keybinds_get_button(1, 0), 27);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases use the same file name and so the same path. Without the reset a store could
    // answer from the case before and never read the new content.
    rui_other_binds_module_reset();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / c.file).string();
    // Without content no file is created at all, which is the missing-file case.
    if (c.content) spit(path, c.content);
    c.check(path);
  }
}

TEST(OtherStoreLabels, n64_labels_and_the_generic_button_word) {
  // A value without a name falls back to a general word: key 500, button 20, axes 6 and 9. The
  // bytes E2 80 94 are a dash in UTF-8, shown both for an unbound slot and for the unknown kind 9.
  const struct {
    int32_t kind, value;
    const char* label;
  } cases[] = {
      {1, 4, "A"},       {1, 500, "Key 500"},      {2, 0, "A"},    {2, 14, "D-Pad Right"}, {2, 20, "Button"},
      {3, 1, "L-Stick Down"}, {4, 0, "L-Stick Left"}, {4, 5, "RT"}, {3, 6, "Axis+"},     {4, 9, "Axis-"},
      {5, 3, "Btn 3"},   {6, 2, "Axis 2+"},        {7, 1, "Axis 1-"}, {0, -1, "\xE2\x80\x94"}, {9, 0, "\xE2\x80\x94"},
  };
  for (const auto& c : cases) {
    char out[32] = "untouched";
    rui_n64_binds_label(c.kind, c.value, out, sizeof out);
    EXPECT_STREQ(out, c.label) << c.kind << "/" << c.value;
  }
  char out[4] = "xy";
  // With a size of 0 there is no room even for a terminator, so the buffer must stay as it was.
  rui_n64_binds_label(2, 0, out, 0);
  EXPECT_STREQ(out, "xy");

  // Defaults: a X, b Z, up Up, start Return, l2 Q (not in the word).
  rui_other_binds_module_reset();
  // One byte per scancode, non-zero while the key is held, in the form SDL_GetKeyboardState
  // returns.
  uint8_t state[SDL_SCANCODE_COUNT] = {};
  EXPECT_EQ(launcher_generic_keybinds_read_player(nullptr, 1), 0u);
  state[27] = state[82] = state[40] = state[20] = 1;
  // X, Up and Return give bits 3, 7 and 8, or 392; Q adds nothing. Holding Z then adds bit 11 for
  // b, or 2440, and player 2 gives the same bits as player 1 because their default keys are the
  // same.
  EXPECT_EQ(launcher_generic_keybinds_read_player(state, 1), (1u << 3) | (1u << 7) | (1u << 8));
  state[29] = 1;
  EXPECT_EQ(launcher_generic_keybinds_read_player(state, 2), (1u << 3) | (1u << 7) | (1u << 8) | (1u << 11));
}

TEST(OtherStoreLabels, snes_pad_rows_and_old_names) {
  // The screen's rows and the store differ at the end: rows 4 to 9 (a to r) are stored at 6 to 11,
  // while start, row 10, is at 5 and select, row 11, at 4.
  const int store[12] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};
  for (int r = 0; r < 12; r++) EXPECT_EQ(rui_snes_pad_binds_index_from_ui(r), store[r]);
  EXPECT_EQ(rui_snes_pad_binds_index_from_ui(12), -1);
  const struct {
    const char* name;
    const char* token;
  } cases[] = {{"DpadUp", "dpup"}, {"LB", "leftshoulder"}, {"r2", "righttrigger"}, {"start", "start"},
               {"select", nullptr}, {"", nullptr},        {nullptr, nullptr}};
  for (const auto& c : cases) {
    // Old names are matched ignoring case; unknown, empty and null names give null.
    const char* t = rui_snes_pad_binds_legacy_token(c.name);
    EXPECT_STREQ(t ? t : "(none)", c.token ? c.token : "(none)") << (c.name ? c.name : "null");
  }
  EXPECT_EQ(kSnesPadSpec.count, 12);
  EXPECT_STREQ(kSnesPadSpec.key_names[6], "a");
  // Default a sits on the gamepad's b, because the two pads have these letters in swapped places.
  EXPECT_STREQ(kSnesPadSpec.defaults[6], "b");
}

// ---- The bindings layer with test profiles -------------------------------------------

class OtherLayer : public OtherStores {
 protected:
  // Unloads with a null model and null paths while the model still exists, before the base class
  // resets the stores and removes the folder.
  void TearDown() override {
    launcher_binds_load(nullptr, nullptr, nullptr);
    OtherStores::TearDown();
  }
  // Prepares the model and paths but reads nothing, so a test can first write files or set sources
  // and must then call load. A second call reuses the same model, so references from both calls
  // name one object.
  LauncherModel& build(const char* id, const char* keybinds_name) {
    profile = vor_test::test_profile(id, 18, 8);
    RecompLauncherCConfig c{};
    c.offer_light_gun = 1;
    c.max_players = 8;
    launcher_model_init(model.get(), nullptr, &c, nullptr);
    // Set after launcher_model_init, which is given no profile. The model holds a pointer to the
    // fixture's profile, so a test can switch systems by changing profile.id.
    model->profile = &profile;
    config = (dir / "config.ini").string();
    keybinds = (dir / keybinds_name).string();
    return *model;
  }
  void load() { launcher_binds_load(model.get(), config.c_str(), keybinds.c_str()); }
  LauncherSystemProfile profile{};
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  std::string config, keybinds;
};

TEST_F(OtherLayer, n64_fields_refresh_every_players_labels) {
  LauncherModel& m = build("n64", "input.cfg");
  // Source 1 is the keyboard and 2 a gamepad. These arrays are indexed from 0, while the
  // launcher_binds calls take player numbers from 1, so index 1 is player 2.
  for (int idx = 0; idx < 8; idx++) m.settings.source[idx] = 1;
  m.settings.source[1] = 2;
  load();
  EXPECT_STREQ(m.key_label[2][1], "Z");
  EXPECT_STREQ(m.key_alt_label[0][2], "Space");
  EXPECT_STREQ(m.key_label[1][1], "B");
  EXPECT_STREQ(m.key_alt_label[1][2], "RT");

  // After the player come the input (1 is B), the slot, the kind (1 is a key) and the value.
  launcher_binds_set_field(&m, 1, 1, 0, 1, 4);  // player 1 (keyboard): B on the A key
  EXPECT_STREQ(m.key_label[0][1], "A");
  EXPECT_STREQ(m.key_label[2][1], "A") << "every keyboard player shares the device";
  EXPECT_STREQ(m.key_label[7][1], "A");
  EXPECT_STREQ(m.key_label[1][1], "B") << "the gamepad player's device is the controller";
  EXPECT_NE(slurp(keybinds).find("kb.B.0=key:4\n"), std::string::npos);

  // The player's source picks the device and the value stays a key, which is why the file gains a
  // "pad." line holding "key:6".
  launcher_binds_set_button(&m, 2, 1, 6);  // a key for the gamepad player lands on the controller
  EXPECT_STREQ(m.key_label[1][1], "C");
  EXPECT_STREQ(m.key_label[0][1], "A");
  EXPECT_NE(slurp(keybinds).find("pad.B.0=key:6\n"), std::string::npos);
  // Resetting player 3 resets the keyboard that all keyboard players share, so player 1's label
  // goes back to Z too.
  launcher_binds_reset_player(&m, 3);
  EXPECT_STREQ(m.key_label[0][1], "Z");

  const struct {
    const char* id;
    int source;
    int want;
  } cases[] = {{"n64", 2, 1}, {"n64", 1, 0}, {"snes", 2, 0}, {"nes", 2, 0}, {"psx", 2, 0}};
  // Player 5 is index 4. Of these cases only an N64 player on a gamepad wants the capture; the
  // other systems answer 0 even with source 2.
  for (const auto& c : cases) {
    profile.id = c.id;
    m.settings.source[4] = c.source;
    EXPECT_EQ(launcher_binds_wants_pad_capture(&m, 5), c.want) << c.id << " source " << c.source;
  }
  profile.id = "n64";
  // Player 9 is past the eight players and is answered with 0.
  EXPECT_EQ(launcher_binds_wants_pad_capture(&m, 9), 0);
}

TEST_F(OtherLayer, nes_keys_camera_and_light_gun) {
  LauncherModel& m = build("nes", "keybinds.ini");
  // Written before load. It has no crosshair line, so that switch takes its default, on.
  spit(keybinds, "[zapper]\nmouse = no\n[player2]\nstart = Space\n");
  load();
  EXPECT_EQ(m.light_gun_mouse, 0);
  EXPECT_EQ(m.light_gun_crosshair, 1);
  EXPECT_STREQ(m.key_label[1][6], "Space");
  EXPECT_STREQ(m.camera_label[11], "Keypad 0");
  launcher_binds_set_camera(&m, 11, 44);
  EXPECT_STREQ(m.camera_label[11], "Space");
  launcher_binds_reset_camera(&m);
  EXPECT_STREQ(m.camera_label[11], "Keypad 0");

  // The toggle goes through the model yet also reaches the file, where both light gun switches are
  // written out.
  launcher_model_toggle_zapper_mouse(&m);
  EXPECT_EQ(m.light_gun_mouse, 1);
  EXPECT_NE(slurp(keybinds).find("[zapper]\nmouse = true\ncrosshair = true\n"), std::string::npos) << slurp(keybinds);
  launcher_binds_set_button(&m, 2, 6, 40);
  EXPECT_STREQ(m.key_label[1][6], "Return");
  launcher_binds_set_button(&m, 3, 6, 41);  // players 1 and 2 only
  // The one section is player2 from the start of the test: the change for player 3 added none, and
  // neither did the earlier edit of player 2.
  EXPECT_EQ(count_of(slurp(keybinds), "[player"), 1u);
}

TEST_F(OtherLayer, genesis_and_game_boy_branches) {
  LauncherModel& g = build("genesis", "settings.ini");
  load();
  EXPECT_STREQ(g.key_label[1][0], "I");
  EXPECT_STREQ(g.pad_label[0][0], SDL_GetGamepadStringForButton(SDL_GAMEPAD_BUTTON_DPAD_UP));
  // Kind 2 is an axis and the last argument its direction, which the label shows as a trailing
  // sign. Kind 0 in the next call clears the binding.
  launcher_binds_set_pad_button(&g, 1, 0, 2, SDL_GAMEPAD_AXIS_LEFTY, -1);
  EXPECT_EQ(std::string(g.pad_label[0][0]), std::string(SDL_GetGamepadStringForAxis(SDL_GAMEPAD_AXIS_LEFTY)) + "-");
  launcher_binds_set_pad_button(&g, 1, 1, 0, 0, 0);
  EXPECT_STREQ(g.pad_label[0][1], "(unbound)");
  EXPECT_NE(slurp(keybinds).find("pad.Down = none\n"), std::string::npos);

  // Drops the Genesis state first. From here on g and gb are the same model, so g's labels are no
  // longer Genesis ones.
  rui_other_binds_module_reset();
  LauncherModel& gb = build("gbc", "runtime_prefs.ini");
  load();
  EXPECT_STREQ(gb.key_label[0][7], "Backspace");
  launcher_binds_set_button(&gb, 2, 7, 4);  // player 1 only
  // Neither loading nor the refused change for player 2 creates the file; only the accepted change
  // below does.
  EXPECT_FALSE(fs::exists(keybinds));
  launcher_binds_set_button(&gb, 1, 7, 4);
  EXPECT_STREQ(gb.key_label[0][7], "A");
  EXPECT_NE(slurp(keybinds).find("keyboard.select.0=key:4\n"), std::string::npos);
}

TEST_F(OtherLayer, snes_gamepad_order_in_config_ini) {
  LauncherModel& m = build("snes", "keybinds.ini");
  // The names are matched ignoring case, and text after "#" is dropped. Entries follow the store's
  // order (up, down, left, right, select, start, a, b, x, y, l, r) and not that of the rows.
  spit((dir / "config.ini"),
       "[gamepadmap]\nControls = A, B # mine\n"
       "controlsp2 = Y, X, Y, X, Y, X, Y, X, Y, X, Y, Rb, Guide, Guide\n");
  load();
  // Rows: up down left right a b x y l r start select.
  EXPECT_STREQ(m.pad_label[0][0], "A");
  EXPECT_STREQ(m.pad_label[0][1], "B");
  EXPECT_STREQ(m.pad_label[0][2], "D-Pad Left") << "missing entries keep their defaults";
  EXPECT_STREQ(m.pad_label[0][4], "B");
  EXPECT_STREQ(m.pad_label[0][11], "Back");
  // Row 9 is r, stored at index 11, which is the twelfth entry, Rb.
  EXPECT_STREQ(m.pad_label[1][9], "R1") << "the twelfth entry is used";
  for (int r = 0; r < 12; r++) EXPECT_STRNE(m.pad_label[1][r], "Guide") << "entries after the twelfth are ignored";
  EXPECT_STREQ(m.key_label[0][4], "X") << "the generic store behind the SNES rows";

  const std::string before = slurp(config);
  // Both stick directions are tried, and the whole file is compared, so even a rewrite with other
  // spacing would be noticed.
  launcher_binds_set_pad_button(&m, 1, 0, 2, SDL_GAMEPAD_AXIS_LEFTX, 1);
  launcher_binds_set_pad_button(&m, 1, 0, 2, SDL_GAMEPAD_AXIS_LEFTY, -1);
  EXPECT_EQ(slurp(config), before) << "a left-stick axis stores nothing";
  EXPECT_STREQ(m.pad_label[0][0], "A");
  launcher_binds_set_pad_button(&m, 1, 0, 2, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 1);
  EXPECT_STREQ(m.pad_label[0][0], "R2");
  // Row 10 is stored at index 5, so the sixth entry turns from Start into Lb. Lb now stands in the
  // list twice: a button already in use is not taken away from its other row.
  launcher_binds_set_pad_button(&m, 1, 10, 1, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, 0);  // start row
  EXPECT_STREQ(m.pad_label[0][10], "L1");
  EXPECT_NE(slurp(config).find("Controls = R2, B, DpadLeft, DpadRight, Back, Lb, B, A, Y, X, Lb, Rb\n"),
            std::string::npos)
      << slurp(config);

  launcher_binds_reset_player(&m, 1);
  EXPECT_STREQ(m.pad_label[0][0], "D-Pad Up");
  EXPECT_NE(slurp(config).find("Controls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\n"),
            std::string::npos);
}

TEST_F(OtherLayer, snes_gamepad_profiles_per_device) {
  LauncherModel& m = build("snes", "keybinds.ini");
  load();
  // Profiles are kept per device, so the player needs a gamepad source and a GUID before one can
  // be saved or found.
  m.settings.source[0] = 2;
  std::snprintf(m.settings.pad_guid[0], 40, "%s", "03000000aaaa");
  std::snprintf(m.pad_display_name[0], 64, "%s", "Pad A");
  EXPECT_EQ(launcher_binds_snes_profile_exists(&m, 1), 0);
  // Above the upper limit on purpose: the saved profile holds 100, and that is also what applying
  // it brings back.
  m.settings.deadzone[0] = 140;
  // Row 4 is a, stored at index 6, so the seventh entry becomes A and the list below has A twice.
  launcher_binds_set_pad_button(&m, 1, 4, 1, SDL_GAMEPAD_BUTTON_SOUTH, 0);
  launcher_binds_save_snes_gamepad(&m, 1);
  EXPECT_EQ(launcher_binds_snes_profile_exists(&m, 1), 1);
  std::string text = slurp(config);
  EXPECT_NE(text.find("[Controller.03000000aaaa]\nControls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, A, "
                      "A, Y, X, Lb, Rb\nDeadzone = 100\nName = Pad A\n"),
            std::string::npos)
      << text;

  launcher_binds_rename_snes_gamepad(&m, 1, "Living room");
  EXPECT_STREQ(m.pad_display_name[0], "Living room");
  EXPECT_NE(slurp(config).find("NameCustom = 1\n"), std::string::npos);

  // Another order in [GamepadMap]; applying the device's profile brings its own back.
  launcher_binds_reset_player(&m, 1);
  // Deadzone and name get wrong values here, so the checks can pass only if applying the profile
  // really restores them.
  m.settings.deadzone[0] = 5;
  std::snprintf(m.pad_display_name[0], 64, "%s", "x");
  launcher_binds_apply_snes_pad_profile(&m, 1);
  EXPECT_STREQ(m.pad_label[0][4], "A");
  EXPECT_EQ(m.settings.deadzone[0], 100);
  EXPECT_STREQ(m.pad_display_name[0], "Living room");

  LauncherPadInfo pads[1] = {};
  pads[0].instance_id = 9;
  std::snprintf(pads[0].guid, sizeof pads[0].guid, "%s", "03000000bbbb");
  std::snprintf(pads[0].name, sizeof pads[0].name, "%s", "Connected pad");
  m.settings.source[1] = 2;
  std::snprintf(m.settings.pad_guid[1], 40, "%s", "03000000bbbb");
  // Pads are matched by GUID. Player 2's is in the list and gets its name and instance id; player
  // 1's is not connected and keeps the custom name.
  launcher_binds_hydrate_snes_pad_names(&m, pads, 1);
  EXPECT_STREQ(m.pad_display_name[0], "Living room");
  EXPECT_STREQ(m.pad_display_name[1], "Connected pad");
  EXPECT_EQ(m.pad_instance[1], 9);

  launcher_binds_delete_snes_gamepad(&m, 1);
  EXPECT_EQ(launcher_binds_snes_profile_exists(&m, 1), 0);
  // Deleting empties the profile's entries but leaves their lines in the file, so a profile counts
  // as existing by its content and not by its section header.
  text = slurp(config);
  EXPECT_NE(text.find("NameCustom = 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Controls = \n"), std::string::npos) << text;
}

}  // namespace

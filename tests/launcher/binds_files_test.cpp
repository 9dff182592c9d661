// The bindings file formats shared by the launcher and the session: key
// names that read back as themselves, keybinds.ini lines (the comma keys,
// long lines, CRLF, NUL bytes), input.ini lines and the writer's preserved
// text, the [KeyMap] section and the one-key INI rewrite.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>

#include "launcher/binds_files.h"

namespace {

using namespace vor_binds;

// Walks every stored value from 1 to the last mouse button and sends it through both name
// functions, so a name the writer can produce is one the reader turns back into the same number.
// Keyboard scancodes lie below 512 and the mouse buttons start at 513.
TEST(BindsKeyNames, every_value_the_writer_names_reads_back_as_itself) {
  for (int32_t v = 1; v <= kMouseLast; v++) {
    // 512 is the gap between the scancodes and Mouse1. It is written as "None", which reads back
    // as 0, so the round trip cannot hold for it.
    if (v == 512) continue;
    const std::string name = key_value_to_name(v);
    // A keybinds.ini line separates the primary and the secondary key with a comma, so a comma
    // inside a name would split one key into two.
    EXPECT_EQ(name.find(','), std::string::npos) << v << " " << name;
    EXPECT_EQ(key_value_from_name(name), v) << v << " written as '" << name << "'";
  }
  // Whatever lies outside both ranges is written as unbound: zero, negatives, the gap at 512 and
  // 518, the first value past Mouse5.
  for (int32_t v : {0, -1, 512, 518, 100000}) EXPECT_EQ(key_value_to_name(v), "None") << v;
  // The keys SDL names with a comma or names twice.
  EXPECT_EQ(key_value_to_name(SDL_SCANCODE_COMMA), "Comma");
  EXPECT_EQ(key_value_to_name(SDL_SCANCODE_KP_COMMA), "Keypad Comma");
  // If both keys were written "Return", reading the name back would give 40 for each and the
  // second key would be lost.
  EXPECT_EQ(key_value_to_name(SDL_SCANCODE_RETURN2), "Return2");
  EXPECT_EQ(key_value_to_name(SDL_SCANCODE_RETURN), "Return");
}

// Names are matched without regard to case and with several aliases for one value; an unknown name
// gives 0, the same value as unbound.
TEST(BindsKeyNames, one_alias_table_for_both_readers) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"", 0},           {"X", SDL_SCANCODE_X}, {"Right Shift", 229}, {"return", 40},     {"Enter", 40},
      {"lshift", 225},   {"RCTRL", 228},        {"esc", 41},          {"None", 0},        {"Mouse1", 513},
      {"mouse5", 517},   {"Mouse6", 0},         {"RMB", 515},         {"mouse left", 513}, {"Mouse Middle", 514},
      {"mouse x2", 517}, {",", SDL_SCANCODE_COMMA}, {"Keypad ,", SDL_SCANCODE_KP_COMMA}, {"comma", 54},
      {"Scancode 300", 300}, {"scancode 0", 0},     {"scancode 512", 0}, {"nonsense", 0},
      {"mouse left and then some more text", 0},
  };
  // The last case starts with a valid alias and still gives 0, so the whole text has to match, not
  // a prefix. "Scancode 300" is the numeric form for a key without a name; its numbers 0 and 512
  // are refused.
  for (const auto& c : cases) EXPECT_EQ(key_value_from_name(c.text), c.value) << c.text;
  // Labels are for display and differ from the file's words here: 0 is shown as "(unbound)" but
  // written as "None".
  EXPECT_EQ(key_value_label(0), "(unbound)");
  EXPECT_EQ(key_value_label(516), "Mouse4");
  EXPECT_EQ(key_value_label(SDL_SCANCODE_RSHIFT), "Right Shift");
}

// Parsing lays a file over what the table already holds, so tests start from the full defaults and
// an action the text does not set keeps its default key.
KeybindsTable defaults() {
  KeybindsTable t;
  keybinds_set_defaults(t);
  return t;
}

TEST(BindsKeybindsFile, written_tables_read_back_equal) {
  KeybindsTable t = defaults();
  // Tables are indexed by player and action from 0, while the file counts players from 1: [0][6]
  // is cross under [player1].
  t.primary[0][6] = SDL_SCANCODE_COMMA;  // cross
  t.secondary[0][6] = SDL_SCANCODE_KP_COMMA;
  t.primary[1][14] = SDL_SCANCODE_RETURN2;
  t.secondary[1][14] = SDL_SCANCODE_RETURN;
  // With only a secondary key set, the line must still say "None" first; otherwise Mouse1 would
  // move into the primary place on reading.
  t.primary[2][0] = 0;
  t.secondary[2][0] = 513;
  t.primary[4][23] = 300;  // no SDL name
  const std::string text = keybinds_compose(t, "# header\n", nullptr);
  EXPECT_NE(text.find("cross     = Comma, Keypad Comma\n"), std::string::npos) << text;
  EXPECT_NE(text.find("start     = Return2, Return\n"), std::string::npos);
  EXPECT_NE(text.find("up        = None, Mouse1\n"), std::string::npos);
  // Starting from the defaults rather than zeros shows that the file states unbound slots too: a
  // skipped "None" would leave whatever the default put there.
  KeybindsTable back = defaults();
  keybinds_parse(text, back);
  for (int p = 0; p < kKeyPlayers; p++)
    for (int a = 0; a < kKeyActions; a++) {
      EXPECT_EQ(back.primary[p][a], t.primary[p][a]) << p << " " << a;
      EXPECT_EQ(back.secondary[p][a], t.secondary[p][a]) << p << " " << a;
    }
}

// Each case sets one line that a reader with a fixed buffer, C strings or a plain split at commas
// would get wrong, then checks one action and the number of usable lines returned.
TEST(BindsKeybindsFile, lines_are_read_whole) {
  struct Case {
    std::string text;
    int action;  // of player 1
    int32_t primary, secondary;
    int usable;
  };
  // Needs its array size, because a conversion from a plain pointer would end at the NUL after W
  // and lose the l1 line that the case checks.
  static constexpr char kNulLine[] = "[player1]\ncross = W\0junk, Q\nl1 = E\n";
  // "# " and 253 letters make 255 characters. A reader taking 255 at a time would see "cross = Q"
  // as a line of its own and bind Q instead of keeping the default 27.
  const std::string long_comment = "# " + std::string(253, 'x') + "cross = Q";  // "cross = Q" from column 256
  const Case cases[] = {
      {"[player1]\n" + long_comment + "\n", 6, 27, 0, 0},
      {"[player1]\nsquare = " + std::string(300, ' ') + "Q\n", 7, SDL_SCANCODE_Q, 0, 1},
      {"[player1]\r\ncross = ,\r\n", 6, SDL_SCANCODE_COMMA, 0, 1},  // an older writer's comma key
      {"[player1]\ncross = Keypad ,\n", 6, SDL_SCANCODE_KP_COMMA, 0, 1},
      {"[player1]\ncross = W, ,\n", 6, SDL_SCANCODE_W, SDL_SCANCODE_COMMA, 1},
      {std::string(kNulLine, sizeof kNulLine - 1), 8, SDL_SCANCODE_E, 0, 2},
      {"[player1x]\nl1 = E\n", 8, SDL_SCANCODE_E, 0, 1},  // "player" and a digit: player 1
      {"[player]\nl1 = E\n", 8, SDL_SCANCODE_Q, 0, 0},
      {"[player01]\nl1 = E\n", 8, SDL_SCANCODE_E, 0, 1},
      {"[player99999999999]\nl1 = E\n", 8, SDL_SCANCODE_Q, 0, 0},
  };
  for (const Case& c : cases) {
    KeybindsTable t = defaults();
    // The count tells a refused line from one that happens to set the default: [player] has no
    // number and [player99999999999] is out of range, so both return 0 and l1 stays Q.
    EXPECT_EQ(keybinds_parse(c.text, t), c.usable) << c.text.substr(0, 40);
    EXPECT_EQ(t.primary[0][c.action], c.primary) << c.text.substr(0, 40);
    EXPECT_EQ(t.secondary[0][c.action], c.secondary) << c.text.substr(0, 40);
  }
}

TEST(BindsInputFile, lines_comments_and_sections) {
  // The scan returns section headers and assignments in file order. The comment line and the line
  // without an equals sign yield nothing, which leaves four sections and four assignments.
  const auto items = input_ini_scan(
      "; seed\n"
      "[ Mapping ] ; trailing\n"
      "Cross = x, lefttrigger   # why\n"
      "junk without equals\n"
      "[gamepads]\n"
      "0300abcd = Pad #2; blue\n"
      "[mapping.0300ABCD]\n"
      "name = Left #1\n"
      "deadzone = 20 ; percent\n"
      "[" + std::string(200, 'g') + "]\n");
  ASSERT_EQ(items.size(), 8u);
  EXPECT_TRUE(items[0].section);
  // Section names are trimmed and lower-cased, while keys keep their case, as "Cross" below shows.
  EXPECT_EQ(items[0].name, "mapping");
  EXPECT_EQ(items[1].key, "Cross");
  EXPECT_EQ(items[1].value, "x, lefttrigger");
  EXPECT_EQ(items[3].value, "Pad #2; blue");  // display names are free text
  EXPECT_EQ(items[4].name, "mapping.0300abcd");
  // Whether # or ; begins a comment depends on the entry: names keep them, but the dead zone and
  // the mapping line are cut there.
  EXPECT_EQ(items[5].value, "Left #1");
  EXPECT_EQ(items[6].value, "20");
  // 200 letters are cut to 95.
  EXPECT_EQ(items[7].name.size(), 95u);
  EXPECT_EQ(input_ini_first_source(" LeftShoulder , b"), "leftshoulder");
  EXPECT_EQ(input_ini_first_source("DISABLED"), "");
  // Sources are cut to 47 characters, which with the terminator fills the 48 bytes of a bind.
  EXPECT_EQ(input_ini_first_source(std::string(60, 'a')).size(), 47u);
}

TEST(BindsInputFile, writer_keeps_other_sections_and_drops_its_own) {
  char map[RUI_PAD_MAX_INPUTS][RUI_PAD_SOURCE_CHARS] = {};
  for (int i = 0; i < kPsxPadSpec.count; i++) std::snprintf(map[i], sizeof map[i], "%s", kPsxPadSpec.defaults[i]);
  map[6][0] = '\0';  // cross unbound
  // Slot 0 stays unused although the count passed is 2, so the writer must skip it by its in_use
  // flag.
  RuiPadMap maps[2] = {};
  maps[1].in_use = 1;
  std::snprintf(maps[1].guid, sizeof maps[1].guid, "0300abcd");
  std::snprintf(maps[1].name, sizeof maps[1].name, "Blue Pad");
  maps[1].deadzone = 15;
  for (int i = 0; i < kPsxPadSpec.count; i++) std::snprintf(maps[1].binds[i], 48, "%s", kPsxPadSpec.defaults[i]);
  const std::string text = input_ini_compose(kPsxPadSpec,
                                             "; mine\r\n\r\n[controller]\r\ndeadzone = 100\r\n[mapping]\r\nup = a\r\n"
                                             "[gamepads]\nold = Old\n[mapping.old]\nup = b\n[extra]\nk = v\n",
                                             map, maps, 2);
  // rfind from position 0 tests for a prefix. Foreign sections come first in their old order with
  // CRLF turned into LF, then the writer's own sections follow, built from the maps and not from
  // the old text.
  EXPECT_EQ(text.rfind("; mine\n[controller]\ndeadzone = 100\n[extra]\nk = v\n[gamepads]\n0300abcd = Blue Pad\n\n"
                       "[mapping]\nup        = dpup\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("cross     = none\n"), std::string::npos);
  EXPECT_NE(text.find("[mapping.0300abcd]\ndeadzone  = 15\nname_custom = 0\nup        = dpup\n"), std::string::npos);
  EXPECT_EQ(text.find("[mapping.old]"), std::string::npos);
  EXPECT_EQ(text.find("old = Old"), std::string::npos);
  const std::string fresh = input_ini_default_file(kPsxPadSpec);
  EXPECT_EQ(fresh.rfind(kPsxPadSpec.seed, 0), 0u);
  EXPECT_EQ(fresh.find("\n[gamepads]\n"), std::string::npos);
  EXPECT_NE(fresh.find("\n[mapping]\nup        = dpup\n"), std::string::npos);
}

TEST(BindsConfigIni, keymap_section_entries) {
  // Only entries under a [KeyMap] header count, in any letter case, so the Pause above the first
  // header and the Turbo under [KeyMapOther] are left out. The header without its closing bracket
  // still opens the section.
  const auto e = keymap_entries(
      "Pause = X\n"
      "[keymap]\n"
      "  pause   = Shift+P   # the pause key\n"
      "; Turbo = Q\n"
      "# Rewind = Q\n"
      "Hash = #\n"
      "ShiftHash = Shift+#\n"
      "Tight = P#note\n"
      "[KeyMapOther]\n"
      "Turbo = Q\n"
      "[KEYMAP\n"
      "Rewind = F2\r\n");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0], std::make_pair(std::string("pause"), std::string("Shift+P")));
  // A # that stands where a key is expected, first in the value or after a plus, is the key
  // itself; elsewhere it starts a comment, even without a space, as in "P#note".
  EXPECT_EQ(e[1].second, "#");
  EXPECT_EQ(e[2].second, "Shift+#");
  EXPECT_EQ(e[3].second, "P");
  EXPECT_EQ(e[4], std::make_pair(std::string("Rewind"), std::string("F2")));
}

TEST(BindsConfigIni, one_key_rewrite) {
  struct Case {
    const char* name;
    std::string before;
    const char* key;
    std::string after;
  };
  const Case cases[] = {
      {"replaces the key, not a longer one", "[KeyMap]\nPauseDimmed = P\nPause = Q\n", "Pause",
       "[KeyMap]\nPauseDimmed = P\nPause = Shift+P\n"},
      {"a commented-out assignment", "[keymap]\n#Pause=\nTurbo = Tab\n", "Pause", "[keymap]\nPause = Shift+P\nTurbo = Tab\n"},
      {"a live line wins over a comment", "[KeyMap]\n# Pause = X\n  pause\t= X\n", "Pause",
       "[KeyMap]\n# Pause = X\nPause = Shift+P\n"},
      {"after the last line of the section", "[KeyMap]\nTurbo = Tab\n\n\n[Other]\na = b\n", "Pause",
       "[KeyMap]\nTurbo = Tab\nPause = Shift+P\n\n\n[Other]\na = b\n"},
      {"an empty section", "[KeyMap]\n\n[Other]\n", "Pause", "[KeyMap]\nPause = Shift+P\n\n[Other]\n"},
      {"missing section appended", "[Other]\r\na = b\r\n", "Pause", "[Other]\na = b\n\n[KeyMap]\nPause = Shift+P\n"},
      {"missing file", "", "Pause", "[KeyMap]\nPause = Shift+P\n"},
      {"last line already empty", "a = b\n\n", "Pause", "a = b\n\n[KeyMap]\nPause = Shift+P\n"},
      {"into the first section of the name, later assignments dropped",
       "[KeyMap]\nx = 1\n[KeyMap]\nPause = A\n[Other]\nPause = B\n", "Pause",
       "[KeyMap]\nx = 1\nPause = Shift+P\n[KeyMap]\n[Other]\nPause = B\n"},
      {"a second assignment in the section dropped", "[KeyMap]\nPause = A\nTurbo = T\npause=B\n", "Pause",
       "[KeyMap]\nPause = Shift+P\nTurbo = T\n"},
  };
  // Readers take a key's last entry, so an old assignment left further down would win over the new
  // one. That is why duplicates are dropped, also from a second [KeyMap], while the same key in
  // [Other] stays.
  for (const Case& c : cases) EXPECT_EQ(ini_kv_rewrite(c.before, "KeyMap", c.key, "Shift+P"), c.after) << c.name;
  // A null value unbinds: the key is kept with nothing after the equals sign.
  EXPECT_EQ(ini_kv_rewrite("", "KeyMap", "Rewind", nullptr), "[KeyMap]\nRewind = \n");
  EXPECT_EQ(ini_kv_rewrite("[KeyMap]\n = A\n", "KeyMap", "", "B"), "[KeyMap]\n = A\n");  // no key: unchanged
}

}  // namespace

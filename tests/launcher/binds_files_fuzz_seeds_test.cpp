// The bindings files' write-read-write check (the fuzz target's) over its
// committed seeds, which the launcher's own stores and writers produce, and
// over the small files that broke it: each written file must read back and
// write again byte for byte.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <string>

#include "launcher/binds_files.h"
#include "launcher/launcher_binds.h"
#include "tests/launcher/binds_round_trip.h"
#include "tests/launcher/binds_test_folder.h"
#include "tests/support/fuzz_seeds.h"

namespace {

namespace fs = std::filesystem;

// Produces sample binding files by driving the launcher's own stores and writers in a temporary
// folder, and holds them in memory as named byte strings. Both these and the committed set go
// through binds_round_trip::check, which answers with an empty string when nothing is wrong. The
// stores keep their state at module level, so each is reset before and after use. A second test
// feeds in hand-written files with awkward cuts, blanks and duplicates.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The files as the launcher writes them: keybinds.ini through the keyboard
// store, input.ini through the gamepad store (and the session's default
// file), config.ini's hotkeys through the one-key writer.
test_support::Seeds fresh_seeds() {
  const fs::path dir = vor_test::fresh_test_folder("vor_binds_seeds_");
  test_support::Seeds seeds;
  const std::string keybinds = (dir / "keybinds.ini").string();
  rui_psx_binds_module_reset();
  rui_psx_binds_init(keybinds.c_str());
  // Loading from a path that has no file yet writes one with the defaults, which is why there is
  // something to read before the first edit.
  seeds["keybinds_defaults.ini"] = bytes_of(vor_test::slurp(keybinds));
  rui_psx_binds_set_slot(keybinds.c_str(), 0, 6, 0, SDL_SCANCODE_COMMA);     // cross
  rui_psx_binds_set_slot(keybinds.c_str(), 0, 6, 1, SDL_SCANCODE_KP_COMMA);
  rui_psx_binds_set_slot(keybinds.c_str(), 1, 14, 0, SDL_SCANCODE_RETURN2);  // start
  rui_psx_binds_set_slot(keybinds.c_str(), 1, 14, 1, 515);                   // Mouse3
  rui_psx_binds_set_slot(keybinds.c_str(), 2, 0, 0, 0);                      // up unbound
  rui_psx_binds_set_slot(keybinds.c_str(), 4, 23, 0, 300);                   // no SDL name
  // No save call is needed: the edits above have reached the file by the time it is read here.
  seeds["keybinds_edited.ini"] = bytes_of(vor_test::slurp(keybinds));
  rui_psx_binds_module_reset();

  const std::string input = (dir / "input.ini").string();
  rui_pad_binds_module_reset();
  rui_psx_pad_binds_init(input.c_str());
  seeds["input_fresh.ini"] = bytes_of(vor_test::slurp(input));
  rui_psx_pad_binds_remember(input.c_str(), "030000005e0400008e02000010010000", "Xbox Pad", 12);
  rui_psx_pad_binds_save_profile(input.c_str(), "03000000ffff00000000000000000000", "", 0, 30);
  // The name contains both # and ;, the usual comment marks of ini files, so the writer and the
  // reader must agree on how such a name is kept.
  rui_psx_pad_binds_rename(input.c_str(), "0300000045130000a1b2000000000000", "Left #1; blue");
  rui_psx_pad_binds_set(input.c_str(), "030000005e0400008e02000010010000", 6, 2, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 1);
  rui_psx_pad_binds_set(input.c_str(), "030000005e0400008e02000010010000", 7, 0, 0, 0);  // square unbound
  seeds["input_devices.ini"] = bytes_of(vor_test::slurp(input));
  rui_pad_binds_module_reset();
  seeds["input_session_default.ini"] = bytes_of(vor_binds::input_ini_default_file(kPsxPadSpec));

  const std::string config = (dir / "config.ini").string();
  // Pause exists only as a commented-out line and Turbo carries a comment after its value, so the
  // one-key writes below have to work around text that the launcher did not write.
  vor_test::spit(config, "[Video]\nscale = 2\n\n[KeyMap]\n# Pause = Shift+P\nTurbo = Tab # held\n");
  launcher_ini_kv_write(config.c_str(), "KeyMap", "Pause", "Ctrl+Shift+P");
  launcher_ini_kv_write(config.c_str(), "KeyMap", "Rewind", "F8");
  launcher_ini_kv_write(config.c_str(), "KeyMap", "VolumeUp", "Keypad +");
  launcher_ini_kv_write(config.c_str(), "KeyMap", "Fullscreen", "Alt+#");
  seeds["config_keymap.ini"] = bytes_of(vor_test::slurp(config));
  fs::remove_all(dir);
  return seeds;
}

TEST(BindsFilesFuzzSeeds, written_files_read_back_and_write_again_the_same) {
  const test_support::Seeds fresh = fresh_seeds();
  const test_support::Seeds seeds = test_support::committed_fuzz_seeds("binds_files_fuzz", fresh);
  // The number of files is compared, not their bytes, so a sample added above without a committed
  // copy stops the test here.
  ASSERT_EQ(seeds.size(), fresh.size()) << "VOR_UPDATE_FUZZ_SEEDS=1 writes them";
  for (const auto& [name, bytes] : seeds) {
    const std::string text(bytes.begin(), bytes.end());
    // Text in which no reader finds anything would pass the check below without testing it, so
    // each seed must first prove that it is read at all.
    EXPECT_TRUE(binds_round_trip::reaches_a_reader(text)) << name;
    EXPECT_EQ(binds_round_trip::check(text), "") << name;
  }
  // The committed files may be older than the writers, so today's output is checked as well.
  for (const auto& [name, bytes] : fresh) EXPECT_EQ(binds_round_trip::check(std::string(bytes.begin(), bytes.end())), "") << name;
}

TEST(BindsFilesFuzzSeeds, files_that_did_not_write_back_the_same) {
  // A kept line in each but the first: the seed is not involved.
  const struct {
    // Some rows depend on exact lengths. In the 47-character case the value is 45 letters, three
    // blanks and a b; the cut leaves two blanks at the end, which are lost if the value is trimmed
    // on reading back. In the next one the cut leaves "none" followed by 43 blanks, which then
    // reads as no binding.
    const char* what;
    std::string text;
  } cases[] = {
      {"only the store's sections (the seed's blank lines)", "[mapping]\nup = dpup\n"},
      {"a D-pad heal that makes an earlier one healable", "; mine\n[mapping]\nup = dpdown\ndown = dpleft\nleft = dpleft\n"},
      {"a source cut at 47 characters before blanks", "; mine\n[mapping]\nup = " + std::string(45, 'a') + "   b\n"},
      {"a source that is none after the cut", "; mine\n[mapping]\nup = none" + std::string(50, ' ') + "x\n"},
      {"a name cut at 63 characters before blanks", "; mine\n[gamepads]\nabc = " + std::string(61, 'n') + "  m\n"},
      {"GUIDs the writer could not write back",
       "; mine\n[mapping.  x ]\nup = a\n[mapping." + std::string(36, 'g') + "   h]\nup = c\n"
       "[gamepads]\n  x = X\ne]f = E\n#d = D\n" + std::string(36, 'g') + " = G\n[c = C\n"},
      {"a kept line ending in two carriage returns", "[controller]\r\r\nenabled = true\r\n"},
      {"an unnamed device before a named one", "; mine\n[mapping.aa]\nup = a\n[mapping.bb]\nup = b\n[gamepads]\nbb = Pad\n"},
      {"a hotkey set twice, and in a second section", "[KeyMap]\nPause = A\npause = B\n[keymap]\nPAUSE = C\n"},
      {"a [KeyMap] header without its bracket before two CRs", "[KeyMap\r\r\nPause = A\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(binds_round_trip::check(c.text), "") << c.what;
}

}  // namespace

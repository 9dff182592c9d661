// What the launcher writes is what the session reads: keyboard rebinds
// through the bindings layer reach psx_keybinds_pad_word for that player
// only, the runtime's mouse aliases survive a launcher write, a virtual
// pad's button mapped in the launcher drives the session's pad, hotkeys set
// in the launcher are host_keymap_load's bindings, the session's default
// input.ini is a current file for the launcher. Also the session's own
// keybinds.ini writer: keys named with a comma or named twice, long lines,
// a kill during the write, a failing flush, hostile files, and the
// first-run file dialog.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/host_controller.h"
#include "host/host_handover.h"
#include "host/host_hotkeys.h"
#include "host/host_keybinds.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_input.h"
#include "platform/file.h"
#include "tests/host/host_vpad.h"
#include "tests/launcher/binds_test_folder.h"

namespace {

namespace fs = std::filesystem;

// Session indices of keybinds.ini's actions (host order).
enum { H_CROSS = 4, H_START = 14, H_L1 = 8 };

using vor_test::slurp;

// The bindings modules and the session's controller code keep their state outside this fixture, so
// it is reset before and after a test; otherwise bindings from one test would show up in the next.
// The two sides meet through the ini files in dir: one writes, the other loads.
class HostBindsContract : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_keybinds_reset();
    rui_psx_binds_module_reset();
    rui_pad_binds_module_reset();
    vor_host::controller_reset();
    dir = vor_test::fresh_test_folder("vor_contract_");
  }
  void TearDown() override {
    // Cancels a failure still armed when a test stops before the flush that would have used it up.
    plat_file_fail_next_syncs(0);
    launcher_dialog_set_hooks(nullptr);
    psx_keybinds_reset();
    rui_psx_binds_module_reset();
    rui_pad_binds_module_reset();
    vor_host::controller_reset();
    fs::remove_all(dir);
  }
  // Starts the model afresh and loads the files then in dir, so a file the launcher is meant to
  // find has to be written before this call. A second call overwrites the same model in place.
  LauncherModel& launcher() {
    RecompLauncherCConfig c{};
    c.system_title = "PLAYSTATION";
    c.max_players = 2;
    launcher_model_init(model.get(), nullptr, &c, nullptr);
    launcher_binds_load(model.get(), (dir / "config.ini").c_str(), (dir / "keybinds.ini").c_str());
    return *model;
  }
  // Also tells the session where psx_keybinds_save will write, so tests that save call it first.
  // Stdout captures cannot nest in googletest, so none may be open here.
  void session_reads_keybinds() {
    testing::internal::CaptureStdout();
    psx_keybinds_init((dir.string() + "/").c_str());
    testing::internal::GetCapturedStdout();
  }
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  fs::path dir;
};

// The launcher and the session number buttons differently: cross is 6 for the launcher and
// H_CROSS, 4, for the session. Pad words are active low: an idle pad reads 0xFFFF, and a held
// cross clears 0x4000, giving 0xBFFF.
TEST_F(HostBindsContract, a_launcher_rebind_drives_that_players_pad_word_only) {
  LauncherModel& m = launcher();
  launcher_binds_set_button(&m, 2, 6, SDL_SCANCODE_SPACE);  // player 2's cross
  session_reads_keybinds();
  bool keys[SDL_SCANCODE_COUNT] = {};
  keys[SDL_SCANCODE_SPACE] = true;
  EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xFFFF & ~0x4000);
  EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF);
  keys[SDL_SCANCODE_SPACE] = false;
  // X is player 1's default cross and must still work there; for player 2 the rebind has to
  // replace the old key, not add to it.
  keys[SDL_SCANCODE_X] = true;
  EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xFFFF) << "X left player 2's cross";
  EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF & ~0x4000);
}

// Mouse buttons are stored as 512 plus the button number, past SDL's scancodes: left is 513 and x2
// is 517. The launcher has to carry both slots through its rewrite, although the change it makes
// concerns another button.
TEST_F(HostBindsContract, the_runtime_mouse_aliases_survive_a_launcher_write) {
  std::ofstream(dir / "keybinds.ini") << "[player1]\ncross = mouse left, mouse x2\n";
  LauncherModel& m = launcher();
  EXPECT_STREQ(m.key_label[0][6], "Mouse1");
  launcher_binds_set_button(&m, 1, 8, SDL_SCANCODE_K);  // any change rewrites the file
  EXPECT_NE(slurp(dir / "keybinds.ini").find("cross     = Mouse1, Mouse5\n"), std::string::npos);
  session_reads_keybinds();
  EXPECT_EQ(psx_keybinds_get_button(1, H_CROSS), 513);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, H_CROSS), 517);
  EXPECT_EQ(psx_keybinds_get_button(1, H_L1), SDL_SCANCODE_K);
}

TEST_F(HostBindsContract, a_pad_button_mapped_in_the_launcher_drives_the_session) {
  ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError();
  vor_test::VirtualPad pad(0x0077, "Contract Pad");
  LauncherModel& m = launcher();
  // The launcher's player 1 and the session's port 0 below get the same GUID, so both sides mean
  // one device.
  m.settings.source[0] = 2;
  std::snprintf(m.settings.pad_guid[0], 40, "%s", pad.guid().c_str());
  launcher_binds_set_pad_button(&m, 1, 6, 1, SDL_GAMEPAD_BUTTON_NORTH, 0);  // cross from the top button
  EXPECT_STREQ(m.pad_label[0][6], "y");

  vor_host::PortSettings ports;
  ports.device[0] = pad.guid();
  vor_host::controller_setup_ports(ports);
  testing::internal::CaptureStdout();
  vor_host::controller_input_bringup(dir.string());
  testing::internal::GetCapturedStdout();
  ASSERT_NE(vor_host::controller_state().players[0].gamepad, nullptr);
  pad.button(SDL_GAMEPAD_BUTTON_NORTH, true);
  EXPECT_EQ(vor_host::player1_pad_word() & 0x4000, 0) << "cross held";
  // North is let go as south goes down, so a set bit shows that south was replaced as the source,
  // not kept beside north.
  pad.button(SDL_GAMEPAD_BUTTON_NORTH, false).button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  EXPECT_EQ(vor_host::player1_pad_word() & 0x4000, 0x4000) << "the default source no longer";
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
}

// The folder starts without an input.ini, so the bring-up writes the default one, and the launcher
// must accept that text as it stands.
TEST_F(HostBindsContract, the_sessions_default_input_ini_is_current_for_the_launcher) {
  testing::internal::CaptureStdout();
  vor_host::controller_input_bringup(dir.string());
  testing::internal::GetCapturedStdout();
  const std::string written = slurp(dir / "input.ini");
  EXPECT_EQ(written, vor_binds::input_ini_default_file(kPsxPadSpec));
  LauncherModel& m = launcher();
  EXPECT_EQ(slurp(dir / "input.ini"), written) << "not rewritten on load";
  EXPECT_STREQ(m.pad_label[0][6], "a");
  // The launcher's later write keeps the session's [controller] section.
  m.settings.source[0] = 2;
  std::snprintf(m.settings.pad_guid[0], 40, "0300aaaa");
  launcher_binds_set_pad_button(&m, 1, 6, 1, SDL_GAMEPAD_BUTTON_WEST, 0);
  EXPECT_NE(slurp(dir / "input.ini").find("[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n"),
            std::string::npos);
}

TEST_F(HostBindsContract, hotkeys_set_in_the_launcher_are_the_sessions) {
  LauncherModel& m = launcher();
  // The launcher's hotkey numbers are its own; the table below pairs them with the session's
  // actions. The side of a modifier is lost on the way: left Shift becomes HOTKEY_MOD_SHIFT and
  // right Ctrl is written as plain "Ctrl+".
  launcher_binds_set_hotkey(&m, 14, SDLK_F9, SDL_KMOD_LSHIFT);     // Rewind
  launcher_binds_set_hotkey(&m, 0, SDLK_COMMA, SDL_KMOD_RCTRL);    // Fullscreen
  launcher_binds_set_hotkey(&m, 9, SDLK_HASH, 0);                  // DisplayPerf
  const std::string config = (dir / "config.ini").string();
  EXPECT_NE(slurp(config).find("Fullscreen = Ctrl+,\n"), std::string::npos);
  host_keymap_load(config.c_str());
  const struct {
    int action;
    int32_t keycode, modifiers;
  } cases[] = {{HOTKEY_REWIND, SDLK_F9, HOTKEY_MOD_SHIFT},
               {HOTKEY_FULLSCREEN, SDLK_COMMA, HOTKEY_MOD_CTRL},
               {HOTKEY_DISPLAY_PERF, SDLK_HASH, 0}};
  for (const auto& c : cases) {
    HostKeyBinding b[HOTKEY_MAX_BINDINGS];
    ASSERT_EQ(host_keymap_bindings(c.action, b, HOTKEY_MAX_BINDINGS), 1) << c.action;
    EXPECT_EQ(b[0].keycode, c.keycode) << c.action;
    EXPECT_EQ(b[0].modifiers, c.modifiers) << c.action;
  }
  // A comma key among others and a comment after the value.
  std::ofstream(config) << "[KeyMap]\nTurbo = Shift+,, F2   # two keys\n";
  // In "Shift+,, F2" the first comma is the key and the second separates the entries. A count of
  // exactly 2 also shows that the text after # adds no entry and that Turbo's default Tab is
  // replaced.
  host_keymap_load(config.c_str());
  HostKeyBinding b[HOTKEY_MAX_BINDINGS];
  ASSERT_EQ(host_keymap_bindings(HOTKEY_TURBO, b, HOTKEY_MAX_BINDINGS), 2);
  EXPECT_EQ(b[0].keycode, SDLK_COMMA);
  EXPECT_EQ(b[1].keycode, SDLK_F2);
}

// ---- The session's keybinds.ini writer ---------------------------------------------

TEST_F(HostBindsContract, every_key_the_session_writes_reads_back) {
  session_reads_keybinds();
  psx_keybinds_set_button(1, H_CROSS, SDL_SCANCODE_COMMA);
  psx_keybinds_set_button_alt(1, H_CROSS, SDL_SCANCODE_KP_COMMA);
  // SDL gives RETURN2 and RETURN the same name, so a file holding just that name could not tell
  // them apart. Scancode 300 below has no SDL name at all.
  psx_keybinds_set_button(2, H_START, SDL_SCANCODE_RETURN2);
  psx_keybinds_set_button_alt(2, H_START, SDL_SCANCODE_RETURN);
  psx_keybinds_set_button(3, H_L1, 300);
  testing::internal::CaptureStdout();
  EXPECT_EQ(psx_keybinds_save(), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[Keybinds] Wrote "), std::string::npos);
  // A comma separates the two slots on a line, so these keys are spelled out as words instead of
  // SDL's "," and "Keypad ,".
  EXPECT_NE(slurp(dir / "keybinds.ini").find("cross     = Comma, Keypad Comma\n"), std::string::npos);
  psx_keybinds_reset();
  session_reads_keybinds();
  EXPECT_EQ(psx_keybinds_get_button(1, H_CROSS), SDL_SCANCODE_COMMA);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, H_CROSS), SDL_SCANCODE_KP_COMMA);
  EXPECT_EQ(psx_keybinds_get_button(2, H_START), SDL_SCANCODE_RETURN2);
  EXPECT_EQ(psx_keybinds_get_button_alt(2, H_START), SDL_SCANCODE_RETURN);
  EXPECT_EQ(psx_keybinds_get_button(3, H_L1), 300);
  // The launcher reads the same file the same way.
  rui_psx_binds_init((dir / "keybinds.ini").c_str());
  // This getter counts players from 0 and takes the launcher's button numbers, 6 for cross and 14
  // for start; the last argument is 0 for the main key and 1 for the alternate.
  EXPECT_EQ(rui_psx_binds_get_slot((dir / "keybinds.ini").c_str(), 0, 6, 0), SDL_SCANCODE_COMMA);
  EXPECT_EQ(rui_psx_binds_get_slot((dir / "keybinds.ini").c_str(), 1, 14, 1), SDL_SCANCODE_RETURN);
}

TEST_F(HostBindsContract, long_lines_and_an_older_writers_comma_key) {
  std::ofstream(dir / "keybinds.ini") << "[player1]\n# " << std::string(253, 'x') << "cross = Q\n"
                                      << "l1 = " << std::string(300, ' ') << "K\n"
                                      << "[player2]\ncross = ,\nstart = Keypad ,\n";
  // The comment line has 2 + 253 = 255 characters before "cross = Q", so a reader taking lines in
  // 256-byte pieces would see the tail as a line of its own. The 300 spaces put K beyond such a
  // piece too.
  session_reads_keybinds();
  EXPECT_EQ(psx_keybinds_get_button(1, H_CROSS), SDL_SCANCODE_X) << "a comment's tail is no binding";
  EXPECT_EQ(psx_keybinds_get_button(1, H_L1), SDL_SCANCODE_K);
  EXPECT_EQ(psx_keybinds_get_button(2, H_CROSS), SDL_SCANCODE_COMMA);
  EXPECT_EQ(psx_keybinds_get_button(2, H_START), SDL_SCANCODE_KP_COMMA);
}

// The child saves in an endless loop, switching cross between K and X, so the file may hold just
// two texts: new_text with K and old_text with X. Anything else after a kill is a partly written
// file.
TEST_F(HostBindsContract, a_kill_during_the_write_leaves_the_old_or_the_new_file) {
  const fs::path file = dir / "keybinds.ini";
  session_reads_keybinds();
  const std::string old_text = slurp(file);
  psx_keybinds_set_button(1, H_CROSS, SDL_SCANCODE_K);
  testing::internal::CaptureStdout();
  psx_keybinds_save();
  testing::internal::GetCapturedStdout();
  const std::string new_text = slurp(file);
  ASSERT_NE(old_text, new_text);
  int mixed = 0;
  // The delay before the kill varies between 200 and 3199 microseconds (200 in round 0, 1197 in
  // round 1, 200 + 3988 % 3000 = 1188 in round 4), so that kills land at different points of a
  // save.
  for (int round = 0; round < 40; round++) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::freopen("/dev/null", "w", stdout);
      for (int i = 0;; i++) {
        psx_keybinds_set_button(1, H_CROSS, i % 2 ? SDL_SCANCODE_X : SDL_SCANCODE_K);
        psx_keybinds_save();
      }
    }
    ::usleep(200 + (round * 997) % 3000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = slurp(file);
    if (now != old_text && now != new_text) mixed++;
  }
  EXPECT_EQ(mixed, 0);
}

TEST_F(HostBindsContract, a_failing_flush_keeps_the_old_file_and_says_so) {
  session_reads_keybinds();
  const std::string before = slurp(dir / "keybinds.ini");
  psx_keybinds_set_button(1, H_CROSS, SDL_SCANCODE_K);
  // Armed after the load and right before the save, so that the single failure falls on the save's
  // own flush.
  plat_file_fail_next_syncs(1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(psx_keybinds_save(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("Wrote"), std::string::npos);
  EXPECT_NE(err.find("[Keybinds] Could not write " + (dir / "keybinds.ini").string() + ": cannot flush"),
            std::string::npos)
      << err;
  EXPECT_EQ(slurp(dir / "keybinds.ini"), before);
  EXPECT_FALSE(fs::exists(dir / "keybinds.ini.tmp"));
}

// Opening a FIFO for reading blocks while it has no writer, so the loaders have to refuse it
// before a plain open. The 3 MiB config.ini is one line without a section.
TEST_F(HostBindsContract, hostile_files_at_bring_up) {
  ASSERT_EQ(::mkfifo((dir / "input.ini").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "keybinds.ini").c_str(), 0600), 0);
  std::ofstream(dir / "config.ini") << std::string(3u << 20, 'k');
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  vor_host::controller_input_bringup(dir.string());
  host_keymap_load_for_session(dir.c_str());
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(err.find("cannot read " + (dir / "input.ini").string() + ": not a regular file"), std::string::npos) << err;
  EXPECT_NE(err.find("[Keybinds] Cannot read"), std::string::npos);
  // Defaults apply in memory, but must not be written over files that could not be read.
  EXPECT_TRUE(fs::is_fifo(dir / "input.ini"));
  EXPECT_TRUE(fs::is_fifo(dir / "keybinds.ini"));
  EXPECT_EQ(psx_keybinds_get_button(1, H_CROSS), SDL_SCANCODE_X);
  EXPECT_EQ(host_keymap_match_event(HOTKEY_TURBO, SDLK_TAB, SDL_SCANCODE_TAB, 0), 1);
}

// ---- The first-run file dialog -----------------------------------------------------

int s_dialog_result = 1;
// Stands in for the real dialog: the test picks the result through s_dialog_result, and a path is
// filled in for 1 alone.
int dialog(LauncherDialogKind, const char*, const char* const*, int, const char*, char* out, size_t capacity) {
  if (s_dialog_result == 1) std::snprintf(out, capacity, "/discs/game.cue");
  return s_dialog_result;
}

TEST_F(HostBindsContract, the_first_run_picker_is_the_launchers_dialog) {
  const LauncherDialogHooks hooks{dialog, nullptr};
  launcher_dialog_set_hooks(&hooks);
  std::string path;
  s_dialog_result = 1;
  EXPECT_TRUE(vor_host::handover_open_file_dialog("Select the game disc", path));
  EXPECT_EQ(path, "/discs/game.cue");
  // Both 0 and -1 count as no choice and must leave the caller's path as it was; it is set again
  // per round so that the second result is checked on its own.
  for (int r : {0, -1}) {
    s_dialog_result = r;
    path = "kept";
    EXPECT_FALSE(vor_host::handover_open_file_dialog("Select the game disc", path)) << r;
    EXPECT_EQ(path, "kept");
  }
}

}  // namespace

// Host hot-keys: matching of key events and held keys against the defaults
// and the KeyMap section of config.ini, menu labels, and the gamepad hot-key
// codes on player 1's (virtual) gamepad.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <fstream>

#include "host/host_controller.h"
#include "host/host_hotkeys.h"
#include "tests/host/host_vpad.h"

namespace {

namespace fs = std::filesystem;
// Checks the host hot-key table by loading a keymap and then asking it which action a key
// triggers. Each keymap test starts from the default bindings; some load a config.ini, then query
// the table by event, by keycode, by held-key array or by label text. The table lives outside the
// fixtures, so a load replaces what the previous one left. The gamepad test goes through
// controller state instead: a virtual pad must be attached to player 1 before its codes can read
// as held. The four masks are SDL's own modifier bits, one side each.
constexpr int32_t kLCtrl = 0x0040, kRShift = 0x0002, kLAlt = 0x0100, kNumLock = 0x1000;

class HostHotkeys : public ::testing::Test {
 protected:
  void SetUp() override { host_keymap_load(nullptr); }
  // The unnamed stream is destroyed at the end of its statement, so the text is flushed and closed
  // before the load reads it. The process id in the name keeps test processes running in parallel
  // off each other's file.
  void load(const std::string& text) {
    const fs::path p = fs::temp_directory_path() / ("vor_config_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(p) << text;
    host_keymap_load(p.c_str());
    fs::remove(p);
  }
  // The size must not exceed the 64 bytes of buf; smaller values test truncation. The returned
  // text is copied into the string before buf goes out of scope.
  std::string label(int action, uint32_t size = 64) {
    char buf[64];
    return host_keymap_label(action, buf, size);
  }
};

TEST_F(HostHotkeys, EventMatchingTable) {
  struct Case {
    int action;
    int32_t keycode, scancode, mods;
    int want;
  };
  // Modifiers are compared exactly, lock keys aside: Ctrl+F passes with 0x0040 but fails with
  // 0x0042, where Shift is held as well. The last two rows use F6, the default key of
  // HOTKEY_SCANLINES, so they show that actions 8 and -1 match nothing even for a bound key.
  const Case cases[] = {
      {HOTKEY_FULLSCREEN, SDLK_F, SDL_SCANCODE_F, kLCtrl, 1},            // second default binding
      {HOTKEY_FULLSCREEN, SDLK_F, SDL_SCANCODE_F, kLCtrl | kRShift, 0},  // Shift too: not exact
      {HOTKEY_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, kLAlt, 1},
      {HOTKEY_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, 0, 0},
      {HOTKEY_DISPLAY_PERF, SDLK_F, SDL_SCANCODE_F, 0, 1},
      {HOTKEY_DISPLAY_PERF, SDLK_F, SDL_SCANCODE_F, kNumLock, 1},  // lock keys are ignored
      {HOTKEY_DISPLAY_PERF, SDLK_F, SDL_SCANCODE_F, kLCtrl, 0},
      {HOTKEY_TURBO, 0, SDL_SCANCODE_TAB, 0, 1},   // by scancode alone
      {HOTKEY_TURBO, SDLK_TAB, 0, 0, 1},
      {HOTKEY_REWIND, SDLK_F8, SDL_SCANCODE_F8, 0, 1},
      {HOTKEY_SAVE_STATE_MENU, SDLK_F8, SDL_SCANCODE_F8, 0, 0},
      {HOTKEY_VOLUME_UP, SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0, 1},
      {8, SDLK_F6, SDL_SCANCODE_F6, 0, 0},
      {-1, SDLK_F6, SDL_SCANCODE_F6, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host_keymap_match_event(c.action, c.keycode, c.scancode, c.mods), c.want)
        << c.action << " " << c.keycode << " mods " << c.mods;
  EXPECT_EQ(host_keymap_match(HOTKEY_TURBO, 0, 0), 0);  // keycodes only
  EXPECT_EQ(host_keymap_match(HOTKEY_TURBO, SDLK_TAB, 0), 1);
  // Held keys are looked up by scancode, so the array spans SDL_SCANCODE_COUNT. The exact modifier
  // rule applies here too: Tab with Ctrl held is not turbo.
  bool keys[SDL_SCANCODE_COUNT] = {};
  keys[SDL_SCANCODE_TAB] = true;
  EXPECT_EQ(host_keymap_down(HOTKEY_TURBO, keys, 0), 1);
  EXPECT_EQ(host_keymap_down(HOTKEY_TURBO, keys, kLCtrl), 0);
  EXPECT_EQ(host_keymap_down(HOTKEY_TURBO, nullptr, 0), 0);
}

TEST_F(HostHotkeys, KeyMapSectionReplacesBindings) {
  // Capturing has to start before the load, which is when the unknown key name is reported.
  testing::internal::CaptureStderr();
  load("[Other]\nScanlines = F1\n"
       "  [keymap]\n"
       "; a comment\n"
       "scanlines = Ctrl+Shift+F1, Alt+Return, F2, F3, F4\n"
       "Turbo = None\n"
       "Rewind = (unbound), Bogus Key\n"
       "SaveStateMenu = shift+ctrl+F9\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("host_keymap: unknown key 'Bogus Key'"), std::string::npos);
  HostKeyBinding b[HOTKEY_MAX_BINDINGS];
  // The F1 under [Other] is not counted. Of the five keys listed, Ctrl+Shift+F1, Alt+Return, F2
  // and F3 take indices 0 to 3 and F4 is lost.
  ASSERT_EQ(host_keymap_bindings(HOTKEY_SCANLINES, b, HOTKEY_MAX_BINDINGS), 4);  // the fifth is dropped
  EXPECT_EQ(b[0].keycode, SDLK_F1);
  EXPECT_EQ(b[0].modifiers, HOTKEY_MOD_CTRL | HOTKEY_MOD_SHIFT);
  EXPECT_EQ(b[3].keycode, SDLK_F3);
  // F6 was the default, so a configured list replaces the defaults instead of adding to them.
  EXPECT_EQ(host_keymap_match_event(HOTKEY_SCANLINES, SDLK_F6, SDL_SCANCODE_F6, 0), 0);
  EXPECT_EQ(host_keymap_match_event(HOTKEY_SCANLINES, SDLK_F1, SDL_SCANCODE_F1, kLCtrl | kRShift), 1);
  // Neither "None" nor a list without one valid key unbinds an action.
  EXPECT_EQ(host_keymap_match_event(HOTKEY_TURBO, SDLK_TAB, SDL_SCANCODE_TAB, 0), 1);      // default kept
  EXPECT_EQ(host_keymap_match_event(HOTKEY_REWIND, SDLK_F8, SDL_SCANCODE_F8, 0), 1);       // default kept
  // The order and case of modifiers in the file do not matter, and with scancode 0 the keycode
  // alone is enough.
  EXPECT_EQ(host_keymap_match_event(HOTKEY_SAVE_STATE_MENU, SDLK_F9, 0, kLCtrl | kRShift), 1);
  EXPECT_EQ(label(HOTKEY_SCANLINES), "CTRL+SHIFT+F1");
  host_keymap_load("/nonexistent/config.ini");  // missing file: all defaults
  EXPECT_EQ(host_keymap_match_event(HOTKEY_SCANLINES, SDLK_F6, SDL_SCANCODE_F6, 0), 1);
}

TEST_F(HostHotkeys, SessionReadsConfigIniBesideTheExecutable) {
  const fs::path dir = fs::temp_directory_path() / ("vor_hotkey_exe_" + std::to_string(::getpid()));
  fs::create_directories(dir / "config.ini");  // a folder of that name is not the file
  host_keymap_load_for_session(dir.c_str());
  EXPECT_EQ(host_keymap_match_event(HOTKEY_TURBO, SDLK_TAB, SDL_SCANCODE_TAB, 0), 1);
  // The folder has to go first, since a file cannot be created under a name that a folder holds.
  fs::remove_all(dir / "config.ini");
  std::ofstream(dir / "config.ini") << "[KeyMap]\nTurbo = F2\n";
  host_keymap_load_for_session(dir.c_str());
  EXPECT_EQ(host_keymap_match_event(HOTKEY_TURBO, SDLK_F2, SDL_SCANCODE_F2, 0), 1);
  EXPECT_EQ(host_keymap_match_event(HOTKEY_TURBO, SDLK_TAB, SDL_SCANCODE_TAB, 0), 0);
  fs::remove_all(dir);
}

TEST_F(HostHotkeys, Labels) {
  EXPECT_EQ(label(HOTKEY_SCANLINES), "F6");
  // Only the first binding is shown; Ctrl+F, the second default, does not appear.
  EXPECT_EQ(label(HOTKEY_FULLSCREEN), "ALT+RETURN");
  EXPECT_EQ(label(HOTKEY_VOLUME_UP), "KEYPAD +");
  EXPECT_EQ(label(8), "");
  // Size 2 leaves room for one character and the terminator, so "F6" is cut to "F".
  EXPECT_EQ(label(HOTKEY_SCANLINES, 2), "F");
  // Without a buffer the result is still a readable empty string, not null.
  EXPECT_EQ(host_keymap_label(HOTKEY_SCANLINES, nullptr, 8)[0], '\0');
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {{"-", "MINUS"}, {"'", "APOS"}, {"\\", "BSLH"}, {"=", "EQUAL"}, {"[", "LBRK"}, {"`", "GRAVE"},
                        {"Ctrl+/", "CTRL+SLASH"}, {"Alt+;", "ALT+SEMI"}};
  for (const Case& c : cases) {
    load(std::string("[KeyMap]\nDisplayPerf = ") + c.key + "\n");
    EXPECT_EQ(label(HOTKEY_DISPLAY_PERF), c.want) << c.key;
  }
}

class HostHotkeyPad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError(); }
  void SetUp() override { vor_host::controller_reset(); }
  void TearDown() override { vor_host::controller_reset(); }
};

TEST_F(HostHotkeyPad, GamepadCodesOnPlayerOnesPad) {
  // Asked before the virtual pad exists, because the missing-gamepad answer cannot be tested once
  // it is attached.
  EXPECT_EQ(hotkey_pad_binding_down(1017), 0);  // no gamepad yet
  vor_test::VirtualPad pad;
  vor_host::PortSettings ports;
  ports.device[0] = "gamepad";
  vor_host::controller_setup_ports(ports);
  vor_host::refresh_player_devices();
  // Fatal on purpose: without a gamepad the rows that want 0 would pass for the wrong reason.
  ASSERT_NE(vor_host::controller_state().players[0].gamepad, nullptr);
  struct Case {
    bool back, south;
    int16_t right_x;
    int32_t code;
    int want;
  };
  // Codes from 1000 carry a button mask: 1017 - 1000 = 17 = 0b10001, which is south (0) and back
  // (4) together. Code 1000 has an empty mask, which any pad state would satisfy, so it must count
  // as not held. Small codes are a button index plus one, which makes 0 no button.
  const Case cases[] = {
      {true, false, 20000, 105, 1},   // axis 2 above 16000 with back
      {false, false, 20000, 105, 0},  // without back
      {true, false, 20000, 104, 0},   // even code: wants below -16000
      {true, false, -20000, 104, 1},
      {true, true, 0, 1000, 0},       // never held
      {true, true, 0, 1017, 1},       // bits 0 and 4: south and back, no extra back rule
      {false, true, 0, 1017, 0},
      {true, true, 0, 1, 1},          // button 0 with back
      {false, true, 0, 1, 0},
      {true, true, 0, 0, 0},
      {true, true, 0, 50, 0},
  };
  for (const Case& c : cases) {
    // Both buttons and the axis are set for every row, so nothing stays held from the row before.
    pad.button(SDL_GAMEPAD_BUTTON_BACK, c.back).button(SDL_GAMEPAD_BUTTON_SOUTH, c.south);
    pad.axis(SDL_GAMEPAD_AXIS_RIGHTX, c.right_x);
    EXPECT_EQ(hotkey_pad_binding_down(c.code), c.want) << c.code << " back " << c.back << " south " << c.south;
  }
}

}  // namespace

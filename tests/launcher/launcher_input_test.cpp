// The launcher's gamepads with SDL virtual pads (poll order and capacity,
// pads coming and going, at rest, held buttons, the gyroscope) and its file
// pickers with a scripted platform dialog (the filter check and its
// warning, the replace question, cancel and platform errors), plus SDL's own
// dialog when no dialog service exists.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_input.h"
#include "tests/host/host_vpad.h"

namespace {

namespace fs = std::filesystem;

// SDL starts once for the whole suite, but the launcher's pads are shut down after each test, so
// none stays open into the next. The default capacity of poll() is the length of pads, and a test
// must not pass more than 8 or the records would run past the array.
class LauncherInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError(); }
  void TearDown() override { launcher_input_shutdown(); }
  int poll(int capacity = 8, bool gyro = false) { return launcher_input_poll(pads, capacity, gyro ? 1 : 0); }
  LauncherPadInfo pads[8];
};

TEST_F(LauncherInput, records_follow_the_pads_and_the_capacity) {
  // With no array or no room there is nothing to fill, so the answer is 0 records rather than an
  // error.
  EXPECT_EQ(launcher_input_poll(nullptr, 8, 0), 0);
  EXPECT_EQ(poll(0), 0);
  EXPECT_EQ(launcher_input_gamepad_at_rest(12345), 1) << "a pad not open here is at rest";
  EXPECT_EQ(launcher_input_gamepad_button_mask(12345), 0u);
  // Held by pointer, so a pad's object stays where it is while the vector grows, and clear() at
  // the end removes them all.
  std::vector<std::unique_ptr<vor_test::VirtualPad>> v;
  // All four pads share one name, so only the ids and guids compared below can show that the
  // records follow the pads in order.
  for (int i = 0; i < 4; i++) v.push_back(std::make_unique<vor_test::VirtualPad>(0x10 + i, "Vor Pad"));
  ASSERT_EQ(poll(), 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(pads[i].instance_id, (int32_t)v[i]->id) << i;
    EXPECT_EQ(pads[i].guid, v[i]->guid()) << i;
    EXPECT_STREQ(pads[i].name, "Vor Pad");
  }
  v[3]->button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  EXPECT_EQ(launcher_input_gamepad_button_mask(v[3]->id), 1u);
  // Capacity 3: the fourth pad is let go.
  ASSERT_EQ(poll(3), 3);
  // The button is still held on the pad itself. The mask is 0 because the launcher no longer has
  // that pad open.
  EXPECT_EQ(launcher_input_gamepad_button_mask(v[3]->id), 0u);
  EXPECT_EQ(launcher_input_gamepad_at_rest(v[3]->id), 1);
  // Unplugged and plugged between polls.
  v[1]->detach();
  // One pad left and another came before the next poll, so the number of pads is 4 again. A poll
  // that compared only counts would miss the change.
  v.push_back(std::make_unique<vor_test::VirtualPad>(0x20, "Late Pad"));
  ASSERT_EQ(poll(), 4);
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; i++) ids.push_back(pads[i].instance_id);
  // The pad dropped by the smaller capacity is back, the unplugged one is gone, and the new one
  // comes last.
  EXPECT_EQ(ids, (std::vector<int32_t>{(int32_t)v[0]->id, (int32_t)v[2]->id, (int32_t)v[3]->id, (int32_t)v[4]->id}));
  v[4]->button(SDL_GAMEPAD_BUTTON_START, true);
  EXPECT_EQ(launcher_input_gamepad_button_mask(v[4]->id), 1u << 6) << "the new pad is open";
  v.clear();
  EXPECT_EQ(poll(), 0);
}

TEST_F(LauncherInput, rest_and_held_buttons) {
  vor_test::VirtualPad pad;
  ASSERT_EQ(poll(), 1);
  EXPECT_EQ(launcher_input_gamepad_at_rest(pad.id), 1);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true).button(SDL_GAMEPAD_BUTTON_START, true);
  // South is bit 0 and Start is bit 6, so holding both gives 1 + 64 = 65.
  EXPECT_EQ(launcher_input_gamepad_button_mask(pad.id), (1u << 0) | (1u << 6));
  EXPECT_EQ(launcher_input_gamepad_at_rest(pad.id), 0);
  // The buttons are released first, because a held button alone already means not at rest and
  // would hide the effect of the axes.
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false).button(SDL_GAMEPAD_BUTTON_START, false);
  // The gamepad's own values decide: find the joystick values that give 7,999 and 8,000.
  SDL_Gamepad* g = SDL_OpenGamepad(pad.id);
  ASSERT_NE(g, nullptr);
  // The mapping from joystick to gamepad value only grows: the first raw
  // value whose gamepad value reaches want, then a step or two around it.
  auto raw_for = [&](int axis, int16_t want) {
    // Sets the raw joystick value on the virtual pad and reads it back as the gamepad value. Each
    // call moves the axis, so the last raw value tried stays in effect.
    auto value = [&](int raw) {
      pad.axis(axis, (int16_t)raw);
      return (int)SDL_GetGamepadAxis(g, (SDL_GamepadAxis)axis);
    };
    int lo = -32768, hi = 32767;
    while (lo < hi) {
      // Written this way so that mid stays below hi for negative values too. With lo = -1 and hi =
      // 0 it gives -1, while (lo + hi) / 2 would round to 0 and the loop could go on without
      // narrowing.
      const int mid = lo + (hi - lo) / 2;
      if (value(mid) < want) lo = mid + 1; else hi = mid;
    }
    // Stops at the raw value that gives exactly want and leaves the axis there, which is the state
    // the caller then checks. The bounds keep raw within 16 bits.
    for (int raw = std::max(-32768, lo - 2); raw <= std::min(32767, lo + 2); raw++)
      if (value(raw) == want) return true;
    // The mapping may skip a value. The callers assert on the result, so they never test the limit
    // with a neighbouring value.
    return false;
  };
  // One trigger and one stick, because their raw ranges map differently: a trigger rests at raw
  // -32768, a stick at 0.
  for (int axis : {(int)SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, (int)SDL_GAMEPAD_AXIS_LEFTX}) {
    SCOPED_TRACE(axis);
    ASSERT_TRUE(raw_for(axis, 8000));
    EXPECT_EQ(launcher_input_gamepad_at_rest(pad.id), 0);
    ASSERT_TRUE(raw_for(axis, 7999));
    EXPECT_EQ(launcher_input_gamepad_at_rest(pad.id), 1);
    // Puts the axis back to its own resting value, or it would keep the pad from being at rest
    // while the next axis is tested.
    pad.axis(axis, axis == SDL_GAMEPAD_AXIS_LEFTX ? 0 : -32768);
  }
  // The limit applies to the distance from the centre, so -8000 counts as moved just like 8000.
  ASSERT_TRUE(raw_for(SDL_GAMEPAD_AXIS_LEFTY, -8000));
  EXPECT_EQ(launcher_input_gamepad_at_rest(pad.id), 0);
  // SDL counts the opens of a gamepad, so this gives back only the test's own handle and not the
  // launcher's.
  SDL_CloseGamepad(g);
}

TEST_F(LauncherInput, gyroscope_third_value_while_wanted) {
  vor_test::VirtualPad pad(0x0030, "Gyro Pad", true);
  vor_test::VirtualPad plain(0x0031, "Plain Pad");
  ASSERT_EQ(poll(8, true), 2);  // enables the sensor
  pad.gyro(0.5f, -1.25f, 2.75f);
  // The values sent above are picked up by this poll, since the sensor was already on when they
  // arrived.
  ASSERT_EQ(poll(8, true), 2);
  EXPECT_EQ(pads[0].gyro_valid, 1);
  EXPECT_FLOAT_EQ(pads[0].gyro, 2.75f);
  EXPECT_EQ(pads[1].gyro_valid, 0) << "no gyroscope";
  // A poll that doesn't want the gyroscope reports it as not valid and switches the sensor off.
  ASSERT_EQ(poll(8, false), 2);
  EXPECT_EQ(pads[0].gyro_valid, 0);
  pad.gyro(0.0f, 0.0f, 9.0f);  // not delivered while disabled
  ASSERT_EQ(poll(8, true), 2);
  // The value sent while the sensor was off must not turn up once it is on again.
  EXPECT_NE(pads[0].gyro, 9.0f);
}

// ---- Pickers through a scripted platform dialog -----------------------------------

struct Script {
  // What the dialog returns: 1 for a chosen path, 0 for cancelled, -1 for a platform error.
  int result = 1;
  std::string path;
  int calls = 0;
  LauncherDialogKind kind{};
  std::string title;
  std::vector<std::string> patterns;
  // Kept apart from patterns, since a null array and an empty one would both leave that vector
  // empty.
  bool null_patterns = false;
  int answer = 0;  // message box
  // One entry for each box, as "kind|title|text". Kind 0 is the warning and 1 the replace
  // question.
  std::vector<std::string> messages;
};
// The hooks carry no context argument, so both scripted functions find the current test's script
// here.
Script* s_script = nullptr;

int scripted_dialog(LauncherDialogKind kind, const char* title, const char* const* patterns, int count,
                    const char* description, char* out, size_t capacity) {
  (void)description;
  Script& s = *s_script;
  s.calls++;
  s.kind = kind;
  // A std::string can't be built from a null pointer, so a missing title is recorded as a visible
  // text.
  s.title = title ? title : "(null)";
  s.null_patterns = patterns == nullptr;
  // Only the patterns of the latest call are kept, while calls goes on counting.
  s.patterns.clear();
  for (int i = 0; patterns && i < count; i++) s.patterns.push_back(patterns[i]);
  if (s.result == 1) std::snprintf(out, capacity, "%s", s.path.c_str());
  return s.result;
}
int scripted_box(LauncherMessageKind kind, const char* title, const char* text) {
  s_script->messages.push_back(std::to_string(kind) + "|" + title + "|" + text);
  return s_script->answer;
}

class LauncherPickers : public ::testing::Test {
 protected:
  void SetUp() override {
    s_script = &script;
    const LauncherDialogHooks hooks{scripted_dialog, scripted_box};
    launcher_dialog_set_hooks(&hooks);
  }
  void TearDown() override {
    // The hooks go first, so no scripted function can be called after its script pointer is
    // cleared.
    launcher_dialog_set_hooks(nullptr);
    s_script = nullptr;
  }
  Script script;
  char buf[512] = {};
};

constexpr const char* kCue[] = {"*.cue"};
constexpr const char* kWarning =
    "0|Pick a disc|That file type is not allowed for this picker.\n"
    "Please choose a file matching the filter (for PlayStation discs, select the .cue sheet).";

TEST_F(LauncherPickers, the_filter_check) {
  // The filter knows "*.ext", "*" and "*.*" and compares the last extension without case. "cue"
  // without "*." and "*.c*" therefore match nothing. In "/games.d/game" the dot belongs to the
  // folder, so the file has no extension and is refused.
  const struct {
    const char* path;
    std::vector<const char*> patterns;
    int want;
  } cases[] = {
      {"/games/game.CUE", {"*.cue"}, 1},
      {"/games/game.cue.bak", {"*.cue"}, 0},
      {"/games/game", {"*.cue"}, 0},
      {"/games.d/game", {"*.cue"}, 0},
      {"C:\\games\\Disc.Bin", {"*.cue", "*.bin"}, 1},
      {"/games/game", {"*.cue", "*"}, 1},
      {"/games/game.iso", {"*.*"}, 1},
      {"/games/game.cue", {"cue"}, 0},
      {"/games/game.cue", {"*.c*"}, 0},
  };
  for (const auto& c : cases) {
    script.path = c.path;
    // Clears the boxes of the previous case, so the count below is this case's own.
    script.messages.clear();
    // Stale contents, so the empty buffer expected after a refusal shows that the picker cleared
    // it.
    std::strcpy(buf, "stale");
    const int r = launcher_try_pick_file("Pick a disc", c.patterns.data(), (int)c.patterns.size(), "Discs", buf,
                                         sizeof buf);
    EXPECT_EQ(r, c.want) << c.path;
    if (c.want == 1) {
      EXPECT_STREQ(buf, c.path);
      EXPECT_TRUE(script.messages.empty());
    } else {
      EXPECT_STREQ(buf, "");
      ASSERT_EQ(script.messages.size(), 1u) << c.path;
      EXPECT_EQ(script.messages[0], kWarning);
    }
  }
  // The patterns of the last case reached the dialog unchanged, although the check afterwards
  // accepts nothing for them.
  EXPECT_EQ(script.patterns, (std::vector<std::string>{"*.c*"}));
}

TEST_F(LauncherPickers, results_cancel_and_errors) {
  EXPECT_EQ(launcher_try_pick_file("t", kCue, 1, "d", buf, 0), -1);
  EXPECT_EQ(launcher_try_pick_file("t", kCue, 1, "d", nullptr, 16), -1);
  EXPECT_EQ(script.calls, 0) << "no dialog without a buffer";
  script.result = -1;
  EXPECT_EQ(launcher_try_pick_file("t", kCue, 1, "d", buf, sizeof buf), -1);
  // The plain variant turns the error into 0, the same answer as a cancel. A caller that must tell
  // them apart needs the "try" variant above.
  EXPECT_EQ(launcher_pick_file("t", kCue, 1, "d", buf, sizeof buf), 0);
  script.result = 0;
  EXPECT_EQ(launcher_try_pick_file("", kCue, 0, "d", buf, sizeof buf), 0);
  EXPECT_EQ(script.title, "Select file");
  EXPECT_TRUE(script.null_patterns) << "a count below 1 passes no filter";
  // Cut to the capacity.
  script.result = 1;
  script.path = "/a/long/name.cue";
  // Room for seven characters and the terminator, so "/a/long/name.cue" becomes "/a/long". The
  // result is still 1: the caller isn't told about the cut.
  char small[8];
  EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, small, sizeof small), 1);
  EXPECT_STREQ(small, "/a/long");
  // The other pickers' titles.
  EXPECT_EQ(launcher_pick_rom(buf, sizeof buf), 1);
  EXPECT_EQ(script.title, "Select game file");
  EXPECT_EQ(launcher_pick_folder(nullptr, buf, sizeof buf), 1);
  EXPECT_EQ(script.title, "Select folder");
  EXPECT_EQ(script.kind, LAUNCHER_DIALOG_FOLDER);
  script.result = -1;
  // Here too an error comes back as 0, and the path left by the call before is cleared.
  EXPECT_EQ(launcher_pick_folder("Cards", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(launcher_native_file_picker_available(), 1);
}

TEST_F(LauncherPickers, saving_over_an_existing_file_asks_first) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("vor_pick_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path existing = dir / "card.mcd";
  std::ofstream(existing) << "old";
  script.path = existing.string();
  script.answer = 0;
  EXPECT_EQ(launcher_pick_save_file(nullptr, kCue, 1, "d", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(script.kind, LAUNCHER_DIALOG_SAVE_FILE);
  ASSERT_EQ(script.messages.size(), 1u);
  // With no title given, the question uses the default "Save file".
  EXPECT_EQ(script.messages[0], "1|Save file|" + existing.string() + " already exists.\nDo you want to replace it?");
  // Reads the file back, since asking the question must not touch what is stored there.
  std::ifstream in(existing);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "old");
  script.answer = 1;
  EXPECT_EQ(launcher_pick_save_file("Export", kCue, 1, "d", buf, sizeof buf), 1);
  EXPECT_EQ(buf, existing.string());
  script.path = (dir / "new.mcd").string();
  script.messages.clear();
  EXPECT_EQ(launcher_pick_save_file("Export", kCue, 1, "d", buf, sizeof buf), 1);
  EXPECT_TRUE(script.messages.empty()) << "a new file needs no question";
  script.path = (dir / "new.txt").string();
  EXPECT_EQ(launcher_pick_save_file("Export", kCue, 1, "d", buf, sizeof buf), 1) << "no extension check";
  fs::remove_all(dir);
}

// SDL's own dialog where no dialog service can be found: an error, at once.
TEST(LauncherPickersSdl, no_dialog_service_is_an_error_not_a_cancel) {
  launcher_dialog_set_hooks(nullptr);
  // Set so that SDL finds no dialog to open, whatever the machine running the test offers.
  SDL_SetHint(SDL_HINT_FILE_DIALOG_DRIVER, "none");
  char buf[64] = "stale";
  // The reason for the error goes to stderr only. The result is a bare -1.
  testing::internal::CaptureStderr();
  EXPECT_EQ(launcher_try_pick_file("Select", kCue, 1, "Discs", buf, sizeof buf), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("launcher: no file dialog:"), std::string::npos);
  EXPECT_STREQ(buf, "");
  // The hint applies to the whole process, so it is reset for later tests.
  SDL_ResetHint(SDL_HINT_FILE_DIALOG_DRIVER);
}

}  // namespace

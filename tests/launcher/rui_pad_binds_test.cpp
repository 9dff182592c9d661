// The launcher's gamepad store over input.ini: the fresh file, the D-pad
// heal, the layout probe, device sections and names, first sources, the
// changing operations and their limits, a failed write, a second console's
// store, and hostile files (FIFO, long lines and GUIDs).
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "launcher/launcher_binds.h"
#include "platform/file.h"
#include "tests/launcher/binds_test_folder.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a new folder and an empty store. The store keeps what it loaded in memory, so a
// test writes its file before calling init, and resets the module before loading another file at
// the same path.
class RuiPadBinds : public ::testing::Test {
 protected:
  void SetUp() override {
    rui_pad_binds_module_reset();
    dir = vor_test::fresh_test_folder("vor_rui_pad_");
    path = (dir / "input.ini").string();
  }
  void TearDown() override {
    // An injected sync failure that was never used up would otherwise hit a write in the next
    // test.
    plat_file_fail_next_syncs(0);
    rui_pad_binds_module_reset();
    fs::remove_all(dir);
  }
  void write(const std::string& text) { vor_test::spit(path, text); }
  std::string read() { return vor_test::slurp(path); }
  // An empty GUID asks for the console's own [mapping]; a device's GUID asks for its section. The
  // 48-byte buffer also sets the cut that the long-line test expects: 47 characters and the
  // terminator.
  std::string label(const char* guid, int input) {
    char buf[48];
    rui_psx_pad_binds_label(path.c_str(), guid, input, buf, sizeof buf);
    return buf;
  }
  std::string name(const char* guid) {
    char buf[64];
    rui_psx_pad_binds_name(path.c_str(), guid, buf, sizeof buf);
    return buf;
  }
  fs::path dir;
  std::string path;
};

// Positions in the console's list of inputs, as the store's operations take them.
enum { UP = 0, DOWN = 1, CROSS = 6, LS_UP = 16 };

TEST_F(RuiPadBinds, no_file_gives_the_seed_and_the_defaults) {
  rui_psx_pad_binds_init(path.c_str());
  const std::string text = read();
  // rfind from position 0 can match only at the start, so this checks what the file begins with.
  EXPECT_EQ(text.rfind(std::string(kPsxPadSpec.seed) + "[mapping]\nup        = dpup\n", 0), 0u) << text;
  EXPECT_NE(text.find("[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n"), std::string::npos);
  EXPECT_NE(text.find("rs_right  = rightx+\n\n"), std::string::npos);
  // The section appears only once a device has a name to keep.
  EXPECT_EQ(text.find("\n[gamepads]\n"), std::string::npos);
  EXPECT_EQ(label("", CROSS), "a");
  EXPECT_EQ(rui_psx_pad_binds_deadzone(path.c_str(), "unknown"), 10);
}

TEST_F(RuiPadBinds, loading_files) {
  // A file without a stick line counts as an old layout and is rewritten. Cases about something
  // else add this line to keep that rewrite out of the way.
  const std::string sticks = "ls_up = lefty-\n";
  struct Case {
    const char* name;
    std::string file;
    bool rewritten;
    const char* up;
    const char* down;
    const char* kept = nullptr;  // text the rewrite keeps
  };
  // In the first case both directions are dpdown, so up goes back to its default, dpup. Swapped
  // directions hold two different sources and are left alone. An unbound entry still shows its
  // default: down = None reads as dpdown.
  const Case cases[] = {
      {"a direction duplicated onto another is healed", "[mapping]\nup = dpdown\ndown = dpdown\n" + sticks, true,
       "dpup", "dpdown"},
      {"swapped directions stay", "[mapping]\nup = dpdown\ndown = dpup\n" + sticks, false, "dpdown", "dpup"},
      {"no stick line: rewritten in the current layout", "[other]\nkeep = me\n[mapping]\nup = a\n", true, "a",
       "dpdown", "[other]\nkeep = me\n[mapping]\nup        = a\n"},
      {"first source of a list, None and DISABLED unbound",
       "[mapping]\nup = B, x\ndown = None\ncross = DISABLED\n" + sticks, false, "b", "dpdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the same path, so without a reset the store of the case before could
    // answer.
    rui_pad_binds_module_reset();
    write(c.file);
    rui_psx_pad_binds_init(path.c_str());
    EXPECT_EQ(label("", UP), c.up);
    EXPECT_EQ(label("", DOWN), c.down);
    if (c.rewritten) {
      EXPECT_NE(read(), c.file);
      EXPECT_NE(read().find("ls_up     = lefty-\n"), std::string::npos);
      if (c.kept) {
        EXPECT_EQ(read().rfind(c.kept, 0), 0u) << read();
      }
    } else {
      // Loading a file in the current layout must not touch it, down to the spacing.
      EXPECT_EQ(read(), c.file);
    }
  }
  // The next write gives "none" for the unbound entries of the last file.
  rui_psx_pad_binds_remember(path.c_str(), "0300aaaa", "Pad", -1);
  // The label for this entry was dpdown, but that fallback is for display only: the entry stays
  // unbound in the store and is saved that way.
  EXPECT_NE(read().find("\ndown      = none\n"), std::string::npos);
  EXPECT_NE(read().find("\ncross     = none\n"), std::string::npos);
}

TEST_F(RuiPadBinds, device_sections_and_names) {
  // Out-of-range values are clamped on load: deadzone 250 becomes 100, -5 becomes 0, and
  // name_custom = 7 reads as 1. The [gamepads] name wins over the section's own, and 0300AAAA
  // there joins the section 0300aaaa, so the file holds two devices, not three.
  write("[gamepads]\n0300AAAA = Shown Name\n"
        "[mapping.0300aaaa]\nname = Ignored\ndeadzone = 250\nname_custom = 7\ncross = X, a\n"
        "[mapping.0300bbbb]\nname = Second\ndeadzone = -5\nls_up = lefty-\n");
  rui_psx_pad_binds_init(path.c_str());
  EXPECT_EQ(name("0300aaaa"), "Shown Name");
  EXPECT_EQ(rui_psx_pad_binds_deadzone(path.c_str(), "0300aaaa"), 100);
  EXPECT_EQ(rui_psx_pad_binds_name_is_custom(path.c_str(), "0300aaaa"), 1);
  EXPECT_EQ(label("0300aaaa", CROSS), "x");
  EXPECT_EQ(label("0300bbbb", CROSS), "a");
  EXPECT_EQ(rui_psx_pad_binds_deadzone(path.c_str(), "0300bbbb"), 0);
  EXPECT_EQ(name("0300AAAA"), "") << "GUIDs given to the operations are compared exactly";
  ASSERT_EQ(rui_psx_pad_binds_known_count(path.c_str()), 2);
  char guid[40], shown[64];
  ASSERT_EQ(rui_psx_pad_binds_known_at(path.c_str(), 1, guid, sizeof guid, shown, sizeof shown), 1);
  EXPECT_STREQ(guid, "0300bbbb");
  EXPECT_STREQ(shown, "Second");
  // Index 2 is one past the last device; the 0 tells a caller to stop.
  EXPECT_EQ(rui_psx_pad_binds_known_at(path.c_str(), 2, guid, sizeof guid, shown, sizeof shown), 0);
}

TEST_F(RuiPadBinds, changing_devices) {
  const std::string guid = "03000000aabbccdd11223344";
  rui_psx_pad_binds_init(path.c_str());
  // "Gamepad" is no name: the label falls back to the GUID's last 8 characters.
  rui_psx_pad_binds_remember(path.c_str(), guid.c_str(), "Gamepad", -1);
  char g[40], shown[64];
  ASSERT_EQ(rui_psx_pad_binds_known_at(path.c_str(), 0, g, sizeof g, shown, sizeof shown), 1);
  // The literal is split because a hex escape takes every hex digit after it: unsplit, \xA6 would
  // swallow 11223344. The three bytes are the UTF-8 ellipsis.
  EXPECT_STREQ(shown, "Controller \xE2\x80\xA6" "11223344");
  // The fallback label is made for display and is not saved as a name.
  EXPECT_EQ(read().find("\n[gamepads]\n"), std::string::npos);
  // A custom name survives the name SDL reports.
  rui_psx_pad_binds_rename(path.c_str(), guid.c_str(), "Couch Pad");
  rui_psx_pad_binds_remember(path.c_str(), guid.c_str(), "Vendor Pad", 30);
  EXPECT_EQ(name(guid.c_str()), "Couch Pad");
  // The reported name was turned down, but the deadzone given in the same call is still taken.
  EXPECT_EQ(rui_psx_pad_binds_deadzone(path.c_str(), guid.c_str()), 30);
  EXPECT_NE(read().find("[gamepads]\n" + guid + " = Couch Pad\n"), std::string::npos);
  // Axis and button entries.
  rui_psx_pad_binds_set(path.c_str(), guid.c_str(), LS_UP, 2, SDL_GAMEPAD_AXIS_LEFTY, -1);
  // The argument after the input is the kind: 1 is a button, 2 an axis whose direction comes last.
  rui_psx_pad_binds_set(path.c_str(), guid.c_str(), CROSS, 1, SDL_GAMEPAD_BUTTON_WEST, 0);
  // Kind 7 is neither button nor axis, so the entry becomes unbound; the section below has it as
  // "up = none".
  rui_psx_pad_binds_set(path.c_str(), guid.c_str(), UP, 7, 0, 0);
  EXPECT_EQ(label(guid.c_str(), LS_UP), "lefty-");
  EXPECT_EQ(label(guid.c_str(), CROSS), "x");
  EXPECT_EQ(label(guid.c_str(), UP), "dpup") << "an unbound entry shows the default map's";
  const std::string text = read();
  const size_t section = text.find("[mapping." + guid + "]\ndeadzone  = 30\nname_custom = 1\nup        = none\n");
  // The next search starts at this position, so the test stops here if the section is not found.
  // Starting there keeps a cross line of an earlier section from matching.
  ASSERT_NE(section, std::string::npos) << text;
  EXPECT_NE(text.find("cross     = x\n", section), std::string::npos);
  // Reset gives the console's defaults; delete forgets the device.
  rui_psx_pad_binds_reset(path.c_str(), guid.c_str());
  EXPECT_EQ(label(guid.c_str(), CROSS), "a");
  // An empty name with the custom flag 0 gives up the custom name, and the deadzone reads as the
  // default 10 afterwards.
  rui_psx_pad_binds_save_profile(path.c_str(), guid.c_str(), "", 0, -1);
  EXPECT_EQ(rui_psx_pad_binds_deadzone(path.c_str(), guid.c_str()), 10);
  EXPECT_EQ(rui_psx_pad_binds_name_is_custom(path.c_str(), guid.c_str()), 0);
  rui_psx_pad_binds_delete(path.c_str(), guid.c_str());
  EXPECT_EQ(rui_psx_pad_binds_known_count(path.c_str()), 0);
  // The GUID must be gone from the whole file, both from [gamepads] and from its section header.
  EXPECT_EQ(read().find(guid), std::string::npos);
}

TEST_F(RuiPadBinds, sixteen_devices_at_most_and_no_empty_guid) {
  rui_psx_pad_binds_init(path.c_str());
  for (int i = 0; i < 16; i++) rui_psx_pad_binds_remember(path.c_str(), ("guid" + std::to_string(i)).c_str(), "P", -1);
  const std::string before = read();
  // Equal text alone would not show a rewrite with the same content; the time stamp does.
  const fs::file_time_type stamp = fs::last_write_time(path);
  // Four calls that must change nothing: a seventeenth device through remember and through set, an
  // empty GUID, and an input number outside the list.
  rui_psx_pad_binds_remember(path.c_str(), "guid16", "P", -1);
  rui_psx_pad_binds_set(path.c_str(), "guid16", CROSS, 1, 0, 0);
  rui_psx_pad_binds_rename(path.c_str(), "", "Name");
  rui_psx_pad_binds_set(path.c_str(), "guid0", 24, 1, 0, 0);
  EXPECT_EQ(rui_psx_pad_binds_known_count(path.c_str()), 16);
  EXPECT_EQ(read(), before);
  EXPECT_EQ(fs::last_write_time(path), stamp);
}

TEST_F(RuiPadBinds, a_failed_write_leaves_the_file_as_it_was) {
  rui_psx_pad_binds_init(path.c_str());
  rui_psx_pad_binds_remember(path.c_str(), "0300aaaa", "Pad", -1);
  const std::string before = read();
  // Fails the next sync only, which is the one made by the set below.
  plat_file_fail_next_syncs(1);
  testing::internal::CaptureStderr();
  rui_psx_pad_binds_set(path.c_str(), "0300aaaa", CROSS, 1, SDL_GAMEPAD_BUTTON_NORTH, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("launcher: cannot write"), std::string::npos);
  EXPECT_EQ(read(), before);
  // The binding stays changed in memory although the file kept the old one, so the two differ
  // after a failed write.
  EXPECT_EQ(label("0300aaaa", CROSS), "y");
}

// A second console's spec gets a store of its own in the same file's folder.
TEST_F(RuiPadBinds, stores_are_per_spec) {
  static const char* const kKeys[2] = {"fire", "jump"};
  static const char* const kDefaults[2] = {"a", "b"};
  static const RuiPadSpec kOther = {kKeys, kDefaults, 2, 0, 5, 0, "; other\n", nullptr};
  const std::string other = (dir / "other.ini").string();
  // Both stores are set up before either is read, so the second init must not replace the first
  // store.
  rui_pad_binds_init(&kOther, other.c_str());
  rui_psx_pad_binds_init(path.c_str());
  char buf[48];
  rui_pad_binds_label(&kOther, other.c_str(), "", 1, buf, sizeof buf);
  EXPECT_STREQ(buf, "b");
  EXPECT_EQ(vor_test::slurp(other), "; other\n[mapping]\nfire        = a\njump        = b\n\n") << "key width: at least 11";
  EXPECT_EQ(rui_pad_binds_deadzone(&kOther, other.c_str(), "x"), 5);
}

TEST_F(RuiPadBinds, hostile_files_are_bounded) {
  // A FIFO: not opened for reading, not replaced.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  // Opening a FIFO for reading normally blocks until a writer comes, so a load that opened it
  // would hang here.
  rui_psx_pad_binds_init(path.c_str());
  rui_psx_pad_binds_remember(path.c_str(), "0300aaaa", "Pad", -1);
  testing::internal::GetCapturedStderr();
  // remember has a new device to save, which makes it the call that could have put a regular file
  // in the FIFO's place.
  EXPECT_TRUE(fs::is_fifo(path));
  EXPECT_EQ(label("", CROSS), "a");
  // The FIFO has to go before write() can make an ordinary file at this path.
  fs::remove(path);
  // Long lines and a 200-character GUID section.
  rui_pad_binds_module_reset();
  const std::string long_guid(200, 'f');
  // If the long comment line were read in pieces, its tail "cross = b" could pass for an entry;
  // CROSS must still be the default a.
  write("[mapping]\n# " + std::string(300, ' ') + "cross = b\nls_up = lefty-\ncircle = " + std::string(300, 'q') +
        "\n[mapping." + long_guid + "]\ncross = y\n");
  rui_psx_pad_binds_init(path.c_str());
  EXPECT_EQ(label("", CROSS), "a");
  // Input 5 is circle. Its 300 characters are cut to what label's buffer holds.
  EXPECT_EQ(label("", 5), std::string(47, 'q'));
  // The section's 200-character GUID is kept as its first 39, which fits a 40-byte buffer with the
  // terminator, and the device is found under that shortened GUID.
  EXPECT_EQ(label(std::string(39, 'f').c_str(), CROSS), "y");
}

}  // namespace

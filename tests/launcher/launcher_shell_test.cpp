// The launcher's window, automation and port helpers without a window: the
// window size fit and the size reader, the colour key, the automation
// script (splitting, limits, what each frame runs), the port search and the
// guest bind with a stand-in bind test, a port held by the test, and the
// endpoint texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_debug.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_shell_internal.h"
#include "platform/socket.h"

namespace {

using vor_launcher::debug_command;
using vor_launcher::debug_command_count;
using vor_launcher::debug_load_script;

// ---- Window size ------------------------------------------------------------------

TEST(LauncherWindowFit, requested_size_against_usable_bounds) {
  // 64 is taken off each bound, then the 1100 x 880 request shrinks by the smaller of the two
  // ratios and never grows. For 1280 x 800 that leaves 1216 x 736, so s = 736 / 880 and the width
  // becomes 920. A scaled width below 820 is raised to 820 only where that much is available: with
  // 736 left, as for 800 x 600, it stays 670.
  const struct {
    int bounds_w, bounds_h;
    int w, h;
  } cases[] = {
      {1024, 768, 880, 704},    // available 960 x 704, s = 0.8
      {2560, 1440, 1100, 880},  // fits
      {1164, 944, 1100, 880},   // fits exactly
      {1280, 800, 920, 736},    // the private X server's screen
      {884, 664, 820, 600},     // 750 raised to 820, within 820 x 600
      {1920, 700, 820, 636},    // 795 raised to 820; 636 above 600
      {800, 600, 670, 536},     // too small for the minimums
      {64, 768, 1100, 880},     // a bound below 65 fits nothing
      {1024, 64, 1100, 880},
      {0, 0, 1100, 880},
      {-1024, 768, 1100, 880},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bounds_w) + "x" + std::to_string(c.bounds_h));
    // The two sizes go in as the request and come back as the result, so each case starts again
    // from 1100 x 880.
    int w = 1100, h = 880;
    vor_launcher::fit_window_size(c.bounds_w, c.bounds_h, &w, &h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
  // With a width of 0 the height stays 880 too, although only 704 is available: the pair is fitted
  // as a whole or left alone.
  int w = 0, h = 880;
  vor_launcher::fit_window_size(1024, 768, &w, &h);
  EXPECT_EQ(w, 0) << "a request without both dimensions is not fitted";
  EXPECT_EQ(h, 880);
}

TEST(LauncherWindowFit, size_pairs_read_as_two_numbers_around_an_x) {
  // Blanks may stand before either number but not between the first number and the x, the x must
  // be lower case, and text after the second number is ignored. Zero and negative values are read
  // as they are, so a caller has to check the range itself. A number too large for an int is
  // refused.
  const struct {
    const char* text;
    bool ok;
    int w, h;
  } cases[] = {
      {"1024x768", true, 1024, 768}, {" 800x 600", true, 800, 600}, {"800x600junk", true, 800, 600},
      {"-3x+4", true, -3, 4},        {"0x600", true, 0, 600},       {"800", false, 0, 0},
      {"800X600", false, 0, 0},      {"x600", false, 0, 0},         {"800 x600", false, 0, 0},
      {"abc", false, 0, 0},          {"", false, 0, 0},             {"99999999999x1", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int w = 0, h = 0;
    EXPECT_EQ(vor_launcher::parse_size_pair(c.text, &w, &h), c.ok);
    // After a refusal only the return value counts; the test makes no promise about what w and h
    // hold then.
    if (c.ok) {
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    }
  }
  int w = 0, h = 0;
  EXPECT_FALSE(vor_launcher::parse_size_pair(nullptr, &w, &h));
}

// ---- Colour key --------------------------------------------------------------------

TEST(LauncherColorKey, clears_the_alpha_of_pixels_near_the_top_left_colour) {
  const uint8_t source[] = {
      10, 20, 30, 255,  // the key
      10, 20, 30, 128,  // the key's colour, half transparent
      11, 20, 30, 255,  // red one off
      12, 18, 31, 255,  // red and green two off, blue one off
      10, 20, 33, 200,  // blue three off
      200, 20, 30, 255,
  };
  // The tolerance holds for each colour channel on its own, not for their sum: the fourth pixel is
  // off by 2, 2 and 1 and is cleared at tolerance 2, not at 1. Alpha takes no part in the
  // comparison, so the half transparent second pixel matches even at 0.
  const struct {
    int tolerance;
    uint8_t alpha[6];
  } cases[] = {
      {0, {0, 0, 255, 255, 200, 255}},
      {1, {0, 0, 0, 255, 200, 255}},
      {2, {0, 0, 0, 0, 200, 255}},
      {3, {0, 0, 0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tolerance);
    // Work on a fresh copy, since the call edits the pixels in place and the next tolerance needs
    // the original alphas.
    uint8_t px[sizeof source];
    std::memcpy(px, source, sizeof px);
    vor_launcher::apply_color_key(px, 3, 2, c.tolerance);
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(px[i * 4 + 3], c.alpha[i]) << "pixel " << i;
      EXPECT_EQ(std::memcmp(px + i * 4, source + i * 4, 3), 0) << "colours stay";
    }
  }
}

// ---- Automation script ------------------------------------------------------------------

struct Script : testing::Test {
  void SetUp() override { std::memset(&model, 0, sizeof model); }
  // The loaded script lives outside the fixture, so it is dropped here; otherwise its remaining
  // commands would run in the next test's frames.
  void TearDown() override { debug_load_script(nullptr); }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (int i = 0; i < debug_command_count(); i++) out.push_back(debug_command(i));
    return out;
  }
  // One frame's step with the standard error stream captured.
  std::string step() {
    // GoogleTest allows one stderr capture at a time, so a test must end the capture around its
    // debug_load_script call before it calls this.
    testing::internal::CaptureStderr();
    launcher_debug_step(&platform, &model);
    return testing::internal::GetCapturedStderr();
  }
  LauncherPlatform platform{};
  LauncherModel model;
};

TEST_F(Script, splits_at_semicolons_and_drops_empty_commands) {
  // Only spaces in front of a command are dropped. A trailing space or a leading tab stays part of
  // the command, which matters because commands are matched with it. A piece that is empty after
  // this is not stored and not counted.
  const struct {
    std::string text;
    std::vector<std::string> commands;
  } cases[] = {
      {"view:settings;;  wait:3; shot:a.png;quit", {"view:settings", "wait:3", "shot:a.png", "quit"}},
      {"quit ", {"quit "}},
      {"\twait:1;  ", {"\twait:1"}},
      {" ; ;  ", {}},
      {";;;", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(debug_load_script(c.text.c_str()), (int)c.commands.size());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(commands(), c.commands);
    // A text made of nothing but separators counts as no script at all: it is not active, and
    // loading it prints nothing.
    EXPECT_EQ(launcher_debug_active(), c.commands.empty() ? 0 : 1);
    EXPECT_EQ(err, c.commands.empty() ? "" : "[dbg] script: " + std::to_string(c.commands.size()) + " commands\n");
  }
}

TEST_F(Script, keeps_64_commands_and_2047_characters) {
  std::string seventy;
  // The numbers run 0 to 7 over and over, so the last command kept, index 63, must be player:7 (63
  // % 8). Commands 64 to 69 are dropped without making the load fail.
  for (int i = 0; i < 70; i++) seventy += "player:" + std::to_string(i % 8) + ";";
  testing::internal::CaptureStderr();
  EXPECT_EQ(debug_load_script(seventy.c_str()), 64);
  EXPECT_STREQ(debug_command(63), "player:7");
  EXPECT_EQ(debug_command(64), nullptr);

  // The text is cut, not refused: the load still reports one command, holding the first 2,047 of
  // the 2,100 characters.
  const std::string long_text = "text:" + std::string(2095, 'a');  // 2,100 characters
  EXPECT_EQ(debug_load_script(long_text.c_str()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::strlen(debug_command(0)), 2047u);
}

TEST_F(Script, runs_one_command_a_frame_and_waits) {
  platform.pixel_width = platform.pixel_height = 4;  // no context: a shot fails visibly
  testing::internal::CaptureStderr();
  debug_load_script("view:settings;;  wait:3; shot:a.png;quit");
  testing::internal::GetCapturedStderr();
  std::vector<std::string> err;
  std::vector<int> result;
  // Frame 1 runs the view command and frame 2 reads wait:3, which then skips frames 3, 4 and 5.
  // The shot comes in frame 6 and quit in frame 7, so wait:N takes N + 1 frames in all. Frame 8
  // shows that the result stays at 2.
  for (int frame = 1; frame <= 8; frame++) {
    err.push_back(step());
    result.push_back(model.result);
  }
  EXPECT_EQ(result, (std::vector<int>{0, 0, 0, 0, 0, 0, 2, 2}));
  for (int frame = 1; frame <= 8; frame++)
    EXPECT_EQ(err[frame - 1], frame == 6 ? "[dbg] shot FAILED -> a.png\n" : "") << "frame " << frame;
}

TEST_F(Script, an_exhausted_script_closes_the_launcher) {
  std::string seventy;
  for (int i = 0; i < 70; i++) seventy += "player:1;";
  testing::internal::CaptureStderr();
  debug_load_script(seventy.c_str());
  testing::internal::GetCapturedStderr();
  // The 70 commands were cut to 64, so this uses up exactly what was kept. Running out gives the
  // same result 2 as quit, so a script that lost its quit to the limit still ends.
  for (int frame = 1; frame <= 64; frame++) step();
  EXPECT_EQ(model.result, 0);
  step();
  EXPECT_EQ(model.result, 2) << "the 65th frame finds no command left";

  // "quit " is no quit: the frame reports it, the next one ends the script.
  model.result = 0;
  testing::internal::CaptureStderr();
  debug_load_script("quit ");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(step(), "[dbg] unknown command: quit \n");
  EXPECT_EQ(model.result, 0);
  step();
  EXPECT_EQ(model.result, 2);
}

TEST_F(Script, a_set_result_stops_the_script_where_it_is) {
  testing::internal::CaptureStderr();
  debug_load_script("player:3;player:5");
  testing::internal::GetCapturedStderr();
  // Any result other than 0 holds the script back, even one set from outside. Player 3 rather than
  // 5 after the reset proves that the blocked frame did not move on to the next command.
  model.result = 1;
  step();
  EXPECT_EQ(model.player, 0);
  EXPECT_EQ(model.result, 1);
  model.result = 0;
  step();
  EXPECT_EQ(model.player, 3) << "the first command was not used up";
}

TEST_F(Script, commands_on_the_model) {
  // A player number is read from its leading digits and clamped to 0..7, and text without digits
  // gives 0. An unknown page or a bad size is ignored without a message, while an unknown key or
  // command is reported. Of these cases only view:netplay clears netplay_online_started.
  const struct {
    const char* command;
    int player;
    bool online_started;  // netplay_online_started after the step (set to 1 before)
    const char* err;
  } cases[] = {
      {"player:12", 7, true, ""},
      {"player:-3", 0, true, ""},
      {"player:x", 0, true, ""},
      {"player:3abc", 3, true, ""},
      {"view:netplay", 2, false, ""},
      {"view:mods", 2, true, ""},
      {"view:Settings", 2, true, ""},
      {"view:", 2, true, ""},
      {"size:0x600", 2, true, ""},
      {"size:800", 2, true, ""},
      {"key:nosuchkey", 2, true, "[dbg] unknown key: nosuchkey\n"},
      {"VIEW:settings", 2, true, "[dbg] unknown command: VIEW:settings\n"},
      {"frobnicate", 2, true, "[dbg] unknown command: frobnicate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::memset(&model, 0, sizeof model);
    // Start from a player that no case sets, so that a command leaving it alone (2) can be told
    // from player:x, which sets 0.
    model.player = 2;
    model.netplay_online_started = 1;
    testing::internal::CaptureStderr();
    // The quit behind each command shows that even a rejected command takes one frame and does not
    // stop the script.
    debug_load_script((std::string(c.command) + ";quit").c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(step(), c.err);
    EXPECT_EQ(model.player, c.player);
    EXPECT_EQ(model.netplay_online_started != 0, c.online_started);
    EXPECT_EQ(model.result, 0) << "every command uses up its frame";
    step();
    EXPECT_EQ(model.result, 2) << "then quit";
  }
}

TEST_F(Script, waits_skip_frames_and_an_absent_script_does_nothing) {
  testing::internal::CaptureStderr();
  debug_load_script("wait:2;player:4;wait:-5;wait:x;player:6");
  testing::internal::GetCapturedStderr();
  std::vector<int> players;
  // Frame 1 reads wait:2, frames 2 and 3 are skipped, and frame 4 sets player 4. The negative and
  // the unreadable wait skip nothing but still use their own frames, 5 and 6, so player 6 arrives
  // in frame 7.
  for (int frame = 0; frame < 7; frame++) {
    step();
    players.push_back(model.player);
  }
  EXPECT_EQ(players, (std::vector<int>{0, 0, 0, 4, 4, 4, 6}));

  // Unloading differs from running out: an exhausted script sets result 2 on the next frame, an
  // unloaded one leaves the model alone.
  debug_load_script(nullptr);
  std::memset(&model, 0, sizeof model);
  for (int frame = 0; frame < 3; frame++) EXPECT_EQ(step(), "");
  EXPECT_EQ(model.result, 0) << "without a script the launcher runs on";
  EXPECT_EQ(launcher_debug_active(), 0);
}

TEST(LauncherScriptPages, page_names) {
  // Names must match exactly, in case and without trimming; everything else gives -1.
  const struct {
    const char* name;
    int page;
  } cases[] = {{"dashboard", 0}, {"settings", 1}, {"controller", 2}, {"netplay", 3}, {"assist_tools", 5},
               {"credits", 6},   {"lobby", 7},    {"mods", -1},      {"Settings", -1}, {"settings ", -1},
               {"", -1}};
  for (const auto& c : cases) EXPECT_EQ(vor_launcher::debug_view_page(c.name), c.page) << c.name;
}

// ---- Ports --------------------------------------------------------------------------------

std::vector<int32_t> s_tried;
int32_t s_free_port = -1;  // the one port the stand-in bind test accepts (-1: none, 0: every)
// Records each port in the order asked, so a test can check which ports were tried as well as the
// answer. Both variables keep their values between calls, so clear s_tried and set s_free_port
// before each search.
int probe(int32_t port) {
  s_tried.push_back(port);
  return s_free_port == 0 || port == s_free_port;
}

// Both ends are included: range(7777, 7808) holds 32 ports.
std::vector<int32_t> range(int32_t first, int32_t last) {
  std::vector<int32_t> v;
  for (int32_t p = first; p <= last; p++) v.push_back(p);
  return v;
}

TEST(LauncherPorts, search_tries_the_ports_from_start_and_stops_at_65535) {
  // A start outside the valid ports falls back to 7777, and a count of 0 or less becomes 32, which
  // gives 7777 to 7808. The search ends at the first free port, and at 65535 even if tries are
  // left.
  const struct {
    int32_t start, count, free_port, result;
    std::vector<int32_t> tried;
  } cases[] = {
      {65534, 10, -1, -1, {65534, 65535}},
      {0, 0, -1, -1, range(7777, 7808)},
      {70000, 3, -1, -1, {7777, 7778, 7779}},
      {-5, -1, -1, -1, range(7777, 7808)},
      {100, 5, 102, 102, {100, 101, 102}},
      {65535, 1, 0, 65535, {65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count));
    s_tried.clear();
    s_free_port = c.free_port;
    EXPECT_EQ(vor_launcher::find_free_port(c.start, c.count, probe), c.result);
    EXPECT_EQ(s_tried, c.tried);
  }
}

TEST(LauncherPorts, guest_bind_takes_the_first_free_port_from_7778) {
  const struct {
    int32_t free_port;
    size_t capacity;
    int result;
    const char* text;
  } cases[] = {
      {0, 64, 0, "0.0.0.0:7778"}, {7809, 64, 0, "0.0.0.0:7809"}, {7810, 64, -1, ""}, {-1, 64, -1, ""},
      {0, 16, 0, "0.0.0.0:7778"}, {0, 15, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free_port) + " cap " + std::to_string(c.capacity));
    s_tried.clear();
    s_free_port = c.free_port;
    char buf[64] = "";
    EXPECT_EQ(vor_launcher::prepare_guest_bind(buf, c.capacity, probe), c.result);
    EXPECT_STREQ(buf, c.text);
  }
  s_free_port = 0;
  EXPECT_EQ(vor_launcher::prepare_guest_bind(nullptr, 64, probe), -1);
}

TEST(LauncherPorts, a_port_the_test_holds_is_not_available) {
  const PlatSocket held = plat_sock_udp_open();
  ASSERT_NE(held, PLAT_SOCKET_INVALID);
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed one; the
  // local address then tells which it was.
  PlatSockAddr4 any{};
  any.family = PLAT_AF_INET4;
  ASSERT_EQ(plat_sock_bind(held, &any), 0);
  PlatSockAddr4 bound{};
  ASSERT_EQ(plat_sock_local_addr(held, &bound), 0);
  // The port is stored in network byte order, so its two bytes are swapped: 7778 is 0x1E62, reads
  // as 0x621E on a little-endian host and comes back as 0x1E62.
  const int32_t port = (int32_t)(((bound.port_be & 0xFF) << 8) | (bound.port_be >> 8));
  ASSERT_GT(port, 0);
  EXPECT_EQ(launcher_udp_port_available(port), 0);
  // A count of 1 limits the search to the held port, so it cannot move on to a free neighbour.
  EXPECT_EQ(launcher_udp_find_free_port(port, 1), -1);
  plat_sock_close(held);
  EXPECT_EQ(launcher_udp_port_available(port), 1) << "the answer is a snapshot: the port is free again";
  for (int32_t bad : {0, -1, 65536}) EXPECT_EQ(launcher_udp_port_available(bad), 0) << bad;

  char buf[64] = "";
  // This uses real sockets, so other programs may hold some of the ports. The test therefore
  // checks the range and not one port, and it needs at least one free port in it.
  ASSERT_EQ(launcher_udp_prepare_guest_bind(buf, sizeof buf), 0);
  const int32_t guest = launcher_endpoint_port(buf);
  EXPECT_EQ(std::string(buf), "0.0.0.0:" + std::to_string(guest));
  EXPECT_GE(guest, 7778);
  EXPECT_LE(guest, 7809);
}

// ---- Endpoints ------------------------------------------------------------------------------

TEST(LauncherEndpoints, port_after_the_last_colon) {
  // 7777 is the answer whenever no port from 1 to 65535 can be read: no colon, nothing after it,
  // 0, negative or too large. Characters behind the digits are ignored. Taking the last colon is
  // what lets a bracketed IPv6 address keep its own colons.
  const struct {
    const char* text;
    int32_t port;
  } cases[] = {
      {"10.0.0.2:", 7777},      {"10.0.0.2:70000", 7777}, {"host:1", 1},       {"h:8000x", 8000},
      {"8000", 7777},           {"", 7777},               {"h:0", 7777},       {"h:-5", 7777},
      {"h:65535", 65535},       {"h:65536", 7777},        {"[::1]:7790", 7790}, {"a:1:2", 2},
      {"h:99999999999999999999", 7777},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher_endpoint_port(c.text), c.port) << c.text;
  EXPECT_EQ(launcher_endpoint_port(nullptr), 7777);
}

TEST(LauncherEndpoints, set_port_rewrites_host_and_port) {
  const std::string long_host(100, 'h');
  const struct {
    std::string text;
    size_t capacity;
    int32_t port;
    int result;
    std::string after;
  } cases[] = {
      {":7777", 96, 7790, 0, "0.0.0.0:7790"},
      {"192.168.1.5", 96, 7790, 0, "192.168.1.5:7790"},
      {"10.0.0.2:7777", 96, 7778, 0, "10.0.0.2:7778"},
      {"[::1]:7777", 96, 8000, 0, "[::1]:8000"},
      {"", 96, 7777, 0, "0.0.0.0:7777"},
      {long_host + ":1", 96, 7790, 0, std::string(63, 'h') + ":7790"},
      {"somehost.example:7777", 8, 7790, -1, "somehost.example:7777"},
      {"h:1", 3, 7790, -1, "h:1"},
      {"h:1", 96, 0, -1, "h:1"},
      {"h:1", 96, 65536, -1, "h:1"},
      {"h:1", 6, 7790, -1, "h:1"},  // "h:7790" needs 7 bytes
      {"h:1", 7, 7790, 0, "h:7790"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " cap " + std::to_string(c.capacity));
    // The buffer is larger than every capacity passed, so the full starting text fits (102
    // characters at most) and can be compared after a refusal.
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s", c.text.c_str());
    EXPECT_EQ(launcher_endpoint_set_port(buf, c.capacity, c.port), c.result);
    EXPECT_EQ(std::string(buf), c.after);
  }
  EXPECT_EQ(launcher_endpoint_set_port(nullptr, 96, 7777), -1);
}

}  // namespace

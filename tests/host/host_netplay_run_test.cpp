// Two players as child processes on 127.0.0.1, seat 0 and seat 1 of one
// netplay session of the built-in default: each starts its session after
// the window step and before the CPU reset, its frames keep running (the
// vblank work waits for an interrupt check and is done there), and the guest
// seat's saves go into the sandbox under its save root. The test ends both
// players once each has shown its frames (the match itself is
// host_netplay_match_test's).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "rnet/rnet.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/host/host_netplay_players.h"

namespace {

namespace fs = std::filesystem;

struct Player {
  PlatProcess* process = nullptr;
  std::string out;
  void read() {
    char buf[4096];
    int64_t n;
    while ((n = plat_process_read(process, buf, sizeof buf, 0)) > 0) out.append(buf, (size_t)n);
  }
  // At least one frame-rate line with a frame count above 0.
  bool framed() const {
    for (size_t at = out.find("[FPS] game: "); at != std::string::npos; at = out.find("[FPS] game: ", at + 1)) {
      const size_t f = out.find("| frames: ", at);
      if (f != std::string::npos && std::strtoull(out.c_str() + f + 10, nullptr, 10) > 0) return true;
    }
    return false;
  }
};

TEST(HostNetplayRun, both_seats_start_their_session_and_keep_running_frames) {
  disc_fixtures::TempDir dir;
  const std::string player_exe = std::string(VOR_BINARY_DIR) + "/host/Varoth_Orvane_Recompiled";
  const int port = rnet_udp_find_free_port(43000 + plat_self_pid() % 9000, 256);
  ASSERT_GT(port, 0);
  const std::string host_end = "127.0.0.1:" + std::to_string(port);
  setenv("PSX_FPS_TELEMETRY", "1", 1);
  Player seats[2];
  for (int seat = 0; seat < 2; seat++) {
    std::string err;
    seats[seat].process =
        netplay_players::spawn_seat(player_exe, netplay_players::make_home(dir.path, seat), seat, host_end, {}, err);
    ASSERT_NE(seats[seat].process, nullptr) << err;
  }
  unsetenv("PSX_FPS_TELEMETRY");
  const uint64_t until = plat_mono_ms() + 90000;
  while (plat_mono_ms() < until && !(seats[0].framed() && seats[1].framed())) {
    for (Player& p : seats) p.read();
    int code = 0;
    if (plat_process_wait(seats[0].process, 0, &code) == 1 || plat_process_wait(seats[1].process, 0, &code) == 1) break;
    plat_sleep_ms(20);
  }
  for (Player& p : seats) {
    p.read();
    plat_process_kill(p.process);
    plat_process_close(p.process);
  }
  for (int seat = 0; seat < 2; seat++) {
    const std::string& out = seats[seat].out;
    const std::string bind = seat == 0 ? host_end : "127.0.0.1:0";
    const std::string peer = seat == 0 ? "" : host_end;
    const size_t started = out.find("psx_netplay: started transport=lan slot=" + std::to_string(seat) +
                                    " input_player=0 session=1 delay=2 force_input_relay=0 force_turn=0 bind=" + bind +
                                    " peer=" + peer + "\n");
    ASSERT_NE(started, std::string::npos) << out;
    EXPECT_LT(out.find("tarvel: headless frontend enabled\n"), started) << out;
    EXPECT_GT(out.find("tarvel runtime: executing from PC=0xBFC00000\n"), started) << out;
    EXPECT_TRUE(seats[seat].framed()) << "seat " << seat << ": no frames\n" << out;
  }
  const fs::path sandbox = dir / "seat1" / "cards" / "saves" / "netplay";
  EXPECT_NE(seats[1].out.find("tarvel: netplay guest sandbox -> " + sandbox.string() + "\n"), std::string::npos)
      << seats[1].out;
  EXPECT_TRUE(fs::exists(sandbox / "card1.mcd"));
  EXPECT_EQ(seats[0].out.find("guest sandbox"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "seat0" / "cards" / "saves" / "netplay"));
}

}  // namespace

// The determinism self-check in the player, headless on the demo, compiled
// and interpreted: every window through frame 2,000 reloads, replays the
// masher's rows and reports PASS with no cold or warm mismatch and no
// restore drift (every digest part of the replay equals the uninterrupted
// run's, the SPU's and the aux part's included); with the
// fault option each window reports its one injected cold mismatch and still
// passes warm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/host/host_netplay_players.h"

namespace {

struct PlayerRun {
  std::string out;
  int windows_through_2000 = 0;
};

// Windows whose snapshot boundary is at most 2,000.
int windows_through(const std::string& out, uint32_t last) {
  int n = 0;
  for (size_t at = out.find(" snap boundary="); at != std::string::npos; at = out.find(" snap boundary=", at + 1))
    n += std::strtoul(out.c_str() + at + 15, nullptr, 10) <= last;
  return n;
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// The player, headless and offline, until a window opens past frame 2,000
// (every earlier one has reported by then) or it ends.
PlayerRun run_player(bool interpreted, bool fault) {
  disc_fixtures::TempDir dir;
  const std::filesystem::path home = netplay_players::make_home(dir.path, 0);
  const std::string exe = std::string(VOR_BINARY_DIR) + "/host/Varoth_Orvane_Recompiled";
  const std::string cards = (home / "cards").string();
  setenv("PSX_RB_SELFCHECK", "1", 1);
  setenv("PSX_RB_SELFCHECK_MASH", "1", 1);
  setenv("PSX_RB_SELFCHECK_INTERVAL", "120", 1);
  if (fault) setenv("PSX_RB_SELFCHECK_FAULT", "1", 1);
  if (interpreted) setenv("PSX_FORCE_INTERP", "1", 1);
  std::vector<const char*> argv = {exe.c_str(), "--headless", "--memcard-dir", cards.c_str(), nullptr};
  std::string err;
  netplay_players::Child child;
  child.process = netplay_players::spawn_in(home, argv.data(), err);
  for (const char* v : {"PSX_RB_SELFCHECK", "PSX_RB_SELFCHECK_MASH", "PSX_RB_SELFCHECK_INTERVAL",
                        "PSX_RB_SELFCHECK_FAULT", "PSX_FORCE_INTERP"})
    unsetenv(v);
  PlayerRun r;
  if (!child.process) {
    ADD_FAILURE() << "the player did not start: " << err;
    return r;
  }
  const uint64_t until = plat_mono_ms() + 240000;
  while (plat_mono_ms() < until && !child.poll()) {
    const size_t at = child.out.rfind(" snap boundary=");
    if (at != std::string::npos && std::strtoul(child.out.c_str() + at + 15, nullptr, 10) > 2000) break;
    plat_sleep_ms(50);
  }
  child.read();
  r.out = child.out;
  r.windows_through_2000 = windows_through(r.out, 2000);
  return r;
}

class SelfCheckPlayer : public ::testing::TestWithParam<bool> {};

TEST_P(SelfCheckPlayer, every_window_through_frame_2000_passes_with_no_mismatch) {
  const PlayerRun r = run_player(GetParam(), false);
  ASSERT_NE(r.out.find("tarvel: selfcheck enabled interval=120 span=32 fault=0 prime=1 mash=1 rate=75"),
            std::string::npos)
      << r.out;
  ASSERT_GE(r.windows_through_2000, 3) << r.out;
  // The first replay equals the uninterrupted run too, in every digest part
  // (no restore drift): a reload puts back the SPU's audio clock as well.
  EXPECT_EQ(count(r.out, " PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=0/32; restore-drift 0/32 "),
            r.windows_through_2000)
      << r.out;
  EXPECT_EQ(count(r.out, " FAIL "), 0) << r.out;
  EXPECT_EQ(count(r.out, " aborted ("), 0) << r.out;
  EXPECT_EQ(count(r.out, " COLD idx="), 0) << r.out;
}

TEST_P(SelfCheckPlayer, the_fault_option_gives_each_window_one_cold_ram_mismatch_and_a_warm_pass) {
  const PlayerRun r = run_player(GetParam(), true);
  ASSERT_GE(r.windows_through_2000, 3) << r.out;
  EXPECT_EQ(count(r.out, " COLD idx=16 parts=ram raw_pc="), r.windows_through_2000) << r.out;
  EXPECT_EQ(count(r.out, " PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=1/32;"), r.windows_through_2000)
      << r.out;
  EXPECT_EQ(count(r.out, " FAIL "), 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Demo, SelfCheckPlayer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "interpreted" : "compiled");
                         });

}  // namespace

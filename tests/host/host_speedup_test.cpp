// Speed-up modes against stubbed device queries and a fake pacer: the
// loading detector (acceleration from the 4th loading frame, release
// frames), fast-forward speeds and decimation, load-acceleration pacing, FMV
// skipping with and without XA, the mute/unmute timeline on a stub tone, and
// the netplay movie divider.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_osd.h"
#include "host/host_speedup.h"

namespace {

struct Stub {
  int started = 1, loading = 0, boot_turbo = 0, netplay = 0, resim = 0;
  uint32_t decodes = 0;
  int recent = 0, xa = 0, depth24 = 0, ff_held = 0;
  std::vector<double> waits;
  std::vector<int> pumps;            // sink flag per pump call
  std::vector<int16_t> emitted;      // fade-out tail
  std::vector<std::string> events;   // audio trace events
  std::vector<std::pair<uint32_t, uint16_t>> writes;
  std::vector<uint16_t> pad;
};
Stub g;

const HostSpeedupQueries kStubs = {
    [] { return g.started; },
    [] { return g.loading; },
    [] { return g.boot_turbo; },
    [] { return g.netplay; },
    [] { return g.resim; },
    [] { return g.decodes; },
    [](uint32_t) { return g.recent; },
    [] { return g.xa; },
    [] { return g.depth24; },
    [](uint32_t address) { return (uint8_t)(address == 0x80010000u ? 3 : 0); },
    [](uint32_t address, uint16_t value) { g.writes.push_back({address, value}); },
    [](int slot, uint16_t buttons) {
      EXPECT_EQ(slot, 0);
      g.pad.push_back(buttons);
    },
    [](int16_t* frames, int32_t count) {  // a constant tone
      for (int32_t i = 0; i < 2 * count; i++) frames[i] = 10000;
    },
    [](int sink) { g.pumps.push_back(sink); },
    [](const int16_t* frames, int32_t count) { g.emitted.assign(frames, frames + 2 * count); },
    [](uint16_t kind, int32_t a, uint32_t b) {
      g.events.push_back(std::to_string(kind) + "," + std::to_string(a) + "," + std::to_string(b));
    },
    [] { return g.ff_held; },
    [](double ms) { g.waits.push_back(ms); },
};

class Speedup : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Stub{};
    unsetenv("PSX_FAST_FORWARD_SPEED");
    unsetenv("PSX_NET_FMV_PRESENT_DIV");
    host_speedup_reset();
    host_audio_reset();
    host_speedup_set_queries(&kStubs);
    host_osd_reset();
    settings().turbo_loads_enabled = 1;
    settings().turbo_load_release_frames = 5;
  }
  void TearDown() override {
    host_speedup_reset();
    host_osd_reset();
    unsetenv("PSX_FAST_FORWARD_SPEED");
  }
  static HostSpeedupSettings& settings() { return *host_speedup_settings(); }
  static std::string load_timeline(const std::string& loading) {
    std::string out;
    for (char c : loading) {
      g.loading = c == 'L';
      out += host_speedup_load_step() ? 'A' : '.';
    }
    return out;
  }
};

TEST_F(Speedup, load_acceleration_starts_on_the_fourth_loading_frame_and_lasts_the_release_frames) {
  EXPECT_EQ(load_timeline("LLLLLL........"), "...AAAAAAAA...");
  EXPECT_EQ(load_timeline("LLL..LL.L....."), "..............");  // short reads never accelerate
  EXPECT_EQ(load_timeline("LLLL..LL......"), "...AAAAAAAAAA.");  // loading within the release keeps it on
  settings().turbo_loads_enabled = 0;
  EXPECT_EQ(load_timeline("LLLLLL"), "......");
  settings().turbo_loads_enabled = 1;
  g.netplay = 1;
  EXPECT_EQ(load_timeline("LLLLLL"), "......");
  g.boot_turbo = 1;  // BIOS boot acceleration counts even in netplay
  EXPECT_EQ(load_timeline("..L"), "AAA");
  g = Stub{};
  g.started = 0;  // not loading before the game starts
  EXPECT_EQ(load_timeline("LLLLLL"), "......");
}

// Runs n frames of steps 18-21 and returns "P" (presented) or "-" per frame.
std::string presents(int n, int accel, int fmv, double period) {
  std::string out;
  for (int i = 0; i < n; i++) out += host_speedup_present_steps(accel, fmv, period).present ? 'P' : '-';
  return out;
}

TEST_F(Speedup, fast_forward_speeds_pace_and_decimate) {
  struct Case {
    const char* env;
    const char* toast;
    double wait;  // per frame at a 16 ms period, 0 none
    const char* pattern;
  };
  const Case cases[] = {
      {nullptr, "Fast forward: 4x", 4.0, "-P-P-P-P"}, {"20", "Fast forward: 4x", 4.0, "-P-P-P-P"},
      {"2", "Fast forward: 2x", 8.0, "-P-P-P-P"},     {"8", "Fast forward: 8x", 2.0, "---P---P"},
      {"max", "Fast forward: max", 0, "---P---P"},    {"0", "Fast forward: max", 0, "---P---P"},
      {"", "Fast forward: 4x", 4.0, "-P-P-P-P"},      {"3x", "Fast forward: 4x", 4.0, "-P-P-P-P"},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.env) setenv("PSX_FAST_FORWARD_SPEED", c.env, 1);
    g.ff_held = 1;
    EXPECT_EQ(presents(8, 0, 0, 16.0), c.pattern) << (c.env ? c.env : "unset");
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 16 * (int)std::string(c.toast).size() + 8) << c.toast;
    if (c.wait > 0) {
      ASSERT_EQ(g.waits.size(), 8u) << c.env;
      EXPECT_DOUBLE_EQ(g.waits[0], c.wait);
    } else {
      EXPECT_TRUE(g.waits.empty());
    }
    const HostSpeedupPresent p = host_speedup_present_steps(0, 0, 16.0);
    if (p.present) {
      EXPECT_EQ(p.skip_wall_pacing, 1);
    }
    EXPECT_EQ(p.fast_forward, 1);
  }
  // Released: the decimation restarts on the next hold.
  g.ff_held = 0;
  EXPECT_EQ(presents(2, 0, 0, 16.0), "PP");
}

TEST_F(Speedup, load_acceleration_waits_a_fraction_of_the_period_and_presents_one_frame_in_thirty) {
  settings().turbo_load_wall_multiplier = 4;
  const std::string p = presents(60, 1, 0, 16.0);
  EXPECT_EQ(p, std::string(29, '-') + "P" + std::string(29, '-') + "P");
  ASSERT_EQ(g.waits.size(), 60u);
  EXPECT_DOUBLE_EQ(g.waits[0], 4.0);
  EXPECT_EQ(host_speedup_turbo_loads_frames(), 60u);
  settings().turbo_load_wall_multiplier = 1;  // unpaced: the presented frame keeps its wall pacing
  g.waits.clear();
  HostSpeedupPresent last{};
  for (int i = 0; i < 30; i++) last = host_speedup_present_steps(1, 0, 16.0);
  EXPECT_TRUE(g.waits.empty());
  EXPECT_EQ(last.present, 1);
  EXPECT_EQ(last.skip_wall_pacing, 0);
}

TEST_F(Speedup, fmv_skip_follows_decodes_xa_and_the_no_xa_hold) {
  settings().auto_skip_fmv = 1;
  auto run = [](const std::string& frames) {  // D = new decode, X = XA playing
    std::string out;
    for (size_t i = 0; i < frames.size(); i += 2) {
      if (frames[i] == 'D') g.decodes++;
      g.xa = frames[i + 1] == 'X';
      out += host_speedup_fmv_step() ? 'S' : '.';
    }
    return out;
  };
  EXPECT_EQ(run("DXDX.X.X.X.X.X"), "SSSSS..");  // hold 4 after the last decode
  EXPECT_EQ(run("D.D..........."), ".......");  // no XA, no-XA skipping off
  settings().fmv_skip_no_xa = 1;
  settings().fmv_skip_no_xa_hold = 3;
  EXPECT_EQ(run("D.D..........."), "SSSS...");
  g.netplay = 1;
  EXPECT_EQ(run("DXDX"), "..");
  // Skipping action: end the movie through the table, else hold Start.
  settings().fmv_skip_total_table = 0x80020000u;
  settings().fmv_skip_movie_id = 0x80010000u;
  settings().fmv_skip_end_total = 0x1234;
  host_speedup_fmv_apply_skip();
  ASSERT_EQ(g.writes.size(), 1u);
  EXPECT_EQ(g.writes[0].first, 0x80020006u);
  EXPECT_EQ(g.writes[0].second, 0x1234);
  settings().fmv_skip_total_table = 0;
  host_speedup_fmv_apply_skip();
  ASSERT_EQ(g.pad.size(), 1u);
  EXPECT_EQ(g.pad[0], 0xFFF7);
}

TEST_F(Speedup, skipped_movie_fades_out_stays_silent_eight_frames_then_fades_in) {
  host_volume_set(50);
  host_audio_set_fadein_left(882);  // half of a fade-in still pending
  sdl_audio_update(0, 0);
  ASSERT_EQ(g.pumps.size(), 1u);
  for (int i = 0; i < 3; i++) sdl_audio_update(1, 0);
  // One fade-out tail from 10000 x 0.5 x 0.5 down to silence, pumps stopped.
  ASSERT_EQ(g.emitted.size(), 2u * HOST_AUDIO_FADE_FRAMES);
  EXPECT_EQ(g.emitted[0], 2500);
  EXPECT_EQ(g.emitted[1], 2500);
  EXPECT_EQ(g.emitted.back(), 0);
  for (size_t i = 2; i < g.emitted.size(); i++) ASSERT_LE(g.emitted[i], g.emitted[i - 2]);
  EXPECT_NEAR(g.emitted[2 * 882], 1250, 2);  // linear: half way down at the middle
  EXPECT_EQ(g.pumps.size(), 1u);
  EXPECT_EQ(host_audio_gate(), HOST_AUDIO_GATE_MUTED);
  EXPECT_EQ(host_audio_fadein_left(), 0);
  for (int i = 0; i < 8; i++) sdl_audio_update(0, 0);
  EXPECT_EQ(g.pumps.size(), 1u);  // eight silent frames
  sdl_audio_update(0, 0);
  EXPECT_EQ(g.pumps.size(), 2u);
  EXPECT_EQ(host_audio_fadein_left(), HOST_AUDIO_FADE_FRAMES);
  EXPECT_EQ(host_audio_unmute_resync(), 1);
  EXPECT_EQ(host_audio_gate(), HOST_AUDIO_GATE_PLAY);
  EXPECT_EQ(g.events, (std::vector<std::string>{"5,1764,0", "6,1764,0"}));
}

TEST_F(Speedup, load_acceleration_sinks_audio_and_fades_back_in) {
  settings().turbo_audio_sink_enabled = 1;
  sdl_audio_update(0, 1);
  sdl_audio_update(0, 1);
  EXPECT_EQ(host_speedup_turbo_audio_sink_active(), 1);
  EXPECT_EQ(host_audio_gate(), HOST_AUDIO_GATE_SINK);
  sdl_audio_update(0, 0);
  EXPECT_EQ(g.pumps, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(host_speedup_turbo_audio_sink_active(), 0);
  EXPECT_EQ(host_audio_fadein_left(), HOST_AUDIO_FADE_FRAMES);
  EXPECT_EQ(g.events, (std::vector<std::string>{"5,0,2", "6,1764,2"}));
  // A resimulated frame produces no audio but steps the SPU as a live one
  // (its pump drops what it renders), unless the gate is muted.
  g.resim = 1;
  sdl_audio_update(0, 0);
  EXPECT_EQ(g.pumps, (std::vector<int>{1, 1, 0, HOST_AUDIO_PUMP_DROP}));
  EXPECT_EQ(host_audio_gate(), HOST_AUDIO_GATE_PLAY);
  host_audio_set_gate(HOST_AUDIO_GATE_MUTED);
  sdl_audio_update(0, 0);
  EXPECT_EQ(g.pumps.size(), 4u);
  EXPECT_EQ(host_audio_gate(), HOST_AUDIO_GATE_MUTED);
}

TEST_F(Speedup, netplay_movies_present_one_frame_in_the_divider) {
  g.netplay = 1;
  g.depth24 = 1;
  g.recent = 1;
  EXPECT_EQ(presents(6, 0, 0, 16.0), "P-P-P-");
  const HostSpeedupPresent shown = host_speedup_present_steps(0, 0, 16.0);
  EXPECT_EQ(shown.present, 1);
  const HostSpeedupPresent next = host_speedup_present_steps(0, 0, 16.0);
  EXPECT_EQ(next.present, 0);
  EXPECT_EQ(next.marked_skipped, 0);  // still paces after the barrier
  g.depth24 = 0;
  EXPECT_EQ(presents(3, 0, 0, 16.0), "PPP");
  g.ff_held = 1;  // fast forward has no netplay exception
  EXPECT_EQ(presents(4, 0, 0, 16.0), "-P-P");
}

TEST_F(Speedup, netplay_divider_reads_its_switch_once) {
  setenv("PSX_NET_FMV_PRESENT_DIV", "3", 1);
  g.netplay = g.depth24 = g.recent = 1;
  EXPECT_EQ(presents(6, 0, 0, 16.0), "P--P--");
  setenv("PSX_NET_FMV_PRESENT_DIV", "1", 1);
  EXPECT_EQ(presents(3, 0, 0, 16.0), "P--");
  unsetenv("PSX_NET_FMV_PRESENT_DIV");
}

}  // namespace

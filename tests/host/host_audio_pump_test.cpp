// The audio pumps: guest cycles to 44,100 Hz frames (768 cycles each, the
// remainder carried), the offline cut and the netplay catch-up, the
// mid-frame pump's batching, the sink, the resync after a state load and a
// fade-in split across pumps. A stub SPU stands in for spu_render and the
// output tap records what reaches the output.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "host/host_audio.h"
#include "host/host_speedup.h"
#include "psx-runtime/core/guest_time.h"

namespace {

std::vector<int32_t> g_rendered;  // frames per render call
std::vector<int32_t> g_batches;   // frames per output batch
std::vector<int16_t> g_left;      // left channel of everything output
int16_t g_level = 10000;

void stub_spu(int16_t* frames, int32_t count) {
  g_rendered.push_back(count);
  for (int32_t i = 0; i < 2 * count; i++) frames[i] = g_level;
}

void record_output(const int16_t* frames, int32_t count) {
  g_batches.push_back(count);
  for (int32_t i = 0; i < count; i++) g_left.push_back(frames[2 * i]);
}

int32_t sum(const std::vector<int32_t>& v) { return std::accumulate(v.begin(), v.end(), 0); }

class HostAudioPump : public ::testing::Test {
 protected:
  void SetUp() override {
    host_audio_reset();
    host_audio_set_render(stub_spu);
    host_audio_set_output_tap(record_output);
    g_rendered.clear();
    g_batches.clear();
    g_left.clear();
    g_level = 10000;
    psx_cycle_count = 5000;
    sdl_audio_pump(0);  // the first pump only starts the cycle clock
  }
  void TearDown() override {
    host_speedup_set_queries(nullptr);
    host_audio_reset();
    psx_cycle_count = 0;
  }
  // Advances guest time and pumps as the frame driver does.
  int32_t pump_after(uint64_t cycles, int sink = 0) {
    const size_t before = g_rendered.size();
    psx_cycle_count += cycles;
    sdl_audio_pump(sink);
    int32_t n = 0;
    for (size_t i = before; i < g_rendered.size(); i++) n += g_rendered[i];
    return n;
  }
};

TEST_F(HostAudioPump, CyclesBecomeFramesWithTheRemainderCarried) {
  EXPECT_TRUE(g_rendered.empty());
  struct Step {
    uint64_t cycles;
    int32_t frames;
  };
  const Step steps[] = {
      {1000, 1},       // carry 232
      {536, 1},        // 232 + 536 = 768
      {767, 0},        // carry 767
      {1, 1},          //
      {768 * 735, 735},  // one 60 Hz frame of audio
      {768 * 2048 + 767, 2048},
      {1, 1},          // the carry of a pump within the cut is kept
  };
  for (const Step& s : steps) EXPECT_EQ(pump_after(s.cycles), s.frames) << s.cycles;
  EXPECT_EQ(sum(g_batches), sum(g_rendered));  // every frame call outputs all it rendered
}

TEST_F(HostAudioPump, OfflineLongStallIsCutTo2048AndTheRestDropped) {
  EXPECT_EQ(pump_after(768ull * 5000 + 700), 2048);
  EXPECT_EQ(pump_after(767), 0);  // the carry went with the cut
  EXPECT_EQ(sum(g_batches), 2048);
}

TEST_F(HostAudioPump, NetplayLongPumpOutputsEveryChunk) {
  host_audio_set_netplay(1);
  EXPECT_EQ(pump_after(768ull * 5000 + 700), 5000);
  EXPECT_EQ(g_rendered, (std::vector<int32_t>{2048, 2048, 904}));
  EXPECT_EQ(sum(g_batches), 5000);  // not only the last chunk
  EXPECT_EQ(pump_after(68), 1);     // and the carry stays
}

TEST_F(HostAudioPump, MidframePumpBatchesItsOutput) {
  // 300 sample boundaries: one render each, output only in 128-frame
  // batches until the frame's pump hands over the rest.
  for (int i = 0; i < 300; i++) {
    psx_cycle_count += 768;
    sdl_audio_pump_midframe();
  }
  EXPECT_EQ(g_rendered.size(), 300u);
  EXPECT_EQ(g_batches, (std::vector<int32_t>{128, 128}));
  EXPECT_EQ(pump_after(768 * 10), 10);
  EXPECT_EQ(g_batches, (std::vector<int32_t>{128, 128, 54}));
}

TEST_F(HostAudioPump, GateDecidesWhatTheMidframePumpDoes) {
  host_audio_set_gate(HOST_AUDIO_GATE_MUTED);
  psx_cycle_count += 768 * 4;
  sdl_audio_pump_midframe();
  EXPECT_TRUE(g_rendered.empty());  // muted: nothing rendered, time keeps counting
  host_audio_set_gate(HOST_AUDIO_GATE_SINK);
  psx_cycle_count += 768;
  sdl_audio_pump_midframe();
  EXPECT_EQ(sum(g_rendered), 5);  // sink: rendered and thrown away
  EXPECT_TRUE(g_batches.empty());
  EXPECT_EQ(host_audio_turbo_sink_frames(), 5u);
}

TEST_F(HostAudioPump, SinkFlushesWhatPlayedBeforeIt) {
  psx_cycle_count += 768 * 3;
  sdl_audio_pump_midframe();
  EXPECT_TRUE(g_batches.empty());
  EXPECT_EQ(pump_after(768 * 7, 1), 7);
  EXPECT_EQ(g_batches, (std::vector<int32_t>{3}));
}

TEST_F(HostAudioPump, CycleResyncSkipsTheInterval) {
  psx_cycle_count += 768 * 3;
  sdl_audio_pump_midframe();  // 3 frames waiting
  host_audio_set_cycle_resync(1);
  EXPECT_EQ(pump_after(768 * 1000), 0);  // a state load: nothing rendered
  EXPECT_EQ(pump_after(768 * 2), 2);
  EXPECT_EQ(g_batches, (std::vector<int32_t>{2}));  // frames from before the load are dropped
}

// A resimulated frame renders the SPU at the same guest cycles as the live
// frame, at every pump, and outputs none of it: neither its mid-frame pumps
// (the vblank's among them) nor its frame pump, so the fade-in waits for live
// audio. What live pumps staged before the frame is still output.
TEST_F(HostAudioPump, AResimulatedFrameRendersWhereTheLiveFrameDidAndOutputsNothing) {
  struct Step {
    uint64_t cycles;
    bool frame_call;
  };
  const Step frame[] = {{768 * 3 + 100, false}, {768 * 2, false}, {768 * 700 + 500, true}, {768 * 5 + 168, false}};
  static bool resimulating;
  HostSpeedupQueries queries{};
  queries.resimulating = [] { return resimulating ? 1 : 0; };
  queries.audio_pump = sdl_audio_pump;  // the frame driver's audio step pumps
  queries.audio_trace_event = [](uint16_t, int32_t, uint32_t) {};
  std::vector<int32_t> rendered[2];
  for (const bool resim : {false, true}) {
    SCOPED_TRACE(resim ? "resimulated" : "live");
    SetUp();
    host_speedup_set_queries(&queries);
    resimulating = false;
    host_audio_set_fadein_left(100);
    psx_cycle_count += 768 * 4;
    sdl_audio_pump_midframe();  // live, staged before the frame
    resimulating = resim;
    for (const Step& s : frame) {
      psx_cycle_count += s.cycles;
      if (s.frame_call)
        sdl_audio_update(0, 0);
      else
        sdl_audio_pump_midframe();
    }
    resimulating = false;
    rendered[resim] = g_rendered;
    if (!resim) {
      EXPECT_EQ(g_batches, (std::vector<int32_t>{4 + 3 + 2 + 700}));
      continue;
    }
    EXPECT_EQ(g_batches, (std::vector<int32_t>{4}));
    EXPECT_EQ(host_audio_fadein_left(), 100 - 4);
    EXPECT_EQ(pump_after(768), 1);
    EXPECT_EQ(g_batches, (std::vector<int32_t>{4, 1}));  // the next live pump outputs only its own
  }
  host_speedup_set_queries(nullptr);
  EXPECT_EQ(rendered[1], rendered[0]);
  EXPECT_EQ(rendered[0], (std::vector<int32_t>{4, 3, 2, 700, 6}));
}

// The pump's clock travels with rollback snapshots: a load of a snapshot's
// guest cycle renders on from where the clock stood at the save; a load
// with no note for its cycle resynchronises as a state load does.
TEST_F(HostAudioPump, RollbackLoadPutsBackTheClockNotedAtTheSave) {
  EXPECT_EQ(pump_after(768 + 300), 1);  // carry 300 at the save
  const uint64_t saved = psx_cycle_count;
  host_audio_rb_snap_saved();
  EXPECT_EQ(pump_after(768 * 40), 40);
  psx_cycle_count = saved;  // the load puts guest time back
  host_audio_rb_snap_loaded();
  EXPECT_EQ(pump_after(468), 1);  // 300 + 468 = 768: exactly as after the save
  psx_cycle_count = saved + 5;  // no snapshot of this cycle
  host_audio_rb_snap_loaded();
  EXPECT_EQ(pump_after(768 * 9), 0);
  EXPECT_EQ(pump_after(768 * 2), 2);
}

TEST_F(HostAudioPump, FadeInRisesLinearlyAcrossSplitPumps) {
  host_audio_set_fadein_left(HOST_AUDIO_FADE_FRAMES);
  for (int32_t n : {7, 500, 1, 1000, 300}) pump_after(768ull * n);
  ASSERT_EQ(g_left.size(), 1808u);
  for (int i = 0; i < HOST_AUDIO_FADE_FRAMES; i++) {
    const double want = 10000.0 * i / (double)HOST_AUDIO_FADE_FRAMES;
    ASSERT_NEAR(g_left[i], want, 1.0) << i;
  }
  for (size_t i = HOST_AUDIO_FADE_FRAMES; i < g_left.size(); i++) ASSERT_EQ(g_left[i], 10000) << i;
  EXPECT_EQ(host_audio_fadein_left(), 0);
}

TEST_F(HostAudioPump, NoDeviceStillRendersForGuestTime) {
  EXPECT_EQ(host_audio_device(), 0u);
  EXPECT_EQ(pump_after(768 * 100), 100);
  double buffered = -1, target = -1, adj = -1;
  uint64_t under = 9, over = 9;
  int legacy = -1;
  int32_t rate = 0;
  EXPECT_EQ(psx_audio_out_stats(&buffered, &target, &under, &over, &adj, &legacy, &rate), 0);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(buffered, 0);
}

}  // namespace

// SPU diagnostics: what the audio taps receive along the audio path, their
// statistics, the audio event ring and its pump statistics, the WAV dump,
// the SPU event ring and the state accessors of the debug server.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/devices/spu_fixture.h"

namespace spu_test {
namespace {

// A file that cannot be opened gives an empty vector, not an error, so the dump test asserts the
// size before it indexes into the bytes.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
// Assembles an unsigned little-endian value, lowest byte first: the bytes 22 56 (hex) give 0x5622
// = 22050. The caller must keep at + bytes inside the vector and bytes at 4 or less; callers cast
// 16-bit samples back to int16_t for the sign.
uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v |= (uint32_t)b[at + i] << (8 * i);
  return v;
}

// Fixture that starts each test with cleared trace counters, so totals and sequence numbers can be
// compared as absolute values. The process id in the path keeps test processes running in parallel
// from overwriting each other's dump.
class SpuTrace : public SpuTest {
 protected:
  void SetUp() override {
    SpuTest::SetUp();
    // Must come after the base SetUp, so that nothing the bring-up may have traced is counted by
    // the test.
    audio_trace_init();
    path_ = ::testing::TempDir() + "spu_trace_" + std::to_string(getpid()) + ".wav";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // The newest n frames of a tap through the WAV dump (interleaved).
  std::vector<int16_t> newest(uint32_t tap, int64_t n) {
    // Dump positions count frames since the last init, so the newest n begin at total - n. The
    // dump must return exactly n; a smaller result would mean that part of the range was not
    // available.
    const int64_t total = (int64_t)audio_trace_tap_total(tap);
    EXPECT_EQ(audio_trace_dump_wav(tap, path_.c_str(), total - n, n), n);
    const std::vector<uint8_t> wav = read_file(path_);
    std::vector<int16_t> out((size_t)n * 2);
    // Samples follow the 44-byte header at two bytes each, left before right: frame f has its left
    // sample at 44 + 4f.
    for (size_t i = 0; i < out.size(); i++) out[i] = (int16_t)le(wav, 44 + 2 * i, 2);
    return out;
  }
  std::string path_;
};

TEST_F(SpuTrace, TapsFollowTheAudioPath) {
  // Voice 0 holds a constant sample; CD audio adds a constant too.
  std::vector<uint8_t> block(16, 0x22);  // nibble 2 << 12 = 8192 per sample
  block[0] = 0x00;
  // The block is both loop start and repeating end, so the voice plays it over and over and never
  // stops during the render.
  block[1] = 0x07;
  upload(Upload::Dma, 0x1000, block);
  voice_reg(0, kVolL, 0x3FFF);
  voice_reg(0, kVolR, 0x3FFF);
  voice_reg(0, kPitch, 0x1000);
  voice_reg(0, kStart, 0x1000 / 8);
  // Attack and decay rate 0 with sustain level 15 bring the envelope up quickly; the checks below
  // still skip the first 100 frames.
  voice_reg(0, kAdsrLo, 0x000F);
  reg(kMainVolL, 0x3FFF);
  reg(kMainVolR, 0x3FFF);
  reg(kCdVolL, 0x7FFF);
  reg(kCdVolR, 0x7FFF);
  reg(kControl, kEnableCtrl | 0x01);
  reg(kKeyOn, 1);
  // 400 frames of CD audio outlast the 300 rendered, so the CD part stays constant up to the last
  // compared frame.
  std::vector<int16_t> cd(2 * 400, 1000);
  spu_cd_audio_push(cd.data(), 400);
  // Tap 1 is filled by the push itself: it holds all 400 frames before anything is rendered.
  EXPECT_EQ(audio_trace_tap_total(1), 400u);

  const std::vector<int16_t> out = render(300);
  EXPECT_EQ(audio_trace_tap_total(0), 300u);
  EXPECT_EQ(audio_trace_tap_total(3), 300u);
  EXPECT_EQ(newest(0, 300), out);  // tap 0 is the output
  const std::vector<int16_t> dry = newest(3, 300);
  for (int f = 100; f < 300; f++) {
    // The dry sum has the voice but not the CD audio.
    EXPECT_GT(dry[2 * f], 8000) << f;
    // 1000 * 0x7FFF / 0x8000 is just under 1000, hence 999; the margin of 2 covers rounding in the
    // separate mixing steps.
    EXPECT_NEAR(out[2 * f] - dry[2 * f], 999, 2) << f;  // CD 1000 at volume 0x7FFF
  }

  // A disabled SPU appends to tap 0 only.
  reg(kControl, 0);
  render(10);
  EXPECT_EQ(audio_trace_tap_total(0), 310u);
  EXPECT_EQ(audio_trace_tap_total(3), 300u);
}

TEST_F(SpuTrace, TapStatisticsCountSilentLoudAndPeak) {
  // Five stereo frames: (0,0), (1,-1), (-257,3), (256,0), (-32768,0). Four have a nonzero sample.
  // A frame is loud when either side exceeds 256 in magnitude, so 256 itself does not count. The
  // peak of 32768 does not fit an int16_t, so the magnitude has to be taken in a wider type.
  const int16_t frames[] = {0, 0, 1, -1, -257, 3, 256, 0, -32768, 0};
  audio_trace_pcm(2, frames, 5);
  audio_trace_pcm(4, frames, 5);        // no such tap
  audio_trace_pcm(2, nullptr, 5);       // ignored
  audio_trace_pcm(2, frames, 0);        // ignored
  AudioTraceStats st;
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.tap_total[2], 5u);
  EXPECT_EQ(st.tap_nonsilent[2], 4u);
  EXPECT_EQ(st.tap_loud[2], 2u);  // 257 and 32768
  EXPECT_EQ(st.tap_peak[2], 32768u);
  EXPECT_EQ(audio_trace_tap_total(4), 0u);

  audio_trace_set_tap_rate(2, 48000);
  audio_trace_set_tap_rate(2, 0);     // ignored
  audio_trace_set_tap_rate(7, 8000);  // ignored
  EXPECT_EQ(audio_trace_tap_rate(2), 48000u);
  // A tap number out of range reads as the default rate.
  EXPECT_EQ(audio_trace_tap_rate(7), 44100u);
  audio_trace_set_tap_rate(2, 44100);

  audio_trace_init();  // counters only
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.tap_total[2], 0u);
  EXPECT_EQ(st.tap_peak[2], 0u);
}

TEST_F(SpuTrace, EventsRecordRegisterWritesCdPushesAndPumpStatistics) {
  audio_trace_note_frame(77);
  reg(kMainVolL, 0x1234);
  const int16_t cd[4] = {1, 2, 3, 4};
  spu_cd_audio_push(cd, 2);
  // The last argument is the queue depth, from which the high and low water marks come (500 and
  // 200); each render event also counts as one pump call.
  audio_trace_event(AUDIO_EV_RENDER, 735, 500);
  audio_trace_event(AUDIO_EV_RENDER, 735, 200);
  audio_trace_event(AUDIO_EV_UNDERRUN, 0, 0);
  audio_trace_event(AUDIO_EV_MUTE, 0, 0);
  audio_trace_event(11, 16, 0x1000);  // a transfer from SPU RAM, as the DMA controller notes it

  ASSERT_EQ(audio_trace_events_total(), 7u);
  AudioTraceEvent ev[10];
  ASSERT_EQ(audio_trace_events_get(ev, 10), 7u);
  EXPECT_EQ(ev[0].kind, AUDIO_EV_REG);
  EXPECT_EQ((uint32_t)ev[0].a, 0x1F801D80u);
  EXPECT_EQ(ev[0].b, 0x1234u);
  EXPECT_EQ(ev[0].frame, 77u);
  EXPECT_EQ(ev[1].kind, AUDIO_EV_CD_PUSH);
  EXPECT_EQ(ev[1].b, 2u);  // frames queued
  EXPECT_EQ(ev[1].seq, 1u);
  EXPECT_EQ(ev[6].kind, 11);
  // With room for two of the seven events, the older five are skipped, not the newer ones.
  ASSERT_EQ(audio_trace_events_get(ev, 2), 2u);  // the newest, oldest first
  EXPECT_EQ(ev[0].kind, AUDIO_EV_MUTE);
  EXPECT_EQ(ev[1].kind, 11);
  EXPECT_EQ(audio_trace_events_get(nullptr, 2), 0u);
  EXPECT_EQ(audio_trace_events_get(ev, 0), 0u);

  AudioTraceStats st;
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.pump_calls, 2u);
  EXPECT_EQ(st.queue_high_water, 500u);
  EXPECT_EQ(st.queue_low_water, 200u);
  EXPECT_EQ(st.underruns, 1u);
  EXPECT_EQ(st.mute_events, 1u);
  EXPECT_EQ(st.events_total, 7u);
  audio_trace_init();
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.queue_low_water, 0u);  // none yet
}

TEST_F(SpuTrace, WavDumpWritesTheHeaderAndTheFrames) {
  std::vector<int16_t> frames(2 * 100);
  // A ramp from -3000 to 4363 without repeats, so swapped channels, a shifted start or a lost sign
  // would all show.
  for (int i = 0; i < 200; i++) frames[(size_t)i] = (int16_t)(i * 37 - 3000);
  audio_trace_pcm(1, frames.data(), 100);
  audio_trace_set_tap_rate(1, 22050);
  EXPECT_EQ(audio_trace_dump_wav(1, path_.c_str(), 0, 0), 100);  // count 0: every frame kept
  const std::vector<uint8_t> wav = read_file(path_);
  // Restored before the first ASSERT, which would leave the test early and keep the changed rate
  // for later tests.
  audio_trace_set_tap_rate(1, 44100);
  ASSERT_EQ(wav.size(), 44u + 400u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The RIFF size leaves out its own 8-byte chunk header: 444 - 8 = 436.
  EXPECT_EQ(le(wav, 4, 4), 400u + 36u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le(wav, 16, 4), 16u);
  EXPECT_EQ(le(wav, 20, 2), 1u);
  EXPECT_EQ(le(wav, 22, 2), 2u);
  EXPECT_EQ(le(wav, 24, 4), 22050u);
  EXPECT_EQ(le(wav, 28, 4), 22050u * 4);
  EXPECT_EQ(le(wav, 32, 2), 4u);
  EXPECT_EQ(le(wav, 34, 2), 16u);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(le(wav, 40, 4), 400u);
  for (int i = 0; i < 200; i++) EXPECT_EQ((int16_t)le(wav, 44 + 2 * (size_t)i, 2), frames[(size_t)i]) << i;
}

// One dump request and its result: the number of frames written, or -1 when nothing can be dumped.
struct DumpCase {
  const char* name;
  uint32_t tap;
  bool path;
  int64_t start, count, result;
};
class SpuTraceDump : public SpuTrace, public ::testing::WithParamInterface<DumpCase> {};

// A negative start moves to the oldest frame without shortening the count (-5 with 10 gives 10). A
// count of 0 or one too large is cut to what remains: from 40 of 50, 10 frames.
TEST_P(SpuTraceDump, RangeRules) {
  const std::vector<int16_t> frames(2 * 50, 5);
  audio_trace_pcm(2, frames.data(), 50);  // tap 2 holds 50 frames, tap 3 none
  const DumpCase& c = GetParam();
  EXPECT_EQ(audio_trace_dump_wav(c.tap, c.path ? path_.c_str() : "", c.start, c.count), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpuTraceDump,
                         ::testing::Values(DumpCase{"all", 2, true, 0, 0, 50}, DumpCase{"oldest_when_negative", 2, true, -5, 10, 10},
                                           DumpCase{"from_the_middle", 2, true, 40, 0, 10},
                                           DumpCase{"count_beyond_available", 2, true, 40, 99, 10},
                                           DumpCase{"start_at_the_end", 2, true, 50, 0, -1},
                                           DumpCase{"start_beyond_the_newest", 2, true, 1000, 1, -1},
                                           DumpCase{"empty_tap", 3, true, 0, 0, -1}, DumpCase{"no_such_tap", 4, true, 0, 0, -1},
                                           DumpCase{"empty_path", 2, false, 0, 0, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpuTrace, SpuEventsRecordKeyOnKeyOffEndsAndIrq) {
  std::vector<uint8_t> block(16, 0x11);
  block[0] = 0x00;
  block[1] = 0x01;  // end without repeat
  upload(Upload::Dma, 0x2000, block);
  voice_reg(5, kVolL, 0x1111);
  voice_reg(5, kVolR, 0x2222);
  voice_reg(5, kPitch, 0x1000);
  voice_reg(5, kStart, 0x2000 / 8);
  // The block has no loop-start flag, so playing it does not replace this repeat address, and the
  // stop event reports 0x3000.
  voice_reg(5, kRepeat, 0x3000 / 8);
  voice_reg(5, kAdsrLo, 0xABCD);
  voice_reg(5, kAdsrHi, 0x0000);
  reg(kControl, kEnableCtrl);
  reg(kKeyOff, 1 << 5);  // inactive: nothing
  EXPECT_EQ(spu_event_total(), 0u);
  reg(kKeyOn, 1 << 5);
  // Set after the key-on and away from the start block at 0x2000, so only the jump to the repeat
  // address can hit it.
  reg(kIrqAddr, 0x3000 / 8);
  reg(kControl, kEnableCtrl | 0x40);
  // At pitch 0x1000 a voice plays one sample a frame; 30 frames go past the 28 samples of the
  // block.
  render(30);  // plays the end block and stops at the repeat address
  reg(kKeyOff, 1 << 5);

  SpuEventRecord ev[8];
  const uint32_t n = spu_event_get(ev, 8);
  ASSERT_GE(n, 2u);
  EXPECT_EQ(ev[0].kind, SPU_EV_KEYON);
  EXPECT_EQ(ev[0].voice, 5);
  EXPECT_EQ(ev[0].address, 0x2000u);
  EXPECT_EQ(ev[0].pitch, 0x1000);
  // Envelope and volume each pack two registers, the high half holding the second one: ADSR high
  // over low, right volume over left.
  EXPECT_EQ(ev[0].envelope, 0x0000ABCDu);
  EXPECT_EQ(ev[0].volume, 0x22221111u);
  EXPECT_EQ(ev[1].kind, SPU_EV_END_STOP);
  EXPECT_EQ(ev[1].address, 0x3000u);
  EXPECT_EQ(ev[1].seq, 1u);
  // The jump to the repeat address fetched the block at the IRQ address.
  ASSERT_EQ(n, 3u);  // the voice was inactive again at the key-off
  EXPECT_EQ(ev[2].kind, SPU_EV_IRQ);
  // An IRQ belongs to no voice, which 0xFF marks.
  EXPECT_EQ(ev[2].voice, 0xFF);
  EXPECT_EQ(ev[2].address, 0x3000u);
  EXPECT_EQ(ev[2].pitch, 0);

  spu_event_reset();
  EXPECT_EQ(spu_event_total(), 0u);
  EXPECT_EQ(spu_event_get(ev, 8), 0u);
}

TEST_F(SpuTrace, StateAccessorsCopyTheRegistersAndVoices) {
  voice_reg(2, kVolL, 0x8040);  // sweep mode
  voice_reg(2, kVolR, 0x1000);
  voice_reg(2, kPitch, 0x0800);
  voice_reg(2, kStart, 0x0200);
  reg(kMainVolL, 0x2000);
  reg(kMainVolR, 0xC000);
  reg(0x1A2, 0xF000);  // reverb work area
  reg(0x190, 0x0004);  // pitch modulation
  reg(0x194, 0x0002);  // noise
  reg(0x198, 0x0001);  // reverb enable
  reg(kIrqAddr, 0x0100);
  reg(kControl, kEnableCtrl | 0x80);
  reg(kKeyOn, 1 << 2);

  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.control, kEnableCtrl | 0x80);
  EXPECT_EQ(g.main_vol_l, 0x2000);
  EXPECT_EQ(g.kon_latch, 4u);
  // Noise bits sit in the upper 32 bits, pitch modulation bits in the lower.
  EXPECT_EQ(g.pmod_noise, 0x0000000200000004ull);
  EXPECT_EQ(g.reverb_on, 1u);
  EXPECT_EQ(g.active_mask, 4u);
  EXPECT_EQ(g.reverb_master, 1);
  // Address registers count 8-byte units: 0x100 * 8 = 0x800, and likewise 0xF000 * 8 = 0x78000 for
  // the reverb base.
  EXPECT_EQ(g.irq_address, 0x800u);
  EXPECT_EQ(g.reverb_base, 0x78000u);
  EXPECT_EQ(g.reverb_current, 0x78000u);
  EXPECT_EQ(g.sweep_mask_l, 4u);
  EXPECT_EQ(g.sweep_mask_r, 0u);
  // Bit 0 stands for left and bit 1 for right; only the right main volume, 0xC000, has the sweep
  // bit 15 set.
  EXPECT_EQ(g.main_sweep_modes, 2u);

  SpuVoiceState v;
  spu_get_voice_state(2, &v);
  EXPECT_EQ(v.active, 1);
  EXPECT_EQ(v.vol_l, 0x8040);
  EXPECT_EQ(v.pitch, 0x0800);
  EXPECT_EQ(v.start, 0x0200);
  EXPECT_EQ(v.current_addr, 0x1000u);
  // Nothing has been rendered since the key-on, so the voice is still at its start address, with
  // the index at 28, the number of samples in a block.
  EXPECT_EQ(v.sample_index, 28);
  EXPECT_EQ(v.vol_effect_r, 0x2000);
  // Voices run from 0 to 23. The struct still holds voice 2's state, so the call must clear it,
  // not just return.
  spu_get_voice_state(24, &v);
  const SpuVoiceState zero{};
  EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0);

  SpuDebugInfo d;
  const int16_t cd[2] = {5, 5};
  spu_cd_audio_push(cd, 1);
  spu_debug_info(&d);
  EXPECT_EQ(d.active_mask, 4u);
  EXPECT_EQ(d.main_vol_half_l, 0x2000);
  EXPECT_EQ(d.key_on_count, 1u);
  EXPECT_EQ(d.cd_queued, 1u);
  EXPECT_EQ(d.cd_pushed, 1u);

  spu_get_ram_ptr()[0x7FFFE] = 0xAB;
  uint8_t out[8] = {};
  // Only two bytes remain before the end of RAM at 0x80000, so a request for eight is cut to two;
  // starting at the end copies none.
  EXPECT_EQ(spu_ram_peek(0x7FFFE, out, 8), 2u);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(spu_ram_peek(0x80000, out, 8), 0u);
  EXPECT_EQ(spu_ram_peek(0, nullptr, 8), 0u);
}

}  // namespace
}  // namespace spu_test

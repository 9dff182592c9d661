// SPU shadow mixer: the switch and its environment override, the tap the
// mixer records, agreement with the canonical mix on a scripted song, the
// demotion when the canonical output carries what the shadow cannot (CD
// audio), quiet windows, and renders longer than the tap.
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

#include "tests/devices/spu_fixture.h"

namespace spu_test {
namespace {

constexpr int kWindowFrames = 65536;
constexpr int kChunk = 2048;

// A one-block looping sine (28 samples a period), filter 0 and shift 0.
std::vector<uint8_t> sine_block() {
  std::vector<uint8_t> b(16, 0);
  b[1] = 0x07;  // loop start, end, repeat
  for (int k = 0; k < 28; k++) {
    const int n = (int)std::lround(7.0 * std::sin(2.0 * std::numbers::pi * k / 28.0));
    b[2 + k / 2] |= (uint8_t)((n & 0xF) << (4 * (k % 2)));
  }
  return b;
}

// The song: four voices on the sine, a new chord every 5,000 frames, each
// note keyed off before the next with a short release.
class SpuSong : public SpuTest {
 protected:
  void SetUp() override {
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(1);
    start();
  }
  // A fresh SPU with the song's sample and voice settings, at frame 0.
  void start() {
    clock_ = 0;
    SpuTest::SetUp();
    upload(Upload::Dma, 0x1000, sine_block());
    reg(kMainVolL, 0x3FFF);
    reg(kMainVolR, 0x3FFF);
    for (int v = 0; v < 4; v++) {
      voice_reg(v, kVolL, voice_volume_);
      voice_reg(v, kVolR, (uint16_t)(voice_volume_ / (v + 1)));
      voice_reg(v, kStart, 0x1000 / 8);
      voice_reg(v, kAdsrLo, 0x2A8F);  // attack rate 0x2A, decay 8, sustain level 15
      voice_reg(v, kAdsrHi, 0x0008);  // sustain held, release shift 8
    }
    reg(kControl, kEnableCtrl);
  }
  void TearDown() override {
    spu_shadow_set_enabled(0);
    unsetenv("PSX_AUDIO_SHADOW");
  }
  // Renders frames in pump-sized calls, playing the chord script.
  std::vector<int16_t> play(int frames) {
    static const uint16_t pitches[5][4] = {{0x0800, 0x0A00, 0x0C00, 0x1000}, {0x0600, 0x0900, 0x0B00, 0x0E00},
                                           {0x0700, 0x0800, 0x0D00, 0x1200}, {0x0500, 0x0A00, 0x0F00, 0x0C80},
                                           {0x0900, 0x0B40, 0x0D80, 0x1100}};
    std::vector<int16_t> out;
    for (int done = 0; done < frames;) {
      if (clock_ % 5000 == 0) {
        const int chord = (clock_ / 5000) % 5;
        for (int v = 0; v < 4; v++) voice_reg(v, kPitch, pitches[chord][v]);
        reg(kKeyOn, 0x0F);
      } else if (clock_ % 5000 == 4000) {
        reg(kKeyOff, 0x0F);
      }
      int n = kChunk - (done % kChunk);
      const int to_event = 1000 - clock_ % 1000;
      if (n > to_event) n = to_event;
      if (n > frames - done) n = frames - done;
      const std::vector<int16_t> part = render(n);
      out.insert(out.end(), part.begin(), part.end());
      done += n;
      clock_ += n;
    }
    return out;
  }
  static double rms(const std::vector<int16_t>& x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; i++) sum += (double)x[i] * x[i];
    return std::sqrt(sum / (double)(to - from));
  }
  SpuShadowInfo info() {
    SpuShadowInfo i;
    spu_shadow_get_info(&i);
    return i;
  }
  uint16_t voice_volume_ = 0x1800;
  int clock_ = 0;
};

TEST_F(SpuSong, ShadowAgreesWithTheCanonicalMixAndReplacesIt) {
  EXPECT_EQ(info().enabled_or_ran, 1u);
  const std::vector<int16_t> first = play(kWindowFrames);
  SpuShadowInfo i = info();
  EXPECT_EQ(i.approved, 1u);
  EXPECT_GT(i.last_correlation, 0.9f);
  EXPECT_NEAR(i.last_level_ratio, 1.0f, 0.1f);
  EXPECT_FLOAT_EQ(i.gain, 1.0f);

  // From now on the output is the shadow's: not the canonical samples, but
  // the same level as the canonical mix of the same song.
  const std::vector<int16_t> shadowed = play(2 * kWindowFrames);
  i = info();
  EXPECT_EQ(i.approved, 1u);
  EXPECT_EQ(i.demotions, 0u);

  spu_shadow_set_enabled(0);
  start();
  play(kWindowFrames);
  const std::vector<int16_t> canonical = play(2 * kWindowFrames);
  EXPECT_NE(shadowed, canonical);
  const double level_shadow = rms(shadowed, 0, shadowed.size()), level_canon = rms(canonical, 0, canonical.size());
  EXPECT_GT(level_canon, 1000.0);
  EXPECT_NEAR(level_shadow / level_canon, 1.0, 0.1);
}

class SpuSongQuiet : public SpuSong {
 protected:
  void SetUp() override {
    voice_volume_ = 0x0300;
    SpuSong::SetUp();
  }
};

TEST_F(SpuSongQuiet, CdAudioTheShadowCannotMixDemotesItAndRequiresTwoWindowsAfter) {
  play(kWindowFrames);
  ASSERT_EQ(info().approved, 1u);

  // Three windows of a loud CD square wave: three bad windows in a row.
  std::vector<int16_t> cd((size_t)3 * kWindowFrames * 2);
  for (size_t f = 0; f < cd.size() / 2; f++) cd[2 * f] = cd[2 * f + 1] = (f / 50) % 2 ? 30000 : -30000;
  spu_cd_audio_push(cd.data(), 3 * kWindowFrames);
  reg(kCdVolL, 0x7FFF);
  reg(kCdVolR, 0x7FFF);
  reg(kControl, kEnableCtrl | 0x01);
  testing::internal::CaptureStderr();
  play(2 * kWindowFrames);
  EXPECT_EQ(info().approved, 1u);  // two bad windows are forgiven
  const std::vector<int16_t> third = play(kWindowFrames);
  const std::string err = testing::internal::GetCapturedStderr();
  SpuShadowInfo i = info();
  EXPECT_EQ(i.approved, 0u);
  EXPECT_EQ(i.demotions, 1u);
  EXPECT_LT(i.last_level_ratio, 0.55f);
  const std::string line = "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 shadow/canon correlation ";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos);  // once
  EXPECT_NE(err.find("(driver variant or unsupported feature)\n"), std::string::npos);
  EXPECT_EQ(std::string(i.last_message).rfind("shadow/canon correlation ", 0), 0u);

  // The CD is used up; the next approval needs two good windows.
  play(kWindowFrames);
  EXPECT_EQ(info().approved, 0u);
  play(kWindowFrames);
  EXPECT_EQ(info().approved, 1u);
  EXPECT_EQ(info().demotions, 1u);
}

TEST_F(SpuSong, QuietWindowLeavesTheVerdictAlone) {
  play(kWindowFrames);
  const SpuShadowInfo before = info();
  ASSERT_EQ(before.approved, 1u);
  reg(kKeyOff, 0x0F);
  for (int v = 0; v < 4; v++) voice_reg(v, kAdsrHi, 0x0000);  // fastest release
  for (int i = 0; i < kWindowFrames / kChunk; i++) render(kChunk);  // silence after the release
  const SpuShadowInfo after = info();
  EXPECT_EQ(after.approved, 1u);
  EXPECT_EQ(after.last_correlation, before.last_correlation);
  EXPECT_EQ(after.last_level_ratio, before.last_level_ratio);
}

TEST_F(SpuSong, RenderOfMoreThanTheTapIsReplacedOnlyInItsFirst2048Frames) {
  play(kWindowFrames);
  ASSERT_EQ(info().approved, 1u);
  std::vector<uint8_t> snap(SPU_SNAPSHOT_BYTES), ram(spu_get_ram_ptr(), spu_get_ram_ptr() + SPU_RAM_BYTES);
  spu_snapshot_write(snap.data());
  const std::vector<int16_t> with_shadow = render(3000);
  EXPECT_EQ(spu_shadow_tap_count(), kSpuShadowTapFrames);

  ASSERT_EQ(spu_snapshot_read(snap.data(), (int32_t)snap.size()), 1);
  std::copy(ram.begin(), ram.end(), spu_get_ram_ptr());
  spu_shadow_set_enabled(0);
  const std::vector<int16_t> canonical = render(3000);
  EXPECT_NE(std::vector<int16_t>(with_shadow.begin(), with_shadow.begin() + 2 * 2048),
            std::vector<int16_t>(canonical.begin(), canonical.begin() + 2 * 2048));
  EXPECT_EQ(std::vector<int16_t>(with_shadow.begin() + 2 * 2048, with_shadow.end()),
            std::vector<int16_t>(canonical.begin() + 2 * 2048, canonical.end()));
}

TEST_F(SpuSong, TapRecordsTheSamplesAroundThePlayPosition) {
  voice_reg(0, kPitch, 0x1000);  // one sample a frame: frame f plays sample f
  reg(kKeyOn, 0x01);
  render(28);
  ASSERT_EQ(spu_shadow_tap_count(), 28);
  const SpuShadowFrame* tap = spu_shadow_tap_buffer();
  const int16_t* block = s_spu.voices[0].decoded + 3;
  struct Case { int n, s0, s1, s2, s3; };
  for (const Case c : {Case{0, 0, 0, 1, 2}, Case{13, 12, 13, 14, 15}, Case{26, 25, 26, 27, 27}, Case{27, 26, 27, 27, 27}}) {
    const SpuShadowVoice& e = tap[c.n].voices[0];
    EXPECT_EQ(e.active, 1) << c.n;
    EXPECT_EQ(e.s[0], block[c.s0]) << c.n;
    EXPECT_EQ(e.s[1], block[c.s1]) << c.n;
    EXPECT_EQ(e.s[2], block[c.s2]) << c.n;
    EXPECT_EQ(e.s[3], block[c.s3]) << c.n;
    EXPECT_EQ(e.frac, 0.0f);
    EXPECT_EQ(e.vol_half_l, (int16_t)(0x1800 * 2 / 2));
    EXPECT_EQ(tap[c.n].main_half_l, 0x3FFF);
    EXPECT_EQ(tap[c.n].enabled, 1);
    EXPECT_EQ(tap[c.n].voices[1].active, 0);
  }
  EXPECT_EQ(tap[0].voices[0].env, 0u);  // the envelope before its first step
  EXPECT_GT(tap[27].voices[0].env, 0u);
}

// The decision: PSX_AUDIO_SHADOW when set (its first character), else the
// configured switch.
struct SwitchCase {
  const char* name;
  const char* env;  // null: unset
  int configured;
  int decided;
};
class SpuShadowSwitch : public ::testing::TestWithParam<SwitchCase> {
 protected:
  void TearDown() override {
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(0);
  }
};

TEST_P(SpuShadowSwitch, EnvironmentOverridesTheSetting) {
  const SwitchCase& c = GetParam();
  if (c.env)
    setenv("PSX_AUDIO_SHADOW", c.env, 1);
  else
    unsetenv("PSX_AUDIO_SHADOW");
  spu_shadow_set_enabled(c.configured);
  EXPECT_EQ(spu_shadow_enabled(), c.decided);
  // Cached: a later change of the environment is not seen until the switch is set again.
  setenv("PSX_AUDIO_SHADOW", c.decided ? "0" : "1", 1);
  EXPECT_EQ(spu_shadow_enabled(), c.decided);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpuShadowSwitch,
                         ::testing::Values(SwitchCase{"unset_follows_setting_on", nullptr, 1, 1},
                                           SwitchCase{"unset_follows_setting_off", nullptr, 0, 0},
                                           SwitchCase{"zero_keeps_it_off", "0", 1, 0},
                                           SwitchCase{"yes_turns_it_on", "yes", 0, 1},
                                           SwitchCase{"on", "on", 0, 1}, SwitchCase{"true", "True", 0, 1},
                                           SwitchCase{"no", "no", 1, 0}, SwitchCase{"empty", "", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpuShadowOff, NoTapIsRecordedAndTheOutputIsCanonical) {
  unsetenv("PSX_AUDIO_SHADOW");
  spu_shadow_set_enabled(0);
  spu_init();
  std::vector<int16_t> frames(2 * 64);
  spu_render(frames.data(), 64);
  EXPECT_EQ(spu_shadow_tap_count(), 0);
  SpuShadowInfo i;
  spu_shadow_get_info(&i);
  EXPECT_EQ(i.enabled_or_ran, 0u);
}

}  // namespace
}  // namespace spu_test

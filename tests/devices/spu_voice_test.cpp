// SPU voices and mixing: the interpolation table, ADPCM decoding against the
// documented rule, uploads rendered to the expected PCM, pitch, loop flags,
// register reads, key-off, volumes, noise and the disabled SPU.
#include <array>

#include "tests/devices/spu_fixture.h"

namespace spu_test {
namespace {

TEST(SpuTables, GaussTableHasTheDocumentedShapeAndSums) {
  for (int i = 0; i < 16; i++) EXPECT_EQ(spu_gauss_table[i], -1) << i;
  for (int i = 0; i < 511; i++) EXPECT_LE(spu_gauss_table[i], spu_gauss_table[i + 1]) << i;
  EXPECT_EQ(spu_gauss_table[511], 0x59B3);
  for (int i = 0; i < 256; i++) {
    const int sum = spu_gauss_table[i] + spu_gauss_table[255 - i] + spu_gauss_table[256 + i] + spu_gauss_table[511 - i];
    EXPECT_GE(sum, 32639) << i;
    EXPECT_LE(sum, 32641) << i;
  }
}

TEST(SpuAdpcm, DecodeMatchesTheReferenceForEveryHeaderByte) {
  std::mt19937 rng(24);
  for (int header = 0; header < 256; header++) {
    ReferenceDecoder ref;
    int16_t s1 = 0, s2 = 0;
    // Three blocks in a row carry the predictor from block to block.
    for (int b = 0; b < 3; b++) {
      const std::vector<uint8_t> block = random_block(rng, (uint8_t)header, (uint8_t)b);
      int16_t out[28];
      EXPECT_EQ(spu_adpcm_decode_block(block.data(), &s1, &s2, out), (uint8_t)b);
      const std::vector<int16_t> want = ref.decode(block.data());
      for (int i = 0; i < 28; i++) ASSERT_EQ(out[i], want[i]) << "header 0x" << std::hex << header << " block " << b << " sample " << std::dec << i;
    }
  }
}

// Voice 0 plays four uploaded blocks in a loop at pitch 0x1000 (one sample
// per frame, interpolation position 0) with an envelope that holds 0x7FFF
// from the sixth sample on and near-full volumes: every later frame is the
// interpolated reference sample scaled by the voice and main volumes.
class SpuUploadRender : public SpuTest, public ::testing::WithParamInterface<Upload> {};

TEST_P(SpuUploadRender, UploadedBlocksRenderTheExpectedPcm) {
  std::mt19937 rng(7);
  std::vector<uint8_t> sample;
  const uint8_t headers[4] = {0x0C, 0x15, 0x38, 0x42};  // shifts 12, 5, 8, 2 with filters 0..4
  const uint8_t flags[4] = {0x04, 0x00, 0x00, 0x03};     // loop start, ..., end + repeat
  for (int b = 0; b < 4; b++) {
    const std::vector<uint8_t> block = random_block(rng, headers[b], flags[b]);
    sample.insert(sample.end(), block.begin(), block.end());
  }
  upload(GetParam(), 0x2000, sample);
  EXPECT_TRUE(std::equal(sample.begin(), sample.end(), spu_get_ram_ptr() + 0x2000));

  voice_reg(0, kVolL, 0x3FFF);
  voice_reg(0, kVolR, 0x3FFF);
  voice_reg(0, kPitch, 0x1000);
  voice_reg(0, kStart, 0x2000 / 8);
  voice_reg(0, kAdsrLo, 0x000F);  // linear attack rate 0, decay shift 0, sustain level 15
  voice_reg(0, kAdsrHi, 0x0000);  // sustain: linear increase at rate 0 (holds the top)
  reg(kMainVolL, 0x3FFF);
  reg(kMainVolR, 0x3FFF);
  reg(kControl, kEnableCtrl);
  reg(kKeyOn, 1);

  const int frames = 28 * 4 * 3;
  const std::vector<int16_t> out = render(frames);

  ReferenceDecoder ref;
  std::vector<int16_t> stream;  // the looping sample, decoded as one stream
  while ((int)stream.size() < frames) {
    for (int b = 0; b < 4; b++) {
      const std::vector<int16_t> s = ref.decode(sample.data() + 16 * b);
      stream.insert(stream.end(), s.begin(), s.end());
    }
  }
  auto at = [&](int n) { return n < 0 ? 0 : (int32_t)stream[(size_t)n]; };
  const int16_t* g = spu_gauss_table;
  for (int n = 6; n < frames; n++) {
    const int32_t raw = (int16_t)((g[255] * at(n - 3) + g[511] * at(n - 2) + g[256] * at(n - 1) + g[0] * at(n)) >> 15);
    const int32_t e = (raw * 0x7FFF) >> 15;
    const int32_t want = (((0x7FFE * e) >> 15) * 0x7FFE) >> 15;
    ASSERT_EQ(out[2 * n], want) << "frame " << n;
    ASSERT_EQ(out[2 * n + 1], want) << "frame " << n;
  }
  EXPECT_EQ(voice_reg(0, kEnv), 0x7FFF);
  EXPECT_EQ(reg(kEndx) & 1, 1);  // the end block has played
}

INSTANTIATE_TEST_SUITE_P(ThroughDmaAndPort, SpuUploadRender, ::testing::Values(Upload::Dma, Upload::Port));

// A voice on a silent looping block at 0x1000 with the given pitch and start.
void key_on_voice0(uint16_t pitch, uint16_t start = 0x1000 / 8, uint8_t block_flags = 0x07) {
  std::vector<uint8_t> block(16, 0x11);
  block[0] = 0;
  block[1] = block_flags;
  upload(Upload::Dma, 0x1000, block);
  voice_reg(0, kVolL, 0x3FFF);
  voice_reg(0, kVolR, 0x3FFF);
  voice_reg(0, kPitch, pitch);
  voice_reg(0, kStart, start);
  voice_reg(0, kAdsrLo, 0x000F);
  reg(kMainVolL, 0x3FFF);
  reg(kMainVolR, 0x3FFF);
  reg(kControl, kEnableCtrl);
  reg(kKeyOn, 1);
}

TEST_F(SpuTest, PitchRegisterTopBitsAreIgnored) {
  key_on_voice0(0x4000);
  render(100);
  EXPECT_EQ(s_spu.voices[0].sample_index, 0);  // 0x4000: a step of 0
  EXPECT_EQ(s_spu.voices[0].pitch_counter, 0u);

  spu_init();
  key_on_voice0(0x5000);
  const std::vector<int16_t> high = render(200);
  spu_init();
  key_on_voice0(0x1000);
  EXPECT_EQ(render(200), high);
}

TEST_F(SpuTest, StartAddressWithBitZeroStartsOnTheLowerBlock) {
  key_on_voice0(0x1000, 0x1000 / 8 + 1);
  EXPECT_EQ(s_spu.voices[0].current_addr, 0x1000u);
}

struct LoopCase {
  const char* name;
  uint8_t flags;
  bool active_after;       // after the block has played out
  uint16_t repeat_reg;     // the repeat register after the first block
};

class SpuLoopFlags : public SpuTest, public ::testing::WithParamInterface<LoopCase> {};

// Stable test names: print the case by its name, not as raw bytes (which hold
// a pointer and so differ from one run to the next).
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

TEST_P(SpuLoopFlags, EndFlagsActAtTheBlockEnd) {
  const LoopCase& c = GetParam();
  voice_reg(0, kRepeat, 0x3000 / 8);
  key_on_voice0(0x1000, 0x1000 / 8, c.flags);
  render(8);  // past the attack: the level is 0x7FFF
  EXPECT_EQ(voice_reg(0, kRepeat), c.repeat_reg);
  EXPECT_EQ(reg(kEndx) & 1, (c.flags & 1) ? 1 : 0);  // set while the end block plays
  render(28 - 8 + 1);  // the 29th sample needs the next block
  EXPECT_EQ(s_spu.voices[0].active, c.active_after ? 1 : 0);
  if (c.flags & 1) {
    EXPECT_EQ(s_spu.voices[0].current_addr, (uint32_t)c.repeat_reg * 8 + 16);  // jumped, fetched the next block
    EXPECT_EQ(voice_reg(0, kEnv), c.active_after ? 0x7FFF : 0);
  } else {
    EXPECT_EQ(s_spu.voices[0].current_addr, 0x1010u + 16);
  }
  reg(kKeyOn, 1);  // a key-on clears the voice's end flag and restarts it
  EXPECT_EQ(reg(kEndx) & 1, 0);
  EXPECT_EQ(s_spu.voices[0].active, 1);
  EXPECT_EQ(s_spu.voices[0].current_addr, 0x1000u);
  EXPECT_EQ(s_spu.key_on_count, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SpuLoopFlags,
    ::testing::Values(LoopCase{"end_without_repeat_stops", 0x01, false, 0x3000 / 8},
                      LoopCase{"end_with_repeat_loops", 0x03, true, 0x3000 / 8},
                      LoopCase{"loop_start_moves_the_repeat_register", 0x04, true, 0x1000 / 8},
                      LoopCase{"plain_block_continues", 0x00, true, 0x3000 / 8}),
    [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

TEST_F(SpuTest, RegisterReadsShowTheLiveLevels) {
  key_on_voice0(0x1000);
  render(2);
  EXPECT_EQ(voice_reg(0, kEnv), 28672);  // two linear rate-0 attack steps
  // A volume in sweep mode reads its current level; the current-volume window
  // and the current main volume show the volumes in effect.
  voice_reg(0, kVolL, 0x2000);  // fixed 0x4000
  voice_reg(0, kVolL, 0x8000 | 0x7F);  // sweep that never steps: keeps 0x4000
  EXPECT_EQ(voice_reg(0, kVolL), 0x4000);
  EXPECT_EQ(reg(0x200), 0x4000);      // voice 0 left in effect
  EXPECT_EQ(reg(0x202), 0x7FFE);      // voice 0 right: 0x3FFF x 2
  EXPECT_EQ(reg(kCurMainVolL), 0x7FFE);
  EXPECT_EQ(reg(0x260), 0);           // beyond the window
  // The transfer address reads as written, not as it runs.
  reg(kTransferAddr, 0x100);
  reg(kTransferData, 0x1234);
  EXPECT_EQ(reg(kTransferAddr), 0x100);
  EXPECT_EQ(reg(kTransferData), 0x1234);
}

TEST_F(SpuTest, StatusEchoesTheControlModeAndTheCaptureHalf) {
  reg(kControl, kEnableCtrl | 0x25);
  EXPECT_EQ(reg(kStatus), 0x25 | 0x80);  // bits 0..5, and bit 5 again as bit 7
  render(256);                           // the capture position reaches the second half
  EXPECT_EQ(reg(kStatus), 0x25 | 0x80 | 0x800);
  render(256);
  EXPECT_EQ(reg(kStatus), 0x25 | 0x80);
}

TEST_F(SpuTest, KeyOffReleasesOnlyActiveVoices) {
  key_on_voice0(0x1000);
  render(10);
  reg(kKeyOff, 0x3);  // voice 1 is not playing
  EXPECT_EQ(s_spu.voices[0].env_phase, kEnvRelease);
  EXPECT_EQ(s_spu.voices[0].env_level, 0x7FFF);  // the level is unchanged
  EXPECT_EQ(s_spu.voices[1].env_phase, kEnvAttack);
  EXPECT_EQ(s_spu.voices[1].active, 0);
  render(4);  // linear release at shift 0 ends in a few samples
  EXPECT_EQ(s_spu.voices[0].active, 0);
}

TEST_F(SpuTest, NegativeFixedVolumeInvertsThePhase) {
  key_on_voice0(0x1000);
  const std::vector<int16_t> normal = render(60);
  spu_init();
  key_on_voice0(0x1000);
  voice_reg(0, kVolL, 0x4001);  // bit 14 set, bit 15 clear: -0x7FFE
  const std::vector<int16_t> inverted = render(60);
  int nonzero = 0;
  for (int f = 0; f < 60; f++) {
    EXPECT_EQ(inverted[2 * f + 1], normal[2 * f + 1]);
    EXPECT_LE(std::abs(inverted[2 * f] + normal[2 * f]), 2) << f;  // two roundings toward minus infinity
    nonzero += normal[2 * f] != 0;
  }
  EXPECT_GT(nonzero, 40);
}

TEST_F(SpuTest, NoiseVoicesPlayTheNoiseLevel) {
  key_on_voice0(0x1000);
  reg(kNoise, 1);
  reg(kControl, kEnableCtrl | 0x3C00);  // noise shift 15, step 4: a new level every frame
  uint16_t lfsr = 0;
  for (int f = 0; f < 40; f++) {
    const int16_t level = (int16_t)lfsr;
    const std::vector<int16_t> out = render(1);
    if (f >= 6) {  // past the attack
      const int32_t e = (level * 0x7FFF) >> 15;
      EXPECT_EQ(out[0], (((0x7FFE * e) >> 15) * 0x7FFE) >> 15) << f;
    }
    const uint16_t parity = ((lfsr >> 15) ^ (lfsr >> 12) ^ (lfsr >> 11) ^ (lfsr >> 10) ^ 1) & 1;
    lfsr = (uint16_t)(lfsr << 1 | parity);
  }
  EXPECT_EQ(s_spu.noise_lfsr, lfsr);
}

TEST_F(SpuTest, DisabledSpuRendersSilenceAndKeepsCdFrames) {
  key_on_voice0(0x1000);
  const int16_t cd[4] = {1000, -1000, 2000, -2000};
  spu_cd_audio_push(cd, 2);
  reg(kControl, 0x0001);  // CD audio on, SPU off
  const std::vector<int16_t> out = render(16);
  for (int16_t s : out) EXPECT_EQ(s, 0);
  EXPECT_EQ(s_spu.cd_frame_count, 2u);
  EXPECT_EQ(s_spu.voices[0].sample_index, 28);  // nothing advanced
  EXPECT_EQ(s_spu.capture_pos, 0u);
}

}  // namespace
}  // namespace spu_test

// SPU reverb: the impulse response of a small work area against hand-computed
// samples, the half-rate scheme in the mixer, the master enable, all-pass
// re-reads at offset 0, the wrap of the current address and the IRQ checks
// of the work-area accesses.
#include <cstring>

#include "tests/devices/spu_fixture.h"

namespace spu_test {
namespace {

constexpr uint32_t kBase = 0x7FF00;      // work-area start 0xFFE0: a 256-byte area
constexpr uint16_t kBaseUnits = 0xFFE0;
constexpr uint32_t kOutVolL = 0x184, kOutVolR = 0x186, kReverbStart = 0x1A2;

int16_t ram16(uint32_t address) { return (int16_t)psx_snap_get16(spu_get_ram_ptr() + address); }
void set_ram16(uint32_t address, int16_t v) { psx_snap_put16(spu_get_ram_ptr() + address, (uint16_t)v); }

// The reverb registers 0x1F801DC0..0x1F801DFE in address order.
struct ReverbRegs {
  uint16_t apf_off1, apf_off2, refl_vol1, comb_vol[4], refl_vol2, apf_vol1, apf_vol2;
  uint16_t same_l, same_r, comb1_l, comb1_r, comb2_l, comb2_r, same_src_l, same_src_r, diff_l, diff_r;
  uint16_t comb3_l, comb3_r, comb4_l, comb4_r, diff_src_l, diff_src_r, apf1_l, apf1_r, apf2_l, apf2_r;
  uint16_t in_vol_l, in_vol_r;
};
static_assert(sizeof(ReverbRegs) == 64, "32 registers");

void program(const ReverbRegs& r, uint16_t out_vol) {
  uint16_t words[32];
  std::memcpy(words, &r, sizeof words);
  for (uint32_t i = 0; i < 32; i++) reg(0x1C0 + 2 * i, words[i]);
  reg(kOutVolL, out_vol);
  reg(kOutVolR, out_vol);
  reg(kReverbStart, kBaseUnits);
}

// Volumes 1/2 (0x4000) or 1/4 (0x2000), comb 1 only, and addresses (units)
// chosen so that each stage feeds the next within one step: the different-side
// reflection L reads the same-side reflection L just written, comb 1 L reads
// the different-side reflection L.
ReverbRegs impulse_regs() {
  ReverbRegs r{};
  r.apf_off1 = 1;
  r.apf_off2 = 1;
  r.refl_vol1 = 0x4000;
  r.comb_vol[0] = 0x4000;
  r.refl_vol2 = 0x2000;
  r.apf_vol1 = 0x2000;
  r.apf_vol2 = 0x2000;
  r.same_l = 2, r.same_r = 6, r.same_src_l = 1, r.same_src_r = 1;
  r.diff_l = 4, r.diff_r = 5, r.diff_src_l = 7, r.diff_src_r = 2;
  r.comb1_l = 4, r.comb1_r = 5;
  r.apf1_l = 8, r.apf1_r = 12, r.apf2_l = 10, r.apf2_r = 14;
  r.in_vol_l = 0x4000;
  r.in_vol_r = 0x4000;
  return r;
}

class SpuReverb : public SpuTest {};

TEST_F(SpuReverb, ImpulseResponseMatchesTheHandComputedSteps) {
  program(impulse_regs(), 0x4000);
  EXPECT_EQ(s_spu.rev_cur, kBase);

  // Step 1 at cur = base, input L 16384, an empty area:
  //   Lin = 16384/2 = 8192
  //   [base+16] = 0 + (8192 + 0 - 0)/2 = 4096                (same-side L)
  //   [base+32] = 0 + (8192 + 4096/4 - 0)/2 = 4608           (different-side L, source = [base+16])
  //   comb: 4608/2 = 2304; APF1: 2304 - 0 -> [base+64] = 2304
  //   2304/4 + [base+56] = 576; APF2: 576 - 0 -> [base+80] = 576
  //   out = ([base+72] + 576/4) / 2 = 144/2 = 72
  reverb_step(16384, 0, 1);
  EXPECT_EQ(s_spu.rev_out_l, 72);
  EXPECT_EQ(s_spu.rev_out_r, 0);
  EXPECT_EQ(ram16(kBase + 16), 4096);
  EXPECT_EQ(ram16(kBase + 32), 4608);
  EXPECT_EQ(ram16(kBase + 64), 2304);
  EXPECT_EQ(ram16(kBase + 80), 576);
  EXPECT_EQ(s_spu.rev_cur, kBase + 2);

  // Step 2 at cur = base+2, no input: the reflections decay from the words
  // step 1 wrote just before them.
  //   [base+18] = 4096 + (0 + 0 - 4096)/2 = 2048
  //   [base+34] = 4608 + (0 + 2048/4 - 4608)/2 = 2560
  //   comb 1280 -> [base+66]; 1280/4 = 320 -> [base+82]; out = (320/4)/2 = 40
  reverb_step(0, 0, 1);
  EXPECT_EQ(s_spu.rev_out_l, 40);
  EXPECT_EQ(s_spu.rev_out_r, 0);
  EXPECT_EQ(ram16(kBase + 18), 2048);
  EXPECT_EQ(ram16(kBase + 34), 2560);
  EXPECT_EQ(ram16(kBase + 66), 1280);
  EXPECT_EQ(ram16(kBase + 82), 320);
}

TEST_F(SpuReverb, MixerStepsEveryOtherFrameAndInterpolatesTheOutput) {
  program(impulse_regs(), 0x4000);
  // Voice input is not needed: the frame function is what the mixer calls.
  const int32_t in[4] = {16384, 16384, 0, 0};
  int32_t out_l[4], out_r[4];
  for (int f = 0; f < 4; f++) spu_reverb_frame(in[f], 0, kEnableCtrl | 0x80, &out_l[f], &out_r[f]);
  // Steps give 72 (frames 0+1 averaged to 16384) and 40 (frames 2+3).
  EXPECT_EQ(out_l[0], 0);
  EXPECT_EQ(out_l[1], (0 + 72) >> 1);
  EXPECT_EQ(out_l[2], 72);
  EXPECT_EQ(out_l[3], (72 + 40) >> 1);
  EXPECT_EQ(s_spu.rev_cur, kBase + 4);
}

// With the input volume and the reflection volume at -1.0 the same-side
// reflection L writes exactly the step's input: the mean of the two frames.
struct AverageCase {
  const char* name;
  int32_t first, second, stepped;
};
class SpuReverbAverage : public SpuReverb, public ::testing::WithParamInterface<AverageCase> {};

TEST_P(SpuReverbAverage, InputIsTheClampedMeanOfTwoFrames) {
  ReverbRegs r{};
  r.in_vol_l = 0x8000;
  r.refl_vol1 = 0x8000;
  r.same_l = 2;
  r.same_src_l = 8;
  program(r, 0);
  int32_t out_l, out_r;
  spu_reverb_frame(GetParam().first, 0, 0x8080, &out_l, &out_r);
  spu_reverb_frame(GetParam().second, 0, 0x8080, &out_l, &out_r);
  EXPECT_EQ(ram16(kBase + 16), GetParam().stepped);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpuReverbAverage,
                         ::testing::Values(AverageCase{"alternating_extremes", 32767, -32768, -1},
                                           AverageCase{"small", 3, 4, 3},
                                           AverageCase{"sums_above_16_bits", 50000, 50000, 32767},
                                           AverageCase{"sums_below_16_bits", -70000, -60000, -32768}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpuReverb, MasterEnableClearWritesNothingButStillOutputsTheOldContents) {
  program(impulse_regs(), 0x4000);
  std::mt19937 rng(5);
  for (uint32_t a = kBase; a < SPU_RAM_BYTES; a += 2) set_ram16(a, (int16_t)(rng() % 4000));
  std::vector<uint8_t> before(spu_get_ram_ptr() + kBase, spu_get_ram_ptr() + SPU_RAM_BYTES);
  bool any_output = false;
  for (int i = 0; i < 300; i++) {  // more than one lap of the 128-word area
    reverb_step(20000, -20000, 0);
    any_output |= s_spu.rev_out_l != 0 || s_spu.rev_out_r != 0;
  }
  EXPECT_TRUE(std::equal(before.begin(), before.end(), spu_get_ram_ptr() + kBase));
  EXPECT_TRUE(any_output);
}

TEST_F(SpuReverb, ApfOffsetZeroRereadsTheWordJustWritten) {
  ReverbRegs r{};
  r.apf_vol1 = 0x4000;
  r.apf1_l = 8;
  r.apf2_l = 10;
  program(r, 0x4000);
  set_ram16(kBase + 64, 1000);  // [APF1 L] before the step
  reverb_step(0, 0, 1);
  // APF1: 0 - 1000/2 = -500 written; then -500/2 + re-read (-500) = -750;
  // APF2 (volume 0, offset 0) writes -750 and outputs it: -750/2 = -375.
  EXPECT_EQ(ram16(kBase + 64), -500);
  EXPECT_EQ(ram16(kBase + 80), -750);
  EXPECT_EQ(s_spu.rev_out_l, -375);
}

TEST_F(SpuReverb, CurrentAddressWrapsToTheBaseNotToZero) {
  program(impulse_regs(), 0x4000);
  s_spu.rev_cur = 0x7FFFE;
  reverb_step(0, 0, 1);
  EXPECT_EQ(s_spu.rev_cur, kBase);
  reg(kReverbStart, 0);  // the whole RAM: the walk wraps to 0
  EXPECT_EQ(s_spu.rev_cur, 0u);
  s_spu.rev_cur = 0x7FFFE;
  reverb_step(0, 0, 1);
  EXPECT_EQ(s_spu.rev_cur, 0u);
}

TEST_F(SpuReverb, AddressesWrapInsideTheWorkArea) {
  ReverbRegs r{};
  r.in_vol_l = 0x8000;
  r.refl_vol1 = 0x8000;
  r.same_l = 0x21;  // 264 bytes into a 256-byte area: base + 8
  r.same_src_l = 0x40;
  program(r, 0);
  reverb_step(-1234, 0, 1);
  EXPECT_EQ(ram16(kBase + 8), -1234);
}

// Which accesses of a step reach the IRQ check, with the master enable set
// or clear (IRQ enable on): reads always, writes only when they happen.
struct IrqCase {
  const char* name;
  uint32_t address;  // a byte address of the first step's work area
  int enable;
  bool raised;
};
class SpuReverbIrq : public SpuReverb, public ::testing::WithParamInterface<IrqCase> {};

TEST_P(SpuReverbIrq, WorkAreaAccessesGoThroughTheIrqCheck) {
  program(impulse_regs(), 0x4000);
  reg(kIrqAddr, (uint16_t)(GetParam().address / 8));
  reg(kControl, kEnableCtrl | 0x40);  // checks the transfer address (0): no hit
  ASSERT_EQ(s_spu.irq_flag, 0);
  i_stat = 0;
  reverb_step(100, 100, GetParam().enable);
  EXPECT_EQ(s_spu.irq_flag != 0, GetParam().raised);
  EXPECT_EQ((i_stat & (1u << 9)) != 0, GetParam().raised);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpuReverbIrq,
                         ::testing::Values(IrqCase{"reflection_source_read_while_disabled", kBase + 8, 0, true},
                                           IrqCase{"reflection_source_read_while_enabled", kBase + 8, 1, true},
                                           IrqCase{"all_pass_write_while_disabled", kBase + 112, 0, false},
                                           IrqCase{"all_pass_write_while_enabled", kBase + 112, 1, true},
                                           IrqCase{"outside_the_accessed_words", kBase + 200, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpuReverb, RenderedReverbOfAVoiceReachesTheOutput) {
  // A held voice with reverb enabled: output with the unit on differs from
  // the dry output, and the dry output with the reverb-enable bit clear is
  // what the mixer gave before the unit existed.
  std::vector<uint8_t> block(16, 0x77);
  block[0] = 0x00;
  block[1] = 0x07;
  upload(Upload::Dma, 0x1000, block);
  auto run = [&](uint16_t reverb_on) {
    spu_init();
    upload(Upload::Dma, 0x1000, block);
    program(impulse_regs(), 0x7FFF);
    reg(kMainVolL, 0x3FFF);
    reg(kMainVolR, 0x3FFF);
    voice_reg(0, kVolL, 0x3FFF);
    voice_reg(0, kVolR, 0x3FFF);
    voice_reg(0, kPitch, 0x1000);
    voice_reg(0, kStart, 0x1000 / 8);
    voice_reg(0, kAdsrLo, 0x000F);
    voice_reg(0, kAdsrHi, 0x0000);
    reg(0x198, reverb_on);
    reg(kControl, kEnableCtrl | 0x80);
    reg(kKeyOn, 1);
    return render(200);
  };
  const std::vector<int16_t> dry = run(0), wet = run(1);
  EXPECT_NE(dry, wet);
}

}  // namespace
}  // namespace spu_test

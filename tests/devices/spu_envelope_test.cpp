// SPU envelope and volume sweeps: the shared step rule by rate (intervals and
// step sizes), the ADSR phases and their transitions, and the sweeps' phase
// inversion and restarts.
#include "tests/devices/spu_fixture.h"

namespace spu_test {
namespace {

// Samples until a sweep first changes its level, and the change.
struct FirstStep {
  int samples;
  int delta;
};
FirstStep first_sweep_step(uint16_t reg_value, int16_t level, int limit = 70000) {
  SpuSweep s{level, 0};
  for (int n = 1; n <= limit; n++) {
    sweep_env_step(&s, reg_value);
    if (s.level != level) return {n, s.level - level};
  }
  return {0, 0};
}

struct RateCase {
  const char* name;
  uint16_t reg;   // sweep register: bit 15 sweep, 14 exponential, 13 decrease, 6..0 rate
  int16_t level;
  int samples;    // samples to the first step (0: never within 70,000)
  int delta;
};

class SpuRateTable : public ::testing::TestWithParam<RateCase> {};

// Stable test names: print the case by its name, not as raw bytes (which hold
// a pointer and so differ from one run to the next).
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

TEST_P(SpuRateTable, StepsAtTheRatesInterval) {
  const RateCase& c = GetParam();
  const FirstStep got = first_sweep_step(c.reg, c.level);
  EXPECT_EQ(got.samples, c.samples);
  EXPECT_EQ(got.delta, c.delta);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SpuRateTable,
    ::testing::Values(
        RateCase{"linear_up_rate0_every_sample", 0x8000, 0, 1, 7 << 11},
        RateCase{"linear_up_rate3_smallest_fast_step", 0x8003, 0, 1, 4 << 11},
        RateCase{"linear_up_rate47_unshifted_step", 0x802F, 0, 1, 4},
        RateCase{"linear_up_rate48_every_second", 0x8030, 0, 2, 7},
        RateCase{"linear_up_rate0x7E_slowest", 0x807E, 0, 32768, 5},
        RateCase{"linear_up_rate0x7F_never", 0x807F, 0, 0, 0},
        RateCase{"linear_down_rate0", 0xA000, 0x7000, 1, -(8 << 11)},
        RateCase{"exp_down_scales_by_level", 0xE000, 0x4000, 1, -(8 << 11) / 2},
        RateCase{"exp_up_below_0x6000_is_linear", 0xC024, 0x5000, 1, 7 << 2},
        RateCase{"exp_up_high_rate36_quarter_step", 0xC024, 0x6000, 1, 7},
        RateCase{"exp_up_high_rate40_half_step_every_second", 0xC028, 0x6000, 2, 7},
        RateCase{"exp_up_high_rate44_quarter_increment", 0xC02C, 0x6000, 4, 7}),
    [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

TEST(SpuSweep, NegativePhaseTreatsAPositiveLevelAsZeroMagnitude) {
  SpuSweep s{0x4000, 0};
  sweep_env_step(&s, 0x8000 | 0x1000);  // increase, linear, rate 0, negative phase
  EXPECT_EQ(s.level, -(7 << 11));
  sweep_env_step(&s, 0x8000 | 0x1000);
  EXPECT_EQ(s.level, -(14 << 11));
  for (int i = 0; i < 4; i++) sweep_env_step(&s, 0x8000 | 0x1000);
  EXPECT_EQ(s.level, -0x7FFF);  // the magnitude tops out
}

TEST(SpuSweep, FixedVolumeDoesNotStep) {
  SpuSweep s{0x1234, 5};
  sweep_env_step(&s, 0x7FFF);
  EXPECT_EQ(s.level, 0x1234);
  EXPECT_EQ(s.counter, 5);
}

TEST_F(SpuTest, SweepModeWriteKeepsTheLevelAndRestartsTheCounter) {
  reg(kMainVolL, 0x1000);  // fixed 0x2000
  EXPECT_EQ(s_spu.sweep_main_env[0].level, 0x2000);
  reg(kMainVolL, 0x8030);  // linear increase every second sample, step 7
  EXPECT_EQ(reg(kMainVolL), 0x2000);
  reg(kControl, kEnableCtrl);
  render(1);
  EXPECT_EQ(reg(kMainVolL), 0x2000);
  render(1);
  EXPECT_EQ(reg(kMainVolL), 0x2007);
  render(1);
  reg(kMainVolL, 0x8030);  // restarts the counter half way
  render(1);
  EXPECT_EQ(reg(kMainVolL), 0x2007);
  render(1);
  EXPECT_EQ(reg(kMainVolL), 0x200E);
}

// One voice's envelope from a phase and level under its two setting words.
struct PhaseCase {
  const char* name;
  uint16_t adsr_lo, adsr_hi;
  uint8_t phase;
  int16_t level;
  int samples;
  int16_t want_level;
  uint8_t want_phase;
  bool want_active;
};

class SpuPhaseTable : public ::testing::TestWithParam<PhaseCase> {};

// Stable test names: print the case by its name, not as raw bytes (which hold
// a pointer and so differ from one run to the next).
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

TEST_P(SpuPhaseTable, EnvelopeReachesItsLevelAndPhase) {
  const PhaseCase& c = GetParam();
  SpuVoice v{};
  v.active = 1;
  v.env_phase = c.phase;
  v.env_level = c.level;
  for (int n = 0; n < c.samples; n++) spu_envelope_step(v, c.adsr_lo, c.adsr_hi);
  EXPECT_EQ(v.env_level, c.want_level);
  EXPECT_EQ(v.env_phase, c.want_phase);
  EXPECT_EQ(v.active != 0, c.want_active);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, SpuPhaseTable,
    ::testing::Values(
        PhaseCase{"attack_rate_0x7F_never_rises", 0x7F00, 0, kEnvAttack, 0, 100000, 0, kEnvAttack, true},
        PhaseCase{"linear_attack_rate0_tops_out_in_three", 0x0000, 0, kEnvAttack, 0, 3, 0x7FFF, kEnvAttack, true},
        PhaseCase{"attack_at_top_decays_in_the_same_sample", 0x0000, 0, kEnvAttack, 0x7FFF, 1, 0x7FFF - 0x4000,
                  kEnvDecay, true},
        PhaseCase{"sustain_level_15_leaves_decay_at_the_first_step", 0x000F, 0, kEnvDecay, 0x7FFF, 1,
                  0x7FFF - 0x4000, kEnvSustain, true},
        PhaseCase{"decay_waits_for_its_counter", 0x00F0, 0, kEnvDecay, 0x7FFF, 15, 0x7FFF, kEnvDecay, true},
        PhaseCase{"decay_shift_15_steps_every_16th", 0x00F0, 0, kEnvDecay, 0x7FFF, 16, 0x7FFF - 8, kEnvDecay, true},
        PhaseCase{"sustain_rate_0x7F_holds", 0, 0x1FC0, kEnvSustain, 0x5000, 100000, 0x5000, kEnvSustain, true},
        PhaseCase{"sustain_increase_clamps_at_the_top", 0, 0x0000, kEnvSustain, 0x7000, 1, 0x7FFF, kEnvSustain, true},
        PhaseCase{"sustain_decrease_clamps_at_zero", 0, 0x4000, kEnvSustain, 0x1000, 1, 0, kEnvSustain, true},
        PhaseCase{"release_shift_31_never_falls", 0, 0x001F, kEnvRelease, 0x4000, 100000, 0x4000, kEnvRelease, true},
        PhaseCase{"linear_release_ends_the_voice", 0, 0x0000, kEnvRelease, 0x7FFF, 2, 0, kEnvRelease, false},
        PhaseCase{"exponential_release_halves_from_half", 0, 0x0020, kEnvRelease, 0x4000, 1, 0x2000, kEnvRelease,
                  true},
        PhaseCase{"phases_above_3_do_nothing", 0, 0, 4, 0x1234, 10, 0x1234, 4, true}),
    [](const ::testing::TestParamInfo<PhaseCase>& i) { return std::string(i.param.name); });

TEST(SpuEnvelope, DecayStopsAtTheFirstStepBelowTheSustainLevel) {
  for (uint16_t sustain = 0; sustain < 15; sustain++) {
    SpuVoice v{};
    v.active = 1;
    v.env_phase = kEnvDecay;
    v.env_level = 0x7FFF;
    const uint16_t lo = 0x0040 | sustain;  // decay shift 4
    const int32_t threshold = (sustain + 1) * 0x800;
    int16_t before = v.env_level;
    int n = 0;
    while (v.env_phase == kEnvDecay && n++ < 100000) {
      before = v.env_level;
      spu_envelope_step(v, lo, 0);
    }
    EXPECT_EQ(v.env_phase, kEnvSustain) << sustain;
    EXPECT_LT(v.env_level, threshold) << sustain;
    EXPECT_GE(before, threshold) << sustain;
  }
}

TEST(SpuEnvelope, ExponentialAttackSlowsAboveThreeQuarters) {
  // Rate 40..43 above 0x6000: half the step, every second sample.
  SpuVoice v{};
  v.active = 1;
  v.env_level = 0x6000;
  const uint16_t lo = 0x8000 | 40 << 8;
  spu_envelope_step(v, lo, 0);
  EXPECT_EQ(v.env_level, 0x6000);
  spu_envelope_step(v, lo, 0);
  EXPECT_EQ(v.env_level, 0x6000 + ((7 << 1) >> 1));
}

}  // namespace
}  // namespace spu_test

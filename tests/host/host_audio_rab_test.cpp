// The audio output's resampler: configuration errors, DC and tone fidelity
// across 44,100 -> 48,000 Hz, the fill the rate control settles at when the
// consumer's clock runs off, the dead band, overflow drops and the fade on
// underruns.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/host_audio.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rab {
  RabState s{};
  explicit Rab(const RabConfig& c) { EXPECT_EQ(rab_init(&s, &c), RAB_OK); }
  ~Rab() { rab_free(&s); }
};

RabConfig host_config(double out_rate = 48000) {
  RabConfig c;
  rab_config_host(&c, out_rate);
  return c;
}

std::vector<int16_t> dc_frames(int n, int16_t v) { return std::vector<int16_t>((size_t)n * 2, v); }

TEST(HostAudioRab, InitRefusesBadConfigurations) {
  struct Case {
    const char* what;
    void (*edit)(RabConfig&);
    int code;
  };
  const Case cases[] = {
      {"three channels", [](RabConfig& c) { c.channels = 3; }, RAB_ERR_CHANNELS},
      {"zero channels", [](RabConfig& c) { c.channels = 0; }, RAB_ERR_CHANNELS},
      {"odd taps", [](RabConfig& c) { c.taps = 31; }, RAB_ERR_TAPS},
      {"two taps", [](RabConfig& c) { c.taps = 2; }, RAB_ERR_TAPS},
      {"eight phases", [](RabConfig& c) { c.phases = 8; }, RAB_ERR_PHASES},
      {"no input rate", [](RabConfig& c) { c.input_rate = 0; }, RAB_ERR_RATE},
      {"negative output rate", [](RabConfig& c) { c.output_rate = -1; }, RAB_ERR_RATE},
      {"NaN output rate", [](RabConfig& c) { c.output_rate = std::nan(""); }, RAB_ERR_RATE},
  };
  for (const Case& k : cases) {
    RabConfig c = host_config();
    k.edit(c);
    RabState s{};
    EXPECT_EQ(rab_init(&s, &c), k.code) << k.what;
    EXPECT_EQ(s.kernel, nullptr) << k.what;
  }
  RabState s{};
  EXPECT_EQ(rab_init(nullptr, &s.config), RAB_ERR_NULL);
  EXPECT_EQ(rab_init(&s, nullptr), RAB_ERR_NULL);
  rab_free(nullptr);  // ignored
}

TEST(HostAudioRab, HostValuesSizeTheRingAndStartSilent) {
  Rab r(host_config());
  EXPECT_EQ(r.s.capacity, 12382u);
  EXPECT_DOUBLE_EQ(r.s.read_pos, 15.0);
  std::vector<int16_t> out(2 * 256, 1);
  auto in = dc_frames(4410, 20000);  // 100 ms: below the 180 ms start fill
  rab_push(&r.s, in.data(), 4410);
  rab_pull(&r.s, out.data(), 256);
  for (int16_t v : out) ASSERT_EQ(v, 0);
  RabStats st{};
  rab_get_stats(&r.s, &st);
  EXPECT_EQ(st.underrun_frames, 0u);  // not started: silence is no underrun
  EXPECT_EQ(st.pushed_frames, 4410u);
  EXPECT_EQ(st.pulled_frames, 256u);
}

// Pushes 44,100 Hz input and pulls 48,000 Hz output in the host's block
// sizes, keeping the ring near its target; returns the pulled left channel.
std::vector<int16_t> stream(Rab& r, double (*signal)(double t), double seconds) {
  std::vector<int16_t> left;
  std::vector<int16_t> in(2 * 735), out(2 * 1024);
  uint64_t produced = 0;
  double t_out = 0;
  while (t_out < seconds) {
    const double t_next = t_out + 1024 / 48000.0;
    while ((double)produced / 44100.0 < t_next + 0.18) {
      for (int i = 0; i < 735; i++) {
        const int16_t v = (int16_t)std::lround(signal((double)(produced + i) / 44100.0));
        in[2 * i] = in[2 * i + 1] = v;
      }
      rab_push(&r.s, in.data(), 735);
      produced += 735;
    }
    rab_pull(&r.s, out.data(), 1024);
    for (int i = 0; i < 1024; i++) left.push_back(out[2 * i]);
    t_out = t_next;
  }
  return left;
}

TEST(HostAudioRab, DcPassesAtUnitGain) {
  Rab r(host_config());
  auto left = stream(r, [](double) { return 12000.0; }, 1.0);
  for (size_t i = left.size() / 2; i < left.size(); i++) ASSERT_NEAR(left[i], 12000, 2) << i;
}

TEST(HostAudioRab, ToneKeepsItsFrequencyAcrossRates) {
  Rab r(host_config());
  auto left = stream(r, [](double t) { return 16000.0 * std::sin(2 * kPi * 1000.0 * t); }, 2.0);
  // One second of steady output: count rising zero crossings and the peak.
  const size_t from = left.size() - 48000;
  int crossings = 0, peak = 0;
  for (size_t i = from + 1; i < left.size(); i++) {
    if (left[i - 1] < 0 && left[i] >= 0) crossings++;
    peak = std::max(peak, std::abs((int)left[i]));
  }
  EXPECT_NEAR(crossings, 1000, 5);  // the rate control may trim by at most 0.5 %
  EXPECT_NEAR(peak, 16000, 320);
}

// The producer pushes 735 frames every 1/60 s; the consumer pulls 1024
// frames at 48 kHz x clock. Returns the fill at each pull after warm-up.
std::vector<double> fills_with_consumer_clock(double clock, double seconds) {
  Rab r(host_config());
  std::vector<int16_t> in = dc_frames(735, 1000), out(2 * 1024);
  std::vector<double> fills;
  uint64_t pushed = 0;
  const double pull_period = 1024 / (48000.0 * clock);
  for (double t = 0; t < seconds; t += pull_period) {
    while ((double)(pushed + 735) / 44100.0 <= t) {
      rab_push(&r.s, in.data(), 735);
      pushed += 735;
    }
    rab_pull(&r.s, out.data(), 1024);
    fills.push_back(r.s.last_fill_ms);  // what the control saw before this pull
  }
  return fills;
}

TEST(HostAudioRab, FillSettlesWhereTheProportionalControlPutsIt) {
  // A consumer 0.3 % fast needs the reading slowed by 0.3 %: the error that
  // asks for it is -0.15 of the target (153 ms); 0.3 % slow gives 207 ms.
  struct Case {
    double clock, settle_ms;
  };
  for (const Case& k : {Case{1.003, 153.0}, Case{0.997, 207.0}}) {
    const std::vector<double> fills = fills_with_consumer_clock(k.clock, 150.0);
    const size_t last30 = (size_t)(30.0 * 48000.0 * k.clock / 1024);
    double lo = 1e9, hi = -1e9, sum = 0;
    for (size_t i = fills.size() - last30; i < fills.size(); i++) {
      lo = std::min(lo, fills[i]);
      hi = std::max(hi, fills[i]);
      sum += fills[i];
    }
    EXPECT_NEAR(sum / last30, k.settle_ms, 3.0) << "clock " << k.clock;
    // Stays there: the producer's 16.7 ms pushes are the only ripple.
    EXPECT_GT(lo, k.settle_ms - 20) << "clock " << k.clock;
    EXPECT_LT(hi, k.settle_ms + 20) << "clock " << k.clock;
  }
}

TEST(HostAudioRab, DeadBandIsOpenAtOneMillisecond) {
  // 2,000 Hz input: two frames a millisecond, so fills land on half-ms steps.
  struct Case {
    double fill_ms;
    bool counts;
  };
  const Case cases[] = {{179.0, true}, {179.5, false}, {180.0, false}, {180.5, false}, {181.0, true}};
  for (const Case& k : cases) {
    RabConfig c = host_config(2000);
    c.input_rate = 2000;
    c.output_rate = 2000;
    Rab r(c);
    const int frames = (int)(k.fill_ms * 2) + 15;  // the read position starts at 15
    auto in = dc_frames(frames, 0);
    rab_push(&r.s, in.data(), frames);
    int16_t out[2];
    rab_pull(&r.s, out, 1);
    EXPECT_DOUBLE_EQ(r.s.last_fill_ms, k.fill_ms);
    EXPECT_EQ(r.s.smoothed_error != 0, k.counts) << k.fill_ms;
  }
}

TEST(HostAudioRab, FullRingDropsOneOldFramePerPushedFrame) {
  Rab r(host_config());
  const int to_full = (int)r.s.capacity - 1;
  auto in = dc_frames(to_full, 5);
  rab_push(&r.s, in.data(), to_full);
  EXPECT_EQ(r.s.dropped_frames, 0u);
  EXPECT_DOUBLE_EQ((double)r.s.write_pos - r.s.read_pos, (double)to_full - 15);
  rab_push(&r.s, in.data(), 15);  // now exactly capacity - 1 buffered
  EXPECT_EQ(r.s.dropped_frames, 0u);
  rab_push(&r.s, in.data(), 10);
  EXPECT_EQ(r.s.dropped_frames, 10u);
  EXPECT_DOUBLE_EQ((double)r.s.write_pos - r.s.read_pos, (double)r.s.capacity - 1);
}

TEST(HostAudioRab, UnderrunFadesOutOverThreeMsAndBackIn) {
  Rab r(host_config());
  auto in = dc_frames(44100 / 5, 16384);  // 200 ms: starts the resampler
  rab_push(&r.s, in.data(), 44100 / 5);
  std::vector<int16_t> out(2 * 48000);
  rab_pull(&r.s, out.data(), 2000);
  EXPECT_EQ(out[2 * 1999], 16384);  // ramped in, at full gain
  // Drain the ring: once dry the last sample repeats while the gain falls
  // by 1/144 a frame (3 ms at 48 kHz) to silence.
  int first_dry = -1;
  rab_pull(&r.s, out.data(), 12000);
  for (int i = 0; i < 12000; i++)
    if (out[2 * i] < 16384) {
      first_dry = i;
      break;
    }
  ASSERT_GE(first_dry, 0);
  EXPECT_EQ(out[2 * (first_dry + 144)], 0);
  EXPECT_GT(out[2 * (first_dry + 72)], 6000);
  EXPECT_LT(out[2 * (first_dry + 72)], 10500);
  for (int i = first_dry + 1; i < first_dry + 144; i++) ASSERT_LE(out[2 * i], out[2 * (i - 1)]) << i;
  RabStats st{};
  rab_get_stats(&r.s, &st);
  EXPECT_EQ(st.underrun_frames, (uint64_t)(12000 - first_dry));
  // New input: it plays again, rising over the same 3 ms.
  rab_push(&r.s, in.data(), 4410);
  rab_pull(&r.s, out.data(), 200);
  EXPECT_GT(out[2 * 1], 0);
  EXPECT_LT(out[2 * 1], 1000);
  EXPECT_EQ(out[2 * 199], 16384);
}

}  // namespace

// CD-ROM audio: XA sectors made by a small encoder play at 37.8 and 18.9 kHz,
// mono and stereo, through the volume matrix into the SPU's CD-audio ring;
// the decoder's filters and ranges against hand-computed samples; the
// resampler's wide products and rounding; the XA decision and end of file;
// CD-DA playback of a fixture disc with INT1 position reports and INT4 at
// the track end.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/devices/spu_internal.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- A small XA encoder -------------------------------------------------------
// For each sound unit it tries the four filters and the thirteen ranges,
// simulating the decoder, and keeps the pair with the least squared error.
struct XaChannel {
  // The last two decoded samples, newest in h1. The caller passes the same channel for consecutive
  // units and sectors, so prediction continues across their boundaries as it does in a decoder
  // that keeps its histories.
  int32_t h1 = 0, h2 = 0;
};

// Encodes 28 samples of x, taken every step entries, into 4-bit codes and returns the unit's
// parameter byte. ch is replaced only by the state of the winning candidate, so the next unit
// predicts from the samples a decoder will really have produced.
uint8_t encode_unit(const int16_t* x, int step, XaChannel& ch, uint8_t nibbles[28]) {
  static const int k0[4] = {0, 60, 115, 98}, k1[4] = {0, 0, -52, -55};
  // A negative error marks that no candidate has been kept yet; real errors are sums of squares,
  // so the first pair tried is accepted whatever its size.
  double best = -1;
  uint8_t best_param = 0;
  XaChannel best_ch;
  for (int f = 0; f < 4; f++) {
    for (int r = 0; r <= 12; r++) {
      const int shift = 12 - r;
      // Each candidate runs on its own copy of the histories; writing to ch here would let a
      // rejected pair disturb the next one.
      XaChannel c = ch;
      uint8_t n[28];
      double err = 0;
      for (int k = 0; k < 28; k++) {
        // The weights are in 64ths and 32 rounds to nearest. With h1 = 7, h2 = 0 and filter 1 this
        // is (420 + 32) >> 6 = 7.
        const int32_t pred = (c.h1 * k0[f] + c.h2 * k1[f] + 32) >> 6;
        const double want = x[k * step] - pred;
        long q = std::lround(want / (double)(1 << shift));
        // A code holds -8..7 only. At range 4 (shift 8) a residual of 1000 gives q = 4, rebuilt as
        // 1024, while 3000 would need 12 and is held at 7, leaving an error the search counts
        // against this range.
        q = q < -8 ? -8 : q > 7 ? 7 : q;
        int32_t s = (int32_t)q * (1 << shift) + pred;
        s = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
        err += (double)(x[k * step] - s) * (x[k * step] - s);
        n[k] = (uint8_t)(q & 0xF);
        // The histories take the rebuilt sample s and not the input x, so quantising errors feed
        // into the next prediction just as they do when decoding and cannot drift apart from it.
        c.h2 = c.h1;
        c.h1 = s;
      }
      // The strict comparison keeps the earliest pair on a tie: 28 zero samples after zero
      // histories give parameter 0 and all-zero codes.
      if (best < 0 || err < best) {
        best = err;
        // Filter in the high nibble, range in the low one: filter 1 with range 12 is 0x1C, the
        // form the decoder cases below use.
        best_param = (uint8_t)(f << 4 | r);
        best_ch = c;
        std::copy(n, n + 28, nibbles);
      }
    }
  }
  ch = best_ch;
  return best_param;
}

// Selects the coding byte and how xa_sector lays samples out over the sound units.
struct XaFormat {
  bool stereo;
  bool half_rate;  // 18,900 Hz
};

// One raw Mode 2 sector of real-time XA audio holding pcm (interleaved
// left, right; mono takes the left samples): 4,032 mono or 2,016 stereo frames.
Bytes xa_sector(const std::vector<int16_t>& pcm, XaFormat fmt, XaChannel ch[2], uint8_t file = 1, uint8_t channel = 0,
                uint8_t submode = 0x64) {
  Bytes raw(2352, 0);
  // The sync pattern is ten 0xFF bytes between two zeros; bytes 0 and 11 stay zero from the fill
  // above.
  for (int i = 1; i <= 10; i++) raw[(size_t)i] = 0xFF;
  raw[15] = 2;
  // Bit 0 is stereo and bit 2 the half rate, so stereo at 18,900 Hz is 5. The sample-size bits
  // stay zero, meaning 4-bit samples.
  const uint8_t coding = (uint8_t)((fmt.stereo ? 1 : 0) | (fmt.half_rate ? 4 : 0));
  const uint8_t sub[4] = {file, channel, submode, coding};
  // The four subheader bytes are stored twice, at 16..19 and again at 20..23.
  for (int i = 0; i < 8; i++) raw[16 + (size_t)i] = sub[i % 4];
  // Eighteen groups of 128 bytes follow the subheader, with eight units of 28 samples each: 18 * 8
  // * 28 = 4,032 samples, or 2,016 per side in stereo.
  for (int g = 0; g < 18; g++) {
    uint8_t* group = raw.data() + 24 + g * 128;
    for (int u = 0; u < 8; u++) {
      const int16_t* x;
      int step;
      XaChannel* c;
      if (fmt.stereo) {
        // Even units carry left and odd units right, and each pair covers the same 28 frames. Unit
        // 5 of group 1 starts at 2 * (112 + 56) + 1 = 337, the right sample of frame 168.
        x = pcm.data() + 2 * (g * 112 + (u >> 1) * 28) + (u & 1);
        step = 2;
        c = &ch[u & 1];
      } else {
        // Mono units follow one another in time, so a group spans 8 * 28 = 224 frames and all
        // units share one history. The step is still 2 because pcm stays interleaved; it skips the
        // right samples.
        x = pcm.data() + 2 * (g * 224 + u * 28);
        step = 2;
        c = &ch[0];
      }
      uint8_t nibbles[28];
      group[4 + u] = encode_unit(x, step, *c, nibbles);
      // Each 4-byte word holds sample k of all eight units, two units to a byte, so the codes are
      // ORed in. Sample 3 of unit 5 lands in the high nibble of byte 16 + 12 + 2 = 30.
      for (int k = 0; k < 28; k++) group[16 + 4 * k + (u >> 1)] |= (uint8_t)(nibbles[k] << ((u & 1) * 4));
    }
  }
  return raw;
}

// A tone per channel at the given rate (interleaved frames).
std::vector<int16_t> tones(int frames, double rate, double f_left, double f_right, double amplitude, int first = 0) {
  std::vector<int16_t> pcm((size_t)frames * 2);
  for (int i = 0; i < frames; i++) {
    // Time counts from frame first, so a second sector made with first set to the length of the
    // one before continues the sine without a phase jump.
    const double t = (first + i) / rate;
    pcm[2 * (size_t)i] = (int16_t)std::lround(amplitude * std::sin(2 * std::numbers::pi * f_left * t));
    pcm[2 * (size_t)i + 1] = (int16_t)std::lround(amplitude * std::sin(2 * std::numbers::pi * f_right * t));
  }
  return pcm;
}

// The frames queued in the SPU's CD-audio ring, oldest first (interleaved).
std::vector<int16_t> queued_cd_frames() {
  // Reads without moving cd_read_pos or the count, so the SPU can still play the same frames
  // afterwards.
  std::vector<int16_t> out;
  for (uint32_t i = 0; i < s_spu.cd_frame_count; i++) {
    // The queue may wrap past the end of the ring, hence the modulo. An entry packs left in the
    // low 16 bits and right in the high 16.
    const uint32_t f = s_spu.cd_ring[(s_spu.cd_read_pos + i) % SPU_CD_RING_FRAMES];
    out.push_back((int16_t)(f & 0xFFFF));
    out.push_back((int16_t)(f >> 16));
  }
  return out;
}

// The SPU, CD audio and trace states are global, so each test starts them afresh; the push counts,
// pending flags and event indexes checked below rely on that.
class CdromAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    spu_init();
    cdrom_audio_init();
    audio_trace_init();
  }
};

// ---- XA through the ring ---------------------------------------------------------

struct PlayCase {
  const char* name;
  XaFormat fmt;
  uint8_t vol[4];  // left->left, left->right, right->left, right->right
  int32_t frames;  // pushed per sector
};
class CdromAudioXaPlay : public CdromAudio, public ::testing::WithParamInterface<PlayCase> {};

// Plays two consecutive sectors and compares the whole queue with the ideal sines, so a wrong
// rate, a swapped side or a break where the sectors meet shows up as error.
TEST_P(CdromAudioXaPlay, SectorsPlayAtTheirRateThroughTheVolumeMatrix) {
  const PlayCase& c = GetParam();
  const double rate = c.fmt.half_rate ? 18900 : 37800;
  const int per_sector = c.fmt.stereo ? 2016 : 4032;
  // A mono sector is heard on both sides, so its expected right tone is the left one even though
  // the encoder never reads the right samples.
  const double fl = 441, fr = c.fmt.stereo ? 661.5 : 441, amp = 12000;
  cdrom_audio_set_volume(c.vol[0], c.vol[1], c.vol[2], c.vol[3]);
  XaChannel ch[2];
  for (int s = 0; s < 2; s++) {
    const Bytes raw = xa_sector(tones(per_sector, rate, fl, fr, amp, s * per_sector), c.fmt, ch);
    ASSERT_EQ(cdrom_audio_xa_decision(raw.data(), 0x40, 0, 0, 0), CDROM_XA_DECODE);
    EXPECT_EQ(cdrom_audio_xa_play(raw.data(), 100 + s), c.frames);
  }
  EXPECT_EQ(cdrom_xa_stream_active(), 1);
  const std::vector<int16_t> heard = queued_cd_frames();
  // Two sectors of c.frames frames, each frame being two samples.
  ASSERT_EQ(heard.size(), 2u * 2 * (size_t)c.frames);
  EXPECT_EQ(s_spu.cd_push_frames, 2u * (uint64_t)c.frames);

  // Each output frame m of sector s sits at input time m * rate / 44,100 of
  // that sector: compare with the tones there, through the matrix.
  double err = 0, signal = 0;
  for (int s = 0; s < 2; s++) {
    for (int m = 0; m < c.frames; m++) {
      // A sector's output covers exactly its input time, so m can restart at zero in each sector:
      // 2,016 frames at 37,800 Hz last as long as 2,352 at 44,100 Hz.
      const double t = (s * per_sector + m * rate / 44100.0) / rate;
      const double l = amp * std::sin(2 * std::numbers::pi * fl * t), r = amp * std::sin(2 * std::numbers::pi * fr * t);
      // 0x80 is unity, hence the division by 128. vol[0] and vol[2] feed the left output, vol[1]
      // and vol[3] the right.
      const double want_l = (l * c.vol[0] + r * c.vol[2]) / 128.0, want_r = (l * c.vol[1] + r * c.vol[3]) / 128.0;
      const size_t i = 2 * ((size_t)s * c.frames + (size_t)m);
      err += (heard[i] - want_l) * (heard[i] - want_l) + (heard[i + 1] - want_r) * (heard[i + 1] - want_r);
      signal += want_l * want_l + want_r * want_r;
    }
  }
  // Dividing by the signal's energy gives the half-level case the same tolerance as the full-level
  // ones.
  EXPECT_LT(std::sqrt(err / signal), 0.03) << "relative RMS error";
}

// The expected counts are input frames * 44,100 / rate: 2,016 * 7 / 6 = 2,352 at 37,800 Hz, and
// 4,032 * 7 / 3 = 9,408 for mono at 18,900 Hz.
INSTANTIATE_TEST_SUITE_P(
    Cases, CdromAudioXaPlay,
    ::testing::Values(PlayCase{"stereo_37800", {true, false}, {0x80, 0, 0, 0x80}, 2352},
                      PlayCase{"stereo_18900", {true, true}, {0x80, 0, 0, 0x80}, 4704},
                      PlayCase{"mono_37800", {false, false}, {0x80, 0, 0, 0x80}, 4704},
                      PlayCase{"mono_18900", {false, true}, {0x80, 0, 0, 0x80}, 9408},
                      PlayCase{"stereo_swapped", {true, false}, {0, 0x80, 0x80, 0}, 2352},
                      PlayCase{"stereo_left_to_both", {true, false}, {0x80, 0x80, 0, 0}, 2352},
                      PlayCase{"mono_half_level", {false, true}, {0x40, 0, 0, 0x40}, 9408}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<int16_t> g_heard;
// count is in frames, so twice as many samples are appended. The data goes to a global because the
// sink is a plain function with no context argument.
void pump_sink(const int16_t* frames, int32_t count) { g_heard.insert(g_heard.end(), frames, frames + 2 * count); }

TEST_F(CdromAudio, XaFramesReachTheAudioPumpsSinkThroughTheSpu) {
  g_heard.clear();
  psx_cycles_reset_for_boot();
  spu_connect(pump_sink);
  const uint32_t spu = 0x1F801C00;
  spu_write(spu + 0x180, 0x3FFF);  // main volume
  spu_write(spu + 0x182, 0x3FFF);
  spu_write(spu + 0x1B0, 0x7FFF);  // CD volume
  spu_write(spu + 0x1B2, 0x7FFF);
  spu_write(spu + 0x1AA, 0x8001);  // SPU on, CD audio on
  XaChannel ch[2];
  const Bytes raw = xa_sector(tones(2016, 37800, 441, 661.5, 12000), {true, false}, ch);
  ASSERT_EQ(cdrom_audio_xa_play(raw.data(), 0), 2352);
  // Taken before pumping, since the pump empties the ring.
  const std::vector<int16_t> pushed = queued_cd_frames();
  // Each pass moves the guest clock on by 1,000 SPU frames and lets the pump catch up. The sink
  // may end with more than was pushed; only the first pushed.size() samples are compared.
  while (g_heard.size() < pushed.size()) {
    psx_cycle_count += 1000u * SPU_CYCLES_PER_FRAME;
    spu_audio_pump();
  }
  // The pump and the bus hooks are process-wide; clearing them, and resetting the clock again,
  // keeps this test's SPU connection out of the tests that run later.
  psx_set_midframe_audio_pump(nullptr);
  memory_bus_hooks()->spu_read = nullptr;
  memory_bus_hooks()->spu_write = nullptr;
  psx_devices_hooks()->spu_ctrl_read = nullptr;
  psx_cycles_reset_for_boot();
  // Each heard sample is the pushed one at CD volume 0x7FFF and main volume 0x7FFE.
  for (size_t i = 0; i < pushed.size(); i++) ASSERT_NEAR(g_heard[i], pushed[i], 2) << i;
  // The ring has been drained completely, so no CD frame is left waiting.
  EXPECT_EQ(s_spu.cd_frame_count, 0u);
}

// ---- Decoder: filters and ranges by hand --------------------------------------------

// A mono sector whose unit 0 of group 0 has the given parameter byte and the
// given nibble for all its samples; everything else zero.
Bytes one_unit_sector(uint8_t param, uint8_t nibble) {
  Bytes raw(2352, 0);
  raw[15] = 2;
  // Both subheader copies get the same submode. The coding byte stays 0: mono, 37,800 Hz, 4-bit
  // samples.
  raw[18] = raw[22] = 0x64;
  raw[24 + 4] = param;
  // Unit 0 owns the low nibble of the first byte of each word; the high nibble, unit 1, stays
  // zero.
  for (int k = 0; k < 28; k++) raw[24 + 16 + 4 * (size_t)k] = nibble & 0xF;
  return raw;
}

struct DecodeCase {
  const char* name;
  uint8_t param, nibble;
  int16_t first[3];
};
class CdromAudioDecode : public CdromAudio, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(CdromAudioDecode, FirstSamplesMatchTheHandComputedFilter) {
  const DecodeCase& c = GetParam();
  const Bytes raw = one_unit_sector(c.param, c.nibble);
  // The decoder writes left and right for mono too, so 4,032 mono frames need 8,064 entries.
  std::vector<int16_t> out(2 * CDROM_AUDIO_XA_DECODE_FRAMES);
  ASSERT_EQ(cdrom_audio_xa_decode(raw.data(), out.data()), 4032);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(out[2 * (size_t)k], c.first[k]) << k;
    EXPECT_EQ(out[2 * (size_t)k + 1], c.first[k]) << k;  // mono: left = right
  }
}

// s = (nibble << shift) + ((h1 * k0 + h2 * k1 + 32) >> 6), shift = 12 - range.
INSTANTIATE_TEST_SUITE_P(
    Cases, CdromAudioDecode,
    ::testing::Values(DecodeCase{"range_11_shift_1", 0x0B, 7, {14, 14, 14}},
                      DecodeCase{"range_12_shift_0", 0x0C, 7, {7, 7, 7}},
                      DecodeCase{"range_13_is_shift_0", 0x0D, 7, {7, 7, 7}},
                      DecodeCase{"range_15_is_shift_0", 0x0F, 7, {7, 7, 7}},
                      DecodeCase{"range_0_shift_12", 0x00, 0x8, {-32768, -32768, -32768}},
                      // 7; 7 + (7*60+32)>>6 = 14; 7 + (14*60+32)>>6 = 20
                      DecodeCase{"filter_1", 0x1C, 7, {7, 14, 20}},
                      // 7; 7 + (7*115+32)>>6 = 20; 7 + (20*115-7*52+32)>>6 = 37
                      DecodeCase{"filter_2", 0x2C, 7, {7, 20, 37}},
                      // 7; 7 + (7*98+32)>>6 = 18; 7 + (18*98-7*55+32)>>6 = 29
                      DecodeCase{"filter_3", 0x3C, 7, {7, 18, 29}},
                      // -8; -8 + (-8*60+32)>>6 = -15 (arithmetic shift); -8 + (-15*60+32)>>6 = -22
                      DecodeCase{"filter_1_negative", 0x1C, 0x8, {-8, -15, -22}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the three ways a sector can begin: after a different coding, after an explicit reset, and
// as the continuation of its own stream.
TEST_F(CdromAudio, HistoriesCarryWithinAStreamAndRestartForANewCoding) {
  XaChannel ch[2];
  const Bytes mono = xa_sector(tones(4032, 37800, 300, 300, 9000), {false, false}, ch);
  XaChannel ch2[2];
  const Bytes stereo = xa_sector(tones(2016, 37800, 300, 500, 9000), {true, false}, ch2);
  std::vector<int16_t> out(2 * CDROM_AUDIO_XA_DECODE_FRAMES), fresh(out.size());

  cdrom_audio_xa_decode(mono.data(), out.data());
  const CdromAudioState* s = cdrom_audio_state();
  EXPECT_NE(s->xa_hist_l[0], 0);
  EXPECT_EQ(s->xa_hist_r[0], s->xa_hist_l[0]);  // after a mono sector
  EXPECT_EQ(s->xa_hist_r[1], s->xa_hist_l[1]);
  EXPECT_EQ(s->xa_stream_coding, 0);

  // The stereo sector's coding differs: it starts from zero histories.
  ASSERT_EQ(cdrom_audio_xa_decode(stereo.data(), out.data()), 2016);
  // An explicit reset before decoding the same sector gives the reference: the automatic restart
  // on a coding change has to match it sample for sample.
  cdrom_audio_xa_reset_stream();
  cdrom_audio_xa_decode(stereo.data(), fresh.data());
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 2 * 2016), std::vector<int16_t>(fresh.begin(), fresh.begin() + 2 * 2016));

  // The same stream continues its histories: the first samples of a sector
  // decoded after its predecessor differ from a fresh decode only through
  // the filters' memory.
  XaChannel ch3[2];
  // a and b share ch3, so b's codes were chosen for the histories a leaves behind and only decode
  // properly after a.
  const Bytes a = xa_sector(tones(2016, 37800, 300, 500, 9000), {true, false}, ch3);
  const Bytes b = xa_sector(tones(2016, 37800, 300, 500, 9000, 2016), {true, false}, ch3);
  cdrom_audio_xa_reset_stream();
  cdrom_audio_xa_decode(a.data(), out.data());
  cdrom_audio_xa_decode(b.data(), out.data());
  cdrom_audio_xa_reset_stream();
  cdrom_audio_xa_decode(b.data(), fresh.data());
  // 56 entries are 28 stereo frames, the first unit of each side, where lost histories show most
  // directly.
  EXPECT_NE(std::vector<int16_t>(out.begin(), out.begin() + 56), std::vector<int16_t>(fresh.begin(), fresh.begin() + 56));
  const std::vector<int16_t> want = tones(2016, 37800, 300, 500, 9000, 2016);
  // The continued decode also has to follow the tone, so histories that were merely different, and
  // not the right ones, would fail here.
  for (int i = 0; i < 56; i++) EXPECT_NEAR(out[(size_t)i], want[(size_t)i], 400) << i;
}

// ---- Resampler -------------------------------------------------------------------------

TEST_F(CdromAudio, ResamplerProductsDoNotOverflowAndTruncateTowardZero) {
  // (b - a) * phase = 65,535 * 37,800 is beyond 32 bits.
  const int16_t up[4] = {-32768, 32767, 32767, -32768};
  int16_t out[2 * 8];
  // Two frames at 37,800 Hz give 2 * 44,100 / 37,800 = 2.33, rounded up to 3. They sit at input
  // positions 0, 0.857 and 1.714.
  ASSERT_EQ(cdrom_audio_xa_resample(up, 2, 37800, out), 3);
  EXPECT_EQ(out[0], -32768);
  EXPECT_EQ(out[2], -32768 + 56172);  // 65,535 * 37,800 / 44,100 = 56,172.86
  // Position 1.714 lies past the last input frame, with nothing after it to interpolate towards,
  // so that frame's value is repeated.
  EXPECT_EQ(out[4], 32767);
  EXPECT_EQ(out[1], 32767);
  EXPECT_EQ(out[3], 32767 - 56172);  // toward zero, not -56,173
  EXPECT_EQ(out[5], -32768);
}

// Covers both rates with stereo and mono sector lengths; an empty input gives no frames.
TEST_F(CdromAudio, ResamplerFrameCounts) {
  std::vector<int16_t> in(2 * 4032, 1), out(2 * CDROM_AUDIO_XA_MAX_FRAMES);
  EXPECT_EQ(cdrom_audio_xa_resample(in.data(), 2016, 37800, out.data()), 2352);
  EXPECT_EQ(cdrom_audio_xa_resample(in.data(), 2016, 18900, out.data()), 4704);
  EXPECT_EQ(cdrom_audio_xa_resample(in.data(), 4032, 37800, out.data()), 4704);
  EXPECT_EQ(cdrom_audio_xa_resample(in.data(), 4032, 18900, out.data()), 9408);
  EXPECT_EQ(cdrom_audio_xa_resample(in.data(), 0, 18900, out.data()), 0);
}

// ---- Volume matrix ------------------------------------------------------------------------

struct MatrixCase {
  const char* name;
  // Same order as in PlayCase: left to left, left to right, right to left, right to right.
  uint8_t vol[4];
  int16_t in[2], out[2];
};
class CdromAudioMatrix : public CdromAudio, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(CdromAudioMatrix, AppliesTheFourVolumes) {
  const MatrixCase& c = GetParam();
  cdrom_audio_set_volume(c.vol[0], c.vol[1], c.vol[2], c.vol[3]);
  int16_t f[2] = {c.in[0], c.in[1]};
  // Works in place on one interleaved frame, so both inputs must be read before either output is
  // stored; the swap case fails otherwise.
  cdrom_audio_apply_volume(f, 1);
  EXPECT_EQ(f[0], c.out[0]);
  EXPECT_EQ(f[1], c.out[1]);
}

// In sum_clamps each product is 30,000 * 255 >> 7 = 59,765 and only their sum is clamped to
// 32,767. In each_product_shifted_arithmetically each -64 >> 7 is -1, making -2; adding first
// would give -128 >> 7 = -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CdromAudioMatrix,
    ::testing::Values(MatrixCase{"unity_unchanged", {0x80, 0, 0, 0x80}, {-32768, 32767}, {-32768, 32767}},
                      MatrixCase{"left_to_right_only", {0x80, 0x80, 0, 0}, {1234, -999}, {1234, 1234}},
                      MatrixCase{"swap", {0, 0x80, 0x80, 0}, {1234, -999}, {-999, 1234}},
                      MatrixCase{"sum_clamps", {0xFF, 0, 0xFF, 0x80}, {30000, 30000}, {32767, 30000}},
                      MatrixCase{"each_product_shifted_arithmetically", {0x40, 0, 0x40, 0x80}, {-1, -1}, {-2, -1}},
                      MatrixCase{"silence", {0, 0, 0, 0}, {500, 500}, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Decision and end of file -----------------------------------------------------------

struct DecisionCase {
  const char* name;
  uint8_t header_mode, submode, coding, channel, mode_reg, muted;
  int result;
};
class CdromAudioDecision : public CdromAudio, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(CdromAudioDecision, DecidesWhichSectorsAreAudio) {
  const DecisionCase& c = GetParam();
  Bytes raw(2352, 0);
  raw[15] = c.header_mode;
  raw[16] = 1;  // file
  raw[17] = c.channel;
  raw[18] = c.submode;
  raw[19] = c.coding;
  // The filter is always file 1, channel 3, but it only counts when mode_reg has 0x08: channel 0
  // is decoded under 0x40 and refused under 0x48.
  EXPECT_EQ(cdrom_audio_xa_decision(raw.data(), c.mode_reg, c.muted, 1, 3), c.result);
}

// The good submode 0x64 has both the audio bit 0x04 and the real-time bit 0x40; 0x24 lacks the
// second and 0x48 the first. Coding 0x11 sets the 8-bit sample size and 0x08 an undefined rate,
// which give BAD_CODING and not NOT_AUDIO.
INSTANTIATE_TEST_SUITE_P(
    Cases, CdromAudioDecision,
    ::testing::Values(DecisionCase{"audio", 2, 0x64, 0x01, 0, 0x40, 0, CDROM_XA_DECODE},
                      DecisionCase{"xa_mode_off", 2, 0x64, 0x01, 0, 0x00, 0, CDROM_XA_NOT_AUDIO},
                      DecisionCase{"muted", 2, 0x64, 0x01, 0, 0x40, 1, CDROM_XA_NOT_AUDIO},
                      DecisionCase{"header_mode_1", 1, 0x64, 0x01, 0, 0x40, 0, CDROM_XA_NOT_AUDIO},
                      DecisionCase{"not_real_time", 2, 0x24, 0x01, 0, 0x40, 0, CDROM_XA_NOT_AUDIO},
                      DecisionCase{"data_sector", 2, 0x48, 0x00, 0, 0x40, 0, CDROM_XA_NOT_AUDIO},
                      DecisionCase{"filter_other_channel", 2, 0x64, 0x01, 0, 0x48, 0, CDROM_XA_NOT_AUDIO},
                      DecisionCase{"filter_matching", 2, 0x64, 0x01, 3, 0x48, 0, CDROM_XA_DECODE},
                      DecisionCase{"eight_bit_samples", 2, 0x64, 0x11, 0, 0x40, 0, CDROM_XA_BAD_CODING},
                      DecisionCase{"reserved_rate", 2, 0x64, 0x08, 0, 0x40, 0, CDROM_XA_BAD_CODING}),
    [](const auto& info) { return std::string(info.param.name); });

// A null raw pointer stands for a sector without its raw header; both functions have to answer for
// it without reading anything.
TEST_F(CdromAudio, CookedSectorsAreNeverAudio) {
  EXPECT_EQ(cdrom_audio_xa_decision(nullptr, 0x40, 0, 0, 0), CDROM_XA_NOT_AUDIO);
  EXPECT_EQ(cdrom_audio_xa_end_of_file(nullptr, 0x02, 0, 0), 0);
}

struct EofCase {
  const char* name;
  uint8_t submode, channel, mode_reg;
  // pending is the stored request for an INT4; stop is the return value that asks for reading to
  // end.
  int pending, stop;
};
class CdromAudioEof : public CdromAudio, public ::testing::WithParamInterface<EofCase> {};

TEST_P(CdromAudioEof, EndOfFileWaitsForInt4AndAutopauseStops) {
  const EofCase& c = GetParam();
  Bytes raw(2352, 0);
  raw[15] = 2;
  raw[16] = 1;
  raw[17] = c.channel;
  raw[18] = c.submode;
  EXPECT_EQ(cdrom_audio_xa_end_of_file(raw.data(), c.mode_reg, 1, 3), c.stop);
  EXPECT_EQ(cdrom_audio_state()->xa_data_end_pending, c.pending);
}

// The end counts only with both 0x80 and 0x04 in the submode, and real time is not required: 0x84
// is enough. Mode bit 0x02 affects stop alone. Mode 0x4A also switches the filter on, so channel 0
// is ignored and channel 3 accepted.
INSTANTIATE_TEST_SUITE_P(Cases, CdromAudioEof,
                         ::testing::Values(EofCase{"audio_end", 0x84, 0, 0x40, 1, 0},
                                           EofCase{"audio_end_autopause", 0xE4, 0, 0x42, 1, 1},
                                           EofCase{"filtered_out", 0x84, 0, 0x4A, 0, 0},
                                           EofCase{"filter_matching", 0x84, 3, 0x4A, 1, 1},
                                           EofCase{"data_end", 0x88, 0, 0x42, 0, 0},
                                           EofCase{"audio_not_end", 0x64, 0, 0x42, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Answer {
  uint8_t irq;
  std::vector<uint8_t> bytes;
};
std::vector<Answer> g_answers;
// Stands in for the guest's interrupt side. The bytes are copied, so the checks do not depend on
// how long the caller's buffer lives. Tests clear g_answers themselves because it outlives each of
// them.
void record_answer(uint8_t irq, const uint8_t* bytes, int32_t count, void*) {
  g_answers.push_back({irq, std::vector<uint8_t>(bytes, bytes + count)});
}

TEST_F(CdromAudio, XaEndOfFileInt4WaitsForTheInterruptFlag) {
  g_answers.clear();
  Bytes raw(2352, 0);
  raw[15] = 2;
  raw[18] = 0x84;
  cdrom_audio_xa_end_of_file(raw.data(), 0x40, 0, 0);
  // irq_flag starts at 3, an interrupt the guest has not acknowledged yet, and 0x22 is the status
  // byte expected in the answer.
  CdromAudioDrive drive{nullptr, 0x40, 0, 3, 0x22, record_answer, nullptr};
  deliver_xa_data_end(&drive);
  // The INT4 is held back and not lost: the pending flag survives this call, and the next one,
  // with irq_flag at 0, delivers it.
  EXPECT_TRUE(g_answers.empty());
  drive.irq_flag = 0;
  deliver_xa_data_end(&drive);
  ASSERT_EQ(g_answers.size(), 1u);
  EXPECT_EQ(g_answers[0].irq, 4);
  EXPECT_EQ(g_answers[0].bytes, std::vector<uint8_t>{0x22});
  // Delivery clears the flag, so the end is reported once.
  EXPECT_EQ(cdrom_audio_state()->xa_data_end_pending, 0);
}

TEST_F(CdromAudio, SilentRunsAreNotedBeforeAndAfterResampling) {
  Bytes raw(2352, 0);
  raw[15] = 2;
  raw[18] = 0x64;  // mono, 37,800 Hz, all zero
  EXPECT_EQ(cdrom_audio_xa_play(raw.data(), 321), 4704);
  AudioTraceEvent ev[4];
  ASSERT_EQ(audio_trace_events_get(ev, 4), 3u);  // two silent runs, then the CD push
  EXPECT_EQ(ev[0].kind, AUDIO_EV_XA_ZERO);
  EXPECT_EQ(ev[0].a, 321);
  EXPECT_EQ(ev[0].b, 4032u);
  EXPECT_EQ(ev[1].kind, AUDIO_EV_XA_ZERO);
  // The word packs the run's length in the low 14 bits and its start frame from bit 14 up; bit 28
  // marks the run found after resampling. Here the start is 0 and the length 4,704.
  EXPECT_EQ(ev[1].b, 4704u | 1u << 28);
  EXPECT_EQ(ev[2].kind, AUDIO_EV_CD_PUSH);

  // A run after non-silent frames carries its start.
  audio_trace_init();
  XaChannel ch[2];
  std::vector<int16_t> pcm(2 * 4032, 0);
  for (int i = 0; i < 100; i++) pcm[2 * (size_t)i] = 2000;
  const Bytes tone = xa_sector(pcm, {false, false}, ch);
  // The encoder began with zero histories in ch, so the decoder has to as well.
  cdrom_audio_xa_reset_stream();
  cdrom_audio_xa_play(tone.data(), 5);
  ASSERT_GE(audio_trace_events_get(ev, 4), 2u);
  EXPECT_EQ(ev[0].kind, AUDIO_EV_XA_ZERO);
  // The start is only bounded from below, because the filters' memory may keep some samples after
  // frame 99 non-zero. The run must then reach the end of the sector, so length and start add up
  // to 4,032.
  EXPECT_GE(ev[0].b >> 14, 100u);
  EXPECT_EQ(ev[0].b & 0x3FFF, 4032u - (ev[0].b >> 14));
}

// ---- CD-DA -----------------------------------------------------------------------------------

// Audio sectors whose left samples are small except frame 5, which is
// -(1000 + n) in sector n of the file: the sector's peak.
Bytes cdda_track(uint32_t sectors, int16_t base) {
  // A CD-DA sector is 588 stereo frames of 4 bytes, stored as little-endian 16-bit samples, left
  // first.
  Bytes a((size_t)sectors * 2352);
  for (uint32_t s = 0; s < sectors; s++) {
    for (int i = 0; i < 588; i++) {
      // In file sector 150 frame 5 is -1150. The other left samples stay within base..base + 6,
      // far below 1,000 for the bases used here, so the peak identifies the sector.
      const int16_t l = i == 5 ? (int16_t)-(1000 + (int)s) : (int16_t)(base + i % 7);
      const int16_t r = (int16_t)(-base);
      uint8_t* p = a.data() + (size_t)s * 2352 + (size_t)i * 4;
      p[0] = (uint8_t)l, p[1] = (uint8_t)((uint16_t)l >> 8), p[2] = (uint8_t)r, p[3] = (uint8_t)((uint16_t)r >> 8);
    }
  }
  return a;
}

// Track 1: 20 data sectors (LBA 0..19); track 2: audio, pregap at 20, start
// at 170, 60 sectors; track 3: audio, pregap at 230, start at 380, 30 sectors.
class CdromAudioCdda : public CdromAudio {
 protected:
  void SetUp() override {
    // This override replaces the base fixture's SetUp, so the SPU and audio state must be reset
    // explicitly.
    CdromAudio::SetUp();
    g_answers.clear();
    using namespace disc_fixtures;
    write_file(dir_ / "t1.bin", raw_from_cooked(Bytes(20 * 2048, 0)));
    // The file includes the 150-sector pregap, so its sector n lies at LBA 20 + n, and the track's
    // start at LBA 170 is file sector 150.
    write_file(dir_ / "t2.bin", cdda_track(150 + 60, 100));
    write_file(dir_ / "t3.bin", cdda_track(150 + 30, 300));
    write_file(dir_ / "disc.cue",
               "FILE \"t1.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
               "FILE \"t2.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n"
               "FILE \"t3.bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n");
    reader_ = iso_open((dir_ / "disc.cue").c_str());
    ASSERT_NE(reader_, nullptr);
    ASSERT_EQ(iso_track_start_lba(reader_, 2), 170u);
    ASSERT_EQ(iso_track_pregap_lba(reader_, 3), 230u);
    // 20 + 210 + 180 sectors. The LBAs and peaks in the tests below are derived from this layout,
    // so it is checked first.
    ASSERT_EQ(iso_sector_count(reader_), 410u);
    // Status 0x82 includes the playing bit 0x80, which has to be gone from the final INT4 answer.
    // Mode 0 means no reports and no autopause.
    drive_ = CdromAudioDrive{reader_, 0, 0, 0, 0x82, record_answer, nullptr};
  }
  // Runs before the members are destroyed, so the image is closed while dir_ still exists.
  void TearDown() override { iso_close(reader_); }
  // Advances one sector time; the guest acknowledges every answer at once.
  void sector_time() {
    cdrom_audio_cdda_advance(&drive_, CDROM_AUDIO_CDDA_PERIOD);
    deliver_cdda_data_end(&drive_);
    // Clearing the flag last lets the next sector report; a flag left set holds reports back.
    drive_.irq_flag = 0;
  }
  disc_fixtures::TempDir dir_;
  IsoReaderHandle* reader_ = nullptr;
  CdromAudioDrive drive_{};
};

TEST_F(CdromAudioCdda, TrackPlaysWithPositionReportsAndEndsWithInt4) {
  drive_.mode_reg = 0x06;  // reports, autopause
  cdrom_audio_cdda_play(2, 170);
  // One cycle short of a period must push nothing, and the single cycle after it completes the
  // first sector.
  cdrom_audio_cdda_advance(&drive_, CDROM_AUDIO_CDDA_PERIOD - 1);
  EXPECT_EQ(s_spu.cd_push_frames, 0u);  // the first sector comes one sector time later
  cdrom_audio_cdda_advance(&drive_, 1);
  EXPECT_EQ(s_spu.cd_push_frames, 588u);
  drive_.irq_flag = 0;
  // With the sector played above this makes 60, the whole of track 2 from its start.
  for (int i = 0; i < 59; i++) sector_time();
  EXPECT_EQ(s_spu.cd_push_frames, 60u * 588);
  EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, 60u);
  EXPECT_EQ(cdrom_audio_state()->cdda_playing, 0);
  // The end of playback clears the playing bit in the drive's own status, and the INT4 then
  // carries what remains, 0x02.
  EXPECT_EQ(drive_.status & 0x80, 0);

  // Absolute address x = lba + 150: LBA 170..229 are x 320..379, frames
  // 20..79 of second 4 and 0..4 of second 5. Reports at f = 20, 30, ..., 70
  // and 0 of the next second.
  ASSERT_GE(g_answers.size(), 2u);
  EXPECT_EQ(g_answers.back().irq, 4);
  EXPECT_EQ(g_answers.back().bytes, std::vector<uint8_t>{0x02});
  std::vector<Answer> reports(g_answers.begin(), g_answers.end() - 1);
  // Six reports for frames 20 to 70, at LBAs 170 to 220, and one for frame 0 at LBA 225.
  ASSERT_EQ(reports.size(), 7u);
  for (const Answer& a : reports) {
    EXPECT_EQ(a.irq, 1);
    ASSERT_EQ(a.bytes.size(), 8u);
    EXPECT_EQ(a.bytes[0], 0x82);
    EXPECT_EQ(a.bytes[1], 0x02);  // track (BCD)
    EXPECT_EQ(a.bytes[2], 1);     // index 1
  }
  // f = 20 at LBA 170 (file sector 150): absolute 00:04:20, peak 1150.
  EXPECT_EQ(reports[0].bytes, (std::vector<uint8_t>{0x82, 0x02, 1, 0x00, 0x04, 0x20, 1150 & 0xFF, 1150 >> 8}));
  // f = 30 at LBA 180: 10 sectors into the track, 00:00:10 with bit 7 on the seconds.
  EXPECT_EQ(reports[1].bytes, (std::vector<uint8_t>{0x82, 0x02, 1, 0x00, 0x80, 0x10, 1160 & 0xFF, 1160 >> 8}));
  // f = 0 of second 5 at LBA 225: absolute 00:05:00.
  EXPECT_EQ(reports[6].bytes, (std::vector<uint8_t>{0x82, 0x02, 1, 0x00, 0x05, 0x00, 1205 & 0xFF, 1205 >> 8}));

  // The pushed frames are the sectors' samples, unity matrix.
  const std::vector<int16_t> heard = queued_cd_frames();
  // The oldest queued sector is file sector 150. Entry 2 * 5 is the left sample of its frame 5,
  // the negative peak; the reports carry its magnitude.
  EXPECT_EQ(heard[2 * 5], -1150);
  EXPECT_EQ(heard[2 * 6], 100 + 6 % 7);
  EXPECT_EQ(heard[2 * 6 + 1], -100);
}

TEST_F(CdromAudioCdda, WithoutAutopausePlaybackRunsIntoTheNextAudioTrack) {
  cdrom_audio_cdda_play(2, 225);
  // Five sectors from LBA 225 to 229, then track 3's pregap of 150 and its 30 sectors: 185 in all.
  for (int i = 0; i < 5 + 180; i++) sector_time();  // the rest of track 2, all of track 3's file
  EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, 185u);
  EXPECT_EQ(cdrom_audio_state()->cdda_playing, 0);
  ASSERT_EQ(g_answers.size(), 1u);  // no reports asked: only the INT4 at the disc's end
  EXPECT_EQ(g_answers[0].irq, 4);
  // One more period after the end must play nothing further.
  sector_time();
  EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, 185u);
}

TEST_F(CdromAudioCdda, NoReportWhileAnInterruptIsUnacknowledged) {
  drive_.mode_reg = 0x04;
  cdrom_audio_cdda_play(2, 170);
  drive_.irq_flag = 3;
  // Calls the advance directly because sector_time would clear irq_flag. LBAs 170, 180 and 190 are
  // all report points here, and each is passed over while playback goes on.
  for (int i = 0; i < 30; i++) cdrom_audio_cdda_advance(&drive_, CDROM_AUDIO_CDDA_PERIOD);
  EXPECT_TRUE(g_answers.empty());
  EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, 30u);
}

TEST_F(CdromAudioCdda, MutedSectorsPushSilenceAndReportTheUnmutedPeak) {
  drive_.mode_reg = 0x04;
  drive_.muted = 1;
  cdrom_audio_cdda_play(2, 170);
  sector_time();
  const std::vector<int16_t> heard = queued_cd_frames();
  ASSERT_EQ(heard.size(), 2u * 588);
  for (int16_t v : heard) ASSERT_EQ(v, 0);
  ASSERT_EQ(g_answers.size(), 1u);
  // The peak is taken from the disc's samples before muting, so it is still 1150 although every
  // queued frame is zero.
  EXPECT_EQ(g_answers[0].bytes[6], 1150 & 0xFF);
  EXPECT_EQ(g_answers[0].bytes[7], 1150 >> 8);
}

TEST_F(CdromAudioCdda, VolumeMatrixAppliesToCdda) {
  cdrom_audio_set_volume(0x80, 0x80, 0, 0);  // left to both sides
  cdrom_audio_cdda_play(2, 170);
  sector_time();
  const std::vector<int16_t> heard = queued_cd_frames();
  // The track's own right samples are a constant -100, unlike its left ones, so equal sides can
  // only come from the matrix.
  for (int i = 0; i < 588; i++) ASSERT_EQ(heard[2 * (size_t)i + 1], heard[2 * (size_t)i]) << i;
}

TEST_F(CdromAudioCdda, ABacklogOfTwentySectorsPlaysSixteenAndDropsTheRest) {
  cdrom_audio_cdda_play(2, 170);
  // One call brings twenty periods at once. Sixteen sectors are played, from LBA 170 to 185, and
  // the delay restarts at a full period, so the other four are neither owed nor skipped over on
  // the disc.
  cdrom_audio_cdda_advance(&drive_, 20u * CDROM_AUDIO_CDDA_PERIOD);
  EXPECT_EQ(s_spu.cd_push_frames, 16u * 588);
  EXPECT_EQ(cdrom_audio_state()->cdda_delay, CDROM_AUDIO_CDDA_PERIOD);
  EXPECT_EQ(cdrom_audio_state()->cdda_lba, 186);
}

TEST_F(CdromAudioCdda, UnreadableSectorsPlayAsSilenceAndNoImageEndsAtOnce) {
  cdrom_audio_cdda_play(3, 5000);  // beyond the image: reads fail, the track has ended
  sector_time();
  EXPECT_EQ(s_spu.cd_push_frames, 588u);
  for (int16_t v : queued_cd_frames()) ASSERT_EQ(v, 0);
  EXPECT_EQ(cdrom_audio_state()->cdda_playing, 0);
  // Drops the answers of the first half, so the count below covers only the drive without an
  // image.
  g_answers.clear();
  CdromAudioDrive none{nullptr, 0, 0, 0, 0x80, record_answer, nullptr};
  cdrom_audio_cdda_play(2, 170);
  // Only the advance is called, so the INT4 has to come from it directly. Its byte is status 0x80
  // with the playing bit removed, 0x00.
  cdrom_audio_cdda_advance(&none, CDROM_AUDIO_CDDA_PERIOD);
  EXPECT_EQ(cdrom_audio_state()->cdda_playing, 0);
  ASSERT_EQ(g_answers.size(), 1u);
  EXPECT_EQ(g_answers[0].irq, 4);
  EXPECT_EQ(g_answers[0].bytes, std::vector<uint8_t>{0x00});
}

}  // namespace

// XA-ADPCM audio of the CD-ROM drive: which sectors of the read stream are
// audio, their 4-bit ADPCM decoding with the four XA filters, the linear
// resampler to 44,100 Hz, the drive's volume matrix and the push into the
// SPU's CD-audio ring; also the state record shared with CD-DA playback and
// the XA end-of-file rule. The drive's read stream calls in here.
//
// [SECTION] State and volume matrix
// [SECTION] Decision and end of file
// [SECTION] Decoding
// [SECTION] Resampling and pushing
#include <cstring>

#include "psx-runtime/cdrom/cdrom_audio_internal.h"
#include "psx-runtime/devices/spu.h"

CdromAudioState s_cd_audio;

namespace {

// Sector layout (raw Mode 2): header mode byte, subheader, sound groups.
constexpr int kHeaderMode = 15, kSubFile = 16, kSubChannel = 17, kSubSubmode = 18, kSubCoding = 19;
constexpr int kSoundData = 24, kGroups = 18, kGroupBytes = 128, kGroupParams = 4, kGroupSamples = 16;
constexpr int kUnitSamples = 28;
constexpr uint8_t kSubmodeAudio = 0x04, kSubmodeRealTime = 0x40, kSubmodeEndOfFile = 0x80;
constexpr uint8_t kModeAutoPause = 0x02, kModeFilter = 0x08, kModeXa = 0x40;

// XA prediction filters, indexed by the unit's filter number (bits 4..5).
constexpr int32_t kXaK0[4] = {0, 60, 115, 98};
constexpr int32_t kXaK1[4] = {0, 0, -52, -55};
// Sample rates of coding bits 2..3 (values 2 and 3 are reserved).
constexpr uint32_t kXaRates[2] = {37800, 18900};
constexpr uint32_t kOutRate = 44100;

constexpr int32_t kSilentRun = 64;  // silent frames worth an audio-trace note

}  // namespace

// =============================================================================
// [SECTION] State and volume matrix
// =============================================================================

namespace {
CdromAudioTraceFn s_trace_hook;
}  // namespace

void cdrom_audio_trace_note(CdromAudioNote note, int32_t lba, uint32_t a, uint32_t b) {
  if (s_trace_hook) s_trace_hook(note, lba, a, b);
}

extern "C" void cdrom_audio_set_trace(CdromAudioTraceFn fn) { s_trace_hook = fn; }

extern "C" void cdrom_audio_xa_reset_stream(void) {
  CdromAudioState& s = s_cd_audio;
  s.xa_hist_l[0] = s.xa_hist_l[1] = s.xa_hist_r[0] = s.xa_hist_r[1] = 0;
  s.xa_stream_file = s.xa_stream_channel = s.xa_stream_coding = 0xFF;
  s.xa_stream_active = 0;
}

extern "C" void cdrom_audio_init(void) {
  std::memset(&s_cd_audio, 0, sizeof s_cd_audio);
  cdrom_audio_xa_reset_stream();
  cdrom_audio_set_volume(0x80, 0, 0, 0x80);
}

extern "C" CdromAudioState* cdrom_audio_state(void) { return &s_cd_audio; }

extern "C" int cdrom_xa_stream_active(void) { return s_cd_audio.xa_stream_active; }

extern "C" void cdrom_audio_set_volume(uint8_t left_to_left, uint8_t left_to_right, uint8_t right_to_left,
                                       uint8_t right_to_right) {
  uint8_t* v = s_cd_audio.cd_decode_vol;
  v[0] = left_to_left;
  v[1] = left_to_right;
  v[2] = right_to_left;
  v[3] = right_to_right;
}

extern "C" void cdrom_audio_apply_volume(int16_t* frames, int32_t count) {
  const uint8_t* v = s_cd_audio.cd_decode_vol;
  if (!frames || (v[0] == 0x80 && v[1] == 0 && v[2] == 0 && v[3] == 0x80)) return;
  const int32_t ll = v[0], lr = v[1], rl = v[2], rr = v[3];
  for (int32_t i = 0; i < count; i++) {
    const int32_t l = frames[2 * i], r = frames[2 * i + 1];
    frames[2 * i] = cdrom_audio_clamp16(((l * ll) >> 7) + ((r * rl) >> 7));
    frames[2 * i + 1] = cdrom_audio_clamp16(((l * lr) >> 7) + ((r * rr) >> 7));
  }
}

// =============================================================================
// [SECTION] Decision and end of file
// =============================================================================

namespace {

bool filter_matches(const uint8_t* raw, uint8_t mode_reg, uint8_t filter_file, uint8_t filter_channel) {
  return !(mode_reg & kModeFilter) || (raw[kSubFile] == filter_file && raw[kSubChannel] == filter_channel);
}

}  // namespace

extern "C" int cdrom_audio_xa_decision(const uint8_t* raw, uint8_t mode_reg, uint8_t muted, uint8_t filter_file,
                                       uint8_t filter_channel) {
  if (!raw || raw[kHeaderMode] != 2 || !(mode_reg & kModeXa) || muted) return CDROM_XA_NOT_AUDIO;
  const uint8_t submode = raw[kSubSubmode];
  if ((submode & (kSubmodeAudio | kSubmodeRealTime)) != (kSubmodeAudio | kSubmodeRealTime)) return CDROM_XA_NOT_AUDIO;
  if (!filter_matches(raw, mode_reg, filter_file, filter_channel)) return CDROM_XA_NOT_AUDIO;
  const uint8_t coding = raw[kSubCoding];
  if (((coding >> 2) & 3) > 1 || ((coding >> 4) & 3) != 0) {
    cdrom_audio_trace_note(kNoteXaBadCoding, -1, raw[kSubFile] | (uint32_t)raw[kSubChannel] << 8, coding);
    return CDROM_XA_BAD_CODING;
  }
  return CDROM_XA_DECODE;
}

extern "C" int cdrom_audio_xa_end_of_file(const uint8_t* raw, uint8_t mode_reg, uint8_t filter_file,
                                          uint8_t filter_channel) {
  if (!raw || raw[kHeaderMode] != 2) return 0;
  if ((raw[kSubSubmode] & (kSubmodeEndOfFile | kSubmodeAudio)) != (kSubmodeEndOfFile | kSubmodeAudio)) return 0;
  if (!filter_matches(raw, mode_reg, filter_file, filter_channel)) return 0;
  s_cd_audio.xa_data_end_pending = 1;
  return (mode_reg & kModeAutoPause) ? 1 : 0;
}

// =============================================================================
// [SECTION] Decoding
// =============================================================================

namespace {

// Decodes the 28 samples of one sound unit of a group onto a channel history
// (h[0] last, h[1] second-to-last), writing every step-th int16 of out.
void decode_unit(const uint8_t* group, int unit, int32_t* h, int16_t* out, int step) {
  const uint8_t param = group[kGroupParams + unit];
  const int filter = (param >> 4) & 3;
  const int range = param & 15;
  const int shift = range > 12 ? 0 : 12 - range;
  const int32_t k0 = kXaK0[filter], k1 = kXaK1[filter];
  const int byte = unit >> 1, nibble_shift = (unit & 1) * 4;
  int32_t h1 = h[0], h2 = h[1];
  for (int k = 0; k < kUnitSamples; k++) {
    const int32_t nibble = (int32_t)((uint32_t)(group[kGroupSamples + 4 * k + byte] >> nibble_shift) << 28) >> 28;
    const int32_t s = cdrom_audio_clamp16(nibble * (1 << shift) + ((h1 * k0 + h2 * k1 + 32) >> 6));
    h2 = h1;
    h1 = s;
    out[k * step] = (int16_t)s;
  }
  h[0] = h1;
  h[1] = h2;
}

}  // namespace

extern "C" int32_t cdrom_audio_xa_decode(const uint8_t* raw, int16_t* out) {
  CdromAudioState& s = s_cd_audio;
  const uint8_t file = raw[kSubFile], channel = raw[kSubChannel], coding = raw[kSubCoding];
  if (!s.xa_stream_active || file != s.xa_stream_file || channel != s.xa_stream_channel ||
      coding != s.xa_stream_coding) {
    s.xa_hist_l[0] = s.xa_hist_l[1] = s.xa_hist_r[0] = s.xa_hist_r[1] = 0;
    s.xa_stream_file = file;
    s.xa_stream_channel = channel;
    s.xa_stream_coding = coding;
    s.xa_stream_active = 1;
  }
  const bool stereo = coding & 1;
  int32_t frames = 0;
  for (int g = 0; g < kGroups; g++) {
    const uint8_t* group = raw + kSoundData + g * kGroupBytes;
    if (stereo) {
      for (int j = 0; j < 4; j++) {
        decode_unit(group, 2 * j, s.xa_hist_l, out + 2 * frames, 2);
        decode_unit(group, 2 * j + 1, s.xa_hist_r, out + 2 * frames + 1, 2);
        frames += kUnitSamples;
      }
    } else {
      for (int unit = 0; unit < 8; unit++) {
        decode_unit(group, unit, s.xa_hist_l, out + 2 * frames, 2);
        for (int k = 0; k < kUnitSamples; k++) out[2 * (frames + k) + 1] = out[2 * (frames + k)];
        frames += kUnitSamples;
      }
    }
  }
  if (!stereo) {
    s.xa_hist_r[0] = s.xa_hist_l[0];
    s.xa_hist_r[1] = s.xa_hist_l[1];
  }
  return frames;
}

// =============================================================================
// [SECTION] Resampling and pushing
// =============================================================================

extern "C" int32_t cdrom_audio_xa_resample(const int16_t* in, int32_t n, uint32_t rate, int16_t* out) {
  if (!in || !out || n < 1 || rate == 0) return 0;
  int64_t phase = 0;
  int32_t i = 0, produced = 0;
  while (i < n && produced < CDROM_AUDIO_XA_MAX_FRAMES) {
    const int32_t next = i + 1 < n ? i + 1 : i;
    for (int ch = 0; ch < 2; ch++) {
      const int64_t a = in[2 * i + ch], b = in[2 * next + ch];
      // (b - a) * phase reaches 65,535 * 44,099: 64-bit products.
      out[2 * produced + ch] = (int16_t)(a + (b - a) * phase / (int64_t)kOutRate);
    }
    produced++;
    phase += rate;
    while (phase >= kOutRate) {
      phase -= kOutRate;
      i++;
    }
  }
  return produced;
}

namespace {

// Reports runs of kSilentRun or more silent frames to the audio trace.
void note_silent_runs(const int16_t* frames, int32_t count, int32_t lba, bool resampled) {
  int32_t start = 0;
  for (int32_t i = 0; i <= count; i++) {
    const bool silent = i < count && frames[2 * i] == 0 && frames[2 * i + 1] == 0;
    if (silent) continue;
    const int32_t run = i - start;
    if (run >= kSilentRun) {
      const uint32_t length = run > 0x3FFF ? 0x3FFF : (uint32_t)run;
      audio_trace_event(AUDIO_EV_XA_ZERO, lba, length | (uint32_t)start << 14 | (resampled ? 1u << 28 : 0u));
    }
    start = i + 1;
  }
}

}  // namespace

extern "C" int32_t cdrom_audio_xa_play(const uint8_t* raw, int32_t lba) {
  static int16_t decoded[CDROM_AUDIO_XA_DECODE_FRAMES * 2];
  static int16_t resampled[CDROM_AUDIO_XA_MAX_FRAMES * 2];
  if (!raw) return 0;
  const int32_t n = cdrom_audio_xa_decode(raw, decoded);
  note_silent_runs(decoded, n, lba, false);
  const int32_t m = cdrom_audio_xa_resample(decoded, n, kXaRates[(raw[kSubCoding] >> 2) & 1], resampled);
  note_silent_runs(resampled, m, lba, true);
  cdrom_audio_apply_volume(resampled, m);
  spu_cd_audio_push(resampled, m);
  cdrom_audio_trace_note(kNoteXaPushed, lba, raw[kSubFile] | (uint32_t)raw[kSubChannel] << 8 | (uint32_t)raw[kSubCoding] << 16,
                         (uint32_t)m);
  return m;
}

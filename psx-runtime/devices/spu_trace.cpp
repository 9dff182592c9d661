// The SPU's diagnostics: the four audio taps (SPU output, CD input, host
// output, dry voice sum) with their statistics and WAV dump, the audio event
// ring, the SPU event ring (key-on, key-off, loop ends, IRQ hits) and the
// state accessors of the debug server. The rings are static storage, so
// appending never allocates; nothing the guest sees depends on them.
//
// [SECTION] Audio taps
// [SECTION] Audio events
// [SECTION] WAV dump
// [SECTION] SPU events and the mixer's hand-over points
// [SECTION] State accessors
#include <cstdio>
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/spu_internal.h"

// A field change that alters a record's size stops the build here; swapping fields of equal size
// would pass unnoticed.
static_assert(sizeof(AudioTraceEvent) == 32, "AudioTraceEvent layout");
static_assert(sizeof(AudioTraceStats) == 168, "AudioTraceStats layout");
static_assert(sizeof(SpuEventRecord) == 32, "SpuEventRecord layout");
static_assert(sizeof(SpuDebugInfo) == 80, "SpuDebugInfo layout");
static_assert(sizeof(SpuGlobalState) == 72, "SpuGlobalState layout");
static_assert(sizeof(SpuVoiceState) == 40, "SpuVoiceState layout");
static_assert(sizeof(SpuShadowInfo) == 192, "SpuShadowInfo layout");

namespace {

// total counts frames since the last init and does not wrap with the ring. Frame k sits at k %
// AUDIO_TAP_FRAMES, and the last AUDIO_TAP_FRAMES frames are the ones still held.
struct AudioTap {
  uint32_t ring[AUDIO_TAP_FRAMES];  // left in the low half, right in the high half
  uint64_t total, nonsilent, loud;
  uint32_t peak;
};

// The rings, zero at start-up (static storage, not part of the image).
struct AudioTrace {
  AudioTap taps[AUDIO_TAP_COUNT];
  AudioTraceEvent events[AUDIO_EVENT_RING];
};
// The counters beside them.
struct AudioTraceCounters {
  uint32_t tap_rate[AUDIO_TAP_COUNT];
  // Also the sequence number of the next event, from which its ring slot follows.
  uint64_t event_count;
  uint32_t noted_frame;
  uint64_t pump_calls, pump_skips, underruns, mute_events, unmute_events;
  uint32_t queue_high, queue_low;  // low: 0xFFFFFFFF while none
};

struct SpuTrace {
  SpuEventRecord events[SPU_EVENT_RING];
  uint64_t count;
  // Interleaved stereo, hence two samples per frame.
  int16_t dry[kSpuShadowTapFrames * 2];
};

AudioTrace s_trace;
// The initialiser is positional, so a field added to or moved in the struct needs the same change
// here, or the 0xFFFFFFFF marker lands on another counter.
AudioTraceCounters s_counters = {{44100, 44100, 44100, 44100}, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFFu};
SpuTrace s_events;

}  // namespace

// =============================================================================
// [SECTION] Audio taps
// =============================================================================

extern "C" void audio_trace_init(void) {
  // Only the counters are cleared. Old samples stay in the ring but are out of reach, since the
  // WAV dump works from total. The tap rates keep their values.
  for (AudioTap& tap : s_trace.taps) tap.total = tap.nonsilent = tap.loud = tap.peak = 0;
  AudioTraceCounters& t = s_counters;
  t.event_count = 0;
  t.noted_frame = 0;
  t.pump_calls = t.pump_skips = t.underruns = t.mute_events = t.unmute_events = 0;
  t.queue_high = 0;
  t.queue_low = 0xFFFFFFFFu;
}

// Appends interleaved stereo frames to one tap and updates its statistics; a bad tap, null frames
// or a count below 1 change nothing.
extern "C" void audio_trace_pcm(uint32_t tap, const int16_t* frames, int32_t count) {
  if (tap >= AUDIO_TAP_COUNT || !frames || count < 1) return;
  AudioTap& t = s_trace.taps[tap];
  for (int32_t i = 0; i < count; i++) {
    const int16_t l = frames[2 * i], r = frames[2 * i + 1];
    // Going through uint16_t stops a negative left sample from sign-extending over the right half:
    // l = -1 and r = 2 pack to 0x0002FFFF.
    t.ring[(t.total + (uint64_t)i) % AUDIO_TAP_FRAMES] = (uint16_t)l | (uint32_t)(uint16_t)r << 16;
    // The negation happens in int, so -32768 becomes 32768, which still fits the unsigned 16 bits;
    // an int16_t could not hold it.
    const uint32_t al = (uint16_t)(l < 0 ? -l : l), ar = (uint16_t)(r < 0 ? -r : r);
    const uint32_t m = al > ar ? al : ar;
    if (m > 0) t.nonsilent++;
    if (m > 256) t.loud++;
    if (m > t.peak) t.peak = m;
  }
  // Advanced once after the loop, because the ring index above adds i to the old total.
  t.total += (uint64_t)count;
}

// The rate only labels the tap for the getter and the WAV header; samples are not resampled. Zero
// is ignored, so a header cannot carry a zero rate through this call.
extern "C" void audio_trace_set_tap_rate(uint32_t tap, uint32_t rate) {
  if (tap < AUDIO_TAP_COUNT && rate != 0) s_counters.tap_rate[tap] = rate;
}

extern "C" uint32_t audio_trace_tap_rate(uint32_t tap) { return tap < AUDIO_TAP_COUNT ? s_counters.tap_rate[tap] : 44100; }

extern "C" uint64_t audio_trace_tap_total(uint32_t tap) { return tap < AUDIO_TAP_COUNT ? s_trace.taps[tap].total : 0; }

// =============================================================================
// [SECTION] Audio events
// =============================================================================

extern "C" void audio_trace_event(uint16_t kind, int32_t a, uint32_t b) {
  AudioTraceCounters& t = s_counters;
  AudioTraceEvent& e = s_trace.events[t.event_count % AUDIO_EVENT_RING];
  e.seq = t.event_count;
  // The output tap's position ties the event to a frame number that audio_trace_dump_wav accepts
  // as its start.
  e.tap0_frames = s_trace.taps[0].total;
  e.frame = t.noted_frame;
  e.kind = kind;
  e.zero = 0;
  e.a = a;
  e.b = b;
  t.event_count++;
  switch (kind) {
    case AUDIO_EV_RENDER:
      t.pump_calls++;
      // For a render event, b is taken as the queue depth. The low mark starts at 0xFFFFFFFF so
      // that the first ordinary depth replaces it.
      if (b > t.queue_high) t.queue_high = b;
      if (b < t.queue_low) t.queue_low = b;
      break;
    case AUDIO_EV_SKIP: t.pump_skips++; break;
    case AUDIO_EV_UNDERRUN: t.underruns++; break;
    case AUDIO_EV_MUTE: t.mute_events++; break;
    case AUDIO_EV_UNMUTE: t.unmute_events++; break;
    // Other kinds, such as register writes and CD pushes, take a ring slot and a sequence number
    // but have no counter of their own.
    default: break;
  }
}

extern "C" void audio_trace_note_frame(uint32_t frame) { s_counters.noted_frame = frame; }

extern "C" void audio_trace_get_stats(AudioTraceStats* out) {
  if (!out) return;
  const AudioTraceCounters& t = s_counters;
  std::memset(out, 0, sizeof *out);
  for (int i = 0; i < AUDIO_TAP_COUNT; i++) {
    const AudioTap& tap = s_trace.taps[i];
    out->tap_total[i] = tap.total;
    out->tap_nonsilent[i] = tap.nonsilent;
    out->tap_loud[i] = tap.loud;
    out->tap_peak[i] = tap.peak;
  }
  out->pump_calls = t.pump_calls;
  out->pump_skips = t.pump_skips;
  out->underruns = t.underruns;
  out->queue_high_water = t.queue_high;
  // The marker for "none yet" is reported as 0, so a reader needs pump_calls to tell an empty
  // queue from no render at all.
  out->queue_low_water = t.queue_low == 0xFFFFFFFFu ? 0 : t.queue_low;
  out->mute_events = t.mute_events;
  out->unmute_events = t.unmute_events;
  out->events_total = t.event_count;
}

extern "C" uint64_t audio_trace_events_total(void) { return s_counters.event_count; }

// Copies the newest k events in order from oldest to newest and returns k. With 10 events logged
// and n = 4, out receives sequence numbers 6, 7, 8 and 9.
extern "C" uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t n) {
  if (!out || n == 0) return 0;
  const uint64_t total = s_counters.event_count;
  uint64_t k = n < total ? n : total;
  if (k > AUDIO_EVENT_RING) k = AUDIO_EVENT_RING;
  for (uint64_t i = 0; i < k; i++) out[i] = s_trace.events[(total - k + i) % AUDIO_EVENT_RING];
  return (uint32_t)k;
}

// =============================================================================
// [SECTION] WAV dump
// =============================================================================

namespace {

// Writes the low byte first whatever the host's byte order: 44100 is 0xAC44 and goes out as 44 AC
// 00 00.
void put_le(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

// Writes part of a tap as a 16-bit stereo WAV file and returns the number of frames written, or -1
// on failure. start is an absolute frame number, negative for the oldest kept frame; a count below
// 1 means everything up to the newest.
extern "C" int64_t audio_trace_dump_wav(uint32_t tap, const char* path, int64_t start, int64_t count) {
  if (tap >= AUDIO_TAP_COUNT || !path || !path[0]) return -1;
  const AudioTap& t = s_trace.taps[tap];
  const uint64_t total = t.total;
  if (total == 0) return -1;
  const uint64_t kept = total < (uint64_t)AUDIO_TAP_FRAMES ? total : (uint64_t)AUDIO_TAP_FRAMES;
  const uint64_t oldest = total - kept;
  uint64_t first;
  if (start < 0) {
    first = oldest;
  } else {
    // A start that has already been overwritten moves up to the oldest kept frame. With 100 frames
    // lost, a start of 0 becomes 100.
    first = (uint64_t)start > oldest ? (uint64_t)start : oldest;
    // Refused before the file is opened, so an existing file at that path is not truncated.
    if (first >= total) return -1;
  }
  const uint64_t available = total - first;
  // The sign test comes first because a negative count cast to unsigned would look enormous.
  uint64_t n = count >= 1 && (uint64_t)count <= available ? (uint64_t)count : available;
  if (n > AUDIO_TAP_FRAMES) n = AUDIO_TAP_FRAMES;

  std::FILE* f = std::fopen(path, "wb");
  if (!f) return -1;
  const uint32_t rate = s_counters.tap_rate[tap];
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus 4 bytes per
  // frame.
  put_le(h + 4, (uint32_t)(n * 4 + 36), 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_le(h + 16, 16, 4);
  put_le(h + 20, 1, 2);  // PCM
  put_le(h + 22, 2, 2);  // stereo
  put_le(h + 24, rate, 4);
  // Bytes per second at 4 bytes per frame, so 44100 gives 176400.
  put_le(h + 28, rate * 4, 4);
  put_le(h + 32, 4, 2);
  put_le(h + 34, 16, 2);
  std::memcpy(h + 36, "data", 4);
  put_le(h + 40, (uint32_t)(n * 4), 4);
  bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;
  // The ring holds little-endian frames already (left low, right high).
  const uint64_t pos = first % AUDIO_TAP_FRAMES;
  // The range may cross the ring's end. The first write runs at most to that end, and a second one
  // takes the remainder from slot 0.
  const uint64_t piece = n < AUDIO_TAP_FRAMES - pos ? n : AUDIO_TAP_FRAMES - pos;
  ok = ok && std::fwrite(t.ring + pos, 4, piece, f) == piece;
  if (n > piece) ok = ok && std::fwrite(t.ring, 4, n - piece, f) == n - piece;
  // fclose stands on the left so that it runs even after a failed write, and its result counts
  // because buffered data may fail only at this flush.
  ok = std::fclose(f) == 0 && ok;
  return ok ? (int64_t)n : -1;
}

// =============================================================================
// [SECTION] SPU events and the mixer's hand-over points
// =============================================================================

void spu_trace_reset(void) {
  // Restarts the SPU event ring and the shadow mixer's tap and verifier; the audio taps and audio
  // events are left to audio_trace_init.
  s_events.count = 0;
  spu_shadow_tap_clear();
  spu_shadow_reset();
}

void spu_trace_voice_event(SpuEventKind kind, int voice, uint32_t address) {
  SpuEventRecord& e = s_events.events[s_events.count % SPU_EVENT_RING];
  const MemoryBusHooks* bus = memory_bus_hooks();
  // The slot may hold an older event, so it is cleared first; IRQ events then show zero pitch,
  // envelope and volume.
  std::memset(&e, 0, sizeof e);
  e.seq = s_events.count;
  // The frame hook is optional; without it events carry frame 0.
  e.frame = bus->frame_count ? bus->frame_count() : 0;
  e.kind = kind;
  e.voice = (uint8_t)voice;
  e.address = address;
  // Copies the voice's registers as they stand now, since later writes would change them. The
  // range test guards the register index.
  if (kind != kSpuEvIrq && voice >= 0 && voice < kSpuVoices) {
    const uint16_t* r = s_spu.regs + voice_reg(voice, 0);
    e.pitch = r[kRegVoicePitch];
    e.envelope = r[kRegVoiceAdsrLo] | (uint32_t)r[kRegVoiceAdsrHi] << 16;
    e.volume = r[kRegVoiceVolL] | (uint32_t)r[kRegVoiceVolR] << 16;
  }
  s_events.count++;
}

// Register writes go to the audio event ring, not the SPU event ring, with the address in a and
// the value in b.
void spu_trace_reg_write(uint32_t address, uint16_t value) { audio_trace_event(AUDIO_EV_REG, (int32_t)address, value); }

void spu_trace_cd_push(const int16_t* frames, int32_t count, uint32_t queued) {
  audio_trace_pcm(1, frames, count);
  // Only the low 32 bits of the cycle count fit in a, so readers must treat it as unsigned and
  // allow for wrap-around.
  audio_trace_event(AUDIO_EV_CD_PUSH, (int32_t)(uint32_t)psx_get_cycle_count(), queued);
}

int16_t* spu_trace_dry_buffer(void) { return s_events.dry; }

// The shadow mixer runs first because it may replace the frames; tap 0 then records what is really
// put out.
void spu_trace_render(int16_t* frames, int32_t count, bool enabled) {
  spu_shadow_process(frames, count);
  audio_trace_pcm(0, frames, count);
  if (!enabled) return;
  // The dry buffer holds no more than kSpuShadowTapFrames frames, so a longer render is completed
  // with silence below.
  const int32_t kept = count < kSpuShadowTapFrames ? count : kSpuShadowTapFrames;
  audio_trace_pcm(3, s_events.dry, kept);
  static const int16_t silence[2 * 256] = {};
  // Padding makes tap 3 advance by count, as tap 0 does. With 600 frames left it appends 256, 256
  // and 88.
  for (int32_t left = count - kept; left > 0; left -= 256) audio_trace_pcm(3, silence, left < 256 ? left : 256);
}

extern "C" uint64_t spu_event_total(void) { return s_events.count; }

// Selects and orders records like audio_trace_events_get: the newest k, oldest first.
extern "C" uint32_t spu_event_get(SpuEventRecord* out, uint32_t n) {
  if (!out || n == 0) return 0;
  const uint64_t total = s_events.count;
  uint64_t k = n < total ? n : total;
  if (k > SPU_EVENT_RING) k = SPU_EVENT_RING;
  for (uint64_t i = 0; i < k; i++) out[i] = s_events.events[(total - k + i) % SPU_EVENT_RING];
  return (uint32_t)k;
}

// Sequence numbers start again from 0, and unlike spu_trace_reset this leaves the shadow mixer
// alone.
extern "C" void spu_event_reset(void) { s_events.count = 0; }

// =============================================================================
// [SECTION] State accessors
// =============================================================================

namespace {

uint32_t active_mask() {
  uint32_t mask = 0;
  for (int n = 0; n < kSpuVoices; n++)
    if (s_spu.voices[n].active) mask |= 1u << n;
  return mask;
}

}  // namespace

extern "C" void spu_debug_info(SpuDebugInfo* out) {
  if (!out) return;
  const SpuState& s = s_spu;
  std::memset(out, 0, sizeof *out);
  out->control = s.regs[kRegControl];
  out->active_mask = active_mask();
  // Reports the volume after any sweep, not the raw register, halved to the scale of the half
  // volumes.
  out->main_vol_half_l = (int16_t)(spu_volume_in_effect(s.regs[kRegMainVolL], s.sweep_main_env[0]) >> 1);
  out->main_vol_half_r = (int16_t)(spu_volume_in_effect(s.regs[kRegMainVolR], s.sweep_main_env[1]) >> 1);
  out->cd_vol_l = (int16_t)s.regs[kRegCdVolL];
  out->cd_vol_r = (int16_t)s.regs[kRegCdVolR];
  out->key_on_count = s.key_on_count;
  out->render_frames = s.render_frames;
  out->nonzero_frames = s.nonzero_frames;
  out->last_peak = s.last_peak;
  out->peak = s.peak;
  out->cd_queued = s.cd_frame_count;
  out->cd_pushed = s.cd_push_frames;
  out->cd_overflowed = s.cd_overflow_frames;
  out->cd_underflowed = s.cd_underflow_frames;
}

extern "C" void spu_get_global_state(SpuGlobalState* out) {
  if (!out) return;
  const SpuState& s = s_spu;
  std::memset(out, 0, sizeof *out);
  out->control = s.regs[kRegControl];
  out->main_vol_l = s.regs[kRegMainVolL];
  out->main_vol_r = s.regs[kRegMainVolR];
  // One bit per voice, so the 24 low bits are kept.
  out->kon_latch = s.kon_latch & 0xFFFFFF;
  out->koff_latch = s.koff_latch & 0xFFFFFF;
  // The high register is widened to uint32_t before the shift; as a promoted int, a set top bit
  // would sign-extend into the upper 32 bits, where the noise mask goes.
  const uint64_t pmod = s.regs[kRegPitchModLo] | (uint32_t)s.regs[kRegPitchModHi] << 16;
  const uint64_t noise = s.regs[kRegNoiseLo] | (uint32_t)s.regs[kRegNoiseHi] << 16;
  out->pmod_noise = pmod | noise << 32;
  out->reverb_on = s.regs[kRegReverbOnLo] | (uint32_t)s.regs[kRegReverbOnHi] << 16;
  out->endx = s.endx_latch & 0xFFFFFF;
  out->active_mask = active_mask();
  out->irq_flag = s.irq_flag;
  out->reverb_master = (s.regs[kRegControl] & kCtrlReverbEnable) ? 1 : 0;
  // Address registers count 8-byte units, so 0x200 is reported as byte address 0x1000.
  out->irq_address = (uint32_t)s.regs[kRegIrqAddr] * 8;
  out->reverb_base = (uint32_t)s.regs[kRegReverbBase] * 8;
  out->reverb_current = s.rev_cur;
  out->capture_pos = s.capture_pos;
  out->noise_level = s.noise_lfsr;
  for (int n = 0; n < kSpuVoices; n++) {
    // Bit 15 of a volume register selects sweep mode, and the masks collect it with bit n for
    // voice n.
    if (s.regs[voice_reg(n, kRegVoiceVolL)] & 0x8000) out->sweep_mask_l |= 1u << n;
    if (s.regs[voice_reg(n, kRegVoiceVolR)] & 0x8000) out->sweep_mask_r |= 1u << n;
  }
  // Bit 0 stands for the left main volume, bit 1 for the right.
  out->main_sweep_modes = ((s.regs[kRegMainVolL] >> 15) & 1) | ((s.regs[kRegMainVolR] >> 15) & 1) << 1;
}

extern "C" void spu_get_voice_state(int v, SpuVoiceState* out) {
  if (!out) return;
  // Cleared before the voice number is checked, so an out-of-range voice yields an all-zero record
  // and not stale data.
  std::memset(out, 0, sizeof *out);
  if (v < 0 || v >= kSpuVoices) return;
  const SpuState& s = s_spu;
  const SpuVoice& voice = s.voices[v];
  const uint16_t* r = s.regs + voice_reg(v, 0);
  out->active = voice.active;
  out->vol_l = r[kRegVoiceVolL];
  out->vol_r = r[kRegVoiceVolR];
  out->pitch = r[kRegVoicePitch];
  out->start = r[kRegVoiceStart];
  out->adsr = r[kRegVoiceAdsrLo] | (uint32_t)r[kRegVoiceAdsrHi] << 16;
  out->repeat = r[kRegVoiceRepeat];
  out->current_addr = voice.current_addr;
  out->repeat_addr = voice.repeat_addr;
  out->block_flags = voice.block_flags;
  out->sample_index = (uint8_t)voice.sample_index;
  out->pitch_counter_low = (uint16_t)voice.pitch_counter;
  out->env_level = (uint16_t)voice.env_level;
  out->env_phase = voice.env_phase;
  // The raw registers are reported above; these two combine them with the voice's sweep envelope.
  out->vol_effect_l = spu_volume_in_effect(r[kRegVoiceVolL], s.sweep_voice_env[v][0]);
  out->vol_effect_r = spu_volume_in_effect(r[kRegVoiceVolR], s.sweep_voice_env[v][1]);
}

// Copies straight from SPU RAM without spu_irq_check, so peeking cannot raise the guest's address
// interrupt. Returns the bytes copied, cut at the end of RAM: 64 bytes asked for 16 before the end
// gives 16.
extern "C" uint32_t spu_ram_peek(uint32_t addr, uint8_t* out, uint32_t len) {
  if (!out || addr > SPU_RAM_BYTES - 1) return 0;
  // The address test above keeps this subtraction from wrapping, and comparing with the remainder
  // avoids an overflow in addr + len.
  const uint32_t n = len < SPU_RAM_BYTES - addr ? len : SPU_RAM_BYTES - addr;
  std::memcpy(out, s_spu.ram + addr, n);
  return n;
}

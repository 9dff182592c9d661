// Shared by the SPU's source files (spu_*.cpp) and its tests: the state
// record, the register indexes, the hardware tables and the steps one file
// offers another. Nothing outside the SPU module includes it except tests.
#pragma once

#include <cstdint>

#include "psx-runtime/devices/spu.h"

// ---- Register file ---------------------------------------------------------

constexpr uint32_t kSpuBase = 0x1F801C00u;
constexpr int kSpuVoices = 24;
constexpr int kSpuBlockSamples = 28;

// Word indexes into the register file (address - 0x1F801C00) / 2.
enum SpuReg : uint32_t {
  kRegVoiceVolL = 0, kRegVoiceVolR = 1, kRegVoicePitch = 2, kRegVoiceStart = 3,
  kRegVoiceAdsrLo = 4, kRegVoiceAdsrHi = 5, kRegVoiceEnvLevel = 6, kRegVoiceRepeat = 7,
  kRegMainVolL = 0xC0, kRegMainVolR = 0xC1,
  kRegReverbVolL = 0xC2, kRegReverbVolR = 0xC3,
  kRegKeyOnLo = 0xC4, kRegKeyOnHi = 0xC5, kRegKeyOffLo = 0xC6, kRegKeyOffHi = 0xC7,
  kRegPitchModLo = 0xC8, kRegPitchModHi = 0xC9,
  kRegNoiseLo = 0xCA, kRegNoiseHi = 0xCB,
  kRegReverbOnLo = 0xCC, kRegReverbOnHi = 0xCD,
  kRegEndxLo = 0xCE, kRegEndxHi = 0xCF,
  kRegReverbBase = 0xD1, kRegIrqAddr = 0xD2, kRegTransferAddr = 0xD3, kRegTransferData = 0xD4,
  kRegControl = 0xD5, kRegTransferControl = 0xD6, kRegStatus = 0xD7,
  kRegCdVolL = 0xD8, kRegCdVolR = 0xD9,
  kRegCurMainVolL = 0xDC, kRegCurMainVolR = 0xDD,
};
constexpr uint32_t voice_reg(int v, uint32_t r) { return (uint32_t)v * 8u + r; }

// Control register bits.
constexpr uint16_t kCtrlEnable = 0x8000, kCtrlReverbEnable = 0x80, kCtrlIrqEnable = 0x40, kCtrlCdReverb = 0x04, kCtrlCdEnable = 0x01;

// ---- State -----------------------------------------------------------------

enum SpuEnvPhase : uint8_t { kEnvAttack = 0, kEnvDecay = 1, kEnvSustain = 2, kEnvRelease = 3 };

struct SpuVoice {
  int32_t active;
  uint32_t current_addr;  // next ADPCM block
  uint32_t repeat_addr;   // where a block with the end flag jumps
  // decoded[0..2]: samples 25..27 of the previous block (the history);
  // decoded[3..30]: the current block's 28 samples. Sample n of the block is
  // decoded[n + 3], so the four interpolation taps n-3..n are contiguous.
  int16_t decoded[3 + kSpuBlockSamples];
  int32_t sample_index;   // 0..28; 28: decode the next block first
  uint32_t pitch_counter; // 12 fraction bits
  int16_t adpcm_s1, adpcm_s2;  // newest and previous decoded sample
  uint8_t block_flags;
  int16_t env_level;
  int32_t env_counter;
  uint8_t env_phase;
};

struct SpuState {
  uint8_t ram[SPU_RAM_BYTES];
  uint16_t regs[256];  // 0x1F801C00..0x1F801DFF
  SpuVoice voices[kSpuVoices];
  SpuSweep sweep_voice_env[kSpuVoices][2];
  SpuSweep sweep_main_env[2];
  uint32_t transfer_addr;
  uint32_t key_on_count;
  uint64_t render_frames, nonzero_frames;
  uint32_t last_peak, peak;
  uint32_t endx_latch, kon_latch, koff_latch;
  uint8_t irq_flag;
  uint16_t noise_lfsr;
  int32_t noise_timer;
  // Reverb unit state (kept and saved here; the unit itself is spu_reverb.cpp).
  uint32_t rev_cur;
  uint8_t rev_phase;
  int32_t rev_in_hold_l, rev_in_hold_r, rev_out_l, rev_out_r;
  uint32_t capture_pos;
  // CD-audio ring: left in the low 16 bits, right in the high 16 bits.
  uint32_t cd_ring[SPU_CD_RING_FRAMES];
  uint32_t cd_read_pos, cd_write_pos, cd_frame_count;
  uint32_t cd_ring_used;  // slots [0, used) may be non-zero; the rest are zero
  uint64_t cd_push_frames, cd_overflow_frames, cd_underflow_frames;
  // Audio pump: guest cycle of the last pump, carried cycles, sink, buffer.
  uint64_t pump_last_cycle;
  uint64_t pump_carry;
  SpuAudioSink pump_sink;
  int16_t pump_buf[SPU_PUMP_MAX_FRAMES * 2];
  uint8_t* digest_scratch;  // snapshot buffer of the part digests, made on first use
};

extern SpuState s_spu;

// ---- Hardware tables (spu_tables.cpp) ----------------------------------------

extern const int16_t spu_gauss_table[512];
extern const int32_t spu_adpcm_c0[5];
extern const int32_t spu_adpcm_c1[5];

// ---- Steps shared between the files ------------------------------------------

inline int16_t spu_clamp16(int32_t v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// The volume in effect of a volume register: its sweep level in sweep mode
// (bit 15), else the register value times 2.
inline int16_t spu_volume_in_effect(uint16_t reg, const SpuSweep& sweep) {
  return (reg & 0x8000) ? sweep.level : (int16_t)(uint16_t)(reg << 1);
}

// Decodes one 16-byte ADPCM block into out[28], advancing the predictor pair
// (s1 newest, s2 previous); returns the block's flag byte.
uint8_t spu_adpcm_decode_block(const uint8_t block[16], int16_t* s1, int16_t* s2, int16_t out[28]);

// One envelope step of a voice (after its sample was taken with the old level).
void spu_envelope_step(SpuVoice& v, uint16_t adsr_lo, uint16_t adsr_hi);

// The IRQ-address check of an SPU RAM access covering bytes first..last.
void spu_irq_check(uint32_t first, uint32_t last);

// Key-on and key-off of the voices whose bits are set (bit 0 = voice base).
void spu_key_on(uint32_t bits, int base);
void spu_key_off(uint32_t bits, int base);

// Data port write and the CD-ring frame of one rendered frame.
void spu_port_write(uint16_t value);
uint32_t spu_cd_take_frame(uint16_t control);
// The four capture writes of one rendered frame.
void spu_capture_write(int16_t cd_l, int16_t cd_r, int16_t voice1, int16_t voice3);

// ---- Reverb unit (spu_reverb.cpp) --------------------------------------------
// One call per rendered frame with the frame's reverb input sums; gives the
// frame's reverb output (half rate, interpolated between steps).
void spu_reverb_frame(int32_t in_l, int32_t in_r, uint16_t control, int32_t* out_l, int32_t* out_r);
// One step of the unit on clamped inputs; enable is control bit 7.
void reverb_step(int32_t in_l, int32_t in_r, int enable);

// ---- Shadow tap (spu_shadow.cpp) ----------------------------------------------
// What the mixer records per frame for the shadow mixer: the first
// kSpuShadowTapFrames frames of each render call, while the shadow mixer is on.
constexpr int kSpuShadowTapFrames = 2048;
struct SpuShadowVoice {
  int16_t s[4];         // samples max(n-1,0), n, min(n,26)+1, min(n,25)+2 of the block
  float frac;           // pitch counter / 4096, before the pitch advance
  uint16_t env;         // envelope level before the envelope step
  int16_t vol_half_l, vol_half_r;  // volumes in effect (after the sweep step), halved
  uint8_t active;
};
struct SpuShadowFrame {
  SpuShadowVoice voices[kSpuVoices];
  int16_t main_half_l, main_half_r;
  int32_t enabled;  // control bit 15 in this frame
};
// Starts the records of a render call: null while the shadow mixer is off,
// else min(count, kSpuShadowTapFrames) zeroed records.
SpuShadowFrame* spu_shadow_tap_begin(int32_t count);
// Empties the tap (spu_init).
void spu_shadow_tap_clear(void);
// The records of the last render call and their number.
const SpuShadowFrame* spu_shadow_tap_buffer(void);
int32_t spu_shadow_tap_count(void);
// The verifier: back to unapproved, gain 1, one good window required; and one
// frame of canonical and shadow output (full-scale units) into it: 1 when it
// judged a good window, 2 a bad one, 0 when it judged none.
void shadow_verifier_init(void);
int shadow_verifier_judge(float canon_l, float canon_r, float shadow_l, float shadow_r);

// ---- Diagnostics (spu_trace.cpp) ------------------------------------------------
// SPU events, register-write and CD-push audio events, the audio taps.
enum SpuEventKind : uint8_t { kSpuEvKeyOn = 1, kSpuEvKeyOff = 2, kSpuEvEndStop = 3, kSpuEvEndLoop = 4, kSpuEvIrq = 5 };
void spu_trace_reset(void);
void spu_trace_voice_event(SpuEventKind kind, int voice, uint32_t address);
void spu_trace_reg_write(uint32_t address, uint16_t value);
void spu_trace_cd_push(const int16_t* frames, int32_t count, uint32_t queued);
// Buffer of tap 3 (the dry voice sum) for the first kSpuShadowTapFrames
// frames of a render call, filled by the mixer.
int16_t* spu_trace_dry_buffer(void);
// After a render call: the shadow mixer, then tap 0, and tap 3 when the SPU
// was enabled.
void spu_trace_render(int16_t* frames, int32_t count, bool enabled);

// The SPU's voice engine and mixer: ADPCM block decoding, block boundaries
// with their loop flags, 4-point interpolation, noise, pitch, and the
// per-frame mix of the 24 voices, CD audio and reverb into 44,100 Hz stereo
// (spu_render, called by the audio pump).
//
// [SECTION] ADPCM
// [SECTION] Voice sample
// [SECTION] Mixing loop
#include <cstring>

#include "psx-runtime/devices/spu_internal.h"

// =============================================================================
// [SECTION] ADPCM
// =============================================================================

uint8_t spu_adpcm_decode_block(const uint8_t block[16], int16_t* s1, int16_t* s2, int16_t out[28]) {
  const uint32_t shift = (block[0] & 0xF) > 12 ? 12 : (block[0] & 0xF);
  // The test is on the whole header byte: 0x4F still gives filter 4, the last entry of the
  // five-entry coefficient tables, and 0x50 and up give filter 0.
  const uint32_t filter = block[0] >= 0x50 ? 0 : block[0] >> 4;  // filters 5..15 act as 0
  const int32_t c0 = spu_adpcm_c0[filter], c1 = spu_adpcm_c1[filter];
  int32_t p1 = *s1, p2 = *s2;
  for (int i = 0; i < kSpuBlockSamples; i++) {
    // The low nibble of a byte comes first: sample 4 is bits 0..3 of block[4], sample 5 its bits
    // 4..7.
    const uint32_t nibble = (block[2 + (i >> 1)] >> ((i & 1) * 4)) & 0xF;
    const int32_t signed_nibble = (int32_t)(nibble << 28) >> 28;
    // Nibble 7 becomes 28672 at shift 0 and 7 at shift 12. The prediction has 6 fraction bits, and
    // the 32 rounds it to nearest.
    int32_t value = ((signed_nibble * 4096) >> shift) + ((c0 * p1 + c1 * p2 + 32) >> 6);
    // The clamped value is also what predicts the following samples, so clipping carries into them
    // and, through s1 and s2, into the next block.
    value = spu_clamp16(value);
    p2 = p1;
    p1 = value;
    out[i] = (int16_t)value;
  }
  *s1 = (int16_t)p1;
  *s2 = (int16_t)p2;
  return block[1];
}

// =============================================================================
// [SECTION] Voice sample
// =============================================================================

namespace {

// Moves an active voice to its next block when the current one is used up.
void block_boundary(int n, SpuVoice& v) {
  // The old block's flags are acted on only now, so a repeat address written while the end block
  // played still counts. Key-on clears the flags, so a first block starts at current_addr.
  if (v.block_flags & 0x01) {  // the block just played was an end block
    v.current_addr = v.repeat_addr;
    if (v.block_flags & 0x02) {
      spu_trace_voice_event(kSpuEvEndLoop, n, v.repeat_addr);
    } else {
      spu_trace_voice_event(kSpuEvEndStop, n, v.repeat_addr);
      // Without the repeat flag the voice is silenced at once. The block at the repeat address is
      // still decoded below, with its IRQ check and flags, but level 0 makes this sample 0 and the
      // envelope step that follows in voice_sample clears active.
      v.env_phase = kEnvRelease;
      v.env_counter = 0;
      v.env_level = 0;
    }
  }
  uint32_t address = v.current_addr;
  // A block has to fit below 0x80000; the last start that does is 0x7FFF0.
  if (address >= 0x7FFF1) address = 0;
  spu_irq_check(address, address + 15);
  // Samples 25..27 must be saved to the front before the decoder overwrites them, or interpolation
  // would break at the block seam.
  std::memcpy(v.decoded, v.decoded + kSpuBlockSamples, 3 * sizeof v.decoded[0]);
  const uint8_t flags = spu_adpcm_decode_block(s_spu.ram + address, &v.adpcm_s1, &v.adpcm_s2, v.decoded + 3);
  if (flags & 0x04) {  // loop start: the repeat address moves here
    v.repeat_addr = address;
    // The register counts in 8-byte units, so the guest reads back 0x202 for a block at 0x1010.
    s_spu.regs[voice_reg(n, kRegVoiceRepeat)] = (uint16_t)(address / 8);
  }
  v.block_flags = flags;
  v.sample_index = 0;
  v.current_addr = (address + 16) & 0x7FFFF;
  if (flags & 0x01) s_spu.endx_latch |= 1u << n;  // visible while the end block plays
}

// What the shadow mixer needs of a voice's sample: the block samples around
// the play position, the position's fraction and the envelope level.
void shadow_record(const SpuVoice& v, SpuShadowVoice& rec) {
  const int n = v.sample_index;
  const int16_t* block = v.decoded + 3;
  rec.s[0] = block[n > 0 ? n - 1 : 0];
  rec.s[1] = block[n];
  // Look-ahead stops at sample 27 because the next block is not decoded yet: at n = 26 and n = 27
  // both s[2] and s[3] are sample 27.
  rec.s[2] = block[(n < 26 ? n : 26) + 1];
  rec.s[3] = block[(n < 25 ? n : 25) + 2];
  rec.frac = (float)v.pitch_counter / 4096.0f;
  rec.env = (uint16_t)v.env_level;
  rec.active = 1;
}

// One sample of an active voice: its enveloped value, then the envelope step
// and the pitch advance. shadow, when given, receives the shadow tap entry.
int32_t voice_sample(int n, SpuVoice& v, bool noise, SpuShadowVoice* shadow) {
  // Done before anything reads the block, so sample_index is 0..27 from here to the pitch advance.
  if (v.sample_index >= kSpuBlockSamples) block_boundary(n, v);
  if (shadow) shadow_record(v, *shadow);
  int32_t raw;
  if (noise) {
    // Noise replaces only the value; the voice still decodes blocks, raises their flags and
    // advances by its pitch.
    raw = (int16_t)s_spu.noise_lfsr;
  } else {
    // The top 8 of the 12 fraction bits choose the table column. At fraction 0 the weights, oldest
    // sample to newest, are g[255], g[511], g[256] and g[0].
    const uint32_t i = (v.pitch_counter >> 4) & 0xFF;
    const int16_t* s = v.decoded + v.sample_index;  // s[0..3] = samples n-3..n
    const int16_t* g = spu_gauss_table;
    raw = (int16_t)((g[255 - i] * s[0] + g[511 - i] * s[1] + g[256 + i] * s[2] + g[i] * s[3]) >> 15);
  }
  // The level is read as unsigned, so it can exceed 0x7FFF and push the result out of 16 bits,
  // hence the clamp. The product itself fits: 32767 * 65535 is below 2^31.
  const int32_t e = spu_clamp16((raw * (int32_t)(uint16_t)v.env_level) >> 15);
  spu_envelope_step(v, s_spu.regs[voice_reg(n, kRegVoiceAdsrLo)], s_spu.regs[voice_reg(n, kRegVoiceAdsrHi)]);
  v.pitch_counter += s_spu.regs[voice_reg(n, kRegVoicePitch)] & 0x3FFF;
  // 0x1000 is one block sample per output frame. The loop stops at the block's end and leaves the
  // rest in the counter: from index 27 and 0x800, pitch 0x2800 gives 0x3000, one step reaches
  // index 28, and 0x2000 is carried into the next block's first advance.
  while (v.pitch_counter >= 0x1000 && v.sample_index < kSpuBlockSamples) {
    v.pitch_counter -= 0x1000;
    v.sample_index++;
  }
  return e;
}

void noise_step(uint16_t control) {
  s_spu.noise_timer -= (int32_t)((control >> 8) & 3) + 4;
  if (s_spu.noise_timer >= 0) return;
  const uint16_t l = s_spu.noise_lfsr;
  // The inverted parity lets the register start from the 0 that spu_init leaves: 0 becomes 1, then
  // 3.
  const uint16_t parity = ((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10) ^ 1) & 1;
  s_spu.noise_lfsr = (uint16_t)((l << 1) | parity);
  const int32_t reload = 0x20000 >> ((control >> 10) & 0xF);
  s_spu.noise_timer += reload;
  // At the shortest reload, 4, one addition may not be enough: 0 - 7 + 4 is -3, and the second
  // gives 1.
  if (s_spu.noise_timer < 0) s_spu.noise_timer += reload;
}

}  // namespace

// =============================================================================
// [SECTION] Mixing loop
// =============================================================================

extern "C" void spu_render(int16_t* frames, int32_t count) {
  if (!frames || count < 1) return;
  SpuState& s = s_spu;
  const uint16_t control = s.regs[kRegControl];
  // Opened before the enable check, so a disabled call leaves zeroed records, with enabled 0.
  SpuShadowFrame* const shadow_tap = spu_shadow_tap_begin(count);
  if (!(control & kCtrlEnable)) {
    // A disabled SPU outputs silence and nothing advances.
    std::memset(frames, 0, (size_t)count * 2 * sizeof frames[0]);
    s.render_frames += (uint64_t)count;
    s.last_peak = 0;
    spu_trace_render(frames, count, false);
    return;
  }
  int16_t* const dry_tap = spu_trace_dry_buffer();
  const uint32_t reverb_on = s.regs[kRegReverbOnLo] | (uint32_t)s.regs[kRegReverbOnHi] << 16;
  const int32_t cd_vol_l = (int16_t)s.regs[kRegCdVolL], cd_vol_r = (int16_t)s.regs[kRegCdVolR];
  bool any_active = false;
  // Taken once per call. While it is false the voice loop is skipped, and the voice volume sweeps
  // stand still with it.
  for (const SpuVoice& v : s.voices) any_active |= v.active != 0;
  uint32_t call_peak = 0;

  for (int32_t f = 0; f < count; f++) {
    // Main volumes are read before their sweep step, voice volumes after theirs; swapping either
    // order shifts a sweep by one frame.
    const int32_t main_l = spu_volume_in_effect(s.regs[kRegMainVolL], s.sweep_main_env[0]);
    const int32_t main_r = spu_volume_in_effect(s.regs[kRegMainVolR], s.sweep_main_env[1]);
    sweep_env_step(&s.sweep_main_env[0], s.regs[kRegMainVolL]);
    sweep_env_step(&s.sweep_main_env[1], s.regs[kRegMainVolR]);
    SpuShadowFrame* const rec = shadow_tap && f < kSpuShadowTapFrames ? &shadow_tap[f] : nullptr;
    if (rec) {
      rec->main_half_l = (int16_t)(main_l >> 1);
      rec->main_half_r = (int16_t)(main_r >> 1);
      rec->enabled = 1;
    }

    int32_t dry_l = 0, dry_r = 0, rev_l = 0, rev_r = 0;
    int32_t e_voice1 = 0, e_voice3 = 0;
    if (any_active) {
      for (int n = 0; n < kSpuVoices; n++) {
        // Sweeps step for inactive voices too, as long as some voice was active when the call
        // began.
        sweep_env_step(&s.sweep_voice_env[n][0], s.regs[voice_reg(n, kRegVoiceVolL)]);
        sweep_env_step(&s.sweep_voice_env[n][1], s.regs[voice_reg(n, kRegVoiceVolR)]);
      }
      const uint32_t noise_on = s.regs[kRegNoiseLo] | (uint32_t)s.regs[kRegNoiseHi] << 16;
      for (int n = 0; n < kSpuVoices; n++) {
        SpuVoice& v = s.voices[n];
        if (!v.active) continue;
        const int32_t e = voice_sample(n, v, (noise_on >> n) & 1, rec ? &rec->voices[n] : nullptr);
        // The capture takes voices 1 and 3 after the envelope but before their volume; an inactive
        // voice gives 0.
        if (n == 1) e_voice1 = e;
        if (n == 3) e_voice3 = e;
        const int32_t vol_l = spu_volume_in_effect(s.regs[voice_reg(n, kRegVoiceVolL)], s.sweep_voice_env[n][0]);
        const int32_t vol_r = spu_volume_in_effect(s.regs[voice_reg(n, kRegVoiceVolR)], s.sweep_voice_env[n][1]);
        if (rec) {
          rec->voices[n].vol_half_l = (int16_t)(vol_l >> 1);
          rec->voices[n].vol_half_r = (int16_t)(vol_r >> 1);
        }
        if (e == 0) continue;
        // A fixed volume register of 0x2000 is in effect 0x4000, so an e of 1000 becomes 500.
        const int32_t l = (vol_l * e) >> 15;
        const int32_t r = (vol_r * e) >> 15;
        dry_l += l;
        dry_r += r;
        if ((reverb_on >> n) & 1) {
          rev_l += l;
          rev_r += r;
        }
      }
    }

    // Copied before CD audio is added, so the tap holds voices alone.
    if (f < kSpuShadowTapFrames) {
      dry_tap[2 * f] = spu_clamp16(dry_l);
      dry_tap[2 * f + 1] = spu_clamp16(dry_r);
    }

    const uint32_t cd = spu_cd_take_frame(control);
    const int16_t cd_l = (int16_t)(cd & 0xFFFF), cd_r = (int16_t)(cd >> 16);
    if (control & kCtrlCdEnable) {
      const int32_t l = (cd_l * cd_vol_l) >> 15, r = (cd_r * cd_vol_r) >> 15;
      dry_l += l;
      dry_r += r;
      if (control & kCtrlCdReverb) {
        rev_l += l;
        rev_r += r;
      }
    }
    // CD samples are captured before the CD volume and whether or not CD audio is enabled in the
    // mix.
    spu_capture_write(cd_l, cd_r, (int16_t)e_voice1, (int16_t)e_voice3);
    // Stepped once, after the voices, so all noise voices of a frame share one value.
    noise_step(control);

    int32_t rev_out_l, rev_out_r;
    spu_reverb_frame(rev_l, rev_r, control, &rev_out_l, &rev_out_r);

    // The sum is limited to 16 bits before the main volume, so a low main volume does not undo
    // clipping.
    int32_t out_l = (spu_clamp16(dry_l + rev_out_l) * main_l) >> 15;
    int32_t out_r = (spu_clamp16(dry_r + rev_out_r) * main_r) >> 15;
    // Only the top needs a limit: -32768 times a main volume of -32768 gives 32768, while the
    // lowest product gives -32767.
    if (out_l > 32767) out_l = 32767;
    if (out_r > 32767) out_r = 32767;
    frames[2 * f] = (int16_t)out_l;
    frames[2 * f + 1] = (int16_t)out_r;

    if (out_l || out_r) s.nonzero_frames++;
    const uint32_t abs_l = (uint32_t)(out_l < 0 ? -out_l : out_l), abs_r = (uint32_t)(out_r < 0 ? -out_r : out_r);
    if (abs_l > call_peak) call_peak = abs_l;
    if (abs_r > call_peak) call_peak = abs_r;
  }

  s.render_frames += (uint64_t)count;
  s.last_peak = call_peak;
  if (call_peak > s.peak) s.peak = call_peak;
  spu_trace_render(frames, count, true);
}

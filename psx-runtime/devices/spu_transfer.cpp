// How data and events cross the SPU's boundary: the IRQ-address check of
// every SPU RAM access (interrupt line 9), the data port and DMA channel 4
// words, the capture areas, the CD-audio ring the CD-ROM drive fills, and the
// snapshot section with its per-part digests.
//
// [SECTION] IRQ address
// [SECTION] Data port and DMA
// [SECTION] Capture areas
// [SECTION] CD-audio ring
// [SECTION] Snapshot
#include <cstdlib>
#include <cstring>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/spu_internal.h"

namespace {
constexpr uint32_t kSpuIrqLine = 9;
constexpr uint32_t kRamMask = SPU_RAM_BYTES - 1;
}  // namespace

// =============================================================================
// [SECTION] IRQ address
// =============================================================================

void spu_irq_check(uint32_t first, uint32_t last) {
  if (!(s_spu.regs[kRegControl] & kCtrlIrqEnable) || s_spu.irq_flag) return;
  const uint16_t target = s_spu.regs[kRegIrqAddr];
  for (uint32_t unit = first >> 3; unit <= last >> 3; unit++) {
    if ((uint16_t)unit != target) continue;
    s_spu.irq_flag = 1;
    psx_irq_raise(kSpuIrqLine, unit * 8);
    spu_trace_voice_event(kSpuEvIrq, 0xFF, unit * 8);
    return;  // the first hit ends the check
  }
}

// =============================================================================
// [SECTION] Data port and DMA
// =============================================================================

void spu_port_write(uint16_t value) {
  const uint32_t a = s_spu.transfer_addr;
  spu_irq_check(a, a + 1);
  if (a + 1 <= kRamMask) {
    s_spu.ram[a] = (uint8_t)value;
    s_spu.ram[a + 1] = (uint8_t)(value >> 8);
  }
  s_spu.transfer_addr = (a + 2) & kRamMask;
}

extern "C" void spu_dma_write(uint32_t word) {
  const uint32_t a = s_spu.transfer_addr;
  spu_irq_check(a, a + 3);
  if (a + 3 <= kRamMask) psx_snap_put32(s_spu.ram + a, word);  // a word across the end is dropped
  s_spu.transfer_addr = (a + 4) & kRamMask;
}

extern "C" uint32_t spu_dma_read(void) {
  const uint32_t a = s_spu.transfer_addr;
  spu_irq_check(a, a + 3);
  const uint32_t word = a + 3 <= kRamMask ? psx_snap_get32(s_spu.ram + a) : 0;
  s_spu.transfer_addr = (a + 4) & kRamMask;
  return word;
}

extern "C" int spu_dma_ready(void) { return 1; }

// =============================================================================
// [SECTION] Capture areas
// =============================================================================

void spu_capture_write(int16_t cd_l, int16_t cd_r, int16_t voice1, int16_t voice3) {
  // CD left, CD right, voice 1, voice 3: one 1 KiB area each at 0x000..0xFFF.
  const int16_t values[4] = {cd_l, cd_r, voice1, voice3};
  for (uint32_t area = 0; area < 4; area++) {
    const uint32_t a = area * 0x400 + s_spu.capture_pos;
    spu_irq_check(a, a + 1);
    psx_snap_put16(s_spu.ram + a, (uint16_t)values[area]);
  }
  s_spu.capture_pos = (s_spu.capture_pos + 2) & 0x3FF;
}

// =============================================================================
// [SECTION] CD-audio ring
// =============================================================================

namespace {

// Slots [0, end) of the ring were written (an end past the ring wrapped).
void ring_note_used(SpuState& s, uint32_t end) {
  const uint32_t used = end < (uint32_t)SPU_CD_RING_FRAMES ? end : (uint32_t)SPU_CD_RING_FRAMES;
  if (used > s.cd_ring_used) s.cd_ring_used = used;
}

}  // namespace

extern "C" void spu_cd_audio_push(const int16_t* frames, int32_t count) {
  if (!frames || count <= 0) return;
  SpuState& s = s_spu;
  if ((uint32_t)count > SPU_CD_RING_FRAMES) {
    // Only the newest ring-full of the input is kept.
    s.cd_overflow_frames += (uint32_t)count - SPU_CD_RING_FRAMES;
    frames += 2 * ((size_t)count - SPU_CD_RING_FRAMES);
    count = SPU_CD_RING_FRAMES;
  }
  uint32_t queued = s.cd_frame_count;
  if (queued + (uint32_t)count > SPU_CD_RING_FRAMES) {
    const uint32_t d = queued + (uint32_t)count - SPU_CD_RING_FRAMES;  // oldest frames make room
    s.cd_read_pos = (s.cd_read_pos + d) % SPU_CD_RING_FRAMES;
    s.cd_overflow_frames += d;
    queued = SPU_CD_RING_FRAMES - (uint32_t)count;
  }
  const uint32_t first = s.cd_write_pos;
  for (int32_t i = 0; i < count; i++) {
    s.cd_ring[s.cd_write_pos] = (uint16_t)frames[2 * i] | (uint32_t)(uint16_t)frames[2 * i + 1] << 16;
    if (++s.cd_write_pos == SPU_CD_RING_FRAMES) s.cd_write_pos = 0;
  }
  ring_note_used(s, first + (uint32_t)count);
  s.cd_frame_count = queued + (uint32_t)count;
  s.cd_push_frames += (uint64_t)count;
  spu_trace_cd_push(frames, count, s.cd_frame_count);
}

extern "C" void spu_cd_audio_reset(void) {
  SpuState& s = s_spu;
  // The ring is all zeros again; only the slots written since the last
  // reset need clearing.
  std::memset(s.cd_ring, 0, sizeof s.cd_ring[0] * s.cd_ring_used);
  s.cd_ring_used = 0;
  s.cd_read_pos = s.cd_write_pos = s.cd_frame_count = 0;
  s.cd_push_frames = s.cd_overflow_frames = s.cd_underflow_frames = 0;
}

// The owed pump cycles come first (see spu.h), then the ring's frames.
extern "C" uint32_t spu_extra_snapshot_bytes(void) { return 8 + 4 * s_spu.cd_frame_count; }

extern "C" void spu_extra_snapshot_write(uint8_t* out) {
  if (!out) return;
  const SpuState& s = s_spu;
  const uint64_t now = psx_get_cycle_count();
  const uint64_t owed = now >= s.pump_last_cycle ? now - s.pump_last_cycle + s.pump_carry : 0;
  psx_snap_put32(out, owed > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)owed);
  psx_snap_put32(out + 4, s.cd_frame_count);
  uint32_t at = s.cd_read_pos;
  for (uint32_t i = 0; i < s.cd_frame_count; i++) {
    psx_snap_put32(out + 8 + 4 * i, s.cd_ring[at]);
    if (++at == SPU_CD_RING_FRAMES) at = 0;
  }
}

extern "C" int spu_extra_snapshot_read(const uint8_t* data, uint32_t length) {
  SpuState& s = s_spu;
  if (!data) {
    if (length != 0) return 0;
    s.cd_read_pos = s.cd_write_pos = s.cd_frame_count = 0;
    s.pump_last_cycle = psx_cycle_count;
    s.pump_carry = 0;
    return 1;
  }
  if (length < 8) return 0;
  const uint32_t count = psx_snap_get32(data + 4);
  if (count > SPU_CD_RING_FRAMES || length != 8 + 4 * count) return 0;
  // Guest time resumes at the restored cycle count (the load resynchronises
  // any pending batch away), owing the pump what it owed at the save. The
  // debt is kept as an earlier last pump: the devices may resume behind the
  // count, and their first pump then still comes after it.
  const uint32_t owed = psx_snap_get32(data);
  s.pump_last_cycle = psx_cycle_count > owed ? psx_cycle_count - owed : 0;
  s.pump_carry = psx_cycle_count > owed ? 0 : owed - psx_cycle_count;
  for (uint32_t i = 0; i < count; i++) s.cd_ring[i] = psx_snap_get32(data + 8 + 4 * i);
  ring_note_used(s, count);
  s.cd_read_pos = 0;
  s.cd_write_pos = count % SPU_CD_RING_FRAMES;
  s.cd_frame_count = count;
  return 1;
}

uint32_t spu_cd_take_frame(uint16_t control) {
  SpuState& s = s_spu;
  if (s.cd_frame_count == 0) {
    if ((control & kCtrlCdEnable) && s.cd_push_frames) s.cd_underflow_frames++;
    return 0;
  }
  const uint32_t frame = s.cd_ring[s.cd_read_pos];
  if (++s.cd_read_pos == SPU_CD_RING_FRAMES) s.cd_read_pos = 0;
  s.cd_frame_count--;
  return frame;
}

// =============================================================================
// [SECTION] Snapshot
// =============================================================================
// Little-endian, packed: 256 registers (0..511), 24 voice records of 106
// bytes (512..3055), the global part (3056..3119).

namespace {

constexpr uint32_t kRegsBytes = 512;
constexpr uint32_t kVoiceBytes = 106;
constexpr uint32_t kGlobalOffset = kRegsBytes + kSpuVoices * kVoiceBytes;  // 3056
static_assert(kGlobalOffset + 64 == SPU_SNAPSHOT_BYTES, "snapshot layout");

// Offsets inside a voice record and inside the global part.
enum VoiceField : uint32_t {
  kVfActive = 0, kVfCurrent = 4, kVfRepeat = 8, kVfSamples = 12, kVfHistory = 68, kVfIndex = 74,
  kVfPitch = 78, kVfS1 = 82, kVfS2 = 84, kVfFlags = 86, kVfEnvLevel = 87, kVfEnvCounter = 89,
  kVfEnvPhase = 93, kVfSweepLLevel = 94, kVfSweepLCounter = 96, kVfSweepRLevel = 100, kVfSweepRCounter = 102,
};
enum GlobalField : uint32_t {
  kGfTransfer = 0, kGfKeyOnCount = 4, kGfEndx = 8, kGfKonLatch = 12, kGfKoffLatch = 16, kGfIrqFlag = 20,
  kGfNoise = 21, kGfNoiseTimer = 23, kGfRevCur = 27, kGfRevPhase = 31, kGfRevHoldL = 32, kGfRevHoldR = 36,
  kGfRevOutL = 40, kGfRevOutR = 44, kGfCapture = 48, kGfMainLLevel = 52, kGfMainLCounter = 54,
  kGfMainRLevel = 58, kGfMainRCounter = 60,
};

void put_sweep(uint8_t* p, const SpuSweep& sw) {
  psx_snap_put16(p, (uint16_t)sw.level);
  psx_snap_put32(p + 2, (uint32_t)sw.counter);
}
SpuSweep get_sweep(const uint8_t* p) {
  return SpuSweep{(int16_t)psx_snap_get16(p), (int32_t)psx_snap_get32(p + 2)};
}

// Ranges the SPU's own steps keep. A level step's counter restarts at 0
// when it reaches bit 15 (an increment is at most 0x8000); envelope levels
// run 0..0x7FFF; the noise timer, stepped down by at most 7 and reloaded by
// at least 4 twice, stays in 0..0x1FFFF; the reverb input held over a frame
// is a sum of 24 voice terms and the CD term, each (i16 * i16) >> 15, and
// its output one such product.
constexpr int32_t kLevelCounterMax = 0x7FFF;
constexpr int32_t kEnvLevelMax = 0x7FFF;
constexpr int32_t kNoiseTimerMax = 0x1FFFF;
constexpr int32_t kProductMax = 32768;  // (-32768 * -32768) >> 15
constexpr int32_t kReverbInputMax = (kSpuVoices + 1) * kProductMax;

bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }
int32_t get_i32(const uint8_t* p) { return (int32_t)psx_snap_get32(p); }

bool sweep_in_range(const uint8_t* p) { return in(get_i32(p + 2), 0, kLevelCounterMax); }

// Every field that addresses SPU RAM, indexes a table or feeds the level,
// noise and reverb arithmetic must lie where the SPU itself can put it; a
// section that breaks one is refused as a whole.
bool snapshot_in_range(const uint8_t* data) {
  for (int n = 0; n < kSpuVoices; n++) {
    const uint8_t* r = data + kRegsBytes + n * kVoiceBytes;
    if (psx_snap_get32(r + kVfCurrent) > kRamMask || psx_snap_get32(r + kVfRepeat) > kRamMask) return false;
    if (psx_snap_get32(r + kVfIndex) > (uint32_t)kSpuBlockSamples) return false;  // also refuses negatives
    if (r[kVfEnvPhase] > kEnvRelease) return false;
    if (!in((int16_t)psx_snap_get16(r + kVfEnvLevel), 0, kEnvLevelMax)) return false;
    if (!in(get_i32(r + kVfEnvCounter), 0, kLevelCounterMax)) return false;
    if (!sweep_in_range(r + kVfSweepLLevel) || !sweep_in_range(r + kVfSweepRLevel)) return false;
  }
  const uint8_t* g = data + kGlobalOffset;
  if (psx_snap_get32(g + kGfTransfer) > kRamMask) return false;
  if (!in(get_i32(g + kGfNoiseTimer), 0, kNoiseTimerMax)) return false;
  const uint32_t rev_cur = psx_snap_get32(g + kGfRevCur);
  if (rev_cur > kRamMask || (rev_cur & 1)) return false;
  if (g[kGfRevPhase] > 1) return false;
  if (!in(get_i32(g + kGfRevHoldL), -kReverbInputMax, kReverbInputMax) ||
      !in(get_i32(g + kGfRevHoldR), -kReverbInputMax, kReverbInputMax))
    return false;
  if (!in(get_i32(g + kGfRevOutL), -kProductMax, kProductMax) || !in(get_i32(g + kGfRevOutR), -kProductMax, kProductMax))
    return false;
  const uint32_t capture = psx_snap_get32(g + kGfCapture);
  if (capture > 0x3FE || (capture & 1)) return false;
  return sweep_in_range(g + kGfMainLLevel) && sweep_in_range(g + kGfMainRLevel);
}

}  // namespace

extern "C" uint32_t spu_snapshot_bytes(void) { return SPU_SNAPSHOT_BYTES; }

extern "C" void spu_snapshot_write(uint8_t* out) {
  if (!out) return;
  const SpuState& s = s_spu;
  for (int i = 0; i < 256; i++) psx_snap_put16(out + 2 * i, s.regs[i]);
  for (int n = 0; n < kSpuVoices; n++) {
    const SpuVoice& v = s.voices[n];
    uint8_t* r = out + kRegsBytes + n * kVoiceBytes;
    psx_snap_put32(r + kVfActive, (uint32_t)v.active);
    psx_snap_put32(r + kVfCurrent, v.current_addr);
    psx_snap_put32(r + kVfRepeat, v.repeat_addr);
    for (int i = 0; i < kSpuBlockSamples; i++) psx_snap_put16(r + kVfSamples + 2 * i, (uint16_t)v.decoded[3 + i]);
    for (int i = 0; i < 3; i++) psx_snap_put16(r + kVfHistory + 2 * i, (uint16_t)v.decoded[i]);
    psx_snap_put32(r + kVfIndex, (uint32_t)v.sample_index);
    psx_snap_put32(r + kVfPitch, v.pitch_counter);
    psx_snap_put16(r + kVfS1, (uint16_t)v.adpcm_s1);
    psx_snap_put16(r + kVfS2, (uint16_t)v.adpcm_s2);
    r[kVfFlags] = v.block_flags;
    psx_snap_put16(r + kVfEnvLevel, (uint16_t)v.env_level);
    psx_snap_put32(r + kVfEnvCounter, (uint32_t)v.env_counter);
    r[kVfEnvPhase] = v.env_phase;
    put_sweep(r + kVfSweepLLevel, s.sweep_voice_env[n][0]);
    put_sweep(r + kVfSweepRLevel, s.sweep_voice_env[n][1]);
  }
  uint8_t* g = out + kGlobalOffset;
  psx_snap_put32(g + kGfTransfer, s.transfer_addr);
  psx_snap_put32(g + kGfKeyOnCount, s.key_on_count);
  psx_snap_put32(g + kGfEndx, s.endx_latch);
  psx_snap_put32(g + kGfKonLatch, s.kon_latch);
  psx_snap_put32(g + kGfKoffLatch, s.koff_latch);
  g[kGfIrqFlag] = s.irq_flag;
  psx_snap_put16(g + kGfNoise, s.noise_lfsr);
  psx_snap_put32(g + kGfNoiseTimer, (uint32_t)s.noise_timer);
  psx_snap_put32(g + kGfRevCur, s.rev_cur);
  g[kGfRevPhase] = s.rev_phase;
  psx_snap_put32(g + kGfRevHoldL, (uint32_t)s.rev_in_hold_l);
  psx_snap_put32(g + kGfRevHoldR, (uint32_t)s.rev_in_hold_r);
  psx_snap_put32(g + kGfRevOutL, (uint32_t)s.rev_out_l);
  psx_snap_put32(g + kGfRevOutR, (uint32_t)s.rev_out_r);
  psx_snap_put32(g + kGfCapture, s.capture_pos);
  put_sweep(g + kGfMainLLevel, s.sweep_main_env[0]);
  put_sweep(g + kGfMainRLevel, s.sweep_main_env[1]);
}

extern "C" int spu_snapshot_read(const uint8_t* data, int32_t length) {
  if (!data || length != (int32_t)SPU_SNAPSHOT_BYTES || !snapshot_in_range(data)) return 0;
  SpuState& s = s_spu;
  for (int i = 0; i < 256; i++) s.regs[i] = psx_snap_get16(data + 2 * i);  // no write side effects
  for (int n = 0; n < kSpuVoices; n++) {
    SpuVoice& v = s.voices[n];
    const uint8_t* r = data + kRegsBytes + n * kVoiceBytes;
    v.active = (int32_t)psx_snap_get32(r + kVfActive);
    v.current_addr = psx_snap_get32(r + kVfCurrent);
    v.repeat_addr = psx_snap_get32(r + kVfRepeat);
    for (int i = 0; i < kSpuBlockSamples; i++) v.decoded[3 + i] = (int16_t)psx_snap_get16(r + kVfSamples + 2 * i);
    for (int i = 0; i < 3; i++) v.decoded[i] = (int16_t)psx_snap_get16(r + kVfHistory + 2 * i);
    v.sample_index = (int32_t)psx_snap_get32(r + kVfIndex);
    v.pitch_counter = psx_snap_get32(r + kVfPitch);
    v.adpcm_s1 = (int16_t)psx_snap_get16(r + kVfS1);
    v.adpcm_s2 = (int16_t)psx_snap_get16(r + kVfS2);
    v.block_flags = r[kVfFlags];
    v.env_level = (int16_t)psx_snap_get16(r + kVfEnvLevel);
    v.env_counter = (int32_t)psx_snap_get32(r + kVfEnvCounter);
    v.env_phase = r[kVfEnvPhase];
    s.sweep_voice_env[n][0] = get_sweep(r + kVfSweepLLevel);
    s.sweep_voice_env[n][1] = get_sweep(r + kVfSweepRLevel);
  }
  const uint8_t* g = data + kGlobalOffset;
  s.transfer_addr = psx_snap_get32(g + kGfTransfer);
  s.key_on_count = psx_snap_get32(g + kGfKeyOnCount);
  s.endx_latch = psx_snap_get32(g + kGfEndx);
  s.kon_latch = psx_snap_get32(g + kGfKonLatch);
  s.koff_latch = psx_snap_get32(g + kGfKoffLatch);
  s.irq_flag = g[kGfIrqFlag];
  s.noise_lfsr = psx_snap_get16(g + kGfNoise);
  s.noise_timer = (int32_t)psx_snap_get32(g + kGfNoiseTimer);
  s.rev_cur = psx_snap_get32(g + kGfRevCur);
  s.rev_phase = g[kGfRevPhase];
  s.rev_in_hold_l = (int32_t)psx_snap_get32(g + kGfRevHoldL);
  s.rev_in_hold_r = (int32_t)psx_snap_get32(g + kGfRevHoldR);
  s.rev_out_l = (int32_t)psx_snap_get32(g + kGfRevOutL);
  s.rev_out_r = (int32_t)psx_snap_get32(g + kGfRevOutR);
  s.capture_pos = psx_snap_get32(g + kGfCapture);
  s.sweep_main_env[0] = get_sweep(g + kGfMainLLevel);
  s.sweep_main_env[1] = get_sweep(g + kGfMainRLevel);
  return 1;
}

extern "C" uint8_t* spu_get_ram_ptr(void) { return s_spu.ram; }
extern "C" uint8_t* spu_get_ram(void) { return s_spu.ram; }
extern "C" uint32_t spu_get_ram_bytes(void) { return SPU_RAM_BYTES; }

extern "C" void spu_snapshot_part_digests(SpuPartDigests* out) {
  if (!out) return;
  *out = SpuPartDigests{0, 0, 0};
  if (!s_spu.digest_scratch) s_spu.digest_scratch = static_cast<uint8_t*>(std::malloc(SPU_SNAPSHOT_BYTES));
  if (!s_spu.digest_scratch) return;
  uint8_t* snap = s_spu.digest_scratch;
  spu_snapshot_write(snap);
  out->registers = crc32_compute(snap, kRegsBytes);
  out->voices = crc32_compute(snap + kRegsBytes, kGlobalOffset - kRegsBytes);
  out->globals = crc32_compute(snap + kGlobalOffset, SPU_SNAPSHOT_BYTES - kGlobalOffset);
}

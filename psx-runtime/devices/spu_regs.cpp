// SPU register window: the state record, spu_init, and the register reads
// and writes the memory bus routes here (0x1F801C00..0x1F801FFF), with their
// side effects: volume sweeps, key-on and key-off, the transfer address and
// data port, the IRQ address and the control register.
//
// [SECTION] State and init
// [SECTION] Key-on and key-off
// [SECTION] Reads
// [SECTION] Writes
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/spu_internal.h"

// =============================================================================
// [SECTION] State and init
// =============================================================================

SpuState s_spu;

extern "C" void spu_init(void) {
  // The connection to the host (the pump's sink) and the digest buffer are
  // not SPU state: they outlive an init, and the pump's clock restarts now.
  uint8_t* scratch = s_spu.digest_scratch;
  SpuAudioSink sink = s_spu.pump_sink;
  std::memset(&s_spu, 0, sizeof s_spu);
  s_spu.digest_scratch = scratch;
  s_spu.pump_sink = sink;
  s_spu.pump_last_cycle = psx_get_cycle_count();
  spu_trace_reset();
}

extern "C" uint32_t spu_ctrl_read(void) { return s_spu.regs[kRegControl]; }

namespace {

// A volume register write: a fixed volume sets the sweep level; either way the
// sweep counter restarts.
void volume_write(uint16_t value, SpuSweep& sweep) {
  if (!(value & 0x8000)) sweep.level = (int16_t)(uint16_t)(value << 1);
  sweep.counter = 0;
}

}  // namespace

// =============================================================================
// [SECTION] Key-on and key-off
// =============================================================================

void spu_key_on(uint32_t bits, int base) {
  for (int i = 0; i < 16 && base + i < kSpuVoices; i++) {
    if (!(bits & (1u << i))) continue;
    const int n = base + i;
    SpuVoice& v = s_spu.voices[n];
    std::memset(v.decoded, 0, sizeof v.decoded);
    v.sample_index = kSpuBlockSamples;  // the first block is decoded for the next sample
    v.pitch_counter = 0;
    v.adpcm_s1 = v.adpcm_s2 = 0;
    v.block_flags = 0;
    v.env_level = 0;
    v.env_counter = 0;
    v.env_phase = kEnvAttack;
    v.active = 1;
    v.current_addr = (uint32_t)(s_spu.regs[voice_reg(n, kRegVoiceStart)] & 0xFFFE) * 8;
    v.repeat_addr = (uint32_t)(s_spu.regs[voice_reg(n, kRegVoiceRepeat)] & 0xFFFE) * 8;
    s_spu.key_on_count++;
    s_spu.endx_latch &= ~(1u << n);
    spu_trace_voice_event(kSpuEvKeyOn, n, v.current_addr);
  }
}

void spu_key_off(uint32_t bits, int base) {
  for (int i = 0; i < 16 && base + i < kSpuVoices; i++) {
    if (!(bits & (1u << i))) continue;
    SpuVoice& v = s_spu.voices[base + i];
    if (!v.active) continue;
    spu_trace_voice_event(kSpuEvKeyOff, base + i, v.current_addr);
    v.env_phase = kEnvRelease;
    v.env_counter = 0;
  }
}

// =============================================================================
// [SECTION] Reads
// =============================================================================

extern "C" uint16_t spu_read(uint32_t address) {
  const uint32_t offset = address - kSpuBase;
  if (offset >= 0x400) return 0;
  if (offset >= 0x200) {
    // 0x1F801E00..0x1F801E5F: the voices' current volumes, then nothing.
    if (offset >= 0x260) return 0;
    const int v = (int)((offset - 0x200) >> 2);
    const int side = (offset >> 1) & 1;
    return (uint16_t)spu_volume_in_effect(s_spu.regs[voice_reg(v, kRegVoiceVolL + side)], s_spu.sweep_voice_env[v][side]);
  }
  const uint32_t index = offset >> 1;
  const uint16_t stored = s_spu.regs[index];
  if (index < voice_reg(kSpuVoices, 0)) {
    const int v = (int)(index >> 3);
    switch (index & 7) {
      case kRegVoiceVolL:
      case kRegVoiceVolR:
        return (stored & 0x8000) ? (uint16_t)s_spu.sweep_voice_env[v][index & 1].level : stored;
      case kRegVoiceEnvLevel:
        return (uint16_t)s_spu.voices[v].env_level;
      default:
        return stored;
    }
  }
  switch (index) {
    case kRegMainVolL:
    case kRegMainVolR:
      return (stored & 0x8000) ? (uint16_t)s_spu.sweep_main_env[index - kRegMainVolL].level : stored;
    case kRegEndxLo:
      return (uint16_t)(s_spu.endx_latch & 0xFFFF);
    case kRegEndxHi:
      return (uint16_t)(s_spu.endx_latch >> 16);
    case kRegStatus: {
      const uint16_t control = s_spu.regs[kRegControl];
      uint16_t status = control & 0x3F;
      if (s_spu.irq_flag) status |= 0x40;
      if (control & 0x20) status |= 0x80;
      if (s_spu.capture_pos & 0x200) status |= 0x800;
      return status;
    }
    case kRegCurMainVolL:
    case kRegCurMainVolR: {
      const uint32_t side = index - kRegCurMainVolL;
      return (uint16_t)spu_volume_in_effect(s_spu.regs[kRegMainVolL + side], s_spu.sweep_main_env[side]);
    }
    default:
      return stored;
  }
}

// =============================================================================
// [SECTION] Writes
// =============================================================================

extern "C" void spu_write(uint32_t address, uint16_t value) {
  const uint32_t offset = address - kSpuBase;
  if (offset >= 0x200) return;  // current volumes and above: writes ignored
  const uint32_t index = offset >> 1;
  s_spu.regs[index] = value;
  spu_trace_reg_write(address, value);
  if (index < voice_reg(kSpuVoices, 0)) {
    const int v = (int)(index >> 3);
    switch (index & 7) {
      case kRegVoiceVolL:
      case kRegVoiceVolR:
        volume_write(value, s_spu.sweep_voice_env[v][index & 1]);
        break;
      case kRegVoiceRepeat:
        s_spu.voices[v].repeat_addr = ((uint32_t)value * 8) & 0x7FFF0;
        break;
      default:
        break;  // stored only
    }
    return;
  }
  switch (index) {
    case kRegMainVolL:
    case kRegMainVolR:
      volume_write(value, s_spu.sweep_main_env[index - kRegMainVolL]);
      break;
    case kRegKeyOnLo:
      s_spu.kon_latch = (s_spu.kon_latch & 0xFFFF0000u) | value;
      spu_key_on(value, 0);
      break;
    case kRegKeyOnHi:
      s_spu.kon_latch = (s_spu.kon_latch & 0xFFFFu) | (uint32_t)value << 16;
      spu_key_on(value & 0xFF, 16);
      break;
    case kRegKeyOffLo:
      s_spu.koff_latch = (s_spu.koff_latch & 0xFFFF0000u) | value;
      spu_key_off(value, 0);
      break;
    case kRegKeyOffHi:
      s_spu.koff_latch = (s_spu.koff_latch & 0xFFFFu) | (uint32_t)value << 16;
      spu_key_off(value & 0xFF, 16);
      break;
    case kRegReverbBase:
      s_spu.rev_cur = (uint32_t)value * 8;
      break;
    case kRegIrqAddr:
      spu_irq_check(s_spu.transfer_addr, s_spu.transfer_addr + 1);
      break;
    case kRegTransferAddr:
      s_spu.transfer_addr = (uint32_t)value * 8;
      spu_irq_check(s_spu.transfer_addr, s_spu.transfer_addr);
      break;
    case kRegTransferData:
      spu_port_write(value);
      break;
    case kRegControl:
      if (value & kCtrlIrqEnable)
        spu_irq_check(s_spu.transfer_addr, s_spu.transfer_addr + 1);
      else
        s_spu.irq_flag = 0;
      break;
    default:
      break;  // stored only
  }
}

// The SPU's reverb unit: reflections, four comb taps and two all-pass stages
// over a ring-shaped work area at the top of SPU RAM, run at 22,050 Hz on the
// averaged reverb input of two output frames. The mixer (spu_mix.cpp) calls
// spu_reverb_frame once per frame; the parameters are read from the register
// file on every step, the few words of state live in s_spu.
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/spu_internal.h"

namespace {

// Register-file indexes of the reverb parameters (0x1F801DC0..0x1F801DFE).
// Addresses and offsets are in 8-byte units, volumes signed 16-bit.
enum ReverbReg : uint32_t {
  kApfOffset1 = 0xE0, kApfOffset2 = 0xE1, kReflectVol1 = 0xE2,
  kCombVol1 = 0xE3, kCombVol2 = 0xE4, kCombVol3 = 0xE5, kCombVol4 = 0xE6,
  kReflectVol2 = 0xE7, kApfVol1 = 0xE8, kApfVol2 = 0xE9,
  kSameAddrL = 0xEA, kSameAddrR = 0xEB, kComb1L = 0xEC, kComb1R = 0xED, kComb2L = 0xEE, kComb2R = 0xEF,
  kSameSrcL = 0xF0, kSameSrcR = 0xF1, kDiffAddrL = 0xF2, kDiffAddrR = 0xF3,
  kComb3L = 0xF4, kComb3R = 0xF5, kComb4L = 0xF6, kComb4R = 0xF7,
  kDiffSrcL = 0xF8, kDiffSrcR = 0xF9, kApf1L = 0xFA, kApf1R = 0xFB, kApf2L = 0xFC, kApf2R = 0xFD,
  kInVolL = 0xFE, kInVolR = 0xFF,
};

// The step's view of the work area: base, size and the current address.
struct WorkArea {
  int64_t base, size, cur;

  // Byte address of register value x (units) with an adjustment in bytes.
  uint32_t address(uint16_t x, int64_t adjust) const {
    int64_t rel = (cur - base + (int64_t)x * 8 + adjust) % size;
    if (rel < 0) rel += size;
    return (uint32_t)(base + rel) & 0x7FFFE;
  }
};

int32_t reg(uint32_t index) { return (int16_t)s_spu.regs[index]; }
uint16_t unit(uint32_t index) { return s_spu.regs[index]; }

// (a * b) >> 15 with a wide intermediate.
int32_t vmul(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 15); }

int32_t read_word(uint32_t address) {
  spu_irq_check(address, address);
  return (int16_t)psx_snap_get16(s_spu.ram + address);
}

void write_word(uint32_t address, int32_t value) {
  spu_irq_check(address, address);
  psx_snap_put16(s_spu.ram + address, (uint16_t)(int16_t)value);
}

// One reflection: [dst] = clamp16(p + vIIR * (in + vWALL * [src] - p)) with
// p = [dst - 2]. p is read always; the source is checked but read only when
// the unit writes.
void reflection(const WorkArea& w, bool enable, uint32_t dst_reg, uint32_t src_reg, int32_t in) {
  const uint32_t dst = w.address(unit(dst_reg), 0);
  const int32_t p = read_word(w.address(unit(dst_reg), -2));
  const uint32_t src = w.address(unit(src_reg), 0);
  if (!enable) {
    spu_irq_check(src, src);
    return;
  }
  const int32_t wall = vmul(reg(kReflectVol2), read_word(src));
  write_word(dst, spu_clamp16(p + vmul(reg(kReflectVol1), in + wall - p)));
}

int32_t comb(const WorkArea& w, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4) {
  return vmul(reg(kCombVol1), read_word(w.address(unit(c1), 0))) +
         vmul(reg(kCombVol2), read_word(w.address(unit(c2), 0))) +
         vmul(reg(kCombVol3), read_word(w.address(unit(c3), 0))) +
         vmul(reg(kCombVol4), read_word(w.address(unit(c4), 0)));
}

// All-pass stage: out = clamp16(x - vAPF * [apf - offset]); [apf] = out.
int32_t all_pass(const WorkArea& w, bool enable, uint32_t apf_reg, uint32_t offset_reg, uint32_t vol_reg, int32_t x) {
  const int32_t delayed = read_word(w.address(unit(apf_reg), -(int64_t)unit(offset_reg) * 8));
  const int32_t out = spu_clamp16(x - vmul(reg(vol_reg), delayed));
  if (enable) write_word(w.address(unit(apf_reg), 0), out);
  return out;
}

// The word an all-pass stage delays by, read again after the stage's write.
int32_t delayed_word(const WorkArea& w, uint32_t apf_reg, uint32_t offset_reg) {
  return read_word(w.address(unit(apf_reg), -(int64_t)unit(offset_reg) * 8));
}

}  // namespace

void reverb_step(int32_t in_l, int32_t in_r, int enable) {
  SpuState& s = s_spu;
  const int64_t base = (int64_t)s.regs[kRegReverbBase] * 8;
  const WorkArea w{base, (int64_t)SPU_RAM_BYTES - base, s.rev_cur};
  const bool on = enable != 0;

  const int32_t lin = vmul(reg(kInVolL), in_l);
  const int32_t rin = vmul(reg(kInVolR), in_r);

  reflection(w, on, kSameAddrL, kSameSrcL, lin);
  reflection(w, on, kSameAddrR, kSameSrcR, rin);
  reflection(w, on, kDiffAddrL, kDiffSrcR, lin);
  reflection(w, on, kDiffAddrR, kDiffSrcL, rin);

  int32_t lout = comb(w, kComb1L, kComb2L, kComb3L, kComb4L);
  int32_t rout = comb(w, kComb1R, kComb2R, kComb3R, kComb4R);

  lout = all_pass(w, on, kApf1L, kApfOffset1, kApfVol1, lout);
  rout = all_pass(w, on, kApf1R, kApfOffset1, kApfVol1, rout);
  lout = vmul(lout, reg(kApfVol1)) + delayed_word(w, kApf1L, kApfOffset1);
  lout = all_pass(w, on, kApf2L, kApfOffset2, kApfVol2, lout);
  rout = vmul(rout, reg(kApfVol1)) + delayed_word(w, kApf1R, kApfOffset1);
  rout = all_pass(w, on, kApf2R, kApfOffset2, kApfVol2, rout);

  const int32_t final_l = spu_clamp16(delayed_word(w, kApf2L, kApfOffset2) + vmul(reg(kApfVol2), lout));
  const int32_t final_r = spu_clamp16(delayed_word(w, kApf2R, kApfOffset2) + vmul(reg(kApfVol2), rout));
  s.rev_out_l = vmul(final_l, reg(kRegReverbVolL));
  s.rev_out_r = vmul(final_r, reg(kRegReverbVolR));

  const uint32_t next = (s.rev_cur + 2) & 0x7FFFE;
  s.rev_cur = next < (uint32_t)base ? (uint32_t)base : next;
}

// Half rate: even frames hold their input and repeat the last output, odd
// frames step on the two frames' mean and output the mean of old and new.
void spu_reverb_frame(int32_t in_l, int32_t in_r, uint16_t control, int32_t* out_l, int32_t* out_r) {
  SpuState& s = s_spu;
  if (s.rev_phase == 0) {
    s.rev_in_hold_l = in_l;
    s.rev_in_hold_r = in_r;
    *out_l = s.rev_out_l;
    *out_r = s.rev_out_r;
    s.rev_phase = 1;
    return;
  }
  const int32_t old_l = s.rev_out_l, old_r = s.rev_out_r;
  reverb_step(spu_clamp16((in_l + s.rev_in_hold_l) >> 1), spu_clamp16((in_r + s.rev_in_hold_r) >> 1),
              (control & kCtrlReverbEnable) != 0);
  *out_l = (old_l + s.rev_out_l) >> 1;
  *out_r = (old_r + s.rev_out_r) >> 1;
  s.rev_phase = 0;
}

// Precise vertex tracking (pgxp.h): the shadow stores and the rules that
// carry a projected vertex's sub-pixel position from the GTE through
// registers and memory to the GPU's vertex lookup. The GTE feeds it for
// compiled and interpreted code; the interpreter's and native overlays'
// hooks feed the CPU side (compiled code calls none).
//
// Sections: [STATE] [SHADOWS] [CONTROL] [LOADS AND STORES] [ALU] [GTE]
//           [QUERIES] [HINTS] [TESTS]
#include "psx-runtime/core/pgxp.h"

#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/interp.h"

// ===========================================================================
// [STATE]
// ===========================================================================

namespace {
// Zeroed storage is ready for use as it stands: a shadow with gen 0 never counts as current,
// because the generation counter starts at 1 and skips 0 when it wraps.
void* zeroed_alloc(size_t bytes) { return std::calloc(1, bytes); }
}  // namespace

extern "C" {
int32_t g_pgxp_active = 0;
void* (*psx_precise_alloc)(size_t bytes) = zeroed_alloc;
}

namespace {

// Must stay a power of two, since memory_shadow turns an address into an index by masking with
// kRamWords - 1. At 20 bytes a shadow this makes 10,485,760 bytes.
constexpr uint32_t kRamWords = 524288;  // one shadow a word of the 2 MiB RAM
constexpr uint32_t kScratchWords = 256;
// HI and LO sit behind r0..r31 in the gpr array, so moves to and from them copy shadows like any
// other register.
constexpr uint32_t kHi = 32, kLo = 33;
constexpr uint16_t kX = 1, kY = 2, kZ = 4;

// The order has to match the fields of PgxpStats: pgxp_get_stats copies the array as raw bytes,
// and its assertion checks the size only.
enum Stat {
  kLookups, kTrackedHits, kCorrectionHits, kFallbacks, kUnusable, kMismatches,
  kToleranceRejections, kZHits, kSxyPushes, kGteStores, kStatCount
};

// All shadows and switches in one object, so that pgxp_module_reset can restore the start-up state
// with a single assignment. The shadows start with gen 0 against a counter of 1, so none of them
// is current.
struct PgxpState {
  PGXPValue* ram = nullptr;  // 10 MiB, allocated at the first switch-on and kept
  PGXPValue scratch[kScratchWords] = {};
  PGXPValue gpr[34] = {};    // r0..r31, HI, LO
  PGXPValue gte[32] = {};    // GTE data registers (12..14 SXY0..SXY2, 15 SXYP)
  uint32_t gen = 1;
  bool enabled = false;
  bool cpu_mode = false;
  // In pixels, compared with the fraction a precise position adds to its integer coordinate.
  float tolerance = 0.5f;
  uint32_t suppress = 0;
  // Remembers an invalidation requested while suppress was nonzero; the outermost
  // pgxp_suppress_end carries it out.
  uint8_t deferred_invalidate = 0;
  uint64_t stats[kStatCount] = {};
  uint32_t wood_batch_ot = 0, sibling_ot_hint = 0;
  uint32_t wood_batch_ot_code = 0, wood_batch_ot_glow = 0, wood_batch_ot_box = 0;
};
PgxpState s_pg;

// ===========================================================================
// [SHADOWS]
// ===========================================================================

inline bool current(const PGXPValue& s) { return s.gen == s_pg.gen; }

// Leaves a current shadow with no valid half: the word is known, but only as an integer. That
// differs from gen 0, where nothing is known about the word.
inline void reset(PGXPValue& s, uint32_t v) { s = PGXPValue{0, 0, 0, 0, v, s_pg.gen}; }

// The shadow keeps describing v: a half whose word changed loses its
// precise value (and the depth with it).
inline void validate(PGXPValue& s, uint32_t v) {
  if (!current(s)) return;
  // With a shadow of 0x00500064 and v = 0x00500065 only the low half differs, so x and z are
  // dropped and y stays usable.
  if (((s.value ^ v) & 0xFFFFu) && (s.flags & kX)) s.flags &= (uint16_t)~(kX | kZ);
  if (((s.value ^ v) >> 16) && (s.flags & kY)) s.flags &= (uint16_t)~(kY | kZ);
  // Comes after both tests. Once the new word is stored, the comparison can no longer show which
  // half was stale.
  s.value = v;
}

// The precise halves of word w as seen through shadow s.
inline int32_t precise_lo(const PGXPValue& s, uint32_t w) {
  // The precise value counts only while its halfword still equals the one in w. Otherwise the
  // integer half is widened to 16.16, so 0x0064 becomes 0x00640000.
  if (current(s) && (s.flags & kX) && ((s.value ^ w) & 0xFFFFu) == 0) return s.x;
  return (int32_t)(w << 16);
}
inline int32_t precise_hi(const PGXPValue& s, uint32_t w) {
  if (current(s) && (s.flags & kY) && ((s.value ^ w) >> 16) == 0) return s.y;
  // The upper half already sits where 16.16 keeps its integer part, so masking is enough.
  return (int32_t)(w & 0xFFFF0000u);
}

// A current shadow with a valid half that matches word w.
inline bool matching_half(const PGXPValue& s, uint32_t w) {
  if (!current(s)) return false;
  return ((s.flags & kX) && ((s.value ^ w) & 0xFFFFu) == 0) || ((s.flags & kY) && ((s.value ^ w) >> 16) == 0);
}

// RAM (any segment, mirrors folded) and the scratchpad have shadows;
// nothing else does. The RAM store exists once tracking was switched on.
PGXPValue* memory_shadow(uint32_t address) {
  // The test ignores the three segment bits and bits 21 and 22, and the index mask then folds the
  // mirrors. 0x80200010 and 0x00000010 both give index 4.
  if ((address & 0x1F800000u) == 0) return s_pg.ram ? &s_pg.ram[(address >> 2) & (kRamWords - 1)] : nullptr;
  // Matches the 1 KiB at 0x1F800000 whatever the top three address bits are.
  if ((address & 0x1FFFFC00u) == 0x1F800000u) return &s_pg.scratch[(address >> 2) & (kScratchWords - 1)];
  return nullptr;
}

// Gives every shadow gen 0. Needed when the generation counter wraps, because old stamps could
// otherwise equal a reused number and come back to life.
void zero_stores() {
  if (s_pg.ram) std::memset(s_pg.ram, 0, sizeof(PGXPValue) * kRamWords);
  std::memset(s_pg.scratch, 0, sizeof s_pg.scratch);
  std::memset(s_pg.gpr, 0, sizeof s_pg.gpr);
  std::memset(s_pg.gte, 0, sizeof s_pg.gte);
}

// ===========================================================================
// [CONTROL]
// ===========================================================================

// While tracking is active the interpreter's precise-vertex slots hold the
// hooks below; otherwise they are empty (one test an instruction). A slot
// holding someone else's hook is left alone.
template <typename F>
void sync_slot(F*& slot, F* hook, bool active) {
  if (active && slot == nullptr) slot = hook;
  if (!active && slot == hook) slot = nullptr;
}

// Derives g_pgxp_active from enabled and suppress and brings the interpreter slots in line with
// it. Has to run after any change to either of the two, or the hooks and the flag would disagree
// with the state.
void set_active() {
  g_pgxp_active = s_pg.enabled && s_pg.suppress == 0 ? 1 : 0;
  PsxInterpHooks* h = psx_interp_hooks();
  const bool on = g_pgxp_active != 0;
  sync_slot(h->pgxp_alu, psx_pgxp_alu, on);
  sync_slot(h->pgxp_muldiv, psx_pgxp_muldiv, on);
  sync_slot(h->pgxp_load, psx_pgxp_load, on);
  sync_slot(h->pgxp_store, psx_pgxp_store, on);
  sync_slot(h->pgxp_cop2, psx_pgxp_cop2, on);
}

}  // namespace

extern "C" {

int pgxp_set_enabled(int32_t on) {
  bool allocated = false;
  if (on && !s_pg.ram) {
    s_pg.ram = static_cast<PGXPValue*>(psx_precise_alloc(sizeof(PGXPValue) * kRamWords));
    if (!s_pg.ram) return s_pg.enabled ? 1 : 0;  // refused: tracking stays off
    allocated = true;
  }
  // Asking for the state already in force leaves the existing shadows alone.
  if ((on != 0) == s_pg.enabled && !allocated) return s_pg.enabled ? 1 : 0;
  s_pg.enabled = on != 0;
  // The feeding hooks saw nothing while tracking was off, so shadows from an earlier session may
  // no longer describe their words. Under suppression this only sets the deferred flag, and
  // set_active keeps the hooks out until suppression ends.
  pgxp_invalidate_all();
  set_active();
  return s_pg.enabled ? 1 : 0;
}

int pgxp_enabled(void) { return s_pg.enabled ? 1 : 0; }
int pgxp_cpu_mode(void) { return s_pg.cpu_mode ? 1 : 0; }
float pgxp_tolerance(void) { return s_pg.tolerance; }

int pgxp_set_cpu_mode(int32_t mode) {
  s_pg.cpu_mode = mode != 0;
  return s_pg.cpu_mode ? 1 : 0;
}

void pgxp_set_tolerance(float tolerance) { s_pg.tolerance = tolerance; }

// Constant time: shadows stay in place but stop being current, because their gen no longer equals
// the counter.
void pgxp_invalidate_all(void) {
  if (s_pg.suppress) {
    s_pg.deferred_invalidate = 1;
    return;
  }
  // At the wrap to 0 the stores are cleared and counting resumes at 1, which keeps 0 free as the
  // mark of a shadow that is never current.
  if (++s_pg.gen == 0) {
    zero_stores();
    s_pg.gen = 1;
  }
}

// Each call needs its own pgxp_suppress_end. Until the outermost one the feeding hooks return
// early, so the shadows keep the contents they had on entry.
void pgxp_suppress_begin(void) {
  s_pg.suppress++;
  set_active();
}

void pgxp_suppress_end(void) {
  // An end without a begin is ignored; decrementing would wrap the unsigned depth and keep
  // tracking off.
  if (s_pg.suppress == 0) return;
  if (--s_pg.suppress == 0) {
    // Runs only once the depth has reached 0, since pgxp_invalidate_all would otherwise just set
    // the flag again. It also comes before set_active, so the hooks resume with the old shadows
    // already dropped.
    if (s_pg.deferred_invalidate) {
      s_pg.deferred_invalidate = 0;
      pgxp_invalidate_all();
    }
    set_active();
  }
}

void pgxp_get_stats(PgxpStats* out) {
  if (!out) return;
  static_assert(sizeof(PgxpStats) == sizeof s_pg.stats, "ten counters");
  std::memcpy(out, s_pg.stats, sizeof s_pg.stats);
}

// ===========================================================================
// [LOADS AND STORES]
// ===========================================================================

void psx_pgxp_load(CPUState*, uint32_t insn, uint32_t address, uint32_t value) {
  if (!g_pgxp_active) return;
  const uint32_t rt = (insn >> 16) & 31;
  // r0 always reads as zero, so no shadow is recorded for it.
  if (rt == 0) return;
  PGXPValue& dst = s_pg.gpr[rt];
  PGXPValue* mem = memory_shadow(address);
  switch (insn >> 26) {
    case 0x21:    // LH
    case 0x25: {  // LHU: the upper half of the extended halfword is exact
      reset(dst, value);
      // The extension fills the upper half with 0 or 0xFFFF. LH of -10 gives 0xFFFFFFF6, so y
      // becomes 0xFFFF0000, which is -1 in 16.16.
      dst.y = (int32_t)(value & 0xFFFF0000u);
      dst.flags = kY;
      const uint32_t half = (address >> 1) & 1;
      // Address bit 1 picks the half, and the loaded halfword must still equal the one in the
      // shadow. With memory at 0x00500064, a load from offset 2 returns 0x0050 and moves the
      // memory shadow's y into the register's x. Depth is not carried along.
      if (mem && current(*mem) && (mem->flags & (half ? kY : kX)) &&
          ((mem->value >> (16 * half)) & 0xFFFFu) == (value & 0xFFFFu)) {
        dst.x = half ? mem->y : mem->x;
        dst.flags = kX | kY;
      }
      return;
    }
    case 0x23:  // LW
      if (mem && current(*mem)) {
        // Memory can change without passing through the store hook, so the shadow is first
        // compared with the word actually read. Halves that no longer match lose their precision
        // before the copy.
        validate(*mem, value);
        dst = *mem;
      } else {
        reset(dst, value);
      }
      return;
    default:  // LB, LBU, LWL, LWR
      // A byte or a merged unaligned word has no precise halves to take over, so only the integer
      // result is kept.
      reset(dst, value);
      return;
  }
}

// Keeps the memory shadow in step with the stored word. For SB and SH only the low 8 or 16 bits of
// value are used, and the rest of the shadowed word is preserved.
void psx_pgxp_store(CPUState*, uint32_t insn, uint32_t address, uint32_t value) {
  if (!g_pgxp_active) return;
  PGXPValue* mem = memory_shadow(address);
  if (!mem) return;
  const uint32_t rt = (insn >> 16) & 31;
  switch (insn >> 26) {
    case 0x28: {  // SB
      if (!current(*mem)) return;
      const uint32_t shift = 8 * (address & 3);
      mem->value = (mem->value & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
      // Bytes 2 and 3 belong to the high half and bytes 0 and 1 to the low half, so only the half
      // written loses its precision. Depth goes in either case, as it belongs to the complete
      // vertex.
      mem->flags &= (uint16_t)~((address & 2) ? (kY | kZ) : (kX | kZ));
      mem->z = 0;
      return;
    }
    case 0x29: {  // SH
      const uint32_t half = (address >> 1) & 1, shift = 16 * half, hw = value & 0xFFFFu;
      // Without a current shadow the other half is entered as 0 with no valid flag. A second SH
      // can then complete the pair: 0x0064 at offset 0 and 0x0050 at offset 2 give the word
      // 0x00500064.
      if (!current(*mem)) reset(*mem, hw << shift);
      mem->value = (mem->value & ~(0xFFFFu << shift)) | (hw << shift);
      mem->flags &= (uint16_t)~((half ? kY : kX) | kZ);
      mem->z = 0;
      const PGXPValue& src = s_pg.gpr[rt];
      // A halfword store takes the register's low half, so the source is src.x even when it lands
      // in the memory shadow's y. The comparison with hw rejects a register shadow that has fallen
      // behind the register.
      if (rt != 0 && current(src) && (src.flags & kX) && (src.value & 0xFFFFu) == hw) {
        (half ? mem->y : mem->x) = src.x;
        mem->flags |= half ? kY : kX;
      }
      return;
    }
    case 0x2B:  // SW
      if (rt != 0 && current(s_pg.gpr[rt])) {
        // The register may have changed without its hook being called. Checking it against the
        // stored word keeps an outdated half from reaching memory.
        validate(s_pg.gpr[rt], value);
        *mem = s_pg.gpr[rt];
      } else {
        reset(*mem, value);
      }
      return;
    case 0x2A:  // SWL
    case 0x2E:  // SWR: the word is only partly known, so it has no shadow
      // Generation 0 is never current, so later loads fall back to the integer word.
      mem->gen = 0;
      return;
    default:
      return;
  }
}

// Register 0 of the GTE is an ordinary data register, so only the general register side of a move
// is tested for 0.
void psx_pgxp_cop2(CPUState*, uint32_t insn, uint32_t value, uint32_t address) {
  if (!g_pgxp_active) return;
  const uint32_t rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
  switch (insn >> 26) {
    case 0x12:
      switch ((insn >> 21) & 31) {
        case 0x04:  // MTC2
          if (rt != 0 && current(s_pg.gpr[rt])) {
            validate(s_pg.gpr[rt], value);
            s_pg.gte[rd] = s_pg.gpr[rt];
          } else {
            reset(s_pg.gte[rd], value);
          }
          return;
        case 0x00:  // MFC2
          if (rt == 0) return;
          if (current(s_pg.gte[rd])) {
            validate(s_pg.gte[rd], value);
            s_pg.gpr[rt] = s_pg.gte[rd];
          } else {
            reset(s_pg.gpr[rt], value);
          }
          return;
        case 0x02:  // CFC2
          // No shadows are kept for control registers, so the general register receives the
          // integer value alone.
          if (rt != 0) reset(s_pg.gpr[rt], value);
          return;
        default:
          return;
      }
    // The rt field names the GTE register here. Its shadow is checked against the stored word even
    // when the address has no shadow to receive it.
    case 0x3A: {  // SWC2
      PGXPValue* mem = memory_shadow(address);
      if (current(s_pg.gte[rt])) {
        validate(s_pg.gte[rt], value);
        if (mem) *mem = s_pg.gte[rt];
      } else if (mem) {
        reset(*mem, value);
      }
      return;
    }
    case 0x32: {  // LWC2
      PGXPValue* mem = memory_shadow(address);
      if (mem && current(*mem)) {
        validate(*mem, value);
        s_pg.gte[rt] = *mem;
      } else {
        reset(s_pg.gte[rt], value);
      }
      return;
    }
    default:
      return;
  }
}

void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t hi, uint32_t lo) {
  if (!g_pgxp_active) return;
  // Products, quotients and remainders have no precise form here; HI and LO keep the integer
  // results.
  reset(s_pg.gpr[kHi], hi);
  reset(s_pg.gpr[kLo], lo);
}

}  // extern "C"

// ===========================================================================
// [ALU] Steps marked cpu need CPU mode; a step that does not apply resets
// the destination to the result.
// ===========================================================================

namespace {

// Shift by 16 moves one precise half into the other.
void alu_shift(PGXPValue& dst, uint32_t insn, uint32_t result, uint32_t operand1, uint32_t operand2) {
  const uint32_t funct = insn & 63, rt = (insn >> 16) & 31;
  // Functs 0x00 to 0x03 hold the amount in bits 6 to 10 of the instruction. The variable shifts
  // take it from the low five bits of operand2.
  const uint32_t amount = funct <= 0x03 ? (insn >> 6) & 31 : operand2 & 31;
  if (!s_pg.cpu_mode || rt == 0 || amount != 16 || !current(s_pg.gpr[rt])) {
    reset(dst, result);
    return;
  }
  validate(s_pg.gpr[rt], operand1);
  // A copy, because rd may be the same register as rt and the reset of dst would then wipe the
  // source.
  const PGXPValue src = s_pg.gpr[rt];
  reset(dst, result);
  if (funct == 0x00 || funct == 0x04) {  // left
    // The vacated low half is exactly 0. With rt = 0x00000064 and x = 0x00644000 (100.25), the
    // result 0x00640000 gets y = 0x00644000.
    dst.x = 0;
    if (src.flags & kX) {
      dst.y = src.x;
      dst.flags = kX | kY;
    } else {
      dst.flags = kX;
    }
  } else {  // right, logical or arithmetic
    // The upper half of the result is pure zero or sign fill, so it is exact without help from the
    // source.
    dst.y = (int32_t)(result & 0xFFFF0000u);
    if (src.flags & kY) {
      dst.x = src.y;
      dst.flags = kX | kY;
    } else {
      dst.flags = kY;
    }
  }
}

// OR of two registers: each half comes from the operand that supplies it.
void alu_or(PGXPValue& dst, uint32_t insn, uint32_t result, uint32_t operand1, uint32_t operand2) {
  const uint32_t rs = (insn >> 21) & 31, rt = (insn >> 16) & 31;
  // Both sources are copied before dst is reset, since rd may name either of them.
  const PGXPValue srs = s_pg.gpr[rs], srt = s_pg.gpr[rt];
  reset(dst, result);
  // A bit set in both operands means that the OR is not a plain merge of separate parts, so the
  // result stays integer only.
  if (!s_pg.cpu_mode || (operand1 & operand2) != 0) return;
  uint16_t flags = 0;
  {
    // For 0x00500000 | 0x00000064 the low half of operand1 is empty, so x comes from rt, and the
    // block below takes y from rs.
    const bool from_rt = (operand1 & 0xFFFFu) == 0;
    const uint32_t reg = from_rt ? rt : rs, op = from_rt ? operand2 : operand1;
    const PGXPValue& s = from_rt ? srt : srs;
    if (reg != 0 && current(s) && (s.flags & kX) && ((s.value ^ op) & 0xFFFFu) == 0) {
      dst.x = s.x;
      flags |= kX;
    } else if ((result & 0xFFFFu) == 0) {
      // A zero half in the result is exact even when no shadow supplies it.
      dst.x = 0;
      flags |= kX;
    }
  }
  {
    // True when the upper half of operand1 is zero.
    const bool from_rt = operand1 < 0x10000u;
    const uint32_t reg = from_rt ? rt : rs, op = from_rt ? operand2 : operand1;
    const PGXPValue& s = from_rt ? srt : srs;
    if (reg != 0 && current(s) && (s.flags & kY) && ((s.value ^ op) >> 16) == 0) {
      dst.y = s.y;
      flags |= kY;
    } else if (result <= 0xFFFFu) {
      dst.y = 0;
      flags |= kY;
    }
  }
  dst.flags = flags;
}

// ADD, ADDU, SUB, SUBU: precise while nothing carries or borrows between
// the halves.
void alu_add_sub(PGXPValue& dst, uint32_t insn, uint32_t result, uint32_t operand1, uint32_t operand2) {
  const uint32_t rs = (insn >> 21) & 31, rt = (insn >> 16) & 31;
  const bool sub = (insn & 63) >= 0x22;
  const PGXPValue srs = s_pg.gpr[rs], srt = s_pg.gpr[rt];
  reset(dst, result);
  if (!s_pg.cpu_mode) return;
  // Works on the low halves alone and shows a carry or a borrow as a value of 0x10000 or more.
  // 0xFFF0 + 0x0020 gives 0x10010, and 0x0010 - 0x0020 wraps to 0xFFFFFFF0; both leave the result
  // integer only.
  const uint32_t v = sub ? (operand1 & 0xFFFFu) - (operand2 & 0xFFFFu) : (operand1 & 0xFFFFu) + (operand2 & 0xFFFFu);
  const uint32_t full = sub ? operand1 - operand2 : operand1 + operand2;
  if ((v & 0xFFFFu) != (result & 0xFFFFu) || result != full || v >= 0x10000u) return;
  // At least one operand must contribute a precise half. Otherwise a sum of plain integers would
  // be marked as a precise position.
  if (!((rs != 0 && matching_half(srs, operand1)) || (rt != 0 && matching_half(srt, operand2)))) return;
  // An operand without a matching precise half takes part with its integer value, so 100.25 + 10
  // becomes 0x00644000 + 0x000A0000 = 0x006E4000. The arithmetic is unsigned because signed
  // overflow would be undefined.
  const uint32_t xs = (uint32_t)precise_lo(srs, operand1), xt = (uint32_t)precise_lo(srt, operand2);
  const uint32_t ys = (uint32_t)precise_hi(srs, operand1), yt = (uint32_t)precise_hi(srt, operand2);
  dst.x = (int32_t)(sub ? xs - xt : xs + xt);
  dst.y = (int32_t)(sub ? ys - yt : ys + yt);
  dst.flags = kX | kY;
}

// A move (register plus zero): the shadow goes along, without CPU mode.
void alu_move(PGXPValue& dst, uint32_t moved, uint32_t result) {
  // The result of a move equals the content of the moved register, so it can be used to check that
  // register's shadow. A move from r0 records plain zero.
  if (moved != 0 && current(s_pg.gpr[moved])) {
    validate(s_pg.gpr[moved], result);
    dst = s_pg.gpr[moved];
  } else {
    reset(dst, result);
  }
}

void alu_special(uint32_t insn, uint32_t result, uint32_t operand1, uint32_t operand2) {
  const uint32_t funct = insn & 63, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
  // Handled ahead of the rd test below: these two write HI or LO and leave the rd field 0, so that
  // test would drop them.
  if (funct == 0x11 || funct == 0x13) {  // MTHI, MTLO
    PGXPValue& dst = s_pg.gpr[funct == 0x11 ? kHi : kLo];
    if (s_pg.cpu_mode && rs != 0 && current(s_pg.gpr[rs])) {
      validate(s_pg.gpr[rs], result);
      dst = s_pg.gpr[rs];
    } else {
      reset(dst, result);
    }
    return;
  }
  if (rd == 0) return;
  PGXPValue& dst = s_pg.gpr[rd];
  switch (funct) {
    case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07:
      alu_shift(dst, insn, result, operand1, operand2);
      return;
    case 0x10:    // MFHI
    case 0x12: {  // MFLO
      PGXPValue& src = s_pg.gpr[funct == 0x10 ? kHi : kLo];
      if (s_pg.cpu_mode && current(src)) {
        validate(src, result);
        dst = src;
      } else {
        reset(dst, result);
      }
      return;
    }
    case 0x20: case 0x21: case 0x25:
      // With r0 as one operand the instruction is a move, and this check has to precede the add
      // and OR steps, which carry nothing outside CPU mode. If both are r0, alu_move records the
      // integer result.
      if (rt == 0) return alu_move(dst, rs, result);
      if (rs == 0) return alu_move(dst, rt, result);
      if (funct == 0x25) return alu_or(dst, insn, result, operand1, operand2);
      return alu_add_sub(dst, insn, result, operand1, operand2);
    case 0x22: case 0x23:
      return alu_add_sub(dst, insn, result, operand1, operand2);
    default:
      reset(dst, result);
      return;
  }
}

// ORI: the immediate is the exact low half over an operand whose low half
// is zero (LUI then ORI builds a whole coordinate pair).
void alu_ori(PGXPValue& dst, uint32_t rs, uint32_t result, uint32_t operand1, uint32_t imm) {
  // Copied first because ORI often reads and writes the same register.
  const PGXPValue src = s_pg.gpr[rs];
  reset(dst, result);
  if (rs == 0 || !current(src)) {
    // Nothing is known about the upper half here, so at most the immediate's half becomes valid.
    if (imm != 0) {
      dst.x = (int32_t)(imm << 16);
      dst.flags = kX;
    }
    return;
  }
  uint16_t flags = 0;
  if ((src.flags & kY) && ((src.value ^ operand1) >> 16) == 0) {
    dst.y = src.y;
    flags |= kY;
  }
  // The caller lets a nonzero immediate in only when the operand's low half is zero, so the
  // immediate is the whole low half. After LUI 0x0050, ORI 0x0064 leaves y = 0x00500000 and x =
  // 0x00640000.
  if (imm != 0) {
    dst.x = (int32_t)(imm << 16);
    flags |= kX;
  } else if ((src.flags & kX) && ((src.value ^ operand1) & 0xFFFFu) == 0) {
    dst.x = src.x;
    flags |= kX;
  }
  dst.flags = flags;
}

// Immediate forms write rt, not rd, and the immediate arrives in operand2.
void alu_immediate(uint32_t insn, uint32_t result, uint32_t operand1, uint32_t operand2) {
  const uint32_t op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31;
  if (rt == 0) return;
  PGXPValue& dst = s_pg.gpr[rt];
  switch (op) {
    case 0x08:    // ADDI
    case 0x09: {  // ADDIU
      const int32_t simm = (int32_t)operand2;
      if (simm == 0) return alu_move(dst, rs, result);
      const PGXPValue src = s_pg.gpr[rs];
      // Computed signed and wide, so that leaving the range 0 to 0xFFFF reveals a carry or borrow
      // into the upper half. 0x0064 - 4 = 0x0060 passes, while 0x0002 - 4 = -2 does not.
      const int64_t low = (int64_t)(operand1 & 0xFFFFu) + simm;
      const bool precise = s_pg.cpu_mode && rs != 0 && low >= 0 && low <= 0xFFFF &&
                           ((uint32_t)low & 0xFFFFu) == (result & 0xFFFFu) && result == operand1 + (uint32_t)simm &&
                           matching_half(src, operand1);
      reset(dst, result);
      if (!precise) return;
      // The shifted immediate is added modulo 2^32, which also handles negative ones: 0x00644000 +
      // 0xFFFC0000 wraps to 0x00604000, or 96.25.
      dst.x = (int32_t)((uint32_t)precise_lo(src, operand1) + ((uint32_t)simm << 16));
      dst.y = precise_hi(src, operand1);
      dst.flags = kX | kY;
      return;
    }
    case 0x0D: {  // ORI
      const uint32_t imm = operand2 & 0xFFFFu;
      // A zero immediate leaves the word unchanged, so it carries the shadow in either mode. Any
      // other immediate needs CPU mode and an empty low half to fill.
      if (imm == 0 || (s_pg.cpu_mode && (operand1 & 0xFFFFu) == 0)) return alu_ori(dst, rs, result, operand1, imm);
      reset(dst, result);
      return;
    }
    case 0x0F:  // LUI: both halves exact
      reset(dst, result);
      dst.x = 0;
      dst.y = (int32_t)(result & 0xFFFF0000u);
      dst.flags = kX | kY;
      return;
    default:
      reset(dst, result);
      return;
  }
}

}  // namespace

extern "C" {

// The operand order depends on the instruction. For shifts a is the value of rt and b the amount;
// for the other two-register forms a belongs to rs and b to rt; for immediate forms b is the
// immediate.
void psx_pgxp_alu(CPUState*, uint32_t insn, uint32_t result, uint32_t a, uint32_t b) {
  if (!g_pgxp_active) return;
  if ((insn >> 26) == 0)
    alu_special(insn, result, a, b);
  else
    alu_immediate(insn, result, a, b);
}

// ===========================================================================
// [GTE]
// ===========================================================================

void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t z, uint32_t word) {
  if (!g_pgxp_active) return;
  s_pg.stats[kSxyPushes]++;
  // The oldest entry is overwritten first. In the opposite order the newest position would spread
  // through all three slots.
  s_pg.gte[12] = s_pg.gte[13];
  s_pg.gte[13] = s_pg.gte[14];
  // A depth of 0 is treated as no depth, so its flag stays clear.
  s_pg.gte[14] = PGXPValue{x, y, (uint16_t)z, (uint16_t)(z != 0 ? (kX | kY | kZ) : (kX | kY)), word, s_pg.gen};
  // SXYP reads back the newest entry, so its shadow follows SXY2.
  s_pg.gte[15] = s_pg.gte[14];
}

void pgxp_gte_reg_written(uint32_t reg, uint32_t value) {
  // Tests suppress instead of g_pgxp_active, so register shadows are also reset while tracking is
  // switched off.
  if (reg < 32 && s_pg.suppress == 0) reset(s_pg.gte[reg], value);
}

void pgxp_store_gte_reg(uint32_t address, uint32_t reg) {
  if (!g_pgxp_active) return;
  PGXPValue* mem = memory_shadow(address);
  const PGXPValue& src = s_pg.gte[reg & 31];
  // A register without a current shadow leaves the memory shadow as it was. Readers of that shadow
  // compare its word with the one in memory, so a leftover entry is used only where the word
  // agrees.
  if (!mem || !current(src)) return;
  s_pg.stats[kGteStores]++;
  *mem = src;
}

// ===========================================================================
// [QUERIES]
// ===========================================================================

int pgxp_get_precise_vertex(uint32_t address, uint32_t word, int32_t x, int32_t y, int32_t* out_x, int32_t* out_y,
                            int16_t* out_z) {
  const uint32_t gen = s_pg.gen;  // read once for the decision
  s_pg.stats[kLookups]++;
  int result = 0;
  int32_t cx = 0, cy = 0;
  uint16_t cz = 0;
  // Uses enabled instead of g_pgxp_active, so lookups still reach the stored shadows during
  // suppression.
  const PGXPValue* mem = address != 0xFFFFFFFFu && s_pg.enabled ? memory_shadow(address) : nullptr;
  if (mem && mem->gen == gen && (mem->flags & (kX | kY))) {
    // Both halves must be valid and the whole word must match. A partial or outdated entry counts
    // as unusable and the search goes on to the correction table.
    if ((mem->flags & (kX | kY)) == (kX | kY) && mem->value == word) {
      cx = mem->x;
      cy = mem->y;
      cz = (mem->flags & kZ) ? mem->z : 0;
      result = 2;
    } else {
      s_pg.stats[kUnusable]++;
    }
  }
  if (result == 0 && gte_geometry_correction_lookup(word, &cx, &cy)) result = 1;
  // The shift rounds toward minus infinity, so -0.25 (0xFFFFC000) has the integer part -1. Passing
  // this test puts both fractions in the range from 0 up to, but not including, 1.
  if (result != 0 && ((cx >> 16) != x || (cy >> 16) != y)) {
    s_pg.stats[kMismatches]++;
    result = 0;
  }
  if (result != 0 && s_pg.tolerance >= 0.0f) {
    const double fx = (double)((int64_t)cx - ((int64_t)x << 16)) / 65536.0;
    const double fy = (double)((int64_t)cy - ((int64_t)y << 16)) / 65536.0;
    // Only an upper limit is needed, as the fractions cannot be negative here. With x = 100 and a
    // tolerance of 0.5, 0x00644000 (0.25) is accepted and 0x0064C000 (0.75) falls back to 100.
    if (fx > s_pg.tolerance || fy > s_pg.tolerance) {
      s_pg.stats[kToleranceRejections]++;
      result = 0;
    }
  }
  if (result != 0) {
    s_pg.stats[result == 2 ? kTrackedHits : kCorrectionHits]++;
    if (cz != 0) s_pg.stats[kZHits]++;
    *out_x = cx;
    *out_y = cy;
    *out_z = (int16_t)cz;
    return result;
  }
  // Mismatches and tolerance rejections end here too, so tracked hits, correction hits and
  // fallbacks together add up to the lookups.
  s_pg.stats[kFallbacks]++;
  *out_x = (int32_t)((uint32_t)x << 16);
  *out_y = (int32_t)((uint32_t)y << 16);
  *out_z = 0;
  return 0;
}

int pgxp_get_gte_sxy_checked(uint32_t i, uint32_t word, int32_t check, int32_t* x, int32_t* y) {
  // Keeps 12 + i within 12..15, the SXY registers.
  if (i > 3) return 0;
  const PGXPValue& s = s_pg.gte[12 + i];
  if (!current(s) || (s.flags & (kX | kY)) != (kX | kY)) return 0;
  if (check && s.value != word) return 0;
  if (x) *x = s.x;
  if (y) *y = s.y;
  return 1;
}

int pgxp_get_gte_sxy(uint32_t i, int32_t* x, int32_t* y) { return pgxp_get_gte_sxy_checked(i, 0, 0, x, y); }

int pgxp_load_precise_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z) {
  if (!s_pg.enabled) return 0;
  const PGXPValue* mem = memory_shadow(address);
  if (!mem || !current(*mem) || mem->value != word || (mem->flags & (kX | kY)) != (kX | kY)) return 0;
  const bool has_z = (mem->flags & kZ) != 0;
  if (x) *x = mem->x;
  if (y) *y = mem->y;
  if (z) *z = has_z ? mem->z : 0;
  // A result of 0 does not mean that the outputs are untouched: x and y have already been written
  // when only the depth is absent or zero.
  return has_z && mem->z != 0 ? 1 : 0;
}

// ===========================================================================
// [HINTS]
// ===========================================================================

uint32_t psx_vrell_note_wood_batch_ot(uint32_t address) {
  // Clearing bits 2 to 14 must leave exactly 0x800F0000, so only word-aligned addresses from
  // 0x800F0000 to 0x800F7FFC are noted. The caller gets the masked base back in either case:
  // 0x800F1234 returns 0x800F0000.
  if ((address & ~0x7FFCu) == 0x800F0000u) s_pg.wood_batch_ot = address;
  return address & ~0x7FFCu;
}

uint32_t psx_vrell_note_sibling_ot_hint(uint32_t address) {
  if ((address & ~0x7FFCu) == 0x800F0000u) s_pg.sibling_ot_hint = address;
  return address & ~0x7FFCu;
}

uint32_t psx_vrell_note_wood_batch_ot_tagged(uint32_t address, uint32_t tag) {
  // Packs the first character into the lowest byte, so "CODE" becomes 0x45444F43.
  constexpr auto fourcc = [](const char (&s)[5]) {
    return (uint32_t)(uint8_t)s[0] | (uint32_t)(uint8_t)s[1] << 8 | (uint32_t)(uint8_t)s[2] << 16 |
           (uint32_t)(uint8_t)s[3] << 24;
  };
  if ((address & ~0x7FFCu) == 0x800F0000u) {
    // Set for every accepted address, whatever the tag; an unknown tag updates this entry alone.
    s_pg.wood_batch_ot = address;
    if (tag == fourcc("CODE")) s_pg.wood_batch_ot_code = address;
    if (tag == fourcc("GLOW")) s_pg.wood_batch_ot_glow = address;
    if (tag == fourcc("BOX_")) s_pg.wood_batch_ot_box = address;
  }
  return address & ~0x7FFCu;
}

// The order of preference is fixed and ignores which hint came last. A noted CODE address wins
// until the module is reset.
uint32_t psx_vrell_wood_batch_ot(void) {
  if (s_pg.wood_batch_ot_code) return s_pg.wood_batch_ot_code;
  if (s_pg.wood_batch_ot_glow) return s_pg.wood_batch_ot_glow;
  if (s_pg.wood_batch_ot_box) return s_pg.wood_batch_ot_box;
  return s_pg.wood_batch_ot;
}

uint32_t psx_vrell_sibling_ot_hint(void) { return s_pg.sibling_ot_hint; }

// ===========================================================================
// [TESTS]
// ===========================================================================

void pgxp_test_seed_gte_sxy(uint32_t i, uint32_t word, int32_t x, int32_t y, uint16_t z, int32_t valid) {
  if (i > 3) return;
  // With valid 0 the entry is stamped with generation 0, so it holds its data but is not current.
  s_pg.gte[12 + i] = PGXPValue{x, y, z, (uint16_t)(z != 0 ? (kX | kY | kZ) : (kX | kY)), word, valid ? s_pg.gen : 0};
}

void pgxp_test_get_gte_sxy(uint32_t i, uint32_t* word, int32_t* x, int32_t* y, uint16_t* z, int32_t* valid) {
  if (i > 3) return;
  const PGXPValue& s = s_pg.gte[12 + i];
  if (word) *word = s.value;
  if (x) *x = s.x;
  if (y) *y = s.y;
  if (z) *z = s.z;
  // One valid half is enough here, whereas pgxp_get_gte_sxy_checked demands both.
  if (valid) *valid = current(s) && (s.flags & (kX | kY)) ? 1 : 0;
}

uint32_t pgxp_test_generation(void) { return s_pg.gen; }
// Changes the counter without touching the stores, so shadows stamped with the given number become
// current. Setting 0xFFFFFFFF and then invalidating exercises the wrap.
void pgxp_test_set_generation(uint32_t generation) { s_pg.gen = generation; }
uint32_t pgxp_test_suppress_depth(void) { return s_pg.suppress; }
int32_t pgxp_test_active(void) { return g_pgxp_active; }

const PGXPValue* pgxp_test_memory_shadow(uint32_t address) { return memory_shadow(address); }
const PGXPValue* pgxp_test_gpr_shadow(uint32_t reg) { return reg < 34 ? &s_pg.gpr[reg] : nullptr; }
const PGXPValue* pgxp_test_gte_shadow(uint32_t reg) { return reg < 32 ? &s_pg.gte[reg] : nullptr; }

void pgxp_module_reset(void) {
  // Must come before the assignment, which overwrites the only pointer to the store.
  std::free(s_pg.ram);
  s_pg = PgxpState{};
  // The active flag and the interpreter slots live outside s_pg, so they have to be brought in
  // line separately.
  set_active();
}

}  // extern "C"

// Widescreen cull and bound sites: the lists game.toml names, the widened
// tests the interpreter and native overlays compute at them, the view-cone
// keep table, the angle widening and the two automatic screen-x recognisers
// with their per-address caches. Addresses are compared physically.
#include "psx-runtime/core/ws_sites.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"

namespace {

// Dropping the top three address bits makes the mirrors of one RAM word compare equal: 0x80012340,
// 0xA0012340 and 0x00012340 all become 0x00012340.
constexpr uint32_t kPhys = 0x1FFFFFFFu;
constexpr int kMax = PSX_WS_SITE_LIST_MAX;

struct AddressList {
  uint32_t addr[kMax];
  int32_t count;

  void set(const uint32_t* values, int32_t n) {
    // A null list or a count below one empties the list, and entries past kMax are dropped. Order
    // is kept, so index i here matches index i of the caller's parallel arrays.
    count = values && n > 0 ? std::min(n, kMax) : 0;
    for (int32_t i = 0; i < count; ++i) addr[i] = values[i] & kPhys;
  }
  // Returns the index of the first match, or -1. The mask is applied to pc here because the stored
  // addresses were masked in set().
  int find(uint32_t pc) const {
    const uint32_t p = pc & kPhys;
    for (int32_t i = 0; i < count; ++i)
      if (addr[i] == p) return i;
    return -1;
  }
};

// One view-cone test in game code. expected is the instruction word that must be at address for
// the site to apply, and the register numbers say where the object pointer and its coordinates are
// found at that moment.
struct ConeSite {
  uint32_t address, expected;
  int32_t cos_q10;
  uint8_t object_reg, x_reg, z_reg, y_reg, queue_guard;
  uint64_t counters[8];
};

// These values index both the per-site counters and the shared cone totals, and the debug query
// copies the counters out in this order, so reordering them changes what its readers see.
enum ConeCounter { kCalls, kIdentity, kVanilla, kVisible, kGuard, kHysteresis, kOutside, kQueue };

// Remembers whether an object was kept at a site when last tested, which is what the hysteresis
// test relies on. An object value of 0 marks the slot as free.
struct KeepSlot {
  uint32_t site, object, last_seen;
  uint8_t kept;
};

// The answer holds only while all three keys match. address is the unmasked pc, so two mirrors of
// one instruction share a slot and replace each other.
struct AutoCacheEntry {
  uint32_t address, code_gen, word;
  uint8_t answer;
};

// The expected and result arrays run parallel to the address list above them: entry i of each
// belongs to addr[i] of that list. Assigning Sites{} clears everything except the immediates,
// which return to their defaults.
struct Sites {
  AddressList bias, slti, range, slti_lower, negsub, vxrange, depth, plane_nx, xclip;
  AddressList keep;
  uint32_t keep_expected[kMax], keep_result[kMax];
  AddressList angle;
  uint32_t angle_expected[kMax];
  AddressList xbound;
  uint32_t xbound_expected[kMax];
  ConeSite cone[kMax];
  int32_t cone_count;
  uint32_t forward_addr;
  int32_t type_offset, hysteresis, reserve;
  uint32_t queue_count_addr[3], queue_capacity[3], queue_mask[3];
  KeepSlot keep_table[512];
  bool wide_latched;
  // Immediates that mark an SLTI or SLTIU as a screen-width test, so x < 320 and x < 321 both
  // count. Only the first w_count entries are compared.
  uint32_t w_imms[8] = {320, 321};
  int32_t w_count = 2;
  uint32_t h_imms[8] = {224, 241};
  int32_t h_count = 2;
  bool auto_screen_x, auto_backdrop;
};

Sites s_sites;
PsxWsSiteCounters& counters() { return g_ws_site_counters; }
// The recognisers' caches (one for SLTI/SLTIU, one for BLTZ) and scratch window.
AutoCacheEntry s_cull_cache[8192], s_bltz_cache[8192];
uint32_t s_window[256];

const PsxWsEngineHooks& engine() { return *psx_ws_engine_hooks(); }
// The margin is asked of the engine each time and may differ between calls, so functions that use
// it more than once in one calculation take a local copy first.
int32_t M() { return engine().x_margin(); }

// Integer division truncates toward zero, so the negative side is mirrored to round alike: 7/2
// gives (7+1)/2 = 4 and -7/2 gives -4.
int64_t round_div(int64_t num, int64_t den) {
  // Round half away from zero, den > 0.
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

bool is_slti_or_sltiu(uint32_t w) { return (w >> 26) == 0x0A || (w >> 26) == 0x0B; }
bool in_list(const uint32_t* list, int32_t n, uint32_t v) {
  for (int32_t i = 0; i < n; ++i)
    if (list[i] == v) return true;
  return false;
}

// The RAM window around an instruction: up to 256 words, the site inside.
int32_t read_window(uint32_t phys, int32_t* index) {
  const uint8_t* ram = memory_get_ram_ptr();
  const uint32_t start = phys >= 512 ? phys - 512 : 0;
  // The clamp stops the window at the end of the 2 MB RAM. For phys 0x1FFF00 the window runs from
  // 0x1FFD00 to 0x200000, which is 192 words with the site at index 128; away from both ends it is
  // 256 words.
  const uint32_t end = std::min(phys, 0x1FFE00u) + 512;
  int32_t n = 0;
  for (uint32_t a = start & ~3u; a < end && n < 256; a += 4) {
    uint32_t w;
    std::memcpy(&w, ram + a, 4);
    s_window[n++] = w;
  }
  *index = static_cast<int32_t>(((phys & ~3u) - (start & ~3u)) / 4);
  return n;
}

// Cached answer of a recogniser at an instruction of main RAM.
template <typename Recognise>
int auto_site(AutoCacheEntry* cache, uint32_t pc, Recognise recognise) {
  const uint32_t phys = pc & kPhys;
  const uint8_t* ram = memory_get_ram_ptr();
  // Code outside main RAM, such as the BIOS ROM, is answered with no and is not cached, since the
  // window can only be read from RAM.
  if (phys >= 0x200000u || !ram) return 0;
  uint32_t word;
  std::memcpy(&word, ram + (phys & ~3u), 4);
  // The cache is direct mapped by word address, so instructions 32 KB apart share an entry and the
  // later one replaces the earlier.
  AutoCacheEntry& e = cache[(pc >> 2) & 0x1FFF];
  // The answer depends on the words around the instruction as well as on the instruction itself,
  // so comparing the word alone would miss a change to its neighbours; the code generation covers
  // that.
  if (e.address == pc && e.code_gen == g_dirty_ram_code_gen && e.word == word) return e.answer;
  int32_t index = 0;
  const int32_t n = read_window(phys, &index);
  e.address = pc;
  e.code_gen = g_dirty_ram_code_gen;
  e.word = word;
  e.answer = recognise(n, index) ? 1 : 0;
  return e.answer;
}

ConeSite* find_cone(uint32_t address) {
  const uint32_t p = address & kPhys;
  for (int32_t i = 0; i < s_sites.cone_count; ++i)
    if (s_sites.cone[i].address == p) return &s_sites.cone[i];
  return nullptr;
}

// The site may be null when a result is requested for an address that is not in the list; the
// shared totals still count such a call.
void count_cone(ConeSite* site, ConeCounter c) {
  counters().cone[c] += 1;
  if (site) site->counters[c] += 1;
}

// The object's slot among the eight probed: its own (live or not, so an
// object nobody displaced finds its kept flag again), else the first free
// one, else the least recently seen.
KeepSlot& keep_slot(uint32_t site, uint32_t object, uint32_t frame) {
  const uint32_t hash = ((object >> 2) * 433u) ^ ((site >> 2) * 119u);
  KeepSlot* free_slot = nullptr;
  KeepSlot* oldest = nullptr;
  for (uint32_t k = 0; k < 8; ++k) {
    KeepSlot& s = s_sites.keep_table[(hash + k) % 512];
    // The whole run of eight is searched for the object before anything is claimed. Claiming the
    // first free slot at once could leave the object with two entries, and its kept flag would be
    // lost.
    if (s.object == object && s.site == site && object != 0) {
      s.last_seen = frame;
      return s;
    }
  }
  for (uint32_t k = 0; k < 8; ++k) {
    KeepSlot& s = s_sites.keep_table[(hash + k) % 512];
    // Unsigned subtraction keeps the age right when the frame counter wraps: last seen 0xFFFFFFF0
    // and frame 0x10 give 32. A slot last seen 120 frames ago is still live, one of 121 can be
    // reused.
    const bool live = s.object != 0 && frame - s.last_seen < 121;
    if (!live && !free_slot) free_slot = &s;
    if (live && (!oldest || frame - s.last_seen > frame - oldest->last_seen)) oldest = &s;
  }
  // Without a free slot all eight were live, so oldest is set. The claimed slot starts with kept
  // at 0, so a new object gets no benefit from hysteresis until it has been kept once.
  KeepSlot& claim = free_slot ? *free_slot : *oldest;
  claim = KeepSlot{site, object, frame, 0};
  return claim;
}

}  // namespace

extern "C" {

// ---- Setters -------------------------------------------------------------------

void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int32_t bias_count, const uint32_t* slti,
                                    int32_t slti_count, const uint32_t* range, int32_t range_count) {
  s_sites.bias.set(bias, bias_count);
  s_sites.slti.set(slti, slti_count);
  s_sites.range.set(range, range_count);
}
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* sites, int32_t count) { s_sites.slti_lower.set(sites, count); }
void gpu_ws_set_negsub_cull_sites(const uint32_t* sites, int32_t count) { s_sites.negsub.set(sites, count); }
void gpu_ws_set_vxrange_cull_sites(const uint32_t* sites, int32_t count) { s_sites.vxrange.set(sites, count); }
void gpu_ws_set_depth_cull_sites(const uint32_t* sites, int32_t count) { s_sites.depth.set(sites, count); }
void gpu_ws_set_plane_nx_sites(const uint32_t* sites, int32_t count) { s_sites.plane_nx.set(sites, count); }
void gpu_ws_set_xclip_load_sites(const uint32_t* sites, int32_t count) { s_sites.xclip.set(sites, count); }

void gpu_ws_set_cull_keep_sites(const uint32_t* addresses, const uint32_t* expected, const uint32_t* results,
                                int32_t count) {
  // The parallel arrays are read for each stored address, so a missing one empties the list before
  // set() runs.
  if (!expected || !results) count = 0;
  s_sites.keep.set(addresses, count);
  for (int32_t i = 0; i < s_sites.keep.count; ++i) {
    s_sites.keep_expected[i] = expected[i];
    s_sites.keep_result[i] = results[i];
  }
}

void gpu_ws_set_angle_sites(const uint32_t* addresses, const uint32_t* expected, int32_t count) {
  if (!expected) count = 0;
  s_sites.angle.set(addresses, count);
  for (int32_t i = 0; i < s_sites.angle.count; ++i) s_sites.angle_expected[i] = expected[i];
  // The angle statistics restart with the new list, so they describe only the sites now
  // configured.
  counters().angle_calls = counters().angle_identity = 0;
  counters().angle_max_in = counters().angle_max_out = 0;
}

void gpu_ws_set_signed_x_bound_sites(const uint32_t* addresses, const uint32_t* expected, int32_t count) {
  if (!expected) count = 0;
  s_sites.xbound.set(addresses, count);
  for (int32_t i = 0; i < s_sites.xbound.count; ++i) s_sites.xbound_expected[i] = expected[i];
}

void gpu_ws_set_aspect_cone(const uint32_t* addresses, const uint32_t* expected, const int32_t* cos_thresholds,
                            const uint8_t* object_regs, const uint8_t* x_regs, const uint8_t* z_regs,
                            const uint8_t* y_regs, const uint8_t* queue_guards, int32_t count,
                            uint32_t forward_addr, int32_t type_offset, int32_t hysteresis, int32_t reserve,
                            const uint32_t* queue_count_addrs, const uint32_t* queue_capacities,
                            const uint32_t* queue_type_masks) {
  Sites& s = s_sites;
  // These arrays are required, and a null one removes all cone sites. The other arrays are
  // optional: a null threshold array leaves cosines of 0, which the cone test refuses, and a null
  // guard array turns the queue guard on.
  if (!addresses || !expected || !object_regs || !x_regs || !z_regs || !y_regs) count = 0;
  s.cone_count = std::clamp(count, 0, kMax);
  for (int32_t i = 0; i < s.cone_count; ++i) {
    ConeSite& c = s.cone[i];
    c = ConeSite{};
    c.address = addresses[i] & kPhys;
    c.expected = expected[i];
    c.cos_q10 = cos_thresholds ? cos_thresholds[i] : 0;
    // Masking to five bits keeps the register number inside the 32 general registers it later
    // indexes.
    c.object_reg = object_regs[i] & 31;
    c.x_reg = x_regs[i] & 31;
    c.z_reg = z_regs[i] & 31;
    c.y_reg = y_regs[i] & 31;
    c.queue_guard = queue_guards ? queue_guards[i] != 0 : 1;
  }
  s.forward_addr = forward_addr;
  s.type_offset = std::clamp(type_offset, 0, 65535);
  s.hysteresis = std::clamp(hysteresis, 0, 256);
  s.reserve = std::clamp(reserve, 0, 256);
  for (int q = 0; q < 3; ++q) {
    s.queue_count_addr[q] = queue_count_addrs ? queue_count_addrs[q] : 0;
    s.queue_capacity[q] = queue_capacities ? queue_capacities[q] : 0;
    s.queue_mask[q] = queue_type_masks ? queue_type_masks[q] : 0;
  }
  // Kept flags earned under the previous sites and thresholds must not carry over into the new
  // set's hysteresis.
  std::memset(s.keep_table, 0, sizeof s.keep_table);
  s.wide_latched = false;
  std::memset(counters().cone, 0, sizeof counters().cone);
  std::memset(counters().cone_queue_high, 0, sizeof counters().cone_queue_high);
}

void gpu_ws_set_cull_imms(const uint32_t* w_imms, int32_t w_count, const uint32_t* h_imms, int32_t h_count) {
  // A null or empty list leaves the current immediates in place, unlike the site setters, where it
  // clears the list.
  if (w_imms && w_count >= 1) {
    s_sites.w_count = std::min(w_count, 8);
    std::copy(w_imms, w_imms + s_sites.w_count, s_sites.w_imms);
  }
  if (h_imms && h_count >= 1) {
    s_sites.h_count = std::min(h_count, 8);
    std::copy(h_imms, h_imms + s_sites.h_count, s_sites.h_imms);
  }
}

void gpu_ws_set_auto_hooks(int32_t auto_screen_x, int32_t auto_backdrop) {
  s_sites.auto_screen_x = auto_screen_x != 0;
  s_sites.auto_backdrop = auto_backdrop != 0;
}

void psx_ws_sites_reset(void) {
  s_sites = Sites{};
  g_ws_site_counters = PsxWsSiteCounters{};
  std::memset(s_cull_cache, 0, sizeof s_cull_cache);
  std::memset(s_bltz_cache, 0, sizeof s_bltz_cache);
}

// ---- Membership ----------------------------------------------------------------

int psx_ws_is_cull_bias_site(uint32_t pc) { return s_sites.bias.find(pc) >= 0; }
int psx_ws_is_cull_slti_site(uint32_t pc) { return s_sites.slti.find(pc) >= 0; }
int psx_ws_is_cull_range_site(uint32_t pc) { return s_sites.range.find(pc) >= 0; }
int psx_ws_is_cull_slti_lower_site(uint32_t pc) { return s_sites.slti_lower.find(pc) >= 0; }
int psx_ws_is_cull_negsub_site(uint32_t pc) { return s_sites.negsub.find(pc) >= 0; }
int psx_ws_is_cull_vxrange_site(uint32_t pc) { return s_sites.vxrange.find(pc) >= 0; }
int psx_ws_is_cull_depth_site(uint32_t pc) { return s_sites.depth.find(pc) >= 0; }
int psx_ws_is_cull_plane_nx_site(uint32_t pc) { return s_sites.plane_nx.find(pc) >= 0; }
int psx_ws_is_cull_xclip_load_site(uint32_t pc) { return s_sites.xclip.find(pc) >= 0; }

// The instruction word is compared as well because RAM at one address can hold different code over
// time. The loop goes on after a mismatch, so one address may be listed several times with
// different expected words.
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t insn) {
  const uint32_t p = pc & kPhys;
  for (int32_t i = 0; i < s_sites.xbound.count; ++i)
    if (s_sites.xbound.addr[i] == p && s_sites.xbound_expected[i] == insn) return 1;
  return 0;
}

// ---- Site answers for the interpreter ------------------------------------------

int psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, uint32_t result, uint32_t* answer) {
  const uint32_t p = pc & kPhys;
  for (int32_t i = 0; i < s_sites.keep.count; ++i) {
    if (s_sites.keep.addr[i] != p || s_sites.keep_expected[i] != insn) continue;
    // With a null answer the call only reports whether the site matches.
    if (answer) *answer = (uint32_t)psx_ws_cull_keep_result(result, (int32_t)s_sites.keep_result[i]);
    return 1;
  }
  return 0;
}

int psx_ws_angle_site(uint32_t pc, uint32_t insn, uint32_t* answer) {
  const uint32_t p = pc & kPhys;
  for (int32_t i = 0; i < s_sites.angle.count; ++i) {
    if (s_sites.angle.addr[i] != p || s_sites.angle_expected[i] != insn) continue;
    // The angle is the instruction's own sign-extended immediate, not a register value. The
    // widening also updates the angle counters, so a call without answer leaves them alone.
    if (answer) *answer = psx_ws_angle_widen((uint32_t)(int32_t)(int16_t)(insn & 0xFFFF));
    return 1;
  }
  return 0;
}

int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t result, uint32_t* answer) {
  ConeSite* site = find_cone(pc);
  if (!site || site->expected != insn) return 0;
  // A pure membership query returns before the cone test, so it touches neither the counters nor
  // the keep table.
  if (!answer) return 1;
  // The object pointer is passed whole, while the coordinates are cut to signed halfwords: a
  // register holding 0x0000FFF0 is read as -16.
  const uint32_t* r = ctx->r;
  *answer = (uint32_t)psx_ws_aspect_cone_result((int32_t)pc, (int32_t)result, r[site->object_reg],
                                                (int16_t)r[site->x_reg], (int16_t)r[site->z_reg],
                                                (int16_t)r[site->y_reg]);
  return 1;
}

// ---- Widened tests and values ----------------------------------------------------

int32_t psx_ws_x_margin(void) { return M(); }
int32_t psx_ws_activation_margin(void) { return engine().activation_margin(); }

// Moves the right edge out by the margin. With immediate 320 and margin 40, x = 350 now passes
// since 350 < 360. The 64-bit arithmetic keeps the sum from overflowing.
uint32_t psx_ws_cull_slti(uint32_t x, uint32_t imm16) {
  return (int64_t)(int32_t)x < (int64_t)(int16_t)imm16 + M() ? 1u : 0u;
}
// Moves a left edge out instead: with immediate 0 and margin 40, x = -30 is no longer below the
// bound, while x = -41 is.
uint32_t psx_ws_cull_slti_lower(uint32_t x, uint32_t insn) {
  return (int64_t)(int32_t)x < (int64_t)(int16_t)(insn & 0xFFFF) - M() ? 1u : 0u;
}
// One unsigned compare tests both edges, so x is shifted by the margin and the limit grows by
// twice that. With immediate 320 and margin 40, x = -30 gives 10 < 400 and passes; x = 360 gives
// 400 and fails; x = -41 wraps to a huge value and fails.
uint32_t psx_ws_cull_sltiu(uint32_t x, uint32_t imm16) {
  const int32_t m = M();
  return (uint32_t)(int32_t)(int16_t)(x & 0xFFFF) + (uint32_t)m < (uint32_t)(int32_t)(int16_t)imm16 + 2u * (uint32_t)m
             ? 1u
             : 0u;
}
// The same two-sided test modulo 65536, for a coordinate held as an unsigned halfword. With margin
// 40, 0xFFE2 (-30) becomes 0x1000A, is masked to 10 and passes. Masking before the addition would
// break the left edge.
uint32_t psx_ws_cull_vxrange(uint32_t x, uint32_t insn) {
  const int32_t m = M();
  return ((x + (uint32_t)m) & 0xFFFFu) < (uint32_t)(int32_t)(int16_t)(insn & 0xFFFF) + 2u * (uint32_t)m ? 1u : 0u;
}
int psx_ws_cull_bltz(uint32_t x) { return (int64_t)(int32_t)x < -(int64_t)M(); }

// Scales a depth limit by the display aspect relative to 4:3. At 16:9 a bound of 1000 becomes 1000
// * 48 / 36 = 1333. Without a margin, or with an unusable denominator, the bound is returned
// unchanged.
int32_t psx_ws_depth_bound(int32_t bound) {
  int32_t num, den;
  engine().aspect(&num, &den);
  if (M() <= 0 || den <= 0) return bound;
  return (int32_t)round_div((int64_t)bound * num * 3, (int64_t)den * 4);
}

// Applies the inverse of the depth scale to the x component of a plane normal, which tilts a side
// plane outward: at 16:9, 4096 becomes 4096 * 36 / 48 = 3072. The guard checks num because it is
// the divisor here.
uint32_t psx_ws_plane_nx(uint32_t nx) {
  int32_t num, den;
  engine().aspect(&num, &den);
  if (M() <= 0 || num <= 0) return nx;
  return (uint32_t)(int32_t)round_div((int64_t)(int32_t)nx * den * 4, (int64_t)num * 3);
}

// With any margin the clip bound becomes the largest signed value, which no signed x can exceed.
uint32_t psx_ws_xclip_bound(uint32_t value) { return M() >= 1 ? 0x7FFFFFFFu : value; }

uint32_t psx_ws_player_x_bound(uint32_t bound) {
  const int32_t m = M();
  if (m < 1) return bound;
  // The bound grows with the visible width, 320 plus a margin on each side: with margin 40, 100
  // becomes 100 * 400 / 320 = 125. The product is formed in 64 bits before the division.
  return (uint32_t)(int32_t)((int64_t)(int32_t)bound * (2 * m + 320) / 320);
}

int32_t psx_ws_cull_keep_result(uint32_t vanilla, int32_t forced) {
  return M() > 0 ? (forced != 0 ? 1 : 0) : (int32_t)vanilla;
}

// Angles count 4096 to the turn. The tangent is scaled by the half width, 160 plus the margin,
// over 160, so 512 (45 degrees) with margin 160 gives atan(2), about 722. The tangent has no
// finite value at 1024, a quarter turn, hence the cap at 1023; a negative angle is a large
// unsigned value here and is capped too.
uint32_t psx_ws_widen_angle_q12(uint32_t angle, int32_t margin) {
  if (angle == 0) return 0;
  if (angle > 1023) return 1023;
  const double theta = angle * 2.0 * M_PI / 4096.0;
  const double widened = std::atan(std::tan(theta) * (margin + 160) / 160.0);
  const long q = std::lround(widened * 4096.0 / (2.0 * M_PI));
  return (uint32_t)std::clamp<long>(q, 1, 1023);
}

uint32_t psx_ws_angle_widen(uint32_t angle) {
  PsxWsSiteCounters& c = counters();
  c.angle_calls += 1;
  const int32_t m = M();
  if (m < 1) {
    c.angle_identity += 1;
    return angle;
  }
  const uint32_t out = psx_ws_widen_angle_q12(angle, m);
  c.angle_max_in = std::max(c.angle_max_in, angle);
  c.angle_max_out = std::max(c.angle_max_out, out);
  return out;
}

// Tests a view-relative point against a pyramid around the forward vector (f0, f1, f2), where 4096
// stands for 1.0; x goes with f0, z with f1 and y with f2. The threshold cosine gives the
// half-angle's tangent, and only the horizontal limit grows with the margin. A cosine of 724/1024
// has a tangent of about 1, so at depth 1000 with margin 40 the limits are about 1000 vertically
// and 1250 horizontally.
int psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t f0, int32_t f1, int32_t f2,
                                int32_t cos_q10, int32_t margin) {
  // A cosine of 0 would divide by zero below, and 1024 would leave a cone without width.
  if (cos_q10 < 1 || cos_q10 > 1023 || margin < 0) return 0;
  const double h = std::hypot((double)f0, (double)f1);
  // Looking straight up or down leaves no horizontal direction to measure against, and h is a
  // divisor below.
  if (h < 1.0) return 0;
  const double depth = ((double)x * f0 + (double)z * f1 + (double)y * f2) / 4096.0;
  if (depth <= 0.0) return 0;
  const double c = cos_q10 / 1024.0;
  const double t = std::sqrt((1.0 - c * c) / (c * c));
  const double vertical = ((double)f0 * f2 * x + (double)f1 * f2 * z - h * h * y) / (4096.0 * h);
  if (std::fabs(vertical) > depth * t) return 0;
  const double horizontal = ((double)f1 * x - (double)f0 * z) / h;
  return std::fabs(horizontal) <= depth * t * (margin + 160) / 160.0;
}

// Returns 0 to keep the object and 1 to cull it. The steps go from most to least certain: the
// game's own keep, the inner cone, then the guard ring or hysteresis band subject to queue space,
// and otherwise a cull. Each path past the margin check updates the slot's kept flag, which the
// next call for the same object and site uses.
int32_t psx_ws_aspect_cone_result(int32_t address, int32_t vanilla, uint32_t object, int32_t x, int32_t z,
                                  int32_t y) {
  Sites& s = s_sites;
  ConeSite* site = find_cone((uint32_t)address);
  count_cone(site, kCalls);
  const int32_t m = M();
  if (m <= 0) {
    count_cone(site, kIdentity);
    // The latch makes the table clear once when the margin disappears, not on each call, so flags
    // from an earlier wide period are gone when it returns.
    if (s.wide_latched) {
      std::memset(s.keep_table, 0, sizeof s.keep_table);
      s.wide_latched = false;
    }
    return vanilla;
  }
  s.wide_latched = true;
  uint32_t counts[3] = {};
  // Queue fill is read before any early return, so the high-water marks also cover calls that the
  // game's own test decides. A queue without a count address is skipped.
  for (int q = 0; q < 3; ++q) {
    if (!s.queue_count_addr[q]) continue;
    counts[q] = psx_read_half(s.queue_count_addr[q]);
    counters().cone_queue_high[q] = std::max(counters().cone_queue_high[q], counts[q]);
  }
  // The slot is looked up before the game's answer is considered, so objects the game keeps by
  // itself also stay live and enter the hysteresis band as kept.
  KeepSlot& slot = keep_slot((uint32_t)address & kPhys, object, engine().frame_count());
  if (vanilla == 0) {
    slot.kept = 1;
    count_cone(site, kVanilla);
    return 0;
  }
  const int32_t f0 = (int16_t)psx_read_half(s.forward_addr);
  const int32_t f1 = (int16_t)psx_read_half(s.forward_addr + 2);
  const int32_t f2 = (int16_t)psx_read_half(s.forward_addr + 4);
  const int32_t cos_q10 = site ? site->cos_q10 : 0;
  // The inner cone leaves out the guard part of the margin, and objects inside it skip the queue
  // check. It is held at 0 because the cone test refuses a negative margin.
  const int32_t inner = std::max(m - engine().cull_guard(), 0);
  if (psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, cos_q10, inner)) {
    slot.kept = 1;
    count_cone(site, kVisible);
    return 0;
  }
  const bool guard = psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, cos_q10, m) != 0;
  // Only an object kept last time is tested against the wider cone, which stops flicker at the
  // edge: with margin 40 and hysteresis 8 it is admitted within 40 but dropped only beyond 48.
  if (guard || (slot.kept && psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, cos_q10, m + s.hysteresis))) {
    if (!site || site->queue_guard) {
      bool reject = object == 0;
      if (!reject) {
        const uint32_t type = psx_read_byte(object + (uint32_t)s.type_offset);
        // The type selects a bit in a 32-bit mask, so larger types cannot be shifted in; they
        // belong to no queue and are kept.
        if (type <= 31) {
          for (int q = 0; q < 3; ++q) {
            if (!(s.queue_mask[q] & (1u << type))) continue;
            // Extra objects are turned away before the queue is full, leaving the reserve for
            // others: capacity 128 with reserve 16 rejects from a count of 112. A capacity or
            // count address of 0 disables the limit.
            if (s.queue_capacity[q] && s.queue_count_addr[q] &&
                (int64_t)counts[q] >= std::max<int64_t>((int64_t)s.queue_capacity[q] - s.reserve, 0))
              reject = true;
            // The first queue whose mask holds the type decides, so the order of the queues
            // matters when masks overlap.
            break;
          }
        }
      }
      if (reject) {
        // Clearing the flag means the object must pass the guard test again before hysteresis can
        // hold it.
        slot.kept = 0;
        count_cone(site, kQueue);
        return 1;
      }
    }
    slot.kept = 1;
    count_cone(site, guard ? kGuard : kHysteresis);
    return 0;
  }
  slot.kept = 0;
  count_cone(site, kOutside);
  return 1;
}

// ---- Automatic recognition -----------------------------------------------------

int psx_ws_auto_cull_on(void) { return s_sites.auto_screen_x; }
int psx_ws_auto_backdrop_on(void) { return s_sites.auto_backdrop; }
int psx_ws_is_cull_w_imm(uint32_t value) { return in_list(s_sites.w_imms, s_sites.w_count, value & 0xFFFF); }

int psx_ws_func_has_screen_cull(const uint32_t* words, int32_t count) {
  // A width test and a height test at two different instructions (a value in
  // both lists needs a second instruction of either kind).
  int32_t w1 = -1, w2 = -1, h1 = -1, h2 = -1;
  auto note = [](int32_t& first, int32_t& second, int32_t i) {
    if (first < 0)
      first = i;
    else if (second < 0)
      second = i;
  };
  for (int32_t i = 0; i < count; ++i) {
    if (!is_slti_or_sltiu(words[i])) continue;
    const uint32_t imm = words[i] & 0xFFFF;
    if (in_list(s_sites.w_imms, s_sites.w_count, imm)) note(w1, w2, i);
    if (in_list(s_sites.h_imms, s_sites.h_count, imm)) note(h1, h2, i);
  }
  // If the first width match and the first height match are the same instruction, one more match
  // of either kind supplies the pair. A lone SLTI whose immediate is in both lists is therefore
  // not enough.
  return w1 >= 0 && h1 >= 0 && (w1 != h1 || w2 >= 0 || h2 >= 0);
}

// Accepts a BLTZ as a left-edge test in two shapes: a width test in the next word, or an ADDU just
// before it that produced the tested register, followed within four words by a SUBU of the same
// operands and a width test one or two words later. The second is the centre-plus-extent and
// centre-minus-extent pair.
int psx_ws_cull_bltz_at(const uint32_t* words, int32_t count, int32_t n) {
  auto width_test = [&](int32_t i) {
    return i >= 0 && i < count && is_slti_or_sltiu(words[i]) &&
           in_list(s_sites.w_imms, s_sites.w_count, words[i] & 0xFFFF);
  };
  if (n < 0 || n >= count || (words[n] & 0xFC1F0000u) != 0x04000000u) return 0;
  if (width_test(n + 1)) return 1;
  if (n < 1) return 0;
  const uint32_t add = words[n - 1];
  const uint32_t bltz_rs = (words[n] >> 21) & 31;
  if ((add >> 26) != 0 || (add & 0x3F) != 0x21 || ((add >> 11) & 31) != bltz_rs) return 0;
  for (int32_t i = n + 1; i <= n + 4 && i < count; ++i) {
    // Both instructions have opcode 0, so equal upper halves mean the same rs and rt in the same
    // order.
    const uint32_t w = words[i];
    if ((w >> 26) == 0 && (w & 0x3F) == 0x23 && (w >> 16) == (add >> 16) && (width_test(i + 1) || width_test(i + 2)))
      return 1;
  }
  return 0;
}

int ws_cull_site(uint32_t pc) {
  // The site's index is ignored: the answer says whether the window around pc holds both screen
  // tests, and not whether pc itself is one of them.
  return auto_site(s_cull_cache, pc, [](int32_t n, int32_t) { return psx_ws_func_has_screen_cull(s_window, n); });
}

int ws_cull_bltz_site(uint32_t pc) {
  // A separate cache is needed because its keys do not record which question was asked; a shared
  // entry could return the other recogniser's answer for the same pc.
  return auto_site(s_bltz_cache, pc, [](int32_t n, int32_t index) {
    return psx_ws_func_has_screen_cull(s_window, n) && psx_ws_cull_bltz_at(s_window, n, index);
  });
}

// ---- Debug -----------------------------------------------------------------------

int gpu_ws_get_aspect_cone_site_debug(uint32_t address, uint64_t out[9]) {
  const ConeSite* site = find_cone(address);
  if (!site || !out) return 0;
  // The stored address is physical, so the top bit is put back to report it in its usual form:
  // 0x00012340 becomes 0x80012340. The eight counters fill out[1] to out[8].
  out[0] = site->address | 0x80000000u;
  std::memcpy(out + 1, site->counters, sizeof site->counters);
  return 1;
}

}  // extern "C"

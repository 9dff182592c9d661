// GTE extensions (gte_ext.h): the widescreen scale of projected X with its
// far-depth, dome and probe rules, the geometry-correction table of the
// current timeline, timeline generation and speculation, and the bridges to
// the precise-vertex tracker. The perspective transform (gte.cpp) calls the
// projection step and the recording; the GPU's triangle preparation and the
// tracker consult the table.
//
// Sections: [STATE] [WIDESCREEN] [CORRECTION] [TIMELINE] [BRIDGES] [DEBUG]
#include "psx-runtime/core/gte_ext.h"

#include <cstdlib>
#include <cstring>
#include <numeric>

#include "psx-runtime/core/gte.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/pgxp.h"

// ===========================================================================
// [STATE]
// ===========================================================================

namespace Tarvel::GTE {

// A depth rather than a flag, so speculative brackets can nest. While it is nonzero the table is
// neither written nor read, precise words are refused, and a timeline advance is postponed.
int32_t s_speculative_depth = 0;

namespace {

// A cell's index is (sy + 1024) * 2048 + (sx + 1024), so screen position (0, 0) lands at 2098176.
constexpr int kCells = 2048;  // per axis: screen positions -1024..1023
constexpr int kDomeSites = 32;
constexpr int kProbeRecords = 48;
// The call site a projection was issued from is not known to the GTE; a
// value no configured (29-bit) site can equal keeps the dome path unused.
constexpr uint32_t kUnknownCallSite = 0xFFFFFFFFu;

// A cell counts only while its generation equals the current one; anything else reads as
// unrecorded. The conflict mark means that different precise positions fell on the same integer
// position, so neither can be trusted for it.
struct GeomCell {
  int32_t x, y;  // 16.16 screen position, OFX/OFY included
  uint32_t generation;
  uint32_t conflict;
};

struct ProbeRecord {
  uint32_t key, count, max_sz3;
};

struct GteExtState {
  // Widescreen projection.
  uint32_t ws_xnum = 1, ws_xden = 1;
  int32_t ws_suppress = 0;
  // Compared as sz3 >= threshold: with 900, a depth of 899 is near and 900 is far.
  int32_t ws_far_threshold = 900;
  // The minimum starts at the largest int32_t so that the first sample replaces it.
  int32_t ws_sz_min = 0x7FFFFFFF, ws_sz_max = 0, ws_sz_n = 0, ws_sz_far = 0;
  int32_t ws_dome_on = 0;
  uint32_t ws_dome_num = 1, ws_dome_den = 1;
  uint32_t ws_dome_call_sites[kDomeSites] = {};
  int32_t ws_dome_call_sites_n = 0;
  int32_t dome_probe_on = 0, dome_probe_thr = 4000;
  ProbeRecord dome_probe[kProbeRecords] = {};
  // Geometry correction.
  int32_t geom_enabled = 0;
  // Switching correction off leaves the table allocated; gte_ext_module_reset is what releases it.
  GeomCell* geom_cache = nullptr;  // kCells x kCells, allocated at first enabling and kept
  uint32_t geom_generation = 1;
  uint32_t geom_hits = 0, geom_lookups = 0, geom_miss_unrec = 0, geom_miss_ambig = 0;
  // Set when an invalidation arrives during speculation, and consumed when the outermost bracket
  // closes.
  uint8_t speculative_timeline_invalidated = 0;
  PsxGteHooks hooks = {};
};
GteExtState s_ext;

// 16 bytes per cell * 2048 * 2048 = 67108864 bytes.
constexpr size_t kTableBytes = sizeof(GeomCell) * kCells * kCells;  // 64 MiB

bool present_native_43() { return s_ext.hooks.ws_present_native_43 && s_ext.hooks.ws_present_native_43() != 0; }

// The product is formed in 128 bits because a 64-bit x times a 32-bit numerator can overflow
// int64_t. At 3/4, -1000 becomes -750, and -5 becomes -3, not -4.
int64_t scaled(int64_t x, uint32_t num, uint32_t den) {
  return (int64_t)((__int128)x * num / den);  // truncated toward zero
}

void note_depth(uint16_t sz3) {
  if (sz3 < s_ext.ws_sz_min) s_ext.ws_sz_min = sz3;
  if (sz3 > s_ext.ws_sz_max) s_ext.ws_sz_max = sz3;
  s_ext.ws_sz_n++;
}

bool on_dome_site(uint32_t site) {
  if (site > 0x1FFFFFFFu) return false;
  for (int32_t i = 0; i < s_ext.ws_dome_call_sites_n; i++)
    if (s_ext.ws_dome_call_sites[i] == site) return true;
  return false;
}

// A count of 0 marks a free record. Once the table is full, a new key is dropped while known keys
// go on counting.
void probe_note(uint32_t key, uint16_t sz3) {
  ProbeRecord* free_record = nullptr;
  for (ProbeRecord& r : s_ext.dome_probe) {
    if (r.count != 0 && r.key == key) {
      r.count++;
      if (sz3 > r.max_sz3) r.max_sz3 = sz3;
      return;
    }
    if (r.count == 0 && !free_record) free_record = &r;
  }
  if (free_record) *free_record = ProbeRecord{key, 1, sz3};
}

int empty_json(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  return 0;
}

// Raising the generation makes every recorded cell stale at once, without touching the table. When
// the counter wraps from 0xFFFFFFFF to 0, old stamps could match again, so the table is cleared
// for real and counting restarts at 1, which leaves 0 as the stamp of a cleared cell.
void advance_generation() {
  if (++s_ext.geom_generation == 0) {
    if (s_ext.geom_cache) std::memset(s_ext.geom_cache, 0, kTableBytes);
    s_ext.geom_generation = 1;
  }
}

}  // namespace

// ===========================================================================
// [WIDESCREEN] X = IR1 * quotient before OFX; sz3 the new depth.
// ===========================================================================

int64_t gte_ws_project_x(int64_t x, uint16_t sz3) {
  GteExtState& s = s_ext;
  if (s.ws_xnum == s.ws_xden && !s.ws_dome_on && !s.dome_probe_on) return x;  // 4:3, nothing to note
  // A replay must get the same X as the first run, so it passes through the same scaling and skips
  // just the statistics and the probe.
  const bool replay = s_gte_replay_sandbox != 0;
  const uint32_t site = kUnknownCallSite;
  const bool far = sz3 >= s.ws_far_threshold;
  if (on_dome_site(site)) {
    if (s.ws_dome_on && s.ws_dome_num != s.ws_dome_den && !present_native_43()) {
      if (!replay) {
        note_depth(sz3);
        if (far) s.ws_sz_far++;
      }
      if (far) x = scaled(x, s.ws_dome_num, s.ws_dome_den);  // near dome vertices stay as they are
    }
  } else if (s.ws_xnum != s.ws_xden && !present_native_43()) {
    bool scale = true;
    // Depth samples are taken here only while suppression is on. At 16:9 with threshold 900, an X
    // of 4000 at depth 500 becomes 3000, while at depth 1200 it stays 4000.
    if (s.ws_suppress) {
      if (!replay) {
        note_depth(sz3);
        if (far) s.ws_sz_far++;
      }
      scale = !far;
    }
    if (scale) x = scaled(x, s.ws_xnum, s.ws_xden);
  }
  if (!replay && s.dome_probe_on && sz3 >= s.dome_probe_thr) probe_note(site, sz3);
  return x;
}

// ===========================================================================
// [CORRECTION] Recording after SX2/SY2 are formed (outside replay).
// ===========================================================================

void gte_geometry_correction_record(int32_t sx, int32_t sy, int64_t x, int64_t y) {
  GteExtState& s = s_ext;
  if (!s.geom_cache || !s.geom_enabled || s_speculative_depth != 0 || s_gte_replay_sandbox) return;
  // The clamp limits -1024 and 1023 stand for every position beyond them.
  if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022) return;
  GeomCell& c = s.geom_cache[(sy + 1024) * kCells + (sx + 1024)];
  const int32_t cx = (int32_t)x, cy = (int32_t)y;
  // The first record of a generation takes over the stale cell and resets its conflict mark.
  if (c.generation != s.geom_generation) {
    c = GeomCell{cx, cy, s.geom_generation, 0};
  } else if (c.x != cx || c.y != cy) {
    c.conflict = 1;
  }
}

// ===========================================================================
// [TIMELINE]
// ===========================================================================

void gte_precision_timeline_invalidate() {
  // The tracker's vertices are dropped at once even during speculation; just the table's
  // generation waits for the outermost end.
  pgxp_invalidate_all();
  if (s_speculative_depth > 0)
    s_ext.speculative_timeline_invalidated = 1;
  else
    advance_generation();
}

}  // namespace Tarvel::GTE

using namespace Tarvel::GTE;

extern "C" {

void gte_set_hooks(const PsxGteHooks* hooks) { s_ext.hooks = hooks ? *hooks : PsxGteHooks{}; }

void gte_set_display_aspect(int num, int den) {
  if (num > 0 && den > 0) {
    // The scale is 4:3 divided by the display aspect, in lowest terms. For 16:9, a = 48, b = 36
    // and g = 12, giving 3/4. The products are widened first so that large int arguments do not
    // overflow.
    const int64_t a = 3 * (int64_t)num, b = 4 * (int64_t)den, g = std::gcd(a, b);
    s_ext.ws_xnum = (uint32_t)(b / g);
    s_ext.ws_xden = (uint32_t)(a / g);
  } else {
    s_ext.ws_xnum = s_ext.ws_xden = 1;
  }
}

void gte_ws_get_scale(uint32_t* num, uint32_t* den) {
  if (num) *num = s_ext.ws_xnum;
  if (den) *den = s_ext.ws_xden;
}

void gte_ws_set_suppress(int32_t flag) { s_ext.ws_suppress = flag; }
void gte_ws_set_far_threshold(int32_t value) { s_ext.ws_far_threshold = value; }
int32_t gte_ws_get_far_threshold(void) { return s_ext.ws_far_threshold; }

// Reading is destructive: two callers polling this would each see only part of the samples.
void gte_ws_get_sz_stats(int32_t* min, int32_t* max, int32_t* count, int32_t* far_count) {
  GteExtState& s = s_ext;
  if (min) *min = s.ws_sz_n == 0 ? 0 : s.ws_sz_min;
  if (max) *max = s.ws_sz_max;
  if (count) *count = s.ws_sz_n;
  if (far_count) *far_count = s.ws_sz_far;
  s.ws_sz_min = 0x7FFFFFFF;
  s.ws_sz_max = s.ws_sz_n = s.ws_sz_far = 0;
}

void gte_ws_set_dome_expand(int32_t on, int32_t w, int32_t h) {
  s_ext.ws_dome_on = on;
  // Cross-multiplied test for a shape wider than 4:3. 320 x 240 gives 960 < 960, so the ratio
  // stays 1/1; 16 x 9 gives 36 < 48 and stores 48/36, which is not reduced.
  if (w > 0 && h > 0 && 4 * (int64_t)h < 3 * (int64_t)w) {
    s_ext.ws_dome_num = (uint32_t)(3 * (int64_t)w);
    s_ext.ws_dome_den = (uint32_t)(4 * (int64_t)h);
  } else {
    s_ext.ws_dome_num = s_ext.ws_dome_den = 1;
  }
}

void gte_ws_get_dome_expand(uint32_t* num, uint32_t* den) {
  if (num) *num = s_ext.ws_dome_num;
  if (den) *den = s_ext.ws_dome_den;
}

// The old list is dropped first, so a null pointer or a count below 1 simply empties it. Masking
// to 29 bits removes the segment bits: 0x80012345 is kept as 0x00012345.
void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t count) {
  s_ext.ws_dome_call_sites_n = 0;
  if (!sites || count < 1) return;
  const int32_t n = count < kDomeSites ? count : kDomeSites;
  for (int32_t i = 0; i < n; i++) s_ext.ws_dome_call_sites[i] = sites[i] & 0x1FFFFFFFu;
  s_ext.ws_dome_call_sites_n = n;
}

// Switching the probe off keeps its records, so they can still be dumped afterwards.
void gte_dome_probe(int32_t on, int32_t threshold) {
  s_ext.dome_probe_on = on;
  if (threshold > 0) s_ext.dome_probe_thr = threshold;
  if (on) std::memset(s_ext.dome_probe, 0, sizeof s_ext.dome_probe);
}

int32_t gte_dome_probe_dump(uint32_t* keys, uint32_t* counts, uint32_t* maxima, int32_t capacity) {
  int32_t n = 0;
  for (const ProbeRecord& r : s_ext.dome_probe) {
    // Tested before any write, so a capacity of zero or less touches no output and returns 0.
    if (n >= capacity) break;
    if (r.count == 0) continue;
    if (keys) keys[n] = r.key;
    if (counts) counts[n] = r.count;
    if (maxima) maxima[n] = r.max_sz3;
    n++;
  }
  return n;
}

// ---- [CORRECTION] ----------------------------------------------------------

void gte_geometry_correction_set(int32_t flag) {
  GteExtState& s = s_ext;
  s.geom_enabled = flag != 0;
  s.geom_hits = s.geom_lookups = s.geom_miss_unrec = s.geom_miss_ambig = 0;
  if (s.geom_enabled && !s.geom_cache) {
    s.geom_cache = static_cast<GeomCell*>(psx_precise_alloc(kTableBytes));
    if (!s.geom_cache) s.geom_enabled = 0;  // refused: correction stays off
  }
  // Advanced on switching off as well as on, so positions recorded before a pause cannot be hit
  // after correction is enabled again.
  advance_generation();
  // Must follow the allocation, since a refusal clears geom_enabled and tracking has to be derived
  // from the final value.
  if (s.hooks.pgxp_rederive_enable)
    s.hooks.pgxp_rederive_enable();
  else
    pgxp_set_enabled(s.geom_enabled);
}

int gte_geometry_correction_enabled(void) { return s_ext.geom_enabled ? 1 : 0; }
uint32_t gte_geometry_correction_hits(void) { return s_ext.geom_hits; }

void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* unrecorded, uint32_t* ambiguous) {
  if (lookups) *lookups = s_ext.geom_lookups;
  if (hits) *hits = s_ext.geom_hits;
  if (unrecorded) *unrecorded = s_ext.geom_miss_unrec;
  if (ambiguous) *ambiguous = s_ext.geom_miss_ambig;
}

int32_t gte_geometry_correction_lookup(uint32_t packed_sxy, int32_t* x, int32_t* y) {
  GteExtState& s = s_ext;
  // Refused calls leave the statistics alone. Past the range test below, each lookup ends as
  // exactly one of hit, unrecorded or ambiguous, so those three add up to the lookups.
  if (!s.geom_cache || !s.geom_enabled || s_speculative_depth != 0) return 0;
  // Both halves are signed: 0xFFF00010 unpacks to sx = 16, sy = -16.
  const int32_t sx = (int16_t)(packed_sxy & 0xFFFFu), sy = (int16_t)(packed_sxy >> 16);
  // The packed halves can hold any 16-bit value, so this test keeps the index inside the table.
  // The edge values -1024 and 1023 pass it but are not recorded, so they count as unrecorded.
  if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023) return 0;
  s.geom_lookups++;
  const GeomCell& c = s.geom_cache[(sy + 1024) * kCells + (sx + 1024)];
  if (c.generation != s.geom_generation) {
    s.geom_miss_unrec++;
    return 0;
  }
  if (c.conflict) {
    s.geom_miss_ambig++;
    return 0;
  }
  if (x) *x = c.x;
  if (y) *y = c.y;
  s.geom_hits++;
  return 1;
}

// ---- [TIMELINE] ------------------------------------------------------------

void gte_precision_speculative_begin(void) {
  // Cleared only at the outermost begin; a nested begin must not lose an invalidation already
  // noted.
  if (s_speculative_depth == 0) s_ext.speculative_timeline_invalidated = 0;
  s_speculative_depth++;
  pgxp_suppress_begin();
}

void gte_precision_speculative_end(void) {
  // An end without a begin is ignored, which keeps the depth from going negative and the tracker's
  // suppression calls paired.
  if (s_speculative_depth == 0) return;
  pgxp_suppress_end();
  // Every invalidation noted during the bracket collapses into a single advance here.
  if (--s_speculative_depth == 0 && s_ext.speculative_timeline_invalidated) {
    advance_generation();
    s_ext.speculative_timeline_invalidated = 0;
  }
}

// ===========================================================================
// [BRIDGES]
// ===========================================================================

void gte_precision_tracking_set(int32_t flag) { pgxp_set_enabled(flag); }

// The SWC2 bookkeeping of compiled and interpreted code: a stored screen
// coordinate (SXY0..SXYP) hands its shadow to the tracker; replays store
// nothing new. Without tracking it costs the one test of the active flag.
void gte_precision_store_word(uint32_t address, uint8_t reg) {
  if (g_pgxp_active && reg >= 12 && reg <= 15 && !g_ls_replay_active && !s_gte_replay_sandbox)
    pgxp_store_gte_reg(address, reg);
}

int gte_precision_load_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z) {
  // Returns before the tracker is asked, so the outputs stay unwritten.
  if (s_speculative_depth != 0) return 0;
  return pgxp_load_precise_word(address, word, x, y, z);
}

void gte_precision_invalidate_word(uint32_t) {}

// ===========================================================================
// [DEBUG]
// ===========================================================================

uint64_t gte_rtp_ring_total(void) { return 0; }
uint64_t gte_latch_total(void) { return 0; }
uint64_t gte_intpl_ring_total(void) { return 0; }

int gte_rtp_ring_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_intpl_ring_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_latch_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_fstat_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }

uint32_t gte_geometry_test_generation(void) { return s_ext.geom_generation; }
// Changes the counter alone and leaves the cells as they are; setting 0xFFFFFFFF makes the next
// advance take the wrap path.
void gte_geometry_test_set_generation(uint32_t generation) { s_ext.geom_generation = generation; }

// The table is released before the assignment, which overwrites the only pointer to it. The hooks
// are cleared too, so a host has to install them again.
void gte_ext_module_reset(void) {
  std::free(s_ext.geom_cache);
  s_ext = GteExtState{};
  s_speculative_depth = 0;
}

}  // extern "C"

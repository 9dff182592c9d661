// Native dispatch: for a guest target the compiled tables cannot run, find a
// candidate for the exact address (or, in range-dispatch mode, one whose
// code covers it), prove its bytes are still in RAM, bind a shard from the
// cache lazily when none is known, and run the native function. Answers 0
// (the caller interprets) are remembered in the lazy-miss cache until a
// generation moves. Guest stores into code that is running natively
// blacklist the running candidate. Emulation thread only; nothing here
// allocates.
//
// [SECTION] State and helpers
// [SECTION] Range lookup and lazy load
// [SECTION] Running a candidate
// [SECTION] Dispatch
// [SECTION] Store checks and getters
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/overlays/overlay_internal.h"

namespace overlay {

// Static storage starts this as zeros, which already means an empty active stack, an empty call
// ring, no shard flush function and no resimulation query. replay_cand needs a different start
// value, set below.
DispatchState g_dispatch;

namespace {
// Candidate indices start at 0, so a zeroed replay_cand would name candidate 0 as under replay and
// let it run past the diff gate and block list in dispatch_range. The dynamic initializer stores
// -1 before dispatch begins.
const bool s_dispatch_started = (g_dispatch.replay_cand = -1, true);
}

// ---- [SECTION] State and helpers ----------------------------------------------

bool resimulating() { return g_dispatch.resimulating && g_dispatch.resimulating(); }

// The floor test comes before the RAM bound, so an address beyond RAM also counts when the floor
// is at or below it. Callers that index per-page tables therefore need their own kRamBytes check,
// as try_load_region has.
bool in_overlay_area(uint32_t p) {
  if (p < 0x10000u || p >= g_overlay_region_floor) return true;
  return p < kRamBytes && dirty_ram_is_dirty(p);
}

namespace {

// Direct-mapped by word address, with the segment bits masked away: 0x80010000 and 0x00010000 both
// give slot 0, and 0x80010004 gives slot 1. Targets 64 KB apart share a slot.
inline uint32_t miss_slot(uint32_t target) { return (target >> 2) & (kLazyMissEntries - 1); }

// An entry holds only while all three generations are unchanged, so advancing any of them expires
// old answers without touching the table. The watched and loader generations are never 0, so a
// zeroed slot cannot pass as a remembered miss for address 0.
bool miss_matches(uint32_t target, uint32_t p) {
  const LazyMissEntry& e = g_lazy_miss[miss_slot(target)];
  return e.addr == p && e.code_gen == g_dirty_ram_code_gen && e.watched_gen == g_loader.lazy_watched_code_gen &&
         e.lazy_gen == g_loader.lazy_loader_gen;
}

// Overwrites whatever the slot held; a collision costs only a repeated lookup for the displaced
// target.
void remember_miss(uint32_t target, uint32_t p) {
  g_lazy_miss[miss_slot(target)] =
      LazyMissEntry{p, g_dirty_ram_code_gen, g_loader.lazy_watched_code_gen, g_loader.lazy_loader_gen};
}

bool on_block_list(uint32_t p) {
  for (int32_t i = 0; i < g_loader.native_block_n; i++)
    if (g_loader.native_block[i] == p) return true;
  return false;
}

// Looks up by physical address although manifests store the KSEG0 form: the segment bits do not
// reach the low 16 bits of the product, so both forms share a bucket. Different entries can share
// one too, hence the compare. This says that a record exists, not that its bytes are in RAM or its
// shard usable.
bool lazy_record_for(uint32_t p) {
  for (int32_t r = g_lazy.entry_head[lazy_bucket(p)]; r >= 0; r = g_lazy.rec[r].next_in_bucket)
    if (phys(g_lazy.rec[r].man.entry) == p) return true;
  return false;
}

// Tests the offset against the length, so start + length is not needed and cannot wrap. With start
// 0x10000 and length 0x20, 0x1001F is inside and 0x10020 is not; a range of length 0 contains
// nothing.
bool ranges_contain(const OverlayCandidate& c, uint32_t p) {
  for (int32_t r = 0; r < c.nranges; r++)
    if (p >= c.start[r] && p - c.start[r] < c.len[r]) return true;
  return false;
}

// Ranges are half-open, so neighbours that merely touch do not overlap: 0x1000 with length 0x100
// ends where one starting at 0x1100 begins.
bool ranges_overlap(const OverlayCandidate& a, const OverlayCandidate& b) {
  for (int32_t i = 0; i < a.nranges; i++)
    for (int32_t j = 0; j < b.nranges; j++)
      if (a.start[i] < b.start[j] + b.len[j] && b.start[j] < a.start[i] + a.len[i]) return true;
  return false;
}

// The diff-address test: c is d's candidate, covers d, or overlaps a
// candidate whose entry is d.
bool diff_address_hits(const OverlayCandidate& c, uint32_t d) {
  if (c.addr == d || ranges_contain(c, d)) return true;
  for (int32_t i = cand_chain_head(d); i >= 0; i = g_registry.cand[i].next)
    if (ranges_overlap(c, g_registry.cand[i])) return true;
  return false;
}

// The dispatch paths and the store check recognise the state and pass over the candidate. The
// count of valid candidates is held at 0 or above.
void blacklist(OverlayCandidate& c) {
  c.state = kCandBlacklisted;
  if (g_registry.valid_count > 0) g_registry.valid_count--;
}

}  // namespace

}  // namespace overlay

using namespace overlay;

// A hit is also counted, so this is not a pure query: asking twice about a blocked address raises
// native_block_hits twice. Use on_block_list to test without counting.
extern "C" int32_t overlay_native_blocked(uint32_t address) {
  if (!on_block_list(phys(address))) return 0;
  g_loader.native_block_hits++;
  return 1;
}

// ---- [SECTION] Range lookup and lazy load -------------------------------------

extern "C" int32_t overlay_find_by_range(uint32_t p) {
  // The bound also keeps p >> 12 within the 512 entries of page_head below.
  if (!g_loader.active || p > kRamBytes - 1) return -1;
  // One direct-mapped slot per hash. A hit needs the same address and registration generation, and
  // the candidate must still match, because guest writes do not change range_gen. A stored -1 is
  // not reused, so a failed lookup searches again next time.
  RangeCacheEntry& e = g_range_cache[(p * 14769u) & (kRangeCacheEntries - 1)];
  if (e.addr == p && e.gen == g_registry.range_gen && e.cand >= 0 && range_candidate_matches(e.cand, p))
    return e.cand;
  int32_t best = -1;
  auto consider = [&](int32_t ci) {
    if (!range_candidate_matches(ci, p)) return;
    // Later registrations win among equal flavors.
    if (best < 0 || g_registry.cand[ci].flavor > g_registry.cand[best].flavor ||
        (g_registry.cand[ci].flavor == g_registry.cand[best].flavor && ci > best))
      best = ci;
  };
  // Once the link table has overflowed, the page chains cannot be relied on to name every covering
  // candidate, so the whole registry is searched. It is slower but gives the same choice, as
  // consider does not depend on the visiting order.
  if (g_registry.links_overflow) {
    for (int32_t ci = 0; ci < g_registry.count; ci++) consider(ci);
  } else {
    for (int32_t l = g_registry.page_head[p >> 12]; l >= 0; l = g_registry.links[l].next)
      consider(g_registry.links[l].cand);
  }
  // Stamped with the current generation, so the next registration, which may bring a better flavor
  // for this address, expires it.
  e = RangeCacheEntry{p, g_registry.range_gen, best};
  return best;
}

namespace {

// Excluding failed, suppressed and already loaded files is what lets the rounds of try_load_region
// move on to another shard instead of picking the same one again.
bool entry_usable(int32_t ci) {
  if (ci < 0 || ci >= g_cache.count) return false;
  const OverlayCacheEntry& e = g_cache.entries[ci];
  return !e.load_failed && !e.shortfall_suppressed && !loaded_path_contains(e.path);
}

// Records left out of the index cannot be checked, so a partly indexed shard is not whole: with 10
// manifest entries and 9 indexed, the answer is false even if all 9 match live RAM.
bool bundle_whole(int32_t ci) {
  const OverlayCacheEntry& e = g_cache.entries[ci];
  if (e.manifest_entries < 1 || e.manifest_entries != e.indexed_entries) return false;
  for (int32_t r = g_lazy.bundle_head[ci]; r >= 0; r = g_lazy.rec[r].next_in_entry)
    if (!lazy_man_matches(&g_lazy.rec[r])) return false;
  return true;
}

// Whether record a's cache entry beats record b's.
bool beats(int32_t a, int32_t b) {
  // b is -1 while nothing has been picked, so the first contender wins.
  if (b < 0) return true;
  const OverlayCacheEntry& x = g_cache.entries[g_lazy.rec[a].cache_entry];
  const OverlayCacheEntry& y = g_cache.entries[g_lazy.rec[b].cache_entry];
  // Backend priority outranks age: a gcc shard (2) beats a newer tcc shard (1). Equal priorities
  // go to the later write time, and equal times to the greater path, so the choice does not depend
  // on scan order.
  if (x.backend_priority != y.backend_priority) return x.backend_priority > y.backend_priority;
  if (x.write_time != y.write_time) return x.write_time > y.write_time;
  return std::strcmp(x.path, y.path) > 0;
}

// Converts each start to its physical form before comparing. The second loop bound keeps a record
// with an oversized nranges from reading past the kMaxRanges array slots.
bool record_contains(const OverlayLazyEntry& rec, uint32_t p) {
  for (uint32_t q = 0; q < rec.man.nranges && q < (uint32_t)kMaxRanges; q++) {
    const uint32_t s = phys(rec.man.start[q]);
    if (p >= s && p - s < rec.man.len[q]) return true;
  }
  return false;
}

// Walks down from the address's page while the page below is dirty, and returns the base of that
// run. With p = 0x52340 below the floor, pages 0x51 and 0x50 dirty and 0x4F clean, the answer is
// 0x50000. Low memory is one region at 0, and a walk from above the overlay floor does not cross
// it. The page of p itself is not tested.
uint32_t region_base(uint32_t p) {
  if (p < 0x10000u) return 0;
  const uint32_t floor_page = p < g_overlay_region_floor ? 16u : g_overlay_region_floor >> 12;
  uint32_t page = p >> 12;
  // The RAM bound is tested before the bitmap read, so an address well beyond RAM simply yields
  // its own page.
  while (page > floor_page && page - 1 < kRamPages &&
         (dirty_ram_get_bitmap_word((page - 1) >> 5) >> ((page - 1) & 31) & 1u))
    page--;
  return page << 12;
}

// Keeps each base once. When the list is full, further bases are dropped; the load attempt that
// reported them goes on regardless.
void note_checked_region(uint32_t base) {
  for (int32_t i = 0; i < g_dispatch.checked_region_count; i++)
    if (g_dispatch.checked_region[i] == base) return;
  if (g_dispatch.checked_region_count < kCheckedRegionCapacity)
    g_dispatch.checked_region[g_dispatch.checked_region_count++] = base;
}

}  // namespace

extern "C" uint32_t overlay_loader_recovered_region(uint32_t address) { return region_base(phys(address)); }

extern "C" int32_t overlay_loader_has_cached_crc(uint32_t region, uint32_t crc) {
  for (int32_t ci = 0; ci < g_cache.count; ci++) {
    const OverlayCacheEntry& e = g_cache.entries[ci];
    // bundle_whole comes last because it visits every record of the shard, while the other tests
    // only read fields.
    if (e.region == region && e.region_crc == crc && e.has_manifest && !e.load_failed && bundle_whole(ci)) return 1;
  }
  return 0;
}

// Binds at most one shard for p and answers 1 if it did, upon which the dispatcher repeats its
// lookup. Each round chooses the best remaining shard; one that binds nothing is marked failed and
// drops out of the next round. The cache size bounds the number of rounds.
extern "C" int32_t try_load_region(uint32_t p) {
  // Refused before the region is noted, so a frozen or resimulating attempt leaves the
  // checked-region list unchanged.
  if (g_loader.load_freeze || resimulating()) return 0;
  const uint32_t base = region_base(p);
  note_checked_region(base);
  for (int32_t round = 0; round < g_cache.count; round++) {
    int32_t region_pick = -1, bundle_pick = -1;
    // Two contests run side by side: the best shard indexed for this region, and the best shard
    // whose every record matches live RAM, whatever its region. One record can win both.
    auto compete = [&](int32_t r) {
      const int32_t ci = g_lazy.rec[r].cache_entry;
      if (g_cache.entries[ci].region == base && beats(r, region_pick)) region_pick = r;
      if (bundle_whole(ci) && beats(r, bundle_pick)) bundle_pick = r;
    };
    // First pass: records whose entry is exactly p. The region is not a filter here, so a shard
    // indexed under another base can still win as a whole bundle.
    for (int32_t r = g_lazy.entry_head[lazy_bucket(p)]; r >= 0; r = g_lazy.rec[r].next_in_bucket) {
      OverlayLazyEntry& rec = g_lazy.rec[r];
      if (phys(rec.man.entry) != p || !entry_usable(rec.cache_entry) || !lazy_man_matches(&rec)) continue;
      compete(r);
    }
    // Second pass, when no exact record belongs to this region: records that merely cover p with
    // one of their ranges, and only from this region. The RAM bound protects the page_head index.
    if (region_pick < 0 && p < kRamBytes) {
      for (int32_t l = g_lazy.page_head[p >> 12]; l >= 0; l = g_lazy.links[l].next) {
        const int32_t r = g_lazy.links[l].rec;
        OverlayLazyEntry& rec = g_lazy.rec[r];
        // Records starting at p were already judged in the first pass. The live-RAM match comes
        // last, after the field tests.
        if (phys(rec.man.entry) == p || !entry_usable(rec.cache_entry) ||
            g_cache.entries[rec.cache_entry].region != base || !record_contains(rec, p) || !lazy_man_matches(&rec))
          continue;
        compete(r);
      }
    }
    // A whole bundle is the stronger evidence and normally wins. The region pick replaces it only
    // with a strictly higher backend priority, for example gcc (2) against a tcc bundle (1).
    int32_t pick = bundle_pick >= 0 ? bundle_pick : region_pick;
    if (pick < 0) return 0;
    if (bundle_pick >= 0 && region_pick >= 0 &&
        g_cache.entries[g_lazy.rec[region_pick].cache_entry].backend_priority >
            g_cache.entries[g_lazy.rec[bundle_pick].cache_entry].backend_priority)
      pick = region_pick;
    const int32_t ci = g_lazy.rec[pick].cache_entry;
    if (!entry_usable(ci) || g_cache.entries[ci].manifest_entries < 1) continue;
    // Must come before the load, so that an image queued for warm-up changes hands first. The
    // matching release below runs whether the load succeeds or not.
    image_warm_take_over(ci);
    g_dispatch.shard_file_found = 1;
    const int32_t r = load_cache_dll(g_cache.entries[ci].path);
    // Both 0 (nothing bound) and -1 (duplicate pair) count as failure, since neither adds a
    // candidate that a repeated lookup could find.
    if (r < 1) g_cache.entries[ci].load_failed = 1;
    image_warm_release(ci);
    if (r > 0) return 1;
  }
  return 0;
}

// ---- [SECTION] Running a candidate --------------------------------------------

namespace overlay {

void call_native_fn(CPUState* ctx, OverlayCandidate& c) {
  DispatchState& d = g_dispatch;
  // Settles the caller's pending cycles with the caller's own flush function, which has to happen
  // before the pointer is replaced.
  if (d.flush) d.flush();
  const OverlayFlushCyclesFn saved_flush = d.flush;
  // The previous function is kept in a local, so nested native calls unwind correctly. An owner
  // index outside the table gets no flush function instead of an out-of-bounds read.
  d.flush = c.dll < (uint32_t)kDllCapacity ? g_bind.dll_flush[c.dll] : nullptr;
  memory_bus_hooks()->overlay_flush_pending_cycles = d.flush;
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 2;
  c.fn(ctx);
  // Runs before the restore below, while d.flush is still the callee's; any nested call has put it
  // back by now.
  if (d.flush) d.flush();
  g_exec_phase = saved_phase;
  d.flush = saved_flush;
  memory_bus_hooks()->overlay_flush_pending_cycles = d.flush;
}

namespace {

// Runs candidate ci for target (range form: the context continues at the
// target inside the candidate's code). Answers 1, or 0 when the shard
// reported a bad entry.
int32_t run_candidate(CPUState* ctx, int32_t ci, uint32_t target, bool range_form) {
  DispatchState& d = g_dispatch;
  OverlayCandidate& c = g_registry.cand[ci];
  NativeCallRecord& rec = d.ring[d.ring_count & (kNativeRingSize - 1)];
  uint32_t (*const frame)(void) = memory_bus_hooks()->frame_count;
  // The sequence number starts at 1, so 0 marks a slot never used. returned stays 0 until the call
  // comes back, which shows the calls still in progress. In range form the target is recorded, not
  // the candidate's entry.
  rec = NativeCallRecord{range_form ? target : c.addr, c.crc, frame ? frame() : 0u, d.ring_count + 1, 0};
  d.ring_count++;
  d.calls_total++;
  // Native calls nest, so the outer owner is saved and put back after the call.
  const uint32_t previous = g_loader.native_inprogress;
  g_loader.native_inprogress = c.addr;
  if (g_loader.native_hot_enabled) {
    // One counter per slot: entries 1024 bytes apart share a slot, and a newcomer evicts the old
    // address and restarts at 1. The counts are therefore approximate when hot functions collide.
    DispatchState::Hot& h = d.hot[((c.addr >> 2) * 0xB1u) & (kHotSlots - 1)];
    if (h.addr == c.addr) {
      h.calls++;
    } else {
      h.addr = c.addr;
      h.calls = 1;
    }
  }
  // The push makes the candidate visible to overlay_loader_active_write_check. It can be refused
  // on a full stack, and then the pop must be skipped or an outer call's entry would be removed.
  const bool pushed = active_push(ci);
  d.native_runs++;
  if (range_form) ctx->pc = target;

  call_native_fn(ctx, c);

  if (g_loader.irq_post_dispatch_pump && !d.in_shadow) {
    bool pump = true;
    // With a budget of 1000 and the last check at cycle 5000, a return at 5600 is suppressed,
    // while one at 6000 checks and becomes the new reference. A negative last-check value lets the
    // check through.
    if (g_loader.irq_budget_cycles) {
      const int64_t now = (int64_t)psx_get_cycle_count();
      if (g_loader.irq_last_check_cycle >= 0 && now - g_loader.irq_last_check_cycle < (int64_t)g_loader.irq_budget_cycles) {
        g_loader.irq_suppressed++;
        pump = false;
      } else {
        g_loader.irq_last_check_cycle = now;
      }
    }
    if (pump) {
      if (ctx->pc == 0)
        psx_check_interrupts(ctx);
      else
        psx_check_interrupts_at(ctx, ctx->pc);
    }
  }
  // Popped only after the interrupt check, so stores made during that check are still tested
  // against this candidate's code.
  if (pushed) active_pop();
  rec.returned = 1;
  g_loader.native_inprogress = previous;
  // The flag is cleared here so that it cannot be charged to the next call. Only native_runs is
  // taken back; the ring record, calls_total and hot count keep the attempt.
  if (g_native_bad_entry) {
    g_native_bad_entry = 0;
    d.native_runs--;
    return 0;
  }
  return 1;
}

}  // namespace

}  // namespace overlay

// ---- [SECTION] Dispatch -------------------------------------------------------

namespace {

int32_t answer_zero() {
  g_dispatch.interpreted++;
  return 0;
}

// Outcomes for the probed address: -1 no candidate, 0 found but undecided, 1 bytes differ, 2 run
// natively, 3 refused for device access, 4 native execution off or blocked, 5 held back by diff
// mode. A probe address of 0 means off.
void probe_outcome(uint32_t p, int32_t outcome) {
  if (g_loader.cps_probe_pc && p == g_loader.cps_probe_pc) g_loader.cps_probe_outcome = outcome;
}

// Range path for a target without an exact chain; -1 when nothing was
// accepted (the caller goes on to the lazy load), else the answer.
int32_t dispatch_range(CPUState* ctx, uint32_t target, uint32_t p, int32_t c) {
  const bool probed = g_loader.cps_probe_pc && p == g_loader.cps_probe_pc;
  if (probed) {
    g_loader.cps_probe_count++;
    g_loader.cps_probe_found = c >= 0;
    g_loader.cps_probe_ci = c;
    g_loader.cps_probe_nrange = c >= 0 ? g_registry.cand[c].nranges : -1;
    // Counts the covering candidates over the whole registry, a cost paid only for the probed
    // address.
    int32_t in_range = 0;
    for (int32_t i = 0; i < g_registry.count; i++)
      if (g_registry.cand[i].state != kCandBlacklisted && ranges_contain(g_registry.cand[i], p)) in_range++;
    g_loader.cps_probe_ncand_inrange = in_range;
    g_loader.cps_probe_matched = -1;
    g_loader.cps_probe_outcome = c >= 0 ? 0 : -1;
  }
  if (c < 0) return -1;
  OverlayCandidate& cand = g_registry.cand[c];
  ValidationCounters& v = g_registry.v;
  const int32_t sum = (int32_t)ranges_pagegen_sum(cand.start, cand.len, (uint32_t)cand.nranges);
  // A valid candidate with an unchanged page-generation sum skips the CRC. Otherwise the bytes are
  // hashed again, and both the CRC and the delay-slot rule must hold.
  if (sum == cand.val_gen && cand.state == kCandValid) {
    v.gen_fastpath++;
    if (probed) g_loader.cps_probe_matched = 1;
  } else {
    const uint32_t crc = ranges_live_crc(cand.start, cand.len, (uint32_t)cand.nranges);
    v.rehashes++;
    v.last_crc = crc;
    cand.val_gen = sum;
    if (crc != cand.crc || !ranges_delay_slots_hashed(cand.start, cand.len, (uint32_t)cand.nranges)) {
      if (probed) {
        g_loader.cps_probe_matched = 0;
        g_loader.cps_probe_outcome = 1;
      }
      return -1;
    }
    // The count rises only on a change of state, so hashing a candidate that is already valid does
    // not count it twice.
    if (cand.state != kCandValid) {
      cand.state = kCandValid;
      g_registry.valid_count++;
    }
  }
  if (cand.device_touch) {
    probe_outcome(p, 3);
    return answer_zero();
  }
  // A shadow replay has to reach the native code, so it passes over the diff gate and block list
  // below. Its result goes back as it is, without counting an interpreted call.
  if (g_dispatch.replay_cand == c) return run_candidate(ctx, c, target, true);
  if (g_loader.diff_mode) {
    // This path starts no shadow run, so candidates still to be compared are interpreted. Without
    // a diff address, a candidate stays gated through 31 passes and runs from 32 on, and targets
    // below 0x10000 are exempt. With one, only candidates touching that address are gated.
    bool gated;
    if (!g_loader.diff_addr)
      gated = !(target < 0x10000u || cand.diff_passes > 31);
    else
      gated = diff_address_hits(cand, phys(g_loader.diff_addr)) && target > 0xFFFFu;
    if (gated) {
      g_dispatch.diff_gated++;
      probe_outcome(p, 5);
      return answer_zero();
    }
  }
  // Both the candidate's entry and the target inside it can be blocked. The short circuit keeps
  // the hit count at one: overlay_native_blocked counts for the target and is not reached when the
  // entry is blocked.
  const bool blocked_entry = on_block_list(cand.addr);
  if (!g_loader.native_exec || blocked_entry || overlay_native_blocked(target)) {
    g_dispatch.would_run++;
    if (blocked_entry) g_loader.native_block_hits++;
    probe_outcome(p, 4);
    return answer_zero();
  }
  probe_outcome(p, 2);
  return run_candidate(ctx, c, target, true) ? 1 : answer_zero();
}

// Exact path: the first accepted candidate of the chain, or -1.
int32_t dispatch_exact(CPUState* ctx, uint32_t target, int32_t head) {
  for (int32_t ci = head; ci >= 0; ci = g_registry.cand[ci].next) {
    OverlayCandidate& c = g_registry.cand[ci];
    if (c.state == kCandBlacklisted) continue;
    int32_t revalidated = 0;
    // Several shards can register the same address for different code. A candidate whose bytes are
    // not in RAM is passed over and the next in the chain is tried.
    if (!cand_validate(ci, &revalidated)) continue;
    if (revalidated) g_registry.v.revalidations++;
    // Ends the search: later candidates in the chain are not tried.
    if (c.device_touch) return answer_zero();
    if (g_loader.diff_mode) {
      bool shadow;
      // Shadow runs continue until the candidate has 32 passes, after which it runs directly.
      // in_shadow keeps one shadow run from starting another.
      if (!g_loader.diff_addr)
        shadow = !(target < 0x10000u || g_dispatch.in_shadow || c.diff_passes > 31);
      else
        shadow = diff_address_hits(c, phys(g_loader.diff_addr)) && target > 0xFFFFu && !g_dispatch.in_shadow;
      if (shadow) {
        const int32_t r = overlay_shadow_run(ctx, ci, target);
        return r ? r : answer_zero();
      }
    }
    if (!g_loader.native_exec || on_block_list(c.addr)) {
      g_dispatch.would_run++;
      if (on_block_list(c.addr)) g_loader.native_block_hits++;
      return answer_zero();
    }
    return run_candidate(ctx, ci, target, false) ? 1 : answer_zero();
  }
  // Nothing in the chain matched, so the caller may still load a shard that does.
  return -1;
}

}  // namespace

extern "C" int overlay_loader_dispatch(CPUState* ctx, uint32_t target) {
  if (!g_loader.active) return 0;
  const uint32_t p = phys(target);
  const bool overlay_area = in_overlay_area(p);
  // Checked before any table walk, so repeated calls to code with no native form stay cheap.
  if (overlay_area && miss_matches(target, p)) return answer_zero();
  // Allows one load attempt per dispatch. A successful load repeats the lookup once with the new
  // candidates, so the loop runs at most twice.
  bool may_load = true;
  for (;;) {
    const int32_t head = cand_chain_head(p);
    if (head < 0) {
      int32_t c = -2;  // not looked up yet
      if (overlay_area) {
        const bool lazy = lazy_record_for(p);
        bool want = true;
        if (g_psx_cps_mode) {
          c = overlay_find_by_range(p);
          // A matching range candidate makes loading needless, unless it touches devices, and so
          // would be interpreted, while the index holds a record for exactly this entry that might
          // run.
          want = c < 0 || (lazy && g_registry.cand[c].device_touch);
        }
        if (want && may_load) {
          may_load = false;
          if (try_load_region(p)) continue;
        }
      }
      if (g_psx_cps_mode) {
        // Still -2 outside the overlay areas, where no lazy load is considered but range
        // candidates can run.
        if (c == -2) c = overlay_find_by_range(p);
        const int32_t r = dispatch_range(ctx, target, p, c);
        if (r >= 0) return r;
      }
    } else {
      const int32_t r = dispatch_exact(ctx, target, head);
      if (r >= 0) return r;
    }
    // Reached when the known candidates were refused, for instance because another overlay now
    // occupies the address; a shard for the present bytes may be in the cache.
    if (may_load && overlay_area) {
      may_load = false;
      if (try_load_region(p)) continue;
    }
    break;
  }
  // Only a fruitless search is remembered. Zeros from blocked, gated or device-touching candidates
  // returned earlier, so a changed switch takes effect at the next call.
  if (overlay_area) remember_miss(target, p);
  return answer_zero();
}

extern "C" int overlay_loader_is_candidate(uint32_t address) {
  // Reads one bit per RAM word, so misaligned addresses and those beyond RAM answer 0. It tells
  // that an entry was registered, not that its bytes are still in RAM.
  return g_loader.active && exact_entry_test(phys(address)) ? 1 : 0;
}

// ---- [SECTION] Store checks and getters ---------------------------------------

extern "C" int32_t overlay_loader_active_write_check(uint32_t address, uint32_t size) {
  // Covers every native call on the stack, not just the innermost. A 4-byte store at 0x1001C hits
  // a range at 0x10000 of length 0x20; one at 0x10020 does not. Blacklisting does not stop the
  // running call, only later dispatches. The answer is the stack depth, not the number of hits.
  const uint32_t s = phys(address);
  for (int32_t i = 0; i < g_dispatch.active_depth; i++) {
    OverlayCandidate& c = g_registry.cand[g_dispatch.active[i]];
    bool overlaps = false;
    for (int32_t r = 0; r < c.nranges && !overlaps; r++)
      overlaps = s < c.start[r] + c.len[r] && c.start[r] < s + size;
    // A recursive function is on the stack several times; the state test counts and logs it once.
    if (!overlaps || c.state == kCandBlacklisted) continue;
    blacklist(c);
    g_dispatch.selfmod_blacklists++;
    g_dispatch.last_store_pc = g_debug_last_store_pc;
    g_dispatch.last_store_addr = address;
    g_dispatch.last_store_size = size;
    loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.addr, address);
  }
  return g_dispatch.active_depth;
}

extern "C" void overlay_loader_get_counters(int32_t* loaded, int32_t* invalidations, int32_t* no_manifest,
                                            uint64_t* native_runs, uint64_t* interpreted, uint64_t* stale_blocked,
                                            uint32_t* store_pc, uint32_t* store_addr, uint32_t* store_size,
                                            uint32_t* loaded_again, int32_t* revalidations) {
  if (loaded) *loaded = g_bind.dll_count;
  if (invalidations) *invalidations = g_registry.v.invalidations;
  if (no_manifest) *no_manifest = g_bind.no_manifest;
  if (native_runs) *native_runs = g_dispatch.native_runs;
  if (interpreted) *interpreted = g_dispatch.interpreted;
  if (stale_blocked) *stale_blocked = g_registry.v.stale_blocked;
  if (store_pc) *store_pc = g_dispatch.last_store_pc;
  if (store_addr) *store_addr = g_dispatch.last_store_addr;
  if (store_size) *store_size = g_dispatch.last_store_size;
  // The same value as the first output, narrowed to unsigned.
  if (loaded_again) *loaded_again = (uint32_t)g_bind.dll_count;
  if (revalidations) *revalidations = g_registry.v.revalidations;
}

extern "C" void overlay_loader_get_load_timing(uint64_t* total, uint64_t* maximum, uint64_t* last) {
  if (total) *total = g_bind.load_us_total;
  if (maximum) *maximum = g_bind.load_us_max;
  if (last) *last = g_bind.load_us_last;
}

// Reports the busiest slot since the previous call and zeroes the counts, so each answer covers
// one interval. Ties go to the lower slot; with no calls, or with counting off, address and count
// are 0.
extern "C" uint64_t overlay_loader_take_hot_native(uint32_t* address, uint64_t* calls) {
  uint32_t best_addr = 0;
  uint64_t best = 0;
  if (g_loader.native_hot_enabled) {
    for (DispatchState::Hot& h : g_dispatch.hot) {
      if (h.calls > best) {
        best = h.calls;
        best_addr = h.addr;
      }
      // Only the count is cleared; the address stays, so the same function goes on counting from
      // 0.
      h.calls = 0;
    }
  }
  if (address) *address = best_addr;
  if (calls) *calls = best;
  return best;
}

extern "C" void overlay_loader_get_reload_debug(int32_t* valid, int32_t* selfmod, int32_t* candidates,
                                                int32_t* loaded, uint32_t* last_crc, int32_t* rehashes,
                                                int32_t* rehash_misses, uint32_t* last_crc_again) {
  if (valid) *valid = g_registry.valid_count;
  if (selfmod) *selfmod = g_dispatch.selfmod_blacklists;
  if (candidates) *candidates = g_registry.count;
  if (loaded) *loaded = g_bind.dll_count;
  if (last_crc) *last_crc = g_registry.v.last_crc;
  if (rehashes) *rehashes = g_registry.v.rehashes;
  if (rehash_misses) *rehash_misses = g_registry.v.rehash_misses;
  if (last_crc_again) *last_crc_again = g_registry.v.last_crc;
}

// Gives the valid candidates, not the registered total, which overlay_loader_get_reload_debug
// reports as candidates.
extern "C" int32_t overlay_loader_registered_count(void) { return g_registry.valid_count; }
extern "C" uint64_t overlay_loader_gen_fastpath(void) { return g_registry.v.gen_fastpath; }
extern "C" int32_t overlay_loader_range_link_count(void) { return g_registry.link_count; }
extern "C" int32_t overlay_loader_range_index_overflow(void) { return g_registry.links_overflow; }
extern "C" int32_t overlay_loader_lazy_manifest_count(void) { return g_lazy.count; }
extern "C" int32_t overlay_loader_lazy_manifest_overflow(void) { return g_lazy.overflow; }
extern "C" uint64_t overlay_loader_candidate_overflow(void) { return g_registry.overflow; }
extern "C" uint64_t overlay_loader_pair_aliases(void) { return g_bind.pair_aliases; }

// Null is accepted and turns the query off, since resimulating() tests the pointer before calling
// it.
extern "C" void overlay_loader_set_resimulating_query(int (*query)(void)) { g_dispatch.resimulating = query; }

// What the modules of psx-runtime/overlays share: the loader's switches and
// caches (overlay_loader.cpp), range manifests (overlay_manifest.cpp), the
// candidate registry and live-code validation (overlay_registry.cpp), the
// cache index of shard files (overlay_cache.cpp), binding
// (overlay_bind.cpp) and the image warm-up (overlay_warm.cpp). Internal to
// the folder and its tests; C++ only.
//
// Sections: [LIMITS] [MANIFEST] [REGISTRY] [CACHE] [BINDING] [WARM-UP] [LOADER]
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "psx-runtime/overlays/overlays.h"

// Set by psx_native_bad_entry while a native call runs; the dispatcher
// consumes it after each native call.
extern "C" int32_t g_native_bad_entry;

namespace overlay {

// ---- [LIMITS] ----------------------------------------------------------------

constexpr int32_t kCandidateCapacity = 32768;
constexpr int32_t kDllCapacity = 4096;  // DLL owner slots
constexpr int32_t kLoadedPathCapacity = 4096;
constexpr int32_t kPairCapacity = 4096;
constexpr int32_t kCacheCapacity = 4096;
constexpr size_t kPathSize = 768;
constexpr int32_t kMaxRanges = 16;
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRamBytes = 0x200000u;
constexpr uint32_t kRamPages = kRamBytes >> 12;
constexpr int32_t kAddressIndexSlots = 65536;
constexpr int32_t kRangeLinkCapacity = 262144;
constexpr int32_t kLazyMissEntries = 16384;
constexpr int32_t kRangeCacheEntries = 16384;
constexpr int32_t kNativeBlockCapacity = 64;

inline uint32_t phys(uint32_t address) { return address & kPhysMask; }

// ---- [MANIFEST] --------------------------------------------------------------

// One function of a ".ranges" manifest: 36 words, copied as they are into the
// lazy manifest index and compared by the pair table.
struct OverlayManifestEntry {
  uint32_t entry;  // KSEG0 form
  uint32_t crc;    // CRC-32 of the ranges' bytes
  uint32_t valid;  // 1 for every parsed record
  uint32_t start[kMaxRanges];
  uint32_t len[kMaxRanges];
  uint32_t nranges;
};
static_assert(sizeof(OverlayManifestEntry) == 36 * 4, "OverlayManifestEntry is 36 words");

// Parses a manifest file. Returns a malloc'd array (the caller frees it) or
// null when the file is missing or invalid; the optional outputs are zeroed
// first. provenance: 0 none, 1 "hosted-v1", 2 "orphan-v1", -1 anything else.
OverlayManifestEntry* parse_manifest(const char* path, int32_t* count, uint64_t* pair_id, int32_t* has_pair,
                                     int32_t* provenance);

// The strict record rules of registration and lazy validation.
bool manifest_entry_strict_ok(const OverlayManifestEntry& rec);

// ---- [REGISTRY] --------------------------------------------------------------

enum CandidateState : int32_t { kCandValid = 0, kCandStale = 1, kCandBlacklisted = 2 };

struct OverlayCandidate {
  uint32_t addr;  // physical entry address
  OverlayFuncFn fn;
  uint32_t start[kMaxRanges];  // physical
  uint32_t len[kMaxRanges];
  int32_t nranges;
  uint32_t crc;
  int32_t val_gen;  // page-generation sum when last hashed
  int32_t state;    // CandidateState
  uint32_t dll;
  uint8_t flavor;  // 2 gcc, 1 tcc, 0 other
  int32_t next;    // next candidate of the same address, -1 = end
  uint32_t diff_passes;
  int32_t device_touch;
};

struct AddressSlot {
  uint32_t key;  // physical entry address, 0 = empty
  int32_t head;
};

struct RangeLink {
  int32_t cand;
  int32_t next;
};

struct ValidationCounters {
  int32_t rehashes;
  uint32_t last_crc;
  uint64_t gen_fastpath;
  int32_t revalidations;
  int32_t rehash_misses;
  int32_t invalidations;
  uint64_t stale_blocked;
};

struct Registry {
  OverlayCandidate cand[kCandidateCapacity];
  int32_t count;
  uint64_t overflow;     // refused registrations plus entries dropped for a shortfall
  int32_t valid_count;   // candidates in state 0, never below 0
  uint32_t range_gen;    // advanced at every registration, never 0
  AddressSlot index[kAddressIndexSlots];
  int32_t page_head[kRamPages];
  int32_t page_tail[kRamPages];
  RangeLink links[kRangeLinkCapacity];
  int32_t link_count;
  int32_t links_overflow;
  uint32_t exact_entry_bitmap[kRamBytes / 4 / 32];  // one bit per RAM word
  ValidationCounters v;
};
extern Registry g_registry;

void registry_reset();
void range_page_index_clear();

// 1 registered, 0 refused (table full or the record breaks the strict rules).
int32_t cand_register(uint32_t phys_entry, OverlayFuncFn fn, const OverlayManifestEntry* rec, uint32_t dll,
                      uint8_t flavor);
// Head of the address's candidate chain, -1 when none.
int32_t cand_chain_head(uint32_t phys_entry);
// Whether candidate ci still matches live RAM (page generations, CRC-32, the
// delay-slot rule); *revalidated (optional) says a stale candidate matched
// again.
int32_t cand_validate(int32_t ci, int32_t* revalidated);
int32_t range_candidate_matches(int32_t ci, uint32_t phys_address);
int32_t ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, uint32_t count);
// CRC-32 of RAM over the ranges in order (physical starts), 0 for none.
uint32_t ranges_live_crc(const uint32_t* starts, const uint32_t* lengths, uint32_t count);
uint32_t ranges_pagegen_sum(const uint32_t* starts, const uint32_t* lengths, uint32_t count);

inline void exact_entry_set(uint32_t p) {
  if (p < kRamBytes && (p & 3) == 0) g_registry.exact_entry_bitmap[p >> 7] |= 1u << ((p >> 2) & 31);
}
inline bool exact_entry_test(uint32_t p) {
  return p < kRamBytes && (p & 3) == 0 && (g_registry.exact_entry_bitmap[p >> 7] >> ((p >> 2) & 31) & 1u);
}

// ---- [CACHE] -----------------------------------------------------------------

// One shard file of the cache index.
struct OverlayCacheEntry {
  uint32_t region;  // physical base of the region's first page
  uint32_t region_crc;
  uint64_t write_time;
  int32_t manifest_entries;  // entries read from the manifest at the last scan
  int32_t indexed_entries;   // of those, put into the lazy manifest index
  uint8_t backend_priority;  // 2 gcc, 1 tcc
  uint8_t has_manifest;
  uint8_t load_failed;
  int32_t bios_resident;
  int32_t shortfall_suppressed;
  char path[kPathSize];
};

// One record of the lazy manifest index: a manifest entry of a shard not
// necessarily bound, with its cached verdict against live RAM.
struct OverlayLazyEntry {
  int32_t cache_entry;
  OverlayManifestEntry man;
  int32_t pagegen_sum;  // starts 0
  uint8_t verdict;      // 0xFF undecided, 0 matches, 1 does not
  int32_t next_in_bucket;
  int32_t next_in_entry;
};
int32_t lazy_man_matches(OverlayLazyEntry* rec);

struct CacheIndex {
  OverlayCacheEntry entries[kCacheCapacity];
  int32_t count;
  char canonical_root[kPathSize];  // valid while g_loader.cache_root_canonical
};
extern CacheIndex g_cache;

void cache_index_reset();
// Appends an entry (a path already present is not added again); returns its
// index, or -1 when the index is full or the path is present.
int32_t cache_index_add(const OverlayCacheEntry& entry);
int32_t cache_index_find(const char* path);
// Start-up steps of the cache: the scan of the shard folders and the
// preload of BIOS-resident shards.
void scan_cache_dir();
void load_bios_resident_shards();

constexpr int32_t kLazyRecordCapacity = 65536;
constexpr int32_t kLazyBuckets = 65536;
constexpr int32_t kLazyLinkCapacity = 524288;

// The lazy manifest index: every manifest entry of every indexed shard, by
// entry-address bucket, by owning cache entry and by RAM page; rebuilt at
// every scan.
struct LazyIndex {
  OverlayLazyEntry rec[kLazyRecordCapacity];
  int32_t count;
  int32_t entry_head[kLazyBuckets];
  int32_t entry_tail[kLazyBuckets];
  int32_t bundle_head[kCacheCapacity];
  int32_t page_head[kRamPages];
  int32_t page_tail[kRamPages];
  struct Link {
    int32_t rec;
    int32_t next;
  } links[kLazyLinkCapacity];
  int32_t link_count;
  int32_t overflow;
};
extern LazyIndex g_lazy;

// Bucket of an entry address as the manifest stores it (KSEG0 and physical
// forms share it).
inline uint32_t lazy_bucket(uint32_t entry) { return (entry * 31153u) & (kLazyBuckets - 1); }

// Whether a shard file may be loaded at all: its canonical path lies inside
// the canonical cache root, its name is a cache name, and neither it nor any
// folder from the root down can be written by another user. The canonical
// path (kPathSize) is written when given; the refusal reason goes to reason.
bool cache_file_allowed(const char* path, char* canonical, char* reason, size_t reason_size);
// Binds a cache file after cache_file_allowed; a refusal is logged and
// counts as nothing bound.
int32_t load_cache_dll(const char* path);

// ---- [BINDING] ---------------------------------------------------------------

// > 0 candidates registered, 0 nothing bound, -1 a duplicate pair (aliased).
// A given module (already loaded) is used instead of loading the path and is
// unloaded on every refusal.
int32_t load_one_dll(const char* path, PlatLibrary* module);
int32_t loaded_pair_find(int32_t flavor, int32_t provenance, uint64_t pair_id, const OverlayManifestEntry* records,
                         int32_t count);
int32_t loaded_pair_commit(int32_t flavor, int32_t provenance, uint64_t pair_id, const OverlayManifestEntry* records,
                           int32_t count);
int32_t cache_entry_suppress_for_shortfall(int32_t entry, int32_t needed);
bool loaded_path_contains(const char* path);
// 2 when a component of the path is "gcc", 1 for "tcc" (ignoring case), else 0.
uint8_t path_flavor(const char* path);

struct BindState {
  char loaded_paths[kLoadedPathCapacity][kPathSize];
  int32_t loaded_path_count;
  struct Pair {
    uint64_t id;
    OverlayManifestEntry* records;  // private copy
    int32_t count;
    int32_t flavor;
    int32_t provenance;
  } pairs[kPairCapacity];
  int32_t pair_count;
  OverlayFlushCyclesFn dll_flush[kDllCapacity];  // per DLL index
  PlatLibrary* dll_library[kDllCapacity];
  int32_t dll_count;      // DLLs bound; the next DLL index
  int32_t no_manifest;    // exported functions without a manifest record
  uint64_t pair_aliases;
  uint64_t load_us_total, load_us_max, load_us_last;
};
extern BindState g_bind;
void bind_reset();

// ---- [WARM-UP] ---------------------------------------------------------------

enum WarmWord : int32_t { kWarmIdle = 0, kWarmQueued = 1, kWarmMapped = 2, kWarmTaken = 3, kWarmFailed = -1 };

// Shared with the warm-up thread; the word moves ownership of a mapped
// image between the threads by compare-and-exchange.
struct WarmState {
  std::atomic<int32_t> word[kCacheCapacity];
  std::atomic<PlatLibrary*> handle[kCacheCapacity];
  std::atomic<int32_t> queued;
  std::atomic<int32_t> mapped;
  bool capacity_drop;     // main thread only
  int32_t disabled;       // PSX_OVERLAY_IMAGE_WARM
  uint64_t earliest_ms;   // the thread starts its work at this monotonic time
};
extern WarmState g_warm;

void warm_reset();
// Selects the warm-up set and starts the thread.
void image_warm_start();
// Body of the warm-up thread; takes the job (an i32 count followed by that
// many items of { i32 entry; char path[768] }) and frees it.
int overlay_image_warm_main(void* job);
// Main thread, before binding an entry: a queued image is taken over (1 to 3).
void image_warm_take_over(int32_t entry);
// Main thread, after binding an entry: a mapped image is unloaded (2 to 0).
void image_warm_release(int32_t entry);

// ---- [LOADER] ----------------------------------------------------------------

struct LazyMissEntry {
  uint32_t addr;
  uint32_t code_gen;     // g_dirty_ram_code_gen
  uint32_t watched_gen;  // LoaderState::lazy_watched_code_gen
  uint32_t lazy_gen;     // LoaderState::lazy_loader_gen
};

struct RangeCacheEntry {
  uint32_t addr;
  uint32_t gen;  // Registry::range_gen
  int32_t cand;  // -1 empty
};

struct LoaderState {
  uint8_t active;
  char cache_dir[512];
  char game_id[64];
  uint32_t config_hash;
  uint8_t cache_root_canonical;  // the canonical cache root was computed
  int32_t native_exec;
  uint32_t native_block[kNativeBlockCapacity];
  int32_t native_block_n;
  uint64_t native_block_hits;
  uint32_t cps_probe_pc;
  uint64_t cps_probe_count;
  uint32_t cps_probe_found;
  int32_t cps_probe_ncand_inrange;
  int32_t cps_probe_ci;
  int32_t cps_probe_nrange;
  int32_t cps_probe_matched;
  int32_t cps_probe_outcome;
  uint32_t native_inprogress;
  uint32_t bad_entry_owner, bad_entry_pc;
  uint64_t bad_entry_count;
  int32_t load_freeze;
  uint32_t lazy_watched_code_gen;  // never 0
  uint32_t lazy_loader_gen;        // never 0
  int32_t native_hot_enabled;
  int32_t suppress_irq;
  uint32_t irq_ratelimit;
  uint32_t irq_callcount;
  uint64_t irq_suppressed;
  uint32_t irq_budget_cycles;
  int64_t irq_last_check_cycle;
  uint8_t irq_suppress_cdrom_only;
  uint8_t irq_defer_cdrom;
  uint8_t irq_post_dispatch_pump;
  uint64_t ci_skip_unit, ci_skip_supp, ci_skip_none, ci_skip_sr, ci_skip_deliv, ci_enter;
  int32_t diff_mode;
  uint32_t diff_addr;
  char last_msg[256];
};
extern LoaderState g_loader;

constexpr int32_t kCheckedRegionCapacity = 256;
constexpr int32_t kNativeRingSize = 16384;
constexpr int32_t kActiveStackDepth = 64;
constexpr int32_t kHotSlots = 256;

struct NativeCallRecord {
  uint32_t addr;
  uint32_t crc;
  uint32_t frame;
  uint64_t seq;
  uint32_t returned;
};

// What the dispatcher keeps while it runs native code, and its counters.
struct DispatchState {
  uint32_t checked_region[kCheckedRegionCapacity];
  int32_t checked_region_count;
  int32_t shard_file_found;
  NativeCallRecord ring[kNativeRingSize];
  uint64_t ring_count;
  int32_t active[kActiveStackDepth];
  int32_t active_nest[kActiveStackDepth];  // exception nesting when pushed
  int32_t active_depth;  // entries in use (calls deeper than 64 are not pushed)
  int32_t unit_nest[kActiveStackDepth];    // exception nesting of each unit call taken
  int32_t unit_count;
  int32_t cdrom_hidden;       // I_STAT bit 2 is hidden by a deferred check
  int32_t cdrom_hidden_nest;  // exception nesting of that check
  struct Hot {
    uint32_t addr;
    uint64_t calls;
  } hot[kHotSlots];
  OverlayFlushCyclesFn flush;  // flush function of the shard now running
  uint64_t interpreted, native_runs, would_run, diff_gated, calls_total;
  int32_t selfmod_blacklists;
  uint32_t last_store_pc, last_store_addr, last_store_size;
  int32_t replay_cand;  // candidate under a shadow replay, -1 none
  uint8_t in_shadow;
  int (*resimulating)(void);
};
extern DispatchState g_dispatch;

// Forgets the lazy-miss answers: the checked-region list is emptied and the
// lazy-loader generation advanced.
void clear_lazy_miss();
// Physical address in an overlay area: low memory, at or above the overlay
// region floor, or a RAM page written since load.
bool in_overlay_area(uint32_t p);
bool resimulating();

// The active stack of native calls now running; a push beyond 64 calls is
// refused (false) and then not popped.
bool active_push(int32_t ci);
void active_pop();
// The unit calls taken by native calls from the interpreter.
void unit_enter();
void unit_leave();
// One call of candidate c's native code on ctx: the cycles pending so far
// flushed, the candidate's own unit flush installed and the phase set to
// native for the call, then the unit's cycles flushed and both put back.
void call_native_fn(CPUState* ctx, OverlayCandidate& c);
// Shadow run of an accepted exact candidate (diff mode): 1 handled, 0 the
// caller interprets.
int32_t overlay_shadow_run(CPUState* ctx, int32_t ci, uint32_t target);
// The dispatcher, the lazy manifest index and the diagnostics back to their
// start-up state.
void dispatch_reset();
extern LazyMissEntry g_lazy_miss[kLazyMissEntries];
extern RangeCacheEntry g_range_cache[kRangeCacheEntries];

// Formats a loader message into the last-message buffer (cut at 255 bytes).
void loader_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Advances the lazy-loader generation, skipping 0; a wrap empties the
// lazy-miss cache.
void lazy_loader_gen_advance();
// The whole subsystem back to its start-up state (bound shards stay mapped).
// No warm-up thread may be running.
void reset_all();

}  // namespace overlay

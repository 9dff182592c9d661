// Binding one shard: its manifest is parsed, the shared object is loaded
// (checked: see plat_library_open_trusted) and checked against the manifest
// and the shard interface (ABI 22, pair id, overlay_init, one func_ export
// per manifest entry, the cycle flush), handed the callback table, and one
// native candidate per exported function is registered. Also the table of
// bound paths, duplicate pairs, and the suppression of shards that no longer
// fit into the candidate table. Runs on the emulation thread (at start-up on
// the start-up worker).
//
// [SECTION] Tables
// [SECTION] Shortfall
// [SECTION] Binding
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "psx-runtime/overlays/overlay_internal.h"

namespace overlay {

// Binding state shared by the functions below, which take no lock for it. The dll_ arrays are
// indexed by the owner number that load_one_dll gives a library and passes on to its candidates.
BindState g_bind;

// ---- [SECTION] Tables ---------------------------------------------------------

void bind_reset() {
  // The pair records are copies made with malloc in loaded_pair_commit, so they must be freed
  // before the count is cleared.
  for (int32_t i = 0; i < g_bind.pair_count; i++) std::free(g_bind.pairs[i].records);
  g_bind.pair_count = 0;
  g_bind.loaded_path_count = 0;
  std::fill(std::begin(g_bind.dll_flush), std::end(g_bind.dll_flush), nullptr);
  std::fill(std::begin(g_bind.dll_library), std::end(g_bind.dll_library), nullptr);
  g_bind.dll_count = 0;
  g_bind.no_manifest = 0;
  g_bind.pair_aliases = 0;
  g_bind.load_us_total = g_bind.load_us_max = g_bind.load_us_last = 0;
}

// Compares the exact text, so two spellings of the same path count as two paths.
bool loaded_path_contains(const char* path) {
  for (int32_t i = 0; i < g_bind.loaded_path_count; i++)
    if (std::strcmp(g_bind.loaded_paths[i], path) == 0) return true;
  return false;
}

// Looks for whole path components, ignoring case: "cache/GCC/a.so" gives 2, "cache/tcc/a.so" gives
// 1, and "cache/gcc12/a.so" gives 0. If both names occur, gcc wins. A null path gives 0.
uint8_t path_flavor(const char* path) {
  bool gcc = false, tcc = false;
  for (const char* p = path; p && *p;) {
    const char* end = std::strchr(p, '/');
    const size_t n = end ? (size_t)(end - p) : std::strlen(p);
    if (n == 3) {
      char c[4] = {(char)std::tolower((unsigned char)p[0]), (char)std::tolower((unsigned char)p[1]),
                   (char)std::tolower((unsigned char)p[2]), 0};
      gcc |= std::strcmp(c, "gcc") == 0;
      tcc |= std::strcmp(c, "tcc") == 0;
    }
    if (!end) break;
    p = end + 1;
  }
  return gcc ? 2 : tcc ? 1 : 0;
}

namespace {

// Compares by position, so the same records in another order are not equal. Range starts are
// compared after phys, and the loop stays within kMaxRanges even if nranges is larger.
bool records_equal(const OverlayManifestEntry* a, const OverlayManifestEntry* b, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    const OverlayManifestEntry &x = a[i], &y = b[i];
    if (x.entry != y.entry || x.crc != y.crc || x.valid != y.valid || x.nranges != y.nranges) return false;
    for (uint32_t r = 0; r < x.nranges && r < (uint32_t)kMaxRanges; r++)
      if (phys(x.start[r]) != phys(y.start[r]) || x.len[r] != y.len[r]) return false;
  }
  return true;
}

}  // namespace

int32_t loaded_pair_find(int32_t flavor, int32_t provenance, uint64_t pair_id, const OverlayManifestEntry* records,
                         int32_t count) {
  // A provenance of -1 is excluded from matching here and from storing in loaded_pair_commit. For
  // the others the id alone does not decide: the records must agree as well.
  if (provenance == -1) return -1;
  for (int32_t i = 0; i < g_bind.pair_count; i++) {
    const BindState::Pair& p = g_bind.pairs[i];
    if (p.flavor == flavor && p.provenance == provenance && p.id == pair_id && p.count == count &&
        records_equal(p.records, records, count))
      return i;
  }
  return -1;
}

// Returns 1 only if the pair was added. If the table is full or memory runs out it is simply not
// remembered, and a later duplicate is then bound as a new shard.
int32_t loaded_pair_commit(int32_t flavor, int32_t provenance, uint64_t pair_id, const OverlayManifestEntry* records,
                           int32_t count) {
  if (provenance == -1 || count < 1 || g_bind.pair_count >= kPairCapacity ||
      loaded_pair_find(flavor, provenance, pair_id, records, count) >= 0)
    return 0;
  // The table needs its own copy, because Binding::finish frees the records of the load in
  // progress.
  auto* copy = static_cast<OverlayManifestEntry*>(std::malloc((size_t)count * sizeof *records));
  if (!copy) return 0;
  std::memcpy(copy, records, (size_t)count * sizeof *records);
  g_bind.pairs[g_bind.pair_count++] = BindState::Pair{pair_id, copy, count, flavor, provenance};
  return 1;
}

// ---- [SECTION] Shortfall ------------------------------------------------------

namespace {

void drop_warm_image(int32_t entry) {
  image_warm_take_over(entry);
  image_warm_release(entry);
}

}  // namespace

// Returns 1 if the entry must not be loaded. With 3 free slots and 5 needed it is suppressed and 5
// is added to overflow; with 5 free slots it returns 0. An entry already suppressed returns 1 at
// once, so it is logged and counted a single time.
int32_t cache_entry_suppress_for_shortfall(int32_t entry, int32_t needed) {
  if (needed < 1 || entry < 0 || entry >= g_cache.count) return 0;
  OverlayCacheEntry& e = g_cache.entries[entry];
  if (e.shortfall_suppressed) return 1;
  const int32_t free_slots = kCandidateCapacity - g_registry.count;
  if (free_slots >= needed) return 0;
  // Images mapped for shards that will not fit are only memory now: this
  // entry's, or everyone's the first time the table is full.
  if (g_registry.count < kCandidateCapacity || g_warm.capacity_drop) {
    drop_warm_image(entry);
  } else {
    for (int32_t i = 0; i < g_cache.count; i++) drop_warm_image(i);
    // Remembers that the images of all entries were dropped, so later shortfalls with a full table
    // release just their own entry's image.
    g_warm.capacity_drop = true;
  }
  e.shortfall_suppressed = 1;
  g_registry.overflow += (uint64_t)needed;
  loader_log(
      "*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native coverage "
      "is falling back to the interpreter",
      kCandidateCapacity, e.path, needed, free_slots);
  return 1;
}

// ---- [SECTION] Binding --------------------------------------------------------

namespace {

constexpr size_t kMaxPathChars = 799;

// ".so" (the shared-object name of a shard) becomes ".ranges".
std::string manifest_path_of(const char* path) {
  // "cache/gcc/a.so" becomes "cache/gcc/a.ranges". A path with another ending is returned
  // unchanged, and one longer than 799 characters is cut first.
  std::string m(path, std::min(std::strlen(path), kMaxPathChars));
  constexpr char kSuffix[] = ".so";
  if (m.size() >= 3 && m.compare(m.size() - 3, 3, kSuffix) == 0) m.replace(m.size() - 3, 3, ".ranges");
  return m;
}

bool is_function_export(const char* name, uint32_t* value) {
  // The name is "func_" plus eight characters, 13 in total: "func_80010000" gives 0x80010000.
  // Address 0 is refused.
  if (std::strncmp(name, "func_", 5) != 0 || std::strlen(name) != 13) return false;
  *value = (uint32_t)std::strtoul(name + 5, nullptr, 16);
  return *value != 0;
}

// Carries one load from start to end. load_one_dll leaves through finish on each path, which
// releases the records and, on refusal, the library, so a new exit must use it too.
struct Binding {
  const char* path;
  PlatLibrary* lib = nullptr;
  OverlayManifestEntry* records = nullptr;
  int32_t count = 0;
  uint64_t started_ns = 0;
  bool timed = false;  // from the load on, refusals record the load time too

  void record_time() {
    const uint64_t us = (plat_mono_ns() - started_ns) / 1000u;
    g_bind.load_us_last = us;
    g_bind.load_us_total += us;
    if (us > g_bind.load_us_max) g_bind.load_us_max = us;
  }

  // 0 refuses the shard and closes the library, -1 accepts a duplicate whose library the caller
  // has closed already, and a positive value is the number of candidates registered. The last two
  // record the path; the capacity test at the top of load_one_dll guarantees the slot.
  int32_t finish(int32_t result) {
    if (timed) record_time();
    std::free(records);
    records = nullptr;
    if (result == 0) {
      plat_library_close(lib);
      return 0;
    }
    lazy_loader_gen_advance();
    std::snprintf(g_bind.loaded_paths[g_bind.loaded_path_count++], kPathSize, "%s", path);
    // A duplicate gets no owner number, so dll_count grows only for libraries that stay loaded.
    if (result > 0) g_bind.dll_count++;
    return result;
  }
};

}  // namespace

// Takes over module if one is given, which means it is closed on refusal; otherwise the library is
// opened here. Tests that need just the manifest come before the load, and init and registration
// come after the last test that can reject the library as a whole, so those refusals have no
// candidates to undo.
int32_t load_one_dll(const char* path, PlatLibrary* module) {
  Binding b;
  b.path = path ? path : "";
  b.lib = module;
  if (g_bind.loaded_path_count >= kLoadedPathCapacity) {
    loader_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
               kLoadedPathCapacity, b.path);
    return b.finish(0);
  }
  const int32_t entry = cache_index_find(b.path);
  const int32_t flavor = entry >= 0 ? g_cache.entries[entry].backend_priority : path_flavor(b.path);
  b.started_ns = plat_mono_ns();

  const std::string manifest = manifest_path_of(b.path);
  uint64_t pair_id = 0;
  int32_t has_pair = 0, provenance = 0;
  b.records = parse_manifest(manifest.c_str(), &b.count, &pair_id, &has_pair, &provenance);
  if (!b.records || b.count < 1) {
    loader_log("no/empty manifest %s \xE2\x80\x94 DLL left to interpreter", manifest.c_str());
    return b.finish(0);
  }
  // A pair that is already bound needs no new slots, so the shortfall test is skipped for it.
  const bool pair_known = has_pair && loaded_pair_find(flavor, provenance, pair_id, b.records, b.count) >= 0;
  if (entry >= 0 && !pair_known) {
    const OverlayCacheEntry& e = g_cache.entries[entry];
    int32_t needed = b.count;
    if (g_registry.count >= kCandidateCapacity) {
      if (e.shortfall_suppressed) return b.finish(0);
      // With a full table there is no slot left for even one candidate, so the figure no longer
      // decides the outcome; it is what gets logged and added to overflow.
      needed = e.indexed_entries ? e.indexed_entries : std::max(e.manifest_entries, 1);
    }
    if (cache_entry_suppress_for_shortfall(entry, needed)) return b.finish(0);
  }

  b.timed = true;
  if (!b.lib) {
    char err[512] = "";
    b.lib = plat_library_open_trusted(b.path, err, sizeof err);
    if (!b.lib) {
      loader_log("LoadLibrary(%s) failed: %s", b.path, err);
      return b.finish(0);
    }
  }
  auto abi = reinterpret_cast<OverlayAbiFn>(plat_library_symbol(b.lib, "overlay_abi"));
  // A library without the export counts as version 0 and is refused by the same comparison.
  const int32_t abi_value = abi ? abi() : 0;
  if (abi_value != OVERLAY_ABI_VERSION) {
    loader_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X \xE2\x80\x94 rejecting without pathname deletion",
               b.path, (unsigned)abi_value, (unsigned)OVERLAY_ABI_VERSION);
    return b.finish(0);
  }
  auto pair_fn = reinterpret_cast<OverlayPairIdFn>(plat_library_symbol(b.lib, "overlay_pair_id"));
  // Manifest and library must both carry a pair id, and the same one, or both carry none. An id on
  // one side alone is refused.
  if ((pair_fn != nullptr) != (has_pair != 0) || (pair_fn && pair_fn() != pair_id)) {
    loader_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
               b.path);
    return b.finish(0);
  }
  auto init = reinterpret_cast<OverlayInitFn>(plat_library_symbol(b.lib, "overlay_init"));
  if (!init) {
    loader_log("no overlay_init in %s", b.path);
    return b.finish(0);
  }
  // One lookup per manifest record; the walk below registers what it finds.
  std::unordered_map<uint32_t, int32_t> record_of;  // entry -> record
  std::vector<OverlayFuncFn> fns((size_t)b.count);
  for (int32_t i = 0; i < b.count; i++) {
    char name[16];
    // Eight upper-case digits make 13 characters plus the terminator, which fits into 16. A single
    // missing function refuses the library before anything is registered.
    std::snprintf(name, sizeof name, "func_%08X", b.records[i].entry);
    fns[(size_t)i] = reinterpret_cast<OverlayFuncFn>(plat_library_symbol(b.lib, name));
    if (!fns[(size_t)i]) {
      loader_log("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", b.path, name);
      return b.finish(0);
    }
    record_of.emplace(b.records[i].entry, i);
  }
  auto flush = reinterpret_cast<OverlayFlushCyclesFn>(plat_library_symbol(b.lib, "overlay_flush_cycles"));
  if (!flush) {
    loader_log("no ABI-v11 cycle flush export in %s", b.path);
    return b.finish(0);
  }
  // Asked again now that the library itself has passed its checks; the earlier answer rested on
  // the manifest alone.
  if (has_pair && loaded_pair_find(flavor, provenance, pair_id, b.records, b.count) >= 0) {
    g_bind.pair_aliases++;
    loader_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", b.path);
    // finish closes the library only for result 0, so the duplicate has to be closed here.
    plat_library_close(b.lib);
    b.lib = nullptr;
    return b.finish(-1);
  }
  if (g_bind.dll_count >= kDllCapacity) {
    loader_log("overlay DLL owner table full for %s", b.path);
    return b.finish(0);
  }
  // Checked for the whole manifest in advance, so a shard that cannot fit is refused as a unit
  // instead of being registered in part.
  if (b.count > kCandidateCapacity - g_registry.count) {
    g_registry.overflow += (uint64_t)b.count;
    loader_log(
        "*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native coverage is "
        "falling back to the interpreter",
        kCandidateCapacity, b.path, b.count);
    return b.finish(0);
  }
  // The function exports in byte order of their names, as a PE name table
  // lists them.
  std::vector<std::pair<uint32_t, std::string>> exported;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
  // reaches it through user.
  auto collect = [](void* user, const char* name) {
    uint32_t value = 0;
    if (is_function_export(name, &value))
      static_cast<std::vector<std::pair<uint32_t, std::string>>*>(user)->emplace_back(value, name);
    return 0;
  };
  if (plat_library_each_export(b.lib, collect, &exported) < 0) {
    loader_log("no export dir in %s", b.path);
    return b.finish(0);
  }

  // The number is provisional: finish raises dll_count only on success, so a load that registers
  // nothing leaves it to the next library.
  const uint32_t dll = (uint32_t)g_bind.dll_count;
  // The callback table is handed over before the first candidate is registered, so no registered
  // function precedes its library's initialisation.
  init(overlay_loader_callbacks());
  g_bind.dll_flush[dll] = flush;
  int32_t registered = 0;
  uint64_t dropped = 0;
  for (const auto& [value, name] : exported) {
    const auto found = record_of.find(value);
    if (found == record_of.end()) {
      // Exports without a record are skipped and counted. The counter runs across libraries until
      // bind_reset, so the figure in the log line below is a running total.
      g_bind.no_manifest++;
      continue;
    }
    const OverlayManifestEntry& rec = b.records[found->second];
    if (rec.nranges < 1) continue;
    // The record's own name was looked up above; another spelling of the
    // same address (lower-case digits) is a function of its own.
    char canonical[16];
    std::snprintf(canonical, sizeof canonical, "func_%08X", value);
    OverlayFuncFn fn = name == canonical ? fns[(size_t)found->second]
                                         : reinterpret_cast<OverlayFuncFn>(plat_library_symbol(b.lib, name.c_str()));
    // The growth of the overflow counter across the call tells how many candidates this library
    // lost.
    const uint64_t overflow_before = g_registry.overflow;
    registered += cand_register(phys(value), fn, &rec, dll, (uint8_t)flavor);
    dropped += g_registry.overflow - overflow_before;
  }
  // Remembered only if the number registered equals the manifest's count; a later duplicate would
  // otherwise be dismissed in favour of an incomplete set.
  if (has_pair && registered == b.count) loaded_pair_commit(flavor, provenance, pair_id, b.records, b.count);
  if (dropped == 0)
    loader_log("loaded %s -> %d candidates (%u no-manifest)", b.path, registered, (unsigned)g_bind.no_manifest);
  else
    loader_log(
        "*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling back "
        "to the interpreter. Raise CAND_CAP.",
        kCandidateCapacity, b.path, registered, (unsigned long long)dropped);
  if (registered == 0) {
    // finish closes the library next, and the flush pointer would then refer to unloaded code.
    g_bind.dll_flush[dll] = nullptr;
    return b.finish(0);
  }
  // The library stays open from here on, because the registered candidates point to functions
  // inside it.
  g_bind.dll_library[dll] = b.lib;
  return b.finish(registered);
}

}  // namespace overlay

// The shard cache as the runtime sees it: the folders of the two compiler
// backends under the cache root, the cache index of shard files found there,
// the one-time ABI preflight of a folder, the lazy manifest index that finds
// a shard for a guest address without loading it, the preload of
// BIOS-resident shards, rescans, the publication check and the publish
// protocol of a running compile, and the choice of compiler backend.
//
// Layout: <root>/<game>/<gcc|tcc>/linux-x64/cg10_ea3d3259_gc<config>_f0/
// holds RRRRRRRR_CCCCCCCC.so (region base, region CRC; an optional third
// field is ignored) with its ".ranges" manifest and an optional ".resident"
// marker; ".abi_00000016.ok" says every shard of the folder passed the ABI
// preflight. Only a file whose canonical path lies inside the canonical root,
// whose name is a cache name and which no other user could have placed or
// replaced is ever loaded (cache_file_allowed).
//
// [SECTION] Names and paths
// [SECTION] Cache index
// [SECTION] Loading cache files
// [SECTION] Scan
// [SECTION] Preload, rescan, resets
// [SECTION] Publication
// [SECTION] Backend
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/file.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/overlays/overlay_internal.h"

namespace overlay {

// The index, the lazy index and the warm slots in g_warm are tied together by position: entry i
// owns g_warm.word[i] and g_warm.handle[i], and lazy records name their shard by that same i. Code
// that moves or removes an entry must move its warm slot too and rebuild the lazy index
// afterwards, as scan_cache_dir does.
CacheIndex g_cache;
LazyIndex g_lazy;

namespace {

constexpr int32_t kCodegenVersion = 10;
constexpr uint32_t kCodegenHash = 0xEA3D3259u;
constexpr uint32_t kFlavor = 0;
constexpr char kSuffix[] = ".so";
constexpr size_t kSuffixLen = 3;
// The short form is 8 + 1 + 8 digits and separator plus 3 for ".so", which makes 20. The long form
// adds '_' and 8 more digits, which makes 29.
constexpr size_t kShortName = 20, kLongName = 29;
constexpr char kResidentText[] = "tarvel bios resident shard v1";
constexpr char kArch[] = "linux-x64";

// ---- [SECTION] Names and paths ------------------------------------------------

bool ends_with(const char* s, const char* suffix) {
  const size_t n = std::strlen(s), m = std::strlen(suffix);
  return n >= m && std::memcmp(s + n - m, suffix, m) == 0;
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// path with its ".so" suffix replaced; false when it has none or the result
// does not fit.
bool sibling_path(const char* path, const char* suffix, char* out, size_t size) {
  if (!ends_with(path, kSuffix)) return false;
  // For "/c/80010000_0000ABCD.so" and ".ranges" this gives "/c/80010000_0000ABCD.ranges". A
  // truncated result counts as failure, so a caller never opens a shortened path.
  const int n = std::snprintf(out, size, "%.*s%s", (int)(std::strlen(path) - kSuffixLen), path, suffix);
  return n > 0 && (size_t)n < size;
}

// The folder name carries the codegen version, codegen hash, configuration hash and flavor, so
// shards built for another combination land in another folder. A config hash of 0x1234 gives
// "cg10_ea3d3259_gc00001234_f0". The last part must match current_tag, which other_tag uses to
// recognise this build's own folder.
bool shard_folder(const char* backend, char* out, size_t size) {
  const int n = std::snprintf(out, size, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", g_loader.cache_dir, g_loader.game_id,
                              backend, kArch, kCodegenVersion, kCodegenHash, g_loader.config_hash, kFlavor);
  return n > 0 && (size_t)n < size;
}

void current_tag(char* out, size_t size) {
  std::snprintf(out, size, "cg%d_%08x_gc%08x_f%u", kCodegenVersion, kCodegenHash, g_loader.config_hash, kFlavor);
}

// Names of the enumeration pattern "*_*.so".
bool enumerated(const char* name) { return std::strchr(name, '_') && ends_with(name, kSuffix); }

}  // namespace

}  // namespace overlay

using namespace overlay;

// Reads exactly eight hex digits of either case and ignores what follows them, so it works in the
// middle of a file name. A short string is fine because its terminating NUL is not a digit and
// ends the loop. On failure out is left untouched.
extern "C" int32_t parse_hex8(const char* text, uint32_t* out) {
  if (!text) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    const char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = (uint32_t)(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = (uint32_t)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = (uint32_t)(c - 'A' + 10);
    else
      return 0;
    // Each digit shifts the earlier ones up four bits: "0000001F" reaches 1 at the seventh digit
    // and 1 << 4 | 15 = 0x1F at the eighth.
    v = v << 4 | d;
  }
  if (out) *out = v;
  return 1;
}

extern "C" int32_t psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* region_crc) {
  if (!name) return 0;
  const size_t n = std::strlen(name);
  // The length is tested first, since reading name[8] is only valid once the string is known to be
  // long enough.
  if ((n != kShortName && n != kLongName) || name[8] != '_' || !ends_with(name, kSuffix)) return 0;
  uint32_t r = 0, c = 0, third = 0;
  if (!parse_hex8(name, &r) || !parse_hex8(name + 9, &c)) return 0;
  // The third field must still be well-formed hex although its value is dropped. Outputs are
  // written only after this last test, so a refused name changes neither of them.
  if (n == kLongName && (name[17] != '_' || !parse_hex8(name + 18, &third))) return 0;
  if (region) *region = r;
  if (region_crc) *region_crc = c;
  return 1;
}

extern "C" int32_t overlay_path_canonicalize(const char* path, char* out, int32_t capacity) {
  // The sign test comes before the cast, because a negative capacity would turn into a huge
  // size_t.
  return capacity > 0 && plat_path_canonical(path, out, (size_t)capacity) ? 1 : 0;
}

extern "C" int32_t cache_path_is_bios_resident(const char* path) {
  char marker[kPathSize + 8];
  if (!path || !sibling_path(path, ".resident", marker, sizeof marker)) return 0;
  int status = 0;
  FILE* f = plat_file_open_read(marker, UINT64_MAX, &status, nullptr);
  if (!f) return 0;
  char head[256];
  // One byte of head stays free for the NUL written below, so at most 255 bytes of the marker are
  // searched.
  const size_t n = std::fread(head, 1, 255, f);
  std::fclose(f);
  head[n] = '\0';
  // The marker text may follow NUL bytes: search the bytes, not the string.
  const size_t m = sizeof kResidentText - 1;
  // Written as i + m <= n so that a marker shorter than the text ends the loop at once; n - m
  // would wrap around in unsigned arithmetic.
  for (size_t i = 0; i + m <= n; i++)
    if (std::memcmp(head + i, kResidentText, m) == 0) return 1;
  return 0;
}

namespace overlay {

// ---- [SECTION] Cache index ----------------------------------------------------

void cache_index_reset() {
  g_cache.count = 0;
  g_cache.canonical_root[0] = '\0';
}

int32_t cache_index_find(const char* path) {
  if (!path) return -1;
  // Paths are compared as plain text, so two spellings of the same file count as two entries.
  for (int32_t i = 0; i < g_cache.count; i++)
    if (std::strcmp(g_cache.entries[i].path, path) == 0) return i;
  return -1;
}

int32_t cache_index_add(const OverlayCacheEntry& entry) {
  // Returns -1 when the index is full, the path is unterminated or the path is already present.
  // The memchr test must precede cache_index_find, whose strcmp relies on a terminator.
  if (g_cache.count >= kCacheCapacity || !std::memchr(entry.path, '\0', sizeof entry.path) ||
      cache_index_find(entry.path) >= 0)
    return -1;
  const int32_t i = g_cache.count++;
  g_cache.entries[i] = entry;
  // The slot may still hold state from an entry that used this position before, so it is cleared
  // for the new owner.
  g_warm.word[i].store(kWarmIdle);
  g_warm.handle[i].store(nullptr);
  return i;
}

namespace {

// The last entry takes the removed one's place.
void cache_index_remove(int32_t i) {
  // With five entries, removing 1 moves entry 4 into position 1 and leaves a count of 4. Positions
  // are therefore not stable across a removal, and any stored index has to be rebuilt.
  const int32_t last = --g_cache.count;
  if (i == last) return;
  g_cache.entries[i] = g_cache.entries[last];
  // The exchange moves the warm state along with its entry and leaves the vacated slot idle with a
  // null handle, so the handle is not held in two slots.
  g_warm.word[i].store(g_warm.word[last].exchange(kWarmIdle));
  g_warm.handle[i].store(g_warm.handle[last].exchange(nullptr));
}

// ---- [SECTION] Loading cache files --------------------------------------------

// The canonical cache root, computed once per initialisation.
bool canonical_root(const char** root) {
  // The flag is set only on success, so a root that cannot be resolved yet is tried again on the
  // next call.
  if (!g_loader.cache_root_canonical) {
    if (!g_loader.cache_dir[0] || !plat_path_canonical(g_loader.cache_dir, g_cache.canonical_root, kPathSize))
      return false;
    g_loader.cache_root_canonical = 1;
  }
  *root = g_cache.canonical_root;
  return true;
}

// Inside the root: the root's text without trailing '/', then '/'.
bool inside_root(const char* root, const char* path) {
  size_t n = std::strlen(root);
  while (n > 0 && root[n - 1] == '/') n--;
  // The separator test keeps "/cache2/x.so" from passing as a file under "/cache". Reading path[n]
  // is valid because strncmp has just matched n characters.
  return std::strncmp(path, root, n) == 0 && path[n] == '/';
}

// The rules a canonical path must meet; root is canonical.
bool canonical_allowed(const char* root, const char* canonical, char* reason, size_t size) {
  // Works on canonical text only: with "..", or a symbolic link left in the path, the prefix test
  // would prove nothing. Both cache_file_allowed and verify_open_file end here, so a path and an
  // opened file are held to the same rules.
  if (!inside_root(root, canonical)) {
    std::snprintf(reason, size, "%s is outside the cache root %s", canonical, root);
    return false;
  }
  if (!psx_overlay_cache_name_parse(base_name(canonical), nullptr, nullptr)) {
    std::snprintf(reason, size, "%s is not a cache file name", base_name(canonical));
    return false;
  }
  return plat_path_private_below(root, canonical, reason, size) != 0;
}

struct OpenCheck {
  // Borrowed pointer into g_cache.canonical_root; the struct lives only for the duration of one
  // open call.
  const char* root;
};

// Adapts canonical_allowed to the callback form of plat_library_open_verified, with the root
// carried in user.
int verify_open_file(void* user, const char* canonical, char* reason, size_t size) {
  return canonical_allowed(static_cast<OpenCheck*>(user)->root, canonical, reason, size) ? 1 : 0;
}

}  // namespace

// When given, canonical must hold kPathSize bytes, and it may have been written even if the result
// is false. A null canonical means the caller wants only the verdict. Every refusal made here puts
// its cause in reason for the caller to log.
bool cache_file_allowed(const char* path, char* canonical, char* reason, size_t reason_size) {
  char local[kPathSize];
  char* out = canonical ? canonical : local;
  const char* root = nullptr;
  if (!path || !*path) {
    std::snprintf(reason, reason_size, "empty path");
    return false;
  }
  if (!canonical_root(&root)) {
    std::snprintf(reason, reason_size, "cache root %s does not canonicalize", g_loader.cache_dir);
    return false;
  }
  if (!plat_path_canonical(path, out, kPathSize)) {
    std::snprintf(reason, reason_size, "%s does not canonicalize", path);
    return false;
  }
  return canonical_allowed(root, out, reason, reason_size);
}

int32_t load_cache_dll(const char* path) {
  char reason[320];
  if (!cache_file_allowed(path, nullptr, reason, sizeof reason)) {
    loader_log("refusing %s: %s", path, reason);
    return 0;
  }
  // No module has been opened yet, hence the null; overlay_loader_commit_published passes the one
  // it already holds.
  return load_one_dll(path, nullptr);
}

}  // namespace overlay

// Loads a cache file whose open descriptor meets the cache rules; the
// reason of a refusal goes to err.
extern "C" PlatLibrary* psx_overlay_posix_library_open(const char* path, char* err, size_t err_size) {
  const char* root = nullptr;
  if (!overlay::canonical_root(&root)) {
    std::snprintf(err, err_size, "cache root %s does not canonicalize", g_loader.cache_dir);
    return nullptr;
  }
  OpenCheck check{root};
  return plat_library_open_verified(path, verify_open_file, &check, err, err_size);
}

extern "C" void* psx_overlay_posix_library_symbol(PlatLibrary* library, const char* name) {
  return plat_library_symbol(library, name);
}

extern "C" OverlayFuncFn psx_overlay_posix_library_entry(PlatLibrary* library, uint32_t entry) {
  char name[16];
  // Entry 0x80012340 becomes "func_80012340". Digits are upper case and symbol lookup is
  // case-sensitive, so the format must match the exported names exactly; 13 characters and the NUL
  // fit in 16 bytes.
  std::snprintf(name, sizeof name, "func_%08X", entry);
  return reinterpret_cast<OverlayFuncFn>(plat_library_symbol(library, name));
}

extern "C" void psx_overlay_posix_library_close(PlatLibrary* library) { plat_library_close(library); }

namespace overlay {

// ---- [SECTION] Scan -----------------------------------------------------------

namespace {

struct FolderScan {
  const char* folder;
  uint8_t priority;
};

// Directory callback: 0 goes on to the next name, 1 ends the walk. Names that do not parse are
// passed over silently, so manifests and markers in the same folder cause no noise.
int scan_name(void* user, const char* name) {
  const FolderScan& s = *static_cast<FolderScan*>(user);
  uint32_t region = 0, crc = 0;
  if (!enumerated(name) || !psx_overlay_cache_name_parse(name, &region, &crc)) return 0;
  if (g_cache.count >= kCacheCapacity) {
    loader_log(
        "*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED \xE2\x80\x94 their regions will run "
        "interpreted. Raise CACHE_IDX_CAP.",
        kCacheCapacity, s.folder);
    return 1;
  }
  OverlayCacheEntry e{};
  const int n = std::snprintf(e.path, sizeof e.path, "%s/%s", s.folder, name);
  // A path already indexed keeps its entry, write time and warm slot on a rescan. scan_cache_dir
  // refreshes the resident flag and the manifest counts itself.
  if (n <= 0 || (size_t)n >= sizeof e.path || cache_index_find(e.path) >= 0) return 0;
  e.region = region;
  e.region_crc = crc;
  e.write_time = plat_file_mtime_ns(e.path);
  e.backend_priority = s.priority;
  e.bios_resident = cache_path_is_bios_resident(e.path);
  cache_index_add(e);
  return 0;
}

struct Preflight {
  const char* folder;
  int32_t kept, rejected;
};

// Checks only length and separators, not the hex digits, so it accepts more names than
// psx_overlay_cache_name_parse. Such a file still counts in the preflight totals.
bool preflight_name(const char* name) {
  const size_t n = std::strlen(name);
  return (n == kShortName && name[8] == '_') || (n == kLongName && name[8] == '_' && name[17] == '_');
}

int preflight_one(void* user, const char* name) {
  Preflight& p = *static_cast<Preflight*>(user);
  if (!enumerated(name) || !preflight_name(name)) return 0;
  char path[kPathSize];
  const int n = std::snprintf(path, sizeof path, "%s/%s", p.folder, name);
  if (n <= 0 || (size_t)n >= sizeof path) return 0;
  // Stays 0 if the library does not open or lacks the overlay_abi symbol, so both cases are
  // rejected just like a wrong version number.
  int32_t abi = 0;
  char err[512] = "";
  if (PlatLibrary* lib = psx_overlay_posix_library_open(path, err, sizeof err)) {
    auto fn = reinterpret_cast<OverlayAbiFn>(psx_overlay_posix_library_symbol(lib, "overlay_abi"));
    abi = fn ? fn() : 0;
    psx_overlay_posix_library_close(lib);
  }
  if (abi == OVERLAY_ABI_VERSION) {
    p.kept++;
    return 0;
  }
  p.rejected++;
  // Only the index entry goes; the file stays on disk. A later scan adds it again and the sweep
  // rejects it again.
  const int32_t i = cache_index_find(path);
  if (i >= 0) cache_index_remove(i);
  return 0;
}

void abi_preflight_sweep(const char* folder) {
  char marker[kPathSize + 32];
  std::snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", folder, (unsigned)OVERLAY_ABI_VERSION);
  // An existing marker skips the sweep, which otherwise opens every shard in the folder. The ABI
  // version is part of the marker's name, so a new version does not find the old marker and sweeps
  // again.
  if (plat_file_probe(marker, nullptr) == PLAT_FILE_OK || !plat_dir_exists(folder)) return;
  Preflight p{folder, 0, 0};
  plat_dir_each(folder, preflight_one, &p);
  if (p.rejected > 0) {
    loader_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", p.rejected, p.kept, folder);
    // No marker is written while a rejected file is present, so the next scan repeats the sweep
    // instead of trusting the folder.
    return;
  }
  char err[160];
  // The marker is empty because its existence is the whole message. A failed write is ignored: the
  // cost is only another sweep at the next scan.
  plat_file_write_atomic(marker, "", 0, err, sizeof err);
}

void lazy_index_reset() {
  std::memset(g_registry.exact_entry_bitmap, 0, sizeof g_registry.exact_entry_bitmap);
  g_lazy.count = 0;
  g_lazy.link_count = 0;
  g_lazy.overflow = 0;
  // Bytes of 0xFF read as -1 in the signed heads and tails, meaning an empty list. Zero would not
  // do, since 0 is a valid record or link index.
  std::memset(g_lazy.entry_head, 0xFF, sizeof g_lazy.entry_head);
  std::memset(g_lazy.entry_tail, 0xFF, sizeof g_lazy.entry_tail);
  std::memset(g_lazy.bundle_head, 0xFF, sizeof g_lazy.bundle_head);
  std::memset(g_lazy.page_head, 0xFF, sizeof g_lazy.page_head);
  std::memset(g_lazy.page_tail, 0xFF, sizeof g_lazy.page_tail);
}

// Links record r to the pages of one range; false when the links ran out.
bool link_range_pages(int32_t r, uint32_t start, uint32_t len, uint32_t* linked) {
  // A range that starts beyond RAM has no page to link, which is not an error.
  if (start > kRamBytes - 1) return true;
  // The sum is formed in 64 bits so that a large length cannot wrap. Start 0x1FF0 with length 0x20
  // ends at 0x200F, so pages 1 and 2 are linked.
  uint64_t last = ((uint64_t)start + len - 1) >> 12;
  // A zero length is treated as touching the page of its start; without this, start 0 would
  // underflow to a huge last page.
  if (len == 0) last = start >> 12;
  if (last > kRamPages - 1) last = kRamPages - 1;
  for (uint32_t page = start >> 12; page <= (uint32_t)last; page++) {
    // One bit per page records what this record has linked, so ranges sharing a page give it one
    // link there. Page 37 is bit 5 of word 1.
    if (linked[page >> 5] >> (page & 31) & 1u) continue;
    if (g_lazy.link_count >= kLazyLinkCapacity) {
      g_lazy.overflow = 1;
      return false;
    }
    linked[page >> 5] |= 1u << (page & 31);
    const int32_t l = g_lazy.link_count++;
    g_lazy.links[l] = LazyIndex::Link{r, -1};
    // Appending at the tail keeps each page's list in record order, unlike the bucket and bundle
    // lists in index_entry, which grow at the head.
    if (g_lazy.page_tail[page] >= 0)
      g_lazy.links[g_lazy.page_tail[page]].next = l;
    else
      g_lazy.page_head[page] = l;
    g_lazy.page_tail[page] = l;
  }
  return true;
}

void index_entry(int32_t ci) {
  OverlayCacheEntry& e = g_cache.entries[ci];
  // Counts are cleared before anything can return, so a shard whose manifest has disappeared does
  // not keep the numbers of an earlier scan. It stays in the cache index either way.
  e.manifest_entries = e.indexed_entries = 0;
  e.has_manifest = 0;
  char manifest[kPathSize + 8];
  if (!sibling_path(e.path, ".ranges", manifest, sizeof manifest)) return;
  int32_t count = 0;
  OverlayManifestEntry* recs = parse_manifest(manifest, &count, nullptr, nullptr, nullptr);
  if (!recs) return;
  e.has_manifest = 1;
  e.manifest_entries = count;
  for (int32_t k = 0; k < count && !g_lazy.overflow; k++) {
    const OverlayManifestEntry& m = recs[k];
    // Skipped records still count in manifest_entries but not in indexed_entries.
    // load_bios_resident_shards relies on that difference to spot a shard that was only partly
    // indexed.
    if (!m.valid || m.nranges == 0) continue;
    // The bit is set before the capacity test, so an address whose record no longer fits is still
    // marked as an exact entry.
    exact_entry_set(phys(m.entry));
    if (g_lazy.count >= kLazyRecordCapacity) {
      g_lazy.overflow = 1;
      break;
    }
    const int32_t r = g_lazy.count++;
    OverlayLazyEntry& rec = g_lazy.rec[r];
    rec.cache_entry = ci;
    rec.man = m;
    rec.pagegen_sum = 0;
    rec.verdict = 0xFF;
    e.indexed_entries++;
    // Pushing at the head makes the shard's chain run in reverse manifest order, starting from
    // bundle_head[ci].
    rec.next_in_entry = g_lazy.bundle_head[ci];
    g_lazy.bundle_head[ci] = r;
    const uint32_t b = lazy_bucket(m.entry);
    rec.next_in_bucket = g_lazy.entry_head[b];
    g_lazy.entry_head[b] = r;
    // The tail is the first record pushed into the bucket; later ones go in front of it and leave
    // it alone.
    if (g_lazy.entry_tail[b] < 0) g_lazy.entry_tail[b] = r;
    uint32_t linked[kRamPages / 32] = {};
    for (uint32_t q = 0; q < m.nranges && q < (uint32_t)kMaxRanges; q++) {
      const uint32_t start = phys(m.start[q]);
      // The range is watched before its pages are linked, so it is watched even if the links run
      // out on it. That failure also sets overflow, which ends the loop over records.
      overlay_watch_set_range(start, m.len[q]);
      if (!link_range_pages(r, start, m.len[q], linked)) break;
    }
  }
  // The array belongs to this function once parse_manifest returns it. Each record was copied into
  // g_lazy, so nothing points into it any more.
  std::free(recs);
}

// Runs the reset during static initialisation, so a lookup before the first scan finds empty lists
// and not zeros that look like record 0.
const bool s_lazy_started = (lazy_index_reset(), true);

struct OtherTag {
  const char* arch_folder;
  const char* backend;
  const char* tag;
};

int has_shard(void* user, const char* name) {
  *static_cast<bool*>(user) = enumerated(name);
  // One match is enough. Stopping here also matters because a further name would overwrite the
  // result.
  return *static_cast<bool*>(user) ? 1 : 0;
}

int other_tag(void* user, const char* name) {
  const OtherTag& o = *static_cast<OtherTag*>(user);
  // Only folders beginning with "cg" are candidates, and this build's own tag is left out.
  if (std::strncmp(name, "cg", 2) != 0 || std::strcmp(name, o.tag) == 0) return 0;
  char folder[kPathSize + 64];
  std::snprintf(folder, sizeof folder, "%s/%s", o.arch_folder, name);
  bool found = false;
  if (plat_dir_each(folder, has_shard, &found) < 0 || !found) return 0;
  loader_log(
      "*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The autocompile is "
      "writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL overlays run INTERPRETED (slow). Fix "
      "overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's framework.",
      o.backend, o.tag, o.backend, name);
  // Goes on after a match, so each foreign folder that holds shards gets its own warning.
  return 0;
}

}  // namespace

}  // namespace overlay

// Scans one shard folder into the cache index.
extern "C" void psx_overlay_posix_scan_cache_dir(const char* folder, uint8_t priority) {
  FolderScan s{folder, priority};
  plat_dir_each(folder, scan_name, &s);
}

// Logs the mismatch warning for every folder of another tag holding shards.
extern "C" void psx_overlay_posix_find_other_cache_tag(const char* backend) {
  char arch_folder[kPathSize];
  std::snprintf(arch_folder, sizeof arch_folder, "%s/%s/%s/%s", g_loader.cache_dir, g_loader.game_id, backend, kArch);
  char tag[64];
  current_tag(tag, sizeof tag);
  OtherTag o{arch_folder, backend, tag};
  plat_dir_each(arch_folder, other_tag, &o);
}

namespace overlay {

// The order is fixed: folders are indexed, the preflight drops stale shards, and only then is the
// lazy index built. Its records store cache positions, which a removal would change.
void scan_cache_dir() {
  if (!g_loader.cache_dir[0]) return;
  static const struct {
    const char* name;
    uint8_t priority;
  } kBackends[] = {{"gcc", 2}, {"tcc", 1}};
  for (const auto& b : kBackends) {
    char folder[kPathSize];
    if (!shard_folder(b.name, folder, sizeof folder)) continue;
    plat_dir_make_private(folder);
    psx_overlay_posix_scan_cache_dir(folder, b.priority);
    abi_preflight_sweep(folder);
  }
  // Covers entries kept from earlier scans too, whose marker may have appeared or gone since
  // scan_name first added them.
  for (int32_t i = 0; i < g_cache.count; i++)
    g_cache.entries[i].bios_resident = cache_path_is_bios_resident(g_cache.entries[i].path);
  lazy_index_reset();
  for (int32_t i = 0; i < g_cache.count && !g_lazy.overflow; i++) index_entry(i);
  // The reset above also cleared the exact-entry bitmap, so the addresses of candidates already
  // registered have to be put back.
  for (int32_t i = 0; i < g_registry.count; i++) exact_entry_set(g_registry.cand[i].addr);
  // The search for other tags runs only when neither backend produced an entry; with a single
  // usable shard there is no warning.
  if (g_cache.count == 0)
    for (const auto& b : kBackends) psx_overlay_posix_find_other_cache_tag(b.name);
  const char* inv = std::getenv("PSX_OVERLAY_CACHE_INVENTORY");
  // Any non-empty value that does not begin with '0' turns the listing on.
  if (inv && inv[0] && inv[0] != '0') {
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", g_cache.count, kArch);
    for (int32_t i = 0; i < g_cache.count; i++) {
      const OverlayCacheEntry& e = g_cache.entries[i];
      std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, base_name(e.path), e.region,
                   e.indexed_entries, e.bios_resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
  }
}

// ---- [SECTION] Preload, rescan, resets ----------------------------------------

void load_bios_resident_shards() {
  int32_t shards = 0, candidates = 0;
  for (int32_t i = 0; i < g_cache.count; i++) {
    const OverlayCacheEntry& e = g_cache.entries[i];
    // Only a shard whose manifest was indexed completely is preloaded: 12 records with 11 indexed
    // is passed over. Shards already loaded are skipped, which lets every rescan call this again.
    if (!e.bios_resident || e.manifest_entries < 1 || e.manifest_entries != e.indexed_entries ||
        e.shortfall_suppressed || loaded_path_contains(e.path))
      continue;
    const int32_t r = load_cache_dll(e.path);
    if (r > 0) {
      shards++;
      candidates += r;
    }
  }
  if (shards > 0) loader_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", shards, candidates);
}

void clear_lazy_miss() {
  // Forgets which regions were already checked and advances the loader generation, so addresses
  // that found no shard before can be looked up again.
  g_dispatch.checked_region_count = 0;
  lazy_loader_gen_advance();
}

}  // namespace overlay

extern "C" void overlay_loader_clear_lazy_miss(void) { clear_lazy_miss(); }

extern "C" void overlay_loader_rescan(void) {
  // Does nothing while the loader is inactive, loading is frozen or a resimulation is running. The
  // preload must follow the scan because it reads the scan's counts, and misses are cleared last
  // so that new lookups see the finished index.
  if (!g_loader.active || g_loader.load_freeze || resimulating()) return;
  scan_cache_dir();
  load_bios_resident_shards();
  clear_lazy_miss();
}

extern "C" void overlay_loader_resync_validation_after_restore(void) {
  // Flipping the top bit makes each value differ from the one it held, for example 5 becomes
  // -2147483643, so a validation recorded before the restore no longer matches.
  for (int32_t i = 0; i < g_registry.count; i++) g_registry.cand[i].val_gen ^= INT32_MIN;
}

extern "C" void overlay_loader_check_cache(void) {}

// ---- [SECTION] Publication ----------------------------------------------------

struct OverlayPreparedShard {
  // Owned by this record until overlay_loader_commit_published takes it out or
  // overlay_loader_discard_prepared closes it.
  PlatLibrary* module;
  char path[kPathSize];
};

// Test seam: runs between the path check and the open of a published file.
void (*g_overlay_publish_race_hook)(const char* path) = nullptr;

// Unlike load_cache_dll this also demands an active loader, and it logs the refusal itself. A null
// or empty path and an inactive loader are refused without a log line.
extern "C" int32_t published_path_valid(const char* path, char* canonical) {
  if (!g_loader.active || !path || !*path) return 0;
  const char* root = nullptr;
  if (!canonical_root(&root)) {
    loader_log("publication rejected: cache root %s does not canonicalize", g_loader.cache_dir);
    return 0;
  }
  char reason[320];
  if (!cache_file_allowed(path, canonical, reason, sizeof reason)) {
    loader_log("publication rejected: %s", reason);
    return 0;
  }
  return 1;
}

// First half of the publish protocol: checks and opens the file but registers nothing. A non-null
// result must go to exactly one of commit or discard, since both free it.
extern "C" OverlayPreparedShard* overlay_loader_prepare_published(const char* path) {
  char canonical[kPathSize];
  if (!published_path_valid(path, canonical)) return nullptr;
  if (g_overlay_publish_race_hook) g_overlay_publish_race_hook(canonical);
  auto* rec = new (std::nothrow) OverlayPreparedShard{};
  if (!rec) return nullptr;
  char err[512] = "";
  // The open descriptor's own path is checked again: a file swapped in after
  // the check above is refused.
  rec->module = psx_overlay_posix_library_open(canonical, err, sizeof err);
  if (!rec->module) {
    loader_log("publication rejected: %s: %s", canonical, err);
    delete rec;
    return nullptr;
  }
  // The canonical path is kept, not the caller's spelling, so that commit checks and registers the
  // file that was opened.
  std::snprintf(rec->path, sizeof rec->path, "%s", canonical);
  return rec;
}

extern "C" void overlay_loader_discard_prepared(OverlayPreparedShard* prepared) {
  if (!prepared) return;
  psx_overlay_posix_library_close(prepared->module);
  delete prepared;
}

// Second half of the protocol. The record is consumed on every path, so the caller must not
// discard it afterwards, even when the result is 0.
extern "C" int32_t overlay_loader_commit_published(OverlayPreparedShard* prepared) {
  if (!prepared) return 0;
  PlatLibrary* module = prepared->module;
  prepared->module = nullptr;
  char canonical[kPathSize];
  // Everything is tested again because the loader may have been frozen or shut down, or the same
  // shard loaded, between prepare and commit.
  if (g_loader.load_freeze || resimulating() || !published_path_valid(prepared->path, canonical) ||
      loaded_path_contains(canonical)) {
    psx_overlay_posix_library_close(module);
    delete prepared;
    return 0;
  }
  // The open module is handed over here, so the file is not opened by path a second time and this
  // function does not close it.
  const int32_t r = load_one_dll(canonical, module);
  delete prepared;
  return r;
}

// ---- [SECTION] Backend --------------------------------------------------------

namespace {
// Holds 0 until overlay_backend_resolve has run; overlay_backend_name shows that as "auto".
int32_t s_backend_active = 0;
}

extern "C" const char* overlay_backend_name(int32_t backend) {
  switch (backend) {
    case 1: return "gcc";
    case 3: return "tcc";
    case 4: return "auto-no-gcc";
    default: return "auto";
  }
}

// Turns a wish into a concrete backend, so the result is only ever 1 (gcc) or 3 (tcc). A null or
// unknown wish counts as automatic, which picks gcc if available and tcc otherwise.
extern "C" int32_t overlay_backend_resolve(const char* wanted, int32_t gcc_available) {
  int32_t w = 0;
  if (wanted && std::strcmp(wanted, "gcc") == 0) w = 1;
  else if (wanted && std::strcmp(wanted, "tcc") == 0) w = 3;
  else if (wanted && std::strcmp(wanted, "auto-no-gcc") == 0) w = 4;
  int32_t r;
  const char* env = std::getenv("PSX_OVERLAY_BACKEND");
  // A recognised environment value wins over the caller's wish: "auto" with gcc available gives 1
  // even if tcc was wanted. An unrecognised value falls through to the wish. Asking for gcc by
  // name yields 1 without consulting gcc_available.
  if (env && env[0] && std::strcmp(env, "gcc") == 0) r = 1;
  else if (env && env[0] && (std::strcmp(env, "tcc") == 0 || std::strcmp(env, "auto-no-gcc") == 0)) r = 3;
  else if (env && env[0] && std::strcmp(env, "auto") == 0) r = gcc_available ? 1 : 3;
  else r = w == 4 ? 3 : w == 1 || w == 3 ? w : gcc_available ? 1 : 3;
  return s_backend_active = r;
}

extern "C" int32_t overlay_backend_active(void) { return s_backend_active; }

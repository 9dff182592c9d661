// The cache index: one entry per shard file found in the overlay cache, with
// its region, backend priority, manifest counts and the flags binding and
// lazy loading set on it. Binding reads an entry's backend priority and
// marks shortfall suppression; the warm-up maps the images of likely
// entries early.
//
// The scan of the shard folders and the preload of BIOS-resident shards are
// hand-over points: the cache folders are not read yet, so the index starts
// empty and nothing is preloaded. Their builder replaces the two bodies at
// the end of this file.
#include <cstring>

#include "psx-runtime/overlays/overlay_internal.h"

namespace overlay {

CacheIndex g_cache;

void cache_index_reset() { g_cache.count = 0; }

int32_t cache_index_find(const char* path) {
  if (!path) return -1;
  for (int32_t i = 0; i < g_cache.count; i++)
    if (std::strcmp(g_cache.entries[i].path, path) == 0) return i;
  return -1;
}

int32_t cache_index_add(const OverlayCacheEntry& entry) {
  if (g_cache.count >= kCacheCapacity || !std::memchr(entry.path, '\0', sizeof entry.path) ||
      cache_index_find(entry.path) >= 0)
    return -1;
  const int32_t i = g_cache.count++;
  g_cache.entries[i] = entry;
  g_warm.word[i].store(kWarmIdle);
  g_warm.handle[i].store(nullptr);
  return i;
}

void scan_cache_dir() {}

void load_bios_resident_shards() {}

}  // namespace overlay

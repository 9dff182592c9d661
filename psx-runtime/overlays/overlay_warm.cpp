// The image warm-up: a thread at below-normal priority maps the shared
// objects of likely shards (small shards of the first overlay region) a few
// seconds after start-up, so that the first lazy binding of such a shard on
// the emulation thread does not stall on mapping it. It only maps; binding
// loads the shard again (the loader hands back the mapped object) and
// releases the warm-up's image. Ownership of a mapped image moves between
// the threads only by compare-and-exchange on the entry's warm-up word, so
// exactly one side unloads each handle.
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "psx-runtime/overlays/overlay_internal.h"

namespace overlay {

WarmState g_warm;

namespace {

constexpr uint32_t kWarmRegion = 0x00010000u;
constexpr int32_t kWarmMaxEntries = 8;

struct WarmItem {
  int32_t entry;
  char path[kPathSize];
};

// The job is one allocation: an i32 count followed by the items.
static_assert(alignof(WarmItem) == alignof(int32_t), "items follow the count directly");
constexpr size_t kItemsOffset = sizeof(int32_t);

int32_t& job_count(void* job) { return *static_cast<int32_t*>(job); }
WarmItem* job_items(void* job) { return reinterpret_cast<WarmItem*>(static_cast<char*>(job) + kItemsOffset); }

bool selected(int32_t i) {
  const OverlayCacheEntry& e = g_cache.entries[i];
  return e.region == kWarmRegion && !e.shortfall_suppressed && e.manifest_entries >= 1 &&
         e.manifest_entries <= kWarmMaxEntries;
}

}  // namespace

void warm_reset() {
  for (int32_t i = 0; i < kCacheCapacity; i++) {
    g_warm.word[i].store(kWarmIdle);
    g_warm.handle[i].store(nullptr);
  }
  g_warm.queued.store(0);
  g_warm.mapped.store(0);
  g_warm.capacity_drop = false;
  g_warm.disabled = 0;
  g_warm.earliest_ms = 0;
}

void image_warm_take_over(int32_t entry) {
  if (entry < 0 || entry >= kCacheCapacity) return;
  int32_t queued = kWarmQueued;
  g_warm.word[entry].compare_exchange_strong(queued, kWarmTaken);
}

void image_warm_release(int32_t entry) {
  if (entry < 0 || entry >= kCacheCapacity) return;
  int32_t mapped = kWarmMapped;
  if (g_warm.word[entry].compare_exchange_strong(mapped, kWarmIdle))
    plat_library_close(g_warm.handle[entry].exchange(nullptr));
}

int overlay_image_warm_main(void* job) {
  plat_thread_set_below_normal();
  const uint64_t now = plat_mono_ms();
  if (g_warm.earliest_ms > now) plat_sleep_ms((double)(g_warm.earliest_ms - now));
  const WarmItem* items = job_items(job);
  for (int32_t k = 0; k < job_count(job); k++) {
    const WarmItem& item = items[k];
    std::atomic<int32_t>& word = g_warm.word[item.entry];
    PlatLibrary* lib = nullptr;
    if (word.load() == kWarmQueued) {
      char err[256];
      lib = plat_library_open_trusted(item.path, err, sizeof err);
      g_warm.handle[item.entry].store(lib);
    }
    int32_t expected = kWarmQueued;
    if (word.compare_exchange_strong(expected, lib ? kWarmMapped : kWarmFailed)) {
      if (lib) g_warm.mapped.fetch_add(1);
    } else {
      // The emulation thread took the entry over: the image is this side's.
      plat_library_close(g_warm.handle[item.entry].exchange(nullptr));
      word.store(kWarmIdle);
    }
    g_warm.queued.fetch_sub(1);
  }
  std::free(job);
  return 0;
}

void image_warm_start() {
  int32_t chosen = 0;
  for (int32_t i = 0; i < g_cache.count; i++) chosen += selected(i) ? 1 : 0;
  if (chosen == 0 || g_warm.disabled || g_warm.capacity_drop || g_registry.count >= kCandidateCapacity) return;
  void* job = std::malloc(kItemsOffset + (size_t)chosen * sizeof(WarmItem));
  if (!job) return;
  int32_t& count = job_count(job);
  WarmItem* items = job_items(job);
  count = 0;
  for (int32_t i = 0; i < g_cache.count && count < chosen; i++) {
    int32_t idle = kWarmIdle;
    if (!selected(i) || !g_warm.word[i].compare_exchange_strong(idle, kWarmQueued)) continue;
    WarmItem& item = items[count++];
    item.entry = i;
    std::memcpy(item.path, g_cache.entries[i].path, kPathSize);
    g_warm.queued.fetch_add(1);
  }
  if (count == 0) {
    std::free(job);
    return;
  }
  try {
    std::thread(overlay_image_warm_main, job).detach();
  } catch (const std::system_error&) {
    for (int32_t k = 0; k < count; k++) {
      g_warm.word[items[k].entry].store(kWarmIdle);
      g_warm.queued.fetch_sub(1);
    }
    std::free(job);
  }
}

}  // namespace overlay

extern "C" void overlay_loader_warm_counts(int32_t* loaded, int32_t* pending) {
  if (loaded) *loaded = overlay::g_warm.mapped.load();
  if (pending) *pending = overlay::g_warm.queued.load();
}

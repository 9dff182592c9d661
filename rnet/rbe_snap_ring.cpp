// Snapshot ring: state images filed by tick, a stored tick replaced in place,
// the lowest tick evicted when full. The ring owns the blobs it files (they
// come from malloc) and never copies image bytes.
#include <cstdlib>
#include <new>

#include "rnet/rnet.h"

namespace {

constexpr uint32_t kDefaultCapacity = 40;
constexpr uint32_t kMaxCapacity = 512;

struct Entry {
  // Needed because tick 0 is a valid key, so a zeroed tick alone cannot mark a free entry.
  uint32_t used;
  uint32_t tick;
  void* blob;
  size_t size;
};

// Works on unused entries too, since free() accepts null. Zeroing the entry prevents a second
// free; adjusting count is left to the caller.
void release(Entry& e) {
  std::free(e.blob);
  e = Entry{};
}

}  // namespace

struct RbeSnapRing {
  uint32_t capacity;
  uint32_t count;
  // Index where the next search for a free entry starts, one past the last one filled.
  uint32_t cursor;
  Entry* entries;
};

namespace {

// Scans linearly because an entry's position says nothing about its tick. At most one entry can
// match, since store replaces a tick already filed.
Entry* find(const RbeSnapRing* r, uint32_t tick) {
  for (uint32_t i = 0; i < r->capacity; i++)
    if (r->entries[i].used && r->entries[i].tick == tick) return &r->entries[i];
  return nullptr;
}

}  // namespace

extern "C" {

RbeSnapRing* rbe_snap_ring_create(uint32_t capacity) {
  if (capacity == 0) capacity = kDefaultCapacity;
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  RbeSnapRing* r = static_cast<RbeSnapRing*>(std::calloc(1, sizeof(RbeSnapRing)));
  if (!r) return nullptr;
  // The zero fill marks each entry unused with a null blob, which find and release rely on.
  r->entries = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
  if (!r->entries) {
    std::free(r);
    return nullptr;
  }
  r->capacity = capacity;
  return r;
}

void rbe_snap_ring_destroy(RbeSnapRing* r) {
  if (!r) return;
  // Must come before the entries are freed, as they hold the pointers to the blobs.
  rbe_snap_ring_clear(r);
  std::free(r->entries);
  std::free(r);
}

void rbe_snap_ring_clear(RbeSnapRing* r) {
  if (!r) return;
  for (uint32_t i = 0; i < r->capacity; i++) release(r->entries[i]);
  r->count = 0;
  r->cursor = 0;
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing* r) { return r ? r->capacity : 0; }
uint32_t rbe_snap_ring_count(const RbeSnapRing* r) { return r ? r->count : 0; }
int rbe_snap_ring_has(const RbeSnapRing* r, uint32_t tick) { return r && find(r, tick) != nullptr; }

int rbe_snap_ring_store(RbeSnapRing* r, uint32_t tick, void* blob, size_t size) {
  if (!blob || size == 0) return 0;
  if (!r) {
    std::free(blob);
    return 0;
  }
  // Replacing in place keeps ticks unique and leaves count and cursor unchanged.
  if (Entry* same = find(r, tick)) {
    std::free(same->blob);
    same->blob = blob;
    same->size = size;
    return 1;
  }
  Entry* target = nullptr;
  uint32_t index = 0;
  if (r->count < r->capacity) {
    for (uint32_t k = 0; k < r->capacity; k++) {
      // Wraps past the end: with capacity 4 and cursor 3 the order is 3, 0, 1, 2.
      const uint32_t i = (r->cursor + k) % r->capacity;
      if (!r->entries[i].used) {
        target = &r->entries[i];
        index = i;
        break;
      }
    }
    if (target) r->count++;
  }
  if (!target) {
    // Evict the lowest tick; among equal ticks the one at the highest index.
    for (uint32_t i = 0; i < r->capacity; i++) {
      const Entry& e = r->entries[i];
      if (e.used && (!target || e.tick <= target->tick)) {
        target = &r->entries[i];
        index = i;
      }
    }
    if (!target) {
      std::free(blob);
      return 0;
    }
    // Count stays the same, as one image takes another's place. The new tick may be the lower one:
    // filing 5 into a full ring of 10 to 13 evicts 10.
    std::free(target->blob);
  }
  *target = Entry{1, tick, blob, size};
  r->cursor = (index + 1) % r->capacity;
  return 1;
}

// The pointer is borrowed: it is valid only until that tick is replaced, evicted or dropped, or
// the ring is cleared or destroyed.
const void* rbe_snap_ring_peek(const RbeSnapRing* r, uint32_t tick, size_t* size) {
  const Entry* e = r ? find(r, tick) : nullptr;
  if (size) *size = e ? e->size : 0;
  return e ? e->blob : nullptr;
}

int rbe_snap_ring_drop_tick(RbeSnapRing* r, uint32_t tick) {
  Entry* e = r ? find(r, tick) : nullptr;
  if (!e) return 0;
  release(*e);
  if (r->count) r->count--;
  return 1;
}

uint32_t rbe_snap_ring_drop_after(RbeSnapRing* r, uint32_t tick) {
  if (!r) return 0;
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < r->capacity; i++) {
    // Strictly greater, so the given tick survives: with 8, 9 and 10 filed, dropping after 9
    // removes only 10.
    if (r->entries[i].used && r->entries[i].tick > tick) {
      release(r->entries[i]);
      if (r->count) r->count--;
      dropped++;
    }
  }
  return dropped;
}

// Returns 0 for a null or empty ring as well as for a filed tick 0; the count tells them apart.
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* r) {
  bool any = false;
  uint32_t t = 0;
  for (uint32_t i = 0; r && i < r->capacity; i++)
    if (r->entries[i].used && (!any || r->entries[i].tick < t)) t = r->entries[i].tick, any = true;
  return t;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* r) {
  uint32_t t = 0;
  for (uint32_t i = 0; r && i < r->capacity; i++)
    if (r->entries[i].used && r->entries[i].tick > t) t = r->entries[i].tick;
  return t;
}

int rbe_snap_ring_save(RbeSnapRing* r, uint32_t tick, const RbeSnapHooks* hooks) {
  if (!r || !hooks || !hooks->save) return 0;
  void* blob = nullptr;
  size_t size = 0;
  // When the hook reports failure its blob is neither filed nor freed, so releasing it remains the
  // hook's job.
  if (!hooks->save(hooks->user, tick, &blob, &size)) return 0;
  if (!blob || size == 0) {
    // Freed here because store leaves a blob of size 0 to its caller.
    std::free(blob);
    return 0;
  }
  return rbe_snap_ring_store(r, tick, blob, size);
}

int rbe_snap_ring_load(const RbeSnapRing* r, uint32_t tick, const RbeSnapHooks* hooks) {
  if (!r || !hooks || !hooks->load) return 0;
  const Entry* e = find(r, tick);
  if (!e || !e->blob || !e->size) return 0;
  return hooks->load(hooks->user, tick, e->blob, e->size);
}

}  // extern "C"

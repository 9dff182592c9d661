// The candidate registry: one native candidate per compiled function of a
// bound shard, with the guest code ranges and CRC-32 it was compiled from;
// the address index, the per-page range index and the exact-entry bitmap;
// and the proofs that a candidate (or a lazy manifest record) still matches
// live RAM: the page-generation shortcut, the live CRC-32 and the delay-slot
// rule. Binding fills it; the dispatcher asks it.
//
// [SECTION] Live code
// [SECTION] Registration
// [SECTION] Validation
#include <cstring>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/overlays/overlay_internal.h"

namespace overlay {

Registry g_registry;

namespace {

// Home slot of the address index: the low 16 bits of address * 31153.
inline uint32_t index_home(uint32_t p) { return (p * 31153u) & (kAddressIndexSlots - 1); }

// The slot holding p, or (when p is absent) the first empty slot of its
// probe sequence; -1 when neither exists.
int32_t index_slot(uint32_t p) {
  uint32_t s = index_home(p);
  for (int32_t n = 0; n < kAddressIndexSlots; n++, s = (s + 1) & (kAddressIndexSlots - 1)) {
    const AddressSlot& slot = g_registry.index[s];
    if (slot.key == p || slot.key == 0) return (int32_t)s;
  }
  return -1;
}

}  // namespace

void range_page_index_clear() {
  for (uint32_t i = 0; i < kRamPages; i++) g_registry.page_head[i] = g_registry.page_tail[i] = -1;
  g_registry.link_count = 0;
  g_registry.links_overflow = 0;
}

void registry_reset() {
  g_registry.count = 0;
  g_registry.overflow = 0;
  g_registry.valid_count = 0;
  g_registry.range_gen = 1;
  std::memset(g_registry.index, 0, sizeof g_registry.index);
  std::memset(g_registry.exact_entry_bitmap, 0, sizeof g_registry.exact_entry_bitmap);
  g_registry.v = ValidationCounters{};
  range_page_index_clear();
}

// Start-up state before any call (the zeroed tables are empty already).
namespace {
const bool s_registry_started = (range_page_index_clear(), g_registry.range_gen = 1, true);
}

// ---- [SECTION] Live code ------------------------------------------------------

uint32_t ranges_live_crc(const uint32_t* starts, const uint32_t* lengths, uint32_t count) {
  if (count == 0) return 0;
  const uint8_t* ram = memory_get_ram_ptr();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t s = phys(starts[i]);
    if (!ram || s >= kRamBytes || lengths[i] > kRamBytes - s) return 0;  // outside RAM: matches no CRC kept
    crc = crc32_update(crc, ram + s, lengths[i]);
  }
  return ~crc;
}

uint32_t ranges_pagegen_sum(const uint32_t* starts, const uint32_t* lengths, uint32_t count) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; i++) sum += overlay_watch_pagegen_sum(phys(starts[i]), lengths[i]);
  return sum;
}

namespace {

enum WordKind { kPlain, kBranch, kFails };

// Branches and jumps of the R3000A by their encoding; the forms native code
// cannot run (branch-likely, coprocessor condition branches, unknown REGIMM
// forms) make the rule fail wherever they appear.
WordKind classify(uint32_t w) {
  const uint32_t op = w >> 26;
  if (op == 0) return (w & 0x3E) == 8 ? kBranch : kPlain;  // JR, JALR
  if (op == 1) {
    const uint32_t rt = (w >> 16) & 31;
    return rt == 0 || rt == 1 || rt == 16 || rt == 17 ? kBranch : kFails;  // BLTZ, BGEZ, BLTZAL, BGEZAL
  }
  if (op >= 2 && op <= 7) return kBranch;   // J, JAL, BEQ, BNE, BLEZ, BGTZ
  if (op >= 20 && op <= 23) return kFails;  // BEQL, BNEL, BLEZL, BGTZL
  if (op >= 16 && op <= 19 && ((w >> 21) & 31) == 8) return kFails;  // BCzF, BCzT
  return kPlain;
}

inline uint32_t ram_word(const uint8_t* ram, uint32_t p) {
  return (uint32_t)ram[p] | (uint32_t)ram[p + 1] << 8 | (uint32_t)ram[p + 2] << 16 | (uint32_t)ram[p + 3] << 24;
}

}  // namespace

int32_t ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, uint32_t count) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (count < 1 || count > (uint32_t)kMaxRanges || !ram) return 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t s = phys(starts[i]), len = lengths[i];
    if ((starts[i] & 3) != 0 || len < 4 || (len & 3) != 0 || s > kRamBytes - 1 || (uint64_t)s + len > kRamBytes)
      return 0;
  }
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t s = phys(starts[i]) & ~3u, end = phys(starts[i]) + lengths[i];
    for (uint32_t a = s; a + 4 <= end; a += 4) {
      const WordKind kind = classify(ram_word(ram, a));
      if (kind == kFails) return 0;
      if (kind != kBranch) continue;
      if (a > 0x1FFFFBu) return 0;
      const uint32_t slot = a + 4;
      bool covered = false;
      for (uint32_t j = 0; j < count && !covered; j++) {
        const uint32_t sj = phys(starts[j]);
        covered = slot >= sj && (uint64_t)slot + 4 <= (uint64_t)sj + lengths[j];
      }
      if (!covered) return 0;
      const uint32_t d = ram_word(ram, slot);
      if (classify(d) != kPlain || (d >> 26) == 1) return 0;
    }
  }
  return 1;
}

// ---- [SECTION] Registration ---------------------------------------------------

int32_t cand_chain_head(uint32_t p) {
  uint32_t s = index_home(p);
  for (int32_t n = 0; n < kAddressIndexSlots; n++, s = (s + 1) & (kAddressIndexSlots - 1)) {
    const AddressSlot& slot = g_registry.index[s];
    if (slot.key == p) return slot.head;
    if (slot.key == 0) return -1;
  }
  return -1;
}

namespace {

// Chains stay ordered by flavor, highest first; among equal flavors the
// later registration comes first.
void index_insert(int32_t ci) {
  OverlayCandidate& c = g_registry.cand[ci];
  const int32_t s = index_slot(c.addr);
  if (s < 0) return;  // address index full: reachable through the range index only
  AddressSlot& slot = g_registry.index[s];
  const bool present = slot.key == c.addr && slot.key != 0;
  if (present && slot.head >= 0 && g_registry.cand[slot.head].flavor > c.flavor) {
    int32_t at = slot.head;
    while (g_registry.cand[at].next >= 0 && g_registry.cand[g_registry.cand[at].next].flavor > c.flavor)
      at = g_registry.cand[at].next;
    c.next = g_registry.cand[at].next;
    g_registry.cand[at].next = ci;
    return;
  }
  c.next = present ? slot.head : -1;
  slot.key = c.addr;
  slot.head = ci;
}

void page_index_link(int32_t ci) {
  const OverlayCandidate& c = g_registry.cand[ci];
  uint32_t linked[kRamPages / 32] = {};
  for (int32_t r = 0; r < c.nranges; r++) {
    const uint32_t s = c.start[r];
    if (s > kRamBytes - 1) continue;
    uint32_t last = (uint32_t)(((uint64_t)s + c.len[r] - 1) >> 12);
    if (last > kRamPages - 1) last = kRamPages - 1;
    for (uint32_t page = s >> 12; page <= last; page++) {
      if (linked[page >> 5] >> (page & 31) & 1u) continue;
      if (g_registry.link_count >= kRangeLinkCapacity) {
        g_registry.links_overflow = 1;
        return;
      }
      linked[page >> 5] |= 1u << (page & 31);
      const int32_t l = g_registry.link_count++;
      g_registry.links[l] = RangeLink{ci, -1};
      if (g_registry.page_tail[page] >= 0)
        g_registry.links[g_registry.page_tail[page]].next = l;
      else
        g_registry.page_head[page] = l;
      g_registry.page_tail[page] = l;
    }
  }
}

}  // namespace

int32_t cand_register(uint32_t phys_entry, OverlayFuncFn fn, const OverlayManifestEntry* rec, uint32_t dll,
                      uint8_t flavor) {
  if (g_registry.count >= kCandidateCapacity) {
    g_registry.overflow++;
    return 0;
  }
  if (!rec || !manifest_entry_strict_ok(*rec)) return 0;
  const int32_t ci = g_registry.count++;
  OverlayCandidate& c = g_registry.cand[ci];
  c = OverlayCandidate{};
  c.addr = phys_entry;
  c.fn = fn;
  c.dll = dll;
  c.flavor = flavor;
  c.state = kCandValid;
  c.next = -1;
  c.nranges = (int32_t)rec->nranges;
  for (uint32_t i = 0; i < rec->nranges; i++) {
    c.start[i] = phys(rec->start[i]);
    c.len[i] = rec->len[i];
    overlay_watch_set_range(c.start[i], c.len[i]);
  }
  const uint32_t n = (uint32_t)c.nranges;
  c.crc = rec->crc;
  c.val_gen = (int32_t)ranges_pagegen_sum(c.start, c.len, n);
  const bool live = ranges_live_crc(c.start, c.len, n) == c.crc && ranges_delay_slots_hashed(c.start, c.len, n);
  c.state = live ? kCandValid : kCandStale;
  index_insert(ci);
  exact_entry_set(c.addr);
  page_index_link(ci);
  if (++g_registry.range_gen == 0) g_registry.range_gen = 1;
  if (c.state == kCandValid) g_registry.valid_count++;
  return 1;
}

// ---- [SECTION] Validation -----------------------------------------------------

namespace {

// From the page-generation shortcut on (the candidate is not blacklisted).
int32_t validate_from_pagegen(OverlayCandidate& c, int32_t* revalidated) {
  ValidationCounters& v = g_registry.v;
  const uint32_t n = (uint32_t)c.nranges;
  const int32_t sum = (int32_t)ranges_pagegen_sum(c.start, c.len, n);
  if (sum == c.val_gen) {
    if (c.state == kCandStale) return 0;  // still stale: nothing was written since
    if (c.state == kCandValid) {
      v.gen_fastpath++;
      return 1;
    }
  }
  const uint32_t crc = ranges_live_crc(c.start, c.len, n);
  v.rehashes++;
  v.last_crc = crc;
  c.val_gen = sum;
  if (crc == c.crc && ranges_delay_slots_hashed(c.start, c.len, n)) {
    if (c.state != kCandValid) {
      c.state = kCandValid;
      g_registry.valid_count++;
      if (revalidated) *revalidated = 1;
    }
    return 1;
  }
  v.rehash_misses++;
  if (c.state == kCandValid) {
    v.invalidations++;
    if (g_registry.valid_count > 0) g_registry.valid_count--;
  }
  c.state = kCandStale;
  v.stale_blocked++;
  return 0;
}

}  // namespace

int32_t cand_validate(int32_t ci, int32_t* revalidated) {
  if (revalidated) *revalidated = 0;
  if (ci < 0 || ci >= g_registry.count) return 0;
  OverlayCandidate& c = g_registry.cand[ci];
  if (c.state == kCandBlacklisted) return 0;
  return validate_from_pagegen(c, revalidated);
}

int32_t range_candidate_matches(int32_t ci, uint32_t p) {
  if (ci < 0 || ci >= g_registry.count) return 0;
  OverlayCandidate& c = g_registry.cand[ci];
  if (c.state == kCandBlacklisted || c.nranges < 1) return 0;
  bool inside = false;
  uint32_t lowest = c.start[0];
  for (int32_t r = 0; r < c.nranges; r++) {
    if (p >= c.start[r] && p - c.start[r] < c.len[r]) inside = true;
    if (c.start[r] < lowest) lowest = c.start[r];
  }
  // A range candidate is entered at the start of its code.
  if (!inside || c.addr != lowest) return 0;
  return validate_from_pagegen(c, nullptr);
}

int32_t lazy_man_matches(OverlayLazyEntry* rec) {
  if (!rec) return 0;
  const OverlayManifestEntry& m = rec->man;
  if (!manifest_entry_strict_ok(m)) {
    rec->verdict = 1;
    return 0;
  }
  uint32_t starts[kMaxRanges];
  for (uint32_t i = 0; i < m.nranges; i++) starts[i] = phys(m.start[i]);
  const int32_t sum = (int32_t)ranges_pagegen_sum(starts, m.len, m.nranges);
  if ((rec->verdict == 0 || rec->verdict == 1) && sum == rec->pagegen_sum) return rec->verdict == 0;
  rec->pagegen_sum = sum;
  const uint32_t crc = ranges_live_crc(starts, m.len, m.nranges);
  g_registry.v.last_crc = crc;
  if (crc != m.crc) {
    rec->verdict = 1;
    return 0;
  }
  rec->verdict = ranges_delay_slots_hashed(starts, m.len, m.nranges) ? 0 : 1;
  return rec->verdict == 0;
}

}  // namespace overlay

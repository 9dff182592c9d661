// Code coherence: whether code in RAM may still run in compiled form.  Dirty
// pages, the reference image of the game's text with its modified and
// diverged page bits and exact range checks, verify-once verdicts of the
// BIOS kernel routines copied from ROM into low RAM, and the overlay page
// watch.  Works on the structures the memory bus updates on every RAM store
// (dirty_ram_bitmaps.cpp); asked by the dispatcher, the interpreter and the
// overlay loader.
//
// Sections: [STATE] [DIRTY] [TEXT] [KERNEL] [WATCH]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"

// ===========================================================================
// [STATE]
// ===========================================================================

extern "C" {
// Counts refusals by both the page check and the range check, whereas g_text_exact_mismatches
// counts only differing bytes found by the range check.
uint64_t g_text_native_blocked;
uint64_t g_text_exact_mismatches;
// Describe the latest failing range and its first differing byte, with the value in RAM and the
// one in the reference.
uint32_t g_text_exact_last_range_lo, g_text_exact_last_range_len;
uint32_t g_text_exact_last_mismatch, g_text_exact_last_live, g_text_exact_last_ref;
}

namespace {

constexpr uint32_t kLastOffset = PSX_RAM_SIZE - 1;
constexpr uint32_t kKernelAreaEnd = 0x10000u;
constexpr uint32_t kShellWinLo = 0x30000u, kShellWinHi = 0x5AFFFu;
// Upper limit, in bytes, on what dirty_ram_text_native_ok compares from the address asked about.
constexpr uint32_t kCompareBound = 256;

// Each switch is read from the environment once and then kept. The -1 start also serves the fast
// test in dirty_ram_is_dirty: ORed with anything it stays nonzero, so the slow path is taken until
// both values are known.
struct CoherenceSwitches {
  int32_t force_interp = -1;  // -1 until read
  int32_t shellwin_interp = -1;
  int32_t kernel_bless = -1;
};
CoherenceSwitches s_switches;

// Set when set, non-empty and not beginning with "0".
int32_t env_set_not_zero(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != 0 && v[0] != '0') ? 1 : 0;
}

bool force_interp() {
  if (s_switches.force_interp < 0) s_switches.force_interp = env_set_not_zero("PSX_FORCE_INTERP");
  return s_switches.force_interp != 0;
}
bool shellwin_interp() {
  if (s_switches.shellwin_interp < 0)
    s_switches.shellwin_interp = env_set_not_zero("PSX_SHELLWIN_INTERP");
  return s_switches.shellwin_interp != 0;
}
bool kernel_bless_switch() {
  if (s_switches.kernel_bless < 0) {
    const char* v = std::getenv("PSX_KERNEL_BLESS");
    // On by default, unlike the other two switches: an unset or empty variable leaves it on, and
    // only a value beginning with "0" turns it off.
    s_switches.kernel_bless = (v != nullptr && v[0] == '0') ? 0 : 1;
  }
  return s_switches.kernel_bless != 0;
}

// One bit per 4 KB page, 32 pages to a word: page 70 is bit 6 of word 2. Sixteen words cover the 2
// MB of RAM.
inline bool bit(const uint32_t* bitmap, uint32_t page) { return (bitmap[page >> 5] >> (page & 31)) & 1u; }
inline void set_bit(uint32_t* bitmap, uint32_t page) { bitmap[page >> 5] |= 1u << (page & 31); }
inline void clear_bit(uint32_t* bitmap, uint32_t page) { bitmap[page >> 5] &= ~(1u << (page & 31)); }

// Pages offset >> 12 .. min(offset + len - 1, end of RAM) >> 12; the last
// page when the end wraps.  False for an empty or out-of-range span.
bool page_span(uint32_t offset, uint32_t len, uint32_t* first, uint32_t* last) {
  if (offset > kLastOffset || len == 0) return false;
  // The end is inclusive, so a range that stops exactly on a page boundary does not take in the
  // next page: offset 0xFFF with length 1 is page 0 alone, with length 2 pages 0 and 1.
  uint32_t end = offset + len - 1;
  if (end < offset || end > kLastOffset) end = kLastOffset;
  *first = offset >> 12;
  *last = end >> 12;
  return true;
}

const uint8_t* ram() { return memory_get_ram_ptr(); }

// Puts each verdict back to 0, undecided, so the next dispatch of that routine compares it with
// ROM again. Only verdicts that had been given count as invalidations.
void kbless_forget_all() {
  if (kbless_body_count == 0 || kbless_body_count > PSX_KBLESS_MAX_BODIES) return;
  for (uint32_t i = 0; i < kbless_body_count; i++) {
    if (kbless_state[i] != 0) {
      kbless_state[i] = 0;
      kbless_invalidations++;
    }
  }
}

bool overlaps_kernel_window(uint32_t offset, uint32_t len) {
  // Both ranges are half-open, so one that ends exactly at s_kb_lo does not overlap. An end that
  // wraps is held at the top of the address space instead of turning small.
  uint32_t end = offset + len;
  if (end < offset) end = 0xFFFFFFFFu;
  return offset < s_kb_lo + s_kb_span && end > s_kb_lo;
}

}  // namespace

// ===========================================================================
// [DIRTY]
// ===========================================================================

namespace {

// Outside the kernel area and the game's text there is no compiled code to rely on, so those
// addresses are dirty whatever their page bit says. Below 0x10000 and inside the text the bit
// decides.
bool is_dirty_below_switches(uint32_t offset) {
  if (offset >= g_overlay_region_floor) return true;
  if (offset >= kKernelAreaEnd && offset < g_text_image_lo) return true;
  return bit(dirty_ram_bitmap, offset >> 12);
}

// The answer with the interpreter switches asked (read on first use).
__attribute__((noinline)) bool is_dirty_with_switches(uint32_t offset) {
  // Addresses up to 0xFFFF are exempt, so the kernel area still follows its page bits when
  // everything else is forced to the interpreter.
  if (force_interp() && offset > 0xFFFFu) return true;
  if (shellwin_interp() && offset >= kShellWinLo && offset <= kShellWinHi) return true;
  return is_dirty_below_switches(offset);
}

}  // namespace

extern "C" bool dirty_ram_is_dirty(uint32_t offset) {
  // Offsets past the end of RAM have no page bit and must be turned away before the bitmap is
  // indexed.
  if (offset > kLastOffset) return false;
  // Both switches read and off (the usual case): neither can answer.
  if (PSX_UNLIKELY((s_switches.force_interp | s_switches.shellwin_interp) != 0)) return is_dirty_with_switches(offset);
  return is_dirty_below_switches(offset);
}

// Marks whole pages, even for a few bytes. Cached verdicts are dropped, kernel verdicts are
// forgotten only if the range touches their window, and the code generation moves on so that its
// change can be noticed.
extern "C" void dirty_ram_mark_executable_range(uint32_t offset, uint32_t len) {
  uint32_t first, last;
  if (!page_span(offset, len, &first, &last)) return;
  dirty_ram_code_verdicts_void();
  if (kbless_enabled > 0 && overlaps_kernel_window(offset, len)) kbless_forget_all();
  for (uint32_t p = first; p <= last; p++) set_bit(dirty_ram_bitmap, p);
  g_dirty_ram_code_gen++;
}

// Covers only pages 0 to 31, the first 128 KB; the indexed form below reaches the rest.
extern "C" uint32_t dirty_ram_get_bitmap(void) { return dirty_ram_bitmap[0]; }
extern "C" uint32_t dirty_ram_get_bitmap_word(uint32_t i) { return i < 16 ? dirty_ram_bitmap[i] : 0; }
extern "C" uint32_t dirty_ram_get_bitmap_word_count(void) { return 16; }

extern "C" void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n) {
  if (words == nullptr || n == 0) return;
  if (n > 16) n = 16;
  // With fewer than 16 words given, the bits of the remaining pages stay as they were.
  std::memcpy(dirty_ram_bitmap, words, n * sizeof(uint32_t));
  g_dirty_ram_code_gen++;
}

extern "C" void dirty_ram_clear_image_baseline(void) {
  if (g_overlay_region_floor <= kKernelAreaEnd) return;
  // Clears the dirty bits of the text only: the lower limit spares the kernel area and the upper
  // one the overlay region. A page partly inside the limits is cleared whole.
  uint32_t lo = g_text_image_lo > kKernelAreaEnd ? g_text_image_lo : kKernelAreaEnd;
  uint32_t hi = g_overlay_region_floor < PSX_RAM_SIZE ? g_overlay_region_floor : PSX_RAM_SIZE;
  if (lo >= hi) return;
  for (uint32_t p = lo >> 12; p <= (hi - 1) >> 12; p++) clear_bit(dirty_ram_bitmap, p);
  dirty_ram_code_verdicts_void();
}

// Forgets everything recorded about RAM writes but keeps the registered reference image. Kernel
// verdicts have their own boot reset, psx_kernel_bless_reset_for_boot.
extern "C" void dirty_ram_reset_for_boot(void) {
  std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
  std::memset(overlay_page_gen, 0, sizeof overlay_page_gen);
  std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
  std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
  std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
  g_text_diverged_pages = 0;
  g_dirty_ram_code_gen++;
}

// ===========================================================================
// [TEXT] The reference image of the game's code.
// ===========================================================================

extern "C" void dirty_ram_register_text_image(uint32_t offset, const uint8_t* bytes, uint32_t size) {
  if (offset > kLastOffset || bytes == nullptr || size == 0) return;
  uint32_t room = PSX_RAM_SIZE - offset;
  dirty_ram_code_verdicts_void();
  // Only the pointer is kept, so the host's buffer must outlive its registration and stay writable
  // for dirty_ram_text_bless.
  text_ref_image = bytes;
  text_ref_lo = offset;
  // Clipped to the end of RAM: offset 0x1FF000 with size 0x2000 ends at 0x200000. The size is
  // compared with the room left, so the sum cannot wrap.
  text_ref_hi = offset + (size < room ? size : room);
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  g_text_native_blocked = 0;
  g_text_diverged_pages = 0;
  g_text_exact_mismatches = 0;
  g_text_exact_last_range_lo = g_text_exact_last_range_len = 0;
  g_text_exact_last_mismatch = g_text_exact_last_live = g_text_exact_last_ref = 0;
}

extern "C" bool dirty_ram_text_image_registered(void) { return text_ref_image != nullptr; }

// Answers from the cheapest evidence first: the diverged bit, then the modified and dirty bits,
// and bytes last. Outside the reference there is nothing to compare with, so the dirty answer
// alone decides.
extern "C" bool dirty_ram_text_native_ok(uint32_t offset) {
  if (text_ref_image == nullptr || offset < text_ref_lo || offset >= text_ref_hi)
    return !dirty_ram_is_dirty(offset);
  const uint32_t page = offset >> 12;
  // A diverged page is refused without looking at its bytes again, even if RAM has since regained
  // the old contents, until the bit is cleared by a bless, a registration or a reset.
  if (bit(text_diverged_bitmap, page)) {
    g_text_native_blocked++;
    return false;
  }
  if (!bit(text_modified_bitmap, page) && !dirty_ram_is_dirty(offset)) return true;
  // The comparison stops at the end of the reference: 64 bytes before text_ref_hi, only those 64
  // are compared.
  uint32_t n = text_ref_hi - offset;
  if (n > kCompareBound) n = kCompareBound;
  if (std::memcmp(ram() + offset, text_ref_image + (offset - text_ref_lo), n) == 0) return true;
  if (!bit(text_diverged_bitmap, page)) {
    // One mismatch condemns the whole page, including entries on it whose own bytes still match.
    set_bit(text_diverged_bitmap, page);
    g_text_diverged_pages++;
  }
  g_text_native_blocked++;
  return false;
}

// Judges the exact bytes of a function, and all ranges must pass. It neither reads nor sets the
// diverged bits, so code that shares a page with changed data can still run compiled.
extern "C" bool dirty_ram_text_native_ok_ranges_from(const PsxGameCodeRange* ranges, uint32_t count) {
  if (ranges == nullptr || count == 0 || text_ref_image == nullptr) return false;
  for (uint32_t k = 0; k < count; k++) {
    const uint32_t a = ranges[k].start & 0x1FFFFFFFu, len = ranges[k].length;
    // The length is checked against the room after the start, since a + len could wrap for a huge
    // length. A range not wholly inside the reference is refused, as part of it could not be
    // compared.
    if (len == 0 || a < text_ref_lo || a >= text_ref_hi || len > text_ref_hi - a) {
      g_text_native_blocked++;
      return false;
    }
    bool compare = false;
    // One touched page is enough to call for a comparison, so the scan stops there. Asking about
    // the page's start may report dirty for a page shared with memory below the text, which costs
    // only a comparison.
    for (uint32_t p = a >> 12; p <= (a + len - 1) >> 12 && !compare; p++)
      compare = bit(text_modified_bitmap, p) || dirty_ram_is_dirty(p << 12);
    if (!compare) continue;
    const uint8_t* live = ram() + a;
    const uint8_t* ref = text_ref_image + (a - text_ref_lo);
    // The common case is equal ranges: one memcmp, then the byte walk only
    // to name the first mismatch.
    if (std::memcmp(live, ref, len) == 0) continue;
    for (uint32_t i = 0; i < len; i++) {
      if (live[i] != ref[i]) {
        g_text_exact_mismatches++;
        g_text_exact_last_range_lo = a;
        g_text_exact_last_range_len = len;
        g_text_exact_last_mismatch = a + i;
        g_text_exact_last_live = live[i];
        g_text_exact_last_ref = ref[i];
        g_text_native_blocked++;
        return false;
      }
    }
  }
  return true;
}

extern "C" bool dirty_ram_text_native_ok_ranges(const PsxGameCodeRange* ranges, uint32_t count) {
  return dirty_ram_text_native_ok_ranges_from(ranges, count);
}

// Takes new bytes as the rightful code by writing them into the reference; RAM itself is not
// touched. Only the part overlapping the reference is used.
extern "C" void dirty_ram_text_bless(uint32_t offset, const uint8_t* bytes, uint32_t len) {
  if (text_ref_image == nullptr || bytes == nullptr || len == 0) return;
  // Computed in 64 bits so that a large offset plus length cannot wrap and look like an early end.
  uint64_t end = (uint64_t)offset + len;
  uint32_t lo = offset > text_ref_lo ? offset : text_ref_lo;
  uint32_t hi = end < text_ref_hi ? (uint32_t)end : text_ref_hi;
  if (lo >= hi) return;
  // The reference belongs to the host, which registered it writable for
  // exactly this purpose.
  uint8_t* ref = const_cast<uint8_t*>(text_ref_image) + (lo - text_ref_lo);
  // Skips source bytes that fall before the reference: with text at 0x10000 and offset 0xF800,
  // copying starts 0x800 bytes into the source.
  const uint8_t* src = bytes + (lo - offset);
  // Unchanged bytes leave both the cached verdicts and the diverged bits as they are.
  if (std::memcmp(ref, src, hi - lo) == 0) return;
  std::memcpy(ref, src, hi - lo);
  dirty_ram_code_verdicts_void();
  // Lets the next query compare these pages afresh. The modified bits stay set, so that comparison
  // is not bypassed.
  for (uint32_t p = lo >> 12; p <= (hi - 1) >> 12; p++) clear_bit(text_diverged_bitmap, p);
}

extern "C" void dirty_ram_text_exact_mismatch_stats(uint64_t* count, uint32_t last[5]) {
  if (count) *count = g_text_exact_mismatches;
  if (last) {
    last[0] = g_text_exact_last_range_lo;
    last[1] = g_text_exact_last_range_len;
    last[2] = g_text_exact_last_mismatch;
    last[3] = g_text_exact_last_live;
    last[4] = g_text_exact_last_ref;
  }
}

extern "C" uint64_t dirty_ram_text_native_blocked(void) { return g_text_native_blocked; }
extern "C" uint32_t dirty_ram_text_diverged_pages(void) { return g_text_diverged_pages; }
extern "C" uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i) {
  return i < 16 ? text_modified_bitmap[i] : 0;
}
extern "C" uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i) {
  return i < 16 ? text_diverged_bitmap[i] : 0;
}

// Drops the page marks, which described RAM before the restore. The reference and the dirty bits
// stay, so a dirty page is still compared when asked about.
extern "C" void dirty_ram_text_guard_resync_after_restore(void) {
  dirty_ram_code_verdicts_void();
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  g_text_diverged_pages = 0;
}

// ===========================================================================
// [KERNEL] Verify-once verdicts of the kernel routines copied from ROM.
// ===========================================================================

namespace {

// Takes the body table and window from the active BIOS image. It runs at the first query while
// kbless_enabled is -1, so a BIOS must be active by then.
void kbless_resolve() {
  kbless_bodies = psx_bios_kernel_bodies;
  kbless_body_count = psx_bios_kernel_body_count;
  s_kb_lo = psx_bios_image.kbless_ram_lo;
  // A high end at or below the low one gives an empty window, which turns the feature off, instead
  // of a wrapped and enormous span.
  s_kb_span = psx_bios_image.kbless_ram_hi > psx_bios_image.kbless_ram_lo
                  ? psx_bios_image.kbless_ram_hi - psx_bios_image.kbless_ram_lo
                  : 0;
  s_kb_rom_off = psx_bios_image.kbless_rom_off;
  kbless_enabled = kernel_bless_switch() && kbless_body_count <= PSX_KBLESS_MAX_BODIES ? 1 : 0;
  if (s_kb_span == 0) kbless_enabled = 0;
  // Later comparisons index the ROM through this window without checking its size, so one that
  // passes the ROM's end stops the program here. The sum is 64-bit so it cannot wrap.
  if ((uint64_t)s_kb_span + s_kb_rom_off > PSX_BIOS_ROM_SIZE) {
    std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                 s_kb_rom_off, s_kb_span, PSX_BIOS_ROM_SIZE);
    std::exit(1);
  }
}

// Binary search of the body table (sorted by entry); -1 when absent.
int32_t kbless_find(uint32_t address) {
  uint32_t lo = 0, hi = kbless_body_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (kbless_bodies[mid].entry < address)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < kbless_body_count && kbless_bodies[lo].entry == address ? (int32_t)lo : -1;
}

}  // namespace

extern "C" bool psx_kernel_bless_dispatchable(uint32_t address) {
  if (kbless_enabled < 0) kbless_resolve();
  // One unsigned comparison checks both ends: with s_kb_lo at 0x500, address 0x4FC gives
  // 0xFFFFFFFC, which is past any real span.
  if (kbless_enabled == 0 || kbless_bodies == nullptr || address - s_kb_lo >= s_kb_span) return false;
  int32_t i = kbless_find(address);
  if (i < 0 || (uint32_t)i >= PSX_KBLESS_MAX_BODIES) return false;
  // State 2 means the copy differed from ROM and 1 that it matched. Either verdict holds without
  // another comparison until a write to the window, a restore or a boot reset clears it.
  if (kbless_state[i] == 2) return false;
  if (kbless_state[i] == 1) {
    kbless_native_hits++;
    return true;
  }
  // The verdict is undecided, so the routine's bytes in RAM are compared with their ROM source
  // once.
  kbless_verifies++;
  const PsxBiosKernelBody& b = kbless_bodies[i];
  // A body outside the window has no ROM source to compare with.
  bool same = b.body_start >= s_kb_lo && b.body_end >= b.body_start &&
              b.body_end - s_kb_lo <= s_kb_span &&
              std::memcmp(ram() + b.body_start,
                          memory_get_bios_rom_ptr() + s_kb_rom_off + (b.body_start - s_kb_lo),
                          b.body_end - b.body_start) == 0;
  if (same) {
    kbless_state[i] = 1;
    kbless_native_hits++;
    return true;
  }
  kbless_state[i] = 2;
  kbless_mismatches++;
  return false;
}

extern "C" void psx_kernel_bless_note_range(uint32_t offset, uint32_t len) {
  if (len != 0) dirty_ram_code_verdicts_void();  // RAM was replaced behind the store path
  // Values of 0 and -1 both stop here: the feature is off, or has not been resolved yet and has no
  // verdicts to forget.
  if (len == 0 || kbless_enabled <= 0) return;
  if (overlaps_kernel_window(offset, len)) kbless_forget_all();
}

extern "C" void psx_kernel_bless_stats(uint64_t out[6]) {
  // Limited to the size of the state array, since the body count may exceed it; out[0] still
  // reports the full count.
  uint32_t n = kbless_body_count < PSX_KBLESS_MAX_BODIES ? kbless_body_count : PSX_KBLESS_MAX_BODIES;
  uint64_t verified = 0, diverged = 0;
  for (uint32_t i = 0; i < n; i++) {
    verified += kbless_state[i] == 1;
    diverged += kbless_state[i] == 2;
  }
  out[0] = kbless_body_count;
  out[1] = verified;
  out[2] = diverged;
  out[3] = kbless_native_hits;
  out[4] = kbless_verifies;
  out[5] = kbless_invalidations;
}

extern "C" void psx_kernel_bless_resync_after_restore(void) {
  // All verdicts become undecided, but the window, the body table and the counters stay, because
  // the BIOS is the same.
  std::memset(kbless_state, 0, sizeof kbless_state);
}

extern "C" void psx_kernel_bless_reset_for_boot(void) {
  // Makes the next query resolve again, picking up the table and window of whichever BIOS is
  // active by then.
  kbless_enabled = -1;
  s_kb_lo = s_kb_span = s_kb_rom_off = 0;
  std::memset(kbless_state, 0, sizeof kbless_state);
}

// ===========================================================================
// [WATCH] Pages watched for native overlays.
// ===========================================================================

extern "C" void overlay_watch_set_range(uint32_t offset, uint32_t len) {
  uint32_t first, last;
  if (!page_span(offset, len, &first, &last)) return;
  for (uint32_t p = first; p <= last; p++) set_bit(overlay_watch_bitmap, p);
}

// No count of watchers is kept: clearing a range stops the watch on its pages for other ranges
// that share them.
extern "C" void overlay_watch_clear_range(uint32_t offset, uint32_t len) {
  uint32_t first, last;
  if (!page_span(offset, len, &first, &last)) return;
  for (uint32_t p = first; p <= last; p++) clear_bit(overlay_watch_bitmap, p);
}

// A caller can keep the sum and compare it later: a generation that has moved on changes it. The
// empty or out-of-range case gives 0.
extern "C" uint32_t overlay_watch_pagegen_sum(uint32_t offset, uint32_t len) {
  uint32_t first, last, sum = 0;
  if (!page_span(offset, len, &first, &last)) return 0;
  for (uint32_t p = first; p <= last; p++) sum += overlay_page_gen[p];
  return sum;
}

extern "C" void overlay_watch_invalidate_after_ram_restore(void) {
  dirty_ram_code_verdicts_void();
  PsxInterpHooks* h = psx_interp_hooks();
  // A restore replaces RAM without going through stores, so every page is counted as written. A
  // sum saved over three pages is now off by 3 and no longer matches.
  for (uint32_t& gen : overlay_page_gen) gen++;
  if (h->overlay_loader_note_code_write) h->overlay_loader_note_code_write();
  dirty_ram_text_guard_resync_after_restore();
  psx_kernel_bless_resync_after_restore();
  // Called last, once the text marks and kernel verdicts from before the restore are gone. Either
  // loader hook may be absent.
  if (h->overlay_loader_resync_validation_after_restore)
    h->overlay_loader_resync_validation_after_restore();
}

extern "C" void code_coherence_reset(void) {
  dirty_ram_code_verdicts_void();
  s_switches = CoherenceSwitches{};
  // With the floor at the end of RAM and the text start at 0, neither address rule can call RAM
  // dirty, so the page bits alone decide. The bitmaps are left to dirty_ram_reset_for_boot.
  g_overlay_region_floor = PSX_RAM_SIZE;
  g_text_image_lo = 0;
  text_ref_image = nullptr;
  text_ref_lo = text_ref_hi = 0;
  g_text_native_blocked = 0;
  g_text_exact_mismatches = 0;
  g_text_exact_last_range_lo = g_text_exact_last_range_len = 0;
  g_text_exact_last_mismatch = g_text_exact_last_live = g_text_exact_last_ref = 0;
}

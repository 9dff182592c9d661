// The code-coherence structures that every guest store to RAM updates: the
// dirty-page bitmap and its generation, the reference-image page bits, the
// kernel-body verdicts, the overlay page watch and generations, and the
// interpreter's executed-word bitmaps, the text window, and the translated
// code words with the epoch of the dispatcher's cached code-range verdicts.
// The memory bus writes them on each RAM store; the dispatcher, the
// interpreter and the overlay loader read them.
#include <cstring>

#include "psx-runtime/core/memory_internal.h"

extern "C" {
uint32_t dirty_ram_bitmap[16];
uint32_t g_dirty_ram_code_gen = 1;
const uint8_t* text_ref_image;
uint32_t text_ref_lo, text_ref_hi;
uint32_t text_modified_bitmap[16];
uint32_t text_diverged_bitmap[16];
uint32_t g_text_diverged_pages;
int32_t kbless_enabled = -1;
uint32_t s_kb_lo, s_kb_span, s_kb_rom_off;
uint8_t kbless_state[PSX_KBLESS_MAX_BODIES];
const PsxBiosKernelBody* kbless_bodies;
uint32_t kbless_body_count;
uint64_t kbless_native_hits, kbless_verifies, kbless_mismatches, kbless_invalidations;
uint32_t overlay_watch_bitmap[16];
uint32_t overlay_page_gen[PSX_RAM_PAGES];
uint32_t g_dirty_ram_exec_page_bitmap[16];
uint32_t g_dirty_ram_exec_pc_bitmap[16384];
uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];
// Until the host says where the game's text ends, no RAM counts as overlay.
uint32_t g_overlay_region_floor = PSX_RAM_SIZE;
uint32_t g_text_image_lo;
uint32_t g_code_word_bitmap[16384];
uint32_t g_code_verdict_epoch = 1;
CodeVerdictBasis g_code_verdict_basis;
}

namespace {

constexpr uint32_t kLastOffset = PSX_RAM_SIZE - 1;

}  // namespace

extern "C" void dirty_ram_bitmaps_reset_for_init(void) {
  std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  g_text_diverged_pages = 0;
  std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
  std::memset(overlay_page_gen, 0, sizeof overlay_page_gen);
  std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
  std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
  std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
  g_dirty_ram_code_gen++;
  kbless_enabled = -1;
  s_kb_lo = 0;
  s_kb_span = 0;
  s_kb_rom_off = 0;
  std::memset(kbless_state, 0, sizeof kbless_state);
}

extern "C" void dirty_ram_kbless_invalidate_at(uint32_t offset) {
  // Bodies are sorted by entry, not by range, and overlap nothing in
  // particular: a store inside the kernel window scans them all.
  if (kbless_bodies == nullptr || kbless_body_count == 0 ||
      kbless_body_count > PSX_KBLESS_MAX_BODIES)
    return;
  for (uint32_t i = 0; i < kbless_body_count; i++) {
    const PsxBiosKernelBody& b = kbless_bodies[i];
    if (offset >= b.body_start && offset < b.body_end && kbless_state[i] != 0) {
      kbless_state[i] = 0;
      kbless_invalidations++;
    }
  }
}

// ===========================================================================
// Epoch of the dispatcher's cached code-range verdicts.
// ===========================================================================

extern "C" void dirty_ram_code_verdicts_void(void) { dirty_ram_code_verdicts_void_inline(); }

extern "C" void dirty_ram_code_verdict_rebase(void) {
  g_code_verdict_basis.code_gen = g_dirty_ram_code_gen;
  g_code_verdict_basis.floor = g_overlay_region_floor;
  g_code_verdict_basis.image_lo = g_text_image_lo;
  dirty_ram_code_verdicts_void();
}

extern "C" void dirty_ram_code_words_set(const PsxGameCodeRange* ranges, uint32_t count) {
  std::memset(g_code_word_bitmap, 0, sizeof g_code_word_bitmap);
  for (uint32_t k = 0; ranges != nullptr && k < count; k++) {
    const uint32_t a = ranges[k].start & 0x1FFFFFFFu, len = ranges[k].length;
    if (len == 0 || a > kLastOffset) continue;
    const uint32_t last = len - 1 > kLastOffset - a ? kLastOffset : a + len - 1;
    for (uint32_t w = a >> 2; w <= last >> 2; w++) g_code_word_bitmap[w >> 5] |= 1u << (w & 31);
  }
  dirty_ram_code_verdicts_void();
}

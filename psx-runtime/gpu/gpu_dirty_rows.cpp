// VRAM dirty rows: one bit per VRAM row, set by everything that writes VRAM
// while netplay's rollback runs, so the save-state code can refresh its VRAM
// mirror row by row. Without tracking every row counts as dirty.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/gpu/gpu.h"

int g_psx_vram_dirty_tracking = 0;

namespace {

struct DirtyRows {
  uint64_t s_mask[8];
  uint8_t s_all;  // 1: exact since the last clear; 0: every row counts as dirty
  int s_verify;   // -1 until PSX_NET_VRAM_DIRTY_VERIFY is read
};

DirtyRows s_dirty = {{}, 0, -1};

void set_all_bits() { std::memset(s_dirty.s_mask, 0xFF, sizeof s_dirty.s_mask); }
void clear_all_bits() { std::memset(s_dirty.s_mask, 0, sizeof s_dirty.s_mask); }

void mark_everything() {
  set_all_bits();
  s_dirty.s_all = 0;
}

}  // namespace

extern "C" {

void gpu_vram_dirty_set_tracking(int on) {
  if (on) {
    g_psx_vram_dirty_tracking = 1;
    mark_everything();
  } else {
    g_psx_vram_dirty_tracking = 0;
    clear_all_bits();
    s_dirty.s_all = 1;
  }
}

int gpu_vram_dirty_tracking(void) { return g_psx_vram_dirty_tracking ? 1 : 0; }

// One bit-set per pixel written; the row wraps modulo 512 instead of a bounds test.
void gpu_vram_dirty_mark_row_impl(uint32_t row) {
  row &= 511;
  s_dirty.s_mask[row >> 6] |= uint64_t{1} << (row & 63);
}

void gpu_vram_dirty_mark_rect(int, int y, int w, int h) {
  if (h <= 0 || w <= 0 || !g_psx_vram_dirty_tracking) return;
  if (h > 511) {
    mark_everything();
    return;
  }
  for (int i = 0; i < h; ++i) gpu_vram_dirty_mark_row_impl(static_cast<uint32_t>(y + i));
}

void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count) {
  if (count == 0 || !g_psx_vram_dirty_tracking) return;
  if (count > 511) {
    mark_everything();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) gpu_vram_dirty_mark_row_impl(first + i);
}

void gpu_vram_dirty_mark_all(void) {
  if (g_psx_vram_dirty_tracking) mark_everything();
}

void gpu_vram_dirty_clear(void) {
  if (!g_psx_vram_dirty_tracking) return;
  clear_all_bits();
  s_dirty.s_all = 1;
}

int gpu_vram_dirty_any(void) {
  if (!g_psx_vram_dirty_tracking || !s_dirty.s_all) return 1;
  for (uint64_t word : s_dirty.s_mask) {
    if (word) return 1;
  }
  return 0;
}

uint32_t gpu_vram_dirty_row_count(void) {
  if (!g_psx_vram_dirty_tracking || !s_dirty.s_all) return 512;
  uint32_t n = 0;
  for (uint64_t word : s_dirty.s_mask) n += static_cast<uint32_t>(std::popcount(word));
  return n;
}

const uint64_t* gpu_vram_dirty_mask(void) { return s_dirty.s_mask; }

int gpu_vram_dirty_verify_enabled(void) {
  if (s_dirty.s_verify < 0) {
    const char* v = std::getenv("PSX_NET_VRAM_DIRTY_VERIFY");
    s_dirty.s_verify = (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
  }
  return s_dirty.s_verify;
}

void gpu_vram_dirty_reset(void) {
  g_psx_vram_dirty_tracking = 0;
  clear_all_bits();
  s_dirty.s_all = 0;
}

}  // extern "C"

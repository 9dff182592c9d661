// The snapshot record shared by capture and autocapture (folder-internal).
#pragma once

#include <cstdint>
#include <vector>

#include "psx-runtime/overlays/overlay_capture.h"

// Copies of guest RAM and the two address bitmaps at snapshot time, the
// pages to write, and the writers' bookkeeping.
struct OverlayCaptureSnapshot {
  std::vector<uint8_t> ram;        // 2 MiB
  std::vector<uint32_t> dispatch;  // 64 KiB, one bit per RAM word
  std::vector<uint32_t> executed;  // 64 KiB, one bit per RAM word
  uint32_t page_mask[16] = {};     // one bit per 4 KiB page
  uint32_t mask_words = 16;
  uint64_t result_hash = 0;  // 0: not written (yet)
  uint64_t sequence = 0;
  uint64_t next_retry_frame = 0;
  uint32_t retries = 0;
};

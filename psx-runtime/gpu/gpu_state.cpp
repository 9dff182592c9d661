// GPU state record: the register, decoder and transfer state as one packed
// little-endian record of 288 bytes for save states, rollback snapshots and
// netplay digests, its reader (which refuses records that would break the
// decoder), and a text form for comparing two runs.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"

using namespace gpu_core;

namespace {

struct RecordField {
  const char* name;  // null for the command words, printed with their index
  uint32_t offset;   // of the variable inside GpuCore
  uint8_t width;     // bytes in the record, equal to the variable's size
  bool printed;      // part of the text dump
};

constexpr RecordField field(const char* name, size_t offset, size_t width, bool printed) {
  return RecordField{name, static_cast<uint32_t>(offset), static_cast<uint8_t>(width), printed};
}

#define GPU_FIELD(member, printed) \
  field(#member, offsetof(GpuCore, member), sizeof(GpuCore::member), printed)
#define GPU_CMD_WORD(i) field(nullptr, offsetof(GpuCore, gp0_cmd_buf) + 4 * (i), 4, true)

// The record in its fixed order: 79 fields, 288 bytes.
constexpr RecordField kFields[] = {
    GPU_FIELD(texpage_x, true),
    GPU_FIELD(texpage_y, true),
    GPU_FIELD(semi_transparency, true),
    GPU_FIELD(texpage_colors, true),
    GPU_FIELD(dither_enabled, true),
    GPU_FIELD(draw_to_display, true),
    GPU_FIELD(texture_disable, true),
    GPU_FIELD(texture_window_value, true),
    GPU_FIELD(set_mask_bit, true),
    GPU_FIELD(check_mask_bit, true),
    GPU_FIELD(interlace_field, true),
    GPU_FIELD(reverse_flag, true),
    GPU_FIELD(draw_area_left, true),
    GPU_FIELD(draw_area_top, true),
    GPU_FIELD(draw_area_right, true),
    GPU_FIELD(draw_area_bottom, true),
    GPU_FIELD(draw_offset_x, true),
    GPU_FIELD(draw_offset_y, true),
    GPU_FIELD(hres1, true),
    GPU_FIELD(hres2, true),
    GPU_FIELD(vres, true),
    GPU_FIELD(video_mode, true),
    GPU_FIELD(display_depth, true),
    GPU_FIELD(vertical_interlace, true),
    GPU_FIELD(display_disabled, true),
    GPU_FIELD(irq1_flag, true),
    GPU_FIELD(dma_direction, true),
    GPU_FIELD(lcf, true),
    GPU_FIELD(display_area_x, true),
    GPU_FIELD(display_area_y, true),
    GPU_FIELD(h_display_x1, true),
    GPU_FIELD(h_display_x2, true),
    GPU_FIELD(v_display_y1, true),
    GPU_FIELD(v_display_y2, true),
    GPU_FIELD(gpuread_latch, true),
    GPU_FIELD(gp0_state, true),
    GPU_CMD_WORD(0),
    GPU_CMD_WORD(1),
    GPU_CMD_WORD(2),
    GPU_CMD_WORD(3),
    GPU_CMD_WORD(4),
    GPU_CMD_WORD(5),
    GPU_CMD_WORD(6),
    GPU_CMD_WORD(7),
    GPU_CMD_WORD(8),
    GPU_CMD_WORD(9),
    GPU_CMD_WORD(10),
    GPU_CMD_WORD(11),
    GPU_CMD_WORD(12),
    GPU_CMD_WORD(13),
    GPU_CMD_WORD(14),
    GPU_CMD_WORD(15),
    GPU_FIELD(gp0_words_collected, true),
    GPU_FIELD(gp0_words_needed, true),
    GPU_FIELD(gp0_next_source_addr, true),
    GPU_FIELD(gp0_cmd_source_addr, true),
    GPU_FIELD(polyline_color, true),
    GPU_FIELD(polyline_prev_x, true),
    GPU_FIELD(polyline_prev_y, true),
    GPU_FIELD(polyline_prev_c, true),
    GPU_FIELD(polyline_semi_trans, true),
    GPU_FIELD(polyline_has_prev, true),
    GPU_FIELD(vram_write_x, true),
    GPU_FIELD(vram_write_y, true),
    GPU_FIELD(vram_write_w, true),
    GPU_FIELD(vram_write_h, true),
    GPU_FIELD(vram_write_col, true),
    GPU_FIELD(vram_write_row, true),
    GPU_FIELD(vram_write_remaining, true),
    GPU_FIELD(vram_read_active, true),
    GPU_FIELD(vram_read_x, true),
    GPU_FIELD(vram_read_y, true),
    GPU_FIELD(vram_read_w, true),
    GPU_FIELD(vram_read_h, true),
    GPU_FIELD(vram_read_col, true),
    GPU_FIELD(vram_read_row, true),
    GPU_FIELD(s_d24_upload_x1, false),
    GPU_FIELD(s_d24_present_hold, false),
    GPU_FIELD(s_d24_prev_disp_h, false),
};
#undef GPU_FIELD
#undef GPU_CMD_WORD

constexpr uint32_t record_bytes() {
  uint32_t n = 0;
  for (const RecordField& f : kFields) n += f.width;
  return n;
}
static_assert(sizeof kFields / sizeof kFields[0] == 79, "record has 79 fields");
static_assert(record_bytes() == GPU_SNAPSHOT_BYTES, "record is 288 bytes");

uint32_t load_field(const GpuCore& g, const RecordField& f) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&g) + f.offset;
  if (f.width == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store_field(GpuCore& g, const RecordField& f, uint32_t v) {
  unsigned char* p = reinterpret_cast<unsigned char*>(&g) + f.offset;
  if (f.width == 2) {
    const uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
}

// Little-endian regardless of the host.
void put_le(uint8_t* dst, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) dst[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le(const uint8_t* src, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(src[i]) << (8 * i);
  return v;
}

// A record from a state image or a peer is outside input: every field that
// indexes the command buffer or sizes a transfer must keep the decoder's
// invariants, or later GP0 words would be stored outside gp0_cmd_buf.
const char* check_record(const GpuCore& t, long long* bad_value) {
#define REQUIRE(cond, var)                      \
  if (!(cond)) {                                \
    *bad_value = static_cast<long long>(var);   \
    return #var;                                \
  }
  REQUIRE(t.gp0_state <= GP0_SHADED_POLYLINE, t.gp0_state);
  REQUIRE(t.gp0_words_needed >= 0 && t.gp0_words_needed <= 12, t.gp0_words_needed);
  REQUIRE(t.gp0_words_collected >= 0 && t.gp0_words_collected <= t.gp0_words_needed,
          t.gp0_words_collected);
  if (t.gp0_state == GP0_COLLECTING) {
    REQUIRE(t.gp0_words_needed == gp0_command_word_count(t.gp0_cmd_buf[0] >> 24),
            t.gp0_words_needed);
    REQUIRE(t.gp0_words_collected >= 1 && t.gp0_words_collected < t.gp0_words_needed,
            t.gp0_words_collected);
  }
  REQUIRE(t.polyline_has_prev <= (t.gp0_state == GP0_FLAT_POLYLINE ? 2u : 3u), t.polyline_has_prev);

  REQUIRE(t.vram_write_x < 1024, t.vram_write_x);
  REQUIRE(t.vram_write_y < 512, t.vram_write_y);
  REQUIRE(t.vram_write_w <= 1024, t.vram_write_w);
  REQUIRE(t.vram_write_h <= 512, t.vram_write_h);
  if (t.gp0_state == GP0_CPU_TO_VRAM) {
    REQUIRE(t.vram_write_w >= 1, t.vram_write_w);
    REQUIRE(t.vram_write_h >= 1, t.vram_write_h);
    REQUIRE(t.vram_write_col < t.vram_write_w, t.vram_write_col);
    REQUIRE(t.vram_write_row < t.vram_write_h, t.vram_write_row);
    REQUIRE(t.vram_write_remaining >= 1, t.vram_write_remaining);
  }
  REQUIRE(t.vram_write_col <= t.vram_write_w, t.vram_write_col);
  REQUIRE(t.vram_write_row <= t.vram_write_h, t.vram_write_row);
  const uint32_t write_words = (static_cast<uint32_t>(t.vram_write_w) * t.vram_write_h + 1) / 2;
  REQUIRE(t.vram_write_remaining <= write_words, t.vram_write_remaining);

  REQUIRE(t.vram_read_active <= 1, t.vram_read_active);
  REQUIRE(t.vram_read_x < 1024, t.vram_read_x);
  REQUIRE(t.vram_read_y < 512, t.vram_read_y);
  REQUIRE(t.vram_read_w <= 1024, t.vram_read_w);
  REQUIRE(t.vram_read_h <= 512, t.vram_read_h);
  if (t.vram_read_active) {
    REQUIRE(t.vram_read_w >= 1, t.vram_read_w);
    REQUIRE(t.vram_read_h >= 1, t.vram_read_h);
    REQUIRE(t.vram_read_col < t.vram_read_w, t.vram_read_col);
    REQUIRE(t.vram_read_row < t.vram_read_h, t.vram_read_row);
  }
  REQUIRE(t.vram_read_col <= t.vram_read_w, t.vram_read_col);
  REQUIRE(t.vram_read_row <= t.vram_read_h, t.vram_read_row);

  // The drawing area is the back end's clip rectangle; the display start and
  // the 24-bit upload span index VRAM; hres1 selects a width.
  REQUIRE(t.draw_area_left >= 0 && t.draw_area_left <= 1023, t.draw_area_left);
  REQUIRE(t.draw_area_top >= 0 && t.draw_area_top <= 1023, t.draw_area_top);
  REQUIRE(t.draw_area_right >= 0 && t.draw_area_right <= 1023, t.draw_area_right);
  REQUIRE(t.draw_area_bottom >= 0 && t.draw_area_bottom <= 1023, t.draw_area_bottom);
  REQUIRE(t.display_area_x < 1024, t.display_area_x);
  REQUIRE(t.display_area_y < 512, t.display_area_y);
  REQUIRE(t.hres1 <= 3, t.hres1);
  REQUIRE(t.s_d24_upload_x1 <= 1024, t.s_d24_upload_x1);
  REQUIRE(t.s_d24_present_hold >= 0 && t.s_d24_present_hold <= 3, t.s_d24_present_hold);
  // The drawing offset is added to every vertex and the previous polyline
  // vertex is subtracted from the next one; outside the ranges the GP0
  // commands can produce (signed 11 bits, and a vertex plus an offset) that
  // arithmetic would overflow.
  REQUIRE(t.draw_offset_x >= -1024 && t.draw_offset_x <= 1023, t.draw_offset_x);
  REQUIRE(t.draw_offset_y >= -1024 && t.draw_offset_y <= 1023, t.draw_offset_y);
  REQUIRE(t.polyline_prev_x >= -2048 && t.polyline_prev_x <= 2046, t.polyline_prev_x);
  REQUIRE(t.polyline_prev_y >= -2048 && t.polyline_prev_y <= 2046, t.polyline_prev_y);
#undef REQUIRE
  return nullptr;
}

}  // namespace

extern "C" {

void gpu_snap_emit(GpuSnapCursor* cursor) {
  if (!cursor->pos) {
    cursor->count += GPU_SNAPSHOT_BYTES;
    return;
  }
  for (const RecordField& f : kFields) {
    if (!cursor->end || cursor->end < cursor->pos ||
        static_cast<size_t>(cursor->end - cursor->pos) < f.width) {
      return;
    }
    put_le(cursor->pos, load_field(s_gpu, f), f.width);
    cursor->pos += f.width;
    cursor->count += f.width;
  }
}

uint32_t gpu_snapshot_bytes(void) {
  GpuSnapCursor c = {nullptr, nullptr, 0};
  gpu_snap_emit(&c);
  return static_cast<uint32_t>(c.count);
}

void gpu_snapshot_write(uint8_t* dst) {
  if (!dst) return;
  GpuSnapCursor c = {dst, dst + GPU_SNAPSHOT_BYTES, 0};
  gpu_snap_emit(&c);
}

int gpu_snapshot_read(const uint8_t* src, uint32_t length) {
  if (!src || length != GPU_SNAPSHOT_BYTES) {
    std::fprintf(stderr, "tarvel: GPU state record rejected: length %u, expected %u\n",
                 src ? length : 0u, GPU_SNAPSHOT_BYTES);
    return 0;
  }
  // Decode into a copy; the live state changes only once the copy is valid.
  static GpuCore staged;
  staged = s_gpu;
  const uint8_t* p = src;
  for (const RecordField& f : kFields) {
    store_field(staged, f, get_le(p, f.width));
    p += f.width;
  }
  long long bad = 0;
  if (const char* field = check_record(staged, &bad)) {
    std::fprintf(stderr, "tarvel: GPU state record rejected: %s out of range (%lld)\n", field + 2,
                 bad);
    return 0;
  }
  s_gpu = staged;
  const GpuCore& g = s_gpu;
  gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  s_hooks.ws_nw_sync_target();
  // The back end's texture window and mask bits follow the restored record
  // instead of keeping what was sent before the load.
  gr_set_texture_window(g.texture_window_value);
  gr_set_mask_bits(static_cast<int>(g.set_mask_bit), static_cast<int>(g.check_mask_bit));
  return 1;
}

uint32_t gpu_cosim_snapshot_bytes(void) { return gpu_snapshot_bytes(); }
void gpu_cosim_snapshot_write(uint8_t* dst) { gpu_snapshot_write(dst); }

void gpu_cosim_dump(char* buffer, uint32_t size) {
  if (!buffer || size < 2) return;
  buffer[0] = '\0';
  size_t used = 0;
  int word_index = 0;
  for (const RecordField& f : kFields) {
    if (!f.printed) continue;
    if (size - used < 2) return;
    const uint32_t v = load_field(s_gpu, f);
    int n;
    if (f.name) {
      n = std::snprintf(buffer + used, size - used, " %s %llx", f.name,
                        static_cast<unsigned long long>(v));
    } else {
      n = std::snprintf(buffer + used, size - used, " gp0_cmd_buf%d %08x", word_index++, v);
    }
    if (n < 0) {
      buffer[0] = '\0';
      return;
    }
    used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
  }
  if (size - used < 2) return;
  std::snprintf(buffer + used, size - used, "\n");
}

}  // extern "C"

// GP0 command execution: the command-length table the GP0 port collects by,
// the class counters, fills, VRAM copies, the start and completion of
// CPU-to-VRAM and VRAM-to-CPU transfers, and the drawing-environment
// commands (E1h to E6h); drawing commands go on to gpu_gp0_draw.cpp. Called
// by the GP0 port once a command is complete.
//
// [SECTION] Command lengths
// [SECTION] Transfers
// [SECTION] Environment commands
// [SECTION] Dispatch
#include <cstring>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"

using namespace gpu_core;

// ---- [SECTION] Command lengths -----------------------------------------------

namespace {

// Words per command, one entry per opcode range.
struct CommandLength {
  uint8_t first, last;
  int8_t words;
};

constexpr CommandLength kCommandLengths[] = {
    {0x00, 0x01, 1},  {0x02, 0x02, 3}, {0x03, 0x1F, 1},  {0x20, 0x23, 4}, {0x24, 0x27, 7},
    {0x28, 0x2B, 5},  {0x2C, 0x2F, 9}, {0x30, 0x33, 6},  {0x34, 0x37, 9}, {0x38, 0x3B, 8},
    {0x3C, 0x3F, 12}, {0x40, 0x47, 3}, {0x48, 0x4F, -1}, {0x50, 0x57, 4}, {0x58, 0x5F, -1},
    {0x60, 0x63, 3},  {0x64, 0x67, 4}, {0x68, 0x6B, 2},  {0x6C, 0x6F, 3}, {0x70, 0x73, 2},
    {0x74, 0x77, 3},  {0x78, 0x7B, 2}, {0x7C, 0x7F, 3},  {0x80, 0x9F, 4}, {0xA0, 0xBF, 3},
    {0xC0, 0xDF, 3},  {0xE0, 0xEF, 1}, {0xF0, 0xFE, 0},  {0xFF, 0xFF, 1},
};

}  // namespace

extern "C" int32_t gp0_command_word_count(uint32_t opcode) {
  opcode &= 0xFF;
  for (const CommandLength& c : kCommandLengths) {
    if (opcode >= c.first && opcode <= c.last) return c.words;
  }
  return 0;
}

// ---- [SECTION] Transfers ------------------------------------------------------

namespace {

// Rectangle of a copy or transfer: position word, size word; 0 means full size.
void decode_rect(uint32_t pos, uint32_t size, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h) {
  *x = static_cast<uint16_t>(pos & 1023);
  *y = static_cast<uint16_t>((pos >> 16) & 511);
  const uint32_t ww = size & 0x3FF;
  const uint32_t hh = (size >> 16) & 0x1FF;
  *w = static_cast<uint16_t>(ww ? ww : 1024);
  *h = static_cast<uint16_t>(hh ? hh : 512);
}

void exec_copy() {
  const uint32_t* b = s_gpu.gp0_cmd_buf;
  uint16_t sx, sy, dx, dy, w, h;
  decode_rect(b[1], b[3], &sx, &sy, &w, &h);
  decode_rect(b[2], b[3], &dx, &dy, &w, &h);
  gr_copy_rect(sx, sy, dx, dy, w, h);
}

void exec_cpu_to_vram() {
  GpuCore& g = s_gpu;
  decode_rect(g.gp0_cmd_buf[1], g.gp0_cmd_buf[2], &g.vram_write_x, &g.vram_write_y, &g.vram_write_w,
              &g.vram_write_h);
  if (g.a0_history_count < kA0HistorySize) {
    A0HistoryEntry& e = g.a0_history[g.a0_history_count];
    e = A0HistoryEntry{};
    e.x = g.vram_write_x;
    e.y = g.vram_write_y;
    e.w = g.vram_write_w;
    e.h = g.vram_write_h;
    e.func = s_hooks.debug_current_func_addr();
    uint32_t regs[6];
    s_hooks.debug_guest_regs(regs);
    e.sp = regs[0];
    e.ra = regs[1];
    e.s1 = regs[2];
    e.s2 = regs[3];
    e.a0 = regs[4];
    e.a1 = regs[5];
    e.frame = s_hooks.frame_count();
    // Stack words from sp upward, only those below the end of the 2 MiB RAM.
    const uint32_t sp_offset = e.sp & 0x1FFFFFu;
    for (uint32_t k = 0; k < 10 && sp_offset + 4 * k + 4 <= 0x200000u; ++k) {
      e.stack[k] = s_hooks.read_word(e.sp + 4 * k);
    }
    g.a0_capture_slot = g.a0_history_count++;
  }
  g.vram_write_col = 0;
  g.vram_write_row = 0;
  g.vram_write_remaining = (static_cast<uint32_t>(g.vram_write_w) * g.vram_write_h + 1) / 2;
  g.gp0_state = GP0_CPU_TO_VRAM;
}

void exec_vram_to_cpu() {
  GpuCore& g = s_gpu;
  decode_rect(g.gp0_cmd_buf[1], g.gp0_cmd_buf[2], &g.vram_read_x, &g.vram_read_y, &g.vram_read_w,
              &g.vram_read_h);
  if (g.c0_history_count_fwd < kC0HistorySize) {
    C0HistoryEntry& e = g.c0_history_fwd[g.c0_history_count_fwd];
    e = C0HistoryEntry{};
    e.x = g.vram_read_x;
    e.y = g.vram_read_y;
    e.w = g.vram_read_w;
    e.h = g.vram_read_h;
    e.func = s_hooks.debug_current_func_addr();
    uint32_t regs[6];
    s_hooks.debug_guest_regs(regs);
    e.sp = regs[0];
    e.s1 = regs[2];
    g.c0_capture_slot_fwd = g.c0_history_count_fwd++;
  }
  g.vram_read_col = 0;
  g.vram_read_row = 0;
  g.vram_read_active = 1;
}

}  // namespace

void gpu_core::gp0_commit_cpu_to_vram() {
  GpuCore& g = s_gpu;
  const uint32_t x = g.vram_write_x, y = g.vram_write_y;
  const uint32_t w = g.vram_write_w, h = g.vram_write_h;
  uint16_t* out = vram_write_pixels;
  for (uint32_t r = 0; r < h; ++r) {
    const uint16_t* line = vram[(y + r) & 511];
    for (uint32_t c = 0; c < w; ++c) *out++ = line[(x + c) & 1023];
  }
  gr_vram_transfer_in(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                      static_cast<int>(h), vram_write_pixels);
  if ((g.display_depth & 1) && w >= 256 && g.s_d24_present_hold <= 0) {
    const uint32_t end = x + w < 1024 ? x + w : 1024;
    if (end > g.s_d24_upload_x1) g.s_d24_upload_x1 = end;
  }
  g.gp0_state = GP0_IDLE;
  g.vram_write_remaining = 0;
  s_hooks.text_xlate_vram_upload(x, y, w, h);
}

// ---- [SECTION] Environment commands --------------------------------------------

namespace {

void exec_fill_rect() {
  const uint32_t* b = s_gpu.gp0_cmd_buf;
  const int x = static_cast<int>(b[1] & 0x3F0);
  const int y = static_cast<int>((b[1] >> 16) & 511);
  const int w = static_cast<int>(((b[2] & 0x3FF) + 15) & ~15u);
  const int h = static_cast<int>((b[2] >> 16) & 511);
  gr_fill_rect(x, y, w, h, color24_to_15(b[0]));
}

void exec_environment(uint32_t opcode, uint32_t word) {
  GpuCore& g = s_gpu;
  switch (opcode) {
    case 0xE1:
      g.texpage_x = word & 15;
      g.texpage_y = (word >> 4) & 1;
      g.semi_transparency = (word >> 5) & 3;
      g.texpage_colors = (word >> 7) & 3;
      g.dither_enabled = (word >> 9) & 1;
      g.draw_to_display = (word >> 10) & 1;
      g.texture_disable = (word >> 11) & 1;
      break;
    case 0xE2:
      g.texture_window_value = word & 0xFFFFF;
      gr_set_texture_window(g.texture_window_value);
      break;
    case 0xE3:
    case 0xE4:
      if (opcode == 0xE3) {
        g.draw_area_left = static_cast<int32_t>(word & 0x3FF);
        g.draw_area_top = static_cast<int32_t>((word >> 10) & 0x3FF);
      } else {
        g.draw_area_right = static_cast<int32_t>(word & 0x3FF);
        g.draw_area_bottom = static_cast<int32_t>((word >> 10) & 0x3FF);
      }
      s_hooks.split_trace_note_draw_area();
      gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
      s_hooks.ws_nw_sync_target();
      break;
    case 0xE5:
      g.draw_offset_x = sign_extend11(word);
      g.draw_offset_y = sign_extend11(word >> 11);
      if (g.draw_offset_y < g.g_doff_min_this) g.g_doff_min_this = g.draw_offset_y;
      if (g.draw_offset_y > g.g_doff_max_this) g.g_doff_max_this = g.draw_offset_y;
      g.g_doff_cnt_this += 1;
      gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
      break;
    case 0xE6:
      g.set_mask_bit = word & 1;
      g.check_mask_bit = (word >> 1) & 1;
      gr_set_mask_bits(static_cast<int>(g.set_mask_bit), static_cast<int>(g.check_mask_bit));
      break;
    default:
      break;
  }
}

}  // namespace

// ---- [SECTION] Dispatch ---------------------------------------------------------

void gpu_core::gp0_execute_command() {
  GpuCore& g = s_gpu;
  const uint32_t word = g.gp0_cmd_buf[0];
  const uint32_t opcode = word >> 24;
  g.gp0_opcode_count[opcode] += 1;

  if (opcode <= 0x01) {
    g.gp0_nop_count += 1;
    return;
  }
  if (opcode == 0x02) {
    g.gp0_fill_count += 1;
    exec_fill_rect();
    return;
  }
  if (opcode >= 0x80 && opcode <= 0xDF) g.gp0_copy_count += 1;
  if (opcode >= 0xE1 && opcode <= 0xE6) g.gp0_env_count += 1;
  if (opcode >= 0x20 && opcode <= 0x7F) g.gp0_draw_count += 1;

  const bool polyline = (opcode >= 0x48 && opcode <= 0x4F) || (opcode >= 0x58 && opcode <= 0x5F);
  if (opcode >= 0x20 && opcode <= 0x7F && !polyline) {
    gp0_exec_draw(opcode);
  } else if (opcode >= 0x80 && opcode <= 0x9F) {
    exec_copy();
  } else if (opcode >= 0xA0 && opcode <= 0xBF) {
    exec_cpu_to_vram();
  } else if (opcode >= 0xC0 && opcode <= 0xDF) {
    exec_vram_to_cpu();
  } else if (opcode >= 0xE1 && opcode <= 0xE6) {
    exec_environment(opcode, word);
  } else if (opcode == 0x1F || polyline) {
    // Polylines are streamed by the port and never arrive here complete.
    gpu_fatal("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", opcode, word);
  }
  // 0x03-0x1E, 0xE0, 0xE7-0xEF and 0xFF do nothing.
}

extern "C" uint32_t gpu_get_opcode_count(uint32_t opcode) {
  return s_gpu.gp0_opcode_count[opcode & 255];
}

extern "C" void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env,
                                  uint64_t* copy) {
  if (nop) *nop = s_gpu.gp0_nop_count;
  if (fill) *fill = s_gpu.gp0_fill_count;
  if (draw) *draw = s_gpu.gp0_draw_count;
  if (env) *env = s_gpu.gp0_env_count;
  if (copy) *copy = s_gpu.gp0_copy_count;
}

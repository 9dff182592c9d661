// GP0 command execution: the command-length table the GP0 port collects by,
// the preamble of every command (counters, the GP0 command ring, widescreen
// bookkeeping), fills, VRAM copies, the start and completion of CPU-to-VRAM
// and VRAM-to-CPU transfers, and the drawing-environment commands (E1h to
// E6h); drawing commands go on to gpu_gp0_draw.cpp. Called by the GP0 port
// once a command is complete.
//
// [SECTION] Command lengths
// [SECTION] GP0 command ring
// [SECTION] Transfers
// [SECTION] Environment commands
// [SECTION] Dispatch
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/gpu/gpu_ws.h"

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

// The ranges spread over all 256 opcodes, so the port's lookup per command
// is one load.
struct CommandLengthTable {
  int8_t words[256];
  constexpr CommandLengthTable() : words{} {
    for (const CommandLength& c : kCommandLengths) {
      for (int op = c.first; op <= c.last; ++op) words[op] = c.words;
    }
  }
};

constexpr CommandLengthTable kWordsByOpcode;

}  // namespace

extern "C" int32_t gp0_command_word_count(uint32_t opcode) {
  return kWordsByOpcode.words[opcode & 0xFF];
}

// ---- [SECTION] GP0 command ring ------------------------------------------------

namespace {

// The executor's own state: the command ring, the last copy's stack pointer
// and the widescreen bookkeeping (gp0_module_reset returns it to start-up).
struct Gp0Exec {
  Gp0RingEntry* ring;  // GPU_GP0_RING_CAPACITY entries once allocated
  bool ring_failed;    // the allocation failed: no recording
  uint32_t ring_head;  // next slot
  uint64_t ring_seq;   // records made
  uint32_t g_gp0_last_copy_sp;
  Gp0WsBookkeeping ws;
};

Gp0Exec s_gp0;

static_assert((GPU_GP0_RING_CAPACITY & (GPU_GP0_RING_CAPACITY - 1)) == 0, "power of two");

inline uint32_t ram_word(const uint8_t* ram, uint32_t address) {
  uint32_t w;
  std::memcpy(&w, ram + (address & 0x1FFFFCu), 4);  // RAM is little-endian, as is the host
  return w;
}

// Return addresses on the guest stack at a VRAM copy: words in the game's
// code range whose instruction two words before is a JAL or JALR; without
// any, the first words in that range.
void scan_copy_stack(Gp0RingEntry& e) {
  const uint8_t* ram = s_hooks.ram_ptr();
  if (!ram) return;
  uint32_t regs[6];
  s_hooks.debug_guest_regs(regs);
  const uint32_t sp = regs[0];
  s_gp0.g_gp0_last_copy_sp = sp;
  if (sp & 0x1F800000u) return;  // not a RAM stack
  int found = 0;
  for (uint32_t k = 0; k < 256 && found < 6; ++k) {
    const uint32_t w = ram_word(ram, sp + 4 * k);
    if ((w & 3) != 0 || w < 0x80010000u || w >= 0x80120000u) continue;
    const uint32_t insn = ram_word(ram, w - 8);
    const bool jal = (insn >> 26) == 3;
    const bool jalr = (insn >> 26) == 0 && (insn & 0x3F) == 9;
    if (jal || jalr) e.call_stack[found++] = w;
  }
  if (found > 0) return;
  for (uint32_t k = 0; k < 256 && found < 6; ++k) {
    const uint32_t w = ram_word(ram, sp + 4 * k);
    if ((w & 3) == 0 && w >= 0x80010000u && w < 0x80120000u) e.call_stack[found++] = w;
  }
}

}  // namespace

void gpu_core::gp0_ring_record(const uint32_t* words, int32_t count) {
  if (!s_gp0.ring) {
    if (s_gp0.ring_failed) return;
    s_gp0.ring = static_cast<Gp0RingEntry*>(std::calloc(GPU_GP0_RING_CAPACITY, sizeof(Gp0RingEntry)));
    if (!s_gp0.ring) {
      s_gp0.ring_failed = true;
      return;
    }
  }
  Gp0RingEntry& e = s_gp0.ring[s_gp0.ring_head];
  e = Gp0RingEntry{};
  uint32_t regs[6];
  s_hooks.debug_guest_regs(regs);
  e.frame = s_hooks.frame_count();
  e.sequence = static_cast<uint32_t>(s_gp0.ring_seq);
  e.source = s_gpu.gp0_cmd_source_addr;
  e.last_store_pc = s_hooks.last_store_pc();
  e.function = s_hooks.debug_current_func_addr();
  e.ra = regs[1];
  e.opcode = static_cast<uint8_t>(words[0] >> 24);
  e.words = static_cast<uint8_t>(count < 0 ? 1 : count > 255 ? 255 : count);
  e.ot_rank = gpu_ws::gp0_ot_rank;
  const int32_t n = count < GPU_GP0_RING_MAX_WORDS ? count : GPU_GP0_RING_MAX_WORDS;
  for (int32_t i = 0; i < n; ++i) e.cmd[i] = words[i];
  if (e.opcode == 0x80) {
    scan_copy_stack(e);
    e.sp = s_gp0.g_gp0_last_copy_sp;
  }
  s_gp0.ring_head = (s_gp0.ring_head + 1) & (GPU_GP0_RING_CAPACITY - 1);
  s_gp0.ring_seq += 1;
}

void gpu_core::gp0_module_reset() {
  std::free(s_gp0.ring);
  s_gp0 = Gp0Exec{};
}

const Gp0WsBookkeeping& gpu_core::gp0_ws_bookkeeping() { return s_gp0.ws; }

namespace {

// Index of the oldest kept entry and how many are kept.
void ring_window(uint32_t* oldest, uint32_t* kept) {
  if (s_gp0.ring_seq >= GPU_GP0_RING_CAPACITY) {
    *oldest = s_gp0.ring_head;
    *kept = GPU_GP0_RING_CAPACITY;
  } else {
    *oldest = 0;
    *kept = static_cast<uint32_t>(s_gp0.ring_seq);
  }
}

}  // namespace

extern "C" {

uint64_t gpu_gp0_ring_total(void) { return s_gp0.ring_seq; }
uint32_t gpu_gp0_ring_capacity(void) { return GPU_GP0_RING_CAPACITY; }
int32_t gpu_gp0_ring_max_words(void) { return GPU_GP0_RING_MAX_WORDS; }

int32_t gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingEntry* out, int32_t max) {
  if (!s_gp0.ring || max <= 0 || s_gp0.ring_seq == 0) return 0;
  uint32_t oldest, kept;
  ring_window(&oldest, &kept);
  int32_t n = 0;
  for (uint32_t i = 0; i < kept && n < max; ++i) {
    const Gp0RingEntry& e = s_gp0.ring[(oldest + i) & (GPU_GP0_RING_CAPACITY - 1)];
    if (e.frame == frame) out[n++] = e;
  }
  return n;
}

void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last) {
  uint32_t f = 0, l = 0;
  if (s_gp0.ring && s_gp0.ring_seq > 0) {
    uint32_t oldest, kept;
    ring_window(&oldest, &kept);
    f = s_gp0.ring[oldest].frame;
    l = s_gp0.ring[(oldest + kept - 1) & (GPU_GP0_RING_CAPACITY - 1)].frame;
  }
  if (first) *first = f;
  if (last) *last = l;
}

}  // extern "C"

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

// A CPU-to-VRAM transfer cut short (GP1(00h), GP1(01h)): the pixels that have
// arrived sit in the CPU array; they reach the renderer as the whole rows
// stored and the part of the row under way, so a renderer that keeps VRAM
// itself (OpenGL) has them too and the pixels not sent keep what it holds.
void gpu_core::gp0_commit_arrived_cpu_to_vram() {
  GpuCore& g = s_gpu;
  if (g.gp0_state != GP0_CPU_TO_VRAM) return;
  const uint32_t x = g.vram_write_x, y = g.vram_write_y, w = g.vram_write_w;
  const uint32_t rows = g.vram_write_row, cols = g.vram_write_col;
  const auto commit = [x](uint32_t top, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return;
    uint16_t* out = vram_write_pixels;
    for (uint32_t r = 0; r < height; ++r) {
      const uint16_t* line = vram[(top + r) & 511];
      for (uint32_t c = 0; c < width; ++c) *out++ = line[(x + c) & 1023];
    }
    gr_vram_transfer_in(static_cast<int>(x), static_cast<int>(top), static_cast<int>(width),
                        static_cast<int>(height), vram_write_pixels);
    s_hooks.text_xlate_vram_upload(x, top, width, height);
  };
  commit(y, w, rows);
  commit((y + rows) & 511, cols, 1);
}

// ---- [SECTION] Environment commands --------------------------------------------

// Fills ignore the drawing offset, the drawing area and the mask bits; x is
// a multiple of 16 and the width is rounded up to one.
void gpu_core::gp0_exec_fill_rect() {
  const uint32_t* b = s_gpu.gp0_cmd_buf;
  const int x = static_cast<int>(b[1] & 0x3F0);
  const int y = static_cast<int>((b[1] >> 16) & 511);
  const int w = static_cast<int>(((b[2] & 0x3FF) + 15) & ~15u);
  const int h = static_cast<int>((b[2] >> 16) & 511);
  const uint16_t color = color24_to_15(b[0]);
  gr_fill_rect(x, y, w, h, color);
  // In native-wide mode a fill of a display buffer also clears its wide rows.
  if (gpu_ws::ws_mode == 2 && !gpu_ws_present_native_43()) {
    bool display_buffer = false;
    for (int i = 0; i < s_gpu.ws_fb_n; ++i) display_buffer |= s_gpu.ws_fb_base[i] == x;
    int32_t target = 0;
    if (!display_buffer && gpu_ws::ws_local_viewport_draw_target(&target)) {
      display_buffer = target == x;
    }
    if (display_buffer) gr_wide_clear(x, y, h, color);
  }
}

void gpu_core::gp0_exec_draw_mode() {
  GpuCore& g = s_gpu;
  const uint32_t word = g.gp0_cmd_buf[0];
  g.texpage_x = word & 15;
  g.texpage_y = (word >> 4) & 1;
  g.semi_transparency = (word >> 5) & 3;
  g.texpage_colors = (word >> 7) & 3;
  g.dither_enabled = (word >> 9) & 1;
  g.draw_to_display = (word >> 10) & 1;
  g.texture_disable = (word >> 11) & 1;
}

namespace {

void draw_area_changed() {
  const GpuCore& g = s_gpu;
  s_hooks.split_trace_note_draw_area();
  gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  s_hooks.ws_nw_sync_target();
}

}  // namespace

void gpu_core::gp0_exec_draw_area_tl() {
  const uint32_t word = s_gpu.gp0_cmd_buf[0];
  s_gpu.draw_area_left = static_cast<int32_t>(word & 0x3FF);
  s_gpu.draw_area_top = static_cast<int32_t>((word >> 10) & 0x3FF);
  draw_area_changed();
}

void gpu_core::gp0_exec_draw_area_br() {
  const uint32_t word = s_gpu.gp0_cmd_buf[0];
  s_gpu.draw_area_right = static_cast<int32_t>(word & 0x3FF);
  s_gpu.draw_area_bottom = static_cast<int32_t>((word >> 10) & 0x3FF);
  draw_area_changed();
}

void gpu_core::gp0_exec_draw_offset() {
  GpuCore& g = s_gpu;
  const uint32_t word = g.gp0_cmd_buf[0];
  g.draw_offset_x = sign_extend11(word);
  g.draw_offset_y = sign_extend11(word >> 11);
  if (g.draw_offset_y < g.g_doff_min_this) g.g_doff_min_this = g.draw_offset_y;
  if (g.draw_offset_y > g.g_doff_max_this) g.g_doff_max_this = g.draw_offset_y;
  g.g_doff_cnt_this += 1;
  gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
}

namespace {

void exec_environment(uint32_t opcode, uint32_t word) {
  GpuCore& g = s_gpu;
  switch (opcode) {
    case 0xE1:
      gp0_exec_draw_mode();
      break;
    case 0xE2:
      g.texture_window_value = word & 0xFFFFF;
      gr_set_texture_window(g.texture_window_value);
      break;
    case 0xE3:
      gp0_exec_draw_area_tl();
      break;
    case 0xE4:
      gp0_exec_draw_area_br();
      break;
    case 0xE5:
      gp0_exec_draw_offset();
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

// ---- [SECTION] Dispatch ---------------------------------------------------------

// A polygon's vertex x values (3 or 4) from the raw command words.
int polygon_vertex_x(uint32_t opcode, int32_t* x) {
  const uint32_t* b = s_gpu.gp0_cmd_buf;
  const int n = (opcode & 0x08) ? 4 : 3;
  const int step = 1 + ((opcode >> 4) & 1) + ((opcode >> 2) & 1);
  for (int k = 0; k < n; ++k) x[k] = sign_extend11(b[1 + k * step]);
  return n;
}

// Geometry overhanging the 4:3 screen: four such polygons in a frame stamp it,
// and two stamped frames in a row make the overhang sustained.
void measure_overhang(const int32_t* x, int n, uint32_t frame) {
  constexpr int32_t kMargin = 24;
  constexpr uint32_t kPerFrame = 4;
  const int32_t minx = *std::min_element(x, x + n), maxx = *std::max_element(x, x + n);
  if (minx >= -kMargin && maxx <= gpu_ws::ws_disp_w() + kMargin) return;
  Gp0WsBookkeeping& ws = s_gp0.ws;
  if (ws.ws_ovh_frame != frame || ws.ws_ovh_count == 0) {
    ws.ws_ovh_prev = ws.ws_ovh_frame + 1 == frame ? ws.ws_ovh_count : 0;
    ws.ws_ovh_frame = frame;
    ws.ws_ovh_count = 1;
  } else {
    ws.ws_ovh_count += 1;
  }
  if (ws.ws_ovh_count == kPerFrame) {
    if (ws.ws_last_ovh_stamp + 1 == frame) ws.ws_sust_ovh_stamp = frame;
    ws.ws_last_ovh_stamp = frame;
  }
}

// Census and overhang bookkeeping of a drawing command (0x20 to 0x7F).
void note_drawing_command(uint32_t opcode, uint32_t frame) {
  const bool polygon = opcode < 0x40;
  int32_t x[4];
  int n = 0;
  if (polygon) n = polygon_vertex_x(opcode, x);
  if (gpu_ws::ws_census_on) {
    const uint32_t v = s_gpu.gp0_cmd_buf[1];
    const int32_t x0 = sign_extend11(v), y0 = sign_extend11(v >> 16);
    const int32_t minx = polygon ? *std::min_element(x, x + n) : x0;
    const int32_t maxx = polygon ? *std::max_element(x, x + n) : x0;
    gpu_ws::ws_census_record(opcode, x0, y0, minx, maxx);
  }
  if (polygon && !gpu_ws::psx_ws_prim_is_tagged()) measure_overhang(x, n, frame);
}

// Per-frame background phase: it ends at the frame's first Gouraud polygon,
// which also stamps the frame as 3D.
void bg_phase_note(uint32_t opcode, uint32_t frame) {
  Gp0WsBookkeeping& ws = s_gp0.ws;
  if (frame != ws.s_bg_phase_frame) {
    ws.s_bg_phase_frame = frame;
    ws.s_bg_phase_over = false;
  }
  if (opcode >= 0x30 && opcode <= 0x3F) {
    ws.s_bg_phase_over = true;
    ws.ws_last_3d_stamp = frame;
  }
}

}  // namespace

extern "C" void ws_bg_phase_note(uint32_t opcode) { bg_phase_note(opcode, s_hooks.frame_count()); }

bool gpu_ws::ws_bg_phase_over() {
  const Gp0WsBookkeeping& ws = s_gp0.ws;
  return ws.s_bg_phase_frame == s_hooks.frame_count() && ws.s_bg_phase_over;
}

void gpu_core::gp0_execute_command() {
  GpuCore& g = s_gpu;
  const uint32_t word = g.gp0_cmd_buf[0];
  const uint32_t opcode = word >> 24;
  g.gp0_opcode_count[opcode] += 1;
  gp0_ring_record(g.gp0_cmd_buf, g.gp0_words_needed);

  const uint32_t frame = s_hooks.frame_count();
  bg_phase_note(opcode, frame);

  if (opcode <= 0x01) {
    g.gp0_nop_count += 1;
    return;
  }
  if (opcode == 0x02) {
    g.gp0_fill_count += 1;
    gp0_exec_fill_rect();
    return;
  }
  if (opcode >= 0x80 && opcode <= 0xDF) g.gp0_copy_count += 1;
  if (opcode >= 0xE1 && opcode <= 0xE6) g.gp0_env_count += 1;
  if (opcode >= 0x20 && opcode <= 0x7F) {
    note_drawing_command(opcode, frame);
    g.gp0_draw_count += 1;
  }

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

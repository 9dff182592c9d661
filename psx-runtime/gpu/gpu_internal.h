// State shared by the GPU's source files (core, GP0 execution, state record).
// Not part of the public interface: other folders use gpu.h only.
#pragma once

#include <cstdint>

#include "psx-runtime/gpu/gpu.h"

namespace gpu_core {

struct A0HistoryEntry {
  uint16_t x, y, w, h;
  uint32_t words[4];
  int32_t words_seen;
  uint32_t func;
  uint32_t sp, ra, s1, s2, a0, a1;
  uint32_t frame;
  uint32_t stack[10];
};

struct C0HistoryEntry {
  uint16_t x, y, w, h;
  uint32_t func;
  uint32_t sp;
  uint32_t s1;
  uint32_t results[4];
  int32_t words_read;
};

struct SplitTrace {
  uint8_t left_seen;
  uint8_t right_seen;
  uint16_t display_w;
  uint16_t display_h;
};

constexpr int kA0HistorySize = 128;
constexpr int kC0HistorySize = 32;
constexpr int kShadedQuadCapture = 32;

// GP0 decoder states.
enum : uint32_t {
  GP0_IDLE = 0,
  GP0_COLLECTING = 1,
  GP0_CPU_TO_VRAM = 2,
  GP0_FLAT_POLYLINE = 3,
  GP0_SHADED_POLYLINE = 4,
};

// The GPU's registers, decoder and transfer state (what the state record holds)
// plus the presentation, debug and switch state around them. The member
// initialisers are the start-up values.
struct GpuCore {
  // Drawing environment.
  uint32_t texpage_x, texpage_y, semi_transparency, texpage_colors;
  uint32_t dither_enabled, draw_to_display, texture_disable;
  uint32_t texture_window_value;
  uint32_t set_mask_bit, check_mask_bit;
  int32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
  int32_t draw_offset_x, draw_offset_y;

  // Display and control registers.
  uint32_t display_area_x, display_area_y;
  uint32_t h_display_x1 = 512, h_display_x2 = 3072, v_display_y1 = 16, v_display_y2 = 256;
  uint32_t hres1, hres2, vres, video_mode, display_depth, vertical_interlace, reverse_flag;
  uint32_t display_disabled = 1, interlace_field, lcf, irq1_flag, dma_direction;
  uint32_t gpuread_latch;

  // GP0 decoder.
  uint32_t gp0_state;
  uint32_t gp0_cmd_buf[16];
  int32_t gp0_words_collected, gp0_words_needed;
  uint32_t gp0_next_source_addr = 0xFFFFFFFFu, gp0_cmd_source_addr = 0xFFFFFFFFu;
  uint16_t polyline_color;
  int32_t polyline_prev_x, polyline_prev_y;
  uint16_t polyline_prev_c;
  uint32_t polyline_semi_trans;
  uint32_t polyline_has_prev;

  // Transfers.
  uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h;
  uint16_t vram_write_col, vram_write_row;
  uint32_t vram_write_remaining;
  uint32_t vram_read_active;
  uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h;
  uint16_t vram_read_col, vram_read_row;

  // 24-bit display support.
  uint32_t s_d24_upload_x1;
  int32_t s_d24_present_hold;
  uint32_t s_d24_prev_disp_h;

  // Presentation and vertical blank.
  GpuVblankCallback vblank_callback;
  bool s_present_pending, s_flushing_present;
  uint32_t gpustat_poll_count;
  uint64_t g_pollhack_vblank_count;
  SplitTrace split_trace_this;
  uint8_t split_recent_left_age = 255, split_recent_right_age = 255;
  uint16_t split_recent_display_w, split_recent_display_h;
  int32_t g_doff_min_this = 0x7FFFFFFF, g_doff_max_this = INT32_MIN + 1;
  uint32_t g_doff_cnt_this;
  int32_t g_doff_min_last, g_doff_max_last;
  uint32_t g_doff_cnt_last;
  int32_t ws_fb_base[4];
  int32_t ws_fb_n;

  // Display colour.
  int32_t s_screen_kind_cfg;
  bool s_screen_lut_init;
  ColorLut* s_screen_lut;

  // Switches and counters.
  bool s_texture_correction_enabled;
  uint64_t s_texcorr[5];
  uint64_t gp0_write_count;
  uint32_t gp0_opcode_count[256];
  uint64_t gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_copy_count, gp0_env_count;

  // Debug records.
  A0HistoryEntry a0_history[kA0HistorySize];
  int32_t a0_history_count;
  int32_t a0_capture_slot = -1;
  C0HistoryEntry c0_history_fwd[kC0HistorySize];
  int32_t c0_history_count_fwd;
  int32_t c0_capture_slot_fwd = -1;
  bool sq_cap_armed;
  int32_t sq_cap_count;
  GpuShadedQuadCapture sq_cap_buf[kShadedQuadCapture];
};

extern GpuCore s_gpu;
extern uint16_t vram[GPU_VRAM_HEIGHT][GPU_VRAM_WIDTH];
extern uint16_t vram_write_pixels[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];
extern GpuHooks s_hooks;  // every entry filled (defaults where none was given)

// Halts through the fatal-stop hook with a reason formatted into 96 bytes.
void gpu_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// GP0 execution of one complete command in gp0_cmd_buf.
void gp0_execute_command();
// Drawing commands (opcodes 0x20 to 0x7F, polylines excepted) to the back end.
void gp0_exec_draw(uint32_t opcode);
// Completes a CPU-to-VRAM transfer once its last pixel is stored.
void gp0_commit_cpu_to_vram();
void gp0_commit_arrived_cpu_to_vram();
// GP0(02h), (E1h), (E3h), (E4h), (E5h) from gp0_cmd_buf.
void gp0_exec_fill_rect();
void gp0_exec_draw_mode();
void gp0_exec_draw_area_tl();
void gp0_exec_draw_area_br();
void gp0_exec_draw_offset();
// Appends one entry to the GP0 command ring (allocated at the first record).
void gp0_ring_record(const uint32_t* words, int32_t count);
// Precise vertex positions and perspective weights for the next triangle,
// whose vertices are the command words at the three indices.
void prepare_precise_triangle(int i0, int i1, int i2, const int32_t x[3], const int32_t y[3]);
void prepare_texture_triangle(int i0, int i1, int i2);
// The executor's own records (ring, widescreen bookkeeping) to start-up state.
void gp0_module_reset();

// Widescreen bookkeeping kept by GP0 execution for the widescreen engine.
// Stamps start 1000 frames in the past, so nothing counts as recent at frame 0.
struct Gp0WsBookkeeping {
  uint32_t s_bg_phase_frame = 0xFFFFFFFFu;
  bool s_bg_phase_over = false;
  uint32_t ws_last_3d_stamp = static_cast<uint32_t>(-1000);
  uint32_t ws_ovh_frame = 0xFFFFFFFFu, ws_ovh_count = 0, ws_ovh_prev = 0;
  uint32_t ws_last_ovh_stamp = static_cast<uint32_t>(-1000), ws_sust_ovh_stamp = static_cast<uint32_t>(-1000);
};
const Gp0WsBookkeeping& gp0_ws_bookkeeping();

// 24-bit colour 0x00BBGGRR to a 15-bit VRAM colour.
inline uint16_t color24_to_15(uint32_t c) {
  return static_cast<uint16_t>(((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) |
                               (((c >> 19) & 0x1F) << 10));
}

// The memory map's half-word write and GPU linked-list address resolution
// (nothing, and RAM masking, when the program has no memory map).
void core_write_half(uint32_t address, uint16_t value);
uint32_t core_dma_resolve_address(uint32_t address);

inline int32_t sign_extend11(uint32_t v) {
  return static_cast<int32_t>((v & 0x7FF) ^ 0x400) - 0x400;
}

}  // namespace gpu_core

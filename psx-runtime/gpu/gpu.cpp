// GPU core: VRAM, the GP0 word-collecting decoder (with CPU-to-VRAM and
// polyline streaming), the GP1 control port, GPUSTAT and GPUREAD, the display
// registers and GpuDisplayInfo, 24-bit display support, the pixel fetch
// through the display colour table, and the vertical-blank tick. The memory
// bus, DMA and the interrupt scheduler call in here on the emulation thread.
//
// [SECTION] State and outside services
// [SECTION] Reset
// [SECTION] GPUSTAT and GPUREAD
// [SECTION] GP0 port
// [SECTION] GP1 port
// [SECTION] Display information and pixel fetch
// [SECTION] 24-bit display support
// [SECTION] Vertical blank and deferred present
// [SECTION] Switches and debug getters
#include "psx-runtime/gpu/gpu.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/gpu/gpu_ws.h"

namespace gpu_core {

// ---- [SECTION] State and outside services -----------------------------------

GpuCore s_gpu;
// The CPU-side VRAM, indexed line first. CPU-to-VRAM words are stored here directly, and the
// display functions below read it. gr_init receives its address, so it must stay one contiguous
// block.
alignas(64) uint16_t vram[GPU_VRAM_HEIGHT][GPU_VRAM_WIDTH];
// Source pixels for handing a rectangle to the renderer. Sized for all of VRAM because a reset
// passes a full-size zeroed image through it.
uint16_t vram_write_pixels[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];
namespace {

// The core's own services are the defaults of the slots it provides: its
// unrecoverable stop, interrupt line, exception flag, resume latches,
// execution phase, current function and bus read. A program links all of
// the core; a test of the GPU alone links only its stop, and the weak
// references leave the other slots doing nothing there.
extern "C" {
// An unresolved weak reference has a null address. Functions and variables alike must therefore be
// tested before use, as the wrappers below do.
void psx_irq_raise(uint32_t line, uint32_t detail) __attribute__((weak));
uint8_t psx_get_in_exception(void) __attribute__((weak));
uint32_t psx_compiled_irq_resume_pc(void) __attribute__((weak));
uint32_t psx_last_irq_check_pc(void) __attribute__((weak));
uint32_t psx_read_word(uint32_t address) __attribute__((weak));
void psx_write_half(uint32_t address, uint16_t value) __attribute__((weak));
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address) __attribute__((weak));
extern int32_t g_exec_phase __attribute__((weak));
extern uint32_t g_debug_current_func_addr __attribute__((weak));
}
void core_irq_raise(int irq, int source) {
  if (psx_irq_raise) psx_irq_raise((uint32_t)irq, (uint32_t)source);
}
int core_in_exception() { return psx_get_in_exception ? psx_get_in_exception() : 0; }
uint32_t core_compiled_irq_resume_pc() { return psx_compiled_irq_resume_pc ? psx_compiled_irq_resume_pc() : 0; }
uint32_t core_last_irq_check_pc() { return psx_last_irq_check_pc ? psx_last_irq_check_pc() : 0; }
uint32_t core_read_word(uint32_t address) { return psx_read_word ? psx_read_word(address) : 0; }
}  // namespace

// Guest writes and linked-list addresses for the widescreen engine's
// background streaming and UI prepass (RAM only without the memory map).
void core_write_half(uint32_t address, uint16_t value) {
  if (psx_write_half) psx_write_half(address, value);
}
uint32_t core_dma_resolve_address(uint32_t address) {
  // Without the resolver the address is reduced to a word-aligned offset within 2 MB: 0x80012345
  // becomes 0x00012344.
  return psx_mod_gpu_dma_resolve_address ? psx_mod_gpu_dma_resolve_address(address) : address & 0x1FFFFCu;
}

namespace {
// Returns the previous phase so that the caller can put it back, as gpu_write_gp0 does around each
// word.
int core_exec_phase_swap(int phase) {
  if (!&g_exec_phase) return 0;
  const int old = g_exec_phase;
  g_exec_phase = phase;
  return old;
}
uint32_t core_current_func_addr() { return &g_debug_current_func_addr ? g_debug_current_func_addr : 0; }
void default_void() {}
int default_zero() { return 0; }
uint32_t default_u32() { return 0; }
void default_event(int, int, int) {}
void default_xlate(uint32_t, uint32_t, uint32_t, uint32_t) {}
void default_set_enabled(int) {}
void default_regs(uint32_t out[6]) { std::memset(out, 0, 6 * sizeof(uint32_t)); }
uint8_t* default_ram_ptr() { return nullptr; }
// Reports no precise vertex, yet still fills the outputs with the integer position in 16.16 form.
// The cast to unsigned keeps the shift defined for negative input: -1 becomes 0xFFFF0000, which is
// -1.0.
int default_precise_vertex(uint32_t, uint32_t, int32_t x, int32_t y, int32_t* out_x,
                           int32_t* out_y, int16_t* out_z) {
  *out_x = static_cast<int32_t>(static_cast<uint32_t>(x) << 16);
  *out_y = static_cast<int32_t>(static_cast<uint32_t>(y) << 16);
  *out_z = 0;
  return 0;
}
int default_precision_load_word(uint32_t, uint32_t, int32_t*, int32_t*, uint16_t*) { return 0; }
int default_recent(uint32_t) { return 0; }

// Every slot here has a function, so call sites use s_hooks without a null test. A new slot needs
// a default here and a line in gpu_set_hooks, or it stays null or cannot be replaced.
constexpr GpuHooks kDefaultHooks = {
    .irq_raise = core_irq_raise,
    .fatal_halt = psx_fatal_halt,
    .mod_on_vblank = default_void,
    .card_unstick_pump = default_void,
    .netplay_active = default_zero,
    .in_exception = core_in_exception,
    .hold_present_for_card = default_zero,
    .compiled_irq_resume_pc = core_compiled_irq_resume_pc,
    .last_irq_check_pc = core_last_irq_check_pc,
    .netplay_rb_sticky_bb_pc = default_u32,
    .event_ring_record_aux = default_event,
    .exec_phase_swap = core_exec_phase_swap,
    .text_xlate_vram_upload = default_xlate,
    .ws_nw_sync_target = gpu_ws::ws_nw_sync_target,
    .split_trace_note_draw_area = gpu_ws::split_trace_note_draw_area,
    .ws_native_wide_clear_reveal = gpu_ws::clear_reveal_wanted,
    .ws_fmv_invalidate = gpu_ws::fmv_invalidate,
    .pgxp_set_enabled = default_set_enabled,
    .gte_geometry_correction_enabled = default_zero,
    .ws_precise_nclip_cfg = gpu_ws::precise_nclip_cfg,
    .debug_current_func_addr = core_current_func_addr,
    .frame_count = default_u32,
    .debug_guest_regs = default_regs,
    .read_word = core_read_word,
    .last_store_pc = default_u32,
    .ram_ptr = default_ram_ptr,
    .pgxp_get_precise_vertex = default_precise_vertex,
    .gte_precision_load_word = default_precision_load_word,
    .mdec_recently_active = default_recent,
};

// Environment switches, read once (-1 until resolved).
int s_pollhack_switch = -1;
int s_screen_env_kind = -2;  // -2 unread, -1 unset or unknown, else a kind

}  // namespace

GpuHooks s_hooks = kDefaultHooks;

// Formats into a fixed buffer, and longer text is cut to 95 characters. Callers in this file
// return right after it, so a hook that comes back leaves the bad word ignored.
void gpu_fatal(const char* fmt, ...) {
  char reason[96];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(reason, sizeof reason, fmt, args);
  va_end(args);
  s_hooks.fatal_halt(reason);
}

}  // namespace gpu_core

using namespace gpu_core;

namespace {

// ---- [SECTION] Reset ---------------------------------------------------------

// Steps 2 to 8 of a GPU reset: everything but VRAM, counters, histories, the
// vblank callback, the deferred-present flags and the colour table.
void reset_registers() {
  GpuCore& g = s_gpu;
  // The renderer gets the VRAM pointer again on each register reset, including the one a guest
  // triggers through GP1.
  gr_init(&vram[0][0]);

  g.gp0_state = GP0_IDLE;
  g.gp0_words_collected = 0;
  g.gp0_words_needed = 0;
  std::memset(g.gp0_cmd_buf, 0, sizeof g.gp0_cmd_buf);
  // All ones stands for no known guest address.
  g.gp0_next_source_addr = 0xFFFFFFFFu;
  g.gp0_cmd_source_addr = 0xFFFFFFFFu;
  g.polyline_color = 0;
  g.polyline_prev_x = g.polyline_prev_y = 0;
  g.polyline_prev_c = 0;
  g.polyline_semi_trans = 0;
  g.polyline_has_prev = 0;
  // Any transfer in progress is forgotten here; a caller that wants its arrived pixels kept must
  // commit them first, as GP1 command 0 does.
  g.vram_write_x = g.vram_write_y = g.vram_write_w = g.vram_write_h = 0;
  g.vram_write_col = g.vram_write_row = 0;
  g.vram_write_remaining = 0;
  g.vram_read_active = 0;
  g.vram_read_x = g.vram_read_y = g.vram_read_w = g.vram_read_h = 0;
  g.vram_read_col = g.vram_read_row = 0;

  g.texpage_x = g.texpage_y = g.semi_transparency = g.texpage_colors = 0;
  g.dither_enabled = g.draw_to_display = g.texture_disable = 0;
  g.texture_window_value = 0;
  g.set_mask_bit = g.check_mask_bit = 0;
  g.draw_area_left = g.draw_area_top = g.draw_area_right = g.draw_area_bottom = 0;
  g.draw_offset_x = g.draw_offset_y = 0;

  g.split_trace_this = SplitTrace{};
  // 255 is the top of the ageing counter in gpu_vblank_tick, so both halves start as not seen
  // recently.
  g.split_recent_left_age = g.split_recent_right_age = 255;
  g.split_recent_display_w = g.split_recent_display_h = 0;

  g.display_area_x = g.display_area_y = 0;
  g.h_display_x1 = 512;
  g.h_display_x2 = 3072;
  g.v_display_y1 = 16;
  g.v_display_y2 = 256;
  g.hres1 = g.hres2 = g.vres = g.video_mode = g.display_depth = 0;
  g.vertical_interlace = g.reverse_flag = 0;
  // The display stays off until the guest sends GP1 command 3 with bit 0 clear.
  g.display_disabled = 1;
  g.interlace_field = 0;
  g.lcf = 0;
  g.irq1_flag = 0;
  g.dma_direction = 0;
  g.gpuread_latch = 0;
  g.gpustat_poll_count = 0;

  s_hooks.ws_fmv_invalidate();

  // Zero means no known 24-bit upload extent, no held frames and no earlier height to compare
  // with.
  g.s_d24_upload_x1 = 0;
  g.s_d24_present_hold = 0;
  g.s_d24_prev_disp_h = 0;
}

}  // namespace

extern "C" {

void gpu_set_hooks(const GpuHooks* hooks) {
  // Starts from the defaults each time, so slots from an earlier call do not linger. Null restores
  // every default, and a null slot in the table keeps its own default.
  s_hooks = kDefaultHooks;
  if (!hooks) return;
#define GPU_TAKE_HOOK(name) \
  if (hooks->name) s_hooks.name = hooks->name;
  GPU_TAKE_HOOK(irq_raise)
  GPU_TAKE_HOOK(fatal_halt)
  GPU_TAKE_HOOK(mod_on_vblank)
  GPU_TAKE_HOOK(card_unstick_pump)
  GPU_TAKE_HOOK(netplay_active)
  GPU_TAKE_HOOK(in_exception)
  GPU_TAKE_HOOK(hold_present_for_card)
  GPU_TAKE_HOOK(compiled_irq_resume_pc)
  GPU_TAKE_HOOK(last_irq_check_pc)
  GPU_TAKE_HOOK(netplay_rb_sticky_bb_pc)
  GPU_TAKE_HOOK(event_ring_record_aux)
  GPU_TAKE_HOOK(exec_phase_swap)
  GPU_TAKE_HOOK(text_xlate_vram_upload)
  GPU_TAKE_HOOK(ws_nw_sync_target)
  GPU_TAKE_HOOK(split_trace_note_draw_area)
  GPU_TAKE_HOOK(ws_native_wide_clear_reveal)
  GPU_TAKE_HOOK(ws_fmv_invalidate)
  GPU_TAKE_HOOK(pgxp_set_enabled)
  GPU_TAKE_HOOK(gte_geometry_correction_enabled)
  GPU_TAKE_HOOK(ws_precise_nclip_cfg)
  GPU_TAKE_HOOK(debug_current_func_addr)
  GPU_TAKE_HOOK(frame_count)
  GPU_TAKE_HOOK(debug_guest_regs)
  GPU_TAKE_HOOK(read_word)
  GPU_TAKE_HOOK(last_store_pc)
  GPU_TAKE_HOOK(ram_ptr)
  GPU_TAKE_HOOK(pgxp_get_precise_vertex)
  GPU_TAKE_HOOK(mdec_recently_active)
  GPU_TAKE_HOOK(gte_precision_load_word)
#undef GPU_TAKE_HOOK
}

// The widescreen engine answers the core's sites and GTE from here on.
void gpu_init(void) {
  // Installed before the reset so that the engine's hooks are in place while the state is being
  // built.
  psx_ws_set_engine_hooks(&gpu_ws::core_hooks());
  gpu_reset_state(1);
}

// Everything the GPU keeps for the process (counters, histories, the vblank
// callback, deferred-present flags, colour table, display buffers) back to
// its start-up values (the widescreen engine's configuration too), then a
// VRAM-clearing reset. Hooks are kept.
void gpu_module_reset(void) {
  // The table is freed before the assignment below overwrites the pointer to it. The cached
  // environment switches live outside s_gpu and keep their values.
  color_lut_destroy(s_gpu.s_screen_lut);
  s_gpu = GpuCore{};
  gp0_module_reset();
  gpu_ws::ws_debug_reset();
  gpu_ws_module_reset();
  psx_ws_set_engine_hooks(&gpu_ws::core_hooks());
  gpu_reset_state(1);
}

void gpu_reset_state(int clear_vram) {
  if (clear_vram) {
    std::memset(vram, 0, sizeof vram);
    // The renderer's own copy too: OpenGL keeps VRAM on the GPU, and its next
    // read-back would otherwise bring the old picture back.
    std::memset(vram_write_pixels, 0, sizeof vram_write_pixels);
    gr_vram_transfer_in(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, vram_write_pixels);
    gpu_vram_dirty_mark_all();
  }
  reset_registers();
}

// ---- [SECTION] GPUSTAT and GPUREAD ------------------------------------------

uint32_t gpu_read_gpustat(void) {
  GpuCore& g = s_gpu;
  if (++g.gpustat_poll_count >= 1000) {
    // A guest polling 1,000 times within one frame waits for a vertical blank
    // that never comes; with the switch on, one is faked.
    g.gpustat_poll_count = 0;
    if (s_pollhack_switch < 0) {
      const char* v = std::getenv("PSX_POLLHACK_VBLANK");
      s_pollhack_switch = (v && v[0] == '1') ? 1 : 0;
    }
    if (s_pollhack_switch) {
      g.g_pollhack_vblank_count += 1;
      // The odd/even line bit flips as in a real blank, since a guest may be waiting for that bit
      // and not for the interrupt. The rest of gpu_vblank_tick, including presenting, is not run.
      g.lcf ^= 1;
      s_hooks.irq_raise(0, 0);
      s_hooks.event_ring_record_aux(10, 16, -1);
    }
  }
  // Each field is masked to its width, so a wider stored value cannot spill into its neighbours.
  // Straight after a reset bits 23, 26 and 28 are set, giving 0x14800000.
  uint32_t s = 0;
  s |= (g.texpage_x & 15);
  s |= (g.texpage_y & 1) << 4;
  s |= (g.semi_transparency & 3) << 5;
  s |= (g.texpage_colors & 3) << 7;
  s |= (g.dither_enabled & 1) << 9;
  s |= (g.draw_to_display & 1) << 10;
  s |= (g.set_mask_bit & 1) << 11;
  s |= (g.check_mask_bit & 1) << 12;
  s |= (g.interlace_field & 1) << 13;
  s |= (g.reverse_flag & 1) << 14;
  s |= (g.texture_disable & 1) << 15;
  s |= (g.hres2 & 1) << 16;
  s |= (g.hres1 & 3) << 17;
  s |= (g.vres & 1) << 19;
  s |= (g.video_mode & 1) << 20;
  s |= (g.display_depth & 1) << 21;
  s |= (g.vertical_interlace & 1) << 22;
  s |= (g.display_disabled & 1) << 23;
  s |= (g.irq1_flag & 1) << 24;
  // The DMA request bit is reported as set for any direction other than 0, without looking at the
  // transfer's progress.
  s |= ((g.dma_direction & 3) != 0 ? 1u : 0u) << 25;
  s |= 1u << 26;  // ready for a command word
  // Set while a VRAM-to-CPU rectangle still has pixels to deliver; gpu_read_gpuread clears it with
  // the last one.
  s |= (g.vram_read_active ? 1u : 0u) << 27;
  s |= 1u << 28;  // ready for DMA blocks
  s |= (g.dma_direction & 3) << 29;
  s |= (g.lcf & 1) << 31;
  return s;
}

uint32_t gpu_read_gpuread(void) {
  GpuCore& g = s_gpu;
  // Outside a transfer the port repeats the latch, which holds either the last transfer word or a
  // GP1 information reply.
  if (!g.vram_read_active) return g.gpuread_latch;
  uint32_t result = 0;
  // Two pixels per word, the first in the low half. The loop stops when the rectangle ends, so a
  // 3x1 read takes two words and the second has a zero high half.
  for (int half = 0; half < 2 && g.vram_read_active; ++half) {
    // Coordinates wrap at the VRAM edges pixel by pixel, so a rectangle may cross either border.
    const int x = (g.vram_read_x + g.vram_read_col) & 1023;
    const int y = (g.vram_read_y + g.vram_read_row) & 511;
    result |= static_cast<uint32_t>(gr_vram_read(x, y)) << (16 * half);
    if (++g.vram_read_col == g.vram_read_w) {
      g.vram_read_col = 0;
      if (++g.vram_read_row == g.vram_read_h) g.vram_read_active = 0;
    }
  }
  // The history keeps the first four words of a read but counts them all; the slot is released
  // when the transfer ends.
  if (g.c0_capture_slot_fwd >= 0) {
    C0HistoryEntry& e = g.c0_history_fwd[g.c0_capture_slot_fwd];
    if (e.words_read < 4) e.results[e.words_read] = result;
    e.words_read += 1;
    if (!g.vram_read_active) g.c0_capture_slot_fwd = -1;
  }
  g.gpuread_latch = result;
  return result;
}

// Must be called before the word it belongs to. The address is copied when a command's first word
// arrives, and later words of that command do not change it.
void gpu_set_gp0_source(uint32_t guest_address) { s_gpu.gp0_next_source_addr = guest_address; }

}  // extern "C"

// ---- [SECTION] GP0 port -------------------------------------------------------

namespace {

// Handles the opening word, which is not collected in gp0_cmd_buf because a polyline has no fixed
// length. Bit 25 selects semi-transparency and bit 28 picks the shaded or the flat streaming
// state. Later words go straight to the matching state.
void start_polyline(uint32_t word) {
  GpuCore& g = s_gpu;
  const uint32_t opcode = word >> 24;
  g.polyline_semi_trans = (word >> 25) & 1;
  g.polyline_color = color24_to_15(word);
  g.polyline_prev_c = g.polyline_color;
  // Must start at 0: both polyline states use this field to tell which word they expect next.
  g.polyline_has_prev = 0;
  gr_set_semi_transparency(static_cast<int>((word >> 25) & 1),
                           static_cast<int>(g.semi_transparency));
  g.gp0_draw_count += 1;
  g.gp0_opcode_count[opcode] += 1;
  // The ring gets the opening word alone; the vertices arrive later.
  gp0_ring_record(&word, 1);
  g.gp0_state = (word & (1u << 28)) ? GP0_SHADED_POLYLINE : GP0_FLAT_POLYLINE;
}

// Compares just the top four bits of each half, so 0x55555555 and 0x50005000 both end a line.
inline bool polyline_terminator(uint32_t word) { return (word & 0xF000F000u) == 0x50005000u; }

// The hardware skips lines spanning more than 1023 columns or 511 rows: from x = 0, an end at 1023
// is drawn and one at 1024 is not.
inline bool segment_too_long(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return std::abs(x1 - x0) > 1023 || std::abs(y1 - y0) > 511;
}

// Takes x from the low half and y from the high half, and adds the drawing offset at arrival time.
// Stored previous vertices are therefore already in VRAM coordinates.
void polyline_vertex(uint32_t word, int32_t* x, int32_t* y) {
  *x = sign_extend11(word) + s_gpu.draw_offset_x;
  *y = sign_extend11(word >> 16) + s_gpu.draw_offset_y;
}

void flat_polyline_word(uint32_t word) {
  GpuCore& g = s_gpu;
  // The terminator counts only after two vertices. Before that, a word with the same pattern is
  // taken as a vertex, since a line needs at least one segment.
  if (polyline_terminator(word) && g.polyline_has_prev >= 2) {
    g.gp0_state = GP0_IDLE;
    return;
  }
  int32_t x, y;
  polyline_vertex(word, &x, &y);
  if (g.polyline_has_prev != 0 && !segment_too_long(g.polyline_prev_x, g.polyline_prev_y, x, y)) {
    gr_draw_line(g.polyline_prev_x, g.polyline_prev_y, x, y, g.polyline_color);
  }
  // 0 means no vertex yet, 1 one vertex and 2 two or more. The new point becomes the next start
  // even if its segment was too long, so one skipped segment does not break the chain.
  g.polyline_has_prev = g.polyline_has_prev == 0 ? 1 : 2;
  g.polyline_prev_x = x;
  g.polyline_prev_y = y;
}

void shaded_polyline_word(uint32_t word) {
  GpuCore& g = s_gpu;
  // The field is the expected word: 0 first vertex, 1 colour, 2 vertex, 3 colour or terminator.
  // For colour C0 in the command, the words V0, C1, V1, end give 0 to 1, 1 to 2, 2 to 3 with V0-V1
  // drawn, then idle.
  switch (g.polyline_has_prev) {
    case 3:
      // Tested only where a colour is due, so a vertex with the terminator's bit pattern is not
      // mistaken for the end.
      if (polyline_terminator(word)) {
        g.gp0_state = GP0_IDLE;
        return;
      }
      [[fallthrough]];
    case 1:
      g.polyline_color = color24_to_15(word);
      g.polyline_has_prev = 2;
      return;
    case 0:
      polyline_vertex(word, &g.polyline_prev_x, &g.polyline_prev_y);
      // The first vertex uses the colour carried by the command word.
      g.polyline_prev_c = g.polyline_color;
      g.polyline_has_prev = 1;
      return;
    default: {
      assert(g.polyline_has_prev == 2);
      int32_t x, y;
      polyline_vertex(word, &x, &y);
      if (!segment_too_long(g.polyline_prev_x, g.polyline_prev_y, x, y)) {
        gr_draw_shaded_line(g.polyline_prev_x, g.polyline_prev_y, g.polyline_prev_c, x, y,
                            g.polyline_color);
      }
      g.polyline_prev_x = x;
      g.polyline_prev_y = y;
      // The segment's end colour becomes the next start colour, including after a skipped segment.
      g.polyline_prev_c = g.polyline_color;
      g.polyline_has_prev = 3;
      return;
    }
  }
}

// Stores one CPU-to-VRAM pixel; returns true when it completed the rectangle.
bool store_transfer_pixel(uint16_t pixel) {
  GpuCore& g = s_gpu;
  const int x = (g.vram_write_x + g.vram_write_col) & 1023;
  const int y = (g.vram_write_y + g.vram_write_row) & 511;
  // With mask checking on, a pixel whose bit 15 is set is left alone. The position still advances
  // below, so the rest of the rectangle stays aligned.
  if (!(g.check_mask_bit && (gr_vram_read(x, y) & 0x8000))) {
    vram[y][x] = g.set_mask_bit ? static_cast<uint16_t>(pixel | 0x8000) : pixel;
    if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(static_cast<uint32_t>(y));
  }
  // Column first, then row. The test is for equality, so width and height must be at least 1 when
  // a transfer starts.
  if (++g.vram_write_col == g.vram_write_w) {
    g.vram_write_col = 0;
    if (++g.vram_write_row == g.vram_write_h) return true;
  }
  return false;
}

void cpu_to_vram_word(uint32_t word) {
  GpuCore& g = s_gpu;
  if (g.a0_capture_slot >= 0) {
    A0HistoryEntry& e = g.a0_history[g.a0_capture_slot];
    // Only four words are kept, while words_seen goes on counting and can exceed the stored
    // number.
    if (e.words_seen < 4) e.words[e.words_seen] = word;
    e.words_seen += 1;
  }
  // Low half first; a rectangle completed by the low half ignores the high one.
  if (store_transfer_pixel(static_cast<uint16_t>(word)) ||
      store_transfer_pixel(static_cast<uint16_t>(word >> 16))) {
    gp0_commit_cpu_to_vram();
    return;
  }
  // A second way to finish: when the expected word count runs out, the transfer is committed even
  // if the rectangle is not full. A count already at 0 is not decremented.
  if (g.vram_write_remaining > 0 && --g.vram_write_remaining == 0) gp0_commit_cpu_to_vram();
}

// One word goes in per call, and gp0_state decides its meaning. While a transfer or polyline is
// streaming, words are data and are not decoded as commands.
void gp0_port_word(uint32_t word) {
  GpuCore& g = s_gpu;
  switch (g.gp0_state) {
    case GP0_IDLE: {
      const uint32_t opcode = word >> 24;
      // A positive count includes the command word itself, 0 marks an unknown opcode and a
      // negative value a polyline.
      const int32_t n = gp0_command_word_count(opcode);
      if (n == 0) {
        gpu_fatal("GPU GP0 unknown command 0x%02X (word 0x%08X)", opcode, word);
        return;
      }
      if (n < 0) {
        start_polyline(word);
        return;
      }
      assert(n <= 12);
      g.gp0_cmd_buf[0] = word;
      g.gp0_cmd_source_addr = g.gp0_next_source_addr;
      g.gp0_words_collected = 1;
      g.gp0_words_needed = n;
      // A one-word command runs at once and the state is left idle, unless the command itself
      // changes it.
      if (n == 1) {
        gp0_execute_command();
      } else {
        g.gp0_state = GP0_COLLECTING;
      }
      return;
    }
    case GP0_COLLECTING:
      assert(g.gp0_words_collected > 0 && g.gp0_words_collected < g.gp0_words_needed &&
             g.gp0_words_needed <= 16);
      g.gp0_cmd_buf[g.gp0_words_collected++] = word;
      if (g.gp0_words_collected >= g.gp0_words_needed) {
        // Set to idle before running the command, not after, so that a state chosen by the
        // command, such as the start of a CPU-to-VRAM transfer, is not overwritten.
        g.gp0_state = GP0_IDLE;
        gp0_execute_command();
      }
      return;
    case GP0_CPU_TO_VRAM:
      cpu_to_vram_word(word);
      return;
    case GP0_FLAT_POLYLINE:
      flat_polyline_word(word);
      return;
    case GP0_SHADED_POLYLINE:
      shaded_polyline_word(word);
      return;
    default:
      assert(!"gp0_state out of range");
      g.gp0_state = GP0_IDLE;
      return;
  }
}

}  // namespace

extern "C" void gpu_write_gp0(uint32_t word) {
  // Counts every word on the port, pixel data and polyline vertices included, not commands.
  s_gpu.gp0_write_count += 1;
  const int saved_phase = s_hooks.exec_phase_swap(4);
  gp0_port_word(word);
  s_hooks.exec_phase_swap(saved_phase);
}

// ---- [SECTION] GP1 port -------------------------------------------------------

namespace {

void gp1_display_start(uint32_t word) {
  GpuCore& g = s_gpu;
  // Ten bits of x in VRAM pixels and nine bits of y in lines.
  g.display_area_x = word & 0x3FF;
  g.display_area_y = (word >> 10) & 0x1FF;
  const int32_t x = static_cast<int32_t>(g.display_area_x);
  // Remembers up to four distinct buffer columns, in order of first use. A known column is not
  // moved to the end, so alternating between two buffers leaves the list unchanged.
  for (int i = 0; i < g.ws_fb_n; ++i) {
    if (g.ws_fb_base[i] == x) return;
  }
  if (g.ws_fb_n < 4) {
    g.ws_fb_base[g.ws_fb_n++] = x;
    return;
  }
  // The list is full: the oldest column falls out and the new one goes last. The ranges overlap,
  // hence memmove.
  std::memmove(&g.ws_fb_base[0], &g.ws_fb_base[1], 3 * sizeof(int32_t));
  g.ws_fb_base[3] = x;
}

void gp1_vertical_range(uint32_t word) {
  GpuCore& g = s_gpu;
  const uint32_t y1 = word & 0x3FF;
  const uint32_t y2 = (word >> 10) & 0x3FF;
  // An inverted range counts as height 0 instead of wrapping to a huge unsigned number.
  const uint32_t h = y2 >= y1 ? y2 - y1 : 0;
  // A 24-bit movie changing its height holds the old picture for 3 frames.
  if (g.display_depth && g.s_d24_prev_disp_h != 0 && h != g.s_d24_prev_disp_h) {
    g.s_d24_upload_x1 = 0;
    g.s_d24_present_hold = 3;
  }
  g.v_display_y1 = y1;
  g.v_display_y2 = y2;
  // An empty range is not remembered, so a later valid height is compared with the last valid one.
  if (y2 > y1) g.s_d24_prev_disp_h = h;
}

void gp1_display_mode(uint32_t word) {
  GpuCore& g = s_gpu;
  g.hres1 = word & 3;
  g.vres = (word >> 2) & 1;
  g.video_mode = (word >> 3) & 1;
  const uint32_t depth = (word >> 4) & 1;
  // The extent describes data uploaded for the old depth, so switching either way discards it.
  if (depth != g.display_depth) g.s_d24_upload_x1 = 0;
  g.display_depth = depth;
  g.vertical_interlace = (word >> 5) & 1;
  // gpu_vblank_tick updates the field only under interlace; without this a progressive display
  // would keep the last field in GPUSTAT.
  if (!g.vertical_interlace) g.interlace_field = 0;
  g.hres2 = (word >> 6) & 1;
  g.reverse_flag = (word >> 7) & 1;
}

void gp1_info(uint32_t word) {
  GpuCore& g = s_gpu;
  // Replies go to the latch and reach the guest on its next GPUREAD, provided that no VRAM read is
  // active.
  switch (word & 15) {
    case 2:
      g.gpuread_latch = g.texture_window_value;
      break;
    case 3:
      g.gpuread_latch =
          (static_cast<uint32_t>(g.draw_area_top) << 10) + static_cast<uint32_t>(g.draw_area_left);
      break;
    case 4:
      g.gpuread_latch = (static_cast<uint32_t>(g.draw_area_bottom) << 10) +
                        static_cast<uint32_t>(g.draw_area_right);
      break;
    case 5:
      // Both offsets are signed and packed as 11-bit two's complement: an x of -1 gives 0x7FF and
      // a y of -1 gives 0x3FF800.
      g.gpuread_latch = ((static_cast<uint32_t>(g.draw_offset_y) << 11) & 0x3FF800u) +
                        (static_cast<uint32_t>(g.draw_offset_x) & 0x7FFu);
      break;
    case 7:
      g.gpuread_latch = 2;
      break;  // GPU version
    case 8:
      g.gpuread_latch = 0;
      break;
    default:
      break;  // 0, 1, 6, 9..15 keep the latch
  }
}

}  // namespace

extern "C" void gpu_write_gp1(uint32_t word) {
  GpuCore& g = s_gpu;
  // The top two bits of the command byte are ignored, so 0x45 acts like 0x05.
  const uint32_t cmd = (word >> 24) & 0x3F;
  switch (cmd) {
    case 0x00:
      // Pixels of an unfinished transfer are already in the CPU array. They are committed while
      // the rectangle is still known, because the next step wipes it.
      gp0_commit_arrived_cpu_to_vram();
      reset_registers();
      return;
    // Drops the command being collected and any CPU-to-VRAM transfer, but leaves drawing and
    // display registers as they are.
    case 0x01:
      gp0_commit_arrived_cpu_to_vram();
      g.gp0_state = GP0_IDLE;
      g.gp0_words_collected = 0;
      g.gp0_words_needed = 0;
      g.vram_write_remaining = 0;
      return;
    case 0x02:
      g.irq1_flag = 0;
      return;
    case 0x03: {
      const uint32_t blank = word & 1;
      // Runs only when the picture goes from shown to blank; repeated blank commands do not clear
      // the margins again. Every remembered framebuffer column is handled over 512 lines.
      if (blank && !g.display_disabled && s_hooks.ws_native_wide_clear_reveal() && g.ws_fb_n > 0) {
        for (int i = 0; i < g.ws_fb_n; ++i) gr_wide_clear_margins(g.ws_fb_base[i], 0, 512, 0, 3);
      }
      g.display_disabled = blank;
      return;
    }
    case 0x04:
      g.dma_direction = word & 3;
      return;
    case 0x05:
      gp1_display_start(word);
      return;
    case 0x06:
      g.h_display_x1 = word & 0xFFF;
      g.h_display_x2 = (word >> 12) & 0xFFF;
      return;
    case 0x07:
      gp1_vertical_range(word);
      return;
    case 0x08:
      gp1_display_mode(word);
      return;
    default:
      // The sixteen codes from 0x10 to 0x1F share one handler, which looks at the low four bits of
      // the word.
      if (cmd >= 0x10 && cmd <= 0x1F) {
        gp1_info(word);
        return;
      }
      gpu_fatal("GPU GP1 unknown command 0x%02X (word 0x%08X)", cmd, word);
      return;
  }
}

// ---- [SECTION] Display information and pixel fetch ---------------------------

extern "C" {

// Derives the visible picture from the raw display registers on each call and changes nothing, so
// callers may ask at any time. Height and padding are reported differently for 15-bit and 24-bit
// modes.
void gpu_get_display_info(GpuDisplayInfo* out) {
  const GpuCore& g = s_gpu;
  out->display_x = g.display_area_x;
  out->display_y = g.display_area_y;
  out->depth24 = g.display_depth & 1;
  out->disabled = g.display_disabled;

  static const uint32_t kNominal[4] = {256, 320, 512, 640};
  // Video clocks per pixel for each horizontal mode; the 368-pixel mode uses 7.
  static const uint32_t kDivider[4] = {10, 8, 5, 4};
  const uint32_t nominal = g.hres2 ? 368 : kNominal[g.hres1 & 3];
  const uint32_t divider = g.hres2 ? 7 : kDivider[g.hres1 & 3];
  uint32_t width = nominal;
  if (g.h_display_x2 > g.h_display_x1) {
    // Adding 2 and clearing two bits rounds to the nearest multiple of 4: 2560 / 8 = 320 stays
    // 320, and 2560 / 7 = 365 becomes 364. An inverted or empty range falls back to the nominal
    // width.
    width = ((g.h_display_x2 - g.h_display_x1) / divider + 2) & ~3u;
    // A range of less than two pixels rounds down to 0; 4 keeps the width usable.
    if (width == 0) width = 4;
  }
  out->width = width < 640 ? width : 640;

  const bool pal = g.video_mode & 1;
  const uint32_t base = pal ? 20 : 16;
  const uint32_t limit = pal ? 308 : 256;
  uint32_t frame = pal ? 288 : 240;
  uint32_t visible = 0, top = 0, skipped = 0;
  int32_t centre = 0;
  const uint32_t y1 = g.v_display_y1, y2 = g.v_display_y2;
  // An empty or inverted range reports 240 lines in both video standards.
  if (y2 <= y1) {
    visible = 240;
    frame = 240;
  } else {
    // The range is cut to the visible lines. NTSC 24 to 256 gives visible = 232 and top = 8.
    const uint32_t first = y1 > base ? y1 : base;
    const uint32_t y2b = y2 > base ? y2 : base;
    const uint32_t last = y2b < limit ? y2b : limit;
    if (last > first) {
      visible = last - first;
      top = first - base;
      // Lines requested above the visible area: a start of 10 in NTSC skips 6.
      skipped = y1 < base ? base - y1 : 0;
      // Distance of the range's middle from the screen's middle. 24 + 256 - 272 = 8 gives 4 lines
      // down. The sum is unsigned, and the 16-bit cast turns a wrapped result back into a negative
      // number.
      const int16_t sum = static_cast<int16_t>(first + last - (pal ? 326 : 272));
      centre = sum / 2;
    }
  }
  // Double vertical resolution scales every vertical measure, so they all stay in the same unit.
  if (g.vres) {
    visible *= 2;
    frame *= 2;
    top *= 2;
    skipped *= 2;
    centre *= 2;
  }
  if (!(g.display_depth & 1)) {
    // A 15-bit picture is reported without borders: the height is the visible part, limited to the
    // 512 lines of VRAM.
    out->height = out->frame_height = visible < 512 ? visible : 512;
    out->top_pad = 0;
    out->skipped_lines = 0;
  } else {
    out->top_pad = top < frame ? top : frame;
    if (top < frame) {
      const uint32_t room = frame - out->top_pad;
      out->height = visible < room ? visible : room;
    } else {
      out->height = 0;
    }
    out->frame_height = frame;
    out->skipped_lines = skipped;
  }
  // The offset can be negative and is stored as its unsigned bit pattern; users need to cast it
  // back to a signed type.
  out->screen_offset_y = static_cast<uint32_t>(centre);
}

uint16_t* gpu_get_vram(void) { return &vram[0][0]; }
uint16_t* gpu_get_vram_ptr(void) { return &vram[0][0]; }
uint32_t gpu_get_vram_bytes(void) { return GPU_VRAM_BYTES; }

uint32_t gpu_vram_peek(uint32_t x, uint32_t y) {
  // Coordinates outside VRAM give 0 and do not wrap. The pixel is requested from the renderer, not
  // read from the array here.
  if (x < 1024 && y < 512) return gr_vram_read(static_cast<int>(x), static_cast<int>(y));
  return 0;
}

int gpu_display_is_depth24(void) { return static_cast<int>(s_gpu.display_depth & 1); }

}  // extern "C"

namespace {

// Byte b of VRAM line `line` (pixels are little-endian halfwords).
inline uint8_t vram_line_byte(uint32_t line, uint32_t b) {
  // Byte 5 is the high half of pixel 2. Line and column wrap at the VRAM size, so any input gives
  // a valid index.
  const uint16_t p = vram[line & 511][(b >> 1) & 1023];
  return static_cast<uint8_t>((b & 1) ? p >> 8 : p);
}

// (Re)builds the display colour table after a kind change.
void ensure_screen_lut() {
  GpuCore& g = s_gpu;
  if (g.s_screen_lut_init) return;
  // Set before the work, so that kind 0 or a failed creation is not retried for every pixel.
  // gpu_set_screen_kind clears it to force a rebuild.
  g.s_screen_lut_init = true;
  color_lut_destroy(g.s_screen_lut);
  g.s_screen_lut = nullptr;
  // The environment is read once per process, and a recognised name overrides the configured kind.
  if (s_screen_env_kind == -2) {
    GpuScreenKind k = 0;
    s_screen_env_kind = screen_kind_from_name(std::getenv("PSX_SCREEN"), &k) ? k : -1;
  }
  const int32_t kind = s_screen_env_kind >= 0 ? s_screen_env_kind : g.s_screen_kind_cfg;
  if (kind == 0) return;
  const ColorLutParams params = {kind, -1.0, 0};
  g.s_screen_lut = color_lut_create(&params);
  // A table that changes nothing is dropped, so pixels take the plain shift path and not a lookup.
  if (g.s_screen_lut && color_lut_is_passthrough(g.s_screen_lut)) {
    color_lut_destroy(g.s_screen_lut);
    g.s_screen_lut = nullptr;
  }
}

}  // namespace

extern "C" {

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, uint32_t x, uint32_t y, uint8_t* r,
                           uint8_t* g, uint8_t* b) {
  const uint32_t line = (y + info->display_y) & 511;
  if (s_gpu.display_depth & 1) {
    // Three bytes per pixel from a start given in 16-bit units: x = 5 with display_x = 16 starts
    // at byte 15 + 32 = 47.
    const uint32_t b0 = 3 * x + 2 * (info->display_x & 1023);
    // Pixels past the 2048-byte line are black. From column 0 the last full pixel is 681, at bytes
    // 2043 to 2045. A 15-bit picture wraps instead.
    if (b0 + 2 >= 2048) {
      *r = *g = *b = 0;
      return;
    }
    *r = vram_line_byte(line, b0);
    *g = vram_line_byte(line, b0 + 1);
    *b = vram_line_byte(line, b0 + 2);
    return;
  }
  const uint16_t p = vram[line][(info->display_x + x) & 1023];
  ensure_screen_lut();
  if (s_gpu.s_screen_lut) {
    color_lut_map555(s_gpu.s_screen_lut, p, r, g, b);
    return;
  }
  *r = static_cast<uint8_t>((p & 31) << 3);
  *g = static_cast<uint8_t>(((p >> 5) & 31) << 3);
  *b = static_cast<uint8_t>(((p >> 10) & 31) << 3);
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, uint32_t x, uint32_t y) {
  uint8_t r, g, b;
  gpu_display_pixel_rgb(info, x, y, &r, &g, &b);
  return 0xFF000000u + (static_cast<uint32_t>(r) << 16) + (static_cast<uint32_t>(g) << 8) + b;
}

void gpu_set_screen_kind(int32_t kind) {
  // Unknown kinds become 0, which means no table.
  if (kind >= 4 || kind < 0) kind = 0;
  if (kind != s_gpu.s_screen_kind_cfg) {
    s_gpu.s_screen_kind_cfg = kind;
    // Only marks the table as stale; the next 15-bit pixel or row rebuilds it. Setting the same
    // kind again costs nothing.
    s_gpu.s_screen_lut_init = false;
  }
}

// ---- [SECTION] 24-bit display support ----------------------------------------

void gpu_depth24_present_row(const GpuDisplayInfo* info, uint32_t row, uint32_t* out,
                             uint32_t count) {
  // Same byte layout and black right edge as gpu_display_pixel_rgb, with the start computed once
  // for the row.
  const uint32_t b = (info->display_x * 2) & 2046;
  const uint32_t line = (row + info->display_y) & 511;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t at = b + 3 * k;
    if (at + 2 > 2047) {
      out[k] = 0xFF000000u;
      continue;
    }
    out[k] = 0xFF000000u + (static_cast<uint32_t>(vram_line_byte(line, at)) << 16) +
             (static_cast<uint32_t>(vram_line_byte(line, at + 1)) << 8) +
             vram_line_byte(line, at + 2);
  }
}

uint32_t gpu_depth24_rgb_limit(uint32_t vram_x, uint32_t count) {
  const GpuCore& g = s_gpu;
  // The limit concerns 24-bit pictures alone; in 15-bit mode the requested count passes unchanged.
  if (count == 0 || !(g.display_depth & 1)) return count;
  const uint32_t x = vram_x & 1023;
  // No known extent, or one ending at or before the start column, leaves nothing to show.
  if (g.s_d24_upload_x1 == 0 || g.s_d24_upload_x1 <= x) return 0;
  // VRAM columns to whole 24-bit pixels: an extent of 480 from column 0 is 960 bytes, or 320
  // pixels. A partly covered last pixel is not counted.
  const uint32_t bytes = (g.s_d24_upload_x1 - x) * 2;
  if (bytes < 3) return 0;
  const uint32_t pixels = bytes / 3;
  return pixels < count ? pixels : count;
}

void gpu_depth24_upload_span_reset(void) { s_gpu.s_d24_upload_x1 = 0; }

int gpu_depth24_present_hold_tick(void) {
  // Uses up one held frame per call, so a hold of 3 returns 1 three times and then 0. Call it once
  // per presented frame.
  if (s_gpu.s_d24_present_hold >= 1) {
    s_gpu.s_d24_present_hold -= 1;
    return 1;
  }
  return 0;
}

void gpu_depth24_on_savestate_loaded(void) { s_gpu.s_d24_present_hold = 0; }

// ---- [SECTION] Vertical blank and deferred present ----------------------------

void gpu_set_vblank_callback(GpuVblankCallback callback) { s_gpu.vblank_callback = callback; }

void gpu_vblank_tick(void) {
  GpuCore& g = s_gpu;
  const uint32_t before = g.lcf & 1;
  g.lcf ^= 1;
  // The field takes the value the line bit had before the flip, so under interlace the two bits
  // differ after each blank.
  if (g.vertical_interlace) g.interlace_field = before;

  // A frame without samples keeps the previous figures, so readers see the last frame that had
  // any.
  if (g.g_doff_cnt_this != 0) {
    g.g_doff_min_last = g.g_doff_min_this;
    g.g_doff_max_last = g.g_doff_max_this;
    g.g_doff_cnt_last = g.g_doff_cnt_this;
  }
  // The extremes start inverted, so that the first sample of the new frame can replace both.
  g.g_doff_min_this = 0x7FFFFFFF;
  g.g_doff_max_this = static_cast<int32_t>(0x80000001u);
  g.g_doff_cnt_this = 0;

  // Split-screen ageing: a half seen this frame is fresh again.
  SplitTrace& t = g.split_trace_this;
  // After a change of display size, earlier sightings of either half no longer apply, so both ages
  // jump to the maximum before ageing.
  if (t.display_w != 0 &&
      (t.display_w != g.split_recent_display_w || t.display_h != g.split_recent_display_h)) {
    g.split_recent_left_age = g.split_recent_right_age = 255;
    g.split_recent_display_w = t.display_w;
    g.split_recent_display_h = t.display_h;
  }
  // The age stops at 255. Without the limit the 8-bit value would wrap to 0 and a half long unseen
  // would look fresh.
  g.split_recent_left_age =
      t.left_seen
          ? 0
          : static_cast<uint8_t>(g.split_recent_left_age < 255 ? g.split_recent_left_age + 1 : 255);
  g.split_recent_right_age = t.right_seen ? 0
                                          : static_cast<uint8_t>(g.split_recent_right_age < 255
                                                                     ? g.split_recent_right_age + 1
                                                                     : 255);
  t = SplitTrace{};

  // Polls are counted per frame; this keeps a guest that does get its blanks from reaching the
  // faked one.
  g.gpustat_poll_count = 0;
  // The two hooks run before the interrupt is raised, and presenting comes last.
  s_hooks.mod_on_vblank();
  s_hooks.card_unstick_pump();
  s_hooks.irq_raise(0, 0);
  if (g.vblank_callback) {
    if (s_hooks.netplay_active()) {
      // During netplay the callback is not run here. gpu_vblank_flush_present does it later, at a
      // point where presenting is allowed.
      g.s_present_pending = true;
    } else {
      g.vblank_callback();
    }
  }
}

void gpu_vblank_flush_present(void) {
  GpuCore& g = s_gpu;
  // Returns when a flush is already running, which stops the callback from re-entering, when
  // nothing is waiting, or inside an exception. In the last case the request stays pending for a
  // later call.
  if (g.s_flushing_present || !g.s_present_pending || s_hooks.in_exception()) return;
  if (s_hooks.netplay_active()) {
    if (s_hooks.hold_present_for_card()) return;
    // Two places in this game's code where presenting would tear a frame.
    uint32_t pc = s_hooks.compiled_irq_resume_pc();
    // The first nonzero address of the three sources is used; if all are 0, neither test matches
    // and the present goes ahead.
    if (pc == 0) pc = s_hooks.last_irq_check_pc();
    if (pc == 0) pc = s_hooks.netplay_rb_sticky_bb_pc();
    if (pc == 0x8006CD54u || pc == 0x800768C8u) return;
  }
  g.s_flushing_present = true;
  while (g.s_present_pending) {
    // Cleared before the callback, so a present armed during it is seen by the loop and run as
    // well.
    g.s_present_pending = false;
    if (g.vblank_callback) g.vblank_callback();
  }
  g.s_flushing_present = false;
}

void gpu_vblank_arm_deferred_present(void) { s_gpu.s_present_pending = true; }
int gpu_vblank_present_pending(void) { return s_gpu.s_present_pending ? 1 : 0; }
void gpu_vblank_clear_deferred_present(void) {
  // Drops the request and the guard together, so the next armed present starts from a clean state.
  s_gpu.s_present_pending = false;
  s_gpu.s_flushing_present = false;
}
// Clears the guard but keeps a pending request. If a callback never returned to the flush loop,
// the guard would otherwise block every later flush.
void gpu_vblank_release_present_flush_guard(void) { s_gpu.s_flushing_present = false; }
uint64_t gpu_pollhack_vblank_count(void) { return s_gpu.g_pollhack_vblank_count; }

void gpu_get_doff_stats(int32_t* min_y, int32_t* max_y, uint32_t* count) {
  if (min_y) *min_y = s_gpu.g_doff_min_last;
  if (max_y) *max_y = s_gpu.g_doff_max_last;
  if (count) *count = s_gpu.g_doff_cnt_last;
}

// ---- [SECTION] Switches and debug getters -------------------------------------

void gpu_texture_correction_set(int on) {
  s_gpu.s_texture_correction_enabled = on != 0;
  gpu_pgxp_rederive_enable();
}

// Precise vertices are needed by three features, and one is enough to turn them on. Call this
// again whenever the GTE or widescreen setting changes, as the hooks are read only here.
void gpu_pgxp_rederive_enable(void) {
  const bool wanted = s_gpu.s_texture_correction_enabled || s_hooks.gte_geometry_correction_enabled() != 0 ||
                      s_hooks.ws_precise_nclip_cfg() != 0;
  s_hooks.pgxp_set_enabled(wanted ? 1 : 0);
}

int gpu_texture_correction_enabled(void) { return s_gpu.s_texture_correction_enabled ? 1 : 0; }

void gpu_arm_shaded_quad_capture(void) {
  // Arming discards the earlier capture; fetching it disarms, so the buffer stays still while the
  // caller reads it. The returned pointer refers to storage inside s_gpu.
  s_gpu.sq_cap_armed = true;
  s_gpu.sq_cap_count = 0;
}

int32_t gpu_get_shaded_quad_capture(const GpuShadedQuadCapture** entries) {
  s_gpu.sq_cap_armed = false;
  if (entries) *entries = s_gpu.sq_cap_buf;
  return s_gpu.sq_cap_count;
}

void gpu_get_crtc_debug(uint32_t* h_x1, uint32_t* h_x2, uint32_t* v_y1, uint32_t* v_y2,
                        uint32_t* hres1, uint32_t* hres2) {
  const GpuCore& g = s_gpu;
  if (h_x1) *h_x1 = g.h_display_x1;
  if (h_x2) *h_x2 = g.h_display_x2;
  if (v_y1) *v_y1 = g.v_display_y1;
  if (v_y2) *v_y2 = g.v_display_y2;
  if (hres1) *hres1 = g.hres1;
  if (hres2) *hres2 = g.hres2;
}

uint32_t gpu_texture_correction_hits(void) { return sw_perspective_triangle_count(); }

void gpu_texture_correction_stats(uint64_t* calls, uint64_t* applied, uint64_t* disabled,
                                  uint64_t* no_source, uint64_t* depth_missing) {
  uint64_t* outs[5] = {calls, applied, disabled, no_source, depth_missing};
  // The order of the five outputs is the index order of s_texcorr. Null outputs are skipped.
  for (int i = 0; i < 5; ++i) {
    if (outs[i]) *outs[i] = s_gpu.s_texcorr[i];
  }
}

int32_t gpu_get_a0_count(void) { return s_gpu.a0_history_count; }
int32_t gpu_get_c0_count(void) { return s_gpu.c0_history_count_fwd; }

int gpu_get_a0_history(int32_t i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h,
                       uint32_t* word0, uint32_t* word1, int32_t* words_seen) {
  // Shared rule of the history getters: an index out of range returns 0 and leaves the outputs
  // untouched, and null outputs are skipped.
  if (i < 0 || i >= s_gpu.a0_history_count) return 0;
  const A0HistoryEntry& e = s_gpu.a0_history[i];
  if (x) *x = e.x;
  if (y) *y = e.y;
  if (w) *w = e.w;
  if (h) *h = e.h;
  if (word0) *word0 = e.words[0];
  if (word1) *word1 = e.words[1];
  // Can be larger than the four words stored, since it counts the whole transfer.
  if (words_seen) *words_seen = e.words_seen;
  return 1;
}

int gpu_get_a0_extra(int32_t i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1,
                     uint32_t stack_words[10]) {
  if (i < 0 || i >= s_gpu.a0_history_count) return 0;
  const A0HistoryEntry& e = s_gpu.a0_history[i];
  if (func) *func = e.func;
  if (sp) *sp = e.sp;
  if (ra) *ra = e.ra;
  if (s1) *s1 = e.s1;
  // Copies the whole saved stack, so the caller's array must hold all ten words.
  if (stack_words) std::memcpy(stack_words, e.stack, sizeof e.stack);
  return 1;
}

int gpu_get_a0_src(int32_t i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame) {
  if (i < 0 || i >= s_gpu.a0_history_count) return 0;
  const A0HistoryEntry& e = s_gpu.a0_history[i];
  if (s2) *s2 = e.s2;
  if (a0) *a0 = e.a0;
  if (a1) *a1 = e.a1;
  if (frame) *frame = e.frame;
  return 1;
}

int gpu_get_c0_history(int32_t i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h,
                       uint32_t* func, uint32_t* sp, uint32_t* s1, uint32_t* result0,
                       uint32_t* result1, int32_t* words_read) {
  if (i < 0 || i >= s_gpu.c0_history_count_fwd) return 0;
  const C0HistoryEntry& e = s_gpu.c0_history_fwd[i];
  if (x) *x = e.x;
  if (y) *y = e.y;
  if (w) *w = e.w;
  if (h) *h = e.h;
  if (func) *func = e.func;
  if (sp) *sp = e.sp;
  if (s1) *s1 = e.s1;
  // The first two results mean something only as far as words_read says that they arrived.
  if (result0) *result0 = e.results[0];
  if (result1) *result1 = e.results[1];
  if (words_read) *words_read = e.words_read;
  return 1;
}

uint64_t gpu_get_gp0_count(void) { return s_gpu.gp0_write_count; }

void gpu_get_draw_area(GpuDrawArea* out) {
  const GpuCore& g = s_gpu;
  out->draw_area_left = g.draw_area_left;
  out->draw_area_top = g.draw_area_top;
  out->draw_area_right = g.draw_area_right;
  out->draw_area_bottom = g.draw_area_bottom;
  out->draw_offset_x = g.draw_offset_x;
  out->draw_offset_y = g.draw_offset_y;
}

}  // extern "C"

// One display row at a time for the host's CPU scan-out: the colour
// conversion of gpu_display_pixel_argb without a call per pixel.
extern "C" void gpu_display_row_argb(const GpuDisplayInfo* info, uint32_t y, uint32_t* out, uint32_t count) {
  if (s_gpu.display_depth & 1) {
    // The 24-bit path goes pixel by pixel to share the byte handling and the black edge.
    for (uint32_t x = 0; x < count; ++x) out[x] = gpu_display_pixel_argb(info, x, y);
    return;
  }
  const uint16_t* row = vram[(y + info->display_y) & 511];
  // Done once before the loop; the table cannot change within a row.
  ensure_screen_lut();
  if (const ColorLut* lut = s_gpu.s_screen_lut) {
    for (uint32_t x = 0; x < count; ++x) {
      uint8_t r, g, b;
      color_lut_map555(lut, row[(info->display_x + x) & 1023], &r, &g, &b);
      out[x] = 0xFF000000u + (static_cast<uint32_t>(r) << 16) + (static_cast<uint32_t>(g) << 8) + b;
    }
    return;
  }
  for (uint32_t x = 0; x < count; ++x) {
    const uint32_t p = row[(info->display_x + x) & 1023];
    // Red moves from the low five bits to the top of its byte: 0x001F gives 0xFFF80000. It must
    // match the shifts in gpu_display_pixel_rgb, or the row and pixel functions would show
    // different colours.
    out[x] = 0xFF000000u | ((p & 31u) << 19) | (((p >> 5) & 31u) << 11) | (((p >> 10) & 31u) << 3);
  }
}

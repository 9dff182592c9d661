// The widescreen engine's backdrop: the remapped backdrop x and the widened
// scroll bounds the interpreter and native overlays ask for, the backdrop
// ring and its report, the backdrop gate the renderers ask for each
// primitive (with the debug server's match filter), and the 2D background
// column streaming of games whose configuration names streaming sites.
//
// [SECTION] Backdrop x, bounds and ring
// [SECTION] Backdrop gate
// [SECTION] 2D column streaming
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/gpu/gpu_ws.h"

using gpu_core::s_gpu;
using gpu_core::s_hooks;

extern "C" {
// A negative margin makes ws_backdrop_value open the bounds fully, to 0 and 0x7FFF; zero or more
// widens each bound by that amount.
int g_ws_bd_margin = 0;
int g_bdg_applied, g_bdg_prims, g_bdg_clearx, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off;
int g_ws_backdrop_lo, g_ws_backdrop_hi, g_bdg_src_lo, g_bdg_src_hi;
int g_dbg_mode = 0;
uint32_t g_dbg_lo = 0, g_dbg_hi = 0;
uint32_t g_dbg_clut = 0;
// Totals of the last completed snapshot. The running counts live in s_bd until
// psx_ws_dbg_gate_frame_snapshot copies them here.
int g_dbg_match_n = 0, g_dbg_match_tagged = 0;
}

namespace gpu_ws {

namespace {

uint32_t frame_now() { return s_hooks.frame_count(); }

// Round half away from zero, den > 0.
int32_t round_div(int32_t num, int32_t den) { return (num + (num >= 0 ? den / 2 : -(den / 2))) / den; }

// ---- [SECTION] Backdrop x, bounds and ring ------------------------------------------

struct RingRecord {
  uint32_t frame, site;
  int32_t input, final_value;
  uint32_t base, display_list;
  int32_t kind, width, extent, camera, count;
};
// A power of two, so that seq % kRingSize keeps stepping through the slots in order when the
// 32-bit sequence number wraps to 0.
constexpr uint32_t kRingSize = 512;

// ---- [SECTION] 2D column streaming -------------------------------------------------

struct Bg2d {
  uint32_t layer_base = 0x800971F8u, ring_base = 0x800A21B8u;
  uint32_t map_size_addr = 0x800CD338u, layer_stride_addr = 0x8008EC10u;
  // ring_cols must be a power of two because ring_entry wraps columns with a mask;
  // gpu_ws_bg2d_configure refuses other values.
  uint32_t ring_cols = 64, layer_count = 3, layer_stride = 84, packet_cap = 1000;
  int32_t parent_links = 1;
  // Column count the game last asked for, before widening. The refill and the validation loop over
  // it.
  int32_t native_cols = 21;
};

// All of the mutable state sits in one struct so that a reset is a single assignment; a new field
// needs a default that is its start-up value.
struct BackdropState {
  RingRecord ring[kRingSize] = {};
  // Counts the records ever written; the next one goes to slot ring_seq % kRingSize.
  uint32_t ring_seq = 0;
  // Debug gate: this frame's source range and match counts.
  uint32_t gate_frame = 0xFFFFFFFFu;
  int match_n = 0, match_tagged = 0;
  Bg2d bg;
  int32_t freshfix = 1;
  // Frame stamps that limit the refill and the stage clear to one run per frame; the initial value
  // stands for no run yet.
  uint32_t refill_frame = 0xFFFFFFFFu, stage_frame = 0xFFFFFFFFu;
  uint32_t void_gen = 0;
  long refill_cols = 0;
};

BackdropState s_bd;

}  // namespace

// This also returns the streaming layout to its defaults, so a layout set by gpu_ws_bg2d_configure
// has to be set again after a reset.
void ws_backdrop_reset() { s_bd = BackdropState{}; }

int16_t ws_backdrop_x(int16_t x) {
  const int32_t W = ws_disp_w();
  if (ws_native_wide_active()) {
    // Positions spread out from the screen centre until the 4:3 width fills the wide one. With W =
    // 320, base 0 and an offset of 53 the scale is 426 / 320, so x = 0 becomes -53 and x = 320
    // becomes 373.
    const int32_t c = ws_base_x() + W / 2;
    const int32_t scale = W + 2 * ws_nw_configured_offset();
    return static_cast<int16_t>(c + round_div((x - c) * scale, W));
  }
  // In stretch mode x moves about the centre by the stretch factor instead: at 3/4 and W = 320, x
  // = 0 becomes 40. Equal factors or a native 4:3 picture leave x alone.
  if (ws_xnum != ws_xden && !gpu_ws_present_native_43()) {
    const int32_t c = W / 2;
    return static_cast<int16_t>(c + round_div((x - c) * ws_xnum, ws_xden));
  }
  return x;
}

// Moves an upper bound up and a lower bound down by the margin: with a margin of 16, an upper 320
// gives 336 and a lower 0 gives -16. The width only goes into the ring record.
int32_t ws_backdrop_value(int32_t value, int32_t upper, int32_t width, int32_t from_interp) {
  const int32_t margin = g_ws_bd_margin;
  const int32_t result = margin < 0 ? (upper ? 0x7FFF : 0) : value + (upper ? margin : -margin);
  // Calls from the interpreter add no record here. Kind 2 marks an upper bound and kind 1 a lower
  // one.
  if (!from_interp) psx_ws_backdrop_ring_note(0, upper ? 2 : 1, std::abs(width), value, result, 0, 0, 0, 0, 0);
  return result;
}

void ws_backdrop_source_range(int32_t lo, int32_t hi) {
  g_ws_backdrop_lo = lo;
  g_ws_backdrop_hi = hi;
}

// ---- [SECTION] Backdrop gate ---------------------------------------------------------

namespace {

// Textured polygons (0x24..) and rectangles (0x64..) carry bit 2.
bool textured_command(uint32_t opcode) {
  // The range test comes first because bit 2 means textured only for polygons and rectangles;
  // lines (0x40 to 0x5F) may have it set too. 0x2C passes, 0x28 does not.
  const bool drawing = (opcode >= 0x20 && opcode < 0x40) || (opcode >= 0x60 && opcode < 0x80);
  return drawing && (opcode & 4) != 0;
}

// The debug server's filter over the command being drawn.
int debug_match(uint32_t opcode, uint32_t source) {
  switch (g_dbg_mode) {
    case 1:
      // Both ends are inclusive and compared with the physical address, so the limits must be
      // physical as well.
      return source >= g_dbg_lo && source <= g_dbg_hi;
    case 2:
      // In a textured polygon or rectangle the third command word carries the CLUT in its upper
      // half.
      return textured_command(opcode) && (s_gpu.gp0_cmd_buf[2] >> 16) == (g_dbg_clut & 0xFFFF);
    case 3:
      return psx_ws_prim_is_tagged();
    case 4:
      return textured_command(opcode) && !psx_ws_prim_is_tagged();
    case 5:
      return textured_command(opcode);
    case 6:
      return 1;
    case 7:
      return !textured_command(opcode);
    default:
      return 0;
  }
}

}  // namespace

// The debug filter, when on, decides alone; then come textured edges, and last the background
// phase. The source range is updated before any of these, so it covers every primitive that asks.
int psx_ws_prim_in_backdrop() {
  const uint32_t frame = frame_now();
  const uint32_t opcode = s_gpu.gp0_cmd_buf[0] >> 24;
  const uint32_t source = s_gpu.gp0_cmd_source_addr & 0x1FFFFFFFu;
  // The first primitive of a frame restarts the range at its own address; later ones can only
  // widen it.
  if (s_bd.gate_frame != frame) {
    s_bd.gate_frame = frame;
    g_bdg_src_lo = g_bdg_src_hi = static_cast<int>(source);
  } else {
    g_bdg_src_lo = std::min(g_bdg_src_lo, static_cast<int>(source));
    g_bdg_src_hi = std::max(g_bdg_src_hi, static_cast<int>(source));
  }
  if (g_dbg_mode != 0) {
    const int m = debug_match(opcode, source) ? 1 : 0;
    if (m) {
      s_bd.match_n += 1;
      s_bd.match_tagged += psx_ws_prim_is_tagged();
    }
    return m;
  }
  // The mask keeps the command class and the textured bit and ignores shading, vertex count and
  // the low two bits: 0x2C and 0x3C both give 0x24, while 0x28 and 0x64 do not. It is tested
  // before the phase, so these polygons answer 2 for the whole frame.
  if (ws_cfg.nw_textured_edges && ((opcode & 0xE4) == 0x24)) return 2;
  const bool over = ws_bg_phase_over();
  // With the phase switch on, everything drawn before the phase ends is backdrop; without it, only
  // tagged primitives are.
  if (ws_cfg.nw_phase_backdrop) return over ? 0 : 1;
  return over ? 0 : psx_ws_prim_is_tagged();
}

// Covers the developer controls and figures only. The ring, the streaming layout and the frame
// stamps keep their values until ws_backdrop_reset.
void ws_debug_reset() {
  g_ws_bd_margin = 0;
  g_bdg_applied = g_bdg_prims = g_bdg_clearx = g_bdg_cur = g_bdg_base = g_bdg_w = g_bdg_off = 0;
  g_ws_backdrop_lo = g_ws_backdrop_hi = g_bdg_src_lo = g_bdg_src_hi = 0;
  g_dbg_mode = 0;
  g_dbg_lo = g_dbg_hi = g_dbg_clut = 0;
  g_dbg_match_n = g_dbg_match_tagged = 0;
  s_bd.match_n = s_bd.match_tagged = 0;
  s_bd.freshfix = 1;
}

}  // namespace gpu_ws

using namespace gpu_ws;

namespace {

// ---- [SECTION] 2D column streaming ---------------------------------------------------

// Widening of the streamed background: native wide at a display of at most
// 384 with a positive offset; e extra columns a side, p pixels.
bool widening(int32_t* e, int32_t* p) {
  if (!ws_native_wide_active() || ws_disp_w() > 384) return false;
  const int32_t offset = ws_nw_configured_offset();
  if (offset <= 0) return false;
  *e = (offset + 15) / 16;
  *p = *e * 16;
  // The offset is rounded up to whole 16-pixel columns so the margin is fully covered: 53 gives e
  // = 4 and p = 64. Both outputs are written only on this path, so callers must not read them
  // after false.
  return true;
}

// The hook reads whole words, so the narrower readers fetch the aligned word and shift out their
// part in little-endian order: a byte address ending in 3 is shifted by 24 bits.
uint32_t rd32(uint32_t a) { return s_hooks.read_word(a & ~3u); }
uint16_t rd16(uint32_t a) { return static_cast<uint16_t>(rd32(a) >> (8 * (a & 2))); }
uint8_t rd8(uint32_t a) { return static_cast<uint8_t>(rd32(a) >> (8 * (a & 3))); }

uint32_t layer_record(uint32_t layer) { return s_bd.bg.layer_base + layer * s_bd.bg.layer_stride; }

// A layer's ring is ring_cols columns by 32 rows of 16-bit entries, hence ring_cols * 64 bytes.
// With 64 columns, column 70 and row 33 wrap to column 6 and row 1, at byte offset 140.
uint32_t ring_entry(uint32_t layer, uint32_t column, uint32_t row) {
  const Bg2d& b = s_bd.bg;
  return b.ring_base + layer * b.ring_cols * 64 + ((column & (b.ring_cols - 1)) + (row & 31) * b.ring_cols) * 2;
}

// The layer's scroll, plus its parent's when parent links are on.
void layer_scroll(uint32_t layer, int32_t* sx, int32_t* sy) {
  const uint32_t rec = layer_record(layer);
  *sx = static_cast<int16_t>(rd16(rec + 10));
  *sy = static_cast<int16_t>(rd16(rec + 14));
  // The index is read as signed, so 0xFF is -1 and means no parent. Only one level is followed:
  // the parent's own parent adds nothing.
  const int32_t parent = static_cast<int8_t>(rd8(rec + 82));
  if (s_bd.bg.parent_links && parent >= 0 && parent < static_cast<int32_t>(s_bd.bg.layer_count)) {
    const uint32_t prec = layer_record(static_cast<uint32_t>(parent));
    *sx += static_cast<int16_t>(rd16(prec + 10));
    *sy += static_cast<int16_t>(rd16(prec + 14));
  }
}

enum class FillMode { kWrite, kCount, kRead };

// One ring column of a layer from the map: the 256-pixel map cell holding x
// (wrapped across the layer's map columns), its 16x16 tile entries for the
// rows from y, written to, compared with or only read from the ring. Returns
// the entries handled (2 when the map column is outside a range that cannot
// wrap, 0 when the map is not there).
int32_t bg2d_fill_column(uint32_t layer, int32_t x, int32_t y, FillMode mode, int32_t* mismatches) {
  // The map has nothing left of x = 0; the refill blanks such columns with clear_column instead.
  if (x < 0) return 0;
  const uint32_t rec = layer_record(layer);
  const int32_t first = rd8(rec + 77), last = rd8(rec + 78);
  int32_t map_col = x >> 8;
  if (map_col < first || map_col > last) {
    // This must leave before the remainder below, whose divisor would be zero for last = first -
    // 1.
    if (last < first) return 2;
    map_col = first + (map_col - first) % (last - first + 1);
    // The remainder takes the sign of its dividend, so columns left of the range need one more
    // length. For a range of 2 to 5, column 7 becomes 3, and column 1 first gives 1 and then 5.
    if (map_col < first) map_col += last - first + 1;
  }
  const uint32_t map_size = rd8(s_bd.bg.map_size_addr);
  // Both pointers are read from the scratchpad on each call, so a change of map is picked up at
  // once.
  uint32_t map_base = rd32(0x1F800104u);
  const uint32_t tiles = rd32(0x1F800108u);
  if (map_size == 0 || map_base == 0 || tiles == 0) return 0;
  map_base += static_cast<uint32_t>(rd16(s_bd.bg.layer_stride_addr)) * layer;
  // A negative y is clamped to row 0 and needs one row less. y = -16 handles rows 0 to 16, y = 37
  // handles rows 2 to 19.
  const int32_t rows = y < 0 ? 17 : 18;
  const int32_t top = std::max(y, 0) & ~15;
  int32_t n = 0;
  for (int32_t k = 0; k < rows; ++k) {
    const int32_t py = top + 16 * k;
    const uint32_t tile = rd8(map_base + static_cast<uint32_t>(py >> 8) * map_size + static_cast<uint32_t>(map_col));
    // Each map byte selects a 512-byte block of 16 by 16 entries. For x = 300 and py = 272 the map
    // cell is column 1, row 1, and the entry inside the block is column 2, row 1, at offset 36.
    const uint32_t entry_addr = tiles + tile * 512 + static_cast<uint32_t>((py >> 4) & 15) * 32 +
                                static_cast<uint32_t>((x >> 4) & 15) * 2;
    const uint16_t entry = rd16(entry_addr);
    // The ring column comes from the unwrapped x, because the ring follows the scroll position and
    // not the map column chosen above.
    const uint32_t ring = ring_entry(layer, static_cast<uint32_t>(x >> 4), static_cast<uint32_t>(py >> 4));
    if (mode == FillMode::kWrite) {
      gpu_core::core_write_half(ring, entry);
    } else if (mode == FillMode::kCount && rd16(ring) != entry && mismatches) {
      *mismatches += 1;
    }
    n += 1;
  }
  return n;
}

void clear_column(uint32_t layer, int32_t sx, int32_t sy, int32_t j) {
  // The same rows as bg2d_fill_column handles for y = sy - 16, so a cleared column leaves no old
  // entries between filled ones. Change both together.
  const int32_t rows = sy < 16 ? 17 : 18;
  const int32_t row0 = std::max(sy - 16, 0) >> 4;
  const uint32_t column = static_cast<uint32_t>(sx / 16 + j);
  for (int32_t k = 0; k < rows; ++k) gpu_core::core_write_half(ring_entry(layer, column, static_cast<uint32_t>(row0 + k)), 0);
}

}  // namespace

extern "C" {

void psx_ws_backdrop_ring_note(uint32_t site, int32_t kind, int32_t width, int32_t input, int32_t final_value,
                               int32_t extent, int32_t camera, int32_t count, uint32_t base, uint32_t display_list) {
  RingRecord& r = s_bd.ring[s_bd.ring_seq % kRingSize];
  // The two values are kept as signed 16-bit numbers, so an input of 65526 is recorded as -10.
  r = RingRecord{frame_now(), site, static_cast<int16_t>(input), static_cast<int16_t>(final_value), base,
                 display_list, kind, width, extent, camera, count};
  s_bd.ring_seq += 1;
}

// Writes members without enclosing braces, oldest record first, and returns the length, or 0 when
// even the frame of the text does not fit.
int psx_ws_backdrop_ring_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const uint32_t seq = s_bd.ring_seq;
  const uint32_t n = std::min(seq, kRingSize);
  int used = std::snprintf(buf, (size_t)size, "\"seq\":%u,\"n\":%d,\"ents\":[", seq, (int)n);
  if (used < 0 || used >= size) return 0;
  // Testing for inequality keeps the loop right when the sequence number wraps. The 200 bytes held
  // back are room for one more record; a short buffer therefore ends with the older records.
  for (uint32_t i = seq - n; i != seq && used < size - 200; ++i) {
    const RingRecord& r = s_bd.ring[i % kRingSize];
    const int k = std::snprintf(buf + used, (size_t)(size - used),
                                "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,"
                                "\"cam\":%d,\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                                i == seq - n ? "" : ",", r.frame, r.site, r.kind, r.width, r.input, r.final_value,
                                r.extent, r.camera, r.count, r.base, r.display_list);
    // A record that was cut off is not added to used, so the closing bracket overwrites it.
    if (k < 0 || k >= size - used) break;
    used += k;
  }
  if (used + 1 >= size) return 0;
  buf[used++] = ']';
  buf[used] = 0;
  return used;
}

// Publishes the counts and restarts them, so the figures cover the time between two calls.
void psx_ws_dbg_gate_frame_snapshot(void) {
  g_dbg_match_n = s_bd.match_n;
  g_dbg_match_tagged = s_bd.match_tagged;
  s_bd.match_n = s_bd.match_tagged = 0;
}

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_struct_stride, uint32_t packet_cap) {
  // Zero needs its own test because it would pass the mask test. A refused call leaves the whole
  // earlier layout in place.
  if (ring_cols == 0 || (ring_cols & (ring_cols - 1)) != 0) return;
  Bg2d& b = s_bd.bg;
  b.layer_base = layer_base;
  b.ring_base = ring_base;
  b.map_size_addr = map_size_addr;
  b.layer_stride_addr = layer_stride_addr;
  b.ring_cols = ring_cols;
  b.layer_count = layer_count;
  b.layer_stride = layer_struct_stride;
  b.packet_cap = packet_cap;
}

void gpu_ws_bg2d_set_parent_links(int32_t flag) { s_bd.bg.parent_links = flag != 0; }

int32_t psx_ws_bg2d_cols(int32_t n) {
  int32_t e, p;
  if (!widening(&e, &p)) return n;
  // The game's own count is kept, not the widened one, since the refill adds the margin itself.
  // With n = 21 and e = 4 the result is 29.
  s_bd.bg.native_cols = n;
  return n + 2 * e;
}

int32_t psx_ws_qvd6_bg_cols(int32_t n) {
  int32_t e, p;
  if (!widening(&e, &p)) return n;
  s_bd.bg.native_cols = n;
  // Runs after native_cols is set, because the refill takes its right end from it, and before the
  // wider count is returned, so the extra columns have entries by then.
  psx_ws_qvd6_bg_refill_all();
  return n + 2 * e;
}

// Starts e columns earlier and wraps within the ring: column 2 with e = 4 and mask 63 gives 62.
// Without widening the column is returned unmasked.
int32_t psx_ws_bg2d_startcol(int32_t column, int32_t mask) {
  int32_t e, p;
  return widening(&e, &p) ? (column - e) & mask : column;
}

int32_t psx_ws_qvd6_bg_startcol(int32_t column) {
  int32_t e, p;
  return widening(&e, &p) ? (column - e) & 63 : column & 63;
}

// Moves the start left by exactly the e columns added on that side, so the native columns stay
// where they were.
int32_t psx_ws_bg2d_startx(int32_t x) {
  int32_t e, p;
  return widening(&e, &p) ? x - p : x;
}
int32_t psx_ws_qvd6_bg_startx(int32_t x) { return psx_ws_bg2d_startx(x); }
int32_t psx_ws_bg2d_stream_left(int32_t x) { return psx_ws_bg2d_startx(x); }
int32_t psx_ws_qvd6_bg_stream_left(int32_t x) { return psx_ws_bg2d_startx(x); }

int32_t psx_ws_bg2d_stream_right(int32_t x) {
  int32_t e, p;
  return widening(&e, &p) ? x + p : x;
}
int32_t psx_ws_qvd6_bg_stream_right(int32_t x) { return psx_ws_bg2d_stream_right(x); }

// Returns 1 while n is below the limit. The extra columns need more packets, so the configured
// packet_cap replaces the game's limit during widening.
int32_t psx_ws_bg2d_undercap(int32_t n, int32_t cap) {
  int32_t e, p;
  return n < (widening(&e, &p) ? static_cast<int32_t>(s_bd.bg.packet_cap) : cap) ? 1 : 0;
}
int32_t psx_ws_qvd6_bg_undercap(int32_t n) { return psx_ws_bg2d_undercap(n, 1000); }
int32_t psx_ws_qvd6_bg_bufbase(int32_t x) { return x; }

void psx_ws_qvd6_bg_stage_init(void) {
  const uint32_t frame = frame_now();
  if (!ws_cfg.clear_reveal || ws_mode != 2 || s_bd.stage_frame == frame) return;
  s_bd.stage_frame = frame;
  s_bd.void_gen += 1;
  for (int i = 0; i < s_gpu.ws_fb_n; ++i) gr_wide_clear_margins(s_gpu.ws_fb_base[i], 0, 512, 0, 3);
}

void psx_ws_qvd6_bg_refill_all(void) {
  int32_t e, p;
  const uint32_t frame = frame_now();
  // The stamp is set only once all conditions hold, so a call that was turned away does not use up
  // the frame's refill.
  if (!s_bd.freshfix || !widening(&e, &p) || s_bd.refill_frame == frame) return;
  s_bd.refill_frame = frame;
  s_bd.refill_cols = 0;
  for (uint32_t layer = 0; layer < s_bd.bg.layer_count; ++layer) {
    int32_t sx, sy;
    layer_scroll(layer, &sx, &sy);
    // For e = 4 and 21 native columns j runs from -4 to 24. With sx = 40, j = -3 gives x = -8 and
    // is cleared, while j = -2 gives x = 8 and is filled.
    for (int32_t j = -e; j < s_bd.bg.native_cols + e; ++j) {
      const int32_t x = sx + 16 * j;
      if (x < 0) {
        // Skipping the column would leave whatever the ring slot held before to show in the
        // margin.
        clear_column(layer, sx, sy, j);
      } else if (bg2d_fill_column(layer, x, sy - 16, FillMode::kWrite, nullptr) > 0) {
        s_bd.refill_cols += 1;
      }
    }
  }
}

void gpu_ws_qvd6_set_freshfix(int on) { s_bd.freshfix = on != 0 ? 1 : 0; }
int gpu_ws_qvd6_freshfix_get(void) { return s_bd.freshfix; }
long gpu_ws_qvd6_refill_cols(void) { return s_bd.refill_cols; }

// Compares the ring with the map over the native columns only and changes nothing. It returns the
// entries handled and puts the mismatches in bad, which may be null.
int gpu_ws_qvd6_validate(int* bad) {
  int32_t compared = 0, mismatches = 0;
  for (uint32_t layer = 0; layer < s_bd.bg.layer_count; ++layer) {
    int32_t sx, sy;
    layer_scroll(layer, &sx, &sy);
    for (int32_t j = 0; j < s_bd.bg.native_cols; ++j)
      compared += bg2d_fill_column(layer, sx + 16 * j, sy - 16, FillMode::kCount, &mismatches);
  }
  if (bad) *bad = mismatches;
  return compared;
}

}  // extern "C"

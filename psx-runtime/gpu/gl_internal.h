// State and operations shared by the OpenGL back end's files: the one state
// record, the pure rules (texel limits, batch flushes, upload queue, wrap and
// copy splits) that tests check without GL, and the GL operations each file
// offers the others. Not part of the public interface (gl_backend.h is).
#pragma once

#include <cstdint>
#include <vector>

#include "psx-runtime/gpu/gl_backend.h"

namespace gl_core {

// ---- Pure rules (gl_draw_rules.cpp, gl_vram_queue.cpp) ----------------------

// Inclusive sampling bounds of one textured primitive and whether its u or v
// values grow by one (a mirrored mapping samples one texel further).
struct TexLimits {
  int u_min, v_min, u_max, v_max;
  bool shift_u, shift_v;
};
TexLimits tri_tex_limits(const int xs[3], const int ys[3], const int us[3], const int vs[3]);
// Limits of a rectangle mapped u0..u1, v0..v1 (u1 < u0 mirrors); shift_u/v
// say both values of that axis grow by one.
TexLimits rect_tex_limits(int u0, int v0, int u1, int v1);

// What a textured batch is keyed on; a primitive joins only a batch with an
// equal key.
struct TexBatchKey {
  int semi;  // -1 opaque, 0..3 multi-pass mode, 4 one dual-source pass
  int mask_set;
  int filter;
  int gate;
  int twin[4];
};
constexpr int kBatchVertices = 8190;
constexpr int kBatchFullAt = 8188;  // a batch holding this many is flushed first
enum FlushReason {
  kFlushNone = -1,
  kFlushSemiPrim = 0,
  kFlushSemiKey = 1,
  kFlushMaskSet = 2,
  kFlushFilter = 3,
  kFlushGate = 4,
  kFlushWindow = 5,
  kFlushFull = 6,
};
// Why a textured batch of count vertices is flushed before a primitive with
// key prim joins it (reasons tested in their order); kFlushNone when it joins.
// A semi-transparent primitive joins a batch of its own key: one pass (key 4)
// blends in primitive order within the draw, while the two passes of a
// multi-pass key would blend an earlier primitive over a later one's opaque
// texels, so there it joins only when it covers none of the batch's pixels
// (prim_overlaps false).
int tex_batch_flush_reason(const TexBatchKey& batch, int count, const TexBatchKey& prim,
                           bool prim_semi, bool prim_overlaps = true);

// Bounds of a primitive's vertices; two primitives whose bounds are apart
// (touching counts as meeting) share no pixel, also when scaled or stretched
// along x by the native-wide mirror.
struct Bounds {
  float x1, y1, x2, y2;
};
constexpr int kSemiBounds = 64;
// The bounds of a multi-pass batch's semi-transparent primitives.
struct SemiBoundsList {
  Bounds b[kSemiBounds];
  int count;
};
// Whether p meets any bounds of the list; a full list meets everything.
bool semi_bounds_meet(const SemiBoundsList& list, const Bounds& p);
// Semi key of a textured primitive: -1 opaque, else its mode when mask-check is
// on or the mode subtracts, else 4 (one dual-source pass).
int tex_semi_key(int semi_mode, bool mask_check);

// Inclusive VRAM rectangle.
struct Rect {
  int x1, y1, x2, y2;
};
constexpr int kUploadSlots = 16;
struct UpRect {
  int x1, y1, x2, y2;
  int flag;  // always 1
};
struct UpQueue {
  UpRect rects[kUploadSlots];
  int count;
};
// Joins (x1, y1)-(x2, y2) to the queue: ignored when empty, absorbed by a
// queued rectangle holding it, replacing one it holds, growing one with the
// same rows or columns that it overlaps or touches, else appended. Returns 0
// only when the queue is full and nothing matched (the caller decides).
int up_queue_join(UpQueue* q, int x1, int y1, int x2, int y2);
// A full queue without a pipeline: one record, the bounding rectangle of all
// and the new one.
void up_queue_collapse(UpQueue* q, int x1, int y1, int x2, int y2);
// A transfer rectangle split where it wraps at the VRAM edges (up to four).
int up_transfer_split(int x, int y, int w, int h, Rect out[4]);

// One piece of a VRAM copy in which neither source nor destination wraps.
struct CopyPiece {
  int sx, sy, dx, dy, w, h;
};
// The copy split where source or destination wraps (up to nine pieces), after
// the software copy's size limits (1024 by 512). Returns the piece count.
int copy_split(int sx, int sy, int dx, int dy, int w, int h, CopyPiece out[9]);
// Rows the copy may move at once and still read each source row in the state
// the software copy (row by row, top first) reads it: h when no source row is
// written before it is read, else the row distance to the destination.
int copy_band_rows(int sx, int sy, int dx, int dy, int w, int h);

// ---- State ----------------------------------------------------------------------

constexpr int kCohRing = static_cast<int>(GL_COH_RING_CAPACITY);

struct GeoVertex {
  float x, y, r, g, b, a;
};
struct TexVertex {
  float x, y, u, v;
  float r, g, b, one;
  float page_x, page_y;
  float clut_x, clut_y;
  float depth, raw;
  float lim[4];
  float semi, q;
};
static_assert(sizeof(GeoVertex) == 24, "geometry vertex stride");
static_assert(sizeof(TexVertex) == 80, "textured vertex stride");

constexpr int kWideSlots = 4;

// Locations of the x-mapping uniforms of the geometry and textured programs.
struct XMapLoc {
  int xscale = -1, xcenter = -1, xoff = -1, xhalf = -1;
};

struct GlState {
  // Scale.
  int req_scale = 1, scale = 1;
  // Authority.
  int raster_ok = 0;
  int cpu_auth_dual = 0;
  int gpu_dirty = 0;
  uint16_t* vram = nullptr;

  // Drawing state copied from the state slots.
  int tex_filter = 0;
  int semi_en = 0, semi_mode = 0;
  int mask_set = 0, mask_check = 0;
  int tw[4] = {0, 0, 0, 0};  // mask x, mask y, offset x, offset y
  int mod_r = 128, mod_g = 128, mod_b = 128, mod_raw = 0;
  int pc_valid = 0;
  float pc_x[3] = {}, pc_y[3] = {};
  int pq_valid = 0;
  float pq[3] = {};
  int area_x1 = 0, area_y1 = 0, area_x2 = 1023, area_y2 = 511;

  // Batches.
  GeoVertex* fb = nullptr;  // kBatchVertices, allocated with the pipeline
  int fb_n = 0, fb_semi = -1, fb_mask = 0;
  TexVertex* tb = nullptr;
  int tb_n = 0;
  std::vector<GeoVertex> line_points;  // the pixels of the line being drawn
  TexBatchKey tb_key{-1, 0, 0, 0, {0, 0, 0, 0}};
  SemiBoundsList tb_semi{};  // of a multi-pass batch (key 0..3)
  // A textured rectangle's two triangles: the first is checked with the
  // whole rectangle's bounds, the second (which meets only the first, on
  // their shared edge) joins it unchecked.
  int rect_part = 0;  // 0 none, 1 first triangle, 2 second
  Bounds rect_bounds{};
  uint64_t batch_total = 0;
  uint64_t batch_reason[7] = {};
  uint64_t scene_prims = 0, scene_prims_tex = 0;
  uint64_t bdg_prims = 0;
  int stencil_valid = 0;

  // Native-wide switches.
  int wide_fast = 1;
  int ws_ablate = 0;
  // Native-wide surfaces: width and margin per side in native pixels, four
  // slots (frame buffer, RGBA8 texture of s*wide_w by 512s, depth-stencil
  // renderbuffer, base x or -1), the frame buffer drawn into (0 none) and its
  // base, the full-width rectangle's suppression of the mirror.
  int wide_w = 0, wide_off = 0;
  uint32_t wide_fbo[kWideSlots] = {}, wide_tex[kWideSlots] = {}, wide_rb[kWideSlots] = {};
  int wide_base[kWideSlots] = {-1, -1, -1, -1};
  uint32_t wide_cur = 0;
  int wide_cur_base = 0;
  int wide_suppress = 0;
  uint64_t bdg_applied = 0;  // mirror draws with a stretch factor other than 1

  // Coherence (see gl_vram.cpp).
  UpQueue up{};
  uint32_t* conv = nullptr;
  int pack_valid = 0;
  Rect pack{0, 0, 0, 0};
  uint64_t present_dirty[32] = {};
  uint64_t probe_dirty_marks = 0;
  int depth24_skip_up = 0;
  int d24_valid = 0;
  Rect d24{0, 0, 0, 0};
  GlCohRecord* coh = nullptr;  // kCohRing records, allocated at the first record
  uint64_t coh_seq = 0;
  uint64_t rt_up_diag[6] = {};
  int perf_diag = -1;  // PSX_RUNTIME_PERF_DIAG, resolved on first use
  void (*invalidate_present)(void) = nullptr;

  // GL objects.
  uint32_t hr_tex = 0, hr_rb = 0, hr_fbo = 0;
  uint32_t raw_tex = 0, raw_fbo = 0;
  uint32_t scratch_tex = 0, scratch_fbo = 0;
  uint32_t up_tex = 0;
  uint32_t geo_prog = 0, tex_prog = 0, blit_prog = 0, pack_prog = 0, stencil_prog = 0;
  uint32_t geo_vao = 0, geo_vbo = 0, tex_vao = 0, tex_vbo = 0, blit_vao = 0, blit_vbo = 0;
  uint32_t empty_vao = 0;
  // Uniform locations of the programs used per draw, looked up once at set-up.
  struct {
    int semimode = -1, semipass = -1, twin = -1, maskset = -1, filter = -1;
  } tex_loc;
  struct {
    int maskset = -1, src_div = -1, src_off = -1, stp_pass = -1;
  } blit_loc;
  struct {
    int scale = -1;
  } pack_loc;
  XMapLoc geo_xmap, tex_xmap;
};

extern GlState s_gl;

// ---- GL operations (gl_draw.cpp) -----------------------------------------------
void flush_flat_batch();
void flush_tex_batch();
void flush_batches();
void bind_target_area();  // scaled target, viewport, draw-area scissor
// The blit program over the whole scaled target (scissor on, blending off)
// reading texture, with its set-mask flag and source divisor; the blit quad's
// buffers bound.
void begin_blit_pass(uint32_t texture, int maskset, int src_div);
// The blit quad over the VRAM rectangle (x, y, w, h), scissored to it.
void blit_quad(int x, int y, int w, int h);
void reset_gl_state();
// Stencil test for a draw with set-mask m under the current mask-check.
void mask_stencil(int m);
// Stencil as for set-mask on (what bit-15 texels of a pass take).
void mask_stencil_set();
void rebuild_target_stencil(uint32_t fbo, int w, int h);
// The native-wide mirror of the draw just made with the program in use
// (gl_draw.cpp); the vertices are still in the bound buffer.
void wide_mirror_flat(int count);
// Mirrors the line just drawn (its points still bound) into the native-wide surface.
void wide_mirror_line(const int xs[2], int points);
void wide_mirror_tex(int count, int key);
// Backdrop gate of a textured primitive (0 none, 1 backdrop, 2 textured edge).
int tex_backdrop_gate(const int xs[3]);

void gl_geometry_triangle(const int xs[3], const int ys[3], const uint16_t cs[3]);
void gl_geometry_line(const int xs[2], const int ys[2], const uint16_t cs[2]);
void gl_flat_rect(int x, int y, int w, int h, uint16_t color);
void gl_textured_triangle(const int xs[3], const int ys[3], const int us_in[3],
                          const int vs_in[3], const uint32_t colours[3], int page, int clut_x,
                          int clut_y, int raw, const TexLimits* limits);
void gl_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                      int clut_y, int page);
void gl_fill_rect(int x, int y, int w, int h, uint16_t color);
void gl_copy_rect(int sx, int sy, int dx, int dy, int w, int h);

// ---- Coherence (gl_vram.cpp) ------------------------------------------------------
void ensure_cpu();
void up_add(int x1, int y1, int x2, int y2);
void up_add_transfer(int x, int y, int w, int h);
void flush_cpu_upload();
void pack_flush();
void pack_join(int x1, int y1, int x2, int y2);
void mark_prim_dirty(const int* xs, const int* ys, int count);
void present_mark(int x1, int y1, int x2, int y2);
void coh_record(int kind, int x1, int y1, int x2, int y2);
void depth24_upload_policy();
void depth24_mark_scanout_band();
void vram_transfer_in_rules(int x, int y, int w, int h);
// Coherence state after set-up: nothing to pack, the whole VRAM queued.
void coherence_setup();
void coherence_shutdown();

// ---- Native-wide surfaces (gl_backend.cpp) -----------------------------------------
int wide_n();  // native width in the middle of a surface: wide_w - 2 * wide_off
int wide_slot_of(int base);  // the slot holding base's surface, -1 none
// Fast mode: the scaled target's native window into the surface of a slot.
void wide_window_blit(int slot);

// ---- Programs (gl_shader.cpp) ------------------------------------------------------
// Builds the five programs into s_gl; false when any failed.
bool build_programs();
void set_uniform_i(uint32_t prog, const char* name, int v);
void set_uniform_f(uint32_t prog, const char* name, float v);
void set_uniform_2f(uint32_t prog, const char* name, float a, float b);
void set_uniform_4i(uint32_t prog, const char* name, int a, int b, int c, int d);
// u_shift for scale s: moves GL's sample points onto the console's pixel grid.
float shift_for_scale(int s);

}  // namespace gl_core

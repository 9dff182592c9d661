// Debug commands of VRAM, the renderer and the presenter: the CPU copy of
// VRAM and the OpenGL frame buffer (read, and compared pixel by pixel), the
// OpenGL back end's coherence ring, the GL presenter's and the host's
// present rings, frame timing, frame blending and two presenter experiments.
// They run on the emulation thread, which owns the OpenGL context; the peek
// and the comparison flush, pack and log in the coherence ring as they read.
//
// Sections: [VRAM] [RINGS] [PRESENTER]
#include <cstdlib>
#include <vector>

#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/gpu/gpu.h"

// ==========================================================================
// [VRAM]
// ==========================================================================

namespace {

struct PeekRect {
  int x, y, w, h;
};

PeekRect peek_rect(const char* req) {
  const auto clamp_int = [](int64_t v) { return (int)(v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF ? -0x7FFFFFFF : v); };
  return PeekRect{clamp_int(debug_field_int(req, "x", 0)), clamp_int(debug_field_int(req, "y", 0)),
                  (int)debug_field_count(req, "w", 8, 128), (int)debug_field_count(req, "h", 1, 128)};
}

// Room for the rectangle's pixels; false when it cannot be had.
bool pixels_for(const PeekRect& p, std::vector<uint16_t>& px) {
  try {
    px.resize((size_t)p.w * (size_t)p.h);
  } catch (...) {
    return false;
  }
  return true;
}

void rect_members(DebugReply& r, const PeekRect& p) {
  r.i64("x", p.x);
  r.i64("y", p.y);
  r.i64("w", p.w);
  r.i64("h", p.h);
}

}  // namespace

// Row by row from (x, y) through the active back end; outside 1024 x 512 a
// pixel reads 0.
void handle_vram_peek(int id, const char* req) {
  const PeekRect p = peek_rect(req);
  std::vector<uint16_t> px;
  DebugReply r(id, (size_t)p.w * p.h * 4 + 1 + 256);
  if (!pixels_for(p, px) || r.failed()) return send_error(id, "alloc failed");
  for (int j = 0; j < p.h; j++)
    for (int i = 0; i < p.w; i++) {
      const int64_t x = (int64_t)p.x + i, y = (int64_t)p.y + j;
      px[(size_t)j * p.w + i] = x >= 0 && x < GPU_VRAM_WIDTH && y >= 0 && y < GPU_VRAM_HEIGHT
                                    ? (uint16_t)gpu_vram_peek((uint32_t)x, (uint32_t)y)
                                    : 0;
    }
  rect_members(r, p);
  r.hex_halfwords("hex", px.data(), px.size());
  r.send();
}

void handle_gl_fbo_peek(int id, const char* req) {
  const PeekRect p = peek_rect(req);
  std::vector<uint16_t> px;
  DebugReply r(id, (size_t)p.w * p.h * 4 + 1 + 256);
  if (!pixels_for(p, px) || r.failed()) return send_error(id, "alloc failed");
  if (!gl_renderer_fbo_peek(p.x, p.y, p.w, p.h, px.data()))
    return send_error(id, "GL pipeline inactive or rect out of range");
  int dirty = 0, up[5] = {}, pack[5] = {};
  gl_renderer_diag(&dirty, up, pack);
  rect_members(r, p);
  r.i64("gpu_dirty", dirty);
  r.raw(",\"pending\":[%d,%d,%d,%d,%d],\"pack\":[%d,%d,%d,%d,%d]", up[0], up[1], up[2], up[3], up[4], pack[0],
        pack[1], pack[2], pack[3], pack[4]);
  r.hex_halfwords("hex", px.data(), px.size());
  r.send();
}

void handle_gl_vram_diff(int id, const char*) {
  int mismatches = 0, bbox[4] = {1024, 512, -1, -1}, xy[16] = {};
  uint16_t values[16] = {};
  const int result = gl_renderer_vram_diff(&mismatches, bbox, xy, values);
  if (result <= 0) return send_error(id, "GL pipeline inactive");
  int dirty = 0;
  gl_renderer_diag(&dirty, nullptr, nullptr);
  DebugReply r(id);
  r.u64("mismatches", (unsigned)mismatches);
  r.raw(",\"bbox\":[%d,%d,%d,%d]", bbox[0], bbox[1], bbox[2], bbox[3]);
  r.i64("gpu_dirty", dirty);
  r.open_list("samples_xy_fbo_cpu");
  for (int i = 0; i < result - 1 && i < 8; i++)
    r.item("[%d,%d,\"0x%04X\",\"0x%04X\"]", xy[2 * i], xy[2 * i + 1], values[2 * i], values[2 * i + 1]);
  r.send();
}

// ==========================================================================
// [RINGS]
// ==========================================================================

namespace {

// A listing starts at sequence max(0, total - n) and goes forward; a record
// that has fallen out of its ring is skipped without a gap marker.
uint64_t first_of(uint64_t total, int64_t n) { return total > (uint64_t)n ? total - (uint64_t)n : 0; }

const char* name_of(const char* const* names, unsigned count, unsigned index) {
  return index < count ? names[index] : "?";
}

}  // namespace

void handle_gl_coh_ring(int id, const char* req) {
  static const char* const kKinds[] = {"?",    "flush",  "fill",    "copy_src", "copy", "draw",
                                       "pack", "ensure", "present", "upload",   "peek", "diff"};
  const int64_t n = debug_field_count(req, "n", 200, 8192);
  const int64_t frame_min = debug_field_int(req, "frame_min", -1);
  const uint64_t total = gl_renderer_coh_total();
  DebugReply r(id, (size_t)n * 64 + 64);
  if (r.failed()) return send_error(id, "alloc failed");
  r.u64("total", total);
  r.open_list("events", (size_t)n * 64 - 64);
  for (uint64_t seq = first_of(total, n); seq < total; seq++) {
    GlCohRecord c;
    if (!gl_renderer_coh_get(seq, &c)) continue;
    if (frame_min >= 0 && c.frame < (uint64_t)frame_min) continue;
    if (!r.item("[%llu,%u,\"%s\",%d,%d,%d,%d]", (unsigned long long)seq, c.frame,
                name_of(kKinds, 12, c.kind == 0 ? 12 : c.kind), c.x1, c.y1, c.x2, c.y2))
      break;
  }
  r.send();
}

void handle_gl_present_ring(int id, const char* req) {
  static const char* const kPaths[] = {"vram", "wide", "cpu", "blank", "interp"};
  const int64_t n = debug_field_count(req, "n", 300, 4096);
  const uint64_t total = gl_renderer_pres_total();
  DebugReply r(id, (size_t)n * 112 + 96);
  if (r.failed()) return send_error(id, "alloc failed");
  r.u64("total", total);
  r.u64("now_ms", gl_renderer_pres_now_ms());
  r.open_list("events", (size_t)n * 112 - 64);
  for (uint64_t seq = first_of(total, n); seq < total; seq++) {
    GlPresRecord p;
    if (!gl_renderer_pres_get(seq, &p)) continue;
    if (!r.item("[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]",
                (unsigned long long)seq, p.frame, name_of(kPaths, 5, p.path), p.time_ms, p.src_x, p.src_y, p.src_w,
                p.src_h, p.dst_x, p.dst_y, p.dst_w, p.dst_h, p.probe_r, p.probe_g, p.probe_b, p.gl_error, p.target_r,
                p.target_g, p.target_b, p.target_valid))
      break;
  }
  r.send();
}

void handle_present_ring(int id, const char* req) {
  static const char* const kPaths[] = {"blank", "native43", "wide", "canonical"};
  const DiagHostServices* host = diag_host();
  const int64_t n = debug_field_count(req, "n", 300, 4096);
  const uint64_t total = host->present_ring_total ? host->present_ring_total() : 0;
  DebugReply r(id, (size_t)n * 112 + 96);
  if (r.failed()) return send_error(id, "alloc failed");
  r.u64("total", total);
  r.open_list("events", (size_t)n * 112 - 32);
  for (uint64_t seq = first_of(total, n); seq < total && host->present_ring_get; seq++) {
    DiagPresentRecord p;
    if (!host->present_ring_get(seq, &p)) continue;
    if (!r.item("[%llu,%u,\"%s\",%u,%u,%u,%u,%u,%u,%ld,%u,%u,%u]", (unsigned long long)seq, p.frame,
                name_of(kPaths, 4, p.path), p.present_w, p.display_w, p.display_h, p.game_mode, p.native43, p.flag,
                (long)p.frames_since_tag, p.extra_w, p.gte_verts, p.ovh_prims))
      break;
  }
  r.send();
}

// ==========================================================================
// [PRESENTER]
// ==========================================================================

// The presenter's frame-timing aggregate keeps no samples in this system
// (no timer queries are made, and its record has no fields to average), so
// the command always answers its error text.
void handle_frame_perf(int id, const char*) {
  uint64_t all[18];
  if (gl_renderer_perf_aggregate(-1, all) < 1)
    return send_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
  send_error(id, "frame_perf samples cannot be read in this build");
}

void handle_gl_ws_ablate(int id, const char* req) {
  const int64_t mode = debug_field_int(req, "mode", -1);
  if (mode >= 0) gl_renderer_set_ws_ablate(mode > 3 ? 0 : (int)mode);
  DebugReply r(id);
  r.i64("mode", gl_renderer_get_ws_ablate());
  r.send();
}

void handle_gl_wide_fast(int id, const char* req) {
  const int64_t on = debug_field_int(req, "on", -1);
  if (on >= 0) gl_renderer_set_wide_fast(on != 0);
  DebugReply r(id);
  r.i64("on", gl_renderer_get_wide_fast());
  r.send();
}

void handle_gl_interp(int id, const char*) {
  int enabled = 0, suspended = 0, history = 0;
  double host_hz = 0, target_hz = 0;
  uint64_t swaps = 0;
  gl_renderer_interpolation_diag(&enabled, &suspended, &history, &host_hz, &target_hz, &swaps);
  DebugReply r(id);
  r.i64("enabled", enabled);
  r.i64("suspended", suspended);
  r.i64("history", history);
  r.real("host_hz", host_hz, 3);
  r.real("target_hz", target_hz, 3);
  r.u64("swaps", swaps);
  r.send();
}

// Pure rules of the OpenGL drawing back end, kept apart from GL so tests check
// them as tables: texel limits of triangles and rectangles, the semi key and
// early-flush reasons of the textured batch, and how a VRAM copy is split
// where it wraps and banded where the software copy's row order matters.
#include <algorithm>
#include <cstdint>

#include "gl_internal.h"

namespace gl_core {

namespace {

// Limits of one axis: different 256-texel blocks open the whole range.
void store_axis(int lo, int hi, int* out_lo, int* out_hi) {
  if ((lo & ~255) != (hi & ~255)) {
    *out_lo = 0;
    *out_hi = 255;
  } else {
    *out_lo = lo & 255;
    *out_hi = hi & 255;
  }
}

// Gradient of one attribute along the one screen axis it follows, signed as
// seen from a counter-clockwise triangle; 0 when it follows both or neither.
int64_t axis_gradient(const int xs[3], const int ys[3], const int a[3], int64_t n) {
  if (n == 0) return 0;
  const int64_t along_x = int64_t{a[0]} * (ys[1] - ys[2]) + int64_t{a[1]} * (ys[2] - ys[0]) +
                          int64_t{a[2]} * (ys[0] - ys[1]);
  const int64_t along_y = int64_t{a[0]} * (xs[2] - xs[1]) + int64_t{a[1]} * (xs[0] - xs[2]) +
                          int64_t{a[2]} * (xs[1] - xs[0]);
  int64_t g = 0;
  if (along_x == 0) g = along_y;
  else if (along_y == 0) g = along_x;
  return n < 0 ? -g : g;
}

void tri_axis(const int a[3], int64_t g, int* out_lo, int* out_hi) {
  int hi = std::max({a[0], a[1], a[2]});
  int lo = std::min({a[0], a[1], a[2]});
  if (g > 0 && hi > lo) hi -= 1;
  if (g < 0 && hi > lo) lo += 1;
  store_axis(lo, hi, out_lo, out_hi);
}

void rect_axis(int a, int b, int* out_lo, int* out_hi) {
  const int hi = std::max(a, b) - (b > a ? 1 : 0);
  int lo = std::min(a, b);
  if (b < a && lo < hi) lo += 1;
  store_axis(lo, hi, out_lo, out_hi);
}

}  // namespace

TexLimits tri_tex_limits(const int xs[3], const int ys[3], const int us[3], const int vs[3]) {
  const int64_t n = (int64_t{xs[1]} - xs[0]) * (ys[2] - ys[0]) -
                    (int64_t{xs[2]} - xs[0]) * (ys[1] - ys[0]);
  const int64_t gu = axis_gradient(xs, ys, us, n);
  const int64_t gv = axis_gradient(xs, ys, vs, n);
  TexLimits t{};
  tri_axis(us, gu, &t.u_min, &t.u_max);
  tri_axis(vs, gv, &t.v_min, &t.v_max);
  t.shift_u = gu < 0;
  t.shift_v = gv < 0;
  return t;
}

TexLimits rect_tex_limits(int u0, int v0, int u1, int v1) {
  TexLimits t{};
  rect_axis(u0, u1, &t.u_min, &t.u_max);
  rect_axis(v0, v1, &t.v_min, &t.v_max);
  t.shift_u = u1 < u0;
  t.shift_v = v1 < v0;
  return t;
}

int tex_semi_key(int semi_mode, bool mask_check) {
  if (semi_mode < 0) return -1;
  return (mask_check || semi_mode == 2) ? semi_mode : 4;
}

int tex_batch_flush_reason(const TexBatchKey& batch, int count, const TexBatchKey& prim,
                           bool prim_semi, bool prim_overlaps) {
  if (count > 0) {
    if (prim_semi && (prim.semi != batch.semi || (prim.semi != 4 && prim_overlaps))) return kFlushSemiPrim;
    if (prim.semi != batch.semi) return kFlushSemiKey;
    if (prim.mask_set != batch.mask_set) return kFlushMaskSet;
    if (prim.filter != batch.filter) return kFlushFilter;
    if (prim.gate != batch.gate) return kFlushGate;
    for (int i = 0; i < 4; ++i)
      if (prim.twin[i] != batch.twin[i]) return kFlushWindow;
  }
  if (count >= kBatchFullAt) return kFlushFull;
  return kFlushNone;
}

bool semi_bounds_meet(const SemiBoundsList& list, const Bounds& p) {
  if (list.count >= kSemiBounds) return true;
  for (int i = 0; i < list.count; ++i) {
    const Bounds& b = list.b[i];
    if (p.x1 <= b.x2 && b.x1 <= p.x2 && p.y1 <= b.y2 && b.y1 <= p.y2) return true;
  }
  return false;
}

// ---- Copy split --------------------------------------------------------------------

namespace {

// Offsets into [0, len) at which either start wraps at the edge (sorted, with
// 0 and len as the ends); up to three segments.
int wrap_cuts(int a, int b, int len, int edge, int cuts[4]) {
  int n = 0;
  cuts[n++] = 0;
  int ca = edge - a, cb = edge - b;
  if (ca > cb) std::swap(ca, cb);
  if (ca > 0 && ca < len) cuts[n++] = ca;
  if (cb > 0 && cb < len && cb != ca) cuts[n++] = cb;
  cuts[n++] = len;
  return n;
}

}  // namespace

int copy_split(int sx, int sy, int dx, int dy, int w, int h, CopyPiece out[9]) {
  if (w < 1 || h < 1) return 0;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  sx &= 1023;
  dx &= 1023;
  sy &= 511;
  dy &= 511;
  int cx[4], cy[4];
  const int nx = wrap_cuts(sx, dx, w, 1024, cx);
  const int ny = wrap_cuts(sy, dy, h, 512, cy);
  int count = 0;
  for (int j = 0; j + 1 < ny; ++j) {
    for (int i = 0; i + 1 < nx; ++i) {
      CopyPiece& p = out[count++];
      p.sx = (sx + cx[i]) & 1023;
      p.dx = (dx + cx[i]) & 1023;
      p.sy = (sy + cy[j]) & 511;
      p.dy = (dy + cy[j]) & 511;
      p.w = cx[i + 1] - cx[i];
      p.h = cy[j + 1] - cy[j];
    }
  }
  return count;
}

int copy_band_rows(int sx, int sy, int dx, int dy, int w, int h) {
  if (w < 1 || h < 1) return 0;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  // Row r reads source row sy + r, which row r - e of the copy wrote when
  // 0 < e <= r; those rows share columns only when the column ranges meet.
  const int e = (dy - sy) & 511;
  const bool columns_meet = ((dx - sx) & 1023) < w || ((sx - dx) & 1023) < w;
  if (e == 0 || e >= h || !columns_meet) return h;
  return e;
}

}  // namespace gl_core

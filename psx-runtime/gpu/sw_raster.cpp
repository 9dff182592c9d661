// Software rasteriser: triangles and rectangles into a RasterTarget through the
// pixel write rule, with texel fetch (4, 8, 15 bits, CLUT, window), the bilinear
// filter and its texel limits; called by the drawing slots (sw_draw.cpp).
// Built with -ffp-contract=off: attribute interpolation rounds every float
// multiplication and addition separately, never as a fused multiply-add.
//
// [SECTION] Constants
// [SECTION] Pixel write rule
// [SECTION] Texel fetch and filter
// [SECTION] Texel limits
// [SECTION] Triangles
// [SECTION] Rectangles
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "sw_internal.h"

namespace sw_core {

namespace {

// ---- [SECTION] Constants ---------------------------------------------------------

// Channel t (0..31) modulated by factor m (0..31): t*m/16, saturated at 31.
constexpr std::array<std::array<uint8_t, 32>, 32> kModulate = [] {
  std::array<std::array<uint8_t, 32>, 32> table{};
  for (int m = 0; m < 32; ++m) {
    for (int t = 0; t < 32; ++t) {
      table[m][t] = static_cast<uint8_t>(t * m > 495 ? 31 : (t * m) >> 4);
    }
  }
  return table;
}();

// Edge positions start 2048/2^32 pixel below the next integer, so an edge
// exactly on a pixel's left-top corner covers it (rounding up with 2^-21 slack).
constexpr int64_t kEdgeRoundUp = 0xFFFFF800LL;
constexpr float kPerspectiveMinQ = 1e-12f;

// Float to int toward zero; values no primitive can produce give 0 rather than
// an undefined conversion.
inline int trunc_to_int(float f) {
  return (f > -1073741824.0f && f < 1073741824.0f) ? static_cast<int>(f) : 0;
}

inline int clamp31(int c) { return c < 0 ? 0 : (c > 31 ? 31 : c); }

// Interpolation parameters k/n as float divisions, for every n up to 64 and
// k below n: small spans and edges read them instead of dividing per pixel.
// The values are the divisions themselves, so the results are identical.
constexpr int kRatioMax = 64;

struct RatioTable {
  float value[kRatioMax * (kRatioMax + 1) / 2];
  const float* rows[kRatioMax + 1];  // row of n, or null for n 0
  RatioTable() {
    rows[0] = nullptr;
    for (int n = 1; n <= kRatioMax; ++n) {
      rows[n] = value + n * (n - 1) / 2;
      for (int k = 0; k < n; ++k)
        value[n * (n - 1) / 2 + k] = static_cast<float>(k) / static_cast<float>(n);
    }
  }
  // The row k = 0..n-1 of n, or null when n is outside the table.
  const float* row(int n) const {
    return static_cast<unsigned>(n) <= kRatioMax ? rows[n] : nullptr;
  }
};

const RatioTable kRatio;

// k / n; k lies in 0..n-1 whenever n is within the table.
inline float ratio(const float* row, int k, int n) {
  return row ? row[k] : static_cast<float>(k) / static_cast<float>(n);
}

// ---- [SECTION] Pixel write rule ---------------------------------------------------

// What the write rule needs of the state, read once per primitive.
struct WriteCtx {
  int semi;
  int mode;
  bool check;    // pixels with bit 15 set are protected
  uint16_t set;  // 0x8000 when every written pixel gets bit 15
  bool mark;     // VRAM target with dirty-row tracking on
};

inline WriteCtx write_ctx(const RasterTarget& t) {
  return {s_sw.semi_trans_enabled, s_sw.semi_trans_mode, s_sw.mask_check_bit != 0,
          static_cast<uint16_t>(s_sw.mask_set_bit ? 0x8000 : 0),
          t.is_vram && g_psx_vram_dirty_tracking != 0};
}

// The blend rule is written once for both widths: T is int for one pixel and
// I16x8 (below) for eight lanes, so a lane computes what a pixel computes.
template <class T>
inline T lane_min(T a, T b) {
  return a < b ? a : b;
}
template <class T>
inline T lane_max(T a, T b) {
  return a > b ? a : b;
}

// Per 5-bit channel, back = pixel in the target, front = new colour: 0 the
// average, 1 the sum and 2 the difference (both saturated), 3 back plus a
// quarter of front.
template <int kMode, class T>
inline T blend_channel(T b, T f) {
  if (kMode == 0) return (b + f) >> 1;
  if (kMode == 1) return lane_min(T{} + 31, b + f);
  if (kMode == 2) return lane_max(T{}, b - f);
  return lane_min(T{} + 31, b + (f >> 2));
}

// The pixel back (its bit 15 ignored) blended with front channels r, g, b
// (0..31). Bit 15 of the result is clear.
template <int kMode, class T>
inline T blend_color(T back, T r, T g, T b) {
  return blend_channel<kMode>(back & 31, r) | blend_channel<kMode>((back >> 5) & 31, g) << 5 |
         blend_channel<kMode>((back >> 10) & 31, b) << 10;
}

// Inlined into every pixel loop: the mode is the primitive's, so the switch
// is a predicted branch rather than a call per pixel.
template <class T>
[[gnu::always_inline]] inline T blend_color_mode(T back, T r, T g, T b, int mode) {
  switch (mode & 3) {
    case 0:
      return blend_color<0>(back, r, g, b);
    case 1:
      return blend_color<1>(back, r, g, b);
    case 2:
      return blend_color<2>(back, r, g, b);
    default:
      return blend_color<3>(back, r, g, b);
  }
}

[[gnu::always_inline]] inline uint16_t blend(uint16_t back, uint16_t front, int mode) {
  return static_cast<uint16_t>(
      blend_color_mode<int>(back, front & 31, (front >> 5) & 31, (front >> 10) & 31, mode));
}

inline uint16_t modulate(uint16_t texel, int r, int g, int b) {
  return static_cast<uint16_t>(kModulate[r][texel & 31] | kModulate[g][(texel >> 5) & 31] << 5 |
                               kModulate[b][(texel >> 10) & 31] << 10);
}

// Untextured pixel after clipping: mask check, blend, set bit. True when written.
// The pixel underneath is read only when the mask check or blending needs it.
inline bool store_flat(uint16_t* p, uint16_t color, const WriteCtx& c) {
  if (c.check && (*p & 0x8000)) return false;
  uint16_t out = static_cast<uint16_t>(color & 0x7FFF);
  if (c.semi) out = blend(*p, out, c.mode);
  *p = static_cast<uint16_t>(out | c.set);
  return true;
}

// Textured pixel after clipping: transparent texel, mask check, modulation,
// blend (only texels with bit 15), set bit. True when written.
[[gnu::always_inline]] inline bool store_textured(uint16_t* p, uint16_t texel, int r, int g, int b,
                                                  int raw, const WriteCtx& c) {
  if (texel == 0) return false;
  if (c.check && (*p & 0x8000)) return false;
  uint16_t out = raw ? static_cast<uint16_t>(texel & 0x7FFF) : modulate(texel, r, g, b);
  if (c.semi && (texel & 0x8000)) out = blend(*p, out, c.mode);
  *p = static_cast<uint16_t>(out | c.set);
  return true;
}

// ---- Eight textured pixels at once ----
// store_textured on eight neighbouring pixels with 16-bit lanes (SSE2 on
// x86-64): the same integer operations per lane, so the same pixels. The
// eight texels are fetched before any of the eight pixels is written, so a
// primitive whose texture or CLUT may lie under its own pixels keeps the
// one-pixel loop (tex_may_overlap).
using U16x8 = uint16_t __attribute__((vector_size(16)));
using I16x8 = int16_t __attribute__((vector_size(16)));
constexpr int kLanes = 8;

// kModulate per lane: t*m/16 saturated at 31 (t*m > 495 is exactly t*m/16 > 30).
inline I16x8 modulate_lanes(I16x8 t, I16x8 m) { return lane_min((t * m) >> 4, I16x8{} + 31); }

// What store_textured reads of the primitive, as lanes.
struct TexWrite8 {
  I16x8 mr, mg, mb;  // modulation factors (flat primitives: one value in every lane)
  bool raw;
  bool semi;
  int mode;
  bool check;
  uint16_t set;
};

inline TexWrite8 tex_write8(const WriteCtx& c, int r, int g, int b, int raw) {
  return {I16x8{} + static_cast<int16_t>(r), I16x8{} + static_cast<int16_t>(g),
          I16x8{} + static_cast<int16_t>(b), raw != 0, c.semi != 0, c.mode & 3, c.check, c.set};
}

// Whether every lane of a comparison mask is set.
inline bool every_lane(I16x8 mask) {
  uint64_t halves[2];
  __builtin_memcpy(halves, &mask, sizeof halves);
  return (halves[0] & halves[1]) == ~uint64_t{0};
}

// p[0..7] = out, except the lanes set in keep, which keep the pixels du read there.
inline void store_lanes(uint16_t* p, U16x8 du, I16x8 out, I16x8 keep) {
  const I16x8 res = (reinterpret_cast<I16x8>(du) & keep) | (out & ~keep);
  __builtin_memcpy(p, &res, sizeof res);
}

// store_textured on p[0..7] with texels tex[0..7]. True when any was written.
[[gnu::always_inline]] inline bool store_textured8(uint16_t* p, const uint16_t* tex,
                                                   const TexWrite8& c) {
  U16x8 tu, du;
  __builtin_memcpy(&tu, tex, sizeof tu);
  __builtin_memcpy(&du, p, sizeof du);
  I16x8 keep = reinterpret_cast<I16x8>(tu == 0);
  if (c.check) keep |= reinterpret_cast<I16x8>((du & 0x8000) != 0);
  if (every_lane(keep)) return false;
  // Channels of the texel; the shifts are on unsigned lanes, so bit 15 never spreads.
  I16x8 r = reinterpret_cast<I16x8>(tu & 31);
  I16x8 g = reinterpret_cast<I16x8>((tu >> 5) & 31);
  I16x8 b = reinterpret_cast<I16x8>((tu >> 10) & 31);
  if (!c.raw) {
    r = modulate_lanes(r, c.mr);
    g = modulate_lanes(g, c.mg);
    b = modulate_lanes(b, c.mb);
  }
  I16x8 out = r | g << 5 | b << 10;
  if (c.semi) {
    const I16x8 blended = blend_color_mode(reinterpret_cast<I16x8>(du), r, g, b, c.mode);
    const I16x8 take = reinterpret_cast<I16x8>((tu & 0x8000) != 0);
    out = (blended & take) | (out & ~take);
  }
  store_lanes(p, du, out | static_cast<int16_t>(c.set), keep);
  return true;
}

// store_flat on p[0..7] with the colours of the lanes of color. True when
// any was written (every pixel, unless the mask check protects it).
[[gnu::always_inline]] inline bool store_flat8(uint16_t* p, U16x8 color, const WriteCtx& c) {
  U16x8 du;
  __builtin_memcpy(&du, p, sizeof du);
  I16x8 keep{};
  if (c.check) {
    keep = reinterpret_cast<I16x8>((du & 0x8000) != 0);
    if (every_lane(keep)) return false;
  }
  I16x8 out = reinterpret_cast<I16x8>(color & 0x7FFF);
  if (c.semi) {
    const I16x8 r = out & 31, g = (out >> 5) & 31, b = (out >> 10) & 31;
    out = blend_color_mode(reinterpret_cast<I16x8>(du), r, g, b, c.mode);
  }
  store_lanes(p, du, out | static_cast<int16_t>(c.set), keep);
  return true;
}

// Span parameters k/width for k = k0..k0+3 as float lanes: the span's ratio
// row when there is one (k0+3 within it), else the same divisions.
using F32x4 = float __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));

inline F32x4 span_ratios4(const float* span, int k0, int width) {
  if (span) {
    F32x4 s;
    __builtin_memcpy(&s, span + k0, sizeof s);
    return s;
  }
  return __builtin_convertvector(I32x4{0, 1, 2, 3} + k0, F32x4) / static_cast<float>(width);
}

inline I32x4 clamp31_lanes(I32x4 c) {
  c = c < 0 ? I32x4{} : c;
  return c > 31 ? I32x4{} + 31 : c;
}

inline bool inside(const RasterTarget& t, int x, int y) {
  return x >= 0 && y >= 0 && x < t.width && y < t.height && x >= t.clip_x1 && x <= t.clip_x2 &&
         y >= t.clip_y1 && y <= t.clip_y2;
}

inline uint16_t* target_row(const RasterTarget& t, int y) {
  return t.pixels + static_cast<std::ptrdiff_t>(y) * t.width;
}

inline void mark(const WriteCtx& c, int y) {
  if (c.mark) gpu_vram_dirty_mark_row_impl(static_cast<uint32_t>(y));
}

// Rows and columns of a target a primitive may touch: the clip rectangle
// limited to the target's size. Empty when first > last.
struct ClipBox {
  int x1, y1, x2, y2;
};

inline ClipBox clip_box(const RasterTarget& t) {
  return {std::max(t.clip_x1, 0), std::max(t.clip_y1, 0), std::min(t.clip_x2, t.width - 1),
          std::min(t.clip_y2, t.height - 1)};
}

// ---- [SECTION] Texel fetch and filter ---------------------------------------------

enum TexDepth { kDepth4 = 0, kDepth8 = 1, kDepth15 = 2 };

// Texture page, CLUT and window of one primitive, resolved once.
struct TexCtx {
  const uint16_t* vram;
  int page_x, page_y;
  int depth;
  const uint16_t* clut_row;
  int clut_x;
  int and_u, or_u, and_v, or_v;  // texture window
  bool window;
  bool filter;
  int lim[4];  // u low, v low, u high, v high (applied only without a window)
};

TexCtx tex_ctx(const TexSource& tex) {
  TexCtx c;
  c.vram = s_sw.vram;
  c.page_x = (tex.page & 15) * 64;
  c.page_y = ((tex.page >> 4) & 1) * 256;
  const int depth_bits = (tex.page >> 7) & 3;
  c.depth = depth_bits >= 2 ? kDepth15 : depth_bits;
  c.clut_row = s_sw.vram + static_cast<std::ptrdiff_t>(tex.clut_y & 511) * 1024;
  c.clut_x = tex.clut_x;
  c.and_u = ~(s_sw.tw_mask_x * 8);
  c.or_u = (s_sw.tw_off_x & s_sw.tw_mask_x) * 8;
  c.and_v = ~(s_sw.tw_mask_y * 8);
  c.or_v = (s_sw.tw_off_y & s_sw.tw_mask_y) * 8;
  c.window = s_sw.tw_mask_x != 0 || s_sw.tw_mask_y != 0;
  c.filter = s_sw.texture_filter != 0;
  for (int i = 0; i < 4; ++i) c.lim[i] = s_sw.uv_lim[i];
  return c;
}

// The texel at (u, v), both 0..255, through window, page and CLUT, for a
// depth known at compile time (the drawing loops) or read from the context.
template <int kDepth, bool kWindow = true>
inline uint16_t fetch_depth(const TexCtx& c, int u, int v) {
  if (kWindow) {
    u = (u & c.and_u) | c.or_u;
    v = (v & c.and_v) | c.or_v;
  }
  const uint16_t* row = c.vram + static_cast<std::ptrdiff_t>((c.page_y + v) & 511) * 1024;
  if (kDepth == kDepth15) return row[(c.page_x + u) & 1023];
  int index;
  if (kDepth == kDepth8) {
    index = (row[(c.page_x + (u >> 1)) & 1023] >> ((u & 1) * 8)) & 255;
  } else {
    index = (row[(c.page_x + (u >> 2)) & 1023] >> ((u & 3) * 4)) & 15;
  }
  return c.clut_row[(c.clut_x + index) & 1023];
}

// Whether every texel and CLUT entry of the page lies inside VRAM without
// wrapping, so that fetch_direct may index from the page origin.
template <int kDepth>
inline bool page_is_direct(const TexCtx& c) {
  constexpr int kColumns = kDepth == kDepth15 ? 256 : (kDepth == kDepth8 ? 128 : 64);
  constexpr int kEntries = kDepth == kDepth8 ? 256 : 16;
  return c.page_x + kColumns <= 1024 &&
         (kDepth == kDepth15 || (c.clut_x >= 0 && c.clut_x + kEntries <= 1024));
}

// fetch_depth without window, for a page that page_is_direct accepts: the
// same texel, with no wrapping to apply (u and v are 0..255).
template <int kDepth>
inline uint16_t fetch_direct(const uint16_t* page, const uint16_t* clut, int u, int v) {
  const uint16_t* row = page + static_cast<std::ptrdiff_t>(v) * 1024;
  if (kDepth == kDepth15) return row[u];
  if (kDepth == kDepth8) return clut[(row[u >> 1] >> ((u & 1) * 8)) & 255];
  return clut[(row[u >> 2] >> ((u & 3) * 4)) & 15];
}

// Whether a direct page's texels or its CLUT may lie inside the target box
// x1..x2, y1..y2 (inclusive): only when the target is VRAM itself.
template <int kDepth>
bool tex_may_overlap(const RasterTarget& t, const TexCtx& c, int x1, int y1, int x2, int y2) {
  if (t.pixels != c.vram) return false;
  constexpr int kColumns = kDepth == kDepth15 ? 256 : (kDepth == kDepth8 ? 128 : 64);
  constexpr int kEntries = kDepth == kDepth8 ? 256 : 16;
  auto meets = [&](int ax1, int ay1, int ax2, int ay2) {
    return ax1 <= x2 && x1 <= ax2 && ay1 <= y2 && y1 <= ay2;
  };
  if (meets(c.page_x, c.page_y, c.page_x + kColumns - 1, c.page_y + 255)) return true;
  const int clut_y = static_cast<int>((c.clut_row - c.vram) / 1024);
  return kDepth != kDepth15 && meets(c.clut_x, clut_y, c.clut_x + kEntries - 1, clut_y);
}

// The page origin and the palette start fetch_direct indexes from.
struct TexPointers {
  const uint16_t* page;
  const uint16_t* clut;
};
template <int kDepth>
inline TexPointers tex_pointers(const TexCtx& c) {
  return {c.vram + static_cast<std::ptrdiff_t>(c.page_y) * 1024 + c.page_x,
          c.clut_row + (kDepth != kDepth15 ? c.clut_x : 0)};
}

inline uint16_t fetch(const TexCtx& c, int u, int v) {
  if (c.depth == kDepth15) return fetch_depth<kDepth15>(c, u, v);
  if (c.depth == kDepth8) return fetch_depth<kDepth8>(c, u, v);
  return fetch_depth<kDepth4>(c, u, v);
}

inline int clamp_lim(int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Four-texel filter around (u, v): weights in 1/256 texel toward the nearer
// neighbours; transparent neighbours drop out, a transparent base texel makes
// the result transparent. Bit 15 follows the heavier half of the weight.
uint16_t fetch_bilinear(const TexCtx& c, float u, float v) {
  const float fbu = std::floor(u);
  const float fbv = std::floor(v);
  const int fu = trunc_to_int((u - fbu) * 256.0f);
  const int fv = trunc_to_int((v - fbv) * 256.0f);
  int bu = trunc_to_int(fbu) & 255;
  int bv = trunc_to_int(fbv) & 255;
  if (!c.window) {
    bu = clamp_lim(bu, c.lim[0], c.lim[2]);
    bv = clamp_lim(bv, c.lim[1], c.lim[3]);
  }
  // Neighbours on the side of the sample point, from the clamped base.
  int nu = (fu < 128 ? bu - 1 : bu + 1) & 255;
  int nv = (fv < 128 ? bv - 1 : bv + 1) & 255;
  if (!c.window) {
    nu = clamp_lim(nu, c.lim[0], c.lim[2]);
    nv = clamp_lim(nv, c.lim[1], c.lim[3]);
  }
  const uint16_t base = fetch(c, bu, bv);
  if (base == 0) return 0;
  const uint16_t texel[4] = {base, fetch(c, nu, bv), fetch(c, bu, nv), fetch(c, nu, nv)};
  const int wx = std::min(std::abs(fu - 128), 128);
  const int wy = std::min(std::abs(fv - 128), 128);
  const int weight[4] = {(256 - wx) * (256 - wy), wx * (256 - wy), (256 - wx) * wy, wx * wy};
  int total = 0, masked = 0, r = 0, g = 0, b = 0;
  for (int i = 0; i < 4; ++i) {
    if (texel[i] == 0) continue;
    const int w = weight[i];
    total += w;
    if (texel[i] & 0x8000) masked += w;
    r += w * (texel[i] & 31);
    g += w * ((texel[i] >> 5) & 31);
    b += w * ((texel[i] >> 10) & 31);
  }
  // total > 0: the base weight is at least 128*128.
  return static_cast<uint16_t>((r / total) | (g / total) << 5 | (b / total) << 10 |
                               (2 * masked >= total ? 0x8000 : 0));
}

// Sampling offset of the filter: half a target pixel in texels, less 1/64.
inline float filter_offset(int scale) { return 0.5f / static_cast<float>(scale) - 1.0f / 64.0f; }

// A texel at interpolated (u, v): nearest (truncated; callers guarantee the
// values lie within the vertices' 0..255 range) or filtered at (u + d, v + d).
template <int kDepth>
inline uint16_t sample(const TexCtx& c, float u, float v, float d) {
  if (c.filter) return fetch_bilinear(c, u + d, v + d);
  return fetch_depth<kDepth>(c, static_cast<int>(u) & 255, static_cast<int>(v) & 255);
}

// ---- [SECTION] Texel limits -------------------------------------------------------

// Limits of one axis from its low and high texel, wrapped ranges opening fully.
void store_limits(int lo, int hi, int* out_lo, int* out_hi) {
  if ((lo & ~255) != (hi & ~255)) {
    *out_lo = 0;
    *out_hi = 255;
  } else {
    *out_lo = lo & 255;
    *out_hi = hi & 255;
  }
}

void range_limits(int a, int b, int* out_lo, int* out_hi) {
  const int hi = std::max(a, b) - (b > a ? 1 : 0);
  const int lo = std::min(a, b) + (b < a && std::min(a, b) < hi ? 1 : 0);
  store_limits(lo, hi, out_lo, out_hi);
}

// One axis of a triangle: direction of the coordinate across the screen (0
// when the texture is not axis-aligned), then the vertex range trimmed by a
// texel on the side the coordinate runs toward.
void tri_axis_limits(const Vertex v[3], int64_t area, const int c[3], int* out_lo, int* out_hi) {
  int dir = 0;
  if (area != 0) {
    const int64_t dx1 = v[1].x - v[0].x, dx2 = v[2].x - v[0].x;
    const int64_t dy1 = v[1].y - v[0].y, dy2 = v[2].y - v[0].y;
    const int64_t dc1 = c[1] - c[0], dc2 = c[2] - c[0];
    const int64_t ddx = dc1 * dy2 - dc2 * dy1;
    const int64_t ddy = dc2 * dx1 - dc1 * dx2;
    int64_t d = 0;
    if (ddx == 0) {
      d = ddy;
    } else if (ddy == 0) {
      d = ddx;
    }
    if (area < 0) d = -d;
    dir = d > 0 ? 1 : (d < 0 ? -1 : 0);
  }
  const int cmin = std::min({c[0], c[1], c[2]});
  const int cmax = std::max({c[0], c[1], c[2]});
  const int hi = (dir > 0 && cmin < cmax) ? cmax - 1 : cmax;
  const int lo = (dir < 0 && cmin < hi) ? cmin + 1 : cmin;
  store_limits(lo, hi, out_lo, out_hi);
}

// ---- [SECTION] Triangles ----------------------------------------------------------

// One edge between two vertices sorted by y: its fixed-point x (the high 32
// bits of base + slope*(y - ya) on row y) and the data to interpolate along it.
struct Edge {
  int64_t base;   // xa * 2^32 + round-up
  int64_t slope;  // x step per row, 32.32, rounded away from zero
  int ya;
  int dy;  // 0 for a horizontal edge
  const Vertex* a;
  const Vertex* b;
  int id;               // 0 long, 1 top-middle, 2 middle-bottom
  const float* ratios;  // k/dy for the edge's rows, or null when dy is large

  // Parameter (y - ya)/dy of row y, for the rows the edge spans (ya..ya+dy-1;
  // a horizontal edge never bounds a row).
  [[gnu::always_inline]] float t_at(int y) const { return ratio(ratios, y - ya, dy); }
};

// n / d truncated toward zero, d > 0. A 64-bit division costs tens of cycles
// and every triangle needs up to three, so the quotient comes from a double
// division (exact inputs below 2^52) corrected to the exact integer result.
inline int64_t div_trunc(int64_t n, int64_t d) {
  constexpr int64_t kExact = int64_t{1} << 52;
  if (n >= kExact || n <= -kExact) return n / d;
  int64_t q = static_cast<int64_t>(static_cast<double>(n) / static_cast<double>(d));
  const int64_t r = n - q * d;
  if (n >= 0) {
    if (r < 0)
      q -= 1;
    else if (r >= d)
      q += 1;
  } else {
    if (r > 0)
      q += 1;
    else if (r <= -d)
      q -= 1;
  }
  return q;
}

Edge make_edge(const Vertex* s, int ia, int ib, int id) {
  Edge e;
  e.id = id;
  e.a = &s[ia];
  e.b = &s[ib];
  e.ya = e.a->y;
  e.dy = e.b->y - e.a->y;
  e.ratios = kRatio.row(e.dy);
  e.base = static_cast<int64_t>(e.a->x) * (int64_t{1} << 32) + kEdgeRoundUp;
  e.slope = 0;
  if (e.dy > 0) {
    const int64_t dx = static_cast<int64_t>(e.b->x) - e.a->x;
    const int64_t bias = dx > 0 ? e.dy - 1 : (dx < 0 ? -(e.dy - 1) : 0);
    e.slope = div_trunc(dx * (int64_t{1} << 32) + bias, e.dy);
  }
  return e;
}

// Walks the rows of a triangle, calling row(y, left, right, x_left, x_right,
// x_begin, x_end) for each drawable row: left and right are the edges whose
// positions bound the span, x_begin..x_end (end excluded) the clipped span.
template <class RowFn>
void walk_triangle(const RasterTarget& t, const Vertex in[3], RowFn&& row) {
  Vertex s[3] = {in[0], in[1], in[2]};
  // Stable sort by y; ties keep their order (the spans do not depend on it).
  if (s[1].y < s[0].y) std::swap(s[0], s[1]);
  if (s[2].y < s[1].y) std::swap(s[1], s[2]);
  if (s[1].y < s[0].y) std::swap(s[0], s[1]);
  if (s[2].y == s[0].y) return;
  const Edge long_edge = make_edge(s, 0, 2, 0);
  const Edge top_edge = make_edge(s, 0, 1, 1);
  const Edge bottom_edge = make_edge(s, 1, 2, 2);
  const ClipBox box = clip_box(t);
  const int y_first = std::max(s[0].y, box.y1);
  const int y_last = std::min(s[2].y - 1, box.y2);
  // An edge's x on row y is the high half of base + slope*(y - ya), kept
  // as a running sum.
  int64_t pos_long = long_edge.base + long_edge.slope * (y_first - long_edge.ya);
  int64_t pos_top = top_edge.base + top_edge.slope * (y_first - top_edge.ya);
  int64_t pos_bottom = bottom_edge.base + bottom_edge.slope * (y_first - bottom_edge.ya);
  for (int y = y_first; y <= y_last; ++y, pos_long += long_edge.slope, pos_top += top_edge.slope,
           pos_bottom += bottom_edge.slope) {
    const bool upper = y < s[1].y;
    const Edge& other = upper ? top_edge : bottom_edge;
    const int xa = static_cast<int32_t>(pos_long >> 32);
    const int xb = static_cast<int32_t>((upper ? pos_top : pos_bottom) >> 32);
    const bool long_left = xa <= xb;
    const int xl = long_left ? xa : xb;
    const int xr = long_left ? xb : xa;
    const int x_begin = std::max(xl, box.x1);
    const int x_end = std::min(xr, box.x2 + 1);
    if (x_begin >= x_end) continue;
    row(y, long_left ? long_edge : other, long_left ? other : long_edge, xl, xr, x_begin, x_end);
  }
}

// The texels of eight neighbouring pixels of a span through fetch_direct at
// ((int)(l + s*d) & 255) for u and v, s = k/width for k = k0..k0+7 (from the
// span's ratio row when there is one). The coordinates are float lanes: each
// lane rounds its multiplication and addition as the one-pixel loop does and
// truncates the same way; the page offsets and nibble or byte shifts are
// worked out in the lanes too.
template <int kDepth>
inline void affine_texels8(const float* span, int k0, int width, float lu, float du, float lv,
                           float dv, const uint16_t* page, const uint16_t* clut, uint16_t* texels) {
  constexpr int kPerWord = kDepth == kDepth15 ? 1 : (kDepth == kDepth8 ? 2 : 4);
  constexpr int kWordShift = kDepth == kDepth15 ? 0 : (kDepth == kDepth8 ? 1 : 2);
  constexpr int kBits = 16 / kPerWord;
  for (int h = 0; h < kLanes; h += 4) {
    const F32x4 s = span_ratios4(span, k0 + h, width);
    const I32x4 u = __builtin_convertvector((F32x4{} + lu) + s * du, I32x4) & 255;
    const I32x4 v = __builtin_convertvector((F32x4{} + lv) + s * dv, I32x4) & 255;
    int off[4], shift[4];
    const I32x4 o = (v << 10) + (u >> kWordShift);
    const I32x4 sh = (u & (kPerWord - 1)) * kBits;
    __builtin_memcpy(off, &o, sizeof off);
    __builtin_memcpy(shift, &sh, sizeof shift);
    for (int j = 0; j < 4; ++j) {
      if (kDepth == kDepth15) {
        texels[h + j] = page[off[j]];
      } else {
        texels[h + j] = clut[(page[off[j]] >> shift[j]) & ((1 << kBits) - 1)];
      }
    }
  }
}

// Float attributes of a vertex for the textured triangles: u, v, then u*q,
// v*q and q (perspective), then the three 5-bit modulation channels.
enum { kU, kV, kUQ, kVQ, kQ, kR, kG, kB, kAttrCount };

// The attributes an instance interpolates: u, v; plus u*q, v*q, q; plus colours.
constexpr int attr_count(bool perspective, bool shaded) {
  return shaded ? kAttrCount : (perspective ? kQ + 1 : kV + 1);
}

// The vertex order walk_triangle uses (the same stable sort by y).
void sorted_order(const Vertex in[3], int order[3]) {
  order[0] = 0, order[1] = 1, order[2] = 2;
  if (in[order[1]].y < in[order[0]].y) std::swap(order[0], order[1]);
  if (in[order[2]].y < in[order[1]].y) std::swap(order[1], order[2]);
  if (in[order[1]].y < in[order[0]].y) std::swap(order[0], order[1]);
}

template <bool kPerspective, bool kShaded, int kDepth>
void textured_triangle(const RasterTarget& t, const Vertex v[3], const TexSource& tex, int raw,
                       const float q[3]) {
  constexpr int kN = attr_count(kPerspective, kShaded);
  const WriteCtx wc = write_ctx(t);
  const TexCtx tc = tex_ctx(tex);
  const float d = filter_offset(t.scale);
  // Vertex attributes in sorted order.
  int order[3];
  sorted_order(v, order);
  float attrs[3][kAttrCount];
  for (int k = 0; k < 3; ++k) {
    const Vertex& p = v[order[k]];
    float* a = attrs[k];
    a[kU] = static_cast<float>(p.u);
    a[kV] = static_cast<float>(p.v);
    if (kPerspective) {
      const float w = q[order[k]];
      a[kQ] = w;
      a[kUQ] = a[kU] * w;
      a[kVQ] = a[kV] * w;
    }
    if (kShaded) {
      a[kR] = static_cast<float>((p.color & 0xFF) >> 3);
      a[kG] = static_cast<float>(((p.color >> 8) & 0xFF) >> 3);
      a[kB] = static_cast<float>(((p.color >> 16) & 0xFF) >> 3);
    }
  }
  // Per edge (long, top-middle, middle-bottom): start values and end minus
  // start, so that a row's value is start + t*delta.
  constexpr int kEdgeEnds[3][2] = {{0, 2}, {0, 1}, {1, 2}};
  float start[3][kN], delta[3][kN];
  for (int e = 0; e < 3; ++e) {
    for (int i = 0; i < kN; ++i) {
      start[e][i] = attrs[kEdgeEnds[e][0]][i];
      delta[e][i] = attrs[kEdgeEnds[e][1]][i] - attrs[kEdgeEnds[e][0]][i];
    }
  }
  const int mr = s_sw.mod_r, mg = s_sw.mod_g, mb = s_sw.mod_b;
  // Factors of 16 leave every channel as it is: skip the modulation.
  const int draw_raw = kShaded ? raw : (s_sw.raw_texture || (mr == 16 && mg == 16 && mb == 16));
  const bool plain = !kShaded && draw_raw && !tc.window && !tc.filter && !wc.semi && !wc.check;
  const bool direct = page_is_direct<kDepth>(tc);
  const TexPointers tp = tex_pointers<kDepth>(tc);
  const uint16_t* page = tp.page;
  const uint16_t* clut = direct ? tp.clut : tc.clut_row;
  // Eight pixels at a time for a flat-modulated direct fetch whose texture
  // lies outside the triangle's bounds.
  const bool lanes =
      !kShaded && direct && !tc.window && !tc.filter &&
      !tex_may_overlap<kDepth>(t, tc, std::min({v[0].x, v[1].x, v[2].x}),
                               std::min({v[0].y, v[1].y, v[2].y}), std::max({v[0].x, v[1].x, v[2].x}),
                               std::max({v[0].y, v[1].y, v[2].y}));
  const TexWrite8 w8 = tex_write8(wc, mr, mg, mb, draw_raw);
  // The texel at interpolated (u, v) of a direct page.
  auto direct_texel = [&](float u, float vv) {
    return fetch_direct<kDepth>(page, clut, static_cast<int>(u) & 255, static_cast<int>(vv) & 255);
  };
  walk_triangle(t, v, [&](int y, const Edge& le, const Edge& re, int xl, int xr, int xb, int xe) {
    float l[kN], dr[kN];
    const float tl = le.t_at(y), tr = re.t_at(y);
    for (int i = 0; i < kN; ++i) {
      l[i] = start[le.id][i] + tl * delta[le.id][i];
      const float r = start[re.id][i] + tr * delta[re.id][i];
      dr[i] = r - l[i];  // right minus left, as each pixel's interpolation uses it
    }
    const int width = xr != xl ? xr - xl : 1;
    const float* span = kRatio.row(width);  // x - xl lies in 0..width-1
    // Texture coordinates at span parameter s.
    auto coords = [&](float s, float& u, float& vv) {
      u = l[kU] + s * dr[kU];
      vv = l[kV] + s * dr[kV];
      if constexpr (kPerspective) {
        const float qq = l[kQ] + s * dr[kQ];
        if (qq > kPerspectiveMinQ) {
          u = (l[kUQ] + s * dr[kUQ]) / qq;
          vv = (l[kVQ] + s * dr[kVQ]) / qq;
          // Infinite weights give NaN: sample texel 0 rather than convert it.
          if (!(u > -1e9f && u < 1e9f)) u = 0.0f;
          if (!(vv > -1e9f && vv < 1e9f)) vv = 0.0f;
        }
      }
    };
    // The texels of pixels x..x+n-1, each from its own coordinates.
    auto texels_by_pixel = [&](int x, int n, uint16_t* texels) {
      for (int j = 0; j < n; ++j) {
        float u, vv;
        coords(ratio(span, x + j - xl, width), u, vv);
        texels[j] = direct_texel(u, vv);
      }
    };
    uint16_t* row = target_row(t, y);
    bool wrote = false;
    int x0 = xb;  // pixels from x0 on are left to the one-pixel loops
    if (lanes) {
      for (; x0 + kLanes <= xe; x0 += kLanes) {
        uint16_t texels[kLanes];
        if constexpr (kPerspective) {
          texels_by_pixel(x0, kLanes, texels);
        } else {
          affine_texels8<kDepth>(span, x0 - xl, width, l[kU], dr[kU], l[kV], dr[kV], page, clut,
                                 texels);
        }
        wrote |= store_textured8(&row[x0], texels, w8);
      }
      // The last one to seven pixels as eight, the lanes past the span with
      // transparent texels (written back unchanged), while the eight stay
      // inside the target's row.
      if (x0 < xe && x0 + kLanes <= t.width) {
        uint16_t texels[kLanes] = {};
        texels_by_pixel(x0, xe - x0, texels);
        wrote |= store_textured8(&row[x0], texels, w8);
        x0 = xe;
      }
    }
    if (plain) {
      // The common case: no window, filter, blending, mask test or modulation.
      auto put = [&](int x, float s) {
        float u, vv;
        coords(s, u, vv);
        const int iu = static_cast<int>(u) & 255, iv = static_cast<int>(vv) & 255;
        const uint16_t texel = direct ? fetch_direct<kDepth>(page, clut, iu, iv)
                                      : fetch_depth<kDepth, false>(tc, iu, iv);
        if (texel == 0) return;
        row[x] = static_cast<uint16_t>((texel & 0x7FFF) | wc.set);
        wrote = true;
      };
      if (span) {
        for (int x = x0; x < xe; ++x) put(x, span[x - xl]);
      } else {
        for (int x = x0; x < xe; ++x)
          put(x, static_cast<float>(x - xl) / static_cast<float>(width));
      }
    } else {
      // One loop per way of fetching, chosen once per span.
      auto pixels = [&](auto&& fetch_at) {
        for (int x = x0; x < xe; ++x) {
          const float s = ratio(span, x - xl, width);
          float u, vv;
          coords(s, u, vv);
          int cr = mr, cg = mg, cb = mb;
          if constexpr (kShaded) {
            // Convex combinations of 0..31: the conversions stay in range.
            cr = clamp31(static_cast<int>(l[kR] + s * dr[kR]));
            cg = clamp31(static_cast<int>(l[kG] + s * dr[kG]));
            cb = clamp31(static_cast<int>(l[kB] + s * dr[kB]));
          }
          wrote |= store_textured(&row[x], fetch_at(u, vv), cr, cg, cb, draw_raw, wc);
        }
      };
      if (tc.filter) {
        pixels([&](float u, float vv) { return fetch_bilinear(tc, u + d, vv + d); });
      } else if (direct && !tc.window) {
        pixels(direct_texel);
      } else {
        pixels([&](float u, float vv) { return sample<kDepth>(tc, u, vv, d); });
      }
    }
    if (wrote) mark(wc, y);
  });
}

// One instance per perspective flag and texture depth.
template <bool kShaded>
void textured_triangle_dispatch(const RasterTarget& t, const Vertex v[3], const TexSource& tex,
                                int raw, int perspective, const float q[3]) {
  const int depth_bits = (tex.page >> 7) & 3;
  if (perspective) {
    if (depth_bits >= 2) return textured_triangle<true, kShaded, kDepth15>(t, v, tex, raw, q);
    if (depth_bits == 1) return textured_triangle<true, kShaded, kDepth8>(t, v, tex, raw, q);
    return textured_triangle<true, kShaded, kDepth4>(t, v, tex, raw, q);
  }
  if (depth_bits >= 2) return textured_triangle<false, kShaded, kDepth15>(t, v, tex, raw, q);
  if (depth_bits == 1) return textured_triangle<false, kShaded, kDepth8>(t, v, tex, raw, q);
  return textured_triangle<false, kShaded, kDepth4>(t, v, tex, raw, q);
}

// ---- [SECTION] Rectangles ---------------------------------------------------------

// Rows and columns of a rectangle inside the target's clip box.
struct RectSpan {
  int y_first, y_last, x_first, x_last;
  bool empty() const { return y_first > y_last || x_first > x_last; }
};

RectSpan rect_span(const RasterTarget& t, int x, int y, int w, int h) {
  const ClipBox box = clip_box(t);
  return {std::max(y, box.y1), std::min(y + h - 1, box.y2), std::max(x, box.x1),
          std::min(x + w - 1, box.x2)};
}

// Shared loop of the textured rectangles. col(j) and row(i) give the texture
// coordinate of rectangle column j and row i (int texels, or float sample
// points when filtering); fetch(u, v) the texel. Column coordinates are worked
// out once per block of columns rather than once per pixel.
// lanes(sp) says whether the eight-pixel store may be used for the clipped
// rectangle sp (a direct fetch whose texture lies outside it).
template <class Col, class Row, class Fetch, class Lanes>
void textured_rect(const RasterTarget& t, int x, int y, int w, int h, Col&& col, Row&& row,
                   Fetch&& fetch_uv, Lanes&& lanes) {
  if (w < 1 || h < 1) return;
  const RectSpan sp = rect_span(t, x, y, w, h);
  if (sp.empty()) return;
  const WriteCtx wc = write_ctx(t);
  const int mr = s_sw.mod_r, mg = s_sw.mod_g, mb = s_sw.mod_b;
  const int raw = s_sw.raw_texture || (mr == 16 && mg == 16 && mb == 16);
  const bool by_lanes = lanes(sp);
  const TexWrite8 w8 = tex_write8(wc, mr, mg, mb, raw);
  constexpr int kBlock = 256;
  decltype(col(0)) us[kBlock];
  for (int bx = sp.x_first; bx <= sp.x_last; bx += kBlock) {
    const int n = std::min(kBlock, sp.x_last + 1 - bx);
    for (int k = 0; k < n; ++k) us[k] = col(bx + k - x);
    for (int py = sp.y_first; py <= sp.y_last; ++py) {
      uint16_t* out = target_row(t, py) + bx;
      const auto v = row(py - y);
      bool wrote = false;
      int k = 0;
      if (by_lanes) {
        for (; k + kLanes <= n; k += kLanes) {
          uint16_t texels[kLanes];
          for (int j = 0; j < kLanes; ++j) texels[j] = fetch_uv(us[k + j], v);
          wrote |= store_textured8(&out[k], texels, w8);
        }
      }
      for (; k < n; ++k) {
        wrote |= store_textured(&out[k], fetch_uv(us[k], v), mr, mg, mb, raw, wc);
      }
      if (wrote) mark(wc, py);
    }
  }
}

// The eight-pixel store for a rectangle's direct fetch, or never.
template <int kDepth>
auto rect_lanes(const RasterTarget& t, const TexCtx& tc) {
  return [&t, &tc](const RectSpan& sp) {
    return !tex_may_overlap<kDepth>(t, tc, sp.x_first, sp.y_first, sp.x_last, sp.y_last);
  };
}
inline bool no_lanes(const RectSpan&) { return false; }

template <int kDepth>
void textured_rect_unscaled(const RasterTarget& t, int x, int y, int w, int h, int u, int v,
                            const TexCtx& tc) {
  const int s = std::max(t.scale, 1);
  if (tc.filter) {
    const float d = filter_offset(s);
    textured_rect(
        t, x, y, w, h, [&](int j) { return static_cast<float>(u + j / s) + d; },
        [&](int i) { return static_cast<float>(v + i / s) + d; },
        [&](float fu, float fv) { return fetch_bilinear(tc, fu, fv); }, no_lanes);
  } else if (!tc.window && page_is_direct<kDepth>(tc)) {
    const TexPointers tp = tex_pointers<kDepth>(tc);
    textured_rect(
        t, x, y, w, h, [&](int j) { return (u + j / s) & 255; },
        [&](int i) { return (v + i / s) & 255; },
        [&](int iu, int iv) { return fetch_direct<kDepth>(tp.page, tp.clut, iu, iv); },
        rect_lanes<kDepth>(t, tc));
  } else {
    textured_rect(
        t, x, y, w, h, [&](int j) { return (u + j / s) & 255; },
        [&](int i) { return (v + i / s) & 255; },
        [&](int iu, int iv) { return fetch_depth<kDepth>(tc, iu, iv); }, no_lanes);
  }
}

template <int kDepth>
void textured_rect_scaled(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1,
                          int v1, const TexCtx& tc) {
  if (tc.filter) {
    const float d = filter_offset(std::max(t.scale, 1));
    const float du = static_cast<float>(u1 - u0), dv = static_cast<float>(v1 - v0);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    textured_rect(
        t, x, y, w, h,
        [&](int j) { return static_cast<float>(j) * du / fw + static_cast<float>(u0) + d; },
        [&](int i) { return static_cast<float>(i) * dv / fh + static_cast<float>(v0) + d; },
        [&](float fu, float fv) { return fetch_bilinear(tc, fu, fv); }, no_lanes);
  } else {
    // Divisions truncate toward zero; u1 < u0 mirrors the texture.
    auto col = [&](int j) { return (u0 + j * (u1 - u0) / w) & 255; };
    auto row = [&](int i) { return (v0 + i * (v1 - v0) / h) & 255; };
    if (!tc.window && page_is_direct<kDepth>(tc)) {
      const TexPointers tp = tex_pointers<kDepth>(tc);
      textured_rect(
          t, x, y, w, h, col, row,
          [&](int iu, int iv) { return fetch_direct<kDepth>(tp.page, tp.clut, iu, iv); },
          rect_lanes<kDepth>(t, tc));
    } else {
      textured_rect(
          t, x, y, w, h, col, row, [&](int iu, int iv) { return fetch_depth<kDepth>(tc, iu, iv); },
          no_lanes);
    }
  }
}

}  // namespace

// ---- Texture and colour helpers ------------------------------------------------------

uint16_t blend_pixels(uint16_t back, uint16_t front, int mode) { return blend(back, front, mode); }

int modulate_channel(int t, int m) { return kModulate[m & 31][t & 31]; }

uint16_t texel_fetch(int u, int v, int page, int clut_x, int clut_y) {
  return fetch(tex_ctx({page, clut_x, clut_y}), u & 255, v & 255);
}

uint16_t texel_fetch_bilinear(float u, float v, int page, int clut_x, int clut_y) {
  return fetch_bilinear(tex_ctx({page, clut_x, clut_y}), u, v);
}

void sw_tri_uv_limits(const Vertex v[3]) {
  const int64_t area = (static_cast<int64_t>(v[1].x) - v[0].x) * (v[2].y - v[0].y) -
                       (static_cast<int64_t>(v[2].x) - v[0].x) * (v[1].y - v[0].y);
  const int u[3] = {v[0].u, v[1].u, v[2].u};
  const int w[3] = {v[0].v, v[1].v, v[2].v};
  tri_axis_limits(v, area, u, &s_sw.uv_lim[0], &s_sw.uv_lim[2]);
  tri_axis_limits(v, area, w, &s_sw.uv_lim[1], &s_sw.uv_lim[3]);
}

void sw_rect_uv_limits(int a_u, int b_u, int a_v, int b_v) {
  range_limits(a_u, b_u, &s_sw.uv_lim[0], &s_sw.uv_lim[2]);
  range_limits(a_v, b_v, &s_sw.uv_lim[1], &s_sw.uv_lim[3]);
}

// ---- Pixel writes ----------------------------------------------------------------------

void put_flat(const RasterTarget& t, int x, int y, uint16_t color) {
  if (!inside(t, x, y)) return;
  const WriteCtx wc = write_ctx(t);
  if (store_flat(&target_row(t, y)[x], color, wc)) mark(wc, y);
}

void put_textured(const RasterTarget& t, int x, int y, uint16_t texel, int r, int g, int b,
                  int raw) {
  if (!inside(t, x, y)) return;
  const WriteCtx wc = write_ctx(t);
  if (store_textured(&target_row(t, y)[x], texel, r & 31, g & 31, b & 31, raw, wc)) mark(wc, y);
}

// ---- Rasterising routines ----------------------------------------------------------------

void raster_flat_triangle(const RasterTarget& t, const Vertex v[3], uint16_t color) {
  const WriteCtx wc = write_ctx(t);
  walk_triangle(t, v, [&](int y, const Edge&, const Edge&, int, int, int xb, int xe) {
    uint16_t* row = target_row(t, y);
    bool wrote = false;
    int x = xb;
    for (; x + kLanes <= xe; x += kLanes) wrote |= store_flat8(&row[x], U16x8{} + color, wc);
    for (; x < xe; ++x) wrote |= store_flat(&row[x], color, wc);
    if (wrote) mark(wc, y);
  });
}

void raster_gouraud_triangle(const RasterTarget& t, const Vertex v[3]) {
  const WriteCtx wc = write_ctx(t);
  // Integer channel c of a vertex in sorted order, looked up through the edge.
  auto channel = [](const Vertex* p, int shift) {
    return static_cast<int>((p->color >> shift) & 31);
  };
  walk_triangle(t, v, [&](int y, const Edge& le, const Edge& re, int xl, int xr, int xb, int xe) {
    int cl[3], cr[3];
    const float tl = le.t_at(y), tr = re.t_at(y);
    for (int k = 0; k < 3; ++k) {
      const int sh = 5 * k;
      const int ls = channel(le.a, sh), lf = channel(le.b, sh);
      const int rs = channel(re.a, sh), rf = channel(re.b, sh);
      cl[k] = ls + trunc_to_int(tl * static_cast<float>(lf - ls));
      cr[k] = rs + trunc_to_int(tr * static_cast<float>(rf - rs));
    }
    const int width = xr - xl;
    const float* span = kRatio.row(width);
    uint16_t* row = target_row(t, y);
    bool wrote = false;
    int x = xb;
    // Eight pixels at a time: the same float steps per lane (width >= 1, as
    // every drawn pixel lies in xl..xr-1).
    for (; x + kLanes <= xe; x += kLanes) {
      I32x4 packed[2];
      for (int h = 0; h < 2; ++h) {
        const F32x4 s = span_ratios4(span, x + 4 * h - xl, width);
        I32x4 c = I32x4{};
        for (int k = 0; k < 3; ++k) {
          const I32x4 ch = (I32x4{} + cl[k]) +
                           __builtin_convertvector(s * static_cast<float>(cr[k] - cl[k]), I32x4);
          c |= clamp31_lanes(ch) << (5 * k);
        }
        packed[h] = c;
      }
      // The low halves of the 32-bit lanes (little-endian).
      const U16x8 colors = __builtin_shufflevector(reinterpret_cast<U16x8>(packed[0]),
                                                   reinterpret_cast<U16x8>(packed[1]), 0, 2, 4, 6,
                                                   8, 10, 12, 14);
      wrote |= store_flat8(&row[x], colors, wc);
    }
    for (; x < xe; ++x) {
      int c[3] = {cl[0], cl[1], cl[2]};
      if (width >= 1) {
        const float s = ratio(span, x - xl, width);
        for (int k = 0; k < 3; ++k) {
          // s in 0..1 and a difference of at most 31: the conversion stays in range.
          c[k] = clamp31(cl[k] + static_cast<int>(s * static_cast<float>(cr[k] - cl[k])));
        }
      }
      wrote |= store_flat(&row[x], static_cast<uint16_t>(c[0] | c[1] << 5 | c[2] << 10), wc);
    }
    if (wrote) mark(wc, y);
  });
}

void raster_textured_triangle(const RasterTarget& t, const Vertex v[3], const TexSource& tex,
                              int perspective, const float q[3]) {
  textured_triangle_dispatch<false>(t, v, tex, 0, perspective, q);
}

void raster_shaded_textured_triangle(const RasterTarget& t, const Vertex v[3], const TexSource& tex,
                                     int raw, int perspective, const float q[3]) {
  textured_triangle_dispatch<true>(t, v, tex, raw, perspective, q);
}

void raster_flat_rect(const RasterTarget& t, int x, int y, int w, int h, uint16_t color) {
  if (w < 1 || h < 1) return;
  const RectSpan sp = rect_span(t, x, y, w, h);
  if (sp.empty()) return;
  const WriteCtx wc = write_ctx(t);
  const bool opaque = !wc.semi && !wc.check;
  const uint16_t out = static_cast<uint16_t>((color & 0x7FFF) | wc.set);
  for (int py = sp.y_first; py <= sp.y_last; ++py) {
    uint16_t* row = target_row(t, py);
    if (opaque) {
      fill_pixels(row + sp.x_first, sp.x_last + 1 - sp.x_first, out);
      mark(wc, py);
      continue;
    }
    bool wrote = false;
    int px = sp.x_first;
    for (; px + kLanes <= sp.x_last + 1; px += kLanes)
      wrote |= store_flat8(&row[px], U16x8{} + color, wc);
    for (; px <= sp.x_last; ++px) wrote |= store_flat(&row[px], color, wc);
    if (wrote) mark(wc, py);
  }
}

void raster_textured_rect(const RasterTarget& t, int x, int y, int w, int h, int u, int v,
                          const TexSource& tex) {
  const TexCtx tc = tex_ctx(tex);
  if (tc.depth == kDepth15) return textured_rect_unscaled<kDepth15>(t, x, y, w, h, u, v, tc);
  if (tc.depth == kDepth8) return textured_rect_unscaled<kDepth8>(t, x, y, w, h, u, v, tc);
  textured_rect_unscaled<kDepth4>(t, x, y, w, h, u, v, tc);
}

void raster_textured_rect_scaled(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0,
                                 int u1, int v1, const TexSource& tex) {
  const TexCtx tc = tex_ctx(tex);
  if (tc.depth == kDepth15) {
    return textured_rect_scaled<kDepth15>(t, x, y, w, h, u0, v0, u1, v1, tc);
  }
  if (tc.depth == kDepth8) return textured_rect_scaled<kDepth8>(t, x, y, w, h, u0, v0, u1, v1, tc);
  textured_rect_scaled<kDepth4>(t, x, y, w, h, u0, v0, u1, v1, tc);
}

}  // namespace sw_core

// The OpenGL back end's pure rules, without GL: texel limits of triangles and
// rectangles, the textured batch's semi key and early-flush reasons, upload
// queue merges and its wrap split, and the copy split, which must move pixels
// exactly as the software copy does (checked against it on overlapping and
// wrapping copies).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "psx-runtime/gpu/gl_internal.h"
#include "psx-runtime/gpu/gpu.h"

namespace gl_core {

// Found by argument-dependent lookup from the expectations below.
bool operator==(const Rect& a, const Rect& b) {
  return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// GoogleTest finds this by argument-dependent lookup too, so a failed comparison of rectangle
// lists prints corners instead of raw bytes.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x1 << "," << r.y1 << ")-(" << r.x2 << "," << r.y2 << ")";
}

}  // namespace gl_core

namespace {

using gl_core::CopyPiece;
using gl_core::Rect;
using gl_core::TexBatchKey;
using gl_core::TexLimits;
using gl_core::UpQueue;

// One triangle as three corners, with position and texel arrays sharing an index, then the
// expected limits. Both ends of a limit are inclusive: u_max is the last texel that may be
// sampled.
struct TriLimitCase {
  const char* what;
  int xs[3], ys[3], us[3], vs[3];
  int u_min, u_max, v_min, v_max;
  bool shift_u, shift_v;
};

// Limits follow the texels that pixels reach, not the corner values. With u running 0 to 10 over x
// 0 to 10, the pixels 0..9 read texels 0..9. Mirrored, u = 10 - x gives 10..1, so the range moves
// up by one and shift_u is set. When u changes along both axes, or the triangle has no area, the
// full corner range stays, and a range that crosses a 256-texel block opens to 0..255.
TEST(GlRules, TriangleTexelLimitsAndMirrorShift) {
  const TriLimitCase cases[] = {
      {"u 10 to 0 along x (mirrored)", {0, 10, 0}, {0, 0, 10}, {10, 0, 10}, {0, 0, 10}, 1, 10, 0, 9, true, false},
      {"u 0 to 10 along x", {0, 10, 0}, {0, 0, 10}, {0, 10, 0}, {0, 0, 10}, 0, 9, 0, 9, false, false},
      {"mirrored, clockwise winding", {0, 0, 10}, {0, 10, 0}, {10, 10, 0}, {0, 10, 0}, 1, 10, 0, 9, true, false},
      {"v 10 to 0 along y (mirrored)", {0, 10, 0}, {0, 0, 10}, {0, 10, 0}, {10, 10, 0}, 0, 9, 1, 10, false, true},
      {"u along both axes", {0, 10, 0}, {0, 0, 10}, {0, 10, 10}, {0, 0, 10}, 0, 10, 0, 9, false, false},
      {"u across a 256-texel block", {0, 10, 0}, {0, 0, 10}, {250, 260, 255}, {0, 0, 10}, 0, 255, 0, 9, false, false},
      {"degenerate (no area)", {0, 5, 10}, {0, 5, 10}, {3, 8, 12}, {1, 2, 3}, 3, 12, 1, 3, false, false},
  };
  for (const TriLimitCase& c : cases) {
    const TexLimits t = gl_core::tri_tex_limits(c.xs, c.ys, c.us, c.vs);
    EXPECT_EQ(t.u_min, c.u_min) << c.what;
    EXPECT_EQ(t.u_max, c.u_max) << c.what;
    EXPECT_EQ(t.v_min, c.v_min) << c.what;
    EXPECT_EQ(t.v_max, c.v_max) << c.what;
    EXPECT_EQ(t.shift_u, c.shift_u) << c.what;
    EXPECT_EQ(t.shift_v, c.shift_v) << c.what;
  }
}

TEST(GlRules, RectangleTexelLimits) {
  struct Case {
    int u0, u1;
    // Inclusive limits, unlike u1, which is one past the last texel in a forward run: 0 to 16
    // samples 0..15.
    int lo, hi;
    bool shift;
  } cases[] = {
      {0, 16, 0, 15, false},    // forward: the end texel is not sampled
      {16, 0, 1, 16, true},     // mirrored: one texel further
      {5, 5, 5, 5, false},      // zero width
      {250, 260, 0, 255, false},  // crosses a block
      {1, 0, 1, 1, true},       // one texel mirrored: the one further texel
  };
  for (const Case& c : cases) {
    // The same pair is passed for both axes, so a single row of expectations serves u and v.
    const TexLimits t = gl_core::rect_tex_limits(c.u0, c.u0, c.u1, c.u1);
    EXPECT_EQ(t.u_min, c.lo) << c.u0 << ".." << c.u1;
    EXPECT_EQ(t.u_max, c.hi) << c.u0 << ".." << c.u1;
    EXPECT_EQ(t.v_min, c.lo) << c.u0 << ".." << c.u1;
    EXPECT_EQ(t.shift_u, c.shift) << c.u0 << ".." << c.u1;
    EXPECT_EQ(t.shift_v, c.shift) << c.u0 << ".." << c.u1;
  }
}

// Key -1 means opaque. Modes 0 and 3 share key 4 and can therefore share a batch, while a mode
// that needs separate passes keeps its own number. The second half changes mostly one key field at
// a time against an opaque batch, so the returned reason shows which field was compared.
TEST(GlRules, SemiKeyAndBatchFlushReasons) {
  EXPECT_EQ(gl_core::tex_semi_key(-1, false), -1);
  EXPECT_EQ(gl_core::tex_semi_key(-1, true), -1);
  EXPECT_EQ(gl_core::tex_semi_key(0, false), 4);  // one dual-source pass
  EXPECT_EQ(gl_core::tex_semi_key(3, false), 4);
  EXPECT_EQ(gl_core::tex_semi_key(2, false), 2);  // subtract needs the passes
  EXPECT_EQ(gl_core::tex_semi_key(1, true), 1);   // mask-check needs the passes

  // Fields in order: semi key, set-mask, filter, gate, then the four texture window values.
  const TexBatchKey batch{-1, 0, 0, 0, {0, 0, 0, 0}};
  struct Case {
    const char* what;
    // Vertices already queued. 8187 plus a triangle's three makes 8190 and still joins; 8188 would
    // make 8191 and flushes. At 0 there is nothing to flush, so a differing key is accepted.
    int count;
    TexBatchKey prim;
    bool semi;
    // The first mismatch decides: with set-mask and filter both different, set-mask is reported. A
    // differing semi key gives kFlushSemiPrim when the new primitive is semi-transparent and
    // kFlushSemiKey when it is opaque.
    int reason;
  } cases[] = {
      {"same key joins", 6, batch, false, gl_core::kFlushNone},
      {"semi-transparent primitive", 6, {4, 0, 0, 0, {0, 0, 0, 0}}, true, gl_core::kFlushSemiPrim},
      {"semi key", 6, {2, 0, 0, 0, {0, 0, 0, 0}}, false, gl_core::kFlushSemiKey},
      {"set-mask", 6, {-1, 1, 0, 0, {0, 0, 0, 0}}, false, gl_core::kFlushMaskSet},
      {"filter", 6, {-1, 0, 1, 0, {0, 0, 0, 0}}, false, gl_core::kFlushFilter},
      {"gate", 6, {-1, 0, 0, 1, {0, 0, 0, 0}}, false, gl_core::kFlushGate},
      {"texture window", 6, {-1, 0, 0, 0, {0, 0, 3, 0}}, false, gl_core::kFlushWindow},
      {"set-mask before filter", 6, {-1, 1, 1, 0, {0, 0, 0, 0}}, false, gl_core::kFlushMaskSet},
      {"empty batch takes any key", 0, {-1, 1, 1, 2, {1, 2, 3, 4}}, false, gl_core::kFlushNone},
      {"semi into an empty batch", 0, {4, 0, 0, 0, {0, 0, 0, 0}}, true, gl_core::kFlushNone},
      {"8187 queued: the triangle fits", 8187, batch, false, gl_core::kFlushNone},
      {"8188 queued: full", 8188, batch, false, gl_core::kFlushFull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gl_core::tex_batch_flush_reason(batch, c.count, c.prim, c.semi), c.reason) << c.what;
}

// Key 4 blends in one pass, so overlapping primitives may share a batch. Key 2 takes several
// passes, so its primitives may share one only while they stay apart. Matching semi keys do not
// excuse the other fields: a different set-mask still flushes.
TEST(GlRules, SemiTransparentPrimitivesJoinABatchOfTheirKey) {
  const TexBatchKey one_pass{4, 0, 0, 0, {0, 0, 0, 0}};
  const TexBatchKey subtract{2, 0, 0, 0, {0, 0, 0, 0}};
  struct Case {
    const char* what;
    TexBatchKey batch, prim;
    bool overlaps;
    int reason;
  } cases[] = {
      {"one pass joins, overlapping or not", one_pass, one_pass, true, gl_core::kFlushNone},
      {"two passes join when apart", subtract, subtract, false, gl_core::kFlushNone},
      {"two passes flush when they meet", subtract, subtract, true, gl_core::kFlushSemiPrim},
      {"another semi key", one_pass, subtract, false, gl_core::kFlushSemiPrim},
      {"same semi key, other set-mask", one_pass, {4, 1, 0, 0, {0, 0, 0, 0}}, false, gl_core::kFlushMaskSet},
      {"opaque after semi", one_pass, {-1, 0, 0, 0, {0, 0, 0, 0}}, false, gl_core::kFlushSemiKey},
  };
  // The count stays at 6, so neither the empty-batch nor the full-batch rule can hide the reason
  // under test. The semi flag is derived from the key, which is negative for opaque primitives.
  for (const Case& c : cases)
    EXPECT_EQ(gl_core::tex_batch_flush_reason(c.batch, 6, c.prim, c.prim.semi >= 0, c.overlaps), c.reason)
        << c.what;
}

TEST(GlRules, SemiBoundsMeetWhenTheyOverlapOrTouch) {
  gl_core::SemiBoundsList list{};
  list.b[0] = gl_core::Bounds{10, 10, 50, 50};
  list.b[1] = gl_core::Bounds{100, 10, 140, 50};
  list.count = 2;
  // Edges count as part of the bounds: x 50 meets a box ending at 50, while 51 does not. The
  // values are floats and are not rounded outward, so 9.9 stays clear of a box starting at 10. The
  // box below both spans their columns, which shows that rows are tested as well.
  struct Case {
    gl_core::Bounds p;
    bool meet;
  } cases[] = {
      {{51, 10, 99, 50}, false},    // between the two
      {{50, 10, 60, 20}, true},     // touching the first's right edge
      {{20, 51, 120, 90}, false},   // below both
      {{139.5f, 49.5f, 200, 200}, true},  // a corner of the second
      {{0, 0, 9.9f, 300}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gl_core::semi_bounds_meet(list, c.p), c.meet) << c.p.x1 << "," << c.p.y1;
  // The entries after the first two are still zero and the probe lies far from all of them, so
  // only the full-list rule can give true. A list with no room left can no longer prove that a
  // primitive is apart.
  list.count = gl_core::kSemiBounds;
  EXPECT_TRUE(gl_core::semi_bounds_meet(list, gl_core::Bounds{900, 400, 901, 401})) << "a full list meets all";
}

// Copies just the live entries, in queue order, so one comparison checks the count, the corners
// and the order.
std::vector<Rect> queued(const UpQueue& q) {
  std::vector<Rect> out;
  for (int i = 0; i < q.count; ++i)
    out.push_back(Rect{q.rects[i].x1, q.rects[i].y1, q.rects[i].x2, q.rects[i].y2});
  return out;
}


// Two rectangles merge only when their union is itself a rectangle: same rows or same columns with
// no gap, or one inside the other. Corners are inclusive, so columns 0..9 and 10..19 touch.
// Merging {0,0,9,9} with {10,1,19,9} would claim row 0 of columns 10..19, which was never added,
// so they stay two.
TEST(GlRules, UploadQueueMerges) {
  struct Case {
    const char* what;
    std::vector<Rect> adds;
    std::vector<Rect> queue;
  } cases[] = {
      {"side by side on the same rows", {{0, 0, 9, 9}, {10, 0, 19, 9}}, {{0, 0, 19, 9}}},
      {"overlapping on the same rows", {{0, 0, 9, 9}, {5, 0, 30, 9}}, {{0, 0, 30, 9}}},
      {"a one-row gap stays two", {{0, 0, 9, 9}, {0, 11, 9, 19}}, {{0, 0, 9, 9}, {0, 11, 9, 19}}},
      {"touching rows of the same columns", {{0, 0, 9, 9}, {0, 10, 9, 19}}, {{0, 0, 9, 19}}},
      {"inside a queued one", {{0, 0, 9, 9}, {2, 2, 3, 3}}, {{0, 0, 9, 9}}},
      {"holding a queued one", {{2, 2, 3, 3}, {0, 0, 9, 9}}, {{0, 0, 9, 9}}},
      {"different rows and columns", {{0, 0, 9, 9}, {10, 1, 19, 9}}, {{0, 0, 9, 9}, {10, 1, 19, 9}}},
      {"empty rectangle", {{5, 5, 4, 4}}, {}},
      {"limited to VRAM", {{1000, 500, 1100, 600}}, {{1000, 500, 1023, 511}}},
  };
  for (const Case& c : cases) {
    UpQueue q{};
    // A return of 1 means the rectangle is dealt with, not that an entry was added: empty and
    // absorbed ones return 1 as well.
    for (const Rect& r : c.adds) EXPECT_EQ(gl_core::up_queue_join(&q, r.x1, r.y1, r.x2, r.y2), 1);
    EXPECT_EQ(queued(q), c.queue) << c.what;
  }
}

TEST(GlRules, FullUploadQueueRefusesThenCollapsesToTheBoundingRectangle) {
  UpQueue q{};
  // Ten columns wide at a pitch of 20, so gaps keep them from merging and the queue really fills.
  // The last one covers columns 300..309. ASSERT stops here because the rest depends on a full
  // queue.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(gl_core::up_queue_join(&q, 20 * i, 0, 20 * i + 9, 9), 1);
  EXPECT_EQ(gl_core::up_queue_join(&q, 0, 100, 9, 109), 0) << "a 17th disjoint rectangle";
  EXPECT_EQ(q.count, 16);
  // Merging is tried before the capacity check, so a full queue still takes a rectangle that needs
  // no new entry.
  EXPECT_EQ(gl_core::up_queue_join(&q, 2, 2, 3, 3), 1) << "still absorbed when inside";
  // The refused rectangle is passed in again, since the failed join did not store it. The result
  // spans x 0..309 from the sixteen and y 0..109 from the new one.
  gl_core::up_queue_collapse(&q, 0, 100, 9, 109);
  EXPECT_EQ(queued(q), (std::vector<Rect>{{0, 0, 309, 109}}));
}

// A transfer is cut at column 1024 and row 512, giving up to two parts per axis. From 1000, 64
// columns become 1000..1023 and 0..39; from 500, 64 rows become 500..511 and 0..51. The parts are
// compared in order: the unwrapped columns come first, then the wrapped ones, and the upper band
// of rows before the lower. Zero width yields no part.
TEST(GlRules, UploadTransferSplitsWhereItWraps) {
  struct Case {
    int x, y, w, h;
    std::vector<Rect> parts;
  } cases[] = {
      {1000, 500, 64, 64, {{1000, 500, 1023, 511}, {0, 500, 39, 511}, {1000, 0, 1023, 51}, {0, 0, 39, 51}}},
      {10, 20, 30, 40, {{10, 20, 39, 59}}},
      {1020, 0, 10, 10, {{1020, 0, 1023, 9}, {0, 0, 5, 9}}},
      {0, 510, 10, 10, {{0, 510, 9, 511}, {0, 0, 9, 7}}},
      {1030, 520, 4, 4, {{6, 8, 9, 11}}},      // positions wrap first
      {0, 0, 2000, 900, {{0, 0, 1023, 511}}},  // sizes limited to VRAM
      {5, 5, 0, 10, {}},
  };
  for (const Case& c : cases) {
    Rect out[4];
    const int n = gl_core::up_transfer_split(c.x, c.y, c.w, c.h, out);
    EXPECT_EQ(std::vector<Rect>(out, out + n), c.parts) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
}

// Each axis is cut wherever the source or the destination wraps, and the piece count is the
// product of both axes. In the nine-piece case the source wraps after 24 columns and the
// destination after 14, giving widths 14, 10 and 76; the rows are cut after 7 and 12. Wraps at the
// same column share one cut.
TEST(GlRules, CopySplitsWhereSourceOrDestinationWraps) {
  struct Case {
    const char* what;
    int sx, sy, dx, dy, w, h;
    int pieces;
  } cases[] = {
      {"no wrap", 0, 0, 100, 100, 64, 64, 1},
      {"source wraps in x", 1000, 0, 0, 0, 100, 10, 2},
      {"destination wraps in x", 0, 0, 1000, 0, 100, 10, 2},
      {"both wrap in x at different columns", 1000, 0, 1010, 0, 100, 10, 3},
      {"both wrap in x at the same column", 1000, 0, 1000, 100, 100, 10, 2},
      {"both wrap in x and in y", 1000, 500, 1010, 505, 100, 20, 9},
      {"whole VRAM shifted", 0, 0, 7, 3, 1024, 512, 4},
  };
  for (const Case& c : cases) {
    // Nine is the most a split can give: two cuts, hence three spans, on each axis.
    CopyPiece p[9];
    const int n = gl_core::copy_split(c.sx, c.sy, c.dx, c.dy, c.w, c.h, p);
    EXPECT_EQ(n, c.pieces) << c.what;
    int area = 0;
    for (int i = 0; i < n; ++i) {
      area += p[i].w * p[i].h;
      // Each piece must stay inside VRAM on both its source and destination side, so it can be
      // moved as a plain rectangle with no wrapping.
      EXPECT_LE(p[i].sx + p[i].w, 1024) << c.what;
      EXPECT_LE(p[i].dx + p[i].w, 1024) << c.what;
      EXPECT_LE(p[i].sy + p[i].h, 512) << c.what;
      EXPECT_LE(p[i].dy + p[i].h, 512) << c.what;
    }
    EXPECT_EQ(area, std::min(c.w, 1024) * std::min(c.h, 512)) << c.what;
  }
  // The first piece of a source wrap: 24 columns up to the edge, then 76.
  CopyPiece p[9];
  ASSERT_EQ(gl_core::copy_split(1000, 0, 0, 0, 100, 10, p), 2);
  EXPECT_EQ(p[0].w, 24);
  EXPECT_EQ(p[1].sx, 0);
  EXPECT_EQ(p[1].dx, 24);
  EXPECT_EQ(p[1].w, 76);
}

// The GL copy moves each band of rows from a snapshot (the scratch target),
// piece by piece: that must equal the software copy on every case, wrapping
// and overlapping ones included.
TEST(GlRules, BandedCopyPiecesMoveWhatTheSoftwareCopyMoves) {
  struct Case {
    int sx, sy, dx, dy, w, h;
  } cases[] = {
      {10, 10, 10, 11, 40, 50},     // one row down, overlapping
      {10, 11, 10, 10, 40, 50},     // one row up
      {10, 10, 13, 10, 40, 50},     // sideways on the same rows
      {10, 10, 14, 17, 40, 50},     // diagonal down
      {1000, 500, 1010, 505, 100, 20},  // both wrap, overlapping
      {0, 0, 7, 3, 1024, 512},      // the whole VRAM
      {0, 10, 0, 0, 64, 512},       // all rows, upward across the wrap
      {300, 200, 600, 205, 50, 40},  // rows overlap, columns do not
      {1000, 0, 0, 0, 100, 30},     // source wraps onto the destination
  };
  // sw receives the software copy and serves as the reference; model receives the banded pieces.
  std::vector<uint16_t> sw(1024 * 512), model(1024 * 512);
  for (const Case& c : cases) {
    // Both images start equal, with scattered values: on a flat or regular fill, a piece moved to
    // the wrong place could go unnoticed.
    for (size_t i = 0; i < sw.size(); ++i) sw[i] = model[i] = static_cast<uint16_t>(i * 2654435761u >> 17);
    SW_BACKEND.init(sw.data());
    SW_BACKEND.copy_rect(c.sx, c.sy, c.dx, c.dy, c.w, c.h);

    const int band = gl_core::copy_band_rows(c.sx, c.sy, c.dx, c.dy, c.w, c.h);
    // A band of zero rows would keep the loop below from ever advancing.
    ASSERT_GT(band, 0);
    for (int r0 = 0; r0 < c.h; r0 += band) {
      // Taken once per band, not per piece. Pieces of one band all read the state before that
      // band, while later bands see what earlier ones wrote, which matters when source and
      // destination rows overlap.
      const std::vector<uint16_t> snapshot = model;
      CopyPiece p[9];
      // Start rows are passed without wrapping, leaving that to the split, and the last band is
      // shortened to the rows that remain.
      const int n = gl_core::copy_split(c.sx, c.sy + r0, c.dx, c.dy + r0, c.w, std::min(band, c.h - r0), p);
      for (int i = 0; i < n; ++i)
        for (int y = 0; y < p[i].h; ++y)
          for (int x = 0; x < p[i].w; ++x)
            model[(p[i].dy + y) * 1024 + p[i].dx + x] = snapshot[(p[i].sy + y) * 1024 + p[i].sx + x];
    }
    int differ = 0;
    for (size_t i = 0; i < sw.size(); ++i) differ += sw[i] != model[i];
    EXPECT_EQ(differ, 0) << c.sx << "," << c.sy << " -> " << c.dx << "," << c.dy << " " << c.w << "x" << c.h
                         << " (band " << band << ")";
  }
  // The back end is global and still points into sw, which is freed on return.
  SW_BACKEND.init(nullptr);
}

}  // namespace

namespace {

// Records are addressed by a running number from 0, not by a ring slot, so a reader can tell a
// record that was overwritten from one not yet written.
TEST(GlRules, CoherenceRingKeepsTheLast65536Records) {
  // The ring is module state, so it is cleared first for the total below to be exact.
  gl_backend_module_reset();
  GlCohRecord r{};
  EXPECT_EQ(gl_renderer_coh_get(0, &r), 0) << "nothing recorded yet";
  // Ten records more than the ring holds, so records 0 to 9 are lost. Kinds cycle through 1..11
  // and x1 through 0..1023, which lets a record be recognised by its number.
  for (int i = 0; i < 65536 + 10; ++i) gl_renderer_coh_record(1 + i % 11, i & 1023, 0, i & 1023, 0);
  const uint64_t total = gl_renderer_coh_total();
  ASSERT_EQ(total, 65546u);
  EXPECT_EQ(gl_renderer_coh_get(total - 1, &r), 1);
  EXPECT_EQ(r.x1, static_cast<int16_t>((65545) & 1023));
  // This check tells the new record from the one 65536 earlier. Records 65545 and 9 both have x1 =
  // 9, but their kinds are 8 and 10.
  EXPECT_EQ(r.kind, 1 + 65545 % 11);
  EXPECT_EQ(gl_renderer_coh_get(total - 65536, &r), 1) << "the oldest kept";
  EXPECT_EQ(gl_renderer_coh_get(total - 65537, &r), 0) << "overwritten";
  EXPECT_EQ(gl_renderer_coh_get(total, &r), 0) << "not written yet";
  gl_backend_module_reset();
}

// Without a pipeline the table is the software back end: the twin draws and
// the CPU array is the VRAM.
TEST(GlRules, WithoutAPipelineTheTableDrawsInTheSoftwareTwin) {
  gl_backend_module_reset();
  std::vector<uint16_t> a(1024 * 512, 0), b(1024 * 512, 0);
  SW_BACKEND.init(a.data());
  SW_BACKEND.draw_flat_triangle(10, 10, 60, 12, 20, 50, 0x1234);
  // The fill runs past column 1023, so both tables must also agree on what happens at the right
  // edge.
  SW_BACKEND.fill_rect(1000, 0, 100, 10, 0x7C00);
  GL_BACKEND.init(b.data());
  GL_BACKEND.draw_flat_triangle(10, 10, 60, 12, 20, 50, 0x1234);
  GL_BACKEND.fill_rect(1000, 0, 100, 10, 0x7C00);
  EXPECT_EQ(a, b);
  // This point lies inside the triangle, so the equality above cannot have passed on two blank
  // images. It also checks reading back through the table.
  EXPECT_EQ(GL_BACKEND.vram_read(20, 20), 0x1234);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 1024, 512), 0) << "no pipeline, no tiles";
  // Detaches the global table from b before the vector is freed.
  GL_BACKEND.init(nullptr);
  gl_backend_module_reset();
}

}  // namespace

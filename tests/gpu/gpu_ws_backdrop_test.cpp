// The widescreen backdrop: the remapped x at native wide and at stretch, an
// interpreted guest snippet with a backdrop x site and the game's
// background-scroll bound computation (values and ring records), the
// backdrop gate's answers, the debug match counts at the frame snapshot,
// and the 2D column-streaming hooks over a synthetic layer layout.
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/ws_sites.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_ws.h"
#include "tests/gpu/gpu_ws_machine.h"

namespace {

using namespace gpu_test;

class WsBackdrop : public WsMachine {
 protected:
  void TearDown() override {
    gpu_ws_set_auto_hooks(0, 0);
    psx_ws_set_backdrop_sites(nullptr, 0);
    WsMachine::TearDown();
  }
  static std::string ring_json() {
    char buf[65536];
    const int n = psx_ws_backdrop_ring_json(buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
};

TEST_F(WsBackdrop, BackdropXAtNativeWideAndStretch) {
  struct Case {
    int mode;
    int16_t in, out;
  };
  const Case cases[] = {{2, 0, -53}, {2, 320, 373}, {2, 160, 160}, {1, 0, 40}, {1, 320, 280}, {0, 0, 0}};
  for (const Case& c : cases) {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, c.mode);
    EXPECT_EQ(psx_ws_backdrop_x(c.in), c.out) << c.mode << " " << c.in;
  }
  gpu_ws_set_full_2d(0);  // not gameplay: native 4:3
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(psx_ws_backdrop_x(0), 0);
}

TEST_F(WsBackdrop, EmptyRingReport) { EXPECT_EQ(ring_json(), "\"seq\":0,\"n\":0,\"ents\":[]"); }

// The game's code: the camera x (scratchpad +0x176) divided by 10 and by 32
// becomes the left scroll bound (a move) and, 40 less, the other bound.
TEST_F(WsBackdrop, InterpretedSiteAndBoundPattern) {
  constexpr uint32_t kCode = 0x80010000u;
  const uint32_t code[] = {
      0x3C086666u,  // lui   t0, 0x6666
      0x35086667u,  // ori   t0, t0, 0x6667
      0x86090176u,  // lh    t1, 0x176(s0)
      0x01090018u,  // mult  t0, t1
      0x00005010u,  // mfhi  t2
      0x000A5943u,  // sra   t3, t2, 5
      0x01606021u,  // addu  t4, t3, zero   (upper bound, 40)
      0x258CFFD8u,  // addiu t4, t4, -40    (lower bound, 40)
      0xA62D0000u,  // sh    t5, 0(s1)      (backdrop x site)
  };
  for (uint32_t i = 0; i < 9; ++i) poke(kCode + 4 * i, code[i]);
  const uint32_t site = (kCode + 32) & 0x1FFFFFFFu;
  psx_ws_set_backdrop_sites(&site, 1);
  gpu_ws_set_auto_hooks(0, 1);
  native_wide();
  g_ws_bd_margin = 7;
  CPUState ctx;
  psx_cpu_state_init(&ctx);
  ctx.r[16] = 0x80080000u;  // s0: the camera record
  ctx.r[17] = 0x80081000u;  // s1: where the backdrop x goes
  ctx.r[13] = 0;            // t5
  poke(0x80080174u, 3200u << 16);  // the camera halfword at s0 + 0x176
  poke(0x1F800174u, 3200u << 16);  // and the scratchpad's copy
  poke(0x80080000u, 0x05000000u);  // count byte at s0 + 3
  ASSERT_EQ(psx_ws_backdrop_preload(), 1);
  uint32_t pc = kCode;
  uint32_t t4_after_move = 0;
  for (uint32_t i = 0; i < 9; ++i) {
    uint32_t next = 0;
    exec_one_fetched(&ctx, pc, peek(pc), &next);
    if (i == 6) t4_after_move = ctx.r[12];
    pc = next;
  }
  const uint32_t t3 = (3200 * 2 / 5) >> 5;  // 40
  EXPECT_EQ(ctx.r[11], t3);
  EXPECT_EQ(t4_after_move, t3 + 7) << "the upper bound widened by the margin";
  EXPECT_EQ(ctx.r[12], t3 + 7 - 40 - 7) << "the lower one narrowed";
  EXPECT_EQ(peek(0x80081000u) & 0xFFFF, 0xFFCBu) << "x 0 stored as -53";
  const std::string j = ring_json();
  EXPECT_NE(j.find("\"seq\":2,\"n\":2"), std::string::npos) << j;
  EXPECT_NE(j.find("{\"f\":100,\"pc\":\"80010018\",\"k\":2,\"wc\":40,\"o\":40,\"fin\":47,\"ext\":0,\"cam\":3200,"
                   "\"cnt\":5,\"base\":\"00000000\",\"dl\":\"80080000\"}"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"pc\":\"8001001c\",\"k\":1,\"wc\":40,\"o\":7,\"fin\":0"), std::string::npos) << j;
  // A direct call (native overlay code) records itself with zeros.
  EXPECT_EQ(psx_ws_backdrop_value(100, 0, -12), 93);
  EXPECT_NE(ring_json().find("{\"f\":100,\"pc\":\"00000000\",\"k\":1,\"wc\":12,\"o\":100,\"fin\":93,\"ext\":0"),
            std::string::npos);
  // A negative margin forces the bounds to their limits; at 4:3 nothing.
  g_ws_bd_margin = -1;
  EXPECT_EQ(psx_ws_backdrop_value(100, 1, 4), 0x7FFF);
  EXPECT_EQ(psx_ws_backdrop_value(100, 0, 4), 0);
  gpu_ws_configure(4, 3, 0, 0, 0);
  EXPECT_EQ(psx_ws_backdrop_value(100, 1, 4), 100);
  EXPECT_EQ(psx_ws_backdrop_preload(), 0);
}

TEST_F(WsBackdrop, GateAnswersThroughTheFrame) {
  native_wide();
  gpu_ws_set_nw_phase_backdrop(1);
  const std::vector<uint32_t> flat = {0x20203040u, xy(0, 0), xy(10, 0), xy(0, 10)};
  const std::vector<uint32_t> gouraud = {0x30203040u, xy(0, 0), 0x101010u, xy(10, 0), 0x101010u, xy(0, 10)};
  const std::vector<uint32_t> textured = {0x24808080u, xy(0, 0), 0, xy(10, 0), 0, xy(0, 10), 0};
  gp0_from(0x7000, flat);
  EXPECT_EQ(gpu_ws::psx_ws_prim_in_backdrop(), 1) << "before the frame's first Gouraud polygon";
  gp0_from(0x7010, gouraud);
  gp0_from(0x7000, flat);
  EXPECT_EQ(gpu_ws::psx_ws_prim_in_backdrop(), 0) << "after it";
  gpu_ws_set_nw_textured_edges(1, 0);
  gp0_from(0x7030, textured);
  EXPECT_EQ(gpu_ws::psx_ws_prim_in_backdrop(), 2);
  gpu_ws_set_nw_textured_edges(0, 0);
  g_ws_frame += 1;
  EXPECT_EQ(gpu_ws::psx_ws_prim_in_backdrop(), 1) << "a new frame's background phase";
  // Without the phase rule: tagged primitives before the phase ends.
  gpu_ws_set_nw_phase_backdrop(0);
  gpu_ws_configure(16, 9, 0x80090000u, 0, 2);
  gp0_from(0x7000, flat);
  EXPECT_EQ(gpu_ws::psx_ws_prim_in_backdrop(), 0);
  gpu_ws::ws_sprite_tag(0x6FFC, 0);
  EXPECT_EQ(gpu_ws::psx_ws_prim_in_backdrop(), 1);
  gp0_from(0x7010, gouraud);
  gp0_from(0x7000, flat);
  EXPECT_EQ(gpu_ws::psx_ws_prim_in_backdrop(), 0);
}

TEST_F(WsBackdrop, DebugMatchModesCountUntilTheFrameSnapshot) {
  native_wide();
  const std::vector<uint32_t> flat = {0x20203040u, xy(0, 0), xy(10, 0), xy(0, 10)};
  const std::vector<uint32_t> textured = {0x24808080u, xy(0, 0), 0x00420000u, xy(10, 0), 0, xy(0, 10), 0};
  struct Case {
    int mode;
    int flat, textured;  // answers
  };
  const Case cases[] = {{1, 1, 0}, {2, 0, 1}, {5, 0, 1}, {6, 1, 1}, {7, 1, 0}, {8, 0, 0}};
  g_dbg_lo = 0x7000;
  g_dbg_hi = 0x700F;
  g_dbg_clut = 0x0042;
  for (const Case& c : cases) {
    g_dbg_mode = c.mode;
    gp0_from(0x7000, flat);
    const int a = gpu_ws::psx_ws_prim_in_backdrop();
    gp0_from(0x7100, textured);
    const int b = gpu_ws::psx_ws_prim_in_backdrop();
    EXPECT_EQ(a, c.flat) << c.mode;
    EXPECT_EQ(b, c.textured) << c.mode;
    psx_ws_dbg_gate_frame_snapshot();
    EXPECT_EQ(g_dbg_match_n, c.flat + c.textured) << c.mode;
  }
  psx_ws_dbg_gate_frame_snapshot();
  EXPECT_EQ(g_dbg_match_n, 0);
  EXPECT_EQ(g_bdg_src_lo, 0x7000);
  EXPECT_EQ(g_bdg_src_hi, 0x7100);
  g_dbg_mode = 0;
}

// ---- 2D column streaming --------------------------------------------------------

class WsStreaming : public WsBackdrop {
 protected:
  static constexpr uint32_t kLayers = 0x80060000u, kRing = 0x80070000u, kMapSize = 0x80061000u,
                            kStride = 0x80061004u, kMap = 0x80062000u, kTiles = 0x80064000u;
  // Two layers of 8 ring columns; layer 1's parent is layer 0 (or an index
  // out of range); a 4-wide map of tile numbers, each tile's entries
  // 0x1000 * tile + 16 * row + column.
  void layout(int8_t parent) {
    gpu_ws_bg2d_configure(kLayers, kRing, kMapSize, kStride, 8, 2, 84, 500);
    poke(kMapSize, 4);
    poke(kStride, 0);
    poke(0x1F800104u, kMap);
    poke(0x1F800108u, kTiles);
    for (uint32_t layer = 0; layer < 2; ++layer) {
      const uint32_t rec = kLayers + 84 * layer;
      poke(rec + 8, static_cast<uint32_t>(layer == 0 ? 40 : 0) << 16);  // scroll x at +10
      poke(rec + 12, 0u << 16);                                           // scroll y at +14
      poke(rec + 76, 0u << 8 | 3u << 16);                                 // first 0 (+77), last 3 (+78)
      poke(rec + 80, static_cast<uint32_t>(static_cast<uint8_t>(layer == 0 ? -1 : parent)) << 16);  // +82
    }
    poke(kMap, 0x03020100u);  // map row 0: tiles 0..3
    for (uint32_t tile = 0; tile < 4; ++tile)
      for (uint32_t row = 0; row < 16; ++row)
        for (uint32_t col = 0; col < 16; col += 2)
          poke(kTiles + tile * 512 + row * 32 + col * 2,
               (0x1000 * tile + 16 * row + col) | (0x1000 * tile + 16 * row + col + 1) << 16);
  }
  static uint16_t ring_at(uint32_t layer, uint32_t col, uint32_t row) {
    const uint32_t a = kRing + layer * 8 * 64 + (col + row * 8) * 2;
    return static_cast<uint16_t>(peek(a) >> (8 * (a & 2)));
  }
};

TEST_F(WsStreaming, HooksWithoutAndWithWidening) {
  EXPECT_EQ(psx_ws_qvd6_bg_startcol(70), 6);
  EXPECT_EQ(psx_ws_bg2d_cols(21), 21);
  EXPECT_EQ(psx_ws_bg2d_startx(100), 100);
  EXPECT_EQ(psx_ws_bg2d_undercap(999, 1000), 1);
  EXPECT_EQ(psx_ws_qvd6_bg_undercap(1000), 0);
  native_wide();  // offset 53: 4 extra columns a side, 64 pixels
  EXPECT_EQ(psx_ws_qvd6_bg_startcol(70), 2);
  EXPECT_EQ(psx_ws_bg2d_startcol(70, 127), 66);
  EXPECT_EQ(psx_ws_bg2d_cols(21), 29);
  EXPECT_EQ(psx_ws_bg2d_startx(100), 36);
  EXPECT_EQ(psx_ws_qvd6_bg_stream_left(100), 36);
  EXPECT_EQ(psx_ws_bg2d_stream_right(100), 164);
  EXPECT_EQ(psx_ws_qvd6_bg_stream_right(100), 164);
  EXPECT_EQ(psx_ws_qvd6_bg_bufbase(77), 77);
  EXPECT_EQ(psx_ws_bg2d_undercap(999, 10), 1) << "the configured cap (1000) applies";
  EXPECT_EQ(psx_ws_qvd6_bg_undercap(999), 1);
  gpu_write_gp1(0x08000002u);  // 512 wide: no widening
  EXPECT_EQ(psx_ws_bg2d_cols(21), 21);
}

TEST_F(WsStreaming, RefillWritesTheRingColumnsAroundTheScreen) {
  layout(0);
  native_wide();
  gpu_ws_bg2d_configure(kLayers, kRing, kMapSize, kStride, 6, 2, 84, 500);  // not a power of two: kept
  EXPECT_EQ(psx_ws_qvd6_bg_cols(2), 10);  // 2 native columns, 4 more a side
  // Layer 0 at scroll x 40: columns j = -4..5 at x 40 + 16j; those left of 0
  // (j <= -3) cleared, the rest filled from tile x >> 8 = 0.
  EXPECT_EQ(gpu_ws_qvd6_refill_cols(), 8 + 8);
  EXPECT_EQ(ring_at(0, (40 + 16 * -2) >> 4, 0), 0x0000 + 0 * 16 + ((40 - 32) >> 4));
  EXPECT_EQ(ring_at(0, (40 + 16 * 3) >> 4, 1), 0x0000 + 1 * 16 + ((40 + 48) >> 4));
  // Layer 1 follows its parent's scroll: the same columns.
  EXPECT_EQ(ring_at(1, (40 + 16 * 3) >> 4, 1), ring_at(0, (40 + 16 * 3) >> 4, 1));
  int bad = -1;
  EXPECT_EQ(gpu_ws_qvd6_validate(&bad), 2 * 2 * 17);
  EXPECT_EQ(bad, 0);
  // Once a frame, and only with the refill fix.
  poke(kRing + 4, 0xFFFFFFFFu);  // columns 2 and 3 of row 0
  psx_ws_qvd6_bg_cols(2);
  EXPECT_EQ(ring_at(0, 2, 0), 0xFFFF) << "not refilled twice in a frame";
  gpu_ws_qvd6_set_freshfix(0);
  g_ws_frame += 1;
  psx_ws_qvd6_bg_cols(2);
  EXPECT_EQ(gpu_ws_qvd6_freshfix_get(), 0);
  gpu_ws_qvd6_validate(&bad);
  EXPECT_EQ(bad, 2) << "without the refill fix nothing is refilled";
  gpu_ws_qvd6_set_freshfix(1);
  psx_ws_qvd6_bg_cols(2);
  gpu_ws_qvd6_validate(&bad);
  EXPECT_EQ(bad, 0);
}

TEST_F(WsStreaming, HostileLayouts) {
  native_wide();
  layout(5);  // parent index beyond the two layers: the layer's own scroll
  psx_ws_qvd6_bg_cols(2);
  EXPECT_EQ(ring_at(1, 3, 1), 0x0000 + 16 + 3) << "layer 1 at its own scroll 0";
  int bad = -1;
  poke(kMapSize, 0);  // no map: nothing compared
  EXPECT_EQ(gpu_ws_qvd6_validate(&bad), 0);
  EXPECT_EQ(bad, 0);
}

}  // namespace

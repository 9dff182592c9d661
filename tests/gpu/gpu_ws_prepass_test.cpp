// The linked-list UI prepass on ordering tables in guest RAM sent by DMA
// channel 2: what becomes a candidate, the rank rule, grouping and anchors,
// the dense rule, validation of every node while the DMA walks the list,
// the automatic squash of the commands it saw, the rank the GP0 ring
// records, and hostile lists and report buffers.
#include <algorithm>

#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_ws.h"
#include "tests/gpu/gpu_ws_machine.h"

namespace {

using namespace gpu_test;

constexpr uint32_t kEnd = 0xFFFFFFu;

class WsPrepass : public WsMachine {};

TEST_F(WsPrepass, EmptyPayloadHash) {
  EXPECT_EQ(gpu_ws_payload_hash(nullptr, 0), 0x44BD2BD473CCF799ull);
}

TEST_F(WsPrepass, PayloadsBeforeTheFirstEmptyNodeAreNotLookedAt) {
  stretch(true);
  chain({{0x1000, trect(8, 6, 8, 12)}, {0x2000, {}}, {0x3000, trect(40, 6, 8, 12)}});
  send_list(0x1000);
  const std::string j = ui_json();
  EXPECT_EQ(json_int(j, "n"), 1) << j;
  EXPECT_EQ(json_int(j, "rank"), 0);
  EXPECT_NE(j.find("\"src\":\"00003004\""), std::string::npos) << j;
  EXPECT_EQ(j.find("\"src\":\"00001004\""), std::string::npos) << j;
}

// Two boxes on one row, their groups' anchors. A alone anchors left (its
// centre is in the left third), B alone and both together on the centre.
TEST_F(WsPrepass, GroupingByKeyAdjacencyAndGaps) {
  struct Case {
    const char* what;
    int gap;             // pixels between A and B
    uint32_t clut_b;     // A has 0x1234: the same key or another
    bool between;        // a far box between A and B in list order
    int anchor_a;
  };
  const Case cases[] = {
      {"one key, 20 apart", 20, 0x1234, true, 160},
      {"one key, 30 apart", 30, 0x1234, false, 0},
      {"other keys, adjacent, 20 apart", 20, 0x4321, false, 160},
      {"other keys, adjacent, 30 apart", 30, 0x4321, false, 0},
      {"other keys, not adjacent, 20 apart", 20, 0x4321, true, 0},
  };
  stretch(true);
  for (const Case& c : cases) {
    gpu_ws_set_auto_ui_squash(1);
    std::vector<uint32_t> words = trect(90, 100, 16, 12);
    if (c.between) words = cat({words, trect(290, 200, 8, 8, 0x0777)});
    words = cat({words, trect(106 + c.gap, 100, 16, 12, c.clut_b)});
    chain({{0x1000, {}}, {0x2000, words}});
    send_list(0x1000);
    const std::string j = ui_json();
    const std::vector<int> anchors = json_ints(j, "anchor");
    ASSERT_EQ(anchors.size(), c.between ? 3u : 2u) << c.what << j;
    EXPECT_EQ(anchors.front(), c.anchor_a) << c.what << "\n" << j;
    EXPECT_EQ(anchors.back(), 160) << c.what;
  }
}

TEST_F(WsPrepass, ThirtyTwoCandidatesAreDenseAndAllCentred) {
  stretch(true);
  for (const int n : {31, 32}) {
    std::vector<uint32_t> words;
    for (int i = 0; i < n; ++i) words = cat({words, trect(8 + 36 * (i % 8), 10 + 40 * (i / 8), 8, 8)});
    chain({{0x1000, {}}, {0x2000, words}});
    send_list(0x1000);
    const std::string j = ui_json();
    EXPECT_EQ(json_int(j, "dense"), n == 32 ? 1 : 0) << j;
    const std::vector<int> a = json_ints(j, "anchor");
    ASSERT_EQ(a.size(), static_cast<size_t>(n));
    EXPECT_EQ(std::count(a.begin(), a.end(), 160) == n, n == 32) << n;
  }
}

// The HUD case of the demo: glyphs and a bar in the last slot; the bar's
// x range overlaps every glyph, so all share the centre anchor.
TEST_F(WsPrepass, TheListsCommandsAreSquashedAroundTheirAnchor) {
  stretch(true);
  chain({{0x1000, {}}, {0x2000, cat({frect(0, 0, 320, 22), trect(8, 6, 8, 12), trect(208, 6, 8, 12)})}});
  send_list(0x1000);
  EXPECT_EQ(draws_of("rect"), (std::vector<std::string>{"rect 40,0,240,22," + std::to_string(0x2108)}));
  const std::vector<std::string> s = draws_of("srect");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].rfind("srect 46,6,6,12,", 0), 0u) << s[0];
  EXPECT_EQ(s[1].rfind("srect 196,6,6,12,", 0), 0u) << s[1];
  GpuWsDebugInfo info;
  gpu_ws_get_debug(&info);
  EXPECT_EQ(info.auto_ui_candidates, 3u);
  EXPECT_EQ(info.auto_ui_transforms, 3u);
  EXPECT_EQ(info.ot_rank, 0);
}

TEST_F(WsPrepass, APacketRewrittenBeforeTheDmaDropsThePrepass) {
  stretch(true);
  chain({{0x1000, {}}, {0x2000, trect(8, 6, 8, 12)}, {0x3000, trect(40, 6, 8, 12)}});
  start_list(0x1000);
  EXPECT_EQ(json_int(ui_json(), "n"), 2);
  poke(0x2008, 0x00420000u);  // the first packet's CLUT changes
  finish_list();
  const std::string j = ui_json();
  EXPECT_EQ(json_int(j, "n"), 0) << j;
  EXPECT_EQ(json_int(j, "stale"), 1);
  EXPECT_EQ(json_int(j, "rank"), -1);
  EXPECT_TRUE(draws_of("srect").empty()) << "nothing squashed";
  EXPECT_EQ(draws_of("trect").size(), 2u);
  // A later packet rewritten: the commands before it were squashed, none after.
  rec().draws.clear();
  chain({{0x1000, {}}, {0x2000, trect(8, 6, 8, 12)}, {0x3000, trect(40, 6, 8, 12)}});
  start_list(0x1000);
  poke(0x3008, 0x00420000u);
  finish_list();
  EXPECT_EQ(draws_of("srect").size(), 1u);
  EXPECT_EQ(draws_of("trect").size(), 1u);
  // A rewritten header drops it too.
  chain({{0x1000, {}}, {0x2000, trect(8, 6, 8, 12)}, {0x3000, trect(40, 6, 8, 12)}});
  start_list(0x1000);
  poke(0x2000, 4u << 24 | 0x3000u | 0x10000u);
  poke(0x13000, 0u << 24 | kEnd);
  finish_list();
  EXPECT_EQ(json_int(ui_json(), "stale"), 1);
}

TEST_F(WsPrepass, RejectsByKindAndTheReport) {
  stretch(true);
  const std::vector<uint32_t> not_axis = {0x2C808080u, xy(10, 10), 0, xy(50, 12), 0, xy(10, 40), 0, xy(50, 40), 0};
  const std::vector<uint32_t> full_quad = {0x2C808080u, xy(0, 0),   0, xy(320, 0), 0,
                                           xy(0, 240),  0,           xy(320, 240), 0};
  chain({{0x1000, {}},
         {0x2000, cat({frect(8, 200, 200, 20)})},  // rank 0: dropped by rank
         {0x3000, {}},
         {0x4000, cat({{0xE1000000u}, not_axis, full_quad, frect(0, 0, 0, 10), frect(10, 10, 200, 70),
                       frect(10, 100, 200, 50), trect(300, 6, 8, 12)})}});
  send_list(0x1000);
  const std::string j = ui_json();
  const std::string head =
      "\"active\":1,\"squash\":1,\"dense\":0,\"rank\":1,\"disp_x\":0,\"disp_w\":320,\"join_gap\":24,"
      "\"rejected\":{\"opcode\":1,\"not_axis\":1,\"degenerate\":1,\"too_big\":2,\"cap\":0,\"rank\":1,\"stale\":0},"
      "\"n\":2,\"rank_dropped\":[{\"op\":\"60\",\"rank\":0,\"x\":8,\"w\":200,\"y\":200,\"h\":20}],\"items\":[";
  EXPECT_EQ(j.substr(0, head.size()), head) << j;
  EXPECT_NE(j.find("{\"i\":1,\"op\":\"64\",\"key\":\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"band\":0,\"family\":2,\"anchor\":320,\"src\":\"00004074\"}]"), std::string::npos) << j;
  // The 200x50 box is a candidate: a full-screen quad and 200x70 are not.
  EXPECT_EQ(json_ints(j, "h")[1], 50);
}

TEST_F(WsPrepass, TheGp0RingRecordsNodeRanks) {
  stretch(false);
  chain({{0x1000, {0x00000000u}}, {0x2000, {}}, {0x3000, {0x00000000u}}, {0x4000, {}}, {0x5000, {0x00000000u}}});
  send_list(0x1000);
  std::vector<Gp0RingEntry> e(16);
  const int32_t n = gpu_gp0_ring_dump_frame(g_ws_frame, e.data(), 16);
  std::vector<int> ranks;
  for (int32_t i = 0; i < n; ++i)
    if (e[i].source >= 0x1000 && e[i].source < 0x6000) ranks.push_back(e[i].ot_rank);
  EXPECT_EQ(ranks, (std::vector<int>{0xFFFF, 0, 1}));
  EXPECT_EQ(gpu_ws::gp0_ot_rank, 0xFFFF) << "none after the list";
  gpu_ws_restore_linked_list_rank(-1);
  EXPECT_EQ(gpu_ws::gp0_ot_rank, 0xFFFF);
  gpu_ws_restore_linked_list_rank(7);
  EXPECT_EQ(gpu_ws::gp0_ot_rank, 7);
}

TEST_F(WsPrepass, HostileLists) {
  stretch(true);
  // A node linked to itself: the prepass stops at 8,192 nodes and drops.
  poke(0x1000, 0x001000u);
  gpu_ws_prepass_linked_list(0x1000);
  std::string j = ui_json();
  EXPECT_EQ(json_int(j, "cap"), 1) << j;
  EXPECT_EQ(json_int(j, "stale"), 1);
  EXPECT_EQ(json_int(j, "n"), 0);
  // A header pointing outside RAM is folded into it (here onto zeros, which
  // link to address 0 for ever).
  poke(0x1000, 0xEFFFF0u);
  gpu_ws_prepass_linked_list(0x1000);
  EXPECT_EQ(json_int(ui_json(), "cap"), 1);
  // A payload running past the end of RAM wraps as the DMA's reads do: the
  // DMA then validates every node.
  std::memset(memory_get_ram_ptr(), 0, 0x100);
  poke(0x1000, 0x1FFFF0u);
  poke(0x1FFFF0, 0x08000000u | kEnd);
  send_list(0x1000);
  j = ui_json();
  EXPECT_EQ(json_int(j, "stale"), 0) << j;
  EXPECT_EQ(json_int(j, "cap"), 0);
}

TEST_F(WsPrepass, ReportBuffersTooSmallAreNeverWrittenPast) {
  stretch(true);
  chain({{0x1000, {}}, {0x2000, cat({trect(8, 6, 8, 12), trect(40, 6, 8, 12)})}});
  send_list(0x1000);
  const std::string whole = ui_json();
  for (const int size : {1, 10, 200, 300, static_cast<int>(whole.size()) - 1, static_cast<int>(whole.size()) + 1}) {
    std::vector<char> buf(static_cast<size_t>(size) + 16, '#');
    const int n = psx_ws_ui_groups_json(buf.data(), size);
    EXPECT_LT(n, size) << size;
    for (size_t k = static_cast<size_t>(size); k < buf.size(); ++k) ASSERT_EQ(buf[k], '#') << size;
    if (n > 0) {
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)).back(), ']') << size;
    }
  }
  char small[8];
  EXPECT_EQ(psx_ws_ui_groups_json(small, sizeof small), 0);
}

TEST_F(WsPrepass, OffWithoutAutoSquashStretchOrGameplay) {
  chain({{0x1000, {}}, {0x2000, trect(8, 6, 8, 12)}});
  for (int k = 0; k < 3; ++k) {
    if (k == 0) stretch(false);
    if (k == 1) {
      gpu_ws_set_auto_ui_squash(1);
      gpu_ws_configure(4, 3, 0, 0, 1);
    }
    if (k == 2) {
      stretch(true);
      gpu_ws_set_full_2d(0);  // no gameplay: native 4:3
    }
    send_list(0x1000);
    EXPECT_EQ(json_int(ui_json(), "n"), 0) << k;
    EXPECT_EQ(draws_of("srect").size(), 0u) << k;
  }
}

}  // namespace

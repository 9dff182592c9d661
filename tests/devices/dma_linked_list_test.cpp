// GPU linked-list DMA: node-by-node delivery to a recording GPU with one
// cycle per header and per word whatever the chunking of guest time, the
// ordering-table ranks, the node cap, the mod window and cancellation.
#include <functional>

#include "tests/devices/dma_fixture.h"

namespace dmatest {
namespace {

class DmaLinkedList : public DmaTest {
 protected:
  // Writes a node at address: header (count, next) and its words.
  void node(uint32_t address, uint32_t next, std::vector<uint32_t> words) {
    poke(address, (uint32_t)words.size() << 24 | (next & 0xFFFFFFu));
    for (size_t i = 0; i < words.size(); i++) poke(address + 4 + 4 * (uint32_t)i, words[i]);
  }
  void start_list(uint32_t head) {
    enable_all();
    dma_write(kDicr, 0x00840000u);
    dma_write(madr(2), head);
    dma_write(chcr(2), kStart | kFromRam | kMode2);
  }
  bool busy() const { return dma_read(chcr(2)) & kStart; }
  // The three-node chain: 2 words, 0 words, 4 words.
  void chain_2_0_4() {
    node(0x100, 0x200, {0xA1, 0xA2});
    node(0x200, 0x300, {});
    node(0x300, 0xFFFFFF, {0xC1, 0xC2, 0xC3, 0xC4});
  }
  // gp0 words with their arrival cycles.
  std::vector<Call> gp0_calls() const {
    std::vector<Call> out;
    for (const Call& c : g_peers.calls)
      if (c.what == "gp0") out.push_back(c);
    return out;
  }
};

TEST_F(DmaLinkedList, SingleEmptyNodeCompletesAfterOneCycleWithRankZero) {
  node(0x100, 0xFFFFFF, {});
  start_list(0x100);
  ASSERT_EQ(g_peers.calls.size(), 2u);  // nothing reaches the GPU inside the write
  EXPECT_EQ(g_peers.calls[0].what, "begin");
  EXPECT_EQ(g_peers.calls[1], (Call{"prepass", 0x100, 0, 0}));
  EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
  advance(1);
  EXPECT_FALSE(busy());
  EXPECT_EQ(dma_gpu_walk()->rank, 0);
  EXPECT_EQ(dma_gpu_walk()->active, 0);
  EXPECT_EQ(dma_read(madr(2)), 0xFFFFFFu);
  EXPECT_NE(i_stat & 8u, 0u);
  ASSERT_EQ(g_peers.calls.size(), 4u);
  EXPECT_EQ(g_peers.calls[2], (Call{"node", 0x100, 0, 1}));
  EXPECT_EQ(g_peers.calls[3], (Call{"end", 0, 0, 1}));
}

TEST_F(DmaLinkedList, ThreeNodeChainTakesNineCyclesAndTheLastWordArrivesInTheNinth) {
  chain_2_0_4();
  start_list(0x100);
  advance(8, 1);
  EXPECT_TRUE(busy());
  advance(1);
  EXPECT_FALSE(busy());
  const std::vector<Call> gp0 = gp0_calls();
  const std::vector<Call> want = {{"gp0", 0xA1, 0, 2}, {"gp0", 0xA2, 0, 3}, {"gp0", 0xC1, 0, 6},
                                  {"gp0", 0xC2, 0, 7}, {"gp0", 0xC3, 0, 8}, {"gp0", 0xC4, 0, 9}};
  EXPECT_EQ(gp0, want);
  EXPECT_EQ(dma_gpu_walk()->steps, 9u);
  EXPECT_EQ(dma_gpu_walk()->nodes, 3u);
  EXPECT_EQ(dma_gpu_walk()->rank, 0);
}

TEST_F(DmaLinkedList, ChunkingOfGuestTimeChangesNothingTheGpuSees) {
  // The calls in order, and whether the channel is still busy after 11 and
  // after 12 cycles (the chain takes 5 headers + 7 words = 12 cycles).
  struct Run {
    std::vector<std::string> calls;
    bool busy_at_11, busy_at_12;
  };
  auto run = [this](uint32_t chunk) {
    SetUp();
    chain_2_0_4();
    node(0x300, 0x400, {0xC1, 0xC2, 0xC3, 0xC4});
    node(0x400, 0x500, {});
    node(0x500, 0xFFFFFF, {0xE1});
    start_list(0x100);
    Run r;
    advance(11, chunk);
    r.busy_at_11 = busy();
    advance(1);
    r.busy_at_12 = busy();
    advance(20, chunk);
    for (const Call& c : g_peers.calls) r.calls.push_back(c.what + " " + std::to_string(c.a) + " " + std::to_string(c.b));
    return r;
  };
  const Run whole = run(0xFFFFFFFFu);
  EXPECT_TRUE(whole.busy_at_11);
  EXPECT_FALSE(whole.busy_at_12);
  ASSERT_FALSE(whole.calls.empty());
  EXPECT_EQ(whole.calls.back(), "end 0 0");
  for (uint32_t chunk : {1u, 2u, 3u, 5u, 7u}) {
    const Run r = run(chunk);
    EXPECT_EQ(r.calls, whole.calls) << "chunk " << chunk;
    EXPECT_TRUE(r.busy_at_11) << "chunk " << chunk;
    EXPECT_FALSE(r.busy_at_12) << "chunk " << chunk;
  }
}

TEST_F(DmaLinkedList, CallsReachTheGpuInOrderPerNode) {
  chain_2_0_4();
  start_list(0x100);
  advance(9);
  std::vector<std::string> order;
  for (const Call& c : g_peers.calls) order.push_back(c.what + " " + std::to_string(c.a));
  const std::vector<std::string> want = {
      "begin 0",  "prepass 256", "node 256", "src 260", "gp0 161", "src 264", "gp0 162", "node 512",
      "node 768", "src 772",  "gp0 193", "src 776", "gp0 194", "src 780", "gp0 195",
      "src 784",  "gp0 196",  "end 0"};
  EXPECT_EQ(order, want);
}

TEST_F(DmaLinkedList, EndMarkerWithWordsSendsThemFirst) {
  node(0x100, 0xFFFFFF, {0x11, 0x22});
  start_list(0x100);
  advance(3);
  EXPECT_FALSE(busy());
  EXPECT_EQ(g_peers.gp0_words(), (std::vector<uint32_t>{0x11, 0x22}));
}

TEST_F(DmaLinkedList, RunAwayChainStopsAtTheNodeCap) {
  const uint32_t base = 0x10000;
  const uint32_t n = 0x40000 + 1;
  for (uint32_t i = 0; i < n; i++) poke(base + 4 * i, base + 4 * (i + 1));
  start_list(base);
  advance(0x40000 + 1, 16384);
  EXPECT_FALSE(busy());
  EXPECT_EQ(dma_gpu_walk()->nodes, 0x40000u);
  EXPECT_EQ(dma_gpu_walk()->stopped, 1u);
  EXPECT_EQ(dma_read(madr(2)), base + 4 * 0x40000u);
  EXPECT_NE(i_stat & 8u, 0u);
}

TEST_F(DmaLinkedList, NextNodeInTheModWindowIsFollowedOnlyInsideItsUsedPart) {
  ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(0x1004, 4) & 0xFFFFFFu, 0xF00000u);
  psx_write_word(0xF01000u, 0x01FFFFFFu);
  psx_write_word(0xF01004u, 0x0F0F0F0Fu);  // outside the used part: not readable there
  node(0x101000, 0xFFFFFF, {0x77});
  node(0x100, 0xF01000, {});
  start_list(0x100);
  advance(10);
  EXPECT_FALSE(busy());
  // The header came from the window; its word (0xF01004) lies beyond the used
  // part and so is read from RAM 0x101004.
  EXPECT_EQ(g_peers.gp0_words(), (std::vector<uint32_t>{0x77}));

  SetUp();
  ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(0x1000, 4) & 0xFFFFFFu, 0xF00000u);
  node(0x101000, 0xFFFFFF, {0x88});
  node(0x100, 0xF01000, {});
  start_list(0x100);
  advance(10);
  EXPECT_EQ(g_peers.gp0_words(), (std::vector<uint32_t>{0x88}));
}

// The step distance a walk answers is the cycles to its completion, whatever
// the shape of the list and wherever in it the walk stands; a header in the
// mod window is not read ahead (the answer stops short there).
TEST_F(DmaLinkedList, StepDistanceIsTheCyclesToTheWalksCompletion) {
  struct Case {
    const char* name;
    std::function<void()> build;
    uint32_t total;  // cycles the walk takes
  };
  const Case cases[] = {
      {"one empty node", [this] { node(0x100, 0xFFFFFF, {}); }, 1},
      {"2, 0 and 4 words", [this] { chain_2_0_4(); }, 9},
      {"an ordering table of 300 empty nodes",
       [this] {
         for (uint32_t i = 0; i < 300; i++) node(0x100 + 4 * i, i == 299 ? 0xFFFFFF : 0x104 + 4 * i, {});
       },
       300},
      {"words, empty, words at the end",
       [this] {
         node(0x100, 0x200, {1, 2, 3});
         node(0x200, 0x180, {});
         node(0x180, 0xFFFFFF, {4});
       },
       7},
  };
  for (const Case& c : cases) {
    for (uint32_t at = 0; at < c.total; at++) {
      SetUp();
      c.build();
      start_list(0x100);
      advance(at);
      ASSERT_TRUE(busy()) << c.name << " at " << at;
      EXPECT_EQ(dma_cycles_to_step_event(100000), c.total - at) << c.name << " at " << at;
      // Asked twice from the same place (the cursor kept), and with a limit below.
      EXPECT_EQ(dma_cycles_to_step_event(100000), c.total - at) << c.name << " at " << at;
      EXPECT_EQ(dma_cycles_to_step_event(1), 1u);
      advance(c.total - at - 1);
      EXPECT_TRUE(busy()) << c.name << " at " << at;
      advance(1);
      EXPECT_FALSE(busy()) << c.name << " at " << at;
      EXPECT_EQ(dma_cycles_to_step_event(100000), 0xFFFFFFFFu);
    }
  }
  // A header in the mod window: the lookahead stops before it, so the walk
  // is asked again there, and then answers its end.
  SetUp();
  ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(0x1008, 4) & 0xFFFFFFu, 0xF00000u);
  psx_write_word(0xF01000u, 0x01FFFFFFu);
  psx_write_word(0xF01004u, 9);
  node(0x100, 0xF01000, {5, 6});
  start_list(0x100);
  EXPECT_EQ(dma_cycles_to_step_event(100000), 4u) << "up to the header in the window, not its end at 5";
  advance(3);
  EXPECT_EQ(dma_cycles_to_step_event(100000), 1u);
  advance(1);
  EXPECT_TRUE(busy());
  EXPECT_EQ(dma_cycles_to_step_event(100000), 1u) << "the window's word ends the walk";
  advance(1);
  EXPECT_FALSE(busy());
  EXPECT_EQ(g_peers.gp0_words(), (std::vector<uint32_t>{5, 6, 9}));
  // A walk restarted on the same head reads the changed list afresh.
  SetUp();
  node(0x100, 0xFFFFFF, {7, 8});
  start_list(0x100);
  EXPECT_EQ(dma_cycles_to_step_event(100000), 3u);
  advance(3);
  node(0x100, 0xFFFFFF, {});
  start_list(0x100);
  EXPECT_EQ(dma_cycles_to_step_event(100000), 1u);
}

TEST_F(DmaLinkedList, CancelInTheMiddleOfANodeSendsNothingMore) {
  chain_2_0_4();
  start_list(0x100);
  advance(6);  // the first word of the third node is in
  i_stat = 0;
  dma_write(chcr(2), kFromRam | kMode2);
  EXPECT_EQ(g_peers.calls.back().what, "end");
  EXPECT_EQ(dma_gpu_walk()->active, 0);
  EXPECT_EQ(dma_gpu_walk()->rank, 0);
  advance(20);
  EXPECT_EQ(g_peers.gp0_words().size(), 3u);
  EXPECT_EQ(i_stat & 8u, 0u);
  EXPECT_EQ(dma_read(kDicr), 0x00840000u);
}

TEST_F(DmaLinkedList, AStartWhileAWalkRunsIsIgnoredAndDpcrPausesTheWalk) {
  chain_2_0_4();
  start_list(0x100);
  advance(2);
  dma_write(madr(2), 0x300);
  dma_write(chcr(2), kStart | kFromRam | kMode2);
  EXPECT_EQ(dma_gpu_walk()->head, 0x100u);
  dma_write(kDpcr, 0x0FFFF0FFu);  // channel 2 off
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
  advance(50);
  EXPECT_EQ(g_peers.gp0_words().size(), 1u);
  dma_write(kDpcr, 0x0FFFFFFFu);
  advance(7);
  EXPECT_FALSE(busy());
  EXPECT_EQ(g_peers.gp0_words().size(), 6u);
}

// The walker on its own, with an operations table that skips a node.
TEST_F(DmaLinkedList, WalkerStepsOverWordsOfANodeItWasToldNotToSend) {
  chain_2_0_4();
  struct Seen {
    std::vector<uint32_t> words;
    int completed = -1;
  } seen;
  DmaLinkedListOps ops{};
  ops.read_word = [](void*, uint32_t a) { return psx_read_word(a); };
  ops.begin_node = [](void*, uint32_t node, uint32_t) { return node == 0x300 ? 0 : 1; };
  ops.emit_word = [](void* u, uint32_t, uint32_t w) { static_cast<Seen*>(u)->words.push_back(w); };
  ops.complete = [](void* u, int stopped) { static_cast<Seen*>(u)->completed = stopped; };
  DmaLinkedListWalk walk{};
  dma_gpu_ll_start(&walk, 0x100, 10);
  dma_gpu_ll_advance(&walk, 8, &ops, &seen);
  EXPECT_EQ(seen.completed, -1);
  dma_gpu_ll_advance(&walk, 1, &ops, &seen);
  EXPECT_EQ(seen.completed, 0);
  EXPECT_EQ(seen.words, (std::vector<uint32_t>{0xA1, 0xA2}));
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&walk), 0xFFFFFFFFu);
  // Without read_word the walk does nothing at all.
  dma_gpu_ll_start(&walk, 0x100, 10);
  DmaLinkedListOps none{};
  dma_gpu_ll_advance(&walk, 100, &none, nullptr);
  EXPECT_EQ(walk.steps, 0u);
  EXPECT_EQ(walk.active, 1);
}

}  // namespace
}  // namespace dmatest

// The GPU side of a linked-list DMA: the ordering-table rank of the node
// being executed, and the UI prepass. Before the DMA walks a list the
// prepass reads it whole, collects the small axis-aligned boxes of the last
// (highest-ranked) ordering-table slot that holds any, groups neighbouring
// boxes and gives each group an anchor (left edge, centre or right edge of
// the 4:3 screen), which the automatic UI squash uses when GP0 executes the
// same commands. The DMA checks every node against what the prepass saw;
// any difference drops the prepass for the rest of the list.
//
// [SECTION] Rank
// [SECTION] Tables and dropping
// [SECTION] Prepass
// [SECTION] Grouping
// [SECTION] Validation and anchors
// [SECTION] Report
#include <algorithm>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/gpu/gpu_ws.h"

using gpu_core::s_gpu;

// ---- [SECTION] Rank --------------------------------------------------------------

namespace gpu_ws {
// Starts one below rank 0 in 16-bit arithmetic: the first empty node adds 1 to 0xFFFF and wraps it
// to 0.
uint16_t gp0_ot_rank = 0xFFFF;
}  // namespace gpu_ws

namespace {

using gpu_ws::WsUiFigures;

constexpr uint16_t kRankNone = 0xFFFF;
constexpr uint32_t kListEnd = 0xFFFFFF;
// Each cap is half its index size, so the index tables keep free slots and every probe loop below
// ends at one. The caps also keep stored positions below 0xFFFF, which marks an empty slot.
constexpr uint32_t kNodeCap = 8192, kCandidateCap = 2048;
constexpr uint32_t kNodeIndexSize = 16384, kCandidateIndexSize = 4096;  // powers of two
constexpr uint16_t kEmpty = 0xFFFF;
// Largest gaps, in pixels, across which two boxes still join into one group.
constexpr int32_t kJoinGap = 24, kJoinVerticalGap = 4;

constexpr uint64_t kFnvBasis = 0x14650FB0739D0383ull, kFnvPrime = 0x100000001B3ull;

// ---- [SECTION] Tables and dropping -------------------------------------------------

struct Node {
  uint32_t address, header, count;
  uint64_t hash;
};

// A box that may belong to the UI. Its anchor passes through three meanings: the right edge of a
// group's span while grouping, then an anchor relative to the screen, and last an absolute x once
// the base is added.
struct Candidate {
  uint32_t key;
  int32_t x, w, y, h;  // x relative to the base x
  int32_t anchor;      // absolute
  // index is the position at collection time. Filtering by rank moves the survivors down but
  // leaves this number as it was.
  uint32_t index, packet;
  uint16_t rank;
  int32_t report_y, report_h;
  uint8_t opcode;
  uint32_t words;
  uint64_t hash;
};

// A candidate left out because its rank was not the highest; kept only for the report.
struct RankDrop {
  int32_t x, y, w, h;
  uint16_t rank;
  uint8_t opcode;
};

enum Reject { kOpcode, kNotAxis, kDegenerate, kTooBig, kCap, kRank, kStale, kRejectKinds };

struct Prepass {
  Node nodes[kNodeCap];
  Candidate items[kCandidateCap];
  uint16_t node_index[kNodeIndexSize];
  uint16_t item_index[kCandidateIndexSize];
  uint32_t node_count = 0, count = 0;
  uint16_t rank = kRankNone;
  bool dense = false;
  uint32_t rejected[kRejectKinds] = {};
  RankDrop drops[8];
  uint32_t drop_count = 0;
  uint64_t candidates = 0, transforms = 0;
  // The first count entries are parents and the next count entries are left edges, hence twice the
  // candidate cap.
  uint32_t group_work[kCandidateCap * 2];  // union-find parents and group bounds
};

Prepass* prepass() {
  static Prepass* p = [] {
    static Prepass storage;
    // Both indexes must be filled before first use, because a zeroed slot would refer to entry 0
    // instead of being free.
    std::fill(std::begin(storage.node_index), std::end(storage.node_index), kEmpty);
    std::fill(std::begin(storage.item_index), std::end(storage.item_index), kEmpty);
    return &storage;
  }();
  return p;
}

// Fibonacci hashing: ordering tables and packet buffers are runs of nearby
// addresses that a plain mask would pile onto the same slots.
uint32_t node_slot(uint32_t address) { return ((address >> 2) * 0x9E3779B1u) >> (32 - 14); }
uint32_t item_slot(uint32_t packet) { return ((packet >> 2) * 0x9E3779B1u) >> (32 - 12); }
static_assert(kNodeIndexSize == 1u << 14 && kCandidateIndexSize == 1u << 12, "index sizes match the hashes");

// Forgets every node and candidate (their index slots too).
void clear_tables(Prepass& p) {
  // Clears from each entry's home slot to the end of its run. Because the whole tail of the run
  // goes, no hole is left in front of an entry that is still stored, and later passes still reach
  // theirs. The cost follows the number of entries, not the table size.
  for (uint32_t i = 0; i < p.node_count; ++i)
    for (uint32_t s = node_slot(p.nodes[i].address); p.node_index[s] != kEmpty; s = (s + 1) & (kNodeIndexSize - 1))
      p.node_index[s] = kEmpty;
  for (uint32_t i = 0; i < p.count; ++i)
    for (uint32_t s = item_slot(p.items[i].packet); p.item_index[s] != kEmpty;
         s = (s + 1) & (kCandidateIndexSize - 1))
      p.item_index[s] = kEmpty;
  p.node_count = p.count = 0;
  p.rank = kRankNone;
  p.dense = false;
}

// Emptying the tables is what disables the prepass: with both counts at zero, validation returns
// early and no anchor is found. One list is therefore counted as stale once, however many later
// nodes differ.
void drop(Prepass& p) {
  clear_tables(p);
  p.rejected[kStale] += 1;
}

// Linear probing from the home slot; the first free slot proves the address is absent. The address
// must already be masked with 0x1FFFFC, as the stored ones are.
const Node* find_node(const Prepass& p, uint32_t address) {
  for (uint32_t s = node_slot(address); p.node_index[s] != kEmpty; s = (s + 1) & (kNodeIndexSize - 1))
    if (p.nodes[p.node_index[s]].address == address) return &p.nodes[p.node_index[s]];
  return nullptr;
}

const Candidate* find_item(const Prepass& p, uint32_t packet) {
  for (uint32_t s = item_slot(packet); p.item_index[s] != kEmpty; s = (s + 1) & (kCandidateIndexSize - 1))
    if (p.items[p.item_index[s]].packet == packet) return &p.items[p.item_index[s]];
  return nullptr;
}

// Mixes in each word byte by byte, lowest byte first, by xor then multiply, and finally the word
// count. An empty payload still gives a definite hash.
uint64_t hash_words(const uint32_t* words, uint32_t count) {
  uint64_t h = kFnvBasis;
  for (uint32_t i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) {
      h ^= (words[i] >> (8 * b)) & 0xFFu;
      h *= kFnvPrime;
    }
  h ^= count;
  return h * kFnvPrime;
}

// The n payload words of the node at address, read as the DMA reads them.
void read_payload(uint32_t address, uint32_t n, uint32_t* out) {
  // Each word's address is resolved separately, so a payload that crosses the end of the address
  // range is followed correctly. The caller's buffer must hold n words.
  for (uint32_t i = 0; i < n; ++i) out[i] = gpu_core::s_hooks.read_word(gpu_core::core_dma_resolve_address(address + 4 + 4 * i));
}

// ---- [SECTION] Prepass --------------------------------------------------------------

struct Screen {
  int32_t base, W, H;
};

// A vertex word holds x in its low 11 bits and y in the 11 bits from bit 16, both signed: 0x7FF
// gives -1.
int32_t sx11(uint32_t word) { return gpu_core::sign_extend11(word); }
int32_t sy11(uint32_t word) { return gpu_core::sign_extend11(word >> 16); }

// Boxes with equal keys join across wider gaps. The key mixes the texture page of a polygon, the
// upper half of the third word, a vertical band and the polygon or rectangle family.
uint32_t candidate_key(const uint32_t* c, uint32_t opcode, int32_t top, int32_t height) {
  const bool polygon = opcode < 0x60;
  uint32_t key = 0;
  if (polygon) key ^= ((c[(opcode & 0x10) ? 5 : 4] >> 16) & 0x1FF) << 11;
  const int32_t cy = top + height / 2;
  if (cy >= 0) key ^= ((static_cast<uint32_t>(cy) * 43691u) >> 17) & 0xF8;
  key ^= (c[2] >> 16) * 0x9E3779B1u;
  key ^= polygon ? 1 : 2;
  // Zero is replaced by 1, so a key is nonzero.
  return key ? key : 1;
}

// One command of a ranked node: a candidate, or the reason it is not one.
void collect(Prepass& p, const uint32_t* c, uint32_t words, uint32_t address, uint16_t rank, const Screen& s) {
  if (p.count >= kCandidateCap) {
    p.rejected[kCap] += 1;
    return;
  }
  const uint32_t opcode = c[0] >> 24;
  int32_t minx, maxx, miny, maxy;
  // The mask ignores the shading, semi-transparency and raw-texture bits, so this accepts the
  // textured quads 0x2C to 0x2F and 0x3C to 0x3F.
  if ((opcode & 0xEC) == 0x2C) {
    // A shaded quad has a colour word before each later vertex, so its vertices are at words 1, 4,
    // 7 and 10 instead of 1, 3, 5 and 7.
    const int step = (opcode & 0x10) ? 3 : 2;
    int32_t x[4], y[4];
    for (int k = 0; k < 4; ++k) {
      x[k] = sx11(c[1 + k * step]);
      y[k] = sy11(c[1 + k * step]);
    }
    if (!gpu_ws::ws_axis_aligned_quad(x, y)) {
      p.rejected[kNotAxis] += 1;
      return;
    }
    minx = *std::min_element(x, x + 4), maxx = *std::max_element(x, x + 4);
    miny = *std::min_element(y, y + 4), maxy = *std::max_element(y, y + 4);
  } else if (opcode >= 0x60 && opcode <= 0x7F) {
    int32_t w, h;
    switch (opcode & 0x18) {
      case 0x08:
        w = h = 1;
        break;
      case 0x10:
        w = h = 8;
        break;
      case 0x18:
        w = h = 16;
        break;
      default:
        // Variable size: a textured rectangle has its texture word first, so its size is in word
        // 3, otherwise in word 2. The textured size is masked, so a width of 1024 becomes 0 and is
        // rejected below, while the untextured size is clamped to 1023 by 511.
        if (opcode & 4) {
          w = static_cast<int32_t>(c[3] & 0x3FF);
          h = static_cast<int32_t>((c[3] >> 16) & 0x1FF);
        } else {
          w = static_cast<int32_t>(std::min<uint32_t>(c[2] & 0xFFFF, 1023));
          h = static_cast<int32_t>(std::min<uint32_t>(c[2] >> 16, 511));
        }
    }
    if (w == 0 || h == 0) {
      p.rejected[kDegenerate] += 1;
      return;
    }
    minx = sx11(c[1]), miny = sy11(c[1]);
    maxx = minx + w, maxy = miny + h;
  } else {
    p.rejected[kOpcode] += 1;
    return;
  }
  if (!gpu_ws::ws_ui_box_eligible(minx, maxx, miny, maxy, s.base, s.W, s.H)) {
    p.rejected[kTooBig] += 1;
    return;
  }
  Candidate& e = p.items[p.count];
  e = Candidate{};
  e.key = candidate_key(c, opcode, miny, maxy - miny);
  // x is stored relative to the base because grouping and anchoring work in screen coordinates
  // from 0 to W.
  e.x = minx - s.base, e.w = maxx - minx, e.y = miny, e.h = maxy - miny;
  e.index = p.count;
  e.packet = address & 0x1FFFFCu;
  e.rank = rank;
  e.report_y = e.y, e.report_h = e.h;
  e.opcode = static_cast<uint8_t>(opcode);
  e.words = words;
  // Covers exactly this command's words, so the same hash can be taken from gp0_cmd_buf when GP0
  // executes it.
  e.hash = hash_words(c, words);
  p.count += 1;
}

// The commands of one ranked node, in order, until one cannot be read whole.
void parse_node(Prepass& p, uint32_t node, const uint32_t* payload, uint32_t n, uint16_t rank, const Screen& s) {
  uint32_t at = 0;
  while (at < n) {
    const uint32_t opcode = payload[at] >> 24;
    const int32_t len = gp0_command_word_count(opcode);
    // Stops at a command of unknown length, at a CPU-to-VRAM transfer, whose pixel data would be
    // misread as commands, or at one running past the node. With n of 6, a 4-word command at word
    // 4 ends the parse; candidates already collected stay.
    if (len < 1 || (opcode >= 0xA0 && opcode <= 0xBF) || at + static_cast<uint32_t>(len) > n) return;
    collect(p, payload + at, static_cast<uint32_t>(len), gpu_core::core_dma_resolve_address(node + 4 + 4 * at), rank, s);
    at += static_cast<uint32_t>(len);
  }
}

// ---- [SECTION] Grouping --------------------------------------------------------------

int32_t gap(int32_t a0, int32_t a1, int32_t b0, int32_t b1) { return std::max(0, std::max(a0, b0) - std::min(a1, b1)); }

// Halves the path while climbing, so repeated lookups on a long chain get shorter.
uint32_t find_root(uint32_t* parent, uint32_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

// Anchors (relative to the screen of width W) of count candidates: dense
// puts every one at the centre; otherwise neighbours join into groups and
// each group anchors on the third of the screen its span's centre is in.
void ws_ui_group_assign(Candidate* items, uint32_t count, int32_t W, bool dense, uint32_t* work) {
  if (dense) {
    for (uint32_t i = 0; i < count; ++i) items[i].anchor = W / 2;
    return;
  }
  uint32_t* parent = work;
  for (uint32_t i = 0; i < count; ++i) parent[i] = i;
  // Compares every pair, so the work grows with the square of the count: 2048 candidates make
  // about 2.1 million pairs.
  for (uint32_t l = 1; l < count; ++l) {
    const Candidate& b = items[l];
    for (uint32_t j = 0; j < l; ++j) {
      const Candidate& a = items[j];
      // Gaps are 0 for spans that touch or overlap. Spans 10 to 26 and 40 to 56 are 14 apart.
      const int32_t hgap = gap(a.x, a.x + a.w, b.x, b.x + b.w);
      const int32_t vgap = gap(a.y, a.y + a.h, b.y, b.y + b.h);
      const bool overlap = a.x < b.x + b.w && b.x < a.x + a.w;
      // Boxes join when they share columns and are at most 4 lines apart, when their keys match
      // and they are at most 24 pixels apart sideways, or when they follow each other in the list
      // and meet both limits.
      if ((overlap && vgap <= kJoinVerticalGap) || (a.key == b.key && hgap <= kJoinGap) ||
          (l == j + 1 && hgap <= kJoinGap && vgap <= kJoinVerticalGap)) {
        const uint32_t ra = find_root(parent, j), rb = find_root(parent, l);
        // The lower index becomes the root, so a group's root is its earliest candidate.
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
      }
    }
  }
  // Spans per root, kept in the candidates' anchor fields of the roots.
  int32_t* lo = reinterpret_cast<int32_t*>(work + count);
  for (uint32_t i = 0; i < count; ++i) lo[i] = INT32_MAX;
  for (uint32_t i = 0; i < count; ++i) items[i].anchor = INT32_MIN;
  // Widens each root's span over its members. Boxes at x 10, width 20, and x 40, width 16, give a
  // left edge of 10 and a right edge of 56, thus a width of 46.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t r = find_root(parent, i);
    lo[r] = std::min(lo[r], items[i].x);
    items[r].anchor = std::max(items[r].anchor, items[i].x + items[i].w);
  }
  // Only roots are converted here, from right edge to anchor. This must finish before the copy
  // below, which hands each root's result to its members.
  for (uint32_t i = 0; i < count; ++i) {
    if (find_root(parent, i) != i) continue;
    items[i].anchor = gpu_ws::ws_ui_anchor_for_bounds(lo[i], items[i].anchor - lo[i], W);
  }
  for (uint32_t i = 0; i < count; ++i) items[i].anchor = items[find_root(parent, i)].anchor;
}

}  // namespace

namespace gpu_ws {

// Unlike the clearing done before each list, this also zeroes the running totals and the current
// rank.
void ws_prepass_reset() {
  Prepass& p = *prepass();
  clear_tables(p);
  std::fill(std::begin(p.rejected), std::end(p.rejected), 0u);
  p.drop_count = 0;
  p.candidates = p.transforms = 0;
  gp0_ot_rank = kRankNone;
}

void ws_ui_prepass_drop() { drop(*prepass()); }

WsUiFigures ws_ui_figures() {
  const Prepass& p = *prepass();
  return WsUiFigures{p.dense ? 1u : 0u, p.rank == kRankNone ? -1 : static_cast<int32_t>(p.rank), p.candidates,
                     p.transforms};
}

void ws_ui_count_transform() { prepass()->transforms += 1; }

// ---- [SECTION] Validation and anchors ---------------------------------------------------

int ws_auto_ui_anchor(int32_t* anchor) {
  // Returns 1 and sets the anchor only when the command being executed is a collected candidate
  // with unchanged words; otherwise returns 0 and leaves the output alone.
  if (!ws_auto_ui_active()) return 0;
  const uint32_t source = s_gpu.gp0_cmd_source_addr;
  Prepass& p = *prepass();
  if (source == 0xFFFFFFFFu || p.count == 0) return 0;
  const Candidate* e = find_item(p, source & 0x1FFFFCu);
  if (!e) return 0;
  const uint32_t words = static_cast<uint32_t>(std::max(0, gp0_command_word_count(s_gpu.gp0_cmd_buf[0] >> 24)));
  // One changed command makes the whole prepass doubtful, since its box helped to form the groups,
  // so everything is dropped and not just this entry.
  if (e->words != words || e->hash != hash_words(s_gpu.gp0_cmd_buf, words)) {
    drop(p);
    return 0;
  }
  *anchor = e->anchor;
  // Counts anchors handed out, not boxes collected.
  p.candidates += 1;
  return 1;
}

}  // namespace gpu_ws

using namespace gpu_ws;

extern "C" {

uint64_t gpu_ws_payload_hash(const uint32_t* words, uint32_t count) { return hash_words(words, count); }

void gpu_ws_begin_linked_list(void) { gp0_ot_rank = kRankNone; }
void gpu_ws_end_linked_list(void) { gp0_ot_rank = kRankNone; }
// A negative rank stands for none.
void gpu_ws_restore_linked_list_rank(int32_t rank) {
  gp0_ot_rank = rank < 0 ? kRankNone : static_cast<uint16_t>(rank);
}

void gpu_set_gp0_linked_list_node(uint32_t, uint32_t word_count) {
  // Only empty nodes, the ordering-table slots, advance the rank; nodes with commands take the
  // rank of the slot before them. The prepass counts the same way, so the two agree.
  if (word_count == 0) gp0_ot_rank = static_cast<uint16_t>(gp0_ot_rank + 1);
}

void gpu_ws_prepass_linked_list(uint32_t head_address) {
  Prepass& p = *prepass();
  // Clearing comes before the activity test, so anchors from an earlier list cannot survive into
  // this one when the squash is off.
  clear_tables(p);
  std::fill(std::begin(p.rejected), std::end(p.rejected), 0u);
  p.drop_count = 0;
  if (!ws_auto_ui_active()) return;
  const Screen screen = {ws_base_x(), ws_disp_w(), ws_visible_h()};
  uint16_t rank = kRankNone;
  uint32_t payload[256];
  uint32_t address = gpu_core::core_dma_resolve_address(head_address);
  for (;;) {
    // The cap also ends a list that loops back on itself. A list cut short has no reliable highest
    // rank, so nothing of it is kept.
    if (p.node_count >= kNodeCap) {
      p.rejected[kCap] += 1;
      drop(p);
      return;
    }
    const uint32_t header = gpu_core::s_hooks.read_word(address);
    const uint32_t n = header >> 24;
    // The count is the header's top byte, at most 255, which fits the 256-word buffer.
    read_payload(address, n, payload);
    const uint32_t key = address & 0x1FFFFCu;
    const uint32_t i = p.node_count++;
    p.nodes[i] = Node{key, header, n, hash_words(payload, n)};
    uint32_t s = node_slot(key);
    while (p.node_index[s] != kEmpty) s = (s + 1) & (kNodeIndexSize - 1);
    p.node_index[s] = static_cast<uint16_t>(i);
    if (n == 0) {
      // An empty node, a packet, another empty node and a second packet give the packets ranks 0
      // and 1. Packets ahead of the first empty node have no rank and are not parsed, though they
      // are recorded for validation.
      rank = static_cast<uint16_t>(rank + 1);
    } else if (rank != kRankNone) {
      parse_node(p, address, payload, n, rank, screen);
    }
    const uint32_t next = header & kListEnd;
    // Tested after the node is handled, so the last node's own commands count too.
    if (next == kListEnd) break;
    address = gpu_core::core_dma_resolve_address(next);
  }
  if (p.count == 0) return;
  // Only the highest rank holding candidates is the UI.
  uint16_t ui = 0;
  for (uint32_t i = 0; i < p.count; ++i) ui = std::max(ui, p.items[i].rank);
  uint32_t kept = 0;
  // Compacts in place: kept does not pass i, so no unread entry is overwritten. The list order
  // survives, which the join of successive boxes depends on.
  for (uint32_t i = 0; i < p.count; ++i) {
    const Candidate& e = p.items[i];
    if (e.rank != ui) {
      p.rejected[kRank] += 1;
      if (p.drop_count < 8) p.drops[p.drop_count++] = RankDrop{e.x, e.report_y, e.w, e.report_h, e.rank, e.opcode};
      continue;
    }
    p.items[kept++] = e;
  }
  p.count = kept;
  p.rank = ui;
  // Takes 32 or more surviving boxes, and applies only with gte_game_mode off.
  p.dense = !ws_cfg.gte_game_mode && p.count > 31;
  ws_ui_group_assign(p.items, p.count, screen.W, p.dense, p.group_work);
  // The index stores positions in items, so it can be built only after compaction.
  for (uint32_t i = 0; i < p.count; ++i) {
    p.items[i].anchor += screen.base;
    uint32_t s = item_slot(p.items[i].packet);
    while (p.item_index[s] != kEmpty) s = (s + 1) & (kCandidateIndexSize - 1);
    p.item_index[s] = static_cast<uint16_t>(i);
  }
}

// The header holds both the word count and the next address, so a relinked node is caught here as
// well as a resized one.
void gpu_ws_validate_linked_list_header(uint32_t node_address, uint32_t header) {
  Prepass& p = *prepass();
  if (p.node_count == 0) return;
  const Node* e = find_node(p, node_address & 0x1FFFFCu);
  if (!e || e->header != header) drop(p);
}

void gpu_ws_validate_linked_list_node(uint32_t node_address, uint32_t word_count) {
  Prepass& p = *prepass();
  if (p.node_count == 0) return;
  const Node* e = find_node(p, node_address & 0x1FFFFCu);
  if (!e || e->count != word_count) {
    drop(p);
    return;
  }
  uint32_t payload[256];
  // Bounds the read to the buffer; a count that matched a recorded node is already at most 255.
  const uint32_t n = std::min<uint32_t>(word_count, 255);
  read_payload(node_address, n, payload);
  if (hash_words(payload, n) != e->hash) drop(p);
}

}  // extern "C"

// ---- [SECTION] Report ------------------------------------------------------------------

namespace {

// Appends to a bounded buffer; false (and nothing written) when it does not fit.
struct Text {
  char* buf;
  int size, used;
  template <typename... A>
  bool add(const char* fmt, A... a) {
    if (used >= size) return false;
    const int n = std::snprintf(buf + used, static_cast<size_t>(size - used), fmt, a...);
    // snprintf returns the full length even when it truncates. With size 10 and 6 used, a
    // 4-character text fails because the terminator needs a byte too; the terminator is put back
    // at the old end.
    if (n < 0 || n >= size - used) {
      buf[used] = 0;
      return false;
    }
    used += n;
    return true;
  }
};

}  // namespace

// Writes object members without the enclosing braces and returns their length, or 0 if a required
// part does not fit.
extern "C" int psx_ws_ui_groups_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const Prepass& p = *prepass();
  Text t{buf, size, 0};
  const int32_t rank = p.rank == kRankNone ? -1 : static_cast<int32_t>(p.rank);
  if (!t.add("\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
             "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u,"
             "\"stale\":%u},\"n\":%u,",
             ws_stretch_in_effect() ? 1 : 0, ws_cfg.auto_ui_squash ? 1 : 0, p.dense ? 1 : 0, rank, ws_base_x(),
             ws_disp_w(), kJoinGap, p.rejected[kOpcode], p.rejected[kNotAxis], p.rejected[kDegenerate],
             p.rejected[kTooBig], p.rejected[kCap], p.rejected[kRank], p.rejected[kStale], p.count) ||
      !t.add("\"rank_dropped\":["))
    return 0;
  // Stops with 120 bytes left, so entries do not use up the room for what follows; a small buffer
  // gets a shorter list. The items loop does the same with 220 bytes.
  for (uint32_t i = 0; i < p.drop_count && t.used < size - 120; ++i) {
    const RankDrop& d = p.drops[i];
    if (!t.add("%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "", d.opcode,
               d.rank, d.x, d.w, d.y, d.h))
      break;
  }
  if (!t.add("],\"items\":[")) return 0;
  for (uint32_t i = 0; i < p.count && t.used < size - 220; ++i) {
    const Candidate& e = p.items[i];
    const int32_t centre = e.report_y + e.report_h / 2;
    // The same 24-line band that goes into the key, here as a plain number from 0 to 31.
    const uint32_t band = centre < 0 ? 0 : static_cast<uint32_t>(centre / 24) & 31;
    if (!t.add("%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
               "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
               i ? "," : "", i, e.opcode, e.key, e.index, e.x, e.w, e.report_y, e.report_h, band,
               e.opcode < 0x60 ? 1u : 2u, e.anchor, e.packet))
      break;
  }
  if (!t.add("]")) return 0;
  return t.used;
}

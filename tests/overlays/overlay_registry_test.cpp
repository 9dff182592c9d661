// Candidate registry: the strict record rules, the delay-slot rule over code
// in RAM, chain order by flavor, the range page index, and validation of
// candidates and lazy records against live RAM (page generations, CRC-32).
#include <vector>

#include "tests/overlays/overlay_test_support.h"

namespace {

using namespace ovtest;
using overlay::g_registry;
using overlay::OverlayManifestEntry;

using OverlayRegistry = OverlayTest;

// Hands manifest records to the candidate registry with an empty native function and reads the
// outcome from g_registry, so no candidate code runs here. The fixture empties the registry and
// zeroes RAM before a test, which makes the first accepted record candidate 0. Where validity
// matters the order is fixed: poke the code, take its CRC over the ranges, then register, because
// registration compares the record with RAM as it stands. Later changes go through poke, which the
// page watch misses, or psx_write_word_raw, which it sees, and the validation tests depend on that
// difference.
int32_t register_record(const OverlayManifestEntry& r, uint8_t flavor = 0) {
  return overlay::cand_register(r.entry & 0x1FFFFFFFu, no_code, &r, 0, flavor);
}

// The records carry CRC 0, which does not match the zeroed RAM, so a result of 1 means only that
// the record was accepted, not that it is valid.
TEST_F(OverlayRegistry, StrictRulesDecideRegistration) {
  const struct {
    const char* name;
    OverlayManifestEntry rec;
    int32_t registered;
  } cases[] = {
      {"entry in the last word of its range", record(0x8001200C, 0, {{0x80012000, 0x10}}), 1},
      {"entry past the range's last word", record(0x80012010, 0, {{0x80012000, 0x10}}), 0},
      {"overlapping ranges", record(0x80010000, 0, {{0x80010000, 0x100}, {0x80010080, 0x10}}), 0},
      {"adjacent ranges", record(0x80010000, 0, {{0x80010000, 0x80}, {0x80010080, 0x10}}), 1},
      {"unaligned entry", record(0x80012002, 0, {{0x80012000, 0x10}}), 0},
      {"length not a multiple of 4", record(0x80012000, 0, {{0x80012000, 6}}), 0},
      {"range start in physical form", record(0x80012000, 0, {{0x00012000, 0x10}}), 0},
      {"range past the end of RAM", record(0x801FFFF0, 0, {{0x801FFFF0, 0x20}}), 0},
      {"no range", record(0x80012000, 0, {}), 0},
  };
  // 0x8001200C is the last word of 0x80012000 + 0x10, while 0x80012010 is already the first
  // address past it. 0x801FFFF0 + 0x20 ends at 0x80200010, 16 bytes beyond the 2 MB of RAM.
  for (const auto& c : cases) EXPECT_EQ(register_record(c.rec), c.registered) << c.name;
  OverlayManifestEntry invalid = record(0x80012000, 0, {{0x80012000, 0x10}});
  invalid.valid = 0;
  EXPECT_EQ(register_record(invalid), 0);
  EXPECT_EQ(g_registry.count, 2);
}

TEST_F(OverlayRegistry, DelaySlotRuleDecidesTheStateAtRegistration) {
  const uint32_t base = 0x80020000;
  const struct {
    const char* name;
    std::vector<uint32_t> code;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    int32_t state;
  } cases[] = {
      {"plain return", {addiu(2, 0, 1), jr(31), kNop}, {{base, 12}}, 0},
      {"branch in a range's last word, delay slot uncovered", {kNop, kNop, beq(0, 0, 1), kNop}, {{base, 12}}, 1},
      {"branch in a range's last word, delay slot in another range",
       {kNop, kNop, beq(0, 0, 1), kNop},
       {{base, 12}, {base + 12, 4}},
       0},
      {"jump in a delay slot", {jr(31), jr(31), kNop}, {{base, 12}}, 1},
      {"REGIMM word in a delay slot", {j(base), bltz(2, 1), kNop, kNop}, {{base, 16}}, 1},
      {"branch-likely anywhere", {kNop, beql(1, 2, 4), kNop, jr(31), kNop}, {{base, 20}}, 1},
      {"coprocessor condition branch anywhere", {bc1t(2), kNop, jr(31), kNop}, {{base, 16}}, 1},
      {"unknown REGIMM form", {1u << 26 | 2u << 21 | 2u << 16, kNop, jr(31), kNop}, {{base, 16}}, 1},
  };
  // The three-word range ends at base + 12, so a branch at base + 8 has its delay slot just
  // outside it; the added range {base + 12, 4} covers that word and the record becomes valid.
  for (const auto& c : cases) {
    overlay::reset_all();
    std::memset(memory_get_ram_ptr(), 0, 0x200000);
    poke_code(base, c.code);
    OverlayManifestEntry r = record(base, 0, c.ranges);
    // Taken after the poke, so the CRC matches in each row and a state of 1 can come only from the
    // delay-slot rule.
    r.crc = record_crc(r);
    ASSERT_EQ(register_record(r), 1) << c.name;
    EXPECT_EQ(g_registry.cand[0].state, c.state) << c.name;
    EXPECT_EQ(g_registry.valid_count, c.state == 0 ? 1 : 0) << c.name;
  }
}

TEST_F(OverlayRegistry, WrongCrcRegistersStale) {
  poke_code(0x80020000, {jr(31), kNop});
  OverlayManifestEntry r = record(0x80020000, 0, {{0x80020000, 8}});
  // One flipped bit is enough, and since the return and its delay slot are both covered, the CRC
  // alone makes this candidate stale. It still gets a slot, as RAM may receive its code later.
  r.crc = record_crc(r) ^ 1;
  ASSERT_EQ(register_record(r), 1);
  EXPECT_EQ(g_registry.cand[0].state, overlay::kCandStale);
  EXPECT_EQ(g_registry.valid_count, 0);
}

TEST_F(OverlayRegistry, ChainsOrderByFlavorThenLatestFirst) {
  const struct {
    std::vector<uint8_t> flavors;  // in registration order
    std::vector<int32_t> chain;    // candidate indexes from the head
  } cases[] = {
      {{1, 2, 2}, {2, 1, 0}},
      {{2, 1, 0, 1}, {0, 3, 1, 2}},
      {{0, 0}, {1, 0}},
  };
  // Flavors 2, 1, 0, 1 become candidates 0 to 3: flavor 2 leads, the two of flavor 1 follow with
  // the later one, 3, ahead of 1, and flavor 0 comes last.
  for (const auto& c : cases) {
    overlay::reset_all();
    const OverlayManifestEntry r = record(0x80012000, 0, {{0x80012000, 8}});
    for (uint8_t f : c.flavors) ASSERT_EQ(register_record(r, f), 1);
    std::vector<int32_t> chain;
    for (int32_t ci = overlay::cand_chain_head(0x12000); ci >= 0; ci = g_registry.cand[ci].next) chain.push_back(ci);
    EXPECT_EQ(chain, c.chain);
  }
  EXPECT_EQ(overlay::cand_chain_head(0x12004), -1);
}

TEST_F(OverlayRegistry, RegistrationWatchesPagesAndLinksEachPageOnce) {
  // Two ranges in page 0x40 and one across pages 0x41 and 0x42.
  const OverlayManifestEntry r =
      record(0x80040000, 0, {{0x80040000, 0x10}, {0x80040100, 0x10}, {0x80041FF0, 0x20}});
  ASSERT_EQ(register_record(r), 1);
  // Pages are 4 KB, so 0x80041FF0 + 0x20 runs to 0x80042010 and touches two pages. With page 0x40
  // that makes three links, not four, though page 0x40 holds two ranges.
  EXPECT_EQ(g_registry.link_count, 3);
  for (uint32_t page : {0x40u, 0x41u, 0x42u}) {
    ASSERT_GE(g_registry.page_head[page], 0) << page;
    EXPECT_EQ(g_registry.links[g_registry.page_head[page]].cand, 0);
    EXPECT_EQ(overlay_watch_bitmap[page >> 5] >> (page & 31) & 1u, 1u) << page;
  }
  EXPECT_EQ(g_registry.page_head[0x43], -1);
  EXPECT_TRUE(overlay::exact_entry_test(0x40000));
  EXPECT_FALSE(overlay::exact_entry_test(0x40004));
  const uint32_t gen = g_registry.range_gen;
  // The same record again makes a second candidate. On the page list it goes to the tail, unlike
  // the entry chain, where the newest of equal flavor comes first.
  ASSERT_EQ(register_record(r), 1);
  EXPECT_EQ(g_registry.range_gen, gen + 1);
  EXPECT_EQ(g_registry.links[g_registry.page_tail[0x40]].cand, 1);  // appended in registration order
}

TEST_F(OverlayRegistry, ValidationFollowsWritesToWatchedPages) {
  const uint32_t entry = 0x80030000;
  const std::vector<uint32_t> code = {addiu(2, 0, 7), jr(31), kNop};
  poke_code(entry, code);
  OverlayManifestEntry r = record(entry, 0, {{entry, 12}});
  r.crc = record_crc(r);
  poke(entry, addiu(2, 0, 8));  // registered while RAM holds other code
  ASSERT_EQ(register_record(r), 1);
  ASSERT_EQ(g_registry.cand[0].state, overlay::kCandStale);
  const overlay::ValidationCounters& v = g_registry.v;
  int32_t revalidated = -1;

  // Stale and nothing written since its last hash: refused without hashing.
  EXPECT_EQ(overlay::cand_validate(0, &revalidated), 0);
  EXPECT_EQ(v.rehashes, 0);

  // The game writes the expected code: hashed again, valid again.
  psx_write_word_raw(entry, code[0]);
  EXPECT_EQ(overlay::cand_validate(0, &revalidated), 1);
  EXPECT_EQ(revalidated, 1);
  EXPECT_EQ(v.rehashes, 1);
  EXPECT_EQ(v.last_crc, r.crc);
  EXPECT_EQ(g_registry.valid_count, 1);

  // Unchanged pages: the generation shortcut.
  EXPECT_EQ(overlay::cand_validate(0, &revalidated), 1);
  EXPECT_EQ(revalidated, 0);
  EXPECT_EQ(v.gen_fastpath, 1u);
  EXPECT_EQ(v.rehashes, 1);

  // The same bytes written again: hashed, still valid, then the shortcut.
  psx_write_word_raw(entry, code[0]);
  EXPECT_EQ(overlay::cand_validate(0, nullptr), 1);
  EXPECT_EQ(v.rehashes, 2);
  EXPECT_EQ(v.invalidations, 0);
  EXPECT_EQ(overlay::cand_validate(0, nullptr), 1);
  EXPECT_EQ(v.gen_fastpath, 2u);

  // Other code: stale, counted once as an invalidation.
  psx_write_word_raw(entry + 4, kNop);
  EXPECT_EQ(overlay::cand_validate(0, nullptr), 0);
  EXPECT_EQ(v.invalidations, 1);
  EXPECT_EQ(v.rehash_misses, 1);
  EXPECT_EQ(v.stale_blocked, 1u);
  EXPECT_EQ(g_registry.valid_count, 0);

  // Blacklisted: never again, whatever RAM holds.
  psx_write_word_raw(entry + 4, code[1]);
  g_registry.cand[0].state = overlay::kCandBlacklisted;
  EXPECT_EQ(overlay::cand_validate(0, nullptr), 0);
  // The page was written and its bytes match again, yet the count stays at 3: the state is checked
  // before anything is hashed.
  EXPECT_EQ(v.rehashes, 3);
}

TEST_F(OverlayRegistry, RangeCandidateCoversItsRangesFromItsLowestStart) {
  const uint32_t a = 0x80040000, b = 0x80040100;
  poke_code(a, {kNop, jr(31), kNop});
  poke_code(b, {kNop, jr(31), kNop});
  // The upper range is listed first, so the lowest start has to be found among the ranges and not
  // taken from start[0]. The CRC is chained in the listed order.
  OverlayManifestEntry from_lowest = record(a, 0, {{b, 12}, {a, 12}});
  from_lowest.crc = record_crc(from_lowest);
  OverlayManifestEntry from_upper = record(b, 0, {{a, 12}, {b, 12}});
  from_upper.crc = record_crc(from_upper);
  ASSERT_EQ(register_record(from_lowest), 1);
  ASSERT_EQ(register_record(from_upper), 1);
  EXPECT_EQ(overlay::range_candidate_matches(0, 0x40104), 1);
  EXPECT_EQ(overlay::range_candidate_matches(0, 0x40008), 1);
  EXPECT_EQ(overlay::range_candidate_matches(0, 0x4000C), 0);  // between the ranges
  EXPECT_EQ(overlay::range_candidate_matches(1, 0x40104), 0);  // not entered at its lowest start
  g_registry.cand[0].state = overlay::kCandBlacklisted;
  EXPECT_EQ(overlay::range_candidate_matches(0, 0x40104), 0);
}

TEST_F(OverlayRegistry, LazyRecordVerdictIsKeptUntilItsPagesAreWritten) {
  const uint32_t entry = 0x80050000;
  poke_code(entry, {jr(31), kNop});
  overlay::OverlayLazyEntry lazy{};
  lazy.man = record(entry, 0, {{entry, 8}});
  lazy.man.crc = record_crc(lazy.man);
  // Neither 0 (matches) nor 1 (does not match), so the first call has to decide.
  lazy.verdict = 0xFF;
  // Registering a candidate watches its pages, but a lazy record is not registered here, so the
  // test sets the watch itself.
  overlay_watch_set_range(0x50000, 8);
  EXPECT_EQ(overlay::lazy_man_matches(&lazy), 1);
  EXPECT_EQ(lazy.verdict, 0);
  poke(entry + 4, jr(31));  // changed behind the watch: the verdict stands
  EXPECT_EQ(overlay::lazy_man_matches(&lazy), 1);
  psx_write_word_raw(entry + 4, jr(31));  // a store the watch sees: decided again
  EXPECT_EQ(overlay::lazy_man_matches(&lazy), 0);
  EXPECT_EQ(lazy.verdict, 1);
  EXPECT_EQ(g_registry.v.rehashes, 0);  // lazy checks are not rehashes

  lazy.man.len[0] = 6;  // breaks the strict rules
  // A kept match with no page written since would normally stand, so the refusal shows that the
  // strict rules come before the kept verdict.
  lazy.verdict = 0;
  EXPECT_EQ(overlay::lazy_man_matches(&lazy), 0);
  EXPECT_EQ(lazy.verdict, 1);
}

TEST_F(OverlayRegistry, FullTableRefusesAndCountsTheOverflow) {
  fill_candidates(overlay::kCandidateCapacity);
  ASSERT_EQ(g_registry.count, overlay::kCandidateCapacity);
  const OverlayManifestEntry r = record(0x80012000, 0, {{0x80012000, 8}});
  EXPECT_EQ(register_record(r), 0);
  EXPECT_EQ(g_registry.overflow, 1u);
  // Candidate i was entered at 0x80100000 + 4 * i, so physical 0x11FFFC must still lead to 32767
  // after the refusal.
  EXPECT_EQ(overlay::cand_chain_head(0x100000 + 4 * 32767), 32767);
}

}  // namespace

// Device event ring: an empty ring, the wrap after more records than it
// holds, the record members and the bounded JSON tail.
#include <string>

#include "diag_test_support.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/diagnostics/diagnostics.h"

using nlohmann::json;

namespace {

// The ring outlives a single test, so it is emptied on both sides: before, so that sequence
// numbers start at 0, and after, so that later tests find no leftovers.
class EventRingTest : public TempCwd {
 protected:
  void SetUp() override {
    TempCwd::SetUp();
    event_ring_clear();
  }
  void TearDown() override {
    event_ring_clear();
    TempCwd::TearDown();
  }
};

TEST_F(EventRingTest, fresh_ring_dumps_an_empty_array) {
  // A null name selects the default file, event_ring.json; the return value is the number of
  // records written.
  EXPECT_EQ(event_ring_dump_file(nullptr), 0);
  EXPECT_EQ(read_text("event_ring.json"), "[]\n");
  char buf[4096];
  event_ring_dump_json(buf, sizeof buf, 0);
  const json j = json::parse(buf);
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["events"], json::array());
}

TEST_F(EventRingTest, wrap_keeps_the_last_65536_records) {
  // The loop index goes into aux and also equals the sequence number, so both show which records
  // survive: 70000 - 65536 = 4464, which is 0x1170.
  for (int i = 0; i < 70000; i++) event_ring_record_aux(EVENT_DMA_KICK, i & 7, (uint32_t)i);
  EXPECT_EQ(event_ring_dump_file("ring.json"), 65536);
  const json j = read_json("ring.json");
  ASSERT_EQ(j.size(), 65536u);
  EXPECT_EQ(j[0]["seq"], 4464);
  EXPECT_EQ(j[0]["aux"], "0x00001170");
  EXPECT_EQ(j[65535]["seq"], 69999);
  event_ring_clear();
  EXPECT_EQ(event_ring_dump_file("ring.json"), 0);
}

TEST_F(EventRingTest, records_carry_kind_mode_and_machine_state) {
  const uint32_t saved_stat = i_stat, saved_mask = i_mask;
  i_stat = 0x5;
  i_mask = 0x7FF;
  g_debug_last_store_pc = 0x80012340u;
  g_debug_current_func_addr = 0x80012000u;
  event_ring_record(EVENT_ISTAT_RAISE, 2);
  event_ring_record_aux(42, 255, 0xDEADBEEFu);
  // Put back before the dump, so the values expected below must come from the records themselves
  // and not from the live registers.
  i_stat = saved_stat;
  i_mask = saved_mask;
  EXPECT_EQ(event_ring_dump_file("ring.json"), 2);
  const json j = read_json("ring.json");
  EXPECT_EQ(j[0]["kind"], "ISTAT_RAISE");
  EXPECT_EQ(j[0]["mode"], "STATIC");
  EXPECT_EQ(j[0]["istat"], "0x00000005");
  EXPECT_EQ(j[0]["imask"], "0x000007FF");
  EXPECT_EQ(j[0]["pc"], "0x80012340");
  EXPECT_EQ(j[0]["func"], "0x80012000");
  EXPECT_EQ(j[0]["ovl"], "0x00000000");
  EXPECT_EQ(j[0]["detail"], 2);
  EXPECT_EQ(j[0]["aux"], "0x00000000");
  // Kind 42 has no name and is written as NONE, while its detail and aux are kept.
  EXPECT_EQ(j[1]["kind"], "NONE");
  EXPECT_EQ(j[1]["aux"], "0xDEADBEEF");
  EXPECT_EQ(j[1]["detail"], 255);
  const std::string text = read_text("ring.json");
  EXPECT_NE(text.find("},\n{"), std::string::npos);
}

TEST_F(EventRingTest, json_tail_stops_short_of_the_buffer_end) {
  for (int i = 0; i < 1000; i++) event_ring_record(EVENT_ENQ, 1);
  static char big[1 << 20];
  event_ring_dump_json(big, sizeof big, 0);
  json j = json::parse(big);
  EXPECT_EQ(j["total"], 1000);
  // A count of 0 gives the last 256 records here, from 1000 - 256 = 744 to 999.
  ASSERT_EQ(j["events"].size(), 256u);
  EXPECT_EQ(j["events"][0]["seq"], 744);
  EXPECT_EQ(j["events"][255]["seq"], 999);
  char small[4096];
  // A hundred records do not fit in 4096 bytes: fewer are written, and the text must still be
  // closed and parse.
  const int n = event_ring_dump_json(small, sizeof small, 100);
  EXPECT_LT(n, (int)sizeof small);
  j = json::parse(small);
  EXPECT_GT(j["events"].size(), 0u);
  EXPECT_LT(j["events"].size(), 100u);
}

}  // namespace

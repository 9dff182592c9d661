// Latency ring: exact JSON of the summary and the per-frame list for small
// scripted rings (a fake clock in microsecond ticks), stale and unstamped
// records, truncation, and a reader racing the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "host/host_latency.h"

namespace {

// Checks the latency ring through the JSON it prints, with time under the test's control. The
// fixture installs fake_now as the clock, so moving g_now before a call decides the stamp that
// call records; frame() scripts one frame this way, and summary() and dump() turn the ring into
// strings to compare. The ring is reached through free functions and is shared by the whole
// process, so it is reset around each test. The last test leaves the fixture and g_now aside and
// lets a writer thread stamp from an atomic counter while the main thread reads.
uint64_t g_now = 0;
uint64_t fake_now() { return g_now; }

class LatencyRing : public ::testing::Test {
 protected:
  void SetUp() override {
    latency_ring_reset();
    latency_ring_set_clock(fake_now, 1000000);  // one tick = 1 us
    g_now = 1000;
  }
  void TearDown() override { latency_ring_reset(); }
  // One frame: input at t, paced at t + paced, swap at t + begin .. t + end (0: not stamped).
  static void frame(uint64_t t, uint64_t paced, uint64_t begin, uint64_t end) {
    g_now = t;
    latency_ring_frame_begin();
    if (paced) { g_now = t + paced; latency_ring_mark(LATENCY_POINT_PACED); }
    if (begin) { g_now = t + begin; latency_ring_mark(LATENCY_POINT_SWAP_BEGIN); }
    if (end) { g_now = t + end; latency_ring_mark(LATENCY_POINT_SWAP_END); }
  }
  // The returned length must equal the string length, so the count leaves out the terminator.
  static std::string summary(int window) {
    char buf[2048];
    const int n = latency_ring_summary_json(buf, sizeof buf, window);
    EXPECT_EQ(n, (int)std::string(buf).size());
    return buf;
  }
  static std::string dump(int count, int size = 16384) {
    // The filler makes a wrong length visible: bytes the call did not write would show up as # in
    // the compared string.
    std::string buf((size_t)size, '#');
    const int n = latency_ring_dump_json(buf.data(), size, count);
    EXPECT_LT(n, size);
    return buf.substr(0, (size_t)n);
  }
};

const char* kEmptyStat = "{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0}";

TEST_F(LatencyRing, before_the_first_frame_every_statistic_is_empty_and_the_list_is_brackets) {
  const std::string e = kEmptyStat;
  // A reset ring reports backend ? and present mode 1 until the setters are called.
  EXPECT_EQ(summary(0), "{\"backend\":\"?\",\"present_mode\":1,\"frames\":0,\"frame_period\":" + e +
                            ",\"input_to_swap\":" + e + ",\"swap_block\":" + e + ",\"input_to_paced\":" + e + "}");
  EXPECT_EQ(dump(0), "[]");
}

TEST_F(LatencyRing, summary_of_three_frames_is_exact) {
  latency_ring_set_backend("opengl-with-a-long-name");  // kept to 15 characters
  latency_ring_set_present_mode(2);
  frame(1000, 100, 200, 250);
  frame(17000, 0, 300, 310);  // a catch-up frame without pacing
  frame(34000, 120, 400, 0);  // swap end missing
  // Periods are input to input: 16000 and 17000, mean 16500. Input to swap ends at swap begin
  // (200, 300, 400), and swap block is end minus begin (50, 10). A missing stamp drops the frame
  // from that statistic alone, which is why n differs. With two samples p50 is the larger one, not
  // their average.
  EXPECT_EQ(summary(240),
            "{\"backend\":\"opengl-with-a-l\",\"present_mode\":2,\"frames\":3,"
            "\"frame_period\":{\"mean_us\":16500.0,\"min_us\":16000.0,\"max_us\":17000.0,\"p50_us\":17000.0,"
            "\"p95_us\":17000.0,\"n\":2},"
            "\"input_to_swap\":{\"mean_us\":300.0,\"min_us\":200.0,\"max_us\":400.0,\"p50_us\":300.0,"
            "\"p95_us\":400.0,\"n\":3},"
            "\"swap_block\":{\"mean_us\":30.0,\"min_us\":10.0,\"max_us\":50.0,\"p50_us\":50.0,\"p95_us\":50.0,\"n\":2},"
            "\"input_to_paced\":{\"mean_us\":110.0,\"min_us\":100.0,\"max_us\":120.0,\"p50_us\":120.0,"
            "\"p95_us\":120.0,\"n\":2}}");
}

TEST_F(LatencyRing, window_limits_the_frames_and_frame_period_still_reaches_back_one_record) {
  frame(1000, 0, 0, 0);
  frame(2000, 0, 0, 0);
  frame(5000, 0, 0, 0);
  // The window holds just the frame at 5000, yet its period is 5000 - 2000 = 3000, measured from
  // the record before the window.
  const std::string s = summary(1);
  EXPECT_NE(s.find("\"frame_period\":{\"mean_us\":3000.0,\"min_us\":3000.0,\"max_us\":3000.0,\"p50_us\":3000.0,"
                   "\"p95_us\":3000.0,\"n\":1}"),
            std::string::npos)
      << s;
}

TEST_F(LatencyRing, list_is_relative_to_the_first_listed_input_and_marks_missing_stamps) {
  frame(1000, 100, 200, 250);
  frame(17000, 0, 300, 310);
  // Times count from the first listed input, here 1000, so the second swap begin is 17300 - 1000 =
  // 16300. A missing stamp prints as -1.0, and a count of 0 lists both frames.
  EXPECT_EQ(dump(0),
            "[{\"f\":0,\"input\":0.0,\"paced\":100.0,\"swap_begin\":200.0,\"swap_end\":250.0},"
            "{\"f\":1,\"input\":16000.0,\"paced\":-1.0,\"swap_begin\":16300.0,\"swap_end\":16310.0}]");
  // With one frame listed the origin moves to 17000, while f keeps the frame's own number.
  EXPECT_EQ(dump(1), "[{\"f\":1,\"input\":0.0,\"paced\":-1.0,\"swap_begin\":300.0,\"swap_end\":310.0}]");
}

TEST_F(LatencyRing, a_wrapped_ring_uses_only_the_records_it_still_holds) {
  // Ten frames more than the ring holds, with inputs 10 us apart, so the first ten are
  // overwritten.
  for (uint64_t i = 0; i < LATENCY_RING_RECORDS + 10; i++) frame(1000 + 10 * i, 0, 0, 0);
  const std::string s = summary(10000);
  // The frame count runs on past the capacity (4096 + 10), but 4096 surviving records give 4095
  // periods: the oldest has no predecessor left.
  EXPECT_NE(s.find("\"frames\":4106,"), std::string::npos);
  EXPECT_NE(s.find("\"frame_period\":{\"mean_us\":10.0,\"min_us\":10.0,\"max_us\":10.0,\"p50_us\":10.0,"
                   "\"p95_us\":10.0,\"n\":4095}"),
            std::string::npos)
      << s.substr(0, 300);
  const std::string list = dump(10000, 1 << 20);
  // Frames 0 to 9 are gone, so the list starts at f 10 and takes that input as its zero.
  EXPECT_EQ(list.rfind("[{\"f\":10,\"input\":0.0,", 0), 0u) << list.substr(0, 80);
  EXPECT_EQ(list.back(), ']');
}

TEST_F(LatencyRing, output_never_passes_the_callers_buffer_and_the_list_still_closes) {
  for (int i = 0; i < 20; i++) frame(1000 + 100 * i, 10, 20, 30);
  char small[300];
  std::memset(small, '#', sizeof small);
  // The call is told 150 although the array has 300, so byte 150 works as a guard that must keep
  // its filler.
  const int n = latency_ring_dump_json(small, 150, 0);
  ASSERT_LT(n, 150);
  EXPECT_EQ(small[n - 1], ']');
  EXPECT_EQ(small[n], '\0');
  EXPECT_EQ(small[150], '#');
  // Listing stops with fewer than 128 bytes left: one record in 150.
  EXPECT_EQ(std::string(small).rfind("[{\"f\":0,", 0), 0u);
  EXPECT_EQ(std::string(small).find("},{"), std::string::npos);
  char tiny[40];
  std::memset(tiny, '#', sizeof tiny);
  // Unlike the list, the summary is simply cut: 31 characters and the terminator fill the 32 bytes
  // offered.
  const int m = latency_ring_summary_json(tiny, 32, 0);
  EXPECT_EQ(m, 31);
  EXPECT_EQ(tiny[31], '\0');
  EXPECT_EQ(tiny[32], '#');
  char one[2] = {'#', '#'};
  // One byte has room for the terminator alone, so not even the brackets are written.
  EXPECT_EQ(latency_ring_dump_json(one, 1, 0), 0);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(one[1], '#');
}

// Real clock; the writer stamps every record with one value, so a reader
// that saw a torn or half-rewritten record would report a non-zero spread.
TEST(LatencyRingConcurrency, reader_on_another_thread_never_sees_a_half_written_record) {
  latency_ring_reset();
  std::atomic<bool> stop{false};
  // Being static lets the clock lambda read the counter without capturing anything.
  static std::atomic<uint64_t> tick{1};
  latency_ring_set_clock([] { return tick.load(std::memory_order_relaxed); }, 1000000);
  std::thread writer([&] {
    while (!stop.load()) {
      // The counter moves once per frame and in this thread alone, so the four stamps that follow
      // are equal, while stamps of different frames lie at least 1000 apart.
      tick.fetch_add(1000);
      latency_ring_frame_begin();
      latency_ring_mark(LATENCY_POINT_PACED);
      latency_ring_mark(LATENCY_POINT_SWAP_BEGIN);
      latency_ring_mark(LATENCY_POINT_SWAP_END);
    }
  });
  char buf[2048];
  for (int i = 0; i < 300; i++) {
    // A window of 4096 spans the whole ring, so the read includes the oldest records, the next
    // ones the writer overwrites.
    latency_ring_summary_json(buf, sizeof buf, 4096);
    const std::string s = buf;
    // Within one record all four stamps are equal: every in-record statistic is 0.
    for (const char* name : {"\"input_to_swap\":{", "\"swap_block\":{", "\"input_to_paced\":{"}) {
      const size_t at = s.find(name);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(s.compare(at + std::strlen(name), 13, "\"mean_us\":0.0"), 0) << s;
      // The maximum exposes a single bad record that a mean over thousands of frames would thin
      // out.
      const size_t max_at = s.find("\"max_us\":", at);
      EXPECT_EQ(s.compare(max_at, 12, "\"max_us\":0.0"), 0) << s;
    }
  }
  // The writer must be joined before the reset, since it stamps the ring and reads stop by
  // reference.
  stop = true;
  writer.join();
  latency_ring_reset();
}

}  // namespace

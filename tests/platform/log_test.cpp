// Rate limiter of the log streams.
#include <gtest/gtest.h>

#include "platform/log.h"

namespace {

// With a window of 1000 and a burst of 5, the window opened at 1000 refuses the calls at 1500 and
// 1999. The call at 2000 opens the next one and reports those 2; the count is handed over once, so
// 2001 reports 0.
TEST(LogRateLimit, BurstPerWindowThenSuppressedCountIsReported) {
  PlatRateLimit rl{};
  uint32_t dropped = 99;
  for (int i = 0; i < 5; i++) ASSERT_EQ(plat_rate_allow(&rl, 1000, 1000, 5, &dropped), 1);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(plat_rate_allow(&rl, 1500, 1000, 5, &dropped), 0);
  EXPECT_EQ(plat_rate_allow(&rl, 1999, 1000, 5, &dropped), 0);
  ASSERT_EQ(plat_rate_allow(&rl, 2000, 1000, 5, &dropped), 1);
  EXPECT_EQ(dropped, 2u);
  ASSERT_EQ(plat_rate_allow(&rl, 2001, 1000, 5, &dropped), 1);
  EXPECT_EQ(dropped, 0u);
}

TEST(LogRateLimit, LimitedLinesReachTheStream) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  PlatRateLimit rl{};
  for (int i = 0; i < 20; i++) plat_log_limited(&rl, f, LOG_CDROM "sector %d", i);
  // Closing the stream brings buf and len up to date; the buffer then belongs to the caller, who
  // frees it.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  EXPECT_EQ(s, "cdrom: sector 0\ncdrom: sector 1\ncdrom: sector 2\ncdrom: sector 3\ncdrom: sector 4\n");
}

}  // namespace

// Two sessions in one process over loopback exchange inputs for 2,000 ticks
// through the link simulator (100 ms latency, 20 ms jitter, 10 % loss on
// each side's receive path) and end with identical confirmed inputs.
#include <gtest/gtest.h>

#include "rnet_session_util.h"

using namespace sess_test;

// Steps both sessions in turn on one thread, at a fixed frame pace, until both players have
// published enough ticks or time runs out. The sessions report through callbacks bound to hp and
// gp, whose published rows are then compared tick by tick.
TEST(RnetSessionSoak, TwoThousandTicksUnderLatencyJitterAndLoss) {
  clear_sim_env();
  set_soak_env();
  setenv("RNET_SIM_SEED", "3801", 1);
  Player hp, gp;
  gp.slot = 1;
  RNetSessionConfig hc = config(2, 0, kSoakDelay), gc = config(2, 1, 2);
  RNetSessionCallbacks hcb = callbacks(&hp), gcb = callbacks(&gp);
  RNetSession* host = rnet_session_create(&hc, &hcb);
  RNetSession* guest = rnet_session_create(&gc, &gcb);
  ASSERT_EQ(rnet_session_start_lan(host, "127.0.0.1:0", ""), 0);
  // Port 0 lets the system choose, so the host must be started before its address can be given to
  // the guest.
  ASSERT_EQ(rnet_session_start_lan(guest, "127.0.0.1:0", addr_of(host).c_str()), 0);
  const uint64_t t0 = rnet_os_monotonic_ms();
  const uint64_t deadline = t0 + 90000;
  uint64_t next = t0;
  while (rnet_os_monotonic_ms() < deadline &&
         (hp.published.size() < kSoakTicks || gp.published.size() < kSoakTicks)) {
    soak_frame(host);
    soak_frame(guest);
    // Advancing from the schedule rather than from now lets late frames catch up by skipping
    // sleeps.
    next += kSoakFrameMs;
    const uint64_t now = rnet_os_monotonic_ms();
    // The guard also keeps the unsigned subtraction from wrapping into a huge sleep.
    if (next > now) rnet_os_sleep_micros((uint32_t)(next - now) * 1000u);
  }
  clear_sim_env();
  RNetSessionStats hs, gs;
  rnet_session_get_stats(host, &hs);
  rnet_session_get_stats(guest, &gs);
  std::printf("soak: %u ticks in %llu ms, delay host=%u guest=%u, bundles %u/%u\n",
              (unsigned)hp.published.size(), (unsigned long long)(rnet_os_monotonic_ms() - t0),
              hs.committed_delay, gs.committed_delay, hs.input_bundles_sent,
              gs.input_bundles_sent);
  // A timed-out run stops here, before the loop below could index past the end.
  ASSERT_GE(hp.published.size(), kSoakTicks);
  ASSERT_GE(gp.published.size(), kSoakTicks);
  EXPECT_EQ(rows_digest(hp, kSoakTicks), rows_digest(gp, kSoakTicks));
  for (uint32_t t = 0; t < kSoakTicks; t++)
    ASSERT_EQ(hp.published[t], gp.published[t]) << "tick " << t;
  EXPECT_TRUE(rows_plausible(hp, kSoakTicks));
  EXPECT_EQ(hs.committed_delay, kSoakDelayLater);
  EXPECT_EQ(gs.committed_delay, kSoakDelayLater);
  EXPECT_EQ(hs.desync_detected, 0u);
  rnet_session_destroy(host);
  rnet_session_destroy(guest);
}

// Two processes: this test program starts a copy of itself as the guest
// (through the platform layer), and the two sessions exchange inputs for
// 2,000 ticks over loopback through the link simulator (100 ms latency,
// 20 ms jitter, 10 % loss). The guest prints the digest of its confirmed
// inputs, which must equal the host's. Bounded in time on both sides.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "rnet_session_util.h"

using namespace sess_test;

namespace {

constexpr const char* kHostEnv = "RNET_E2E_HOST";
constexpr uint64_t kRunLimitMs = 90000;
constexpr uint64_t kLingerMs = 10000;

// One side on a 30 ms frame grid; see play_side.
void run_side(RNetSession* s, Player* p, const std::function<bool()>& stop) {
  uint64_t next = rnet_os_monotonic_ms();
  play_side(s, *p, kSoakTicks, kRunLimitMs, kLingerMs, [&] {
    soak_frame(s);
    const uint64_t now = rnet_os_monotonic_ms();
    next += kSoakFrameMs;
    if (next > now) rnet_os_sleep_micros((uint32_t)(next - now) * 1000u);
  }, stop);
}

}  // namespace

// The guest side, run only inside the copy the host test starts.
TEST(RnetSessionE2E, GuestSide) {
  const char* host = std::getenv(kHostEnv);
  if (!host || !host[0]) GTEST_SKIP() << "runs only as the host test's child";
  Player gp;
  gp.slot = 1;
  RNetSessionConfig gc = config(2, 1, 2);
  RNetSessionCallbacks gcb = callbacks(&gp);
  RNetSession* guest = rnet_session_create(&gc, &gcb);
  ASSERT_EQ(rnet_session_start_lan(guest, "127.0.0.1:0", host), 0);
  run_side(guest, &gp, [] { return false; });
  std::printf("E2E rows=%u digest=%08x\n", (unsigned)gp.published.size(),
              rows_digest(gp, kSoakTicks));
  std::fflush(stdout);
  rnet_session_destroy(guest);
}

TEST(RnetSessionE2E, TwoProcessesAgreeOnEveryConfirmedInput) {
  clear_sim_env();
  Player hp;
  RNetSessionConfig hc = config(2, 0, kSoakDelay);
  RNetSessionCallbacks hcb = callbacks(&hp);
  RNetSession* host = rnet_session_create(&hc, &hcb);
  ASSERT_EQ(rnet_session_start_lan(host, "127.0.0.1:0", ""), 0);
  char dir[4096];
  ASSERT_EQ(plat_executable_dir(dir, sizeof dir), 0);
  const std::string exe = std::string(dir) + "/rnet_session_e2e_test";
  set_soak_env();
  setenv("RNET_SIM_SEED", "3802", 1);
  setenv(kHostEnv, addr_of(host).c_str(), 1);
  const char* argv[] = {exe.c_str(), "--gtest_filter=RnetSessionE2E.GuestSide", nullptr};
  PlatSpawnOptions opt{};
  const std::string out_path = std::string(VOR_BINARY_DIR) + "/rnet_session_e2e_guest.txt";
  opt.stdout_path = out_path.c_str();
  opt.stdin_null = 1;
  char err[256] = {0};
  PlatProcess* child = plat_spawn(argv, &opt, err, sizeof err);
  unsetenv(kHostEnv);
  setenv("RNET_SIM_SEED", "3803", 1);  // the host's own receive path
  ASSERT_NE(child, nullptr) << err;
  int code = -1;
  bool exited = false;
  run_side(host, &hp, [&] {
    exited = exited || plat_process_wait(child, 0, &code) == 1;
    return exited;
  });
  if (!exited) exited = plat_process_wait(child, 15000, &code) == 1;
  if (!exited) plat_process_kill(child);
  plat_process_close(child);
  clear_sim_env();
  ASSERT_TRUE(exited);
  EXPECT_EQ(code, 0);
  ASSERT_GE(hp.published.size(), kSoakTicks);
  EXPECT_TRUE(rows_plausible(hp, kSoakTicks));
  FILE* f = std::fopen(out_path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512];
  unsigned rows = 0, digest = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "E2E rows=%u digest=%x", &rows, &digest) == 2) found = true;
  std::fclose(f);
  ASSERT_TRUE(found);
  EXPECT_GE(rows, kSoakTicks);
  EXPECT_EQ(digest, rows_digest(hp, kSoakTicks));
  rnet_session_destroy(host);
}

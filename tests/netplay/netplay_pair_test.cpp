// Two machines in two processes on 127.0.0.1: this test is seat 0 and starts
// netplay_child as seat 1. Both start through the driver, reach the running
// session within 5 s while pumping it, and the child sees the BYE that this
// side's shutdown sends.
#include <gtest/gtest.h>

#include <string>

#include "netplay_test_support.h"
#include "platform/platform.h"

namespace {

using namespace np_test;
using vor_netplay::g_np;

class NetplayPair : public NetplayTest {};

TEST_F(NetplayPair, both_seats_run_within_five_seconds_and_shutdown_says_bye) {
  PsxNetplayConfig c = block();
  const std::string bind = free_loopback_endpoint();
  std::snprintf(c.bind, sizeof c.bind, "%s", bind.c_str());
  captured([&] { ASSERT_EQ(psx_netplay_start(&c), 0); });

  const char* argv[] = {NETPLAY_CHILD_EXE, bind.c_str(), nullptr};
  PlatSpawnOptions opt{};
  opt.capture_output = 1;
  opt.stdin_null = 1;
  char err[256] = {0};
  PlatProcess* child = plat_spawn(argv, &opt, err, sizeof err);
  ASSERT_NE(child, nullptr) << err;

  std::string child_out;
  auto read_child = [&] {
    char buf[512];
    const int64_t n = plat_process_read(child, buf, sizeof buf, 0);
    if (n > 0) child_out.append(buf, (size_t)n);
  };
  const uint64_t start = plat_mono_ms();
  while (plat_mono_ms() - start < 5000 && !(psx_netplay_is_running() && child_out.find("running\n") != std::string::npos)) {
    rnet_session_pump(g_np.session);
    read_child();
    rnet_session_wait_recv(g_np.session, 1);
  }
  EXPECT_EQ(psx_netplay_is_running(), 1) << child_out;
  EXPECT_NE(child_out.find("running\n"), std::string::npos) << child_out;
  EXPECT_EQ(psx_netplay_local_slot(), 0);
  EXPECT_EQ(psx_netplay_is_host(), 1);

  psx_netplay_shutdown();  // BYE
  int code = -1;
  bool exited = false;
  const uint64_t wait_from = plat_mono_ms();
  while (!exited && plat_mono_ms() - wait_from < 10000) {
    read_child();
    exited = plat_process_wait(child, 10, &code) == 1;
  }
  read_child();
  if (!exited) plat_process_kill(child);
  plat_process_close(child);
  ASSERT_TRUE(exited) << child_out;
  EXPECT_EQ(code, 0) << child_out;
  EXPECT_NE(child_out.find("peer gone\n"), std::string::npos) << child_out;
}

}  // namespace

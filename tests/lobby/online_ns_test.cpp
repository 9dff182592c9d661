// The waiting-room services between two machines: two network namespaces
// joined by a veth pair (tests/support/netns.h). Namespace A holds every
// server and the host, and carries the documentation address 203.0.113.1
// as its "public" address; the guest and a third player run in B. The
// parts run in online_child (online_ns_child.cpp): the host's STUN retry
// order and its advertisement, B hearing A's LAN beacon, B's list
// measurement pinging the LAN endpoint before the public one, the UDP
// probe's report as signal 102, the ICE link on the direct and the relay
// path with path reports repeated every 10 s and stopped by a third member,
// and the start with the settled BIOS pausing probe, link and beacon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "online_test_support.h"
#include "tests/support/netns.h"

using namespace online_test;

namespace {

struct Part {
  int side;
  const char* name;
};

TEST(OnlineLobbyNs, host_guest_and_third_player_across_two_namespaces) {
  vor_netns::Namespaces ns(2);
  ASSERT_TRUE(ns.usable()) << ns.why();
  std::string out;
  ASSERT_TRUE(vor_netns::ip({"-n", ns.name(0), "addr", "add", "203.0.113.1/32", "dev", "lo"}, &out)) << out;
  TempDir work;
  const Part parts[] = {{0, "host"}, {1, "guest"}, {1, "third"}};
  std::vector<PlatProcess*> running;
  std::vector<std::string> logs;
  for (const Part& p : parts) {
    const std::string log = (work.path() / (std::string(p.name) + ".out")).string();
    std::string err;
    PlatProcess* proc = ns.spawn(p.side, ONLINE_CHILD_EXE, {std::string("--gtest_filter=NsChild.") + p.name},
                                 {"ONLINE_WORK=" + work.path().string()}, log, &err);
    ASSERT_NE(proc, nullptr) << err;
    running.push_back(proc);
    logs.push_back(log);
  }
  for (size_t i = 0; i < running.size(); i++) {
    int code = -1;
    if (plat_process_wait(running[i], 200000, &code) != 1) {
      plat_process_kill(running[i]);
      code = -1;
    }
    plat_process_close(running[i]);
    EXPECT_EQ(code, 0) << parts[i].name << ":\n" << read_text(logs[i]);
  }
}

}  // namespace

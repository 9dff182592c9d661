// LAN lobbies over real sockets, each test in network namespaces of its own
// (tests/support/netns.h): the parts run in lobby_child inside them. The
// host's receiver, the guest's receiver and the browser in one namespace;
// two machines that browse, join, kick and start across a veth pair; two
// instances of one machine that join through the state file.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lobby_test_support.h"
#include "platform/platform.h"
#include "tests/support/netns.h"

using namespace lobby_test;

namespace {

struct Part {
  int side;            // the namespace it runs in
  const char* filter;  // the lobby_child test
};

// Runs the parts at once in count namespaces and waits for all; each must
// pass. The parts share a fresh folder named by LOBBY_WORK.
void run_parts(int count, const std::vector<Part>& parts) {
  vor_netns::Namespaces ns(count);
  if (!ns.usable()) {
    if (!vor_netns::running_as_root()) GTEST_SKIP() << ns.why();
    FAIL() << ns.why();
  }
  std::random_device random;
  const fs::path folder = fs::temp_directory_path() / ("lobby_net_" + std::to_string(random()) + std::to_string(random()));
  fs::create_directories(folder);
  const std::vector<std::string> env = {"LOBBY_WORK=" + folder.string(),
                                        "LOBBY_HOST_ADDR=" + vor_netns::Namespaces::address(0)};
  std::vector<PlatProcess*> children;
  std::vector<std::string> outputs;
  for (const Part& part : parts) {
    outputs.push_back((folder / (std::string(part.filter) + ".log")).string());
    std::string err;
    PlatProcess* p = ns.spawn(part.side, LOBBY_CHILD_EXE, {std::string("--gtest_filter=Child.") + part.filter}, env,
                              outputs.back(), &err);
    EXPECT_NE(p, nullptr) << err;
    children.push_back(p);
  }
  for (size_t i = 0; i < children.size(); i++) {
    if (!children[i]) continue;
    int code = -1;
    const int waited = plat_process_wait(children[i], 90000, &code);
    if (waited != 1) plat_process_kill(children[i]);
    plat_process_close(children[i]);
    EXPECT_EQ(waited, 1) << parts[i].filter << " did not end in time";
    const std::string log = read_text(outputs[i]);
    EXPECT_EQ(code, 0) << parts[i].filter << ":\n" << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << parts[i].filter << " did not run:\n" << log;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

TEST(LanLobbyNet, host_answers_probes_seats_guests_and_ignores_what_is_not_its_own) {
  run_parts(1, {{0, "host_receiver"}});
}

TEST(LanLobbyNet, guest_takes_roster_start_and_kick_only_from_its_host) { run_parts(1, {{0, "guest_receiver"}}); }

TEST(LanLobbyNet, browser_measures_latency_and_closes_at_its_deadline) {
  run_parts(1, {{0, "browser_latency_and_deadline"}});
}

TEST(LanLobbyNet, two_machines_browse_join_kick_and_start) {
  run_parts(2, {{0, "pair_host"}, {1, "pair_guest"}});
}

TEST(LanLobbyNet, second_instance_joins_through_the_state_file_and_sees_the_start) {
  run_parts(1, {{0, "file_host"}, {0, "file_guest"}});
}

}  // namespace

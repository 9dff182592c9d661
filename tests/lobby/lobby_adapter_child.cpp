// The parts of the adapter's tests that need a network of their own: run by
// lobby_adapter_test inside a fresh network namespace (only loopback up), so
// the fixed ports 80 and 7777..7779 are free. A helper program, not a test
// of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/socket.h"
#include "psx-runtime/lobby/lobby_adapter.h"
#include "psx-runtime/lobby/lobby_internal.h"
#include "psx-runtime/lobby/online_internal.h"
#include "tests/lobby/lobby_test_support.h"
#include "tests/lobby/online_test_support.h"

namespace {

// All three modules keep their state in globals of the process, so they are cleared on both sides
// of each test and no lobby or open socket carries over into the next one.
class AdapterNet : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    lobby_online_reset();
    zq_np_lan_reset();
    zq_np_adapter_reset();
  }
};

// The member initializer opens the socket before the constructor body binds it to all addresses. A
// failed bind is reported as a test failure, since a row proves nothing unless its port is really
// taken.
struct HeldPort {
  PlatSocket sock = plat_sock_udp_open();
  explicit HeldPort(int port) {
    const PlatSockAddr4 any = lan_addr(0, port);
    EXPECT_EQ(plat_sock_bind(sock, &any), 0) << "port " << port;
  }
  ~HeldPort() { plat_sock_close(sock); }
};

TEST_F(AdapterNet, online_create_with_the_default_ports_taken) {
  struct Row {
    const char* given;
    std::vector<int> held;
    int rc;
    const char* written;
  };
  const Row rows[] = {{"0.0.0.0:7777", {7777, 7778}, 0, "0.0.0.0:7779"},
                      {"7777", {7777}, -4, "7777"},
                      {":7777", {7777}, 0, "0.0.0.0:7778"}};
  for (const Row& r : rows) {
    lobby_online_reset();
    online_test::AdoptedPair server(false);  // the create waits in the send queue
    // Declared inside the loop so the ports are released at the end of each row; the next row
    // binds 7777 again.
    std::vector<std::unique_ptr<HeldPort>> held;
    for (int p : r.held) held.push_back(std::make_unique<HeldPort>(p));
    char endpoint[96];
    std::snprintf(endpoint, sizeof endpoint, "%s", r.given);
    EXPECT_EQ(zq_np_create(nullptr, "Room", endpoint, nullptr, nullptr, 0, 2), r.rc) << r.given;
    EXPECT_STREQ(endpoint, r.written) << r.given;
  }
}

TEST_F(AdapterNet, external_address_is_read_until_the_service_closes) {
  const char* argv[] = {LOBBY_PYTHON, IP_ECHO_PY, "whole", "split", "nodigits", nullptr};
  PlatSpawnOptions opt{};
  opt.capture_output = 1;
  opt.stdin_null = 1;
  char err[256] = "";
  PlatProcess* server = plat_spawn(argv, &opt, err, sizeof err);
  ASSERT_NE(server, nullptr) << err;
  std::string out;
  const uint64_t until = plat_mono_ms() + 10000;
  char buf[512];
  // The ready line may arrive in pieces, so output is gathered in reads of up to 100 ms until it
  // is complete or ten seconds have passed. A request sent earlier could find nobody listening.
  while (out.find("ready\n") == std::string::npos && plat_mono_ms() < until) {
    const int64_t n = plat_process_read(server, buf, sizeof buf, 100);
    if (n > 0) out.append(buf, (size_t)n);
  }
  ASSERT_NE(out.find("ready\n"), std::string::npos) << "the echo service did not start: " << out;
  zq_np_set_ip_echo_host("127.0.0.1");
  char address[64];
  EXPECT_EQ(zq_np_external_ip(nullptr, address, sizeof address), 1);
  EXPECT_STREQ(address, "203.0.113.9");
  EXPECT_EQ(zq_np_external_ip(nullptr, address, sizeof address), 1) << "a reply in two parts";
  EXPECT_STREQ(address, "198.51.100.7");
  // A known text is planted so that the failed lookup can be seen to leave the caller's buffer
  // alone.
  std::strcpy(address, "kept");
  EXPECT_EQ(zq_np_external_ip(nullptr, address, sizeof address), 0) << "no digits";
  EXPECT_STREQ(address, "kept");
  int code = -1;
  EXPECT_EQ(plat_process_wait(server, 10000, &code), 1);
  // The request log is complete only once the service has exited, so the rest is drained after the
  // wait and before the handle is closed.
  for (int64_t n; (n = plat_process_read(server, buf, sizeof buf, 0)) > 0;) out.append(buf, (size_t)n);
  plat_process_close(server);
  EXPECT_NE(out.find("GET / HTTP/1.1 | Host: 127.0.0.1 | User-Agent: tarvel-netplay/1.0 | Connection: close\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(zq_np_external_ip(nullptr, address, sizeof address), 0) << "connection refused";
}

TEST_F(AdapterNet, a_lan_host_without_a_port_reopens_its_lobby_on_7777_after_a_match) {
  lobby_test::TempCwd cwd;
  char endpoint[96] = "0.0.0.0";
  ASSERT_EQ(zq_np_lan_create("Den", endpoint, sizeof endpoint, nullptr), 0);
  ZqLanLobbyState s;
  ASSERT_TRUE(zq_np_read_lan_state(&s));
  // Seat 1 is filled and the match marked as started directly in the state file, standing in for a
  // guest and a launch.
  s.names[1] = "Bob";
  s.ids[1] = "b";
  s.started = true;
  s.session_bios = "openbios";
  ASSERT_TRUE(zq_np_write_lan_state(s));
  lan_close_socket();  // the launch check closed it; the session had the port
  zq_np_lan_return_to_lobby();
  ASSERT_NE(g_lnch_lan_udp, PLAT_SOCKET_INVALID);
  PlatSockAddr4 local{};
  ASSERT_EQ(plat_sock_local_addr(g_lnch_lan_udp, &local), 0);
  // Both sides are in network byte order, so the ports compare without swapping.
  EXPECT_EQ(local.port_be, lan_addr(0, 7777).port_be);
  ASSERT_TRUE(zq_np_read_lan_state(&s));
  EXPECT_FALSE(s.started);
  EXPECT_EQ(s.names[1], "Bob") << "the lobby is held";
}

}  // namespace

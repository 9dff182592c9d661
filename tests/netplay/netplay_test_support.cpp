// The fake environment and the scripted lobby client behind the driver's
// seams, and the fixture that resets the driver around each test.
#include "netplay_test_support.h"

#include "psx-runtime/netplay/netplay_diag.h"

#include <cstdio>
#include <filesystem>

#include "platform/file.h"
#include "platform/platform.h"
#include "rnet/rnet.h"

namespace np_test {

std::map<std::string, std::string>& env() {
  static std::map<std::string, std::string> values;
  return values;
}

namespace {

// An unset name gives null, while a name set to empty text gives an empty string. The pointer
// leads into the map, so it is good only until that entry changes or the map is cleared.
const char* fake_getenv(const char* name) {
  auto it = env().find(name);
  return it == env().end() ? nullptr : it->second.c_str();
}

int l_connected() { return lobby().connected; }
int l_in_lobby() { return lobby().in_lobby; }
int l_is_host() { return lobby().is_host; }
const char* l_default_url() { return lobby().url.c_str(); }
const PsxLobbyJoinInfo* l_join_info() { return &lobby().join; }
const PsxLobbyTurnCredentials* l_turn_credentials() { return &lobby().turn; }
// Restarts the pump count, so answer_after_pumps counts from the latest request. A request while
// not connected is counted too, but fails with -1.
int l_request() {
  lobby().requests++;
  lobby().pumps = 0;
  return lobby().connected ? 0 : -1;
}
int l_pump() {
  FakeLobby& l = lobby();
  l.pumps++;
  if (l.answer_after_pumps >= 0 && l.requests > 0 && l.pumps >= l.answer_after_pumps) l.turn = l.answer;
  return 0;
}
int l_send_signal(int kind, int flag, const char* text) {
  // Null text is stored as empty, because a std::string must not be built from a null pointer.
  lobby().signals.push_back({kind, flag, text ? text : ""});
  return 0;
}

// Filled by position, so the order must follow the fields of PsxNetplayLobbyOps. Several entries
// share a signature, and the compiler would not notice a swap.
const PsxNetplayLobbyOps kFakeLobby = {l_connected,        l_in_lobby, l_is_host,    l_default_url, l_join_info,
                                       l_turn_credentials, l_request,  l_pump,       l_send_signal};

}  // namespace

void use_fake_env() {
  env().clear();
  psx_netplay_set_env_source(fake_getenv);
}

FakeLobby& lobby() {
  static FakeLobby l;
  return l;
}

void use_fake_lobby() {
  lobby() = FakeLobby{};
  psx_netplay_set_lobby_ops(&kFakeLobby);
}

PsxNetplayConfig block() {
  PsxNetplayConfig c;
  // Fills the uninitialised block, so it has to run before any field is set.
  psx_netplay_config_defaults(&c);
  c.enabled = 1;
  return c;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string bytes;
    EXPECT_EQ(plat_file_read_string(e.path().string(), 1u << 20, bytes), PLAT_FILE_OK);
    files[fs::relative(e.path(), dir).string()] = bytes;
  }
  return files;
}

std::string free_loopback_endpoint() {
  // Clock and process id spread the starting port, so parallel runs seldom collide. The highest
  // start is 36000 + 19999 + 6999 = 62998, below the limit of 65535.
  const int port = rnet_udp_find_free_port(36000 + (int)(plat_mono_ms() % 20000) + plat_self_pid() % 7000, 256);
  return "127.0.0.1:" + std::to_string(port);
}

void NetplayTest::SetUp() {
  psx_netplay_shutdown();
  use_fake_env();
  vor_netplay::np_diag_forget_env();  // the diagnostics' switches are read once
  use_fake_lobby();
}

void NetplayTest::TearDown() {
  // Ends the session while the fakes are still installed, and only then detaches them.
  psx_netplay_shutdown();
  psx_netplay_set_env_source(nullptr);
  psx_netplay_set_lobby_ops(nullptr);
  rbe_sched_clear_admit_stall();
}

}  // namespace np_test

// The other machine of the two-process netplay test: seat 1 of a LAN
// session to the peer named on the command line. Prints "running" once the
// handshake is done and "peer gone" once the peer said BYE, then shuts down.
// Exit codes: 0 done, 2 bad arguments, 3 start failed, 4 never running,
// 5 the peer's BYE never seen (each within 5 s).
#include <cstdio>

#include "platform/platform.h"
#include "psx-runtime/netplay/netplay.h"
#include "psx-runtime/netplay/netplay_internal.h"

namespace {

bool pump_until(bool (*done)(), uint64_t limit_ms) {
  const uint64_t until = plat_mono_ms() + limit_ms;
  while (plat_mono_ms() < until) {
    rnet_session_pump(vor_netplay::g_np.session);
    if (done()) return true;
    rnet_session_wait_recv(vor_netplay::g_np.session, 1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  PsxNetplayConfig c;
  psx_netplay_config_defaults(&c);
  c.enabled = 1;
  c.local_slot = 1;
  std::snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
  std::snprintf(c.peer, sizeof c.peer, "%s", argv[1]);
  if (psx_netplay_start(&c) != 0) return 3;
  if (!pump_until([] { return psx_netplay_is_running() != 0; }, 5000)) return 4;
  std::printf("running\n");
  std::fflush(stdout);
  if (!pump_until([] { return psx_netplay_peer_disconnected(0) != 0; }, 5000)) return 5;
  std::printf("peer gone\n");
  std::fflush(stdout);
  psx_netplay_shutdown();
  return 0;
}

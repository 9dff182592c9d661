// A fake of the online lobby client for the lobby tests: the answers the LAN
// lobby asks for come from a record the test sets, and the calls it makes
// are counted.
#include "lobby_test_support.h"

namespace fake_online {

State& state() {
  static State s;
  return s;
}

void reset() { state() = State{}; }

}  // namespace fake_online

extern "C" {

const char* psx_lobby_display_name(void) { return fake_online::state().display_name.c_str(); }
const char* psx_lobby_player_id(void) { return fake_online::state().player_id.c_str(); }
int psx_lobby_in_lobby(void) { return fake_online::state().in_lobby; }
int psx_lobby_leave(void) {
  fake_online::state().in_lobby = 0;
  fake_online::state().leaves++;
  return 0;
}
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer) {
  fake_online::state().offer = offer ? *offer : PsxLobbyBiosOffer{};
  fake_online::state().offers++;
}
void psx_lobby_request_list(void) { fake_online::state().list_requests++; }

}  // extern "C"

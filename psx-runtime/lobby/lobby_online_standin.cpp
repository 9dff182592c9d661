// The online lobby client as the rest of the program sees it until the
// client itself is built: a client that never connected. It has no display
// name and no server player id, is in no lobby, has no join record and no
// TURN credentials, and has nowhere to send an offer, a list request, a
// credential request or a signal. The online client's own files replace
// this one.
#include "psx-runtime/lobby/lobby.h"

extern "C" {

const char* psx_lobby_display_name(void) { return ""; }
const char* psx_lobby_player_id(void) { return ""; }
int psx_lobby_in_lobby(void) { return 0; }
int psx_lobby_leave(void) { return 0; }
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer*) {}
void psx_lobby_request_list(void) {}

// No lobby server is known to a client that cannot connect.
const char* psx_lobby_default_url(void) { return ""; }
int psx_lobby_connected(void) { return 0; }
int psx_lobby_is_host(void) { return 0; }
PsxLobbyJoinInfo* psx_lobby_join_info(void) {
  static PsxLobbyJoinInfo none;
  return &none;
}
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void) {
  static const PsxLobbyTurnCredentials none{};
  return &none;
}
int psx_lobby_request_turn_credentials(void) { return -1; }
int psx_lobby_pump(void) { return 0; }
int psx_lobby_send_signal(int, int, const char*) { return -1; }

}  // extern "C"

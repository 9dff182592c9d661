// The online lobby client as the LAN lobby sees it until the client itself
// is built: a client that never connected. It has no display name and no
// server player id, is in no lobby, and has nowhere to send an offer or a
// list request. The online client's own files replace this one.
#include "psx-runtime/lobby/lobby.h"

extern "C" {

const char* psx_lobby_display_name(void) { return ""; }
const char* psx_lobby_player_id(void) { return ""; }
int psx_lobby_in_lobby(void) { return 0; }
int psx_lobby_leave(void) { return 0; }
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer*) {}
void psx_lobby_request_list(void) {}

}  // extern "C"

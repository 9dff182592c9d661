// The parts of the online lobby client that are not built yet: the local
// BIOS offer and the match settings' JSON member, the lobby list, and the
// waiting-room services (host endpoint advertisement, LAN room beacons, the
// UDP and ICE latency probes). Each answers as a client that has no offer,
// sends no settings member, keeps no list and runs no service; the client's
// connection and protocol (online_client.cpp, online_proto.cpp) call them at
// the points where those services plug in.
#include <nlohmann/json.hpp>

#include "psx-runtime/lobby/online_internal.h"

extern "C" {

void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer*) {}
void psx_lobby_request_list(void) {}

}  // extern "C"

void lobby_wr_services() {}
void lobby_wr_stop_all() {}
void lobby_wr_ice_link_close() {}
void lobby_wr_rtt_probe_close() {}
void lobby_wr_host_adv_arm() {}
void lobby_wr_host_adv_stop() {}
void lobby_wr_beacon_update() {}
void lobby_wr_beacon_publisher_close() {}

std::string lobby_caps_member_json(const PsxLobbyMatchCaps&) { return std::string(); }
void lobby_caps_ingest(const nlohmann::json&) {}
void lobby_member_offer_read(const nlohmann::json&, PsxLobbyMember*) {}
// Without an offer the ready text carries the flag alone.
std::string lobby_set_ready_text(int ready) {
  return ready ? "{\"op\":\"set_ready\",\"ready\":true}" : "{\"op\":\"set_ready\",\"ready\":false}";
}
void lobby_caps_settle_for_start(PsxLobbyMatchCaps*) {}

void lobby_list_queue_request() {}
void lobby_list_reply(const nlohmann::json&) {}

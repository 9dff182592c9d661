// Shared inside the lobby folder by the online lobby client: the client's
// one record `g_lc`, the connection's internal steps (address, adoption,
// upgrade, frames, the send queue), the reply dispatcher and the endpoint
// rules, and the points where the waiting-room services, the match settings
// and the lobby list plug in.
#ifndef PSX_RUNTIME_LOBBY_ONLINE_INTERNAL_H
#define PSX_RUNTIME_LOBBY_ONLINE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/socket.h"
#include "psx-runtime/lobby/lobby.h"

// ---- The client record (main thread only) ------------------------------------------

constexpr int kLcSendSlots = 8;
constexpr size_t kLcSendSlotSize = 2048;  // a slot keeps at most 2,047 characters
constexpr size_t kLcBufSize = 4096;       // upgrade response and received frames
constexpr int kLcSignalSlots = 32;
constexpr size_t kLcSignalText = 2048;
constexpr int kLcMaxMembers = 8;
constexpr int kLcDefaultPort = 8765;
constexpr int kLcListMax = 32;

struct LobbySignal {
  int32_t kind;
  int32_t flag;
  char text[kLcSignalText];
};

struct LobbyClient {
  // Connection.
  PlatSocket sock;  // PLAT_SOCKET_INVALID: none; non-blocking once adopted
  int32_t connected;  // the worker's socket was adopted
  int32_t ws_open;    // the server's upgrade response was accepted
  char player_id[40];
  char display_name[64];
  char host[128];
  int32_t port;
  char peer_addr[64];  // numeric address of the connected peer, or empty
  char path[128];
  char ws_key[25];
  char handshake_buf[kLcBufSize];
  uint64_t handshake_len;
  uint8_t rx_buf[kLcBufSize];
  uint64_t rx_len;
  char send_queue[kLcSendSlots][kLcSendSlotSize];
  int32_t send_count;
  // Lobby state.
  int32_t in_lobby;
  int32_t is_host;
  char host_player_id[40];
  char local_bind[64];
  char game_name[64];
  char game_version[32];
  char disc_fp[65];
  PsxLobbyJoinInfo join;
  PsxLobbyMember members[kLcMaxMembers];
  int32_t member_count;
  int32_t local_ready;
  int32_t all_ready;
  int32_t launch_pending;
  PsxLobbyMatchCaps match_caps;
  PsxLobbyBiosOffer bios_offer;
  LobbySignal sig_queue[kLcSignalSlots];
  int32_t sig_head, sig_tail, sig_count;
  int32_t sig_accept;
  int32_t rtt_paused;
  PsxLobbyTurnCredentials turn;
  int32_t member_latency_ms[kLcMaxMembers];
  uint64_t next_ping_ms;
  // Lobby list.
  PsxLobbyListEntry lobbies[kLcListMax];
  int32_t list_count;
};

extern LobbyClient g_lc;
// Seats asked for by create (2..8; 2 at start).
extern int32_t g_lobby_max_slots;

// ---- Connection steps (online_client.cpp) ---------------------------------------

// The address parts of a lobby URL. -1 for "wss://", else 0.
struct LobbyAddress {
  char host[128];
  int32_t port;
  char path[128];
};
int lobby_parse_address(const char* url, LobbyAddress* out);
// Clears the record but the display name, game name and version and disc
// fingerprint; no socket, latencies unknown.
void lobby_client_reset_keep_identity();
// The whole client back to its start-up state (identity too), after a
// disconnect; for tests and the fuzz target.
void lobby_online_reset();
// Takes a connected socket: non-blocking, the key sent in its upgrade
// request, the peer's address; the upgrade response is awaited next.
void lobby_client_adopt(PlatSocket sock, const char* ws_key);
// Takes bytes of the upgrade response: accepted (1; following bytes become
// frames), more needed (0), or refused, which disconnects (-1).
int lobby_handshake_take(const uint8_t* data, size_t n);
// Processes the whole frames in rx_buf.
void drain_ws_pending();
// Writes every queued text (masked) and empties the queue; a frame cut by a
// send error disconnects.
void flush_pending();
// Appends a text to the send queue: 0, or -1 when eight texts wait or the
// text does not fit a slot.
int lobby_queue_text(const std::string& text);
// Queues a text and, with the socket open, writes the queue.
int lobby_send_text(const std::string& text);
// Writes one text at once (masked): 0, or -1 (a cut frame also disconnects).
int lobby_write_now(const std::string& text);

// The client's clocks: monotonic milliseconds and wall-clock seconds; null
// restores the system's. A test seam.
void lobby_online_set_clocks(uint64_t (*mono_ms)(), int64_t (*wall_s)());
uint64_t lobby_mono_ms();
int64_t lobby_wall_s();
// Called with every text frame handed to the dispatcher (null: none). A
// test seam.
void lobby_online_set_text_tap(void (*tap)(const char* text, size_t length, void* user), void* user);

// ---- Protocol (online_proto.cpp) ------------------------------------------------

// One reply text (a JSON object with "op"); anything else is ignored.
void lobby_dispatch_reply(const char* text, size_t length);
// Escapes a value placed between quotes; at most max_out bytes of output,
// ending before the first character or escape pair that would not fit.
std::string lobby_json_escape(std::string_view text, size_t max_out = SIZE_MAX);
// The lobby ended (lobby_closed, left, kicked): every lobby field cleared.
void lobby_end_membership();
// Closes the ICE latency link; received signals stop being queued unless a
// launch is pending or the waiting room is paused.
void lobby_ice_rtt_close();

// Reply values from the object's own keys. A string cut to max bytes (at a
// character boundary; absent or not a string: empty); a string into a fixed
// field (whether it was one); an integer saturated to 32 bits; a flag.
const nlohmann::json* lobby_json_find(const nlohmann::json& obj, const char* key);
std::string lobby_json_str(const nlohmann::json& obj, const char* key, size_t max);
bool lobby_json_take_str(const nlohmann::json& obj, const char* key, char* field, size_t size);
std::optional<int32_t> lobby_json_int(const nlohmann::json& obj, const char* key);
std::optional<bool> lobby_json_bool(const nlohmann::json& obj, const char* key);

// Endpoint rules.
bool endpoint_port_is_zero(std::string_view endpoint);
bool lobby_host_is_private_ipv4(std::string_view host);
bool lobby_host_is_loopback(std::string_view host);
bool using_server_input_relay();
void fill_peer_bind_from_join();
// Rewrites a relay endpoint's host to one this machine can reach: 1
// rewritten, 0 unchanged, -1 the result would not fit (unchanged).
int rewrite_relay_endpoint_to_lobby_host(char* endpoint, size_t size);
// The match settings after a reset (valid 0, aspect 4:3, delay 2,
// prediction 4).
PsxLobbyMatchCaps lobby_match_caps_reset_values();

// ---- Waiting-room services (online_waiting_room.cpp) ------------------------------

// Run after the socket work of each pump with the socket open.
void lobby_wr_services();
// Stops every waiting-room service (connect and disconnect).
void lobby_wr_stop_all();
void lobby_wr_ice_link_close();
void lobby_wr_rtt_probe_close();
// Queues received signals once another member is in the lobby, before the
// ICE link opens: the peer may open its link, and send its description,
// before this side has seen a pump or its TURN credentials. Dropped, the
// description is lost and no direct path connects.
void lobby_wr_accept_peer_signals();
// The created reply arms the host's endpoint advertisement; leave, the
// lobby's end and a launch stop it.
void lobby_wr_host_adv_arm();
void lobby_wr_host_adv_stop();
// Publishes the hosted lobby as a LAN room (or stops publishing).
void lobby_wr_beacon_update();
void lobby_wr_beacon_publisher_close();
// Starts a lobby-list measurement; forced: every entry measured again.
void lobby_list_rtt_start(bool force);
bool lobby_list_rtt_active();
// 1 for four decimal octets (each at most 255), ":" and a port 1..65535,
// outside 127/8, 10/8, 172.16/12, 192.168/16 and 169.254/16, first octet
// 1..223.
bool endpoint_is_public_ipv4(std::string_view endpoint);
// The IPv4 address of "a.b.c.d:port" (port 1..65535, nothing after it) in
// host order, or none.
std::optional<uint32_t> lobby_endpoint_ipv4(std::string_view endpoint);
bool lobby_ipv4_is_private(uint32_t addr);
// The waiting room's services and their statics back to their start (for
// tests and the fuzz target).
void lobby_wr_reset();
// What the waiting room holds open, for tests: the advertisement's state,
// the handles, and the targets of the last list measurement started, in the
// order they were pinged.
struct LobbyWrState {
  int32_t host_adv_state;
  bool beacon_publisher, beacon_listener, rtt_probe, ice_link, list_probe, list_active;
  std::vector<std::string> list_targets;
  std::string ice_peer_id, path_reported;
};
LobbyWrState lobby_wr_state();
// Whether the lobby-list measurement sends its pings (on at start); the
// fuzz target turns them off, since its endpoints come from its input.
void lobby_wr_set_list_pings(bool on);

// ---- Match settings and BIOS agreement (online_caps.cpp) ---------------------------

// The ',"match_caps":{...}' member of create, set_match_caps and start
// (empty when the settings are not valid).
std::string lobby_caps_member_json(const PsxLobbyMatchCaps& caps);
// A reply's "match_caps" value into g_lc.match_caps (a value that is not an
// object, or too long, changes nothing).
void lobby_caps_ingest(const nlohmann::json& value);
// A slots member's "bios_offer" into the member.
void lobby_member_offer_read(const nlohmann::json& member, PsxLobbyMember* out);
// The set_ready text, with the local offer when it is valid.
std::string lobby_set_ready_text(int ready);
// Settles the session BIOS into settings that have none, before a start.
void lobby_caps_settle_for_start(PsxLobbyMatchCaps* caps);

// ---- Lobby list (online_list.cpp) ----------------------------------------------------

// Queued by the welcome reply; the "lobby_list" reply.
void lobby_list_queue_request();
void lobby_list_reply(const nlohmann::json& reply);
// Clears the flag asking for a fresh measurement of the next list.
void lobby_list_reset();

#endif

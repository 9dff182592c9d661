// Shared inside the lobby folder: the LAN lobby's module values, the message
// forms of the LAN text protocol (formatting and the receivers' parsers) and
// the small helpers the state file, the host, the guest and the browser share.
#ifndef PSX_RUNTIME_LOBBY_LOBBY_INTERNAL_H
#define PSX_RUNTIME_LOBBY_LOBBY_INTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/recomp_launcher.h"
#include "platform/socket.h"
#include "psx-runtime/lobby/lobby.h"

// ---- Module values (main thread only) -----------------------------------------

// BIOS flags of one seat.
struct ZqLanSeatBios {
  int known;
  int prefer_openbios;
  int can_openbios;
  int can_scph1001;
};
constexpr ZqLanSeatBios kZqLanSeatBiosUnknown = {0, 1, 1, 0};

extern bool g_lnch_hosting_lan;
extern bool g_lnch_joined_lan;
extern bool g_lnch_remote_lan;
extern ZqLanLobbyState g_lnch_remote_lan_state;
extern std::string g_lnch_lan_password;
extern PlatSocket g_lnch_lan_udp;
extern std::string g_lnch_lan_endpoint;
extern int g_lnch_lan_my_slot;
extern PlatSockAddr4 g_lnch_lan_peers[kZqLanMaxSeats];
extern bool g_lnch_lan_peer_ok[kZqLanMaxSeats];
extern ZqLanSeatBios g_lnch_lan_slot_bios[kZqLanMaxSeats];
extern uint32_t g_lnch_lan_join_pulse_ms;
extern uint32_t g_lnch_lan_beacon_announce_ms;
extern ZqLanDiscoveredLobby g_lnch_lan_discovered[kZqLanMaxDiscovered];
extern int g_lnch_lan_discovered_n;
extern PlatSocket g_lan_browse_sock;
extern uint32_t g_lan_browse_t0;
extern uint32_t g_lan_browse_deadline;
extern bool g_lan_browse_file_pending;
extern int g_lnch_lan_latency_ms;
extern int g_lnch_lobby_input_delay;
extern int g_lnch_lobby_input_prediction;
extern int g_lnch_rollback;
extern std::string g_lnch_argv0;
extern std::string g_lnch_netplay_game_name;
extern bool s_openbios_allowed;

// ---- Shared helpers -----------------------------------------------------------

// Closes the LAN socket; every peer address goes with it.
void lan_close_socket();
// Opens the LAN socket non-blocking, bound to the port on all addresses
// (port 0: unbound). False when it cannot.
bool lan_open_socket(int port);
// One datagram of at most cap bytes (buf holds cap + 1): its text up to
// the first NUL, or false when nothing is queued.
bool lan_receive(PlatSocket sock, char* buf, size_t cap, PlatSockAddr4* from, std::string_view* text);
// Sends to a peer; failures are ignored.
void lan_send(PlatSocket sock, const std::string& message, const PlatSockAddr4& to);
// Reads the state file even while joined to another machine.
bool lan_read_state_file(ZqLanLobbyState* out);
// The local display name, "Player" when the online client has none.
std::string lan_local_display_name();
// Resets the guest's mirror to a default state.
void lan_reset_mirror();
// Registers the exit hook once.
void lan_register_atexit();
// Start-up state of the browser and of the identity values (for the reset).
void lan_browse_reset();
void lan_identity_reset();
// The launcher adapter's pending LAN launch (its `pending` says a launch is
// ready); leaving a lobby clears it.
extern RecompLauncherCNetplayLaunch g_lnch_pending_direct_launch;
void lan_clear_pending_launch();
// Sets seat flags from an offer (both abilities clear: can run OpenBIOS).
void lan_set_seat_bios_from_offer(int seat, const PsxLobbyBiosOffer& offer);
// Number of named seats among the first slot_count.
int lan_named_seats(const ZqLanLobbyState& state);
// Stores an entry in the browser table (upsert by endpoint) / prunes it.
void lan_discovered_store(const ZqLanDiscoveredLobby& entry, uint32_t now);
void lan_discovered_prune(uint32_t now);

// ---- Text and numbers ---------------------------------------------------------

// A value written as one line: CR and LF become blanks.
std::string lan_line(std::string_view value);
// At most max_bytes of text, cut before a UTF-8 sequence that would not fit.
std::string lan_cut(std::string_view text, size_t max_bytes);
// Saturating decimal conversion of a leading integer (leading blanks and a
// sign allowed; no number gives 0).
int lan_to_int(std::string_view text);
uint32_t lan_to_u32(std::string_view text);
int lan_clamp(int value, int lo, int hi);
// Copies text into a fixed field (cut, NUL-terminated).
void lan_copy_field(char* field, size_t size, std::string_view text);

// Endpoint text rule: the port after the last ':' when it is 1..65535, else
// 7777; the address before it must be 1..63 bytes of dotted IPv4.
int lan_endpoint_port(std::string_view endpoint);
bool lan_endpoint_addr(std::string_view endpoint, PlatSockAddr4* out);
PlatSockAddr4 lan_addr(uint32_t addr_be, int port);
std::string lan_addr_text(const PlatSockAddr4& addr);
bool lan_same_addr_port(const PlatSockAddr4& a, const PlatSockAddr4& b);

// ---- Message forms ------------------------------------------------------------

extern const char kLanBrowse[];   // "VESK1 BROWSE\n"
extern const char kLanPing[];     // "VESK1 PING\n"
extern const char kLanPong[];     // "VESK1 PONG\n"
extern const char kLanKick[];     // "VESK1 KICK\n"
extern const char kLanErrBadPassword[];
extern const char kLanErrFull[];

// Receive buffers (bytes read per datagram).
constexpr size_t kLanServiceRecv = 1535;
constexpr size_t kLanBrowserRecv = 1023;
constexpr size_t kLanPingRecv = 63;

// The datagram begins with the first n bytes of prefix.
bool lan_has_prefix(std::string_view datagram, const char* prefix, size_t n);

// Formatters: empty when the message does not fit its buffer.
std::string lan_format_beacon(const ZqLanLobbyState& state);
std::string lan_format_join(const std::string& player_id, const std::string& name, const std::string& password);
std::string lan_format_leave(const std::string& player_id);
std::string lan_format_update3(const ZqLanLobbyState& state);
std::string lan_format_update4(const ZqLanLobbyState& state, const ZqLanSeatBios* bios);
std::string lan_format_start(const ZqLanLobbyState& state, const char* token);

// A JOIN as the host reads it.
struct LanJoin {
  std::string player_id;
  std::string name;
  std::string password;
  ZqLanSeatBios bios;
};
// "VESK3 JOIN" and "VESK1 JOIN" (the id made from the sender's address).
bool lan_parse_join3(std::string_view datagram, LanJoin* out);
bool lan_parse_join1(std::string_view datagram, const PlatSockAddr4& from, LanJoin* out);
// The field of a LEAVE (either form; may be empty).
std::string lan_parse_leave(std::string_view datagram);

// Roster updates read into *state (unchanged when the message is ignored);
// VESK4 resets bios[0..7] to unknown before reading its seats.
bool lan_parse_update4(std::string_view datagram, ZqLanLobbyState* state, ZqLanSeatBios* bios);
bool lan_parse_update3(std::string_view datagram, ZqLanLobbyState* state);
bool lan_parse_update2(std::string_view datagram, ZqLanLobbyState* state);
bool lan_parse_update1(std::string_view datagram, ZqLanLobbyState* state);

// A START as a guest reads it.
struct LanStart {
  uint32_t session_id;  // 0: keep the current one
  bool has_fields;      // the session line ended: the fields below apply
  bool has_delay, has_prediction, has_rollback;
  int input_delay, input_prediction, rollback;
  std::string token;  // the settled token ("openbios" when absent)
};
bool lan_parse_start(std::string_view datagram, LanStart* out);

// A beacon as the browser lists it (latency and last-seen time not set).
bool lan_parse_beacon(std::string_view datagram, const PlatSockAddr4& from, ZqLanDiscoveredLobby* out);

// The state file's text and its reader (the password fields not yet filled).
std::string lan_state_file_text(const ZqLanLobbyState& state);
ZqLanLobbyState lan_parse_state_file(std::string_view text);

#endif

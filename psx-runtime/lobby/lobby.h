// Lobbies: the LAN lobby (its state and state file, the UDP text protocol,
// hosting, joining, the guest's service and the lobby browser), the local
// player identity and the session BIOS choice, and the online lobby client
// (one WebSocket connection to a lobby server and the lobby protocol over
// it). Everything runs on the main thread (the launcher's thread before play,
// the emulation thread during it); the online client's connection attempt
// alone runs on a worker thread of its own. The launcher's netplay callbacks,
// the netplay session and the host start-up call in through the functions
// below.
//
// [SECTION] Online lobby client: records
// [SECTION] Online lobby client: connection
// [SECTION] Online lobby client: identity, operations and state
// [SECTION] LAN lobby state and state file
// [SECTION] LAN lobby operations
// [SECTION] Lobby browser
// [SECTION] Player identity and session BIOS
// [SECTION] Host hand-over and test seams
#ifndef PSX_RUNTIME_LOBBY_LOBBY_H
#define PSX_RUNTIME_LOBBY_LOBBY_H

#include <cstddef>
#include <cstdint>
#include <string>

// ---- [SECTION] Online lobby client: records ------------------------------------
extern "C" {

// What this machine can run and prefers; sent with JOIN and ready messages.
typedef struct PsxLobbyBiosOffer {
  int valid;
  int can_openbios;
  int can_scph1001;
  int prefer_openbios;
} PsxLobbyBiosOffer;

// The lobby joined or created. Callers read it and may clear `error`.
typedef struct PsxLobbyJoinInfo {
  int32_t valid;  // 1 after created or joined; 0 after an ending error and after the lobby ended
  char lobby_id[40];
  int32_t session_id;
  int32_t local_slot;
  char host_endpoint[64];   // the host as the server announces it
  char guest_endpoint[64];  // the guest as the server announces it
  char bind[64];            // local endpoint for the netplay session
  char peer[64];            // peer endpoint for the netplay session
  int32_t player_count;
  int32_t max_slots;
  char error[64];  // last error code, empty when none
} PsxLobbyJoinInfo;

// The last TURN credentials the server gave.
typedef struct PsxLobbyTurnCredentials {
  int32_t valid;  // TURN host, user name and password all present
  char stun_host[128];  // may be empty
  int32_t stun_port;    // 3478 when absent
  char turn_host[128];
  int32_t turn_port;  // 3478 when absent
  char username[192];
  char password[128];  // never logged
  int32_t ttl_secs;    // 86400 when absent
  int64_t received_at;  // wall-clock seconds
  int32_t requested;    // a request is outstanding; cleared with the record
} PsxLobbyTurnCredentials;

// One seat of the lobby as the server's last "slots" array gave it.
typedef struct PsxLobbyMember {
  int32_t slot;  // 0..7
  char player_id[40];
  char display_name[64];
  int32_t ready;
  int32_t offer_valid;  // the member's BIOS offer
  int32_t can_openbios;
  int32_t can_scph1001;
  int32_t prefer_openbios;
} PsxLobbyMember;

// The match settings of a lobby.
typedef struct PsxLobbyMatchCaps {
  int32_t valid;
  int32_t aspect_num;  // 4 after a reset
  int32_t aspect_den;  // 3 after a reset
  int32_t turbo_loads;
  int32_t bios_hle;
  int32_t fast_boot;
  int32_t auto_skip_fmv;
  int32_t input_delay;       // frames; 2 after a reset
  int32_t input_prediction;  // frames; 4 after a reset
  int32_t force_input_relay;  // inputs go through the server's relay
  int32_t force_turn;         // ICE on relay candidates only
  int32_t rollback;
  int32_t multitap_analog;
  char language[16];
  char session_bios[16];  // "openbios", "scph1001" or empty
} PsxLobbyMatchCaps;

// One lobby of the server's list.
typedef struct PsxLobbyListEntry {
  char lobby_id[40];
  char name[64];
  char game_name[64];
  char game_version[32];  // "dev" when the server gave none
  int32_t player_count;
  int32_t max_slots;
  int32_t has_password;
  char host_endpoint[64];  // may be empty
  char lan_endpoints[4][64];
  int32_t lan_count;
  int32_t rtt_ms;  // round-trip time to the host, -1 not measured
} PsxLobbyListEntry;

// ---- [SECTION] Online lobby client: connection ---------------------------------
// Log lines start with "psx_lobby: ". Only "ws://" addresses, IPv4 only.

// The lobby server's address: PSX_NET_LOBBY_URL when set and non-empty,
// else "ws://", the default host and ":8765".
const char* psx_lobby_default_url(void);
// The default lobby server host (a setting; null or empty restores the
// built-in one).
void psx_lobby_set_default_host(const char* host);
// Starts a connection attempt to url (null: the default address) on a
// worker thread: 0 started, or nothing to do while connected or connecting;
// -1 a "wss://" address; -3 the worker could not be started.
int psx_lobby_connect(const char* url);
// The socket was adopted (the upgrade may still be under way).
int psx_lobby_connected(void);
// A connection attempt is running or its result has not been taken yet.
int psx_lobby_connecting(void);
// Tears the connection down; only the display name, the game name and
// version and the disc fingerprint survive.
void psx_lobby_disconnect(void);
// One service round: the worker's result, the upgrade, queued texts out,
// frames in and their replies. Never blocks; the result means nothing.
int psx_lobby_pump(void);
// The player's display name (null ignored; at most 63 bytes kept).
void psx_lobby_set_display_name(const char* name);
// The player's display name (empty until set); the LAN lobby counts an empty
// name as "Player".
const char* psx_lobby_display_name(void);
// The player id the lobby server gave (empty until its welcome reply).
const char* psx_lobby_player_id(void);

// ---- [SECTION] Online lobby client: identity, operations and state --------------
// Operations return 0, or -1 when refused: not connected, not in a lobby or
// not the host where they need it, a text too long, or the send queue full
// (eight texts wait for the open socket).

// Game name (null: empty; at most 63 bytes) and version (null or empty:
// "0.1.0"; at most 31 bytes) sent with create and join.
void psx_lobby_set_game_identity(const char* game_name, const char* game_version);
const char* psx_lobby_game_version(void);
// Exactly 64 hex digits are kept (lower case); anything else empties it.
void psx_lobby_set_disc_fp(const char* hex);
const char* psx_lobby_disc_fp(void);
// Seats asked for by create, 2..8.
void psx_lobby_set_max_slots(int32_t slots);

int psx_lobby_create(const char* lobby_name, const char* game_name, const char* game_version,
                     const char* password, const char* host_bind, const PsxLobbyMatchCaps* caps);
int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind);
// Leaves the online lobby (queued even without a connection); 0.
int psx_lobby_leave(void);
int psx_lobby_kick(uint32_t seat);
int psx_lobby_move_member(uint32_t from_seat, uint32_t to_seat);
int psx_lobby_set_ready(int ready);
int psx_lobby_request_start(const PsxLobbyMatchCaps* caps);
// Relays a signal (kind, flag, text) to the other players of the lobby;
// -1 also when the write failed.
int psx_lobby_send_signal(int kind, int flag, const char* text);
// Asks for TURN credentials unless the ones held last another minute.
int psx_lobby_request_turn_credentials(void);

int psx_lobby_in_lobby(void);
int psx_lobby_is_host(void);
int psx_lobby_local_ready(void);
int psx_lobby_launch_pending(void);
// More than one player, in a lobby, and the server says all are ready.
int psx_lobby_all_ready(void);
const char* psx_lobby_host_player_id(void);
// The join record (never null).
PsxLobbyJoinInfo* psx_lobby_join_info(void);
int psx_lobby_member_count(void);
// 1 and a copy of member index; 0 outside the members or for a null out.
int psx_lobby_member_get(int index, PsxLobbyMember* out);
// The member's player id is the lobby host's.
int psx_lobby_member_is_host(const PsxLobbyMember* member);
// The largest round-trip time seen to a seat, -1 unknown (and for the local
// player's own seat).
int psx_lobby_member_latency_ms(uint32_t seat);
// The TURN credentials, cleared first when they have expired (never null).
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void);
// The oldest received signal: 1 with kind, flag and text (at most cap - 1
// bytes) written to the outputs given, 0 when none waits.
int psx_lobby_poll_signal(int* kind, int* flag, char* text, size_t cap);
void psx_lobby_clear_signals(void);
// Received signals are queued only while this is set.
void psx_lobby_set_ice_signal_accept(int accept);

// ---- Match settings and the session BIOS.
// The lobby's match settings.
PsxLobbyMatchCaps psx_lobby_match_caps(void);
// Host only: sends new match settings (valid ones) and keeps them.
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps);
// Stores the local BIOS offer (null clears it); a valid offer that allows
// neither BIOS is stored as able to run "openbios".
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer);
PsxLobbyBiosOffer psx_lobby_bios_offer(void);
// Writes the session BIOS the members' offers settle on ("openbios" or
// "scph1001"): 0, or -1 for a null output or a capacity below 9.
int psx_lobby_settle_session_bios(char* out, size_t cap);

// ---- Lobby list.
// Asks the server for its lobby list; every latency is measured again when
// it arrives.
void psx_lobby_request_list(void);
int psx_lobby_list_count(void);
// 1 and a copy of entry index; 0 outside the list or for a null out.
int psx_lobby_list_get(int index, PsxLobbyListEntry* out);

// ---- Waiting room.
// The caller takes the pending launch: the flag clears, and the latency
// probe and link close (received signals stay queued for the session).
void psx_lobby_clear_launch_pending(void);
// Back in the waiting room after a session: the latency probe and link
// start again.
void psx_lobby_resume_waiting_room_rtt(void);

}  // extern "C"

// ---- [SECTION] LAN lobby state and state file ---------------------------------

constexpr int kZqLanMaxSeats = 8;

// The whole state of a LAN lobby. The hosting process keeps it in
// netplay_lan_lobby.txt in the current folder and reads it back for every
// operation; a guest of a host on another machine keeps it in memory.
class ZqLanLobbyState {
 public:
  std::string lobby_name;     // "LAN Lobby" when created without one
  std::string game_name;      // "PSX" when the host has none
  std::string host_endpoint;  // "address:port" of the host's LAN socket
  std::string host_name;      // legacy copy of the host seat's name
  std::string guest_name;     // legacy copy of the first guest's name
  std::string password;       // in memory only, never written to the file
  bool has_password = false;
  bool started = false;
  int host_slot = 0;
  int slot_count = 2;  // 2..8
  uint32_t session_id = 1;  // never 0
  std::string names[kZqLanMaxSeats];  // empty name: free seat
  std::string ids[kZqLanMaxSeats];    // player id per seat
  // The settled session BIOS token while `started` ("openbios" or
  // "scph1001"), else empty; the line after the ids in the file.
  std::string session_bios;
};

// The state of the lobby this process hosts or sits in: the guest's mirror
// while joined to another machine, else the state file. True when the state
// has a host endpoint; a file that cannot be opened leaves *out unchanged.
bool zq_np_read_lan_state(ZqLanLobbyState* out);
// Writes a normalised copy: into the mirror while joined to another machine
// (true), else over the state file (true when it was written).
bool zq_np_write_lan_state(const ZqLanLobbyState& state);
// Seat count 2..8, host seat within the seats, the legacy host and guest
// names derived from the seats.
void zq_np_lan_sync_legacy_names(ZqLanLobbyState& state);
// The state file's path: the current folder and "netplay_lan_lobby.txt".
std::string zq_np_lan_file();
// Exit hook: deletes the state file while this process hosts.
void zq_np_lan_atexit_cleanup();

// ---- [SECTION] LAN lobby operations -------------------------------------------
// Results: 0 success, -1 refused (no free seat, not seated, bad argument,
// state unreadable or unwritable), -2 wrong password, -3 host unreachable or
// no answer, -4 the lobby port is not usable.

// Creates and hosts a lobby. `endpoint` (in and out, endpoint_size bytes, at
// most 95 characters handed back) is "address:port"; empty means
// "0.0.0.0:7777".
int zq_np_lan_create(const char* lobby_name, char* endpoint, size_t endpoint_size, const char* password);
// Joins the lobby at the endpoint: through the state file when a second
// instance on this machine hosts it without a password, else over UDP. Blocks
// up to 1.75 s.
int zq_np_lan_join(const char* endpoint, const char* password);
// Leaves the LAN lobby (the host ends it), and the online lobby; returns the
// online leave's result.
int zq_np_lan_leave();
// Per-frame services: the host's (beacons, probes, joins, leaves) and the
// network guest's (JOIN pulse, roster, start, kick).
void zq_np_lan_host_service();
void zq_np_lan_guest_service();
// A same-machine guest re-checks its seat in the state file (and takes the
// session BIOS token once the host started); a lost seat drops it.
void zq_np_lan_file_guest_recheck();
// Host operations on a seat; 0 or -1.
int zq_np_lan_kick(int seat);
int zq_np_lan_move(int from_seat, int to_seat);
// Starts the match: settles the session BIOS over the seated players (the
// launcher's BIOS path, null or empty for none) and tells every guest.
int zq_np_lan_start(const char* bios_path);
// Sends the normalised roster (both forms) to every seat with a known address.
void zq_np_lan_send_update_to_peers(const ZqLanLobbyState& state);
// Refreshes the BIOS flags of this process's own seat from the local offer.
void zq_np_lan_sync_local_slot_bios();
// Back in the lobby after a match: the state's started flag is cleared; a
// host reopens its lobby socket on the endpoint's port (7777 without one)
// and sends the roster again; a guest of another machine opens a fresh
// socket and sends its JOIN pulse at the next service. Nothing outside a
// LAN lobby.
void zq_np_lan_return_to_lobby();
// Whether a UDP socket can bind the port on all addresses (1..65535).
bool zq_np_udp_port_available(int port);

// Seat helpers over a state. Seat a guest: the seat or -1.
int zq_np_lan_seat_guest(ZqLanLobbyState& state, const std::string& player_id, const std::string& display_name);
// The name, or the first "name (2)", "name (3)" ... no other seat has.
std::string zq_np_lan_unique_display_name(const ZqLanLobbyState& state, const std::string& name, int skip_seat);
int zq_np_lan_find_slot_by_id(const ZqLanLobbyState& state, const std::string& player_id);
int zq_np_lan_find_guest_slot_by_name(const ZqLanLobbyState& state, const std::string& name);
// Settles "openbios" or "scph1001" over the named seats' BIOS flags.
const char* zq_np_lan_settle_session_bios(const ZqLanLobbyState& state);

// ---- [SECTION] Lobby browser --------------------------------------------------

// One discovered lobby; `endpoint` is its key.
struct ZqLanDiscoveredLobby {
  char endpoint[64];
  char name[64];
  char game[64];
  int players;
  int seats;
  int has_password;
  int latency_ms;  // from the browse start to the beacon; 0 own lobby; -1 unknown
  int input_delay;
  int input_prediction;
  int rollback;
  uint32_t session_id;
  uint32_t last_seen_ms;
};

constexpr int kZqLanMaxDiscovered = 16;

// Broadcasts a BROWSE and collects beacons for duration_ms.
void zq_np_lan_browse_start(uint32_t duration_ms);
// Reads waiting beacons; at the deadline closes the browse and prunes.
void zq_np_lan_browse_pump();
// Lists the lobby of the state file (a second instance on this machine).
void zq_np_lan_file_promote_without_rtt();
// The state file holds a lobby whose match has not started.
bool zq_np_lan_list_visible();
// Refreshes the LAN list (and asks the online client for its list).
void zq_np_lan_request_list();
// The table after pruning: the count, and entry i (null outside).
int zq_np_lan_discovered_count();
const ZqLanDiscoveredLobby* zq_np_lan_discovered_get(int index);

// ---- [SECTION] Player identity and session BIOS -------------------------------

// The local player id: the server's when it has one at the first call, else
// 36 lower-case hex characters made once; fixed for the life of the process.
const char* zq_np_lan_local_player_id();
// Recomputes the local BIOS offer (bios_path: the launcher's choice, null or
// empty for none), hands it to the online client and returns it.
PsxLobbyBiosOffer zq_np_refresh_bios_offer(const char* bios_path);
// Appends the three BIOS lines of a JOIN to a message of at most 448 bytes;
// nothing when *length is negative or the lines do not fit (then *length
// becomes -1).
void zq_np_append_lan_bios_join(char* message, int* length);
// Sets the session BIOS token: "openbios" or "scph1001", anything else empties it.
void zq_np_set_session_bios_token(const char* token);
const char* zq_np_session_bios_token();
// The BIOS file the host loads for the session token: false without a token;
// "openbios" empties out (the built-in BIOS); "scph1001" gives the first
// retail dump of the current path, the option text, bios.cfg and the search
// near the executable, or an empty out when there is none.
bool resolve_match_session_bios_path(const std::string& current_path, const std::string& option_text,
                                     const char* exe_path, std::string& out);

// ---- [SECTION] Host hand-over and test seams ----------------------------------

// The host's BIOS lookups the offer and the session BIOS path use. Any member
// may be null: a null lookup finds nothing.
struct ZqLobbyBiosHooks {
  // The file a BIOS path or model token names (empty when none).
  std::string (*resolve_bios_path)(const std::string& text, const char* argv0);
  // The file matches a compiled-in BIOS backend that is not the built-in one.
  bool (*is_retail_dump)(const std::string& path);
  // The path remembered in a sidecar file beside the executable ("bios.cfg").
  std::string (*read_cached_path)(const char* argv0, const std::string& name);
  // A retail SCPH-1001 image in the usual folders near the executable.
  std::string (*discover_retail_bios_near)(const char* argv0);
  // The build has the built-in BIOS backend / a selectable retail backend.
  bool (*builtin_backend_present)();
  bool (*selectable_backend_present)();
};
// Installs the lookups (null: none).
void zq_np_set_bios_hooks(const ZqLobbyBiosHooks* hooks);

// Values the host start-up sets before the launcher runs.
void zq_np_set_host_values(const char* argv0, const char* game_name, bool openbios_allowed);

// The lobby clock: SDL's millisecond tick cut to 32 bits; a test may replace
// it (null restores).
uint32_t zq_np_lan_now_ms();
void zq_np_lan_set_clock(uint32_t (*clock)());

// Returns every LAN lobby value to its start-up state (sockets closed).
void zq_np_lan_reset();

#endif

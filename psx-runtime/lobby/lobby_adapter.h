// The launcher's netplay adapter: the table of netplay callbacks the
// launcher calls (RecompLauncherCNetplayCallbacks, slots 1 to 45), each
// answered by the LAN lobby while one is hosted or joined and by the online
// lobby client otherwise; the netplay launch record of an agreed match; the
// external and local addresses; the lobby URL and player name kept in
// settings.toml; and the lobby's match options. Main thread only; the
// launcher's frame loop calls the pump once per frame.
//
// [SECTION] Host values and the table
// [SECTION] The callbacks
// [SECTION] Pieces the callbacks are made of
#ifndef PSX_RUNTIME_LOBBY_LOBBY_ADAPTER_H
#define PSX_RUNTIME_LOBBY_LOBBY_ADAPTER_H

#include <string>
#include <string_view>

#include "launcher/recomp_launcher.h"
#include "psx-runtime/lobby/lobby.h"

// ---- [SECTION] Host values and the table ---------------------------------------

// What the host start-up tells the adapter before the launcher runs.
struct ZqNpAdapterHostValues {
  std::string lobby_url;      // settings.toml's lobby URL; empty: the online client's default
  std::string settings_path;  // settings.toml; empty: nothing is persisted
  std::string game_name;      // the netplay game name ("PSX" when the game has none)
  int game_players = 2;
  bool multitap_analog = true;
  bool force_digital_pads = false;  // the game forces digital pads
  // The session disc's fingerprint as it is now (64 hex digits, or empty);
  // the launcher's disc check changes it while the launcher is open.
  std::string (*disc_fp)() = nullptr;
};
void zq_np_adapter_set_host_values(const ZqNpAdapterHostValues& values);

// The table handed to the launcher (g_lnch_netplay_callbacks): slots 1 to 45
// filled, 46 to 89 null, a null user pointer.
RecompLauncherCNetplayCallbacks* zq_np_launcher_callbacks();

// The pending LAN launch (filled by the launch check, copied by fill launch).
RecompLauncherCNetplayLaunch* zq_np_pending_direct_launch();
void zq_np_clear_pending_direct_launch();

// The IP-echo web service asked for the external address (a setting; null
// or empty restores the default: the host named by PSX_NET_IP_ECHO_HOST, else
// the built-in one). It must answer "GET /" on port 80 with the caller's
// IPv4 address as text.
void zq_np_set_ip_echo_host(const char* host);
const char* zq_np_ip_echo_host();

// The LAN lobby endpoint this process hosts or sits in (empty: none); the
// launcher rejoins it when it opens on the lobby again.
std::string zq_np_lobby_endpoint();

// Every adapter value back to its start-up state (the host values included).
void zq_np_adapter_reset();

// ---- [SECTION] The callbacks ------------------------------------------------------
// The first argument of each is the table's user pointer, which is ignored.
extern "C" {
const char* zq_np_default_url(void* user);
void zq_np_set_lobby_url(void* user, const char* url);
int zq_np_connect(void* user);
int zq_np_connected(void* user);
void zq_np_pump(void* user);
void zq_np_set_player_name(void* user, const char* name);
const char* zq_np_player_name(void* user);
void zq_np_request_list(void* user);
int zq_np_list_count(void* user);
int zq_np_list_get(void* user, int index, RecompLauncherCNetplayLobby* out);
int zq_np_local_ip(void* user, char* out, int size);
int zq_np_external_ip(void* user, char* out, int size);
int zq_np_create(void* user, const char* name, char* endpoint, const char* password,
                 const RecompLauncherCSettings* settings, int lan_only, int max_players);
int zq_np_join(void* user, const char* lobby_id, const char* password, char* bind);
int zq_np_leave(void* user);
int zq_np_in_lobby(void* user);
int zq_np_is_host(void* user);
int zq_np_member_count(void* user);
int zq_np_member_get(void* user, int index, RecompLauncherCNetplayMember* out);
int zq_np_move_member(void* user, int from_slot, int to_slot);
int zq_np_local_ready(void* user);
int zq_np_all_ready(void* user);
int zq_np_set_ready(void* user, int ready);
int zq_np_request_start(void* user, const RecompLauncherCSettings* settings);
int zq_np_launch_pending(void* user);
void zq_np_clear_launch_pending(void* user);
int zq_np_fill_launch(void* user, RecompLauncherCNetplayLaunch* out);
int zq_np_local_address_get(void* user, int index, RecompLauncherCNetplayLocalAddress* out);
int zq_np_kick_member(void* user, int slot);
const char* zq_np_last_error(void* user);
void zq_np_clear_last_error(void* user);
int zq_np_input_delay_get(void* user);
int zq_np_input_delay_set(void* user, int frames);
int zq_np_force_input_relay_get(void* user);
int zq_np_force_input_relay_set(void* user, int on);
int zq_np_lobby_max_slots(void* user);
int zq_np_force_turn_get(void* user);
int zq_np_force_turn_set(void* user, int on);
int zq_np_rollback_get(void* user);
int zq_np_rollback_set(void* user, int on);
int zq_np_input_prediction_get(void* user);
int zq_np_input_prediction_set(void* user, int frames);
int zq_np_multitap_analog_get(void* user);
int zq_np_multitap_analog_set(void* user, int on);
int zq_np_connecting(void* user);
}  // extern "C"

// ---- [SECTION] Pieces the callbacks are made of -------------------------------------

// The adapter's match settings from the launcher settings (null: none).
PsxLobbyMatchCaps zq_np_adapter_match_caps(const RecompLauncherCSettings* settings);
// Sends the module's match options to the online lobby this process hosts.
void zq_np_push_match_caps();
// The address in an IP-echo reply: the first run of digits and dots of the
// body (after the first blank line, else the whole reply), kept only when it
// is a dotted IPv4 address; empty otherwise.
std::string zq_np_external_reply_address(std::string_view reply);

#endif

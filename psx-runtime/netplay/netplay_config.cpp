// The netplay parameter block: its defaults, the PSX_NET environment layer
// and the lobby launch-record layer the host applies in that order before a
// session starts; and the two seams every PSX_NET read and every lobby call
// of the driver go through (the environment source and the lobby calls).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/recomp_launcher.h"
#include "psx-runtime/lobby/lobby.h"
#include "psx-runtime/netplay/netplay_internal.h"

namespace vor_netplay {

namespace {

// The pointer comes from getenv and belongs to the process environment, so callers read or copy it
// at once and do not free it.
const char* process_env(const char* name) { return std::getenv(name); }
// Not null at any time: it starts at process_env and the setter turns a null source back into it,
// so the readers below call it unchecked.
PsxNetplayEnvFn s_env = process_env;

// The online client's records as the driver reads them (const views).
const PsxLobbyJoinInfo* online_join_info() { return psx_lobby_join_info(); }
// Filled by position, so the entries must stay in the order of the struct's fields; two swapped
// entries with the same signature would still compile.
const PsxNetplayLobbyOps kOnlineLobby = {
    psx_lobby_connected, psx_lobby_in_lobby,      psx_lobby_is_host,
    psx_lobby_default_url, online_join_info,      psx_lobby_turn_credentials,
    psx_lobby_request_turn_credentials, psx_lobby_pump, psx_lobby_send_signal, psx_lobby_poll_signal,
};
// A working copy that is replaced whole, so the constant table stays available for restoring.
PsxNetplayLobbyOps s_lobby = kOnlineLobby;

// Also matched to the struct's fields by position: a new operation has to be inserted at the same
// place in both.
const PsxNetplaySessionOps kLibrarySession = {
    rnet_session_create,         rnet_session_destroy,        rnet_session_start_lan,
    rnet_session_start_ice,      rnet_session_push_signal,    rnet_session_pump,
    rnet_session_wait_recv,      rnet_session_send_bye,       rnet_session_peer_disconnected,
    rnet_session_touch_peer_liveness, rnet_session_ice_state, rnet_session_is_running,
    rnet_session_sim_tick,       rnet_session_get_stats,      rnet_session_try_admit,
    rnet_session_input_desync,   rnet_session_advance,        rnet_session_prepare_local_tip,
    rnet_session_peek_input,     rnet_session_peek_remote_input, rnet_session_committed_delay,
    rnet_session_state_busy,     rnet_session_state_begin,    rnet_session_state_take_ready,
    rnet_session_state_finish,   rnet_session_state_probe,    rnet_session_state_probe_take_reply,
    rnet_session_state_probe_pending, rnet_session_state_probe_reply, rnet_session_state_probe_finish,
    rnet_session_hard_resync,    rnet_session_set_input_send_suppress, rnet_session_prime_delay_inputs,
    rnet_session_send_rb_frame_commit, rnet_session_take_rb_frame_commit, rnet_session_set_sim_tick,
    rnet_session_send_rb_resolved, rnet_session_take_rb_resolved, rnet_session_send_rb_sync,
    rnet_session_take_rb_sync,   rnet_session_send_rb_seal_rows, rnet_session_take_rb_seal_rows,
    rnet_session_send_rb_baseline, rnet_session_take_rb_baseline, rnet_session_send_rb_post,
    rnet_session_take_rb_post,   rnet_session_keep_confirming,
};
PsxNetplaySessionOps s_session_ops = kLibrarySession;

// Taking the array by reference keeps sizeof at 64; a field of another size fails to compile
// instead of being cut at the wrong length.
void copy_text(char (&field)[64], const char* text) {
  std::snprintf(field, sizeof field, "%s", text);  // cut to 63 characters
}

// strtoll saturates at the 64-bit limits; the callers narrow by saturation.
long long leading_decimal(const char* text) { return std::strtoll(text, nullptr, 10); }

}  // namespace

// Hands back the source's raw answer, so a caller must handle both null (unset) and an empty text.
const char* np_env(const char* name) { return s_env(name); }

// Folds an empty value into null, so a variable set to nothing leaves the earlier setting alone.
const char* np_env_text(const char* name) {
  const char* v = s_env(name);
  return v && *v ? v : nullptr;
}

// Only the first character decides: "0", "01" and an empty text are off, while "no" and "false"
// are on.
bool np_env_on(const char* name) {
  const char* v = s_env(name);
  return v && v[0] && v[0] != '0';
}

// The reference is to the live table, so one that is held across psx_netplay_set_lobby_ops sees
// the new functions.
const PsxNetplayLobbyOps& np_lobby() { return s_lobby; }
const PsxNetplaySessionOps& np_rnet() { return s_session_ops; }

// Needs a non-null text. Parsing stops at the first non-digit, so "12ms" gives 12 and "abc" gives
// 0; "3000000000" saturates to 2147483647.
int32_t np_parse_int(const char* text) {
  const long long v = leading_decimal(text);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

// Parsed as signed 64-bit so that a minus sign is seen: "-5" becomes 0 rather than a huge wrapped
// value, and "5000000000" becomes 4294967295.
uint32_t np_parse_uint(const char* text) {
  const long long v = leading_decimal(text);
  return v > (long long)UINT32_MAX ? UINT32_MAX : v < 0 ? 0u : (uint32_t)v;
}

}  // namespace vor_netplay

using namespace vor_netplay;

extern "C" {

void psx_netplay_set_env_source(PsxNetplayEnvFn source) { s_env = source ? source : process_env; }

// The table is copied, so the caller's need not outlive the call; its entries are not checked for
// null here.
void psx_netplay_set_lobby_ops(const PsxNetplayLobbyOps* ops) { s_lobby = ops ? *ops : kOnlineLobby; }

void psx_netplay_set_session_ops(const PsxNetplaySessionOps* ops) { s_session_ops = ops ? *ops : kLibrarySession; }

// Clears the whole block first, which leaves netplay disabled, the peer text empty and transport
// at 0; running it after another layer would wipe that layer.
void psx_netplay_config_defaults(PsxNetplayConfig* config) {
  if (!config) return;
  std::memset(config, 0, sizeof *config);
  config->slots = 2;
  config->input_player = -1;
  config->input_delay = 2;
  config->prediction = 4;
  config->session_id = 1;
  copy_text(config->bind, "0.0.0.0:7777");
}

// Each setting changes only if its variable is set and not empty. Numbers are saturated to the
// integer type but not checked against a sensible range here.
void psx_netplay_apply_env(PsxNetplayConfig* c) {
  if (!c) return;
  // Can only switch netplay on: "0" leaves an already enabled block enabled.
  if (np_env_on("PSX_NETPLAY")) c->enabled = 1;
  if (const char* v = np_env_text("PSX_NET_SLOT")) c->local_slot = np_parse_int(v);
  if (const char* v = np_env_text("PSX_NET_SLOTS")) c->slots = np_parse_int(v);
  if (const char* v = np_env_text("PSX_NET_INPUT_PLAYER")) c->input_player = np_parse_int(v);
  if (const char* v = np_env_text("PSX_NET_DELAY")) c->input_delay = np_parse_int(v);
  if (const char* v = np_env_text("PSX_NET_PREDICTION")) c->prediction = np_parse_int(v);
  if (const char* v = np_env_text("PSX_NET_SESSION_ID")) c->session_id = np_parse_uint(v);
  if (const char* v = np_env_text("PSX_NET_BIND")) copy_text(c->bind, v);
  if (const char* v = np_env_text("PSX_NET_PEER")) copy_text(c->peer, v);
  // The compare is exact, so "Ice" or any other spelling matches neither line and keeps the
  // current transport.
  if (const char* v = np_env_text("PSX_NET_TRANSPORT")) {
    if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE")) c->transport = 1;
    if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN")) c->transport = 2;
  }
  // Only ever switched on here; start reads the variable again, where "0"
  // cancels a relay-only request.
  if (np_env_on("PSX_NET_FORCE_TURN")) c->force_turn = 1;
  // Unlike the switches above, this works both ways: "delay" clears a rollback flag set earlier.
  // Unknown text keeps the current mode.
  if (const char* v = np_env_text("PSX_NET_MODE")) {
    if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb")) c->rollback = 1;
    if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync")) c->rollback = 0;
  }
}

// Assigns unconditionally, so a zero or an empty address in the record replaces what the
// environment layer set. Transport is not written and keeps its earlier value.
void psx_netplay_apply_launch(PsxNetplayConfig* c, const RecompLauncherCNetplayLaunch* launch) {
  if (!c || !launch) return;
  c->enabled = 1;
  c->local_slot = launch->local_slot;
  c->input_player = launch->input_player;
  c->session_id = launch->session_id;
  c->input_delay = launch->input_delay;
  c->prediction = launch->prediction;
  c->slot_mask = launch->slot_mask;
  // A zero or negative count falls back to two players.
  c->player_count = launch->player_count > 0 ? launch->player_count : 2;
  c->slots = 2;  // the record's own seat count is not used
  c->force_input_relay = launch->force_input_relay != 0;
  c->force_turn = launch->force_turn != 0;
  c->rollback = launch->rollback != 0;
  // The record's texts are cut to the block's 63 characters, terminated or not.
  std::snprintf(c->bind, sizeof c->bind, "%.*s", (int)sizeof launch->bind, launch->bind);
  // The precision bounds the read from the record, so a text without a terminator is not overrun;
  // the size argument bounds the write.
  std::snprintf(c->peer, sizeof c->peer, "%.*s", (int)sizeof launch->peer, launch->peer);
}

}  // extern "C"

// Inside the netplay integration: the driver's one state record `g_np` and
// its lifecycle, the environment and lobby seams as the driver reads them,
// the session callbacks, and the calls into the parts of the integration
// and of the program that are reached through hand-over points
// (netplay_handover.cpp). C++ only; the folder's public interface is
// netplay.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx-runtime/netplay/netplay.h"
#include "psx-runtime/overlays/overlays.h"
#include "rnet/rnet.h"

struct PsxLobbyJoinInfo;
struct PsxLobbyTurnCredentials;

namespace vor_netplay {

// ---- Driver state ------------------------------------------------------------
// One instance, zero at program start. A session's life: start fills it
// (after clearing everything but `cpu`) and sets `active`; shutdown clears
// it again but for `cpu`. Cold reset leaves it alone.
struct NetplayState {
  RNetSession* session;  // null: no session
  // Pads (staged by the host and sampled for the session).
  PsxNetPad staged_pad;
  int32_t staged_valid;
  PsxNetPad live_pad;
  int32_t live_valid;
  // Session shape.
  int32_t active;
  int32_t player_count;  // always 2
  int32_t local_slot;    // 0 host seat, 1 guest seat
  int32_t input_player;  // 0 or 1
  int32_t admitted;
  int32_t local_tip_ready;
  uint32_t local_tip_tick;
  // Guest-save sandbox: what shutdown puts back.
  int32_t sandbox_bound;
  char saved_state_dir[512];
  char saved_card_path[2][512];
  char saved_bios_token[32];
  uint32_t saved_openbios_wordsum;
  // Integrity pair stamped into state images, captured at start.
  uint32_t integrity_bios;
  uint32_t integrity_entry;
  // Transport and identity.
  int32_t is_ice;
  int32_t turn_ok;
  int32_t server_relay;
  int32_t is_host;  // seat 0, or in a hosted online lobby its host
  int32_t delay;       // input delay after clamping
  int32_t prediction;  // prediction window after clamping
  uint32_t session_id;
  uint32_t frames_finished;
  uint32_t generation;  // counts starts; tags the diagnostics file
  int32_t stun_port;
  int32_t turn_port;
  char stun_host[128];
  char turn_host[128];
  char turn_user[192];
  char turn_pass[128];  // never logged
  char bind_ip[64];
  char bind[64];
  char peer[64];
  // How the match was arranged.
  char lobby_kind[32];
  char lobby_url[256];
  char lobby_id[64];
  // Bound by the host once; kept across shutdown.
  CPUState* cpu;
  RbeHashCheck hash_check;
  int32_t rollback;
  RbeInputHistory input_history;
};
extern NetplayState g_np;

// Clears the record but for `cpu` (start and shutdown).
void np_record_clear();

// ---- Seams as the driver reads them ------------------------------------------
// A PSX_NET variable from the environment source; null when unset.
const char* np_env(const char* name);
// Set and non-empty: the value, else null.
const char* np_env_text(const char* name);
// On/off switch: set, non-empty and not beginning with "0".
bool np_env_on(const char* name);
// The lobby calls in use (never null).
const PsxNetplayLobbyOps& np_lobby();

// Leading decimal of a text (after optional blanks and a sign), saturated to
// the field's range; no digits give 0.
int32_t np_parse_int(const char* text);
uint32_t np_parse_uint(const char* text);

// ---- Session callbacks ---------------------------------------------------------
// On ICE: the agent's signal goes to the lobby (kind, flag, text); a null
// signal is ignored.
extern "C" void host_on_signal(const RNetSignal* signal, void* user);

// ---- Start steps -----------------------------------------------------------------
// The session configuration of a block: two players, seat 0 or 1, the
// clamped delay (logging a rollback floor), window margin 3, the session id
// (0 as 1), the protocol magic and the occupied-seat mask (logging a sparse
// one).
RNetSessionConfig np_session_config(const PsxNetplayConfig& config);
// Fills the ICE configuration (its texts point into g_np), logging the ICE
// line; -4 with its message when ICE is refused.
int np_ice_config_build(RNetIceConfig* ice, const PsxNetplayConfig& config);
// The sandbox's restore half (shutdown).
void np_sandbox_restore();
// Logs the program's own file path and size (rollback start).
void np_log_binary_identity();

// ---- Hand-over points (netplay_handover.cpp) -----------------------------------
// The rollback controller's binding: where it finds the session and the
// machine, and the two callbacks that put inputs into the pad port.
struct PsxNetplayRbBinding {
  RNetSession** session;
  CPUState** cpu;
  RbeInputHistory* input_history;
  RbeHashCheck* hash_check;
  uint32_t* integrity_bios;
  uint32_t* integrity_entry;
  int32_t* player_count;
  int32_t* local_slot;
  int32_t* delay;
  void (*publish_hist_sio)(uint32_t tick);
  void (*apply_frame_slot)(int seat, uint32_t tick, uint16_t buttons, int8_t stick_x, int8_t stick_y, int analog);
};
void psx_netplay_rb_bind(const PsxNetplayRbBinding* binding);
void psx_netplay_rb_start();
void psx_netplay_rb_shutdown();
void psx_netplay_rb_cold_reset();

// What the driver hands the admission scheduler's binding.
struct NpSchedValues {
  RNetSession** session;
  int32_t* delay;
  int32_t* prediction;
  int32_t* local_slot;
  uint32_t relay_only;
};
void np_sched_bind(const NpSchedValues* values);

// Pad staging and publishing: the session's two callbacks and the rollback
// controller's two.
void host_sample_local(uint32_t tick, RNetInputSample* out, void* user);
void host_publish(uint32_t tick, const RNetInputSample* inputs, uint32_t count, void* user);
void np_publish_hist_sio(uint32_t tick);
void np_rb_apply_frame_slot(int seat, uint32_t tick, uint16_t buttons, int8_t stick_x, int8_t stick_y, int analog);

// Netplay diagnostics: the record kept across sessions (architecture text,
// seats known, player count, configured) and the session log file.
void np_diag_set_record(const char* architecture, int max_players, int player_count);
void np_diag_close_file();

}  // namespace vor_netplay

// Outside the integration.
extern "C" {
// The software rasteriser becomes authoritative for the session.
void psx_frontend_netplay_force_sw_gpu(void);
}

/* Netplay integration: the parameter block one session starts from, the
 * session's start over a LAN socket, the lobby server's input relay or ICE,
 * its shutdown with the guest-save sandbox restored, and the small
 * accessors the rest of the program asks about the session. Everything runs
 * on the emulation thread (the main thread). Compiles as C and as C++.
 *
 * [SECTION] Parameter block
 * [SECTION] Session start and shutdown
 * [SECTION] Accessors
 * [SECTION] Seams (tests and test builds)
 */
#ifndef PSX_RUNTIME_NETPLAY_NETPLAY_H
#define PSX_RUNTIME_NETPLAY_NETPLAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct CPUState;
struct RecompLauncherCNetplayLaunch;
struct PsxLobbyJoinInfo;
struct PsxLobbyTurnCredentials;

/* One pad as netplay carries it (the payload of an input sample): the
 * buttons word active-low (0xFFFF nothing pressed, Start bit 3), four axis
 * bytes (0x80 centre), analog and present flags. */
typedef struct PsxNetPad {
  uint16_t buttons;
  uint8_t axes[4];
  uint8_t analog;
  uint8_t present;
} PsxNetPad;

/* ---- [SECTION] Parameter block ---------------------------------------------
 * The host owns one block for the process and fills it in layers, each
 * overriding the one before: psx_netplay_config_defaults, then
 * psx_netplay_apply_env, then its command-line options, then a lobby's
 * launch record (psx_netplay_apply_launch). psx_netplay_start reads it once
 * and keeps copies. Texts are zero-terminated, at most 63 characters. */
typedef struct PsxNetplayConfig {
  int32_t enabled;           /* netplay requested; start refuses 0 */
  int32_t local_slot;        /* 0 the host seat; above 0 seat 1 */
  int32_t slots;             /* seats asked for; the session always has two */
  int32_t player_count;      /* diagnostics only; 0 or less reads as 2 */
  uint32_t slot_mask;        /* occupied seats, bit n seat n; 0 both */
  int32_t input_player;      /* host pad (0 or 1) feeding the local seat */
  int32_t input_delay;       /* frames; start clamps to 0..20 (5 in rollback for 1..4) */
  int32_t prediction;        /* rollback prediction window; start clamps to 2..16 */
  int32_t force_input_relay; /* through the lobby server's relay (LAN to peer) */
  int32_t force_turn;        /* ICE with relay (TURN) candidates only */
  int32_t transport;         /* 0 default, 1 ICE, 2 LAN */
  int32_t rollback;          /* 0 lockstep with input delay, 1 rollback */
  uint32_t session_id;       /* carried in every datagram; 0 runs as 1 */
  char bind[64];             /* local host:port of the LAN or relay socket */
  char peer[64];             /* the other player, or the server relay endpoint */
} PsxNetplayConfig;

/* Clears the block and sets the defaults (bind "0.0.0.0:7777", slots 2,
 * input_player -1, delay 2, prediction 4, session 1); null is ignored. */
void psx_netplay_config_defaults(PsxNetplayConfig* config);
/* Each PSX_NET variable that is set and non-empty overrides its field
 * (PSX_NETPLAY, _SLOT, _SLOTS, _INPUT_PLAYER, _DELAY, _PREDICTION,
 * _SESSION_ID, _BIND, _PEER, _TRANSPORT, _FORCE_TURN, _MODE). Numbers are
 * the leading decimal digits of the value; switches never clear a field.
 * Reads the environment at every call; null is ignored. */
void psx_netplay_apply_env(PsxNetplayConfig* config);
/* A lobby's launch record replaces the session values: enabled, seat, pad,
 * session id, delay, prediction, slot mask, endpoints and player count (2
 * when 0 or less) copied; slots 2; the relay, TURN and rollback flags as 0
 * or 1; the transport kept. Null arguments are ignored. */
void psx_netplay_apply_launch(PsxNetplayConfig* config, const struct RecompLauncherCNetplayLaunch* launch);

/* ---- [SECTION] Session start and shutdown ----------------------------------*/

/* Starts a session from the block (an existing one is shut down first).
 * 0 started; -1 no block or not enabled; -2 the session could not be
 * created; -3 the LAN or relay socket could not be opened; -4 the relay or
 * ICE was refused (no peer for the relay, no TURN server without
 * PSX_NET_ALLOW_STUN_ONLY, relay-only without TURN, or ICE did not start).
 * A failed start leaves no session. */
int psx_netplay_start(const PsxNetplayConfig* config);
/* Says BYE, ends the session and puts back the save folder and card files
 * the guest sandbox replaced; safe without a session. */
void psx_netplay_shutdown(void);
/* After a guest reset: clears the per-session latches (the session stays). */
void psx_netplay_cold_reset(void);
/* Remembers the guest CPU context (kept across shutdown). */
void psx_netplay_bind_cpu(struct CPUState* cpu);
/* After start, once the host has set up save states for the session: on
 * the guest seat, redirects save states and both memory cards into
 * "<save root>/netplay" until shutdown, so that a guest never writes the
 * player's own saves. Nothing on the host seat or without a session. */
void psx_netplay_bind_guest_saves(void);
/* Puts both emulated pads into the canonical netplay state. */
void psx_netplay_release_pads(void);

/* ---- [SECTION] Accessors ---------------------------------------------------
 * Each answers its "not active" value without a session. */

int psx_netplay_active(void);          /* a started session exists */
int psx_netplay_is_running(void);      /* ... and its handshake is done */
int psx_netplay_is_host(void);         /* ... and this is seat 0 */
int psx_netplay_local_slot(void);      /* seat 0 or 1; -1 */
int psx_netplay_input_player(void);    /* host pad of the local seat; 0 */
uint32_t psx_netplay_sim_tick(void);   /* the session's tick; 0 */
int psx_netplay_rollback_mode(void);   /* rollback play */
const char* psx_netplay_transport_name(void); /* "ice", "lan"; "none" */
int psx_netplay_ice_failed(void);      /* the ICE agent failed */
/* The committed input delay; 2 when not active or when it reads 0. */
int psx_netplay_input_delay(void);
/* The peer's input tip minus the sim tick; 0. */
int psx_netplay_remote_lead(void);
/* 1 with the first input-confirmation mismatch; 0. */
int psx_netplay_input_desync(uint32_t* tick, uint32_t* local_hash, uint32_t* remote_hash);
/* 1 after the peer's BYE, or after timeout_ms of silence (0: BYE only). */
int psx_netplay_peer_disconnected(uint32_t timeout_ms);
/* Counts now as the peer's last sign of life. */
void psx_netplay_touch_peer_liveness(void);
/* The silence limit for the host's admission wait: 1500 ms, or 0 (no
 * limit) before sim tick 48 and while the admission scheduler waits at boot
 * ("boot_tip_wait", "boot_dig0_wait") or in a prediction-cap freeze
 * ("pcap_freeze"); 1500 when not active. */
uint32_t psx_netplay_running_liveness_timeout_ms(void);
/* The state-digest agreement: resolved through, and agreed through tick. */
uint32_t psx_netplay_resolved_through(void);
int psx_netplay_hash_confirm_through(uint32_t tick);

/* ---- [SECTION] Seams (tests and test builds) -------------------------------
 * Both default to the real thing; a test or a test build may replace them
 * before a session starts. */

/* Where every PSX_NET variable the driver reads comes from; null restores
 * the process environment. */
typedef const char* (*PsxNetplayEnvFn)(const char* name);
void psx_netplay_set_env_source(PsxNetplayEnvFn source);

/* The online lobby client's calls the session start and its ICE signalling
 * make. Every member must be set; null restores the online client. */
typedef struct PsxNetplayLobbyOps {
  int (*connected)(void);
  int (*in_lobby)(void);
  int (*is_host)(void);
  const char* (*default_url)(void);
  const struct PsxLobbyJoinInfo* (*join_info)(void);
  const struct PsxLobbyTurnCredentials* (*turn_credentials)(void);
  int (*request_turn_credentials)(void);
  int (*pump)(void);
  int (*send_signal)(int kind, int flag, const char* text);
} PsxNetplayLobbyOps;
void psx_netplay_set_lobby_ops(const PsxNetplayLobbyOps* ops);

#ifdef __cplusplus
}
#endif

#endif

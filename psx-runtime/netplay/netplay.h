/* Netplay integration: the parameter block one session starts from, the
 * session's start over a LAN socket, the lobby server's input relay or ICE,
 * its shutdown with the guest-save sandbox restored, and the small
 * accessors the rest of the program asks about the session. Everything runs
 * on the emulation thread (the main thread). Compiles as C and as C++.
 *
 * [SECTION] Parameter block
 * [SECTION] Session start and shutdown
 * [SECTION] Accessors
 * [SECTION] Pads
 * [SECTION] Per frame
 * [SECTION] Seams (tests and test builds)
 */
#ifndef PSX_RUNTIME_NETPLAY_NETPLAY_H
#define PSX_RUNTIME_NETPLAY_NETPLAY_H

#include <stddef.h>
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
/* The committed input delay (0 in rollback without delay); 2 when not active. */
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

/* ---- [SECTION] Pads ----------------------------------------------------------
 * Netplay replaces the port's inputs by the inputs agreed for each tick. The
 * host stages its local sample; the session publishes every seat's input of
 * an admitted tick into the port. */

/* Present 1; axes within 105..151 become 0x80, and all four when the pad is
 * digital. Null is ignored. */
void psx_netplay_normalize_pad(PsxNetPad* pad);
/* Stages the host's current sample: the first one of a running tick is the
 * tick's input, later ones only refresh the live pad. Null clears both. */
void psx_netplay_stage_local(const PsxNetPad* pad);
/* The last pad netplay wrote into a seat's port (1), or 0 when none since
 * the session started. */
int psx_netplay_port_pad(int seat, PsxNetPad* out);
/* 1 while the session is not running or the tick has no local sample yet. */
int psx_netplay_needs_local_sample(void);
/* The live pad's buttons (0xFFFF without one); 1 when there is one. */
int psx_netplay_live_pad_buttons(uint16_t* out);
/* After a rollback snapshot load: a button the local player holds stays
 * held in the restored port. */
void psx_netplay_on_rb_snap_loaded(void);

/* ---- [SECTION] Per frame ---------------------------------------------------
 * The host ends each guest frame with psx_netplay_finish_frame, then waits
 * in rounds of psx_netplay_pump and psx_netplay_poll_admit until the next
 * frame is admitted. */

/* Services the lobby, its signals, the session and the barrier stages. */
void psx_netplay_pump(void);
/* 1: the next frame may run (at once without a session); 0: call again. */
int psx_netplay_poll_admit(void);
/* The end of the admitted frame: the tick advances. */
void psx_netplay_finish_frame(void);
/* At an interrupt check in rollback play: the snapshot poll. */
void psx_netplay_poll_snap(struct CPUState* cpu, uint32_t resume_hint);
/* Waits up to ms for a datagram. */
void psx_netplay_wait_recv(uint32_t ms);
/* Frames that may skip the host's wall-clock pacing, and the consumption of
 * one recovery-burst frame (returns the burst left). */
int psx_netplay_catchup_budget(void);
int psx_netplay_catchup_consume_frame(void);
/* Inside a save/load barrier. */
int psx_netplay_in_load_barrier(void);
/* The host's save or load of a slot (0..11; others clamped) taken on both
 * machines at the same tick: 0 when no session runs; otherwise 1, the
 * request being started or ignored (a guest, a barrier or transfer in
 * progress, cards not yet synced, a slot this build cannot load). */
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);
/* 1 once after a received state failed to load. */
int psx_netplay_consume_load_apply_failed(void);
/* Explains the current wait ("inactive" without a session): the text, cut
 * to size - 1, the sim tick and the peer's lead. Returns 1. */
int psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* sim_tick, int32_t* lead);

/* The rollback controller as the host's frame driver sees it. */
int psx_netplay_is_resimulating(void);
int psx_netplay_rb_tip_holding(void);
void psx_netplay_rb_flush_resume(void);
int psx_netplay_rb_media_kf_busy(void);
int psx_netplay_rb_fmv_media_active(void);
uint32_t psx_netplay_rb_confirmed_remaining(void);
uint32_t psx_netplay_rb_episode_target(void);
/* The rollback controller's last safe resume PC (0: none), also a resume
 * candidate for save states, rewind and the deferred present. */
uint32_t psx_netplay_rb_sticky_bb_pc(void);
/* The run loop's guest code returned to address 0 after a resume: 1 with a
 * safe resume PC in *out_pc, or 0. */
int psx_netplay_rb_recover_null_pc(struct CPUState* cpu, uint32_t* out_pc);

/* ---- [SECTION] Seams (tests and test builds) -------------------------------
 * Both default to the real thing; a test or a test build may replace them
 * before a session starts. */

/* Where every PSX_NET variable the driver reads comes from; null restores
 * the process environment. */
typedef const char* (*PsxNetplayEnvFn)(const char* name);
void psx_netplay_set_env_source(PsxNetplayEnvFn source);

/* The online lobby client's calls the session start and its ICE signalling
 * make. Every member but poll_signal must be set; null restores the online
 * client. */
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
  /* The next queued signal from the peer (1), or none (0); null: none. */
  int (*poll_signal)(int* kind, int* flag, char* text, size_t cap);
} PsxNetplayLobbyOps;
void psx_netplay_set_lobby_ops(const PsxNetplayLobbyOps* ops);

/* The netplay library's session calls the driver makes; a test build may
 * answer them with a stand-in session. Every member must be set; null
 * restores the library. */
struct RNetSession;
struct RNetSessionConfig;
struct RNetSessionCallbacks;
struct RbeInputFrame;
struct RNetSessionStats;
struct RNetSignal;
struct RNetIceConfig;
struct RNetInputSample;
typedef struct PsxNetplaySessionOps {
  struct RNetSession* (*create)(const struct RNetSessionConfig* config, const struct RNetSessionCallbacks* callbacks);
  void (*destroy)(struct RNetSession* session);
  int (*start_lan)(struct RNetSession* session, const char* bind_text, const char* peer_text);
  int (*start_ice)(struct RNetSession* session, const struct RNetIceConfig* config);
  void (*push_signal)(struct RNetSession* session, const struct RNetSignal* signal);
  void (*pump)(struct RNetSession* session);
  int (*wait_recv)(struct RNetSession* session, int ms);
  int (*send_bye)(struct RNetSession* session);
  int (*peer_disconnected)(struct RNetSession* session, uint32_t timeout_ms);
  void (*touch_peer_liveness)(struct RNetSession* session);
  int (*ice_state)(const struct RNetSession* session);
  int (*is_running)(const struct RNetSession* session);
  uint32_t (*sim_tick)(const struct RNetSession* session);
  void (*get_stats)(const struct RNetSession* session, struct RNetSessionStats* stats);
  int (*try_admit)(struct RNetSession* session, uint32_t tick);
  int (*input_desync)(const struct RNetSession* session, uint32_t* tick, uint32_t* local_hash, uint32_t* peer_hash);
  void (*advance)(struct RNetSession* session);
  int (*prepare_local_tip)(struct RNetSession* session, uint32_t tick);
  int (*peek_input)(const struct RNetSession* session, int slot, uint32_t tick, struct RNetInputSample* out);
  int (*peek_remote_input)(const struct RNetSession* session, int slot, uint32_t tick, struct RNetInputSample* out);
  uint8_t (*committed_delay)(const struct RNetSession* session);
  int (*state_busy)(const struct RNetSession* session);
  /* State blobs and probes (saves, loads, memory cards), and the resync
   * after a load. */
  int (*state_begin)(struct RNetSession* session, uint8_t op, uint8_t arg, const void* data, uint32_t size);
  int (*state_take_ready)(struct RNetSession* session, uint8_t* op, uint8_t* arg, const uint8_t** data,
                          uint32_t* size);
  void (*state_finish)(struct RNetSession* session, int hard_resync);
  int (*state_probe)(struct RNetSession* session, uint8_t op, uint8_t arg, uint32_t size, uint32_t checksum);
  int (*state_probe_take_reply)(struct RNetSession* session, uint32_t* have);
  int (*state_probe_pending)(const struct RNetSession* session, uint8_t* op, uint8_t* arg, uint32_t* size,
                             uint32_t* checksum);
  int (*state_probe_reply)(struct RNetSession* session, int have);
  void (*state_probe_finish)(struct RNetSession* session);
  void (*hard_resync)(struct RNetSession* session);
  void (*set_input_send_suppress)(struct RNetSession* session, int on);
  int (*prime_delay_inputs)(struct RNetSession* session, const void* payload, uint32_t length);
  /* Frame commits (tick, core digest) and the sim tick set by a replay. */
  int (*send_rb_frame_commit)(struct RNetSession* session, uint32_t tick, uint32_t digest);
  int (*take_rb_frame_commit)(struct RNetSession* session, uint32_t* tick, uint32_t* digest);
  void (*set_sim_tick)(struct RNetSession* session, uint32_t tick);
  /* The agreed watermark advertised to the peer and the peer's. */
  int (*send_rb_resolved)(struct RNetSession* session, uint32_t tick);
  int (*take_rb_resolved)(struct RNetSession* session, uint32_t* tick);
  int (*send_rb_sync)(struct RNetSession* session, uint32_t epoch, uint32_t mismatch_tick, uint32_t third_tick,
                      uint32_t fourth_tick, uint8_t slot, uint8_t kind, uint8_t flags);
  /* The episode messages: the other rb_sync kinds in, the sealed input rows,
   * the reloaded states' digests and the digests at the target. */
  int (*take_rb_sync)(struct RNetSession* session, uint32_t* epoch, uint32_t* mismatch_tick, uint32_t* third_tick,
                      uint32_t* fourth_tick, uint8_t* slot, uint8_t* kind, uint8_t* flags);
  int (*send_rb_seal_rows)(struct RNetSession* session, uint32_t epoch, uint32_t seal_base_tick, uint32_t target_tick,
                           uint8_t slot, uint32_t first_row_index, const struct RbeInputFrame* frames, uint32_t count);
  int (*take_rb_seal_rows)(struct RNetSession* session, uint32_t* epoch, uint32_t* seal_base_tick,
                           uint32_t* target_tick, uint8_t* slot, uint32_t* first_row_index,
                           struct RbeInputFrame* frames, uint32_t* count);
  int (*send_rb_baseline)(struct RNetSession* session, uint32_t epoch, uint32_t load_tick, uint32_t core,
                          uint32_t ready, uint32_t av, uint32_t ext);
  int (*take_rb_baseline)(struct RNetSession* session, uint32_t* epoch, uint32_t* load_tick, uint32_t* core,
                          uint32_t* ready, uint32_t* av, uint32_t* ext);
  int (*send_rb_post)(struct RNetSession* session, uint32_t epoch, uint32_t target_tick, uint32_t core, uint32_t av,
                      int match);
  int (*take_rb_post)(struct RNetSession* session, uint32_t* epoch, uint32_t* target_tick, uint32_t* core,
                      uint32_t* av, uint8_t* match);
  void (*keep_confirming)(struct RNetSession* session); /* null: nothing */
} PsxNetplaySessionOps;
void psx_netplay_set_session_ops(const PsxNetplaySessionOps* ops);

/* Called once for every tick that ends with its inputs in the port (again
 * when a tick is finished again); null: nobody. */
typedef void (*PsxNetplayTickObserverFn)(uint32_t tick);
void psx_netplay_set_tick_observer(PsxNetplayTickObserverFn observer);

#ifdef __cplusplus
}
#endif

#endif

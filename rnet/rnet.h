/* The netplay library: the checksummed datagram protocol, the thin layer over
 * the operating system it runs on, the transports that carry datagrams (one
 * known peer, a learned peer, a hub of up to eight members, or an ICE link),
 * the per-slot input rings and the receive-side link simulator; the
 * netplay session (handshake, lockstep input exchange, delay negotiation,
 * state transfer, rollback and side-channel messages); and the rollback
 * engine: input contract, input history, state-digest agreement, snapshot
 * ring and the rollback episode record.
 *
 * Compiles as C and as C++. Results are 0 for success and -1 for failure;
 * questions answer 1 or 0. Opaque records are created zeroed by their create
 * function and released by their destroy function. */
#ifndef VOR_RNET_H
#define VOR_RNET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Wire protocol ---------------------------------------------------------
 * Little-endian. A datagram is a 14-byte header (u32 magic, u16 type, u32
 * session id, 4 type bytes; byte 10 is the sender's wire slot except in START
 * and DELAY_SYNC), a payload, and a u32 FNV-1a trailer over everything before
 * it. */

#define RNET_DATAGRAM_MAX 1200
#define RNET_HEADER_SIZE 14
#define RNET_TRAILER_SIZE 4
#define RNET_MAX_SLOTS 8
#define RNET_INPUT_MAX_SAMPLES 21
#define RNET_INPUT_PAYLOAD_MAX 32
#define RNET_STATE_CHUNK_MAX 1120
#define RNET_SEAL_ROWS_MAX 24
#define RNET_SEAL_ROW_SIZE 7
#define RNET_MODSET_TEXT_MAX 1023
#define RNET_MODSET_ACK_TEXT_MAX 95

enum {
  RNET_MSG_HELLO = 1,
  RNET_MSG_READY = 2,
  RNET_MSG_START = 3,
  RNET_MSG_INPUT = 4,
  RNET_MSG_DELAY_SYNC = 5,
  RNET_MSG_INPUT_CONFIRM = 6,
  RNET_MSG_BYE = 7,
  RNET_MSG_STATE_BEGIN = 8,
  RNET_MSG_STATE_CHUNK = 9,
  RNET_MSG_STATE_ACK = 10,
  RNET_MSG_STATE_PROBE = 11,
  RNET_MSG_STATE_PROBE_REPLY = 12,
  RNET_MSG_SIO_MULTI_XFER = 13,
  RNET_MSG_RB_SYNC = 20,
  RNET_MSG_RB_SEAL_ROWS = 21,
  RNET_MSG_RB_BASELINE = 22,
  RNET_MSG_RB_POST = 23,
  RNET_MSG_RB_FRAME_COMMIT = 24,
  RNET_MSG_RB_RESOLVED = 25,
  RNET_MSG_MODSET = 26,
  RNET_MSG_MODSET_ACK = 27
};

/* One input of one slot for one tick. The payload is opaque to the library
 * (in this program it is the 8-byte pad record). */
typedef struct RNetInputSample {
  uint32_t tick;
  uint16_t length; /* 0..32 */
  uint8_t payload[RNET_INPUT_PAYLOAD_MAX];
  uint8_t valid;
} RNetInputSample;

/* One seal row of RB_SEAL_ROWS: an input frame without its tick. */
typedef struct RNetSealRow {
  uint16_t buttons;
  int8_t stick_x;
  int8_t stick_y;
  uint8_t analog; /* 0 or 1 */
  uint8_t predicted;
  uint8_t valid;
} RNetSealRow;

/* A decoded datagram. Cleared before every decode: fields the type does not
 * carry read as zero. */
typedef struct RNetMessage {
  uint16_t type;
  uint32_t session_id;
  uint8_t wire_slot; /* byte 10, for the types that carry one */

  /* HELLO */
  uint8_t player_count;
  uint8_t input_delay;
  /* START */
  uint32_t start_tick;
  /* INPUT (also resync_epoch of INPUT_CONFIRM) */
  uint8_t sample_count;
  uint16_t resync_epoch;
  uint32_t ack_tick;
  RNetInputSample samples[RNET_INPUT_MAX_SAMPLES];
  /* DELAY_SYNC */
  uint8_t new_delay;
  uint32_t effective_tick;
  /* INPUT_CONFIRM, RB_FRAME_COMMIT, RB_RESOLVED */
  uint32_t tick;
  uint32_t input_hash;
  /* STATE_BEGIN, STATE_CHUNK, STATE_ACK, STATE_PROBE, STATE_PROBE_REPLY */
  uint8_t op;
  uint8_t arg;
  uint8_t have;
  uint32_t transfer_id;
  uint32_t blob_size;
  uint32_t blob_checksum;
  uint32_t offset;
  uint16_t data_length;
  uint8_t data[RNET_STATE_CHUNK_MAX];
  uint32_t contiguous_bytes;
  /* SIO_MULTI_XFER: opaque values */
  uint8_t sio_u8;
  uint32_t sio_u32;
  uint16_t sio_u16_a;
  uint16_t sio_u16_b;
  /* RB_SYNC, RB_SEAL_ROWS, RB_BASELINE, RB_POST, RB_FRAME_COMMIT */
  uint8_t slot;
  uint8_t kind;
  uint8_t flags;
  uint32_t epoch;
  uint32_t mismatch_tick;
  uint32_t third_tick;
  uint32_t fourth_tick;
  uint16_t row_count;
  uint32_t seal_base_tick;
  uint32_t target_tick;
  uint32_t first_row_index;
  RNetSealRow rows[RNET_SEAL_ROWS_MAX];
  uint32_t load_tick;
  uint32_t baseline_digest;
  uint32_t ready_flag;
  uint32_t first_digest;
  uint32_t second_digest;
  uint32_t third_digest;
  uint8_t match;
  uint32_t state_digest;
  /* MODSET, MODSET_ACK: zero-terminated */
  uint8_t code;
  uint16_t text_length;
  char modset_text[RNET_MODSET_TEXT_MAX + 1];
  char modset_ack_text[RNET_MODSET_ACK_TEXT_MAX + 1];
} RNetMessage;

/* FNV-1a 32-bit over size bytes (0x811C9DC5 for none). rnet_checksum is the
 * same function under its public name, also used for blobs and hashes. */
uint32_t rnet_proto_checksum(const void* data, size_t size);
uint32_t rnet_checksum(const void* data, size_t size);

/* Encoders: each writes one whole datagram into buf and returns its length,
 * or -1 (nothing valid written) when an argument breaks a limit or cap is
 * below the type's minimum capacity. */
int rnet_proto_encode_hello(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint8_t wire_slot, uint8_t player_count, uint8_t input_delay);
int rnet_proto_encode_ready(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint8_t wire_slot);
int rnet_proto_encode_start(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint32_t start_tick);
int rnet_proto_encode_input(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                            uint8_t wire_slot, uint16_t resync_epoch, uint32_t ack_tick,
                            const RNetInputSample* samples, int count);
int rnet_proto_encode_delay_sync(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                 uint8_t new_delay, uint32_t effective_tick);
int rnet_proto_encode_input_confirm(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                    uint8_t wire_slot, uint16_t resync_epoch, uint32_t tick,
                                    uint32_t input_hash);
int rnet_proto_encode_bye(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                          uint8_t wire_slot);
int rnet_proto_encode_state_begin(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t wire_slot, uint8_t op, uint8_t arg, uint32_t transfer_id,
                                  uint32_t blob_size, uint32_t blob_checksum);
int rnet_proto_encode_state_chunk(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t wire_slot, uint32_t transfer_id, uint32_t offset,
                                  const void* data, size_t length);
int rnet_proto_encode_state_ack(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                uint8_t wire_slot, uint32_t transfer_id,
                                uint32_t contiguous_bytes);
int rnet_proto_encode_state_probe(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t wire_slot, uint8_t op, uint8_t arg, uint32_t blob_size,
                                  uint32_t blob_checksum);
int rnet_proto_encode_state_probe_reply(void* buf, size_t cap, uint32_t magic,
                                        uint32_t session_id, uint8_t wire_slot, uint8_t op,
                                        uint8_t arg, int have, uint32_t blob_size,
                                        uint32_t blob_checksum);
int rnet_proto_encode_sio_multi_xfer(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                     uint8_t wire_slot, uint8_t v8, uint32_t v32, uint16_t v16a,
                                     uint16_t v16b);
int rnet_proto_encode_rb_sync(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                              uint8_t wire_slot, uint32_t epoch, uint32_t mismatch_tick,
                              uint32_t third_tick, uint32_t fourth_tick, uint8_t slot,
                              uint8_t kind, uint8_t flags);
/* A count above 24 is cut to 24; null rows with a non-zero count fail. */
int rnet_proto_encode_rb_seal_rows(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                   uint8_t wire_slot, uint32_t epoch, uint32_t seal_base_tick,
                                   uint32_t target_tick, uint8_t slot, uint32_t first_row_index,
                                   const RNetSealRow* rows, int count);
int rnet_proto_encode_rb_baseline(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t wire_slot, uint32_t epoch, uint32_t load_tick,
                                  uint32_t baseline_digest, uint32_t ready_flag,
                                  uint32_t second_digest, uint32_t third_digest);
int rnet_proto_encode_rb_post(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                              uint8_t wire_slot, uint32_t epoch, uint32_t target_tick,
                              uint32_t first_digest, uint32_t second_digest, int match);
int rnet_proto_encode_rb_frame_commit(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                      uint8_t wire_slot, uint32_t tick, uint32_t state_digest);
int rnet_proto_encode_rb_resolved(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                  uint8_t wire_slot, uint32_t tick);
/* Texts are zero-terminated; MODSET sends at most 1023 bytes of it,
 * MODSET_ACK at most 95; a null text sends none. */
int rnet_proto_encode_modset(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                             uint8_t wire_slot, const char* text);
int rnet_proto_encode_modset_ack(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                 uint8_t wire_slot, uint8_t code, const char* text);

/* 0 and *out filled when the datagram is whole, carries magic, has a good
 * trailer and a known type with every length rule kept; else -1. The session
 * id is copied, not compared. */
int rnet_proto_decode(const void* data, size_t length, uint32_t magic, RNetMessage* out);

/* ---- Operating-system layer ------------------------------------------------ */

typedef uint64_t RNetSocket;
#define RNET_SOCKET_INVALID (~(RNetSocket)0)

/* A 16-byte IPv4 socket address: family, port and address in network order,
 * 8 zero bytes. The only address form the library uses. */
typedef struct RNetEndpoint {
  uint16_t family;
  uint16_t port_be;
  uint32_t addr_be;
  uint8_t zero[8];
} RNetEndpoint;

int rnet_os_startup(void);
int rnet_os_socket_valid(RNetSocket sock);
RNetSocket rnet_os_socket_create_dgram(void);
/* Closes a valid handle and stores the invalid one; null is ignored. */
void rnet_os_socket_destroy(RNetSocket* sock);
int rnet_os_setsockopt_reuseaddr(RNetSocket sock, int on);
int rnet_os_setsockopt_broadcast(RNetSocket sock, int on);
int rnet_os_setsockopt_recvbuf(RNetSocket sock, int bytes);
int rnet_os_bind(RNetSocket sock, const RNetEndpoint* endpoint);
/* Binds with address reuse when the endpoint names a port, so a helper
 * socket may share the game socket's port. A bind to any port (0) asks for
 * no reuse: with it the system may hand out a port that another reusing
 * socket already holds, and the two would then split its datagrams. */
int rnet_os_bind_reusable(RNetSocket sock, const RNetEndpoint* endpoint);
int rnet_os_set_nonblocking(RNetSocket sock);
/* One datagram: the byte count or -1; *would_block (optional) is set to 1
 * when -1 only means that nothing is queued. */
int rnet_os_recvfrom(RNetSocket sock, void* buf, size_t cap, RNetEndpoint* from, int* would_block);
int rnet_os_sendto(RNetSocket sock, const void* data, size_t length, const RNetEndpoint* to);
uint64_t rnet_os_wall_ms(void);      /* milliseconds since 1970-01-01 UTC */
uint64_t rnet_os_monotonic_ms(void); /* monotonic milliseconds */
/* Sleeps at least us microseconds, with sub-millisecond resolution. */
void rnet_os_sleep_micros(uint32_t us);
/* 1 readable (or in error, or hung up), 0 timeout, -1 invalid or failed. A
 * timeout below 1 polls without waiting. */
int rnet_os_poll_recv(RNetSocket sock, int timeout_ms);
int rnet_os_last_error(void);
/* Cryptographic random bytes; count 0 succeeds. */
int rnet_os_random_bytes(void* buf, size_t count);
/* Splits "host:port" at the last colon; an empty host gives "0.0.0.0". A
 * host part that does not fit host_cap fails. Port 0 is accepted. */
int rnet_os_parse_hostport(const char* text, char* host, size_t host_cap, uint16_t* port);
/* An IPv4 endpoint for host and port: empty, null or "0.0.0.0" give the
 * any-address, a dotted literal is taken as is, else a name lookup. */
int rnet_os_resolve_sockaddr(const char* host, uint16_t port, RNetEndpoint* out);

/* ---- Link simulator -------------------------------------------------------
 * Delays, jitters and drops received datagrams, configured from the
 * RNET_SIM_LATENCY_MS, RNET_SIM_JITTER_MS, RNET_SIM_LOSS_PCT and
 * RNET_SIM_SEED environment variables. */

typedef struct RNetNetsim RNetNetsim;

#define RNET_NETSIM_SLOTS 256

/* A new simulator, or null when the environment does not engage one. */
RNetNetsim* rnet_netsim_create(void);
void rnet_netsim_destroy(RNetNetsim* sim);
/* 1 when the simulator took the datagram (held or dropped), 0 when the
 * caller is to deliver it now. source may be null. */
int rnet_netsim_hold(RNetNetsim* sim, const void* data, size_t length, const RNetEndpoint* source);
/* Copies the earliest due held datagram; its length, or 0 when none is due. */
int rnet_netsim_due(RNetNetsim* sim, void* buf, size_t cap, RNetEndpoint* source);
/* Prints the status line every 10 s. */
void rnet_netsim_heartbeat(RNetNetsim* sim);

/* ---- Transports ----------------------------------------------------------- */

enum { RNET_TRANSPORT_NONE = 0, RNET_TRANSPORT_UDP = 1, RNET_TRANSPORT_ICE = 2 };

/* The ICE seam: the session's bridges to its ICE agent. send returns the
 * length or -1; recv returns 0 with *out_length set when it delivered a
 * datagram, else -1. */
typedef int (*RNetIceSendFn)(void* ctx, const void* data, size_t length);
typedef int (*RNetIceRecvFn)(void* ctx, void* buf, size_t cap, size_t* out_length);

/* One per session. Initialised by rnet_transport_init, emptied by
 * rnet_transport_shutdown. */
typedef struct RNetTransport {
  int mode; /* RNET_TRANSPORT_* */
  RNetSocket socket;
  RNetEndpoint peer;
  RNetEndpoint pending;
  int peer_known; /* hub: at least one member is known; ICE: always */
  int pending_valid;
  int learn_peer;
  int hub;
  /* Hub mode: only datagrams that decode with this magic and session id are
   * registered, forwarded or returned. */
  uint32_t hub_magic;
  uint32_t hub_session_id;
  uint32_t hub_slots; /* bit i: wire slot i may register */
  uint8_t member_known[RNET_MAX_SLOTS];
  RNetEndpoint member[RNET_MAX_SLOTS];
  RNetIceSendFn ice_send;
  RNetIceRecvFn ice_recv;
  void* ice_ctx;
  RNetNetsim* sim;
  int sim_created;
} RNetTransport;

void rnet_transport_init(RNetTransport* t);
void rnet_transport_shutdown(RNetTransport* t);
/* Binds "host:port" (empty host: any address). With a non-empty peer text
 * the peer is fixed (port 0 refused); without one the transport learns its
 * peer from the first datagram the session accepts. */
int rnet_transport_start_lan(RNetTransport* t, const char* bind_text, const char* peer_text);
/* Binds and relays between up to eight members, indexed by wire slot (the
 * hub itself is slot 0). A member registers by a datagram that decodes with
 * magic and session_id and names a slot of member_slots (bit i: slot i; bit
 * 0 is ignored); a registered slot stays with its endpoint. Only members'
 * datagrams are relayed or returned. */
int rnet_transport_start_lan_hub(RNetTransport* t, const char* bind_text, uint32_t magic,
                                 uint32_t session_id, uint32_t member_slots);
/* ICE mode through the given bridges; ctx is their first argument. The link
 * has one peer, so the peer counts as known from the start. */
int rnet_transport_start_ice(RNetTransport* t, RNetIceSendFn send, RNetIceRecvFn recv, void* ctx);
int rnet_transport_send(RNetTransport* t, const void* data, size_t length);
/* One datagram's length, 0 when nothing is waiting, -1 on error. */
int rnet_transport_recv(RNetTransport* t, void* buf, size_t cap);
/* Adopts the sender of the last returned datagram as the peer of a learning
 * transport. Called by the session once that datagram decoded with its magic
 * and session id. */
void rnet_transport_accept_pending_peer(RNetTransport* t);

/* ---- Input rings ----------------------------------------------------------
 * 128 samples; the sample of tick t lives in slot t mod 128. */

#define RNET_RING_SIZE 128

typedef struct RNetInputRing {
  RNetInputSample slots[RNET_RING_SIZE];
} RNetInputRing;

void rnet_ring_clear(RNetInputRing* ring);
/* Stores a sample whose valid flag is set, replacing its slot. */
void rnet_ring_store(RNetInputRing* ring, const RNetInputSample* sample);
/* 1 with *out filled when the ring holds a valid sample of exactly tick. */
int rnet_ring_get(const RNetInputRing* ring, uint32_t tick, RNetInputSample* out);
/* The highest tick among valid slots, 0 when none is valid. */
uint32_t rnet_ring_highest_valid(const RNetInputRing* ring);

/* ---- Rollback engine: input contract ---------------------------------------
 * Pure decisions on whether a confirmed input may silently replace a stored
 * (possibly predicted) one, or whether the difference is a correction. */

typedef struct RNetContractInput {
  uint32_t tick;
  uint16_t buttons;
  int8_t stick_x;
  int8_t stick_y;
  uint8_t predicted; /* 0 or 1 */
} RNetContractInput;

typedef struct RNetContractParams {
  int32_t release_deadzone;  /* 12: a stick within it counts as released */
  int32_t press_deadzone;    /* 14: a press from centre */
  int32_t jitter_tolerance;  /* 3 */
  int32_t drift_tolerance;   /* 12 */
  int32_t analog_deadzone;   /* 12: within it a stick shows no analog intent */
  int32_t flip_min;          /* 8: both magnitudes at least this for a reversal */
  int32_t reserved;          /* 14, not consulted */
  int32_t x_flip_min;        /* 4 */
  int32_t max_axis_delta;    /* 40: a larger per-axis change is significant */
  int32_t dash_gate;         /* 56: x magnitude of a dash */
  uint8_t digital_marker;    /* 85: axis value of a digital direction; 0 disables */
} RNetContractParams;

/* Optional hooks (null ones are skipped); each true answer gives the
 * decision named. */
typedef struct RNetContractHooks {
  void* user;
  int (*identical_predicted)(void* user, const RNetContractInput* confirmed, int flag,
                             const RNetContractParams* params);      /* decision 1 */
  int (*same_buttons)(void* user, const RNetContractInput* confirmed, int flag,
                      const RNetContractParams* params);             /* decision 3 */
  int (*small_change)(void* user, int32_t dx, int32_t dy, int32_t jitter_tolerance,
                      uint8_t stored_predicted);                     /* decision 4 */
  int (*force_correction)(void* user, const RNetContractInput* stored); /* decision 0 */
  int (*promote_within_drift)(void* user, const RNetContractInput* stored); /* decision 7 */
  int (*lenient_replace)(void* user, const RNetContractInput* confirmed, int32_t threshold,
                         const RNetContractParams* params);          /* decision 8 */
} RNetContractHooks;

/* Decisions of rnet_input_contract_stick_replace_decide: 0 and 1 are
 * corrections, 2 and above silent replacements. */
enum {
  RNET_CONTRACT_CORRECTION = 0,
  RNET_CONTRACT_CORRECTION_PREDICTED = 1,
  RNET_CONTRACT_IDENTICAL = 2,
  RNET_CONTRACT_REPLACED_SAME_BUTTONS = 3,
  RNET_CONTRACT_REPLACED_SMALL_CHANGE = 4,
  RNET_CONTRACT_JITTER = 5,
  RNET_CONTRACT_DRIFT = 6,
  RNET_CONTRACT_REPLACED_WITHIN_DRIFT = 7,
  RNET_CONTRACT_REPLACED_LENIENT = 8,
  RNET_CONTRACT_NOT_SIGNIFICANT = 9
};

void rnet_input_contract_params_init_defaults(RNetContractParams* params);
int rnet_input_contract_stick_looks_analog(int32_t x, int32_t y, const RNetContractParams* params);
int rnet_input_contract_stick_same_analog_intent(int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                                 const RNetContractParams* params);
int rnet_input_contract_stick_dash_gate_disagree_x(int32_t x1, int32_t x2, const RNetContractParams* params);
int rnet_input_contract_stick_replace_is_release(const RNetContractInput* stored, const RNetContractInput* confirmed,
                                                 const RNetContractParams* params);
int rnet_input_contract_correction_is_significant(const RNetContractInput* stored,
                                                  const RNetContractInput* confirmed, int marker_rules,
                                                  const RNetContractParams* params);
/* Class 0 buttons, 1 release, 2 press from centre, 3 jitter, 4 drift, 5 other. */
int rnet_input_contract_classify_correction(const RNetContractInput* stored, const RNetContractInput* confirmed,
                                            const RNetContractParams* params);
int rnet_input_contract_stick_replace_decide(const RNetContractInput* stored, const RNetContractInput* confirmed,
                                             int analog, const RNetContractParams* params,
                                             const RNetContractHooks* hooks);

/* ---- Rollback engine: input history ----------------------------------------
 * The last 128 ticks of up to 8 slots; prediction by holding the newest known
 * input, or an idle pad. */

typedef struct RbeInputFrame {
  uint32_t tick;
  uint16_t buttons; /* active-low; 0xFFFF: nothing pressed */
  int8_t stick_x;   /* centred at 0 */
  int8_t stick_y;
  uint8_t predicted;
  uint8_t valid;
  uint8_t analog;
  uint8_t reserved;
} RbeInputFrame;

#define RBE_IH_TICKS 128
#define RBE_IH_SLOTS 8

typedef struct RbeInputHistory {
  RbeInputFrame frames[RBE_IH_SLOTS][RBE_IH_TICKS];
  int32_t slot_count;
  uint32_t invented;
  uint32_t promoted;
} RbeInputHistory;

/* Every call refuses (0) a null history or a slot outside 0..slot count-1. */
int rbe_ih_reset(RbeInputHistory* h, int32_t slot_count);
int rbe_ih_put(RbeInputHistory* h, int32_t slot, const RbeInputFrame* frame);
int rbe_ih_get(const RbeInputHistory* h, int32_t slot, uint32_t tick, RbeInputFrame* out);
int rbe_ih_invent_hold_last(RbeInputHistory* h, int32_t slot, uint32_t tick, RbeInputFrame* out);
int rbe_ih_invent_idle(RbeInputHistory* h, int32_t slot, uint32_t tick, RbeInputFrame* out);
int rbe_ih_promote(RbeInputHistory* h, int32_t slot, const RbeInputFrame* frame);
void rbe_ih_frame_to_contract(const RbeInputFrame* frame, RNetContractInput* out);

/* ---- Rollback engine: state-digest agreement -------------------------------
 * Local and peer digests of the last 128 ticks, and the watermark through
 * which every tick has both digests present and equal. */

#define RBE_HC_TICKS 128

typedef struct RbeHashCheck {
  uint32_t local_tick[RBE_HC_TICKS];
  uint32_t local_digest[RBE_HC_TICKS];
  uint8_t local_present[RBE_HC_TICKS];
  uint32_t peer_tick[RBE_HC_TICKS];
  uint32_t peer_digest[RBE_HC_TICKS];
  uint8_t peer_present[RBE_HC_TICKS];
  uint32_t resolved_through; /* all ones: no longer advances */
  uint8_t primed;
  /* The tick after the watermark where both digests were compared and
   * differed (valid while fork_seen): the gap heal never passes it. */
  uint8_t fork_seen;
  uint32_t fork_tick;
} RbeHashCheck;

void rbe_hc_reset(RbeHashCheck* hc);
/* Clears the digests and sets the watermark to tick; a fork compared after
 * tick stays latched (the gap heal does not pass it). */
void rbe_hc_prime_after(RbeHashCheck* hc, uint32_t tick);
/* Both sides' states at tick were proven equal (a verified commit): the
 * watermark is at least tick, and the digests after it stay, so the ticks
 * this side ran since (a tip hold's live ticks) are still compared. */
void rbe_hc_agree_through(RbeHashCheck* hc, uint32_t tick);
/* This side runs the ticks after tick again: their digests on both sides
 * are forgotten and the watermark is lowered to tick when it stood above;
 * it is never raised (a tick counts once both digests compared equal). */
void rbe_hc_forget_after(RbeHashCheck* hc, uint32_t tick);
/* The same when this side alone runs them again, the peer keeping its
 * line: the peer's digests stay, so each tick run again is compared with
 * what the peer ran. */
void rbe_hc_forget_local_after(RbeHashCheck* hc, uint32_t tick);
void rbe_hc_note_local(RbeHashCheck* hc, uint32_t tick, uint32_t digest);
void rbe_hc_note_peer(RbeHashCheck* hc, uint32_t tick, uint32_t digest);
uint32_t rbe_hc_resolved_through(const RbeHashCheck* hc);
int rbe_hc_confirm_through(const RbeHashCheck* hc, uint32_t tick);
int rbe_hc_local_digest(const RbeHashCheck* hc, uint32_t tick, uint32_t* out);
int rbe_hc_peer_digest(const RbeHashCheck* hc, uint32_t tick, uint32_t* out);
int rbe_hc_peek_mismatch(const RbeHashCheck* hc, uint32_t* tick, uint32_t* local_digest, uint32_t* peer_digest);
int rbe_hc_heal_stale_gap(RbeHashCheck* hc);

/* ---- Rollback engine: snapshot ring ----------------------------------------
 * State images filed by tick; when full the lowest tick is evicted. The ring
 * owns every blob it files and releases it with free(): blobs handed to it
 * must come from malloc (or calloc/realloc). */

typedef struct RbeSnapRing RbeSnapRing;

typedef struct RbeSnapHooks {
  void* user;
  int (*save)(void* user, uint32_t tick, void** blob, size_t* size);
  int (*load)(void* user, uint32_t tick, const void* blob, size_t size);
} RbeSnapHooks;

/* Capacity 0 gives 40 entries, more than 512 gives 512. */
RbeSnapRing* rbe_snap_ring_create(uint32_t capacity);
void rbe_snap_ring_destroy(RbeSnapRing* ring);
void rbe_snap_ring_clear(RbeSnapRing* ring);
uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring);
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick);
/* 1: filed, the ring owns the blob. 0 with a null blob or size 0: the blob
 * stays the caller's; 0 otherwise: the blob was released. */
int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, void* blob, size_t size);
const void* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, size_t* size);
int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick);
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick);
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring);
int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapHooks* hooks);
int rbe_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, const RbeSnapHooks* hooks);

/* ---- Rollback engine: episode record ----------------------------------------
 * Bookkeeping of one rollback episode at a time: phase, epoch id, ticks, the
 * sealed input matrix and which peer rows of it are authoritative, and a
 * resolved-through watermark that outlives episodes. */

typedef struct RNetRbConfig {
  uint32_t local_slot;          /* at most player_count (equal: observer) */
  uint32_t input_delay;
  uint32_t seal_capacity;       /* rows; 0 or above 128 gives 128 */
  uint32_t player_count;        /* 0 gives 2, above 8 gives 8 */
  uint32_t tip_runway;          /* at most 32 */
  uint32_t tip_seal_slack;      /* ~0 gives 0; 0 gives 2 with a runway; at most 8 */
  uint32_t light_tip_max_depth; /* 0 gives 16, at most 32 */
} RNetRbConfig;

typedef struct RNetRbHostCallbacks {
  void* user;
  int (*save_state)(void* user, uint32_t tick);
  int (*load_state)(void* user, uint32_t tick);
  int (*advance_sim)(void* user);
  uint32_t (*state_digest)(void* user);
  int (*hash_confirm_through)(void* user, uint32_t tick);
  int (*get_input_row)(void* user, int32_t slot, uint32_t tick, RbeInputFrame* out);
  RNetContractHooks contract; /* its promote_within_drift is hash_confirm_promote */
} RNetRbHostCallbacks;

typedef struct RNetRbEvent {
  uint32_t words[7];
} RNetRbEvent;

typedef struct RNetRbEpisode {
  uint32_t epoch_id;
  uint32_t mismatch_tick;
  uint32_t load_tick;
  uint32_t target_tick;
  int32_t corrected_slot;
  uint8_t local_origin;
  uint8_t from_peer_notify;
  uint8_t corr_flags; /* bit 0: light tip recommended */
  uint8_t reserved;
} RNetRbEpisode;

enum {
  RNET_RB_PHASE_LIVE = 0,
  RNET_RB_PHASE_SEAL = 1,
  RNET_RB_PHASE_BASELINE = 2,
  RNET_RB_PHASE_REPLAY = 3,
  RNET_RB_PHASE_VERIFY = 4,
  RNET_RB_PHASE_TIP_HOLD = 5,
  RNET_RB_PHASE_COMMIT = 6,
  RNET_RB_PHASE_ABORT = 7
};

#define RNET_RB_SEAL_CAPACITY_MAX 128
#define RNET_RB_EVENT_QUEUE 8

typedef struct RNetRb RNetRb;

RNetRb* rnet_rb_create(const RNetRbConfig* config, const RNetRbHostCallbacks* callbacks);
void rnet_rb_destroy(RNetRb* rb);
void rnet_rb_session_reset(RNetRb* rb);

uint32_t rnet_rb_get_phase(const RNetRb* rb);
int rnet_rb_is_active(const RNetRb* rb);
int rnet_rb_is_resimulating(const RNetRb* rb);
int rnet_rb_is_tip_holding(const RNetRb* rb);
uint32_t rnet_rb_get_epoch_id(const RNetRb* rb);
uint32_t rnet_rb_get_mismatch_tick(const RNetRb* rb);
uint32_t rnet_rb_get_load_tick(const RNetRb* rb);
uint32_t rnet_rb_get_target_tick(const RNetRb* rb);
int32_t rnet_rb_get_corrected_slot(const RNetRb* rb);
int rnet_rb_is_from_peer_notify(const RNetRb* rb);
uint8_t rnet_rb_get_corr_flags(const RNetRb* rb);
int rnet_rb_recommend_light_tip(const RNetRb* rb);
uint32_t rnet_rb_get_tip_runway(const RNetRb* rb);
uint32_t rnet_rb_get_tip_seal_slack(const RNetRb* rb);
uint32_t rnet_rb_get_light_tip_max_depth(const RNetRb* rb);
int rnet_rb_is_observer(const RNetRb* rb);
int rnet_rb_inputs_sealed(const RNetRb* rb);
uint32_t rnet_rb_get_seal_span(const RNetRb* rb);
uint32_t rnet_rb_get_seal_base_tick(const RNetRb* rb);
uint32_t rnet_rb_resolved_through(const RNetRb* rb);

int rnet_rb_is_light_tip_candidate_ex(uint32_t first_tick, uint32_t last_tick, uint32_t resolved_through,
                                      uint32_t max_depth);
int rnet_rb_is_light_tip_candidate(uint32_t first_tick, uint32_t last_tick, uint32_t resolved_through);
uint32_t rnet_rb_suggest_target(const RNetRb* rb, uint32_t tick_a, uint32_t tick_b);

void rnet_rb_begin_episode(RNetRb* rb, const RNetRbEpisode* episode);
void rnet_rb_seal_inputs(RNetRb* rb, uint32_t first_tick, uint32_t last_tick);
int rnet_rb_can_extend_target(const RNetRb* rb, uint32_t tick);
int rnet_rb_extend_target(RNetRb* rb, uint32_t tick);
int rnet_rb_resign_slot_range(RNetRb* rb, uint32_t slot, uint32_t first_tick, uint32_t last_tick);
int rnet_rb_apply_peer_seal_rows(RNetRb* rb, uint32_t epoch_id, uint32_t base_tick, uint32_t target_tick,
                                 uint32_t slot, uint32_t first_row, const RbeInputFrame* rows, uint32_t count);
int rnet_rb_export_seal_rows_chunk(const RNetRb* rb, uint32_t slot, uint32_t first_row, uint32_t max_rows,
                                   RbeInputFrame* out_rows, uint32_t* out_count);

uint8_t rnet_rb_get_sealed_frame(const RNetRb* rb, uint32_t slot, uint32_t tick, RbeInputFrame* out);
int rnet_rb_tick_in_sealed_span(const RNetRb* rb, uint32_t tick);
int rnet_rb_seat_row_authoritative(const RNetRb* rb, uint32_t slot, uint32_t tick);
int rnet_rb_peer_seal_rows_complete(const RNetRb* rb, uint32_t slot);
int rnet_rb_all_peer_seal_rows_complete(const RNetRb* rb);

void rnet_rb_set_phase(RNetRb* rb, uint32_t phase);
int rnet_rb_enter_tip_hold(RNetRb* rb);
void rnet_rb_on_post_match(RNetRb* rb);
void rnet_rb_on_post_diverge(RNetRb* rb);
void rnet_rb_commit_promote_sealed(RNetRb* rb);
void rnet_rb_set_peer_convergence(RNetRb* rb, uint32_t tick);
void rnet_rb_demote_resolved_through(RNetRb* rb, uint32_t tick);

int rnet_rb_decide_stick_replace(const RNetRb* rb, const RNetContractInput* stored,
                                 const RNetContractInput* confirmed, int flag);

void rnet_rb_enqueue_event(RNetRb* rb, const RNetRbEvent* event);
int rnet_rb_drain_next_event(RNetRb* rb, RNetRbEvent* out);
int rnet_rb_has_pending_events(const RNetRb* rb);

/* ---- ICE configuration and signalling ----------------------------------------
 * Shared by a session over ICE and the ICE agent (below). The owner carries
 * signals between the two peers (in this program through the lobby server):
 * what an agent emits as a local description or candidate is pushed to the
 * peer's agent as the remote one; end of candidates is pushed as it is. */

/* Copied by the agent at creation; the texts need not outlive the call. A
 * TURN server is used only when turn_host is non-empty and turn_user and
 * turn_pass are both given (an empty text counts as given). */
typedef struct RNetIceConfig {
  const char* stun_host; /* null or empty: no STUN server */
  uint16_t stun_port;    /* 0: 3478 */
  const char* turn_host;
  uint16_t turn_port; /* 0: 3478 */
  const char* turn_user;
  const char* turn_pass;    /* never logged */
  const char* bind_address; /* null or empty: the library's choice */
  uint16_t local_port;      /* 0: any port */
  uint8_t controlling;      /* gather at once instead of after the remote description */
  uint8_t force_relay;      /* relay-only from the start */
} RNetIceConfig;

/* Signal kinds, with the direction they travel. */
enum {
  RNET_SIGNAL_LOCAL_DESCRIPTION = 1,  /* agent to owner, once per gathering */
  RNET_SIGNAL_REMOTE_DESCRIPTION = 2, /* owner to agent */
  RNET_SIGNAL_LOCAL_CANDIDATE = 3,    /* agent to owner: one candidate line */
  RNET_SIGNAL_REMOTE_CANDIDATE = 4,   /* owner to agent */
  RNET_SIGNAL_END_OF_CANDIDATES = 5,  /* both ways, empty text */
  RNET_SIGNAL_GATHER_NOW = 6          /* owner to agent; flag: the new controlling value */
};

typedef struct RNetSignal {
  uint32_t kind; /* RNET_SIGNAL_* */
  uint8_t flag;
  char text[2048]; /* zero-terminated; longer texts are cut */
} RNetSignal;

/* Called only on the owner's thread, from the calls that take the agent
 * (or the session) first; never from the library's thread. */
typedef void (*RNetSignalEmitFn)(const RNetSignal* signal, void* user);

/* ---- Session ----------------------------------------------------------------
 * Two to eight game instances, one player slot each, over one transport: the
 * handshake (HELLO, READY, START), the input exchange with its confirmations
 * and lockstep admission, input-delay changes, state blob transfer and probe,
 * and the rollback and side-channel message queues. No thread of its own:
 * the caller pumps it. Operations ignore a null session. */

typedef struct RNetSession RNetSession;

typedef struct RNetSessionConfig {
  uint8_t player_count;  /* 2..8 */
  uint8_t local_slot;    /* equal to player_count: observer */
  uint8_t wire_slot;     /* byte 10 of outgoing datagrams; 0: the local slot */
  uint8_t input_delay;   /* initial input delay in ticks */
  uint8_t window_margin; /* extra ticks of the input and confirmation windows */
  uint32_t session_id;
  uint32_t protocol_magic;
  uint32_t slot_mask; /* bit i: slot i occupied; 0: the lowest player_count bits */
} RNetSessionConfig;

typedef struct RNetSessionCallbacks {
  /* Required: the local input for a tick. */
  void (*sample_local)(uint32_t tick, RNetInputSample* out, void* user);
  /* Required: every slot's input of an admitted tick. */
  void (*publish)(uint32_t tick, const RNetInputSample* inputs, uint32_t count, void* user);
  /* Optional session clock in ms; null: rnet_os_monotonic_ms. */
  uint64_t (*now_ms)(void* user);
  /* Optional: the ICE agent's signalling output (local description, local
   * candidates, end of candidates) for the owner to carry to the peer. Runs
   * on the session's thread, inside rnet_session_start_ice,
   * rnet_session_push_signal and rnet_session_pump. */
  void (*on_signal)(const RNetSignal* signal, void* user);
  void* user;
} RNetSessionCallbacks;

/* Why the last admission attempt did not admit its tick. */
typedef enum RNetAdmitStall {
  RNET_ADMIT_OK = 0,
  RNET_ADMIT_NOT_RUNNING = 1,
  RNET_ADMIT_STATE_XFER = 2,
  RNET_ADMIT_SIM_MISMATCH = 3,
  RNET_ADMIT_DESYNC = 4,
  RNET_ADMIT_WAIT_LOCAL_INPUT = 5,
  RNET_ADMIT_WAIT_REMOTE_INPUT = 6,
  RNET_ADMIT_WAIT_CONFIRM = 7
} RNetAdmitStall;

typedef struct RNetSessionStats {
  uint32_t sim_tick;
  uint8_t committed_delay;
  uint8_t local_slot;
  uint8_t player_count;
  uint32_t running;
  uint32_t peer_bye;
  uint64_t ms_since_last_valid; /* 0 when nothing arrived yet */
  uint32_t remote_tip;          /* highest valid tick over the occupied remote slots */
  int32_t remote_lead;          /* remote tip minus sim tick; 0 without a remote slot */
  uint32_t stall_reason;        /* RNetAdmitStall */
  uint32_t consecutive_stalls;
  uint32_t admitted_ticks;
  uint32_t stall_episodes;
  uint32_t current_stall_ms;
  uint32_t longest_stall_ms;
  uint32_t desync_detected;
  uint32_t desync_tick;
  uint32_t desync_local_hash;
  uint32_t desync_peer_hash;
  uint32_t ice_state; /* rnet_session_ice_state */
  /* "lan" without an ICE agent; else the selected pair's type ("host",
   * "srflx", "prflx", "relay", "unknown"), "pending" before a pair is
   * selected, "failed" when the agent failed. */
  char path_type[16];
  char local_address[96];  /* ICE: the selected local "address:port", else empty */
  char remote_address[96]; /* ICE: the selected remote "address:port", else empty */
  uint32_t xfer_active; /* a state transfer or probe */
  uint8_t xfer_op;
  uint32_t xfer_sending;
  uint32_t xfer_size;
  uint32_t xfer_bytes; /* acknowledged (sender) or received contiguously (receiver) */
  uint32_t valid_datagrams;
  uint32_t input_bundles_sent;
} RNetSessionStats;

const char* rnet_version_string(void);

/* Null for null arguments, a missing required callback, a player count
 * outside 2..8, a local slot above it, or an observer naming a player's
 * wire slot. */
RNetSession* rnet_session_create(const RNetSessionConfig* config,
                                 const RNetSessionCallbacks* callbacks);
void rnet_session_destroy(RNetSession* session);
/* A LAN socket to a fixed peer ("host:port"), or, with an empty or null
 * peer, one that learns its peer from the first datagram it accepts. Enters
 * the handshake at once. */
int rnet_session_start_lan(RNetSession* session, const char* bind_text, const char* peer_text);
/* A LAN hub relaying between the session's players (the hub is slot 0).
 * Each occupied player slot is bound to the first address that speaks for
 * it; datagrams from any other address, or naming a slot no player holds,
 * are neither relayed nor taken. */
int rnet_session_start_lan_hub(RNetSession* session, const char* bind_text);
/* Over an ICE link to the one peer: replaces any earlier ICE agent, creates
 * one from config, starts gathering (a controlling agent emits its local
 * description through on_signal at once) and waits for the link (the
 * session is not running, and rnet_session_ice_state moves from 0 towards
 * 4). The handshake begins once the agent reports completed (4). The owner
 * carries every signal from on_signal to the peer and hands the peer's to
 * rnet_session_push_signal. While not running, a link that fails, stalls or
 * never carries a datagram is restarted once relay-only through the TURN
 * server (see the RNET_ICE_ variables below): the session waits for the
 * link again and the agent emits a new local description (a non-controlling
 * one after the peer's), and a peer agent with TURN that receives a second
 * description follows into relay-only mode.
 * -1 when the agent cannot be created or gathering cannot start.
 *
 * The relay fallback, tested at every pump while the session has a TURN
 * server, is not running, is not relay-only and has not fallen back yet:
 * it fires when the agent failed; when it is not connected after the stall
 * limit, or after the early limit while every remote candidate seen is a
 * private address; or when it has been connected for the dead limit over a
 * path other than a relay and nothing has arrived. Read at every test:
 *   RNET_ICE_NO_RELAY_FALLBACK  set and not beginning with "0": never
 *   RNET_ICE_RELAY_FALLBACK_MS  stall limit, 2000..60000, default 5000
 *   RNET_ICE_RELAY_PRIVATE_MS   early limit, 1000..30000 and at most the
 *                               stall limit, default 2500
 *   RNET_ICE_RELAY_DEAD_MS      dead limit, 2000..30000, default 6000
 * (a value out of range or empty gives the default). */
int rnet_session_start_ice(RNetSession* session, const RNetIceConfig* config);
/* Hands a signal from the peer to the session's ICE agent; ignored without
 * one. The kinds are RNET_SIGNAL_REMOTE_DESCRIPTION, _REMOTE_CANDIDATE,
 * _END_OF_CANDIDATES and _GATHER_NOW. */
void rnet_session_push_signal(RNetSession* session, const RNetSignal* signal);
/* One service round: the ICE agent (signals, the wait for the link, the
 * relay fallback), receive, handshake, state transfer, input bundle and
 * delay announcements. */
void rnet_session_pump(RNetSession* session);
/* Waits up to ms for a datagram: on a LAN socket 1 when it became readable;
 * over ICE it sleeps ms and returns 0. */
int rnet_session_wait_recv(RNetSession* session, int ms);
/* BYE three times; -1 without a transport. */
int rnet_session_send_bye(RNetSession* session);
/* 1 once the peer said BYE, or, after a datagram arrived (or liveness was
 * touched), after timeout_ms of silence; a peer that never answered counts
 * as lost after max(90 s, 60 x timeout_ms) from creation, except while an
 * ICE link is still awaited. 0 for timeout 0. */
int rnet_session_peer_disconnected(RNetSession* session, uint32_t timeout_ms);
void rnet_session_touch_peer_liveness(RNetSession* session);
/* The ICE agent's state: 0 idle, 1 gathering, 2 connecting, 3 connected,
 * 4 completed, 5 failed (rnet_ice_state_name); 0 without an agent. */
int rnet_session_ice_state(const RNetSession* session);
int rnet_session_is_running(const RNetSession* session);
uint32_t rnet_session_sim_tick(const RNetSession* session);
int rnet_session_local_slot(const RNetSession* session); /* -1 for null */
int rnet_session_is_observer(const RNetSession* session);
/* Fills *stats (all zero first); a null session only clears it. */
void rnet_session_get_stats(const RNetSession* session, RNetSessionStats* stats);

/* Input exchange and admission. */
int rnet_session_try_admit(RNetSession* session, uint32_t tick);
/* For a side that stopped admitting while its peer may still need its last
   ticks (a load barrier): the input bundle and the confirmations around the
   sim tick go out as an admission attempt would send them (each confirmation
   again once 4 ms old, missing ones prepared); nothing is sampled or
   published. */
void rnet_session_keep_confirming(RNetSession* session);
const char* rnet_admit_stall_name(uint32_t reason);
int rnet_session_input_desync(const RNetSession* session, uint32_t* tick, uint32_t* local_hash,
                              uint32_t* peer_hash);
void rnet_session_advance(RNetSession* session);
void rnet_session_set_sim_tick(RNetSession* session, uint32_t tick);
void rnet_session_hard_resync(RNetSession* session);
void rnet_session_set_input_send_suppress(RNetSession* session, int on);
int rnet_session_prime_delay_inputs(RNetSession* session, const void* payload, uint32_t length);
int rnet_session_prepare_local_tip(RNetSession* session, uint32_t tick);
int rnet_session_peek_input(const RNetSession* session, int slot, uint32_t tick,
                            RNetInputSample* out);
int rnet_session_peek_remote_input(const RNetSession* session, int slot, uint32_t tick,
                                   RNetInputSample* out);
/* Ms since that remote input first arrived; 0xFFFFFFFF when none is known. */
uint32_t rnet_session_remote_arrival_age_ms(const RNetSession* session, int slot, uint32_t tick);
void rnet_session_clear_remote_inputs(RNetSession* session);

/* Input-delay negotiation: the delay in force, and a change (clamped to
 * 2..20) that both sides apply at one tick ahead. Only the host (slot 0)
 * proposes changes. */
uint8_t rnet_session_committed_delay(const RNetSession* session);
int rnet_session_request_delay_change(RNetSession* session, int delay);

/* State blob transfer (up to 8 MiB) and probe. The host sends ops 0..4, a
 * guest op 5. The ready buffer stays the session's until finish. On a LAN
 * the sender keeps up to 256 KiB in flight; over ICE its window starts from
 * what the session's last transfers sustained (32 KiB to 256 KiB), grows with
 * every advancing acknowledgement and halves at every retransmission. The
 * sender's progress lines on the error stream end in " (ice)" over ICE. */
#define RNET_STATE_BLOB_MAX 8388608u
int rnet_session_state_begin(RNetSession* session, uint8_t op, uint8_t arg, const void* data,
                             uint32_t size);
int rnet_session_state_take_ready(RNetSession* session, uint8_t* op, uint8_t* arg,
                                  const uint8_t** data, uint32_t* size);
void rnet_session_state_finish(RNetSession* session, int hard_resync);
int rnet_session_state_busy(const RNetSession* session);
int rnet_session_state_probe(RNetSession* session, uint8_t op, uint8_t arg, uint32_t size,
                             uint32_t checksum);
int rnet_session_state_probe_take_reply(RNetSession* session, uint32_t* have);
int rnet_session_state_probe_pending(const RNetSession* session, uint8_t* op, uint8_t* arg,
                                     uint32_t* size, uint32_t* checksum);
int rnet_session_state_probe_reply(RNetSession* session, int have);
void rnet_session_state_probe_finish(RNetSession* session);

/* Rollback control and side-channel messages: sends return 0 once handed to
 * the transport (-1 outside the running phase); takes pop the oldest entry
 * (1) or find none (0). */
int rnet_session_send_rb_sync(RNetSession* session, uint32_t epoch, uint32_t mismatch_tick,
                              uint32_t third_tick, uint32_t fourth_tick, uint8_t slot,
                              uint8_t kind, uint8_t flags);
int rnet_session_take_rb_sync(RNetSession* session, uint32_t* epoch, uint32_t* mismatch_tick,
                              uint32_t* third_tick, uint32_t* fourth_tick, uint8_t* slot,
                              uint8_t* kind, uint8_t* flags);
int rnet_session_send_rb_seal_rows(RNetSession* session, uint32_t epoch, uint32_t seal_base_tick,
                                   uint32_t target_tick, uint8_t slot, uint32_t first_row_index,
                                   const RbeInputFrame* frames, uint32_t count);
int rnet_session_take_rb_seal_rows(RNetSession* session, uint32_t* epoch,
                                   uint32_t* seal_base_tick, uint32_t* target_tick,
                                   uint8_t* slot, uint32_t* first_row_index,
                                   RbeInputFrame* frames, uint32_t* count);
int rnet_session_send_rb_baseline(RNetSession* session, uint32_t epoch, uint32_t load_tick,
                                  uint32_t baseline_digest, uint32_t ready_flag,
                                  uint32_t second_digest, uint32_t third_digest);
int rnet_session_take_rb_baseline(RNetSession* session, uint32_t* epoch, uint32_t* load_tick,
                                  uint32_t* baseline_digest, uint32_t* ready_flag,
                                  uint32_t* second_digest, uint32_t* third_digest);
int rnet_session_send_rb_post(RNetSession* session, uint32_t epoch, uint32_t target_tick,
                              uint32_t first_digest, uint32_t second_digest, int match);
int rnet_session_take_rb_post(RNetSession* session, uint32_t* epoch, uint32_t* target_tick,
                              uint32_t* first_digest, uint32_t* second_digest, uint8_t* match);
int rnet_session_send_rb_frame_commit(RNetSession* session, uint32_t tick, uint32_t digest);
int rnet_session_take_rb_frame_commit(RNetSession* session, uint32_t* tick, uint32_t* digest);
int rnet_session_send_rb_resolved(RNetSession* session, uint32_t tick);
int rnet_session_take_rb_resolved(RNetSession* session, uint32_t* tick);
/* -1: accept state and rollback messages from any sender. */
void rnet_session_set_rb_peer_slot(RNetSession* session, int slot);
int rnet_session_send_sio_multi_xfer(RNetSession* session, uint8_t v8, uint32_t v32,
                                     uint16_t v16a, uint16_t v16b);
int rnet_session_poll_sio_multi_xfer(RNetSession* session, uint8_t* v8, uint32_t* v32,
                                     uint16_t* v16a, uint16_t* v16b);
int rnet_session_send_modset(RNetSession* session, const char* text);
int rnet_session_take_modset(RNetSession* session, char* buf, size_t cap);
int rnet_session_send_modset_ack(RNetSession* session, uint8_t code, const char* text);
int rnet_session_take_modset_ack(RNetSession* session, uint8_t* code, char* buf, size_t cap);

/* ---- Rollback engine: admission scheduler ----------------------------------
 * Decides, per admission attempt of a rollback session, whether to hold a
 * tick (time-sync pacing, vetoes), whether to wait for or invent a missing
 * remote input, and when the host asks the session for another input delay.
 * One module of process-wide state; single-threaded. */

typedef struct RbeSchedBinding {
  RNetSession** session_ref; /* read at every use; empty: no session */
  int32_t* delay_ref;        /* the caller's D, written by the delay sync */
  int32_t* prediction_ref;   /* P */
  int32_t* local_slot_ref;   /* slot 0 is the host */
  uint32_t relayed;          /* raises the automatic-delay floor from 5 to 6 */
  int32_t* rollback_floor_ref;
  void* user;
  uint32_t (*now_ms)(void* user);
  uint32_t (*rtt_ms)(void* user);
  int (*episode_active)(void* user);
  int (*tip_holding)(void* user);
  int (*lockstep_no_invent)(void* user);
  const char* (*lockstep_stall_tag)(void* user);
  int (*media_active)(void* user);
  int (*desync_hold)(void* user);
  int (*pre_admit_hold)(void* user, uint32_t sim_tick, uint32_t wire_tick, const char** out_text);
  uint32_t (*episode_count)(void* user);
  uint64_t (*replay_ticks_total)(void* user);
} RbeSchedBinding;

void rbe_sched_bind(const RbeSchedBinding* binding);
void rbe_sched_reset_session(void);
int rbe_sched_real_delay_enabled(void);
uint32_t rbe_sched_wire_for_sim(uint32_t sim_tick);
void rbe_sched_sync_delay_from_session(void);
/* 1: hold admission for now. */
int rbe_sched_pre_admit(uint32_t sim_tick, uint32_t wire_tick, const RNetSessionStats* stats);
/* 1: stall this attempt; 0: invent the slot's input (hold the last frame). */
int rbe_sched_on_remote_miss(int slot, uint32_t sim_tick, uint32_t wire_tick,
                             const RNetSessionStats* stats, uint32_t cap, const char** out_reason);
void rbe_sched_note_remote_hit(void);
void rbe_sched_post_admit(int invented);
void rbe_sched_note_mispredict(uint32_t age);
void rbe_sched_note_episode_boundary(void);
void rbe_sched_timesync_on_episode_boundary(void);
void rbe_sched_arm_absurd_invent_catchup(void);
void rbe_sched_set_admit_stall(const char* text);
void rbe_sched_clear_admit_stall(void);
const char* rbe_sched_admit_stall_tag(void);
int64_t rbe_mono_ms(void);


/* ---- NAT and LAN tools -----------------------------------------------------
 * ICE agent over libnice, STUN Binding client, the ICE latency link, local
 * IPv4 candidates and UDP ports, the LAN room beacon and the UDP latency
 * probe. */

typedef struct RNetIceAgent RNetIceAgent;

RNetIceAgent* rnet_ice_agent_create(const RNetIceConfig* config, RNetSignalEmitFn emit, void* user);
void rnet_ice_agent_destroy(RNetIceAgent* agent);
int rnet_ice_agent_start_gathering(RNetIceAgent* agent);
void rnet_ice_agent_push_signal(RNetIceAgent* agent, const RNetSignal* signal);
void rnet_ice_agent_poll(RNetIceAgent* agent);
int rnet_ice_agent_send(RNetIceAgent* agent, const void* data, size_t length);
int rnet_ice_agent_recv(RNetIceAgent* agent, void* buf, size_t cap, size_t* out_length);
int rnet_ice_agent_state(RNetIceAgent* agent);
int rnet_ice_agent_selected_info(RNetIceAgent* agent, char* type, size_t type_cap, char* local,
                                 size_t local_cap, char* remote, size_t remote_cap);
int rnet_ice_agent_has_turn(RNetIceAgent* agent);
int rnet_ice_agent_is_force_relay(RNetIceAgent* agent);
int rnet_ice_agent_relay_fallback_done(RNetIceAgent* agent);
int rnet_ice_agent_remote_only_private(RNetIceAgent* agent);
void rnet_ice_agent_mark_relay_fallback_done(RNetIceAgent* agent);
int rnet_ice_agent_restart_force_relay(RNetIceAgent* agent);
const char* rnet_ice_state_name(int state);

/* STUN Binding client. */
typedef struct RNetExternalIpv4Config {
  const char* server_host; /* null or empty: the default server */
  uint16_t server_port;    /* 0: 19302 */
  int32_t timeout_ms;      /* 0 or below: 750; above 1000: 1000 */
} RNetExternalIpv4Config;

/* The default public STUN server (a setting): "host" (port 19302) or
 * "host:port"; null or empty restores the built-in one. Set it before
 * requests start. The getter writes the host and returns the port. */
void rnet_stun_set_default_server(const char* host);
uint16_t rnet_stun_default_server(char* out, size_t cap);
/* The default server and its port, 750 ms. A config that keeps this
 * server_host names the default server as it is when a request is made. */
void rnet_external_ipv4_config_init(RNetExternalIpv4Config* config);
int rnet_external_ipv4_discover(const RNetExternalIpv4Config* config, char* out, size_t cap);
int rnet_external_udp_endpoint_discover(const RNetExternalIpv4Config* config,
                                        const char* local_endpoint, char* out, size_t cap);
int rnet_stun_parse_binding_response_ex(const void* data, size_t length, const uint8_t txid[12],
                                        uint32_t* out_addr, uint16_t* out_port);
int rnet_stun_parse_binding_response(const void* data, size_t length, const uint8_t txid[12],
                                     uint32_t* out_addr);

/* ICE latency link. */
typedef struct RNetIceRtt RNetIceRtt;
int rnet_ice_rtt_open(RNetIceRtt** out, const RNetIceConfig* config, RNetSignalEmitFn emit,
                      void* user);
void rnet_ice_rtt_close(RNetIceRtt** link);
void rnet_ice_rtt_push_signal(RNetIceRtt* link, const RNetSignal* signal);
void rnet_ice_rtt_pump(RNetIceRtt* link);
int rnet_ice_rtt_state(RNetIceRtt* link);
int rnet_ice_rtt_ms(RNetIceRtt* link);
void rnet_ice_rtt_selected_path(RNetIceRtt* link, char* out, size_t cap);

/* Local IPv4 candidates and UDP ports. */
typedef struct RNetIpv4Candidate {
  char address[16];
  char name[128];
} RNetIpv4Candidate;

typedef struct RNetIpv4RawEntry {
  uint32_t addr; /* host order: the first octet is the most significant byte */
  char name[128];
} RNetIpv4RawEntry;

int rnet_ipv4_enumerate(RNetIpv4Candidate* entries, size_t capacity);
int rnet_ipv4_normalize_candidates(const RNetIpv4RawEntry* raw, size_t count, uint32_t preferred,
                                   RNetIpv4Candidate* entries, size_t capacity);
int rnet_udp_port_available(int port);
int rnet_udp_find_free_port(int start, int tries);
int rnet_endpoint_set_port(char* text, size_t capacity, int port);

/* LAN room beacon ("RNETBC1"). */
typedef struct RNetLanRoom {
  char name[40];
  char endpoint[64];
  char text1[64];
  char text2[32];
  char text3[64];
  int32_t password;
  int32_t players;
  int32_t max;
  int32_t started;
} RNetLanRoom;

typedef struct RNetLanBeacon RNetLanBeacon;
#define RNET_LAN_BEACON_PORT 48777

int rnet_lan_beacon_publish_open(RNetLanBeacon** out, int port);
int rnet_lan_beacon_listen_open(RNetLanBeacon** out, int port);
void rnet_lan_beacon_close(RNetLanBeacon** beacon);
int rnet_lan_beacon_publish_set(RNetLanBeacon* b, const char* name, const char* endpoint,
                                const char* text1);
int rnet_lan_beacon_publish_set_room(RNetLanBeacon* b, const RNetLanRoom* room);
int rnet_lan_beacon_publish_tick(RNetLanBeacon* b);
int rnet_lan_beacon_format_announce(const RNetLanRoom* room, char* out, size_t cap);
int rnet_lan_beacon_listen_inject(RNetLanBeacon* b, const void* data, size_t length);
int rnet_lan_beacon_listen_pump(RNetLanBeacon* b);
int rnet_lan_beacon_lookup(RNetLanBeacon* b, const char* name, char* out, size_t cap);
int rnet_lan_beacon_count(RNetLanBeacon* b);
int rnet_lan_beacon_get(RNetLanBeacon* b, int index, RNetLanRoom* out);

/* UDP latency probe ("RNETDJ1"). */
typedef struct RNetRttProbe RNetRttProbe;
int rnet_rtt_probe_open(RNetRttProbe** out, const char* local_endpoint);
void rnet_rtt_probe_close(RNetRttProbe** probe);
int rnet_rtt_probe_set_peer(RNetRttProbe* probe, const char* peer);
int rnet_rtt_probe_peer_known(RNetRttProbe* probe);
int rnet_rtt_probe_ping_ts(RNetRttProbe* probe, uint64_t* out_ts);
int rnet_rtt_probe_ping(RNetRttProbe* probe);
int rnet_rtt_probe_pump_ex(RNetRttProbe* probe, int* out_rtt_ms, uint64_t* out_echo_ts);
/* As pump_ex, with the PONG's sender as "a.b.c.d:port" (may be null). */
int rnet_rtt_probe_pump_from(RNetRttProbe* probe, int* out_rtt_ms, uint64_t* out_echo_ts, char* out_from,
                             size_t from_cap);
int rnet_rtt_probe_pump(RNetRttProbe* probe, int* out_rtt_ms);
int rnet_rtt_probe_once(const char* peer, int timeout_ms, int* out_rtt_ms);

/* ---- SHA-1 -------------------------------------------------------------------
 * SHA-1 (FIPS 180-4) of len bytes (data may be null when len is 0); the
 * digest in big-endian byte order. */
void rnet_sha1(const void* data, size_t len, uint8_t out[20]);

/* ---- WebSocket text frames (RFC 6455) -----------------------------------------
 * The framing the online lobby client speaks over its own TCP socket: one
 * final text frame per message, masked by a client; the upgrade's key and
 * accept values. */

#define RNET_WS_KEY_SIZE 25    /* 24 base64 characters and a NUL */
#define RNET_WS_ACCEPT_SIZE 29 /* 28 base64 characters and a NUL */
#define RNET_WS_TEXT_MAX 65535 /* longest text one frame of ours carries */

/* The upgrade's Sec-WebSocket-Accept value for key: base64 of the SHA-1 of
 * the key followed by the RFC's GUID. 0, or -1 when an argument is null or
 * key and GUID together exceed 127 characters. */
int rnet_ws_accept_key(const char* key, char out[RNET_WS_ACCEPT_SIZE]);
/* A fresh Sec-WebSocket-Key: 16 bytes of the system's cryptographic random
 * source, base64-encoded. 0, or -1 when no random bytes could be had. */
int rnet_ws_make_key(char out[RNET_WS_KEY_SIZE]);
/* Writes text as one final text frame, masked with a fresh random key when
 * mask is set. 0 when the whole frame was sent; -1 when it was not written
 * (null or too long a text, no random key, no memory, or a send error before
 * any byte went out); -2 when a send error cut the frame after part of it
 * went out: the stream can no longer be read and must be closed. */
int rnet_ws_write_text(RNetSocket sock, const char* text, int mask);
/* Reads one frame from a blocking socket into buf (NUL-terminated): the
 * payload length of a text frame; 0 when nothing is waiting (would-block)
 * or the frame was a ping (read and dropped, no pong); -1 on a close frame
 * or end of stream (both set *closed when given), another opcode, a 64-bit
 * length, a payload of capacity or more, or a receive error. */
int rnet_ws_read_text(RNetSocket sock, char* buf, size_t cap, int* closed);

#ifdef __cplusplus
}
#endif

#endif

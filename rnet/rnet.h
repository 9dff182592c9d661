/* The netplay library: the checksummed datagram protocol, the thin layer over
 * the operating system it runs on, the transports that carry datagrams (one
 * known peer, a learned peer, a hub of up to eight members, or an ICE link),
 * the per-slot input rings and the receive-side link simulator.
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
  int peer_known; /* hub: at least one member is known */
  int pending_valid;
  int learn_peer;
  int hub;
  /* Hub mode: only datagrams that decode with this magic and session id are
   * registered, forwarded or returned. */
  uint32_t hub_magic;
  uint32_t hub_session_id;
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
 * hub itself is slot 0). Members register by a datagram that decodes with
 * magic and session_id; a registered slot stays with its endpoint. */
int rnet_transport_start_lan_hub(RNetTransport* t, const char* bind_text, uint32_t magic,
                                 uint32_t session_id);
/* ICE mode through the given bridges; ctx is their first argument. */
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

#ifdef __cplusplus
}
#endif

#endif

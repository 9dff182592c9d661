// Transports: how a session's datagrams travel. A LAN UDP socket to one
// known peer, a LAN socket that learns its peer from the first datagram the
// session accepts, a LAN hub that relays between the session's players
// indexed by wire slot, or an ICE link through the session's bridges. Received
// datagrams pass through the link simulator when the environment engages one.
#include <cstring>

#include "rnet/rnet.h"

namespace {

constexpr int kRecvBufferBytes = 262144;
constexpr size_t kHostTextMax = 256;
// A flood of datagrams that are dropped here must not keep one receive call
// spinning; the rest wait for the next call.
constexpr int kMaxReadsPerCall = 256;
// The hub's own wire slot; members are slots 1 to 7.
constexpr int kHubSlot = 0;

bool same_endpoint(const RNetEndpoint& a, const RNetEndpoint& b) {
  return a.family == b.family && a.port_be == b.port_be && a.addr_be == b.addr_be;
}

int parse_and_resolve(const char* text, RNetEndpoint* out, uint16_t* port_out) {
  char host[kHostTextMax];
  uint16_t port = 0;
  if (rnet_os_parse_hostport(text, host, sizeof host, &port) != 0) return -1;
  if (rnet_os_resolve_sockaddr(host, port, out) != 0) return -1;
  if (port_out) *port_out = port;
  return 0;
}

int lan_bind_socket(RNetTransport* t, const char* bind_text) {
  rnet_transport_shutdown(t);
  if (rnet_os_startup() != 0) return -1;
  RNetEndpoint local;
  if (!bind_text || parse_and_resolve(bind_text, &local, nullptr) != 0) return -1;
  RNetSocket s = rnet_os_socket_create_dgram();
  if (!rnet_os_socket_valid(s)) return -1;
  rnet_os_setsockopt_recvbuf(s, kRecvBufferBytes);
  if (rnet_os_bind_reusable(s, &local) != 0 || rnet_os_set_nonblocking(s) != 0) {
    rnet_os_socket_destroy(&s);
    return -1;
  }
  t->socket = s;
  t->mode = RNET_TRANSPORT_UDP;
  return 0;
}

int member_slot_of(const RNetTransport* t, const RNetEndpoint& src) {
  for (int i = kHubSlot + 1; i < RNET_MAX_SLOTS; i++)
    if (t->member_known[i] && same_endpoint(t->member[i], src)) return i;
  return -1;
}

// The hub's view of one received datagram: false when it is to be dropped.
// Only a datagram of this session registers its sender, only for a slot one
// of the session's players holds, and a registered slot stays bound to its
// endpoint, so no packet can take over a player's slot, claim a slot nobody
// plays, or make the hub relay foreign bytes. Slot 0 is the hub's own and
// never registers. A datagram from an address that is no member (after this
// datagram's registration) is neither relayed nor returned: a stranger can
// neither receive the session's traffic nor speak to its players.
bool hub_admit(RNetTransport* t, const uint8_t* data, int n, const RNetEndpoint& src) {
  RNetMessage msg;
  if (rnet_proto_decode(data, (size_t)n, t->hub_magic, &msg) != 0) return false;
  if (msg.session_id != t->hub_session_id) return false;
  int src_slot = member_slot_of(t, src);
  if (msg.type != RNET_MSG_START && msg.type != RNET_MSG_DELAY_SYNC) {
    const int slot = msg.wire_slot;
    if (slot == kHubSlot || slot >= RNET_MAX_SLOTS || !((t->hub_slots >> slot) & 1u)) return false;
    if (t->member_known[slot] && !same_endpoint(t->member[slot], src)) return false;
    if (src_slot >= 0 && src_slot != slot) return false;
    if (!t->member_known[slot]) {
      t->member[slot] = src;
      t->member_known[slot] = 1;
    }
    t->peer_known = 1;
    src_slot = slot;
  }
  if (src_slot < 0) return false;
  for (int i = kHubSlot + 1; i < RNET_MAX_SLOTS; i++) {
    if (t->member_known[i] && i != src_slot && !same_endpoint(t->member[i], src))
      rnet_os_sendto(t->socket, data, (size_t)n, &t->member[i]);
  }
  return true;
}

// One datagram from the socket or the ICE link, without the simulator.
int transport_recv_raw(RNetTransport* t, void* buf, size_t cap, RNetEndpoint* src,
                       int* src_valid) {
  *src_valid = 0;
  if (t->mode == RNET_TRANSPORT_ICE) {
    if (!t->ice_recv) return 0;
    size_t len = 0;
    if (t->ice_recv(t->ice_ctx, buf, cap, &len) != 0 || len == 0) return 0;
    return (int)(len > cap ? cap : len);
  }
  if (t->mode != RNET_TRANSPORT_UDP) return 0;
  for (int reads = 0; reads < kMaxReadsPerCall; reads++) {
    int would_block = 0;
    int n = rnet_os_recvfrom(t->socket, buf, cap, src, &would_block);
    if (n < 0) return would_block ? 0 : -1;
    if (n == 0) continue;  // an empty datagram carries nothing
    if ((size_t)n > cap) n = (int)cap;
    if (t->hub) {
      if (!hub_admit(t, static_cast<const uint8_t*>(buf), n, *src)) continue;
    } else if (t->peer_known && !same_endpoint(*src, t->peer)) {
      continue;
    }
    *src_valid = 1;
    return n;
  }
  return 0;
}

void note_source(RNetTransport* t, const RNetEndpoint& src, int src_valid) {
  if (src_valid && !t->hub && t->learn_peer && !t->peer_known) {
    t->pending = src;
    t->pending_valid = 1;
  }
}

}  // namespace

extern "C" void rnet_transport_init(RNetTransport* t) {
  if (!t) return;
  std::memset(t, 0, sizeof *t);
  t->socket = RNET_SOCKET_INVALID;
}

extern "C" void rnet_transport_shutdown(RNetTransport* t) {
  if (!t) return;
  if (t->mode == RNET_TRANSPORT_UDP) rnet_os_socket_destroy(&t->socket);
  RNetNetsim* sim = t->sim;
  rnet_transport_init(t);
  rnet_netsim_destroy(sim);
}

extern "C" int rnet_transport_start_lan(RNetTransport* t, const char* bind_text,
                                        const char* peer_text) {
  if (!t) return -1;
  if (lan_bind_socket(t, bind_text) != 0) return -1;
  if (peer_text && peer_text[0]) {
    uint16_t port = 0;
    if (parse_and_resolve(peer_text, &t->peer, &port) != 0 || port == 0) {
      rnet_transport_shutdown(t);
      return -1;
    }
    t->peer_known = 1;
  } else {
    t->learn_peer = 1;
  }
  return 0;
}

extern "C" int rnet_transport_start_lan_hub(RNetTransport* t, const char* bind_text,
                                            uint32_t magic, uint32_t session_id,
                                            uint32_t member_slots) {
  if (!t) return -1;
  if (lan_bind_socket(t, bind_text) != 0) return -1;
  t->hub = 1;
  t->hub_magic = magic;
  t->hub_session_id = session_id;
  t->hub_slots = member_slots & ~(1u << kHubSlot) & ((1u << RNET_MAX_SLOTS) - 1u);
  return 0;
}

extern "C" int rnet_transport_start_ice(RNetTransport* t, RNetIceSendFn send, RNetIceRecvFn recv,
                                        void* ctx) {
  if (!t || !send || !recv) return -1;
  rnet_transport_shutdown(t);
  t->mode = RNET_TRANSPORT_ICE;
  t->ice_send = send;
  t->ice_recv = recv;
  t->ice_ctx = ctx;
  t->peer_known = 1;  // the link's far end is the one peer
  return 0;
}

extern "C" int rnet_transport_send(RNetTransport* t, const void* data, size_t length) {
  if (!t || !data || length == 0) return -1;
  if (t->mode == RNET_TRANSPORT_ICE) return t->ice_send ? t->ice_send(t->ice_ctx, data, length) : -1;
  if (t->mode != RNET_TRANSPORT_UDP) return -1;
  if (!t->hub) return t->peer_known ? rnet_os_sendto(t->socket, data, length, &t->peer) : -1;
  int last = 0;
  for (int i = kHubSlot + 1; i < RNET_MAX_SLOTS; i++) {
    if (!t->member_known[i]) continue;
    int n = rnet_os_sendto(t->socket, data, length, &t->member[i]);
    if (n > 0) last = n;
  }
  return last;
}

extern "C" int rnet_transport_recv(RNetTransport* t, void* buf, size_t cap) {
  if (!t || !buf || cap == 0) return -1;
  if (!t->sim_created) {
    t->sim = rnet_netsim_create();
    t->sim_created = 1;
  }
  RNetEndpoint src;
  std::memset(&src, 0, sizeof src);
  int src_valid = 0;
  if (!t->sim) {
    int n = transport_recv_raw(t, buf, cap, &src, &src_valid);
    if (n > 0) note_source(t, src, src_valid);
    return n;
  }
  rnet_netsim_heartbeat(t->sim);
  uint8_t scratch[RNET_DATAGRAM_MAX];
  bool failed = false;
  for (int reads = 0; reads < kMaxReadsPerCall; reads++) {
    int n = transport_recv_raw(t, scratch, sizeof scratch, &src, &src_valid);
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    if (rnet_netsim_hold(t->sim, scratch, (size_t)n, src_valid ? &src : nullptr)) continue;
    if ((size_t)n <= cap) {
      std::memcpy(buf, scratch, (size_t)n);
      note_source(t, src, src_valid);
      return n;
    }
    break;  // too big for the caller: lost; a held one may still be due
  }
  int n = rnet_netsim_due(t->sim, buf, cap, &src);
  if (n > 0) {
    note_source(t, src, src.family != 0);
    return n;
  }
  return failed ? -1 : 0;
}

extern "C" void rnet_transport_accept_pending_peer(RNetTransport* t) {
  if (!t || t->hub || !t->learn_peer || t->peer_known || !t->pending_valid) return;
  t->peer = t->pending;
  t->peer_known = 1;
  t->pending_valid = 0;
}

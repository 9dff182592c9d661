// ICE agent: one libnice agent (gathering, STUN, TURN relay, connectivity
// checks) for a netplay session or a lobby latency link, with signalling
// through the owner (RNetSignal), a relay-only mode, the relay fallback, and
// bounded queues that the agent's GLib thread fills under the agent's lock.
// The owner's thread alone calls the emit callback.
//
// [SECTION] state and helpers
// [SECTION] library callbacks (GLib thread)
// [SECTION] library agent set-up
// [SECTION] public interface
#include <glib.h>
#include <nice/agent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/log.h"
#include "rnet/rnet.h"
#include "rnet/rnet_ice_internal.h"

// ---- [SECTION] state and helpers -------------------------------------------

namespace {

constexpr int kRecvSlots = 64;
// Larger datagrams are dropped on receipt, not cut.
constexpr size_t kRecvPayload = 2048;
constexpr int kCandSlots = 32;
// Room for 279 characters and the terminator.
constexpr size_t kCandChars = 280;
constexpr size_t kDescriptionCap = 4096;
// Used for STUN and TURN alike when the configured port is 0.
constexpr uint16_t kDefaultServerPort = 3478;
// Limits on what a peer's signals may hand to the library: a candidate line
// no longer than our own, as many remote candidates per library agent as our
// local queue holds, and at most one peer-driven restart every 2 s.
constexpr size_t kRemoteCandidateMax = 279;
constexpr int kRemoteCandidatesPerAgent = 32;
constexpr uint64_t kPeerRestartMinIntervalMs = 2000;

struct RecvSlot {
  uint8_t data[kRecvPayload];
  uint64_t length;
};

}  // namespace

// Shared between the owner's thread, which makes the public calls, and the GLib thread, which runs
// the library callbacks. What both sides touch while the thread runs goes under lock; the
// remaining fields belong to the owner, apart from selection_logged, which the state callback sets
// and the owner resets once the thread has been joined.
struct RNetIceAgent {
  // Library agent and the thread that runs its main context.
  NiceAgent* nice;
  // A context of its own, so library events are dispatched on this agent's thread and not in some
  // other main loop.
  GMainContext* context;
  GMainLoop* loop;
  GThread* thread;
  guint stream_id;

  std::mutex lock;  // guards state, both rings and gathering_done
  // 0 to 5, the index used by rnet_ice_state_name; 3 and 4 are the states in which sending is
  // allowed.
  int state;
  RecvSlot recv_ring[kRecvSlots];
  // head is the oldest packet and tail the next slot to write. They are equal both when the ring
  // is empty and when it is full, so count tells the two apart.
  int recv_head, recv_tail, recv_count;
  char cand_queue[kCandSlots][kCandChars];
  int cand_head, cand_tail, cand_count;
  int gathering_done;

  RNetSignalEmitFn emit;
  void* user;

  // gathering_pending records that gathering was requested but waits for the remote description.
  // These four flags describe the current library agent and are cleared when it is replaced.
  int remote_applied, gathered, gathering_pending, selection_logged;
  // force_relay may be raised during the agent's life and is not lowered again. fallback_done
  // limits the automatic relay restart to one.
  int controlling, force_relay, fallback_done, has_turn;

  char stun_host[128];
  uint16_t stun_port;
  char turn_host[128];
  uint16_t turn_port;
  char turn_user[192];
  char turn_pass[128];  // kept only for the library; never logged
  char bind_address[64];
  uint16_t local_port;

  // Count trickled candidates for the current library agent, and those among them with a public
  // IPv4 address.
  uint32_t remote_candidates, remote_public;
  // 0 until a peer restart is accepted. It must survive the replacement of the library agent, or
  // the throttle would forget the restart it has just allowed.
  uint64_t last_peer_restart_ms;
};

namespace {

// Copies at most max_chars characters and ends dst with a zero. A null source gives an empty
// string; dst_size must be at least 1.
void copy_cut(char* dst, size_t dst_size, const char* src, size_t max_chars) {
  size_t n = 0;
  if (src)
    while (n < max_chars && n + 1 < dst_size && src[n]) ++n;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Writing through a volatile pointer keeps the compiler from removing the clearing as a dead store
// just before the memory is freed.
void wipe(char* p, size_t n) {
  volatile char* v = p;
  while (n--) *v++ = 0;
}

bool has_relay_marker(const char* text) { return text && std::strstr(text, " typ relay") != nullptr; }

// Reads the type from the candidate text; empty or unrecognised text gives "unknown", so callers
// can compare the result without a null check.
const char* side_type(const char* text) {
  if (!text || !text[0]) return "unknown";
  if (std::strstr(text, " typ relay")) return "relay";
  if (std::strstr(text, " typ srflx")) return "srflx";
  if (std::strstr(text, " typ prflx")) return "prflx";
  if (std::strstr(text, " typ host")) return "host";
  return "unknown";
}

const char* or_none(const char* s) { return s && s[0] ? s : "(none)"; }

// Counts a remote candidate and whether its address is a public IPv4 one.
void classify_remote_candidate(RNetIceAgent* a, const char* text) {
  // Counted before parsing, so a candidate with an IPv6 address or a host name raises this count
  // but not remote_public.
  a->remote_candidates++;
  const char* p = text;
  if (std::strncmp(p, "a=", 2) == 0) p += 2;
  if (std::strncmp(p, "candidate:", 10) == 0) p += 10;
  char token[128] = {};
  int index = 0;
  while (*p && index < 5) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && n < 127) ++n;
    ++index;
    if (index == 5) {
      std::memcpy(token, p, n);
      token[n] = 0;
    }
    p += n;
  }
  if (index < 5) return;
  unsigned o[4];
  int consumed = 0;
  if (std::sscanf(token, "%3u.%3u.%3u.%3u%n", &o[0], &o[1], &o[2], &o[3], &consumed) != 4 ||
      (size_t)consumed != std::strlen(token) || token[0] < '0' || token[0] > '9')
    return;
  for (unsigned v : o)
    if (v > 255) return;
  // sscanf accepts a sign before a number, so "1.+2.3.4" gets this far and is refused here.
  for (const char* c = token; *c; ++c)
    if (*c != '.' && (*c < '0' || *c > '9')) return;
  const bool priv = o[0] == 10 || o[0] == 127 || (o[0] == 169 && o[1] == 254) ||
                    (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
  if (!priv) a->remote_public++;
}

// Counts occurrences of "candidate:" anywhere in the text, not lines, so several on one line are
// counted too.
int count_candidate_lines(const char* text) {
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "candidate:")) != nullptr; p += 10) ++n;
  return n;
}

void emit_signal(RNetIceAgent* a, uint32_t kind, const char* text) {
  if (!a->emit) return;
  // One buffer per thread, reused by the next signal, so the callback must copy whatever it wants
  // to keep.
  static thread_local RNetSignal sig;
  std::memset(&sig, 0, sizeof sig);
  sig.kind = kind;
  copy_cut(sig.text, sizeof sig.text, text, sizeof sig.text - 1);
  a->emit(&sig, a->user);
}

// Candidate text in the library's SDP form ("a=candidate:... typ X ...").
bool candidate_text(RNetIceAgent* a, NiceCandidate* c, char* out, size_t cap) {
  // Emptied first, so callers that ignore the result still read a valid string.
  out[0] = 0;
  if (!c) return false;
  gchar* s = nice_agent_generate_local_candidate_sdp(a->nice, c);
  if (!s) return false;
  copy_cut(out, cap, s, cap - 1);
  // The library hands over ownership of the generated text, and it has to go back through g_free.
  g_free(s);
  return true;
}

void address_text(const NiceCandidate* c, char* out, size_t cap) {
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, ip);
  std::snprintf(out, cap, "%s:%u", ip, nice_address_get_port(&c->addr));
}

}  // namespace

// ---- [SECTION] library callbacks (GLib thread) ------------------------------

namespace {

// Stores the component state for the owner and, at the first connected or ready state of this
// library agent, logs the chosen pair.
void on_state_changed(NiceAgent*, guint, guint, guint state, gpointer user) {
  RNetIceAgent* a = static_cast<RNetIceAgent*>(user);
  // A value beyond the known range is stored as 0, which keeps the state a valid index for the
  // name table.
  const int stored = state <= 5 ? (int)state : 0;
  {
    std::lock_guard<std::mutex> g(a->lock);
    a->state = stored;
  }
  // The lock is already released here, so the library calls and logging below do not hold up the
  // owner. Both states may occur in one connection; selection_logged keeps the log to one entry.
  if ((stored == 3 || stored == 4) && a->nice && !a->selection_logged) {
    NiceCandidate *local = nullptr, *remote = nullptr;
    if (nice_agent_get_selected_pair(a->nice, a->stream_id, 1, &local, &remote)) {
      char lt[512], rt[512];
      candidate_text(a, local, lt, sizeof lt);
      candidate_text(a, remote, rt, sizeof rt);
      std::fprintf(stderr, LOG_RNET_ICE "selected candidates\n  local:  %s\n  remote: %s\n", or_none(lt),
                   or_none(rt));
      a->selection_logged = 1;
      if (a->force_relay && (std::strcmp(side_type(lt), "relay") != 0 || std::strcmp(side_type(rt), "relay") != 0))
        std::fprintf(stderr,
                     LOG_RNET_ICE "force_relay but pair is local=%s remote=%s (libjuice still gathers local "
                                  "host; non-relay was stripped from signaled SDP/trickle)\n",
                     side_type(lt), side_type(rt));
      char la[256] = "", ra[256] = "";
      if (local) address_text(local, la, sizeof la);
      if (remote) address_text(remote, ra, sizeof ra);
      std::fprintf(stderr, LOG_RNET_ICE "selected addresses local=%s remote=%s\n", or_none(la), or_none(ra));
    }
  }
  if (stored == 5) std::fprintf(stderr, LOG_RNET_ICE "state=FAILED (check STUN/TURN / NAT path)\n");
}

// Turns a new local candidate into text and queues it for rnet_ice_agent_poll. In relay-only mode
// other types are dropped here, before they can be signalled.
void on_candidate(NiceAgent*, NiceCandidate* cand, gpointer user) {
  RNetIceAgent* a = static_cast<RNetIceAgent*>(user);
  if (!cand || !a->nice) return;
  char text[kCandChars];
  if (!candidate_text(a, cand, text, sizeof text) || !text[0]) return;
  if (a->force_relay && !has_relay_marker(text)) return;
  std::lock_guard<std::mutex> g(a->lock);
  // When the queue is full the oldest candidate makes way, so the library thread need not wait for
  // the owner to poll.
  if (a->cand_count == kCandSlots) {
    a->cand_head = (a->cand_head + 1) % kCandSlots;
    a->cand_count--;
  }
  copy_cut(a->cand_queue[a->cand_tail], kCandChars, text, kCandChars - 1);
  a->cand_tail = (a->cand_tail + 1) % kCandSlots;
  a->cand_count++;
}

// Leaves a flag for the next poll, since the owner's callback must not run on this thread.
void on_gathering_done(NiceAgent*, guint, gpointer user) {
  RNetIceAgent* a = static_cast<RNetIceAgent*>(user);
  std::lock_guard<std::mutex> g(a->lock);
  a->gathering_done = 1;
}

// Copies the datagram into the ring, because the library's buffer is valid just for the duration
// of this callback.
void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer user) {
  RNetIceAgent* a = static_cast<RNetIceAgent*>(user);
  if (len < 1 || len > kRecvPayload || !buf) return;
  std::lock_guard<std::mutex> g(a->lock);
  // A full ring loses its oldest packet, so an owner that polls late finds the 64 most recent
  // ones.
  if (a->recv_count == kRecvSlots) {
    a->recv_head = (a->recv_head + 1) % kRecvSlots;
    a->recv_count--;
  }
  RecvSlot& slot = a->recv_ring[a->recv_tail];
  std::memcpy(slot.data, buf, len);
  slot.length = len;
  a->recv_tail = (a->recv_tail + 1) % kRecvSlots;
  a->recv_count++;
}

}  // namespace

// Test access to the library-thread entry points (rnet_ice_internal.h).
extern "C" void rnet_ice_test_deliver(RNetIceAgent* a, const void* data, size_t length) {
  // The clamp keeps a length above 32 bits from wrapping: 0x100000001 would become 1 and be
  // accepted, whereas the clamped value is refused by on_recv as too long.
  if (a) on_recv(nullptr, 0, 1, (guint)(length > 0xffffffffu ? 0xffffffffu : length),
                 static_cast<gchar*>(const_cast<void*>(data)), a);
}
// Applies the same relay filter and queue rules as on_candidate, with ready-made text instead of a
// library candidate.
extern "C" void rnet_ice_test_local_candidate(RNetIceAgent* a, const char* text) {
  if (!a || !text || !text[0]) return;
  if (a->force_relay && !has_relay_marker(text)) return;
  std::lock_guard<std::mutex> g(a->lock);
  if (a->cand_count == kCandSlots) {
    a->cand_head = (a->cand_head + 1) % kCandSlots;
    a->cand_count--;
  }
  copy_cut(a->cand_queue[a->cand_tail], kCandChars, text, kCandChars - 1);
  a->cand_tail = (a->cand_tail + 1) % kCandSlots;
  a->cand_count++;
}

// ---- [SECTION] library agent set-up -----------------------------------------

namespace {

// Thread body. The context is made the thread default so that asynchronous calls started here,
// such as the close, report back on this loop. It returns after quit_loop has run.
gpointer run_context(gpointer data) {
  RNetIceAgent* a = static_cast<RNetIceAgent*>(data);
  g_main_context_push_thread_default(a->context);
  g_main_loop_run(a->loop);
  g_main_context_pop_thread_default(a->context);
  return nullptr;
}

// libnice takes server addresses only as numeric text: resolve names here.
bool numeric_host(const char* host, uint16_t port, char* out, size_t cap) {
  RNetEndpoint ep;
  if (rnet_os_resolve_sockaddr(host, port, &ep) != 0 || ep.addr_be == 0) return false;
  // The address is in network order, so its bytes in memory are already the four octets from left
  // to right.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ep.addr_be);
  std::snprintf(out, cap, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return true;
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void on_closed(GObject*, GAsyncResult*, gpointer flag) { static_cast<std::atomic<int>*>(flag)->store(1); }

// A GLib source callback takes a single argument, so the two pointers travel together.
struct CloseRequest {
  NiceAgent* nice;
  std::atomic<int>* closed;
};

// Returns G_SOURCE_REMOVE to run once; the completion sets the flag that destroy_library_agent
// waits on.
gboolean start_close(gpointer data) {
  CloseRequest* req = static_cast<CloseRequest*>(data);
  nice_agent_close_async(req->nice, on_closed, req->closed);
  return G_SOURCE_REMOVE;
}

// Also cleans up an agent that create_library_agent left half built, hence the null checks. The
// order matters: close while the loop runs, stop the loop, join the thread, then detach the
// callbacks and release the objects. The fields end up null, so a second call does nothing.
void destroy_library_agent(RNetIceAgent* a) {
  if (a->nice && a->thread) {
    // Release TURN allocations and pending refreshes while the loop still
    // runs; bounded so a dead server cannot hold the owner.
    // Started on the agent's thread so its completion runs in that
    // thread's context.
    std::atomic<int> closed{0};
    CloseRequest req{a->nice, &closed};
    g_main_context_invoke(a->context, start_close, &req);
    // 200 waits of 5000 microseconds make the limit of 1000 ms.
    for (int i = 0; i < 200 && !closed.load(); ++i) g_usleep(5000);
    if (!closed.load()) std::fprintf(stderr, LOG_RNET_ICE "agent close did not finish within 1000 ms\n");
  }
  if (a->loop && a->thread) {
    // Quit from inside the loop: a quit before the thread entered the loop
    // would be lost.
    GSource* src = g_idle_source_new();
    g_source_set_callback(src, quit_loop, a->loop, nullptr);
    g_source_attach(src, a->context);
    g_source_unref(src);
  }
  // From here on no library callback runs beside the owner, so the remaining steps need no lock.
  if (a->thread) g_thread_join(a->thread);
  a->thread = nullptr;
  if (a->nice) {
    // Must precede the drain below, which dispatches leftover events on the caller's thread and
    // would otherwise still reach this agent's callbacks.
    g_signal_handlers_disconnect_by_data(a->nice, a);
    nice_agent_attach_recv(a->nice, a->stream_id, 1, a->context, nullptr, nullptr);
    g_object_unref(a->nice);
  }
  a->nice = nullptr;
  if (a->loop) g_main_loop_unref(a->loop);
  a->loop = nullptr;
  if (a->context) {
    // Let sources the agent left behind run their clean-up.
    while (g_main_context_iteration(a->context, FALSE)) {
    }
    g_main_context_unref(a->context);
  }
  a->context = nullptr;
  a->stream_id = 0;
}

// Builds the library agent from the stored settings, so a restart needs no new configuration. On
// failure it releases what it had built and returns false.
bool create_library_agent(RNetIceAgent* a) {
  a->context = g_main_context_new();
  a->loop = g_main_loop_new(a->context, FALSE);
  a->nice = nice_agent_new(a->context, NICE_COMPATIBILITY_RFC5245);
  if (!a->nice) {
    destroy_library_agent(a);
    return false;
  }
  // Trickle mode lets the description go out at once while candidates follow as they are found.
  g_object_set(a->nice, "controlling-mode", a->controlling ? TRUE : FALSE, "ice-trickle", TRUE,
               "upnp", FALSE, "ice-tcp", FALSE, NULL);
  // Relay-only: libnice then keeps host and server-reflexive candidates out
  // of the checks, not only out of what we signal.
  if (a->force_relay && a->has_turn) g_object_set(a->nice, "force-relay", TRUE, NULL);
  char ip[64];
  // A relay-only agent needs no server-reflexive address, so STUN is left unset.
  if (a->stun_host[0] && !a->force_relay) {
    const uint16_t port = a->stun_port ? a->stun_port : kDefaultServerPort;
    if (numeric_host(a->stun_host, port, ip, sizeof ip))
      g_object_set(a->nice, "stun-server", ip, "stun-server-port", (guint)port, NULL);
  }
  // Limits gathering to one local address. Text that is not a numeric address is ignored, and the
  // library then chooses the addresses itself.
  if (a->bind_address[0]) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, a->bind_address)) nice_agent_add_local_address(a->nice, &addr);
  }
  a->stream_id = nice_agent_add_stream(a->nice, 1);
  // Stream numbers start at 1; 0 reports failure.
  if (a->stream_id == 0) {
    destroy_library_agent(a);
    return false;
  }
  nice_agent_set_stream_name(a->nice, a->stream_id, "application");
  // A range whose two ends are equal pins the component to that port.
  if (a->local_port) nice_agent_set_port_range(a->nice, a->stream_id, 1, a->local_port, a->local_port);
  // Relay settings belong to a stream, so this has to follow nice_agent_add_stream.
  if (a->has_turn) {
    const uint16_t port = a->turn_port ? a->turn_port : kDefaultServerPort;
    if (numeric_host(a->turn_host, port, ip, sizeof ip))
      nice_agent_set_relay_info(a->nice, a->stream_id, 1, ip, port, a->turn_user, a->turn_pass,
                                NICE_RELAY_TYPE_TURN_UDP);
  }
  // Connected before the thread starts, so no event is dispatched without its handler.
  g_signal_connect(a->nice, "component-state-changed", G_CALLBACK(on_state_changed), a);
  g_signal_connect(a->nice, "new-candidate-full", G_CALLBACK(on_candidate), a);
  g_signal_connect(a->nice, "candidate-gathering-done", G_CALLBACK(on_gathering_done), a);
  nice_agent_attach_recv(a->nice, a->stream_id, 1, a->context, on_recv, a);
  a->thread = g_thread_try_new("rnet_ice", run_context, a, nullptr);
  if (!a->thread) {
    destroy_library_agent(a);
    return false;
  }
  return true;
}

// Copies the description without its non-relay candidate lines; other lines, blank ones included,
// are kept. Each kept line ends in a single newline whatever ending it had. On -1 the output may
// hold just the first part, so callers must not use it.
int ice_sdp_strip_non_relay(const char* in, char* out, size_t cap) {
  if (!in || !out || cap == 0) return -1;
  size_t used = 0;
  out[0] = 0;
  const char* p = in;
  while (*p) {
    const char* end = p;
    while (*end && *end != '\r' && *end != '\n') ++end;
    const size_t len = (size_t)(end - p);
    const char* first = p;
    while (first < end && (*first == ' ' || *first == '\t')) ++first;
    bool drop = false;
    if (len > 0) {
      const size_t rest = (size_t)(end - first);
      const bool is_candidate = (rest >= 12 && std::strncmp(first, "a=candidate:", 12) == 0) ||
                                (rest >= 10 && std::strncmp(first, "candidate:", 10) == 0);
      if (is_candidate) {
        drop = true;
        // The search is bounded by the end of this line, so a relay marker on the next line cannot
        // save it.
        for (const char* q = p; q + 10 <= end; ++q)
          if (std::strncmp(q, " typ relay", 10) == 0) { drop = false; break; }
      }
    }
    if (!drop) {
      // A kept line needs its own length plus a newline and the terminator.
      if (used + len + 1 + 1 > cap || used + len + 2 > kDescriptionCap) return -1;
      std::memcpy(out + used, p, len);
      used += len;
      out[used++] = '\n';
      out[used] = 0;
    }
    p = end;
    // Skips CRLF as one ending, and a lone CR or LF as well.
    if (*p == '\r') ++p;
    if (*p == '\n') ++p;
  }
  return 0;
}

// Starts gathering once per library agent and emits the local description straight away; later
// candidates go out through poll. A second call returns 0 and emits nothing.
int ice_gather_now(RNetIceAgent* a) {
  if (a->gathered) return 0;
  if (!a->nice || !nice_agent_gather_candidates(a->nice, a->stream_id)) return -1;
  // Set after the library accepted the request, so a failed start can be tried again.
  a->gathered = 1;
  a->gathering_pending = 0;
  gchar* sdp = nice_agent_generate_local_sdp(a->nice);
  if (!sdp) return 0;
  // Static buffers keep 8 KB off the caller's stack.
  static thread_local char desc[kDescriptionCap];
  static thread_local char stripped[kDescriptionCap];
  const size_t n = std::strlen(sdp);
  // A description that does not fit is not signalled, yet gathering still counts as started.
  if (n >= kDescriptionCap) {
    g_free(sdp);
    return 0;
  }
  std::memcpy(desc, sdp, n + 1);
  g_free(sdp);
  const char* text = desc;
  if (a->force_relay && ice_sdp_strip_non_relay(desc, stripped, sizeof stripped) == 0) text = stripped;
  emit_signal(a, RNET_SIGNAL_LOCAL_DESCRIPTION, text);
  return 0;
}

// Replaces the library agent and clears everything that belonged to it.
int recreate_library_agent(RNetIceAgent* a) {
  // Comes first because it joins the thread; otherwise old callbacks could refill the queues after
  // they are cleared.
  destroy_library_agent(a);
  {
    std::lock_guard<std::mutex> g(a->lock);
    a->recv_head = a->recv_tail = a->recv_count = 0;
    a->cand_head = a->cand_tail = a->cand_count = 0;
    a->gathering_done = 0;
    a->state = 0;
  }
  // force_relay, fallback_done and last_peer_restart_ms are left alone on purpose: they belong to
  // the session, not to one library agent.
  a->remote_applied = a->gathered = a->gathering_pending = a->selection_logged = 0;
  a->remote_candidates = a->remote_public = 0;
  return create_library_agent(a) ? 0 : -1;
}

}  // namespace

// ---- [SECTION] public interface ---------------------------------------------

extern "C" int rnet_ice_sdp_strip_non_relay(const char* in, char* out, size_t cap) {
  return ice_sdp_strip_non_relay(in, out, cap);
}

// Copies the configuration strings, so config need not outlive the call. Returns null if the
// library agent cannot be built. The caller releases the result with rnet_ice_agent_destroy.
extern "C" RNetIceAgent* rnet_ice_agent_create(const RNetIceConfig* config, RNetSignalEmitFn emit, void* user) {
  if (!config) return nullptr;
  // The parentheses zero the fields, so flags, rings and pointers start out empty.
  RNetIceAgent* a = new (std::nothrow) RNetIceAgent();
  if (!a) return nullptr;
  a->emit = emit;
  a->user = user;
  a->controlling = config->controlling ? 1 : 0;
  a->force_relay = config->force_relay ? 1 : 0;
  copy_cut(a->stun_host, sizeof a->stun_host, config->stun_host, 127);
  a->stun_port = config->stun_port;
  // TURN needs a non-empty host and non-null credentials; an empty user name or password still
  // counts as present.
  a->has_turn = config->turn_host && config->turn_host[0] && config->turn_user && config->turn_pass;
  if (a->has_turn) {
    copy_cut(a->turn_host, sizeof a->turn_host, config->turn_host, 127);
    copy_cut(a->turn_user, sizeof a->turn_user, config->turn_user, 191);
    copy_cut(a->turn_pass, sizeof a->turn_pass, config->turn_pass, 127);
    a->turn_port = config->turn_port;
  }
  copy_cut(a->bind_address, sizeof a->bind_address, config->bind_address, 63);
  a->local_port = config->local_port;
  if (a->force_relay) {
    if (a->has_turn)
      std::fprintf(stderr, LOG_RNET_ICE "force_relay — strip non-relay from SDP/trickle (no STUN/srflx; "
                                        "libjuice may still gather local host)\n");
    else
      std::fprintf(stderr,
                   LOG_RNET_ICE "force_relay set but no TURN server in RNetIceConfig — agent created without relay\n");
  }
  if (!create_library_agent(a)) {
    wipe(a->turn_pass, sizeof a->turn_pass);
    delete a;
    return nullptr;
  }
  return a;
}

// The library agent goes first, because its callbacks hold a pointer to this object.
extern "C" void rnet_ice_agent_destroy(RNetIceAgent* agent) {
  if (!agent) return;
  destroy_library_agent(agent);
  wipe(agent->turn_pass, sizeof agent->turn_pass);
  delete agent;
}

extern "C" int rnet_ice_agent_start_gathering(RNetIceAgent* agent) {
  if (!agent || !agent->nice) return -1;
  // The controlling side gathers at once. The other side waits for the remote description, and
  // push_signal then starts what is pending.
  if (agent->controlling || agent->remote_applied) return ice_gather_now(agent);
  agent->gathering_pending = 1;
  return 0;
}

// Applies one signal from the peer or the owner. It can emit the local description before it
// returns, so the emit callback must be ready to run during this call.
extern "C" void rnet_ice_agent_push_signal(RNetIceAgent* a, const RNetSignal* s) {
  if (!a || !s) return;
  // The text comes from the peer: it must end inside its 2048 bytes.
  const size_t len = strnlen(s->text, sizeof s->text);
  // A length equal to the whole field means there is no terminator, and the signal is dropped.
  if (len == sizeof s->text) return;
  switch (s->kind) {
    case RNET_SIGNAL_REMOTE_DESCRIPTION: {
      if (len == 0) return;
      // The description is refused as a whole, not cut to the first 32 candidates.
      if (count_candidate_lines(s->text) > kRemoteCandidatesPerAgent) return;
      if (a->remote_applied) {
        // A peer's restart re-creates our library agent; a peer that keeps
        // sending descriptions is throttled rather than followed.
        const uint64_t now = rnet_os_monotonic_ms();
        // After a restart accepted at 10000 ms, one at 11500 is ignored and one at 12000 passes.
        // Ignored attempts do not move the stored time, so they do not extend the wait.
        if (a->last_peer_restart_ms && now - a->last_peer_restart_ms < kPeerRestartMinIntervalMs) {
          PLAT_LOG_LIMITED(stderr, LOG_RNET_ICE "peer restarted again within %u ms — description ignored\n",
                           (unsigned)kPeerRestartMinIntervalMs);
          return;
        }
        a->last_peer_restart_ms = now;
        // With TURN available, a peer restart also moves this side to relay-only. Setting
        // fallback_done stops our own fallback from restarting the agent once more.
        if (a->has_turn && !a->force_relay) {
          a->force_relay = 1;
          a->fallback_done = 1;
          std::fprintf(stderr, LOG_RNET_ICE "peer ICE restart — adopting force_relay\n");
        }
        // Has to follow the force_relay change, since the new library agent reads that flag while
        // it is being built.
        if (recreate_library_agent(a) != 0) return;
      }
      if (!a->nice) return;
      static thread_local char stripped[kDescriptionCap];
      const char* text = s->text;
      if (a->force_relay && ice_sdp_strip_non_relay(s->text, stripped, sizeof stripped) == 0) text = stripped;
      if (nice_agent_parse_remote_sdp(a->nice, text) < 0) return;
      // Set after a successful parse, so a malformed description leaves the agent still waiting
      // for its first one.
      a->remote_applied = 1;
      // The side that is not controlling answers here: gathering emits its local description in
      // reply.
      if (a->gathering_pending || !a->controlling) ice_gather_now(a);
      return;
    }
    case RNET_SIGNAL_REMOTE_CANDIDATE: {
      if (!a->nice || len == 0) return;
      if (a->force_relay && !has_relay_marker(s->text)) return;
      if (len > kRemoteCandidateMax) return;
      // The count rises for each candidate passed on below, even one the library then fails to
      // parse, so malformed lines use up the allowance too.
      if (a->remote_candidates >= (uint32_t)kRemoteCandidatesPerAgent) return;
      classify_remote_candidate(a, s->text);
      // The longest line takes 2 + 279 + 1 = 282 bytes and fits in 287.
      char line[kRemoteCandidateMax + 8];
      size_t prefix = 0;
      // The library's parser expects the "a=" prefix, which a peer may have left out.
      if (std::strncmp(s->text, "a=", 2) != 0) {
        line[0] = 'a';
        line[1] = '=';
        prefix = 2;
      }
      std::memcpy(line + prefix, s->text, len + 1);
      NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(a->nice, a->stream_id, line);
      if (!c) return;
      GSList* list = g_slist_append(nullptr, c);
      nice_agent_set_remote_candidates(a->nice, a->stream_id, 1, list);
      // The library does not take over the list, so both it and the candidate are freed here.
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
      return;
    }
    case RNET_SIGNAL_END_OF_CANDIDATES:
      if (a->nice) nice_agent_peer_candidate_gathering_done(a->nice, a->stream_id);
      return;
    case RNET_SIGNAL_GATHER_NOW:
      // flag carries the role. The library is told before gathering starts, and a request that is
      // not pending starts nothing.
      a->controlling = s->flag ? 1 : 0;
      if (a->nice) g_object_set(a->nice, "controlling-mode", a->controlling ? TRUE : FALSE, NULL);
      if (s->flag && a->gathering_pending && a->nice) ice_gather_now(a);
      return;
    default:
      return;
  }
}

// Delivers queued candidates, then the end marker, through the emit callback. The owner has to
// call it regularly, or local candidates do not reach the peer.
extern "C" void rnet_ice_agent_poll(RNetIceAgent* a) {
  if (!a) return;
  static thread_local char cands[kCandSlots][kCandChars];
  int n = 0;
  int done = 0;
  {
    std::lock_guard<std::mutex> g(a->lock);
    // Copies under the lock and emits after releasing it, so the callback may call back into the
    // agent without a deadlock and the library thread is not held up.
    while (a->cand_count > 0 && n < kCandSlots) {
      std::memcpy(cands[n++], a->cand_queue[a->cand_head], kCandChars);
      a->cand_head = (a->cand_head + 1) % kCandSlots;
      a->cand_count--;
    }
    // Read in the same locked section as the queue, so the end marker cannot overtake a candidate
    // queued before it.
    done = a->gathering_done;
    a->gathering_done = 0;
  }
  for (int i = 0; i < n; ++i) emit_signal(a, RNET_SIGNAL_LOCAL_CANDIDATE, cands[i]);
  if (done) emit_signal(a, RNET_SIGNAL_END_OF_CANDIDATES, "");
}

// Returns the full length or -1; a partial send counts as failure. Sending before a pair is
// connected is refused, not queued.
extern "C" int rnet_ice_agent_send(RNetIceAgent* a, const void* data, size_t length) {
  if (!a || !data || length == 0 || !a->nice) return -1;
  // This call takes the lock, which is not recursive, so it must not be held here.
  const int state = rnet_ice_agent_state(a);
  if (state != 3 && state != 4) return -1;
  // Keeps the length within the int return value.
  if (length > 0x7fffffff) return -1;
  const gint sent = nice_agent_send(a->nice, a->stream_id, 1, (guint)length, static_cast<const gchar*>(data));
  return sent == (gint)length ? (int)length : -1;
}

// Takes the oldest packet without waiting; -1 means the ring is empty or an argument is missing,
// and out_length is then 0 if given.
extern "C" int rnet_ice_agent_recv(RNetIceAgent* a, void* buf, size_t cap, size_t* out_length) {
  if (out_length) *out_length = 0;
  if (!a || !buf || cap == 0 || !out_length) return -1;
  std::lock_guard<std::mutex> g(a->lock);
  if (a->recv_count == 0) return -1;
  const RecvSlot& slot = a->recv_ring[a->recv_head];
  // A packet longer than the buffer is cut, and the rest is lost because the slot is released
  // below.
  const size_t n = slot.length < cap ? (size_t)slot.length : cap;
  std::memcpy(buf, slot.data, n);
  *out_length = n;
  a->recv_head = (a->recv_head + 1) % kRecvSlots;
  a->recv_count--;
  return 0;
}

extern "C" int rnet_ice_agent_state(RNetIceAgent* a) {
  if (!a) return 0;
  std::lock_guard<std::mutex> g(a->lock);
  return a->state;
}

// Returns 0 with the pair, -1 without an agent and -2 while no pair is selected. The outputs are
// emptied first, and with -2 the type still reads "unknown".
extern "C" int rnet_ice_agent_selected_info(RNetIceAgent* a, char* type, size_t type_cap, char* local,
                                            size_t local_cap, char* remote, size_t remote_cap) {
  if (type && type_cap) type[0] = 0;
  if (local && local_cap) local[0] = 0;
  if (remote && remote_cap) remote[0] = 0;
  if (!a || !a->nice) return -1;
  NiceCandidate *lc = nullptr, *rc = nullptr;
  const bool have = nice_agent_get_selected_pair(a->nice, a->stream_id, 1, &lc, &rc);
  if (type && type_cap) {
    const char* t = "unknown";
    if (have) {
      char lt[512], rt[512];
      candidate_text(a, lc, lt, sizeof lt);
      candidate_text(a, rc, rt, sizeof rt);
      const char* ls = side_type(lt);
      const char* rs = side_type(rt);
      // A relay on either side makes the whole path a relay. Otherwise the remote type is
      // reported, or the local one if the remote is unknown: local host with remote srflx gives
      // "srflx".
      if (!std::strcmp(ls, "relay") || !std::strcmp(rs, "relay")) t = "relay";
      else t = std::strcmp(rs, "unknown") ? rs : ls;
    }
    copy_cut(type, type_cap, t, type_cap - 1);
  }
  if (!have || !lc || !rc) return -2;
  char buf[256];
  if (local && local_cap) {
    address_text(lc, buf, sizeof buf);
    copy_cut(local, local_cap, buf, local_cap - 1);
  }
  if (remote && remote_cap) {
    address_text(rc, buf, sizeof buf);
    copy_cut(remote, remote_cap, buf, remote_cap - 1);
  }
  return 0;
}

extern "C" int rnet_ice_agent_has_turn(RNetIceAgent* a) { return a && a->has_turn ? 1 : 0; }
extern "C" int rnet_ice_agent_is_force_relay(RNetIceAgent* a) { return a && a->force_relay ? 1 : 0; }
extern "C" int rnet_ice_agent_relay_fallback_done(RNetIceAgent* a) { return a && a->fallback_done ? 1 : 0; }
// Judges by trickled candidates alone, since those inside a description are not classified. Before
// the first one arrives the answer is 0.
extern "C" int rnet_ice_agent_remote_only_private(RNetIceAgent* a) {
  return a && a->remote_candidates > 0 && a->remote_public == 0 ? 1 : 0;
}
// After this, rnet_ice_agent_restart_force_relay refuses to run.
extern "C" void rnet_ice_agent_mark_relay_fallback_done(RNetIceAgent* a) {
  if (a) a->fallback_done = 1;
}

// Rebuilds the agent in relay-only mode, at most once per agent and just when TURN is configured.
// Both flags are set before the rebuild, so a failed rebuild also uses up the one attempt.
extern "C" int rnet_ice_agent_restart_force_relay(RNetIceAgent* a) {
  if (!a || !a->has_turn || a->fallback_done) return -1;
  a->force_relay = 1;
  a->fallback_done = 1;
  std::fprintf(stderr, LOG_RNET_ICE "auto TURN fallback — restarting ICE with force_relay (STUN/host path "
                                    "failed or stalled)\n");
  if (recreate_library_agent(a) != 0) return -1;
  if (a->controlling) return ice_gather_now(a);
  // Set after the rebuild, which clears it. The side that is not controlling then gathers when the
  // peer's next description arrives.
  a->gathering_pending = 1;
  return 0;
}

// The table order must match the numbers stored by on_state_changed.
extern "C" const char* rnet_ice_state_name(int state) {
  static const char* const names[] = {"idle", "gathering", "connecting", "connected", "completed", "failed"};
  return state >= 0 && state <= 5 ? names[state] : "unknown";
}

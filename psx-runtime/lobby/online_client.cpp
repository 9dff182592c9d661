// The online lobby client's connection: the lobby address, the connection
// attempt on a worker thread with its hand-back, the HTTP upgrade, text
// frames in both directions, the queue of texts waiting for the open socket,
// the pump and the teardown. The lobby protocol over it is online_proto.cpp.
// Everything but the worker runs on the caller's thread (the launcher, later
// the netplay session); the worker touches only its own copy of the attempt
// and the hand-off values below.
//
// [SECTION] Record, clocks and identity
// [SECTION] Lobby address
// [SECTION] Connect worker and hand-back
// [SECTION] Upgrade response
// [SECTION] Frames and the send queue
// [SECTION] Pump, connect and disconnect
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/log.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "psx-runtime/lobby/lobby_internal.h"
#include "psx-runtime/lobby/online_internal.h"
#include "rnet/rnet.h"

// ---- [SECTION] Record, clocks and identity -----------------------------------------

namespace {

// Zero is not a neutral value for every field: the socket needs its invalid marker, and a latency
// of 0 would read as a measurement, so unknown ones are -1.
LobbyClient start_record() {
  LobbyClient c{};
  c.sock = PLAT_SOCKET_INVALID;
  for (int32_t& ms : c.member_latency_ms) ms = -1;
  c.match_caps = lobby_match_caps_reset_values();
  return c;
}

uint64_t system_mono_ms() { return plat_mono_ms(); }
int64_t system_wall_s() { return plat_wall_ms() / 1000; }

// The clocks are called through these pointers, which are never null because
// lobby_online_set_clocks puts the system function in place of a null argument.
uint64_t (*s_mono_ms)() = system_mono_ms;
int64_t (*s_wall_s)() = system_wall_s;
void (*s_text_tap)(const char*, size_t, void*) = nullptr;
void* s_text_tap_user = nullptr;

const char kBuiltinLobbyHost[] = "lobby.varoth-orvane.net";
std::string s_default_host = kBuiltinLobbyHost;

}  // namespace

LobbyClient g_lc = start_record();
int32_t g_lobby_max_slots = 2;

void lobby_online_set_clocks(uint64_t (*mono_ms)(), int64_t (*wall_s)()) {
  s_mono_ms = mono_ms ? mono_ms : system_mono_ms;
  s_wall_s = wall_s ? wall_s : system_wall_s;
}
uint64_t lobby_mono_ms() { return s_mono_ms(); }
int64_t lobby_wall_s() { return s_wall_s(); }

void lobby_online_set_text_tap(void (*tap)(const char*, size_t, void*), void* user) {
  s_text_tap = tap;
  s_text_tap_user = user;
}

// Replaces the whole record, so queued texts, received bytes, members and settings go with it. The
// identity fields are carried over in locals because the assignment overwrites them. Code that may
// have reached this through a disconnect must check the connection again before using lengths or
// counts it read earlier.
void lobby_client_reset_keep_identity() {
  char name[64], fp[65], game[64], version[32];
  std::memcpy(name, g_lc.display_name, sizeof name);
  std::memcpy(fp, g_lc.disc_fp, sizeof fp);
  std::memcpy(game, g_lc.game_name, sizeof game);
  std::memcpy(version, g_lc.game_version, sizeof version);
  g_lc = start_record();
  std::memcpy(g_lc.display_name, name, sizeof name);
  std::memcpy(g_lc.disc_fp, fp, sizeof fp);
  std::memcpy(g_lc.game_name, game, sizeof game);
  std::memcpy(g_lc.game_version, version, sizeof version);
  // The fields were copied as raw bytes, so the last byte of each is set to zero to guarantee that
  // they end.
  g_lc.display_name[sizeof name - 1] = g_lc.disc_fp[sizeof fp - 1] = '\0';
  g_lc.game_name[sizeof game - 1] = g_lc.game_version[sizeof version - 1] = '\0';
  if (!g_lc.game_version[0]) lan_copy_field(g_lc.game_version, sizeof g_lc.game_version, "0.1.0");
}

extern "C" void psx_lobby_set_display_name(const char* name) {
  if (name) lan_copy_field(g_lc.display_name, sizeof g_lc.display_name, name);
}
extern "C" const char* psx_lobby_display_name(void) { return g_lc.display_name; }
extern "C" const char* psx_lobby_player_id(void) { return g_lc.player_id; }

// ---- [SECTION] Lobby address ----------------------------------------------------------

extern "C" void psx_lobby_set_default_host(const char* host) {
  s_default_host = host && host[0] ? host : kBuiltinLobbyHost;
}

// The environment variable is read on each call and wins over the default host. The returned
// pointer refers to a static string that the next call rewrites, so a caller that keeps the
// address must copy it.
extern "C" const char* psx_lobby_default_url(void) {
  static std::string url;
  const char* env = std::getenv("PSX_NET_LOBBY_URL");
  url = env && env[0] ? std::string(env) : "ws://" + s_default_host + ":" + std::to_string(kLcDefaultPort);
  return url.c_str();
}

namespace {

// Leading decimal digits (a non-digit ends them; none give 0), saturating.
int32_t leading_port(std::string_view text) {
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Capping at each step keeps the 64-bit product from overflowing on long digit runs. The
    // capped value lies far above 65535, so the connect worker refuses it as a port.
    v = std::min<int64_t>(v * 10 + (c - '0'), 0x7FFFFFFF);
  }
  return (int32_t)v;
}

}  // namespace

int lobby_parse_address(const char* url, LobbyAddress* out) {
  *out = LobbyAddress{};
  std::string_view u = url ? url : "";
  if (u.substr(0, 6) == "wss://") return -1;
  if (u.substr(0, 5) == "ws://") u.remove_prefix(5);
  const size_t slash = u.find('/');
  // With no slash, find returns the largest size_t, so the minimum also covers that case and the
  // authority is at most 191 characters.
  std::string_view authority = u.substr(0, std::min<size_t>(slash, 191));
  if (slash == std::string_view::npos)
    lan_copy_field(out->path, sizeof out->path, "/");
  else
    lan_copy_field(out->path, sizeof out->path, u.substr(slash));
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']') != std::string_view::npos) {
    lan_copy_field(out->host, sizeof out->host, authority);
    out->port = kLcDefaultPort;
  } else {
    lan_copy_field(out->host, sizeof out->host, authority.substr(0, colon));
    out->port = leading_port(authority.substr(colon + 1));
  }
  return 0;
}

// ---- [SECTION] Connect worker and hand-back ---------------------------------------------
// The worker publishes fd, key and rc, then its generation, and last the done
// flag (release); the main thread reads the done flag first (acquire). A
// result whose generation is no longer current only has its socket closed.

namespace {

std::atomic<int> g_lc_tcp_connecting{0};
std::atomic<int> g_connect_cancel{0};
std::atomic<int> g_connect_worker_done{0};
std::atomic<int> g_connect_worker_rc{-1};
std::atomic<PlatSocket> g_connect_worker_fd{PLAT_SOCKET_INVALID};
// A plain array, unlike its neighbours. It is safe to read only after the done flag was seen with
// acquire, since the release store of that flag orders the copy before it.
char g_connect_worker_key[RNET_WS_KEY_SIZE];
std::atomic<uint32_t> g_connect_gen{1};
std::atomic<uint32_t> g_connect_worker_gen{0};
// Not null while a worker has yet to be joined, which includes one that was cancelled but is still
// running.
std::thread* g_connect_thread = nullptr;

constexpr int kConnectWaitMs = 3000;  // per address
constexpr int kMaxAddresses = 16;

// Only the thread that connects and disconnects writes the counter, so a load and a store are
// enough. Zero is skipped on wrap-around because it is the worker generation's starting value:
// 0xFFFFFFFF is followed by 1.
uint32_t advance_generation() {
  uint32_t next = g_connect_gen.load() + 1;
  if (next == 0) next = 1;
  g_connect_gen.store(next);
  return next;
}

// Runs on the worker thread with its own copies of the address, so a reset of g_lc does not
// disturb it. The result code is 0 for a sent upgrade request, -1 for a superseded attempt, -2 for
// a bad port or failed lookup, -3 when no address connected or the socket mode could not be set,
// and -4 when the request could not be built or sent whole.
void lobby_connect_worker(std::string host, int32_t port, std::string path, uint32_t gen) {
  auto superseded = [gen] { return g_connect_cancel.load() != 0 || g_connect_gen.load() != gen; };
  int rc = -1;
  PlatSocket fd = PLAT_SOCKET_INVALID;
  PlatSockAddr4 addrs[kMaxAddresses];
  const int count = port >= 0 && port <= 65535
                        ? plat_sock_resolve_ipv4_stream(host.c_str(), (uint16_t)port, addrs, kMaxAddresses)
                        : -1;
  if (count <= 0) {
    rc = -2;
  } else {
    // Cancellation is noticed between addresses, not during a connect, so a cancelled worker can
    // still spend up to three seconds on the current one.
    for (int i = 0; i < count && !g_connect_cancel.load(); i++) {
      PlatSocket s = plat_sock_tcp_open();
      if (s == PLAT_SOCKET_INVALID) continue;
      if (plat_sock_set_nonblocking(s) == 0 && plat_sock_connect_timed(s, &addrs[i], kConnectWaitMs) == 0) {
        fd = s;
        break;
      }
      plat_sock_close(s);
    }
    if (fd == PLAT_SOCKET_INVALID) {
      // The timed connect needed a non-blocking socket; the request is sent in blocking mode, and
      // lobby_client_adopt makes the socket non-blocking again.
      rc = -3;
    } else if (plat_sock_set_blocking(fd) != 0 || superseded()) {
      plat_sock_close(fd);
      fd = PLAT_SOCKET_INVALID;
      rc = superseded() ? -1 : -3;
    } else {
      char key[RNET_WS_KEY_SIZE] = "";
      char request[512];
      const int n = rnet_ws_make_key(key) == 0
                        ? std::snprintf(request, sizeof request,
                                        "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: "
                                        "Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                        path.c_str(), host.c_str(), port, key)
                        : -1;
      // A length of 512 or more means snprintf cut the request, so it is not sent. A partial send
      // also counts as failure.
      const bool sent = n > 0 && n < (int)sizeof request && plat_sock_send(fd, request, (size_t)n) == n;
      // Checked again because the send may have taken time. An attempt superseded after this point
      // still hands over its socket, and lobby_finish_connect_worker closes it on the generation
      // mismatch.
      if (superseded() || !sent) {
        rc = superseded() ? -1 : -4;
        plat_sock_close(fd);
        fd = PLAT_SOCKET_INVALID;
      } else {
        std::memcpy(g_connect_worker_key, key, sizeof key);
        g_connect_worker_fd.store(fd);
        rc = 0;
      }
    }
  }
  if (rc != 0 && superseded()) rc = -1;
  g_connect_worker_rc.store(rc);
  g_connect_worker_gen.store(gen);
  g_connect_worker_done.store(1, std::memory_order_release);
}

void join_worker_thread() {
  if (!g_connect_thread) return;
  // Waits until the worker ends. The join has to come before the delete, since destroying a
  // joinable std::thread terminates the program.
  g_connect_thread->join();
  delete g_connect_thread;
  g_connect_thread = nullptr;
}

// Takes a finished worker's result: adopts its socket, or closes it when the
// attempt failed or was superseded.
void lobby_finish_connect_worker() {
  if (!g_connect_worker_done.load(std::memory_order_acquire)) return;
  join_worker_thread();
  const int rc = g_connect_worker_rc.load();
  // The exchange takes the socket out of the hand-off value, so it has one owner from here on and
  // cannot be adopted or closed twice.
  const PlatSocket fd = g_connect_worker_fd.exchange(PLAT_SOCKET_INVALID);
  const uint32_t gen = g_connect_worker_gen.load();
  g_connect_worker_done.store(0);
  g_lc_tcp_connecting.store(0);
  // The generation test catches a worker that succeeded after a disconnect or a newer attempt: its
  // rc is 0, yet its socket must not become the current connection.
  if (rc != 0 || gen != g_connect_gen.load() || fd == PLAT_SOCKET_INVALID) {
    plat_sock_close(fd);
    return;
  }
  lobby_client_adopt(fd, g_connect_worker_key);
}

}  // namespace

void lobby_client_adopt(PlatSocket sock, const char* ws_key) {
  g_lc.sock = sock;
  // psx_lobby_pump reads until the socket would block, so a blocking socket here would stall the
  // caller's thread.
  plat_sock_set_nonblocking(sock);
  lan_copy_field(g_lc.ws_key, sizeof g_lc.ws_key, ws_key ? ws_key : "");
  PlatSockAddr4 peer;
  g_lc.peer_addr[0] = '\0';
  if (plat_sock_peer_addr(sock, &peer) == 0 && peer.family == PLAT_AF_INET4)
    lan_copy_field(g_lc.peer_addr, sizeof g_lc.peer_addr, lan_addr_text(peer));
  if (g_lc.peer_addr[0] && std::strcmp(g_lc.peer_addr, g_lc.host) != 0)
    std::printf(LOG_LOBBY "WS connected peer %s (url host %s)\n", g_lc.peer_addr, g_lc.host);
  // Connected means only that the socket was adopted. Frames wait for ws_open, which
  // lobby_handshake_take sets, and texts sent until then stay in the queue.
  g_lc.connected = 1;
  g_lc.handshake_len = 0;
}

extern "C" int psx_lobby_connected(void) { return g_lc.sock != PLAT_SOCKET_INVALID && g_lc.connected; }

// Stays true after a disconnect for as long as the cancelled worker is not collected, which a
// later pump or connect does.
extern "C" int psx_lobby_connecting(void) {
  return g_lc_tcp_connecting.load() || g_connect_thread != nullptr || g_connect_worker_done.load();
}

// ---- [SECTION] Upgrade response ------------------------------------------------------

namespace {

// Folds ASCII letters only, independent of the locale, which suits HTTP header names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Status 101 and the accept value our key calls for.
bool upgrade_accepted(std::string_view head) {
  size_t eol = head.find("\r\n");
  const std::string_view status = head.substr(0, eol);
  if (status.substr(0, 5) != "HTTP/") return false;
  const size_t sp = status.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view code = status.substr(sp + 1);
  // Cuts the reason phrase off: "HTTP/1.1 101 Switching Protocols" leaves "101".
  code = code.substr(0, code.find(' '));
  if (code != "101") return false;
  char expected[RNET_WS_ACCEPT_SIZE];
  // The expected value comes from the key sent in this connection's own request, so a response
  // made for another key is refused.
  if (rnet_ws_accept_key(g_lc.ws_key, expected) != 0) return false;
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The header name is compared without regard to case, the value exactly, because base64 is
    // case-sensitive. The first such header decides.
    if (iequals(trim(line.substr(0, colon)), "Sec-WebSocket-Accept"))
      return trim(line.substr(colon + 1)) == expected;
  }
  return false;
}

}  // namespace

int lobby_handshake_take(const uint8_t* data, size_t n) {
  // Uses >= so that one byte stays free for the terminator written below; at most 4095 bytes of
  // response are held.
  if (g_lc.handshake_len + n >= kLcBufSize) {
    psx_lobby_disconnect();
    return -1;
  }
  std::memcpy(g_lc.handshake_buf + g_lc.handshake_len, data, n);
  g_lc.handshake_len += n;
  g_lc.handshake_buf[g_lc.handshake_len] = '\0';
  const std::string_view buf(g_lc.handshake_buf, g_lc.handshake_len);
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  // The two extra characters keep the line break of the last header, so the scan ends on an empty
  // line after it.
  if (!upgrade_accepted(buf.substr(0, end + 2))) {
    psx_lobby_disconnect();
    return -1;
  }
  g_lc.ws_open = 1;
  // Bytes after the blank line already belong to frames. With 200 bytes held and the blank line's
  // marker at 150, 46 bytes from offset 154 move to rx_buf.
  const size_t rest = g_lc.handshake_len - (end + 4);
  std::memcpy(g_lc.rx_buf, g_lc.handshake_buf + end + 4, rest);
  g_lc.rx_len = rest;
  g_lc.handshake_len = 0;
  // ws_open has to be set by now, or the flush would return at once. A cut frame during the flush
  // disconnects and resets the record, hence the check before draining.
  flush_pending();
  if (psx_lobby_connected()) drain_ws_pending();
  return 1;
}

// ---- [SECTION] Frames and the send queue ---------------------------------------------

void drain_ws_pending() {
  // Takes frames from the front of rx_buf until less than a whole one is left; the remainder waits
  // for the next receive. Two bytes are the smallest header.
  while (psx_lobby_connected() && g_lc.rx_len >= 2) {
    const uint8_t b0 = g_lc.rx_buf[0], b1 = g_lc.rx_buf[1];
    // A masked server frame or a 64-bit length cannot be framed here:
    // dropping only the buffered bytes would let the rest of that frame
    // parse as new frames, so the connection ends.
    if (b1 & 0x80) {
      std::printf(LOG_LOBBY "server sent a masked frame; disconnecting\n");
      psx_lobby_disconnect();
      return;
    }
    const uint64_t code = b1 & 0x7F;
    uint64_t header = 2, length = code;
    if (code == 127) {
      std::printf(LOG_LOBBY "server sent a 64-bit frame length; disconnecting\n");
      psx_lobby_disconnect();
      return;
    }
    // The code 126 announces a 16-bit length in the next two bytes, high byte first. Bytes 0x01
    // 0x2C give 300, so the whole frame takes 304 bytes.
    if (code == 126) {
      if (g_lc.rx_len < 4) return;
      header = 4;
      length = ((uint64_t)g_lc.rx_buf[2] << 8) | g_lc.rx_buf[3];
    }
    if (g_lc.rx_len < header + length) return;
    const int opcode = b0 & 0x0F;
    if (opcode == 1 && length <= kLcBufSize - 2) {
      // The text is copied out to get a terminator and because handling a reply may reset the
      // record, rx_buf included.
      char text[kLcBufSize];
      std::memcpy(text, g_lc.rx_buf + header, length);
      text[length] = '\0';
      if (s_text_tap) s_text_tap(text, length, s_text_tap_user);
      lobby_dispatch_reply(text, length);
      // After a disconnect rx_len is 0, and the subtraction below would wrap around to a huge
      // length.
      if (!psx_lobby_connected()) return;
    }
    g_lc.rx_len -= header + length;
    // Source and target can overlap, which memmove allows. With 310 bytes held and a frame of 304,
    // the last 6 move to the front.
    std::memmove(g_lc.rx_buf, g_lc.rx_buf + header + length, g_lc.rx_len);
    if (opcode == 8) {
      psx_lobby_disconnect();
      return;
    }
  }
}

int lobby_queue_text(const std::string& text) {
  // A text cut to fit a slot would no longer be JSON: it is refused whole.
  if (g_lc.send_count >= kLcSendSlots || text.size() >= kLcSendSlotSize) return -1;
  // The terminator is copied too, since write_masked takes the slot as a C string.
  std::memcpy(g_lc.send_queue[g_lc.send_count], text.c_str(), text.size() + 1);
  g_lc.send_count++;
  return 0;
}

namespace {

// One masked text on the open socket. A frame cut by a send error leaves
// half a frame in the stream, so the connection ends.
int write_masked(const char* text) {
  const int r = rnet_ws_write_text(g_lc.sock, text, 1);
  if (r == -2) {
    std::printf(LOG_LOBBY "send cut a frame short; disconnecting\n");
    psx_lobby_disconnect();
  }
  return r == 0 ? 0 : -1;
}

}  // namespace

// Sends the texts in the order they were queued. The count is cleared only after the last one, so
// nothing called from the loop may add to the queue.
void flush_pending() {
  if (!g_lc.ws_open || g_lc.sock == PLAT_SOCKET_INVALID) return;
  for (int i = 0; i < g_lc.send_count; i++) {
    write_masked(g_lc.send_queue[i]);  // other write errors lose the text
    if (!psx_lobby_connected()) return;  // the reset emptied the queue
  }
  g_lc.send_count = 0;
}

// The result says whether the text was queued, not whether it reached the server. Before the
// upgrade is accepted the text simply waits, and a full queue is still flushed when the socket is
// open.
int lobby_send_text(const std::string& text) {
  const int rc = lobby_queue_text(text);
  if (g_lc.ws_open) flush_pending();
  return rc;
}

// Goes past the queue, so the slot size does not limit the text, and nothing is kept for later if
// the socket is not open.
int lobby_write_now(const std::string& text) {
  if (!g_lc.ws_open || g_lc.sock == PLAT_SOCKET_INVALID) return -1;
  return write_masked(text.c_str());
}

// ---- [SECTION] Pump, connect and disconnect ---------------------------------------------

extern "C" int psx_lobby_pump(void) {
  if (g_connect_worker_done.load(std::memory_order_acquire)) lobby_finish_connect_worker();
  if (!psx_lobby_connected()) return 0;
  if (!g_lc.ws_open) {
    uint8_t chunk[kLcBufSize];
    int would_block = 0;
    const int n = plat_sock_recv(g_lc.sock, chunk, sizeof chunk, &would_block);
    if (n < 0 && would_block) return 0;
    // A receive of 0 bytes means the server closed the connection, so it is handled like an error.
    if (n <= 0) {
      psx_lobby_disconnect();
      return -1;
    }
    return lobby_handshake_take(chunk, (size_t)n) < 0 ? -1 : 0;
  }
  flush_pending();
  if (!psx_lobby_connected()) return -1;
  drain_ws_pending();
  if (!psx_lobby_connected()) return -1;
  for (;;) {
    // A full buffer holds a frame that can never fit.
    if (g_lc.rx_len >= kLcBufSize) {
      psx_lobby_disconnect();
      return -1;
    }
    int would_block = 0;
    // Appends behind an incomplete frame left by the last drain, so a frame split over several
    // receives is put together in place.
    const int n = plat_sock_recv(g_lc.sock, g_lc.rx_buf + g_lc.rx_len, kLcBufSize - g_lc.rx_len, &would_block);
    if (n < 0 && would_block) break;
    if (n <= 0) {
      psx_lobby_disconnect();
      return -1;
    }
    g_lc.rx_len += (uint64_t)n;
    drain_ws_pending();
    if (!psx_lobby_connected()) return -1;
  }
  lobby_wr_services();
  return 0;
}

// Starts an attempt and returns without waiting for its outcome; 0 means started or already under
// way, in which case the new address is ignored. The outcome arrives through psx_lobby_pump. It
// returns -1 for an address that cannot be used and -3 when no thread could be started.
extern "C" int psx_lobby_connect(const char* url) {
  if (psx_lobby_connected() || g_lc_tcp_connecting.load()) return 0;
  // A thread left here belongs to an attempt that a disconnect abandoned. It has to be collected
  // before the hand-off values are reused, and if it is still running this call waits for it.
  if (g_connect_thread) {
    g_connect_cancel.store(1);
    if (!g_connect_worker_done.load(std::memory_order_acquire)) join_worker_thread();
    lobby_finish_connect_worker();
  }
  lobby_wr_stop_all();
  plat_sock_close(g_lc.sock);
  lobby_client_reset_keep_identity();
  static bool started = false;
  if (!started) started = plat_sock_startup() == 0;
  LobbyAddress addr;
  if (lobby_parse_address(url ? url : psx_lobby_default_url(), &addr) != 0) return -1;
  std::memcpy(g_lc.host, addr.host, sizeof g_lc.host);
  std::memcpy(g_lc.path, addr.path, sizeof g_lc.path);
  g_lc.port = addr.port;
  // The hand-off values are reset while no worker exists. A cancel flag left at 1 by a disconnect
  // would make the new worker give up at once.
  g_connect_cancel.store(0);
  g_connect_worker_done.store(0);
  g_connect_worker_rc.store(-1);
  g_connect_worker_fd.store(PLAT_SOCKET_INVALID);
  const uint32_t gen = advance_generation();
  g_lc_tcp_connecting.store(1);
  // Creating the thread can throw, and an exception must not leave this C interface. The
  // connecting flag is taken back, or every later connect would return early.
  try {
    g_connect_thread = new std::thread(lobby_connect_worker, std::string(g_lc.host), g_lc.port,
                                       std::string(g_lc.path), gen);
  } catch (...) {
    g_connect_thread = nullptr;
    g_lc_tcp_connecting.store(0);
    return -3;
  }
  return 0;
}

// Does not wait for a running worker: cancelling and advancing the generation make its result
// stale, and a later pump or connect closes its socket. The generation is advanced before a
// finished result is collected, so that result is closed and not adopted. Everything in the record
// but the identity is lost, so callers must check psx_lobby_connected afterwards.
extern "C" void psx_lobby_disconnect(void) {
  g_connect_cancel.store(1);
  advance_generation();
  g_lc_tcp_connecting.store(0);
  if (g_connect_worker_done.load(std::memory_order_acquire)) lobby_finish_connect_worker();
  lobby_wr_stop_all();
  g_lc.rtt_paused = 0;
  plat_sock_close(g_lc.sock);
  lobby_client_reset_keep_identity();
}

void lobby_online_reset() {
  psx_lobby_disconnect();
  // A worker still running is waited for, so no attempt outlives the reset.
  join_worker_thread();
  lobby_finish_connect_worker();
  // Drops the identity that the disconnect kept. start_record leaves the game version empty, so
  // its default is written again.
  g_lc = start_record();
  lan_copy_field(g_lc.game_version, sizeof g_lc.game_version, "0.1.0");
  g_lobby_max_slots = 2;
  s_default_host = kBuiltinLobbyHost;
  lobby_wr_reset();
}

// The debug server's core: start-up, the I/O thread "psx-dbg-io" that takes
// one JSON request line per connection on 127.0.0.1, the hand-off of each
// request to the emulation thread at its poll points, the command table
// search, the reply buffer that collects a command's pieces, shutdown and
// the status getters. Nothing in the player starts the server; while it was
// never started, debug_server_poll costs one pointer test.
//
// Every reply answers its own request: each posted request carries a
// ticket; a request the emulation has not taken when the I/O thread gives up
// is withdrawn, and the reply of one already running is discarded when it
// ends, so it can neither run later for nobody nor reach the next client.
//
// Sections: [STATE] [REPLY] [DISPATCH] [IO] [LIFECYCLE] [STATUS] [SEAMS]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/socket.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/diagnostics/diag_server.h"

// ==========================================================================
// [STATE]
// ==========================================================================

namespace {

constexpr int kDefaultPort = 4370;
constexpr size_t kRequestMax = 8191;
constexpr size_t kReplyStart = 65536;
constexpr size_t kReplyMax = 67108864;  // 64 MiB
constexpr size_t kScratch = 65536;
constexpr size_t kSendChunk = 1048576;
constexpr int kSendTimeoutMs = 2000;
constexpr uint64_t kSendBudgetMs = 15000;
constexpr uint32_t kBusyWaitMs = 30000;
constexpr int kAcceptPollMs = 50;
constexpr int kReadPollMs = 100;
constexpr int kBacklog = 16;

const char kBusyReply[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
const char kPongReply[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";

enum IoState { kIdle = 0, kPending = 1, kAnswered = 2, kRunning = 3 };

// The hand-over between the I/O thread and the emulation thread; made at
// start-up and kept for the life of the process.
struct IoChannel {
  std::mutex mutex;
  std::condition_variable req_cv;   // a request was posted
  std::condition_variable resp_cv;  // a request was answered or dropped
  char req[kRequestMax + 1] = {};
  int state = kIdle;
  uint64_t ticket = 0;     // of the request posted last
  uint64_t answered = 0;   // ticket whose reply the buffer holds
  uint64_t abandoned = 0;  // ticket whose client was told it failed
};

// Only trivially destructible members: the I/O thread may still run while
// the process ends.
struct ServerState {
  int port;
  PlatSocket listen;
  int listen_err;
  IoChannel* io;  // null while the server was never started
  std::atomic<bool> io_running;
  std::thread* io_thread;
  bool in_command;
  const DebugCommand* command;  // the row running
  char* resp;
  size_t resp_len, resp_cap;
  const char* resp_lost;  // why a piece was dropped: the reply is replaced
  std::atomic<uint64_t> send_stall_ms;
  std::atomic<uint32_t> busy_wait_ms;
  const DebugCommand* table_override;
  std::atomic<bool> quit_requested;  // "quit" was answered: the next poll ends the process
};
ServerState s_srv = {kDefaultPort, PLAT_SOCKET_INVALID, 0, nullptr, {false}, nullptr, false, nullptr,
                     nullptr,      0,                   0, nullptr, {0},     {kBusyWaitMs}, nullptr, {false}};
char s_scratch[kScratch];

}  // namespace

// ==========================================================================
// [REPLY]
// ==========================================================================

namespace {

// Appends one piece and its line feed; a piece that cannot be kept (over
// 64 MiB, or the growth failed) marks the reply lost.
void reply_append(const char* text, size_t len) {
  if (!s_srv.in_command || s_srv.resp_lost) return;
  const size_t need = s_srv.resp_len + len + 2;  // the line feed and the terminator
  if (need > s_srv.resp_cap) {
    size_t cap = s_srv.resp_cap ? s_srv.resp_cap : kReplyStart;
    while (cap < need && cap < kReplyMax) cap *= 2;
    if (need > cap || cap > kReplyMax) {
      s_srv.resp_lost = "reply too large";
      return;
    }
    char* grown = (char*)std::realloc(s_srv.resp, cap);
    if (!grown) {
      s_srv.resp_lost = "oom";
      return;
    }
    s_srv.resp = grown;
    s_srv.resp_cap = cap;
  }
  std::memcpy(s_srv.resp + s_srv.resp_len, text, len);
  s_srv.resp_len += len;
  s_srv.resp[s_srv.resp_len++] = '\n';
  s_srv.resp[s_srv.resp_len] = '\0';
}

const char* error_key_of(const DebugCommand* row) { return row && row->error_key ? row->error_key : "error"; }

void send_error_with_key(int id, const char* key, const char* text) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"%s\":\"%s\"}", id, key, text);
}

}  // namespace

extern "C" int debug_server_send_fmt(const char* format, ...) {
  if (!format) return -1;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(s_scratch, sizeof s_scratch, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  if ((size_t)n < sizeof s_scratch) {
    va_end(again);
    reply_append(s_scratch, (size_t)n);
    return n;
  }
  // Longer than the scratch: formatted again into a block of its own size.
  char* big = (char*)std::malloc((size_t)n + 1);
  if (!big) {
    va_end(again);
    if (s_srv.in_command && !s_srv.resp_lost) s_srv.resp_lost = "oom";
    return -1;
  }
  std::vsnprintf(big, (size_t)n + 1, format, again);
  va_end(again);
  reply_append(big, (size_t)n);
  std::free(big);
  return n;
}

extern "C" void debug_server_send_line(const char* text) {
  if (text) reply_append(text, std::strlen(text));
}

extern "C" void send_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

extern "C" void send_error(int id, const char* text) { send_error_with_key(id, error_key_of(s_srv.command), text); }

// ==========================================================================
// [DISPATCH]
// ==========================================================================

extern "C" const DebugCommand* debug_server_commands(void) {
  return s_srv.table_override ? s_srv.table_override : debug_server_program_commands();
}

namespace {

const DebugCommand* find_command(const char* name) {
  for (const DebugCommand* row = debug_server_commands(); row && row->name; row++)
    if (std::strcmp(row->name, name) == 0) return row;
  return nullptr;
}

// The command named by "cmd", else the request itself (a bare word).
void command_name(const char* req, char* name, size_t size) {
  if (json_get_str(req, "cmd", name, size)) return;
  size_t n = std::strlen(req);
  if (n > size - 1) n = size - 1;
  while (n > 0 && (req[n - 1] == ' ' || req[n - 1] == '\t' || req[n - 1] == '\r')) n--;
  std::memcpy(name, req, n);
  name[n] = '\0';
}

// Runs one request on the emulation thread and leaves its reply in the
// buffer. A reply that lost a piece is replaced by the command's error form.
void run_request(const char* req) {
  s_srv.resp_len = 0;
  if (s_srv.resp) s_srv.resp[0] = '\0';
  s_srv.resp_lost = nullptr;
  s_srv.in_command = true;
  if (*req) {
    char name[64];
    command_name(req, name, sizeof name);
    const int id = debug_json_get_int(req, "id", 0);
    if (const DebugCommand* row = find_command(name)) {
      s_srv.command = row;
      diag_ls_suppress_begin();
      row->handler(id, req);
      diag_ls_suppress_end();
      if (const char* lost = s_srv.resp_lost) {
        s_srv.resp_len = 0;
        s_srv.resp_lost = nullptr;
        send_error_with_key(id, error_key_of(row), lost);
      }
      s_srv.command = nullptr;
    } else {
      send_error_with_key(id, "error", "unknown command");
    }
  }
  s_srv.in_command = false;
}

}  // namespace

extern "C" void debug_server_request_quit(void) { s_srv.quit_requested.store(true); }

extern "C" void debug_server_poll(void) {
  IoChannel* io = s_srv.io;
  if (!io) return;  // never started: the one test of the hot path
  if (s_srv.quit_requested.load()) {
    psx_crash_trace_set_exit_origin("tcp_quit");
    debug_server_shutdown();
    std::exit(0);
  }
  starvation_watchdog_heartbeat();
  if (s_srv.in_command) return;  // commands never nest
  static char req[kRequestMax + 1];
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(io->mutex);
    if (io->state != kPending) return;
    std::memcpy(req, io->req, sizeof req);
    ticket = io->ticket;
    io->state = kRunning;
  }
  run_request(req);
  {
    std::lock_guard<std::mutex> lock(io->mutex);
    if (io->abandoned == ticket) {
      io->state = kIdle;  // its client already had the busy answer
    } else {
      io->state = kAnswered;
      io->answered = ticket;
    }
  }
  io->resp_cv.notify_all();
}

// ==========================================================================
// [IO]
// ==========================================================================

namespace {

// One send in chunks, blocking with a 2-second bound per send and 15
// seconds for the whole reply.
void send_all_blocking(PlatSocket c, const char* data, size_t len) {
  const uint64_t start = plat_mono_ms();
  plat_sock_set_blocking(c);
  plat_sock_set_send_timeout(c, kSendTimeoutMs);
  for (size_t sent = 0; sent < len;) {
    if (plat_mono_ms() - start >= kSendBudgetMs) break;
    const size_t chunk = len - sent < kSendChunk ? len - sent : kSendChunk;
    const int n = plat_sock_send(c, data + sent, chunk);
    if (n <= 0) break;
    sent += (size_t)n;
    starvation_watchdog_heartbeat();
  }
  plat_sock_set_nonblocking(c);
  s_srv.send_stall_ms.fetch_add(plat_mono_ms() - start);
}

// Reads up to the first line feed (at most 8,191 bytes; a carriage return
// before it is removed). False when the connection ends or fails first.
bool read_request(PlatSocket c, char* buf) {
  size_t len = 0;
  while (len < kRequestMax) {
    if (!s_srv.io_running.load()) return false;
    const int ready = plat_sock_poll_readable(c, kReadPollMs);
    if (ready < 0) return false;
    if (ready == 0) continue;
    int would_block = 0;
    const int n = plat_sock_recv(c, buf + len, kRequestMax - len, &would_block);
    if (n < 0 && would_block) continue;
    if (n <= 0) return false;
    if (char* lf = (char*)std::memchr(buf + len, '\n', (size_t)n)) {
      len = (size_t)(lf - buf);
      if (len > 0 && buf[len - 1] == '\r') len--;
      buf[len] = '\0';
      return true;
    }
    len += (size_t)n;
  }
  buf[len] = '\0';  // 8,191 bytes without a line feed are the request
  return true;
}

// Takes what the client already sent beyond the request, so that closing
// does not reset the connection before the client read its reply.
void drain(PlatSocket c) {
  char sink[4096];
  for (int i = 0; i < 64; i++) {
    int would_block = 0;
    if (plat_sock_recv(c, sink, sizeof sink, &would_block) <= 0) return;
  }
}

// Posts the request, waits for its answer and sends it, or the busy answer.
void exchange(IoChannel* io, PlatSocket c, const char* req) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(s_srv.busy_wait_ms.load());
  auto wait_step = [&](std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = deadline - now;
    io->resp_cv.wait_for(lock, left < milliseconds(1000) ? left : milliseconds(1000));
    return true;
  };
  std::unique_lock<std::mutex> lock(io->mutex);
  // A command whose client already gave up may still be running.
  while (io->state != kIdle && s_srv.io_running.load() && wait_step(lock)) {
  }
  bool answered = false;
  uint64_t ticket = 0;
  if (io->state == kIdle) {
    std::strncpy(io->req, req, kRequestMax);
    io->req[kRequestMax] = '\0';
    ticket = ++io->ticket;
    io->state = kPending;
    io->req_cv.notify_all();
    while (!(io->state == kAnswered && io->answered == ticket) && s_srv.io_running.load() && wait_step(lock)) {
    }
    answered = io->state == kAnswered && io->answered == ticket;
    if (!answered) {
      if (io->state == kPending)
        io->state = kIdle;  // not taken yet: withdrawn
      else if (io->state == kRunning)
        io->abandoned = ticket;  // its reply is discarded when it ends
    }
  }
  if (!answered) {
    lock.unlock();
    send_all_blocking(c, kBusyReply, sizeof kBusyReply - 1);
    return;
  }
  // Only this thread posts requests, so the buffer stays as it is while it
  // is sent without the lock (the emulation's poll finds nothing to take).
  lock.unlock();
  if (s_srv.resp_len > 0) send_all_blocking(c, s_srv.resp, s_srv.resp_len);
  lock.lock();
  io->state = kIdle;
  lock.unlock();
  io->resp_cv.notify_all();
}

// "quit" is answered here, before the process ends: the emulation thread's
// next poll shuts the server down and exits, so the client always reads the
// success reply, never the busy one.
bool serve_quit(PlatSocket c, const char* req) {
  char name[64];
  command_name(req, name, sizeof name);
  if (std::strcmp(name, "quit") != 0 || !find_command("quit")) return false;
  char reply[64];
  const int n = std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true}\n", debug_json_get_int(req, "id", 0));
  send_all_blocking(c, reply, (size_t)n);
  s_srv.quit_requested.store(true);
  return true;
}

void serve(IoChannel* io, PlatSocket c) {
  static char req[kRequestMax + 1];
  if (!read_request(c, req)) return;  // closed before a line feed: no answer
  if (std::strstr(req, "\"ping\""))
    send_all_blocking(c, kPongReply, sizeof kPongReply - 1);  // answered without the emulation
  else if (!serve_quit(c, req))
    exchange(io, c, req);
  drain(c);
}

void io_main(IoChannel* io, PlatSocket listener) {
  while (s_srv.io_running.load()) {
    const int ready = plat_sock_poll_readable(listener, kAcceptPollMs);
    if (ready == 0) continue;
    PlatSocket c = ready > 0 ? plat_sock_accept(listener, nullptr) : PLAT_SOCKET_INVALID;
    if (c == PLAT_SOCKET_INVALID) {
      plat_sleep_ms(5.0);
      continue;
    }
    serve(io, c);
    plat_sock_close(c);
  }
}

}  // namespace

// ==========================================================================
// [LIFECYCLE]
// ==========================================================================

namespace {

bool parse_number(const char*& p, uint64_t* out) {
  while (*p == ' ' || *p == '\t') p++;
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  *out = std::strtoull(p, &end, 0);
  if (end == p) return false;
  p = end;
  return true;
}

// "lo<sep>hi" with blanks or tabs around the separator, nothing after.
bool parse_pair(const char* text, const char* separators, uint64_t* lo, uint64_t* hi) {
  if (!text) return false;
  const char* p = text;
  if (!parse_number(p, lo)) return false;
  while (*p == ' ' || *p == '\t') p++;
  if (!*p || !std::strchr(separators, *p)) return false;
  p++;
  if (!parse_number(p, hi)) return false;
  while (*p == ' ' || *p == '\t') p++;
  return *p == '\0';
}

// Start-up steps 2 to 4: the read records, the read watch and the PC probes.
void read_start_switches() {
  const char* rec = std::getenv("PSX_RECORD_FRAME");
  if (rec && *rec) debug_read_records_arm((int64_t)std::strtoll(rec, nullptr, 0));
  uint64_t lo = 0, hi = 0;
  if (parse_pair(std::getenv("PSX_READ_WATCH"), ",", &lo, &hi)) debug_read_watch_set((uint32_t)lo, (uint32_t)hi);
  const char* intro = std::getenv("PSX_VRELL_INTRO_PROBE");
  const char* list = std::getenv("PSX_PC_PROBE");
  const bool intro_on = intro && *intro && intro[0] != '0';
  if (intro_on || (list && *list)) {
    DebugPcProbes* p = debug_pc_probes();
    std::memset(p->slot, 0, sizeof p->slot);
    p->n = 0;
    p->armed = 0;
    if (intro_on) pc_probe_arm_preset(std::atoi(intro) ? std::atoi(intro) : 1);
    if (list && *list) pc_probe_parse_list(list);
    if (p->n > 0) {
      p->armed = 1;
      std::printf("tarvel: pc_probe armed (%d pcs)\n", p->n);
    }
  }
}

// Start-up step 5: the listener on 127.0.0.1.
bool open_listener() {
  plat_sock_startup();
  PlatSocket s = s_srv.port <= 65535 ? plat_sock_tcp_open() : PLAT_SOCKET_INVALID;
  if (s == PLAT_SOCKET_INVALID) {
    s_srv.listen_err = plat_sock_last_error();
    std::printf("tarvel: debug server socket() FAILED\n");
    return false;
  }
  plat_sock_set_reuseaddr(s, 1);
  PlatSockAddr4 addr{};
  const bool have_addr = plat_sock_resolve_ipv4("127.0.0.1", (uint16_t)s_srv.port, &addr) == 0;  // loopback only
  if (!have_addr || plat_sock_bind(s, &addr) != 0 || plat_sock_listen(s, kBacklog) != 0) {
    s_srv.listen_err = plat_sock_last_error();
    std::printf("tarvel: debug server bind(%d) FAILED\n", s_srv.port);
    plat_sock_close(s);
    return false;
  }
  plat_sock_set_nonblocking(s);  // accept follows a readiness poll and never blocks
  s_srv.listen = s;
  std::printf("tarvel: debug server LISTENING on 127.0.0.1:%d\n", s_srv.port);
  return true;
}

}  // namespace

extern "C" int debug_server_init(int port) {
  if (s_srv.listen != PLAT_SOCKET_INVALID) return 0;  // already listening
  if (port > 0) s_srv.port = port;
  read_start_switches();
  const bool listening = open_listener();
  std::fflush(stdout);
  if (!listening) return -1;
  debug_phase_sampler_start();
  if (!s_srv.io) s_srv.io = new (std::nothrow) IoChannel();
  if (!s_srv.resp) {
    s_srv.resp = (char*)std::malloc(kReplyStart);
    s_srv.resp_cap = s_srv.resp ? kReplyStart : 0;
  }
  if (s_srv.io && s_srv.resp) {
    s_srv.io->state = kIdle;
    s_srv.io_running.store(true);
    IoChannel* io = s_srv.io;
    const PlatSocket listener = s_srv.listen;
    try {
      s_srv.io_thread = new std::thread(io_main, io, listener);
    } catch (...) {
      s_srv.io_thread = nullptr;
      s_srv.io_running.store(false);
    }
  }
  debug_server_stores_start();
  fntrace_arm_from_env("PSX_FNTRACE_ARM");
  uint64_t lo = 0, hi = 0;
  if (parse_pair(std::getenv("PSX_FN_FILTER"), ",-:;", &lo, &hi) && lo < hi && hi <= 0xFFFFFFFFull) {
    DebugTraceTables* t = debug_trace_tables();
    t->fn_filter_lo = (uint32_t)lo;
    t->fn_filter_hi = (uint32_t)hi;
    t->fn_trace_active = 1;
  }
  return 0;
}

extern "C" void debug_server_shutdown(void) {
  if (s_srv.listen == PLAT_SOCKET_INVALID) return;  // never started: the socket library needs no clean-up here
  s_srv.io_running.store(false);
  plat_sock_shutdown(s_srv.listen);  // ends a pending accept at once
  if (IoChannel* io = s_srv.io) {
    std::lock_guard<std::mutex> lock(io->mutex);
    io->resp_cv.notify_all();
  }
  if (std::thread* t = s_srv.io_thread) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    delete t;
    s_srv.io_thread = nullptr;
  }
  plat_sock_close(s_srv.listen);
  s_srv.listen = PLAT_SOCKET_INVALID;
}

// ==========================================================================
// [STATUS]
// ==========================================================================

extern "C" void debug_server_get_status(int* listening, int* port, int* listen_err) {
  if (listening) *listening = s_srv.listen != PLAT_SOCKET_INVALID ? 1 : 0;
  if (port) *port = s_srv.port;
  if (listen_err) *listen_err = s_srv.listen_err;
}

extern "C" uint64_t debug_server_get_tcp_stall_ms(void) { return s_srv.send_stall_ms.load(); }
extern "C" int debug_server_get_tcp_drops(void) { return 0; }
extern "C" int debug_server_is_connected(void) { return 0; }

// ==========================================================================
// [SEAMS]
// ==========================================================================

extern "C" void debug_server_set_command_table(const DebugCommand* table) { s_srv.table_override = table; }

extern "C" void debug_server_set_busy_wait_ms(uint32_t ms) { s_srv.busy_wait_ms.store(ms); }

extern "C" int debug_server_harness_request(const char* request, char** reply, size_t* length) {
  IoChannel* io = s_srv.io;
  if (!io || !request || !reply || s_srv.in_command) return -1;
  {
    std::lock_guard<std::mutex> lock(io->mutex);
    if (io->state != kIdle) return -1;
    std::strncpy(io->req, request, kRequestMax);
    io->req[kRequestMax] = '\0';
    io->ticket++;
    io->state = kPending;
  }
  debug_server_poll();
  std::lock_guard<std::mutex> lock(io->mutex);
  if (io->state != kAnswered || io->answered != io->ticket) {
    if (io->state == kPending) io->state = kIdle;
    return -1;
  }
  char* copy = (char*)std::malloc(s_srv.resp_len + 1);
  if (copy) {
    std::memcpy(copy, s_srv.resp ? s_srv.resp : "", s_srv.resp_len);
    copy[s_srv.resp_len] = '\0';
  }
  io->state = kIdle;
  if (!copy) return -1;
  *reply = copy;
  if (length) *length = s_srv.resp_len;
  return 0;
}

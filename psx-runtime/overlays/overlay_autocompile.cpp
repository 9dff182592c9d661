// The compile driver: runs the configured compile command as a child
// process (its own process group, umask 077, the four protocol variables in
// its environment only), reads its output line by line on a watch thread,
// prepares each shard it announces on a preparation thread, binds at most
// one prepared shard per frame on the main thread, judges each run by its
// exit code and its result line and backs off after failures.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"

namespace {

// The output tail keeps the newest 8192 bytes. The line cap leaves 1023 characters of text, since
// watch_thread_main stops adding at 1022 plus one. A published path must be shorter than 768
// characters.
constexpr size_t kTailCap = 8192;
constexpr size_t kLineCap = 1024;
constexpr size_t kPublishPathCap = 768;

// One announced shard on its way to binding. In raw it has just the path and a null prepared
// pointer; in ready it owns a prepared shard, which must end in a commit or a discard.
struct Node {
  std::string path;
  OverlayPreparedShard* prepared = nullptr;
};

// State shared by the main thread and the two threads of a run. The queues, the line and tail
// buffers and the per-run counters change under lock. The command, the paths, degraded and the
// backoff fields belong to the main thread and are used without it. A shard moves from raw (filled
// by the watch thread) to ready (filled by the preparation thread) and is taken by
// autocompile_poll_main.
struct Driver {
  std::vector<std::string> command;
  std::string working_dir, cache_dir, captures;
  std::string degraded;
  bool configured_once = false;
  std::mutex lock;
  std::condition_variable publish;
  // 0 is idle, 1 running, 2 done. autocompile_request sets 1, the preparation thread sets 2 once
  // its input is drained, and autocompile_poll_main returns it to 0 after judging the run.
  std::atomic<int32_t> state{0};
  PlatProcess* child = nullptr;
  std::thread watch, prepare;
  uint32_t runs = 0, fails = 0, consecutive = 0;
  uint64_t retry_not_before = 0;
  bool reported = false;
  std::atomic<int32_t> exit_code{-1};
  std::string tail;
  std::string line;
  bool overflow = false;
  uint32_t shard_ok = 0, shard_failed = 0, shard_skipped = 0;
  int32_t result_seen = 0;
  uint32_t shard_fail_total = 0;
  std::atomic<uint32_t> rescans{0};
  std::deque<Node> raw;
  std::deque<Node> ready;
  // Both flags mark a shard that is in neither queue: preparing while the preparation thread works
  // on it, commit_active while the main thread binds it. Empty queues alone therefore do not mean
  // that no shard is in flight.
  int32_t preparing = 0, commit_active = 0;
  bool input_done = false, stop = false;
  uint32_t drops = 0, parse_failures = 0, load_failures = 0;
  uint32_t prepared_count = 0, prepare_fail = 0, prepare_retry = 0, prepare_giveup = 0, ready_highwater = 0;
  uint64_t prepare_total_us = 0, prepare_max_us = 0, prepare_last_us = 0;
  uint64_t (*ms)() = plat_mono_ms;
};

Driver& D() {
  // Allocated once and not destroyed at exit. A static object would run its destructor then, and
  // destroying a std::thread that is still joinable terminates the process.
  static Driver* d = new Driver;
  return *d;
}

void set_degraded(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_degraded(const char* fmt, ...) {
  Driver& d = D();
  // The first reason wins until autocompile_reset clears it, so a later, more general failure does
  // not hide the cause found at configuration. Text beyond 599 characters is cut.
  if (!d.degraded.empty()) return;
  char text[600];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  d.degraded = text;
}

bool all_digits(const char* s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++)
    if (!std::isdigit((unsigned char)s[i])) return false;
  return true;
}

// Ten digits at most keep the sum far inside 64 bits, so the range test afterwards is exact:
// 4294967295 passes, 4294967296 is refused. An empty run of digits is refused too, and *out is
// written just on success.
bool parse_u32(const char* s, size_t n, uint32_t* out) {
  if (!all_digits(s, n) || n > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = v * 10 + (uint64_t)(s[i] - '0');
  if (v > 0xFFFFFFFFull) return false;
  *out = (uint32_t)v;
  return true;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value of an option: "--name value" or "--name=value"; empty: none.
std::string option_value(const std::vector<std::string>& argv, const char* name) {
  const size_t n = std::strlen(name);
  // Starts at 1 because argv[0] is the program. For "--recompiler=x" the name is 12 characters
  // long, argv[i][12] is '=' and the value starts at 13. A bare option at the end of the command
  // yields an empty string.
  for (size_t i = 1; i < argv.size(); i++) {
    if (argv[i] == name) return i + 1 < argv.size() ? argv[i + 1] : std::string();
    if (argv[i].compare(0, n, name) == 0 && argv[i].size() > n && argv[i][n] == '=') return argv[i].substr(n + 1);
  }
  return {};
}

// Warns but does not block: the command stays configured and runs are still tried. A relative
// value is resolved against working_dir if one is set, otherwise it is probed as it stands. An
// option that is absent or empty is not checked.
void check_path_option(const char* name) {
  Driver& d = D();
  std::string value = option_value(d.command, name);
  if (value.empty()) return;
  if (value.size() > 259) value.resize(259);
  std::string resolved = value;
  if (value[0] != '/' && !d.working_dir.empty()) resolved = d.working_dir + "/" + value;
  uint64_t size = 0;
  if (plat_file_probe(resolved.c_str(), &size) == PLAT_FILE_OK || plat_dir_exists(resolved.c_str())) return;
  set_degraded("overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every compile will "
               "fail and overlay execution will stay in the interpreter. Fix the path in [runtime] "
               "overlay_autocompile_cmd, or build the recompiler where it points.",
               name, value.c_str(), resolved.c_str());
  std::printf("tarvel: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
              "  Every overlay compile will fail and execution will stay in the interpreter.\n"
              "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a console.\n",
              name, value.c_str(), resolved.c_str());
  std::fflush(stdout);
}

// Called by watch_thread_main with d.lock held, so it must not take the lock itself. Lines of
// neither known form are ignored here and remain visible in the tail. If several result lines
// arrive, the last one counts.
void handle_line(Driver& d) {
  if (d.overflow) {
    // The text of an overlong line is incomplete, so it is not interpreted. Counting it as a parse
    // failure makes autocompile_poll_main judge the whole run as failed.
    d.parse_failures++;
    return;
  }
  uint32_t ok = 0, failed = 0, skipped = 0;
  static const char kPublished[] = "PSX_SHARD_PUBLISHED ";
  if (autocompile_parse_result_line(d.line.c_str(), &ok, &failed, &skipped)) {
    d.shard_ok = ok;
    d.shard_failed = failed;
    d.shard_skipped = skipped;
    d.result_seen = 1;
  } else if (d.line.compare(0, sizeof kPublished - 1, kPublished) == 0) {
    const std::string path = d.line.substr(sizeof kPublished - 1);
    if (path.size() >= kPublishPathCap) {
      d.parse_failures++;
    } else if (!path.empty()) {
      d.raw.push_back(Node{path, nullptr});
      d.publish.notify_one();
    }
  }
}

void watch_thread_main(PlatProcess* child) {
  Driver& d = D();
  char block[1024];
  bool killed = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(d.lock);
      // The stop request is seen here, between reads. The 100 ms read interval below bounds how
      // long a silent child can delay it, and killed keeps the terminate call from being repeated.
      if (d.stop && !killed) {
        plat_process_terminate(child);
        killed = true;
      }
    }
    const int64_t n = plat_process_read(child, block, sizeof block, 100);
    if (n == 0) break;
    if (n < 0) {
      if (killed) break;  // the group is gone; nothing more will come
      continue;           // nothing in this interval
    }
    std::lock_guard<std::mutex> g(d.lock);
    for (int64_t i = 0; i < n; i++) {
      const char c = block[i];
      if (c == '\r') continue;
      if (c == '\n') {
        handle_line(d);
        d.line.clear();
        d.overflow = false;
      } else if (d.line.size() <= kLineCap - 2) {
        d.line += c;
      } else {
        d.overflow = true;
      }
    }
    // The tail takes the raw block, carriage returns included, and loses its oldest bytes first.
    // With 8000 bytes held and 500 added, the first 308 are erased.
    d.tail.append(block, (size_t)n);
    if (d.tail.size() > kTailCap) d.tail.erase(0, d.tail.size() - kTailCap);
  }
  int code = -1;
  if (plat_process_wait(child, -1, &code) != 1) code = -1;
  std::lock_guard<std::mutex> g(d.lock);
  // A last line without a newline is not handed to handle_line but counted as a parse failure, so
  // output that breaks off in mid-line fails the run.
  if (!d.line.empty() || d.overflow) d.parse_failures++;
  d.line.clear();
  d.overflow = false;
  if (d.child == child) d.child = nullptr;
  plat_process_close(child);
  // The exit code is stored before input_done is set. The preparation thread reports state 2 only
  // after it has seen input_done, so the main thread finds the final code when it judges the run.
  d.exit_code.store(code);
  d.input_done = true;
  d.publish.notify_all();
}

// Works through raw one shard at a time and ends when stop is set, or when raw is empty and the
// watch thread has finished. While a shard waits in ready or is being committed, it does not start
// on the next, so at most one prepared shard is held for the main thread.
void prepare_thread_main() {
  Driver& d = D();
  std::unique_lock<std::mutex> g(d.lock);
  for (;;) {
    d.publish.wait(g, [&] { return d.stop || !d.raw.empty() || d.input_done; });
    while (!d.raw.empty() && !d.stop && (d.commit_active || !d.ready.empty())) d.publish.wait(g);
    if (d.stop || (d.raw.empty() && d.input_done)) break;
    if (d.raw.empty()) continue;
    Node node = d.raw.front();
    d.raw.pop_front();
    // Set in the same locked section as the pop, so no observer can find the shard missing from
    // raw and preparing still 0. The lock is then released, because preparing may take long and
    // the watch thread must keep draining the child's output.
    d.preparing = 1;
    g.unlock();
    uint64_t took = 0;
    // Up to three attempts, 100 ms apart. took is overwritten by each attempt, so the timing
    // figures cover the last one and leave out the sleeps.
    for (int attempt = 0; attempt < 3; attempt++) {
      const uint64_t t0 = plat_mono_ns();
      node.prepared = overlay_loader_prepare_published(node.path.c_str());
      took = (plat_mono_ns() - t0) / 1000;
      if (node.prepared) break;
      bool stopping;
      {
        std::lock_guard<std::mutex> g2(d.lock);
        // Counts failed attempts, the third included: a shard that is given up after three tries
        // adds 3 here and 1 to prepare_giveup.
        d.prepare_retry++;
        stopping = d.stop;
      }
      if (stopping || attempt == 2) break;
      plat_sleep_ms(100);
    }
    g.lock();
    d.preparing = 0;
    d.prepared_count++;
    d.prepare_total_us += took;
    d.prepare_last_us = took;
    if (took > d.prepare_max_us) d.prepare_max_us = took;
    if (!node.prepared) {
      d.prepare_fail++;
      d.prepare_giveup++;
      // A shard that could not be prepared counts as a load failure, which makes the run fail even
      // if the child itself reports success.
      d.load_failures++;
      continue;
    }
    if (d.stop) {
      // The prepared shard is not in ready yet, so the cleanup in autocompile_shutdown cannot see
      // it. This thread still owns it and has to discard it.
      overlay_loader_discard_prepared(node.prepared);
      continue;
    }
    d.publish.wait(g, [&] { return d.ready.empty() || d.stop; });
    if (d.stop) {
      overlay_loader_discard_prepared(node.prepared);
      continue;
    }
    d.ready.push_back(node);
    if (d.ready.size() > d.ready_highwater) d.ready_highwater = (uint32_t)d.ready.size();
    d.publish.notify_all();
  }
  // The lock is still held here, so stop is read consistently. After a stop the state is left
  // alone, since autocompile_shutdown or the error path of autocompile_request sets it to 0.
  if (!d.stop) d.state.store(2);
}

// The caller must not hold d.lock, because both threads need it to finish. Joining before the next
// run is required as well: assigning a new std::thread over one that is still joinable terminates
// the process.
void join_run_threads(Driver& d) {
  if (d.prepare.joinable()) d.prepare.join();
  if (d.watch.joinable()) d.watch.join();
}

// Empties both queues and releases the prepared shards in ready. Returns false and changes nothing
// while a shard is being prepared or committed, because its owner is then another step that still
// uses it.
bool discard_all(Driver& d) {
  std::lock_guard<std::mutex> g(d.lock);
  if (d.commit_active || d.preparing) return false;
  for (Node& n : d.ready) overlay_loader_discard_prepared(n.prepared);
  d.ready.clear();
  d.raw.clear();
  return true;
}

const char* state_name(int32_t s) { return s == 1 ? "running" : s == 2 ? "done" : "idle"; }

}  // namespace

extern "C" {

// Replaces the clock for the retry delay and its display in the status; null restores the platform
// clock. The preparation times are measured with plat_mono_ns and are not affected.
void autocompile_set_clock(uint64_t (*ms)(void)) { D().ms = ms ? ms : plat_mono_ms; }

// Accepts for example "PSX_SHARD_RESULT ok=3 failed=0 skipped=2 time=15" and yields 3, 0 and 2.
// The three counts must come in this order with single blanks. The outputs are written only after
// the whole line has passed, so a refused line leaves the caller's values as they were.
int32_t autocompile_parse_result_line(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped) {
  static const char kHead[] = "PSX_SHARD_RESULT ok=";
  if (!line || std::strncmp(line, kHead, sizeof kHead - 1) != 0) return 0;
  const char* p = line + sizeof kHead - 1;
  uint32_t v[3];
  static const char* const kNext[] = {" failed=", " skipped="};
  for (int i = 0; i < 3; i++) {
    size_t n = 0;
    while (std::isdigit((unsigned char)p[n])) n++;
    if (!parse_u32(p, n, &v[i])) return 0;
    p += n;
    if (i < 2) {
      const size_t k = std::strlen(kNext[i]);
      if (std::strncmp(p, kNext[i], k) != 0) return 0;
      p += k;
    }
  }
  // Further fields: key=value tokens (key of letters, digits and '_', a
  // decimal value) separated by blanks, tabs or CR; nothing else.
  while (*p) {
    // The first character after a value must be a separator, so "skipped=2x" is refused. Trailing
    // blanks at the end of the line are accepted.
    if (!is_separator(*p)) return 0;
    while (is_separator(*p)) p++;
    if (!*p) break;
    size_t k = 0;
    while (std::isalnum((unsigned char)p[k]) || p[k] == '_') k++;
    if (k == 0 || p[k] != '=') return 0;
    p += k + 1;
    size_t n = 0;
    while (std::isdigit((unsigned char)p[n])) n++;
    // Further values are checked for digits but not converted, so their size has no limit.
    if (n == 0) return 0;
    p += n;
  }
  *ok = v[0];
  *failed = v[1];
  *skipped = v[2];
  return 1;
}

// Copies the command up to argc or the first null entry. An empty command or an empty program name
// switches the driver off, yet configured_once stays set so that polling and shutdown still work.
// An unresolved program is reported, but the command is kept.
void autocompile_configure(const char* const* argv, int32_t argc, const char* working_dir) {
  Driver& d = D();
  d.command.clear();
  for (int32_t i = 0; argv && i < argc && argv[i]; i++) d.command.emplace_back(argv[i]);
  d.working_dir = working_dir ? working_dir : "";
  if (d.working_dir.size() > 511) d.working_dir.resize(511);
  d.configured_once = true;
  if (d.command.empty() || d.command[0].empty()) {
    d.command.clear();
    return;
  }
  std::string program = d.command[0];
  if (program.size() > 259) program.resize(259);
  char found[4096];
  // A resolved path longer than 259 characters is treated like a program that was not found. This
  // check comes before the option checks, so its reason is the one set_degraded keeps.
  if (plat_find_program(program.c_str(), found, sizeof found) && std::strlen(found) <= 259) {
    std::printf("tarvel: overlay autocompile interpreter: %s\n", found);
  } else {
    set_degraded("overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run will fail and "
                 "overlay execution will stay in the interpreter.",
                 program.c_str());
    std::printf("tarvel: overlay autocompile interpreter '%s' does not resolve on PATH \xE2\x80\x94 every compile run "
                "will fail.\n",
                program.c_str());
  }
  std::fflush(stdout);
  check_path_option("--recompiler");
  check_path_option("--runtime-include");
}

void autocompile_set_cache_paths(const char* cache_dir, const char* captures) {
  D().cache_dir = cache_dir ? cache_dir : "";
  D().captures = captures ? captures : "";
}

int32_t autocompile_configured(void) { return D().command.empty() ? 0 : 1; }
// A finished run still counts as busy in state 2, until autocompile_poll_main has joined its
// threads and judged it.
int32_t autocompile_busy(void) { return D().state.load() != 0 ? 1 : 0; }

int32_t autocompile_toolchain_available(void) {
  // Evaluated on the first call and kept for the life of the process, so later changes to PATH
  // have no effect.
  static const int32_t answer = [] {
    const char* path = std::getenv("PATH");
    const std::string list = path ? path : "";
    size_t at = 0;
    while (at < list.size()) {
      // For the last entry find returns npos, and min turns that into the list's end. With
      // "/usr/bin:/bin" the first round takes 0 to 8 and continues at 9; the second takes "/bin"
      // and moves past the end.
      const size_t colon = std::min(list.find(':', at), list.size());
      const std::string dir = list.substr(at, colon - at);
      at = colon + 1;
      if (dir.empty() || dir.size() > 479) continue;
      for (const char* name : {"gcc", "cc", "clang"}) {
        uint64_t size = 0;
        if (plat_file_probe((dir + "/" + name).c_str(), &size) == 0) return 1;
      }
    }
    return 0;
  }();
  return answer;
}

// Returns 1 only if a child and both threads were started. It refuses while no command is set,
// while a run is open or while the retry delay lasts. A refusal of this kind is not counted as a
// failure.
int32_t autocompile_request(void) {
  Driver& d = D();
  if (d.command.empty() || d.state.load() != 0) return 0;
  if (d.retry_not_before && d.ms() < d.retry_not_before) return 0;
  if (!discard_all(d)) return 0;
  {
    std::lock_guard<std::mutex> g(d.lock);
    // These values belong to a single run. The totals runs, fails, consecutive, shard_fail_total
    // and rescans carry on from one run to the next.
    d.drops = d.parse_failures = d.load_failures = 0;
    d.prepared_count = d.prepare_fail = d.prepare_retry = d.prepare_giveup = d.ready_highwater = 0;
    d.prepare_total_us = d.prepare_max_us = d.prepare_last_us = 0;
    d.commit_active = 0;
    d.input_done = d.stop = false;
    d.line.clear();
    d.overflow = false;
    d.tail.clear();
    d.shard_ok = d.shard_failed = d.shard_skipped = 0;
    d.result_seen = 0;
    d.exit_code.store(-1);
  }
  std::vector<std::string> env;
  if (!d.cache_dir.empty()) env.push_back("PSX_OVERLAY_CACHE_DIR=" + d.cache_dir);
  if (!d.captures.empty()) env.push_back("PSX_OVERLAY_CAPTURES=" + d.captures);
  env.push_back("PSX_OVERLAY_LIVE_AUTOCOMPILE=1");
  env.push_back("PSX_OVERLAY_FLAVOR=0");
  std::vector<const char*> envp, argv;
  // Pointers are taken after env is complete. Taking them while strings were still being added
  // would leave them dangling once the vector reallocates.
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  for (const std::string& a : d.command) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  PlatSpawnOptions opt{};
  opt.cwd = d.working_dir.empty() ? nullptr : d.working_dir.c_str();
  opt.capture_output = 1;
  opt.stdin_null = 1;
  opt.env_set = envp.data();
  opt.set_umask = 1;
  opt.umask = 077;
  char err[512];
  PlatProcess* child = plat_spawn(argv.data(), &opt, err, sizeof err);
  if (!child) {
    {
      std::lock_guard<std::mutex> g(d.lock);
      // The spawn error takes the place of child output, so the warning and the status show why
      // nothing ran. The inner scope releases the lock before autocompile_note_failure, which may
      // take it again; std::mutex is not recursive.
      d.tail = std::string(err) + "\n";
    }
    autocompile_note_failure();
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(d.lock);
    d.child = child;
  }
  // Must precede the thread start: a preparation thread that ends quickly stores 2, and a later
  // store of 1 would overwrite it and leave the driver busy for good.
  d.state.store(1);
  d.runs++;
  try {
    d.prepare = std::thread(prepare_thread_main);
    d.watch = std::thread(watch_thread_main, child);
  } catch (...) {
    {
      // Creating a std::thread can throw. The watch thread is created last, so it does not exist
      // when control arrives here, and the child it would have closed is killed and closed below.
      // stop releases a preparation thread that may already be waiting.
      std::lock_guard<std::mutex> g(d.lock);
      d.stop = true;
      d.child = nullptr;
      d.publish.notify_all();
    }
    plat_process_kill(child);
    plat_process_close(child);
    join_run_threads(d);
    d.state.store(0);
    autocompile_note_failure();
    return 0;
  }
  return 1;
}

// Doubles the delay with each failure in a row: 1 s, 2 s, 4 s and so on to 256 s at the ninth,
// then 300 s. The caller must not hold d.lock.
void autocompile_note_failure(void) {
  Driver& d = D();
  d.fails++;
  // Stops at 31, and the shift is limited to 18 as well, so long series of failures can overflow
  // neither the counter nor the shifted delay.
  if (d.consecutive <= 30) d.consecutive++;
  const uint32_t shift = d.consecutive - 1 < 18 ? d.consecutive - 1 : 18;
  uint64_t delay = 1000ull << shift;
  if (delay > 300000) delay = 300000;
  d.retry_not_before = d.ms() + delay;
  // The long warning appears at the third failure in a row and once only until autocompile_reset;
  // a successful run in between does not re-arm it.
  if (d.consecutive < 3 || d.reported) return;
  d.reported = true;
  const int code = d.exit_code.load();
  set_degraded("overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native "
               "code, so overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in "
               "game.toml: every path in it must resolve from the process working directory.",
               d.consecutive, code);
  std::string tail;
  {
    std::lock_guard<std::mutex> g(d.lock);
    // Copied under the lock so that the slow console output below runs without it.
    tail = d.tail.size() > 8191 ? d.tail.substr(d.tail.size() - 8191) : d.tail;
  }
  std::printf("tarvel: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
              "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
              "  frame times will be far worse than this build is capable of.\n"
              "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
              "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
              "  Last compiler output:\n%s%s",
              d.consecutive, code, tail.empty() ? "    (no output captured)\n" : tail.c_str(),
              !tail.empty() && tail.back() != '\n' ? "\n" : "");
  std::fflush(stdout);
}

// Meant for regular calls from the main thread. The first half binds one waiting shard, the second
// closes a run whose preparation thread has finished. A run is thus judged only after its last
// shard was bound.
void autocompile_poll_main(void) {
  Driver& d = D();
  if (!d.configured_once) return;
  Node node;
  bool have = false;
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.ready.empty()) {
      node = d.ready.front();
      d.ready.pop_front();
      // Set together with the pop, it holds the preparation thread back until the commit is over.
      // The commit itself runs without the lock, so output is still read meanwhile.
      d.commit_active = 1;
      have = true;
    }
  }
  if (have) {
    const int32_t bound = overlay_loader_commit_published(node.prepared);
    std::lock_guard<std::mutex> g(d.lock);
    if (bound < 1) d.load_failures++;
    d.commit_active = 0;
    d.publish.notify_all();
    d.rescans++;
  }
  if (d.state.load() != 2) return;
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.raw.empty() || !d.ready.empty() || d.preparing || d.commit_active) return;
  }
  join_run_threads(d);
  bool succeeded;
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.result_seen) {
      // Second chance for a result that did not start its line, such as one printed after other
      // text without a newline. The last occurrence in the tail is used; without a closing newline
      // the rest of the tail is taken.
      const size_t at = d.tail.rfind("PSX_SHARD_RESULT");
      if (at != std::string::npos) {
        std::string line = d.tail.substr(at, d.tail.find('\n', at) - at);
        if (line.size() > 255) line.resize(255);
        uint32_t ok = 0, failed = 0, skipped = 0;
        if (autocompile_parse_result_line(line.c_str(), &ok, &failed, &skipped)) {
          d.shard_ok = ok;
          d.shard_failed = failed;
          d.shard_skipped = skipped;
          d.result_seen = 1;
        }
      }
    }
    if (d.result_seen) d.shard_fail_total += d.shard_failed;
    // An exit code of 0 is not enough: without a result line, with a failed shard, or after a
    // shard that could not be parsed, prepared or bound, the run counts as failed and delays the
    // next one.
    succeeded = d.exit_code.load() == 0 && d.result_seen && d.shard_failed == 0 && d.drops == 0 &&
                d.load_failures == 0 && d.parse_failures == 0;
  }
  d.state.store(0);
  // Done after failed runs too, since a run may have produced some shards before it failed.
  overlay_loader_rescan();
  d.rescans++;
  if (succeeded) {
    d.consecutive = 0;
    d.retry_not_before = 0;
  } else {
    autocompile_note_failure();
  }
}

// Blocks until both threads have ended: stop makes the watch thread terminate the child and the
// preparation thread leave its waits. Only after the join can ready no longer grow, so the
// remaining shards are discarded then. Repeated calls do no harm, as finished threads are no
// longer joinable.
void autocompile_shutdown(void) {
  Driver& d = D();
  if (!d.configured_once) return;
  {
    std::lock_guard<std::mutex> g(d.lock);
    d.stop = true;
    d.publish.notify_all();
  }
  join_run_threads(d);
  {
    std::lock_guard<std::mutex> g(d.lock);
    for (Node& n : d.ready) overlay_loader_discard_prepared(n.prepared);
    d.ready.clear();
    d.raw.clear();
  }
  d.state.store(0);
}

int32_t json_escape_into(char* out, int32_t capacity, const char* text, int32_t length) {
  if (!out || capacity < 1) return 0;
  int32_t o = 0;
  // The margin of 8 leaves room for the longest escape, six characters, plus the terminator. A
  // capacity of 8 or less therefore gives an empty string.
  for (int32_t i = 0; text && i < length && o < capacity - 8; i++) {
    const unsigned char c = (unsigned char)text[i];
    if (c == '\t') o += std::snprintf(out + o, 3, "\\t");
    else if (c == '\n') o += std::snprintf(out + o, 3, "\\n");
    else if (c == '\r') continue;
    else if (c == '"' || c == '\\') o += std::snprintf(out + o, 3, "\\%c", c);
    else if (c < 0x20 || c >= 0x80) o += std::snprintf(out + o, 7, "\\u%04x", c);
    else out[o++] = (char)c;
  }
  out[o] = '\0';
  return o;
}

// Returns the length snprintf would need, so a result of capacity or more means the text was cut,
// and a null buf can be used to ask for the size. The lock is held while formatting, which keeps
// the counters consistent with each other.
int32_t autocompile_status_json(char* buf, int32_t capacity) {
  Driver& d = D();
  char reason[720], tail[2048];
  json_escape_into(reason, sizeof reason, d.degraded.c_str(), (int32_t)d.degraded.size());
  std::lock_guard<std::mutex> g(d.lock);
  // Shows the last 900 bytes at most. Text with many escapes can still outgrow the buffer of 2048,
  // in which case its end is lost.
  const size_t from = d.tail.size() > 900 ? d.tail.size() - 900 : 0;
  json_escape_into(tail, sizeof tail, d.tail.c_str() + from, (int32_t)(d.tail.size() - from));
  const uint64_t now = d.ms();
  const uint64_t retry = d.retry_not_before > now ? d.retry_not_before - now : 0;
  return std::snprintf(
      buf, buf && capacity > 0 ? (size_t)capacity : 0,
      "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
      "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
      "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":%u,"
      "\"publish_ready_highwater\":%u,\"publish_preparing\":%u,\"publish_prepare_count\":%u,"
      "\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,"
      "\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,"
      "\"output_tail\":\"%s\"}",
      d.degraded.empty() ? 0 : 1, reason, autocompile_configured(), state_name(d.state.load()), d.runs, d.fails,
      d.rescans.load(), d.exit_code.load(), d.consecutive, (unsigned long long)retry, d.shard_ok, d.shard_failed,
      d.shard_skipped, d.shard_fail_total, d.result_seen, (uint32_t)d.ready.size(), d.ready_highwater,
      (uint32_t)d.preparing, d.prepared_count, d.prepare_fail, d.prepare_retry, d.prepare_giveup,
      (unsigned long long)d.prepare_total_us, (unsigned long long)d.prepare_max_us,
      (unsigned long long)d.prepare_last_us, tail);
}

// The pointer refers to the driver's own string and is valid until autocompile_reset clears it;
// null means no reason is recorded.
const char* autocompile_degraded_reason(void) { return D().degraded.empty() ? nullptr : D().degraded.c_str(); }

int32_t code_provider_init(const char* wanted_backend, int32_t gcc_available) {
  return overlay_backend_resolve(wanted_backend, gcc_available);
}

const OverlayCodeProvider* code_provider_active(void) {
  static const OverlayCodeProvider kProvider = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                                                autocompile_poll_main};
  return &kProvider;
}

void autocompile_reset(void) {
  // Comes first because it ends the threads; the fields below that are used without the lock can
  // then be cleared.
  autocompile_shutdown();
  Driver& d = D();
  // A clock set through autocompile_set_clock survives the reset.
  uint64_t (*ms)() = d.ms;
  std::lock_guard<std::mutex> g(d.lock);
  d.command.clear();
  d.working_dir.clear();
  d.cache_dir.clear();
  d.captures.clear();
  d.degraded.clear();
  d.configured_once = false;
  d.runs = d.fails = d.consecutive = 0;
  d.retry_not_before = 0;
  d.reported = false;
  d.exit_code.store(-1);
  d.tail.clear();
  d.line.clear();
  d.overflow = false;
  d.shard_ok = d.shard_failed = d.shard_skipped = 0;
  d.result_seen = 0;
  d.shard_fail_total = 0;
  d.rescans.store(0);
  d.input_done = d.stop = false;
  d.drops = d.parse_failures = d.load_failures = 0;
  d.ms = ms;
}

}  // extern "C"

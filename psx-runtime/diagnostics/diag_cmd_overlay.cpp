// Debug commands that inspect and steer the native overlays (the loader's
// status and counters, its candidate, ring and shadow dumps, native
// execution, blocked entries, interrupt suppression during native runs, the
// capture and compile services), save the regions of main RAM written since
// the game's code was loaded, and read, write to file or clear the device
// event ring. Most replies are followed by one empty line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"

namespace {

constexpr uint32_t kRamPages = 512;  // 4 KiB pages of the 2 MiB main RAM
// Bound on the retry in dump_value: a reported length of 64 MiB or more is not asked for again,
// and the value comes back empty.
constexpr int kMaxDumpBytes = 64 << 20;

// A JSON value written by one of the loader's dump functions, which return
// the whole length even when it did not fit: a value cut short is written
// again into a buffer of its full length.
std::vector<char> dump_value(int (*dump)(char*, int, uint32_t), uint32_t arg, int size) {
  // The result is NUL-terminated and at least one byte long, so callers can pass data() on without
  // a check. With size 8192 and a value of 10000 characters, the first call returns 10000 and the
  // second gets 10001 bytes, one more for the terminator.
  std::vector<char> buf((size_t)size);
  int n = dump(buf.data(), size, arg);
  // A length equal to size counts as cut short too, because the terminator needs the last byte.
  if (n >= size && n < kMaxDumpBytes) {
    buf.assign((size_t)n + 1, '\0');
    n = dump(buf.data(), n + 1, arg);
  }
  // Catches a failed dump, a value over the limit and one that grew between the two calls. These
  // give an empty string, not JSON broken off in the middle.
  if (n < 0 || n >= (int)buf.size()) n = 0;
  buf.resize((size_t)n + 1);
  buf[(size_t)n] = '\0';
  return buf;
}

// A text field cut to max characters; def when absent.
std::string text_field(const char* req, const char* key, size_t max, const char* def) {
  // One byte more than max, for the terminator.
  std::vector<char> out(max + 1);
  return json_get_str(req, key, out.data(), out.size()) ? std::string(out.data()) : std::string(def);
}

// {"id":id,"ok":true,"<name>":value} followed by an empty line.
void send_one(int id, const char* name, long long value) {
  DebugReply r(id);
  r.i64(name, value);
  r.send(true);
}

}  // namespace

// ---- Code regions ------------------------------------------------------------------------

void handle_overlay_dump(int id, const char* req) {
  // lo is an offset into main RAM, in decimal, octal or 0x form, and is rounded down to its page.
  // A segment address such as 0x80098000 gives page 0x80098, past the 512 pages, and lists
  // nothing. A written run that began below lo is reported from lo's page on.
  char lo_text[32];
  const uint64_t lo = json_get_str(req, "lo", lo_text, sizeof lo_text) ? std::strtoull(lo_text, nullptr, 0) : 0x98000;
  const std::string dir = text_field(req, "dir", 511, "overlays");
  // The folder and its missing parents, each level confined; a refused
  // folder still lists its regions, and no file is written.
  char folder[1024];
  // For "a/b/c" this loop asks for "a" and "a/b", and the call after it for the whole path.
  // Results for the parents are ignored, since the last call decides whether files are written.
  for (size_t slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', slash + 1))
    if (slash > 0) debug_dump_path(dir.substr(0, slash).c_str(), 1, folder, sizeof folder);
  const bool writable = debug_dump_path(dir.c_str(), 1, folder, sizeof folder) == 0;
  const std::string prefix = dir + "/";
  // Room for the worst case: with every second page written there are 256 regions of about 80
  // characters, roughly 20 KiB.
  DebugReply r(id, 65536);
  if (r.failed()) return send_error(id, "alloc failed");
  r.open_list("regions");
  // The bitmap has one bit per page, 32 to a word: the default start 0x98000 is page 152, which is
  // bit 24 of word 4.
  for (uint64_t page = lo >> 12; page < kRamPages; page++) {
    if (!(dirty_ram_bitmap[page >> 5] & (1u << (page & 31)))) continue;
    // end is exclusive and grows over adjoining written pages, so a run becomes one region. The
    // bound is tested before the bit, which keeps the scan from reading the bitmap beyond the last
    // page.
    uint64_t end = page + 1;
    while (end < kRamPages && (dirty_ram_bitmap[end >> 5] & (1u << (end & 31)))) end++;
    const uint32_t addr = (uint32_t)(page << 12);
    const uint32_t size = (uint32_t)((end - page) << 12);
    const uint32_t crc = crc32_compute(g_psx_ram + addr, size);
    char file[16];
    // The file is named by its contents: regions with equal bytes share one file, and dumping
    // unchanged memory again rewrites the same name.
    std::snprintf(file, sizeof file, "%08X.bin", crc);
    if (writable) {
      if (FILE* out = debug_dump_fopen((prefix + file).c_str(), "wb")) {
        std::fwrite(g_psx_ram + addr, 1, size, out);
        std::fclose(out);
      }
    }
    r.item("{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", addr, size, crc, file);
    // The loop's own increment then skips page end, already known to be clear or past RAM. With
    // pages 152 and 153 written, end is 154, the region is 0x98000 with size 0x2000, and the scan
    // goes on at 155.
    page = end;
  }
  r.send(true);
}

// ---- The native-overlay loader ----------------------------------------------------------

void handle_overlay_loader_status(int id, const char*) {
  // Everything is fetched into locals before the reply is opened. Several reply keys differ from
  // the names used here: "registered" is valid, "regions" is candidates, "unregistered_funcs" is
  // no_manifest and "reval_attempts" is rehashes.
  int32_t active = 0, valid = 0, found = 0, copied = 0;
  uint32_t checked_count = 0, last_crc = 0, checked[8] = {};
  char cache_dir[767] = {}, game_id[64] = {};
  overlay_loader_get_status(&active, &valid, &checked_count, cache_dir, sizeof cache_dir, game_id, sizeof game_id,
                            checked, 8, &copied, &last_crc, &found);
  int32_t loads = 0, invalidations = 0, no_manifest = 0, revalidations = 0, candidates = 0;
  uint64_t native_runs = 0, interpreted = 0, stale = 0;
  uint32_t store_pc = 0, store_addr = 0, store_size = 0;
  overlay_loader_get_counters(&loads, &invalidations, &no_manifest, &native_runs, &interpreted, &stale, &store_pc,
                              &store_addr, &store_size, nullptr, &revalidations);
  int32_t rehashes = 0, rehash_misses = 0;
  uint32_t reval_crc = 0;
  overlay_loader_get_reload_debug(nullptr, nullptr, &candidates, nullptr, nullptr, &rehashes, &rehash_misses,
                                  &reval_crc);
  DiagOverlayRegion0 r0{};
  diag_overlay_region0(&r0);
  uint64_t need_defer = 0, need_irq = 0, skip_none = 0, skip_sr = 0, skip_cooldown = 0, skip_nested = 0;
  psx_interrupt_delivery_diag(&need_defer, &need_irq, &skip_none, &skip_sr, &skip_cooldown, &skip_nested);
  int32_t warm_loaded = 0, warm_pending = 0;
  overlay_loader_warm_counts(&warm_loaded, &warm_pending);
  char last_msg[511] = {};
  // The message is cut to 510 characters, and a null message becomes empty text.
  std::snprintf(last_msg, sizeof last_msg, "%s", overlay_loader_last_msg() ? overlay_loader_last_msg() : "");

  DebugReply r(id, 4096);
  if (r.failed()) return send_error(id, "alloc failed");
  r.i64("active", active);
  r.i64("registered", valid);
  r.u64("regions_checked", checked_count);
  r.word("last_crc", last_crc);
  r.i64("file_found", found);
  r.text("cache_dir", cache_dir);
  r.text("game_id", game_id);
  r.text("last_msg", last_msg);
  // The list is left out altogether when nothing was copied, so a client must accept a reply
  // without "checked".
  if (copied > 0) {
    r.open_list("checked");
    // Array elements have no key, hence the null name.
    for (int32_t i = 0; i < copied; i++) r.word(nullptr, checked[i]);
    // More members follow at the top level, so the list has to be closed here. Handlers whose list
    // comes last go straight to send.
    r.close();
  }
  r.i64("regions", candidates);
  r.i64("loads", loads);
  r.i64("invalidations", invalidations);
  r.i64("revalidations", revalidations);
  r.i64("unregistered_funcs", no_manifest);
  r.u64("dispatch_native", native_runs);
  r.u64("dispatch_interp_fallback", interpreted);
  r.u64("stale_blocked", stale);
  r.word("last_write_pc", store_pc);
  r.word("last_write_addr", store_addr);
  r.u64("last_write_size", store_size);
  r.i64("r0_valid", r0.valid);
  r.u64("r0_writes_since_invalid", r0.writes_since_invalid);
  r.word("r0_fn_lo", r0.fn_lo);
  r.word("r0_fn_hi", r0.fn_hi);
  r.word("r0_crc_live", r0.crc_live);
  r.i64("reval_attempts", rehashes);
  r.i64("reval_crc_miss", rehash_misses);
  r.word("last_reval_crc", reval_crc);
  r.u64("gen_fastpath", overlay_loader_gen_fastpath());
  r.i64("range_links", overlay_loader_range_link_count());
  r.i64("range_index_overflow", overlay_loader_range_index_overflow());
  r.i64("lazy_manifests", overlay_loader_lazy_manifest_count());
  r.i64("lazy_manifest_overflow", overlay_loader_lazy_manifest_overflow());
  r.u64("candidate_overflow", overlay_loader_candidate_overflow());
  r.u64("pair_aliases", overlay_loader_pair_aliases());
  r.u64("irq_need_defer", need_defer);
  r.u64("irq_need_delivery", need_irq);
  r.u64("irq_skip_none", skip_none);
  r.u64("irq_skip_sr", skip_sr);
  r.u64("irq_skip_cooldown", skip_cooldown);
  r.u64("irq_skip_nested", skip_nested);
  r.i64("image_warm_loaded", warm_loaded);
  r.i64("image_warm_pending", warm_pending);
  r.send(true);
}

// Without pc the whole candidate list is dumped and lazy has no effect. With pc, lazy chooses
// between the lazy entries and the candidates at that address.
void handle_overlay_candidates(int id, const char* req) {
  uint32_t pc = 0;
  const bool at = debug_json_get_hex(req, "pc", &pc);
  const bool lazy = debug_field_int(req, "lazy", 0) != 0;
  // dump_value takes a plain function pointer, which a lambda with captures can't convert to. That
  // is why pc travels through the arg parameter, and why the lambdas reorder the arguments for the
  // loader.
  const std::vector<char> value =
      !at ? dump_value([](char* b, int n, uint32_t) { return (int)overlay_loader_dump_candidates(b, n); }, 0, 65536)
      : lazy ? dump_value([](char* b, int n, uint32_t a) { return (int)overlay_loader_dump_lazy_at(a, b, n); }, pc, 65536)
             : dump_value([](char* b, int n, uint32_t a) { return (int)overlay_loader_dump_candidates_at(a, b, n); }, pc,
                          65536);
  // The extra 128 bytes hold the id, the ok flag and the key around the value.
  DebugReply r(id, value.size() + 128);
  if (r.failed()) return send_error(id, "oom");
  r.json("candidates", value.data());
  r.send(true);
}

// Starts with a 2 MiB buffer, and the reply goes out without the extra empty line that send(true)
// adds, so a client must not wait for one here.
void handle_overlay_native_ring(int id, const char*) {
  const std::vector<char> value =
      dump_value([](char* b, int n, uint32_t) { return (int)overlay_loader_dump_native_ring(b, n); }, 0, 2 << 20);
  DebugReply r(id, value.size() + 128);
  if (r.failed()) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"oom\"}\n", id);
    return;
  }
  r.json("ring", value.data());
  r.send();
}

// This command and the two after it write the same loader setting, and the last one sent wins.
// Here the rate is 0, a value the rate-limit command can't pass because it clamps to at least 1.
void handle_overlay_irq_suppress_on(int id, const char*) {
  overlay_loader_set_irq_suppress(1, 0);
  send_one(id, "irq_suppress", 1);
}

void handle_overlay_irq_suppress_off(int id, const char*) {
  uint64_t suppressed = 0;
  // Read before the setting changes, so the reply gives the count as it stood at that moment,
  // whatever the switch does to it.
  overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
  overlay_loader_set_irq_suppress(0, 0);
  DebugReply r(id);
  r.i64("irq_suppress", 0);
  r.u64("was_suppressed", suppressed);
  r.send(true);
}

void handle_overlay_irq_ratelimit(int id, const char* req) {
  int64_t n = debug_field_int(req, "n", 1);
  if (n < 1) n = 1;
  // Without this bound the cast would wrap: 4294967296 would become 0, the rate that the plain on
  // command passes.
  if (n > UINT32_MAX) n = UINT32_MAX;
  overlay_loader_set_irq_suppress(1, (uint32_t)n);
  DebugReply r(id);
  r.i64("irq_suppress", 1);
  r.i64("ratelimit", n);
  r.send(true);
}

void handle_overlay_native_event_granularity(int id, const char* req) {
  char mode[64];
  if (!json_get_str(req, "mode", mode, sizeof mode)) return send_error(id, "missing mode (conservative|normal)");
  // Any other text selects normal, a misspelt "conservative" included, so the echoed mode is worth
  // checking. A request without mode fails and leaves the setting as it was.
  const bool conservative = std::strcmp(mode, "conservative") == 0;
  g_event_step_conservative = conservative ? 1 : 0;
  DebugReply r(id);
  r.text("event_granularity", conservative ? "conservative" : "normal");
  r.send(true);
}

// The reply carries what the loader's setter returned, not the value asked for. The native
// execution commands below work the same way.
void handle_overlay_diff_on(int id, const char*) { send_one(id, "diff_mode", overlay_loader_set_diff_mode(1)); }
void handle_overlay_diff_off(int id, const char*) { send_one(id, "diff_mode", overlay_loader_set_diff_mode(0)); }

void handle_overlay_shadow_dump(int id, const char*) {
  const std::vector<char> value =
      dump_value([](char* b, int n, uint32_t) { return (int)overlay_loader_dump_shadow(b, n); }, 0, 262144);
  DebugReply r(id, value.size() + 128);
  if (r.failed()) return send_error(id, "oom");
  r.json("shadow", value.data());
  r.send(true);
}

void handle_overlay_shadow_detail(int id, const char*) {
  const std::vector<char> value =
      dump_value([](char* b, int n, uint32_t) { return diag_overlay_shadow_detail_json(b, n); }, 0, 8192);
  DebugReply r(id, value.size() + 128);
  if (r.failed()) return send_error(id, "oom");
  r.json("detail", value.data());
  r.send(true);
}

void handle_overlay_fp_dump(int id, const char* req) {
  const std::string name = text_field(req, "path", 511, "overlay_fp.json");
  char path[1024];
  // A refused path skips the write and shares the -1 of a failed one, so both give the same error.
  // The reply names the file as requested, not the resolved path.
  const int entries = debug_dump_path(name.c_str(), 0, path, sizeof path) == 0 ? overlay_loader_write_fp_file(path) : -1;
  if (entries < 0) return send_error(id, "cannot open file");
  DebugReply r(id);
  r.text("file", name.c_str());
  r.i64("entries", entries);
  r.send(true);
}

void handle_overlay_native_on(int id, const char*) { send_one(id, "native_exec", overlay_loader_set_native_exec(1)); }
void handle_overlay_native_off(int id, const char*) { send_one(id, "native_exec", overlay_loader_set_native_exec(0)); }

// Clearing comes before adding, so one request with both clear and addr replaces the list by that
// single address. With neither field the command just reports.
void handle_overlay_native_block(int id, const char* req) {
  if (debug_field_int(req, "clear", 0) != 0) overlay_loader_native_block_clear();
  uint32_t addr = 0;
  if (debug_json_get_hex(req, "addr", &addr)) overlay_loader_native_block_add(addr);
  uint32_t blocked[64];
  int32_t count = overlay_loader_native_block_list(blocked, 64);
  // Keeps the loop below inside blocked, should the loader report more entries than the 64 asked
  // for. The reply's count is then 64 as well.
  if (count > 64) count = 64;
  DebugReply r(id, 1200);
  if (r.failed()) return send_error(id, "alloc failed");
  r.i64("count", count);
  r.u64("hits", overlay_loader_native_block_hits());
  r.open_list("blocked");
  for (int32_t i = 0; i < count; i++) r.word(nullptr, blocked[i]);
  r.send(true);
}

void handle_overlay_cps_probe(int id, const char* req) {
  uint32_t addr = 0;
  // An addr sets the probe before it is read back, and a request without one leaves it in place.
  // To collect results, arm it, let the game run and then send the command without addr.
  if (debug_json_get_hex(req, "addr", &addr)) overlay_loader_cps_probe_set(addr);
  uint32_t pc = 0, found = 0, in_range = 0;
  uint64_t count = 0;
  int32_t ci = 0, nrange = 0, matched = 0, outcome = 0;
  overlay_loader_cps_probe_get(&pc, &count, &found, &ci, &nrange, &matched, &outcome, &in_range);
  DebugReply r(id);
  r.word("probe_pc", pc);
  r.u64("count", count);
  r.word("chosen_addr", found);
  r.i64("ci", ci);
  r.i64("chosen_nranges", nrange);
  r.u64("cands_in_range", in_range);
  r.i64("crc_matched", matched);
  r.i64("outcome", outcome);
  r.send(true);
}

void handle_overlay_capture_dump(int id, const char*) {
  overlay_capture_write_json();
  // capture_entries is the number of entries counted after the write, not a result of the write.
  send_one(id, "capture_entries", overlay_capture_count());
}

void handle_overlay_rescan(int id, const char*) {
  overlay_loader_rescan();
  DebugReply r(id);
  r.send(true);
}

void handle_autocompile_status(int id, const char*) {
  int32_t enabled = 0, armed = 0, write_state = 0, job_held = 0, provider_pending = 0;
  uint32_t triggers = 0, backoff = 0, futile = 0, job_retries = 0, provider_attempts = 0;
  uint64_t last_delta = 0;
  overlay_autocapture_get_status(&enabled, &triggers, &last_delta);
  overlay_autocapture_get_futility(&backoff, &futile);
  overlay_autocapture_get_gates(&armed, &write_state, &job_held, &job_retries, &provider_pending, &provider_attempts);
  const uint64_t since_sample = overlay_autocapture_ms_since_sample();
  const char* gate = overlay_autocapture_gate_name();
  std::vector<char> compile(4096);
  // A failed status gives empty text. The last byte is then forced to zero, so a text that fills
  // the buffer still ends within it.
  if (autocompile_status_json(compile.data(), (int32_t)compile.size()) <= 0) compile[0] = '\0';
  compile.back() = '\0';
  DebugReply r(id, 4096 + 1024);
  if (r.failed()) return send_error(id, "alloc failed");
  r.i64("autocapture_enabled", enabled);
  r.u64("triggers", triggers);
  r.u64("futile_skips", futile);
  r.u64("backoff_mult", backoff);
  r.u64("last_pressure", last_delta);
  r.u64("last_insns_pressure", overlay_autocapture_last_insns_delta());
  r.open_object("autocapture");
  // The conditional covers the whole condition: 1 needs autocapture enabled and more than 30000 ms
  // since the last sample. Exactly 30000 ms still gives 0, and so does a disabled autocapture
  // however old its sample.
  r.i64("wedged", enabled && since_sample > 30000 ? 1 : 0);
  r.text("gate", gate ? gate : "");
  r.u64("ms_since_sample", since_sample);
  r.i64("capture_active", armed);
  r.i64("write_state", write_state);
  r.i64("write_job_pending", job_held);
  r.u64("write_job_attempts", job_retries);
  r.i64("provider_pending", provider_pending);
  r.u64("provider_attempts", provider_attempts);
  // Closed here so that "compile" becomes a member of the reply and not of "autocapture".
  r.close();
  r.json("compile", compile.data());
  r.send(true);
}

// The active code provider's start (its request entry); 0 without one.
void handle_autocompile_run(int id, const char*) {
  const OverlayCodeProvider* provider = code_provider_active();
  const int started = provider && provider->request ? provider->request() : 0;
  DebugReply r(id);
  r.i64("started", started);
  // "none" also stands for a provider without a name, so started is the better sign that a request
  // was made.
  r.text("backend", provider && provider->name ? provider->name : "none");
  r.send(true);
}

// ---- The device event ring ----------------------------------------------------------------

void handle_event_ring_dump(int id, const char* req) {
  const std::string name = text_field(req, "path", 255, "event_ring.json");
  char path[1024];
  // Works like the fingerprint dump: no file is opened for a refused path, and -1 covers both
  // failures.
  const int entries = debug_dump_path(name.c_str(), 0, path, sizeof path) == 0 ? event_ring_dump_file(path) : -1;
  if (entries < 0) return send_error(id, "event_ring file open failed");
  DebugReply r(id);
  r.text("file", name.c_str());
  r.i64("entries", entries);
  r.send(true);
}

void handle_event_ring_tail(int id, const char* req) {
  const int n = (int)debug_field_count(req, "n", 64, 4000);
  // Allows 256 bytes for each event and 512 for the rest: the default 64 events get 16896 bytes
  // and the limit of 4000 gets 1024512. Unlike dump_value, nothing is tried again with a larger
  // buffer.
  const int size = n * 256 + 512;
  char* buf = (char*)std::malloc((size_t)size);
  if (!buf) return send_error(id, "alloc failed");
  int len = event_ring_dump_json(buf, size, n);
  // Has to come before the terminator is stored, which would otherwise land outside buf. A failed
  // or cut dump becomes empty text.
  if (len < 0 || len >= size) len = 0;
  buf[len] = '\0';
  DebugReply r(id, (size_t)len + 128);
  if (r.failed()) {
    std::free(buf);
    return send_error(id, "alloc failed");
  }
  r.json("ring", buf);
  // Freed before the send, which relies on json having copied the text into the reply. An exit
  // added after the malloc must free buf too, as the failure path above does.
  std::free(buf);
  r.send();
}

void handle_event_ring_clear(int id, const char*) {
  event_ring_clear();
  DebugReply r(id);
  r.boolean("cleared", true);
  r.send(true);
}

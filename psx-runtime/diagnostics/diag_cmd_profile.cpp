// Debug commands of profiling, run-loop switches, lockstep and frame records:
// the phase sampler's profile and hot addresses, the starvation ring, the
// data-shard, vertical-sync-query, warm-CD-route and idle-skip switches, the
// lockstep probes, the translation report, the parity and device traces,
// latency and renderer reports, game options, the stack profile, the
// cross-probe, the CE profile, the frame counter, the fingerprint ring and
// the read records of an armed frame.
//
// Sections: [PHASE] [SWITCHES] [LOCKSTEP] [TRACES] [REPORTS] [XPROBE] [FRAMES]
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/config/game_options.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/gpu/gpu.h"

namespace {

// A working buffer of a report its owner writes; null when it cannot be had.
struct OwnerText {
  // The buffer comes zeroed, so text an owner never writes reads as an empty string. A failed
  // allocation leaves buf_ null, which handlers test through data() before they hand the pointer
  // to an owner.
  explicit OwnerText(size_t size) : size_(size), buf_((char*)std::calloc(1, size)) {}
  ~OwnerText() { std::free(buf_); }
  // Copying is barred because two objects holding the same buf_ would both free it.
  OwnerText(const OwnerText&) = delete;
  OwnerText& operator=(const OwnerText&) = delete;
  char* data() { return buf_; }
  int size() const { return (int)size_; }
  // The text after the owner wrote n bytes (empty for a failed write).
  const char* text(int n) {
    // A null buffer gives a literal empty string, so the result can be printed in either case.
    // Otherwise a count of zero or less wipes whatever a failed write left behind, and the last
    // byte is forced to zero so that a report filling the whole buffer still ends inside it. This
    // needs a size of at least 1.
    if (!buf_) return "";
    if (n <= 0) buf_[0] = '\0';
    buf_[size_ - 1] = '\0';
    return buf_;
  }

 private:
  size_t size_;
  char* buf_;
};

// A switch field: taken only when it is 0 or 1.
bool switch_field(const char* req, const char* key, int* out) {
  const int64_t v = debug_field_int(req, key, -1);
  if (v != 0 && v != 1) return false;
  *out = (int)v;
  return true;
}

// An empty whole yields 0.0 instead of a division by zero, so a report taken before any sample
// still prints numbers. For example, 25 of 200 gives 0.125.
double share(uint64_t part, uint64_t whole) { return whole ? (double)part / (double)whole : 0.0; }

}  // namespace

// ==========================================================================
// [PHASE]
// ==========================================================================

void handle_phase_profile(int id, const char* req) {
  const int64_t window = debug_field_count(req, "window", 10, 62);
  const uint64_t now = plat_mono_ms() / 1000;
  DebugPhaseSlot sum{};
  // The count starts at 1 to leave out the current second, which is still being filled. With now =
  // 100 and a window of 10 the loop sums seconds 99 down to 90.
  for (int64_t k = 1; k <= window; k++) {
    // Stops before now - k would wrap below zero, which can happen while the clock has run for
    // fewer seconds than the window asks for.
    if ((uint64_t)k > now) break;
    const uint64_t sec = now - (uint64_t)k;
    DebugPhaseSlot s;
    debug_phase_slot((uint32_t)(sec % DEBUG_PHASE_SLOTS), &s);
    // Slots are reused modulo DEBUG_PHASE_SLOTS, so a slot may still hold an older second in which
    // nothing was sampled. Comparing the stored second keeps such stale counts out of the sum.
    if (s.sec != sec) continue;  // the slot holds another second
    sum.total += s.total;
    sum.interp += s.interp;
    sum.native += s.native;
    sum.stat += s.stat;
    sum.gpu += s.gpu;
    sum.exc += s.exc;
  }
  // The sampler's counters are read torn: other never goes below zero.
  const uint64_t known = sum.interp + sum.gpu + sum.stat + sum.native;
  // The exception count is left out of known because it is reported beside the other classes, not
  // as one of them. With total 100 and known 90 other is 10; with known 103 it is 0, where a plain
  // unsigned subtraction would wrap to a huge number.
  const uint64_t other = sum.total > known ? sum.total - known : 0;
  uint64_t samples_all = 0, interp_all = 0;
  debug_phase_totals(&samples_all, &interp_all, nullptr, nullptr);
  DebugReply r(id);
  r.i64("window_s", window);
  r.u64("samples", sum.total);
  // Pairs each class with its two member names, so that a count and its share always come from the
  // same value. Shares are taken against the window's total, not against the running totals sent
  // afterwards.
  const struct {
    const char* count;
    const char* share;
    uint64_t value;
  } parts[] = {{"interp_samples", "interp_share", sum.interp}, {"native_samples", "native_share", sum.native},
               {"static_samples", "static_share", sum.stat},   {"gpu_samples", "gpu_share", sum.gpu},
               {"other_samples", "other_share", other},        {"exc_samples", "exc_share", sum.exc}};
  for (const auto& p : parts) {
    r.u64(p.count, p.value);
    r.real(p.share, share(p.value, sum.total), 4);
  }
  r.u64("samples_total", samples_all);
  r.u64("interp_total", interp_all);
  r.send();
}

// The hot table's slots with the highest counts, in descending order; among
// equal counts the slot scanned first stays ahead.
void handle_phase_hot(int id, const char* req) {
  // The insertion below relies on top lying between 1 and 64: kept has 64 places, and kept[n - 1]
  // is read once the list is full.
  const int top = (int)debug_field_count(req, "top", 20, 64);
  char set[16] = "native";
  json_get_str(req, "set", set, sizeof set);
  // The first letter alone decides: "s" or "static" picks table 1, and any other text picks the
  // native table. The reply names the table really used, so a caller can notice a misspelt set.
  const int table = set[0] == 's' ? 1 : 0;
  struct Hot {
    uint32_t addr;
    uint64_t count;
  };
  Hot kept[64];
  int n = 0;
  for (uint32_t i = 0; i < DEBUG_HOT_SLOTS; i++) {
    Hot h{};
    debug_hot_slot(table, i, &h.addr, &h.count);
    // A zero address or a zero count marks a slot with nothing to show.
    if (h.addr == 0 || h.count == 0) continue;
    // Once the list is full, a newcomer must beat the smallest kept count. An equal count is
    // turned away, which keeps the slot scanned earlier.
    if (n == top && h.count <= kept[n - 1].count) continue;
    // Takes a new place while there is room, else reuses the last one and so drops the smallest
    // entry. The loop then shifts smaller entries down. With top = 2 and counts 5, 9, 9, 7 the
    // list goes 5, then 9 5, then 9 9, and the 7 is skipped.
    int at = n < top ? n++ : n - 1;
    while (at > 0 && kept[at - 1].count < h.count) {
      kept[at] = kept[at - 1];
      at--;
    }
    kept[at] = h;
  }
  uint64_t native_total = 0, static_total = 0;
  debug_phase_totals(nullptr, nullptr, &native_total, &static_total);
  // Shares are measured against the samples of the chosen set as a whole, so the shares listed
  // need not add up to 1: slots beyond top and other samples count in the divisor too.
  const uint64_t total = table ? static_total : native_total;
  DebugReply r(id, 4096);
  r.text("set", table ? "static" : "native");
  r.u64("phase_samples_total", total);
  r.u64("hash_drops", debug_hot_drops(table));
  r.open_list("top", 4000);
  for (int i = 0; i < n; i++)
    if (!r.item("{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}", kept[i].addr,
                (unsigned long long)kept[i].count, share(kept[i].count, total)))
      break;
  r.send();
}

// The starvation ring records nothing in this system, so there is nothing
// to select: the answer carries its (zero) total and no entries.
void handle_starv_ring(int id, const char* req) {
  (void)debug_field_count(req, "count", 128, 2048);
  DebugReply r(id);
  r.u64("total", starvation_ring_total());
  r.i64("returned", 0);
  r.open_list("entries");
  r.send();
}

// ==========================================================================
// [SWITCHES]
// ==========================================================================

void handle_data_shards(int id, const char* req) {
  int on = 0;
  // The switch is set before the statistics are fetched, so the reply is built after the change.
  // An allocation failure further down is answered with "oom" although the switch has already been
  // changed.
  if (switch_field(req, "enable", &on)) diag_ds_set_enabled(on);
  OwnerText stats(1024);
  if (!stats.data()) return send_error(id, "oom");
  DebugReply r(id);
  r.members(stats.text(diag_ds_stats_json(stats.data(), stats.size())));
  r.send();
}

// Three independent switches share one command. The variable on is reused between them, which
// works because a field that is missing or not 0 or 1 skips its setter and never passes on the
// previous value.
void handle_vsync_query_hle(int id, const char* req) {
  int on = 0;
  if (switch_field(req, "enable", &on)) diag_vsync_query_set_enabled(on);
  if (switch_field(req, "horizon", &on)) diag_vsync_query_set_horizon_enabled(on);
  if (switch_field(req, "extra", &on)) diag_vsync_query_set_extra_horizon_enabled(on);
  OwnerText stats(512);
  if (!stats.data()) return send_error(id, "oom");
  DebugReply r(id);
  r.members(stats.text(diag_vsync_query_stats_json(stats.data(), stats.size())));
  r.send();
}

void handle_warm_cd_route(int id, const char* req) {
  int on = 0;
  if (switch_field(req, "enable", &on)) cdrom_warm_route_set_enabled(on);
  OwnerText stats(512);
  if (!stats.data()) return send_error(id, "oom");
  cdrom_warm_route_stats_json(stats.data(), (uint32_t)stats.size());
  DebugReply r(id);
  // The call above hands back no length that could be checked, so a fixed 1 tells text() to keep
  // the buffer. If nothing was written, the zeroed buffer still gives an empty string.
  r.members(stats.text(1));
  r.send(true);
}

void handle_idle_skip(int id, const char* req) {
  int on = 0;
  // This switch is a plain global, written directly and not through a setter. The reply shows 1
  // for a positive value and 0 for anything else, so a negative value reads as off.
  if (switch_field(req, "enable", &on)) g_idle_skip_enabled = on;
  DiagIdleSkipStats st;
  diag_idle_skip_stats(&st);
  DebugReply r(id);
  r.i64("enabled", g_idle_skip_enabled > 0 ? 1 : 0);
  r.u64("skips", st.skips);
  r.u64("cycles_skipped", st.cycles_skipped);
  r.word("last_pc", st.last_pc);
  r.u64("last_quantum", st.last_quantum);
  r.send();
}

// ==========================================================================
// [LOCKSTEP]
// ==========================================================================

namespace {

// "lo" and "hi" (both needed, neither negative) set the window;
// "record_only" (not negative) the mode; then the probe's report.
void lockstep(int id, const char* req, const char* member, size_t size, void (*set_window)(int, int),
              void (*set_record_only)(int), int (*report)(char*, int)) {
  const int64_t lo = debug_field_int(req, "lo", -1), hi = debug_field_int(req, "hi", -1);
  // Both ends must be present, since a lone lo or hi would leave the other at -1; in that case the
  // old window stays. Values above INT_MAX are clamped before the cast, so 5000000000 becomes
  // 2147483647 and not some wrapped number.
  if (lo >= 0 && hi >= 0) set_window((int)(lo > INT_MAX ? INT_MAX : lo), (int)(hi > INT_MAX ? INT_MAX : hi));
  const int64_t record_only = debug_field_int(req, "record_only", -1);
  if (record_only >= 0) set_record_only(record_only > INT_MAX ? INT_MAX : (int)record_only);
  OwnerText text(size);
  if (!text.data()) return send_error(id, "oom");
  // The reply is given 256 bytes more than the report, to hold the text around it.
  DebugReply r(id, size + 256);
  r.json(member, text.text(report(text.data(), text.size())));
  r.send();
}

}  // namespace

// The two lockstep commands differ just in member name, buffer size and the three probe functions
// passed along; request fields and order of steps are shared.
void handle_lockstep(int id, const char* req) {
  lockstep(id, req, "lockstep", 4096, diag_ls_set_window, diag_ls_set_record_only, diag_ls_get_diverge_json);
}

void handle_lockstep_func(int id, const char* req) {
  lockstep(id, req, "lockstep_func", 8192, diag_ls_func_set_window, diag_ls_func_set_record_only,
           diag_ls_get_func_json);
}

// ==========================================================================
// [TRACES]
// ==========================================================================

namespace {

// Size of the reply buffer for both trace dumps. They check r.failed() straight after
// construction, because a request of this size may be refused.
constexpr size_t kTraceText = 12u << 20;  // 12 MiB

// Six words as "0x%08X" strings, or as decimals.
int six_hex(char* out, size_t size, const uint32_t* w) {
  // The result is 79 characters long: six quoted words of 12, five commas and two brackets. The
  // callers' 128-byte buffers therefore hold it with its terminator.
  return std::snprintf(out, size, "[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]", w[0], w[1],
                       w[2], w[3], w[4], w[5]);
}

// Two records count as repeats when both have kind 0 and agree in epc, state and the six words of
// w. Sequence number, frame, cycle, pc, ra and sp are not compared, so they may differ inside one
// collapsed run.
bool same_dispatch_state(const ParityTraceRecord& a, const ParityTraceRecord& b) {
  return a.kind == 0 && b.kind == 0 && a.epc == b.epc && a.state == b.state &&
         std::memcmp(a.w, b.w, sizeof a.w) == 0;
}

}  // namespace

void handle_parity_dump(int id, const char* req) {
  const uint32_t want = (uint32_t)debug_field_count(req, "count", PARITY_TRACE_RING, PARITY_TRACE_RING);
  const bool transitions = debug_field_int(req, "transitions", 0) != 0;
  std::vector<ParityTraceRecord> recs;
  try {
    // The vector throws when memory runs out. Catching it here turns the failure into an error
    // reply instead of letting the exception leave the command handler.
    recs.resize(want);
  } catch (...) {
    return send_error(id, "oom");
  }
  const uint32_t n = parity_trace_get(recs.data(), want);
  DebugReply r(id, kTraceText);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", parity_trace_total());
  r.i64("armed", parity_trace_is_armed());
  r.i64("frozen", parity_trace_is_frozen());
  r.u64("count", n);
  r.open_list("entries", 12580865);
  uint64_t emitted = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t reps = 1;
    // With "transitions" set, a run of equal neighbours becomes one entry carrying the run's
    // length. Records A A A B give A with reps 3 and B with reps 1. Because i moves along with the
    // run, the entry shows the last record, so its seq and cycle mark the end of the run.
    while (transitions && i + 1 < n && same_dispatch_state(recs[i], recs[i + 1])) {
      reps++;
      i++;
    }
    const ParityTraceRecord& p = recs[i];
    char w[128], wwpc[128], wwt[128];
    six_hex(w, sizeof w, p.w);
    six_hex(wwpc, sizeof wwpc, p.wwpc);
    six_hex(wwt, sizeof wwt, p.wwt);
    // A refused item ends the listing, and emitted then tells how many entries went in. It can be
    // lower than count for that reason, or because runs were collapsed.
    if (!r.item("{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
                "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
                "\"target\":\"0x%08X\",\"w\":%s,\"wwpc\":%s,\"wwcy\":[%llu,%llu,%llu,%llu,%llu,%llu],"
                "\"wwf\":[%u,%u,%u,%u,%u,%u],\"wwt\":%s}",
                (unsigned long long)p.seq, p.frame, (unsigned long long)p.cycle, reps, parity_kind_str(p.kind),
                p.cur_tcb, p.pc, p.ra, p.sp, p.epc, p.state, p.target, w, wwpc, (unsigned long long)p.wwcy[0],
                (unsigned long long)p.wwcy[1], (unsigned long long)p.wwcy[2], (unsigned long long)p.wwcy[3],
                (unsigned long long)p.wwcy[4], (unsigned long long)p.wwcy[5], p.wwf[0], p.wwf[1], p.wwf[2],
                p.wwf[3], p.wwf[4], p.wwf[5], wwt))
      break;
    emitted++;
  }
  r.close();
  r.u64("emitted", emitted);
  r.send(true);
}

void handle_parity_ctl(int id, const char* req) {
  // The reset comes before the arming, so one request with both fields clears the ring first and
  // then starts recording. The reply reads the state back afterwards instead of echoing the
  // request.
  if (debug_field_int(req, "reset", 0) != 0) parity_trace_reset();
  int on = 0;
  if (switch_field(req, "arm", &on)) parity_trace_arm(on);
  DebugReply r(id);
  r.i64("armed", parity_trace_is_armed());
  r.i64("frozen", parity_trace_is_frozen());
  r.u64("total", parity_trace_total());
  r.send(true);
}

void handle_devtrace_dump(int id, const char* req) {
  const uint32_t want = (uint32_t)debug_field_count(req, "count", 65536, DEVICE_TRACE_RING);
  int64_t lo = 0, hi = 0;
  const uint64_t cyc_lo = debug_json_get_i64(req, "cyc_lo", &lo) ? (uint64_t)lo : 0;
  // The cycle range is half open: cyc_lo = 100 and cyc_hi = 200 keep cycles 100 to 199, so
  // adjoining ranges list no event twice. Without the fields the range runs from 0 up to the
  // largest 64-bit value.
  const uint64_t cyc_hi = debug_json_get_i64(req, "cyc_hi", &hi) ? (uint64_t)hi : UINT64_MAX;
  const int64_t src = debug_field_int(req, "src", -1);
  std::vector<DeviceTraceRecord> recs;
  try {
    recs.resize(want);
  } catch (...) {
    return send_error(id, "oom");
  }
  // The filters are applied after this fetch. Events are therefore picked from the n records read,
  // and a narrow range may need a larger "count" to reach its events.
  const uint32_t n = device_trace_get(recs.data(), want);
  DebugReply r(id, kTraceText);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", device_trace_total());
  r.i64("armed", device_trace_is_armed());
  r.u64("count", n);
  r.open_list("events", 12582657);
  uint64_t emitted = 0;
  for (uint32_t i = 0; i < n; i++) {
    const DeviceTraceRecord& d = recs[i];
    if (d.cycle < cyc_lo || d.cycle >= cyc_hi) continue;
    // A negative src, which is also the default, turns the source filter off.
    if (src >= 0 && (int64_t)d.source != src) continue;
    if (!r.item("{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
                (unsigned long long)d.seq, (unsigned long long)d.cycle, d.frame, d.source,
                device_source_str(d.source), d.value))
      break;
    emitted++;
  }
  r.close();
  r.u64("emitted", emitted);
  r.send(true);
}

void handle_devtrace_ctl(int id, const char* req) {
  // As with the parity trace, reset precedes arm, so that a combined request begins with an empty
  // trace.
  if (debug_field_int(req, "reset", 0) != 0) device_trace_reset();
  int on = 0;
  if (switch_field(req, "arm", &on)) device_trace_arm(on);
  DebugReply r(id);
  r.i64("armed", device_trace_is_armed());
  r.u64("total", device_trace_total());
  r.send(true);
}

// ==========================================================================
// [REPORTS]
// ==========================================================================

void handle_ping(int id, const char*) {
  DebugReply r(id);
  r.u64("frame", diag_host_frame_count());
  r.u64("dispatch_miss_total", crash_trace_unknown_seq_get());
  r.u64("dispatch_miss_unique", crash_trace_unknown_unique_count());
  r.send();
}

void handle_xlate(int id, const char* req) {
  // The preset "stats" is the sub-command used unless the request's own text replaces it. Longer
  // names are limited by the 32-byte buffer.
  char sub[32] = "stats";
  json_get_str(req, "sub", sub, sizeof sub);
  OwnerText report(1u << 20);
  if (!report.data()) return send_error(id, "oom");
  DebugReply r(id, (1u << 20) + 256);
  if (r.failed()) return send_error(id, "oom");
  r.json("xlate", report.text(diag_text_xlate_debug_json(sub, report.data(), report.size())));
  r.send();
}

void handle_latency(int id, const char* req) {
  const DiagHostServices* host = diag_host();
  const int window = (int)debug_field_int(req, "window", 240);
  const bool raw = debug_field_int(req, "raw", 0) != 0;
  const int count = (int)debug_field_int(req, "count", 120);
  // Both buffers are obtained even when "raw" is off, so one test covers them and the reply size
  // can be fixed as the sum of both plus 256.
  OwnerText summary(2048), frames(16384);
  if (!summary.data() || !frames.data()) return send_error(id, "oom");
  DebugReply r(id, 2048 + 16384 + 256);
  // The latency reports come through function pointers of the host, which may be null. The member
  // is then handed a null pointer instead of a call through the missing function.
  r.json("summary", host->latency_summary_json
                        ? summary.text(host->latency_summary_json(summary.data(), summary.size(), window))
                        : nullptr);
  if (raw)
    r.json("frames", host->latency_frames_json
                         ? frames.text(host->latency_frames_json(frames.data(), frames.size(), count))
                         : nullptr);
  r.send();
}

// The report's own limit and the reply differ by 256 bytes, as in the neighbouring handlers;
// raising one size means raising the other.
void handle_vk_perf(int id, const char* req) {
  const int count = (int)debug_field_int(req, "count", 60);
  OwnerText report(48 * 1024);
  if (!report.data()) return send_error(id, "oom");
  DebugReply r(id, 48 * 1024 + 256);
  r.json("vk_perf", report.text(vk_perf_json(report.data(), report.size(), count)));
  r.send();
}

void handle_game_options(int id, const char*) {
  OwnerText report(3 * 1024);
  if (!report.data()) return send_error(id, "oom");
  DebugReply r(id, 3 * 1024 + 256);
  r.json("go", report.text(game_options_debug_json(report.data(), report.size())));
  r.send();
}

void handle_stack_profile(int id, const char*) {
  const DiagHostServices* host = diag_host();
  OwnerText report(24 * 1024);
  if (!report.data()) return send_error(id, "oom");
  DebugReply r(id, 24 * 1024 + 256);
  // The host may offer no stack profile. The pointer is tested here and a null member is passed on
  // in that case.
  r.json("sp", host->stack_profile_json ? report.text(host->stack_profile_json(report.data(), report.size()))
                                        : nullptr);
  r.send();
}

void handle_ce_profile(int id, const char*) {
  char ce[512];
  DebugReply r(id);
  // ce is not initialised, so its content may be used just when the writer returns a positive
  // length.
  r.json("ce", ce_profile_json(ce, sizeof ce) > 0 ? ce : nullptr);
  r.send();
}

// ==========================================================================
// [XPROBE]
// ==========================================================================

void handle_xprobe(int id, const char*) {
  OwnerText report(56000);
  if (!report.data()) return send_error(id, "oom");
  DebugReply r(id, 56000 + 256);
  r.json("xprobe", report.text(diag_xprobe_json(report.data(), report.size())));
  r.send();
}

// Fields left out become 0 and are passed on as such, so a request that names one field also sets
// the two others. The reply echoes the values parsed from the request; it does not read them back
// from the probe.
void handle_xprobe_arm(int id, const char* req) {
  const int frame_trip = debug_json_get_int(req, "frame_trip", 0);
  const int stk_kb = debug_json_get_int(req, "stk_kb", 0);
  const int warmup = debug_json_get_int(req, "warmup", 0);
  diag_xprobe_arm(frame_trip, stk_kb, warmup);
  DebugReply r(id);
  r.i64("frame_trip", frame_trip);
  r.i64("stk_kb", stk_kb);
  r.i64("warmup", warmup);
  r.send();
}

void handle_xprobe_watch(int id, const char* req) {
  char targets[512];
  // A request without "targets" leaves the watch list alone and simply lists it. The count is
  // taken after the change, so it describes the new list.
  if (json_get_str(req, "targets", targets, sizeof targets)) diag_xprobe_watch_set(targets);
  const int count = diag_xprobe_watch_count();
  DebugReply r(id);
  r.i64("count", count);
  r.open_list("watching");
  const size_t start = r.length();
  // The list stops growing once 744 characters have been added, which bounds the reply for a long
  // watch list. An address with its quotes takes 12 characters, so no more than 62 can appear;
  // count still gives the full number.
  for (int i = 0; i < count && r.length() - start < 744; i++) {
    uint32_t target = 0;
    if (diag_xprobe_watch_get(i, &target)) r.item("\"0x%08X\"", target);
  }
  r.close();
  if (count == 0)
    r.text("note",
           "no targets watched - the xprobe watched dump will be empty regardless of what the game calls; pass "
           "targets=0x... to watch");
  r.send();
}

// ==========================================================================
// [FRAMES]
// ==========================================================================

void handle_frame(int id, const char*) {
  DebugReply r(id);
  r.u64("frame", diag_host_frame_count());
  r.send();
}

void handle_frame_fingerprint(int id, const char* req) {
  const int64_t count = debug_field_count(req, "count", 1024, DEBUG_FP_RING);
  const int64_t lo = debug_field_int(req, "frame_lo", -1), hi = debug_field_int(req, "frame_hi", -1);
  const DebugFrameStores* f = debug_frame_stores();
  const uint64_t total = f->fp_total;
  const uint64_t available = total < (uint64_t)DEBUG_FP_RING ? total : (uint64_t)DEBUG_FP_RING;
  // The buffer grows with the request, at 224 bytes per entry plus 512 for the rest: 1024 entries
  // ask for 229888 bytes. A longer entry format needs a larger per-entry figure.
  DebugReply r(id, (size_t)count * 224 + 512);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.u64("available", available);
  r.open_list("entries");
  int64_t printed = 0;
  // Walks from the oldest fingerprint to the newest. The limit applies to entries printed, not to
  // those examined, so skipped frames use up none of it; without a frame range the oldest entries
  // are the ones returned. A ring that was never allocated gives an empty list.
  for (uint64_t k = 0; k < available && f->fp && printed < count; k++) {
    // Before the ring has overflowed, entry k sits in slot k. After that, fp_head is the oldest
    // slot and the index wraps around from there.
    const uint64_t slot = total > DEBUG_FP_RING ? (f->fp_head + k) % DEBUG_FP_RING : k;
    const DebugFingerprint& fp = f->fp[slot];
    // Both ends of the frame range belong to it, and a negative bound switches that side off. The
    // signs are tested first because the comparison itself is unsigned.
    if ((lo >= 0 && fp.frame < (uint64_t)lo) || (hi >= 0 && fp.frame > (uint64_t)hi)) continue;
    if (!r.item("{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%u,\"mmio\":\"0x%016llx\",\"mc\":%u,"
                "\"sp\":\"0x%016llx\",\"sc\":%u,\"cyc\":%llu}",
                fp.frame, (unsigned long long)fp.wr_hash, (unsigned long long)fp.pc_hash, fp.wr_count,
                (unsigned long long)fp.mmio_hash, fp.mmio_count, (unsigned long long)fp.sp_hash, fp.sp_count,
                (unsigned long long)fp.cycle))
      break;
    printed++;
  }
  r.send(true);
}

void handle_record_frame(int id, const char* req) {
  const int64_t frame = debug_field_int(req, "frame", -1);
  // Any negative frame, including the default for a missing field, is reduced to -1. The armed
  // frame is then read back from the record store, so the reply shows what the store holds and not
  // what was asked for.
  debug_read_records_arm(frame < 0 ? -1 : frame);
  int64_t armed = -1;
  debug_read_records(nullptr, nullptr, &armed);
  DebugReply r(id);
  r.i64("armed_frame", armed);
  r.u64("cur_frame", diag_host_frame_count());
  r.send();
}

namespace {

const char* read_kind_str(uint32_t kind) {
  static const char* const kKinds[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
  // The table's order defines what each number prints as: 0 is "ramw" and 4 is "ramr". A number
  // past the end gives "?" instead of reading beyond the table.
  return kind < sizeof kKinds / sizeof kKinds[0] ? kKinds[kind] : "?";
}

}  // namespace

void handle_record_frame_dump(int id, const char* req) {
  int64_t offset = debug_field_int(req, "offset", 0);
  if (offset < 0) offset = 0;
  const int64_t count = debug_field_count(req, "count", 1500, 4000);
  const int64_t kind = debug_field_int(req, "kind", -1);
  uint32_t total = 0;
  uint64_t overflow = 0;
  int64_t frame = -1;
  const DebugReadRecord* recs = debug_read_records(&total, &overflow, &frame);
  DebugReply r(id, (size_t)count * 160 + 512);
  if (r.failed()) return send_error(id, "oom");
  r.i64("frame", frame);
  r.u64("total", total);
  r.u64("overflow", overflow);
  r.i64("offset", offset);
  r.open_list("entries");
  int64_t printed = 0;
  // offset counts raw records, before the kind filter, while count limits those printed. An offset
  // at or past total gives an empty list.
  for (uint64_t i = (uint64_t)offset; recs && i < total && printed < count; i++) {
    const DebugReadRecord& rec = recs[i];
    if (kind >= 0 && (int64_t)rec.kind != kind) continue;
    // "i" is the record's raw index, so a caller pages on with the last i plus 1. If a filtered
    // request with a count of 2 prints records 4 and 9, the next offset is 10.
    if (!r.item("{\"i\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
                "\"cyc\":%llu}",
                (unsigned long long)i, read_kind_str(rec.kind), rec.address, rec.value, rec.pc, rec.ra,
                (unsigned long long)rec.cycle))
      break;
    printed++;
  }
  r.send(true);
}

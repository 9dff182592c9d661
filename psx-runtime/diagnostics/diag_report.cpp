// Run report and the exit and crash handlers. Every end of the process (a
// normal exit, SIGINT/SIGTERM, an abort, a native fault, the unrecoverable
// stop) leaves psx_last_run_report.json in the working directory, built by
// hand into a static 8 MiB buffer and moved into place through a temporary
// file, so a reader never sees half a report. Also the unknown-dispatch ring
// the dispatcher feeds, whose tail the report prints.
//
// [SECTION] State   [SECTION] Bounded appends   [SECTION] Members
// [SECTION] Native stack   [SECTION] Report   [SECTION] Handlers
// [SECTION] Unknown-dispatch ring
#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crash.h"
#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/diagnostics/diag_internal.h"

#ifndef VOR_VERSION
#define VOR_VERSION "0.0.0"
#endif

// ---- [SECTION] State --------------------------------------------------------

namespace {

constexpr size_t kReportBytes = 8388608;  // the last byte stays the terminator
constexpr uint32_t kUnknownRing = 65536;
constexpr uint32_t kUnknownUnique = 1024;
constexpr uint32_t kUnknownTail = 50;
constexpr const char* kReportPath = "psx_last_run_report.json";
constexpr const char* kReportTmpPath = "psx_last_run_report.json.tmp";

struct UnknownSlot {
  uint32_t phys;  // 0 = empty
  uint64_t hits;
};

struct ReportState {
  const char* exit_origin = "unknown";
  size_t len = 0;
  std::atomic<int> writing{0};
  int handlers_installed = 0;
  char signal_reason[64] = {0};
  PsxUnknownDispatchRecord* unknown_ring = nullptr;  // allocated at the first record
  uint64_t unknown_seq = 0;
  UnknownSlot unknown_unique[kUnknownUnique] = {};
  uint32_t unknown_unique_count = 0;
};
ReportState s_report;

// Static so that the report exists without allocation when a signal arrives.
char s_report_buf[kReportBytes];
char s_scratch_reentry[8 * 1024];
char s_scratch_stack_profile[24 * 1024];
char s_scratch_xprobe[1024 * 1024];
char s_scratch_ce_profile[48 * 1024];

// ---- [SECTION] Bounded appends -----------------------------------------------

// A fixed piece that would end beyond the last byte is skipped whole.
void append_text(const char* text) {
  const size_t n = std::strlen(text);
  if (s_report.len + n > kReportBytes - 1) return;
  std::memcpy(s_report_buf + s_report.len, text, n);
  s_report.len += n;
  s_report_buf[s_report.len] = '\0';
}

__attribute__((format(printf, 1, 2))) void append_fmt(const char* fmt, ...) {
  const size_t space = kReportBytes - s_report.len;
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(s_report_buf + s_report.len, space, fmt, args);
  va_end(args);
  if (n >= 0 && (size_t)n < space)
    s_report.len += (size_t)n;
  s_report_buf[s_report.len] = '\0';  // a piece that did not fit leaves nothing
}

void append_hex(const uint8_t* bytes, uint32_t n) {
  static const char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < n && s_report.len + 2 < kReportBytes; i++) {
    s_report_buf[s_report.len++] = kDigits[bytes[i] >> 4];
    s_report_buf[s_report.len++] = kDigits[bytes[i] & 15];
  }
  s_report_buf[s_report.len] = '\0';
}

// Copies text with quotes and backslashes escaped; bytes below `low` are
// dropped (drop = 1) or become spaces. Stops when the next byte with its
// escape would not fit in limit bytes.
void escape_text(const char* text, char* out, size_t limit, unsigned char low, int drop) {
  size_t n = 0;
  for (const char* p = text ? text : ""; *p; p++) {
    const unsigned char c = (unsigned char)*p;
    const int needs = (c == '"' || c == '\\') ? 2 : 1;
    if (n + (size_t)needs >= limit) break;
    if (c < low) {
      if (!drop) out[n++] = ' ';
      continue;
    }
    if (needs == 2) out[n++] = '\\';
    out[n++] = (char)c;
  }
  out[n] = '\0';
}

// UTC time without the C library's time-zone machinery (async-signal-safe).
void format_utc(int64_t seconds, char* out, size_t size) {
  if (seconds < 0) {
    out[0] = '\0';
    return;
  }
  int64_t days = seconds / 86400, rem = seconds % 86400;
  // Civil date from the day count (Howard Hinnant's algorithm).
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", (int)(year % 100000), (int)month, (int)day,
                (int)(rem / 3600), (int)(rem / 60 % 60), (int)(rem % 60));
}

// ---- [SECTION] Members --------------------------------------------------------

void append_ram_peek(const char* name, uint32_t address, uint32_t length, int first) {
  uint8_t bytes[1024];
  const uint32_t n = length ? diag_peek(address, length > sizeof bytes ? (uint32_t)sizeof bytes : length, bytes) : 0;
  append_fmt("%s\"%s\":{\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", first ? "" : ",", name, address, n);
  append_hex(bytes, n);
  append_text("\"}");
}

void append_interp_unsupported() {
  char reason[400];
  escape_text(g_dirty_ram_last_unsupported_reason ? g_dirty_ram_last_unsupported_reason : "(none)", reason,
              384, 0x20, 1);
  append_text("  \"interp_unsupported\": {\n");
  append_fmt("    \"midblock_count\": %llu,\n", (unsigned long long)g_dirty_ram_unsupported_midblock);
  append_fmt("    \"pc\": \"0x%08X\",\n", g_dirty_ram_last_unsupported_pc);
  append_fmt("    \"insn\": \"0x%08X\",\n", g_dirty_ram_last_unsupported_insn);
  append_fmt("    \"reason\": \"%s\",\n", reason);
  append_fmt("    \"block_entry\": \"0x%08X\",\n", g_dirty_ram_last_unsupported_entry);
  append_fmt("    \"entry_ra\": \"0x%08X\",\n", g_dirty_ram_last_unsupported_entry_ra);
  append_fmt("    \"entry_sp\": \"0x%08X\",\n", g_dirty_ram_last_unsupported_entry_sp);
  append_fmt("    \"insns_into_block\": %u\n", (unsigned)g_dirty_ram_last_unsupported_insns);
  append_text("  },\n");
}

const char* file_name_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The POSIX form of the native fault record: siginfo and the ucontext
// registers, the module from the map read at installation, and a scan of
// the interrupted stack for values inside executable mappings.
// A raw word of a thread's stack, read for the crash walks. An address
// sanitizer poisons the guard bytes between a frame's variables, and these
// walks read them on purpose: the read is kept out of its checks (a plain
// load, never a checked copy; not inlined into checked code).
__attribute__((no_sanitize("address"), noinline)) uint64_t stack_word(uint64_t addr) {
  return *(const volatile uint64_t*)(uintptr_t)addr;
}

void append_fault(const PlatFaultInfo* f) {
  const char* module = nullptr;
  uint64_t module_base = 0;
  const int have_module = plat_crash_module_of(f->pc, &module, &module_base);
  char module_text[540];
  escape_text(have_module ? module : "?", module_text, 520, 0x20, 1);
  uint64_t stack_base = 0, stack_limit = 0;
  plat_crash_stack_bounds(&stack_base, &stack_limit);
  const char* access = f->signo == SIGSEGV && f->access >= 0
                           ? (f->access == 0 ? "read" : f->access == 1 ? "write" : "execute")
                           : "?";
  append_text("  \"seh\": {\n");
  append_fmt("    \"code\": \"0x%08lX\",\n", (unsigned long)f->signo);
  append_fmt("    \"si_code\": %d,\n", f->si_code);
  append_fmt("    \"address\": \"%p\",\n", (void*)(uintptr_t)f->pc);
  append_fmt("    \"access\": \"%s\",\n", access);
  append_fmt("    \"fault_addr\": \"0x%llX\",\n", (unsigned long long)f->fault_addr);
  append_fmt("    \"rip\": \"0x%llX\",\n", (unsigned long long)f->pc);
  append_fmt("    \"rsp\": \"0x%llX\",\n", (unsigned long long)f->sp);
  append_fmt("    \"stack_base\": \"0x%llX\",\n", (unsigned long long)stack_base);
  append_fmt("    \"stack_limit\": \"0x%llX\",\n", (unsigned long long)stack_limit);
  append_fmt("    \"thread_id\": %lu,\n", (unsigned long)plat_crash_thread_id());
  append_fmt("    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\",\"rdx\":\"0x%llX\",\"r8\":\"0x%llX\","
             "\"r9\":\"0x%llX\"},\n",
             (unsigned long long)f->rax, (unsigned long long)f->rcx, (unsigned long long)f->rdx,
             (unsigned long long)f->r8, (unsigned long long)f->r9);
  append_fmt("    \"module\": \"%s\",\n", module_text);
  append_fmt("    \"module_base\": \"%p\",\n", (void*)(uintptr_t)module_base);
  append_fmt("    \"module_offset\": \"0x%llX\",\n", (unsigned long long)(f->pc - module_base));
  append_text("    \"stack_scan\": [");
  int emitted = 0;
  uint64_t slot_addr = f->sp & ~7ull;
  for (int slot = 0; slot < 512 && emitted < 24 && f->has_context; slot++, slot_addr += 8) {
    if (!plat_crash_readable(slot_addr, 8)) break;
    const uint64_t v = stack_word(slot_addr);
    const char* slot_module = nullptr;
    uint64_t slot_base = 0;
    if (v < 0x10000 || !plat_crash_module_of(v, &slot_module, &slot_base)) continue;
    char name[540];
    escape_text(file_name_of(slot_module), name, 520, 0x20, 1);
    append_fmt("%s\n      {\"module\":\"%s\",\"offset\":\"0x%llX\"}", emitted ? "," : "", name,
               (unsigned long long)(v - slot_base));
    emitted++;
  }
  append_text(emitted ? "\n    ]\n  },\n" : "]\n  },\n");
}

void append_cpu() {
  CPUState* cpu = debug_cpu_ptr;
  if (!cpu) {
    append_text("  \"cpu\": null,\n");
    return;
  }
  const uint32_t sr = cpu->cop0[12];
  append_text("  \"cpu\": {\n");
  append_fmt("    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n", cpu->pc, cpu->hi, cpu->lo);
  append_fmt("    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n", sr, cpu->cop0[13],
             cpu->cop0[14]);
  append_fmt("    \"iec\": %u,\n    \"im2\": %u,\n", sr & 1u, (sr >> 10) & 1u);
  append_text("    \"gpr\": [");
  for (int i = 0; i < 32; i++) append_fmt("%s\"0x%08X\"", i ? "," : "", cpu->r[i]);
  append_text("]\n  },\n");
}

void append_ram_peeks() {
  CPUState* cpu = debug_cpu_ptr;
  const uint32_t ra = cpu ? cpu->r[31] : 0, s0 = cpu ? cpu->r[16] : 0;
  const uint32_t ra_base = (ra & ~3u) - (ra >= 32 ? 32u : 0u);
  const uint32_t s0_base = (s0 & ~3u) - (s0 >= 16 ? 16u : 0u);
  int found = 0;
  const uint32_t target = cpu ? diag_jal_target(ra, &found) : 0;
  append_text("  \"ram_peeks\": {");
  append_ram_peek("ra", ra_base, 64, 1);
  append_ram_peek("s0", s0_base, 48, 0);
  append_ram_peek("jal_target", found ? target : 0, found ? 64 : 0, 0);
  append_ram_peek("overlay_80165000", 0x80165000u, 64, 0);
  append_ram_peek("scratchpad", 0x1F800000u, 1024, 0);
  append_text("},\n");
}

void append_overlay_loader(const DiagOverlayLoaderState& o) {
  const int resimulating = diag_netplay_is_resimulating() ? 1 : 0;
  const int load_freeze = o.load_freeze ? 1 : 0;
  append_text("  \"overlay_loader\": {\n");
  append_fmt("    \"inprogress\": \"0x%08X\",\n", o.inprogress);
  append_fmt("    \"load_freeze\": %d,\n    \"resimulating\": %d,\n    \"loads_allowed\": %d,\n", load_freeze,
             resimulating, (!load_freeze && !resimulating) ? 1 : 0);
  append_fmt("    \"active\": %d,\n    \"valid_count\": %d,\n    \"registered\": %d,\n", o.active, o.valid_count,
             o.registered);
  append_fmt("    \"regions_checked\": %u,\n    \"last_crc\": \"0x%08X\",\n", o.regions_checked, o.last_crc);
  append_fmt("    \"last_file_found\": %d,\n    \"loads\": %d,\n    \"invalidations\": %d,\n", o.last_file_found,
             o.loads, o.invalidations);
  append_fmt("    \"revalidations\": %d,\n    \"stale_blocked\": %llu,\n", o.revalidations,
             (unsigned long long)o.stale_blocked);
  append_fmt("    \"disp_native\": %llu,\n    \"disp_interp\": %llu\n  },\n", (unsigned long long)o.disp_native,
             (unsigned long long)o.disp_interp);
}

// The run loop keeps neither a recursion flag nor a count and ring of the
// functions entered in this program (the last one is "last_func_addr"), so
// these members show none.
void append_recent_functions() {
  append_fmt("  \"recursion_func\": \"0x%08X\",\n", 0u);
  append_text("  \"recent_fn\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"addrs\": []\n  },\n");
}

// ---- [SECTION] Native stack -----------------------------------------------------

// A value is taken as a return address when the bytes before it end a call.
int follows_call(uint64_t v) {
  const uint8_t* p = (const uint8_t*)(uintptr_t)v;
  if (p[-5] == 0xE8) return 1;
  if (p[-3] == 0xFF && ((p[-2] & 0xF8) == 0x10 || (p[-2] & 0xF8) == 0xD0)) return 1;
  if (p[-6] == 0xFF && p[-5] == 0x15) return 1;
  if (p[-4] == 0xFF && (p[-3] & 0xF8) == 0x50) return 1;
  return 0;
}

void append_native_stack(uint64_t start_sp) {
  constexpr uint32_t kMaxFrames = 300000, kMaxRuns = 256, kMaxDistinct = 24;
  constexpr uint64_t kMaxWalkBytes = 64ull << 20;
  uint64_t base = 0, text_lo = 0, text_hi = 0;
  plat_crash_text_range(&base, &text_lo, &text_hi);
  uint64_t stack_base = 0;
  plat_crash_stack_bounds(&stack_base, nullptr);
  append_text("  \"native_stack\": {\n");
  append_fmt("    \"module_base\": \"0x%llX\",\n", (unsigned long long)base);
  append_fmt("    \"text_lo_rva\": \"0x%llX\",\n    \"text_hi_rva\": \"0x%llX\",\n",
             (unsigned long long)(text_hi ? text_lo - base : 0), (unsigned long long)(text_hi ? text_hi - base : 0));
  static uint32_t distinct_rva[kMaxDistinct], distinct_n[kMaxDistinct];
  uint32_t distinct = 0, total = 0, runs = 0, run_rva = 0, run_n = 0;
  append_text("    \"frames\": [");
  if (start_sp && text_hi) {
    uint64_t addr = start_sp & ~7ull;
    const uint64_t end = stack_base > addr ? stack_base : addr + kMaxWalkBytes;
    uint64_t readable_page = 0;
    for (; addr + 8 <= end && total < kMaxFrames; addr += 8) {
      const uint64_t page = addr & ~4095ull;
      if (page != readable_page) {
        if (!plat_crash_readable(page, 4096)) break;
        readable_page = page;
      }
      const uint64_t v = stack_word(addr);
      if (v < text_lo + 7 || v >= text_hi || !follows_call(v)) continue;
      const uint32_t rva = (uint32_t)(v - base);
      total++;
      if (run_n && rva != run_rva) {
        if (runs < kMaxRuns) append_fmt("%s{\"rva\":\"0x%X\",\"n\":%u}", runs ? "," : "", run_rva, run_n), runs++;
        run_n = 0;
      }
      run_rva = rva;
      run_n++;
      uint32_t k = 0;
      while (k < distinct && distinct_rva[k] != rva) k++;
      if (k < distinct)
        distinct_n[k]++;
      else if (distinct < kMaxDistinct)
        distinct_rva[distinct] = rva, distinct_n[distinct++] = 1;
    }
    if (run_n && runs < kMaxRuns) append_fmt("%s{\"rva\":\"0x%X\",\"n\":%u}", runs ? "," : "", run_rva, run_n), runs++;
  }
  append_text("],\n");
  append_fmt("    \"total_frames\": %u,\n    \"runs_emitted\": %u,\n    \"histogram\": [", total, runs);
  for (uint32_t k = 0; k < distinct; k++)
    append_fmt("%s{\"rva\":\"0x%X\",\"n\":%u}", k ? "," : "", distinct_rva[k], distinct_n[k]);
  append_text("]\n  },\n");
}

void append_tails() {
  append_text("  \"dispatch_tail\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"addrs\": []\n  },\n");
  const uint64_t total = s_report.unknown_seq;
  uint64_t count = total < kUnknownRing ? total : kUnknownRing;
  if (count > kUnknownTail) count = kUnknownTail;
  append_fmt("  \"unknown_dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %llu,\n    \"entries\": [",
             (unsigned long long)total, (unsigned long long)count);
  const PsxUnknownDispatchRecord* ring = s_report.unknown_ring;
  for (uint64_t i = 0; ring && i < count; i++) {
    const PsxUnknownDispatchRecord& r = ring[(total - count + i) % kUnknownRing];
    append_fmt("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
               "\"a1\":\"0x%08X\",\"frame\":%u}",
               i ? "," : "", (unsigned long long)r.seq, r.addr, r.phys, r.ra, r.a0, r.a1, r.frame);
  }
  append_text("]\n  },\n");
  // The interpreter's dirty-block log has no writer in this program, so its
  // sequence is 0 and the tail is empty.
  append_text("  \"dirty_block_tail\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"entries\": []\n  }\n");
}

void report_mid_write() {
  if (g_diag_report_phase_hook) g_diag_report_phase_hook(2);
}

int write_report_file() {
  return plat_crash_write_file(kReportPath, kReportTmpPath, s_report_buf, s_report.len,
                               g_diag_report_phase_hook ? report_mid_write : nullptr);
}

// ---- [SECTION] Report --------------------------------------------------------------

void dump_report(const char* reason, const PlatFaultInfo* fault, uint64_t walk_sp) {
  char timestamp[80];
  format_utc(plat_crash_wall_seconds(), timestamp, sizeof timestamp);
  char reason_text[400];
  escape_text(reason, reason_text, 384, 0x20, 1);
  DiagOverlayLoaderState overlay;
  diag_overlay_loader_state(&overlay);
  char degraded[660];
  escape_text(overlay.degraded_reason, degraded, 640, 0x21, 0);

  s_report.len = 0;
  s_report_buf[0] = '\0';
  append_text("{\n");
  append_fmt("  \"reason\": \"%s\",\n", reason_text[0] ? reason_text : "(unknown)");
  append_fmt("  \"exit_origin\": \"%s\",\n", s_report.exit_origin);
  append_fmt("  \"autocompile_degraded\": %d,\n", overlay.degraded_reason ? 1 : 0);
  append_fmt("  \"autocompile_degraded_reason\": \"%s\",\n", degraded);
  append_fmt("  \"build\": \"%s\",\n", VOR_VERSION " " __DATE__ " " __TIME__);
  append_fmt("  \"timestamp\": \"%s\",\n", timestamp);
  append_fmt("  \"frame\": %llu,\n", (unsigned long long)diag_host_frame_count());
  append_fmt("  \"dispatch_depth\": %d,\n", g_psx_dispatch_depth);
  append_fmt("  \"last_func_addr\": \"0x%08X\",\n", g_debug_current_func_addr);
  append_fmt("  \"last_store_pc\": \"0x%08X\",\n", g_debug_last_store_pc);
  append_interp_unsupported();
  if (fault) append_fault(fault);
  append_cpu();
  append_ram_peeks();
  append_overlay_loader(overlay);
  append_recent_functions();
  // The re-entry site counters write three members of their own, each with
  // its trailing comma; the host's stack profile is not produced here.
  if (dirty_ram_re954_json(s_scratch_reentry, (int)sizeof s_scratch_reentry) > 0) append_text(s_scratch_reentry);
  if (dirty_ram_xprobe_json(s_scratch_xprobe, (int)sizeof s_scratch_xprobe) > 0) {
    append_text("  \"xprobe\": ");
    append_text(s_scratch_xprobe);
    append_text(",\n");
  }
  const int ce = ce_profile_json(s_scratch_ce_profile, (int)sizeof s_scratch_ce_profile);
  if (ce > 0) {
    append_text("  \"ce_profile\": ");
    append_text(s_scratch_ce_profile);
    append_text(",\n");
  }
  (void)s_scratch_stack_profile;

  // Provisional write: a complete report even if the stack walk faults.
  const size_t keep = s_report.len;
  append_text("  \"native_stack\": null\n}\n");
  write_report_file();
  s_report.len = keep;
  s_report_buf[keep] = '\0';
  if (g_diag_report_phase_hook) g_diag_report_phase_hook(1);

  append_native_stack(fault && fault->has_context ? fault->sp : walk_sp);
  append_tails();
  append_text("}\n");
  write_report_file();
}

// ---- [SECTION] Handlers ---------------------------------------------------------------

void psx_atexit_handler() {
  if (g_psx_fatal_reason == nullptr) psx_crash_trace_dump("atexit", nullptr);
}

void psx_soft_exit_handler() { std::exit(0); }

// SIGABRT gives "signal_6"; native faults are reported as "seh" with the
// signal's record.
void psx_fatal_signal_handler(const PlatFaultInfo* info) {
  g_diag_in_signal_handler = 1;
  if (info->signo == SIGABRT) {
    std::snprintf(s_report.signal_reason, sizeof s_report.signal_reason, "signal_%d", info->signo);
    int expected = 0;
    if (s_report.writing.compare_exchange_strong(expected, 1)) {
      // The abort's own stack, not the signal stack, is the one worth walking.
      dump_report(s_report.signal_reason, nullptr, info->has_context ? info->sp : plat_crash_current_sp());
      s_report.writing.store(0);
    }
    if (g_psx_fatal_reason == nullptr) g_psx_fatal_reason = s_report.signal_reason;
    freeze_heartbeat_fatal_dump(s_report.signal_reason);
    return;
  }
  psx_crash_trace_dump("seh", info);
  if (g_psx_fatal_reason == nullptr) g_psx_fatal_reason = "seh";
  freeze_heartbeat_fatal_dump("seh");
}

}  // namespace

// ---- [SECTION] Unknown-dispatch ring and the interface ------------------------------------

extern "C" {

const char* volatile g_psx_fatal_reason = nullptr;
volatile int g_diag_in_signal_handler = 0;
void (*g_diag_report_phase_hook)(int phase) = nullptr;

int psx_crash_trace_install_handlers(void) {
  plat_crash_install(psx_soft_exit_handler, psx_fatal_signal_handler);
  if (s_report.handlers_installed) return 0;
  s_report.handlers_installed = 1;
  return std::atexit(psx_atexit_handler);
}

void psx_crash_trace_set_exit_origin(const char* origin) {
  if (origin) s_report.exit_origin = origin;
}

void psx_crash_trace_dump(const char* reason, const PlatFaultInfo* fault) {
  // A fault inside the report path lands here again: the report on disk is
  // the last complete one, and rebuilding now would clobber the buffer.
  int expected = 0;
  if (!s_report.writing.compare_exchange_strong(expected, 1)) return;
  dump_report(reason, fault, plat_crash_current_sp());
  s_report.writing.store(0);
}

static void crash_trace_dump_hook(const char* reason) { psx_crash_trace_dump(reason, nullptr); }

void psx_diagnostics_connect_core(void) {
  PsxExecHooks* hooks = psx_exec_hooks();
  hooks->unknown_dispatch_record = psx_unknown_dispatch_record;
  hooks->crash_trace_dump = crash_trace_dump_hook;
  hooks->debug_server_poll = debug_server_poll;
}

void psx_crash_trace_reset(void) {
  s_report.exit_origin = "unknown";
  g_psx_fatal_reason = nullptr;
  s_report.unknown_seq = 0;
  std::memset(s_report.unknown_unique, 0, sizeof s_report.unknown_unique);
  s_report.unknown_unique_count = 0;
  std::free(s_report.unknown_ring);
  s_report.unknown_ring = nullptr;
}

namespace {

// Counts phys in the table: from slot phys >> 2 onward, the matching slot
// counts up, the first empty one is taken; a full table counts nothing.
void count_unknown(uint32_t phys) {
  if (phys == 0) return;  // 0 marks an empty slot of the target set
  const uint32_t start = (phys >> 2) & (kUnknownUnique - 1);
  for (uint32_t probe = 0; probe < kUnknownUnique; probe++) {
    UnknownSlot& slot = s_report.unknown_unique[(start + probe) & (kUnknownUnique - 1)];
    if (slot.phys == phys) {
      slot.hits++;
      return;
    }
    if (slot.phys == 0) {
      slot.phys = phys;
      slot.hits = 1;
      s_report.unknown_unique_count++;
      return;
    }
  }
}

}  // namespace

void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  if (!s_report.unknown_ring)
    s_report.unknown_ring = (PsxUnknownDispatchRecord*)std::calloc(kUnknownRing, sizeof(PsxUnknownDispatchRecord));
  const uint64_t n = s_report.unknown_seq;
  s_report.unknown_seq = n + 1;
  if (s_report.unknown_ring)
    s_report.unknown_ring[n % kUnknownRing] =
        PsxUnknownDispatchRecord{n, addr, phys, ra, a0, a1, (uint32_t)diag_host_frame_count()};
  count_unknown(phys);
}

uint64_t crash_trace_unknown_seq_get(void) { return s_report.unknown_seq; }

void crash_trace_unknown_get(PsxUnknownDispatchRecord* out, uint32_t n) {
  if (!out) return;
  if (!s_report.unknown_ring) {
    std::memset(out, 0, sizeof *out);
    return;
  }
  *out = s_report.unknown_ring[n % kUnknownRing];
}

uint32_t crash_trace_unknown_unique_count(void) { return s_report.unknown_unique_count; }

bool crash_trace_unknown_take_max(uint32_t* phys, uint64_t* count) {
  UnknownSlot* best = nullptr;
  for (UnknownSlot& slot : s_report.unknown_unique)
    if (slot.hits != 0 && (!best || slot.hits > best->hits)) best = &slot;
  if (!best) return false;
  *phys = best->phys;
  *count = best->hits;
  best->hits = 0;
  return true;
}

void crash_trace_unknown_rebuild_unique(void) {
  std::memset(s_report.unknown_unique, 0, sizeof s_report.unknown_unique);
  s_report.unknown_unique_count = 0;
  if (!s_report.unknown_ring) return;
  const uint64_t total = s_report.unknown_seq;
  const uint64_t held = total < kUnknownRing ? total : kUnknownRing;
  for (uint64_t seq = total - held; seq < total; seq++) count_unknown(s_report.unknown_ring[seq % kUnknownRing].phys);
}

uint64_t crash_trace_unknown_hits(uint32_t phys) {
  for (const UnknownSlot& slot : s_report.unknown_unique)
    if (slot.phys == phys && phys != 0) return slot.hits;
  return 0;
}

uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint64_t) { return 0; }

int ce_profile_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const int n = std::snprintf(buf, (size_t)size,
                              "{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":{\"frame\":0,"
                              "\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}");
  if (n < 0 || n >= size) {
    buf[0] = '\0';
    return 0;
  }
  return n;
}

// ---- RAM peeks shared with the freeze reports ----

uint32_t diag_peek(uint32_t address, uint32_t length, uint8_t* out) {
  const uint32_t phys = address & 0x1FFFFFFFu;
  if ((address & 0x1FFFFC00u) == 0x1F800000u) {
    const uint8_t* pad = memory_get_scratchpad_ptr();
    if (!pad) return 0;
    const uint32_t off = address & 0x3FFu;
    const uint32_t n = length < 1024 - off ? length : 1024 - off;
    std::memcpy(out, pad + off, n);
    return n;
  }
  if (phys < 0x800000u) {
    const uint8_t* ram = g_psx_ram;
    if (!ram) return 0;
    const uint32_t off = address & 0x1FFFFFu;
    const uint32_t n = length < 0x200000u - off ? length : 0x200000u - off;
    std::memcpy(out, ram + off, n);
    return n;
  }
  return 0;
}

uint32_t diag_jal_target(uint32_t ra, int* found) {
  *found = 0;
  if (ra < 8) return 0;
  const uint32_t at = (ra & ~3u) - 8;
  uint8_t bytes[4];
  if (diag_peek(at, 4, bytes) != 4) return 0;
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  const uint32_t op = word >> 26;
  if (op != 2 && op != 3) return 0;
  *found = 1;
  return (at & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
}

}  // extern "C"

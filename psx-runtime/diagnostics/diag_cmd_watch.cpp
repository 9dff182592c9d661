// Debug commands over the server's trace rings, address tables and byte
// watchpoints: arm and list the write-trace and read-trace ranges, the
// function filter and the watchpoints, and dump, reset and count the rings.
// No store, I/O access or call records into these rings in this program, so
// every dump answers the empty form of its listing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

// Keeps the low 29 bits, so the cached and uncached mirrors of one physical address compare equal:
// 0x80010000 and 0xA0010000 both become 0x00010000. Trace ranges are stored in this form; the
// function filter and the watchpoints keep addresses as given.
constexpr uint32_t kPhys = 0x1FFFFFFFu;

DebugTraceTables& tables() { return *debug_trace_tables(); }

// A slot number is just the range's current index, so it holds only until a deletion moves the
// later ranges down.
void range_list(DebugReply& r, const PsxDebugTraceRange* ranges, int count) {
  r.u64("count", (uint64_t)count);
  r.open_list("ranges");
  for (int i = 0; i < count; i++)
    r.item("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, ranges[i].lo, ranges[i].hi);
  r.close();
}

// A dump of a ring that holds no records: the ring must exist, then the
// reply buffer of count x bytes-per-entry + 256 bytes, then the empty form.
struct EmptyDump {
  DebugTraceStoreId store;
  const char* absent;
  // The count used when the request gives none, and the limit handed to debug_field_count with it.
  int64_t count_default, count_max;
  size_t entry_bytes;
  // Ready-made JSON text, without a leading comma or enclosing braces.
  const char* members;  // the reply's members after "id" and "ok"
};

// A cap of 0 means no upper limit on the reply buffer. The ring is checked before the count is
// read, so an absent ring is reported whatever the request holds.
void empty_dump(int id, const char* req, const EmptyDump& d, size_t cap = 0) {
  if (!debug_trace_store(d.store)->data) return send_error(id, d.absent);
  const int64_t count = debug_field_count(req, "count", d.count_default, d.count_max);
  // The buffer is sized for the count asked for, although the empty form needs far less: 2048
  // entries of 512 bytes give 1,048,832 bytes. A large count can therefore end in "oom" with
  // nothing to list.
  size_t bytes = (size_t)count * d.entry_bytes + 256;
  if (cap && bytes > cap) bytes = cap;
  DebugReply r(id, bytes);
  if (r.failed()) return send_error(id, "oom");
  r.members(d.members);
  r.send();
}

// Zeroes the whole ring, records times record size. A ring that was never allocated is no error
// here, unlike in the dumps: there is nothing to wipe and the answer is still ok.
void reset_store(int id, DebugTraceStoreId store) {
  DebugTraceStore* s = debug_trace_store(store);
  if (s->data) std::memset(s->data, 0, (size_t)s->records * s->record_size);
  send_ok(id);
}

}  // namespace

// ---- Range tables, the function filter and watchpoints ----------------------------

void handle_wtrace_add(int id, const char* req) {
  uint32_t lo = 0, hi = 0;
  // Both bounds are parsed before the table is touched, so a request lacking one changes nothing.
  // The helper is given the id and the error text, hence the bare return.
  if (!debug_required_hex(id, req, "lo", "missing lo", &lo) || !debug_required_hex(id, req, "hi", "missing hi", &hi)) return;
  DebugTraceTables& t = tables();
  if (t.wtrace_count >= DEBUG_WTRACE_RANGES) return send_error(id, "max ranges reached");
  // The old count is the index of the new range, so ranges stay packed from slot 0 without holes.
  // The capacity check above must come first, since this line already claims the slot.
  const int slot = t.wtrace_count++;
  t.wtrace[slot] = PsxDebugTraceRange{lo & kPhys, hi & kPhys};
  DebugReply r(id);
  r.i64("slot", slot);
  // The reply shows the stored, masked bounds: a request for 0x80010000 is answered with
  // 0x00010000.
  r.word("lo", t.wtrace[slot].lo);
  r.word("hi", t.wtrace[slot].hi);
  r.send();
}

void handle_wtrace_del(int id, const char* req) {
  DebugTraceTables& t = tables();
  int64_t slot = -1;
  if (!debug_json_get_i64(req, "slot", &slot) || slot < 0 || slot >= t.wtrace_count)
    return send_error(id, "invalid slot");
  // Closes the gap, so later ranges change their slot numbers: with three ranges, deleting slot 0
  // moves 1 to 0 and 2 to 1. A client deleting several by number should go from the highest down.
  // The cast loses nothing, because slot was checked against the count while still 64 bits wide.
  for (int i = (int)slot; i + 1 < t.wtrace_count; i++) t.wtrace[i] = t.wtrace[i + 1];
  t.wtrace_count--;
  send_ok(id);
}

void handle_wtrace_disarm_all(int id, const char*) {
  // Dropping the count is enough: the old bounds stay in the array, but the listing stops at the
  // count and the next add overwrites slot 0.
  tables().wtrace_count = 0;
  send_ok(id);
}

void handle_wtrace_ranges(int id, const char*) {
  DebugReply r(id, 8192);
  if (r.failed()) return send_error(id, "oom");
  range_list(r, tables().wtrace, tables().wtrace_count);
  r.send();
}

// Replaces the whole table by one range, where handle_wtrace_add appends. Ranges in higher slots
// are dropped through the count.
void handle_wtrace_range(int id, const char* req) {
  uint32_t lo = 0, hi = 0;
  if (!debug_required_hex(id, req, "lo", "missing lo", &lo) || !debug_required_hex(id, req, "hi", "missing hi", &hi)) return;
  DebugTraceTables& t = tables();
  t.wtrace[0] = PsxDebugTraceRange{lo & kPhys, hi & kPhys};
  // Equal bounds disarm the table. They are compared after masking, so lo 0x80010000 with hi
  // 0x00010000 also leaves a count of 0.
  t.wtrace_count = t.wtrace[0].lo == t.wtrace[0].hi ? 0 : 1;
  DebugReply r(id);
  r.word("lo", t.wtrace[0].lo);
  r.word("hi", t.wtrace[0].hi);
  r.send();
}

void handle_rtrace_arm(int id, const char* req) {
  DebugTraceTables& t = tables();
  // A full table is reported before the bounds are parsed, the reverse of handle_wtrace_add, so it
  // wins over a missing field.
  if (t.rtrace_count >= DEBUG_RTRACE_RANGES) return send_error(id, "max ranges reached");
  uint32_t lo = 0, hi = 0;
  if (!debug_required_hex(id, req, "lo", "missing lo", &lo) || !debug_required_hex(id, req, "hi", "missing hi", &hi)) return;
  const int slot = t.rtrace_count++;
  t.rtrace[slot] = PsxDebugTraceRange{lo & kPhys, hi & kPhys};
  DebugReply r(id);
  r.i64("slot", slot);
  r.word("lo", t.rtrace[slot].lo);
  r.word("hi", t.rtrace[slot].hi);
  r.send();
}

// Written in pieces: the head, one piece per range, the tail.
void handle_rtrace_ranges(int id, const char*) {
  const DebugTraceTables& t = tables();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, t.rtrace_count);
  for (int i = 0; i < t.rtrace_count; i++)
    debug_server_send_fmt("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, t.rtrace[i].lo,
                          t.rtrace[i].hi);
  debug_server_send_line("]}");
}

void handle_fn_filter(int id, const char* req) {
  DebugTraceTables& t = tables();
  // Neither result is tested, so a request may leave out a bound without getting an error; the
  // reply reports what the table holds afterwards. The bounds are not masked.
  debug_json_get_hex(req, "lo", &t.fn_filter_lo);
  debug_json_get_hex(req, "hi", &t.fn_filter_hi);
  t.fn_trace_active = 1;
  DebugReply r(id);
  r.word("lo", t.fn_filter_lo);
  r.word("hi", t.fn_filter_hi);
  r.i64("active", 1);
  r.send(true);
}

void handle_fn_disable(int id, const char*) {
  // The bounds are left in place, so handle_fn_stats still reports them while the filter is off.
  tables().fn_trace_active = 0;
  DebugReply r(id);
  r.i64("active", 0);
  r.send(true);
}

void handle_watch(int id, const char* req) {
  uint32_t addr = 0;
  if (!debug_required_hex(id, req, "addr", "missing addr", &addr)) return;
  DebugTraceTables& t = tables();
  // Takes the lowest free slot. Existing entries are not searched for the same address, so
  // watching it twice uses two slots.
  for (int i = 0; i < DEBUG_WATCHPOINTS; i++) {
    DebugWatchpoint& w = t.watch[i];
    if (w.active) continue;
    // Stores the byte's present value beside the address as the starting value.
    w = DebugWatchpoint{addr, psx_read_byte(addr), 1};
    DebugReply r(id);
    r.i64("slot", i);
    r.word("addr", addr);
    return r.send();
  }
  // The 8 in the text is written out, while the loop runs to DEBUG_WATCHPOINTS; change the two
  // together.
  send_error(id, "all watchpoint slots full (max 8)");
}

void handle_unwatch(int id, const char* req) {
  uint32_t addr = 0;
  if (!debug_required_hex(id, req, "addr", "missing addr", &addr)) return;
  for (DebugWatchpoint& w : tables().watch) {
    // The address must be given in the form used to set the watchpoint: one set at 0x80010000 is
    // not found as 0x00010000.
    if (!w.active || w.address != addr) continue;
    // Frees the first match only, so an address watched twice needs two calls. Other entries stay
    // where they are and keep their slot numbers.
    w.active = 0;
    return send_ok(id);
  }
  send_error(id, "watchpoint not found");
}

// ---- Dumps ----------------------------------------------------------------------------

void handle_wtrace_dump(int id, const char* req) {
  empty_dump(id, req,
             {DEBUG_STORE_WTRACE, "trace not initialized", 256, 2048, 512,
              "\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0"});
}

void handle_wtrace_boot_dump(int id, const char* req) {
  empty_dump(id, req,
             {DEBUG_STORE_WTRACE_BOOT, "boot trace not initialized", 256, 1024, 512,
              "\"total\":0,\"stored\":0,\"entries\":[],\"emitted\":0"});
}

void handle_wtrace_boot_summary(int id, const char*) {
  if (!debug_trace_store(DEBUG_STORE_WTRACE_BOOT)->data) return send_error(id, "boot trace not initialized");
  DebugReply r(id, 512);
  if (r.failed()) return send_error(id, "oom");
  r.members("\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]");
  r.send();
}

void handle_wtrace_all_dump(int id, const char* req) {
  empty_dump(id, req,
             {DEBUG_STORE_WTRACE_ALL, "wtrace_all not initialized", 256, 2048, 200,
              "\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0"});
}

void handle_wtrace_trans_dump(int id, const char* req) {
  empty_dump(id, req,
             {DEBUG_STORE_WTRACE_TRANS, "wtrace_trans not initialized", 256, 2048, 448,
              "\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0"});
}

void handle_call_focus_dump(int id, const char* req) {
  empty_dump(id, req,
             {DEBUG_STORE_CALL_FOCUS, "call_focus not initialized", 256, 512, 1280,
              "\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],\"emitted\":0"});
}

namespace {

// 134,217,728 bytes. The largest MMIO or read-trace request, 262144 entries of 512 bytes, equals
// this before the extra 256 are added; the largest GP1 request would need twice as much and is cut
// to it.
constexpr size_t kDumpCap = 128u << 20;

}  // namespace

void handle_mmio_dump(int id, const char* req) {
  empty_dump(id, req,
             {DEBUG_STORE_MMIO, "mmio trace not initialized", 65536, 262144, 512,
              "\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0"},
             kDumpCap);
}

void handle_rtrace_dump(int id, const char* req) {
  empty_dump(id, req,
             {DEBUG_STORE_MMIO_READ, "rtrace not initialized", 65536, 262144, 512,
              "\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0"},
             kDumpCap);
}

void handle_gp1_dump(int id, const char* req) {
  empty_dump(id, req,
             {DEBUG_STORE_GP1, "gp1 trace not initialized", 4096, 524288, 512,
              "\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0"},
             kDumpCap);
}

namespace {

// The function-entry and -exit dumps echo the requested "seq_lo".
void fn_dump(int id, const char* req, DebugTraceStoreId store, size_t entry_bytes) {
  // Built by hand instead of through empty_dump, because the echoed value sits between fixed
  // members.
  if (!debug_trace_store(store)->data) return send_error(id, "not initialized");
  uint64_t seq_lo = 0;
  debug_json_get_text_u64(req, "seq_lo", &seq_lo);
  const int64_t count = debug_field_count(req, "count", 256, 2048);
  DebugReply r(id, (size_t)count * entry_bytes + 256);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", 0);
  r.u64("oldest", 0);
  r.u64("seq_lo", seq_lo);
  r.u64("seq_hi", 0);
  r.members("\"entries\":[],\"emitted\":0");
  r.send();
}

}  // namespace

void handle_fn_entry_dump(int id, const char* req) { fn_dump(id, req, DEBUG_STORE_FN_ENTRY, 640); }
void handle_fn_exit_dump(int id, const char* req) { fn_dump(id, req, DEBUG_STORE_FN_EXIT, 512); }

// Looks at the same ring as handle_fn_entry_dump, with smaller counts and no sequence members.
void handle_fn_entry_tail(int id, const char* req) {
  empty_dump(id, req, {DEBUG_STORE_FN_ENTRY, "not initialized", 64, 256, 512, "\"total\":0,\"entries\":[],\"emitted\":0"});
}

// Two pieces, the second with a line feed of its own.
void handle_evcb_walk_dump(int id, const char*) {
  // This has to come before the first piece: once the head is sent, an error reply can no longer
  // replace it.
  if (!debug_trace_store(DEBUG_STORE_EVCB)->data) return send_error(id, "evcb ring not allocated");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,\"snapshots\":[",
                        id);
  debug_server_send_fmt("]}\n");
}

// Tests no ring, so "oom" is its only error.
void handle_card_mgr_trace(int id, const char*) {
  DebugReply r(id, 256);
  if (r.failed()) return send_error(id, "oom");
  r.members("\"total\":0,\"oldest\":0,\"entries\":[]");
  r.send();
}

void handle_dispatch_tail(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[", id);
  debug_server_send_fmt("]}\n");
}

// ---- Resets and statistics -------------------------------------------------------------

void handle_wtrace_clear(int id, const char*) { reset_store(id, DEBUG_STORE_WTRACE); }
void handle_wtrace_boot_clear(int id, const char*) { reset_store(id, DEBUG_STORE_WTRACE_BOOT); }
void handle_wtrace_all_reset(int id, const char*) { reset_store(id, DEBUG_STORE_WTRACE_ALL); }
void handle_wtrace_trans_reset(int id, const char*) { reset_store(id, DEBUG_STORE_WTRACE_TRANS); }
void handle_call_focus_reset(int id, const char*) { reset_store(id, DEBUG_STORE_CALL_FOCUS); }
void handle_mmio_clear(int id, const char*) { reset_store(id, DEBUG_STORE_MMIO); }
void handle_rtrace_clear(int id, const char*) { reset_store(id, DEBUG_STORE_MMIO_READ); }

void handle_fn_clear(int id, const char*) {
  // The wipe is repeated here because reset_store answers the request itself; calling it for both
  // rings would send two replies.
  for (DebugTraceStoreId store : {DEBUG_STORE_FN_ENTRY, DEBUG_STORE_FN_EXIT}) {
    DebugTraceStore* s = debug_trace_store(store);
    if (s->data) std::memset(s->data, 0, (size_t)s->records * s->record_size);
  }
  send_ok(id);
}

// There is no ring behind this command, so it only acknowledges.
void handle_card_mgr_clear(int id, const char*) { send_ok(id); }

void handle_wtrace_stats(int id, const char*) {
  DebugReply r(id);
  // The counters and the capacity are literal text, not read from the ring, so a change of ring
  // size must be repeated here. Only the range count is live.
  r.members("\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0");
  r.i64("ranges", tables().wtrace_count);
  r.send();
}

void handle_wtrace_boot_stats(int id, const char*) {
  DebugReply r(id);
  r.members("\"total\":0,\"stored\":0,\"capacity\":262144,\"newest_seq\":0");
  // The commands here only read this count; adding or deleting write-trace ranges does not affect
  // it.
  r.i64("ranges", tables().wtrace_boot_count);
  r.boolean("full", false);
  r.send();
}

void handle_wtrace_all_stats(int id, const char*) {
  DebugReply r(id);
  r.members("\"total\":0,\"capacity\":4194304,\"oldest_seq\":0,\"newest_seq\":0");
  r.send();
}

void handle_wtrace_trans_stats(int id, const char*) {
  DebugReply r(id);
  r.members("\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0");
  r.i64("ranges", tables().wtrace_trans_count);
  r.send();
}

void handle_call_focus_stats(int id, const char*) {
  DebugReply r(id);
  r.members("\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0");
  r.send();
}

void handle_rtrace_stats(int id, const char*) {
  DebugReply r(id);
  r.members("\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0");
  r.i64("ranges", tables().rtrace_count);
  r.send();
}

// Answers whether or not the ring exists, whereas the matching dump reports a missing one.
void handle_evcb_walk_stats(int id, const char*) {
  DebugReply r(id);
  r.members(
      "\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,\"pending_active\":0,\"ring_cap\":4096,"
      "\"max_entries\":32");
  r.send();
}

void handle_fn_stats(int id, const char*) {
  const DebugTraceTables& t = tables();
  DebugReply r(id);
  r.members(
      "\"entry_total\":0,\"exit_total\":0,\"stack_top\":0,\"unmatched_returns\":0,\"stack_overflows\":0,"
      "\"tail_calls\":0,\"entry_capacity\":262144,\"exit_capacity\":262144");
  // Members appear in the order of these calls, so the live filter state lands between the two
  // fixed groups.
  r.word("filter_lo", t.fn_filter_lo);
  r.word("filter_hi", t.fn_filter_hi);
  r.i64("active", t.fn_trace_active);
  r.members("\"direct_seen\":0,\"direct_no_cpu\":0,\"direct_filtered\":0");
  r.send(true);
}

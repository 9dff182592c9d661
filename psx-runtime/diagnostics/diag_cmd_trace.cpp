// Debug commands over the core's own records: the retired trace commands
// (their rings are not kept; they answer empty listings of their full
// shape) and the guest-thread context ring; the interpreter's counters,
// per-PC table, page bitmaps, last unsupported abort and one-record logs;
// the function-call trace, the unknown-dispatch ring and table, the BIOS
// kernel-call records, the active BIOS image and the emulated kernel's call
// ring.
//
// Sections: [RETIRED] [INTERP] [FNTRACE] [BIOS]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/bios_hle.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

// A reply written as a head and a tail piece; the tail's own line feed
// leaves an empty line after it.
void send_two_pieces(int id, const char* members) {
  // members has to end with an open list bracket, because the tail closes the list and then the
  // object. With id 7 and the retired SIO members, the joined content is
  // {"id":7,"ok":true,"total":0,"available":0,"entries":[]}.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s", id, members);
  debug_server_send_fmt("]}\n");
}

// "byte_seq": required, 0 or more.
bool required_byte_seq(int id, const char* req, int64_t* out) {
  if (!debug_json_get_i64(req, "byte_seq", out) || *out < 0) {
    // The error is already sent when this returns false, so the caller must return without a reply
    // of its own.
    send_error(id, "missing byte_seq");
    return false;
  }
  return true;
}

}  // namespace

// ==========================================================================
// [RETIRED] Rings not kept in this system, and the guest-thread context ring
// ==========================================================================

void handle_chain_trace(int id, const char* req) {
  (void)debug_field_int(req, "count", 0);
  DebugReply r(id);
  r.u64("total", 0);
  r.u64("available", 0);
  r.open_list("entries");
  r.send();
}

void handle_sio_pc_trace(int id, const char* req) {
  // The count and the address bounds are read and then ignored; they do not change the answer.
  uint32_t lo = 0, hi = 0;
  (void)debug_field_int(req, "count", 0);
  (void)debug_json_get_hex(req, "addr_lo", &lo);
  (void)debug_json_get_hex(req, "addr_hi", &hi);
  send_two_pieces(id, "\"total\":0,\"available\":0,\"entries\":[");
}

namespace {

// The window form of a retired SIO ring: the sequence echoed, nothing listed.
void retired_window(int id, const char* req) {
  int64_t seq = 0;
  if (!required_byte_seq(id, req, &seq)) return;
  char head[160];
  std::snprintf(head, sizeof head, "\"total\":0,\"available\":0,\"byte_seq\":%lld,\"entries\":[", (long long)seq);
  // Sent in two pieces by hand, because "emitted" follows the list and the tail of send_two_pieces
  // has no place for it.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s", id, head);
  debug_server_send_fmt("],\"emitted\":0}\n");
}

}  // namespace

void handle_sio_pc_window(int id, const char* req) { retired_window(id, req); }

void handle_sio_ctrl_reg_trace(int id, const char* req) {
  (void)debug_field_int(req, "count", 0);
  send_two_pieces(id, "\"total\":0,\"available\":0,\"entries\":[");
}

void handle_sio_ctrl_reg_window(int id, const char* req) { retired_window(id, req); }

// There is nothing to clear, so the command just acknowledges. The other retired clear commands do
// the same.
void handle_sio_ctrl_reg_clear(int id, const char*) { send_ok(id); }

void handle_restore_trace(int id, const char* req) {
  (void)debug_field_int(req, "count", 0);
  DebugReply r(id, 256);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", 0);
  r.u64("available", 0);
  r.open_list("entries");
  r.send();
}

void handle_restore_trace_window(int id, const char* req) {
  int64_t seq = 0;
  if (!required_byte_seq(id, req, &seq)) return;
  // The request is for 4 MiB although the reply holds a few short members, so "oom" is a possible
  // answer even to this empty listing.
  DebugReply r(id, 4u << 20);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", 0);
  r.u64("available", 0);
  r.i64("byte_seq", seq);
  r.open_list("entries");
  r.close();
  r.u64("emitted", 0);
  r.send();
}

void handle_restore_trace_clear(int id, const char*) { send_ok(id); }

void handle_thread_trace(int id, const char*) {
  DebugReply r(id, 256);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", 0);
  r.u64("available", 0);
  r.open_list("entries");
  r.close();
  r.u64("emitted", 0);
  r.u64("oldest_seq", 0);
  r.send();
}

void handle_thread_trace_clear(int id, const char*) { send_ok(id); }

void handle_thread_ctx_ring(int id, const char* req) {
  int64_t count = debug_field_int(req, "count", 64);
  // A count below 1 gives an empty list, but the totals are still reported.
  if (count < 1) count = 0;
  if (count > PSX_THREAD_CTX_RING) count = PSX_THREAD_CTX_RING;
  const uint64_t total = psx_thread_ctx_count();
  // The newest records are wanted, never more than were written. With a total of 100 and a count
  // of 64 that survived the clamp, the loop below runs from sequence 36 to 99, oldest first.
  const uint64_t listed = (uint64_t)count < total ? (uint64_t)count : total;
  DebugReply r(id, listed * 240 + 256);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.u64("available", total < PSX_THREAD_CTX_RING ? total : PSX_THREAD_CTX_RING);
  r.open_list("entries");
  for (uint64_t seq = total - listed; seq < total; seq++) {
    const PsxThreadCtxRecord* e = psx_thread_ctx_entry(seq);
    // A sequence with no record is skipped, so the list can be shorter than the number asked for.
    if (!e) continue;
    // Op 0 is shown as "save"; every other value is shown as "restore".
    r.item("{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
           "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
           e->seq, e->frame, e->op == 0 ? "save" : "restore", e->tcb, e->resume_pc, e->sp, e->ra, e->sr, e->epc);
  }
  r.send(true);
}

void handle_sreg_trace_dump(int id, const char* req) {
  const int64_t count = debug_field_count(req, "count", 256, 4096);
  // count has no effect beyond the size of the reply. At its limit of 4096 this asks for 4194560
  // bytes, and the list is still empty.
  DebugReply r(id, (size_t)count * 1024 + 256);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", 0);
  r.u64("available", 0);
  r.u64("oldest_seq", 0);
  r.open_list("entries");
  r.close();
  r.u64("emitted", 0);
  r.send();
}

void handle_sreg_trace_find(int id, const char*) {
  DebugReply r(id);
  r.boolean("found", false);
  r.u64("total", 0);
  r.open_list("entries");
  r.send();
}

void handle_sreg_trace_stats(int id, const char*) {
  DebugReply r(id);
  r.u64("total", 0);
  r.u64("available", 0);
  // A fixed number in the reply; no storage of this size stands behind it here.
  r.u64("capacity", 262144);
  r.send();
}

void handle_sreg_trace_clear(int id, const char*) { send_ok(id); }

void handle_probe_trace(int id, const char* req) {
  (void)debug_field_int(req, "count", 0);
  send_two_pieces(id, "\"total\":0,\"available\":0,\"entries\":[");
}

void handle_probe_clear(int id, const char*) { send_ok(id); }

// ==========================================================================
// [INTERP] The interpreter dispatcher and code coherence
// ==========================================================================

namespace {

// Every reply of this family, its errors too, is followed by an empty line.
void send_error_line(int id, const char* text) {
  // The error needs its own empty line, because send_error is also used by handlers that send
  // none. Successful replies of this family end with send(true).
  send_error(id, text);
  debug_server_send_line("");
}

void word_list(DebugReply& r, const char* name, uint32_t (*word)(uint32_t)) {
  // The limit is 65 bytes below the 32768-byte reply of handle_dirty_ram_stats, which is where
  // these lists are written. The two numbers have to change together.
  r.open_list(name, 32703);
  for (uint32_t i = 0; i < 16; i++)
    if (!r.item("\"0x%08X\"", word(i))) break;
  r.close();
}

// The one-record logs: "total", "available", the bounds, the record when it
// passes the filter, "emitted".
template <typename Write>
void one_record_log(int id, size_t capacity, const char* lo_name, const char* hi_name, uint32_t lo, uint32_t hi,
                    uint64_t total, bool passes, Write write, const char* extra_name = nullptr, int64_t extra = 0) {
  DebugReply r(id, capacity);
  if (r.failed()) return send_error_line(id, "oom");
  r.u64("total", total);
  // A single record is kept, so at most one is available however large total has grown.
  r.u64("available", total ? 1 : 0);
  r.word(lo_name, lo);
  r.word(hi_name, hi);
  if (extra_name) r.i64(extra_name, extra);
  r.open_list("entries");
  // total is tested as well as the filter. A zeroed record has target or pc 0, which passes the
  // default bounds, so an empty log would otherwise list a blank entry.
  const bool emit = total && passes;
  if (emit) write(r);
  r.close();
  r.u64("emitted", emit ? 1 : 0);
  r.send(true);
}

}  // namespace

void handle_dirty_ram_stats(int id, const char*) {
  DebugReply r(id, 32768);
  if (r.failed()) return send_error_line(id, "oom");
  r.u64("blocks_run", g_dirty_ram_blocks_run);
  r.u64("insns_run", g_dirty_ram_insns_run);
  r.u64("aborts", g_dirty_ram_aborts);
  r.u64("guard_yields", g_dirty_ram_guard_yields);
  r.u64("native_handoffs", g_dirty_ram_native_handoffs);
  r.word("dirty_bitmap", dirty_ram_get_bitmap());
  // The limit leaves 2049 of the 32768 bytes for the three bitmap lists and the text counters that
  // follow. When item() reports no room, the loop stops and the table is cut there, while the
  // later members still fit.
  r.open_list("per_pc", 30719);
  for (uint32_t i = 0; i < PSX_DIRTY_PC_TABLE_SIZE; i++) {
    const DirtyBlockRecord& e = g_dirty_ram_pc_table[i];
    // Slots with no pc or no entries are unused and are left out.
    if (e.pc == 0 || e.entries == 0) continue;
    // The reply names differ from the field names: "hits" carries entries, and "entries" carries
    // unchained.
    if (!r.item("{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu}", e.pc,
                (unsigned long long)e.entries, (unsigned long long)e.insns, (unsigned long long)e.unchained))
      break;
  }
  r.close();
  word_list(r, "dirty_bitmap_words", dirty_ram_get_bitmap_word);
  uint64_t mismatches = 0;
  // One call fills both the mismatch count and these five words. Their order is range, length,
  // mismatch address, live value and reference value, as the members below read them.
  uint32_t last[5] = {};
  dirty_ram_text_exact_mismatch_stats(&mismatches, last);
  r.u64("text_native_blocked", dirty_ram_text_native_blocked());
  r.u64("text_diverged_pages", dirty_ram_text_diverged_pages());
  r.u64("text_exact_mismatches", mismatches);
  r.word("text_exact_last_range", last[0]);
  r.u64("text_exact_last_len", last[1]);
  r.word("text_exact_last_mismatch", last[2]);
  r.u64("text_exact_last_live", last[3]);
  r.u64("text_exact_last_ref", last[4]);
  word_list(r, "text_modified_bitmap_words", dirty_ram_text_modified_bitmap_word);
  word_list(r, "text_diverged_bitmap_words", dirty_ram_text_diverged_bitmap_word);
  r.send(true);
}

void handle_dirty_ram_unsupported(int id, const char*) {
  DebugReply r(id);
  r.u64("aborts", g_dirty_ram_aborts);
  r.u64("midblock", g_dirty_ram_unsupported_midblock);
  r.word("entry", g_dirty_ram_last_unsupported_entry);
  r.word("entry_ra", g_dirty_ram_last_unsupported_entry_ra);
  r.word("entry_sp", g_dirty_ram_last_unsupported_entry_sp);
  // The count is cut to its low 32 bits before it is printed.
  r.u64("entry_insns", (uint32_t)g_dirty_ram_last_unsupported_insns);
  r.word("last_pc", g_dirty_ram_last_unsupported_pc);
  r.word("last_insn", g_dirty_ram_last_unsupported_insn);
  // The reason may be a null pointer, which is shown as an empty text.
  r.text("reason", g_dirty_ram_last_unsupported_reason ? g_dirty_ram_last_unsupported_reason : "");
  r.send(true);
}

void handle_dirty_block_log(int id, const char* req) {
  // The bounds are half open: lo is included and hi is not. With lo 0x80010000 and hi 0x80010004,
  // target 0x80010000 passes and 0x80010004 does not. By default a target of 0xFFFFFFFF is the one
  // value left out.
  uint32_t lo = 0, hi = 0xFFFFFFFFu;
  debug_json_get_hex(req, "target_lo", &lo);
  debug_json_get_hex(req, "target_hi", &hi);
  (void)debug_field_int(req, "count", 0);
  // Copied once, so the filter and the printed entry work on the same values.
  const DirtyRamBlockLogRecord b = g_dirty_ram_block_log;
  one_record_log(id, 4u << 20, "target_lo", "target_hi", lo, hi, g_dirty_ram_block_log_seq,
                 b.target >= lo && b.target < hi, [&](DebugReply& r) {
                   // The record's "seq" is its low 32 bits in hex, while "total" in the same reply
                   // is the full decimal counter.
                   r.raw("{\"seq\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                         "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\","
                         "\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u}",
                         (uint32_t)b.seq, b.target, b.ra, b.a0, b.a1, b.a2, b.a3, b.sp, b.t0, b.t1, b.t2, b.frame);
                 });
}

void handle_dirty_flow_log(int id, const char* req) {
  uint32_t lo = 0, hi = 0xFFFFFFFFu;
  debug_json_get_hex(req, "target_lo", &lo);
  debug_json_get_hex(req, "target_hi", &hi);
  (void)debug_field_int(req, "count", 0);
  // The bounds apply to the target of the transfer, not to the pc it came from; both are printed.
  const DirtyRamFlowLogRecord f = g_dirty_ram_flow_log;
  one_record_log(id, 2u << 20, "target_lo", "target_hi", lo, hi, g_dirty_ram_flow_log_seq,
                 f.target >= lo && f.target < hi, [&](DebugReply& r) {
                   r.raw("{\"seq\":\"0x%08X\",\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\","
                         "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\","
                         "\"frame\":%u}",
                         (uint32_t)f.seq, f.pc, f.target, f.ra, f.a0, f.a1, f.a2, f.a3, f.sp, f.frame);
                 });
}

void handle_dirty_insn_log(int id, const char* req) {
  uint32_t lo = 0, hi = 0xFFFFFFFFu;
  debug_json_get_hex(req, "pc_lo", &lo);
  debug_json_get_hex(req, "pc_hi", &hi);
  const int64_t changed_only = debug_field_int(req, "changed_only", 0);
  (void)debug_field_int(req, "count", 0);
  DirtyRamInsnLogRecord e{};
  const uint64_t total = diag_dirty_insn_log(&e);
  // A nonzero changed_only also requires that s0 differs before and after the instruction. With
  // before_s0 5 and after_s0 5 the record is held back and "emitted" is 0, though "total" still
  // counts it.
  const bool passes = e.pc >= lo && e.pc < hi && (changed_only == 0 || e.before_s0 != e.after_s0);
  one_record_log(
      id, 16u << 20, "pc_lo", "pc_hi", lo, hi, total, passes,
      [&](DebugReply& r) {
        r.raw("{\"seq\":\"0x%08X\",\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
              "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
              "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
              "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"at\":\"0x%08X\",\"k0\":\"0x%08X\","
              "\"k1\":\"0x%08X\",\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\","
              "\"task_submode\":\"0x%08X\",\"frame\":%u,\"transferred\":%u}",
              (uint32_t)e.seq, e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra, e.v0, e.v1,
              e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.at, e.k0, e.k1, e.current_tcb, e.task_ptr, e.task_mode,
              e.task_submode, e.frame, e.transferred);
      },
      "changed_only", changed_only);
}

namespace {

// "[", the record when the log has one, "]" and a line feed, in a file of
// the dump folder; the reply names the file as given, escaped.
template <typename Write>
void dump_log_file(int id, const char* req, const char* default_name, bool has_record, Write write) {
  char name[512];
  // The default name goes in first, so a request with no "path" still has a file to write to.
  std::snprintf(name, sizeof name, "%s", default_name);
  json_get_str(req, "path", name, sizeof name);
  FILE* out = debug_dump_fopen(name, "w");
  if (!out) return send_error_line(id, "open failed");
  // The brackets are written with or without a record, so an empty log gives the valid JSON text
  // [].
  std::fputc('[', out);
  if (has_record) write(out);
  std::fputs("]\n", out);
  // Closing flushes the file before the reply names it, so a client that opens it on the reply
  // does not find buffered text still unwritten.
  std::fclose(out);
  DebugReply r(id);
  r.text("file", name);
  r.u64("entries", has_record ? 1 : 0);
  r.send(true);
}

}  // namespace

void handle_dirty_insn_dump_file(int id, const char* req) {
  DirtyRamInsnLogRecord e{};
  const uint64_t total = diag_dirty_insn_log(&e);
  dump_log_file(id, req, "dirty_insn_log.json", total != 0, [&](FILE* out) {
    // This layout is separate from the one in handle_dirty_insn_log and shorter: at, k0, k1,
    // current_tcb and the three task members are not in the file. A field added to one does not
    // appear in the other.
    std::fprintf(out,
                 "{\"seq\":\"0x%08X\",\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
                 "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\","
                 "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                 "\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u,"
                 "\"transferred\":%u}",
                 (uint32_t)e.seq, e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra, e.v0, e.v1,
                 e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.frame, e.transferred);
  });
}

void handle_dirty_block_dump_file(int id, const char* req) {
  const DirtyRamBlockLogRecord b = g_dirty_ram_block_log;
  // The existence test uses the sequence counter, not the record, because a record of zeros cannot
  // be told from an unwritten one.
  dump_log_file(id, req, "dirty_block_log.json", g_dirty_ram_block_log_seq != 0,
                [&](FILE* out) { diag_write_dirty_block_json(out, &b); });
}

// ==========================================================================
// [FNTRACE] Function-call trace and unknown dispatches
// ==========================================================================

void handle_fntrace_arm(int id, const char* req) {
  uint32_t target = 0;
  if (!debug_json_get_hex(req, "target", &target)) return send_error(id, "missing target");
  fntrace_arm(target);
  // Target 0 is passed to fntrace_arm like other values, but it is answered by a plain
  // acknowledgement without "target" and "armed".
  if (target == 0) return send_ok(id);
  DebugReply r(id);
  r.word("target", target);
  r.u64("armed", fntrace_arm_count());
  r.send();
}

void handle_fntrace_arm_clear(int id, const char*) {
  fntrace_arm_clear();
  send_ok(id);
}

void handle_fntrace_armed(int id, const char*) {
  DebugReply r(id, 2048);
  if (r.failed()) return send_error(id, "oom");
  // Read once, so "count" and the length of the list agree.
  const uint32_t n = fntrace_arm_count();
  r.u64("count", n);
  r.open_list("targets");
  // The elements of a list have no key, hence the null name.
  for (uint32_t i = 0; i < n; i++) r.word(nullptr, fntrace_arm_get(i));
  r.send();
}

void handle_fntrace_clear(int id, const char*) {
  fntrace_clear();
  send_ok(id);
}

namespace {

// The number of newest calls treated as still held. The dump below derives its oldest sequence
// from it, so it has to agree with the ring behind fntrace_entry.
constexpr uint64_t kFntraceRing = 4194304;

}  // namespace

void handle_fntrace_dump(int id, const char* req) {
  uint32_t lo = 0, hi = 0xFFFFFFFFu;
  debug_json_get_hex(req, "target_lo", &lo);
  debug_json_get_hex(req, "target_hi", &hi);
  uint64_t seq_lo = 0, seq_hi = 0;
  const bool has_lo = debug_json_get_text_u64(req, "seq_lo", &seq_lo);
  const bool has_hi = debug_json_get_text_u64(req, "seq_hi", &seq_hi);
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 256, (int64_t)kFntraceRing);
  const uint64_t total = fntrace_seq();
  const uint64_t available = total < kFntraceRing ? total : kFntraceRing;
  // Sequences below this are taken as overwritten. With a total of 5000000, available is 4194304
  // and oldest is 805696.
  const uint64_t oldest = total - available;
  DebugReply r(id, 4u << 20);
  if (r.failed()) return send_error(id, "oom");
  // One bound is enough to select the range form, which lists oldest first. Without bounds the
  // newest calls come first.
  const bool range = has_lo || has_hi;
  uint64_t start = 0, end = 0;
  if (range) {
    // A start that is already overwritten is raised to the oldest sequence held.
    const uint64_t from = seq_lo > oldest ? seq_lo : oldest;
    // seq_hi is exclusive, and 0 or a value past total means up to total. With a total of 1000,
    // bounds 900 and 950 list sequences 900 to 949.
    end = seq_hi >= 1 && seq_hi <= total ? seq_hi : total;
    // A start past the end is pulled back to it, which gives an empty range. With a total of 1000
    // and seq_lo 2000, start and end are both 1000.
    start = from < end ? from : end;
  }
  r.u64("total", total);
  r.u64("available", available);
  r.u64("seq_lo", range ? start : 0);
  r.u64("seq_hi", range ? end : 0);
  r.word("target_lo", lo);
  r.word("target_hi", hi);
  r.u64("armed", fntrace_arm_count());
  // The limit is 256 bytes below the 4 MiB reply, which keeps room for closing the list and for
  // "emitted".
  r.open_list("entries", 4194048);
  uint64_t emitted = 0;
  // Returns true to go on and false to stop. An entry that is absent or outside the target bounds
  // returns true uncounted, so count limits the calls listed, not the calls looked at.
  const auto emit = [&](uint64_t seq) {
    const uint32_t* e = fntrace_entry(seq);
    if (!e || e[1] < lo || e[1] >= hi) return true;
    // Word 0 of an entry is the frame and word 1 the target; ra, a0 to a3, s3 and sp follow in
    // words 2 to 8. The frame is printed last.
    if (!r.item("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                (unsigned long long)seq, e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[0]))
      return false;
    // Stops with the entry that reaches count: with 256 asked for, the 256th is written and the
    // scan ends.
    return ++emitted < count;
  };
  if (range) {
    for (uint64_t seq = start; seq < end; seq++)
      if (!emit(seq)) break;
  } else {
    // seq stays one above the entry it reads. Counting the unsigned index itself down to an oldest
    // of 0 with a >= test would never end.
    for (uint64_t seq = total; seq > oldest; seq--)
      if (!emit(seq - 1)) break;
  }
  r.close();
  r.u64("emitted", emitted);
  r.send(true);
}

void handle_unknown_dispatch_log(int id, const char* req) {
  const int64_t tail = debug_field_int(req, "tail", 0);
  const uint64_t total = crash_trace_unknown_seq_get();
  DebugReply r(id, 2u << 20);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.u64("unique", crash_trace_unknown_unique_count());
  if (tail > 0) {
    // The tail is limited to what the ring still holds, and the listing runs from the oldest of
    // those to the newest.
    const uint64_t held = total < PSX_UNKNOWN_DISPATCH_RING ? total : PSX_UNKNOWN_DISPATCH_RING;
    const uint64_t listed = (uint64_t)tail < held ? (uint64_t)tail : held;
    r.u64("tail", listed);
    r.open_list("entries");
    for (uint64_t seq = total - listed; seq < total; seq++) {
      PsxUnknownDispatchRecord e{};
      crash_trace_unknown_get(&e, (uint32_t)seq);
      if (!r.item("{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                  "\"a1\":\"0x%08X\",\"frame\":%u}",
                  (unsigned long long)e.seq, e.addr, e.phys, e.ra, e.a0, e.a1, e.frame))
        break;
    }
    return r.send(true);
  }
  r.open_list("summary", 2097024);
  // Each call takes the address with the highest remaining count, so the summary is ordered by
  // count and ends after 200 addresses. The loop uses up the unique table as it goes, which is why
  // "unique" is read before it.
  for (int n = 0; n < 200; n++) {
    uint32_t phys = 0;
    uint64_t count = 0;
    if (!crash_trace_unknown_take_max(&phys, &count)) break;
    if (!r.item("{\"phys\":\"0x%08X\",\"count\":%llu}", phys, (unsigned long long)count)) break;
  }
  r.close();
  // Puts back what the loop took out. Both early exits are breaks and not returns, so this step is
  // reached after a full reply as well.
  crash_trace_unknown_rebuild_unique();
  r.send(true);
}

// ==========================================================================
// [BIOS] Kernel-call records, the BIOS image and the emulated kernel's ring
// ==========================================================================

void handle_bioscall_dump(int id, const char* req) {
  const int64_t tail = debug_field_int(req, "tail", 0);
  const int64_t index = debug_field_int(req, "index", -1);
  char table_text[32];
  const bool has_table = json_get_str(req, "table", table_text, sizeof table_text) != nullptr;
  // Base 0 accepts the usual C forms, so "0xA0" and "160" both select table 160. Text with no
  // number gives 0, and has_table keeps that apart from a request without a table.
  const uint32_t table = has_table ? (uint32_t)std::strtoul(table_text, nullptr, 0) : 0;
  const auto matches = [&](uint32_t vector, uint32_t function) {
    // A negative index matches every function, and a missing table matches every vector.
    return (index < 0 || (int64_t)function == index) && (!has_table || vector == table);
  };
  const DebugBiosCalls* b = debug_bios_calls();
  DebugReply r(id, 2u << 20);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", b->seq);
  // Without a positive tail the reply lists hit counts per table and function; with one it lists
  // single calls. The filter applies to both forms.
  if (tail < 1) {
    r.u64("unique", b->unique_count);
    r.open_list("counts", 2096896);
    for (const DebugBiosCallUnique& u : b->unique) {
      if (u.hits == 0 || !matches(u.vector, u.function)) continue;
      if (!r.item("{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", u.vector, u.function,
                  (unsigned long long)u.hits))
        break;
    }
    return r.send(true);
  }
  const uint64_t held = b->seq < (uint64_t)DEBUG_BIOSCALL_RING ? b->seq : (uint64_t)DEBUG_BIOSCALL_RING;
  // The tail is the number of calls looked at, before the filter. A tail of 10 with a table filter
  // can list fewer than 10, and older matches are not searched for.
  const uint64_t looked = (uint64_t)tail < held ? (uint64_t)tail : held;
  r.u64("tail", looked);
  r.open_list("entries", 2096640);
  // The ring pointer is tested in the loop condition, so a ring that was not allocated gives an
  // empty list and not an error.
  for (uint64_t seq = b->seq - looked; b->ring && seq < b->seq; seq++) {
    const DebugBiosCall& e = b->ring[seq % DEBUG_BIOSCALL_RING];
    if (!matches(e.vector, e.function)) continue;
    // The arguments are shifted by one: args[0] is printed as "func", args[1] to args[4] as a0 to
    // a3, and args[5] as ra. The record's own func field is "current_func".
    if (!r.item("{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\","
                "\"in_exc\":%u,\"frame\":%u}",
                (unsigned long long)e.seq, e.vector, e.function, e.args[0], e.args[1], e.args[2], e.args[3], e.args[4],
                e.args[5], e.func, e.in_exception, e.frame))
      break;
  }
  r.send(true);
}

void handle_bios_info(int id, const char*) {
  const PsxBiosImage& image = psx_bios_image;
  const uint32_t loaded = memory_get_bios_checksum();
  char hex[16];
  DebugReply r(id);
  r.text("image_id", image.image_id ? image.image_id : "");
  r.text("sha256", image.sha256 ? image.sha256 : "");
  // The checksums are written as eight hex digits without a 0x prefix, unlike the addresses below.
  std::snprintf(hex, sizeof hex, "%08X", image.crc32);
  r.text("crc32", hex);
  r.u64("size", image.size);
  r.boolean("bundled", image.bundled != 0);
  // Written raw because these addresses are unpadded hex; the leading comma joins them to the
  // member before.
  r.raw(",\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
        "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\"",
        image.kbless_ram_lo, image.kbless_ram_hi, image.kbless_rom_off, image.shell_entry_phys,
        image.deliver_event_ret);
  std::snprintf(hex, sizeof hex, "%08X", image.image_wordsum);
  r.text("image_wordsum", hex);
  std::snprintf(hex, sizeof hex, "%08X", loaded);
  r.text("loaded_wordsum", hex);
  // The match compares the word sum of the loaded BIOS with the one recorded for the image. sha256
  // and crc32 are reported but take no part in it.
  r.i64("match", loaded == image.image_wordsum ? 1 : 0);
  r.send(true);
}

void handle_hle_dump(int id, const char* req) {
  const int64_t tail = debug_field_int(req, "tail", 0);
  const int64_t fn = debug_field_int(req, "fn", -1), route = debug_field_int(req, "route", -1);
  int64_t since = -1;
  // A negative since counts as not given, and the tail then decides where the listing starts.
  const bool has_since = debug_json_get_i64(req, "since", &since) && since >= 0;
  const uint64_t total = psx_hle_ring_seq();
  DebugReply r(id, 8u << 20);
  if (r.failed()) return send_error(id, "oom");
  // Without a positive tail the reply is the backend state alone, so since, fn and route have an
  // effect only together with a tail of 1 or more.
  if (tail < 1) {
    r.text("backend", psx_bios_hle_enabled() ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)");
    r.boolean("boot_skip", psx_bios_hle_boot_skip_enabled() != 0);
    r.boolean("boot_turbo_active", psx_bios_hle_boot_turbo_active() != 0);
    r.u64("total", total);
    return r.send(true);
  }
  constexpr uint64_t kRing = 16384;
  uint64_t listed = (uint64_t)tail < total ? (uint64_t)tail : total;
  if (listed > kRing) listed = kRing;
  const uint64_t oldest = total > kRing ? total - kRing : 0;
  // A valid since replaces the tail and is raised to the oldest record held. With a total of 20000
  // the oldest is 3616: since 100 starts at 3616, while a tail of 50 without since starts at
  // 19950. A since past total is echoed as "start" with an empty list.
  const uint64_t start = has_since ? ((uint64_t)since < oldest ? oldest : (uint64_t)since) : total - listed;
  r.u64("total", total);
  r.u64("start", start);
  r.open_list("entries", 8388096);
  bool truncated = false;
  for (uint64_t seq = start; seq < total; seq++) {
    const PsxHleRingRecord* e = psx_hle_ring_entry(seq);
    // The window is chosen first and filtered here, so a filtered tail can list fewer records than
    // asked for. The route filter compares the record's outcome.
    if (!e || (fn >= 0 && (int64_t)e->function != fn) || (route >= 0 && (int64_t)e->outcome != route)) continue;
    if (!r.item("{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":\"0x%08X\","
                "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
                "\"repeat\":%u,\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
                (unsigned long long)e->seq, (unsigned long long)e->first_cycle, (unsigned long long)e->last_cycle,
                e->vector, e->function, e->a0, e->a1, e->a2, e->a3, e->ra, e->result, e->repeat, e->tcb,
                e->in_exception, e->outcome)) {
      // Set when the reply runs out of room, not when the filters drop records. A client can go on
      // by asking again with since one past the last "seq" it received and a positive tail.
      truncated = true;
      break;
    }
  }
  r.close();
  r.i64("truncated", truncated ? 1 : 0);
  r.send(true);
}

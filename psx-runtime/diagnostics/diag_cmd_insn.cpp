// Debug commands that set and read the core's watches over code run from
// written RAM: the instruction-log gate, the log's freeze at the nth native
// dispatch of an address, the call/return window with its ring, and the
// freeze-on-target, s3 and ra-load register watches. Every reply is
// followed by one empty line.
#include <cstdio>
#include <cstring>

#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

// Needs 32 words in register-number order, since the index gives both the name and the value. It
// closes its object, so a caller may add members after it.
void regs_object(DebugReply& r, const uint32_t* gpr) {
  r.open_object("regs");
  for (int i = 0; i < 32; i++) r.word(psx_gpr_name((uint32_t)i), gpr[i]);
  r.close();
}

// Equal bounds make an empty window. Zeroing the sequence also empties the ring for readers, as
// handle_callret_watch derives from it how many records to list; the records themselves are not
// wiped.
void callret_disarm() {
  g_callret_lo = g_callret_hi = 0;
  g_callret_seq = 0;
}

}  // namespace

// Each bound is changed only if its field is present, so one can be moved alone and a request with
// neither just reads the gate.
void handle_dirty_insn_gate(int id, const char* req) {
  uint32_t v = 0;
  if (debug_json_get_hex(req, "lo", &v)) g_insn_gate_lo = v;
  if (debug_json_get_hex(req, "hi", &v)) g_insn_gate_hi = v;
  DebugReply r(id);
  r.word("gate_lo", g_insn_gate_lo);
  r.word("gate_hi", g_insn_gate_hi);
  r.send(true);
}

void handle_insn_freeze(int id, const char* req) {
  uint32_t addr = 0;
  // Drops the top three address bits, so the cached and uncached views of RAM match: 0x80010000
  // and 0xA0010000 both become 0x00010000.
  if (debug_json_get_hex(req, "addr", &addr)) g_insn_freeze_addr = addr & 0x1FFFFFFFu;
  // Unlike the address, nth does not keep its old value: without the field it becomes 1. Even an
  // empty request therefore re-arms the freeze; handle_insn_freeze_status is the one that only
  // reads.
  g_insn_freeze_nth = (uint32_t)debug_field_int(req, "nth", 1);
  // The count restarts before the log is released, so the nth dispatch is counted from this
  // request.
  g_insn_freeze_count = 0;
  fntrace_insn_log_unfreeze();
  DebugReply r(id);
  r.word("freeze_addr", g_insn_freeze_addr);
  r.u64("nth", g_insn_freeze_nth);
  r.send(true);
}

void handle_insn_freeze_status(int id, const char*) {
  // The call takes a record to fill, but only the count it returns is reported.
  DirtyRamInsnLogRecord last{};
  const uint64_t logged = diag_dirty_insn_log(&last);
  DebugReply r(id);
  r.word("freeze_addr", g_insn_freeze_addr);
  r.u64("nth", g_insn_freeze_nth);
  r.u64("count", g_insn_freeze_count);
  r.i64("frozen", fntrace_insn_log_frozen() ? 1 : 0);
  r.u64("insn_log_seq", logged);
  r.send(true);
}

// The target is stored as given, without the masking that handle_insn_freeze applies. The log is
// released and the old snapshot marked invalid even when no target is sent.
void handle_insn_freeze_target(int id, const char* req) {
  uint32_t target = 0;
  if (debug_json_get_hex(req, "target", &target)) g_insn_freeze_on_target = target;
  fntrace_insn_log_unfreeze();
  g_freeze_snap_valid = 0;
  DebugReply r(id);
  r.word("freeze_on_target", g_insn_freeze_on_target);
  r.send(true);
}

void handle_insn_freeze_snapshot(int id, const char*) {
  DebugReply r(id, 2048);
  if (r.failed()) return send_error(id, "oom");
  // The members below are sent whatever this flag says; while it is 0 they do not describe a
  // capture for the current target.
  r.i64("valid", (int32_t)g_freeze_snap_valid);
  r.word("pc", g_freeze_snap_pc);
  r.word("insn", g_freeze_snap_insn);
  r.word("tcb", g_freeze_snap_tcb);
  r.word("target", g_insn_freeze_on_target);
  regs_object(r, g_freeze_snap_gpr);
  r.send(true);
}

void handle_s3_smear_watch(int id, const char* req) {
  uint32_t lo = 0;
  // "lo" decides between setting and reading: without it "hi" and "excl" are ignored and the
  // current watch is reported unchanged.
  if (debug_json_get_hex(req, "lo", &lo)) {
    // Absent fields stay 0, so "lo" on its own, if not 0, gives a window with hi below lo, which
    // the reply shows as not armed.
    uint32_t hi = 0, excl = 0;
    debug_json_get_hex(req, "hi", &hi);
    debug_json_get_hex(req, "excl", &excl);
    g_s3_smear_lo = lo;
    g_s3_smear_hi = hi;
    g_s3_smear_excl = excl;
    // Marks the earlier capture as stale, since it was taken under the old window.
    g_s3_smear_valid = 0;
  }
  DebugReply r(id);
  r.boolean("armed", g_s3_smear_hi > g_s3_smear_lo);
  r.word("lo", g_s3_smear_lo);
  r.word("hi", g_s3_smear_hi);
  r.word("excl", g_s3_smear_excl);
  r.i64("valid", (int32_t)g_s3_smear_valid);
  r.word("pc", g_s3_smear_pc);
  r.word("insn", g_s3_smear_insn);
  r.word("s3_old", g_s3_smear_old);
  r.word("s3_new", g_s3_smear_new);
  r.word("call_target", g_s3_smear_tgt);
  r.u64("frame", g_s3_smear_frame);
  r.send(true);
}

void handle_ra_load_watch(int id, const char* req) {
  uint32_t value = 0;
  // A new value also invalidates the last snapshot, so a valid one belongs to the value reported
  // as "watch". Without the field nothing is changed.
  if (debug_json_get_hex(req, "value", &value)) {
    g_ra_load_watch = value;
    g_ra_load_snap_valid = 0;
  }
  DebugReply r(id, 2048);
  if (r.failed()) return send_error(id, "oom");
  r.word("watch", g_ra_load_watch);
  r.i64("valid", (int32_t)g_ra_load_snap_valid);
  r.word("load_pc", g_ra_load_snap_pc);
  r.word("insn", g_ra_load_snap_insn);
  r.word("before_ra", g_ra_load_snap_before_ra);
  r.word("src_addr", g_ra_load_snap_srcaddr);
  regs_object(r, g_ra_load_snap_gpr);
  r.send(true);
}

// One command with several forms, tested in this order: disarm, both bounds, "lo" alone, and
// otherwise a read of the ring. "hi" alone changes nothing and falls through to the read.
void handle_callret_watch(int id, const char* req) {
  int64_t disarm = 0;
  if (debug_json_get_i64(req, "disarm", &disarm) && disarm != 0) {
    callret_disarm();
    DebugReply r(id);
    r.boolean("armed", false);
    r.word("lo", 0);
    r.word("hi", 0);
    return r.send(true);
  }
  uint32_t lo = 0, hi = 0;
  const bool has_lo = debug_json_get_hex(req, "lo", &lo);
  const bool has_hi = debug_json_get_hex(req, "hi", &hi);
  if (has_lo && has_hi) {
    g_callret_lo = lo;
    g_callret_hi = hi;
    // Restarts the ring so that later reads list only calls from the new window. An empty window
    // is stored as well, and its reply carries the note that nothing is recorded.
    g_callret_seq = 0;
    DebugReply r(id);
    r.word("lo", lo);
    r.word("hi", hi);
    r.boolean("armed", callret_armed() != 0);
    if (!callret_armed()) r.text("note", "empty window (hi <= lo) - NOT recording");
    return r.send(true);
  }
  if (has_lo && lo != 0) {
    // Written out by hand because this error also reports the window still in force, which
    // send_error's plain text does not carry.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\","
        "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}\n",
        id, callret_armed() ? "true" : "false", g_callret_lo, g_callret_hi);
    return;
  }
  // Only "lo":0 without "hi" gets here, as the branches above have taken the other requests that
  // hold "lo".
  if (has_lo) {
    callret_disarm();
    DebugReply r(id);
    r.boolean("armed", false);
    r.word("lo", 0);
    r.word("hi", 0);
    r.text("note", "disarmed (legacy lo=0 spelling; prefer disarm=true)");
    return r.send(true);
  }
  // The sequence is read once, so the total, the size and the loop agree. It counts all records
  // since arming, while n is limited to what the ring holds.
  const uint64_t total = g_callret_seq;
  const uint64_t n = total < (uint64_t)CALLRET_RING_RECORDS ? total : (uint64_t)CALLRET_RING_RECORDS;
  DebugReply r(id, (size_t)n * 512 + 512);
  if (r.failed()) return send_error(id, "oom");
  r.boolean("armed", callret_armed() != 0);
  r.word("lo", g_callret_lo);
  r.word("hi", g_callret_hi);
  r.u64("total", total);
  // The 88 bytes are held back from the list's share. With n at 0 the subtraction would wrap to a
  // huge size_t, hence the separate 0.
  r.open_list("entries", n ? (size_t)n * 512 - 88 : 0);
  // Lists the oldest kept record first. In a ring of 4 with a total of 10, c runs from 6 to 9 and
  // reads places 2, 3, 0, 1.
  for (uint64_t c = total - n; c < total; c++) {
    // The record's 24 words in the ring's order (exec_verify.h).
    const uint32_t* w = g_callret_ring[c % CALLRET_RING_RECORDS];
    // The cycle count is split over two words, low half first: w[0]=2 and w[1]=1 give 4294967298.
    // The high word is widened before the shift, or its bits would be lost. w[9] is printed as
    // "path" ahead of w[5], so the arguments must keep the order of the keys, not of the ring.
    if (!r.item("{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
                "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
                "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
                "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
                (unsigned long long)((uint64_t)w[0] | (uint64_t)w[1] << 32), w[2], w[3], w[4], w[9], w[5], w[6],
                w[7], w[8], w[10], w[11], w[12], w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20], w[21],
                w[22], w[23]))
      break;
  }
  r.send(true);
}

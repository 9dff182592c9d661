// Debug commands that look at the guest while it runs: the BIOS
// event-control-block table in guest RAM, the interrupt-mask writes, the
// card hand-off events of the controller port, a one-shot freeze diagnosis,
// the core's small rings (writes to the game word at 0x79D44, interrupt
// contexts, stack-domain switches, the dispatch tail), and the server's
// cycle watch, PC probes, dirty-code break and freeze frame.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

// Builds the word from single bytes, lowest address first, so the address needs no alignment:
// bytes 78 56 34 12 read as 0x12345678.
uint32_t guest_word_bytes(uint32_t address) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= (uint32_t)psx_read_byte(address + (uint32_t)i) << (8 * i);
  return v;
}

}  // namespace

// The reply is sent in pieces as the table is read, so nothing can turn into an error once the
// first piece is out. That is why the CPU pointer is checked first.
void handle_evcb_snapshot(int id, const char*) {
  CPUState* cpu = debug_cpu_ptr;
  if (!cpu) return send_error(id, "no cpu ptr");
  // The word at 0x120 gives the table's address and the one at 0x124 its length in bytes.
  const uint32_t base = guest_word_bytes(0x120), size = guest_word_bytes(0x124);
  // An entry is 28 bytes, so a table of 448 bytes has 16. The cap of 32 bounds the reply when the
  // size word holds garbage, for instance before the BIOS has filled it in.
  const uint32_t count = size / 28 < 32 ? size / 28 : 32;
  // Both sequence numbers, the largest 64-bit value, and the tag are fixed text. The registers and
  // flags are read at the time of the request.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"snapshot\":{\"seq\":18446744073709551615,\"fn_entry_seq\":18446744073709551615,"
      "\"tag\":\"entry\",\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\","
      "\"a1\":\"0x%08X\",\"v0\":\"0x%08X\",\"counter_7514\":%u,\"flag_755A\":%u,\"flag_75C0\":%u,\"frame\":%llu,"
      "\"entries\":[",
      id, base, size, count, cpu->r[4], cpu->r[5], cpu->r[2], guest_word_bytes(0x7514), psx_read_byte(0x755A),
      guest_word_bytes(0x75C0), (unsigned long long)diag_host_frame_count());
  for (uint32_t i = 0; i < count; i++) {
    // The mask drops the segment bits, so 0xA000E000 becomes 0xE000. It is applied before the
    // entry offset is added, so at can run past the 2 MiB, which the next test catches.
    const uint32_t at = (base & 0x1FFFFF) + 28 * i;
    uint32_t w[5] = {};
    // 0x1FFFE4 plus 28 is 0x200000, so this is the last address at which a whole entry fits in
    // RAM. An entry beyond it is still listed, with zeros, which keeps the number of entries equal
    // to entry_count.
    if (at <= 0x1FFFE4)
      for (int k = 0; k < 5; k++) w[k] = guest_word_bytes(at + 4u * (uint32_t)k);
    // Shows the first five of the entry's seven words.
    debug_server_send_fmt("%s{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
                          "\"fhandler\":\"0x%08X\"}",
                          i ? "," : "", i, w[0], w[1], w[2], w[3], w[4]);
  }
  // This closes the entries and the snapshot object, and the brace after it closes the reply.
  debug_server_send_line("]}");
  debug_server_send_fmt("}\n");
}

// The filter runs after the newest records are picked. With only_b7c and count 64, the last 64
// writes are searched for bit 7 clears, so fewer entries may come back, while "count" still gives
// the number searched.
void handle_imask_trace(int id, const char* req) {
  const uint32_t count = (uint32_t)debug_field_count(req, "count", 64, PSX_IMASK_TRACE_SIZE);
  const bool only_b7c = debug_field_int(req, "only_b7c", 0) != 0;
  uint32_t index = 0, written = 0;
  const ImaskTraceRecord* ring = memory_get_imask_trace(&index, &written);
  const uint32_t n = count < written ? count : written;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"bit7_sets\":%u,\"bit7_clears\":%u,\"total\":%u,\"count\":%u,\"entries\":[",
                        id, memory_get_imask_bit7_set_count(), memory_get_imask_bit7_clear_count(), written, n);
  // The comma can't depend on i, because the filter may skip the first records.
  bool first = true;
  for (uint32_t i = 0; ring && i < n; i++) {
    // index is the slot written next, so the newest record sits just before it and the walk goes
    // from oldest to newest. Adding the ring size undoes the unsigned wrap of index - n: with
    // index 2 and n 5 the walk starts three slots from the end. This needs n to be no larger than
    // the ring.
    const ImaskTraceRecord& e = ring[(index - n + PSX_IMASK_TRACE_SIZE + i) % PSX_IMASK_TRACE_SIZE];
    if (only_b7c && !e.bit7_clear) continue;
    debug_server_send_fmt("%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,"
                          "\"b7s\":%d,\"b7c\":%d,\"exc\":%d}",
                          first ? "" : ",", e.old_mask, e.new_mask, e.func_addr, e.store_pc, e.width, e.bit7_set,
                          e.bit7_clear, e.in_exception);
    first = false;
  }
  debug_server_send_line("]}");
}

// The ring belongs to the controller port code and is read in place, oldest record first. "armed"
// and "total" tell an idle trace from one that has recorded nothing yet.
void handle_card_handoff(int id, const char* req) {
  const int64_t count = debug_field_int(req, "count", 64);
  uint32_t index = 0;
  uint64_t total = 0;
  const SioCardHandoffRecord* ring = sio_get_card_handoff(&index, &total);
  const uint32_t cap = sio_card_handoff_cap();
  uint64_t n = total < cap ? total : cap;
  // A count below 1 gives an empty list. The comparison is signed, so a negative count isn't taken
  // for a huge one. With 1000 events, a ring of 256 and count 10, n goes from 256 to 10.
  if (count < (int64_t)n) n = count < 1 ? 0 : (uint64_t)count;
  // Indexed by the record's kind, 0 to 10. The print below tests the upper end, so a new kind
  // shows as "?" until both this table and that bound are extended.
  static const char* const kKinds[] = {"?",  "probe_abort", "b7_set", "b7_clear", "tx", "card_ack", "unstick",
                                       "select_flush_ack", "ack_deferred_istat7", "nest_irq_pulse", "b7_hold"};
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu,\"count\":%llu,\"entries\":[", id,
                        sio_card_handoff_armed(), (unsigned long long)total, (unsigned long long)n);
  for (uint64_t i = 0; ring && i < n; i++) {
    // n is at most cap, so the sum can't drop below zero. A cap of 0 makes n 0 as well, and the
    // loop with its modulo doesn't run.
    const SioCardHandoffRecord& e = ring[(index + cap - n + i) % cap];
    debug_server_send_fmt("%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                          "\"a6c10\":\"0x%08X\",\"b4e30\":\"0x%08X\",\"b4e38\":\"0x%08X\",\"cyc\":%llu}",
                          i ? "," : "", e.kind <= 10 ? kKinds[e.kind] : "?", e.value, e.imask, e.store_pc, e.func,
                          e.word_a, e.word_b, e.word_c, (unsigned long long)e.cycle);
  }
  debug_server_send_line("]}");
}

// Collects the counters of several parts of the core in one reply, to be compared between two
// requests: a value that stands still while psx_cycle_count grows shows what has stopped. The
// values are read one after another, not as one atomic snapshot.
void handle_freeze_check(int id, const char* req) {
  const int64_t window = debug_field_count(req, "window", 256, 65536);
  uint64_t checks = 0, cooldown = 0, entries = 0, reentry = 0;
  int32_t dispatches = 0;
  uint8_t in_exc = 0;
  psx_get_freeze_diag(&checks, &dispatches, &in_exc, &cooldown, &entries, &reentry);
  int32_t sio_pending = 0, sio_countdown = 0, card_busy = 0;
  uint16_t sio_stat = 0, sio_ctrl = 0;
  sio_get_freeze_diag(&sio_pending, &sio_countdown, &sio_stat, &sio_ctrl, &card_busy);
  // Fetched for the total alone, which the reply gives as sio_irq_total.
  uint32_t irq_index = 0, irq_capacity = 0;
  uint64_t irq_total = 0;
  sio_get_irq_ring(&irq_index, &irq_capacity, &irq_total);
  DebugReply r(id, 8192);
  if (r.failed()) return send_error(id, "oom");
  r.word("current_func", g_debug_current_func_addr);
  r.word("last_store_pc", g_debug_last_store_pc);
  r.u64("total_checks", checks);
  r.i64("dispatch_count", dispatches);
  r.u64("in_exception", in_exc);
  r.u64("post_exception_cooldown", cooldown);
  r.u64("exception_entries", entries);
  r.u64("exception_reentry_blocks", reentry);
  r.i64("sio_irq_pending", sio_pending);
  r.i64("sio_irq_countdown", sio_countdown);
  // Written through raw to print these 16-bit registers with four digits. Text passed to raw
  // brings its own leading comma, while text passed to members starts without one.
  r.raw(",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\"", sio_stat, sio_ctrl);
  r.i64("sio_card_active", card_busy);
  r.word("i_stat", i_stat);
  r.word("i_mask", i_mask);
  r.word("async_rfe_resume_pc", g_async_rfe_resume_pc);
  r.word("dirty_safe_resume_pc", g_dirty_safe_resume_pc);
  // Derived from the same word as async_rfe_resume_pc: 1 when a resume address is pending, 0 when
  // the word is zero.
  r.u64("async_rfe_set", g_async_rfe_resume_pc != 0 ? 1 : 0);
  r.u64("async_rfe_fire", g_async_rfe_fire_count);
  r.u64("reach_dirty", g_sentinel_reach_dirty);
  r.u64("reach_traps", g_sentinel_reach_traps);
  r.word("reach_async", g_sentinel_reach_async);
  r.u64("dirty_ram_blocks", g_dirty_ram_blocks_run);
  r.u64("dirty_ram_insns", g_dirty_ram_insns_run);
  r.u64("dirty_ram_aborts", g_dirty_ram_aborts);
  r.u64("dirty_ram_guard_yields", g_dirty_ram_guard_yields);
  r.u64("slice_fired", g_slice_fired);
  r.u64("slice_irq_taken", g_slice_irq_taken);
  r.word("slice_block", g_slice_last_block);
  r.word("slice_first_pc", g_slice_last_first_pc);
  r.word("slice_first_insn", g_slice_last_first_insn);
  r.u64("slice_committed", g_slice_last_committed);
  r.word("slice_istat", g_slice_last_istat);
  r.word("slice_imask", g_slice_last_imask);
  r.word("slice_sr", g_slice_last_sr);
  r.u64("slice_entry_deliverable", g_slice_entry_deliverable);
  r.u64("fn_entry_total", 0);
  r.u64("sio_irq_total", irq_total);
  r.i64("sio_byte_seq", sio_get_seq());
  r.i64("mc_max_state", sio_get_mc_max_state());
  r.u64("mc_aborts", sio_get_mc_abort_count());
  r.u64("mc_read_done", sio_get_mc_read_done());
  r.u64("tx_writes", sio_get_tx_writes());
  r.u64("psx_cycle_count", psx_get_cycle_count());
  r.u64("frame_count", diag_host_frame_count());
  // Fixed text, as are the other groups given through members below: these zeros are not readings
  // of any state.
  r.members("\"paused\":0,\"step_count\":0,\"run_to\":0,\"client_connected\":0");
  r.i64("window", window);
  r.members("\"recent_func_min\":0,\"recent_func_max\":0,\"recent_total\":0");
  r.u64("pczero_count", g_pczero_count);
  r.word("pczero_addr", g_pczero_addr);
  r.word("pczero_ra", g_pczero_ra);
  r.u64("pczero_in_exc", g_pczero_in_exc);
  r.word("pczero_async_rfe", g_pczero_async_rfe);
  r.word("pczero_dirty_safe", g_pczero_dirty_safe);
  // The nested-exception gate keeps only its depth.
  r.i64("nestgate_depth", exception_nest_depth);
  r.members("\"nestgate_rfepend\":0,\"nestgate_escreason\":0,\"nestgate_iec\":0,\"hist\":[]");
  r.send();
}

// The newest ring-size records are listed from oldest to newest. total counts the writes ever
// recorded, so a total above the number of entries means that older ones were overwritten or that
// the reply filled up.
void handle_d44_ring(int id, const char*) {
  DebugReply r(id, 8192);
  if (r.failed()) return send_error(id, "oom");
  const uint64_t total = g_d44_seq;
  const uint64_t n = total < PSX_D44_RING_SIZE ? total : PSX_D44_RING_SIZE;
  r.u64("total", total);
  // The list may use 7936 of the 8192 bytes, which leaves 256 for the members around it. A record
  // that no longer fits ends the loop, and the reply stays valid JSON.
  r.open_list("entries", 7936);
  for (uint64_t seq = total - n; seq < total; seq++) {
    // A record's slot is its sequence number modulo the ring size, so the last n numbers map to n
    // different slots. This holds because n never exceeds the ring.
    const D44Record& e = g_d44_ring[seq % PSX_D44_RING_SIZE];
    if (!r.item("{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"dma_depth\":%d,"
                "\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
                (unsigned long long)e.seq, e.frame, e.old_value, e.new_value, e.store_pc, e.dma_depth,
                (int)e.dma_channel, e.dma_madr, e.dma_bcr))
      break;
  }
  r.send();
}

// frame_lo and frame_hi are inclusive and independent of each other, and a negative or absent one
// sets no bound. They filter the newest count records rather than searching the whole ring, so
// raise count to reach older frames.
void handle_irqctx_ring(int id, const char* req) {
  const int64_t lo = debug_field_int(req, "frame_lo", -1), hi = debug_field_int(req, "frame_hi", -1);
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 128, PSX_IRQCTX_RING);
  const uint64_t total = psx_irqctx_count();
  const uint64_t held = total < PSX_IRQCTX_RING ? total : PSX_IRQCTX_RING;
  const uint64_t n = count < held ? count : held;
  // Allows 410 bytes per record and 512 for the rest: the default count of 128 gives 52992 bytes.
  // The list below is limited to the record share, so total, emitted and the closing brackets keep
  // their room.
  DebugReply r(id, count * 410 + 512);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.open_list("entries", count * 410);
  uint64_t emitted = 0;
  for (uint64_t seq = total - n; seq < total; seq++) {
    const IrqCtxRecord* e = psx_irqctx_entry(seq);
    // A null entry is skipped like one outside the frames, and neither adds to emitted.
    if (!e || (lo >= 0 && (int64_t)e->frame < lo) || (hi >= 0 && (int64_t)e->frame > hi)) continue;
    if (!r.item("{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
                "\"dma_depth\":%u,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
                "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
                "\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
                "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u}",
                (unsigned long long)e->seq, (unsigned long long)e->cycle, e->frame, e->vblank, e->game_word,
                e->cdrom_dma_active, e->dma_depth, e->sr, e->istat, e->imask, e->resume_candidate, e->epc,
                e->pc_after, e->reason, e->same_thread, e->restored, e->v0_after, e->v0_entry, e->v1_after,
                e->v1_entry, e->ra_after, e->ra_entry, e->restore_escapes, e->sp_entry, e->pump_site))
      break;
    // Reached after the record went into the reply, so emitted matches the length of the list even
    // when the loop ends early for lack of space.
    emitted++;
  }
  // emitted is known only after the loop, so the list is closed first and the number follows it.
  r.close();
  r.u64("emitted", emitted);
  r.send();
}

void handle_sp_ring(int id, const char* req) {
  int64_t count = debug_field_int(req, "count", 64);
  // A count below 1 becomes 1. This must come before the unsigned comparison below, where -1 would
  // turn into a huge number and select the whole ring.
  if (count < 1) count = 1;
  const uint64_t total = psx_spdom_count();
  uint64_t n = total < PSX_SPDOM_RING ? total : PSX_SPDOM_RING;
  if ((uint64_t)count < n) n = (uint64_t)count;
  // Sized from the records to be listed, 200 bytes each: 64 records give 13056 bytes. Since the
  // space grows with n, the loop doesn't stop on a full reply as the larger rings do.
  DebugReply r(id, n * 200 + 256);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.open_list("entries");
  for (uint64_t seq = total - n; seq < total; seq++) {
    const PsxSpdomRecord* e = psx_spdom_entry(seq);
    // An entry that can't be had leaves a gap in the sequence numbers instead of ending the list.
    if (!e) continue;
    r.item("{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\",\"target\":\"0x%08X\","
           "\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
           (unsigned long long)e->seq, (unsigned long long)e->cycle, e->frame, e->prev_sp, e->new_sp, e->target,
           e->r31, e->tcb);
  }
  r.send();
}

// Follows the stack-domain command above with its own ring and smaller records, 130 bytes each, so
// the default 64 take 8576 bytes. An empty ring gives an empty list.
void handle_disp_ring(int id, const char* req) {
  int64_t count = debug_field_int(req, "count", 64);
  if (count < 1) count = 1;
  const uint64_t total = psx_disp_tail_count();
  uint64_t n = total < PSX_DISP_TAIL ? total : PSX_DISP_TAIL;
  if ((uint64_t)count < n) n = (uint64_t)count;
  DebugReply r(id, n * 130 + 256);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.open_list("entries");
  for (uint64_t seq = total - n; seq < total; seq++) {
    const PsxDispTailRecord* e = psx_disp_tail_entry(seq);
    if (!e) continue;
    // The sequence number comes from the loop, not from the record.
    r.item("{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
           (unsigned long long)seq, (unsigned long long)e->cycle, e->target, e->r31, e->r29);
  }
  r.send();
}

// ---- The server's arming tables ------------------------------------------------------

namespace {

void cyc_watch_members(DebugReply& r, const DebugCycleWatch& w) {
  r.word("anchor", w.anchor_raw);
  r.word("anchor_phys", w.anchor_phys);
  r.word("end", w.end_raw);
  r.word("end_phys", w.end_phys);
  // A watch counts as a region when its physical end is not zero. An absent end, or one whose low
  // 29 bits are zero, therefore leaves just the anchor.
  r.i64("region", w.end_phys != 0 ? 1 : 0);
}

}  // namespace

// Arming replaces the one shared watch, and the hits of the previous one are lost, so dump them
// first. A request without pc is answered by debug_required_hex and leaves the old watch as it
// was.
void handle_cyc_watch(int id, const char* req) {
  uint32_t pc = 0;
  if (!debug_required_hex(id, req, "pc", "cyc_watch requires pc", &pc)) return;
  const uint32_t max_hits = (uint32_t)debug_field_count(req, "n", 16, DEBUG_CYC_WATCH_HITS);
  uint32_t end = 0;
  // The result is ignored because end is optional and stays 0 when absent.
  debug_json_get_hex(req, "end", &end);
  DebugCycleWatch& w = *debug_cycle_watch();
  w = DebugCycleWatch{};
  w.anchor_raw = pc;
  // Drops the three segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340. The raw
  // form is kept for the replies.
  w.anchor_phys = pc & 0x1FFFFFFFu;
  w.end_raw = end;
  w.end_phys = end & 0x1FFFFFFFu;
  // Zero is a possible address and cycle count, so -1 stands for no earlier value.
  w.last_phys = w.last_cycle = -1;
  w.max_hits = max_hits;
  // Set last, when the limits and addresses are in place. The reset above has cleared it in the
  // meantime.
  w.armed = 1;
  DebugReply r(id);
  cyc_watch_members(r, w);
  r.u64("max_hits", w.max_hits);
  r.send();
}

// Reads the watch without changing it, so it can be sent repeatedly while hits are still coming
// in.
void handle_cyc_watch_dump(int id, const char*) {
  const DebugCycleWatch& w = *debug_cycle_watch();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                        "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                        id, w.anchor_raw, w.anchor_phys, w.end_raw, w.end_phys, w.end_phys != 0 ? 1 : 0, w.armed,
                        w.max_hits, w.hits);
  // Hits are counted apart from the stored records, so the number is bounded by the ring before it
  // is used as an index limit.
  const uint32_t n = w.hits < (uint32_t)DEBUG_CYC_WATCH_HITS ? w.hits : (uint32_t)DEBUG_CYC_WATCH_HITS;
  for (uint32_t i = 0; i < n; i++)
    debug_server_send_fmt("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", w.ring[i].index,
                          w.ring[i].pc, (unsigned long long)w.ring[i].cycles);
  debug_server_send_line("]}");
}

// Resetting the whole struct disarms the watch and drops its hits, addresses and limit together.
void handle_cyc_watch_clear(int id, const char*) {
  *debug_cycle_watch() = DebugCycleWatch{};
  send_ok(id);
}

// The table is emptied first, then the preset and the pcs list are both added to it, in that
// order, so one request can combine them. The old probes and their counts are gone even if the
// request then fails.
void handle_pc_probe_arm(int id, const char* req) {
  DebugPcProbes& p = *debug_pc_probes();
  p = DebugPcProbes{};
  p.sample_max = (int)debug_field_count(req, "n", 32, 64);
  int64_t preset = 0;
  if (!debug_json_get_i64(req, "vrell_intro", &preset)) preset = 0;
  // A number that doesn't fit an int becomes preset 1 instead of being truncated: 4294967298 would
  // otherwise turn into 2. The reply echoes the number as it was sent.
  if (preset != 0) pc_probe_arm_preset(preset > INT32_MAX || preset < INT32_MIN ? 1 : (int)preset);
  char pcs[512];
  if (json_get_str(req, "pcs", pcs, sizeof pcs)) pc_probe_parse_list(pcs);
  // Tested on the filled table, not on the fields, so a list that yields no address is refused as
  // well. The probes then stay unarmed.
  if (p.n == 0) return send_error(id, "pc_probe_arm needs pcs=... and/or vrell_intro=1..5");
  p.armed = 1;
  DebugReply r(id);
  r.i64("armed", 1);
  r.i64("n_pcs", p.n);
  r.i64("sample_max", p.sample_max);
  r.i64("vrell_intro", preset);
  r.send();
}

// Lists the slots in use without resetting them. samples_n is fixed text, while count in each slot
// is the number to read.
void handle_pc_probe_dump(int id, const char*) {
  const DebugPcProbes& p = *debug_pc_probes();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%d,\"samples_n\":0,\"slots\":[", id,
                        p.armed, p.n, p.sample_max);
  for (int i = 0; i < p.n; i++) {
    const DebugPcProbe& s = p.slot[i];
    debug_server_send_fmt("%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
                          "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\","
                          "\"last_ot_base\":\"0x%08X\",\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
                          i ? "," : "", s.pc, (unsigned long long)s.count, s.t0_zero, s.t0_nonzero, s.last_t0,
                          s.last_fp, s.last_v0, s.last_mode, s.last_depth, s.last_ot_base, s.last_ot_index,
                          s.last_frame);
  }
  debug_server_send_line("]}");
}

void handle_pc_probe_clear(int id, const char*) {
  DebugPcProbes& p = *debug_pc_probes();
  // Saved across the reset, so clearing drops the probes and disarms them but keeps the sample
  // limit of the last arming.
  const int sample_max = p.sample_max;
  p = DebugPcProbes{};
  p.sample_max = sample_max;
  send_ok(id);
}

namespace {

// Zero means that no freeze frame is set.
uint32_t g_capture_freeze_frame = 0;

}  // namespace

void handle_capture_freeze(int id, const char* req) {
  int64_t frame = -1;
  // A missing or negative frame leaves the stored one unchanged and turns the request into a
  // query. Sending 0 removes it.
  if (debug_json_get_i64(req, "frame", &frame) && frame >= 0)
    g_capture_freeze_frame = frame > UINT32_MAX ? UINT32_MAX : (uint32_t)frame;
  const uint64_t now = diag_host_frame_count();
  DebugReply r(id);
  r.u64("freeze_frame", g_capture_freeze_frame);
  r.u64("cur_frame", now);
  // With freeze_frame 500 this is 0 at frame 499 and 1 from frame 500 on. The zero test is needed
  // because an unset frame would otherwise count as reached.
  r.i64("frozen", g_capture_freeze_frame != 0 && g_capture_freeze_frame <= now ? 1 : 0);
  r.send();
}

void handle_dirty_break_range(int id, const char* req) {
  uint32_t lo = 0, hi = 0;
  // The second check is skipped when the first fails, so a request without both fields gets a
  // single error. The helper has sent it by then.
  if (!debug_required_hex(id, req, "lo", "missing lo", &lo) || !debug_required_hex(id, req, "hi", "missing hi", &hi)) return;
  // Equal bounds are refused too. Both refusals come before the shared state is touched, so a bad
  // request keeps the break that is in force.
  if (lo >= hi) return send_error(id, "invalid range");
  DebugDirtyBreak& b = *debug_dirty_break();
  // The hit count survives a new range, while the registers and frame of the last hit are cleared.
  // To count the hits of one range, compare hits before and after.
  const uint64_t hits = b.hits;
  b = DebugDirtyBreak{};
  b.hits = hits;
  b.lo = lo;
  b.hi = hi;
  // Follows the new bounds, so the break isn't active with a range of zeros.
  b.active = 1;
  DebugReply r(id);
  r.boolean("active", true);
  r.word("lo", lo);
  r.word("hi", hi);
  r.send();
}

void handle_dirty_break_clear(int id, const char*) {
  // Just the flag is dropped. The range, the hit count and the registers of the last hit can still
  // be read with the state command.
  debug_dirty_break()->active = 0;
  send_ok(id);
}

// Can be sent whether or not the break is active. hits tells whether the registers mean anything:
// after a new range they stay zero until hits goes up. paused is fixed text.
void handle_dirty_break_state(int id, const char*) {
  const DebugDirtyBreak& b = *debug_dirty_break();
  DebugReply r(id);
  r.boolean("active", b.active != 0);
  r.word("lo", b.lo);
  r.word("hi", b.hi);
  r.u64("hits", b.hits);
  r.word("target", b.target);
  r.word("ra", b.ra);
  r.word("a0", b.a0);
  r.word("a1", b.a1);
  r.word("a2", b.a2);
  r.word("a3", b.a3);
  r.word("sp", b.sp);
  r.u64("frame", b.frame);
  r.boolean("paused", false);
  r.send();
}

void handle_dispatch_stats(int id, const char*) {
  DebugReply r(id);
  // The hits come from the dispatcher and the misses from the crash trace. miss_total counts
  // repeated misses, miss_unique the distinct ones.
  r.u64("static_hits", g_dispatch_static_hits);
  r.u64("miss_total", crash_trace_unknown_seq_get());
  r.u64("miss_unique", crash_trace_unknown_unique_count());
  r.send();
}

// No dispatch address table is kept: never found.
void handle_dispatch_check(int id, const char* req) {
  uint64_t addr = 0;
  debug_json_get_text_u64(req, "addr", &addr);
  DebugReply r(id);
  // Echoes the low 32 bits of the number sent, or 0 when the request has no addr.
  r.word("addr", (uint32_t)addr);
  r.boolean("found", false);
  r.u64("total", 0);
  r.send(true);
}

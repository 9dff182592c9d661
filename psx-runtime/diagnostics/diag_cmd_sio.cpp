// Debug commands that show the controller and memory-card port: its
// registers and counters, the byte pacing, the ACK audit, the byte trace,
// the interrupt ring, the card transactions, the sector-read summaries, the
// guest stores of card data and the two cards' files and images. Listings of
// many entries go out as a head piece, one piece per entry and a tail.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

// Upper bound for the offset and length of a card image dump.
constexpr uint32_t kCardBytes = MEMCARD_IMAGE_BYTES;
constexpr size_t kEscapedPathMax = 1023;  // bytes of a card path's escaped text

// The comma goes in front of an entry, not behind it, so the listing never ends with a stray one.
// Callers that filter must derive first from the number already sent; a loop index would leave a
// leading comma when the first record is skipped.
void send_trace_entry(const SioTraceRecord& e, bool first) {
  debug_server_send_fmt("%s{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%u,\"mc_post\":%u,\"dev_pre\":%u,"
                        "\"dev_post\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%u,\"irq_cd\":%u,"
                        "\"in_exc\":%u,\"ctr\":%u,\"sr\":\"0x%08X\",\"slot0\":%u,\"slot1\":%u}",
                        first ? "" : ",", e.seq, e.tx, e.rx, e.card_state_before, e.card_state_after,
                        e.device_before, e.device_after, e.ctrl, e.func, e.abort_flag, e.irq_countdown,
                        e.in_exception, e.guest_7514, e.sr, e.slot_state[0], e.slot_state[1]);
}

// The same numbers serve as the "src" filter of the two interrupt listings: 1 selects the card and
// 2 the pad.
const char* irq_source(uint8_t source) { return source == 1 ? "card" : source == 2 ? "pad" : "unknown"; }

void send_irq_entry(const SioIrqRecord& e, bool first) {
  debug_server_send_fmt("%s{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
                        "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
                        "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
                        first ? "" : ",", e.seq, irq_source(e.source), e.slot, e.delay, e.byte_seq, e.card_state,
                        (uint32_t)e.device, e.ctrl, e.func, e.guest_7514, e.i_stat_before, e.i_stat_after);
}

// "before" and "after": default 8 and 16, below 0 become 0.
void window_bounds(const char* req, int64_t* before, int64_t* after) {
  *before = debug_field_int(req, "before", 8);
  *after = debug_field_int(req, "after", 16);
  // A negative distance would turn the window inside out, so the narrowest window is the requested
  // sequence number alone.
  if (*before < 0) *before = 0;
  if (*after < 0) *after = 0;
}

}  // namespace

void handle_sio_state(int id, const char*) {
  DebugReply r(id);
  // raw() takes finished JSON text, hence the leading comma and the quotes inside the format. It
  // is used where a fixed-width hexadecimal form is wanted.
  r.raw(",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\",\"pad_buttons\":\"0x%04X\"",
        sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data(), sio_get_pad_buttons());
  r.i64("mc_probes", (int64_t)sio_get_mc_probe_count());
  r.i64("mc_acks", (int64_t)sio_get_mc_ack_count());
  r.i64("mc_cmds", (int64_t)sio_get_mc_cmd_count());
  r.i64("mc_reads", (int64_t)sio_get_mc_read_count());
  r.i64("mc_read_done", (int64_t)sio_get_mc_read_done());
  r.word("mc_last_caller", sio_get_mc_last_caller());
  r.i64("mc_aborts", (int64_t)sio_get_mc_abort_count());
  r.i64("mc_abort_state", sio_get_mc_abort_state());
  r.raw(",\"mc_abort_ctrl\":\"0x%04X\"", sio_get_mc_abort_ctrl());
  r.i64("mc_max_state", sio_get_mc_max_state());
  r.u64("tx_writes", sio_get_tx_writes());
  r.u64("tx_gated", sio_get_tx_gated());
  r.raw(",\"last_ctrl_on_tx\":\"0x%04X\"", sio_get_last_ctrl_on_tx());
  r.send();
}

void handle_mc_status(int id, const char*) {
  DebugReply r(id);
  for (int slot = 0; slot < 2; slot++) {
    char path[MEMCARD_PATH_MAX] = {};
    uint8_t magic[2] = {};
    int32_t present = 0, dirty = 0;
    memcard_debug_info(slot, path, magic, &present, &dirty);
    // Guarantees an end to the path before it is escaped, even if the text filled the whole array.
    path[MEMCARD_PATH_MAX - 1] = '\0';
    const char m0 = magic[0] >= 32 && magic[0] <= 126 ? (char)magic[0] : '?';
    const char m1 = magic[1] >= 32 && magic[1] <= 126 ? (char)magic[1] : '?';
    const char magic_text[3] = {m0, m1, '\0'};
    r.open_object(slot ? "slot1" : "slot0");
    r.boolean("present", present != 0);
    r.boolean("dirty", dirty != 0);
    r.raw(",\"path\":\"%s\"", debug_json_escape_cut(path, kEscapedPathMax).c_str());
    r.text("magic", magic_text);
    r.raw(",\"magic_hex\":\"%02X%02X\"", magic[0], magic[1]);
    r.close();
  }
  r.send();
}

void handle_card_buffer_dump(int id, const char* req) {
  const int64_t slot = debug_field_int(req, "slot", 0);
  const int64_t offset = debug_field_int(req, "offset", 0);
  int64_t len = debug_field_int(req, "len", 256);
  if (slot != 0 && slot != 1) return send_error(id, "bad slot");
  // The cast makes a negative offset a huge number, so one comparison rejects both ends. An offset
  // equal to the card size passes here; it leaves a length of 0 and ends in the "slot empty or
  // read failed" reply.
  if ((uint64_t)offset > kCardBytes) return send_error(id, "bad offset");
  if (len < 1) return send_error(id, "bad len");
  if (len > (int64_t)kCardBytes) len = kCardBytes;
  // Shortens the request to what is left of the image: an offset 16 bytes before the end with len
  // 256 gives 16. The difference cannot be negative, since the offset was checked above. That
  // check has to stay ahead of this line.
  if (len > (int64_t)kCardBytes - offset) len = (int64_t)kCardBytes - offset;
  std::vector<uint8_t> bytes;
  try {
    // Keeps at least one byte in the vector when the length has shrunk to 0; the read is skipped
    // in that case.
    bytes.resize((size_t)len > 0 ? (size_t)len : 1);
  } catch (...) {
    return send_error(id, "alloc failed");
  }
  const uint32_t copied =
      len > 0 ? memcard_debug_read_buffer((int)slot, (uint32_t)offset, (uint32_t)len, bytes.data()) : 0;
  if (copied == 0) return send_error(id, "slot empty or read failed");
  // Sized from the bytes really copied, at two hexadecimal digits per byte plus 256 for the rest:
  // 256 bytes need 768.
  DebugReply r(id, 2 * (size_t)copied + 256);
  if (r.failed()) return send_error(id, "alloc failed");
  r.i64("slot", slot);
  r.i64("offset", offset);
  r.u64("len", copied);
  r.hex_bytes("hex", bytes.data(), copied);
  r.send();
}

void handle_sio_arm_audit(int id, const char*) {
  SioCardArmAudit audit{};
  sio_get_card_arm_audit(&audit);
  // The reply is sent in pieces, and this head leaves two objects open: the reply itself and
  // "by_device". The closing piece after the loop ends both.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{", id,
                        sio_get_card_arm_countdown_after());
  // The names are matched to audit.cls by position, so this order must follow the order of the
  // classes there.
  static const char* const kDevices[3] = {"card", "pad", "none"};
  for (int i = 0; i < 3; i++) {
    const SioCardArmAuditClass& c = audit.cls[i];
    // Some members carry other names than the fields behind them: tx_total prints sync_answered,
    // armed prints ack_irq_scheduled, and no_ackirqen prints ack_irq_disabled.
    debug_server_send_fmt("%s\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,"
                          "\"ctrl_last\":\"0x%04X\",\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                          i ? "," : "", kDevices[i], c.sync_answered, c.ack_irq_scheduled, c.no_ack,
                          c.ack_irq_disabled, c.last_ctrl, c.last_stat_before, c.last_stat_after);
  }
  debug_server_send_fmt("}}\n");
}

// The port keeps no burst statistics: zeros and "n/a".
void handle_sio_burst_stats(int id, const char*) {
  DebugReply r(id);
  for (const char* name : {"calls", "iters_total", "iter_max", "break_idle", "break_mode_clear", "break_capped",
                           "fires_in_burst", "last_iters"})
    r.u64(name, 0);
  r.text("last_break_reason", "n/a");
  r.send(true);
}

void handle_pace_state(int id, const char*) {
  SioPaceState p{};
  // All values come from one snapshot, and their meaning lies purely in the index into v. A change
  // of order in sio_get_pace_state must be matched here.
  sio_get_pace_state(&p);
  static const char* const kOwners[3] = {"none", "card", "pad"};
  DebugReply r(id);
  // v[0] feeds two members, the model's name and timing_active, so these two cannot disagree.
  r.text("sio_model", p.v[0] ? "cycle_paced" : "access_legacy");
  r.u64("sio_quantum_cycles", p.v[1]);
  r.u64("timing_active", p.v[0] ? 1 : 0);
  r.u64("shift_active", p.v[2]);
  r.i64("shift_remaining", (int64_t)p.v[3]);
  r.u64("tx_buffered", p.v[4]);
  r.u64("ack_active", p.v[5]);
  r.i64("ack_remaining", (int64_t)p.v[6]);
  // The owner is checked before it indexes the three names; a larger value prints "unknown".
  r.text("bus_owner", p.v[7] <= 2 ? kOwners[p.v[7]] : "unknown");
  r.u64("bus_byte_index", p.v[8]);
  r.u64("tx_writes_buffered", p.v[9]);
  r.u64("tx_writes_dropped_busy", p.v[10]);
  r.u64("tx_writes_dropped_cross_device", p.v[11]);
  r.u64("tx_buffer_promoted", p.v[12]);
  r.u64("tx_buffer_promoted_during_card", p.v[13]);
  r.u64("pad_byte_processed_in_card_data", p.v[14]);
  r.u64("cross_device_pad_during_card", p.v[15]);
  r.send(true);
}

void handle_sio_trace(int id, const char* req) {
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 64, 1048576);
  uint32_t index = 0, capacity = 0;
  uint64_t total = 0;
  const SioTraceRecord* ring = sio_get_trace(&index, &capacity, &total);
  // Until the ring has filled, just the first total slots hold records; afterwards all of them do.
  // A missing ring counts as empty, which also keeps the loop below from touching it.
  const uint64_t held = ring ? (total < capacity ? total : capacity) : 0;
  const uint64_t shown = count < held ? count : held;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%llu,\"entries\":[", id, (uint32_t)total,
                        (unsigned long long)shown);
  // index is the slot to be written next, so the newest record lies just before it and the list
  // runs from old to new. With capacity 8, index 3 and 4 shown, the slots are 7, 0, 1, 2. Adding
  // capacity before subtracting keeps the unsigned sum from going below zero.
  for (uint64_t i = 0; i < shown; i++) send_trace_entry(ring[(index + capacity - shown + i) % capacity], i == 0);
  debug_server_send_fmt("]}\n");
}

void handle_sio_trace_window(int id, const char* req) {
  int64_t seq = 0;
  // The sequence number is the centre of the window and has no sensible default, so a missing or
  // negative one is refused.
  if (!debug_json_get_i64(req, "seq", &seq) || seq < 0) return send_error(id, "missing seq");
  int64_t before = 0, after = 0;
  window_bounds(req, &before, &after);
  uint32_t index = 0, capacity = 0;
  uint64_t total = 0;
  const SioTraceRecord* ring = sio_get_trace(&index, &capacity, &total);
  const uint64_t oldest = debug_ring_oldest(total, capacity);
  const int64_t from_req = seq - before < 0 ? 0 : seq - before;
  // The window is cut to what the ring still holds. With oldest 36, seq 40, before 8 and after 16,
  // the start 32 is raised to 36 and the end is 56. A window wholly older than the ring has its
  // end below its start and lists nothing.
  const uint64_t from = (uint64_t)from_req > oldest ? (uint64_t)from_req : oldest;
  const uint64_t to = total == 0 ? 0 : ((uint64_t)(seq + after) < total - 1 ? (uint64_t)(seq + after) : total - 1);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%llu,\"seq\":%lld,\"entries\":[", id,
                        (uint32_t)total, (unsigned long long)oldest, (long long)seq);
  uint64_t emitted = 0;
  // The test of total matters for an empty trace: from and to are both 0 then, and the loop would
  // otherwise run once.
  for (uint64_t s = from; ring && total && s <= to; s++) {
    const SioTraceRecord& e = ring[s % capacity];
    // A record is found by its sequence number modulo the capacity, so the stored number is
    // compared to be sure the slot holds the one wanted. The stored number has 32 bits, hence the
    // cast.
    if (e.seq != (uint32_t)s) continue;
    send_trace_entry(e, emitted == 0);
    emitted++;
  }
  debug_server_send_fmt("],\"emitted\":%llu}\n", (unsigned long long)emitted);
}

// The card data trace is not kept: the shape of its listing, empty.
void handle_card_trace_dump(int id, const char* req) {
  int64_t count = debug_field_int(req, "count", 200);
  if (count > 65536) count = 65536;
  uint32_t lo = 0, hi = 0;
  // The single | is deliberate in effect: both fields are parsed even when the first is present,
  // whereas || would stop there. Either one is enough to report filtered as 1.
  const bool filtered = debug_json_get_hex(req, "addr_lo", &lo) | debug_json_get_hex(req, "addr_hi", &hi);
  DebugReply r(id, 2u << 20);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", 0);
  r.i64("count", count);
  r.i64("filtered", filtered ? 1 : 0);
  r.open_list("entries");
  r.send(true);
}

void handle_card_txn_dump(int id, const char* req) {
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 16, 65536);
  const int64_t slot = debug_field_int(req, "slot", -1);
  uint32_t index = 0, capacity = 0;
  uint64_t closed = 0;
  int open = 0;
  const SioCardTxnRecord* ring = sio_get_card_txns(&index, &capacity, &closed, &open);
  const uint64_t held = ring ? (closed < capacity ? closed : capacity) : 0;
  // The limit is applied before the slot filter, so "count" tells how many closed transactions
  // were looked at and "emitted" how many were sent.
  const uint64_t looked = count < held ? count : held;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total_closed\":%llu,\"open\":%s,\"slot_filter\":%lld,\"count\":%llu,"
                        "\"entries\":[",
                        id, (unsigned long long)closed, open ? "true" : "false", (long long)slot,
                        (unsigned long long)looked);
  uint64_t emitted = 0;
  const auto emit = [&](const SioCardTxnRecord* t, bool live) {
    if (slot >= 0 && t->slot != slot) return;
    // The separator depends on what has been sent, not on the loop position, because the slot
    // filter may drop the first records.
    if (emitted) debug_server_send_line(",");
    emit_card_txn_json(t, live);
    emitted++;
  };
  for (uint64_t i = 0; i < looked; i++) emit(&ring[(index + capacity - looked + i) % capacity], false);
  // The transaction still in progress follows the closed ones and comes on top of "count", so
  // emitted may exceed it by one. It passes through the same slot filter.
  if (const SioCardTxnRecord* live = sio_get_card_txn_live()) emit(live, true);
  debug_server_send_fmt("],\"emitted\":%llu}\n", (unsigned long long)emitted);
}

void handle_card_read_summary(int id, const char*) {
  uint32_t count = 0;
  const CardReadSummaryRecord* reads = card_read_summary_get(&count);
  // Limits the loop to 32 records whatever the store reports; the same figure is sent as "cap".
  if (count > 32) count = 32;
  DebugReply r(id, 16384);
  if (r.failed()) return send_error(id, "oom");
  r.u64("count", count);
  r.u64("cap", 32);
  r.open_list("entries", 15872);
  for (uint32_t i = 0; i < count; i++) {
    const CardReadSummaryRecord& e = reads[i];
    // Holds two digits for each of 16 bytes and a terminator. Each snprintf writes its own
    // terminator, which the next pair overwrites, so the text ends correctly after the last one.
    char peek[33];
    for (int b = 0; b < 16; b++) std::snprintf(peek + 2 * b, 3, "%02X", e.first16[b]);
    if (!r.item("{\"seq\":%u,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
                "\"data_idx\":%d,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
                "\"data_peek\":\"%s\"}",
                e.seq, (unsigned long long)e.cycle, e.slot, e.cmd, e.frame, e.checksum, e.data_idx, e.func,
                e.store_pc, e.dest, peek))
      break;
  }
  r.send();
}

void handle_card_read_summary_reset(int id, const char*) {
  card_read_summary_reset();
  send_ok(id);
  debug_server_send_line("");
}

void handle_card_data_writes(int id, const char* req) {
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 256, 4096);
  uint32_t held = 0;
  const CardDataWriteRecord* ring = card_data_writes_get(&held);
  const uint64_t total = card_data_writes_total();
  const uint64_t listed = ring ? (count < held ? count : held) : 0;
  DebugReply r(id, 65536);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total_seq", total);
  r.u64("avail", held);
  r.u64("count", listed);
  r.open_list("entries", 65024);
  // Lists the newest writes from old to new by sequence number. With total 5000 and 256 listed,
  // these are 4744 to 4999, found in slots 648 to 903.
  for (uint64_t seq = total - listed; seq < total; seq++) {
    // The slot follows from the sequence number, so 4096 here has to equal the size of the ring
    // that the recorder fills.
    const CardDataWriteRecord& e = ring[seq % 4096];
    if (!r.item("{\"seq\":%u,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
                "\"mc_idx\":%d,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
                e.seq, (unsigned long long)e.cycle, e.address, e.value, e.size, e.card_state, e.data_idx, e.slot,
                e.store_pc, e.func))
      break;
  }
  r.send();
}

void handle_card_data_writes_reset(int id, const char*) {
  card_data_writes_reset();
  send_ok(id);
  debug_server_send_line("");
}

void handle_sio_irq_dump(int id, const char* req) {
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 64, 1048576);
  const int64_t src = debug_field_int(req, "src", -1);
  uint32_t index = 0, capacity = 0;
  uint64_t total = 0;
  const SioIrqRecord* ring = sio_get_irq_ring(&index, &capacity, &total);
  const uint64_t held = ring ? (total < capacity ? total : capacity) : 0;
  const uint64_t shown = count < held ? count : held;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"shown\":%llu,\"src_filter\":%lld,\"entries\":[", id,
                        (unsigned long long)total, (unsigned long long)shown, (long long)src);
  uint64_t emitted = 0;
  for (uint64_t i = 0; i < shown; i++) {
    const SioIrqRecord& e = ring[(index + capacity - shown + i) % capacity];
    // The filter works on the newest records already chosen, so emitted can be smaller than shown.
    if (src >= 0 && e.source != src) continue;
    send_irq_entry(e, emitted == 0);
    emitted++;
  }
  debug_server_send_fmt("],\"emitted\":%llu}\n", (unsigned long long)emitted);
}

void handle_sio_irq_window(int id, const char* req) {
  int64_t byte_seq = 0;
  if (!debug_json_get_i64(req, "byte_seq", &byte_seq) || byte_seq < 0) return send_error(id, "missing byte_seq");
  int64_t before = 0, after = 0;
  window_bounds(req, &before, &after);
  const int64_t src = debug_field_int(req, "src", -1);
  uint32_t index = 0, capacity = 0;
  uint64_t total = 0;
  const SioIrqRecord* ring = sio_get_irq_ring(&index, &capacity, &total);
  const uint64_t held = ring ? (total < capacity ? total : capacity) : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%lld,\"src_filter\":%lld,"
                        "\"entries\":[",
                        id, (unsigned long long)total, (unsigned long long)held, (long long)byte_seq, (long long)src);
  uint64_t emitted = 0;
  // The window is expressed in byte sequence numbers, not in the ring's own, so no slot can be
  // computed from it. The whole ring is scanned instead, from the oldest record on.
  for (uint64_t i = 0; i < held; i++) {
    const SioIrqRecord& e = ring[(index + capacity - held + i) % capacity];
    if ((int64_t)e.byte_seq > byte_seq + after) continue;
    // Both ends belong to the window: byte_seq 100 with before 8 and after 16 keeps 92 to 116.
    // When byte_seq does not exceed before, the lower limit would be zero or negative and the test
    // is left out.
    if (byte_seq > before && (int64_t)e.byte_seq < byte_seq - before) continue;
    if (src >= 0 && e.source != src) continue;
    send_irq_entry(e, emitted == 0);
    emitted++;
  }
  debug_server_send_fmt("],\"emitted\":%llu}\n", (unsigned long long)emitted);
}

// Debug commands that show the CD-ROM controller's registers and read state,
// the sector being delivered, the drive's history rings (delivered sectors,
// commands, register and event trace) and the DMA controller's (register
// trace, CD-ROM transfers), and that clear those rings.
#include <cstdio>
#include <vector>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

// A register-like byte as a "0x%02X" text member.
void byte_member(DebugReply& r, const char* name, uint32_t value) { r.raw(",\"%s\":\"0x%02X\"", name, value & 0xFF); }

void msf_member(DebugReply& r, const char* name, uint32_t m, uint32_t s, uint32_t f) {
  r.raw(",\"%s\":[%u,%u,%u]", name, m, s, f);
}

// Frame bounds: a bound of 0 or more applies.
bool in_frames(uint32_t frame, int64_t lo, int64_t hi) {
  // Both ends are inclusive and either may be open: lo = 10 with hi = -1 accepts frame 10 and
  // everything after it. Widening the frame to 64 bits keeps the comparison with the signed bounds
  // exact.
  return (lo < 0 || (int64_t)frame >= lo) && (hi < 0 || (int64_t)frame <= hi);
}

// Two kinds need more than the number: 7 is split by whether `value` is nonzero, and 10 by the top
// byte of `arg`, so an `arg` of 0x02000000 reads "xa_unsupported". A number without a case, such
// as 8, answers "unknown".
const char* trace_kind(const CdromTraceRecord& e) {
  switch (e.kind) {
    case 0: return "read";
    case 1: return "write";
    case 2: return "cmd";
    case 3: return "overwrite";
    case 4: return "set_irq";
    case 5: return "irq_masked";
    case 6: return "fire_irq";
    case 7: return e.value ? "sector" : "sector_skip";
    case 9: return "dma";
    case 10: return (e.arg >> 24) == 2 ? "xa_unsupported" : "xa_audio";
    default: return "unknown";
  }
}

// Up to 16 words as a list of "0x%08X" texts; stops when the reply is near full.
void word_list(DebugReply& r, const char* name, const uint32_t* words, uint32_t count) {
  r.open_list(name);
  for (uint32_t i = 0; i < count; i++)
    if (!r.item("\"0x%08X\"", words[i])) break;
  r.close();
}

// The listing every drive history shares: "total", "oldest", the entries
// (newest first, or oldest first from the last `count`) that `keep` accepts
// and `emit` writes, "emitted". A record whose stored sequence differs from
// the one asked for was overwritten and is skipped.
template <typename Record, typename Keep, typename Emit>
void drive_listing(int id, void (*get)(CdromRing*), uint64_t count, size_t per_entry, size_t list_reserve,
                   bool newest_first, Keep keep, Emit emit) {
  CdromRing ring{};
  get(&ring);
  // The sequences from `oldest` up to but not including `total` are the ones the ring can still
  // hold.
  const uint64_t total = ring.sequence, oldest = debug_ring_oldest(total, ring.capacity);
  // A budget of `per_entry` bytes for each record plus 256 for the members around the list: 128
  // commands at 640 bytes make 82176.
  const size_t capacity = count * per_entry + 256;
  DebugReply r(id, capacity);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.u64("oldest", oldest);
  // There are two ways to stop before the reply overflows. A nonzero reserve caps the list itself,
  // so that `item` refuses the entry that would pass the cap; with 0 the list has no such cap and
  // `visit` checks the room before each entry.
  r.open_list("entries", list_reserve ? capacity - list_reserve : 0);
  uint64_t emitted = 0;
  // If the drive has no ring, `records` is null and both loops are skipped; the client still gets
  // a well-formed reply with an empty list.
  const auto* records = static_cast<const Record*>(ring.records);
  // Returns true to go on and false to end the listing. Overwritten and rejected records return
  // true without being counted.
  const auto visit = [&](uint64_t seq) {
    const Record& e = records[seq % ring.capacity];
    if (e.sequence != seq || !keep(e)) return true;
    if (!list_reserve && r.length() + per_entry > capacity) return false;
    if (!emit(r, e, capacity)) return false;
    // Newest first, the walk ends once `count` records are written. Oldest first it needs no such
    // stop, because its window spans at most `count` sequences; the increment comes first so that
    // both orders count.
    return ++emitted < count || !newest_first;
  };
  if (newest_first) {
    // `seq` runs one above the record it visits, which keeps the unsigned counter from passing
    // below zero: total 5 and oldest 2 visit 4, 3, 2. Rejected records do not use up `count`, so a
    // filter searches back through the whole ring.
    for (uint64_t seq = total; records && seq > oldest; seq--)
      if (!visit(seq - 1)) break;
  } else {
    // Testing total > count first keeps the subtraction from wrapping. With total 1000 and count
    // 256 the walk starts at 744, or at `oldest` if that is later. The filter works inside this
    // window, so it can yield fewer than `count` entries even when older ones would match.
    const uint64_t from = total > count && total - count > oldest ? total - count : oldest;
    for (uint64_t seq = from; records && seq < total; seq++)
      if (!visit(seq)) break;
  }
  r.close();
  r.u64("emitted", emitted);
  r.send();
}

}  // namespace

void handle_cdrom_state(int id, const char*) {
  CdromDebugSnapshot s{};
  // One snapshot feeds the whole reply, so its members come from a single call and not from
  // separate reads of the drive.
  cdrom_debug_snapshot(&s);
  DebugReply r(id);
  r.u64("seq", s.trace_sequence);
  r.i64("has_disc", s.disc_present);
  byte_member(r, "index", s.index_reg);
  byte_member(r, "stat", s.stat_reg);
  byte_member(r, "request", s.request_reg);
  byte_member(r, "irq_enable", s.irq_enable);
  byte_member(r, "irq_flag", s.irq_flag);
  byte_member(r, "mode", s.mode_reg);
  r.i64("param_count", s.param_count);
  r.i64("response_read", s.response_read);
  r.i64("response_count", s.response_count);
  r.i64("sector_available", s.slot_has_unread);
  r.i64("sector_read_pos", s.slot_pos);
  r.i64("sector_size", s.slot_size);
  r.i64("reading", s.reading);
  msf_member(r, "read_msf", (uint32_t)s.read_min, (uint32_t)s.read_sec, (uint32_t)s.read_sect);
  byte_member(r, "read_cmd", s.read_cmd);
  r.i64("read_delay", s.read_delay);
  // The drive holds no read back: nothing is ever held.
  r.u64("read_hold_cycles", 0);
  r.u64("read_hold_events", 0);
  r.u64("int1_pended", s.int1_pended);
  r.u64("int1_lost", s.int1_lost);
  r.u64("int1_pending_now", s.dataready_waiting);
  r.u64("accel_consumer_waits", s.accel_waits);
  r.u64("accel_consumer_wait_cycles", s.accel_wait_cycles);
  r.u64("ring_starved", s.ring_starved);
  r.u64("ring_dropped", s.ring_dropped);
  r.u64("filter_file", s.filter_file);
  r.u64("filter_channel", s.filter_channel);
  r.u64("muted", s.cd_muted);
  msf_member(r, "seek_msf", s.seek_min, s.seek_sec, s.seek_sect);
  // In this object "delay" is the snapshot's pending_due_in and "phase" its pending_armed.
  r.raw(",\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d}", s.pending_cmd, s.pending_active,
        s.pending_due_in, s.pending_armed);
  r.raw(",\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%d,\"mode\":\"0x%02X\",\"have_raw\":%u}", s.last_sector_lba,
        s.last_sector_size, s.last_sector_frame, s.last_sector_mode, s.last_sector_have_raw);
  r.word("i_stat", s.i_stat);
  r.send();
}

// Sends a slice of the last sector as hex, along with the position in the current one. "current"
// and "last" are separate descriptions: the bytes go with "last".
void handle_cdrom_sector_dump(int id, const char* req) {
  int64_t offset = debug_field_int(req, "offset", 0);
  if (offset < 0) offset = 0;
  const uint32_t len = (uint32_t)debug_field_count(req, "len", 128, 2340);
  std::vector<uint8_t> bytes;
  // A failed allocation is turned into an "oom" reply here, so the exception does not leave the
  // handler.
  try {
    bytes.resize(len);
  } catch (...) {
    return send_error(id, "oom");
  }
  CdromLastSectorInfo info{};
  // An offset above 32 bits is pinned to the largest value, because plain truncation would turn
  // 0x100000010 into 0x10 and read from the wrong place.
  const uint32_t copied = cdrom_debug_copy_last_sector(offset > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)offset, len,
                                                       bytes.data(), &info);
  // Each byte takes two hex digits and 512 bytes cover the other members: 128 copied bytes need
  // 768.
  DebugReply r(id, 2 * (size_t)copied + 512);
  if (r.failed()) return send_error(id, "oom");
  r.raw(",\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d}",
        info.slot_has_unread && info.slot_size > 0 ? 1 : 0, info.slot_pos, info.slot_size);
  r.raw(",\"last\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u}", info.lba, info.size,
        info.frame, info.mode, info.have_raw);
  r.i64("offset", offset);
  // This is the number of bytes copied, not the number asked for; the hex text has exactly twice
  // as many digits.
  r.u64("len", copied);
  r.hex_bytes("hex", bytes.data(), copied);
  r.send();
}

void handle_cdrom_sector_history(int id, const char* req) {
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 64, 8192);
  // The top bit means "no filter". The preset stays in force when the request has no "lba", which
  // is why the result of the next call is not checked.
  uint32_t lba = 0x80000000u;
  debug_json_get_hex(req, "lba", &lba);
  const bool all = (lba & 0x80000000u) != 0;
  // Reserve 0 selects the room check in `visit`, with 760 bytes for each entry, up to 256 of which
  // are hex digits. The 64 records of the default count get 48896 bytes.
  drive_listing<CdromSectorRecord>(
      id, cdrom_debug_get_sector_history, count, 760, 0, true,
      [&](const CdromSectorRecord& e) { return all || (uint32_t)e.lba == lba; },
      [](DebugReply& r, const CdromSectorRecord& e, size_t) {
        // Room for 128 bytes at two digits each plus the terminator; the empty initial text serves
        // a record that kept no bytes.
        char hex[2 * 128 + 1] = "";
        const uint32_t kept = e.bytes_len <= 128 ? e.bytes_len : 128;
        // Each call writes two digits and a terminator, which the next call overwrites. The last
        // possible one, i = 127, fills positions 254 to 256, the end of the array.
        for (uint32_t i = 0; i < kept; i++) std::snprintf(hex + 2 * i, 3, "%02x", e.data[i]);
        return r.item("{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
                      "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\","
                      "\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,"
                      "\"bytes_len\":%u,\"hex\":\"%s\"}",
                      (unsigned long long)e.sequence, e.lba, e.size, e.frame, e.mode_reg, e.have_raw, e.header_mode,
                      e.subheader[0], e.subheader[1], e.subheader[2], e.subheader[3], e.delivered, e.xa_decoded,
                      e.skip_reason, kept, hex);
      });
}

void handle_cdrom_sector_history_clear(int id, const char*) {
  cdrom_debug_clear_sector_history();
  send_ok(id);
}

void handle_cdrom_command_history(int id, const char* req) {
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 128, 8192);
  const int64_t lo = debug_field_int(req, "frame_lo", -1), hi = debug_field_int(req, "frame_hi", -1);
  drive_listing<CdromCommandRecord>(
      id, cdrom_debug_get_command_history, count, 640, 0, true,
      [&](const CdromCommandRecord& e) { return in_frames(e.frame, lo, hi); },
      [](DebugReply& r, const CdromCommandRecord& e, size_t capacity) {
        // A parameter takes six characters, plus a comma from the second on: 16 of them need 6 +
        // 15 * 7 = 111 and a terminator, which fits in 113.
        char params[16 * 7 + 1] = "";
        size_t at = 0;
        // At most 16 parameters are listed, while "param_count" reports the recorded number
        // unchanged.
        const uint32_t n = e.param_count <= 16 ? e.param_count : 16;
        for (uint32_t i = 0; i < n && r.length() + 96 <= capacity; i++)
          at += (size_t)std::snprintf(params + at, sizeof params - at, "%s\"0x%02X\"", i ? "," : "", e.params[i]);
        return r.item(
            "{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,"
            "\"params\":[%s],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\","
            "\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],"
            "\"read_cmd\":\"0x%02X\",\"reading\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,"
            "\"queued_cmd\":\"0x%02X\",\"queued\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\"}",
            (unsigned long long)e.sequence, (unsigned long long)e.cycle, e.frame, e.queued ? "queued" : "exec",
            e.command, e.param_count, params, e.stat_reg, e.request_reg, e.irq_enable, e.irq_flag, e.mode_reg,
            e.seek_min, e.seek_sec, e.seek_sect, e.read_min, e.read_sec, e.read_sect, e.read_cmd, e.reading,
            e.pending_cmd, e.pending_active, e.queued_cmd, e.queued_valid, e.guest_function, e.guest_store, e.i_stat);
      });
}

void handle_cdrom_command_history_clear(int id, const char*) {
  cdrom_debug_clear_command_history();
  send_ok(id);
}

// Lists oldest first from the last `count` events. The frame bounds only thin out that window, so
// reaching older frames takes a larger count.
void handle_cdrom_trace_dump(int id, const char* req) {
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 256, 65536);
  const int64_t lo = debug_field_int(req, "frame_lo", -1), hi = debug_field_int(req, "frame_hi", -1);
  // The reserve of 144 holds back the end of the buffer for what follows the list: at the default
  // count the buffer has 92416 bytes and the list stops at 92272.
  drive_listing<CdromTraceRecord>(
      id, cdrom_debug_get_trace, count, 360, 144, false,
      [&](const CdromTraceRecord& e) { return in_frames(e.frame, lo, hi); },
      [](DebugReply& r, const CdromTraceRecord& e, size_t) {
        // "sector_avail" is not stored in the record but worked out from it: the slot must have a
        // size and the read position must lie before its end.
        return r.item("{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
                "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":\"0x%02X\",\"stat\":\"0x%02X\","
                "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
                "\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,"
                "\"sector_size\":%d,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"pending_delay\":%d,\"reading\":%u,"
                "\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
                (unsigned long long)e.sequence, trace_kind(e), e.arg, e.value, e.width, e.guest_function,
                e.guest_store, e.frame, e.i_stat, e.index_reg, e.stat_reg, e.request_reg, e.irq_enable, e.irq_flag,
                e.mode_reg, e.param_count, e.response_read, e.response_count,
                e.slot_size > 0 && e.slot_pos < e.slot_size ? 1u : 0u, e.slot_pos, e.slot_size, e.pending_cmd,
                e.pending_active, e.pending_due_in, e.reading, e.read_cmd, e.read_delay);
      });
}

void handle_cdrom_trace_clear(int id, const char*) {
  cdrom_debug_clear_trace();
  send_ok(id);
}

void handle_dma_state(int id, const char*) {
  DmaDebugState s{};
  // The registers are copied into a local state first, so the channels listed below come from the
  // same call as "dpcr" and "dicr".
  dma_debug_get_state(&s);
  DebugReply r(id, 2048);
  if (r.failed()) return send_error(id, "oom");
  r.word("dpcr", s.dpcr);
  r.word("dicr", s.dicr);
  // The list may fill the buffer up to byte 1856 of 2048; an entry that would go past that is
  // refused and ends the loop.
  r.open_list("channels", 1856);
  for (int ch = 0; ch < DMA_CHANNELS; ch++) {
    const DmaDebugChannel& c = s.channels[ch];
    if (!r.item("{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
                "\"remaining_words\":%u,\"cycles_accum\":%u}",
                ch, c.madr, c.bcr, c.chcr, c.busy, c.a, c.b))
      break;
  }
  r.send();
}

// Follows the oldest-first walk of drive_listing, but on its own, because the DMA side hands out a
// typed record pointer and a total instead of a CdromRing.
void handle_dma_trace_dump(int id, const char* req) {
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 256, DMA_TRACE_ENTRIES);
  uint64_t total = 0;
  const DmaTraceRecord* ring = dma_debug_get_trace(&total);
  const uint64_t oldest = debug_ring_oldest(total, DMA_TRACE_ENTRIES);
  const size_t capacity = count * 512 + 256;
  DebugReply r(id, capacity);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.u64("oldest", oldest);
  // Capping the list at count * 512 bytes keeps the final 256 for the closing text and "emitted".
  r.open_list("entries", capacity - 256);
  uint64_t emitted = 0;
  const uint64_t from = total > count && total - count > oldest ? total - count : oldest;
  for (uint64_t seq = from; ring && seq < total; seq++) {
    const DmaTraceRecord& e = ring[seq % DMA_TRACE_ENTRIES];
    // The slot has since been reused, or was not filled with this sequence, so its contents belong
    // to another record.
    if (e.seq != seq) continue;
    const char* kind = e.kind == 'W' ? "write" : e.kind == 'S' ? "start" : e.kind == 'C' ? "complete" : "unknown";
    if (!r.item("{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\","
                "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
                "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\","
                "\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                (unsigned long long)e.seq, e.frame, kind, e.channel, e.words, e.madr, e.bcr, e.chcr, e.dpcr,
                e.dicr_before, e.dicr_after, e.i_stat_before, e.i_stat_after, e.func_addr, e.store_pc))
      break;
    // Reached only after `item` has accepted the entry, so the number matches the list even when
    // it was cut short.
    emitted++;
  }
  r.close();
  r.u64("emitted", emitted);
  r.send();
}

void handle_dma_trace_clear(int id, const char*) {
  dma_debug_clear_trace();
  send_ok(id);
}

// Lists CD-ROM transfers oldest first in either mode; "newest" moves the starting point, not the
// order. Without it the scan starts at the oldest record held and runs until `count` entries match
// the frame bounds.
void handle_dma_cdrom_history(int id, const char* req) {
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 256, DMA_CDROM_HISTORY_ENTRIES);
  const int64_t lo = debug_field_int(req, "frame_lo", -1), hi = debug_field_int(req, "frame_hi", -1);
  const bool newest = debug_field_int(req, "newest", 0) != 0;
  uint64_t total = 0;
  const CdromDmaHistoryEntry* ring = dma_debug_get_cdrom_history(&total);
  const uint64_t oldest = debug_ring_oldest(total, DMA_CDROM_HISTORY_ENTRIES);
  const uint64_t held = total - oldest;
  const size_t capacity = count * 1152 + 256;
  DebugReply r(id, capacity);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.u64("oldest", oldest);
  r.open_list("entries");
  uint64_t emitted = 0;
  // With total 1000, oldest 400 and count 256, "newest" starts at 744 and the default at 400. As
  // `held` is greater than `count` whenever the subtraction is used, it cannot wrap or fall before
  // `oldest`.
  const uint64_t from = newest && held > count ? total - count : oldest;
  for (uint64_t seq = from; ring && seq < total && emitted < count; seq++) {
    const CdromDmaHistoryEntry& e = ring[seq % DMA_CDROM_HISTORY_ENTRIES];
    // A transfer is placed by the frame it started in; one that began before `lo` is left out even
    // if it ended inside the bounds.
    if (e.seq != seq || !in_frames(e.frame_start, lo, hi)) continue;
    // The entry is written member by member and cannot be taken back, so room for a whole one is
    // checked before the object is opened.
    if (r.length() + 896 > capacity) break;
    r.open_object(nullptr);
    r.u64("seq", e.seq);
    r.u64("frame_start", e.frame_start);
    r.u64("frame_end", e.frame_end);
    r.word("start_addr", e.start_address);
    r.word("final_addr", e.end_address);
    r.u64("requested_words", e.words_total);
    r.u64("moved_words", e.words_moved);
    r.word("bcr", e.bcr);
    r.word("chcr", e.chcr);
    r.word("dpcr", e.dpcr);
    r.word("dicr_start", e.dicr_start);
    r.word("dicr_end", e.dicr_end);
    r.word("i_stat_start", e.i_stat_start);
    r.word("i_stat_end", e.i_stat_end);
    r.word("func", e.func);
    r.word("pc", e.store_pc);
    r.i64("lba", e.lba);
    r.u64("sector_size", e.sector_size);
    r.u64("sector_read_pos_start", e.sector_read_pos_start);
    r.u64("sector_read_pos_end", e.sector_read_pos_end);
    byte_member(r, "mode", e.mode);
    r.u64("sector_available_start", e.sector_available_start);
    r.u64("sector_available_end", e.sector_available_end);
    r.u64("completed", e.completed);
    // A transfer that moved fewer than 16 words has that many valid samples; one that moved none
    // gets two empty lists.
    const uint32_t kept = e.words_moved < 16 ? e.words_moved : 16;
    word_list(r, "first_words", e.first_words, kept);
    uint32_t last[16];
    // `last_words` is itself a ring indexed by word number modulo 16, unrolled here into transfer
    // order. After 20 words, kept is 16 and the indices run 4 to 15 and then 0 to 3, which are
    // words 4 to 19; after 5 words they are simply 0 to 4.
    for (uint32_t i = 0; i < kept; i++) last[i] = e.last_words[(e.words_moved - kept + i) % 16];
    word_list(r, "last_words", last, kept);
    // Ends this entry's object; the close after the loop ends the list.
    r.close();
    emitted++;
  }
  r.close();
  r.u64("emitted", emitted);
  r.send();
}

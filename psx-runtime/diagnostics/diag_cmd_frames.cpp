// Debug commands that read the frame recorder's history (one record per
// recorded frame, the newest 36,000 kept) and set the RAM windows each
// record copies.
#include <cstdint>

#include "psx-runtime/diagnostics/diag_cmd.h"

namespace {

// The frames held: [oldest, count).
uint64_t oldest_held(uint64_t count) { return debug_ring_oldest(count, DEBUG_FRAME_HISTORY); }

// The record of frame, or null when that frame is not held (or its slot was
// written for another frame).
const DebugFrameRecord* held_record(int64_t frame) {
  // The lookup the range, failure-free and RAM commands share: the frame number is checked against
  // the held range before it is turned into a slot, because the modulo alone would map an old or
  // future frame onto some other record.
  const DebugFrameStores* f = debug_frame_stores();
  if (!f->history || frame < 0) return nullptr;
  const uint64_t n = (uint64_t)frame;
  if (n >= f->history_count || n < oldest_held(f->history_count)) return nullptr;
  // A frame keeps its slot until the history wraps around: with 36,000 slots, frame 36,005 is in
  // slot 5, where frame 5 was before it.
  const DebugFrameRecord* r = &f->history[n % DEBUG_FRAME_HISTORY];
  return r->frame == (uint32_t)n ? r : nullptr;
}

// "start" and "end" of the range commands; false after answering the error.
bool range_fields(int id, const char* req, int64_t* start, int64_t* end) {
  *start = debug_field_int(req, "start", -1);
  *end = -1;
  // A missing start has already become -1 and end is preset to -1, so an absent field and a
  // negative one end in the same error.
  if (!debug_json_get_i64(req, "end", end) || *start < 0 || *end < 0) {
    send_error(id, "missing start/end");
    return false;
  }
  // Both ends count, so 0 to 199 is the widest range accepted and 0 to 200 is refused. The range
  // commands size their buffers for these 200 frames. An end below start passes and yields an
  // empty list.
  if (*end - *start >= 200) {
    send_error(id, "max 200 frames per request");
    return false;
  }
  return true;
}

}  // namespace

void handle_history(int id, const char*) {
  const uint64_t count = debug_frame_stores()->history_count;
  DebugReply r(id);
  r.u64("count", count);
  r.u64("oldest", oldest_held(count));
  // An empty history reports 0 instead of wrapping around, the same figure as a history holding
  // only frame 0, so count is what tells the two apart.
  r.u64("newest", count ? count - 1 : 0);
  r.send();
}

void handle_get_frame(int id, const char* req) {
  int64_t frame = -1;
  if (!debug_json_get_i64(req, "frame", &frame) || frame < 0) return send_error(id, "missing frame");
  const DebugFrameStores* f = debug_frame_stores();
  // Makes the checks of held_record itself, so that a frame outside the held range and a slot
  // holding another frame's record get different errors.
  if (!f->history || (uint64_t)frame >= f->history_count || (uint64_t)frame < oldest_held(f->history_count))
    return send_error(id, "frame not in buffer");
  const DebugFrameRecord& rec = f->history[(uint64_t)frame % DEBUG_FRAME_HISTORY];
  if (rec.frame != (uint32_t)frame) return send_error(id, "frame record mismatch");
  DebugReply r(id, 8192);
  if (r.failed()) return send_error(id, "alloc failed");
  r.u64("frame", rec.frame);
  r.i64("verify_pass", rec.verify_pass);
  r.i64("diff_count", rec.diff_count);
  r.word("cop0_sr", rec.cop0_sr);
  r.word("cop0_cause", rec.cop0_cause);
  r.word("cop0_epc", rec.cop0_epc);
  r.word("i_stat", rec.i_stat);
  r.word("i_mask", rec.i_mask);
  r.open_object("display");
  r.i64("x", rec.disp_x);
  r.i64("y", rec.disp_y);
  r.i64("w", rec.disp_w);
  r.i64("h", rec.disp_h);
  r.i64("disabled", rec.disp_disabled);
  r.close();
  r.raw(",\"pad_buttons\":\"0x%04X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\"", rec.pad_buttons, rec.sio_stat,
        rec.sio_ctrl);
  r.u64("dispatch_count", rec.dispatch_count);
  r.u64("total_dispatches", rec.total_dispatches);
  // One byte longer than the field, so a name that fills it without a terminator still ends in a
  // zero.
  char func[sizeof rec.last_func + 1] = {};
  for (size_t i = 0; i < sizeof rec.last_func && rec.last_func[i]; i++) func[i] = rec.last_func[i];
  r.text("last_func", func);
  r.open_list("gpr");
  for (uint32_t v : rec.gpr) r.word(nullptr, v);
  r.send();
}

void handle_frame_range(int id, const char* req) {
  int64_t start = 0, end = 0;
  if (!range_fields(id, req, &start, &end)) return;
  // Room for 200 items of 256 bytes and 256 bytes around them: 200 * 256 + 256 = 51456.
  DebugReply r(id, 51456);
  if (r.failed()) return send_error(id, "alloc failed");
  r.open_list("frames");
  for (int64_t f = start; f <= end; f++) {
    // A frame that is not held still gets an item, so item i stands for frame start + i.
    if (const DebugFrameRecord* rec = held_record(f))
      r.item("{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}", rec->frame,
             rec->verify_pass, rec->cop0_sr, rec->i_stat, rec->pad_buttons);
    else
      r.item("{\"frame\":%lld,\"available\":false}", (long long)f);
  }
  r.send();
}

void handle_frame_timeseries(int id, const char* req) {
  int64_t start = 0, end = 0;
  if (!range_fields(id, req, &start, &end)) return;
  // The same plan with wider items: 200 * 320 + 256 = 64256 bytes.
  DebugReply r(id, 64256);
  if (r.failed()) return send_error(id, "alloc failed");
  r.open_list("ts");
  for (int64_t f = start; f <= end; f++) {
    // As in the frame range, a missing frame keeps its place in the list, here as a bare null.
    if (const DebugFrameRecord* rec = held_record(f))
      r.item("{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\",\"dc\":%u}",
             rec->frame, rec->verify_pass, rec->cop0_sr, rec->i_stat, rec->i_mask, rec->pad_buttons,
             rec->dispatch_count);
    else
      r.item("null");
  }
  r.send();
}

void handle_first_failure(int id, const char*) {
  const DebugFrameStores* f = debug_frame_stores();
  DebugReply r(id);
  // Searches upward from the oldest frame held and stops at the first hit, so a failure that has
  // already left the history is not found. Without a history the loop does not run and the reply
  // says that none was found.
  for (uint64_t n = oldest_held(f->history_count); f->history && n < f->history_count; n++) {
    const DebugFrameRecord& rec = f->history[n % DEBUG_FRAME_HISTORY];
    // Only a verify_pass of exactly 0 is a failure, and a slot that holds another frame's record
    // is passed over.
    if (rec.frame == (uint32_t)n && rec.verify_pass == 0) {
      r.u64("frame", rec.frame);
      r.i64("diff_count", rec.diff_count);
      return r.send();
    }
  }
  // Frame -1 cannot be a real frame number, so clients can test it without reading the message.
  r.i64("frame", -1);
  r.text("message", "no failures found");
  r.send();
}

void handle_read_frame_ram(int id, const char* req) {
  int64_t frame = -1;
  if (!debug_json_get_i64(req, "frame", &frame) || frame < 0) return send_error(id, "missing frame");
  uint32_t addr = 0;
  if (!debug_json_get_hex(req, "addr", &addr)) return send_error(id, "missing addr");
  // One read is limited to the size of one window, as the bytes must come from a single snapshot.
  const uint32_t len = (uint32_t)debug_field_count(req, "len", 1, DEBUG_SNAPSHOT_BYTES);
  if (!debug_frame_stores()->history) return send_error(id, "ring buffer not allocated");
  const DebugFrameRecord* rec = held_record(frame);
  if (!rec) return send_error(id, "frame not in buffer");
  for (int i = 0; i < DEBUG_SNAPSHOTS; i++) {
    const uint64_t base = rec->snapshot_addr[i];
    // The whole requested span must lie in one window; two adjoining windows are not joined. The
    // sums are made in 64 bits so that an address near 0xFFFFFFFF cannot wrap and seem to fit.
    // Addresses are compared as numbers, so 0x00010000 does not match a window set at 0x80010000.
    // A base of 0 marks a slot not in use.
    if (base == 0 || base > addr || (uint64_t)addr + len > base + DEBUG_SNAPSHOT_BYTES) continue;
    DebugReply r(id);
    r.i64("frame", frame);
    r.word("addr", addr);
    r.i64("len", len);
    r.hex_bytes("hex", rec->snapshot[i] + (addr - base), len);
    return r.send();
  }
  send_error(id, "address not in any snapshot region for this frame");
}

void handle_set_snapshot(int id, const char* req) {
  int64_t slot = -1;
  // The slot indexes two arrays below, so this check has to come before them.
  if (!debug_json_get_i64(req, "slot", &slot) || slot < 0 || slot >= DEBUG_SNAPSHOTS)
    return send_error(id, "invalid slot (0-3)");
  uint32_t addr = 0;
  if (!debug_json_get_hex(req, "addr", &addr)) return send_error(id, "missing addr");
  DebugFrameStores* f = debug_frame_stores();
  // Address 0 turns the slot off. Frames already recorded carry their own window addresses, which
  // handle_read_frame_ram uses, so changing a slot does not alter what they answer.
  f->snapshot_addrs[slot] = addr;
  f->snapshot_active[slot] = addr != 0;
  DebugReply r(id);
  r.i64("slot", slot);
  r.word("addr", addr);
  r.send();
}

void handle_get_snapshots(int id, const char*) {
  const DebugFrameStores* f = debug_frame_stores();
  DebugReply r(id);
  r.open_list("snapshots");
  for (int i = 0; i < DEBUG_SNAPSHOTS; i++)
    r.item("{\"slot\":%d,\"addr\":\"0x%08X\",\"active\":%d}", i, f->snapshot_addrs[i], f->snapshot_active[i]);
  r.send();
}

// The CD-ROM drive's state-image section (4,935 bytes, little-endian, fields
// back to back) and its debug snapshot record. One field list serves the
// size query, the writer and the reader; times are stored relative to the
// current cycle so a state restores at any cycle count. The reader checks
// every field that indexes an array or a range before anything changes.
// The volume matrix, warm routes, the boost and the accelerated wait are
// not part of the section.
#include <cstring>

#include "psx-runtime/cdrom/cdrom_internal.h"
#include "psx-runtime/core/guest_time.h"

namespace cdrom {

namespace {

// The section's derived fields: relative times and the current slot.
struct Derived {
  int32_t present_in;  // cycles until the flag's presentation
  uint8_t slot_data[kSlotBytes];
  int32_t slot_pos, slot_unread, slot_size;
  uint8_t reserved[16];
  uint32_t frame;  // last-sector frame number, written as 0
  int32_t pending_in;  // cycles until the pending answer
};

int32_t relative(uint64_t due, uint64_t t) {
  if (due == 0 || due <= t) return 0;
  return due - t > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)(due - t);
}

struct SnapshotWriter {
  uint8_t* cursor;  // null: count only
  uint8_t* end;
  uint32_t count;
  bool full = false;
  void raw(void* p, uint32_t n) {
    if (cursor && !full) {
      if ((uint32_t)(end - cursor) < n) {
        full = true;
      } else {
        std::memcpy(cursor, p, n);  // little-endian host, as the section
        cursor += n;
      }
    }
    count += n;
  }
};

struct SnapshotReader {
  const uint8_t* cursor;
  const uint8_t* end;
  void raw(void* p, uint32_t n) {
    std::memcpy(p, cursor, n);
    cursor += n;
  }
};

// The section's fields in their order.
template <class Io>
void cdrom_snap_emit(Io& io, State& s, CdromAudioState& a, Derived& d, int32_t& game_divisor, int32_t& instant) {
  auto f = [&io](auto& v) { io.raw(&v, sizeof v); };
  f(s.index_reg), f(s.stat_reg), f(s.request_reg), f(s.irq_enable), f(s.irq_flag);
  f(s.intc_request_latched), f(s.irq_generation), f(s.intc_latched_generation), f(d.present_in);
  f(s.param_fifo), f(s.param_count), f(s.response_fifo), f(s.response_read), f(s.response_count);
  f(d.slot_data), f(d.slot_pos), f(d.slot_unread), f(d.slot_size);
  f(s.last_sector_buffer), f(s.last_sector_lba), f(s.last_sector_size), f(d.reserved), f(d.frame);
  f(s.last_sector_mode), f(s.last_sector_have_raw), f(s.last_sector_raw_mode);
  f(s.last_sector_xa_file), f(s.last_sector_xa_channel), f(s.last_sector_xa_submode), f(s.last_sector_xa_coding);
  f(s.seek_min), f(s.seek_sec), f(s.seek_sect), f(s.setloc_lba), f(s.setloc_seek_far);
  f(s.reading), f(s.read_min), f(s.read_sec), f(s.read_sect), f(s.mode_reg), f(s.read_cmd), f(s.read_delay);
  f(s.filter_file), f(s.filter_channel), f(s.cd_muted);
  f(a.cdda_playing), f(a.cdda_track), f(a.cdda_lba), f(a.cdda_delay), f(a.cdda_data_end_pending);
  f(a.xa_data_end_pending), f(a.cdda_sectors_played), f(a.xa_hist_l), f(a.xa_hist_r);
  f(a.xa_stream_file), f(a.xa_stream_channel), f(a.xa_stream_coding), f(a.xa_stream_active);
  f(s.disc_speed_divisor), f(game_divisor), f(instant);
  f(s.pending.cmd), f(s.pending.active), f(d.pending_in), f(s.pending.armed);
  f(s.queued.cmd), f(s.queued.params), f(s.queued.len), f(s.queued.valid);
  f(s.pending_dataready), f(s.pending_dataready_stat);
}

uint32_t section_bytes() {
  static State s;
  static CdromAudioState a;
  static Derived d;
  int32_t g = 0, r = 0;
  SnapshotWriter w{nullptr, nullptr, 0};
  cdrom_snap_emit(w, s, a, d, g, r);
  return w.count;
}

bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Positions as the drive holds them (see cdrom_internal.h): Setloc's plain
// numbers, the read position that starts there and the LBAs taken from
// either; CD-DA plays from a Setloc position or a track start and stops at
// the disc's end. Anything else would overflow the position arithmetic.
bool positions_in_range(const State& s, const CdromAudioState& a) {
  return s.seek_min <= kMaxBcdPlain && s.seek_sec <= kMaxBcdPlain && s.seek_sect <= kMaxBcdPlain &&
         in(s.read_min, 0, kMaxReadMinutes) && in(s.read_sec, 0, kMaxBcdPlain) && in(s.read_sect, 0, kMaxBcdPlain) &&
         in(s.setloc_lba, kMinLba, kMaxLba) && in(s.last_sector_lba, kMinLba, kMaxLba) &&
         in(a.cdda_track, 0, kMaxTrackNumber) && in(a.cdda_lba, 0, kMaxLba);
}

// The XA decoder's history holds clamped 16-bit samples.
bool xa_history_in_range(const CdromAudioState& a) {
  for (int i = 0; i < 2; i++)
    if (!in(a.xa_hist_l[i], -32768, 32767) || !in(a.xa_hist_r[i], -32768, 32767)) return false;
  return true;
}

// Fields that index arrays or feed divisions and ranges; the index register
// is masked instead (a guest write keeps two bits of it).
bool restorable(const State& s, const CdromAudioState& a, const Derived& d, int32_t game_divisor, int32_t instant) {
  return in(s.param_count, 0, kFifoBytes) && in(s.response_read, 0, kFifoBytes) &&
         in(s.response_count, 0, kFifoBytes) && in(d.slot_size, 0, kSlotBytes) && in(d.slot_pos, 0, d.slot_size) &&
         in(s.last_sector_size, 0, kSlotBytes) && in(s.queued.len, 0, kFifoBytes) && in(instant, 1, 4096) &&
         s.disc_speed_divisor >= 0 && game_divisor >= 0 && s.irq_enable <= 0x1F && positions_in_range(s, a) &&
         xa_history_in_range(a);
}

}  // namespace

}  // namespace cdrom

using namespace cdrom;

extern "C" {

uint32_t cdrom_snapshot_bytes(void) {
  static const uint32_t bytes = section_bytes();
  return bytes;
}

void cdrom_snapshot_write(uint8_t* buffer) {
  if (!buffer) return;
  static Derived d;
  const uint64_t t = now();
  std::memset(&d, 0, sizeof d);
  const Slot& slot = s_cd.ring[s_cd.ring_read & 7];
  std::memcpy(d.slot_data, slot.data, kSlotBytes);
  d.slot_pos = slot.pos;
  d.slot_size = slot.size;
  d.slot_unread = slot_has_unread(slot) ? 1 : 0;
  d.present_in = relative(s_cd.irq_present_due, t);
  d.pending_in = s_cd.pending.active ? relative(s_cd.pending.due, t) : 0;
  int32_t game_divisor = s_keep.game_divisor, instant = s_keep.instant_max_per_frame;
  SnapshotWriter w{buffer, buffer + CDROM_SNAPSHOT_BYTES, 0};
  cdrom_snap_emit(w, s_cd, audio(), d, game_divisor, instant);
}

int cdrom_snapshot_read(const uint8_t* buffer, uint32_t length) {
  if (!buffer || length != cdrom_snapshot_bytes()) return 0;
  static State s;
  static CdromAudioState a;
  static Derived d;
  s = s_cd;
  a = audio();
  int32_t game_divisor = 0, instant = 0;
  SnapshotReader r{buffer, buffer + length};
  cdrom_snap_emit(r, s, a, d, game_divisor, instant);
  if (!restorable(s, a, d, game_divisor, instant)) return 0;

  s.index_reg &= 3;
  for (Slot& slot : s.ring) slot.size = slot.pos = 0;
  std::memcpy(s.ring[0].data, d.slot_data, kSlotBytes);
  s.ring[0].size = d.slot_size;
  s.ring[0].pos = d.slot_pos;
  s.ring_read = s.ring_write = 0;
  s.pending_dataready_slot = 0;
  s.pending_present_due = 0;  // re-armed by the next acknowledge
  s.setloc_pending = 0;
  s.last_sector_frame = d.frame;
  const uint64_t t = now();
  s.irq_present_due = d.present_in >= 1 ? t + (uint64_t)d.present_in : 0;
  s.pending.due = s.pending.active ? t + (uint64_t)(d.pending_in > 0 ? d.pending_in : 0) : 0;
  if (!s.reading)
    s.sector_deadline = 0;
  else if (s.read_delay > 0)
    s.sector_deadline = t + (uint64_t)s.read_delay;
  s.lid = Lid{};
  s.lid_irq_pending = 0;
  if (s_keep.iso) {
    if ((s.stat_reg & 0x11) == 0x11) {
      s.lid.close_due = t + kLidOpenCycles;
      s.lid.open = 1;
      s.lid.shell_latch = 1;
    } else if ((s.stat_reg & 0x11) == 0x10) {
      s.lid.shell_latch = 1;
    }
  }
  s_cd = s;
  audio() = a;
  s_keep.game_divisor = game_divisor;
  s_keep.instant_max_per_frame = instant;
  return 1;
}

void cdrom_resync_deadlines_after_restore(void) {
  if (s_cd.reading && s_cd.read_delay > 0)
    s_cd.sector_deadline = now() + (uint64_t)s_cd.read_delay;
  else if (!s_cd.reading)
    s_cd.sector_deadline = 0;
  s_cd.lid = Lid{};
  s_cd.lid_irq_pending = 0;
}

void cdrom_debug_snapshot(CdromDebugSnapshot* out) {
  static_assert(sizeof(CdromDebugSnapshot) == CDROM_DEBUG_SNAPSHOT_BYTES, "debug snapshot layout");
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  const uint64_t t = now();
  const Slot& slot = s_cd.ring[s_cd.ring_read & 7];
  out->trace_sequence = trace_sequence();
  out->index_reg = s_cd.index_reg;
  out->stat_reg = s_cd.stat_reg;
  out->request_reg = s_cd.request_reg;
  out->irq_enable = s_cd.irq_enable;
  out->irq_flag = s_cd.irq_flag;
  out->mode_reg = s_cd.mode_reg;
  out->seek_min = s_cd.seek_min;
  out->seek_sec = s_cd.seek_sec;
  out->seek_sect = s_cd.seek_sect;
  out->pending_cmd = s_cd.pending.cmd;
  out->queued_cmd = s_cd.queued.cmd;
  out->queued_valid = (uint8_t)s_cd.queued.valid;
  out->queued_len = (uint8_t)s_cd.queued.len;
  out->disc_present = cdrom_has_disc();
  out->param_count = s_cd.param_count;
  out->response_read = s_cd.response_read;
  out->response_count = s_cd.response_count;
  out->slot_pos = slot.pos;
  out->slot_has_unread = slot_has_unread(slot) ? 1 : 0;
  out->slot_size = slot.size;
  out->reading = s_cd.reading;
  out->read_min = s_cd.read_min;
  out->read_sec = s_cd.read_sec;
  out->read_sect = s_cd.read_sect;
  out->read_cmd = s_cd.read_cmd;
  out->filter_file = s_cd.filter_file;
  out->filter_channel = s_cd.filter_channel;
  out->cd_muted = s_cd.cd_muted;
  out->read_delay = s_cd.read_delay;
  out->irq_present_in = relative(s_cd.irq_present_due, t);
  out->pending_active = s_cd.pending.active;
  out->pending_due_in = s_cd.pending.active ? relative(s_cd.pending.due, t) : 0;
  out->pending_armed = s_cd.pending.armed;
  out->disc_speed_divisor = s_cd.disc_speed_divisor;
  out->i_stat = i_stat;
  out->last_sector_lba = s_cd.last_sector_lba;
  out->last_sector_size = s_cd.last_sector_size;
  out->last_sector_frame = (int32_t)s_cd.last_sector_frame;
  out->last_sector_mode = s_cd.last_sector_mode;
  out->last_sector_have_raw = s_cd.last_sector_have_raw;
  out->int1_pended = s_cd.counters.int1_pended;
  out->int1_lost = s_cd.counters.int1_lost;
  out->ring_starved = s_cd.counters.ring_starved;
  out->ring_dropped = s_cd.counters.ring_dropped;
  out->accel_waits = s_cd.counters.accel_waits;
  out->accel_wait_cycles = s_cd.counters.accel_wait_cycles;
  out->dataready_waiting = s_cd.pending_dataready;
}

}  // extern "C"

// CD-ROM drive diagnostics: the trace ring of register accesses, commands,
// flags, sectors and lid events; the command and sector histories; timing
// records of the read stream with their statistics window; read bursts; the
// last-sector copy. Rings are allocated at their first record (the trace
// alone is 4 MiB); nothing the guest sees depends on them.
//
// [SECTION] Rings
// [SECTION] Recording
// [SECTION] Timing statistics
// [SECTION] Accessors
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom_internal.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/psx_runtime.h"

namespace cdrom {

namespace {

// The rings are handed out as plain memory with a record size, so a change of layout should stop
// the build and not silently shift what a reader sees.
static_assert(sizeof(CdromTraceRecord) == 64, "trace record");
static_assert(sizeof(CdromCommandRecord) == 72, "command record");
static_assert(sizeof(CdromSectorRecord) == 160, "sector record");
static_assert(sizeof(CdromTimingRecord) == 56, "timing record");
static_assert(sizeof(CdromBurstRecord) == 40, "burst record");

// ---- [SECTION] Rings ----------------------------------------------------------------

template <class Record, uint32_t Capacity>
struct Ring {
  Record* records = nullptr;  // allocated at the first record
  // Counts all records taken since the last clear, not those still held. The newest record is at
  // (count - 1) % Capacity, and next() overwrites the oldest once the ring is full.
  uint64_t count = 0;
  // The slot for the next record, or null when it cannot be allocated.
  Record* next() {
    if (!records) records = static_cast<Record*>(std::calloc(Capacity, sizeof(Record)));
    if (!records) return nullptr;
    Record* r = &records[count % Capacity];
    // After the ring has wrapped, the slot holds an old record. Zeroing it lets callers fill in
    // only the fields that apply.
    std::memset(r, 0, sizeof *r);
    count++;
    return r;
  }
  // Keeps the allocation, so a pointer obtained earlier through view() remains valid and then
  // shows zeroed records.
  void clear() {
    if (records) std::memset(records, 0, sizeof(Record) * Capacity);
    count = 0;
  }
  // Gives out the live memory, not a copy. The pointer is null until a first record exists, and
  // sequence is the number the next record will get.
  void view(CdromRing* out) const {
    out->records = records;
    out->capacity = Capacity;
    out->record_bytes = sizeof(Record);
    out->sequence = count;
  }
};

// Number of delays of one kind and the sum of their cycles, added when the delay is reported to
// timing_event.
struct Probe {
  uint64_t count, cycles;
};

struct Diag {
  Ring<CdromTraceRecord, CDROM_TRACE_RECORDS> trace;
  Ring<CdromCommandRecord, CDROM_COMMAND_RECORDS> commands;
  Ring<CdromSectorRecord, CDROM_SECTOR_RECORDS> sectors;
  Ring<CdromTimingRecord, CDROM_TIMING_RECORDS> timing;
  // Bursts live in a fixed array, unlike the rings above, so recording them needs no allocation.
  CdromBurstRecord bursts[CDROM_BURST_RECORDS];
  uint64_t burst_total;
  // Statistics window.
  uint64_t window_first, window_cycle;
  uint64_t stream_starts;
  Probe read_start, pause, seek, motor, stop;
};

Diag s_diag;

// The record of the latest sector due, which the delivery, INT1 and line events then complete. The
// count is checked as well as the pointer, because diag_reset sets the count to 0 and keeps the
// memory.
CdromTimingRecord* current_timing() {
  if (!s_diag.timing.records || s_diag.timing.count == 0) return nullptr;
  return &s_diag.timing.records[(s_diag.timing.count - 1) % CDROM_TIMING_RECORDS];
}

int32_t due_in(uint64_t due) {
  const uint64_t t = now();
  if (due == 0 || due <= t) return 0;
  // Compared in 64 bits before narrowing, so a very distant cycle is reported as the largest
  // int32_t and not as a negative number.
  return due - t > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)(due - t);
}

void extend_burst() {
  const uint32_t frame = frame_count();
  const uint64_t ms = plat_mono_ms();
  CdromBurstRecord* b =
      s_diag.burst_total ? &s_diag.bursts[(s_diag.burst_total - 1) % CDROM_BURST_RECORDS] : nullptr;
  // A burst goes on while sectors are at most 30 frames apart. After a last frame of 100, frame
  // 130 still extends it and frame 131 opens a new one. The sum is formed in 64 bits so that it
  // cannot wrap.
  if (!b || (uint64_t)b->last_frame + 30 < frame) {
    b = &s_diag.bursts[s_diag.burst_total++ % CDROM_BURST_RECORDS];
    *b = CdromBurstRecord{};
    b->first_frame = frame;
    b->first_ms = ms;
  }
  b->last_frame = frame;
  b->last_ms = ms;
  b->sectors++;
  const int32_t route = warm_route_rate();
  // A positive warm route rate takes precedence over the configured budget, and the divisor is
  // then recorded as 0.
  b->rate = (uint32_t)(route > 0 ? route : s_keep.instant_max_per_frame);
  b->divisor = route > 0 ? 0 : (uint32_t)s_cd.disc_speed_divisor;
}

}  // namespace

// ---- [SECTION] Recording ------------------------------------------------------------

void diag_reset() {
  s_diag.trace.clear();
  s_diag.commands.clear();
  s_diag.sectors.clear();
  // Resetting the count is enough here: readers go by it, and next() zeroes each slot before it is
  // used again.
  s_diag.timing.count = 0;
  std::memset(s_diag.bursts, 0, sizeof s_diag.bursts);
  s_diag.burst_total = 0;
  // Must follow the reset of the timing count, since the statistics window starts at the count it
  // finds.
  cdrom_timing_reset();
  s_diag.stream_starts = 0;
}

uint64_t trace_sequence() { return s_diag.trace.count; }

void trace_audio_note(uint32_t note, int32_t, uint32_t a, uint32_t b) {
  // The note takes the top byte and the low 24 bits of the first value fill the rest. Note 2 with
  // 0x01000005 is stored as 0x02000005.
  trace_cdrom(kTraceAudio, note << 24 | (a & 0xFFFFFF), b);
}

void trace_cdrom(TraceKind kind, uint32_t arg, uint32_t value) {
  // When the ring cannot be allocated the event is dropped and the drive carries on as usual.
  CdromTraceRecord* r = s_diag.trace.next();
  if (!r) return;
  const Slot& slot = s_cd.ring[s_cd.ring_read & 7];
  // next() has already counted this record, so its own number is one less.
  r->sequence = s_diag.trace.count - 1;
  r->arg = arg;
  r->value = value;
  r->guest_function = g_psx_last_fn_entry;
  r->guest_store = g_debug_last_store_pc;
  r->frame = frame_count();
  r->i_stat = i_stat;
  r->read_delay = s_cd.read_delay;
  r->slot_pos = slot.pos;
  r->slot_size = slot.size;
  r->kind = kind;
  r->index_reg = s_cd.index_reg;
  r->stat_reg = s_cd.stat_reg;
  r->mode_reg = s_cd.mode_reg;
  r->irq_flag = s_cd.irq_flag;
  r->irq_enable = s_cd.irq_enable;
  r->request_reg = s_cd.request_reg;
  r->param_count = (uint8_t)s_cd.param_count;
  r->response_count = (uint8_t)s_cd.response_count;
  r->pending_active = (uint8_t)s_cd.pending.active;
  r->reading = (uint8_t)s_cd.reading;
  r->pending_dataready = s_cd.pending_dataready;
  r->response_read = (uint8_t)s_cd.response_read;
  r->pending_cmd = s_cd.pending.cmd;
  // Stored as the distance from now, with 0 for an overdue answer as well as for none;
  // pending_active tells the two apart.
  r->pending_due_in = s_cd.pending.active ? due_in(s_cd.pending.due) : 0;
  r->read_cmd = s_cd.read_cmd;
  r->width = kind == kTraceRegRead || kind == kTraceRegWrite ? 1 : 0;
}

namespace {

// Bytes as two-digit hex joined by commas, "-" for none; at most 49
// characters.
void hex_list(char (&out)[50], const uint8_t* bytes, int count) {
  size_t n = 0;
  // The first byte needs two characters and each further one three. Sixteen bytes take 2 + 15 x 3
  // = 47; another would fill all 50 places and leave none for the terminator, so the loop ends.
  for (int i = 0; bytes && i < count && n + (i ? 3 : 2) < sizeof out; i++)
    n += (size_t)std::snprintf(out + n, sizeof out - n, i ? ",%02x" : "%02x", bytes[i]);
  if (!n) std::snprintf(out, sizeof out, "-");
}

}  // namespace

void bisect_cmd_log(const char* tag, uint8_t command, const uint8_t* params, int count) {
  const CdromOutsideHooks& o = s_keep.outside;
  // Without the hook, or while it reports inactive, nothing is formatted or printed.
  if (!o.netplay_cd_bisect_active || !o.netplay_cd_bisect_active()) return;
  if (count < 0) count = 0;
  if (count > kFifoBytes) count = kFifoBytes;
  char ptext[50], rtext[50];
  hex_list(ptext, params, count);
  hex_list(rtext, s_cd.response_fifo, s_cd.response_count < kFifoBytes ? s_cd.response_count : kFifoBytes);
  const int tracks = command == 0x13 ? iso_track_count(s_keep.iso) : 0;
  int32_t td_lba = -1;
  // Repeats the choice made in cmd_get_td, so the line shows the full LBA, of which the guest
  // receives only minutes and seconds. For other commands it stays -1.
  if (command == 0x14 && params && count >= 1) {
    const int32_t track = bcd_to_plain(params[0]);
    td_lba = params[0] == 0xAA || track == 0 ? (int32_t)iso_sector_count(s_keep.iso)
                                              : (int32_t)iso_track_start_lba(s_keep.iso, track);
  }
  const Pending& p = s_cd.pending;
  std::fprintf(stderr,
               "tarvel: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s irq_f=%02x "
               "mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d rMSF=%02d:%02d:%02d tracks=%d "
               "td_lba=%d resim=%d\n",
               tag, o.netplay_sim_tick ? o.netplay_sim_tick() : 0, (unsigned long long)now(),
               interrupts_get_cycles_since_vblank(), command, count, ptext, s_cd.stat_reg, s_cd.response_count, rtext,
               s_cd.irq_flag, s_cd.mode_reg, s_cd.reading, p.active, p.active ? due_in(p.due) : 0,
               p.active ? p.cmd : 0, s_cd.seek_min, s_cd.seek_sec, s_cd.seek_sect, s_cd.setloc_lba, s_cd.read_min,
               s_cd.read_sec, s_cd.read_sect, tracks, td_lba,
               o.netplay_is_resimulating ? o.netplay_is_resimulating() : 0);
  // Flushed line by line so that the last command is still in the output if the process ends
  // abruptly.
  std::fflush(stderr);
}

void command_log(const char* tag, uint8_t command, const uint8_t* params, int count) {
  // Comes before the filter below, so second responses tagged DONE reach the printed log although
  // the history leaves them out.
  bisect_cmd_log(tag, command, params, count);
  const bool queued = std::strcmp(tag, "QUEUE") == 0;
  if (!queued && std::strcmp(tag, "ISSUE") != 0) return;  // the history keeps commands, not answers
  CdromCommandRecord* r = s_diag.commands.next();
  if (!r) return;
  r->sequence = s_diag.commands.count - 1;
  r->cycle = now();
  r->frame = frame_count();
  r->guest_function = g_psx_last_fn_entry;
  r->guest_store = g_debug_last_store_pc;
  r->i_stat = i_stat;
  if (count < 0) count = 0;
  if (count > kFifoBytes) count = kFifoBytes;
  // The slot was zeroed by next(), so parameter bytes beyond the count read as 0.
  if (params) std::memcpy(r->params, params, (size_t)count);
  r->command = command;
  r->param_count = (uint8_t)count;
  r->queued = queued ? 1 : 0;
  r->stat_reg = s_cd.stat_reg;
  r->mode_reg = s_cd.mode_reg;
  r->irq_flag = s_cd.irq_flag;
  r->seek_min = s_cd.seek_min;
  r->seek_sec = s_cd.seek_sec;
  r->seek_sect = s_cd.seek_sect;
  r->reading = (uint8_t)s_cd.reading;
  r->pending_active = (uint8_t)s_cd.pending.active;
  r->pending_cmd = s_cd.pending.cmd;
  r->read_min = s_cd.read_min;
  r->read_sec = s_cd.read_sec;
  r->read_sect = s_cd.read_sect;
  r->request_reg = s_cd.request_reg;
  r->irq_enable = s_cd.irq_enable;
  r->read_cmd = s_cd.read_cmd;
  r->queued_cmd = s_cd.queued.cmd;
  r->queued_valid = (uint8_t)s_cd.queued.valid;
  r->setloc_lba = s_cd.setloc_lba;
}

void sector_log(int32_t lba, bool delivered, bool xa_decoded) {
  // Done before the ring is asked for a slot, so bursts are counted even when the sector history
  // cannot be allocated. Skipped sectors do not extend a burst.
  if (delivered) extend_burst();
  CdromSectorRecord* r = s_diag.sectors.next();
  if (!r) return;
  r->sequence = s_diag.sectors.count - 1;
  r->lba = lba;
  r->size = s_cd.last_sector_size;
  r->frame = s_cd.last_sector_frame;
  r->mode_reg = s_cd.last_sector_mode;
  r->have_raw = s_cd.last_sector_have_raw;
  r->header_mode = s_cd.last_sector_raw_mode;
  r->delivered = delivered ? 1 : 0;
  r->xa_decoded = xa_decoded ? 1 : 0;
  r->subheader[0] = s_cd.last_sector_xa_file;
  r->subheader[1] = s_cd.last_sector_xa_channel;
  r->subheader[2] = s_cd.last_sector_xa_submode;
  r->subheader[3] = s_cd.last_sector_xa_coding;
  r->skip_reason = delivered ? 0 : 1;
  // The number of meaningful bytes in data, held between 0 and 128: a 2048-byte sector gives 128,
  // a negative size gives 0. The copy below has a fixed length and does not depend on it.
  r->bytes_len = (uint16_t)(s_cd.last_sector_size < 0 ? 0 : s_cd.last_sector_size < 128 ? s_cd.last_sector_size : 128);
  std::memcpy(r->data, s_cd.last_sector_buffer, sizeof r->data);
}

// The meaning of value depends on the event: a cycle for a due sector, INT1 and the raised line,
// flag bits for a delivery, and a length in cycles for read start, pause, seek, motor and stop.
void timing_event(int event, uint64_t value) {
  switch (event) {
    case kTimingSectorDue: {
      // Without a deadline the sector counts as on time, since scheduled and actual are then the
      // same cycle.
      const uint64_t scheduled = s_cd.sector_deadline ? s_cd.sector_deadline : value;
      CdromTimingRecord* r = s_diag.timing.next();
      if (!r) return;
      r->sequence = s_diag.timing.count - 1;
      r->scheduled = scheduled;
      r->actual = value;
      r->frame = frame_count();
      r->lba = next_read_lba();
      return;
    }
    case kTimingDelivered:
      if (CdromTimingRecord* r = current_timing()) r->flags |= (uint8_t)value;
      return;
    case kTimingInt1Set:
      // Only the first INT1 after a sector is timed; a later one must not overwrite the cycle
      // already stored.
      if (CdromTimingRecord* r = current_timing(); r && !(r->flags & CDROM_TIMING_INT1_SET)) {
        r->flags |= CDROM_TIMING_INT1_SET;
        r->int1_set = value;
      }
      return;
    case kTimingLineRaised:
      if (CdromTimingRecord* r = current_timing();
          r && (r->flags & CDROM_TIMING_INT1_SET) && !(r->flags & CDROM_TIMING_LINE_RAISED)) {
        r->flags |= CDROM_TIMING_LINE_RAISED;
        r->line_raised = value;
      }
      return;
    case kTimingReadStart:
      s_diag.stream_starts++;
      s_diag.read_start.count++;
      s_diag.read_start.cycles += value;
      return;
    case kTimingPause:
      s_diag.pause.count++;
      s_diag.pause.cycles += value;
      return;
    case kTimingSeek:
      s_diag.seek.count++;
      s_diag.seek.cycles += value;
      return;
    case kTimingMotor:
      s_diag.motor.count++;
      s_diag.motor.cycles += value;
      return;
    case kTimingStop:
      s_diag.stop.count++;
      s_diag.stop.cycles += value;
      return;
    default:
      return;
  }
}

bool recent_burst() {
  if (!s_diag.burst_total) return false;
  const CdromBurstRecord& b = s_diag.bursts[(s_diag.burst_total - 1) % CDROM_BURST_RECORDS];
  // Uses the same 30-frame limit as extend_burst, so it is true exactly while a sector delivered
  // now would continue the latest burst.
  return (uint64_t)b.last_frame + 30 >= frame_count();
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

// ---- [SECTION] Timing statistics ------------------------------------------------------

void cdrom_timing_reset(void) {
  // Moves the start of the window and leaves the records in place, so cdrom_timing_record can
  // still read older ones.
  s_diag.window_first = s_diag.timing.count;
  s_diag.window_cycle = now();
  s_diag.stream_starts = 0;
  s_diag.read_start = s_diag.pause = s_diag.seek = s_diag.motor = s_diag.stop = Probe{};
}

// Writes the members of a JSON object without the surrounding braces, which the caller has to
// supply. Output that does not fit is cut off but still terminated.
void cdrom_timing_stats_json(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  const uint64_t total = s_diag.timing.count;
  const uint64_t records = total - s_diag.window_first;
  // Records the ring has already overwritten cannot be examined; the difference from records is
  // reported as dropped. With a capacity of 100 and 130 records in the window, 100 are kept and 30
  // dropped.
  const uint64_t kept = records < (uint64_t)CDROM_TIMING_RECORDS ? records : (uint64_t)CDROM_TIMING_RECORDS;
  uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
  uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, expo_sum = 0, expo_max = 0, over = 0;
  uint64_t pended = 0, lost = 0, dma = 0, first_scheduled = 0, last_actual = 0;
  // With nothing recorded the loop body does not run, so the ring pointer, still null at that
  // point, is not used.
  for (uint64_t seq = total - kept; seq < total; seq++) {
    const CdromTimingRecord& r = s_diag.timing.records[seq % CDROM_TIMING_RECORDS];
    if (!(r.flags & CDROM_TIMING_DELIVERED)) continue;
    // The old value of data is tested, so the schedule of the first delivered sector is kept while
    // last_actual follows each one. Their difference is the reported data span.
    if (data++ == 0) first_scheduled = r.scheduled;
    last_actual = r.actual;
    if (r.actual == r.scheduled) {
      exact++;
      bins[0]++;
    } else if (r.actual < r.scheduled) {
      early++;
    } else {
      const uint64_t l = r.actual - r.scheduled;
      late++;
      late_sum += l;
      late_max = l > late_max ? l : late_max;
      // Bin 0 holds the exact sectors, and early ones are in no bin. A lateness of 64 goes to bin
      // 1, 65 to bin 2, 1025 to bin 3 and 5001 to bin 4.
      bins[l <= 64 ? 1 : l <= 1024 ? 2 : l <= 5000 ? 3 : 4]++;
    }
    if (r.flags & CDROM_TIMING_INT1_SET) {
      // Measured from the cycle the sector was handled, not from its schedule, so lateness is not
      // counted twice.
      const uint64_t d = r.int1_set - r.actual;
      armed++;
      arm_sum += d;
      arm_max = d > arm_max ? d : arm_max;
    }
    if (r.flags & CDROM_TIMING_LINE_RAISED) {
      const uint64_t d = r.line_raised - r.actual;
      exposed++;
      expo_sum += d;
      expo_max = d > expo_max ? d : expo_max;
      // Counts sectors whose interrupt reached the line more than one single-speed sector time
      // after they were handled.
      if (d > (uint64_t)kSectorSingle) over++;
    }
    if (r.flags & CDROM_TIMING_PENDED) pended++;
    if (r.flags & CDROM_TIMING_PENDED_LOST) lost++;
    if (r.flags & CDROM_TIMING_DURING_DMA) dma++;
  }
  const Diag& g = s_diag;
  // An upper bound: delays are added when they are scheduled, so one that a later command cancels
  // still counts in full.
  const uint64_t upper = g.read_start.cycles + g.pause.cycles + g.seek.cycles + g.motor.cycles + g.stop.cycles;
  // Returns 0 for an empty group instead of dividing by zero.
  auto avg = [](uint64_t sum, uint64_t n) { return n ? sum / n : 0; };
  std::snprintf(
      buffer, size,
      "\"stream_starts\":%" PRIu64 ",\"records\":%" PRIu64 ",\"dropped\":%" PRIu64 ",\"data_sectors\":%" PRIu64
      ",\"schedule_exact\":%" PRIu64 ",\"schedule_early\":%" PRIu64 ",\"schedule_late\":%" PRIu64
      ",\"late_cycles_avg\":%" PRIu64 ",\"late_cycles_max\":%" PRIu64 ",\"late_bins\":[%" PRIu64 ",%" PRIu64
      ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 "],\"irq_armed\":%" PRIu64 ",\"arm_delay_avg\":%" PRIu64
      ",\"arm_delay_max\":%" PRIu64 ",\"intc_exposed\":%" PRIu64 ",\"exposure_delay_avg\":%" PRIu64
      ",\"exposure_delay_max\":%" PRIu64 ",\"exposure_over_1x_sector\":%" PRIu64 ",\"pended\":%" PRIu64
      ",\"lost\":%" PRIu64 ",\"dma_refills\":%" PRIu64 ",\"data_span_cycles\":%" PRIu64 ",\"window_cycles\":%" PRIu64
      ",\"read_start_count\":%" PRIu64 ",\"read_start_cycles\":%" PRIu64 ",\"pause_count\":%" PRIu64
      ",\"pause_cycles\":%" PRIu64 ",\"seek_count\":%" PRIu64 ",\"seek_cycles\":%" PRIu64 ",\"motor_count\":%" PRIu64
      ",\"motor_cycles\":%" PRIu64 ",\"stop_count\":%" PRIu64 ",\"stop_cycles\":%" PRIu64
      ",\"latency_upper_cycles\":%" PRIu64,
      g.stream_starts, records, records - kept, data, exact, early, late, avg(late_sum, late), late_max, bins[0],
      bins[1], bins[2], bins[3], bins[4], armed, avg(arm_sum, armed), arm_max, exposed, avg(expo_sum, exposed),
      expo_max, over, pended, lost, dma, data ? last_actual - first_scheduled : 0, now() - g.window_cycle,
      g.read_start.count, g.read_start.cycles, g.pause.count, g.pause.cycles, g.seek.count, g.seek.cycles,
      g.motor.count, g.motor.cycles, g.stop.count, g.stop.cycles, upper);
}

// ---- [SECTION] Accessors --------------------------------------------------------------

void cdrom_debug_get_trace(CdromRing* out) {
  if (out) s_diag.trace.view(out);
}
void cdrom_debug_get_command_history(CdromRing* out) {
  if (out) s_diag.commands.view(out);
}
void cdrom_debug_get_sector_history(CdromRing* out) {
  if (out) s_diag.sectors.view(out);
}
void cdrom_debug_clear_trace(void) { s_diag.trace.clear(); }
void cdrom_debug_clear_command_history(void) { s_diag.commands.clear(); }
void cdrom_debug_clear_sector_history(void) { s_diag.sectors.clear(); }

// Returns the number of bytes copied, which is 0 for a null destination or a position at or past
// the end. The sector information is filled in either way.
uint32_t cdrom_debug_copy_last_sector(uint32_t position, uint32_t length, uint8_t* destination,
                                      CdromLastSectorInfo* info) {
  const int32_t kept_size = s_cd.last_sector_size < 0 ? 0 : (s_cd.last_sector_size > kSlotBytes ? kSlotBytes
                                                                                                   : s_cd.last_sector_size);
  const uint32_t kept = (uint32_t)kept_size;
  uint32_t n = 0;
  if (destination && position < kept) {
    // Subtracting after the check above cannot underflow, whereas position + length could wrap.
    // With 2048 bytes kept, position 2000 and length 100, 48 bytes are copied.
    n = kept - position < length ? kept - position : length;
    std::memcpy(destination, s_cd.last_sector_buffer + position, n);
  }
  if (info) {
    const Slot& slot = s_cd.ring[s_cd.ring_read & 7];
    info->slot_has_unread = slot_has_unread(slot) ? 1 : 0;
    info->slot_pos = slot.pos;
    info->slot_size = slot.size;
    info->lba = s_cd.last_sector_lba;
    // The size as recorded, without the limits applied to the copy, so it can differ from the
    // number of bytes available.
    info->size = s_cd.last_sector_size;
    info->frame = s_cd.last_sector_frame;
    info->mode = s_cd.last_sector_mode;
    info->have_raw = s_cd.last_sector_have_raw;
  }
  return n;
}

uint32_t cdrom_get_bursts(CdromBurstRecord* records, uint32_t max) {
  if (!records) return 0;
  uint64_t n = max < (uint32_t)CDROM_BURST_RECORDS ? max : (uint32_t)CDROM_BURST_RECORDS;
  if (n > s_diag.burst_total) n = s_diag.burst_total;
  // Newest first: with a total of 5, the entries come from slots 4, 3, 2 and so on, modulo the
  // capacity.
  for (uint64_t i = 0; i < n; i++) records[i] = s_diag.bursts[(s_diag.burst_total - 1 - i) % CDROM_BURST_RECORDS];
  return (uint32_t)n;
}

uint64_t cdrom_get_burst_total(void) { return s_diag.burst_total; }
uint64_t cdrom_timing_total(void) { return s_diag.timing.count; }

int cdrom_timing_record(uint64_t sequence, CdromTimingRecord* out) {
  const uint64_t total = s_diag.timing.count;
  // The record must exist and must not have been overwritten. The order of the tests matters, as
  // the subtraction is meaningful only when sequence is below total. On failure out is left
  // untouched.
  if (!out || sequence >= total || total - sequence > CDROM_TIMING_RECORDS) return 0;
  *out = s_diag.timing.records[sequence % CDROM_TIMING_RECORDS];
  return 1;
}

}  // extern "C"

// CD-ROM read stream: the first-sector delay and the per-sector period at
// single and double speed with the speed divisor and instant budget, the
// wait for a slow consumer, the eight-slot sector ring, data-ready INT1s,
// DMA channel 3, and the scheduler entry points cdrom_advance and
// cdrom_cycles_to_irq through which every timed answer of the drive runs.
//
// [SECTION] Stream control
// [SECTION] Reading one sector
// [SECTION] Scheduler
// [SECTION] DMA channel 3, speed and queries
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/cdrom/cdrom_internal.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/spu.h"

namespace cdrom {

namespace {

// An environment switch that is on when set and not starting with '0'; read once.
bool env_switch(int* cache, const char* name) {
  if (*cache < 0) {
    const char* v = std::getenv(name);
    *cache = (v && v[0] && v[0] != '0') ? 1 : 0;
  }
  return *cache == 1;
}

bool accelerable() { return !xa_active() && !(s_cd.mode_reg & (kModeXaAdpcm | kModeXaFilter)); }

// The real delay, shortened by an active warm route, the divisor or the
// instant budget for data reads; never below 500 cycles.
int32_t stream_delay(int32_t real) {
  int32_t v = real;
  if (accelerable()) {
    const int32_t route_rate = warm_route_rate();
    if (route_rate > 0)
      v = (int32_t)(kFrameCycles / (uint32_t)route_rate);
    else if (s_cd.disc_speed_divisor != 0)
      v = real / s_cd.disc_speed_divisor;
    else
      v = (int32_t)(kFrameCycles / (uint32_t)s_keep.instant_max_per_frame);
  }
  return v > kMinDelay ? v : kMinDelay;
}

int32_t real_period() { return (s_cd.mode_reg & kModeDoubleSpeed) ? kSectorDouble : kSectorSingle; }

}  // namespace

bool xa_active() { return cdrom_xa_stream_active() != 0; }
bool slot_has_unread(const Slot& slot) { return slot.size >= 1 && slot.pos < slot.size; }
int32_t next_read_lba() { return msf_to_lba(s_cd.read_min, s_cd.read_sec, s_cd.read_sect); }

// ---- [SECTION] Stream control -----------------------------------------------------

void stop_read_stream() {
  s_cd.reading = 0;
  s_cd.read_cmd = 0;
  s_cd.read_delay = 0;
  s_cd.sector_deadline = 0;
  s_cd.pending_dataready = 0;
  s_cd.pending_dataready_stat = 0;
  s_cd.pending_present_due = 0;
}

void stop_cdda() {
  cdrom_audio_cdda_stop();
  audio().cdda_data_end_pending = 0;
  s_cd.stat_reg &= 0x7F;
}

void reset_xa_stream() { cdrom_audio_xa_reset_stream(); }

void start_read_stream(uint8_t command) {
  stop_cdda();
  for (Slot& slot : s_cd.ring) slot.size = slot.pos = 0;
  s_cd.request_reg &= 0x7F;
  s_cd.ring_read = s_cd.ring_write = 0;
  s_cd.pending_dataready = 0;
  s_cd.pending_dataready_stat = 0;
  s_cd.pending_present_due = 0;
  if (s_cd.mode_reg & kModeXaAdpcm) {
    reset_xa_stream();
    spu_cd_audio_reset();
  }
  s_cd.setloc_pending = 0;
  s_cd.read_min = s_cd.seek_min;
  s_cd.read_sec = s_cd.seek_sec;
  s_cd.read_sect = s_cd.seek_sect;
  s_cd.read_cmd = command;
  const int32_t first =
      stream_delay((s_cd.mode_reg & kModeDoubleSpeed) ? kFirstSectorDouble : kFirstSectorSingle);
  s_cd.read_delay = first;
  s_cd.sector_deadline = now() + (uint64_t)first;
  s_cd.reading = 1;
  s_cd.stat_reg |= 0x20;
  event_aux(9, 18, (uint32_t)first);
  timing_event(kTimingReadStart, (uint64_t)first);
  if (env_switch(&s_keep.bisect_switch, "PSX_RB_CD_BISECT")) {
    const uint64_t t = now();
    const int32_t present = s_cd.irq_present_due > t ? (int32_t)(s_cd.irq_present_due - t) : 0;
    std::fprintf(stderr,
                 "tarvel: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                 "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                 (unsigned long long)t, interrupts_get_cycles_since_vblank(), first, s_cd.mode_reg,
                 s_cd.disc_speed_divisor, command, s_cd.setloc_lba, s_cd.seek_min, s_cd.seek_sec, s_cd.seek_sect,
                 s_cd.irq_flag, present);
  }
}

// ---- [SECTION] Reading one sector -----------------------------------------------

namespace {

// The sector as read, placed so that its header (offset 12) and user data
// (offset 24) start on 16-byte boundaries for the copies into the ring.
alignas(16) uint8_t s_raw_storage[kRawBytes + 4];
uint8_t* const s_raw = s_raw_storage + 4;
alignas(16) uint8_t s_user[kUserBytes];  // its user data when no raw form could be read

// Reads the sector at the read position; returns whether it went into the ring.
bool read_sector_at(int32_t minutes, int32_t seconds, int32_t frames) {
  const int32_t lba = msf_to_lba(minutes, seconds, frames);
  bool have_raw = false;
  const uint8_t* user = s_user;
  if (s_keep.iso && lba >= 0 && iso_read_raw_sector(s_keep.iso, lba, s_raw, kRawBytes)) {
    have_raw = true;
    user = s_raw + 24;
  } else if (!s_keep.iso || lba < 0 || !iso_read_sector(s_keep.iso, lba, s_user)) {
    std::memset(s_user, 0, sizeof s_user);
  }
  const uint8_t header_mode = have_raw ? s_raw[15] : 0;
  const bool mode2 = have_raw && header_mode == 2;
  const uint8_t submode = mode2 ? s_raw[18] : 0;
  const uint8_t* raw = have_raw ? s_raw : nullptr;
  const bool decoded =
      cdrom_audio_xa_decision(raw, s_cd.mode_reg, s_cd.cd_muted, s_cd.filter_file, s_cd.filter_channel) ==
      CDROM_XA_DECODE;
  if (decoded) cdrom_audio_xa_play(s_raw, lba);
  const bool filtered_audio = (s_cd.mode_reg & kModeXaFilter) && mode2 && (submode & 0x44) == 0x44;
  const bool delivered = !decoded && !filtered_audio;

  if (delivered) {
    const uint32_t index = (s_cd.ring_write + 1) & 7;
    Slot& slot = s_cd.ring[index];
    if (slot_has_unread(slot)) s_cd.counters.ring_dropped++;
    int32_t size;
    if (!(s_cd.mode_reg & kModeRawSize)) {
      std::memcpy(slot.data, user, kUserBytes);
      size = kUserBytes;
    } else if (have_raw) {
      std::memcpy(slot.data, s_raw + 12, kSlotBytes);
      size = kSlotBytes;
    } else {
      slot.data[0] = plain_to_bcd(minutes);
      slot.data[1] = plain_to_bcd(seconds);
      slot.data[2] = plain_to_bcd(frames);
      slot.data[3] = 0x02;
      std::memset(slot.data + 4, 0, 8);
      std::memcpy(slot.data + 12, user, kUserBytes);
      size = 12 + kUserBytes;
    }
    std::memset(slot.data + size, 0, (size_t)(kSlotBytes - size));
    slot.size = size;
    slot.pos = 0;
    s_cd.ring_write = index;
    std::memcpy(s_cd.last_sector_buffer, slot.data, kSlotBytes);
    s_cd.last_sector_size = size;
    warm_route_sector_delivered();
  } else {
    std::memcpy(s_cd.last_sector_buffer, user, kUserBytes);
    std::memset(s_cd.last_sector_buffer + kUserBytes, 0, kSlotBytes - kUserBytes);
    s_cd.last_sector_size = kUserBytes;
  }
  s_cd.last_sector_lba = lba;
  s_cd.last_sector_frame = frame_count();
  s_cd.last_sector_mode = s_cd.mode_reg;
  s_cd.last_sector_have_raw = have_raw ? 1 : 0;
  s_cd.last_sector_raw_mode = header_mode;
  s_cd.last_sector_xa_file = mode2 ? s_raw[16] : 0;
  s_cd.last_sector_xa_channel = mode2 ? s_raw[17] : 0;
  s_cd.last_sector_xa_submode = submode;
  s_cd.last_sector_xa_coding = mode2 ? s_raw[19] : 0;
  trace_cdrom(kTraceSector, (uint32_t)lba, delivered ? 1 : 0);
  sector_log(lba, delivered, decoded);
  // End of an XA file: its INT4 waits; with autopause the stream stops at
  // once (status bit 5 as it is).
  if (cdrom_audio_xa_end_of_file(raw, s_cd.mode_reg, s_cd.filter_file, s_cd.filter_channel)) stop_read_stream();
  return delivered;
}

void advance_read_position() {
  if (++s_cd.read_sect >= 75) {
    s_cd.read_sect = 0;
    if (++s_cd.read_sec >= 60) {
      s_cd.read_sec = 0;
      if (s_cd.read_min < kMaxReadMinutes) s_cd.read_min++;  // the last minute repeats
    }
  }
}

void raise_int1() {
  s_cd.ring_read = s_cd.ring_write;
  respond1(s_cd.stat_reg);
  set_irq(kInt1);
  present_cdrom_irq();
  s_cd.counters.dataready_fires++;
}

bool consumer_busy() {
  return s_cd.pending_dataready || (s_cd.irq_flag != 0 && !dma_cdrom_transfer_active());
}

// One due sector, its INT1 (raised, pended or skipped) and the next period.
void deliver_due_sector() {
  const bool dma_running = dma_cdrom_transfer_active() != 0;
  timing_event(kTimingSectorDue, now());
  const bool delivered = read_sector_at(s_cd.read_min, s_cd.read_sec, s_cd.read_sect);
  advance_read_position();
  uint32_t flags = delivered ? CDROM_TIMING_DELIVERED : 0;
  if (delivered && dma_running) flags |= CDROM_TIMING_DURING_DMA;
  if (s_cd.irq_flag != 0) {
    if (delivered) {
      s_cd.ring_read = s_cd.ring_write;
      if (!dma_running) {
        if (s_cd.pending_dataready) {
          s_cd.counters.int1_lost++;
          flags |= CDROM_TIMING_PENDED_LOST;
        }
        s_cd.pending_dataready = 1;
        s_cd.pending_dataready_stat = s_cd.stat_reg;
        s_cd.pending_dataready_slot = (int32_t)s_cd.ring_write;
        s_cd.counters.int1_pended++;
        flags |= CDROM_TIMING_PENDED;
      }
    }
  } else if (audio().xa_data_end_pending) {
    audio().xa_data_end_pending = 0;
    respond1(s_cd.stat_reg);
    set_irq(kInt4);
    present_cdrom_irq();
  } else if (delivered) {
    raise_int1();
  }
  timing_event(kTimingDelivered, flags);
  s_cd.accel_block_accum = 0;
  if (!s_cd.reading) return;  // autopause at an XA end of file
  const int32_t period = stream_delay(real_period());
  const int64_t sum = (int64_t)s_cd.read_delay + period;
  s_cd.read_delay = (sum == 0 || sum > INT32_MAX) ? period : (int32_t)sum;
  s_cd.sector_deadline = now() + (uint64_t)(s_cd.read_delay > 0 ? s_cd.read_delay : 0);
}

void advance_read_stream(uint32_t n) {
  if (warm_route_rate() > 0 && consumer_busy()) {
    warm_route_consumer_wait(n);
    return;
  }
  if (accelerable() && s_cd.disc_speed_divisor != 1 && consumer_busy() &&
      s_cd.accel_block_accum < real_period()) {
    const int64_t grown = (int64_t)s_cd.accel_block_accum + n;
    s_cd.accel_block_accum = grown > INT32_MAX ? INT32_MAX : (int32_t)grown;
    s_cd.counters.accel_waits++;
    s_cd.counters.accel_wait_cycles += n;
    return;
  }
  const int64_t left = (int64_t)s_cd.read_delay - n;
  s_cd.read_delay = left < INT32_MIN ? INT32_MIN : (int32_t)left;
  if (s_cd.read_delay > 0) return;
  deliver_due_sector();
}

// The audio module's view of the drive for CD-DA playback and the end INT4s.
void audio_answer(uint8_t irq, const uint8_t* bytes, int32_t count, void*) {
  respond(bytes, count);
  set_irq(irq);
  present_cdrom_irq();
}

CdromAudioDrive audio_drive() {
  CdromAudioDrive drive{};
  drive.reader = s_keep.iso;
  drive.mode_reg = s_cd.mode_reg;
  drive.muted = s_cd.cd_muted;
  drive.irq_flag = s_cd.irq_flag;
  drive.status = s_cd.stat_reg;
  drive.answer = audio_answer;
  return drive;
}

// Playback that ended clears the playing bit of the status byte.
void take_back(const CdromAudioDrive& drive) {
  if (!(drive.status & 0x80)) s_cd.stat_reg &= 0x7F;
}

uint32_t capped(uint64_t distance) { return distance > 0x7FFFFFFFu ? 0x7FFFFFFFu : (uint32_t)distance; }

// DMA past the end of the slot, or without a request: 0, and a starvation
// when a newer slot waits.
[[gnu::noinline, gnu::cold]] uint32_t dma_read_refused() {
  const Slot& newest = s_cd.ring[s_cd.ring_write & 7];
  if ((s_cd.request_reg & 0x80) && s_cd.ring_write != s_cd.ring_read && slot_has_unread(newest))
    s_cd.counters.ring_starved++;
  return 0;
}

[[gnu::noinline, gnu::cold]] void dma_trace_word(uint32_t position, uint32_t word) {
  if (env_switch(&s_keep.dma_trace_switch, "PSX_CD_DMA_TRACE")) trace_cdrom(kTraceDmaWord, position, word);
}

// No lid change, presentable flag, scheduled or queued answer, pended INT1
// or end INT4 waiting: only the read stream and CD-DA delays run.
inline bool drive_at_rest() {
  const CdromAudioState& a = audio();
  return !s_cd.lid_irq_pending && !s_cd.lid.open &&
         (!(s_cd.irq_flag & s_cd.irq_enable & 7) || s_cd.intc_request_latched) && !s_cd.pending.active &&
         !s_cd.queued.valid && !s_cd.pending_present_due && !a.cdda_data_end_pending && !a.xa_data_end_pending;
}

// Every timed step of the drive, in order, for an advance the drive is not
// at rest for; out of line so the common early return saves no registers.
[[gnu::noinline]] void advance_drive(uint32_t n) {
  present_lid_open_irq_if_ready();
  lid_close_if_due();
  present_cdrom_irq();
  process_pending();
  run_queued_if_clear();

  bool int1_allowed = false;
  if (s_cd.pending_present_due && now() >= s_cd.pending_present_due) {
    s_cd.pending_present_due = 0;
    int1_allowed = true;
  }
  if (int1_allowed && s_cd.pending_dataready && s_cd.irq_flag == 0) {
    s_cd.pending_dataready = 0;
    respond1(s_cd.pending_dataready_stat);
    s_cd.ring_read = (uint32_t)s_cd.pending_dataready_slot & 7;
    set_irq(kInt1);
    present_cdrom_irq();
    s_cd.counters.dataready_fires++;
  }

  if (s_cd.reading) advance_read_stream(n);
  if (audio().cdda_playing) {
    CdromAudioDrive drive = audio_drive();
    cdrom_audio_cdda_advance(&drive, n);
    take_back(drive);
  }
  if (audio().cdda_data_end_pending && s_cd.irq_flag == 0) {
    CdromAudioDrive drive = audio_drive();
    deliver_cdda_data_end(&drive);
  }
  if (audio().xa_data_end_pending && s_cd.irq_flag == 0) {
    CdromAudioDrive drive = audio_drive();
    deliver_xa_data_end(&drive);
  }

  present_lid_open_irq_if_ready();
  lid_close_if_due();
  present_cdrom_irq();
}

}  // namespace

}  // namespace cdrom

using namespace cdrom;

extern "C" {

// ---- [SECTION] Scheduler ----------------------------------------------------------

void cdrom_advance(uint32_t n) {
  // At rest, unless the read stream's next sector or a CD-DA sector falls
  // due in these cycles, the timed steps would only count the two delays down.
  CdromAudioState& a = audio();
  const bool quiet = drive_at_rest();
  if (quiet && (!s_cd.reading || s_cd.read_delay > (int64_t)n) && (!a.cdda_playing || a.cdda_delay > (int64_t)n)) {
    if (s_cd.reading) advance_read_stream(n);
    if (a.cdda_playing) a.cdda_delay -= (int32_t)n;
    return;
  }
  advance_drive(n);
}

uint32_t cdrom_cycles_to_irq(uint32_t mask) {
  if (!(mask & (1u << 2))) return 0xFFFFFFFFu;
  const uint64_t t = now();
  uint32_t best = 0xFFFFFFFFu;
  auto consider = [&best](uint32_t d) { best = d < best ? d : best; };
  if (s_cd.irq_flag & s_cd.irq_enable & 7)
    consider(s_cd.irq_present_due > t ? capped(s_cd.irq_present_due - t) : 0);
  if (s_cd.pending.active) {
    if (s_cd.pending.due > t)
      consider(capped(s_cd.pending.due - t));
    else if (s_cd.irq_flag == 0)
      consider(0);
  }
  if (s_cd.pending_present_due) consider(s_cd.pending_present_due > t ? capped(s_cd.pending_present_due - t) : 0);
  if (s_cd.reading && s_cd.read_delay > 0 && !(warm_route_rate() > 0 && consumer_busy()))
    consider(capped((uint64_t)s_cd.read_delay));
  return best;
}

uint32_t cdrom_cycles_to_step_event(void) {
  if (!drive_at_rest()) return cdrom_cycles_to_irq(0xFFFFFFFFu);
  // At rest only the two delays run; a presented interrupt waits for the
  // guest's acknowledge, a register write the bus brings the drive up to.
  uint32_t best = 0xFFFFFFFFu;
  auto consider = [&best](int64_t d) { best = d <= 0 ? 0 : (d < best ? (uint32_t)d : best); };
  if (s_cd.reading) {
    // A stream waiting for its consumer counts each service step of the wait
    // (the warm route's and the accelerated drive's wait statistics): stepped
    // cycle by cycle, as ever.
    if (consumer_busy() && (warm_route_rate() > 0 || (accelerable() && s_cd.disc_speed_divisor != 1))) return 0;
    consider(s_cd.read_delay);
  }
  if (audio().cdda_playing) consider(audio().cdda_delay);
  return best;
}

void cdrom_tick(void) { cdrom_advance(33868); }

// ---- [SECTION] DMA channel 3, speed and queries -------------------------------------

int cdrom_dma_ready(void) {
  const Slot& slot = s_cd.ring[s_cd.ring_read & 7];
  return (s_cd.request_reg & 0x80) && slot.size - slot.pos >= 4 ? 1 : 0;
}

// Called once per word by DMA channel 3: the refusals and the trace switch
// stay out of line so the common path is a few loads and one store.
uint32_t cdrom_dma_read(void) {
  Slot& slot = s_cd.ring[s_cd.ring_read & 7];
  const int32_t pos = slot.pos;
  if (__builtin_expect(!(s_cd.request_reg & 0x80) || slot.size - pos < 4, 0)) return dma_read_refused();
  uint32_t word;
  std::memcpy(&word, slot.data + pos, 4);  // little-endian host, as the guest
  slot.pos = pos + 4;
  if (__builtin_expect(s_keep.dma_trace_switch != 0, 0)) dma_trace_word((uint32_t)slot.pos, word);
  return word;
}

uint32_t cdrom_dma_sector_word_count(void) {
  const Slot& slot = s_cd.ring[s_cd.ring_read & 7];
  const int32_t size = slot.size ? slot.size : ((s_cd.mode_reg & kModeRawSize) ? kSlotBytes : kUserBytes);
  return (uint32_t)(size + 3) / 4;
}

void cdrom_set_game_speed(int32_t divisor) { s_keep.game_divisor = divisor; }
void cdrom_notify_game_started(void) { s_cd.disc_speed_divisor = s_keep.game_divisor; }
void cdrom_set_speed(int32_t divisor) { s_cd.disc_speed_divisor = divisor; }

void cdrom_set_instant_rate(int32_t sectors_per_frame) {
  s_keep.instant_max_per_frame = sectors_per_frame < 1 ? 1 : (sectors_per_frame > 4096 ? 4096 : sectors_per_frame);
}
int32_t cdrom_get_instant_rate(void) { return s_keep.instant_max_per_frame; }

int32_t cdrom_get_setloc_lba(void) { return s_cd.setloc_lba; }
int32_t cdrom_get_delivered_lba(void) { return s_cd.last_sector_lba; }
int cdrom_data_read_active(void) { return s_cd.reading && !xa_active() ? 1 : 0; }
int cdrom_fmv_stream_pending(void) { return xa_active() || (s_cd.reading && (s_cd.mode_reg & 0x68)) ? 1 : 0; }
int cdrom_load_in_progress(void) {
  if (xa_active()) return 0;
  return s_cd.reading || recent_burst() ? 1 : 0;
}
uint64_t cdrom_get_dataready_fires(void) { return s_cd.counters.dataready_fires; }

}  // extern "C"

// CD-ROM controller: the register window, the command set with its first and
// second responses, the interrupt flag and its presentation on line 2, the
// lid and the drive's life cycle. The memory bus calls cdrom_read/cdrom_write;
// the read stream and the scheduler entry points are in cdrom_stream.cpp.
//
// [SECTION] State and outside calls
// [SECTION] Interrupt flag
// [SECTION] Commands
// [SECTION] Register window
// [SECTION] Lid, life cycle and installation
#include <cstring>

#include "psx-runtime/cdrom/cdrom_internal.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/spu.h"

namespace cdrom {

// ---- [SECTION] State and outside calls ----------------------------------------

State s_cd;
// cdrom_init replaces s_cd but leaves this alone, which is how the image, the disc letters, the
// volume matrices and the hooks outlive a reset. cdrom_shutdown rebuilds it from the same literal
// values, so both initialisers have to change together.
Kept s_keep = {nullptr, {'S', 'C', 'E', 'A'}, {0x80, 0, 0, 0x80}, {0x80, 0, 0, 0x80}, 1, 32, {}, -1, -1};

uint32_t frame_count() { return s_keep.outside.frame_count ? s_keep.outside.frame_count() : 0; }
void event_aux(uint16_t kind, uint8_t sub, uint32_t value) {
  if (s_keep.outside.event_ring_record_aux) s_keep.outside.event_ring_record_aux(kind, sub, value);
}

namespace {

bool has_image() { return s_keep.iso != nullptr; }
bool bad_disc() { return !has_image() || s_cd.lid.open; }
// Yields exactly one of two bits: 0x02 for an image behind a closed lid, 0x10 otherwise.
uint8_t disc_status_bit() { return has_image() && !s_cd.lid.open ? 0x02 : 0x10; }

}  // namespace

// ---- [SECTION] Interrupt flag ---------------------------------------------------

void respond(const uint8_t* bytes, int count) {
  // Bytes beyond the FIFO size are cut off. Resetting the read index below also discards whatever
  // the guest had not yet read of the previous answer.
  if (count > kFifoBytes) count = kFifoBytes;
  std::memcpy(s_cd.response_fifo, bytes, (size_t)count);
  s_cd.response_count = count;
  s_cd.response_read = 0;
}

void respond1(uint8_t status) { respond(&status, 1); }

// The answer bytes are in place; the whole flag byte is replaced.
void set_irq(uint8_t kind) {
  // The addition is done unsigned because overflow of a signed integer is undefined in C++.
  s_cd.irq_generation = (int32_t)((uint32_t)s_cd.irq_generation + 1);  // a counter: wraps
  s_cd.irq_flag = kind;
  // A new flag needs its own request on the line. With the latch still set from the previous flag,
  // present_cdrom_irq would return early and the guest would get no interrupt.
  s_cd.intc_request_latched = 0;
  s_cd.irq_present_due = now() + kPresentDelay;
  trace_cdrom(kTraceIrqSet, kind, s_cd.irq_generation);
  if (kind == kInt1) timing_event(kTimingInt1Set, now());
  event_aux(10, 19, kind);
}

void present_cdrom_irq() {
  if (s_cd.irq_present_due != 0 && now() < s_cd.irq_present_due) return;
  // A masked flag returns here with the latch still clear, so a later call can raise the line once
  // the guest has enabled that bit.
  if (!(s_cd.irq_flag & s_cd.irq_enable & 7) || s_cd.intc_request_latched) return;
  psx_irq_raise(2, s_cd.irq_flag);
  s_cd.intc_request_latched = 1;
  s_cd.intc_latched_generation = (uint32_t)s_cd.irq_generation;
  trace_cdrom(kTraceIrqPresent, s_cd.irq_flag, s_cd.intc_latched_generation);
  if (s_cd.irq_flag == kInt1) timing_event(kTimingLineRaised, now());
  if (s_keep.outside.event_ring_record) s_keep.outside.event_ring_record(3, 2);
}

namespace {

void answer(uint8_t kind, const uint8_t* bytes, int count) {
  respond(bytes, count);
  set_irq(kind);
}
void answer1(uint8_t kind, uint8_t status) { answer(kind, &status, 1); }

// There is a single slot for a second response, and scheduling again overwrites it.
// process_pending delivers it at the first call where the due cycle has come and the interrupt
// flag is clear.
void schedule(uint8_t command, int64_t delay) {
  if (delay < 0) delay = 0;
  s_cd.pending.cmd = command;
  s_cd.pending.active = 1;
  s_cd.pending.armed = 1;
  s_cd.pending.due = now() + (uint64_t)delay;
}

void stop_all_audio_and_reads() {
  stop_read_stream();
  stop_cdda();
  reset_xa_stream();
  spu_cd_audio_reset();
}

// The position as an answer: +150, minutes, seconds, frames in BCD.
void encode_msf(int32_t lba, uint8_t* out) {
  // Anything before -150 would produce negative digits, so it is reported as 00:00:00. For
  // example, LBA 16 becomes 166, which gives 0 minutes, 2 seconds and 16 frames, stored as 0x00,
  // 0x02, 0x16.
  if (lba < -150) lba = -150;
  const int32_t x = lba + 150;
  out[0] = plain_to_bcd(x / 4500);
  out[1] = plain_to_bcd((x % 4500) / 75);
  out[2] = plain_to_bcd(x % 75);
}

}  // namespace

// Delays that scale with the disc speed: the divisor, or the instant budget.
int32_t scaled_delay(int32_t cycles) {
  const int32_t d = s_cd.disc_speed_divisor;
  // A divisor of 2 turns 30000 cycles into 15000. A divisor of 0 ignores the argument and spreads
  // the sector budget over one frame, so instant_max_per_frame must not be 0 in that mode.
  const int32_t v = d != 0 ? cycles / d : (int32_t)(kFrameCycles / (uint32_t)s_keep.instant_max_per_frame);
  return v > kMinDelay ? v : kMinDelay;
}

// ---- [SECTION] Commands ---------------------------------------------------------

namespace {

// A copy of the parameter FIFO taken before the handler runs. Only the first n bytes belong to the
// command, the rest are leftovers, so handlers check n before they read p.
struct Params {
  uint8_t p[kFifoBytes];
  int n;
};

// The error bit is set in the answered byte only; stat_reg keeps its value, so the next command
// does not report the error again.
void cmd_unknown(uint8_t, const Params&) { answer1(kInt5, s_cd.stat_reg | 1); }

void cmd_getstat(uint8_t, const Params&) {
  s_cd.stat_reg |= disc_status_bit();
  // The answer goes out before the lid bit is cleared below. After the lid has closed, the first
  // Getstat therefore still shows 0x10 and the next one does not. Without an image,
  // disc_status_bit sets the bit again on each call.
  answer1(kInt3, s_cd.stat_reg);
  if (!s_cd.lid.open && s_cd.lid.shell_latch) {
    s_cd.lid.shell_latch = 0;
    s_cd.stat_reg &= (uint8_t)~0x10;
  }
}

void cmd_setloc(uint8_t, const Params& a) {
  if (a.n >= 3) {
    // The distance is measured from the last sector read or, before any was read, from the
    // previous target. It has to be taken before setloc_lba is overwritten.
    const int32_t reference = s_cd.last_sector_lba >= 0 ? s_cd.last_sector_lba : s_cd.setloc_lba;
    s_cd.seek_min = (uint8_t)bcd_to_plain(a.p[0]);
    s_cd.seek_sec = (uint8_t)bcd_to_plain(a.p[1]);
    s_cd.seek_sect = (uint8_t)bcd_to_plain(a.p[2]);
    s_cd.setloc_lba = msf_to_lba(s_cd.seek_min, s_cd.seek_sec, s_cd.seek_sect);
    s_cd.setloc_pending = 1;
    const int32_t distance = s_cd.setloc_lba - reference;
    // Decides which of two delays cmd_seek uses. From sector 1000, a target of 1016 still counts
    // as near and 1017 as far.
    s_cd.setloc_seek_far = (distance > 16 || distance < -16) ? 1 : 0;
    warm_route_setloc(s_cd.setloc_lba);
  }
  answer1(kInt3, s_cd.stat_reg);
}

void cmd_play(uint8_t, const Params& a) {
  if (bad_disc()) return answer1(kInt5, s_cd.stat_reg | 1);
  const int count = iso_track_count(s_keep.iso);
  int32_t track = a.n >= 1 ? bcd_to_plain(a.p[0]) : 0;
  // No parameter, or track 0, means play from the Setloc position; otherwise playback begins at
  // the start of the given track.
  const bool from_position = a.n == 0 || a.p[0] == 0 || track == 0;
  int32_t position = 0;
  bool stop_case = false;
  if (from_position) {
    position = s_cd.setloc_lba;
    // setloc_lba is -1 until a first Setloc, so the position is worked out from the seek fields
    // instead, with 0 as the lowest result.
    if (position < 0) {
      position = msf_to_lba(s_cd.seek_min, s_cd.seek_sec, s_cd.seek_sect);
      if (position < 0) position = 0;
    }
    track = 0;
    // The last track whose pregap begins at or before the position wins, which relies on tracks
    // lying in ascending order. A position inside a pregap counts as the track that follows it.
    for (int t = 1; t <= count; t++)
      if ((int64_t)iso_track_pregap_lba(s_keep.iso, t) <= position) track = t;
    if (track == 0) stop_case = true;
  } else if (track <= count) {
    position = (int32_t)iso_track_start_lba(s_keep.iso, track);
  }
  if (!stop_case) {
    // The range check comes first, so a track number above the count is not looked up and ends in
    // the INT5 answer below, as a data track asked for by number does.
    const bool audio = track <= count && iso_track_is_audio(s_keep.iso, track);
    if (audio) {
      stop_read_stream();
      spu_cd_audio_reset();
      cdrom_audio_cdda_play(track, position);
    } else if (!from_position) {
      const uint8_t bytes[2] = {(uint8_t)(s_cd.stat_reg | 1), 0x10};
      return answer(kInt5, bytes, 2);
    } else {
      // A data track reached by position is not an error: the read stream is stopped and the
      // command still gets its INT3.
      stop_case = true;
    }
  }
  if (stop_case) {
    stop_read_stream();
    audio().cdda_data_end_pending = 0;
  }
  // The mask drops 0x02 and the top three bits, then 0x82 is set. A status of 0x22 while reading
  // becomes 0x82.
  s_cd.stat_reg = (uint8_t)((s_cd.stat_reg & 0x1D) | 0x82);
  answer1(kInt3, s_cd.stat_reg);
}

void cmd_read(uint8_t command, const Params&) {
  if (bad_disc()) return answer1(kInt5, s_cd.stat_reg | 1);
  // A repeated read command keeps the running stream when there is no new target, or when the
  // target is the very sector that comes next. Any other target restarts the stream.
  if (s_cd.reading && (s_cd.setloc_pending != 1 || next_read_lba() == s_cd.setloc_lba)) {
    s_cd.setloc_pending = 0;
  } else {
    start_read_stream(command);
  }
  answer1(kInt3, s_cd.stat_reg);
}

void cmd_motor_on(uint8_t command, const Params&) {
  // With 0x02 already set the command is refused with INT5 and a second byte of 0x20, and no
  // second response is scheduled.
  if (s_cd.stat_reg & 0x02) {
    const uint8_t bytes[2] = {(uint8_t)(s_cd.stat_reg | 1), 0x20};
    return answer(kInt5, bytes, 2);
  }
  answer1(kInt3, s_cd.stat_reg);
  // While XA audio is active the delay stays at 30000 cycles whatever the disc speed divisor is.
  const int32_t delay = xa_active() ? 30000 : scaled_delay(30000);
  schedule(command, delay);
  timing_event(kTimingMotor, (uint64_t)delay);
}

void cmd_stop(uint8_t command, const Params&) {
  stop_all_audio_and_reads();
  // Only the top three bits go here. The first answer can still show 0x02, which second_response
  // removes for the INT2.
  s_cd.stat_reg &= 0x1F;
  answer1(kInt3, s_cd.stat_reg);
  const int32_t delay = scaled_delay(30000);
  schedule(command, delay);
  timing_event(kTimingStop, (uint64_t)delay);
}

// The delay grows with the head position: computed in 64 bits, since
// L x 42,596 passes 2^31 from about LBA 50,000 on.
void cmd_pause(uint8_t command, const Params&) {
  int64_t delay = 5000;
  bool positioned = false;
  int64_t lba = 0;
  // The position is sampled before stop_all_audio_and_reads below, because the choice depends on
  // the stream that this call stops.
  if (s_cd.reading) {
    lba = next_read_lba();
    positioned = true;
  } else if (s_cd.stat_reg & 0xA0) {
    lba = s_cd.last_sector_lba;
    positioned = true;
  }
  if (positioned) {
    if (lba < 0) lba = 0;
    // At LBA 45000 this gives 425960 + 1124584 = 1550544 cycles at double speed, and 3101088 at
    // single speed. A position of -1, when no sector has been read, counts as 0.
    delay = lba * 42596 / 4500 + 1124584;
    if (!(s_cd.mode_reg & kModeDoubleSpeed)) delay *= 2;
  }
  stop_all_audio_and_reads();
  s_cd.stat_reg &= 0x5F;
  answer1(kInt3, s_cd.stat_reg);
  schedule(command, delay);
  timing_event(kTimingPause, (uint64_t)delay);
}

void cmd_init(uint8_t command, const Params&) {
  stop_read_stream();
  stop_cdda();
  spu_cd_audio_reset();
  reset_xa_stream();
  // The status is replaced, not masked, so the error, read, seek and play bits all disappear at
  // once.
  s_cd.stat_reg = bad_disc() ? 0x10 : 0x02;
  answer1(kInt3, s_cd.stat_reg);
  schedule(command, 131072);
}

void cmd_mute(uint8_t, const Params&) {
  s_cd.cd_muted = 1;
  answer1(kInt3, s_cd.stat_reg);
}

void cmd_demute(uint8_t, const Params&) {
  s_cd.cd_muted = 0;
  answer1(kInt3, s_cd.stat_reg);
}

void cmd_setfilter(uint8_t, const Params& a) {
  if (a.n >= 2) {
    s_cd.filter_file = a.p[0];
    s_cd.filter_channel = a.p[1];
    reset_xa_stream();
  }
  answer1(kInt3, s_cd.stat_reg);
}

void cmd_setmode(uint8_t, const Params& a) {
  if (a.n >= 1) {
    s_cd.mode_reg = a.p[0];
    // Only switching XA off resets the audio path. A mode write that keeps the bit set leaves a
    // playing XA stream undisturbed.
    if (!(a.p[0] & kModeXaAdpcm)) {
      reset_xa_stream();
      spu_cd_audio_reset();
    }
  }
  answer1(kInt3, s_cd.stat_reg);
}

void cmd_getparam(uint8_t, const Params&) {
  const uint8_t bytes[5] = {s_cd.stat_reg, s_cd.mode_reg, 0, s_cd.filter_file, s_cd.filter_channel};
  answer(kInt3, bytes, 5);
}

void cmd_getloc_l(uint8_t, const Params&) {
  // Before the first sector has been read there is no header to report, so the next position to be
  // read stands in.
  const int32_t lba = s_cd.last_sector_lba >= 0 ? s_cd.last_sector_lba : next_read_lba();
  uint8_t bytes[8];
  encode_msf(lba, bytes);
  // Without a raw header the sector is reported as mode 2.
  bytes[3] = s_cd.last_sector_have_raw ? s_cd.last_sector_raw_mode : 2;
  bytes[4] = s_cd.last_sector_xa_file;
  bytes[5] = s_cd.last_sector_xa_channel;
  bytes[6] = s_cd.last_sector_xa_submode;
  bytes[7] = s_cd.last_sector_xa_coding;
  answer(kInt3, bytes, 8);
}

void cmd_getloc_p(uint8_t, const Params&) {
  // The track and its start are looked up only during CD-DA playback. Otherwise the answer names
  // track 1 with a start of 0, so the relative time equals the LBA without the 150 frames that
  // encode_msf adds.
  int32_t track = 1, start = 0, lba;
  if (audio().cdda_playing) {
    track = audio().cdda_track;
    start = (int32_t)iso_track_start_lba(s_keep.iso, track);
    lba = audio().cdda_lba;
  } else if (s_cd.reading) {
    lba = next_read_lba();
  } else {
    lba = s_cd.last_sector_lba >= 0 ? s_cd.last_sector_lba : s_cd.setloc_lba;
  }
  int32_t relative = lba - start;
  // Inside a pregap the head is before the track start, and the relative time is held at zero.
  // With a start of 10000 and an LBA of 10500, the relative time is 00:06:50 and the absolute time
  // 02:22:00.
  if (relative < 0) relative = 0;
  uint8_t bytes[8];
  bytes[0] = plain_to_bcd(track);
  bytes[1] = 1;
  bytes[2] = plain_to_bcd(relative / 4500);
  bytes[3] = plain_to_bcd((relative % 4500) / 75);
  bytes[4] = plain_to_bcd(relative % 75);
  encode_msf(lba, bytes + 5);
  answer(kInt3, bytes, 8);
}

void cmd_get_tn(uint8_t, const Params&) {
  int count = iso_track_count(s_keep.iso);
  if (count < 1) count = 1;
  const uint8_t bytes[3] = {s_cd.stat_reg, 1, plain_to_bcd(count)};
  answer(kInt3, bytes, 3);
}

void cmd_get_td(uint8_t, const Params& a) {
  if (bad_disc()) {
    const uint8_t bytes[2] = {(uint8_t)(s_cd.stat_reg | 1), 0x80};
    return answer(kInt5, bytes, 2);
  }
  const uint8_t p = a.n >= 1 ? a.p[0] : 0;
  const int32_t track = bcd_to_plain(p);
  // Track 0, a missing parameter and 0xAA ask for the end of the disc, answered from the sector
  // count.
  const int32_t lba = (p == 0xAA || track == 0) ? (int32_t)iso_sector_count(s_keep.iso)
                                                : (int32_t)iso_track_start_lba(s_keep.iso, track);
  uint8_t msf[3];
  encode_msf(lba, msf);
  // Only minutes and seconds are returned; the frame part is dropped.
  const uint8_t bytes[3] = {s_cd.stat_reg, msf[0], msf[1]};
  answer(kInt3, bytes, 3);
}

void cmd_seek(uint8_t command, const Params&) {
  if (bad_disc()) return answer1(kInt5, s_cd.stat_reg | 5);
  stop_read_stream();
  reset_xa_stream();
  spu_cd_audio_reset();
  stop_cdda();
  // The read position moves to the target at once. What takes time is the status, which shows 0x40
  // until second_response changes it to 0x20.
  s_cd.read_min = s_cd.seek_min;
  s_cd.read_sec = s_cd.seek_sec;
  s_cd.read_sect = s_cd.seek_sect;
  s_cd.stat_reg = (uint8_t)((s_cd.stat_reg & 0x3F) | 0x40);
  answer1(kInt3, s_cd.stat_reg);
  // A far seek costs 1806336 cycles at divisor 1 and 903168 at divisor 2; a near one starts from
  // 2048 and is raised to kMinDelay if it falls below it.
  const int32_t delay = scaled_delay(s_cd.setloc_seek_far ? 1806336 : 2048);
  schedule(command, delay);
  timing_event(kTimingSeek, (uint64_t)delay);
}

void cmd_test(uint8_t, const Params& a) {
  if (a.n >= 1 && a.p[0] == 0x20) {
    static const uint8_t version[4] = {0x94, 0x09, 0x19, 0xC0};
    return answer(kInt3, version, 4);
  }
  answer1(kInt3, s_cd.stat_reg);
}

void cmd_get_id(uint8_t command, const Params&) {
  answer1(kInt3, s_cd.stat_reg);
  // About one millisecond at the console's 33.8688 MHz clock.
  schedule(command, 33868);
}

void cmd_read_toc(uint8_t command, const Params&) {
  answer1(kInt3, s_cd.stat_reg);
  // About 0.89 seconds of guest time. Another command issued in the meantime cancels the INT2.
  schedule(command, 30000000);
}

using CommandFn = void (*)(uint8_t command, const Params& params);

// Command bytes 0x00..0x1F; 0x20 and above are not handled either.
constexpr CommandFn kCommands[32] = {
    /* 0x00 */ cmd_unknown,   cmd_getstat,  cmd_setloc,   cmd_play,
    /* 0x04 */ cmd_unknown,   cmd_unknown,  cmd_read,     cmd_motor_on,
    /* 0x08 */ cmd_stop,      cmd_pause,    cmd_init,     cmd_mute,
    /* 0x0C */ cmd_demute,    cmd_setfilter, cmd_setmode, cmd_getparam,
    /* 0x10 */ cmd_getloc_l,  cmd_getloc_p, cmd_unknown,  cmd_get_tn,
    /* 0x14 */ cmd_get_td,    cmd_seek,     cmd_seek,     cmd_unknown,
    /* 0x18 */ cmd_unknown,   cmd_test,     cmd_get_id,   cmd_read,
    /* 0x1C */ cmd_unknown,   cmd_unknown,  cmd_read_toc, cmd_unknown};

// Second responses of the scheduled commands.
void second_response(uint8_t command) {
  switch (command) {
    case 0x07:
      s_cd.stat_reg |= 0x02;
      break;
    case 0x08:
      s_cd.stat_reg &= 0x1D;
      break;
    case 0x09:
      s_cd.stat_reg &= 0xDF;
      break;
    case 0x15:
    case 0x16:
      // Seek done: 0x42 becomes 0x22. If another command cancels the seek, this point is not
      // reached and both Setloc flags below stay set.
      s_cd.stat_reg = (uint8_t)((s_cd.stat_reg & 0x9F) | 0x20);
      s_cd.setloc_seek_far = 0;
      s_cd.setloc_pending = 0;
      break;
    case 0x1A:
      // The disc is checked when the answer falls due, not when the command was issued, so a lid
      // opened in between turns the identification into an error.
      if (bad_disc()) {
        const uint8_t bytes[2] = {(uint8_t)(s_cd.stat_reg | 8), 0x80};
        return answer(kInt5, bytes, 2);
      } else {
        const uint8_t bytes[8] = {s_cd.stat_reg,      0x00,  0x20, 0x00, (uint8_t)s_keep.disc_scex[0],
                                  (uint8_t)s_keep.disc_scex[1], (uint8_t)s_keep.disc_scex[2],
                                  (uint8_t)s_keep.disc_scex[3]};
        return answer(kInt2, bytes, 8);
      }
    default:  // Init, ReadTOC
      break;
  }
  answer1(kInt2, s_cd.stat_reg);
}

void exec_command(uint8_t command) {
  trace_cdrom(kTraceCommand, command, (uint32_t)s_cd.param_count);
  event_aux(9, 17, command);
  // This has to happen before the handler runs, since the handler may schedule a second response
  // of its own in the same slot.
  if (s_cd.pending.active) {
    s_cd.pending.active = 0;  // a new command cancels the scheduled answer; armed stays
    trace_cdrom(kTraceCancel, s_cd.pending.cmd, 0);
  }
  Params params;
  params.n = s_cd.param_count < kFifoBytes ? s_cd.param_count : kFifoBytes;
  std::memcpy(params.p, s_cd.param_fifo, sizeof params.p);
  s_cd.response_count = 0;
  s_cd.response_read = 0;
  // Bytes of 0x20 and above are mapped to entry 0, which is cmd_unknown, so the table is not read
  // past its end.
  kCommands[command < 32 ? command : 0](command, params);
  s_cd.param_count = 0;
  if (s_cd.irq_flag && !(s_cd.irq_flag & s_cd.irq_enable & 7)) trace_cdrom(kTraceIrqMasked, s_cd.irq_flag, 0);
  present_cdrom_irq();
  // Logged after the handler, so the history shows the status, mode and positions that the command
  // left behind.
  command_log("ISSUE", command, params.p, params.n);
}

// Holds one command issued while an interrupt flag is still unacknowledged. A second one
// overwrites the first. Its parameters are moved out of the FIFO, so those of the next command
// start at index 0.
void queue_command(uint8_t command) {
  Queued& q = s_cd.queued;
  q.cmd = command;
  q.len = s_cd.param_count < kFifoBytes ? s_cd.param_count : kFifoBytes;
  std::memcpy(q.params, s_cd.param_fifo, sizeof q.params);
  q.valid = 1;
  s_cd.param_count = 0;
  trace_cdrom(kTraceCommand, command, 0x100u | (uint32_t)q.len);  // 0x100: queued
  command_log("QUEUE", command, q.params, q.len);
}

}  // namespace

void process_pending() {
  Pending& p = s_cd.pending;
  // An answer that is due still waits until the previous flag is acknowledged; otherwise it would
  // replace response bytes the guest may not have read.
  if (!p.active || now() < p.due || s_cd.irq_flag != 0) return;
  p.active = 0;
  p.due = 0;
  s_cd.response_count = 0;
  s_cd.response_read = 0;
  second_response(p.cmd);
  present_cdrom_irq();
  command_log("DONE", p.cmd, nullptr, 0);
}

void run_queued_if_clear() {
  Queued& q = s_cd.queued;
  if (!q.valid || s_cd.irq_flag != 0) return;
  const int len = q.len < kFifoBytes ? (q.len > 0 ? q.len : 0) : kFifoBytes;
  std::memcpy(s_cd.param_fifo, q.params, (size_t)len);
  s_cd.param_count = len;
  const uint8_t command = q.cmd;
  // The slot is emptied before the command runs, so the status register no longer shows it as
  // waiting and it cannot run twice.
  q = Queued{};
  exec_command(command);
}

// ---- [SECTION] Register window ------------------------------------------------

namespace {

void acknowledge(uint8_t value) {
  const bool had = (s_cd.irq_flag & 0x1F) != 0;
  // Writing a 1 clears that bit among the low five; the upper three are kept. With a flag of 3,
  // writing 0x1F leaves 0 and writing 1 leaves 2.
  s_cd.irq_flag = (uint8_t)(s_cd.irq_flag & (~value | 0xE0));
  // Only the step from set to fully clear releases the latch. A partial acknowledge keeps it, so
  // the same flag does not raise the line a second time.
  if (had && !(s_cd.irq_flag & 0x1F)) {
    s_cd.intc_request_latched = 0;
    // The lid error goes ahead of the other waiting answers. It sets the flag again, and then both
    // process_pending and run_queued_if_clear return without doing anything.
    present_lid_open_irq_if_ready();
  }
  if (value & 0x40) s_cd.param_count = 0;
  // The first acknowledge fixes the time for the held-back data interrupt; later ones find it
  // nonzero and do not push it further away.
  if (s_cd.pending_dataready && s_cd.pending_present_due == 0) s_cd.pending_present_due = now() + kPendedInt1Delay;
  // The second response of the old command comes before the queued one. If it is not due yet, the
  // queued command runs and cancels it.
  process_pending();
  run_queued_if_clear();
}

uint8_t read_data_byte() {
  Slot& slot = s_cd.ring[s_cd.ring_read & 7];
  // Data flows only while bit 0x80 of the request register is set. A drained slot returns 0, and
  // reading does not move on to the next slot here.
  if ((s_cd.request_reg & 0x80) && slot.pos < slot.size) return slot.data[slot.pos++];
  const Slot& newest = s_cd.ring[s_cd.ring_write & 7];
  if ((s_cd.request_reg & 0x80) && s_cd.ring_write != s_cd.ring_read && slot_has_unread(newest))
    s_cd.counters.ring_starved++;
  return 0;
}

}  // namespace

}  // namespace cdrom

using namespace cdrom;

extern "C" {

uint8_t cdrom_read(uint32_t address) {
  uint8_t value = 0;
  switch (address) {
    case 0x1F801800: {
      const Slot& slot = s_cd.ring[s_cd.ring_read & 7];
      value = (uint8_t)(s_cd.index_reg & 3);
      // The bits mirror the state: with index 0, no parameters and nothing else waiting, the
      // register reads 0x18.
      if (s_cd.param_count == 0) value |= 0x08;
      if (s_cd.param_count < kFifoBytes) value |= 0x10;
      if (s_cd.response_read < s_cd.response_count) value |= 0x20;
      if ((s_cd.request_reg & 0x80) && slot_has_unread(slot)) value |= 0x40;
      if (s_cd.queued.valid) value |= 0x80;
      break;
    }
    case 0x1F801801:
      // Each read takes one byte out of the answer; once it is used up the register returns 0.
      if (s_cd.response_read < s_cd.response_count && s_cd.response_read >= 0)
        value = s_cd.response_fifo[s_cd.response_read++ & (kFifoBytes - 1)];
      break;
    case 0x1F801802:
      value = read_data_byte();
      break;
    case 0x1F801803:
      // Index 1 and 3 return the flag with the top three bits forced to 1, index 0 and 2 the
      // enable mask.
      value = (s_cd.index_reg & 1) ? (uint8_t)(s_cd.irq_flag | 0xE0) : s_cd.irq_enable;
      break;
    default:
      return 0;
  }
  trace_cdrom(kTraceRegRead, address, value);
  return value;
}

void cdrom_write(uint32_t address, uint32_t value32) {
  const uint8_t value = (uint8_t)value32;
  const uint8_t bank = s_cd.index_reg & 3;
  if (address < 0x1F801800 || address > 0x1F801803) return;
  trace_cdrom(kTraceRegWrite, address, value);
  // The key is the register number plus four times the bank, except for the index register, which
  // is the same in each bank. A write to 0x1F801803 gives 7 in bank 1, an acknowledge, and 15 in
  // bank 3, the volume switch.
  switch (address - 0x1F801800 + 4 * (address == 0x1F801800 ? 0 : bank)) {
    case 0:  // index, any bank
      s_cd.index_reg = value & 3;
      break;
    case 1:  // command
      if (s_cd.irq_flag == 0)
        exec_command(value);
      else
        queue_command(value);
      break;
    case 2:  // parameter
      // A full FIFO ignores further bytes, so the earliest parameters are kept.
      if (s_cd.param_count < kFifoBytes) s_cd.param_fifo[s_cd.param_count++] = value;
      break;
    case 3:  // request
      s_cd.request_reg = value;
      // Dropping the request rewinds the current slot, so the guest can read the same sector again
      // from its first byte.
      if (!(value & 0x80)) s_cd.ring[s_cd.ring_read & 7].pos = 0;
      break;
    case 4 + 2:
      s_cd.irq_enable = value & 0x1F;
      break;
    case 4 + 3:
      acknowledge(value);
      break;
    case 8 + 2:
      // The four volume bytes are only collected here. The audio side keeps the old matrix until
      // bank 3 writes 0x20, which lets the guest change all four together.
      s_keep.cd_pending_vol[0] = value;  // left -> left
      break;
    case 8 + 3:
      s_keep.cd_pending_vol[1] = value;  // left -> right
      break;
    case 12 + 1:
      s_keep.cd_pending_vol[3] = value;  // right -> right
      break;
    case 12 + 2:
      s_keep.cd_pending_vol[2] = value;  // right -> left
      break;
    case 12 + 3:
      if (value & 0x20) {
        std::memcpy(s_keep.cd_decode_vol, s_keep.cd_pending_vol, 4);
        cdrom_audio_set_volume(s_keep.cd_decode_vol[0], s_keep.cd_decode_vol[1], s_keep.cd_decode_vol[2],
                               s_keep.cd_decode_vol[3]);
      }
      break;
    default:  // bank 1 and 2 of the command register
      break;
  }
}

// ---- [SECTION] Lid, life cycle and installation ---------------------------------

int cdrom_has_disc(void) { return s_keep.iso && !s_cd.lid.open ? 1 : 0; }

void cdrom_set_disc_scex(const char* letters) {
  // Exactly four bytes are copied, with no terminator needed. They appear in the next GetID answer
  // that finds a disc.
  if (letters) std::memcpy(s_keep.disc_scex, letters, 4);
}

void debug_force_cd_reinsert(void) {
  stop_read_stream();
  stop_cdda();
  reset_xa_stream();
  spu_cd_audio_reset();
  s_cd.stat_reg = 0x11;
  s_cd.lid.close_due = now() + kLidOpenCycles;
  s_cd.lid.open = 1;
  s_cd.lid.shell_latch = 1;
  // Keeps the lid error waiting if a flag is set right now; acknowledge then delivers it.
  // lid_close_if_due also holds the lid open until that has happened.
  s_cd.lid_irq_pending = 1;
  trace_cdrom(kTraceLid, 1, 0);
  present_lid_open_irq_if_ready();
}

void cdrom_init(const char* image_path) {
  s_cd = State{};
  s_cd.irq_enable = 0x1F;
  s_cd.setloc_lba = -1;
  s_cd.last_sector_lba = -1;
  // State{} must not be relied on here: a divisor of 0 would select the instant mode in
  // scaled_delay.
  s_cd.disc_speed_divisor = 1;
  // XA stopped, CD-DA stopped; the volume matrix in use survives the reset.
  cdrom_audio_init();
  cdrom_audio_set_trace(trace_audio_note);
  cdrom_audio_set_volume(s_keep.cd_decode_vol[0], s_keep.cd_decode_vol[1], s_keep.cd_decode_vol[2],
                         s_keep.cd_decode_vol[3]);
  spu_cd_audio_reset();
  diag_reset();
  warm_reset();
  // A null path keeps the image that is already open, so this also serves as a plain reset of the
  // drive.
  if (image_path) {
    iso_close(s_keep.iso);
    s_keep.iso = iso_open(image_path);
  }
  // Has to follow the opening of the image, because the status depends on whether that succeeded.
  s_cd.stat_reg = cdrom_has_disc() ? 0x02 : 0x10;
}

void cdrom_shutdown(void) {
  // Must come before s_keep is rebuilt, which would lose the only pointer to the image held here.
  iso_close(s_keep.iso);
  const CdromOutsideHooks outside = s_keep.outside;
  s_keep = Kept{nullptr, {'S', 'C', 'E', 'A'}, {0x80, 0, 0, 0x80}, {0x80, 0, 0, 0x80}, 1, 32, outside, -1, -1};
  cdrom_init(nullptr);
}

void cdrom_set_outside_hooks(const CdromOutsideHooks* hooks) {
  s_keep.outside = hooks ? *hooks : CdromOutsideHooks{};
}

// Adapts the byte-wide bus hook to cdrom_write, which takes a 32-bit value and uses its low byte.
static void bus_cdrom_write(uint32_t p, uint8_t value) { cdrom_write(p, value); }

// What the DMA controller's channel-3 history keeps of the drive.
static void dma_history_drive_state(DmaCdromDriveState* out) {
  CdromDebugSnapshot d;
  cdrom_debug_snapshot(&d);
  out->lba = d.last_sector_lba;
  out->sector_size = (uint32_t)d.slot_size;
  out->sector_read_pos = (uint32_t)d.slot_pos;
  out->mode = d.mode_reg;
  out->sector_available = (uint8_t)d.slot_has_unread;
}

// Only fills the hook tables of the bus, the device scheduler and the DMA controller; the drive
// state is not touched.
void cdrom_install(void) {
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->cdrom_read = cdrom_read;
  bus->cdrom_write = bus_cdrom_write;
  PsxDeviceHooks* dev = psx_devices_hooks();
  dev->cdrom_advance = cdrom_advance;
  dev->cdrom_cycles_to_irq = cdrom_cycles_to_irq;
  dev->cdrom_cycles_to_step_event = cdrom_cycles_to_step_event;
  DmaDeviceHooks* dma = dma_device_hooks();
  dma->cdrom_dma_ready = cdrom_dma_ready;
  dma->cdrom_dma_sector_word_count = cdrom_dma_sector_word_count;
  dma->cdrom_dma_read = cdrom_dma_read;
  dma->cdrom_get_setloc_lba = cdrom_get_setloc_lba;
  dma->cdrom_drive_state = dma_history_drive_state;
}

}  // extern "C"

namespace cdrom {

void present_lid_open_irq_if_ready() {
  // Waits for a clear flag so that an answer the guest has not acknowledged is not overwritten.
  if (!s_cd.lid_irq_pending || s_cd.irq_flag != 0) return;
  s_cd.stat_reg = 0x11;
  const uint8_t bytes[2] = {0x11, 0x08};
  answer(kInt5, bytes, 2);
  present_cdrom_irq();
  s_cd.lid_irq_pending = 0;
}

void lid_close_if_due() {
  // A lid error that has not been delivered keeps the lid open past its due cycle, so the guest
  // sees the opening before the closing.
  if (s_cd.lid_irq_pending || !s_cd.lid.open || now() < s_cd.lid.close_due) return;
  s_cd.lid.open = 0;
  s_cd.lid.close_due = 0;
  // The lid bit stays set after closing, until a Getstat has reported it. With an image, 0x11
  // becomes 0x12.
  s_cd.stat_reg = (uint8_t)((s_cd.stat_reg & 0x0E) | 0x10 | (s_keep.iso ? 0x02 : 0));
  trace_cdrom(kTraceLid, 0, 0);
}

}  // namespace cdrom

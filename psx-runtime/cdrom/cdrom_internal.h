// cdrom_internal.h - the drive's state record and the steps its files share:
// cdrom_controller.cpp (registers, commands, interrupt flag, lid),
// cdrom_stream.cpp (read stream, ring, DMA, scheduler) and cdrom_handover.cpp
// (the points where warm routes and diagnostics attach).
#pragma once

#include <cstdint>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/psx_runtime.h"

namespace cdrom {

constexpr int kFifoBytes = 16;
constexpr int kRingSlots = 8;
constexpr int kSlotBytes = 2340;
constexpr int kRawBytes = 2352;
constexpr int kUserBytes = 2048;

// Timings in CPU cycles (33,868,800 per second).
constexpr uint32_t kFrameCycles = 564480;
constexpr int32_t kSectorSingle = 451584;  // 75 sectors per second
constexpr int32_t kSectorDouble = 225792;
constexpr int32_t kFirstSectorSingle = 903168;
constexpr int32_t kFirstSectorDouble = 451584;
constexpr int32_t kMinDelay = 500;
constexpr uint32_t kPresentDelay = 5000;  // flag set -> line 2 raised
constexpr uint32_t kPendedInt1Delay = 500;  // acknowledge -> pended INT1 may rise
constexpr uint64_t kLidOpenCycles = 67737600;  // two seconds

// Interrupt kinds in irq_flag bits 0..2.
enum IrqKind : uint8_t { kInt1 = 1, kInt2 = 2, kInt3 = 3, kInt4 = 4, kInt5 = 5 };

// Mode bits.
enum : uint8_t {
  kModeAutopause = 0x02,
  kModeReport = 0x04,
  kModeXaFilter = 0x08,
  kModeRawSize = 0x20,
  kModeXaAdpcm = 0x40,
  kModeDoubleSpeed = 0x80
};

struct Slot {
  alignas(16) uint8_t data[kSlotBytes];  // aligned for the whole-sector copies
  int32_t size;  // bytes held, 0 empty
  int32_t pos;   // bytes consumed
};

struct Pending {
  uint8_t cmd;
  int32_t active;
  int32_t armed;
  uint64_t due;
};

struct Queued {
  uint8_t cmd;
  uint8_t params[kFifoBytes];
  int32_t len;
  int32_t valid;
};

struct Lid {
  uint64_t close_due;
  uint8_t open;
  uint8_t shell_latch;
};

struct Counters {
  uint64_t dataready_fires;
  uint64_t int1_pended;
  uint64_t int1_lost;
  uint64_t ring_starved;
  uint64_t ring_dropped;
  uint64_t accel_waits;
  uint64_t accel_wait_cycles;
};

// Everything cdrom_init resets.
struct State {
  // Registers and command state.
  uint8_t index_reg, stat_reg, mode_reg, request_reg, irq_enable, irq_flag;
  uint8_t param_fifo[kFifoBytes];
  int32_t param_count;
  uint8_t response_fifo[kFifoBytes];
  int32_t response_read, response_count;
  Pending pending;
  Queued queued;
  uint64_t irq_present_due;  // 0: at once
  int32_t intc_request_latched;
  int32_t irq_generation;
  uint32_t intc_latched_generation;
  uint8_t seek_min, seek_sec, seek_sect;  // plain numbers
  int32_t setloc_lba;
  uint8_t setloc_pending;
  int32_t setloc_seek_far;
  Lid lid;
  uint8_t lid_irq_pending;
  // Audio settings of the commands; the XA and CD-DA state itself is the
  // audio module's (CdromAudioState), reset with the drive.
  uint8_t filter_file, filter_channel, cd_muted;
  // Read stream.
  int32_t reading;
  uint8_t read_cmd;
  int32_t read_min, read_sec, read_sect;
  int32_t read_delay;
  uint64_t sector_deadline;
  int32_t accel_block_accum;
  Slot ring[kRingSlots];
  uint32_t ring_read, ring_write;
  uint8_t pending_dataready, pending_dataready_stat;
  int32_t pending_dataready_slot;
  uint64_t pending_present_due;
  // Last sector read.
  int32_t last_sector_lba;
  alignas(16) uint8_t last_sector_buffer[kSlotBytes];
  int32_t last_sector_size;
  uint32_t last_sector_frame;
  uint8_t last_sector_mode, last_sector_have_raw, last_sector_raw_mode;
  uint8_t last_sector_xa_file, last_sector_xa_channel, last_sector_xa_submode, last_sector_xa_coding;
  int32_t disc_speed_divisor;  // active divisor d
  Counters counters;
};

// What cdrom_init keeps (set at load, by the host, or by the guest's volume writes).
struct Kept {
  IsoReaderHandle* iso;
  char disc_scex[4];
  uint8_t cd_pending_vol[4], cd_decode_vol[4];
  int32_t game_divisor;
  int32_t instant_max_per_frame;
  CdromOutsideHooks outside;
  int dma_trace_switch;  // -1 unresolved
  int bisect_switch;     // -1 unresolved
};

extern State s_cd;
extern Kept s_keep;

inline uint64_t now() { return psx_cycle_count; }
uint32_t frame_count();
void event_aux(uint16_t kind, uint8_t sub, uint32_t value);

// Positions. A Setloc byte reads as at most 165 (0xFF); the read position
// starts there and moves one sector at a time, its minutes stopping at
// kMaxReadMinutes (reading runs on past the end of a disc), so every
// position the drive holds has an LBA in -150..kMaxLba.
inline int32_t msf_to_lba(int32_t m, int32_t s, int32_t f) { return (m * 60 + s) * 75 + f - 150; }
inline int32_t bcd_to_plain(uint8_t b) { return b - (b >> 4) * 6; }
constexpr int32_t kMaxBcdPlain = 165;
constexpr int32_t kMaxReadMinutes = 0xFFFF;
constexpr int32_t kMinLba = -150;
constexpr int32_t kMaxLba = (kMaxReadMinutes * 60 + kMaxBcdPlain) * 75 + kMaxBcdPlain - 150;
constexpr int32_t kMaxTrackNumber = 99;
inline uint8_t plain_to_bcd(int32_t v) {
  if (v < 0) v = 0;
  if (v > 99) v = 99;  // answers hold two digits
  return (uint8_t)((v / 10) << 4 | v % 10);
}

// Controller steps (cdrom_controller.cpp).
void set_irq(uint8_t kind);
void present_cdrom_irq();
void present_lid_open_irq_if_ready();
void lid_close_if_due();
void process_pending();
void run_queued_if_clear();
void respond(const uint8_t* bytes, int count);
void respond1(uint8_t status);
int32_t scaled_delay(int32_t cycles);

inline CdromAudioState& audio() { return *cdrom_audio_state(); }

// Read stream steps (cdrom_stream.cpp).
void start_read_stream(uint8_t command);
void stop_read_stream();
void stop_cdda();
void reset_xa_stream();
int32_t next_read_lba();
bool xa_active();
bool slot_has_unread(const Slot& slot);

// Warm routes (cdrom_warm.cpp).
void warm_reset();  // cdrom_init: every route removed, counters zero, no boost
void warm_route_setloc(int32_t lba);
int32_t warm_route_rate();  // sectors per frame of the active route, 0 none
void warm_route_consumer_wait(uint32_t cycles);
void warm_route_sector_delivered();

// Diagnostics (cdrom_diag.cpp): trace, command and sector history, timing
// records and statistics, read bursts.
enum TraceKind : uint8_t {
  kTraceRegRead, kTraceRegWrite, kTraceCommand, kTraceCancel, kTraceIrqSet, kTraceIrqMasked,
  kTraceIrqPresent, kTraceSector, kTraceLid, kTraceDmaWord, kTraceAudio
};
void diag_reset();  // cdrom_init: rings and statistics cleared
// The audio module's notes: arg = note << 24 | a (24 bits), value = b.
void trace_audio_note(uint32_t note, int32_t lba, uint32_t a, uint32_t b);
void trace_cdrom(TraceKind kind, uint32_t arg, uint32_t value);
// tag "ISSUE" (executed), "QUEUE" or "DONE" (second response, no parameters).
void command_log(const char* tag, uint8_t command, const uint8_t* params, int count);
void sector_log(int32_t lba, bool delivered, bool xa_decoded);
void timing_event(int event, uint64_t value);
bool recent_burst();  // the newest burst delivered within the last 30 frames
uint64_t trace_sequence();  // trace records written

enum TimingEvent {
  kTimingSectorDue,   // a record begins (value: the cycle)
  kTimingDelivered,   // value: CDROM_TIMING_* flags of the due sector
  kTimingInt1Set,
  kTimingLineRaised,
  kTimingReadStart,   // value: the delay (the five delay probes)
  kTimingPause,
  kTimingSeek,
  kTimingMotor,
  kTimingStop
};

// Netplay's bisect line of an executed ("ISSUE"), queued ("QUEUE") or
// answered ("DONE") command, while the netplay CD bisect is armed.
void bisect_cmd_log(const char* tag, uint8_t command, const uint8_t* params, int count);

}  // namespace cdrom

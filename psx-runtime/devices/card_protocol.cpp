// Memory-card byte protocol: the read (0x52), write (0x57) and identify
// (0x53) commands as the guest sees them through the SIO0 port, with the
// frame checksum and the FLAG byte.  The port hands each card byte to
// mc_process_byte and moves the machine to and from the per-slot records.
#include <cstring>

#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/sio_internal.h"

namespace {

// Protocol states, named after what the next byte brings.
enum : int32_t {
  kIdle = 0,
  kCommand = 1,
  kId1 = 2,
  kId2 = 3,
  kMsb = 4,
  kLsb = 5,
  kReadAck1 = 6,
  kReadAck2 = 7,
  kReadMsb = 8,
  kReadLsb = 9,
  kReadData = 10,
  kReadChecksum = 11,
  kReadEnd = 12,
  kWriteFirst = 13,
  kWriteData = 14,
  kWriteChecksum = 15,
  kWriteAck1 = 16,
  kWriteAck2 = 17,
  kWriteEnd = 18,
  kIdent1 = 19,
  kIdent2 = 20,
  kIdent3 = 21,
  kIdent4 = 22,
};

constexpr uint8_t kCmdRead = 0x52, kCmdWrite = 0x57, kCmdIdentify = 0x53;
constexpr uint8_t kFlagFresh = 0x08;
constexpr uint8_t kGood = 0x47, kBadChecksum = 0x4E, kBadFrame = 0xFF;

// Replies of the states whose answer is a constant byte: state, reply, next.
struct FixedStep {
  int32_t state;
  uint8_t reply;
  int32_t next;
  bool ack;
};
constexpr FixedStep kFixedSteps[] = {
    {kId1, 0x5A, kId2, true},           {kReadAck1, 0x5C, kReadAck2, true},
    {kReadAck2, 0x5D, kReadMsb, true},  {kWriteAck1, 0x5C, kWriteAck2, true},
    {kWriteAck2, 0x5D, kWriteEnd, true}, {kIdent1, 0x04, kIdent2, true},
    {kIdent2, 0x00, kIdent3, true},     {kIdent3, 0x00, kIdent4, true},
    {kIdent4, 0x80, kIdle, false},
};

struct CardProtocolState {
  SioCardRecord live;
  int32_t slot;
  SioCardRecord saved[2];
};

CardProtocolState s_mc;

uint8_t frame_checksum(const SioCardRecord &c) {
  uint8_t x = c.sector_msb ^ c.sector_lsb;
  for (uint8_t b : c.data) x ^= b;
  return x;
}

bool valid_slot(int slot) { return slot == 0 || slot == 1; }

void clear_record(SioCardRecord &r) {
  std::memset(&r, 0, sizeof r);
  r.flag = kFlagFresh;
}

// The exchange-state part of a record, cleared at deselect (frame data and
// FLAG stay).
void clear_exchange(SioCardRecord &r) {
  r.state = 0;
  r.cmd = 0;
  r.sector = 0;
  r.data_idx = 0;
  r.checksum = 0;
}

}  // namespace

SioReply mc_process_byte(uint8_t b, int32_t selected_slot) {
  SioCardRecord &c = s_mc.live;
  SioCardCounters &n = sio_card_counters();
  const int32_t state = c.state;
  SioReply r = {0xFF, false};

  for (const FixedStep &f : kFixedSteps) {
    if (f.state != state) continue;
    c.state = f.next;
    r = {f.reply, f.ack};
    goto done;
  }

  switch (state) {
    case kIdle:
      if (b != 0x81) break;
      s_mc.slot = selected_slot;
      if (memcard_is_present(selected_slot)) {
        c.state = kCommand;
        r.ack = true;
        n.ack++;
      }
      break;
    case kCommand:
      n.cmd++;
      if (b == kCmdRead || b == kCmdWrite || b == kCmdIdentify) {
        c.cmd = b;
        c.state = kId1;
        r = {c.flag, true};
        if (b == kCmdRead) n.read++;
      } else {
        c.state = kIdle;
      }
      break;
    case kId2:
      c.state = c.cmd == kCmdIdentify ? kIdent1 : kMsb;
      r = {0x5D, true};
      break;
    case kMsb:
      c.sector_msb = b;
      c.state = kLsb;
      r = {0x00, true};
      break;
    case kLsb:
      c.sector_lsb = b;
      c.sector = (uint16_t)(c.sector_msb << 8 | b);
      c.data_idx = 0;
      if (c.cmd == kCmdRead) {
        // Frames past the card's end read as 0xFF with a matching checksum.
        if (c.sector_msb > 3 || memcard_read_sector(s_mc.slot, c.sector, c.data) != 0)
          std::memset(c.data, 0xFF, sizeof c.data);
        c.checksum = frame_checksum(c);
        c.state = kReadAck1;
        r = {0x00, true};
      } else {
        c.state = kWriteFirst;
        r = {c.sector_msb, true};
      }
      break;
    case kReadMsb:
      c.state = kReadLsb;
      r = {c.sector_msb, true};
      break;
    case kReadLsb:
      c.data_idx = 0;
      c.state = kReadData;
      r = {c.sector_lsb, true};
      break;
    case kReadData:
      if (c.data_idx < 0 || c.data_idx >= kCardDataIdxMax) {
        // A restored index at the frame's end: nothing is left to send.
        c.state = kReadEnd;
        r = {c.checksum, true};
        break;
      }
      r = {c.data[c.data_idx++], true};
      if (c.data_idx == kCardDataIdxMax) c.state = kReadChecksum;
      break;
    case kReadChecksum:
      c.state = kReadEnd;
      r = {c.checksum, true};
      break;
    case kReadEnd:
      card_read_summary_push(c, s_mc.slot);
      n.read_done++;
      c.state = kIdle;
      r = {c.sector < MEMCARD_FRAMES ? kGood : kBadFrame, false};
      break;
    case kWriteFirst:
    case kWriteData:
      if (c.data_idx >= 0 && c.data_idx < kCardDataIdxMax) c.data[c.data_idx++] = b;
      r = {state == kWriteFirst ? c.sector_lsb : (uint8_t)0x00, true};
      c.state = c.data_idx >= kCardDataIdxMax ? kWriteChecksum : kWriteData;
      break;
    case kWriteChecksum:
      if (c.sector >= MEMCARD_FRAMES) {
        c.checksum = kBadFrame;
      } else if (b != frame_checksum(c)) {
        c.checksum = kBadChecksum;
      } else {
        memcard_write_sector(s_mc.slot, c.sector, c.data);
        memcard_flush(s_mc.slot);
        c.checksum = kGood;
      }
      c.state = kWriteAck1;
      r = {0x00, true};
      break;
    case kWriteEnd:
      c.flag = 0x00;
      c.state = kIdle;
      r = {c.checksum, false};
      break;
    default:
      c.state = kIdle; // above 22: no such state
      break;
  }
done:
  if (c.state > n.max_state) n.max_state = c.state;
  return r;
}

void mc_protocol_init() {
  clear_record(s_mc.live);
  s_mc.slot = 0;
  for (SioCardRecord &r : s_mc.saved) clear_record(r);
}

int32_t mc_state() { return s_mc.live.state; }
void mc_set_state(int32_t state) { s_mc.live.state = state; }
int32_t mc_slot() { return s_mc.slot; }
void mc_set_slot(int32_t slot) { s_mc.slot = slot; }
const SioCardRecord &mc_live() { return s_mc.live; }
int32_t mc_slot_state(int slot) { return valid_slot(slot) ? s_mc.saved[slot].state : 0; }

void mc_load_from_slot(int slot) {
  if (valid_slot(slot)) s_mc.live = s_mc.saved[slot];
}

void mc_save_to_slot(int slot) {
  if (valid_slot(slot)) s_mc.saved[slot] = s_mc.live;
}

void mc_save_flag_to_slot(int slot) {
  if (valid_slot(slot)) s_mc.saved[slot].flag = s_mc.live.flag;
}

void mc_deselect_reset() {
  s_mc.live.state = 0;
  for (SioCardRecord &r : s_mc.saved) clear_exchange(r);
}

void mc_port_reset() {
  s_mc.live.state = 0;
  for (SioCardRecord &r : s_mc.saved) r.state = 0;
}

namespace {

// 143 bytes: state, command, frame, its two bytes, frame buffer, index,
// checksum, FLAG.
// Everything of a record after its state, shared by the live record (which
// has mc_slot between the two) and the slot records.
void snap_record_after_state(SioSnap &s, SioCardRecord &r) {
  s.u8(r.cmd);
  s.u16(r.sector);
  s.u8(r.sector_msb);
  s.u8(r.sector_lsb);
  s.bytes(r.data, sizeof r.data);
  s.i32(r.data_idx);
  s.u8(r.checksum);
  s.u8(r.flag);
}

void snap_record(SioSnap &s, SioCardRecord &r) {
  s.i32(r.state);
  snap_record_after_state(s, r);
}

// Offsets of the three frame-data indices in the section.
constexpr uint32_t kLiveIdxOffset = 179;
constexpr uint32_t kSlotRecordOffset[2] = {185, 328};
constexpr uint32_t kRecordIdxOffset = 4 + 1 + 2 + 1 + 1 + MEMCARD_FRAME_BYTES;

}  // namespace

void mc_snap(SioSnap &s) {
  // The live record's fields sit in the same order as a slot record's, with
  // mc_slot after the state.
  SioCardRecord &c = s_mc.live;
  s.i32(c.state);
  s.i32(s_mc.slot);
  snap_record_after_state(s, c);
  snap_record(s, s_mc.saved[0]);
  snap_record(s, s_mc.saved[1]);
}

bool mc_snap_indices_ok(const uint8_t *section) {
  auto ok = [&](uint32_t off) {
    int32_t idx = (int32_t)(section[off] | (uint32_t)section[off + 1] << 8 | (uint32_t)section[off + 2] << 16 |
                            (uint32_t)section[off + 3] << 24);
    return idx >= 0 && idx <= kCardDataIdxMax;
  };
  return ok(kLiveIdxOffset) && ok(kSlotRecordOffset[0] + kRecordIdxOffset) &&
         ok(kSlotRecordOffset[1] + kRecordIdxOffset);
}

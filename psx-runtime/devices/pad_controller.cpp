// Controllers on the SIO0 port: two pads, each digital or analog with two
// vibration motors and a configuration mode.  The port hands each controller
// byte to pad_process_byte; the host, netplay and rollback feed buttons and
// sticks through the sio_*pad* setters.  No multitap is modelled.
//
// [SECTION] State
// [SECTION] Answers
// [SECTION] Byte protocol
// [SECTION] Host interface
// [SECTION] Snapshot
#include <cstring>

#include "psx-runtime/devices/sio_internal.h"

// ---- [SECTION] State --------------------------------------------------------

namespace {

// Runs the byte-by-byte exchange between guest and two pads, all in one static state block. The
// address byte 0x01 picks a connected slot, the command byte builds the whole answer into a
// buffer, and each later byte returns one buffered byte while the guest's own byte may set motors
// or modes. Host setters write the same pads directly, so a poll reports what they held when the
// command byte arrived. pad_module_init has to run first, because zeroed buttons would read as all
// pressed.
constexpr uint8_t kIdDigital = 0x41, kIdAnalog = 0x73, kIdConfig = 0xF3;
constexpr int kResponseMax = 8;
constexpr int kRumbleBytes = 6; // poll positions 3..8

struct Pad {
  uint16_t buttons;
  uint8_t stick[4]; // left X, left Y, right X, right Y
  uint8_t analog;
  int8_t type_req;  // -1 none, 0 digital, 1 analog
  uint8_t supports_config;
  uint8_t in_config;
  // Changed by command 0x44; while set, a queued type request stays pending.
  uint8_t analog_locked;
  uint8_t rumble_map[kRumbleBytes]; // 0 small motor, 1 large motor, else none
  uint8_t rumble_small, rumble_large;
};

struct PadState {
  Pad pad[2];
  uint8_t connected; // bit 0 port 1, bit 1 port 2
  // Nonzero answers configuration commands without configuration mode being entered, and stops
  // 0x43 and 0x44 from changing the pad.
  int32_t legacy_cfg;
  int32_t multitap_analog;
  // Exchange.
  int32_t state; // 0 idle, 1 command expected, 2 answering
  // Slot latched at the address byte, so later bytes stay with that pad; -1 when none is known.
  int32_t active_logical;
  uint8_t cmd;
  uint8_t response[kResponseMax];
  uint8_t response_len;
  // Index of the next answer byte to send. Byte 0 goes out with the command, so answering starts
  // at 1.
  uint8_t response_idx;
};

PadState s_pad;

bool valid_slot(int slot) { return slot == 0 || slot == 1; }

// Buttons are active low, so 0xFFFF means nothing pressed; 0x80 centres the sticks. A map full of
// 0xFF drives no motor until command 0x4D assigns one.
void pad_reset_model(Pad &p) {
  p.buttons = 0xFFFF;
  std::memset(p.stick, 0x80, sizeof p.stick);
  p.analog = 0;
  p.type_req = -1;
  p.supports_config = 1;
  p.in_config = 0;
  p.analog_locked = 0;
  std::memset(p.rumble_map, 0xFF, sizeof p.rumble_map);
  p.rumble_small = p.rumble_large = 0;
}

// ---- [SECTION] Answers ------------------------------------------------------

// Fixed answer tails of the configuration commands (bytes 2..7).
struct ConfigAnswer {
  uint8_t cmd;
  uint8_t tail[6];
};
constexpr ConfigAnswer kConfigAnswers[] = {
    {0x45, {0x03, 0x00 /* analog flag */, 0x01, 0x02, 0x01, 0x00}},
    {0x46, {0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
    {0x47, {0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
    {0x4C, {0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
};

// The low digit of the ID counts the halfwords after 0x5A: 0x41 gives 2 + 1 x 2 = 4 bytes, 0x73
// and 0xF3 give 2 + 3 x 2 = 8. In configuration mode even a digital pad sends the long form.
int answer_poll(const Pad &p, uint8_t *r) {
  r[1] = 0x5A;
  r[2] = (uint8_t)p.buttons;
  r[3] = (uint8_t)(p.buttons >> 8);
  if (!p.in_config && !p.analog) {
    r[0] = kIdDigital;
    return 4;
  }
  r[0] = p.in_config ? kIdConfig : kIdAnalog;
  // The right stick goes out before the left, the reverse of the order in the stick array.
  r[4] = p.stick[2];
  r[5] = p.stick[3];
  r[6] = p.stick[0];
  r[7] = p.stick[1];
  return 8;
}

int answer_config(uint8_t *r, const uint8_t *tail) {
  r[0] = kIdConfig;
  r[1] = 0x5A;
  if (tail)
    std::memcpy(r + 2, tail, 6);
  else
    std::memset(r + 2, 0, 6);
  return 8;
}

// Builds the answer to `cmd`; returns its length, 0 for no answer.
int build_answer(const Pad &p, uint8_t cmd, uint8_t *r) {
  const bool legacy = s_pad.legacy_cfg != 0;
  const bool normal = !legacy;
  if (cmd == 0x42) return answer_poll(p, r);
  // A pad without configuration support answers polls alone; the other commands end the exchange.
  if (cmd < 0x43 || cmd > 0x4F || !p.supports_config) return 0;
  switch (cmd) {
    case 0x43:
      // The request to enter configuration mode only arrives at position 3, after this answer is
      // built, so the pad still answers as for a poll.
      if (normal && !p.in_config) return answer_poll(p, r);
      return answer_config(r, nullptr);
    case 0x44:
    case 0x4F:
      return normal && p.in_config ? answer_config(r, nullptr) : 0;
    case 0x4D:
      if (legacy) return answer_config(r, nullptr);
      // This copies the map as it was before the command; the guest's new entries overwrite it
      // byte by byte while the old ones are sent.
      return p.in_config ? answer_config(r, p.rumble_map) : 0;
    default:
      break;
  }
  if (!p.in_config && !legacy) return 0;
  for (const ConfigAnswer &a : kConfigAnswers) {
    if (a.cmd != cmd) continue;
    int n = answer_config(r, a.tail);
    // Table tails start at r[2], so r[3] is the second tail byte, the one entry that depends on
    // the pad.
    if (cmd == 0x45) r[3] = p.analog ? 1 : 0;
    return n;
  }
  return 0;
}

// Runs only between exchanges, so the pad type cannot change under an answer in progress. A
// request held back by configuration mode or the lock is kept and tried again at the next idle
// byte.
void apply_type_requests() {
  for (Pad &p : s_pad.pad) {
    if (p.type_req < 0 || p.in_config || p.analog_locked) continue;
    p.analog = (uint8_t)p.type_req;
    p.type_req = -1;
  }
}

constexpr SioReply kNoAnswer = {0xFF, false};

}  // namespace

// ---- [SECTION] Byte protocol ------------------------------------------------

void pad_exchange_clear() {
  s_pad.state = 0;
  s_pad.response_len = 0;
  s_pad.response_idx = 0;
  s_pad.cmd = 0;
}

int32_t pad_exchange_state() { return s_pad.state; }

// The flag in the reply is true while the exchange stays open and false on the last byte or a
// refusal. A digital poll takes five guest bytes: 0x01 gets 0xFF, 0x42 gets 0x41, then come 0x5A,
// the low buttons and the high buttons, the last with false.
SioReply pad_process_byte(uint8_t b, int32_t selected_slot) {
  if (s_pad.state == 0) {
    apply_type_requests();
    if (b == 0x01 && valid_slot(selected_slot) && (s_pad.connected >> selected_slot & 1)) {
      s_pad.active_logical = selected_slot;
      s_pad.state = 1;
      return {0xFF, true};
    }
    return kNoAnswer;
  }

  if (s_pad.state == 1) {
    s_pad.cmd = b;
    s_pad.response_idx = 1;
    const int who = s_pad.active_logical;
    // Tested again because the host may disconnect the pad between the address and command bytes.
    if (!valid_slot(who) || !(s_pad.connected >> who & 1)) {
      pad_exchange_clear();
      return kNoAnswer;
    }
    const int len = build_answer(s_pad.pad[who], b, s_pad.response);
    if (len == 0) {
      pad_exchange_clear();
      return kNoAnswer;
    }
    s_pad.response_len = (uint8_t)len;
    s_pad.state = 2;
    return {s_pad.response[0], true};
  }

  // Answering: b is the guest's byte at position k (the 0x01 is position 0).
  const int k = s_pad.response_idx + 1;
  // The fallback serves a restored state with no latched slot. It reaches the motor handling only,
  // since the mode changes below insist on a valid latched slot.
  const int who = s_pad.active_logical >= 0 ? s_pad.active_logical : selected_slot;
  if (valid_slot(who)) {
    Pad &p = s_pad.pad[who];
    const bool rumble_pos = k >= 3 && k < 3 + kRumbleBytes;
    // A digital answer ends at position 4, so such a poll reaches only the first two map entries;
    // an 8-byte answer reaches all six.
    if (s_pad.cmd == 0x42 && rumble_pos) {
      const uint8_t motor = p.rumble_map[k - 3];
      if (motor == 0) p.rumble_small = b;
      if (motor == 1) p.rumble_large = b;
    }
    if (s_pad.cmd == 0x4D && rumble_pos) p.rumble_map[k - 3] = b;
    if (!s_pad.legacy_cfg && valid_slot(s_pad.active_logical)) {
      // Any value other than 0x01 leaves configuration mode.
      if (s_pad.cmd == 0x43 && k == 3) p.in_config = b == 0x01;
      if (s_pad.cmd == 0x44 && k == 3) {
        p.analog = b == 0x01;
        // The guest's choice of mode cancels a host request still waiting.
        p.type_req = -1;
      }
      if (s_pad.cmd == 0x44 && k == 4) {
        // Other values leave the lock as it was.
        if (b == 0x02) p.analog_locked = 0;
        if (b == 0x03) p.analog_locked = 1;
      }
    }
  }
  // The second test keeps the index inside the buffer even if the stored length is too large.
  if (s_pad.response_idx < s_pad.response_len && s_pad.response_idx < kResponseMax) {
    const uint8_t rx = s_pad.response[s_pad.response_idx++];
    if (s_pad.response_idx == s_pad.response_len) {
      pad_exchange_clear();
      return {rx, false};
    }
    return {rx, true};
  }
  pad_exchange_clear();
  return kNoAnswer;
}

// Wipes everything but the multitap preference, so connections and the legacy setting must be made
// again afterwards.
void pad_module_init() {
  const int32_t multitap_analog = s_pad.multitap_analog; // a stored preference
  std::memset(&s_pad, 0, sizeof s_pad);
  for (Pad &p : s_pad.pad) pad_reset_model(p);
  s_pad.active_logical = -1;
  s_pad.multitap_analog = multitap_analog;
}

// ---- [SECTION] Host interface -----------------------------------------------

extern "C" {

void sio_connect_pad(int slot) {
  if (valid_slot(slot)) s_pad.connected |= (uint8_t)(1u << slot);
}

void sio_set_pad_connected(int slot, int connected) {
  if (!valid_slot(slot)) return;
  if (connected) {
    s_pad.connected |= (uint8_t)(1u << slot);
  } else {
    s_pad.connected &= (uint8_t)~(1u << slot);
    // Motors stop on disconnect, or a pad plugged in later would resume the old vibration.
    s_pad.pad[slot].rumble_small = s_pad.pad[slot].rumble_large = 0;
  }
}

void sio_set_pad_state_slot(int slot, uint16_t buttons) {
  if (valid_slot(slot)) s_pad.pad[slot].buttons = buttons;
}

void sio_set_pad_state(uint16_t buttons) { sio_set_pad_state_slot(0, buttons); }

void sio_set_pad_sticks(int slot, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  if (!valid_slot(slot)) return;
  uint8_t *s = s_pad.pad[slot].stick;
  s[0] = lx;
  s[1] = ly;
  s[2] = rx;
  s[3] = ry;
}

// Takes effect at once, regardless of lock or configuration mode, and drops a queued request;
// sio_request_pad_type is the deferred way.
void sio_set_pad_analog(int slot, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  if (!valid_slot(slot)) return;
  s_pad.pad[slot].analog = analog ? 1 : 0;
  s_pad.pad[slot].type_req = -1;
  sio_set_pad_sticks(slot, lx, ly, rx, ry);
}

void sio_request_pad_type(int slot, int analog) {
  if (!valid_slot(slot)) return;
  Pad &p = s_pad.pad[slot];
  const uint8_t want = analog ? 1 : 0;
  // Asking for the current type cancels a pending change: on an analog pad, a request for digital
  // followed by one for analog leaves -1.
  p.type_req = p.analog == want ? -1 : (int8_t)want;
}

void sio_set_pad_config_capable(int slot, int capable) {
  if (!valid_slot(slot)) return;
  Pad &p = s_pad.pad[slot];
  p.supports_config = capable ? 1 : 0;
  if (!capable) {
    // With 0x43 no longer answered the guest could not leave the mode, and polls would go on
    // reporting 0xF3.
    p.in_config = 0;
    p.rumble_small = p.rumble_large = 0;
  }
}

// Either pointer may be null. An invalid or disconnected slot reads as 0, and the return value is
// the small motor alone.
uint8_t sio_get_pad_rumble(int slot, uint8_t *out_small, uint8_t *out_large) {
  uint8_t small = 0, large = 0;
  if (valid_slot(slot) && (s_pad.connected >> slot & 1)) {
    small = s_pad.pad[slot].rumble_small;
    large = s_pad.pad[slot].rumble_large;
  }
  if (out_small) *out_small = small;
  if (out_large) *out_large = large;
  return small;
}

uint16_t sio_get_pad_buttons(void) { return s_pad.pad[0].buttons; }

int16_t sio_get_pad_buttons_slot(int slot) {
  // As 16 bits, -1 is 0xFFFF, so an invalid slot reads as no buttons pressed.
  return valid_slot(slot) ? (int16_t)s_pad.pad[slot].buttons : (int16_t)-1;
}

int sio_get_pad_connected(int slot) { return valid_slot(slot) ? (s_pad.connected >> slot & 1) : 0; }

int sio_get_pad_analog(int slot) { return valid_slot(slot) ? s_pad.pad[slot].analog : 0; }

void sio_get_pad_sticks(int slot, uint8_t out[4]) {
  if (!out) return;
  if (valid_slot(slot))
    std::memcpy(out, s_pad.pad[slot].stick, 4);
  else
    std::memset(out, 0x80, 4);
}

void sio_set_legacy_cfg(int legacy) {
  s_pad.legacy_cfg = legacy ? 1 : 0;
  // Legacy mode ignores the byte that leaves configuration mode, so a pad must not carry the mode
  // across the switch.
  for (Pad &p : s_pad.pad) p.in_config = 0;
}

int sio_get_legacy_cfg(void) { return s_pad.legacy_cfg; }

// Brings both pads to one fixed starting state, connected and idle. Unlike pad_module_init it
// keeps the legacy setting.
void sio_netplay_canonicalize_session_pads(void) {
  pad_exchange_clear();
  s_pad.active_logical = 0;
  // Clearing the exchange leaves old answer bytes behind, and the snapshot stores them, so they
  // are zeroed here.
  std::memset(s_pad.response, 0, sizeof s_pad.response);
  sio_port_release_controller();
  for (Pad &p : s_pad.pad) pad_reset_model(p);
  s_pad.connected = 0x03;
}

void sio_set_multitap(int on) { (void)on; }
void sio_set_multitap_port(int port) { (void)port; }
int sio_get_multitap(void) { return 0; }
int sio_get_multitap_port(void) { return 0; }
int sio_pad_on_multitap(int slot) {
  (void)slot;
  return 0;
}
void sio_set_multitap_analog(int on) { s_pad.multitap_analog = on ? 1 : 0; }
int sio_get_multitap_analog(void) { return s_pad.multitap_analog; }

}  // extern "C"

// ---- [SECTION] Snapshot -----------------------------------------------------

void pad_snap_controller(SioSnap &s, int32_t &selected_slot) {
  uint8_t analog[2] = {s_pad.pad[0].analog, s_pad.pad[1].analog};
  s.bytes(analog, 2);
  s.u8(s_pad.connected);
  s.i32(s_pad.state);
  s.i32(selected_slot);
  s.bytes(s_pad.response, kResponseMax);
  s.u8(s_pad.response_len);
  s.u8(s_pad.response_idx);
  s.u8(s_pad.cmd);
  uint8_t config[2] = {s_pad.pad[0].in_config, s_pad.pad[1].in_config};
  s.bytes(config, 2);
  int16_t req[2] = {s_pad.pad[0].type_req, s_pad.pad[1].type_req};
  s.i16(req[0]);
  s.i16(req[1]);
  if (s.in) {
    for (int i = 0; i < 2; i++) {
      s_pad.pad[i].analog = analog[i] ? 1 : 0;
      s_pad.pad[i].in_config = config[i] ? 1 : 0;
      // Anything but 0 or 1 becomes no request, so a stored 7 loads as -1.
      s_pad.pad[i].type_req = req[i] == 0 || req[i] == 1 ? (int8_t)req[i] : (int8_t)-1;
    }
    s_pad.connected &= 0x03;
  }
}

// Call after loading the controller section: the latched slot is not stored and is rebuilt from
// the selected one. An answer length beyond the buffer drops the exchange.
void pad_snap_after_read(int32_t selected_slot) {
  s_pad.active_logical = valid_slot(selected_slot) ? selected_slot : -1;
  if (s_pad.response_len > kResponseMax) pad_exchange_clear();
}

void pad_snap_rumble(SioSnap &s) {
  for (Pad &p : s_pad.pad) s.bytes(p.rumble_map, kRumbleBytes);
  uint8_t small[2] = {s_pad.pad[0].rumble_small, s_pad.pad[1].rumble_small};
  uint8_t large[2] = {s_pad.pad[0].rumble_large, s_pad.pad[1].rumble_large};
  s.bytes(small, 2);
  s.bytes(large, 2);
  if (s.in) {
    for (int i = 0; i < 2; i++) {
      s_pad.pad[i].rumble_small = small[i];
      s_pad.pad[i].rumble_large = large[i];
    }
  }
}

// Position 3 drives the small motor and position 4 the large one, so polls work the motors without
// a prior 0x4D, unlike after a reset.
void pad_snap_rumble_defaults() {
  static const uint8_t kOldMap[kRumbleBytes] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  for (Pad &p : s_pad.pad) {
    std::memcpy(p.rumble_map, kOldMap, kRumbleBytes);
    p.rumble_small = p.rumble_large = 0;
  }
}

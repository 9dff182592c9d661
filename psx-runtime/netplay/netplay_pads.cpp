// Netplay pads: the host's local sample staged once per tick, the session's
// local-input and publish callbacks, the rollback controller's two pad
// callbacks, and the one writer of netplay pads into the emulated port
// (np_apply_pad_slot). Only seats 0 and 1 reach the port.
//
// [SECTION] Pad rules
// [SECTION] The port
// [SECTION] Staging
// [SECTION] Session and rollback callbacks
#include <cstring>

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/netplay/netplay_diag.h"
#include "psx-runtime/netplay/netplay_internal.h"

namespace vor_netplay {

// ---- [SECTION] Pad rules -------------------------------------------------------

namespace {

constexpr uint8_t kCentre = 0x80;
constexpr uint8_t kSnapLow = 105, kSnapHigh = 151;  // 0x80 ± 23

bool active() { return g_np.session && g_np.active; }

PsxNetPad neutral_pad(uint8_t analog) { return PsxNetPad{0xFFFF, {kCentre, kCentre, kCentre, kCentre}, analog, 1}; }

// The pad as the input history keeps it: buttons, the first two axes and
// the analog flag; a frame marked not valid is the digital neutral pad.
PsxNetPad pad_from_frame(const RbeInputFrame& f) {
  if (!f.valid) return neutral_pad(0);
  PsxNetPad p = neutral_pad(f.analog ? 1 : 0);
  p.buttons = f.buttons;
  p.axes[0] = (uint8_t)(f.stick_x + kCentre);
  p.axes[1] = (uint8_t)(f.stick_y + kCentre);
  psx_netplay_normalize_pad(&p);
  return p;
}

}  // namespace

PsxNetPad np_neutral_pad(int analog) { return neutral_pad(analog ? 1 : 0); }

PsxNetPad np_pad_from_payload(const RNetInputSample& s) {
  if (!s.valid || s.length < 8) return neutral_pad(1);
  PsxNetPad p;
  p.buttons = (uint16_t)(s.payload[0] | s.payload[1] << 8);
  std::memcpy(p.axes, s.payload + 2, 4);
  p.analog = s.payload[6] ? 1 : 0;
  p.present = 1;
  psx_netplay_normalize_pad(&p);
  return p;
}

RbeInputFrame np_frame_from_pad(const PsxNetPad& p, uint32_t tick) {
  RbeInputFrame f{};
  f.tick = tick;
  f.buttons = p.buttons;
  f.stick_x = (int8_t)(p.axes[0] - kCentre);
  f.stick_y = (int8_t)(p.axes[1] - kCentre);
  f.valid = 1;
  f.analog = p.analog ? 1 : 0;
  return f;
}

// ---- [SECTION] The port ----------------------------------------------------------

// No multitap; both pads connected and able to switch to analog (a pad on a
// multitap only when the multitap carries analog pads).
void np_connect_pads() {
  sio_set_multitap(0);
  for (int seat = 0; seat < 2; seat++) {
    sio_set_pad_connected(seat, 1);
    sio_set_pad_config_capable(seat, sio_pad_on_multitap(seat) ? sio_get_multitap_analog() : 1);
  }
}

void np_apply_pad_slot(int seat, const PsxNetPad& pad) {
  if (seat < 0 || seat > 1 || seat >= g_np.player_count) return;
  np_diag_pad_applied(seat, &pad);
  PsxNetPad p = pad;
  sio_set_pad_connected(seat, 1);
  if (sio_pad_on_multitap(seat)) {
    const int analog_tap = sio_get_multitap_analog();
    sio_set_pad_config_capable(seat, analog_tap);
    if (!analog_tap) p = PsxNetPad{pad.buttons, {kCentre, kCentre, kCentre, kCentre}, 0, 1};
  } else {
    sio_set_pad_config_capable(seat, 1);
  }
  sio_set_pad_state_slot(seat, p.buttons);
  sio_set_pad_sticks(seat, p.axes[0], p.axes[1], p.axes[2], p.axes[3]);
  sio_request_pad_type(seat, p.analog ? 1 : 0);
  g_np.port_pad[seat] = p;
}

// ---- [SECTION] Session and rollback callbacks -----------------------------------

// The staged pad (the neutral pad when nothing is staged) as the 8-byte
// payload of the tick's local input.
void host_sample_local(uint32_t tick, RNetInputSample* out, void* user) {
  (void)user;
  if (!out) return;
  PsxNetPad p = g_np.staged_valid ? g_np.staged_pad : neutral_pad(1);
  psx_netplay_normalize_pad(&p);
  *out = RNetInputSample{};
  out->tick = tick;
  out->length = 8;
  out->payload[0] = (uint8_t)p.buttons;
  out->payload[1] = (uint8_t)(p.buttons >> 8);
  std::memcpy(out->payload + 2, p.axes, 4);
  out->payload[6] = p.analog ? 1 : 0;
  out->payload[7] = 1;
  out->valid = 1;
}

void host_publish(uint32_t tick, const RNetInputSample* inputs, uint32_t count, void* user) {
  (void)tick, (void)user;
  if (!inputs || count == 0 || (int32_t)count < 0) return;
  np_connect_pads();
  int n = (int)count < g_np.player_count ? (int)count : g_np.player_count;
  if (n > 2) n = 2;
  for (int seat = 0; seat < n; seat++) np_apply_pad_slot(seat, np_pad_from_payload(inputs[seat]));
}

void np_publish_hist_sio(uint32_t tick) {
  np_connect_pads();
  const int n = g_np.player_count >= 2 ? 2 : 1;
  for (int seat = 0; seat < n; seat++) {
    RbeInputFrame f;
    if (rbe_ih_get(&g_np.input_history, seat, tick, &f)) np_apply_pad_slot(seat, pad_from_frame(f));
  }
}

void np_rb_apply_frame_slot(int seat, uint32_t tick, uint16_t buttons, int8_t stick_x, int8_t stick_y, int analog) {
  RbeInputFrame f{};
  f.tick = tick;
  f.buttons = buttons;
  f.stick_x = stick_x;
  f.stick_y = stick_y;
  f.valid = 1;
  f.analog = analog ? 1 : 0;
  const PsxNetPad p = pad_from_frame(f);
  np_connect_pads();
  np_apply_pad_slot(seat, p);
}

}  // namespace vor_netplay

using namespace vor_netplay;

extern "C" {

void psx_netplay_normalize_pad(PsxNetPad* pad) {
  if (!pad) return;
  pad->present = 1;
  for (uint8_t& a : pad->axes)
    if (!pad->analog || (a >= kSnapLow && a <= kSnapHigh)) a = kCentre;
}

// ---- [SECTION] Staging -------------------------------------------------------------

// The first sample of a running tick is that tick's input; later ones only
// refresh the live pad.
void psx_netplay_stage_local(const PsxNetPad* pad) {
  if (!pad) {
    g_np.staged_valid = 0;
    g_np.live_valid = 0;
    return;
  }
  g_np.live_pad = *pad;
  psx_netplay_normalize_pad(&g_np.live_pad);
  g_np.live_valid = 1;
  if (active() && np_rnet().is_running(g_np.session)) {
    const uint32_t tick = np_rnet().sim_tick(g_np.session);
    if (g_np.local_tip_ready && g_np.local_tip_tick == tick) {
      np_diag_pad_live_only(tick, g_np.live_pad.buttons);
      return;
    }
    g_np.staged_pad = g_np.live_pad;
    g_np.staged_valid = 1;
    g_np.local_tip_ready = 1;
    g_np.local_tip_tick = tick;
    np_diag_pad_staged(tick, &g_np.staged_pad);
    return;
  }
  g_np.staged_pad = g_np.live_pad;
  g_np.staged_valid = 1;
}

int psx_netplay_port_pad(int seat, PsxNetPad* out) {
  if (!out || seat < 0 || seat > 1 || !g_np.port_pad[seat].present) return 0;
  *out = g_np.port_pad[seat];
  return 1;
}

int psx_netplay_needs_local_sample(void) {
  if (!active()) return 0;
  if (!np_rnet().is_running(g_np.session)) return 1;
  return !g_np.local_tip_ready || g_np.local_tip_tick != np_rnet().sim_tick(g_np.session) ? 1 : 0;
}

int psx_netplay_live_pad_buttons(uint16_t* out) {
  if (!out) return 0;
  *out = g_np.live_valid ? g_np.live_pad.buttons : 0xFFFF;
  return g_np.live_valid ? 1 : 0;
}

// A button held locally across a rollback load stays held in the restored
// port (active-low: AND keeps a press from either side). The start
// consumer then notes what the restored ports show.
void psx_netplay_on_rb_snap_loaded(void) {
  if (!active()) return;
  const int seat = g_np.local_slot;
  uint16_t sample = 0xFFFF;
  const bool have = g_np.staged_valid || g_np.live_valid;
  if (g_np.staged_valid)
    sample = g_np.staged_pad.buttons;
  else if (g_np.live_valid)
    sample = g_np.live_pad.buttons;
  if (seat > 1) {
    np_diag_clear_latches();
  } else if (have && seat >= 0) {
    const uint16_t port = (uint16_t)sio_get_pad_buttons_slot(seat);
    const uint16_t merged = port & sample;
    if (merged != port) sio_set_pad_state_slot(seat, merged);
    np_diag_snap_load_continuity(seat, g_np.live_valid ? g_np.live_pad.buttons : 0xFFFF, sample, port, merged);
  }
  const uint32_t sim = g_np.session ? np_rnet().sim_tick(g_np.session) : 0;
  for (int s = 0; s < 2 && s < g_np.player_count; s++)
    psx_start_consumer_note(s, sim, (uint16_t)sio_get_pad_buttons_slot(s));
}

}  // extern "C"

// The host's netplay frame barrier and netplay presentation (host_netplay.cpp),
// and the netplay GPU mode (host_video.cpp). Only host/ and tests/host/
// include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx-runtime/netplay/netplay.h"

namespace vor_host {

// What the admission barrier calls: the netplay integration, the clock, the
// pad capture, the window's events and the picture. The program uses the
// live table; a test installs its own.
struct HostNetplayBarrierServices {
  uint64_t (*now_ms)();
  void (*delay_ms)(uint32_t ms);
  int (*is_running)();
  void (*pump)();
  void (*touch_peer_liveness)();
  int (*peer_disconnected)(uint32_t timeout_ms);
  uint32_t (*liveness_timeout_ms)();
  int (*in_load_barrier)();
  int (*consume_load_apply_failed)();
  int (*admit_wait_info)(char* text, size_t size, uint32_t* sim, int32_t* lead);
  int (*lobby_pump)();
  int (*input_desync)(uint32_t* tick, uint32_t* local_hash, uint32_t* remote_hash);
  int (*needs_local_sample)();
  int (*tip_holding)();
  // The local pad: the neutral pad headless, else the input player's device.
  void (*capture)(PsxNetPad* out);
  void (*stage_local)(const PsxNetPad* pad);
  int (*poll_admit)();
  void (*flush_resume)();
  bool (*headless)();
  // Drains the window's events; the reason that ends the match, or null.
  const char* (*drain_events)();
  int (*keep_picture)();
  void (*hold_last)();
  void (*wait_recv)(uint32_t ms);
  void (*soft_exit)(const char* reason);
  bool (*return_to_lobby_requested)();
  int (*active)();
};
HostNetplayBarrierServices host_netplay_live_barrier_services();
// Null restores the live table.
void host_netplay_set_barrier_services(const HostNetplayBarrierServices* services);
// Forgets the barrier's and the presentation's state (tests).
void host_netplay_reset();

// Waits until the next frame is admitted or a return to the lobby was
// requested; arg -1: the barrier captures the local pad itself.
void netplay_barrier_admit(int arg);
// Presentation while the rollback controller replays: 1 when this frame
// holds the last picture instead of presenting.
int netplay_resimulation_present_policy();
bool netplay_replay_catchup_should_live_present(uint32_t remaining);
void netplay_hold_last_present_tick();
void netplay_note_present();
// The local player's half of a split-screen picture (0 left, 1 right), or
// -1 when the local viewport does not apply.
int netplay_local_viewport_slot();
bool crop_present_to_netplay_local_viewport(uint32_t* pixels, uint32_t* width, uint32_t rows);
// The crop itself for a half (0 left, 1 right); false for another slot or
// an empty picture.
bool crop_present_to_half(uint32_t* pixels, uint32_t* width, uint32_t rows, int slot);
// Dual raster is presenting with OpenGL.
int netplay_gl_dual_quality();
// The netplay GPU mode is established.
bool host_video_netplay_sw_gpu_locked();

}  // namespace vor_host

// The netplay GPU mode (the netplay integration calls it when a session
// starts): the software rasteriser owns VRAM, OpenGL at most presents.
extern "C" void psx_frontend_netplay_force_sw_gpu(void);

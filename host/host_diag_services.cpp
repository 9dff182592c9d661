// The services the host hands the diagnostics, registered once a session
// has its CPU and frame counter: the presented-frame counter and presenter
// counters, the latency ring, the stack profile, the present ring and the
// scan-line and native-wide switches, the audio output's figures,
// netplay's session state and coordinated save-state requests, and the
// presenter's shot.
#include "host/host_audio.h"
#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_latency.h"
#include "host/host_setters.h"
#include "host/host_video_internal.h"
#include "psx-runtime/diagnostics/diagnostics.h"
#include "psx-runtime/netplay/netplay.h"

namespace vor_host {

namespace {

void present_counters(uint32_t* slow_count, int32_t* vsync_disabled) {
  *slow_count = (uint32_t)g_present_slow_count;
  *vsync_disabled = g_present_vsync_disabled;
}

int present_ring_record(uint64_t seq, DiagPresentRecord* out) {
  PresentRingRecord r;
  if (!present_ring_get(seq, &r)) return 0;
  *out = DiagPresentRecord{};
  out->frame = r.frame;
  out->display_w = r.width;
  out->display_h = r.present_h;
  out->present_w = r.present_w;
  out->extra_w = r.extra_w;
  out->path = r.kind;
  out->flag = r.fallback;
  out->game_mode = r.ws_game_mode;
  out->native43 = r.native43;
  out->frames_since_tag = r.frames_since_tag > 2147483647u ? 2147483647 : (int32_t)r.frames_since_tag;
  out->gte_verts = r.gte_prev_verts;
  out->ovh_prims = r.ovh_prev;
  return 1;
}

}  // namespace

void host_diag_services_register(uint64_t (*frame_count)(void)) {
  DiagHostServices s{};
  s.frame_count = frame_count;
  s.present_counters = present_counters;
  s.latency_summary_json = latency_ring_summary_json;
  s.latency_frames_json = latency_ring_dump_json;
  s.stack_profile_json = stack_profile_json;
  s.present_ring_total = present_ring_total;
  s.present_ring_get = present_ring_record;
  s.set_scanlines = psx_video_set_scanlines;
  s.get_scanlines = psx_video_get_scanlines;
  s.set_native_wide = psx_ws_set_native_wide;
  s.get_native_wide = psx_ws_get_native_wide;
  s.audio_out_stats = psx_audio_out_stats;
  s.netplay_active = psx_netplay_active;
  s.netplay_is_host = psx_netplay_is_host;
  s.netplay_request_save = psx_netplay_request_save;
  s.netplay_request_load = psx_netplay_request_load;
  s.present_shot_request = present_shot_request;
  s.present_shot_seq = present_shot_seq;
  s.present_shot_ok = present_shot_ok;
  diag_set_host_services(&s);
}

}  // namespace vor_host

// The services the host hands the diagnostics, registered once a session
// has its CPU and frame counter: the presented-frame counter and presenter
// counters, the latency ring, the stack profile, the present ring and the
// scan-line and native-wide switches, the audio output's figures, netplay's
// session state and coordinated save-state requests, the load acceleration
// switches, the disc-load transitions, the movie-skip settings and the
// presenter's shot.
#include "host/host_audio.h"
#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_latency.h"
#include "host/host_setters.h"
#include "host/host_speedup.h"
#include "host/host_video_internal.h"
#include "psx-runtime/diagnostics/diagnostics.h"
#include "psx-runtime/netplay/netplay.h"

namespace vor_host {

namespace {

// Both pointers are written without a null test, so the diagnostics must pass two valid addresses.
void present_counters(uint32_t* slow_count, int32_t* vsync_disabled) {
  *slow_count = (uint32_t)g_present_slow_count;
  *vsync_disabled = g_present_vsync_disabled;
}

// Translates one entry of the host's present ring into the diagnostics' record. A seq that
// present_ring_get refuses returns 0 and leaves *out as it was; on success *out is cleared first,
// so a field not assigned here carries nothing over from the caller's last read.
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
  // The ring counts unsigned and the record signed, so larger values are pinned at 2147483647; a
  // count of 3000000000 would not fit the signed field.
  out->frames_since_tag = r.frames_since_tag > 2147483647u ? 2147483647 : (int32_t)r.frames_since_tag;
  out->gte_verts = r.gte_prev_verts;
  out->ovh_prims = r.ovh_prev;
  return 1;
}

// Setter and getter in one: 0 or 1 is stored, while any other argument, such as -1, only reads.
// The answer is folded to 0 or 1 whatever nonzero value the settings hold.
int turbo_loads(int set) {
  HostSpeedupSettings* speed = host_speedup_settings();
  if (set == 0 || set == 1) speed->turbo_loads_enabled = set;
  return speed->turbo_loads_enabled != 0 ? 1 : 0;
}

// Keeps the same convention as turbo_loads, so a caller can query either switch with -1 without
// changing it.
int turbo_audio_sink(int set) {
  HostSpeedupSettings* speed = host_speedup_settings();
  if (set == 0 || set == 1) speed->turbo_audio_sink_enabled = set;
  return speed->turbo_audio_sink_enabled != 0 ? 1 : 0;
}

// The record is filled by position, so the order of the values must follow the field order of
// DiagLoadTransition. *out changes only when 1 is returned.
int load_transition_record(uint64_t seq, DiagLoadTransition* out) {
  LoadTransition r;
  if (!load_transition_get(seq, &r)) return 0;
  *out = DiagLoadTransition{r.frame, r.host_ms, r.loading_frames, r.data_read_active, r.loading, r.accel_active};
  return 1;
}

// The path handed out is the buffer of active_config_path itself, so the pointer dies when that
// string is next changed. An empty path is reported as nullptr, which lets the reader tell "no
// config" from a name.
void fmv_settings(DiagFmvSettings* out) {
  const HostSpeedupSettings* speed = host_speedup_settings();
  const std::string& path = host_state().active_config_path;
  *out = DiagFmvSettings{path.empty() ? nullptr : path.c_str(), speed->auto_skip_fmv, speed->fmv_skip_no_xa_hold,
                         speed->fmv_skip_total_table, speed->fmv_skip_movie_id};
}

}  // namespace

void host_diag_services_register(uint64_t (*frame_count)(void)) {
  // Value-initialised, so a service that gets no assignment below is null rather than garbage. The
  // table is a local: its address is good only during the final call.
  DiagHostServices s{};
  s.frame_count = frame_count;
  s.present_counters = present_counters;
  s.latency_summary_json = latency_ring_summary_json;
  s.latency_frames_json = latency_ring_dump_json;
  s.stack_profile_json = stack_profile_json;
  s.present_ring_total = present_ring_total;
  // The ring goes through the local adapter because the diagnostics use their own record type;
  // services whose signature already fits are entered directly.
  s.present_ring_get = present_ring_record;
  s.set_scanlines = psx_video_set_scanlines;
  s.get_scanlines = psx_video_get_scanlines;
  s.set_native_wide = psx_ws_set_native_wide;
  s.get_native_wide = psx_ws_get_native_wide;
  s.audio_out_stats = psx_audio_out_stats;
  s.netplay_active = psx_netplay_active;
  s.netplay_is_resimulating = psx_netplay_is_resimulating;
  s.netplay_is_host = psx_netplay_is_host;
  s.netplay_request_save = psx_netplay_request_save;
  s.netplay_request_load = psx_netplay_request_load;
  s.turbo_loads = turbo_loads;
  s.turbo_loads_frames = host_speedup_turbo_loads_frames;
  s.turbo_audio_sink = turbo_audio_sink;
  s.turbo_audio_sink_active = host_speedup_turbo_audio_sink_active;
  s.turbo_audio_sink_frames = host_audio_turbo_sink_frames;
  s.load_transition_total = load_transition_total;
  s.load_transition_get = load_transition_record;
  s.fmv_settings = fmv_settings;
  s.present_shot_request = present_shot_request;
  s.present_shot_seq = present_shot_seq;
  s.present_shot_ok = present_shot_ok;
  diag_set_host_services(&s);
}

}  // namespace vor_host

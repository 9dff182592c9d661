// The services the host registers for the diagnostics (diagnostics.h
// [HOST]): one table, copied at registration; an entry the host left null
// reads as absent. Also the VRAM sync before the diagnostics read VRAM,
// which asks the OpenGL back end when it draws.
#include "psx-runtime/diagnostics/diag_internal.h"

#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gpu.h"

namespace {
DiagHostServices s_host;
}

extern "C" void diag_set_host_services(const DiagHostServices* services) {
  s_host = services ? *services : DiagHostServices{};
}

extern "C" const DiagHostServices* diag_host(void) { return &s_host; }

extern "C" int diag_netplay_is_resimulating(void) {
  return s_host.netplay_is_resimulating ? s_host.netplay_is_resimulating() : 0;
}

extern "C" uint64_t diag_host_frame_count(void) { return s_host.frame_count ? s_host.frame_count() : 0; }

extern "C" void diag_host_present_counters(uint32_t* slow_count, int32_t* vsync_disabled) {
  uint32_t slow = 0;
  int32_t vsync_off = 0;
  if (s_host.present_counters) s_host.present_counters(&slow, &vsync_off);
  if (slow_count) *slow_count = slow;
  if (vsync_disabled) *vsync_disabled = vsync_off;
}

extern "C" bool diag_host_audio_out(DiagAudioOut* out) {
  *out = DiagAudioOut{};
  if (!s_host.audio_out_stats) return false;
  return s_host.audio_out_stats(&out->fill_ms, &out->target_ms, &out->underruns, &out->overflow_drops,
                                &out->correction, &out->legacy, &out->host_rate) != 0;
}

// The OpenGL back end reads its frame buffer back when it drew last; the
// software renderer draws into the GPU's VRAM itself.
extern "C" void diag_renderer_sync_vram(void) {
  if (gr_backend() == GPU_BACKEND_OPENGL) gl_renderer_sync_cpu();
}

// The widescreen engine's connection to the core: the table the engine (in
// the GPU library) installs, the GTE's two widescreen points that forward to
// it, and the site counters the engine's debug record reads. Kept apart from
// the sites themselves so that the GTE and the GPU need nothing else of the
// core's memory map.
#include "gte.h"
#include "ws_sites.h"

namespace {

int32_t no_margin() { return 0; }
void aspect_43(int32_t* num, int32_t* den) {
  *num = 4;
  *den = 3;
}
uint32_t frame_zero() { return 0; }
void no_note(uint32_t) {}
int no_nclip() { return 0; }
int16_t same_x(int16_t x) { return x; }
int32_t same_value(int32_t value, int32_t, int32_t, int32_t) { return value; }
void no_ring_note(uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) {}
void no_range(int32_t, int32_t) {}
uint32_t no_anchor() { return 0; }
void no_tag(uint32_t, int32_t) {}

const PsxWsEngineHooks kDefaultEngine = {no_margin, no_margin,  no_margin,    aspect_43,    frame_zero,
                                         no_note,   no_nclip,   no_nclip,     same_x,       same_value,
                                         no_ring_note, no_range, no_anchor,   no_tag};
PsxWsEngineHooks s_engine = kDefaultEngine;

}  // namespace

PsxWsSiteCounters g_ws_site_counters;

extern "C" {

void psx_ws_set_engine_hooks(const PsxWsEngineHooks* hooks) {
  s_engine = kDefaultEngine;
  if (!hooks) return;
  if (hooks->x_margin) s_engine.x_margin = hooks->x_margin;
  if (hooks->activation_margin) s_engine.activation_margin = hooks->activation_margin;
  if (hooks->cull_guard) s_engine.cull_guard = hooks->cull_guard;
  if (hooks->aspect) s_engine.aspect = hooks->aspect;
  if (hooks->frame_count) s_engine.frame_count = hooks->frame_count;
  if (hooks->note_gte_project) s_engine.note_gte_project = hooks->note_gte_project;
  if (hooks->precise_nclip_enabled) s_engine.precise_nclip_enabled = hooks->precise_nclip_enabled;
  if (hooks->native_wide_active) s_engine.native_wide_active = hooks->native_wide_active;
  if (hooks->backdrop_x) s_engine.backdrop_x = hooks->backdrop_x;
  if (hooks->backdrop_value) s_engine.backdrop_value = hooks->backdrop_value;
  if (hooks->backdrop_ring_note) s_engine.backdrop_ring_note = hooks->backdrop_ring_note;
  if (hooks->backdrop_source_range) s_engine.backdrop_source_range = hooks->backdrop_source_range;
  if (hooks->sprite_anchor_addr) s_engine.sprite_anchor_addr = hooks->sprite_anchor_addr;
  if (hooks->sprite_tag) s_engine.sprite_tag = hooks->sprite_tag;
}

const PsxWsEngineHooks* psx_ws_engine_hooks(void) { return &s_engine; }

void psx_ws_site_counters(PsxWsSiteCounters* out) {
  if (out) *out = g_ws_site_counters;
}

}  // extern "C"

// Every perspective transform (3 for RTPT, 1 for RTPS) and the NCLIP choice.
void psx_ws_note_gte_project(uint32_t count) { s_engine.note_gte_project(count); }
int gpu_ws_precise_nclip_enabled() { return s_engine.precise_nclip_enabled(); }

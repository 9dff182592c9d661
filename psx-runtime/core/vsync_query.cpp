// The vertical-sync query shortcut: the game dispatcher asks it before every
// compiled game function. Only its bookkeeping is live: the event-horizon
// site lists the host registers at start, the switches and the statistics
// the debug server and the host read. Nothing configures a function in the
// player, and a configured one has no hand-written equivalent here: its
// calls count as fallbacks and the compiled function runs.
#include <cinttypes>
#include <cstdio>

#include "psx-runtime/core/idle_skip.h"

namespace {

struct SiteList {
  uint32_t pc[PSX_VSYNC_QUERY_MAX_SITES];
  uint32_t count;
  uint64_t hits, cycles;

  void add(uint32_t site) {
    if (site == 0 || count >= PSX_VSYNC_QUERY_MAX_SITES) return;
    for (uint32_t i = 0; i < count; i++)
      if (pc[i] == site) return;
    pc[count++] = site;
  }
};

struct VsyncQuery {
  uint32_t func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, timer1_cache_value;
  int enabled, horizon_enabled, extra_horizon_enabled, horizon_any;
  uint64_t calls, handled, fallback_mode, fallback_diagnostic, fallback_layout;
  SiteList horizon, extra;
};

constexpr VsyncQuery kStartUp = {0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, {}, {}};
VsyncQuery s_vq = kStartUp;

}  // namespace

extern "C" {

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_value) {
  s_vq.func = func;
  s_vq.counter_addr = counter_addr;
  s_vq.gpustat_ptr_addr = gpustat_ptr_addr;
  s_vq.timer1_ptr_addr = timer1_ptr_addr;
  s_vq.timer1_cache_value = timer1_cache_value;
}

bool psx_vsync_query_hle_try(CPUState* ctx, uint32_t pc) {
  (void)ctx;
  if (s_vq.func == 0 || pc != s_vq.func) return false;
  s_vq.calls++;
  s_vq.fallback_mode++;  // no equivalent of the configured function: it runs compiled
  return false;
}

void psx_vsync_query_hle_add_event_horizon_site(uint32_t pc) { s_vq.horizon.add(pc); }
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t pc) { s_vq.extra.add(pc); }
void psx_vsync_query_hle_set_enabled(int on) { s_vq.enabled = on != 0; }
void psx_vsync_query_hle_set_horizon_enabled(int on) { s_vq.horizon_enabled = on != 0; }
void psx_vsync_query_hle_set_extra_horizon_enabled(int on) { s_vq.extra_horizon_enabled = on != 0; }
void psx_vsync_query_hle_set_horizon_any(int on) { s_vq.horizon_any = on != 0; }

void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles) {
  if (hits) *hits = s_vq.horizon.hits + s_vq.extra.hits;
  if (cycles) *cycles = s_vq.horizon.cycles + s_vq.extra.cycles;
}

int psx_vsync_query_hle_stats_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const int n = std::snprintf(
      buf, (size_t)size,
      "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,\"calls\":%" PRIu64
      ",\"handled\":%" PRIu64 ",\"fallback_mode\":%" PRIu64 ",\"fallback_diagnostic\":%" PRIu64
      ",\"fallback_layout\":%" PRIu64 ",\"horizon_sites\":%u,\"horizon_hits\":%" PRIu64
      ",\"horizon_cycles\":%" PRIu64 ",\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%" PRIu64
      ",\"extra_horizon_cycles\":%" PRIu64,
      s_vq.enabled, s_vq.horizon_enabled, s_vq.extra_horizon_enabled, s_vq.horizon_any, s_vq.calls, s_vq.handled,
      s_vq.fallback_mode, s_vq.fallback_diagnostic, s_vq.fallback_layout, s_vq.horizon.count, s_vq.horizon.hits,
      s_vq.horizon.cycles, s_vq.extra.count, s_vq.extra.hits, s_vq.extra.cycles);
  if (n < 0) return 0;
  return n < size ? n : size - 1;  // the length written, never past the buffer
}

void psx_vsync_query_hle_reset(void) { s_vq = kStartUp; }

}  // extern "C"

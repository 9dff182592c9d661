// The host's side of netplay frames: the admission barrier it waits at
// before the first frame and after every vblank (the local pad sample, the
// dead-link, stalled-peer and failed-load checks, the window kept alive),
// the start barrier of a session, and the presentation rules that exist
// only for netplay (the replay catch-up presents, the hold of the last
// picture, the present timing, the local-viewport split screen and its
// display aspect).
//
// [SECTION] Barrier services
// [SECTION] Admission barrier
// [SECTION] Start barrier
// [SECTION] Presentation
#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_setters.h"
#include "host/host_netplay.h"
#include "host/host_video_internal.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/lobby/lobby.h"
#include "psx-runtime/netplay/netplay.h"
#include "psx-runtime/netplay/netplay_diag.h"

namespace vor_host {

namespace {

// ---- [SECTION] Barrier services ---------------------------------------------------

uint64_t live_now_ms() { return SDL_GetTicks(); }
void live_delay_ms(uint32_t ms) { SDL_Delay(ms); }
int live_lobby_pump() { return psx_lobby_pump(); }
bool live_headless() { return host_state().headless; }
void live_capture(PsxNetPad* out) {
  // Without a window the pad is neutral. PlayStation buttons read 1 when released, so 0xFFFF means
  // none pressed, and 0x80 is a centred stick axis.
  if (host_state().headless) {
    *out = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 1, 1};
    return;
  }
  capture_local_human_pad(out);
}
// The events of a windowed wait: the close button and Escape end the match,
// a gamepad plugged in or out refreshes the players' devices.
const char* live_drain_events() {
  SDL_Event e;
  // The first event that ends the match stops the drain, and later events stay in SDL's queue.
  while (SDL_PollEvent(&e)) {
    if (e.type == SDL_EVENT_QUIT) return "sdl_window_close";
    if (e.type == SDL_EVENT_KEY_DOWN && e.key.key == SDLK_ESCAPE) return "netplay_barrier_escape";
    if (e.type == SDL_EVENT_GAMEPAD_ADDED || e.type == SDL_EVENT_GAMEPAD_REMOVED) refresh_player_devices();
  }
  if (!vor_netplay::psx_start_bisect_no_gc_update_in_admit()) SDL_UpdateGamepads();
  return nullptr;
}
void live_hold_last() { netplay_hold_last_present_tick(); }
// Says when the waiting window should repeat its last picture. The video case leaves replays out,
// because netplay_resimulation_present_policy does the holding during those.
int live_keep_picture() {
  return psx_netplay_rb_tip_holding() || psx_netplay_rb_media_kf_busy() ||
         (psx_netplay_rb_fmv_media_active() && psx_netplay_rollback_mode() && !psx_netplay_is_resimulating());
}

// The entries are matched to HostNetplayBarrierServices by position. Some share a signature, such
// as live_lobby_pump and live_keep_picture, so swapping them would still compile.
const HostNetplayBarrierServices kLiveBarrier = {
    live_now_ms,
    live_delay_ms,
    psx_netplay_is_running,
    psx_netplay_pump,
    psx_netplay_touch_peer_liveness,
    psx_netplay_peer_disconnected,
    psx_netplay_running_liveness_timeout_ms,
    psx_netplay_in_load_barrier,
    psx_netplay_consume_load_apply_failed,
    psx_netplay_admit_wait_info,
    live_lobby_pump,
    psx_netplay_input_desync,
    psx_netplay_needs_local_sample,
    psx_netplay_rb_tip_holding,
    live_capture,
    psx_netplay_stage_local,
    psx_netplay_poll_admit,
    psx_netplay_rb_flush_resume,
    live_headless,
    live_drain_events,
    live_keep_picture,
    live_hold_last,
    psx_netplay_wait_recv,
    netplay_soft_exit,
    psx_return_to_lobby_requested,
    psx_netplay_active,
};
// The admission barrier makes its netplay calls through this copy, so a substitute table can drive
// it without a live peer or clock.
HostNetplayBarrierServices s_barrier = kLiveBarrier;

// The first two limits count from entry into the barrier, the first during a state load and the
// second while the link is not yet running. The third counts from the moment the link is seen
// running.
constexpr uint64_t kBarrierStallMs = 90000;
constexpr uint64_t kLinkStallMs = 90000;
constexpr uint64_t kAdmitStallMs = 20000;
constexpr uint64_t kProgressLineMs = 2000;

struct NetplayHostState {
  bool desync_logged = false;
  // Timing for the FPS readout (PSX_NETPLAY_TIMING).
  int timing_enabled = -1;
  // In performance-counter ticks, unlike the fields ending in _ms. Zero means that nothing has
  // been admitted yet.
  uint64_t last_admit_end = 0;
  uint64_t guest_ticks = 0, admit_ticks = 0, timing_frames = 0;
  uint64_t present_last_ms = 0;
  uint32_t present_gaps_ms[128] = {};
  uint32_t present_gaps_n = 0;
  uint64_t hold_last_ms = 0;
  uint64_t catchup_present_ms = 0;
  // Starts at a value no ordinary tick has, so the first catch-up is logged even at tick 0.
  uint32_t catchup_logged_sim = 0xFFFFFFFFu;
  // The highest tick met so far during replays. Ticks at or below it count as already seen.
  uint32_t present_sim_watermark = 0;
};
NetplayHostState s_np;

// Reads the variable once and keeps the answer until host_netplay_reset sets it back to -1. Unset,
// empty or starting with "0" means off; other text turns it on.
bool timing_on() {
  if (s_np.timing_enabled < 0) {
    const char* v = std::getenv("PSX_NETPLAY_TIMING");
    s_np.timing_enabled = v && *v && *v != '0' ? 1 : 0;
  }
  return s_np.timing_enabled == 1;
}

// A turn of the admission wait that took no sample: the device's Start as
// the player holds it, with the tip-hold and replay state.
void spin_line() {
  int p = psx_netplay_input_player();
  // A player number other than 0 or 1 falls back to player 0, so the lookup of the held Start
  // button stays in range.
  if (p != 0 && p != 1) p = 0;
  vor_netplay::psx_start_bisect_log("spin", psx_netplay_sim_tick(), device_start_held(p), -1, -1, -1, 0,
                                    psx_netplay_rb_tip_holding(), psx_netplay_is_resimulating());
}

// The wait as the stall lines print it: sim tick, label ("?" when empty), lead.
struct WaitInfo {
  uint32_t sim = 0;
  int32_t lead = 0;
  char stall[96] = {};
};
WaitInfo wait_info() {
  WaitInfo w;
  s_barrier.admit_wait_info(w.stall, sizeof w.stall, &w.sim, &w.lead);
  if (!w.stall[0]) std::snprintf(w.stall, sizeof w.stall, "?");
  return w;
}

// Ends the match; true when the barrier must return (a lobby return was
// requested; without a lobby the process has ended already).
bool soft_exit(const char* reason) {
  s_barrier.soft_exit(reason);
  return s_barrier.return_to_lobby_requested();
}

bool stall_exit(const char* format, const char* reason) {
  // The format arrives as a parameter, so each caller's string must take %u, %s and %d in that
  // order.
  const WaitInfo w = wait_info();
  std::fprintf(stderr, format, w.sim, w.stall, w.lead);
  std::fflush(stderr);
  return soft_exit(reason);
}

}  // namespace

HostNetplayBarrierServices host_netplay_live_barrier_services() { return kLiveBarrier; }

// Null puts the live services back. The table is copied, so the caller's need not outlive the
// call.
void host_netplay_set_barrier_services(const HostNetplayBarrierServices* services) {
  s_barrier = services ? *services : kLiveBarrier;
}

// Ticks and times from one session would mislead the next. With a watermark left at 5000, a new
// match's replays would treat ticks 1 to 5000 as already seen.
void host_netplay_reset() { s_np = NetplayHostState{}; }

// ---- [SECTION] Admission barrier -------------------------------------------------

void netplay_barrier_admit(int arg) {
  (void)arg;  // -1: the barrier captures the local pad itself (both callers)
  if (!s_barrier.active()) return;
  if (!s_barrier.headless()) {
    // The pump moves pending system events into SDL's queue so that the flush can reach them. A
    // close request from before the wait is dropped, and one that arrives during the wait ends the
    // match through drain_events.
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_EVENT_QUIT);
  }
  const uint64_t entry = s_barrier.now_ms();
  const uint64_t counter_entry = timing_on() ? SDL_GetPerformanceCounter() : 0;
  // The gap between the last admission and this entry is the time spent in the guest frame. The
  // first entry has no earlier admission and is not counted.
  if (timing_on() && s_np.last_admit_end) {
    s_np.guest_ticks += counter_entry - s_np.last_admit_end;
    s_np.timing_frames++;
  }
  uint64_t running_since = 0;
  uint64_t last_line = entry;
  for (bool first = true;; first = false) {
    const uint64_t now = s_barrier.now_ms();
    const bool running = s_barrier.is_running() != 0;
    if (running && !running_since) running_since = now;
    // The network is serviced before the checks below, so they judge what has arrived by now and
    // not the state of the previous turn.
    s_barrier.pump();
    // The time spent in the guest frame is not silence from the peer.
    if (first) s_barrier.touch_peer_liveness();
    const bool in_barrier = s_barrier.in_load_barrier() != 0;
    // The peer timeout applies only to a running match. While linking or loading, 0 is passed and
    // the longer stall limits below bound the wait.
    const uint32_t liveness = running && !in_barrier ? s_barrier.liveness_timeout_ms() : 0;
    if (s_barrier.peer_disconnected(liveness)) {
      // If soft_exit returns false, no lobby return was requested and the loop carries on. The
      // same holds for the other exits below.
      if (soft_exit("netplay_peer_disconnect")) return;
    }
    if (s_barrier.consume_load_apply_failed()) {
      if (soft_exit("netplay_load_failed")) return;
    }
    // One branch is taken per turn, so a state load is held only to its own limit. If linking
    // takes 50 s, the running limit is reached at 70 s, not at 20 s, because running_since starts
    // with the link.
    if (in_barrier && now - entry >= kBarrierStallMs) {
      if (stall_exit("tarvel: netplay state barrier timeout sim=%u stall=%s lead=%d — returning to lobby\n",
                     "netplay_load_stall"))
        return;
    } else if (!running && !in_barrier && now - entry >= kLinkStallMs) {
      if (stall_exit("tarvel: netplay link stall timeout sim=%u stall=%s lead=%d — returning to lobby\n",
                     "netplay_link_stall"))
        return;
    } else if (running && !in_barrier && running_since && now - running_since >= kAdmitStallMs) {
      if (stall_exit("tarvel: netplay admit stall timeout sim=%u stall=%s lead=%d — returning to lobby\n",
                     "netplay_admit_stall"))
        return;
    } else if (now - last_line >= kProgressLineMs) {
      last_line = now;
      const WaitInfo w = wait_info();
      const uint64_t waited = running ? now - running_since : now - entry;
      std::fprintf(stderr, "tarvel: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n", w.sim, w.stall,
                   w.lead, (unsigned long long)waited, running ? "" : ", linking");
    }
    s_barrier.lobby_pump();
    uint32_t tick = 0, local = 0, remote = 0;
    // A desync keeps the turn from reaching poll_admit, so no further frame is admitted while it
    // lasts. The loop still pumps the network and runs the checks above, whose stall limits then
    // end the wait.
    if (s_barrier.input_desync(&tick, &local, &remote)) {
      if (!s_np.desync_logged) {
        std::fprintf(stderr, "tarvel: netplay INPUT desync tick=%u local=%08x remote=%08x — stalled\n", tick, local,
                     remote);
        std::fflush(stderr);
        s_np.desync_logged = true;
      }
      s_barrier.delay_ms(16);
      continue;
    }
    // The sample is staged before poll_admit in the same turn, so a frame that lacks only the
    // local input can be admitted at once. During a tip hold the pad is captured even when no
    // sample is asked for, unless the diagnostic switch turns that off.
    if (s_barrier.needs_local_sample() ||
        (s_barrier.tip_holding() && !vor_netplay::psx_start_bisect_no_tiphold_capture())) {
      PsxNetPad pad;
      s_barrier.capture(&pad);
      s_barrier.stage_local(&pad);
    } else if (vor_netplay::psx_start_bisect_spin_log() && !s_barrier.headless()) {
      spin_line();
    }
    if (s_barrier.poll_admit()) {
      // Cleared on admission, so a later desync is logged again, while one long stall prints a
      // single line.
      s_np.desync_logged = false;
      if (timing_on()) {
        const uint64_t end = SDL_GetPerformanceCounter();
        s_np.admit_ticks += end - counter_entry;
        s_np.last_admit_end = end;
      }
      return;
    }
    s_barrier.flush_resume();
    if (!s_barrier.headless()) {
      if (const char* reason = s_barrier.drain_events()) {
        if (soft_exit(reason)) return;
      }
    }
    // This return admits no frame. The function gives no result, so callers must check
    // psx_return_to_lobby_requested before going on, as the start barrier does.
    if (s_barrier.return_to_lobby_requested()) return;
    if (s_barrier.keep_picture()) s_barrier.hold_last();
    // Waits briefly for network data so that the loop does not spin at full speed. The heartbeat
    // follows on each such turn, because a long wait here is not a hang.
    s_barrier.wait_recv(1);
    starvation_watchdog_heartbeat();
  }
}

// ---- [SECTION] Start barrier ---------------------------------------------------------

int handover_netplay_start_barrier(bool rematch) {
  if (!host_state().headless) {
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_EVENT_QUIT);
  }
  std::printf("tarvel: netplay waiting for peer START + tick-0 admit…\n");
  std::fflush(stdout);
  netplay_barrier_admit(-1);
  // The barrier returns in the same way after an admission and after a lobby return, so this flag
  // tells them apart. Returning 1 here leaves the vsync, idle-skip and video-skip settings
  // untouched.
  if (psx_return_to_lobby_requested()) return 1;
  g_netplay_vsync_forced_off = true;
  apply_present_cadence();
  // Changes the global setting and does not restore it on return. The line is printed only if it
  // was on.
  if (g_idle_skip_enabled) {
    g_idle_skip_enabled = 0;
    std::printf("tarvel: netplay — idle_skip forced off\n");
  }
  host_state().auto_skip_fmv = 0;
  std::printf("tarvel: netplay lockstep armed (sim_tick=%u, vsync off)\n", psx_netplay_sim_tick());
  if (rematch) {
    char stall[96];
    uint32_t sim = 0;
    int32_t lead = 0;
    psx_netplay_admit_wait_info(stall, sizeof stall, &sim, &lead);
    std::fprintf(stderr, "tarvel: rematch enter-guest sim=%u stall=%s lead=%d device_svc=%d call_unit=%d cyc=%llu\n",
                 sim, stall[0] ? stall : "-", lead, (int)psx_in_device_service, overlay_loader_call_unit_depth(),
                 (unsigned long long)psx_get_cycle_count());
  }
  std::fflush(stdout);
  return 0;
}

// ---- [SECTION] Presentation --------------------------------------------------------

// A long replay shows about seven pictures a second instead of freezing.
bool netplay_replay_catchup_should_live_present(uint32_t remaining) {
  // Returning true also starts the next 150 ms interval, so call this only when the picture will
  // really be shown. Short replays of 24 ticks or fewer stay held throughout.
  if (remaining <= 24) return false;
  const uint64_t now = s_barrier.now_ms();
  if (s_np.catchup_present_ms && now - s_np.catchup_present_ms < 150) return false;
  s_np.catchup_present_ms = now;
  const uint32_t sim = psx_netplay_sim_tick();
  if (sim != s_np.catchup_logged_sim) {
    s_np.catchup_logged_sim = sim;
    std::fprintf(stderr, "tarvel: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", remaining, sim,
                 psx_netplay_rb_episode_target());
  }
  return true;
}

// Returns 1 to hold the last picture and 0 to present the new one. With the watermark at 100, a
// replay over ticks 95 to 103 holds 95 to 100, apart from catch-up pictures, and presents 101 to
// 103. During video playback all of them are held, but the watermark still moves.
int netplay_resimulation_present_policy() {
  if (!psx_netplay_is_resimulating()) return 0;
  const uint32_t sim = psx_netplay_sim_tick();
  // Ticks 0 and 0xFFFFFFFF are not taken as positions. Storing the latter as the watermark would
  // make every later tick look old.
  const bool valid = sim != 0 && sim != 0xFFFFFFFFu;
  const bool fresh = valid && sim > s_np.present_sim_watermark;
  int hold = 0;
  if (psx_netplay_rb_fmv_media_active())
    hold = 1;
  else if (!fresh)
    hold = netplay_replay_catchup_should_live_present(psx_netplay_rb_confirmed_remaining()) ? 0 : 1;
  if (fresh) s_np.present_sim_watermark = sim;
  if (hold) netplay_hold_last_present_tick();
  return hold;
}

void netplay_hold_last_present_tick() {
  long interval = std::lround(g_frame_period_ms);
  // Repeats are spaced one frame period apart, kept within 8 to 33 ms: 16.7 ms rounds to 17, and a
  // period of 100 ms is cut to 33. The barrier and the replay policy both call this, and the
  // shared time stops them from presenting twice in one period.
  interval = interval < 8 ? 8 : interval > 33 ? 33 : interval;
  HostVideo& v = host_video();
  const uint64_t now = s_barrier.now_ms();
  if (s_np.hold_last_ms && now - s_np.hold_last_ms < (uint64_t)interval) return;
  if (v.gl_active) {
    // When there is nothing to show, the function leaves before the time is stored, so the next
    // call tries again at once.
    if (!gl_renderer_present_hold_last()) return;
  } else {
    IntRect src, dst;
    if (!v.renderer_sdl || !v.texture || !host_scanout_hold(&src, &dst)) return;
    SDL_SetRenderDrawColor(v.renderer_sdl, 0, 0, 0, 255);
    SDL_RenderClear(v.renderer_sdl);
    psx_sdl_render_copy(v.renderer_sdl, v.texture, &src, &dst);
    host_osd_draw_sdl(v.renderer_sdl);
    SDL_RenderPresent(v.renderer_sdl);
  }
  netplay_note_present();
  // Zero stands for "not yet presented", so a clock reading of 0 is stored as 1.
  s_np.hold_last_ms = now ? now : 1;
}

void netplay_note_present() {
  if (!psx_netplay_active() || !timing_on()) return;
  const uint64_t now = s_barrier.now_ms();
  // Only the first 128 gaps are kept. The test against now stops the unsigned subtraction from
  // wrapping to a huge gap if the clock reads lower than before.
  if (s_np.present_last_ms && s_np.present_last_ms <= now && s_np.present_gaps_n < 128)
    s_np.present_gaps_ms[s_np.present_gaps_n++] = (uint32_t)(now - s_np.present_last_ms);
  s_np.present_last_ms = now ? now : 1;
}

// Gives the half to show, 0 or 1, or -1 for the whole picture. The last condition looks at the
// most recent frame, so the answer can change from frame to frame.
int netplay_local_viewport_slot() {
  const int slot = psx_netplay_local_slot();
  if (host_state().netplay_local_viewport != 1 || !psx_netplay_active() || !gpu_last_frame_vertical_split_screen())
    return -1;
  return slot == 0 || slot == 1 ? slot : -1;
}

// One half of each row moved to the row's start (rows overlap-safe); the
// width becomes half.
bool crop_present_to_half(uint32_t* pixels, uint32_t* width, uint32_t rows, int slot) {
  if (slot < 0 || slot > 1 || !pixels || !width || rows == 0 || *width <= 1) return false;
  const uint32_t w = *width, half = w / 2;
  // With an odd width the middle column is dropped: for 321 pixels, half is 160 and slot 1 starts
  // at column 161, so both halves have the same size.
  const uint32_t offset = slot == 0 ? 0 : w - half;
  // The rows end up packed at the new width. At 320 pixels, row 1 of slot 1 moves from index 480
  // to 160. Going from the first row down is required: a written row ends no later than the next
  // source row begins, so unread pixels are not overwritten. The 4 is the size of a pixel in
  // bytes.
  for (uint32_t r = 0; r < rows; r++) std::memmove(pixels + (size_t)r * half, pixels + (size_t)r * w + offset, half * 4);
  *width = half;
  return true;
}

bool crop_present_to_netplay_local_viewport(uint32_t* pixels, uint32_t* width, uint32_t rows) {
  return crop_present_to_half(pixels, width, rows, netplay_local_viewport_slot());
}

void handover_apply_netplay_local_viewport_aspect(bool enable) {
  const HostState& h = host_state();
  const int mode = h.netplay_local_viewport_aspect;
  if (!enable || h.netplay_local_viewport != 1 || mode == 0) {
    gpu_ws_set_netplay_local_viewport(0, 0);
    return;
  }
  const int slot = psx_netplay_local_slot();
  // A slot not yet assigned is negative and is passed on as 0.
  gpu_ws_set_netplay_local_viewport(1, slot < 0 ? 0 : slot);
  // Mode 2 fixes the display at 21:9 and the other non-zero modes at 16:9. Mode 3 also gets the
  // adaptive 21:9 call, made after the fixed one.
  psx_mod_set_fixed_display_aspect(mode == 2 ? 21 : 16, 9);
  if (mode == 3) psx_mod_set_adaptive_display_aspect(21, 9);
}

}  // namespace vor_host

// The vblank frame driver: once per guest vertical blank the GPU calls
// sdl_vblank_present, whose body does all host work between two guest
// frames in a fixed order: events and hot-keys, the save-state menu and
// rewind loops, pad input, rumble, load state, audio, speed-up modes,
// pacing, mod hooks and presentation. Runs on the emulation thread only.
//
// [SECTION] State
// [SECTION] Diagnostics: perf record, FPS readout, stack profile, load log
// [SECTION] Events and hot-keys
// [SECTION] Save-state menu and rewind loops
// [SECTION] Input and rumble
// [SECTION] Body and callback
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "host/host_audio.h"
#include "host/host_handover.h"
#include "host/host_netplay.h"
#include "host/host_internal.h"
#include "host/host_setters.h"
#include "host/host_video_internal.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/bios_hle.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/diagnostics/diagnostics.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"

namespace vor_host {

namespace {

// ---- [SECTION] State -----------------------------------------------------------------

constexpr int kSlots = 12;
// A held direction steps once at the press and again when more than this time has passed: a step
// at 1000 ms is followed by one at 1160 ms at the earliest.
constexpr uint32_t kNavRepeatMs = 159;
// Roughly half of an SDL axis's reach of 32767. The menu and the rewind strip share it, and a
// stick exactly at the threshold still counts as neutral.
constexpr int kStickThreshold = 16000;
// Sleep per turn of the modal loops, which would otherwise spin a core while the guest stands
// still.
constexpr uint32_t kModalTurnMs = 8;
// Must stay a power of two, because records are placed and found by masking with kLoadLogSize - 1.
constexpr uint32_t kLoadLogSize = 512;
constexpr uint32_t kPerfDefaultMs = 5000, kPerfMinMs = 250, kPerfMaxMs = 600000;

// The values are passed to keymap_match_event as plain integers, so reordering the list would
// attach bindings to other actions.
enum HotkeyAction { kFullscreen = 0, kTurbo, kVolumeUp, kVolumeDown, kDisplayPerf, kRewind, kSaveStateMenu, kScanlines };

// The running totals a bench window or a cadence report measures from.
// The native-overlay loader's counters the reports show as growth.
struct OverlayTotals {
  uint64_t native = 0, interp = 0, stale = 0, unregistered = 0, shadow = 0, divergences = 0, load_us = 0;
  int32_t loads = 0, invalidations = 0, revalidations = 0;
  uint32_t capture_triggers = 0;  // compile runs autocapture started
  int32_t captures = 0;           // CD-ROM loads the capture recorded
};

// Gathers the loader and capture counters in one place so that two snapshots can be subtracted.
// The arguments select counters by position, with nullptr for those not wanted.
OverlayTotals overlay_totals() {
  OverlayTotals o;
  overlay_loader_get_counters(&o.loads, &o.invalidations, nullptr, &o.native, &o.interp, &o.stale, nullptr, nullptr,
                              nullptr, nullptr, &o.revalidations);
  o.unregistered = overlay_loader_candidate_overflow();
  overlay_loader_get_shadow_summary(&o.shadow, &o.divergences, nullptr);
  overlay_loader_get_load_timing(&o.load_us, nullptr, nullptr);
  overlay_autocapture_get_status(nullptr, &o.capture_triggers, nullptr);
  o.captures = overlay_capture_count();
  return o;
}

// Kept out of OverlayTotals because the reports print it as it stands, without subtracting a
// snapshot.
uint64_t last_dispatch_delta() {
  uint64_t delta = 0;
  overlay_autocapture_get_status(nullptr, nullptr, &delta);
  return delta;
}

// totals_now fills this by position, so a field added or moved here needs the same change there.
struct PerfTotals {
  uint64_t frame = 0, time = 0, guest = 0, pacer = 0, autocapture = 0, provider_poll = 0;
  uint64_t dirty_insns = 0, dirty_dispatches = 0;
  OverlayTotals overlay;
};

struct PerfRecord {
  bool initialised = false, enabled = false;
  uint32_t interval_ms = kPerfDefaultMs;
  // All tick fields count in SDL performance-counter units, and freq is what ticks_ms divides by.
  // frame_end stays 0 until a first frame has finished.
  uint64_t freq = 0, frame_start = 0, frame_end = 0;
  uint64_t guest_ticks = 0, pacer_ticks = 0, autocapture_ticks = 0, provider_poll_ticks = 0;
  uint64_t bench_start = 0, bench_end = 0;
  // These go true in the order armed, started, done and are not cleared by a new session, so a
  // process reports its bench window once.
  bool bench_armed = false, bench_started = false, bench_done = false;
  PerfTotals snap, report;  // at the bench window's start; at the last cadence report
  uint64_t report_spu_frames = 0, report_underruns = 0, report_overflows = 0;
  uint64_t report_gl[6] = {};  // flushes, rectangles, pixels, conversion, upload, blit ns
  bool report_snapped = false;
};

// Holds the driver's state in one object whose member initialisers are the start values;
// host_frame_reset depends on this to restore everything by rebuilding it.
struct FrameState {
  uint64_t own_frame_count = 0;
  uint64_t (*count_get)() = nullptr;
  void (*count_increment)() = nullptr;
  HostFrameExitFn exit_fn = nullptr;
  // save-state menu (lives for the process)
  bool menu_open = false;
  int menu_slot = 0;
  // The key that opened the menu, until its release is seen; 0 when the pad opened it. The loop
  // ignores this key while it is set, so the opening press cannot close the menu again.
  int32_t menu_open_key = 0;
  bool menu_ignore_toggle_release = false;
  bool menu_pad_toggle_prev = false, rewind_pad_toggle_prev = false;
  // Last turn's button levels. The menu acts on the change from up to down, so holding a button
  // does not repeat a load or save.
  bool nav_load_prev = false, nav_save_prev = false, nav_cancel_prev = false, nav_toggle_prev = false;
  int nav_dir = 0;
  uint64_t nav_last_ms = 0;
  // FPS readout
  int fps_enabled = -1;
  // A last time of 0 means there is no baseline yet; several places write 0 to make the readout
  // start a fresh measurement.
  uint64_t fps_last_time = 0, fps_last_frame = 0;
  std::string fps_base_title;
  // stack profile
  uintptr_t stack_base = 0;
  // load-transition log
  std::unique_ptr<LoadTransition[]> load_log;  // allocated at the first record
  uint64_t load_total = 0;
  uint8_t prev_read = 0, prev_loading = 0, prev_accel = 0;
  uint32_t loading_run = 0;
  // rumble
  uint8_t rumble_small[2] = {}, rumble_large[2] = {};
  bool rumble_warned[2] = {};
  int rumble_trace = -1;
  PerfRecord perf;
  uint64_t last_paced = 0;  // counter when the last offline pacing wait ended
  bool trace_armed = false;
  std::string trace;
};
FrameState s_frame;

// The outside services the hot-keys and the modal loops use: the live
// modules (netplay's are hand-over points) unless a test installed its own.
const HostFrameServices kLiveServices = {
    host_keymap_match_event, hotkey_pad_binding_down, host_osd_push,         savestate_request_save,
    savestate_request_load,  savestate_slot_exists,   psx_netplay_active,    psx_netplay_is_host,
    psx_netplay_request_save, psx_netplay_request_load, host_volume_adjust, psx_rewind_toggle,
    psx_rewind_is_open,
};
HostFrameServices s_services = kLiveServices;

uint64_t frame_count() { return s_frame.count_get ? s_frame.count_get() : s_frame.own_frame_count; }

// The runtime is shut down before its window goes, and stdout is flushed ahead of the exit so that
// the last messages are kept.
void default_exit(int code) {
  shutdown_runtime();
  host_video_close_window();
  std::fflush(stdout);
  std::exit(code);
}

// An installed exit function may return, unlike default_exit, so every caller has to leave its own
// loop or frame straight afterwards.
void end_process(const char* origin) {
  psx_crash_trace_set_exit_origin(origin);
  (s_frame.exit_fn ? s_frame.exit_fn : default_exit)(0);
}

void step(const char* name) {
  if (s_frame.trace_armed) host_frame_trace_step(name);
}

void toast(const char* text, int ms) { s_services.osd_push(text, ms); }

// The pad sampler holds the pads neutral while the closing input is held.
void set_input_guard() { pad_arm_input_guard(); }

// ---- [SECTION] Diagnostics: perf record, FPS readout, stack profile, load log ---

bool parse_u64(const char* text, uint64_t* out) {
  // Accepts plain decimal digits only; an empty text, a sign, a space or a unit fails, and *out is
  // written on success alone.
  if (!text || !*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; p++) {
    // The limit is tested before multiplying, so v is at most 17592186044415 going in and
    // 175921860444159 coming out, far from overflowing 64 bits.
    if (*p < '0' || *p > '9' || v > 0xFFFFFFFFFFFull) return false;
    v = v * 10 + (uint64_t)(*p - '0');
  }
  *out = v;
  return true;
}

// Reads the environment on the first tick only; later changes to the variables have no effect
// until the state is rebuilt. Invalid values are reported and leave the defaults standing.
void perf_init() {
  PerfRecord& p = s_frame.perf;
  p.initialised = true;
  p.enabled = env_switch_on("PSX_RUNTIME_PERF_DIAG");
  p.freq = SDL_GetPerformanceFrequency();
  if (!p.enabled) return;
  if (const char* ms = std::getenv("PSX_RUNTIME_PERF_DIAG_MS")) {
    uint64_t v = 0;
    // Out-of-range numbers are pulled to the nearest bound: 100 becomes 250 and 700000 becomes
    // 600000. A text such as "5s" fails to parse and keeps 5000.
    if (parse_u64(ms, &v))
      p.interval_ms = (uint32_t)std::clamp<uint64_t>(v, kPerfMinMs, kPerfMaxMs);
    else
      std::printf("tarvel: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", ms);
  }
  if (const char* w = std::getenv("PSX_BENCH_WINDOW")) {
    const char* colon = std::strchr(w, ':');
    uint64_t a = 0, b = 0;
    // Without a colon this is an empty string, which the checks below refuse. "600:1200" yields a
    // = 600 and b = 1200.
    const std::string first = colon ? std::string(w, (size_t)(colon - w)) : std::string();
    if (colon && parse_u64(first.c_str(), &a) && parse_u64(colon + 1, &b) && a >= 1 && b > a) {
      p.bench_start = a;
      p.bench_end = b;
      p.bench_armed = true;
    } else {
      std::printf("tarvel: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > start)\n", w);
    }
  }
  std::printf("tarvel: runtime perf diagnostics enabled: interval=%u ms", p.interval_ms);
  if (p.bench_armed) std::printf(", bench=%llu:%llu", (unsigned long long)p.bench_start, (unsigned long long)p.bench_end);
  std::printf("\n");
}

double ticks_ms(uint64_t ticks) { return s_frame.perf.freq ? (double)ticks * 1000.0 / (double)s_frame.perf.freq : 0.0; }

// The audio and GL upload figures of the cadence report, read at one moment.
struct CadenceSources {
  uint64_t spu_frames = 0;  // frames the SPU produced (audio trace tap 0)
  double fill_ms = 0.0, correction = 0.0;
  uint64_t underruns = 0, overflows = 0;
  uint64_t gl[6] = {};
};

// The nullptr arguments skip output figures the report does not print. Sampling everything here
// lets the same values serve both the printed growth and the next baseline.
CadenceSources read_cadence_sources() {
  CadenceSources c;
  AudioTraceStats trace{};
  audio_trace_get_stats(&trace);
  c.spu_frames = trace.tap_total[0];
  // The resampler's figures, or in legacy mode the SDL queue and the legacy
  // underrun count (the output reports whichever is in use).
  psx_audio_out_stats(&c.fill_ms, nullptr, &c.underruns, &c.overflows, &c.correction, nullptr, nullptr);
  gl_renderer_runtime_diag(c.gl);
  return c;
}

// A counter's growth since a snapshot; a counter reset in between counts from 0.
uint64_t since(uint64_t now, uint64_t then) { return now >= then ? now - then : now; }

// The initialiser is positional and has to match the field order of PerfTotals.
PerfTotals totals_now(const PerfRecord& p, uint64_t frame, uint64_t now) {
  return {frame,         now, p.guest_ticks, p.pacer_ticks, p.autocapture_ticks, p.provider_poll_ticks,
          g_dirty_ram_insns_run, g_dirty_window_dispatches, overlay_totals()};
}

void cadence_snapshot(PerfRecord& p, uint64_t frame, uint64_t now, const CadenceSources& c) {
  p.report = totals_now(p, frame, now);
  p.report_spu_frames = c.spu_frames;
  p.report_underruns = c.underruns;
  p.report_overflows = c.overflows;
  std::memcpy(p.report_gl, c.gl, sizeof p.report_gl);
}

// Runs near the start of every frame body. It books the guest's time, opens and closes the bench
// window, and prints a cadence line once the interval has passed; with the switch off it costs one
// test.
void runtime_perf_diag_tick() {
  PerfRecord& p = s_frame.perf;
  if (!p.initialised) perf_init();
  if (!p.enabled) return;
  const uint64_t now = SDL_GetPerformanceCounter();
  p.frame_start = now;
  // Guest time is whatever passed between the end of the last body and now, so the tail of
  // sdl_vblank_present is included. The first frame has no earlier end and adds nothing.
  if (p.frame_end) p.guest_ticks += now - p.frame_end;
  const uint64_t frame = frame_count();
  // Uses >= so that a counter which skips the exact frame still opens the window. The snapshot
  // taken here is what the closing line subtracts: 600:1200 normally reports 600 frames.
  if (p.bench_armed && !p.bench_started && frame >= p.bench_start) {
    p.bench_started = true;
    p.snap = totals_now(p, frame, now);
  }
  if (p.bench_started && !p.bench_done && frame >= p.bench_end) {
    p.bench_done = true;
    const OverlayTotals o = overlay_totals(), &b = p.snap.overlay;
    std::printf(
        "[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f autocapture_main_ms=%.3f "
        "provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu overlay_native=+%llu overlay_interp=+%llu "
        "overlay_loads=+%u overlay_invalidations=+%u overlay_unregistered=+%u overlay_stale=+%llu "
        "overlay_revalidations=+%u capture_triggers=+%u capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
        (unsigned long long)p.bench_start, (unsigned long long)p.bench_end, (unsigned long long)(frame - p.snap.frame),
        ticks_ms(now - p.snap.time), ticks_ms(p.guest_ticks - p.snap.guest), ticks_ms(p.pacer_ticks - p.snap.pacer),
        ticks_ms(p.autocapture_ticks - p.snap.autocapture), ticks_ms(p.provider_poll_ticks - p.snap.provider_poll),
        (unsigned long long)(g_dirty_ram_insns_run - p.snap.dirty_insns),
        (unsigned long long)(g_dirty_window_dispatches - p.snap.dirty_dispatches),
        (unsigned long long)since(o.native, b.native), (unsigned long long)since(o.interp, b.interp),
        (unsigned)(o.loads - b.loads), (unsigned)(o.invalidations - b.invalidations),
        (unsigned)since(o.unregistered, b.unregistered), (unsigned long long)since(o.stale, b.stale),
        (unsigned)(o.revalidations - b.revalidations), o.capture_triggers - b.capture_triggers,
        o.captures - b.captures, (unsigned long long)last_dispatch_delta());
  }
  // Rates need two points, so the first tick only stores a baseline and prints nothing.
  if (!p.report_snapped) {
    p.report_snapped = true;
    cadence_snapshot(p, frame, now, read_cadence_sources());
    return;
  }
  const double elapsed_ms = ticks_ms(now - p.report.time);
  if (elapsed_ms < p.interval_ms) return;
  // Scales growth over the real elapsed time to one second: 300 frames in 5000 ms times 0.2 gives
  // 60 Hz, even if the report comes later than the nominal interval.
  const double per_s = 1000.0 / elapsed_ms;
  const CadenceSources c = read_cadence_sources();
  const OverlayTotals o = overlay_totals(), &b = p.report.overlay;
  uint32_t hot_addr = 0;
  uint64_t hot_calls = 0;
  overlay_loader_take_hot_native(&hot_addr, &hot_calls);
  uint32_t first_div = 0;
  overlay_loader_get_shadow_summary(nullptr, nullptr, &first_div);
  uint64_t load_max = 0, load_last = 0;
  overlay_loader_get_load_timing(nullptr, &load_max, &load_last);
  uint64_t gl[6];
  for (int i = 0; i < 6; i++) gl[i] = since(c.gl[i], p.report_gl[i]);
  std::printf(
      "tarvel: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, overflows=+%llu, "
      "corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f draw=%.1f ms/s; work guest=%.1f "
      "pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f insn/s %.0f dispatch/s; overlay native=+%llu "
      "interp=+%llu hot_native=0x%08X/+%llu shadow=+%llu div=+%llu first_div=0x%08X loads=+%u revalidations=+%u "
      "load_wall=%.1f ms max=%.1f last=%.1f ms; capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
      (double)(frame - p.report.frame) * per_s, (double)since(c.spu_frames, p.report_spu_frames) * per_s, c.fill_ms,
      (unsigned long long)since(c.underruns, p.report_underruns),
      (unsigned long long)since(c.overflows, p.report_overflows), c.correction, (double)gl[0] * per_s,
      (double)gl[1] * per_s, (double)gl[2] / 1e6 * per_s, (double)gl[3] / 1e6 * per_s, (double)gl[4] / 1e6 * per_s,
      (double)gl[5] / 1e6 * per_s, ticks_ms(p.guest_ticks - p.report.guest) * per_s,
      ticks_ms(p.pacer_ticks - p.report.pacer) * per_s, ticks_ms(p.autocapture_ticks - p.report.autocapture) * per_s,
      ticks_ms(p.provider_poll_ticks - p.report.provider_poll) * per_s,
      (double)(g_dirty_ram_insns_run - p.report.dirty_insns) * per_s,
      (double)(g_dirty_window_dispatches - p.report.dirty_dispatches) * per_s,
      (unsigned long long)since(o.native, b.native), (unsigned long long)since(o.interp, b.interp), hot_addr,
      (unsigned long long)hot_calls, (unsigned long long)since(o.shadow, b.shadow),
      (unsigned long long)since(o.divergences, b.divergences), first_div, (unsigned)(o.loads - b.loads),
      (unsigned)(o.revalidations - b.revalidations), (double)since(o.load_us, b.load_us) / 1000.0,
      (double)load_max / 1000.0, (double)load_last / 1000.0, o.capture_triggers - b.capture_triggers,
      o.captures - b.captures, (unsigned long long)last_dispatch_delta());
  // Stores the values read before printing, not fresh ones, so growth during the print falls into
  // the next interval instead of being lost.
  cadence_snapshot(p, frame, now, c);
}

// Measures over at least one second between updates. An fps_enabled of -1 means undecided; the
// environment switch settles it once, unless the hot-key did so first.
void fps_readout(bool headless) {
  if (s_frame.fps_enabled < 0) s_frame.fps_enabled = env_switch_on("PSX_FPS_TELEMETRY") ? 1 : 0;
  if (!s_frame.fps_enabled) return;
  const uint64_t now = SDL_GetPerformanceCounter(), freq = SDL_GetPerformanceFrequency();
  SDL_Window* window = host_video().window;
  if (s_frame.fps_last_time == 0) {
    s_frame.fps_last_time = now;
    s_frame.fps_last_frame = frame_count();
    // The plain title is remembered before any figure is added; building on the current title
    // instead would append another suffix at each update.
    if (s_frame.fps_base_title.empty() && window) s_frame.fps_base_title = SDL_GetWindowTitle(window);
    return;
  }
  // freq ticks make one second, so this holds the update back until a full second has gone by.
  if (freq == 0 || now - s_frame.fps_last_time < freq) return;
  const double seconds = (double)(now - s_frame.fps_last_time) / (double)freq;
  const uint64_t frames = frame_count() - s_frame.fps_last_frame;
  // Speed is relative to 59.94 frames per second, so 119.88 fps reads as 2.00x.
  const double rate = (double)frames / seconds, speed = rate / 59.94;
  if (!headless && window) {
    char title[256], status[96];
    std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", s_frame.fps_base_title.c_str(), rate, speed);
    std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", rate, speed);
    SDL_SetWindowTitle(window, title);
    host_osd_set_status(status);
  }
  std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", rate, speed,
               (unsigned long long)frame_count());
  s_frame.fps_last_time = now;
  s_frame.fps_last_frame = frame_count();
}

void toggle_fps_readout() {
  // Both 0 and the undecided -1 turn into 1, so the first press switches the readout on whatever
  // the environment says.
  s_frame.fps_enabled = s_frame.fps_enabled == 1 ? 0 : 1;
  s_frame.fps_last_time = 0;
  if (s_frame.fps_enabled == 0) {
    // The saved title has to go back before it is cleared at the end; the next measurement then
    // picks up whatever title the window has at that time.
    if (host_video().window && !s_frame.fps_base_title.empty())
      SDL_SetWindowTitle(host_video().window, s_frame.fps_base_title.c_str());
    host_osd_set_status("");
    toast("FPS readout off", 1500);
  } else {
    toast("FPS readout on", 1500);
  }
  s_frame.fps_base_title.clear();
}

// The guest stack's depth below the session's start, into the front end's
// stack profile (stack_profile_json reads it).
void stack_profile() {
  const uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  // Assumes a stack growing towards lower addresses: the distance from the session's base is
  // shifted to KiB, so 40960 bytes give 40. Without a base, or with an address above it, the depth
  // is 0.
  const uint32_t kib = (s_frame.stack_base && here < s_frame.stack_base) ? (uint32_t)((s_frame.stack_base - here) >> 10) : 0;
  stack_profile_note((uint32_t)frame_count(), kib);
}

// Must be called once per frame, since loading_run counts calls. A record is written only when one
// of the three flags differs from the last record.
void load_transition_note(bool loading, bool accel) {
  const uint8_t read = cdrom_data_read_active() ? 1 : 0, load = loading ? 1 : 0, acc = accel ? 1 : 0;
  // Capped at 65535 to fit the record's 16-bit field. It is reset before the record is made, so
  // the entry that marks the end of a load carries 0.
  s_frame.loading_run = loading ? std::min<uint32_t>(s_frame.loading_run + 1, 0xFFFF) : 0;
  if (read == s_frame.prev_read && load == s_frame.prev_loading && acc == s_frame.prev_accel) return;
  if (!s_frame.load_log) s_frame.load_log = std::make_unique<LoadTransition[]>(kLoadLogSize);
  // load_total keeps counting while the slot wraps: with 512 records stored, the next one lands in
  // slot 0 over the oldest.
  LoadTransition& r = s_frame.load_log[s_frame.load_total & (kLoadLogSize - 1)];
  r = LoadTransition{};
  r.frame = (uint32_t)frame_count();
  r.host_ms = (uint32_t)SDL_GetTicks();
  r.loading_frames = (uint16_t)s_frame.loading_run;
  r.data_read_active = read;
  r.loading = load;
  r.accel_active = acc;
  s_frame.load_total++;
  s_frame.prev_read = read;
  s_frame.prev_loading = load;
  s_frame.prev_accel = acc;
}

// ---- [SECTION] Save-state menu and rewind loops ---------------------------------------

void menu_set_slot(int slot) {
  // C++ keeps the sign in a remainder, so adding kSlots and reducing again is what wraps
  // downwards: -1 becomes 11, and 12 becomes 0.
  s_frame.menu_slot = ((slot % kSlots) + kSlots) % kSlots;
  psx_savestate_menu_set_state(s_frame.menu_open ? 1 : 0, s_frame.menu_slot);
}

// The slot is left alone, so the menu reopens where it was last used.
void menu_close() {
  s_frame.menu_open = false;
  psx_savestate_menu_set_state(0, s_frame.menu_slot);
  toast("Save states closed", 800);
}

// In netplay only the host may save, through the session's own request. The menu closes only if
// the request was accepted; otherwise it stays open for another try.
void menu_save() {
  int ok;
  if (s_services.netplay_active()) {
    if (!s_services.netplay_is_host()) {
      toast("Save states are host-only in netplay", 1500);
      return;
    }
    ok = s_services.netplay_request_save(s_frame.menu_slot);
  } else {
    ok = s_services.savestate_request_save(s_frame.menu_slot);
  }
  if (ok) menu_close();
}

void savestate_menu_submit(int save) {
  if (save) {
    menu_save();
    return;
  }
  // An empty slot is reported before any request is made, and the menu stays open so another can
  // be picked.
  if (!s_services.savestate_slot_exists(s_frame.menu_slot)) {
    char text[64];
    std::snprintf(text, sizeof text, "Slot %d is empty", s_frame.menu_slot + 1);
    toast(text, 1200);
    return;
  }
  // Armed ahead of the request because the button that confirmed the load is probably still held,
  // and should not reach the loaded game as a press.
  set_input_guard();
  int ok;
  if (s_services.netplay_active()) {
    if (!s_services.netplay_is_host()) {
      toast("Save states are host-only in netplay", 1500);
      return;
    }
    ok = s_services.netplay_request_load(s_frame.menu_slot);
  } else {
    ok = s_services.savestate_request_load(s_frame.menu_slot);
  }
  if (ok) menu_close();
}

// Is not told which pad left, so it closes both and looks the devices up again. Rumble is stopped
// first, since that needs the handle close_controller gives up, and the remembered motor state is
// cleared to match.
void release_controllers_for_modal() {
  for (int player = 0; player < 2; player++) {
    if (s_frame.rumble_small[player] || s_frame.rumble_large[player])
      if (SDL_Gamepad* pad = controller_gamepad(player)) SDL_RumbleGamepad(pad, 0, 0, 0);
    close_controller(player);
    s_frame.rumble_small[player] = s_frame.rumble_large[player] = 0;
  }
  refresh_player_devices();
}

// Keeps the window alive while a modal loop holds the guest.
void rewind_pause_present() {
  psx_rewind_present_tick(SDL_GetTicks());
  HostVideo& v = host_video();
  if (v.gl_active) {
    // With the guest halted there are no new frames to interpolate between, so the last picture is
    // held instead.
    gl_renderer_set_interpolation_suspended(1);
    gl_renderer_present_hold_last();
    return;
  }
  if (!v.renderer_sdl) return;
  SDL_SetRenderDrawColor(v.renderer_sdl, 0, 0, 0, 255);
  SDL_RenderClear(v.renderer_sdl);
  IntRect src, dst;
  // Draws only if a texture and a held scan-out rectangle exist; otherwise the window shows black
  // with the overlay text on top.
  if (v.texture && host_scanout_hold(&src, &dst)) psx_sdl_render_copy(v.renderer_sdl, v.texture, &src, &dst);
  host_osd_draw_sdl(v.renderer_sdl);
  SDL_RenderPresent(v.renderer_sdl);
}

// Maps the number row to the twelve slots from left to right: 1 to 9 give 0 to 8, then 0, minus
// and equals give 9, 10 and 11. Other keys return -1.
int slot_for_key(SDL_Keycode key) {
  if (key >= SDLK_1 && key <= SDLK_9) return (int)(key - SDLK_1);
  if (key == SDLK_0) return 9;
  if (key == SDLK_MINUS) return 10;
  if (key == SDLK_EQUALS) return 11;
  return -1;
}

// Blocks the emulation thread until the menu closes, so the guest does not advance. Each turn
// handles events, then player 1's pad, then redraws and sleeps.
void savestate_menu_loop() {
  while (s_frame.menu_open) {
    SDL_Event e;
    while (s_frame.menu_open && SDL_PollEvent(&e)) {
      if (e.type == SDL_EVENT_QUIT) {
        end_process("sdl_window_close");
        return;
      }
      if (e.type == SDL_EVENT_GAMEPAD_ADDED) refresh_player_devices();
      if (e.type == SDL_EVENT_GAMEPAD_REMOVED) release_controllers_for_modal();
      if (e.type == SDL_EVENT_KEY_UP && e.key.key == (SDL_Keycode)s_frame.menu_open_key) s_frame.menu_open_key = 0;
      if (e.type != SDL_EVENT_KEY_DOWN || e.key.repeat) continue;
      const SDL_Keycode key = e.key.key;
      // Ignores the opening key until its release has been seen by the line above.
      if (s_frame.menu_open_key != 0 && key == (SDL_Keycode)s_frame.menu_open_key) continue;
      // Slot keys are tested before the binding, so a number key bound to the menu action selects
      // a slot here rather than closing the menu.
      if (const int slot = slot_for_key(key); slot >= 0) {
        menu_set_slot(slot);
      } else if (s_services.keymap_match_event(kSaveStateMenu, (int32_t)key, (int32_t)e.key.scancode, (int32_t)e.key.mod) ||
                 key == SDLK_ESCAPE || key == SDLK_BACKSPACE) {
        menu_close();
      } else if (key == SDLK_LEFT || key == SDLK_UP) {
        menu_set_slot(s_frame.menu_slot - 1);
      } else if (key == SDLK_RIGHT || key == SDLK_DOWN) {
        menu_set_slot(s_frame.menu_slot + 1);
      } else if (key == SDLK_RETURN || key == SDLK_SPACE) {
        savestate_menu_submit((e.key.mod & SDL_KMOD_SHIFT) ? 1 : 0);
      } else if (key == SDLK_L) {
        savestate_menu_submit(0);
      } else if (key == SDLK_S) {
        menu_save();
      }
    }
    // An event above may have closed the menu; leaving now keeps the pad from acting on it in the
    // same turn.
    if (!s_frame.menu_open) break;
    // Player 1's gamepad: direction, South load, West save, East cancel.
    SDL_Gamepad* pad = controller_gamepad(0);
    int dir = 0;
    bool load = false, save = false, cancel = false;
    if (pad) {
      const int x = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX);
      if (x < -kStickThreshold || SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_LEFT) ||
          SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_UP))
        dir = -1;
      if (x > kStickThreshold || SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_RIGHT) ||
          SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_DOWN))
        dir = 1;
      load = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_SOUTH);
      save = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_WEST);
      cancel = SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_EAST);
    }
    const bool toggle = s_services.pad_binding_down(host_state().hotkey_pad_save_state_menu) != 0;
    // After opening, the toggle button must be seen up once before it counts. A later press is
    // turned into a cancel, and clearing nav_cancel_prev lets it pass the edge test below even if
    // East was already held.
    if (s_frame.menu_ignore_toggle_release) {
      if (!toggle) s_frame.menu_ignore_toggle_release = false;
    } else if (toggle && !s_frame.nav_toggle_prev) {
      cancel = true;
      s_frame.nav_cancel_prev = false;
    }
    s_frame.nav_toggle_prev = toggle;
    const uint64_t now = SDL_GetTicks();
    if (load && !s_frame.nav_load_prev) savestate_menu_submit(0);
    // menu_open is tested again because the load just above may have closed the menu in this same
    // turn.
    if (save && !s_frame.nav_save_prev && s_frame.menu_open) menu_save();
    if (cancel && !s_frame.nav_cancel_prev && s_frame.menu_open) menu_close();
    s_frame.nav_load_prev = load;
    s_frame.nav_save_prev = save;
    s_frame.nav_cancel_prev = cancel;
    if (dir == 0) {
      // Returning to neutral forgets the direction, so the next push moves at once instead of
      // waiting for the repeat time.
      s_frame.nav_dir = 0;
    } else if (dir != s_frame.nav_dir || now - s_frame.nav_last_ms > kNavRepeatMs) {
      s_frame.nav_dir = dir;
      s_frame.nav_last_ms = now;
      menu_set_slot(s_frame.menu_slot + dir);
    }
    rewind_pause_present();
    SDL_Delay(kModalTurnMs);
  }
  // Covers the close itself: the button or key that ended the menu may still be down when the
  // guest resumes.
  set_input_guard();
}

}  // namespace

// The array is indexed by SDL scancode. X cancels only when it is not one of player 1's pad keys;
// if it is, rewind_loop sees it through the pad word with its bound meaning.
RewindStripKeys rewind_strip_keys(const bool* keys, bool x_is_pad_button) {
  RewindStripKeys k{};
  k.left = keys[SDL_SCANCODE_LEFT];
  k.right = keys[SDL_SCANCODE_RIGHT];
  k.confirm = keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_SPACE] || keys[SDL_SCANCODE_Z] || keys[SDL_SCANCODE_A];
  k.cancel = keys[SDL_SCANCODE_ESCAPE] || keys[SDL_SCANCODE_BACKSPACE] || (keys[SDL_SCANCODE_X] && !x_is_pad_button) ||
             keys[SDL_SCANCODE_B];
  return k;
}

namespace {

// Holds the guest while the strip is open. Keyboard, pad word and gamepad are merged into four
// held levels, and psx_rewind_nav_held gets those levels with the time; no edges are detected
// here.
void rewind_loop() {
  while (s_services.rewind_is_open()) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_EVENT_QUIT) {
        end_process("sdl_window_close");
        return;
      }
      if (e.type == SDL_EVENT_GAMEPAD_ADDED) refresh_player_devices();
      if (e.type == SDL_EVENT_GAMEPAD_REMOVED) release_controllers_for_modal();
      if (e.type == SDL_EVENT_KEY_DOWN && !e.key.repeat &&
          s_services.keymap_match_event(kRewind, (int32_t)e.key.key, (int32_t)e.key.scancode, (int32_t)e.key.mod))
        s_services.rewind_toggle();
    }
    const RewindStripKeys k =
        rewind_strip_keys(SDL_GetKeyboardState(nullptr), player1_key_is_pad_button(SDL_SCANCODE_X));
    // A pressed button is a cleared bit: 0xFF7F has bit 7 clear and so reads as left.
    const uint16_t word = player1_pad_word();  // active low
    SDL_Gamepad* pad = controller_gamepad(0);
    const int x = pad ? SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX) : 0;
    // Checks the handle first, so the strip still works from the keyboard when no gamepad is open.
    auto btn = [pad](SDL_GamepadButton b) { return pad && SDL_GetGamepadButton(pad, b); };
    const bool left = k.left || !(word & (1u << 7)) || btn(SDL_GAMEPAD_BUTTON_DPAD_LEFT) || x < -kStickThreshold;
    const bool right = k.right || !(word & (1u << 5)) || btn(SDL_GAMEPAD_BUTTON_DPAD_RIGHT) || x > kStickThreshold;
    const bool confirm = k.confirm || !(word & (1u << 14)) || btn(SDL_GAMEPAD_BUTTON_SOUTH);
    const bool cancel = k.cancel || !(word & 1u) || !(word & (1u << 2)) || !(word & (1u << 13)) ||
                        btn(SDL_GAMEPAD_BUTTON_EAST) || btn(SDL_GAMEPAD_BUTTON_BACK) ||
                        btn(SDL_GAMEPAD_BUTTON_RIGHT_STICK);
    psx_rewind_nav_held(left, right, confirm, cancel, SDL_GetTicks());
    rewind_pause_present();
    SDL_Delay(kModalTurnMs);
  }
  set_input_guard();
}

// ---- [SECTION] Events and hot-keys ---------------------------------------------------

// Returns false when the frame must end at once (netplay ended).
bool handle_key_down(const SDL_KeyboardEvent& k) {
  // Comes before any binding, so Escape in netplay ends the session even if it is bound to an
  // action.
  if (k.key == SDLK_ESCAPE && s_services.netplay_active()) {
    netplay_soft_exit("netplay_escape");
    return false;
  }
  const int32_t key = (int32_t)k.key, scan = (int32_t)k.scancode, mod = (int32_t)k.mod;
  auto match = [&](int action) { return s_services.keymap_match_event(action, key, scan, mod) != 0; };
  const bool ctrl_c = k.key == SDLK_C && (k.mod & SDL_KMOD_CTRL);
  if (k.repeat) {  // repeats reach only the volume actions and the CD reinsert
    if (ctrl_c) {
      std::fputs("[DEBUG] Forzando reinserción de CD...\n", stdout);
      debug_force_cd_reinsert();
      toast("CD reinsert", 1500);
    } else if (match(kVolumeUp)) {
      s_services.volume_adjust(+5);
    } else if (match(kVolumeDown)) {
      s_services.volume_adjust(-5);
    }
    return true;
  }
  if (match(kRewind)) {
    s_services.rewind_toggle();
  } else if (match(kSaveStateMenu)) {
    // The menu does not open over the rewind strip, which has a modal loop of its own.
    if (s_services.rewind_is_open()) return true;
    if (!s_frame.menu_open) {
      // Only marks the menu open; savestate_menu_loop starts later in the same frame, once the
      // event queue has been drained.
      s_frame.menu_open = true;
      s_frame.menu_open_key = key;
      s_frame.menu_ignore_toggle_release = true;
      psx_savestate_menu_set_state(1, s_frame.menu_slot);
    } else {
      menu_close();
    }
  } else if (ctrl_c) {
    std::fputs("[DEBUG] Forzando reinserción de CD...\n", stdout);
    debug_force_cd_reinsert();
    toast("CD reinsert", 1500);
  } else if (match(kDisplayPerf)) {
    toggle_fps_readout();
  } else if (match(kScanlines)) {
    HostVideo& v = host_video();
    v.scanlines = !v.scanlines;
    // The flag in HostVideo is the one the toggle reads back, so it is changed first and then
    // passed to the renderer.
    gl_renderer_set_scanlines(v.scanlines, (float)v.scanline_strength);
    char text[32];
    std::snprintf(text, sizeof text, "Scanlines %s", v.scanlines ? "on" : "off");
    toast(text, 1200);
  } else if (match(kVolumeUp)) {
    s_services.volume_adjust(+5);
  } else if (match(kVolumeDown)) {
    s_services.volume_adjust(-5);
  } else if (match(kFullscreen)) {
    if (SDL_Window* w = host_video().window) {
      // Holds the state before the switch, which is why the toast says "Windowed" when it is true.
      // A null mode selects SDL's borderless desktop fullscreen.
      const bool full = (SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN) != 0;
      SDL_SetWindowFullscreenMode(w, nullptr);
      SDL_SetWindowFullscreen(w, !full);
      toast(full ? "Windowed" : "Fullscreen", 1500);
    }
  }
  return true;
}

// Drains the event queue; false when the frame must jump to its end.
bool drain_events() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    switch (e.type) {
      case SDL_EVENT_GAMEPAD_ADDED:
      case SDL_EVENT_GAMEPAD_REMOVED:
        controller_handle_device_event(&e);
        break;
      case SDL_EVENT_QUIT:
        // Closing the window during netplay takes the soft exit, which can lead back to the lobby
        // instead of ending the process.
        if (s_services.netplay_active()) {
          netplay_soft_exit("sdl_window_close");
          return false;
        }
        end_process("sdl_window_close");
        return false;
      case SDL_EVENT_KEY_DOWN:
        if (!handle_key_down(e.key)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// ---- [SECTION] Input and rumble --------------------------------------------------------

void offline_input_step(bool headless) {
  const HostState& h = host_state();
  // Sampled before the next line can switch the multitap on, so the self-check learns how the
  // frame began, not how it ends.
  const bool multitap_short = h.offline_pad_count >= 3 && !sio_get_multitap();
  if (h.offline_pad_count >= 3 && fntrace_is_game_started() && !sio_get_multitap()) sio_set_multitap(1);
  // Live sampling is skipped when the self-check has replayed recorded input, which it would
  // otherwise overwrite.
  if (!psx_selfcheck_replay_input()) {
    if (headless) {
      uint16_t word = 0xFFFF;
      if (psx_selfcheck_mash_override(&word)) {
        apply_input_override_to_sio(word);
      } else {
        // The pad words are active low, so 0xFFFF leaves every button released in both slots.
        sio_set_pad_state_slot(0, 0xFFFF);
        sio_set_pad_state_slot(1, 0xFFFF);
      }
    } else {
      sample_pad_into_sio();
    }
  }
  psx_selfcheck_finish_frame(multitap_short ? 1 : 0);
}

// Copies the motor levels the guest set to the host pads. The levels are remembered even without a
// pad, so one plugged in during a rumble starts shaking at the next frame.
void update_controller_rumble() {
  if (s_frame.rumble_trace < 0) s_frame.rumble_trace = env_switch_on("PSX_RUMBLE_TRACE") ? 1 : 0;
  for (int player = 0; player < 2; player++) {
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(player, &small, &large);
    // The small motor is only on or off, so any nonzero level becomes 1; the large one keeps its
    // level.
    small = small ? 1 : 0;
    const bool was_on = s_frame.rumble_small[player] || s_frame.rumble_large[player];
    const bool on = small || large;
    if (s_frame.rumble_trace && (small != s_frame.rumble_small[player] || large != s_frame.rumble_large[player]))
      std::printf("tarvel rumble: slot=%d small=%u large=%u\n", player + 1, (unsigned)small, (unsigned)large);
    if (SDL_Gamepad* pad = controller_gamepad(player)) {
      bool sent = true;
      // Each command lasts 100 ms and is renewed every frame while a motor is on, so the shaking
      // dies away by itself if frames stop coming. Multiplying by 257 spreads 0 to 255 over the
      // full 16 bits: 255 gives 65535.
      if (on)
        sent = SDL_RumbleGamepad(pad, (uint16_t)(large * 257), small ? 0xFFFF : 0, 100);
      else if (was_on)
        sent = SDL_RumbleGamepad(pad, 0, 0, 0);
      // Warns once per player, since a pad that refuses would otherwise print at every frame.
      if (!sent && !s_frame.rumble_warned[player]) {
        s_frame.rumble_warned[player] = true;
        std::printf("tarvel runtime: controller for slot %d rejected rumble: %s\n", player + 1, SDL_GetError());
      }
    }
    s_frame.rumble_small[player] = small;
    s_frame.rumble_large[player] = large;
  }
}

// With a mod's adaptive view on, the picture follows the window's shape
// between 4:3 and the mod's widest aspect.
void adaptive_display_aspect() {
  const HostFrontendSwitches* sw = host_frontend_switches();
  HostVideo& v = host_video();
  if (!v.window || !sw->ws_adaptive_view) return;
  int w = 0, h = 0;
  if (!SDL_GetWindowSize(v.window, &w, &h)) return;
  int num = 0, den = 0;
  if (!adaptive_aspect_for(w, h, sw->ws_adaptive_max_num, sw->ws_adaptive_max_den, &num, &den)) return;
  // An unchanged shape ends here, so the renderer and the projection are updated only when the
  // window really changes its aspect.
  if (num == v.aspect_num && den == v.aspect_den) return;
  // The aspect lives in both the video and the host state; the two are set together so they cannot
  // disagree.
  v.aspect_num = host_state().aspect_num = num;
  v.aspect_den = host_state().aspect_den = den;
  gl_renderer_set_display_aspect(num, den);
  if (v.renderer_sdl) {
    // The logical width is derived from the height in whole pixels: at scale 2 the height is 960,
    // and 16:9 gives 1706.
    const int height = v.scale * 480;
    SDL_SetRenderLogicalPresentation(v.renderer_sdl, num * height / den, height, SDL_LOGICAL_PRESENTATION_LETTERBOX);
  }
  refresh_widescreen_projection();
}

}  // namespace

// Limits a window's shape to the range from 4:3 to the given maximum. An empty size returns false
// and leaves *num and *den untouched.
bool adaptive_aspect_for(int w, int h, int max_num, int max_den, int* num, int* den) {
  if (w <= 0 || h <= 0) return false;
  // Taking one pixel off the width tolerates rounding: 641x480 still counts as 4:3 because 3*640
  // equals 4*480, while 642x480 does not. The products are 64-bit so large sizes cannot overflow.
  if (3 * (int64_t)(w - 1) <= 4 * (int64_t)h) {
    *num = 4, *den = 3;
  } else if ((int64_t)w * max_den >= (int64_t)h * max_num) {
    *num = max_num, *den = max_den;
  } else {
    // Between the limits the ratio is the window's own, reduced by the greatest common divisor:
    // 1600x1000 has 200 and becomes 8:5.
    int a = w, b = h;
    while (b) a %= b, std::swap(a, b);
    *num = w / a, *den = h / a;
  }
  return true;
}

// ---- [SECTION] Body and callback -------------------------------------------------------

void netplay_soft_exit(const char* reason) {
  psx_crash_trace_set_exit_origin(reason);
  // Netplay may have turned vsync off, so the normal cadence is put back before the session is
  // shut down.
  if (g_netplay_vsync_forced_off) {
    g_netplay_vsync_forced_off = false;
    apply_present_cadence();
  }
  psx_netplay_shutdown();
  // A session not started from the lobby has nothing to return to and ends the process. Otherwise
  // a return is only requested, and sdl_vblank_present tests that request after the body.
  if (!psx_netplay_from_lobby()) {
    (s_frame.exit_fn ? s_frame.exit_fn : default_exit)(0);
    return;
  }
  std::printf("tarvel: netplay ended (%s) — returning to lobby\n", reason ? reason : "?");
  std::fflush(stdout);
  psx_request_return_to_lobby();
}

// Arming and disarming both empty the trace, so it has to be read before it is switched off.
void host_frame_trace_arm(bool on) {
  s_frame.trace_armed = on;
  s_frame.trace.clear();
}
const std::string& host_frame_trace() { return s_frame.trace; }
void host_frame_trace_step(const char* name) {
  if (!s_frame.trace_armed) return;
  if (!s_frame.trace.empty()) s_frame.trace += ' ';
  s_frame.trace += name;
}

uint64_t host_frame_count() { return frame_count(); }
// A reload puts the counter back where the image was taken (an installed
// counter is its owner's).
void host_frame_count_restore(uint64_t count) {
  if (!s_frame.count_get) s_frame.own_frame_count = count;
}
uint64_t host_frame_last_paced_counter() { return s_frame.last_paced; }
// The two belong together: the body calls increment when it is set, while readers use get when it
// is set, so installing only one would split counting from reading.
void host_frame_set_counter(uint64_t (*get)(), void (*increment)()) {
  s_frame.count_get = get;
  s_frame.count_increment = increment;
}
void host_frame_set_exit(HostFrameExitFn fn) { s_frame.exit_fn = fn; }
void host_frame_set_services(const HostFrameServices* services) {
  // The table is copied, so the caller's struct need not outlive the call; nullptr restores the
  // live services.
  s_services = services ? *services : kLiveServices;
}
uint32_t host_frame_input_guard_min_until() { return pad_state().guard_min_until; }
uint32_t host_frame_input_guard_max_until() { return pad_state().guard_max_until; }
bool host_frame_menu_open() { return s_frame.menu_open; }
int host_frame_menu_slot() { return s_frame.menu_slot; }

uint64_t load_transition_total() { return s_frame.load_total; }
int load_transition_get(uint64_t seq, LoadTransition* out) {
  // Only the newest 512 records remain. With 600 logged, 88 to 599 can be read, while 87 has been
  // overwritten. A passing check also implies the log was allocated.
  if (!out || seq >= s_frame.load_total || s_frame.load_total - seq > kLoadLogSize) return 0;
  *out = s_frame.load_log[seq & (kLoadLogSize - 1)];
  return 1;
}

// Every pacing wait goes through here, so that the perf record can tell time spent waiting from
// time spent working.
void frame_paced_wait(double ms) {
  const uint64_t t0 = s_frame.perf.enabled ? SDL_GetPerformanceCounter() : 0;
  frame_pacer_wait(&s_frame_pacer, ms);
  if (s_frame.perf.enabled) s_frame.perf.pacer_ticks += SDL_GetPerformanceCounter() - t0;
}

void frame_pacer_reset() {
  s_frame_pacer = FramePacer{};
  s_frame.fps_last_time = 0;
  s_frame.fps_last_frame = 0;
}

// Run at the start of a session. The counter is zeroed only when it is the driver's own, and the
// menu slot, load log and perf record carry over.
void host_frame_session_reset() {
  if (!s_frame.count_get) s_frame.own_frame_count = 0;
  s_frame.fps_last_time = 0;
  s_frame.fps_last_frame = 0;
  s_frame.fps_base_title.clear();
  // The base stack_profile measures from, so depth counts from the frame of this call rather than
  // from the thread's start.
  s_frame.stack_base = (uintptr_t)__builtin_frame_address(0);
  s_frame_pacer = FramePacer{};
  host_scanout_session_reset();
  host_speedup_session_start();
}

void host_frame_reset() {
  // Destroying first releases the load log and the strings; the object must be rebuilt at once,
  // because s_frame is used everywhere and is destroyed again at exit.
  s_frame.~FrameState();
  new (&s_frame) FrameState();
  s_services = kLiveServices;
}

void sdl_vblank_present_body(VblankFrameResult* result) {
  *result = VblankFrameResult{0, 0, -1};
  // presented and accel are declared outside the loop below because the closing probe needs them
  // even when the frame ends early.
  const bool headless = host_state().headless;
  bool presented = false;
  bool accel = false;
  psx_scheduler_top_level_resume_clear();
  // The counter moves before anything else reads it, so the diagnostics and load records of this
  // body carry the new frame's number.
  if (s_frame.count_increment)
    s_frame.count_increment();
  else
    s_frame.own_frame_count++;
  step("frame_begin");
  runtime_perf_diag_tick();
  step("perf_diag");
  if (!psx_netplay_in_load_barrier()) fps_readout(headless);
  step("fps");
  stack_profile();
  step("stack_profile");
  {
    PerfRecord& p = s_frame.perf;
    const uint64_t t0 = p.enabled ? SDL_GetPerformanceCounter() : 0;
    overlay_autocapture_tick();
    const uint64_t t1 = p.enabled ? SDL_GetPerformanceCounter() : 0;
    code_provider_poll();
    if (p.enabled) {
      p.autocapture_ticks += t1 - t0;
      p.provider_poll_ticks += SDL_GetPerformanceCounter() - t1;
    }
  }
  step("overlay");
  // A single-pass loop: break abandons the remaining steps but still reaches the perf stamp, the
  // post-load probe and the "end" step after it.
  do {
    if (!headless) {
      step("events");
      if (!drain_events()) break;
    }
    const bool menu_toggle = s_services.pad_binding_down(host_state().hotkey_pad_save_state_menu) != 0;
    if (menu_toggle && !s_frame.menu_pad_toggle_prev && !s_services.rewind_is_open()) {
      if (!s_frame.menu_open) {
        s_frame.menu_open = true;
        // No key opened the menu here, so no key is ignored; menu_ignore_toggle_release covers the
        // held pad button instead.
        s_frame.menu_open_key = 0;
        s_frame.menu_ignore_toggle_release = true;
        psx_savestate_menu_set_state(1, s_frame.menu_slot);
      } else {
        menu_close();
      }
    }
    s_frame.menu_pad_toggle_prev = menu_toggle;
    const bool rewind_toggle = s_services.pad_binding_down(host_state().hotkey_pad_rewind) != 0;
    // The pad button only opens the strip. While it is open, rewind_loop reads the pad itself.
    if (rewind_toggle && !s_frame.rewind_pad_toggle_prev && !s_services.rewind_is_open()) s_services.rewind_toggle();
    s_frame.rewind_pad_toggle_prev = rewind_toggle;
    psx_rewind_note_frame();
    psx_rewind_present_tick(SDL_GetTicks());
    step("pad_hotkeys");
    // The modal loops run before input is sampled, so their closing guard is already armed when
    // this frame's pad state is taken.
    if (s_frame.menu_open) {
      step("savestate_menu");
      savestate_menu_loop();
    }
    if (s_services.rewind_is_open()) {
      step("rewind");
      rewind_loop();
    }
    // Asked after the modal loops and kept in the result, because sdl_vblank_present uses it to
    // decide whether the netplay tail runs.
    result->netplay_frame = s_services.netplay_active() ? 1 : 0;
    if (result->netplay_frame)
      psx_netplay_finish_frame();
    else
      offline_input_step(headless);
    step("input");
    if (!headless) {
      update_controller_rumble();
      step("rumble");
    }
    latency_ring_frame_begin();
    step("latency_begin");
    const bool resim = psx_netplay_is_resimulating() || psx_selfcheck_resimulating();
    // Not applied to frames being simulated again.
    if (!resim) cdrom_savestate_boost_vblank();
    step("cd_boost");
    const bool loading = fntrace_is_game_started() && (cdrom_load_in_progress() || cdrom_savestate_cd_wait_active());
    // The load step stands first because || stops at the first true value: it has to run every
    // frame, while the boot turbo is asked only when the step reports nothing.
    accel = host_speedup_load_step() != 0 || psx_bios_hle_boot_turbo_active() != 0;
    load_transition_note(loading, accel);
    const bool fmv_skipping = host_speedup_fmv_step() != 0;
    if (fmv_skipping) host_speedup_fmv_apply_skip();
    step("load_state");
    sdl_audio_update(fmv_skipping ? 1 : 0, accel ? 1 : 0);  // a resimulated frame steps the SPU unheard
    step("audio");
    // Headless frames end after audio: they are neither paced nor shown, and mod hooks do not run
    // for them.
    if (headless) {
      result->present_skipped = 1;
      step("headless_skip");
      break;
    }
    refresh_host_display_cadence(0, 0);
    step("cadence");
    const HostSpeedupPresent speed = host_speedup_present_steps(accel ? 1 : 0, fmv_skipping ? 1 : 0, g_frame_period_ms);
    if (!speed.present) {
      result->present_skipped = (uint32_t)speed.marked_skipped;
      step("speedup_end");
      break;
    }
    // Netplay frames are paced in sdl_vblank_present after the body, so waiting here as well would
    // slow them twice; resimulated frames should not wait at all.
    if (!s_services.netplay_active() && !resim) {
      if (!speed.fast_forward && !speed.skip_wall_pacing && present_should_wall_pace()) {
        frame_paced_wait(g_frame_period_ms);
        s_frame.last_paced = SDL_GetPerformanceCounter();
      }
      latency_ring_mark(1);
      // Samples the pads a second time after the wait, so the guest gets input from the end of the
      // pause rather than the beginning, and restamps the latency record to match. Locked
      // self-check input is left alone.
      if (host_state().low_latency_input && !psx_selfcheck_input_locked()) {
        SDL_UpdateGamepads();
        SDL_PumpEvents();
        sample_pad_into_sio();
        latency_ring_restamp_input();
      }
    }
    step("pacing");
    mod_run_frame_hooks();
    step("mod_hooks");
    adaptive_display_aspect();
    // A held 24-bit frame leaves presented false, so the post-load probe does not count it.
    if (gpu_depth24_present_hold_tick()) {
      step("depth24_hold");
      break;
    }
    widescreen_frame_tick();
    // Set before the resimulation test, so a frame held back by that policy still counts as
    // presented for the probe.
    presented = true;
    if (netplay_resimulation_present_policy()) {
      step("resim_hold");
      break;
    }
    host_present_frame();
    step("present");
  } while (false);
  // Starts the span that runtime_perf_diag_tick books as guest time at the next frame.
  if (s_frame.perf.enabled) s_frame.perf.frame_end = SDL_GetPerformanceCounter();
  post_load_probe_end_step(accel ? 1 : 0, presented ? 1 : 0);
  step("end");
}

// The GPU's entry point: runs the body, flushes a pending self-check load, and then does the
// netplay work that must follow the whole frame. Offline frames stop after the flush, having been
// paced in the body.
extern "C" void sdl_vblank_present(void) {
  VblankFrameResult result{};
  sdl_vblank_present_body(&result);
  psx_selfcheck_flush_load();
  if (!result.netplay_frame) return;
  // Once a return to the lobby is requested the session is over, so the barrier is not entered.
  if (!psx_return_to_lobby_requested()) netplay_barrier_admit(-1);
  psx_netplay_rb_flush_resume();
  if (result.present_skipped || psx_return_to_lobby_requested() || psx_netplay_is_resimulating() ||
      psx_netplay_rb_tip_holding())
    return;
  // A frame of catch-up budget is spent by skipping the wait, which lets this side run faster
  // until the budget is used up. 24-bit pictures are not hurried this way.
  if (!gpu_display_is_depth24() && psx_netplay_catchup_budget() >= 1) {
    psx_netplay_catchup_consume_frame();
    return;
  }
  if (present_should_wall_pace()) frame_paced_wait(g_frame_period_ms);
  latency_ring_mark(1);
}

}  // namespace vor_host

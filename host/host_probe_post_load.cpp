// Post-load probe (host_probe.h): per-frame counter lines for 300 vblanks
// after a state load, stall detection on the GP0 command count, the stall
// and live PC histograms, and the summary. Readings come from one sampler,
// the live machine unless a test scripts them; counters the runtime does
// not keep (device advance chunks) read 0.
#include "host/host_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_handover.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gl_present.h"
#include "host/host_internal.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/idle_skip.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/gpu/gpu.h"

namespace {

// Compares successive snapshots of the machine and reports what moved between them. Arming stores
// a baseline; each end step then takes a new snapshot, adds to the totals, updates the stall
// state, perhaps prints a line, and makes that snapshot the next baseline. The countdown in
// s_probe gates all of this, so end steps do nothing until a load arms the probe and nothing again
// once it reaches zero. Snapshots pass through a replaceable function pointer, which keeps the
// stall and printing logic independent of the live machine.
constexpr int kPrintAllUpTo = 32;
// With no stalls, frames 1 to 32 print, then 45, 60, 75 and so on up to 300. Stalled frames print
// regardless of this spacing.
constexpr int kPrintEvery = 15;

// Keeps the first eight distinct nonzero PCs in order of arrival. Once full, known PCs still count
// but new ones are dropped, so a late hot spot can be absent from the dump.
struct PcHistogram {
  uint32_t pc[POST_LOAD_PROBE_PCS];
  uint32_t n[POST_LOAD_PROBE_PCS];
  int used;
  // The memset relies on this struct holding plain data only; a member with a constructor or owned
  // memory would break it.
  void clear() { std::memset(this, 0, sizeof *this); }
  void note(uint32_t value) {
    if (value == 0) return;
    for (int i = 0; i < used; i++) {
      if (pc[i] == value) {
        // Saturates, so a very high count never wraps round to look small.
        if (n[i] != 0xFFFFFFFFu) n[i]++;
        return;
      }
    }
    if (used < POST_LOAD_PROBE_PCS) {
      pc[used] = value;
      n[used++] = 1;
    }
  }
};

// Declared ahead because ProbeState names it as the default sampler.
void live_sample(PostLoadProbeSample* out);

struct ProbeState {
  void (*sample)(PostLoadProbeSample*) = live_sample;
  // Latched on the first load, so changing the environment variable later has no effect until
  // post_load_probe_reset.
  int switch_read = 0;  // 0 unread, 1 off, 2 on
  int left = 0;
  int index = 0;
  // The previous frame's snapshot, or the one taken at arming; running counters are printed
  // relative to it.
  PostLoadProbeSample base = {};
  uint64_t swap_tot = 0, skip_tot = 0, dirty_tot = 0, gp0_tot = 0;
  int stall_run = 0;
  bool in_stall = false;
  PcHistogram stall_pc = {}, live_pc = {};
};

ProbeState s_probe;

// Zeroing first gives the fields not filled below, such as the advance chunk figures, a defined 0.
// Taking the presenter figures starts a new interval for them, so an extra call between frames
// would steal counts from the next line.
void live_sample(PostLoadProbeSample* out) {
  std::memset(out, 0, sizeof *out);
  uint32_t skips = 0, swaps = 0, dirty_marks = 0;
  gl_renderer_present_probe_take(&skips, &swaps, &dirty_marks, &out->present_forced);
  out->present_skips = skips;
  out->present_swaps = swaps;
  out->present_dirty_marks = dirty_marks;
  out->gp0_count = gpu_get_gp0_count();
  out->vblank_raised = g_vblank_raise_count;
  out->vblank_delivered = g_vblank_deliver_count;
  out->vblank_acked = g_vblank_ack_count;
  out->dirty_blocks = g_dirty_ram_blocks_run;
  out->dirty_insns = g_dirty_ram_insns_run;
  out->dirty_pumps = g_dirty_pump_count;
  out->guest_stores = g_guest_store_count;
  CPUState& cpu = vor_host::session_cpu();
  out->have_cpu = 1;
  out->live_pc = cpu.pc;
  out->ra = cpu.r[31];
  out->gp = cpu.r[28];
  out->sr = cpu.cop0[12];
  out->cause = cpu.cop0[13];
  // Without a read callback guest memory can't be read, and the TCB and both game words stay 0.
  // The words lie at fixed offsets from register 28, the gp value.
  if (cpu.read_word) {
    out->tcb = psx_sched_current_tcb(&cpu);
    out->game_word_9f8 = cpu.read_word(cpu.r[28] + 0x9F8);
    out->game_word_a48 = cpu.read_word(cpu.r[28] + 0xA48);
  }
  uint64_t* c = out->check_paths;
  psx_interrupt_check_path_diag(&c[0], &c[1], &c[2], &c[3], &c[4], &c[5]);
  out->cycles = psx_get_cycle_count();
  vor_host::overlay_loader_get_ci_skip_diag(out->ci_skips);
  out->service_calls = g_plp_svc_calls;
  out->host_ms = (double)plat_mono_ns() / 1e6;
  GpuDisplayInfo display;
  gpu_get_display_info(&display);
  out->fb_w = display.width;
  out->fb_h = display.height;
  out->fb_x = display.display_x;
  out->fb_y = display.display_y;
  out->display_disabled = display.disabled ? 1 : 0;
  out->depth24 = display.depth24 ? 1 : 0;
  // An empty display area skips the query and leaves rect_dirty at 0.
  if (display.width && display.height)
    out->rect_dirty =
        gl_renderer_present_rect_dirty(display.display_x, display.display_y, display.width, display.height);
  CdromDebugSnapshot cd;
  cdrom_debug_snapshot(&cd);
  out->cd_pending = cd.pending_active;
  out->cd_cmd = cd.pending_cmd;
  out->cd_delay = cd.pending_due_in;
  out->cd_reading = cd.reading;
  out->cd_read_delay = cd.read_delay;
  out->xa = cdrom_xa_stream_active();
  out->cd_wait = cdrom_savestate_cd_wait_active();
  out->boost = cdrom_savestate_boost_vblanks_remaining();
  out->irq_pc = psx_last_irq_check_pc();
  out->resume_pc = psx_compiled_irq_resume_pc();
  out->func = g_debug_current_func_addr;
  out->store_pc = g_debug_last_store_pc;
  out->idle_pc = psx_idle_candidate_pc();
  out->idle_skips = g_idle_skip_count;
  out->idle_skip_cycles = g_idle_skip_cycles;
  psx_vsync_query_hle_horizon_totals(&out->horizon_hits, &out->horizon_cycles);
  out->unit_depth = vor_host::overlay_loader_call_unit_depth();
  out->dispatch_depth = g_psx_dispatch_depth;
  uint64_t total = 0, cooldown = 0, entries = 0, reentry = 0;
  int32_t dispatches = 0;
  uint8_t in_exc = 0;
  psx_get_freeze_diag(&total, &dispatches, &in_exc, &cooldown, &entries, &reentry);
  out->exc = in_exc;
  out->cool = (int32_t)cooldown;
  out->i_stat = i_stat;
  out->i_mask = i_mask;
}

// Unsigned subtraction stays correct across a counter wrap, but a counter set back to a lower
// value shows as a huge change: 2 after 5 prints 18446744073709551613.
unsigned long long d(uint64_t now, uint64_t before) { return (unsigned long long)(now - before); }

void dump(const PcHistogram& h, const char* kind, const char* tag) {
  if (h.used == 0) return;
  std::fprintf(stderr, "post_load_probe %s (%s):", kind, tag);
  for (int i = 0; i < h.used; i++) std::fprintf(stderr, " 0x%08X\xC3\x97%u", h.pc[i], h.n[i]);
  std::fprintf(stderr, "\n");
}

void clear_stall() {
  s_probe.stall_run = 0;
  s_probe.in_stall = false;
  s_probe.stall_pc.clear();
  s_probe.live_pc.clear();
}

}  // namespace

extern "C" {

// The order matters: the diagnostic flag goes on and the presenter figures are reset before the
// baseline is sampled, so frame 1 measures only what follows arming. Arming during a run discards
// its totals and histograms without a summary.
void post_load_probe_arm(void) {
  s_probe.left = POST_LOAD_PROBE_FRAMES;
  s_probe.index = 0;
  s_probe.swap_tot = s_probe.skip_tot = s_probe.dirty_tot = s_probe.gp0_tot = 0;
  clear_stall();
  g_plp_cycle_diag = 1;
  gl_renderer_present_probe_reset();
  s_probe.sample(&s_probe.base);
  std::fprintf(stderr,
               "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

void post_load_probe_on_savestate_loaded(void) {
  if (s_probe.switch_read == 0) {
    const char* v = std::getenv("PSX_POST_LOAD_PROBE");
    s_probe.switch_read = v && v[0] == '1' ? 2 : 1;
  }
  if (s_probe.switch_read == 2) {
    post_load_probe_arm();
    return;
  }
  // Also stops a run still in progress from an earlier load; no DONE line is printed for it.
  s_probe.left = 0;
  g_plp_cycle_diag = 0;
}

void post_load_probe_end_step(int turbo, int reached) {
  if (s_probe.left <= 0) return;
  ProbeState& p = s_probe;
  p.index++;
  p.left--;
  // Left uninitialised, so a replacement sampler must fill every field.
  PostLoadProbeSample now;
  p.sample(&now);
  const PostLoadProbeSample& b = p.base;
  // Presenter figures are already per interval and are added as they stand; subtracting the
  // baseline, as for the GP0 count, would be wrong for them.
  p.swap_tot += now.present_swaps;
  p.skip_tot += now.present_skips;
  p.dirty_tot += now.present_dirty_marks;
  const uint64_t gp0_delta = now.gp0_count - b.gp0_count;
  p.gp0_tot += gp0_delta;

  // One frame without GP0 commands is enough to open a stall, and the first frame with any closes
  // it.
  const bool stalled = gp0_delta == 0;
  if (stalled) {
    p.stall_run++;
    p.in_stall = true;
    // A stalled frame can add two entries, the interrupt-check PC (or the resume PC when that is
    // 0) and the current function. Counts in this histogram can therefore sum to twice the stall
    // length.
    p.stall_pc.note(now.irq_pc != 0 ? now.irq_pc : now.resume_pc);
    p.stall_pc.note(now.func);
    p.live_pc.note(now.live_pc);
  } else if (p.in_stall) {
    std::fprintf(stderr,
                 "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                 "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                 p.index, p.stall_run, now.irq_pc, now.resume_pc, now.func, now.live_pc, now.ra, now.unit_depth,
                 now.dispatch_depth);
    // Both dumps must come before clear_stall, which empties the histograms so the next stall
    // starts fresh.
    post_load_probe_stall_pc_dump("end");
    post_load_probe_live_pc_dump("end");
    clear_stall();
  }

  const bool last = p.left == 0;
  if (stalled || p.index <= kPrintAllUpTo || p.index % kPrintEvery == 0 || last) {
    // The iec and im2 figures are bits 0 and 10 of sr: a value of 0x401 prints both as 1.
    std::fprintf(
        stderr,
        "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
        "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
        "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d xa=%d "
        "wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X gp9f8=%d "
        "gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d cause=0x%08X "
        "cyc=%llu host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) ci(unit=%llu supp=%llu "
        "none=%llu sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) idle_skip(n=%llu "
        "cyc=%llu) hz(n=%llu cyc=%llu)\n",
        p.index, now.live_pc, now.ra, now.irq_pc, now.resume_pc, now.func, now.store_pc, now.idle_pc,
        now.unit_depth, now.dispatch_depth, turbo, reached, (unsigned long long)now.present_swaps,
        (unsigned long long)now.present_skips, (unsigned long long)now.present_dirty_marks, now.present_forced,
        now.rect_dirty, now.fb_w, now.fb_h, now.fb_x, now.fb_y, now.display_disabled, now.depth24,
        (unsigned long long)gp0_delta, now.cd_pending, (unsigned)now.cd_cmd & 0xFFu, now.cd_delay, now.cd_reading,
        now.cd_read_delay, now.xa, now.cd_wait, now.boost, now.exc, now.cool, now.i_stat, now.i_mask,
        d(now.vblank_raised, b.vblank_raised), d(now.vblank_delivered, b.vblank_delivered),
        d(now.vblank_acked, b.vblank_acked), now.tcb, (int32_t)now.game_word_9f8, (int32_t)now.game_word_a48,
        d(now.dirty_blocks, b.dirty_blocks), d(now.dirty_insns, b.dirty_insns), d(now.dirty_pumps, b.dirty_pumps),
        d(now.guest_stores, b.guest_stores), now.sr, (int)(now.sr & 1u), (int)(now.sr >> 10 & 1u), now.cause,
        d(now.cycles, b.cycles), now.host_ms - b.host_ms, d(now.check_paths[0], b.check_paths[0]),
        d(now.check_paths[1], b.check_paths[1]), d(now.check_paths[2], b.check_paths[2]),
        d(now.check_paths[3], b.check_paths[3]), d(now.check_paths[4], b.check_paths[4]),
        d(now.check_paths[5], b.check_paths[5]), d(now.ci_skips[0], b.ci_skips[0]),
        d(now.ci_skips[1], b.ci_skips[1]), d(now.ci_skips[2], b.ci_skips[2]), d(now.ci_skips[3], b.ci_skips[3]),
        d(now.ci_skips[4], b.ci_skips[4]), d(now.ci_skips[5], b.ci_skips[5]),
        d(now.advance_calls, b.advance_calls), d(now.advance_sum, b.advance_sum), now.advance_max,
        d(now.service_calls, b.service_calls), d(now.idle_skips, b.idle_skips),
        d(now.idle_skip_cycles, b.idle_skip_cycles), d(now.horizon_hits, b.horizon_hits),
        d(now.horizon_cycles, b.horizon_cycles));
  }
  // Moved on every frame, printed or not. The line for frame 45 thus shows the change since frame
  // 44, not since frame 32, the last one printed before it; only the totals cover the silent
  // frames.
  p.base = now;

  if (last) {
    // A stall that outlasts the run never reaches the STALL_END branch, so its histograms are
    // dumped here under a different tag.
    if (p.in_stall) {
      post_load_probe_stall_pc_dump("done-still-stalled");
      post_load_probe_live_pc_dump("done-still-stalled");
    }
    g_plp_cycle_diag = 0;
    std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n",
                 p.index, (unsigned long long)p.swap_tot, (unsigned long long)p.skip_tot,
                 (unsigned long long)p.dirty_tot, (unsigned long long)p.gp0_tot);
  }
}

// Prints nothing when the histogram is empty, which is the case outside a stall until one begins;
// a null tag prints as empty.
void post_load_probe_stall_pc_dump(const char* tag) { dump(s_probe.stall_pc, "stall_pcs", tag ? tag : ""); }
void post_load_probe_live_pc_dump(const char* tag) { dump(s_probe.live_pc, "live_pcs", tag ? tag : ""); }
int post_load_probe_frames_left(void) { return s_probe.left; }

// Takes effect from the next sample. The baseline isn't retaken, so a swap in mid-run compares
// readings from two sources until the following frame.
void post_load_probe_set_sampler(void (*sample)(PostLoadProbeSample* out)) {
  s_probe.sample = sample ? sample : live_sample;
}

void post_load_probe_reset(void) {
  // Rebuilding from the member defaults restores the live sampler and makes the next load read the
  // environment again.
  s_probe = ProbeState{};
  g_plp_cycle_diag = 0;
}

}  // extern "C"

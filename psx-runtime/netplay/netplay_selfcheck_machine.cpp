// The self-check's port to the emulated machine (netplay_selfcheck.h).
#include <cstdlib>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/idle_skip.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/netplay/netplay.h"
#include "psx-runtime/netplay/netplay_rollback.h"
#include "psx-runtime/netplay/netplay_selfcheck.h"
#include "psx-runtime/overlays/overlays.h"
#include "psx-runtime/savestate/savestate.h"

namespace vor_netplay {

namespace {

// Each function here adapts one runtime call to the signature that ScMachinePort wants, and kReal
// gathers them into the table that sc_real_machine() returns. The user argument is ignored
// throughout, since the emulated machine lives in globals. The only state kept here is the pair of
// host frame counter hooks, which host_frame() reads and restore_timing() writes. After
// load_image(), restore_timing() and resume_at() borrow steps from the rollback port, so a replay
// restarts in the same way as a rollback.
uint64_t (*s_frame_get)() = nullptr;
void (*s_frame_set)(uint64_t) = nullptr;

int hle_scheduler(void*) { return psx_hle_scheduler_enabled() ? 1 : 0; }
int netplay_active(void*) { return psx_netplay_active() ? 1 : 0; }
int game_started(void*) { return fntrace_is_game_started() ? 1 : 0; }
int depth24(void*) { return gpu_display_is_depth24() ? 1 : 0; }
int pending(void*) { return savestate_pending() ? 1 : 0; }
int idle_skip_off(void*) {
  // Read before the flag is cleared. A negative flag leaves the answer to
  // psx_idle_skip_is_enabled(), and a second call returns 0 because the first one stored 0.
  const bool was_on = g_idle_skip_enabled > 0 || (g_idle_skip_enabled < 0 && psx_idle_skip_is_enabled());
  g_idle_skip_enabled = 0;
  return was_on ? 1 : 0;
}
void set_freeze(void*, int on) { overlay_loader_set_load_freeze(on); }
int frozen(void*) { return overlay_loader_load_frozen(); }
void capture(void*, const CPUState* cpu, ScDigests* out) {
  netplay_core_digest_parts(cpu, &out->core);
  out->av = netplay_av_digest();
  out->aux = netplay_aux_digest();
  out->cd = netplay_cdrom_digest();
  out->spad = netplay_spad_digest();
  out->dma = netplay_dma_digest();
  netplay_sio_digest_parts(&out->sio);
}
// The front end notes what of the SPU's stepping it keeps (its audio clock)
// as with a rollback snapshot, so the window's reload puts it back.
int save_image(void*, const CPUState* image, uint32_t bios, uint32_t entry, uint8_t** out, size_t* len) {
  if (!boot_state_save_buffer_raw(image, bios, entry, out, len)) return 0;
  psx_frontend_on_rb_snap_saved();
  return 1;
}
int load_image(void*, const uint8_t* image, size_t len, CPUState* cpu, uint32_t bios, uint32_t entry) {
  // The context moves to the end of the argument list. bios and entry are both uint32_t, so
  // swapping them would still compile.
  return boot_state_load_buffer(image, len, bios, entry, cpu);
}
// The rollback load's own resync (guest time, interrupts, CD deadlines, CD
// audio, overlays, the front end), then the window's start position.
void restore_timing(void*, CPUState* cpu, uint32_t csv, uint64_t host_frame) {
  const RbMachinePort* machine = np_rb_real_machine();
  machine->resync_after_load(machine->user, cpu);
  // Set after the resync, which also touches interrupts, so that the window's own value is the one
  // that stands.
  interrupts_set_cycles_since_vblank(csv);
  if (s_frame_set) s_frame_set(host_frame);
  gpu_vblank_release_present_flush_guard();
  gpu_vblank_clear_deferred_present();
}
uint32_t csv(void*) { return interrupts_get_cycles_since_vblank(); }
uint64_t cycles(void*) { return psx_cycle_count; }
uint64_t host_frame(void*) { return s_frame_get ? s_frame_get() : 0; }
// pad->present is not consulted, so the caller decides which slots to apply.
void apply_pad(void*, int slot, const ScPad* pad) {
  if (sio_pad_on_multitap(slot)) sio_set_pad_config_capable(slot, 0);
  sio_set_pad_state_slot(slot, pad->buttons);
  sio_set_pad_sticks(slot, pad->stick[0], pad->stick[1], pad->stick[2], pad->stick[3]);
  sio_request_pad_type(slot, pad->analog);
}
// 0 stands for "no site latched", so the PC is read only once a snapshot site is reported.
uint32_t site_pc(void*) { return psx_irq_resume_context_snapshot_site() ? psx_irq_resume_context_snapshot_pc() : 0; }
int exact_at(void*, uint32_t pc) { return psx_irq_resume_context_snapshot_safe_at(pc); }
uint32_t last_check(void*) { return psx_last_irq_check_pc(); }
uint32_t compiled_resume(void*) { return psx_compiled_irq_resume_pc(); }
void top_level_clear(void*) { psx_scheduler_top_level_resume_clear(); }
// The rollback resume's own preparation (deferred present, cycle batching).
int resume_at(void*, uint32_t pc) {
  const RbMachinePort* machine = np_rb_real_machine();
  // Must come first, because control does not come back from the resume.
  machine->prepare_resume(machine->user);
  psx_scheduler_resume_at(pc);
}
void vblank_ctx(void*, const char* tag) { interrupts_log_last_vblank_irqctx(tag); }
void ambient(void*, ScAmbient* out) {
  out->dirty_resume = g_dirty_safe_resume_pc;
  out->irq_resume = psx_compiled_irq_resume_pc();
  out->irq_chk_pc = psx_last_irq_check_pc();
  // A negative, still undecided flag is reported as 0 here, unlike in idle_skip_off().
  out->idle_skip = g_idle_skip_enabled > 0 ? 1 : 0;
  out->ovl = 0;
}

// The entries are positional and must follow the member order of ScMachinePort. Many share a
// signature, so two swapped entries would compile without a warning.
const ScMachinePort kReal = {
    nullptr,      hle_scheduler, netplay_active, game_started,  depth24,     pending,    idle_skip_off,
    set_freeze,   frozen,        capture,        save_image,    load_image,  restore_timing, csv,
    cycles,       host_frame,    apply_pad,      site_pc,       exact_at,    last_check, compiled_resume,
    top_level_clear, resume_at,  vblank_ctx,     ambient,
};

}  // namespace

const ScMachinePort* sc_real_machine() { return &kReal; }

// Either hook may be null: the frame then reads as 0, or the restore leaves the host counter
// alone.
void sc_set_host_frame_counter(uint64_t (*get)(), void (*set)(uint64_t)) {
  s_frame_get = get;
  s_frame_set = set;
}

}  // namespace vor_netplay

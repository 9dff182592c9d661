// The save-state hooks filled with this program's machine: the core's RAM,
// interrupts, timers, cycle counter and resume points, the GPU with VRAM and
// its dirty rows, the SPU, the CD-ROM drive, DMA, SIO and MDEC sections.
// A library of its own (psx_savestate_runtime), so the format's tests run
// against stub devices. The host's slots stay for the integrator to fill.
#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/gte.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/savestate/savestate.h"

namespace {

// The core's own snapshot readers check what they take (interrupt lines,
// counter remainders below their dividers).
uint32_t interrupts_bytes() { return PSX_INTERRUPTS_SNAPSHOT_BYTES; }
int interrupts_read(const uint8_t* d, uint32_t n) { return interrupts_snapshot_read(d, n) == 0; }
uint32_t timers_bytes() { return PSX_TIMERS_SNAPSHOT_BYTES; }
int timers_read(const uint8_t* d, uint32_t n) { return timers_snapshot_read(d, n) == 0; }
uint64_t cycles_get() {
  psx_cyc_batch_flush();
  return psx_cycle_count;
}
void cycles_set(uint64_t cycles) { psx_cycle_count = cycles; }
int gpu_read(const uint8_t* d, uint32_t n) { return gpu_snapshot_read(d, n); }
int spu_read(const uint8_t* d, uint32_t n) { return spu_snapshot_read(d, (int32_t)n); }
int dma_read(const uint8_t* d, uint32_t n) { return dma_snapshot_read(d, (int32_t)n) ? 1 : 0; }
// The device timing part: four u32 (cycles the devices trail the count,
// their next service point past the synced one, cycles the interrupt
// delivery's cooldown has left, cycles the CPU is ahead of the count when
// the image was taken inside a device service). Images from before the last
// two end after the service point: no cooldown runs and no lead is owed
// after their load.
constexpr uint32_t kTimingBytes = 16, kTimingBytesFirst = 8;
uint32_t timing_bytes() { return kTimingBytes; }
void timing_write(uint8_t* out) {
  uint32_t t[2];
  psx_devices_timing_get(t);
  psx_snap_put32(out, t[0]);
  psx_snap_put32(out + 4, t[1]);
  psx_snap_put32(out + 8, psx_delivery_cooldown_left());
  psx_snap_put32(out + 12, psx_devices_service_lead());
}
int timing_read(const uint8_t* d, uint32_t n) {
  if (d && n != kTimingBytes && n != kTimingBytesFirst) return 0;
  if (!d && n != 0) return 0;
  const bool full = d && n == kTimingBytes;
  if (d) {
    const uint32_t t[2] = {psx_snap_get32(d), psx_snap_get32(d + 4)};
    psx_devices_timing_restore(t);
  } else {
    psx_devices_timing_restore(nullptr);
  }
  psx_delivery_cooldown_restore(full ? psx_snap_get32(d + 8) : 0);
  psx_devices_service_lead_restore(full ? psx_snap_get32(d + 12) : 0);
  return 1;
}
void vram_out(uint16_t* dst) { gr_vram_transfer_out(0, 0, 1024, 512, dst); }
void vram_in(const uint16_t* src) { gr_vram_transfer_in(0, 0, 1024, 512, src); }
uint32_t* icache_tv() { return g_psx_icache_tv; }
int resume_safe_at(uint32_t pc) { return psx_irq_resume_context_snapshot_safe_at(pc); }
int hle_scheduler() { return psx_hle_scheduler_enabled() ? 1 : 0; }
void resume_at(uint32_t pc) { psx_scheduler_resume_at(pc); }

// A thumbnail asks for the display's size, then for its pixels one by one:
// the pixels are read against the display the size came from.
GpuDisplayInfo s_thumb_display;
bool s_thumb_display_valid = false;

void display_size(uint32_t* width, uint32_t* height, int* blanked) {
  gpu_get_display_info(&s_thumb_display);
  s_thumb_display_valid = true;
  *width = s_thumb_display.width;
  *height = s_thumb_display.height;
  *blanked = s_thumb_display.disabled ? 1 : 0;
}
uint32_t display_pixel(uint32_t x, uint32_t y) {
  if (!s_thumb_display_valid) gpu_get_display_info(&s_thumb_display);
  s_thumb_display_valid = true;
  return gpu_display_pixel_argb(&s_thumb_display, x, y);
}
int fmv_active() { return gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active(); }

}  // namespace

extern "C" void psx_savestate_wire_runtime(void) {
  BootStateMachine m{};
  m.canonicalize_cpu = gte_canonicalize_cpu_state;
  m.ram = memory_get_ram_ptr;
  m.scratchpad = memory_get_scratchpad_ptr;
  m.interrupts = {interrupts_bytes, interrupts_snapshot_write, interrupts_read};
  m.timers = {timers_bytes, timers_snapshot_write, timers_read};
  m.cycles_get = cycles_get;
  m.cycles_set = cycles_set;
  m.gpu = {gpu_snapshot_bytes, gpu_snapshot_write, gpu_read};
  m.spu = {spu_snapshot_bytes, spu_snapshot_write, spu_read};
  m.cdrom = {cdrom_snapshot_bytes, cdrom_snapshot_write, cdrom_snapshot_read};
  m.dma = {dma_snapshot_bytes, dma_snapshot_write, dma_read};
  m.sio = {sio_snapshot_bytes, sio_snapshot_write, sio_snapshot_read};
  m.mdec = {mdec_snapshot_bytes, mdec_snapshot_write, mdec_snapshot_read};
  m.spu_extra = {spu_extra_snapshot_bytes, spu_extra_snapshot_write, spu_extra_snapshot_read};
  m.cdrom_extra = {cdrom_extra_snapshot_bytes, cdrom_extra_snapshot_write, cdrom_extra_snapshot_read};
  m.device_timing = {timing_bytes, timing_write, timing_read};
  m.vram = gpu_get_vram;
  m.vram_out = vram_out;
  m.vram_in = vram_in;
  m.vram_dirty_tracking = gpu_vram_dirty_tracking;
  m.vram_dirty_mask = gpu_vram_dirty_mask;
  m.vram_dirty_row_count = gpu_vram_dirty_row_count;
  m.vram_dirty_clear = gpu_vram_dirty_clear;
  m.vram_dirty_verify = gpu_vram_dirty_verify_enabled;
  m.spu_ram = spu_get_ram_ptr;
  m.spu_ram_bytes = spu_get_ram_bytes;
  m.icache_tv = icache_tv;
  m.dirty_ram_word_count = dirty_ram_get_bitmap_word_count;
  m.dirty_ram_word = dirty_ram_get_bitmap_word;
  m.dirty_ram_set_words = dirty_ram_set_bitmap_words;
  m.kernel_bless_note_range = psx_kernel_bless_note_range;
  m.overlay_invalidate_after_ram_restore = overlay_watch_invalidate_after_ram_restore;
  boot_state_set_machine(&m);

  PsxSaveStateHooks h = *psx_savestate_hooks();  // the host's slots are kept
  h.resume_site = psx_irq_resume_context_snapshot_site;
  h.resume_site_pc = psx_irq_resume_context_snapshot_pc;
  h.resume_safe_at = resume_safe_at;
  h.compiled_irq_resume_pc = psx_compiled_irq_resume_pc;
  h.last_irq_check_pc = psx_last_irq_check_pc;
  h.hle_scheduler = hle_scheduler;
  h.resync_cycles = psx_cycles_resync_after_restore;
  h.resync_interrupts = interrupts_resync_after_restore;
  h.cdrom_accelerate = cdrom_accelerate_after_savestate;
  h.resume_at = resume_at;
  h.display_size = display_size;
  h.display_pixel = display_pixel;
  h.fmv_active = fmv_active;
  psx_savestate_set_hooks(&h);
}

extern "C" void psx_savestate_session_start(const char* root, uint32_t bios_checksum, uint32_t entry_pc,
                                            const char* bios_token, uint32_t openbios_wordsum) {
  psx_savestate_wire_runtime();
  savestate_configure(root, bios_checksum, entry_pc, bios_token, openbios_wordsum);
  psx_rewind_configure(bios_checksum, entry_pc);
  PsxExecHooks* exec = psx_exec_hooks();
  exec->savestate_poll = savestate_poll;
  exec->rewind_poll = psx_rewind_poll;
}

extern "C" void psx_savestate_session_end(void) {
  psx_rewind_shutdown();
  PsxExecHooks* exec = psx_exec_hooks();
  exec->savestate_poll = nullptr;
  exec->rewind_poll = nullptr;
}

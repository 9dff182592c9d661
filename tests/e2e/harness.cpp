// Headless harness: see harness.h.
#include "tests/e2e/harness.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/bios_hle.h"
#include "psx-runtime/core/datashard.h"
#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/idle_skip.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/devices/spu.h"

namespace vor_e2e {
namespace {

CPUState s_ctx;
std::vector<uint8_t> s_exe;  // kept alive: the code image points into it
uint64_t s_frames;
uint64_t s_lobby_after;
bool s_record_gp0;
std::vector<uint32_t> s_gp0_words;
void (*s_on_frame)(uint64_t frames);

// One frame: count it and ask for the lobby when due.
void frame_done() {
  s_frames++;
  if (s_on_frame) s_on_frame(s_frames);
  if (s_lobby_after && s_frames >= s_lobby_after) psx_request_return_to_lobby();
}

// Stand-in for the GPU's vertical-blank tick: raise nothing more (the core
// already raised line 0) and end the frame.
void vblank_tick() { frame_done(); }

int in_exception_handler() { return psx_get_in_exception(); }

void gpu_irq_raise(int irq, int source) { psx_irq_raise((uint32_t)irq, (uint32_t)source); }
uint32_t gpu_frame_count() { return (uint32_t)s_frames; }
void gpu_pgxp_set_enabled(int on) { pgxp_set_enabled(on); }

void recording_write_gp0(uint32_t word) {
  s_gp0_words.push_back(word);
  gpu_write_gp0(word);
}

const GpuRendererBackend* s_gpu_backend;
const GpuRendererBackend* gpu_backend_provider() { return s_gpu_backend; }

// The GPU behind its ports (or no GPU: null slots read 0 and drop writes),
// drawing through the software back end or the one the test gives.
void wire_gpu(bool on, const GpuRendererBackend* backend, const HarnessOptions& options) {
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->gpu_read_gpustat = on ? gpu_read_gpustat : nullptr;
  bus->gpu_read_gpuread = on ? gpu_read_gpuread : nullptr;
  bus->gpu_write_gp0 = on ? (s_record_gp0 ? recording_write_gp0 : gpu_write_gp0) : nullptr;
  bus->gpu_write_gp1 = on ? gpu_write_gp1 : nullptr;
  bus->gpu_set_gp0_source = on ? gpu_set_gp0_source : nullptr;
  gte_set_hooks(nullptr);
  if (!on) return;
  GpuHooks hooks{};
  hooks.irq_raise = gpu_irq_raise;
  hooks.fatal_halt = psx_fatal_halt;
  hooks.in_exception = in_exception_handler;
  hooks.frame_count = gpu_frame_count;
  hooks.read_word = psx_read_word;
  hooks.pgxp_set_enabled = gpu_pgxp_set_enabled;
  hooks.gte_geometry_correction_enabled = gte_geometry_correction_enabled;
  hooks.pgxp_get_precise_vertex = pgxp_get_precise_vertex;
  hooks.gte_precision_load_word = gte_precision_load_word;
  hooks.mdec_recently_active = mdec_recently_active;
  hooks.mod_on_vblank = options.mod_on_vblank;
  hooks.text_xlate_vram_upload = options.xlate_vram_upload;
  gpu_set_hooks(&hooks);
  PsxGteHooks gte{};
  gte.ws_present_native_43 = gpu_ws_present_native_43;
  gte.pgxp_rederive_enable = gpu_pgxp_rederive_enable;
  gte_set_hooks(&gte);
  s_gpu_backend = backend;
  gr_set_gl_backend_provider(backend ? gpu_backend_provider : nullptr);
  gr_set_backend(backend ? GPU_BACKEND_OPENGL : GPU_BACKEND_SOFTWARE);
  gpu_vram_dirty_reset();
  gpu_module_reset();  // VRAM cleared, vertical-blank callback dropped
  gpu_set_vblank_callback(frame_done);
}

// The SPU behind its registers with its audio pump (or neither), from a
// fresh start; its pump clock starts at the current guest cycle.
void wire_spu(const HarnessOptions& options) {
  if (options.with_spu) {
    spu_init();
    spu_connect(options.spu_sink);
    return;
  }
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->spu_read = nullptr;
  bus->spu_write = nullptr;
  psx_set_midframe_audio_pump(nullptr);
}

// The DMA controller on the bus and in the device service (or none: its
// slots empty). Its GP0 words go through the same recorder as CPU stores.
void wire_dma(bool on) {
  if (on) {
    dma_init();
    dma_install();
    if (s_record_gp0) dma_device_hooks()->gpu_write_gp0 = recording_write_gp0;
    return;
  }
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->dma_read = nullptr;
  bus->dma_write = nullptr;
  bus->dma_write_masked = nullptr;
  bus->dma_exec_depth = nullptr;
  bus->dma_initiator_pc = nullptr;
  bus->dma_cur_ch = nullptr;
  bus->dma_cur_madr = nullptr;
  bus->dma_cur_bcr = nullptr;
}

// The MDEC behind its registers and DMA channels 0 and 1, from its start-up
// state (or none: its slots empty).
void wire_mdec(bool on) {
  if (on) {
    mdec_init();
    mdec_connect();
    return;
  }
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->mdec_read = nullptr;
  bus->mdec_write = nullptr;
  DmaDeviceHooks* dma = dma_device_hooks();
  dma->mdec_dma_write_ready = nullptr;
  dma->mdec_dma_read_ready = nullptr;
  dma->mdec_dma_write_word = nullptr;
  dma->mdec_dma_write_words = nullptr;
  dma->mdec_dma_read_word = nullptr;
}

// The CD-ROM drive with the given disc (or none) from a fresh start, or an
// empty window, device slots and DMA channel 3.
void wire_cdrom(const HarnessOptions& options) {
  if (options.with_cdrom) {
    cdrom_shutdown();
    cdrom_init(options.disc_path.empty() ? nullptr : options.disc_path.c_str());
    CdromOutsideHooks outside{};
    outside.frame_count = gpu_frame_count;
    cdrom_set_outside_hooks(&outside);
    cdrom_install();
    return;
  }
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->cdrom_read = nullptr;
  bus->cdrom_write = nullptr;
  DmaDeviceHooks* dma = dma_device_hooks();
  dma->cdrom_dma_ready = nullptr;
  dma->cdrom_dma_sector_word_count = nullptr;
  dma->cdrom_dma_read = nullptr;
  dma->cdrom_get_setloc_lba = nullptr;
}

uint32_t le32(const std::vector<uint8_t>& d, size_t off) {
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | (uint32_t)d[off + 3] << 24;
}

// Registers the program's text (from its PS-X EXE header: initial PC at 0x10,
// text address at 0x18, size at 0x1C) as the game's code image: the code the
// generated units were made from, with everything above it treated as code
// loaded at run time. Returns false for a file that is not a PS-X EXE.
bool register_program(const std::string& path, bool with_image) {
  std::ifstream f(path, std::ios::binary);
  s_exe.assign(std::istreambuf_iterator<char>(f), {});
  if (s_exe.size() < 2048 || std::memcmp(s_exe.data(), "PS-X EXE", 8) != 0) return false;
  const uint32_t pc0 = le32(s_exe, 0x10);
  const uint32_t text = le32(s_exe, 0x18) & 0x1FFFFF;
  const uint32_t size = le32(s_exe, 0x1C);
  if (size > s_exe.size() - 2048 || text + size > 0x200000) return false;
  if (with_image) {
    dirty_ram_register_text_image(text, s_exe.data() + 2048, size);
    g_text_image_lo = text;
    g_overlay_region_floor = text + size;
  }
  fntrace_set_game_range(pc0, size);
  return true;
}

}  // namespace

CPUState& context() { return s_ctx; }
uint32_t read_word(uint32_t address) { return psx_read_word(address); }
const std::vector<uint32_t>& gp0_words() { return s_gp0_words; }

HarnessResult run(const HarnessOptions& options) {
  HarnessResult result;
  s_frames = 0;
  s_lobby_after = options.lobby_after_frames;
  s_record_gp0 = options.record_gp0;
  s_gp0_words.clear();
  s_on_frame = options.on_frame;

  if (options.hle_scheduler)
    unsetenv("PSX_HLE_SCHEDULER");
  else
    setenv("PSX_HLE_SCHEDULER", "0", 1);
  psx_scheduler_reset_config();
  psx_hle_scheduler_set_default(true);
  psx_clear_return_to_lobby();
  psx_scheduler_top_level_resume_clear();

  psx_cpu_state_init(&s_ctx);

  PsxDeviceHooks devices{};
  devices.gpu_vblank_tick = options.with_gpu ? gpu_vblank_tick : vblank_tick;
  psx_devices_set_hooks(&devices);
  psx_exec_set_hooks(options.exec_hooks);
  psx_idle_reset();
  if (!psx_exec_hooks()->idle_note_check) psx_exec_hooks()->idle_note_check = psx_idle_note_check;
  g_idle_skip_enabled = options.idle_skip ? 1 : 0;
  wire_gpu(options.with_gpu, options.gpu_backend, options);
  wire_dma(options.with_dma);
  wire_mdec(options.with_mdec);
  if (options.with_sio) sio_install_hooks();
  wire_cdrom(options);

  result.init_error = memory_init(options.bios_path.c_str());
  if (result.init_error != 0) return result;
  memory_set_sr_ptr(&s_ctx.cop0[12]);
  for (const auto& [address, word] : options.ram_words) psx_write_word(address, word);
  if (options.force_interp)
    setenv("PSX_FORCE_INTERP", "1", 1);
  else
    unsetenv("PSX_FORCE_INTERP");
  code_coherence_reset();
  r3000_exec_reset();
  dirty_ram_interp_reset();
  psx_kernel_bless_reset_for_boot();
  psx_precise_slice_init_from_env();
  dirty_ram_reset_for_boot();
  fntrace_reset();
  PsxFntraceHooks trace{};
  trace.mod_runtime_on_dispatch = options.mod_on_dispatch;
  trace.text_xlate_on_dispatch = options.xlate_on_dispatch;
  trace.text_image_registered = dirty_ram_text_image_registered;
  trace.clear_image_baseline = dirty_ram_clear_image_baseline;
  if (options.with_cdrom) trace.cdrom_notify_game_started = cdrom_notify_game_started;
  psx_fntrace_set_hooks(&trace);
  psx_interp_hooks()->mod_function_entry = options.mod_function_entry;
  exec_verify_connect();
  ds_connect();
  if (options.after_code_reset) options.after_code_reset();
  psx_interp_hooks()->text_xlate_on_call = options.xlate_on_dispatch;
  if (!options.exe_path.empty() && !register_program(options.exe_path, !options.force_interp)) {
    result.init_error = -101;
    return result;
  }
  psx_cycles_reset_for_boot();
  psx_event_step_conservative_env_init();
  psx_icache_reset();
  timers_init();
  interrupts_init();
  psx_irq_set_cause_ptr(&s_ctx.cop0[13]);
  wire_spu(options);

  const PsxBiosBackend* backend = psx_bios_bundled();
  if (!backend && psx_bios_registry_count > 0) backend = psx_bios_registry[0];
  if (!backend || !psx_bios_activate(backend)) {
    result.init_error = -100;
    return result;
  }
  psx_bios_hle_configure(options.call_emulation ? 1 : 0, options.boot_skip ? 1 : 0);

  s_ctx.pc = 0xBFC00000;
  const uint64_t t0 = plat_mono_ns();
  result.escape = psx_scheduler_run(&s_ctx);
  result.host_seconds = (double)(plat_mono_ns() - t0) / 1e9;
  result.frames = s_frames;
  result.cycles = psx_get_cycle_count();
  psx_irq_set_cause_ptr(nullptr);
  return result;
}

}  // namespace vor_e2e


// Session bring-up, run and end: from the launcher hand-off through BIOS and
// disc resolution to each boot of the emulated console (memory, GPU, DMA,
// MDEC, root counters, interrupts, pads, SPU, memory cards, CPU reset, BIOS
// plan) and the run loop, then the exit trace and the common teardown.
// Every bring-up step is noted in order; the tests compare that record.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include "host/host_audio.h"
#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "host/host_setters.h"
#include "host/host_speedup.h"
#include "host/host_video_internal.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/diagnostics/diagnostics.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/cdrom/cdrom_warm_config.h"
#include "psx-runtime/cdrom/cue_sheet.h"
#include "psx-runtime/cdrom/iso_reader.h"
#include "psx-runtime/config/game_options.h"
#include "psx-runtime/core/bios_hle.h"
#include "psx-runtime/core/datashard.h"
#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/idle_skip.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/netplay/netplay_diag.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/lobby/lobby_adapter.h"
#include "psx-runtime/mods/mod_plugin.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"
#include "psx-runtime/text_xlate/text_xlate.h"

namespace fs = std::filesystem;

namespace vor_host {

namespace {

struct SessionState {
  CPUState cpu;
  std::vector<std::string> bringup;
  std::vector<uint8_t> text_image;  // kept alive: the code image guard points into it
  uint64_t frame_count = 0;
  bool exit_handlers_registered = false;
  const StartupValues* values = nullptr;  // the running session's
};
SessionState s_session;

void note(const char* step) { s_session.bringup.emplace_back(step); }

// One guest vertical blank reaches the host: the frame driver counts it in
// the session's frame counter and does the frame's host work.
void host_vblank() { sdl_vblank_present(); }
void count_frame() { s_session.frame_count++; }

int gpu_in_exception() { return psx_get_in_exception(); }
// The devices' slots of the device event ring.
void gpu_event_record(int kind, int sub, int aux) { event_ring_record_aux(kind, sub, (uint32_t)aux); }
void device_event_record(uint16_t kind, uint8_t sub, uint32_t value) { event_ring_record_aux(kind, sub, value); }
void device_event_record_plain(uint16_t kind, uint8_t sub) { event_ring_record(kind, sub); }
void gpu_irq_raise(int irq, int source) { psx_irq_raise((uint32_t)irq, (uint32_t)source); }
uint32_t gpu_frame_count() { return (uint32_t)s_session.frame_count; }
uint64_t session_frame_count() { return s_session.frame_count; }
// Every CPU-to-VRAM transfer, once written, goes past the glyph patches.
void xlate_vram_upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  text_xlate_vram_upload((int32_t)x, (int32_t)y, (int32_t)w, (int32_t)h);
}
void gpu_pgxp_set_enabled(int on) { pgxp_set_enabled(on); }

// The GPU behind its ports, drawing with the software rasteriser.
void bring_up_gpu(bool netplay) {
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->gpu_read_gpustat = gpu_read_gpustat;
  bus->gpu_read_gpuread = gpu_read_gpuread;
  bus->gpu_write_gp0 = gpu_write_gp0;
  bus->gpu_write_gp1 = gpu_write_gp1;
  bus->gpu_set_gp0_source = gpu_set_gp0_source;
  GpuHooks hooks = session_gpu_hooks();
  // In a netplay session the vblank callback waits for the next safe
  // interrupt check (the exec hook of the cold boot presents it there).
  // The rollback controller's sticky resume PC is the deferred present's
  // last candidate.
  if (netplay) {
    hooks.netplay_active = psx_netplay_active;
    hooks.netplay_rb_sticky_bb_pc = psx_netplay_rb_sticky_bb_pc;
  }
  gpu_set_hooks(&hooks);
  PsxGteHooks gte{};
  gte.ws_present_native_43 = gpu_ws_present_native_43;
  gte.pgxp_rederive_enable = gpu_pgxp_rederive_enable;
  gte_set_hooks(&gte);
  gpu_pgxp_rederive_enable();  // precise NCLIP from game.toml was set before the hooks
  gr_set_gl_backend_provider(nullptr);
  gpu_vram_dirty_reset();
  host_video_setup_renderer(netplay);  // back end, gpu_init, scale and video switches
}

// Guest code returned to 0 after a rollback resume: the controller's resume
// PC, or 0 to end the run.
uint32_t recover_null_pc(CPUState* ctx) {
  uint32_t pc = 0;
  return psx_netplay_rb_recover_null_pc(ctx, &pc) ? pc : 0;
}

// The core's hooks of a cold boot. In a netplay session only, the device
// hooks carry netplay's slot and pump (which takes every interrupt check off
// its fast paths), and the deferred present and the snapshot poll run at
// interrupt checks.
void reset_for_cold_boot(bool netplay) {
  psx_scheduler_reset_config();
  psx_clear_return_to_lobby();
  psx_scheduler_top_level_resume_clear();
  psx_cycles_reset_for_boot();
  gpu_vblank_clear_deferred_present();
  psx_netplay_cold_reset();
  s_session.frame_count = 0;
  g_debug_current_func_addr = 0;
  g_debug_last_store_pc = 0;
  g_call_unit_depth = 0;
  g_psx_dispatch_depth = 0;
  PsxDeviceHooks devices{};
  devices.gpu_vblank_tick = gpu_vblank_tick;
  if (netplay) {
    devices.netplay_active = psx_netplay_active;
    devices.netplay_pump = psx_netplay_pump;  // long guest frames keep the link serviced
  }
  psx_devices_set_hooks(&devices);
  psx_exec_set_hooks(nullptr);
  psx_idle_reset();
  psx_exec_hooks()->idle_note_check = psx_idle_note_check;  // watches only while idle skip is on
  if (netplay) {
    psx_exec_hooks()->gpu_vblank_flush_present = gpu_vblank_flush_present;
    psx_exec_hooks()->netplay_poll_snap = psx_netplay_poll_snap;
    psx_exec_hooks()->netplay_rb_recover_null_pc = recover_null_pc;
  }
  psx_diagnostics_connect_core();  // the run report's unknown-dispatch and stop slots
}

// The per-boot state of the code tracking, after memory_init cleared RAM.
void reset_code_tracking() {
  code_coherence_reset();
  r3000_exec_reset();
  dirty_ram_interp_reset();
  psx_kernel_bless_reset_for_boot();
  dirty_ram_reset_for_boot();
  fntrace_reset();
  PsxFntraceHooks trace{};
  trace.mod_runtime_on_dispatch = mod_runtime_on_dispatch;
  trace.text_xlate_on_dispatch = text_xlate_on_dispatch;
  trace.text_image_registered = dirty_ram_text_image_registered;
  trace.clear_image_baseline = dirty_ram_clear_image_baseline;
  trace.cdrom_notify_game_started = cdrom_notify_game_started;
  trace.host_frame = gpu_frame_count;  // the frame stamp of trace records
  psx_fntrace_set_hooks(&trace);
  psx_interp_hooks()->mod_function_entry = psx_mod_function_entry;
  psx_interp_hooks()->text_xlate_on_call = text_xlate_on_dispatch;
  exec_verify_connect();
  ds_connect();
}

// The boot executable on the disc: the configured executable's file name
// when the disc holds it, else the one SYSTEM.CNF boots ("cdrom:" path).
bool arm_text_image_from_disc(const HostState& h) {
  PS1::ISOReader iso;
  if (!iso.Open(h.mount_path)) return false;
  std::string name;
  PS1::ISOFileEntry entry{};
  const std::string configured = h.program_path.substr(h.program_path.find_last_of("/\\") + 1);
  if (!configured.empty() && iso.FindFile(configured, entry)) {
    name = configured;
  } else {
    std::vector<uint8_t> cnf(2047, 0);
    const uint64_t got = iso.ReadFile("SYSTEM.CNF", cnf.data(), cnf.size());
    std::string text(cnf.begin(), cnf.begin() + (long)got);
    for (char& c : text) c = (char)std::tolower((unsigned char)c);
    size_t at = text.find("cdrom:");
    if (at == std::string::npos) return false;
    at += 6;
    while (at < text.size() && (text[at] == '\\' || text[at] == '/')) at++;
    std::string path;
    while (at < text.size() && !std::strchr("\t\n\r ;", text[at]) && text[at] != '\0') {
      path += text[at++];
      if (path.size() > 64) return false;
    }
    name = path.substr(path.find_last_of("/\\") + 1);
    if (name.empty() || !iso.FindFile(name, entry)) return false;
  }
  if (!iso.FindFile(name, entry) || entry.size <= 2048 || entry.size - 2048 > PSX_RAM_SIZE) return false;
  std::vector<uint8_t> bytes((size_t)entry.size);
  if (iso.ReadFile(name, bytes.data(), bytes.size()) != entry.size) return false;
  s_session.text_image.assign(bytes.begin() + 2048, bytes.end());
  const uint32_t start = h.load_address & 0x1FFFFFFF;
  dirty_ram_register_text_image(start, s_session.text_image.data(), (uint32_t)s_session.text_image.size());
  std::printf("tarvel: text image guard armed (0x%08X..0x%08X, disc %s)\n", start,
              start + (uint32_t)s_session.text_image.size(), name.c_str());
  return true;
}

// The code image of the game's boot executable: its bytes after the
// 2,048-byte PS-X EXE header, from the local executable game.toml names,
// else from the disc.
void arm_text_image_guard() {
  const HostState& h = host_state();
  if (!h.program_path.empty()) {
    // Bounded before reading, and never blocking: a FIFO or an oversized
    // file is no boot executable, and the disc's copy is tried instead.
    std::vector<uint8_t> bytes;
    const int status = plat_file_read_bytes(h.program_path, 2048 + PSX_RAM_SIZE, bytes);
    if (status != PLAT_FILE_OK && status != PLAT_FILE_MISSING)
      std::printf("tarvel: local EXE %s not used for the text image guard (%s)\n", h.program_path.c_str(),
                  plat_file_status_text(status));
    if (status == PLAT_FILE_OK && bytes.size() > 2048) {
      s_session.text_image.assign(bytes.begin() + 2048, bytes.end());
      const uint32_t start = h.load_address & 0x1FFFFFFF;
      dirty_ram_register_text_image(start, s_session.text_image.data(), (uint32_t)s_session.text_image.size());
      std::printf("tarvel: text image guard armed (0x%08X..0x%08X, local EXE)\n", start,
                  start + (uint32_t)s_session.text_image.size());
      return;
    }
  }
  if (!h.mount_path.empty() && arm_text_image_from_disc(h)) return;
  std::printf(
      "tarvel: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text dispatch will be "
      "conservative\n");
}

void identify_disc_region() {
  const HostState& h = host_state();
  vblank_cycles = PSX_VBLANK_CYCLES_NTSC;  // every boot starts at NTSC timing
  if (h.mount_path.empty()) return;
  const TarvelV4::DiscIdentity id = TarvelV4::identify_disc(
      h.mount_path, expected_serial_for_disc(h.chosen_disc, h.game_id), h.image_crc, h.has_image_crc, false, nullptr);
  if (id.region == "NTSC-J") cdrom_set_disc_scex("SCEI");
  if (id.region == "NTSC-U") cdrom_set_disc_scex("SCEA");
  if (id.region == "PAL") {
    cdrom_set_disc_scex("SCEE");
    vblank_cycles = PSX_VBLANK_CYCLES_PAL;
  }
  if (!id.region.empty())
    std::printf("tarvel: disc region %s (serial %s)\n", id.region.c_str(), id.boot_serial.c_str());
}

// A track file cut inside a sector mounts without its partial last sector;
// the player says the image is damaged rather than failing later unseen.
void warn_if_disc_damaged(const HostState& h) {
  if (h.mount_path.empty()) return;
  PS1::ISOReader iso;
  if (iso.Open(h.mount_path) && iso.IsDamaged())
    std::printf("tarvel: WARNING: the disc image is damaged: %s ends inside a sector (the file was cut short); the "
                "partial sector is left out and reads past it fail\n",
                iso.DamagedFile().c_str());
}

// The drive could not open a disc the checks had passed.
void disc_not_mountable(const HostState& h) {
  std::string text =
      "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would boot with an "
      "empty drive.\n\nSelected:\n" +
      h.mount_path;
  const TarvelV4::DiscPathResolution res = TarvelV4::resolve_disc_path(h.mount_path);
  if (res.mount_path != fs::path(h.mount_path)) text += "\nMounted as:\n" + res.mount_path.string();
  if (!res.note.empty()) text += "\n\n" + res.note;
  text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
          "directly also works.";
  host_message_box("Disc Could Not Be Mounted", text, true);
}

void reset_cpu() {
  CPUState& c = s_session.cpu;
  psx_cpu_state_init(&c);
  psx_icache_reset();
  c.pc = 0xBFC00000;
  c.cop0[12] = 0x00400000;
}

void apply_bios_plan() {
  const HostState& h = host_state();
  PsxBiosHlePlanInput in{};
  in.call_emulation_requested = h.bios_hle;
  if (std::getenv("PSX_BIOS_HLE")) in.call_emulation_requested = env_switch_on("PSX_BIOS_HLE");
  in.keep_intro = h.bios_hle_keep_intro;
  if (std::getenv("PSX_BIOS_HLE_KEEP_INTRO")) in.keep_intro = env_switch_on("PSX_BIOS_HLE_KEEP_INTRO");
  in.boot_skip_requested = h.fast_boot;
  in.image_has_deliver_event_anchor = psx_bios_image.deliver_event_ret != 0;
  in.image_has_shell_anchor = psx_bios_image.shell_entry_phys != 0;
  in.skip_allowed = h.entry_pc != 0;
  PsxBiosHlePlan plan{};
  psx_bios_hle_plan(&plan, &in);
  const char* name = psx_bios_image.image_id ? psx_bios_image.image_id : "?";
  if (plan.warn_no_deliver_event_anchor)
    std::printf("tarvel: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls stay LLE\n",
                name);
  if (plan.warn_no_shell_anchor)
    std::printf("tarvel: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n", name);
  psx_bios_hle_configure(plan.call_emulation, plan.boot_skip);
  std::printf("tarvel: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_hle_backend_name(),
              psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", name);
}

// Netplay start: a verified disc, a usable block, then the session.
bool start_netplay(StartupValues& v) {
  const HostState& h = host_state();
  PsxNetplayConfig& np = v.netplay;
  if (!h.chosen_disc.empty()) {
    const TarvelV4::NetplayDiscExpect expect = netplay_expect_for_disc(h.chosen_disc);
    const TarvelV4::DiscIdentity id =
        TarvelV4::identify_disc(h.chosen_disc, expected_serial_for_disc(h.chosen_disc, h.game_id), h.image_crc,
                                h.has_image_crc, false, &expect);
    if (!id.netplay_ok || id.toc_fingerprint.empty()) {
      std::fprintf(stderr, "tarvel: netplay refused — disc mount not valid for online (%s)\n",
                   id.netplay_reason.empty() ? "TOC fingerprint missing or policy failed" : id.netplay_reason.c_str());
      return false;
    }
  } else {
    std::fprintf(stderr,
                 "tarvel: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n");
    return false;
  }
  if (!netplay_block_ready(np, h.ports)) return false;
  const int rc = psx_netplay_start(&np);
  if (rc != 0) {
    std::fprintf(stderr,
                 "tarvel: netplay start failed (%d) — built without recomp-net, or bind/peer invalid (slot=%d bind=%s "
                 "peer=%s)\n",
                 rc, np.local_slot, np.bind, np.peer);
    return false;
  }
  return true;
}

void write_exit_trace() {
  std::FILE* f = std::fopen("psx_cps_exit_trace.json", "wb");
  if (!f) return;
  const CPUState& c = s_session.cpu;
  const uint64_t count = fntrace_seq();
  std::fprintf(f,
               "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n  "
               "\"fntrace_seq\": %llu,\n  \"tail\": [\n",
               c.pc, c.r[31], c.r[29], (unsigned long long)count);
  std::vector<std::pair<uint64_t, const uint32_t*>> tail;
  for (uint64_t n = count > 128 ? count - 128 : 0; n < count; n++)
    if (const uint32_t* e = fntrace_entry(n)) tail.emplace_back(n, e);
  for (size_t i = 0; i < tail.size(); i++) {
    const uint32_t* e = tail[i].second;  // frame, target, r31, r4..r7, r19, r29
    std::fprintf(f,
                 "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%"
                 "08X\",\"a1\":\"0x%08X\"}%s\n",
                 (unsigned long long)tail[i].first, e[0], e[1], e[2], e[8], e[3], e[4], i + 1 < tail.size() ? "," : "");
  }
  std::fprintf(f, "  ],\n  \"stack\": [\n");
  const uint32_t base = (c.r[29] & ~3u) - 64;
  for (int i = 0; i < 40; i++) {
    const uint32_t addr = base + 4u * (uint32_t)i;
    std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, c.read_word(addr), i < 39 ? "," : "");
  }
  std::fprintf(f, "  ]\n}\n");
  std::fclose(f);
}

// The switches mods may set go back to neutral before the plugins run.
void reset_mod_switches() {
  host_setters_reset_mod_switches();
  HostSpeedupSettings* speed = host_speedup_settings();
  speed->turbo_audio_sink_enabled = host_state().turbo_audio_sink_config_enabled ? 1 : 0;
  speed->turbo_load_wall_multiplier = 0;
  speed->turbo_load_release_frames = 6;
  speed->turbo_loads_enabled = 0;
}

// What the plugins chose: pad modes and load acceleration.
void apply_mod_choices() {
  HostState& h = host_state();
  const HostFrontendSwitches* sw = host_frontend_switches();
  for (int p = 0; p < 2; p++)
    if (sw->mod_controller_mode_override[p] >= 0) h.ports.mode[p] = sw->mod_controller_mode_override[p];
  const int32_t mult = sw->mod_load_wall_multiplier;
  if (mult < 0) return;
  HostSpeedupSettings* speed = host_speedup_settings();
  speed->turbo_loads_enabled = 1;
  speed->turbo_load_wall_multiplier = mult;
  speed->turbo_load_release_frames = sw->mod_load_release_frames;
  speed->turbo_audio_sink_enabled = mult >= 2 ? 1 : 0;
  if (mult == 0)
    std::printf("tarvel: mod selected uncapped load acceleration (%d release frames)\n", sw->mod_load_release_frames);
  else
    std::printf("tarvel: mod selected %dx load acceleration (%d release frames)\n", mult, sw->mod_load_release_frames);
}

// Session step 28: the parity trace and the device-event trace, armed from
// the environment.
void arm_diagnostic_traces() {
  const bool parity = env_switch_on("PSX_PARITY_TRACE");
  if (parity) {
    const ParityTraceConfig c = parity_trace_from_env();
    handover_parity_trace_config(c.tcb, c.trigger, 136, 0, c.watch, c.count);
    if (handover_parity_trace_arm(1))
      std::printf("tarvel: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", c.tcb, c.trigger, c.count);
  }
  if ((parity || env_switch_on("PSX_DEVTRACE")) && handover_device_trace_arm(1))
    std::printf("tarvel: device-event trace ARMED\n");
}

// One boot of the console from the reset vector to the end of the run loop.
// Returns the exit code, -1 when the run ended normally, or kLobbyReturn
// when a match started from a lobby asked to go back to it.
constexpr int kLobbyReturn = -2;
int run_one_session(StartupValues& v) {
  s_session.values = &v;
  HostState& h = host_state();
  const uint32_t index = h.emu_session++;
  const char* rematch = index > 0 ? " (rematch)" : "";
  std::printf("tarvel runtime: loading BIOS from %s%s\n", h.chosen_bios.c_str(), rematch);

  reset_for_cold_boot(v.netplay.enabled != 0);
  note("cold_boot_reset");
  if (!validate_bios_for_launch(h.chosen_bios)) {
    std::fprintf(stderr, "tarvel: BIOS activate failed for %s%s\n", h.chosen_bios.c_str(), rematch);
    return 1;
  }
  note("bios_activate");
  if (memory_init(h.chosen_bios.c_str()) != MEMORY_INIT_OK) return 1;
  reset_code_tracking();
  overlay_loader_install();  // after the cold-boot reset emptied the core's hook tables
  overlay_loader_set_resimulating_query(psx_netplay_is_resimulating);
  note("memory_init");
  bring_up_gpu(v.netplay.enabled != 0);
  note("gpu_init");
  dma_init();
  dma_install();
  dma_device_hooks()->event_ring_record_aux = device_event_record;
  // CD-ROM loads into RAM: executed code they overwrite is preserved first,
  // and the capture records what they bring.
  dma_device_hooks()->overlay_capture_before_dma = overlay_capture_before_dma;
  dma_device_hooks()->overlay_capture_on_dma = overlay_capture_on_dma;
  overlay_autocapture_set_clocks(session_frame_count, nullptr);
  overlay_autocapture_set_load_query(cdrom_load_in_progress);
  note("dma_init");
  mdec_init();
  mdec_connect();
  note("mdec_init");
  timers_init();
  note("timers_init");
  interrupts_init();
  note("interrupts_init");
  sio_init();
  sio_install_hooks();
  SioOutsideHooks sio_outside{};
  sio_outside.event_ring_record_aux = device_event_record;
  sio_set_outside_hooks(&sio_outside);
  note("sio_init");
  psx_event_step_conservative_env_init();
  // A headless run brings up no keyboard or gamepad, so neither port has a
  // controller there.
  PortSettings ports = h.ports;
  if (h.headless) ports.device[0] = ports.device[1] = "none";
  host_audio_set_requested_freq(h.audio_freq);
  controller_setup_ports(ports);
  note("port_setup");
  spu_shadow_set_enabled(h.audio_spu_hq ? 1 : 0);
  if (h.audio_spu_hq) std::printf("tarvel: SPU float-shadow enabled (verified-enhancement)\n");
  spu_init();
  spu_connect(nullptr);  // the audio output pumps the SPU (host_audio_*_start)
  note("spu_init");
  cdrom_shutdown();
  cdrom_init(h.mount_path.empty() ? nullptr : h.mount_path.c_str());
  CdromOutsideHooks cd_outside{};
  cd_outside.frame_count = gpu_frame_count;
  cd_outside.event_ring_record_aux = device_event_record;
  cd_outside.event_ring_record = device_event_record_plain;
  cd_outside.netplay_cd_bisect_active = [] { return vor_netplay::psx_netplay_cd_bisect_active(); };
  cd_outside.netplay_sim_tick = psx_netplay_sim_tick;
  cd_outside.netplay_is_resimulating = psx_netplay_is_resimulating;
  cdrom_set_outside_hooks(&cd_outside);
  cdrom_install();
  if (!h.mount_path.empty() && !cdrom_has_disc()) {
    disc_not_mountable(h);
    return 1;
  }
  note("cdrom_init");
  cdrom_register_warm_routes(h.warm_cd_routes);
  note("warm_routes");
  identify_disc_region();
  warn_if_disc_damaged(h);
  note("disc_region");
  if (h.has_game_config) {
    arm_text_image_guard();
    note("text_image_guard");
  }
  handover_mod_runtime_enable_disc_patches();
  const HostFrontendSwitches* mod = host_frontend_switches();
  int32_t divisor = h.disc_speed == "4x" ? 4 : h.disc_speed == "2x" ? 2 : h.disc_speed == "instant" ? 0 : 1;
  if (mod->mod_disc_speed_divisor >= 0) divisor = mod->mod_disc_speed_divisor;
  cdrom_set_game_speed(divisor);
  if (mod->mod_disc_instant_rate > 0)
    cdrom_set_instant_rate(mod->mod_disc_instant_rate);
  else if (h.instant_budget > 0)
    cdrom_set_instant_rate(h.instant_budget);
  if (divisor != 1)
    std::printf("tarvel: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                cdrom_get_instant_rate());
  MemcardSlotConfig slot1{h.card1_path.empty() ? nullptr : h.card1_path.c_str(), h.card1_enabled ? 1 : 0};
  MemcardSlotConfig slot2{h.card2_path.empty() ? nullptr : h.card2_path.c_str(), h.card2_enabled ? 1 : 0};
  memcard_init_slots(h.memcard_dir.c_str(), &slot1, &slot2);
  if (!s_session.exit_handlers_registered) {
    s_session.exit_handlers_registered = true;
    std::atexit(memcard_flush_all);
    std::atexit(game_options_save_now);
    handover_freeze_heartbeat_start("psx-runtime");
  }
  note("memcard_init");
  if (h.entry_pc != 0) fntrace_set_game_range(h.entry_pc, 0);
  if (h.headless) {
    host_audio_headless_start();
    std::printf("tarvel: headless frontend enabled\n");
    note("headless_frontend");
  } else {
    controller_input_bringup(exe_dir_from_argv(h.argv0.c_str()));
    host_audio_output_start();
    note("window_input_audio");
    g_guest_frame_period_ms = vblank_cycles == PSX_VBLANK_CYCLES_PAL ? kPalFramePeriodMs : kNtscFramePeriodMs;
    if (!host_video_open_window(h.window_title.c_str(), h.argv0.c_str(), v.netplay.enabled != 0)) return 1;
    note("window_video");
  }
  host_frame_set_counter(session_frame_count, count_frame);
  host_frame_session_reset();
  gpu_set_vblank_callback(host_vblank);
  note("vblank_callback");
  if (v.netplay.enabled) {
    if (!start_netplay(v)) return 1;
    note("netplay_start");
  }
  reset_cpu();
  note("cpu_reset");
  apply_bios_plan();
  note("bios_plan");
  host_keymap_load_for_session(exe_dir_from_argv(h.argv0.c_str()).c_str());
  note("host_hotkeys");
  if (h.entry_pc != 0) host_savestate_session_start(memory_get_bios_checksum(), h.entry_pc, v.netplay.enabled != 0);
  psx_netplay_bind_guest_saves();
  memory_set_sr_ptr(&s_session.cpu.cop0[12]);
  psx_irq_set_cause_ptr(&s_session.cpu.cop0[13]);
  debug_server_set_cpu(&s_session.cpu);  // the run report shows its registers
  host_diag_services_register(session_frame_count);
  psx_netplay_bind_cpu(&s_session.cpu);
  handover_selfcheck_init(&s_session.cpu, memory_get_bios_checksum(), h.entry_pc);
  note("context_handover");
  std::printf("tarvel runtime: executing from PC=0x%08X\n", s_session.cpu.pc);
  std::printf("tarvel: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
              psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
  std::fflush(stdout);
  arm_diagnostic_traces();
  note("diagnostic_traces");
  // A return asked for while the start barrier waits never runs the guest.
  const bool barrier_return = psx_netplay_active() && handover_netplay_start_barrier(index > 0) != 0;
  note("scheduler_run");
  if (!barrier_return) psx_scheduler_run(&s_session.cpu);
  psx_irq_set_cause_ptr(nullptr);
  if ((barrier_return || psx_return_to_lobby_requested()) && v.netplay_from_lobby) {
    note("lobby_return");
    return kLobbyReturn;
  }

  write_exit_trace();
  if (env_switch_on("PSX_EXIT_HALT"))
    psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
  std::printf("tarvel runtime: execution completed, PC=0x%08X\n", s_session.cpu.pc);
  std::printf(
      "tarvel runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X reason=%u "
      "iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
      (unsigned long long)g_slice_fired, (unsigned long long)g_slice_irq_taken,
      (unsigned long long)g_dirty_ram_insns_run, g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter,
      g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want);
  std::fflush(stdout);
  note("run_complete");
  return -1;
}

}  // namespace

GpuHooks session_gpu_hooks() {
  GpuHooks hooks{};
  hooks.irq_raise = gpu_irq_raise;
  hooks.fatal_halt = psx_fatal_halt;
  hooks.in_exception = gpu_in_exception;
  hooks.frame_count = gpu_frame_count;
  hooks.read_word = psx_read_word;
  hooks.mod_on_vblank = mod_runtime_on_vblank;
  // The memory-card hand-off pump at every vertical blank, and the hold of a
  // deferred present while a card transfer runs.
  hooks.card_unstick_pump = sio_gox_card_unstick_pump;
  hooks.hold_present_for_card = sio_hold_present_for_card;
  hooks.event_ring_record_aux = gpu_event_record;
  // The core's precise-vertex tracker and geometry correction.
  hooks.pgxp_set_enabled = gpu_pgxp_set_enabled;
  hooks.gte_geometry_correction_enabled = gte_geometry_correction_enabled;
  hooks.pgxp_get_precise_vertex = pgxp_get_precise_vertex;
  hooks.gte_precision_load_word = gte_precision_load_word;
  hooks.mdec_recently_active = mdec_recently_active;
  hooks.text_xlate_vram_upload = xlate_vram_upload;
  return hooks;
}

ParityTraceConfig parity_trace_from_env() {
  ParityTraceConfig c;
  auto number = [](const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? (uint32_t)std::strtoul(v, nullptr, 0) : fallback;
  };
  c.tcb = number("PSX_PARITY_TCB", 0xA000E35C);
  c.trigger = number("PSX_PARITY_TRIGGER", 0x800CD3F8);
  const char* list = std::getenv("PSX_PARITY_WATCH");
  if (list && *list) {
    for (const char* at = list; *at && c.count < 6;) {
      const char* end = std::strchr(at, ',');
      const std::string item(at, end ? (size_t)(end - at) : std::strlen(at));
      if (!item.empty()) c.watch[c.count++] = (uint32_t)std::strtoul(item.c_str(), nullptr, 0);
      if (!end) break;
      at = end + 1;
    }
  } else {
    static const uint32_t kWatch[6] = {0x801FEB78, 0x8006D9AC, 0x800CD3F8, 0x800CD3FC, 0x800CD404, 0x800200F4};
    std::memcpy(c.watch, kWatch, sizeof kWatch);
    c.count = 6;
  }
  return c;
}

void bringup_note(const char* step) { note(step); }
const std::vector<std::string>& bringup_order() { return s_session.bringup; }
CPUState& session_cpu() { return s_session.cpu; }

// The session's audio output, controllers, on-screen display and window go.
static void close_session_io() {
  host_audio_output_shutdown();
  close_controller();
  host_osd_release_sdl();
  host_video_close_window();
}

void shutdown_runtime() {
  memcard_flush_all();
  handover_shutdown_services();
  host_savestate_session_end();
  close_session_io();
  note("shutdown");
}

// A match ends in a return to the lobby: the session's netplay, rewind,
// cards, audio, controllers and window go, and the lobby is made ready for
// the launcher to show again.
static void teardown_for_lobby() {
  if (g_netplay_vsync_forced_off) {
    g_netplay_vsync_forced_off = false;
    apply_present_cadence();
  }
  psx_netplay_shutdown();
  psx_rewind_shutdown();
  memcard_flush_all();
  close_session_io();
  host_video_netplay_modes_clear();
  psx_lobby_set_ready(0);
  psx_lobby_clear_launch_pending();
  psx_lobby_clear_signals();
  psx_lobby_set_ice_signal_accept(0);
  psx_clear_return_to_lobby();
  zq_np_clear_pending_direct_launch();
  zq_np_set_session_bios_token(nullptr);
  psx_lobby_set_ready(0);
  psx_lobby_clear_launch_pending();
  psx_lobby_clear_signals();
  psx_lobby_set_ice_signal_accept(0);
  psx_lobby_resume_waiting_room_rtt();
  zq_np_lan_return_to_lobby();
  note("lobby_teardown");
}

int prepare_session_mods(bool netplay, const std::string& disc, bool rematch) {
  std::string mods_error;
  if (netplay) {
    if (!handover_mod_runtime_clear_for_netplay(mods_error)) {
      std::fprintf(stderr, "tarvel: cannot clear mods for netplay%s: %s\n", rematch ? " rematch" : "",
                   mods_error.c_str());
      return 1;
    }
  } else if (!handover_mod_runtime_commit(disc, mods_error)) {
    std::fprintf(stderr, "tarvel: cannot %s with selected mods: %s\n", rematch ? "relaunch" : "launch",
                 mods_error.c_str());
    return 1;
  }
  reset_mod_switches();
  handover_mod_runtime_activate_plugins();
  apply_netplay_local_viewport_aspect(netplay);
  apply_mod_choices();
  return -1;
}

int run_sessions(StartupValues& v) {
  HostState& h = host_state();
  const std::string worker_error = handover_startup_worker_join();
  if (!worker_error.empty()) {
    std::fprintf(stderr, "tarvel: overlay cache init failed: %s\n", worker_error.c_str());
    return 1;
  }
  note("worker_join");
  const bool netplay = v.netplay.enabled != 0;
  const int mods_rc = prepare_session_mods(netplay, netplay ? std::string() : disc_path_for_mod_commit(v), false);
  if (mods_rc >= 0) return mods_rc;
  handover_text_xlate_set_language(h.language.c_str());
  if (v.renderer_request >= 0) h.video_renderer = v.renderer_request;
  if (v.window_title) h.window_title = *v.window_title;
  // --memcard-dir names the memory-card folder whatever game.toml, the
  // settings or the launcher chose; the default card names inside it are used.
  if (v.memcard_dir) {
    fs::path dir = *v.memcard_dir;
    if (!plat_path_is_absolute(v.memcard_dir->c_str())) dir = fs::path(exe_dir_from_argv(h.argv0.c_str())) / dir;
    h.memcard_dir = dir.lexically_normal().string();
    h.card1_path.clear();
    h.card2_path.clear();
  }
  note("pre_session");

  h.chosen_bios = resolve_bios_at_startup(v);
  if (h.chosen_bios.empty()) return 1;
  note("bios_resolved");
  if (!resolve_disc_at_startup(v)) return 1;
  note("disc_resolved");
  const std::string effective = handover_mod_runtime_effective_disc_path();
  h.mount_path = effective.empty() ? h.chosen_disc : effective;
  if (!effective.empty())
    std::printf("tarvel: stock disc remains %s; mounting private mod cache %s\n", h.chosen_disc.c_str(),
                effective.c_str());

  for (;;) {
    const int rc = run_one_session(v);
    if (rc >= 0) return rc;
    if (rc != kLobbyReturn) break;
    teardown_for_lobby();
    const int next = host_launcher_return_to_lobby(v);
    if (next >= 0) return next;
  }
  shutdown_runtime();
  return 0;
}

int psx_netplay_from_lobby() { return s_session.values && s_session.values->netplay_from_lobby ? 1 : 0; }

}  // namespace vor_host

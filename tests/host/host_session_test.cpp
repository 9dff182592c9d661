// A headless session of the built-in default in this process: the player's
// start-up from its command line to the end of the demo's attract run
// returns exit code 0, the demo booted from its disc, played its attract run
// and drew, and the bring-up ran in the one order below.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_hotkeys.h"
#include "host/host_internal.h"
#include "host/host_setters.h"
#include "demo.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/pgxp.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/diagnostics/diagnostics.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kGoldenBringUp = {
    "startup",           "command_line",     "game_config",       "settings_layers",   "writable_state",
    "worker_join",       "pre_session",      "bios_resolved",     "disc_resolved",     "cold_boot_reset",
    "bios_activate",     "memory_init",      "gpu_init",          "dma_init",          "mdec_init",
    "timers_init",       "interrupts_init",  "sio_init",          "port_setup",        "spu_init",
    "cdrom_init",        "warm_routes",      "disc_region",       "text_image_guard",  "memcard_init",
    "headless_frontend", "vblank_callback",  "cpu_reset",         "bios_plan",         "host_hotkeys",
    "context_handover",  "diagnostic_traces", "scheduler_run",    "run_complete",      "shutdown",
};

// The player's headless start-up of the built-in default in dir: the
// built-in BIOS is found as "bios/openbios.bin" and the demo's game.toml as
// "game.toml" from the working folder; the game.toml names its EXE and disc
// relative to its folder, so they come along. Returns host_main's exit code
// with its standard output in *out.
int run_default_headless(const disc_fixtures::TempDir& dir, std::string* out) {
  fs::create_directories(dir / "bios");
  fs::copy_file(VOR_HOST_BUNDLED_BIOS, dir / "bios/openbios.bin");
  const fs::path player_folder = fs::path(VOR_HOST_GAME_TOML).parent_path();
  for (const char* item : {"game.toml", ".gitignore", "DEMO.EXE", "disc"})
    fs::copy(player_folder / item, dir / item, fs::copy_options::recursive);
  fs::create_directories(dir / "cards");
  fs::current_path(dir.path);
  std::vector<std::string> words = {"Varoth_Orvane_Recompiled", "--headless", "--memcard-dir",
                                    (dir / "cards").string()};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  testing::internal::CaptureStdout();
  const int rc = vor_host::host_main((int)argv.size(), argv.data());
  *out = testing::internal::GetCapturedStdout();
  return rc;
}

TEST(HostSession, headless_default_runs_to_its_end_with_exit_code_0_in_the_golden_order) {
  disc_fixtures::TempDir dir;
  std::string out;
  const int rc = run_default_headless(dir, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(vor_host::bringup_order(), kGoldenBringUp);
  EXPECT_NE(out.find("tarvel runtime: loading BIOS from " + (dir / "bios/openbios.bin").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: loaded game config " + (dir / "game.toml").string() + " (Varoth Orvane Demo, VORD-00001)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: headless frontend enabled\n"), std::string::npos);
  EXPECT_NE(out.find("tarvel runtime: executing from PC=0xBFC00000\n"), std::string::npos);
  EXPECT_NE(out.find("tarvel runtime: execution completed, PC=0x00000000\n"), std::string::npos);

  // The demo's status block: booted from the disc, one attract run, and no
  // controller on either port (so it ended instead of returning to its title).
  const CPUState& cpu = vor_host::session_cpu();
  auto status = [&](int word) { return cpu.read_word(DEMO_STATUS_ADDR + 4u * (uint32_t)word); };
  EXPECT_EQ(status(DS_MAGIC), (uint32_t)DEMO_MAGIC);
  EXPECT_EQ(status(DS_DATA_FILE), 1u);
  EXPECT_EQ(status(DS_ATTRACT_RUNS), 1u);
  EXPECT_EQ(status(DS_FRAME), (uint32_t)(DEMO_TITLE_FRAMES + DEMO_ATTRACT_FRAMES));
  EXPECT_EQ(status(DS_PAD1_ID), 0xFFu);
  EXPECT_EQ(status(DS_PAD2_ID), 0xFFu);
  const uint16_t* vram = gpu_get_vram();
  size_t drawn = 0;
  for (size_t i = 0; i < (size_t)GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT; i++) drawn += vram[i] != 0;
  EXPECT_GT(drawn, 1000u);
  EXPECT_TRUE(fs::exists(dir / "cards/card1.mcd"));
  // Outside netplay the interrupt checks keep their fast paths.
  EXPECT_EQ(g_psx_device_hooks.netplay_active, nullptr);

  // The devices recorded into the event ring: DMA transfers, the CD-ROM
  // drive's commands and interrupts, the controller port's acknowledges.
  ASSERT_GT(event_ring_dump_file((dir / "events.json").c_str()), 0);
  const auto events_bytes = disc_fixtures::read_file(dir / "events.json");
  const std::string events(events_bytes.begin(), events_bytes.end());
  EXPECT_NE(events.find("\"kind\":\"DMA_DONE\""), std::string::npos);
  EXPECT_NE(events.find("\"detail\":28,"), std::string::npos) << "the controller port";
  EXPECT_NE(events.find("\"kind\":\"ENQ\",\"mode\":\"STATIC\""), std::string::npos) << "a CD-ROM command";
  // The GPU reaches the memory-card hand-off: its pump and the present hold.
  const GpuHooks gpu = vor_host::session_gpu_hooks();
  EXPECT_EQ(gpu.card_unstick_pump, &sio_gox_card_unstick_pump);
  EXPECT_EQ(gpu.hold_present_for_card, &sio_hold_present_for_card);
  EXPECT_NE(gpu.event_ring_record_aux, nullptr);
  // It asks the core's precise-vertex tracker and geometry correction.
  EXPECT_EQ(gpu.pgxp_get_precise_vertex, &pgxp_get_precise_vertex);
  EXPECT_EQ(gpu.gte_geometry_correction_enabled, &gte_geometry_correction_enabled);
  EXPECT_EQ(gpu.gte_precision_load_word, &gte_precision_load_word);
  EXPECT_NE(gpu.pgxp_set_enabled, nullptr);

  // The exit trace: final registers, the function-trace tail, 40 stack words.
  const auto trace_bytes = disc_fixtures::read_file(dir / "psx_cps_exit_trace.json");
  const std::string trace(trace_bytes.begin(), trace_bytes.end());
  EXPECT_EQ(trace.rfind("{\n  \"final_pc\": \"0x00000000\",\n  \"final_ra\": ", 0), 0u) << trace;
  size_t stack_words = 0;
  for (size_t at = trace.find("{\"addr\":"); at != std::string::npos; at = trace.find("{\"addr\":", at + 1))
    stack_words++;
  EXPECT_EQ(stack_words, 40u);
  EXPECT_NE(trace.find("  ],\n  \"stack\": [\n"), std::string::npos);
  EXPECT_EQ(trace.substr(trace.size() - 6), "  ]\n}\n");
  fs::current_path(dir.path.parent_path());
}

// A game configuration with a PAL disc switches the console to PAL timing
// before the run (a second start-up in this process: the host state is reset).
TEST(HostSession, pal_disc_sets_pal_vertical_blank_timing) {
  disc_fixtures::TempDir dir;
  std::string error;
  const disc_fixtures::Bytes iso = disc_fixtures::make_iso(
      dir.path, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLES_123.45;1\r\n"}, {"SLES_123.45", std::string(4096, 'p')}}, "PAL",
      &error);
  ASSERT_FALSE(iso.empty()) << error;
  disc_fixtures::write_file(dir / "pal.iso", iso);
  disc_fixtures::write_file(dir / "game.toml",
                            "[game]\nname = \"Pal\"\nid = \"SLES-12345\"\nexe = \"PAL.EXE\"\nload_address = "
                            "\"80010000\"\ntext_size = \"1000\"\ndisc = \"pal.iso\"\n[recompiler]\nseeds = \"s\"\n");
  fs::create_directories(dir / "bios");
  fs::copy_file(VOR_HOST_BUNDLED_BIOS, dir / "bios/openbios.bin");
  fs::current_path(dir.path);
  vor_host::host_state_reset();
  vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
  std::vector<std::string> words = {"Varoth_Orvane_Recompiled", "--headless", "--game", (dir / "game.toml").string(),
                                    "--memcard-dir", (dir / "cards").string()};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  testing::internal::CaptureStdout();
  const int rc = vor_host::host_main((int)argv.size(), argv.data());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("tarvel: disc region PAL (serial SLES-12345)\n"), std::string::npos) << out;
  EXPECT_EQ(vblank_cycles, (uint32_t)PSX_VBLANK_CYCLES_PAL);
  fs::current_path(dir.path.parent_path());
}

// A game that asks for the SPU's float shadow and a warm CD route gets both
// in its session, the hot-key map is read although the run is headless, a
// mod switch set before the plugins run is back at neutral, and the cards
// live in the --memcard-dir folder.
TEST(HostSession, game_session_arms_the_spu_shadow_warm_routes_and_hot_keys_headless) {
  disc_fixtures::TempDir dir;
  std::string error;
  const disc_fixtures::Bytes iso = disc_fixtures::make_iso(
      dir.path, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\n"}, {"SLUS_123.45", std::string(4096, 'u')}},
      "NTSCU", &error);
  ASSERT_FALSE(iso.empty()) << error;
  disc_fixtures::write_file(dir / "u.iso", iso);
  disc_fixtures::write_file(dir / "game.toml",
                            "[game]\nname = \"U\"\nid = \"SLUS-12345\"\nexe = \"U.EXE\"\nload_address = "
                            "\"80010000\"\ntext_size = \"1000\"\ndisc = \"u.iso\"\n[recompiler]\nseeds = \"s\"\n"
                            "[audio]\nspu_hq = true\n[runtime]\nmemcard_dir = \"gamecards\"\n[[runtime.warm_cd_routes]]\n"
                            "arm_lba = 300\nlbas = [310, 320]\ninstant_max_per_frame = 8\n");
  disc_fixtures::write_file(dir / "config.ini", "[KeyMap]\nTurbo = F2\n");
  fs::create_directories(dir / "bios");
  fs::copy_file(VOR_HOST_BUNDLED_BIOS, dir / "bios/openbios.bin");
  fs::current_path(dir.path);
  vor_host::host_state_reset();
  unsetenv("PSX_AUDIO_SHADOW");
  spu_shadow_set_enabled(0);
  host_keymap_load(nullptr);
  ASSERT_EQ(psx_mod_set_disc_speed(4, 0), 1);
  std::vector<std::string> words = {"Varoth_Orvane_Recompiled", "--headless", "--game", (dir / "game.toml").string(),
                                    "--memcard-dir", (dir / "cards").string()};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = vor_host::host_main((int)argv.size(), argv.data());
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0) << out << err;
  EXPECT_NE(out.find("tarvel: SPU float-shadow enabled (verified-enhancement)\n"), std::string::npos) << out;
  EXPECT_EQ(spu_shadow_enabled(), 1);
  EXPECT_NE(err.find("tarvel: warm CD route armed at LBA 300 (2 entries, 8 sectors/frame)\n"), std::string::npos)
      << err;
  EXPECT_EQ(host_keymap_match_event(HOTKEY_TURBO, SDLK_F2, SDL_SCANCODE_F2, 0), 1);
  // --memcard-dir wins over the game's memory-card folder.
  EXPECT_TRUE(fs::exists(dir / "cards/card1.mcd"));
  EXPECT_FALSE(fs::exists(dir / "gamecards/card1.mcd"));
  EXPECT_EQ(host_frontend_switches()->mod_disc_speed_divisor, -1);
  EXPECT_EQ(out.find("tarvel: disc speed divisor="), std::string::npos) << out;
  spu_shadow_set_enabled(0);
  host_keymap_load(nullptr);
  fs::current_path(dir.path.parent_path());
}

TEST(HostSession, parity_trace_settings_come_from_the_environment_or_the_game_defaults) {
  const struct {
    const char *tcb, *trigger, *watch;
    uint32_t expect_tcb, expect_trigger;
    std::vector<uint32_t> expect_watch;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0xA000E35C, 0x800CD3F8,
       {0x801FEB78, 0x8006D9AC, 0x800CD3F8, 0x800CD3FC, 0x800CD404, 0x800200F4}},
      {"", "", "", 0xA000E35C, 0x800CD3F8,
       {0x801FEB78, 0x8006D9AC, 0x800CD3F8, 0x800CD3FC, 0x800CD404, 0x800200F4}},
      {"0x1000", "010", "0x10,,0x20", 0x1000, 8, {0x10, 0x20}},  // an empty item is skipped
      {"42", "0x80000000", "1,2,3,4,5,6,7,8", 42, 0x80000000, {1, 2, 3, 4, 5, 6}},
  };
  auto put = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const auto& c : cases) {
    put("PSX_PARITY_TCB", c.tcb);
    put("PSX_PARITY_TRIGGER", c.trigger);
    put("PSX_PARITY_WATCH", c.watch);
    const vor_host::ParityTraceConfig got = vor_host::parity_trace_from_env();
    EXPECT_EQ(got.tcb, c.expect_tcb) << (c.watch ? c.watch : "(unset)");
    EXPECT_EQ(got.trigger, c.expect_trigger);
    EXPECT_EQ(std::vector<uint32_t>(got.watch, got.watch + got.count), c.expect_watch);
  }
  unsetenv("PSX_PARITY_TCB");
  unsetenv("PSX_PARITY_TRIGGER");
  unsetenv("PSX_PARITY_WATCH");
}

// PSX_PARITY_TRACE arms both traces at session start: the demo's run leaves
// dispatch records of every thread with the watched frame word and the
// game store that last wrote it, and the vertical-blank requests of its
// frames in the device trace.
TEST(HostSession, traces_armed_from_the_environment_record_the_demos_run) {
  disc_fixtures::TempDir dir;
  const uint32_t frame_word = DEMO_STATUS_ADDR + 4u * DS_FRAME;
  setenv("PSX_PARITY_TRACE", "1", 1);
  setenv("PSX_PARITY_TCB", "0", 1);
  setenv("PSX_PARITY_TRIGGER", "0", 1);
  setenv("PSX_PARITY_WATCH", std::to_string(frame_word).c_str(), 1);
  std::string out;
  const int rc = run_default_headless(dir, &out);
  unsetenv("PSX_PARITY_TRACE");
  unsetenv("PSX_PARITY_TCB");
  unsetenv("PSX_PARITY_TRIGGER");
  unsetenv("PSX_PARITY_WATCH");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("tarvel: parity trace ARMED tcb=0x00000000 trigger=0x00000000 (1 watch)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: device-event trace ARMED\n"), std::string::npos) << out;

  ASSERT_TRUE(parity_trace_is_armed());
  EXPECT_GT(parity_trace_total(), 1000u);
  std::vector<ParityTraceRecord> last(1);
  ASSERT_EQ(parity_trace_get(last.data(), 1), 1u);
  EXPECT_STREQ(parity_kind_str(last[0].kind), "dispatch");
  EXPECT_EQ(last[0].pc, last[0].target);
  const uint32_t frames = (uint32_t)(DEMO_TITLE_FRAMES + DEMO_ATTRACT_FRAMES);
  EXPECT_EQ(last[0].w[0], frames);  // the demo's own frame count
  EXPECT_EQ(std::vector<uint32_t>(last[0].w + 1, last[0].w + 6), std::vector<uint32_t>(5, 0u));
  EXPECT_GE(last[0].wwpc[0], 0x80010000u);  // a store of the game's code
  EXPECT_GT(last[0].wwf[0], 500u);          // in one of the last host frames
  EXPECT_GE(last[0].frame, last[0].wwf[0]);

  ASSERT_TRUE(device_trace_is_armed());
  std::vector<DeviceTraceRecord> dev(DEVICE_TRACE_RING);
  dev.resize(device_trace_get(dev.data(), (uint32_t)dev.size()));
  uint32_t vblanks = 0, last_frame = 0;
  for (const DeviceTraceRecord& r : dev) {
    if (r.source != 0) continue;
    EXPECT_GE(r.frame, last_frame);
    last_frame = r.frame;
    vblanks++;
  }
  EXPECT_GE(vblanks, frames);
  parity_trace_arm(0);
  device_trace_arm(0);
  fs::current_path(dir.path.parent_path());
}

}  // namespace

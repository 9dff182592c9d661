// The demo game saved to a slot and loaded back, end to end: an
// uninterrupted attract run gives every frame's display checksum and the
// drive's state; a second run saves at a frame after which the drive stays
// idle for 180 frames (so the post-load boost changes no timing), plays on,
// loads the slot at the next interrupt check and runs to the end. Every
// frame after the restored one must equal the uninterrupted run's, compiled
// (.cue/.bin) and interpreted (.chd), and so must the audio heard from it
// (the CD-audio ring, the pump's owed cycles and how far the devices trail
// the cycle count travel in the image). Rewind takes the same road: the run
// captures rewind entries (every 15 frames, every 4 while the XA music
// streams), opens the strip kPlayOn frames after the quiet frame, accepts
// the oldest entry since it and runs to the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/savestate/savestate.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRunBound = 1400;  // frames: the attract run ends before
constexpr uint64_t kIdleFrames = 180;
constexpr uint64_t kPlayOn = 40;  // frames played between the save and the load

using vor_e2e::fnv1a;
using vor_e2e::kFnvBasis;

uint64_t display_sum() {
  const std::vector<uint16_t> px = vor_e2e::display_area(gpu_get_vram());
  return fnv1a(kFnvBasis, px.data(), px.size() * 2);
}

// Idle: no command, read, seek or CD-DA play under way (status bits 5 to 7)
// and no interrupt waiting.
bool drive_idle() {
  CdromDebugSnapshot s;
  cdrom_debug_snapshot(&s);
  return !s.reading && !s.pending_active && !s.queued_valid && !s.dataready_waiting && s.irq_flag == 0 &&
         (s.stat_reg & 0xE0) == 0;
}

// ---- what a run sees, by logical frame (a load sets it back)
struct Run {
  std::vector<uint64_t> sums;   // [frame] display checksum, frame 1 at index 1
  std::vector<uint8_t> idle;    // [frame] drive idle at that vblank
  uint64_t logical = 0;
  uint64_t save_at = 0, load_at = 0;  // harness frames (0: none)
  bool rewind = false;                // rewind on; load_at opens the strip
  uint64_t rewind_tick = 0;           // the oldest entry since this frame is accepted there
  bool saved = false, loaded = false;
  uint64_t audio_sum = kFnvBasis;   // audio heard since the last vblank
  std::vector<uint64_t> audio_at;  // [frame] audio heard during that frame
};
Run g_run;

void record(uint64_t frame) {
  if (g_run.sums.size() <= frame) {
    g_run.sums.resize(frame + 1, 0);
    g_run.idle.resize(frame + 1, 0);
    g_run.audio_at.resize(frame + 1, 0);
  }
  g_run.sums[frame] = display_sum();
  g_run.idle[frame] = drive_idle() ? 1 : 0;
  g_run.audio_at[frame] = g_run.audio_sum;
  g_run.audio_sum = kFnvBasis;
}

uint32_t g_entry_pc;

// The integrity pair once the run has loaded its BIOS.
void configure_slots_once(const fs::path& dir) {
  savestate_configure(dir.c_str(), memory_get_bios_checksum(), g_entry_pc, "openbios", 0);
}
fs::path g_states_dir;

uint64_t g_saved_logical = 0;

// Opens the rewind strip, moves to the oldest entry captured at or after
// frame first and accepts it: loaded at the next interrupt check.
void rewind_to(uint64_t first) {
  ASSERT_EQ(psx_rewind_toggle(), 1);
  int index = -1;
  for (uint32_t i = psx_rewind_count(); i-- > 0;)
    if (psx_rewind_tick_at(i) >= first) index = (int)i;
  ASSERT_GE(index, 0) << "no rewind entry since frame " << first;
  psx_rewind_move(index - psx_rewind_selection());
  ASSERT_EQ(psx_rewind_selection(), index);
  g_saved_logical = psx_rewind_tick_at((uint32_t)index);
  psx_rewind_accept();
}

void on_frame(uint64_t frames) {
  if (frames == 1) {
    configure_slots_once(g_states_dir);
    if (g_run.rewind) {
      psx_rewind_set_enabled(1);
      psx_rewind_set_interval(15);
      psx_rewind_configure(memory_get_bios_checksum(), g_entry_pc);
    }
  }
  g_run.logical++;
  record(g_run.logical);
  if (g_run.rewind) psx_rewind_note_frame();
  if (frames == g_run.save_at) {
    EXPECT_EQ(savestate_request_save(0), 1);
  }
  if (frames == g_run.load_at) {
    if (g_run.rewind)
      rewind_to(g_run.rewind_tick);
    else
      EXPECT_EQ(savestate_request_load(0), 1);
  }
}

void audio_sink(const int16_t* frames, int32_t count) { g_run.audio_sum = fnv1a(g_run.audio_sum, frames, (size_t)count * 4); }

void on_loaded() {
  g_run.loaded = true;
  g_run.logical = g_saved_logical;  // the next vblank is the one after the saved frame
}
void on_notify(int is_load, int, int ok) {
  if (!is_load && ok) {
    g_run.saved = true;
    g_saved_logical = g_run.logical;
  }
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("e2e_savestate_" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

vor_e2e::HarnessResult demo_run(bool interpreted, uint64_t save_at, uint64_t load_at, const fs::path& dir,
                                uint64_t rewind_tick = 0) {
  g_run = Run{};
  g_run.save_at = save_at;
  g_run.load_at = load_at;
  g_run.rewind = rewind_tick != 0;
  g_run.rewind_tick = rewind_tick;
  sio_init();
  sio_card_handoff_reset();
  EXPECT_EQ(memcard_init_slots(dir.c_str(), nullptr, nullptr), 0);
  psx_savestate_reset();
  psx_savestate_wire_runtime();
  PsxSaveStateHooks h = *psx_savestate_hooks();
  h.frontend_loaded = on_loaded;
  h.frontend_notify = on_notify;
  psx_savestate_set_hooks(&h);
  static PsxExecHooks exec{};
  exec.savestate_poll = savestate_poll;
  exec.rewind_poll = psx_rewind_poll;
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(interpreted ? VOR_E2E_CHD : VOR_E2E_CUE);
  o.spu_sink = audio_sink;
  o.on_frame = on_frame;
  o.force_interp = interpreted;
  o.lobby_after_frames = kRunBound;
  o.exec_hooks = &exec;
  g_states_dir = dir / "states";
  return vor_e2e::run(o);
}

// The first frame from which the drive stays idle for kIdleFrames frames
// (the load, kPlayOn frames after the save, falls inside them).
uint64_t quiet_frame(const Run& r) {
  static_assert(kPlayOn < kIdleFrames);
  for (uint64_t f = 60; f + kIdleFrames + 2 < r.idle.size(); f++) {
    bool quiet = true;
    for (uint64_t k = 0; k <= kIdleFrames && quiet; k++) quiet = r.idle[f + k] != 0;
    if (quiet) return f;
  }
  return 0;
}


// The uninterrupted run against one with a save at the quiet frame (or,
// with rewind, the first rewind entry from it on) loaded kPlayOn frames
// after the quiet frame.
void compare_resumed(bool interpreted, bool rewind) {
  TempDir dir;
  g_entry_pc = vor_e2e::demo_entry_pc();
  ASSERT_NE(g_entry_pc, 0u);
  const vor_e2e::HarnessResult plain = demo_run(interpreted, 0, 0, dir.path);
  ASSERT_EQ(plain.init_error, 0);
  ASSERT_EQ(plain.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  const Run uninterrupted = g_run;
  const uint64_t quiet = quiet_frame(uninterrupted);
  ASSERT_GT(quiet, 0u) << "no stretch where the drive is idle for " << kIdleFrames << " frames";

  const vor_e2e::HarnessResult resumed = rewind ? demo_run(interpreted, 0, quiet + kPlayOn, dir.path, quiet)
                                                : demo_run(interpreted, quiet, quiet + kPlayOn, dir.path);
  if (rewind) psx_rewind_shutdown();
  const uint64_t save_at = g_saved_logical;  // the frame the load went back to
  std::printf("savestate e2e: %zu frames, %s frame %llu\n", uninterrupted.sums.size() - 1,
              rewind ? "rewound to" : "saved at", (unsigned long long)save_at);
  ASSERT_EQ(resumed.init_error, 0);
  EXPECT_EQ(resumed.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  std::printf("savestate e2e: %llu guest cycles uninterrupted, %llu resumed\n", (unsigned long long)plain.cycles,
              (unsigned long long)resumed.cycles);
  EXPECT_EQ(resumed.cycles, plain.cycles) << "guest time after the load runs as it ran after the save";
  if (!rewind) {
    ASSERT_TRUE(g_run.saved);
  }
  ASSERT_TRUE(g_run.loaded);
  ASSERT_GE(save_at, quiet);
  ASSERT_LT(save_at, quiet + kPlayOn);
  EXPECT_EQ(resumed.frames, plain.frames + (quiet + kPlayOn - save_at)) << "the replayed stretch comes on top";
  ASSERT_EQ(g_run.sums.size(), uninterrupted.sums.size());
  size_t differing = 0;
  for (size_t f = 1; f < g_run.sums.size(); f++)
    if (g_run.sums[f] != uninterrupted.sums[f]) differing++;
  EXPECT_EQ(differing, 0u) << "frames whose display differs from the uninterrupted run's";
  // The audio of each frame after the first restored one (that one mixes
  // what was heard before the load with what came after it).
  size_t audio_differing = 0;
  for (size_t f = save_at + 2; f < g_run.audio_at.size(); f++)
    if (g_run.audio_at[f] != uninterrupted.audio_at[f]) audio_differing++;
  std::printf("savestate e2e: %zu frames whose audio differs after the restored one\n", audio_differing);
  EXPECT_EQ(audio_differing, 0u) << "frames whose audio differs from the uninterrupted run's";
  EXPECT_NE(uninterrupted.sums[save_at + 1], uninterrupted.sums[save_at + 60]) << "the scene moves";
}

TEST(E2E_savestate, DemoSavedLoadedAndRunOnGivesTheUninterruptedFramesCompiled) { compare_resumed(false, false); }

TEST(E2E_savestate, DemoSavedLoadedAndRunOnGivesTheUninterruptedFramesInterpreted) { compare_resumed(true, false); }

TEST(E2E_savestate, DemoRewoundAndRunOnGivesTheUninterruptedFramesCompiled) { compare_resumed(false, true); }

TEST(E2E_savestate, DemoRewoundAndRunOnGivesTheUninterruptedFramesInterpreted) { compare_resumed(true, true); }

}  // namespace

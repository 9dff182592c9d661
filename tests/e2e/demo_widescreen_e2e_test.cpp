// The demo's attract run with its widescreen tables: at 4:3 (widescreen off)
// the frames and audio stay the goldens; at 16:9 native wide the title is
// shown at 4:3 while the attract run is drawn 426 wide, its VRAM the 4:3
// run's, the centre 320 columns the 4:3 picture and the margins filled with
// floor and cubes. Interpreted, the game's widened sprite test also puts the
// bodies' sprites in the margins.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "demo.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/demo_widescreen.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kAttractFrames = 600, kEvery = 60;
constexpr int kWideW = 426, kOffset = 53;

struct WideRun {
  std::vector<uint64_t> vram_sums;  // display area every kEvery frames
  uint64_t audio = vor_e2e::kFnvBasis;
  int title_frames = 0, title_43 = 0;           // checked title frames, shown 4:3
  int wide_frames = 0;                          // attract frames drawn wide
  int centre_mismatches = 0;                    // centre pixels unlike VRAM
  uint64_t margin_lit = 0;                      // margin pixels that are not black
  std::vector<std::vector<uint32_t>> margins;   // each wide frame's margins
};

WideRun g_run;
int32_t g_num = 4, g_den = 3, g_mode = 0;
bool g_gate = true;

// A 5-bit channel to 8 bits, as the surfaces are read back.
uint32_t expand5(uint32_t c) { return c << 3 | c >> 2; }

void sink(const int16_t* frames, int32_t count) {
  g_run.audio = vor_e2e::fnv1a(g_run.audio, frames, (size_t)count * 4);
}

void on_frame(uint64_t frames) {
  if (frames == 1) vor_e2e::demo_widescreen(g_gate, g_num, g_den, g_mode);
  if (frames % kEvery != 0 || frames > kAttractFrames) return;
  const std::vector<uint16_t> px = vor_e2e::display_area(gpu_get_vram());
  g_run.vram_sums.push_back(vor_e2e::fnv1a(vor_e2e::kFnvBasis, px.data(), px.size() * 2));
  if (g_mode == 0) return;
  const uint32_t mode = vor_e2e::read_word(DEMO_STATUS_ADDR + 4u * DS_MODE);
  const bool n43 = gpu_ws_present_native_43() != 0;
  if (mode == DEMO_MODE_TITLE) {
    g_run.title_frames += 1;
    g_run.title_43 += n43;
    return;
  }
  if (mode != DEMO_MODE_ATTRACT || n43) return;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  ASSERT_EQ(ws_nw_present_width(), kWideW);
  std::vector<uint32_t> wide((size_t)kWideW * vor_e2e::kDemoH);
  ASSERT_GT(gr_render_wide_display(wide.data(), kWideW * 4, (int)info.display_x, (int)info.display_y,
                                   vor_e2e::kDemoH),
            0);
  g_run.wide_frames += 1;
  std::vector<uint32_t> margins;
  for (int y = 0; y < vor_e2e::kDemoH; y++) {
    for (int x = 0; x < kWideW; x++) {
      const uint32_t p = wide[(size_t)y * kWideW + x] & 0xFFFFFF;
      if (x >= kOffset && x < kOffset + vor_e2e::kDemoW) {
        const uint16_t c = gpu_get_vram()[((info.display_y + (uint32_t)y) & 511) * GPU_VRAM_WIDTH +
                                          ((info.display_x + (uint32_t)(x - kOffset)) & 1023)];
        const uint32_t v = expand5(c & 31) << 16 | expand5(c >> 5 & 31) << 8 | expand5(c >> 10 & 31);
        g_run.centre_mismatches += p != v;
      } else {
        margins.push_back(p);
        g_run.margin_lit += p != 0;
      }
    }
  }
  g_run.margins.push_back(std::move(margins));
}

// One attract run with the gameplay gate and the cull sites of the tables
// (each or neither) at num:den in the engine's mode.
WideRun attract(bool interpreted, int32_t num, int32_t den, int32_t mode, bool gate, bool sites) {
  g_run = WideRun{};
  g_num = num, g_den = den, g_mode = mode, g_gate = gate;
  vor_e2e::demo_cull_sites(sites);
  const fs::path cards = fs::temp_directory_path() / ("e2e_demo_ws_" + std::to_string(std::random_device{}()));
  fs::create_directories(cards);
  sio_init();
  EXPECT_EQ(memcard_init_slots(cards.c_str(), nullptr, nullptr), 0);
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(interpreted ? VOR_E2E_CHD : VOR_E2E_CUE);
  o.spu_sink = sink;
  o.on_frame = on_frame;
  o.force_interp = interpreted;
  o.lobby_after_frames = 2 * kAttractFrames;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  EXPECT_EQ(r.init_error, 0);
  vor_e2e::demo_cull_sites(false);
  gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
  gpu_ws_configure(4, 3, 0, 0, 0);
  std::error_code ec;
  fs::remove_all(cards, ec);
  return g_run;
}

std::vector<std::string> golden() {
  return vor_e2e::golden_lines(std::string(VOR_SOURCE_DIR) + "/tests/e2e/golden/demo_attract.txt");
}
using vor_e2e::hex64;

void expect_golden_frames(const WideRun& run, bool audio, const char* what) {
  const std::vector<std::string> g = golden();
  ASSERT_EQ(g.size(), run.vram_sums.size() + 1) << what;
  for (size_t i = 0; i < run.vram_sums.size(); i++) {
    EXPECT_EQ(hex64(run.vram_sums[i]), g[i]) << what << ": frame " << (i + 1) * kEvery;
  }
  if (audio) {
    EXPECT_EQ(hex64(run.audio), g.back()) << what << ": audio";
  }
}

TEST(E2E_demo_widescreen, AtFourThreeWithAndWithoutTheTablesTheGoldensHold) {
  for (const bool interpreted : {false, true}) {
    for (const bool tables : {true, false}) {
      const WideRun run = attract(interpreted, 4, 3, 0, tables, tables);
      expect_golden_frames(run, true, interpreted ? "interpreted" : "compiled");
    }
  }
}

TEST(E2E_demo_widescreen, NativeWideSixteenNineShowsTheTitleAtFourThreeAndWidensTheAttractRun) {
  const WideRun compiled = attract(false, 16, 9, 2, true, true);
  expect_golden_frames(compiled, true, "compiled 16:9");
  EXPECT_GT(compiled.title_frames, 0);
  EXPECT_EQ(compiled.title_43, compiled.title_frames) << "the title is not gameplay";
  EXPECT_GT(compiled.wide_frames, 4) << "attract frames drawn wide";
  EXPECT_EQ(compiled.centre_mismatches, 0) << "the centre is the 4:3 picture";
  EXPECT_GT(compiled.margin_lit, 10000u) << "floor and cubes in the margins";

  const WideRun interpreted = attract(true, 16, 9, 2, true, true);
  expect_golden_frames(interpreted, true, "interpreted 16:9");
  EXPECT_EQ(interpreted.wide_frames, compiled.wide_frames);
  EXPECT_EQ(interpreted.centre_mismatches, 0);
  // The widened sprite test draws the bodies' sprites into the margins too.
  ASSERT_EQ(interpreted.margins.size(), compiled.margins.size());
  size_t differing = 0;
  for (size_t i = 0; i < compiled.margins.size(); i++) differing += interpreted.margins[i] != compiled.margins[i];
  EXPECT_GT(differing, 0u) << "sprites reach the margins when the sites act";
  // Without the sites the interpreted margins are the compiled ones.
  const WideRun no_sites = attract(true, 16, 9, 2, true, false);
  EXPECT_EQ(no_sites.margins, compiled.margins);
  // Without the gate no frame counts as gameplay: nothing is widened.
  const WideRun no_gate = attract(false, 16, 9, 2, false, true);
  EXPECT_EQ(no_gate.wide_frames, 0);
  EXPECT_EQ(no_gate.title_43, no_gate.title_frames);
  expect_golden_frames(no_gate, true, "compiled 16:9 without the gate");
}

}  // namespace

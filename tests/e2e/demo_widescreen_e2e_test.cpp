// The demo's attract run with its widescreen tables: at 4:3 (widescreen off)
// the frames and audio stay the goldens; at 16:9 native wide the title is
// shown at 4:3 while the attract run is drawn 426 wide, its VRAM the 4:3
// run's, the centre 320 columns the 4:3 picture and the margins filled with
// floor and cubes. Interpreted, the game's widened sprite test also puts the
// bodies' sprites in the margins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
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
  // Stretch: attract frames checked, and those whose UI prepass held one
  // centred group of the HUD at the last rank with the objects rank-dropped.
  int stretch_frames = 0, hud_groups = 0, objects_dropped = 0;
  std::vector<int> hud_left;                    // first lit HUD column of stretched frames
  std::string last_ui;                          // the last checked frame's report
};

WideRun g_run;
int32_t g_num = 4, g_den = 3, g_mode = 0;
bool g_gate = true;

// A 5-bit channel to 8 bits, as the surfaces are read back.
uint32_t expand5(uint32_t c) { return c << 3 | c >> 2; }

std::vector<int> json_ints(const std::string& text, const std::string& key) {
  std::vector<int> out;
  const std::regex re("\"" + key + "\":(-?[0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// The HUD of an attract frame: glyphs and bar in ordering-table slot 0 (the
// list's last slot, rank 1023) form one group anchored on the centre; the
// bodies' sprites further back are dropped by rank.
void note_stretch_frame() {
  char buf[65536];
  const int n = psx_ws_ui_groups_json(buf, sizeof buf);
  g_run.last_ui.assign(buf, n > 0 ? (size_t)n : 0);
  g_run.stretch_frames += 1;
  const std::string& j = g_run.last_ui;
  const std::vector<int> anchors = json_ints(j, "anchor");
  bool centred = !anchors.empty();
  for (int a : anchors) centred = centred && a == 160;
  // "rank" is the UI rank, then the count of rank rejects.
  const std::vector<int> rank = json_ints(j, "rank");
  g_run.hud_groups += centred && rank.size() >= 2 && rank[0] == 1023 && anchors.size() >= 19;
  g_run.objects_dropped += rank.size() >= 2 && rank[1] > 0;
}

// The leftmost lit pixel of the HUD's first text line (rows 6..17), in a
// frame drawn stretched: a glyph at x 8 is drawn at 46 (4:3: at 8).
void note_stretch_hud(const std::vector<uint16_t>& px) {
  int left = vor_e2e::kDemoW;
  for (int y = 6; y < 18; y++)
    for (int x = 0; x < 100; x++)
      if ((px[(size_t)y * vor_e2e::kDemoW + x] & 31) > 12) left = std::min(left, x);
  g_run.hud_left.push_back(left);
}

void sink(const int16_t* frames, int32_t count) {
  g_run.audio = vor_e2e::fnv1a(g_run.audio, frames, (size_t)count * 4);
}

// Frames shown at native 4:3 among the last three (one bit each): the
// display buffer on screen was drawn during one of them.
uint32_t g_recent_n43 = 7;

void on_frame(uint64_t frames) {
  if (frames == 1) vor_e2e::demo_widescreen(g_gate, g_num, g_den, g_mode);
  g_recent_n43 = (g_recent_n43 << 1 | (gpu_ws_present_native_43() != 0)) & 7;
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
  if (g_mode == 1) {
    note_stretch_frame();
    if (g_recent_n43 == 0) note_stretch_hud(vor_e2e::display_area(gpu_get_vram()));
    return;
  }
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
  g_recent_n43 = 7;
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
  vor_e2e::demo_widescreen_off();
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

// At 16:9 stretch the title is shown 4:3; in the attract run the scene is
// squashed by 3/4 about the centre and the HUD keeps its 4:3 shape: glyphs
// and bar are one group on the centre, so a glyph at x 8 is drawn 6 wide at
// 46 and the bar 0..320 covers 40..280, while the bodies' sprites (further
// back in the ordering table) are left alone. Frames and audio are the
// stretch goldens, compiled and interpreted alike without the cull sites.
TEST(E2E_demo_widescreen, StretchSixteenNineKeepsTheHudAtFourThree) {
  const WideRun compiled = attract(false, 16, 9, 1, true, false);
  EXPECT_GT(compiled.title_frames, 0);
  EXPECT_EQ(compiled.title_43, compiled.title_frames) << "the title is not gameplay";
  EXPECT_GT(compiled.stretch_frames, 4);
  EXPECT_EQ(compiled.hud_groups, compiled.stretch_frames) << compiled.last_ui;
  EXPECT_GT(compiled.objects_dropped, 0) << "the bodies' sprites are not the HUD";
  ASSERT_FALSE(compiled.hud_left.empty());
  for (int left : compiled.hud_left) EXPECT_TRUE(left >= 46 && left <= 48) << "first lit column " << left << " of " << ::testing::PrintToString(compiled.hud_left);
  GpuWsDebugInfo info;
  gpu_ws_get_debug(&info);
  EXPECT_GT(info.auto_ui_transforms, 0u);

  const std::string path = std::string(VOR_SOURCE_DIR) + "/tests/e2e/golden/demo_attract_stretch.txt";
  const char* update = std::getenv("VOR_UPDATE_GOLDENS");
  if (update && update[0] == '1') {
    std::ofstream f(path);
    f << "# Demo attract run at 16:9 stretch (HUD squashed back to 4:3): FNV-1a of the 320x240\n"
         "# display area at frames 60, 120, ... 600, then of the audio over the whole run.\n";
    for (uint64_t v : compiled.vram_sums) f << hex64(v) << "\n";
    f << hex64(compiled.audio) << "\n";
  }
  const std::vector<std::string> g = vor_e2e::golden_lines(path);
  ASSERT_EQ(g.size(), compiled.vram_sums.size() + 1);
  for (size_t i = 0; i < compiled.vram_sums.size(); i++)
    EXPECT_EQ(hex64(compiled.vram_sums[i]), g[i]) << "frame " << (i + 1) * kEvery;
  EXPECT_EQ(hex64(compiled.audio), g.back()) << "audio";
  // The picture differs from 4:3: the scene and HUD moved.
  EXPECT_NE(hex64(compiled.vram_sums.back()), golden()[compiled.vram_sums.size() - 1]);

  const WideRun interpreted = attract(true, 16, 9, 1, true, false);
  EXPECT_EQ(interpreted.vram_sums, compiled.vram_sums) << "interpreted frames";
  EXPECT_EQ(interpreted.hud_groups, interpreted.stretch_frames);
}

}  // namespace

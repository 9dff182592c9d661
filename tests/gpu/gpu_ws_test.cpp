// The widescreen engine through the GPU's ports: margins and native-wide
// geometry per mode and aspect, the gameplay gate and its precedence, the
// native 4:3 rules, overhang stamping, vertical split detection with its
// ages, the netplay local viewport, target sync, the clip bounds and
// full-screen widening, GTE counting, and the census file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "psx-runtime/core/ws_sites.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/gpu/gpu_ws.h"
#include "tests/gpu/gpu_fixture.h"

namespace {

using namespace gpu_test;

uint32_t s_frame = 0;
std::map<uint32_t, uint32_t> s_words;
int s_mdec = 0;

uint32_t test_frame() { return s_frame; }
uint32_t test_read_word(uint32_t a) { return s_words.count(a) ? s_words[a] : 0; }
int test_mdec(uint32_t n) { return s_mdec && n == 30; }

class WsEngine : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    s_frame = 1000;
    s_words.clear();
    s_mdec = 0;
    GpuHooks hooks = fixture_hooks();
    hooks.ws_native_wide_clear_reveal = nullptr;  // the engine's own
    hooks.frame_count = test_frame;
    hooks.read_word = test_read_word;
    hooks.mdec_recently_active = test_mdec;
    gpu_set_hooks(&hooks);
    display(1, false);
  }
  // Display enabled at the given horizontal mode (0 256, 1 320, 2 512),
  // 15- or 24-bit, at VRAM (0, 0), 240 lines.
  static void display(uint32_t hres, bool depth24) {
    gpu_write_gp1(0x08000000u | hres | (depth24 ? 0x10u : 0u));
    gpu_write_gp1(0x03000000u);
  }
  static void draw_area(int l, int t, int r, int b) {
    gp0({0xE3000000u | (uint32_t)(t << 10 | l), 0xE4000000u | (uint32_t)(b << 10 | r)});
  }
  // n flat triangles spanning x from -100 to 420 (outside the 4:3 screen).
  static void overhang(int n) {
    for (int i = 0; i < n; ++i) gp0({0x20FFFFFFu, vertex(-100, 10), vertex(420, 10), vertex(160, 100)});
  }
  // A gameplay frame with sustained overhang (two stamped frames in a row).
  static void sustain_overhang() {
    overhang(4);
    s_frame += 1;
    overhang(4);
  }
};

TEST_F(WsEngine, MarginOffsetAndPresentWidthPerModeAndAspect) {
  struct Case {
    const char* what;
    int mode, num, den, hres, guard;
    int32_t margin, offset, present_w;
  };
  const Case cases[] = {
      {"4:3 stretch", 1, 4, 3, 1, 5, 0, 0, 320},
      {"16:9 stretch", 1, 16, 9, 1, 0, 53, 0, 320},
      {"16:9 stretch with guard", 1, 16, 9, 1, 7, 60, 0, 320},
      {"21:9 stretch", 1, 21, 9, 1, 0, 120, 0, 320},
      {"16:9 native at 320", 2, 16, 9, 1, 0, 53, 53, 426},
      {"16:9 native with guard", 2, 16, 9, 1, 4, 57, 53, 426},
      {"16:9 native at 256", 2, 16, 9, 0, 0, 43, 43, 342},
      {"4:3 native", 2, 4, 3, 1, 0, 0, 0, 320},
      {"off", 0, 16, 9, 1, 0, 0, 0, 320},
  };
  for (const Case& c : cases) {
    gpu_ws_module_reset();
    display((uint32_t)c.hres, false);
    gpu_ws_set_full_2d(1);  // every frame is gameplay
    gpu_ws_set_cull_guard_pixels(c.guard);
    gpu_ws_configure(c.num, c.den, 0, 0, c.mode);
    EXPECT_EQ(gpu_ws_margin(), c.margin) << c.what;
    EXPECT_EQ(ws_nw_configured_offset(), c.offset) << c.what;
    EXPECT_EQ(ws_nw_present_width(), c.present_w) << c.what;
    EXPECT_EQ(ws_nw_extra(), 2 * c.offset) << c.what;
  }
  // 16:9 stretch reduces to 3:4; a forced margin takes no guard.
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(gpu_ws::ws_xnum, 3);
  EXPECT_EQ(gpu_ws::ws_xden, 4);
  gpu_ws_set_margin_override(7);
  EXPECT_EQ(gpu_ws_margin(), 7);
  gpu_ws_set_margin_override(-1);
  // Activation margin: M + its guard while M > 0, else 0.
  gpu_ws_set_cull_guard_pixels(0);
  gpu_ws_set_activation_guard_pixels(9);
  EXPECT_EQ(gpu_ws_activation_margin(), 62);
  gpu_ws_configure(4, 3, 0, 0, 1);
  EXPECT_EQ(gpu_ws_activation_margin(), 0);
  // Out-of-range values: guards clamp to 0..256, num/den below 1 are 4:3.
  gpu_ws_set_cull_guard_pixels(999);
  gpu_ws_configure(0, -2, 0, 0, 1);
  EXPECT_EQ(gpu_ws_margin(), 0);
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(gpu_ws_margin(), 53 + 256);
}

TEST_F(WsEngine, StretchMarginFollowsTheNativeDecisionNativeWideDoesNot) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(gpu_ws_present_native_43(), 1);  // not gameplay
  EXPECT_EQ(gpu_ws_margin(), 0);
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  EXPECT_EQ(gpu_ws_margin(), 53);
  EXPECT_EQ(ws_native_wide_active(), 0);
  EXPECT_EQ(ws_nw_extra(), 0);
  EXPECT_EQ(ws_nw_present_width(), 320);
}

TEST_F(WsEngine, GameplayGateOverridesEveryOtherRule) {
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(ws_game_mode(), 0);
  gpu_ws_set_full_2d(1);
  EXPECT_EQ(ws_game_mode(), 1);
  const uint32_t values[2] = {3, 4};
  gpu_ws_set_gameplay_state_gate(0x800E0000u, values, 2);
  s_words[0x800E0000u] = 2;
  EXPECT_EQ(ws_game_mode(), 0);  // full_2d no longer counts
  s_words[0x800E0000u] = 4;
  EXPECT_EQ(ws_game_mode(), 1);
  // A gate without values is no gate; more than 16 values keep 16.
  gpu_ws_set_gameplay_state_gate(0x800E0000u, values, 0);
  s_words[0x800E0000u] = 0;
  EXPECT_EQ(ws_game_mode(), 1);
  uint32_t many[20];
  for (uint32_t i = 0; i < 20; ++i) many[i] = 100 + i;
  gpu_ws_set_full_2d(0);
  gpu_ws_set_gameplay_state_gate(0x800E0000u, many, 20);
  s_words[0x800E0000u] = 115;
  EXPECT_EQ(ws_game_mode(), 1);
  s_words[0x800E0000u] = 116;
  EXPECT_EQ(ws_game_mode(), 0);
}

TEST_F(WsEngine, GteGameModeCountsRecentProjections) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws::note_gte_project(3);
  EXPECT_EQ(ws_game_mode(), 0);  // not configured
  gpu_ws_set_gte_game_mode(1);
  gpu_ws::note_gte_project(3);
  EXPECT_EQ(ws_game_mode(), 1);
  s_frame += 45;
  EXPECT_EQ(ws_game_mode(), 1);
  s_frame += 1;
  EXPECT_EQ(ws_game_mode(), 0);
  // Counting: the previous frame's count when it was the frame just before;
  // 48 vertices make a 3D world frame, two in a row a sustained one.
  for (int i = 0; i < 16; ++i) gpu_ws::note_gte_project(3);
  s_frame += 1;
  for (int i = 0; i < 16; ++i) gpu_ws::note_gte_project(3);
  GpuWsDebugInfo d;
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.gte_verts, 48u);
  EXPECT_EQ(d.last_world3d_frame, s_frame);
  s_frame += 2;
  gpu_ws::note_gte_project(1);
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.gte_verts, 0u);  // a frame was skipped
}

TEST_F(WsEngine, NativeFourThreeRules) {
  gpu_ws_configure(16, 9, 0, 0, 0);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);  // mode 0 never asks for 4:3
  gpu_ws_configure(16, 9, 0, 0, 2);
  const uint32_t gameplay[1] = {1};
  gpu_ws_set_gameplay_state_gate(0x800E0000u, gameplay, 1);
  s_words[0x800E0000u] = 1;
  EXPECT_EQ(gpu_ws_present_native_43(), 1);  // gameplay, but no sustained overhang
  draw_area(0, 0, 319, 239);
  sustain_overhang();
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  EXPECT_EQ(ws_native_wide_active(), 1);
  s_frame += 6;
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  s_frame += 1;
  EXPECT_EQ(gpu_ws_present_native_43(), 1);  // seven frames without
  // full_2d: overhang is not needed, but movies still show at 4:3.
  gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
  gpu_ws_set_full_2d(1);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  s_frame += 1;
  display(1, true);
  EXPECT_EQ(gpu_ws_present_native_43(), 1);  // 24-bit display
  display(1, false);
  s_frame += 1;
  s_mdec = 1;
  EXPECT_EQ(gpu_ws_present_native_43(), 1);  // MDEC within 30 frames
  s_mdec = 0;
  EXPECT_EQ(gpu_ws_present_native_43(), 1);  // cached for the frame
  gpu_write_gp1(0x00000000u);                // GPU reset forgets the cache
  display(1, false);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
}

TEST_F(WsEngine, ThreeOverhangingPolygonsNeverStampTheFourthStampsOnce) {
  draw_area(0, 0, 319, 239);
  overhang(3);
  const gpu_core::Gp0WsBookkeeping& bk = gpu_core::gp0_ws_bookkeeping();
  EXPECT_NE(bk.ws_last_ovh_stamp, s_frame);
  overhang(1);
  EXPECT_EQ(bk.ws_last_ovh_stamp, s_frame);
  EXPECT_NE(bk.ws_sust_ovh_stamp, s_frame);
  overhang(4);  // more in the same frame: no second stamp
  s_frame += 1;
  overhang(4);
  EXPECT_EQ(bk.ws_sust_ovh_stamp, s_frame);
  EXPECT_EQ(bk.ws_ovh_prev, 8u);
  // Within 24 pixels of the edges is no overhang.
  s_frame += 5;
  for (int i = 0; i < 4; ++i) gp0({0x20FFFFFFu, vertex(-24, 10), vertex(344, 10), vertex(160, 100)});
  EXPECT_NE(bk.ws_last_ovh_stamp, s_frame);
}

TEST_F(WsEngine, VerticalSplitToleranceAndAges) {
  struct Case {
    uint32_t hres;
    int width, t;
  };
  // Tolerance 8 below 288 pixels, else width / 32.
  for (const Case c : {Case{0, 256, 8}, Case{1, 320, 10}, Case{2, 512, 16}}) {
    gpu_module_reset();
    display(c.hres, false);
    const int mid = c.width / 2;
    int split = -1, left = -1, right = -1;
    // Halves just inside the tolerance are seen; one pixel more is not.
    draw_area(c.t, 0, mid - 1 + c.t - 1, 239);
    draw_area(mid - c.t, 0, c.width - 1 - c.t, 239);
    gpu_vblank_tick();
    gpu_vertical_split_debug(&split, &left, &right);
    EXPECT_EQ(split, 1) << c.width;
    EXPECT_EQ(left, 0) << c.width;
    EXPECT_EQ(right, 0) << c.width;
    draw_area(c.t + 1, 0, mid - 1, 239);
    draw_area(mid + c.t + 1, 0, c.width - 1, 239);
    gpu_vblank_tick();
    gpu_vertical_split_debug(&split, &left, &right);
    EXPECT_EQ(left, 1) << c.width;
    EXPECT_EQ(right, 1) << c.width;
    for (int i = 0; i < 7; ++i) gpu_vblank_tick();
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 1) << "ages 8";
    gpu_vblank_tick();
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 0) << "ages 9";
  }
  // A display change between frames restarts both ages at 255.
  gpu_module_reset();
  display(1, false);
  draw_area(0, 0, 159, 239);
  draw_area(160, 0, 319, 239);
  gpu_vblank_tick();
  EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 1);
  display(0, false);
  draw_area(0, 0, 127, 239);
  gpu_vblank_tick();
  int split = 0, left = 0, right = 0;
  gpu_vertical_split_debug(&split, nullptr, &right);
  gpu_vertical_split_debug(nullptr, &left, nullptr);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(right, 255);
}

TEST_F(WsEngine, LocalViewportWidthsAndTarget) {
  use_recording_backend();
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, 0, 2);
  gpu_ws_set_netplay_local_viewport(1, 1);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0);  // no split screen yet
  draw_area(0, 0, 159, 239);
  draw_area(160, 0, 319, 239);
  gpu_vblank_tick();
  // Each half 160 x 240 widened to 16:9: 427, excess 267, offset 133.
  EXPECT_EQ(gpu_ws::ws_disp_w(), 160);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 426);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_base_x(), 160);
  EXPECT_EQ(ws_nw_configured_offset(), 133);
  EXPECT_EQ(ws_nw_present_width(), 426);
  int32_t x = -1;
  EXPECT_EQ(gpu_ws::ws_local_viewport_draw_target(&x), 1);  // the area lies on the right half
  EXPECT_EQ(x, 160);
  rec().wide.clear();
  sustain_overhang();
  draw_area(0, 0, 159, 239);
  EXPECT_NE(std::find(rec().wide.begin(), rec().wide.end(), "wide_disable"), rec().wide.end());
  rec().wide.clear();
  draw_area(160, 0, 319, 239);
  EXPECT_NE(std::find(rec().wide.begin(), rec().wide.end(), "wide_target 160"), rec().wide.end());
  gpu_ws_set_netplay_local_viewport(0, 0);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0);
  EXPECT_EQ(gpu_ws::ws_disp_w(), 320);
}

TEST_F(WsEngine, TargetSyncClipBoundsAndFullScreenWidening) {
  use_recording_backend();
  gpu_ws_set_full_2d(1);
  rec().wide.clear();
  gpu_ws_configure(16, 9, 0, 0, 2);
  draw_area(0, 0, 319, 239);
  sustain_overhang();
  rec().wide.clear();
  draw_area(0, 0, 319, 239);
  EXPECT_NE(std::find(rec().wide.begin(), rec().wide.end(), "wide_config 426 53"), rec().wide.end());
  EXPECT_NE(std::find(rec().wide.begin(), rec().wide.end(), "wide_target 0"), rec().wide.end());
  int32_t lo = 0, hi = 0;
  gpu_ws::draw_area_host_x_bounds(&lo, &hi);
  EXPECT_EQ(lo, -53);
  EXPECT_EQ(hi, 372);
  int32_t rx = 0, rw = 320;
  gpu_ws::ws_expand_fullscreen_rect(&rx, 0, &rw, 240);
  EXPECT_EQ(rx, -53);
  EXPECT_EQ(rw, 426);
  rx = 0, rw = 319;  // not the whole screen
  gpu_ws::ws_expand_fullscreen_rect(&rx, 0, &rw, 240);
  EXPECT_EQ(rw, 319);
  // A drawing area off the display and not a known display buffer: no target.
  rec().wide.clear();
  draw_area(512, 256, 767, 495);
  EXPECT_NE(std::find(rec().wide.begin(), rec().wide.end(), "wide_disable"), rec().wide.end());
  gpu_ws::draw_area_host_x_bounds(&lo, &hi);
  EXPECT_EQ(lo, 512);
  EXPECT_EQ(hi, 767);
  // A known display buffer is a target although it is not displayed now.
  gpu_write_gp1(0x05000000u | 512);
  gpu_write_gp1(0x05000000u);
  rec().wide.clear();
  draw_area(512, 0, 831, 239);
  EXPECT_NE(std::find(rec().wide.begin(), rec().wide.end(), "wide_target 512"), rec().wide.end());
  // Off: the target goes, and the clip is the drawing area.
  rec().wide.clear();
  gpu_ws_configure(4, 3, 0, 0, 0);
  EXPECT_NE(std::find(rec().wide.begin(), rec().wide.end(), "wide_disable"), rec().wide.end());
  draw_area(0, 0, 319, 239);
  gpu_ws::draw_area_host_x_bounds(&lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 319);
}

TEST_F(WsEngine, SwitchesAndTheirReaders) {
  gpu_ws_set_clear_reveal(1);
  EXPECT_EQ(gpu_ws::clear_reveal_wanted(), 0);  // only in native wide
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(gpu_ws::clear_reveal_wanted(), 1);
  gpu_ws_set_nw_flat_backdrop(5);
  EXPECT_EQ(gpu_ws::gpu_ws_nw_flat_backdrop_enabled(), 1);
  EXPECT_EQ(gpu_ws_set_nw_hud_tag_rects(3), 1);
  gpu_ws_set_nw_textured_edges(1, 250);
  EXPECT_EQ(gpu_ws::g_ws_tex_edge_pct, 250);
  // Precise NCLIP: configured, stretch and not native 4:3.
  gpu_ws_set_precise_nclip(1);
  EXPECT_EQ(gpu_ws::precise_nclip_cfg(), 1);
  EXPECT_EQ(gpu_ws::precise_nclip_enabled(), 0);
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(gpu_ws::precise_nclip_enabled(), 1);
}

TEST_F(WsEngine, CensusFileRowsHeaderOnlyAndUnwritablePath) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vor-census-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  EXPECT_EQ(gpu_ws_census_dump(0, 5000, (dir / "none.csv").c_str()), 0);  // no ring yet
  EXPECT_FALSE(gpu_ws::ws_census_on);                                     // off by default
  EXPECT_EQ(gpu_ws_census_set(7), 1);
  draw_area(0, 0, 319, 239);
  gpu_set_gp0_source(0x80012340u);
  gp0({0x20FFFFFFu, vertex(-5, 10), vertex(30, 10), vertex(12, 40)});
  s_frame += 1;
  gpu_set_gp0_source(0xFFFFFFFFu);
  gp0({0x60FFFFFFu, vertex(7, 8), 0x00100010u});
  EXPECT_EQ(gpu_ws_census_seq(), 2u);
  const fs::path csv = dir / "census.csv";
  EXPECT_EQ(gpu_ws_census_dump(1000, 1001, csv.c_str()), 2);
  std::ifstream in(csv);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n"
            "1000,0x80012340,0,0,-5,10,-5,30,0,0x20,0\n"
            "1001,0xFFFFFFFF,0,0,7,8,7,7,0,0x60,0\n");
  EXPECT_EQ(gpu_ws_census_dump(1001, 1000, csv.c_str()), 0);
  std::ifstream again(csv);
  std::string line, rest;
  std::getline(again, line);
  EXPECT_EQ(line, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
  EXPECT_FALSE(std::getline(again, rest));
  EXPECT_EQ(gpu_ws_census_dump(0, 5000, (dir / "missing" / "census.csv").c_str()), -1);
  EXPECT_EQ(gpu_ws_census_set(0), 0);
  gp0({0x60FFFFFFu, vertex(7, 8), 0x00100010u});
  EXPECT_EQ(gpu_ws_census_seq(), 2u);
  fs::remove_all(dir);
}

}  // namespace

// The pure rules of the window side: window size on a usable area, scale
// clamps, the presenter's fit and short-picture rules, the software
// present's destination rectangle, the CPU scan plan (the declared picture
// never exceeds the rows scanned), smooth-60 and frame blending, the present
// ring's window and the session set-up's switches and messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "host/host_setters.h"
#include "host/host_video_internal.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/gpu/sw_internal.h"

namespace {

using namespace vor_host;

TEST(HostVideoRules, window_size_on_a_1920x1080_area_and_without_one) {
  struct Case {
    int requested, uw, uh, num, den, w, h;
  } cases[] = {
      {300, 1920, 1080, 4, 3, 640, 480},     // below 641 becomes 640
      {3000, 1920, 1080, 4, 3, 1440, 1080},  // capped, then fitted to the height
      {0, 1920, 1080, 4, 3, 1440, 1080},     // unset: the usable width, fitted
      {640, 1920, 1080, 4, 3, 640, 480},
      {1280, 1920, 1080, 16, 9, 1280, 720},
      {0, 0, 0, 4, 3, 1280, 960},  // no usable bounds
      {300, 0, 0, 4, 3, 640, 480},
      {800, 0, 0, 4, 3, 800, 600},
  };
  for (const Case& c : cases) {
    const WindowSize s = host_video_window_size(c.requested, c.uw, c.uh, c.num, c.den);
    EXPECT_EQ(s.w, c.w) << c.requested << " on " << c.uw << "x" << c.uh;
    EXPECT_EQ(s.h, c.h) << c.requested << " on " << c.uw << "x" << c.uh;
  }
}

TEST(HostVideoRules, adaptive_aspect_follows_the_window_between_4_3_and_the_widest) {
  struct Case {
    int w, h, max_num, max_den;
    bool ok;
    int num, den;
  } cases[] = {
      {640, 480, 16, 9, true, 4, 3},     // exactly 4:3
      {641, 480, 16, 9, true, 4, 3},     // within a pixel of it
      {800, 480, 16, 9, true, 5, 3},     // between: the window's own shape, reduced
      {1280, 720, 16, 9, true, 16, 9},   // the widest allowed
      {2560, 1080, 16, 9, true, 16, 9},  // wider still: the widest allowed
      {2560, 1080, 21, 9, true, 21, 9},
      {2400, 1080, 21, 9, true, 20, 9},
      {480, 640, 16, 9, true, 4, 3},     // taller than 4:3
      {0, 480, 16, 9, false, 0, 0},
      {640, 0, 16, 9, false, 0, 0},
  };
  for (const Case& c : cases) {
    int num = 0, den = 0;
    EXPECT_EQ(adaptive_aspect_for(c.w, c.h, c.max_num, c.max_den, &num, &den), c.ok) << c.w << "x" << c.h;
    EXPECT_EQ(num * 1000 + den, c.num * 1000 + c.den) << c.w << "x" << c.h << " max " << c.max_num;
  }
}

TEST(HostVideoRules, scale_is_clamped_to_1_through_4) {
  const int cases[][2] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {4, 4}, {7, 4}};
  for (const auto& c : cases) EXPECT_EQ(host_video_clamp_scale(c[0]), c[1]) << c[0];
}

TEST(HostVideoRules, presenter_fit_centres_the_aspect_in_the_window) {
  struct Case {
    int W, H, num, den, force43, x, y, w, h;
  } cases[] = {
      {1920, 1080, 4, 3, 0, 240, 0, 1440, 1080},
      {640, 480, 4, 3, 0, 0, 0, 640, 480},
      {1920, 1080, 16, 9, 0, 0, 0, 1920, 1080},
      {1920, 1080, 16, 9, 1, 240, 0, 1440, 1080},  // forced 4:3
      {800, 1000, 4, 3, 0, 0, 200, 800, 600},      // tall window: bars above and below
      {1920, 1080, 0, 0, 0, 240, 0, 1440, 1080},   // no aspect: 4:3
  };
  for (const Case& c : cases) {
    const GlPresentViewport v = gl_present_fit(c.W, c.H, c.num, c.den, c.force43);
    EXPECT_EQ(v.x, c.x) << c.W << "x" << c.H;
    EXPECT_EQ(v.y, c.y) << c.W << "x" << c.H;
    EXPECT_EQ(v.w, c.w) << c.W << "x" << c.H;
    EXPECT_EQ(v.h, c.h) << c.W << "x" << c.H;
  }
}

TEST(HostVideoRules, short_pictures_keep_a_240_line_proportion_and_crops_narrow_the_viewport) {
  const GlPresentViewport fit{240, 0, 1440, 1080};
  struct Case {
    int pw, ph, crop, x, y, w, h;
  } cases[] = {
      {320, 240, 0, 240, 0, 1440, 1080},
      {320, 192, 0, 240, 0, 1440, 1080},   // 192 lines and more fill the fit
      {320, 191, 0, 240, 110, 1440, 859},  // 191 * 1080 / 240 = 859, centred
      {320, 1, 0, 240, 538, 1440, 4},
      {640, 240, 320, 240, 0, 720, 1080},  // left half shown, x kept
      {640, 240, 640, 240, 0, 1440, 1080}, // a crop of the full width is none
  };
  for (const Case& c : cases) {
    const GlPresentViewport v = gl_present_picture_viewport(fit, c.pw, c.ph, c.crop);
    EXPECT_EQ(v.x, c.x) << c.pw << "x" << c.ph << " crop " << c.crop;
    EXPECT_EQ(v.y, c.y) << c.pw << "x" << c.ph << " crop " << c.crop;
    EXPECT_EQ(v.w, c.w) << c.pw << "x" << c.ph << " crop " << c.crop;
    EXPECT_EQ(v.h, c.h) << c.pw << "x" << c.ph << " crop " << c.crop;
  }
}

TEST(HostVideoRules, software_present_letterboxes_short_pictures_when_4_3_framed) {
  struct Case {
    bool frame43;
    int logical_w, k, ph, x, y, w, h;
  } cases[] = {
      {true, 640, 1, 240, 0, 0, 640, 480},
      {true, 640, 1, 224, 0, 16, 640, 448},
      {true, 1280, 2, 240, 0, 0, 1280, 960},
      {true, 1280, 2, 224, 0, 32, 1280, 896},
      {true, 853, 1, 240, 106, 0, 640, 480},  // 16:9 logical width: centred 4:3
      {false, 853, 1, 224, 0, 0, 853, 480},   // not framed: the whole logical area
  };
  for (const Case& c : cases) {
    const IntRect r = sw_present_dest_rect(c.frame43, c.logical_w, c.k, c.ph);
    EXPECT_EQ(r.x, c.x) << c.ph << " k" << c.k;
    EXPECT_EQ(r.y, c.y) << c.ph << " k" << c.k;
    EXPECT_EQ(r.w, c.w) << c.ph << " k" << c.k;
    EXPECT_EQ(r.h, c.h) << c.ph << " k" << c.k;
  }
}

// The per-pixel scan runs at 1x: whenever it is chosen the picture must be
// declared at 1x, or the present would read rows that were never scanned
// (dual-quality netplay asks for the video scale with a netplay mode flag set).
TEST(HostVideoRules, the_declared_picture_scale_is_always_the_scanned_scale) {
  struct Case {
    bool depth24;
    int scale;
    bool netplay_mode, dual_quality;
    bool hires;
    int declared;
  } cases[] = {
      {false, 1, false, false, false, 1},
      {false, 3, false, false, true, 3},
      {true, 3, false, false, false, 1},
      {false, 3, true, false, false, 1},
      {false, 3, true, true, false, 1},  // the split-screen case: scanned at 1x, declared at 1x
  };
  for (const Case& c : cases) {
    const CpuScanPlan p = cpu_scan_plan(c.depth24, c.scale, c.netplay_mode, c.dual_quality);
    EXPECT_EQ(p.hires, c.hires) << c.scale << c.netplay_mode << c.dual_quality;
    EXPECT_EQ(p.scale, c.declared) << c.scale << c.netplay_mode << c.dual_quality;
  }
}

std::vector<uint32_t> flat(uint32_t colour, size_t n = 64 * 64) { return std::vector<uint32_t>(n, colour); }

TEST(HostVideoRules, smooth_60_shows_a_30_fps_sequence_with_blended_in_betweens) {
  host_scanout_reset();
  g_smooth_60fps = 1;
  const uint32_t A = 0xFF404040, B = 0xFF606060, C = 0xFF808080;
  struct Step {
    uint32_t in, shown;
  } steps[] = {
      {A, A}, {A, A}, {B, 0xFF505050}, {B, B}, {C, 0xFF707070}, {C, C},
  };
  for (const Step& s : steps) {
    std::vector<uint32_t> px = flat(s.in);
    smooth_60_present(px.data(), 64, 64, true);
    EXPECT_EQ(px[0], s.shown) << std::hex << s.in;
    EXPECT_EQ(px.back(), s.shown) << std::hex << s.in;
  }
  host_scanout_reset();
}

TEST(HostVideoRules, smooth_60_leaves_hard_cuts_and_60_fps_games_unblended) {
  host_scanout_reset();
  g_smooth_60fps = 1;
  struct Run {
    std::vector<uint32_t> seq;
    uint32_t last_shown;
  } runs[] = {
      {{0xFF000000, 0xFF000000, 0xFFFFFFFF}, 0xFFFFFFFF},  // cut after a repeat: shown as is
      {{0xFF404040, 0xFF606060, 0xFF808080}, 0xFF808080},  // no repeats: a 60 FPS game
  };
  for (const Run& r : runs) {
    host_scanout_reset();
    g_smooth_60fps = 1;
    uint32_t shown = 0;
    for (uint32_t c : r.seq) {
      std::vector<uint32_t> px = flat(c);
      smooth_60_present(px.data(), 64, 64, true);
      shown = px[0];
    }
    EXPECT_EQ(shown, r.last_shown);
  }
  // Not eligible (24-bit, OpenGL): frames pass unchanged.
  host_scanout_reset();
  g_smooth_60fps = 1;
  for (uint32_t c : {0xFF404040u, 0xFF404040u, 0xFF606060u}) {
    std::vector<uint32_t> px = flat(c);
    smooth_60_present(px.data(), 64, 64, false);
    EXPECT_EQ(px[0], c);
  }
  host_scanout_reset();
}

TEST(HostVideoRules, frame_blend_averages_with_the_previous_frame_of_the_same_size) {
  host_scanout_reset();
  std::vector<uint32_t> a = flat(0xFF202020, 100), b = flat(0xFF404040, 100), c = flat(0xFF404040, 50);
  frame_blend_apply(a.data(), 100);
  EXPECT_EQ(a[0], 0xFF202020u);
  frame_blend_apply(b.data(), 100);
  EXPECT_EQ(b[0], 0xFF303030u);
  frame_blend_apply(c.data(), 50);  // a new size starts over
  EXPECT_EQ(c[0], 0xFF404040u);
  std::vector<uint32_t> big(327681, 0xFF101010);
  frame_blend_apply(big.data(), 327681);  // above the buffer: untouched
  EXPECT_EQ(big[0], 0xFF101010u);
  host_scanout_reset();
}

struct VsyncSwitch {
  std::vector<bool> answers;  // what each switch attempt returns
  size_t tried = 0;
  static bool off(void* user) {
    auto* s = static_cast<VsyncSwitch*>(user);
    const bool answer = s->tried < s->answers.size() ? s->answers[s->tried] : true;
    s->tried++;
    return answer;
  }
};

TEST(HostVideoRules, three_slow_presents_switch_vsync_off_for_good) {
  struct Case {
    std::vector<uint32_t> presents_ms;
    std::vector<bool> switch_answers;
    int disabled;
    size_t tries;
  } cases[] = {
      {{300, 300}, {}, 0, 0},
      {{300, 300, 300}, {}, 1, 1},
      {{251, 100, 251, 16, 251}, {}, 1, 1},  // fast presents in between do not reset the count
      {{250, 250, 250, 250}, {}, 0, 0},      // 250 ms is not slow
      {{300, 300, 300, 300}, {false, true}, 1, 2},  // a refused switch is tried again
      {{300, 300, 300, 300, 300}, {true}, 1, 1},    // once off, never tried again
  };
  for (const Case& c : cases) {
    host_pacing_reset();
    host_scanout_reset();
    VsyncSwitch sw{c.switch_answers};
    for (uint32_t ms : c.presents_ms) slow_present_fallback(ms, VsyncSwitch::off, &sw);
    EXPECT_EQ(g_present_vsync_disabled, c.disabled) << c.presents_ms.size();
    EXPECT_EQ(sw.tried, c.tries) << c.presents_ms.size();
  }
  host_pacing_reset();
  host_scanout_reset();
}

TEST(HostVideoRules, cadence_line_names_who_paces_the_frames) {
  struct Case {
    double guest_period, refresh;
    int vsync, interpolation;
    const char* line;
  } cases[] = {
      {1000.0 / 60.0, 59.94, 1, 0,
       "tarvel: present cadence: driver vsync (59.9 Hz panel; wall-clock cap 16.6834 ms/frame)\n"},
      {1000.0 / 60.0, 75.0, 1, 0,
       "tarvel: present cadence: wall-clock pacer (16.6667 ms/frame); driver vsync off on 75 Hz panel\n"},
      {kNtscFramePeriodMs, 0.0, 1, 0,
       "tarvel: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (host refresh unknown)\n"},
      {kNtscFramePeriodMs, 60.0, 0, 0, "tarvel: present cadence: wall-clock pacer (16.6667 ms/frame)\n"},
      {kPalFramePeriodMs, 50.0, 1, 1, "tarvel: present cadence: wall-clock pacer (20.0000 ms/frame)\n"},
      {0.0, 60.0, 1, 0, "tarvel: present cadence: uncapped (no pacer, no vsync)\n"},
  };
  for (const Case& c : cases) {
    host_pacing_reset();
    g_guest_frame_period_ms = c.guest_period;
    g_host_refresh_hz = c.refresh;
    g_frame_period_ms = decide_display_cadence(c.refresh, c.guest_period).period_ms;
    g_video_vsync = c.vsync;
    g_frame_interpolation = c.interpolation;
    testing::internal::CaptureStdout();
    const std::string line = host_video_print_cadence_line();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, c.line);
  }
  host_pacing_reset();
}

TEST(HostVideoRules, present_ring_returns_only_the_last_4096_records) {
  host_scanout_reset();
  const uint64_t base = present_ring_total();
  for (int i = 0; i < 5000; i++) present_ring_commit(PRESENT_CANONICAL, 320, 240, (uint16_t)i);
  PresentRingRecord r{};
  EXPECT_EQ(present_ring_total(), base + 5000);
  EXPECT_EQ(present_ring_get(base + 5000, &r), 0);
  EXPECT_EQ(present_ring_get(base + 903, &r), 0);  // overwritten
  ASSERT_EQ(present_ring_get(base + 904, &r), 1);
  EXPECT_EQ(r.present_w, 904);
  ASSERT_EQ(present_ring_get(base + 4999, &r), 1);
  EXPECT_EQ(r.present_w, 4999);
  EXPECT_EQ(r.kind, PRESENT_CANONICAL);
}

TEST(HostVideoRules, set_up_serves_vulkan_with_opengl_and_takes_only_valid_scanline_strengths) {
  struct Case {
    int renderer;
    const char* strength;
    double expect_strength;
    const char* line;
  } cases[] = {
      {2, "1.5", 0.5, "tarvel: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL instead.\n"},
      {1, "0.25", 0.25, "tarvel: renderer backend requested: opengl\n"},
      {0, "-1", 0.5, "tarvel: renderer backend requested: software\n"},
  };
  for (const Case& c : cases) {
    host_state_reset();
    host_video_reset();
    host_state().video_renderer = c.renderer;
    setenv("PSX_SCANLINE_STRENGTH", c.strength, 1);
    testing::internal::CaptureStdout();
    host_video_setup_renderer(false);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("PSX_SCANLINE_STRENGTH");
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_DOUBLE_EQ(host_video().scanline_strength, c.expect_strength) << c.strength;
    EXPECT_EQ(host_video().renderer, c.renderer == 2 ? 1 : c.renderer);
    // "opengl" (and Vulkan served by it) draws through the GL back end.
    EXPECT_EQ(gr_backend(), c.renderer == 0 ? GPU_BACKEND_SOFTWARE : GPU_BACKEND_OPENGL);
  }
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  host_video_reset();
  host_state_reset();
}

// The layered picture values (game.toml, then settings.toml) reach the set-up;
// the environment switches still win over them.
TEST(HostVideoRules, set_up_takes_the_layered_geometry_scanline_and_screen_values) {
  host_state_reset();
  host_video_reset();
  HostState& h = host_state();
  h.video_renderer = 0;
  h.video_geometry_correction = 1;
  h.video_perspective_texturing = 1;
  h.video_screen = 2;
  h.video_scanlines = 1;
  h.video_scanline_strength = 0.3;
  unsetenv("PSX_GEOMETRY_CORRECTION");
  unsetenv("PSX_SCANLINE_STRENGTH");
  setenv("PSX_PERSPECTIVE_TEXTURING", "0", 1);
  testing::internal::CaptureStdout();
  host_video_setup_renderer(false);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_PERSPECTIVE_TEXTURING");
  EXPECT_NE(out.find("tarvel: geometry correction on, perspective texturing off (needs [video] supersampling >= 2 to "
                     "be visible)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: screen-colour model composite\n"), std::string::npos) << out;
  EXPECT_EQ(host_video().screen, 2);
  EXPECT_EQ(host_video().scanlines, 1);
  EXPECT_DOUBLE_EQ(host_video().scanline_strength, 0.3);
  gpu_set_screen_kind(0);
  host_video_reset();
  host_state_reset();
}

TEST(HostVideoRules, the_widescreen_line_names_the_configured_mode) {
  struct Case {
    int num, den, native_wide;
    const char* line;  // null: no widescreen line
  } cases[] = {
      {4, 3, 1, nullptr},
      {16, 9, 1, "tarvel: widescreen 16:9 (native-wide, present 1:1; engages at game entry)\n"},
      {16, 9, 0, "tarvel: widescreen 16:9 (GTE X-squash + stretched present; engages at game entry)\n"},
  };
  for (const Case& c : cases) {
    host_state_reset();
    host_video_reset();
    host_setters_reset();
    host_state().video_renderer = 0;
    host_state().aspect_num = c.num;
    host_state().aspect_den = c.den;
    psx_ws_set_native_wide(c.native_wide);
    testing::internal::CaptureStdout();
    host_video_setup_renderer(false);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.line)
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("tarvel: widescreen"), std::string::npos) << out;
  }
  host_setters_reset();
  host_video_reset();
  host_state_reset();
}

TEST(HostVideoRules, netplay_keeps_the_software_rasteriser_at_1x) {
  host_state_reset();
  host_video_reset();
  host_state().video_renderer = 0;
  host_video().scale = 3;
  testing::internal::CaptureStdout();
  host_video_setup_renderer(true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarvel: netplay sim supersampling clamped to 1x (settings 3x kept for offline)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(host_video().scale, 1);
  EXPECT_TRUE(host_video_netplay_mode());
  host_video_reset();
  host_state_reset();
}

// The software renderer draws a high-resolution copy at the scale asked
// for; when that copy cannot be allocated it stays at 1x and the session
// learns so (no supersampling line, the staging buffer at 1x).
TEST(HostVideoRules, a_refused_high_resolution_copy_leaves_the_session_at_1x) {
  void* (*const saved)(size_t) = sw_core::sw_target_alloc;
  struct Case {
    bool refuse;
    int scale;
  } cases[] = {{false, 3}, {true, 1}};
  for (const Case& c : cases) {
    host_state_reset();
    host_video_reset();
    host_state().video_renderer = 0;
    host_state().video_scale = 3;
    if (c.refuse) sw_core::sw_target_alloc = [](size_t) -> void* { return nullptr; };
    testing::internal::CaptureStdout();
    host_video_setup_renderer(false);
    const std::string out = testing::internal::GetCapturedStdout();
    sw_core::sw_target_alloc = saved;
    EXPECT_EQ(host_video().scale, c.scale) << c.refuse;
    EXPECT_EQ(gr_scale(), c.scale) << c.refuse;
    EXPECT_EQ(out.find("tarvel: supersampling 3x") != std::string::npos, !c.refuse) << out;
  }
  gr_set_scale(1);
  host_video_reset();
  host_state_reset();
}

// With OpenGL a netplay session draws through the GL back end in dual mode:
// its software twin keeps the CPU array authoritative at 1x while GL presents
// at the requested scale.
TEST(HostVideoRules, netplay_with_opengl_draws_dual_raster_through_the_gl_back_end) {
  host_state_reset();
  host_video_reset();
  host_state().video_renderer = 1;
  host_video().scale = 3;
  testing::internal::CaptureStdout();
  host_video_setup_renderer(true);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* line :
       {"tarvel: netplay — dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO readback)\n",
        "tarvel: renderer backend requested: opengl (netplay dual-raster)\n",
        "tarvel: netplay GL present supersampling 3x (SW authority stays 1x)\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("clamped to 1x"), std::string::npos) << out;
  EXPECT_EQ(gr_backend(), GPU_BACKEND_OPENGL);
  EXPECT_EQ(gl_renderer_cpu_auth_dual(), 1);
  EXPECT_TRUE(host_video_netplay_mode());
  // The next session starts single again.
  host_video_setup_renderer(false);
  EXPECT_EQ(gl_renderer_cpu_auth_dual(), 0);
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  host_video_reset();
  host_state_reset();
}

}  // namespace

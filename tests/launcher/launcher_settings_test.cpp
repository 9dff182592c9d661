// The launcher's settings operations: every cycle and toggle with its
// fallback for a value outside its list and its label, the offer guards,
// the window size label per aspect, the renderer and language lists of the
// host, view mode and aspect choices, restore defaults, the page switch,
// the skip-launcher confirmation, the name tables, and the setup-file
// writer and the case-blind comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/launcher_settings.h"
#include "platform/file.h"
#include "tests/cdrom/disc_fixtures.h"

// These tests run the launcher's settings operations on a model in memory and check both the field
// an operation changes and the label shown for it. Single steps are rows of one table: a start
// value is written to a field, one step is taken, and field and label are compared. The tests
// after it cover what a row can't hold, such as missing offers, fields that change together, lists
// supplied by the host and dialogs that ask first. The last ones compare strings and write small
// files in a temporary folder. The function declared here needs C linkage so that its name matches
// at link time.
extern "C" int launcher_setup_header_compiles_as_c(void);

namespace {

namespace fs = std::filesystem;
using disc_fixtures::TempDir;

// It lives at namespace scope because each Ops config points to it. Its length must agree with
// renderer_label_count, which makes 0 to 2 the valid renderer values.
const char* const kRenderers[] = {"Software", "OpenGL (Recommended)", "Vulkan"};

// A PlayStation model with every offer on and the host's renderer list.
struct Ops {
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  // The offers are set on the config, which build() hands to the model. A test that wants other
  // offers changes config between construction and build(); a later change to an offer has to be
  // made on the model.
  Ops() {
    config.system_title = "PLAYSTATION";
    config.renderer_labels = kRenderers;
    config.renderer_label_count = 3;
    config.offer_vsync = config.offer_rewind = config.offer_fmv_filter = config.offer_shader = 1;
    config.offer_scaling_filter = config.offer_affine_filter = config.offer_frame_blend = 1;
    config.offer_integer_scale = config.offer_widescreen = config.offer_adaptive_view = 1;
    // The block is zeroed otherwise. These two start on values that their own cycles contain.
    block.rewind_depth = 50;
    block.rewind_interval = 15;
  }
  // Use the reference only while this Ops lives: the model is owned here, and init is given the
  // addresses of block and config.
  LauncherModel& build() {
    launcher_model_init(model.get(), &block, &config, nullptr);
    return *model;
  }
};

using Field = int32_t& (*)(RecompLauncherCSettings&);
using Step = void (*)(LauncherModel*);
using Label = const char* (*)(const LauncherModel*);

// A lambda without captures converts to the plain Field pointer, so a row can name its field by
// member name. It returns a reference because the loop both writes the start value and reads the
// result through it.
#define FIELD(name) [](RecompLauncherCSettings& s) -> int32_t& { return s.name; }
// Some operations return a value and some don't. The cast to void drops the value, so both kinds
// fit the one Step type.
#define STEP(op) [](LauncherModel* m) { (void)op(m); }

// The start value is written straight into the field, past the operations, so it may be one that
// the list doesn't contain, as a damaged or old settings file could hold.
struct OpCase {
  const char* name;
  Step step;
  Field field;
  int32_t start;
  int32_t next;
  Label label;             // null: no label to check
  const char* start_label; // the label before the step
  const char* next_label;  // and after it
};

// Label and step must agree on what a value stands for, even where the raw number doesn't show it.
// Vsync 0 reads "On", so its next step is 2, "Off". Rewind depth 70 reads "50" and steps to 100,
// just as 50 would, and interval 7 is treated as 15.
TEST(LauncherSettingsOps, each_cycle_and_toggle_steps_through_its_list_with_its_label) {
  // Values outside a list aren't handled alike. Width 1000 goes up to the next larger choice,
  // 1280, while fps 100 goes to 90, as 0 does, and antialiasing 5 goes to 0. A width of 0 is read
  // as 960, so it also steps to 1280. Keep these differences when adding a row.
  const OpCase cases[] = {
      {"scale 9", STEP(launcher_model_cycle_scale), FIELD(window_scale), 9, 1, launcher_model_scale_label, "9x", "1x"},
      {"scale 6", STEP(launcher_model_cycle_scale), FIELD(window_scale), 6, 1, launcher_model_scale_label, "6x", "1x"},
      {"scale 0", STEP(launcher_model_cycle_scale), FIELD(window_scale), 0, 1, launcher_model_scale_label, "1x", "1x"},
      {"scale 2", STEP(launcher_model_cycle_scale), FIELD(window_scale), 2, 3, launcher_model_scale_label, "2x", "3x"},
      {"width 1000", STEP(launcher_model_cycle_window_size), FIELD(window_width), 1000, 1280,
       launcher_model_window_size_label, "1000 \xC3\x97 750", "1280 \xC3\x97 960"},
      {"width 1920", STEP(launcher_model_cycle_window_size), FIELD(window_width), 1920, 960, nullptr, nullptr,
       nullptr},
      {"width 0", STEP(launcher_model_cycle_window_size), FIELD(window_width), 0, 1280,
       launcher_model_window_size_label, "960 \xC3\x97 720", "1280 \xC3\x97 960"},
      {"freq 22050", STEP(launcher_model_cycle_freq), FIELD(frequency), 22050, 32000, launcher_model_freq_label,
       "22050 Hz", "32000 Hz"},
      {"freq 48000", STEP(launcher_model_cycle_freq), FIELD(frequency), 48000, 32040, launcher_model_freq_label,
       "48000 Hz", "32040 Hz"},
      {"freq 32040", STEP(launcher_model_cycle_freq), FIELD(frequency), 32040, 32000, nullptr, nullptr, nullptr},
      {"fps 100", STEP(launcher_model_cycle_interp_fps), FIELD(frame_interpolation_fps), 100, 90,
       launcher_model_interp_fps_label, "100 fps", "90 fps"},
      {"fps 240", STEP(launcher_model_cycle_interp_fps), FIELD(frame_interpolation_fps), 240, 0,
       launcher_model_interp_fps_label, "240 fps", "Display refresh"},
      {"fps 0", STEP(launcher_model_cycle_interp_fps), FIELD(frame_interpolation_fps), 0, 90, nullptr, nullptr,
       nullptr},
      {"vsync 0", STEP(launcher_model_cycle_vsync), FIELD(vsync), 0, 2, launcher_model_vsync_label, "On", "Off"},
      {"vsync 3", STEP(launcher_model_cycle_vsync), FIELD(vsync), 3, 1, launcher_model_vsync_label, "Adaptive", "On"},
      {"vsync toggle 2", STEP(launcher_model_toggle_vsync), FIELD(vsync), 2, 1, nullptr, nullptr, nullptr},
      {"vsync toggle 3", STEP(launcher_model_toggle_vsync), FIELD(vsync), 3, 2, nullptr, nullptr, nullptr},
      {"aa 3", STEP(launcher_model_cycle_aa), FIELD(antialiasing), 3, 0, launcher_model_aa_label, "On", "Off"},
      {"aa 8", STEP(launcher_model_cycle_aa), FIELD(antialiasing), 8, 0, launcher_model_aa_label, "8x", "Off"},
      {"aa 4", STEP(launcher_model_cycle_aa), FIELD(antialiasing), 4, 8, launcher_model_aa_label, "4x", "8x"},
      {"aa 5", STEP(launcher_model_cycle_aa), FIELD(antialiasing), 5, 0, launcher_model_aa_label, "On", "Off"},
      {"aa 12", STEP(launcher_model_cycle_aa), FIELD(antialiasing), 12, 0, launcher_model_aa_label, "On", "Off"},
      {"ss 0", STEP(launcher_model_cycle_supersampling), FIELD(supersampling), 0, 2, launcher_model_supersampling_label,
       "1x", "2x"},
      {"ss 4", STEP(launcher_model_cycle_supersampling), FIELD(supersampling), 4, 1, launcher_model_supersampling_label,
       "4x", "1x"},
      {"ss 9", STEP(launcher_model_cycle_supersampling), FIELD(supersampling), 9, 1, launcher_model_supersampling_label,
       "4x", "1x"},
      {"deadzone 47", STEP(launcher_model_cycle_deadzone_pct), [](RecompLauncherCSettings& s) -> int32_t& {
         // Dead zones are held per player, and the label shows player 1's, so these rows use
         // element 0. The label prints 47 as it is, but the step goes to the next choice above it,
         // 50.
         return s.deadzone[0];
       }, 47, 50, launcher_model_deadzone_pct_label, "47%", "50%"},
      {"deadzone 50", STEP(launcher_model_cycle_deadzone_pct), [](RecompLauncherCSettings& s) -> int32_t& {
         // 50 is the highest choice, so the step wraps to 0.
         return s.deadzone[0];
       }, 50, 0, launcher_model_deadzone_pct_label, "50%", "0%"},
      {"deadzone 3", STEP(launcher_model_cycle_deadzone_pct), [](RecompLauncherCSettings& s) -> int32_t& {
         // The step goes up to the nearest choice, 5; it doesn't add a fixed amount, which would
         // give 8.
         return s.deadzone[0];
       }, 3, 5, nullptr, nullptr, nullptr},
      {"deadzone 90", STEP(launcher_model_cycle_deadzone_pct), [](RecompLauncherCSettings& s) -> int32_t& {
         // The label is held at 50% while the field still contains 90, and the step wraps to 0 as
         // it does from 50.
         return s.deadzone[0];
       }, 90, 0, launcher_model_deadzone_pct_label, "50%", "0%"},
      {"depth 70", STEP(launcher_model_cycle_rewind_depth), FIELD(rewind_depth), 70, 100,
       launcher_model_rewind_depth_label, "50", "100"},
      {"depth 200", STEP(launcher_model_cycle_rewind_depth), FIELD(rewind_depth), 200, 50,
       launcher_model_rewind_depth_label, "200", "50"},
      {"interval 30", STEP(launcher_model_cycle_rewind_interval), FIELD(rewind_interval), 30, 1,
       launcher_model_rewind_interval_label, "30", "1"},
      {"interval 15", STEP(launcher_model_cycle_rewind_interval), FIELD(rewind_interval), 15, 30,
       launcher_model_rewind_interval_label, "15", "30"},
      {"interval 7", STEP(launcher_model_cycle_rewind_interval), FIELD(rewind_interval), 7, 30,
       launcher_model_rewind_interval_label, "15", "30"},
      {"fmv 0", STEP(launcher_model_cycle_fmv_filter), FIELD(fmv_filter), 0, 1, launcher_model_fmv_filter_label,
       "Bicubic", "Nearest"},
      {"fmv 2", STEP(launcher_model_cycle_fmv_filter), FIELD(fmv_filter), 2, 3, launcher_model_fmv_filter_label,
       "Bilinear", "Sharp"},
      {"fmv 4", STEP(launcher_model_cycle_fmv_filter), FIELD(fmv_filter), 4, 1, nullptr, nullptr, nullptr},
      {"fullscreen -1", STEP(launcher_model_cycle_fullscreen), FIELD(fullscreen), -1, 1,
       launcher_model_fullscreen_label, "Off", "Borderless"},
      {"fullscreen 2", STEP(launcher_model_cycle_fullscreen), FIELD(fullscreen), 2, 0, launcher_model_fullscreen_label,
       "Exclusive", "Off"},
      {"fullscreen 5", STEP(launcher_model_cycle_fullscreen), FIELD(fullscreen), 5, 0, launcher_model_fullscreen_label,
       "Exclusive", "Off"},
      {"fullscreen toggle 2", STEP(launcher_model_toggle_fullscreen), FIELD(fullscreen), 2, 0, nullptr, nullptr,
       nullptr},
      {"screen -3", STEP(launcher_model_cycle_screen_kind), FIELD(screen_kind), -3, 1, launcher_model_screen_kind_label,
       "Raw", "CRT"},
      {"screen 3", STEP(launcher_model_cycle_screen_kind), FIELD(screen_kind), 3, 0, launcher_model_screen_kind_label,
       "Trinitron", "Raw"},
      {"screen 9", STEP(launcher_model_cycle_screen_kind), FIELD(screen_kind), 9, 0, launcher_model_screen_kind_label,
       "Trinitron", "Raw"},
      {"renderer 1", STEP(launcher_model_toggle_renderer), FIELD(renderer), 1, 2, launcher_model_renderer_label,
       "OpenGL (Recommended)", "Vulkan"},
      {"renderer 2", STEP(launcher_model_toggle_renderer), FIELD(renderer), 2, 0, launcher_model_renderer_label,
       "Vulkan", "Software"},
      {"renderer 7", STEP(launcher_model_toggle_renderer), FIELD(renderer), 7, 2, launcher_model_renderer_label,
       "Vulkan", "Vulkan"},
      {"texture 5", STEP(launcher_model_toggle_texture_filter), FIELD(texture_filtering), 5, 0,
       launcher_model_texture_filter_label, "Bilinear", "Nearest"},
      {"interp", STEP(launcher_model_toggle_frame_interp), FIELD(frame_interpolation), 0, 1, nullptr, nullptr, nullptr},
      {"spu hq", STEP(launcher_model_toggle_spu_hq), FIELD(spu_hq), -1, 0, nullptr, nullptr, nullptr},
      {"skip fmv", STEP(launcher_model_toggle_skip_fmv), FIELD(auto_skip_fmv), 0, 1, nullptr, nullptr, nullptr},
      {"turbo", STEP(launcher_model_toggle_turbo_loads), FIELD(turbo_loads), 3, 0, nullptr, nullptr, nullptr},
      {"rewind", STEP(launcher_model_toggle_rewind_enabled), FIELD(rewind), 0, 1, nullptr, nullptr, nullptr},
      {"geometry", STEP(launcher_model_toggle_geometry_correction), FIELD(geometry_correction), 1, 0, nullptr, nullptr,
       nullptr},
      {"perspective", STEP(launcher_model_toggle_perspective_texturing), FIELD(perspective_texturing), 0, 1, nullptr,
       nullptr, nullptr},
      {"affine", STEP(launcher_model_toggle_affine_filter), FIELD(affine_filter), 0, 1, nullptr, nullptr, nullptr},
      {"blend", STEP(launcher_model_toggle_frame_blend), FIELD(frame_blend), 1, 0, nullptr, nullptr, nullptr},
      {"integer", STEP(launcher_model_toggle_integer_scale), FIELD(integer_scale), 0, 1, nullptr, nullptr, nullptr},
      {"widescreen", STEP(launcher_model_toggle_widescreen), FIELD(widescreen), 0, 1, nullptr, nullptr, nullptr},
  };
  // One model serves the whole table, so a row's result stays in the model for the rows after it.
  // The width labels rely on aspect_ratio still being 0, which is 4:3: 1000 * 3 / 4 = 750.
  Ops ops;
  LauncherModel& m = ops.build();
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // This refers into the model's own settings, so after the step it shows what the operation
    // stored.
    int32_t& field = c.field(m.settings);
    field = c.start;
    if (c.label) {
      EXPECT_STREQ(c.label(&m), c.start_label);
    }
    c.step(&m);
    EXPECT_EQ(field, c.next);
    if (c.label) {
      EXPECT_STREQ(c.label(&m), c.next_label);
    }
  }
}

TEST(LauncherSettingsOps, returns_and_shared_fields) {
  Ops ops;
  LauncherModel& m = ops.build();
  // The results differ between the cycles: antialiasing returns the old value, 3, while scale and
  // window size return the new ones, 5 and 1920.
  m.settings.antialiasing = 3;
  EXPECT_EQ(launcher_model_cycle_aa(&m), 3) << "the value before the step";
  m.settings.window_scale = 4;
  EXPECT_EQ(launcher_model_cycle_scale(&m), 5);
  m.settings.window_width = 1600;
  EXPECT_EQ(launcher_model_cycle_window_size(&m), 1920);

  // Eight different values, 40 to 47, make a write to the wrong player visible. Player 1 then gets
  // 3, which steps to 5.
  for (int i = 0; i < 8; i++) m.settings.deadzone[i] = 40 + i;
  m.settings.deadzone[0] = 3;
  launcher_model_cycle_deadzone_pct(&m);
  EXPECT_EQ(m.settings.deadzone[0], 5);
  EXPECT_EQ(m.settings.deadzone[1], 5) << "player 2 shares player 1's dead zone";
  for (int i = 2; i < 8; i++) EXPECT_EQ(m.settings.deadzone[i], 40 + i) << "players 3 to 8 untouched";

  const struct {
    int32_t aspect;
    const char* text;
  } sizes[] = {{0, "1280 \xC3\x97 960"}, {-2, "1280 \xC3\x97 960"}, {1, "1280 \xC3\x97 720"}, {2, "1280 \xC3\x97 548"},
               {5, "1280 \xC3\x97 548"}};
  // Only the height follows the aspect: 1280 * 3 / 4 = 960, 1280 * 9 / 16 = 720, and 1280 * 9 / 21
  // = 548.57, cut to 548. An aspect below 0 is read as 0, one above 2 as 2.
  for (const auto& c : sizes) {
    m.settings.window_width = 1280;
    m.settings.aspect_ratio = c.aspect;
    EXPECT_STREQ(launcher_model_window_size_label(&m), c.text) << c.aspect;
  }

  m.settings.volume = 95;
  launcher_model_volume_delta(&m, 10);
  EXPECT_EQ(m.settings.volume, 100);
  // 100 + INT32_MIN still fits in 32 bits, but -INT32_MIN doesn't, so a clamp that negated the
  // delta first would overflow here.
  launcher_model_volume_delta(&m, INT32_MIN);
  EXPECT_EQ(m.settings.volume, 0) << "no overflow";

  EXPECT_STREQ(launcher_model_audio_device_label(&m), "(system default)");
  // Of 300 characters 127 are kept, which leaves one place for the terminator in a field of 128. A
  // null name clears the field instead of leaving the old device in place.
  const std::string long_name(300, 'd');
  launcher_model_set_audio_device(&m, long_name.c_str());
  EXPECT_EQ(std::strlen(m.settings.audio_device), 127u);
  launcher_model_set_audio_device(&m, nullptr);
  EXPECT_STREQ(m.settings.audio_device, "");

  const struct {
    int32_t cells;
    const char* text;
  } cells[] = {{0, "8 cells"}, {20, "16 cells"}, {-3, "1 cells"}, {5, "5 cells"}};
  // 0 stands for the default of 8 and so has to be handled before the limits of 1 and 16 are
  // applied; clamping first would turn it into 1. By the limits, 20 becomes 16 and -3 becomes 1.
  for (const auto& c : cells) {
    m.settings.ws_cells = c.cells;
    EXPECT_STREQ(launcher_model_ws_cells_label(&m), c.text);
  }

  // Geometry correction is reported as having no effect at 1x supersampling, even when it is
  // switched on; at 2x it counts.
  m.settings.geometry_correction = 1;
  m.settings.supersampling = 1;
  EXPECT_EQ(launcher_model_geometry_correction_inert(&m), 1);
  m.settings.supersampling = 2;
  EXPECT_EQ(launcher_model_geometry_correction_inert(&m), 0);
}

TEST(LauncherSettingsOps, guarded_operations_do_nothing_unless_offered_exactly) {
  Ops ops;
  // This wipes the offers set by the constructor. The title is put back so that the profile is
  // still there and each refusal below is due to a missing offer.
  ops.config = RecompLauncherCConfig{};
  ops.config.system_title = "PLAYSTATION";
  LauncherModel& m = ops.build();
  m.settings.vsync = 1;
  m.settings.fmv_filter = 1;
  // Comparing the whole model byte by byte catches a change in a field this test doesn't name. The
  // copy must come after the last direct write, or that write itself would show up as a
  // difference.
  std::vector<uint8_t> before(sizeof m);
  std::memcpy(before.data(), &m, sizeof m);
  // These return nothing and match Step as they are, so they need no STEP wrapper.
  const Step guarded[] = {
      launcher_model_cycle_vsync,          launcher_model_toggle_vsync,           launcher_model_cycle_fmv_filter,
      launcher_model_toggle_rewind_enabled, launcher_model_cycle_rewind_depth,   launcher_model_cycle_rewind_interval,
      launcher_model_cycle_scaling_filter, launcher_model_toggle_affine_filter,  launcher_model_toggle_frame_blend,
      launcher_model_toggle_integer_scale, launcher_model_toggle_widescreen,     launcher_model_toggle_adaptive_view,
      launcher_model_clear_shader_path,    launcher_model_cycle_display_layout,  launcher_model_cycle_language,
  };
  for (Step step : guarded) step(&m);
  // These two take a second argument and so don't fit the array.
  launcher_model_set_shader_path(&m, "/shaders/crt.slangp");
  launcher_model_ws_cells_delta(&m, 3);
  EXPECT_EQ(std::memcmp(before.data(), &m, sizeof m), 0);

  // Without host renderer labels the renderer flips 0 and 1.
  m.settings.renderer = 5;
  launcher_model_toggle_renderer(&m);
  EXPECT_EQ(m.settings.renderer, 0);
  EXPECT_STREQ(launcher_model_renderer_label(&m), "Software");
  launcher_model_toggle_renderer(&m);
  EXPECT_STREQ(launcher_model_renderer_label(&m), "OpenGL");
}

TEST(LauncherSettingsOps, scaling_filter_shader_and_host_lists) {
  Ops ops;
  const char* const layouts[] = {"Single", "Split"};
  // The null entry is counted and keeps its place, so "Deutsch" is still index 2 and index 1 has
  // an empty label.
  const char* const languages[] = {"English", nullptr, "Deutsch"};
  ops.config.display_layout_labels = layouts;
  ops.config.display_layout_count = 2;
  ops.config.language_labels = languages;
  ops.config.language_count = 3;
  LauncherModel& m = ops.build();

  // Three choices are kept in two fields, linear_filter and scaling_filter. Four steps from
  // "Nearest" go once around and one further.
  const char* sequence[] = {"Linear", "Sharp fractional", "Nearest", "Linear"};
  EXPECT_STREQ(launcher_model_scaling_filter_label(&m), "Nearest");
  for (const char* label : sequence) {
    launcher_model_cycle_scaling_filter(&m);
    EXPECT_STREQ(launcher_model_scaling_filter_label(&m), label);
  }
  // This is the sharp filter's state, written by hand. The plain filter toggle has to clear
  // scaling_filter as well, or both filters would be on at once.
  m.settings.linear_filter = 0;
  m.settings.scaling_filter = 1;
  launcher_model_toggle_filter(&m);
  EXPECT_EQ(m.settings.linear_filter, 1);
  EXPECT_EQ(m.settings.scaling_filter, 0) << "linear output ends the sharp filter";

  // Both start at 0 so that the effect of setting a shader shows: it moves the renderer to 1,
  // OpenGL, and the video mode to 2, in addition to storing the path.
  m.settings.renderer = 0;
  m.settings.video_mode = 0;
  launcher_model_set_shader_path(&m, "/shaders/crt.slangp");
  EXPECT_STREQ(m.settings.shader_path, "/shaders/crt.slangp");
  EXPECT_EQ(m.settings.video_mode, 2);
  EXPECT_EQ(m.settings.renderer, 1);
  launcher_model_clear_shader_path(&m);
  EXPECT_STREQ(m.settings.shader_path, "");
  EXPECT_EQ(m.settings.renderer, 1) << "clearing keeps the renderer";

  // A negative layout is treated as 0 before the step, so the result is 1 and not -3. With two
  // layouts the next step wraps to 0.
  m.settings.display_layout = -4;
  launcher_model_cycle_display_layout(&m);
  EXPECT_EQ(m.settings.display_layout, 1);
  EXPECT_STREQ(launcher_model_display_layout_label(&m), "Split");
  launcher_model_cycle_display_layout(&m);
  EXPECT_STREQ(launcher_model_display_layout_label(&m), "Single");

  // Index 2 is the last of three languages, so one step wraps to 0 and the next lands on the null
  // entry.
  m.settings.language = 2;
  EXPECT_STREQ(launcher_model_language_label(&m), "Deutsch");
  launcher_model_cycle_language(&m);
  EXPECT_EQ(m.settings.language, 0);
  launcher_model_cycle_language(&m);
  EXPECT_STREQ(launcher_model_language_label(&m), "") << "a missing entry";
  m.settings.language = 40;
  EXPECT_STREQ(launcher_model_language_label(&m), "Deutsch") << "clamped";

  // A label for a null model is still a printable text, not a null pointer. For vsync and the FMV
  // filter it is the same text that the value 0 gets in the table above.
  EXPECT_STREQ(launcher_model_display_layout_label(nullptr), "Default");
  EXPECT_STREQ(launcher_model_vsync_label(nullptr), "On");
  EXPECT_STREQ(launcher_model_fmv_filter_label(nullptr), "Bicubic");
  EXPECT_STREQ(launcher_model_scaling_filter_label(nullptr), "Nearest");
  EXPECT_STREQ(launcher_model_view_mode_label(nullptr), "Native");
  EXPECT_EQ(launcher_model_can_restore_defaults(nullptr), 0);
}

TEST(LauncherSettingsOps, view_mode_and_aspect_choices) {
  // Built-in choices: 4:3 always, 16:9 and 21:9 by the flags' bits 1 and 2.
  {
    Ops ops;
    ops.config.aspect_flags = 4;  // only 21:9 besides 4:3
    ops.config.offer_adaptive_view = 0;
    LauncherModel& m = ops.build();
    EXPECT_EQ(launcher_model_aspect_offered(&m, 0), 1);
    EXPECT_EQ(launcher_model_aspect_offered(&m, 1), 0);
    EXPECT_EQ(launcher_model_aspect_offered(&m, 2), 1);
    EXPECT_EQ(launcher_model_aspect_offered(&m, 3), 0);
    // Starting from 0, the cycle jumps over 1 because 16:9 isn't offered here, so it moves between
    // 2 and 0 only.
    const int32_t expect[] = {2, 0, 2};
    for (int32_t a : expect) {
      launcher_model_cycle_aspect(&m);
      EXPECT_EQ(m.settings.aspect_ratio, a);
    }
    EXPECT_STREQ(launcher_model_aspect_label(&m), "21:9 (Ultrawide)");
  }
  {
    Ops ops;
    // 6 is 2 + 4, so both wide aspects are offered next to 4:3. The view mode adds "Adaptive" as a
    // fourth stop, and the fourth step wraps back to 4:3.
    ops.config.aspect_flags = 6;
    LauncherModel& m = ops.build();
    const char* labels[] = {"16:9 (Widescreen)", "21:9 (Ultrawide)", "Adaptive", "4:3 (Native)"};
    for (const char* label : labels) {
      launcher_model_cycle_view_mode(&m);
      EXPECT_STREQ(launcher_model_view_mode_label(&m), label);
    }
    // Adaptive view in fullscreen holds the aspect.
    launcher_model_toggle_adaptive_view(&m);
    // The loop ended on 4:3, so the toggle just before has switched adaptive view on. With
    // fullscreen set as well, the aspect stays at 0 instead of moving on to 1.
    m.settings.fullscreen = 1;
    launcher_model_cycle_aspect(&m);
    EXPECT_EQ(m.settings.aspect_ratio, 0);
  }
  {
    // No choices: Native, then 16:9 fixed, then adaptive, then Native.
    Ops ops;
    // Neither aspect_flags nor host labels are set, so the view mode uses three states of its own,
    // while the aspect cycle has nothing to step through.
    LauncherModel& m = ops.build();
    const char* labels[] = {"16:9 fixed", "Adaptive", "Native"};
    for (const char* label : labels) {
      launcher_model_cycle_view_mode(&m);
      EXPECT_STREQ(launcher_model_view_mode_label(&m), label);
    }
    launcher_model_cycle_aspect(&m);
    EXPECT_EQ(m.settings.aspect_ratio, 0) << "no choices to cycle";
  }
  {
    const char* const host[] = {"Stretch", "Fit"};
    Ops ops;
    // Host labels replace the built-in aspects and need no aspect_flags. The model starts at 0,
    // "Stretch", so the first step gives "Fit" and the second wraps around.
    ops.config.aspect_labels = host;
    ops.config.aspect_label_count = 2;
    ops.config.offer_adaptive_view = 0;
    LauncherModel& m = ops.build();
    launcher_model_cycle_view_mode(&m);
    EXPECT_STREQ(launcher_model_view_mode_label(&m), "Fit");
    launcher_model_cycle_view_mode(&m);
    EXPECT_STREQ(launcher_model_view_mode_label(&m), "Stretch");
    // -1 is treated as 0 before the step, so the result is 1.
    m.settings.aspect_ratio = -1;
    launcher_model_cycle_aspect(&m);
    EXPECT_EQ(m.settings.aspect_ratio, 1);
    EXPECT_STREQ(launcher_model_aspect_label(&m), "Fit");
  }
}

TEST(LauncherSettingsOps, restore_defaults_pages_and_the_skip_confirmation) {
  Ops none;
  LauncherModel& bare = none.build();
  launcher_model_request_restore_defaults(&bare);
  EXPECT_EQ(bare.restore_defaults_confirm_open, 0) << "no defaults block";

  RecompLauncherCSettings defaults{};
  defaults.volume = 77;
  // Restoring isn't a plain copy. A depth of 70 isn't one of the choices and comes back as 50, and
  // an interval of 30 comes back as 15, while the volume of 77 is taken as it stands.
  defaults.rewind_depth = 70;
  defaults.rewind_interval = 30;
  Ops ops;
  ops.config.defaults = &defaults;
  LauncherModel& m = ops.build();
  EXPECT_EQ(launcher_model_can_restore_defaults(&m), 1);
  launcher_model_request_restore_defaults(&m);
  EXPECT_EQ(m.restore_defaults_confirm_open, 1);
  launcher_model_cancel_restore_defaults(&m);
  EXPECT_EQ(m.restore_defaults_confirm_open, 0);
  // Two steps from 30 go to 1 and then to 4. If the cycle read 30 as 15, as restoring does, the
  // two steps would end on 1 instead.
  m.settings.rewind_interval = 30;
  launcher_model_cycle_rewind_interval(&m);
  launcher_model_cycle_rewind_interval(&m);
  EXPECT_EQ(m.settings.rewind_interval, 4) << "30 is a live choice";
  // The request is made again so that the dialog is open when the restore runs; only then does the
  // last check show that restoring closes it.
  launcher_model_request_restore_defaults(&m);
  launcher_model_restore_defaults(&m);
  EXPECT_EQ(m.settings.volume, 77);
  EXPECT_EQ(m.settings.rewind_depth, 50);
  EXPECT_EQ(m.settings.rewind_interval, 15) << "a defaults block holding 30 restores 15";
  EXPECT_EQ(m.restore_defaults_confirm_open, 0);

  launcher_model_set_view(&m, 3);
  // The flag lasts as long as the model stays on page 3. Page 8 is past the last page, 7, and is
  // ignored rather than clamped, so it doesn't count as leaving; going to page 1 does and clears
  // the flag.
  m.netplay_online_started = 1;
  launcher_model_set_view(&m, 8);
  EXPECT_EQ(m.view, 3);
  launcher_model_set_view(&m, 3);
  EXPECT_EQ(m.netplay_online_started, 1) << "page 3 to page 3 keeps it";
  launcher_model_set_view(&m, 1);
  EXPECT_EQ(m.netplay_online_started, 0);
  // Here the player is clamped where a bad page was ignored: 12 becomes 7 and -2 becomes 0. The
  // same call also switches to page 2.
  launcher_model_open_config(&m, 12);
  EXPECT_EQ(m.player, 7);
  EXPECT_EQ(m.view, 2);
  launcher_model_open_config(&m, -2);
  EXPECT_EQ(m.player, 0);

  // Switching this on takes two calls. The request only opens the dialog and leaves the setting at
  // 0; cancel closes it without a change, and confirm stores 1 and closes it.
  launcher_model_request_skip_toggle(&m);
  EXPECT_EQ(m.skip_launcher_confirm_open, 1);
  EXPECT_EQ(m.settings.skip_launcher, 0);
  launcher_model_skip_cancel(&m);
  EXPECT_EQ(m.skip_launcher_confirm_open, 0);
  launcher_model_request_skip_toggle(&m);
  launcher_model_skip_confirm(&m);
  EXPECT_EQ(m.settings.skip_launcher, 1);
  EXPECT_EQ(m.skip_launcher_confirm_open, 0);
  launcher_model_request_skip_toggle(&m);
  EXPECT_EQ(m.settings.skip_launcher, 0) << "turning it off needs no confirmation";
  EXPECT_EQ(m.skip_launcher_confirm_open, 0);
}

TEST(LauncherSettingsOps, name_tables) {
  const struct {
    const char* (*table)(int32_t);
    int32_t count;
    const char* first;
    const char* last;
  } tables[] = {{launcher_button_name, 12, "Up", "Select"},
                {launcher_hotkey_name, 16, "Fullscreen", "Save states menu"},
                {launcher_view_name, 8, "Dashboard", "Lobby"}};
  // An index just outside either end gives "?" rather than null, so a label can be printed without
  // a range check.
  for (const auto& t : tables) {
    EXPECT_STREQ(t.table(0), t.first);
    EXPECT_STREQ(t.table(t.count - 1), t.last);
    EXPECT_STREQ(t.table(t.count), "?");
    EXPECT_STREQ(t.table(-1), "?");
  }
  // The loop looks only at both ends of a table, so entries that traded places in the middle would
  // pass it. These three are spot checks against that.
  EXPECT_STREQ(launcher_hotkey_name(3), "Pause (dimmed)");
  EXPECT_STREQ(launcher_view_name(5), "Assist Tools");
  EXPECT_STREQ(launcher_button_name(7), "Y");
}

TEST(LauncherSettingsHelpers, case_blind_comparison_of_letters_only) {
  const struct {
    const char* a;
    const char* b;
    int equal;
  } cases[] = {{"playstation", "PLAYSTATION", 1}, {"PSX", "psx", 1}, {"psx", "psx1", 0}, {"", "", 1},
               {"\xC3\xA9", "\xC3\x89", 0},          {"a[", "A{", 0},  {nullptr, "x", 0}, {"x", nullptr, 0}};
  // Only plain letters are folded. "[" and "{" differ by 0x20, just like the two cases of a
  // letter, and so do the last bytes of the two accented letters, 0xA9 and 0x89. A comparison that
  // simply ignored that bit would wrongly call both pairs equal. A null on either side gives 0.
  for (const auto& c : cases) EXPECT_EQ(lps_streq_ci(c.a, c.b), c.equal) << (c.a ? c.a : "null");
  EXPECT_EQ(launcher_setup_header_compiles_as_c(), 1) << "called from C";
}

std::string slurp(const fs::path& p) {
  std::string text;
  if (plat_file_read_string(p.string(), 1 << 20, text) != PLAT_FILE_OK) return "<none>";
  return text;
}

TEST(LauncherSettingsHelpers, sidecar_writer_joins_replaces_and_deletes) {
  TempDir dir;
  const std::string folder = dir.path.string();
  // The writer ends the value with a newline, so the text read back is one character longer than
  // the one passed in.
  lm_write_sidecar_in_dir(folder.c_str(), "bios.cfg", "/b/scph1001.bin");
  EXPECT_EQ(slurp(dir / "bios.cfg"), "/b/scph1001.bin\n");
  lm_write_sidecar_in_dir((folder + "/").c_str(), "bios.cfg", "/b/other.bin");
  EXPECT_EQ(slurp(dir / "bios.cfg"), "/b/other.bin\n") << "no second slash, replaced";
  // Where a backslash is an ordinary character in names, folder and name run together into one
  // file called "sub\disc.cfg", and no folder "sub" has to exist for this.
  lm_write_sidecar_in_dir((folder + "/sub\\").c_str(), "disc.cfg", "x");
  EXPECT_EQ(slurp(dir / "sub\\disc.cfg"), "x\n") << "a folder ending in a backslash gets no slash";
  // An empty value means that the file is to go, not that an empty file is to be written. A null
  // value means the same and may come when there is no such file.
  lm_write_sidecar_in_dir(folder.c_str(), "bios.cfg", "");
  EXPECT_FALSE(fs::exists(dir / "bios.cfg"));
  lm_write_sidecar_in_dir(folder.c_str(), "disc.cfg", nullptr);  // nothing to delete
  EXPECT_FALSE(fs::exists(dir / "disc.cfg"));
  // The folder is empty on purpose: a general remove call deletes an empty folder as readily as a
  // file, so the writer has to check what the name refers to first.
  fs::create_directories(dir / "rom.cfg");
  lm_write_sidecar_in_dir(folder.c_str(), "rom.cfg", nullptr);
  EXPECT_TRUE(fs::is_directory(dir / "rom.cfg")) << "a folder is never removed";

  // 1,099 characters are written; 1,100 are not.
  fs::path deep = dir.path;
  while (deep.string().size() < 900) deep /= std::string(100, 'd');
  fs::create_directories(deep);
  // The room is what the folder and the joining slash leave for the name: with a folder of 950
  // characters, 1099 - 950 - 1 = 148. The loop stops between 900 and 1000, which keeps the name
  // below 200 characters, short enough for the usual limit of 255 on a single name.
  const size_t room = 1099 - deep.string().size() - 1;
  const std::string fits(room, 'n'), too_long(room + 1, 'n');
  lm_write_sidecar_in_dir(deep.c_str(), fits.c_str(), "v");
  EXPECT_EQ(slurp(deep / fits), "v\n");
  lm_write_sidecar_in_dir(deep.c_str(), too_long.c_str(), "v");
  EXPECT_FALSE(fs::exists(deep / too_long));

  // Without a name there is no file to write or delete, so these two calls only have to return.
  lm_write_sidecar_in_dir(folder.c_str(), "", "v");
  lm_write_sidecar_in_dir(folder.c_str(), nullptr, "v");
  // With a null folder the name is used as it stands, relative to the working directory. That
  // directory belongs to the whole process, so it is put back right after the call and before the
  // check, or later tests would run in the temporary folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  lm_write_sidecar_in_dir(nullptr, "here.cfg", "name alone");
  fs::current_path(cwd);
  EXPECT_EQ(slurp(dir / "here.cfg"), "name alone\n");
}

}  // namespace

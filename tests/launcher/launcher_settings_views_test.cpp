// The Settings page and its panels, the Assist Tools and Credits pages, the
// controller tiles and the controller configuration view, drawn without a
// window in a headless UI context: layout, the texts each state shows, and
// which model operation each click reaches.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_settings_views.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "launcher/recomp_launcher_mods.h"
#include "tests/launcher/support/panel_harness.h"

namespace {

using vor_test::HeadlessItem;
using vor_test::PanelHarness;
namespace vl = vor_launcher;

// Answers each dialog request with -1, so the launcher gets no path from the desktop. The Browse
// test depends on this: the click there has to end in the built-in picker.
int no_dialog(LauncherDialogKind, const char*, const char* const*, int, const char*, char*, size_t) { return -1; }

// Holds one model and one headless UI. A test sets fields on the model, calls show() with the view
// to draw, then clicks by label and reads the model back. Because the view runs again on each
// frame, a field changed between frames appears after the next h_.frames() call without another
// show().
class SettingsViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // The picker and the pad table are reached through accessor functions and outlive a single
    // test. They are put back here so that a picker left open or a pad added by an earlier test
    // cannot show up in this one.
    vl::frame_reset();
    vl::rom_picker() = vl::RomPickerState{};
    vl::views().pad_count = 0;
    LauncherDialogHooks h{no_dialog, nullptr};
    launcher_dialog_set_hooks(&h);
    RecompLauncherCConfig c{};
    c.system_title = "PLAYSTATION";
    c.max_players = 2;
    launcher_model_init(m.get(), nullptr, &c, nullptr);
    // Set after launcher_model_init so that the tests start from the PlayStation profile whatever
    // the init chose. Tests for other systems replace this pointer again.
    m->profile = &launcher_profile_psx;
    // Looks up draw on each frame instead of copying it, so a test can assign a new view to draw
    // directly and call h_.frames(), as the gamepad source tests do. The check covers frames run
    // before a view is set.
    h_.draw = [this] { if (draw) draw(m.get()); };
  }
  void TearDown() override {
    launcher_dialog_set_hooks(nullptr);
    vl::views().pad_count = 0;
  }
  // Leaves the view installed after it returns. Whatever the lambda captures by reference must
  // therefore live until the last frame of the test. Three frames are run because ImGui sizes
  // windows from the content of earlier frames, so positions read after the first one may not have
  // settled.
  void show(std::function<void(LauncherModel*)> d, float width = 1000) {
    draw = std::move(d);
    h_.width = width;
    h_.frames(3);
  }
  const LauncherTheme* th() { return &h_.theme; }

  // Members are destroyed in reverse order of declaration: the harness goes first, then the view
  // it calls, then the model that the view reads. Keep h_ last.
  std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
  std::function<void(LauncherModel*)> draw;
  PanelHarness h_;
};

// ---- Pad labels ---------------------------------------------------------------------------------

TEST(SettingsPadLabel, codes_name_buttons_axes_and_chords) {
  // The expected texts fit three code ranges. A small code is a button index plus one: 5 is index
  // 4, "select". From 100 on, the code is 100 + 2 * axis + direction, so 100 is leftx- and 101 is
  // leftx+. From 1000 on, the rest is a bit mask: 1005 leaves 5, bits 0 and 2, "a + x". A mask of
  // zero, as in 1000, counts as unbound, and 999 has no axis name but still shows its direction.
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "(unbound)"},     {-1, "(unbound)"},  {5, "select"},    {1, "a"},
      {101, "leftx+"},      {100, "leftx-"},    {999, "axis+"},   {1000, "(unbound)"},
      {1005, "a + x"},      {1000 + (1 << 4) + (1 << 7), "select + l3"},
  };
  for (const Case& c : cases) {
    char buf[64];
    EXPECT_STREQ(vl::settings_pad_label(c.code, buf, sizeof buf), c.text) << c.code;
  }
  char buf[64];
  // The buffer could take 63 characters, so a limit of 47 tests the function's own cut and not the
  // caller's size.
  vl::settings_pad_label(INT_MAX, buf, sizeof buf);
  EXPECT_GT(std::strlen(buf), 0u);
  EXPECT_LE(std::strlen(buf), 47u) << "a chord of every bit is cut to 47 characters";
  // Four bytes hold three characters and the terminator, so "a + x" must come back as "a +".
  char small[4];
  vl::settings_pad_label(1005, small, sizeof small);
  EXPECT_STREQ(small, "a +") << "cut to the caller's buffer";
  EXPECT_STREQ(vl::settings_key_label(0), "(unbound)");
  EXPECT_STREQ(vl::settings_key_label(-1), "(unbound)");
  EXPECT_STREQ(vl::settings_key_label(SDL_SCANCODE_F), "F");
}

// The values fit -rate * sensitivity * 128, limited to 1536 either way. A rate of 1 at sensitivity
// 2 gives -256. A rate of 20 at sensitivity 1 would give -2560 and stops at -1536. The sign is
// turned round, so a positive rate gives a negative output.
TEST(SettingsPadLabel, the_gyro_meter_clamps_at_both_ends) {
  EXPECT_FLOAT_EQ(vl::gyro_meter_output(20.0f, 1.0f), -1536.0f);
  EXPECT_FLOAT_EQ(vl::gyro_meter_output(-20.0f, 1.0f), 1536.0f);
  EXPECT_FLOAT_EQ(vl::gyro_meter_output(1.0f, 2.0f), -256.0f);
  EXPECT_FLOAT_EQ(vl::gyro_meter_output(0.0f, 4.0f), 0.0f);
}

// ---- Settings page layout ------------------------------------------------------------------------

TEST_F(SettingsViews, the_ps1_page_puts_video_left_and_stacks_the_rest_right) {
  // With two players the input panel is absent unless the stylus is offered, and the loop below
  // needs its window. The BIOS offer gives the system panel its choice to show.
  m->offer_bios_choice = 1;
  m->offer_virtual_stylus = 1;
  show([this](LauncherModel* mm) { vl::draw_settings_page(mm, th()); });
  ImGuiWindow* l = PanelHarness::window("set_l");
  ImGuiWindow* r = PanelHarness::window("set_r");
  ASSERT_TRUE(l && r) << h_.labels();
  const float g = th()->gap_md;
  // Two equal columns share the width that is left after one gap. With a gap of 12, for example,
  // each would be 494 wide and the right one would start 506 after the left.
  const float c = (1000 - g) * 0.5f;
  EXPECT_NEAR(l->Size.x, c, 1.0f);
  EXPECT_NEAR(r->Size.x, c, 1.0f);
  EXPECT_NEAR(r->Pos.x, l->Pos.x + c + g, 1.0f);
  EXPECT_NEAR(l->Pos.y, r->Pos.y, 0.5f);
  EXPECT_NEAR(r->Size.y, 240.0f, 0.5f) << "no optional audio rows";
  // Carries the lower edge of the box above through the loop, so the check covers the order input,
  // system, hotkeys as well as the gap between neighbours.
  float bottom = r->Pos.y + r->Size.y;
  for (const char* id : {"set_r_input", "set_r_system", "set_r_hotkeys"}) {
    ImGuiWindow* w = PanelHarness::window(id);
    ASSERT_TRUE(w) << id;
    EXPECT_NEAR(w->Pos.x, r->Pos.x, 0.5f) << id;
    EXPECT_NEAR(w->Pos.y, bottom + g, 1.0f) << id << " sits g below what is above it";
    EXPECT_NEAR(w->Size.x, c, 1.0f) << id;
    bottom = w->Pos.y + w->Size.y;
  }
  // The heading may be drawn with spaced letters, so either spelling or a hotkey button is
  // accepted as proof that the panel has content.
  EXPECT_TRUE(h_.shows("HOTKEYS") || h_.shows("H O T K E Y S") || h_.item("##hk")) << h_.text;
}

// Leaving out the video panel moves the right column but does not widen it: it still takes half
// the page, less half a gap.
TEST_F(SettingsViews, without_video_the_right_column_starts_at_the_left_edge) {
  // Panel lists end with a null pointer and carry no count, so the terminator must stay when names
  // are added.
  static const char* const kList[] = {"audio", "hotkeys", nullptr};
  LauncherSystemProfile p = launcher_profile_psx;
  p.panels_settings = kList;
  // The model holds a pointer to this local copy. The copy has to stay in scope for as long as
  // frames are drawn.
  m->profile = &p;
  show([this](LauncherModel* mm) { vl::draw_settings_page(mm, th()); });
  ImGuiWindow* r = PanelHarness::window("set_r");
  ASSERT_TRUE(r);
  EXPECT_EQ(PanelHarness::window("set_l"), nullptr);
  ImGuiWindow* page = PanelHarness::window("panels");
  ASSERT_TRUE(page);
  // Window contents start after the padding, so this is the leftmost place the column can take
  // inside the page.
  EXPECT_NEAR(r->Pos.x, page->Pos.x + ImGui::GetStyle().WindowPadding.x, 0.5f);
  EXPECT_NEAR(r->Size.x, (1000 - th()->gap_md) * 0.5f, 1.0f);
}

// Under the "gba" id the hotkeys panel leaves the right-hand stack and gets a window of its own,
// named "hotkeys" instead of "set_r_hotkeys". The two window names are how the test tells the
// layouts apart.
TEST_F(SettingsViews, another_profile_draws_hotkeys_full_width_below_both_columns) {
  static const char* const kList[] = {"video", "audio", "system", "hotkeys", nullptr};
  LauncherSystemProfile p = launcher_profile_psx;
  p.id = "gba";
  p.panels_settings = kList;
  m->profile = &p;
  m->offer_bios_choice = 1;
  show([this](LauncherModel* mm) { vl::draw_settings_page(mm, th()); });
  ImGuiWindow* l = PanelHarness::window("set_l");
  ImGuiWindow* sys = PanelHarness::window("set_r_system");
  ImGuiWindow* hk = PanelHarness::window("hotkeys");
  ASSERT_TRUE(l && sys && hk) << h_.labels();
  EXPECT_EQ(PanelHarness::window("set_r_hotkeys"), nullptr) << "not stacked";
  EXPECT_NEAR(hk->Size.x, 1000.0f, 1.0f);
  // The row has to clear whichever column is taller. If the left ended at 400 and the right at 520
  // with a gap of 12, hotkeys could start at 532 at the earliest.
  EXPECT_GE(hk->Pos.y, std::max(l->Pos.y + l->Size.y, sys->Pos.y + sys->Size.y) + th()->gap_md - 0.5f);
  // Only the id and the panel list differ from the PlayStation profile, so the system name in this
  // text is taken from the id.
  EXPECT_TRUE(h_.shows("Retail GBA BIOS required"));
}

// ---- Audio, input, system ------------------------------------------------------------------------

TEST_F(SettingsViews, the_stepper_reports_its_clicks_and_nothing_else) {
  // 77 is neither zero nor a step of 5, so a write by the idle stepper would be noticed.
  int delta = 77;
  int clicked = 0;
  show([&](LauncherModel*) {
    // d starts at zero on each frame, while clicked keeps the last value that was not zero.
    // Without that second variable the frames after the click would wipe the result before the
    // test reads it.
    int d = 0;
    vl::stepper("vol", 100, "%", &d);
    if (d) clicked = d;
    vl::stepper("idle", 5, "%", &delta);
  });
  EXPECT_TRUE(h_.shows("100%"));
  // Both steppers have a "+" and a "-". The click reaches the first one drawn, which is why "vol"
  // changes and "idle" does not.
  ASSERT_TRUE(h_.click("+"));
  EXPECT_EQ(clicked, 5);
  ASSERT_TRUE(h_.click("-"));
  EXPECT_EQ(clicked, -5);
  EXPECT_EQ(delta, 77) << "untouched without a click";
}

TEST_F(SettingsViews, audio_rows_reach_their_operations) {
  // The empty name in the middle checks that a skipped entry does not shift the ones after it:
  // choosing "Headphones" must still store "Headphones".
  static const char* const kDevices[] = {"Speakers", "", "Headphones"};
  m->audio_device_labels = kDevices;
  m->audio_device_count = 3;
  m->offer_spu_hq = 1;
  // Starting at the upper limit lets one pair of clicks test both cases: + has no effect, and -
  // then gives 95. Had the first click been stored as 105, the second would have given 100.
  m->settings.volume = 100;
  m->settings.frequency = 44100;
  show([this](LauncherModel* mm) { vl::panel_audio_draw(mm, th()); });
  EXPECT_TRUE(h_.shows("High-quality SPU"));
  const int32_t freq = m->settings.frequency;
  ASSERT_TRUE(h_.click("##freq"));
  EXPECT_NE(m->settings.frequency, freq);
  ASSERT_TRUE(h_.click("+"));
  EXPECT_EQ(m->settings.volume, 100) << "+5 at 100 is clamped by the model";
  ASSERT_TRUE(h_.click("-"));
  EXPECT_EQ(m->settings.volume, 95);
  ASSERT_TRUE(h_.click("##spuhq"));
  EXPECT_EQ(m->settings.spu_hq, 1);
  ASSERT_TRUE(h_.click_unlabelled_after("-"));  // the device combo follows the volume stepper
  EXPECT_TRUE(h_.item("(system default)"));
  EXPECT_EQ(h_.count("##1"), 0u) << "the empty device name is not listed";
  ASSERT_TRUE(h_.click("Headphones"));
  EXPECT_STREQ(m->settings.audio_device, "Headphones");
  ASSERT_TRUE(h_.click_unlabelled_after("-"));
  ASSERT_TRUE(h_.click("(system default)"));
  EXPECT_STREQ(m->settings.audio_device, "");
  ImGuiWindow* audio = PanelHarness::window("audio");
  ASSERT_TRUE(audio);
}

TEST_F(SettingsViews, the_input_panel_shows_only_what_is_available) {
  // Asks the panel lookup instead of drawing, because availability is decided there.
  // panel_input_draw is called directly below and does not go through that check.
  EXPECT_EQ(launcher_panel_lookup(m->profile->panels_settings, "input", m.get()), nullptr)
      << "two players, no stylus: absent";
  m->offer_virtual_stylus = 1;
  m->settings.virtual_stylus = -1;
  show([this](LauncherModel* mm) { vl::panel_input_draw(mm, th()); });
  const HeadlessItem* stylus = h_.item("Virtual Stylus");
  ASSERT_TRUE(stylus);
  EXPECT_FALSE(h_.item("Multitap"));
  // Kept as a plain number, to be compared with the Multitap box after more frames have been
  // drawn.
  const float alone_y = stylus->rect.Min.y;
  ASSERT_TRUE(h_.click("Virtual Stylus"));
  EXPECT_EQ(launcher_model_virtual_stylus_enabled(m.get()), 1);
  // Four players bring in the multitap boxes, which are drawn above the stylus box. Multitap must
  // then take exactly the place the stylus had when it was alone.
  m->player_count = 4;
  h_.frames(2);
  const HeadlessItem* tap = h_.item("Multitap");
  ASSERT_TRUE(tap);
  EXPECT_NEAR(tap->rect.Min.y, alone_y, 0.5f) << "the first box has no space above it";
  EXPECT_TRUE(h_.item("Multitap analog (hack)"));
  ASSERT_TRUE(h_.click("Multitap"));
  EXPECT_EQ(launcher_model_multitap_enabled(m.get()), 1);
}

TEST_F(SettingsViews, the_system_panel_offers_openbios_and_the_optimized_build) {
  m->offer_bios_choice = 1;
  show([this](LauncherModel* mm) { vl::panel_system_draw(mm, th()); });
  EXPECT_TRUE(h_.shows("OpenBIOS"));
  const HeadlessItem* use = h_.item("Use OpenBIOS");
  ASSERT_TRUE(use);
  EXPECT_TRUE(use->disabled) << "no BIOS chosen";
  EXPECT_FALSE(h_.item("Optimize FMV Playback")) << "no profile-guided build offered";

  ASSERT_TRUE(h_.click("Browse"));
  EXPECT_TRUE(vl::rom_picker().open) << "no desktop dialog: the built-in picker";
  EXPECT_EQ(vl::rom_picker().kind, vl::kPickBios);
  EXPECT_STREQ(vl::rom_picker().title, "Select BIOS file");
  // The picker is shared state that the click left open. It is closed by hand, and the path is
  // then written straight into the settings as if a file had been picked.
  vl::rom_picker().open = false;

  std::snprintf(m->settings.bios, sizeof m->settings.bios, "/bios/scph1001.bin");
  h_.frames(2);
  EXPECT_TRUE(h_.shows("/bios/scph1001.bin"));
  ASSERT_TRUE(h_.click("Use OpenBIOS"));
  // Two outcomes are accepted: the model may ask for confirmation first, or clear the path at
  // once.
  EXPECT_TRUE(m->bios_confirm_open || m->settings.bios[0] == '\0') << "back to OpenBIOS through the model";

  // Having this callback is what makes the button appear; the earlier check found none without it.
  // The test does not get as far as running it, since the click only opens the confirmation.
  m->pgo_optimize = [](const char*, char*, int, char*, int, RecompLauncherCProgressFn, void*) { return 0; };
  // Each of the first three rows breaks one condition: no ROM selected, a size of "--", a job
  // already running. The last row meets them all and must stay last, because the click after the
  // loop needs the button enabled.
  struct Case {
    int selected;
    const char* size;
    int busy;
    bool enabled;
  } cases[] = {{0, "1.00 MB", 0, false}, {1, "--", 0, false}, {1, "1.00 MB", 1, false}, {1, "1.00 MB", 0, true}};
  for (const Case& c : cases) {
    m->rom_selected = (uint8_t)c.selected;
    std::snprintf(m->rom_path, sizeof m->rom_path, "%s", c.selected ? "/games/demo.cue" : "");
    std::snprintf(m->rom_size_text, sizeof m->rom_size_text, "%s", c.size);
    m->job_busy = (uint8_t)c.busy;
    h_.frames(2);
    const HeadlessItem* pgo = h_.item("Optimize FMV Playback");
    ASSERT_TRUE(pgo);
    EXPECT_EQ(pgo->disabled, !c.enabled) << c.selected << " " << c.size << " " << c.busy;
  }
  ASSERT_TRUE(h_.click("Optimize FMV Playback"));
  EXPECT_EQ(m->pgo_confirm_open, 1);
}

// ---- Hotkeys -------------------------------------------------------------------------------------

TEST_F(SettingsViews, hotkey_columns_names_and_capture) {
  // The column count follows the width of the panel. The same seven buttons are laid out again at
  // each width, so only their left edges may change.
  for (auto [width, columns] : {std::pair{500.0f, 1}, {600.0f, 2}, {1000.0f, 3}}) {
    show([this](LauncherModel* mm) { vl::panel_hotkeys_draw(mm, th()); }, width);
    // Distinct left edges are counted as columns. Whole pixels are used so that tiny float
    // differences within one column do not count as another.
    std::set<int> xs;
    size_t buttons = 0;
    // ImGui hides the part of a label from "##" on, so "##hk" marks hotkey buttons whatever key
    // they show. Requiring more than four characters leaves out labels with no visible text.
    for (const HeadlessItem& i : h_.ui.items)
      if (i.label.size() > 4 && i.label.compare(i.label.size() - 4, 4, "##hk") == 0) {
        xs.insert((int)i.rect.Min.x);
        buttons++;
      }
    EXPECT_EQ((int)xs.size(), columns) << width;
    // 0xC391 has bits 0, 4, 7, 8, 9, 14 and 15 set, which makes seven hotkeys. Changing the mask
    // changes this count, the "(unbound)" counts and the list of names below.
    EXPECT_EQ(buttons, 7u) << "mask 0xC391";
  }
  for (const char* name : {"Fullscreen", "Fast-forward", "Volume up", "Volume down", "FPS readout", "Rewind",
                           "Save states menu"})
    EXPECT_TRUE(h_.shows(name)) << name;
  EXPECT_FALSE(h_.shows("Reset"));
  EXPECT_EQ(h_.count("(unbound)"), 7u);

  m->offer_solar = 1;
  h_.frames(2);
  EXPECT_EQ(h_.count("(unbound)"), 10u) << "solar adds bits 11 to 13";
  EXPECT_TRUE(h_.shows("Resume live solar"));
  m->offer_solar = 0;

  // Slot 4 is one of the bits in the mask, so it is on screen. Its own text makes it the only
  // button that click("Tab") can reach, and the captured slot must be the bit number, not the
  // place in the grid.
  std::snprintf(m->hotkey_label[4], sizeof m->hotkey_label[4], "Tab");
  h_.frames(2);
  ASSERT_TRUE(h_.click("Tab"));
  EXPECT_EQ(m->hotkey_capture_active, 1);
  EXPECT_EQ(m->hotkey_capture_slot, 4);
  EXPECT_EQ(h_.count("[ press... ]"), 1u);
  EXPECT_FALSE(h_.item("Tab"));
}

// ---- Solar ---------------------------------------------------------------------------------------

TEST_F(SettingsViews, solar_rows_and_editors) {
  m->offer_solar = 1;
  show([this](LauncherModel* mm) { vl::panel_solar_draw(mm, th()); });
  // The bytes are a check mark in UTF-8. It is part of the button's label, so the label itself
  // tells which source is active.
  EXPECT_TRUE(h_.item("Live \xE2\x9C\x93"));
  EXPECT_TRUE(h_.item("Fixed"));
  EXPECT_TRUE(h_.shows("900 W/m"));
  EXPECT_EQ(m->settings.solar_full_sun, 0) << "shown as 900, never written unmoved";
  EXPECT_TRUE(h_.shows("(not set \xE2\x80\x94 sensor stays dark)"));

  // Postal code: Edit, type, Save; Edit, type, Cancel; Edit, type, Enter.
  ASSERT_TRUE(h_.click("Edit"));
  ASSERT_TRUE(h_.item("##solarzip"));
  // The field has to be clicked before typing, because keys go to the focused item.
  ASSERT_TRUE(h_.click("##solarzip"));
  h_.type("12345");
  ASSERT_TRUE(h_.click("Save"));
  EXPECT_STREQ(m->settings.solar_zip, "12345");
  EXPECT_FALSE(h_.item("##solarzip"));
  ASSERT_TRUE(h_.click("Edit"));
  ASSERT_TRUE(h_.click("##solarzip"));
  h_.type("9");
  ASSERT_TRUE(h_.click("Cancel"));
  // The edit works on a separate text until Save or Enter. After Cancel the stored code must not
  // contain the typed 9.
  EXPECT_STREQ(m->settings.solar_zip, "12345");
  // Country: its own editor.
  EXPECT_TRUE(h_.shows("us"));
  // The country has a button and a field of its own, apart from the postal code's Edit. The result
  // is "de" and not "usde", so typing replaces the old code.
  ASSERT_TRUE(h_.click("##cc"));
  ASSERT_TRUE(h_.click("##solarcc"));
  h_.type("de");
  h_.key(ImGuiKey_Enter);
  h_.frames(2);
  EXPECT_STREQ(m->settings.solar_country, "de");
  EXPECT_FALSE(h_.item("##solarcc"));

  ASSERT_TRUE(h_.click("Fixed"));
  EXPECT_EQ(m->settings.solar_source, 1);
  EXPECT_TRUE(h_.item("Fixed \xE2\x9C\x93"));
  // The fixed source swaps the full-sun slider for a level slider; the two are not shown together.
  EXPECT_TRUE(h_.item("##solarlevel"));
  EXPECT_FALSE(h_.item("##solarfullsun"));
}

// ---- Assist Tools and Credits ----------------------------------------------------------------------

TEST_F(SettingsViews, assist_page_rows_and_capture_prompts) {
  static const char* const kLabels[] = {"Rewind", "Save states", "Fast forward"};
  m->offer_assist_tools = 1;
  m->offer_shortcuts = 1;
  m->shortcut_count = 3;
  m->shortcut_labels = kLabels;
  // Equal limits leave nothing to choose, so the slider is left out. Raising the maximum to 8
  // further down brings it back.
  m->fast_forward_min = 2;
  m->fast_forward_max = 2;
  m->settings.shortcut_keys[0] = 0;
  m->settings.shortcut_keys[1] = SDL_SCANCODE_F5;
  m->settings.shortcut_pads[1] = 1005;
  m->settings.shortcut_pads[2] = -1;
  m->settings.shortcut_keys[2] = INT_MAX;
  show([this](LauncherModel* mm) { vl::draw_assist_page(mm, th()); });
  EXPECT_FALSE(h_.item("##assist_fast_forward_speed")) << "min = max: no slider";
  EXPECT_TRUE(h_.shows("ASSIST CONTROLS"));
  EXPECT_TRUE(h_.item("F5"));
  EXPECT_TRUE(h_.item("a + x"));
  EXPECT_TRUE(h_.item("Reset Assist Controls"));
  EXPECT_GE(h_.count("(unbound)"), 4u) << "key 0, pad 0, pad -1 and a key code without a name";
  ASSERT_TRUE(h_.click("(unbound)"));  // row 0's key
  // Shortcut capture uses the same capture_active and capture_button fields as the button tables,
  // and capture_shortcut marks the difference. Here capture_button holds the row.
  EXPECT_EQ(m->capture_active, 1);
  EXPECT_EQ(m->capture_shortcut, 1);
  EXPECT_EQ(m->capture_button, 0);
  EXPECT_EQ(h_.count("[ press a key... ]"), 1u) << "only the capturing row";
  EXPECT_EQ(h_.count("[ press a button... ]"), 0u);
  EXPECT_TRUE(h_.shows("Listening... (Esc cancels)"));

  ASSERT_TRUE(h_.click("Enable Assist Tools / Cheats"));
  EXPECT_EQ(m->settings.assist_tools, 1);
  m->fast_forward_max = 8;
  // With assist tools off and shortcuts still offered, the same page switches to its host shortcut
  // wording. The capture is cleared by hand so that no listening prompt is left over.
  m->offer_assist_tools = 0;
  m->capture_active = 0;
  h_.frames(2);
  EXPECT_TRUE(h_.item("##assist_fast_forward_speed"));
  EXPECT_TRUE(h_.shows("HOST SHORTCUTS"));
  EXPECT_TRUE(h_.item("Reset Host Shortcuts"));
  EXPECT_TRUE(h_.shows("This optional host mode enables game-specific convenience features."));
}

TEST_F(SettingsViews, credits_show_the_hosts_text_or_the_fallback) {
  show([this](LauncherModel* mm) { vl::draw_credits_page(mm, th()); });
  EXPECT_TRUE(h_.shows("Credits have not been supplied for this title."));
  m->credits_text = "Made by the team.";
  // The text is read while drawing, so a host text set later replaces the fallback on the next
  // frames.
  h_.frames(2);
  EXPECT_TRUE(h_.shows("Made by the team."));
  EXPECT_FALSE(h_.shows("Credits have not been supplied"));
}

// ---- Controller tiles ----------------------------------------------------------------------------

TEST_F(SettingsViews, eight_players_at_700_form_two_columns_of_four) {
  // Eight configured players are visible only if the model agrees, so the count is asserted first.
  // A missing tile then points to the drawing and not to the setup.
  m->player_count = 8;
  m->settings.multitap = 1;
  ASSERT_EQ(launcher_model_visible_player_count(m.get()), 8);
  show([this](LauncherModel* mm) { vl::panel_controller_draw(mm, th()); }, 700);
  std::set<int> xs, ys;
  for (int p = 0; p < 8; p++) {
    char id[8];
    std::snprintf(id, sizeof id, "pc%d", p);
    ImGuiWindow* w = PanelHarness::window(id);
    ASSERT_TRUE(w) << id;
    xs.insert((int)w->Pos.x);
    ys.insert((int)w->Pos.y);
  }
  // Eight tiles on two x positions and four y positions fill the grid completely, 2 * 4 = 8.
  EXPECT_EQ(xs.size(), 2u);
  EXPECT_EQ(ys.size(), 4u);
}

TEST_F(SettingsViews, a_keyboard_player_cannot_pick_analog_and_each_tile_shows_its_state) {
  m->offer_pad_mode = 1;
  m->pad_mode_selectable = 1;
  // Source 1 is the keyboard and 0 is no device, so one frame shows both tile states. Source 2,
  // used in other tests, is a gamepad.
  m->settings.source[0] = 1;
  m->settings.source[1] = 0;
  m->settings.pad_mode[0] = 2;
  show([this](LauncherModel* mm) { vl::panel_controller_draw(mm, th()); }, 700);
  const HeadlessItem* analog = h_.item("Analog");
  ASSERT_TRUE(analog);
  EXPECT_TRUE(analog->disabled);
  EXPECT_TRUE(h_.shows("connected"));
  EXPECT_TRUE(h_.shows("not assigned"));
  // Both tiles can have a Configure button. The first one belongs to player 0, and view 2 is the
  // configuration view.
  ASSERT_TRUE(h_.click("Configure"));
  EXPECT_EQ(m->view, 2);
  EXPECT_EQ(m->player, 0);
}

// ---- Sources ---------------------------------------------------------------------------------------

TEST_F(SettingsViews, gamepad_sources_list_connected_remembered_and_claimed_pads) {
  // Draws the source list for one player inside a plain list box, so the entries can be read
  // without opening a combo. The inner lambda copies p because it runs on later frames, after this
  // call has returned.
  const auto combo_items = [this](int p) {
    draw = [p](LauncherModel* mm) {
      if (ImGui::BeginListBox("##probe", ImVec2(400, 300))) {
        vl::draw_source_selectables(mm, p);
        ImGui::EndListBox();
      }
    };
    h_.frames(2);
  };
  combo_items(1);
  const HeadlessItem* none = h_.item("(no gamepad connected)");
  ASSERT_TRUE(none) << h_.labels();
  EXPECT_TRUE(none->disabled);

  vl::ViewResources& v = vl::views();
  v.pad_count = 1;
  // The fixture resets only pad_count, not the entries. Each test has to clear a slot before
  // filling it, or old values could remain.
  v.pads[0] = LauncherPadInfo{};
  v.pads[0].instance_id = 7;
  std::snprintf(v.pads[0].name, sizeof v.pads[0].name, "Gamepad");
  std::snprintf(v.pads[0].guid, sizeof v.pads[0].guid, "03000000aabbccdd0000000000000000");
  // Player 0 claims the pad by instance 7 and its GUID. Seen from player 1, the same pad must stay
  // listed but disabled.
  launcher_model_set_source(m.get(), 0, 2, 7, "Gamepad", v.pads[0].guid);
  combo_items(1);
  const HeadlessItem* pad = h_.item("Controller");
  ASSERT_TRUE(pad) << "\"Gamepad\" reads \"Controller\": " << h_.labels();
  EXPECT_TRUE(pad->disabled) << "player 1 has it";
  EXPECT_EQ(h_.count("Controller"), 1u) << "one GUID, one item";

  // Player 1's own pad, unplugged: still listed, as disconnected.
  v.pad_count = 0;
  combo_items(0);
  EXPECT_TRUE(h_.item("Controller (disconnected)")) << h_.labels();
  ASSERT_TRUE(h_.click("Keyboard"));
  EXPECT_EQ(m->settings.source[0], 1);
}

TEST_F(SettingsViews, hostile_pads_and_codes_draw_without_harm) {
  vl::ViewResources& v = vl::views();
  v.pad_count = 9;  // more than the table holds: only 8 are read
  for (int i = 0; i < LAUNCHER_MAX_PADS; i++) {
    v.pads[i] = LauncherPadInfo{};
    v.pads[i].instance_id = 100 + i;
    // Padding with zeros to 39 digits makes GUIDs that differ only in their last character. A
    // comparison that stopped early would merge the eight pads into one item.
    std::snprintf(v.pads[i].guid, sizeof v.pads[i].guid, "%039d", i);  // 39 characters
  }
  m->settings.source[0] = 2;
  std::snprintf(m->settings.pad_guid[0], sizeof m->settings.pad_guid[0], "%s", v.pads[3].guid);
  // The stored GUID is that of pad 3, but instance 555 matches none of the connected ones, which
  // run from 100 to 107. Capture therefore waits for the release of a pad that is gone.
  m->pad_instance[0] = 555;  // unplugged while capturing
  m->capture_active = 1;
  m->capture_pad = 1;
  m->capture_button = 6;
  m->capture_wait_rest = 1;
  // Even rows get the largest possible chord code and odd rows a negative one, so the label code
  // meets both extremes in one drawing.
  for (int i = 0; i < RECOMP_LAUNCHER_SHORTCUTS; i++) m->settings.shortcut_pads[i] = i % 2 ? -1 : INT_MAX;
  static const char* const kLabels[8] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  m->shortcut_labels = kLabels;
  // Only eight labels exist, so without the clamp the loop over the rows would read past the end
  // of kLabels.
  m->shortcut_count = 99;  // clamped to 8
  m->offer_shortcuts = 1;
  draw = [this](LauncherModel* mm) {
    if (ImGui::BeginListBox("##probe", ImVec2(400, 300))) {
      vl::draw_source_selectables(mm, 0);
      ImGui::EndListBox();
    }
    vl::draw_controller_config_view(mm, &h_.theme);
  };
  h_.frames(3);
  // Pad items are recognised by "##pad" followed by a digit, five characters on from the match. If
  // the label ends there, indexing a std::string at its size gives a null character, which is not
  // a digit.
  size_t pads = 0, named = 0;
  for (const HeadlessItem& i : h_.ui.items)
    if (const size_t at = i.label.find("##pad"); at != std::string::npos && std::isdigit((unsigned char)i.label[at + 5])) {
      pads++;
      // rfind with position 0 can match only at the start, so this adds 1 when the visible name
      // begins with "Controller".
      named += i.label.rfind("Controller", 0) == 0;
    }
  EXPECT_EQ(pads, 8u) << "one item per GUID, 8 pads read: " << h_.labels();
  EXPECT_EQ(named, 8u) << "empty names read \"Controller\"";
  EXPECT_TRUE(h_.item("[ release button... ]"));
  EXPECT_EQ(launcher_input_gamepad_at_rest(555), 1) << "an unknown pad counts as at rest";
  EXPECT_EQ(PanelHarness::window("cfg_assist_binds") != nullptr, true);
}

// ---- Configuration view ----------------------------------------------------------------------------

TEST_F(SettingsViews, the_keyboard_table_captures_both_slots_and_shows_map_all) {
  m->settings.source[0] = 1;
  show([this](LauncherModel* mm) { vl::draw_controller_config_view(mm, th()); });
  EXPECT_TRUE(h_.shows("KEYBOARD BINDINGS - PLAYER 1"));
  // A text of its own makes this binding easy to click. Index 6 is Cross, as the prompt below
  // confirms.
  std::snprintf(m->key_label[0][6], 32, "X");
  h_.frames(2);
  ASSERT_TRUE(h_.click("X"));
  EXPECT_EQ(m->capture_active, 1);
  EXPECT_EQ(m->capture_button, 6);
  EXPECT_EQ(m->capture_slot, 0);
  EXPECT_TRUE(h_.item("[ press a key... ]"));
  EXPECT_TRUE(h_.shows("Map a key to Cross (Esc cancels)")) << h_.text;
  // The first capture has to end before the right click, so that the slot read next comes from a
  // new capture.
  launcher_model_cancel_capture(m.get());
  h_.frames(2);
  ASSERT_TRUE(h_.click("X", 1));
  EXPECT_EQ(m->capture_slot, 1) << "a right click captures the alternate";
  EXPECT_TRUE(h_.item("[ press an alt... ]"));
  launcher_model_cancel_capture(m.get());

  h_.frames(2);
  ASSERT_TRUE(h_.click("Map All Bindings"));
  EXPECT_EQ(m->map_all_active, 1);
  EXPECT_TRUE(h_.shows("\xE2\x80\x94 Map All")) << h_.text;
  // 24 calls run the sequence past its last binding. The extra calls must leave it finished and
  // not start it again.
  for (int i = 0; i < 24; i++) launcher_model_map_all_advance(m.get());
  h_.frames(2);
  EXPECT_EQ(m->map_all_active, 0);
  EXPECT_FALSE(h_.shows("Map All (")) << "the suffix goes with the sequence";
  EXPECT_FALSE(h_.shows("\xE2\x80\x94 Map All"));
}

TEST_F(SettingsViews, saving_a_profile_shows_the_notice_for_two_and_a_half_seconds) {
  m->settings.source[0] = 1;
  show([this](LauncherModel* mm) { vl::draw_controller_config_view(mm, th()); });
  ASSERT_TRUE(h_.click("Save Profile"));
  EXPECT_TRUE(h_.shows("Input Profile Saved!"));
  // One-second frames move the clock quickly. Two of them put the notice at about 2 s, still under
  // 2.5, and two more take it to about 4 s. The normal step is restored at the end.
  ImGui::GetIO().DeltaTime = 1.0f;
  h_.frames(2);
  EXPECT_TRUE(h_.shows("Input Profile Saved!")) << "about 2 s later";
  h_.frames(2);
  EXPECT_FALSE(h_.shows("Input Profile Saved!"));
  ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
}

TEST_F(SettingsViews, the_motion_meter_reads_the_players_pad) {
  m->offer_gyro = 1;
  m->settings.gyro_sensitivity = 1.0f;
  vl::ViewResources& v = vl::views();
  show([this](LauncherModel* mm) { vl::draw_controller_config_view(mm, th()); });
  EXPECT_TRUE(h_.shows("No gyro controller detected"));
  v.pad_count = 1;
  v.pads[0] = LauncherPadInfo{};
  v.pads[0].instance_id = 3;
  std::snprintf(v.pads[0].name, sizeof v.pads[0].name, "Motion Pad");
  std::snprintf(v.pads[0].guid, sizeof v.pads[0].guid, "0300000011223344");
  v.pads[0].gyro_valid = 1;
  // At sensitivity 1 this rate is beyond the limit, so the meter must show -1536, the same clamp
  // as in the gyro meter test.
  v.pads[0].gyro = 20.0f;
  launcher_model_set_source(m.get(), 0, 2, 3, "Motion Pad", v.pads[0].guid);
  h_.frames(2);
  EXPECT_TRUE(h_.shows("Motion Pad"));
  EXPECT_TRUE(h_.shows("Output -1536 / 1536")) << h_.text;
  EXPECT_TRUE(h_.shows("GAMEPAD BINDINGS - PLAYER 1"));
  // The pad stays connected and selected and only its sensor goes away, so the message differs
  // from the one for no controller at all.
  v.pads[0].gyro_valid = 0;
  h_.frames(2);
  EXPECT_TRUE(h_.shows("Selected controller has no gyro sensor"));
}

// ---- Other profiles' branches ------------------------------------------------------------------------

TEST_F(SettingsViews, the_snes_source_box_manages_profiles_and_renames) {
  LauncherSystemProfile snes = launcher_profile_psx;
  // The id alone selects this branch; the rest is a copy of the PlayStation profile.
  snes.id = "snes";
  m->profile = &snes;
  m->settings.source[0] = 1;
  show([this](LauncherModel* mm) { vl::draw_controller_config_view(mm, th()); });
  for (const char* b : {"Save Profile", "Rename", "Delete Profile"}) {
    const HeadlessItem* i = h_.item(b);
    ASSERT_TRUE(i) << b << h_.labels();
    EXPECT_TRUE(i->disabled) << b << ": no gamepad";
  }
  EXPECT_FALSE(h_.item("Rename Gamepad"));
  // The pad table is still empty here. The buttons become usable from the player's stored source,
  // without a connected pad.
  launcher_model_set_source(m.get(), 0, 2, 4, "Pad", "0300000055667788");
  h_.frames(2);
  EXPECT_FALSE(h_.item("Rename")->disabled);
  ASSERT_TRUE(h_.click("Rename"));
  h_.frames(2);
  EXPECT_TRUE(h_.item("##snes_rename_pad")) << h_.labels();
  EXPECT_TRUE(h_.shows("Display name for this controller:"));
  ASSERT_TRUE(h_.click("Cancel"));
  h_.frames(2);
  EXPECT_FALSE(h_.item("##snes_rename_pad"));
}

TEST_F(SettingsViews, the_generic_table_maps_every_action_in_turn) {
  LauncherSystemProfile other = launcher_profile_psx;
  // An id without a layout of its own falls through to the generic table.
  other.id = "gen";
  m->profile = &other;
  m->settings.source[0] = 1;
  show([this](LauncherModel* mm) { vl::draw_controller_config_view(mm, th()); });
  EXPECT_TRUE(h_.shows("KEYBOARD BINDINGS - PLAYER 1"));
  const int count = launcher_model_active_button_count(m.get(), 0);
  ASSERT_GT(count, 2);
  EXPECT_TRUE(vl::automap_idle());
  ASSERT_TRUE(h_.click("Auto Map All"));
  EXPECT_FALSE(vl::automap_idle());
  EXPECT_EQ(m->capture_active, 1);
  EXPECT_EQ(m->capture_button, 0);
  EXPECT_TRUE(h_.item("Cancel Auto Map"));
  char want[64];
  // The prompt counts from 1 while capture_button counts from 0, so step 1 goes with button 0.
  std::snprintf(want, sizeof want, "Auto Map 1/%d - press %s", count, launcher_profile_psx.buttons[0].name);
  EXPECT_TRUE(h_.shows(want)) << h_.text;
  launcher_model_cancel_capture(m.get());  // as the frame loop does once a key is stored
  // One frame is enough: the view sees that the capture has ended while the sequence is still
  // running, and starts the next action.
  h_.frames(1);
  EXPECT_EQ(m->capture_button, 1) << "the next action";
  // A stored key and a stop both end with the capture cancelled. The Escape press is what tells
  // the view not to go on to the next action.
  h_.key(ImGuiKey_Escape);
  launcher_model_cancel_capture(m.get());
  h_.frames(2);
  EXPECT_TRUE(vl::automap_idle()) << "Escape stops the sequence";
  EXPECT_EQ(m->capture_active, 0);
  EXPECT_TRUE(h_.item("Auto Map All"));
}

// A mod provider with two enabled features, of which only index 1 takes camera input. The camera
// box must therefore look beyond the first feature.
struct CameraMods {
  static int count(void*) { return 2; }
  static int get(void*, int index, RecompLauncherCModFeature* out) {
    out->enabled = 1;
    out->camera_input = index == 1;
    return 1;
  }
};

TEST_F(SettingsViews, mouse_light_gun_transfer_pak_and_camera_boxes) {
  m->offer_mouse = 1;
  m->offer_light_gun = 1;
  m->tpak_controller_count = 1;
  m->settings.source[0] = 1;
  // -1 leaves the first mouse button unbound, so the 6 checked later can only come from the choice
  // made in the list. It is the index of Cross.
  m->settings.mouse_binds[0] = -1;
  RecompLauncherCModProvider mods{};
  mods.feature_count = CameraMods::count;
  mods.feature_get = CameraMods::get;
  m->mods = &mods;
  show([this](LauncherModel* mm) { vl::draw_controller_config_view(mm, th()); });
  for (const char* box : {"cfg_mouse", "cfg_zapper", "cfg_tpak", "cfg_camera"})
    EXPECT_TRUE(PanelHarness::window(box)) << box;
  EXPECT_TRUE(h_.shows("Toggle Voxel 3D"));
  // The binding combo has no visible label, so it is found by its place right after "Invert Y".
  ASSERT_TRUE(h_.click_unlabelled_after("Invert Y"));
  ASSERT_TRUE(h_.click("Cross"));
  EXPECT_EQ(m->settings.mouse_binds[0], 6);
  ASSERT_TRUE(h_.click("Mouse acts as the Zapper"));
  EXPECT_NE(m->light_gun_mouse, 0);
  ASSERT_TRUE(h_.click("##cam", 0, 0));
  // Camera capture keeps its own active flag and action index, apart from the capture_active used
  // by the button tables.
  EXPECT_EQ(m->camera_capture_active, 1);
  EXPECT_EQ(m->camera_capture_action, 0);
  EXPECT_TRUE(h_.shows("Listening... (Esc cancels)"));
  // The mods stay as they were and only the player changes, so the box must go because of the
  // player alone.
  m->player = 1;
  h_.frames(2);
  EXPECT_FALSE(PanelHarness::window("cfg_camera")) << "first player only";
}

}  // namespace

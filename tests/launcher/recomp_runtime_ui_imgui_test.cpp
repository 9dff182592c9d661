// The in-game settings overlay drawn with Dear ImGui in a headless context:
// window and column sizes of both layouts, pointer selection, rows and their
// buttons, the text field, the value texts, the status frames, Resume, and
// the calls that must draw nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/recomp_launcher.h"
#include "launcher/recomp_runtime_ui.h"
#include "launcher/recomp_runtime_ui_internal.h"
#include "tests/launcher/support/headless_imgui.h"
#include "tests/launcher/support/runtime_ui_host.h"

namespace {

using vor_test::HeadlessImgui;
using vor_test::RuntimeUiHost;
using vor_test::section_index;

using Ui = vor_test::OwnedUi;

// Fills the host's values before creating the overlay, then opens it. The caller owns the returned
// pointer: the tests wrap it in Ui or destroy it by hand, and the host has to be declared first so
// that it outlives the overlay.
RecompRuntimeUi* standard_overlay(RuntimeUiHost& host, bool touch, const RecompRuntimeUiItem* extra = nullptr,
                                  size_t extra_count = 0) {
  host.fill_standard_values();
  RecompRuntimeUiStandardConfig s = host.standard();
  s.config.platform_key = "ps";
  s.config.subtitle = "Varoth Orvane";
  s.config.layout_flags = touch ? RECOMP_RUNTIME_UI_LAYOUT_TOUCH : 0;
  s.extra_items = extra;
  s.extra_item_count = extra_count;
  RecompRuntimeUi* ui = recomp_runtime_ui_create_standard(&s);
  recomp_runtime_ui_open(ui);
  return ui;
}

TEST(RuntimeUiImgui, window_and_columns_of_both_layouts) {
  struct Case {
    float w, h;
    bool touch;
    float win_w, win_h;
    float column;  // 0: one column
  };
  // In the touch rows the window leaves 40 pixels free at 800 x 600 and a twentieth of the height
  // on larger displays: 1080 gives 54 and 1440 gives 72. The touch column is a fifth of the
  // window, 0.2 * 1866 = 373.2.
  const Case cases[] = {
      {1280, 720, false, 780, 672, 190},
      {1920, 1080, true, 1866, 1026, 373.2f},
      {800, 600, true, 760, 560, 0},
      {600, 400, false, 552, 352, 0},  // keyboard below 640: one column
      {2560, 1440, true, 2488, 1368, 497.6f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string((int)k.w) + "x" + std::to_string((int)k.h) + (k.touch ? " touch" : " keyboard"));
    RuntimeUiHost host;
    HeadlessImgui im(k.w, k.h);
    Ui ui(standard_overlay(host, k.touch));
    // Dear ImGui carries window state such as content size from one frame to the next, so
    // measurements are taken after a second frame.
    im.frames(ui, 2);
    ImGuiWindow* win = HeadlessImgui::window();
    ASSERT_NE(win, nullptr);
    EXPECT_FLOAT_EQ(win->Size.x, k.win_w);
    EXPECT_FLOAT_EQ(win->Size.y, k.win_h);
    // Equal margins on both sides: (1280 - 780) / 2 = 250.
    EXPECT_FLOAT_EQ(win->Pos.x, (k.w - k.win_w) / 2);
    EXPECT_FLOAT_EQ(win->Pos.y, (k.h - k.win_h) / 2);
    ImGuiWindow* sections = HeadlessImgui::window("##sections");
    if (k.column > 0) {
      ASSERT_NE(sections, nullptr);
      EXPECT_NEAR(sections->Size.x, k.column, 1.0f);  // the library keeps whole pixels
      EXPECT_NE(HeadlessImgui::window("##items"), nullptr);
      EXPECT_EQ(im.count("< Back"), 0u);
    } else {
      EXPECT_EQ(sections, nullptr);
      ASSERT_NE(HeadlessImgui::window("##content"), nullptr);
      EXPECT_EQ(im.count("< Back"), 0u);  // at the section list
      recomp_runtime_ui_enter_section(ui, 0);
      // Entering a section changes state only; the back button can be found once another frame has
      // been drawn.
      im.frame(ui);
      EXPECT_EQ(im.count("< Back"), 1u);
    }
    EXPECT_EQ(im.count("Resume"), 1u);
  }
}

TEST(RuntimeUiImgui, touch_rows_buttons_and_text_grow_with_the_display) {
  RuntimeUiHost host;
  HeadlessImgui im(1920, 1080);
  Ui ui(standard_overlay(host, true));
  recomp_runtime_ui_enter_section(ui, section_index(ui, "Audio"));
  im.frames(ui, 2);
  // Q = 92 / 44: section rows 44Q high with 8Q spacing, the Resume button at
  // least 320 wide.
  const vor_test::HeadlessItem* audio = im.find("Audio");
  ASSERT_NE(audio, nullptr);
  // With Q = 2.0909 the row is 44Q = 92 and the spacing 8Q = 16.73, together 108.73.
  EXPECT_NEAR(audio->rect.GetHeight(), 52.0f * 92 / 44, 0.01f);  // a selectable spans its spacing too
  const vor_test::HeadlessItem* resume = im.find("Resume");
  ASSERT_NE(resume, nullptr);
  EXPECT_GE(resume->rect.GetWidth(), 320.0f);
  // The range buttons: max(0.9 H, 76) wide, H = 44Q + 8Q with a description.
  const vor_test::HeadlessItem* minus = im.find("-");
  ASSERT_NE(minus, nullptr);
  // 0.9 * 108.73 = 97.85 lies above the minimum of 76, so this checks the proportional branch and
  // not the minimum.
  EXPECT_NEAR(minus->rect.GetWidth(), 0.9f * 52 * 92 / 44, 0.01f);
  // The window's font reaches 0.036 x 1080 pixels.
  EXPECT_NEAR(HeadlessImgui::window()->FontWindowScale, 0.036f * 1080 / 13.0f, 0.001f);
}

TEST(RuntimeUiImgui, hovering_chooses_sections_and_items) {
  RuntimeUiHost host;
  HeadlessImgui im(1280, 720);
  Ui ui(standard_overlay(host, false));
  im.frames(ui, 2);
  const vor_test::HeadlessItem* graphics = im.find("Graphics");
  ASSERT_NE(graphics, nullptr);
  // Hovering a section moves the choice but does not enter it; in_section turns true only when the
  // pointer reaches a row of the items column below.
  im.hover(ui, graphics->rect.GetCenter());
  EXPECT_EQ(ui->chosen_section, section_index(ui, "Graphics"));
  EXPECT_FALSE(ui->in_section);
  // The items column has to be drawn again for the newly chosen section before its rows can be
  // looked up.
  im.frame(ui);
  // The rows share the label "##setting", so the index from 0 picks one: 2 is the third row.
  const vor_test::HeadlessItem* third = im.find("##setting", 2);
  ASSERT_NE(third, nullptr);
  im.hover(ui, third->rect.GetCenter());
  EXPECT_TRUE(ui->in_section);
  EXPECT_EQ(ui->chosen_item, 2u);
  EXPECT_EQ(ui->chosen_section, section_index(ui, "Graphics"));
}

TEST(RuntimeUiImgui, one_column_clicks_enter_a_section_and_back_leaves_it) {
  RuntimeUiHost host;
  HeadlessImgui im(800, 600);
  Ui ui(standard_overlay(host, true));
  im.frames(ui, 2);
  const vor_test::HeadlessItem* graphics = im.find("Graphics");
  ASSERT_NE(graphics, nullptr);
  // One column shows either the section list or the rows, so here a click is needed to enter, and
  // "< Back" exists only after the next frame.
  im.click(ui, graphics->rect.GetCenter());
  EXPECT_TRUE(ui->in_section);
  EXPECT_EQ(ui->chosen_section, section_index(ui, "Graphics"));
  im.frame(ui);
  const vor_test::HeadlessItem* back = im.find("< Back");
  ASSERT_NE(back, nullptr);
  im.click(ui, back->rect.GetCenter());
  EXPECT_FALSE(ui->in_section);
}

TEST(RuntimeUiImgui, clicks_on_rows_and_range_buttons_change_values) {
  RuntimeUiHost host;
  HeadlessImgui im(1280, 720);
  Ui ui(standard_overlay(host, false));
  recomp_runtime_ui_enter_section(ui, section_index(ui, "Audio"));
  im.frames(ui, 2);
  // Audio (toggle) then Volume (range at 80).
  im.click(ui, im.find("##setting", 0)->rect.GetCenter());
  EXPECT_EQ(host.values["audio.enabled"], 0);
  im.click(ui, im.find("##setting", 1)->rect.GetCenter());
  EXPECT_EQ(host.values["audio.volume"], 80);  // a click on a range row changes nothing
  EXPECT_EQ(ui->chosen_item, 1u);
  ASSERT_EQ(im.count("-"), 1u);
  // The step is 5: one plus takes 80 to 85, and two minus clicks take it to 75.
  im.click(ui, im.find("+")->rect.GetCenter());
  EXPECT_EQ(host.values["audio.volume"], 85);
  im.click(ui, im.find("-")->rect.GetCenter());
  im.click(ui, im.find("-")->rect.GetCenter());
  EXPECT_EQ(host.values["audio.volume"], 75);
  // The four changes are the toggle, one plus and two minus; the click on the range row must not
  // be reported.
  EXPECT_EQ(host.count("changed"), 4u);
}

TEST(RuntimeUiImgui, a_disabled_range_has_no_buttons_and_a_faded_label) {
  // The theme is fetched the way the overlay's platform key "ps" selects it, so the expected
  // colour follows the palette instead of being written out here.
  const LauncherTheme th = [] {
    LauncherTheme t{};
    launcher_theme_for_platform("ps", &t);
    return t;
  }();
  const ImU32 faded = ImGui::ColorConvertFloat4ToU32(
      ImVec4(th.text_muted[0], th.text_muted[1], th.text_muted[2], th.text_muted[3] * 0.65f));
  // An opaque muted colour times 0.65 gives 0.65 * 255 = 165.75, rounded to 166. A palette with
  // another alpha stops the test here, before the vertex search could mislead.
  ASSERT_EQ(faded >> IM_COL32_A_SHIFT, 166u);
  for (bool disabled : {false, true}) {
    RuntimeUiHost host;
    HeadlessImgui im(1280, 720);
    Ui ui(standard_overlay(host, false));
    // Set after the overlay was created and opened, so the overlay has to ask the host again
    // rather than rely on an earlier answer.
    if (disabled) host.disabled = {"audio.volume"};
    recomp_runtime_ui_enter_section(ui, section_index(ui, "Audio"));
    im.frames(ui, 2);
    EXPECT_EQ(im.count("-") + im.count("+"), disabled ? 0u : 2u);
    ImGuiWindow* items = HeadlessImgui::window("##items");
    ASSERT_NE(items, nullptr);
    size_t faded_vertices = 0;
    // Text leaves no readable string in the draw list, only coloured vertices, so the faded label
    // is recognised by its exact colour. The enabled pass must find none, which shows that nothing
    // else in this window uses it.
    for (const ImDrawVert& v : items->DrawList->VtxBuffer) faded_vertices += v.col == faded;
    if (disabled)
      EXPECT_GT(faded_vertices, 0u);
    else
      EXPECT_EQ(faded_vertices, 0u);
    const vor_test::HeadlessItem* row = im.find("##setting", 1);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->disabled, disabled);
    // Clicking the disabled row still chooses it but changes nothing.
    im.click(ui, im.find("##setting", 1)->rect.GetCenter());
    EXPECT_EQ(ui->chosen_item, 1u);
  }
}

TEST(RuntimeUiImgui, the_text_field_commits_on_enter_and_escape_keeps_the_stored_text) {
  // The zeros and null pointers are the range and choice fields, which a text item does not use.
  const RecompRuntimeUiItem name = {"player.name", "Player", "Name", nullptr, RECOMP_RUNTIME_UI_TEXT, 0, 0, 0,
                                    nullptr, 0, nullptr};
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "enter" : "escape");
    RuntimeUiHost host;
    HeadlessImgui im(1280, 720);
    Ui ui(standard_overlay(host, false, &name, 1));
    host.texts["player.name"] = "Ann";
    recomp_runtime_ui_enter_section(ui, section_index(ui, "Player"));
    im.frames(ui, 2);
    EXPECT_EQ(im.count("##edit"), 0u);
    im.click(ui, im.find("##setting")->rect.GetCenter());
    EXPECT_TRUE(recomp_runtime_ui_wants_text_input(ui));
    EXPECT_STREQ(ui->text, "Ann");
    // The edit field first appears in a frame after the click and must become the active widget,
    // since typed characters go to the active one; the ID check below confirms this before typing.
    im.frames(ui, 2);
    ASSERT_EQ(im.count("##edit"), 1u);
    ASSERT_TRUE(ImGui::GetActiveID() != 0);
    ImGui::GetIO().AddInputCharactersUTF8("Zed");  // replaces the selected text
    // This frame hands the queued characters to the field before the key ends the edit.
    im.frame(ui);
    im.key(ui, commit ? ImGuiKey_Enter : ImGuiKey_Escape);
    EXPECT_FALSE(recomp_runtime_ui_wants_text_input(ui));
    EXPECT_EQ(host.texts["player.name"], commit ? "Zed" : "Ann");
    EXPECT_EQ(host.count("text player.name Zed"), commit ? 1u : 0u);
    // Only a commit shows a status message; Escape leaves the timer at 0.
    EXPECT_EQ(ui->status_timer > 0, commit);
    im.frame(ui);
    EXPECT_EQ(im.count("##edit"), 0u);
    // Escape ends the edit alone and must not close the overlay with the same key press.
    EXPECT_TRUE(recomp_runtime_ui_is_open(ui));
  }
}

TEST(RuntimeUiImgui, value_texts_of_the_rows) {
  RuntimeUiHost host;
  // "unread" is left out on purpose, so the host has no value to give for it. "far" is 7, which
  // matches neither choice value.
  host.values = {{"input.gyro_sensitivity", 150}, {"t", 0}, {"c", 3}, {"far", 7}, {"r", -2}};
  host.texts = {{"named", "Ann"}, {"blank", ""}};
  const char* labels[] = {"Low", "High"};
  const int values[] = {1, 3};
  // Value initialisation leaves the other fields zero or null, so the rows have no label, range or
  // choices unless set below.
  auto make = [](const char* id, int kind) {
    RecompRuntimeUiItem i{};
    i.id = id;
    i.section = "S";
    i.kind = kind;
    return i;
  };
  RecompRuntimeUiItem items[] = {
      make("input.gyro_sensitivity", RECOMP_RUNTIME_UI_RANGE), make("t", RECOMP_RUNTIME_UI_TOGGLE),
      make("c", RECOMP_RUNTIME_UI_CHOICE), make("far", RECOMP_RUNTIME_UI_CHOICE), make("r", RECOMP_RUNTIME_UI_RANGE),
      make("named", RECOMP_RUNTIME_UI_TEXT), make("blank", RECOMP_RUNTIME_UI_TEXT),
      make("act", RECOMP_RUNTIME_UI_ACTION),
      make("unread", RECOMP_RUNTIME_UI_RANGE),
  };
  // Indexes 2 and 3 are "c" and "far". The value is searched in choice_values and is not itself an
  // index: 3 matches the second entry and gives "High".
  for (int i : {2, 3}) {
    items[i].choice_labels = labels;
    items[i].choice_values = values;
    items[i].choice_count = 2;
  }
  RecompRuntimeUiConfig c = host.config(items, 9);
  Ui ui(recomp_runtime_ui_create(&c));
  const char* expected[] = {"1.50x", "Off", "High", "Unavailable", "-2", "Ann", "(not set)", "OPEN", "Unavailable"};
  for (size_t i = 0; i < 9; i++) {
    char out[128];
    // No ImGui context exists in this test, so the value text has to be built without one.
    vor_runtime_ui::imgui_value_text(ui, items[i], out, sizeof out);
    EXPECT_STREQ(out, expected[i]) << items[i].id;
  }
}

TEST(RuntimeUiImgui, the_status_counts_down_one_per_drawn_frame_and_resume_closes) {
  RuntimeUiHost host;
  HeadlessImgui im(1280, 720);
  Ui ui(standard_overlay(host, false));
  recomp_runtime_ui_enter_section(ui, section_index(ui, "System"));
  im.frame(ui);
  recomp_runtime_ui_adjust_current(ui, 1, 1, 0);  // Resume game: the host's action
  ASSERT_STREQ(ui->status_text, "Done");
  // The message starts at 90 frames: 89 leave 1, the next leaves 0, and a further one must not
  // take it below 0.
  im.frames(ui, 89);
  EXPECT_EQ(ui->status_timer, 1);
  im.frame(ui);
  EXPECT_EQ(ui->status_timer, 0);
  im.frame(ui);
  EXPECT_EQ(ui->status_timer, 0);
  // Clearing the log drops the entries from opening and from the action, so the comparison sees
  // only what the Resume click causes.
  host.log.clear();
  im.click(ui, im.find("Resume")->rect.GetCenter());
  EXPECT_FALSE(recomp_runtime_ui_is_open(ui));
  EXPECT_EQ(host.log, std::vector<std::string>{"open 0"});
  im.frame(ui);
  EXPECT_EQ(HeadlessImgui::window(), nullptr);
}

TEST(RuntimeUiImgui, nothing_is_drawn_without_a_context_an_open_overlay_or_a_display) {
  RuntimeUiHost host;
  {
    RecompRuntimeUi* ui = standard_overlay(host, false);
    // This must run before any HeadlessImgui is declared, because that object provides the
    // context.
    recomp_runtime_ui_render_imgui(ui);  // no context
    ui->status_timer = 5;
    HeadlessImgui im(0, 720);
    im.frame(ui);
    EXPECT_EQ(HeadlessImgui::window(), nullptr);
    // The timer counts drawn frames, so a display of zero width must leave it at 5.
    EXPECT_EQ(ui->status_timer, 5);
    // Destroyed by hand because this part holds a plain pointer; the context goes away at the end
    // of the block, before the second one is made.
    recomp_runtime_ui_destroy(ui);
  }
  HeadlessImgui im(1280, 720);
  Ui ui(standard_overlay(host, false));
  recomp_runtime_ui_close(ui);
  im.frame(ui);
  EXPECT_EQ(HeadlessImgui::window(), nullptr);
  EXPECT_EQ(im.count("Resume") + im.count("Display"), 0u);
  recomp_runtime_ui_render_imgui(nullptr);
}

TEST(RuntimeUiImgui, hostile_items_and_a_1x1_display_draw_without_fault) {
  const std::string long_text(1000, 'W');
  // Both labels are null and choice_values stays null as well, so the value 0 has no text to show
  // and the row must read "Unavailable".
  const char* null_labels[] = {nullptr, nullptr};
  RecompRuntimeUiItem items[2] = {};
  items[0].id = "c";
  items[0].section = long_text.c_str();
  items[0].label = long_text.c_str();
  items[0].description = long_text.c_str();
  items[0].kind = RECOMP_RUNTIME_UI_CHOICE;
  items[0].choice_labels = null_labels;
  items[0].choice_count = 2;
  // This item has neither section nor label, yet it still gets a section of its own, which is
  // entered below as index 1.
  items[1].id = "t";
  items[1].kind = RECOMP_RUNTIME_UI_TEXT;
  for (bool touch : {false, true})
    for (ImVec2 display : {ImVec2(1, 1), ImVec2(1280, 720), ImVec2(30, 2000)}) {
      RuntimeUiHost host;
      host.values["c"] = 0;
      host.unterminated = 400;
      RecompRuntimeUiConfig c = host.config(items, 2);
      c.title = long_text.c_str();
      c.subtitle = long_text.c_str();
      c.layout_flags = touch ? RECOMP_RUNTIME_UI_LAYOUT_TOUCH : 0;
      Ui ui(recomp_runtime_ui_create(&c));
      recomp_runtime_ui_open(ui);
      // Declared after the overlay, so the context is destroyed first while the overlay is still
      // open.
      HeadlessImgui im(display.x, display.y);
      recomp_runtime_ui_enter_section(ui, 0);
      im.frames(ui, 2);
      char out[128];
      vor_runtime_ui::imgui_value_text(ui, items[0], out, sizeof out);
      EXPECT_STREQ(out, "Unavailable");
      recomp_runtime_ui_enter_section(ui, 1);
      recomp_runtime_ui_adjust_current(ui, 1, 1, 0);
      // The host is set to 400 for unterminated text, more than the overlay keeps: the result must
      // be cut to 127 characters and end with a terminator.
      EXPECT_EQ(std::string(ui->text), std::string(127, 'x'));
      // Adjusting the text row has started an edit, so these frames draw the field with the
      // full-length text, even on the 1 x 1 display.
      im.frames(ui, 3);
      EXPECT_TRUE(recomp_runtime_ui_is_open(ui));
    }
}

}  // namespace

// The in-game settings overlay's menu model through a recording host:
// creation and sections, the standard items, the seven input codes, value
// changes (wrapping choices, held ranges, the 64-bit step), the text values
// and hostile configurations.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/recomp_runtime_ui.h"
#include "launcher/recomp_runtime_ui_internal.h"
#include "tests/launcher/support/runtime_ui_host.h"

// Drives the menu model without rendering: key presses and direct calls go in, and the results are
// read from the overlay's fields and from the host's values, texts and log. The host appends its
// callbacks to one log in order, so comparing the whole log also proves that nothing else was
// called. A test declares the host and items first, then the overlay that points to them, and
// moves to a row with at before pressing keys. A press is fresh unless its second argument is 1,
// which marks a held key. The C function declared here is called by the last test.
extern "C" int recomp_runtime_ui_header_c_item_count(void);

namespace {

using vor_test::RuntimeUiHost;
using vor_test::section_index;

using Log = std::vector<std::string>;

using Ui = vor_test::OwnedUi;
// The shared item maker under a short name (its defaults kept).
constexpr auto item = [](auto... args) { return vor_test::runtime_ui_item(args...); };

// ---- Life ---------------------------------------------------------------------------

TEST(RuntimeUiLife, creation_needs_a_configuration_with_items) {
  RuntimeUiHost host;
  const RecompRuntimeUiItem one = item("a", "A", RECOMP_RUNTIME_UI_TOGGLE);
  RecompRuntimeUiConfig c = host.config(&one, 1);
  // Null configuration, null items and a count of zero must each be refused on their own; the
  // fields are restored one at a time so that only one thing is wrong in each call.
  EXPECT_EQ(recomp_runtime_ui_create(nullptr), nullptr);
  c.items = nullptr;
  EXPECT_EQ(recomp_runtime_ui_create(&c), nullptr);
  c.items = &one;
  c.item_count = 0;
  EXPECT_EQ(recomp_runtime_ui_create(&c), nullptr);
  c.item_count = 1;
  Ui ui(recomp_runtime_ui_create(&c));
  ASSERT_NE(ui.ui, nullptr);
  EXPECT_FALSE(recomp_runtime_ui_is_open(ui));
  EXPECT_EQ(ui->chosen_section, 0u);
  // Creation must not report anything to the host; the first report comes with opening.
  EXPECT_TRUE(host.log.empty());
}

TEST(RuntimeUiLife, sections_are_listed_once_in_order_and_items_without_one_land_in_settings) {
  RuntimeUiHost host;
  // The six items give three sections: the second "Audio" item joins the first, and the null,
  // empty and explicit "Settings" items share one.
  const RecompRuntimeUiItem items[] = {
      item("a1", "Audio", 0), item("v1", "Video", 0), item("a2", "Audio", 0),
      item("n1", nullptr, 0), item("e1", "", 0),      item("s1", "Settings", 0),
  };
  RecompRuntimeUiConfig c = host.config(items, 6);
  Ui ui(recomp_runtime_ui_create(&c));
  ASSERT_EQ(ui->section_count, 3u);
  EXPECT_STREQ(ui->sections[0], "Audio");
  EXPECT_STREQ(ui->sections[1], "Video");
  EXPECT_STREQ(ui->sections[2], "Settings");
  EXPECT_EQ(recomp_runtime_ui_section_item_count(ui, 0), 2u);
  // The pointer is the caller's own array element, not a copy, so the array must outlive the
  // overlay.
  EXPECT_EQ(recomp_runtime_ui_section_item(ui, 0, 1), &items[2]);
  // The null and empty sections reach their items, beside an explicit one.
  ASSERT_EQ(recomp_runtime_ui_section_item_count(ui, 2), 3u);
  EXPECT_EQ(recomp_runtime_ui_section_item(ui, 2, 0), &items[3]);
  EXPECT_EQ(recomp_runtime_ui_section_item(ui, 2, 1), &items[4]);
  EXPECT_EQ(recomp_runtime_ui_section_item(ui, 2, 2), &items[5]);
  // An index past the items, or past the sections as in the next lines, gives null or a count of
  // zero and never reads beyond the lists.
  EXPECT_EQ(recomp_runtime_ui_section_item(ui, 2, 3), nullptr);
  EXPECT_EQ(recomp_runtime_ui_section_item_count(ui, 3), 0u);
  EXPECT_EQ(recomp_runtime_ui_section_item(ui, 3, 0), nullptr);
}

TEST(RuntimeUiLife, destroying_an_open_overlay_reports_it_closed) {
  RuntimeUiHost host;
  const RecompRuntimeUiItem one = item("a", "A", 0);
  RecompRuntimeUiConfig c = host.config(&one, 1);
  // Held as a plain pointer because the test destroys the overlay itself and then inspects the
  // log.
  RecompRuntimeUi* ui = recomp_runtime_ui_create(&c);
  recomp_runtime_ui_open(ui);
  recomp_runtime_ui_destroy(ui);
  EXPECT_EQ(host.log, (Log{"open 1", "open 0"}));
  host.log.clear();
  // An overlay that was never opened has nothing to report when it is destroyed.
  recomp_runtime_ui_destroy(recomp_runtime_ui_create(&c));
  EXPECT_TRUE(host.log.empty());
  recomp_runtime_ui_destroy(nullptr);
}

TEST(RuntimeUiLife, open_and_close_report_only_changes_and_keep_the_section) {
  RuntimeUiHost host;
  // Section "B" has two items so that item 1 is a valid choice that reopening has to reset.
  const RecompRuntimeUiItem items[] = {item("a", "A", 0), item("b", "B", 0), item("b2", "B", 0)};
  RecompRuntimeUiConfig c = host.config(items, 3);
  Ui ui(recomp_runtime_ui_create(&c));
  recomp_runtime_ui_open(ui);
  recomp_runtime_ui_enter_section(ui, 1);
  ui->chosen_item = 1;
  recomp_runtime_ui_open(ui);  // already open: back to the section list, no report
  EXPECT_FALSE(ui->in_section);
  EXPECT_EQ(ui->chosen_item, 0u);
  recomp_runtime_ui_enter_section(ui, 7);  // no such section
  EXPECT_FALSE(ui->in_section);
  recomp_runtime_ui_close(ui);
  recomp_runtime_ui_close(ui);
  // Two opens and two closes leave one report each: the host hears of changes of state, not of
  // calls.
  EXPECT_EQ(host.log, (Log{"open 1", "open 0"}));
  // Reopening and closing reset the item but keep the section, so the player returns to the same
  // place.
  EXPECT_EQ(ui->chosen_section, 1u);
}

// ---- Input ---------------------------------------------------------------------------

TEST(RuntimeUiInput, a_closed_overlay_takes_only_a_fresh_menu_press) {
  struct Case {
    int code, pressed, repeat, consumed;
  };
  // Code 0 is taken only as a fresh press; held or released it is refused like the other codes.
  // Code 9 lies outside the seven known ones.
  const Case cases[] = {
      {0, 1, 0, 1}, {0, 1, 1, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}, {3, 1, 0, 0}, {6, 1, 0, 0}, {9, 1, 0, 0},
  };
  // Each case gets its own host and overlay, since a case that opens the overlay would change the
  // outcome of the next.
  for (const Case& k : cases) {
    RuntimeUiHost host;
    const RecompRuntimeUiItem one = item("a", "A", 0);
    RecompRuntimeUiConfig c = host.config(&one, 1);
    Ui ui(recomp_runtime_ui_create(&c));
    EXPECT_EQ(recomp_runtime_ui_handle_input(ui, k.code, k.pressed, k.repeat), k.consumed) << k.code;
    // The return value and the open state must agree: the one press that is taken is the one that
    // opens.
    EXPECT_EQ(recomp_runtime_ui_is_open(ui), k.consumed) << k.code;
    EXPECT_EQ(host.log, k.consumed ? Log{"open 1"} : Log{}) << k.code;
  }
  EXPECT_EQ(recomp_runtime_ui_handle_input(nullptr, 0, 1, 0), 0);
}

TEST(RuntimeUiInput, an_open_overlay_takes_everything_and_releases_do_nothing) {
  RuntimeUiHost host;
  host.values["a"] = 0;
  const RecompRuntimeUiItem items[] = {item("a", "A", 0), item("b", "B", 0)};
  RecompRuntimeUiConfig c = host.config(items, 2);
  Ui ui(recomp_runtime_ui_create(&c));
  ui.press(RECOMP_RUNTIME_UI_INPUT_MENU);
  // Releases are taken so that they do not pass through an open overlay, yet none may act: a
  // release of code 0 must not close it, nor the others move the choice.
  for (int code = 0; code <= 7; code++) EXPECT_EQ(recomp_runtime_ui_handle_input(ui, code, 0, 0), 1) << code;
  EXPECT_TRUE(recomp_runtime_ui_is_open(ui));
  EXPECT_EQ(ui->chosen_section, 0u);
  EXPECT_EQ(ui.press(42), 1);  // unknown codes are taken too
  EXPECT_EQ(host.log, (Log{"open 1"}));
}

TEST(RuntimeUiInput, up_and_down_wrap_in_the_list_shown) {
  RuntimeUiHost host;
  // Three sections, the middle one with two items, so both the section list and an item list can
  // be wrapped.
  const RecompRuntimeUiItem items[] = {item("a", "A", 0), item("b1", "B", 0), item("b2", "B", 0),
                                       item("c", "C", 0)};
  RecompRuntimeUiConfig c = host.config(items, 4);
  Ui ui(recomp_runtime_ui_create(&c));
  ui.press(RECOMP_RUNTIME_UI_INPUT_MENU);
  ui.press(RECOMP_RUNTIME_UI_INPUT_UP);
  EXPECT_EQ(ui->chosen_section, 2u);  // from the first section to the last
  ui.press(RECOMP_RUNTIME_UI_INPUT_DOWN);
  EXPECT_EQ(ui->chosen_section, 0u);
  ui.press(RECOMP_RUNTIME_UI_INPUT_DOWN, 1);  // held: repeats are honoured
  EXPECT_EQ(ui->chosen_section, 1u);
  ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT);
  // From here on the same keys move chosen_item instead of chosen_section.
  ASSERT_TRUE(ui->in_section);
  ui.press(RECOMP_RUNTIME_UI_INPUT_DOWN);
  EXPECT_EQ(ui->chosen_item, 1u);
  ui.press(RECOMP_RUNTIME_UI_INPUT_DOWN);
  EXPECT_EQ(ui->chosen_item, 0u);  // from the last item to the first
  ui.press(RECOMP_RUNTIME_UI_INPUT_UP);
  EXPECT_EQ(ui->chosen_item, 1u);
  // An index left past the list starts over.
  ui->chosen_item = 9;
  ui.press(RECOMP_RUNTIME_UI_INPUT_DOWN);
  EXPECT_EQ(ui->chosen_item, 0u);
  // Section 9 has no items. Moving up in an empty list must leave 0; stepping back from 0 in a
  // count of zero would wrap to a huge index.
  ui->chosen_section = 9;
  ui.press(RECOMP_RUNTIME_UI_INPUT_UP);
  EXPECT_EQ(ui->chosen_item, 0u);
}

TEST(RuntimeUiInput, back_leaves_the_section_then_closes_and_menu_closes_at_once) {
  RuntimeUiHost host;
  const RecompRuntimeUiItem items[] = {item("a", "A", 0), item("b", "B", 0)};
  RecompRuntimeUiConfig c = host.config(items, 2);
  Ui ui(recomp_runtime_ui_create(&c));
  ui.press(RECOMP_RUNTIME_UI_INPUT_MENU);
  ui.press(RECOMP_RUNTIME_UI_INPUT_DOWN);
  ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1);  // a repeated accept does not enter
  EXPECT_FALSE(ui->in_section);
  ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_TRUE(ui->in_section);
  ui.press(RECOMP_RUNTIME_UI_INPUT_BACK, 1);  // repeats ignored
  EXPECT_TRUE(ui->in_section);
  ui.press(RECOMP_RUNTIME_UI_INPUT_BACK);
  EXPECT_FALSE(ui->in_section);
  EXPECT_TRUE(recomp_runtime_ui_is_open(ui));
  ui.press(RECOMP_RUNTIME_UI_INPUT_BACK);
  EXPECT_FALSE(recomp_runtime_ui_is_open(ui));
  EXPECT_EQ(host.log, (Log{"open 1", "open 0"}));
  // Closing keeps the chosen section, so the next accept enters "B" again.
  EXPECT_EQ(ui->chosen_section, 1u);

  ui.press(RECOMP_RUNTIME_UI_INPUT_MENU);
  ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT);
  // A held menu key must not close the overlay, or the press that opened it would shut it again on
  // its first repeat.
  ui.press(RECOMP_RUNTIME_UI_INPUT_MENU, 1);
  EXPECT_TRUE(recomp_runtime_ui_is_open(ui));
  ui.press(RECOMP_RUNTIME_UI_INPUT_MENU);
  EXPECT_FALSE(recomp_runtime_ui_is_open(ui));
  // Closing from inside a section also leaves that section, so the next opening starts at the
  // list.
  EXPECT_FALSE(ui->in_section);
  EXPECT_EQ(host.log, (Log{"open 1", "open 0", "open 1", "open 0"}));
}

// ---- Values --------------------------------------------------------------------------

TEST(RuntimeUiValues, choices_wrap_both_ways) {
  RuntimeUiHost host;
  // The two chosen bits give two items in the section "Display": fullscreen as item 0 and view
  // mode as item 1.
  RecompRuntimeUiStandardConfig s = host.standard(RECOMP_RUNTIME_UI_STD_FULLSCREEN | RECOMP_RUNTIME_UI_STD_VIEW_MODE);
  // Only Adaptive is offered beside Native, which leaves the values 0 and 2 with a gap at 1.
  s.view_mode_flags = RECOMP_RUNTIME_UI_VIEW_ADAPTIVE;
  Ui ui(recomp_runtime_ui_create_standard(&s));
  ASSERT_NE(ui.ui, nullptr);
  struct Case {
    size_t item;
    int start, code, expected;
  };
  // Steps go by position in the offered list and not by value: view mode goes from 0 straight to
  // 2. The unoffered 7 is treated as position 0, so moving right gives position 1, which is value
  // 2.
  const Case cases[] = {
      {0, 2, RECOMP_RUNTIME_UI_INPUT_RIGHT, 0}, {0, 0, RECOMP_RUNTIME_UI_INPUT_LEFT, 2},
      {0, 1, RECOMP_RUNTIME_UI_INPUT_ACCEPT, 2},  // accept advances a choice
      {1, 0, RECOMP_RUNTIME_UI_INPUT_RIGHT, 2},  // Native, then Adaptive
      {1, 2, RECOMP_RUNTIME_UI_INPUT_RIGHT, 0},  {1, 0, RECOMP_RUNTIME_UI_INPUT_LEFT, 2},
      {1, 7, RECOMP_RUNTIME_UI_INPUT_RIGHT, 2},  // a value not offered counts as the first
  };
  const char* ids[] = {"display.fullscreen", "display.view_mode"};
  for (const Case& k : cases) {
    // Written behind the overlay's back; the press must start from this value, so one overlay can
    // serve all the cases.
    host.values[ids[k.item]] = k.start;
    ui.at("Display", k.item);
    ui.press(k.code);
    EXPECT_EQ(host.values[ids[k.item]], k.expected) << ids[k.item] << " from " << k.start;
  }
}

TEST(RuntimeUiValues, ranges_step_and_stop_at_their_ends) {
  // set_called tells whether the host is asked to store anything, which the final value alone
  // cannot show when a range already stands at its end.
  struct Case {
    const char* what;
    int minimum, maximum, step, start, code, expected;
    bool set_called;
  };
  // The result is held after the step: 3 - 5 = -2 becomes 0. INT_MAX - 1 + 5 does not fit an int,
  // so the sum has to be formed in a wider type before it is held. With minimum 10 and maximum 4,
  // 7 + 1 = 8 is below the minimum, but the maximum has the last word and gives 4.
  const Case cases[] = {
      {"volume at 100 right", 0, 100, 5, 100, RECOMP_RUNTIME_UI_INPUT_RIGHT, 100, false},
      {"volume at 3 left", 0, 100, 5, 3, RECOMP_RUNTIME_UI_INPUT_LEFT, 0, true},
      {"step 0 moves by 1", 0, 10, 0, 5, RECOMP_RUNTIME_UI_INPUT_RIGHT, 6, true},
      {"negative step moves by 1", 0, 10, -4, 5, RECOMP_RUNTIME_UI_INPUT_LEFT, 4, true},
      {"accept increases", 0, 10, 2, 5, RECOMP_RUNTIME_UI_INPUT_ACCEPT, 7, true},
      {"INT_MAX - 1 + 5", 0, INT_MAX, 5, INT_MAX - 1, RECOMP_RUNTIME_UI_INPUT_RIGHT, INT_MAX, true},
      {"INT_MIN + 1 - 5", INT_MIN, 0, 5, INT_MIN + 1, RECOMP_RUNTIME_UI_INPUT_LEFT, INT_MIN, true},
      {"the maximum wins over the minimum", 10, 4, 1, 7, RECOMP_RUNTIME_UI_INPUT_RIGHT, 4, true},
  };
  for (const Case& k : cases) {
    RuntimeUiHost host;
    const RecompRuntimeUiItem r = item("r", "R", RECOMP_RUNTIME_UI_RANGE, k.minimum, k.maximum, k.step);
    RecompRuntimeUiConfig c = host.config(&r, 1);
    Ui ui(recomp_runtime_ui_create(&c));
    host.values["r"] = k.start;
    ui.at("R", 0);
    ui.press(k.code);
    EXPECT_EQ(host.values["r"], k.expected) << k.what;
    // The log shows that the host got the held value exactly once. At 100 the step gives 100
    // again, so there is no set, no change report and no status.
    EXPECT_EQ(host.count("set r " + std::to_string(k.expected)), k.set_called ? 1u : 0u) << k.what;
    EXPECT_EQ(host.count("changed"), k.set_called ? 1u : 0u) << k.what;
    EXPECT_EQ(ui->status_timer, k.set_called ? RECOMP_RUNTIME_UI_STATUS_FRAMES : 0) << k.what;
    if (k.set_called) {
      EXPECT_STREQ(ui->status_text, "Saved") << k.what;
    }
  }
}

TEST(RuntimeUiValues, choices_without_values_cycle_their_range_and_stay_in_it) {
  struct Case {
    int start, code, expected;
  };
  // Choices 1..3 with no labels, values or count.
  const Case cases[] = {{3, RECOMP_RUNTIME_UI_INPUT_RIGHT, 1}, {1, RECOMP_RUNTIME_UI_INPUT_LEFT, 3},
                        {2, RECOMP_RUNTIME_UI_INPUT_RIGHT, 3}, {-20, RECOMP_RUNTIME_UI_INPUT_LEFT, 3},
                        {50, RECOMP_RUNTIME_UI_INPUT_RIGHT, 3}};
  // The last two cases fit a step counted from the minimum modulo the three choices: 50 lies 49
  // above 1, one step right makes 50, the remainder is 2, and 1 + 2 = 3. From -20 to the left it
  // is -22, whose non-negative remainder is also 2.
  for (const Case& k : cases) {
    RuntimeUiHost host;
    const RecompRuntimeUiItem ch = item("c", "C", RECOMP_RUNTIME_UI_CHOICE, 1, 3);
    RecompRuntimeUiConfig c = host.config(&ch, 1);
    Ui ui(recomp_runtime_ui_create(&c));
    host.values["c"] = k.start;
    ui.at("C", 0);
    ui.press(k.code);
    EXPECT_EQ(host.values["c"], k.expected) << "from " << k.start;
  }
  // No choices at all (maximum below minimum): nothing changes.
  RuntimeUiHost host;
  // A range from 5 to 1 has no choices, so the count must be found to be empty before any wrapping
  // divides by it.
  const RecompRuntimeUiItem none = item("c", "C", RECOMP_RUNTIME_UI_CHOICE, 5, 1);
  RecompRuntimeUiConfig c = host.config(&none, 1);
  Ui ui(recomp_runtime_ui_create(&c));
  host.values["c"] = 5;
  ui.at("C", 0);
  ui.press(RECOMP_RUNTIME_UI_INPUT_RIGHT);
  // Only the opening is logged: neither a set nor a change report follows the press.
  EXPECT_EQ(host.log, Log{"open 1"});
}

TEST(RuntimeUiValues, held_directions_repeat_ranges_and_choices_but_not_toggles_or_actions) {
  RuntimeUiHost host;
  host.values = {{"t", 0}, {"r", 0}, {"c", 0}};
  const RecompRuntimeUiItem items[] = {item("t", "S", RECOMP_RUNTIME_UI_TOGGLE),
                                       item("r", "S", RECOMP_RUNTIME_UI_RANGE, 0, 10),
                                       item("c", "S", RECOMP_RUNTIME_UI_CHOICE, 0, 2),
                                       item("a", "S", RECOMP_RUNTIME_UI_ACTION)};
  RecompRuntimeUiConfig c = host.config(items, 4);
  Ui ui(recomp_runtime_ui_create(&c));
  ui.at("S", 0);
  // A held key would flip a toggle on every repeat and leave its final state to chance, so both
  // repeats are ignored.
  ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1);
  ui.press(RECOMP_RUNTIME_UI_INPUT_RIGHT, 1);
  EXPECT_EQ(host.values["t"], 0);
  ui.press(RECOMP_RUNTIME_UI_INPUT_LEFT);  // a toggle flips whichever way
  EXPECT_EQ(host.values["t"], 1);
  ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_EQ(host.values["t"], 0);
  ui->chosen_item = 1;
  // Each repeat counts as one step, so three of them take the range from 0 to 3.
  for (int i = 0; i < 3; i++) ui.press(RECOMP_RUNTIME_UI_INPUT_RIGHT, 1);
  EXPECT_EQ(host.values["r"], 3);
  ui->chosen_item = 2;
  for (int i = 0; i < 2; i++) ui.press(RECOMP_RUNTIME_UI_INPUT_RIGHT, 1);
  EXPECT_EQ(host.values["c"], 2);
  ui->chosen_item = 3;
  ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1);
  // Even a fresh direction key does not run an action; only a fresh accept does, as the next
  // presses show.
  ui.press(RECOMP_RUNTIME_UI_INPUT_RIGHT);
  EXPECT_EQ(host.count("activate a"), 0u);
  ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_EQ(host.count("activate a"), 1u);
  EXPECT_STREQ(ui->status_text, "Done");
  // An action's status starts with the same number of frames as "Saved".
  EXPECT_EQ(ui->status_timer, RECOMP_RUNTIME_UI_STATUS_FRAMES);
}

TEST(RuntimeUiValues, missing_or_failing_callbacks_and_disabled_items_change_nothing) {
  // The ways a change can fail: a callback is absent, a callback reports failure, or the host has
  // the item disabled.
  enum Fault { NoSetValue, NoGetValue, GetFails, SetFails, ActivateFails, NoActivate, Disabled };
  struct Case {
    Fault fault;
    size_t item;  // 0 the toggle, 1 the action
  };
  const Case cases[] = {{NoSetValue, 0}, {NoGetValue, 0}, {GetFails, 0},   {SetFails, 0},
                        {Disabled, 0},   {ActivateFails, 1}, {NoActivate, 1}, {Disabled, 1}};
  for (const Case& k : cases) {
    RuntimeUiHost host;
    host.values = {{"t", 0}};
    const RecompRuntimeUiItem items[] = {item("t", "S", RECOMP_RUNTIME_UI_TOGGLE),
                                         item("a", "S", RECOMP_RUNTIME_UI_ACTION)};
    RecompRuntimeUiConfig c = host.config(items, 2);
    // The callbacks are removed before creation because the overlay works from the configuration
    // held in its own config field.
    if (k.fault == NoSetValue) c.set_value = nullptr;
    if (k.fault == NoGetValue) c.get_value = nullptr;
    if (k.fault == NoActivate) c.activate = nullptr;
    host.get_ok = k.fault != GetFails;
    host.set_ok = k.fault != SetFails;
    host.activate_ok = k.fault != ActivateFails;
    if (k.fault == Disabled) host.disabled = {"t", "a"};
    Ui ui(recomp_runtime_ui_create(&c));
    ui.at("S", k.item);
    // Accept is the one key that works both on the toggle and on the action.
    ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    EXPECT_EQ(ui->status_timer, 0) << k.fault;
    EXPECT_EQ(host.count("changed"), 0u) << k.fault;
    EXPECT_EQ(host.values["t"], 0) << k.fault;
    // Only a failing callback was asked.
    const size_t asked = host.count("set t 1") + host.count("activate a");
    EXPECT_EQ(asked, k.fault == SetFails || k.fault == ActivateFails ? 1u : 0u) << k.fault;
  }
}

// ---- Standard items -------------------------------------------------------------------

TEST(RuntimeUiStandard, every_bit_gives_its_item_in_the_fixed_order) {
  RuntimeUiHost host;
  RecompRuntimeUiStandardConfig s = host.standard();
  // One extra item brings a new section and the other joins an existing one, which tests the order
  // of items apart from the order of sections.
  const RecompRuntimeUiItem extra[] = {item("input.gyro_sensitivity", "Input", RECOMP_RUNTIME_UI_RANGE, 50, 300, 10),
                                       item("x.extra", "Display", RECOMP_RUNTIME_UI_TOGGLE)};
  s.extra_items = extra;
  s.extra_item_count = 2;
  // Neither 0 nor -3 is a usable maximum; both scales fall back to 8, as the shapes below check.
  s.window_scale_max = 0;
  s.resolution_scale_max = -3;
  Ui ui(recomp_runtime_ui_create_standard(&s));
  ASSERT_NE(ui.ui, nullptr);
  // The order is part of what is tested: 17 standard items, then the extra ones in the order
  // given, which makes 19.
  const char* ids[] = {"display.fullscreen",      "display.window_scale",   "display.view_mode",
                       "display.widescreen_hud",  "graphics.integer_scale", "graphics.linear_filter",
                       "graphics.texture_filter", "graphics.fmv_filter",    "graphics.resolution_scale",
                       "graphics.color_correction", "graphics.lcd_ghosting", "audio.enabled",
                       "audio.volume",            "system.resume",          "system.save_state",
                       "system.load_state",       "system.reset",           "input.gyro_sensitivity",
                       "x.extra"};
  ASSERT_EQ(ui->config.item_count, 19u);
  for (size_t i = 0; i < 19; i++) EXPECT_STREQ(ui->config.items[i].id, ids[i]) << i;
  ASSERT_EQ(ui->section_count, 5u);
  // Sections appear in the order of their first item, so "Input", known only from an extra item,
  // comes last.
  const char* sections[] = {"Display", "Graphics", "Audio", "System", "Input"};
  for (size_t i = 0; i < 5; i++) EXPECT_STREQ(ui->sections[i], sections[i]);
  // The extra Display item is listed with the standard Display items.
  EXPECT_EQ(recomp_runtime_ui_section_item_count(ui, 0), 5u);

  struct Shape {
    size_t index;
    const char* section;
    const char* label;
    int kind, minimum, maximum, step;
    size_t choices;
  };
  // Choices state how many entries they offer, while ranges, toggles and actions have a count of
  // 0. An action has no range at all, hence its zeros.
  const Shape shapes[] = {
      {0, "Display", "Fullscreen", RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, 3},
      {1, "Display", "Window scale", RECOMP_RUNTIME_UI_RANGE, 1, 8, 1, 0},
      {2, "Display", "View mode", RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, 3},
      {3, "Display", "Edge HUD", RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, 0},
      {6, "Graphics", "Texture filtering", RECOMP_RUNTIME_UI_CHOICE, 0, 1, 1, 2},
      {7, "Graphics", "FMV filtering", RECOMP_RUNTIME_UI_CHOICE, 0, 3, 1, 4},
      {8, "Graphics", "Resolution scale", RECOMP_RUNTIME_UI_RANGE, 1, 8, 1, 0},
      {12, "Audio", "Volume", RECOMP_RUNTIME_UI_RANGE, 0, 100, 5, 0},
      {16, "System", "Reset game", RECOMP_RUNTIME_UI_ACTION, 0, 0, 0, 0},
  };
  for (const Shape& k : shapes) {
    const RecompRuntimeUiItem& it = ui->config.items[k.index];
    EXPECT_STREQ(it.section, k.section) << k.label;
    EXPECT_STREQ(it.label, k.label);
    EXPECT_EQ(it.kind, k.kind) << k.label;
    EXPECT_EQ(it.minimum, k.minimum) << k.label;
    EXPECT_EQ(it.maximum, k.maximum) << k.label;
    EXPECT_EQ(it.step, k.step) << k.label;
    EXPECT_EQ(it.choice_count, k.choices) << k.label;
    EXPECT_TRUE(it.description && it.description[0]) << k.label;
  }
  EXPECT_STREQ(ui->config.items[7].choice_labels[2], "Sharp");
  // Without a value array a choice's value is its position counted from the minimum, here 0 to 3.
  EXPECT_EQ(ui->config.items[7].choice_values, nullptr);
  const RecompRuntimeUiItem& view = ui->config.items[2];
  // View mode needs explicit values because the offered modes can leave a gap; with all three
  // offered the values happen to equal the positions.
  ASSERT_NE(view.choice_values, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(view.choice_values[i], i);
  EXPECT_STREQ(view.choice_labels[1], "16:9 fixed");
  EXPECT_STREQ(view.choice_labels[2], "Adaptive");
}

TEST(RuntimeUiStandard, view_mode_offers_and_their_texts) {
  struct Case {
    int flags;
    const char* replaced;
    std::vector<std::string> labels;
    std::vector<int> values;
  };
  // Native is listed in each case and the flags add the others, always in the order Native, fixed,
  // Adaptive and with the values 0, 1 and 2 kept. No flags leaves a single choice.
  const Case cases[] = {
      {0, nullptr, {"Native"}, {0}},
      {RECOMP_RUNTIME_UI_VIEW_ADAPTIVE, nullptr, {"Native", "Adaptive"}, {0, 2}},
      {RECOMP_RUNTIME_UI_VIEW_FIXED_WIDE, "Wide", {"Original", "Wide"}, {0, 1}},
  };
  for (const Case& k : cases) {
    RuntimeUiHost host;
    RecompRuntimeUiStandardConfig s =
        host.standard(RECOMP_RUNTIME_UI_STD_VIEW_MODE | RECOMP_RUNTIME_UI_STD_WINDOW_SCALE);
    s.view_mode_flags = k.flags;
    s.window_scale_max = 4;
    // All three labels are replaced, but only the offered modes may show theirs: "Live" must not
    // appear, since Adaptive is not offered in that case.
    if (k.replaced) s.native_label = "Original", s.fixed_wide_label = k.replaced, s.adaptive_label = "Live";
    Ui ui(recomp_runtime_ui_create_standard(&s));
    ASSERT_NE(ui.ui, nullptr);
    EXPECT_EQ(ui->config.items[0].maximum, 4);  // the given window-scale maximum
    const RecompRuntimeUiItem& view = ui->config.items[1];
    // The maximum stays 2 even when fewer modes are offered, because it bounds the values and not
    // the number of entries.
    EXPECT_EQ(view.maximum, 2);
    // Stops the case on a wrong count, as the loop below indexes both arrays up to the expected
    // size.
    ASSERT_EQ(view.choice_count, k.labels.size());
    for (size_t i = 0; i < k.labels.size(); i++) {
      EXPECT_EQ(view.choice_labels[i], k.labels[i]);
      EXPECT_EQ(view.choice_values[i], k.values[i]);
    }
  }
}

TEST(RuntimeUiStandard, nothing_to_list_gives_null) {
  RuntimeUiHost host;
  EXPECT_EQ(recomp_runtime_ui_create_standard(nullptr), nullptr);
  RecompRuntimeUiStandardConfig s = host.standard(0);
  EXPECT_EQ(recomp_runtime_ui_create_standard(&s), nullptr);
  s.item_set = 1ull << 40;  // a bit without an item
  EXPECT_EQ(recomp_runtime_ui_create_standard(&s), nullptr);
  // A count with a null array must be treated as no extra items and never be followed into memory.
  s.extra_item_count = 3;  // extra items counted but not given
  EXPECT_EQ(recomp_runtime_ui_create_standard(&s), nullptr);
  const RecompRuntimeUiItem one = item("e", "E", 0);
  s.extra_items = &one;
  // The array is real now, but SIZE_MAX items cannot be allocated and adding to that count would
  // wrap round, so creation has to refuse before it copies anything.
  s.extra_item_count = SIZE_MAX;
  EXPECT_EQ(recomp_runtime_ui_create_standard(&s), nullptr);
  s.extra_item_count = 1;
  Ui ui(recomp_runtime_ui_create_standard(&s));
  ASSERT_NE(ui.ui, nullptr);
  // Bit 40 is still set here, so a count taken from the raw bits would give 2.
  ASSERT_EQ(ui->config.item_count, 1u);  // the unknown bit adds no empty item
  EXPECT_STREQ(ui->config.items[0].id, "e");
}

// ---- Text values ------------------------------------------------------------------------

TEST(RuntimeUiText, activating_a_text_item_fills_the_buffer_from_the_host) {
  struct Case {
    const char* what;
    bool has_get_text, text_ok;
    size_t unterminated;
    std::string expected;
  };
  // When the host gives no text the field must be empty, not stale. With no terminator from the
  // host, the result is cut to 127 characters followed by the overlay's own zero.
  const Case cases[] = {
      {"stored text", true, true, 0, "Ann"},
      {"get_text fails", true, false, 0, ""},
      {"no get_text", false, true, 0, ""},
      {"no terminator", true, true, 500, std::string(127, 'x')},
  };
  for (const Case& k : cases) {
    RuntimeUiHost host;
    host.texts["name"] = "Ann";
    host.text_ok = k.text_ok;
    host.unterminated = k.unterminated;
    const RecompRuntimeUiItem t = item("name", "P", RECOMP_RUNTIME_UI_TEXT);
    RecompRuntimeUiConfig c = host.config(&t, 1);
    if (!k.has_get_text) c.get_text = nullptr;
    Ui ui(recomp_runtime_ui_create(&c));
    // Fills the whole buffer with a letter and no terminator, so text left over from before would
    // show in the comparison.
    std::memset(ui->text, 'q', sizeof ui->text);
    ui.at("P", 0);
    // Editing starts only on a fresh accept; a direction key and a held accept are tried first and
    // must leave text input off.
    ui.press(RECOMP_RUNTIME_UI_INPUT_RIGHT);  // not an activation
    EXPECT_FALSE(recomp_runtime_ui_wants_text_input(ui)) << k.what;
    ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1);
    EXPECT_FALSE(recomp_runtime_ui_wants_text_input(ui)) << k.what;
    ui.press(RECOMP_RUNTIME_UI_INPUT_ACCEPT);
    EXPECT_TRUE(recomp_runtime_ui_wants_text_input(ui)) << k.what;
    EXPECT_EQ(std::string(ui->text), k.expected) << k.what;
    // Closing while a text is being edited must end text input, or the flag would stay set with no
    // field on screen.
    recomp_runtime_ui_close(ui);
    EXPECT_FALSE(ui->text_input) << k.what;
  }
}

TEST(RuntimeUiText, committing_stores_the_text_and_reports_saved) {
  RuntimeUiHost host;
  const RecompRuntimeUiItem t = item("name", "P", RECOMP_RUNTIME_UI_TEXT);
  RecompRuntimeUiConfig c = host.config(&t, 1);
  Ui ui(recomp_runtime_ui_create(&c));
  // The overlay was never opened: storing a text depends only on the host's callback, and the log
  // below holds no opening.
  EXPECT_EQ(recomp_runtime_ui_commit_text(ui, &t, "Bo"), 1);
  EXPECT_EQ(host.texts["name"], "Bo");
  EXPECT_EQ(host.log, (Log{"text name Bo", "changed"}));
  EXPECT_STREQ(ui->status_text, "Saved");
  EXPECT_EQ(ui->status_timer, RECOMP_RUNTIME_UI_STATUS_FRAMES);

  // Cleared so that a failed call which still raised the status would be seen.
  ui->status_timer = 0;
  // The host now refuses texts, and the three calls after the first each lack one argument; all
  // must return 0 without a status or a second change report.
  host.text_ok = false;
  EXPECT_EQ(recomp_runtime_ui_commit_text(ui, &t, "Cy"), 0);
  EXPECT_EQ(recomp_runtime_ui_commit_text(ui, &t, nullptr), 0);
  EXPECT_EQ(recomp_runtime_ui_commit_text(ui, nullptr, "Cy"), 0);
  EXPECT_EQ(recomp_runtime_ui_commit_text(nullptr, &t, "Cy"), 0);
  EXPECT_EQ(ui->status_timer, 0);
  EXPECT_EQ(host.count("changed"), 1u);
  // Removes the callback from the overlay's own configuration; changing c would have no effect
  // after creation.
  ui->config.set_text = nullptr;
  EXPECT_EQ(recomp_runtime_ui_commit_text(ui, &t, "Cy"), 0);

  char buf[4] = "abc";
  // With no buffer, or with a size of 0, there is no room even for a terminator, so nothing may be
  // written.
  recomp_runtime_ui_current_text(ui, &t, nullptr, 4);
  recomp_runtime_ui_current_text(ui, &t, buf, 0);
  EXPECT_STREQ(buf, "abc");
  // When the text cannot be read but the buffer is usable, the result is an empty string and not
  // the old contents.
  recomp_runtime_ui_current_text(nullptr, &t, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  host.text_ok = true;
  host.texts["name"] = "Longer";
  recomp_runtime_ui_current_text(ui, &t, buf, sizeof buf);
  // Four bytes hold three characters and the terminator, so "Longer" is cut to "Lon".
  EXPECT_STREQ(buf, "Lon");
}

// ---- Hostile configurations --------------------------------------------------------------

TEST(RuntimeUiHostile, null_overlays_and_items_are_ignored) {
  // Every call in this block passes a null overlay and must return quietly, the queries with 0 or
  // null.
  recomp_runtime_ui_open(nullptr);
  recomp_runtime_ui_close(nullptr);
  recomp_runtime_ui_enter_section(nullptr, 0);
  recomp_runtime_ui_leave_section(nullptr);
  recomp_runtime_ui_adjust_current(nullptr, 1, 1, 0);
  EXPECT_EQ(recomp_runtime_ui_is_open(nullptr), 0);
  EXPECT_EQ(recomp_runtime_ui_wants_text_input(nullptr), 0);
  EXPECT_EQ(recomp_runtime_ui_section_item_count(nullptr, 0), 0u);
  EXPECT_EQ(recomp_runtime_ui_section_item(nullptr, 0, 0), nullptr);
  EXPECT_EQ(recomp_runtime_ui_item_enabled(nullptr, nullptr), 0);
  int v = 0;
  EXPECT_EQ(recomp_runtime_ui_current_value(nullptr, nullptr, &v), 0);

  RuntimeUiHost host;
  host.values["c"] = 0;
  // Labels and values handed without a count are never read.
  const int values[] = {4, 5};
  // The count stays 0 although a two-entry value array is attached, so the choice has to run over
  // its range of 0 to 1000.
  RecompRuntimeUiItem ch = item("c", "C", RECOMP_RUNTIME_UI_CHOICE, 0, 1000);
  ch.choice_values = values;
  RecompRuntimeUiConfig c = host.config(&ch, 1);
  Ui ui(recomp_runtime_ui_create(&c));
  // A null place for the result gives 0 even though the item has a value.
  EXPECT_EQ(recomp_runtime_ui_current_value(ui, &ch, nullptr), 0);
  ui.at("C", 0);
  ui.press(RECOMP_RUNTIME_UI_INPUT_LEFT);
  // Left from 0 wraps to the end of the range. Had the two attached values been used, the result
  // would have been 4 or 5.
  EXPECT_EQ(host.values["c"], 1000);
  // 4 is in the attached array, but with a count of 0 neither the values nor the null labels may
  // be consulted.
  EXPECT_EQ(vor_runtime_ui::choice_label(ch, 4), nullptr);
}

// The test program links only if a function with C linkage exists under this name, so the build
// itself is part of the check.
TEST(RuntimeUiHeader, compiles_as_c) { EXPECT_EQ(recomp_runtime_ui_header_c_item_count(), 2); }

}  // namespace

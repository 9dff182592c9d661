// The Mods page and its option editors drawn in a window-less UI context
// against the recording fake provider: the page's views, the feature list's
// order and filters, Enable all / Disable all, the detail pane, the option
// editors, the ROM patch box, errors, links and hostile records.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_mods.h"
#include "launcher/launcher_views.h"
#include "tests/launcher/support/headless_imgui.h"
#include "tests/launcher/support/launcher_view_fakes.h"
#include "tests/launcher/support/mods_page_harness.h"

using namespace vor_launcher;
using vor_test::FakeModFeature;
using vor_test::FakeModOption;
using vor_test::FakeModPackage;
using vor_test::FakeModProvider;
using vor_test::opened_links;

namespace {

// Builds an option record from zeroed memory, so group, disabled and the choice count stay zero
// unless a test sets them. The label is derived from the id ("volume" gives "volume label"), and
// the page tests search for exactly that text. In the tests below kind 0 is the boolean editor, 1
// the choice, 2 the integer and 3 the text; min, max and step matter to the integer only.
RecompLauncherCModOption option(const char* id, uint32_t kind, const char* value, int64_t min = 0, int64_t max = 0,
                                int64_t step = 0) {
  // The braces zero the whole record first. snprintf then writes at most the field's size and
  // keeps the terminator, so an overlong argument is cut instead of running into the next field.
  RecompLauncherCModOption o{};
  std::snprintf(o.id, sizeof o.id, "%s", id);
  std::snprintf(o.label, sizeof o.label, "%s label", id);
  std::snprintf(o.value, sizeof o.value, "%s", value);
  o.kind = kind;
  o.min = min;
  o.max = max;
  o.step = step;
  return o;
}

// Same scheme as option(): a zeroed record whose name comes from the id, so "pkg" is drawn as "pkg
// name". removable defaults to 1, which the removal test takes as it is.
RecompLauncherCModPackage package(const char* id, const char* version, int enabled = 0, int removable = 1) {
  RecompLauncherCModPackage p{};
  std::snprintf(p.id, sizeof p.id, "%s", id);
  std::snprintf(p.name, sizeof p.name, "%s name", id);
  std::snprintf(p.version, sizeof p.version, "%s", version);
  p.enabled = enabled;
  p.removable = removable;
  return p;
}

// Adds nothing of its own: the harness supplies the model, the fake provider, the dialogs and the
// input helpers. GoogleTest constructs a new fixture object for each test, so changes to those
// members do not reach the next test, but they do last across the passes of a loop inside one
// test.
class ModsPage : public ::testing::Test, public vor_test::ModsPageHarness {};

}  // namespace

// ---- The page --------------------------------------------------------------------------------------

TEST_F(ModsPage, without_provider_or_rom_patch_offer_nothing_is_drawn) {
  model.mods = nullptr;
  model.offer_rom_patch = 0;
  frame();
  // The window contributes items even when the page draws nothing, so the baseline is measured
  // here instead of being taken as zero. The middle frame with a feature proves that the count can
  // rise, which gives the final comparison its meaning.
  const size_t page_only = ui.items.size();  // the page window's own items
  model.mods = &fake.table;
  with_features({{"A", false}});
  frame();
  ASSERT_GT(ui.items.size(), page_only);
  model.mods = nullptr;
  frame();
  EXPECT_EQ(ui.items.size(), page_only);
  EXPECT_TRUE(ui.text.empty());
  draw_mods(nullptr, &theme);  // a null model is ignored (outside a frame: it draws nothing)
}

TEST_F(ModsPage, a_provider_without_feature_operations_shows_the_installed_packages) {
  // The features view needs all five of these entries; taking away a single one is enough to fall
  // back to the packages. The failing entry's name is streamed into each check, because the line
  // number alone would not tell which pass failed.
  for (const char* missing : {"feature_set_option", "feature_count", "feature_get", "feature_option_get",
                              "feature_enable"}) {
    fake.absent = {missing};
    fake.packages = {{package("alpha", "1.0", 1), {}, {}}, {package("beta", "2.0", 0), {}, {}}};
    fake.packages[0].options = {{option("volume", 2, "5", 0, 10, 1), {}}, {option("mode", 3, "fast"), {}}};
    std::snprintf(fake.packages[0].options[1].rec.group, sizeof(RecompLauncherCModOption::group), "Sound");
    fake.rebuild();
    // Reset on each pass. The page itself writes 1 here when it falls back, so without the reset
    // the later passes would find the 1 left by the first pass and prove nothing.
    model.mods_installed_view = 0;
    frames(2);
    EXPECT_EQ(item("Features"), nullptr) << missing;
    EXPECT_EQ(item("Installed packages"), nullptr) << missing;
    EXPECT_EQ(model.mods_installed_view, 1) << missing;
    EXPECT_TRUE(shows("[enabled]")) << missing;
    EXPECT_TRUE(shows("[disabled]")) << missing;
    EXPECT_NE(item("Enabled"), nullptr) << missing;
    EXPECT_TRUE(shows("volume label")) << missing;
    EXPECT_TRUE(shows("mode label")) << missing;
    EXPECT_TRUE(shows("Sound")) << missing;  // the second option's group heading
  }
  // Clicking "Enabled" calls enable.
  ASSERT_TRUE(click("Enabled"));
  // The argument is the wanted state, not the current one: alpha was built with enabled = 1, so
  // the click asks for 0. Alpha is the target because package index 0 is selected.
  EXPECT_EQ(fake.count("enable alpha 0"), 1);
}

TEST_F(ModsPage, the_view_radio_buttons_switch_views) {
  with_features({{"One", false}});
  fake.packages = {{package("pkg", "1.0"), {}, {}}};
  frame();
  ASSERT_NE(item("Installed packages"), nullptr);
  EXPECT_TRUE(shows("One"));
  ASSERT_TRUE(click("Installed packages"));
  EXPECT_EQ(model.mods_installed_view, 1);
  EXPECT_TRUE(shows("pkg name"));
  // The counterpart of the previous test: once the provider offers features, switching happens per
  // feature, so the package view loses both the state tags and the "Enabled" box.
  EXPECT_FALSE(shows("[enabled]"));  // rows carry no switch state while features exist
  EXPECT_EQ(item("Enabled"), nullptr);
  ASSERT_TRUE(click("Features"));
  EXPECT_EQ(model.mods_installed_view, 0);
}

// ---- The feature list --------------------------------------------------------------------------------

TEST_F(ModsPage, the_selection_is_clamped_into_the_feature_range) {
  with_features({{"A", false}, {"B", false}, {"C", false}});
  // Three features make 2 the last valid index, so 7 is pulled down to 2. With an empty list no
  // index is valid, and the selection rests at 0 while the page shows its two placeholder texts.
  // Drawing the frame is what corrects the model field.
  model.mods_selected_feature = 7;
  frame();
  EXPECT_EQ(model.mods_selected_feature, 2);
  with_features({});
  frame();
  EXPECT_EQ(model.mods_selected_feature, 0);
  EXPECT_TRUE(shows("No mod features installed."));
  EXPECT_TRUE(shows("Install or select a feature to configure it."));
}

TEST_F(ModsPage, hidden_features_are_listed_only_while_enabled) {
  FakeModFeature hidden{"Secret", false};
  hidden.hidden = true;
  with_features({{"Plain", false}, hidden});
  frame();
  EXPECT_FALSE(shows("Secret"));
  // Changed directly in the fake, with no rebuild(). The next frame already shows the row, so the
  // page takes the feature state from the provider while drawing and does not rely on an earlier
  // copy.
  fake.features[1].enabled = true;
  frame();
  EXPECT_TRUE(shows("Secret"));
}

// The search text is compared with more than the name: "developer" and "Experimental" match the
// word that belongs to the channel, and "AUDIO" matches the group "Audio" regardless of case. None
// of the three feature names contains these words, so a hit can come only from the other fields.
TEST_F(ModsPage, search_matches_the_badge_word_and_any_letter_case) {
  FakeModFeature dev{"Probe", false};
  dev.channel = 2;
  FakeModFeature exp{"Reverb", false};
  exp.channel = 1;
  exp.group = "Audio";
  with_features({dev, exp, {"Plain", false}});
  struct Case {
    const char* search;
    std::vector<const char*> listed, hidden;
  } cases[] = {
      {"developer", {"Probe"}, {"Reverb", "Plain"}},
      {"AUDIO", {"Reverb"}, {"Probe", "Plain"}},
      {"Experimental", {"Reverb"}, {"Probe", "Plain"}},
      {"zzz", {}, {"Probe", "Reverb", "Plain"}},
  };
  for (const Case& c : cases) {
    std::snprintf(model.mods_search, sizeof model.mods_search, "%s", c.search);
    frame();
    // Looks for the row label, which is the name, a newline and the package id. shows() would also
    // accept the name drawn elsewhere on the page, such as in the detail pane, and could not prove
    // that the row itself is listed or filtered out.
    for (const char* n : c.listed) EXPECT_NE(ui.find(std::string(n) + "\npkg"), nullptr) << c.search << " " << n;
    for (const char* n : c.hidden) EXPECT_EQ(ui.find(std::string(n) + "\npkg"), nullptr) << c.search << " " << n;
  }
  // Relies on the loop's last case: "zzz" matches nothing, and its frame is still the one held in
  // ui. A new case appended after it would have to leave the list empty too.
  EXPECT_TRUE(shows("No matching features."));
}

TEST_F(ModsPage, the_list_is_ordered_by_group_name_package_and_feature) {
  auto f = [](const char* name, const char* group, const char* pkg, const char* id) {
    FakeModFeature x{name, false};
    x.group = group;
    x.package_id = pkg;
    x.id = id;
    return x;
  };
  std::vector<ModFeatureListItem> items;
  // The package id is compared before the feature id: a3 in package p comes before a2 in package
  // q, although "a2" is the smaller id. The provider order is deliberately mixed so that an
  // unsorted list would fail.
  const FakeModFeature list[] = {
      f("Zed", "", "p", "z"), f("Bass", "Audio", "p", "b"), f("Alpha", "", "q", "a2"),
      f("Alpha", "", "p", "a3"), f("Alpha", "", "p", "a1"), f("Same", "", "p", "s"), f("Same", "", "p", "s")};
  with_features(std::vector<FakeModFeature>(std::begin(list), std::end(list)));
  frame();
  // Rows under their groups: "General" first, then "Audio"; the same keys
  // keep the provider's order (indexes 5 then 6).
  std::vector<std::string> rows;
  // Only feature rows have a newline followed by the package id in their label, so this filter
  // drops buttons, checkboxes and the window's own items. The rows are collected in drawing order,
  // which is what the comparison below needs.
  for (const vor_test::HeadlessItem& i : ui.items)
    if (i.label.find("\np") != std::string::npos || i.label.find("\nq") != std::string::npos) rows.push_back(i.label);
  EXPECT_EQ(rows, (std::vector<std::string>{"Alpha\np", "Alpha\np", "Alpha\nq", "Same\np", "Same\np", "Zed\np",
                                            "Bass\np"}));
  const size_t general = ui.text.find("General"), audio = ui.text.find("Audio");
  ASSERT_NE(general, std::string::npos);
  ASSERT_NE(audio, std::string::npos);
  EXPECT_LT(general, audio);
  // The comparison itself: a1 before a3 within one package, equal keys not less.
  ModFeatureListItem a{}, b{};
  // The rows of a1 and a3 carry the same label "Alpha\np", so the drawn list cannot tell them
  // apart; the comparison is called directly instead. Here a and b differ in the feature id alone.
  // An element must not be less than itself, since std::sort and std::stable_sort require a strict
  // weak ordering.
  std::snprintf(a.feature.feature_id, sizeof a.feature.feature_id, "a1");
  std::snprintf(b.feature.feature_id, sizeof b.feature.feature_id, "a3");
  EXPECT_TRUE(mod_feature_less(a, b));
  EXPECT_FALSE(mod_feature_less(b, a));
  EXPECT_FALSE(mod_feature_less(a, a));
  // A click selects the row's provider index.
  ASSERT_TRUE(click("Zed\np"));
  // The selection holds the index in the provider's order, not the row's place on screen: Zed is
  // the sixth row but provider index 0, and Bass is the last row but index 1. Storing the row
  // number would open the details of a different feature.
  EXPECT_EQ(model.mods_selected_feature, 0);
  ASSERT_TRUE(click("Bass\np"));
  EXPECT_EQ(model.mods_selected_feature, 1);
}

TEST_F(ModsPage, a_row_checkbox_switches_its_feature_and_reports_failures) {
  with_features({{"One", false}});
  frame();
  ASSERT_TRUE(click("##enabled"));
  EXPECT_EQ(fake.count("feature_enable pkg One 1"), 1);
  EXPECT_TRUE(fake.features[0].enabled);
  // A value of 0 makes the call fail without counting calls, while a positive number n, as in the
  // tests below, picks the nth call. The second click asks for "off", so after the refusal the
  // feature must still be enabled.
  fake.fail["feature_enable"] = 0;
  fake.error_text = "locked by the host";
  ASSERT_TRUE(click("##enabled"));
  EXPECT_STREQ(model.mods_status, "locked by the host");
  EXPECT_TRUE(fake.features[0].enabled);
}

// ---- Enable all / Disable all -----------------------------------------------------------------------

TEST_F(ModsPage, enable_all_undoes_every_switch_when_one_fails) {
  FakeModFeature hidden{"D", false};
  hidden.hidden = true;
  with_features({{"A", false}, {"B", true}, {"C", false}, hidden, {"E", false}});
  // The switches are A, C, D (hidden too), E; the third (D) fails.
  fake.fail["feature_enable"] = 3;
  fake.error_text = "D needs a file";
  set_all_mod_features(&model, true);
  std::vector<std::string> enables;
  for (const std::string& c : fake.calls)
    if (c.rfind("feature_enable", 0) == 0) enables.push_back(c);
  // B is already on and gets no call, E is never reached, and D needs no undo because its own
  // switch failed. The two successful switches are taken back last first: C, then A. B must not be
  // part of the undo, or the user's earlier choice would be lost.
  EXPECT_EQ(enables, (std::vector<std::string>{"feature_enable pkg A 1", "feature_enable pkg C 1",
                                               "feature_enable pkg D 1", "feature_enable pkg C 0",
                                               "feature_enable pkg A 0"}));
  EXPECT_STREQ(model.mods_status, "D needs a file");
  for (const FakeModFeature& f : fake.features) EXPECT_EQ(f.enabled, f.name == "B") << f.name;

  // Without a provider text: the fixed one.
  fake.made.clear();
  // Clearing made above restarts the call count, so the third switch fails again in this run.
  // Without that the count would already be past 3, the switches would succeed and no failure text
  // would appear.
  fake.error_text.clear();
  set_all_mod_features(&model, true);
  EXPECT_STREQ(model.mods_status, "The mod operation failed.");

  // All succeed: hidden ones switched too.
  fake.fail.clear();
  // B is still enabled from the start and the others were rolled back, so this run has four
  // switches to make. The success text speaks of all features, including those that needed no
  // call.
  set_all_mod_features(&model, true);
  EXPECT_STREQ(model.mods_status, "All mod features enabled. Changes apply on PLAY.");
  for (const FakeModFeature& f : fake.features) EXPECT_TRUE(f.enabled) << f.name;
  set_all_mod_features(&model, false);
  EXPECT_STREQ(model.mods_status, "All mod features disabled. Changes apply on PLAY.");
  for (const FakeModFeature& f : fake.features) EXPECT_FALSE(f.enabled) << f.name;
}

TEST_F(ModsPage, enable_all_with_a_failing_get_changes_nothing) {
  with_features({{"A", false}, {"B", false}});
  // The second read fails, after A was read successfully. That no feature_enable follows shows
  // that the whole list is read before the first switch, so a failing read leaves nothing to undo.
  fake.fail["feature_get"] = 2;
  fake.error_text = "catalog busy";
  set_all_mod_features(&model, true);
  EXPECT_EQ(fake.count("feature_enable"), 0);
  EXPECT_STREQ(model.mods_status, "catalog busy");
  // No features: nothing to change, still the success text.
  with_features({});
  set_all_mod_features(&model, false);
  EXPECT_STREQ(model.mods_status, "All mod features disabled. Changes apply on PLAY.");
  // Through the buttons.
  with_features({{"A", false}});
  frame();
  ASSERT_TRUE(click("Enable all"));
  EXPECT_TRUE(fake.features[0].enabled);
  ASSERT_TRUE(click("Disable all"));
  EXPECT_FALSE(fake.features[0].enabled);
}

// ---- The detail pane -----------------------------------------------------------------------------------

TEST_F(ModsPage, removing_a_package_moves_the_selection_down_except_at_zero) {
  // The two ends of the range: removing index 3 of four packages selects 2, while removing index 0
  // must stay at 0 and not become -1. The package list is filled again on each pass, because the
  // selection is only meaningful against four entries.
  for (int selected : {0, 3}) {
    fake.packages.clear();
    for (int i = 0; i < 4; i++) fake.packages.push_back({package(("p" + std::to_string(i)).c_str(), "1.0"), {}, {}});
    // Without this entry the page falls back to the installed packages, which brings the "Remove"
    // button on screen without clicking through the view buttons.
    fake.absent = {"feature_set_option"};
    fake.rebuild();
    model.mods_selected_package = selected;
    frame();
    ASSERT_TRUE(click("Remove")) << selected;
    EXPECT_TRUE(shows("from this installation?")) << selected;
    // While the confirmation is open, two items are labelled "Remove": number 0 is the button in
    // the pane and number 1 the one in the modal. The provider's remove runs only after the second
    // click.
    ASSERT_TRUE(click("Remove", 1)) << selected;  // the modal's button
    EXPECT_EQ(fake.count("remove p" + std::to_string(selected) + " 1.0"), 1);
    EXPECT_EQ(model.mods_selected_package, selected == 0 ? 0 : 2) << selected;
  }
  // A failing remove keeps the selection and reports.
  fake.fail["remove"] = 0;
  fake.error_text = "in use";
  model.mods_selected_package = 1;
  frame();
  ASSERT_TRUE(click("Remove"));
  ASSERT_TRUE(click("Remove", 1));
  EXPECT_EQ(model.mods_selected_package, 1);
  EXPECT_STREQ(model.mods_status, "in use");
}

TEST_F(ModsPage, owner_file_pickers_take_the_resource_s_patterns_and_format) {
  FakeModFeature f{"Voices", false};
  RecompLauncherCModResource file{};
  std::snprintf(file.id, sizeof file.id, "bank");
  std::snprintf(file.label, sizeof file.label, "Voice bank");
  // The doubled and the trailing comma produce empty pieces. They must be dropped, leaving the two
  // patterns "*.a" and "*.b" that the dialog is expected to receive.
  std::snprintf(file.file_patterns, sizeof file.file_patterns, "*.a,,*.b,");
  std::snprintf(file.format, sizeof file.format, "file");
  // Copied from file, so both resources have the same patterns and differ in id, label and format.
  // The format alone decides between "Select file" with the file dialog and "Select folder" with
  // the folder dialog.
  RecompLauncherCModResource folder = file;
  std::snprintf(folder.id, sizeof folder.id, "dir");
  std::snprintf(folder.label, sizeof folder.label, "Data folder");
  std::snprintf(folder.format, sizeof folder.format, "folder");
  f.resources = {file, folder};
  with_features({f});
  frame();
  EXPECT_TRUE(shows("Required owner files"));
  EXPECT_TRUE(shows("Not selected"));
  ASSERT_NE(item("Select file"), nullptr);
  ASSERT_NE(item("Select folder"), nullptr);
  // Cancelled: nothing set.
  ASSERT_TRUE(click("Select file"));
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(dialogs.asked[0].kind, LAUNCHER_DIALOG_OPEN_FILE);
  EXPECT_EQ(dialogs.asked[0].patterns, (std::vector<std::string>{"*.a", "*.b"}));
  // The record has no file description, and the recording then holds "(null)". The answer is still
  // empty at this point, which stands for a cancelled dialog: the dialog was asked, but no path
  // reaches the provider.
  EXPECT_EQ(dialogs.asked[0].description, "(null)");
  EXPECT_EQ(fake.count("feature_resource_set_path"), 0);
  // Picked: set and verified.
  dialogs.answer = "/owner/voices.a";
  ASSERT_TRUE(click("Select file"));
  EXPECT_EQ(fake.count("feature_resource_set_path bank /owner/voices.a"), 1);
  EXPECT_STREQ(model.mods_status, "Voice bank verified. Changes apply on PLAY.");
  EXPECT_NE(item("Change file"), nullptr);
  EXPECT_TRUE(shows("voices.a"));
  // The folder resource opens the folder picker.
  dialogs.answer = "/owner/data";
  ASSERT_TRUE(click("Select folder"));
  EXPECT_EQ(dialogs.asked.back().kind, LAUNCHER_DIALOG_FOLDER);
  EXPECT_EQ(dialogs.asked.back().title, "Data folder");
  // A failing set keeps the path and reports.
  dialogs.answer = "/owner/other.b";
  // The path was set once already, so the button now reads "Change file". The dialog succeeds and
  // only the provider refuses, which must replace the earlier "verified" status with the
  // provider's text.
  fake.fail["feature_resource_set_path"] = 0;
  fake.error_text = "not the owner's file";
  ASSERT_TRUE(click("Change file"));
  EXPECT_STREQ(model.mods_status, "not the owner's file");
}

TEST_F(ModsPage, author_names_become_links_in_text_order) {
  FakeModFeature f{"Duet", false};
  f.author = "Ann Lee and Bo Kim";
  RecompLauncherCModAuthorLink bo{}, ann{}, bad{};
  std::snprintf(bo.name, sizeof bo.name, "Bo Kim");
  std::snprintf(bo.url, sizeof bo.url, "mailto:bo@example.org");
  std::snprintf(ann.name, sizeof ann.name, "Ann Lee");
  std::snprintf(ann.url, sizeof ann.url, "https://example.org/ann");
  // Given in the reverse of the order in which the names occur in the author text. The page must
  // therefore order the pieces by their position in the text, not by the position of the link in
  // the list.
  f.links = {bo, ann};
  with_features({f});
  frame();
  // The pieces in order on one line: "by: ", Ann's link, " and ", Bo's link.
  const size_t by = ui.text.find("by: "), a = ui.text.find("Ann Lee"), and_ = ui.text.find(" and "),
               b = ui.text.find("Bo Kim");
  ASSERT_NE(by, std::string::npos);
  EXPECT_LT(by, a);
  EXPECT_LT(a, and_);
  EXPECT_LT(and_, b);
  ASSERT_TRUE(click("Ann Lee"));
  ASSERT_TRUE(click("Bo Kim"));
  EXPECT_EQ(opened_links(), (std::vector<std::string>{"https://example.org/ann", "mailto:bo@example.org"}));

  // Links with other schemes are plain text: nothing opens.
  std::snprintf(bad.name, sizeof bad.name, "Ann Lee");
  std::snprintf(bad.url, sizeof bad.url, "javascript:alert(1)");
  RecompLauncherCModAuthorLink file = bad;
  std::snprintf(file.name, sizeof file.name, "Bo Kim");
  std::snprintf(file.url, sizeof file.url, "file:///etc/passwd");
  fake.features[0].links = {bad, file};
  fake.features[0].source_url = "javascript:void(0)";
  // The list is reached through a function and still holds the two links opened above. It is
  // emptied so that the last check speaks only about the records with refused schemes.
  opened_links().clear();
  frame();
  EXPECT_TRUE(shows("Ann Lee"));
  EXPECT_TRUE(shows("Project page"));
  // shows() finds drawn text, item() finds things that can be clicked. Text present with no item
  // of that label means the name is still readable but has become plain text.
  EXPECT_EQ(item("Ann Lee"), nullptr);
  EXPECT_EQ(item("Project page"), nullptr);
  EXPECT_TRUE(opened_links().empty());
}

TEST_F(ModsPage, links_open_only_web_and_mail_addresses) {
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"http://example.org", true},  {"https://example.org/x", true}, {"HTTPS://EXAMPLE.ORG", true},
      {"mailto:a@b.c", true},        {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
      {"", false},                   {"http:", false},                {"ftp://example.org", false},
      {" https://example.org", false}, {"httpx://a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mod_link_openable(c.url), c.opens) << c.url;
  EXPECT_FALSE(mod_link_openable(nullptr));
}

TEST_F(ModsPage, broken_packages_are_listed_with_a_counted_header) {
  RecompLauncherCModDiagnostic d{};
  std::snprintf(d.message, sizeof d.message, "manifest: missing id");
  std::snprintf(d.resource, sizeof d.resource, "/mods/broken.psxmod");
  fake.load_problems = {d};
  with_features({{"A", false}});
  frame();
  EXPECT_NE(item("1 mod package could not be loaded"), nullptr);
  EXPECT_TRUE(shows("manifest: missing id"));
  EXPECT_TRUE(shows("/mods/broken.psxmod"));
  // The same record twice: the header counts entries and does not merge equal ones. It also
  // changes wording with the number, "1 mod package" against "2 mod packages".
  fake.load_problems.push_back(d);
  frame();
  EXPECT_NE(item("2 mod packages could not be loaded"), nullptr);
  // With no entry to read the problems from, the whole section disappears, header included, even
  // though the fake still holds two of them.
  fake.absent = {"load_problem_get"};
  fake.rebuild();
  frame();
  EXPECT_FALSE(shows("could not be loaded"));
}

TEST_F(ModsPage, diagnostics_and_option_groups_show_in_the_detail) {
  FakeModFeature f{"Hud", false};
  f.status = "conflicts with Other";
  f.has_diagnostic = true;
  RecompLauncherCModDiagnostic d{};
  d.severity = 2;
  std::snprintf(d.message, sizeof d.message, "both patch the HUD");
  std::snprintf(d.resource, sizeof d.resource, "plugin:hud");
  std::snprintf(d.related_package_id, sizeof d.related_package_id, "other");
  std::snprintf(d.related_feature_id, sizeof d.related_feature_id, "hud2");
  f.diagnostics = {d};
  // The ungrouped option comes first and the "Colours" one second, so a single heading is
  // expected, between the two. The related package and feature ids of the diagnostic are joined on
  // one line as "other / hud2".
  RecompLauncherCModOption a = option("size", 0, "true"), b = option("tint", 0, "false");
  std::snprintf(b.group, sizeof b.group, "Colours");
  f.options = {{a, {}}, {b, {}}};
  with_features({f});
  frame();
  for (const char* text : {"conflicts with Other", "Validation", "both patch the HUD", "Resource: plugin:hud",
                           "Also involved: other / hud2", "Colours", "size label", "tint label"})
    EXPECT_TRUE(shows(text)) << text;
  EXPECT_FALSE(shows("Configuration"));  // options before the first group get no heading
}

// ---- Option editors ----------------------------------------------------------------------------------

TEST(ModIntegerOption, parse_clamps_and_snaps_in_range) {
  // Range 1 to 100 in steps of 5 counts from the minimum, so the storable values are 1, 6, 11 and
  // so on up to 96; 100 itself is not on the grid.
  RecompLauncherCModOption o = option("n", 2, "", 1, 100, 5);
  struct Case {
    const char* text;
    int64_t shown;
  } parses[] = {{"13", 13}, {"abc", 1}, {"", 1}, {"250", 100}, {"-7", 1}, {"12x", 1},
                {"99999999999999999999", 1}, {"  5", 5}};
  // Parsing clamps but does not snap, so 13 stays 13. Text that is not a number as a whole gives
  // the minimum: "12x" becomes 1, not 12. A number too large for 64 bits also gives the minimum 1,
  // whereas 250, which can be read, is clamped to 100.
  for (const Case& c : parses) EXPECT_EQ(mod_integer_parse(c.text, o), c.shown) << c.text;
  struct Snap {
    int64_t value, stored;
  } snaps[] = {{13, 11}, {250, 96}, {1, 1}, {100, 96}, {-5, 1}, {6, 6}};
  // Snapping clamps first and then rounds down to the grid: 13 is 12 above the minimum, two whole
  // steps fit, so 1 + 10 = 11. 250 becomes 100, which is 99 above the minimum, and 19 steps give 1
  // + 95 = 96. Rounding up there would leave the range.
  for (const Snap& s : snaps) EXPECT_EQ(mod_integer_snap(s.value, o), s.stored) << s.value;
  // A step below 2 snaps nothing.
  for (int64_t step : {0, 1, -3}) {
    o.step = step;
    EXPECT_EQ(mod_integer_snap(13, o), 13) << step;
  }
  // The minimum wins over a smaller maximum.
  RecompLauncherCModOption inverted = option("n", 2, "", 10, 5, 1);
  EXPECT_EQ(mod_integer_parse("7", inverted), 10);
  // The whole signed range with step 3: the offset from INT64_MIN is taken
  // in unsigned arithmetic.
  RecompLauncherCModOption wide = option("n", 2, "", INT64_MIN, INT64_MAX, 3);
  // INT64_MAX lies 2^64 - 1 (a multiple of 3) above the minimum, 0 lies 2^63 (3k + 2).
  EXPECT_EQ(mod_integer_snap(INT64_MAX, wide), INT64_MAX);
  EXPECT_EQ(mod_integer_snap(INT64_MIN, wide), INT64_MIN);
  EXPECT_EQ(mod_integer_snap(0, wide), -2);
  for (int64_t v : {INT64_MIN + 1, INT64_MIN + 2, INT64_MIN + 3, (int64_t)-1, (int64_t)0, (int64_t)1, INT64_MAX}) {
    const int64_t s = mod_integer_snap(v, wide);
    // The distance from INT64_MIN can exceed the signed 64-bit range, and s + 3 below can pass
    // INT64_MAX. The 128-bit type keeps the checks themselves from overflowing. Together they say
    // that the result is on the grid, not above the input and less than one step below it.
    const unsigned __int128 off = (unsigned __int128)((__int128)s - (__int128)INT64_MIN);
    EXPECT_EQ(off % 3, 0u) << v;
    EXPECT_LE(s, v) << v;
    EXPECT_GT((__int128)s + 3, (__int128)v) << v;
  }
}

TEST_F(ModsPage, the_integer_editor_keeps_typing_until_commit_and_follows_outside_changes) {
  FakeModFeature f{"Gain", false};
  // The stored 13 is off the grid of 1, 6, 11 on purpose: the field must show it unchanged,
  // because snapping belongs to the commit and not to the display.
  f.options = {{option("level", 2, "13", 1, 100, 5), {}}};
  with_features({f});
  frame();
  EXPECT_TRUE(shows("13"));
  // Type 250 and leave: stored as "96".
  ASSERT_TRUE(click_integer_field());
  key(ImGuiKey_End);
  // Four presses for two characters; Backspace at the start of the field does nothing, so the
  // surplus only makes sure that the field is empty before typing.
  for (int i = 0; i < 4; i++) key(ImGuiKey_Backspace);
  type("250");
  EXPECT_EQ(fake.count("feature_set_option"), 0);  // nothing per keystroke
  click_away();
  // Leaving the field runs the typed text through both steps: 250 is clamped to 100 and snapped to
  // 96. The provider sees just the final value.
  EXPECT_EQ(fake.count("feature_set_option Gain level 96"), 1);
  EXPECT_STREQ(fake.features[0].options[0].rec.value, "96");
  // A value changed elsewhere replaces what the field shows.
  std::snprintf(fake.features[0].options[0].rec.value, sizeof(RecompLauncherCModOption::value), "41");
  frame();
  EXPECT_TRUE(shows("41"));
  // + moves by the step and commits at once: 41 + 5 = 46, on the grid.
  ASSERT_TRUE(click("+"));
  EXPECT_EQ(fake.count("feature_set_option Gain level 46"), 1);
  // A failing set reports and the old value shows again.
  fake.fail["feature_set_option"] = 0;
  // With the provider's text empty the page uses its fixed message. The refused step would have
  // gone from 46 to 41, so seeing 46 again proves that the field returned to the provider's value.
  fake.error_text = "";
  ASSERT_TRUE(click("-"));
  EXPECT_STREQ(model.mods_status, "The mod operation failed.");
  frame();
  EXPECT_TRUE(shows("46"));
}

TEST_F(ModsPage, integer_steps_below_two_move_by_one) {
  for (int64_t step : {0, -3}) {
    FakeModFeature f{"Gain", false};
    f.options = {{option("level", 2, "10", 1, 100, step), {}}};
    with_features({f});
    // The calls of the first pass must go, because the comparison below covers the entire log.
    // Each pass also starts again from 10 through with_features(), so both steps expect the same
    // 11, 12, 11: a step of 0 must not stand still and -3 must not reverse the buttons.
    fake.calls.clear();
    frame();
    ASSERT_TRUE(click("+"));
    ASSERT_TRUE(click("+"));
    ASSERT_TRUE(click("-"));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"feature_set_option Gain level 11",
                                                    "feature_set_option Gain level 12",
                                                    "feature_set_option Gain level 11"}))
        << step;
  }
}

TEST_F(ModsPage, a_text_option_commits_once_on_losing_focus) {
  FakeModFeature f{"Name", false};
  f.options = {{option("title", 3, "old"), {}}};
  with_features({f});
  frame();
  const vor_test::HeadlessItem* field = item("##text");
  ASSERT_NE(field, nullptr);
  click_at(field->rect.GetCenter());
  key(ImGuiKey_End);
  type("er");
  // The provider's value changes while the field has focus: the typing stays.
  std::snprintf(fake.features[0].options[0].rec.value, sizeof(RecompLauncherCModOption::value), "elsewhere");
  frame();
  type("!");
  EXPECT_EQ(fake.count("feature_set_option"), 0);
  click_away();
  // Extra frames after the commit show that it is not repeated while the field is out of focus.
  // The exact log also proves that the result is "old" + "er" + "!", with nothing of "elsewhere"
  // mixed in.
  frames(2);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"feature_set_option Name title older!"}));
  // Out of focus the field follows the provider again.
  std::snprintf(fake.features[0].options[0].rec.value, sizeof(RecompLauncherCModOption::value), "newer");
  frame();
  EXPECT_TRUE(shows("newer"));
}

TEST_F(ModsPage, a_disabled_feature_option_never_commits) {
  FakeModFeature f{"Name", false};
  RecompLauncherCModOption text = option("title", 3, "old"), toggle = option("flag", 0, "false"),
                           number = option("level", 2, "10", 1, 100, 1);
  text.disabled = toggle.disabled = number.disabled = 1;
  f.options = {{text, {}}, {toggle, {}}, {number, {}}};
  with_features({f});
  frame();
  const vor_test::HeadlessItem* field = item("##text");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->disabled);
  click_at(field->rect.GetCenter());
  type("x");
  click_away();
  // The result of these clicks is ignored on purpose: a disabled item may or may not accept the
  // click, and the only thing that counts is that no value is sent for the text, the boolean or
  // the integer.
  click("flag label");
  click("+");
  EXPECT_EQ(fake.count("feature_set_option"), 0);
}

TEST_F(ModsPage, boolean_and_choice_editors_commit_their_values) {
  FakeModFeature f{"Look", false};
  RecompLauncherCModChoice crisp{}, soft{};
  std::snprintf(crisp.value, sizeof crisp.value, "crisp");
  std::snprintf(crisp.label, sizeof crisp.label, "Crisp pixels");
  std::snprintf(soft.value, sizeof soft.value, "soft");
  std::snprintf(soft.label, sizeof soft.label, "Soft glow");
  f.options = {{option("flag", 0, "false"), {}}, {option("filter", 1, "crisp"), {crisp, soft}}};
  with_features({f});
  frame();
  EXPECT_TRUE(shows("Crisp pixels"));  // the preview is the current choice's label
  ASSERT_TRUE(click("flag label"));
  EXPECT_EQ(fake.count("feature_set_option Look flag true"), 1);
  ASSERT_NE(unnamed(230), nullptr);
  // The combo has no label to search for, so it is found through unnamed(). Its entries exist as
  // items only while it is open, which is why this click must come before the one on "Soft glow".
  click_at(unnamed(230)->rect.GetCenter());
  ASSERT_TRUE(click("Soft glow"));
  // The provider receives the choice's value "soft", not the label "Soft glow" that the player
  // sees.
  EXPECT_EQ(fake.count("feature_set_option Look filter soft"), 1);
}

// ---- The ROM patch box ---------------------------------------------------------------------------------

TEST_F(ModsPage, the_rom_patch_box_toggles_browses_and_clears) {
  model.mods = nullptr;
  model.offer_rom_patch = 1;
  const char* note = "Patches apply to a copy of the game file.";
  model.rom_patch_note = note;
  frame();
  EXPECT_TRUE(shows("No patch selected"));
  EXPECT_TRUE(shows(note));
  ASSERT_NE(item("Clear"), nullptr);
  EXPECT_TRUE(item("Clear")->disabled);
  ASSERT_TRUE(click("Enable ROM patch"));
  // Ticking the box without a path is refused and explained, so the setting cannot be on while no
  // patch is chosen. Picking a file further down switches it on by itself, without a second tick.
  EXPECT_EQ(model.settings.rom_patch_enabled, 0);
  EXPECT_TRUE(shows("Select a patch file first."));
  dialogs.answer = "/patches/fix.ips";
  ASSERT_TRUE(click("Browse..."));
  ASSERT_FALSE(dialogs.asked.empty());
  EXPECT_EQ(dialogs.asked.back().title, "Select ROM patch");
  EXPECT_EQ(dialogs.asked.back().patterns, (std::vector<std::string>{"*.ips", "*.ips32", "*.bps"}));
  EXPECT_STREQ(model.settings.rom_patch, "/patches/fix.ips");
  EXPECT_EQ(model.settings.rom_patch_enabled, 1);
  EXPECT_TRUE(shows("/patches/fix.ips"));
  EXPECT_FALSE(item("Clear")->disabled);
  ASSERT_TRUE(click("Clear"));
  EXPECT_STREQ(model.settings.rom_patch, "");
  // With a provider the page goes on below the box.
  with_features({{"A", false}});
  model.mods = &fake.table;
  frame();
  EXPECT_TRUE(shows("No patch selected"));
  EXPECT_NE(item("Enable all"), nullptr);
}

// ---- Errors and install --------------------------------------------------------------------------------

TEST_F(ModsPage, failing_or_absent_actions_leave_the_provider_s_text_or_the_fixed_one) {
  struct Case {
    const char* entry;
    bool absent;  // else failing
    bool installed_view;
    const char* button;
  } cases[] = {
      {"install", false, false, "Install .psxmod"}, {"install", true, false, "Install .psxmod"},
      {"install", true, true, "Install .psxmod"},   {"enable", false, true, "Enabled"},
      {"enable", true, true, "Enabled"},            {"feature_enable", false, false, "##enabled"},
  };
  for (const Case& c : cases) {
    for (const char* text : {"provider says no", ""}) {
      // A new provider for each combination, so call counts and failures do not carry over.
      // model.mods points into it and it ends with the pass, so the pointer has to be set again
      // before the next frame, as happens on each pass and after the loop.
      FakeModProvider local;
      local.features = {{"A", false}};
      local.packages = {{package("pkg", "1.0"), {}, {}}};
      local.error_text = text;
      // The "Enabled" box of a package is drawn only while the feature operations are incomplete,
      // so these cases need one of them taken out to have a button to click.
      if (std::strcmp(c.button, "Enabled") == 0) local.absent.insert("feature_set_option");
      if (c.absent)
        local.absent.insert(c.entry);
      else
        local.fail[c.entry] = 0;
      local.rebuild();
      model.mods = &local.table;
      model.mods_installed_view = c.installed_view;
      // Emptied so that a message left by the previous pass cannot satisfy the check. The dialog
      // answer below is needed as well: with an empty answer the install would count as cancelled
      // and never reach the provider.
      model.mods_status[0] = '\0';
      dialogs.answer = "/dl/x.psxmod";
      frame();
      ASSERT_TRUE(click(c.button)) << c.entry << " " << c.button;
      EXPECT_STREQ(model.mods_status, text[0] ? text : "The mod operation failed.")
          << c.entry << (c.absent ? " absent" : " failing") << " '" << text << "'";
    }
  }
  // No error entry at all.
  fake.with_error = false;
  fake.features = {{"A", false}};
  fake.fail["feature_enable"] = 0;
  fake.rebuild();
  model.mods = &fake.table;
  model.mods_installed_view = 0;
  frame();
  ASSERT_TRUE(click("##enabled"));
  EXPECT_STREQ(model.mods_status, "The mod operation failed.");
}

TEST_F(ModsPage, install_uses_the_provider_s_extension_and_filter_label) {
  with_features({{"A", false}});
  dialogs.answer = "/dl/pack.psxmod";
  frame();
  ASSERT_TRUE(click("Install .psxmod"));
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(dialogs.asked[0].title, "Install Mod Package");
  EXPECT_EQ(dialogs.asked[0].patterns, (std::vector<std::string>{"*.psxmod"}));
  EXPECT_EQ(dialogs.asked[0].description, "Tarvel mod package (.psxmod)");
  EXPECT_EQ(fake.count("install /dl/pack.psxmod"), 1);
  EXPECT_STREQ(model.mods_status, "Package installed. Changes apply when you press PLAY.");
  // The extension drives both the button label and the pattern: ".zip" gives "Install .zip" and
  // "*.zip". rebuild() follows because these values are passed on through the provider's table.
  fake.extension = ".zip";
  fake.filter_label = "Zipped mods";
  fake.rebuild();
  dialogs.answer = "/dl/pack.zip";
  frame();
  ASSERT_TRUE(click("Install .zip"));
  EXPECT_EQ(dialogs.asked.back().patterns, (std::vector<std::string>{"*.zip"}));
  EXPECT_EQ(dialogs.asked.back().description, "Zipped mods");
  // A cancelled pick installs nothing.
  dialogs.answer.clear();
  ASSERT_TRUE(click("Install .zip"));
  // The count covers both earlier installs, the .psxmod and the .zip, so 2 means that the
  // cancelled third attempt added none.
  EXPECT_EQ(fake.count("install"), 2);
}

TEST_F(ModsPage, the_version_combo_selects_an_installed_version) {
  fake.packages = {{package("pkg", "1.10.0"), {}, {"1.9.0", "1.10.0"}}};
  with_features({{"A", false}});
  model.mods_installed_view = 1;
  frame();
  ASSERT_NE(unnamed(170), nullptr);
  // Opens the combo; "1.9.0" becomes clickable only then, as the closed combo shows the current
  // 1.10.0.
  click_at(unnamed(170)->rect.GetCenter());
  ASSERT_TRUE(click("1.9.0"));
  EXPECT_EQ(fake.count("select pkg 1.9.0"), 1);
  frame();
  EXPECT_TRUE(shows("1.9.0"));
  // A single version: no combo.
  fake.packages[0].versions = {"1.9.0"};
  frame();
  EXPECT_EQ(unnamed(170), nullptr);
}

// ---- Hostile records -----------------------------------------------------------------------------------

TEST_F(ModsPage, hostile_records_draw_without_reading_past_their_fields) {
  // A provider that fills every byte of every record with 'A' (counts are
  // kept small so that a frame stays short).
  RecompLauncherCModProvider hostile{};
  // Lambdas without captures convert to plain function pointers, which the table needs. Entries
  // not assigned here stay null from the zeroed table, so the page must also cope with operations
  // that are missing.
  hostile.feature_count = [](void*) { return 2; };
  hostile.feature_get = [](void*, int, RecompLauncherCModFeature* out) {
    // Filling the record leaves no terminator in its text fields, so reading one as an ordinary C
    // string would run on into the neighbouring fields or past the record. The counts have to be
    // replaced afterwards: four bytes of 'A' read as an integer are 0x41414141, over a thousand
    // million options.
    std::memset(out, 'A', sizeof *out);
    out->option_count = 3;
    return 1;
  };
  hostile.feature_option_get = [](void*, const char*, const char*, int i, RecompLauncherCModOption* out) {
    std::memset(out, 'A', sizeof *out);
    // The index doubles as the kind, so the three options go through the boolean, the choice and
    // the integer editor in turn, each with an unterminated value that is neither a boolean word
    // nor a number.
    out->kind = (uint32_t)i;
    out->choice_count = 2;
    return 1;
  };
  hostile.feature_choice_get = [](void*, const char*, const char*, const char*, int, RecompLauncherCModChoice* out) {
    std::memset(out, 'A', sizeof *out);
    return 1;
  };
  hostile.feature_enable = [](void*, const char*, const char*, int) { return 1; };
  hostile.feature_set_option = [](void*, const char*, const char*, const char*, const char*) { return 1; };
  hostile.diagnostic_count = [](void*, const char*, const char*) { return 2; };
  hostile.diagnostic_get = [](void*, const char*, const char*, int, RecompLauncherCModDiagnostic* out) {
    std::memset(out, 'A', sizeof *out);
    return 1;
  };
  hostile.feature_resource_count = [](void*, const char*, const char*) { return 2; };
  hostile.feature_resource_get = [](void*, const char*, const char*, int, RecompLauncherCModResource* out) {
    std::memset(out, 'A', sizeof *out);
    return 1;
  };
  hostile.feature_resource_set_path = [](void*, const char*, const char*, const char*, const char*) { return 1; };
  hostile.package_count = [](void*) { return 2; };
  hostile.package_get = [](void*, int, RecompLauncherCModPackage* out) {
    std::memset(out, 'A', sizeof *out);
    out->option_count = 2;
    return 1;
  };
  hostile.option_get = [](void*, const char*, int, RecompLauncherCModOption* out) {
    std::memset(out, 'A', sizeof *out);
    // Kind 2 sends the unterminated text through the integer parser, with min, max and step also
    // made of 'A' bytes.
    out->kind = 2;
    return 1;
  };
  hostile.error = [](void*) -> const char* { return ""; };
  model.mods = &hostile;
  frames(3);
  EXPECT_TRUE(shows("AAAA"));
  model.mods_installed_view = 1;
  frames(3);
  EXPECT_TRUE(shows("AAAA"));
  EXPECT_TRUE(opened_links().empty());
}

TEST_F(ModsPage, ten_thousand_features_and_a_value_of_127_digits) {
  std::vector<FakeModFeature> many;
  // Names run from F9999 down to F0, opposite to the sorted order, so the list really has to be
  // reordered. Features with an even index start enabled, which leaves exactly 5000 to switch;
  // that is the number of calls expected at the end.
  for (int i = 0; i < 10000; i++) many.push_back({"F" + std::to_string(9999 - i), i % 2 == 0});
  // Index 0 is the selected feature, so these options are drawn in the detail pane. The 127 digits
  // plus the terminator take 128 bytes. As an integer the nines are far beyond 64 bits, while the
  // text option must show its sevens uncut.
  many[0].options = {{option("level", 2, std::string(127, '9').c_str(), 1, 100, 5), {}},
                     {option("title", 3, std::string(127, '7').c_str()), {}}};
  with_features(many);
  frames(2);
  EXPECT_TRUE(shows("F0"));
  EXPECT_TRUE(shows(std::string(127, '7').c_str()));  // the whole text value
  set_all_mod_features(&model, true);
  EXPECT_STREQ(model.mods_status, "All mod features enabled. Changes apply on PLAY.");
  EXPECT_EQ(fake.count("feature_enable"), 5000);
}

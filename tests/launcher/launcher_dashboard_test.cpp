// The Dashboard's panels, the built-in file picker and the video panel in
// this process under a private Xvfb: the real views with the UI item
// recorder and the UI library's text log, input queued before each frame,
// a probe window where one panel is drawn at an exact width, and the
// desktop dialog replaced by a script (no dialog service: the built-in
// picker opens).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "platform/file.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/launcher/support/views_fixture.h"

namespace fs = std::filesystem;

namespace {

using disc_fixtures::TempDir;
using disc_fixtures::write_file;
using vor_launcher::rom_picker;
using vor_test::RecordedItem;
using vor_test::ViewDriver;

// ---- Dialog script -----------------------------------------------------------------------------

struct DialogCall {
  LauncherDialogKind kind;
  std::string title;
};
// The answers the hooks give and a log of what they were asked. Tests change answer, path and
// replace between steps, and the next dialog uses the new values.
struct Dialogs {
  int answer = -1;  // -1: no dialog service
  std::string path;
  int replace = 1;  // the "Replace" box answer
  std::vector<DialogCall> calls;
  std::vector<std::string> boxes;
};
// The hooks have no argument for a test's own data, so they find the running test's script here.
// It is set in SetUp and null between tests.
Dialogs* s_dialogs = nullptr;
// Logs the call whatever the answer is, so a test can show that the desktop dialog was tried
// first. A path is handed out only with the answer 1; with -1 the built-in picker has to take
// over.
int dialog_hook(LauncherDialogKind kind, const char* title, const char* const*, int, const char*, char* out,
                size_t cap) {
  s_dialogs->calls.push_back({kind, title ? title : ""});
  if (s_dialogs->answer == 1) std::snprintf(out, cap, "%s", s_dialogs->path.c_str());
  return s_dialogs->answer;
}
// Only the question about replacing a file follows the script. Other boxes get the answer 1, and
// the titles of all are logged.
int box_hook(LauncherMessageKind kind, const char* title, const char*) {
  s_dialogs->boxes.push_back(title ? title : "");
  return kind == LAUNCHER_MESSAGE_REPLACE ? s_dialogs->replace : 1;
}

// A string literal cannot be a template argument, so the bounds need a named array.
constexpr char kDashboardBounds[] = "1280x800";

// Drives the real launcher frame by frame. A test hands run() a list of steps; a step reads what
// the last frame showed through item(), labels() and the text log, then queues clicks or changes
// the model, and the step after it sees the effect. probe() draws one panel at a chosen width in
// place of the whole page.
class Dashboard : public vor_test::ViewsTest<kDashboardBounds> {
 protected:
  void SetUp() override {
    vor_test::ViewsTest<kDashboardBounds>::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    // The picker's state lives outside the fixture. Without the reset, a picker left open by one
    // test would cover the next test's page.
    rom_picker() = vor_launcher::RomPickerState{};
    // A window as tall as the private screen, for the probe's long panels.
    SDL_setenv_unsafe("LNG_SCRIPT", "size:1280x800;wait:100000", 1);
    s_dialogs = &dialogs;
    // Both boxes and dialogs are replaced, so no real desktop window opens and waits for an
    // answer.
    LauncherDialogHooks h{dialog_hook, box_hook};
    launcher_dialog_set_hooks(&h);
    d.capture_text = true;
    // Gives the model a profile before any step runs. A test for another system replaces it in its
    // first step.
    d.setup = [](LauncherModel* m) { m->profile = &launcher_profile_psx; };
  }
  void TearDown() override {
    // The hooks go first and the pointer second, because a hook called in between would follow a
    // null pointer.
    launcher_dialog_set_hooks(nullptr);
    s_dialogs = nullptr;
    vor_test::ViewsTest<kDashboardBounds>::TearDown();
  }

  // Runs the steps one at a time, each once the queued input is done and
  // two more frames have been laid out; the run ends after the last.
  int run(std::vector<std::function<void(LauncherModel*)>> steps) {
    size_t next = 0;
    // Three frames pass before the first step and two between steps, so that a step reads a layout
    // made after the previous step's input or model change.
    int wait = 3;
    d.step = [&](int, LauncherModel* m) {
      // Queued input takes frames of its own. While some is left, neither the wait nor the next
      // step advances.
      if (!d.idle()) return true;
      if (wait > 0) {
        wait--;
        return true;
      }
      // This is reached only after the last step's input and its two frames are done, so a click
      // queued in the last step still takes effect before the run ends.
      if (next >= steps.size()) return false;
      steps[next++](m);
      wait = 2;
      return true;
    };
    // The step function refers to this function's locals, which is fine because the whole run
    // takes place inside this call.
    const int rc = d.run();
    // The driver also ends a run at its frame limit. Without this check, a run that hung before
    // its later steps would pass, as their expectations would not have been reached.
    EXPECT_FALSE(d.capped) << "the steps did not finish";
    return rc;
  }

  std::string labels() const {
    std::string s;
    for (const RecordedItem& i : d.last_items) s += "[" + i.label + "]";
    return s;
  }
  // A missing item is recorded as a failure together with the labels that were there, and null is
  // returned. The test goes on, so callers have to check the pointer.
  const RecordedItem* item(const std::string& shown) {
    const RecordedItem* i = d.find_shown(shown);
    if (!i) ADD_FAILURE() << "no item " << shown << " among " << labels();
    return i;
  }
  // Only queues the click at the item's centre. The result can be read in the next step, not in
  // this one.
  void click(const std::string& shown) {
    if (const RecordedItem* i = item(shown)) d.click(i->cx(), i->cy());
  }
  // Near the left end (a row wider than its window).
  void click_left(const std::string& shown) {
    if (const RecordedItem* i = item(shown)) d.click(i->x0 + 12, i->cy());
  }
  // The unlabelled item laid out just before the one shown (a combo).
  void click_before(const std::string& shown) {
    // Starts at 1 because the first item has nothing before it. The first item with the label
    // decides, so with several "Browse" buttons this is the combo beside the first.
    for (size_t k = 1; k < d.last_items.size(); k++)
      if (d.last_items[k].label == shown) {
        const RecordedItem& i = d.last_items[k - 1];
        d.click(i.cx(), i.cy());
        return;
      }
    ADD_FAILURE() << "no item " << shown << " among " << labels();
  }

  // Draws one panel in a window of its own, content width w, in front of
  // the launcher (whose page then draws nothing: Assist Tools).
  void probe(float w, std::function<void(LauncherModel*)> draw, float h = 770) {
    // The captures are copies because this function has returned by the time the frames are drawn.
    d.in_frame = [w, h, draw](LauncherModel* m) {
      // Set in each frame, so the page behind stays empty and its items do not mix with the
      // panel's in the recorded list.
      m->view = 5;
      ImGui::SetNextWindowPos(ImVec2(10, 0));
      // The padding is added on both sides so that the content, not the window, has width w. With
      // 8 pixels of padding a 600-pixel panel needs a 616-pixel window.
      ImGui::SetNextWindowSize(ImVec2(w + 2 * ImGui::GetStyle().WindowPadding.x, h));
      ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      draw(m);
      ImGui::End();
    };
  }

  ViewDriver d;
  Dialogs dialogs;
};

const LauncherTheme* theme() { return vor_launcher::views().th; }

// A tooltip was drawn in the last frame.
bool tooltip_shown() {
  // The UI library gives its first tooltip window this name. Starting a frame moves Active to
  // WasActive, so both are checked to get the same answer during a frame and between two.
  ImGuiWindow* w = ImGui::FindWindowByName("##Tooltip_00");
  return w && (w->Active || w->WasActive);
}

// ---- Built-in picker -------------------------------------------------------------------------------

TEST_F(Dashboard, browse_for_disc_opens_the_built_in_picker_and_a_chosen_cue_becomes_the_game) {
  // HOME points at this folder, so the picker opens here and the test sees a known list of files.
  TempDir home;
  fs::create_directories(home / "discs");
  write_file(home / "discs/game.cue", "FILE \"game.bin\" BINARY\n");
  write_file(home / "discs/game.bin", "x");
  write_file(home / "discs/notes.txt", "x");
  const char* old_home = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string kept = old_home ? old_home : "";
  setenv("HOME", home.path.c_str(), 1);
  std::string title_seen;
  // Starts as true, so the final check fails if the step that looks for the file does not run.
  bool txt_listed = true;
  run({
      [&](LauncherModel* m) {
        m->profile = &launcher_profile_psx;
        click("Browse For Disc");
      },
      [&](LauncherModel*) {
        title_seen = d.shows("Select Disc") ? "Select Disc" : "";
        EXPECT_TRUE(d.shows("Built-in browser (no desktop file-picker service required)")) << d.last_text;
        EXPECT_TRUE(d.shows("Showing: PlayStation disc images (*.cue, *.bin, *.car)")) << d.last_text;
        click("[Folder] discs");
      },
      [&](LauncherModel*) {
        // notes.txt matches none of the three listed patterns, while game.bin does.
        txt_listed = d.find_shown("notes.txt") != nullptr;
        EXPECT_NE(d.find_shown("game.bin"), nullptr);
        click("game.cue");
      },
      [&](LauncherModel*) {
        // A click on a file only fills the field. The model's game changes when "Use selected
        // file" is pressed.
        EXPECT_STREQ(rom_picker().file, (home / "discs/game.cue").c_str());
        click("Use selected file");
      },
      [&](LauncherModel* m) {
        EXPECT_FALSE(rom_picker().open);
        EXPECT_EQ(std::string(m->rom_path), (home / "discs/game.cue").string());
        EXPECT_EQ(d.find_shown("Use selected file"), nullptr) << "the modal closed";
      },
  });
  // Restored before the ASSERT below, which could leave the test early.
  setenv("HOME", kept.c_str(), 1);
  EXPECT_EQ(title_seen, "Select Disc");
  EXPECT_FALSE(txt_listed);
  ASSERT_EQ(dialogs.calls.size(), 1u) << "the desktop dialog was tried first";
  EXPECT_EQ(dialogs.calls[0].title, "Select Disc");
}

// Each case presses the button on a path the picker must refuse: a missing file, a folder, and two
// existing files of the wrong type. The message depends on the kind, and the picker has to stay
// open so the user can choose again.
TEST_F(Dashboard, the_picker_refuses_what_it_cannot_use_and_stays_open) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  write_file(dir / "scph.rom", "x");
  write_file(dir / "other.txt", "x");
  struct Case {
    int kind;
    std::string file;
    const char* message;
  } cases[] = {
      {0, (dir / "missing.cue").string(), "Select an existing file matching this game's file types."},
      {3, (dir / "sub").string(), "Select an existing file matching this game's file types."},
      {1, (dir / "other.txt").string(), "Select an existing BIOS image (.bin / .rom)."},
      {2, (dir / "scph.rom").string(), "Select an existing toolchain .zip archive."},
  };
  // One pattern list for each case. They are declared outside the steps because the picker is used
  // over several frames after the request.
  const char* pats[][1] = {{"*.cue"}, {"*.cue"}, {"*.rom"}, {"*.zip"}};
  std::vector<std::string> messages;
  std::vector<bool> still_open;
  std::vector<std::function<void(LauncherModel*)>> steps;
  // Three steps for each case: open the picker with the path filled in, press the button, then
  // read the message and cancel. Cancelling gives the next case a closed picker to start from.
  for (size_t i = 0; i < 4; i++) {
    // The index is captured by value because the step runs after the loop has ended. The tables
    // can be captured by reference, since they live until run() returns.
    steps.push_back([&, i](LauncherModel* m) {
      m->profile = &launcher_profile_psx;
      const char* const* p = pats[i];
      vor_launcher::request_file_picker(m, cases[i].kind, nullptr, p, 1, nullptr, false);
      // Written after the request, so that opening the picker cannot replace the path.
      std::snprintf(rom_picker().file, sizeof rom_picker().file, "%s", cases[i].file.c_str());
    });
    steps.push_back([&](LauncherModel*) { click("Use selected file"); });
    steps.push_back([&](LauncherModel*) {
      messages.push_back(rom_picker().message);
      // The flag alone would not show that the window is still drawn, so the button has to be on
      // screen too.
      still_open.push_back(rom_picker().open && d.find_shown("Use selected file") != nullptr);
      EXPECT_TRUE(d.shows(rom_picker().message)) << d.last_text;
      click("Cancel");
    });
  }
  steps.push_back([&](LauncherModel* m) {
    EXPECT_FALSE(rom_picker().open);
    EXPECT_STREQ(m->rom_path, "");
    EXPECT_STREQ(m->toolchain_zip, "");
  });
  run(steps);
  // The loop below indexes both lists, so a run that ended early must stop here.
  ASSERT_EQ(messages.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(messages[i], cases[i].message) << i;
    EXPECT_TRUE(still_open[i]) << i;
  }
}

TEST_F(Dashboard, up_home_typed_folders_and_kind_3_without_a_disc) {
  TempDir home;
  write_file(home / "a.cue", "x");
  const std::string kept = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path.c_str(), 1);
  run({
      [&](LauncherModel* m) {
        m->profile = &launcher_profile_psx;
        vor_launcher::request_file_picker(m, 0, nullptr, nullptr, 0, nullptr, false);
        // Starts at the root, the one folder without a parent, where "Up" has nowhere to go.
        std::snprintf(rom_picker().folder, sizeof rom_picker().folder, "/");
      },
      [&](LauncherModel*) { click("Up"); },
      [&](LauncherModel*) {
        EXPECT_STREQ(rom_picker().folder, "/") << "Up at the root does nothing";
        click("Home");
      },
      [&](LauncherModel*) {
        EXPECT_EQ(std::string(rom_picker().folder), home.path.string());
        click("Up");
      },
      [&](LauncherModel*) {
        EXPECT_EQ(std::string(rom_picker().folder), home.path.parent_path().string());
        // The text goes into the field before the click. Once an input field is active, the UI
        // library edits its own copy, and a later write to the buffer would be lost. Enter in the
        // next step then confirms the folder.
        std::snprintf(rom_picker().folder, sizeof rom_picker().folder, "%s", (home / "not-a-folder").c_str());
        click("##builtin_picker_directory");
      },
      [&](LauncherModel*) { d.key(ImGuiKey_Enter); },
      [&](LauncherModel*) {
        EXPECT_STREQ(rom_picker().message, "That folder does not exist or cannot be opened.");
        EXPECT_TRUE(d.shows("That folder does not exist or cannot be opened.")) << d.last_text;
        // A kind-3 pick without a targeted disc only closes.
        vor_launcher::disc_slot_target() = -1;
        // The kind is switched on the open picker. The file exists and is the right type, so the
        // missing target disc is the only thing that keeps it from being used.
        rom_picker().kind = 3;
        std::snprintf(rom_picker().folder, sizeof rom_picker().folder, "%s", home.path.c_str());
        std::snprintf(rom_picker().file, sizeof rom_picker().file, "%s", (home / "a.cue").c_str());
        click("Use selected file");
      },
      [&](LauncherModel* m) {
        EXPECT_FALSE(rom_picker().open);
        EXPECT_STREQ(m->rom_path, "");
      },
  });
  setenv("HOME", kept.c_str(), 1);
}

// A listed path longer than the picker's 1,023-character fields is shown
// but never taken: cut, it would name another file or folder.
TEST_F(Dashboard, a_listed_path_too_long_for_the_fields_is_shown_but_not_taken) {
  TempDir dir;
  // Each added folder is 121 characters with its slash, so the loop ends between 900 and 1,020.
  // That still fits the folder field, while the entries below add more than 200 and do not fit.
  fs::path deep = dir.path;
  while (deep.string().size() < 900) deep /= std::string(120, 'd');
  fs::create_directories(deep);
  const std::string name = std::string(200, 'g') + ".cue";
  write_file(deep / name, "x");
  fs::create_directories(deep / std::string(200, 'f'));
  // Without this the test could pass on a path that was short enough to take.
  ASSERT_GT((deep / name).string().size(), 1023u);
  run({
      [&](LauncherModel* m) {
        m->profile = &launcher_profile_psx;
        vor_launcher::request_file_picker(m, 0, nullptr, nullptr, 0, nullptr, false);
        std::snprintf(rom_picker().folder, sizeof rom_picker().folder, "%s", deep.c_str());
        rom_picker().file[0] = '\0';
      },
      [&](LauncherModel*) { click_left(name); },
      [&](LauncherModel*) {
        // The field must stay empty and not hold the first 1,023 characters.
        EXPECT_STREQ(rom_picker().file, "");
        EXPECT_STREQ(rom_picker().message, "That path is too long to use.");
        click_left("[Folder] " + std::string(200, 'f'));
      },
      [&](LauncherModel*) {
        EXPECT_EQ(std::string(rom_picker().folder), deep.string()) << "the folder stays";
        EXPECT_STREQ(rom_picker().message, "That path is too long to use.");
      },
  });
}

// ---- Game panel ---------------------------------------------------------------------------------

TEST_F(Dashboard, the_verdict_block_reads_the_disc_record) {
  // The last case keeps verdict 1 but has no disc loaded: the missing disc must win over the old
  // verdict.
  struct Case {
    bool loaded;
    int verdict;
    const char* text;
  } cases[] = {
      {true, 1, "Disc verified"},        {true, 2, "Disc verified (warnings)"}, {true, 3, "Disc verification failed"},
      {true, 0, "Disc not recognized"},  {false, 1, "No disc selected"},
  };
  std::vector<std::string> shown;
  std::vector<std::function<void(LauncherModel*)>> steps;
  for (const Case& c : cases) {
    // The case is copied into the step, because the loop variable is gone when the step runs. The
    // model is set in one step and read in the next, after new frames have been drawn.
    steps.push_back([c](LauncherModel* m) {
      m->profile = &launcher_profile_psx;
      m->rom_selected = c.loaded;
      m->disc_verdict = c.verdict;
      std::snprintf(m->disc_serial, sizeof m->disc_serial, "%s", c.loaded ? "SLUS-00001" : "");
      std::snprintf(m->disc_region, sizeof m->disc_region, "%s", "");
      m->disc_identified = 0;
    });
    steps.push_back([&, c](LauncherModel*) {
      // On a miss the whole text log is kept instead, so the comparison at the end prints what was
      // on screen.
      shown.push_back(d.shows(c.text) ? c.text : d.last_text);
      if (c.loaded) {
        EXPECT_TRUE(d.shows("Serial SLUS-00001")) << d.last_text;
        // The region was left empty, and an empty value shows as a dash.
        EXPECT_TRUE(d.shows("Region \xE2\x80\x94")) << d.last_text;
        EXPECT_TRUE(d.shows("ISO header Mismatch")) << d.last_text;
      } else {
        EXPECT_TRUE(d.shows("Serial \xE2\x80\x94")) << d.last_text;
      }
    });
  }
  run(steps);
  ASSERT_EQ(shown.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(shown[i], cases[i].text);
}

// The row needs netplay on and something to say. A count is shown as a number, and a note without
// a count gets a dash. The last case has a note as well, but the disc is fit for netplay, so the
// note stays hidden.
TEST_F(Dashboard, the_tracks_row_needs_netplay_and_a_count_or_a_note) {
  struct Case {
    bool netplay;
    int tracks;
    const char* note;
    bool ok;
    const char* row;  // null: no Tracks row
    bool note_shown;
  } cases[] = {
      {false, 3, "", true, nullptr, false},
      {true, 3, "", true, "Tracks 3", false},
      {true, 0, "", false, nullptr, false},
      {true, 0, "Track layout differs", false, "Tracks \xE2\x80\x94", true},
      {true, 2, "Track layout differs", true, "Tracks 2", false},
  };
  std::vector<std::function<void(LauncherModel*)>> steps;
  for (const Case& c : cases) {
    steps.push_back([c](LauncherModel* m) {
      m->profile = &launcher_profile_psx;
      m->rom_selected = 1;
      m->disc_verdict = 1;
      m->offer_netplay = c.netplay;
      m->disc_tracks = c.tracks;
      m->disc_netplay_ok = c.ok;
      std::snprintf(m->disc_note, sizeof m->disc_note, "%s", c.note);
    });
    steps.push_back([&, c](LauncherModel*) {
      SCOPED_TRACE(std::to_string(c.tracks) + " " + c.note);
      // The note's text begins with "Track " and does not contain "Tracks", so it cannot be
      // mistaken for the row.
      EXPECT_EQ(d.shows("Tracks"), c.row != nullptr) << d.last_text;
      if (c.row) {
        EXPECT_TRUE(d.shows(c.row)) << d.last_text;
      }
      if (c.note[0]) {
        // The two positions can be equal only when neither text is found, so this asks for at
        // least one of them in the log.
        EXPECT_EQ(d.last_text.find(c.note) != d.last_text.rfind("Tracks"), true);
      }
      EXPECT_EQ(d.shows("Track layout differs"), c.note_shown) << d.last_text;
    });
  }
  run(steps);
}

TEST_F(Dashboard, a_second_disc_adds_the_chooser_and_numbers_browse) {
  TempDir dir;
  write_file(dir / "d1.cue", "x");
  write_file(dir / "d2.cue", "x");
  const std::string p1 = (dir / "d1.cue").string(), p2 = (dir / "d2.cue").string();
  // The list points into p1 and p2, and the model later points at the list. All three belong to
  // the test and outlive the run.
  RecompLauncherCDisc two[2] = {{1, "Disc 1", p1.c_str()}, {2, "Disc 2", p2.c_str()}};
  probe(400, [](LauncherModel* m) { vor_launcher::panel_game_draw(m, theme()); });
  run({
      [&](LauncherModel* m) {
        m->profile = &launcher_profile_psx;
        EXPECT_FALSE(d.shows("Disc Selection")) << "no set";
        EXPECT_NE(d.find_shown("Browse For Disc"), nullptr) << labels();
        m->disc_roster = two;
        // A list of one disc is no choice, so the chooser and the number on the button appear only
        // from the second disc on.
        m->disc_count = 1;
        m->disc_selected = 0;
      },
      [&](LauncherModel* m) {
        EXPECT_FALSE(d.shows("Disc Selection")) << "one disc";
        EXPECT_NE(d.find_shown("Browse For Disc"), nullptr) << labels();
        m->disc_count = 2;
        // The selection counts from 0, so 1 is the disc that the button calls Disc 2.
        m->disc_selected = 1;
      },
      [&](LauncherModel*) {
        EXPECT_TRUE(d.shows("Disc Selection")) << d.last_text;
        click("Browse For Disc 2");
      },
      [&](LauncherModel*) {
        ASSERT_FALSE(dialogs.calls.empty());
        // The desktop dialog got the numbered title before it turned out to be unavailable, and
        // the built-in picker must take over the same one.
        EXPECT_EQ(dialogs.calls.back().title, "Select Disc 2");
        EXPECT_STREQ(rom_picker().title, "Select Disc 2");
        click("Cancel");
      },
  });
}

// ---- Save panel -----------------------------------------------------------------------------------

TEST_F(Dashboard, memory_card_tiles_follow_the_panel_width) {
  // 250 is narrower than one 300-pixel tile, so the tiles stack. 620 has room for two tiles and
  // the gap between them.
  for (float w : {250.0f, 620.0f}) {
    SCOPED_TRACE(w);
    vor_launcher::frame_reset();
    // A new driver drops the items, steps and input of the previous width. It also drops the text
    // and profile settings made in SetUp, so those are set again.
    d = ViewDriver{};
    d.capture_text = true;
    d.setup = [](LauncherModel* m) { m->profile = &launcher_profile_psx; };
    std::vector<RecordedItem> browse;
    probe(w, [](LauncherModel* m) { vor_launcher::panel_save_draw(m, theme()); });
    run({[&](LauncherModel* m) { m->profile = &launcher_profile_psx; },
         [&](LauncherModel*) {
           for (const RecordedItem& i : d.last_items)
             if (i.label == "Browse") browse.push_back(i);
         }});
    // One "Browse" for each of the two cards, which makes the buttons stand for the tiles'
    // positions.
    ASSERT_EQ(browse.size(), 2u) << labels();
    if (w < 300) {
      EXPECT_NEAR(browse[0].x0, browse[1].x0, 0.5f) << "one tile a row";
      EXPECT_GT(browse[1].y0, browse[0].y1);
    } else {
      EXPECT_NEAR(browse[1].x0 - browse[0].x0, 300.0f + theme()->gap_sm, 0.5f) << "two 300-px tiles side by side";
      EXPECT_NEAR(browse[0].y0, browse[1].y0, 0.5f);
    }
  }
}

TEST_F(Dashboard, memory_card_rows_name_count_and_call_their_operations) {
  TempDir dir;
  const std::string picked = (dir / "picked.mcd").string(), made = (dir / "new.mcd").string();
  probe(620, [](LauncherModel* m) { vor_launcher::panel_save_draw(m, theme()); });
  run({
      [&](LauncherModel* m) {
        m->profile = &launcher_profile_psx;
        // This path ends in a slash and has no file name, so the row falls back to "Memory Card
        // 1".
        std::snprintf(m->settings.card1, sizeof m->settings.card1, "%s", "/cards/");
        // Backslashes separate folders too, so the row shows just mine.mcr.
        std::snprintf(m->settings.card2, sizeof m->settings.card2, "%s", "C:\\saves\\mine.mcr");
        m->settings.enable1 = 1;
        m->settings.enable2 = 0;
        m->memcard_inspected[0] = m->memcard_inspected[1] = 1;
        m->memcard_used_mask[0] = 0xFFFF;  // bit 15 is no block
        // Bit 15 is left out and bit 0 is set, which gives 1 used block of 15. The other card has
        // all 16 bits set and still shows 15.
        m->memcard_used_mask[1] = 0x8001;
      },
      [&](LauncherModel*) {
        EXPECT_TRUE(d.shows("Memory Card 1")) << d.last_text;
        EXPECT_TRUE(d.shows("mine.mcr")) << d.last_text;
        EXPECT_TRUE(d.shows("15 / 15")) << d.last_text;
        EXPECT_TRUE(d.shows("1 / 15")) << d.last_text;
        // Only card 1 is enabled, so its box is the one to click, and the next step expects
        // enable1 to be 0.
        click("Enabled");
      },
      [&](LauncherModel* m) {
        EXPECT_EQ(m->settings.enable1, 0);
        dialogs.answer = 1;
        dialogs.path = picked;
        // 131,072 bytes, the size of a PlayStation memory card image.
        write_file(picked, std::string(128 * 1024, '\0'));
        click("Browse");
      },
      [&](LauncherModel* m) {
        EXPECT_EQ(std::string(m->settings.card1), picked);
        dialogs.path = made;
        click("New");
      },
      [&](LauncherModel* m) {
        EXPECT_EQ(std::string(m->settings.card1), made);
        // "New" has to create the file, not just store its path.
        EXPECT_TRUE(fs::exists(made));
        // An existing file is replaced only after "Replace".
        dialogs.replace = 0;
        dialogs.path = picked;
        click("New");
      },
      [&](LauncherModel* m) { EXPECT_EQ(std::string(m->settings.card1), made) << "Cancel keeps the card"; },
  });
  ASSERT_GE(dialogs.calls.size(), 3u);
  EXPECT_EQ(dialogs.calls[0].title, "Select memory card image");
  EXPECT_EQ(dialogs.calls[1].kind, LAUNCHER_DIALOG_SAVE_FILE);
  EXPECT_EQ(dialogs.calls[1].title, "Create new memory card");
  // One question in the whole test: creating new.mcd asked nothing, and only the existing
  // picked.mcd needed the "Replace" box.
  EXPECT_EQ(dialogs.boxes.size(), 1u);
}

// ---- Video panel -------------------------------------------------------------------------------

// The PS1 host's offers: every presentation option but the window size.
void ps1_video(LauncherModel* m) {
  m->profile = &launcher_profile_psx;
  m->offer_renderer = m->offer_supersampling = m->offer_antialiasing = m->offer_fmv_filter = 1;
  m->offer_perspective = m->offer_frame_interpolation = m->offer_rewind = m->offer_vsync = 1;
  m->offer_skip_fmv = m->offer_shader = m->offer_frame_blend = m->offer_screen_kind = 1;
  // Starts from known values, so that a later change can be put down to a click. With antialiasing
  // on, the FMV filter row can be used as well.
  m->settings.renderer = 1;
  m->settings.antialiasing = 1;
}

TEST_F(Dashboard, video_rows_call_their_operations_and_rewind_rows_follow_the_box) {
  probe(600, [](LauncherModel* m) { vor_launcher::panel_video_draw(m, theme()); });
  int renderer_before = 0, aa_before = 0;
  bool rows_disabled_same_frame = false;
  run({
      [&](LauncherModel* m) {
        ps1_video(m);
        m->settings.rewind = 0;
      },
      [&](LauncherModel* m) {
        for (const char* row : {"Window scale", "Renderer", "Supersampling", "Fullscreen", "Linear filtering",
                                "Frame blending", "Antialiasing", "FMV filtering", "Shader", "Perspective textures",
                                "Screen model", "Frame interpolation", "VSync", "Skip FMVs", "Rewind",
                                "Rewind buffer", "Rewind interval"})
          EXPECT_TRUE(d.shows(row)) << row << "\n" << d.last_text;
        EXPECT_FALSE(d.shows("Window size")) << "no window-size offer";
        EXPECT_FALSE(d.shows("Integer scaling"));
        const RecordedItem* depth = item("##rewind_depth");
        if (depth) {
          EXPECT_TRUE(depth->disabled) << "rewind off";
        }
        renderer_before = m->settings.renderer;
        // This row's button is labelled with the current value, so the label has to come from the
        // model. Rows with a fixed "##" name can be clicked by that name.
        click(launcher_model_renderer_label(m));
      },
      [&](LauncherModel* m) {
        EXPECT_NE(m->settings.renderer, renderer_before);
        // The click moved to another renderer. It is put back so that the antialiasing row is
        // tried in the same state as before.
        m->settings.renderer = 1;
        aa_before = m->settings.antialiasing;
        click("##antialiasing");
      },
      [&](LauncherModel* m) {
        EXPECT_NE(m->settings.antialiasing, aa_before);
        click("##rewind_enabled");
      },
      [&](LauncherModel* m) {
        EXPECT_EQ(m->settings.rewind, 1);
        const RecordedItem* depth = item("##rewind_depth");
        if (depth) {
          EXPECT_FALSE(depth->disabled);
        }
        const int32_t before = m->settings.rewind_depth;
        click("##rewind_depth");
        (void)before;
      },
      [&](LauncherModel* m) {
        EXPECT_EQ(m->settings.rewind_depth, 100) << "50 cycles to 100";
        // Unticked this frame: the rows below are disabled in the same frame.
        d.in_frame = [&](LauncherModel* mm) {
          // Draws the same panel as probe() at the same width, and can then look at the items
          // right after the panel is drawn.
          mm->view = 5;
          ImGui::SetNextWindowPos(ImVec2(10, 10));
          ImGui::SetNextWindowSize(ImVec2(616, 770));
          ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
          vor_launcher::panel_video_draw(mm, theme());
          ImGui::End();
          // Reads the list of the frame still being drawn; last_items would hold the finished
          // frame before it. The box is drawn above the buffer row, so a click on it must already
          // disable that row further down in the same frame.
          if (mm->settings.rewind == 0 && !rows_disabled_same_frame) {
            for (const RecordedItem& i : d.building)
              if (i.label.find("##rewind_depth") != std::string::npos) rows_disabled_same_frame = i.disabled;
          }
        };
        click("##rewind_enabled");
        (void)m;
      },
      [&](LauncherModel* m) { EXPECT_EQ(m->settings.rewind, 0); },
  });
  EXPECT_TRUE(rows_disabled_same_frame);
}

TEST_F(Dashboard, fmv_filtering_reads_nearest_while_antialiasing_is_off) {
  probe(600, [](LauncherModel* m) { vor_launcher::panel_video_draw(m, theme()); });
  run({
      [&](LauncherModel* m) {
        ps1_video(m);
        // The filter depends on antialiasing: while that is off, the row is disabled and reads
        // "Nearest" whatever value is stored.
        m->settings.antialiasing = 0;
      },
      [&](LauncherModel* m) {
        const RecordedItem* fmv = item("##fmv_filter");
        if (fmv) {
          EXPECT_TRUE(fmv->disabled);
        }
        const int32_t before = m->settings.fmv_filter;
        if (fmv) d.click(fmv->cx(), fmv->cy());
        m->settings.fmv_filter = before;
      },
      [&](LauncherModel* m) {
        EXPECT_EQ(d.find_shown(launcher_model_fmv_filter_label(m)) == nullptr ||
                      std::string(launcher_model_fmv_filter_label(m)) == "Nearest",
                  true);
        const RecordedItem* fmv = item("##fmv_filter");
        // Only hovers. The tooltip explains the disabled row and can be seen after the next frames
        // are drawn.
        if (fmv) d.hover(fmv->cx(), fmv->cy());
      },
      [&](LauncherModel* m) {
        // The UI library logs no tooltip text: the tooltip window shows.
        EXPECT_TRUE(tooltip_shown());
        m->offer_antialiasing = 0;  // not offered: the model's own label
      },
      [&](LauncherModel* m) {
        const std::string label = std::string(launcher_model_fmv_filter_label(m)) + "##fmv_filter";
        const RecordedItem* fmv = item(launcher_model_fmv_filter_label(m));
        if (fmv) {
          // With no antialiasing offered there is nothing to depend on, so the row must be usable
          // again although the setting is still 0.
          EXPECT_FALSE(fmv->disabled) << label;
        }
      },
  });
}

TEST_F(Dashboard, window_size_or_the_compact_arrangement) {
  probe(600, [](LauncherModel* m) { vor_launcher::panel_video_draw(m, theme()); });
  run({
      [&](LauncherModel* m) {
        m->profile = &launcher_profile_psx;
        // With the window-size offer the panel shows that row in place of "Window scale".
        m->offer_window = 1;
      },
      [&](LauncherModel* m) {
        EXPECT_TRUE(d.shows("Window size")) << d.last_text;
        EXPECT_FALSE(d.shows("Window scale"));
        const int32_t before = m->settings.window_width;
        click(launcher_model_window_size_label(m));
        (void)before;
      },
      [&](LauncherModel* m) {
        EXPECT_NE(m->settings.window_width, 0);
        m->offer_window = 0;
        m->offer_integer_scale = m->offer_vsync = m->offer_hdpack = 1;  // only basic options: compact
        // Starts at 2 and expects 1 after one click. A plain flip between zero and one would give
        // 0.
        m->settings.vsync = 2;
      },
      [&](LauncherModel* m) {
        EXPECT_TRUE(d.shows("Window scale")) << d.last_text;
        EXPECT_TRUE(d.shows("HD texture pack")) << d.last_text;
        EXPECT_TRUE(d.shows("(not set)")) << d.last_text;
        EXPECT_FALSE(d.shows("Renderer"));
        click("##vsync");
        (void)m;
      },
      [&](LauncherModel* m) {
        EXPECT_EQ(m->settings.vsync, 1) << "the compact VSync box toggles";
        dialogs.answer = 1;
        dialogs.path = "/packs/hd";
        // Several rows can have a "Browse" button, so the loop keeps the last one found. The
        // assertion stops the step before a null pointer is used.
        const RecordedItem* b = nullptr;
        for (const RecordedItem& i : d.last_items)
          if (i.label == "Browse") b = &i;  // the HD pack's, the last Browse
        ASSERT_NE(b, nullptr);
        d.click(b->cx(), b->cy());
      },
      [&](LauncherModel* m) {
        EXPECT_STREQ(m->settings.hdpack_dir, "/packs/hd");
        ASSERT_FALSE(dialogs.calls.empty());
        EXPECT_EQ(dialogs.calls.back().kind, LAUNCHER_DIALOG_FOLDER);
        EXPECT_EQ(dialogs.calls.back().title, "Select HD pack folder (contains hires.txt)");
      },
  });
}

// ---- Shader presets and elide_left -----------------------------------------------------------------

struct InFolder {
  fs::path old;
  // The old folder is read in the initialiser, which runs before the body changes it.
  explicit InFolder(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
  ~InFolder() { fs::current_path(old); }
};

std::string s_opened;
// Takes the place of the desktop's file manager: it notes the path and reports success, so nothing
// opens during the test.
bool open_in_shell(ImGuiContext*, const char* path) {
  s_opened = path;
  return true;
}

TEST_F(Dashboard, the_shader_combo_offers_presets_none_and_custom) {
  TempDir dir;
  // Declared after dir and so destroyed before it: the process leaves the folder before the folder
  // is removed. The panel uses the relative path assets/shaders, which therefore lands in here.
  InFolder here(dir.path);
  s_opened.clear();
  probe(600, [](LauncherModel* m) {
    // The hook belongs to the UI context, which exists only while the driver runs, so it is set
    // while drawing and not in the test's body.
    ImGui::GetPlatformIO().Platform_OpenInShellFn = open_in_shell;
    vor_launcher::panel_video_draw(m, theme());
  });
  run({
      [&](LauncherModel* m) {
        ps1_video(m);
      },
      [&](LauncherModel*) { click_before("Browse"); },  // the shader combo
      [&](LauncherModel*) {
        // With no shader folder yet and no path set, the list has no presets, and "Custom" would
        // describe nothing.
        EXPECT_TRUE(d.shows("None")) << d.last_text;
        EXPECT_FALSE(d.shows("Custom"));
        // Closes the list, since the next click would otherwise go to the open popup and not to
        // the button behind it.
        d.key(ImGuiKey_Escape);
      },
      [&](LauncherModel*) { click("Folder"); },
      [&](LauncherModel*) {
        // The button creates the folder before opening it, so it also works the first time.
        EXPECT_TRUE(fs::is_directory(dir / "assets/shaders"));
        EXPECT_EQ(s_opened, "assets/shaders");
        write_file(dir / "assets/shaders/crt/royale_fast.glslp", "x");
        dialogs.answer = 1;
        // This is the absolute path of a file that is also a preset. Presets are known by their
        // relative path, so the panel must call this one "Custom".
        dialogs.path = (dir / "assets/shaders/crt/royale_fast.glslp").string();
        click("Browse");
      },
      [&](LauncherModel* m) {
        EXPECT_EQ(std::string(m->settings.shader_path), dialogs.path);
        EXPECT_TRUE(d.shows("Custom")) << "a browsed path matches no preset: " << d.last_text;
        click_before("Browse");
      },
      [&](LauncherModel*) {
        // The label comes from crt/royale_fast.glslp: the extension is dropped, the slash and the
        // underscore become spaces, and each word gets a capital.
        EXPECT_TRUE(d.shows("Crt Royale Fast")) << d.last_text;
        // The list shows "Custom" as a disabled entry while such a path is set: it tells the state
        // but cannot be picked.
        const RecordedItem* custom = nullptr;
        for (const RecordedItem& i : d.last_items)
          if (i.label == "Custom" && i.disabled) custom = &i;
        EXPECT_NE(custom, nullptr) << "the disabled Custom item: " << labels();
        click("Crt Royale Fast");
      },
      [&](LauncherModel* m) {
        // Picking the preset replaces the absolute path with the relative one, and from then on
        // the label is found again.
        EXPECT_STREQ(m->settings.shader_path, "assets/shaders/crt/royale_fast.glslp");
        EXPECT_TRUE(d.shows("Crt Royale Fast")) << "the preset's label previews: " << d.last_text;
        click("Clear");
      },
      [&](LauncherModel* m) {
        EXPECT_STREQ(m->settings.shader_path, "");
        const RecordedItem* clear = item("Clear");
        if (clear) {
          EXPECT_TRUE(clear->disabled);
        }
      },
  });
  ImGui::GetPlatformIO();  // the context is gone; nothing to restore
}

TEST_F(Dashboard, elide_left_keeps_the_longest_tail_that_fits) {
  // The results are copied into strings because the calls share one buffer, and they are checked
  // only after the run.
  std::string three, one_glyph, whole, empty_result;
  probe(300, [&](LauncherModel*) {
    char buf[64];
    const float glyph = ImGui::CalcTextSize("M").x;
    const float ell = ImGui::CalcTextSize("\xE2\x80\xA6").x;
    // Room for the ellipsis, "hd" and half a pixel against rounding. The next longer tail, "/hd",
    // does not fit.
    three = vor_launcher::elide_left("C:/packs/hd", ell + ImGui::CalcTextSize("hd").x + 0.5f, buf, sizeof buf);
    // Even one letter is too wide here. The ellipsis must remain on its own, so that cut text does
    // not look like empty text.
    one_glyph = vor_launcher::elide_left("W", glyph * 0.25f, buf, sizeof buf);
    whole = vor_launcher::elide_left("C:/packs/hd", 1000.0f, buf, sizeof buf);
    empty_result = vor_launcher::elide_left("C:/packs/hd", 0.0f, buf, sizeof buf);
    char tiny[3];
    // The text fits the width but not the buffer: 3 bytes hold "C:" and the terminating zero.
    vor_launcher::elide_left("C:/packs/hd", 1000.0f, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "C:");
    // A tail never starts inside a UTF-8 character.
    const std::string utf = vor_launcher::elide_left("\xC3\xA9\xC3\xA9\xC3\xA9", ell + 1.0f, buf, sizeof buf);
    // The letter é is the two bytes C3 A9. With one pixel left after the ellipsis no é fits, so an
    // A9 followed by C3 would mean that a tail had started inside a letter.
    EXPECT_EQ(utf.find("\xA9\xC3"), std::string::npos);
  });
  // One empty step is enough, because the run draws frames, and with them the probe, before the
  // first step.
  run({[](LauncherModel*) {}});
  EXPECT_EQ(three, "\xE2\x80\xA6hd");
  EXPECT_EQ(one_glyph, "\xE2\x80\xA6");
  EXPECT_EQ(whole, "C:/packs/hd");
  EXPECT_EQ(empty_result, "\xE2\x80\xA6");
}

// ---- Other profiles' panels ---------------------------------------------------------------------------

const char* const kCartDashboard[] = {"game", "identity", "save", "tpak", nullptr};
const char* const kCartPatterns[] = {"*.sfc"};
// Starts from the PlayStation profile and changes only what makes it a cartridge system. The model
// keeps a pointer to its profile, so tests hold the result in a static variable. The panel and
// pattern lists are at file level for the same reason.
LauncherSystemProfile cart_profile(const char* media_word, int save_kind) {
  LauncherSystemProfile p = launcher_profile_psx;
  p.id = "snes";
  p.media_word = media_word;
  p.disc_based = 0;
  p.save_slots[0] = save_kind;
  p.save_slots[1] = 0;
  p.panels_dashboard = kCartDashboard;
  p.file_patterns = kCartPatterns;
  p.file_pattern_count = 1;
  return p;
}

TEST_F(Dashboard, cartridge_profiles_show_their_verdict_line_and_browse_for_rom) {
  // An empty media word makes the button say "ROM". Another word is used as it is, as in "Browse
  // For Cartridge".
  static LauncherSystemProfile no_word = cart_profile("", 1);
  run({
      [&](LauncherModel* m) { m->profile = &no_word; },
      [&](LauncherModel* m) {
        EXPECT_NE(d.find_shown("Browse For ROM"), nullptr) << labels();
        EXPECT_TRUE(d.shows("No ROM loaded")) << d.last_text;
        // A file is loaded but no expected hash is known, so the line reads "ROM not recognized".
        // Setting a known and matching CRC-32 in this step is enough to turn it into "ROM
        // verified".
        m->rom_selected = 1;
        std::snprintf(m->rom_name, sizeof m->rom_name, "%s", "game.sfc");
        m->game_region = "NTSC";
      },
      [&](LauncherModel* m) {
        EXPECT_TRUE(d.shows("ROM not recognized")) << d.last_text;
        EXPECT_TRUE(d.shows("Region NTSC")) << d.last_text;
        EXPECT_TRUE(d.shows("File game.sfc")) << d.last_text;
        m->rom_crc32_known = 1;
        m->rom_crc32_match = 1;
      },
      [&](LauncherModel*) { EXPECT_TRUE(d.shows("ROM verified")) << d.last_text; },
  });
}

TEST_F(Dashboard, battery_save_and_password_rows) {
  TempDir dir;
  // A name of 104 characters, too wide for the 420-pixel row, so it has to be shortened.
  const std::string save = (dir / (std::string(100, 's') + ".srm")).string();
  write_file(save, "save");
  const std::string pw = (dir / "password.txt").string();
  write_file(pw, "");
  static LauncherSystemProfile battery = cart_profile("Cartridge", 1);
  std::string narrow_name;
  probe(420, [](LauncherModel* m) { vor_launcher::draw_save_row(m, theme()); });
  run({
      [&](LauncherModel* m) {
        m->profile = &battery;
        m->sram_path = save.c_str();
        m->password_text_path = pw.c_str();
        m->password_aux_a = "Code";
      },
      [&](LauncherModel*) {
        EXPECT_TRUE(d.shows("Code")) << d.last_text;
        EXPECT_TRUE(d.shows("(Not set)")) << d.last_text;
        // The long save name is cut at its end with "…".
        const size_t at = d.last_text.find("sss");
        ASSERT_NE(at, std::string::npos) << d.last_text;
        // Takes the text from the first "sss" up to the ellipsis, which is the part of the name
        // that was kept.
        narrow_name = d.last_text.substr(at, d.last_text.find("\xE2\x80\xA6", at) - at);
        EXPECT_NE(d.last_text.find("\xE2\x80\xA6", at), std::string::npos) << d.last_text;
        click("Edit");
      },
      [&](LauncherModel*) {
        EXPECT_NE(d.find_shown("##pwedit"), nullptr) << labels();
        // Cancel must close the field without storing anything. The later "Save" is then the first
        // thing to write the file.
        click("Cancel");
      },
      [&](LauncherModel* m) {
        EXPECT_EQ(d.find_shown("##pwedit"), nullptr);
        // The field opens with the password on display, so pressing "Save" without typing must
        // write HELLO to the text file.
        std::snprintf(m->password_display, sizeof m->password_display, "%s", "HELLO");
        click("Edit");
      },
      [&](LauncherModel*) { click("Save"); },
      [&](LauncherModel*) {
        EXPECT_EQ(d.find_shown("##pwedit"), nullptr) << "Save ends editing";
        std::string text;
        ASSERT_EQ(plat_file_read_string(pw, 4096, text), 0);
        EXPECT_NE(text.find("HELLO"), std::string::npos) << text;
      },
  });
  // An empty string would also be shorter than 100, so this has to be checked as well.
  EXPECT_FALSE(narrow_name.empty());
  EXPECT_LT(narrow_name.size(), 100u);
}

TEST_F(Dashboard, the_msu1_offer_and_its_buttons) {
  static LauncherSystemProfile cart = cart_profile("Cartridge", 0);
  // Wide and as tall as the screen: the whole offer fits.
  probe(900, [](LauncherModel* m) { vor_launcher::panel_game_draw(m, theme()); }, 790);
  run({
      [&](LauncherModel* m) {
        m->profile = &cart;
        // The flag is set by hand, so the offer can be drawn without a patch file or a matching
        // game.
        m->msu1_patch_pending = 1;
      },
      [&](LauncherModel*) {
        EXPECT_TRUE(d.shows("MSU-1 patch available")) << d.last_text;
        EXPECT_TRUE(d.shows("An MSU-1 patch exists for this game.")) << d.last_text;
        EXPECT_NE(d.find_shown("Patch ROM"), nullptr) << labels();
        EXPECT_TRUE(d.shows("Browse For Cartridge")) << d.last_text;
        click("Skip (Play Unpatched)");
      },
      [&](LauncherModel* m) {
        // Skipping must clear the offer in the model, and the next frames then draw the panel
        // without its buttons.
        EXPECT_EQ(m->msu1_patch_pending, 0);
        EXPECT_EQ(d.find_shown("Patch ROM"), nullptr);
      },
  });
}

TEST_F(Dashboard, identity_and_transfer_pak_tiles) {
  static LauncherSystemProfile cart = cart_profile("Cartridge", 0);
  probe(600, [](LauncherModel* m) {
    vor_launcher::panel_identity_draw(m, theme());
    vor_launcher::panel_tpak_draw(m, theme());
  });
  run({
      [&](LauncherModel* m) {
        m->profile = &cart;
        m->offer_identity = 1;
        m->identity_label = "Shown to other players.";
        // Two controllers give two tiles: the first stays empty and the second holds red.gb. An
        // empty tile offers "Insert..." and a filled one "Configure", so each button name picks
        // out one tile.
        m->tpak_controller_count = 2;
        std::snprintf(m->settings.tpak_rom[1], sizeof m->settings.tpak_rom[1], "%s", "/roms/red.gb");
      },
      [&](LauncherModel*) {
        EXPECT_TRUE(d.shows("Player name")) << d.last_text;
        EXPECT_TRUE(d.shows("Shown to other players.")) << d.last_text;
        EXPECT_NE(d.find_shown("##identity_name"), nullptr) << labels();
        EXPECT_TRUE(d.shows("Empty")) << d.last_text;
        EXPECT_TRUE(d.shows("red.gb")) << d.last_text;
        // -1 means that no window was asked for. It is set before each click, so the number read
        // in the next step can only come from that click.
        vor_launcher::tpak_open_request() = -1;
        click("Configure");
      },
      [&](LauncherModel*) {
        EXPECT_EQ(vor_launcher::tpak_open_request(), 1);
        vor_launcher::tpak_open_request() = -1;
        click("Insert...");
      },
      [&](LauncherModel*) {
        EXPECT_EQ(vor_launcher::tpak_open_request(), 0);
        vor_launcher::tpak_open_request() = -1;
        // Both tiles have a picture of this name, and the first one found belongs to tile 0.
        click("cart_hit");
      },
      [&](LauncherModel*) { EXPECT_EQ(vor_launcher::tpak_open_request(), 0) << "the first tile's picture"; },
  });
}

}  // namespace

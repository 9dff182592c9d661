// The first-run setup wizard drawn without a window in a headless UI
// context over a real launcher model in setup mode: when it shows, the
// build-tools step, the media step with its BIOS, disc and generate rows,
// the finish row, the disc-set frame, the progress modal while a job runs
// on the model's worker, the other consoles' texts and the link settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_setup_wizard.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "tests/launcher/launcher_setup_fixture.h"
#include "tests/launcher/support/panel_harness.h"

namespace {

namespace vl = vor_launcher;
namespace fs = std::filesystem;
using setup_fixture::SetupRig;
using vor_test::HeadlessItem;
using vor_test::PanelHarness;

// ---- Host fakes ------------------------------------------------------------------------------------------

// Jobs that wait for the test's release; the answer is then ok with output.
struct Gate {
  // Guards released and paths, which the test thread and the model's worker both touch while a job
  // runs. The job holds it except while it waits on cv, so release() can get in.
  std::mutex lock;
  std::condition_variable cv;
  // Stays true once release() has run, so a later job passes straight through unless the test sets
  // it back to false.
  bool released = false;
  std::string output;
  std::vector<std::string> paths;  // each job's path
  void release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    cv.notify_all();
  }
};
// The host callbacks are plain function pointers and cannot capture the fixture, so they reach the
// current test's Gate through this pointer. SetUp sets it and TearDown clears it once no job can
// be using it.
Gate*& gate() {
  static Gate* g = nullptr;
  return g;
}
// Serves as both config.generate and config.prepare_disc. It runs on the model's worker, notes the
// path it was given, then blocks until release(), so a test can look at the wizard for as long as
// it likes with job_busy at 1.
int gated_job(const char* path, char* out, int out_size, char*, int, RecompLauncherCProgressFn, void*) {
  Gate* g = gate();
  std::unique_lock<std::mutex> lock(g->lock);
  g->paths.push_back(path ? path : "");
  // The predicate covers spurious wakeups and a release() that came before the wait; in the second
  // case the job does not block at all.
  g->cv.wait(lock, [g] { return g->released; });
  std::snprintf(out, (size_t)out_size, "%s", g->output.c_str());
  return 1;
}
// The build-tools counterpart of gated_job: it waits on the same gate but records no path and
// writes no text, so jobs.paths holds disc jobs alone.
int gated_toolchain(int, const char*, char*, int, RecompLauncherCProgressFn, void*) {
  Gate* g = gate();
  std::unique_lock<std::mutex> lock(g->lock);
  g->cv.wait(lock, [g] { return g->released; });
  return 1;
}
int tools_present(void*) { return 1; }
int tools_missing(void*) { return 0; }

// The dialogs asked for; the answer (empty: cancelled; "-": no desktop dialog).
struct Asked {
  std::string title, description;
  std::vector<std::string> patterns;
};
// Dialog requests in the order they were made. The list outlives a test, so SetUp clears it, and
// tests clear it again before counting the requests of one click.
std::vector<Asked>& asked() {
  static std::vector<Asked> a;
  return a;
}
std::string& dialog_answer() {
  static std::string a;
  return a;
}
// Stands in for the desktop file dialog with its three outcomes: -1 when there is no desktop
// dialog, 0 when the user cancels, 1 with the chosen path in out. The request is recorded before
// the answer is picked, so title and patterns can be checked even when nothing is chosen.
int answer_dialog(LauncherDialogKind, const char* title, const char* const* patterns, int count,
                  const char* description, char* out, size_t capacity) {
  Asked a{title ? title : "", description ? description : "", {}};
  for (int i = 0; i < count; i++) a.patterns.push_back(patterns[i]);
  asked().push_back(a);
  if (dialog_answer() == "-") return -1;
  if (dialog_answer().empty()) return 0;
  std::snprintf(out, capacity, "%s", dialog_answer().c_str());
  return 1;
}

std::vector<std::string>& opened_links() {
  static std::vector<std::string> l;
  return l;
}

// ---- The fixture ------------------------------------------------------------------------------------------

class Wizard : public ::testing::Test {
 protected:
  SetupRig rig;
  // Declared after rig and so destroyed before it; TearDown must therefore have released and
  // waited for the worker, which blocks inside this object.
  Gate jobs;
  PanelHarness h{1000, 900};
  // Points at the model rig owns, or is null until build() has been called. The draw callback and
  // TearDown both test it for that reason.
  LauncherModel* m = nullptr;

  // Resets the state that lives in function statics across tests, installs the fakes, then fills
  // the host config. Nothing is built here: each test adjusts rig.config first and calls build()
  // itself, because the model is initialised from that config.
  void SetUp() override {
    vl::frame_reset();
    vl::rom_picker() = vl::RomPickerState{};
    vl::disc_slot_target() = -1;
    vl::setup_last_tooltip().clear();
    asked().clear();
    // By default there is no desktop dialog, so a Browse button falls back on the built-in picker
    // unless a test supplies an answer.
    dialog_answer() = "-";
    opened_links().clear();
    LauncherDialogHooks hooks{answer_dialog, nullptr};
    launcher_dialog_set_hooks(&hooks);
    // ImGui takes a plain function pointer here, so the lambda captures nothing and records into
    // the static list. A click on a link is noted and no browser starts.
    ImGui::GetPlatformIO().Platform_OpenInShellFn = [](ImGuiContext*, const char* url) {
      opened_links().push_back(url);
      return true;
    };
    // Addresses set in the environment of whoever runs the tests would turn plain labels into
    // links and change what is found on screen.
    for (const char* v : {"OMBREL_TOOLCHAIN_REPO_URL", "OMBREL_TOOLCHAIN_RELEASES_URL", "RECOMP_DISC_DUMPER_URL"})
      unsetenv(v);
    gate() = &jobs;
    rig.codegen();
    rig.config.game_title = "Varoth";
    rig.config.media_word = "Disc";
    rig.config.generate = gated_job;
    rig.config.generate_label = "Generate & rebuild\xE2\x80\xA6";
    rig.config.first_run_setup = 1;
    rig.config.setup_requires_generate = 1;
    // Gives the bundled OpenBIOS a passing verdict. Without an entry the scripted verifier rejects
    // a path with ok 0, and tests that expect setup to be finishable would stop at the BIOS.
    rig.answer("", 1, 0, "Using OpenBIOS.");
    h.draw = [this] {
      if (m) vl::draw_setup_wizard(m, &h.theme);
    };
  }
  void TearDown() override {
    // Must come before launcher_job_wait(): a job still blocked on the gate would otherwise keep
    // the wait from returning. It matters most when a failed ASSERT left the test body early.
    jobs.release();
    if (m) {
      launcher_job_wait();
      // After the worker has ended, the model still has to collect the result before job_busy
      // drops. The count is bounded so that a flag that stays set cannot hang the teardown.
      for (int i = 0; i < 5 && m->job_busy; i++) launcher_model_poll_prepare_disc(m);
    }
    launcher_dialog_set_hooks(nullptr);
    // Comes after the wait, since gated_job and gated_toolchain dereference this pointer without a
    // check.
    gate() = nullptr;
    for (const char* v : {"OMBREL_TOOLCHAIN_REPO_URL", "OMBREL_TOOLCHAIN_RELEASES_URL", "RECOMP_DISC_DUMPER_URL"})
      unsetenv(v);
  }

  // May be called repeatedly in one test. It initialises the same model object again from
  // rig.block and rig.config, so m keeps its address, but fields a test set by hand must be set
  // again afterwards.
  LauncherModel& build(const char* game = nullptr) {
    m = &rig.build(game);
    return *m;
  }
  void show(int n = 3) { h.frames(n); }
  // The item with exactly that label, else the first whose shown text (or
  // "##id" suffix) it is.
  const HeadlessItem* item(const std::string& label) {
    // The exact label goes first because the looser search takes the first match: "Generate &
    // rebuild" could otherwise stand for several buttons whose text or id resembles it.
    if (const HeadlessItem* exact = h.ui.find(label)) return exact;
    return h.item(label);
  }
  bool click(const std::string& label) {
    const HeadlessItem* i = item(label);
    // A missing item gives false instead of a crash, so ASSERT_TRUE(click(...)) points at the
    // button that was not drawn.
    if (!i) return false;
    h.click_at(i->rect.GetCenter());
    h.frames(2);  // the auto-sized wizard settles
    return true;
  }
  bool shows(const std::string& s) { return h.shows(s); }
  // A click whose last frame is the one the press acts in.
  bool press(const std::string& label) {
    const HeadlessItem* i = item(label);
    if (!i) return false;
    // Unlike click(), no settling frames follow. The test then sees the very frame in which the
    // button acted, which is how the switch from wizard to progress modal is checked.
    vor_test::HeadlessImgui::click_with(i->rect.GetCenter(), [this] { h.frame(); });
    return true;
  }
  bool wizard_open() { return active("First-run setup"); }
  bool progress_open() { return active("Setup progress"); }
  static bool active(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    // ImGui keeps a window's record after it stops being drawn, so finding it by name is not
    // enough. Active is set when the window is begun in the latest frame.
    return w && w->Active;
  }
  // The last tooltip shown while the pointer rests on the item.
  std::string hover_tip(const std::string& shown) {
    // Cleared first so that a tooltip left by an earlier hover is not taken for this one. An empty
    // result then means that the item showed no tooltip.
    vl::setup_last_tooltip().clear();
    const HeadlessItem* i = item(shown);
    // The marker differs from an empty string, so a missing item cannot pass a check that expects
    // no tooltip.
    if (!i) return "<no item " + shown + ">";
    // The move is queued as an input event and takes effect when the next frame begins, hence the
    // frames drawn before the tooltip is read.
    ImGui::GetIO().AddMousePosEvent(i->rect.GetCenter().x, i->rect.GetCenter().y);
    h.frames(2);
    return vl::setup_last_tooltip();
  }
  // Parks the pointer near the top left corner, so that the next frames are not drawn with the
  // last item still hovered.
  void away() {
    ImGui::GetIO().AddMousePosEvent(2, 2);
    h.frames(2);
  }
  // Waits for the running job to finish and lets the wizard collect it.
  void finish_job() {
    // Opens the gate for good: a test that wants to hold a second job has to set jobs.released
    // back to false.
    jobs.release();
    // Frames have to be drawn while waiting, because the wizard polls the model and so clears
    // job_busy. With 5 ms between frames, 400 rounds give the worker at least two seconds before
    // the test fails.
    for (int i = 0; i < 400 && m->job_busy; i++) {
      h.frame();
      if (m->job_busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A failed ASSERT returns from this helper alone, not from the calling test, so callers that
    // depend on the end of the job check job_busy or its effects themselves.
    ASSERT_EQ(m->job_busy, 0) << "the job ended";
    show(2);
  }
};

// ---- When it shows -------------------------------------------------------------------------------------------

TEST_F(Wizard, shows_only_in_setup_mode_with_the_wizard_open_or_a_job_running) {
  rig.config.codegen_present = 0;
  build();
  // Set by hand to show that the flag is not enough on its own: without a code-generation host the
  // wizard stays hidden.
  m->setup_active = 1;
  show();
  EXPECT_FALSE(wizard_open()) << "no code-generation host: no setup mode";

  rig.config.codegen_present = 1;
  build();
  // Nothing was set by hand this time; the model itself enters setup mode for a host that asks for
  // a first-run setup when no game file is given.
  ASSERT_EQ(m->setup_active, 1);
  show();
  EXPECT_TRUE(wizard_open());
  EXPECT_TRUE(shows("Setup required"));

  m->setup_active = 0;
  show();
  EXPECT_FALSE(wizard_open()) << "closed when the flag clears";
  EXPECT_FALSE(progress_open());

  // A job started from elsewhere shows its progress even with the wizard closed.
  build(rig.game.c_str());
  // Clears the flag so that the running job is the one remaining reason to show a window.
  m->setup_active = 0;
  launcher_model_start_prepare_disc(m, rig.game.c_str());
  // The gate is still closed, so the job cannot end between this check and the frames below.
  ASSERT_EQ(m->job_busy, 1);
  show();
  EXPECT_TRUE(progress_open());
  EXPECT_FALSE(wizard_open());
}

// ---- Build-tools step ------------------------------------------------------------------------------------------

TEST_F(Wizard, the_build_tools_step_by_state) {
  // Each row is a combination of toolchain state and what the step must then show. Example: with
  // an update pending, download off and no zip, the button reads "Update" but is disabled, the
  // skip button is there, and the zip row asks for a file.
  struct Row {
    const char* name;
    int installed, update, skipped, download;
    const char* zip;
    const char* version;  // installed
    const char* latest;
    const char* title;
    const char* next;  // "Next" or "Update"
    bool next_enabled, skip_shown, zip_row;
    const char* versions;  // "" for none shown
  } rows[] = {
      {"first install, download", 0, 0, 0, 1, "", "", "", "Build tools", "Next", true, false, false, ""},
      {"offline without a zip", 0, 0, 0, 0, "", "", "", "Build tools", "Next", false, false, true, ""},
      {"offline with a zip", 0, 0, 0, 0, "/z/cmake-clang-v1-linux.zip", "", "", "Build tools", "Next", true, false,
       true, ""},
      {"update pending", 1, 1, 0, 1, "", "1.0.4", "1.2.0", "Toolchain update", "Update", true, true, false,
       "Installed: 1.0.4   Latest: 1.2.0"},
      {"update pending, offline", 1, 1, 0, 0, "", "1.0.4", "1.2.0", "Toolchain update", "Update", false, true, true,
       "Installed: 1.0.4   Latest: 1.2.0"},
      {"update skipped", 1, 1, 1, 1, "", "1.0.4", "1.2.0", "Build tools", "Next", true, false, false,
       "Installed: 1.0.4   Latest: 1.2.0"},
      {"only the latest known", 1, 0, 0, 1, "", "", "2.0.0", "Build tools", "Next", true, false, false,
       "Installed: \xE2\x80\x94   Latest: 2.0.0"},
  };
  rig.config.offer_toolchain_step = 1;
  // Keeps the tools from being reported as present, so the step is not passed over; the rows write
  // the detailed state into the model themselves.
  rig.config.toolchain_ready = tools_missing;
  rig.config.ensure_toolchain = gated_toolchain;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    build();
    // These fields are written after build(), which initialises the model and would overwrite
    // them.
    m->toolchain_ok = (uint8_t)r.installed;
    m->toolchain_update = (uint8_t)r.update;
    m->toolchain_update_skipped = (uint8_t)r.skipped;
    m->toolchain_download = (uint8_t)r.download;
    m->setup_step = 0;
    std::snprintf(m->toolchain_zip, sizeof m->toolchain_zip, "%s", r.zip);
    std::snprintf(m->toolchain_update_version, sizeof m->toolchain_update_version, "%s", r.version);
    std::snprintf(m->toolchain_update_note, sizeof m->toolchain_update_note, "%s", r.latest);
    show();
    ASSERT_TRUE(wizard_open());
    EXPECT_TRUE(shows(r.title)) << h.text;
    // Looked up by its id suffix because the visible text changes between "Next" and "Update"; the
    // full label is compared below.
    const HeadlessItem* next = item(std::string("##tc_next"));
    ASSERT_NE(next, nullptr) << h.labels();
    EXPECT_EQ(next->label, std::string(r.next) + "##tc_next");
    EXPECT_EQ(!next->disabled, r.next_enabled);
    EXPECT_EQ(item("##tc_skip") != nullptr, r.skip_shown);
    EXPECT_EQ(item("##tc") != nullptr, true);
    EXPECT_EQ(item("Browse zip\xE2\x80\xA6") != nullptr, r.zip_row);
    if (r.zip_row) {
      // The mark follows from whether a zip path is set: the row with a path expects "OK", the two
      // offline rows without one expect "Needed".
      EXPECT_TRUE(shows(r.zip[0] ? "OK" : "Needed"));
    }
    if (r.zip_row && !r.zip[0]) {
      EXPECT_TRUE(shows("(none selected)"));
    }
    // The version line appears as soon as either version is known. With just the latest known, the
    // installed side shows a dash; with neither, the whole line is absent.
    if (r.versions[0])
      EXPECT_TRUE(shows(r.versions)) << h.text;
    else
      EXPECT_FALSE(shows("Installed:"));
    EXPECT_TRUE(item("Quit") != nullptr);
    const std::string tip = hover_tip("##tc_next");
    // The hint belongs to the disabled button. An enabled one must show no tooltip, which
    // hover_tip() reports as an empty string.
    EXPECT_EQ(tip, r.next_enabled ? "" : "Enable automatic download or select a toolchain zip");
    if (r.skip_shown) {
      EXPECT_EQ(hover_tip("##tc_skip"), "Keep the installed toolchain for this session.");
    }
    // Otherwise the pointer would still rest where the next row draws its buttons.
    away();
  }
}

// Follows one model through the step's buttons in sequence: skip, back, the download box, then the
// update job. The order matters, as each part starts from the state the one before left behind.
TEST_F(Wizard, build_tools_buttons_reach_the_model) {
  rig.config.offer_toolchain_step = 1;
  rig.config.toolchain_ready = tools_present;
  rig.config.ensure_toolchain = gated_toolchain;
  build();
  // Installed with an update pending is the state in which the skip button is offered.
  m->toolchain_ok = m->toolchain_update = 1;
  m->setup_step = 0;
  show();
  ASSERT_TRUE(click("##tc_skip"));
  EXPECT_EQ(m->setup_step, 1);
  EXPECT_EQ(m->toolchain_update_skipped, 1);
  EXPECT_TRUE(shows("Keeping current toolchain")) << "the media step shows the status";
  EXPECT_TRUE(shows("Setup required"));

  // Back returns to the step and forgets the skip and the lines.
  ASSERT_TRUE(click("Back"));
  EXPECT_EQ(m->setup_step, 0);
  EXPECT_EQ(m->toolchain_update_skipped, 0);
  EXPECT_STREQ(m->job_status, "");
  EXPECT_TRUE(shows("Toolchain update"));

  // Unchecking and checking the download box: on again clears the error line.
  std::snprintf(m->job_error, sizeof m->job_error, "%s", "Toolchain install failed.");
  show();
  ASSERT_TRUE(click("##tc"));
  EXPECT_EQ(m->toolchain_download, 0);
  // Switching the download off must leave the error in place; switching it on again below is what
  // clears it.
  EXPECT_STREQ(m->job_error, "Toolchain install failed.");
  ASSERT_TRUE(click("##tc"));
  EXPECT_EQ(m->toolchain_download, 1);
  EXPECT_STREQ(m->job_error, "");

  // Update starts the job: the progress modal replaces the wizard at once.
  ASSERT_TRUE(press("##tc_next"));
  EXPECT_EQ(m->job_busy, 1);
  EXPECT_TRUE(progress_open()) << "in the frame the job started";
  EXPECT_TRUE(shows("Updating build tools")) << h.text;
  // The wizard was still drawn in the frame of the press, since the job began partway through it.
  // One more frame is needed before it is gone.
  show(1);
  EXPECT_FALSE(wizard_open());
  finish_job();
  EXPECT_EQ(m->job_busy, 0);
  // A toolchain job that succeeds moves the wizard on to the media step without another click.
  EXPECT_EQ(m->setup_step, 1);
  EXPECT_TRUE(wizard_open());
  EXPECT_TRUE(shows("Setup required"));
}

// ---- Media step ---------------------------------------------------------------------------------------------

TEST_F(Wizard, media_headers_by_mode) {
  const fs::path retail = rig.dir / "SCPH1001.BIN";
  setup_fixture::write_file(retail, std::string(512 * 1024, 'b'));
  // Not ok but fixable by a rebuild: this verdict puts the wizard into its regeneration mode when
  // the path is the chosen BIOS.
  rig.answer(retail.string(), 0, 1, "Retail BIOS: not compiled in.");
  // The three flags pick the headline, the explanation and the last button. A BIOS that needs a
  // rebuild takes over the headline in both modes, but the finish button gives way to the
  // regeneration row only when there is no generate step to do that work.
  struct Row {
    const char* name;
    int requires_generate, bios_choice, retail;
    const char* title;
    const char* text;
    const char* finish;  // the finish button, or "" for the regeneration row
  } rows[] = {
      {"setup required", 1, 1, 0, "Setup required", "Varoth needs a Disc to launch. You must legally own the dumps.",
       "Continue to launcher"},
      {"setup required without a BIOS step", 1, 0, 0, "Setup required",
       "Varoth needs a playable Disc before you can launch. Pick your file below (you must legally own this dump).",
       "Continue to launcher"},
      {"confirm only", 0, 1, 0, "Confirm BIOS and disc",
       "This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a Redump-style .cue with "
       "sibling .bin tracks so Varoth can launch.",
       "Confirm BIOS and disc"},
      {"confirm only without a BIOS step", 0, 0, 0, "Confirm disc",
       "This build is already ready. Confirm a playable Disc below \xE2\x80\x94 the previous pick was cleared from "
       "settings.",
       "Confirm disc"},
      {"regen", 1, 1, 1, "Rebuild required for this BIOS", "Varoth was built against a different BIOS.",
       "Continue to launcher"},
      {"regen, confirm only", 0, 1, 1, "Rebuild required for this BIOS", "Varoth was built against a different BIOS.",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    rig.config.setup_requires_generate = r.requires_generate;
    rig.config.offer_bios_choice = r.bios_choice;
    // The BIOS goes in through the settings block because build() hands that block to the model,
    // as a saved choice would arrive at start.
    std::snprintf(rig.block.bios, sizeof rig.block.bios, "%s", r.retail ? retail.c_str() : "");
    build();
    m->offer_bios_choice = (uint8_t)r.bios_choice;  // the host forces it on with a code-generation host
    m->setup_active = 1;
    show();
    EXPECT_TRUE(shows(r.title)) << h.text;
    EXPECT_TRUE(shows(r.text)) << h.text;
    EXPECT_EQ(shows("1. PlayStation BIOS (optional)"), r.bios_choice == 1);
    // The steps are numbered by what is shown: with the BIOS step the disc is 2 and generate is 3;
    // without it they move up to 1 and 2.
    EXPECT_TRUE(shows(r.bios_choice ? "2. Disc image" : "1. Disc image"));
    // Step 3 only when the wizard does not merely confirm.
    EXPECT_EQ(item("##setup_generate") != nullptr, r.requires_generate == 1);
    if (r.requires_generate) {
      EXPECT_TRUE(shows(r.bios_choice ? "3. Generate from disc" : "2. Generate from disc"));
    }
    if (r.finish[0]) {
      EXPECT_NE(item(r.finish), nullptr) << h.labels();
      EXPECT_EQ(item("Generate & rebuild"), nullptr);
    } else {
      // In this mode the user has two ways out, rebuilding for the chosen BIOS or going back to
      // OpenBIOS, so both buttons must be there.
      EXPECT_NE(item("Generate & rebuild"), nullptr) << h.labels();
      EXPECT_NE(item("Use OpenBIOS"), nullptr);
    }
  }
}

TEST_F(Wizard, the_bios_row_and_use_openbios) {
  const fs::path retail = rig.dir / "SCPH1001.BIN";
  setup_fixture::write_file(retail, std::string(512 * 1024, 'b'));
  // Accepted and without need of a rebuild, so switching to and from this BIOS leaves the wizard
  // in its ordinary mode.
  rig.answer(retail.string(), 1, 0, "Retail BIOS SCPH1001.");
  build();
  show();
  EXPECT_TRUE(shows("OpenBIOS")) << h.text;
  const HeadlessItem* use = item("Use OpenBIOS##setup");
  ASSERT_NE(use, nullptr);
  // With OpenBIOS in use there is nothing to switch to, and the tooltip gives that as the reason.
  EXPECT_TRUE(use->disabled);
  EXPECT_EQ(hover_tip("Use OpenBIOS##setup"), "OpenBIOS is already selected.");
  away();

  // Goes through the model's own request, so the path is verified by the script and the status
  // text comes from that verdict.
  launcher_model_request_bios_path(m, retail.c_str());
  ASSERT_STREQ(m->settings.bios, retail.c_str());
  show();
  EXPECT_FALSE(item("Use OpenBIOS##setup")->disabled);
  EXPECT_TRUE(shows("Retail BIOS SCPH1001.")) << "the status text";
  EXPECT_EQ(hover_tip("Use OpenBIOS##setup"), "Switch to bundled OpenBIOS (no rebuild).");
  ASSERT_TRUE(click("Use OpenBIOS##setup"));
  EXPECT_STREQ(m->settings.bios, "");

  // Browse BIOS asks for the PlayStation BIOS; with no desktop dialog the
  // built-in picker becomes the wizard's whole content, 720 wide.
  ASSERT_TRUE(click("Browse BIOS##setup"));
  ASSERT_FALSE(asked().empty());
  EXPECT_EQ(asked().back().title, "Select PlayStation BIOS (SCPH1001.BIN)");
  EXPECT_EQ(asked().back().patterns, (std::vector<std::string>{"*.bin", "*.rom"}));
  EXPECT_EQ(asked().back().description, "BIOS image (.bin .rom)");
  show();
  EXPECT_TRUE(vl::rom_picker().open && vl::rom_picker().inline_in_wizard);
  EXPECT_TRUE(shows("Built-in browser")) << h.text;
  EXPECT_FALSE(shows("Setup required"));
  ImGuiWindow* w = ImGui::FindWindowByName("First-run setup");
  ASSERT_NE(w, nullptr);
  // The picker widens the same window from 640 to 720 rather than opening another one. After
  // Cancel the width must return, which is checked at the end.
  EXPECT_FLOAT_EQ(w->Size.x, 720.0f);
  ASSERT_TRUE(click("Cancel"));
  show();
  EXPECT_TRUE(shows("Setup required"));
  EXPECT_FLOAT_EQ(ImGui::FindWindowByName("First-run setup")->Size.x, 640.0f);
}

TEST_F(Wizard, the_disc_row_marks_and_the_track_image_warning) {
  // The mark needs a chosen file, a known serial and a verdict of 1 or 2. For example, verdict 1
  // with the serial "--" still gives "Needed", while verdict 2 with a real serial gives "OK".
  struct Row {
    const char* name;
    const char* file;  // "" for none
    const char* serial;
    int verdict;
    bool ok;
    const char* warning;  // the extension, or "" for none
  } rows[] = {
      {"nothing selected", "", "SLUS-00001", 1, false, ""},
      {"unknown serial", "game.cue", "--", 1, false, ""},
      {"verdict none", "game.cue", "SLUS-00001", 0, false, ""},
      {"verdict ok", "game.cue", "SLUS-00001", 1, true, ""},
      {"verdict warning", "game.cue", "SLUS-00001", 2, true, ""},
      {"verdict bad", "game.cue", "SLUS-00001", 3, false, ""},
      {"upper-case track image", "GAME (Track 1).BIN", "SLUS-00001", 1, true, ".BIN"},
      {"img track image", "game.img", "SLUS-00001", 1, true, ".img"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The verdict is set before build() so that a check made while the model takes the game file
    // already sees this row's answer.
    setup_fixture::disc_answer().verdict = r.verdict;
    std::snprintf(setup_fixture::disc_answer().serial, sizeof setup_fixture::disc_answer().serial, "%s", r.serial);
    std::string path;
    if (r.file[0]) {
      path = (rig.dir / r.file).string();
      setup_fixture::write_file(path, std::string(4096, 'g'));
    }
    build(r.file[0] ? path.c_str() : nullptr);
    m->setup_active = 1;
    show();
    // The row reads mark, path, Browse.
    const std::string want = std::string(r.ok ? "OK" : "Needed") + " " + (path.empty() ? "(none selected)" : "");
    // With no file the text is "Needed (none selected)"; with one, just the mark and the space
    // after it are compared here, and the file name is looked for separately.
    EXPECT_TRUE(shows(want)) << h.text;
    if (r.file[0]) {
      EXPECT_TRUE(shows(r.file));
    }
    EXPECT_NE(item("Browse Disc##setup"), nullptr);
    // The warning repeats the extension as the file spells it, so "GAME (Track 1).BIN" is reported
    // as ".BIN". The .cue rows must not show the warning.
    if (r.warning[0])
      EXPECT_TRUE(shows(std::string("You picked a track image (") + r.warning + ")")) << h.text;
    else
      EXPECT_FALSE(shows("You picked a track image"));
  }
}

// Covers the two ways step 3 gets its disc: from the disc row when the host can generate during
// setup, and from a dialog of its own when the host offers just a prepare job.
TEST_F(Wizard, generate_on_the_selected_disc_and_the_prepare_dialog) {
  build();
  show();
  const HeadlessItem* gen = item("##setup_generate");
  ASSERT_NE(gen, nullptr);
  EXPECT_EQ(gen->label, "Generate & rebuild\xE2\x80\xA6##setup_generate") << "the host's text";
  EXPECT_TRUE(gen->disabled) << "no disc yet";
  EXPECT_EQ(hover_tip("##setup_generate"), "Select a verified Disc first");
  away();

  // Browse the disc through the desktop dialog, then generate: the progress
  // modal takes over in the same frame.
  dialog_answer() = rig.game.string();
  // The desktop dialog now answers with a path, so the built-in picker stays closed and the disc
  // is taken in the same click.
  ASSERT_TRUE(click("Browse Disc##setup"));
  EXPECT_EQ(asked().back().title, "Select Disc (.cue/.bin/.car)");
  EXPECT_STREQ(m->rom_path, rig.game.c_str());
  show();
  EXPECT_FALSE(item("##setup_generate")->disabled);
  ASSERT_TRUE(press("##setup_generate"));
  ASSERT_EQ(m->job_busy, 1);
  EXPECT_TRUE(progress_open()) << "in the frame the job started";
  show(1);
  EXPECT_FALSE(wizard_open());
  EXPECT_TRUE(shows("Generate & rebuild\xE2\x80\xA6")) << "the title falls back on the host's button text";
  EXPECT_TRUE(shows("Please wait \xE2\x80\x94 Varoth is working. Do not close this window."));
  finish_job();
  ASSERT_EQ(jobs.paths.size(), 1u);
  // The worker must receive the path picked in the disc row, with no second dialog in between.
  EXPECT_EQ(jobs.paths[0], rig.game.string());

  // Without the generate-in-setup offer the step picks its own disc through
  // the desktop dialog; the fallback texts without host texts.
  rig.config.offer_bios_regen = 0;
  // With no generate callback and no label, the step falls back on prepare_disc and on the
  // wizard's own texts.
  rig.config.generate = nullptr;
  rig.config.generate_label = nullptr;
  rig.config.prepare_disc = gated_job;
  // finish_job() left the gate open. Unless it is closed again, the next job could end at once and
  // the check for job_busy below would depend on timing. No job is running here, so the lock is
  // not needed.
  jobs.released = false;
  build();
  show();
  const HeadlessItem* prep = item("##setup_generate");
  ASSERT_NE(prep, nullptr);
  EXPECT_EQ(prep->label, "Prepare disc\xE2\x80\xA6##setup_generate");
  EXPECT_FALSE(prep->disabled);
  EXPECT_TRUE(shows("Always point Generate at the .cue when one exists.")) << "the default description";
  // A file other than rig.game, so the recorded path proves that the job used the dialog's answer
  // and not an earlier pick.
  const fs::path raw = rig.dir / "raw.bin";
  setup_fixture::write_file(raw, std::string(4096, 'r'));
  dialog_answer() = raw.string();
  asked().clear();
  ASSERT_TRUE(click("##setup_generate"));
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0].title, "Select disc (.cue/.bin/.car)");
  EXPECT_EQ(asked()[0].patterns, (std::vector<std::string>{"*.cue", "*.bin", "*.car"}));
  EXPECT_EQ(asked()[0].description, "PlayStation disc (.cue/.bin/.car)");
  EXPECT_EQ(m->job_busy, 1);
  finish_job();
  EXPECT_EQ(jobs.paths.back(), raw.string());
}

TEST_F(Wizard, finish_tooltips_in_order) {
  const fs::path retail = rig.dir / "SCPH1001.BIN";
  setup_fixture::write_file(retail, std::string(512 * 1024, 'b'));
  rig.config.setup_requires_generate = 1;  // step 3 shown: the finish row stays even for a BIOS to rebuild
  // The rows leave later conditions unmet too, which shows which reason wins. The row with a
  // running job also has a BIOS to rebuild and one not verified, yet the tooltip must name the
  // job; the next row drops the job and the rebuild takes its place.
  struct Row {
    const char* name;
    bool game, job, needs_regen, bios_ok, netplay, tracks_ok;
    const char* tip;
  } rows[] = {
      {"no game file", false, false, true, false, true, false, "Select a Disc first"},
      {"a job runs", true, true, true, false, true, false, "Wait for the current job to finish"},
      {"the BIOS needs a rebuild", true, false, true, false, true, false,
       "Generate & rebuild with this BIOS first, or switch to OpenBIOS"},
      {"the BIOS is not verified", true, false, false, false, true, false, "BIOS check required"},
      {"tracks not accepted", true, false, false, true, true, false, "Disc mount / track layout not accepted"},
      {"nothing named: not built yet", true, false, false, true, false, true, ""},
  };
  // Drawn directly: with a job the router shows the progress modal instead.
  h.draw = [this] { vl::draw_setup_wizard_modal(m, &h.theme); };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    build(r.game ? rig.game.c_str() : nullptr);
    m->setup_active = 1;
    // Written after build() to force a state directly, without arranging a BIOS verdict for each
    // combination.
    m->bios_ok = r.bios_ok;
    m->bios_needs_regen = r.needs_regen;
    if (r.needs_regen) std::snprintf(m->settings.bios, sizeof m->settings.bios, "%s", retail.c_str());
    m->offer_netplay = r.netplay;
    m->disc_netplay_ok = r.tracks_ok;
    // No worker stands behind this flag; it is set just to reach the tooltip. That is why it is
    // cleared again at the end of the row.
    m->job_busy = r.job;
    show();
    const HeadlessItem* finish = item("Continue to launcher");
    ASSERT_NE(finish, nullptr) << h.labels();
    EXPECT_TRUE(finish->disabled);
    EXPECT_EQ(hover_tip("Continue to launcher"), r.tip);
    EXPECT_EQ(item("Generate & rebuild"), nullptr) << "step 3 takes the regeneration";
    m->job_busy = 0;
    away();
  }
  // Built: the button is enabled.
  m->build_done = 1;
  // The model is still in the last row's state, with game, BIOS and tracks all accepted, so the
  // missing build was the one thing that held the button back.
  show();
  EXPECT_FALSE(item("Continue to launcher")->disabled);
}

TEST_F(Wizard, finishing_by_button_quit_and_automatically) {
  // With no generate step required, a valid BIOS and disc are enough to finish.
  rig.config.setup_requires_generate = 0;
  rig.config.offer_toolchain_step = 1;
  rig.config.toolchain_ready = tools_present;
  build(rig.game.c_str());
  m->setup_active = 1;
  m->setup_step = 1;
  show();
  const HeadlessItem* finish = item("Confirm BIOS and disc");
  ASSERT_NE(finish, nullptr) << h.labels();
  EXPECT_FALSE(finish->disabled);
  // Equal top edges show that the buttons share a line. The automatic case further down compares
  // the same two items to show the opposite.
  EXPECT_EQ(item("Back")->rect.Min.y, item("Quit")->rect.Min.y) << "one row";
  ASSERT_TRUE(click("Confirm BIOS and disc"));
  EXPECT_EQ(m->setup_active, 0);
  EXPECT_FALSE(wizard_open());
  // Finishing writes the chosen disc to disc.cfg in the working folder the rig redirected to its
  // temporary directory, as the path followed by a newline.
  EXPECT_EQ(setup_fixture::slurp(rig.cwd / "disc.cfg"), rig.game.string() + "\n");

  build();
  m->setup_active = 1;
  show();
  ASSERT_TRUE(click("Quit"));
  EXPECT_EQ(m->result, 2);

  // Automatic finishing: no finish button; the first frame setup can finish
  // closes the wizard, and Quit then sits on its own line.
  build();
  m->setup_active = 1;
  m->setup_step = 1;
  m->setup_auto_finish = 1;
  show();
  EXPECT_EQ(item("Confirm BIOS and disc"), nullptr);
  EXPECT_EQ(item("Back")->rect.Min.y, item("Quit")->rect.Min.y);
  // The last missing condition is met through the model, not by a click, so the next frame must
  // finish by itself.
  launcher_model_set_rom(m, rig.game.c_str());
  // Exactly one frame: the test needs the one in which setup finishes while the wizard is still
  // being drawn.
  h.frame();
  EXPECT_EQ(m->setup_active, 0) << "finished in one frame";
  ASSERT_NE(item("Quit"), nullptr);
  // Quit starts at or below the bottom of Back, with one unit of slack for the comparison, so it
  // has moved to its own line.
  EXPECT_GT(item("Quit")->rect.Min.y, item("Back")->rect.Max.y - 1);
  show();
  EXPECT_FALSE(wizard_open());

  // A relaunch pending: no automatic finish.
  build(rig.game.c_str());
  m->setup_active = 1;
  m->setup_step = 1;
  m->setup_auto_finish = 1;
  // Everything needed to finish is in place here, so the pending result is what must keep the
  // wizard open.
  m->result = 3;
  show();
  EXPECT_EQ(m->setup_active, 1);
}

TEST_F(Wizard, the_regeneration_row_and_its_blocker) {
  const fs::path retail = rig.dir / "SCPH1001.BIN";
  setup_fixture::write_file(retail, std::string(512 * 1024, 'b'));
  rig.answer(retail.string(), 0, 1, "Not compiled in.");
  rig.config.setup_requires_generate = 0;  // confirm only: no step 3
  // The BIOS is chosen before the model exists, so the wizard opens with the rebuild already
  // needed.
  std::snprintf(rig.block.bios, sizeof rig.block.bios, "%s", retail.c_str());
  build();
  m->setup_active = 1;
  show();
  const HeadlessItem* gen = item("Generate & rebuild");
  ASSERT_NE(gen, nullptr) << h.labels();
  EXPECT_TRUE(gen->disabled);
  // The rebuild works from a disc, so the missing disc is the blocker to name; setting one below
  // enables the button.
  EXPECT_EQ(hover_tip("Generate & rebuild"), "Select a disc image first");
  away();
  launcher_model_set_rom(m, rig.game.c_str());
  show();
  EXPECT_FALSE(item("Generate & rebuild")->disabled);
  ASSERT_TRUE(click("Use OpenBIOS"));
  EXPECT_STREQ(m->settings.bios, "");
  // The row depends on the chosen BIOS, not on how the wizard was opened, so it disappears as soon
  // as OpenBIOS is back.
  EXPECT_EQ(item("Generate & rebuild"), nullptr) << "no rebuild needed any more";
}

// ---- Disc set ---------------------------------------------------------------------------------------------

TEST_F(Wizard, the_disc_frame_locates_browses_and_finds_siblings) {
  // Two folders, so that the search can be told apart from the roster: discs 2 and 3 are listed
  // under the second folder, where no such files exist, while the search has to look beside disc
  // 1.
  const fs::path a = rig.dir / "set", b = rig.dir / "elsewhere";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::string d1 = (a / "Varoth (Disc 1).cue").string();
  const std::string d2 = (b / "Varoth (Disc 2).cue").string();  // not there
  const std::string d3 = (b / "Varoth (Disc 3).cue").string();  // not there
  setup_fixture::write_file(d1, "FILE x");
  // The entries hold bare pointers into the strings above, so these must stay alive and unchanged
  // while frames are drawn.
  RecompLauncherCDisc roster[3] = {{1, nullptr, d1.c_str()}, {2, nullptr, d2.c_str()}, {3, nullptr, d3.c_str()}};
  rig.config.disc_roster = roster;
  rig.config.disc_roster_count = 3;
  build();
  m->setup_active = 1;
  show();
  EXPECT_TRUE(shows("2. Disc images (3)")) << h.text;
  EXPECT_TRUE(shows("1 of 3 located - all discs are required. (?)")) << h.text;
  EXPECT_TRUE(shows("Varoth (Disc 2).cue")) << "the suggested name";
  // Every disc of the set has its own Browse button, the located one included, so that a pick can
  // be replaced.
  EXPECT_EQ(h.count("Browse"), 3u);

  // Nothing next to disc 1: the status says so.
  ASSERT_TRUE(click("Find other discs"));
  EXPECT_STREQ(m->job_status, "No sibling disc images found next to the one you picked -- browse for them.");
  // Disc 2 beside disc 1 is found.
  setup_fixture::write_file(a / "Varoth (Disc 2).cue", "FILE y");
  // Disc 2 is found beside disc 1 by its expected name although the roster points elsewhere. Disc
  // 3 is still absent, so the search adds one and the count becomes 2 of 3.
  ASSERT_TRUE(click("Find other discs"));
  EXPECT_STREQ(m->job_status, "Located 1 more disc image(s).");
  EXPECT_TRUE(shows("2 of 3 located"));

  // Browse on the third row sets that disc.
  const std::string d3_here = (a / "Third.cue").string();
  // The name does not follow the pattern of the set, so this disc can be reached by browsing but
  // not by the sibling search.
  setup_fixture::write_file(d3_here, "FILE z");
  dialog_answer() = d3_here;
  // The three buttons share their text, so the row is picked by an index from 0; click() would
  // take the first one.
  const HeadlessItem* third = h.item("Browse", 2);
  ASSERT_NE(third, nullptr);
  h.click_at(third->rect.GetCenter());
  EXPECT_EQ(asked().back().title, "Select Disc 3 (.cue/.bin/.car)");
  EXPECT_EQ(asked().back().patterns, (std::vector<std::string>{"*.cue", "*.bin", "*.img", "*.iso", "*.car"}));
  // Index 2 is disc 3 of the roster. The dialog's title above confirms that the request was made
  // for the same row.
  EXPECT_STREQ(launcher_model_disc_path(m, 2), d3_here.c_str());
  EXPECT_EQ(vl::disc_slot_target(), -1) << "consumed";
  show();
  EXPECT_TRUE(shows("3 of 3 located"));
  EXPECT_TRUE(item("Find other discs")->disabled) << "all located";

  // None located: disabled, with its hint.
  fs::remove_all(a);
  show();
  // The count follows the files on disk, not just the paths stored: with the files gone it drops
  // from 3 to 0 without a new model.
  EXPECT_TRUE(shows("0 of 3 located"));
  EXPECT_TRUE(item("Find other discs")->disabled);
  EXPECT_EQ(hover_tip("Find other discs"), "Pick one disc first, then this looks for the rest.");
}

// ---- Progress modal ---------------------------------------------------------------------------------------

TEST_F(Wizard, a_long_progress_message_is_cut_to_two_lines_on_a_character_boundary) {
  PanelHarness& ph = h;
  std::string message;
  // This gives 200 characters in 267 bytes: 67 of two bytes, at i = 0, 3, 6 and so on, and 133 of
  // one. The next loop adds 178 characters of three bytes and stops at 801 bytes, so a cut by
  // bytes could easily land inside a character.
  for (int i = 0; i < 200; i++) message += i % 3 ? "a" : "\xC3\xA9";  // 600 characters with two-byte ones
  while (message.size() < 600 + 200) message += "\xE2\x82\xAC";          // and three-byte ones
  std::string shown;
  float area = 0;
  ph.draw = [&] {
    char out[260];
    // Room for two lines plus one unit, so that rounding in the text height does not push a
    // two-line text over the limit.
    area = 2.0f * ImGui::GetTextLineHeight() + 1.0f;
    // Called from inside a frame because it measures text, which needs ImGui's current font and
    // size.
    vl::setup_fit_message(message.c_str(), 440.0f, area, out, sizeof out);
    shown = out;
  };
  ph.frame();
  ASSERT_GT(shown.size(), 3u);
  EXPECT_EQ(shown.substr(shown.size() - 3), "\xE2\x80\xA6");
  const std::string prefix = shown.substr(0, shown.size() - 3);
  // Apart from the ellipsis, the shown text must be an unchanged beginning of the message.
  EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0);
  // In UTF-8 the later bytes of a character have 10 as their top bits. The first byte left out
  // must not be one of them, or the cut would have split a character: 0xA9 masks to 0x80, while
  // 0xC3 masks to 0xC0.
  EXPECT_NE((unsigned char)message[prefix.size()] & 0xC0, 0x80) << "not inside a character";
  ph.draw = [&] {
    EXPECT_LE(ImGui::CalcTextSize(shown.c_str(), nullptr, false, 440.0f).y, area);
    // Taller than one line, so a cut that gave up after the first line would fail.
    EXPECT_GT(ImGui::CalcTextSize(shown.c_str(), nullptr, false, 440.0f).y, ImGui::GetTextLineHeight() + 1);
    // One character more would not fit.
    size_t next = prefix.size() + 1;
    while (next < message.size() && ((unsigned char)message[next] & 0xC0) == 0x80) next++;
    const std::string longer = message.substr(0, next) + "\xE2\x80\xA6";
    // Shows that the cut is as late as it can be: the prefix with one whole further character and
    // the ellipsis needs a third line.
    EXPECT_GT(ImGui::CalcTextSize(longer.c_str(), nullptr, false, 440.0f).y, area);
    char out[260];
    vl::setup_fit_message("Generating\xE2\x80\xA6", 440.0f, area, out, sizeof out);
    EXPECT_STREQ(out, "Generating\xE2\x80\xA6") << "a message that fits is kept";
  };
  ph.frame();
}

TEST_F(Wizard, the_progress_modal_shows_the_job_and_a_filler_bar) {
  build(rig.game.c_str());
  m->setup_active = 1;
  launcher_model_start_prepare_disc(m, rig.game.c_str());
  ASSERT_EQ(m->job_busy, 1);
  // A known start for the filler's arithmetic below.
  m->job_spinner = 0.0f;
  // This frame takes the filler from 0 to 0.02, which is why the first value recorded in the loop
  // is 0.04 and not 0.02.
  show(1);
  EXPECT_TRUE(progress_open());
  EXPECT_TRUE(shows("Generating") || shows("Preparing")) << h.text;
  // The filler grows by 0.02 a frame and starts again after full.
  std::vector<float> seen;
  // A full bar takes 50 steps of 0.02, so 52 frames after the first are enough to see it start
  // again.
  for (int i = 0; i < 52; i++) {
    h.frame();
    seen.push_back(m->job_spinner);
  }
  EXPECT_NEAR(seen[0], 0.04f, 1e-4);
  EXPECT_NEAR(seen[1], 0.06f, 1e-4);
  bool wrapped = false;
  // The value grows from frame to frame except at the restart, so a single drop proves the wrap.
  for (size_t i = 1; i < seen.size(); i++) wrapped |= seen[i] < seen[i - 1];
  EXPECT_TRUE(wrapped);
  for (float f : seen) EXPECT_LE(f, 1.0f);

  // A long status is cut; the error line shows under the bar.
  std::string longest;
  while (longest.size() < 250) longest += "\xC3\xA9t\xC3\xA9 ";
  // Written straight into the model while the worker is held at the gate. gated_job reports no
  // progress, so nothing replaces these values before the frame is drawn.
  std::snprintf(m->job_status, sizeof m->job_status, "%s", longest.c_str());
  m->job_progress = 0.5f;
  std::snprintf(m->job_error, sizeof m->job_error, "%s", "disk nearly full");
  show(1);
  EXPECT_TRUE(shows("\xE2\x80\xA6")) << h.text;
  // The first 200 bytes must not appear in one piece, so the message was really shortened and not
  // just followed by an ellipsis.
  EXPECT_FALSE(shows(longest.substr(0, 200))) << "cut";
  EXPECT_TRUE(shows("disk nearly full"));
  finish_job();
}

// ---- Other consoles ---------------------------------------------------------------------------------------

TEST_F(Wizard, system_kinds_and_their_texts) {
  // Names are matched by what they contain and without regard to case. PlayStation names win over
  // the others, so "GBA for PSX" counts as PlayStation; an empty or null name falls into the
  // general kind.
  struct Kind {
    const char* name;
    vl::SetupSystemKind kind;
  } kinds[] = {
      {"PlayStation", vl::kSetupPs1},    {"sony pLaYsTaTiOn", vl::kSetupPs1}, {"psx", vl::kSetupPs1},
      {"PS1", vl::kSetupPs1},            {"NES", vl::kSetupOther},          {"Super Nintendo", vl::kSetupSnes},
      {"snes", vl::kSetupSnes},          {"Game Boy Advance", vl::kSetupGba}, {"gba", vl::kSetupGba},
      {"", vl::kSetupOther},             {nullptr, vl::kSetupOther},        {"GBA for PSX", vl::kSetupPs1},
  };
  for (const Kind& k : kinds) EXPECT_EQ(vl::setup_system_kind(k.name), k.kind) << (k.name ? k.name : "(null)");

  // One row per kind of console. They differ in the wording, in whether the OpenBIOS button exists
  // and in whether a .bin file draws the track-image warning; PlayStation is the one with both.
  struct Texts {
    const char* system;
    const char* setup_text;
    const char* bios_title;
    const char* bios_empty;
    bool openbios_button;
    const char* disc_note;
    const char* step3;
    const char* button;
    bool track_warning;
  } rows[] = {
      {"PLAYSTATION", "Varoth needs a Disc to launch.", "1. PlayStation BIOS (optional)", "OpenBIOS", true,
       "multitrack", "3. Generate from disc", "Prepare disc\xE2\x80\xA6", true},
      {"Game Boy Advance", "Varoth needs a Game Boy Advance BIOS dump and a playable Disc", "1. GBA BIOS (required)",
       "(none selected)", false, "Select your verified Game Boy Advance ROM (.gba).", "3. Convert raw dump (optional)",
       "Convert raw dump\xE2\x80\xA6", false},
      {"SNES", "Varoth needs a playable Super Nintendo Disc before you can launch.", "1. BIOS", "(none selected)",
       false, "Select your Super Nintendo ROM (.sfc / .smc).", "3. Convert raw dump (optional)",
       "Convert raw dump\xE2\x80\xA6", false},
      {"NES", "Varoth needs a BIOS image and a playable Disc before you can launch.", "1. BIOS", "(none selected)",
       false, "Select your game ROM file.", "3. Convert raw dump (optional)", "Convert raw dump\xE2\x80\xA6", false},
  };
  // Without generate, step 3 uses prepare_disc and its text comes from the wizard, so the fallback
  // for each console can be compared.
  rig.config.generate = nullptr;
  rig.config.generate_label = nullptr;
  rig.config.offer_bios_regen = 0;
  rig.config.prepare_disc = gated_job;
  rig.config.setup_requires_generate = 1;
  // The same .bin file goes to every console, so the warning's presence depends on the system
  // alone.
  const fs::path track = rig.dir / "game.bin";
  setup_fixture::write_file(track, std::string(4096, 't'));
  for (const Texts& r : rows) {
    SCOPED_TRACE(r.system);
    rig.config.system_title = r.system;
    build(track.c_str());
    m->setup_active = 1;
    m->profile = &launcher_profile_psx;  // this program builds one profile; the texts follow the system name
    show();
    EXPECT_TRUE(shows(r.setup_text)) << h.text;
    EXPECT_TRUE(shows(r.bios_title));
    // Either mark is accepted because this test is about the text for an unset BIOS, not about its
    // verdict.
    EXPECT_TRUE(shows(std::string("Needed ") + r.bios_empty) || shows(std::string("OK ") + r.bios_empty)) << h.text;
    EXPECT_EQ(item("Use OpenBIOS##setup") != nullptr, r.openbios_button);
    EXPECT_TRUE(shows(r.disc_note));
    EXPECT_TRUE(shows(r.step3));
    ASSERT_NE(item("##setup_generate"), nullptr);
    EXPECT_EQ(item("##setup_generate")->label, std::string(r.button) + "##setup_generate");
    EXPECT_EQ(shows("You picked a track image (.bin)"), r.track_warning);
    if (!r.openbios_button) {
      asked().clear();
      ASSERT_TRUE(click("Browse BIOS##setup"));
      EXPECT_EQ(asked().back().title,
                std::string(r.bios_title) == "1. GBA BIOS (required)" ? "Select GBA BIOS (gba_bios.bin)"
                                                                       : "Select BIOS file");
      // With no desktop dialog the Browse click opened the built-in picker inside the wizard. It
      // is reset so that the media step, with its generate button, is drawn again.
      vl::rom_picker() = vl::RomPickerState{};
      show();
      asked().clear();
      // An empty answer is a cancelled dialog: the request is recorded and can be checked, but no
      // disc is chosen for a job.
      dialog_answer() = "";
      ASSERT_TRUE(click("##setup_generate"));
      ASSERT_EQ(asked().size(), 1u);
      EXPECT_EQ(asked()[0].title, "Select raw disc dump to convert");
      EXPECT_EQ(asked()[0].patterns.size(), 7u);
      EXPECT_EQ(asked()[0].description, "Disc dump");
      // Back to no desktop dialog, as the next row's BIOS click expects.
      dialog_answer() = "-";
    }
  }
}

// ---- Links -------------------------------------------------------------------------------------------------

TEST_F(Wizard, link_addresses_are_settings_and_only_web_addresses_open) {
  rig.config.offer_toolchain_step = 1;
  rig.config.toolchain_ready = tools_missing;
  build();
  m->setup_step = 0;
  m->toolchain_download = 0;
  show();
  EXPECT_TRUE(shows("ombrel-toolchains")) << h.text;
  // shows() finds the text while item() finds nothing, so the name is drawn as plain text that
  // cannot be clicked.
  EXPECT_EQ(item("ombrel-toolchains"), nullptr) << "no address: the label without a link";
  EXPECT_EQ(item("Open ombrel-toolchains releases"), nullptr);

  // Set after build(), and the next frames pick it up, so the addresses are read while drawing and
  // not stored when the model is made.
  setenv("OMBREL_TOOLCHAIN_REPO_URL", "https://example.org/ombrel-toolchains", 1);
  setenv("OMBREL_TOOLCHAIN_RELEASES_URL", "file:///etc/passwd", 1);
  show();
  ASSERT_NE(item("ombrel-toolchains"), nullptr);
  // The second address has a file scheme. It is refused by leaving the button out, so there is
  // nothing to click.
  EXPECT_EQ(item("Open ombrel-toolchains releases"), nullptr) << "not a web address";
  EXPECT_EQ(hover_tip("ombrel-toolchains"), "https://example.org/ombrel-toolchains");
  ASSERT_TRUE(click("ombrel-toolchains"));
  // The full list is compared, which also shows that one click opens the address once.
  EXPECT_EQ(opened_links(), (std::vector<std::string>{"https://example.org/ombrel-toolchains"}));

  // The upper-case scheme must count as a web address, and the address is handed on as written,
  // without being changed to lower case.
  setenv("RECOMP_DISC_DUMPER_URL", "HTTPS://example.org/dumper", 1);
  m->setup_step = 1;
  show();
  ASSERT_NE(item("Disc-dumping tool"), nullptr);
  ASSERT_TRUE(click("Disc-dumping tool"));
  EXPECT_EQ(opened_links().back(), "HTTPS://example.org/dumper");
}

}  // namespace

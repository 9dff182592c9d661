// The first-run setup wizard in the launcher's real window and frame loop
// under a private Xvfb, shot at each of its steps (build tools, BIOS and
// disc, a disc set, the progress of a generate job) and compared with its
// goldens.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_views_internal.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/launcher/support/views_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr char kWizardBounds[] = "1280x800";
constexpr char kCue[] = "FILE \"x.bin\" BINARY\n";

bool write_text(const fs::path& path, const char* text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fputs(text, f) >= 0;
  return std::fclose(f) == 0 && ok;
}

class WizardShots : public vor_test::ViewsTest<kWizardBounds> {
 protected:
  void SetUp() override {
    vor_test::ViewsTest<kWizardBounds>::SetUp();
    old_ = fs::current_path();
    // Paths shown shortened at the left end in a folder name of fixed text.
    top_ = fs::temp_directory_path() / ("vor_wizard_shots_" + std::to_string(::getpid()));
    dir_ = top_ / "the-first-run-setup-wizard-of-the-launcher-in-its-own-window-shots";
    fs::remove_all(top_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    for (const char* v : {"OMBREL_TOOLCHAIN_REPO_URL", "OMBREL_TOOLCHAIN_RELEASES_URL", "RECOMP_DISC_DUMPER_URL"})
      unsetenv(v);
    config_.game_title = "Varoth Orvane";
    config_.system_title = "PLAYSTATION";
    config_.media_word = "Disc";
    config_.codegen_present = 1;
    config_.offer_bios_choice = 1;
    config_.first_run_setup = 1;
    config_.setup_requires_generate = 1;
    config_.generate = held_generate;
    config_.rebuild = held_generate;
    config_.build_after_generate = 1;
    config_.relaunch_after_build = 1;
    config_.offer_bios_regen = 1;
    config_.bios_regen_label = "Generate BIOS + game C & rebuild";
    config_.prepare_status_text = "Generating BIOS + game sources\xE2\x80\xA6";
    config_.generate_label = "Generate & rebuild\xE2\x80\xA6";
    config_.generate_help =
        "Uses your legal disc with the local tarvel SDK to generate BIOS + game C, then quits and rebuilds via a "
        "helper.";
  }
  void TearDown() override {
    release();
    launcher_job_wait();
    fs::current_path(old_);
    fs::remove_all(top_);
    vor_test::ViewsTest<kWizardBounds>::TearDown();
  }

  // A generate that reports 40 % and holds until released.
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static bool& released() {
    static bool r = false;
    return r;
  }
  static void release() {
    std::lock_guard<std::mutex> g(lock());
    released() = true;
    cv().notify_all();
  }
  static int held_generate(const char*, char* out, int size, char*, int, RecompLauncherCProgressFn progress,
                           void* job) {
    if (progress) progress(job, 0.4f, "Translating the boot executable (unit 12 of 30)\xE2\x80\xA6");
    std::unique_lock<std::mutex> g(lock());
    cv().wait(g, [] { return released(); });
    std::snprintf(out, (size_t)size, "%s", "");
    return 0;
  }
  static int tools_missing(void*) { return 0; }

  // Runs the launcher until the script's shot; the shot compared with its golden.
  void shoot(const char* golden, const std::function<void(LauncherModel*)>& setup, int wait_frames = 20) {
    released() = false;
    const fs::path shot = dir_ / (std::string(golden) + ".png");
    // No "quit": the launcher closes a few frames after the script's end,
    // and a held job is released once the shot is on disk (closing the
    // window waits for the job).
    const std::string script = "size:1280x720;wait:" + std::to_string(wait_frames) + ";shot:" + shot.string();
    SDL_setenv_unsafe("LNG_SCRIPT", script.c_str(), 1);
    vor_test::ViewDriver d;
    d.capture_text = true;
    d.frame_cap = 300;
    d.setup = setup;
    bool wizard_seen = false;
    d.step = [&](int, LauncherModel*) {
      wizard_seen |= d.shows("First-run setup") || d.shows("Setup progress");
      if (fs::exists(shot)) release();
      return true;
    };
    d.run(nullptr, &config_, game_.empty() ? nullptr : game_.c_str());
    SDL_unsetenv_unsafe("LNG_SCRIPT");
    release();
    launcher_job_wait();
    ASSERT_TRUE(fs::exists(shot)) << golden;
    EXPECT_TRUE(wizard_seen) << d.last_text;
    vor_test::RgbImage actual;
    ASSERT_TRUE(vor_test::load_png(shot.string(), actual));
    const std::string failed = vor_test::check_golden(actual, golden, 2, (size_t)actual.w * actual.h / 1000);
    EXPECT_TRUE(failed.empty()) << failed;
  }

  RecompLauncherCConfig config_{};
  std::string game_;
  fs::path old_, top_, dir_;
};

TEST_F(WizardShots, the_build_tools_step) {
  config_.offer_toolchain_step = 1;
  config_.toolchain_ready = tools_missing;
  shoot("setup_wizard_tools", [](LauncherModel* m) {
    m->toolchain_download = 0;  // the offline zip row
  });
}

TEST_F(WizardShots, the_bios_and_disc_step) {
  const fs::path disc = dir_ / "Varoth Orvane (USA) (Track 1).bin";
  ASSERT_TRUE(write_text(disc, "not a disc"));
  game_ = disc.string();
  shoot("setup_wizard_media", nullptr);
}

TEST_F(WizardShots, a_disc_set) {
  const std::string one = (dir_ / "Varoth Orvane (Disc 1).cue").string();
  const std::string two = (dir_ / "Varoth Orvane (Disc 2).cue").string();
  ASSERT_TRUE(write_text(one, kCue));
  const RecompLauncherCDisc roster[2] = {{1, nullptr, one.c_str()}, {2, nullptr, two.c_str()}};
  config_.disc_roster = roster;
  config_.disc_roster_count = 2;
  shoot("setup_wizard_discs", nullptr);
}

TEST_F(WizardShots, the_progress_of_a_generate_job) {
  const fs::path disc = dir_ / "Varoth Orvane (USA).cue";
  ASSERT_TRUE(write_text(disc, kCue));
  game_ = disc.string();
  shoot("setup_wizard_progress", [disc](LauncherModel* m) { launcher_model_start_prepare_disc(m, disc.c_str()); });
}

}  // namespace

// The launcher's background jobs on a real worker thread, with host
// callbacks that block until the test releases them: one job at a time,
// progress reports, a generate chained into the rebuild without an idle
// poll and the relaunch result, failures and the BIOS revert, the build
// tools, the profile-guided build, the host's unterminated texts read
// within their buffers, and the window closed while a job runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/launcher_shell.h"
#include "tests/launcher/launcher_setup_fixture.h"

namespace {

using namespace setup_fixture;
using namespace std::chrono_literals;

// The tests never create this file. What the launcher learns about it comes from the answers
// scripted with answer().
constexpr const char* kRetailBios = "/b/scph1001.bin";

// What one host callback does when the worker calls it.
struct Behaviour {
  bool block;  // wait for release()
  int result;
  // Tests use an empty output with result 1 to play a host that claims success but names no file.
  std::string output;  // "" writes nothing
  std::string error;
  bool unterminated;  // fill output and error to their capacity
  // The defaults let a test write only what matters: {true, 1, path} blocks and then succeeds with
  // that path, and a default Behaviour returns success at once without any text.
  Behaviour(bool block_ = false, int result_ = 1, std::string output_ = "", std::string error_ = "",
            bool unterminated_ = false)
      : block(block_), result(result_), output(std::move(output_)), error(std::move(error_)),
        unterminated(unterminated_) {}
};

// The fake code-generation host: its callbacks record each call and block
// on a condition variable until the test releases them.
struct FakeHost {
  // Guards calls, released, progress and job, which the worker and the test thread both use.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;  // "<name> <input>"
  // Good for one callback only: run() clears it on the way out, so the next blocking callback
  // waits for a release of its own.
  bool released = false;
  Behaviour generate, rebuild, pgo, toolchain;
  // Written by the worker before it takes the lock. Tests read the mode and the archive only after
  // the job has ended.
  int toolchain_mode = -1;
  std::string toolchain_archive;
  // The progress function and the handle of the latest call, kept so a test can send reports from
  // its own thread while the callback is blocked.
  RecompLauncherCProgressFn progress = nullptr;
  void* job = nullptr;

  // Runs on the worker thread. It records the call, waits if told to, and only then fills the
  // texts, so the launcher gets no result before the release. out may be null, as the toolchain
  // callback has no output, but err must be a real buffer.
  int run(const char* name, const Behaviour& b, const char* input, char* out, int out_cap, char* err, int err_cap,
          RecompLauncherCProgressFn progress_fn, void* handle) {
    {
      std::unique_lock<std::mutex> lock(mu);
      calls.push_back(std::string(name) + " " + (input ? input : "(null)"));
      progress = progress_fn;
      job = handle;
      // Wakes wait_calls() only after progress and job are stored, so a test that has seen the
      // call can use both.
      cv.notify_all();
      // The wait gives up the mutex, so the test can still read the calls or release. The
      // condition also covers a release that came before the wait and wake-ups without a cause.
      if (b.block) cv.wait(lock, [&] { return released; });
      released = false;
    }
    // Fills both buffers to the last byte with no terminator, so a launcher that treated them as
    // plain C strings would read past the end.
    if (b.unterminated) {
      if (out) std::memset(out, 'x', (size_t)out_cap);
      std::memset(err, 'e', (size_t)err_cap);
    } else {
      if (out && !b.output.empty()) std::snprintf(out, (size_t)out_cap, "%s", b.output.c_str());
      if (!b.error.empty()) std::snprintf(err, (size_t)err_cap, "%s", b.error.c_str());
    }
    return b.result;
  }
  // n counts every call since the setup was made, not new ones: after a generate, waiting for the
  // rebuild means wait_calls(2). Returns false when the limit passes, so a callback that never
  // comes fails the test instead of hanging it.
  bool wait_calls(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
  // Lets one blocked callback go on. Two releases before a callback takes the first count as one,
  // because there is only a flag.
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  // Returns a copy made under the lock, so the caller can go through it while the worker adds to
  // the original.
  std::vector<std::string> call_list() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};
// The callbacks carry no pointer of the test's own, so they find the host here. The setup built
// last owns it, which a test with two setups has to take into account.
FakeHost* s_host = nullptr;

// This callback and the two after it differ only in the name they record and the Behaviour they
// follow. Everything else happens in run().
int fake_generate(const char* in, char* out, int oc, char* err, int ec, RecompLauncherCProgressFn p, void* job) {
  return s_host->run("generate", s_host->generate, in, out, oc, err, ec, p, job);
}
int fake_rebuild(const char* in, char* out, int oc, char* err, int ec, RecompLauncherCProgressFn p, void* job) {
  return s_host->run("rebuild", s_host->rebuild, in, out, oc, err, ec, p, job);
}
int fake_pgo(const char* in, char* out, int oc, char* err, int ec, RecompLauncherCProgressFn p, void* job) {
  return s_host->run("pgo", s_host->pgo, in, out, oc, err, ec, p, job);
}
// Takes a mode and an archive instead of an input file and has no output text, so both are stored
// here and run() gets null for them. The call is therefore recorded as "toolchain (null)".
int fake_toolchain(int mode, const char* archive, char* err, int ec, RecompLauncherCProgressFn p, void* job) {
  s_host->toolchain_mode = mode;
  s_host->toolchain_archive = archive ? archive : "(null)";
  return s_host->run("toolchain", s_host->toolchain, nullptr, nullptr, 0, err, ec, p, job);
}

// A setup with the fake host's callbacks in the configuration record.
struct JobSetup : SetupRig {
  FakeHost host;
  JobSetup() {
    s_host = &host;
    codegen();
    config.generate = fake_generate;
    config.rebuild = fake_rebuild;
    config.pgo_optimize = fake_pgo;
    config.ensure_toolchain = fake_toolchain;
  }
  // The order matters. Blocking is switched off first, so a callback that starts late doesn't
  // wait. The release then wakes one that already does, and the wait for the job comes before
  // s_host is cleared, because a running callback still uses it.
  ~JobSetup() {
    // A failed expectation must not leave a worker waiting for ever.
    host.generate.block = host.rebuild.block = host.pgo.block = host.toolchain.block = false;
    host.release();
    launcher_job_wait();
    s_host = nullptr;
  }
};

// Polls like the views' frame loop until the job is idle; false on timeout.
bool poll_until_idle(LauncherModel& m, std::chrono::milliseconds limit = 5000ms) {
  // The steady clock, so a change of the system time can't shorten or stretch the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (m.job_busy) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The worker's result reaches the model only through this poll. Without it job_busy would stay
    // set even after the worker had finished.
    launcher_model_poll_prepare_disc(&m);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LauncherJobs, a_second_start_while_a_job_runs_changes_nothing) {
  JobSetup s;
  s.host.generate = {true, 1, (s.dir / "prepared.cue").string()};
  // Reports the tools as missing, so the toolchain start tried below is held back by the running
  // job and not because there is nothing to install.
  s.config.toolchain_ready = [](void*) { return 0; };
  s.config.offer_toolchain_step = 1;
  LauncherModel& m = s.build_with_game();
  launcher_model_start_prepare_disc(&m, s.game.c_str());
  ASSERT_EQ(m.job_busy, 1);
  EXPECT_STREQ(m.job_status, "Preparing disc image\xE2\x80\xA6");
  // From here on the worker sits inside the callback, so the model can change only through the
  // calls this test makes.
  ASSERT_TRUE(s.host.wait_calls(1));
  EXPECT_EQ(launcher_job_worker_active(), 1);

  // Takes a byte copy of the whole model, so a write to any field shows, including ones the test
  // doesn't name. No poll may come between the copy and the comparison, because each poll moves
  // the spinner.
  std::vector<uint8_t> before(sizeof m);
  std::memcpy(before.data(), &m, sizeof m);
  // Each of these can start a job or change a dialog when the launcher is idle. While a job runs
  // they must all leave without a trace, not even an error text.
  launcher_model_start_prepare_disc(&m, (s.dir / "other.cue").c_str());
  launcher_model_start_rebuild(&m);
  launcher_model_start_ensure_toolchain(&m);
  launcher_model_request_pgo_optimize(&m);
  launcher_model_pgo_confirm_accept(&m);
  launcher_model_bios_confirm_accept(&m);
  lm_bios_kick_generate(&m);
  EXPECT_EQ(std::memcmp(before.data(), &m, sizeof m), 0);
  EXPECT_EQ(s.host.call_list().size(), 1u);

  // A second launcher model cannot take the record while the worker runs.
  JobSetup other;
  // The second model isn't busy itself, so its own flag can't hold the start back. The refusal
  // comes from the one worker record that all models share, and it appears as an error text.
  LauncherModel& m2 = other.build_with_game();
  launcher_model_start_prepare_disc(&m2, other.game.c_str());
  EXPECT_EQ(m2.job_busy, 0);
  EXPECT_STREQ(m2.job_error, "Failed to start prepare thread.");
  // Building the second setup pointed s_host at its own host. This points it back to the one whose
  // job is still running.
  s_host = &s.host;

  s.host.release();
  ASSERT_TRUE(poll_until_idle(m));
  EXPECT_EQ(launcher_job_worker_active(), 0) << "the poll joined the worker";
  EXPECT_EQ(std::string(m.rom_path), (s.dir / "prepared.cue").string());
  EXPECT_STREQ(m.job_status, "Disc ready.");
  EXPECT_EQ(m.build_done, 1);
}

TEST(LauncherJobs, progress_reports_reach_the_model_through_the_poll) {
  JobSetup s;
  s.host.generate = {true, 1, "/p/out.cue"};
  LauncherModel& m = s.build_with_game();
  launcher_model_start_prepare_disc(&m, s.game.c_str());
  // The progress function and the handle exist only once the callback has been entered, so this
  // wait must come before they are used.
  ASSERT_TRUE(s.host.wait_calls(1));
  EXPECT_EQ(s.host.job != nullptr, true);
  // Called from the test thread in place of the worker. The model shows nothing of it until the
  // next poll copies the report.
  s.host.progress(s.host.job, 0.25f, "Generating sources");
  launcher_model_poll_prepare_disc(&m);
  EXPECT_FLOAT_EQ(m.job_progress, 0.25f);
  EXPECT_STREQ(m.job_status, "Generating sources");
  // One poll since the start, so the spinner has moved by one step of 0.02.
  EXPECT_FLOAT_EQ(m.job_spinner, 0.02f);
  // A negative fraction and an empty text each mean no news, so the poll keeps the earlier bar and
  // status.
  s.host.progress(s.host.job, -1.0f, "");
  launcher_model_poll_prepare_disc(&m);
  EXPECT_FLOAT_EQ(m.job_progress, 0.25f) << "the bar keeps its value";
  EXPECT_STREQ(m.job_status, "Generating sources");
  int not_ours = 0;
  s.host.progress(&not_ours, 0.9f, "stray");  // a handle the launcher never gave out
  launcher_model_poll_prepare_disc(&m);
  EXPECT_FLOAT_EQ(m.job_progress, 0.25f);
  s.host.release();
  ASSERT_TRUE(poll_until_idle(m));
  // The end of the job takes the bar from 0.25 to -1, so no old fraction is left for the next job.
  EXPECT_FLOAT_EQ(m.job_progress, -1.0f);
}

TEST(LauncherJobs, generate_chains_into_the_rebuild_and_ends_for_a_relaunch) {
  JobSetup s;
  // This folder must exist because the launcher also writes its settings files next to the rebuilt
  // program, as checked at the end.
  const fs::path release = s.dir / "release";
  fs::create_directories(release);
  const std::string prepared = (s.dir / "prepared.cue").string();
  write_file(prepared, "p");
  // Both callbacks block, so the test can look at the model between the generate and the rebuild.
  s.host.generate = {true, 1, prepared};
  s.host.rebuild = {true, 1, (release / "game").string()};
  s.config.build_after_generate = 1;
  s.config.relaunch_after_build = 1;
  s.config.rebuild_status_text = "Scheduling rebuild\xE2\x80\xA6";
  s.config.persist_setup = record_persist;
  s.answer("", 1, 0, "");
  s.answer(kRetailBios, 0, 1, "Not compiled in.");
  LauncherModel& m = s.build_with_game();

  // The retail BIOS is confirmed outside the wizard: adopted, then generated.
  launcher_model_request_bios_path(&m, kRetailBios);
  ASSERT_EQ(m.bios_confirm_open, 1);
  launcher_model_bios_confirm_accept(&m);
  EXPECT_STREQ(m.settings.bios, kRetailBios);
  // The choice is in the settings already, but the prior one is kept so that a failure can bring
  // it back.
  EXPECT_EQ(m.bios_prior_saved, 1);
  ASSERT_EQ(m.job_busy, 1);
  ASSERT_TRUE(s.host.wait_calls(1));
  EXPECT_EQ(s.host.call_list()[0], "generate " + s.game.string());

  s.host.release();
  // One poll takes the generate's result and starts the rebuild at once.
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Polls inside the wait, because the rebuild is started by the poll that takes the generate's
  // result. Waiting on the host alone would never see the second call.
  while (s.host.call_list().size() < 2 && std::chrono::steady_clock::now() < end) {
    launcher_model_poll_prepare_disc(&m);
    // A frame loop that saw job_busy at 0 here would take the work for finished, although the
    // rebuild was still to come.
    ASSERT_EQ(m.job_busy, 1) << "no idle poll between generate and rebuild";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(s.host.wait_calls(2));
  // The rebuild gets the file the generate produced, not the game path the user chose.
  EXPECT_EQ(s.host.call_list()[1], "rebuild " + prepared);
  EXPECT_EQ(std::string(m.rom_path), prepared);
  EXPECT_STREQ(m.job_status, "Scheduling rebuild\xE2\x80\xA6");
  EXPECT_EQ(m.bios_prior_saved, 1) << "uncommitted until the rebuild ends";
  EXPECT_EQ(m.result, 0);

  s.host.release();
  ASSERT_TRUE(poll_until_idle(m));
  // Result 3 ends the launcher for a relaunch. It is set only after the rebuild, and relaunch_exe
  // then names the program to start.
  EXPECT_EQ(m.result, 3);
  EXPECT_EQ(std::string(m.relaunch_exe), (release / "game").string());
  EXPECT_STREQ(m.job_status, "Build complete \xE2\x80\x94 restarting\xE2\x80\xA6");
  EXPECT_EQ(m.build_done, 1);
  // Success makes the new BIOS final, so the saved prior choice is dropped and can't be restored
  // by a later failure.
  EXPECT_EQ(m.bios_prior_saved, 0);
  EXPECT_STREQ(m.bios_prior, "");
  EXPECT_STREQ(m.settings.bios, kRetailBios);
  // The choices are written to the working folder, the program's folder and the folder of the
  // rebuilt program, so the relaunched one finds them beside itself. Each file holds one path and
  // a newline.
  for (const fs::path& folder : {s.cwd, s.exe, release}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(slurp(folder / "rom.cfg"), prepared + "\n");
    EXPECT_EQ(slurp(folder / "bios.cfg"), std::string(kRetailBios) + "\n");
  }
  // Only the last call is compared, since earlier steps may have saved settings as well.
  EXPECT_EQ(persist_calls().back(), "game=" + prepared + " bios=" + kRetailBios);
}

TEST(LauncherJobs, failures_restore_the_prior_bios_and_reopen_the_wizard) {
  // A result of 1 with no output path is still a failure, because there is no disc to go on with.
  // A text from the host is shown as it stands, and a silent failure gets the launcher's default.
  const struct {
    const char* name;
    Behaviour generate;
    const char* error;
  } cases[] = {
      {"success with an empty output", {false, 1, "", ""}, "Disc prepare failed."},
      {"host error text", {false, 0, "", "Disc verification failed (wrong dump)."},
       "Disc verification failed (wrong dump)."},
      {"silent failure", {false, 0, "", ""}, "Disc prepare failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSetup s;
    s.host.generate = c.generate;
    s.config.setup_requires_generate = 1;
    s.answer("", 1, 0, "");
    s.answer(kRetailBios, 0, 1, "");
    LauncherModel& m = s.build_with_game();
    m.setup_active = 1;  // adopted at once inside the wizard
    launcher_model_request_bios_path(&m, kRetailBios);
    ASSERT_STREQ(m.settings.bios, kRetailBios);
    // Starts the generate for the newly chosen BIOS. The callbacks don't block in these cases, so
    // the failure arrives through the polls below.
    launcher_model_setup_start_bios_regen(&m);
    EXPECT_EQ(m.setup_active, 0) << "the wizard closes while the job runs";
    EXPECT_EQ(m.bios_regen_requested, 1);
    ASSERT_TRUE(poll_until_idle(m));
    EXPECT_STREQ(m.job_error, c.error);
    EXPECT_STREQ(m.job_status, "");
    EXPECT_STREQ(m.settings.bios, "") << "the prior choice is back";
    EXPECT_EQ(m.bios_prior_saved, 0);
    // The wizard comes back at step 1, where the BIOS is chosen, so the user can pick another one.
    EXPECT_EQ(m.setup_active, 1);
    EXPECT_EQ(m.setup_step, 1);
    // The request is used up by the failed run, so a new one has to be made explicitly.
    EXPECT_EQ(m.bios_regen_requested, 0);
    EXPECT_EQ(m.build_done, 0);
  }
}

TEST(LauncherJobs, build_tools_succeed_to_the_bios_step_or_fail_with_a_text) {
  // The mode passed to the host is 0 for an archive, 1 for a download and 2 for an update. The
  // "update" case sets both flags, and update wins over download. The archive path is passed only
  // in mode 0, and the other modes give the host null, recorded as "(null)".
  const struct {
    const char* name;
    uint8_t download, update;
    const char* zip;
    Behaviour toolchain;
    int mode;
    const char* archive;
    const char* title;
    const char* status_at_start;
    uint8_t ok_after;
    const char* status_after;
    const char* error_after;
  } cases[] = {
      {"download", 1, 0, "", {false, 1}, 1, "(null)", "Installing build tools\xE2\x80\xA6",
       "Downloading portable cmake/clang\xE2\x80\xA6", 1, "Build tools ready \xE2\x80\x94 continue with BIOS and disc.",
       ""},
      {"archive", 0, 0, "/t/cmake-clang-v1.zip", {false, 1}, 0, "/t/cmake-clang-v1.zip",
       "Installing build tools\xE2\x80\xA6", "Installing toolchain from zip\xE2\x80\xA6", 1,
       "Build tools ready \xE2\x80\x94 continue with BIOS and disc.", ""},
      {"update", 1, 1, "", {false, 1}, 2, "(null)", "Updating build tools\xE2\x80\xA6",
       "Downloading toolchain update\xE2\x80\xA6", 1, "Build tools ready \xE2\x80\x94 continue with BIOS and disc.",
       ""},
      {"failure", 1, 0, "", {false, 0}, 1, "(null)", "Installing build tools\xE2\x80\xA6",
       "Downloading portable cmake/clang\xE2\x80\xA6", 0, "", "Toolchain install failed."},
      {"failure with a text", 1, 0, "", {false, 0, "", "Checksum mismatch."}, 1, "(null)",
       "Installing build tools\xE2\x80\xA6", "Downloading portable cmake/clang\xE2\x80\xA6", 0, "",
       "Checksum mismatch."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSetup s;
    s.host.toolchain = c.toolchain;
    s.config.offer_toolchain_step = 1;
    // Keeps saying the tools are missing, even after the install. The success checked below
    // therefore comes from the callback's result and not from asking again.
    s.config.toolchain_ready = [](void*) { return 0; };
    LauncherModel& m = s.build_with_game();
    m.toolchain_download = c.download;
    m.toolchain_update = c.update;
    std::snprintf(m.toolchain_zip, sizeof m.toolchain_zip, "%s", c.zip);
    // Starts at the build-tools step, so the move to step 1 can be seen, and so can staying at 0
    // after a failure.
    m.setup_step = 0;
    launcher_model_start_ensure_toolchain(&m);
    ASSERT_EQ(m.job_busy, 1);
    EXPECT_STREQ(m.job_title, c.title);
    EXPECT_STREQ(m.job_status, c.status_at_start);
    ASSERT_TRUE(poll_until_idle(m));
    EXPECT_EQ(s.host.toolchain_mode, c.mode);
    EXPECT_EQ(s.host.toolchain_archive, c.archive);
    EXPECT_STREQ(m.job_title, "");
    EXPECT_EQ(m.toolchain_ok, c.ok_after);
    EXPECT_EQ(m.setup_step, c.ok_after ? 1 : 0);
    // Success clears the update flag, so the same update isn't offered again.
    EXPECT_EQ(m.toolchain_update, c.ok_after ? 0 : c.update) << "installed tools are current";
    EXPECT_STREQ(m.job_status, c.status_after);
    EXPECT_STREQ(m.job_error, c.error_after);
  }
}

TEST(LauncherJobs, build_tools_answers_without_a_job) {
  // Each case is settled before a worker starts. No step to offer and tools already present both
  // count as done, while a missing callback and a missing source leave the wizard where it is with
  // an error.
  const struct {
    const char* name;
    bool step, ready, callback;
    uint8_t download;
    const char* status;
    const char* error;
  } cases[] = {
      {"no build-tools step", false, false, true, 1, "", ""},
      {"tools already there", true, true, true, 1, "Using existing portable toolchain.", ""},
      {"no install callback", true, false, false, 1, "", "Toolchain install is not available in this build."},
      {"nothing to install from", true, false, true, 0, "",
       "Select a cmake-clang-v1 toolchain zip, or enable automatic download."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSetup s;
    s.config.offer_toolchain_step = c.step ? 1 : 0;
    // The plus sign turns each lambda into a plain function pointer. The two lambdas have
    // different types, and this gives the conditional one type for both sides.
    s.config.toolchain_ready = c.ready ? +[](void*) { return 1; } : +[](void*) { return 0; };
    if (!c.callback) s.config.ensure_toolchain = nullptr;
    LauncherModel& m = s.build_with_game();
    // Cleared after the build, so a 1 found below was set by the call under test and not while the
    // model was made.
    m.toolchain_ok = 0;
    m.setup_step = 0;
    m.toolchain_download = c.download;
    launcher_model_start_ensure_toolchain(&m);
    EXPECT_EQ(m.job_busy, 0);
    EXPECT_STREQ(m.job_status, c.status);
    EXPECT_STREQ(m.job_error, c.error);
    // Only these two answers move the wizard on from step 0 to step 1.
    const bool done = !c.step || c.ready;
    EXPECT_EQ(m.toolchain_ok, done ? 1 : 0);
    EXPECT_EQ(m.setup_step, done ? 1 : 0);
  }
}

TEST(LauncherJobs, profile_guided_build_behind_its_confirmation) {
  JobSetup s;
  s.host.pgo = {false, 1, "/release/game-pgo"};
  // Built without a game on purpose. The confirmation still opens, and the missing disc is noticed
  // only when it is accepted.
  LauncherModel& m = s.build();
  launcher_model_request_pgo_optimize(&m);
  EXPECT_EQ(m.pgo_confirm_open, 1);
  launcher_model_pgo_confirm_accept(&m);
  // Accepting closes the dialog even when no job can start, so the error text isn't hidden behind
  // it.
  EXPECT_EQ(m.pgo_confirm_open, 0);
  EXPECT_EQ(m.job_busy, 0);
  EXPECT_STREQ(m.job_error, "Select a disc image before optimizing FMV.");

  launcher_model_set_rom(&m, s.game.c_str());
  launcher_model_request_pgo_optimize(&m);
  launcher_model_pgo_confirm_cancel(&m);
  EXPECT_EQ(m.pgo_confirm_open, 0);
  launcher_model_request_pgo_optimize(&m);
  launcher_model_pgo_confirm_accept(&m);
  ASSERT_EQ(m.job_busy, 1);
  EXPECT_STREQ(m.job_title, "Optimize FMV Playback");
  ASSERT_TRUE(poll_until_idle(m));
  EXPECT_EQ(s.host.call_list().back(), "pgo " + s.game.string());
  EXPECT_STREQ(m.relaunch_exe, "/release/game-pgo");
  EXPECT_STREQ(m.job_status, "FMV optimize complete.");
  // The path of the new program is stored all the same. Only the automatic restart depends on the
  // setting.
  EXPECT_EQ(m.result, 0) << "no relaunch without relaunch_after_build";

  // The FMV timing job has no host callback here: its dialog never opens.
  launcher_model_request_fmv_timing_optimize(&m);
  EXPECT_EQ(m.fmv_timing_confirm_open, 0);
  // Accepting without an open dialog must not start a job either.
  launcher_model_fmv_timing_confirm_accept(&m);
  EXPECT_EQ(m.job_busy, 0);
}

TEST(LauncherJobs, the_worker_reports_a_missing_callback) {
  JobSetup s;
  s.config.rebuild = nullptr;
  LauncherModel& m = s.build_with_game();
  launcher_model_start_rebuild(&m);
  EXPECT_EQ(m.job_busy, 0) << "the start checks the callback";
  // Goes around the check in the start function, so the worker itself meets the null callback. It
  // has to report an error through the normal poll instead of calling it.
  launcher_model_begin_rebuild_locked(&m);
  ASSERT_EQ(m.job_busy, 1);
  ASSERT_TRUE(poll_until_idle(m));
  EXPECT_STREQ(m.job_error, "No rebuild callback.");

  // The model has its own callback field, so it is set there. Changing the configuration would
  // come too late for a model already built.
  m.rebuild = fake_rebuild;
  // With the callback in place, the empty game path is the only thing left that can stop the
  // rebuild.
  m.rom_path[0] = '\0';
  launcher_model_start_rebuild(&m);
  EXPECT_STREQ(m.job_error, "Select a ROM before rebuilding.");
}

TEST(LauncherJobs, unterminated_host_texts_are_read_within_their_buffers) {
  JobSetup s;
  // The last field fills both texts to their capacity without a terminator.
  s.host.rebuild = {false, 1, "", "", true};
  LauncherModel& m = s.build_with_game();
  launcher_model_start_rebuild(&m);
  ASSERT_TRUE(poll_until_idle(m));
  // 511 characters: the text is cut so that a terminator still fits in 512 bytes.
  EXPECT_EQ(std::string(m.relaunch_exe), std::string(511, 'x'));

  // The same host with a failing result, so this time the error text is read. Its limit is 255
  // characters and a terminator.
  s.host.rebuild = {false, 0, "", "", true};
  launcher_model_start_rebuild(&m);
  ASSERT_TRUE(poll_until_idle(m));
  EXPECT_STREQ(m.job_status, "");
  EXPECT_EQ(std::string(m.job_error), std::string(255, 'e'));
}

// ---- The window closed while a job runs --------------------------------------------------------

struct WindowRun {
  // The hooks below are lambdas without captures, as function pointers require, so they reach the
  // test's setup through s_run.
  JobSetup* setup = nullptr;
  // Atomic because the launcher thread sets it while the test thread polls it.
  std::atomic<bool> job_started{false};
};
WindowRun* s_run = nullptr;

TEST(LauncherJobs, closing_the_window_waits_for_the_running_job) {
  JobSetup s;
  s.host.generate = {true, 1, "/p/out.cue"};
  WindowRun run;
  run.setup = &s;
  s_run = &run;
  LauncherShellHooks hooks{};
  // Reports success without opening anything, so the launcher goes on to the backend hook with no
  // real window.
  hooks.platform_open = [](LauncherPlatform*, const char*, int, int) { return 1; };
  // Takes the place of the views' loop: it starts a job, waits until the host callback has been
  // entered, and then leaves as if the user had closed the window. The job is certain to be
  // running at that moment.
  hooks.backend_run = [](LauncherPlatform*, LauncherModel* m, const LauncherTheme*) {
    launcher_model_start_prepare_disc(m, s_run->setup->game.c_str());
    s_run->job_started = m->job_busy == 1 && s_run->setup->host.wait_calls(1);
    m->result = 2;  // the close button
    return 2;
  };
  launcher_shell_set_hooks(&hooks);

  // Atomic, as the test reads it while the launcher thread is still running. code is a plain int
  // and is read only after the join.
  std::atomic<bool> returned{false};
  int code = -1;
  testing::internal::CaptureStderr();
  // The launcher call has to run on a thread of its own: it doesn't return until the job ends, and
  // the job ends only when this test releases it.
  std::thread launcher([&] {
    code = recomp_launcher_run_window("t", &s.block, &s.config, nullptr, s.game.c_str(), nullptr, 0);
    returned = true;
  });
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!run.job_started && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(run.job_started);
  // Gives the launcher time to return too early. Without the pause, the next check could pass just
  // because the thread had not got that far.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned) << "the launcher call outlived its job";
  EXPECT_EQ(launcher_job_worker_active(), 1);
  // Lets the callback finish, which allows the launcher call to join its worker and return.
  s.host.release();
  launcher.join();
  const std::string err = testing::internal::GetCapturedStderr();
  launcher_shell_set_hooks(nullptr);
  s_run = nullptr;
  EXPECT_EQ(code, RECOMP_LAUNCHER_EXIT);
  EXPECT_EQ(launcher_job_worker_active(), 0) << "the worker was joined";
  EXPECT_NE(err.find("launcher: waiting for the running job to finish"), std::string::npos) << err;

  // The next launcher call can run a job of its own.
  s.host.generate = {false, 1, "/p/next.cue"};
  // Uses the same host and configuration again: the closed run must have given up the shared
  // worker record, or this start would be refused.
  LauncherModel& m = s.build_with_game();
  launcher_model_start_prepare_disc(&m, s.game.c_str());
  ASSERT_EQ(m.job_busy, 1);
  ASSERT_TRUE(poll_until_idle(m));
  EXPECT_STREQ(m.rom_path, "/p/next.cue");
}

}  // namespace

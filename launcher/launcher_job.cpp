// The launcher's background jobs: one process-wide job record, one worker
// thread per job that calls a host callback (disc preparation or generate,
// rebuild, the profile-guided and FMV timing builds, the build tools), and
// the poll through which the launcher thread takes progress and results
// into the model: the prepared game file, the executable to relaunch, the
// BIOS choice committed or reverted, a rebuild chained after a generate, or
// the launcher ended for a relaunch. The worker is joined, never detached:
// the poll joins it once it has finished, and the entry point waits for it
// when the window closes while it runs, so no host callback is cut off by
// the process ending.
//
// [SECTION] Job record
// [SECTION] Worker
// [SECTION] Launching
// [SECTION] Start operations
// [SECTION] Poll
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_setup.h"

namespace {

using vor_launcher::copy_text;

// ---- [SECTION] Job record -------------------------------------------------------------

enum JobKind : int32_t { kPrepare = 0, kRebuild = 1, kToolchain = 2, kPgo = 3, kFmvTiming = 4 };

struct PrepJob {
  LauncherModel* model;  // null once the poll took the result
  char input_path[512];
  char output_path[512];  // the game file (kind 0), the relaunch executable, or "ok"
  char error[256];
  char progress_text[256];
  char toolchain_zip[512];
  float progress;  // -1 unknown
  int32_t kind;
  int32_t toolchain_mode;  // 0 archive, 1 download, 2 download an update
  int32_t ok;
  int32_t done;
  int32_t progress_updated;
  // The host callbacks, copied at launch: the worker reads no model field.
  RecompLauncherCJobFn generate;
  RecompLauncherCJobFn prepare_disc;
  RecompLauncherCJobFn rebuild;
  RecompLauncherCJobFn pgo_optimize;
  RecompLauncherCJobFn fmv_timing_optimize;
  RecompLauncherCToolchainJobFn ensure_toolchain;
};

// The lock guards progress, progress_text, progress_updated, done, ok and
// model; the worker owns output_path and error until it sets done.
PrepJob g_prep_job;
std::mutex g_prep_lock;
std::thread g_prep_thread;  // the running or finished worker until joined

// ---- [SECTION] Worker -----------------------------------------------------------------------

void prep_progress_cb(void* job, float fraction, const char* text) {
  if (job != &g_prep_job) return;  // not a handle this launcher gave out
  std::lock_guard<std::mutex> lock(g_prep_lock);
  g_prep_job.progress = fraction;
  if (text && text[0]) copy_text(g_prep_job.progress_text, text);
  g_prep_job.progress_updated = 1;
}

void prep_thread_main(PrepJob* job) {
  job->output_path[0] = job->error[0] = '\0';
  const char* missing = nullptr;
  int result = 0;
  RecompLauncherCJobFn fn = nullptr;
  switch (job->kind) {
    case kRebuild:
      fn = job->rebuild;
      missing = "No rebuild callback.";
      break;
    case kPgo:
      fn = job->pgo_optimize;
      missing = "No PGO optimize callback.";
      break;
    case kFmvTiming:
      fn = job->fmv_timing_optimize;
      missing = "No FMV timing optimize callback.";
      break;
    case kToolchain:
      missing = "No toolchain ensure callback.";
      break;
    default:
      fn = job->generate ? job->generate : job->prepare_disc;
      missing = "No prepare callback.";
      break;
  }
  if (job->kind == kToolchain && job->ensure_toolchain) {
    result = job->ensure_toolchain(job->toolchain_mode, job->toolchain_zip[0] ? job->toolchain_zip : nullptr,
                                   job->error, (int)sizeof job->error, prep_progress_cb, job);
    if (result) copy_text(job->output_path, "ok");
  } else if (fn) {
    result = fn(job->input_path, job->output_path, (int)sizeof job->output_path, job->error, (int)sizeof job->error,
                prep_progress_cb, job);
  } else {
    copy_text(job->error, missing);
  }
  std::lock_guard<std::mutex> lock(g_prep_lock);
  job->ok = result != 0 ? 1 : 0;
  job->done = 1;  // last: the poll takes the results once it sees it
}

// ---- [SECTION] Launching ----------------------------------------------------------------------

struct Launch {
  JobKind kind;
  const char* input;
  const char* status;
  int32_t toolchain_mode;
  const char* toolchain_zip;
};

// The common start of every job; the caller has checked job_busy and set
// the title.
void launch(LauncherModel* m, const Launch& l) {
  {
    std::lock_guard<std::mutex> lock(g_prep_lock);
    // A worker of another launcher model still running keeps the record.
    const bool record_busy = g_prep_thread.joinable() && !g_prep_job.done;
    if (!record_busy) {
      std::memset(&g_prep_job, 0, sizeof g_prep_job);
      g_prep_job.model = m;
      g_prep_job.progress = -1.0f;
      g_prep_job.kind = l.kind;
      g_prep_job.toolchain_mode = l.toolchain_mode;
      copy_text(g_prep_job.input_path, l.input);
      copy_text(g_prep_job.toolchain_zip, l.toolchain_zip);
      g_prep_job.generate = m->generate;
      g_prep_job.prepare_disc = m->prepare_disc;
      g_prep_job.rebuild = m->rebuild;
      g_prep_job.pgo_optimize = m->pgo_optimize;
      g_prep_job.fmv_timing_optimize = m->fmv_timing_optimize;
      g_prep_job.ensure_toolchain = m->ensure_toolchain;
    }
    if (record_busy) {
      copy_text(m->job_error, "Failed to start prepare thread.");
      return;
    }
  }
  // A finished worker the poll of another model never took is ended.
  if (g_prep_thread.joinable()) g_prep_thread.join();
  m->job_busy = 1;
  m->job_spinner = 0.0f;
  m->job_progress = -1.0f;
  m->job_error[0] = '\0';
  copy_text(m->job_status, l.status);
  try {
    g_prep_thread = std::thread(prep_thread_main, &g_prep_job);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(g_prep_lock);
    g_prep_job.model = nullptr;
    m->job_busy = 0;
    copy_text(m->job_error, "Failed to start prepare thread.");
    m->job_status[0] = '\0';
  }
}

const char* or_text(const char* text, const char* fallback) { return text && text[0] ? text : fallback; }

// Commits a BIOS switch that waited for the build.
void commit_bios_choice(LauncherModel* m) {
  if (m->bios_prior_saved) {
    m->bios_prior_saved = 0;
    m->bios_prior[0] = m->bios_pending[0] = '\0';
    lm_persist_setup_sidecars(m);
  }
  m->bios_regen_requested = 0;
}

// The profile-guided and FMV timing builds behind their confirmations.
struct OptimizeJob {
  JobKind kind;
  const char* title;
  const char* default_status;
  const char* no_game_error;
};
constexpr OptimizeJob kPgoJob = {kPgo, "Optimize FMV Playback",
                                 "Optimizing FMV (instrument \xE2\x86\x92 train \xE2\x86\x92 rebuild)\xE2\x80\xA6",
                                 "Select a disc image before optimizing FMV."};
constexpr OptimizeJob kFmvTimingJob = {kFmvTiming, "Apply FMV Timing Opt",
                                       "Regenerating sources and rebuilding\xE2\x80\xA6",
                                       "Select a disc image before applying FMV timing."};

void accept_optimize(LauncherModel* m, const OptimizeJob& job, RecompLauncherCJobFn fn, uint8_t& confirm_open,
                     const char* status_text) {
  if (!m || m->job_busy || !fn) return;
  confirm_open = 0;
  if (!m->rom_path[0]) {
    copy_text(m->job_error, job.no_game_error);
    return;
  }
  copy_text(m->job_title, job.title);
  launch(m, {job.kind, m->rom_path, or_text(status_text, job.default_status), 0, nullptr});
}

// The existing-tools answer of the build-tools step.
void use_existing_toolchain(LauncherModel* m) {
  m->toolchain_ok = 1;
  m->setup_step = 1;
  m->job_error[0] = '\0';
  copy_text(m->job_status, "Using existing portable toolchain.");
}

// ---- [SECTION] Poll: results ----------------------------------------------------------------------

struct BuildTexts {
  const char* done;
  const char* restarting;
  const char* failed;
};

BuildTexts build_texts(const LauncherModel* m, int32_t kind) {
  switch (kind) {
    case kPgo:
      return {or_text(m->pgo_done_text, "FMV optimize complete."),
              "FMV optimize complete \xE2\x80\x94 restarting\xE2\x80\xA6", "FMV optimize failed."};
    case kFmvTiming:
      return {or_text(m->fmv_timing_done_text, "FMV timing applied."),
              "FMV timing applied \xE2\x80\x94 restarting\xE2\x80\xA6", "FMV timing apply failed."};
    default:
      return {or_text(m->rebuild_done_text, "Build complete."), "Build complete \xE2\x80\x94 restarting\xE2\x80\xA6",
              "Rebuild failed."};
  }
}

void take_result(LauncherModel* m, int32_t kind, bool ok, const char* output, const char* error) {
  if (kind == kToolchain) {
    m->job_title[0] = '\0';
    if (ok) {
      m->toolchain_ok = 1;
      m->toolchain_update = m->toolchain_update_skipped = 0;
      m->setup_step = 1;
      m->job_error[0] = '\0';
      copy_text(m->job_status, "Build tools ready \xE2\x80\x94 continue with BIOS and disc.");
    } else {
      m->job_status[0] = '\0';
      copy_text(m->job_error, or_text(error, "Toolchain install failed."));
    }
    return;
  }
  const bool success = ok && output[0];
  const char* failure = nullptr;
  if (kind == kRebuild || kind == kPgo || kind == kFmvTiming) {
    const BuildTexts texts = build_texts(m, kind);
    if (success) {
      copy_text(m->relaunch_exe, output);
      commit_bios_choice(m);
      lm_persist_setup_sidecars(m);  // now also beside the relaunch executable
      m->build_done = 1;
      copy_text(m->job_status, texts.done);
      m->job_error[0] = '\0';
      if (m->relaunch_after_build) {
        copy_text(m->job_status, texts.restarting);
        m->result = 3;
      }
      return;
    }
    lm_bios_revert_uncommitted(m);
    failure = texts.failed;
  } else {
    if (success) {
      launcher_model_set_rom(m, output);
      m->job_error[0] = '\0';
      if (m->build_after_generate && m->rebuild) {
        // The BIOS choice stays uncommitted until the rebuild ends.
        copy_text(m->job_status, or_text(m->prepare_done_text, "Sources ready \xE2\x80\x94 starting build\xE2\x80\xA6"));
        launcher_model_begin_rebuild_locked(m);
      } else {
        commit_bios_choice(m);
        m->build_done = 1;
        copy_text(m->job_status, or_text(m->prepare_done_text, "Disc ready."));
      }
      return;
    }
    lm_bios_revert_uncommitted(m);
    failure = "Disc prepare failed.";
  }
  m->job_status[0] = '\0';
  copy_text(m->job_error, or_text(error, failure));
  if (m->bios_regen_requested || m->setup_requires_generate) {
    m->setup_active = 1;
    m->setup_step = 1;
  }
  m->bios_regen_requested = 0;
}

}  // namespace

extern "C" {

// ---- [SECTION] Start operations -----------------------------------------------------------------

void launcher_model_start_prepare_disc(LauncherModel* m, const char* path) {
  if (!m || m->job_busy || !path || !path[0] || (!m->generate && !m->prepare_disc)) return;
  if (!m->rom_path[0] || std::strcmp(m->rom_path, path) != 0) launcher_model_set_rom(m, path);
  lm_persist_setup_sidecars(m);
  m->job_title[0] = '\0';
  launch(m, {kPrepare, path, or_text(m->prepare_status_text, "Preparing disc image\xE2\x80\xA6"), 0, nullptr});
}

void launcher_model_start_rebuild(LauncherModel* m) {
  if (!m || m->job_busy || !m->rebuild) return;
  if (!m->rom_path[0]) {
    copy_text(m->job_error, "Select a ROM before rebuilding.");
    return;
  }
  m->job_title[0] = '\0';
  launcher_model_begin_rebuild_locked(m);
}

void launcher_model_begin_rebuild_locked(LauncherModel* m) {
  if (!m) return;
  launch(m, {kRebuild, m->rom_path, or_text(m->rebuild_status_text, "Building game\xE2\x80\xA6"), 0, nullptr});
}

void launcher_model_request_pgo_optimize(LauncherModel* m) {
  if (m && !m->job_busy && m->pgo_optimize) m->pgo_confirm_open = 1;
}

void launcher_model_pgo_confirm_cancel(LauncherModel* m) {
  if (m) m->pgo_confirm_open = 0;
}

void launcher_model_pgo_confirm_accept(LauncherModel* m) {
  if (m) accept_optimize(m, kPgoJob, m->pgo_optimize, m->pgo_confirm_open, m->pgo_status_text);
}

void launcher_model_request_fmv_timing_optimize(LauncherModel* m) {
  if (m && !m->job_busy && m->fmv_timing_optimize) m->fmv_timing_confirm_open = 1;
}

void launcher_model_fmv_timing_confirm_cancel(LauncherModel* m) {
  if (m) m->fmv_timing_confirm_open = 0;
}

void launcher_model_fmv_timing_confirm_accept(LauncherModel* m) {
  if (m)
    accept_optimize(m, kFmvTimingJob, m->fmv_timing_optimize, m->fmv_timing_confirm_open, m->fmv_timing_status_text);
}

void launcher_model_start_ensure_toolchain(LauncherModel* m) {
  if (!m || m->job_busy) return;
  if (!m->offer_toolchain_step) {
    m->toolchain_ok = 1;
    m->setup_step = 1;
    return;
  }
  const bool fresh_update = m->toolchain_update && m->toolchain_ok && !m->toolchain_update_skipped;
  bool update = fresh_update;
  if (!fresh_update) {
    if (m->toolchain_ok) {
      use_existing_toolchain(m);
      return;
    }
    update = m->toolchain_update && !m->toolchain_update_skipped;
    if (m->toolchain_ready && m->toolchain_ready(m) && !update) {
      use_existing_toolchain(m);
      return;
    }
  }
  if (!m->ensure_toolchain) {
    copy_text(m->job_error, "Toolchain install is not available in this build.");
    return;
  }
  if (!launcher_model_can_advance_toolchain(m)) {
    copy_text(m->job_error, "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");
    return;
  }
  const bool download = m->toolchain_download != 0;
  const char* status = !download ? "Installing toolchain from zip\xE2\x80\xA6"
                       : update  ? "Downloading toolchain update\xE2\x80\xA6"
                                 : "Downloading portable cmake/clang\xE2\x80\xA6";
  copy_text(m->job_title, update ? "Updating build tools\xE2\x80\xA6" : "Installing build tools\xE2\x80\xA6");
  launch(m, {kToolchain, "", status, download ? (update ? 2 : 1) : 0, m->toolchain_zip});
}

// ---- [SECTION] Poll ------------------------------------------------------------------------------

void launcher_model_poll_prepare_disc(LauncherModel* m) {
  if (!m || !m->job_busy) return;
  m->job_spinner += 0.02f;
  if (m->job_spinner > 1.0f) m->job_spinner = 0.0f;
  int32_t kind = 0;
  bool ok = false;
  char output[512];
  char error[256];
  {
    std::lock_guard<std::mutex> lock(g_prep_lock);
    if (g_prep_job.model != m) return;
    if (g_prep_job.progress_updated) {
      if (g_prep_job.progress >= 0.0f) m->job_progress = g_prep_job.progress;
      if (g_prep_job.progress_text[0]) copy_text(m->job_status, g_prep_job.progress_text);
      g_prep_job.progress_updated = 0;
    }
    if (!g_prep_job.done) return;
    kind = g_prep_job.kind;
    ok = g_prep_job.ok != 0;
    // The host's texts are read within their buffers, terminated or not.
    copy_text(output, sizeof output, g_prep_job.output_path);
    copy_text(error, sizeof error, g_prep_job.error);
    g_prep_job.model = nullptr;
  }
  if (g_prep_thread.joinable()) g_prep_thread.join();  // it has set done: only its return is left
  m->job_busy = 0;
  m->job_progress = -1.0f;
  take_result(m, kind, ok, output, error);
}

void launcher_job_wait(void) {
  if (!g_prep_thread.joinable()) return;
  bool running;
  {
    std::lock_guard<std::mutex> lock(g_prep_lock);
    running = !g_prep_job.done;
  }
  if (running) {
    std::fprintf(stderr, "launcher: waiting for the running job to finish\n");
    std::fflush(stderr);
  }
  g_prep_thread.join();
  // The model that started it ends with the launcher call: forget it.
  std::lock_guard<std::mutex> lock(g_prep_lock);
  g_prep_job.model = nullptr;
}

int launcher_job_worker_active(void) { return g_prep_thread.joinable() ? 1 : 0; }

}  // extern "C"

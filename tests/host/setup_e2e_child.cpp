// The first process of the setup end-to-end test: a player without its
// launcher window. It applies the code-generation host of the demo's
// generated dispatch unit to its configuration record and runs the
// launcher's entry with a frame loop that drives the background jobs as the
// setup wizard would: the toolchain with download, then generate on the disc
// named on its command line, which chains the rebuild and ends with the
// relaunch result; then it relaunches like the player's main (the call does
// not return). Each step is one line
// on standard output ("progress F TEXT" for every report of the generate
// job) for the test to check.
#include <cstdio>
#include <cstring>

#include "launcher/launcher_model.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_shell.h"
#include "launcher/recomp_launcher.h"
#include "platform/platform.h"
#include "psx-runtime/core/psx_runtime.h"

namespace {

RecompLauncherCProgressFn g_forward = nullptr;
int (*g_generate)(const char*, char*, int, char*, int, RecompLauncherCProgressFn, void*) = nullptr;
int (*g_ensure)(int, const char*, char*, int, RecompLauncherCProgressFn, void*) = nullptr;

void log_progress(void* job, float fraction, const char* text) {
  std::printf("progress %.2f %s\n", fraction, text ? text : "");
  std::fflush(stdout);
  if (g_forward) g_forward(job, fraction, text);
}

int logged_generate(const char* disc, char* out, int out_size, char* err, int err_size,
                    RecompLauncherCProgressFn progress, void* job) {
  g_forward = progress;
  const int r = g_generate(disc, out, out_size, err, err_size, log_progress, job);
  std::printf("generate %d %s\n", r, r ? out : err);
  return r;
}

int logged_ensure(int mode, const char* zip, char* err, int err_size, RecompLauncherCProgressFn progress, void* job) {
  std::printf("ensure mode %d\n", mode);
  const int r = g_ensure(mode, zip, err, err_size, progress, job);
  std::printf("ensure %d %s\n", r, r ? "" : err);
  return r;
}

// Polls like the launcher's frame loop until the job is idle.
bool wait_idle(LauncherModel* m) {
  const uint64_t until = plat_mono_ms() + 600000;
  while (m->job_busy) {
    if (plat_mono_ms() > until) return false;
    launcher_model_poll_prepare_disc(m);
    plat_sleep_ms(2);
  }
  return true;
}

// The launcher's frame loop without a window: the steps the wizard takes.
int run_setup(LauncherPlatform*, LauncherModel* m, const LauncherTheme*) {
  m->toolchain_download = 1;
  launcher_model_start_ensure_toolchain(m);
  if (!wait_idle(m) || !m->toolchain_ok) {
    std::printf("toolchain step failed: %s\n", m->job_error);
    return 2;
  }
  launcher_model_start_prepare_disc(m, launcher_model_rom_path(m));
  if (!wait_idle(m)) return 2;
  std::printf("result %d relaunch %s error %s\n", m->result, m->relaunch_exe, m->job_error);
  return m->result;
}

int open_nothing(LauncherPlatform*, const char*, int, int) { return 1; }
void no_icon(LauncherPlatform*, const char*) {}
void close_nothing(LauncherPlatform*) {}
void no_binds(LauncherModel*, const char*, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: setup_e2e_child DISC\n");
    return 2;
  }
  const char* disc = argv[1];
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  std::printf("apply %d\n", psx_game_codegen_setup_apply(&config));
  std::printf("setup %d generate %d rebuild %d chain %d relaunch %d\n", config.first_run_setup,
              config.generate != nullptr, config.rebuild != nullptr, config.build_after_generate,
              config.relaunch_after_build);
  if (!config.generate || !config.rebuild || !config.ensure_toolchain) return 3;
  g_generate = config.generate;
  config.generate = logged_generate;
  g_ensure = config.ensure_toolchain;
  config.ensure_toolchain = logged_ensure;

  const LauncherShellHooks hooks{open_nothing, no_icon, close_nothing, run_setup, no_binds};
  launcher_shell_set_hooks(&hooks);
  char out_disc[1024] = "";
  const int result = recomp_launcher_run_window("setup", &block, &config, "", disc, out_disc, sizeof out_disc);
  std::fflush(stdout);
  if (result != RECOMP_LAUNCHER_RELAUNCH) return 6;
  // As the player's main does on the relaunch result.
  std::printf("tarvel: relaunch after generate/rebuild\n");
  std::fflush(stdout);
  psx_game_codegen_relaunch_or_exit(out_disc[0] ? out_disc : disc);
  return 7;
}

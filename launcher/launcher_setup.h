/* The launcher's setup side: the BIOS choice and the gates of the setup
 * wizard and of Play, the setup files ("rom.cfg", "disc.cfg", "bios.cfg")
 * with the host's persist callbacks, the background jobs that run a host
 * callback on a worker thread (disc preparation, generate, rebuild, the
 * profile-guided and FMV timing builds, the build tools), and the memory
 * cards of the save panel. Every operation takes the model first, runs on
 * the launcher thread and reports failures as texts in model fields.
 * Compiles as C and as C++. */
#ifndef VOR_LAUNCHER_SETUP_H
#define VOR_LAUNCHER_SETUP_H

#include <stdint.h>

#include "launcher/launcher_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- BIOS choice ---------------------------------------------------------------
 * launcher_model_refresh_bios_status is declared with the model. */

/* The player's BIOS choice; null or empty: the built-in open BIOS. */
void launcher_model_request_bios_path(LauncherModel* model, const char* path);
/* Answers to the confirmation for switching to a retail BIOS that must be
 * generated into the build first. */
void launcher_model_bios_confirm_accept(LauncherModel* model);
void launcher_model_bios_confirm_cancel(LauncherModel* model);
/* Stores a path without any gate, clears the prior and pending choices,
 * refreshes the status and writes the setup files. */
void launcher_model_set_bios_path(LauncherModel* model, const char* path);

/* The prompt shown when Play meets a chosen BIOS that cannot be used. */
int launcher_model_bios_blocks_play(const LauncherModel* model);
void launcher_model_bios_play_prompt(LauncherModel* model);
void launcher_model_bios_play_use_openbios(LauncherModel* model);
void launcher_model_bios_play_generate(LauncherModel* model);
void launcher_model_bios_play_cancel(LauncherModel* model);

/* ---- Setup wizard gates ---------------------------------------------------------- */

int launcher_model_setup_media_confirm_only(const LauncherModel* model);
int launcher_model_setup_needs_bios_regen(const LauncherModel* model);
/* Why the regeneration cannot start (null when it can, or when none is needed). */
const char* launcher_model_setup_bios_regen_blocker(const LauncherModel* model);
int launcher_model_can_start_bios_regen(const LauncherModel* model);
void launcher_model_setup_start_bios_regen(LauncherModel* model);
int launcher_model_can_finish_setup(const LauncherModel* model);
void launcher_model_finish_setup(LauncherModel* model);
int launcher_model_can_advance_toolchain(const LauncherModel* model);
void launcher_model_skip_toolchain_update(LauncherModel* model);

/* ---- Play gates -------------------------------------------------------------------- */

int launcher_model_can_launch(const LauncherModel* model);
int launcher_model_netplay_disc_ok(const LauncherModel* model);

/* ---- Setup files and the regeneration ----------------------------------------------- */

/* Writes the setup files into the current folder, the executable's folder
 * and the relaunch executable's folder, then calls the persist callbacks. */
void lm_persist_setup_sidecars(LauncherModel* model);
/* Starts the generate-and-rebuild run for the chosen retail BIOS. */
void lm_bios_kick_generate(LauncherModel* model);
/* Restores the BIOS choice saved before an uncommitted switch. */
void lm_bios_revert_uncommitted(LauncherModel* model);

/* ---- Background jobs ------------------------------------------------------------------
 * One job at a time, process-wide; the views poll it once per frame. */

void launcher_model_start_prepare_disc(LauncherModel* model, const char* game_file);
void launcher_model_start_rebuild(LauncherModel* model);
void launcher_model_begin_rebuild_locked(LauncherModel* model);
void launcher_model_request_pgo_optimize(LauncherModel* model);
void launcher_model_pgo_confirm_accept(LauncherModel* model);
void launcher_model_pgo_confirm_cancel(LauncherModel* model);
void launcher_model_request_fmv_timing_optimize(LauncherModel* model);
void launcher_model_fmv_timing_confirm_accept(LauncherModel* model);
void launcher_model_fmv_timing_confirm_cancel(LauncherModel* model);
void launcher_model_start_ensure_toolchain(LauncherModel* model);
/* Takes the job's progress and, once it ended, its result into the model. */
void launcher_model_poll_prepare_disc(LauncherModel* model);

/* Waits for the job's worker thread to end and joins it (saying so on the
 * error stream when the job is still running). The entry point calls it
 * after the window closed, so no host callback outlives the launcher call. */
void launcher_job_wait(void);
/* 1 while a worker thread exists that has not been joined. */
int launcher_job_worker_active(void);

/* ---- Memory cards (slot 0 = card 1, 1 = card 2) -----------------------------------------
 * lm_inspect_memcard is declared with the model. */

/* The used-block mask to draw: bit i for save block i + 1. */
uint16_t launcher_model_memcard_blocks_used(const LauncherModel* model, int slot);
void launcher_model_set_memcard_path(LauncherModel* model, int slot, const char* path);
void launcher_model_toggle_memcard(LauncherModel* model, int slot);
/* Writes a blank card to the path and takes it for the slot. */
void launcher_model_new_memcard(LauncherModel* model, int slot, const char* path);
/* Writes a blank formatted card (the card store's writer): 0, or -1. */
int32_t launcher_memcard_format_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif

/* The launcher model's options for cartridge-console profiles: the N64
 * Transfer Pak, the game's save RAM file, SNES MSU-1 audio and its one-time
 * IPS patch, the GBA solar sensor, the NES HD texture pack and light gun,
 * game passwords written into a save file, and a user ROM patch (IPS or
 * BPS) prepared into a verified cache. Each option needs its offer flag or
 * host input, which the PlayStation profile never sets, so for it every
 * operation returns at its guard. Failures become model texts (patch_status)
 * or "launcher: " lines on the error stream. Main thread only. Compiles as C
 * and as C++. */
#ifndef VOR_LAUNCHER_CART_H
#define VOR_LAUNCHER_CART_H

#include <stdint.h>

#include "launcher/launcher_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Transfer Pak (controllers 0 to tpak_controller_count - 1) ------------- */
void launcher_model_set_tpak_rom(LauncherModel* model, int controller, const char* path);
void launcher_model_set_tpak_save(LauncherModel* model, int controller, const char* path);
void launcher_model_clear_tpak(LauncherModel* model, int controller);
/* On at 1, or at 0 (automatic) with a cartridge set. */
int launcher_model_tpak_enabled(const LauncherModel* model, int controller);
void launcher_model_toggle_tpak(LauncherModel* model, int controller);

/* ---- Save RAM (sram_path) ------------------------------------------------------
 * The save is first copied to "<save>.bak"; nothing more happens when that
 * copy fails. */
void launcher_model_import_sram(LauncherModel* model, const char* path);
void launcher_model_clear_sram(LauncherModel* model);

/* ---- MSU-1 ------------------------------------------------------------------------ */
void launcher_model_toggle_msu1(LauncherModel* model);
void launcher_model_set_msu1_dir(LauncherModel* model, const char* path);
/* Writes the game file patched with msu1_patch_path beside it as
 * "<name>.msu1<ext>" and selects that copy. */
void launcher_model_apply_msu1_patch(LauncherModel* model);
void launcher_model_skip_msu1_patch(LauncherModel* model);

/* ---- Solar sensor ------------------------------------------------------------------ */
void launcher_model_set_solar_zip(LauncherModel* model, const char* text);
void launcher_model_set_solar_country(LauncherModel* model, const char* text);
void launcher_model_set_solar_source(LauncherModel* model, int value);
void launcher_model_set_solar_manual_step(LauncherModel* model, int value);
void launcher_model_set_solar_full_sun(LauncherModel* model, int value);

/* ---- HD pack and light gun ---------------------------------------------------------- */
void launcher_model_toggle_hdpack(LauncherModel* model);
void launcher_model_set_hdpack_dir(LauncherModel* model, const char* path);
void launcher_model_toggle_zapper_mouse(LauncherModel* model);
void launcher_model_toggle_zapper_crosshair(LauncherModel* model);

/* ---- Game password --------------------------------------------------------------------
 * Into the password record file: twelve digits 1 to 8 (blanks, tabs, line
 * ends and "-" ignored), anything else changes nothing; the save is
 * rewritten through a temporary file, so a failed write leaves it as it
 * was. Without a record file, the text file gets the text as one line. */
void launcher_model_password_commit(LauncherModel* model, const char* text);

/* ---- ROM patch ------------------------------------------------------------------------- */
void launcher_model_set_rom_patch(LauncherModel* model, const char* path);
void launcher_model_clear_rom_patch(LauncherModel* model);
void launcher_model_toggle_rom_patch(LauncherModel* model);
/* Builds the patched game file in the cache; 1 when play may go on, 0 with
 * the reason in patch_status. */
int launcher_model_prepare_rom_patch(LauncherModel* model);

#ifdef __cplusplus
}
#endif

#endif

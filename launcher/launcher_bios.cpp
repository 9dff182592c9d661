// The BIOS choice and the setup gates of the launcher: the host's verdict
// on the chosen BIOS, a player's request with the confirmation for a retail
// BIOS that must be generated into the build first (or, inside the setup
// wizard, its adoption with the prior choice kept for a revert), the start
// of that regeneration, the prompt when Play meets an unusable BIOS, the
// gates of the wizard and of Play, the wizard's decision at start, and the
// setup files with the host's persist callbacks. Launcher thread only; the
// host's verify, build-tools and persist callbacks are quick and run here.
//
// [SECTION] Helpers
// [SECTION] BIOS status and requests
// [SECTION] Regeneration and the Play prompt
// [SECTION] Setup gates
// [SECTION] Setup at start
// [SECTION] Setup files
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_setup.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using vor_launcher::copy_text;
using vor_launcher::text_empty;

// ---- [SECTION] Helpers ---------------------------------------------------------------

constexpr const char* kVerifyFailed = "BIOS verification failed.";
constexpr const char* kOpenBios = "Using OpenBIOS.";
constexpr const char* kNotCompiledIn =
    "This retail BIOS is not compiled into the current build. Generate & rebuild to add it (or Use OpenBIOS).";
constexpr size_t kDiscListMax = 4159;  // disc.cfg's list, newlines included

struct SetupFolders {
  bool overridden = false;
  std::string current;
  std::string executable;
};
SetupFolders s_folders;

// A selected game file that exists: its size text is not "--".
bool usable_game_file(const LauncherModel* m) {
  return m->rom_selected && m->rom_path[0] && std::strcmp(m->rom_size_text, "--") != 0;
}

bool disc_based(const LauncherModel* m) { return m->profile && m->profile->disc_based; }

// The host's disc verdict accepts it (1 or 2); only disc-based profiles ask.
bool disc_accepted(const LauncherModel* m) {
  return !disc_based(m) || (m->disc_verdict != 0 && m->disc_verdict != 3);
}

bool every_disc_ready(const LauncherModel* m) {
  return m->disc_count < 2 || launcher_model_discs_ready_count(m) == m->disc_count;
}

bool bios_chosen(const LauncherModel* m) { return m->settings.bios[0] != '\0'; }

// The request as a full path: the weakly canonical form of its absolute
// path when that fits the 511 characters of the settings field, else the
// request as given.
void full_bios_path(const char* request, char (&out)[RECOMP_LAUNCHER_PATH_MAX]) {
  copy_text(out, request);
  if (!out[0]) return;
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(request), ec);
  if (ec) return;
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec) return;
  const std::string text = canonical.string();
  if (!text.empty() && text.size() < sizeof out) copy_text(out, text.c_str());
}

// The host's verdict record; a text it wrote is read within its field.
bool ask_verify_bios(const LauncherModel* m, const char* path, RecompLauncherCBiosVerify* v) {
  std::memset(v, 0, sizeof *v);
  const bool filled = m->verify_bios(path, v) != 0;
  v->message[sizeof v->message - 1] = '\0';
  return filled;
}

// Store the choice, forget any prior and pending one, refresh and persist.
void commit_request(LauncherModel* m, const char* path) {
  copy_text(m->settings.bios, path);
  m->bios_prior_saved = 0;
  m->bios_prior[0] = m->bios_pending[0] = '\0';
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}

// Adopt the pending retail BIOS, keeping the current choice for a revert.
void adopt_pending(LauncherModel* m, bool keep_saved_prior) {
  if (!keep_saved_prior || !m->bios_prior_saved) copy_text(m->bios_prior, m->settings.bios);
  copy_text(m->settings.bios, m->bios_pending);
  m->bios_prior_saved = 1;
  launcher_model_refresh_bios_status(m);
}

void close_prompts(LauncherModel* m) { m->setup_active = m->bios_confirm_open = m->bios_play_prompt_open = 0; }

// Joins a folder and a setup file name and writes or deletes the file.
void write_setup_file(const std::string& folder, const char* name, const std::string* value) {
  lm_write_sidecar_in_dir(folder.empty() ? nullptr : folder.c_str(), name, value ? value->c_str() : nullptr);
}

std::string executable_folder() {
  if (s_folders.overridden) return s_folders.executable;
  char dir[4096];
  return plat_executable_dir(dir, sizeof dir) == 0 ? std::string(dir) : std::string();
}

// The folder part of a path: up to its last "/" or "\" (empty without one).
std::string folder_of(const char* path) {
  const char* name = vor_launcher::file_name_part(path);
  size_t n = (size_t)(name - path);
  if (n > 1) n--;  // drop the separator, but keep a lone root "/"
  return std::string(path, n);
}

}  // namespace

namespace vor_launcher {
void setup_files_set_folders(const char* current, const char* executable) {
  s_folders = SetupFolders{};
  if (!current && !executable) return;
  s_folders.overridden = true;
  s_folders.current = current ? current : "";
  s_folders.executable = executable ? executable : "";
}
}  // namespace vor_launcher

extern "C" {

// ---- [SECTION] BIOS status and requests -------------------------------------------------

void launcher_model_refresh_bios_status(LauncherModel* m) {
  if (!m) return;
  m->bios_ok = m->bios_retail = m->bios_needs_regen = 0;
  m->bios_message[0] = '\0';
  if (!m->offer_bios_choice) {
    m->bios_ok = 1;
    return;
  }
  RecompLauncherCBiosVerify v;
  if (bios_chosen(m)) {
    if (m->verify_bios) {
      if (ask_verify_bios(m, m->settings.bios, &v)) {
        m->bios_ok = v.ok != 0;
        m->bios_retail = v.retail != 0;
        m->bios_needs_regen = v.needs_regen != 0;
        copy_text(m->bios_message, v.message);
      } else {
        copy_text(m->bios_message, kVerifyFailed);
      }
    } else if (vor_launcher::outside_file_opens(m->settings.bios)) {
      m->bios_ok = 1;
    } else {
      copy_text(m->bios_message, "BIOS file not found.");
    }
    return;
  }
  if (!m->verify_bios) {
    m->bios_ok = 1;
    copy_text(m->bios_message, kOpenBios);
    return;
  }
  if (!ask_verify_bios(m, "", &v)) {
    copy_text(m->bios_message, kVerifyFailed);
    return;
  }
  m->bios_ok = v.ok != 0;
  m->bios_retail = v.retail != 0;
  copy_text(m->bios_message, v.message[0] || !v.ok ? v.message : kOpenBios);
}

void launcher_model_request_bios_path(LauncherModel* m, const char* path) {
  if (!m) return;
  char request[RECOMP_LAUNCHER_PATH_MAX];
  full_bios_path(path, request);
  // File names are case-sensitive here: only the same text is unchanged.
  if (std::strcmp(request, m->settings.bios) == 0) return;
  if (!m->verify_bios) {
    commit_request(m, request);
    return;
  }
  RecompLauncherCBiosVerify v;
  if (!ask_verify_bios(m, request, &v)) {
    v.ok = 0;
    copy_text(v.message, kVerifyFailed);
    v.needs_regen = request[0] ? 1 : 0;
  }
  if (!request[0]) {
    if (v.ok)
      commit_request(m, "");
    else
      copy_text(m->bios_message, v.message);
    return;
  }
  if (!v.ok && !v.needs_regen) {
    copy_text(m->bios_message, v.message);
    return;
  }
  if (!v.needs_regen) {
    commit_request(m, request);
    return;
  }
  const char* message = v.message[0] ? v.message : kNotCompiledIn;
  copy_text(m->bios_pending, request);
  copy_text(m->bios_message, message);
  if (m->setup_active) {
    adopt_pending(m, true);
    if (!m->bios_message[0]) copy_text(m->bios_message, message);
  } else {
    m->bios_confirm_open = 1;
  }
}

void launcher_model_bios_confirm_accept(LauncherModel* m) {
  if (!m || m->job_busy) return;
  m->bios_confirm_open = 0;
  adopt_pending(m, false);
  lm_bios_kick_generate(m);
}

void launcher_model_bios_confirm_cancel(LauncherModel* m) {
  if (!m) return;
  m->bios_confirm_open = 0;
  m->bios_pending[0] = '\0';
  if (m->bios_regen_requested) {
    m->bios_regen_requested = 0;
    m->setup_active = 1;
  }
  launcher_model_refresh_bios_status(m);
}

void launcher_model_set_bios_path(LauncherModel* m, const char* path) {
  if (!m) return;
  char full[RECOMP_LAUNCHER_PATH_MAX];
  full_bios_path(path, full);
  commit_request(m, full);
}

// ---- [SECTION] Regeneration and the Play prompt ---------------------------------------------

void lm_bios_kick_generate(LauncherModel* m) {
  if (!m || m->job_busy) return;
  if (!m->codegen_present) {
    lm_bios_revert_uncommitted(m);
    m->bios_regen_requested = 0;
    return;
  }
  close_prompts(m);
  if (m->offer_toolchain_step) {
    if (m->toolchain_ready && m->toolchain_ready(m)) m->toolchain_ok = 1;
    if (!m->toolchain_ok) {
      if (m->bios_regen_requested || m->setup_requires_generate) {
        m->setup_active = 1;
        m->setup_step = 0;
        m->bios_regen_requested = 0;
      } else {
        m->bios_regen_requested = 0;
        lm_bios_revert_uncommitted(m);
      }
      return;
    }
  }
  if (m->rom_selected && m->rom_path[0] && (m->generate || m->prepare_disc)) {
    // Persists the setup files, then starts the job.
    launcher_model_start_prepare_disc(m, m->rom_path);
    return;
  }
  lm_bios_revert_uncommitted(m);
  m->bios_regen_requested = 0;
  m->setup_active = 1;
  m->setup_step = 1;
}

void lm_bios_revert_uncommitted(LauncherModel* m) {
  if (!m || !m->bios_prior_saved) return;
  copy_text(m->settings.bios, m->bios_prior);
  m->bios_prior_saved = 0;
  m->bios_prior[0] = m->bios_pending[0] = '\0';
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}

int launcher_model_bios_blocks_play(const LauncherModel* m) {
  if (!m || !m->offer_bios_choice || m->job_busy || !usable_game_file(m) || !disc_accepted(m) || !bios_chosen(m))
    return 0;
  return m->bios_needs_regen || !m->bios_ok ? 1 : 0;
}

void launcher_model_bios_play_prompt(LauncherModel* m) {
  if (m) m->bios_play_prompt_open = 1;
}

void launcher_model_bios_play_use_openbios(LauncherModel* m) {
  if (!m) return;
  m->bios_play_prompt_open = 0;
  launcher_model_request_bios_path(m, nullptr);
}

void launcher_model_bios_play_generate(LauncherModel* m) {
  if (!m) return;
  m->bios_play_prompt_open = 0;
  lm_bios_kick_generate(m);
}

void launcher_model_bios_play_cancel(LauncherModel* m) {
  if (m) m->bios_play_prompt_open = 0;
}

// ---- [SECTION] Setup gates --------------------------------------------------------------------

int launcher_model_setup_media_confirm_only(const LauncherModel* m) {
  return m && m->codegen_present && !m->setup_requires_generate && (m->generate || m->prepare_disc) ? 1 : 0;
}

int launcher_model_setup_needs_bios_regen(const LauncherModel* m) {
  return m && m->codegen_present && m->offer_bios_choice && bios_chosen(m) && m->bios_needs_regen ? 1 : 0;
}

const char* launcher_model_setup_bios_regen_blocker(const LauncherModel* m) {
  if (!launcher_model_setup_needs_bios_regen(m)) return nullptr;
  if (m->job_busy) return "Wait for the current job to finish";
  if (!m->generate && !m->prepare_disc) return "Generate is unavailable (project/SDK not found)";
  if (!usable_game_file(m)) return "Select a disc image first";
  if (!every_disc_ready(m)) return "Locate every disc of the set first";
  if (!disc_accepted(m)) return "Disc image not accepted";
  return nullptr;
}

int launcher_model_can_start_bios_regen(const LauncherModel* m) {
  return launcher_model_setup_needs_bios_regen(m) && !launcher_model_setup_bios_regen_blocker(m) ? 1 : 0;
}

void launcher_model_setup_start_bios_regen(LauncherModel* m) {
  if (!launcher_model_can_start_bios_regen(m)) return;
  if (m->setup_active) m->bios_regen_requested = 1;
  lm_bios_kick_generate(m);
}

int launcher_model_can_finish_setup(const LauncherModel* m) {
  if (!m || m->job_busy || !m->rom_selected || !m->rom_path[0]) return 0;
  if (m->offer_bios_choice && !m->bios_ok) return 0;
  if (!every_disc_ready(m)) return 0;
  if (m->setup_requires_generate && !m->build_done) return 0;
  if (disc_based(m) && (!disc_accepted(m) || (m->offer_netplay && !m->disc_netplay_ok))) return 0;
  return 1;
}

void launcher_model_finish_setup(LauncherModel* m) {
  if (!launcher_model_can_finish_setup(m)) return;
  lm_persist_setup_sidecars(m);
  m->setup_active = 0;
  m->job_status[0] = m->job_error[0] = '\0';
}

int launcher_model_can_advance_toolchain(const LauncherModel* m) {
  if (!m) return 0;
  if (!m->offer_toolchain_step) return 1;
  if (m->job_busy) return 0;
  const bool kept = m->toolchain_ok && (!m->toolchain_update || m->toolchain_update_skipped);
  return kept || m->toolchain_download || m->toolchain_zip[0] ? 1 : 0;
}

void launcher_model_skip_toolchain_update(LauncherModel* m) {
  if (!m || !m->offer_toolchain_step || !m->toolchain_ok || !m->toolchain_update) return;
  m->toolchain_update_skipped = 1;
  m->setup_step = 1;
  m->job_error[0] = '\0';
  copy_text(m->job_status, "Keeping current toolchain \xE2\x80\x94 continue with BIOS and disc.");
}

int launcher_model_can_launch(const LauncherModel* m) {
  if (!m || m->job_busy || !usable_game_file(m)) return 0;
  if (disc_based(m)) {
    if (!disc_accepted(m)) return 0;
  } else {
    if (m->offer_rom_patch && m->settings.rom_patch_enabled && !m->settings.rom_patch[0]) return 0;
    if ((m->rom_crc32_known && !m->rom_crc32_match) || (m->rom_sha256_count > 0 && !m->rom_sha256_match) ||
        (m->rom_sha1_expected_count > 0 && !m->rom_sha1_match))
      return 0;
  }
  return !m->offer_bios_choice || m->bios_ok ? 1 : 0;
}

int launcher_model_netplay_disc_ok(const LauncherModel* m) {
  if (!m || !m->offer_netplay) return 0;
  if (!disc_based(m)) return 1;
  return m->rom_selected && m->disc_verdict == 1 && m->disc_netplay_ok && m->disc_fingerprint[0] ? 1 : 0;
}

// ---- [SECTION] Setup at start ------------------------------------------------------------------

void launcher_model_setup_at_start(LauncherModel* m) {
  if (!m) return;
  if (m->codegen_present) {
    const bool bios_unusable = m->offer_bios_choice && !m->bios_ok && !m->bios_needs_regen;
    m->setup_active = m->first_run_setup || !usable_game_file(m) || bios_unusable ? 1 : 0;
  }
  if (!m->offer_toolchain_step) {
    m->setup_step = 1;
    m->toolchain_ok = 1;
    return;
  }
  m->toolchain_ok = m->toolchain_ready && m->toolchain_ready(m) ? 1 : 0;
  m->toolchain_update = 0;
  m->toolchain_update_version[0] = m->toolchain_update_note[0] = '\0';
  if (!m->toolchain_ok) {
    const char* note = m->toolchain_repair_note ? m->toolchain_repair_note() : nullptr;
    if (!text_empty(note)) copy_text(m->job_status, note);
  } else if (m->toolchain_update_available) {
    char version[64] = "", note[64] = "";
    const int offered = m->toolchain_update_available(version, sizeof version, note, sizeof note);
    version[sizeof version - 1] = note[sizeof note - 1] = '\0';
    // Without an offer the texts the host wrote are kept all the same.
    m->toolchain_update = offered ? 1 : 0;
    copy_text(m->toolchain_update_version, version);
    copy_text(m->toolchain_update_note, note);
  }
  m->setup_step = !m->setup_active || (m->toolchain_ok && !m->toolchain_update) ? 1 : 0;
}

// ---- [SECTION] Setup files ------------------------------------------------------------------------

void lm_persist_setup_sidecars(LauncherModel* m) {
  if (!m) return;
  const bool have_game = m->rom_path[0] != '\0';
  const std::string game = m->rom_path;
  const bool have_bios = m->offer_bios_choice && bios_chosen(m);
  const std::string bios = have_bios ? m->settings.bios : "";

  // The disc value: every entry of a set with a ready disc, else the game file.
  bool have_disc = have_game;
  std::string disc = game;
  if (m->disc_count >= 2 && launcher_model_discs_ready_count(m) >= 1) {
    std::string list;
    bool fits = true;
    for (int32_t i = 0; i < m->disc_count && fits; i++) {
      const char* entry = launcher_model_disc_path(m, i);
      fits = list.size() + std::strlen(entry) + 2 <= kDiscListMax;
      if (!fits) break;
      if (!list.empty()) list += '\n';
      list += entry;
    }
    if (fits) {
      disc = list;
      have_disc = !list.empty();
    }
  }

  std::string folders[3] = {s_folders.overridden ? s_folders.current : std::string(), executable_folder()};
  int folder_count = 2;
  // A relaunch executable named without a folder lives in the current one.
  if (m->relaunch_exe[0] && !folder_of(m->relaunch_exe).empty()) folders[folder_count++] = folder_of(m->relaunch_exe);
  for (int f = 0; f < folder_count; f++) {
    write_setup_file(folders[f], "rom.cfg", have_game ? &game : nullptr);
    write_setup_file(folders[f], "disc.cfg", have_disc ? &disc : nullptr);
    write_setup_file(folders[f], "bios.cfg", have_bios ? &bios : nullptr);
  }

  if (m->disc_count >= 2 && m->persist_setup_discs) {
    const char* discs[LAUNCHER_MAX_DISCS];
    const int count = m->disc_count < LAUNCHER_MAX_DISCS ? m->disc_count : LAUNCHER_MAX_DISCS;
    for (int i = 0; i < count; i++) discs[i] = launcher_model_disc_path(m, i);
    m->persist_setup_discs(m->persist_user, discs, count, bios.c_str());
  } else if (m->persist_setup) {
    m->persist_setup(m->persist_user, game.c_str(), bios.c_str());
  }
}

}  // extern "C"

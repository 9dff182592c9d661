// Internal interface of the setup and code-generation host: the module state
// that apply rebuilds before each launcher start, the path, file and
// child-process helpers, Python and portable-toolchain discovery, and the
// disc list of game.toml. Free functions over fixed-size buffers; failures
// are false results, nothing throws. Only host/ and tests/host/ include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/recomp_launcher.h"

namespace vor_setup {

// ---- [SECTION] Buffer sizes ------------------------------------------------------
// Each buffer holds at most one character less than its size.
constexpr size_t kRootCap = 1024;      // project root, disc paths
constexpr size_t kPathCap = 1100;      // most file paths
constexpr size_t kComposedCap = 1200;  // a folder joined with a file name
constexpr size_t kToolCap = 1400;      // toolchain folders, Python paths
constexpr size_t kProgramCap = 512;    // interpreter and cmake program names
constexpr size_t kEnvCap = 8192;       // PATH and CMAKE_PREFIX_PATH values
constexpr int kMaxDiscs = 8;
constexpr int kMaxCacheBases = 12;
constexpr int64_t kProbeTimeoutMs = 8000;  // a captured probe, start to end

// The game's table of generator texts (kCodegenConfig), by index.
enum CodegenText {
  kCfgDisplayName = 0,
  kCfgRootEnv,
  kCfgBuildDirEnv,
  kCfgForceSetupEnv,
  kCfgCliPath,
  kCfgRootMarker,
  kCfgConfigName,
  kCfgGenMarker,
  kCfgDefaultBuildDir,
  kCfgCmakeTarget,
  kCfgExeBasename,
  kCfgBuiltNote,
  kCfgRebuildNote,
  kCfgGenerateOnlyNote,
  kCfgCount
};

// ---- [SECTION] Module state ---------------------------------------------------------
// Rebuilt by apply at every launcher start; lives until the process ends.
// The configuration record points into some of it (roster, texts).
extern const char* const* g_cfg;
extern bool g_ready;
extern bool g_relaunch_is_helper;
extern char g_project_root[kRootCap];
extern char g_cli_path[kPathCap];
extern char g_game_toml[kPathCap];
extern char g_python[kProgramCap];
extern char g_cmake[kProgramCap];
extern char g_build_dir[kPathCap];
extern char g_exe_path[kPathCap];
extern char g_helper_path[kPathCap];
extern char g_toolchain_bin[kToolCap];
extern char g_cli_toolchain_bin[kToolCap];
extern char g_display[128];
extern char g_cmake_target[256];
extern char g_exe_basename[256];
extern int g_num_discs;
extern char g_disc_paths[kMaxDiscs][kRootCap];
extern RecompLauncherCDisc g_disc_roster[kMaxDiscs];
// The launcher's last BIOS and disc-set choices, and the repair note.
extern char g_wizard_bios[kPathCap];
extern bool g_wizard_bios_explicit;
extern char g_wizard_discs[kMaxDiscs][kRootCap];
extern int g_wizard_disc_count;
extern char g_tc_repair_note[320];

// Back to the start-up state (no table, every buffer empty).
void setup_host_reset();

// The table's entry, or fallback when the entry is null or "".
const char* cfg_text(int index, const char* fallback);

// ---- [SECTION] Entry and project discovery -----------------------------------------
// tarvel_codegen_host_apply and tarvel_codegen_host_sources_missing are the
// C entry points (psx-runtime/core/psx_runtime.h).
bool discover_project_root();
bool looks_like_project_root(const char* folder);
bool walk_up_for_project_root(const char* start);
bool try_ombrel_src_current(const char* start);
bool resolve_cli_path(const char* root, char* out, size_t size);
bool bios_backends_missing();

// ---- [SECTION] Disc list of game.toml ---------------------------------------------
// Reads the [game] table's discs array into paths (at most kMaxDiscs, each
// shorter than kRootCap); returns how many were kept.
int scan_game_toml_discs(const char* toml_path, char (*paths)[kRootCap]);

// ---- [SECTION] Paths and files ------------------------------------------------------
bool path_is_relative(const char* path);
bool join_path(char* out, size_t size, const char* dir, const char* name);
// Trailing separators, the last component and the separators before it
// removed; "." for a bare name, "/" for a path just below the root.
bool parent_dir(const char* path, char* out, size_t size);
bool copy_text(char* out, size_t size, const char* text);
bool file_exists(const char* path);  // attributes readable, not a folder
bool dir_exists(const char* path);
bool entry_exists(const char* path);  // anything at path, links not followed
bool mkdir_p(const char* path);
// One-line files: written through a temporary file and a rename; an empty
// value removes the file. Reading takes the first line under the
// outside-file rule, trailing blanks, tabs and line ends removed.
void write_line_file(const char* path, const char* value);
void write_sidecar_near_exe(const char* path, const char* name, const char* value);
bool read_first_line(const char* path, char* out, size_t size);
bool absolutize_existing_file(char* out, size_t size, const char* name);
bool resolve_host_exe_dir(char* out, size_t size);
bool path_is_under_dir(const char* path, const char* dir);

// Removes a folder tree; links are removed as links, never followed.
void remove_tree(const char* path);
// Copies a folder tree, keeping modes and links. With move the source is
// renamed (copied and removed across file systems).
bool copy_tree(const char* source, const char* dest, bool move);
// Makes link a directory link to the existing folder target.
bool make_dir_link(const char* link, const char* target);

// ---- [SECTION] Child programs ----------------------------------------------------
// Program plus argument vector (null-terminated), never a command line.
// Runs with the parent's streams, without a time limit; false only when the
// program could not start. The exit code is 1 when it cannot be read.
bool run_cmdline_wait(const char* const* argv, int* exit_code);
// As run_cmdline_wait with the output discarded and env (null: this
// process's) as the child's environment.
bool run_quiet(const char* const* argv, const char* const* env, int* exit_code);
// The first line of the program's standard output (carriage returns
// dropped, at most kPathCap - 1 characters); the whole probe is bounded by
// kProbeTimeoutMs, after which the program's process group is killed. True
// when the line is non-empty.
bool capture_cmd_first_line(const char* const* argv, char* out, size_t size);
// In-process search of PATH for an executable file of that name.
bool search_path_probe(const char* program, char* found = nullptr, size_t size = 0);
// Standard output into out_path (created or truncated), errors discarded,
// no time limit; false only when the program could not start.
bool run_output_to_file(const char* const* argv, const char* out_path, int* exit_code);

// ---- [SECTION] Python -----------------------------------------------------------
bool find_python();
bool python_env_usable(const char* value);
bool python_path_is_store(const char* path);
bool python_exe_under_py_root(const char* folder, char* out, size_t size);
bool store_python_localcache_mirror(const char* path, char* out, size_t size);
bool resolve_existing_dir(const char* path, char* out, size_t size);

// ---- [SECTION] Portable toolchain -------------------------------------------------
int collect_toolchain_cache_bases(char (*out)[kToolCap]);
// The first base whose path holds "ombrel", else the first.
bool preferred_toolchain_base(char* out, size_t size);
bool shared_toolchain_latest_dir(char* out, size_t size);
bool resolve_toolchain_bin(char* out, size_t size);
bool resolve_toolchain_bin_under(const char* folder, char* out, size_t size);
bool unwrap_toolchain_pack_root(const char* folder, char* out, size_t size);
bool pack_root_has_cmake_direct(const char* folder);
bool path_is_toolchain_latest_leaf(const char* path);
void activate_toolchain_path();
bool find_cmake();
bool toolchain_bin_is_healthy(const char* bin);
bool host_portable_cmake_ready();
// The description file's "version", read from its first max_bytes bytes.
bool read_pack_version(const char* pack_root, char* out, size_t size, size_t max_bytes = 4095);
// The minimum pack version in force, or null when it is switched off.
const char* toolchain_min_version();
bool pack_meets_min_version(const char* pack_root);
// <0, 0, >0 as a is lower than, equal to or higher than b.
int compare_versions(const char* a, const char* b);
bool activate_installed_pack_root(const char* folder);
void write_project_toolchain_stamp(const char* bin);
bool junction_dir(const char* link, const char* target);

// ---- [SECTION] Remembered choices -------------------------------------------------
// disc.cfg and bios.cfg in the project root, the working folder and the
// build folder. A null BIOS states nothing; an empty one means no retail
// BIOS (the files are removed).
void host_persist_setup(void* user, const char* disc, const char* bios);
void host_persist_setup_discs(void* user, const char* const* paths, int count, const char* bios);
// The BIOS for the generator, adopting a retail SCPH1001 image found near
// the project when nothing was chosen; out is empty on false.
bool resolve_bios_arg(char* out, size_t size);
// Before a relaunch: the disc and BIOS beside the target (the built program
// when known, else relaunch_path), in the working folder and the project root.
void persist_choices_for_relaunch(const char* relaunch_path, const char* disc);

// ---- [SECTION] Toolchain readiness, repair, install and update --------------------
// Where packs are published; each a built-in default that an OMBREL_
// variable overrides. Empty while no pack is published.
struct ToolchainRelease {
  const char* download_location;  // folder URL of the archive and its ".sha256"
  const char* release_endpoint;   // JSON of the latest release ("tag_name")
  const char* release_page;       // page that redirects to .../releases/tag/<tag>
  const char* archive_name;
};
ToolchainRelease toolchain_release();
// 127.0.0.0/8, localhost or [::1] as the address's host.
bool url_is_loopback(const char* url);

int host_toolchain_is_ready();
const char* host_toolchain_repair_note();
// mode 0: what exists or the zip; 1: also download; 2: install again.
int host_ensure_toolchain_with_progress(int mode, const char* zip, char* error, int error_size,
                                        RecompLauncherCProgressFn progress, void* user);
int host_toolchain_update_available(char* current, int current_size, char* latest, int latest_size);
bool heal_broken_toolchain_pointers();
void migrate_legacy_tarvel_toolchain();
bool harvest_store_python_toolchain(bool adopt);
bool host_install_toolchain_from_zip(const char* zip, RecompLauncherCProgressFn progress, void* user, char* error,
                                     size_t error_size);
bool host_download_and_install_toolchain(RecompLauncherCProgressFn progress, void* user, char* error,
                                         size_t error_size);
// The archive's member listing (bsdtar -tv lines) holds no absolute member,
// no ".." component and no link leading out of the extraction folder; on
// false bad names the first offending member.
bool archive_listing_is_safe(const char* listing, std::string* bad);
// The version folder name of a pack ("offline" when nothing usable).
void pack_folder_name(const char* version, char* out, size_t size);

// ---- [SECTION] Hand-over points -----------------------------------------------
// The callbacks and notes of the generate job, the rebuild and relaunch, the
// remembered choices and the toolchain repair and install, which this build
// does not have yet: null callbacks, no note, no stamp (host_handover.cpp).
struct SetupHostCallbacks {
  RecompLauncherCPersistSetupFn persist_setup;
  RecompLauncherCPersistDiscsFn persist_setup_discs;
  RecompLauncherCJobFn generate;
  RecompLauncherCJobFn rebuild;
  RecompLauncherCJobFn pgo_optimize;
  RecompLauncherCToolchainReadyFn toolchain_ready;
  RecompLauncherCToolchainJobFn ensure_toolchain;
  RecompLauncherCToolchainUpdateFn toolchain_update_available;
  RecompLauncherCToolchainNoteFn toolchain_repair_note;
};
SetupHostCallbacks setup_host_callbacks();

// ---- Generate job (setup_generate.cpp) ----
// The configured generated marker relative to the project root (or the default).
const char* gen_marker_rel();
constexpr size_t kTailCap = 480;
// The last message and the last error-looking message of the generator.
struct CliTail {
  char last[kTailCap];
  char error[kTailCap];
};
// A text or number value of a JSON progress line, found as "key": (a text's
// backslash takes the next character literally).
bool json_text_value(const char* line, const char* key, char* out, size_t size);
bool json_number_value(const char* line, const char* key, double* out);
void handle_progress_line(const char* line, RecompLauncherCProgressFn progress, void* user);
void cli_tail_note(CliTail* tail, const char* line);
void host_update_disc_set(RecompLauncherCProgressFn progress, void* user);
int host_prepare_generate(const char* disc, char* out, int out_size, char* error, int error_size,
                          RecompLauncherCProgressFn progress, void* user);
const char* host_loop_breaker_note();
void host_clear_generate_stamp();

// ---- Rebuild helper and relaunch (setup_rebuild.cpp) ----
// Writes the rebuild helper script for the build folder; 0 with the reason.
int host_rebuild_game_ex(const char* disc, bool pgo, char* out, int out_size, char* error, int error_size,
                         RecompLauncherCProgressFn progress, void* user);
int host_rebuild_game(const char* disc, char* out, int out_size, char* error, int error_size,
                      RecompLauncherCProgressFn progress, void* user);
int host_pgo_optimize(const char* disc, char* out, int out_size, char* error, int error_size,
                      RecompLauncherCProgressFn progress, void* user);
// The relaunch's start: the helper script (when this process wrote one) or
// the relaunch path with "--launcher", detached in the project root; 0 when
// it started.
int relaunch_start(const char* relaunch_path);
// A value single-quoted for sh (' written as '\''); false for a line break.
bool sh_quote(const char* value, std::string* out);

}  // namespace vor_setup

// True when the project's generated code is missing (no generated dispatch
// unit, or neither BIOS backend); records the table as the one applied.
extern "C" uint8_t tarvel_codegen_host_sources_missing(const char* const* texts);

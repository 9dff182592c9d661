// The setup host's entry: the module state, tarvel_codegen_host_apply
// (which fills the launcher's configuration record with the setup flow's
// flags, texts and callbacks before each launcher start), project discovery
// from the environment, the working folder and the program's own folder, and
// the generated-sources check. The game dispatch unit's forwarders call in.
//
// [SECTION] Module state
// [SECTION] Project discovery
// [SECTION] Apply
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "host/setup_host.h"
#include "launcher/binds_files.h"
#include "psx-runtime/core/psx_runtime.h"

namespace vor_setup {

// ---- [SECTION] Module state ------------------------------------------------------------

const char* const* g_cfg = nullptr;
// Set by apply once the root, the CLI and the config file are all found. host_prepare_generate
// refuses to run without it.
bool g_ready = false;
bool g_relaunch_is_helper = false;
char g_project_root[kRootCap];
char g_cli_path[kPathCap];
char g_game_toml[kPathCap];
char g_python[kProgramCap];
char g_cmake[kProgramCap];
char g_build_dir[kPathCap];
char g_exe_path[kPathCap];
char g_helper_path[kPathCap];
char g_toolchain_bin[kToolCap];
// Filled during a generate run from the toolchain_bin value of its result line.
char g_cli_toolchain_bin[kToolCap];
char g_display[128];
char g_cmake_target[256];
char g_exe_basename[256];
// Stays 0 unless game.toml lists at least two discs.
int g_num_discs = 0;
// Storage behind g_disc_roster, whose entries point into these rows. It must outlive the
// launcher's use of the roster.
char g_disc_paths[kMaxDiscs][kRootCap];
RecompLauncherCDisc g_disc_roster[kMaxDiscs];
char g_wizard_bios[kPathCap];
// Tells a deliberately empty BIOS choice from one not made yet: when true and g_wizard_bios is
// empty, the generate job does not look for a BIOS itself.
bool g_wizard_bios_explicit = false;
char g_wizard_discs[kMaxDiscs][kRootCap];
int g_wizard_disc_count = 0;
char g_tc_repair_note[320];

namespace {
constexpr const char* kDefaultGenMarker = "generated/game_dispatch.c";
constexpr const char* kDefaultRebuildNote =
    "Uses your disc with the local tarvel SDK to regenerate generated/, then quits and rebuilds via a helper so "
    "the running .exe is not locked.";
constexpr const char* kDefaultGenerateOnlyNote =
    "Regenerates generated/ with the local tarvel SDK. Build dir could not be resolved \xE2\x80\x94 rebuild "
    "manually, then relaunch.";

// Cutting each text at its first byte is enough, as these buffers are read as terminated strings.
void clear_paths() {
  for (char* buf : {g_project_root, g_cli_path, g_game_toml, g_python, g_cmake, g_build_dir, g_exe_path,
                    g_helper_path, g_toolchain_bin, g_cli_toolchain_bin})
    buf[0] = '\0';
}
}  // namespace

// Apply runs this before anything else, so no path, disc or flag from an earlier launcher start
// carries over.
void setup_host_reset() {
  g_cfg = nullptr;
  g_ready = g_relaunch_is_helper = false;
  clear_paths();
  g_display[0] = g_cmake_target[0] = g_exe_basename[0] = '\0';
  g_num_discs = 0;
  std::memset(g_disc_paths, 0, sizeof g_disc_paths);
  // Zeroing also clears the pointers into g_disc_paths.
  std::memset(g_disc_roster, 0, sizeof g_disc_roster);
  g_wizard_bios[0] = g_tc_repair_note[0] = '\0';
  g_wizard_bios_explicit = false;
  std::memset(g_wizard_discs, 0, sizeof g_wizard_discs);
  g_wizard_disc_count = 0;
}

const char* gen_marker_rel() { return cfg_text(kCfgGenMarker, kDefaultGenMarker); }

const char* cfg_text(int index, const char* fallback) {
  // A missing table, an index outside 0 to kCfgCount - 1, a null entry and an empty text all give
  // the fallback, so a game cannot use an empty string to switch a setting off.
  const char* t = g_cfg && index >= 0 && index < kCfgCount ? g_cfg[index] : nullptr;
  return t && *t ? t : fallback;
}

// ---- [SECTION] Project discovery -----------------------------------------------------

bool resolve_cli_path(const char* root, char* out, size_t size) {
  // The table's path is tried first, then the standard one. A configured path that does not exist
  // therefore does not hide a normally placed CLI.
  char p[kPathCap];
  for (const char* rel : {cfg_text(kCfgCliPath, "tarvel/tarvel_cli.py"), "tarvel/tarvel_cli.py"})
    if (join_path(p, sizeof p, root, rel) && file_exists(p)) return copy_text(out, size, p);
  return false;
}

// Both the marker file and a CLI script must be present. A lone game.toml, as a folder without the
// SDK may have, is not enough.
bool looks_like_project_root(const char* folder) {
  char marker[kPathCap], cli[kPathCap];
  return folder && *folder && join_path(marker, sizeof marker, folder, cfg_text(kCfgRootMarker, "game.toml")) &&
         file_exists(marker) && resolve_cli_path(folder, cli, sizeof cli);
}

// Stores the folder only after it has passed the test, so failed candidates during a search leave
// g_project_root alone.
static bool take_root(const char* folder) {
  return looks_like_project_root(folder) && copy_text(g_project_root, sizeof g_project_root, folder);
}

bool walk_up_for_project_root(const char* start) {
  char folder[kRootCap], parent[kRootCap];
  if (!copy_text(folder, sizeof folder, start) || !*folder) return false;
  // Tests the start folder and up to nine folders above it.
  for (int i = 0; i < 10; i++) {
    if (take_root(folder)) return true;
    // At the top of the file system the parent equals the folder itself, which ends the walk.
    if (!parent_dir(folder, parent, sizeof parent) || std::strcmp(parent, folder) == 0) return false;
    std::memcpy(folder, parent, sizeof folder);
  }
  return false;
}

// Returns the name after the last slash, ignoring trailing slashes: "/g/releases/" gives
// "releases". The pointer belongs to scratch and is good until the next call with the same string.
static const char* last_component(const std::string& path, std::string& scratch) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  scratch = slash == std::string::npos ? p : p.substr(slash + 1);
  return scratch.c_str();
}

// Handles an install where the program sits under releases and the project under src/current
// beside it. Starting in /g/releases/one, the parent is releases, so /g/src/current is tried;
// starting in /g/releases gives the same candidate.
bool try_ombrel_src_current(const char* start) {
  char folder[kRootCap], parent[kRootCap], grand[kRootCap], candidate[kRootCap];
  if (!copy_text(folder, sizeof folder, start) || !*folder) return false;
  std::string scratch;
  // Climbs at most eight levels, so a program deeper inside its release folder is still matched.
  for (int round = 0; round < 8; round++) {
    if (!parent_dir(folder, parent, sizeof parent)) return false;
    if (vor_binds::iequals(last_component(folder, scratch), "releases")) {
      if (join_path(candidate, sizeof candidate, parent, "src/current") && take_root(candidate)) return true;
    } else if (vor_binds::iequals(last_component(parent, scratch), "releases")) {
      if (parent_dir(parent, grand, sizeof grand) && join_path(candidate, sizeof candidate, grand, "src/current") &&
          take_root(candidate))
        return true;
    }
    if (std::strcmp(parent, folder) == 0) return false;
    std::memcpy(folder, parent, sizeof folder);
  }
  return false;
}

// Tries the environment variable, then the working folder, then the program's folder, and the
// first match wins. The variable must name the root itself, with no walk upward; a wrong value
// does not stop the search.
bool discover_project_root() {
  g_project_root[0] = '\0';
  const char* env = std::getenv(cfg_text(kCfgRootEnv, "TARVEL_PROJECT_ROOT"));
  if (env && *env && take_root(env)) return true;
  std::error_code ec;
  // The error_code form reports a deleted or unreadable working folder through ec and does not
  // throw; the search then moves on to the program's folder.
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (!ec && cwd.size() < kRootCap && (walk_up_for_project_root(cwd.c_str()) || try_ombrel_src_current(cwd.c_str())))
    return true;
  char exe_dir[kRootCap];
  return resolve_host_exe_dir(exe_dir, sizeof exe_dir) &&
         (walk_up_for_project_root(exe_dir) || try_ombrel_src_current(exe_dir));
}

// One of the two dispatch files is enough; the backends count as missing only when neither exists.
bool bios_backends_missing() {
  char p[kPathCap];
  for (const char* rel : {"tarvel/generated/OpenBIOS_dispatch.c", "tarvel/generated/SCPH1001_dispatch.c"})
    if (join_path(p, sizeof p, g_project_root, rel) && file_exists(p)) return false;
  return true;
}

}  // namespace vor_setup

using namespace vor_setup;

// Returns 1 when the game's marker file or both BIOS backends are absent. It returns 0 when the
// texts are incomplete or no project root is found, since nothing could be generated there.
extern "C" uint8_t tarvel_codegen_host_sources_missing(const char* const* texts) {
  if (!texts || !texts[kCfgCmakeTarget] || !texts[kCfgExeBasename]) return 0;
  // Set here as well as in apply, because discovery and the marker lookup below read their names
  // through cfg_text.
  g_cfg = texts;
  // A root found earlier is reused, so the search runs only while none is known.
  if (!g_project_root[0] && !discover_project_root()) return 0;
  char marker[kPathCap];
  if (!join_path(marker, sizeof marker, g_project_root, cfg_text(kCfgGenMarker, kDefaultGenMarker)) ||
      !file_exists(marker))
    return 1;
  return bios_backends_missing() ? 1 : 0;
}

// ---- [SECTION] Apply -------------------------------------------------------------------

namespace {

// The build folder: the variable when set, else the first existing
// candidate below the root, else the preferred name (which need not exist).
bool find_build_dir() {
  // The variable's folder is not checked for existence, so a build folder that is yet to be
  // created can be named.
  const char* env = std::getenv(cfg_text(kCfgBuildDirEnv, "TARVEL_BUILD_DIR"));
  if (env && *env) return copy_text(g_build_dir, sizeof g_build_dir, env);
  char p[kPathCap];
  for (const char* name : {cfg_text(kCfgDefaultBuildDir, "build"), "build-release", "build", "build-ci"})
    if (join_path(p, sizeof p, g_project_root, name) && dir_exists(p)) return copy_text(g_build_dir, sizeof g_build_dir, p);
  // With no table text and no existing candidate this gives build-release below the root, although
  // the search above starts with build.
  return join_path(g_build_dir, sizeof g_build_dir, g_project_root, cfg_text(kCfgDefaultBuildDir, "build-release"));
}

// The built program: the build folder's name file for the target, else the
// table's base name.
bool find_exe_path() {
  char base[256];
  copy_text(base, sizeof base, g_exe_basename);
  char name_file[kPathCap], line[256];
  if (g_cmake_target[0]) {
    // For the target "game" the file is tarvel_exe_name-game.txt. Its first line replaces the base
    // name; if it cannot be read, the table's name stays.
    const std::string leaf = std::string("tarvel_exe_name-") + g_cmake_target + ".txt";
    if (join_path(name_file, sizeof name_file, g_build_dir, leaf.c_str()) && read_first_line(name_file, line, sizeof line))
      copy_text(base, sizeof base, line);
  }
  // Only the path is composed. The program need not exist yet, so a first build can still be
  // offered.
  return join_path(g_exe_path, sizeof g_exe_path, g_build_dir, base);
}

void offer_discs(RecompLauncherCConfig* c) {
  char paths[kMaxDiscs][kRootCap];
  const int n = scan_game_toml_discs(g_game_toml, paths);
  // With fewer than two discs the record gets no roster and no disc callback.
  if (n < 2) return;
  for (int i = 0; i < n; i++) {
    char joined[kRootCap];
    const char* path = paths[i];
    // Relative entries are taken from the project root, not the working folder. An absolute path
    // is used unchanged.
    if (path_is_relative(path) && join_path(joined, sizeof joined, g_project_root, path)) path = joined;
    // Copied to module storage because paths and joined are gone on return while the roster keeps
    // pointers. Disc numbers start at 1, so row 0 is disc 1.
    copy_text(g_disc_paths[i], kRootCap, path);
    g_disc_roster[i] = RecompLauncherCDisc{i + 1, nullptr, g_disc_paths[i]};
  }
  g_num_discs = n;
  c->disc_roster = g_disc_roster;
  c->disc_roster_count = n;
  c->persist_setup_discs = setup_host_callbacks().persist_setup_discs;
}

// Used only when both a build folder and a program path were settled, because the rebuild and PGO
// steps work on them.
void offer_full_flow(RecompLauncherCConfig* c, const SetupHostCallbacks& cb) {
  c->generate_label = "Generate & rebuild\xE2\x80\xA6";
  c->generate_help = cfg_text(kCfgRebuildNote, kDefaultRebuildNote);
  c->rebuild = cb.rebuild;
  c->build_after_generate = 1;
  c->relaunch_after_build = 1;
  c->rebuild_status_text = "Scheduling rebuild\xE2\x80\xA6";
  c->rebuild_done_text = "Exiting for rebuild \xE2\x80\x94 a helper script will finish the build\xE2\x80\xA6";
  c->offer_toolchain_step = 1;
  c->toolchain_ready = cb.toolchain_ready;
  c->ensure_toolchain = cb.ensure_toolchain;
  c->toolchain_update_available = cb.toolchain_update_available;
  c->toolchain_repair_note = cb.toolchain_repair_note;
  c->pgo_optimize = cb.pgo_optimize;
  c->pgo_status_text = "Scheduling FMV PGO optimize\xE2\x80\xA6";
  c->pgo_done_text = "Exiting for PGO train + rebuild\xE2\x80\xA6";
}

}  // namespace

// Returns 1 when the setup flow is fully wired and 0 when a required piece is absent. Even on 0
// the record may already carry flags, including the one that demands setup.
extern "C" uint8_t tarvel_codegen_host_apply(struct RecompLauncherCConfig* c, const char* const* texts) {
  if (!c || !texts || !texts[kCfgCmakeTarget] || !texts[kCfgExeBasename]) return 0;
  setup_host_reset();
  // Must follow the reset, which clears g_cfg, and come before the first cfg_text call.
  g_cfg = texts;
  copy_text(g_display, sizeof g_display, cfg_text(kCfgDisplayName, "Game"));
  copy_text(g_cmake_target, sizeof g_cmake_target, texts[kCfgCmakeTarget]);
  copy_text(g_exe_basename, sizeof g_exe_basename, texts[kCfgExeBasename]);
  const char* force = std::getenv(cfg_text(kCfgForceSetupEnv, "TARVEL_FORCE_SETUP"));
  // Unset, empty or starting with 0 means not forced; "1" or "yes" forces setup even if the
  // sources are there.
  const bool forced = force && *force && force[0] != '0';
  c->codegen_present = 1;
  c->offer_bios_choice = 1;
  auto require_setup = [c] {
    c->first_run_setup = 1;
    c->setup_requires_generate = 1;
  };

  if (!discover_project_root()) {
    if (forced) require_setup();
    return 0;
  }
  if (!resolve_cli_path(g_project_root, g_cli_path, sizeof g_cli_path)) {
    // Without the CLI nothing can be generated here, yet setup is still demanded if sources are
    // missing, so the launcher does not treat the game as ready.
    if (forced || tarvel_codegen_host_sources_missing(texts)) require_setup();
    return 0;
  }
  if (!join_path(g_game_toml, sizeof g_game_toml, g_project_root, cfg_text(kCfgConfigName, "game.toml")) ||
      !file_exists(g_game_toml)) {
    // The joined name leads to no file, so it is emptied for the code that tests g_game_toml for a
    // usable config.
    g_game_toml[0] = '\0';
    return 0;
  }
  g_ready = true;
  activate_toolchain_path();
  // The result is not needed yet: the generate job searches again and can install a toolchain
  // first.
  find_python();

  const SetupHostCallbacks cb = setup_host_callbacks();
  c->persist_setup = cb.persist_setup;
  c->persist_user = nullptr;
  offer_discs(c);
  c->generate = cb.generate;
  c->offer_bios_regen = 1;
  c->bios_regen_label = "Generate BIOS + game C & rebuild";
  c->prepare_status_text = "Generating BIOS + game sources\xE2\x80\xA6";
  c->prepare_done_text = "Sources ready \xE2\x80\x94 building\xE2\x80\xA6";

  // The order matters, as find_exe_path builds on the folder that find_build_dir stores.
  if (find_build_dir() && find_exe_path()) {
    offer_full_flow(c, cb);
  } else {
    c->generate_label = "Generate sources\xE2\x80\xA6";
    c->generate_help = cfg_text(kCfgGenerateOnlyNote, kDefaultGenerateOnlyNote);
    // Replaces the text set above, which promises a build that this path cannot start.
    c->prepare_done_text = "Sources generated. Rebuild manually, then relaunch.";
  }

  if (!tarvel_codegen_host_sources_missing(texts) && !forced) {
    // The sources are in place, so the stamp has done its work and the launcher can start without
    // setup.
    host_clear_generate_stamp();
    return 1;
  }
  require_setup();
  // When setup was forced, sources may well be present and a loop is not the concern, so the
  // normal help text stays. Otherwise the warning takes its place.
  if (!forced)
    if (const char* note = host_loop_breaker_note()) c->generate_help = note;
  return 1;
}

extern "C" void tarvel_codegen_host_forward_if_built(const char* const* texts, uint32_t argc, char** argv) {
  // Forwarding to the product build is not performed: an empty hook.
  (void)texts;
  (void)argc;
  (void)argv;
}

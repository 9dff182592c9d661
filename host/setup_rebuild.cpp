// The deferred rebuild: the running player cannot replace its own program,
// so the rebuild callbacks write a helper script into the build folder; at
// launcher result 3 the relaunch step starts that script detached and ends
// the process. The script waits for this process to be gone, makes sure the
// toolchain exists, runs the SDK's rebuild command and starts the new player.
//
// [SECTION] Script text
// [SECTION] Rebuild callbacks
// [SECTION] Relaunch
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "host/setup_host.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace vor_setup {

namespace {

constexpr const char* kHelperName = "recomp_deferred_rebuild.sh";
constexpr const char* kHelperLog = "recomp_deferred_rebuild.log";

void report(RecompLauncherCProgressFn progress, void* user, float fraction, const char* text) {
  if (progress) progress(user, fraction, text);
}

// fmt may hold one %s, filled from a; messages without it leave the default unused. A null buffer
// or a size of zero or less writes nothing.
void set_error(char* error, int size, const char* fmt, const char* a = "") {
  if (error && size > 0) std::snprintf(error, (size_t)size, fmt, a);
}

}  // namespace

// ---- [SECTION] Script text -----------------------------------------------------------

bool sh_quote(const char* value, std::string* out) {
  // Inside single quotes the shell expands nothing, so a quote in the value is the one character
  // to treat: close the string, add an escaped quote, reopen it. The value it's comes out as
  // 'it'\''s', and null comes out as ''. A refused value returns before *out is assigned.
  std::string q = "'";
  for (const char* p = value ? value : ""; *p; p++) {
    if (*p == '\n' || *p == '\r') return false;
    if (*p == '\'')
      q += "'\\''";
    else
      q += *p;
  }
  *out = q + "'";
  return true;
}

namespace {

// The whole script, or false when a value holds a line break. The display
// name goes in as GAME_NAME: a DISPLAY variable would change the X display
// the new player opens on.
bool compose_script(const char* disc, bool pgo, std::string* text) {
  std::string s =
      "#!/bin/sh\n"
      "# Deferred rebuild written by the player: runs once the player has exited.\n";
  // The set calls run without a check after each one. After the first refused value ok stays
  // false, sh_quote is skipped, and the half-built text is dropped before *text is assigned.
  bool ok = true;
  auto set = [&](const char* name, const char* value) {
    std::string q;
    ok = ok && sh_quote(value, &q);
    s += std::string(name) + "=" + q + "\n";
  };
  // The pid is fixed when the script is written, so the script waits for the very process that
  // composed it.
  char pid[24];
  std::snprintf(pid, sizeof pid, "%d", plat_self_pid());
  set("PARENT_PID", pid);
  set("PYTHON", g_python);
  set("CLI", g_cli_path);
  set("ROOT", g_project_root);
  set("CONFIG", g_game_toml);
  set("BUILD_DIR", g_build_dir);
  set("TARGET", g_cmake_target);
  set("EXE_BASE", g_exe_basename);
  set("EXE", g_exe_path);
  set("GAME_NAME", g_display);
  char marker[kComposedCap];
  // GEN_MARKER is left out when its path does not fit or is longer than 1199 characters. The
  // script then skips its check for generated code, because ${GEN_MARKER+set} expands to nothing
  // for an unset variable.
  if (join_path(marker, sizeof marker, g_project_root, gen_marker_rel()) && std::strlen(marker) <= 1199)
    set("GEN_MARKER", marker);
  if (pgo && disc && *disc) set("DISC", disc);
  if (g_toolchain_bin[0]) set("TC_BIN", g_toolchain_bin);
  if (!ok) return false;

  // The fixed text refers to the values as quoted variables, so a path with blanks or a dollar
  // sign stays one word. kill -0 delivers no signal; it succeeds while the process exists, so the
  // loop checks once a second until it is gone.
  s += "echo \"Waiting for $GAME_NAME to exit...\"\n"
       "while kill -0 \"$PARENT_PID\" 2>/dev/null; do sleep 1; done\n"
       "echo \"Ensuring toolchain...\"\n"
       "cd \"$ROOT\" || exit 1\n"
       "if [ -n \"${TC_BIN+set}\" ]; then PATH=\"$TC_BIN:$PATH\"; export PATH; fi\n"
       "if ! \"$PYTHON\" \"$CLI\" ensure-toolchain --project-root \"$ROOT\"; then\n"
       "  echo\n"
       "  echo \"Toolchain missing. Download cmake-clang-v1 or set\"\n"
       "  echo \"OMBREL_TOOLCHAIN_DIR / pass --toolchain-zip on rebuild.\"\n"
       "  exit 1\n"
       "fi\n";
  // Each branch opens an if that the shared text after it closes with fi, so both must end in
  // then.
  if (pgo)
    s += "echo \"PGO optimize (instrument + train + rebuild)...\"\n"
         "if ! \"$PYTHON\" \"$CLI\" rebuild --project-root \"$ROOT\" --config \"$CONFIG\" --build-dir \"$BUILD_DIR\" "
         "--target \"$TARGET\" --exe-basename \"$EXE_BASE\" --disc \"$DISC\" --force-pgo --pgo-video; then\n";
  else
    s += "echo \"Building...\"\n"
         "if ! \"$PYTHON\" \"$CLI\" rebuild --project-root \"$ROOT\" --config \"$CONFIG\" --build-dir \"$BUILD_DIR\" "
         "--target \"$TARGET\" --exe-basename \"$EXE_BASE\" --no-pgo --prune-after build-intermediates; then\n";
  // The program to start is EXE unless the name file in the build folder holds a name that exists
  // there; tr drops a carriage return from it. Both missing-file checks must stay ahead of the
  // start. setsid gives the player a session of its own, so it does not end with the script.
  s += "  echo\n"
       "  echo \"Build failed. Fix the errors above, then rebuild manually.\"\n"
       "  exit 1\n"
       "fi\n"
       "EXE_FINAL=$EXE\n"
       "NAME_FILE=\"$BUILD_DIR/tarvel_exe_name-$TARGET.txt\"\n"
       "if [ -f \"$NAME_FILE\" ]; then\n"
       "  PUBLISHED=\n"
       "  IFS= read -r PUBLISHED < \"$NAME_FILE\" || :\n"
       "  PUBLISHED=$(printf '%s' \"$PUBLISHED\" | tr -d '\\r')\n"
       "  if [ -n \"$PUBLISHED\" ] && [ -f \"$BUILD_DIR/$PUBLISHED\" ]; then EXE_FINAL=\"$BUILD_DIR/$PUBLISHED\"; fi\n"
       "fi\n"
       "if [ -n \"${GEN_MARKER+set}\" ] && [ ! -f \"$GEN_MARKER\" ]; then\n"
       "  echo\n"
       "  echo \"Build finished but the generated game code is missing:\"\n"
       "  echo \"  $GEN_MARKER\"\n"
       "  echo \"Launching now would reopen setup in a loop. Please report\"\n"
       "  echo \"this to the port maintainer: the boot-EXE name in\"\n"
       "  echo \"game.toml disagrees with GEN_MARKER in CMakeLists.txt.\"\n"
       "  exit 1\n"
       "fi\n"
       "if [ ! -f \"$EXE_FINAL\" ]; then\n"
       "  echo\n"
       "  echo \"Build finished but the game executable is missing:\"\n"
       "  echo \"  $EXE_FINAL\"\n"
       "  exit 1\n"
       "fi\n"
       "echo \"Starting $GAME_NAME...\"\n"
       "setsid \"$EXE_FINAL\" --launcher </dev/null &\n";
  *text = s;
  return true;
}

}  // namespace

// ---- [SECTION] Rebuild callbacks -----------------------------------------------------

int host_rebuild_game_ex(const char* disc, bool pgo, char* out, int out_size, char* error, int error_size,
                         RecompLauncherCProgressFn progress, void* user) {
  if (error && error_size > 0) error[0] = '\0';
  // Cleared before the first check, so each failure return leaves relaunch_start treating its path
  // as a program and not as a script.
  g_relaunch_is_helper = false;
  if (!g_ready || !g_build_dir[0]) {
    set_error(error, error_size, "CMake build environment is not available.");
    return 0;
  }
  // PGO needs generated sources and an existing disc file; a plain rebuild skips both checks and
  // ignores disc.
  if (pgo) {
    if (tarvel_codegen_host_sources_missing(g_cfg)) {
      set_error(error, error_size,
                "Generated game C is missing \xE2\x80\x94 finish Generate & rebuild in the setup wizard first.");
      return 0;
    }
    if (!disc || !*disc || !file_exists(disc)) {
      set_error(error, error_size, "Select a playable disc image before optimizing FMV.");
      return 0;
    }
  }
  // The order matters: the toolchain must be present before activate_toolchain_path can find it.
  // Activation sets g_toolchain_bin, which compose_script writes out as TC_BIN, and OMBREL_PYTHON
  // when the pack has an interpreter.
  if (!host_ensure_toolchain_with_progress(1, nullptr, error, error_size, progress, user)) return 0;
  activate_toolchain_path();
  if (!find_python()) {
    set_error(error, error_size,
              "No usable Python. Install the portable toolchain step (includes CPython under python/), or set "
              "OMBREL_PYTHON.");
    return 0;
  }
  report(progress, user, 0.4f, pgo ? "Scheduling PGO optimize after exit\xE2\x80\xA6" : "Scheduling rebuild after exit\xE2\x80\xA6");

  if (!join_path(g_helper_path, sizeof g_helper_path, g_build_dir, kHelperName)) {
    g_helper_path[0] = '\0';
    set_error(error, error_size, "Failed to form helper path.");
    return 0;
  }
  if (!mkdir_p(g_build_dir) || !dir_exists(g_build_dir)) {
    set_error(error, error_size, "Failed to create build dir: %s", g_build_dir);
    return 0;
  }
  std::string text;
  char err[256];
  if (!compose_script(disc, pgo, &text) ||
      plat_file_write_atomic(g_helper_path, text.data(), text.size(), err, sizeof err) != 0) {
    set_error(error, error_size, "Failed to write rebuild helper: %s", g_helper_path);
    return 0;
  }
  std::error_code ec;
  // This replaces the mode with read, write and execute for the owner and nothing for others. The
  // error_code form reports a failure through ec instead of throwing.
  std::filesystem::permissions(g_helper_path, std::filesystem::perms::owner_all, ec);
  if (ec) {
    set_error(error, error_size, "Failed to write rebuild helper: %s", g_helper_path);
    return 0;
  }
  // Set last, when the script is complete: from here relaunch_start hands the path to /bin/sh.
  g_relaunch_is_helper = true;
  if (out && out_size > 0) std::snprintf(out, (size_t)out_size, "%s", g_helper_path);
  report(progress, user, 1.0f,
         pgo ? "Exiting so PGO train + rebuild can run\xE2\x80\xA6" : "Exiting so the rebuild can run safely\xE2\x80\xA6");
  return 1;
}

int host_rebuild_game(const char* disc, char* out, int out_size, char* error, int error_size,
                      RecompLauncherCProgressFn progress, void* user) {
  return host_rebuild_game_ex(disc, false, out, out_size, error, error_size, progress, user);
}

int host_pgo_optimize(const char* disc, char* out, int out_size, char* error, int error_size,
                      RecompLauncherCProgressFn progress, void* user) {
  return host_rebuild_game_ex(disc, true, out, out_size, error, error_size, progress, user);
}

// ---- [SECTION] Relaunch --------------------------------------------------------------

// Starts the helper script (or the relaunch path with "--launcher") detached
// in the project root; 0 when it started. The helper's output goes to its log
// beside it.
int relaunch_start(const char* relaunch_path) {
  const char* cwd = g_project_root[0] ? g_project_root : nullptr;
  char err[256];
  if (g_relaunch_is_helper) {
    std::fprintf(stderr, "tarvel-codegen: starting deferred rebuild helper\n");
    char folder[kPathCap], log[kComposedCap];
    // The log is optional: if its path cannot be formed, the script still starts, with a null log
    // path.
    const bool have_log = parent_dir(relaunch_path, folder, sizeof folder) && join_path(log, sizeof log, folder, kHelperLog);
    const char* argv[] = {"/bin/sh", relaunch_path, nullptr};
    return plat_spawn_detached(argv, cwd, have_log ? log : nullptr, err, sizeof err);
  }
  std::fprintf(stderr, "tarvel-codegen: relaunching %s\n", relaunch_path);
  const char* argv[] = {relaunch_path, "--launcher", nullptr};
  return plat_spawn_detached(argv, cwd, nullptr, err, sizeof err);
}

}  // namespace vor_setup

using namespace vor_setup;

// Ends the process on every path, and for a deferred rebuild it has to, since the script polls
// this pid until it is gone. The choices are handed over before the start, so the new program
// cannot come up ahead of that step. std::_Exit runs no atexit handlers or destructors and need
// not flush streams, hence the fflush before each exit.
extern "C" void tarvel_codegen_host_relaunch_or_exit(const char* disc_path) {
  char path[512] = "";
  if (recomp_launcher_relaunch_exe(path, sizeof path) != 1 || !path[0]) {
    std::fprintf(stderr, "tarvel-codegen: relaunch requested but no path\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  persist_choices_for_relaunch(path, disc_path);
  const int rc = relaunch_start(path);
  if (rc != 0) std::fprintf(stderr, "tarvel-codegen: CreateProcess failed\n");
  std::fflush(nullptr);
  std::_Exit(rc == 0 ? 0 : 1);
}

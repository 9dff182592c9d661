// The start-up worker: on its own thread while the launcher runs, it
// decides where overlay captures go, arms the capture history, starts the
// overlay loader on the cache folder, seeds the native-block list, picks
// the compile tier and command, configures the compile driver and the code
// provider. It writes only the native-overlay modules' state.
#include "host/host_startup_worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/config/runtime_config.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"

namespace vor_host {

namespace fs = std::filesystem;

namespace {

// An unset variable and one set to empty text give the same empty result, so callers need only one
// empty() test to mean "not given".
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Blanks go from both ends, carriage return included, so a line of a CRLF file loses its trailing
// \r. Text made only of blanks leaves at the first test, which means the second search cannot
// fail.
std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

// One environment file: only the two capture keys are taken from it.
void read_env_file(const fs::path& file, std::string& capture, std::string& root, fs::path& base) {
  // Every early return leaves capture, root and base as the caller set them, so a file that is
  // skipped or unreadable simply adds nothing to the search.
  if (!plat_file_owner_trusted(file.c_str())) return;  // missing, or another user could have written it
  std::string text;
  if (plat_file_read_string(file.string(), 1u << 20, text) != PLAT_FILE_OK) return;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends at the text's end; at then becomes size + 1 and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // One matching pair of quotes is taken off, so "a b" in quotes gives a b. The size test keeps
    // a lone quote from counting as its own closing quote.
    if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    if (key == "PSX_OVERLAY_CAPTURES") {
      capture = value;
      // Either key also records this file's folder, so a relative value is resolved against the
      // file that holds it and not against the project root. A later line with the same key
      // replaces an earlier one.
      base = file.parent_path();
    } else if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
      root = value;
      base = file.parent_path();
    }
  }
}

// Each option and path is its own element, so a folder name with blanks stays one argument and
// needs no quoting.
std::vector<std::string> builtin_command(const StartupWorkerInputs& in, const fs::path& toolchain,
                                         const std::string& captures, const std::string& cache, const char* compiler) {
  std::vector<std::string> argv = {(toolchain / "python" / "python").string(),
                                   (toolchain / "compile_overlays.py").string(),
                                   "--captures",
                                   captures,
                                   "--game-toml",
                                   in.game_toml_path,
                                   "--recompiler",
                                   (toolchain / "tarvel-game").string(),
                                   "--runtime-include",
                                   (toolchain / "include").string(),
                                   "--project-root",
                                   toolchain.string(),
                                   "--out-dir",
                                   cache};
  if (g_psx_cps_mode) argv.push_back("--cps");
  argv.push_back("--compiler");
  argv.push_back(compiler);
  // Only tcc gets an explicit compiler path, the one inside the toolchain folder; for gcc the name
  // alone is passed.
  if (std::strcmp(compiler, "tcc") == 0) {
    argv.push_back("--tcc");
    argv.push_back((toolchain / "tcc" / "tcc").string());
  }
  return argv;
}

}  // namespace

// With base /p, caps/x.json gives /p/caps/x.json, while /x.json stays as it is. Nothing is
// normalised here; startup_worker_body does that once the folder exists.
fs::path resolve_overlay_capture_path(const fs::path& base, const std::string& text) {
  if (plat_path_is_absolute(text.c_str())) return fs::path(text);
  return base / text;
}

// If either variable is set, no file is read. Within the source that answered, the full path beats
// the root. With PSX_OVERLAY_CAPTURE_ROOT=caps in /p/.env and game id G the result is
// /p/caps/G/overlay_captures.json.
fs::path startup_capture_path(const StartupWorkerInputs& in) {
  const fs::path exe(in.exe_dir.empty() ? "." : in.exe_dir);
  std::string capture = env_text("PSX_OVERLAY_CAPTURES"), root = env_text("PSX_OVERLAY_CAPTURE_ROOT");
  fs::path base = in.project_root;
  if (capture.empty() && root.empty()) {
    std::vector<fs::path> candidates = {fs::path(in.project_root) / ".tarvel.env", fs::path(in.project_root) / ".env"};
    std::error_code ec;
    fs::path folder = fs::absolute(exe, ec);
    // The walk covers the executable's folder and at most seven of its parents. It ends early at
    // the file system root, whose parent is itself.
    for (int i = 0; i < 8; i++) {
      candidates.push_back(folder / ".tarvel.env");
      if (!folder.has_parent_path() || folder.parent_path() == folder) break;
      folder = folder.parent_path();
    }
    for (const fs::path& c : candidates) {
      read_env_file(c, capture, root, base);
      // The first file that yields a non-empty value wins, so the project root's files come before
      // those near the executable. A file with only empty values does not end the search.
      if (!capture.empty() || !root.empty()) break;
    }
  }
  if (!capture.empty()) return resolve_overlay_capture_path(base, capture);
  if (!root.empty()) return resolve_overlay_capture_path(base, root) / in.game_id / "overlay_captures.json";
  return exe / "overlay_captures.json";
}

// The capture path has to be final before the history, the built-in command and the driver's cache
// paths are set up, because it can still change to the fallback in the first steps.
void startup_worker_body(const StartupWorkerInputs& in) {
  const fs::path exe(in.exe_dir.empty() ? "." : in.exe_dir);
  const fs::path cache = exe / "cache", fallback = exe / "overlay_captures.json", toolchain = exe / "overlay_toolchain";
  fs::path captures = startup_capture_path(in);
  std::error_code ec;
  const fs::path folder = captures.parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "tarvel: cannot create overlay capture store %s: %s\n", folder.c_str(), ec.message().c_str());
    captures = fallback;
  } else {
    captures = captures.lexically_normal();
  }
  // A refused path is replaced by the file beside the executable. If that is refused too, the
  // throw ends the remaining steps, and on the worker thread it becomes the text
  // startup_worker_join returns.
  if (!overlay_capture_set_path(captures.c_str())) {
    captures = fallback;
    if (!overlay_capture_set_path(captures.c_str())) throw std::runtime_error("overlay capture path exceeds runtime limit");
  }
  overlay_capture_set_enabled(1);
  std::printf("tarvel: additive overlay capture store = %s (+ .d history)\n", captures.c_str());

  // The text stays empty when history is off, no folder is configured or the folder cannot be
  // created; the call below then gets a null folder, while the on/off flag still follows the
  // inputs.
  std::string history;
  if (in.capture_history && !in.capture_persist_dir.empty()) {
    const fs::path dir = fs::path(in.project_root) / in.capture_persist_dir;
    std::error_code hec;
    fs::create_directories(dir, hec);
    if (hec) std::fprintf(stderr, "tarvel: cannot create overlay capture history %s: %s\n", dir.c_str(), hec.message().c_str());
    else history = dir.string();
  }
  overlay_capture_configure_history(in.capture_history ? 1 : 0, history.empty() ? nullptr : history.c_str(),
                                    in.game_id.c_str());
  overlay_loader_init(cache.c_str(), in.game_id.c_str(), in.config_hash);
  for (const uint32_t address : in.native_block) overlay_loader_native_block_add(address);
  if (!in.native_block.empty())
    std::printf("tarvel: overlay native blocklist seeded with %zu entr%s\n", in.native_block.size(),
                in.native_block.size() == 1 ? "y" : "ies");
  // Automatic capture stays off unless a compile command is configured further down, so a start
  // with no command or with autocompile switched off leaves it off.
  overlay_autocapture_set_enabled(0);

  uint64_t size = 0;
  const bool toolchain_present = plat_file_probe((toolchain / "python" / "python").c_str(), &size) == PLAT_FILE_OK;
  // The compiler check runs only when there is something to drive gcc with: the bundled scripts or
  // a configured command. Otherwise gcc counts as unavailable.
  const bool gcc_available =
      (toolchain_present || !in.autocompile_cmd.empty()) && autocompile_toolchain_available() != 0;
  const char* wanted = in.backend.empty() ? nullptr : in.backend.c_str();
  const int32_t backend = overlay_backend_resolve(wanted, gcc_available ? 1 : 0);
  std::vector<std::string> command;
  // In both tiers a configured command beats the bundled one. With neither, command stays empty
  // and the compile driver is not configured.
  if (backend == 3) {
    if (!in.autocompile_cmd_tcc.empty()) {
      command = in.autocompile_cmd_tcc;
    } else if (toolchain_present) {
      command = builtin_command(in, toolchain, captures.string(), cache.string(), "tcc");
      std::printf("tarvel: tcc tier using bundled toolchain (%s)\n", toolchain.c_str());
    } else {
      std::printf("tarvel: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                  toolchain.c_str());
    }
  } else {
    if (!in.autocompile_cmd.empty()) {
      command = in.autocompile_cmd;
    } else if (toolchain_present) {
      command = builtin_command(in, toolchain, captures.string(), cache.string(), "gcc");
      std::printf("tarvel: gcc tier using bundled toolchain (%s) with gcc from PATH\n", toolchain.c_str());
    }
  }
  // The user's own variable is split into words once, as game.toml's text
  // is (blanks separate, double quotes group); no shell ever reads it.
  const std::string env_cmd = env_text("PSX_OVERLAY_AUTOCOMPILE_CMD");
  std::vector<std::string> env_words;
  // The variable replaces the chosen command only if it splits properly into at least one word;
  // otherwise the earlier choice stands.
  if (!env_cmd.empty() && TarvelV4::split_command_words(env_cmd, env_words) && !env_words.empty()) {
    command = env_words;
    std::printf("tarvel: overlay autocompile command overridden by environment\n");
  }
  const std::string off = env_text("PSX_OVERLAY_AUTOCOMPILE_OFF");
  // Only the first character counts: unset, empty or 0 keeps autocompile on, while 1 or any other
  // text turns it off.
  if (!off.empty() && off[0] != '0') {
    std::printf("tarvel: overlay autocompile disabled by environment\n");
  } else if (!command.empty()) {
    autocompile_set_cache_paths(cache.c_str(), captures.c_str());
    const std::string cwd_env = env_text("PSX_OVERLAY_AUTOCOMPILE_CWD");
    const std::string cwd = cwd_env.empty() ? in.project_root : cwd_env;
    // These pointers borrow from the strings in command, so command must not change between here
    // and the configure call.
    std::vector<const char*> argv;
    for (const std::string& a : command) argv.push_back(a.c_str());
    autocompile_configure(argv.data(), (int32_t)argv.size(), cwd.c_str());
    overlay_autocapture_set_enabled(1);
    std::printf("tarvel: overlay autocompile enabled (%s); cache=%s; captures=%s\n", overlay_backend_name(backend),
                cache.c_str(), captures.c_str());
  }
  std::fflush(stdout);
  // This runs whether or not a command was found, with the same wish and gcc flag that
  // overlay_backend_resolve was given.
  code_provider_init(wanted, gcc_available ? 1 : 0);
}

namespace {

// The thread writes error and the caller reads it only after the join, which is why it needs no
// lock.
struct Worker {
  std::thread thread;
  StartupWorkerInputs inputs;
  std::string error;
  bool started = false;
};

Worker& worker() {
  // The object is deliberately left undeleted: destroying a std::thread that is still joinable at
  // process exit would call std::terminate.
  static Worker* w = new Worker;
  return *w;
}

}  // namespace

// The started flag is a plain bool, so calls must come from one thread. The inputs are copied
// before the thread begins, and the caller's object may go away afterwards.
void startup_worker_start(const StartupWorkerInputs& inputs) {
  Worker& w = worker();
  if (w.started) return;  // it runs once per process
  w.started = true;
  w.inputs = inputs;
  w.error.clear();
  w.thread = std::thread([&w] {
    // An exception that left the thread function would end the process through std::terminate, so
    // each one is turned into text for the join.
    try {
      startup_worker_body(w.inputs);
    } catch (const std::exception& e) {
      w.error = e.what();
    } catch (...) {
      w.error = "unknown error";
    }
  });
}

// If the worker was not started this returns empty text at once. A repeated call skips the join
// and returns the same text again.
std::string startup_worker_join() {
  Worker& w = worker();
  if (w.thread.joinable()) w.thread.join();
  return w.error;
}

}  // namespace vor_host

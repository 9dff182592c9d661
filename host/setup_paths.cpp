// Path, file and child-process helpers of the setup host: checked path
// composition into fixed buffers, one-line files (read under the shared
// outside-file rule, written through a temporary file and a rename), folder
// trees and links, and the two runners every outside program goes through
// (a program plus an argument vector, never a command line).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "host/setup_host.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace vor_setup {

// ---- [SECTION] Paths -----------------------------------------------------------------

bool copy_text(char* out, size_t size, const char* text) {
  // A null text counts as empty and succeeds. Text that does not fit leaves out empty instead of
  // cut, so a caller cannot go on with half a path. With size 4, "abc" fits and "abcd" fails.
  if (!out || size == 0) return false;
  const size_t n = text ? std::strlen(text) : 0;
  if (n >= size) {
    out[0] = '\0';
    return false;
  }
  // Skipped for a length of zero, since text may then be null.
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
  return true;
}

bool path_is_relative(const char* path) { return !path || path[0] != '/'; }

// Puts one separator between the two unless dir is empty or already ends in one: "/a" and "b" give
// "/a/b", "" and "b" give "b". out is emptied before dir and name are read, so it must not be the
// buffer of either.
bool join_path(char* out, size_t size, const char* dir, const char* name) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  const std::string d = dir ? dir : "";
  std::string joined = d;
  if (!d.empty() && d.back() != '/') joined += '/';
  joined += name ? name : "";
  if (joined.empty() || joined.size() >= size) return false;
  std::memcpy(out, joined.c_str(), joined.size() + 1);
  return true;
}

// Works on a copy, so out may be the same buffer as path. "/a/b/" becomes "/a/b", then "/a/", then
// "/a". For "/a" nothing is left and rooted selects "/"; for "a" it selects ".".
bool parent_dir(const char* path, char* out, size_t size) {
  if (!out || size == 0) return false;
  std::string p = path ? path : "";
  while (!p.empty() && p.back() == '/') p.pop_back();
  while (!p.empty() && p.back() != '/') p.pop_back();
  const bool rooted = path && path[0] == '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  return copy_text(out, size, !p.empty() ? p.c_str() : rooted ? "/" : ".");
}

// The status follows links, so a link to a file counts while a dangling link or a link to a folder
// does not.
bool file_exists(const char* path) {
  if (!path || !*path) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool dir_exists(const char* path) { return plat_dir_exists(path) != 0; }

bool entry_exists(const char* path) {
  if (!path || !*path) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool mkdir_p(const char* path) {
  if (!path || !*path || std::strlen(path) >= kToolCap) return false;
  const std::string p = path;
  size_t i = 0;
  while (i < p.size() && p[i] == '/') i++;
  std::error_code ec;
  // Makes each parent from the top down: "/a//b/c" creates "/a", then "/a//b". Testing the
  // character before skips the second of two separators. Errors are passed over because a parent
  // usually exists already; the last creation below decides the result.
  for (; i < p.size(); i++)
    if (p[i] == '/' && p[i - 1] != '/') fs::create_directory(p.substr(0, i), ec);
  ec.clear();
  if (fs::create_directory(p, ec)) return true;
  // An entry of that name already there counts as made, as does a folder.
  return entry_exists(path) || dir_exists(path);
}

// A full path formed lexically from the working folder (the entry need not
// exist), without "." and ".." components; false when it does not fit.
static bool full_path(const char* path, char* out, size_t size) {
  std::error_code ec;
  // Purely lexical: ".." drops the component before it even when that is a link, so the result can
  // differ from where the system would lead.
  const fs::path full = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  std::string s = full.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return copy_text(out, size, s.c_str());
}

// Tries name as given, then below the project root, then beside the built program; the first
// existing file wins. An absolute name gets the first try only, and a step whose base is still
// empty is passed over.
bool absolutize_existing_file(char* out, size_t size, const char* name) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!name || !*name) return false;
  char candidate[kComposedCap];
  char exe_dir[kPathCap];
  for (int step = 0; step < 3; step++) {
    bool formed = false;
    if (step == 0) {
      formed = copy_text(candidate, sizeof candidate, name);
    } else if (!path_is_relative(name)) {
      break;
    } else if (step == 1) {
      formed = g_project_root[0] && join_path(candidate, sizeof candidate, g_project_root, name);
    } else {
      formed = g_exe_path[0] && parent_dir(g_exe_path, exe_dir, sizeof exe_dir) &&
               join_path(candidate, sizeof candidate, exe_dir, name);
    }
    if (!formed || !file_exists(candidate)) continue;
    // When the full form does not fit, the candidate is handed back as it was found, which may be
    // a relative path.
    if (!full_path(candidate, out, size) && !copy_text(out, size, candidate)) return false;
    return true;
  }
  return false;
}

bool resolve_host_exe_dir(char* out, size_t size) {
  char exe[kPathCap];
  if (!out || plat_executable_path(exe, sizeof exe) != 0) return false;
  // The limit of kRootCap holds even for a larger buffer, so the folder found fits the project
  // root buffer too.
  return parent_dir(exe, out, size < kRootCap ? size : kRootCap);
}

// Compares the normalised texts without resolving links. A path equal to dir counts as under it.
bool path_is_under_dir(const char* path, const char* dir) {
  if (!path || !*path || !dir || !*dir) return false;
  char p[kToolCap], d[kToolCap];
  if (!full_path(path, p, sizeof p) || !full_path(dir, d, sizeof d)) return false;
  const size_t n = std::strlen(d);
  if (std::strncmp(p, d, n) != 0) return false;
  // The prefix must end at a component border: "/a/bc" starts with "/a/b" but is not under it. The
  // last test covers dir "/", whose own separator is already the border.
  return p[n] == '\0' || p[n] == '/' || d[n - 1] == '/';
}

// ---- [SECTION] One-line files ------------------------------------------------------

void write_line_file(const char* path, const char* value) {
  if (!path || !*path) return;
  if (!value || !*value) {
    std::error_code ec;
    // fs::remove would also delete an empty folder, so a real folder of that name is left alone. A
    // link to a folder is looked at as a link and goes.
    if (!fs::is_directory(fs::symlink_status(path, ec))) fs::remove(path, ec);
    return;
  }
  std::string text = value;
  text += '\n';
  char err[256];
  // A failed write is not reported; the caller has to read the file back if it matters.
  plat_file_write_atomic(path, text.data(), text.size(), err, sizeof err);
}

// path names the program, not its folder. An empty value removes the sidecar, as in
// write_line_file.
void write_sidecar_near_exe(const char* path, const char* name, const char* value) {
  if (!path || !*path || !name || !*name) return;
  char parent[kPathCap], target[kComposedCap];
  if (!parent_dir(path, parent, sizeof parent) || !join_path(target, sizeof target, parent, name)) return;
  write_line_file(target, value);
}

bool read_first_line(const char* path, char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!path || !*path) return false;
  constexpr uint64_t kOneLineFileMax = 64 * 1024;
  int status = 0;
  FILE* f = plat_file_open_read(path, kOneLineFileMax, &status, nullptr);
  if (!f) return false;
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line += (char)c;
  std::fclose(f);
  while (!line.empty() && std::strchr(" \t\r\n", line.back())) line.pop_back();
  // A line that is too long is cut here, not refused as in copy_text. An empty or blank first line
  // gives false, even when later lines hold text.
  if (line.size() >= size) line.resize(size - 1);
  std::memcpy(out, line.c_str(), line.size() + 1);
  return !line.empty();
}

// ---- [SECTION] Folder trees and links ---------------------------------------------------

void remove_tree(const char* path) {
  if (!path || !*path) return;
  std::error_code ec;
  fs::remove_all(path, ec);  // a link is removed as a link
}

bool copy_tree(const char* source, const char* dest, bool move) {
  if (!dir_exists(source) || !dest || !*dest) return false;
  std::error_code ec;
  // Renaming is tried only onto a free name. With something at dest, the trees are merged by the
  // copy below instead.
  if (move && !entry_exists(dest)) {
    fs::rename(source, dest, ec);
    if (!ec) return true;
    ec.clear();
  }
  fs::create_directories(dest, ec);
  ec.clear();
  // Files of the same name are replaced, while other files already in dest stay.
  fs::copy(source, dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                             fs::copy_options::overwrite_existing, ec);
  // On failure the source is kept whole, and dest may hold part of the copy. The source is removed
  // only after the copy has succeeded.
  if (ec) return false;
  if (move) remove_tree(source);
  return true;
}

// The target is stored in the link as given, and a relative one is resolved from the link's
// folder, not the working folder; pass an absolute path. The answer comes from looking at link
// afterwards, so a folder already there also gives true.
bool make_dir_link(const char* link, const char* target) {
  if (!link || !*link || !dir_exists(target)) return false;
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return dir_exists(link);
}

// ---- [SECTION] Child programs ----------------------------------------------------------

// Starts argv with the options and waits for it without a time limit.
static bool spawn_and_wait(const char* const* argv, const PlatSpawnOptions* options, int* exit_code) {
  char err[256];
  PlatProcess* p = plat_spawn(argv, options, err, sizeof err);
  if (!p) return false;
  int code = 1;
  // A failed wait or a negative code is turned into 1, so a caller that tests for zero sees a
  // failure.
  if (plat_process_wait(p, -1, &code) != 1 || code < 0) code = 1;
  plat_process_close(p);
  if (exit_code) *exit_code = code;
  return true;
}

bool run_cmdline_wait(const char* const* argv, int* exit_code) { return spawn_and_wait(argv, nullptr, exit_code); }

bool run_quiet(const char* const* argv, const char* const* env, int* exit_code) {
  PlatSpawnOptions opt{};
  opt.stdout_path = "/dev/null";
  opt.stderr_path = "/dev/null";
  // A child that asks for input gets end of file instead of waiting on the user's terminal.
  opt.stdin_null = 1;
  opt.env = env;
  return spawn_and_wait(argv, &opt, exit_code);
}

bool run_output_to_file(const char* const* argv, const char* out_path, int* exit_code) {
  PlatSpawnOptions opt{};
  opt.stdout_path = out_path;
  opt.stderr_path = "/dev/null";
  opt.stdin_null = 1;
  // The path is tested first, so without one nothing is started.
  return out_path && *out_path && spawn_and_wait(argv, &opt, exit_code);
}

bool capture_cmd_first_line(const char* const* argv, char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  PlatSpawnOptions opt{};
  opt.capture_output = 1;
  opt.capture_stdout_only = 1;
  char err[256];
  PlatProcess* p = plat_spawn(argv, &opt, err, sizeof err);
  if (!p) return false;
  const uint64_t deadline = plat_mono_ms() + (uint64_t)kProbeTimeoutMs;
  std::string line;
  bool have_line = false, ended = false;
  char chunk[512];
  // The first line is kept; what follows is drained so that a chatty child
  // never blocks on a full pipe. Either way the whole probe ends by the
  // deadline.
  for (;;) {
    const uint64_t now = plat_mono_ms();
    if (now >= deadline) break;
    // Waits in slices of at most 100 ms, so that the check for an ended child below runs often
    // even when the pipe stays silent.
    const int64_t n = plat_process_read(p, chunk, sizeof chunk, (int64_t)std::min<uint64_t>(deadline - now, 100));
    if (n == 0) break;
    if (n < 0) {
      // A grandchild may hold the pipe after the child ended.
      if (plat_process_wait(p, 0, nullptr) == 1) break;
      continue;
    }
    for (int64_t i = 0; i < n && !have_line; i++) {
      if (chunk[i] == '\r') continue;
      if (chunk[i] == '\n') {
        have_line = true;
        break;
      }
      // Characters beyond the limit are dropped, but reading goes on to the line end.
      if (line.size() < kPathCap - 1) line += chunk[i];
    }
  }
  const uint64_t now = plat_mono_ms();
  int code = 0;
  // The output can end before the child does, so the child gets what remains of the deadline. Past
  // the deadline this only polls, and a child still running is killed before its handle is closed.
  ended = plat_process_wait(p, now >= deadline ? 0 : (int64_t)(deadline - now), &code) == 1;
  if (!ended) plat_process_kill(p);
  plat_process_close(p);
  if (line.size() >= size) line.resize(size - 1);
  std::memcpy(out, line.c_str(), line.size() + 1);
  // Only the text decides: a line without a line end counts, and so does one from a child that
  // failed or was killed.
  return !line.empty();
}

// A name with a separator is a path, not something to look up in PATH, and is refused.
bool search_path_probe(const char* program, char* found, size_t size) {
  if (!program || !*program || std::strchr(program, '/')) return false;
  char path[kPathCap];
  if (plat_find_program(program, path, sizeof path) != 1) return false;
  // True speaks for the program, not for the buffer: a path that does not fit leaves found empty.
  if (found) copy_text(found, size, path);
  return true;
}

}  // namespace vor_setup

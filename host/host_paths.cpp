// Path helpers of the host: the executable's folder, the install tree above it
// and the bounded upward search, runtime-path lookup, sidecar paths, and the
// small text helpers shared by the start-up steps. Also the host's one state
// record and the start-up message line.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace vor_host {

namespace {
// Turns the executable's location into paths for files that ship beside it or higher in its
// install tree. resolve_existing_runtime_path ties the helpers together: exe_dir_from_argv picks
// the starting folder, install_tree_root picks the highest folder allowed, and find_upward walks
// between the two. Lookup failures come back as empty strings, not exceptions raised on purpose.
// The state record is separate from the lookups; host_message_box reads its headless flag.
HostState s_host;

// How many ancestors of the executable folder may hold the install tree's top.
constexpr int kInstallTreeLevels = 7;
}  // namespace

HostState& host_state() { return s_host; }
void host_state_reset() { s_host = HostState{}; }

std::string absolute_or_same(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}

std::string weakly_canonical_or_absolute(const std::string& path) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(path, ec);
  return ec ? absolute_or_same(path) : canon.string();
}

// Text of whitespace alone moves b up to e and gives an empty string. The casts keep negative char
// values out of isspace, where they would be undefined behaviour.
std::string trim_copy(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace((unsigned char)text[b])) b++;
  while (e > b && std::isspace((unsigned char)text[e - 1])) e--;
  return text.substr(b, e - b);
}

std::string lower_copy(std::string text) {
  for (char& c : text) c = (char)std::tolower((unsigned char)c);
  return text;
}

std::string upper_stem(const std::string& path) {
  std::string stem = fs::path(path).stem().string();
  for (char& c : stem) c = (char)std::toupper((unsigned char)c);
  return stem;
}

// Tries the platform's answer first, then APPIMAGE, then argv0, and falls back to the current
// folder, so the result is never empty when a source is missing.
std::string exe_dir_from_argv(const char* argv0) {
  char dir[4096];
  if (plat_executable_dir(dir, sizeof dir) == 0 && dir[0]) return dir;
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) {
    std::string abs = absolute_or_same(appimage);
    if (!abs.empty()) return fs::path(abs).parent_path().string();
  }
  if (argv0 && *argv0) {
    std::string abs = absolute_or_same(argv0);
    if (!abs.empty()) return fs::path(abs).parent_path().string();
  }
  return ".";
}

std::string install_tree_root(const std::string& exe_dir) {
  fs::path folder = absolute_or_same(exe_dir);
  fs::path probe = folder;
  // The bound is inclusive: level 0 is the executable's own folder, so up to eight folders are
  // tested and the nearest one with a marker wins.
  for (int level = 0; level <= kInstallTreeLevels; level++) {
    for (const char* marker : {".git", ".gitignore", "CMakeLists.txt"})
      if (path_exists_any(probe / marker)) return probe.string();
    fs::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) break;
    probe = parent;
  }
  // With no marker found, the start folder becomes its own top, which confines a later find_upward
  // to that one folder.
  return folder.string();
}

// Returns the folder that holds the relative path, not the joined path; callers append the name
// themselves. From /a/b/c with top /a it tests /a/b/c, /a/b and /a, then gives up with an empty
// string.
std::string find_upward(const std::string& start, const std::string& relative, const std::string& top) {
  std::error_code ec;
  fs::path folder = fs::absolute(start, ec);
  if (ec) folder = fs::current_path(ec);
  if (!fs::is_directory(folder, ec)) folder = folder.parent_path();
  fs::path limit = fs::absolute(top.empty() ? folder : fs::path(top), ec).lexically_normal();
  // A top outside the start's ancestry limits the search to the start itself.
  const fs::path normal = folder.lexically_normal();
  // For /a/b/c, a limit of /a yields "b/c" and is accepted, while /x yields "../a/b/c" and is
  // rejected.
  auto rel = normal.lexically_relative(limit);
  const bool top_is_ancestor = !rel.empty() && *rel.begin() != "..";
  if (!top_is_ancestor) limit = normal;
  for (;;) {
    if (path_exists_any(folder / relative)) return folder.string();
    // Compared after the existence test, so the top folder itself is searched too.
    if (folder.lexically_normal() == limit) return {};
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return {};
    folder = parent;
  }
}

std::string resolve_existing_runtime_path(const std::string& name, const char* argv0) {
  if (name.empty()) return {};
  if (path_exists_any(name)) return absolute_or_same(name);
  // A missing absolute path ends here, since joining it to a folder would only yield the same
  // absolute path again.
  if (plat_path_is_absolute(name.c_str())) return {};
  const std::string exe_dir = exe_dir_from_argv(argv0);
  if (path_exists_any(fs::path(exe_dir) / name)) return (fs::path(exe_dir) / name).string();
  const std::string found = find_upward(exe_dir, name, install_tree_root(exe_dir));
  if (!found.empty()) return (fs::path(found) / name).string();
  return {};
}

std::string sidecar_cfg_path(const char* argv0, const std::string& file_name) {
  return (fs::path(exe_dir_from_argv(argv0)) / file_name).string();
}

void host_message_box(const std::string& caption, const std::string& text, bool warning) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  // The stderr line is written and flushed first, so the text is out even if the dialog blocks or
  // headless mode suppresses it.
  if (!s_host.headless) handover_show_message_box(caption.c_str(), text.c_str(), warning);
}

}  // namespace vor_host

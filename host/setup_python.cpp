// Python interpreter discovery for the setup host: an explicit setting,
// then the toolchain pack's own interpreter, then interpreters on this
// machine. Microsoft Store aliases and package paths are refused, and the
// Store mirror rule (inert without LOCALAPPDATA) is shared with the
// toolchain search.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/setup_host.h"
#include "launcher/binds_files.h"
#include "platform/file.h"

namespace vor_setup {

// Looks for either marker anywhere in the path, whatever its case, within the first kPathCap - 1
// characters.
bool python_path_is_store(const char* path) {
  if (!path || !*path) return false;
  const std::string lower = vor_binds::lower(std::string_view(path, strnlen(path, kPathCap - 1)));
  return lower.find("windowsapps") != std::string::npos || lower.find("pythonsoftwarefoundation") != std::string::npos;
}

// The value must name a file. A bare "python3" passes only if the working folder holds such a
// file.
bool python_env_usable(const char* value) { return value && *value && file_exists(value) && !python_path_is_store(value); }

bool python_exe_under_py_root(const char* folder, char* out, size_t size) {
  if (!dir_exists(folder)) return false;
  static const struct {
    // Order matters, as the first usable entry wins. The Store test applies to the two names
    // directly in the folder, not to those under bin.
    const char* name;
    bool refuse_store;
  } kCandidates[] = {{"python", true}, {"python3", true}, {"bin/python3", false}, {"bin/python", false}};
  char candidate[kToolCap];
  for (const auto& c : kCandidates) {
    if (!join_path(candidate, sizeof candidate, folder, c.name) || !file_exists(candidate)) continue;
    if (c.refuse_store && python_path_is_store(candidate)) continue;
    // A path too long for out moves the search on to the next name.
    if (copy_text(out, size, candidate)) return true;
  }
  return false;
}

namespace {
// Carries the search through the callback's user pointer; out and size are the caller's buffer.
struct MirrorSearch {
  std::string packages, rel;
  char* out;
  size_t size;
  bool found = false;
};
}  // namespace

// Maps a path below LOCALAPPDATA to its copy inside a Python package folder. With LOCALAPPDATA
// "/l", "/l/t/bin" is looked for as "/l/Packages/<package>/LocalCache/Local/t/bin".
bool store_python_localcache_mirror(const char* path, char* out, size_t size) {
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local || !*local || !path || !*path || !out) return false;
  const size_t n = std::strlen(local);
  // The character after the prefix must be a separator, otherwise "/l2/x" would pass as lying
  // below "/l".
  if (std::strlen(path) <= n || !vor_binds::iequals(std::string_view(path, n), local) || path[n] != '/') return false;
  const char* rel = path + n;
  while (*rel == '/') rel++;
  if (!*rel) return false;
  char packages[kToolCap];
  if (!join_path(packages, sizeof packages, local, "Packages")) return false;
  MirrorSearch s{packages, rel, out, size};
  plat_dir_each(
      packages,
      [](void* user, const char* name) -> int {
        auto* s = static_cast<MirrorSearch*>(user);
        static const char kPrefix[] = "PythonSoftwareFoundation.Python.";
        if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
        const std::string pkg = s->packages + "/" + name;
        if (!dir_exists(pkg.c_str())) return 0;
        const std::string mirror = pkg + "/LocalCache/Local/" + s->rel;
        // Any entry counts here, even a file or a dangling link, so a caller that needs a folder
        // must test for one, as resolve_existing_dir does.
        if (mirror.size() >= kToolCap || !entry_exists(mirror.c_str())) return 0;
        s->found = copy_text(s->out, s->size, mirror.c_str());
        return s->found ? 1 : 0;
      },
      &s);
  return s.found;
}

// The path itself wins; the mirror is asked only when no folder is there.
bool resolve_existing_dir(const char* path, char* out, size_t size) {
  if (!path || !*path) return false;
  if (dir_exists(path)) return copy_text(out, size, path);
  char mirror[kToolCap];
  return store_python_localcache_mirror(path, mirror, sizeof mirror) && dir_exists(mirror) &&
         copy_text(out, size, mirror);
}

// An interpreter that printed its own path: an existing file, no folder, not
// a Store path.
static bool probe_interpreter(const char* const* argv) {
  char line[kPathCap];
  if (!capture_cmd_first_line(argv, line, sizeof line)) return false;
  // The line may be a message instead of a path, so it has to name an existing file before it is
  // taken.
  if (!file_exists(line) || python_path_is_store(line)) return false;
  return copy_text(g_python, sizeof g_python, line);
}

// Each step writes g_python only on a hit, or empties it when the path does not fit, and then the
// next step follows.
bool find_python() {
  for (const char* var : {"OMBREL_PYTHON", "PYTHON"}) {
    const char* v = std::getenv(var);
    if (python_env_usable(v) && copy_text(g_python, sizeof g_python, v)) return true;
  }
  char bin[kToolCap], pack[kToolCap], py_root[kToolCap], found[kProgramCap];
  // The pack root is the parent of the bin folder: "/t/bin" leads to "/t/python". found is as
  // large as g_python, so the copy below cannot fail.
  if (resolve_toolchain_bin(bin, sizeof bin) && parent_dir(bin, pack, sizeof pack) &&
      join_path(py_root, sizeof py_root, pack, "python") && python_exe_under_py_root(py_root, found, sizeof found))
    return copy_text(g_python, sizeof g_python, found);
  // Asking for sys.executable yields the real interpreter's path, where "py" is only a launcher
  // that picks one.
  static const char* const kPyLauncher[] = {"py", "-3", "-c", "import sys; print(sys.executable)", nullptr};
  static const char* const kPython[] = {"python", "-c", "import sys; print(sys.executable)", nullptr};
  if (probe_interpreter(kPyLauncher) || probe_interpreter(kPython)) return true;
  // The last resort stores the bare name, not the path found, so g_python may hold a name that
  // still needs a PATH search.
  for (const char* name : {"python", "python3", "py"})
    if (search_path_probe(name)) return copy_text(g_python, sizeof g_python, name);
  return false;
}

}  // namespace vor_setup

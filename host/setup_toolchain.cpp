// Portable toolchain (the cmake-clang-v1 pack family) for the setup host:
// the per-user cache bases, the pack search, activation into the process
// environment (inherited by every child program), the health probe that
// really compiles and links a file, pack versions and the small pack
// operations the install and repair logic builds on.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/setup_host.h"
#include "launcher/binds_files.h"
#include "platform/file.h"
#include "platform/platform.h"

extern char** environ;

namespace vor_setup {

namespace {
constexpr const char* kCacheLeaf = "toolchains/cmake-clang-v1";
constexpr const char* kDefaultMinVersion = "1.0.14";

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool has_file(const char* dir, const char* name) {
  char p[kComposedCap];
  return join_path(p, sizeof p, dir, name) && file_exists(p);
}
}  // namespace

// ---- [SECTION] Cache bases -------------------------------------------------------------

int collect_toolchain_cache_bases(char (*out)[kToolCap]) {
  // The order is the priority: resolve_toolchain_bin tries the bases from first to last. out must
  // have room for kMaxCacheBases rows.
  std::vector<std::string> bases;
  auto add = [&](const char* var, const char* leaf) {
    const char* v = env_value(var);
    if (!v) return;
    char p[kToolCap];
    if (leaf ? join_path(p, sizeof p, v, leaf) : copy_text(p, sizeof p, v)) bases.push_back(p);
  };
  add("OMBREL_TOOLCHAIN_CACHE", nullptr);
  add("OMBREL_DATA_HOME", kCacheLeaf);
  add("LOCALAPPDATA", "ombrel/toolchains/cmake-clang-v1");
  add("LOCALAPPDATA", "tarvel/toolchains/cmake-clang-v1");
  if (env_value("LOCALAPPDATA")) {
    // The count is taken before the loop because push_back grows the list; without it the mirrors
    // would be mirrored in turn.
    const size_t gathered = bases.size();
    for (size_t i = 0; i < gathered; i++) {
      char mirror[kToolCap];
      if (store_python_localcache_mirror(bases[i].c_str(), mirror, sizeof mirror)) bases.push_back(mirror);
    }
  }
  add("XDG_DATA_HOME", "ombrel/toolchains/cmake-clang-v1");
  add("XDG_DATA_HOME", "tarvel/toolchains/cmake-clang-v1");
  add("HOME", ".local/share/ombrel/toolchains/cmake-clang-v1");
  add("HOME", ".local/share/tarvel/toolchains/cmake-clang-v1");
  // File names are case-sensitive here, so only equal paths are duplicates.
  int count = 0;
  for (size_t i = 0; i < bases.size() && count < kMaxCacheBases; i++) {
    bool seen = false;
    for (int j = 0; j < count && !seen; j++) seen = bases[i] == out[j];
    if (!seen) copy_text(out[count++], kToolCap, bases[i].c_str());
  }
  return count;
}

bool preferred_toolchain_base(char* out, size_t size) {
  char bases[kMaxCacheBases][kToolCap];
  const int n = collect_toolchain_cache_bases(bases);
  if (n == 0) return false;
  int preferred = 0;
  // The first base with "ombrel" anywhere in its path wins; if none has it, index 0 stays.
  for (int i = 0; i < n; i++)
    if (std::strstr(bases[i], "ombrel")) {
      preferred = i;
      break;
    }
  return copy_text(out, size, bases[preferred]);
}

bool shared_toolchain_latest_dir(char* out, size_t size) {
  char base[kToolCap];
  return preferred_toolchain_base(base, sizeof base) && join_path(out, size, base, "latest");
}

// ---- [SECTION] Pack search ------------------------------------------------------------

bool pack_root_has_cmake_direct(const char* folder) { return folder && *folder && has_file(folder, "bin/cmake"); }

bool resolve_toolchain_bin_under(const char* folder, char* out, size_t size) {
  char dir[kToolCap];
  // Looks in the folder itself, then one level down, and returns the bin folder rather than the
  // pack root.
  if (!resolve_existing_dir(folder, dir, sizeof dir)) return false;
  char bin[kToolCap];
  if (join_path(bin, sizeof bin, dir, "bin") && has_file(bin, "cmake")) return copy_text(out, size, bin);
  struct Search {
    const char* dir;
    char* out;
    size_t size;
    bool found;
  } s{dir, out, size, false};
  plat_dir_each(
      dir,
      [](void* user, const char* name) -> int {
        auto* s = static_cast<Search*>(user);
        // Dot folders and quarantined packs are never used.
        const size_t len = std::strlen(name);
        // The suffix is 7 characters and needs a name in front of it: 1.0.14.broken has 13, so the
        // comparison starts at index 6 and matches.
        if (name[0] == '.' || (len > 7 && std::strcmp(name + len - 7, ".broken") == 0)) return 0;
        char sub[kToolCap], bin[kToolCap];
        if (!join_path(sub, sizeof sub, s->dir, name) || !dir_exists(sub)) return 0;
        if (!join_path(bin, sizeof bin, sub, "bin") || !has_file(bin, "cmake")) return 0;
        s->found = copy_text(s->out, s->size, bin);
        return s->found ? 1 : 0;
      },
      &s);
  return s.found;
}

bool unwrap_toolchain_pack_root(const char* folder, char* out, size_t size) {
  if (pack_root_has_cmake_direct(folder)) return copy_text(out, size, folder);
  // The search returns the bin folder, so its parent is the pack root: for a folder /c holding
  // 1.0.14/bin/cmake, bin is /c/1.0.14/bin and the result is /c/1.0.14.
  char bin[kToolCap], parent[kToolCap];
  if (!resolve_toolchain_bin_under(folder, bin, sizeof bin) || !parent_dir(bin, parent, sizeof parent)) return false;
  return pack_root_has_cmake_direct(parent) && copy_text(out, size, parent);
}

bool resolve_toolchain_bin(char* out, size_t size) {
  char dir[kToolCap];
  // Sources are tried in a fixed order of priority, and one without cmake falls through to the
  // next. This global names the bin folder itself, while the variables below name a pack or a
  // folder of packs.
  if (g_cli_toolchain_bin[0] && resolve_existing_dir(g_cli_toolchain_bin, dir, sizeof dir) && has_file(dir, "cmake"))
    return copy_text(out, size, dir);
  for (const char* var : {"OMBREL_TOOLCHAIN_DIR", "TARVEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "WEK_TOOLCHAIN_DIR"}) {
    const char* v = env_value(var);
    if (v && resolve_toolchain_bin_under(v, out, size)) return true;
  }
  if (g_project_root[0]) {
    char pointer[kToolCap], mirror[kToolCap], line[kToolCap];
    if (join_path(pointer, sizeof pointer, g_project_root, "toolchain/.tarvel-bin")) {
      const char* source = pointer;
      if ((!entry_exists(pointer) || dir_exists(pointer)) &&
          store_python_localcache_mirror(pointer, mirror, sizeof mirror) && file_exists(mirror))
        source = mirror;
      // The first line names a bin folder, as write_project_toolchain_stamp stores it. If that
      // folder no longer holds cmake, the search goes on with the project's toolchain folder.
      if (read_first_line(source, line, sizeof line) && resolve_existing_dir(line, dir, sizeof dir) &&
          has_file(dir, "cmake"))
        return copy_text(out, size, dir);
    }
    char project_tc[kToolCap];
    if (join_path(project_tc, sizeof project_tc, g_project_root, "toolchain") &&
        resolve_toolchain_bin_under(project_tc, out, size))
      return true;
  }
  char bases[kMaxCacheBases][kToolCap];
  const int n = collect_toolchain_cache_bases(bases);
  for (int i = 0; i < n; i++) {
    char p[kToolCap];
    // latest comes before offline, and the base itself last, which finds version folders such as
    // 1.0.14 one level down.
    for (const char* leaf : {"latest", "offline"})
      if (join_path(p, sizeof p, bases[i], leaf) && resolve_toolchain_bin_under(p, out, size)) return true;
    if (resolve_toolchain_bin_under(bases[i], out, size)) return true;
  }
  return false;
}

bool path_is_toolchain_latest_leaf(const char* path) {
  if (!path) return false;
  // Works on the text alone, so the path need not exist and links are not followed.
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto last = [](const std::string& s) {
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
  };
  const std::string leaf = last(p);
  if (leaf == "latest") return true;
  if (leaf != "bin" || p.size() <= 3) return false;
  // For /c/latest/bin, dropping three characters leaves /c/latest/; without the slash its last
  // part is latest, so the answer is true.
  std::string up = p.substr(0, p.size() - 3);
  if (up.empty() || up.back() != '/') return false;
  while (!up.empty() && up.back() == '/') up.pop_back();
  return last(up) == "latest";
}

// ---- [SECTION] Activation ----------------------------------------------------------------

void activate_toolchain_path() {
  // Cleared first, so a failed search does not leave an earlier pack's folder in the global that
  // find_cmake and compose_script read.
  g_toolchain_bin[0] = '\0';
  if (!resolve_toolchain_bin(g_toolchain_bin, sizeof g_toolchain_bin)) return;
  char pack[kToolCap], py_root[kToolCap], python[kToolCap], py_dir[kToolCap];
  const bool have_pack = parent_dir(g_toolchain_bin, pack, sizeof pack);
  // The interpreter's own folder goes on the path: python/ for a pack that
  // keeps it there, python/bin for one laid out as an installed prefix.
  const bool have_python = have_pack && join_path(py_root, sizeof py_root, pack, "python") &&
                           python_exe_under_py_root(py_root, python, sizeof python) &&
                           parent_dir(python, py_dir, sizeof py_dir);
  std::string path = have_python ? std::string(py_dir) + ":" + g_toolchain_bin : std::string(g_toolchain_bin);
  if (const char* previous = env_value("PATH")) path += std::string(":") + previous;
  // The cut comes off the end, so entries of the previous PATH are lost before the pack's own
  // folders in front.
  if (path.size() > kEnvCap - 1) path.resize(kEnvCap - 1);
  plat_env_set("PATH", path.c_str());
  if (have_python) plat_env_set("OMBREL_PYTHON", python);
  if (!have_pack) return;
  plat_env_set("OMBREL_TOOLCHAIN_DIR", pack);
  plat_env_set("ZLIB_ROOT", pack);
  // The pack is put in front once; a repeated call finds its path in the value and leaves it
  // alone.
  const char* prefix = env_value("CMAKE_PREFIX_PATH");
  if (!prefix) {
    plat_env_set("CMAKE_PREFIX_PATH", pack);
  } else if (!std::strstr(prefix, pack)) {
    std::string joined = std::string(pack) + ":" + prefix;
    if (joined.size() > kEnvCap - 1) joined.resize(kEnvCap - 1);
    plat_env_set("CMAKE_PREFIX_PATH", joined.c_str());
  }
}

bool find_cmake() {
  // Tries the CMAKE variable, the active pack, then PATH. The last case stores the bare name
  // cmake, so callers that also test file_exists(g_cmake) look for it relative to the current
  // folder and as a rule refuse it.
  const char* env = env_value("CMAKE");
  if (env && file_exists(env)) return copy_text(g_cmake, sizeof g_cmake, env);
  char p[kComposedCap];
  if (g_toolchain_bin[0] && join_path(p, sizeof p, g_toolchain_bin, "cmake") && file_exists(p))
    return copy_text(g_cmake, sizeof g_cmake, p);
  if (search_path_probe("cmake")) return copy_text(g_cmake, sizeof g_cmake, "cmake");
  return false;
}

static bool runs_version(const char* program) {
  const char* argv[] = {program, "--version", nullptr};
  // Starting at 1 makes a code that was not filled in count as a failure.
  int code = 1;
  return run_quiet(argv, nullptr, &code) && code == 0;
}

// ---- [SECTION] Health and readiness ---------------------------------------------------

bool toolchain_bin_is_healthy(const char* bin) {
  if (!bin || !*bin) return false;
  char cmake[kComposedCap], clang[kComposedCap];
  // File checks come before the two child processes, which cost more. Either ld.lld or lld
  // satisfies the linker test.
  if (!join_path(cmake, sizeof cmake, bin, "cmake") || !file_exists(cmake)) return false;
  if (!join_path(clang, sizeof clang, bin, "clang") || !file_exists(clang)) return false;
  if (!has_file(bin, "ld.lld") && !has_file(bin, "lld")) return false;
  if (!runs_version(cmake) || !runs_version(clang)) return false;

  // The probe compiles and links one file in a private folder of its own.
  char tmp[kProgramCap];
  // Once the folder exists, each path must reach remove_tree below, so later failures are kept in
  // ok instead of returned.
  if (plat_dir_make_temp("tarvel-tc-", tmp, sizeof tmp) != 0) return false;
  const std::string stem = std::string(tmp) + "/tarvel-tc-probe-" + std::to_string(plat_self_pid());
  const std::string source = stem + ".c", output = stem;
  static const char kProbe[] = "int main(void){return 0;}\n";
  char err[256];
  bool ok = plat_file_write_atomic(source.c_str(), kProbe, sizeof kProbe - 1, err, sizeof err) == 0;
  if (ok) {
    // bin goes in front of PATH for this child only.
    std::vector<std::string> env_store;
    // PATH is left out of the copy and added again below, because two PATH entries would leave it
    // to the child which one counts.
    for (char** e = environ; e && *e; e++)
      if (std::strncmp(*e, "PATH=", 5) != 0) env_store.push_back(*e);
    const char* old_path = env_value("PATH");
    env_store.push_back(std::string("PATH=") + bin + (old_path ? std::string(":") + old_path : ""));
    // Pointers are taken once env_store is complete; a later push_back could move the strings and
    // leave them dangling. The null entry ends the list.
    std::vector<const char*> env;
    for (const auto& s : env_store) env.push_back(s.c_str());
    env.push_back(nullptr);
    const char* argv[] = {clang, source.c_str(), "-o", output.c_str(), nullptr};
    int code = 1;
    ok = run_quiet(argv, env.data(), &code) && code == 0;
  }
  remove_tree(tmp);
  return ok;
}

bool host_portable_cmake_ready() {
  if (!find_cmake() || !file_exists(g_cmake) || !runs_version(g_cmake)) return false;
  if (!g_toolchain_bin[0] && !resolve_toolchain_bin(g_toolchain_bin, sizeof g_toolchain_bin)) return false;
  char pack[kToolCap];
  return parent_dir(g_toolchain_bin, pack, sizeof pack) && pack_meets_min_version(pack) &&
         toolchain_bin_is_healthy(g_toolchain_bin);
}

// ---- [SECTION] Versions --------------------------------------------------------------

bool read_pack_version(const char* pack_root, char* out, size_t size, size_t max_bytes) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  char path[kComposedCap];
  if (!join_path(path, sizeof path, pack_root, "ombrel-toolchain.json")) return false;
  int status = 0;
  FILE* f = plat_file_open_read(path, UINT64_MAX, &status, nullptr);
  if (!f) return false;
  char text[4096];
  // At most 4095 bytes are read, fewer if max_bytes is smaller, which leaves room for the null
  // byte. A version key beyond that is not found.
  const size_t n = std::fread(text, 1, max_bytes < sizeof text - 1 ? max_bytes : sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // This is a text scan, not a JSON parse. With "version": "1.0.14" the key is 9 characters with
  // its quotes, the next quote opens the value, the one after closes it, and 6 characters are
  // copied.
  const char* key = std::strstr(text, "\"version\"");
  if (!key) return false;
  const char* open = std::strchr(key + 9, '"');
  if (!open) return false;
  const char* close = std::strchr(open + 1, '"');
  if (!close) return false;
  size_t len = (size_t)(close - open - 1);
  if (len > size - 1) len = size - 1;
  std::memcpy(out, open + 1, len);
  out[len] = '\0';
  return len > 0;
}

int compare_versions(const char* a, const char* b) {
  // A leading v is dropped if a digit follows, so v1.0.14 equals 1.0.14.
  auto skip_v = [](const char* s) {
    return (s[0] == 'v' || s[0] == 'V') && std::isdigit((unsigned char)s[1]) ? s + 1 : s;
  };
  // One numeric component; false at the end of the version.
  auto next = [](const char*& s, unsigned long long& value) {
    if (!std::isdigit((unsigned char)*s)) return false;
    value = 0;
    while (std::isdigit((unsigned char)*s)) {
      // Digits stop counting once the value reaches 10 to the 12th, so a long run cannot overflow
      // 64 bits.
      if (value < 1000000000000ULL) value = value * 10 + (unsigned)(*s - '0');
      s++;
    }
    // The dot is consumed if a digit follows. 1.0.14-rc1 ends after 14 and so equals 1.0.14.
    if (*s == '.' && std::isdigit((unsigned char)s[1])) s++;
    return true;
  };
  const char* x = skip_v(a ? a : "");
  const char* y = skip_v(b ? b : "");
  for (;;) {
    unsigned long long vx = 0, vy = 0;
    const bool hx = next(x, vx), hy = next(y, vy);
    if (!hx && !hy) return 0;
    // Parts are compared as numbers: 1.0.9 is below 1.0.14 because 9 is less than 14. A version
    // that runs out first is lower, so 1.0 is below 1.0.0.
    if (!hx) return -1;
    if (!hy) return 1;
    if (vx != vy) return vx < vy ? -1 : 1;
  }
}

const char* toolchain_min_version() {
  // Null means no minimum applies. The result may point into the environment, so it should be used
  // before the variable changes.
  const char* minimum = env_value("OMBREL_TOOLCHAIN_MIN_VERSION");
  if (!minimum) return kDefaultMinVersion;
  if (std::strcmp(minimum, "0") == 0 || vor_binds::iequals(minimum, "off") || vor_binds::iequals(minimum, "none"))
    return nullptr;
  return minimum;
}

bool pack_meets_min_version(const char* pack_root) {
  const char* minimum = toolchain_min_version();
  if (!minimum) return true;
  char version[128];
  // With a minimum in force, a pack whose version cannot be read is refused.
  return read_pack_version(pack_root, version, sizeof version) && compare_versions(version, minimum) >= 0;
}

// ---- [SECTION] Pack operations ----------------------------------------------------------

void write_project_toolchain_stamp(const char* bin) {
  // Best effort: with no project root or a failed write nothing is reported, and
  // resolve_toolchain_bin later goes by its other sources.
  if (!g_project_root[0] || !bin || !*bin) return;
  char dir[kToolCap], pointer[kToolCap];
  if (!join_path(dir, sizeof dir, g_project_root, "toolchain") || !mkdir_p(dir)) return;
  if (join_path(pointer, sizeof pointer, dir, ".tarvel-bin")) write_line_file(pointer, bin);
}

bool activate_installed_pack_root(const char* folder) {
  char pack[kToolCap], bin[kToolCap];
  if (!unwrap_toolchain_pack_root(folder, pack, sizeof pack) || !join_path(bin, sizeof bin, pack, "bin")) return false;
  // This global ranks first in resolve_toolchain_bin, so it must be set before
  // activate_toolchain_path for this pack to be the one chosen. The settings stay in place even if
  // the checks below fail.
  copy_text(g_cli_toolchain_bin, sizeof g_cli_toolchain_bin, bin);
  plat_env_set("OMBREL_TOOLCHAIN_DIR", pack);
  plat_env_set("TARVEL_TOOLCHAIN_DIR", pack);
  write_project_toolchain_stamp(bin);
  activate_toolchain_path();
  if (!find_cmake() || !file_exists(g_cmake) || !runs_version(g_cmake)) return false;
  return toolchain_bin_is_healthy(bin);
}

bool junction_dir(const char* link, const char* target) {
  if (!dir_exists(target) || !link || !*link) return false;
  if (entry_exists(link)) {
    char pack[kToolCap];
    // An existing entry is kept if it leads to a usable pack, even one other than target.
    // Otherwise a folder in the way is removed so that the link can be made.
    if (unwrap_toolchain_pack_root(link, pack, sizeof pack)) return true;
    if (dir_exists(link)) remove_tree(link);
  }
  char parent[kToolCap];
  if (!parent_dir(link, parent, sizeof parent)) return false;
  mkdir_p(parent);
  return make_dir_link(link, target);
}

}  // namespace vor_setup

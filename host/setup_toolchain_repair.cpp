// The launcher's toolchain callbacks: the readiness check with its
// self-repair (broken packs of the host's own cache quarantined or removed,
// broken "latest" entries healed), the adoption of packs left in the legacy
// cache or a Store Python mirror, the ensure job (find, repair, install from
// a zip or download) and the check for a newer published pack.
//
// [SECTION] Shared steps
// [SECTION] Readiness and repair
// [SECTION] Legacy cache and Store mirror
// [SECTION] Ensure
// [SECTION] Update check
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "host/setup_host.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace vor_setup {

namespace {

// discard_pack tests each of these on its own, so their order has no effect there.
constexpr const char* kToolchainDirVariables[] = {"OMBREL_TOOLCHAIN_DIR", "TARVEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR",
                                                  "WEK_TOOLCHAIN_DIR"};
// Each round activates a pack and discards it if its tools are broken, so the next round can find
// another one. The limit ends the loop when the tools test healthy but cmake still isn't ready.
constexpr int kReadyRounds = 3;
// Only this many bytes of an answer are read, so a tag that starts further in is not found.
constexpr size_t kAnswerMax = 8191;

// ---- [SECTION] Shared steps ---------------------------------------------------------------

void report(RecompLauncherCProgressFn progress, void* user, float fraction, const char* text) {
  // A caller without a progress display passes null, and the step is simply not reported.
  if (progress) progress(user, fraction, text);
}

// The first note wins: once heal_broken_toolchain_pointers has written its text, a later
// discard_pack does not replace it.
void set_note(const char* text) {
  if (!g_tc_repair_note[0]) std::snprintf(g_tc_repair_note, sizeof g_tc_repair_note, "%s", text);
}

// The unwrapped path is thrown away; callers only need to know whether the folder leads to a pack.
bool holds_pack(const char* folder) {
  char pack[kToolCap];
  return unwrap_toolchain_pack_root(folder, pack, sizeof pack);
}

// Drops the active pack: the project's pointer file and the three buffers.
void forget_active_toolchain() {
  char pointer[kToolCap];
  if (g_project_root[0] && join_path(pointer, sizeof pointer, g_project_root, "toolchain/.tarvel-bin") &&
      file_exists(pointer))
    write_line_file(pointer, nullptr);
  // An empty buffer means no active pack. host_toolchain_is_ready relies on this to leave its loop
  // when activation finds nothing new.
  g_toolchain_bin[0] = g_cli_toolchain_bin[0] = g_cmake[0] = '\0';
}

// Inside one of the cache bases or the project's toolchain folder: the
// places the host owns and may repair.
bool in_host_cache(const char* path) {
  char bases[kMaxCacheBases][kToolCap], project_tc[kToolCap];
  const int n = collect_toolchain_cache_bases(bases);
  for (int i = 0; i < n; i++)
    if (path_is_under_dir(path, bases[i])) return true;
  // Without a project root only the cache bases count as owned.
  return g_project_root[0] && join_path(project_tc, sizeof project_tc, g_project_root, "toolchain") &&
         path_is_under_dir(path, project_tc);
}

// ---- [SECTION] Readiness and repair -------------------------------------------------------

// A pack whose tools cannot compile or link. One of the host's own is
// quarantined as <pack>.broken (a "latest" entry is removed, as a link when
// it is one); one found elsewhere is left as it is and only stops being
// used: the variables naming it are dropped from this process.
void discard_pack(const char* bin) {
  char pack[kToolCap];
  if (!parent_dir(bin, pack, sizeof pack)) return;
  if (in_host_cache(pack)) {
    bool removed = false;
    // A "latest" entry is not renamed, whether the pack folder or the bin itself carries that
    // name; it falls through to removal below.
    if (!path_is_toolchain_latest_leaf(pack) && !path_is_toolchain_latest_leaf(bin) && dir_exists(pack)) {
      const std::string broken = std::string(pack) + ".broken";
      // An earlier quarantined copy has to go first, since a folder cannot be renamed onto one
      // that has content. So a pack ".../v3" keeps at most one ".../v3.broken".
      remove_tree(broken.c_str());
      std::error_code ec;
      // The error_code form does not throw. A failed rename leaves removed false, and the pack is
      // deleted instead.
      std::filesystem::rename(pack, broken, ec);
      removed = !ec;
    }
    if (!removed && dir_exists(pack)) remove_tree(pack);
  } else {
    for (const char* var : kToolchainDirVariables) {
      const char* v = std::getenv(var);
      char found[kToolCap];
      // Only a variable that resolves to exactly this bin is dropped. One naming another pack
      // stays and can still be used by the next activation.
      if (v && *v && resolve_toolchain_bin_under(v, found, sizeof found) && std::strcmp(found, bin) == 0)
        plat_env_set(var, nullptr);
    }
  }
  // Both branches need this, or the discarded bin would stay in the pointer file and the buffers.
  forget_active_toolchain();
  set_note("Portable toolchain is installed but cannot compile/link (path or library error). Redownload the latest pack.");
}

}  // namespace

// Returns true if at least one base had a broken "latest". When all are healthy or absent, the
// active pack and the note stay untouched.
bool heal_broken_toolchain_pointers() {
  char bases[kMaxCacheBases][kToolCap];
  const int n = collect_toolchain_cache_bases(bases);
  bool any = false;
  for (int i = 0; i < n; i++) {
    char latest[kToolCap], pack[kToolCap], bin[kToolCap];
    if (!join_path(latest, sizeof latest, bases[i], "latest") || !entry_exists(latest)) continue;
    // The tests must run in this order, as each fills the path the next one uses. An entry with no
    // pack inside fails the first and so counts as broken too.
    const bool healthy = unwrap_toolchain_pack_root(latest, pack, sizeof pack) &&
                         join_path(bin, sizeof bin, pack, "bin") && toolchain_bin_is_healthy(bin);
    if (healthy) continue;
    any = true;
    if (dir_exists(latest)) remove_tree(latest);  // a link goes as a link
  }
  if (!any) return false;
  // The active pack may have been reached through an entry just removed, so it has to be looked up
  // again.
  forget_active_toolchain();
  // Written directly and not through set_note, so it replaces any note already there.
  std::snprintf(g_tc_repair_note, sizeof g_tc_repair_note, "%s",
                "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). Download the "
                "latest pack to continue.");
  return true;
}

int host_toolchain_is_ready() {
  if (!g_project_root[0]) return 0;
  // set_note keeps an existing text, so a note from an earlier check would otherwise hide the one
  // from this check.
  g_tc_repair_note[0] = '\0';
  // Migration comes before healing and activation so that this same call can find a pack it brings
  // over.
  migrate_legacy_tarvel_toolchain();
  heal_broken_toolchain_pointers();
  for (int round = 0; round < kReadyRounds; round++) {
    activate_toolchain_path();
    if (host_portable_cmake_ready()) return 1;
    if (!g_toolchain_bin[0]) break;
    // The compiler and linker work but cmake isn't ready: there is no broken pack to discard, so
    // the next round just activates again.
    if (toolchain_bin_is_healthy(g_toolchain_bin)) continue;
    char bin[kToolCap];
    // discard_pack empties g_toolchain_bin through forget_active_toolchain, so it gets a copy and
    // not the shared buffer itself.
    copy_text(bin, sizeof bin, g_toolchain_bin);
    discard_pack(bin);
  }
  // With adopt false the mirror pack is activated where it lies, without being linked or copied
  // into the shared cache.
  if (!harvest_store_python_toolchain(false)) return 0;
  const char* bin = g_cli_toolchain_bin[0] ? g_cli_toolchain_bin : g_toolchain_bin;
  char pack[kToolCap];
  if (!parent_dir(bin, pack, sizeof pack) || !pack_root_has_cmake_direct(pack) || !pack_meets_min_version(pack))
    return 0;
  return host_portable_cmake_ready() ? 1 : 0;
}

// The returned pointer is the shared buffer itself, so its text changes with the next readiness
// check; a caller that keeps it must copy it.
const char* host_toolchain_repair_note() { return g_tc_repair_note[0] ? g_tc_repair_note : nullptr; }

// ---- [SECTION] Legacy cache and Store mirror -------------------------------------------------

void migrate_legacy_tarvel_toolchain() {
  const char* local = std::getenv("LOCALAPPDATA");
  char legacy[kToolCap], shared[kToolCap], parent[kToolCap];
  // A shared folder that already holds a pack is never replaced, which also makes repeated calls
  // do nothing after the first success.
  if (!local || !*local || !join_path(legacy, sizeof legacy, local, "tarvel/toolchains/cmake-clang-v1/latest") ||
      !holds_pack(legacy) || !shared_toolchain_latest_dir(shared, sizeof shared) || holds_pack(shared))
    return;
  if (parent_dir(shared, parent, sizeof parent)) mkdir_p(parent);
  // A link is tried first because it needs no second copy of the pack; the files then stay in the
  // legacy folder. Copying is the fallback.
  if (junction_dir(shared, legacy)) return;
  mkdir_p(shared);
  copy_tree(legacy, shared, false);
}

namespace {

// The first pack left in a Store Python package's local cache.
bool find_store_mirror_pack(char* out, size_t size) {
  const char* local = std::getenv("LOCALAPPDATA");
  char packages[kToolCap];
  if (!local || !*local || !join_path(packages, sizeof packages, local, "Packages")) return false;
  // The callback is a lambda without captures, so the search state travels through its user
  // pointer.
  struct Search {
    const char* packages;
    char* out;
    size_t size;
    bool found;
  } s{packages, out, size, false};
  plat_dir_each(
      packages,
      [](void* user, const char* name) -> int {
        auto* s = static_cast<Search*>(user);
        static const char kPrefix[] = "PythonSoftwareFoundation.Python.";
        // The size without the terminating null makes this a prefix test, so a folder such as
        // "PythonSoftwareFoundation.Python.3.11_x" matches.
        if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
        // Tried in this order within one package, so a "latest" is preferred to an "offline" of
        // the same cache. Between packages the order of the folder walk decides.
        static const char* const kLocations[] = {
            "LocalCache/Local/ombrel/toolchains/cmake-clang-v1/latest",
            "LocalCache/Local/ombrel/toolchains/cmake-clang-v1/offline",
            "LocalCache/Local/tarvel/toolchains/cmake-clang-v1/latest",
            "LocalCache/Local/tarvel/toolchains/cmake-clang-v1/offline",
        };
        for (const char* rel : kLocations) {
          const std::string location = std::string(s->packages) + "/" + name + "/" + rel;
          if (pack_root_has_cmake_direct(location.c_str())) {
            s->found = copy_text(s->out, s->size, location.c_str());
            return s->found ? 1 : 0;
          }
          if (!dir_exists(location.c_str())) continue;
          struct Sub {
            const std::string* location;
            char* out;
            size_t size;
            bool found;
          } sub{&location, s->out, s->size, false};
          // The location may be a folder of packs and not a pack itself, so its direct children
          // are tried, one level deep. Names starting with a dot are skipped, which covers "." and
          // "..".
          plat_dir_each(
              location.c_str(),
              [](void* user, const char* child) -> int {
                auto* sub = static_cast<Sub*>(user);
                const std::string path = *sub->location + "/" + child;
                if (child[0] == '.' || !pack_root_has_cmake_direct(path.c_str())) return 0;
                sub->found = copy_text(sub->out, sub->size, path.c_str());
                return sub->found ? 1 : 0;
              },
              &sub);
          if (sub.found) return s->found = true, 1;
        }
        return 0;
      },
      &s);
  return s.found;
}

}  // namespace

bool harvest_store_python_toolchain(bool adopt) {
  char find[kToolCap], shared[kToolCap];
  if (!find_store_mirror_pack(find, sizeof find)) return false;
  // Also the way out when there is no shared folder to adopt into: the mirror pack is still used,
  // just in place.
  if (!adopt || !shared_toolchain_latest_dir(shared, sizeof shared)) return activate_installed_pack_root(find);
  // If the link fails but the shared folder already holds a pack, that pack is kept and activated
  // below. Otherwise the folder is emptied so the copy doesn't mix with leftovers.
  if (!junction_dir(shared, find) && !holds_pack(shared)) {
    remove_tree(shared);
    mkdir_p(shared);
    if (!copy_tree(find, shared, false)) return activate_installed_pack_root(find);
  }
  if (!holds_pack(shared)) return activate_installed_pack_root(find);
  char project_tc[kToolCap];
  // The project folder is linked only when it has no pack of its own. The result is ignored
  // because activation below uses the shared folder either way.
  if (g_project_root[0] && join_path(project_tc, sizeof project_tc, g_project_root, "toolchain") &&
      !holds_pack(project_tc))
    junction_dir(project_tc, shared);
  return activate_installed_pack_root(shared);
}

// ---- [SECTION] Ensure ----------------------------------------------------------------------

int host_ensure_toolchain_with_progress(int mode, const char* zip, char* error, int error_size,
                                        RecompLauncherCProgressFn progress, void* user) {
  // A null buffer or a size of zero or less becomes 0, which turns off every write to error.
  const size_t esize = error && error_size > 0 ? (size_t)error_size : 0;
  if (esize) error[0] = '\0';
  auto fail = [&](const char* text) {
    if (esize) std::snprintf(error, esize, "%s", text);
    return 0;
  };
  if (!g_project_root[0]) return fail("Project root is not available.");
  migrate_legacy_tarvel_toolchain();
  activate_toolchain_path();
  // Mode 2 is the update: a pack that already works must not end the job here, nor at the same
  // test after the repair.
  if (mode != 2) {
    if (host_portable_cmake_ready()) return 1;
    report(progress, user, 0.02f, "Checking for an existing portable toolchain\xE2\x80\xA6");
    if (harvest_store_python_toolchain(true) && host_portable_cmake_ready()) return 1;
  }
  report(progress, user, 0.03f,
         mode == 2 ? "Preparing toolchain update\xE2\x80\xA6" : "Repairing broken toolchain cache if needed\xE2\x80\xA6");
  heal_broken_toolchain_pointers();
  // Clearing the pointer file and buffers makes the next activation search afresh instead of
  // reusing a pack chosen before the repair.
  forget_active_toolchain();
  activate_toolchain_path();
  if (mode != 2 && host_portable_cmake_ready()) return 1;

  const char* below_minimum = toolchain_min_version() ? " (or is below OMBREL_TOOLCHAIN_MIN_VERSION)" : "";
  char text[768];
  // A given zip takes precedence over downloading in every mode, and is installed even in mode 0.
  if (zip && *zip) {
    report(progress, user, 0.05f, "Installing toolchain from zip\xE2\x80\xA6");
    // The installer receives the error buffer itself, so fail is not used here, as it would
    // overwrite that text.
    if (!host_install_toolchain_from_zip(zip, progress, user, error, esize)) return 0;
    if (host_portable_cmake_ready()) return 1;
    std::snprintf(text, sizeof text,
                  "Toolchain zip installed but cmake will not run%s. Check that the zip keeps the files' execute "
                  "permissions, or set OMBREL_TOOLCHAIN_DIR to a pack whose bin/cmake passes --version.",
                  below_minimum);
    return fail(text);
  }
  // Mode 0 permits only packs already present or a zip, so it ends before the download.
  if (mode == 0)
    return fail("No portable toolchain found. Enable automatic download, pick a cmake-clang-v1 zip, or set "
                "OMBREL_TOOLCHAIN_DIR.");
  report(progress, user, 0.05f,
         mode == 2 ? "Downloading toolchain update\xE2\x80\xA6" : "Downloading latest portable cmake/clang\xE2\x80\xA6");
  if (!host_download_and_install_toolchain(progress, user, error, esize)) return 0;
  if (host_portable_cmake_ready()) return 1;
  char base[kToolCap] = "";
  preferred_toolchain_base(base, sizeof base);
  std::snprintf(text, sizeof text,
                "Downloaded toolchain is present but cmake will not run%s. Check %s/<tag>/bin/cmake --version, or "
                "set OMBREL_TOOLCHAIN_DIR.",
                below_minimum, base);
  return fail(text);
}

// ---- [SECTION] Update check ---------------------------------------------------------------

namespace {

// The release tag in an endpoint's JSON ("tag_name") or in a followed
// address ending in /releases/tag/<tag>; empty when there is none.
std::string release_tag_in(const std::string& text) {
  const size_t key = text.find("\"tag_name\"");
  if (key != std::string::npos) {
    // The quoted key is 10 characters long, so the search starts after it. In {"tag_name":"v1.4"}
    // the key is at 1, the opening quote at 12 and the closing one at 17, which gives the 4
    // characters v1.4.
    const size_t open = text.find('"', key + 10);
    if (open == std::string::npos) return "";
    const size_t close = text.find('"', open + 1);
    return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
  }
  static const char kTagPath[] = "/releases/tag/";
  const size_t at = text.find(kTagPath);
  if (at == std::string::npos) return "";
  const size_t from = at + sizeof kTagPath - 1;
  // The tag ends at the first character that can't belong to it, or at the end of the text:
  // "/releases/tag/v1.4?x=1" gives v1.4.
  const size_t end = text.find_first_of("\r\n \"#'?", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string read_answer(const char* path) {
  int status = 0;
  FILE* f = plat_file_open_read(path, UINT64_MAX, &status, nullptr);
  if (!f) return "";
  std::string text(kAnswerMax, '\0');
  // Shrinks the text to the bytes really read, so no padding nulls are left for the tag search.
  text.resize(std::fread(text.data(), 1, kAnswerMax, f));
  std::fclose(f);
  return text;
}

}  // namespace

// Returns 1 only when both versions are known and the published one is newer. The buffers can be
// filled even when it returns 0, so callers can still show them.
int host_toolchain_update_available(char* current, int current_size, char* latest, int latest_size) {
  if (current && current_size > 0) current[0] = '\0';
  if (latest && latest_size > 0) latest[0] = '\0';
  const char* skip = std::getenv("OMBREL_TOOLCHAIN_SKIP_UPDATE");
  // Only the first character counts: "0" leaves the check on, "1" or "yes" turns it off.
  if (skip && *skip && skip[0] != '0') return 0;
  if (!g_project_root[0]) return 0;
  migrate_legacy_tarvel_toolchain();
  if (current && current_size > 0) {
    activate_toolchain_path();
    char pack[kToolCap];
    if (g_toolchain_bin[0] && parent_dir(g_toolchain_bin, pack, sizeof pack))
      read_pack_version(pack, current, (size_t)current_size);
  }
  // A size below 2 has no room for a character and its null. The installed version has already
  // been delivered, and no network request is made.
  if (!latest || latest_size < 2) return 0;
  const ToolchainRelease release = toolchain_release();
  if (!*release.release_endpoint && !*release.release_page) return 0;
  char work[kProgramCap];
  if (plat_dir_make_temp("tarvel-tc-", work, sizeof work) != 0) return 0;
  const std::string answer = std::string(work) + "/tarvel-tc-latest-" + std::to_string(plat_self_pid()) + ".json";

  std::string tag;
  // Starts as a failure, so the answer is trusted only if the command ran and reported 0.
  int code = 1;
  if (*release.release_endpoint) {
    // With -f an HTTP error gives a non-zero exit code instead of an error page that would be
    // searched for a tag. The time limits keep an offline launcher from waiting longer than 15
    // seconds here.
    const char* argv[] = {"curl", "-fsSL", "--connect-timeout", "5", "--max-time", "15", "-A", "tarvel-codegen",
                          "-H", "Accept: application/vnd.github+json", "-o", answer.c_str(),
                          release.release_endpoint, nullptr};
    if (run_quiet(argv, nullptr, &code) && code == 0 && file_exists(answer.c_str())) tag = release_tag_in(read_answer(answer.c_str()));
    // The first answer is dropped so that the fallback below, which uses the same path, cannot
    // read it again.
    write_line_file(answer.c_str(), nullptr);
  }
  // An endpoint that failed or named no tag: the latest page's redirect.
  if (tag.empty() && *release.release_page) {
    // Asks for headers only and follows the redirects; the final address is printed to the answer
    // file, and release_tag_in takes the tag from its path.
    const char* argv[] = {"curl", "-fsSIL", "--connect-timeout", "5", "--max-time", "15", "-A", "tarvel-codegen",
                          "-o", "/dev/null", "-w", "%{url_effective}", release.release_page, nullptr};
    // The first request may have left 0 here, which would pass for success.
    code = 1;
    if (run_output_to_file(argv, answer.c_str(), &code) && code == 0) tag = release_tag_in(read_answer(answer.c_str()));
  }
  remove_tree(work);
  if (tag.empty()) return 0;
  // Cuts the tag to leave room for the null: with latest_size 8, a tag of 10 characters keeps 7.
  // The comparison below uses the cut text.
  if (tag.size() >= (size_t)latest_size) tag.resize((size_t)latest_size - 1);
  std::memcpy(latest, tag.c_str(), tag.size() + 1);
  // Without a known installed version there is nothing to compare, so no update is reported
  // although latest is filled.
  if (!current || current_size <= 0 || !current[0]) return 0;
  return compare_versions(latest, current) > 0 ? 1 : 0;
}

}  // namespace vor_setup

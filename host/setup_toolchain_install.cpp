// Installing a portable toolchain pack into the shared cache: the archive's
// member listing is checked before anything is unpacked (bsdtar, started as
// an argument vector), the pack is moved into its version folder, "latest"
// and the project's toolchain link point at it, and older packs of the same
// base are pruned. Downloads (curl) are checked against the SHA-256 digest
// published beside the archive before they are unpacked.
//
// [SECTION] Release settings
// [SECTION] Archive listing check
// [SECTION] Install from a zip
// [SECTION] Download
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "host/setup_host.h"
#include "launcher/binds_files.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"

namespace vor_setup {

namespace {

constexpr size_t kVersionCap = 64;
constexpr size_t kFolderNameMax = 79;
constexpr uint64_t kListingMax = 64ull << 20;
constexpr uint64_t kArchiveMax = 16ull << 30;

void report(RecompLauncherCProgressFn progress, void* user, float fraction, const char* text) {
  if (progress) progress(user, fraction, text);
}

template <typename... Args>
bool fail(char* error, size_t size, const char* format, Args... args) {
  if (error && size) {
    if constexpr (sizeof...(Args) == 0) {
      std::snprintf(error, size, "%s", format);
    } else {
      std::snprintf(error, size, format, args...);
    }
  }
  return false;
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

}  // namespace

// ---- [SECTION] Release settings -------------------------------------------------------------

ToolchainRelease toolchain_release() {
  // The project publishes no pack yet: the places are empty by default.
  return ToolchainRelease{
      env_or("OMBREL_TOOLCHAIN_DOWNLOAD_URL", ""),
      env_or("OMBREL_TOOLCHAIN_RELEASE_API", ""),
      env_or("OMBREL_TOOLCHAIN_RELEASE_PAGE", ""),
      env_or("OMBREL_TOOLCHAIN_ARCHIVE", "cmake-clang-v1-linux-x64.zip"),
  };
}

bool url_is_loopback(const char* url) {
  if (!url) return false;
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    host = authority.substr(0, authority.find(']') + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (vor_binds::iequals(host.c_str(), "localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  int parts[4], used = 0;
  return std::sscanf(host.c_str(), "%d.%d.%d.%d%n", &parts[0], &parts[1], &parts[2], &parts[3], &used) == 4 &&
         used == (int)host.size() && parts[0] == 127;
}

// ---- [SECTION] Archive listing check ----------------------------------------------------------

namespace {

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool member_name_safe(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  for (const std::string& part : split_components(name))
    if (part == "..") return false;
  return true;
}

std::string join_components(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

// A symbolic link's target, followed from the link's own folder, stays
// inside the extraction folder. Going up out of a folder that is itself a
// link of the archive cannot be judged from names, so it is refused.
bool link_target_safe(const std::string& link, const std::string& target, const std::set<std::string>& links) {
  if (target.empty() || target[0] == '/') return false;
  std::vector<std::string> at = split_components(link);
  if (!at.empty()) at.pop_back();
  for (const std::string& part : split_components(target)) {
    if (part != "..") {
      at.push_back(part);
      continue;
    }
    if (at.empty() || links.count(join_components(at))) return false;
    at.pop_back();
  }
  return true;
}

struct ListedMember {
  char type;
  std::string name, target;  // target: of a link, else empty
};

// One bsdtar -tv line: mode, links, owner, group, size, three date fields,
// then the name (blanks kept), " -> target" for a symbolic link and
// " link to target" for a hard link. Every reading of an ambiguous link
// line is returned, and each must be safe.
bool parse_listing_line(const std::string& line, std::vector<ListedMember>* out) {
  size_t pos = 0;
  for (int field = 0; field < 8; field++) {
    while (pos < line.size() && line[pos] == ' ') pos++;
    if (pos >= line.size()) return false;
    while (pos < line.size() && line[pos] != ' ') pos++;
  }
  if (pos >= line.size() || line[pos] != ' ') return false;
  pos++;
  while (pos < line.size() && line[pos] == ' ') pos++;
  const std::string rest = line.substr(pos);
  const char type = line[0];
  const char* separator = type == 'l' ? " -> " : type == 'h' ? " link to " : nullptr;
  if (!separator) {
    out->push_back({type, rest, ""});
    return !rest.empty();
  }
  const size_t sep_len = std::strlen(separator);
  for (size_t at = rest.find(separator); at != std::string::npos; at = rest.find(separator, at + 1))
    out->push_back({type, rest.substr(0, at), rest.substr(at + sep_len)});
  return !out->empty();
}

}  // namespace

bool archive_listing_is_safe(const char* listing, std::string* bad) {
  std::vector<std::pair<std::string, std::vector<ListedMember>>> lines;
  std::set<std::string> links;
  const std::string text = listing ? listing : "";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<ListedMember> readings;
    if (!parse_listing_line(line, &readings)) {
      if (bad) *bad = line;
      return false;
    }
    for (const ListedMember& m : readings)
      if (m.type == 'l') links.insert(join_components(split_components(m.name)));
    lines.emplace_back(line, std::move(readings));
  }
  for (const auto& [line, readings] : lines) {
    for (const ListedMember& m : readings) {
      // Plain files, folders and links only: no device nodes, pipes or sockets.
      bool safe = member_name_safe(m.name) && std::strchr("-dlh", m.type);
      if (safe && m.type == 'l') safe = link_target_safe(m.name, m.target, links);
      if (safe && m.type == 'h') safe = member_name_safe(m.target);
      if (!safe) {
        if (bad) *bad = m.name;
        return false;
      }
    }
  }
  return true;
}

void pack_folder_name(const char* version, char* out, size_t size) {
  std::string name;
  for (const char* c = version ? version : ""; *c && name.size() < kFolderNameMax; c++) {
    const unsigned char ch = (unsigned char)*c;
    const bool keep = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      ch == '-' || ch == '.' || ch == '_';
    name += keep ? (char)ch : '_';
  }
  // A name starting with a dot would be hidden from the pack search and
  // pruning, and "." or ".." would name the base or its parent.
  if (name.empty() || name == "latest" || name[0] == '.') name = "offline";
  copy_text(out, size, name.c_str());
}

// ---- [SECTION] Install from a zip --------------------------------------------------------------

namespace {

// Lists the archive's members into a private folder and checks them.
bool check_archive_members(const char* zip, char* error, size_t error_size) {
  char work[kProgramCap];
  if (plat_dir_make_temp("tarvel-tc-", work, sizeof work) != 0) return fail(error, error_size, "Temp path too long.");
  const std::string listing_path = std::string(work) + "/listing.txt";
  const char* argv[] = {"bsdtar", "-tvf", zip, nullptr};
  int code = 1;
  const bool started = run_output_to_file(argv, listing_path.c_str(), &code);
  void* data = nullptr;
  size_t size = 0;
  const bool read = started && code == 0 &&
                    plat_file_read_all(listing_path.c_str(), kListingMax, &data, &size) == PLAT_FILE_OK;
  remove_tree(work);
  if (!read) {
    std::free(data);
    return fail(error, error_size, "Failed to extract toolchain zip (tar exit %d).", started && code ? code : 1);
  }
  std::string bad;
  const bool safe = archive_listing_is_safe(static_cast<const char*>(data), &bad);
  std::free(data);
  if (!safe) return fail(error, error_size, "Toolchain zip holds an unsafe path: %s.", bad.c_str());
  return true;
}

// The pack root inside the staging folder: the folder itself or one level
// below it, else the first subfolder whose own pack root can be found.
bool find_staged_pack(const char* staging, char* out, size_t size) {
  if (unwrap_toolchain_pack_root(staging, out, size)) return true;
  struct Search {
    const char* staging;
    char* out;
    size_t size;
    bool found;
  } s{staging, out, size, false};
  plat_dir_each(
      staging,
      [](void* user, const char* name) -> int {
        auto* s = static_cast<Search*>(user);
        char sub[kToolCap];
        if (name[0] == '.' || !join_path(sub, sizeof sub, s->staging, name) || !dir_exists(sub)) return 0;
        s->found = unwrap_toolchain_pack_root(sub, s->out, s->size);
        return s->found ? 1 : 0;
      },
      &s);
  return s.found;
}

bool same_folder(const char* a, const char* b) {
  char ca[kToolCap], cb[kToolCap];
  return plat_path_canonical(a, ca, sizeof ca) == 1 && plat_path_canonical(b, cb, sizeof cb) == 1 &&
         std::strcmp(ca, cb) == 0;
}

// Moves a folder tree to dest (which does not exist): a rename, else a copy
// and removal.
bool move_tree(const char* source, const char* dest) {
  std::error_code ec;
  std::filesystem::rename(source, dest, ec);
  return !ec || copy_tree(source, dest, true);
}

// Removes the base's older packs: every folder holding a pack, except
// "latest", dot folders and the new pack's own folder. Folders without a
// pack (a user's own files in a base named by OMBREL_TOOLCHAIN_CACHE) stay.
void prune_base(const char* base, const char* keep) {
  std::vector<std::string> doomed;
  struct Prune {
    const char* base;
    const char* keep;
    std::vector<std::string>* doomed;
  } p{base, keep, &doomed};
  plat_dir_each(
      base,
      [](void* user, const char* name) -> int {
        auto* p = static_cast<Prune*>(user);
        char sub[kToolCap], pack[kToolCap];
        if (name[0] == '.' || vor_binds::iequals(name, "latest") || !join_path(sub, sizeof sub, p->base, name))
          return 0;
        if (path_is_under_dir(p->keep, sub) || path_is_under_dir(sub, p->keep)) return 0;
        if (dir_exists(sub) && unwrap_toolchain_pack_root(sub, pack, sizeof pack)) p->doomed->push_back(sub);
        return 0;
      },
      &p);
  for (const std::string& d : doomed) remove_tree(d.c_str());
}

}  // namespace

bool host_install_toolchain_from_zip(const char* zip, RecompLauncherCProgressFn progress, void* user, char* error,
                                     size_t error_size) {
  char base[kToolCap], staging[kToolCap];
  if (!preferred_toolchain_base(base, sizeof base)) return fail(error, error_size, "Cannot resolve shared toolchain directory.");
  mkdir_p(base);
  if (!join_path(staging, sizeof staging, base, ".staging-host")) return fail(error, error_size, "Staging path too long.");

  report(progress, user, 0.45f, "Extracting portable cmake/clang\xE2\x80\xA6");
  if (!zip || !file_exists(zip)) return fail(error, error_size, "Toolchain zip not found: %s", zip ? zip : "");
  if (!check_archive_members(zip, error, error_size)) return false;
  char staging_parent[kToolCap];
  if (!parent_dir(staging, staging_parent, sizeof staging_parent)) return fail(error, error_size, "Bad extract destination.");
  mkdir_p(staging_parent);
  remove_tree(staging);
  mkdir_p(staging);

  const char* extract[] = {"bsdtar", "--no-same-owner", "-xf", zip, "-C", staging, nullptr};
  int code = 1;
  if (!run_cmdline_wait(extract, &code) || code != 0) {
    remove_tree(staging);
    return fail(error, error_size, "Failed to extract toolchain zip (tar exit %d).", code ? code : 1);
  }

  char pack[kToolCap];
  if (!find_staged_pack(staging, pack, sizeof pack)) {
    remove_tree(staging);
    return fail(error, error_size, "Toolchain zip missing bin/cmake.");
  }
  char version[kVersionCap] = "", folder[kFolderNameMax + 1], dest[kToolCap];
  read_pack_version(pack, version, sizeof version, 2047);
  pack_folder_name(version[0] ? version : "offline", folder, sizeof folder);
  if (!join_path(dest, sizeof dest, base, folder)) {
    remove_tree(staging);
    return fail(error, error_size, "Install path too long.");
  }

  report(progress, user, 0.7f, "Installing into shared toolchain cache\xE2\x80\xA6");
  remove_tree(dest);
  move_tree(pack, dest);
  remove_tree(staging);
  if (!pack_root_has_cmake_direct(dest)) return fail(error, error_size, "Installed toolchain missing bin/cmake.");
  char latest[kToolCap];
  if (join_path(latest, sizeof latest, base, "latest") && !same_folder(latest, dest)) {
    remove_tree(latest);
    if (!make_dir_link(latest, dest)) copy_tree(dest, latest, false);
  }

  report(progress, user, 0.85f, "Activating toolchain\xE2\x80\xA6");
  char project_tc[kToolCap], held[kToolCap], bin[kToolCap];
  if (g_project_root[0] && join_path(project_tc, sizeof project_tc, g_project_root, "toolchain") &&
      !unwrap_toolchain_pack_root(project_tc, held, sizeof held))
    junction_dir(project_tc, dest);
  if (join_path(bin, sizeof bin, dest, "bin")) write_project_toolchain_stamp(bin);
  if (!activate_installed_pack_root(dest) && !activate_installed_pack_root(latest))
    return fail(error, error_size,
                "Extracted toolchain but cmake is missing or will not run (bin/cmake --version failed).");

  report(progress, user, 0.92f, "Removing older toolchain installs\xE2\x80\xA6");
  if (path_is_under_dir(dest, base)) prune_base(base, dest);
  return true;
}

// ---- [SECTION] Download ----------------------------------------------------------------------

namespace {

// curl's transfer arguments; outside the loopback only https, redirects too.
std::vector<const char*> curl_fetch_args(const char* url, const char* out_path) {
  std::vector<const char*> argv = {"curl", "-fsSL", "--retry", "3", "--retry-delay", "2"};
  if (!url_is_loopback(url)) argv.insert(argv.end(), {"--proto", "=https", "--proto-redir", "=https"});
  argv.insert(argv.end(), {"-o", out_path, url, nullptr});
  return argv;
}

// The published digest: the first word of the file, 64 hex digits.
bool read_published_digest(const char* path, uint8_t digest[32]) {
  char line[kPathCap];
  if (!read_first_line(path, line, sizeof line)) return false;
  size_t n = 0;
  while (line[n] && line[n] != ' ' && line[n] != '\t') n++;
  if (n != 64) return false;
  for (int i = 0; i < 32; i++) {
    unsigned value = 0;
    if (std::sscanf(line + 2 * i, "%2x", &value) != 1 || !std::isxdigit((unsigned char)line[2 * i]) ||
        !std::isxdigit((unsigned char)line[2 * i + 1]))
      return false;
    digest[i] = (uint8_t)value;
  }
  return true;
}

bool file_sha256(const char* path, uint8_t out[32]) {
  int status = 0;
  FILE* f = plat_file_open_read(path, kArchiveMax, &status, nullptr);
  if (!f) return false;
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  std::vector<char> chunk(1 << 16);
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) psx_sha256_update(&ctx, chunk.data(), n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  psx_sha256_final(&ctx, out);
  return ok;
}

}  // namespace

bool host_download_and_install_toolchain(RecompLauncherCProgressFn progress, void* user, char* error,
                                         size_t error_size) {
  const ToolchainRelease release = toolchain_release();
  if (!*release.download_location)
    return fail(error, error_size, "Toolchain download failed: no download location is set (OMBREL_TOOLCHAIN_DOWNLOAD_URL).");
  std::string url = release.download_location;
  if (url.back() != '/') url += '/';
  url += release.archive_name;
  const std::string digest_url = url + ".sha256";

  char work[kProgramCap], archive[kComposedCap], digest_file[kComposedCap];
  if (plat_dir_make_temp("tarvel-tc-", work, sizeof work) != 0) return fail(error, error_size, "Temp path too long.");
  if (!join_path(archive, sizeof archive, work, release.archive_name) ||
      !join_path(digest_file, sizeof digest_file, work, "archive.sha256")) {
    remove_tree(work);
    return fail(error, error_size, "Temp path too long.");
  }

  report(progress, user, 0.1f, "Downloading portable cmake/clang\xE2\x80\xA6");
  int code = 1;
  std::vector<const char*> argv = curl_fetch_args(url.c_str(), archive);
  if (!run_cmdline_wait(argv.data(), &code) || code != 0) {
    remove_tree(work);
    return fail(error, error_size, "Toolchain download failed (curl exit %d). Check network / curl.", code ? code : 1);
  }
  // Nothing of the archive is used before its digest matches.
  argv = curl_fetch_args(digest_url.c_str(), digest_file);
  uint8_t published[32], actual[32];
  code = 1;
  const bool verified = run_cmdline_wait(argv.data(), &code) && code == 0 &&
                        read_published_digest(digest_file, published) && file_sha256(archive, actual) &&
                        std::memcmp(published, actual, sizeof actual) == 0;
  if (!verified) {
    remove_tree(work);
    return fail(error, error_size, "Toolchain download could not be verified.");
  }
  const bool installed = host_install_toolchain_from_zip(archive, progress, user, error, error_size);
  remove_tree(work);
  return installed;
}

}  // namespace vor_setup

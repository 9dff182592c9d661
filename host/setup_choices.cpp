// Remembered setup choices: the disc and BIOS the player picked in the
// launcher, written as the one-line files disc.cfg and bios.cfg at every
// place a later start may look (project root, working folder, build folder),
// the BIOS handed to the generator (with the adoption of a retail SCPH1001
// image found near the project), and the persistence before a relaunch.
//
// [SECTION] Places
// [SECTION] Persist callbacks
// [SECTION] BIOS for the generator
// [SECTION] Persistence at relaunch
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "host/setup_host.h"
#include "platform/file.h"
#include "psx-runtime/cdrom/cdrom.h"

namespace vor_setup {

namespace {

constexpr size_t kJoinedDiscsMax = 8237;
constexpr uint64_t kRetailBiosSize = 524288;
constexpr uint32_t kRetailBiosCrc = 0x37157331u;
constexpr int kAncestorFolders = 6;

// ---- [SECTION] Places -----------------------------------------------------------------

bool working_dir(char* out, size_t size) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  return !ec && copy_text(out, size, cwd.c_str());
}

// The build folder: the built program's folder, else the build folder
// itself when only it is known.
bool build_dir(char* out, size_t size) {
  if (g_exe_path[0]) return parent_dir(g_exe_path, out, size);
  return g_build_dir[0] && copy_text(out, size, g_build_dir);
}

// Writes (or, for an empty value, removes) name in the project root, the
// working folder and the build folder, in that order; places whose path
// cannot be formed are skipped.
void write_at_places(const char* name, const char* value) {
  char dir[kPathCap], file[kComposedCap];
  if (g_project_root[0] && join_path(file, sizeof file, g_project_root, name)) write_line_file(file, value);
  if (working_dir(dir, sizeof dir) && join_path(file, sizeof file, dir, name)) write_line_file(file, value);
  if (build_dir(dir, sizeof dir) && join_path(file, sizeof file, dir, name)) write_line_file(file, value);
}

// The first line of folder/bios.cfg when it names an existing file, made
// absolute.
bool remembered_bios_in(const char* folder, char* out, size_t size) {
  char file[kComposedCap], line[kPathCap];
  return folder && *folder && join_path(file, sizeof file, folder, "bios.cfg") &&
         read_first_line(file, line, sizeof line) && absolutize_existing_file(out, size, line);
}

bool bios_cfg_exists_in(const char* folder) {
  char file[kComposedCap];
  return folder && *folder && join_path(file, sizeof file, folder, "bios.cfg") && file_exists(file);
}

// An existing file of exactly the retail size whose CRC-32 is the retail one.
bool is_retail_bios(const char* path) {
  void* data = nullptr;
  size_t size = 0;
  if (plat_file_read_all(path, kRetailBiosSize, &data, &size) != PLAT_FILE_OK) return false;
  const bool match = size == kRetailBiosSize && crc32_compute(data, size) == kRetailBiosCrc;
  std::free(data);
  return match;
}

// The first retail image in the root or its ancestors (at most six folders),
// looking in the usual subfolders under the usual file names.
bool find_retail_bios_from(const char* root, char* out, size_t size) {
  static const char* const kSubfolders[] = {"bios", "", "system", "firmware", "tarvel/bios", "tarvel-v4/bios"};
  static const char* const kNames[] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN",
                                       "scph-1001.bin", "SCPH1001.bin", "scph1001.BIN"};
  char folder[kRootCap], parent[kRootCap];
  if (!root || !copy_text(folder, sizeof folder, root) || !*folder) return false;
  for (int level = 0; level < kAncestorFolders; level++) {
    for (const char* sub : kSubfolders) {
      char dir[kPathCap];
      if (*sub ? !join_path(dir, sizeof dir, folder, sub) : !copy_text(dir, sizeof dir, folder)) continue;
      for (const char* name : kNames) {
        char candidate[1300];
        if (!join_path(candidate, sizeof candidate, dir, name) || !file_exists(candidate)) continue;
        if (!is_retail_bios(candidate)) continue;
        if (!absolutize_existing_file(out, size, candidate)) copy_text(out, size, candidate);
        return out[0] != '\0';
      }
    }
    if (!parent_dir(folder, parent, sizeof parent) || std::strcmp(parent, folder) == 0) return false;
    std::memcpy(folder, parent, sizeof folder);
  }
  return false;
}

// Records the launcher's BIOS statement (null: none) and remembers it.
void persist_bios(const char* bios) {
  if (!bios) return;
  g_wizard_bios_explicit = true;
  if (!*bios || !absolutize_existing_file(g_wizard_bios, sizeof g_wizard_bios, bios)) g_wizard_bios[0] = '\0';
  write_at_places("bios.cfg", g_wizard_bios);
}

}  // namespace

// ---- [SECTION] Persist callbacks --------------------------------------------------------

void host_persist_setup(void* user, const char* disc, const char* bios) {
  (void)user;
  persist_bios(bios);
  if (!disc || !*disc) return;
  write_at_places("disc.cfg", disc);
}

void host_persist_setup_discs(void* user, const char* const* paths, int count, const char* bios) {
  (void)user;
  persist_bios(bios);
  if (!paths || count <= 0) return;
  const int n = count < kMaxDiscs ? count : kMaxDiscs;
  std::memset(g_wizard_discs, 0, sizeof g_wizard_discs);
  g_wizard_disc_count = 0;
  std::string joined;
  for (int i = 0; i < n; i++) {
    const char* path = paths[i] ? paths[i] : "";
    if (!copy_text(g_wizard_discs[i], kRootCap, path)) g_wizard_discs[i][0] = '\0';
    if (g_wizard_discs[i][0]) g_wizard_disc_count = i + 1;
    if (i) joined += '\n';
    joined += g_wizard_discs[i];
  }
  if (joined.size() > kJoinedDiscsMax || g_wizard_disc_count == 0) return;
  write_at_places("disc.cfg", joined.c_str());
}

// ---- [SECTION] BIOS for the generator -------------------------------------------------------

bool resolve_bios_arg(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  char abs[kPathCap];
  if (g_wizard_bios[0] && absolutize_existing_file(abs, sizeof abs, g_wizard_bios)) {
    copy_text(g_wizard_bios, sizeof g_wizard_bios, abs);
    return copy_text(out, size, abs);
  }
  char build[kPathCap], cwd[kPathCap];
  const bool have_build = build_dir(build, sizeof build);
  const bool have_cwd = working_dir(cwd, sizeof cwd);
  for (const char* folder : {(const char*)g_project_root, have_build ? (const char*)build : nullptr,
                             have_cwd ? (const char*)cwd : nullptr})
    if (remembered_bios_in(folder, abs, sizeof abs)) return copy_text(out, size, abs);
  if (g_wizard_bios_explicit) return false;
  // A remembered choice that no longer resolves is not replaced silently.
  if (bios_cfg_exists_in(g_project_root) || (have_build && bios_cfg_exists_in(build))) return false;
  if (have_cwd && bios_cfg_exists_in(cwd)) return false;
  for (const char* root : {(const char*)g_project_root, have_build ? (const char*)build : nullptr}) {
    if (!root || !*root || !find_retail_bios_from(root, abs, sizeof abs)) continue;
    copy_text(g_wizard_bios, sizeof g_wizard_bios, abs);
    write_at_places("bios.cfg", abs);
    std::fprintf(stderr, "tarvel-codegen: setup adopted retail BIOS %s\n", abs);
    return copy_text(out, size, abs);
  }
  return false;
}

// ---- [SECTION] Persistence at relaunch ---------------------------------------------------

void persist_choices_for_relaunch(const char* relaunch_path, const char* disc) {
  const char* target = g_exe_path[0] ? g_exe_path : relaunch_path;
  char cwd[kPathCap], file[kComposedCap];
  const bool have_cwd = working_dir(cwd, sizeof cwd);
  // Beside the target, in the working folder and in the project root.
  auto write_three = [&](const char* name, const char* value) {
    if (target && *target) write_sidecar_near_exe(target, name, value);
    if (have_cwd && join_path(file, sizeof file, cwd, name)) write_line_file(file, value);
    if (g_project_root[0] && join_path(file, sizeof file, g_project_root, name)) write_line_file(file, value);
  };
  if (disc && *disc) write_three("disc.cfg", disc);

  char bios[kPathCap] = "";
  if (!(g_wizard_bios[0] && absolutize_existing_file(bios, sizeof bios, g_wizard_bios))) {
    if (g_wizard_bios_explicit) {
      write_three("bios.cfg", nullptr);
      if (g_build_dir[0] && join_path(file, sizeof file, g_build_dir, "bios.cfg")) write_line_file(file, nullptr);
      return;
    }
    if (!(have_cwd && remembered_bios_in(cwd, bios, sizeof bios)) &&
        !remembered_bios_in(g_project_root, bios, sizeof bios))
      return;
  }
  copy_text(g_wizard_bios, sizeof g_wizard_bios, bios);
  write_three("bios.cfg", bios);
}

}  // namespace vor_setup

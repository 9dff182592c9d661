// The launcher model's cartridge-console options: Transfer Pak paths and
// the host's verdict on them, the save RAM file's import and clearing,
// MSU-1 audio and its IPS patch, the solar sensor, HD pack and light gun
// switches, the game password record, and the user ROM patch prepared into
// a cache of verified copies; also the hash check of a cartridge game file.
// Every file here comes from outside and is read under platform/file.h's
// rule; everything written replaces its file through a temporary file.
//
// [SECTION] Files
// [SECTION] Cartridge file check
// [SECTION] Transfer Pak
// [SECTION] Save RAM and MSU-1
// [SECTION] Solar sensor, HD pack, light gun
// [SECTION] Game password
// [SECTION] ROM patch
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/launcher_cart.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/rom_patch.h"
#include "platform/file.h"

namespace {

using vor_launcher::copy_text;
using vor_launcher::text_empty;

// ---- [SECTION] Files ----------------------------------------------------------------

// No game file, patch or save RAM a cartridge profile reads comes near this.
constexpr uint64_t kMaxCartridgeFile = ROM_PATCH_MAX_OUTPUT;

// A whole file from outside (lm_read_whole_file); freed by the holder.
struct FileBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~FileBytes() { std::free(data); }
};

bool read_whole_file(const char* path, uint64_t bound, FileBytes& out) {
  if (text_empty(path)) return false;
  void* data = nullptr;
  size_t size = 0;
  if (plat_file_read_all(path, bound, &data, &size) != PLAT_FILE_OK) return false;
  out.data = static_cast<uint8_t*>(data);
  out.size = size;
  return true;
}

// Replaces path with the bytes through a temporary file, unless something
// other than a regular file is there.
bool replace_file(const char* path, const void* data, size_t size) {
  const int status = plat_file_probe(path, nullptr);
  if (status != PLAT_FILE_OK && status != PLAT_FILE_MISSING) return false;
  char err[256];
  return plat_file_write_atomic(path, data, size, err, sizeof err) == 0;
}

// lm_copy_file: source read whole, target replaced; false when either failed.
bool copy_file(const char* source, const char* target) {
  FileBytes bytes;
  return read_whole_file(source, kMaxCartridgeFile, bytes) && replace_file(target, bytes.data, bytes.size);
}

bool file_exists(const char* path) { return plat_file_probe(path, nullptr) != PLAT_FILE_MISSING; }

// The save RAM file copied to "<save>.bak"; true when there was none to keep.
bool back_up(const char* save) {
  return !file_exists(save) || copy_file(save, (std::string(save) + ".bak").c_str());
}

// Writes bytes to tmp, flushed; false (tmp removed) on a failed open, a
// short write or a failed flush. *opened tells which.
bool write_temporary(const char* tmp, const uint8_t* data, size_t size, bool* opened) {
  int status = 0;
  std::FILE* f = plat_file_open_write(tmp, &status);
  *opened = f != nullptr;
  if (!f) return false;
  const bool whole = (size == 0 || std::fwrite(data, 1, size, f) == size) && plat_file_sync(f) == 0;
  const bool closed = std::fclose(f) == 0;
  if (whole && closed) return true;
  std::remove(tmp);
  return false;
}

// The file name part's extension from its last "."; ".rom" without one or
// when it is 13 characters or longer.
std::string path_extension(const char* path) {
  const char* dot = std::strrchr(vor_launcher::file_name_part(path), '.');
  if (!dot || std::strlen(dot) >= 13) return ".rom";
  return dot;
}

std::string sha1_text(const uint8_t* data, size_t size) {
  uint8_t digest[20];
  char text[41];
  launcher_sha1_compute(data, size, digest);
  launcher_sha1_hex(digest, text);
  return text;
}

// A text trimmed of blanks and tabs at both ends, at most keep characters.
template <size_t N>
void set_trimmed(char (&field)[N], const char* text, size_t keep) {
  std::string_view s = text ? text : "";
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  copy_text(field, std::string(s.substr(0, std::min(keep, N - 1))).c_str());
}

bool tpak_in_range(const LauncherModel* m, int i) { return m && i >= 0 && i < m->tpak_controller_count && i < 4; }

void tpak_reverify(LauncherModel* m, int i) {
  std::memset(&m->tpak_verdict[i], 0, sizeof m->tpak_verdict[i]);
  m->tpak_verdict_valid[i] = 0;
  const char* rom = m->settings.tpak_rom[i];
  if (!m->tpak_verify || !rom[0]) return;
  RecompLauncherCTpakVerdict verdict;
  std::memset(&verdict, 0, sizeof verdict);
  const char* save = m->settings.tpak_save[i][0] ? m->settings.tpak_save[i] : nullptr;
  if (!m->tpak_verify(rom, save, &verdict)) return;
  m->tpak_verdict[i] = verdict;
  m->tpak_verdict_valid[i] = 1;
}

// Twelve digits 1 to 8 with blanks, tabs, line ends and "-" anywhere.
bool parse_password(const char* text, uint8_t digits[12]) {
  int count = 0;
  for (const char* p = text; *p; p++) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '-') continue;
    if (*p < '1' || *p > '8' || count == 12) return false;
    digits[count++] = (uint8_t)(*p - '0');
  }
  return count == 12;
}

}  // namespace

// ---- [SECTION] Cartridge file check ---------------------------------------------------------

namespace vor_launcher {

void check_cartridge_file(LauncherModel* m) {
  FileBytes file;
  if (!read_whole_file(m->rom_path, kMaxCartridgeFile, file)) return;
  const uint8_t* data = file.data;
  size_t size = file.size;
  if (size % 1024 == 512) {  // a copier header
    data += 512;
    size -= 512;
  }
  if (size > 16 && std::memcmp(data, "NES\x1A", 4) == 0) {  // an iNES header
    data += 16;
    size -= 16;
  }
  if (m->rom_crc32_known) m->rom_crc32_match = launcher_crc32_compute(data, size) == m->rom_crc32 ? 1 : 0;
  if (m->rom_sha256 && m->rom_sha256_count > 0) {
    uint8_t digest[32];
    launcher_sha256_compute(data, size, digest);
    for (uint64_t i = 0; i < m->rom_sha256_count && !m->rom_sha256_match; i++)
      m->rom_sha256_match = std::memcmp(digest, m->rom_sha256[i], 32) == 0 ? 1 : 0;
  }
  if (m->rom_sha1_expected && m->rom_sha1_expected_count > 0) {
    copy_text(m->rom_sha1, sha1_text(data, size).c_str());
    for (uint64_t i = 0; i < m->rom_sha1_expected_count && !m->rom_sha1_match; i++) {
      const char* expected = m->rom_sha1_expected[i];
      if (expected && std::strlen(expected) == 40 && equals_ignore_case(expected, m->rom_sha1)) m->rom_sha1_match = 1;
    }
  }
}

void refresh_msu1_offer(LauncherModel* m) {
  m->msu1_patch_pending = m->offer_msu1 && !text_empty(m->msu1_patch_path) && m->rom_selected &&
                                  m->rom_crc32_match && !m->msu1_patch_answered
                              ? 1
                              : 0;
}

}  // namespace vor_launcher

extern "C" {

// ---- [SECTION] Transfer Pak -------------------------------------------------------------------

void launcher_model_set_tpak_rom(LauncherModel* m, int i, const char* path) {
  if (!tpak_in_range(m, i)) return;
  copy_text(m->settings.tpak_rom[i], path);
  if (m->settings.tpak_rom[i][0]) m->settings.tpak_enabled[i] = 1;
  tpak_reverify(m, i);
}

void launcher_model_set_tpak_save(LauncherModel* m, int i, const char* path) {
  if (!tpak_in_range(m, i)) return;
  copy_text(m->settings.tpak_save[i], path);
  tpak_reverify(m, i);
}

void launcher_model_clear_tpak(LauncherModel* m, int i) {
  if (!tpak_in_range(m, i)) return;
  m->settings.tpak_rom[i][0] = m->settings.tpak_save[i][0] = '\0';
  m->settings.tpak_enabled[i] = 0;
  tpak_reverify(m, i);
}

int launcher_model_tpak_enabled(const LauncherModel* m, int i) {
  if (!tpak_in_range(m, i)) return 0;
  const int32_t mode = m->settings.tpak_enabled[i];
  return mode > 0 || (mode == 0 && m->settings.tpak_rom[i][0]) ? 1 : 0;
}

void launcher_model_toggle_tpak(LauncherModel* m, int i) {
  if (!tpak_in_range(m, i)) return;
  m->settings.tpak_enabled[i] = launcher_model_tpak_enabled(m, i) ? -1 : 1;
}

// ---- [SECTION] Save RAM and MSU-1 --------------------------------------------------------------

void launcher_model_import_sram(LauncherModel* m, const char* path) {
  if (!m || text_empty(m->sram_path) || text_empty(path)) return;
  if (back_up(m->sram_path)) copy_file(path, m->sram_path);
}

void launcher_model_clear_sram(LauncherModel* m) {
  if (!m || text_empty(m->sram_path) || !file_exists(m->sram_path)) return;
  if (back_up(m->sram_path)) std::remove(m->sram_path);
}

void launcher_model_toggle_msu1(LauncherModel* m) {
  if (m && m->offer_msu1 == 1) m->settings.msu1 = m->settings.msu1 ? 0 : 1;
}

void launcher_model_set_msu1_dir(LauncherModel* m, const char* path) {
  if (m) copy_text(m->settings.msu1_dir, path);
}

void launcher_model_apply_msu1_patch(LauncherModel* m) {
  if (!m || !m->msu1_patch_pending || !m->rom_selected || text_empty(m->msu1_patch_path)) return;
  FileBytes rom, patch;
  uint8_t* out = nullptr;
  size_t out_size = 0;
  if (!read_whole_file(m->rom_path, kMaxCartridgeFile, rom) ||
      !read_whole_file(m->msu1_patch_path, kMaxCartridgeFile, patch) ||
      !ips_apply(rom.data, rom.size, patch.data, patch.size, &out, &out_size)) {
    std::fprintf(stderr, "launcher: IPS patch failed (%s)\n", m->msu1_patch_path);
    return;
  }
  FileBytes patched;
  patched.data = out;
  patched.size = out_size;
  // lm_msu1_target_path: the folder and name of the game file, ".msu1",
  // then the file's own extension (roms/Game.sfc gives roms/Game.msu1.sfc).
  const char* name = vor_launcher::file_name_part(m->rom_path);
  const char* dot = std::strrchr(name, '.');
  const size_t stem_end = (size_t)((dot ? dot : name + std::strlen(name)) - m->rom_path);
  char target[600];
  std::snprintf(target, sizeof target, "%.*s.msu1%s", (int)stem_end, m->rom_path, dot ? dot : "");
  const std::string tmp = std::string(target) + ".tmp";
  bool opened = false;
  if (!write_temporary(tmp.c_str(), patched.data, patched.size, &opened)) {
    std::fprintf(stderr, opened ? "launcher: short write to %s\n" : "launcher: cannot write %s\n", target);
    return;
  }
  if (plat_file_commit(tmp.c_str(), target) != 0) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "launcher: cannot write %s\n", target);
    return;
  }
  std::fprintf(stderr, "launcher: wrote MSU-1 patched ROM: %s\n", target);
  m->msu1_patch_answered = 1;
  launcher_model_set_rom(m, target);
}

void launcher_model_skip_msu1_patch(LauncherModel* m) {
  if (!m || !m->msu1_patch_pending) return;
  m->msu1_patch_pending = 0;
  m->msu1_patch_answered = 1;
}

// ---- [SECTION] Solar sensor, HD pack, light gun ------------------------------------------------

void launcher_model_set_solar_zip(LauncherModel* m, const char* text) {
  if (m && m->offer_solar == 1) set_trimmed(m->settings.solar_zip, text, 15);
}

void launcher_model_set_solar_country(LauncherModel* m, const char* text) {
  if (m && m->offer_solar == 1) set_trimmed(m->settings.solar_country, text, 7);
}

void launcher_model_set_solar_source(LauncherModel* m, int v) {
  if (m && m->offer_solar == 1) m->settings.solar_source = v ? 1 : 0;
}

void launcher_model_set_solar_manual_step(LauncherModel* m, int v) {
  if (m && m->offer_solar == 1) m->settings.solar_manual_step = std::clamp(v, 0, 8);
}

void launcher_model_set_solar_full_sun(LauncherModel* m, int v) {
  if (m && m->offer_solar == 1) m->settings.solar_full_sun = std::clamp(v, 300, 1200);
}

void launcher_model_toggle_hdpack(LauncherModel* m) {
  if (m && m->offer_hdpack == 1) m->settings.hdpack = m->settings.hdpack ? 0 : 1;
}

void launcher_model_set_hdpack_dir(LauncherModel* m, const char* path) {
  if (m) copy_text(m->settings.hdpack_dir, path);
}

void launcher_model_toggle_zapper_mouse(LauncherModel* m) {
  if (!m || m->offer_light_gun != 1) return;
  m->light_gun_mouse = m->light_gun_mouse ? 0 : 1;
  launcher_binds_set_zapper(m->light_gun_mouse, m->light_gun_crosshair);
}

void launcher_model_toggle_zapper_crosshair(LauncherModel* m) {
  if (!m || m->offer_light_gun != 1) return;
  m->light_gun_crosshair = m->light_gun_crosshair ? 0 : 1;
  launcher_binds_set_zapper(m->light_gun_mouse, m->light_gun_crosshair);
}

// ---- [SECTION] Game password --------------------------------------------------------------------

void launcher_model_password_commit(LauncherModel* m, const char* text) {
  if (!m) return;
  if (!text) text = "";
  if (text_empty(m->password_record_path)) {
    if (text_empty(m->password_text_path)) return;
    const std::string line = std::string(text) + "\n";
    replace_file(m->password_text_path, line.data(), line.size());
    launcher_model_password_reload(m);
    return;
  }
  uint8_t digits[12];
  if (!parse_password(text, digits)) return;
  // The save is changed in memory and written whole through a temporary
  // file: a failed write leaves it as it was.
  std::string save;
  const int status = plat_file_read_string(m->password_record_path, vor_launcher::kPasswordFileMaxBytes, save);
  if (status != PLAT_FILE_OK && status != PLAT_FILE_MISSING) return;
  const uint64_t offset = m->password_record_offset > 0 ? (uint64_t)m->password_record_offset : 0;
  const uint64_t minimum = m->password_file_min_size > 0 ? (uint64_t)m->password_file_min_size : 2048;
  const uint64_t size = std::max(minimum, offset + vor_launcher::kPasswordRecordSize);
  if (size > vor_launcher::kPasswordFileMaxBytes) return;  // the reader could not read it back
  if (save.size() < size) save.resize((size_t)size, '\0');
  uint8_t record[vor_launcher::kPasswordRecordSize];
  std::memcpy(record, vor_launcher::kPasswordMagic, 8);
  record[8] = 1;
  std::memcpy(record + 9, digits, 12);
  record[21] = vor_launcher::password_check_byte(digits);
  std::memcpy(&save[(size_t)offset], record, sizeof record);
  if (!replace_file(m->password_record_path, save.data(), save.size())) return;
  launcher_model_password_reload(m);
}

// ---- [SECTION] ROM patch -------------------------------------------------------------------------

void launcher_model_set_rom_patch(LauncherModel* m, const char* path) {
  if (!m || m->offer_rom_patch != 1) return;
  copy_text(m->settings.rom_patch, path);
  m->settings.rom_patch_enabled = m->settings.rom_patch[0] ? 1 : 0;
  m->prepared_rom_path[0] = m->prepared_rom_sha1[0] = m->patch_status[0] = '\0';
}

void launcher_model_clear_rom_patch(LauncherModel* m) {
  if (!m) return;
  m->settings.rom_patch_enabled = 0;
  m->settings.rom_patch[0] = m->settings.rom_patch_source[0] = '\0';
  m->settings.rom_patch_sha1[0] = m->settings.rom_patch_crc32[0] = '\0';
  m->prepared_rom_path[0] = m->prepared_rom_sha1[0] = m->patch_status[0] = '\0';
}

void launcher_model_toggle_rom_patch(LauncherModel* m) {
  if (!m || m->offer_rom_patch != 1) return;
  if (m->settings.rom_patch[0]) {
    m->settings.rom_patch_enabled = m->settings.rom_patch_enabled ? 0 : 1;
    m->prepared_rom_path[0] = m->prepared_rom_sha1[0] = '\0';
  } else {
    m->settings.rom_patch_enabled = 0;
    copy_text(m->patch_status, "Select a patch file first.");
  }
}

int launcher_model_prepare_rom_patch(LauncherModel* m) {
  if (!m) return 1;
  RecompLauncherCSettings& s = m->settings;
  if (m->offer_rom_patch != 1 || !s.rom_patch_enabled) {
    m->prepared_rom_path[0] = m->prepared_rom_sha1[0] = '\0';
    copy_text(s.rom_patch_source, m->rom_path);
    s.rom_patch_sha1[0] = s.rom_patch_crc32[0] = '\0';
    return 1;
  }
  const auto fail = [m](const char* status) {
    copy_text(m->patch_status, status);
    return 0;
  };
  if (!launcher_model_rom_verified(m) || !m->rom_sha1[0])
    return fail("The source ROM must verify before applying a patch.");
  if (!s.rom_patch[0] || text_empty(m->patch_cache_dir)) return fail("Patch file or cache directory is unavailable.");
  FileBytes rom, patch;
  if (!read_whole_file(m->rom_path, kMaxCartridgeFile, rom) || !read_whole_file(s.rom_patch, kMaxCartridgeFile, patch))
    return fail("Could not read the source ROM or patch file.");
  FileBytes patched;
  const RecompLauncherCRomPatchFn apply = m->rom_patch_apply ? m->rom_patch_apply : rom_patch_apply;
  if (!apply(rom.data, rom.size, patch.data, patch.size, &patched.data, &patched.size))
    return fail("Patch rejected: wrong source, invalid data, or checksum failure.");
  const std::string patch_sha1 = sha1_text(patch.data, patch.size);
  const std::string patched_sha1 = sha1_text(patched.data, patched.size);
  if (!text_empty(m->patched_sha1_expected) && patched_sha1 != m->patched_sha1_expected)
    return fail("This executable was built for a different patch release.");
  std::snprintf(s.rom_patch_crc32, sizeof s.rom_patch_crc32, "%08x", launcher_crc32_compute(patched.data, patched.size));

  const std::string dir = m->patch_cache_dir;
  const char last = dir.back();
  const std::string cache = dir + (last == '/' || last == '\\' ? "" : "/") + m->rom_sha1 + "-" + patch_sha1 +
                            path_extension(m->rom_path);
  const std::string tmp = cache + ".tmp";
  if (cache.size() >= 512 || tmp.size() >= 520) return fail("The patched-ROM cache path is too long.");
  bool opened = false;
  const int lock = plat_file_lock_folder(cache.c_str());
  const bool written = write_temporary(tmp.c_str(), patched.data, patched.size, &opened);
  const bool published = written && plat_file_commit(tmp.c_str(), cache.c_str()) == 0;
  if (written && !published) std::remove(tmp.c_str());
  if (lock >= 0) plat_file_unlock_folder(lock);
  if (!written) return fail("Could not write the patched-ROM cache.");
  if (!published) return fail("Could not publish the patched-ROM cache.");

  copy_text(m->prepared_rom_path, cache.c_str());
  copy_text(m->prepared_rom_sha1, patched_sha1.c_str());
  copy_text(s.rom_patch_source, m->rom_path);
  copy_text(s.rom_patch_sha1, patched_sha1.c_str());
  copy_text(m->patch_status, "Patch prepared and checksum-verified.");
  return 1;
}

}  // extern "C"

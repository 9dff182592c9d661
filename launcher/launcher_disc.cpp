// The game file and the disc set of the launcher model: selecting a file
// (size text, the entry of the set it belongs to, the host's disc verdict
// or a cartridge file's hashes), the disc set's entries with their numbers,
// labels and paths, readiness, filling the other discs of a set from one
// located disc by renumbering the disc word in its file name, and the game
// password display of password profiles. Main thread only; every file here comes from outside and is
// checked by platform/file.h's rule.
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_model.h"
#include "platform/file.h"

namespace {

using vor_launcher::copy_text;
using vor_launcher::file_name_part;
using vor_launcher::text_empty;

// renumber stops as soon as its result grows past this, so a path that would have to be cut is
// never tried as a file.
constexpr size_t kPathMax = 511;  // characters kept of a path

// Guards the accessors below: a null model, a set without a roster or an index outside
// 0..disc_count-1 all count as "not in the set".
bool in_set(const LauncherModel* m, int32_t i) { return m && m->disc_roster && i >= 0 && i < m->disc_count; }

// The file stem: the name part up to its last ".", or the whole part when
// it has no "." after its first character; A-Z lower-cased, at most 127.
std::string file_stem(const char* path) {
  const char* name = file_name_part(path);
  size_t len = std::strlen(name);
  const char* dot = std::strrchr(name, '.');
  // A leading dot does not count as the start of an extension, so ".cue" stays ".cue", while "Game
  // (Disc 1).CUE" becomes "game (disc 1)".
  if (dot && dot > name) len = (size_t)(dot - name);
  std::string stem(name, len < 127 ? len : 127);
  for (char& c : stem)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return stem;
}

// The entry of the set that holds the file: its exact path or its stem.
int32_t entry_holding(const LauncherModel* m, const char* path) {
  // The stem ignores folder, extension and letter case, so "b/GAME.bin" belongs to an entry stored
  // as "a/game.cue". The first entry that fits wins.
  const std::string stem = file_stem(path);
  for (int32_t i = 0; i < m->disc_count; i++) {
    const char* entry = launcher_model_disc_path(m, i);
    if (!entry[0]) continue;
    if (std::strcmp(entry, path) == 0) return i;
    if (!stem.empty() && file_stem(entry) == stem) return i;
  }
  return -1;
}

void clear_disc_verdict(LauncherModel* m) {
  m->disc_serial[0] = m->disc_region[0] = '\0';
  m->disc_identified = 0;
  m->disc_verdict = m->disc_tracks = m->disc_netplay_ok = 0;
  m->disc_fingerprint[0] = m->disc_note[0] = '\0';
}

// The host identifies the disc; it answers for every non-empty path.
void verify_selected_disc(LauncherModel* m) {
  // Clearing comes first so that the early returns below, including a refusal by the host, leave
  // no verdict of the previously selected file behind.
  clear_disc_verdict(m);
  if (!m->rom_selected || !m->verify_disc) return;
  RecompLauncherCDiscVerify v;
  std::memset(&v, 0, sizeof v);
  if (!m->verify_disc(m->rom_path, &v)) return;
  // The host fills fixed-size arrays. Forcing the last byte of each to zero gives copy_text a
  // terminated string even if one was filled to its end.
  v.serial[sizeof v.serial - 1] = v.region[sizeof v.region - 1] = '\0';
  v.fingerprint[sizeof v.fingerprint - 1] = v.note[sizeof v.note - 1] = '\0';
  copy_text(m->disc_serial, v.serial);
  copy_text(m->disc_region, v.region);
  m->disc_identified = v.identified ? 1 : 0;
  m->disc_verdict = v.verdict;
  m->disc_tracks = v.tracks;
  m->disc_netplay_ok = v.netplay_ok;
  copy_text(m->disc_fingerprint, v.fingerprint);
  copy_text(m->disc_note, v.note);
}

// Replaces "<word><sep><from>" (word without case, the rest exactly, not
// followed by a digit) by the same word and separator and <to>. false when
// nothing was replaced or the result would pass 511 characters.
bool renumber(const std::string& path, const char* word, bool blank, int32_t from, int32_t to, std::string& out) {
  const std::string from_digits = std::to_string(from), to_digits = std::to_string(to);
  const size_t wlen = std::strlen(word);
  out.clear();
  bool replaced = false;
  // Traced with "Game (Disc 1).cue", "disc", a blank, 1 to 2: the word matches at 6, the digit
  // lies at 11, "Disc " is copied as written, "2" follows and the scan resumes at 12. The loop
  // then goes on, so a folder named "Disc 1" in the same path is renumbered too.
  for (size_t i = 0; i < path.size();) {
    bool match = i + wlen <= path.size();
    for (size_t k = 0; match && k < wlen; k++) {
      char c = path[i + k];
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
      match = c == word[k];
    }
    size_t at = i + wlen;
    if (match && blank) match = at < path.size() && path[at++] == ' ';
    // Here at is at most path.size(), because the word and the blank were matched inside the path.
    // That keeps compare from throwing; at the very end it simply finds no digits.
    if (match) match = path.compare(at, from_digits.size(), from_digits) == 0;
    if (match) {
      at += from_digits.size();
      // Without this test, looking for disc 1 would also hit the first digit of "Disc 12".
      match = at >= path.size() || path[at] < '0' || path[at] > '9';
    }
    if (match) {
      out.append(path, i, at - from_digits.size() - i);  // the word and separator as written
      out += to_digits;
      replaced = true;
      i = at;
    } else {
      out += path[i++];
    }
    if (out.size() > kPathMax) return false;
  }
  return replaced;
}

}  // namespace

extern "C" {

// Every change of the selected file ends up here, from the disc functions as well. It first drops
// what was derived from the old file, then measures and checks the new one, then brings the disc
// set in line.
void launcher_model_set_rom(LauncherModel* m, const char* path) {
  if (!m) return;
  m->job_error[0] = '\0';
  // path may point into the model's own disc_path, as it does when select_disc calls. It is read
  // only here, before the disc step below can write to those entries.
  copy_text(m->rom_path, path);
  m->rom_selected = m->rom_path[0] ? 1 : 0;
  m->rom_sha1[0] = m->prepared_rom_path[0] = m->prepared_rom_sha1[0] = '\0';
  copy_text(m->rom_name, m->rom_selected ? file_name_part(m->rom_path) : "(none)");
  m->rom_size_text[0] = '\0';
  m->rom_crc32_match = m->rom_sha256_match = m->rom_sha1_match = 0;
  uint64_t size = 0;
  if (m->rom_selected && vor_launcher::outside_file_size(m->rom_path, &size) && size > 0)
    vor_launcher::format_size_text(size, m->rom_size_text, sizeof m->rom_size_text);
  if (m->rom_selected && m->profile && !m->profile->disc_based) vor_launcher::check_cartridge_file(m);
  // Placed after the size and cartridge steps, so the dashes appear only if the text is still
  // empty, as for an empty file or no selection.
  if (!m->rom_size_text[0]) copy_text(m->rom_size_text, "--");

  if (m->disc_count <= 0) {
    m->disc_selected = -1;
  } else {
    if (m->disc_selected < 0 || m->disc_selected >= m->disc_count) m->disc_selected = 0;
    if (m->rom_selected) {
      // A file already known to the set moves the selection to its entry. An unknown one becomes
      // the path of the currently selected entry, which is why the selection is brought into range
      // first.
      const int32_t holder = entry_holding(m, m->rom_path);
      if (holder >= 0)
        m->disc_selected = holder;
      else
        copy_text(m->disc_path[m->disc_selected], m->rom_path);
    }
    // The settings hold the disc's number, not its position: the first entry without a number of
    // its own is stored as 1, not 0.
    m->settings.disc_index = launcher_model_disc_number(m, m->disc_selected);
  }
  if (m->profile && m->profile->disc_based) verify_selected_disc(m);
  vor_launcher::refresh_msu1_offer(m);
}

const char* launcher_model_rom_path(const LauncherModel* m) { return m ? m->rom_path : ""; }

const char* launcher_model_effective_rom_path(const LauncherModel* m) {
  if (!m) return "";
  // A prepared file takes precedence over the one picked. launcher_model_set_rom clears it, so it
  // cannot outlive a change of selection.
  return m->prepared_rom_path[0] ? m->prepared_rom_path : m->rom_path;
}

int launcher_model_rom_verified(const LauncherModel* m) {
  if (!m || !m->rom_selected) return 0;
  // Each kind of hash counts only if an expected value is known. With none known the file is
  // unverified, and with CRC32 and SHA-1 known a match of just one is not enough.
  const bool crc = m->rom_crc32_known, sha256 = m->rom_sha256_count > 0, sha1 = m->rom_sha1_expected_count > 0;
  if (!crc && !sha256 && !sha1) return 0;
  if ((crc && !m->rom_crc32_match) || (sha256 && !m->rom_sha256_match) || (sha1 && !m->rom_sha1_match)) return 0;
  return 1;
}

int32_t launcher_model_disc_count(const LauncherModel* m) { return m ? m->disc_count : 0; }

int32_t launcher_model_disc_selected(const LauncherModel* m) {
  if (!m || m->disc_count <= 0) return -1;
  // Clamps only the answer and leaves the model as it is: a stored 5 in a set of 3 reads as 2.
  return m->disc_selected < 0 ? 0 : m->disc_selected >= m->disc_count ? m->disc_count - 1 : m->disc_selected;
}

int32_t launcher_model_disc_number(const LauncherModel* m, int32_t i) {
  if (!in_set(m, i)) return 0;
  // Entries without a positive number count from one, so the entry at index 2 is disc 3. Zero is
  // left to mean "not in the set".
  return m->disc_roster[i].number > 0 ? m->disc_roster[i].number : i + 1;
}

const char* launcher_model_disc_label(LauncherModel* m, int32_t i) {
  if (!in_set(m, i)) return "";
  if (!text_empty(m->disc_roster[i].label)) return m->disc_roster[i].label;
  // Each entry has its own buffer, so the labels of several discs can be used at the same time.
  // Writing it is why the model is not const here.
  std::snprintf(m->disc_label_buf[i], sizeof m->disc_label_buf[i], "Disc %d", (int)launcher_model_disc_number(m, i));
  return m->disc_label_buf[i];
}

const char* launcher_model_disc_path(const LauncherModel* m, int32_t i) {
  if (!in_set(m, i)) return "";
  // A path set at run time hides the roster's path, which serves as the fallback while the model's
  // own field is empty.
  if (m->disc_path[i][0]) return m->disc_path[i];
  return m->disc_roster[i].path ? m->disc_roster[i].path : "";
}

void launcher_model_select_disc(LauncherModel* m, int32_t i) {
  if (!in_set(m, i) || i == m->disc_selected) return;
  // The new index must be stored before the call: with an empty path launcher_model_set_rom does
  // no search and keeps the index it finds.
  m->disc_selected = i;
  launcher_model_set_rom(m, launcher_model_disc_path(m, i));
}

void launcher_model_set_disc_path(LauncherModel* m, int32_t i, const char* path) {
  if (!in_set(m, i)) return;
  copy_text(m->disc_path[i], path);
  // The path is looked up again rather than passed on, so an entry that was just emptied selects
  // its roster path.
  if (i == m->disc_selected) launcher_model_set_rom(m, launcher_model_disc_path(m, i));
}

const char* launcher_model_disc_suggested_name(const LauncherModel* m, int32_t i) {
  if (!in_set(m, i) || text_empty(m->disc_roster[i].path)) return "";
  // Taken from the roster alone; a path the user has set does not change the suggestion.
  return file_name_part(m->disc_roster[i].path);
}

int launcher_model_disc_ready(const LauncherModel* m, int32_t i) {
  if (!in_set(m, i)) return 0;
  // Asked anew at each call and not stored, so a file that appears or vanishes changes the answer,
  // at the price of a file access per call.
  return vor_launcher::outside_file_opens(launcher_model_disc_path(m, i)) ? 1 : 0;
}

int launcher_model_discs_ready_count(const LauncherModel* m) {
  int n = 0;
  for (int32_t i = 0; m && i < m->disc_count; i++) n += launcher_model_disc_ready(m, i);
  return n;
}

int launcher_model_autofill_sibling_discs(LauncherModel* m) {
  if (!m || m->disc_count < 2) return 0;
  int32_t anchor = -1;
  // The first disc whose file opens serves as the pattern for the names of all the others.
  for (int32_t i = 0; i < m->disc_count && anchor < 0; i++)
    if (launcher_model_disc_ready(m, i)) anchor = i;
  if (anchor < 0) return 0;
  const std::string anchor_path = launcher_model_disc_path(m, anchor);
  const int32_t anchor_number = launcher_model_disc_number(m, anchor);
  int filled = 0;
  for (int32_t g = 0; g < m->disc_count; g++) {
    const int32_t number = launcher_model_disc_number(m, g);
    // An entry with the anchor's number would only lead back to the anchor's file, and a disc that
    // already opens keeps its path.
    if (g == anchor || number == anchor_number || launcher_model_disc_ready(m, g)) continue;
    bool found = false;
    // Up to four spellings are tried in the order "disc 2", "disc2", "cd 2", "cd2". The first one
    // that changes the name and opens is taken.
    for (const char* word : {"disc", "cd"}) {
      for (bool blank : {true, false}) {
        std::string candidate;
        if (!renumber(anchor_path, word, blank, anchor_number, number, candidate)) continue;
        if (!vor_launcher::outside_file_opens(candidate.c_str())) continue;
        // Going through the setter means that filling the selected disc also selects and checks
        // its file.
        launcher_model_set_disc_path(m, g, candidate.c_str());
        filled++;
        found = true;
        break;
      }
      if (found) break;
    }
  }
  return filled;
}

void launcher_model_password_reload(LauncherModel* m) {
  if (!m) return;
  // Cleared first, so each failure below can just return and leave an empty display. A configured
  // record file that fails does not fall back to the text file.
  m->password_display[0] = '\0';
  if (!text_empty(m->password_record_path)) {
    int status = 0;
    uint64_t size = 0;
    std::FILE* f = plat_file_open_read(m->password_record_path, vor_launcher::kPasswordFileMaxBytes, &status, &size);
    if (!f) return;
    uint8_t rec[vor_launcher::kPasswordRecordSize];
    const long offset = m->password_record_offset > 0 ? m->password_record_offset : 0;
    const bool read = std::fseek(f, offset, SEEK_SET) == 0 && std::fread(rec, 1, sizeof rec, f) == sizeof rec;
    std::fclose(f);
    // The record starts with 8 magic bytes and a byte that must be 1, then come 12 digits at 9..20
    // and their check byte at 21.
    if (!read || std::memcmp(rec, vor_launcher::kPasswordMagic, 8) != 0 || rec[8] != 1) return;
    const uint8_t* d = rec + 9;
    for (int i = 0; i < 12; i++)
      if (d[i] < 1 || d[i] > 8) return;
    if (vor_launcher::password_check_byte(d) != rec[21]) return;
    // Digits 1 to 8 followed by 1 to 4 show as "1234-5678-1234".
    std::snprintf(m->password_display, sizeof m->password_display, "%u%u%u%u-%u%u%u%u-%u%u%u%u", d[0], d[1], d[2],
                  d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11]);
    return;
  }
  if (text_empty(m->password_text_path)) return;
  std::string text;
  if (plat_file_read_string(m->password_text_path, 1u << 20, text) != PLAT_FILE_OK) return;
  // Only the first line counts, and the loop below drops a carriage return before the line break:
  // "ABCD\r\nrest" shows as "ABCD".
  const size_t eol = text.find('\n');
  if (eol != std::string::npos) text.resize(eol);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  copy_text(m->password_display, text.c_str());
}

}  // extern "C"

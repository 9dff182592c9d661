// Cue sheet reader and disc path resolution. Lines are matched on an
// upper-cased copy; file names are taken from the line as written. Nothing
// here throws: file-system errors read as "not there".
//
// [SECTION] Line scanning helpers
// [SECTION] Cue sheet parsing
// [SECTION] Path helpers
// [SECTION] Disc path resolution
#include "cue_sheet.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace TarvelV4 {

namespace {

// ---- [SECTION] Line scanning helpers ----------------------------------------

std::string upper_ascii(std::string s) {
  // The cast matters because toupper is undefined for negative char values. The length does not
  // change, so a position found in the upper-cased copy is also valid in the original line.
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A small scanf-like cursor over one line: whitespace in a pattern matches any
// run of whitespace (also none), numbers skip leading whitespace. Numbers are
// read into 64 bits with saturation so that an absurd value is seen as such
// instead of wrapping.
struct LineScan {
  // The scanner holds a reference, so the scanned string has to outlive it.
  const std::string& s;
  size_t at = 0;

  void skip_space() {
    while (at < s.size() && is_space(s[at])) at++;
  }
  // Matches a prefix, not a whole word, so "TRACK01" passes as TRACK followed by the number 1. On
  // failure the skipped whitespace stays consumed.
  bool literal(const char* word) {
    skip_space();
    size_t n = std::char_traits<char>::length(word);
    if (s.compare(at, n, word) != 0) return false;
    at += n;
    return true;
  }
  // Unlike the other scans this one skips no whitespace, so in a position the colon must directly
  // follow the digits.
  bool ch(char c) {
    if (at < s.size() && s[at] == c) {
      at++;
      return true;
    }
    return false;
  }
  bool number(int64_t& out) {
    skip_space();
    size_t p = at;
    bool negative = false;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) negative = s[p++] == '-';
    if (p >= s.size() || !std::isdigit((unsigned char)s[p])) return false;
    int64_t v = 0;
    const int64_t cap = int64_t(1) << 40;
    while (p < s.size() && std::isdigit((unsigned char)s[p])) {
      // Once v reaches 2^40 further digits are consumed but not added. The result stays below
      // about 1.1e13, far outside 32 bits yet small enough for the later frame arithmetic in 64
      // bits.
      if (v < cap) v = v * 10 + (s[p] - '0');
      p++;
    }
    out = negative ? -v : v;
    at = p;
    return true;
  }
  // A word longer than max_len is cut there, and its remainder is left for the next scan.
  bool word(std::string& out, size_t max_len) {
    skip_space();
    size_t p = at;
    while (p < s.size() && !is_space(s[p]) && p - at < max_len) p++;
    if (p == at) return false;
    out = s.substr(at, p - at);
    at = p;
    return true;
  }
};

// The first whitespace-delimited word of s at or after from; empty if none.
std::string first_word(const std::string& s, size_t from) {
  size_t b = from;
  while (b < s.size() && is_space(s[b])) b++;
  size_t e = b;
  while (e < s.size() && !is_space(s[e])) e++;
  return s.substr(b, e - b);
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }
std::string quoted_leaf(const fs::path& p) { return quoted(p.filename().string()); }

// ---- [SECTION] Path helpers --------------------------------------------------

fs::path absolute_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

// When both files exist the file system decides, which sees through links and differing spellings.
// Otherwise the normalized texts are compared, so "a/./b.bin" equals "a/b.bin" even if neither
// exists.
bool same_file_path(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  if (fs::exists(a, ec1) && fs::exists(b, ec2)) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
  }
  return a.lexically_normal() == b.lexically_normal();
}

bool is_directory_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The order is a preference: resolve_disc_path tries a cue sheet's siblings in this sequence.
const char* const kImageExtensions[] = {".bin", ".img", ".iso", ".car"};

bool has_image_extension(const fs::path& p) {
  for (const char* ext : kImageExtensions)
    if (path_has_extension_ci(p, ext)) return true;
  return false;
}

// Calls visit(entry path) for each entry of folder until it returns true;
// returns that entry, or an empty path. Errors end the walk.
template <typename Visit>
fs::path find_in_folder(const fs::path& folder, Visit visit) {
  if (!is_directory_quiet(folder)) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (visit(p)) return p;
  }
  return {};
}

// Parses cue into sheet; true when it is usable and names track_file.
bool owns_track_file(const fs::path& cue, const fs::path& track_file, CueSheet& sheet) {
  // sheet is overwritten even when the answer is false, so its content belongs to the cue only
  // after a true result.
  sheet = parse_cue_sheet(cue);
  if (!sheet.usable()) return false;
  for (const CueFileRef& f : sheet.files)
    if (same_file_path(f.path, track_file)) return true;
  return false;
}

// The cue sheet naming track_file (empty when none does), parsed into sheet.
fs::path find_owning_cue(const fs::path& track_file, CueSheet& sheet) {
  // The cue with the same stem is tried first, "game.cue" for "game.bin", so it wins over others
  // in the folder that name the same file. The walk then leaves it out to avoid parsing it twice.
  fs::path beside = track_file;
  beside.replace_extension(".cue");
  if (exists_quiet(beside) && owns_track_file(beside, track_file, sheet)) return beside;
  return find_in_folder(track_file.parent_path(), [&](const fs::path& p) {
    return path_has_extension_ci(p, ".cue") && !same_file_path(p, beside) &&
           owns_track_file(p, track_file, sheet);
  });
}

// Sector size a TRACK mode word names (upper-cased): AUDIO and the
// "MODEn/size" words; 0 for any other word.
uint32_t track_sector_bytes(const std::string& mode) {
  if (mode == "AUDIO") return 2352;
  const size_t slash = mode.find('/');
  // rfind with position 0 tests for the prefix. "MODE1/2352" gives 2352, while "MODE1" without a
  // size gives 0.
  if (mode.rfind("MODE", 0) != 0 || slash == std::string::npos) return 0;
  const std::string size = mode.substr(slash + 1);
  if (size == "2352") return 2352;
  if (size == "2048") return 2048;
  if (size == "2336") return 2336;
  return 0;
}

}  // namespace

// Follows symbolic links, so a link to a regular file counts as one.
bool is_regular_file_quiet(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// ---- [SECTION] Cue sheet parsing ---------------------------------------------

bool CueSheet::usable() const {
  // One missing or non-BINARY file, or one INDEX error, makes the whole sheet unusable. Tracks are
  // not required.
  if (!opened || files.empty() || !error.empty()) return false;
  for (const CueFileRef& f : files)
    if (!f.binary || !f.present) return false;
  return true;
}

bool CueSheet::has_non_binary_file() const {
  for (const CueFileRef& f : files)
    if (!f.binary) return true;
  return false;
}

// Picks the file of the first data track, falling back to 0. That 0 is also returned when files is
// empty, so callers compare the result with files.size() before indexing.
uint64_t CueSheet::data_file_index() const {
  for (const CueTrackRef& t : tracks)
    if (!t.audio && t.file_index < files.size()) return t.file_index;
  return 0;
}

// Reads line by line, keeping the current TRACK in the pending variables. INDEX 00 is remembered
// there, and INDEX 01 turns them into an entry in tracks tied to the latest FILE. A track without
// INDEX 01 is therefore not recorded.
CueSheet parse_cue_sheet(const fs::path& cue_path) {
  CueSheet sheet;
  // A FIFO or a device named as a cue sheet would block the reader.
  if (!is_regular_file_quiet(cue_path)) return sheet;
  std::ifstream in(cue_path, std::ios::binary);
  if (!in) return sheet;
  // Lets the caller tell an unreadable sheet from one that opened but names no file.
  sheet.opened = true;
  const fs::path folder = cue_path.parent_path();

  // -1 means no track is waiting for its INDEX 01.
  int32_t pending_number = -1;
  bool pending_audio = false;
  uint32_t pending_sector_bytes = 0;
  int32_t pending_index00 = 0;
  bool pending_has_index00 = false;

  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    line_number++;
    // The stream is binary, so the '\r' of a CRLF ending is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string up = upper_ascii(line);

    // FILE is the command word of its line: "FILE" elsewhere (a TITLE, a
    // REM, a name) is no FILE line.
    size_t file_at = 0;
    while (file_at < up.size() && is_space(up[file_at])) file_at++;
    // The character after the word is checked too, so "FILENAME" is rejected while FILE followed
    // directly by a quote is accepted.
    const bool file_line = up.compare(file_at, 4, "FILE") == 0 &&
                           (file_at + 4 == up.size() || is_space(up[file_at + 4]) || up[file_at + 4] == '"');
    if (file_line) {
      // A track still waiting for INDEX 01 does not carry over into the new file; later INDEX
      // lines need a TRACK line first.
      pending_number = -1;
      pending_index00 = 0;
      pending_has_index00 = false;
      const size_t after = file_at + 4;
      std::string name;
      size_t type_from = 0;
      const size_t open_quote = line.find('"', after);
      if (open_quote != std::string::npos) {
        const size_t close_quote = line.find('"', open_quote + 1);
        if (close_quote == std::string::npos || close_quote == open_quote + 1) continue;
        name = line.substr(open_quote + 1, close_quote - open_quote - 1);
        type_from = close_quote + 1;
      } else {
        name = first_word(line, after);
        if (name.empty()) continue;
        // The unquoted name is located again so that the type word is read from behind it, as in
        // FILE game.bin BINARY.
        type_from = line.find(name, after) + name.size();
      }
      CueFileRef ref;
      ref.name = name;
      // The path is filled in even when the file is missing; present records whether it was found.
      ref.path = resolve_cue_relative_file(folder, name);
      ref.binary = upper_ascii(first_word(line, type_from)) == "BINARY";
      ref.present = is_regular_file_quiet(ref.path);
      sheet.files.push_back(std::move(ref));
      continue;
    }

    {
      LineScan scan{up};
      int64_t number = 0;
      std::string mode;
      // "TRACK 02 AUDIO" yields number 2 and mode AUDIO. Without a mode word the test fails, and
      // the line is dropped by the INDEX scan below.
      if (scan.literal("TRACK") && scan.number(number) && scan.word(mode, 31)) {
        // A track number outside 32 bits is no track at all.
        if (number >= INT32_MIN && number <= INT32_MAX) {
          pending_number = (int32_t)number;
          pending_audio = mode.find("AUDIO") != std::string::npos;
          pending_sector_bytes = track_sector_bytes(mode);
          pending_index00 = 0;
          pending_has_index00 = false;
        }
        continue;
      }
    }

    // A new cursor is needed, since the TRACK attempt may have moved the first one past leading
    // whitespace.
    LineScan scan{up};
    int64_t index = 0, mm = 0, ss = 0, ff = 0;
    if (!(scan.literal("INDEX") && scan.number(index) && scan.number(mm) && scan.ch(':') &&
          scan.number(ss) && scan.ch(':') && scan.number(ff)))
      continue;
    // After INDEX 01 has recorded a track the number is -1 again, so a second INDEX 01 for it is
    // ignored here. The check also guarantees that files is not empty when its last index is taken
    // below.
    if (pending_number <= 0 || sheet.files.empty()) continue;
    if (index != 0 && index != 1) continue;
    // A second has 75 frames, so 00:02:10 is (0 * 60 + 2) * 75 + 10 = 160. The sum is made in 64
    // bits so that an oversized value reaches the range check intact.
    const int64_t position = (mm * 60 + ss) * 75 + ff;
    if (mm < 0 || ss < 0 || ss > 59 || ff < 0 || ff > 74 || position > INT32_MAX) {
      // The first bad position is kept as the message; parsing goes on, but usable() is false from
      // then on.
      if (sheet.error.empty()) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "has an INDEX position out of range on line %d (%02lld:%02lld:%02lld)",
                      line_number, (long long)mm, (long long)ss, (long long)ff);
        sheet.error = text;
      }
      continue;
    }
    if (index == 0) {
      pending_index00 = (int32_t)position;
      pending_has_index00 = true;
    } else {
      CueTrackRef t;
      t.number = pending_number;
      t.audio = pending_audio;
      t.sector_bytes = pending_sector_bytes;
      t.file_index = sheet.files.size() - 1;
      t.index01 = (int32_t)position;
      t.index00 = pending_index00;
      // Tells an INDEX 00 at position 0 from a track that has none, as index00 is 0 in both cases.
      t.has_index00 = pending_has_index00;
      sheet.tracks.push_back(t);
      pending_number = -1;
    }
  }
  return sheet;
}

// Tries the name as written, then looks in the same folder for one that differs just in letter
// case, so "GAME.BIN" finds "game.bin". Folder names have to match as written. If nothing is found
// the joined path is returned, letting the caller test for it.
fs::path resolve_cue_relative_file(const fs::path& cue_folder, const std::string& name) {
  std::string n = name;
  // Backslashes become '/', so names written with Windows separators also split into folders
  // elsewhere.
  for (char& c : n)
    if (c == '\\') c = '/';
  const fs::path written(n);
  const fs::path joined = written.is_absolute() ? written : cue_folder / written;
  if (exists_quiet(joined)) return joined;
  const std::string want = upper_ascii(joined.filename().string());
  fs::path hit = find_in_folder(joined.parent_path(), [&](const fs::path& p) {
    return upper_ascii(p.filename().string()) == want;
  });
  return hit.empty() ? joined : hit;
}

// extension includes the leading dot, as path.extension() returns it.
bool path_has_extension_ci(const fs::path& path, const std::string& extension) {
  return upper_ascii(path.extension().string()) == upper_ascii(extension);
}

// ---- [SECTION] Disc path resolution -------------------------------------------

DiscPathResolution resolve_disc_path(const fs::path& chosen) {
  DiscPathResolution r;
  r.requested = absolute_or_self(chosen);
  r.mount_path = r.requested;
  r.data_track_path = r.requested;
  if (chosen.empty()) return r;
  if (path_has_extension_ci(r.requested, ".chd")) return r;

  if (path_has_extension_ci(r.requested, ".cue")) {
    const CueSheet sheet = parse_cue_sheet(r.requested);
    const uint64_t data_index = sheet.data_file_index();
    if (sheet.usable()) {
      r.via_cue = true;
      if (data_index < sheet.files.size()) r.data_track_path = sheet.files[data_index].path;
      return r;
    }
    // Fallbacks are tried from most to least specific: the data track's file, the first present
    // BINARY file, a sibling with the cue's stem, and finally a folder walk.
    fs::path fallback;
    if (data_index < sheet.files.size() && sheet.files[data_index].binary &&
        sheet.files[data_index].present)
      fallback = sheet.files[data_index].path;
    for (size_t i = 0; fallback.empty() && i < sheet.files.size(); i++)
      if (sheet.files[i].binary && sheet.files[i].present) fallback = sheet.files[i].path;
    for (const char* ext : kImageExtensions) {
      if (!fallback.empty()) break;
      fs::path sibling = r.requested;
      sibling.replace_extension(ext);
      if (is_regular_file_quiet(sibling)) fallback = sibling;
    }
    if (fallback.empty()) {
      // The walk compares extensions without regard to case, so it can find "game.BIN" where the
      // exact sibling names above did not exist. The stem must still match exactly.
      const fs::path stem = r.requested.stem();
      fallback = find_in_folder(r.requested.parent_path(), [&](const fs::path& p) {
        return p.stem() == stem && has_image_extension(p) && is_regular_file_quiet(p);
      });
    }
    const std::string cue_name = quoted_leaf(r.requested);
    if (!fallback.empty()) {
      r.mount_path = absolute_or_self(fallback);
      r.data_track_path = r.mount_path;
      // via_cue stays false here, because the image is mounted alone and the sheet's track layout
      // is not used.
      r.cue_fallback = true;
      r.note = "The cue sheet " + cue_name +
               " does not resolve to a usable BINARY payload; falling back to " +
               quoted_leaf(r.mount_path) +
               ". CD audio tracks described by the cue will not be available.";
      return r;
    }
    // The first reason that applies is reported. The mount path remains the cue itself, with the
    // note saying why it cannot be used.
    if (!sheet.opened) {
      r.note = "The cue sheet " + cue_name + " could not be read.";
    } else if (sheet.has_non_binary_file()) {
      r.note = "The cue sheet " + cue_name +
               " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
               "geometry and cannot be mounted.";
    } else if (!sheet.error.empty()) {
      r.note = "The cue sheet " + cue_name + " " + sheet.error + ".";
    } else if (!sheet.files.empty()) {
      // Reaching this branch means the sheet opened, has files, all of them BINARY, and no error.
      // Being unusable then leaves a missing file as the cause, so the list is not empty.
      std::string list;
      for (const CueFileRef& f : sheet.files) {
        if (f.present) continue;
        if (!list.empty()) list += ", ";
        list += quoted(f.name);
      }
      r.note = "The cue sheet " + cue_name + " references files that are not next to it: " + list + ".";
    } else {
      r.note = "The cue sheet " + cue_name + " names no FILE.";
    }
    return r;
  }

  if (has_image_extension(r.requested)) {
    CueSheet sheet;
    const fs::path cue = find_owning_cue(r.requested, sheet);
    // Without an owning cue the image is mounted directly.
    if (cue.empty()) return r;
    r.mount_path = absolute_or_self(cue);
    const uint64_t data_index = sheet.data_file_index();
    // The data track may lie in another file than the one chosen: picking the file of an audio
    // track still yields that of the first data track.
    r.data_track_path = data_index < sheet.files.size() ? sheet.files[data_index].path : r.requested;
    r.via_cue = true;
    r.redirected = true;
    // With a single track the switch to the cue happens without a note, though redirected is still
    // set.
    if (sheet.tracks.size() > 1)
      r.note = "Mounting " + quoted_leaf(r.mount_path) + " instead of " + quoted_leaf(r.requested) +
               " so the disc's " + std::to_string(sheet.tracks.size()) +
               " tracks (including CD audio) are available.";
  }
  return r;
}

}  // namespace TarvelV4

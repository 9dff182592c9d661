// settings.toml reader and writer, the one-key edit of game.toml's
// [controller] table, and the small parsers shared with the game.toml
// runtime block (pad modes, aspect ratio, launcher device names).
//
// [SECTION] shared parsers  [SECTION] reader  [SECTION] writer
// [SECTION] game.toml controller edit
#include "psx-runtime/config/user_settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "psx-runtime/config/config_internal.h"
#include "psx-runtime/config/toml_guard.h"

namespace fs = std::filesystem;

namespace TarvelV4 {

// ---- [SECTION] shared parsers ---------------------------------------------------

namespace {

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative int other
// than EOF, which a byte above 0x7F becomes where char is signed.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// Decimal int32 as strtol reads it (leading blanks and a sign allowed); the
// whole text must be used.
bool whole_int32(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE from earlier
  // code would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The checks refuse text without digits, then trailing text such as "16x", then values out of
  // range. The explicit int32 limits are needed where long has 64 bits: there 3000000000 converts
  // without ERANGE and only the comparison stops it.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  out = (int32_t)value;
  return true;
}

}  // namespace

bool parse_aspect_ratio(const std::string& text, int32_t& num, int32_t& den) {
  const std::size_t colon = text.find(':');
  // Refuses a missing colon and an empty half, as in ":9" or "16:". A second colon falls into the
  // right half, so "16:9:1" fails when "9:1" is converted.
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  int32_t n, d;
  if (!whole_int32(text.substr(0, colon), n) || !whole_int32(text.substr(colon + 1), d)) return false;
  if (n < 1 || n > 99 || d < 1 || d > 99) return false;
  // Cross-multiplying keeps the limits exact, without rounding. For 16:9, 48 < 36 and 288 < 144
  // are both false, so it passes; 5:4 fails because 15 < 16; 32:9 itself passes because 288 < 288
  // is false. The 1 to 99 check above keeps the products small.
  if (n * 3 < d * 4 || d * 32 < n * 9) return false;  // narrower than 4:3, wider than 32:9
  num = n;
  den = d;
  return true;
}

// The word is compared whole after lower-casing, with no trimming, so surrounding blanks lead to
// the fallback. Callers must be ready for the exception that "hybrid" raises; other unknown words
// just return the fallback.
int32_t pad_mode_from_string(const std::string& text, int32_t fallback) {
  const std::string word = lower_ascii(text);
  if (word == "digital") return 2;
  if (word == "analog") return 1;
  if (word == "hybrid")
    throw std::runtime_error(
        "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
        "value. Use \"analog\" or \"digital\" here.");
  return fallback;
}

// Does not throw on a known or unknown word, which lets the settings reader go on to the next key
// whatever the user typed.
int32_t pad_mode_from_settings_string(const std::string& text, int32_t fallback) {
  const std::string word = lower_ascii(text);
  if (word == "digital") return 2;
  if (word == "analog" || word == "hybrid") return 1;
  return fallback;
}

// Every value other than 2 gives "analog", so an out-of-range mode still yields a word the parsers
// accept.
const char* pad_mode_to_string(int32_t mode) { return mode == 2 ? "digital" : "analog"; }

std::string normalize_launcher_device(const std::string& text) {
  // begin and end bound a half-open range that shrinks from both sides. The index tests come
  // first, so text made only of blanks stops at begin == end and gives "" without reading past the
  // string. Blanks inside the name are kept.
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace((unsigned char)text[begin])) begin++;
  while (end > begin && std::isspace((unsigned char)text[end - 1])) end--;
  return lower_ascii(text.substr(begin, end - begin));
}

// ---- [SECTION] reader -------------------------------------------------------------

namespace {

// Pairs a word as spelled in the file with the number kept in UserSettings. Several words may
// share one number.
struct Word {
  const char* text;
  int32_t value;
};
const Word kRenderers[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
const Word kTextureFilters[] = {{"bilinear", 1}, {"nearest", 0}};
const Word kFmvFilters[] = {{"sharp", 2}, {"bilinear", 1}, {"nearest", 0}, {"bicubic", 3}};
const Word kScreenModels[] = {{"composite", 2}, {"trinitron", 3}, {"raw", 0}, {"crt", 1}};
// "vsync" and "off" are accepted as second spellings of "on" and "immediate". The writer works
// from the number, so a saved file carries only "on", "immediate" or "adaptive".
const Word kVsyncModes[] = {{"on", 1}, {"off", 0}, {"vsync", 1}, {"adaptive", -1}, {"immediate", 0}};
const char* const kTimingModes[] = {"off", "easy", "stock", "medium", "custom", "permissive"};
// A frequency must equal one of these or it is ignored, unlike the two rewind lists below, whose
// values are snapped to the nearest entry.
const int64_t kFrequencies[] = {32000, 32040, 44100, 48000};
// Keep this list and the next in ascending order: snap() settles ties in favour of the entry it
// meets first.
const int64_t kRewindDepths[] = {50, 100, 150, 200};
const int64_t kRewindIntervals[] = {1, 4, 8, 12, 15};
// Works out to 1000 + 2097151 = 2098151, well inside int32, so the narrowing in int_range loses
// nothing for binding codes.
constexpr int64_t kMaxBindingCode = 1000 + ((1 << 21) - 1);

// One table of the file; every getter leaves its output alone unless the key
// is present with the right type.
struct Table {
  // Borrowed pointer into the parsed root, which must outlive this object. Null stands for a
  // missing table: get() then finds nothing and every getter acts as if its key were absent, so
  // callers need no check of their own.
  const TomlValue* t = nullptr;
  const TomlValue* get(const char* key) const {
    // The key is tested first because at() throws for a missing one.
    if (!t || !toml_has_key(*t, key)) return nullptr;
    return &t->as_table().at(key);
  }
  // The presence flag is raised only together with the value. The return value serves callers that
  // translate the result first, as read_controller does for the analog keys.
  bool boolean(const char* key, bool& out, bool& has) const {
    const TomlValue* v = get(key);
    if (!v || !v->is_boolean()) return false;
    out = v->as_boolean();
    has = true;
    return true;
  }
  // No conversion between types takes place: 2.0 or "2" is not an integer here and counts as
  // absent.
  bool integer(const char* key, int64_t& out) const {
    const TomlValue* v = get(key);
    if (!v || !v->is_integer()) return false;
    out = v->as_integer();
    return true;
  }
  bool int_range(const char* key, int64_t lo, int64_t hi, int32_t& out, bool& has) const {
    int64_t n;
    // Out-of-range numbers are dropped, not clamped, so the default stays and the flag stays down.
    // The test runs on the 64-bit value before the cast; otherwise a huge number could wrap into
    // the range.
    if (!integer(key, n) || n < lo || n > hi) return false;
    out = (int32_t)n;
    has = true;
    return true;
  }
  bool string(const char* key, std::string& out) const {
    const TomlValue* v = get(key);
    if (!v || !v->is_string()) return false;
    out = v->as_string().str;
    return true;
  }
  // An empty string is treated like a missing key, so it cannot wipe out a default.
  void nonempty(const char* key, std::string& out, bool& has) const {
    std::string s;
    if (string(key, s) && !s.empty()) out = s, has = true;
  }
  void nonempty_path(const char* key, fs::path& out, bool& has) const {
    std::string s;
    if (string(key, s) && !s.empty()) out = fs::path(s), has = true;
  }
  // The match is exact and case-sensitive: "OpenGL" does not find "opengl" and leaves both the
  // value and its flag alone. N is deduced from the array, so a table can grow without a separate
  // count.
  template <std::size_t N>
  void word(const char* key, const Word (&words)[N], int32_t& out, bool& has) const {
    std::string s;
    if (!string(key, s)) return;
    for (const Word& w : words)
      if (s == w.text) {
        out = w.value;
        has = true;
        return;
      }
  }
};

// An entry with the right name that is not a table, such as video = 3, is handled like a missing
// table. The result points into root, so root must stay alive and unmoved while it is used.
Table table_of(const TomlValue& root, const char* name) {
  Table t;
  if (toml_has_key(root, name) && root.as_table().at(name).is_table()) t.t = &root.as_table().at(name);
  return t;
}

// Nearest candidate; a tie goes to the smaller one (candidates ascend).
template <std::size_t N>
int32_t snap(int64_t value, const int64_t (&candidates)[N]) {
  // For a depth of 125 the distances to 50, 100 and 150 are 75, 25 and 25; the strict comparison
  // below keeps 100. Values outside the list end up at its first or last entry, so 9999 becomes
  // 200.
  int64_t best = candidates[0];
  uint64_t best_distance = UINT64_MAX;
  for (int64_t c : candidates) {
    // Subtracting as unsigned, larger minus smaller, gives the true distance even for values near
    // the int64 limits, where a signed subtraction could overflow.
    const uint64_t d = value > c ? (uint64_t)value - (uint64_t)c : (uint64_t)c - (uint64_t)value;
    if (d < best_distance) best = c, best_distance = d;
  }
  return (int32_t)best;
}

void read_video(const Table& v, UserSettings& s) {
  v.word("renderer", kRenderers, s.renderer, s.has_renderer);
  v.int_range("supersampling", 1, 4, s.supersampling, s.has_supersampling);
  v.int_range("window_width", 640, 3840, s.window_width, s.has_window_width);
  v.boolean("antialiasing", s.antialiasing, s.has_antialiasing);
  v.word("texture_filtering", kTextureFilters, s.texture_filtering, s.has_texture_filtering);
  v.word("fmv_filter", kFmvFilters, s.fmv_filter, s.has_fmv_filter);
  v.boolean("geometry_correction", s.geometry_correction, s.has_geometry_correction);
  v.boolean("perspective_texturing", s.perspective_texturing, s.has_perspective_texturing);
  v.word("crt_filter", kScreenModels, s.crt_filter, s.has_crt_filter);
  v.boolean("scanlines", s.scanlines, s.has_scanlines);
  // Only a TOML float is taken; the integer 1 is ignored. Writer::floating therefore makes sure
  // that a whole number is saved with a decimal point.
  if (const TomlValue* x = v.get("scanline_strength"); x && x->is_floating()) {
    const double f = x->as_floating();
    // Values beyond 0 to 1 are clamped. Both comparisons are false for NaN, so it passes through
    // here unchanged and needs the test on the next line.
    s.scanline_strength = f < 0.0 ? 0.0 : f > 1.0 ? 1.0 : f;
    if (f != f) s.scanline_strength = 0.5;  // NaN: no value in range to keep
    s.has_scanline_strength = true;
  }
  v.boolean("auto_skip_fmv", s.auto_skip_fmv, s.has_auto_skip_fmv);
  v.boolean("turbo_loads", s.turbo_loads, s.has_turbo_loads);
  v.boolean("fast_boot", s.fast_boot, s.has_fast_boot);
  v.boolean("bios_hle", s.bios_hle, s.has_bios_hle);
  // Two forms are accepted: a number, or a boolean where true means 1. A number outside 0 to 2
  // becomes 0 and still counts as present, so it overrides the game's default, unlike the keys
  // read through int_range.
  if (const TomlValue* x = v.get("fullscreen")) {
    if (x->is_integer()) {
      const int64_t n = x->as_integer();
      s.fullscreen = (n >= 0 && n <= 2) ? (int32_t)n : 0;
      s.has_fullscreen = true;
    } else if (x->is_boolean()) {
      s.fullscreen = x->as_boolean() ? 1 : 0;
      s.has_fullscreen = true;
    }
  }
  v.boolean("low_latency_input", s.low_latency_input, s.has_low_latency_input);
  v.word("vsync", kVsyncModes, s.vsync, s.has_vsync);
  v.boolean("frame_interpolation", s.frame_interpolation, s.has_frame_interpolation);
  int64_t n;
  // Accepts 0 or a rate of at least 90; 1 to 89 and negative numbers are ignored. The upper bound
  // protects the cast to int32.
  if (v.integer("frame_interpolation_fps", n) && (n == 0 || (n >= 90 && n <= INT32_MAX)))
    s.frame_interpolation_fps = (int32_t)n, s.has_frame_interpolation_fps = true;
  std::string text;
  // The fields can be passed directly because parse_aspect_ratio leaves them untouched when it
  // fails, so a bad text cannot leave half a ratio behind.
  if (v.string("aspect_ratio", text) && parse_aspect_ratio(text, s.aspect_num, s.aspect_den)) s.has_aspect_ratio = true;
  v.boolean("adaptive_view", s.adaptive_view, s.has_adaptive_view);
  v.boolean("rewind", s.rewind, s.has_rewind);
  // Once the key holds an integer it counts as present, however far off it is, because snapping
  // always yields a listed value. The interval below works the same way: 10 is as near to 8 as to
  // 12 and becomes 8.
  if (v.integer("rewind_depth", n)) s.rewind_depth = snap(n, kRewindDepths), s.has_rewind_depth = true;
  if (v.integer("rewind_interval", n)) s.rewind_interval = snap(n, kRewindIntervals), s.has_rewind_interval = true;
}

// The order of reads sets the precedence. The mode word is read after the analog boolean and so
// wins when both exist, and the shared dead zone comes after the loop, when it is known which
// players have their own.
void read_controller(const Table& c, UserSettings& s) {
  for (int p = 0; p < kSettingsPlayers; p++) {
    c.nonempty(kDevKeys[p], s.device[p], s.has_device[p]);
    bool analog, unused;
    // The value goes through a local because the file's boolean must become mode 1 or 2; the
    // getter's own flag is discarded and has_mode is set here instead.
    if (c.boolean(kAnalogKeys[p], analog, unused)) s.mode[p] = analog ? 1 : 2, s.has_mode[p] = true;
    std::string word;
    // A string that is not a known word becomes analog and still counts as present, so it also
    // replaces a mode set by the analog key just above.
    if (c.string(kModeKeys[p], word)) s.mode[p] = pad_mode_from_settings_string(word, 1), s.has_mode[p] = true;
    c.int_range(kDzKeys[p], 0, 32767, s.deadzone[p], s.has_deadzone[p]);
  }
  c.boolean("multitap", s.multitap, s.has_multitap);
  c.boolean("multitap_analog", s.multitap_analog, s.has_multitap_analog);
  // The shared dead zone fills every player that has none of its own.
  if (c.int_range("deadzone", 0, 32767, s.deadzone_all, s.has_deadzone_all))
    for (int p = 0; p < kSettingsPlayers; p++)
      if (!s.has_deadzone[p]) s.deadzone[p] = s.deadzone_all, s.has_deadzone[p] = true;
}

}  // namespace

UserSettings load_user_settings(const fs::path& path) {
  UserSettings s;
  // An empty path means there is no settings file, which is not an error: the defaults come back
  // with every presence flag down.
  if (path.empty()) return s;
  std::error_code ec;
  // The error_code overload keeps a file system failure from throwing. A missing file returns with
  // parse_error still false, so the caller can tell it from a broken one.
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return s;
  TomlValue root;
  try {
    // Parsing finishes before the first setting is stored, so a failure returns pure defaults plus
    // parse_error, never a half-filled result.
    root = read_toml_file(path, path.string(), "settings.toml");
  } catch (const std::exception&) {
    s.parse_error = true;
    return s;
  }
  read_video(table_of(root, "video"), s);
  const Table audio = table_of(root, "audio");
  int64_t n;
  // Exact match only: 44100 is taken, while 44000 is ignored and leaves both the default and the
  // flag as they were.
  if (audio.integer("frequency", n))
    for (int64_t f : kFrequencies)
      if (n == f) s.frequency = (int32_t)n, s.has_frequency = true;
  audio.boolean("spu_hq", s.spu_hq, s.has_spu_hq);
  const Table hotkeys = table_of(root, "hotkeys");
  hotkeys.int_range("rewind_pad", 0, kMaxBindingCode, s.rewind_pad, s.has_rewind_pad);
  hotkeys.int_range("save_state_menu_pad", 0, kMaxBindingCode, s.save_state_menu_pad, s.has_save_state_menu_pad);
  hotkeys.int_range("fast_forward_pad", 0, kMaxBindingCode, s.fast_forward_pad, s.has_fast_forward_pad);
  table_of(root, "launcher").boolean("skip_launcher", s.skip_launcher, s.has_skip_launcher);
  const Table netplay = table_of(root, "netplay");
  netplay.nonempty("player_name", s.player_name, s.has_player_name);
  netplay.nonempty("lobby_url", s.lobby_url, s.has_lobby_url);
  table_of(root, "bios").nonempty_path("path", s.bios_path, s.has_bios_path);
  const Table disc = table_of(root, "disc");
  disc.nonempty_path("path", s.disc_path, s.has_disc_path);
  // Clamped instead of dropped: 0 or -3 becomes 1 and still counts as present. The comparison with
  // INT32_MAX comes before the cast, so a large number cannot wrap to a negative one.
  if (disc.integer("selected", n)) s.disc_selected = n < 1 ? 1 : n > INT32_MAX ? INT32_MAX : (int32_t)n, s.has_disc_selected = true;
  const Table memcard = table_of(root, "memcard");
  memcard.nonempty_path("dir", s.memcard_dir, s.has_memcard_dir);
  memcard.nonempty_path("card1", s.card1, s.has_card1);
  memcard.nonempty_path("card2", s.card2, s.has_card2);
  memcard.boolean("enable1", s.enable1, s.has_enable1);
  memcard.boolean("enable2", s.enable2, s.has_enable2);
  table_of(root, "localization").nonempty("language", s.language, s.has_language);
  const Table timing = table_of(root, "tuvolo_timing");
  std::string mode;
  if (timing.string("mode", mode)) {
    // Lower-casing first lets "Easy" match, and the lower-case form is what gets stored. A word
    // outside kTimingModes leaves the default mode and its flag alone.
    mode = lower_ascii(mode);
    for (const char* m : kTimingModes)
      if (mode == m) s.timing_mode = mode, s.has_timing_mode = true;
  }
  timing.int_range("extra_early", 0, 60, s.extra_early, s.has_extra_early);
  timing.int_range("extra_late", 0, 60, s.extra_late, s.has_extra_late);
  read_controller(table_of(root, "controller"), s);
  return s;
}

// ---- [SECTION] writer -------------------------------------------------------------

namespace {

// Collects the lines of the file; a text TOML cannot hold marks it unwritable.
struct Writer {
  // The whole file is built up in memory, so a problem found halfway through has not yet touched
  // the disk.
  std::string out;
  // Sticky: quoted() can clear it and nothing sets it again, so one check at the end of the save
  // covers all texts.
  bool ok = true;
  void line(const std::string& text) { out += text + "\n"; }
  void header(const char* name) {
    // Puts a blank line before each table, except when the table would open the file.
    out += out.empty() ? "" : "\n";
    line(std::string("[") + name + "]");
  }
  std::string quoted(const std::string& text) {
    // Bad text is still quoted below so that callers can go on building lines; the cleared flag
    // makes the save stop before it writes.
    if (!toml_text_is_utf8(text)) ok = false;
    std::string q = "\"";
    // Reading the bytes as unsigned keeps UTF-8 bytes of 0x80 and above out of the c < 0x20 test,
    // so multi-byte characters are copied as they are.
    for (unsigned char c : text) {
      switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\b': q += "\\b"; break;
        case '\t': q += "\\t"; break;
        case '\n': q += "\\n"; break;
        case '\f': q += "\\f"; break;
        case '\r': q += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            q += buf;
          } else {
            q += (char)c;
          }
      }
    }
    return q + "\"";
  }
  std::string quoted(const fs::path& p) { return quoted(stored_path_text(p)); }
  static std::string boolean(bool b) { return b ? "true" : "false"; }
  static std::string number(int64_t n) { return std::to_string(n); }
  static std::string floating(double d) {
    char buf[32];
    // %g keeps six significant digits and drops trailing zeros, so 0.5 gives "0.5" but 1.0 gives
    // "1", which the next step has to mend.
    std::snprintf(buf, sizeof buf, "%g", d);
    std::string t = buf;
    // Text made only of digits and minus signs would read back as an integer, which read_video
    // ignores for scanline_strength; "1" becomes "1.0".
    if (t.find_first_not_of("-0123456789") == std::string::npos) t += ".0";  // reads back as a float
    return t;
  }
};

// Callers leave one word out of the table and pass it as otherwise, so it also covers numbers no
// entry has. The array arrives as a pointer, so count must match its real length.
const char* word_of(int32_t value, const Word* words, std::size_t count, const char* otherwise) {
  for (std::size_t i = 0; i < count; i++)
    if (words[i].value == value) return words[i].text;
  return otherwise;
}

}  // namespace

// Only values whose flag is set are written, so a key the user never chose stays out and cannot
// override game.toml at the next load. [video] and [audio] appear even when empty; the other
// tables need at least one key to write.
bool save_user_settings(const fs::path& path, const UserSettings& s) {
  Writer w;
  w.line("# tarvel user settings - written by the launcher. Safe to hand-edit.");
  w.line("# Overrides the bundled game.toml; the command line overrides this file.");
  w.header("video");
  // Value 0 is missing on purpose: it and unknown numbers take the "software" fallback passed to
  // word_of. The two tables below do the same with "bicubic" and "raw".
  static const Word kRendererOut[] = {{"opengl", 1}, {"vulkan", 2}};
  static const Word kFmvOut[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}};
  static const Word kCrtOut[] = {{"crt", 1}, {"composite", 2}, {"trinitron", 3}};
  // A bare literal converts equally well to std::string and to fs::path, so calling quoted() with
  // one would be ambiguous; the lambda picks the string overload.
  auto q = [&](const char* text) { return w.quoted(std::string(text)); };
  if (s.has_renderer) w.line("renderer          = " + q(word_of(s.renderer, kRendererOut, 2, "software")));
  if (s.has_supersampling) w.line("supersampling     = " + w.number(s.supersampling));
  if (s.has_window_width) w.line("window_width      = " + w.number(s.window_width));
  if (s.has_antialiasing) w.line("antialiasing      = " + w.boolean(s.antialiasing));
  if (s.has_texture_filtering) w.line("texture_filtering = " + q(s.texture_filtering == 0 ? "nearest" : "bilinear"));
  if (s.has_fmv_filter) w.line("fmv_filter        = " + q(word_of(s.fmv_filter, kFmvOut, 3, "bicubic")));
  if (s.has_geometry_correction) w.line("geometry_correction   = " + w.boolean(s.geometry_correction));
  if (s.has_perspective_texturing) w.line("perspective_texturing = " + w.boolean(s.perspective_texturing));
  if (s.has_crt_filter) w.line("crt_filter        = " + q(word_of(s.crt_filter, kCrtOut, 3, "raw")));
  if (s.has_scanlines) w.line("scanlines         = " + w.boolean(s.scanlines));
  if (s.has_scanline_strength) w.line("scanline_strength = " + w.floating(s.scanline_strength));
  if (s.has_auto_skip_fmv) w.line("auto_skip_fmv     = " + w.boolean(s.auto_skip_fmv));
  if (s.has_fast_boot) w.line("fast_boot         = " + w.boolean(s.fast_boot));
  if (s.has_bios_hle) w.line("bios_hle          = " + w.boolean(s.bios_hle));
  if (s.has_fullscreen) w.line("fullscreen        = " + w.number(s.fullscreen));
  if (s.has_low_latency_input) w.line("low_latency_input = " + w.boolean(s.low_latency_input));
  // Judged by sign: 0 is immediate, below 0 adaptive, above 0 on. All three words are in
  // kVsyncModes, so they read back as 0, -1 and 1.
  if (s.has_vsync) w.line("vsync             = " + q(s.vsync == 0 ? "immediate" : s.vsync < 0 ? "adaptive" : "on"));
  if (s.has_frame_interpolation) w.line("frame_interpolation = " + w.boolean(s.frame_interpolation));
  if (s.has_frame_interpolation_fps) w.line("frame_interpolation_fps = " + w.number(s.frame_interpolation_fps));
  if (s.has_aspect_ratio)
    w.line("aspect_ratio      = " + w.quoted(std::to_string(s.aspect_num) + ":" + std::to_string(s.aspect_den)));
  if (s.has_adaptive_view) w.line("adaptive_view     = " + w.boolean(s.adaptive_view));
  if (s.has_rewind) w.line("rewind            = " + w.boolean(s.rewind));
  if (s.has_rewind_depth) w.line("rewind_depth      = " + w.number(s.rewind_depth));
  if (s.has_rewind_interval) w.line("rewind_interval   = " + w.number(s.rewind_interval));

  w.header("audio");
  if (s.has_frequency) w.line("frequency = " + w.number(s.frequency));
  if (s.has_spu_hq) w.line("spu_hq = " + w.boolean(s.spu_hq));

  if (s.has_rewind_pad || s.has_save_state_menu_pad || s.has_fast_forward_pad) {
    w.header("hotkeys");
    if (s.has_rewind_pad) w.line("rewind_pad = " + w.number(s.rewind_pad));
    if (s.has_save_state_menu_pad) w.line("save_state_menu_pad = " + w.number(s.save_state_menu_pad));
    if (s.has_fast_forward_pad) w.line("fast_forward_pad = " + w.number(s.fast_forward_pad));
  }
  if (s.has_skip_launcher) {
    w.header("launcher");
    w.line("skip_launcher = " + w.boolean(s.skip_launcher));
  }
  // An empty name or address is left out even when its flag is set, since the reader would ignore
  // it anyway; with both empty the table is not written at all.
  const bool name = s.has_player_name && !s.player_name.empty();
  const bool lobby = s.has_lobby_url && !s.lobby_url.empty();
  if (name || lobby) {
    w.header("netplay");
    if (name) w.line("player_name = " + w.quoted(s.player_name));
    if (lobby) w.line("lobby_url = " + w.quoted(s.lobby_url));
  }
  if (s.has_bios_path) {
    w.header("bios");
    w.line("path = " + w.quoted(s.bios_path));
  }
  if (s.has_disc_path || s.has_disc_selected) {
    w.header("disc");
    if (s.has_disc_path) w.line("path = " + w.quoted(s.disc_path));
    if (s.has_disc_selected) w.line("selected = " + w.number(s.disc_selected));
  }
  if (s.has_memcard_dir || s.has_card1 || s.has_card2 || s.has_enable1 || s.has_enable2) {
    w.header("memcard");
    if (s.has_memcard_dir) w.line("dir     = " + w.quoted(s.memcard_dir));
    if (s.has_card1) w.line("card1   = " + w.quoted(s.card1));
    if (s.has_card2) w.line("card2   = " + w.quoted(s.card2));
    if (s.has_enable1) w.line("enable1 = " + w.boolean(s.enable1));
    if (s.has_enable2) w.line("enable2 = " + w.boolean(s.enable2));
  }
  bool any_player = false;
  // Collected up front because the header has to be written before the first player's line, and
  // only if some line will follow it.
  for (int p = 0; p < kSettingsPlayers; p++) any_player |= s.has_device[p] || s.has_mode[p] || s.has_deadzone[p];
  if (any_player || s.has_deadzone_all || s.has_multitap || s.has_multitap_analog) {
    w.header("controller");
    for (int p = 0; p < kSettingsPlayers; p++) {
      if (s.has_device[p]) w.line(std::string(kDevKeys[p]) + " = " + w.quoted(s.device[p]));
      // A mode that was loaded from a p1_analog style key is saved under the mode key: the boolean
      // form is read but not written.
      if (s.has_mode[p]) w.line(std::string(kModeKeys[p]) + "   = " + q(s.mode[p] == 2 ? "digital" : "analog"));
      // After a load with a shared dead zone every player's flag is set, so each of the five gets
      // a line here and the shared value fills no gaps at the next load.
      if (s.has_deadzone[p]) w.line(std::string(kDzKeys[p]) + " = " + w.number(s.deadzone[p]));
    }
    if (s.has_multitap) w.line("multitap  = " + w.boolean(s.multitap));
    if (s.has_multitap_analog) w.line("multitap_analog = " + w.boolean(s.multitap_analog));
    // Only a shared dead zone that was set is written: read back, it fills
    // every player without one of its own, so writing player 1's alone would
    // hand it to players 2 to 5 at the next load.
    if (s.has_deadzone_all)
      w.line("deadzone  = " + w.number(s.has_deadzone[0] ? s.deadzone[0] : s.deadzone_all));
  }
  if (s.has_language) {
    w.header("localization");
    w.line("language = " + w.quoted(s.language));
  }
  if (s.has_timing_mode || s.has_extra_early || s.has_extra_late) {
    w.header("tuvolo_timing");
    if (s.has_timing_mode) w.line("mode = " + w.quoted(s.timing_mode));
    if (s.has_extra_early) w.line("extra_early = " + w.number(s.extra_early));
    if (s.has_extra_late) w.line("extra_late = " + w.number(s.extra_late));
  }
  // Checked before the folder is created or the file replaced, so a text that cannot be stored
  // leaves the disk as it was.
  if (!w.ok) return false;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  return replace_file_contents(path, w.out);
}

// ---- [SECTION] game.toml controller edit --------------------------------------------

namespace {

// Returns line.size() for a blank line, so callers must compare the result with the size before
// using it as an index.
std::size_t first_text(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
  return i;
}
bool is_header(const std::string& line) {
  const std::size_t i = first_text(line);
  return i < line.size() && line[i] == '[';
}
// Compares the text between the first '[' and the first ']' with the exact name. "[controller] #
// pads" matches, while "[controller.extra]" and "[[controller]]" do not.
bool is_controller_header(const std::string& line) {
  if (!is_header(line)) return false;
  const std::size_t open = line.find('['), close = line.find(']');
  return close != std::string::npos && close > open && line.compare(open + 1, close - open - 1, "controller") == 0 &&
         close - open - 1 == 10;
}
bool is_blank(const std::string& line) { return first_text(line) == line.size(); }
// The '=' must follow the key, with only blanks between. Without that test "multitap" would also
// match the line "multitap_analog = true", as the key is a prefix of it.
bool assigns(const std::string& line, const std::string& key) {
  std::size_t i = first_text(line);
  if (line.compare(i, key.size(), key) != 0) return false;
  i += key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
  return i < line.size() && line[i] == '=';
}

}  // namespace

// Edits the text line by line instead of parsing and rewriting the TOML, which would lose comments
// and layout. The key's line is replaced in the first [controller] table, added there if missing,
// or put into a new table at the end; a file that does not exist is created with just that table.
bool upsert_game_toml_controller_bool(const fs::path& game_toml, const std::string& key, bool value) {
  if (key.empty()) return false;
  std::error_code ec;
  std::string text;
  // symlink_status looks at the link itself, so a link to a missing target counts as existing and
  // is refused by the next check instead of being replaced by a new file.
  if (fs::exists(fs::symlink_status(game_toml, ec))) {
    // A file that is there but cannot be read is never replaced by a lone
    // table: that would throw away the game's description.
    if (!fs::is_regular_file(game_toml, ec)) return false;
    std::ifstream in(game_toml, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
  }
  const std::string new_line = key + " = " + (value ? "true" : "false");
  std::vector<std::string> lines;
  // A newline at the very end adds no extra empty line: "a\nb\n" gives two entries, the same as
  // "a\nb". That is why final_newline is kept separately below.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  const bool final_newline = !text.empty() && text.back() == '\n';
  // lines.size() serves as "not found", since no line can have that index.
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); i++)
    if (is_controller_header(lines[i])) {
      header = i;
      break;
    }
  std::string result;
  if (header == lines.size()) {
    result = text;
    // Without this, a last line lacking its newline could run straight into the added text and use
    // up the blank line meant to precede the new table.
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += "\n[controller]\n" + new_line + "\n";
  } else {
    std::size_t body_end = header + 1;
    while (body_end < lines.size() && !is_header(lines[body_end])) body_end++;
    bool replaced = false;
    // Starts at the header, so in an empty table the new key lands directly below it.
    std::size_t last_text = header;
    for (std::size_t i = header + 1; i < body_end; i++) {
      if (is_blank(lines[i])) continue;
      last_text = i;
      // Comment lines move the insertion point but are not candidates for replacement. Indexing is
      // fine here because blank lines were skipped above.
      if (lines[i][first_text(lines[i])] == '#') continue;
      if (!replaced && assigns(lines[i], key)) {
        lines[i] = new_line;
        replaced = true;
      }
    }
    // Inserting after the last non-blank line keeps the gap before the next table. With the header
    // at 0, a key at 1, a blank at 2 and "[video]" at 3, the new line goes in at 2 and the blank
    // moves to 3.
    if (!replaced) lines.insert(lines.begin() + (std::ptrdiff_t)(last_text + 1), new_line);
    // Newlines go only between lines; the one at the very end is restored below if the file had
    // it.
    for (std::size_t i = 0; i < lines.size(); i++) result += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    if (final_newline) result += '\n';
  }
  return replace_file_contents(game_toml, result);
}

}  // namespace TarvelV4

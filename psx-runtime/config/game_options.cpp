// Game options: the game_options.toml schema reader, the armed options with
// the values held from the ".options" file, the store filter compiled guest
// code may call, the exit-time save and the debug report. Module state is
// fixed-size; everything runs on the emulation thread.
//
// [SECTION] schema  [SECTION] armed state  [SECTION] load  [SECTION] filter
// [SECTION] save  [SECTION] debug report
#include "psx-runtime/config/game_options.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "psx-runtime/config/config_internal.h"
#include "psx-runtime/config/toml_guard.h"

namespace fs = std::filesystem;

// ---- [SECTION] schema ---------------------------------------------------------------

namespace TarvelV4 {

// An empty path, a failed status query or an absent file all yield an empty list, and so does a
// file without an "option" key. Once the file is there, a problem in any entry throws, so the
// caller gets either the complete list in file order or no list.
GameOptions load_game_options(const fs::path& path) {
  GameOptions result;
  if (path.empty()) return result;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return result;
  const TomlValue root = read_toml_file(path, path.string(), "game_options.toml");
  if (!toml_has_key(root, "option")) return result;
  for (const TomlValue& entry : toml::find(root, "option").as_array()) {
    GameOption o;
    o.name = toml::find<std::string>(entry, "name");
    o.addr = parse_hex(toml::find<std::string>(entry, "addr"), fmt::format("game_options [[option]] '{}' addr", o.name));
    o.size = (int32_t)toml::find<int64_t>(entry, "size");
    if (o.size != 1 && o.size != 2)
      throw std::runtime_error(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, o.size));
    if (toml_has_key(entry, "init_store_pc"))
      o.init_store_pc = parse_hex(toml::find<std::string>(entry, "init_store_pc"),
                                  fmt::format("game_options '{}' init_store_pc", o.name));
    // A range exists only when "max" is given: "min" then defaults to 0, and a "min" on its own is
    // not read. Both ends are inclusive, so max equal to min is accepted and allows one value.
    if (toml_has_key(entry, "max")) {
      o.max = toml::find<int64_t>(entry, "max");
      o.min = toml_has_key(entry, "min") ? toml::find<int64_t>(entry, "min") : 0;
      if (o.max < o.min) throw std::runtime_error(fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
      o.has_range = true;
    }
    result.options.push_back(std::move(o));
  }
  return result;
}

}  // namespace TarvelV4

// ---- [SECTION] armed state ----------------------------------------------------------

namespace {

constexpr int kMaxOptions = 32;
constexpr int kMaxName = 31;
constexpr int kFormatVersion = 1;
const char* const kCommentLine = "# Persistent game options (issue #5). Written by the runtime on exit.";

char g_path[1024];
// Number of armed entries in the parallel arrays below, at most kMaxOptions; 0 means disarmed, and
// entries at or past it are stale.
int32_t g_count;
uint32_t g_addr[kMaxOptions];
uint8_t g_size[kMaxOptions];
char g_name[kMaxOptions][kMaxName + 1];
int32_t g_vmin[kMaxOptions], g_vmax[kMaxOptions];
// Value held from the file for each option; meaningful only while g_loaded_valid is 1 for the same
// index.
int32_t g_loaded[kMaxOptions];
uint8_t g_loaded_valid[kMaxOptions];
// Set once at least one line of the file gave an accepted value. It switches the store filter on
// and lets an all-zero state be saved.
uint8_t g_have_file;
uint8_t g_dbg_fopen;
int32_t g_dbg_matched;
int32_t g_dbg_rejected;
uint8_t g_dbg_ver_bad;
GameOptionsGuest g_guest;

// Reads the option from guest RAM as an unsigned little-endian number: bytes 0x34, 0x12 at size 2
// give 0x1234. Without a bound reader it answers 0, which is why the save checks the reader itself
// first.
uint32_t current_value(int i) {
  if (!g_guest.read_byte) return 0;
  uint32_t v = g_guest.read_byte(g_addr[i]);
  if (g_size[i] == 2) v |= (uint32_t)g_guest.read_byte(g_addr[i] + 1) << 8;
  return v;
}

// C-library base-0 conversion, saturated to 32 bits.
int32_t value_of(const char* text) {
  errno = 0;
  // Base 0 takes the prefix into account: "0x10" gives 16, "010" gives 8. Conversion stops at the
  // line end, and text without digits gives 0.
  const long long v = std::strtoll(text, nullptr, 0);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return (int32_t)v;
}

// ---- [SECTION] load -------------------------------------------------------------------

void load_options_file() {
  std::FILE* f = std::fopen(g_path, "r");
  if (!f) return;
  g_dbg_fopen = 1;
  char line[256];
  int32_t matched = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    // The line is cut in place at the first '=', so the key is everything before it, blanks
    // included: "name =1" does not match an option called "name".
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    const int32_t value = value_of(eq + 1);
    if (std::strcmp(line, "format_version") == 0) {
      // A newer version ends the read before g_have_file is set, so values already taken from
      // earlier lines are not handed out by the filter either.
      if (value > kFormatVersion) {
        g_dbg_ver_bad = 1;
        std::fclose(f);
        return;
      }
      continue;
    }
    for (int i = 0; i < g_count; i++) {
      if (std::strcmp(line, g_name[i]) != 0) continue;
      // With a range of 0..3 a value of 5 is counted and dropped, not clamped. A value accepted
      // from an earlier line with the same key stays; a later accepted one replaces it, and
      // matched then counts both lines.
      if (value < g_vmin[i] || value > g_vmax[i]) {
        g_dbg_rejected++;
      } else {
        g_loaded[i] = value;
        g_loaded_valid[i] = 1;
        matched++;
      }
      break;
    }
  }
  std::fclose(f);
  g_dbg_matched = matched;
  g_have_file = matched >= 1;
}

// The output depends only on the armed order and the guest values, so the save can compare it with
// the old file byte by byte. Keys are the stored names, already cut to kMaxName, which is what the
// loader compares against.
std::string options_file_text() {
  std::string text = std::string(kCommentLine) + "\n" + fmt::format("format_version={}\n", kFormatVersion);
  for (int i = 0; i < g_count; i++) text += fmt::format("{}={}\n", g_name[i], current_value(i));
  return text;
}

// ---- [SECTION] debug report ----------------------------------------------------------

// snprintf-style appends: the text is cut at cap - 1 but the total grows by
// every piece, as the C library's bounded formatting reports it.
struct BoundedText {
  char* buf;
  int64_t cap;
  int64_t total = 0;
  void add(const std::string& piece) {
    if (buf && cap > 0) {
      // Once the text is full, pos stays on the last byte and only the terminator is rewritten.
      // With cap 8 and total 5, a 6-byte piece copies 2 bytes, ends the text at index 7 and raises
      // total to 11.
      const int64_t pos = total < cap - 1 ? total : cap - 1;
      const int64_t room = cap - 1 - pos;
      const int64_t n = (int64_t)piece.size() < room ? (int64_t)piece.size() : room;
      std::memcpy(buf + pos, piece.data(), (std::size_t)n);
      buf[pos + n] = '\0';
    }
    total += (int64_t)piece.size();
  }
};

// JSON string body: quotes, backslashes and control characters escaped;
// bytes of a text that is not UTF-8 become U+FFFD.
std::string json_text(const std::string& text) {
  // The check covers the whole text, so a single malformed sequence turns each byte from 0x80 up
  // into U+FFFD, well-formed ones included.
  const bool utf8 = TarvelV4::toml_text_is_utf8(text);
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c >= 0x80 && !utf8) {
      out += "\\ufffd";
    } else {
      out += (char)c;
    }
  }
  return out;
}

}  // namespace

extern "C" {

void game_options_bind_guest(const GameOptionsGuest* guest) { g_guest = guest ? *guest : GameOptionsGuest{}; }

// Disarms first, so unusable arguments leave no option armed. Everything needed later is copied
// into module storage, and the caller's arrays may go away after the call.
void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int32_t count) {
  g_count = 0;
  if (!path || count < 1 || !addrs || !sizes || !names) return;
  std::snprintf(g_path, sizeof g_path, "%s", path);
  const int n = count < kMaxOptions ? count : kMaxOptions;
  for (int i = 0; i < n; i++) {
    g_addr[i] = addrs[i];
    // Any size other than 2 is treated as 1, which keeps current_value to one or two byte reads.
    g_size[i] = sizes[i] == 2 ? 2 : 1;
    std::snprintf(g_name[i], sizeof g_name[i], "%s", names[i] ? names[i] : "");
    g_vmin[i] = mins ? mins[i] : INT32_MIN;
    g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
    g_loaded[i] = 0;
    g_loaded_valid[i] = 0;
  }
  // The count must be set before load_options_file, which matches keys only against the first
  // g_count names; the flags are cleared before it because it only ever sets or raises them.
  g_count = n;
  g_have_file = g_dbg_fopen = g_dbg_ver_bad = 0;
  g_dbg_matched = g_dbg_rejected = 0;
  load_options_file();
}

// ---- [SECTION] filter -------------------------------------------------------------------

uint32_t psx_game_option_store(uint32_t address, uint32_t value) {
  if (!g_have_file) return value;
  for (int i = 0; i < g_count; i++) {
    if (((g_addr[i] ^ address) & 0x1FFFFFFFu) != 0) continue;  // cached, uncached and physical views match
    return g_loaded_valid[i] ? (uint32_t)g_loaded[i] : value;
  }
  return value;
}

// ---- [SECTION] save -----------------------------------------------------------------------

void game_options_save_now(void) {
  if (g_count == 0 || !g_guest.read_byte) return;
  // After an unrecoverable stop guest RAM holds whatever the failure left.
  if (g_guest.unrecoverable_stop && g_guest.unrecoverable_stop()) return;
  bool all_zero = true;
  for (int i = 0; i < g_count; i++) all_zero &= current_value(i) == 0;
  // All zeros with nothing loaded creates no file; after a successful load, zeros count as real
  // settings and are written.
  if (all_zero && !g_have_file) return;
  const std::string text = options_file_text();
  {
    // The inner scope closes the stream before the file is replaced, since an open handle can
    // block replacement on Windows. Binary mode keeps line endings untouched for the comparison.
    std::ifstream in(g_path, std::ios::binary);
    if (in) {
      const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && old == text) return;  // nothing changed
    }
  }
  TarvelV4::replace_file_contents(g_path, text);  // a failure leaves the old file as it was
}

int32_t game_options_debug_json(char* buf, int32_t cap) {
  BoundedText out{buf, cap};
  std::string path = g_path;
#ifdef _WIN32
  for (char& c : path)
    if (c == '\\') c = '/';
#endif
  out.add(fmt::format(
      "{{\"count\":{},\"have_file\":{},\"fopen\":{},\"matched\":{},\"rejected\":{},\"version_rejected\":{},"
      "\"format_version\":{},\"path\":\"{}\",\"fields\":[",
      g_count, (int)g_have_file, (int)g_dbg_fopen, g_dbg_matched, g_dbg_rejected, (int)g_dbg_ver_bad, kFormatVersion,
      json_text(path)));
  for (int i = 0; i < g_count && out.total < cap; i++)
    out.add(fmt::format("{}{{\"name\":\"{}\",\"addr\":\"0x{:08X}\",\"size\":{},\"min\":{},\"max\":{},\"loaded\":{},"
                        "\"valid\":{},\"cur\":{}}}",
                        i ? "," : "", json_text(g_name[i]), g_addr[i], (int)g_size[i], g_vmin[i], g_vmax[i],
                        (uint32_t)g_loaded[i], (int)g_loaded_valid[i], current_value(i)));
  out.add("]}");
  return (int32_t)(out.total > INT32_MAX ? INT32_MAX : out.total);
}

}  // extern "C"

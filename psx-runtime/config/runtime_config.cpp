// Runtime block of game.toml, read last by load_game_config: [localization]
// and [runtime] (with the warm CD routes), then [tuvolo_timing], [video],
// [audio] and [controller]. Every bad value is refused with its message;
// nothing is clamped except scanline_strength.
//
// [SECTION] helpers  [SECTION] [localization] and [runtime]
// [SECTION] warm CD routes  [SECTION] [tuvolo_timing] [video] [audio] [controller]
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "psx-runtime/config/config_internal.h"
#include "psx-runtime/config/user_settings.h"

namespace fs = std::filesystem;

namespace TarvelV4 {

// Turns the parsed game.toml tree into one RuntimeConfig, starting from the struct's defaults and
// overwriting only what the file supplies. parse_runtime_block creates the object and passes it
// through the section readers, each of which leaves it alone when its table is absent. They share
// small typed readers whose bool result says whether a key was present, and several callers store
// that in a has_ flag. A refused value leaves through fail as std::runtime_error, so the caller
// gets a complete configuration or none. The order of the section calls matters for language,
// which [runtime] can replace after [localization].
RuntimeConfig::~RuntimeConfig() = default;

// Quotes may open and close inside a word, so the text cc "a b"c "" gives three words: cc, then a
// bc, then an empty one. Empty or blank text succeeds with no words. On a false return, words
// still holds those finished before the open quote; read_command throws in that case.
bool split_command_words(const std::string& text, std::vector<std::string>& words) {
  words.clear();
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
    // Trailing blanks end here; without this test they would push an extra empty word.
    if (i == n) break;
    std::string word;
    while (i < n && text[i] != ' ' && text[i] != '\t') {
      if (text[i] == '"') {
        // The search starts after the opening quote, and i then jumps past the closing one. The
        // word goes on from there, so quoted and bare pieces join until the next blank.
        const std::size_t close = text.find('"', i + 1);
        if (close == std::string::npos) return false;
        word.append(text, i + 1, close - i - 1);
        i = close + 1;
      } else {
        word += text[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return true;
}

namespace {

// ---- [SECTION] helpers -------------------------------------------------------

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a signed char holds for bytes from 0x80 up.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// A TOML table when present: a value of another kind fails with the
// library's type error.
const TomlValue* table_if_present(const TomlValue& parent, const char* key) {
  if (!toml_has_key(parent, key)) return nullptr;
  const TomlValue& t = toml::find(parent, key);
  // Called only for its throw on a non-table; the result is dropped. The returned pointer refers
  // into the parsed tree, so it is valid only while the parent value lives.
  t.as_table();
  return &t;
}

// Integer keys are signed 64-bit in the file and range-tested as unsigned,
// so a negative value is always out of range.
bool in_range(int64_t value, uint64_t lo, uint64_t hi) { return (uint64_t)value >= lo && (uint64_t)value <= hi; }

// One integer key with its inclusive range. hi has to stay below 2^63: in_range compares as
// unsigned, where -1 becomes 18446744073709551615, and a larger hi would let negative values
// through.
struct IntKey {
  const char* key;
  uint64_t lo, hi;
  const char* message;  // {} is the value
};

// The result reports presence, not the value: a key written as false still returns true. When the
// key is absent out is untouched, which is how the defaults in RuntimeConfig survive.
template <typename T>
bool read_bool(const TomlValue& t, const char* key, T& out) {
  if (!toml_has_key(t, key)) return false;
  out = toml::find<bool>(t, key);
  return true;
}

bool read_string(const TomlValue& t, const char* key, std::string& out) {
  if (!toml_has_key(t, key)) return false;
  out = toml::find<std::string>(t, key);
  return true;
}

// out is written before the range test, but a failing test throws, so no caller goes on with a bad
// number. When the key is absent out keeps whatever it held, which for the callers' n may be
// uninitialized; read n only after a true result.
bool read_int(const TomlValue& t, const IntKey& k, int64_t& out) {
  if (!toml_has_key(t, k.key)) return false;
  out = toml::find<int64_t>(t, k.key);
  if (!in_range(out, k.lo, k.hi)) fail(fmt::format(fmt::runtime(k.message), out));
  return true;
}

// A word of a fixed list, compared exactly; -1 when it is not one.
struct Word {
  const char* text;
  int32_t value;
};
// N is deduced from the table, so a table can grow without a separate count. An unlisted word ends
// in fail, which never returns, and that is why there is no return after it. Matching is
// case-sensitive: OpenGL is refused where opengl is accepted.
template <std::size_t N>
bool read_word(const TomlValue& t, const char* key, const Word (&words)[N], const char* message, int32_t& out) {
  std::string text;
  if (!read_string(t, key, text)) return false;
  for (const Word& w : words)
    if (text == w.text) {
      out = w.value;
      return true;
    }
  fail(fmt::format(fmt::runtime(message), text));
}

// ---- [SECTION] warm CD routes ---------------------------------------------------

constexpr uint64_t kMaxLba = 2147483647;

// Builds the route in a local and appends it only after every check has passed. Each number is
// tested before it is narrowed, and kMaxLba is the largest int32_t, so the casts lose nothing.
void read_route(const TomlValue& t, const std::string& context, std::vector<RuntimeConfig::WarmCdRoute>& routes) {
  t.as_table();
  if (!toml_has_key(t, "arm_lba") || !toml_has_key(t, "lbas")) fail(context + " arm_lba and lbas are required");
  RuntimeConfig::WarmCdRoute route;
  const int64_t arm = toml::find<int64_t>(t, "arm_lba");
  if (!in_range(arm, 0, kMaxLba)) fail(fmt::format("{} arm_lba out of range: {}", context, arm));
  route.arm_lba = (int32_t)arm;
  const std::vector<int64_t> lbas = toml::find<std::vector<int64_t>>(t, "lbas");
  // Beyond limiting the size, this guarantees a first entry, which the duplicate test below relies
  // on when it calls front() on this route and on those already stored.
  if (lbas.empty() || lbas.size() > 64) fail(context + " lbas must contain 1..64 entries");
  for (int64_t lba : lbas) {
    if (!in_range(lba, 0, kMaxLba)) fail(fmt::format("{} LBA out of range: {}", context, lba));
    route.lbas.push_back((int32_t)lba);
  }
  if (toml_has_key(t, "instant_max_per_frame")) {
    const int64_t rate = toml::find<int64_t>(t, "instant_max_per_frame");
    if (!in_range(rate, 1, 4096)) fail(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", context, rate));
    route.instant_max_per_frame = (uint32_t)rate;
  }
  // A route is identified by its arm LBA together with its first target. With arm 1000 and first
  // LBA 2000 already stored, another 1000/2000 route is refused even if its later entries differ,
  // while 1000/3000 is kept.
  for (const RuntimeConfig::WarmCdRoute& other : routes)
    if (other.arm_lba == route.arm_lba && other.lbas.front() == route.lbas.front())
      fail(fmt::format("{} duplicates route arm {} / first LBA {}", context, route.arm_lba, route.lbas.front()));
  routes.push_back(std::move(route));
}

// The single deprecated table and the array feed the same vector, the single one first. Both may
// be present, giving up to 17 routes, and an array entry that repeats the single route is reported
// as the duplicate. Entry numbers in messages start at 0.
void read_warm_routes(const TomlValue& rt, RuntimeConfig& rc) {
  if (toml_has_key(rt, "warm_cd_route")) {
    std::fputs("tarvel: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n", stderr);
    read_route(toml::find(rt, "warm_cd_route"), "[runtime.warm_cd_route]", rc.warm_cd_routes);
  }
  if (toml_has_key(rt, "warm_cd_routes")) {
    const TomlValue& list = toml::find(rt, "warm_cd_routes");
    if (!list.is_array() || list.as_array().empty() || list.as_array().size() > 16)
      fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
    std::size_t index = 0;
    for (const TomlValue& entry : list.as_array()) {
      if (!entry.is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
      read_route(entry, fmt::format("[[runtime.warm_cd_routes]] entry {}", index++), rc.warm_cd_routes);
    }
  }
}

// ---- [SECTION] [localization] and [runtime] -----------------------------------

void read_localization(const TomlValue& root, RuntimeConfig& rc) {
  const TomlValue* loc = table_if_present(root, "localization");
  if (!loc) return;
  read_string(*loc, "language", rc.language);
  read_string(*loc, "default", rc.language);  // read second: it wins
  if (!toml_has_key(*loc, "languages")) return;
  const TomlValue& list = toml::find(*loc, "languages");
  // A languages value that is not an array is ignored rather than refused, unlike a non-table
  // entry inside the array, which throws.
  if (!list.is_array()) return;
  for (const TomlValue& entry : list.as_array()) {
    entry.as_table();
    RuntimeConfig::LanguageOption option;
    // An entry without a code, or with an empty one, is skipped silently; this keeps the rule that
    // a stored code is never empty. A label written as empty text is kept, since only a missing
    // label falls back to the code.
    if (!read_string(entry, "code", option.code) || option.code.empty()) continue;
    if (!read_string(entry, "label", option.label)) option.label = option.code;
    rc.languages.push_back(std::move(option));
  }
}

// Checks the text alone and never touches the disk. Both slash styles and a drive prefix are
// tested on every platform, so a game.toml is judged alike everywhere. Empty text passes.
void check_persist_dir(const std::string& s) {
  static const char* const kField = "runtime.overlay_capture_persist_dir";
  if (s.find('\0') != std::string::npos) fail(fmt::format("{} must not contain a NUL byte", kField));
  if (!s.empty()) {
    const bool slash = s[0] == '/' || s[0] == '\\';
    const bool drive = s.size() >= 2 && s[1] == ':' && std::isalpha((unsigned char)s[0]);
    if (slash || drive) fail(fmt::format("{} must be project-relative", kField));
  }
  // Walks the components between separators and refuses one that is exactly two dots: cache/../x
  // fails at its second component, while a..b passes. Having no separator left sets end to the
  // size, so the last component is tested too and start then moves past the size to end the loop.
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find_first_of("/\\", start);
    if (end == std::string::npos) end = s.size();
    if (s.compare(start, end - start, "..") == 0 && end - start == 2)
      fail(fmt::format("{} must stay inside the project", kField));
    start = end + 1;
  }
}

// A key holding only blanks splits into no words and leaves has false, the same as a missing key,
// so a true flag means there is at least a program word.
void read_command(const TomlValue& rt, const char* key, bool& has, std::vector<std::string>& words) {
  std::string text;
  if (!read_string(rt, key, text)) return;
  if (!split_command_words(text, words)) fail(fmt::format("[runtime] {} has an unterminated double quote", key));
  has = !words.empty();
}

void read_region_floor(const TomlValue& rt, RuntimeConfig& rc) {
  if (!toml_has_key(rt, "overlay_region_floor")) return;
  const TomlValue& v = toml::find(rt, "overlay_region_floor");
  static const char* const kRange = "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, "
                                    "KSEG0/KSEG1 prefix allowed): ";
  uint32_t floor;
  if (v.is_string()) {
    floor = parse_hex(v.as_string().str, "runtime.overlay_region_floor");
  } else {
    const int64_t n = toml::get<int64_t>(v);
    if (!in_range(n, 0, 0xFFFFFFFFull)) fail(fmt::format("{}{}", kRange, n));
    floor = (uint32_t)n;
  }
  // The mask drops the three segment bits and the offset within a 64 KiB page, so the range is
  // tested on the page alone. 0x80098000 becomes 0x00090000 and passes, 0x8000F800 becomes 0 and
  // is refused, and 0x00200000 is above the last page. The unmasked value is what gets stored.
  const uint32_t physical_page = floor & 0x1FFF0000u;
  if (physical_page < 0x10000u || physical_page > 0x1F0000u) fail(fmt::format("{}0x{:08X}", kRange, floor));
  rc.overlay_region_floor = floor;
  rc.has_overlay_region_floor = true;
}

void read_runtime(const TomlValue& root, const fs::path& project_root, RuntimeConfig& rc) {
  const TomlValue* rtp = table_if_present(root, "runtime");
  if (!rtp) return;
  const TomlValue& rt = *rtp;
  int64_t n;
  // Replaces whatever [localization] set, because that section has already been read; an absent
  // key keeps it.
  read_string(rt, "language", rc.language);
  if (read_int(rt, {"debug_port", 0, 65535, "[runtime] debug_port out of range (0..65535): {}"}, n)) {
    rc.debug_port = (uint16_t)n;
    rc.has_debug_port = true;
  }
  rc.has_window_title = read_string(rt, "window_title", rc.window_title);
  if (read_string(rt, "controller", rc.controller)) {
    rc.controller = lower_ascii(rc.controller);
    if (rc.controller != "digital" && rc.controller != "dualshock")
      fail(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", rc.controller));
    rc.has_controller = true;
  }
  std::string text;
  if (read_string(rt, "memcard_dir", text)) {
    // Joining paths with / appends a relative text to project_root, but an absolute text replaces
    // it. fs::absolute then covers a relative project_root, using the current directory.
    rc.memcard_dir = fs::absolute(project_root / text);
    rc.has_memcard_dir = true;
  }
  rc.has_disc_speed = read_string(rt, "disc_speed", rc.disc_speed);
  if (read_int(rt, {"instant_max_per_frame", 1, 4096, "[runtime] instant_max_per_frame out of range (1..4096): {}"},
               n)) {
    rc.instant_max_per_frame = (uint32_t)n;
    rc.has_instant_max_per_frame = true;
  }
  read_warm_routes(rt, rc);
  // Pairs a key with a pointer to the member it fills, so a plain switch needs one table row.
  // Switches whose presence must be recorded, such as turbo_loads, are read separately because the
  // loop below drops read_bool's result.
  struct BoolKey {
    const char* key;
    bool RuntimeConfig::*field;
  };
  static const BoolKey kSwitches[] = {
      {"fast_boot", &RuntimeConfig::fast_boot},
      {"openbios", &RuntimeConfig::openbios},
      {"bios_hle", &RuntimeConfig::bios_hle},
      {"bios_hle_keep_intro", &RuntimeConfig::bios_hle_keep_intro},
      {"hle_scheduler", &RuntimeConfig::hle_scheduler},
      {"overlay_cache", &RuntimeConfig::overlay_cache},
      {"overlay_capture_history", &RuntimeConfig::overlay_capture_history},
  };
  for (const BoolKey& b : kSwitches) read_bool(rt, b.key, rc.*b.field);
  if (read_string(rt, "overlay_capture_persist_dir", text)) {
    check_persist_dir(text);
    rc.overlay_capture_persist_dir = text;
  }
  rc.has_turbo_loads = read_bool(rt, "turbo_loads", rc.turbo_loads);
  rc.has_offer_turbo_loads = read_bool(rt, "offer_turbo_loads", rc.offer_turbo_loads);
  read_bool(rt, "turbo_audio_sink", rc.turbo_audio_sink);
  read_bool(rt, "idle_skip", rc.idle_skip);
  read_command(rt, "overlay_autocompile_cmd", rc.has_overlay_autocompile_cmd, rc.overlay_autocompile_cmd);
  read_command(rt, "overlay_autocompile_cmd_tcc", rc.has_overlay_autocompile_cmd_tcc, rc.overlay_autocompile_cmd_tcc);
  read_string(rt, "overlay_backend", rc.overlay_backend);
  read_region_floor(rt, rc);
  // Entries are appended in file order with duplicates kept, each converted by parse_hex.
  if (toml_has_key(rt, "overlay_native_block"))
    for (const std::string& addr : toml::find<std::vector<std::string>>(rt, "overlay_native_block"))
      rc.overlay_native_block.push_back(parse_hex(addr, "runtime.overlay_native_block"));
}

// ---- [SECTION] [tuvolo_timing] [video] [audio] [controller] ---------------------

void read_timing(const TomlValue& root, RuntimeConfig& rc) {
  const TomlValue* t = table_if_present(root, "tuvolo_timing");
  if (!t) return;
  // Set by the table's presence alone, so an empty [tuvolo_timing] counts as given and leaves the
  // mode and both extras at their defaults.
  rc.has_tuvolo_timing = true;
  // Only the case is normalised here; the word is not compared with a list, so an unknown mode is
  // stored as it is.
  if (read_string(*t, "mode", rc.tuvolo_timing_mode)) rc.tuvolo_timing_mode = lower_ascii(rc.tuvolo_timing_mode);
  int64_t n;
  if (read_int(*t, {"extra_early", 0, 60, "[tuvolo_timing] extra_early out of range (0..60): {}"}, n))
    rc.tuvolo_timing_extra_early = (uint32_t)n;
  if (read_int(*t, {"extra_late", 0, 60, "[tuvolo_timing] extra_late out of range (0..60): {}"}, n))
    rc.tuvolo_timing_extra_late = (uint32_t)n;
}

const Word kTextureFilters[] = {{"nearest", 0}, {"bilinear", 1}};
const Word kFmvFilters[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
const Word kRenderers[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
const Word kScreenModels[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
// Two spellings share a value: on and vsync both give 1, off and immediate both give 0. These
// numbers must stay in step with the meanings noted on RuntimeConfig::vsync.
const Word kVsyncModes[] = {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}};

// Works key by key, and a key that is absent keeps its default. The word tables above turn names
// into the integers that RuntimeConfig documents, so changing a number there changes what the host
// receives.
void read_video(const TomlValue& root, RuntimeConfig& rc) {
  const TomlValue* vp = table_if_present(root, "video");
  if (!vp) return;
  const TomlValue& v = *vp;
  int64_t n;
  if (read_int(v, {"supersampling", 1, 4, "[video] supersampling out of range (1..4): {}"}, n)) rc.supersampling = (int32_t)n;
  if (read_int(v, {"window_width", 640, 7680, "[video] window_width out of range (640..7680): {}"}, n))
    rc.window_width = (int32_t)n;
  read_bool(v, "antialiasing", rc.antialiasing);
  read_word(v, "texture_filtering", kTextureFilters, "[video] texture_filtering must be \"nearest\" or \"bilinear\": {}",
            rc.texture_filtering);
  read_word(v, "fmv_filter", kFmvFilters,
            "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}", rc.fmv_filter);
  read_word(v, "renderer", kRenderers, "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}",
            rc.renderer);
  read_bool(v, "offer_vulkan", rc.offer_vulkan);
  read_bool(v, "geometry_correction", rc.geometry_correction);
  read_bool(v, "perspective_texturing", rc.perspective_texturing);
  read_bool(v, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
  if (toml_has_key(v, "pgxp_tolerance")) rc.pgxp_tolerance = toml::find<double>(v, "pgxp_tolerance");
  read_word(v, "crt_filter", kScreenModels,
            "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}", rc.crt_filter);
  read_bool(v, "scanlines", rc.scanlines);
  // The lower bound is applied first: -0.2 becomes 0.0 and 1.7 becomes 1.0. The argument order
  // matters for a TOML nan, since std::max returns its first argument when the comparison is
  // false, giving 0.0.
  if (toml_has_key(v, "scanline_strength"))
    rc.scanline_strength = std::min(1.0, std::max(0.0, toml::find<double>(v, "scanline_strength")));
  read_bool(v, "auto_skip_fmv", rc.auto_skip_fmv);
  read_bool(v, "offer_skip_fmv", rc.offer_skip_fmv);
  // Guest addresses and totals: any integer, low 32 bits kept.
  if (toml_has_key(v, "fmv_skip_total_table"))
    rc.fmv_skip_total_table = (int32_t)(uint32_t)toml::find<int64_t>(v, "fmv_skip_total_table");
  // An address with the top bit set comes out negative: 0x80010000 is stored as -2147418112.
  // Casting the field back to uint32_t recovers the address.
  if (toml_has_key(v, "fmv_skip_movie_id"))
    rc.fmv_skip_movie_id = (int32_t)(uint32_t)toml::find<int64_t>(v, "fmv_skip_movie_id");
  if (toml_has_key(v, "fmv_skip_end_total"))
    rc.fmv_skip_end_total = (int32_t)(uint32_t)toml::find<int64_t>(v, "fmv_skip_end_total");
  read_bool(v, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
  if (toml_has_key(v, "fmv_skip_no_xa_hold")) {
    rc.fmv_skip_no_xa_hold = (int32_t)(uint32_t)toml::find<int64_t>(v, "fmv_skip_no_xa_hold");
    // The lower limit equals the field's default, so leaving the key out gives the shortest hold
    // allowed.
    if (rc.fmv_skip_no_xa_hold < 4 || rc.fmv_skip_no_xa_hold > 3600)
      fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
  }
  read_bool(v, "low_latency_input", rc.low_latency_input);
  read_word(v, "vsync", kVsyncModes, "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", rc.vsync);
  read_bool(v, "frame_interpolation", rc.frame_interpolation);
  if (toml_has_key(v, "frame_interpolation_fps")) {
    const int32_t fps = (int32_t)(uint32_t)toml::find<int64_t>(v, "frame_interpolation_fps");
    // 0 passes as the display rate and 90 is the lowest explicit rate; 60 and negative values are
    // refused. There is no upper limit here.
    if (fps != 0 && fps < 90) fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
    rc.frame_interpolation_fps = fps;
  }
  read_bool(v, "offer_frame_interpolation", rc.offer_frame_interpolation);
  std::string ratio;
  // With the key absent the && stops before parsing, and the default 4:3 pair stays.
  if (read_string(v, "aspect_ratio", ratio) && !parse_aspect_ratio(ratio, rc.aspect_num, rc.aspect_den))
    fail(fmt::format("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
                     "\"16:9\"): {}",
                     ratio));
}

void read_audio(const TomlValue& root, RuntimeConfig& rc) {
  const TomlValue* a = table_if_present(root, "audio");
  if (!a) return;
  int64_t n;
  if (read_int(*a, {"buffer_ms", 30, 500, "[audio] buffer_ms out of range (30..500): {}"}, n)) rc.buffer_ms = (uint32_t)n;
  read_bool(*a, "spu_hq", rc.spu_hq);
}

void read_controller(const TomlValue& root, RuntimeConfig& rc) {
  const TomlValue* cp = table_if_present(root, "controller");
  if (!cp) return;
  const TomlValue& c = *cp;
  // The six pad-mode keys in this order: later keys override earlier ones.
  bool analog;
  // The comma keeps both assignments under the one if; splitting them into two statements needs
  // braces, or has_pad_modes would be set even without the key.
  if (read_bool(c, "default_analog", analog)) rc.p1_mode = rc.p2_mode = analog ? 1 : 2, rc.has_pad_modes = true;
  if (read_bool(c, "p1_analog", analog)) rc.p1_mode = analog ? 1 : 2, rc.has_pad_modes = true;
  if (read_bool(c, "p2_analog", analog)) rc.p2_mode = analog ? 1 : 2, rc.has_pad_modes = true;
  std::string text;
  // Because the text keys come after the three analog ones, default_mode overwrites both pads even
  // when p1_analog named one of them. Only p1_mode or p2_mode can then change a single pad.
  if (read_string(c, "default_mode", text)) rc.p1_mode = rc.p2_mode = pad_mode_from_string(text, 1), rc.has_pad_modes = true;
  if (read_string(c, "p1_mode", text)) rc.p1_mode = pad_mode_from_string(text, 1), rc.has_pad_modes = true;
  if (read_string(c, "p2_mode", text)) rc.p2_mode = pad_mode_from_string(text, 1), rc.has_pad_modes = true;
  // An empty device name is stored but leaves the flag false, so it counts as no choice.
  if (read_string(c, "p1_device", rc.p1_device)) rc.has_p1_device = !rc.p1_device.empty();
  if (read_string(c, "p2_device", rc.p2_device)) rc.has_p2_device = !rc.p2_device.empty();
  read_bool(c, "lock_mode", rc.lock_mode);
  read_bool(c, "lock_device", rc.lock_device);
  int64_t n;
  if (read_int(c, {"deadzone", 0, 32767, "[controller] deadzone out of range (0..32767): {}"}, n))
    rc.deadzone = (uint32_t)n, rc.has_deadzone = true;
  if (read_int(c, {"multitap_port", 1, 2, "[controller] multitap_port must be 1 or 2, got {}"}, n))
    rc.multitap_port = (uint32_t)n, rc.has_multitap_port = true;
  if (read_bool(c, "multitap_analog", rc.multitap_analog)) rc.has_multitap_analog = true;
  read_bool(c, "legacy_pad_config", rc.legacy_pad_config);
  if (read_int(c, {"anti_deadzone", 0, 32767, "[controller] anti_deadzone out of range (0..32767): {}"}, n))
    rc.anti_deadzone = (uint32_t)n, rc.has_anti_deadzone = true;
}

}  // namespace

// A root with none of these tables yields the plain defaults. project_root is used only to resolve
// memcard_dir. An exception from a reader discards rc, so a partly filled configuration never
// reaches the caller.
RuntimeConfig parse_runtime_block(const TomlValue& root, const fs::path& project_root) {
  RuntimeConfig rc;
  read_localization(root, rc);
  read_runtime(root, project_root, rc);
  read_timing(root, rc);
  read_video(root, rc);
  read_audio(root, rc);
  read_controller(root, rc);
  return rc;
}

}  // namespace TarvelV4

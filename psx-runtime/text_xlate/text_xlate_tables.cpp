// Translation tables: the language choice, the loader of the TOML table
// files in the translations folder (read in byte order of their names, so
// the winner among equal sources is the same everywhere), the hex and
// UTF-8 to full-width Shift-JIS conversions and the source hash.
#include <toml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/file.h"
#include "psx-runtime/config/toml_guard.h"
#include "psx-runtime/text_xlate/text_xlate.h"
#include "psx-runtime/text_xlate/text_xlate_internal.h"

namespace fs = std::filesystem;

namespace text_xlate {

namespace {

// The one instance behind state(). Functions whose names end in _locked expect the caller to hold
// its mutex, as they do not take it themselves.
State s_state;

// Larger table files are not read (a translator's file is far smaller).
constexpr uint64_t kMaxTableBytes = 64ull << 20;

// For these languages no translation is applied: load_tables_locked still reads the text entries,
// but leaves out the patches and keeps apply_armed off.
bool is_passthrough(const std::string& lang) { return lang.empty() || lang == "jp" || lang == "off"; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keys of a table element: a value of the wrong type reads as the default.
std::string text_key(const toml::value& t, const std::string& key, const std::string& fallback) {
  // The fallback stands in only for a missing key. A key that holds another type gives the empty
  // text, so term = 1 reaches term_mode as "" and ends as kTermNul.
  if (!t.contains(key)) return fallback;
  const toml::value& v = t.at(key);
  return v.is_string() ? v.as_string().str : std::string();
}
int64_t int_key(const toml::value& t, const char* key, int64_t fallback) {
  // Unlike text_key, this returns the fallback for a wrong type as well as for a missing key.
  if (!t.contains(key)) return fallback;
  const toml::value& v = t.at(key);
  return v.is_integer() ? v.as_integer() : fallback;
}

// The element's text for the language: its own key (a wrong type gives the
// empty text), else "en", else nothing. suffix is "_hex" for pixel lists.
std::string translation(const toml::value& t, const std::string& lang, const char* suffix) {
  // The language's own key wins by being present, even if its text is empty. For "de" and "_hex"
  // the order is "de_hex", then "en_hex"; an empty "de_hex" does not fall back to English, and the
  // readers then drop the element.
  const std::string own = lang + suffix;
  if (t.contains(own)) return text_key(t, own, "");
  const std::string en = std::string("en") + suffix;
  if (t.contains(en)) return text_key(t, en, "");
  return {};
}

// The match is exact: only these two spellings of ffff count, and anything else, "NONE" included,
// means a NUL terminator.
int32_t term_mode(const std::string& text) {
  if (text == "ffff" || text == "FFFF") return kTermFfff;
  if (text == "none") return kTermNone;
  return kTermNul;
}

// The array of tables under key, or null when the root has none.
const toml::array* table_array(const toml::value& root, const char* key) {
  // The pointer leads into root, so it must not be used after root is gone.
  if (!root.contains(key)) return nullptr;
  const toml::value& v = root.at(key);
  return v.is_array() ? &v.as_array() : nullptr;
}

struct LoadCounts {
  size_t entries = 0, glyph_labels = 0, vram_patches = 0, files = 0;
};

void read_entries(State& s, const toml::value& root, LoadCounts& n) {
  const toml::array* list = table_array(root, "entry");
  if (!list) return;
  for (const toml::value& e : *list) {
    if (!e.contains("src_hex")) continue;
    const std::vector<uint8_t> src = hex_to_bytes(text_key(e, "src_hex", ""));
    // Malformed hex also arrives here as an empty list, so a typing error costs the one entry and
    // not the file.
    if (src.empty()) continue;
    std::string text = translation(e, s.lang, "");
    if (text.empty()) continue;
    const int32_t term = term_mode(text_key(e, "term", "nul"));
    const uint32_t ram_addr = (uint32_t)int_key(e, "ram_addr", 0);
    // An entry with an address is both patched in place and kept in the lookup table. This line
    // has to copy the text before the next one moves it away.
    if (ram_addr != 0) s.msg_inplace.push_back(MsgInplace{ram_addr, src, text, term, false});
    // Assignment lets the last of several equal sources win, which is why the files are read in a
    // fixed order. entries counts the duplicates too, so it can be larger than the table.
    s.table[source_hash(src.data(), src.size())] = TableEntry{std::move(text), term};
    n.entries++;
  }
}

void read_glyph_labels(State& s, const toml::value& root, LoadCounts& n) {
  const toml::array* list = table_array(root, "glyph_label");
  if (!list) return;
  for (const toml::value& e : *list) {
    const uint32_t addr = (uint32_t)int_key(e, "addr", 0);
    std::vector<uint8_t> src = hex_to_bytes(text_key(e, "src_hex", ""));
    std::string text = translation(e, s.lang, "");
    // Without a width the field is as long as the source. A translation longer than its source
    // needs a width: 8 source bytes with width 12 make room for six characters. A width below the
    // source is refused, because the source must fit in the field to be compared.
    const uint32_t width = (uint32_t)int_key(e, "width", (int64_t)src.size());
    if (addr == 0 || src.empty() || text.empty() || width == 0 || width < src.size()) continue;
    s.glyph_labels.push_back(GlyphLabel{addr, width, std::move(src), std::move(text), false});
    n.glyph_labels++;
  }
}

void read_vram_patches(State& s, const toml::value& root, LoadCounts& n) {
  const toml::array* list = table_array(root, "vram_patch");
  if (!list) return;
  for (const toml::value& e : *list) {
    // A missing coordinate becomes -1 and not 0, since 0 is a valid position; the range test below
    // then drops the patch.
    const int32_t x = (int32_t)(uint32_t)int_key(e, "x", -1), y = (int32_t)(uint32_t)int_key(e, "y", -1);
    const int32_t w = (int32_t)(uint32_t)int_key(e, "w", 0), h = (int32_t)(uint32_t)int_key(e, "h", 0);
    std::vector<uint16_t> src = hex_to_halfwords(text_key(e, "src_hex", ""));
    std::vector<uint16_t> dst = hex_to_halfwords(translation(e, s.lang, "_hex"));
    // VRAM is 1024 by 512 halfwords. A patch at x = 1000 with w = 32 would end at 1032 and is
    // skipped; the sums are 64-bit so they cannot overflow before the test.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || (int64_t)x + w > 1024 || (int64_t)y + h > 512) continue;
    const size_t pixels = (size_t)w * (size_t)h;
    // vram_patches_apply_locked indexes both lists by r * w + c without a check of its own, so
    // both must hold exactly w * h pixels.
    if (src.size() != pixels || dst.size() != pixels) continue;
    s.vram_patches.push_back(VramPatch{x, y, w, h, std::move(src), std::move(dst), 0});
    n.vram_patches++;
  }
}

void read_msg_seps(State& s, const toml::value& root) {
  const toml::array* list = table_array(root, "msg_sep");
  if (!list) return;
  for (const toml::value& e : *list) {
    const uint32_t addr = (uint32_t)int_key(e, "addr", 0);
    if (addr != 0) s.msg_seps.push_back(NulSep{addr, false});
  }
}

// The table files: regular files (links by their target) directly in the
// folder whose names end in ".toml", in byte order of their names. A listing
// that cannot start yields none; one that fails while it advances raises.
std::vector<fs::path> table_files(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) return files;
  for (const fs::directory_iterator end; it != end;) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // The length test keeps size() - 5 from wrapping on short names. The comparison is
    // case-sensitive, so "A.TOML" is not read.
    if (name.size() >= 5 && std::string_view(name).substr(name.size() - 5) == ".toml") files.push_back(p);
    it.increment(ec);
    if (ec) throw fs::filesystem_error("cannot list the translations folder", fs::path(dir), ec);
  }
  // Directory iteration has no defined order, so without the sort the winner among duplicates
  // could change from one machine to the next.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

// One table file parsed, or false when it cannot be read or is no TOML
// (FIFOs and devices are refused without blocking).
bool parse_table_file(const fs::path& path, toml::value& out) {
  std::string text;
  if (plat_file_read_string(path.string(), kMaxTableBytes, text) != PLAT_FILE_OK) return false;
  // Encoding and nesting depth are checked on the raw text, before the parser sees it. A file
  // refused here or by the parser is skipped and the others still load.
  if (!TarvelV4::toml_text_is_utf8(text) || TarvelV4::toml_nesting_depth(text) > TarvelV4::kMaxTomlNesting)
    return false;
  std::istringstream stream(text);
  try {
    out = toml::parse(stream, path.filename().string());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

State& state() { return s_state; }

uint64_t source_hash(const uint8_t* bytes, size_t n) {
  uint64_t h = kHashBasis;
  // FNV-1a: xor first, then multiply, modulo 2^64. Captured strings are matched to table entries
  // by this value alone, so a change here must also reach whatever fills the keys of inv.
  for (size_t i = 0; i < n; i++) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

std::vector<uint8_t> hex_to_bytes(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // Digits are taken in pairs with no separators: "8140" gives 81 40, while "81 40" gives an empty
  // list because of the space. A single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back((uint8_t)(hi << 4 | lo));
  }
  return out;
}

std::vector<uint16_t> hex_to_halfwords(const std::string& text) {
  const std::vector<uint8_t> bytes = hex_to_bytes(text);
  if (bytes.empty() || bytes.size() % 2 != 0) return {};
  std::vector<uint16_t> out(bytes.size() / 2);
  // The low byte comes first in the text, so "1F7C" becomes the pixel 0x7C1F.
  for (size_t i = 0; i < out.size(); i++) out[i] = (uint16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return out;
}

uint16_t fw_sjis_for_ascii(uint32_t cp) {
  // Capitals and digits share one offset: 'A' (0x41) gives 0x8260 and '0' (0x30) gives 0x824F.
  // Small letters sit one further on, so 'a' (0x61) gives 0x8281.
  if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) return (uint16_t)(cp + 0x821F);
  if (cp >= 'a' && cp <= 'z') return (uint16_t)(cp + 0x8220);
  static const struct {
    uint8_t ascii;
    uint16_t code;
  } kPunctuation[] = {
      {0x21, 0x8149}, {0x22, 0x8168}, {0x24, 0x8190}, {0x25, 0x8193}, {0x26, 0x8195}, {0x27, 0x8166},
      {0x28, 0x8169}, {0x29, 0x816A}, {0x2A, 0x8196}, {0x2B, 0x817B}, {0x2C, 0x8143}, {0x2D, 0x817C},
      {0x2E, 0x8144}, {0x2F, 0x815E}, {0x3A, 0x8146}, {0x3B, 0x8147}, {0x3C, 0x8183}, {0x3D, 0x8181},
      {0x3E, 0x8184}, {0x3F, 0x8148}, {0x40, 0x8197}, {0x5B, 0x816D}, {0x5D, 0x816E}, {0x5F, 0x8151},
  };
  for (const auto& p : kPunctuation)
    if (p.ascii == cp) return p.code;
  // Characters without an entry, such as '#', become the full-width space, so each input still
  // yields one two-byte code.
  return 0x8140;
}

uint32_t utf8_next(const std::string& text, size_t* at) {
  // *at must be below the text's size on entry. Each path moves it on by at least one byte, which
  // is what ends the callers' loops.
  const size_t i = *at, left = text.size() - i;
  const uint8_t b0 = (uint8_t)text[i];
  if (b0 < 0x80) {
    *at = i + 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && left >= 2) {
    *at = i + 2;
    return (uint32_t)(b0 & 0x1F) << 6 | ((uint8_t)text[i + 1] & 0x3F);
  }
  if ((b0 & 0xF0) == 0xE0 && left >= 3) {
    *at = i + 3;
    // The mask keeps the lead byte's low four bits: E3 80 80 gives 0xE3000 & 0xFFFF = 0x3000, the
    // ideographic space.
    return ((uint32_t)b0 << 12 & 0xFFFF) | (uint32_t)((uint8_t)text[i + 1] & 0x3F) << 6 |
           ((uint8_t)text[i + 2] & 0x3F);
  }
  *at = i + 1;
  // A stray continuation byte or a sequence cut off by the end of the text counts as one space per
  // byte. Four-byte sequences are not decoded and come out as four spaces.
  return 0x20;
}

uint32_t normalise_code_point(uint32_t cp) {
  // Full-width forms are brought back to ASCII before the limit is applied, or they would all turn
  // into spaces: 0xFF21 - 0xFEE0 = 0x41, 'A'. What is still at 0x7F or above, such as 0xE9,
  // becomes a space; control characters pass through.
  if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
  if (cp == 0x3000) cp = 0x20;
  return cp >= 0x7F ? 0x20 : cp;
}

std::vector<uint8_t> sj_transcode(const std::string& text, bool le) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2);
  for (size_t at = 0; at < text.size();) {
    const uint32_t cp = utf8_next(text, &at);
    // These three stay single bytes in the output, unlike in msg_inplace_patch_locked, which
    // writes two-byte codes for them.
    if (cp == 0x0A || cp == 0x0D || cp == 0x0C) {
      out.push_back((uint8_t)cp);
      continue;
    }
    const uint16_t code = fw_sjis_for_ascii(normalise_code_point(cp));
    const uint8_t hi = (uint8_t)(code >> 8), lo = (uint8_t)code;
    // le puts the low byte first: 'A', 0x8260, is written as 60 82 with it and as 82 60 without.
    out.push_back(le ? lo : hi);
    out.push_back(le ? hi : lo);
  }
  return out;
}

void load_tables_locked() {
  State& s = s_state;
  s.table.clear();
  s.glyph_labels.clear();
  s.vram_patches.clear();
  s.msg_inplace.clear();
  s.msg_seps.clear();
  s.glyph_pending = s.msg_inplace_pending = s.msg_sep_pending = 0;
  s.vram_patch_n.store(0);
  // The captures outlive a reload; only their translated marks are cleared here and set again from
  // the new table at the end.
  for (auto& kv : s.inv) kv.second.xl = false;

  std::error_code ec;
  // With the error code, a failing check counts as a missing folder and does not raise.
  // Translation is then off, with the lists already emptied.
  if (s.dir.empty() || !fs::exists(fs::path(s.dir), ec)) {
    s.apply_armed.store(false);
    return;
  }
  const bool passthrough = is_passthrough(s.lang);
  LoadCounts n;
  for (const fs::path& path : table_files(s.dir)) {
    toml::value root;
    if (!parse_table_file(path, root)) continue;
    read_entries(s, root, n);
    // The entries are read for a passthrough language too, so that captures can still be marked as
    // translated, but nothing that would rewrite RAM or VRAM is loaded.
    if (!passthrough) {
      read_glyph_labels(s, root, n);
      read_vram_patches(s, root, n);
      read_msg_seps(s, root);
    }
    n.files++;
  }
  // Everything counts as pending until the first RAM pass makes its own count.
  s.glyph_pending = (int32_t)s.glyph_labels.size();
  s.msg_inplace_pending = (int32_t)s.msg_inplace.size();
  s.msg_sep_pending = (int32_t)s.msg_seps.size();
  s.vram_patch_n.store((int32_t)s.vram_patches.size());
  const bool any = !s.table.empty() || !s.glyph_labels.empty() || !s.vram_patches.empty() ||
                   !s.msg_inplace.empty() || !s.msg_seps.empty();
  // Arming comes after the lists are filled, and needs both a real target language and at least
  // one thing to apply.
  s.apply_armed.store(!passthrough && any);
  for (auto& kv : s.inv) kv.second.xl = s.table.count(kv.first) != 0;
  std::fprintf(stderr,
               "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) "
               "in %s (lang=%s apply=%s)\n",
               n.entries, n.glyph_labels, n.vram_patches, s.msg_inplace.size(), n.files, s.dir.c_str(),
               s.lang.c_str(), s.apply_armed.load() ? "on" : "off");
}

// After the launcher nothing above would catch a table error: the game goes
// on untranslated.
void reload_tables_locked() {
  try {
    load_tables_locked();
  } catch (const std::exception& e) {
    // An exception may leave the lists partly filled, so translation is switched off until a later
    // load succeeds.
    s_state.apply_armed.store(false);
    // One line: toml11's report goes on with the file and its marked line.
    std::string what = e.what();
    // When there is no line break, find returns npos and substr keeps the whole message.
    what = what.substr(0, what.find('\n'));
    if (what.rfind("[error] ", 0) == 0) what.erase(0, 8);
    std::fprintf(stderr, "[xlate] cannot load the tables for lang=%s, translation off: %s\n", s_state.lang.c_str(),
                 what.c_str());
  }
}

}  // namespace text_xlate

using text_xlate::State;

extern "C" void text_xlate_init(const char* root, const char* language) {
  State& s = text_xlate::state();
  const char* env = std::getenv("PSX_LANG");
  // A non-empty PSX_LANG overrides the argument; if neither is given, the language stays as it
  // was.
  if (env && *env)
    s.lang = env;
  else if (language && *language)
    s.lang = language;
  if (root && *root) s.dir = (fs::path(root) / "translations").string();
  const char* capture = std::getenv("PSX_XLATE_CAPTURE");
  // Only the first character counts: '0' turns capture off and '1' turns it on. Any other value
  // leaves the setting alone.
  if (capture && capture[0] == '0') s.capture_on.exchange(false);
  if (capture && capture[0] == '1') s.capture_on.exchange(true);
  std::lock_guard<std::mutex> lock(s.mtx);
  // Called directly and not through reload_tables_locked, so a listing error reaches the caller
  // here.
  text_xlate::load_tables_locked();
}

extern "C" void text_xlate_set_language(const char* language) {
  State& s = text_xlate::state();
  const char* env = std::getenv("PSX_LANG");
  // While PSX_LANG is set the argument has no effect, and a null argument means the empty,
  // untranslated language.
  const std::string lang = env && *env ? env : language ? language : "";
  std::lock_guard<std::mutex> lock(s.mtx);
  // An unchanged language must not reload, since that would rebuild the patch lists and lose which
  // patches are done.
  if (lang == s.lang) return;
  s.lang = lang;
  text_xlate::reload_tables_locked();
}

extern "C" void text_xlate_reset(void) {
  State& s = text_xlate::state();
  std::lock_guard<std::mutex> lock(s.mtx);
  s.table.clear();
  s.msg_inplace.clear();
  s.glyph_labels.clear();
  s.vram_patches.clear();
  s.msg_seps.clear();
  // Unlike a reload, a reset drops the captures too. With the folder cleared as well, a load finds
  // no tables until text_xlate_init supplies a root again.
  s.inv.clear();
  s.lang = "en";
  s.dir.clear();
  s.glyph_pending = s.msg_inplace_pending = s.msg_sep_pending = 0;
  s.vram_patch_n.store(0);
  s.capture_on.store(false);
  s.apply_armed.store(false);
  s.calls.store(0);
  s.hits.store(0);
  s.scratch_pos.store(0);
  for (uint32_t& e : s.scratch_ring) e = 0;
  s.allow_nul.store(-1);
  s.little_endian.store(-1);
}

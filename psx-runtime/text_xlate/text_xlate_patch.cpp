// In-place text and glyph patches: glyph labels, fixed messages and message
// separators in RAM are rewritten once their source bytes are there (run
// from the dispatch hook every 512th call); VRAM glyph rectangles are
// replaced after every upload that brings their source pixels back; and
// the module's state as JSON for the debug server.
//
//   [SECTION] RAM writes   [SECTION] RAM passes   [SECTION] VRAM patches
//   [SECTION] Diagnostics
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "psx-runtime/core/interp.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/text_xlate/text_xlate.h"
#include "psx-runtime/text_xlate/text_xlate_internal.h"

namespace text_xlate {

// ---- [SECTION] RAM writes ------------------------------------------------------

void ram_write_blessed(uint8_t* ram, uint32_t a, const uint8_t* bytes, size_t n, size_t len_blessed) {
  // The mask folds each byte's address on its own into the 2 MiB of RAM, so 0x80012345 lands at
  // ram[0x12345] and a run that passes the end goes on at the start.
  for (size_t i = 0; i < n; i++) ram[(a + i) & 0x1FFFFFu] = bytes[i];
  // The code tracking takes these bytes as the reference contents: one call
  // per stretch that is contiguous in the host's copy of RAM.
  size_t done = 0;
  // len_blessed is independent of n and may be longer; bytes past the written ones are then
  // blessed as they stand in RAM. With a = 0x801FFFFE and 6 bytes, room is 2, so the first call
  // covers 2 bytes at 0x1FFFFE. The second covers 4 at address 0x200000, whose host pointer is ram
  // + 0: the tracker's address keeps 23 bits while the pointer keeps 21.
  while (done < len_blessed) {
    const uint32_t at = (uint32_t)(a + done);
    const size_t room = 0x200000u - (at & 0x1FFFFFu);
    const size_t piece = len_blessed - done < room ? len_blessed - done : room;
    dirty_ram_text_bless(at & 0x7FFFFFu, ram + (at & 0x1FFFFFu), (uint32_t)piece);
    done += piece;
  }
}

// An empty list equals everything, so callers need a non-empty source before a match may lead to a
// write.
bool ram_equals(const uint8_t* ram, uint32_t a, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); i++)
    if (ram_byte(ram, (uint32_t)(a + i)) != bytes[i]) return false;
  return true;
}

namespace {

// Codes are stored low byte first: 0x8140 becomes 40 81, the same pair msg_seps_patch_locked looks
// for.
void push_code(std::vector<uint8_t>& out, uint16_t code) {
  out.push_back((uint8_t)code);
  out.push_back((uint8_t)(code >> 8));
}

}  // namespace

// ---- [SECTION] RAM passes ------------------------------------------------------

void glyph_labels_patch_locked(uint8_t* ram) {
  State& s = state();
  // Recounted from zero on each pass: a label whose source is not there yet is counted and tried
  // again on the next one, while patched labels drop out.
  int32_t pending = 0;
  for (GlyphLabel& l : s.glyph_labels) {
    if (l.patched || l.text.empty() || l.width == 0) continue;
    // Both ends of the field must lie in RAM, and the source must fit inside it. The width is
    // known to be non-zero here, so width - 1 cannot wrap.
    if (!in_ram(l.addr) || !in_ram(l.addr + l.width - 1) || l.src.size() > l.width || !ram_equals(ram, l.addr, l.src)) {
      pending++;
      continue;
    }
    // Characters take two bytes, so an odd width is rounded down: 7 gives room for 6 bytes, or
    // three characters, and the last byte of the field is left alone. Longer text is cut at a
    // whole character and shorter text is padded with 0x8140 spaces, which cover what is left of
    // the old label.
    const size_t room = l.width & ~1u;
    std::vector<uint8_t> out;
    for (size_t at = 0; at < l.text.size();) {
      if (out.size() + 2 > room) break;
      // Control characters are not told apart here: each is a space.
      push_code(out, fw_sjis_for_ascii(normalise_code_point(utf8_next(l.text, &at))));
    }
    while (out.size() + 2 <= room) push_code(out, 0x8140);
    // A width of 1 gives a room of 0 and no output; such a label stays pending.
    if (out.empty() || out.size() > l.width) {
      pending++;
      continue;
    }
    ram_write_blessed(ram, l.addr, out.data(), out.size(), out.size());
    l.patched = true;
  }
  s.glyph_pending = pending;
}

void msg_inplace_patch_locked(uint8_t* ram) {
  State& s = state();
  int32_t pending = 0;
  for (MsgInplace& m : s.msg_inplace) {
    if (m.patched || m.text.empty() || m.src.empty()) continue;
    // The source is known to be non-empty here, so the - 1 cannot step below the address.
    const uint32_t last = m.addr + (uint32_t)m.src.size() - 1;
    if (!in_ram(m.addr) || !in_ram(last) || !ram_equals(ram, m.addr, m.src)) {
      pending++;
      continue;
    }
    // The text is encoded in full first, then shortened two bytes at a time until it is no longer
    // than the source, so a cut never splits a code.
    std::vector<uint8_t> out;
    for (size_t at = 0; at < m.text.size();) {
      const uint32_t cp = utf8_next(m.text, &at);
      // The three control characters have to be picked out before the conversion, because
      // fw_sjis_for_ascii has no code for them and would return the space 0x8140.
      push_code(out, cp == 0x0A   ? 0xFFFE
                     : cp == 0x0D ? 0xFC10
                     : cp == 0x0C ? 0xFC30
                                  : fw_sjis_for_ascii(normalise_code_point(cp)));
    }
    while (out.size() > m.src.size()) out.resize(out.size() - 2);
    if (out.empty()) {  // a 1-byte source has no room for a character
      m.patched = true;
      continue;
    }
    // Padding fills the source's length with spaces so that the terminator comes at its end.
    // Without a terminator the text keeps its own length, and the source bytes behind it stay in
    // RAM.
    if (m.term != kTermNone)
      while (out.size() + 2 <= m.src.size()) push_code(out, 0x8140);
    // The terminator goes right behind the text. An 8-byte source gives 8 bytes of text and a
    // terminator at addr + 8, outside the source; a 7-byte source gives 6 bytes and a terminator
    // at addr + 6, over its last byte.
    const uint32_t end = m.addr + (uint32_t)out.size();
    std::vector<uint8_t> written = out;
    if (m.term == kTermNul && in_ram(end)) written.push_back(0x00);
    if (m.term == kTermFfff && in_ram(end + 1)) written.insert(written.end(), {0xFF, 0xFF});
    // The blessed length is two bytes more than the text whatever the terminator. After a single
    // 0x00, or with none, the range therefore takes in bytes this call did not write, with their
    // present contents.
    ram_write_blessed(ram, m.addr, written.data(), written.size(), out.size() + 2);
    m.patched = true;
  }
  s.msg_inplace_pending = pending;
}

void msg_seps_patch_locked(uint8_t* ram) {
  State& s = state();
  int32_t pending = 0;
  static const uint8_t kSeparator[2] = {0xFF, 0xFF};
  for (NulSep& n : s.msg_seps) {
    if (n.done) continue;
    // The pair sought is 40 81, a 0x8140 space with its low byte first. The second byte has its
    // own range test, so a separator at 0x807FFFFF is refused: the next address, 0x80800000, has
    // bit 23 set.
    if (!in_ram(n.addr) || ((n.addr + 1) & 0x800000u) != 0 || ram_byte(ram, n.addr) != 0x40 ||
        ram_byte(ram, n.addr + 1) != 0x81) {
      pending++;
      continue;
    }
    ram_write_blessed(ram, n.addr, kSeparator, 2, 2);
    n.done = true;
  }
  s.msg_sep_pending = pending;
}

// ---- [SECTION] VRAM patches ----------------------------------------------------

int32_t vram_patches_apply_locked(int32_t x, int32_t y, int32_t w, int32_t h, bool force) {
  int32_t count = 0;
  for (VramPatch& p : state().vram_patches) {
    // Only patches lying wholly inside the uploaded rectangle are looked at. An upload at x = 320
    // with w = 64 ends at 384, so a patch at x = 380 with w = 8 ends at 388 and is passed over.
    // The sums are 64-bit so that large arguments cannot overflow; force skips the test
    // altogether.
    if (!force && (p.x < x || p.y < y || (int64_t)p.x + p.w > (int64_t)x + w || (int64_t)p.y + p.h > (int64_t)y + h))
      continue;
    bool same = true;
    // The whole rectangle is compared before a pixel is written, so a partial match changes
    // nothing. No done flag is needed: once dst is in place and differs from src, the comparison
    // fails until an upload brings the source pixels back, and applied counts each such
    // replacement.
    for (int32_t r = 0; r < p.h && same; r++)
      for (int32_t c = 0; c < p.w; c++)
        if (gr_vram_read(p.x + c, p.y + r) != p.src[(size_t)r * p.w + c]) {
          same = false;
          break;
        }
    if (!same) continue;
    for (int32_t r = 0; r < p.h; r++)
      for (int32_t c = 0; c < p.w; c++) gr_vram_write(p.x + c, p.y + r, p.dst[(size_t)r * p.w + c]);
    p.applied++;
    count++;
  }
  return count;
}

// ---- [SECTION] Diagnostics -------------------------------------------------------

namespace {

// Text into a fixed buffer: what fits is written and kept terminated, the
// full length is counted.
struct JsonOut {
  char* buf;
  size_t cap;
  size_t written = 0;
  size_t total = 0;

  void put(const char* text, size_t n) {
    total += n;
    // One byte is kept for the terminator. With cap 8, 5 bytes written and 4 more to put, room is
    // 2: two bytes are copied, written becomes 7 and total still grows by 4. From then on only
    // total moves.
    if (written + 1 >= cap) return;
    const size_t room = cap - 1 - written;
    const size_t take = n < room ? n : room;
    std::memcpy(buf + written, text, take);
    written += take;
    buf[written] = 0;
  }
  void put(const std::string& text) { put(text.data(), text.size()); }
  void putf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char tmp[512];
    va_list args, again;
    va_start(args, fmt);
    // The first vsnprintf uses up args, so a result that does not fit in tmp is formatted a second
    // time from this copy.
    va_copy(again, args);
    const int n = std::vsnprintf(tmp, sizeof tmp, fmt, args);
    if (n > 0 && (size_t)n < sizeof tmp) {
      put(tmp, (size_t)n);
    } else if (n > 0) {
      std::string long_text((size_t)n + 1, '\0');
      std::vsnprintf(long_text.data(), long_text.size(), fmt, again);
      put(long_text.data(), (size_t)n);
    }
    va_end(again);
    va_end(args);
  }
  // A JSON string with its quotes.
  void put_string(const std::string& text) {
    std::string q = "\"";
    // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the c <
    // 0x20 test and be escaped. They are copied unchanged instead.
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        q += '\\';
        q += (char)c;
      } else if (c < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        q += esc;
      } else {
        q += (char)c;
      }
    }
    q += '"';
    put(q);
  }
  // cap is tested first because cap - reserve would wrap for a small buffer. The list writers ask
  // before each element, so a full list ends between elements and can still be closed.
  bool room_left(size_t reserve) const { return cap >= reserve && total <= cap - reserve; }
};

const char* flag(bool b) { return b ? "true" : "false"; }

void write_stats(State& s, JsonOut& out) {
  size_t glyph_patched = 0, msg_patched = 0;
  uint64_t vram_applied = 0;
  for (const GlyphLabel& l : s.glyph_labels) glyph_patched += l.patched;
  for (const MsgInplace& m : s.msg_inplace) msg_patched += m.patched;
  for (const VramPatch& p : s.vram_patches) vram_applied += p.applied;
  out.put("{\"lang\":");
  out.put_string(s.lang);
  out.putf(",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%llu,"
           "\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,\"vram_patches\":%zu,"
           "\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
           flag(s.apply_armed.load()), flag(s.capture_on.load()), s.table.size(), s.inv.size(),
           (unsigned long long)s.calls.load(), (unsigned long long)s.hits.load(), s.glyph_labels.size(),
           glyph_patched, s.glyph_pending, s.vram_patches.size(), (unsigned long long)vram_applied,
           s.msg_inplace.size(), msg_patched, s.msg_inplace_pending);
}

void write_vpatch(State& s, JsonOut& out) {
  // This request also acts: while translation is armed, each patch whose source pixels are in VRAM
  // is applied now, wherever it lies, and the reply gives the number replaced.
  const int32_t now = s.apply_armed.load() ? vram_patches_apply_locked(0, 0, 0, 0, true) : 0;
  out.putf("{\"applied_now\":%d,\"patches\":[", now);
  bool first = true;
  for (const VramPatch& p : s.vram_patches) {
    if (!out.room_left(160)) break;
    if (!first) out.put(",", 1);
    first = false;
    out.putf("{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", p.x, p.y, p.w, p.h,
             (unsigned long long)p.applied);
  }
  out.put("]}", 2);
}

void write_glyphs(State& s, JsonOut& out) {
  out.put("[", 1);
  bool first = true;
  for (const GlyphLabel& l : s.glyph_labels) {
    if (!out.room_left(256)) break;
    if (!first) out.put(",", 1);
    first = false;
    out.putf("{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":", l.addr, l.width, flag(l.patched));
    out.put_string(l.text);
    out.put("}", 1);
  }
  out.put("]", 1);
}

void write_captures(State& s, JsonOut& out, bool todo_only) {
  out.put("[", 1);
  bool first = true;
  for (const auto& kv : s.inv) {
    const CapturedString& c = kv.second;
    if (todo_only && c.xl) continue;
    if (!out.room_left(512)) break;
    if (!first) out.put(",", 1);
    first = false;
    out.putf("{\"hash\":\"%016" PRIx64 "\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,"
             "\"count\":%llu,\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
             kv.first, c.addr, c.pc, c.ra, (unsigned)c.len, (unsigned long long)c.count,
             c.term == kTermFfff ? "ffff" : "nul", flag(c.xl));
    // The hex can end before stored_len when the buffer is nearly full, which leaves space for the
    // closing characters.
    for (uint8_t i = 0; i < c.stored_len && out.total + 4 < out.cap; i++) out.putf("%02x", c.bytes[i]);
    out.put("\"}", 2);
  }
  out.put("]", 1);
}

}  // namespace
}  // namespace text_xlate

extern "C" void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h) {
  text_xlate::State& s = text_xlate::state();
  // Both atomics are read without the lock so that uploads cost next to nothing when there is no
  // work. The patch list itself is touched only under the mutex.
  if (s.vram_patch_n.load(std::memory_order_relaxed) <= 0 || !s.apply_armed.load(std::memory_order_relaxed))
    return;
  std::lock_guard<std::mutex> lock(s.mtx);
  text_xlate::vram_patches_apply_locked(x, y, w, h, false);
}

extern "C" int32_t text_xlate_debug_json(const char* request, char* out, int32_t capacity) {
  using namespace text_xlate;
  if (out == nullptr || capacity < 1) return 0;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  out[0] = 0;
  JsonOut json{out, (size_t)capacity};
  const std::string req = request ? request : "stats";
  if (req == "stats") {
    write_stats(s, json);
  } else if (req == "reload") {
    reload_tables_locked();
    json.putf("{\"reloaded\":true,\"entries\":%zu}", s.table.size());
  } else if (req == "vpatch") {
    write_vpatch(s, json);
  } else if (req == "glyph") {
    write_glyphs(s, json);
  } else {
    write_captures(s, json, req == "todo");
  }
  // The full length is returned even when the text was cut, so a result of capacity or more means
  // truncation. A list that stopped early through room_left does not show up this way, as its
  // missing elements were never counted.
  return (int32_t)json.total;
}

// String redirection at dispatch: on every dispatch the argument registers
// a0-a3 are scanned for Shift-JIS strings in RAM; a string is recorded in
// the capture table (when capture is on) and, when the string table has its
// hash, a translated copy is written below sp and the register pointed at
// it. Every 512th call also runs the in-place patch passes.
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/text_xlate/text_xlate.h"
#include "psx-runtime/text_xlate/text_xlate_internal.h"

namespace text_xlate {
namespace {

// Shift-JIS byte classes.
bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool is_printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }
bool is_katakana(uint8_t b) { return b >= 0xA1 && b <= 0xDF; }
bool is_common_lead(uint8_t b) { return (b >= 0x81 && b <= 0x83) || (b >= 0x88 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA); }
constexpr uint32_t kBit23 = 0x800000;

bool env_switch(std::atomic<int>& cached, const char* name) {
  int v = cached.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* e = std::getenv(name);
    v = e && e[0] == '1' ? 1 : 0;
    cached.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

struct Scanned {
  uint8_t bytes[kMaxCopy];
  uint32_t len = 0;
  int32_t kind = kTermNul;
};

// The string at a, or false when a0-a3's value a points at none.
bool scan(const State& s, const uint8_t* ram, uint32_t a, Scanned& out) {
  if (!in_ram(a)) return false;
  const uint8_t first = ram_byte(ram, a);
  if (!is_printable(first) && !is_katakana(first) && !is_lead(first)) return false;
  for (uint32_t e : s.scratch_ring)
    if (e != 0 && a - e < kCopyRoom && a >= e) return false;  // one of our own copies
  uint32_t i = 0, dbcs = 0, visible = 0;
  for (;;) {
    const uint32_t p = a + i;
    if (p & kBit23) break;
    const uint8_t b = ram_byte(ram, p);
    if (b == 0xFF && !((p + 1) & kBit23) && ram_byte(ram, p + 1) == 0xFF) {
      out.kind = kTermFfff;
      break;
    }
    if (b == 0x00) break;
    const uint8_t next = ((p + 1) & kBit23) ? 0 : ram_byte(ram, p + 1);
    if (is_lead(b) && is_trail(next)) {
      if (i + 2 > kMaxCopy - 1) return false;  // the terminator would start past 511
      out.bytes[i] = b;
      out.bytes[i + 1] = next;
      i += 2;
      dbcs++;
      visible++;
    } else {
      if (i + 1 > kMaxCopy - 1) return false;
      out.bytes[i++] = b;
      if (is_printable(b) || is_katakana(b)) visible++;
    }
  }
  out.len = i;
  return dbcs >= 2 || visible >= 3;
}

// Whether the bytes read like Japanese text (the capture filter).
bool looks_japanese(const uint8_t* b, uint32_t len) {
  uint32_t dbcs = 0, common = 0, common_bytes = 0, kana = 0;
  for (uint32_t i = 0; i + 1 < len;) {
    if (is_lead(b[i]) && is_trail(b[i + 1])) {
      dbcs++;
      if (is_common_lead(b[i])) {
        common++;
        common_bytes += 2;
      }
      if (b[i] == 0x83 || (b[i] == 0x82 && b[i + 1] >= 0x4F)) kana++;
      i += 2;
    } else {
      i++;
    }
  }
  return kana >= 2 && dbcs >= 1 && 5 * common >= 4 * dbcs && 2 * common_bytes >= len;
}

void capture(State& s, const uint8_t* ram, uint32_t a, const Scanned& str, uint64_t hash, uint32_t pc, uint32_t ra) {
  if (in_ram(a - 1)) {
    const uint8_t before = ram_byte(ram, a - 1);
    const bool ffff = before == 0xFF && in_ram(a - 2) && ram_byte(ram, a - 2) == 0xFF;
    if (before != 0x00 && !ffff) return;  // a points into the middle of a string
  }
  if (str.len < 4 || !looks_japanese(str.bytes, str.len)) return;
  std::lock_guard<std::mutex> lock(s.mtx);
  auto it = s.inv.find(hash);
  if (it != s.inv.end()) {
    it->second.count++;
    it->second.addr = a;
    it->second.pc = pc;
    it->second.ra = ra;
    return;
  }
  if (s.inv.size() >= kCaptureLimit) return;
  CapturedString c;
  c.stored_len = (uint8_t)(str.len < kCaptureBytes ? str.len : kCaptureBytes);
  std::memcpy(c.bytes, str.bytes, c.stored_len);
  c.len = (uint16_t)str.len;
  c.addr = a;
  c.pc = pc;
  c.ra = ra;
  c.frame = parity_host_frame();
  c.count = 1;
  c.term = str.kind;
  c.xl = s.table.count(hash) != 0;
  s.inv.emplace(hash, c);
}

// Writes the translated copy of str for register value reg; k copies were
// written already in this dispatch, each in its own room below sp (a
// further copy never below 0x80001000).
bool redirect(State& s, uint8_t* ram, CPUState* cpu, int reg, const Scanned& str, uint64_t hash, int k) {
  TableEntry entry;
  {
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.table.find(hash);
    if (it == s.table.end()) return false;
    entry = it->second;
  }
  if (str.kind != kTermFfff && !env_switch(s.allow_nul, "PSX_XLATE_ALLOW_NUL")) {
    for (uint32_t i = 0; i < str.len; i++) {
      const uint8_t b = str.bytes[i];
      if (i + 1 < str.len && is_lead(b) && is_trail(str.bytes[i + 1])) {
        i++;
        continue;
      }
      if (b < 0x20 && b != 0x0A && b != 0x10) return false;
    }
  }
  const std::vector<uint8_t> converted = sj_transcode(entry.text, env_switch(s.little_endian, "PSX_XLATE_LE"));
  if (converted.empty()) return false;
  const int32_t term = entry.term == kTermNone || entry.term == kTermFfff ? entry.term : str.kind;
  uint8_t final_bytes[2 * kMaxCopy + 4];
  uint32_t n = 0;
  for (uint8_t b : converted) {
    if (n + 2 > sizeof final_bytes) return false;  // far past the 512-byte limit
    if (b == 0x0A) {
      if (term == kTermFfff) {
        final_bytes[n++] = 0xFE;
        final_bytes[n++] = 0xFF;
      }
    } else if (b == 0x0D) {
      final_bytes[n++] = 0x10;
      final_bytes[n++] = 0xFC;
    } else if (b == 0x0C) {
      final_bytes[n++] = 0x30;
      final_bytes[n++] = 0xFC;
    } else {
      final_bytes[n++] = b;
    }
  }
  const uint32_t sp = cpu->r[29];
  const uint32_t at = (sp & 0xFFFFFFF8u) - 0x900u - kCopyRoom * (uint32_t)k;
  if (!in_ram(at) || sp < 0x80001000u || (k > 0 && at < 0x80001000u) || n > kMaxCopy || ((at + n + 2) & 0x1800000u) != 0)
    return false;
  for (uint32_t i = 0; i < n; i++) ram[(at + i) & 0x1FFFFFu] = final_bytes[i];
  ram[(at + n) & 0x1FFFFFu] = term == kTermFfff ? 0xFF : 0x00;
  if (term == kTermFfff) ram[(at + n + 1) & 0x1FFFFFu] = 0xFF;
  s.scratch_ring[s.scratch_pos.fetch_add(1) % kScratchRing] = at;
  cpu->r[reg] = at;
  s.hits.fetch_add(1);
  return true;
}

}  // namespace
}  // namespace text_xlate

extern "C" void text_xlate_on_dispatch(CPUState* cpu, uint32_t pc) {
  using namespace text_xlate;
  State& s = state();
  const bool capture_on = s.capture_on.load(std::memory_order_relaxed);
  const bool armed = s.apply_armed.load(std::memory_order_relaxed);
  if (!capture_on && !armed) return;
  uint8_t* ram = memory_get_ram_ptr();
  if (ram == nullptr) return;
  const uint64_t n = s.calls.fetch_add(1);
  if (armed && (n & 0x1FF) == 0) {
    std::lock_guard<std::mutex> lock(s.mtx);
    if (s.glyph_pending > 0) glyph_labels_patch_locked(ram);
    if (s.msg_inplace_pending > 0) msg_inplace_patch_locked(ram);
    if (s.msg_sep_pending > 0) msg_seps_patch_locked(ram);
  }
  int copies = 0;
  for (int reg = 4; reg <= 7; reg++) {
    const uint32_t a = cpu->r[reg];
    Scanned str;
    if (!scan(s, ram, a, str)) continue;
    const uint64_t hash = source_hash(str.bytes, str.len);
    if (capture_on) capture(s, ram, a, str, hash, pc, cpu->r[31]);
    if (armed && redirect(s, ram, cpu, reg, str, hash, copies)) copies++;
  }
}

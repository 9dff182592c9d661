// What the translation module's files share: its one state record, the
// table records, the text and hex helpers and the guest-RAM view. The
// tables (text_xlate_tables.cpp), the dispatch scan (text_xlate_dispatch.cpp)
// and the in-place patches with the diagnostics (text_xlate_patch.cpp) meet
// here; nothing outside the module includes it but its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace text_xlate {

// Terminator modes of a replacement, and the kinds found after a source.
enum Term : int32_t { kTermNone = 0, kTermNul = 1, kTermFfff = 2 };

struct TableEntry {
  std::string text;  // UTF-8
  int32_t term = kTermNul;
};

struct MsgInplace {
  uint32_t addr = 0;
  std::vector<uint8_t> src;
  std::string text;
  int32_t term = kTermNul;
  bool patched = false;
};

struct GlyphLabel {
  uint32_t addr = 0;
  uint32_t width = 0;  // room in bytes
  std::vector<uint8_t> src;
  std::string text;
  bool patched = false;
};

struct VramPatch {
  int32_t x = 0, y = 0, w = 0, h = 0;
  std::vector<uint16_t> src, dst;  // w*h pixels, row by row
  uint64_t applied = 0;
};

struct NulSep {
  uint32_t addr = 0;
  bool done = false;
};

constexpr size_t kCaptureBytes = 96;
constexpr size_t kCaptureLimit = 60000;

struct CapturedString {
  uint8_t bytes[kCaptureBytes] = {};
  uint8_t stored_len = 0;
  uint16_t len = 0;
  uint32_t addr = 0, pc = 0, ra = 0, frame = 0;
  uint64_t count = 0;
  int32_t term = kTermNul;
  bool xl = false;
};

constexpr int kScratchRing = 32;
// A translated copy holds at most this many bytes plus a 2-byte terminator;
// a ring entry e owns [e, e + kCopyRoom).
constexpr uint32_t kMaxCopy = 512;
constexpr uint32_t kCopyRoom = 0x204;

struct State {
  std::mutex mtx;  // guards everything below but the atomics and the ring
  std::unordered_map<uint64_t, TableEntry> table;
  std::vector<MsgInplace> msg_inplace;
  std::vector<GlyphLabel> glyph_labels;
  std::vector<VramPatch> vram_patches;
  std::vector<NulSep> msg_seps;
  std::unordered_map<uint64_t, CapturedString> inv;  // capture table; survives loads
  std::string lang = "en";
  std::string dir;  // the translations folder; empty: nothing is loaded
  int32_t glyph_pending = 0, msg_inplace_pending = 0, msg_sep_pending = 0;
  std::atomic<int32_t> vram_patch_n{0};
  std::atomic<bool> capture_on{false};
  std::atomic<bool> apply_armed{false};
  std::atomic<uint64_t> calls{0}, hits{0};
  std::atomic<uint32_t> scratch_pos{0};
  uint32_t scratch_ring[kScratchRing] = {};
  // Environment switches, read at first use: -1 unread, else 0 or 1.
  std::atomic<int> allow_nul{-1}, little_endian{-1};
};

State& state();

// ---- Text and hex (text_xlate_tables.cpp) --------------------------------
// The hash that identifies a source string (FNV-1a, 64-bit, own basis).
constexpr uint64_t kHashBasis = 0x14650FB0739D0383ull;
uint64_t source_hash(const uint8_t* bytes, size_t n);
// Two hex digits a byte; a non-digit in any pair gives nothing, a last
// unpaired character is ignored.
std::vector<uint8_t> hex_to_bytes(const std::string& text);
// The bytes paired low byte first; an odd count or none gives nothing.
std::vector<uint16_t> hex_to_halfwords(const std::string& text);
// The full-width Shift-JIS code of an ASCII code point (0x8140 for the rest).
uint16_t fw_sjis_for_ascii(uint32_t code_point);
// The next character of UTF-8 text at *at (advanced): malformed bytes are
// U+0020 each.
uint32_t utf8_next(const std::string& text, size_t* at);
// Full-width forms and the ideographic space to ASCII; 0x7F and above to
// a space.
uint32_t normalise_code_point(uint32_t code_point);
// The redirected-string form: 0x0A, 0x0D and 0x0C stay single bytes, every
// other character its full-width code, high byte first (low first with le).
std::vector<uint8_t> sj_transcode(const std::string& text, bool le);
// Rebuilds every table from the folder; the caller holds the mutex.
void load_tables_locked();
// The same where nothing above catches: a table error is reported on the
// error stream and turns translation off.
void reload_tables_locked();

// ---- Guest RAM ------------------------------------------------------------
inline bool in_ram(uint32_t a) { return (a & 0x1F800000u) == 0; }
inline uint8_t ram_byte(const uint8_t* ram, uint32_t a) { return ram[a & 0x1FFFFFu]; }
// Writes n bytes from a (the 2 MiB repeat respected) and tells the code
// tracking that these are the reference bytes now (len_blessed from a).
void ram_write_blessed(uint8_t* ram, uint32_t a, const uint8_t* bytes, size_t n, size_t len_blessed);
bool ram_equals(const uint8_t* ram, uint32_t a, const std::vector<uint8_t>& bytes);

// ---- In-place passes (text_xlate_patch.cpp), mutex held --------------------
void glyph_labels_patch_locked(uint8_t* ram);
void msg_inplace_patch_locked(uint8_t* ram);
void msg_seps_patch_locked(uint8_t* ram);
int32_t vram_patches_apply_locked(int32_t x, int32_t y, int32_t w, int32_t h, bool force);

}  // namespace text_xlate

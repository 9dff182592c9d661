// Helpers every debug command shares: the request readers (a plain text
// search for a quoted key, not a JSON parser, so any line is answerable),
// the trace-range list parser, the dump-command fields, word arrays, the
// memory-card transaction object, the PNG writer and the dump folder that
// confines every file a client names.
//
// Sections: [REQUEST] [RANGES] [REPLY] [PNG] [DUMPS]
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_server.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text after the first quoted occurrence of key, or null.
const char* after_key(const char* request, const char* key) {
  if (!request || !key) return nullptr;
  const size_t n = std::strlen(key);
  // Once strncmp has matched all n characters, at[n + 1] is still inside the string, at worst its
  // terminator. The closing quote must follow directly, so a search for "seq" passes over
  // "seq_lo".
  for (const char* at = std::strchr(request, '"'); at; at = std::strchr(at + 1, '"'))
    if (std::strncmp(at + 1, key, n) == 0 && at[n + 1] == '"') return at + n + 2;
  return nullptr;
}

const char* skip_blanks_and_colons(const char* p) {
  while (is_blank(*p) || *p == ':') p++;
  return p;
}

}  // namespace

extern "C" {

// ==========================================================================
// [REQUEST]
// ==========================================================================

const char* json_get_str(const char* request, const char* key, char* out, size_t size) {
  const char* p = after_key(request, key);
  if (!p || !out || size == 0) return nullptr;
  p = skip_blanks_and_colons(p);
  size_t len = 0;
  // A quoted value runs to the next quote with no escape handling and is copied as it stands. A
  // bare one ends at a blank, comma or closing brace.
  if (*p == '"') {
    p++;
    while (p[len] && p[len] != '"') len++;
  } else {
    while (p[len] && !is_blank(p[len]) && p[len] != ',' && p[len] != '}') len++;
    bool digits = len > 0;
    // One non-digit is enough to keep the token as text, so -5, 1.5, true and 0x10 are copied
    // unchanged.
    for (size_t i = 0; i < len && digits; i++) digits = is_digit(p[i]);
    if (digits) {
      // A bare decimal number comes back in hexadecimal, so that callers
      // convert every number with base 0; a number too long for 64 bits
      // saturates.
      std::string token(p, len);
      errno = 0;
      const unsigned long long v = std::strtoull(token.c_str(), nullptr, 10);
      // A bare 4096 becomes "0x1000", which reads the same in base 0 and in the base 16 of
      // debug_json_get_hex. A quoted "4096" stays text, and that reader takes it as 0x4096.
      std::snprintf(out, size, "0x%llX", errno == ERANGE ? ULLONG_MAX : v);
      return out;
    }
  }
  // Longer text is cut to leave room for the terminator. An empty value still returns out, so null
  // means a missing key or no buffer.
  if (len > size - 1) len = size - 1;
  std::memcpy(out, p, len);
  out[len] = '\0';
  return out;
}

// Reads the number in place, quoted or bare, with base 0 accepting a 0x prefix. When the key is
// missing or its value doesn't start like a number, it returns false and leaves out untouched.
bool debug_json_get_i64(const char* request, const char* key, int64_t* out) {
  const char* p = after_key(request, key);
  if (!p) return false;
  p = skip_blanks_and_colons(p);
  if (*p == '"') p++;
  if (*p != '-' && !is_digit(*p)) return false;
  errno = 0;
  const long long v = std::strtoll(p, nullptr, 0);  // saturates at the 64-bit ends
  if (out) *out = v;
  return true;
}

int debug_json_get_int(const char* request, const char* key, int def) {
  int64_t v = 0;
  if (!debug_json_get_i64(request, key, &v)) return def;
  // Clamping instead of casting keeps the sign: 3000000000 gives 2147483647, where a plain cast
  // would typically turn negative.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

bool debug_json_get_real(const char* request, const char* key, double* out) {
  const char* p = after_key(request, key);
  if (!p) return false;
  while (is_blank(*p) || *p == ':' || *p == '"') p++;
  // strtod would also accept words such as nan or inf, so text that starts with a letter is
  // refused first.
  if (*p != '-' && *p != '.' && !is_digit(*p)) return false;
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  // Catches a lone minus sign or point, which passes the test above but converts to nothing.
  if (end == p) return false;
  if (out) *out = v;
  return true;
}

// Goes through json_get_str, so a bare decimal arrives already rewritten as hex while quoted text
// is read as hex digits with or without 0x. The result only says that the key was present: text
// without hex digits stores 0 and still returns true. A missing key leaves out as the caller
// preset it.
bool debug_json_get_hex(const char* request, const char* key, uint32_t* out) {
  char text[64];
  if (!json_get_str(request, key, text, sizeof text)) return false;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  const unsigned long v = std::strtoul(p, nullptr, 16);
  if (out) *out = (uint32_t)v;
  return true;
}

// ==========================================================================
// [RANGES]
// ==========================================================================

}  // extern "C"

namespace {

// One bound: an optional base prefix, no sign, at most 32 bits.
bool parse_bound(const char*& p, uint32_t* out) {
  while (is_blank(*p)) p++;
  // strtoull accepts a minus sign and wraps the value, so the first character has to be a digit.
  if (!is_digit(*p)) return false;  // a minus sign, nothing, or junk
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(p, &end, 0);
  // The 32-bit limit is tested before the mask below, so an oversized number is refused instead of
  // being folded into a valid address. The mask then drops the top three bits: 0x80010000 becomes
  // 0x00010000.
  if (end == p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
  p = end;
  *out = (uint32_t)v & 0x1FFFFFFFu;
  return true;
}

}  // namespace

extern "C" {

// Parses "lo,hi" pairs separated by semicolons and returns their number, 0 for null or blank text,
// -1 for malformed text and -2 for more than max pairs. For example "0x80010000,0x80010100;
// 0x1000,0x2000" returns 2 and stores 0x10000 to 0x10100, then 0x1000 to 0x2000. Pairs stored
// before an error stay in out, so its contents count only when the result is positive.
int psx_debug_parse_trace_ranges(const char* text, PsxDebugTraceRange* out, int max) {
  if (!text) return 0;
  const char* p = text;
  while (is_blank(*p)) p++;
  if (!*p) return 0;
  int count = 0;
  for (;;) {
    PsxDebugTraceRange r{};
    if (!parse_bound(p, &r.lo)) return -1;
    while (is_blank(*p)) p++;
    if (*p != ',') return -1;
    p++;
    if (!parse_bound(p, &r.hi)) return -1;
    // Compares the masked bounds, so 0x1FFFFFFF,0x20000000 is refused because its upper bound has
    // become 0. Equal bounds are refused too.
    if (r.lo >= r.hi) return -1;
    // Tested after the pair has parsed, so a malformed extra pair reports -1, not -2.
    if (count >= max) return -2;
    // A null out still checks and counts the text, with max applying as usual.
    if (out) out[count] = r;
    count++;
    while (is_blank(*p)) p++;
    if (!*p) return count;
    if (*p != ';') return -1;
    p++;
    while (is_blank(*p)) p++;
    if (!*p) return -1;  // a ";" at the end
  }
}

// Fills in the fields a dump command shares; a null output pointer skips its field. The count is
// stored after limiting it to 1 through 2048, but the return value has only the lower limit
// applied: a request for 5000 stores 2048 and returns 5000, which lets the caller see that it was
// cut.
int fn_dump_parse(const char* request, uint64_t* seq_lo, uint64_t* seq_hi, uint32_t* addr_lo, uint32_t* addr_hi,
                  int* count) {
  char text[64];
  auto seq = [&](const char* key, uint64_t* out) {
    if (!out) return;
    *out = 0;
    // json_get_str hands over bare decimals as hex text and quoted numbers as written, and base 0
    // reads both.
    if (json_get_str(request, key, text, sizeof text)) *out = std::strtoull(text, nullptr, 0);
  };
  seq("seq_lo", seq_lo);
  seq("seq_hi", seq_hi);
  if (addr_lo) {
    *addr_lo = 0;
    // The default is set first because debug_json_get_hex writes nothing when the key is missing.
    debug_json_get_hex(request, "addr_lo", addr_lo);
  }
  if (addr_hi) {
    *addr_hi = 0xFFFFFFFFu;
    debug_json_get_hex(request, "addr_hi", addr_hi);
  }
  int n = debug_json_get_int(request, "count", 256);
  if (n < 2) n = 1;
  const int before_upper = n;
  if (n > 2048) n = 2048;
  if (count) *count = n;
  return before_upper;
}

// ==========================================================================
// [REPLY]
// ==========================================================================

void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, uint32_t count) {
  if (!buf || !pos || *pos >= size) return;
  auto put = [&](const char* fmt, uint32_t v) {
    if (*pos >= size) return;
    const int n = std::snprintf(buf + *pos, size - *pos, fmt, v);
    // snprintf returns the length it wanted, not what it wrote. On truncation the position stops
    // on the terminator, which keeps it below size, so size - *pos cannot wrap.
    if (n > 0) *pos += (size_t)n < size - *pos ? (size_t)n : size - *pos - 1;
  };
  put("[", 0);
  for (uint32_t i = 0; i < count && words; i++) {
    // A further element takes 13 characters, and the closing bracket and terminator two more.
    // Stopping below 16 free bytes therefore shortens the list at a whole element and still leaves
    // room to close it.
    if (size - *pos < 16) break;
    put(i ? ",\"0x%08X\"" : "\"0x%08X\"", words[i]);
  }
  put("]", 0);
}

void emit_card_txn_json(const SioCardTxnRecord* t, bool live) {
  if (!t) return;
  static const char* const kReasons[] = {"open",        "success",       "abort_reselect", "abort_reset",
                                         "abort_slot",  "abort_bad_cmd", "abort_other"};
  // The stored code indexes the table directly, so the order of the names must follow the codes; a
  // code past the end reads "unknown".
  const char* reason = t->reason < sizeof kReasons / sizeof kReasons[0] ? kReasons[t->reason] : "unknown";
  debug_server_send_fmt("{\"txn_seq\":%u,", t->seq);
  debug_server_send_fmt("\"slot\":%u,", t->slot);
  debug_server_send_fmt("\"cmd\":\"0x%02X\",", t->cmd);
  debug_server_send_fmt("\"sector\":\"0x%04X\",", t->frame);
  debug_server_send_fmt("\"bytes\":%u,", t->byte_count);
  debug_server_send_fmt("\"acks\":%u,", t->acked_81);
  debug_server_send_fmt("\"start_byte_seq\":%u,", t->first_byte_seq);
  debug_server_send_fmt("\"end_byte_seq\":%u,", t->last_byte_seq);
  debug_server_send_fmt("\"start_func\":\"0x%08X\",", t->func_open);
  debug_server_send_fmt("\"end_func\":\"0x%08X\",", t->func_close);
  debug_server_send_fmt("\"end_reason\":\"%s\",", reason);
  debug_server_send_fmt("\"terminal_state\":%u,", t->state_at_close);
  debug_server_send_fmt("\"live\":%s,", live ? "true" : "false");
  // The arrays show at most the first 256 bytes while "bytes" above reports the full count, so a
  // count of 300 comes with 256 entries per side.
  const uint32_t n = t->byte_count < 256 ? t->byte_count : 256;
  for (int side = 0; side < 2; side++) {
    const uint8_t* bytes = side ? t->rx : t->tx;
    debug_server_send_fmt("\"%s\":[", side ? "rx" : "tx");
    for (uint32_t i = 0; i < n; i++) debug_server_send_fmt("\"0x%02X\"%s", bytes[i], i + 1 < n ? "," : "");
    debug_server_send_line(side ? "]}" : "],");
  }
}

// ==========================================================================
// [PNG]
// ==========================================================================

}  // extern "C"

namespace {

// PNG integers and the Adler-32 trailer are big-endian, unlike the little-endian block lengths
// inside the deflate data.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// A stored deflate block holds its length in 16 bits, which sets this limit.
constexpr uint32_t kStoredBlockMax = 65535;

}  // namespace

extern "C" {

bool png_chunk(FILE* out, const char type[4], const uint8_t* data, uint32_t length) {
  if (!out || !type || (!data && length)) return false;
  uint8_t head[8];
  put_be32(head, length);
  std::memcpy(head + 4, type, 4);
  // The checksum covers the type and the data but not the length. It runs on across both calls and
  // is inverted only when the tail is written.
  uint32_t crc = crc32_update(0xFFFFFFFFu, head + 4, 4);
  if (length) crc = crc32_update(crc, data, length);
  uint8_t tail[4];
  put_be32(tail, ~crc);
  return std::fwrite(head, 1, 8, out) == 8 && (length == 0 || std::fwrite(data, 1, length, out) == length) &&
         std::fwrite(tail, 1, 4, out) == 4;
}

bool png_write_rgb(FILE* out, const uint8_t* rgb, uint32_t width, uint32_t height) {
  if (!out || !rgb || width == 0 || height == 0) return false;
  // Rows with their filter byte, in stored blocks of at most 65,535 bytes.
  const uint64_t row = 1 + 3ull * width;
  const uint64_t raw = row * height;
  const uint64_t blocks = (raw + kStoredBlockMax - 1) / kStoredBlockMax;
  // Two header bytes, the rows, five bytes per block header and four of Adler-32. A 2 by 2 image
  // has rows of 7 bytes, so raw is 14, blocks is 1 and idat is 25.
  const uint64_t idat = 2 + raw + 5 * blocks + 4;
  // With both sides below 2^31 the 64-bit products above cannot wrap, so the idat test is reliable
  // once the first two pass. It keeps the size within the 32-bit length png_chunk takes.
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || idat > 0xFFFFFFFFull) return false;
  uint8_t* z = (uint8_t*)std::malloc((size_t)idat);
  if (!z) return false;
  // The two-byte zlib header; read as one number, 0x7801 is 30721, a multiple of 31 as zlib
  // requires.
  z[0] = 0x78;
  z[1] = 0x01;
  size_t at = 2;
  uint32_t a = 1, b = 0;  // Adler-32 of the uncompressed data
  uint64_t row_pos = 0;   // position inside the current row, 0 = its filter byte
  uint32_t y = 0;
  for (uint64_t left = raw; left > 0;) {
    const uint32_t len = (uint32_t)(left < kStoredBlockMax ? left : kStoredBlockMax);
    left -= len;
    z[at++] = left == 0 ? 1 : 0;  // BFINAL on the last block, BTYPE 00 (stored)
    z[at++] = (uint8_t)len;
    z[at++] = (uint8_t)(len >> 8);
    // The length is followed by its ones' complement, low byte first: 14 is written as 0E 00 F1
    // FF.
    z[at++] = (uint8_t)~len;
    z[at++] = (uint8_t)(~len >> 8);
    for (uint32_t i = 0; i < len; i++) {
      // row - 1 is the pixel bytes per row, and row_pos is one ahead because of the filter byte.
      // At width 2, y 1 and row_pos 1 this reads rgb[6]. Both counters carry over between blocks,
      // since a block may end in the middle of a row.
      const uint8_t v = row_pos == 0 ? 0 : rgb[(uint64_t)y * (row - 1) + (row_pos - 1)];
      z[at++] = v;
      // Reducing at every byte keeps both sums below 65521, so neither can overflow 32 bits.
      a = (a + v) % 65521;
      b = (b + a) % 65521;
      if (++row_pos == row) {
        row_pos = 0;
        y++;
      }
    }
  }
  put_be32(z + at, (b << 16) | a);
  at += 4;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t ihdr[13];
  put_be32(ihdr, width);
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;   // bits per channel
  ihdr[9] = 2;   // colour type: RGB
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering (every row uses filter 0)
  ihdr[12] = 0;  // no interlace
  // The chain stops at the first failed write and leaves what was already written in the file; the
  // buffer is freed either way.
  const bool ok = std::fwrite(kSignature, 1, 8, out) == 8 && png_chunk(out, "IHDR", ihdr, 13) &&
                  png_chunk(out, "IDAT", z, (uint32_t)at) && png_chunk(out, "IEND", nullptr, 0);
  std::free(z);
  return ok;
}

// ==========================================================================
// [DUMPS]
// ==========================================================================

int debug_dump_path(const char* name, int make_dir, char* out, size_t size) {
  return plat_path_confine(DEBUG_DUMP_FOLDER, name, make_dir, out, size);
}

FILE* debug_dump_fopen(const char* name, const char* mode) {
  char path[1024];
  // Any result but 0 counts as a refusal and gives null, just as a failed fopen does, so callers
  // cannot tell the two apart.
  if (debug_dump_path(name, 0, path, sizeof path) != 0) return nullptr;
  return std::fopen(path, mode);
}

}  // extern "C"

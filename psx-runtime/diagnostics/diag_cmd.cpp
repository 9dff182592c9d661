// The reply object every debug command answers with (diag_cmd.h): "id" and
// "ok" first, members with their separators, lists that stop at their
// buffer's reserve, and the one piece it is sent as.
#include "psx-runtime/diagnostics/diag_cmd.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room a list leaves for what closes the reply (its brackets, the object's
// brace and the few members written after it).
constexpr size_t kCloseReserve = 64;

}  // namespace

// A capacity under 256 is raised so that the opening text always fits: with the longest id,
// -2147483648, it takes 27 bytes. When malloc fails buf_ stays null, and every later append then
// does nothing because grow() and item() test it first.
DebugReply::DebugReply(int id, size_t capacity) : id_(id) {
  cap_ = capacity < 256 ? 256 : capacity;
  buf_ = (char*)std::malloc(cap_);
  if (!buf_) return;
  const int n = std::snprintf(buf_, cap_, "{\"id\":%d,\"ok\":true", id);
  len_ = n > 0 ? (size_t)n : 0;
}

// Only frees the buffer; a reply on which send() was not called is dropped without an answer.
DebugReply::~DebugReply() { std::free(buf_); }

// Room for need more bytes and the terminator; members outside a list may
// pass the stated capacity (the buffer then grows), so the reply stays whole.
bool DebugReply::grow(size_t need) {
  // lost_ is never cleared, so after one failed growth no later piece can be appended behind a
  // gap.
  if (!buf_ || lost_) return false;
  if (len_ + need + 1 <= cap_) return true;
  // Doubles until the text fits: with cap_ 4096, len_ 4000 and need 5000, 9001 bytes are wanted
  // and cap ends at 16384.
  size_t cap = cap_;
  while (len_ + need + 1 > cap) cap *= 2;
  // The result goes to a separate pointer because a failed realloc leaves the old block allocated,
  // and the destructor must still free it through buf_.
  char* grown = (char*)std::realloc(buf_, cap);
  if (!grown) {
    lost_ = true;
    return false;
  }
  buf_ = grown;
  cap_ = cap;
  return true;
}

// Takes an explicit length, so text needs no terminator; close() passes a single character this
// way.
void DebugReply::put(const char* text, size_t n) {
  if (!grow(n)) return;
  std::memcpy(buf_ + len_, text, n);
  len_ += n;
  buf_[len_] = '\0';
}

void DebugReply::vputf(const char* format, va_list args) {
  char small[1024];
  va_list again;
  // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  // Up to 1023 characters fit small with the terminator; from 1024 on, the text is formatted again
  // straight into the grown buffer.
  if (n >= 0 && (size_t)n < sizeof small) {
    put(small, (size_t)n);
  } else if (n >= 0 && grow((size_t)n)) {
    std::vsnprintf(buf_ + len_, (size_t)n + 1, format, again);
    len_ += (size_t)n;
  }
  va_end(again);
}

void DebugReply::putf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vputf(format, args);
  va_end(args);
}

// The separator and, outside a list, the member's name.
void DebugReply::name(const char* name) {
  // At depth 0 this is false, since "id" and "ok" are already written, so a top-level member
  // always gets a comma.
  const bool first = depth_ > 0 && first_[depth_ - 1];
  if (depth_ > 0) first_[depth_ - 1] = false;
  if (!first) put(",", 1);
  if (name) putf("\"%s\":", name);
}

void DebugReply::i64(const char* n, long long v) {
  name(n);
  putf("%lld", v);
}

void DebugReply::u64(const char* n, unsigned long long v) {
  name(n);
  putf("%llu", v);
}

void DebugReply::word(const char* n, uint32_t v) {
  name(n);
  putf("\"0x%08X\"", v);
}

void DebugReply::boolean(const char* n, bool v) {
  name(n);
  put(v ? "true" : "false", v ? 4 : 5);
}

void DebugReply::text(const char* n, const char* v) {
  name(n);
  put("\"", 1);
  for (const char* c = v ? v : ""; *c; c++) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters where char is
    // signed; they pass through unchanged.
    const unsigned char ch = (unsigned char)*c;
    if (ch == '"' || ch == '\\')
      putf("\\%c", ch);
    else if (ch < 0x20)
      putf("\\u%04x", ch);
    else
      put(c, 1);
  }
  put("\"", 1);
}

void DebugReply::hex_bytes(const char* n, const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  name(n);
  // Two digits per byte plus both quotes, reserved at once so the loop needs no checks. The write
  // pointer is taken only afterwards, because growing may move the buffer.
  if (!grow(2 * count + 2)) return;
  char* p = buf_ + len_;
  *p++ = '"';
  for (size_t i = 0; i < count; i++) {
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 15];
  }
  *p++ = '"';
  len_ = (size_t)(p - buf_);
  buf_[len_] = '\0';
}

void DebugReply::hex_halfwords(const char* n, const uint16_t* values, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  name(n);
  if (!grow(4 * count + 2)) return;
  char* p = buf_ + len_;
  *p++ = '"';
  // Highest digit first, whatever the host's byte order: 0x1F00 gives 1f00.
  for (size_t i = 0; i < count; i++)
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = kDigits[(values[i] >> shift) & 15];
  *p++ = '"';
  len_ = (size_t)(p - buf_);
  buf_[len_] = '\0';
}

void DebugReply::real(const char* n, double v, int decimals) {
  name(n);
  putf("%.*f", decimals, v);
}

void DebugReply::json(const char* n, const char* v) {
  name(n);
  if (v && *v)
    put(v, std::strlen(v));
  else
    put("null", 4);
}

void DebugReply::members(const char* text) {
  if (!text || !*text) return;
  // Writes just the separator, so text must not start with its own comma.
  name(nullptr);
  put(text, std::strlen(text));
}

void DebugReply::raw(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vputf(format, args);
  va_end(args);
}

void DebugReply::open_list(const char* n, size_t limit) {
  name(n);
  put("[", 1);
  if (depth_ < kDepth) {
    closer_[depth_] = ']';
    first_[depth_] = true;
    depth_++;
  }
  limit_ = limit;
  full_ = false;
}

void DebugReply::open_object(const char* n) {
  name(n);
  put("{", 1);
  if (depth_ < kDepth) {
    closer_[depth_] = '}';
    first_[depth_] = true;
    depth_++;
  }
}

void DebugReply::close() {
  // The reply's outermost brace is not counted in depth_; send() writes it.
  if (depth_ == 0) return;
  depth_--;
  put(&closer_[depth_], 1);
  if (closer_[depth_] == ']') {
    limit_ = 0;
    full_ = false;
  }
}

bool DebugReply::item(const char* format, ...) {
  if (full_ || !buf_ || lost_) return false;
  // Tested against the length before the item, so the item that crosses the limit still goes in
  // whole: with limit 1000, a 50-byte item at 990 is added and the next is refused.
  if (limit_ && len_ >= limit_) {
    full_ = true;
    return false;
  }
  char small[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  const bool first = depth_ > 0 && first_[depth_ - 1];
  const size_t need = (n > 0 ? (size_t)n : 0) + (first ? 0 : 1);
  // Unlike the members, an item never grows the buffer. With cap_ 4096, a 40-byte item plus comma
  // at len_ 3990 needs 4095 and fits; at 4000 it needs 4105 and ends the list.
  if (n < 0 || len_ + need + kCloseReserve > cap_) {
    full_ = true;
    return false;
  }
  if (!first) buf_[len_++] = ',';
  // Cleared only once the item is accepted, so a refused first item leaves no stray comma behind
  // it.
  if (depth_ > 0) first_[depth_ - 1] = false;
  if ((size_t)n < sizeof small) {
    std::memcpy(buf_ + len_, small, (size_t)n);
  } else {
    va_start(args, format);
    std::vsnprintf(buf_ + len_, (size_t)n + 1, format, args);
    va_end(args);
  }
  len_ += (size_t)n;
  buf_[len_] = '\0';
  return true;
}

void DebugReply::send(bool extra_line) {
  if (sent_) return;
  sent_ = true;
  if (!buf_) return;  // the command answered its allocation error
  while (depth_ > 0) close();
  put("}", 1);
  // Tested after the closing text, because those puts may themselves have to grow the buffer and
  // fail.
  if (lost_) {
    send_error(id_, "oom");
    return;
  }
  debug_server_send_line(buf_);
  if (extra_line) debug_server_send_line("");
}

// ---- Fields and texts the command families share ----------------------------------

bool debug_json_get_text_u64(const char* request, const char* key, uint64_t* out) {
  // Base 0 decides by prefix: 0x10 gives 16 and 010 gives 8. Values beyond 64 bits clamp to the
  // largest one.
  char text[64];
  if (!json_get_str(request, key, text, sizeof text)) return false;
  *out = std::strtoull(text, nullptr, 0);
  return true;
}

bool debug_json_get_text_i64(const char* request, const char* key, int64_t* out) {
  char text[64];
  if (!json_get_str(request, key, text, sizeof text)) return false;
  *out = std::strtoll(text, nullptr, 0);
  return true;
}

bool debug_required_hex(int id, const char* request, const char* key, const char* error, uint32_t* out) {
  if (debug_json_get_hex(request, key, out)) return true;
  // The reply has now been given, so the caller should just return on false.
  send_error(id, error);
  return false;
}

std::string debug_json_escape_cut(const char* text, size_t max_bytes) {
  std::string out;
  for (const char* c = text; *c; c++) {
    const unsigned char ch = (unsigned char)*c;
    char piece[8];
    if (ch == '"' || ch == '\\')
      std::snprintf(piece, sizeof piece, "\\%c", ch);
    else if (ch < 0x20)
      std::snprintf(piece, sizeof piece, "\\u%04X", ch);
    else
      std::snprintf(piece, sizeof piece, "%c", ch);
    // max_bytes counts escaped output: with 8, abc followed by a line feed stops at abc, since 3 +
    // 6 is 9. Nothing after the cut is tried, even if it would fit.
    if (out.size() + std::strlen(piece) > max_bytes) break;
    out += piece;
  }
  return out;
}

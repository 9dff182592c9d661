/* What every debug command reads from its request and how it writes its
 * reply: the request-field rules (integer, counted, hex, text and real
 * fields) and the reply object (first "id" and "ok", then the members; the
 * error form; lists built in a buffer of the command's size that stop,
 * without an error, at the buffer's reserve). Every command family reads and
 * writes through these and nothing else. Internal to the diagnostics; C++.
 *
 * Sections: [FIELDS] [REPLY] */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "psx-runtime/diagnostics/diag_server.h"

// ---- [FIELDS] Request fields ------------------------------------------------------
// A field is found at the first occurrence of its key in double quotes
// anywhere in the request (a text search, not a JSON parser).

extern "C" {

/* Integer field: behind the key every blank and colon is skipped, then at
 * most one double quote; the field is taken only when a minus sign or a
 * decimal digit follows, read with base 0 (0x hexadecimal, a leading 0
 * octal) and saturated to 64 bits (a 20-digit number clamps, never wraps).
 * True with the value in *out; false (out untouched) when the key is absent
 * or the value starts with anything else (true, null, a letter). */
bool debug_json_get_i64(const char* request, const char* key, int64_t* out);
/* The same, saturated to the range of int; def when not taken. */
int debug_json_get_int(const char* request, const char* key, int def);
/* Hex field (addresses, register values, masks): json_get_str's value with a
 * leading 0x or 0X skipped, read as hexadecimal into 32 bits. The quoted text
 * 1F00 and the bare tokens 0x1F00 and 7936 (a bare decimal comes back from
 * json_get_str in hexadecimal) are one value. True with the value; false
 * when the key is absent. */
bool debug_json_get_hex(const char* request, const char* key, uint32_t* out);
/* Real field: behind the key blanks, colons and double quotes are skipped; a
 * value starting with "-", a digit or "." is read as a decimal real. */
bool debug_json_get_real(const char* request, const char* key, double* out);

}  // extern "C"

/* An integer field with its default. */
inline int64_t debug_field_int(const char* request, const char* key, int64_t def) {
  int64_t v = def;
  debug_json_get_i64(request, key, &v);
  return v;
}

/* "Clamped 1..n": values below 2 become 1, values above n become n. */
inline int64_t debug_clamp_count(int64_t value, int64_t n) {
  if (value < 2) return 1;
  return value > n ? n : value;
}

/* An integer field with its default, clamped 1..n. */
inline int64_t debug_field_count(const char* request, const char* key, int64_t def, int64_t n) {
  return debug_clamp_count(debug_field_int(request, key, def), n);
}

/* A 64-bit field read as text (json_get_str) with strtoull, or strtoll for
 * the signed form, base 0: a quoted value is decimal unless it has a 0x
 * prefix. False (out untouched) when the key is absent. */
bool debug_json_get_text_u64(const char* request, const char* key, uint64_t* out);
bool debug_json_get_text_i64(const char* request, const char* key, int64_t* out);

/* A required hex field: false, with the error text sent, when it is absent. */
bool debug_required_hex(int id, const char* request, const char* key, const char* error, uint32_t* out);

/* The sequence of the oldest record a ring of capacity records still holds
 * after total were written. */
inline uint64_t debug_ring_oldest(uint64_t total, uint64_t capacity) {
  return total > capacity ? total - capacity : 0;
}

/* A text as the body of a JSON string for paths: quote and backslash get a
 * backslash, bytes below 0x20 become \u00XX (upper-case hex); cut before an
 * escape that would take it past max_bytes. */
std::string debug_json_escape_cut(const char* text, size_t max_bytes);

// ---- [REPLY] The reply object -------------------------------------------------------
// A reply is one JSON object whose first members are "id" (the request's id)
// and "ok". A successful one is built in a DebugReply and sent as one piece
// (the server appends its line feed); a failure is send_error's object with
// the command's error text. Guest addresses, registers and raw words are
// "0x%08X" strings (word()); counters are numbers.
//
// Lists (and objects holding many members) are built inside the reply's
// buffer, whose size the command states: when that buffer cannot be had,
// failed() is true and the command answers its allocation error ("alloc
// failed" or "oom") instead. A list item goes in whole or not at all: once
// the text reaches the list's limit, or the item would not leave room for
// the closing text, the list stops without an error (item() false).
class DebugReply {
 public:
  /* Opens {"id":id,"ok":true in a buffer of capacity bytes (small replies
   * keep the default). */
  explicit DebugReply(int id, size_t capacity = kDefaultCapacity);
  ~DebugReply();
  DebugReply(const DebugReply&) = delete;
  DebugReply& operator=(const DebugReply&) = delete;

  /* The buffer could not be allocated: nothing is sent; answer the error. */
  bool failed() const { return buf_ == nullptr; }

  /* Members: each writes ,"name":value (inside a list, name is null and the
   * value is one item). */
  void i64(const char* name, long long value);
  void u64(const char* name, unsigned long long value);
  void word(const char* name, uint32_t value);  /* "0x%08X" */
  void boolean(const char* name, bool value);
  void text(const char* name, const char* value); /* a JSON string, escaped */
  void real(const char* name, double value, int decimals);
  /* A JSON value written by its owner, inserted as it is; null (or an empty
   * text) writes null: a service that is absent. */
  void json(const char* name, const char* value);
  /* Members written by their owner without braces, inserted as they are
   * (nothing for an empty text). */
  void members(const char* text);
  /* Bytes, or 16-bit values, as one string of lower-case hex digits (two,
   * or four, per value) without separators. */
  void hex_bytes(const char* name, const uint8_t* bytes, size_t count);
  void hex_halfwords(const char* name, const uint16_t* values, size_t count);
  /* Free text appended as formatted (the caller writes its separators). */
  void raw(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /* Containers: ,"name":[ and ,"name":{ (name null inside a list); close()
   * ends the innermost one. A list's items stop once the reply's text
   * reaches limit bytes (0: only at the buffer's capacity). */
  void open_list(const char* name, size_t limit = 0);
  void open_object(const char* name);
  void close();
  /* One item of the open list, formatted whole (a comma before all but the
   * first); false when it did not go in, and then for every later item of
   * that list. */
  bool item(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool full() const { return full_; }
  size_t length() const { return len_; }

  /* Closes what is open, ends the object and sends it (with extra_line, an
   * empty line follows it). A reply whose buffer was lost answers "oom". */
  void send(bool extra_line = false);

  static constexpr size_t kDefaultCapacity = 4096;

 private:
  bool grow(size_t need);
  void put(const char* text, size_t n);
  void putf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vputf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void name(const char* name);

  static constexpr int kDepth = 8;
  char* buf_ = nullptr;
  size_t cap_ = 0, len_ = 0, limit_ = 0;
  int id_ = 0;
  bool lost_ = false, full_ = false, sent_ = false;
  int depth_ = 0;
  char closer_[kDepth] = {};
  bool first_[kDepth] = {};
};

// Range manifests (".ranges"): the text file the overlay compile command
// writes beside each shard, listing per compiled function its entry address,
// the CRC-32 of its guest code and the code ranges it was compiled from.
//
//   # tarvel overlay provenance hosted-v1     (optional, "orphan-v1" too)
//   P 0123456789ABCDEF                        (optional pair id, 1-16 digits)
//   F 80012000 1A2B3C4D                       (entry, CRC: a new function)
//   R 80012000 100                            (start, length: one of its ranges)
//
// Any line error makes the whole manifest invalid; binding (overlay_bind.cpp)
// and the cache scan read it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform/file.h"
#include "psx-runtime/overlays/overlay_internal.h"

namespace overlay {

namespace {

constexpr uint64_t kMaxManifestBytes = 64ull << 20;
constexpr size_t kLineBuffer = 160;  // lines of at most 159 characters
constexpr size_t kMaxBeforeCr = 128;
constexpr int32_t kInitialRecords = 1024;
constexpr char kProvenanceHeader[] = "# tarvel overlay provenance ";

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line without its LF, and what reading it found.
struct Line {
  char text[kLineBuffer];
  size_t length;
  bool too_long;
  bool bad_byte;  // NUL or 0x80 and above
};

// Reads the next line; false at the end of the file.
bool read_line(FILE* f, Line& line) {
  line.length = 0;
  line.too_long = line.bad_byte = false;
  int c = std::getc(f);
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = std::getc(f)) {
    if (c == 0 || c >= 0x80) line.bad_byte = true;
    if (line.length < kLineBuffer - 1)
      line.text[line.length++] = (char)c;
    else
      line.too_long = true;
  }
  line.text[line.length] = '\0';
  return true;
}

// Reads a hexadecimal field of 1 to max_digits digits at *pos (after
// whitespace), which must end at whitespace or the line's end.
bool read_field(const Line& line, size_t* pos, int max_digits, uint64_t* value) {
  size_t i = *pos;
  while (i < line.length && is_space((unsigned char)line.text[i])) i++;
  uint64_t v = 0;
  int digits = 0;
  for (; i < line.length; i++) {
    const int d = hex_value((unsigned char)line.text[i]);
    if (d < 0) break;
    if (++digits > max_digits) return false;
    v = v << 4 | (uint64_t)d;
  }
  if (digits == 0 || (i < line.length && !is_space((unsigned char)line.text[i]))) return false;
  *pos = i;
  *value = v;
  return true;
}

bool only_space_after(const Line& line, size_t pos) {
  for (; pos < line.length; pos++)
    if (!is_space((unsigned char)line.text[pos])) return false;
  return true;
}

int32_t provenance_of(const char* rest) {
  if (std::strcmp(rest, "hosted-v1") == 0 || std::strcmp(rest, "hosted-v1\r") == 0) return 1;
  if (std::strcmp(rest, "orphan-v1") == 0 || std::strcmp(rest, "orphan-v1\r") == 0) return 2;
  return -1;
}

// The rules every record of a manifest meets: a range, every range inside
// RAM, the entry inside one of them.
bool record_loose_ok(const OverlayManifestEntry& rec) {
  if (rec.nranges < 1) return false;
  const uint32_t entry = phys(rec.entry);
  bool covered = false;
  for (uint32_t i = 0; i < rec.nranges; i++) {
    const uint32_t s = phys(rec.start[i]);
    if (s > kRamBytes - 1 || (uint64_t)s + rec.len[i] > kRamBytes) return false;
    if (entry >= s && entry - s < rec.len[i]) covered = true;
  }
  return covered;
}

struct Parser {
  OverlayManifestEntry* records = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  bool error = false;
  bool has_pair = false;
  uint64_t pair_id = 0;
  bool seen_provenance = false;
  int32_t provenance = 0;

  OverlayManifestEntry* new_record() {
    if (count == capacity) {
      const int32_t grown = capacity * 2;
      void* p = grown > capacity ? std::realloc(records, (size_t)grown * sizeof *records) : nullptr;
      if (!p) return nullptr;
      records = static_cast<OverlayManifestEntry*>(p);
      capacity = grown;
    }
    OverlayManifestEntry* rec = &records[count++];
    std::memset(rec, 0, sizeof *rec);
    return rec;
  }

  void line(const Line& l) {
    if (l.too_long || l.bad_byte) {
      error = true;
      return;
    }
    const char* cr = static_cast<const char*>(std::memchr(l.text, '\r', l.length));
    if (cr && (size_t)(cr - l.text) > kMaxBeforeCr) {
      error = true;
      return;
    }
    if (std::strncmp(l.text, kProvenanceHeader, sizeof kProvenanceHeader - 1) == 0) {
      provenance = seen_provenance ? -1 : provenance_of(l.text + sizeof kProvenanceHeader - 1);
      seen_provenance = true;
    }
    size_t pos = 0;
    while (pos < l.length && is_space((unsigned char)l.text[pos])) pos++;
    if (pos == l.length) return;
    const char letter = l.text[pos++];
    if (letter != 'P' && letter != 'F' && letter != 'R') return;
    if (pos < l.length && !is_space((unsigned char)l.text[pos])) return;  // a word, not a record line
    uint64_t a = 0, b = 0;
    if (letter == 'P') {
      if (has_pair || !read_field(l, &pos, 16, &a) || !only_space_after(l, pos)) {
        error = true;
        return;
      }
      has_pair = true;
      pair_id = a;
      return;
    }
    if (!read_field(l, &pos, 8, &a) || !read_field(l, &pos, 8, &b) || !only_space_after(l, pos)) {
      error = true;
      return;
    }
    if (letter == 'F') {
      OverlayManifestEntry* rec = new_record();
      if (!rec) {
        error = true;
        return;
      }
      rec->entry = (uint32_t)(a & kPhysMask) | 0x80000000u;
      rec->crc = (uint32_t)b;
      rec->valid = 1;
      return;
    }
    if (b == 0) {
      error = true;
      return;
    }
    if (count == 0) return;  // a range before any function
    OverlayManifestEntry& rec = records[count - 1];
    if (rec.nranges == (uint32_t)kMaxRanges) {
      error = true;
      return;
    }
    rec.start[rec.nranges] = (uint32_t)a;
    rec.len[rec.nranges] = (uint32_t)b;
    rec.nranges++;
  }

  bool valid() const {
    if (error || count == 0 || !manifest_entry_strict_ok(records[count - 1])) return false;
    std::unordered_set<uint32_t> entries;
    for (int32_t i = 0; i < count; i++)
      if (!record_loose_ok(records[i]) || !entries.insert(phys(records[i].entry)).second) return false;
    return true;
  }
};

}  // namespace

bool manifest_entry_strict_ok(const OverlayManifestEntry& rec) {
  auto in_kseg0_ram = [](uint32_t a) { return a >= 0x80000000u && a <= 0x801FFFFFu && (a & 3) == 0; };
  if (!rec.valid || rec.nranges < 1 || rec.nranges > (uint32_t)kMaxRanges || !in_kseg0_ram(rec.entry)) return false;
  for (uint32_t i = 0; i < rec.nranges; i++) {
    const uint32_t s = rec.start[i], len = rec.len[i];
    if (!in_kseg0_ram(s) || len < 4 || (len & 3) != 0 || (uint64_t)phys(s) + len > kRamBytes) return false;
    for (uint32_t j = 0; j < i; j++)
      if ((uint64_t)s < (uint64_t)rec.start[j] + rec.len[j] && (uint64_t)rec.start[j] < (uint64_t)s + len)
        return false;
  }
  for (uint32_t i = 0; i < rec.nranges; i++)
    if (rec.entry >= rec.start[i] && (uint64_t)rec.entry + 4 <= (uint64_t)rec.start[i] + rec.len[i]) return true;
  return false;
}

OverlayManifestEntry* parse_manifest(const char* path, int32_t* count, uint64_t* pair_id, int32_t* has_pair,
                                     int32_t* provenance) {
  if (count) *count = 0;
  if (pair_id) *pair_id = 0;
  if (has_pair) *has_pair = 0;
  if (provenance) *provenance = 0;
  int status = 0;
  FILE* f = path ? plat_file_open_read(path, kMaxManifestBytes, &status, nullptr) : nullptr;
  if (!f) return nullptr;
  Parser p;
  p.records = static_cast<OverlayManifestEntry*>(std::malloc(kInitialRecords * sizeof(OverlayManifestEntry)));
  if (!p.records) {
    std::fclose(f);
    return nullptr;
  }
  p.capacity = kInitialRecords;
  Line line;
  while (read_line(f, line)) p.line(line);
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error || !p.valid()) {
    std::free(p.records);
    return nullptr;
  }
  if (provenance) *provenance = p.provenance;
  if (count) *count = p.count;
  if (pair_id) *pair_id = p.pair_id;
  if (has_pair) *has_pair = p.has_pair ? 1 : 0;
  return p.records;
}

}  // namespace overlay

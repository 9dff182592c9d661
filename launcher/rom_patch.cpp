// The IPS (and IPS32) and BPS patch appliers. Every position a patch names
// is checked against the patch, the source and the output before it is
// used, and no output larger than ROM_PATCH_MAX_OUTPUT is ever allocated.
#include <cstdlib>
#include <cstring>

#include "launcher/rom_patch.h"

namespace {

constexpr size_t kMaxOutput = ROM_PATCH_MAX_OUTPUT;

// Holds the largest size requested since this thread's latest apply began, not the most recent
// one. It is set before the memory is obtained, so a failed request counts too.
thread_local size_t t_last_allocation = 0;

uint8_t* allocate(size_t size) {
  if (size > t_last_allocation) t_last_allocation = size;
  return static_cast<uint8_t*>(std::malloc(size));
}

bool arguments_ok(const uint8_t* source, size_t source_length, const uint8_t* patch, uint8_t** out,
                  size_t* out_length) {
  // A null source is accepted only as an empty one.
  return out && out_length && patch && (source || source_length == 0);
}

// ---- IPS --------------------------------------------------------------------------

// The growing output of an IPS apply: a copy of the source that records
// extend, never shrink.
struct IpsOutput {
  uint8_t* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;

  // Frees the buffer on every early return of ips_apply, which takes it out of this struct only on
  // success.
  ~IpsOutput() { std::free(data); }

  // Room for end bytes: the capacity doubles until it fits (the exact size
  // where doubling would pass the bound); what lies between the old length
  // and end is zero.
  bool reserve(uint64_t end) {
    // Tested first, in 64 bits, so the narrowing casts below lose nothing.
    if (end > kMaxOutput) return false;
    if (end > capacity) {
      // From a capacity of 4096, an end of 10000 grows to 8192 and then to 16384.
      uint64_t grown = capacity ? capacity : 4096;
      while (grown < end) grown = grown > kMaxOutput / 2 ? end : grown * 2;
      if (grown > t_last_allocation) t_last_allocation = (size_t)grown;
      auto* bigger = static_cast<uint8_t*>(std::realloc(data, (size_t)grown));
      // A failed realloc leaves the old block valid; data still points to it, so the destructor
      // frees it.
      if (!bigger) return false;
      data = bigger;
      capacity = (size_t)grown;
    }
    if (end > length) {
      // Memory from malloc and realloc is not cleared. If the output is 100 bytes long and a
      // record writes 10 bytes at 200, bytes 100 to 199 must read as zero.
      std::memset(data + length, 0, (size_t)end - length);
      length = (size_t)end;
    }
    return true;
  }
};

uint64_t read_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | p[i];
  return v;
}

// ---- BPS --------------------------------------------------------------------------

// Reads a BPS number at *pos; it must end before limit and fit in 64 bits.
bool bps_read_number(const uint8_t* patch, size_t limit, size_t* pos, uint64_t* value) {
  // Ten groups of 7 bits can exceed 64 bits, so the sum is kept in 128 and tested after each byte.
  unsigned __int128 data = 0, shift = 1;
  for (int bytes = 0; bytes < 10; bytes++) {
    if (*pos >= limit) return false;
    const uint8_t x = patch[(*pos)++];
    data += (x & 0x7F) * shift;
    if (data > UINT64_MAX) return false;
    if (x & 0x80) {
      *value = (uint64_t)data;
      return true;
    }
    shift <<= 7;
    // Adding the new place value makes longer encodings start where shorter ones end, so no number
    // has two forms: 0xFF is 127, and 0x00 0x80 is 128 rather than a second 0.
    data += shift;
  }
  return false;
}

// A signed relative offset: the low bit the sign, the rest the magnitude,
// added to *position, which must stay at or above 0.
bool bps_move(const uint8_t* patch, size_t limit, size_t* pos, int64_t* position) {
  uint64_t n = 0;
  if (!bps_read_number(patch, limit, pos, &n)) return false;
  const uint64_t magnitude = n >> 1;
  if (magnitude > (uint64_t)INT64_MAX) return false;
  // For example 7 moves back by 3 and 6 moves forward by 3. A refused move leaves the position
  // unchanged, and the upper bound is left to the caller, which knows the buffer's size.
  if (n & 1) {
    if ((int64_t)magnitude > *position) return false;
    *position -= (int64_t)magnitude;
  } else {
    if ((int64_t)magnitude > INT64_MAX - *position) return false;
    *position += (int64_t)magnitude;
  }
  return true;
}

uint32_t read_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

extern "C" {

size_t rom_patch_last_allocation(void) { return t_last_allocation; }

int ips_detect_format(const uint8_t* data, size_t length) {
  if (!data) return 0;
  if (length > 4 && std::memcmp(data, "PATCH", 5) == 0) return 1;
  if (length > 4 && std::memcmp(data, "IPS32", 5) == 0) return 2;
  if (length >= 4 && std::memcmp(data, "BPS1", 4) == 0) return 3;
  return 0;
}

int ips_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
              uint8_t** out, size_t* out_length) {
  t_last_allocation = 0;
  if (!arguments_ok(source, source_length, patch, out, out_length) || patch_length <= 4) return 0;
  const int format = ips_detect_format(patch, patch_length);
  if (format != 1 && format != 2) return 0;
  const bool wide = format == 2;
  // The 5-byte header plus the end marker: 8 bytes for IPS, 9 for IPS32.
  if (patch_length < (wide ? 9u : 8u) || source_length > kMaxOutput) return 0;
  const int offset_bytes = wide ? 4 : 3;
  const char* marker = wide ? "EEOF" : "EOF";
  const size_t marker_length = wide ? 4 : 3;

  IpsOutput o;
  o.capacity = source_length ? source_length : 4096;
  o.data = allocate(o.capacity);
  if (!o.data) return 0;
  if (source_length) std::memcpy(o.data, source, source_length);
  o.length = source_length;

  size_t pos = 5;
  // Each advance of pos follows a check of the bytes left, so pos never passes patch_length and
  // the subtraction can't wrap.
  while (patch_length - pos >= marker_length && std::memcmp(patch + pos, marker, marker_length) != 0) {
    if (patch_length - pos < (size_t)offset_bytes + 2) return 0;
    const uint64_t offset = read_be(patch + pos, offset_bytes);
    const size_t size = (size_t)read_be(patch + pos + offset_bytes, 2);
    pos += offset_bytes + 2;
    if (size > 0) {
      // The data must be present before the output grows. The copy then uses o.data afresh,
      // because reserve may have moved the buffer.
      if (patch_length - pos < size || !o.reserve(offset + size)) return 0;
      std::memcpy(o.data + offset, patch + pos, size);
      pos += size;
    } else {
      // Size 0 marks a run: a 2-byte count and the byte to repeat. Offset 16, size 0, count 8 and
      // fill 0xFF set bytes 16 to 23.
      if (patch_length - pos < 3) return 0;
      const size_t count = (size_t)read_be(patch + pos, 2);
      const uint8_t fill = patch[pos + 2];
      pos += 3;
      if (!o.reserve(offset + count)) return 0;
      std::memset(o.data + offset, fill, count);
    }
  }
  *out = o.data;
  *out_length = o.length;
  // The caller now owns the buffer; without this the destructor would free it on return.
  o.data = nullptr;
  return 1;
}

int bps_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
              uint8_t** out, size_t* out_length) {
  t_last_allocation = 0;
  // The shortest patch has 19 bytes: the 4-byte header, three one-byte numbers and the 12-byte
  // footer.
  if (!out || !out_length || patch_length <= 18 || !patch || (!source && source_length > 0)) return 0;
  if (std::memcmp(patch, "BPS1", 4) != 0) return 0;
  const size_t footer = patch_length - 12;
  const uint32_t source_crc = read_le32(patch + footer);
  const uint32_t target_crc = read_le32(patch + footer + 4);
  const uint32_t patch_crc = read_le32(patch + footer + 8);
  // The checksum covers all but its own 4 bytes and is compared before any size or command is
  // read.
  if (launcher_crc32_compute(patch, patch_length - 4) != patch_crc) return 0;
  if (launcher_crc32_compute(source, source_length) != source_crc) return 0;

  size_t pos = 4;
  uint64_t source_size = 0, target_size = 0, metadata_size = 0;
  if (!bps_read_number(patch, footer, &pos, &source_size) || !bps_read_number(patch, footer, &pos, &target_size) ||
      !bps_read_number(patch, footer, &pos, &metadata_size))
    return 0;
  // The number reader never moves pos past footer, so footer - pos can't wrap.
  if (source_size != source_length || metadata_size > footer - pos || target_size > kMaxOutput) return 0;
  pos += (size_t)metadata_size;

  const size_t target_length = (size_t)target_size;
  // An empty target still gets one byte, since malloc(0) may return null and would look like a
  // failure.
  uint8_t* target = allocate(target_length ? target_length : 1);
  if (!target) return 0;
  size_t written = 0;
  // Two separate cursors that persist between commands: each copy moves its own from where the
  // previous copy of that kind ended.
  int64_t source_relative = 0, target_relative = 0;
  bool ok = true;
  while (ok && written < target_length) {
    uint64_t n = 0;
    if (!bps_read_number(patch, footer, &pos, &n)) {
      ok = false;
      break;
    }
    // The low two bits pick the command and the rest is the length minus one: 13 is a TargetRead
    // of 4 bytes. A length is at least 1, so each accepted command makes progress.
    const uint64_t length = (n >> 2) + 1;
    if (length > target_length - written) {
      ok = false;
      break;
    }
    const size_t len = (size_t)length;
    switch (n & 3) {
      case 0:  // SourceRead: the source's bytes at the same position
        // The output can be longer than the source, so the position is tested before the
        // subtraction that would wrap.
        ok = written <= source_length && len <= source_length - written;
        if (ok) std::memcpy(target + written, source + written, len);
        break;
      case 1:  // TargetRead: the next patch bytes
        ok = len <= footer - pos;
        if (ok) {
          std::memcpy(target + written, patch + pos, len);
          pos += len;
        }
        break;
      case 2:  // SourceCopy: from anywhere in the source
        ok = bps_move(patch, footer, &pos, &source_relative) && (uint64_t)source_relative <= source_length &&
             len <= source_length - (size_t)source_relative;
        if (ok) {
          std::memcpy(target + written, source + source_relative, len);
          source_relative += (int64_t)len;
        }
        break;
      default:  // TargetCopy: from the output already written, byte by byte
        // Only the start must be already written; the copy may run on into bytes it has just
        // produced.
        ok = bps_move(patch, footer, &pos, &target_relative) && (uint64_t)target_relative < written;
        if (ok) {
          // The forward order matters when the ranges overlap: with 4 bytes written and a start of
          // 3, the last byte is repeated len times. A memmove would not do that.
          for (size_t i = 0; i < len; i++) target[written + i] = target[(size_t)target_relative + i];
          target_relative += (int64_t)len;
        }
        break;
    }
    if (ok) written += len;
  }
  // Leftover command bytes are refused as well. The checksum runs only when ok holds, that is,
  // once the whole target has been filled.
  if (!ok || pos != footer || launcher_crc32_compute(target, target_length) != target_crc) {
    std::free(target);
    return 0;
  }
  *out = target;
  *out_length = target_length;
  return 1;
}

int rom_patch_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
                    uint8_t** out, size_t* out_length) {
  // A null patch is detected as 0 and goes on to ips_apply, which refuses it along with unknown
  // formats.
  if (ips_detect_format(patch, patch_length) == 3)
    return bps_apply(source, source_length, patch, patch_length, out, out_length);
  return ips_apply(source, source_length, patch, patch_length, out, out_length);
}

}  // extern "C"

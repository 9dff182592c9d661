// The PNG writer of screenshots: signature, IHDR, one IDAT holding a zlib
// stream of stored (uncompressed) deflate blocks, IEND. zlib supplies the
// CRC-32 of each chunk, the Adler-32 and the stored blocks (deflate level 0
// gives header 0x78 0x01 and blocks of at most 65,535 bytes). Every write is
// checked; png_write_file writes under a temporary name moved into place.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_video_internal.h"

namespace vor_host {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

bool write_all(std::FILE* file, const void* data, size_t size) {
  return size == 0 || std::fwrite(data, 1, size, file) == size;
}

// The filtered scanlines as one zlib stream of stored blocks; empty on failure.
bool zlib_stored_stream(const std::vector<uint8_t>& raw, std::vector<uint8_t>& out) {
  z_stream zs{};
  if (deflateInit(&zs, Z_NO_COMPRESSION) != Z_OK) return false;
  out.resize(deflateBound(&zs, (uLong)raw.size()) + 16);
  zs.next_in = const_cast<Bytef*>(raw.data());
  zs.avail_in = (uInt)raw.size();
  zs.next_out = out.data();
  zs.avail_out = (uInt)out.size();
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  out.resize(produced);
  return true;
}

}  // namespace

int png_chunk(std::FILE* file, const char type[4], const uint8_t* data, uint64_t length) {
  if (length > 0x7FFFFFFFu) return 0;
  uint8_t head[8];
  put_be32(head, (uint32_t)length);
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type), 4);
  if (data && length) crc = crc32(crc, data, (uInt)length);
  uint8_t tail[4];
  put_be32(tail, (uint32_t)crc);
  return write_all(file, head, 8) && (!data || write_all(file, data, (size_t)length)) && write_all(file, tail, 4) ? 1 : 0;
}

int png_write_rgb(std::FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height) {
  if (!file || !rgb || width == 0 || height == 0) return 0;
  const uint64_t row = 1 + 3ull * width;
  const uint64_t total = row * height;
  if (total > 0x7FFF0000u) return 0;  // one IDAT must hold the stream
  std::vector<uint8_t> raw, stream;
  try {
    raw.resize((size_t)total);
  } catch (...) {
    return 0;
  }
  for (uint32_t y = 0; y < height; y++) {
    uint8_t* line = raw.data() + y * row;
    line[0] = 0;  // filter: none
    std::memcpy(line + 1, rgb + (uint64_t)y * width * 3, (size_t)width * 3);
  }
  uint8_t ihdr[13];
  put_be32(ihdr, width);
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // truecolour RGB
  ihdr[10] = 0;  // compression
  ihdr[11] = 0;  // filter
  ihdr[12] = 0;  // interlace
  if (!write_all(file, kPngSignature, sizeof kPngSignature)) return 0;
  if (!png_chunk(file, "IHDR", ihdr, sizeof ihdr)) return 0;
  bool ok = false;
  try {
    ok = zlib_stored_stream(raw, stream);
  } catch (...) {
    ok = false;
  }
  if (!ok) return 0;
  if (!png_chunk(file, "IDAT", stream.data(), stream.size())) return 0;
  if (!png_chunk(file, "IEND", nullptr, 0)) return 0;
  return std::fflush(file) == 0 && !std::ferror(file) ? 1 : 0;
}

int png_write_file(const char* path, const uint8_t* rgb, uint32_t width, uint32_t height) {
  if (!path || !*path) return 0;
  const std::string temp = std::string(path) + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return 0;
  bool ok = png_write_rgb(f, rgb, width, height) == 1;
  ok = (std::fclose(f) == 0) && ok;
  ok = ok && std::rename(temp.c_str(), path) == 0;
  if (!ok) std::remove(temp.c_str());
  return ok ? 1 : 0;
}

}  // namespace vor_host

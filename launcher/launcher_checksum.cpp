// The launcher's checksums: the project's CRC-32 and SHA-256 (the checksum
// services of the disc code) and the netplay library's SHA-1, under the
// launcher library's names, and the SHA-1 text of a digest.
#include "launcher/rom_patch.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "rnet/rnet.h"

extern "C" {

uint32_t launcher_crc32_compute(const void* data, size_t length) {
  return length ? crc32_compute(data, length) : 0;
}

void launcher_sha256_compute(const void* data, size_t length, uint8_t out[32]) {
  psx_sha256_compute(data, length, out);
}

void launcher_sha1_compute(const void* data, size_t length, uint8_t out[20]) { rnet_sha1(data, length, out); }

void launcher_sha1_hex(const uint8_t digest[20], char out[41]) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 20; i++) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[40] = '\0';
}

}  // extern "C"

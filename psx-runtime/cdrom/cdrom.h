/* Public interface of the CD-ROM drive and disc-image subsystem, and of the
 * checksum services the whole program uses. Compiles as C and as C++.
 *
 * [SECTION] Checksums: CRC-32 and SHA-256 */
#ifndef PSX_CDROM_H
#define PSX_CDROM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- [SECTION] Checksums ---------------------------------------------------
 * CRC-32 with the reflected polynomial 0xEDB88320 (as zlib and IEEE 802.3).
 * crc32_update is the bare register step: it neither inverts on entry nor on
 * exit, so pieces are fed by seeding with 0xFFFFFFFF and inverting the last
 * value; crc32_compute is that whole sequence in one call. */
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t size);
uint32_t crc32_compute(const void* data, uint64_t size);

/* SHA-256 (FIPS 180-4). The context belongs to the caller. */
typedef struct PsxSha256Ctx {
  uint32_t state[8];
  uint64_t total_bytes;
  uint8_t block[64];
  uint64_t block_bytes; /* 0..63 between calls */
} PsxSha256Ctx;

void psx_sha256_init(PsxSha256Ctx* ctx);
void psx_sha256_update(PsxSha256Ctx* ctx, const void* data, uint64_t size);
void psx_sha256_final(PsxSha256Ctx* ctx, uint8_t out[32]);
void psx_sha256_compute(const void* data, uint64_t size, uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif

/* Public interface of the CD-ROM drive and disc-image subsystem, and of the
 * checksum services the whole program uses. Compiles as C and as C++.
 *
 * [SECTION] Checksums: CRC-32 and SHA-256
 * [SECTION] Disc reader API */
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

/* ---- [SECTION] Disc reader API ----------------------------------------------
 * The CD-ROM drive's view of the mounted disc image: C functions over an
 * opaque reader (a PS1::ISOReader). Every sector these functions read passes
 * through the disc-sector patch point before the caller sees it, so that the
 * mod runtime can rewrite what the drive delivers; readers opened directly
 * (identification, start-up, the mod runtime's own hashing) are never patched. */
typedef struct IsoReaderHandle IsoReaderHandle;

/* A new open reader, or NULL (nothing is kept when the image cannot open). */
IsoReaderHandle* iso_open(const char* path);
void iso_close(IsoReaderHandle* reader); /* NULL is ignored */

/* 1 on success, 0 on a NULL reader or a failed read. buffer holds 2,048 bytes. */
int iso_read_sector(IsoReaderHandle* reader, int32_t lba, uint8_t* buffer);
/* 1 on success; 0 on a NULL reader, buffer_len below 2,352 or a failed read. */
int iso_read_raw_sector(IsoReaderHandle* reader, int32_t lba, uint8_t* buffer, int32_t buffer_len);

uint32_t iso_sector_count(IsoReaderHandle* reader);  /* 0 for NULL */
int iso_track_count(IsoReaderHandle* reader);        /* 1 for NULL */
uint32_t iso_track_start_lba(IsoReaderHandle* reader, int32_t track);  /* 0 for NULL */
uint32_t iso_track_pregap_lba(IsoReaderHandle* reader, int32_t track); /* 0 for NULL */
int iso_track_is_audio(IsoReaderHandle* reader, int32_t track);        /* 0 for NULL */

/* The disc-sector patch point. raw is 0 when buffer holds the 2,048 user-data
 * bytes, 1 when it holds the whole 2,352-byte sector. The mod runtime installs
 * mod_runtime_patch_disc_sector here; with none installed sectors pass through
 * unchanged. iso_api_reset removes the hook (module start-up state). */
typedef void (*IsoDiscSectorPatchFn)(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
void iso_set_disc_sector_patch(IsoDiscSectorPatchFn patch);
void iso_api_reset(void);

#ifdef __cplusplus
}
#endif

#endif

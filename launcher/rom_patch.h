/* Checksums and ROM patches of the launcher's cartridge profiles: CRC-32,
 * SHA-1 and SHA-256 of a game file, and the appliers of the published IPS
 * (with its 32-bit-offset variant IPS32) and BPS patch formats. Pure
 * functions on memory; any thread. Compiles as C and as C++. */
#ifndef VOR_LAUNCHER_ROM_PATCH_H
#define VOR_LAUNCHER_ROM_PATCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Checksums ------------------------------------------------------------- */

/* CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial value and final XOR
 * 0xFFFFFFFF); 0 for an empty input. */
uint32_t launcher_crc32_compute(const void* data, size_t length);
void launcher_sha256_compute(const void* data, size_t length, uint8_t out[32]);
void launcher_sha1_compute(const void* data, size_t length, uint8_t out[20]);
/* 40 lower-case hexadecimal digits and a terminating zero. */
void launcher_sha1_hex(const uint8_t digest[20], char out[41]);

/* ---- Patches ------------------------------------------------------------------
 * Each applier gives 1 with a new buffer in *out (the caller frees it with
 * free()) and its length in *out_length, or 0 with nothing allocated. No
 * output is ever larger than ROM_PATCH_MAX_OUTPUT: a patch that asks for more
 * (an IPS record far past the end, a BPS target size) is refused before
 * anything is allocated; no cartridge image comes near. */
#define ROM_PATCH_MAX_OUTPUT ((size_t)256 << 20)

/* Chooses by the first bytes: "PATCH" and "IPS32" to ips_apply, "BPS1" to
 * bps_apply; anything else to ips_apply, which refuses it. */
int rom_patch_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
                    uint8_t** out, size_t* out_length);
/* IPS and IPS32: records of offset, size and data, or of a run (size 0,
 * count, fill byte), up to "EOF" ("EEOF"); a patch without its end marker is
 * accepted when its last record is whole. The output starts as the source
 * and only grows; bytes between the old end and a record are zero. */
int ips_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
              uint8_t** out, size_t* out_length);
/* BPS: the source, target and patch CRC-32s of the footer are checked, the
 * source length must be the declared one, and the four actions must build
 * exactly the declared target. */
int bps_apply(const uint8_t* source, size_t source_length, const uint8_t* patch, size_t patch_length,
              uint8_t** out, size_t* out_length);
/* 1 "PATCH", 2 "IPS32" (both with more than 4 bytes), 3 "BPS1", else 0. */
int ips_detect_format(const uint8_t* data, size_t length);

/* Test seam: the largest output buffer the last apply on this thread asked
 * the allocator for (0 when it allocated nothing). */
size_t rom_patch_last_allocation(void);

#ifdef __cplusplus
}
#endif

#endif

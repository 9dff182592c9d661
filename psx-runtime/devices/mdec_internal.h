/* MDEC kernels shared by the decoder, its tests and its benchmark: the
 * scalar definitions of the inverse transform, of one 16-pixel colour row and
 * of its 15-bit packing, and the vectorised forms the decoder runs (checked against them at init). */
#ifndef PSX_DEVICES_MDEC_INTERNAL_H
#define PSX_DEVICES_MDEC_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* In place: 64 dequantised coefficients to 64 values in -128..127. */
void mdec_idct_scalar(const int16_t* scale, int16_t* block);
void mdec_idct_vector(const int16_t* scale, int16_t* block);
/* One macroblock row: 8 Cr and 8 Cb values (each for a pixel pair), 8 Y of
 * the left and 8 of the right block, to 16 R, G and B values in -128..127. */
void mdec_color_row_scalar(const int16_t* cr, const int16_t* cb, const int16_t* y_left,
                           const int16_t* y_right, int16_t* r_out, int16_t* g_out, int16_t* b_out);
void mdec_color_row_vector(const int16_t* cr, const int16_t* cb, const int16_t* y_left,
                           const int16_t* y_right, int16_t* r_out, int16_t* g_out, int16_t* b_out);
/* Sixteen R, G, B values to 15-bit pixels (32 bytes, little-endian). */
void mdec_pack15_row_scalar(const int16_t* r, const int16_t* g, const int16_t* b, int signed_out, int bit15,
                            uint8_t* out);
void mdec_pack15_row(const int16_t* r, const int16_t* g, const int16_t* b, int signed_out, int bit15,
                     uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif

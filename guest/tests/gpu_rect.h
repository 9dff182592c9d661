/* GPU program (gpu.c): the rectangle it uploads to VRAM and reads back,
 * shared with the host test that checks VRAM. Pixel i is the i-th pixel in
 * row order (row * GPU_RECT_W + column); two pixels per word, the first in
 * the low half. The width is odd, so rows start in the middle of words. */
#ifndef GUEST_TESTS_GPU_RECT_H
#define GUEST_TESTS_GPU_RECT_H

#define GPU_RECT_X      100
#define GPU_RECT_Y      37
#define GPU_RECT_W      5
#define GPU_RECT_H      4
#define GPU_RECT_PIXELS (GPU_RECT_W * GPU_RECT_H)
#define GPU_RECT_WORDS  ((GPU_RECT_PIXELS + 1) / 2)
#define GPU_RECT_PIXEL(i) ((((unsigned)(i) * 0x0843u) ^ 0x5A5Au) & 0xFFFFu)

#endif

// The pixels of a line as the console draws them, shared by the software
// rasteriser and the OpenGL back end so both cover the same pixels with the
// same colours: a Bresenham walk with both end points included (a line of
// length zero is its one pixel), and the colour of a shaded line's k-th pixel.
#ifndef VOR_GPU_LINE_WALK_H
#define VOR_GPU_LINE_WALK_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace gpu_line {

// visit(x, y, k) for each pixel from (x0, y0) to (x1, y1), k counting from 0.
template <class Visit>
inline void walk(int x0, int y0, int x1, int y1, Visit&& visit) {
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  int x = x0, y = y0;
  for (int k = 0;; ++k) {
    visit(x, y, k);
    if (x == x1 && y == y1) break;
    const int e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// Pixels the walk visits.
inline int pixel_count(int x0, int y0, int x1, int y1) {
  return std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
}

// The 15-bit colour of pixel k of a line shaded from c0 to c1 (each channel
// interpolated, the division truncating toward zero).
inline uint16_t shaded_color(uint16_t c0, uint16_t c1, int k, int x0, int y0, int x1, int y1) {
  const int n = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
  int out = 0;
  for (int shift = 0; shift <= 10; shift += 5) {
    const int a = (c0 >> shift) & 31, b = (c1 >> shift) & 31;
    out |= (a + k * (b - a) / n) << shift;
  }
  return static_cast<uint16_t>(out);
}

}  // namespace gpu_line

#endif

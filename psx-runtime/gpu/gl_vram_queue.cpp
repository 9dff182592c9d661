// The upload queue's pure rules: how a rectangle of the CPU VRAM array joins
// the (at most 16) rectangles GL has not received yet, how a full queue
// degrades without a pipeline, and how a transfer is split where it wraps.
// gl_vram.cpp sends the queue to GL.
#include <algorithm>

#include "gl_internal.h"

namespace gl_core {

int up_queue_join(UpQueue* q, int x1, int y1, int x2, int y2) {
  if (x2 < x1 || y2 < y1) return 1;
  x2 = std::min(x2, 1023);
  y2 = std::min(y2, 511);
  for (int i = 0; i < q->count; ++i) {
    UpRect& r = q->rects[i];
    if (x1 >= r.x1 && y1 >= r.y1 && x2 <= r.x2 && y2 <= r.y2) return 1;
    if (r.x1 >= x1 && r.y1 >= y1 && r.x2 <= x2 && r.y2 <= y2) {
      r = UpRect{x1, y1, x2, y2, 1};
      return 1;
    }
    if (r.y1 == y1 && r.y2 == y2 && x2 + 1 >= r.x1 && r.x2 >= x1 - 1) {
      r.x1 = std::min(r.x1, x1);
      r.x2 = std::max(r.x2, x2);
      return 1;
    }
    if (r.x1 == x1 && r.x2 == x2 && y2 + 1 >= r.y1 && r.y2 >= y1 - 1) {
      r.y1 = std::min(r.y1, y1);
      r.y2 = std::max(r.y2, y2);
      return 1;
    }
  }
  if (q->count >= kUploadSlots) return 0;
  q->rects[q->count++] = UpRect{x1, y1, x2, y2, 1};
  return 1;
}

void up_queue_collapse(UpQueue* q, int x1, int y1, int x2, int y2) {
  x2 = std::min(x2, 1023);
  y2 = std::min(y2, 511);
  UpRect box{x1, y1, x2, y2, 1};
  for (int i = 0; i < q->count; ++i) {
    const UpRect& r = q->rects[i];
    box.x1 = std::min(box.x1, r.x1);
    box.y1 = std::min(box.y1, r.y1);
    box.x2 = std::max(box.x2, r.x2);
    box.y2 = std::max(box.y2, r.y2);
  }
  q->rects[0] = box;
  q->count = 1;
}

int up_transfer_split(int x, int y, int w, int h, Rect out[4]) {
  if (w <= 0 || h <= 0) return 0;
  x &= 1023;
  y &= 511;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  const int w0 = std::min(w, 1024 - x), h0 = std::min(h, 512 - y);
  const bool wrap_x = x + w > 1024, wrap_y = y + h > 512;
  int n = 0;
  out[n++] = Rect{x, y, x + w0 - 1, y + h0 - 1};
  if (wrap_x) out[n++] = Rect{0, y, x + w - 1025, y + h0 - 1};
  if (wrap_y) {
    out[n++] = Rect{x, 0, x + w0 - 1, y + h - 513};
    if (wrap_x) out[n++] = Rect{0, 0, x + w - 1025, y + h - 513};
  }
  return n;
}

}  // namespace gl_core

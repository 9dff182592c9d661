// Screenshot requests: another thread (the debug server) stages a path; the
// presenter that next presents takes it, reads back its output and writes a
// PNG, then publishes the result through an atomic sequence. The SDL
// software present takes its shots here (sdl_present_take_shot).
#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/host_internal.h"
#include "host/host_video_internal.h"

namespace vor_host {

namespace {

struct ScreenshotState {
  std::mutex mtx;
  char path[512] = {};
  bool pending = false;
  std::atomic<int> ok{0};
  std::atomic<uint32_t> seq{0};
};
ScreenshotState s_shot;

}  // namespace

int present_shot_request(const char* path) {
  if (!path || !*path || host_state().headless) return 0;
  std::lock_guard<std::mutex> lock(s_shot.mtx);
  std::snprintf(s_shot.path, sizeof s_shot.path, "%s", path);  // at most 511 characters
  s_shot.pending = true;
  return 1;
}

int present_shot_take(char* buffer, int size) {
  if (!buffer || size < 1) return 0;
  std::lock_guard<std::mutex> lock(s_shot.mtx);
  if (!s_shot.pending) return 0;
  const size_t n = std::min(std::strlen(s_shot.path), (size_t)size - 1);
  std::memcpy(buffer, s_shot.path, n);
  buffer[n] = '\0';
  s_shot.pending = false;
  return 1;
}

void present_shot_done(int ok) {
  s_shot.ok.store(ok ? 1 : 0, std::memory_order_relaxed);
  s_shot.seq.fetch_add(1, std::memory_order_release);
}

uint32_t present_shot_seq() { return s_shot.seq.load(std::memory_order_acquire); }
int present_shot_ok() { return s_shot.ok.load(std::memory_order_relaxed); }

void host_screenshot_reset() {
  std::lock_guard<std::mutex> lock(s_shot.mtx);
  s_shot.path[0] = '\0';
  s_shot.pending = false;
  s_shot.ok.store(0);
  s_shot.seq.store(0);
}

void sdl_present_take_shot(SDL_Renderer* renderer) {
  char path[512];
  if (!present_shot_take(path, (int)sizeof path)) return;
  int ok = 0;
  SDL_Surface* read = renderer ? SDL_RenderReadPixels(renderer, nullptr) : nullptr;
  SDL_Surface* rgb = read ? SDL_ConvertSurface(read, SDL_PIXELFORMAT_RGB24) : nullptr;
  if (read) SDL_DestroySurface(read);
  if (rgb) {
    const int w = rgb->w, h = rgb->h;
    if (w > 0 && h > 0) {
      std::vector<uint8_t> tight((size_t)w * (size_t)h * 3);
      for (int y = 0; y < h; y++)
        std::memcpy(tight.data() + (size_t)y * w * 3, static_cast<const uint8_t*>(rgb->pixels) + (size_t)y * rgb->pitch,
                    (size_t)w * 3);
      ok = png_write_file(path, tight.data(), (uint32_t)w, (uint32_t)h);
    }
    SDL_DestroySurface(rgb);
  }
  present_shot_done(ok);
}

}  // namespace vor_host

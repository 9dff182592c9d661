// Image files for the launcher: the window icon, box art, pad pictures,
// brand images and flags decoded to RGBA with stb_image, and OpenGL
// textures made from them, optionally with the top-left colour keyed out.
// The files come from outside: they are read under platform/file.h's rule
// (a FIFO or a folder is refused at once) and their header is checked for a
// sane size before anything is decoded. Every failure is silent: the views
// draw without the picture.
#include <epoxy/gl.h>
#include <SDL3/SDL.h>

#include <cstdlib>
#include <cstring>

// stb_image's implementation, private to this file.
#define STBI_MAX_DIMENSIONS 16384
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include "launcher/launcher_shell.h"
#include "launcher/launcher_shell_internal.h"
#include "platform/file.h"

namespace {

// Launcher images are small; these bounds only stop a hostile file from
// asking for gigabytes.
constexpr uint64_t kMaxImageFileBytes = 64ull << 20;
constexpr uint64_t kMaxImagePixels = 16ull << 20;

// stb_image reads past the end of a short file as zeros: an uncompressed
// TGA (types 1, 2, 3) whose pixels do not all fit is refused instead.
bool tga_cut_short(const uint8_t* b, size_t size, int w, int h) {
  if (size < 18 || (b[2] != 1 && b[2] != 2 && b[2] != 3) || (b[1] != 0 && b[1] != 1)) return false;
  if (std::memcmp(b, "\x89PNG", 4) == 0) return false;
  const uint64_t map_bytes = b[1] ? (uint64_t)(b[5] | (b[6] << 8)) * (uint64_t)((b[7] + 7) / 8) : 0;
  const uint64_t pixel_bytes = (uint64_t)w * (uint64_t)h * (uint64_t)((b[16] + 7) / 8);
  return size < 18 + (uint64_t)b[0] + map_bytes + pixel_bytes;
}

LauncherTexture* load_impl(LauncherTexture* texture, const char* path, int tolerance, bool keyed) {
  if (!texture) return texture;
  texture->id = 0, texture->width = 0, texture->height = 0;
  // Without the launcher's context there is nothing to upload into.
  if (!SDL_GL_GetCurrentContext()) return texture;
  int w = 0, h = 0;
  unsigned char* pixels = launcher_image_load_rgba(path, &w, &h);
  if (!pixels) return texture;
  if (keyed) vor_launcher::apply_color_key(pixels, w, h, tolerance < 0 ? 0 : tolerance);

  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glBindTexture(GL_TEXTURE_2D, 0);
  launcher_image_free(pixels);
  texture->id = id, texture->width = w, texture->height = h;
  return texture;
}

}  // namespace

namespace vor_launcher {

void apply_color_key(uint8_t* rgba, int width, int height, int tolerance) {
  if (!rgba || width <= 0 || height <= 0) return;
  const int kr = rgba[0], kg = rgba[1], kb = rgba[2];
  const size_t count = (size_t)width * (size_t)height;
  for (size_t i = 0; i < count; i++) {
    uint8_t* p = rgba + i * 4;
    if (std::abs(p[0] - kr) <= tolerance && std::abs(p[1] - kg) <= tolerance && std::abs(p[2] - kb) <= tolerance)
      p[3] = 0;
  }
}

}  // namespace vor_launcher

extern "C" {

unsigned char* launcher_image_load_rgba(const char* path, int* width, int* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!path || !path[0]) return nullptr;
  void* data = nullptr;
  size_t size = 0;
  if (plat_file_read_all(path, kMaxImageFileBytes, &data, &size) != PLAT_FILE_OK) return nullptr;
  const stbi_uc* bytes = static_cast<const stbi_uc*>(data);
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = nullptr;
  if (size > 0 && stbi_info_from_memory(bytes, (int)size, &w, &h, &channels) && w > 0 && h > 0 &&
      (uint64_t)w * (uint64_t)h <= kMaxImagePixels && !tga_cut_short(bytes, size, w, h))
    pixels = stbi_load_from_memory(bytes, (int)size, &w, &h, &channels, 4);
  std::free(data);
  if (!pixels) return nullptr;
  if (w <= 0 || h <= 0) {
    stbi_image_free(pixels);
    return nullptr;
  }
  if (width) *width = w;
  if (height) *height = h;
  return pixels;
}

void launcher_image_free(unsigned char* pixels) { stbi_image_free(pixels); }

LauncherTexture* launcher_texture_load(LauncherTexture* texture, const char* path) {
  return load_impl(texture, path, 0, false);
}

LauncherTexture* launcher_texture_load_colorkey(LauncherTexture* texture, const char* path, int tolerance) {
  return load_impl(texture, path, tolerance, true);
}

void launcher_texture_free(LauncherTexture* texture) {
  if (!texture || texture->id == 0) return;
  // A texture outlives no context: without one it is already gone.
  const GLuint id = texture->id;
  if (SDL_GL_GetCurrentContext()) glDeleteTextures(1, &id);
  texture->id = 0;
}

}  // extern "C"

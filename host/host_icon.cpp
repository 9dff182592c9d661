// The window icon: "tarvel.png" in an "assets" folder beside the program (or
// one level up, as in a build tree), found once per process and set on the
// game window after it opens. Every failure keeps the default icon silently.
#include <SDL3/SDL.h>
// stb_image's implementation lives here, private to this file.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/host_video_internal.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace vor_host {

namespace {

// Finds the icon file, decodes it to RGBA and hands it to SDL. The lookup picks a base folder,
// tries fixed places under it and caches the answer, so the first caller's program path decides
// for the whole process. Applying the icon reads and decodes the file anew on each call.
struct IconState {
  bool resolved = false;
  std::string path;
};
IconState s_icon;

std::string parent_of_absolute(const std::string& file) {
  std::error_code ec;
  const fs::path abs = fs::absolute(file, ec);
  return ec ? std::string() : abs.parent_path().string();
}

std::string icon_base_folder(const char* program_path) {
  char exe[4096];
  // The executable's own folder wins; the APPIMAGE and program paths, SDL's base path and the
  // current folder are tried only when it cannot be had.
  if (plat_executable_dir(exe, sizeof exe) == 0 && exe[0]) return exe;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    const std::string dir = parent_of_absolute(appimage);
    if (!dir.empty()) return dir;
  }
  if (program_path && *program_path) {
    const std::string dir = parent_of_absolute(program_path);
    if (!dir.empty()) return dir;
  }
  if (const char* base = SDL_GetBasePath(); base && *base) return base;
  return ".";
}

}  // namespace

std::string window_icon_path_uncached(const char* program_path) {
  return window_icon_path_under(icon_base_folder(program_path));
}

std::string window_icon_path_under(const std::string& base_folder) {
  const fs::path base = base_folder;
  const fs::path candidates[] = {base / "assets" / "tarvel.png", base / "tarvel.png",
                                 base / ".." / "assets" / "tarvel.png"};
  for (const fs::path& c : candidates) {
    // With an error code the test reports a failure as false instead of throwing, so the next
    // candidate is tried.
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c.string();
  }
  return {};
}

std::string psx_window_icon_path(const char* program_path) {
  if (!s_icon.resolved) {
    s_icon.path = window_icon_path_uncached(program_path);
    // Set even when nothing was found, so an empty path is remembered and the folders are not
    // searched again.
    s_icon.resolved = true;
  }
  return s_icon.path;
}

void psx_apply_window_icon(SDL_Window* window, const char* program_path) {
  if (!window) return;
  const std::string path = psx_window_icon_path(program_path);
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return;
  int w = 0, h = 0;
  uint8_t* pixels = host_image_decode_rgba(bytes.data(), bytes.size(), &w, &h);
  if (!pixels) return;
  if (w > 0 && h > 0) {
    // SDL does not copy the pixels here, so they are freed only after the surface is gone; a row
    // is w * 4 bytes.
    if (SDL_Surface* surface = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_RGBA32, pixels, w * 4)) {
      SDL_SetWindowIcon(window, surface);
      SDL_DestroySurface(surface);
    }
  }
  host_image_free(pixels);
}

uint8_t* host_image_decode_rgba(const uint8_t* bytes, size_t size, int* width, int* height) {
  if (!bytes || size == 0 || size > 0x7FFFFFFF) return nullptr;
  int channels = 0;
  // The final 4 forces four bytes per pixel whatever the file holds, which the w * 4 pitch relies
  // on. The result is null on failure and otherwise goes back through host_image_free.
  return stbi_load_from_memory(bytes, (int)size, width, height, &channels, 4);
}

void host_image_free(uint8_t* pixels) { stbi_image_free(pixels); }

}  // namespace vor_host

// Bezel artwork: the path a mod or plugin sets is outside input that is later
// decoded as an image, so it is confined to the assets and mods folders
// beside the executable, and the file is size-checked and its dimensions
// bounded before stb_image decodes it. Failures are reported, never fatal.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "host/host_internal.h"
#include "host/host_setters.h"
#include "host/host_setters_internal.h"

#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wshadow"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace vor_host {

namespace {

constexpr const char* kBezelRoots[] = {"assets", "mods"};

bool inside(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator
    if (c == candidate.end() || *c != *r) return false;
  }
  return c != candidate.end();  // the root itself is no file inside it
}

void report(char* error, int error_size, const std::string& path, const char* reason) {
  char line[1400];
  std::snprintf(line, sizeof line, "bezel artwork %s: %s", path.c_str(), reason);
  std::fprintf(stderr, "tarvel: %s\n", line);
  if (error && error_size > 0) std::snprintf(error, (size_t)error_size, "%s", line);
}

}  // namespace

bool bezel_path_allowed(const std::string& path, std::string* resolved) {
  if (path.empty() || host_state().exe_dir.empty()) return false;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(host_state().exe_dir), ec);
  if (ec) return false;
  fs::path p(path);
  if (p.is_relative()) p = base / p;
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return false;
  for (const char* root : kBezelRoots) {
    const fs::path real_root = fs::weakly_canonical(base / root, ec);
    if (ec) continue;
    if (inside(real, real_root)) {
      if (resolved) *resolved = real.string();
      return true;
    }
  }
  return false;
}

}  // namespace vor_host

extern "C" {

int host_bezel_load_rgba(uint8_t** rgba, int* width, int* height, char* error, int error_size) {
  *rgba = nullptr;
  *width = *height = 0;
  if (error && error_size > 0) error[0] = '\0';
  const std::string path = host_frontend_switches()->bezel_path;
  if (path.empty()) {
    vor_host::report(error, error_size, path, "no artwork set");
    return 0;
  }
  // Checked again at use: the folder may have changed since the setter ran.
  std::string real;
  if (!vor_host::bezel_path_allowed(path, &real)) {
    vor_host::report(error, error_size, path, "outside the assets and mods folders");
    return 0;
  }
  std::error_code ec;
  if (!fs::is_regular_file(real, ec)) {
    vor_host::report(error, error_size, path, "not a readable file");
    return 0;
  }
  const uintmax_t size = fs::file_size(real, ec);
  if (ec || size == 0 || size > (uintmax_t)HOST_BEZEL_FILE_MAX_BYTES) {
    vor_host::report(error, error_size, path, "empty or larger than 32 MiB");
    return 0;
  }
  std::vector<unsigned char> bytes((size_t)size);
  std::ifstream in(real, std::ios::binary);
  if (!in.read((char*)bytes.data(), (std::streamsize)bytes.size())) {
    vor_host::report(error, error_size, path, "read failed");
    return 0;
  }
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &channels)) {
    vor_host::report(error, error_size, path, stbi_failure_reason());
    return 0;
  }
  if (w <= 0 || h <= 0 || w > HOST_BEZEL_MAX_SIDE || h > HOST_BEZEL_MAX_SIDE) {
    vor_host::report(error, error_size, path, "image dimensions out of range");
    return 0;
  }
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &channels, 4);
  if (!pixels) {
    vor_host::report(error, error_size, path, stbi_failure_reason());
    return 0;
  }
  *rgba = pixels;
  *width = w;
  *height = h;
  return 1;
}

void host_bezel_free(uint8_t* rgba) { stbi_image_free(rgba); }

}  // extern "C"

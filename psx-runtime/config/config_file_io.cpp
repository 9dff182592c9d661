// File reading and writing shared by the configuration readers: TOML files
// are checked before toml11 sees them, and files the program rewrites are
// replaced whole through a temporary beside them.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/file.h"
#include "psx-runtime/config/config_internal.h"
#include "psx-runtime/config/toml_guard.h"

namespace fs = std::filesystem;

namespace TarvelV4 {

TomlValue read_toml_file(const fs::path& path, const std::string& path_text, const char* kind) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error(fmt::format("{}: not a regular file", path_text));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: cannot open", path_text));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(fmt::format("{}: cannot read", path_text));
  if (!toml_text_is_utf8(text)) throw std::runtime_error(fmt::format("{}: {} is not valid UTF-8", path_text, kind));
  if (toml_nesting_depth(text) > kMaxTomlNesting)
    throw std::runtime_error(
        fmt::format("{}: {} nests arrays, inline tables or dotted keys more than 64 levels deep", path_text, kind));
  std::istringstream stream(text);
  try {
    return toml::parse<toml::discard_comments, std::map, std::vector>(stream, path_text);
  } catch (const toml::syntax_error& e) {
    throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", path_text, e.what()));
  }
}

bool replace_file_contents(const fs::path& link_or_file, const std::string& text) {
  std::error_code ec;
  // A link is kept: its target is what gets replaced.
  fs::path path = link_or_file;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path target = fs::canonical(path, ec);
    if (ec) return false;
    path = target;
  }
  fs::path temp = path;
  temp += ".tmp";
  // Written whole and flushed to the disk before it replaces the file, and
  // the folder flushed after: a crash or a power loss leaves the old file
  // or the new one.
  FILE* out = plat_file_open_write(temp.c_str(), nullptr);
  if (!out) return false;
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  written = written && plat_file_sync(out) == 0;
  written = std::fclose(out) == 0 && written;
  if (!written) {
    fs::remove(temp, ec);
    return false;
  }
  const fs::file_status old = fs::status(path, ec);
  if (!ec && fs::is_regular_file(old)) fs::permissions(temp, old.permissions(), ec);
  if (plat_file_commit(temp.c_str(), path.c_str()) != 0) {
    fs::remove(temp, ec);  // gone already when only the folder flush failed
    return false;
  }
  return true;
}

std::string stored_path_text(const fs::path& path) {
  std::string text = path.string();
#ifdef _WIN32
  for (char& c : text)
    if (c == '\\') c = '/';
#endif
  return text;
}

}  // namespace TarvelV4

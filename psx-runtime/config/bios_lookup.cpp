// BIOS ROM lookup by model token, for the host's BIOS resolution and the
// BIOS profile reader. File-system errors read as "does not exist".
#include <cctype>
#include <system_error>

#include "config.h"

namespace fs = std::filesystem;

namespace TarvelV4 {

std::string bios_model_token(const fs::path& path) {
  std::string stem = path.stem().string();
  const size_t dash = stem.rfind('-');
  if (dash != std::string::npos) stem = stem.substr(dash + 1);
  for (char& c : stem) c = (char)std::toupper((unsigned char)c);
  return stem;
}

bool bios_name_matches(const fs::path& candidate, const std::string& token) {
  if (token.empty()) return false;
  std::string ext = candidate.extension().string();
  for (char& c : ext) c = (char)std::tolower((unsigned char)c);
  if (ext != ".bin" && ext != ".rom") return false;
  return bios_model_token(candidate) == token;
}

namespace {

// The first regular file of folder (directory order) that matches token.
fs::path search_folder(const fs::path& folder, const std::string& token) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const bool regular = it->is_regular_file(type_ec);  // follows links
    if (type_ec || !regular) continue;
    if (bios_name_matches(it->path(), token)) return it->path();
  }
  return {};
}

}  // namespace

fs::path resolve_bios_rom(const fs::path& requested) {
  if (requested.empty()) return requested;
  std::error_code ec;
  const fs::file_status st = fs::status(requested, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return requested;
  const std::string token = bios_model_token(requested);
  const fs::path parent = requested.parent_path();
  fs::path hit = search_folder(parent, token);
  if (hit.empty()) hit = search_folder(parent / "bios", token);
  return hit.empty() ? requested : hit;
}

}  // namespace TarvelV4

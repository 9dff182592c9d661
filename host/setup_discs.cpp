// The disc list of game.toml that gives the launcher its disc roster: a line
// scanner over the [game] table's discs array (quoted paths, comments, an
// array spread over several lines), keeping at most eight paths shorter than
// 1,024 characters. The file is read under the shared outside-file rule.
#include <cstring>
#include <string>

#include "host/setup_host.h"
#include "platform/file.h"

namespace vor_setup {

int scan_game_toml_discs(const char* toml_path, char (*paths)[kRootCap]) {
  constexpr uint64_t kGameTomlMax = 4u << 20;
  constexpr size_t kLineCap = 1600;  // lines of up to 1,599 characters
  std::string text;
  if (!toml_path || plat_file_read_string(toml_path, kGameTomlMax, text) != PLAT_FILE_OK) return 0;
  int kept = 0;
  bool in_game = false, in_array = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > kLineCap - 1) line.resize(kLineCap - 1);
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (!in_array) {
      if (i >= line.size() || line[i] == '\r' || line[i] == '#') continue;
      if (line[i] == '[') {
        in_game = line.compare(i, 6, "[game]") == 0;
        continue;
      }
      if (!in_game || line.compare(i, 5, "discs") != 0) continue;
      size_t j = i + 5;
      while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) j++;
      if (j >= line.size() || line[j] != '=') continue;
      in_array = true;
      i = j + 1;
    }
    for (; i < line.size(); i++) {
      const char c = line[i];
      if (c == '#') break;
      if (c == ']') return kept;
      if (c != '"') continue;
      const size_t close = line.find('"', i + 1);
      if (close == std::string::npos) break;  // unclosed: the array goes on below
      const size_t len = close - i - 1;
      if (len < kRootCap && kept < kMaxDiscs) {
        std::memcpy(paths[kept], line.data() + i + 1, len);
        paths[kept][len] = '\0';
        kept++;
      }
      i = close;
    }
  }
  return kept;
}

}  // namespace vor_setup

// Helpers shared by the configuration readers of this folder and nothing
// else: the guarded TOML file read, the write-then-rename file replacement,
// path text for stored files and the runtime-block pass of game.toml.
#ifndef PSX_CONFIG_INTERNAL_H
#define PSX_CONFIG_INTERNAL_H

#include <filesystem>
#include <map>
#include <string>
#include <toml.hpp>
#include <vector>

#include "psx-runtime/config/game_config.h"

namespace TarvelV4 {

using TomlValue = toml::basic_value<toml::discard_comments, std::map, std::vector>;

inline bool toml_has_key(const TomlValue& table, const std::string& key) {
  return table.is_table() && table.as_table().count(key) != 0;
}

// Reads a TOML file through the text checks of toml_guard.h. Throws
// std::runtime_error: "{path}: not a regular file", "{path}: cannot open",
// "{path}: cannot read", "{path}: {kind} is not valid UTF-8", the nesting
// refusal, and "TOML syntax error in {path}: {message}".
TomlValue read_toml_file(const std::filesystem::path& path, const std::string& path_text, const char* kind);

// Replaces the file by text: written under "<name>.tmp" beside it, flushed,
// closed and renamed over the file, so a crash or a full disk never leaves
// half a file. Returns false (and removes the temporary) when any step fails.
bool replace_file_contents(const std::filesystem::path& path, const std::string& text);

// Path text as stored files hold it: on Windows with forward slashes; here a
// backslash is part of a file name and stays.
std::string stored_path_text(const std::filesystem::path& path);

// The runtime block of game.toml: [localization], [runtime], [tuvolo_timing],
// [video], [audio] and [controller]. Throws like load_game_config.
RuntimeConfig parse_runtime_block(const TomlValue& root, const std::filesystem::path& project_root);

}  // namespace TarvelV4

#endif

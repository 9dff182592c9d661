// Internal to the front-end setters: where bezel artwork may come from.
#pragma once

#include <string>

namespace vor_host {

// Resolves a bezel artwork path (relative paths from the executable's folder,
// symbolic links and ".." followed) and returns true with the absolute path
// when it lies inside the assets or mods folder beside the executable.
bool bezel_path_allowed(const std::string& path, std::string* resolved);

}  // namespace vor_host

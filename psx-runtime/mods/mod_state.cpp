// The mod state file, state.toml in the mods root: the user's selections,
// format version 2 written (1 and 2 read). The writer makes the text itself
// and publishes it by an atomic rename of state.toml.tmp, flushed to the
// disk before and its folder after; the reader uses
// toml11 and recovers a complete state.toml.tmp when state.toml is missing.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.h"
#include "psx-runtime/mods/mod_manifest.h"
#include "psx-runtime/config/toml_guard.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateName = "state.toml";
constexpr const char* kStateTempName = "state.toml.tmp";
constexpr uint64_t kMaxStateBytes = 16u << 20;  // far above any real selection list

// A TOML basic string. Control bytes other than tab, line feed and carriage
// return (and DEL) cannot stand in one, so they are written as \u escapes.
std::string quote_toml(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Bare when it is a non-empty run of ASCII letters, digits, "_" and "-".
std::string toml_key(const std::string& key) {
  bool bare = !key.empty();
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? key : quote_toml(key);
}

void write_map(std::ostream& out, const char* header, const std::map<std::string, std::string>& map) {
  if (map.empty()) return;
  out << header << "\n";
  for (const auto& [key, value] : map) out << toml_key(key) << " = " << quote_toml(value) << "\n";
}


[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A boolean, integer or string as the text the selections hold.
bool scalar_text(const ModTomlValue& value, std::string& out) {
  if (value.is_boolean()) {
    out = value.as_boolean() ? "true" : "false";
  } else if (value.is_integer()) {
    out = std::to_string(value.as_integer());
  } else if (value.is_string()) {
    out = value.as_string().str;
  } else {
    return false;
  }
  return true;
}

const ModTomlValue* find_key(const ModTomlValue& table, const std::string& key) {
  const auto& map = table.as_table();
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::map<std::string, std::string> read_values(const ModTomlValue& entry, const char* message) {
  std::map<std::string, std::string> values;
  const ModTomlValue* table = find_key(entry, "values");
  if (!table) return values;
  for (const auto& [key, value] : table->as_table()) {
    std::string text;
    if (!scalar_text(value, text)) fail(message);
    values[key] = text;
  }
  return values;
}

// Reads the document at `path` into `selections`; throws on the first problem
// (elements read before it stay).
void read_state(const fs::path& path, std::map<std::string, ModSelection>& selections) {
  // Never blocks on a FIFO nor reads a device or a huge file to its end.
  std::string text;
  const int status = plat_file_read_string(path.string(), kMaxStateBytes, text);
  if (status == PLAT_FILE_TOO_LARGE) fail("state file is larger than 16 MiB");
  if (status == PLAT_FILE_NOT_REGULAR) fail("cannot open " + path.string() + ": not a regular file");
  if (status == PLAT_FILE_MISSING) fail("cannot open " + path.string());
  if (status != PLAT_FILE_OK) fail("cannot read " + path.string());
  // toml11 recurses on nesting and reads past its buffer on malformed
  // UTF-8, so such texts never reach it.
  if (!toml_text_is_utf8(text)) fail("state file is not valid UTF-8");
  if (toml_nesting_depth(text) > kMaxTomlNesting) fail("state file nests more than 64 levels deep");
  std::istringstream stream(text);
  const ModTomlValue doc = toml::parse<toml::discard_comments, std::map, std::vector>(stream, path.string());
  const std::int64_t format = toml::find<std::int64_t>(doc, "format_version");
  if (format != 1 && format != 2) fail("unsupported state format_version");
  if (const ModTomlValue* list = find_key(doc, "package")) {
    for (const ModTomlValue& entry : list->as_array()) {
      entry.as_table();  // an element that is no table is a reader error
      const std::string id = toml::find<std::string>(entry, "id");
      if (!valid_identifier(id)) fail("invalid state package id");
      ModSelection selection;
      const ModTomlValue* enabled = find_key(entry, "enabled");
      selection.enabled = enabled && enabled->is_boolean() && enabled->as_boolean();
      const ModTomlValue* version = find_key(entry, "version");
      if (version && version->is_string()) selection.version = version->as_string().str;
      selection.values = read_values(entry, "state option values must be scalar");
      selections[id] = std::move(selection);
    }
  }
  if (format != 2) return;
  if (const ModTomlValue* list = find_key(doc, "feature")) {
    for (const ModTomlValue& entry : list->as_array()) {
      entry.as_table();
      const std::string package_id = toml::find<std::string>(entry, "package_id");
      const std::string id = toml::find<std::string>(entry, "id");
      if (!valid_identifier(package_id) || !valid_identifier(id)) {
        fail("invalid state feature identity");
      }
      ModFeatureSelection feature;
      feature.enabled = toml::find<bool>(entry, "enabled");
      feature.enabled_set = true;
      feature.values = read_values(entry, "state feature option values must be scalar");
      if (const ModTomlValue* resources = find_key(entry, "resources")) {
        for (const auto& [key, value] : resources->as_table()) {
          if (!valid_identifier(key)) fail("invalid state feature resource id");
          if (!value.is_string()) fail("state feature resource paths must be strings");
          feature.resources[key] = value.as_string().str;
        }
      }
      selections[package_id].features[id] = std::move(feature);
    }
  }
}

}  // namespace

bool ModPackageManager::load_state(std::string* error) {
  selections.clear();
  const fs::path path = root / kStateName;
  const fs::path temp = root / kStateTempName;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // save_state publishes by one rename, so a state.toml.tmp without a
    // state.toml is a save that stopped before that rename. It is taken when
    // it reads back whole; a partly written one is ignored as if absent.
    if (!fs::is_regular_file(temp, ec)) return true;
    // Under the writers' folder lock: a temporary file another player is
    // writing right now is not a stopped save.
    const int lock = plat_file_lock_folder(temp.c_str());
    std::map<std::string, ModSelection> recovered;
    bool whole = !fs::exists(path, ec) && fs::is_regular_file(temp, ec);
    if (whole) {
      try {
        read_state(temp, recovered);
      } catch (const std::exception&) {
        whole = false;
      }
    }
    if (whole) {
      selections = std::move(recovered);
      fs::rename(temp, path, ec);
    }
    plat_file_unlock_folder(lock);
    if (!whole && fs::exists(path, ec)) return load_state(error);  // published meanwhile
    return true;
  }
  try {
    read_state(path, selections);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = path.string() + ": " + e.what();
    return false;
  }
}

bool ModPackageManager::save_state(std::string* error) const {
  const auto fail_with = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail_with("cannot create mods directory: " + ec.message());
  const fs::path temp = root / kStateTempName;
  std::ostringstream out;
  out << "format_version = 2\n";
  for (const auto& [id, selection] : selections) {
    out << "\n[[package]]\n";
    out << "id = " << quote_toml(id) << "\n";
    if (!selection.version.empty()) out << "version = " << quote_toml(selection.version) << "\n";
    const ModPackage* package = find_selected(packages, id, selection);
    if (package && is_legacy_package(*package)) {
      out << "enabled = " << (selection.enabled ? "true" : "false") << "\n";
      write_map(out, "[package.values]", selection.values);
    }
  }
  for (const auto& [id, selection] : selections) {
    const ModPackage* package = find_selected(packages, id, selection);
    for (const auto& [feature_id, feature] : selection.features) {
      bool enabled = feature.enabled;
      if (!feature.enabled_set && package) {
        if (const ModFeature* manifest = find_feature(*package, feature_id)) {
          enabled = manifest->default_enabled;
        }
      }
      out << "\n[[feature]]\n";
      out << "package_id = " << quote_toml(id) << "\n";
      out << "id = " << quote_toml(feature_id) << "\n";
      out << "enabled = " << (enabled ? "true" : "false") << "\n";
      write_map(out, "[feature.values]", feature.values);
      write_map(out, "[feature.resources]", feature.resources);
    }
  }
  // Two players started in one folder both save: the folder lock keeps one
  // from truncating or renaming away the other's temporary file.
  const int lock = plat_file_lock_folder(temp.c_str());
  if (lock < 0) return fail_with("cannot lock mods directory: " + std::string(std::strerror(errno)));
  // The temporary file is opened without blocking: a FIFO there is refused.
  FILE* file = plat_file_open_write(temp.c_str(), nullptr);
  if (!file) {
    plat_file_unlock_folder(lock);
    return fail_with("cannot write " + temp.string());
  }
  const std::string text = out.str();
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  written = written && plat_file_sync(file) == 0;
  written = std::fclose(file) == 0 && written;
  if (!written) {
    plat_file_unlock_folder(lock);
    return fail_with("cannot finish " + temp.string());
  }
  // The rename replaces state.toml atomically (a reader sees the old file or
  // the new one, and a failure leaves the old one in place); the folder is
  // flushed after it so the new one survives a power loss.
  const fs::path path = root / kStateName;
  const bool published = plat_file_commit(temp.c_str(), path.c_str()) == 0;
  const int commit_errno = errno;
  plat_file_unlock_folder(lock);
  if (!published) return fail_with(std::string("cannot publish state: ") + std::strerror(commit_errno));
  return true;
}

}  // namespace TarvelV4

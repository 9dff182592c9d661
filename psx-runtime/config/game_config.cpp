// game.toml reader. Sections are read in a fixed order and the first
// failure ends the read, so a file with several problems always reports the
// same one: [game], [netplay], [recompiler] with its patches, [video],
// data_shards and the code lists, [load_accel.vsync_query], and last the
// runtime block (runtime_config.cpp).
#include "psx-runtime/config/game_config.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <toml.hpp>

#include "psx-runtime/config/config_internal.h"
#include "psx-runtime/config/ps1_exe.h"

namespace fs = std::filesystem;

namespace TarvelV4 {

namespace {

bool has_key(const TomlValue& table, const std::string& key) { return toml_has_key(table, key); }

std::string lower_ascii(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

struct Reader {
  const TomlValue& root;
  GameConfig& cfg;
  std::string path_text;  // the config path, for "{}: " messages

  [[noreturn]] void fail(const std::string& message) const { throw std::runtime_error(message); }

  fs::path project_path(const std::string& value) const { return fs::absolute(cfg.project_root / value); }

  std::vector<uint32_t> hex_list(const TomlValue& table, const std::string& key, const std::string& field) const {
    std::vector<uint32_t> out;
    for (const std::string& text : toml::find<std::vector<std::string>>(table, key)) out.push_back(parse_hex(text, field));
    return out;
  }

  void read_game() {
    const char* name = has_key(root, "game") ? "game" : has_key(root, "program") ? "program" : nullptr;
    if (!name) fail(fmt::format("{}: missing [game] (or [program]) block", path_text));
    const TomlValue& g = toml::find(root, name);
    g.as_table();  // a section that is not a table fails with the library's error
    cfg.name = toml::find<std::string>(g, "name");
    if (has_key(g, "id")) cfg.id = toml::find<std::string>(g, "id");
    if (has_key(g, "region")) cfg.region = toml::find<std::string>(g, "region");
    if (has_key(g, "players")) cfg.players = (int32_t)(uint32_t)toml::find<int64_t>(g, "players");
    std::string program;
    if (has_key(g, "exe"))
      program = toml::find<std::string>(g, "exe");
    else if (has_key(g, "rom"))
      program = toml::find<std::string>(g, "rom");
    else
      fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", path_text));
    cfg.program_path = project_path(program);
    cfg.out_stem = derive_out_stem(fs::path(program).filename().string());

    auto opt_hex = [&](const char* key, const char* field, bool& present) {
      present = has_key(g, key);
      return present ? parse_hex(toml::find<std::string>(g, key), field) : 0u;
    };
    bool has_load, has_entry, has_text, has_stack;
    const uint32_t load = opt_hex("load_address", "game.load_address", has_load);
    const uint32_t entry = opt_hex("entry_pc", "game.entry_pc", has_entry);
    const uint32_t text = opt_hex("text_size", "game.text_size", has_text);
    const uint32_t stack = opt_hex("stack_base", "game.stack_base", has_stack);

    // Values the file leaves out come from the image's header.
    bool header_read = false;
    uint32_t h_load = 0, h_entry = 0, h_text = 0, h_stack = 0;
    if (!has_load || !has_entry || !has_text || !has_stack) {
      std::string ignored;
      if (auto exe = Tarvel::PS1ExeParser::parse_file(cfg.program_path, ignored)) {
        header_read = true;
        h_load = exe->header.load_address();
        h_entry = exe->header.initial_pc();
        h_text = (uint32_t)(((uint64_t)exe->header.image_size() + 4095) & ~4095ull);
        h_stack = exe->header.stack_base();  // the initial stack base at 0x30
      }
    }
    if (has_load)
      cfg.load_address = load;
    else if (header_read)
      cfg.load_address = h_load;
    else
      fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
    cfg.entry_pc = has_entry ? entry : header_read ? h_entry : cfg.load_address;
    if (has_text)
      cfg.text_size = text;
    else if (header_read)
      cfg.text_size = h_text;
    else
      fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
    cfg.stack_base = has_stack ? stack : (header_read && h_stack != 0) ? h_stack : 0x801FFFF0u;

    if (has_key(g, "discs")) {
      for (const std::string& d : toml::find<std::vector<std::string>>(g, "discs")) cfg.discs.push_back(project_path(d));
    } else if (has_key(g, "disc")) {
      cfg.discs.push_back(project_path(toml::find<std::string>(g, "disc")));
    }
    if (has_key(g, "disc_serials")) cfg.disc_serials = toml::find<std::vector<std::string>>(g, "disc_serials");
    if (has_key(g, "disc_crc")) {
      cfg.disc_crc = parse_hex(toml::find<std::string>(g, "disc_crc"), "game.disc_crc");
      cfg.has_disc_crc = true;
    }
    if (has_key(g, "disc_sha1")) cfg.disc_sha1 = lower_ascii(toml::find<std::string>(g, "disc_sha1"));
  }

  void read_netplay() {
    if (!has_key(root, "netplay")) return;
    const TomlValue& n = toml::find(root, "netplay");
    n.as_table();
    NetplayDiscExpect& d = cfg.netplay_disc;
    if (has_key(n, "require_cue")) d.require_full_cue = toml::find<bool>(n, "require_cue");
    if (has_key(n, "required_tracks")) d.track_count = (int32_t)toml::find<int64_t>(n, "required_tracks");
    if (has_key(n, "required_leadout_lba")) {
      d.leadout = (uint32_t)toml::find<int64_t>(n, "required_leadout_lba");
      d.check_leadout = true;
    }
    if (has_key(n, "required_disc_fp")) d.toc_fingerprint = lower_ascii(toml::find<std::string>(n, "required_disc_fp"));
    if (has_key(n, "required_disc_fps"))
      for (const std::string& fp : toml::find<std::vector<std::string>>(n, "required_disc_fps"))
        cfg.required_disc_fps.push_back(lower_ascii(fp));
    if (has_key(n, "local_viewport")) {
      cfg.local_viewport = lower_ascii(toml::find<std::string>(n, "local_viewport"));
      if (!cfg.local_viewport.empty() && cfg.local_viewport != "vertical_split")
        fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'", cfg.local_viewport));
    }
    if (has_key(n, "local_viewport_aspect")) {
      const std::string a = lower_ascii(toml::find<std::string>(n, "local_viewport_aspect"));
      if (!a.empty() && a != "16:9" && a != "21:9" && a != "adaptive")
        fail(fmt::format("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'", a));
      if (!a.empty() && cfg.local_viewport.empty()) fail("[netplay] local_viewport_aspect requires local_viewport");
      cfg.local_viewport_aspect = a;
    }
  }

  void read_patches(const TomlValue& rec) {
    if (!has_key(rec, "patch")) return;
    std::set<std::string> ids;
    std::set<uint32_t> sites;
    for (const TomlValue& e : toml::find(rec, "patch").as_array()) {
      RecompilerPatch p;
      p.id = toml::find<std::string>(e, "id");
      p.address = parse_hex(toml::find<std::string>(e, "address"), "recompiler.patch.address");
      p.expected = parse_hex(toml::find<std::string>(e, "expected"), "recompiler.patch.expected");
      p.replacement = parse_hex(toml::find<std::string>(e, "replacement"), "recompiler.patch.replacement");
      if (has_key(e, "note")) p.note = toml::find<std::string>(e, "note");
      if (p.id.empty()) fail("recompiler.patch.id must not be empty");
      if (p.address & 3)
        fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", path_text, p.id,
                         p.address));
      if (!ids.insert(p.id).second) fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", path_text, p.id));
      const uint32_t physical = p.address & 0x1FFFFFFFu;
      if (!sites.insert(physical).second)
        fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)",
                         path_text, physical));
      cfg.patches.push_back(std::move(p));
    }
  }

  void read_recompiler() {
    if (!has_key(root, "recompiler")) fail(fmt::format("{}: missing [recompiler] block", path_text));
    const TomlValue& r = toml::find(root, "recompiler");
    r.as_table();
    if (!has_key(r, "seeds")) fail(fmt::format("{}: [recompiler] missing 'seeds' field", path_text));
    cfg.seeds_path = project_path(toml::find<std::string>(r, "seeds"));
    if (has_key(r, "bios_thunks")) cfg.bios_thunks_path = project_path(toml::find<std::string>(r, "bios_thunks"));
    if (has_key(r, "bios_config")) cfg.bios_config_path = project_path(toml::find<std::string>(r, "bios_config"));
    cfg.out_dir = project_path(has_key(r, "out_dir") ? toml::find<std::string>(r, "out_dir") : "generated");
    if (has_key(r, "strict")) cfg.strict = toml::find<bool>(r, "strict");
    if (has_key(r, "discovery")) {
      cfg.discovery = toml::find<std::string>(r, "discovery");
      if (cfg.discovery != "whole-image" && cfg.discovery != "reachable")
        fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", path_text));
    }
    if (has_key(r, "out_stem")) cfg.out_stem = toml::find<std::string>(r, "out_stem");
    read_patches(r);
  }

  void read_video() {
    if (!has_key(root, "video")) return;
    const TomlValue& v = toml::find(root, "video");
    v.as_table();
    if (has_key(v, "offer_vulkan")) cfg.offer_vulkan = toml::find<bool>(v, "offer_vulkan");
  }

  void read_code_lists() {
    if (has_key(root, "data_shards")) {
      const TomlValue& d = toml::find(root, "data_shards");
      if (has_key(d, "funcs")) cfg.data_shard_funcs = hex_list(d, "funcs", "data_shards.funcs");
    }
    const TomlValue& r = toml::find(root, "recompiler");
    if (has_key(r, "mod_function_entry_funcs"))
      cfg.mod_function_entry_funcs = hex_list(r, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs");
    if (has_key(r, "hot_funcs")) cfg.hot_funcs = hex_list(r, "hot_funcs", "recompiler.hot_funcs");
    if (has_key(r, "load_charge_batch")) cfg.load_charge_batch = toml::find<bool>(r, "load_charge_batch");
    if (has_key(r, "load_charge_batch_funcs"))
      cfg.load_charge_batch_funcs = hex_list(r, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs");
    if (cfg.load_charge_batch && cfg.load_charge_batch_funcs.empty()) cfg.load_charge_batch_funcs = cfg.hot_funcs;
  }

  void read_vsync_query() {
    if (!has_key(root, "load_accel")) return;
    const TomlValue& la = toml::find(root, "load_accel");
    if (!has_key(la, "vsync_query")) return;
    const TomlValue& q = toml::find(la, "vsync_query");
    static const char* const kKeys[5] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                         "timer1_cache_addr"};
    int present = 0;
    for (const char* k : kKeys) present += has_key(q, k);
    if (present == 0) return;
    if (present != 5)
      fail(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                       "timer1_cache_addr must be set together",
                       path_text));
    uint32_t* const fields[5] = {&cfg.vsync_query_func, &cfg.vsync_query_counter_addr,
                                 &cfg.vsync_query_gpustat_ptr_addr, &cfg.vsync_query_timer1_ptr_addr,
                                 &cfg.vsync_query_timer1_cache_addr};
    for (int i = 0; i < 5; i++)
      *fields[i] = parse_hex(toml::find<std::string>(q, kKeys[i]), std::string("load_accel.vsync_query.") + kKeys[i]);
    if (has_key(q, "event_horizon_sites"))
      cfg.event_horizon_sites = hex_list(q, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites");
    if (has_key(q, "event_horizon_extra_sites"))
      cfg.event_horizon_extra_sites =
          hex_list(q, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites");
    if (has_key(q, "event_horizon_any")) cfg.event_horizon_any = toml::find<bool>(q, "event_horizon_any");
  }
};

}  // namespace

GameConfig load_game_config(const fs::path& path) {
  GameConfig cfg;
  std::error_code ec;
  cfg.config_path = fs::absolute(path, ec);
  if (ec) cfg.config_path = path;
  const std::string path_text = cfg.config_path.string();
  if (!fs::exists(fs::symlink_status(cfg.config_path, ec)))
    throw std::runtime_error(fmt::format("game config not found: {}", path_text));
  cfg.project_root = find_project_root(cfg.config_path);
  cfg.out_dir = cfg.project_root / "generated";
  const TomlValue root = read_toml_file(cfg.config_path, path_text, "game.toml");
  Reader r{root, cfg, path_text};
  r.read_game();
  r.read_netplay();
  r.read_recompiler();
  r.read_video();
  r.read_code_lists();
  r.read_vsync_query();
  cfg.runtime = parse_runtime_block(root, cfg.project_root);
  return cfg;
}

fs::path find_project_root(const fs::path& config_file) {
  std::error_code ec;
  fs::path abs = fs::absolute(config_file, ec);
  if (ec) abs = config_file;
  const fs::path start = abs.parent_path();
  fs::path dir = start;
  static const char* const kMarkers[] = {".gitignore", ".git", "CMakeLists.txt"};
  for (int visited = 0; visited < 8; visited++) {
    for (const char* m : kMarkers)
      if (fs::exists(fs::symlink_status(dir / m, ec))) return dir;
    const fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return start;
}

uint32_t parse_hex(const std::string& text, const std::string& field) {
  auto refuse = [&](const char* why) {
    throw std::runtime_error(fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, why));
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && std::isspace((unsigned char)text[i])) i++;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // "0x" is a prefix only when a digit follows; otherwise the 0 is the number.
  if (i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      std::isxdigit((unsigned char)text[i + 2]))
    i += 2;
  uint64_t value = 0;
  std::size_t digits = 0;
  bool overflow = false;
  for (; i < n && std::isxdigit((unsigned char)text[i]); i++, digits++) {
    const char c = text[i];
    const uint32_t d = (uint32_t)(c <= '9' ? c - '0' : (std::tolower((unsigned char)c) - 'a' + 10));
    value = value * 16 + d;
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0xFFFFFFFFull;  // keep scanning without growing
    }
  }
  if (digits == 0) refuse("invalid stoul argument");
  if (overflow) refuse("stoul argument out of range");
  const uint32_t v = (uint32_t)value;
  return negative ? (uint32_t)(0u - v) : v;
}

std::string derive_out_stem(const std::string& file_name) {
  if (file_name.size() >= 4) {
    const std::string tail = lower_ascii(file_name.substr(file_name.size() - 4));
    if (tail == ".bin" || tail == ".exe") return file_name.substr(0, file_name.size() - 4);
  }
  return file_name;
}

}  // namespace TarvelV4

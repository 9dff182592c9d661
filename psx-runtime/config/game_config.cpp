// game.toml reader. Sections are read in a fixed order and the first
// failure ends the read, so a file with several problems always reports the
// same one: [game], [netplay], [recompiler] with its patches, [video],
// data_shards and the code lists, [load_accel.vsync_query], [widescreen]
// with its bound sites, [widescreen.cull], the bg2d, backdrop and dome
// tables, and last the runtime block (runtime_config.cpp).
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

// A value that is not a table answers false instead of throwing, so an optional section of the
// wrong type looks absent here. Sections that must be tables are therefore followed by an
// as_table() call, which does throw.
bool has_key(const TomlValue& table, const std::string& key) { return toml_has_key(table, key); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 0x7F.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// Carries one load from the parsed tree into the config. Both members are references, so root and
// cfg must outlive the reader. The read methods depend on each other through cfg and must run in
// the order load_game_config uses: later ones rely on fields already filled and on required
// sections already checked. Any failure throws, and the half-filled config is dropped by the
// caller.
struct Reader {
  const TomlValue& root;
  GameConfig& cfg;
  std::string path_text;  // the config path, for "{}: " messages

  // Being noreturn lets the code after a failed check count on the condition, such as a non-null
  // section name in read_game. The message is used as given, so callers put path_text in front
  // themselves where they want it.
  [[noreturn]] void fail(const std::string& message) const { throw std::runtime_error(message); }

  // A relative value is placed under the project root, while an absolute one replaces the root
  // altogether, as path's operator/ defines. With root /p, "iso/a.bin" gives /p/iso/a.bin and
  // "/x/a.bin" stays as it is. Nothing checks here that the file exists.
  fs::path project_path(const std::string& value) const { return fs::absolute(cfg.project_root / value); }

  // Takes an array of strings, not of TOML integers, and keeps order and duplicates. The key must
  // exist, so callers test has_key first; one bad entry fails the whole list, with field naming it
  // in the message.
  std::vector<uint32_t> hex_list(const TomlValue& table, const std::string& key, const std::string& field) const {
    std::vector<uint32_t> out;
    for (const std::string& text : toml::find<std::vector<std::string>>(table, key)) out.push_back(parse_hex(text, field));
    return out;
  }

  // Fills the program's identity and its memory layout. Layout values come from the file first,
  // then from the image's header, then from a default where one exists. It must run first because
  // read_recompiler may replace the out_stem derived here.
  void read_game() {
    // [game] wins when both blocks are present; [program] is then not read at all.
    const char* name = has_key(root, "game") ? "game" : has_key(root, "program") ? "program" : nullptr;
    if (!name) fail(fmt::format("{}: missing [game] (or [program]) block", path_text));
    const TomlValue& g = toml::find(root, name);
    g.as_table();  // a section that is not a table fails with the library's error
    cfg.name = toml::find<std::string>(g, "name");
    if (has_key(g, "id")) cfg.id = toml::find<std::string>(g, "id");
    if (has_key(g, "region")) cfg.region = toml::find<std::string>(g, "region");
    if (has_key(g, "players")) cfg.players = (int32_t)(uint32_t)toml::find<int64_t>(g, "players");
    // One of the two keys is required, and 'exe' is taken when both are given.
    std::string program;
    if (has_key(g, "exe"))
      program = toml::find<std::string>(g, "exe");
    else if (has_key(g, "rom"))
      program = toml::find<std::string>(g, "rom");
    else
      fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", path_text));
    cfg.program_path = project_path(program);
    // Only the last path component is used, so "iso/GAME.EXE" gives the stem "GAME". This is a
    // default: [recompiler].out_stem replaces it later.
    cfg.out_stem = derive_out_stem(fs::path(program).filename().string());

    // Presence is reported apart from the value because 0 is a legal value in the file. The 0
    // returned for a missing key means nothing unless the flag is looked at.
    auto opt_hex = [&](const char* key, const char* field, bool& present) {
      present = has_key(g, key);
      return present ? parse_hex(toml::find<std::string>(g, key), field) : 0u;
    };
    bool has_load, has_entry, has_text, has_stack;
    // All four values are parsed before the image is touched, so a malformed one is reported
    // whether or not the image can be read.
    const uint32_t load = opt_hex("load_address", "game.load_address", has_load);
    const uint32_t entry = opt_hex("entry_pc", "game.entry_pc", has_entry);
    const uint32_t text = opt_hex("text_size", "game.text_size", has_text);
    const uint32_t stack = opt_hex("stack_base", "game.stack_base", has_stack);

    // Values the file leaves out come from the image's header.
    bool header_read = false;
    uint32_t h_load = 0, h_entry = 0, h_text = 0, h_stack = 0;
    // The image is opened only if at least one value is missing, so a config that states all four
    // loads without the image being there. A failed parse is no error by itself; it matters below
    // only for a value that has no other source.
    if (!has_load || !has_entry || !has_text || !has_stack) {
      std::string ignored;
      if (auto exe = Tarvel::PS1ExeParser::parse_file(cfg.program_path, ignored)) {
        header_read = true;
        h_load = exe->header.load_address();
        h_entry = exe->header.initial_pc();
        // Rounded up to a whole 4096-byte page: 0x12345 becomes 0x13000, and 0x13000 stays. The
        // sum is made in 64 bits so that adding 4095 cannot wrap before the mask is applied. A
        // text_size written in the file is not rounded.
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
    // Cannot fail, since the load address settled just above serves as the last resort. That is
    // why load_address has to be decided first.
    cfg.entry_pc = has_entry ? entry : header_read ? h_entry : cfg.load_address;
    if (has_text)
      cfg.text_size = text;
    else if (header_read)
      cfg.text_size = h_text;
    else
      fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
    // A zero in the header counts as no stack given, while a zero written in the file is kept. The
    // default lies 16 bytes below 0x80200000, the end of the console's 2 MB of main RAM seen
    // through KSEG0.
    cfg.stack_base = has_stack ? stack : (header_read && h_stack != 0) ? h_stack : 0x801FFFF0u;

    // 'discs' takes precedence, and its presence alone decides: an empty array leaves the list
    // empty even if 'disc' is also set. The order in the file is the order of the list.
    if (has_key(g, "discs")) {
      for (const std::string& d : toml::find<std::vector<std::string>>(g, "discs")) cfg.discs.push_back(project_path(d));
    } else if (has_key(g, "disc")) {
      cfg.discs.push_back(project_path(toml::find<std::string>(g, "disc")));
    }
    if (has_key(g, "disc_serials")) cfg.disc_serials = toml::find<std::vector<std::string>>(g, "disc_serials");
    // The flag is needed because 0 is a possible CRC and cannot stand for "not given".
    if (has_key(g, "disc_crc")) {
      cfg.disc_crc = parse_hex(toml::find<std::string>(g, "disc_crc"), "game.disc_crc");
      cfg.has_disc_crc = true;
    }
    // Folded to lower case so that a digest typed in either case is stored the same way; its
    // length and digits are not checked here.
    if (has_key(g, "disc_sha1")) cfg.disc_sha1 = lower_ascii(toml::find<std::string>(g, "disc_sha1"));
  }

  // The whole section is optional, and each missing key leaves the field as GameConfig initialised
  // it. The two viewport keys are tied together and must be read in this order.
  void read_netplay() {
    if (!has_key(root, "netplay")) return;
    const TomlValue& n = toml::find(root, "netplay");
    n.as_table();
    NetplayDiscExpect& d = cfg.netplay_disc;
    if (has_key(n, "require_cue")) d.require_full_cue = toml::find<bool>(n, "require_cue");
    if (has_key(n, "required_tracks")) d.track_count = (int32_t)toml::find<int64_t>(n, "required_tracks");
    // check_leadout records that a value was given, so a lead-out of 0 differs from no
    // requirement.
    if (has_key(n, "required_leadout_lba")) {
      d.leadout = (uint32_t)toml::find<int64_t>(n, "required_leadout_lba");
      d.check_leadout = true;
    }
    if (has_key(n, "required_disc_fp")) d.toc_fingerprint = lower_ascii(toml::find<std::string>(n, "required_disc_fp"));
    if (has_key(n, "required_disc_fps"))
      for (const std::string& fp : toml::find<std::vector<std::string>>(n, "required_disc_fps"))
        cfg.required_disc_fps.push_back(lower_ascii(fp));
    // Case is folded before the comparison, so "Vertical_Split" is accepted and stored in lower
    // case. An empty string passes and means the same as leaving the key out.
    if (has_key(n, "local_viewport")) {
      cfg.local_viewport = lower_ascii(toml::find<std::string>(n, "local_viewport"));
      if (!cfg.local_viewport.empty() && cfg.local_viewport != "vertical_split")
        fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'", cfg.local_viewport));
    }
    // The dependency on local_viewport is tested only for a non-empty aspect, so an empty one is
    // accepted without a viewport. The value is checked before the dependency, which decides the
    // message when both are wrong.
    if (has_key(n, "local_viewport_aspect")) {
      const std::string a = lower_ascii(toml::find<std::string>(n, "local_viewport_aspect"));
      if (!a.empty() && a != "16:9" && a != "21:9" && a != "adaptive")
        fail(fmt::format("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'", a));
      if (!a.empty() && cfg.local_viewport.empty()) fail("[netplay] local_viewport_aspect requires local_viewport");
      cfg.local_viewport_aspect = a;
    }
  }

  // Collects the [[recompiler.patch]] entries in file order. An entry is added only after its
  // checks pass, and the two sets keep both ids and patched words unique across the list.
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
      // MIPS instructions are four bytes long and four-byte aligned, so the low two bits must be
      // clear: 0x80010002 leaves 2 and is refused.
      if (p.address & 3)
        fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", path_text, p.id,
                         p.address));
      if (!ids.insert(p.id).second) fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", path_text, p.id));
      // Dropping the top three bits maps the cached and uncached views of a word to one number:
      // 0x80010000 and 0xA0010000 both give 0x00010000. Without this, two patches could target the
      // same instruction. The patch itself keeps the address as written.
      const uint32_t physical = p.address & 0x1FFFFFFFu;
      if (!sites.insert(physical).second)
        fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)",
                         path_text, physical));
      cfg.patches.push_back(std::move(p));
    }
  }

  // This section and its 'seeds' key are required, and read_code_lists later looks the section up
  // without testing for it. Patches are read last, so a fault in the other keys handled here is
  // reported before one in a patch.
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
      // Compared exactly, without folding case, so "Reachable" is refused.
      cfg.discovery = toml::find<std::string>(r, "discovery");
      if (cfg.discovery != "whole-image" && cfg.discovery != "reachable")
        fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", path_text));
    }
    // Overrides the stem read_game derived from the program's file name, hence the need to run
    // after it.
    if (has_key(r, "out_stem")) cfg.out_stem = toml::find<std::string>(r, "out_stem");
    read_patches(r);
  }

  // Takes just the one key this reader needs; the same section is read again by the runtime block
  // pass for its other settings.
  void read_video() {
    if (!has_key(root, "video")) return;
    const TomlValue& v = toml::find(root, "video");
    v.as_table();
    if (has_key(v, "offer_vulkan")) cfg.offer_vulkan = toml::find<bool>(v, "offer_vulkan");
  }

  // Gathers the function address lists from two sections. A data_shards value that is not a table
  // is passed over, because has_key finds no 'funcs' in it.
  void read_code_lists() {
    if (has_key(root, "data_shards")) {
      const TomlValue& d = toml::find(root, "data_shards");
      if (has_key(d, "funcs")) cfg.data_shard_funcs = hex_list(d, "funcs", "data_shards.funcs");
    }
    // No presence test is needed, since read_recompiler has already refused a file without this
    // section.
    const TomlValue& r = toml::find(root, "recompiler");
    if (has_key(r, "mod_function_entry_funcs"))
      cfg.mod_function_entry_funcs = hex_list(r, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs");
    if (has_key(r, "hot_funcs")) cfg.hot_funcs = hex_list(r, "hot_funcs", "recompiler.hot_funcs");
    if (has_key(r, "load_charge_batch")) cfg.load_charge_batch = toml::find<bool>(r, "load_charge_batch");
    if (has_key(r, "load_charge_batch_funcs"))
      cfg.load_charge_batch_funcs = hex_list(r, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs");
    // With batching on and no functions named, the hot functions are used, so hot_funcs must be
    // read before this line. An explicitly empty list gets the same fallback. With batching off,
    // the list stays as the file gave it.
    if (cfg.load_charge_batch && cfg.load_charge_batch_funcs.empty()) cfg.load_charge_batch_funcs = cfg.hot_funcs;
  }

  // The five addresses form one unit: all are given or none. With none of them the method returns
  // early, and the event_horizon keys in the same table are then not read either.
  void read_vsync_query() {
    if (!has_key(root, "load_accel")) return;
    const TomlValue& la = toml::find(root, "load_accel");
    if (!has_key(la, "vsync_query")) return;
    const TomlValue& q = toml::find(la, "vsync_query");
    static const char* const kKeys[5] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                         "timer1_cache_addr"};
    // Each has_key adds 0 or 1, so the sum counts the keys found. Three of five, for example, is
    // refused, while 0 means the feature is not configured.
    int present = 0;
    for (const char* k : kKeys) present += has_key(q, k);
    if (present == 0) return;
    if (present != 5)
      fail(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                       "timer1_cache_addr must be set together",
                       path_text));
    // Matched with kKeys by index, so both arrays must keep the same order; swapping entries in
    // one would store an address in the wrong field without any error.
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

  // ---- [widescreen] ------------------------------------------------------------

  static bool opt_bool(const TomlValue& t, const char* key, bool fallback) {
    // The fallback covers a missing key only. A value that is not a boolean still throws.
    return has_key(t, key) ? toml::find<bool>(t, key) : fallback;
  }
  // Leaves out untouched when the key is missing, so a caller can preload it with a default and
  // ignore the result, as read_aspect_cone does.
  static bool opt_int(const TomlValue& t, const char* key, int64_t& out) {
    if (!has_key(t, key)) return false;
    out = toml::find<int64_t>(t, key);
    return true;
  }
  // Unlike the opt_ helpers this one demands the key: toml::find throws when it is missing, which
  // makes each plain hex_at call a required field.
  uint32_t hex_at(const TomlValue& t, const std::string& key, const std::string& field) const {
    return parse_hex(toml::find<std::string>(t, key), field);
  }

  // Top-level keys and [[widescreen.signed_x_bound]].
  void read_widescreen() {
    if (!has_key(root, "widescreen")) return;
    const TomlValue& w = toml::find(root, "widescreen");
    w.as_table();
    if (has_key(w, "sprite_tag_funcs"))
      cfg.ws_sprite_tag_funcs = hex_list(w, "sprite_tag_funcs", "widescreen.sprite_tag_funcs");
    if (has_key(w, "sprite_anchor_addr"))
      cfg.ws_sprite_anchor_addr = hex_at(w, "sprite_anchor_addr", "widescreen.sprite_anchor_addr");
    // An address of zero counts as not given, so writing "0x0" together with a function list fails
    // in the same way as leaving the address out.
    if (cfg.ws_sprite_anchor_addr == 0 && !cfg.ws_sprite_tag_funcs.empty())
      fail(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", path_text));
    cfg.ws_hud_sprt_squash = opt_bool(w, "hud_sprt_squash", false);
    cfg.ws_auto_ui_squash = opt_bool(w, "auto_ui_squash", false);
    cfg.ws_full_2d = opt_bool(w, "full_2d", false);
    cfg.ws_gte_game_mode = opt_bool(w, "gte_game_mode", false);
    cfg.ws_precise_nclip = opt_bool(w, "precise_nclip", false);
    // Both keys or neither: an address without values to compare, or values without an address, is
    // refused, and so is an empty value list.
    const bool has_gate_addr = has_key(w, "gameplay_state_addr"), has_gate_values = has_key(w, "gameplay_state_values");
    if (has_gate_addr != has_gate_values)
      fail(fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together",
                       path_text));
    if (has_gate_addr) {
      cfg.ws_gameplay_state_addr = hex_at(w, "gameplay_state_addr", "widescreen.gameplay_state_addr");
      cfg.ws_gameplay_state_values = hex_list(w, "gameplay_state_values", "widescreen.gameplay_state_values");
      if (cfg.ws_gameplay_state_values.empty())
        fail(fmt::format("{}: [widescreen] gameplay_state_values must not be empty", path_text));
    }
    // On unless the file turns it off, as is 'offer' at the end; the other switches in this method
    // default to off.
    cfg.ws_native_wide = opt_bool(w, "native_wide", true);
    cfg.ws_nw_hud_corners = opt_bool(w, "nw_hud_corners", false);
    const bool has_lo = has_key(w, "nw_left_hud_packet_lo"), has_hi = has_key(w, "nw_left_hud_packet_hi");
    if (has_lo != has_hi)
      fail(fmt::format("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together",
                       path_text));
    if (has_lo) {
      cfg.ws_nw_left_hud_packet_lo = hex_at(w, "nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
      cfg.ws_nw_left_hud_packet_hi = hex_at(w, "nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
      // The start must be strictly below the end, so equal values are refused as an empty range.
      // The comparison uses the addresses as written, without removing segment bits.
      if (cfg.ws_nw_left_hud_packet_lo >= cfg.ws_nw_left_hud_packet_hi)
        fail(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", path_text));
    }
    cfg.ws_nw_backdrop = opt_bool(w, "nw_backdrop", false);
    cfg.ws_clear_reveal = opt_bool(w, "clear_reveal", false);
    cfg.ws_nw_flat_backdrop = opt_bool(w, "nw_flat_backdrop", false);
    cfg.ws_nw_phase_backdrop = opt_bool(w, "nw_phase_backdrop", false);
    cfg.ws_nw_textured_edges = opt_bool(w, "nw_textured_edges", false);
    int64_t scale = 0;
    if (opt_int(w, "nw_textured_edge_scale", scale)) {
      // Zero is allowed as a special case outside the range; 99 and 401 are refused. The test is
      // made on the signed 64-bit value, so a negative number is caught before the cast could turn
      // it into a large unsigned one.
      if (scale != 0 && (scale < 100 || scale > 400))
        fail(fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", path_text));
      cfg.ws_nw_textured_edge_scale = (uint32_t)scale;
    }
    cfg.ws_nw_full_mirror = opt_bool(w, "nw_full_mirror", false);
    if (has_key(w, "signed_x_bound")) {
      std::set<uint32_t> seen;
      for (const TomlValue& e : toml::find(w, "signed_x_bound").as_array()) {
        WidescreenSignedBoundSite site;
        site.address = hex_at(e, "address", "widescreen.signed_x_bound.address");
        site.expected = hex_at(e, "expected", "widescreen.signed_x_bound.expected");
        // The top six bits of a MIPS instruction are its opcode, and 0x0F is LUI. For example
        // 0x3C020140 shifted right by 26 gives 0x0F and is accepted.
        if ((site.expected >> 26) != 0x0F)
          fail(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI", path_text));
        // Segment bits are dropped for the comparison, so aliases of one instruction count as
        // duplicates, while the message shows the address as the file wrote it.
        if (!seen.insert(site.address & 0x1FFFFFFFu).second)
          fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", path_text, site.address));
        cfg.signed_x_bound_sites.push_back(site);
      }
    }
    cfg.ws_offer = opt_bool(w, "offer", true);
    cfg.ws_offer_ultrawide = opt_bool(w, "offer_ultrawide", false);
    cfg.ws_adaptive_view = opt_bool(w, "adaptive_view", false);
  }

  // [widescreen.cull]: the site lists, forced compares, angle loads, the
  // aspect cone, margins and the recognisers' immediates.
  void read_widescreen_cull() {
    if (!has_key(root, "widescreen")) return;
    const TomlValue& w = toml::find(root, "widescreen");
    if (!has_key(w, "cull")) return;
    const TomlValue& c = toml::find(w, "cull");
    c.as_table();
    // Pairs each plain address list with its key, and a new list of this kind needs one more row.
    // Rows are read from first to last, so their order also fixes which bad list is reported
    // first.
    const struct {
      const char* key;
      std::vector<uint32_t>* list;
    } kLists[] = {
        {"bias_sites", &cfg.cull_bias_sites},         {"range_sites", &cfg.cull_range_sites},
        {"a1_sites", &cfg.cull_a1_sites},             {"screen_x_sites", &cfg.cull_screen_x_sites},
        {"slti_sites", &cfg.cull_slti_sites},         {"slti_lower_sites", &cfg.cull_slti_lower_sites},
        {"bltz_sites", &cfg.cull_bltz_sites},         {"negsub_sites", &cfg.cull_negsub_sites},
        {"vxrange_sites", &cfg.cull_vxrange_sites},   {"depth_sites", &cfg.cull_depth_sites},
        {"plane_nx_sites", &cfg.cull_plane_nx_sites}, {"xclip_load_sites", &cfg.cull_xclip_load_sites},
        {"nclip_keep_sites", &cfg.cull_nclip_keep_sites}, {"nclip_exact_sites", &cfg.cull_nclip_exact_sites},
        {"branch_keep_sites", &cfg.cull_branch_keep_sites},
    };
    for (const auto& l : kLists) cull_hex_list(c, l.key, *l.list);
    if (has_key(c, "keep")) {
      std::set<uint32_t> seen;
      for (const TomlValue& e : toml::find(c, "keep").as_array()) {
        WidescreenCullKeepSite site;
        site.address = hex_at(e, "address", "widescreen.cull.keep.address");
        site.expected = hex_at(e, "expected", "widescreen.cull.keep.expected");
        const int64_t result = toml::find<int64_t>(e, "result");
        // The first mask ignores the lowest opcode bit and so accepts opcodes 10 and 11, SLTI and
        // SLTIU. The second requires opcode 0 and ignores the lowest function bit, accepting 0x2A
        // and 0x2B, SLT and SLTU. For example 0x0043102B masked with 0xFC00003E gives 0x2A and
        // passes as SLTU.
        if ((site.expected & 0xF8000000u) != 0x28000000u && (site.expected & 0xFC00003Eu) != 0x2Au)
          fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path_text));
        // The cast folds two tests into one: -1 becomes the largest 64-bit value and fails the
        // same comparison as 2 does.
        if ((uint64_t)result >= 2) fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", path_text));
        site.result = (int32_t)result;
        if (!seen.insert(site.address & 0x1FFFFFFFu).second)
          fail(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path_text, site.address));
        cfg.cull_keep_sites.push_back(site);
      }
    }
    if (has_key(c, "angle")) {
      std::set<uint32_t> seen;
      for (const TomlValue& e : toml::find(c, "angle").as_array()) {
        WidescreenAngleSite site;
        site.address = hex_at(e, "address", "widescreen.cull.angle.address");
        site.expected = hex_at(e, "expected", "widescreen.cull.angle.expected");
        const uint32_t op = site.expected >> 26;
        // Sign-extended as the processor does it, so 0xFFFF reads as -1 and fails the lower limit.
        const int32_t imm = (int16_t)(site.expected & 0xFFFF);
        // Bits 21 to 25 name the source register and must be zero, so the instruction loads a
        // constant. 0x24020200, for instance, has opcode 9, source 0 and immediate 512, and is
        // accepted.
        if (((site.expected >> 21) & 31) != 0 || (op != 8 && op != 9) || imm < 1 || imm > 1023)
          fail(fmt::format("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]",
                           path_text));
        if (site.address & 3)
          fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", path_text, site.address));
        // This mask also clears the low two bits, which the alignment check above has already
        // shown to be zero, so it compares the same as the mask used for the other sites.
        if (!seen.insert(site.address & 0x1FFFFFFCu).second)
          fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", path_text, site.address));
        cfg.cull_angle_sites.push_back(site);
      }
    }
    if (has_key(c, "aspect_cone")) read_aspect_cone(toml::find(c, "aspect_cone"));
    // Shared by both margins below. This is harmless because opt_int returns true only after
    // storing a new value, and v is used only then.
    int64_t v = 0;
    if (opt_int(c, "guard_pixels", v)) {
      if ((uint64_t)v > 256) fail(fmt::format("{}: [widescreen.cull] guard_pixels must be in [0, 256]", path_text));
      cfg.cull_guard_pixels = (uint32_t)v;
    }
    if (opt_int(c, "activation_guard_pixels", v)) {
      if ((uint64_t)v > 256)
        fail(fmt::format("{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", path_text));
      cfg.cull_activation_guard_pixels = (uint32_t)v;
    }
    // Cleared first so that the file's values replace whatever the field holds, since
    // cull_hex_list appends. An empty array therefore leaves no immediates at all. The height list
    // below works alike.
    if (has_key(c, "screen_w_imms")) {
      cfg.cull_screen_w_imms.clear();
      cull_hex_list(c, "screen_w_imms", cfg.cull_screen_w_imms);
    }
    if (has_key(c, "screen_h_imms")) {
      cfg.cull_screen_h_imms.clear();
      cull_hex_list(c, "screen_h_imms", cfg.cull_screen_h_imms);
    }
    cfg.cull_auto_screen_x = opt_bool(c, "auto_screen_x", false);
    cfg.cull_auto_backdrop = opt_bool(c, "auto_backdrop", false);
  }

  // Differs from hex_list in accepting a missing key and in appending to the list it is given,
  // which is why callers that want replacement clear it first.
  void cull_hex_list(const TomlValue& c, const std::string& key, std::vector<uint32_t>& out) const {
    if (!has_key(c, key)) return;
    for (const std::string& text : toml::find<std::vector<std::string>>(c, key))
      out.push_back(parse_hex(text, "widescreen.cull." + key));
  }

  // One value for each of the three queues. The size is checked before parsing, so the result has
  // exactly three elements and the caller can index 0 to 2 without testing.
  std::vector<uint32_t> cone_three_hex(const TomlValue& a, const std::string& key) const {
    const auto texts = toml::find<std::vector<std::string>>(a, key);
    if (texts.size() != 3)
      fail(fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path_text, key));
    std::vector<uint32_t> out;
    for (const std::string& t : texts) out.push_back(parse_hex(t, "widescreen.cull.aspect_cone." + key));
    return out;
  }

  // A site inherits the register given for the whole cone unless it names its own. The unsigned
  // comparison refuses negative numbers as well as those above 31, the last MIPS register.
  int32_t cone_site_reg(const TomlValue& e, const char* key, uint32_t fallback) const {
    int64_t v = fallback;
    opt_int(e, key, v);
    if ((uint64_t)v > 31)
      fail(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", path_text, key));
    return (int32_t)v;
  }

  // Reads the cone in three stages: shared settings, the three queues, then the compare sites. The
  // shared registers must be in cfg before the sites are read, because each site falls back to
  // them. Apart from the hysteresis and the reserve, the shared keys and queue arrays are
  // required.
  void read_aspect_cone(const TomlValue& a) {
    auto refuse = [&](const char* what) { fail(fmt::format("{}: [widescreen.cull.aspect_cone] {}", path_text, what)); };
    cfg.aspect_cone_forward_addr = hex_at(a, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
    const int64_t type_offset = toml::find<int64_t>(a, "object_type_offset");
    // The order is object, x, z, y, with z ahead of y, and the assignments further down use the
    // same indices.
    const int64_t regs[4] = {toml::find<int64_t>(a, "object_reg"), toml::find<int64_t>(a, "x_reg"),
                             toml::find<int64_t>(a, "z_reg"), toml::find<int64_t>(a, "y_reg")};
    int64_t hysteresis = 0, reserve = 0;
    opt_int(a, "hysteresis_pixels", hysteresis);
    opt_int(a, "queue_reserve", reserve);
    // Ranges are tested on the 64-bit values before anything is narrowed, and the unsigned casts
    // make negative input fail the upper limit.
    if ((uint64_t)type_offset > 65535) refuse("object_type_offset must be in [0, 65535]");
    for (int64_t r : regs)
      if ((uint64_t)r > 31) refuse("register indices must be in [0, 31]");
    if ((uint64_t)hysteresis > 256 || (uint64_t)reserve > 256)
      refuse("hysteresis_pixels and queue_reserve must be in [0, 256]");
    if (cfg.aspect_cone_forward_addr & 1) refuse("forward_addr must be halfword-aligned");
    cfg.aspect_cone_object_type_offset = (uint32_t)type_offset;
    cfg.aspect_cone_object_reg = (uint32_t)regs[0];
    cfg.aspect_cone_x_reg = (uint32_t)regs[1];
    cfg.aspect_cone_z_reg = (uint32_t)regs[2];
    cfg.aspect_cone_y_reg = (uint32_t)regs[3];
    cfg.aspect_cone_hysteresis_pixels = (uint32_t)hysteresis;
    cfg.aspect_cone_queue_reserve = (uint32_t)reserve;
    const std::vector<uint32_t> counts = cone_three_hex(a, "queue_count_addrs");
    const auto caps = toml::find<std::vector<int64_t>>(a, "queue_capacities");
    if (caps.size() != 3)
      fail(fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path_text,
                       "queue_capacities"));
    // Negative capacities are turned away before the masks are parsed; zero and values that are
    // too large are caught in the loop below, with a different message.
    for (int64_t cap : caps)
      if (cap < 0)
        fail(fmt::format("{}: [widescreen.cull.aspect_cone] {} values must be non-negative", path_text,
                         "queue_capacities"));
    const std::vector<uint32_t> masks = cone_three_hex(a, "queue_type_masks");
    for (int q = 0; q < 3; ++q) {
      if (counts[q] & 1) refuse("queue_count_addrs values must be halfword-aligned");
      if (caps[q] < 1 || caps[q] > 32767) refuse("queue_capacities values must be in [1, 32767]");
      // At least one slot must remain once the reserve is taken off: a reserve of 16 fails with a
      // capacity of 16 and passes with 17. The smallest queue thus limits the reserve.
      if (reserve >= caps[q]) refuse("queue_reserve must be smaller than every queue capacity");
      // Each mask is compared with those before it, so a type bit belongs to at most one queue.
      // Masks 0x3, 0x4 and 0x6 fail at q == 2, because 0x3 | 0x4 is 0x7 and shares 0x6 with the
      // third.
      if ((q == 1 && (masks[0] & masks[1]) != 0) || (q == 2 && ((masks[0] | masks[1]) & masks[2]) != 0))
        refuse("queue_type_masks must not overlap");
      cfg.aspect_cone_queue_count_addrs[q] = counts[q];
      cfg.aspect_cone_queue_capacities[q] = (uint32_t)caps[q];
      cfg.aspect_cone_queue_type_masks[q] = masks[q];
    }
    // A missing key and an empty array are treated alike: a cone with no compare to act on is
    // refused.
    const bool has_sites = has_key(a, "sites") && !toml::find(a, "sites").as_array().empty();
    if (!has_sites) refuse("requires at least one [[...sites]] entry");
    std::set<uint32_t> seen;
    for (const TomlValue& e : toml::find(a, "sites").as_array()) {
      WidescreenAspectConeSite site;
      site.address = hex_at(e, "address", "widescreen.cull.aspect_cone.sites.address");
      site.expected = hex_at(e, "expected", "widescreen.cull.aspect_cone.sites.expected");
      // Only the signed compares pass, unlike in the keep list. SLTI is opcode 10; SLT is opcode 0
      // with function 0x2A and a zero shift field.
      const bool slti = (site.expected >> 26) == 10;
      const bool slt = (site.expected >> 26) == 0 && (site.expected & 0x3F) == 0x2A && ((site.expected >> 6) & 31) == 0;
      if (!slti && !slt)
        fail(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT", path_text));
      // An SLTI carries its threshold in the immediate, so 0x28420200 defaults to 512 and needs no
      // key. An SLT compares two registers and has none; its starting value of 0 lies outside the
      // accepted range, which forces the file to supply cosine_threshold. The key, when present,
      // overrides either default.
      int64_t cosine = slti ? (int64_t)(site.expected & 0xFFFF) : 0;
      opt_int(e, "cosine_threshold", cosine);
      if (cosine < 1 || cosine > 1023)
        fail(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is "
                         "required for SLT)",
                         path_text));
      site.cosine_threshold = (int32_t)cosine;
      site.object_reg = cone_site_reg(e, "object_reg", cfg.aspect_cone_object_reg);
      site.x_reg = cone_site_reg(e, "x_reg", cfg.aspect_cone_x_reg);
      site.z_reg = cone_site_reg(e, "z_reg", cfg.aspect_cone_z_reg);
      site.y_reg = cone_site_reg(e, "y_reg", cfg.aspect_cone_y_reg);
      site.queue_guard = opt_bool(e, "queue_guard", true);
      if (site.address & 3)
        fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path_text, site.address));
      if (!seen.insert(site.address & 0x1FFFFFFCu).second)
        fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", path_text, site.address));
      cfg.aspect_cone_sites.push_back(site);
    }
  }

  // widescreen.bg2d, widescreen.backdrop and widescreen.dome.
  void read_widescreen_tables() {
    if (!has_key(root, "widescreen")) return;
    const TomlValue& w = toml::find(root, "widescreen");
    if (has_key(w, "bg2d")) {
      const TomlValue& b = toml::find(w, "bg2d");
      b.as_table();
      // A missing key leaves the field at its initial value. The name for error messages is built
      // from the key, so the two cannot drift apart.
      auto hex_or = [&](const char* key, uint32_t& field) {
        if (has_key(b, key)) field = hex_at(b, key, std::string("widescreen.bg2d.") + key);
      };
      hex_or("count_site", cfg.bg2d_count_site);
      hex_or("startcol_site", cfg.bg2d_startcol_site);
      hex_or("startx_site", cfg.bg2d_startx_site);
      hex_or("stream_left_site", cfg.bg2d_stream_left_site);
      hex_or("stream_right_site", cfg.bg2d_stream_right_site);
      hex_or("bufbase_site", cfg.bg2d_bufbase_site);
      hex_or("cap_site", cfg.bg2d_cap_site);
      hex_or("layer_base", cfg.bg2d_layer_base);
      hex_or("ring_base", cfg.bg2d_ring_base);
      hex_or("map_size_addr", cfg.bg2d_map_size_addr);
      hex_or("layer_stride_addr", cfg.bg2d_layer_stride_addr);
      const struct {
        const char* key;
        uint32_t* field;
      } kInts[] = {{"ring_cols", &cfg.bg2d_ring_cols},
                   {"layer_count", &cfg.bg2d_layer_count},
                   {"layer_struct_stride", &cfg.bg2d_layer_struct_stride},
                   {"packet_cap", &cfg.bg2d_packet_cap}};
      for (const auto& i : kInts) {
        int64_t v = 0;
        if (!opt_int(b, i.key, v)) continue;
        // The upper limit is the largest uint32_t, which makes the cast below lossless. Zero is
        // refused when written; leaving the key out keeps the initial value instead.
        if (v < 1 || v > 4294967295LL) fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", i.key));
        *i.field = (uint32_t)v;
      }
      // A power of two has a single bit set, so removing its lowest set bit leaves zero: 64 & 63
      // is 0, while 48 & 47 is 32 and is refused. Zero would also pass, but the loop above does
      // not accept it from the file.
      if (cfg.bg2d_ring_cols & (cfg.bg2d_ring_cols - 1)) fail("widescreen.bg2d.ring_cols must be a power of two");
      hex_or("init_func", cfg.bg2d_init_func);
    }
    if (has_key(w, "backdrop")) {
      const TomlValue& d = toml::find(w, "backdrop");
      if (has_key(d, "x_sites")) cfg.backdrop_x_sites = hex_list(d, "x_sites", "widescreen.backdrop.x_sites");
      if (has_key(d, "unsquash_funcs"))
        cfg.backdrop_unsquash_funcs = hex_list(d, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs");
    }
    if (has_key(w, "dome")) {
      const TomlValue& d = toml::find(w, "dome");
      if (has_key(d, "call_sites")) cfg.dome_call_sites = hex_list(d, "call_sites", "widescreen.dome.call_sites");
    }
  }
};

}  // namespace

// Finds the project root, parses the file and runs the section readers over one config. Errors
// from any step leave as exceptions, so a caller gets either a complete config or none.
GameConfig load_game_config(const fs::path& path) {
  GameConfig cfg;
  std::error_code ec;
  cfg.config_path = fs::absolute(path, ec);
  if (ec) cfg.config_path = path;
  const std::string path_text = cfg.config_path.string();
  // The link itself is examined, not its target, so a dangling link gets past this test and is
  // refused by read_toml_file as not a regular file.
  if (!fs::exists(fs::symlink_status(cfg.config_path, ec)))
    throw std::runtime_error(fmt::format("game config not found: {}", path_text));
  // Must be set before the reader runs, because project_path resolves the file's relative paths
  // against it.
  cfg.project_root = find_project_root(cfg.config_path);
  cfg.out_dir = cfg.project_root / "generated";
  const TomlValue root = read_toml_file(cfg.config_path, path_text, "game.toml");
  Reader r{root, cfg, path_text};
  // The order is more than a matter of which error comes first: read_recompiler overrides the stem
  // set by read_game, and read_code_lists relies on the section read_recompiler has checked.
  r.read_game();
  r.read_netplay();
  r.read_recompiler();
  r.read_video();
  r.read_code_lists();
  r.read_vsync_query();
  r.read_widescreen();
  r.read_widescreen_cull();
  r.read_widescreen_tables();
  cfg.runtime = parse_runtime_block(root, cfg.project_root);
  return cfg;
}

// Walks upward from the config's folder and returns the nearest folder holding a marker. For
// /p/games/x/game.toml with a marker only in /p, it tries /p/games/x, then /p/games, then /p. If
// none is found, the config's own folder is the root.
fs::path find_project_root(const fs::path& config_file) {
  std::error_code ec;
  fs::path abs = fs::absolute(config_file, ec);
  if (ec) abs = config_file;
  const fs::path start = abs.parent_path();
  fs::path dir = start;
  static const char* const kMarkers[] = {".gitignore", ".git", "CMakeLists.txt"};
  // At most eight folders are looked at, the starting one included, so a marker further up has no
  // effect.
  for (int visited = 0; visited < 8; visited++) {
    for (const char* m : kMarkers)
      if (fs::exists(fs::symlink_status(dir / m, ec))) return dir;
    const fs::path parent = dir.parent_path();
    // The parent of a file system root is the root itself, which ends the walk early.
    if (parent == dir) break;
    dir = parent;
  }
  return start;
}

// Reads text as base 16 whether or not it has a 0x prefix, so "10" is sixteen. Leading blanks and
// one sign are accepted. Scanning stops at the first character that is not a hex digit and the
// rest is not looked at: "1F zz" gives 0x1F. No digits, or a value above 32 bits, throws with the
// field's name.
uint32_t parse_hex(const std::string& text, const std::string& field) {
  auto refuse = [&](const char* why) {
    throw std::runtime_error(fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, why));
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && std::isspace((unsigned char)text[i])) i++;
  bool negative = false;
  // The increment consumes either sign, while only a minus sets the flag.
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
    // Only hex digits get here, and in ASCII the letters sort after '9', so one comparison
    // separates the two groups. 'B' is lowered to 'b' and gives 1 + 10 = 11.
    const uint32_t d = (uint32_t)(c <= '9' ? c - '0' : (std::tolower((unsigned char)c) - 'a' + 10));
    value = value * 16 + d;
    // The limit is on the value, not on the number of digits, so leading zeros do no harm:
    // "000080010000" is accepted, while "100000000" is refused. The flag stays set once raised,
    // whatever digits follow.
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0xFFFFFFFFull;  // keep scanning without growing
    }
  }
  if (digits == 0) refuse("invalid stoul argument");
  if (overflow) refuse("stoul argument out of range");
  const uint32_t v = (uint32_t)value;
  // Negation wraps modulo 2 to the 32nd, so "-1" gives 0xFFFFFFFF and "-10" gives 0xFFFFFFF0.
  return negative ? (uint32_t)(0u - v) : v;
}

// Only these two endings are removed, in any letter case, and the rest keeps its case: "Game.BIN"
// gives "Game", while "GAME_001.23" comes back whole. A name of just ".bin" yields an empty stem.
std::string derive_out_stem(const std::string& file_name) {
  if (file_name.size() >= 4) {
    const std::string tail = lower_ascii(file_name.substr(file_name.size() - 4));
    if (tail == ".bin" || tail == ".exe") return file_name.substr(0, file_name.size() - 4);
  }
  return file_name;
}

}  // namespace TarvelV4

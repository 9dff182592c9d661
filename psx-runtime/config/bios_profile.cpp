// BIOS profile reader. A profile describes an image, not a preference, so a
// [runtime] block is refused; hexadecimal values are strings read by
// parse_hex with the context each key names.
#include "psx-runtime/config/bios_profile.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "psx-runtime/config/config.h"
#include "psx-runtime/config/config_internal.h"

namespace fs = std::filesystem;

namespace TarvelV4 {

namespace {

// Turns one TOML file into a filled BiosProfile in a single pass: find the file and its project
// root, read the image block, then the recompiler block with its optional tables. Required keys
// throw when absent, while optional ones are tested first and otherwise leave the struct's default
// or a fallback worked out here. Since each failed check throws, a caller gets a complete profile
// or none. Relative paths in the profile are joined to the project root, not to the working
// directory.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The value has to be a TOML string; a bare integer is a type error. A missing key throws as well,
// so optional keys are guarded with toml_has_key before the call.
uint32_t hex_key(const TomlValue& t, const char* key, const char* context) {
  return parse_hex(toml::find<std::string>(t, key), context);
}

// An array of tables when present (the library refuses other kinds).
const std::vector<TomlValue>* tables_if_present(const TomlValue& t, const char* key) {
  // Null means the key is absent; an empty array gives a valid pointer and a loop that runs zero
  // times. The pointer refers into t, so it is usable only while the parsed tree lives.
  if (!toml_has_key(t, key)) return nullptr;
  const std::vector<TomlValue>& list = toml::find(t, key).as_array();
  // as_table is called just for its throw, which rejects a wrong element before the caller has
  // read the first one.
  for (const TomlValue& e : list) e.as_table();
  return &list;
}

}  // namespace

BiosProfile load_bios_config(const fs::path& path) {
  BiosProfile p;
  std::error_code ec;
  p.profile_path = fs::absolute(path, ec);
  // A failed fs::absolute returns an empty path, so the path as given is put back for the messages
  // and the checks below.
  if (ec) p.profile_path = path;
  const std::string path_text = p.profile_path.string();
  // The link itself is examined, so a dangling link passes here. A status error also reads as not
  // existing and ends in the same message.
  if (!fs::exists(fs::symlink_status(p.profile_path, ec)))
    fail(fmt::format("config file not found: {}", path_text));
  p.project_root = find_project_root(p.profile_path);
  const TomlValue root = read_toml_file(p.profile_path, path_text, "BIOS profile");
  if (toml_has_key(root, "runtime"))
    fail(fmt::format(
        "{}: a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a preference. Runtime "
        "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
        "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
        "kernel-call HLE tier.)",
        path_text));

  // [program] wins when both blocks exist, and [game] is then ignored.
  const char* image = toml_has_key(root, "program") ? "program" : toml_has_key(root, "game") ? "game" : nullptr;
  if (!image) fail(fmt::format("{}: missing [program] (or [game]) block", path_text));
  const TomlValue& prog = toml::find(root, image);
  prog.as_table();
  p.name = toml::find<std::string>(prog, "name");
  if (toml_has_key(prog, "id")) p.id = toml::find<std::string>(prog, "id");
  std::string rom;
  if (toml_has_key(prog, "rom"))
    rom = toml::find<std::string>(prog, "rom");
  else if (toml_has_key(prog, "exe"))
    rom = toml::find<std::string>(prog, "exe");
  else
    fail(fmt::format("{}: [program] missing 'rom' or 'exe' field", path_text));
  // When the named file is missing, the lookup may return another one with the same model token
  // from that folder or its bios subfolder: a-1001.bin can become b-1001.rom. With no match the
  // requested path comes back unchanged, so rom_path can still name a file that does not exist.
  p.rom_path = resolve_bios_rom(fs::absolute(p.project_root / rom));
  p.load_address = hex_key(prog, "load_address", "program.load_address");
  // Execution starts at the load address unless the profile says otherwise, which is why
  // load_address is read first.
  p.entry_address = toml_has_key(prog, "entry_pc") ? hex_key(prog, "entry_pc", "program.entry_pc") : p.load_address;
  p.text_size = hex_key(prog, "text_size", "program.text_size");
  if (toml_has_key(prog, "image")) {
    const TomlValue& img = toml::find(prog, "image");
    img.as_table();
    if (toml_has_key(img, "sha256")) p.image_sha256 = toml::find<std::string>(img, "sha256");
    if (toml_has_key(img, "redistributable")) p.redistributable = toml::find<bool>(img, "redistributable");
  }

  if (!toml_has_key(root, "recompiler")) fail(fmt::format("{}: missing [recompiler] block", path_text));
  const TomlValue& rec = toml::find(root, "recompiler");
  rec.as_table();
  if (!toml_has_key(rec, "seeds")) fail(fmt::format("{}: [recompiler] missing 'seeds' field", path_text));
  // Joining with an absolute path discards the project root, so absolute entries are kept as
  // written.
  p.seeds_path = fs::absolute(p.project_root / toml::find<std::string>(rec, "seeds"));
  p.out_dir = fs::absolute(p.project_root /
                           (toml_has_key(rec, "out_dir") ? toml::find<std::string>(rec, "out_dir") : "generated"));
  if (toml_has_key(rec, "strict")) p.strict = toml::find<bool>(rec, "strict");
  // The default stem comes from the file name written in the profile, not from rom_path, so a
  // substituted ROM does not rename the output.
  p.out_stem = toml_has_key(rec, "out_stem") ? toml::find<std::string>(rec, "out_stem")
                                             : derive_out_stem(fs::path(rom).filename().string());

  if (const auto* list = tables_if_present(rec, "bios_vectors"))
    for (const TomlValue& e : *list) {
      BiosVectorTable v;
      v.ram_addr = hex_key(e, "ram_addr", "bios_vectors.ram_addr");
      v.index_reg = (int32_t)toml::find<int64_t>(e, "index_reg");
      v.table_rom_addr = hex_key(e, "table_rom_addr", "bios_vectors.table_rom_addr");
      v.table_count = (int32_t)toml::find<int64_t>(e, "table_count");
      if (toml_has_key(e, "table_ram_addr")) v.table_ram_addr = hex_key(e, "table_ram_addr", "bios_vectors.table_ram_addr");
      p.vector_tables.push_back(v);
    }
  if (const auto* list = tables_if_present(rec, "bios_aliases"))
    for (const TomlValue& e : *list)
      p.aliases.push_back({hex_key(e, "ram_addr", "bios_aliases.ram_addr"),
                           hex_key(e, "target_key", "bios_aliases.target_key")});
  if (toml_has_key(rec, "address_model")) {
    const TomlValue& model = toml::find(rec, "address_model");
    model.as_table();
    // The mask is checked but not stored: a profile may leave it out or state this one value,
    // which maps 0x80010000 to 0x00010000.
    if (toml_has_key(model, "normalize_mask") &&
        hex_key(model, "normalize_mask", "address_model.normalize_mask") != 0x1FFFFFFFu)
      fail(fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", path_text));
    if (const auto* list = tables_if_present(model, "copy"))
      for (const TomlValue& e : *list) {
        BiosAddrCopy c;
        c.name = toml::find<std::string>(e, "name");
        c.rom_lo = hex_key(e, "rom_lo", "address_model.copy.rom_lo");
        c.rom_hi = hex_key(e, "rom_hi", "address_model.copy.rom_hi");
        c.ram_lo = hex_key(e, "ram_lo", "address_model.copy.ram_lo");
        c.runtime_base = hex_key(e, "runtime_base", "address_model.copy.runtime_base");
        const std::string key = toml::find<std::string>(e, "dispatch_key");
        // The comparison is exact, so "RAM" is refused; after this check, anything that is not
        // "ram" must be "rom".
        if (key != "ram" && key != "rom")
          fail(fmt::format("{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", path_text,
                           c.name, key));
        c.dispatch_from_ram = key == "ram";
        if (toml_has_key(e, "kernel_bless")) c.kernel_bless = toml::find<bool>(e, "kernel_bless");
        // The move comes last because the error message above still needs c.name.
        p.copies.push_back(std::move(c));
      }
  }
  // Each slot is a table holding ram_addr, not a bare number in a list.
  if (const auto* list = tables_if_present(rec, "install_slots"))
    for (const TomlValue& e : *list) p.install_slots.push_back(hex_key(e, "ram_addr", "install_slots.ram_addr"));
  if (toml_has_key(rec, "runtime_exports")) {
    const TomlValue& ex = toml::find(rec, "runtime_exports");
    ex.as_table();
    // An absent export leaves its address at 0.
    if (toml_has_key(ex, "shell_entry_phys"))
      p.shell_entry = hex_key(ex, "shell_entry_phys", "runtime_exports.shell_entry_phys");
    if (toml_has_key(ex, "deliver_event_ret"))
      p.deliver_event_ret = hex_key(ex, "deliver_event_ret", "runtime_exports.deliver_event_ret");
  }
  return p;
}

}  // namespace TarvelV4

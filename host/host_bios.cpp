// BIOS resolution and verification: where the BIOS file is looked for, the
// size and CRC-32 check against the compiled-in backends, the built-in image,
// the first-run picker, and the one-line sidecars bios.cfg and disc.cfg.
// Resolution runs once before the first session; each session re-validates.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/config/config.h"

namespace fs = std::filesystem;

namespace vor_host {

namespace {

// The built-in step: the bundled image beside the executable, matching the
// bundled backend exactly.
std::string builtin_bios(const PsxBiosBackend* bundled) {
  HostState& h = host_state();
  // The lookup hands its input back unchanged when it finds nothing, so a non-empty result does
  // not prove that a file is there. That is why the next test asks for existence first.
  const std::string q = resolve_bios_path(h.bundled_bios_rel, h.argv0.c_str());
  // The tests stop at the first failure, so activation is reached only when the file's size and
  // CRC select the very backend passed in. An image that matches another registry entry is refused
  // here.
  if (!q.empty() && path_exists_any(q) && bios_backend_for_file(q, nullptr, nullptr) == bundled &&
      psx_bios_activate(bundled))
    return q;
  host_message_box("Bundled BIOS Missing",
                   std::string("This build ships its own BIOS (") + bundled->image->image_id +
                       "), but the bundled image is missing or does not match.\n\nExpected next to the executable:\n" +
                       (h.bundled_bios_rel.empty() ? "(default path)" : h.bundled_bios_rel) +
                       "\n\nReinstall or rebuild.",
                   true);
  return {};
}

// Repeats the file dialog until a file validates or the user cancels. Cancelling returns an empty
// string, which resolve_bios_at_startup reports as no BIOS. In headless mode pick_runtime_file
// fails at once, so the loop ends on its first pass.
std::string first_run_picker() {
  HostState& h = host_state();
  const std::string accepted = bios_accepted_images();
  const std::string& game = h.picker_game_name;
  if (!h.headless)
    handover_show_message_box(
        (game + " — PlayStation BIOS needed").c_str(),
        (game + " requires a PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next window, select your "
                "PlayStation BIOS dump. This build requires the exact image it was compiled from: " +
         accepted +
         ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise legally obtain "
         "it.\n\n(This is NOT the game disc — that is asked for next.)")
            .c_str(),
        false);
  const std::string title = game + " — Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
  for (;;) {
    std::string picked;
    if (!pick_runtime_file(title, "--bios", picked)) return {};
    // A wrong file shows the mismatch box inside the validation and then the dialog opens again.
    // Only an accepted path is written to bios.cfg, where the next start finds it.
    if (validate_bios_for_launch(picked)) {
      write_cached_path(h.argv0.c_str(), "bios.cfg", picked);
      return picked;
    }
  }
}

}  // namespace

// An empty result covers a missing sidecar, an unreadable one and an empty first line alike.
// Binary mode leaves a carriage return in place, so line ends are stripped by hand, while trailing
// blanks stay part of the path.
std::string read_cached_path(const char* argv0, const std::string& name) {
  std::ifstream in(sidecar_cfg_path(argv0, name), std::ios::binary);
  if (!in) return {};
  std::string line;
  std::getline(in, line, '\n');
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Replaces the whole sidecar with one line. A file that cannot be opened is skipped silently; the
// picker still returns its path, so only the next start is affected.
void write_cached_path(const char* argv0, const std::string& name, const std::string& path) {
  std::ofstream out(sidecar_cfg_path(argv0, name), std::ios::binary | std::ios::trunc);
  if (out) out << path << '\n';
}

// Searches from the nearest place to the widest: the text as given, the ROM lookup on it, each
// folder upward from the executable, the ROM lookup in those folders, then the tarvel-v4
// subfolder. When nothing matches the text comes back unchanged, so callers must test existence
// themselves.
std::string resolve_bios_path(const std::string& text, const char* argv0) {
  if (text.empty()) return {};
  if (path_exists_any(text)) return absolute_or_same(text);
  const fs::path rom = TarvelV4::resolve_bios_rom(text);
  // A result equal to the input is read as no substitution, and the search goes on.
  if (rom != fs::path(text)) return absolute_or_same(rom.string());
  // Joining a folder with an absolute path yields just that absolute path, so the upward searches
  // below could not find anything new.
  if (plat_path_is_absolute(text.c_str())) return text;
  const std::string exe_dir = exe_dir_from_argv(argv0);
  const std::string top = install_tree_root(exe_dir);
  const std::string found = find_upward(exe_dir, text, top);
  // find_upward names the folder that holds the file, so the relative text is appended again.
  if (!found.empty()) return (fs::path(found) / text).string();
  // The model-token lookup in each folder of the install tree.
  fs::path folder = absolute_or_same(exe_dir);
  const fs::path limit = fs::path(top).lexically_normal();
  for (;;) {
    const fs::path c = folder / text;
    const fs::path r = TarvelV4::resolve_bios_rom(c);
    if (r != c && path_exists_any(r)) return r.string();
    // The limit is compared after the folder has been tried, so the top folder is searched too:
    // from /a/b/c with top /a the loop visits c, b and a.
    if (folder.lexically_normal() == limit) break;
    const fs::path parent = folder.parent_path();
    // A root directory is its own parent. Without this test the loop would never end if the limit
    // is not an ancestor of the starting folder.
    if (parent.empty() || parent == folder) break;
    folder = parent;
  }
  const std::string sub = (fs::path("tarvel-v4") / text).string();
  const std::string in_sub = find_upward(exe_dir, sub, top);
  if (!in_sub.empty()) return (fs::path(in_sub) / sub).string();
  return text;
}

// Returns null for a file that is unreadable, empty, too large or unknown. The length is stored as
// soon as it is known and the CRC only after a full read, so a caller that uses them after a null
// result must initialise both.
const PsxBiosBackend* bios_backend_for_file(const std::string& path, uint32_t* crc_out, uint64_t* length_out) {
  // Opening at the end lets tellg report the size before anything is allocated.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return nullptr;
  const std::streamoff end = in.tellg();
  if (end < 0) return nullptr;
  const uint64_t length = (uint64_t)end;
  if (length_out) *length_out = length;
  if (length < 1 || length > (64ull << 20)) return nullptr;  // no BIOS is near that size
  std::vector<uint8_t> data((size_t)length, 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), (std::streamsize)length);
  // A short read would leave zeros at the end of the buffer and give a CRC of data that is not in
  // the file, so it counts as no match.
  if ((uint64_t)in.gcount() != length) return nullptr;
  const uint32_t crc = crc32_compute(data.data(), length);
  if (crc_out) *crc_out = crc;
  return bios_backend_for_image(crc, length);
}

// Size and CRC must both agree; the first matching entry wins, and entries without an image are
// passed over.
const PsxBiosBackend* bios_backend_for_image(uint32_t crc, uint64_t length) {
  for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    if (b && b->image && b->image->size == length && b->image->crc32 == crc) return b;
  }
  return nullptr;
}

// Success also activates the matching backend, so this is more than a query. The box appears only
// when no backend matches; a failed activation returns false without one. A file that could not be
// opened is reported with 0 bytes and CRC 0.
bool validate_bios_for_launch(const std::string& path) {
  uint32_t crc = 0;
  uint64_t length = 0;
  if (const PsxBiosBackend* b = bios_backend_for_file(path, &crc, &length)) return psx_bios_activate(b) != 0;
  char text[512];
  // A long list of accepted images is cut to fit the buffer, terminator included.
  std::snprintf(text, sizeof text,
                "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build "
                "accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                (unsigned long long)length, crc, bios_accepted_images().c_str());
  host_message_box("BIOS Mismatch", text, true);
  return false;
}

// Bundled images are left out, since the list tells the user what to supply. A size of 524288
// bytes is shown as 512 KB.
std::string bios_accepted_images() {
  std::string out;
  for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
    const PsxBiosBackend* b = psx_bios_registry[i];
    if (!b || !b->image || b->image->bundled) continue;
    if (!out.empty()) out += ", ";
    out += std::string(b->image->image_id ? b->image->image_id : "?") + " (" +
           std::to_string(b->image->size / 1024) + " KB)";
  }
  return out.empty() ? "(this build ships its own BIOS)" : out;
}

// Walks from the executable's folder up to the install root and returns the first accepted file,
// so a closer folder beats a higher one and, within a folder, the order of kFolders and then
// kNames decides.
std::string discover_retail_bios_near(const char* argv0) {
  static const char* const kFolders[] = {"bios", "", "system", "firmware", "tarvel/bios", "tarvel-v4/bios"};
  // On a case-sensitive file system each spelling is a different file, so the variants are tried
  // one by one.
  static const char* const kNames[] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN",
                                       "scph-1001.bin", "SCPH1001.bin", "scph1001.BIN"};
  const std::string exe_dir = exe_dir_from_argv(argv0);
  const fs::path limit = fs::path(install_tree_root(exe_dir)).lexically_normal();
  fs::path folder = absolute_or_same(exe_dir);
  for (;;) {
    for (const char* sub : kFolders) {
      for (const char* name : kNames) {
        // The empty entry in kFolders stands for the folder itself.
        const fs::path c = (*sub ? folder / sub : folder) / name;
        std::error_code ec;
        if (!fs::is_regular_file(c, ec)) continue;
        bool accepted = false;
        if (psx_bios_registry_count > 0) {
          const PsxBiosBackend* b = bios_backend_for_file(c.string(), nullptr, nullptr);
          // A bundled image does not count as a retail one, even when it carries one of these
          // names.
          accepted = b && b->image && b->image->bundled == 0;
        } else {
          // With an empty registry the backend lookup returns null, so only the two outputs
          // matter. They stay 0 if the file cannot be read, and the test then fails.
          uint32_t crc = 0;
          uint64_t length = 0;
          // No registry: the CRC-32 of the SCPH-1001 retail image.
          bios_backend_for_file(c.string(), &crc, &length);
          accepted = length == 524288 && crc == 0x37157331u;
        }
        if (accepted) return weakly_canonical_or_absolute(c.string());
      }
    }
    // The search stays inside the install tree, like every upward search.
    if (folder.lexically_normal() == limit) return {};
    const fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return {};
    folder = parent;
  }
}

// The path is written only on success, so a cancelled dialog leaves the caller's value alone. The
// option name serves only the headless message.
bool pick_runtime_file(const std::string& title, const std::string& option_name, std::string& path) {
  if (host_state().headless) {
    std::fprintf(stderr,
                 "tarvel: headless — cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>   (or set "
                 "it in game.toml).\n",
                 title.c_str(), option_name.c_str());
    return false;
  }
  std::string picked;
  if (!handover_open_file_dialog(title.c_str(), picked)) return false;
  path = picked;
  return true;
}

// Picks one path and returns it only after its backend was activated; an empty result means there
// is nothing to start with.
std::string resolve_bios_at_startup(const StartupValues& v) {
  HostState& h = host_state();
  const PsxBiosBackend* bundled = psx_bios_bundled();
  const bool builtin_allowed = h.openbios_allowed && bundled != nullptr;
  std::string chosen;
  std::string candidate;
  bool have_candidate = false;
  // If the built-in image is allowed and nothing else can be selected, given and remembered paths
  // are not looked at and the built-in step decides alone.
  if (!(builtin_allowed && !psx_bios_has_selectable())) {
    if (v.bios_given && !v.bios_path.empty()) {
      candidate = resolve_bios_path(v.bios_path, h.argv0.c_str());
      have_candidate = !candidate.empty();
    } else {
      // The remembered path is used only when no BIOS was given. A given path that does not exist
      // is not replaced by it.
      candidate = read_cached_path(h.argv0.c_str(), "bios.cfg");
      have_candidate = !candidate.empty() && path_exists_any(candidate);
    }
  }
  if (have_candidate && path_exists_any(candidate)) {
    // A candidate that exists but fails validation falls back to the built-in image if that is
    // allowed. Otherwise the result stays empty; the picker opens only when no candidate file
    // exists.
    if (validate_bios_for_launch(candidate))
      chosen = candidate;
    else if (builtin_allowed)
      chosen = builtin_bios(bundled);
  } else if (builtin_allowed) {
    chosen = builtin_bios(bundled);
  } else if (psx_bios_registry_count == 0) {
    host_message_box("Setup host — finish Generate & rebuild",
                     "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & "
                     "rebuild in the launcher. After that succeeds, open this same shortcut again — it starts the "
                     "game from build-release/ (where bios/, mods/, and settings live).\n\nOr run "
                     "build-release/<game>.exe directly.",
                     true);
  } else {
    chosen = first_run_picker();
  }
  if (chosen.empty()) std::fprintf(stderr, "tarvel: no BIOS selected; exiting.\n");
  return chosen;
}

}  // namespace vor_host

// Mod runtime start-up: the one RuntimeMods record, initialisation on the
// mods root, the netplay clear, the accessors the host reads, the table of
// the machine's services, and the file hash every image identity of the
// runtime is taken with.
#include <cstdio>
#include <memory>

#include "platform/file.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/cdrom/cue_sheet.h"
#include "psx-runtime/cdrom/iso_reader.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"

namespace TarvelV4 {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBlockBytes = 1048576;

// No plan: what initialisation and the netplay clear both drop.
void drop_plan(RuntimeMods& s) {
  s.active = ModResolution();
  s.preview = ModResolution();
  s.raw_write_index.clear();
  s.user_write_index.clear();
  s.raw_overlay_index.clear();
  s.user_overlay_index.clear();
  s.effective_disc_path.clear();
  s.boot_decided = false;
  s.boot_rejected = false;
  s.disc_patches_enabled = false;
  s.disc_guard_failed = false;
  s.current_plugin = nullptr;
  s.last_error.clear();
}

// Back to the start-up values; the manager keeps nothing of its old root.
void reset(RuntimeMods& s) {
  drop_plan(s);
  s.manager.set_root({});
  s.game_id.clear();
  s.exe_sha256.clear();
  s.disc_sha256.clear();
  s.hashed_disc_path.clear();
  s.entry_pc = 0;
  s.initialized = false;
}

}  // namespace

std::string sha256_text(PsxSha256Ctx& ctx) {
  std::vector<std::uint8_t> digest(32);
  psx_sha256_final(&ctx, digest.data());
  return hex_bytes(digest);
}

RuntimeMods& state() {
  static RuntimeMods mods;
  return mods;
}

namespace {
ModGuestServices s_guest;
}

void mod_runtime_set_guest_services(const ModGuestServices* services) { s_guest = services ? *services : ModGuestServices{}; }

const ModGuestServices& mod_runtime_guest_services() { return s_guest; }

bool mod_runtime_initialize(const fs::path& mods_root, const std::string& game_id, std::uint32_t entry_pc,
                            const fs::path& program_image, std::string* error) {
  RuntimeMods& s = state();
  reset(s);
  s.manager.set_root(mods_root);
  s.game_id = game_id;
  s.entry_pc = entry_pc & 0x1FFFFFFFu;
  if (!s.manager.scan(&s.last_error) || !s.manager.load_state(&s.last_error)) {
    if (error) *error = s.last_error;
    return false;
  }
  for (const std::string& ignored : s.manager.diagnostics) {
    std::fprintf(stderr, "tarvel: mod manifest ignored: %s\n", ignored.c_str());
  }
  // A program image that cannot be hashed only leaves the exe targets
  // unmatched. A PS-X EXE is its 2 KiB header and at most all of RAM: a
  // larger file is not one and is not read.
  if (!sha256_file(program_image, s.exe_sha256, &s.last_error, kProgramImageMaxBytes)) {
    s.exe_sha256.clear();
    s.last_error.clear();
  }
  s.initialized = true;
  return true;
}

bool mod_runtime_clear_for_netplay(std::string* error) {
  RuntimeMods& s = state();
  if (error) error->clear();
  if (!s.initialized) return true;
  drop_plan(s);
  std::printf("tarvel: mods cleared for netplay (vanilla session)\n");
  std::fflush(stdout);
  return true;
}

const std::string& mod_runtime_fingerprint() { return state().active.fingerprint; }

const fs::path& mod_runtime_effective_disc_path() { return state().effective_disc_path; }

bool sha256_file(const fs::path& path, std::string& hash, std::string* error, std::uint64_t max_bytes) {
  const auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  hash.clear();
  if (path.empty()) return true;
  const DiscPathResolution disc = resolve_disc_path(path);
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);

  if (path_has_extension_ci(disc.mount_path, ".chd")) {
    const std::string mount = disc.mount_path.string();
    PS1::ISOReader reader;
    if (!reader.Open(mount)) return fail("cannot decode image fingerprint: " + mount);
    std::uint8_t sector[PS1::kRawSectorBytes];
    const std::uint32_t count = reader.GetSectorCount();
    for (std::uint32_t lba = 0; lba < count; lba++) {
      if (!reader.ReadRawSector(lba, sector)) return fail("cannot finish decoding image fingerprint: " + mount);
      psx_sha256_update(&ctx, sector, sizeof sector);
    }
    hash = sha256_text(ctx);
    return true;
  }

  // Regular files only: a FIFO or a device would never end the hash.
  const std::string data = disc.data_track_path.string();
  int status = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> in(plat_file_open_read(data.c_str(), max_bytes, &status, nullptr),
                                           &std::fclose);
  if (!in) {
    if (status == PLAT_FILE_TOO_LARGE) return fail("cannot fingerprint image (too large): " + data);
    return fail("cannot fingerprint image: " + data);
  }
  std::vector<std::uint8_t> block(kHashBlockBytes);
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), in.get());
    psx_sha256_update(&ctx, block.data(), n);
    if (n < block.size()) break;
  }
  if (std::ferror(in.get())) return fail("cannot finish fingerprinting image: " + data);
  hash = sha256_text(ctx);
  return true;
}

}  // namespace TarvelV4

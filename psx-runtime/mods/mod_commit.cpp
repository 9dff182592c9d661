// Mod plan commit: resolve the selections for this game and disc, prove that
// every checked overlay sits on the stock bytes it was made for, build or
// reuse the derived disc, save the selections, and only then make the plan
// active with its sector indexes. Any failure leaves the previous plan.
//
// [SECTION] Stock overlay ranges
// [SECTION] Sector indexes
// [SECTION] Commit
#include <algorithm>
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

constexpr std::uint64_t kRaw = PS1::kRawSectorBytes;    // 2,352
constexpr std::uint64_t kUser = PS1::kCookedSectorBytes;  // 2,048
constexpr std::uint64_t kUserDataAt = 24;  // Mode 2 Form 1 user data in the raw sector

// ---- [SECTION] Stock overlay ranges ---------------------------------------------

bool chd_range_sha256(const fs::path& disc_path, const ModResolution::Overlay& overlay, PsxSha256Ctx& ctx,
                      std::string& error) {
  PS1::ISOReader reader;
  if (!reader.Open(disc_path.string())) {
    error = "cannot open stock CHD range: " + disc_path.string();
    return false;
  }
  const bool raw = overlay.target == ModPatchTarget::disc_raw;
  const std::uint64_t sector_size = raw ? kRaw : kUser;
  std::uint8_t sector[PS1::kRawSectorBytes];
  std::uint64_t position = overlay.offset;
  std::uint64_t remaining = overlay.payload.size();
  while (remaining > 0) {
    const std::uint64_t lba = position / sector_size;
    const std::uint64_t inside = position % sector_size;
    if (lba >= reader.GetSectorCount()) {
      error = "overlay expected range exceeds stock CHD";
      return false;
    }
    const auto at = static_cast<std::uint32_t>(lba);
    if (!(raw ? reader.ReadRawSector(at, sector) : reader.ReadSector(at, sector))) {
      error = "cannot decode stock CHD overlay range";
      return false;
    }
    const std::uint64_t n = std::min(sector_size - inside, remaining);
    psx_sha256_update(&ctx, sector + inside, n);
    position += n;
    remaining -= n;
  }
  return true;
}

// A file of 2,352-byte sectors when its size is a multiple of that, the rule
// the disc reader mounts by; a disc_user overlay then skips each sector's
// header and error-correction bytes.
bool file_range_sha256(const fs::path& disc_path, const ModResolution::Overlay& overlay, PsxSha256Ctx& ctx,
                       std::string& error) {
  const fs::path data = raw_image_path(disc_path, &error);
  if (data.empty()) return false;
  int status = 0;
  std::uint64_t size = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> in(plat_file_open_read(data.string().c_str(), UINT64_MAX, &status, &size),
                                           &std::fclose);
  if (!in) {
    error = "cannot open stock image range: " + data.string();
    return false;
  }
  const bool raw_file = size != 0 && size % kRaw == 0;
  const bool user_on_raw = raw_file && overlay.target == ModPatchTarget::disc_user;
  std::uint8_t block[kUser];
  std::uint64_t done = 0;
  const std::uint64_t total = overlay.payload.size();
  while (done < total) {
    const std::uint64_t stream = overlay.offset + done;
    std::uint64_t position = stream;
    std::uint64_t n = std::min<std::uint64_t>(kUser, total - done);
    bool beyond = stream < overlay.offset;  // the range wrapped around
    if (user_on_raw) {
      beyond = beyond || stream / kUser >= size / kRaw;
      position = beyond ? 0 : stream / kUser * kRaw + kUserDataAt + stream % kUser;
      n = std::min(n, kUser - stream % kUser);
    }
    if (beyond || position > size || n > size - position) {
      error = "overlay expected range exceeds stock image";
      return false;
    }
    if (std::fseek(in.get(), static_cast<long>(position), SEEK_SET) != 0 ||
        std::fread(block, 1, n, in.get()) != n) {
      error = "cannot read stock image overlay range";
      return false;
    }
    psx_sha256_update(&ctx, block, n);
    done += n;
  }
  return true;
}

// ---- [SECTION] Sector indexes ---------------------------------------------------

// Every LBA from the one holding `begin` to the one holding the last byte;
// LBAs beyond 32 bits are never read and get no key.
void index_range(ModSectorIndex& index, std::uint64_t begin, std::uint64_t length, std::uint64_t sector_size,
                 std::uint64_t position) {
  const std::uint64_t first = begin / sector_size;
  const std::uint64_t last = (begin + (length - 1)) / sector_size;
  for (std::uint64_t lba = first; lba <= last && lba <= UINT32_MAX; lba++) {
    index[static_cast<std::uint32_t>(lba)].push_back(position);
  }
}

// ---- [SECTION] Commit -----------------------------------------------------------

std::string joined_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); i++) out += (i ? "\n" : "") + texts[i];
  return out;
}

}  // namespace

bool stock_range_sha256(const fs::path& disc_path, const ModResolution::Overlay& overlay, std::string& hash,
                        std::string& error) {
  hash.clear();
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  const bool read = path_has_extension_ci(disc_path, ".chd") ? chd_range_sha256(disc_path, overlay, ctx, error)
                                                             : file_range_sha256(disc_path, overlay, ctx, error);
  if (!read) return false;
  hash = sha256_text(ctx);
  return true;
}

void rebuild_sector_indexes(RuntimeMods& s) {
  s.raw_write_index.clear();
  s.user_write_index.clear();
  s.raw_overlay_index.clear();
  s.user_overlay_index.clear();
  // A disc write never crosses a sector of its stream and its LBA fits 32
  // bits (the plan guarantees both): one key each.
  for (std::uint64_t i = 0; i < s.active.writes.size(); i++) {
    const ModResolution::Write& write = s.active.writes[i];
    if (write.target == ModPatchTarget::disc_raw) {
      s.raw_write_index[static_cast<std::uint32_t>(write.address / kRaw)].push_back(i);
    } else if (write.target == ModPatchTarget::disc_user) {
      s.user_write_index[static_cast<std::uint32_t>(write.address / kUser)].push_back(i);
    }
  }
  for (std::uint64_t i = 0; i < s.active.overlays.size(); i++) {
    const ModResolution::Overlay& overlay = s.active.overlays[i];
    if (overlay.payload.empty()) continue;
    if (overlay.target == ModPatchTarget::disc_raw) {
      index_range(s.raw_overlay_index, overlay.offset, overlay.payload.size(), kRaw, i);
    } else {
      index_range(s.user_overlay_index, overlay.offset, overlay.payload.size(), kUser, i);
    }
  }
}

bool mod_runtime_commit(const fs::path& disc_path, std::string* error) {
  RuntimeMods& s = state();
  if (!s.initialized) return true;
  const auto fail = [&](std::string text) {
    s.last_error = std::move(text);
    if (error) *error = s.last_error;
    return false;
  };

  // The disc is hashed only when its path changes: hashing reads all of it.
  if (disc_path != s.hashed_disc_path) {
    std::string hash;
    if (!sha256_file(disc_path, hash)) hash.clear();
    s.hashed_disc_path = disc_path;
    s.disc_sha256 = hash;
  }

  ModResolution plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256);
  s.preview = plan;
  if (!plan.ok) return fail(joined_lines(plan.errors));

  for (const ModResolution::Overlay& overlay : plan.overlays) {
    if (overlay.expected_sha256.empty()) continue;
    std::string hash;
    std::string read_error;
    if (!stock_range_sha256(disc_path, overlay, hash, read_error)) return fail(read_error);
    if (hash != overlay.expected_sha256) {
      return fail(overlay.package_id + "/" + overlay.file + ": stock overlay range checksum failed");
    }
  }

  fs::path boot_path;
  if (!plan.derived_discs.empty() && !derive_disc(s, plan.fingerprint, plan.derived_discs.front(), disc_path, boot_path)) {
    if (error) *error = s.last_error;
    return false;
  }

  // The selections are saved only when they can be applied.
  if (!s.manager.save_state(&s.last_error)) {
    if (error) *error = s.last_error;
    return false;
  }

  s.active = std::move(plan);
  rebuild_sector_indexes(s);
  s.effective_disc_path = boot_path;
  s.boot_decided = false;
  s.boot_rejected = false;
  s.current_plugin = nullptr;
  s.last_error.clear();
  return true;
}

}  // namespace TarvelV4

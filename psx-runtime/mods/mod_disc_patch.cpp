// The active plan's disc writes and overlays applied to every sector the
// drive reads, in place, without touching the image file: guarded writes
// first, then overlays (checked once at commit, copied as they are). A raw
// read of a Mode 2 Form 1 sector also gets the user-data patches of its 2,048
// embedded bytes. One guard failure switches sector patching off for the rest
// of the run. Called from the drive's reader functions after each read.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"

namespace TarvelV4 {

namespace {

// CD-ROM XA as the image stores it: the mode in header byte 15, the submode
// (bit 0x20: Form 2) in subheader byte 18, Form 1 user data at 24..2071.
constexpr std::uint32_t kModeByte = 15, kSubmodeByte = 18, kSubmodeForm2 = 0x20;
constexpr std::uint32_t kUserDataOffset = 24, kUserBytes = 2048;
constexpr std::uint32_t kForm1End = kUserDataOffset + kUserBytes;

struct Pass {
  ModPatchTarget target;
  const ModSectorIndex& writes;
  const ModSectorIndex& overlays;
};

// The positions an index lists for the sector, or null.
const std::vector<std::uint64_t>* listed(const ModSectorIndex& index, std::uint32_t lba) {
  const auto it = index.find(lba);
  return it == index.end() ? nullptr : &it->second;
}

// One pass over buffer b (n bytes, stream bytes [start, start + n)); false
// when a guard failed, with nothing of this pass written.
bool patch_pass(RuntimeMods& s, const Pass& pass, std::uint32_t lba, std::uint8_t* b, std::uint32_t n) {
  const std::vector<std::uint64_t>* writes = listed(pass.writes, lba);
  const std::vector<std::uint64_t>* overlays = listed(pass.overlays, lba);
  if (!writes && !overlays) return true;
  const std::uint64_t start = std::uint64_t{lba} * n, end = start + n;
  const auto applies = [&](const ModResolution::Write& w) {
    return w.target == pass.target && w.address >= start && w.address + w.expected.size() <= end;
  };

  if (writes) {
    for (const std::uint64_t position : *writes) {
      const ModResolution::Write& w = s.active.writes[position];
      if (!applies(w)) continue;
      const std::size_t at = static_cast<std::size_t>(w.address - start);
      if (std::memcmp(b + at, w.expected.data(), w.expected.size()) == 0) continue;
      std::fprintf(stderr, "tarvel: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc overlay disabled)\n",
                   s.active.fingerprint.c_str(), lba, at);
      s.disc_guard_failed = true;
      return false;
    }
    for (const std::uint64_t position : *writes) {
      const ModResolution::Write& w = s.active.writes[position];
      if (!applies(w)) continue;
      const std::size_t at = static_cast<std::size_t>(w.address - start);
      if (w.fields.empty()) {
        std::memcpy(b + at, w.replace.data(), w.replace.size());
      }
      for (const ModResolution::Write::Field& field : w.fields) {
        std::memcpy(b + at + field.offset, field.bytes.data(), field.bytes.size());
      }
    }
  }

  if (overlays) {
    for (const std::uint64_t position : *overlays) {
      const ModResolution::Overlay& o = s.active.overlays[position];
      const std::uint64_t from = std::max(o.offset, start);
      const std::uint64_t to = std::min(o.offset + o.payload.size(), end);
      if (from >= to) continue;
      std::memcpy(b + (from - start), o.payload.data() + (from - o.offset), static_cast<std::size_t>(to - from));
    }
  }
  return true;
}

}  // namespace

}  // namespace TarvelV4

using namespace TarvelV4;

extern "C" void mod_runtime_enable_disc_patches(void) { state().disc_patches_enabled = true; }

// A sector that no index lists costs the flag tests and two map lookups a pass.
extern "C" void mod_runtime_patch_disc_sector(std::uint32_t lba, int raw, std::uint8_t* buffer, std::uint32_t size) {
  RuntimeMods& s = state();
  if (!s.initialized || !s.disc_patches_enabled || size == 0 || !buffer || s.disc_guard_failed) return;
  const bool embedded_user = raw && size >= kForm1End && buffer[kModeByte] == 2 &&
                             (buffer[kSubmodeByte] & kSubmodeForm2) == 0;
  const Pass raw_pass{ModPatchTarget::disc_raw, s.raw_write_index, s.raw_overlay_index};
  const Pass user_pass{ModPatchTarget::disc_user, s.user_write_index, s.user_overlay_index};
  if (!patch_pass(s, raw ? raw_pass : user_pass, lba, buffer, size)) return;
  if (embedded_user) patch_pass(s, user_pass, lba, buffer + kUserDataOffset, kUserBytes);
}

// Fuzzes the range-manifest parser: any bytes as a ".ranges" file. The
// parser must return (never crash), and what it accepts must meet the rules
// binding relies on: at least one record, every record with 1 to 16 ranges
// inside RAM covering its entry, entries in KSEG0 form and all distinct, the
// last record meeting the strict rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>

#include "psx-runtime/overlays/overlay_internal.h"
#include "tests/support/fuzz_work_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path = vor_fuzz::work_dir("overlay_manifest_fuzz") / "shard.ranges";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  int32_t count = -1, has_pair = -1, provenance = -9;
  uint64_t pair_id = 1;
  overlay::OverlayManifestEntry* records =
      overlay::parse_manifest(path.c_str(), &count, &pair_id, &has_pair, &provenance);
  if (!records) {
    if (count != 0 || pair_id != 0 || has_pair != 0 || provenance != 0) std::abort();
    return 0;
  }
  if (count < 1 || (has_pair != 0 && has_pair != 1) || provenance < -1 || provenance > 2) std::abort();
  if (!has_pair && pair_id != 0) std::abort();
  std::set<uint32_t> entries;
  for (int32_t i = 0; i < count; i++) {
    const overlay::OverlayManifestEntry& r = records[i];
    if ((r.entry & 0xE0000000u) != 0x80000000u || r.valid != 1 || r.nranges < 1 || r.nranges > 16) std::abort();
    if (!entries.insert(r.entry).second) std::abort();
    bool covered = false;
    for (uint32_t k = 0; k < r.nranges; k++) {
      const uint32_t s = r.start[k] & 0x1FFFFFFFu;
      if (r.len[k] == 0 || s >= 0x200000u || (uint64_t)s + r.len[k] > 0x200000u) std::abort();
      covered |= (r.entry & 0x1FFFFFFFu) >= s && (r.entry & 0x1FFFFFFFu) - s < r.len[k];
    }
    if (!covered) std::abort();
  }
  if (!overlay::manifest_entry_strict_ok(records[count - 1])) std::abort();
  std::free(records);
  return 0;
}

// Disc identification without running the disc: ISO9660 volume, boot serial
// and region, optional image CRC-32, and the TOC fingerprint netplay peers
// compare, then the game's netplay disc policy applied to the result. Used by
// the host's start-up and netplay check and by the launcher's verification.
#ifndef PSX_CDROM_DISC_IDENTITY_H
#define PSX_CDROM_DISC_IDENTITY_H

#include <cstdint>
#include <string>

namespace TarvelV4 {

struct DiscIdentity {
  bool ok = false;
  bool iso9660 = false;
  std::string volume_id;
  std::string boot_serial;  // AAAA-DDDDD or empty
  std::string region;       // "NTSC-U", "PAL", "NTSC-J" or empty
  bool has_expected_serial = false;
  bool serial_match = false;
  bool crc_computed = false;
  uint32_t image_crc32 = 0;
  bool has_expected_crc = false;
  bool crc_match = false;
  bool via_cue = false;
  bool cue_fallback = false;
  bool redirected = false;
  bool toc_readable = false;
  int32_t track_count = 1;
  uint32_t leadout = 0;
  std::string toc_fingerprint;  // 64 lowercase hex digits, or empty
  bool netplay_ok = true;
  std::string netplay_reason;
  std::string error;
  // Mounted from a CHD image. A CHD holds every track of the disc, so the
  // full-cue rule of the netplay policy accepts it like a complete cue sheet.
  bool chd = false;
};

struct NetplayDiscExpect {
  bool require_full_cue = false;
  int32_t track_count = 0;  // below 1: any
  bool check_leadout = false;
  uint32_t leadout = 0;
  std::string toc_fingerprint;  // empty: any
};

// Never throws; everything learned or failed is in the result. The policy is
// applied when given, to CHD images as to every other kind.
DiscIdentity identify_disc(const std::string& image_path, const std::string& expected_serial,
                           uint32_t expected_crc32, bool has_expected_crc, bool compute_crc,
                           const NetplayDiscExpect* policy);

void apply_netplay_disc_expect(DiscIdentity& identity, const NetplayDiscExpect& policy);

}  // namespace TarvelV4

#endif

// Disc identification and the netplay disc policy. The TOC comes from the
// disc-image reader; the ISO9660 and boot-serial scan reads the data-track
// file as stored (or the CHD's user data), at most 16 MiB of it.
//
// [SECTION] Boot serial, serial match and region
// [SECTION] TOC fingerprint
// [SECTION] Scans
// [SECTION] identify_disc and the netplay policy
#include "disc_identity.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "cdrom.h"
#include "cue_sheet.h"
#include "iso_reader.h"

namespace fs = std::filesystem;

namespace TarvelV4 {

namespace {

constexpr uint32_t kScanSectors = 8192;            // 16 MiB of CHD user data
constexpr uint64_t kScanBytes = 16u * 1024 * 1024;  // 16 MiB of a data-track file
// The CRC pass reads the file in blocks of this size, so its memory use does not grow with the
// image.
constexpr uint64_t kCrcBlockBytes = 1024 * 1024;

// ---- [SECTION] Boot serial, serial match and region -------------------------

std::string upper_ascii(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Type 1 is the primary descriptor; other ISO9660 descriptors carry the same CD001 mark, so the
// type byte has to be tested too. The buffer must hold at least 7 bytes.
bool is_pvd(const uint8_t* b) { return b[0] == 1 && std::memcmp(b + 1, "CD001", 5) == 0 && b[6] == 1; }

// The volume identifier is a fixed 32-byte field at offset 40, padded at the end with blanks. Only
// the trailing padding is removed; blanks inside the name stay.
std::string volume_id_of(const uint8_t* pvd) {
  std::string v(reinterpret_cast<const char*>(pvd + 40), 32);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

// The serial named by the first "cdrom:" boot path whose file name has four
// letters and five digits (ABCD_123.45;1 gives ABCD-12345).
std::string scan_boot_serial(const std::vector<uint8_t>& buf) {
  static const char kTag[] = "cdrom:";
  const size_t n = buf.size();
  // Written as i + 6 < n because n - 6 would wrap around for a buffer shorter than the tag. At
  // least one byte must follow the tag.
  for (size_t i = 0; i + 6 < n; i++) {
    bool tag = true;
    for (size_t k = 0; k < 6 && tag; k++) tag = std::tolower(buf[i + k]) == kTag[k];
    if (!tag) continue;
    size_t p = i + 6;
    while (p < n && (buf[p] == '\\' || buf[p] == '/')) p++;
    std::string collected;
    // The 33-character cap keeps binary data after a chance tag from being collected at length. A
    // semicolon ends the name, which drops the ;1 version suffix.
    while (p < n && collected.size() < 33) {
      const uint8_t c = buf[p];
      if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
      collected += (char)c;
      p++;
    }
    // Folders in front of the file name are dropped: DIR\ABCD_123.45 becomes ABCD_123.45.
    const size_t slash = collected.find_last_of("\\/");
    if (slash != std::string::npos) collected = collected.substr(slash + 1);
    std::string alnum;
    for (char c : collected)
      if (std::isalnum((unsigned char)c)) alnum += (char)std::toupper((unsigned char)c);
    // With punctuation removed, ABCD_123.45 is ABCD12345, exactly nine characters; further
    // characters are ignored. A name that fails, such as MAIN.EXE with its seven, does not end the
    // scan, and the next tag in the buffer is tried.
    if (alnum.size() >= 9) {
      bool good = true;
      for (int k = 0; k < 4; k++) good = good && std::isalpha((unsigned char)alnum[k]);
      for (int k = 4; k < 9; k++) good = good && std::isdigit((unsigned char)alnum[k]);
      if (good) return alnum.substr(0, 4) + "-" + alnum.substr(4, 5);
    }
  }
  return {};
}

// An empty text must be refused here, since std::search finds an empty sequence at the start of a
// buffer and would report a match.
bool buffer_contains(const std::vector<uint8_t>& buf, const std::string& text) {
  if (text.empty() || text.size() > buf.size()) return false;
  return std::search(buf.begin(), buf.end(), text.begin(), text.end()) != buf.end();
}

// Accepts the expected serial as written, in its boot file form, or equal to the serial already
// found. The buffer searches are case-sensitive and use the upper-cased serial. An empty expected
// serial never matches.
bool serial_matches(const std::vector<uint8_t>& buf, const std::string& expected, const std::string& boot) {
  const std::string e = upper_ascii(expected);
  std::string a = e;
  // ABCD-12345 becomes ABCD_123.45, the form a boot path uses. The length test keeps the substr
  // calls in range; a serial of another shape is searched only as given.
  if (e.size() == 10 && e[4] == '-') a = e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2);
  return buffer_contains(buf, e) || buffer_contains(buf, a) || (!boot.empty() && boot == e);
}

struct RegionPrefix {
  const char* prefix;
  const char* region;
};
// set_region compares these with the first four characters of the upper-cased serial, so an entry
// must be exactly four characters in upper case.
const RegionPrefix kRegions[] = {
    {"SCUS", "NTSC-U"}, {"SLUS", "NTSC-U"}, {"LSP9", "NTSC-U"},
    {"SCES", "PAL"},    {"SLES", "PAL"},    {"SCED", "PAL"},    {"SLED", "PAL"},
    {"SCPS", "NTSC-J"}, {"SLPS", "NTSC-J"}, {"SLPM", "NTSC-J"}, {"SCPM", "NTSC-J"}, {"ESPM", "NTSC-J"},
};

// The serial found on the disc takes precedence, so this must run after the boot scan. Without
// one, the region comes from the serial the caller expects and says nothing about the image
// itself. An unknown prefix leaves the region empty.
void set_region(DiscIdentity& id, const std::string& expected_serial) {
  const std::string& serial = id.boot_serial.empty() ? expected_serial : id.boot_serial;
  id.region.clear();
  if (serial.size() < 4) return;
  const std::string prefix = upper_ascii(serial.substr(0, 4));
  for (const RegionPrefix& r : kRegions)
    if (prefix == r.prefix) id.region = r.region;
}

// ---- [SECTION] TOC fingerprint ------------------------------------------------

std::string toc_fingerprint(PS1::ISOReader& reader, int32_t track_count, uint32_t leadout) {
  // This text is hashed byte for byte, so a change to its wording, order or line ends changes
  // every fingerprint. A single-track data image of 1000 sectors gives, after this line, tracks=1,
  // leadout=1000 and t=1,a=0,start=0,pregap=0, each ended by a newline.
  std::string text = "tarvel-toc-v1\n";
  text += "tracks=" + std::to_string(track_count) + "\n";
  text += "leadout=" + std::to_string(leadout) + "\n";
  for (int32_t t = 1; t <= track_count; t++) {
    text += "t=" + std::to_string(t) + ",a=" + (reader.TrackIsAudio(t) ? "1" : "0") +
            ",start=" + std::to_string(reader.TrackStartLBA(t)) +
            ",pregap=" + std::to_string(reader.TrackPregapLBA(t)) + "\n";
  }
  uint8_t digest[32];
  psx_sha256_compute(text.data(), text.size(), digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// ---- [SECTION] Scans ----------------------------------------------------------

// opened is the CHD already opened for the TOC, or nullptr when it would not open.
void scan_chd(DiscIdentity& id, PS1::ISOReader* opened, const std::string& expected_serial,
              uint32_t expected_crc, bool compute_crc) {
  if (!opened) {
    id.error = "Could not open or decode the CHD disc image.";
    return;
  }
  PS1::ISOReader& reader = *opened;
  // From here ok means that the image opened; a missing ISO9660 header is reported through iso9660
  // and error instead.
  id.ok = true;
  uint8_t pvd[PS1::kCookedSectorBytes];
  id.iso9660 = reader.ReadSector(16, pvd) && is_pvd(pvd);
  if (!id.iso9660) {
    id.error = "No ISO9660 CD001 header was found in the CHD data track.";
    set_region(id, expected_serial);
    return;
  }
  id.volume_id = volume_id_of(pvd);
  const uint32_t count = reader.GetSectorCount();
  const uint32_t n = std::min(count, kScanSectors);
  std::vector<uint8_t> buf((size_t)n * PS1::kCookedSectorBytes);
  bool scanned = true;
  // One unreadable sector abandons the whole scan, leaving boot_serial empty and serial_match
  // false.
  for (uint32_t lba = 0; lba < n && scanned; lba++)
    scanned = reader.ReadSector(lba, buf.data() + (size_t)lba * PS1::kCookedSectorBytes);
  if (!scanned) {
    id.error = "The CHD header is present, but its data track could not be scanned.";
  } else {
    id.boot_serial = scan_boot_serial(buf);
    if (id.has_expected_serial) id.serial_match = serial_matches(buf, expected_serial, id.boot_serial);
  }
  set_region(id, expected_serial);
  if (!compute_crc) return;
  // The CRC covers the raw 2,352-byte sectors of the whole disc, audio tracks and zero-filled
  // pregaps included, while scan_data_track covers the bytes of one file. It starts from all ones
  // and is inverted at the end.
  uint32_t crc = 0xFFFFFFFFu;
  uint8_t raw[PS1::kRawSectorBytes];
  for (uint32_t lba = 0; lba < count; lba++) {
    if (!reader.ReadRawSector(lba, raw)) {
      id.crc_computed = false;
      id.error = "The CHD opened, but a raw sector could not be decoded.";
      return;
    }
    crc = crc32_update(crc, raw, sizeof raw);
  }
  id.crc_computed = true;
  id.image_crc32 = count ? ~crc : 0;
  if (id.has_expected_crc) id.crc_match = id.image_crc32 == expected_crc;
}

// The state flags are cleared first because a seek fails on a stream whose fail bit is set, and
// again afterwards so that a short read does not spoil the next one. Short reads return false,
// though out may be partly filled.
bool read_at(std::ifstream& in, uint64_t offset, uint8_t* out, uint64_t bytes) {
  in.clear();
  in.seekg((std::streamoff)offset);
  in.read(reinterpret_cast<char*>(out), (std::streamsize)bytes);
  const bool ok = in.gcount() == (std::streamsize)bytes;
  in.clear();
  return ok;
}

// Returns false when the data-track file could not be opened at all.
bool scan_data_track(DiscIdentity& id, const fs::path& path, const std::string& expected_serial,
                     uint32_t expected_crc, bool compute_crc) {
  std::error_code ec;
  // Only a regular file is scanned: a FIFO or a device would block or never end.
  if (!is_regular_file_quiet(path)) return false;
  std::ifstream in(path, std::ios::binary);
  const uint64_t size = fs::file_size(path, ec);
  if (!in || ec) return false;
  id.ok = true;

  uint8_t pvd[PS1::kCookedSectorBytes];
  // The descriptor is in sector 16. With raw sectors its user data starts at 16 * 2352 + 24 =
  // 37656 and ends at 39704; with 2,048-byte sectors it runs from 32768 to 34816. The raw layout
  // is tried first.
  if (size >= 39704 && read_at(in, 37656, pvd, sizeof pvd) && is_pvd(pvd)) {
    id.iso9660 = true;
  } else if (size >= 34816 && read_at(in, 32768, pvd, sizeof pvd) && is_pvd(pvd)) {
    id.iso9660 = true;
  }
  if (!id.iso9660) {
    id.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
    set_region(id, expected_serial);
    return true;
  }
  id.volume_id = volume_id_of(pvd);

  // The bytes are scanned as stored, so in a raw image the 16 MiB include sector headers and reach
  // about 7,133 sectors, against 8,192 for a CHD.
  std::vector<uint8_t> buf((size_t)std::min<uint64_t>(size, kScanBytes));
  if (!read_at(in, 0, buf.data(), buf.size())) {
    id.error = "The ISO header is present, but the image could not be scanned.";
  } else {
    id.boot_serial = scan_boot_serial(buf);
    if (id.has_expected_serial) id.serial_match = serial_matches(buf, expected_serial, id.boot_serial);
  }
  set_region(id, expected_serial);
  if (!compute_crc) return true;
  in.clear();
  in.seekg(0);
  std::vector<char> block(kCrcBlockBytes);
  uint32_t crc = 0xFFFFFFFFu;
  for (;;) {
    // The last block is usually short and sets the fail bit, but gcount still gives its length. A
    // 2.5 MiB file yields 1, 1 and 0.5 MiB, then 0, which ends the loop.
    in.read(block.data(), (std::streamsize)block.size());
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    crc = crc32_update(crc, block.data(), (uint64_t)got);
  }
  in.clear();
  id.crc_computed = true;
  id.image_crc32 = ~crc;
  if (id.has_expected_crc) id.crc_match = id.image_crc32 == expected_crc;
  return true;
}

}  // namespace

// ---- [SECTION] identify_disc and the netplay policy ----------------------------

DiscIdentity identify_disc(const std::string& image_path, const std::string& expected_serial,
                           uint32_t expected_crc32, bool has_expected_crc, bool compute_crc,
                           const NetplayDiscExpect* policy) {
  DiscIdentity id;
  id.has_expected_serial = !expected_serial.empty();
  id.has_expected_crc = has_expected_crc;

  // The resolved paths have separate uses: mount_path is opened for the TOC, data_track_path is
  // scanned for the volume and serial.
  const DiscPathResolution res = resolve_disc_path(image_path);
  id.via_cue = res.via_cue;
  id.cue_fallback = res.cue_fallback;
  id.redirected = res.redirected;

  PS1::ISOReader toc;
  if (toc.Open(res.mount_path.string())) {
    id.toc_readable = true;
    id.track_count = std::max(1, toc.TrackCount());
    id.leadout = toc.GetSectorCount();
    id.toc_fingerprint = toc_fingerprint(toc, id.track_count, id.leadout);
  } else {
    // Not final for an image other than a CHD: its data track is still scanned, so ok can be true
    // while toc_readable is false.
    id.error = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
  }

  std::string ext = upper_ascii(res.mount_path.extension().string());
  if (ext == ".CHD") {
    id.chd = true;
    // The reader opened for the TOC is reused, which saves opening the CHD a second time.
    scan_chd(id, id.toc_readable ? &toc : nullptr, expected_serial, expected_crc32, compute_crc);
    if (policy) apply_netplay_disc_expect(id, *policy);
    return id;
  }
  if (!scan_data_track(id, res.data_track_path, expected_serial, expected_crc32, compute_crc)) {
    id.error = !res.note.empty() ? res.note : "Could not open the disc image or its CUE-referenced BIN file.";
    // netplay_ok starts out true, so without a policy it has to be cleared here when neither the
    // TOC nor the data track could be read.
    if (policy) {
      apply_netplay_disc_expect(id, *policy);
    } else if (!id.toc_readable) {
      id.netplay_ok = false;
    }
    return id;
  }
  if (policy) apply_netplay_disc_expect(id, *policy);
  return id;
}

// The verdict is reset first, so the same identity can be tested against another policy. Rules run
// in order and the first one broken supplies the reason. It must run after the TOC and chd fields
// are filled in.
void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& policy) {
  id.netplay_ok = true;
  id.netplay_reason.clear();
  auto refuse = [&](std::string reason) {
    id.netplay_ok = false;
    id.netplay_reason = std::move(reason);
  };
  if (!id.toc_readable) return refuse("Disc TOC could not be opened for netplay.");
  // A CHD holds every track, as a complete cue sheet does.
  const bool complete = id.chd || (id.via_cue && !id.cue_fallback);
  if (policy.require_full_cue && !complete)
    return refuse("Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
  char text[160];
  if (policy.track_count >= 1 && policy.track_count != id.track_count) {
    std::snprintf(text, sizeof text,
                  "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                  (int)id.track_count, (int)policy.track_count);
    return refuse(text);
  }
  // The separate flag lets a policy lead-out of 0 be compared like any other value.
  if (policy.check_leadout && policy.leadout != id.leadout) {
    std::snprintf(text, sizeof text, "Disc lead-out LBA %u != required %u.", (unsigned)id.leadout,
                  (unsigned)policy.leadout);
    return refuse(text);
  }
  // The comparison is case-sensitive, so the policy must give its digest in lower case. The digest
  // also covers track count and lead-out; testing those earlier gives the player a more exact
  // reason.
  if (!policy.toc_fingerprint.empty() && policy.toc_fingerprint != id.toc_fingerprint)
    return refuse("Disc TOC fingerprint does not match this build's required dump.");
}

}  // namespace TarvelV4

// Disc image reader over cue sheets, single image files and CD CHD files.
// Every size the image states (file sizes, CHD hunk and track lengths, ISO9660
// record and directory lengths) is bounded before anything is allocated or
// indexed with it; a crafted image fails to open or fails the read.
//
// [SECTION] Limits and helpers
// [SECTION] Open and close
// [SECTION] CHD images
// [SECTION] Sector reads
// [SECTION] Track table
// [SECTION] ISO9660 lookup
#include "iso_reader.h"

#include <libchdr/chd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cue_sheet.h"

namespace fs = std::filesystem;

namespace PS1 {

// ---- [SECTION] Limits and helpers -------------------------------------------

namespace {

constexpr uint32_t kChdFrameBytes = 2448;  // 2,352 sector bytes + 96 subcode bytes
// CHD v5 hunks are at most 512 KiB; anything larger is not a CD CHD.
constexpr uint32_t kMaxChdHunkBytes = 512 * 1024;
// The MSF range of a CD (100 minutes) bounds a disc's length in sectors.
constexpr uint32_t kMaxDiscSectors = 100u * 60u * 75u;
constexpr int kMaxTracks = 99;
// A directory extent larger than this is not from a real disc.
constexpr uint32_t kMaxDirectoryBytes = 1024 * kCookedSectorBytes;

uint32_t read_le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

std::string upper_ascii(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// TYPE words of the CHD track metadata, with where a cooked read finds the
// 2,048 user-data bytes in a stored frame. Raw modes store the whole sector
// (user data after the 16-byte sync/header, plus the 8-byte subheader for
// Mode 2); cooked modes store only what their name says from offset 0, so a
// 2,336-byte Mode 2 sector starts with its 8-byte subheader.
struct ModeWord {
  const char* word;
  CHDTrackMode mode;
  uint32_t user_data_offset;
};
const ModeWord kChdModes[] = {
    {"MODE1", CHDTrackMode::Mode1, 0},           {"MODE1_RAW", CHDTrackMode::Mode1Raw, 16},
    {"MODE2", CHDTrackMode::Mode2, 8},           {"MODE2_FORM1", CHDTrackMode::Mode2Form1, 0},
    {"MODE2_FORM2", CHDTrackMode::Mode2Form2, 0}, {"MODE2_FORM_MIX", CHDTrackMode::Mode2FormMix, 8},
    {"MODE2_RAW", CHDTrackMode::Mode2Raw, 24},   {"AUDIO", CHDTrackMode::Audio, 24},
};

bool chd_mode_from_word(const char* word, CHDTrackMode& mode) {
  for (const ModeWord& m : kChdModes) {
    if (std::strcmp(m.word, word) == 0) {
      mode = m.mode;
      return true;
    }
  }
  return false;
}

uint32_t user_data_offset(CHDTrackMode mode) {
  for (const ModeWord& m : kChdModes)
    if (m.mode == mode) return m.user_data_offset;
  return 24;
}

// True when the primary volume descriptor ("\x01CD001") stands at offset.
bool volume_descriptor_at(std::ifstream& in, uint64_t offset, uint64_t size) {
  char id[6];
  if (offset + sizeof id > size) return false;
  in.clear();
  in.seekg((std::streamoff)offset);
  const bool found = in.read(id, sizeof id) && std::memcmp(id, "\x01" "CD001", sizeof id) == 0;
  in.clear();
  in.seekg(0);
  return found;
}

// Sector size of an image file. A size that is an exact multiple decides
// (2,352 wins when it is both). A file cut inside a sector is a multiple of
// neither: then the TRACK mode of its first track in the cue sheet decides,
// else where the volume descriptor stands (LBA 16 of either layout), else
// the 2,048-byte layout as for any other size.
uint32_t sector_bytes_of(BinSegment& seg, uint64_t size, const TarvelV4::CueSheet& sheet, size_t file_index) {
  if (size % kRawSectorBytes == 0) return kRawSectorBytes;
  if (size % kCookedSectorBytes == 0) return kCookedSectorBytes;
  for (const TarvelV4::CueTrackRef& t : sheet.tracks) {
    if (t.file_index != file_index) continue;
    if (t.sector_bytes == kRawSectorBytes || t.sector_bytes == kCookedSectorBytes) return t.sector_bytes;
    break;
  }
  if (volume_descriptor_at(seg.stream, 16ull * kRawSectorBytes + 24, size)) return kRawSectorBytes;
  return kCookedSectorBytes;
}

}  // namespace

struct CHDState {
  chd_file* file = nullptr;
  uint32_t hunk_bytes = 0;
  uint32_t frames_per_hunk = 0;
  uint32_t total_hunks = 0;
  int32_t cached_hunk = -1;
  uint32_t total_sectors = 0;
  std::vector<uint8_t> hunk_buffer;
  std::vector<CHDSpan> spans;

  ~CHDState() {
    if (file) chd_close(file);
  }
};

// ---- [SECTION] Open and close -------------------------------------------------

ISOReader::ISOReader() = default;
ISOReader::~ISOReader() { Close(); }

void ISOReader::Close() {
  open = false;
  volume_id.clear();
  image_path.clear();
  damaged_file.clear();
  root_directory = 0;
  tracks.clear();
  segments.clear();
  chd.reset();
}

bool ISOReader::Open(const std::string& path) {
  Close();
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return false;

  bool ok = false;
  if (TarvelV4::path_has_extension_ci(path, ".chd")) {
    // libchdr would block on a FIFO just as a stream would.
    ok = TarvelV4::is_regular_file_quiet(path) && OpenCHD(path);
  } else {
    std::vector<fs::path> files;
    TarvelV4::CueSheet sheet;
    const bool is_cue = TarvelV4::path_has_extension_ci(path, ".cue");
    if (is_cue) {
      sheet = TarvelV4::parse_cue_sheet(path);
      if (!sheet.opened || sheet.files.empty() || sheet.has_non_binary_file() || !sheet.error.empty())
        return false;
      for (const TarvelV4::CueFileRef& f : sheet.files) files.push_back(f.path);
    } else {
      files.push_back(path);
    }
    ok = true;
    uint64_t next_lba = 0;
    for (const fs::path& file : files) {
      // Only regular files: a FIFO or a device would block or never end.
      if (!TarvelV4::is_regular_file_quiet(file)) {
        ok = false;
        break;
      }
      auto seg = std::make_unique<BinSegment>();
      seg->path = file.string();
      seg->stream.open(file, std::ios::binary);
      const uint64_t size = fs::file_size(file, ec);
      if (!seg->stream || ec || size == 0) {
        ok = false;
        break;
      }
      seg->raw = sector_bytes_of(*seg, size, sheet, segments.size()) == kRawSectorBytes;
      const uint64_t sector = seg->raw ? kRawSectorBytes : kCookedSectorBytes;
      const uint64_t count = size / sector;
      // A file cut inside a sector: the partial sector is left out.
      if (size % sector != 0 && damaged_file.empty()) damaged_file = seg->path;
      if (next_lba + count > UINT32_MAX) {
        ok = false;
        break;
      }
      seg->first_lba = (uint32_t)next_lba;
      seg->sector_count = (uint32_t)count;
      next_lba += count;
      segments.push_back(std::move(seg));
    }
    for (size_t i = 0; ok && i < sheet.tracks.size(); i++) {
      const TarvelV4::CueTrackRef& t = sheet.tracks[i];
      const BinSegment& seg = *segments[t.file_index];
      // An INDEX beyond the end of its own file names no sector of the disc.
      if ((uint32_t)t.index01 > seg.sector_count || (uint32_t)t.index00 > seg.sector_count) {
        ok = false;
        break;
      }
      CDTrack track;
      track.number = t.number;
      track.audio = t.audio;
      track.start_lba = seg.first_lba + (uint32_t)t.index01;
      track.pregap_lba = seg.first_lba + (uint32_t)(t.has_index00 ? t.index00 : t.index01);
      tracks.push_back(track);
    }
    if (ok) image_path = segments.front()->path;
  }
  if (!ok) {
    Close();
    return false;
  }
  if (chd) image_path = path;
  if (tracks.empty()) tracks.push_back(CDTrack{1, false, 0, 0});
  open = true;
  ParseVolumeDescriptor();
  return true;
}

// ---- [SECTION] CHD images -----------------------------------------------------

bool ISOReader::OpenCHD(const std::string& path) {
  auto state = std::make_unique<CHDState>();
  if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &state->file) != CHDERR_NONE) {
    state->file = nullptr;
    return false;
  }
  const chd_header* header = chd_get_header(state->file);
  if (!header) return false;
  const uint32_t hunk_bytes = header->hunkbytes;
  if (hunk_bytes == 0 || hunk_bytes % kChdFrameBytes != 0 || hunk_bytes > kMaxChdHunkBytes) return false;
  state->hunk_bytes = hunk_bytes;
  state->frames_per_hunk = hunk_bytes / kChdFrameBytes;
  state->total_hunks = header->totalhunks;
  state->hunk_buffer.assign(hunk_bytes, 0);
  state->cached_hunk = -1;
  const uint64_t stored_frames = (uint64_t)state->total_hunks * state->frames_per_hunk;

  uint64_t lba_cursor = 0;
  uint64_t frame_cursor = 0;
  for (int i = 0; i < kMaxTracks; i++) {
    char meta[256];
    std::memset(meta, 0, sizeof meta);
    uint32_t meta_len = 0;
    int number = 0, frames = 0, pregap = 0, postgap = 0;
    char type[64] = {0}, subtype[64] = {0}, pgtype[64] = {0}, pgsub[64] = {0};
    bool v2 = false;
    if (chd_get_metadata(state->file, CDROM_TRACK_METADATA2_TAG, (uint32_t)i, meta, sizeof meta - 1,
                         &meta_len, nullptr, nullptr) == CHDERR_NONE) {
      if (std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                      &number, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8)
        return false;
      v2 = true;
    } else {
      std::memset(meta, 0, sizeof meta);
      const chd_error err = chd_get_metadata(state->file, CDROM_TRACK_METADATA_TAG, (uint32_t)i, meta,
                                             sizeof meta - 1, &meta_len, nullptr, nullptr);
      if (err == CHDERR_METADATA_NOT_FOUND) break;
      if (err != CHDERR_NONE) return false;
      if (std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &number, type, subtype, &frames) != 4)
        return false;
    }
    CHDTrackMode mode;
    if (number != i + 1 || frames < 1 || pregap < 0 || !chd_mode_from_word(type, mode)) return false;
    // Bound the lengths the metadata states: the stored frames must exist in
    // the CHD, and the disc must fit the CD's address range.
    if (frame_cursor + (uint64_t)frames > stored_frames) return false;
    if (lba_cursor + (uint64_t)pregap + (uint64_t)frames > kMaxDiscSectors) return false;

    const uint32_t entry_lba = (uint32_t)lba_cursor;
    uint32_t start = entry_lba;
    if (v2 && pregap >= 1 && (pgtype[0] == 'V' || pgtype[0] == 'v')) {
      start = entry_lba + (uint32_t)std::min(pregap, frames);
    } else if (pregap >= 1) {
      state->spans.push_back(CHDSpan{(uint32_t)lba_cursor, (uint32_t)pregap, 0, mode, false});
      lba_cursor += (uint32_t)pregap;
      start = (uint32_t)lba_cursor;
    }
    state->spans.push_back(CHDSpan{(uint32_t)lba_cursor, (uint32_t)frames, frame_cursor, mode, true});
    tracks.push_back(CDTrack{number, mode == CHDTrackMode::Audio, start, entry_lba});
    lba_cursor += (uint32_t)frames;
    frame_cursor += ((uint64_t)frames + 3) & ~(uint64_t)3;  // tracks are padded to four frames
  }
  if (tracks.empty()) return false;
  state->total_sectors = (uint32_t)lba_cursor;
  chd = std::move(state);
  return true;
}

bool ISOReader::ReadCHDRaw(uint32_t lba, uint8_t* buffer, CHDTrackMode& mode) {
  const CHDSpan* span = nullptr;
  for (const CHDSpan& s : chd->spans) {
    if (lba >= s.first_lba && lba - s.first_lba < s.count) {
      span = &s;
      break;
    }
  }
  if (!span) return false;
  mode = span->mode;
  if (!span->has_data) {
    std::memset(buffer, 0, kRawSectorBytes);
    return true;
  }
  const uint64_t frame = span->first_frame + (lba - span->first_lba);
  const uint64_t hunk = frame / chd->frames_per_hunk;
  if (hunk >= chd->total_hunks || hunk > (uint64_t)INT32_MAX) return false;
  const uint64_t offset = (frame % chd->frames_per_hunk) * kChdFrameBytes;
  if (offset + kRawSectorBytes > chd->hunk_buffer.size()) return false;
  if (chd->cached_hunk != (int32_t)hunk) {
    if (chd_read(chd->file, (uint32_t)hunk, chd->hunk_buffer.data()) != CHDERR_NONE) {
      chd->cached_hunk = -1;
      return false;
    }
    chd->cached_hunk = (int32_t)hunk;
  }
  std::memcpy(buffer, chd->hunk_buffer.data() + offset, kRawSectorBytes);
  if (mode == CHDTrackMode::Audio) {
    // CHD stores CD audio big-endian; the drive delivers little-endian samples.
    for (uint32_t i = 0; i < kRawSectorBytes; i += 2) std::swap(buffer[i], buffer[i + 1]);
  }
  return true;
}

// ---- [SECTION] Sector reads ---------------------------------------------------

uint32_t ISOReader::GetSectorCount() const {
  if (!open) return 0;
  if (chd) return chd->total_sectors;
  if (segments.empty()) return 0;
  return segments.back()->first_lba + segments.back()->sector_count;
}

const BinSegment* ISOReader::SegmentForLBA(uint32_t lba) const {
  for (const auto& s : segments)
    if (lba >= s->first_lba && lba - s->first_lba < s->sector_count) return s.get();
  return nullptr;
}

static bool read_segment(BinSegment& seg, uint64_t offset, uint8_t* buffer, uint32_t bytes) {
  seg.stream.clear();
  if (seg.position != (int64_t)offset) seg.stream.seekg((std::streamoff)offset);
  seg.stream.read(reinterpret_cast<char*>(buffer), bytes);
  const bool ok = seg.stream.gcount() == (std::streamsize)bytes;
  seg.stream.clear();
  seg.position = ok ? (int64_t)(offset + bytes) : -1;
  return ok;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t* buffer) {
  if (!buffer || !open) return false;
  if (chd) {
    uint8_t raw[kRawSectorBytes];
    CHDTrackMode mode;
    if (!ReadCHDRaw(lba, raw, mode)) return false;
    std::memcpy(buffer, raw + user_data_offset(mode), kCookedSectorBytes);
    return true;
  }
  BinSegment* seg = const_cast<BinSegment*>(SegmentForLBA(lba));
  if (!seg) return false;
  const uint64_t index = lba - seg->first_lba;
  const uint64_t offset = seg->raw ? index * kRawSectorBytes + 24 : index * kCookedSectorBytes;
  return read_segment(*seg, offset, buffer, kCookedSectorBytes);
}

bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* buffer) {
  if (!buffer || !open) return false;
  if (chd) {
    CHDTrackMode mode;
    return ReadCHDRaw(lba, buffer, mode);
  }
  BinSegment* seg = const_cast<BinSegment*>(SegmentForLBA(lba));
  if (!seg || !seg->raw) return false;
  return read_segment(*seg, (uint64_t)(lba - seg->first_lba) * kRawSectorBytes, buffer, kRawSectorBytes);
}

// ---- [SECTION] Track table ------------------------------------------------------

const CDTrack* ISOReader::FindTrack(int32_t number) const {
  for (const CDTrack& t : tracks)
    if (t.number == number) return &t;
  return nullptr;
}

uint32_t ISOReader::TrackStartLBA(int32_t number) const {
  const CDTrack* t = FindTrack(number);
  return t ? t->start_lba : 0;
}

uint32_t ISOReader::TrackPregapLBA(int32_t number) const {
  const CDTrack* t = FindTrack(number);
  return t ? t->pregap_lba : 0;
}

bool ISOReader::TrackIsAudio(int32_t number) const {
  const CDTrack* t = FindTrack(number);
  return t && t->audio;
}

// ---- [SECTION] ISO9660 lookup ---------------------------------------------------

uint32_t ISOReader::Read733(const uint8_t* field) { return read_le32(field); }

void ISOReader::ParseVolumeDescriptor() {
  uint8_t pvd[kCookedSectorBytes];
  volume_id.clear();
  root_directory = 0;
  if (!ReadSector(16, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return;
  for (int i = 40; i < 72; i++)
    if (pvd[i] != 0 && pvd[i] != ' ') volume_id += (char)pvd[i];
  const uint32_t lba = read_le32(pvd + 156 + 2);
  const uint32_t size = read_le32(pvd + 156 + 10);
  root_directory = (uint64_t)lba | ((uint64_t)size << 32);
}

bool ISOReader::ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry) {
  if (!record) return false;
  const uint32_t length = record[0];
  if (length <= 32) return false;
  const uint32_t name_length = record[32];
  // The name must lie inside the record.
  if (name_length == 0 || 33 + name_length > length) return false;
  entry.lba = read_le32(record + 2);
  entry.size = read_le32(record + 10);
  entry.is_directory = (record[25] & 0x02) != 0;
  const uint8_t* name = record + 33;
  if (name_length == 1 && name[0] == 0) {
    entry.name = ".";
  } else if (name_length == 1 && name[0] == 1) {
    entry.name = "..";
  } else {
    uint32_t n = 0;
    while (n < name_length && name[n] != ';') n++;
    entry.name.assign(reinterpret_cast<const char*>(name), n);
  }
  return true;
}

std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t size) {
  std::vector<ISOFileEntry> out;
  if (!open || lba == 0 || size == 0 || size > kMaxDirectoryBytes) return out;
  const uint32_t sectors = (size + kCookedSectorBytes - 1) / kCookedSectorBytes;
  if ((uint64_t)lba + sectors > GetSectorCount()) return out;
  std::vector<uint8_t> data((size_t)sectors * kCookedSectorBytes);
  for (uint32_t i = 0; i < sectors; i++)
    if (!ReadSector(lba + i, data.data() + (size_t)i * kCookedSectorBytes)) return out;

  size_t offset = 0;
  while (offset < size) {
    const uint8_t length = data[offset];
    if (length == 0) {
      if (offset % kCookedSectorBytes == 0) break;
      offset = (offset / kCookedSectorBytes + 1) * kCookedSectorBytes;
      continue;
    }
    if (offset + length > data.size()) break;
    ISOFileEntry entry;
    if (length >= 33 && data[offset + 32] != 0 && ParseDirectoryRecord(data.data() + offset, entry) &&
        entry.name != "." && entry.name != "..")
      out.push_back(std::move(entry));
    offset += length;
  }
  return out;
}

std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& directory) {
  if (!open) return {};
  const uint32_t root_lba = (uint32_t)root_directory;
  const uint32_t root_size = (uint32_t)(root_directory >> 32);
  if (directory.empty()) return ListFilesByLBA(root_lba, root_size);
  const std::string want = upper_ascii(directory);
  for (const ISOFileEntry& e : ListFilesByLBA(root_lba, root_size)) {
    if (e.is_directory && upper_ascii(e.name) == want)
      return ListFilesByLBA(e.lba, e.size ? e.size : kCookedSectorBytes);
  }
  return {};
}

bool ISOReader::FindFile(const std::string& path, ISOFileEntry& entry) {
  if (!open) return false;
  size_t split = path.find('/');
  if (split == std::string::npos) split = path.find('\\');
  std::vector<ISOFileEntry> listing;
  std::string name;
  if (split == std::string::npos) {
    listing = ListFiles("");
    name = path;
  } else {
    listing = ListFiles(path.substr(0, split));
    name = path.substr(split + 1);
  }
  const std::string want = upper_ascii(name);
  for (const ISOFileEntry& e : listing) {
    if (upper_ascii(e.name) == want) {
      entry = e;
      return true;
    }
  }
  return false;
}

uint64_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, uint64_t max_bytes) {
  ISOFileEntry entry;
  if (!buffer || !FindFile(path, entry)) return 0;
  const uint64_t want = std::min<uint64_t>(max_bytes, entry.size);
  uint64_t copied = 0;
  uint8_t sector[kCookedSectorBytes];
  for (uint32_t lba = entry.lba; copied < want; lba++) {
    if (!ReadSector(lba, sector)) break;
    const uint64_t n = std::min<uint64_t>(kCookedSectorBytes, want - copied);
    std::memcpy(buffer + copied, sector, n);
    copied += n;
    if (lba == UINT32_MAX) break;
  }
  return copied;
}

uint32_t ISOReader::GetFileSize(const std::string& path) {
  ISOFileEntry entry;
  return FindFile(path, entry) ? entry.size : 0;
}

}  // namespace PS1

// Cue sheets and the choice of the file to mount for a disc the player picked.
// parse_cue_sheet reads FILE/TRACK/INDEX lines; resolve_disc_path swaps a bare
// track file for the cue sheet that owns it, or an unusable cue sheet for its
// data file, and explains the swap in a note. Used by the disc-image reader,
// disc identification, the host's start-up and the mod runtime.
#ifndef PSX_CDROM_CUE_SHEET_H
#define PSX_CDROM_CUE_SHEET_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TarvelV4 {

struct CueFileRef {
  std::string name;            // as written in the sheet, without quotes
  std::filesystem::path path;  // what it resolves to
  bool binary = false;         // type word BINARY, any letter case
  bool present = false;        // a regular file exists at path
};

struct CueTrackRef {
  int32_t number = 0;
  bool audio = false;
  uint32_t sector_bytes = 0;  // of the mode word: AUDIO 2,352, MODEn/size the size; 0 unknown
  uint64_t file_index = 0;  // index into CueSheet::files
  int32_t index01 = 0;      // sectors from the start of the file
  int32_t index00 = 0;
  bool has_index00 = false;
};

struct CueSheet {
  bool opened = false;
  std::vector<CueFileRef> files;
  std::vector<CueTrackRef> tracks;
  // The first INDEX line whose position is out of range, for the user; a
  // sheet with such a line is not usable. Empty when every line was fine.
  std::string error;

  bool usable() const;
  bool has_non_binary_file() const;
  uint64_t data_file_index() const;
};

struct DiscPathResolution {
  std::filesystem::path requested;
  std::filesystem::path mount_path;
  std::filesystem::path data_track_path;
  bool via_cue = false;
  bool redirected = false;
  bool cue_fallback = false;
  std::string note;
};

// Never throw; failures show in the results.
CueSheet parse_cue_sheet(const std::filesystem::path& cue_path);
std::filesystem::path resolve_cue_relative_file(const std::filesystem::path& cue_folder,
                                                const std::string& name);
bool path_has_extension_ci(const std::filesystem::path& path, const std::string& extension);
DiscPathResolution resolve_disc_path(const std::filesystem::path& chosen);

// True when a regular file (following links) exists at path. Image and track
// files must be regular: a FIFO or a device would block or never end.
bool is_regular_file_quiet(const std::filesystem::path& path);

}  // namespace TarvelV4

#endif

// Disc image reader: one disc image (cue sheet with BINARY track files, a
// single .bin/.img/.iso/.car file, or a CD CHD) as a flat run of sectors from
// LBA 0, with its track table, cooked and raw sector reads and a small ISO9660
// lookup. The CD-ROM drive uses it through the iso_ functions of cdrom.h;
// disc identification, start-up and the mod runtime open readers of their own.
#ifndef PSX_CDROM_ISO_READER_H
#define PSX_CDROM_ISO_READER_H

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace PS1 {

constexpr uint32_t kCookedSectorBytes = 2048;
constexpr uint32_t kRawSectorBytes = 2352;

struct CDTrack {
  int32_t number = 0;
  bool audio = false;
  uint32_t start_lba = 0;   // INDEX 01 on the disc
  uint32_t pregap_lba = 0;  // INDEX 00; start_lba when there is no pregap
};

struct BinSegment {
  std::string path;
  std::ifstream stream;
  uint32_t first_lba = 0;
  uint32_t sector_count = 0;
  bool raw = false;  // 2,352-byte sectors; else 2,048-byte
  // Where the stream stands after the last good read; a sequential read
  // skips the seek (which would drop the stream's buffer). -1: unknown.
  int64_t position = -1;
};

enum class CHDTrackMode : uint8_t {
  Mode1 = 0,
  Mode1Raw = 1,
  Mode2 = 2,
  Mode2Form1 = 3,
  Mode2Form2 = 4,
  Mode2FormMix = 5,
  Mode2Raw = 6,
  Audio = 7,
};

struct CHDSpan {
  uint32_t first_lba = 0;
  uint32_t count = 0;
  uint64_t first_frame = 0;
  CHDTrackMode mode = CHDTrackMode::Mode1;
  bool has_data = false;  // false: a pregap the CHD does not store (zeros)
};

struct CHDState;  // holds the libchdr handle; defined in iso_reader.cpp

struct ISOFileEntry {
  std::string name;  // identifier up to ';', or "." / ".."
  uint32_t lba = 0;
  uint32_t size = 0;
  bool is_directory = false;
};

class ISOReader {
 public:
  ISOReader();
  ~ISOReader();
  ISOReader(const ISOReader&) = delete;
  ISOReader& operator=(const ISOReader&) = delete;

  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return open; }

  bool ReadSector(uint32_t lba, uint8_t* buffer);     // 2,048 bytes of user data
  bool ReadRawSector(uint32_t lba, uint8_t* buffer);  // all 2,352 bytes
  uint32_t GetSectorCount() const;

  int TrackCount() const { return (int)tracks.size(); }
  uint32_t TrackStartLBA(int32_t number) const;
  uint32_t TrackPregapLBA(int32_t number) const;
  bool TrackIsAudio(int32_t number) const;
  const BinSegment* SegmentForLBA(uint32_t lba) const;

  std::string GetVolumeID() const { return volume_id; }
  std::string GetBinPath() const { return image_path; }
  // The first image file whose size ends inside a sector (its partial last
  // sector is not part of the disc); empty for a whole image.
  bool IsDamaged() const { return !damaged_file.empty(); }
  const std::string& DamagedFile() const { return damaged_file; }
  uint64_t GetRootDirectory() const { return root_directory; }

  static uint32_t Read733(const uint8_t* field);
  // record points at a directory record whose bytes up to its length byte
  // (record[0]) are readable.
  static bool ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry);
  std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t size);
  std::vector<ISOFileEntry> ListFiles(const std::string& directory);
  bool FindFile(const std::string& path, ISOFileEntry& entry);
  uint64_t ReadFile(const std::string& path, uint8_t* buffer, uint64_t max_bytes);
  uint32_t GetFileSize(const std::string& path);

 private:
  bool OpenCHD(const std::string& path);
  bool ReadCHDRaw(uint32_t lba, uint8_t* buffer, CHDTrackMode& mode);
  void ParseVolumeDescriptor();
  const CDTrack* FindTrack(int32_t number) const;

  bool open = false;
  std::string volume_id;
  std::string image_path;
  std::string damaged_file;
  uint64_t root_directory = 0;
  std::vector<CDTrack> tracks;
  std::vector<std::unique_ptr<BinSegment>> segments;
  std::unique_ptr<CHDState> chd;
};

}  // namespace PS1

#endif

// libFuzzer target: arbitrary bytes as a cue sheet beside a few small track
// files, through the parser, the path resolution and the reader's Open and
// reads. A crash, a sanitizer report or a hang is a failure.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/cue_sheet.h"
#include "psx-runtime/cdrom/iso_reader.h"
#include "tests/support/fuzz_work_dir.h"

namespace fs = std::filesystem;

namespace {

// The process's own folder, with the track files the sheets may name.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    const fs::path d = vor_fuzz::work_dir("cue_sheet_fuzz");
    std::ofstream(d / "a.bin", std::ios::binary) << std::string(20 * 2352, '\x11');
    std::ofstream(d / "B.BIN", std::ios::binary) << std::string(8 * 2352, '\x22');
    std::ofstream(d / "c.iso", std::ios::binary) << std::string(4 * 2048 + 7, '\x33');
    fs::create_directories(d / "sub");
    std::ofstream(d / "sub" / "d.bin", std::ios::binary) << std::string(2352, '\x44');
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path cue = work_dir() / "fuzz.cue";
  {
    std::ofstream out(cue, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
  }
  const TarvelV4::CueSheet sheet = TarvelV4::parse_cue_sheet(cue);
  (void)sheet.usable();
  (void)sheet.data_file_index();
  const TarvelV4::DiscPathResolution res = TarvelV4::resolve_disc_path(cue);
  (void)res;
  PS1::ISOReader reader;
  if (reader.Open(cue.string())) {
    uint8_t buf[2352];
    const uint32_t count = reader.GetSectorCount();
    for (uint32_t lba = 0; lba < count && lba < 40; lba++) {
      reader.ReadSector(lba, buf);
      reader.ReadRawSector(lba, buf);
    }
    for (int t = 0; t <= reader.TrackCount() + 1; t++) {
      (void)reader.TrackStartLBA(t);
      (void)reader.TrackPregapLBA(t);
    }
  }
  return 0;
}

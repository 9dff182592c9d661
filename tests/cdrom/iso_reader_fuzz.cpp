// libFuzzer target: arbitrary bytes as a disc image (the first byte picks
// .iso, .bin or .chd), through the reader's Open, sector reads, ISO9660
// lookup and disc identification. A crash or a sanitizer report is a failure.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/disc_identity.h"
#include "psx-runtime/cdrom/iso_reader.h"
#include "tests/support/fuzz_work_dir.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kExtensions[] = {".iso", ".bin", ".chd"};
  const fs::path image = vor_fuzz::work_dir("iso_reader_fuzz") / (std::string("image") + kExtensions[data[0] % 3]);
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), (std::streamsize)(size - 1));
  }
  {
    PS1::ISOReader reader;
    if (reader.Open(image.string())) {
      uint8_t buf[2352];
      const uint32_t count = reader.GetSectorCount();
      for (uint32_t lba = 0; lba < count && lba < 64; lba++) {
        reader.ReadSector(lba, buf);
        reader.ReadRawSector(lba, buf);
      }
      reader.ReadSector(count, buf);
      for (const PS1::ISOFileEntry& e : reader.ListFiles("")) {
        if (e.is_directory) reader.ListFiles(e.name);
      }
      PS1::ISOFileEntry entry;
      reader.FindFile("SYSTEM.CNF", entry);
      reader.FindFile("DATA/FILE.BIN", entry);
      std::vector<uint8_t> file(8192);
      reader.ReadFile("SYSTEM.CNF", file.data(), file.size());
    }
  }
  TarvelV4::NetplayDiscExpect policy;
  policy.require_full_cue = true;
  const TarvelV4::DiscIdentity id = TarvelV4::identify_disc(image.string(), "SLUS-12345", 0, true, true, &policy);
  (void)id;
  // Each extension leaves its own file; remove this one so the next input of
  // another kind does not see a stale image beside it.
  std::error_code ec;
  fs::remove(image, ec);
  return 0;
}

// The disc reader API of cdrom.h: C functions over a PS1::ISOReader for the
// CD-ROM drive, with the disc-sector patch point every drive read passes.
#include <new>

#include "cdrom.h"
#include "iso_reader.h"

struct IsoReaderHandle {
  PS1::ISOReader reader;
};

namespace {

struct IsoApiState {
  IsoDiscSectorPatchFn patch = nullptr;
};
IsoApiState s_iso_api;

// Where the mod runtime's mod_runtime_patch_disc_sector is called: a pass-through
// until a patch function is installed.
void mod_runtime_patch_disc_sector_point(uint32_t lba, int raw, uint8_t* buffer, uint32_t length) {
  if (s_iso_api.patch && buffer && length) s_iso_api.patch(lba, raw, buffer, length);
}

}  // namespace

extern "C" {

void iso_set_disc_sector_patch(IsoDiscSectorPatchFn patch) { s_iso_api.patch = patch; }

void iso_api_reset(void) { s_iso_api = IsoApiState{}; }

IsoReaderHandle* iso_open(const char* path) {
  if (!path) return nullptr;
  IsoReaderHandle* h = new (std::nothrow) IsoReaderHandle;
  if (!h) return nullptr;
  if (!h->reader.Open(path)) {
    delete h;
    return nullptr;
  }
  return h;
}

void iso_close(IsoReaderHandle* reader) { delete reader; }

int iso_read_sector(IsoReaderHandle* reader, int32_t lba, uint8_t* buffer) {
  if (!reader || !reader->reader.ReadSector((uint32_t)lba, buffer)) return 0;
  mod_runtime_patch_disc_sector_point((uint32_t)lba, 0, buffer, PS1::kCookedSectorBytes);
  return 1;
}

int iso_read_raw_sector(IsoReaderHandle* reader, int32_t lba, uint8_t* buffer, int32_t buffer_len) {
  if (!reader || buffer_len < (int32_t)PS1::kRawSectorBytes) return 0;
  if (!reader->reader.ReadRawSector((uint32_t)lba, buffer)) return 0;
  mod_runtime_patch_disc_sector_point((uint32_t)lba, 1, buffer, PS1::kRawSectorBytes);
  return 1;
}

uint32_t iso_sector_count(IsoReaderHandle* reader) { return reader ? reader->reader.GetSectorCount() : 0; }
int iso_track_count(IsoReaderHandle* reader) { return reader ? reader->reader.TrackCount() : 1; }
uint32_t iso_track_start_lba(IsoReaderHandle* reader, int32_t track) {
  return reader ? reader->reader.TrackStartLBA(track) : 0;
}
uint32_t iso_track_pregap_lba(IsoReaderHandle* reader, int32_t track) {
  return reader ? reader->reader.TrackPregapLBA(track) : 0;
}
int iso_track_is_audio(IsoReaderHandle* reader, int32_t track) {
  return reader && reader->reader.TrackIsAudio(track) ? 1 : 0;
}

}  // extern "C"

// CD-DA playback of the CD-ROM drive: started by Play, it reads the track's
// raw sectors one sector time apart (single speed always), reports the
// position with INT1 every ten frames when asked, mutes, applies the volume
// matrix, pushes the frames into the SPU's CD-audio ring and ends at the
// track's end with INT4 (or runs on into the next audio track). The drive's
// advance calls cdrom_audio_cdda_advance with its registers.
#include <cstring>

#include "psx-runtime/cdrom/cdrom_audio_internal.h"
#include "psx-runtime/devices/spu.h"

namespace {

constexpr uint8_t kModeAutoPause = 0x02, kModeReport = 0x04;
constexpr uint8_t kStatusPlaying = 0x80;
constexpr uint8_t kInt1 = 1, kInt4 = 4;
constexpr int kMaxSectorsPerAdvance = 16;
constexpr int32_t kFramesPerSecond = 75, kFramesPerMinute = 75 * 60;

uint8_t bcd(int32_t v) { return (uint8_t)((((v / 10) % 10) << 4) | (v % 10)); }

void answer(CdromAudioDrive* drive, uint8_t irq, const uint8_t* bytes, int32_t count) {
  if (drive->answer) drive->answer(irq, bytes, count, drive->user);
  drive->irq_flag = irq;
}

// The largest absolute left sample of a sector (-32768 counts as 32768), at
// most 0x7FFF.
uint32_t left_peak(const int16_t* frames) {
  uint32_t peak = 0;
  for (int i = 0; i < CDROM_AUDIO_CDDA_FRAMES; i++) {
    const int32_t l = frames[2 * i];
    const uint32_t a = (uint32_t)(l < 0 ? -l : l);
    if (a > peak) peak = a;
  }
  return peak > 0x7FFF ? 0x7FFF : peak;
}

// The INT1 position report of the sector at lba, when one is due.
void report(CdromAudioDrive* drive, uint32_t peak) {
  const CdromAudioState& s = s_cd_audio;
  if (!(drive->mode_reg & kModeReport) || drive->irq_flag) return;
  const int32_t x = (s.cdda_lba > -150 ? s.cdda_lba : -150) + 150;
  const int32_t f = x % kFramesPerSecond;
  if (f % 10 != 0) return;
  const int32_t start = (int32_t)iso_track_start_lba(drive->reader, s.cdda_track);
  uint8_t r[8];
  r[0] = drive->status;
  r[1] = bcd(s.cdda_track);
  r[2] = s.cdda_lba >= start ? 1 : 0;
  if ((f / 10) % 2 == 0) {  // absolute position
    r[3] = bcd(x / kFramesPerMinute);
    r[4] = bcd((x / kFramesPerSecond) % 60);
    r[5] = (uint8_t)((f / 10) << 4);
  } else {  // position within the track
    const int32_t d = s.cdda_lba >= start ? s.cdda_lba - start : start - s.cdda_lba;
    r[3] = bcd(d / kFramesPerMinute);
    r[4] = (uint8_t)(bcd((d / kFramesPerSecond) % 60) | 0x80);
    r[5] = bcd(d % kFramesPerSecond);
  }
  r[6] = (uint8_t)(peak & 0xFF);
  r[7] = (uint8_t)(peak >> 8);
  answer(drive, kInt1, r, 8);
}

// Whether the sector at cdda_lba still belongs to the track being played.
bool track_goes_on(const CdromAudioDrive* drive) {
  const CdromAudioState& s = s_cd_audio;
  if (!drive->reader) return false;
  const int32_t tracks = iso_track_count(drive->reader);
  if (s.cdda_track >= 1 && s.cdda_track < tracks) {
    const uint32_t next_pregap = iso_track_pregap_lba(drive->reader, s.cdda_track + 1);
    return next_pregap != 0 && (int64_t)next_pregap > s.cdda_lba;
  }
  const uint32_t sectors = iso_sector_count(drive->reader);
  return sectors != 0 && (int64_t)sectors > s.cdda_lba;
}

// Plays the sector at cdda_lba; false when playback stopped at a track end.
bool play_sector(CdromAudioDrive* drive) {
  CdromAudioState& s = s_cd_audio;
  static uint8_t raw[CDROM_AUDIO_SECTOR_BYTES];
  static int16_t frames[CDROM_AUDIO_CDDA_FRAMES * 2];
  if (!iso_read_raw_sector(drive->reader, s.cdda_lba, raw, (int32_t)sizeof raw)) std::memset(raw, 0, sizeof raw);
  for (int i = 0; i < CDROM_AUDIO_CDDA_FRAMES * 2; i++) frames[i] = (int16_t)(raw[2 * i] | raw[2 * i + 1] << 8);
  report(drive, left_peak(frames));
  if (drive->muted) std::memset(frames, 0, sizeof frames);
  cdrom_audio_apply_volume(frames, CDROM_AUDIO_CDDA_FRAMES);
  spu_cd_audio_push(frames, CDROM_AUDIO_CDDA_FRAMES);
  s.cdda_sectors_played++;
  s.cdda_delay += CDROM_AUDIO_CDDA_PERIOD;
  s.cdda_lba++;

  if (track_goes_on(drive)) return true;
  const int32_t tracks = drive->reader ? iso_track_count(drive->reader) : 0;
  if (!(drive->mode_reg & kModeAutoPause) && s.cdda_track < tracks && iso_track_is_audio(drive->reader, s.cdda_track + 1)) {
    s.cdda_track++;
    return true;
  }
  cdrom_audio_cdda_stop();
  drive->status &= (uint8_t)~kStatusPlaying;
  s.cdda_data_end_pending = 1;
  deliver_cdda_data_end(drive);
  return false;
}

}  // namespace

extern "C" void cdrom_audio_cdda_play(int32_t track, int32_t lba) {
  CdromAudioState& s = s_cd_audio;
  s.cdda_playing = 1;
  s.cdda_track = track;
  s.cdda_lba = lba;
  s.cdda_delay = CDROM_AUDIO_CDDA_PERIOD;
}

extern "C" void cdrom_audio_cdda_stop(void) {
  CdromAudioState& s = s_cd_audio;
  s.cdda_playing = 0;
  s.cdda_track = 0;
  s.cdda_delay = 0;
}

extern "C" void cdrom_audio_cdda_advance(CdromAudioDrive* drive, uint32_t cycles) {
  CdromAudioState& s = s_cd_audio;
  if (!drive || !s.cdda_playing) return;
  const int64_t delay = (int64_t)s.cdda_delay - cycles;
  s.cdda_delay = delay < INT32_MIN ? INT32_MIN : (int32_t)delay;
  if (s.cdda_delay > 0) return;
  for (int played = 0; played < kMaxSectorsPerAdvance; played++) {
    if (!play_sector(drive)) return;
    if (s.cdda_delay > 0) return;
  }
  s.cdda_delay = CDROM_AUDIO_CDDA_PERIOD;  // still behind: the backlog is dropped
}

extern "C" void deliver_cdda_data_end(CdromAudioDrive* drive) {
  if (!drive || !s_cd_audio.cdda_data_end_pending || drive->irq_flag) return;
  const uint8_t status = drive->status;
  answer(drive, kInt4, &status, 1);
  s_cd_audio.cdda_data_end_pending = 0;
}

extern "C" void deliver_xa_data_end(CdromAudioDrive* drive) {
  if (!drive || !s_cd_audio.xa_data_end_pending || drive->irq_flag) return;
  const uint8_t status = drive->status;
  answer(drive, kInt4, &status, 1);
  s_cd_audio.xa_data_end_pending = 0;
}

// Shared by the CD-ROM audio files (cdrom_audio_*.cpp): the state record,
// the hand-over point to the drive's trace and the 16-bit clamp.
#pragma once

#include <cstdint>

#include "psx-runtime/cdrom/cdrom_audio.h"

extern CdromAudioState s_cd_audio;

inline int16_t cdrom_audio_clamp16(int32_t v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// What the drive's trace notes (through cdrom_audio_set_trace's hook).
enum CdromAudioNote : uint32_t { kNoteXaPushed = 1, kNoteXaBadCoding = 2 };
void cdrom_audio_trace_note(CdromAudioNote note, int32_t lba, uint32_t a, uint32_t b);

/* CD-ROM drive audio: XA-ADPCM sectors decoded, resampled to 44,100 Hz and
 * pushed into the SPU's CD-audio ring; CD-DA tracks played sector by sector
 * with their position reports and end-of-track answers; both through the
 * drive's volume matrix. The CD-ROM controller calls these from its read
 * stream and its advance; its registers and answer queue stay its own and
 * are passed in. Compiles as C and as C++. */
#ifndef PSX_CDROM_AUDIO_H
#define PSX_CDROM_AUDIO_H

#include <stdint.h>

#include "psx-runtime/cdrom/cdrom.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CDROM_AUDIO_SECTOR_BYTES = 2352,
  CDROM_AUDIO_XA_DECODE_FRAMES = 4032, /* largest decoded sector (mono) */
  CDROM_AUDIO_XA_MAX_FRAMES = 9408,    /* largest resampled sector (18,900 Hz mono) */
  CDROM_AUDIO_CDDA_FRAMES = 588,       /* frames of one CD-DA sector */
  CDROM_AUDIO_CDDA_PERIOD = 451584     /* cycles of one sector at single speed */
};

/* The audio state of the drive (saved with its snapshot section). */
typedef struct CdromAudioState {
  int32_t xa_stream_active;
  uint8_t xa_stream_file, xa_stream_channel, xa_stream_coding; /* 0xFF: none */
  int32_t xa_hist_l[2], xa_hist_r[2]; /* [0] last, [1] second-to-last sample */
  int32_t xa_data_end_pending;
  uint8_t cd_decode_vol[4]; /* left->left, left->right, right->left, right->right; 0x80 unity */
  int32_t cdda_playing;
  int32_t cdda_track;
  int32_t cdda_lba;   /* next sector to play */
  int32_t cdda_delay; /* cycles until it */
  int32_t cdda_data_end_pending;
  uint64_t cdda_sectors_played;
} CdromAudioState;

/* Back to the start-up state (cdrom_init's share): XA stream reset, unity
 * matrix, CD-DA stopped, counters zero. */
void cdrom_audio_init(void);
CdromAudioState* cdrom_audio_state(void);

/* Where the module's notes go (the drive's trace): note 1 an XA sector
 * pushed (a: file | channel << 8 | coding << 16, b: frames), note 2 an XA
 * sector refused for its coding (a: file | channel << 8, b: coding). NULL
 * drops them; cdrom_audio_init keeps the hook. */
typedef void (*CdromAudioTraceFn)(uint32_t note, int32_t lba, uint32_t a, uint32_t b);
void cdrom_audio_set_trace(CdromAudioTraceFn fn);

/* ---- Volume matrix ----------------------------------------------------------- */

/* The matrix in use (the guest applies its volume registers to it). */
void cdrom_audio_set_volume(uint8_t left_to_left, uint8_t left_to_right, uint8_t right_to_left, uint8_t right_to_right);
/* Applies the matrix to count interleaved frames in place; unity leaves them. */
void cdrom_audio_apply_volume(int16_t* frames, int32_t count);

/* ---- XA-ADPCM ------------------------------------------------------------------ */

/* Histories 0, stream bytes 0xFF, inactive. Where the drive's rule says so it
 * also empties the SPU's ring (spu_cd_audio_reset); this does not. */
void cdrom_audio_xa_reset_stream(void);
int cdrom_xa_stream_active(void);

enum {
  CDROM_XA_NOT_AUDIO = 0, /* deliver by the data rule */
  CDROM_XA_DECODE = 1,    /* decode and push; not delivered as data */
  CDROM_XA_BAD_CODING = 2 /* real-time audio with 8-bit samples or a reserved rate: data rule */
};
/* The decision for a sector the read stream met: raw is the whole 2,352-byte
 * sector when it was read raw, else NULL. mode_reg is Setmode's value, muted
 * the Mute state, filter_file/filter_channel Setfilter's values. */
int cdrom_audio_xa_decision(const uint8_t* raw, uint8_t mode_reg, uint8_t muted, uint8_t filter_file,
                            uint8_t filter_channel);

/* Decodes one XA sector into interleaved frames at its own rate (out holds
 * CDROM_AUDIO_XA_DECODE_FRAMES frames): 4,032 mono frames (left = right) or
 * 2,016 stereo; continues the stream's histories, restarting them for a new
 * file, channel or coding. The sector must have passed the decision. */
int32_t cdrom_audio_xa_decode(const uint8_t* raw, int16_t* out);
/* Resamples n interleaved frames at rate (37,800 or 18,900 Hz) to 44,100 Hz
 * into out (CDROM_AUDIO_XA_MAX_FRAMES frames at most); the frame count. */
int32_t cdrom_audio_xa_resample(const int16_t* in, int32_t n, uint32_t rate, int16_t* out);
/* Decode, resample, volume matrix and spu_cd_audio_push of one sector that
 * passed the decision; silent runs go to the audio trace. Frames pushed. */
int32_t cdrom_audio_xa_play(const uint8_t* raw, int32_t lba);
/* The end-of-file rule for every raw Mode 2 sector the stream read (NULL for
 * a cooked read does nothing): notes a waiting INT4; 1 when autopause asks
 * the drive to stop its read stream at once. */
int cdrom_audio_xa_end_of_file(const uint8_t* raw, uint8_t mode_reg, uint8_t filter_file, uint8_t filter_channel);

/* ---- CD-DA ---------------------------------------------------------------------- */

/* The drive's side of an advance: the disc, its registers, and how an answer
 * is given. answer queues the bytes, raises the interrupt and is expected to
 * leave the drive's interrupt flag set; the flag here is updated with it. */
typedef struct CdromAudioDrive {
  IsoReaderHandle* reader; /* NULL: no image */
  uint8_t mode_reg;
  uint8_t muted;
  uint8_t irq_flag; /* 0 when no interrupt waits for acknowledgement */
  uint8_t status;   /* the status byte; bit 7 (playing) is cleared when playback stops */
  void (*answer)(uint8_t irq, const uint8_t* bytes, int32_t count, void* user);
  void* user;
} CdromAudioDrive;

/* Play: starts at lba of track, the first sector one sector time later. */
void cdrom_audio_cdda_play(int32_t track, int32_t lba);
/* Stop, Pause, Init, seeks, a read start: playback ends without an answer. */
void cdrom_audio_cdda_stop(void);
/* Guest time: plays the sectors that fell due (at most 16 a call), with INT1
 * position reports (mode bit 2) and the end of track (INT4). */
void cdrom_audio_cdda_advance(CdromAudioDrive* drive, uint32_t cycles);
/* Delivers a waiting CD-DA end INT4 when the interrupt flag is clear. */
void deliver_cdda_data_end(CdromAudioDrive* drive);
/* Delivers a waiting XA end-of-file INT4 when the interrupt flag is clear. */
void deliver_xa_data_end(CdromAudioDrive* drive);

#ifdef __cplusplus
}
#endif

#endif

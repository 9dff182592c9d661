/* The demo's modules and what they offer each other: the picture (gfx.c),
 * the music (audio.c), the pads and the memory card (pad.c), the physics
 * (physics.c), the disc (cd.c); main.c runs the frame loop and the modes. */
#ifndef GUEST_DEMO_GAME_H
#define GUEST_DEMO_GAME_H

#include "demo.h"
#include "hw.h"

#define STATUS ((volatile u32 *)DEMO_STATUS_ADDR)

/* One pad's state: id byte (0xFF: nothing answered), buttons (active high)
 * and sticks (0x80 centre; digital pads read centred). */
typedef struct {
    u32 id;
    u32 buttons;
    u32 rx, ry, lx, ly;
} pad_state;

/* A physics object: position and velocity in 1/16 world units. */
typedef struct {
    s32 x, y, z;
    s32 vx, vy, vz;
} body;

/* What the frame shows. */
typedef struct {
    u32 mode;
    u32 frame;
    s32 player_x, player_z;
    u32 yaw;
    u32 score;
    u32 note;        /* text of the message line, 0: none */
    u32 note_frames;
    const char *subtitle;   /* from the disc's data file, or null */
} view;

enum { NOTE_NONE, NOTE_SAVED, NOTE_LOADED, NOTE_SAVE_FAILED };

/* gfx.c */
void gfx_init(void);
void gfx_upload_clip_frame(u32 f, const u32 *pixels);
void gfx_frame(const view *v, const body *bodies, u32 count);
void gfx_flip(void);
s32 isin(u32 a);
s32 icos(u32 a);

/* audio.c */
void audio_init(void);
void audio_timer_tick(void);

/* pad.c */
void pad_init(void);
void pad_read(u32 port, pad_state *out);
int card_save(u32 score, s32 x, s32 z, u32 yaw);
int card_load(u32 *score, s32 *x, s32 *z, u32 *yaw);

/* physics.c */
void physics_init(body *bodies, u32 count);
void physics_step(body *bodies, u32 count, s32 player_x, s32 player_z, u32 kick, u32 frame);

/* cd.c: reads a file of the disc's root directory into dst (capacity bytes,
 * whole sectors); 0 when it was read, with its size in *size. */
int cd_load_file(const char *name, u8 *dst, u32 capacity, u32 *size);
/* Starts CD-DA track (1..99) of the disc; 0 when the drive took the command. */
int cd_play_track(u32 track);
/* Finds the XA music file (after cd_load_file has read the directory); 0 when found. */
int cd_xa_locate(const char *name);
/* Streams one channel of the XA music file; when its end of file has paused
 * the drive, CD-DA resume_track (0: none) plays.  0 when the stream started. */
int cd_xa_play(u32 channel, u32 resume_track);
/* Pauses a running XA stream (no CD-DA afterwards). */
void cd_xa_stop(void);
/* Once a frame: takes the drive's interrupt and moves the XA stream on. */
void cd_service(u32 frame);

/* mdec.c */
int clip_decode(void);

#endif

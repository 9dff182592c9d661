/* The demo game's fixed numbers, shared by the guest program and the host
 * tests: its status block in RAM (what the game is doing, for the tests to
 * read), the length of its attract run and the save it keeps on memory
 * card 1.  The game writes the status block every frame. */
#ifndef GUEST_DEMO_DEMO_H
#define GUEST_DEMO_DEMO_H

#define DEMO_STATUS_ADDR   0x80100000
#define DEMO_MAGIC         0x4F4D4544   /* "DEMO" */

/* Status words (index into the block of 32 words). */
#define DS_MAGIC        0
#define DS_MODE         1   /* DEMO_MODE_* */
#define DS_FRAME        2   /* game frames since boot */
#define DS_VBLANKS      3   /* vertical blanks counted by the interrupt handler */
#define DS_PAD1_ID      4   /* pad 1's id byte, 0xFF when none answered */
#define DS_PAD2_ID      5
#define DS_SCORE        6
#define DS_PLAYER_X     7
#define DS_PLAYER_Z     8
#define DS_YAW          9
#define DS_LOADED       10  /* 1: progress was loaded from card 1 at boot */
#define DS_LOADED_SCORE 11
#define DS_LOADED_X     12
#define DS_LOADED_Z     13
#define DS_SAVES        14  /* saves that ended with the card's 0x47 */
#define DS_SAVE_FAILS   15
#define DS_ATTRACT_RUNS 16
#define DS_TIMER_IRQS   17  /* root counter 2 interrupts */
#define DS_SONG_STEPS   18
#define DS_MDEC_OK      19  /* 1: the clip decoded through both DMA channels */
#define DS_PHYS_SUM     20  /* sum over the objects' positions */
#define DS_THREAD_RUNS  21  /* physics steps run on the guest thread */
#define DS_SAVED_SCORE  22  /* what the last save wrote */
#define DS_SAVED_X      23
#define DS_SAVED_Z      24
#define DS_DATA_FILE    25  /* 1: the data file came from the disc */
#define DS_CDDA         26  /* 1: the drive started the CD-DA track */
#define DS_IDLE_POLLS   27  /* polls of the vertical-blank wait, summed */
#define DS_XA_STATE     28  /* DEMO_XA_* */
#define DS_XA_START     29  /* game frame the XA stream last started, 0: never */
#define DS_XA_END       30  /* game frame its end of file last came, 0: never */
#define DS_XA_STREAMS   31  /* XA streams started */
#define DS_WORDS        32

/* The data file on the disc: "VORDATA" and a zero, then the title screen's
 * subtitle (up to DEMO_DATA_TEXT bytes, zero-padded). */
#define DEMO_DATA_NAME  "DATA.BIN"
#define DEMO_DATA_MAGIC "VORDATA"
#define DEMO_DATA_TEXT  32
#define DEMO_CDDA_TRACK 2

/* The XA music file: DEMO_XA_CHANNELS channels of file DEMO_XA_FILE
 * interleaved sector by sector (37,800 Hz stereo at double speed), each
 * DEMO_XA_CHANNEL_SECTORS sectors long (guest/demo/make_disc.py).  The
 * attract run plays channel DEMO_XA_CHANNEL from its frame DEMO_XA_AT; when
 * the channel's end of file stops the read, the CD-DA track plays again.
 * Its tune's first note is DEMO_XA_FIRST_HZ (left; the right at 3/4). */
#define DEMO_XA_NAME            "MUSIC.XA"
#define DEMO_XA_FILE            1
#define DEMO_XA_CHANNELS        8
#define DEMO_XA_CHANNEL_SECTORS 48
#define DEMO_XA_CHANNEL         0
#define DEMO_XA_AT              60
#define DEMO_XA_FIRST_HZ        441

/* What the drive does for the XA music (DS_XA_STATE). */
#define DEMO_XA_IDLE      0   /* no stream (CD-DA may play) */
#define DEMO_XA_STREAMING 1   /* ReadS of the file runs, the channel plays */
#define DEMO_XA_PAUSING   2   /* Pause sent, its second answer awaited */
#define DEMO_XA_RESUMED   3   /* the stream ended and CD-DA plays again */

#define DEMO_MODE_BOOT    0
#define DEMO_MODE_TITLE   1
#define DEMO_MODE_ATTRACT 2
#define DEMO_MODE_PLAY    3

/* With no input the title waits DEMO_TITLE_FRAMES, then the attract run
 * plays DEMO_ATTRACT_FRAMES of scripted input; after it the game ends when
 * no pad answers on either port, else it returns to the title. */
#define DEMO_TITLE_FRAMES   90
#define DEMO_ATTRACT_FRAMES 540

#define DEMO_OBJECTS        320     /* physics objects */

/* Pad buttons (active high here; the pad sends them inverted). */
#define PAD_SELECT   0x0001
#define PAD_START    0x0008
#define PAD_UP       0x0010
#define PAD_RIGHT    0x0020
#define PAD_DOWN     0x0040
#define PAD_LEFT     0x0080
#define PAD_L1       0x0400
#define PAD_R1       0x0800
#define PAD_CROSS    0x4000

/* The save: directory frame 1 marks block 1 in use, frame 64 holds the
 * progress record. */
#define DEMO_SAVE_DIR_FRAME   1
#define DEMO_SAVE_FRAME       64
#define DEMO_SAVE_NAME        "BESLES-00000VORDEMO"

#endif

/* SIO program (sio.c): the save it writes to memory card 1, shared with the
 * host test that checks the card file.  The save is one block: directory
 * frame SIO_DIR_FRAME marks block 1 in use, and the block's 64 frames from
 * SIO_BLOCK_FRAME hold SIO_SAVE_BYTE(frame, i, buttons), where buttons is the
 * scripted button word the program read from pad 1.  The host presses
 * SIO_SCRIPT_BUTTONS from frame SIO_SCRIPT_FRAME on. */
#ifndef GUEST_TESTS_SIO_CARD_H
#define GUEST_TESTS_SIO_CARD_H

#define SIO_SCRIPT_FRAME   2
#define SIO_SCRIPT_BUTTONS 0xB7DEu
#define SIO_DIR_FRAME      1
#define SIO_BLOCK_FRAME    64
#define SIO_BLOCK_FRAMES   64
#define SIO_SAVE_NAME      "BESLES-00000VOR"

/* Byte i of block frame f (0..63): a header in frame 0, a pattern after. */
#define SIO_SAVE_BYTE(f, i, buttons)                                          \
    ((f) == 0 && (i) == 0 ? 'V' : (f) == 0 && (i) == 1 ? 'O' :                \
     (f) == 0 && (i) == 2 ? (unsigned)(buttons) & 0xFF :                      \
     (f) == 0 && (i) == 3 ? ((unsigned)(buttons) >> 8) & 0xFF :               \
     (((unsigned)(f) * 131u + (unsigned)(i) * 7u) ^ 0xA5u) & 0xFF)

/* Byte i of the directory frame, check byte (127) excluded. */
#define SIO_DIR_BYTE(i)                                                       \
    ((i) == 0 ? 0x51 : (i) == 5 ? 0x20 : (i) == 8 || (i) == 9 ? 0xFF :        \
     (i) >= 10 && (i) < 10 + (int)sizeof(SIO_SAVE_NAME) - 1 ? SIO_SAVE_NAME[(i) - 10] : 0)

#endif

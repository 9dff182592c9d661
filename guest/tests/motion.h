/* The motion scene (motion.c) as the guest program and the host test that
 * watches it share it: a flat white triangle projected by RTPT moves right
 * by 1/8 pixel a frame for MOTION_FRAMES frames. Two copies are drawn each
 * frame through one linked-list DMA: copy A's vertex words are stored into
 * its packet by SWC2, copy B's by SWC2 into a buffer, then LW and SW into
 * its packet. With identity rotation, SZ3 = MOTION_TRZ and H = MOTION_H the
 * quotient is 1/8, so screen x = MOTION_OFX + (TRX + VX) / 8 with TRX the
 * frame number; the vertices' x are multiples of 8, so all three share the
 * frame's fraction. */
#ifndef GUEST_TESTS_MOTION_H
#define GUEST_TESTS_MOTION_H

#define MOTION_FRAMES 32
#define MOTION_H 0x100
#define MOTION_TRZ 0x800
#define MOTION_OFX 100        /* pixels */
#define MOTION_W 40           /* triangle width and height in pixels */
#define MOTION_HEIGHT 30
#define MOTION_A_Y 40         /* top row of each copy */
#define MOTION_B_Y 140

/* Packets in RAM: the fill, copy A and copy B, linked in this order. */
#define MOTION_PACKETS 0x80120000
#define MOTION_FILL_WORDS 3
#define MOTION_TRI_WORDS 4
#define MOTION_PACKET_A (MOTION_PACKETS + 4 * (1 + MOTION_FILL_WORDS))
#define MOTION_PACKET_B (MOTION_PACKET_A + 4 * (1 + MOTION_TRI_WORDS))
#define MOTION_BUFFER 0x80121000 /* copy B's SXY words before they are copied */

/* Mailbox result 0: frames drawn so far (set after each frame's list is
 * done), 1 the largest polls a list took, 2 the GTE FLAG after the last
 * projection. */
#define MOTION_RESULT_DRAWN 0

#endif

# GTE work of the motion scene (motion.c, motion.h): the projection set-up
# and the two ways a frame's vertex words reach their packets.
#include "motion.h"
        .set    noreorder
        .set    noat
        .text

# motion_gte_setup(a0 = pointer to VXY0, VZ0, VXY1, VZ1, VXY2, VZ2):
# identity rotation, TRZ, OFX, OFY 0, H, the three vertices.
        .globl  motion_gte_setup
        .type   motion_gte_setup, @function
motion_gte_setup:
        li      $t0, 0x1000
        ctc2    $t0, $0             # R11 = 1.0, R12 = 0
        ctc2    $zero, $1           # R13, R21
        ctc2    $t0, $2             # R22 = 1.0, R23 = 0
        ctc2    $zero, $3           # R31, R32
        ctc2    $t0, $4             # R33 = 1.0
        ctc2    $zero, $5           # TRX
        ctc2    $zero, $6           # TRY
        li      $t0, MOTION_TRZ
        ctc2    $t0, $7
        lui     $t0, MOTION_OFX
        ctc2    $t0, $24            # OFX, 16.16
        ctc2    $zero, $25          # OFY
        li      $t0, MOTION_H
        ctc2    $t0, $26
        ctc2    $zero, $27          # DQA
        ctc2    $zero, $28          # DQB
        .irp    n, 0,1,2,3,4,5
        lwc2    $\n, 4*\n($a0)
        .endr
        jr      $ra
        nop
        .size   motion_gte_setup, . - motion_gte_setup

# motion_project_swc2(a0 = packet's vertex words, a1 = TRX, a2 = TRY):
# RTPT, then SXY0..SXY2 straight into the packet. Returns FLAG.
        .globl  motion_project_swc2
        .type   motion_project_swc2, @function
motion_project_swc2:
        ctc2    $a1, $5
        ctc2    $a2, $6
        nop
        cop2    0x0280030           # RTPT, sf = 1
        swc2    $12, 0($a0)
        swc2    $13, 4($a0)
        swc2    $14, 8($a0)
        cfc2    $v0, $31
        jr      $ra
        nop
        .size   motion_project_swc2, . - motion_project_swc2

# motion_project_copy(a0 = packet's vertex words, a1 = buffer, a2 = TRX,
# a3 = TRY): RTPT, SXY0..SXY2 into the buffer, then word by word into the
# packet through CPU registers. Returns FLAG.
        .globl  motion_project_copy
        .type   motion_project_copy, @function
motion_project_copy:
        ctc2    $a2, $5
        ctc2    $a3, $6
        nop
        cop2    0x0280030
        swc2    $12, 0($a1)
        swc2    $13, 4($a1)
        swc2    $14, 8($a1)
        lw      $t0, 0($a1)
        lw      $t1, 4($a1)
        lw      $t2, 8($a1)
        sw      $t0, 0($a0)
        sw      $t1, 4($a0)
        sw      $t2, 8($a0)
        cfc2    $v0, $31
        jr      $ra
        nop
        .size   motion_project_copy, . - motion_project_copy

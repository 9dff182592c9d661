# GTE register moves for gte.c: enabling the coprocessor, loading a whole
# input set and storing the whole register file (layout in gte_cases.h).
        .set    noreorder
        .set    noat
        .text

# gte_enable(): sets SR.CU2 so the COP2 instructions are usable.
        .globl  gte_enable
        .type   gte_enable, @function
gte_enable:
        mfc0    $t0, $12
        lui     $t1, 0x4000
        or      $t0, $t0, $t1
        mtc0    $t0, $12
        nop
        jr      $ra
        nop
        .size   gte_enable, . - gte_enable

# gte_load(a0 = 64 input words): data registers by LWC2, control registers
# by CTC2; FLAG is cleared.
        .globl  gte_load
        .type   gte_load, @function
gte_load:
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,16,17,18,19,20,21,22,24,25,26,27,30
        lwc2    $\n, 4*\n($a0)
        .endr
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
        lw      $t0, 128+4*\n($a0)
        nop
        ctc2    $t0, $\n
        .endr
        ctc2    $zero, $31
        jr      $ra
        nop
        .size   gte_load, . - gte_load

# gte_store(a0 = 64 words out): data registers 0..15 by MFC2, 16..31 by
# SWC2, control registers by CFC2.
        .globl  gte_store
        .type   gte_store, @function
gte_store:
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        mfc2    $t0, $\n
        nop
        sw      $t0, 4*\n($a0)
        .endr
        .irp    n, 16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        swc2    $\n, 4*\n($a0)
        .endr
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        cfc2    $t0, $\n
        nop
        sw      $t0, 128+4*\n($a0)
        .endr
        jr      $ra
        nop
        .size   gte_store, . - gte_store

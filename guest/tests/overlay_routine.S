/* The routine of the overlay loop's disc file (ROUTINE.BIN), linked to run
 * at 0x80120000: u32 f(a, n, const u32 *p) = n * (a + *p) + 7 for n >= 1,
 * a loop with a load, a branch and its delay slot, and the constant in the
 * return's delay slot (byte 0x1C of the file). */
    .set noreorder
    .set noat
    .text
    .globl ol_routine
ol_routine:
    lw      $t0, 0($a2)
    addu    $v0, $zero, $zero
1:  addu    $v0, $v0, $a0
    addiu   $a1, $a1, -1
    bne     $a1, $zero, 1b
    addu    $v0, $v0, $t0
    jr      $ra
    addiu   $v0, $v0, 7

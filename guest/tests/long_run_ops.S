# One straight run of 70,000 instructions with no branch inside (unrolled
# work, as a game's padding or data mistaken for code looks to the
# generator): eight ALU steps and a store per ten instructions.
#   void long_run(u32 *buffer, u32 *out)   a0 = 7,000-word buffer, a1 = 3 words
# Leaves t3, t5 and t7 in out[0..2].
        .set    noreorder

        .text
        .globl  long_run
        .type   long_run, @function
long_run:
        move    $t0, $zero
        move    $t1, $zero
        move    $t3, $zero
        move    $t5, $zero
        move    $t6, $zero
        move    $t7, $zero
        .rept   7000
        addiu   $t0, $t0, 3
        xor     $t1, $t1, $t0
        sll     $t2, $t1, 1
        addu    $t3, $t3, $t2
        srl     $t4, $t3, 3
        xor     $t5, $t5, $t4
        addiu   $t6, $t6, 7
        subu    $t7, $t7, $t6
        sw      $t3, 0($a0)
        addiu   $a0, $a0, 4
        .endr
        sw      $t3, 0($a1)
        sw      $t5, 4($a1)
        sw      $t7, 8($a1)
        jr      $ra
        nop
        .size   long_run, . - long_run

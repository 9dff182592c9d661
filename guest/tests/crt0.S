# Start of every guest test program: clear .bss, run main, then end the run
# by jumping to address 0.
        .set    noreorder

        .section .text.start, "ax"
        .globl  _start
        .type   _start, @function
_start:
        lui     $t0, %hi(__bss_start)
        addiu   $t0, $t0, %lo(__bss_start)
        lui     $t1, %hi(__bss_end)
        addiu   $t1, $t1, %lo(__bss_end)
1:
        sltu    $t2, $t0, $t1
        beqz    $t2, 2f
        nop
        sw      $zero, 0($t0)
        b       1b
        addiu   $t0, $t0, 4
2:
        jal     main
        nop
        jr      $zero
        move    $ra, $zero
        .size   _start, . - _start

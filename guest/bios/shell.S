# The shell: the start-up stage the ROM boot code calls at its RAM copy
# (0x80030000) before it loads the program.  It counts its runs in kernel
# data (shell_run_count) and returns 0; a boot skip returns from this entry
# without running it.
        .set    noreorder

        .text
        .globl  shell_entry
        .type   shell_entry, @function
shell_entry:
        lui     $t0, %hi(shell_run_count)
        lw      $t1, %lo(shell_run_count)($t0)
        nop
        addiu   $t1, $t1, 1
        sw      $t1, %lo(shell_run_count)($t0)
        jr      $ra
        move    $v0, $zero
        .size   shell_entry, . - shell_entry

        .bss
        .align  2
        .globl  shell_run_count
shell_run_count:
        .space  4

# System calls that the kernel's exception handler carries out (a0 not 1,
# 2 or 3): the handler saves the context, steps the resume PC past the
# SYSCALL and returns with "jr k0; rfe".
#include "mailbox.h"

        .set    noreorder

# u32 syscall_zero_count(volatile u32 *counter): SYSCALL with a0 = 0, then
# *counter += 1.  Returns the value t4 held across the SYSCALL (0x1234).
# Code after the SYSCALL that runs once the program has finished (a second
# run of it) counts as a failed check in the mailbox.
        .text
        .globl  syscall_zero_count
        .type   syscall_zero_count, @function
syscall_zero_count:
        move    $t3, $a0
        li      $t4, 0x1234
        li      $a0, 0
        syscall
        lw      $t0, 0($t3)
        nop
        addiu   $t0, $t0, 1
        sw      $t0, 0($t3)
        lui     $t1, %hi(MAILBOX_ADDR)
        lw      $t2, 8($t1)                 # word 2: state
        li      $t5, MB_DONE
        bne     $t2, $t5, 1f
        nop
        lw      $t2, 16($t1)                # word 4: failed checks
        nop
        addiu   $t2, $t2, 1
        sw      $t2, 16($t1)
1:
        jr      $ra
        move    $v0, $t4
        .size   syscall_zero_count, . - syscall_zero_count

# u32 read_sr(void)
        .globl  read_sr
        .type   read_sr, @function
read_sr:
        mfc0    $v0, $12
        jr      $ra
        nop
        .size   read_sr, . - read_sr

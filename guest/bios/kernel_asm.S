# Kernel entry points that need exact register use: the exception handler
# (entered from the RAM vector at 0x80000080 with k0 = its address), the
# return from an exception through the current TCB, the A0/B0/C0 call
# dispatchers the low-RAM trampolines jump to (t1 = function number), and
# DeliverEvent, which calls event callbacks with the caller's stack pointer
# and with ra = deliver_event_ret.  Runs from the kernel's RAM copy.
#include "layout.h"

        .set    noreorder
        .set    noat

# Current TCB into \reg (kernel word 0x108 points to the process control
# block, whose first word is the current TCB).
.macro  current_tcb reg
        lui     \reg, 0x8000
        lw      \reg, KW_PCB(\reg)
        nop
        lw      \reg, 0(\reg)
        nop
.endm

# ---------------------------------------------------------------- exception entry
        .text
        .globl  kexc_handler
        .type   kexc_handler, @function
kexc_handler:
        current_tcb $k0
        sw      $1, TCB_REG(1)($k0)
        sw      $2, TCB_REG(2)($k0)
        sw      $3, TCB_REG(3)($k0)
        sw      $4, TCB_REG(4)($k0)
        sw      $5, TCB_REG(5)($k0)
        sw      $6, TCB_REG(6)($k0)
        sw      $7, TCB_REG(7)($k0)
        sw      $8, TCB_REG(8)($k0)
        sw      $9, TCB_REG(9)($k0)
        sw      $10, TCB_REG(10)($k0)
        sw      $11, TCB_REG(11)($k0)
        sw      $12, TCB_REG(12)($k0)
        sw      $13, TCB_REG(13)($k0)
        sw      $14, TCB_REG(14)($k0)
        sw      $15, TCB_REG(15)($k0)
        sw      $16, TCB_REG(16)($k0)
        sw      $17, TCB_REG(17)($k0)
        sw      $18, TCB_REG(18)($k0)
        sw      $19, TCB_REG(19)($k0)
        sw      $20, TCB_REG(20)($k0)
        sw      $21, TCB_REG(21)($k0)
        sw      $22, TCB_REG(22)($k0)
        sw      $23, TCB_REG(23)($k0)
        sw      $24, TCB_REG(24)($k0)
        sw      $25, TCB_REG(25)($k0)
        sw      $27, TCB_REG(27)($k0)
        sw      $28, TCB_REG(28)($k0)
        sw      $29, TCB_REG(29)($k0)
        sw      $30, TCB_REG(30)($k0)
        sw      $31, TCB_REG(31)($k0)
        mfhi    $k1
        sw      $k1, TCB_HI($k0)
        mflo    $k1
        sw      $k1, TCB_LO($k0)
        mfc0    $k1, $12                    # SR as the exception left it: stack pushed
        sw      $k1, TCB_SR($k0)
        mfc0    $k1, $13
        sw      $k1, TCB_CAUSE($k0)
        mfc0    $k1, $14
        sw      $k1, TCB_PC($k0)
        lui     $sp, %hi(kexc_stack_top)
        addiu   $sp, $sp, %lo(kexc_stack_top)
        move    $a0, $k0
        jal     kernel_exception            # may make another TCB current
        nop
        # falls into kernel_return_from_exception
        .size   kexc_handler, . - kexc_handler

# ---------------------------------------------------------------- exception return
# B0:17 ReturnFromException, and the end of every exception: resume the
# context of the current TCB.
        .globl  kernel_return_from_exception
        .type   kernel_return_from_exception, @function
kernel_return_from_exception:
        current_tcb $k0
        lw      $k1, TCB_HI($k0)
        nop
        mthi    $k1
        lw      $k1, TCB_LO($k0)
        nop
        mtlo    $k1
        lw      $k1, TCB_SR($k0)            # interrupts stay off until the RFE pops the stack
        nop
        mtc0    $k1, $12
        lw      $1, TCB_REG(1)($k0)
        lw      $2, TCB_REG(2)($k0)
        lw      $3, TCB_REG(3)($k0)
        lw      $4, TCB_REG(4)($k0)
        lw      $5, TCB_REG(5)($k0)
        lw      $6, TCB_REG(6)($k0)
        lw      $7, TCB_REG(7)($k0)
        lw      $8, TCB_REG(8)($k0)
        lw      $9, TCB_REG(9)($k0)
        lw      $10, TCB_REG(10)($k0)
        lw      $11, TCB_REG(11)($k0)
        lw      $12, TCB_REG(12)($k0)
        lw      $13, TCB_REG(13)($k0)
        lw      $14, TCB_REG(14)($k0)
        lw      $15, TCB_REG(15)($k0)
        lw      $16, TCB_REG(16)($k0)
        lw      $17, TCB_REG(17)($k0)
        lw      $18, TCB_REG(18)($k0)
        lw      $19, TCB_REG(19)($k0)
        lw      $20, TCB_REG(20)($k0)
        lw      $21, TCB_REG(21)($k0)
        lw      $22, TCB_REG(22)($k0)
        lw      $23, TCB_REG(23)($k0)
        lw      $24, TCB_REG(24)($k0)
        lw      $25, TCB_REG(25)($k0)
        lw      $27, TCB_REG(27)($k0)
        lw      $28, TCB_REG(28)($k0)
        lw      $29, TCB_REG(29)($k0)
        lw      $30, TCB_REG(30)($k0)
        lw      $31, TCB_REG(31)($k0)
        lw      $k0, TCB_PC($k0)
        nop
        jr      $k0
        rfe
        .size   kernel_return_from_exception, . - kernel_return_from_exception

# ---------------------------------------------------------------- kernel calls
# The trampolines at 0xA0/0xB0/0xC0 jump here with the function number in t1;
# only t0 and t1 are used.  A number past the end of a table returns 0.
.macro  kcall_dispatch name, table, count
        .globl  \name
        .type   \name, @function
\name:
        sltiu   $t0, $t1, \count
        beqz    $t0, 1f
        sll     $t1, $t1, 2
        lui     $t0, %hi(\table)
        addu    $t0, $t0, $t1
        lw      $t0, %lo(\table)($t0)
        nop
        jr      $t0
        nop
1:
        jr      $ra
        move    $v0, $zero
        .size   \name, . - \name
.endm

        kcall_dispatch kcall_a0, kernel_a0_table, KCALL_A0_COUNT
        kcall_dispatch kcall_b0, kernel_b0_table, KCALL_B0_COUNT
        kcall_dispatch kcall_c0, kernel_c0_table, KCALL_C0_COUNT

# ---------------------------------------------------------------- system calls
# SYSCALL with a0 = 1, 2, 3 (EnterCriticalSection, ExitCriticalSection,
# ChangeThread with a1 = target TCB).  Leaf functions: the kernel resumes a
# thread switched away here at its ra.
        .globl  kernel_syscall
        .type   kernel_syscall, @function
kernel_syscall:
        syscall
        jr      $ra
        nop
        .size   kernel_syscall, . - kernel_syscall

# ---------------------------------------------------------------- overflow trap
# B0:11, a call of this test BIOS only: a0 + a1 with ADD, whose signed
# overflow is a trap in compiled BIOS code.
        .globl  k_add_trapping
        .type   k_add_trapping, @function
k_add_trapping:
        jr      $ra
        add     $v0, $a0, $a1
        .size   k_add_trapping, . - k_add_trapping

# ---------------------------------------------------------------- DeliverEvent
# B0:07 DeliverEvent(class, spec).  For every enabled block of that class and
# spec: a flag-mode block becomes ready; a callback-mode block has its
# callback called with a0 = class, a1 = spec, the caller's sp and s-registers
# untouched and ra = deliver_event_ret.  The loop state lives in kernel data,
# not on the caller's stack, and is cleared again on return, so that the call
# leaves RAM as the runtime's emulation of it does.  Returns 0.
        .globl  k_deliver_event
        .type   k_deliver_event, @function
k_deliver_event:
        lui     $t0, %hi(kde_state)
        addiu   $t0, $t0, %lo(kde_state)
        sw      $ra, 0($t0)
        sw      $a0, 4($t0)
        sw      $a1, 8($t0)
        lui     $t2, 0x8000
        lw      $t3, KW_EVCB_SIZE($t2)
        lw      $t2, KW_EVCB_ARRAY($t2)
        nop
        addu    $t3, $t2, $t3
        sw      $t2, 12($t0)                # cursor
        sw      $t3, 16($t0)                # end
kde_next:
        lui     $t0, %hi(kde_state)
        addiu   $t0, $t0, %lo(kde_state)
        lw      $t2, 12($t0)
        lw      $t3, 16($t0)
        nop
        sltu    $t4, $t2, $t3
        beqz    $t4, kde_done
        addiu   $t4, $t2, EVCB_BYTES
        sw      $t4, 12($t0)
        lw      $t4, EVCB_STATUS($t2)
        li      $t5, EV_ENABLED
        bne     $t4, $t5, kde_next
        nop
        lw      $t4, EVCB_CLASS($t2)
        lw      $t5, 4($t0)
        nop
        bne     $t4, $t5, kde_next
        nop
        lw      $t4, EVCB_SPEC($t2)
        lw      $t5, 8($t0)
        nop
        bne     $t4, $t5, kde_next
        nop
        lw      $t4, EVCB_MODE($t2)
        li      $t5, EV_MODE_CALLBACK
        beq     $t4, $t5, kde_callback
        li      $t5, EV_MODE_FLAG
        bne     $t4, $t5, kde_next
        li      $t4, EV_READY
        b       kde_next
        sw      $t4, EVCB_STATUS($t2)
kde_callback:
        lw      $t9, EVCB_FUNC($t2)
        nop
        beqz    $t9, kde_next
        nop
        lw      $a0, 4($t0)
        lw      $a1, 8($t0)
        jalr    $t9
        nop
        .globl  deliver_event_ret
deliver_event_ret:
        b       kde_next
        nop
kde_done:
        lw      $ra, 0($t0)
        sw      $zero, 0($t0)               # leave no trace in kernel data
        sw      $zero, 4($t0)
        sw      $zero, 8($t0)
        sw      $zero, 12($t0)
        sw      $zero, 16($t0)
        jr      $ra
        move    $v0, $zero
        .size   k_deliver_event, . - k_deliver_event

        .bss
        .align  2
kde_state:      .space  20                  # ra, class, spec, cursor, end
        .align  3
kexc_stack:     .space  0x1000
        .globl  kexc_stack_top
kexc_stack_top:

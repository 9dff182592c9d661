# Kernel-call stubs: ADDIU t2, r0, vector; JR t2; ADDIU t1, r0, function
# (the function number is set in the delay slot), and the two critical
# section system calls.
        .set    noreorder

.macro  kcall name, vector, number
        .globl  \name
        .type   \name, @function
\name:
        li      $t2, \vector
        jr      $t2
        li      $t1, \number
        .size   \name, . - \name
.endm

        .text
        kcall   DeliverEvent, 0xB0, 0x07
        kcall   OpenEvent, 0xB0, 0x08
        kcall   CloseEvent, 0xB0, 0x09
        kcall   TestEvent, 0xB0, 0x0B
        kcall   EnableEvent, 0xB0, 0x0C
        kcall   DisableEvent, 0xB0, 0x0D
        kcall   OpenThread, 0xB0, 0x0E
        kcall   CloseThread, 0xB0, 0x0F
        kcall   ChangeThread, 0xB0, 0x10
        kcall   SysEnqIntRP, 0xC0, 0x02
        kcall   SysDeqIntRP, 0xC0, 0x03

        .globl  EnterCriticalSection
        .type   EnterCriticalSection, @function
EnterCriticalSection:
        li      $a0, 1
        syscall
        jr      $ra
        nop
        .size   EnterCriticalSection, . - EnterCriticalSection

        .globl  ExitCriticalSection
        .type   ExitCriticalSection, @function
ExitCriticalSection:
        li      $a0, 2
        syscall
        jr      $ra
        nop
        .size   ExitCriticalSection, . - ExitCriticalSection

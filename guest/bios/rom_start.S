# Reset entry and ROM exception vector of the test BIOS, plus the template of
# the low-RAM vectors (exception trampoline at 0x80, kernel-call trampolines
# at 0xA0/0xB0/0xC0) that the boot code copies to RAM.  Everything here runs
# from the ROM (KSEG1); the kernel and shell stretches are copied to RAM by
# rom_boot.c before anything runs there.
#include "layout.h"

        .set    noreorder
        .set    noat

# ---------------------------------------------------------------- reset
        .section .text.reset, "ax"
        .globl  _start
        .type   _start, @function
_start:
        # Status: BEV set (ROM vector) while the RAM vectors do not exist yet,
        # interrupts off, COP2 usable.
        lui     $t0, 0x4040
        mtc0    $t0, $12
        mtc0    $zero, $13
        lui     $sp, %hi(KDATA_BASE + KDATA_SIZE - 16)
        addiu   $sp, $sp, %lo(KDATA_BASE + KDATA_SIZE - 16)
        j       rom_reset
        nop
        .size   _start, . - _start

# ---------------------------------------------------------------- ROM vector
# Used while SR.BEV is set: hands the exception to the kernel's handler.
        .section .text.vec180, "ax"
        .globl  rom_exception_vector
        .type   rom_exception_vector, @function
rom_exception_vector:
        lui     $k0, %hi(kexc_handler)
        addiu   $k0, $k0, %lo(kexc_handler)
        jr      $k0
        nop
        .size   rom_exception_vector, . - rom_exception_vector

# ---------------------------------------------------------------- boot sequence
        .text
        .globl  rom_reset
        .type   rom_reset, @function
rom_reset:
        # Copy the stretches, install the vectors, set up the kernel.
        lui     $t0, %hi(rom_boot_kernel)
        addiu   $t0, $t0, %lo(rom_boot_kernel)
        jalr    $t0
        nop
        # The RAM vectors are in place: clear BEV.
        lui     $t0, 0x4000
        mtc0    $t0, $12
        nop
        # The shell (start-up intro) runs from its RAM copy and returns 0.
        lui     $t0, %hi(SHELL_RUN)
        addiu   $t0, $t0, %lo(SHELL_RUN)
        jalr    $t0
        nop
        # Load the boot PS-X EXE (from the disc, else the embedded one): v0 =
        # initial PC (0 when there is none), with its GP and stack in the
        # boot record.
        lui     $t0, %hi(rom_load_boot_exe)
        addiu   $t0, $t0, %lo(rom_load_boot_exe)
        jalr    $t0
        nop
        beqz    $v0, 1f
        nop
        lui     $t0, %hi(rom_boot_record)
        addiu   $t0, $t0, %lo(rom_boot_record)
        lw      $gp, 0($t0)
        lw      $sp, 4($t0)
        nop
        move    $fp, $sp
        addiu   $a0, $zero, 1               # the two arguments a boot EXE gets
        move    $a1, $zero
        jr      $v0                         # the program; it ends by jumping to 0
        move    $ra, $zero
1:
        jr      $zero                       # nothing to boot: end of the run
        move    $ra, $zero
        .size   rom_reset, . - rom_reset

# ---------------------------------------------------------------- low vectors
# Linked at 0x80000080, stored in the ROM, copied by rom_boot_kernel.  The
# forms are fixed: LUI, ADDIU of the same register, JR, NOP.
        .section .lowvec, "ax"
        .globl  lowvec_exception
lowvec_exception:                           # 0x80000080
        lui     $k0, %hi(kexc_handler)
        addiu   $k0, $k0, %lo(kexc_handler)
        jr      $k0
        nop
        .word   0, 0, 0, 0                  # 0x90..0x9F
lowvec_a0:                                  # 0x800000A0
        lui     $t0, %hi(kcall_a0)
        addiu   $t0, $t0, %lo(kcall_a0)
        jr      $t0
        nop
lowvec_b0:                                  # 0x800000B0
        lui     $t0, %hi(kcall_b0)
        addiu   $t0, $t0, %lo(kcall_b0)
        jr      $t0
        nop
lowvec_c0:                                  # 0x800000C0
        lui     $t0, %hi(kcall_c0)
        addiu   $t0, $t0, %lo(kcall_c0)
        jr      $t0
        nop

# Code for the runtime-loaded code test: a routine that the test patches in
# place, and an instruction blob (data, never called where it is) that the
# test copies into RAM buffers and runs there.
        .set    noreorder

        .text
        .globl  rt_patchable
        .type   rt_patchable, @function
rt_patchable:                               # returns 0x1234 until patched
        addiu   $v0, $zero, 0x1234
        jr      $ra
        nop
        .size   rt_patchable, . - rt_patchable

        .section .rodata
        .align  2
        .globl  rt_blob, rt_blob_end
rt_blob:                                    # u32 f(a, b) = (a << 4) + b
        sll     $v0, $a0, 4
        addu    $v0, $v0, $a1
        jr      $ra
        nop
rt_blob_end:

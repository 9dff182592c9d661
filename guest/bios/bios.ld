/* Test BIOS layout: ROM code at 0xBFC00000 (reset at 0, exception vector at
 * 0x180), the low-RAM vectors stored after the ROM code, the shell stored at
 * ROM 0xA500 and run at 0x80030000, the kernel stored at ROM 0x1E4D4 and run
 * at 0x80000500, kernel data (not stored) at 0x80005000, and an EXE slot at
 * ROM 0x24000 that the image tool fills. */
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    .rom_reset 0xBFC00000 : AT(0xBFC00000) { KEEP(*/rom_start.o(.text.reset)) }
    .rom_vec180 0xBFC00180 : AT(0xBFC00180) { KEEP(*/rom_start.o(.text.vec180)) }
    .rom_text 0xBFC00200 : AT(0xBFC00200)
    {
        */rom_start.o(.text .text.*)
        */rom_boot.o(.text .text.*)
        LONG(0x0000000D)        /* BREAK after the code: a stop for code discovery */
        */rom_boot.o(.rodata .rodata.*)
        . = ALIGN(4);
    }
    .lowvec 0x80000080 : AT(LOADADDR(.rom_text) + SIZEOF(.rom_text)) { KEEP(*/rom_start.o(.lowvec)) }
    __lowvec_rom = LOADADDR(.lowvec);
    __lowvec_size = SIZEOF(.lowvec);
    __rom_code_end = LOADADDR(.lowvec) + SIZEOF(.lowvec);
    ASSERT(SIZEOF(.rom_reset) <= 0x180, "reset code overlaps the ROM exception vector")
    ASSERT(__rom_code_end <= 0xBFC04E90, "ROM code reaches a store-filter PC")
    ASSERT(__lowvec_size == 0x50, "low vectors must span 0x80..0xCF")

    .shell 0x80030000 : AT(0xBFC0A500)
    {
        */shell.o(.text .text.*)
        LONG(0x0000000D)
        */shell.o(.rodata .rodata.*)
        . = ALIGN(4);
    }
    ASSERT(SIZEOF(.shell) <= 0xD634 - 0xA500, "shell reaches a store-filter PC")

    .kernel 0x80000500 : AT(0xBFC1E4D4)
    {
        */kernel_asm.o(.text .text.*)
        */kernel.o(.text .text.*)
        LONG(0x0000000D)
        */kernel.o(.rodata .rodata.*)
        */kernel_asm.o(.rodata .rodata.*)
        . = ALIGN(4);
    }
    ASSERT(SIZEOF(.kernel) <= 0x46A0, "kernel larger than its RAM window 0x500..0x4BA0")

    .kbss 0x80005000 (NOLOAD) :
    {
        __kbss_start = .;
        */kernel_asm.o(.bss .bss.* COMMON)
        */kernel.o(.bss .bss.* COMMON)
        */shell.o(.bss .bss.* COMMON)
        */rom_boot.o(.bss .bss.* COMMON)
        . = ALIGN(4);
        __kbss_end = .;
    }
    ASSERT(__kbss_end <= 0x80007000, "kernel data runs into the boot stack")

    /* Nothing may need initialised RAM data. */
    .data_check 0x80007000 (NOLOAD) : { *(.data .data.* .sdata .sdata.* .sbss .sbss.* .bss .bss.* COMMON) }
    ASSERT(SIZEOF(.data_check) == 0, "initialised or unplaced data in the BIOS")

    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.eh_frame*) }
}

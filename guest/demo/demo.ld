/* The demo game: one image loaded at 0x80050000 (above the shell window), entry _start. */
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    .text 0x80050000 :
    {
        KEEP(*(.text.start))
        *(.text .text.*)
        LONG(0x0000000D)        /* BREAK after the code: a stop for code discovery */
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(4);
    }
    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    ASSERT(__bss_end <= 0x80100000, "program runs into its status block")
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.eh_frame*) }
}

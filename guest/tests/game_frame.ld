/* The game-like guest programs: one image loaded at 0x80010000, entry
 * _start. Their handlers' code starts above the PCs of the store filters;
 * below them lie the start-up code, the tables and, in the variant with data
 * in its code pages, the objects, which run into the first page of code. */
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    .text 0x80010000 :
    {
        KEEP(*(.text.start))
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = MAX(., 0x1E00);      /* offsets in the section: 0x80011E00 */
        *(.text.game_data)
        . = MAX(., 0x25B0);      /* 0x800125B0, past the filter PCs */
        *(.text .text.*)
        LONG(0x0000000D)        /* BREAK after the code: a stop for code discovery */
        . = ALIGN(4);
    }
    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    ASSERT(__bss_end <= 0x80030000, "program runs into the shell window")
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.eh_frame*) }
}

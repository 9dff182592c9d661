/* The long straight run: 280 KB of code, loaded above the BIOS shell's
 * window (0x80030000..0x80043D44) and below the mailbox, entry _start. */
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
    ASSERT(__bss_end <= 0x80100000, "program runs into the mailbox")
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.eh_frame*) }
}

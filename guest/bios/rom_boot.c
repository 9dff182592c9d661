/* Boot work done from the ROM: copy the kernel and shell stretches to their
 * RAM windows, install the low-RAM vectors, start the kernel, and load the
 * PS-X EXE embedded in the ROM's EXE slot.  Called from rom_reset
 * (rom_start.S); built with long calls because the kernel runs in KSEG0. */
#include "layout.h"
#include "types.h"

extern void kernel_init(void);
extern const u32 __lowvec_rom[], __lowvec_size[];

/* GP and stack of the loaded EXE, read by rom_reset before jumping to it. */
u32 rom_boot_record[2];

static void copy_words(u32 *dst, const u32 *src, u32 bytes)
{
    for (u32 i = 0; i < bytes / 4; i++)
        dst[i] = src[i];
}

void rom_boot_kernel(void)
{
    copy_words((u32 *)KERNEL_RUN, (const u32 *)(ROM_BASE + ROM_KERNEL_OFF), KERNEL_WINDOW_SIZE);
    copy_words((u32 *)SHELL_RUN, (const u32 *)(ROM_BASE + ROM_SHELL_OFF), SHELL_WINDOW_SIZE);
    kernel_init();
    /* Vectors last: an exception before the kernel exists has nowhere to go. */
    copy_words((u32 *)0x80000080, __lowvec_rom, (u32)__lowvec_size);
}

/* PS-X EXE header fields (byte offsets). */
#define EXE_PC          0x10
#define EXE_GP          0x14
#define EXE_DEST        0x18
#define EXE_SIZE        0x1C
#define EXE_BSS_ADDR    0x28
#define EXE_BSS_SIZE    0x2C
#define EXE_SP_BASE     0x30
#define EXE_SP_OFF      0x34
#define EXE_HEADER      0x800

static u32 header_word(const u8 *h, u32 off)
{
    return *(const u32 *)(h + off);
}

/* Returns the initial PC of the embedded EXE, or 0 when the slot holds no
 * valid one (wrong magic, or text that does not fit the slot or RAM). */
u32 rom_load_exe(void)
{
    const u8 *h = (const u8 *)(ROM_BASE + ROM_EXE_SLOT_OFF);
    static const char magic[8] = {'P', 'S', '-', 'X', ' ', 'E', 'X', 'E'};
    for (int i = 0; i < 8; i++)
        if (h[i] != (u8)magic[i])
            return 0;
    u32 dest = header_word(h, EXE_DEST), size = header_word(h, EXE_SIZE);
    u32 phys = dest & 0x1FFFFFFF;
    if (size > ROM_EXE_SLOT_SIZE - EXE_HEADER || (dest & 3) || (size & 3) ||
        phys < 0x10000 || phys + size > 0x200000)
        return 0;
    copy_words((u32 *)(0x80000000 | phys), (const u32 *)(h + EXE_HEADER), size);
    u32 bss = header_word(h, EXE_BSS_ADDR), bss_size = header_word(h, EXE_BSS_SIZE);
    if (bss_size && !(bss & 3) && !(bss_size & 3) && (bss & 0x1FFFFFFF) + bss_size <= 0x200000) {
        u32 *p = (u32 *)(0x80000000 | (bss & 0x1FFFFFFF));
        for (u32 i = 0; i < bss_size / 4; i++)
            p[i] = 0;
    }
    u32 sp = header_word(h, EXE_SP_BASE);
    rom_boot_record[0] = header_word(h, EXE_GP);
    rom_boot_record[1] = sp ? sp + header_word(h, EXE_SP_OFF) : KDATA_BASE + KDATA_SIZE - 16;
    return header_word(h, EXE_PC);
}

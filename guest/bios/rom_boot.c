/* Boot work done from the ROM: copy the kernel and shell stretches to their
 * RAM windows, install the low-RAM vectors, start the kernel, and load the
 * boot PS-X EXE: from the disc (SYSTEM.CNF names it; read by ReadN and DMA
 * channel 3) when a drive with a disc is there, else the one embedded in the
 * ROM's EXE slot.  Called from rom_reset (rom_start.S); built with long
 * calls because the kernel runs in KSEG0. */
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

/* ---- Boot from the disc ------------------------------------------------------
 * The drive is polled with interrupts off: every command waits for its
 * answer in the interrupt flag, which is then acknowledged. Sectors go by
 * DMA channel 3 into RAM; directory and SYSTEM.CNF sectors into a scratch
 * area below the programs' load address. */
#define CD_STATUS       (*(volatile u8 *)0xBF801800)  /* index on write */
#define CD_REG1         (*(volatile u8 *)0xBF801801)
#define CD_REG2         (*(volatile u8 *)0xBF801802)
#define CD_REG3         (*(volatile u8 *)0xBF801803)
#define DMA3_MADR       0xBF8010B0
#define DMA3_BCR        0xBF8010B4
#define DMA3_CHCR       0xBF8010B8
#define DMA_DPCR        0xBF8010F0
#define CD_SCRATCH      0x8000C000  /* two sectors */
#define CD_POLL_LIMIT   4000000u    /* polls before a command counts as unanswered */

enum { CD_GETSTAT = 0x01, CD_SETLOC = 0x02, CD_READN = 0x06, CD_PAUSE = 0x09, CD_SETMODE = 0x0E };

static u8 cd_response[16];

/* Waits for the next interrupt flag; returns its kind (0 on timeout) with
 * the answer bytes in cd_response, and acknowledges it. */
static u32 cd_wait(void)
{
    CD_STATUS = 1;
    for (u32 n = 0; n < CD_POLL_LIMIT; n++) {
        u32 kind = CD_REG3 & 7;
        if (!kind)
            continue;
        for (u32 i = 0; i < 16 && (CD_STATUS & 0x20); i++)
            cd_response[i] = CD_REG1;
        CD_STATUS = 1;
        CD_REG3 = 0x5F;  /* acknowledge, empty the parameter FIFO */
        return kind;
    }
    return 0;
}

/* Issues a command and returns the kind of its first answer; a data-ready
 * INT1 of a stream still running is acknowledged and passed over. */
static u32 cd_command(u32 command, const u8 *params, u32 count)
{
    CD_STATUS = 0;
    for (u32 i = 0; i < count; i++)
        CD_REG2 = params[i];
    CD_REG1 = (u8)command;
    u32 kind;
    while ((kind = cd_wait()) == 1)
        ;
    return kind;
}

static u8 to_bcd(u32 v) { return (u8)((v / 10) << 4 | v % 10); }

/* One sector of the running stream by DMA into dst (2,048 bytes). */
static int cd_take_sector(u32 dst)
{
    if (cd_wait() != 1)
        return 0;
    CD_STATUS = 0;
    CD_REG3 = 0x80;  /* want data */
    REG32(DMA3_MADR) = dst;
    REG32(DMA3_BCR) = 0;  /* one sector, sized by the drive */
    REG32(DMA3_CHCR) = 0x11000000;
    for (u32 n = 0; n < CD_POLL_LIMIT && (REG32(DMA3_CHCR) & 0x01000000); n++)
        ;
    CD_STATUS = 0;
    CD_REG3 = 0;
    return !(REG32(DMA3_CHCR) & 0x01000000);
}

/* Reads count sectors from lba; sectors wholly inside limit go to dst + i *
 * 2048, a last sector that would pass it goes to the scratch area and only
 * its first bytes are copied. */
static int cd_read(u32 lba, u32 count, u32 dst, u32 limit)
{
    u32 a = lba + 150;
    u8 loc[3] = {to_bcd(a / 4500), to_bcd(a / 75 % 60), to_bcd(a % 75)};
    if (cd_command(CD_SETLOC, loc, 3) != 3 || cd_command(CD_READN, 0, 0) != 3)
        return 0;
    int ok = 1;
    for (u32 i = 0; i < count && ok; i++) {
        u32 at = dst + i * 2048;
        if (at + 2048 <= limit) {
            ok = cd_take_sector(at);
        } else {
            ok = cd_take_sector(CD_SCRATCH);
            u8 *to = (u8 *)at;
            const u8 *from = (const u8 *)CD_SCRATCH;
            for (u32 k = 0; at + k < limit; k++)
                to[k] = from[k];
        }
    }
    /* Pause; its second answer ends the stream's interrupts. */
    if (cd_command(CD_PAUSE, 0, 0) != 3 || cd_wait() != 2)
        ok = 0;
    return ok;
}

static u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

static u32 upper(u32 c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

/* Finds name (up to its ';' or end, any case) in a directory sector; returns
 * the record or 0. */
static const u8 *dir_find(const u8 *dir, const char *name, u32 name_len)
{
    for (u32 off = 0; off + 33 < 2048 && dir[off];) {
        const u8 *r = dir + off;
        u32 n = r[32];
        u32 k = 0;
        while (k < n && r[33 + k] != ';')
            k++;
        if (k == name_len) {
            u32 i = 0;
            while (i < k && upper(r[33 + i]) == upper((u8)name[i]))
                i++;
            if (i == k)
                return r;
        }
        off += r[0];
    }
    return 0;
}

/* The boot file's name from SYSTEM.CNF: after "BOOT", "=", optional
 * "cdrom:" and backslashes, up to ';' or white space. */
static u32 cnf_boot_name(const u8 *cnf, u32 size, char *out, u32 cap)
{
    for (u32 i = 0; i + 4 <= size; i++) {
        if (upper(cnf[i]) != 'B' || upper(cnf[i + 1]) != 'O' || upper(cnf[i + 2]) != 'O' || upper(cnf[i + 3]) != 'T')
            continue;
        u32 p = i + 4;
        while (p < size && (cnf[p] == ' ' || cnf[p] == '\t'))
            p++;
        if (p >= size || cnf[p] != '=')
            continue;
        p++;
        while (p < size && (cnf[p] == ' ' || cnf[p] == '\t'))
            p++;
        if (p + 6 <= size && upper(cnf[p]) == 'C' && upper(cnf[p + 1]) == 'D' && upper(cnf[p + 2]) == 'R' &&
            upper(cnf[p + 3]) == 'O' && upper(cnf[p + 4]) == 'M' && cnf[p + 5] == ':')
            p += 6;
        while (p < size && (cnf[p] == '\\' || cnf[p] == '/'))
            p++;
        u32 n = 0;
        while (p < size && n < cap && cnf[p] != ';' && cnf[p] > ' ')
            out[n++] = (char)cnf[p++];
        return n;
    }
    return 0;
}

/* Loads the EXE SYSTEM.CNF names; returns its initial PC, or 0 when there is
 * no drive, no disc, or no bootable file on it. */
static u32 rom_load_disc_exe(void)
{
    CD_STATUS = 1;
    if ((CD_REG3 & 0xE0) != 0xE0)
        return 0;  /* no drive behind the window */
    CD_REG3 = 0x5F;
    if (cd_command(CD_GETSTAT, 0, 0) != 3 || (cd_response[0] & 0x10))
        return 0;  /* no disc, or the lid is open */
    const u8 mode = 0x80;  /* double speed, 2,048-byte sectors */
    if (cd_command(CD_SETMODE, &mode, 1) != 3)
        return 0;
    REG32(DMA_DPCR) |= 0x8000;  /* channel 3 on */

    const u8 *buf = (const u8 *)CD_SCRATCH;
    if (!cd_read(16, 1, CD_SCRATCH, CD_SCRATCH + 2048) || buf[0] != 1 || buf[1] != 'C' || buf[2] != 'D')
        return 0;
    const u32 root = le32(buf + 156 + 2);
    if (!cd_read(root, 1, CD_SCRATCH, CD_SCRATCH + 2048))
        return 0;
    const u8 *rec = dir_find(buf, "SYSTEM.CNF", 10);
    if (!rec)
        return 0;
    u32 cnf_lba = le32(rec + 2), cnf_size = le32(rec + 10);
    char name[32];
    if (cnf_size > 2048)
        cnf_size = 2048;
    if (!cd_read(cnf_lba, 1, CD_SCRATCH + 2048, CD_SCRATCH + 4096))
        return 0;
    u32 name_len = cnf_boot_name(buf + 2048, cnf_size, name, sizeof name);
    if (!name_len || !(rec = dir_find(buf, name, name_len)))
        return 0;
    const u32 exe_lba = le32(rec + 2), exe_size = le32(rec + 10);
    if (exe_size < EXE_HEADER || !cd_read(exe_lba, 1, CD_SCRATCH, CD_SCRATCH + 2048))
        return 0;
    static const char magic[8] = {'P', 'S', '-', 'X', ' ', 'E', 'X', 'E'};
    for (int i = 0; i < 8; i++)
        if (buf[i] != (u8)magic[i])
            return 0;
    u32 dest = header_word(buf, EXE_DEST), size = header_word(buf, EXE_SIZE);
    u32 phys = dest & 0x1FFFFFFF;
    if (size > exe_size - EXE_HEADER || (dest & 3) || (size & 3) || phys < 0x10000 || phys + size > 0x200000)
        return 0;
    const u32 pc = header_word(buf, EXE_PC), gp = header_word(buf, EXE_GP);
    const u32 bss = header_word(buf, EXE_BSS_ADDR), bss_size = header_word(buf, EXE_BSS_SIZE);
    const u32 sp = header_word(buf, EXE_SP_BASE), sp_off = header_word(buf, EXE_SP_OFF);
    if (size && !cd_read(exe_lba + 1, (size + 2047) / 2048, 0x80000000 | phys, 0x80000000 | (phys + size)))
        return 0;
    if (bss_size && !(bss & 3) && !(bss_size & 3) && (bss & 0x1FFFFFFF) + bss_size <= 0x200000) {
        u32 *p = (u32 *)(0x80000000 | (bss & 0x1FFFFFFF));
        for (u32 i = 0; i < bss_size / 4; i++)
            p[i] = 0;
    }
    REG32(I_STAT) = ~4u;  /* the drive's line, raised while polling */
    rom_boot_record[0] = gp;
    rom_boot_record[1] = sp ? sp + sp_off : KDATA_BASE + KDATA_SIZE - 16;
    return pc;
}

/* The boot EXE: from the disc, else from the ROM's EXE slot (0: none). */
u32 rom_load_boot_exe(void)
{
    u32 pc = rom_load_disc_exe();
    return pc ? pc : rom_load_exe();
}

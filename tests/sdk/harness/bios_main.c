/* bios_main.c - runs generated BIOS units from the reset address with the
 * stub runtime and a plain BIOS-table dispatcher, then prints the registers
 * and a RAM mailbox (generator tests only).
 * Usage: bios_run MAILBOX_ADDRESS WORDS */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stub_runtime.h"

static const PsxBiosDispatchUnit *s_unit;

/* No game here: the stub runtime's game loop finds nothing. */
int32_t psx_dispatch_game_compiled(CPUState *ctx, uint32_t address)
{
    (void)ctx;
    (void)address;
    return 0;
}
static const PsxBiosBackend *s_backend;

int psx_bios_register(const PsxBiosBackend *backend)
{
    s_backend = backend;
    return backend != NULL;
}

uint32_t psx_bios_dispatch_key(const PsxBiosKeyMap *keys, uint32_t address)
{
    uint32_t phys = address & 0x1FFFFFFFu;
    uint32_t k = phys < 0x800000u ? (address & 0x1FFFFFu) : phys;
    if (k >= keys->kernel_rom_lo && k < keys->kernel_rom_lo + keys->kernel_size)
        k = k - keys->kernel_rom_lo + keys->kernel_ram_lo;
    if (keys->shell_size != 0 && k >= keys->shell_ram_lo && k < keys->shell_ram_lo + keys->shell_size)
        k = k - keys->shell_ram_lo + keys->shell_rom_lo;
    return k;
}

const PsxBiosDispatchRow *psx_bios_table_find(const PsxBiosDispatchRow *rows, uint32_t count, uint32_t key)
{
    int32_t lo = 0, hi = (int32_t)count - 1;
    while (lo <= hi) {
        int32_t mid = (lo + hi) / 2;
        if (rows[mid].key == key)
            return &rows[mid];
        if (rows[mid].key > key)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return NULL;
}

/* Follows pc from function to function until one leaves it at 0. */
void psx_bios_dispatch_run(const PsxBiosDispatchUnit *unit, CPUState *ctx, uint32_t address,
                           uint32_t return_address)
{
    uint32_t a = address;
    unsigned n = 0;
    (void)return_address;
    s_unit = unit;
    while (a != 0 && n++ < 1000000u) {
        const PsxBiosDispatchRow *row = psx_bios_table_find(unit->rows, unit->row_count,
                                                            psx_bios_dispatch_key(&unit->keys, a));
        if (row == NULL) {
            fprintf(stderr, "stub: no BIOS code at 0x%08X\n", a);
            exit(3);
        }
        ctx->pc = 0;
        row->fn(ctx);
        a = ctx->pc;
    }
}

int main(int argc, char **argv)
{
    static CPUState ctx;
    uint32_t mailbox, words, i;
    if (argc < 3 || s_backend == NULL)
        return 64;
    mailbox = (uint32_t)strtoul(argv[1], NULL, 0);
    words = (uint32_t)strtoul(argv[2], NULL, 0);
    stub_init(&ctx);
    ctx.r[31] = 0;
    s_backend->dispatch(&ctx, 0xBFC00000u);
    (void)s_unit;
    for (i = 0; i < 32; i++)
        printf("r%u=%08X\n", i, ctx.r[i]);
    printf("defer=%d\n", g_psx_cyc_bb_defer);
    printf("crc=%08X\n", s_backend->image->crc32);
    for (i = 0; i < words; i++) {
        uint32_t v;
        memcpy(&v, stub_ram() + ((mailbox + 4 * i) & 0x1FFFFFu), 4);
        printf("m%u=%08X\n", i, v);
    }
    return 0;
}

/* run_main.c - runs a generated game from its entry with the stub runtime
 * and prints the registers and the RAM mailbox for the generator's tests.
 * Usage: run EXE [MAILBOX_ADDRESS WORDS]; the EXE's text is loaded into RAM. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stub_runtime.h"

int main(int argc, char **argv)
{
    static CPUState ctx;
    static uint8_t exe[0x200800];
    uint32_t entry, load, size, mailbox = 0, words = 0, i;
    size_t got;
    FILE *f;
    int rc;
    if (argc < 2)
        return 64;
    f = fopen(argv[1], "rb");
    if (f == NULL)
        return 66;
    got = fread(exe, 1, sizeof exe, f);
    fclose(f);
    if (got < 2048)
        return 65;
    memcpy(&entry, exe + 0x10, 4);
    memcpy(&load, exe + 0x18, 4);
    memcpy(&size, exe + 0x1C, 4);
    if (size > got - 2048 || (load & 0x1FFFFFu) + size > 0x200000u)
        return 65;
    if (argc >= 4) {
        mailbox = (uint32_t)strtoul(argv[2], NULL, 0);
        words = (uint32_t)strtoul(argv[3], NULL, 0);
    }
    stub_init(&ctx);
    memcpy(stub_ram() + (load & 0x1FFFFFu), exe + 2048, size);
    ctx.r[29] = 0x801FFF00u;
    ctx.r[31] = 0; /* returning to 0 ends the run */
    rc = stub_run(&ctx, entry, 100000000ull);
    for (i = 0; i < 32; i++)
        printf("r%u=%08X\n", i, ctx.r[i]);
    printf("hi=%08X\nlo=%08X\n", ctx.hi, ctx.lo);
    printf("cycles=%llu\n", (unsigned long long)(psx_cycle_count + g_psx_cyc_batch));
    printf("defer=%d\n", g_psx_cyc_bb_defer);
    for (i = 0; i < words; i++) {
        uint32_t v;
        memcpy(&v, stub_ram() + ((mailbox + 4 * i) & 0x1FFFFFu), 4);
        printf("m%u=%08X\n", i, v);
    }
    return rc;
}

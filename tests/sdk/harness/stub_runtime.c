/* stub_runtime.c - the smallest runtime that generated game units run on.
 *
 * Gives the generator's tests and benchmark a guest RAM, the cycle globals,
 * plain memory accessors, no-op device and interrupt services and the game
 * table search, so that a unit and its dispatch unit link and run without
 * the guest execution core.  Not the runtime: nothing here is used by it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stub_runtime.h"

/* [GLOBALS] */
uint64_t psx_cycle_count;
/* Cycles not yet added to psx_cycle_count; the harness programs add the two for a total. */
uint32_t g_psx_cyc_batch;
uint32_t g_psx_cyc_batch_limit;
int32_t g_psx_cyc_bb_defer;
/* The largest value means no service falls due until stub_init() sets a real cycle. */
uint64_t psx_next_service_cycle = ~0ull;
int32_t psx_in_device_service;
int32_t g_event_step_conservative;
uint32_t *g_psx_cyc_local_acc;
int32_t g_psx_load_delay = 1;
uint8_t *g_psx_ram;
int32_t g_ls_mode;
int32_t g_ls_replay_active;
int32_t g_ds_recording;
uint32_t g_psx_last_fn_entry;
int32_t g_psx_precise_slice;
uint32_t g_debug_last_store_pc;
int32_t g_psx_cps_mode;

static uint8_t s_ram[0x200000];
static uint8_t s_scratch[0x400];
uint64_t stub_interrupt_checks;
uint64_t stub_icache_fetches;
/* No tag ever matches (0 is no fetch address): every fetch reaches the stub. */
uint32_t g_psx_icache_tv[1024];
uint32_t stub_syscalls;

/* [MEMORY] RAM (mirrored) and scratchpad; everything else reads 0. */
static uint8_t *stub_host(uint32_t address)
{
    /* Dropping the top three bits joins the segments: 0x00010000, 0x80010000 and 0xA0010000 reach
       the same byte. */
    uint32_t phys = address & 0x1FFFFFFFu;
    /* The 2 MB of RAM repeats four times in the first 8 MB, so 0x00210000 is 0x00010000 again. */
    if (phys < 0x800000u)
        return &s_ram[phys & 0x1FFFFFu];
    if (phys >= 0x1F800000u && phys < 0x1F800400u)
        return &s_scratch[phys - 0x1F800000u];
    /* Null makes the readers below return 0 and the writers drop the value. */
    return NULL;
}

uint32_t psx_read_word(uint32_t a)
{
    uint8_t *p = stub_host(a);
    uint32_t v = 0;
    /* memcpy avoids an aligned host access and uses host byte order, which has to be little-endian
       to match the guest. */
    if (p)
        memcpy(&v, p, 4);
    return v;
}
uint16_t psx_read_half(uint32_t a)
{
    uint8_t *p = stub_host(a);
    uint16_t v = 0;
    if (p)
        memcpy(&v, p, 2);
    return v;
}
uint8_t psx_read_byte(uint32_t a)
{
    uint8_t *p = stub_host(a);
    return p ? *p : 0;
}
void psx_write_word(uint32_t a, uint32_t v)
{
    uint8_t *p = stub_host(a);
    if (p)
        memcpy(p, &v, 4);
}
void psx_write_half(uint32_t a, uint16_t v)
{
    uint8_t *p = stub_host(a);
    if (p)
        memcpy(p, &v, 2);
}
void psx_write_byte(uint32_t a, uint8_t v)
{
    uint8_t *p = stub_host(a);
    if (p)
        *p = v;
}

/* [CALLS] */
void psx_devices_service_to_now(void) { psx_next_service_cycle = psx_cycle_count + 16384u; }
void psx_advance_cycles_slow(uint32_t cycles) { psx_cycle_count += cycles; }
int32_t psx_load_delay_enabled(void) { return 1; }
uint32_t psx_cyc_load_word_slow(CPUState *ctx, uint32_t a, uint32_t rt, uint32_t mask)
{
    /* The step is charged before the read, as in the other two loads of this group. */
    psx_cyc_step(ctx, mask);
    (void)rt;
    return psx_read_word(a);
}
uint16_t psx_cyc_load_half_slow(CPUState *ctx, uint32_t a, uint32_t rt, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    (void)rt;
    return psx_read_half(a);
}
uint8_t psx_cyc_load_byte(CPUState *ctx, uint32_t a, uint32_t rt, uint32_t mask)
{
    /* Clear bits 23 to 28 mean the RAM mirrors in any segment: 0x80012345 reads s_ram[0x12345]
       directly. A scratchpad address such as 0x1F800000 fails the test and goes through
       psx_read_byte(). */
    if ((a & 0x1F800000u) == 0) {
        psx_cyc_step(ctx, mask);
        (void)rt;
        return s_ram[a & 0x1FFFFFu];
    }
    psx_cyc_step(ctx, mask);
    return psx_read_byte(a);
}
uint32_t psx_cyc_lwc2_read(CPUState *ctx, uint32_t a)
{
    (void)ctx;
    /* Unlike the loads above, this one charges no cycles. */
    return psx_read_word(a);
}
void psx_icache_fetch(CPUState *ctx, uint32_t pc)
{
    (void)ctx;
    (void)pc;
    /* Only counts: the tag table is not filled in, so a repeated fetch of the same address is
       counted again. */
    stub_icache_fetches++;
}
void psx_check_interrupts_at(CPUState *ctx, uint32_t resume_pc)
{
    (void)ctx;
    (void)resume_pc;
    stub_interrupt_checks++;
}
int32_t psx_slice_block_impl(CPUState *ctx, uint32_t block_pc, uint32_t n, int32_t force)
{
    (void)ctx;
    (void)block_pc;
    (void)n;
    (void)force;
    return 0;
}
void psx_unknown_dispatch(CPUState *ctx, uint32_t target, uint32_t key)
{
    fprintf(stderr, "stub: unknown dispatch 0x%08X (key 0x%08X)\n", target, key);
    /* A zero pc is what stub_run() stops on. */
    ctx->pc = 0;
}
int32_t psx_syscall(CPUState *ctx, uint32_t code)
{
    (void)ctx;
    (void)code;
    stub_syscalls++;
    return 0;
}
void psx_break(CPUState *ctx, uint32_t code, uint32_t pc)
{
    (void)ctx;
    fprintf(stderr, "BREAK @ PC=0x%08X, code=0x%05X\n", pc, code);
    /* Break, overflow and unaligned access end the process with 70, 71 and 72, so a test can tell
       them apart by exit status. */
    exit(70);
}
void psx_arith_overflow(CPUState *ctx)
{
    (void)ctx;
    fprintf(stderr, "OVERFLOW\n");
    exit(71);
}
void psx_unaligned_access(CPUState *ctx, uint32_t address, uint32_t pc)
{
    (void)ctx;
    fprintf(stderr, "ADEL: addr=0x%08X PC=0x%08X\n", address, pc);
    exit(72);
}
void psx_rfe_mark_escape(void) {}
void psx_restore_state_escape(void) {}
uint32_t psx_mult_latency_s(int32_t rs)
{
    /* Complementing a negative value makes its size count as for a positive one: -2048 becomes
       0x7FF and takes 6 cycles, -2049 becomes 0x800 and takes 9. */
    uint32_t m = rs < 0 ? ~(uint32_t)rs : (uint32_t)rs;
    return m < 0x800u ? 6u : m < 0x100000u ? 9u : 13u;
}
/* No sign here: 0xFFFFFFFF takes 13 cycles, while the signed version gives 6 for the same bits. */
uint32_t psx_mult_latency_u(uint32_t rs) { return rs < 0x800u ? 6u : rs < 0x100000u ? 9u : 13u; }
/* Stores the absolute cycle at which the result is ready, which psx_muldiv_stall() compares with
   the clock. */
void psx_muldiv_set(CPUState *ctx, uint32_t latency) { ctx->muldiv_ready_cycle = psx_cycle_count + latency; }
void psx_muldiv_stall(CPUState *ctx)
{
    /* Charges only the remaining wait: ready at 113 and asked at 105 costs 8 cycles, at 113 or
       later nothing. The test also keeps the unsigned subtraction from wrapping. */
    if (ctx->muldiv_ready_cycle > psx_cycle_count)
        psx_cyc_charge((uint32_t)(ctx->muldiv_ready_cycle - psx_cycle_count));
}
void psx_gte_stall(CPUState *ctx) { (void)ctx; }
void psx_gte_read(CPUState *ctx, uint32_t rt) { (void)ctx; (void)rt; }
/* Computes nothing; the command word is left in data register 24, where gte_read_data() can show
   it. */
void gte_execute(CPUState *ctx, uint32_t command) { ctx->gte_data[24] = command; }
uint32_t gte_read_data(CPUState *ctx, uint8_t reg) { return ctx->gte_data[reg]; }
uint32_t gte_read_ctrl(CPUState *ctx, uint8_t reg) { return ctx->gte_ctrl[reg]; }
void gte_write_data(CPUState *ctx, uint8_t reg, uint32_t value) { ctx->gte_data[reg] = value; }
void gte_write_ctrl(CPUState *ctx, uint8_t reg, uint32_t value) { ctx->gte_ctrl[reg] = value; }
void gte_precision_store_word(uint32_t address, uint8_t reg) { (void)address; (void)reg; }

/* [DISPATCH] The game-table search and the compiled call. */
const PsxGameDispatchRow *psx_game_table_find(const PsxGameDispatchTable *t, uint32_t address)
{
    /* Binary search over the half-open range lo to hi. Rows must be in ascending order of their
       masked keys; an empty table gives NULL at once. */
    uint32_t lo = 0, hi = t->row_count, a = address & 0x1FFFFFFFu;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2, k = t->rows[mid].key & 0x1FFFFFFFu;
        if (a < k)
            hi = mid;
        else if (a > k)
            lo = mid + 1;
        else
            return &t->rows[mid];
    }
    return NULL;
}
int32_t psx_game_table_native_ok(const PsxGameDispatchTable *t, uint32_t address, int full)
{
    const PsxGameDispatchRow *row = psx_game_table_find(t, address);
    (void)full;
    /* A row without ranges counts as not compiled, the same rule psx_game_dispatch_compiled_run()
       applies. */
    return row != NULL && row->range_count > 0;
}
int32_t psx_game_dispatch_compiled_run(const PsxGameDispatchTable *t, CPUState *ctx, uint32_t address)
{
    const PsxGameDispatchRow *row = psx_game_table_find(t, address);
    if (row == NULL || row->range_count == 0)
        return 0;
    /* Set before the call, so the function starts with the row's resume value and may then replace
       it with the next pc. When no row fits, ctx is left untouched. */
    ctx->pc = row->resume;
    row->fn(ctx);
    return 1;
}

/* The code-generation host the dispatch unit forwards to. */
struct RecompLauncherCConfig;
uint8_t tarvel_codegen_host_apply(struct RecompLauncherCConfig *config, const char *const *texts)
{
    (void)config;
    /* The config is not changed. A non-null texts needs at least ten entries, since the tenth
       decides the result. */
    return texts != NULL && texts[9] != NULL;
}
void tarvel_codegen_host_relaunch_or_exit(const char *disc_path) { (void)disc_path; }
void tarvel_codegen_host_forward_if_built(const char *const *texts, uint32_t argc, char **argv)
{
    (void)texts;
    (void)argc;
    (void)argv;
}

/* [RUN] */
void stub_init(CPUState *ctx)
{
    /* The clear must come first, as the accessors and the pending-load marker set below live in
       ctx. RAM is wiped too, so a program has to be loaded after this call. */
    memset(ctx, 0, sizeof *ctx);
    memset(s_ram, 0, sizeof s_ram);
    g_psx_ram = s_ram;
    ctx->read_word = psx_read_word;
    ctx->write_word = psx_write_word;
    ctx->read_half = psx_read_half;
    ctx->write_half = psx_write_half;
    ctx->read_byte = psx_read_byte;
    ctx->write_byte = psx_write_byte;
    ctx->ld_pending_reg = PSX_REG_NONE;
    psx_cycle_count = 0;
    g_psx_cyc_batch = g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    /* The first service falls due after 16384 cycles, the same interval
       psx_devices_service_to_now() sets each time. */
    psx_next_service_cycle = 16384u;
}

/* The base of the 2 MB array; callers mask guest addresses with 0x1FFFFF before adding them. */
uint8_t *stub_ram(void) { return s_ram; }

int stub_run(CPUState *ctx, uint32_t entry, uint64_t max_calls)
{
    uint32_t pc = entry;
    uint64_t n = 0;
    /* Functions hand over the next address in pc instead of calling on, so the host stack does not
       grow with each jump. max_calls limits dispatches, not cycles. */
    while (pc != 0 && n++ < max_calls) {
        /* Cleared before each dispatch, so a function that sets no next address ends the run. */
        ctx->pc = 0;
        if (!psx_dispatch_game_compiled(ctx, pc)) {
            fprintf(stderr, "stub: no compiled code at 0x%08X\n", pc);
            return 1;
        }
        pc = ctx->pc;
    }
    /* A last permitted call that leaves pc at 0 still counts as a clean end; 2 means the limit ran
       out first, and 1 above means no code was found. */
    return pc == 0 ? 0 : 2;
}

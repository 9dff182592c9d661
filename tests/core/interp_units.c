/* Hand-written units in generated form for the interpreter tests: a BIOS
 * dispatch unit with one kernel routine copied from ROM to RAM 0x500, and a
 * game unit with one routine at 0x80020000 that calls 0x80030000 (RAM above
 * the game's text) and continues at its return address.  Each compiled
 * routine counts its runs so that a test can tell compiled from interpreted
 * execution.
 *
 * Kernel routine 0x500:   ori v0, zero, 1 / jr ra / nop
 * Game routine 0x80020000:
 *   addiu sp, sp, -8 / sw ra, 0(sp) / jal 0x80030000 / addiu a0, a0, 1
 *   lw ra, 0(sp) / addiu sp, sp, 8 / addu v1, v0, v0 / jr ra / nop
 */
#include "interp_units.h"

int g_interp_units_kernel_runs;
int g_interp_units_game_runs;

const uint32_t kInterpKernelWords[3] = {0x34020001u, 0x03E00008u, 0x00000000u};
const uint32_t kInterpGameWords[9] = {0x27BDFFF8u, 0xAFBF0000u, 0x0C00C000u,
                                      0x24840001u, 0x8FBF0000u, 0x27BD0008u,
                                      0x00421821u, 0x03E00008u, 0x00000000u};

static void epilogue(void) {
  int32_t d = g_psx_cyc_bb_defer;
  if (d > 0) {
    d--;
    g_psx_cyc_bb_defer = d;
    if (d == 0) psx_cyc_batch_flush();
  }
}

void InterpBIOS_func_00000500(CPUState *ctx) {
  uint32_t t;
  g_psx_cyc_bb_defer += 1;
  g_psx_last_fn_entry = 0x00000500u;
  g_interp_units_kernel_runs++;
  psx_icache_fetch(ctx, 0x80000500u);
  psx_cyc_step(ctx, 1u << 2);
  ctx->r[2] = 1;
  psx_cyc_step(ctx, 1u << 31);
  t = ctx->r[31];
  psx_cyc_step(ctx, 0);
  psx_cyc_batch_flush();
  psx_check_interrupts_at(ctx, t);
  ctx->pc = t;
  epilogue();
}

void func_80020000(CPUState *ctx) {
  uint32_t v, t;
  g_psx_cyc_bb_defer += 1;
  v = ctx->pc;
  if (v != 0) {
    ctx->pc = 0;
    if (v == 0x80020010u) goto cont_80020010;
  }
  g_psx_last_fn_entry = 0x80020000u;
  g_interp_units_game_runs++;
  if (g_psx_precise_slice && psx_slice_block_impl(ctx, 0x80020000u, 4, 0)) goto out;
  psx_icache_fetch(ctx, 0x80020000u);
  psx_cyc_step(ctx, 1u << 29);
  ctx->r[29] += 0xFFFFFFF8u;
  psx_cyc_step(ctx, (1u << 29) | (1u << 31));
  g_debug_last_store_pc = 0x80020004u;
  ctx->write_word(ctx->r[29], ctx->r[31]);
  psx_cyc_step(ctx, 1u << 31);
  ctx->r[31] = 0x80020010u;
  psx_cyc_step(ctx, 1u << 4);
  ctx->r[4] += 1;
  psx_cyc_batch_flush();
  psx_check_interrupts_at(ctx, 0x80030000u);
  ctx->pc = 0x80030000u;
  goto out;
cont_80020010:
  g_interp_units_game_runs++;
  if (g_psx_precise_slice && psx_slice_block_impl(ctx, 0x80020010u, 5, 0)) goto out;
  psx_icache_fetch(ctx, 0x80020010u);
  ctx->r[31] = psx_cyc_load_word(ctx, ctx->r[29], 31, 1u << 29);
  psx_cyc_step(ctx, 1u << 29);
  ctx->r[29] += 8;
  psx_cyc_step(ctx, (1u << 2) | (1u << 3));
  ctx->r[3] = ctx->r[2] + ctx->r[2];
  psx_cyc_step(ctx, 1u << 31);
  t = ctx->r[31];
  psx_icache_fetch(ctx, 0x80020020u);
  psx_cyc_step(ctx, 0);
  psx_cyc_batch_flush();
  psx_check_interrupts_at(ctx, t);
  ctx->pc = t;
out:
  epilogue();
}

/* ---- BIOS dispatch unit ---- */

static const PsxBiosDispatchRow dispatch_table[] = {
    {0x00000500u, 0u, InterpBIOS_func_00000500},
};

static const PsxBiosKernelBody kernel_bodies[] = {
    {0x00000500u, 0x00000500u, 0x0000050Cu},
};

#define PSX_BIOS_PREFIX InterpBIOS_
#define PSX_BIOS_KERNEL_RAM_LO 0x00000500u
#define PSX_BIOS_KERNEL_RAM_HI 0x00000600u
#define PSX_BIOS_KERNEL_ROM_OFF 0x00001000u
#define PSX_BIOS_SHELL_RAM_LO 0x00000000u
#define PSX_BIOS_SHELL_SIZE 0x00000000u
#define PSX_BIOS_SHELL_ROM_OFF 0x00000000u
#define PSX_BIOS_SHELL_ENTRY_PHYS 0x00000000u
#define PSX_BIOS_DELIVER_EVENT_RET 0x00000000u
#define PSX_BIOS_IMAGE_SIZE 0x00080000u
#define PSX_BIOS_IMAGE_CRC32 0x00000000u
#define PSX_BIOS_IMAGE_WORDSUM 0x00000000u
#define PSX_BIOS_IMAGE_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#define PSX_BIOS_IMAGE_ID "INTERP"
#define PSX_BIOS_BUNDLED 0u
#include "psx-runtime/core/dispatch_bios_unit.h"

/* ---- Game dispatch unit ---- */

static const PsxGameDispatchRow k_psx_game_dispatch[] = {
    {0x80020000u, 0x00000000u, 0u, 1u, func_80020000},
    {0x80020010u, 0x80020010u, 0u, 1u, func_80020000},
};

static const PsxGameCodeRange k_psx_game_code_ranges[] = {
    {0x80020000u, 0x00000024u},
};

#define PSX_GAME_TEXT_PAGE_LO 0x00020000u
#define PSX_GAME_TEXT_PAGE_SPAN 0x00002000u
#include "psx-runtime/core/dispatch_game_unit.h"

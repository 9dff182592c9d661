// Charged loads: the load-delay bookkeeping and the bus wait states that a
// guest load costs, for the loads that generated code does not inline (I/O,
// scratchpad, ROM, bytes, LWC2) and for every load of the interpreter.  The
// rules match the inline RAM loads of psx_runtime.h cycle for cycle.
// Switches: PSX_LOAD_DELAY, PSX_MMIO_WAIT, PSX_POLL_PROOF (read once).
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/memory_internal.h"

namespace {

struct TimingSwitches {
  int mmio_wait;       // -1 unresolved, 0 off, 1 on
  int poll_proof_set;  // PSX_POLL_PROOF resolved
  int32_t poll_proof;  // extra cycles per RAM load, 0 = off
};
TimingSwitches s_timing = {-1, 0, 0};

bool mmio_wait_enabled() {
  if (s_timing.mmio_wait < 0) {
    const char* v = std::getenv("PSX_MMIO_WAIT");
    s_timing.mmio_wait = (v && v[0] == '0') ? 0 : 1;
  }
  return s_timing.mmio_wait != 0;
}

int32_t poll_proof_cycles() {
  if (!s_timing.poll_proof_set) {
    const char* v = std::getenv("PSX_POLL_PROOF");
    int n = v ? std::atoi(v) : 0;
    s_timing.poll_proof = n > 0 ? n : 0;
    s_timing.poll_proof_set = 1;
  }
  return s_timing.poll_proof;
}

// Wait states of the I/O window, by width (word, halfword, byte); the first
// matching row wins.  Other I/O addresses cost nothing.
struct IoWait {
  uint32_t lo, hi;
  uint8_t word, half, byte;
};
constexpr IoWait kIoWaits[] = {
    {0x1F801C00u, 0x1F801FFFu, 36, 16, 16},  // SPU
    {0x1F801800u, 0x1F80180Fu, 24, 12, 6},   // CD-ROM: 6 per byte
    {0x1F801810u, 0x1F801817u, 1, 1, 1},     // GPU
    {0x1F801820u, 0x1F801827u, 1, 1, 1},     // MDEC
    {0x1F801040u, 0x1F80105Fu, 1, 1, 1},     // SIO
    {0x1F801070u, 0x1F801077u, 1, 1, 1},     // I_STAT, I_MASK
    {0x1F801000u, 0x1F801023u, 1, 1, 1},     // memory control
    {0x1F801080u, 0x1F8010FFu, 1, 1, 1},     // DMA
    {0x1F801100u, 0x1F80113Fu, 1, 1, 1},     // timers
};
constexpr uint32_t kRamWait = 3;

inline bool fast_ram_ok(uint32_t a) {
  const MemoryBusHooks& h = *memory_bus_hooks();
  return !g_ls_mode && !g_ls_replay_active && (a & 0x1F800000u) == 0 && a <= 0xBFFFFFFFu &&
         !g_ds_recording && !(h.ram_read_watch_active && *h.ram_read_watch_active) &&
         !(h.dma_exec_depth && *h.dma_exec_depth > 0);
}

}  // namespace

extern "C" void memory_timing_switches_reset(void) {
  g_psx_load_delay = -1;
  s_timing = TimingSwitches{-1, 0, 0};
}

extern "C" int32_t psx_load_delay_enabled(void) {
  if (g_psx_load_delay < 0) {
    const char* v = std::getenv("PSX_LOAD_DELAY");
    g_psx_load_delay = (v && v[0] == '0') ? 0 : 1;
  }
  return g_psx_load_delay;
}

extern "C" uint32_t psx_mmio_read_wait(uint32_t p, uint32_t width) {
  if (p < 0x800000u) return kRamWait;
  if (p < 0x1F801000u || p > 0x1F803FFFu || !mmio_wait_enabled()) return 0;
  for (const IoWait& w : kIoWaits)
    if (p >= w.lo && p <= w.hi) return width == 4 ? w.word : width == 2 ? w.half : w.byte;
  return 0;
}

extern "C" void psx_cyc_readmem(CPUState* ctx, uint32_t p, uint32_t width, uint32_t base,
                                uint32_t rt) {
  // A new access ends the absorption of the previous one.
  ctx->ld_credit[ctx->ld_credit_reg & 31u] = 0;
  ctx->ld_credit_reg = 0;
  if ((p & 0x1FFFFC00u) == 0x1F800000u) {  // scratchpad: no bus cycles
    ctx->ld_pending_credit = 0;
    ctx->ld_pending_reg = (uint8_t)rt;
    return;
  }
  uint32_t s = psx_mmio_read_wait(p, width);
  uint32_t e = ctx->ld_last_retired == PSX_REG_NONE ? 2 : 0;
  ctx->ld_pending_credit = base + s;
  psx_inl_cyc_charge(base + s + e);
  ctx->ld_pending_reg = (uint8_t)rt;
  if (p <= 0x7FFFFFu && !g_ls_replay_active) {
    int32_t extra = poll_proof_cycles();
    if (extra > 0) psx_inl_cyc_charge((uint32_t)extra);
  }
}

extern "C" void psx_cyc_load_timing(CPUState* ctx, uint32_t a, uint32_t width, uint32_t rt,
                                    uint32_t mask) {
  if (PSX_UNLIKELY(g_psx_load_delay < 0)) psx_load_delay_enabled();
  if (!g_psx_load_delay) return;
  psx_inl_step_spend(ctx, mask);
  // Retire the pending load; one aimed at this load's register is cancelled.
  uint8_t pending = ctx->ld_pending_reg;
  if (pending == rt) pending = 0;
  ctx->ld_credit[pending] = (uint8_t)ctx->ld_pending_credit;
  ctx->ld_last_retired = pending;
  ctx->ld_credit_reg = (uint8_t)(ctx->ld_credit_reg | (pending & 31u));
  ctx->ld_pending_reg = (uint8_t)PSX_REG_NONE;
  psx_cyc_readmem(ctx, a & 0x1FFFFFFFu, width, 2, rt);
}

extern "C" uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t a, uint32_t rt, uint32_t mask) {
  psx_cyc_load_timing(ctx, a, 4, rt, mask);
  return psx_read_word(a);
}

extern "C" uint16_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t a, uint32_t rt, uint32_t mask) {
  psx_cyc_load_timing(ctx, a, 2, rt, mask);
  return psx_read_half(a);
}

extern "C" void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t a, uint32_t rt,
                                              uint32_t mask) {
  psx_cyc_load_timing(ctx, a, 4, rt, mask);
}

extern "C" uint8_t psx_cyc_load_byte(CPUState* ctx, uint32_t a, uint32_t rt, uint32_t mask) {
  psx_cyc_load_timing(ctx, a, 1, rt, mask);
  if (PSX_LIKELY(fast_ram_ok(a))) return g_psx_ram[a & (PSX_RAM_SIZE - 1)];
  return psx_read_byte(a);
}

extern "C" uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t a) {
  // Charged with a base of 1 and no destination, whatever PSX_LOAD_DELAY says.
  psx_cyc_readmem(ctx, a & 0x1FFFFFFFu, 4, 1, PSX_REG_NONE);
  if (PSX_LIKELY(fast_ram_ok(a) && (a & 0x1FFFFFu) <= 0x1FFFFCu)) {
    uint32_t v;
    std::memcpy(&v, g_psx_ram + (a & 0x1FFFFFu), 4);
    return v;
  }
  return psx_read_word(a);
}

// Slots 0 to 3 of the shard callback table and the interpreter's way into
// native code.
//
// Shard code reaches guest calls, interrupt checks and the cycle charge
// through these entries instead of the plain runtime ones: the interrupt
// checks apply the loader's policy (unit calls, shadow runs, suppression with
// its rate limit, the CD-ROM rules, the cycle budget) before the execution
// core's check, which may leave native code non-locally; the escape fix-ups
// (overlay_shadow.cpp) repair what such an escape leaves behind. A native
// call from the interpreter is a unit: interrupt checks inside it are
// deferred to the interpreter's own check after the call.
#include "psx-runtime/overlays/overlay_shard_entries.h"

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/idle_skip.h"
#include "psx-runtime/overlays/overlay_internal.h"
#include "psx-runtime/overlays/overlay_shadow.h"

using namespace overlay;

namespace {

constexpr uint32_t kCdromLine = 1u << 2;

void suppressed() {
  g_loader.irq_suppressed++;
  g_loader.ci_skip_supp++;
}

// The gates before delivery; true when the check goes on to the core.
bool check_gates(CPUState* ctx) {
  LoaderState& l = g_loader;
  if (g_call_unit_depth > 0) {
    l.ci_skip_unit++;
    return false;
  }
  if (g_dispatch.in_shadow) {
    suppressed();
    return false;
  }
  if (l.suppress_irq) {
    if (l.irq_ratelimit == 0) {
      suppressed();
      return false;
    }
    if (++l.irq_callcount % l.irq_ratelimit != 0) {
      suppressed();
      return false;
    }
  }
  const uint32_t pending = i_stat & i_mask;
  if (l.irq_suppress_cdrom_only && pending == kCdromLine) {
    suppressed();
    return false;
  }
  if (l.irq_budget_cycles) {
    const int64_t now = (int64_t)psx_get_cycle_count();
    if (l.irq_last_check_cycle >= 0 && now - l.irq_last_check_cycle < (int64_t)l.irq_budget_cycles) {
      suppressed();
      return false;
    }
    l.irq_last_check_cycle = now;
  }
  if (pending == 0) {
    l.ci_skip_none++;
    return false;
  }
  const uint32_t sr = ctx->cop0[12];
  if (!(sr & 1u) || !(sr & (1u << 10))) {
    l.ci_skip_sr++;
    return false;
  }
  if (!psx_interrupt_delivery_needed(ctx)) {
    l.ci_skip_deliv++;
    return false;
  }
  l.ci_enter++;
  return true;
}

bool in_running_candidate(uint32_t pc) {
  if (g_dispatch.active_depth < 1) return false;
  const OverlayCandidate& c = g_registry.cand[g_dispatch.active[g_dispatch.active_depth - 1]];
  const uint32_t p = phys(pc);
  for (int32_t r = 0; r < c.nranges; r++)
    if (p >= c.start[r] && p - c.start[r] < c.len[r]) return true;
  return false;
}

// The core's check, with the CD-ROM line hidden while deferral is on. An
// escape out of the check sets the line back (overlay_shadow.cpp).
template <class Check>
void deliver(Check check) {
  if (g_loader.irq_defer_cdrom && (i_stat & kCdromLine)) {
    const int32_t saved = g_dispatch.cdrom_hidden, saved_nest = g_dispatch.cdrom_hidden_nest;
    i_stat &= ~kCdromLine;
    g_dispatch.cdrom_hidden = 1;
    g_dispatch.cdrom_hidden_nest = exception_nest_depth;
    check();
    g_dispatch.cdrom_hidden = saved;
    g_dispatch.cdrom_hidden_nest = saved_nest;
    i_stat |= kCdromLine;
  } else {
    check();
  }
}

}  // namespace

extern "C" void overlay_ci_wrapper(CPUState* ctx) {
  if (!check_gates(ctx)) return;
  deliver([ctx] { psx_check_interrupts(ctx); });
}

extern "C" void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc) {
  if (!check_gates(ctx)) return;
  const bool idle_hint = phys(resume_pc) == phys(ctx->r[31]) || in_running_candidate(resume_pc);
  if (idle_hint) g_idle_note_suppress++;
  deliver([ctx, resume_pc] { psx_check_interrupts_at(ctx, resume_pc); });
  if (idle_hint) g_idle_note_suppress--;
}

// The execution core's charge, compiled into the loader: shard code charges
// cycles exactly as compiled code does.
extern "C" void overlay_shard_advance_cycles(uint32_t cycles) { psx_inl_advance_cycles(cycles); }

extern "C" int32_t overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t return_address) {
  dirty_ram_xprobe_call_note(ctx, target, return_address, 0);
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 3;
  psx_dispatch_call(ctx, target, return_address);
  g_exec_phase = saved_phase;
  return dirty_ram_xprobe_call_note(ctx, target, return_address, 1);
}

extern "C" int overlay_loader_call_native(CPUState* ctx, uint32_t target) {
  if (!g_loader.active || !g_loader.native_exec) return 0;
  const uint32_t p = phys(target);
  if (cand_chain_head(p) < 0) {
    bool lazy = false;
    for (int32_t r = g_lazy.entry_head[lazy_bucket(p)]; r >= 0 && !lazy; r = g_lazy.rec[r].next_in_bucket)
      lazy = phys(g_lazy.rec[r].man.entry) == p;
    if (!lazy) return 0;
  }
  const bool fp = overlay_fp_enabled() != 0;
  OverlayRegs in{};
  if (fp) overlay_regs_snap(&in, ctx);
  const bool unit = overlay_unit_defer_enabled() != 0;
  if (unit) unit_enter();
  const int r = overlay_loader_dispatch(ctx, target);
  if (unit) unit_leave();
  if (fp && r == 1) overlay_fp_log(p, &in, ctx, 1);
  return r;
}

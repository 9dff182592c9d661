/* Hand-over points of the GTE to the precise-vertex tracker, the widescreen
 * engine and geometry correction. None of those modules is part of the core
 * yet, so each point here leaves the projection as the GTE computed it; the
 * module that owns a point replaces its definition here when it arrives. */
#include "gte.h"
#include "psx-runtime/core/interp.h"

namespace Tarvel::GTE {

int32_t s_speculative_depth = 0;

int64_t gte_ws_project_x(int64_t x, uint16_t /*sz3*/)
{
    return x; /* no widescreen scale: 4:3 projection */
}

void gte_geometry_correction_record(int32_t, int32_t, int64_t, int64_t) {}

void gte_precision_timeline_invalidate()
{
    pgxp_invalidate_all();
}

} // namespace Tarvel::GTE

void pgxp_gte_reg_written(uint32_t, uint32_t) {}
void pgxp_store_gte_reg(uint32_t, uint32_t) {}
void pgxp_gte_push_sxy(int32_t, int32_t, int32_t, uint32_t) {}
int pgxp_get_gte_sxy_checked(uint32_t, uint32_t, int32_t, int32_t *, int32_t *)
{
    return 0; /* no precise positions are tracked */
}
void pgxp_invalidate_all() {}
void pgxp_suppress_begin() {}
void pgxp_suppress_end() {}
void psx_ws_note_gte_project(uint32_t) {}
int gpu_ws_precise_nclip_enabled()
{
    return 0;
}

// The precise-vertex hooks of interpreted and native-overlay code: with no
// tracker, nothing is recorded.
extern "C" void psx_pgxp_load(CPUState*, uint32_t, uint32_t, uint32_t) {}
extern "C" void psx_pgxp_store(CPUState*, uint32_t, uint32_t, uint32_t) {}
extern "C" void psx_pgxp_alu(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t) {}
extern "C" void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t, uint32_t) {}
extern "C" void psx_pgxp_cop2(CPUState*, uint32_t, uint32_t, uint32_t) {}

// The SWC2 bookkeeping of compiled and interpreted code: a stored screen
// coordinate (SXY0..SXYP, registers 12..15) hands its precise shadow to the
// tracker; a load/store replay stores nothing new.
extern "C" void gte_precision_store_word(uint32_t address, uint8_t reg)
{
    if (reg >= 12 && reg <= 15 && !g_ls_replay_active) pgxp_store_gte_reg(address, reg);
}

/* Geometry transformation engine (COP2): the unpacked register file, the
 * command operations that work on it, and what the rest of the core needs
 * beside the register moves and gte_execute of psx_runtime.h.
 * Internal to psx-runtime/core; C++ only. */
#pragma once

#include <cstdint>

#include "psx-runtime/core/pgxp.h"
#include "psx-runtime/core/psx_runtime.h"

namespace Tarvel::GTE {

struct GteVector {
    int16_t x, y, z;
};

struct GteScreenXY {
    int16_t x, y;
};

struct GteColor {
    uint8_t r, g, b, code;
};

/* The register file in the form the commands compute on. The canonical
 * 32-bit words live in CPUState::gte_data / gte_ctrl. */
struct GTEState {
    GteVector v[3];          /* V0, V1, V2 */
    GteScreenXY sxy[4];      /* SXY0, SXY1, SXY2, SXYP */
    uint16_t sz[4];          /* SZ0..SZ3 */
    GteColor rgbc;
    GteColor rgb[3];         /* colour FIFO RGB0..RGB2 */
    int16_t rt[9];           /* rotation matrix, row-major */
    int32_t tr[3];           /* TRX, TRY, TRZ */
    int16_t l[9];            /* light matrix */
    int32_t bk[3];           /* RBK, GBK, BBK */
    int16_t lr[9];           /* light colour matrix */
    int32_t fc[3];           /* RFC, GFC, BFC */
    int32_t ofx, ofy;
    uint16_t h;
    int16_t dqa;
    int32_t dqb;
    int16_t zsf3, zsf4;
    int16_t ir[4];           /* IR0..IR3 */
    int32_t mac[4];          /* MAC0..MAC3 */
    uint16_t otz;
    int32_t lzcs;
    uint32_t lzcr;
    uint32_t flag;
};

/* Side-effect replay: results are computed as usual, but nothing outside the
 * register file is told (widescreen count, precise vertices, probes). */
extern uint8_t s_gte_replay_sandbox;

/* Returns the module to its start-up state (replay off, precise-NCLIP record
 * and counters cleared). The reciprocal table is kept. */
void gte_init();

/* Backing <-> register file. unpack takes FLAG as stored & 0x7FFFF000 and
 * recomputes LZCR; pack writes every word in canonical form. */
void gte_unpack(const CPUState *ctx, GTEState &state);
void gte_pack(CPUState *ctx, const GTEState &state);

/* Unsigned Newton-Raphson division of the projection: H / SZ3 in 16.16, for
 * h < 2 * sz3 only; at most 0x1FFFF. */
uint32_t gte_divide(uint32_t h, uint32_t sz3);

/* Leading count: 32 for 0 and all ones, else the leading bits equal to bit 31. */
uint32_t gte_leading_count(uint32_t value);

/* The 15-bit colour derived from IR1..IR3 (IRGB/ORGB). */
uint32_t gte_derived_color(int16_t ir1, int16_t ir2, int16_t ir3);

/* Command operations: each clears FLAG, computes, and summarises bit 31. */
void gte_rtps(GTEState &s, uint32_t instruction);
void gte_rtpt(GTEState &s, uint32_t instruction);
void gte_nclip(GTEState &s, uint32_t instruction);
void gte_avsz3(GTEState &s, uint32_t instruction);
void gte_avsz4(GTEState &s, uint32_t instruction);
void gte_nccs(GTEState &s, uint32_t instruction);
void gte_ncct(GTEState &s, uint32_t instruction);
void gte_ncds(GTEState &s, uint32_t instruction);
void gte_ncdt(GTEState &s, uint32_t instruction);
void gte_ncs(GTEState &s, uint32_t instruction);
void gte_nct(GTEState &s, uint32_t instruction);
void gte_dpcs(GTEState &s, uint32_t instruction);
void gte_dpct(GTEState &s, uint32_t instruction);
void gte_dpcl(GTEState &s, uint32_t instruction);
void gte_intpl(GTEState &s, uint32_t instruction);
void gte_cdp(GTEState &s, uint32_t instruction);
void gte_cc(GTEState &s, uint32_t instruction);
void gte_mvmva(GTEState &s, uint32_t instruction);
void gte_op(GTEState &s, uint32_t instruction);
void gte_sqr(GTEState &s, uint32_t instruction);
void gte_gpf(GTEState &s, uint32_t instruction);
void gte_gpl(GTEState &s, uint32_t instruction);

/* Shared stages. */
void gte_rtps_internal(GTEState &s, const GteVector &v, bool last, uint32_t instruction);
void gte_ncs_internal(GTEState &s, const GteVector &v, uint32_t instruction);
void gte_nccs_internal(GTEState &s, const GteVector &v, uint32_t instruction);
void gte_ncds_internal(GTEState &s, const GteVector &v, uint32_t instruction);
void light_transform(GTEState &s, const GteVector &v, bool lm);
void light_color(GTEState &s, bool lm);
void color_output(GTEState &s, bool lm);
void depth_cue_from_ir(GTEState &s, uint32_t instruction);

/* Register moves on a GTEState, with the rules of the CPUState functions. */
uint32_t gte_mfc2(GTEState &s, uint32_t reg);
void gte_mtc2(GTEState &s, uint32_t reg, uint32_t value);
uint32_t gte_cfc2(GTEState &s, uint32_t reg);
void gte_ctc2(GTEState &s, uint32_t reg, uint32_t value);

/* ---- What projection hands over to the widescreen scale, the precise-vertex
 * tracker (pgxp.h) and geometry correction (gte_ext.cpp, gte_ext.h). */

/* Nesting of speculative execution; precise NCLIP runs only at depth 0. */
extern int32_t s_speculative_depth;

/* Widescreen rescale of the horizontal product X = IR1 * quotient (before
 * OFX is added); sz3 is the new depth. Returns the X to project. */
int64_t gte_ws_project_x(int64_t x, uint16_t sz3);

/* Records the 16.16 screen position behind integer position (sx, sy). */
void gte_geometry_correction_record(int32_t sx, int32_t sy, int64_t x, int64_t y);

/* Drops precise vertices and invalidates the geometry-correction timeline. */
void gte_precision_timeline_invalidate();

} // namespace Tarvel::GTE

/* Entry points beside those of psx_runtime.h. */
extern "C" {
/* After a state load: canonical words, precise vertices dropped, geometry
 * timeline invalidated. */
void gte_canonicalize_cpu_state(CPUState *ctx);
/* Side-effect replay bracket; begin returns 1 when it turned replay on. */
int gte_replay_side_effects_begin(void);
void gte_replay_side_effects_end(void);
/* No command counter is kept: always 0. */
uint64_t gte_get_exec_count(void);
/* Sign bit of the last precise NCLIP when it is valid and value equals its
 * native MAC0, else value >> 31. */
uint32_t gte_nclip_precise_bltz(uint32_t value);
void gte_nclip_precise_stats(uint32_t *hits, uint32_t *fallbacks, uint32_t *disagreements);

}

/* The widescreen engine's side of projection (gte_hooks.cpp until it is
 * built): the count of projected vertices and the precise-NCLIP switch. */
void psx_ws_note_gte_project(uint32_t count);
int gpu_ws_precise_nclip_enabled();

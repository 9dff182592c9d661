/* MDEC decoder: command and parameter collection, run-length and dequantised
 * blocks, the inverse transform, YCrCb to 24- or 15-bit colour, the output
 * buffer handed out word by word, the FMV queries and the state section.
 * The memory bus and DMA channels 0 and 1 call in; nothing here is paced.
 *
 * [SECTION] State
 * [SECTION] Kernels (scalar definitions and their vectorised forms)
 * [SECTION] Block decoding and commands
 * [SECTION] Ports and DMA
 * [SECTION] FMV queries
 * [SECTION] State section
 * [SECTION] Initialisation and self-test */
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/mdec_internal.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/dma.h"

/* ---- [SECTION] State ------------------------------------------------------ */

uint32_t g_mdec_decode_count = 0;
// Stamped when a depth 2 or 3 decode command ends, even if the command finished no macroblock;
// decodes at depth 0 and 1 leave it alone. A restored state section sets it too.
uint64_t mdec_last_color_decode_cycle = MDEC_NO_COLOR_DECODE;

namespace {

// The one decoder instance, which the ports, DMA calls and snapshot code all work on. Rules kept
// between calls: param_count <= param_expected <= param_cap, and out_pos <= out_size <= out_cap.
// It owns param_buf and out_buf, whose sizes only grow; a reset clears the counts and keeps the
// allocations.
MdecState mdec;

/* Zigzag position to the block index the decoder writes (the JPEG order with
 * rows and columns exchanged). */
const uint8_t zigzag_to_linear[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
    33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
    28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// Read as a run-length code this is run 63 with level -512, a run that would pass the end of any
// block, so it can serve as a marker. It also works as padding in front of a block.
constexpr uint16_t kEndOfBlock = 0xFE00;
// Length of the fixed part: its last field is the 8-byte decode age at offset 332, and 332 + 8 =
// 340. The parameter halfwords follow, then the output bytes.
constexpr uint32_t kSnapshotHeader = 340;
// Counted in halfwords, while the output limit below is in bytes. A decode command asks for at
// most 0xFFFF * 2 = 131,070 halfwords, far below this.
constexpr uint32_t kSnapshotMaxParams = 0x400000;
// Roomy enough for the largest decode: a block other than the last uses at least two halfwords, so
// 131,070 halfwords give at most 10,922 macroblocks, and at 768 bytes each that is 8,388,096
// bytes, just under this limit of 8,388,608.
constexpr uint32_t kSnapshotMaxOutput = 0x800000;
/* A colour decode counts as recent for n x 338,688 + 169,344 cycles. */
constexpr uint64_t kFmvWindowStep = 338688;
constexpr uint64_t kFmvWindowBase = 169344;

// The values of command bits 27-28. run_decode takes the first two as single luma blocks and the
// other two as colour macroblocks of six blocks.
enum : uint32_t { kDepth4 = 0, kDepth8 = 1, kDepth24 = 2, kDepth15 = 3 };

// Unread output both raises the read side and holds back DMA input, so this test decides the
// direction in which DMA may move.
inline bool output_pending() { return mdec.out_pos < mdec.out_size; }

inline int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
/* The low 9 bits as a signed number. */
inline int32_t signed9(int32_t v) { return (int32_t)(((uint32_t)v & 0x1FFu) ^ 0x100u) - 0x100; }
/* Sums wrap in 32 bits, as the hardware's accumulators do. */
inline int32_t wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }

// Makes room for the given number of halfwords by doubling from 256, so a request for 600 gives
// 1024. What was stored stays in place. On failure the old buffer and capacity remain valid and
// the caller must not store beyond them.
bool grow_params(uint32_t halfwords) {
  if (mdec.param_cap >= halfwords && mdec.param_buf) return true;
  // Held in 64 bits so that doubling cannot wrap to zero and loop forever; the result is checked
  // against 32 bits before it is stored.
  uint64_t cap = mdec.param_cap ? mdec.param_cap : 256;
  while (cap < halfwords) cap *= 2;
  if (cap > 0xFFFFFFFFull) return false;
  // The result goes to a temporary first, because a failed realloc returns null and leaves the old
  // block allocated; assigning it directly would lose that block.
  void* p = std::realloc(mdec.param_buf, (size_t)cap * sizeof(int16_t));
  if (!p) return false;
  mdec.param_buf = (int16_t*)p;
  mdec.param_cap = (uint32_t)cap;
  return true;
}

// The same doubling for output bytes, starting at 4096. It is called while a decode is appending:
// five 24-bit macroblocks take 3840 bytes and fit, the sixth needs 4608 and moves the capacity to
// 8192. The block may move, so a pointer into out_buf must be taken again after each call.
bool grow_output(uint64_t bytes) {
  if (mdec.out_cap >= bytes && mdec.out_buf) return true;
  uint64_t cap = mdec.out_cap ? mdec.out_cap : 4096;
  while (cap < bytes) cap *= 2;
  if (cap > 0xFFFFFFFFull) return false;
  void* p = std::realloc(mdec.out_buf, (size_t)cap);
  if (!p) return false;
  mdec.out_buf = (uint8_t*)p;
  mdec.out_cap = (uint32_t)cap;
  return true;
}

}  // namespace

/* ---- [SECTION] Kernels ---------------------------------------------------- */

void mdec_idct_scalar(const int16_t* scale, int16_t* block) {
  // Both passes multiply rows by the same matrix. The first writes its results transposed into t,
  // so the second can again walk along rows and its output lands in the original orientation. The
  // separate array is needed because all eight input values of a row feed every output of that
  // row.
  int16_t t[64];
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) {
      int32_t sum = 0;
      for (int k = 0; k < 8; k++) sum = wrap_add(sum, (int32_t)scale[8 * j + k] * block[8 * i + k]);
      // Adding 0x4000, half of 1 << 15, rounds to nearest: a sum of 49,152 is 1.5 and becomes 2.
      // The result keeps its low 16 bits without saturating, which the vector form has to imitate.
      t[8 * j + i] = (int16_t)(uint16_t)(uint32_t)(wrap_add(sum, 0x4000) >> 15);
    }
  }
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) {
      int32_t sum = 0;
      for (int k = 0; k < 8; k++) sum = wrap_add(sum, (int32_t)scale[8 * j + k] * t[8 * i + k]);
      // The cut to 9 bits comes before the clamp, and the order shows in the result: 300 wraps to
      // -212 and ends as -128, whereas 200 ends as 127.
      block[8 * i + j] = (int16_t)clamp(signed9(wrap_add(sum, 0x4000) >> 15), -128, 127);
    }
  }
}

/* One output row of 16 pixels as R, G, B values in -128..127. */
void mdec_color_row_scalar(const int16_t* cr, const int16_t* cb, const int16_t* y_left,
                           const int16_t* y_right, int16_t* r_out, int16_t* g_out, int16_t* b_out) {
  // Each Cr and Cb value covers two neighbouring pixels, hence the index j >> 1. The left luma
  // block supplies pixels 0-7 and the right one pixels 8-15.
  for (int j = 0; j < 16; j++) {
    int32_t y = j < 8 ? y_left[j] : y_right[j - 8];
    int32_t r_c = cr[j >> 1], b_c = cb[j >> 1];
    // The factors are in units of 1/256, and the 128 rounds to nearest. With r_c = 100 this adds
    // (35,900 + 128) >> 8 = 140 to the luma.
    int32_t r = y + ((359 * r_c + 128) >> 8);
    // Each green product is rounded down to a multiple of 32 or 8 before the two are added. For
    // b_c = r_c = 1 that gives -96 and -184, so the offset is (-280 + 128) >> 8 = -1. Masking
    // after the addition would give other values.
    int32_t g = y + ((((-88 * b_c) & ~31) + ((-183 * r_c) & ~7) + 128) >> 8);
    int32_t b = y + ((454 * b_c + 128) >> 8);
    // As in the transform, the sum wraps to 9 bits before it is clamped, so a bright overflow
    // turns dark: y = 127 with r_c = 127 gives 305, which wraps to -207 and is stored as -128.
    r_out[j] = (int16_t)clamp(signed9(r), -128, 127);
    g_out[j] = (int16_t)clamp(signed9(g), -128, 127);
    b_out[j] = (int16_t)clamp(signed9(b), -128, 127);
  }
}

/* Sixteen 15-bit pixels, little-endian: each component (v + 128) with its
 * two low bits dropped, rounded to 5 bits and capped at 31. */
void mdec_pack15_row_scalar(const int16_t* r, const int16_t* g, const int16_t* b, int signed_out, int bit15,
                            uint8_t* out) {
  // Expects v in -128..127. For v = 3, u is 131, masked to 128, and (128 + 4) >> 3 = 16. For v =
  // 127 the rounding reaches 32, which would spill into the next component, hence the cap.
  auto c5 = [](int16_t v) {
    uint32_t u = (uint32_t)(v + 128);
    uint32_t c = ((u & 0xFCu) + 4) >> 3;
    return c > 31 ? 31u : c;
  };
  for (int j = 0; j < 16; j++) {
    uint32_t px = c5(r[j]) | c5(g[j]) << 5 | c5(b[j]) << 10;
    // Flips the top bit of each 5-bit component (bits 4, 9 and 14), turning the offset form into
    // two's complement: the middle value 16 becomes 0.
    if (signed_out) px ^= 0x4210;
    if (bit15) px |= 0x8000;
    out[2 * j] = (uint8_t)px;
    out[2 * j + 1] = (uint8_t)(px >> 8);
  }
}

#if defined(__SSE2__)
namespace {

/* The matrix regrouped for 16-bit multiply-add: pair[k/2][h] holds
 * (S[j][k], S[j][k+1]) for the four j of half h, so one row of input times
 * it gives the sums over k for every j. */
struct IdctMatrix {
  __m128i pair[4][2];
};

// Has to run again whenever the scale table changes, since the kernels read only this copy. For
// example, kp = 1 and half = 1 start with j = 4 and place scale[34] and scale[35] side by side.
void idct_prepare(const int16_t* scale, IdctMatrix* m) {
  for (int kp = 0; kp < 4; kp++) {
    for (int half = 0; half < 2; half++) {
      // _mm_load_si128 below requires 16-byte alignment.
      alignas(16) int16_t v[8];
      for (int jj = 0; jj < 4; jj++) {
        int j = half * 4 + jj;
        v[2 * jj] = scale[8 * j + 2 * kp];
        v[2 * jj + 1] = scale[8 * j + 2 * kp + 1];
      }
      m->pair[kp][half] = _mm_load_si128((const __m128i*)v);
    }
  }
}

/* (sum over k of S[j][k] * row[k] + 0x4000) >> 15 for j 0-3 (lo) and 4-7
 * (hi); the 32-bit lane additions wrap as the scalar sums do. */
inline void idct_row(const IdctMatrix& m, __m128i row, __m128i* lo, __m128i* hi) {
  __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
  // Each shuffle copies one pair (row[2p], row[2p + 1]) to all four lanes. The multiply-add with
  // pair[p] then yields S[j][2p] * row[2p] + S[j][2p + 1] * row[2p + 1] for four values of j at
  // once, and adding the four pairs completes the sum.
  const __m128i x0 = _mm_shuffle_epi32(row, 0x00), x1 = _mm_shuffle_epi32(row, 0x55),
                x2 = _mm_shuffle_epi32(row, 0xAA), x3 = _mm_shuffle_epi32(row, 0xFF);
  a = _mm_add_epi32(_mm_madd_epi16(m.pair[0][0], x0), _mm_madd_epi16(m.pair[1][0], x1));
  b = _mm_add_epi32(_mm_madd_epi16(m.pair[0][1], x0), _mm_madd_epi16(m.pair[1][1], x1));
  a = _mm_add_epi32(a, _mm_add_epi32(_mm_madd_epi16(m.pair[2][0], x2), _mm_madd_epi16(m.pair[3][0], x3)));
  b = _mm_add_epi32(b, _mm_add_epi32(_mm_madd_epi16(m.pair[2][1], x2), _mm_madd_epi16(m.pair[3][1], x3)));
  const __m128i round = _mm_set1_epi32(0x4000);
  *lo = _mm_srai_epi32(_mm_add_epi32(a, round), 15);
  *hi = _mm_srai_epi32(_mm_add_epi32(b, round), 15);
}

// Transposes in place by interleaving 16-bit, then 32-bit, then 64-bit units. Row i ends up
// holding what was column i.
inline void transpose8x8(__m128i r[8]) {
  __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

void idct_prepared(const IdctMatrix& m, int16_t* block) {
  /* First pass: row i of the input gives column i of T; an all-zero row
   * gives zeros without the products. */
  __m128i t[8];
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 8; i++) {
    // An aligned load, so block must lie on a 16-byte boundary. run_decode declares its blocks
    // that way, and mdec_idct_vector copies into an aligned buffer first.
    __m128i row = _mm_load_si128((const __m128i*)(block + 8 * i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(row, zero)) == 0xFFFF) {
      t[i] = zero;
      continue;
    }
    __m128i lo, hi;
    idct_row(m, row, &lo, &hi);
    /* Low 16 bits as signed: sign-extend from bit 15 before packing. */
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    // The pack that follows saturates. Without the sign extension 40,000 would become 32,767,
    // while the scalar form keeps the low 16 bits and gets -25,536.
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    t[i] = _mm_packs_epi32(lo, hi);
  }
  transpose8x8(t); /* now t[i] is row i of T */
  const __m128i min = _mm_set1_epi16(-128), max = _mm_set1_epi16(127);
  for (int i = 0; i < 8; i++) {
    __m128i lo, hi;
    idct_row(m, t[i], &lo, &hi);
    /* Low 9 bits as signed, then clamped to -128..127. */
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 23), 23);
    // Shifting by 23 leaves 9 of 32 bits. The values are then in -256..255, so the pack cannot
    // change them and the clamp sees what the scalar one sees.
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 23), 23);
    __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), min), max);
    _mm_store_si128((__m128i*)(block + 8 * i), v);
  }
}

IdctMatrix s_idct_matrix; /* prepared from mdec.scale at each decode */

}  // namespace

// Stand-alone form with the scalar signature, which the self-test compares. It prepares the matrix
// on each call and accepts unaligned blocks through the copy; the decoder prepares once per
// command and calls idct_prepared directly.
void mdec_idct_vector(const int16_t* scale, int16_t* block) {
  IdctMatrix m;
  idct_prepare(scale, &m);
  alignas(16) int16_t b[64];
  std::memcpy(b, block, sizeof(b));
  idct_prepared(m, b);
  std::memcpy(block, b, sizeof(b));
}

namespace {

/* Eight pixels: colour offsets from Cr/Cb (each repeated for a pixel pair
 * by the caller) added to Y, then cut to 9 bits and clamped. */
inline void color8(__m128i y, __m128i cr, __m128i cb, __m128i* r, __m128i* g, __m128i* b) {
  /* 32-bit products via 16-bit multiply-add of (value, 1) pairs. */
  const __m128i one = _mm_set1_epi16(1);
  // Pairing each value with 1 lets one multiply-add compute value * factor + constant, with the
  // constant in the upper half of the factor lane.
  __m128i cr_lo = _mm_unpacklo_epi16(cr, one), cr_hi = _mm_unpackhi_epi16(cr, one);
  __m128i cb_lo = _mm_unpacklo_epi16(cb, one), cb_hi = _mm_unpackhi_epi16(cb, one);
  // Low half the factor, high half 128: the multiply-add yields cr * 359 + 128, product and
  // rounding term in a single step.
  const __m128i kr = _mm_set1_epi32((128 << 16) | 359);
  const __m128i kb = _mm_set1_epi32((128 << 16) | 454);
  // The green factors leave the upper half zero, because the products must be masked before 128 is
  // added. The cast through uint16_t keeps the sign bits of the negative factor out of that half,
  // where they would add -1 to each product.
  const __m128i kgb = _mm_set1_epi32((int32_t)(uint16_t)-88);
  const __m128i kgr = _mm_set1_epi32((int32_t)(uint16_t)-183);
  const __m128i m31 = _mm_set1_epi32(~31), m7 = _mm_set1_epi32(~7), r128 = _mm_set1_epi32(128);
  __m128i dr_lo = _mm_srai_epi32(_mm_madd_epi16(cr_lo, kr), 8);
  __m128i dr_hi = _mm_srai_epi32(_mm_madd_epi16(cr_hi, kr), 8);
  __m128i db_lo = _mm_srai_epi32(_mm_madd_epi16(cb_lo, kb), 8);
  __m128i db_hi = _mm_srai_epi32(_mm_madd_epi16(cb_hi, kb), 8);
  __m128i dg_lo = _mm_srai_epi32(
      _mm_add_epi32(_mm_add_epi32(_mm_and_si128(_mm_madd_epi16(cb_lo, kgb), m31),
                                  _mm_and_si128(_mm_madd_epi16(cr_lo, kgr), m7)),
                    r128),
      8);
  __m128i dg_hi = _mm_srai_epi32(
      _mm_add_epi32(_mm_add_epi32(_mm_and_si128(_mm_madd_epi16(cb_hi, kgb), m31),
                                  _mm_and_si128(_mm_madd_epi16(cr_hi, kgr), m7)),
                    r128),
      8);
  /* The offsets fit 16 bits (|d| <= 228), so sums are done in 16 bits and
   * cut to 9 bits there. */
  __m128i dr = _mm_packs_epi32(dr_lo, dr_hi), dg = _mm_packs_epi32(dg_lo, dg_hi),
          db = _mm_packs_epi32(db_lo, db_hi);
  const __m128i min = _mm_set1_epi16(-128), max = _mm_set1_epi16(127);
  auto finish = [&](__m128i d) {
    // Luma is at most 128 in magnitude and the offset at most 228, so this addition stays within
    // 16 bits; the shifts by 7 then keep the low 9 bits as a signed value.
    __m128i v = _mm_add_epi16(y, d);
    v = _mm_srai_epi16(_mm_slli_epi16(v, 7), 7);
    return _mm_min_epi16(_mm_max_epi16(v, min), max);
  };
  *r = finish(dr);
  *g = finish(dg);
  *b = finish(db);
}

}  // namespace

void mdec_color_row_vector(const int16_t* cr, const int16_t* cb, const int16_t* y_left,
                           const int16_t* y_right, int16_t* r_out, int16_t* g_out, int16_t* b_out) {
  /* Cr/Cb for 16 pixels: each of 8 values repeated for a pixel pair. */
  __m128i crv = _mm_loadu_si128((const __m128i*)cr);
  __m128i cbv = _mm_loadu_si128((const __m128i*)cb);
  __m128i cr0 = _mm_unpacklo_epi16(crv, crv), cr1 = _mm_unpackhi_epi16(crv, crv);
  __m128i cb0 = _mm_unpacklo_epi16(cbv, cbv), cb1 = _mm_unpackhi_epi16(cbv, cbv);
  __m128i rv, gv, bv;
  // The left eight pixels use the first four Cr/Cb values, the right eight the last four.
  color8(_mm_loadu_si128((const __m128i*)y_left), cr0, cb0, &rv, &gv, &bv);
  _mm_storeu_si128((__m128i*)r_out, rv);
  _mm_storeu_si128((__m128i*)g_out, gv);
  _mm_storeu_si128((__m128i*)b_out, bv);
  color8(_mm_loadu_si128((const __m128i*)y_right), cr1, cb1, &rv, &gv, &bv);
  _mm_storeu_si128((__m128i*)(r_out + 8), rv);
  _mm_storeu_si128((__m128i*)(g_out + 8), gv);
  _mm_storeu_si128((__m128i*)(b_out + 8), bv);
}

namespace {

/* Eight 15-bit pixels, as the scalar packing above. */
inline __m128i pack15(__m128i r, __m128i g, __m128i b, bool signed_out, bool bit15) {
  const __m128i k128 = _mm_set1_epi16(128), kFC = _mm_set1_epi16(0xFC), k4 = _mm_set1_epi16(4),
                k31 = _mm_set1_epi16(31);
  // 16-bit lanes are wide enough throughout: u + 4 is at most 256, and a blue value of 31 shifted
  // by 10 is 31,744.
  auto c5 = [&](__m128i v) {
    __m128i u = _mm_and_si128(_mm_add_epi16(v, k128), kFC);
    return _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(u, k4), 3), k31);
  };
  __m128i px = _mm_or_si128(c5(r), _mm_or_si128(_mm_slli_epi16(c5(g), 5), _mm_slli_epi16(c5(b), 10)));
  if (signed_out) px = _mm_xor_si128(px, _mm_set1_epi16(0x4210));
  if (bit15) px = _mm_or_si128(px, _mm_set1_epi16((short)0x8000));
  return px;
}

}  // namespace

// Writes 32 bytes in two halves of eight pixels. Loads and stores are the unaligned kind, so
// neither the component rows nor the position in the output buffer needs any alignment.
void mdec_pack15_row(const int16_t* r, const int16_t* g, const int16_t* b, int signed_out, int bit15,
                     uint8_t* out) {
  for (int h = 0; h < 2; h++) {
    __m128i px = pack15(_mm_loadu_si128((const __m128i*)(r + 8 * h)), _mm_loadu_si128((const __m128i*)(g + 8 * h)),
                        _mm_loadu_si128((const __m128i*)(b + 8 * h)), signed_out != 0, bit15 != 0);
    _mm_storeu_si128((__m128i*)(out + 16 * h), px); /* little-endian halfwords */
  }
}
#else
// Without SSE2 the vector names forward to the scalar definitions, so callers need no conditional
// code of their own.
void mdec_idct_vector(const int16_t* scale, int16_t* block) { mdec_idct_scalar(scale, block); }
void mdec_color_row_vector(const int16_t* cr, const int16_t* cb, const int16_t* y_left,
                           const int16_t* y_right, int16_t* r_out, int16_t* g_out, int16_t* b_out) {
  mdec_color_row_scalar(cr, cb, y_left, y_right, r_out, g_out, b_out);
}
void mdec_pack15_row(const int16_t* r, const int16_t* g, const int16_t* b, int signed_out, int bit15,
                     uint8_t* out) {
  mdec_pack15_row_scalar(r, g, b, signed_out, bit15, out);
}
#endif

/* ---- [SECTION] Block decoding and commands -------------------------------- */

namespace {

/* The transform the decoder runs: the vectorised form with the matrix
 * prepared once per decode command, else the scalar definition. */
#if defined(__SSE2__)
inline void decoder_prepare() { idct_prepare(mdec.scale, &s_idct_matrix); }
// Valid only after decoder_prepare has seen the current scale table; run_decode calls that before
// its first block.
inline void decoder_idct(int16_t* block) { idct_prepared(s_idct_matrix, block); }
#else
inline void decoder_prepare() {}
inline void decoder_idct(int16_t* block) { mdec_idct_scalar(mdec.scale, block); }
#endif

/* Position of the decode in the parameter halfwords. */
struct Input {
  // Points into the parameter buffer without owning it. One Input is shared by all blocks of a
  // command, and each block moves pos on to where the next one starts.
  const uint16_t* h;
  uint32_t pos;
  uint32_t count;
  bool more() const { return pos < count; }
};

// Sign-extends the low ten bits: 0x1FF is 511, 0x200 is -512 and 0x3FF is -1.
inline int32_t level10(uint16_t h) { return (int32_t)((h & 0x3FFu) ^ 0x200u) - 0x200; }
// The term has the opposite sign to the level, so it pulls the dequantised value 8 towards zero; a
// zero level stays zero.
inline int32_t rounding(int32_t level) { return level == 0 ? 0 : (level < 0 ? 8 : -8); }

/* Run-length decode, dequantise and transform one block; false when no input
 * remained for it. */
bool decode_block(Input& in, const uint8_t* q, int16_t* block) {
  // Returns before the counter or the block is touched, so blocks_started counts just the blocks
  // that had input.
  if (!in.more()) return false;
  mdec.blocks_started++;
  std::memset(block, 0, 64 * sizeof(int16_t));
  while (in.h[in.pos] == kEndOfBlock && in.pos + 1 < in.count) in.pos++;
  // The padding skip above stops at the last halfword even if that is a marker, which keeps this
  // read inside the input. The first code carries the block's quantiser scale in its top six bits
  // and the DC level in the low ten.
  uint16_t h = in.h[in.pos++];
  int32_t qscale = h >> 10;
  int32_t level = level10(h);
  // The DC term ignores qscale. Level 10 with q[0] = 2 gives 320 - 8 = 312; a zero table entry
  // selects the plain factor 32 and gives 320.
  int32_t dc = q[0] != 0 ? level * q[0] * 16 + rounding(level) : level * 32;
  block[0] = (int16_t)clamp(dc, -16384, 16383);
  uint32_t k = 0;
  while (in.more()) {
    h = in.h[in.pos++];
    if (h == kEndOfBlock) break;
    // The top six bits count the zero coefficients skipped, so a run of 0 moves to the next
    // position. k is a zigzag position, and q[k] is read with it directly because the tables are
    // kept in the order received.
    k += (h >> 10) + 1;
    // A run past the last position ends the block. Its halfword has been consumed, and the check
    // protects the 64-entry tables below.
    if (k > 63) break;
    level = level10(h);
    int32_t m = q[k] * qscale;
    // With level 5, q[k] = 3 and qscale 4, m is 12: 60 is cut to 56, doubled to 112, and rounding
    // makes it 104. When either factor is zero the level is just multiplied by 32.
    int32_t v = m != 0 ? 2 * ((level * m) & ~7) + rounding(level) : level * 32;
    block[zigzag_to_linear[k]] = (int16_t)clamp(v, -16384, 16383);
    // A block filled to position 63 needs no end marker. If one follows anyway, the next block
    // skips it as padding.
    if (k == 63) break;
  }
  // Reached as well when the input ran out in mid-block: the coefficients read so far are
  // transformed and the block counts as decoded.
  decoder_idct(block);
  return true;
}

// Unsigned output moves -128..127 to 0..255; signed output keeps the two's complement byte.
inline uint8_t out_byte(int16_t v) { return (uint8_t)(mdec.signed_out ? v : v + 128); }

/* Append a converted 16x16 macroblock from its six transformed blocks. */
void emit_macroblock(const int16_t blocks[6][64]) {
  // Block order is Cr, Cb, then the four luma blocks: upper left, upper right, lower left, lower
  // right.
  const bool depth24 = mdec.depth == kDepth24;
  const uint32_t bytes = depth24 ? 768 : 512;
  if (!grow_output((uint64_t)mdec.out_size + bytes)) return; /* pixels dropped */
  // Taken after grow_output, which may have moved the buffer.
  uint8_t* out = mdec.out_buf + mdec.out_size;
  int16_t r[16], g[16], b[16];
  for (int i = 0; i < 16; i++) {
    const int16_t* y_left = (i < 8) ? blocks[2] : blocks[4];
    const int16_t* y_right = (i < 8) ? blocks[3] : blocks[5];
    const int row = 8 * (i & 7);
    const int crow = 8 * (i >> 1);
    mdec_color_row_vector(blocks[0] + crow, blocks[1] + crow, y_left + row, y_right + row, r, g, b);
    if (depth24) {
      for (int j = 0; j < 16; j++) {
        *out++ = out_byte(r[j]);
        *out++ = out_byte(g[j]);
        *out++ = out_byte(b[j]);
      }
    } else {
      mdec_pack15_row(r, g, b, mdec.signed_out, mdec.set_bit15, out);
      out += 32;
    }
  }
  // Added only after the whole macroblock is written; out_size was the write position until here.
  mdec.out_size += bytes;
}

void run_decode() {
  g_mdec_decode_count++;
  // Output of an earlier decode that was not read is discarded here. Callers that want it must
  // drain it first, which mdec_dma_write_ready enforces for DMA.
  mdec.out_size = mdec.out_pos = 0;
  mdec.units_done = mdec.blocks_started = mdec.result = mdec.consumed = 0;
  mdec.available = mdec.param_count;
  mdec.words_read = mdec.empty_reads = 0;
  Input in{(const uint16_t*)mdec.param_buf, 0, mdec.param_count};
  alignas(16) int16_t blocks[6][64];
  decoder_prepare();
  if (mdec.depth == kDepth4 || mdec.depth == kDepth8) {
    mdec.result = 1;
    while (in.more()) {
      if (!decode_block(in, mdec.luma_quant, blocks[0])) {
        mdec.result = 4;
        break;
      }
      // If the buffer cannot grow, the block's pixels are left out but it still counts as a
      // finished unit.
      if (grow_output((uint64_t)mdec.out_size + 64)) {
        uint8_t* out = mdec.out_buf + mdec.out_size;
        for (int i = 0; i < 64; i++) out[i] = out_byte(blocks[0][i]);
        mdec.out_size += 64;
      }
      mdec.units_done++;
    }
  } else {
    mdec.result = 1;
    while (in.more()) {
      bool ok = true;
      for (int b = 0; b < 6; b++) {
        if (!decode_block(in, b < 2 ? mdec.chroma_quant : mdec.luma_quant, blocks[b])) {
          // Records the block at which the input ended: 4 means both chroma blocks were decoded
          // and the first luma block had no data. Nothing of the incomplete macroblock is emitted.
          mdec.result = 2 + (uint32_t)b;
          ok = false;
          break;
        }
      }
      if (!ok) break;
      emit_macroblock(blocks);
      mdec.units_done++;
    }
    mdec_last_color_decode_cycle = psx_get_cycle_count();
  }
  // Halfwords used, to be compared with available; both remain readable after the command has
  // ended and param_count is zero again.
  mdec.consumed = in.pos;
}

void run_quant_tables() {
  /* Parameter bytes, low byte of each halfword first. */
  uint8_t bytes[128];
  for (uint32_t i = 0; i < mdec.param_count && i < 64; i++) {
    uint16_t h = (uint16_t)mdec.param_buf[i];
    bytes[2 * i] = (uint8_t)h;
    bytes[2 * i + 1] = (uint8_t)(h >> 8);
  }
  // The first 64 bytes are the luma table. Command bit 0 tells whether a chroma table follows, the
  // same bit start_command used to ask for 64 halfwords instead of 32, so just the bytes filled
  // above are copied.
  std::memcpy(mdec.luma_quant, bytes, 64);
  if (mdec.command & 1)
    std::memcpy(mdec.chroma_quant, bytes + 64, 64);
  else
    std::memcpy(mdec.chroma_quant, mdec.luma_quant, 64);
}

void run_scale_table() {
  // Stores the table transposed, with the three low bits dropped: entry 10 goes to scale[17]. The
  // kernels rely on this layout when they read scale[8 * j + k].
  for (int i = 0; i < 64; i++) mdec.scale[8 * (i & 7) + (i >> 3)] = (int16_t)(mdec.param_buf[i] >> 3);
}

void execute_command() {
  switch (mdec.command >> 29) {
    case 1: run_decode(); break;
    case 2: run_quant_tables(); break;
    case 3: run_scale_table(); break;
    default: break;
  }
  // Cleared after the handler, which still needs param_count. The whole command runs inside the
  // call that delivered its last word, and the next word starts a new command.
  mdec.param_expected = mdec.param_count = 0;
  mdec.busy = 0;
}

void start_command(uint32_t word) {
  mdec.command = word;
  mdec.set_bit15 = (word >> 25) & 1;
  mdec.signed_out = (word >> 26) & 1;
  mdec.depth = (word >> 27) & 3;
  // Only reported through the status bits 16-18; decoding does not change it.
  mdec.current_block = 4;
  mdec.param_count = 0;
  mdec.busy = 1;
  // Number of parameter halfwords. A decode command gives its length in 32-bit words in the low 16
  // bits, hence the doubling; the quantiser tables are 64 or 128 bytes, and the scale table has 64
  // entries.
  uint32_t need = 0;
  switch (word >> 29) {
    case 1: need = (word & 0xFFFFu) * 2; break;
    case 2: need = (word & 1) ? 64 : 32; break;
    case 3: need = 64; break;
    default: break;
  }
  // The buffer is sized here once, so take_word can store without checking the capacity. A command
  // that needs no parameters, a decode of length 0 included, ends at once, but the output mode
  // bits set above stay in force.
  if (need == 0 || !grow_params(need)) {
    mdec.param_expected = 0;
    mdec.busy = 0;
    return;
  }
  mdec.param_expected = need;
}

inline bool collecting() { return mdec.busy && mdec.param_count < mdec.param_expected; }

void take_word(uint32_t word) {
  // The same port carries commands and parameters; what a word means depends only on whether
  // parameters are still owed.
  if (!collecting()) {
    start_command(word);
    return;
  }
  mdec.param_buf[mdec.param_count++] = (int16_t)(uint16_t)word;
  // The low halfword is the earlier one. The commands ask for even counts; the test keeps an odd
  // expected count, possible after a restore, from storing one halfword too many.
  if (mdec.param_count < mdec.param_expected) mdec.param_buf[mdec.param_count++] = (int16_t)(uint16_t)(word >> 16);
  if (mdec.param_count >= mdec.param_expected) execute_command();
}

uint32_t read_output_word() {
  mdec.words_read++;
  // Reading an empty buffer yields zero and is counted, without disturbing the positions.
  if (!output_pending()) {
    mdec.empty_reads++;
    return 0;
  }
  uint32_t w = 0;
  for (int i = 0; i < 4; i++) {
    uint32_t b = 0;
    if (mdec.out_pos < mdec.out_size) b = mdec.out_buf[mdec.out_pos++];
    w |= b << (8 * i);
  }
  // Rewinds once everything is read, so a snapshot taken afterwards carries no output bytes.
  if (mdec.out_pos >= mdec.out_size) mdec.out_pos = mdec.out_size = 0;
  return w;
}

uint32_t read_status() {
  uint32_t s = 0xFFFF;
  // Words still owed, minus one: with 64 halfwords expected and none received this is 31. When
  // nothing is being collected the field stays 0xFFFF.
  if (collecting()) s = ((mdec.param_expected - mdec.param_count + 1) >> 1) - 1;
  const bool pending = output_pending();
  s |= (uint32_t)(mdec.current_block & 7) << 16;
  s |= (uint32_t)mdec.set_bit15 << 23;
  s |= (uint32_t)mdec.signed_out << 24;
  s |= (uint32_t)(mdec.depth & 3) << 25;
  if (pending && mdec.dma_out_enable) s |= 1u << 27;
  // The input request uses the same condition as mdec_dma_write_ready, plus the enable bit from
  // the control port.
  if (!pending && (!mdec.busy || collecting()) && mdec.dma_in_enable) s |= 1u << 28;
  if (mdec.busy) s |= 1u << 29;
  if (pending || (mdec.busy && mdec.param_count >= mdec.param_expected)) s |= 1u << 30;
  if (!pending) s |= 1u << 31;
  // Kept for the state section and the debug query, which report the value of the latest status
  // read.
  mdec.status = s;
  return s;
}

void write_control(uint32_t value) {
  if (value & 0x80000000u) {
    // The copy keeps the buffer pointers and tables across the memset. Without it both allocations
    // would leak and later decodes would use zeroed tables.
    MdecState keep = mdec;
    std::memset(&mdec, 0, sizeof(mdec));
    mdec.param_buf = keep.param_buf;
    mdec.param_cap = keep.param_cap;
    mdec.out_buf = keep.out_buf;
    mdec.out_cap = keep.out_cap;
    std::memcpy(mdec.luma_quant, keep.luma_quant, 64);
    std::memcpy(mdec.chroma_quant, keep.chroma_quant, 64);
    std::memcpy(mdec.scale, keep.scale, sizeof(mdec.scale));
    mdec.depth = kDepth15;
    mdec.current_block = 4;
  }
  // Applied after the reset as well, so a single write can reset the decoder and set both enables.
  mdec.dma_in_enable = (value >> 30) & 1;
  mdec.dma_out_enable = (value >> 29) & 1;
}

}  // namespace

/* ---- [SECTION] Ports and DMA ---------------------------------------------- */

void mdec_write(uint32_t address, uint32_t value) {
  // Data port at offset 0, control port for other offsets within the eight bytes; reads split the
  // same way into output and status.
  if ((address & 7) == 0)
    take_word(value);
  else
    write_control(value);
}

uint32_t mdec_read(uint32_t address) { return (address & 7) == 0 ? read_output_word() : read_status(); }

// Input is refused while output waits, since a new decode command would discard it. Writes through
// mdec_write do not pass this check.
int mdec_dma_write_ready(void) { return !output_pending() && (!mdec.busy || collecting()); }

void mdec_dma_write_word(uint32_t word) { take_word(word); }

// Takes as many words as the decoder accepts and returns that number, which may be below n: a
// decode completed on the way leaves output pending and ends the loop. The caller keeps the
// remaining words and offers them again later.
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t n) {
  uint32_t taken = 0;
  while (taken < n && mdec_dma_write_ready()) {
    if (!collecting()) {
      take_word(words[taken++]);
      continue;
    }
    /* A run of parameter words straight into the buffer. */
    uint32_t want_words = (mdec.param_expected - mdec.param_count + 1) / 2;
    // With 64 halfwords expected and 10 received, 27 words are wanted; a shorter supply limits the
    // run.
    uint32_t run = n - taken < want_words ? n - taken : want_words;
    // Stops one word early. The words before the last are certain to fit whole, so they need no
    // check, while the last goes through take_word, which runs the command once it is complete.
    for (uint32_t i = 0; i + 1 < run; i++) {
      uint32_t w = words[taken++];
      mdec.param_buf[mdec.param_count++] = (int16_t)(uint16_t)w;
      mdec.param_buf[mdec.param_count++] = (int16_t)(uint16_t)(w >> 16);
    }
    take_word(words[taken++]); /* the last one may complete the command */
  }
  return taken;
}

int mdec_dma_read_ready(void) { return output_pending(); }

uint32_t mdec_dma_read_word(void) { return read_output_word(); }

// Tests for output before each word, so it returns a short count instead of padding with zeros and
// adds nothing to empty_reads.
uint32_t mdec_dma_read_words(uint32_t* out, uint32_t n) {
  uint32_t i = 0;
  while (i < n && output_pending()) out[i++] = read_output_word();
  return i;
}

void mdec_debug_dma_in_start(uint32_t) {}
// A running total: run_decode clears the other counters but not this one, which lasts until a
// reset or mdec_init.
void mdec_debug_dma_in_end(uint32_t, uint32_t total_words) { mdec.dma_in_words += total_words; }
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}

/* ---- [SECTION] FMV queries ------------------------------------------------ */

uint32_t mdec_get_decode_count(void) { return g_mdec_decode_count; }

int mdec_recently_active(uint32_t n) {
  uint64_t now = psx_get_cycle_count();
  // Without this test the unsigned subtraction below would wrap when the stamp lies ahead of the
  // clock.
  if (now < mdec_last_color_decode_cycle) return 0;
  // For n = 2 the window is 2 * 338,688 + 169,344 = 846,720 cycles, its end included.
  return now - mdec_last_color_decode_cycle <= (uint64_t)n * kFmvWindowStep + kFmvWindowBase;
}

int64_t mdec_color_age_cycles(void) {
  uint64_t now = psx_get_cycle_count();
  // -1 stands for no usable age: no colour decode yet, or a stamp later than the current cycle.
  if (mdec_last_color_decode_cycle == MDEC_NO_COLOR_DECODE || now < mdec_last_color_decode_cycle) return -1;
  return (int64_t)(now - mdec_last_color_decode_cycle);
}

/* ---- [SECTION] State section ---------------------------------------------- */

namespace {

// Written byte by byte, lowest first, so the section is the same on hosts of either byte order and
// p needs no alignment.
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }

/* The counters at offset 16 and the flag bytes at offset 60, in section order. */
uint32_t* counter_field(MdecState& s, int i) {
  // The order is the stored format, shared by writer and reader: counter i sits at 16 + 4 * i, so
  // empty_reads is at 44. Reordering the list would make existing sections load into the wrong
  // fields.
  uint32_t* const f[8] = {&s.units_done, &s.blocks_started, &s.result,     &s.consumed,
                          &s.available,  &s.dma_in_words,   &s.words_read, &s.empty_reads};
  return f[i];
}
uint8_t* flag_field(MdecState& s, int i) {
  // One byte each from offset 60. The reader's range check on byte 62 depends on depth staying
  // third.
  uint8_t* const f[8] = {&s.set_bit15, &s.signed_out, &s.depth,         &s.current_block,
                         &s.busy,      &s.spare,      &s.dma_in_enable, &s.dma_out_enable};
  return f[i];
}

}  // namespace

uint32_t mdec_snapshot_bytes(void) {
  // The size follows the current contents, so the buffer for mdec_snapshot_write must be sized
  // without any decoder activity in between. A total beyond 32 bits is reported as 0.
  uint64_t n = (uint64_t)kSnapshotHeader + 2ull * mdec.param_count + mdec.out_size;
  return n > 0xFFFFFFFFull ? 0 : (uint32_t)n;
}

void mdec_snapshot_write(uint8_t* b) {
  if (!b) return;
  // Also clears bytes 52-59, which no field uses, so equal states give equal sections.
  std::memset(b, 0, kSnapshotHeader);
  put32(b + 0, 1);
  put32(b + 4, mdec.command);
  put32(b + 8, mdec.param_expected);
  put32(b + 12, mdec.status);
  for (int i = 0; i < 8; i++) put32(b + 16 + 4 * i, *counter_field(mdec, i));
  put32(b + 48, mdec.out_pos);
  for (int i = 0; i < 8; i++) b[60 + i] = *flag_field(mdec, i);
  std::memcpy(b + 68, mdec.luma_quant, 64);
  std::memcpy(b + 132, mdec.chroma_quant, 64);
  for (int i = 0; i < 64; i++) {
    b[196 + 2 * i] = (uint8_t)mdec.scale[i];
    b[197 + 2 * i] = (uint8_t)((uint16_t)mdec.scale[i] >> 8);
  }
  put32(b + 324, mdec.param_count);
  put32(b + 328, mdec.out_size);
  uint64_t now = psx_get_cycle_count();
  // Stored as an age, not as an absolute cycle, so that the reader can place the decode relative
  // to its own clock.
  put64(b + 332, now >= mdec_last_color_decode_cycle ? now - mdec_last_color_decode_cycle : 1000);
  uint8_t* p = b + kSnapshotHeader;
  for (uint32_t i = 0; i < mdec.param_count; i++) {
    p[2 * i] = (uint8_t)mdec.param_buf[i];
    p[2 * i + 1] = (uint8_t)((uint16_t)mdec.param_buf[i] >> 8);
  }
  if (mdec.out_size) std::memcpy(p + 2 * mdec.param_count, mdec.out_buf, mdec.out_size);
}

int mdec_snapshot_read(const uint8_t* b, uint32_t length) {
  // All checks and both allocations come before the first assignment to the state. A rejected
  // section therefore leaves the decoder as it was, except that a buffer may have grown, with its
  // contents kept.
  if (!b || length < kSnapshotHeader || get32(b) != 1) return 0;
  const uint32_t param_expected = get32(b + 8);
  const uint32_t param_count = get32(b + 324);
  const uint32_t out_size = get32(b + 328);
  const uint32_t out_pos = get32(b + 48);
  if (param_count > kSnapshotMaxParams || out_size > kSnapshotMaxOutput || out_pos > out_size) return 0;
  /* Parameters still to come are stored after the restored ones: the
   * expected count must lie within what a command can ask and not below
   * what was received, so the buffer can be sized for it. */
  if (param_expected > kSnapshotMaxParams || param_count > param_expected) return 0;
  if (b[62] > kDepth15) return 0; /* depth */
  // Summed in 64 bits so that large counts cannot wrap past the check. A longer input is accepted
  // and its tail ignored.
  if ((uint64_t)length < (uint64_t)kSnapshotHeader + 2ull * param_count + out_size) return 0;
  // Asks for at least one element, so both buffers exist even when the section holds no parameters
  // or output.
  if (!grow_params(param_expected ? param_expected : 1) || !grow_output(out_size ? out_size : 1)) return 0;

  mdec.command = get32(b + 4);
  mdec.param_expected = param_expected;
  mdec.status = get32(b + 12);
  for (int i = 0; i < 8; i++) *counter_field(mdec, i) = get32(b + 16 + 4 * i);
  mdec.out_pos = out_pos;
  for (int i = 0; i < 8; i++) *flag_field(mdec, i) = b[60 + i];
  std::memcpy(mdec.luma_quant, b + 68, 64);
  std::memcpy(mdec.chroma_quant, b + 132, 64);
  for (int i = 0; i < 64; i++) mdec.scale[i] = (int16_t)(uint16_t)(b[196 + 2 * i] | b[197 + 2 * i] << 8);
  mdec.param_count = param_count;
  mdec.out_size = out_size;
  const uint8_t* p = b + kSnapshotHeader;
  for (uint32_t i = 0; i < param_count; i++) mdec.param_buf[i] = (int16_t)(uint16_t)(p[2 * i] | p[2 * i + 1] << 8);
  if (out_size) std::memcpy(mdec.out_buf, p + 2 * param_count, out_size);
  uint64_t age = get64(b + 332);
  if (age > (1ull << 40)) age = 1ull << 40;
  uint64_t now = psx_get_cycle_count();
  // Rebuilds the stamp on the current clock: at cycle 5000 an age of 3000 gives 2000, and an age
  // of 8000 gives 0 instead of wrapping.
  mdec_last_color_decode_cycle = now < age ? 0 : now - age;
  return 1;
}

/* ---- Debug accessors ------------------------------------------------------ */

void mdec_debug_get_state(MdecDebugState* out) {
  if (!out) return;
  std::memset(out, 0, sizeof(*out));
  out->command = mdec.command;
  out->param_expected = mdec.param_expected;
  out->param_count = mdec.param_count;
  out->out_size = mdec.out_size;
  out->out_pos = mdec.out_pos;
  out->depth = mdec.depth;
  out->set_bit15 = mdec.set_bit15;
  out->signed_out = mdec.signed_out;
  out->current_block = mdec.current_block;
  out->busy = mdec.busy;
  out->dma_in_enable = mdec.dma_in_enable;
  out->dma_out_enable = mdec.dma_out_enable;
  // The value stored by the latest status read or restore; it is not computed anew here, so it can
  // lag behind the other fields.
  out->status = mdec.status;
  out->units_done = mdec.units_done;
  out->blocks_started = mdec.blocks_started;
  out->result = mdec.result;
  out->consumed = mdec.consumed;
  out->available = mdec.available;
  out->dma_in_words = mdec.dma_in_words;
  out->words_read = mdec.words_read;
  out->empty_reads = mdec.empty_reads;
  out->decode_count = g_mdec_decode_count;
}
uint32_t mdec_debug_get_event_total(void) { return 0; }
uint32_t mdec_debug_copy_events(void*, uint32_t) { return 0; }
void mdec_debug_clear(void) {}

/* ---- [SECTION] Initialisation and self-test ------------------------------- */

namespace {

/* Fixed-seed generator for the self-test inputs. */
struct TestRandom {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    // Drops the eight lowest bits, which repeat with short periods in a generator that works
    // modulo a power of two.
    return state >> 8;
  }
  // Both bounds are included and must fit 16 bits.
  int16_t range(int32_t lo, int32_t hi) { return (int16_t)(lo + (int32_t)(next() % (uint32_t)(hi - lo + 1))); }
};

/* The vectorised kernels must agree with the scalar definitions bit for bit
 * before any guest code runs. */
bool self_test() {
  int16_t scale[64];
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) scale[8 * r + c] = (int16_t)(((((c - r) % 9) + 9) % 9 - 4) * 256);
  TestRandom rng{0x4D444543u};
  for (int n = 0; n < 512; n++) {
    int16_t a[64] = {}, b[64];
    // The first eight blocks hold at most a DC value, from 0 to 700, and so go through the
    // zero-row shortcut. The later ones are about a quarter filled, which mixes zero rows with
    // rows that need the products.
    if (n < 8) {
      a[0] = (int16_t)(100 * n);
    } else {
      for (int i = 0; i < 64; i++) a[i] = (rng.next() & 3) ? 0 : rng.range(-16384, 16383);
    }
    std::memcpy(b, a, sizeof(a));
    mdec_idct_scalar(scale, a);
    mdec_idct_vector(scale, b);
    if (std::memcmp(a, b, sizeof(a)) != 0) return false;
  }
  /* 256 rows of unsigned and 64 of signed output. */
  for (int n = 0; n < 256 + 64; n++) {
    int16_t cr[8], cb[8], yl[8], yr[8], rs[16], gs[16], bs[16], rv[16], gv[16], bv[16];
    for (int i = 0; i < 8; i++) {
      cr[i] = rng.range(-128, 127);
      cb[i] = rng.range(-128, 127);
      yl[i] = rng.range(-128, 127);
      yr[i] = rng.range(-128, 127);
    }
    mdec_color_row_scalar(cr, cb, yl, yr, rs, gs, bs);
    mdec_color_row_vector(cr, cb, yl, yr, rv, gv, bv);
    if (std::memcmp(rs, rv, sizeof(rs)) || std::memcmp(gs, gv, sizeof(gs)) || std::memcmp(bs, bv, sizeof(bs)))
      return false;
    uint8_t ps[32], pv[32];
    // The last 64 rows use signed output, and bit 15 alternates from row to row, so all four
    // combinations are compared.
    const int signed_out = n >= 256, bit15 = n & 1;
    mdec_pack15_row_scalar(rs, gs, bs, signed_out, bit15, ps);
    mdec_pack15_row(rs, gs, bs, signed_out, bit15, pv);
    if (std::memcmp(ps, pv, sizeof(ps)) != 0) return false;
  }
  return true;
}

}  // namespace

void mdec_init(void) {
  // The buffers are carried across the memset so that a repeated initialisation reuses them
  // instead of leaking them.
  int16_t* params = mdec.param_buf;
  uint32_t param_cap = mdec.param_cap;
  uint8_t* out = mdec.out_buf;
  uint32_t out_cap = mdec.out_cap;
  std::memset(&mdec, 0, sizeof(mdec));
  mdec.param_buf = params;
  mdec.param_cap = param_cap;
  mdec.out_buf = out;
  mdec.out_cap = out_cap;
  mdec_last_color_decode_cycle = MDEC_NO_COLOR_DECODE;
  // Unlike a control-port reset, which keeps the tables, this sets every quantiser entry to 1 and
  // leaves the scale table zero. Until a scale table is loaded, blocks therefore transform to all
  // zeros.
  std::memset(mdec.luma_quant, 1, 64);
  std::memset(mdec.chroma_quant, 1, 64);
  mdec.depth = kDepth15;
  mdec.current_block = 4;
#if defined(__SSE2__)
  // A difference between the kernels stops the program. Builds without SSE2 skip the test, as
  // there the vector names call the scalar code anyway.
  if (!self_test()) std::abort();
#endif
}

void mdec_connect(void) {
  // The bus and the DMA controller reach the decoder only through these hooks. They are plain
  // functions without a context argument, so all of them act on the single state above.
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->mdec_read = mdec_read;
  bus->mdec_write = mdec_write;
  DmaDeviceHooks* dma = dma_device_hooks();
  dma->mdec_dma_write_ready = mdec_dma_write_ready;
  dma->mdec_dma_read_ready = mdec_dma_read_ready;
  dma->mdec_dma_write_word = mdec_dma_write_word;
  dma->mdec_dma_write_words = mdec_dma_write_words;
  dma->mdec_dma_read_word = mdec_dma_read_word;
  dma->mdec_debug_dma_in_start = mdec_debug_dma_in_start;
  dma->mdec_debug_dma_in_end = mdec_debug_dma_in_end;
  dma->mdec_debug_dma_out_start = mdec_debug_dma_out_start;
  dma->mdec_debug_dma_out_end = mdec_debug_dma_out_end;
}

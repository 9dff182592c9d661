/* Reference model of the GTE commands (see gte_model.h). Each command is
 * written out as its formula reads in the hardware description; registers are
 * read from and written to the raw words directly. */
#include "gte_model.h"

namespace {

/* The seed table exactly as the hardware description lists it. */
const uint8_t UNR[257] = {
    0xFF, 0xFD, 0xFB, 0xF9, 0xF7, 0xF5, 0xF3, 0xF1, 0xEF, 0xEE, 0xEC, 0xEA, 0xE8, 0xE6, 0xE4, 0xE3,
    0xE1, 0xDF, 0xDD, 0xDC, 0xDA, 0xD8, 0xD6, 0xD5, 0xD3, 0xD1, 0xD0, 0xCE, 0xCD, 0xCB, 0xC9, 0xC8,
    0xC6, 0xC5, 0xC3, 0xC1, 0xC0, 0xBE, 0xBD, 0xBB, 0xBA, 0xB8, 0xB7, 0xB5, 0xB4, 0xB2, 0xB1, 0xB0,
    0xAE, 0xAD, 0xAB, 0xAA, 0xA9, 0xA7, 0xA6, 0xA4, 0xA3, 0xA2, 0xA0, 0x9F, 0x9E, 0x9C, 0x9B, 0x9A,
    0x99, 0x97, 0x96, 0x95, 0x94, 0x92, 0x91, 0x90, 0x8F, 0x8D, 0x8C, 0x8B, 0x8A, 0x89, 0x87, 0x86,
    0x85, 0x84, 0x83, 0x82, 0x81, 0x7F, 0x7E, 0x7D, 0x7C, 0x7B, 0x7A, 0x79, 0x78, 0x77, 0x75, 0x74,
    0x73, 0x72, 0x71, 0x70, 0x6F, 0x6E, 0x6D, 0x6C, 0x6B, 0x6A, 0x69, 0x68, 0x67, 0x66, 0x65, 0x64,
    0x63, 0x62, 0x61, 0x60, 0x5F, 0x5E, 0x5D, 0x5D, 0x5C, 0x5B, 0x5A, 0x59, 0x58, 0x57, 0x56, 0x55,
    0x54, 0x53, 0x53, 0x52, 0x51, 0x50, 0x4F, 0x4E, 0x4D, 0x4D, 0x4C, 0x4B, 0x4A, 0x49, 0x48, 0x48,
    0x47, 0x46, 0x45, 0x44, 0x43, 0x43, 0x42, 0x41, 0x40, 0x3F, 0x3F, 0x3E, 0x3D, 0x3C, 0x3C, 0x3B,
    0x3A, 0x39, 0x39, 0x38, 0x37, 0x36, 0x36, 0x35, 0x34, 0x33, 0x33, 0x32, 0x31, 0x31, 0x30, 0x2F,
    0x2E, 0x2E, 0x2D, 0x2C, 0x2C, 0x2B, 0x2A, 0x2A, 0x29, 0x28, 0x28, 0x27, 0x26, 0x26, 0x25, 0x24,
    0x24, 0x23, 0x22, 0x22, 0x21, 0x20, 0x20, 0x1F, 0x1E, 0x1E, 0x1D, 0x1D, 0x1C, 0x1B, 0x1B, 0x1A,
    0x19, 0x19, 0x18, 0x18, 0x17, 0x16, 0x16, 0x15, 0x15, 0x14, 0x14, 0x13, 0x12, 0x12, 0x11, 0x11,
    0x10, 0x0F, 0x0F, 0x0E, 0x0E, 0x0D, 0x0D, 0x0C, 0x0C, 0x0B, 0x0A, 0x0A, 0x09, 0x09, 0x08, 0x08,
    0x07, 0x07, 0x06, 0x06, 0x05, 0x05, 0x04, 0x04, 0x03, 0x03, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00,
    0x00};

// Works straight on the caller's register words, so a value stored by one stage is what the next
// stage reads back. The flag bits gather here for a whole command, across vertices too, and
// gte_model_execute stores them at the end.
struct Model {
    GteModelRegs &r;
    uint32_t flag = 0;
    bool sf = false, lm = false;

    int64_t s16lo(uint32_t w) const { return (int16_t)(w & 0xFFFF); }
    int64_t s16hi(uint32_t w) const { return (int16_t)(w >> 16); }

    /* Vector n (0..2) component k (0 X, 1 Y, 2 Z). */
    int64_t vec(int n, int k) const
    {
        // X and Y share one word and Z has the low half of the next, so vector n takes words 2n
        // and 2n + 1.
        return k == 0 ? s16lo(r.d[2 * n]) : k == 1 ? s16hi(r.d[2 * n]) : s16lo(r.d[2 * n + 1]);
    }
    int64_t ir(int k) const { return (int16_t)r.d[8 + k]; }
    int64_t mac(int k) const { return (int32_t)r.d[24 + k]; }
    /* Matrix element (row i, column j) of the matrix starting at control word base. */
    int64_t mat(int base, int i, int j) const
    {
        // Nine elements are packed two to a word, even e in the low half and odd e in the high
        // half. Row 1, column 2 gives e = 5, the high half of word base + 2; e = 8 sits alone in
        // word base + 4.
        int e = i * 3 + j;
        return e == 8 ? s16lo(r.c[base + 4]) : (e & 1) ? s16hi(r.c[base + e / 2]) : s16lo(r.c[base + e / 2]);
    }
    int64_t rgbc(int k) const { return (r.d[6] >> (8 * k)) & 0xFF; } /* 0 R, 1 G, 2 B */

    /* FLAG helpers; k = 1..3. */
    void mac_overflow(int k, int64_t v)
    {
        // The limits are those of a signed 44-bit sum. Positive overflow sets bits 30, 29, 28 for
        // k = 1, 2, 3 and negative overflow bits 27, 26, 25; v itself is not limited.
        if (v >= (int64_t(1) << 43))
            flag |= 1u << (31 - k);
        if (v < -(int64_t(1) << 43))
            flag |= 1u << (28 - k);
    }
    // Keeps the low 32 bits silently, so a caller that wants overflow flags must pass the
    // unshifted sum to mac_overflow itself.
    void put_mac(int k, int64_t v) { r.d[24 + k] = (uint32_t)(int32_t)v; }
    void put_ir(int k, int64_t v, bool lmflag)
    {
        // With lm set negative values become 0, otherwise the full signed 16-bit range holds.
        // Saturation sets bit 24, 23 or 22 for k = 1, 2, 3.
        int64_t lo = lmflag ? 0 : -32768;
        if (v < lo || v > 32767) {
            flag |= 1u << (25 - k);
            v = v < lo ? lo : 32767;
        }
        r.d[8 + k] = (uint32_t)(int32_t)v;
    }
    // Limits the stored 32-bit MAC words, not the wide sums, so the MACs must be written first.
    void ir_from_mac() { for (int k = 1; k <= 3; k++) put_ir(k, mac(k), lm); }
    void put_mac0(int64_t v)
    {
        if (v > 0x7FFFFFFFLL)
            flag |= 1u << 16;
        if (v < -0x80000000LL)
            flag |= 1u << 15;
        r.d[24] = (uint32_t)(int32_t)v;
    }
    void color_fifo()
    {
        // The top byte of RGBC travels unchanged into the pushed word.
        uint32_t word = r.d[6] & 0xFF000000u;
        for (int k = 1; k <= 3; k++) {
            int64_t v = mac(k) / 16;
            // Division rounds towards zero, so without this step MAC = -1 would give 0 and miss
            // the saturation flag; with it the result is -1, limited to 0 and flagged.
            if (mac(k) < 0 && mac(k) % 16)
                v -= 1; /* MAC/16 as an arithmetic shift */
            if (v < 0 || v > 255) {
                flag |= 1u << (22 - k);
                v = v < 0 ? 0 : 255;
            }
            word |= (uint32_t)v << (8 * (k - 1));
        }
        // The oldest entry is dropped; the moves must run in this order, before the new word is
        // stored.
        r.d[20] = r.d[21];
        r.d[21] = r.d[22];
        r.d[22] = word;
    }
    int sh() const { return sf ? 12 : 0; }

    /* ---- perspective transform of vector n ---- */
    void rtp(int n, bool last)
    {
        int64_t sum[3];
        for (int i = 0; i < 3; i++) {
            // Matrix elements have 12 fraction bits (4096 is 1.0), so the translation is scaled to
            // match the products.
            sum[i] = (int64_t)(int32_t)r.c[5 + i] * 4096;
            for (int j = 0; j < 3; j++)
                sum[i] += mat(0, i, j) * vec(n, j);
            mac_overflow(i + 1, sum[i]);
            put_mac(i + 1, sum[i] >> sh());
        }
        put_ir(1, mac(1), lm);
        put_ir(2, mac(2), lm);
        // Taken from the wide sum and shifted by 12 whatever sf is. The IR3 flag and SZ3 follow
        // this depth, while the IR3 value follows MAC3: with sf = 0 and depth 0x100, MAC3 is
        // 0x100000 and IR3 becomes 0x7FFF, yet bit 22 stays clear.
        int64_t z = sum[2] >> 12;
        if (z > 32767 || z < -32768)
            flag |= 1u << 22;
        int64_t ir3 = mac(3), lo = lm ? 0 : -32768;
        r.d[11] = (uint32_t)(int32_t)(ir3 < lo ? lo : ir3 > 32767 ? 32767 : ir3);
        r.d[16] = r.d[17];
        r.d[17] = r.d[18];
        r.d[18] = r.d[19];
        if (z < 0 || z > 0xFFFF) {
            flag |= 1u << 18;
            z = z < 0 ? 0 : 0xFFFF;
        }
        r.d[19] = (uint32_t)z;
        uint32_t h = r.c[26] & 0xFFFF;
        int64_t q;
        // This test also keeps a zero depth away from the division, since h < 0 cannot hold for an
        // unsigned h.
        if (h < 2 * (uint32_t)z) {
            q = gte_model_divide(h, (uint32_t)z);
        } else {
            q = 0x1FFFF;
            flag |= 1u << 17;
        }
        /* MAC0 = q * IR1 + OFX, SX2 = MAC0 / 0x10000; likewise for Y. */
        put_mac0(ir(1) * q + (int32_t)r.c[24]);
        // Uses the wide sum rather than MAC0. A sum of 0x80000000 gives 0x8000 and limits to 1023;
        // read back from the 32-bit word it would be negative and limit to -1024.
        int64_t sx = (ir(1) * q + (int32_t)r.c[24]) >> 16;
        // Replaces the X sum in MAC0; of the X sum only its overflow flags remain.
        put_mac0(ir(2) * q + (int32_t)r.c[25]);
        int64_t sy = (ir(2) * q + (int32_t)r.c[25]) >> 16;
        if (sx < -1024 || sx > 1023) {
            flag |= 1u << 14;
            sx = sx < -1024 ? -1024 : 1023;
        }
        if (sy < -1024 || sy > 1023) {
            flag |= 1u << 13;
            sy = sy < -1024 ? -1024 : 1023;
        }
        r.d[12] = r.d[13];
        r.d[13] = r.d[14];
        r.d[14] = (uint32_t)(sx & 0xFFFF) | ((uint32_t)(sy & 0xFFFF) << 16);
        // Word 15 mirrors the newest screen position.
        r.d[15] = r.d[14];
        if (last) {
            // The depth cue reuses this vertex's quotient, even the 0x1FFFF of an overflow, and
            // replaces the Y sum in MAC0. With q = 0x10000, a factor of 0x200 and no offset, m0 is
            // 0x2000000, i0 is 0x2000, and IR0 is limited to 0x1000.
            int64_t m0 = q * s16lo(r.c[27]) + (int32_t)r.c[28];
            put_mac0(m0);
            int64_t i0 = m0 >> 12;
            if (i0 < 0 || i0 > 0x1000) {
                flag |= 1u << 12;
                i0 = i0 < 0 ? 0 : 0x1000;
            }
            r.d[8] = (uint32_t)i0;
        }
    }

    /* ---- lighting stages: shift 12 whatever sf, no MAC overflow flags ---- */
    void light_matrix_times_vector(int n)
    {
        // Three products of 16-bit values shifted by 12 fit easily in 32 bits, so put_mac loses
        // nothing here.
        for (int i = 0; i < 3; i++) {
            int64_t s = 0;
            for (int j = 0; j < 3; j++)
                s += mat(8, i, j) * vec(n, j);
            put_mac(i + 1, s >> 12);
        }
        ir_from_mac();
    }
    void background_plus_color_matrix()
    {
        // The input is whatever IR holds: the light stage's result, or the registers as loaded
        // when a command starts at this stage.
        int64_t v[3] = {ir(1), ir(2), ir(3)};
        for (int i = 0; i < 3; i++) {
            int64_t s = (int64_t)(int32_t)r.c[13 + i] * 4096;
            for (int j = 0; j < 3; j++)
                s += mat(16, i, j) * v[j];
            // A background colour near the 32-bit limits can wrap here without a flag, and
            // ir_from_mac then limits the wrapped value.
            put_mac(i + 1, s >> 12);
        }
        ir_from_mac();
    }
    /* MAC = colour * IR in the sf = 1 form ((R*IR) << 4 >> 12), then FIFO. */
    void color_multiply_and_push()
    {
        // The net effect is colour * IR >> 8: 0x40 * 0x300 gives MAC 0xC0, which color_fifo turns
        // into 0x0C.
        for (int k = 1; k <= 3; k++)
            put_mac(k, (rgbc(k - 1) * ir(k) * 16) >> 12);
        ir_from_mac();
        color_fifo();
    }
    /* MAC + (FC - MAC) * IR0 with the published detail, then >> sf and IR. */
    void far_interpolate(const int64_t m[3])
    {
        // The m values carry 12 fraction bits. With sf = 1, m = 0x200000, far colour 0x600 and IR0
        // = 0x400, the difference is 0x400 and the result (0x100000 + 0x200000) >> 12 = 0x300.
        int64_t t[3];
        for (int k = 1; k <= 3; k++) {
            int64_t d = (int64_t)(int32_t)r.c[20 + k] * 4096 - m[k - 1];
            mac_overflow(k, d);
            d >>= sh();
            // The difference is limited to signed 16 bits even when lm is set, and shares the IR
            // saturation flags. With sf = 0 it is not shifted down, so a difference of 0x400000
            // becomes 0x7FFF.
            if (d < -32768 || d > 32767) {
                flag |= 1u << (25 - k);
                d = d < -32768 ? -32768 : 32767;
            }
            t[k - 1] = d;
        }
        for (int k = 1; k <= 3; k++) {
            int64_t v = t[k - 1] * ir(0) + m[k - 1];
            mac_overflow(k, v);
            put_mac(k, v >> sh());
        }
        ir_from_mac();
    }
    void far_interpolate_ir()
    {
        int64_t m[3] = {ir(1) * 4096, ir(2) * 4096, ir(3) * 4096};
        far_interpolate(m);
    }

    void matrix_vector(int mx, int v, int cv)
    {
        int64_t x[3];
        // Vector selector 3 takes IR1..IR3 instead of a vector register.
        for (int k = 0; k < 3; k++)
            x[k] = v == 3 ? ir(k + 1) : vec(v, k);
        for (int i = 0; i < 3; i++) {
            int64_t s = 0;
            if (cv < 3) {
                // Selects translation, background colour or far colour; selector 3 adds nothing.
                int base = cv == 0 ? 5 : cv == 1 ? 13 : 21;
                s = (int64_t)(int32_t)r.c[base + i] * 4096;
            }
            // Matrix selectors 0..2 start at control words 0, 8 and 16; selector 3 leaves out the
            // products.
            if (mx < 3) {
                int base = mx * 8;
                for (int j = 0; j < 3; j++)
                    s += mat(base, i, j) * x[j];
            }
            mac_overflow(i + 1, s);
            put_mac(i + 1, s >> sh());
        }
        ir_from_mac();
    }
};

} // namespace

uint32_t gte_model_divide(uint32_t h, uint32_t sz3)
{
    // Shifts the divisor until bit 15 is set and scales the dividend alike, which keeps the ratio.
    // sz3 must be 1..0xFFFF: d then lies in 0x8000..0xFFFF and the table index in 0..256.
    int z = 0;
    while (z < 16 && !((sz3 << z) & 0x8000))
        z++;
    uint64_t n = (uint64_t)h << z;
    uint64_t d = (uint64_t)sz3 << z;
    uint64_t u = UNR[(d - 0x7FC0) >> 7] + 0x101;
    // Two refinement steps turn the seed into a scaled reciprocal. For 1 / 2, z = 14, n = 0x4000,
    // d = 0x8000 and u = 0x200; d becomes 0x10000, then 0x20000, and q = 0x8000, one half.
    d = (0x2000080 - d * u) >> 8;
    d = (0x0000080 + d * u) >> 8;
    uint64_t q = (n * d + 0x8000) >> 16;
    // Rounding can lift a quotient just below 2 to 0x20000, one more than the result may hold.
    return q > 0x1FFFF ? 0x1FFFF : (uint32_t)q;
}

// Decodes the sf and lm bits, picks the stages by the low six bits of the instruction, then
// finishes FLAG and the colour mirrors. An unlisted number runs no stage but still clears FLAG and
// refreshes the mirrors.
void gte_model_execute(GteModelRegs &r, uint32_t ins)
{
    Model m{r, 0, false, false};
    m.sf = (ins >> 19) & 1;
    m.lm = (ins >> 10) & 1;
    switch (ins & 0x3F) {
    case 0x01: m.rtp(0, true); break;
    case 0x30: m.rtp(0, false); m.rtp(1, false); m.rtp(2, true); break;
    case 0x06: {
        int64_t x0 = m.s16lo(r.d[12]), y0 = m.s16hi(r.d[12]);
        int64_t x1 = m.s16lo(r.d[13]), y1 = m.s16hi(r.d[13]);
        int64_t x2 = m.s16lo(r.d[14]), y2 = m.s16hi(r.d[14]);
        // Cross product of the three screen points; its sign tells their winding. (0,0), (4,0),
        // (0,5) gives 4 * 5 = 20.
        m.put_mac0(x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1);
        break;
    }
    case 0x2D: case 0x2E: {
        bool four = (ins & 0x3F) == 0x2E;
        int64_t sum = 0;
        // The three-value form skips the oldest depth, word 16. Four depths of 100 with factor
        // 0x400 give 409600, and >> 12 an average of 100.
        for (int i = four ? 0 : 1; i < 4; i++)
            sum += r.d[16 + i] & 0xFFFF;
        int64_t v = m.s16lo(r.c[four ? 30 : 29]) * sum;
        m.put_mac0(v);
        int64_t otz = v >> 12;
        if (otz < 0 || otz > 0xFFFF) {
            m.flag |= 1u << 18;
            otz = otz < 0 ? 0 : 0xFFFF;
        }
        r.d[7] = (uint32_t)otz;
        break;
    }
    case 0x12:
        m.matrix_vector((ins >> 17) & 3, (ins >> 15) & 3, (ins >> 13) & 3);
        break;
    case 0x0C: {
        // The matrix diagonal serves as the first vector of the cross product with IR.
        int64_t d1 = m.mat(0, 0, 0), d2 = m.mat(0, 1, 1), d3 = m.mat(0, 2, 2);
        int64_t a[3] = {m.ir(3) * d2 - m.ir(2) * d3, m.ir(1) * d3 - m.ir(3) * d1, m.ir(2) * d1 - m.ir(1) * d2};
        for (int k = 1; k <= 3; k++) {
            m.mac_overflow(k, a[k - 1]);
            m.put_mac(k, a[k - 1] >> m.sh());
        }
        m.ir_from_mac();
        break;
    }
    case 0x28:
        for (int k = 1; k <= 3; k++)
            m.put_mac(k, (m.ir(k) * m.ir(k)) >> m.sh());
        m.ir_from_mac();
        break;
    case 0x3D: case 0x3E: {
        bool base = (ins & 0x3F) == 0x3E;
        for (int k = 1; k <= 3; k++) {
            // MAC is scaled up when sf is set so that the shift below restores it: MAC 0x10, IR
            // 0x200 and IR0 0x800 give 0x110000 >> 12 = 0x110.
            int64_t v = m.ir(k) * m.ir(0) + (base ? m.mac(k) * (m.sf ? 4096 : 1) : 0);
            m.mac_overflow(k, v);
            m.put_mac(k, v >> m.sh());
        }
        m.ir_from_mac();
        m.color_fifo();
        break;
    }
    case 0x1E: case 0x20: {
        int count = (ins & 0x3F) == 0x20 ? 3 : 1;
        for (int n = 0; n < count; n++) {
            // Each stage overwrites IR for the next, so the order is fixed; every vertex pushes
            // one colour.
            m.light_matrix_times_vector(n);
            m.background_plus_color_matrix();
            m.color_fifo();
        }
        break;
    }
    case 0x1B: case 0x3F: {
        int count = (ins & 0x3F) == 0x3F ? 3 : 1;
        for (int n = 0; n < count; n++) {
            m.light_matrix_times_vector(n);
            m.background_plus_color_matrix();
            m.color_multiply_and_push();
        }
        break;
    }
    case 0x13: case 0x16: {
        int count = (ins & 0x3F) == 0x16 ? 3 : 1;
        for (int n = 0; n < count; n++) {
            m.light_matrix_times_vector(n);
            m.background_plus_color_matrix();
            m.far_interpolate_ir();
            m.color_multiply_and_push();
        }
        break;
    }
    case 0x1C:
        m.background_plus_color_matrix();
        m.color_multiply_and_push();
        break;
    case 0x14:
        m.background_plus_color_matrix();
        m.far_interpolate_ir();
        m.color_multiply_and_push();
        break;
    case 0x10: case 0x2A: {
        int count = (ins & 0x3F) == 0x2A ? 3 : 1;
        for (int n = 0; n < count; n++) {
            // The triple form rereads word 20 on every pass; color_fifo has moved the next old
            // colour there, so three passes replace all three entries.
            uint32_t src = count == 3 ? r.d[20] : r.d[6];
            // A shift of 16 makes the colour survive unchanged when IR0 = 0 and sf = 1: 0x80
            // becomes 0x800000, MAC 0x800, and 0x80 again in the FIFO.
            int64_t c[3] = {(int64_t)(src & 0xFF) << 16, (int64_t)((src >> 8) & 0xFF) << 16,
                            (int64_t)((src >> 16) & 0xFF) << 16};
            m.far_interpolate(c);
            m.color_fifo();
        }
        break;
    }
    case 0x11:
        m.far_interpolate_ir();
        m.color_fifo();
        break;
    case 0x29: {
        int64_t c[3];
        for (int k = 1; k <= 3; k++)
            c[k - 1] = (m.rgbc(k - 1) * m.ir(k)) << 4;
        m.far_interpolate(c);
        m.color_fifo();
        break;
    }
    default:
        break;
    }
    // The mask covers bits 30..23 and 18..13, so saturation of IR3 (22), the colours (21..19) or
    // IR0 (12) alone leaves bit 31 clear.
    if (m.flag & 0x7F87E000u)
        m.flag |= 0x80000000u;
    r.c[31] = m.flag;
    /* Mirrors the register file keeps. */
    auto five = [](int64_t v) -> uint32_t { return v <= 0 ? 0 : (v >> 7) > 31 ? 31 : (uint32_t)(v >> 7); };
    // Built from the final IR values, so it must follow the command. IR = (0x480, -1, 0x7FFF)
    // gives fields 9, 0 and 31, the word 0x7C09.
    r.d[28] = five(m.ir(1)) | (five(m.ir(2)) << 5) | (five(m.ir(3)) << 10);
    r.d[29] = r.d[28];
}

/* Geometry transformation engine (COP2). The registers live in CPUState as
 * 32 data and 32 control words in canonical form (the value a read
 * returns); generated code and the interpreter call the register moves and
 * gte_execute, which unpacks the words, runs one command and packs them back.
 *
 * Sections:
 *   [registers]   canonical form, reads and writes
 *   [pack]        CPUState words <-> GTEState
 *   [arithmetic]  flags, saturation, division, colour FIFO
 *   [commands]    the 22 commands and their shared stages
 *   [execute]     command dispatch, replay mode, precise NCLIP record
 */
#include "gte.h"

#include "psx-runtime/core/guest_time.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace Tarvel::GTE {

// Non-zero between gte_replay_side_effects_begin and gte_replay_side_effects_end. While it is set,
// register writes, RTPS and NCLIP still compute their results but leave the pgxp calls, the
// geometry correction record and s_nclip alone, and gte_execute does not report projected
// vertices.
uint8_t s_gte_replay_sandbox = 0;

namespace {

/* Precise NCLIP record: the last command's precise sign beside its native
 * MAC0, and the counters. */
struct NclipPrecise {
    // Set when an NCLIP outside replay found precise coordinates for all three vertices. It is
    // cleared at the start of each such NCLIP, so sign never belongs to an older triangle.
    bool valid;
    int32_t sign;
    // Kept so that gte_nclip_precise_bltz can recognise the value under test as the result of this
    // NCLIP.
    uint32_t native_mac0;
    uint32_t hits;
    uint32_t fallbacks;
    uint32_t disagreements;
};
NclipPrecise s_nclip = {};

constexpr uint32_t FLAG_ERROR_SUMMARY = 1u << 31;
// Bits 22..19 and 12 are left out, so saturation of IR3, the colour FIFO or IR0 raises its own
// flag without setting the summary bit.
constexpr uint32_t FLAG_ERROR_SOURCES = 0x7F87E000u; /* bits 30..23, 18..13 */
constexpr uint32_t FLAG_WRITABLE = 0x7FFFF000u;

constexpr uint32_t FLAG_SZ3_OTZ = 1u << 18;
constexpr uint32_t FLAG_DIVIDE = 1u << 17;
constexpr uint32_t FLAG_MAC0_POS = 1u << 16;
constexpr uint32_t FLAG_MAC0_NEG = 1u << 15;
constexpr uint32_t FLAG_SX2 = 1u << 14;
constexpr uint32_t FLAG_SY2 = 1u << 13;
constexpr uint32_t FLAG_IR0 = 1u << 12;

uint32_t sign_extend16(uint32_t value) { return (uint32_t)(int32_t)(int16_t)(value & 0xFFFF); }
uint32_t zero_extend16(uint32_t value) { return value & 0xFFFF; }

} // namespace

// ---------------------------------------------------------------------------
// [registers]
// ---------------------------------------------------------------------------

uint32_t gte_leading_count(uint32_t value)
{
    // Counts the leading bits equal to the sign bit. Inverting a negative value turns its leading
    // ones into zeros: 0xFFFF0000 becomes 0x0000FFFF and gives 16.
    if (value & 0x80000000u)
        value = ~value;
    // __builtin_clz is undefined for 0, so this case is handled apart. It covers both 0 and
    // 0xFFFFFFFF, which the inversion above has turned into 0.
    return value == 0 ? 32u : (uint32_t)__builtin_clz(value);
}

uint32_t gte_derived_color(int16_t ir1, int16_t ir2, int16_t ir3)
{
    // Bits 7..11 of an IR value make the 5-bit component. Negative values become 0 and larger ones
    // stick at 31: 0x0F80 gives 31, and 0x1000 gives 32, which is cut to 31.
    auto five = [](int16_t ir) -> uint32_t {
        if (ir <= 0)
            return 0;
        uint32_t v = (uint32_t)ir >> 7;
        return v > 31 ? 31 : v;
    };
    return five(ir1) | (five(ir2) << 5) | (five(ir3) << 10);
}

namespace {

/* The register rules on a bare pair of word arrays, shared by the CPUState
 * and GTEState forms. */
struct Words {
    // Borrowed pointers to 32 words each. The functions below write through them, so both arrays
    // must outlive the call.
    uint32_t *data;
    uint32_t *ctrl;
};

// Registers 28 and 29 are derived from IR1..IR3, so whatever changes words 9..11 has to call this
// for the stored copies to stay in step.
void update_color_words(uint32_t *data)
{
    uint32_t c = gte_derived_color((int16_t)data[9], (int16_t)data[10], (int16_t)data[11]);
    data[28] = c;
    data[29] = c;
}

/* Written out register by register: this runs on every register write and
 * after every command, and loops over index lists cost several times more. */
void canonicalize_ctrl_words(uint32_t *c)
{
    c[4] = zero_extend16(c[4]);
    c[12] = zero_extend16(c[12]);
    c[20] = zero_extend16(c[20]);
    c[26] = zero_extend16(c[26]);
    c[27] = sign_extend16(c[27]);
    c[29] = sign_extend16(c[29]);
    c[30] = sign_extend16(c[30]);
}

void canonicalize_words(Words w)
{
    // Applying this twice changes nothing more, so it may run before any write. Words 15, 23, 28,
    // 29 and 31 are rebuilt from their sources or a constant, and whatever was stored in them is
    // lost.
    uint32_t *d = w.data;
    d[1] = zero_extend16(d[1]);
    d[3] = zero_extend16(d[3]);
    d[5] = zero_extend16(d[5]);
    d[7] = zero_extend16(d[7]);
    d[16] = zero_extend16(d[16]);
    d[17] = zero_extend16(d[17]);
    d[18] = zero_extend16(d[18]);
    d[19] = zero_extend16(d[19]);
    d[8] = sign_extend16(d[8]);
    d[9] = sign_extend16(d[9]);
    d[10] = sign_extend16(d[10]);
    d[11] = sign_extend16(d[11]);
    d[15] = d[14];
    d[23] = 0;
    update_color_words(d);
    d[31] = gte_leading_count(d[30]);
    canonicalize_ctrl_words(w.ctrl);
}

// Applies the canonical form on the way out instead of trusting the stored word, so a read is
// right even if the array was filled directly. The rules must match canonicalize_words; an index
// above 31 reads as 0.
uint32_t read_data_words(const uint32_t *d, uint32_t n)
{
    switch (n) {
    case 1: case 3: case 5: case 7: case 16: case 17: case 18: case 19:
        return zero_extend16(d[n]);
    case 8: case 9: case 10: case 11:
        return sign_extend16(d[n]);
    case 15:
        return d[14];
    case 23:
        return 0;
    case 28: case 29:
        return gte_derived_color((int16_t)d[9], (int16_t)d[10], (int16_t)d[11]);
    case 31:
        return gte_leading_count(d[30]);
    default:
        return n < 32 ? d[n] : 0;
    }
}

uint32_t read_ctrl_words(const uint32_t *c, uint32_t n)
{
    switch (n) {
    case 4: case 12: case 20: case 26:
        return zero_extend16(c[n]);
    case 27: case 29: case 30:
        return sign_extend16(c[n]);
    default:
        return n < 32 ? c[n] : 0;
    }
}

// Tells the precision tracker that a screen or depth-independent path replaced a coordinate word
// with this value. Replay must not reach it, since the tracker's state belongs to the run being
// replayed.
void notify_written(uint32_t reg, uint32_t value)
{
    if (!s_gte_replay_sandbox)
        pgxp_gte_reg_written(reg, value);
}

void write_data_words(Words w, uint32_t n, uint32_t value)
{
    // Out-of-range numbers leave before the canonicalisation, so such a write changes no word at
    // all.
    if (n > 31)
        return;
    canonicalize_words(w);
    uint32_t *d = w.data;
    switch (n) {
    case 1: case 3: case 5: case 7: case 16: case 17: case 18: case 19:
        d[n] = zero_extend16(value);
        break;
    case 8:
        // IR0 takes no part in the derived colour, so unlike IR1..IR3 it needs no refresh of words
        // 28 and 29.
        d[n] = sign_extend16(value);
        break;
    case 9: case 10: case 11:
        d[n] = sign_extend16(value);
        update_color_words(d);
        break;
    case 12: case 13:
        d[n] = value;
        notify_written(n, value);
        break;
    case 14:
        // Register 15 mirrors the newest screen entry. Both words change together, without moving
        // the FIFO as a write to 15 does.
        d[14] = value;
        d[15] = value;
        notify_written(14, value);
        notify_written(15, value);
        break;
    case 15: /* SXYP: push the screen FIFO */
        // The order matters: the oldest entry is overwritten first, so each value is copied before
        // its own slot is replaced.
        d[12] = d[13];
        d[13] = d[14];
        d[14] = value;
        d[15] = value;
        notify_written(14, value);
        notify_written(15, value);
        break;
    case 23:
        d[23] = 0;
        break;
    case 28: /* IRGB: expand 5:5:5 into IR1..IR3 */
        // Each 5-bit field lands in bits 7..11, the inverse of gte_derived_color. For 0x0421 all
        // three IR registers become 0x80, and deriving the colour from them gives 0x0421 again,
        // which is why words 28 and 29 can take the value directly.
        d[9] = (value & 0x1F) << 7;
        d[10] = (value << 2) & 0xF80;
        d[11] = (value >> 3) & 0xF80;
        d[28] = value & 0x7FFF;
        d[29] = value & 0x7FFF;
        break;
    case 29: /* ORGB is read-only: only refreshed */
        update_color_words(d);
        break;
    case 30:
        d[30] = value;
        d[31] = gte_leading_count(value);
        break;
    case 31:
        // The written value is ignored: the count follows register 30 alone.
        d[31] = gte_leading_count(d[30]);
        break;
    default:
        d[n] = value;
        break;
    }
}

// Shares the data side's pattern: out-of-range numbers are ignored, the whole register file is
// made canonical, then the one word is stored in its own form.
void write_ctrl_words(Words w, uint32_t n, uint32_t value)
{
    if (n > 31)
        return;
    canonicalize_words(w);
    uint32_t *c = w.ctrl;
    switch (n) {
    case 4: case 12: case 20: case 26:
        c[n] = zero_extend16(value);
        break;
    case 27: case 29: case 30:
        c[n] = sign_extend16(value);
        break;
    case 31:
        c[n] = value & FLAG_WRITABLE;
        break;
    default:
        c[n] = value;
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// [pack]
// ---------------------------------------------------------------------------

namespace {

/* The host is little-endian, as the guest: a word holds the pair of 16-bit
 * elements it packs in the order the register file stores them, and its
 * bytes are a colour's R, G, B and code. The copies below rely on it. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "GTE word copies assume a little-endian host");
// The copies take four bytes from a GteVector to get x and y and treat a screen pair or a colour
// as one whole word. Padding or a different element size would break them without any compile
// error elsewhere.
static_assert(sizeof(GteVector) == 6 && sizeof(GteScreenXY) == 4 && sizeof(GteColor) == 4, "GTE layouts");

// Reads the words without requiring canonical form, because 16-bit fields are cut from the low
// half. The derived words 15, 28, 29 and 31 are not read; their state is rebuilt from the source
// registers.
void unpack_words(const uint32_t *d, const uint32_t *c, GTEState &s)
{
    auto lo = [](uint32_t w) { return (int16_t)(w & 0xFFFF); };
    for (int i = 0; i < 3; i++) {
        std::memcpy(&s.v[i], &d[2 * i], 4); /* x, y */
        s.v[i].z = lo(d[2 * i + 1]);
    }
    std::memcpy(s.sxy, &d[12], 3 * sizeof s.sxy[0]);
    // The fourth entry mirrors the newest one, as register 15 mirrors register 14.
    s.sxy[3] = s.sxy[2];
    for (int i = 0; i < 4; i++)
        s.sz[i] = (uint16_t)d[16 + i];
    std::memcpy(&s.rgbc, &d[6], 4);
    std::memcpy(s.rgb, &d[20], sizeof s.rgb);
    /* Matrices: five words each, two elements a word, the ninth alone. */
    auto matrix = [&](int16_t *m, int base) {
        // Four words fill the first eight elements row by row; the ninth sits alone in the low
        // half of the fifth word. The three matrices start at words 0, 8 and 16, and the vector
        // after each takes words 5..7, 13..15 and 21..23.
        std::memcpy(m, &c[base], 8 * sizeof m[0]);
        m[8] = lo(c[base + 4]);
    };
    matrix(s.rt, 0);
    matrix(s.l, 8);
    matrix(s.lr, 16);
    std::memcpy(s.tr, &c[5], sizeof s.tr);
    std::memcpy(s.bk, &c[13], sizeof s.bk);
    std::memcpy(s.fc, &c[21], sizeof s.fc);
    s.ofx = (int32_t)c[24];
    s.ofy = (int32_t)c[25];
    s.h = (uint16_t)c[26];
    s.dqa = lo(c[27]);
    s.dqb = (int32_t)c[28];
    s.zsf3 = lo(c[29]);
    s.zsf4 = lo(c[30]);
    for (int i = 0; i < 4; i++)
        s.ir[i] = lo(d[8 + i]);
    std::memcpy(s.mac, &d[24], sizeof s.mac);
    s.otz = (uint16_t)d[7];
    s.lzcs = (int32_t)d[30];
    s.lzcr = gte_leading_count(d[30]);
    s.flag = c[31] & FLAG_WRITABLE;
}

// Going through uint16_t keeps a negative low half from spreading its sign into the high half: lo
// = -1 and hi = 1 give 0x0001FFFF.
uint32_t pack_pair(int16_t lo, int16_t hi) { return (uint32_t)(uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }

// The inverse of unpack_words for the data side. It writes all 32 words in canonical form, so no
// canonicalisation is needed afterwards; gte_execute relies on that.
void pack_data_words(uint32_t *d, const GTEState &s)
{
    for (int i = 0; i < 3; i++) {
        std::memcpy(&d[2 * i], &s.v[i], 4); /* x, y */
        d[2 * i + 1] = (uint16_t)s.v[i].z;
    }
    std::memcpy(&d[6], &s.rgbc, 4);
    d[7] = s.otz;
    for (int i = 0; i < 4; i++)
        d[8 + i] = (uint32_t)(int32_t)s.ir[i];
    std::memcpy(&d[12], s.sxy, 3 * sizeof s.sxy[0]);
    d[15] = d[14];
    for (int i = 0; i < 4; i++)
        d[16 + i] = s.sz[i];
    std::memcpy(&d[20], s.rgb, sizeof s.rgb);
    d[23] = 0;
    std::memcpy(&d[24], s.mac, sizeof s.mac);
    // Computed from the state's IR values, so a command that changed IR1..IR3 needs no step of its
    // own to refresh the two colour registers.
    uint32_t derived = gte_derived_color(s.ir[1], s.ir[2], s.ir[3]);
    d[28] = derived;
    d[29] = derived;
    d[30] = (uint32_t)s.lzcs;
    d[31] = gte_leading_count((uint32_t)s.lzcs);
}

void pack_ctrl_words(uint32_t *c, const GTEState &s)
{
    auto matrix = [&](const int16_t *m, int base) {
        for (int k = 0; k < 4; k++)
            c[base + k] = pack_pair(m[2 * k], m[2 * k + 1]);
        c[base + 4] = (uint16_t)m[8];
    };
    matrix(s.rt, 0);
    matrix(s.l, 8);
    matrix(s.lr, 16);
    for (int i = 0; i < 3; i++) {
        c[5 + i] = (uint32_t)s.tr[i];
        c[13 + i] = (uint32_t)s.bk[i];
        c[21 + i] = (uint32_t)s.fc[i];
    }
    c[24] = (uint32_t)s.ofx;
    c[25] = (uint32_t)s.ofy;
    c[26] = s.h;
    c[27] = (uint32_t)(int32_t)s.dqa;
    c[28] = (uint32_t)s.dqb;
    c[29] = (uint32_t)(int32_t)s.zsf3;
    c[30] = (uint32_t)(int32_t)s.zsf4;
    c[31] = s.flag;
}

void pack_words(uint32_t *d, uint32_t *c, const GTEState &s)
{
    pack_data_words(d, s);
    pack_ctrl_words(c, s);
}

} // namespace

void gte_unpack(const CPUState *ctx, GTEState &state)
{
    unpack_words(ctx->gte_data, ctx->gte_ctrl, state);
}

void gte_pack(CPUState *ctx, const GTEState &state)
{
    pack_words(ctx->gte_data, ctx->gte_ctrl, state);
}

uint32_t gte_mfc2(GTEState &s, uint32_t reg)
{
    // Goes through the word form so that the register rules exist once, in read_data_words. It
    // packs the whole state for a single register, and the state itself is not changed.
    uint32_t d[32], c[32];
    pack_words(d, c, s);
    return read_data_words(d, reg);
}

void gte_mtc2(GTEState &s, uint32_t reg, uint32_t value)
{
    uint32_t d[32], c[32];
    pack_words(d, c, s);
    write_data_words(Words{d, c}, reg, value);
    // Saved because unpack_words masks FLAG with FLAG_WRITABLE and would drop bit 31.
    uint32_t flag = s.flag;
    unpack_words(d, c, s);
    s.flag = flag; /* a data move leaves FLAG (bit 31 included) alone */
}

uint32_t gte_cfc2(GTEState &s, uint32_t reg)
{
    uint32_t d[32], c[32];
    pack_words(d, c, s);
    return read_ctrl_words(c, reg);
}

void gte_ctc2(GTEState &s, uint32_t reg, uint32_t value)
{
    uint32_t d[32], c[32];
    pack_words(d, c, s);
    // Writing any other control register must not disturb FLAG, and the unpack below would drop
    // its bit 31. For register 31 the value that went through write_ctrl_words is kept instead.
    uint32_t flag = s.flag;
    write_ctrl_words(Words{d, c}, reg, value);
    unpack_words(d, c, s);
    if (reg != 31)
        s.flag = flag;
}

// ---------------------------------------------------------------------------
// [arithmetic]
// ---------------------------------------------------------------------------

namespace {

/* Reciprocal seeds of the division: 257 entries, built on first use. */
uint8_t s_unr_table[257];
// gte_divide tests this before its lookup, and build_unr_table sets it after the last entry is
// stored.
bool s_unr_table_built = false;

void build_unr_table()
{
    for (int i = 0; i < 257; i++) {
        // A rounded reciprocal, stored without the 0x101 that gte_divide adds back so that it fits
        // a byte. For i = 0: 0x40000 / 0x100 = 1024, (1024 + 1) / 2 = 512, minus 257 gives 255.
        // For i = 256 the result is -1, which the clamp below turns into 0.
        int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
        s_unr_table[i] = (uint8_t)(v < 0 ? 0 : v);
    }
    s_unr_table_built = true;
}

bool sf_of(uint32_t instruction) { return (instruction >> 19) & 1; }
bool lm_of(uint32_t instruction) { return (instruction >> 10) & 1; }
// With sf set, results are shifted down by 12 to drop the fraction of 4.12 fixed-point factors;
// otherwise they stay at full scale.
int shift_of(uint32_t instruction) { return sf_of(instruction) ? 12 : 0; }

constexpr int64_t MAC_MAX = (int64_t(1) << 43) - 1;
constexpr int64_t MAC_MIN = -(int64_t(1) << 43);

/* 44-bit overflow check of MAC1..3 (i = 1..3): bits 30..28 positive,
 * 27..25 negative. */
int64_t check_mac(GTEState &s, int i, int64_t value)
{
    // This only records the overflow. The value is returned as it came, neither clamped nor
    // wrapped to 44 bits.
    if (value > MAC_MAX)
        s.flag |= 1u << (31 - i);
    else if (value < MAC_MIN)
        s.flag |= 1u << (28 - i);
    return value;
}

/* MAC_i = value >> shift, with the overflow check on the unshifted value. */
void set_mac(GTEState &s, int i, int64_t value, int shift)
{
    // The check must see the 64-bit value, because the cast below keeps just the low 32 bits of
    // the shifted result.
    check_mac(s, i, value);
    s.mac[i] = (int32_t)(value >> shift);
}

/* MAC_i without the overflow flags (light stages). */
void set_mac_unflagged(GTEState &s, int i, int64_t value, int shift)
{
    s.mac[i] = (int32_t)(value >> shift);
}

int16_t saturate_ir(GTEState &s, int i, int64_t value, bool lm)
{
    // With lm set the lower limit is 0, so a value of -5 gives 0 and raises the flag; with lm
    // clear it passes unchanged. The flag is bit 24 for IR1, 23 for IR2 and 22 for IR3.
    int64_t low = lm ? 0 : -0x8000;
    if (value < low) {
        s.flag |= 1u << (25 - i);
        return (int16_t)low;
    }
    if (value > 0x7FFF) {
        s.flag |= 1u << (25 - i);
        return 0x7FFF;
    }
    return (int16_t)value;
}

void set_ir_from_mac(GTEState &s, bool lm)
{
    for (int i = 1; i <= 3; i++)
        s.ir[i] = saturate_ir(s, i, s.mac[i], lm);
}

int32_t check_mac0(GTEState &s, int64_t value)
{
    // The flags refer to the 32-bit range, and the return value is the low 32 bits. Callers that
    // derive IR0, OTZ or screen positions go on with their own 64-bit value, not with this
    // truncated one.
    if (value > INT32_MAX)
        s.flag |= FLAG_MAC0_POS;
    else if (value < INT32_MIN)
        s.flag |= FLAG_MAC0_NEG;
    return (int32_t)value;
}

/* Colour FIFO push of MAC >> 4 per component, code byte from RGBC. */
void push_color(GTEState &s)
{
    uint8_t out[3];
    for (int i = 1; i <= 3; i++) {
        // The shift keeps the sign, so negative values reach the lower clamp. A MAC of 0x1230
        // gives 0x123 = 291, stored as 255 with the flag raised: bit 21 for red, 20 for green, 19
        // for blue.
        int32_t v = s.mac[i] >> 4;
        if (v < 0) {
            v = 0;
            s.flag |= 1u << (22 - i);
        } else if (v > 255) {
            v = 255;
            s.flag |= 1u << (22 - i);
        }
        out[i - 1] = (uint8_t)v;
    }
    // Entry 0 is the oldest and drops out. DPCT depends on this order, as it reads entry 0 while
    // pushing at entry 2.
    s.rgb[0] = s.rgb[1];
    s.rgb[1] = s.rgb[2];
    s.rgb[2] = GteColor{out[0], out[1], out[2], s.rgbc.code};
}

void finish_flag(GTEState &s)
{
    // Must run after the last stage that can raise a flag, since the summary bit is computed from
    // what has been collected by then.
    if (s.flag & FLAG_ERROR_SOURCES)
        s.flag |= FLAG_ERROR_SUMMARY;
}

int64_t row_times(const int16_t *m, int row, int64_t x, int64_t y, int64_t z)
{
    // The coordinates are 64-bit, so each product and the sum are formed without 32-bit overflow.
    return m[3 * row] * x + m[3 * row + 1] * y + m[3 * row + 2] * z;
}

uint8_t color_component(const GteColor &c, int i)
{
    return i == 1 ? c.r : i == 2 ? c.g : c.b;
}

/* The far-colour interpolation on base_i (unshifted MAC values):
 * t = (FC << 12) - base, >> sf, saturated to s16 as with lm = 0; then
 * MAC = (base + t * IR0) >> sf and IR = MAC saturated per lm. */
void interpolate_far(GTEState &s, const int64_t base[3], uint32_t instruction)
{
    // IR0 is the blend weight, with 0x1000 as one. With sf set, FC = 0x100, base = 0x80 << 12 and
    // IR0 = 0x800, the difference is 0x80, and (0x80000 + 0x80 * 0x800) >> 12 = 0xC0, halfway
    // between 0x80 and 0x100.
    int shift = shift_of(instruction);
    int16_t t[3];
    for (int i = 1; i <= 3; i++) {
        int64_t diff = check_mac(s, i, ((int64_t)s.fc[i - 1] << 12) - base[i - 1]);
        t[i - 1] = saturate_ir(s, i, diff >> shift, false);
    }
    for (int i = 1; i <= 3; i++)
        set_mac(s, i, base[i - 1] + (int64_t)t[i - 1] * s.ir[0], shift);
    set_ir_from_mac(s, lm_of(instruction));
}

/* Far-colour interpolation of the light intensities IR1..IR3 (MAC = IR << 12). */
void interpolate_light(GTEState &s, uint32_t instruction)
{
    // The intensities are copied out first because interpolate_far overwrites IR1..IR3 with its
    // results.
    int64_t base[3] = {(int64_t)s.ir[1] << 12, (int64_t)s.ir[2] << 12, (int64_t)s.ir[3] << 12};
    interpolate_far(s, base, instruction);
}

} // namespace

uint32_t gte_divide(uint32_t h, uint32_t sz3)
{
    // The caller must have ruled out zero depth and quotients of 2 or more; gte_rtps_internal does
    // so by comparing H with twice SZ3.
    assert(sz3 != 0 && sz3 <= 0xFFFF && h < 2 * sz3);
    if (!s_unr_table_built)
        build_unr_table();
    // Both operands are shifted by the same amount, which leaves the quotient unchanged and brings
    // the divisor to 0x8000..0xFFFF, the range the table covers.
    uint32_t z = (uint32_t)__builtin_clz(sz3) - 16; /* sz3 is 1..0xFFFF here */
    uint64_t n = (uint64_t)h << z;
    uint32_t d = sz3 << z;                           /* 0x8000..0xFFFF */
    // The index rounds to the nearest entry: d = 0x8000 gives 0 and d = 0xFFFF gives 256, the last
    // one.
    uint32_t u = s_unr_table[(d - 0x7FC0) >> 7] + 0x101u;
    // Two steps refine the seed into a reciprocal. For h = 1 and sz3 = 1, d = 0x8000 and u =
    // 0x200; this line gives 0x10000, the next 0x20000, and the final product 0x10000, which is
    // 1.0 with 16 fraction bits.
    d = (0x2000080u - d * u) >> 8;
    d = (0x0000080u + d * u) >> 8;
    uint64_t q = (n * d + 0x8000) >> 16;
    return q > 0x1FFFF ? 0x1FFFFu : (uint32_t)q;
}

// ---------------------------------------------------------------------------
// [commands]
// ---------------------------------------------------------------------------

void gte_rtps_internal(GTEState &s, const GteVector &v, bool last, uint32_t instruction)
{
    // One vertex of RTPS or RTPT: transform, push the depth, divide, project, push the screen
    // position. It adds to FLAG without clearing it or setting the summary bit, which is left to
    // the callers.
    const int shift = shift_of(instruction);
    const bool lm = lm_of(instruction);
    int64_t sum[3];
    for (int i = 0; i < 3; i++) {
        // The full sums are kept because the depth is always taken as sum >> 12, whatever sf says,
        // while MAC3 follows sf.
        sum[i] = ((int64_t)s.tr[i] << 12) + row_times(s.rt, i, v.x, v.y, v.z);
        set_mac(s, i + 1, sum[i], shift);
    }
    s.ir[1] = saturate_ir(s, 1, s.mac[1], lm);
    s.ir[2] = saturate_ir(s, 2, s.mac[2], lm);
    /* IR3's flag follows the depth (MAC3 >> 12) as if lm = 0; the value
     * itself is saturated per lm without a flag. */
    const int64_t depth = sum[2] >> 12;
    if (depth < -0x8000 || depth > 0x7FFF)
        s.flag |= 1u << 22;
    {
        // With sf and lm set and a depth of -5, IR3 becomes 0 although bit 22 stays clear, because
        // -5 is within the signed range tested above.
        int64_t low = lm ? 0 : -0x8000;
        int64_t m3 = s.mac[3];
        s.ir[3] = (int16_t)(m3 < low ? low : m3 > 0x7FFF ? 0x7FFF : m3);
    }

    // The depth FIFO moves before the new value is stored; AVSZ3 and AVSZ4 later read the entries
    // that collect here.
    s.sz[0] = s.sz[1];
    s.sz[1] = s.sz[2];
    s.sz[2] = s.sz[3];
    if (depth < 0) {
        s.sz[3] = 0;
        s.flag |= FLAG_SZ3_OTZ;
    } else if (depth > 0xFFFF) {
        s.sz[3] = 0xFFFF;
        s.flag |= FLAG_SZ3_OTZ;
    } else {
        s.sz[3] = (uint16_t)depth;
    }

    uint32_t quotient;
    // A depth of 0 fails this test for any H, so gte_divide never sees a zero divisor. With H =
    // 0x200 and SZ3 = 0x100 the quotient would be exactly 2, which already counts as overflow and
    // takes the largest value, 0x1FFFF.
    if (s.h < 2u * s.sz[3]) {
        quotient = gte_divide(s.h, s.sz[3]);
    } else {
        quotient = 0x1FFFF;
        s.flag |= FLAG_DIVIDE;
    }

    // The horizontal hook works on the product before the screen offset is added, so the offset
    // itself is not altered by it. The vertical axis has no such step.
    int64_t x = gte_ws_project_x((int64_t)s.ir[1] * quotient, s.sz[3]) + s.ofx;
    int64_t y = (int64_t)s.ir[2] * quotient + s.ofy;
    /* Both screen sums pass through MAC0 and raise its overflow flags; the
     * value MAC0 keeps is the depth cue of the last vertex. */
    check_mac0(s, x);
    check_mac0(s, y);
    auto screen = [&](int64_t value, uint32_t flag) -> int16_t {
        // The sums carry 16 fraction bits, which the shift removes before the limit of
        // -0x400..0x3FF is applied.
        int64_t c = value >> 16;
        if (c < -0x400) {
            s.flag |= flag;
            return -0x400;
        }
        if (c > 0x3FF) {
            s.flag |= flag;
            return 0x3FF;
        }
        return (int16_t)c;
    };
    GteScreenXY out{screen(x, FLAG_SX2), screen(y, FLAG_SY2)};
    s.sxy[0] = s.sxy[1];
    s.sxy[1] = s.sxy[2];
    s.sxy[2] = out;
    s.sxy[3] = out;

    if (!s_gte_replay_sandbox) {
        // Keeps the 16.16 position within int32_t, at -0x1000 up to just under 0x1000 whole
        // pixels. That is wider than the screen clamp, so the tracker still gets the fraction and
        // positions past the native limit.
        auto limit = [](int64_t value) -> int32_t {
            return (int32_t)(value < -0x10000000 ? -0x10000000 : value > 0x0FFFFFFF ? 0x0FFFFFFF : value);
        };
        uint32_t packed = (uint32_t)(uint16_t)out.x | ((uint32_t)(uint16_t)out.y << 16);
        pgxp_gte_push_sxy(limit(x), limit(y), s.sz[3], packed);
        gte_geometry_correction_record(out.x, out.y, x, y);
    }

    if (last) {
        // Depth cueing runs for the final vertex alone, so the first two passes of RTPT leave MAC0
        // and IR0 as they were. The product needs 64 bits: a 17-bit quotient times a signed 16-bit
        // factor.
        int64_t dq = (int64_t)quotient * s.dqa + s.dqb;
        s.mac[0] = check_mac0(s, dq);
        // Taken from the 64-bit sum, not from MAC0, so an overflowing sum still clamps to the
        // correct end of 0..0x1000.
        int64_t ir0 = dq >> 12;
        if (ir0 < 0) {
            ir0 = 0;
            s.flag |= FLAG_IR0;
        } else if (ir0 > 0x1000) {
            ir0 = 0x1000;
            s.flag |= FLAG_IR0;
        }
        s.ir[0] = (int16_t)ir0;
    }
}

void gte_rtps(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    gte_rtps_internal(s, s.v[0], true, instruction);
    finish_flag(s);
}

void gte_rtpt(GTEState &s, uint32_t instruction)
{
    // Cleared once for all three vertices, so FLAG collects the errors of the whole triangle.
    // Clearing it in the shared stage would keep those of the last vertex only.
    s.flag = 0;
    for (int i = 0; i < 3; i++)
        gte_rtps_internal(s, s.v[i], i == 2, instruction);
    finish_flag(s);
}

void gte_nclip(GTEState &s, uint32_t /*instruction*/)
{
    s.flag = 0;
    const GteScreenXY *p = s.sxy;
    // Twice the signed area of the triangle, so its sign tells the winding: (0,0), (1,0), (0,1)
    // gives 1, and swapping two vertices gives -1.
    int64_t cross = (int64_t)p[0].x * (p[1].y - p[2].y) + (int64_t)p[1].x * (p[2].y - p[0].y) +
                    (int64_t)p[2].x * (p[0].y - p[1].y);
    s.mac[0] = check_mac0(s, cross);

    if (s_gte_replay_sandbox) {
        finish_flag(s);
        return; /* the precise record belongs to the run being replayed */
    }
    // Cleared before the lookup, so that when precise coordinates are disabled or unknown,
    // gte_nclip_precise_bltz falls back to the ordinary sign test.
    s_nclip.valid = false;
    s_nclip.native_mac0 = (uint32_t)s.mac[0];
    if (s_speculative_depth == 0 && gpu_ws_precise_nclip_enabled()) {
        int32_t x[3], y[3];
        bool known = true;
        for (uint32_t i = 0; i < 3 && known; i++) {
            // The native coordinates in the layout that gte_rtps_internal passes to
            // pgxp_gte_push_sxy. The loop stops at the first vertex that is not known, and x and y
            // are used only if all three were found.
            uint32_t word = (uint32_t)(uint16_t)p[i].x | ((uint32_t)(uint16_t)p[i].y << 16);
            known = pgxp_get_gte_sxy_checked(i, word, 1, &x[i], &y[i]) != 0;
        }
        if (known) {
            /* 16.16 coordinates: the products need more than 64 bits. */
            __int128 precise = (__int128)x[0] * ((int64_t)y[1] - y[2]) + (__int128)x[1] * ((int64_t)y[2] - y[0]) +
                               (__int128)x[2] * ((int64_t)y[0] - y[1]);
            int32_t sign = precise < 0 ? -1 : precise > 0 ? 1 : 0;
            int32_t native = s.mac[0] < 0 ? -1 : s.mac[0] > 0 ? 1 : 0;
            s_nclip.valid = true;
            s_nclip.sign = sign;
            s_nclip.hits++;
            // Zero counts as a sign of its own, so a triangle whose native area is 0 but whose
            // precise area is not is also counted here.
            if (sign != native)
                s_nclip.disagreements++;
        } else {
            s_nclip.fallbacks++;
        }
    }
    finish_flag(s);
}

namespace {

void average_z(GTEState &s, int16_t factor, int64_t sum)
{
    // The factor has 12 fraction bits. With a factor of 0x155, about a twelfth, and three depths
    // of 0x100, the product is 341 * 768 = 261888, and shifting by 12 gives an OTZ of 63.
    int64_t value = (int64_t)factor * sum;
    s.mac[0] = check_mac0(s, value);
    int64_t otz = value >> 12;
    if (otz < 0) {
        otz = 0;
        s.flag |= FLAG_SZ3_OTZ;
    } else if (otz > 0xFFFF) {
        otz = 0xFFFF;
        s.flag |= FLAG_SZ3_OTZ;
    }
    s.otz = (uint16_t)otz;
}

} // namespace

void gte_avsz3(GTEState &s, uint32_t /*instruction*/)
{
    s.flag = 0;
    // Uses the three newest depths, which are those of the triangle after an RTPT; AVSZ4 adds the
    // oldest entry for a fourth vertex.
    average_z(s, s.zsf3, (int64_t)s.sz[1] + s.sz[2] + s.sz[3]);
    finish_flag(s);
}

void gte_avsz4(GTEState &s, uint32_t /*instruction*/)
{
    s.flag = 0;
    average_z(s, s.zsf4, (int64_t)s.sz[0] + s.sz[1] + s.sz[2] + s.sz[3]);
    finish_flag(s);
}

/* Light stages: always shifted by 12, no MAC overflow flags. */
void light_transform(GTEState &s, const GteVector &v, bool lm)
{
    // Turns a normal into three light intensities in IR1..IR3, which light_color then takes as its
    // input vector.
    for (int i = 1; i <= 3; i++)
        set_mac_unflagged(s, i, row_times(s.l, i - 1, v.x, v.y, v.z), 12);
    set_ir_from_mac(s, lm);
}

void light_color(GTEState &s, bool lm)
{
    // Each row reads all of IR1..IR3, so the new values stay in MAC until the loop is done;
    // updating IR inside it would feed results into later rows.
    for (int i = 1; i <= 3; i++)
        set_mac_unflagged(s, i, ((int64_t)s.bk[i - 1] << 12) + row_times(s.lr, i - 1, s.ir[1], s.ir[2], s.ir[3]), 12);
    set_ir_from_mac(s, lm);
}

/* Colour multiply, always the sf = 1 form, then the FIFO push. */
void color_output(GTEState &s, bool lm)
{
    // Shifting by 8 equals scaling the component by 16 and then shifting by 12. A component of
    // 0x80 with an IR of 0x1000, which is one, gives 0x800, and push_color's shift by 4 restores
    // 0x80.
    for (int i = 1; i <= 3; i++)
        s.mac[i] = (int32_t)(((int64_t)color_component(s.rgbc, i) * s.ir[i]) >> 8);
    set_ir_from_mac(s, lm);
    push_color(s);
}

/* MAC = IR << 12, far-colour interpolation, FIFO push. */
void depth_cue_from_ir(GTEState &s, uint32_t instruction)
{
    interpolate_light(s, instruction);
    push_color(s);
}

void gte_ncs_internal(GTEState &s, const GteVector &v, uint32_t instruction)
{
    bool lm = lm_of(instruction);
    light_transform(s, v, lm);
    light_color(s, lm);
    push_color(s);
}

void gte_nccs_internal(GTEState &s, const GteVector &v, uint32_t instruction)
{
    bool lm = lm_of(instruction);
    light_transform(s, v, lm);
    light_color(s, lm);
    color_output(s, lm);
}

void gte_ncds_internal(GTEState &s, const GteVector &v, uint32_t instruction)
{
    bool lm = lm_of(instruction);
    light_transform(s, v, lm);
    light_color(s, lm);
    interpolate_light(s, instruction);
    color_output(s, lm);
}

// FLAG is cleared before the loop and summed up after it, so it covers all three vertices. Each
// stage pushes one colour, so the three passes replace the whole colour FIFO.
#define GTE_TRIPLE(name, stage)                                   \
    void name(GTEState &s, uint32_t instruction)                  \
    {                                                             \
        s.flag = 0;                                               \
        for (int i = 0; i < 3; i++)                               \
            stage(s, s.v[i], instruction);                        \
        finish_flag(s);                                           \
    }
#define GTE_SINGLE(name, stage)                                   \
    void name(GTEState &s, uint32_t instruction)                  \
    {                                                             \
        s.flag = 0;                                               \
        stage(s, s.v[0], instruction);                            \
        finish_flag(s);                                           \
    }

GTE_SINGLE(gte_ncs, gte_ncs_internal)
GTE_TRIPLE(gte_nct, gte_ncs_internal)
GTE_SINGLE(gte_nccs, gte_nccs_internal)
GTE_TRIPLE(gte_ncct, gte_nccs_internal)
GTE_SINGLE(gte_ncds, gte_ncds_internal)
GTE_TRIPLE(gte_ncdt, gte_ncds_internal)

#undef GTE_SINGLE
#undef GTE_TRIPLE

void gte_cc(GTEState &s, uint32_t instruction)
{
    // Starts at the light colour stage: IR1..IR3 must already hold intensities, as no normal is
    // transformed here.
    s.flag = 0;
    bool lm = lm_of(instruction);
    light_color(s, lm);
    color_output(s, lm);
    finish_flag(s);
}

void gte_cdp(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    bool lm = lm_of(instruction);
    light_color(s, lm);
    interpolate_light(s, instruction);
    color_output(s, lm);
    finish_flag(s);
}

void gte_dpcs(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    // Scaled by 16 to match push_color's shift by 4, so with IR0 = 0 and sf set the colour comes
    // out unchanged. The largest value, 0xFF0, fits the signed 16-bit register.
    s.ir[1] = (int16_t)(s.rgbc.r << 4);
    s.ir[2] = (int16_t)(s.rgbc.g << 4);
    s.ir[3] = (int16_t)(s.rgbc.b << 4);
    depth_cue_from_ir(s, instruction);
    finish_flag(s);
}

void gte_dpct(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    for (int k = 0; k < 3; k++) {
        /* Each pass reads the bottom of the FIFO and pushes a new top. */
        s.ir[1] = (int16_t)(s.rgb[0].r << 4);
        s.ir[2] = (int16_t)(s.rgb[0].g << 4);
        s.ir[3] = (int16_t)(s.rgb[0].b << 4);
        depth_cue_from_ir(s, instruction);
    }
    finish_flag(s);
}

void gte_intpl(GTEState &s, uint32_t instruction)
{
    // The colour to blend is whatever IR1..IR3 hold on entry.
    s.flag = 0;
    depth_cue_from_ir(s, instruction);
    finish_flag(s);
}

void gte_dpcl(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    int64_t base[3];
    // The shift by 4 brings the product to the unshifted MAC scale: 0x80 times 0x1000 becomes
    // 0x800000, which is 0x800 after sf's shift and 0x80 in the FIFO. All three are computed
    // before interpolate_far overwrites IR1..IR3.
    for (int i = 1; i <= 3; i++)
        base[i - 1] = ((int64_t)color_component(s.rgbc, i) * s.ir[i]) << 4;
    interpolate_far(s, base, instruction);
    push_color(s);
    finish_flag(s);
}

void gte_mvmva(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    static const int16_t zero_matrix[9] = {};
    static const int32_t zero_vector[3] = {};
    // The instruction's two-bit fields index these arrays directly, so the order of their entries
    // is part of the command encoding.
    const int16_t *matrix[4] = {s.rt, s.l, s.lr, zero_matrix};
    const int32_t *translation[4] = {s.tr, s.bk, s.fc, zero_vector};
    const int16_t *m = matrix[(instruction >> 17) & 3];
    const int32_t *t = translation[(instruction >> 13) & 3];
    int64_t x, y, z;
    uint32_t vsel = (instruction >> 15) & 3;
    // Selector 3 takes the vector from IR1..IR3 instead of V0..V2. The copy into x, y and z keeps
    // the input apart from the IR results written at the end.
    if (vsel == 3) {
        x = s.ir[1];
        y = s.ir[2];
        z = s.ir[3];
    } else {
        x = s.v[vsel].x;
        y = s.v[vsel].y;
        z = s.v[vsel].z;
    }
    int shift = shift_of(instruction);
    for (int i = 1; i <= 3; i++)
        set_mac(s, i, ((int64_t)t[i - 1] << 12) + row_times(m, i - 1, x, y, z), shift);
    set_ir_from_mac(s, lm_of(instruction));
    finish_flag(s);
}

void gte_op(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    // The diagonal of the rotation matrix serves as a plain vector D, and the three lines below
    // form the cross product D x IR.
    int64_t d1 = s.rt[0], d2 = s.rt[4], d3 = s.rt[8];
    int64_t i1 = s.ir[1], i2 = s.ir[2], i3 = s.ir[3];
    int shift = shift_of(instruction);
    set_mac(s, 1, i3 * d2 - i2 * d3, shift);
    set_mac(s, 2, i1 * d3 - i3 * d1, shift);
    set_mac(s, 3, i2 * d1 - i1 * d2, shift);
    set_ir_from_mac(s, lm_of(instruction));
    finish_flag(s);
}

void gte_sqr(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    int shift = shift_of(instruction);
    // A square is at most 0x40000000, so the 44-bit flags cannot fire here, and lm makes no
    // difference as no result is negative. IR can still saturate: 0x200 squared with sf clear is
    // 0x40000, stored as 0x7FFF.
    for (int i = 1; i <= 3; i++)
        set_mac(s, i, (int64_t)s.ir[i] * s.ir[i], shift);
    set_ir_from_mac(s, lm_of(instruction));
    finish_flag(s);
}

void gte_gpf(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    int shift = shift_of(instruction);
    for (int i = 1; i <= 3; i++)
        set_mac(s, i, (int64_t)s.ir[i] * s.ir[0], shift);
    set_ir_from_mac(s, lm_of(instruction));
    push_color(s);
    finish_flag(s);
}

void gte_gpl(GTEState &s, uint32_t instruction)
{
    s.flag = 0;
    int shift = shift_of(instruction);
    // The old MAC is shifted up to the scale of the product before the addition. With sf set, MAC
    // = 0x100, IR = 0x80 and IR0 = 0x800, the sum 0x100000 + 0x40000 shifts down to 0x140.
    for (int i = 1; i <= 3; i++)
        set_mac(s, i, ((int64_t)s.mac[i] << shift) + (int64_t)s.ir[i] * s.ir[0], shift);
    set_ir_from_mac(s, lm_of(instruction));
    push_color(s);
    finish_flag(s);
}

// ---------------------------------------------------------------------------
// [execute]
// ---------------------------------------------------------------------------

namespace {

using CommandFn = void (*)(GTEState &, uint32_t);

/* Commands by number (instruction bits 0..5); null stops the program. */
struct CommandTable {
    // One slot for each value of the 6-bit command field, so the lookup needs no range check.
    // Slots not assigned in the constructor stay null, and gte_execute tests for that before
    // calling.
    CommandFn fn[64];
    constexpr CommandTable() : fn{}
    {
        fn[0x01] = gte_rtps;
        fn[0x06] = gte_nclip;
        fn[0x0C] = gte_op;
        fn[0x10] = gte_dpcs;
        fn[0x11] = gte_intpl;
        fn[0x12] = gte_mvmva;
        fn[0x13] = gte_ncds;
        fn[0x14] = gte_cdp;
        fn[0x16] = gte_ncdt;
        fn[0x1B] = gte_nccs;
        fn[0x1C] = gte_cc;
        fn[0x1E] = gte_ncs;
        fn[0x20] = gte_nct;
        fn[0x28] = gte_sqr;
        fn[0x29] = gte_dpcl;
        fn[0x2A] = gte_dpct;
        fn[0x2D] = gte_avsz3;
        fn[0x2E] = gte_avsz4;
        fn[0x30] = gte_rtpt;
        fn[0x3D] = gte_gpf;
        fn[0x3E] = gte_gpl;
        fn[0x3F] = gte_ncct;
    }
};
constexpr CommandTable COMMANDS;

[[noreturn]] void unsupported_command(uint32_t instruction)
{
    /* The reason must outlive the call: the halt keeps it. */
    static char reason[96];
    snprintf(reason, sizeof reason, "GTE: unsupported COP2 command 0x%02X (instruction word 0x%08X)",
             instruction & 0x3F, instruction);
    // Writing the file is best effort: if it cannot be opened, the halt below still happens with
    // the same reason.
    if (FILE *f = fopen("psx_crash.txt", "w")) {
        fprintf(f, "%s\n", reason);
        fclose(f);
    }
    psx_fatal_halt(reason);
}

} // namespace

void gte_init()
{
    // Ends any replay mode and zeroes the NCLIP counters. The registers belong to CPUState and are
    // not touched, and the division table is kept.
    s_gte_replay_sandbox = 0;
    s_nclip = NclipPrecise{};
}

} // namespace Tarvel::GTE

using namespace Tarvel::GTE;

uint32_t gte_read_data(CPUState *ctx, uint8_t reg)
{
    return read_data_words(ctx->gte_data, reg);
}

void gte_write_data(CPUState *ctx, uint8_t reg, uint32_t value)
{
    write_data_words(Words{ctx->gte_data, ctx->gte_ctrl}, reg, value);
}

uint32_t gte_read_ctrl(CPUState *ctx, uint8_t reg)
{
    return read_ctrl_words(ctx->gte_ctrl, reg);
}

void gte_write_ctrl(CPUState *ctx, uint8_t reg, uint32_t value)
{
    write_ctrl_words(Words{ctx->gte_data, ctx->gte_ctrl}, reg, value);
}

void gte_execute(CPUState *ctx, uint32_t instruction)
{
    const uint32_t command = instruction & 0x3F;
    CommandFn fn = COMMANDS.fn[command];
    // Tested before anything is unpacked or written, so the registers are still as the guest left
    // them when the program stops.
    if (!fn)
        unsupported_command(instruction);
    GTEState s;
    gte_unpack(ctx, s);
    // Reports how many vertices the command projects: one for RTPS, three for RTPT.
    if (!s_gte_replay_sandbox && (command == 0x01 || command == 0x30))
        psx_ws_note_gte_project(command == 0x01 ? 1 : 3);
    fn(s, instruction);
    /* Commands write no control register but FLAG, so packing the control
     * side would only give the words their canonical form: done in place. */
    pack_data_words(ctx->gte_data, s);
    canonicalize_ctrl_words(ctx->gte_ctrl);
    // Stored after the canonicalisation and without a mask, so the summary bit 31 set by
    // finish_flag reaches the guest.
    ctx->gte_ctrl[31] = s.flag;
    psx_gte_set(ctx, psx_gte_cmd_latency(instruction));
}

void gte_canonicalize_cpu_state(CPUState *ctx)
{
    canonicalize_words(Words{ctx->gte_data, ctx->gte_ctrl});
    gte_precision_timeline_invalidate();
}

int gte_replay_side_effects_begin(void)
{
    // The mode does not nest. A result of 1 means this call opened it and must be matched by
    // gte_replay_side_effects_end; after a 0 the caller must not end it, or it would close the
    // mode for the outer replay.
    if (s_gte_replay_sandbox)
        return 0;
    s_gte_replay_sandbox = 1;
    pgxp_suppress_begin();
    return 1;
}

void gte_replay_side_effects_end(void)
{
    // Without a matching begin this does nothing, which keeps the pgxp suppression calls paired.
    if (!s_gte_replay_sandbox)
        return;
    pgxp_suppress_end();
    s_gte_replay_sandbox = 0;
}

uint64_t gte_get_exec_count(void)
{
    return 0;
}

uint32_t gte_nclip_precise_bltz(uint32_t value)
{
    // Replaces the sign test of a branch on less than zero when the value equals the last NCLIP's
    // MAC0. If MAC0 was 0 but the precise sign is -1, the result is 1, where the plain sign bit
    // would give 0.
    if (s_nclip.valid && value == s_nclip.native_mac0)
        return s_nclip.sign < 0 ? 1u : 0u;
    return value >> 31;
}

void gte_nclip_precise_stats(uint32_t *hits, uint32_t *fallbacks, uint32_t *disagreements)
{
    // Any of the pointers may be null to skip that counter. The counts run from the last gte_init.
    if (hits)
        *hits = s_nclip.hits;
    if (fallbacks)
        *fallbacks = s_nclip.fallbacks;
    if (disagreements)
        *disagreements = s_nclip.disagreements;
}

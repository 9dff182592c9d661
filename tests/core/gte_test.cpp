/* GTE tests: register read/write rules, command vectors and the hand-over
 * points. Expected values are hand-computed from the GTE's published
 * formulas (shown next to each case) or come from the reference model in
 * gte_model.cpp, which is written from the same public description and shares
 * no code with the runtime. The end-to-end run of a guest program through
 * generated code needs the test BIOS and the code generator and is not here.
 *
 * The neighbours the GTE calls are fakes below that record their calls; the
 * unrecoverable stop is the core's own psx_fatal_halt. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "gte_model.h"
#include "psx-runtime/core/gte.h"

using namespace Tarvel::GTE;

// ---------------------------------------------------------------------------
// Fakes of the neighbours
// ---------------------------------------------------------------------------

namespace {

struct Calls {
    std::vector<std::pair<uint32_t, uint32_t>> reg_written;
    struct Push {
        int32_t x, y, z;
        uint32_t word;
    };
    std::vector<Push> pushes;
    std::vector<uint32_t> ws_notes;
    int invalidate_all = 0;
    int timeline_invalidate = 0;
    int suppress_begin = 0;
    int suppress_end = 0;
    int geometry_records = 0;
    /* precise NCLIP */
    int precise_nclip_on = 0;
    bool precise_known[3] = {true, true, true};
    int32_t precise_x[3] = {}, precise_y[3] = {};
    /* latency */
    std::vector<uint32_t> latency_queries;
    std::vector<std::pair<CPUState *, uint32_t>> gte_sets;
};
Calls g_calls;

} // namespace

namespace Tarvel::GTE {
int32_t s_speculative_depth = 0;
int64_t gte_ws_project_x(int64_t x, uint16_t) { return x; }
void gte_geometry_correction_record(int32_t, int32_t, int64_t, int64_t) { g_calls.geometry_records++; }
void gte_precision_timeline_invalidate()
{
    g_calls.timeline_invalidate++;
    pgxp_invalidate_all();
}
} // namespace Tarvel::GTE

void pgxp_gte_reg_written(uint32_t reg, uint32_t value) { g_calls.reg_written.push_back({reg, value}); }
void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t z, uint32_t word) { g_calls.pushes.push_back({x, y, z, word}); }
int pgxp_get_gte_sxy_checked(uint32_t i, uint32_t, int32_t, int32_t *x, int32_t *y)
{
    if (i > 2 || !g_calls.precise_known[i])
        return 0;
    *x = g_calls.precise_x[i];
    *y = g_calls.precise_y[i];
    return 1;
}
void pgxp_invalidate_all() { g_calls.invalidate_all++; }
void pgxp_suppress_begin() { g_calls.suppress_begin++; }
void pgxp_suppress_end() { g_calls.suppress_end++; }
void psx_ws_note_gte_project(uint32_t count) { g_calls.ws_notes.push_back(count); }
int gpu_ws_precise_nclip_enabled() { return g_calls.precise_nclip_on; }

extern "C" uint32_t psx_gte_cmd_latency(uint32_t command)
{
    g_calls.latency_queries.push_back(command);
    return 1000 + (command & 0x3F);
}
extern "C" void psx_gte_set(CPUState *ctx, uint32_t latency) { g_calls.gte_sets.push_back({ctx, latency}); }

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

namespace {

/* Instruction words as the SDK encodes them (sf bit 19, lm bit 10). */
constexpr uint32_t SF = 1u << 19;
constexpr uint32_t LM = 1u << 10;
constexpr uint32_t RTPS = 0x0180001, RTPT = 0x0280030, NCLIP = 0x1400006, AVSZ3 = 0x158002D, AVSZ4 = 0x168002E;
constexpr uint32_t NCS = 0x0C8041E, NCT = 0x0D80420, NCCS = 0x108041B, NCCT = 0x118043F, NCDS = 0x0E80413,
                   NCDT = 0x0F80416, CC = 0x138041C, CDP = 0x1280414, DCPL = 0x0680029, DPCS = 0x0780010,
                   DPCT = 0x0F8002A, INTPL = 0x0980011, GPF = 0x190003D, GPL = 0x1A0003E, SQR = 0x0A00428,
                   OP = 0x170000C, MVMVA = 0x0400012;

uint32_t pack16(int32_t lo, int32_t hi) { return (uint32_t)(uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }

class GteTest : public ::testing::Test {
protected:
    CPUState ctx{};
    void SetUp() override
    {
        gte_init();
        ctx = CPUState{};
        g_calls = Calls{};
        s_speculative_depth = 0;
    }
    uint32_t rd(uint8_t n) { return gte_read_data(&ctx, n); }
    uint32_t rc(uint8_t n) { return gte_read_ctrl(&ctx, n); }
    void wd(uint8_t n, uint32_t v) { gte_write_data(&ctx, n, v); }
    void wc(uint8_t n, uint32_t v) { gte_write_ctrl(&ctx, n, v); }
    /* Identity rotation, zero translation, screen centre (160, 120). */
    void simple_projection(uint32_t h)
    {
        wc(0, pack16(0x1000, 0));
        wc(1, pack16(0, 0));
        wc(2, pack16(0x1000, 0));
        wc(3, pack16(0, 0));
        wc(4, 0x1000);
        wc(24, 160u << 16);
        wc(25, 120u << 16);
        wc(26, h);
        wc(27, 0x80);
        wc(28, 0);
    }
    /* Identity light and light-colour matrices, V0 = (0x800, 0x400, 0x200)
     * and colour (R, G, B, code) = (0x80, 0x40, 0xFF, 0x30). */
    void identity_lights_on_v0()
    {
        wc(8, pack16(0x1000, 0));
        wc(10, pack16(0x1000, 0));
        wc(12, 0x1000);
        wc(16, pack16(0x1000, 0));
        wc(18, pack16(0x1000, 0));
        wc(20, 0x1000);
        wd(0, pack16(0x800, 0x400));
        wd(1, 0x200);
        wd(6, 0x30FF4080);
    }
};

// ---------------------------------------------------------------------------
// Register read/write rules
// ---------------------------------------------------------------------------

struct RegCase {
    const char *what;
    bool ctrl;
    uint8_t reg;
    uint32_t write;
    uint32_t read;
};

TEST_F(GteTest, RegisterWritesAndReadsFollowTheCanonicalForms)
{
    const RegCase cases[] = {
        {"VZ0 zero-extends", false, 1, 0xFFFF8000, 0x00008000},
        {"VZ2 zero-extends", false, 5, 0x12345678, 0x00005678},
        {"OTZ zero-extends", false, 7, 0xFFFFFFFF, 0x0000FFFF},
        {"SZ3 zero-extends", false, 19, 0xABCD9876, 0x00009876},
        {"IR0 sign-extends", false, 8, 0x00018000, 0xFFFF8000},
        {"IR1 sign-extends", false, 9, 0xFFFF8000, 0xFFFF8000},
        {"IR3 32-bit write keeps 16 bits", false, 11, 0x12008900, 0xFFFF8900},
        {"VXY0 full word", false, 0, 0x80017FFF, 0x80017FFF},
        {"RGBC full word", false, 6, 0xDEADBEEF, 0xDEADBEEF},
        {"RES1 reads 0", false, 23, 0x12345678, 0},
        {"MAC2 full word", false, 26, 0x80000000, 0x80000000},
        {"RT33 zero-extends", true, 4, 0xFFFF8000, 0x00008000},
        {"L33 zero-extends", true, 12, 0x0001FFFF, 0x0000FFFF},
        {"LB3 zero-extends", true, 20, 0xFFFFF000, 0x0000F000},
        {"H zero-extends", true, 26, 0xFFFF8000, 0x00008000},
        {"DQA sign-extends", true, 27, 0x00008000, 0xFFFF8000},
        {"ZSF3 sign-extends", true, 29, 0x0000FFFF, 0xFFFFFFFF},
        {"ZSF4 sign-extends", true, 30, 0xFFFF0155, 0x00000155},
        {"FLAG keeps bits 12..30", true, 31, 0xFFFFFFFF, 0x7FFFF000},
        {"FLAG drops bits 0..11", true, 31, 0x80000FFF, 0x00000000},
        {"TRX full word", true, 5, 0x80000001, 0x80000001},
        {"DQB full word", true, 28, 0xFEDCBA98, 0xFEDCBA98},
        {"OFY full word", true, 25, 0xFFFF0000, 0xFFFF0000},
    };
    for (const RegCase &c : cases) {
        SetUp();
        if (c.ctrl) {
            wc(c.reg, c.write);
            EXPECT_EQ(rc(c.reg), c.read) << c.what;
            EXPECT_EQ(ctx.gte_ctrl[c.reg], c.read) << c.what << ": backing holds the canonical word";
        } else {
            wd(c.reg, c.write);
            EXPECT_EQ(rd(c.reg), c.read) << c.what;
            EXPECT_EQ(ctx.gte_data[c.reg], c.read) << c.what << ": backing holds the canonical word";
        }
    }
}

TEST_F(GteTest, RegisterIndexesAbove31ReadZeroAndIgnoreWrites)
{
    CPUState before = ctx;
    wd(32, 0xFFFFFFFF);
    wc(40, 0xFFFFFFFF);
    wd(255, 1);
    EXPECT_EQ(0, memcmp(&before, &ctx, sizeof ctx));
    ctx.gte_data[0] = 5;
    EXPECT_EQ(rd(32), 0u);
    EXPECT_EQ(rc(33), 0u);
}

TEST_F(GteTest, IrgbExpandsIntoIrAndOrgbCollapsesIr)
{
    wd(28, 0x7FFF);
    EXPECT_EQ(rd(9), 0xF80u);
    EXPECT_EQ(rd(10), 0xF80u);
    EXPECT_EQ(rd(11), 0xF80u);
    EXPECT_EQ(rd(28), 0x7FFFu);
    EXPECT_EQ(rd(29), 0x7FFFu);

    /* R = 0x01, G = 0x02, B = 0x1F; bits above 14 are dropped. */
    wd(28, 0xFFFF0000u | 0x01 | (0x02 << 5) | (0x1F << 10));
    EXPECT_EQ(rd(9), 0x080u);
    EXPECT_EQ(rd(10), 0x100u);
    EXPECT_EQ(rd(11), 0xF80u);
    EXPECT_EQ(rd(28), 0x7C41u);

    /* ORGB from IR: negative -> 0, 0x1000 (>> 7 = 32) -> 31, 0x17F -> 2. */
    wd(9, (uint32_t)-5);
    wd(10, 0x1000);
    wd(11, 0x17F);
    const uint32_t expect = 0 | (31 << 5) | (2 << 10);
    EXPECT_EQ(rd(28), expect);
    EXPECT_EQ(rd(29), expect);
    EXPECT_EQ(ctx.gte_data[29], expect);

    /* Writing ORGB changes nothing but the refresh. */
    wd(29, 0x1234);
    EXPECT_EQ(rd(29), expect);
    EXPECT_EQ(rd(9), 0xFFFFFFFBu);
}

TEST_F(GteTest, SxypWritePushesTheScreenFifo)
{
    wd(12, 0x00010001);
    wd(13, 0x00020002);
    wd(14, 0x00030003);
    EXPECT_EQ(rd(15), 0x00030003u) << "SXYP reads SXY2";
    wd(15, 0x00040004);
    EXPECT_EQ(rd(12), 0x00020002u);
    EXPECT_EQ(rd(13), 0x00030003u);
    EXPECT_EQ(rd(14), 0x00040004u);
    EXPECT_EQ(rd(15), 0x00040004u);
    /* Writing SXY2 changes only SXY2 (and its mirror). */
    wd(14, 0x00050005);
    EXPECT_EQ(rd(12), 0x00020002u);
    EXPECT_EQ(rd(13), 0x00030003u);
    EXPECT_EQ(ctx.gte_data[15], 0x00050005u);
}

TEST_F(GteTest, LeadingCountOfLzcs)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 32}, {0xFFFFFFFF, 32}, {1, 31}, {0x80000000, 1}, {0x7FFFFFFF, 1},
        {0x0000FFFF, 16}, {0xFFFF0000, 16}, {0xFFFFFFFE, 31}, {0x00400000, 9},
    };
    for (auto [value, count] : cases) {
        wd(30, value);
        EXPECT_EQ(rd(30), value);
        EXPECT_EQ(rd(31), count) << std::hex << value;
        EXPECT_EQ(ctx.gte_data[31], count);
    }
    wd(31, 7); /* LZCR is read-only */
    EXPECT_EQ(rd(31), 9u);
}

TEST_F(GteTest, EveryWriteCanonicalisesTheWholeBacking)
{
    /* Non-canonical words, as a raw state image could hold them. */
    ctx.gte_data[1] = 0xFFFF1234;
    ctx.gte_data[9] = 0x00018000;
    ctx.gte_data[14] = 0x00070008;
    ctx.gte_data[15] = 0;
    ctx.gte_data[23] = 99;
    ctx.gte_data[30] = 1;
    ctx.gte_ctrl[26] = 0xFFFFFFFF;
    ctx.gte_ctrl[27] = 0x00008000;
    wd(0, 0); /* any write */
    EXPECT_EQ(ctx.gte_data[1], 0x1234u);
    EXPECT_EQ(ctx.gte_data[9], 0xFFFF8000u);
    EXPECT_EQ(ctx.gte_data[15], 0x00070008u);
    EXPECT_EQ(ctx.gte_data[23], 0u);
    EXPECT_EQ(ctx.gte_data[28], 0u);
    EXPECT_EQ(ctx.gte_data[31], 31u);
    EXPECT_EQ(ctx.gte_ctrl[26], 0xFFFFu);
    EXPECT_EQ(ctx.gte_ctrl[27], 0xFFFF8000u);

    /* A control write canonicalises the data words as well. */
    ctx.gte_data[7] = 0x00120034;
    ctx.gte_ctrl[4] = 0xFFFF0001;
    wc(5, 0);
    EXPECT_EQ(ctx.gte_data[7], 0x34u);
    EXPECT_EQ(ctx.gte_ctrl[4], 1u);
}

TEST_F(GteTest, BackingEqualsTheRoutineReadForEveryRegister)
{
    /* Generated code reads plain registers straight from the backing; after
     * any mix of writes and commands the two must agree. */
    std::mt19937 rng(7);
    for (int round = 0; round < 50; round++) {
        for (uint8_t n = 0; n < 32; n++) {
            wd(n, rng());
            wc(n, rng());
        }
        gte_execute(&ctx, round & 1 ? RTPT : NCDT);
        for (uint8_t n = 0; n < 32; n++) {
            EXPECT_EQ(ctx.gte_data[n], rd(n)) << "data " << int(n);
            EXPECT_EQ(ctx.gte_ctrl[n], rc(n)) << "ctrl " << int(n);
        }
    }
}

TEST_F(GteTest, CommandsLeaveEveryWordAsAFullUnpackAndPackWould)
{
    /* Raw words (a state image, direct writes): after a command every word
     * is in canonical form and FLAG is the command's, as if the whole
     * register file had been unpacked, computed on and packed back. */
    const std::pair<uint32_t, void (*)(GTEState &, uint32_t)> commands[] = {
        {RTPS, gte_rtps}, {RTPT, gte_rtpt}, {NCLIP, gte_nclip}, {AVSZ3, gte_avsz3}, {AVSZ4, gte_avsz4},
        {NCS, gte_ncs}, {NCT, gte_nct}, {NCCS, gte_nccs}, {NCCT, gte_ncct}, {NCDS, gte_ncds},
        {NCDT, gte_ncdt}, {CC, gte_cc}, {CDP, gte_cdp}, {DCPL, gte_dpcl}, {DPCS, gte_dpcs},
        {DPCT, gte_dpct}, {INTPL, gte_intpl}, {GPF, gte_gpf}, {GPL, gte_gpl}, {SQR, gte_sqr},
        {OP, gte_op}, {MVMVA, gte_mvmva},
    };
    std::mt19937 rng(11);
    for (auto [instruction, command] : commands) {
        for (int n = 0; n < 32; n++) {
            ctx.gte_data[n] = rng();
            ctx.gte_ctrl[n] = rng();
        }
        CPUState expected = ctx;
        GTEState s;
        gte_unpack(&expected, s);
        command(s, instruction);
        gte_pack(&expected, s);
        gte_execute(&ctx, instruction);
        for (int n = 0; n < 32; n++) {
            EXPECT_EQ(ctx.gte_data[n], expected.gte_data[n]) << std::hex << instruction << std::dec << " data " << n;
            EXPECT_EQ(ctx.gte_ctrl[n], expected.gte_ctrl[n]) << std::hex << instruction << std::dec << " ctrl " << n;
        }
    }
}

TEST_F(GteTest, DirectWritesOfPlainRegistersReachTheCommands)
{
    /* Data 0 and control 0-3, 5-11, 24, 25 are written by generated code
     * straight into the backing. */
    simple_projection(1000);
    ctx.gte_data[0] = pack16(100, -50);
    ctx.gte_data[1] = 1000;
    ctx.gte_ctrl[24] = 10u << 16;
    ctx.gte_ctrl[25] = 20u << 16;
    gte_execute(&ctx, RTPS | SF);
    EXPECT_EQ(rd(14), pack16(110, -30));
}

TEST_F(GteTest, ScreenRegisterWritesNotifyThePreciseTrackerOutsideReplay)
{
    wd(12, 0x11);
    wd(13, 0x22);
    wd(14, 0x33);
    wd(15, 0x44);
    wd(9, 0x55);
    wd(0, 0x66);
    const std::vector<std::pair<uint32_t, uint32_t>> expect = {
        {12, 0x11}, {13, 0x22}, {14, 0x33}, {15, 0x33}, {14, 0x44}, {15, 0x44}};
    EXPECT_EQ(g_calls.reg_written, expect);

    g_calls.reg_written.clear();
    ASSERT_EQ(gte_replay_side_effects_begin(), 1);
    wd(12, 1);
    wd(15, 2);
    gte_replay_side_effects_end();
    EXPECT_TRUE(g_calls.reg_written.empty());
    EXPECT_EQ(rd(14), 2u);
}

TEST_F(GteTest, CanonicalizeAfterLoadDropsPreciseDataAndTimeline)
{
    ctx.gte_data[3] = 0xFFFFFFFF;
    ctx.gte_ctrl[31] = 0xFFFFFFFF;
    gte_canonicalize_cpu_state(&ctx);
    EXPECT_EQ(ctx.gte_data[3], 0xFFFFu);
    EXPECT_EQ(ctx.gte_ctrl[31], 0xFFFFFFFFu) << "FLAG is kept as stored";
    EXPECT_EQ(g_calls.timeline_invalidate, 1);
    EXPECT_EQ(g_calls.invalidate_all, 1);
}

TEST_F(GteTest, RegisterMovesOnUnpackedState)
{
    GTEState s{};
    gte_mtc2(s, 28, 0x7FFF);
    EXPECT_EQ(s.ir[1], 0xF80);
    EXPECT_EQ(gte_mfc2(s, 29), 0x7FFFu);
    gte_mtc2(s, 30, 1);
    EXPECT_EQ(s.lzcr, 31u);
    gte_ctc2(s, 31, 0xFFFFFFFF);
    EXPECT_EQ(gte_cfc2(s, 31), 0x7FFFF000u);
    gte_ctc2(s, 27, 0x8000);
    EXPECT_EQ(s.dqa, -0x8000);
    EXPECT_EQ(gte_cfc2(s, 27), 0xFFFF8000u);
}

// ---------------------------------------------------------------------------
// Division
// ---------------------------------------------------------------------------

TEST(GteDivide, MatchesThePublishedNewtonRaphsonMethod)
{
    /* Every divisor, with dividends at the ends and inside the valid range
     * (h < 2 * sz3, h at most 0xFFFF). */
    for (uint32_t sz3 = 1; sz3 <= 0xFFFF; sz3++) {
        const uint32_t top = std::min<uint32_t>(2 * sz3 - 1, 0xFFFF);
        for (uint32_t h : {0u, 1u, top / 3, top / 2, top - 1, top}) {
            if (h > top)
                continue;
            ASSERT_EQ(gte_divide(h, sz3), gte_model_divide(h, sz3)) << h << " / " << sz3;
        }
    }
    /* Hand-worked: 1000 / 1000 -> z = 6, d = 0xFA00, seed[0xF4] = 5, u = 0x106,
     * d = 65572, d = 67109, (64000 * 67109 + 0x8000) >> 16 = 0x10000. */
    EXPECT_EQ(gte_divide(1000, 1000), 0x10000u);
    /* Published special cases: results of 0x20000 are limited to 0x1FFFF. */
    EXPECT_EQ(gte_divide(0xFE3F, 0x7F20), 0x1FFFFu);
    EXPECT_EQ(gte_divide(0xF015, 0x780B), 0x1FFFFu);
    EXPECT_EQ(gte_divide(1, 1), 0x10000u);
    EXPECT_EQ(gte_divide(0, 1), 0u);
}

// ---------------------------------------------------------------------------
// Command vectors (hand-computed)
// ---------------------------------------------------------------------------

TEST_F(GteTest, RtpsProjectsAVertex)
{
    /* V0 = (100, -50, 1000), identity RT, H = 1000: MAC/IR = V, SZ3 = 1000,
     * quotient 0x10000, SX = 100 + 160, SY = -50 + 120,
     * MAC0 = 0x10000 * 0x80 = 0x800000, IR0 = 0x800. */
    simple_projection(1000);
    wd(0, pack16(100, -50));
    wd(1, 1000);
    wd(19, 77); /* previous SZ3 moves down */
    gte_execute(&ctx, RTPS | SF);
    EXPECT_EQ(rd(25), 100u);
    EXPECT_EQ(rd(26), (uint32_t)-50);
    EXPECT_EQ(rd(27), 1000u);
    EXPECT_EQ(rd(9), 100u);
    EXPECT_EQ(rd(10), (uint32_t)-50);
    EXPECT_EQ(rd(11), 1000u);
    EXPECT_EQ(rd(18), 77u);
    EXPECT_EQ(rd(19), 1000u);
    EXPECT_EQ(rd(14), pack16(260, 70));
    EXPECT_EQ(rd(15), pack16(260, 70));
    EXPECT_EQ(rd(24), 0x800000u);
    EXPECT_EQ(rd(8), 0x800u);
    EXPECT_EQ(rc(31), 0u);
    ASSERT_EQ(g_calls.pushes.size(), 1u);
    EXPECT_EQ(g_calls.pushes[0].x, 260 << 16);
    EXPECT_EQ(g_calls.pushes[0].y, 70 << 16);
    EXPECT_EQ(g_calls.pushes[0].z, 1000);
    EXPECT_EQ(g_calls.pushes[0].word, pack16(260, 70));
    EXPECT_EQ(g_calls.geometry_records, 1);
}

TEST_F(GteTest, RtpsDivisionOverflowAndItsBoundary)
{
    /* SZ3 = 0: flag 17 (and 31), quotient 0x1FFFF; IR1 = IR2 = 0 so the
     * screen position is the offset; MAC0 = 0x1FFFF * 0x80 = 0xFFFF80,
     * IR0 = 0xFFF. */
    simple_projection(1000);
    gte_execute(&ctx, RTPS | SF);
    EXPECT_EQ(rc(31), (1u << 31) | (1u << 17));
    EXPECT_EQ(rd(19), 0u);
    EXPECT_EQ(rd(14), pack16(160, 120));
    EXPECT_EQ(rd(24), 0xFFFF80u);
    EXPECT_EQ(rd(8), 0xFFFu);

    /* H = 2 * SZ3 - 1: the division runs. */
    SetUp();
    simple_projection(1999);
    wd(0, pack16(0x10, 0));
    wd(1, 1000);
    gte_execute(&ctx, RTPS | SF);
    EXPECT_EQ(rc(31) & (1u << 17), 0u);
    const uint32_t q = gte_model_divide(1999, 1000);
    EXPECT_LT(q, 0x1FFFFu);
    EXPECT_EQ(rd(24), q * 0x80);
    EXPECT_EQ(rd(14), pack16(((int64_t)0x10 * q + (160 << 16)) >> 16, 120));

    /* H = 2 * SZ3: overflow. */
    SetUp();
    simple_projection(2000);
    wd(1, 1000);
    gte_execute(&ctx, RTPS | SF);
    EXPECT_EQ(rc(31), (1u << 31) | (1u << 17));
}

TEST_F(GteTest, RtpsClampsTheScreenPosition)
{
    /* X = 2000 + 160 > 0x3FF: SX2 = 0x3FF with flags 14 and 31; Y inside. */
    simple_projection(1000);
    wd(0, pack16(2000, 0));
    wd(1, 1000);
    gte_execute(&ctx, RTPS | SF);
    EXPECT_EQ(rd(14), pack16(0x3FF, 120));
    EXPECT_EQ(rc(31), (1u << 31) | (1u << 14));
    EXPECT_EQ(g_calls.pushes.at(0).x, (2000 + 160) << 16) << "the tracker gets the unclamped position";

    /* Y far below: -0x400 with flag 13; X = IR1 * 0x1FFFF + OFX handed over
     * limited to 0x0FFFFFFF. Both sums leave the 32-bit range of MAC0:
     * 0x7FFF * 0x1FFFF + 0xA00000 = 0x1007D8001 (flag 16) and
     * -0x7FFF * 0x1FFFF + 0x780000 = -0xFF858001 (flag 15). */
    SetUp();
    simple_projection(1000);
    wd(0, pack16(0x7FFF, -0x7FFF));
    wd(1, 100); /* H >= 2 * SZ3: quotient 0x1FFFF */
    gte_execute(&ctx, RTPS | SF);
    EXPECT_EQ(rd(14), pack16(0x3FF, -0x400));
    EXPECT_EQ(rc(31), (1u << 31) | (1u << 17) | (1u << 16) | (1u << 15) | (1u << 14) | (1u << 13));
    EXPECT_EQ(g_calls.pushes.at(0).x, 0x0FFFFFFF);
    EXPECT_EQ(g_calls.pushes.at(0).y, -0x10000000);
}

TEST_F(GteTest, RtpsScreenSumsRaiseTheMac0OverflowFlags)
{
    /* Identity RT, V0 = (VX, VY, 1000), H = 1000: quotient 0x10000, so the
     * sums are IR * 0x10000 + OF. MAC0 flags 16/15 mark a sum outside
     * -2^31..2^31-1; MAC0 itself ends as the depth cue 0x10000 * 0x80. */
    struct Case {
        int16_t vx, vy;
        uint32_t ofx, ofy;
        uint32_t flag;
    };
    const Case cases[] = {
        /* 0x7FFF0000 + 0xFFFF = 0x7FFFFFFF fits; SX2 saturates (flag 14). */
        {0x7FFF, 0, 0xFFFF, 0, (1u << 31) | (1u << 14)},
        /* 0x7FFF0000 + 0x10000 = 0x80000000: positive overflow. */
        {0x7FFF, 0, 0x10000, 0, (1u << 31) | (1u << 16) | (1u << 14)},
        /* -0x80000000 + 0 fits; SY2 saturates (flag 13). */
        {0, -0x8000, 0, 0, (1u << 31) | (1u << 13)},
        /* -0x80000000 - 1: negative overflow. */
        {0, -0x8000, 0, 0xFFFFFFFF, (1u << 31) | (1u << 15) | (1u << 13)},
    };
    for (const Case &c : cases) {
        SetUp();
        simple_projection(1000);
        wc(24, c.ofx);
        wc(25, c.ofy);
        wd(0, pack16(c.vx, c.vy));
        wd(1, 1000);
        gte_execute(&ctx, RTPS | SF);
        EXPECT_EQ(rc(31), c.flag) << c.vx << " " << c.vy << " " << std::hex << c.ofx << " " << c.ofy;
        EXPECT_EQ(rd(24), 0x800000u);
    }
}

TEST_F(GteTest, RtpsIr3FlagFollowsDepthWhileValueFollowsLm)
{
    /* sf = 0: MAC3 = 0x7000 * 0x1000 = 0x7000000, so IR3 saturates to 0x7FFF
     * without a flag, as MAC3 >> 12 = 0x7000 fits s16. */
    simple_projection(1000);
    wd(1, 0x7000);
    gte_execute(&ctx, RTPS & ~SF);
    EXPECT_EQ(rd(27), 0x7000000u);
    EXPECT_EQ(rd(11), 0x7FFFu);
    EXPECT_EQ(rc(31) & (1u << 22), 0u) << "MAC3 >> 12 = 0x7000 fits s16";

    /* lm = 1, negative depth: IR3 = 0, flag 22 only when depth < -0x8000,
     * SZ3 = 0 with flag 18. */
    SetUp();
    simple_projection(1000);
    wd(1, (uint32_t)-0x100);
    gte_execute(&ctx, RTPS | SF | LM);
    EXPECT_EQ(rd(11), 0u);
    EXPECT_EQ(rc(31) & (1u << 22), 0u);
    EXPECT_NE(rc(31) & (1u << 18), 0u);

    /* Depth beyond s16 with sf = 1: flag 22. */
    SetUp();
    simple_projection(1000);
    wc(7, 0x9000); /* TRZ */
    gte_execute(&ctx, RTPS | SF);
    EXPECT_EQ(rd(19), 0x9000u);
    EXPECT_EQ(rd(11), 0x7FFFu);
    EXPECT_NE(rc(31) & (1u << 22), 0u);
}

TEST_F(GteTest, RtptProjectsThreeVerticesWithOneDepthCue)
{
    simple_projection(1000);
    wd(0, pack16(10, 20));
    wd(1, 1000);
    wd(2, pack16(-30, 40));
    wd(3, 2000);
    wd(4, pack16(50, -60));
    wd(5, 600);
    gte_execute(&ctx, RTPT | SF);
    const uint32_t q1 = gte_model_divide(1000, 2000), q2 = gte_model_divide(1000, 600);
    EXPECT_EQ(rd(12), pack16(170, 140));
    EXPECT_EQ(rd(13), pack16(((int64_t)-30 * q1 + (160 << 16)) >> 16, ((int64_t)40 * q1 + (120 << 16)) >> 16));
    EXPECT_EQ(rd(14), pack16(((int64_t)50 * q2 + (160 << 16)) >> 16, ((int64_t)-60 * q2 + (120 << 16)) >> 16));
    EXPECT_EQ(rd(17), 1000u);
    EXPECT_EQ(rd(18), 2000u);
    EXPECT_EQ(rd(19), 600u);
    EXPECT_EQ(rc(31), 0u);
    EXPECT_EQ(rd(24), q2 * 0x80) << "the depth cue is of the last vertex";
    EXPECT_EQ(g_calls.pushes.size(), 3u);
    EXPECT_EQ(g_calls.ws_notes, std::vector<uint32_t>{3});
}

TEST_F(GteTest, NclipCrossProductAndItsOverflow)
{
    /* (0,0) (10,0) (0,10): 0*(0-10) + 10*(10-0) + 0*(0-0) = 100. */
    wd(12, pack16(0, 0));
    wd(13, pack16(10, 0));
    wd(14, pack16(0, 10));
    gte_execute(&ctx, NCLIP);
    EXPECT_EQ(rd(24), 100u);
    EXPECT_EQ(rc(31), 0u);

    /* (-32768,-32768) (32767,-32768) (-32768,32767): 65535 * 65535 =
     * 0xFFFE0001 > 2^31 -> flag 16 (and 31), MAC0 keeps the low 32 bits. */
    wd(12, pack16(-32768, -32768));
    wd(13, pack16(32767, -32768));
    wd(14, pack16(-32768, 32767));
    gte_execute(&ctx, NCLIP);
    EXPECT_EQ(rd(24), 0xFFFE0001u);
    EXPECT_EQ(rc(31), (1u << 31) | (1u << 16));

    /* Mirror order: -0xFFFE0001 -> flag 15. */
    wd(12, pack16(-32768, -32768));
    wd(13, pack16(-32768, 32767));
    wd(14, pack16(32767, -32768));
    gte_execute(&ctx, NCLIP);
    EXPECT_EQ(rd(24), (uint32_t)-(int64_t)0xFFFE0001);
    EXPECT_EQ(rc(31), (1u << 31) | (1u << 15));
}

TEST_F(GteTest, AverageZ)
{
    /* AVSZ3: 0x555 * (100 + 200 + 300) = 819000, OTZ = 819000 >> 12 = 199. */
    wd(16, 9999);
    wd(17, 100);
    wd(18, 200);
    wd(19, 300);
    wc(29, 0x555);
    gte_execute(&ctx, AVSZ3);
    EXPECT_EQ(rd(24), 819000u);
    EXPECT_EQ(rd(7), 199u);
    EXPECT_EQ(rc(31), 0u);

    /* AVSZ4: 0x400 * (9999 + 600) = 10853376, OTZ = 2649. */
    wc(30, 0x400);
    gte_execute(&ctx, AVSZ4);
    EXPECT_EQ(rd(24), 10853376u);
    EXPECT_EQ(rd(7), 2649u);

    /* Negative factor: OTZ saturates to 0 with flag 18 (and 31). */
    wc(29, (uint32_t)-1);
    gte_execute(&ctx, AVSZ3);
    EXPECT_EQ(rd(24), (uint32_t)-600);
    EXPECT_EQ(rd(7), 0u);
    EXPECT_EQ(rc(31), (1u << 31) | (1u << 18));

    /* Large: 0x7FFF * 3 * 0xFFFF overflows MAC0 (flag 16), OTZ = 0xFFFF (flag 18). */
    wd(17, 0xFFFF);
    wd(18, 0xFFFF);
    wd(19, 0xFFFF);
    wc(29, 0x7FFF);
    gte_execute(&ctx, AVSZ3);
    EXPECT_EQ(rd(24), (uint32_t)((int64_t)0x7FFF * 3 * 0xFFFF));
    EXPECT_EQ(rd(7), 0xFFFFu);
    EXPECT_EQ(rc(31), (1u << 31) | (1u << 18) | (1u << 16));
}

TEST_F(GteTest, MvmvaSelectorsThreeAndFarColour)
{
    /* Matrix selector 3 is a zero matrix: the result is the translation. */
    wc(5, 11);
    wc(6, (uint32_t)-22);
    wc(7, 33);
    wc(0, pack16(0x1000, 0x1000));
    wd(0, pack16(5, 5));
    gte_execute(&ctx, MVMVA | SF | (3u << 17) | (0u << 15) | (0u << 13));
    EXPECT_EQ(rd(25), 11u);
    EXPECT_EQ(rd(26), (uint32_t)-22);
    EXPECT_EQ(rd(27), 33u);

    /* Translation selector 2 adds the far colour like the others:
     * light colour matrix LR1 = 0x1000 times IR1 = 7, plus RFC = 100. */
    wc(16, pack16(0x1000, 0));
    wc(21, 100);
    wc(22, 200);
    wc(23, 300);
    wd(9, 7);
    gte_execute(&ctx, MVMVA | SF | (2u << 17) | (3u << 15) | (2u << 13));
    EXPECT_EQ(rd(25), 107u);
    EXPECT_EQ(rd(26), 200u);
    EXPECT_EQ(rd(27), 300u);

    /* Selector 3 for the translation: none. sf = 0: MAC = 0x1000 * 7. */
    wd(9, 7);
    gte_execute(&ctx, MVMVA | (2u << 17) | (3u << 15) | (3u << 13));
    EXPECT_EQ(rd(25), 0x7000u);
    EXPECT_EQ(rd(9), 0x7000u);
}

TEST_F(GteTest, ColourFifoPushesAndSaturates)
{
    /* GPF, sf = 1, IR0 = 0x1000: MAC = IR, FIFO gets MAC >> 4. */
    wd(6, 0xAB000000);
    wd(8, 0x1000);
    const int32_t irs[3][3] = {{0x100, 0x200, 0x300}, {0x010, 0x020, 0x030}, {-16, 0x1000, 0xFF0}};
    for (const auto &ir : irs) {
        wd(9, ir[0]);
        wd(10, ir[1]);
        wd(11, ir[2]);
        gte_execute(&ctx, GPF | SF);
    }
    EXPECT_EQ(rd(20), 0xAB302010u);
    EXPECT_EQ(rd(21), 0xAB030201u);
    /* -16 >> 4 = -1 -> 0 (flag 21); 0x1000 >> 4 = 256 -> 255 (flag 20). */
    EXPECT_EQ(rd(22), 0xABFFFF00u);
    EXPECT_EQ(rc(31), (1u << 21) | (1u << 20)) << "colour flags do not raise bit 31";
}

TEST_F(GteTest, NcsIgnoresTheShiftBit)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 200; i++) {
        for (uint8_t n = 0; n < 32; n++) {
            wd(n, rng());
            wc(n, rng() & 0x8FFF8FFF);
        }
        CPUState a = ctx, b = ctx;
        gte_execute(&a, NCS & ~SF);
        gte_execute(&b, NCS | SF);
        ASSERT_EQ(0, memcmp(a.gte_data, b.gte_data, sizeof a.gte_data));
        ASSERT_EQ(0, memcmp(a.gte_ctrl, b.gte_ctrl, sizeof a.gte_ctrl));
    }
}

TEST_F(GteTest, NccsColourMultiplyHandWorked)
{
    /* L = identity, LR = identity, BK = 0, V0 = (0x800, 0x400, 0x200):
     * light stage IR = (0x800, 0x400, 0x200); colour stage the same;
     * colour multiply (R, G, B) = (0x80, 0x40, 0xFF): MAC = (C * IR) >> 8 =
     * (0x400, 0x100, 0x1FE); FIFO = MAC >> 4 = (0x40, 0x10, 0x1F). */
    identity_lights_on_v0();
    gte_execute(&ctx, NCCS); /* sf = 1, lm = 1 */
    EXPECT_EQ(rd(25), 0x400u);
    EXPECT_EQ(rd(26), 0x100u);
    EXPECT_EQ(rd(27), 0x1FEu);
    EXPECT_EQ(rd(9), 0x400u);
    EXPECT_EQ(rd(22), 0x301F1040u);
    EXPECT_EQ(rc(31), 0u);
}

TEST_F(GteTest, NcdsInterpolatesTheLightBeforeTheColourMultiply)
{
    /* Identity L and LR, V0 = (0x800, 0x400, 0x200) -> light IR the same.
     * Far colour (0x1000, 0, 0), IR0 = 0x800 (one half):
     *   t = FC - IR = (0x800, -0x400, -0x200); IR = IR + t / 2 = (0xC00, 0x200, 0x100).
     * Colour (0x80, 0x40, 0xFF): MAC = (C * IR) >> 8 = (0x600, 0x80, 0xFF),
     * FIFO = MAC >> 4 = (0x60, 0x08, 0x0F). (Multiplying first, as DCPL
     * does, would give red 0xA0.) */
    identity_lights_on_v0();
    wc(21, 0x1000);
    wd(8, 0x800);
    gte_execute(&ctx, NCDS); /* sf = 1, lm = 1 */
    EXPECT_EQ(rd(25), 0x600u);
    EXPECT_EQ(rd(26), 0x80u);
    EXPECT_EQ(rd(27), 0xFFu);
    EXPECT_EQ(rd(9), 0x600u);
    EXPECT_EQ(rd(22), 0x300F0860u);
    EXPECT_EQ(rc(31), 0u);

    /* DCPL on the same IR (0x600, 0x80, 0xFF) multiplies first (sf = 1, lm = 0):
     * base = (C * IR) << 4 = (0x300000, 0x20000, 0xFE010);
     * t = ((FC << 12) - base) >> 12 = (0xD00, -0x20, -0xFF);
     * MAC = (base + t * IR0) >> 12 = (0x980, 0x10, 0x7E); FIFO (0x98, 0x01, 0x07). */
    gte_execute(&ctx, DCPL);
    EXPECT_EQ(rd(25), 0x980u);
    EXPECT_EQ(rd(26), 0x10u);
    EXPECT_EQ(rd(27), 0x7Eu);
    EXPECT_EQ(rd(22), 0x30070198u);
}

// ---------------------------------------------------------------------------
// Command vectors against the reference model
// ---------------------------------------------------------------------------

/* Random register files of three sizes: full 32-bit noise, mid-range values
 * and small values that rarely saturate. */
void random_registers(CPUState &ctx, std::mt19937 &rng, int profile)
{
    auto val = [&]() -> uint32_t {
        uint32_t v = rng();
        if (profile == 1)
            return (v & 0x0FFF0FFF) | ((v & 0x80) ? 0xF000F000u : 0);
        if (profile == 2)
            return pack16((int16_t)(v & 0x3FF) - 0x200, (int16_t)((v >> 16) & 0x3FF) - 0x200);
        return v;
    };
    for (uint8_t n = 0; n < 32; n++) {
        gte_write_data(&ctx, n, val());
        gte_write_ctrl(&ctx, n, val());
    }
    if (profile != 0) {
        /* Matrices near 1.0, a screen offset and a plausible H. */
        for (int m = 0; m < 3; m++)
            gte_write_ctrl(&ctx, (uint8_t)(8 * m + 4), 0x1000 - (rng() & 0x1FF));
        gte_write_ctrl(&ctx, 24, 160u << 16);
        gte_write_ctrl(&ctx, 25, 120u << 16);
        gte_write_ctrl(&ctx, 26, 200 + (rng() & 0x3FF));
        gte_write_data(&ctx, 1, 300 + (rng() & 0xFFF));
        gte_write_data(&ctx, 3, 300 + (rng() & 0xFFF));
        gte_write_data(&ctx, 5, 300 + (rng() & 0xFFF));
        gte_write_data(&ctx, 8, rng() & 0x1FFF);
        gte_write_data(&ctx, 6, rng());
    }
}

void expect_model_equal(CPUState &ctx, uint32_t instruction, const char *name)
{
    GteModelRegs model;
    memcpy(model.d, ctx.gte_data, sizeof model.d);
    memcpy(model.c, ctx.gte_ctrl, sizeof model.c);
    gte_model_execute(model, instruction);
    gte_execute(&ctx, instruction);
    for (int n = 0; n < 32; n++) {
        ASSERT_EQ(ctx.gte_data[n], model.d[n]) << name << " 0x" << std::hex << instruction << " data " << std::dec << n;
        ASSERT_EQ(ctx.gte_ctrl[n], model.c[n]) << name << " 0x" << std::hex << instruction << " ctrl " << std::dec << n;
    }
}

TEST_F(GteTest, EveryCommandMatchesTheModelInBothShiftAndLimitModes)
{
    const std::pair<uint32_t, const char *> commands[] = {
        {RTPS, "RTPS"}, {RTPT, "RTPT"}, {NCLIP, "NCLIP"}, {AVSZ3, "AVSZ3"}, {AVSZ4, "AVSZ4"},
        {NCS, "NCS"}, {NCT, "NCT"}, {NCCS, "NCCS"}, {NCCT, "NCCT"}, {NCDS, "NCDS"},
        {NCDT, "NCDT"}, {CC, "CC"}, {CDP, "CDP"}, {DCPL, "DCPL"}, {DPCS, "DPCS"},
        {DPCT, "DPCT"}, {INTPL, "INTPL"}, {GPF, "GPF"}, {GPL, "GPL"}, {SQR, "SQR"}, {OP, "OP"},
    };
    std::mt19937 rng(2024);
    for (auto [base, name] : commands) {
        for (uint32_t mode = 0; mode < 4; mode++) {
            uint32_t ins = (base & ~(SF | LM)) | ((mode & 1) ? SF : 0) | ((mode & 2) ? LM : 0);
            for (int i = 0; i < 300; i++) {
                random_registers(ctx, rng, i % 3);
                expect_model_equal(ctx, ins, name);
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST_F(GteTest, MvmvaMatchesTheModelForEverySelector)
{
    std::mt19937 rng(99);
    for (uint32_t sel = 0; sel < 64; sel++) {
        for (uint32_t mode = 0; mode < 4; mode++) {
            uint32_t ins = MVMVA | (sel << 13) | ((mode & 1) ? SF : 0) | ((mode & 2) ? LM : 0);
            for (int i = 0; i < 60; i++) {
                random_registers(ctx, rng, i % 3);
                expect_model_equal(ctx, ins, "MVMVA");
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Dispatch, latency, replay, hand-over points
// ---------------------------------------------------------------------------

TEST_F(GteTest, ExecuteChargesTheCommandLatency)
{
    gte_execute(&ctx, NCDT);
    gte_execute(&ctx, RTPT | 0x01000000);
    EXPECT_EQ(g_calls.latency_queries, (std::vector<uint32_t>{NCDT, RTPT | 0x01000000}));
    ASSERT_EQ(g_calls.gte_sets.size(), 2u);
    EXPECT_EQ(g_calls.gte_sets[0].first, &ctx);
    EXPECT_EQ(g_calls.gte_sets[0].second, 1000u + 0x16);
    EXPECT_EQ(g_calls.gte_sets[1].second, 1000u + 0x30);
}

TEST_F(GteTest, ProjectionsAreCountedForTheWidescreenEngine)
{
    gte_execute(&ctx, RTPS);
    gte_execute(&ctx, NCLIP);
    gte_execute(&ctx, RTPT);
    EXPECT_EQ(g_calls.ws_notes, (std::vector<uint32_t>{1, 3}));
}

TEST_F(GteTest, ReplayComputesTheSameWithoutSideEffects)
{
    std::mt19937 rng(5);
    random_registers(ctx, rng, 1);
    CPUState normal = ctx, replay = ctx;
    gte_execute(&normal, RTPT | SF);
    g_calls = Calls{};

    EXPECT_EQ(gte_replay_side_effects_begin(), 1);
    EXPECT_EQ(gte_replay_side_effects_begin(), 0) << "already on";
    EXPECT_EQ(g_calls.suppress_begin, 1);
    gte_execute(&replay, RTPT | SF);
    EXPECT_EQ(0, memcmp(normal.gte_data, replay.gte_data, sizeof normal.gte_data));
    EXPECT_EQ(0, memcmp(normal.gte_ctrl, replay.gte_ctrl, sizeof normal.gte_ctrl));
    EXPECT_TRUE(g_calls.ws_notes.empty());
    EXPECT_TRUE(g_calls.pushes.empty());
    EXPECT_EQ(g_calls.geometry_records, 0);
    EXPECT_EQ(g_calls.gte_sets.size(), 1u) << "latency is charged in replay too";

    gte_replay_side_effects_end();
    EXPECT_EQ(g_calls.suppress_end, 1);
    gte_replay_side_effects_end();
    EXPECT_EQ(g_calls.suppress_end, 1) << "end without replay does nothing";
    gte_execute(&replay, RTPS);
    EXPECT_EQ(g_calls.pushes.size(), 1u);
}

TEST_F(GteTest, PreciseNclipKeepsItsSignBesideTheNativeResult)
{
    /* Native: (0,0) (10,0) (0,10) -> +100. Precise positions mirrored in y
     * give a negative cross product. */
    wd(12, pack16(0, 0));
    wd(13, pack16(10, 0));
    wd(14, pack16(0, 10));
    g_calls.precise_nclip_on = 1;
    g_calls.precise_x[1] = 10 << 16;
    g_calls.precise_y[2] = -(10 << 16);
    gte_execute(&ctx, NCLIP);
    EXPECT_EQ(rd(24), 100u) << "MAC0 stays native";
    EXPECT_EQ(gte_nclip_precise_bltz(100), 1u);
    EXPECT_EQ(gte_nclip_precise_bltz(101), 0u) << "another value: its own sign";
    EXPECT_EQ(gte_nclip_precise_bltz(0x80000000u), 1u);
    uint32_t hits, fallbacks, disagreements;
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(fallbacks, 0u);
    EXPECT_EQ(disagreements, 1u);

    /* A missing precise position: fallback, native sign answers. */
    g_calls.precise_known[2] = false;
    gte_execute(&ctx, NCLIP);
    EXPECT_EQ(gte_nclip_precise_bltz(100), 0u);
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(fallbacks, 1u);

    /* A replayed NCLIP leaves the record of the last real one alone. */
    g_calls.precise_known[2] = true;
    gte_execute(&ctx, NCLIP);
    EXPECT_EQ(gte_nclip_precise_bltz(100), 1u);
    gte_replay_side_effects_begin();
    wd(13, pack16(20, 0)); /* native 200 */
    gte_execute(&ctx, NCLIP);
    gte_replay_side_effects_end();
    EXPECT_EQ(rd(24), 200u);
    EXPECT_EQ(gte_nclip_precise_bltz(100), 1u);
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(hits, 2u);

    /* Not while speculating or when switched off. */
    s_speculative_depth = 1;
    gte_execute(&ctx, NCLIP);
    EXPECT_EQ(gte_nclip_precise_bltz(200), 0u);
    s_speculative_depth = 0;
    g_calls.precise_nclip_on = 0;
    gte_execute(&ctx, NCLIP);
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(hits, 2u);
    EXPECT_EQ(fallbacks, 1u);
    EXPECT_EQ(disagreements, 2u);
    EXPECT_EQ(gte_get_exec_count(), 0u);
}

using GteDeathTest = GteTest;

TEST_F(GteDeathTest, UnsupportedCommandsStopTheProgram)
{
    /* "fast" style: the child forks here and sees the same folder. */
    GTEST_FLAG_SET(death_test_style, "fast");
    char dir_template[] = "/tmp/gte_halt_XXXXXX";
    const char *dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    for (uint32_t word : {0x00000000u, 0x00000002u, 0x00000015u, 0x01F8003Bu}) {
        char expect[64];
        snprintf(expect, sizeof expect, "0x%08X", word);
        EXPECT_EXIT(
            {
                if (chdir(dir) != 0)
                    _exit(3);
                gte_execute(&ctx, word);
            },
            ::testing::ExitedWithCode(1), expect);
        std::ifstream crash(std::string(dir) + "/psx_crash.txt");
        std::stringstream text;
        text << crash.rdbuf();
        EXPECT_NE(text.str().find(expect), std::string::npos) << text.str();
        ASSERT_FALSE(text.str().empty());
        EXPECT_EQ(text.str().back(), '\n');
    }
    std::remove((std::string(dir) + "/psx_crash.txt").c_str());
    rmdir(dir);
}

} // namespace

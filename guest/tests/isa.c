/* ISA conformance: every R3000A integer instruction class the generated
 * code must get right, each as a tiny routine (isa_ops.S) run on fixed
 * operands and compared with the value the instruction defines.
 * Mailbox results: word i = the value case i returned (cases in table
 * order), then the unaligned-store words.  Check count: MB_CHECKS_ISA. */
#include "mailbox.h"

typedef u32 (*op_fn)(u32, u32);

#define OPS(X) \
    X(addu) X(add) X(subu) X(addiu_m1) X(and) X(or) X(xor) X(nor) X(andi) X(ori) X(xori) X(lui) \
    X(slt) X(sltu) X(slti_m1) X(sltiu_m1) X(sll31) X(srl31) X(sra31) X(sllv) X(srlv) X(srav) \
    X(mult_lo) X(mult_hi) X(multu_lo) X(multu_hi) X(div_lo) X(div_hi) X(divu_lo) X(divu_hi) \
    X(mthi_mtlo) X(lb) X(lbu) X(lh) X(lhu) X(lw) X(lwr_lwl) X(lwl_only) X(swr_swl) X(sb) X(sh) \
    X(delay_slot) X(bltzal) X(bgezal) X(blez) X(bgtz) X(bltz) X(bgez) X(beq) X(bne) X(jalr_rd)
#define DECLARE(name) u32 isa_##name(u32, u32);
OPS(DECLARE)

static unsigned char s_bytes[8] = {0x80, 0x01, 0x00, 0x80, 0x78, 0x56, 0x34, 0x12};
static unsigned char s_seq[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

#define BYTES ((u32)s_bytes)
#define SEQ ((u32)s_seq)

static const struct isa_case {
    op_fn fn;
    u32 a, b, expected;
} k_cases[] = {
    {isa_addu, 0x7FFFFFFF, 1, 0x80000000},
    {isa_add, 1, 2, 3},
    {isa_subu, 0, 1, 0xFFFFFFFF},
    {isa_addiu_m1, 0, 0, 0xFFFFFFFF},
    {isa_and, 0xF0F0F0F0, 0x0FF00FF0, 0x00F000F0},
    {isa_or, 0xF0F0F0F0, 0x0FF00FF0, 0xFFF0FFF0},
    {isa_xor, 0xF0F0F0F0, 0x0FF00FF0, 0xFF00FF00},
    {isa_nor, 0xF0F0F0F0, 0x0FF00FF0, 0x000F000F},
    {isa_andi, 0xFFFFFFFF, 0, 0x0000FFFF},          /* immediates are zero-extended */
    {isa_ori, 0, 0, 0x00008000},
    {isa_xori, 0xFFFF0000, 0, 0xFFFFFFFF},
    {isa_lui, 0, 0, 0x80010000},
    {isa_slt, 0xFFFFFFFF, 1, 1},                    /* -1 < 1 signed */
    {isa_sltu, 0xFFFFFFFF, 1, 0},
    {isa_slti_m1, 0xFFFFFFFE, 0, 1},                /* -2 < -1 */
    {isa_sltiu_m1, 5, 0, 1},                        /* 5 < 0xFFFFFFFF: sign-extended, compared unsigned */
    {isa_sll31, 1, 0, 0x80000000},
    {isa_srl31, 0x80000000, 0, 1},
    {isa_sra31, 0x80000000, 0, 0xFFFFFFFF},
    {isa_sllv, 1, 33, 2},                           /* shift amount is rt & 31 */
    {isa_srlv, 0x80000000, 0x3F, 1},
    {isa_srav, 0x80000000, 4, 0xF8000000},
    {isa_mult_lo, 0xFFFFFFFE, 3, 0xFFFFFFFA},       /* -2 * 3 */
    {isa_mult_hi, 0xFFFFFFFE, 3, 0xFFFFFFFF},
    {isa_multu_lo, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000001},
    {isa_multu_hi, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE},
    {isa_div_lo, 0xFFFFFFF9, 2, 0xFFFFFFFD},        /* -7 / 2 = -3 rem -1 */
    {isa_div_hi, 0xFFFFFFF9, 2, 0xFFFFFFFF},
    {isa_divu_lo, 7, 2, 3},
    {isa_divu_hi, 7, 2, 1},
    {isa_div_lo, 5, 0, 0xFFFFFFFF},                 /* by zero, n >= 0: LO = -1, HI = n */
    {isa_div_hi, 5, 0, 5},
    {isa_div_lo, 0xFFFFFFFB, 0, 1},                 /* by zero, n < 0: LO = 1, HI = n */
    {isa_div_hi, 0xFFFFFFFB, 0, 0xFFFFFFFB},
    {isa_divu_lo, 5, 0, 0xFFFFFFFF},
    {isa_divu_hi, 5, 0, 5},
    {isa_div_lo, 0x80000000, 0xFFFFFFFF, 0x80000000}, /* the one signed overflow */
    {isa_div_hi, 0x80000000, 0xFFFFFFFF, 0},
    {isa_mthi_mtlo, 0x12340000, 0x00005678, 0x12345678},
    {isa_lb, BYTES + 0, 0, 0xFFFFFF80},
    {isa_lbu, BYTES + 0, 0, 0x00000080},
    {isa_lh, BYTES + 2, 0, 0xFFFF8000},
    {isa_lhu, BYTES + 2, 0, 0x00008000},
    {isa_lw, BYTES + 4, 0, 0x12345678},
    {isa_lwr_lwl, SEQ + 1, 0, 0x55443322},
    {isa_lwl_only, SEQ + 1, 0xAAAAAAAA, 0x2211AAAA},
    {isa_delay_slot, 0, 0, 5},
    {isa_bltzal, 0xFFFFFFFF, 0, 0x108},             /* taken, linked */
    {isa_bltzal, 1, 0, 0x008},                      /* not taken, still linked */
    {isa_bgezal, 0, 0, 0x108},
    {isa_bgezal, 0xFFFFFFFF, 0, 0x008},
    {isa_blez, 0, 0, 1},
    {isa_bgtz, 0, 0, 0},
    {isa_bltz, 0x80000000, 0, 1},
    {isa_bgez, 0x80000000, 0, 0},
    {isa_beq, 7, 7, 1},
    {isa_bne, 7, 7, 0},
    {isa_jalr_rd, 0, 0, 0},
};

#define CASE_COUNT (sizeof k_cases / sizeof k_cases[0])

static u32 load_word(const unsigned char *p)
{
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

int main(void)
{
    mb_start(MB_ID_ISA);
    u32 n = 0;
    for (; n < CASE_COUNT; n++) {
        const struct isa_case *c = &k_cases[n];
        u32 got = c->fn(c->a, c->b);
        mb_result(n, got);
        mb_check(n, got == c->expected);
    }
    /* Unaligned store of 0xAABBCCDD at offset 1, then byte and halfword
     * stores that keep only the low bits. */
    isa_swr_swl(SEQ + 1, 0xAABBCCDD);
    mb_check(n++, load_word(s_seq) == 0xBBCCDD11 && load_word(s_seq + 4) == 0x887766AA);
    isa_sb(SEQ + 0, 0x1FF);
    isa_sh(SEQ + 6, 0x12345);
    mb_check(n++, load_word(s_seq) == 0xBBCCDDFF && load_word(s_seq + 4) == 0x234566AA);
    mb_done(n, MB_CHECKS_ISA);
    return 0;
}

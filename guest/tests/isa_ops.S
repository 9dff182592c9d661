# One small routine per instruction under test: u32 op(u32 a, u32 b).
# Written in assembly so that the exact instruction is executed (no
# compiler-inserted checks around DIV, no folding of constants).
        .set    noreorder

.macro  op name
        .globl  \name
        .type   \name, @function
\name:
.endm
.macro  end name
        .size   \name, . - \name
.endm

        .text
        op isa_addu;   jr $ra;  addu  $v0, $a0, $a1;  end isa_addu
        op isa_add;    jr $ra;  add   $v0, $a0, $a1;  end isa_add
        op isa_subu;   jr $ra;  subu  $v0, $a0, $a1;  end isa_subu
        op isa_addiu_m1; jr $ra; addiu $v0, $a0, -1;  end isa_addiu_m1
        op isa_and;    jr $ra;  and   $v0, $a0, $a1;  end isa_and
        op isa_or;     jr $ra;  or    $v0, $a0, $a1;  end isa_or
        op isa_xor;    jr $ra;  xor   $v0, $a0, $a1;  end isa_xor
        op isa_nor;    jr $ra;  nor   $v0, $a0, $a1;  end isa_nor
        op isa_andi;   jr $ra;  andi  $v0, $a0, 0xFFFF; end isa_andi
        op isa_ori;    jr $ra;  ori   $v0, $a0, 0x8000; end isa_ori
        op isa_xori;   jr $ra;  xori  $v0, $a0, 0xFFFF; end isa_xori
        op isa_lui;    jr $ra;  lui   $v0, 0x8001;    end isa_lui
        op isa_slt;    jr $ra;  slt   $v0, $a0, $a1;  end isa_slt
        op isa_sltu;   jr $ra;  sltu  $v0, $a0, $a1;  end isa_sltu
        op isa_slti_m1;  jr $ra; slti  $v0, $a0, -1;  end isa_slti_m1
        op isa_sltiu_m1; jr $ra; sltiu $v0, $a0, -1;  end isa_sltiu_m1
        op isa_sll31;  jr $ra;  sll   $v0, $a0, 31;   end isa_sll31
        op isa_srl31;  jr $ra;  srl   $v0, $a0, 31;   end isa_srl31
        op isa_sra31;  jr $ra;  sra   $v0, $a0, 31;   end isa_sra31
        op isa_sllv;   jr $ra;  sllv  $v0, $a0, $a1;  end isa_sllv
        op isa_srlv;   jr $ra;  srlv  $v0, $a0, $a1;  end isa_srlv
        op isa_srav;   jr $ra;  srav  $v0, $a0, $a1;  end isa_srav

# HI/LO results (DIV written with $zero as destination: the plain
# instruction, no divide-by-zero check around it): the two instructions after MFHI/MFLO do not touch HI/LO.
.macro  muldiv name, insn, reg
        op \name
        \insn   $a0, $a1
        \reg    $v0
        jr      $ra
        nop
        end \name
.endm
.macro  divop name, insn, reg
        op \name
        \insn   $zero, $a0, $a1
        \reg    $v0
        jr      $ra
        nop
        end \name
.endm
        muldiv isa_mult_lo,  mult,  mflo
        muldiv isa_mult_hi,  mult,  mfhi
        muldiv isa_multu_lo, multu, mflo
        muldiv isa_multu_hi, multu, mfhi
        divop  isa_div_lo,   div,   mflo
        divop  isa_div_hi,   div,   mfhi
        divop  isa_divu_lo,  divu,  mflo
        divop  isa_divu_hi,  divu,  mfhi

# MTHI/MTLO round trip: HI = a0, LO = a1, returns HI ^ LO.
        op isa_mthi_mtlo
        mthi    $a0
        mtlo    $a1
        mfhi    $v0
        mflo    $v1
        jr      $ra
        xor     $v0, $v0, $v1
        end isa_mthi_mtlo

# Loads from a0 + 0 (a1 unused).
        op isa_lb;   lb  $v0, 0($a0); jr $ra; nop; end isa_lb
        op isa_lbu;  lbu $v0, 0($a0); jr $ra; nop; end isa_lbu
        op isa_lh;   lh  $v0, 0($a0); jr $ra; nop; end isa_lh
        op isa_lhu;  lhu $v0, 0($a0); jr $ra; nop; end isa_lhu
        op isa_lw;   lw  $v0, 0($a0); jr $ra; nop; end isa_lw

# Unaligned word load at a0 (little-endian LWR/LWL pair).
        op isa_lwr_lwl
        move    $v0, $a1
        lwr     $v0, 0($a0)
        lwl     $v0, 3($a0)
        jr      $ra
        nop
        end isa_lwr_lwl

# Only the LWL part: the bytes up to a0's word boundary go to the top of a1.
        op isa_lwl_only
        move    $v0, $a1
        lwl     $v0, 0($a0)
        jr      $ra
        nop
        end isa_lwl_only

# Unaligned word store of a1 at a0 (SWR/SWL pair); returns 0.
        op isa_swr_swl
        swr     $a1, 0($a0)
        swl     $a1, 3($a0)
        jr      $ra
        move    $v0, $zero
        end isa_swr_swl

# Byte and halfword stores of a1 at a0; return 0.
        op isa_sb;   sb  $a1, 0($a0); jr $ra; move $v0, $zero; end isa_sb
        op isa_sh;   sh  $a1, 0($a0); jr $ra; move $v0, $zero; end isa_sh

# The delay slot of a taken branch executes; the instruction after it does not.
        op isa_delay_slot
        b       1f
        addiu   $v0, $zero, 5
        addiu   $v0, $zero, 7
1:
        jr      $ra
        nop
        end isa_delay_slot

# BLTZAL/BGEZAL link whether or not they branch.  Returns
# (ra - address of the branch) | (0x100 when the branch was taken).
        op isa_link_target
        jr      $ra
        addiu   $v1, $zero, 0x100
        end isa_link_target

.macro  linkop name, insn
        op \name
        move    $t0, $ra
        move    $v1, $zero
        lui     $t1, %hi(9f)
        addiu   $t1, $t1, %lo(9f)
9:
        \insn   $a0, isa_link_target
        nop
        subu    $v0, $ra, $t1
        or      $v0, $v0, $v1
        jr      $t0
        nop
        end \name
.endm
        linkop isa_bltzal, bltzal
        linkop isa_bgezal, bgezal

# Branch conditions: returns 1 when the branch on a0 is taken, else 0.
.macro  brop name, insn
        op \name
        \insn   $a0, 1f
        addiu   $v0, $zero, 1
        move    $v0, $zero
1:
        jr      $ra
        nop
        end \name
.endm
        brop isa_blez, blez
        brop isa_bgtz, bgtz
        brop isa_bltz, bltz
        brop isa_bgez, bgez

# BEQ/BNE on a0, a1: 1 when taken.
        op isa_beq
        beq     $a0, $a1, 1f
        addiu   $v0, $zero, 1
        move    $v0, $zero
1:
        jr      $ra
        nop
        end isa_beq
        op isa_bne
        bne     $a0, $a1, 1f
        addiu   $v0, $zero, 1
        move    $v0, $zero
1:
        jr      $ra
        nop
        end isa_bne

# JALR with a link register other than ra: returns (link - return point).
        op isa_link_target_t3
        jr      $t3
        nop
        end isa_link_target_t3

        op isa_jalr_rd
        lui     $t1, %hi(isa_link_target_t3)
        addiu   $t1, $t1, %lo(isa_link_target_t3)
        lui     $t2, %hi(8f)
        addiu   $t2, $t2, %lo(8f)
        move    $t0, $ra
        jalr    $t3, $t1
        nop
8:
        subu    $v0, $t3, $t2
        jr      $t0
        nop
        end isa_jalr_rd

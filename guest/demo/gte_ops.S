# GTE helpers of the demo: enabling the coprocessor, setting the transform,
# the light and the projection, and the three operations the scene uses
# (a triangle through RTPT/NCLIP/AVSZ3, a point through RTPS, a vertex
# colour through NCCS).  Vertices are {short x, y, z, pad} records.
        .set    noreorder
        .set    noat
        .text

.macro  pair base, off, reg
        lhu     $t0, \off(\base)
        lhu     $t1, \off+2(\base)
        sll     $t1, $t1, 16
        or      $t0, $t0, $t1
        ctc2    $t0, $\reg
.endm

.macro  func name
        .globl  \name
        .type   \name, @function
\name:
.endm

# gte_enable(): sets SR.CU2.
func gte_enable
        mfc0    $t0, $12
        lui     $t1, 0x4000
        or      $t0, $t0, $t1
        mtc0    $t0, $12
        nop
        jr      $ra
        nop

# gte_set_screen(ofx, ofy, h): screen offset (whole pixels), projection
# plane distance; the average-Z factors map depth to ordering-table slots.
func gte_set_screen
        sll     $a0, $a0, 16
        sll     $a1, $a1, 16
        ctc2    $a0, $24
        ctc2    $a1, $25
        ctc2    $a2, $26
        li      $t0, 341            # ZSF3: OTZ = (SZ1+SZ2+SZ3)/12
        ctc2    $t0, $29
        li      $t0, 256            # ZSF4
        ctc2    $t0, $30
        jr      $ra
        nop

# gte_set_transform(const short m[9], const int t[3]): rotation and translation.
func gte_set_transform
        pair    $a0, 0, 0
        pair    $a0, 4, 1
        pair    $a0, 8, 2
        pair    $a0, 12, 3
        lh      $t0, 16($a0)
        nop
        ctc2    $t0, $4
        lw      $t0, 0($a1)
        lw      $t1, 4($a1)
        lw      $t2, 8($a1)
        ctc2    $t0, $5
        ctc2    $t1, $6
        ctc2    $t2, $7
        jr      $ra
        nop

# gte_set_light(const short l[9], const short c[9], const int bk[3]): light
# matrix, light colour matrix and background colour.
func gte_set_light
        pair    $a0, 0, 8
        pair    $a0, 4, 9
        pair    $a0, 8, 10
        pair    $a0, 12, 11
        lh      $t0, 16($a0)
        nop
        ctc2    $t0, $12
        pair    $a1, 0, 16
        pair    $a1, 4, 17
        pair    $a1, 8, 18
        pair    $a1, 12, 19
        lh      $t0, 16($a1)
        nop
        ctc2    $t0, $20
        lw      $t0, 0($a2)
        lw      $t1, 4($a2)
        lw      $t2, 8($a2)
        ctc2    $t0, $13
        ctc2    $t1, $14
        ctc2    $t2, $15
        jr      $ra
        nop

# int gte_triangle(const vtx *a, const vtx *b, const vtx *c, u32 out[4]):
# projects the three vertices (RTPT); out[0..2] their screen positions,
# out[3] the average depth (AVSZ3); returns the winding (NCLIP's MAC0),
# positive when the triangle faces the camera.  out[3] is 0 when a vertex
# is at or behind the near plane.
func gte_triangle
        lwc2    $0, 0($a0)
        lwc2    $1, 4($a0)
        lwc2    $2, 0($a1)
        lwc2    $3, 4($a1)
        lwc2    $4, 0($a2)
        lwc2    $5, 4($a2)
        nop
        cop2    0x0280030           # RTPT
        nop
        nop
        cop2    0x1400006           # NCLIP
        swc2    $12, 0($a3)
        swc2    $13, 4($a3)
        swc2    $14, 8($a3)
        cop2    0x158002D           # AVSZ3
        swc2    $7, 12($a3)
        mfc2    $v0, $24
        mfc2    $t0, $17            # SZ1
        mfc2    $t1, $18
        mfc2    $t2, $19
        nop
        slti    $t0, $t0, 64
        slti    $t1, $t1, 64
        slti    $t2, $t2, 64
        or      $t0, $t0, $t1
        or      $t0, $t0, $t2
        beqz    $t0, 1f
        nop
        sw      $zero, 12($a3)
1:      jr      $ra
        nop

# u32 gte_point(const vtx *v, u32 *sz): projects one vertex (RTPS); returns
# its screen position, *sz its depth.
func gte_point
        lwc2    $0, 0($a0)
        lwc2    $1, 4($a0)
        nop
        cop2    0x0180001           # RTPS
        mfc2    $v0, $14
        mfc2    $t0, $19
        nop
        jr      $ra
        sw      $t0, 0($a1)

# u32 gte_light(const vtx *normal, u32 rgbc): the lit colour of a surface of
# colour rgbc (NCCS), as a GP0 colour word (command byte from rgbc).
func gte_light
        lwc2    $0, 0($a0)
        lwc2    $1, 4($a0)
        mtc2    $a1, $6
        nop
        cop2    0x108041B           # NCCS
        mfc2    $v0, $22
        nop
        jr      $ra
        nop

/* Fixed addresses of the test BIOS: ROM layout, the RAM windows the kernel
 * and the shell are copied to, the kernel words in low RAM and the kernel's
 * own data.  Shared by the C and assembly sources of the ROM, the kernel and
 * the shell (and mirrored by guest/tools/bios_layout.py for the checks). */
#ifndef BIOS_LAYOUT_H
#define BIOS_LAYOUT_H

/* ROM image (KSEG1). */
#define ROM_BASE            0xBFC00000
#define ROM_SIZE            0x80000
#define ROM_SHELL_OFF       0x0A500     /* shell stretch in the ROM */
#define ROM_KERNEL_OFF      0x1E4D4     /* kernel stretch in the ROM */
#define ROM_EXE_SLOT_OFF    0x24000     /* embedded PS-X EXE (header + text) */
#define ROM_EXE_SLOT_SIZE   0x14000

/* RAM windows the stretches are copied to and run from (KSEG0). */
#define KERNEL_RUN          0x80000500
#define KERNEL_WINDOW_SIZE  0x46A0      /* RAM 0x500..0x4BA0 */
#define SHELL_RUN           0x80030000
#define SHELL_WINDOW_SIZE   0x13D44     /* RAM 0x30000..0x43D44 */

/* Kernel words in low RAM. */
#define KW_BASE             0x80000000
#define KW_PCB              0x108       /* process control block; word 0 = current TCB */
#define KW_PCB_SIZE         0x10C
#define KW_TCB_ARRAY        0x110
#define KW_TCB_SIZE         0x114
#define KW_EVCB_ARRAY       0x120
#define KW_EVCB_SIZE        0x124

/* Thread control block: 192 bytes. */
#define TCB_BYTES           192
#define TCB_STATUS          0
#define TCB_REG(i)          (8 + 4 * (i))
#define TCB_PC              136
#define TCB_HI              140
#define TCB_LO              144
#define TCB_SR              148
#define TCB_CAUSE           152
#define TCB_FREE            0x1000
#define TCB_IN_USE          0x4000
#define TCB_COUNT           4

/* Event control block: 28 bytes. */
#define EVCB_BYTES          28
#define EVCB_CLASS          0
#define EVCB_STATUS         4
#define EVCB_SPEC           8
#define EVCB_MODE           12
#define EVCB_FUNC           16
#define EVCB_COUNT          16
#define EV_FREE             0x0000
#define EV_DISABLED         0x1000
#define EV_ENABLED          0x2000
#define EV_READY            0x4000
#define EV_MODE_CALLBACK    0x1000
#define EV_MODE_FLAG        0x2000

/* Kernel data outside the copied window (zeroed at boot). */
#define KDATA_BASE          0x80005000
#define KDATA_SIZE          0x3000      /* kernel variables, then the boot stack at the top */

/* Hardware registers. */
#define I_STAT              0xBF801070
#define I_MASK              0xBF801074



/* Sizes of the kernel-call tables (function numbers at or past them return 0). */
#define KCALL_A0_COUNT      0
#define KCALL_B0_COUNT      0x18
#define KCALL_C0_COUNT      4
#endif

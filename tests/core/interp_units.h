/* The interpreter tests' hand-written units in generated form. */
#ifndef TESTS_CORE_INTERP_UNITS_H
#define TESTS_CORE_INTERP_UNITS_H

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int g_interp_units_kernel_runs;
extern int g_interp_units_game_runs;
/* Machine code of the two routines (ROM offset 0x1000 / RAM 0x500, and the
 * game text at 0x80020000). */
extern const uint32_t kInterpKernelWords[3];
extern const uint32_t kInterpGameWords[9];

void InterpBIOS_func_00000500(CPUState *ctx);
void func_80020000(CPUState *ctx);
extern const PsxBiosBackend InterpBIOS_psx_bios_backend;

#ifdef __cplusplus
}
#endif

#endif

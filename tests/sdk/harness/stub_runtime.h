/* stub_runtime.h - runs generated game units without the execution core
 * (generator tests and benchmark only). */
#ifndef STUB_RUNTIME_H
#define STUB_RUNTIME_H

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint64_t stub_interrupt_checks;
extern uint64_t stub_icache_fetches;
extern uint32_t stub_syscalls;

void stub_init(CPUState *ctx);
uint8_t *stub_ram(void);
/* Dispatches from entry until a function leaves pc at 0; 0 on a clean end. */
int stub_run(CPUState *ctx, uint32_t entry, uint64_t max_calls);

#ifdef __cplusplus
}
#endif

#endif

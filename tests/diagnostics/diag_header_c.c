/* The diagnostics' public header compiles as C: this unit includes it and
 * takes the address of a few entry points. */
#include "psx-runtime/diagnostics/diagnostics.h"

void (*const diag_header_c_check[])(void) = {
    (void (*)(void))psx_crash_trace_install_handlers,
    (void (*)(void))event_ring_clear,
    (void (*)(void))debug_server_poll,
};

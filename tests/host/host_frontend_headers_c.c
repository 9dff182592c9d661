/* The on-screen display, setters, speed-up, latency and probe headers build
 * as C: this unit is compiled by the C compiler into the latency test. */
#include "host/host_latency.h"
#include "host/host_osd.h"
#include "host/host_probe.h"
#include "host/host_setters.h"
#include "host/host_speedup.h"

int host_frontend_headers_c_unit(void) { return HOST_OSD_TEXT_MAX + LATENCY_RING_RECORDS + POST_LOAD_PROBE_FRAMES; }

// Where the drive hands over to the parts built on it: XA-ADPCM decoding and
// the XA end-of-file rule, CD-DA playback, warm routes, and the drive's
// diagnostics (trace, command and sector history, timing records, read
// bursts, bisect log). Each is the identity here: nothing decoded, played,
// followed or recorded, so the drive behaves as a data-only drive.
#include "psx-runtime/cdrom/cdrom_internal.h"

namespace cdrom {

void handover_reset() {}
void handover_trace(TraceKind, uint32_t, uint32_t) {}
void handover_command_log(const char*, uint8_t) {}
void handover_sector_read(int32_t, bool) {}
void handover_timing(int, uint64_t) {}
void handover_warm_route_setloc(int32_t) {}
int32_t handover_warm_route_rate() { return 0; }
bool handover_warm_route_consumer_wait(uint32_t) { return false; }
bool handover_xa_sector(const uint8_t*, int32_t) { return false; }
void handover_cdda_advance(uint32_t) {}
bool handover_recent_burst() { return false; }

}  // namespace cdrom
